// Bytes as the suite and its peer spell them on their text line: two
// upper-case hex digits a byte, "-" for none.
#pragma once

#include <cstdlib>
#include <string>

namespace torvane {

inline std::string to_hex(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

inline std::string from_hex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

} // namespace torvane
