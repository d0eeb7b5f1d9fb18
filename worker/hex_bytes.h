// Bytes written as hex digits, as a password file holds them: "FF FF ..." or
// "ffff...", with blanks, line ends or colons allowed between whole bytes.
// Plain C++, so the simulator reads its password files the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace torvane {

// True when `text` holds exactly `count` bytes (at most 64); `out` is then filled.
inline bool parse_hex_bytes(const char *text, size_t len, uint8_t *out, size_t count)
{
    uint8_t bytes[64];
    if (count > sizeof bytes)
        return false;
    size_t n = 0;
    int high = -1;
    for (size_t i = 0; i < len; ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':') {
            if (high >= 0)
                return false; // half a byte
            continue;
        }
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        if (d < 0 || n == count)
            return false;
        if (high < 0) {
            high = d;
        } else {
            bytes[n++] = uint8_t(high << 4 | d);
            high = -1;
        }
    }
    if (n != count || high >= 0)
        return false;
    std::memcpy(out, bytes, count);
    return true;
}

} // namespace torvane
