// Test images: reproducible bytes that look like nothing in particular.
#pragma once

#include <QByteArray>

#include <cstdint>

#include "worker/cmdl.h"

namespace torvane {

inline QByteArray pattern(int size, int seed)
{
    QByteArray b(size, '\0');
    uint32_t x = uint32_t(seed) * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = char(x >> 16);
    }
    return b;
}

// A DSP image of the smallest size that holds its trailer word, with a
// header whose 12 bytes add up to the sum the transfer checks.
inline QByteArray dsp_image()
{
    QByteArray b = pattern(kDspMinImageBytes, 11);
    for (int i = 0; i < kDspHeaderBytes; ++i)
        b[i] = char(i < 11 ? 61 : kDspHeaderSum - 61 * 11);
    return b;
}

} // namespace torvane
