// Win32 back end: a synchronous (non-overlapped) COM handle, 8N1, exclusive;
// a USB adapter's latency timer is read, never changed.
#include "port_win32.h"

#include <mmsystem.h>

#include "console.h"
#include "port_io.h"
#include "win_latency.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstring>
#include <cwchar>

namespace torvane {

namespace {

// Bounds one WriteFile on a line held back by flow control; the partial
// count it then returns lets Serial keep its own write time limit, and a
// call never takes longer than what is left of that limit.
constexpr DWORD kWriteBoundMs = 100;

// While a port is open the system timer runs at 1 ms, so comm time-outs and
// Sleep(1) are not rounded up to the default tick of about 15.6 ms (the
// 100 ms silence rule and the 1 ms reaction).
constexpr UINT kTimerResolutionMs = 1;

// Longest single ReadFile of a receive wait, in ms.
constexpr int kReadSliceMs = 50;

using Steady = std::chrono::steady_clock;

// The rest of the name after its first three characters as a decimal
// integer; anything else gives 0, like QString::toInt.
int port_number(const std::string &name)
{
    if (name.size() <= 3)
        return 0;
    std::string rest = name.substr(3);
    const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!rest.empty() && space(rest.back()))
        rest.pop_back();
    size_t i = 0;
    while (i < rest.size() && space(rest[i]))
        ++i;
    bool negative = false;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-'))
        negative = rest[i++] == '-';
    if (i == rest.size())
        return 0;
    long long value = 0;
    for (; i < rest.size(); ++i) {
        if (rest[i] < '0' || rest[i] > '9')
            return 0;
        value = value * 10 + (rest[i] - '0');
        if (value > INT_MAX)
            return 0;
    }
    return int(negative ? -value : value);
}

void port_path_wide(const std::string &name, wchar_t (&path)[32])
{
    // The \\.\ form also reaches COM10 and above.
    std::swprintf(path, 32, L"\\\\.\\COM%d", port_number(name));
}

COMMTIMEOUTS immediate_timeouts(DWORD write_bound_ms = kWriteBoundMs)
{
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD; // ReadFile takes what is queued and returns
    // Never 0: a zero constant with a zero multiplier means no time-out at all.
    t.WriteTotalTimeoutConstant = std::max<DWORD>(1, std::min(write_bound_ms, kWriteBoundMs));
    return t;
}

// Documented combination: ReadFile returns as soon as one byte has
// arrived, or after `ms` with none.
COMMTIMEOUTS first_byte_timeouts(DWORD ms)
{
    COMMTIMEOUTS t = immediate_timeouts();
    t.ReadTotalTimeoutMultiplier = MAXDWORD;
    t.ReadTotalTimeoutConstant = ms;
    return t;
}

bool same(const COMMTIMEOUTS &a, const COMMTIMEOUTS &b)
{
    return a.ReadIntervalTimeout == b.ReadIntervalTimeout
        && a.ReadTotalTimeoutMultiplier == b.ReadTotalTimeoutMultiplier
        && a.ReadTotalTimeoutConstant == b.ReadTotalTimeoutConstant
        && a.WriteTotalTimeoutMultiplier == b.WriteTotalTimeoutMultiplier
        && a.WriteTotalTimeoutConstant == b.WriteTotalTimeoutConstant;
}

int error_result(DWORD err)
{
    switch (err) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_GEN_FAILURE:
        return PORT_ERR_GONE; // how an unplugged USB adapter answers
    default:
        return PORT_ERR_FAIL;
    }
}

// Rounded up, so a wait with part of a millisecond left still sleeps it.
int ms_until(Steady::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
    return left > 0 ? int(left) : 0;
}

class Win32Port : public PortIo {
public:
    explicit Win32Port(HANDLE h) : h_(h) { timer_fine_ = timeBeginPeriod(kTimerResolutionMs) == TIMERR_NOERROR; }
    ~Win32Port() override
    {
        CloseHandle(h_);
        if (timer_fine_)
            timeEndPeriod(kTimerResolutionMs);
    }

    int configure(int baud)
    {
        DCB dcb;
        std::memset(&dcb, 0, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(h_, &dcb))
            return PORT_ERR_FAIL;
        dcb.BaudRate = DWORD(baud);
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        return SetCommState(h_, &dcb) ? PORT_OK : PORT_ERR_FAIL;
    }

