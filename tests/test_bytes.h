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

// A DSP image (by default of the smallest size that holds its trailer word)
// whose 12 header bytes add up to `sum`: the transfer's check when `sum` is
// kDspHeaderSum.
inline QByteArray dsp_image(int size = kDspMinImageBytes, int sum = kDspHeaderSum)
{
    QByteArray b = pattern(size, 11);
    for (int i = 0; i < kDspHeaderBytes; ++i)
        b[i] = char(i < 11 ? 61 : sum - 61 * 11);
    return b;
}

} // namespace torvane
