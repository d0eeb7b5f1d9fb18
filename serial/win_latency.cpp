/*
 * Finds the latency timer of a COM port in the registry keys of the port devices and words a hint
 * about it; the timer is only read, not changed. find_latency_timer steps through a PortKeys,
 * where next() selects a device and the reads then apply to that one. The search makes no Windows
 * calls itself; setupapi_latency_timer gives it the SetupAPI walk. The result, -1 for none, goes
 * through windows_latency_found into the LatencyRequest that windows_latency_hint reads.
 */
#include "win_latency.h"

#include <climits>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// GUID_DEVCLASS_PORTS defined here, so no uuid library is needed.
#include <initguid.h>
#include <devguid.h>
#include <setupapi.h>
#endif

namespace torvane {

namespace {

// Folds ASCII letters only, so the locale plays no part: com3 matches COM3, while COM1 and COM10
// already differ in length.
bool same_port_name(const std::string &name, const std::string &com)
{
    if (name.size() != com.size())
        return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < com.size(); ++i)
        if (lower(name[i]) != lower(com[i]))
            return false;
    return true;
}

} // namespace

int find_latency_timer(const std::string &com, PortKeys &keys)
{
    if (com.empty())
        return -1;
    while (keys.next()) {
        std::string name;
        if (!keys.read_string("PortName", name) || !same_port_name(name, com))
            continue;
        // The first device that owns the name decides; another with the same
        // name would be a stale entry, not the port just opened.
        uint32_t ms = 0;
        // A value above INT_MAX has no place in the int result, where negative means no timer.
        if (!keys.read_dword("LatencyTimer", ms) || ms > uint32_t(INT_MAX))
            return -1;
        return int(ms);
    }
    return -1;
}

LatencyRequest windows_latency_found(const std::string &com, int ms)
{
    LatencyRequest r;
    if (ms < 0)
        return r;
    r.tty = com;
    r.beforeMs = ms;
    // Nothing was asked of the driver, so before and after are equal and `restore` stays false.
    r.afterMs = ms;
    return r;
}

std::string windows_latency_hint(const LatencyRequest &found)
{
    if (found.tty.empty() || found.afterMs <= kQuietLatencyMs)
        return {};
    // Plain ASCII: the console's code page is not known.
    return latency_hint_head(found.tty, found.afterMs)
           + "; lower it to 1 in Device Manager: Ports (COM & LPT) > USB Serial Port (" + found.tty
           + ") > Properties > Port Settings > Advanced > BM Options > Latency Timer (msec)";
}

#ifdef _WIN32

namespace {

std::wstring wide(const char *ascii)
{
    std::wstring out;
    // Going through unsigned char keeps a byte above 0x7F from being sign-extended.
    for (; *ascii; ++ascii)
        out += wchar_t(static_cast<unsigned char>(*ascii));
    return out;
}

// Owns the device list and at most one open key; a copy would release both twice.
class SetupApiPortKeys : public PortKeys {
public:
    // DIGCF_PRESENT leaves out devices that are not plugged in, whose keys may still hold the same
    // COM name.
    SetupApiPortKeys() : set_(SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT)) {}
    ~SetupApiPortKeys() override
    {
        close_key();
        if (set_ != INVALID_HANDLE_VALUE)
            SetupDiDestroyDeviceInfoList(set_);
    }
    SetupApiPortKeys(const SetupApiPortKeys &) = delete;
    SetupApiPortKeys &operator=(const SetupApiPortKeys &) = delete;

    bool next() override
    {
        // Closed before the walk, so once next() has returned false the reads fail instead of
        // answering for the previous device.
        close_key();
        if (set_ == INVALID_HANDLE_VALUE)
            return false;
        for (;;) {
            SP_DEVINFO_DATA dev{};
            dev.cbSize = sizeof dev;
            if (!SetupDiEnumDeviceInfo(set_, index_++, &dev))
                return false; // ERROR_NO_MORE_ITEMS, or a list we cannot walk
            // Failure comes back as INVALID_HANDLE_VALUE, not null. Such a device is skipped, as
            // index_ has already moved on.
            const HKEY key = SetupDiOpenDevRegKey(set_, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
            if (key != INVALID_HANDLE_VALUE) {
                key_ = key;
                return true;
            }
        }
    }

    bool read_string(const char *name, std::string &value) override
    {
        wchar_t buf[64] = {};
        // The size is in bytes: 126 of 128 are offered, so the last character stays zero. A longer
        // value makes the query fail.
        DWORD type = 0, size = sizeof buf - sizeof buf[0]; // room for a terminator the value may lack
        if (!key_ || RegQueryValueExW(key_, wide(name).c_str(), nullptr, &type, reinterpret_cast<BYTE *>(buf), &size)
                         != ERROR_SUCCESS
            || type != REG_SZ)
            return false;
        value.clear();
        // COM3 stored with its terminator is 10 bytes, or 5 characters; the loop stops at the zero
        // after four.
        for (DWORD i = 0; i < size / sizeof buf[0] && buf[i]; ++i) {
            if (buf[i] > 0x7F)
                return false; // no COM name has such a character
            value += char(buf[i]);
        }
        return true;
    }

    bool read_dword(const char *name, uint32_t &value) override
    {
        DWORD v = 0, type = 0, size = sizeof v;
        // A value of another type or width is refused, so `value` is written only on success.
        if (!key_ || RegQueryValueExW(key_, wide(name).c_str(), nullptr, &type, reinterpret_cast<BYTE *>(&v), &size)
                         != ERROR_SUCCESS
            || type != REG_DWORD || size != sizeof v)
            return false;
        value = v;
        return true;
    }

private:
    void close_key()
    {
        if (key_)
            RegCloseKey(key_);
        key_ = nullptr;
    }

    HDEVINFO set_;
    DWORD index_ = 0;
    HKEY key_ = nullptr;
};

} // namespace

int setupapi_latency_timer(const std::string &com)
{
    // Its destructor closes the key the search stopped on, then the list.
    SetupApiPortKeys keys;
    return find_latency_timer(com, keys);
}

#endif

} // namespace torvane