    // Without these the default time-outs let ReadFile block until the
    // buffer is full, which no caller could bound.
    bool start_timeouts()
    {
        timeouts_known_ = false;
        return use_timeouts(immediate_timeouts());
    }

    int set_baud(int baud) override { return baud > 0 ? configure(baud) : PORT_ERR_ARG; }

    int input_waiting() override
    {
        COMSTAT st;
        if (!clear_errors(&st))
            return stash_n_ > 0 ? stash_n_ : error_result(GetLastError());
        return stash_n_ + int(st.cbInQue);
    }

    int output_waiting() override
    {
        COMSTAT st;
        if (!clear_errors(&st))
            return error_result(GetLastError());
        return int(st.cbOutQue);
    }

    int read(uint8_t *buf, int len) override
    {
        if (len <= 0)
            return 0;
        int got = 0;
        if (stash_n_ > 0) {
            buf[got++] = stash_;
            stash_n_ = 0;
        }
        if (got == len || !use_timeouts(immediate_timeouts()))
            return got;
        DWORD n = 0;
        if (!read_file(buf + got, DWORD(len - got), &n, [] { return true; }))
            return got > 0 ? got : error_result(GetLastError());
        return got + int(n);
    }

    int write(const uint8_t *buf, int len) override { return write_within(buf, len, int(kWriteBoundMs)); }

    int write_within(const uint8_t *buf, int len, int ms) override
    {
        if (!use_timeouts(immediate_timeouts(DWORD(std::max(ms, 1)))))
            return error_result(GetLastError());
        const DWORD want = DWORD(len > 0 ? len : 0);
        DWORD n = 0;
        BOOL ok = WriteFile(h_, buf, want, &n, nullptr);
        if (!ok && GetLastError() == ERROR_OPERATION_ABORTED && n == 0 && clear_errors(nullptr))
            ok = WriteFile(h_, buf, want, &n, nullptr);
        if (!ok)
            return error_result(GetLastError());
        return int(n);
    }

    int wait(int events, int timeout_ms) override
    {
        const int ms = std::max(timeout_ms, 0);
        const auto deadline = Steady::now() + std::chrono::milliseconds(ms);
        if (events & PORT_EVENT_RX) {
            // With TX also wanted, the RX wait is kept short so TX gets looked at.
            const int rx_ms = (events & PORT_EVENT_TX) ? std::min(ms, 1) : ms;
            const int got = wait_rx(rx_ms);
            if (got != 0 || !(events & PORT_EVENT_TX))
                return got;
        }
        if (events & PORT_EVENT_TX)
            return wait_tx(deadline);
        sleep_ms(ms);
        return 0;
    }

    int purge(int which) override
    {
        DWORD flags = 0;
        if (which & PORT_PURGE_RX) {
            flags |= PURGE_RXCLEAR;
            stash_n_ = 0;
        }
        if (which & PORT_PURGE_TX)
            flags |= PURGE_TXCLEAR;
        if (flags == 0)
            return PORT_OK;
        return PurgeComm(h_, flags) ? PORT_OK : PORT_ERR_FAIL;
    }

private:
    static void sleep_ms(int ms)
    {
        if (ms > 0)
            Sleep(DWORD(ms));
    }

    // With fAbortOnError left on by the driver, a line error fails every
    // read and write until the error is cleared.
    bool clear_errors(COMSTAT *st)
    {
        DWORD errors = 0;
        return ClearCommError(h_, &errors, st) != 0;
    }

    // A line error aborts the read; it is cleared and the read made once
    // more. `rearm` sets the comm time-outs for that second try, so a timed
    // wait goes on with what is left of its time rather than a fresh one.
    template <typename Rearm>
    bool read_file(uint8_t *buf, DWORD len, DWORD *n, Rearm rearm)
    {
        *n = 0;
        if (ReadFile(h_, buf, len, n, nullptr))
            return true;
        if (GetLastError() != ERROR_OPERATION_ABORTED || !clear_errors(nullptr) || !rearm())
            return false;
        *n = 0;
        return ReadFile(h_, buf, len, n, nullptr) != 0;
    }

    bool use_timeouts(const COMMTIMEOUTS &want)
    {
        if (timeouts_known_ && same(current_, want))
            return true;
        COMMTIMEOUTS t = want;
        if (!SetCommTimeouts(h_, &t)) {
            timeouts_known_ = false;
            return false;
        }
        current_ = want;
        timeouts_known_ = true;
        return true;
    }

