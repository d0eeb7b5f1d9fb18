// Test images: reproducible bytes that look like nothing in particular.
#pragma once

#include <QByteArray>

#include <cstdint>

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

} // namespace torvane