    // Sleeps in ReadFile until one byte arrives; the byte is kept in the
    // stash for the next read(). The wait goes in slices, the line looked
    // at between them: under Wine a pending ReadFile on a line that hangs up
    // spins until its time-out, so a slice bounds that.
    int wait_rx(int ms)
    {
        if (stash_n_ > 0)
            return PORT_EVENT_RX;
        const auto deadline = Steady::now() + std::chrono::milliseconds(ms);
        for (;;) {
            COMSTAT st;
            if (!clear_errors(&st)) {
                sleep_ms(ms_until(deadline)); // line gone: sleep out the rest rather than spin
                return 0;
            }
            if (st.cbInQue > 0)
                return PORT_EVENT_RX;
            const int left = ms_until(deadline);
            if (left <= 0)
                return 0;
            const int slice = std::min(left, kReadSliceMs);
            const auto slice_end = Steady::now() + std::chrono::milliseconds(slice);
            // After a line error the second try gets what is left of the
            // slice, not a fresh one.
            const auto rearm = [this, slice_end] {
                const int rest = ms_until(slice_end);
                return rest > 0 && use_timeouts(first_byte_timeouts(DWORD(rest)));
            };
            DWORD n = 0;
            if (!use_timeouts(first_byte_timeouts(DWORD(slice))) || !read_file(&stash_, 1, &n, rearm)) {
                sleep_ms(ms_until(deadline));
                return 0;
            }
            if (n == 1) {
                stash_n_ = 1;
                return PORT_EVENT_RX;
            }
            // A driver that ignores the time-out returns at once; pace it.
            if (ms_until(slice_end) > 1)
                Sleep(1);
        }
    }

    // A synchronous WriteFile has finished with its bytes when it returns,
    // so there is nothing to sleep on: poll the output queue every 1 ms.
    int wait_tx(Steady::time_point deadline)
    {
        for (;;) {
            const int left = ms_until(deadline);
            Sleep(DWORD(std::min(left, 1)));
            COMSTAT st;
            // A line that went away cannot take bytes; the next WriteFile
            // reports that at once instead of after the rest of the limit.
            if (!clear_errors(&st) || st.cbOutQue == 0)
                return PORT_EVENT_TX;
            if (left <= 1)
                return 0;
        }
    }

    HANDLE h_;
    COMMTIMEOUTS current_{};
    bool timeouts_known_ = false;
    uint8_t stash_ = 0;
    int stash_n_ = 0;
    bool timer_fine_ = false;
};

// Only said, never set: the driver keeps it per adapter, and changing it
// takes the rights of an administrator. The job goes on either way.
void tell_latency(const std::string &name)
{
    // The name as the device keys spell it, whatever form opened it.
    const std::string com = "COM" + std::to_string(port_number(name));
    const LatencyRequest found = windows_latency_found(com, setupapi_latency_timer(com));
    const std::string hint = windows_latency_hint(found);
    if (!hint.empty()) {
        console_printf(ConsoleErr, "%s\n", hint.c_str());
        console_flush(ConsoleErr);
    }
    report_latency(found);
}

} // namespace

CreateFileWFn win32_create_file = CreateFileW;

std::string platform_port_path(const std::string &name)
{
    wchar_t path[32];
    port_path_wide(name, path);
    std::string out;
    for (const wchar_t *p = path; *p; ++p)
        out += char(*p);
    return out;
}

int platform_open_port(const std::string &name, int baud, PortIo **out)
{
    *out = nullptr;
    wchar_t path[32];
    port_path_wide(name, path);
    HANDLE h = win32_create_file(path, GENERIC_READ | GENERIC_WRITE, 0 /* exclusive */, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        switch (GetLastError()) {
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return PORT_ERR_BUSY;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return PORT_ERR_ABSENT;
        default:
            return PORT_ERR_FAIL;
        }
    }
    auto *port = new Win32Port(h);
    PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    if (port->configure(baud) != PORT_OK) {
        delete port; // closes the handle
        return PORT_ERR_CONFIG;
    }
    if (!port->start_timeouts()) {
        delete port;
        return PORT_ERR_FAIL;
    }
    EscapeCommFunction(h, CLRDTR);
    DWORD errors = 0;
    ClearCommError(h, &errors, nullptr);
    tell_latency(name);
    *out = port;
    return PORT_OK;
}

} // namespace torvane
