// One conformance suite for a port back end, built without Qt: natively
// against the POSIX back end, and with MinGW-w64 into a Windows program that
// Wine runs against the Win32 back end. Either way the port is the slave of
// a pseudo-terminal held by torvane-port-peer, which started this program
// with a request line on our stdout and its answer on our stdin.
//
// Usage: port_conformance PORT PORT2 MISSING [--sim SIMPORT FRAMELOG]
//   PORT, PORT2  two names of the peer's line (on Windows COM5 and COM12)
//   MISSING      a name that names no port
//   --sim        also send a download run's control frames to torvane-devsim
//                on SIMPORT and check them in its frame log
// Results go to stderr; the last line is "N passed, N failed, N not shown".
#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include "serial/port_win32.h"
#include <io.h>
#include <initguid.h>
#include <devguid.h>
#include <setupapi.h>
#define dup _dup
#define dup2 _dup2
#define fdopen _fdopen
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "counting_port.h"
#include "hex_text.h"
#include "serial/console.h"
#include "serial/serial.h"
#include "serial/usb_latency.h"
#include "tests/slow_build.h"
#include "worker/control_frame.h"

using namespace torvane;

// MinGW builds with its own C99 printf (__USE_MINGW_ANSI_STDIO), so %zu works.
#if defined(__MINGW32__)
#define SUITE_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#elif defined(__GNUC__)
#define SUITE_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define SUITE_PRINTF(f, a)
#endif

namespace {

#ifdef _WIN32
const char kBackEnd[] = "Win32";
#else
const char kBackEnd[] = "POSIX";
#endif

struct Args {
    std::string port, port2, missing, simPort, simLog;
} args;

// ---- results

int passed = 0, failed = 0, notShown = 0;
bool caseOk = true;

void expect(bool ok, const char *fmt, ...)
    SUITE_PRINTF(2, 3);
void expect(bool ok, const char *fmt, ...)
{
    if (ok)
        return;
    caseOk = false;
    va_list ap;
    va_start(ap, fmt);
    std::fprintf(stderr, "    FAIL: ");
    std::vfprintf(stderr, fmt, ap);
    std::fprintf(stderr, "\n");
    va_end(ap);
}

void note(const char *text) { std::fprintf(stderr, "    note: %s\n", text); }

int64_t now_ms() { return real_clock().now_ms(); }

double cpu_seconds()
{
#ifdef _WIN32
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user))
        return 0;
    const auto secs = [](const FILETIME &f) {
        return double((uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e7;
    };
    return secs(kernel) + secs(user);
#else
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
#endif
}

bool under_wine()
{
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

// Margin for an upper bound: more in a slow build and under Wine, whose
// first run in a fresh prefix also sets up a lot behind our back.
int slack_ms(int ms)
{
    return int(ms * slow_build_factor() * (under_wine() ? 2 : 1));
}

// Calls into the back end over `ms` of waiting. A sleeping wait makes a few
// per rule or arrival (the 1 ms turns of a write on a full line at most one
// per ms); a spinning one makes tens of thousands a second.
bool sleeps(long calls, int64_t ms, int per_ms = 10)
{
    return calls <= 20 + ms / per_ms;
}

// A CPU share says something only over a long window.
constexpr int64_t kCpuWindowMs = 1000;
constexpr double kCpuShare = 0.3; // a spinning loop gets most of a core even on a crowded machine

// ---- the peer

std::string ask(const char *fmt, ...)
    SUITE_PRINTF(1, 2);
// The request channel: the stdout the peer gave us. Our own stdout then goes
// to the null device, so the line's console text cannot get into a request;
// the cases see that text through the console sink.
FILE *toPeer = nullptr;

bool take_request_channel()
{
#ifdef _WIN32
    const char *null_device = "NUL";
#else
    const char *null_device = "/dev/null";
#endif
    const int fd = dup(fileno(stdout));
    if (fd < 0 || !std::freopen(null_device, "w", stdout))
        return false;
    toPeer = fdopen(fd, "w");
    return toPeer != nullptr;
}

std::string ask(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(toPeer, fmt, ap);
    va_end(ap);
    std::fputc('\n', toPeer);
    std::fflush(toPeer);
    std::string reply;
    int c;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n')
        if (c != '\r')
            reply += char(c);
    return reply;
}

// With no delay, the bytes can be read at the port once this returns.
void peer_send(int delay_ms, const std::string &bytes)
{
    const std::string reply = ask("send %d %s", delay_ms, to_hex(bytes).c_str());
    expect(reply == "ok", "the peer sent %zu bytes: %s", bytes.size(), reply.c_str());
}

// What the peer received since the last take, once `n` bytes came or after `max_ms`.
std::string peer_take(size_t n, int max_ms = 3000)
{
    const std::string reply = ask("take %zu %d", n, max_ms);
    if (reply.rfind("got ", 0) != 0 || reply == "got -")
        return std::string();
    return from_hex(reply.substr(4));
}

// ---- the port

struct Port {
    PortIo *handle = nullptr;
    Serial serial;
    Port() { serial.port_handle = &handle; }
    ~Port() { serial.close_port(); }
    bool open(const std::string &name, int baud)
    {
        if (!serial.open_port(name, baud))
            return false;
        handle = new CountingPort(handle);
        return true;
    }
    // Calls made into the back end since the port was opened.
    long calls() const { return handle ? static_cast<CountingPort *>(handle)->calls : 0; }
    int write(const std::string &b) { return serial.write_bytes(reinterpret_cast<const uint8_t *>(b.data()), unsigned(b.size())); }
    // Reads up to `len`; *ms is how long the call took.
    std::string read(int len, int64_t *ms = nullptr)
    {
        std::string buf(size_t(std::max(len, 1)), '\0');
        const int64_t t0 = now_ms();
        const int n = serial.read_bytes(reinterpret_cast<uint8_t *>(&buf[0]), len);
        if (ms)
            *ms = now_ms() - t0;
        return buf.substr(0, size_t(std::max(n, 0)));
    }
};

std::string pattern(size_t n, unsigned seed)
{
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i)
        out[i] = char((i * 7 + seed) & 0xFF);
    return out;
}

// ---- cases

#ifdef _WIN32
struct OpenCall {
    std::wstring path;
    DWORD access = 0, share = 0xFFFFFFFF, disposition = 0;
};
std::vector<OpenCall> openCalls;

HANDLE WINAPI record_open(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                          DWORD flags, HANDLE tmpl)
{
    openCalls.push_back({path, access, share, disposition});
    return CreateFileW(path, access, share, sa, disposition, flags, tmpl);
}
#endif

void port_names()
{
    std::string printed, said;
    set_console_sink([&](ConsoleStream stream, const char *text, size_t len) {
        (stream == ConsoleErr ? said : printed).append(text, len);
    });
#ifdef _WIN32
    openCalls.clear();
    win32_create_file = record_open;
#endif
    for (const std::string &name : {args.port, args.port2}) {
        Port p;
        expect(p.open(name, 9600), "open %s", name.c_str());
        const std::string b = name == args.port ? "a" : "b";
        expect(p.write(b) == 1, "write through %s", name.c_str());
        expect(peer_take(1) == b, "byte through %s reaches the line", name.c_str());
    }
    expect(printed.empty() && said.empty(), "no message on a good open: \"%s\" \"%s\"", printed.c_str(),
           said.c_str());
    {
        Port p;
        expect(!p.open(args.missing, 9600), "%s names no port, open must fail", args.missing.c_str());
        expect(p.handle == nullptr, "no handle after a failed open");
        expect(printed == "Comport cannot open!!", "message \"%s\"", printed.c_str());
        // One line that names the port; the reason's words are each back end's.
        const std::string head = "Cannot open port " + args.missing + ": ";
        expect(said.compare(0, head.size(), head) == 0 && said.find('\n') == said.size() - 1,
               "one line naming the port: \"%s\"", said.c_str());
        expect(p.write("x") == -1, "write on no port gives -1");
    }
#ifdef _WIN32
    win32_create_file = CreateFileW;
    expect(openCalls.size() == 3, "%zu CreateFileW calls", openCalls.size());
    if (openCalls.size() == 3) {
        expect(openCalls[0].path == L"\\\\.\\COM" + std::wstring(args.port.begin() + 3, args.port.end()),
               "COMn opens through \\\\.\\COMn");
        expect(openCalls[1].path == L"\\\\.\\COM" + std::wstring(args.port2.begin() + 3, args.port2.end()),
               "a two-digit COM opens through \\\\.\\COMnn");
        for (const OpenCall &c : openCalls) {
            expect(c.access == (GENERIC_READ | GENERIC_WRITE), "read and write access");
            expect(c.share == 0, "share mode 0 (exclusive), asked %lu", (unsigned long)c.share);
            expect(c.disposition == OPEN_EXISTING, "OPEN_EXISTING");
        }
    }
    struct Case {
        const char *name, *path;
    };
    const Case cases[] = {
        {"COM3", "\\\\.\\COM3"},       {"COM12", "\\\\.\\COM12"},   {"COM256", "\\\\.\\COM256"},
        {"COMx", "\\\\.\\COM0"},       {"COM3a", "\\\\.\\COM0"},    {"COM", "\\\\.\\COM0"},
        {"", "\\\\.\\COM0"},           {"ttyUSB0", "\\\\.\\COM0"},  {"XYZ7", "\\\\.\\COM7"},
        {"COM99999999999", "\\\\.\\COM0"},
    };
    for (const Case &c : cases)
        expect(platform_port_path(c.name) == c.path, "path of '%s': %s", c.name, platform_port_path(c.name).c_str());
    Port p;
    expect(!p.open("COMx", 9600), "a name without a number tries COM0 and fails");
#endif
    set_console_sink(nullptr);
}

#ifdef _WIN32
// A Ports-class device with the two values an FTDI driver keeps in its
// hardware key, registered in Wine's device tree, so the back end's real
// SetupAPI walk finds it as it would the driver's. Gone again at the end.
class FakeAdapter {
public:
    FakeAdapter(const std::string &portName, DWORD latencyMs)
    {
        dev_.cbSize = sizeof dev_;
        if (set_ == INVALID_HANDLE_VALUE
            || !SetupDiCreateDeviceInfoW(set_, L"Ports", &GUID_DEVCLASS_PORTS, nullptr, nullptr, DICD_GENERATE_ID,
                                         &dev_)
            || !SetupDiRegisterDeviceInfo(set_, &dev_, 0, nullptr, nullptr, nullptr))
            return;
        registered_ = true;
        const HKEY key = SetupDiCreateDevRegKeyW(set_, &dev_, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
        if (key == INVALID_HANDLE_VALUE)
            return;
        const std::wstring name(portName.begin(), portName.end());
        ok_ = RegSetValueExW(key, L"PortName", 0, REG_SZ, reinterpret_cast<const BYTE *>(name.c_str()),
                             DWORD((name.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS
              && RegSetValueExW(key, L"LatencyTimer", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&latencyMs),
                                sizeof latencyMs) == ERROR_SUCCESS;
        RegCloseKey(key);
    }
    ~FakeAdapter()
    {
        if (registered_)
            SetupDiRemoveDevice(set_, &dev_);
        if (set_ != INVALID_HANDLE_VALUE)
            SetupDiDestroyDeviceInfoList(set_);
    }
    FakeAdapter(const FakeAdapter &) = delete;
    FakeAdapter &operator=(const FakeAdapter &) = delete;
    bool ok() const { return ok_; }

private:
    HDEVINFO set_ = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_PORTS, nullptr);
    SP_DEVINFO_DATA dev_{};
    bool registered_ = false, ok_ = false;
};
#endif

// The adapter's latency timer is seen at open: one line on stderr only above
// 2 ms, and one report for the run log whatever was found.
void latency_timer()
{
    std::string said;
    std::vector<LatencyRequest> reports;
    set_console_sink([&](ConsoleStream stream, const char *text, size_t len) {
        if (stream == ConsoleErr)
            said.append(text, len);
    });
    set_latency_sink([&](const LatencyRequest &r) { reports.push_back(r); });
    const auto open_once = [&](const std::string &name) {
        said.clear();
        reports.clear();
        Port p;
        expect(p.open(name, 9600), "open %s", name.c_str());
    };
    // Nothing behind the line has a timer (a pty; under Wine, no driver).
    open_once(args.port);
    expect(said.empty(), "no line without a latency timer: \"%s\"", said.c_str());
    expect(reports.size() == 1 && reports[0].tty.empty(), "one report of no timer, %zu reports", reports.size());
#ifdef _WIN32
    if (!under_wine()) {
        ++notShown;
        note("a planted LatencyTimer is shown only under Wine; on Windows an FTDI adapter shows it");
    } else {
        std::string lower = args.port;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        struct Row {
            std::string device; // the PortName the fake driver keeps
            DWORD ms;
            std::string opened;
            int reportedMs; // -1: no timer reported
        };
        const Row rows[] = {
            {lower, 16, args.port, 16},       // PortName matched whatever its case
            {args.port, 2, args.port, 2},     // at the threshold: reported, not said
            {args.port, 3, args.port, 3},     // just above it
            {args.port2, 16, args.port, -1},  // another adapter's timer is not ours
            {args.port2, 16, args.port2, 16}, // COMnn
        };
        for (const Row &r : rows) {
            FakeAdapter adapter(r.device, r.ms);
            if (!adapter.ok()) {
                expect(false, "a fake Ports device named %s could not be registered", r.device.c_str());
                continue;
            }
            open_once(r.opened);
            const std::string what = r.device + " at " + std::to_string(r.ms) + " ms, " + r.opened + " opened";
            expect(reports.size() == 1, "%s: %zu reports", what.c_str(), reports.size());
            if (reports.size() == 1)
                expect(reports[0].tty == (r.reportedMs < 0 ? "" : r.opened) && reports[0].beforeMs == r.reportedMs
                           && reports[0].afterMs == r.reportedMs,
                       "%s: reported %s %d/%d ms", what.c_str(), reports[0].tty.c_str(), reports[0].beforeMs,
                       reports[0].afterMs);
            if (r.reportedMs > 2) {
                const std::string head = "Latency timer of " + r.opened + " is " + std::to_string(r.ms) + " ms";
                expect(said.compare(0, head.size(), head) == 0 && said.find('\n') == said.size() - 1
                           && said.find("Device Manager") != std::string::npos
                           && said.find("Latency Timer (msec)") != std::string::npos,
                       "%s: one line naming it and where to change it: \"%s\"", what.c_str(), said.c_str());
            } else {
                expect(said.empty(), "%s: quiet, said \"%s\"", what.c_str(), said.c_str());
            }
        }
        open_once(args.port);
        expect(said.empty() && reports.size() == 1 && reports[0].tty.empty(), "quiet again with the device gone");
    }
#endif
    set_latency_sink(nullptr);
    set_console_sink(nullptr);
}

void exclusive_access()
{
    Port first, second;
    expect(first.open(args.port, 9600), "first open");
    const bool again = second.open(args.port, 9600);
    if (again && under_wine()) {
        ++notShown;
        note("Wine lets a second CreateFileW with share mode 0 open the same COM port; what the back end "
             "asks for is checked in port_names");
    } else {
        expect(!again, "a second open of a port in use must fail");
    }
    second.serial.close_port();
    first.serial.close_port();
    expect(second.open(args.port, 9600), "after close the port opens again");
}

void line_settings()
{
    struct Case {
        int open_baud, new_baud;
        const char *want;
    };
    const Case cases[] = {
        {9600, 0, "line 9600 8 none 1"},
        {115200, 0, "line 115200 8 none 1"},
        {9600, 115200, "line 115200 8 none 1"},
    };
    for (const Case &c : cases) {
        Port p;
        expect(p.open(args.port, c.open_baud), "open at %d", c.open_baud);
        if (c.new_baud)
            expect(p.serial.set_baud(c.new_baud), "set_baud %d", c.new_baud);
        const std::string got = ask("line");
        expect(got == c.want, "open %d, set %d: %s, expected %s", c.open_baud, c.new_baud, got.c_str(), c.want);
    }
}

void whole_writes()
{
    for (int baud : {9600, 115200}) {
        Port p;
        expect(p.open(args.port, baud), "open at %d", baud);
        for (size_t n : {size_t(1), size_t(257), size_t(2048)}) {
            const std::string data = pattern(n, unsigned(n));
            expect(p.write(data) == int(n), "write of %zu at %d", n, baud);
            const std::string got = peer_take(n);
            expect(got == data, "%zu bytes at %d arrive whole and in order (%zu came)", n, baud, got.size());
        }
    }
}

void all_byte_values()
{
    Port p;
    expect(p.open(args.port, 115200), "open");
    std::string all(256, '\0');
    for (int i = 0; i < 256; ++i)
        all[size_t(i)] = char(i);
    expect(p.write(all) == 256, "write 256");
    expect(peer_take(256) == all, "all 256 values out, untranslated");
    peer_send(0, all);
    expect(p.read(256) == all, "all 256 values in, untranslated");
}

// The rules themselves are proved in virtual time (test_serial); here the
// back end must wake the read when bytes come and sleep otherwise. The lower
// bounds are the rules' own; the upper ones stay well short of what a wait
// that misses the bytes would take (the read's give-up time).
void read_rules()
{
    Port p;
    expect(p.open(args.port, 115200), "open");
    int64_t ms = 0;

    peer_send(50, "ABCD");
    long c0 = p.calls();
    std::string got = p.read(4, &ms);
    expect(got == "ABCD" && ms <= std::min(50 + slack_ms(200), 4 + 500),
           "len bytes in: returns at once (%zu bytes, %lld ms)", got.size(), (long long)ms);
    expect(sleeps(p.calls() - c0, ms), "len bytes in: %ld calls in %lld ms", p.calls() - c0, (long long)ms);

    peer_send(50, "xyz");
    c0 = p.calls();
    got = p.read(256, &ms);
    expect(got == "xyz" && ms > 100 && ms <= std::min(150 + slack_ms(200), 256 + 500),
           "100 ms of silence after a byte ends the read (%zu, %lld ms)", got.size(), (long long)ms);
    expect(sleeps(p.calls() - c0, ms), "silence: %ld calls in %lld ms", p.calls() - c0, (long long)ms);

    c0 = p.calls();
    got = p.read(20, &ms);
    expect(got.empty() && ms > 20 + 500 && ms <= 520 + slack_ms(300), "nothing comes: len + 500 ms (%lld ms)",
           (long long)ms);
    expect(sleeps(p.calls() - c0, ms), "nothing comes: %ld calls in %lld ms", p.calls() - c0, (long long)ms);

    peer_send(0, "qrs");
    c0 = p.calls();
    got = p.read(0, &ms);
    expect(got.empty() && p.calls() - c0 <= 2 && ms <= slack_ms(200), "len 0 makes one poll (%ld calls, %lld ms)",
           p.calls() - c0, (long long)ms);
    got = p.read(3, &ms);
    expect(got == "qrs", "len 0 took nothing: \"%s\"", got.c_str());
}

void write_rules()
{
    Port p;
    expect(p.open(args.port, 115200), "open");
    int64_t t0 = now_ms();
    expect(p.write("\xAA\xAA\x80\x80") == 4, "a frame on a live line");
    expect(now_ms() - t0 <= slack_ms(200), "goes at once (%lld ms)", (long long)(now_ms() - t0));
    expect(peer_take(4) == "\xAA\xAA\x80\x80", "frame arrives");

    // The far end stops taking bytes: fill the line until it takes no more,
    // then a write ends by 12 x len + 1000 ms with a short count.
    ask("hold");
    const std::string block(4096, 'f');
    int taken = 0;
    const int64_t fill_end = now_ms() + 8000 + slack_ms(2000);
    // Full means not one byte taken for 200 ms: a pty makes room again in
    // steps, and a small write can fit where a big one does not.
    size_t size = block.size();
    int64_t none_since = -1;
    while (now_ms() < fill_end) {
        const int n = p.handle->write(reinterpret_cast<const uint8_t *>(block.data()), int(size));
        if (n > 0) {
            taken += n;
            none_since = -1;
        } else if (size > 1) {
            size /= 2;
        } else if (none_since < 0) {
            none_since = now_ms();
        } else if (now_ms() - none_since >= 200) {
            break;
        } else {
            real_clock().sleep_ms(10);
        }
    }
    expect(now_ms() < fill_end, "the line fills up (%d bytes taken)", taken);
    note(("the line took " + std::to_string(taken) + " bytes before it was full").c_str());
    // One driver call keeps to the time it is given (Win32 bounds each
    // WriteFile; POSIX never blocks), well short of its own 100 ms bound.
    // A busy machine only adds to a call's time, so the quickest of a few
    // calls shows the bound; a call that waited 100 ms could not be quicker.
    int64_t one_ms = -1;
    for (int i = 0; i < 5; ++i) {
        t0 = now_ms();
        const int one = p.handle->write_within(reinterpret_cast<const uint8_t *>("\x05"), 1, 1);
        const int64_t took = now_ms() - t0;
        expect(one == 0, "a write call on a full line took %d bytes", one);
        if (one_ms < 0 || took < one_ms)
            one_ms = took;
    }
    expect(one_ms <= 60, "a write call given 1 ms on a full line: the quickest of 5 took %lld ms", (long long)one_ms);

    const double cpu0 = cpu_seconds();
    const long c0 = p.calls();
    t0 = now_ms();
    const int n = p.write("\x01\x02\x03\x04");
    const int64_t ms = now_ms() - t0;
    const double cpu = cpu_seconds() - cpu0;
    const long calls = p.calls() - c0;
    expect(n >= 0 && n < 4, "a stuck line gives a short count, got %d", n);
    expect(ms > 12 * 4 + 1000 && ms <= 1048 + slack_ms(250), "a stuck 4-byte write ends at 12 x 4 + 1000 ms (%lld ms)",
           (long long)ms);
    expect(sleeps(calls, ms, 1), "without spinning: %ld calls in %lld ms", calls, (long long)ms);
    expect(ms < kCpuWindowMs || cpu < kCpuShare * double(ms) / 1000, "without spinning: %.3f s CPU in %lld ms", cpu,
           (long long)ms);
    ask("release");
    p.serial.flush_port(1, 1);
}

void purges()
{
    peer_send(0, "before open");
    Port p;
    expect(p.open(args.port, 9600), "open");
    expect(p.read(64).empty(), "open purges what came before");

    peer_send(0, "stale");
    expect(p.serial.flush_port(1, 1) == 0, "flush (1, 1)");
    peer_send(0, "fresh");
    expect(p.read(5) == "fresh", "(1, 1) drops what came in");

    peer_send(0, "echo?");
    expect(p.write("\x01\x02\x03") == 3, "write 3");
    expect(p.serial.flush_port(2, 1) == 0, "flush (2, 1)");
    expect(peer_take(3) == "\x01\x02\x03", "(2, 1) lets what was written go out");
    peer_send(0, "Z");
    expect(p.read(8) == "Z", "(2, 1) dropped what came in before it");
}

void close_and_reopen()
{
    Port p;
    for (int round = 0; round < 3; ++round) {
        expect(p.open(args.port, 115200), "open, round %d", round);
        expect(p.write("r") == 1, "write, round %d", round);
        expect(peer_take(1) == "r", "byte out, round %d", round);
        peer_send(0, "s");
        expect(p.read(1) == "s", "byte in, round %d", round);
        expect(p.serial.close_port() == 1, "close, round %d", round);
        expect(p.handle == nullptr, "closed handle reset");
    }
}

// The far end goes away, before or during a call: reads end by their own
// rules, a write fails (or ends by its limit), nothing spins or crashes.
// Spinning shows in the calls made into the back end during each call, and
// in the CPU used over all the case's waits together, seconds of them: under
// Wine a ReadFile pending when the line hangs up spins until its time-out
// (the back end's 50 ms slices bound that), which a short window would take
// for a spinning tool.
void peer_goes_away()
{
    struct Case {
        const char *what;
        int hang_up_ms; // -1: before the call
        int len;
        bool byte_first; // a byte waits at the port, the hang-up counts from its read
    };
    const Case cases[] = {
        {"gone before a read of 1", -1, 1, false},
        {"gone 300 ms into a read of 1", 300, 1, false},
        {"gone 300 ms into a read of 1000", 300, 1000, false},
        {"a byte, then gone 60 ms after its read: silence ends it", 60, 256, true},
    };
    double waitCpu = 0;
    int64_t waitMs = 0;
    // Gone in the middle of a long write that the far end is not taking:
    // -1 soon after, not after the rest of 12 ms a byte (write_rules shows
    // that a line merely held is no failure).
    {
        Port p;
        expect(p.open(args.port, 115200), "mid-write: open");
        ask("hold");
        ask("hangup 300");
        const double cpu0 = cpu_seconds();
        const long c0 = p.calls();
        const int64_t t0 = now_ms();
        const int n = p.write(pattern(200000, 3));
        const int64_t ms = now_ms() - t0;
        waitCpu += cpu_seconds() - cpu0;
        waitMs += ms;
        expect(n == -1, "mid-write: a write on a line that went away gives -1, got %d", n);
        expect(ms <= 300 + slack_ms(900), "mid-write: it fails soon after the hang-up (%lld ms)", (long long)ms);
        expect(sleeps(p.calls() - c0, ms, 1), "mid-write: %ld calls in %lld ms", p.calls() - c0, (long long)ms);
        p.serial.close_port();
        ask("release");
        expect(ask("renew") == "ok", "mid-write: the peer's line is back");
    }
    for (const Case &c : cases) {
        Port p;
        expect(p.open(args.port, 115200), "%s: open", c.what);
        // A hang-up throws away what the port has not read, so the byte's
        // hang-up waits for its read: on a crowded machine a hang-up on the
        // clock could come first and make this the case without a byte.
        if (c.byte_first) {
            peer_send(0, "b");
            ask("hangup %d taken", c.hang_up_ms);
        } else if (c.hang_up_ms < 0) {
            ask("hangup"); // done when the peer answers
        } else {
            ask("hangup %d", c.hang_up_ms);
        }
        const double cpu0 = cpu_seconds();
        long c0 = p.calls();
        int64_t ms = 0;
        const std::string got = p.read(c.len, &ms);
        waitCpu += cpu_seconds() - cpu0;
        waitMs += ms;
        expect(got == (c.byte_first ? "b" : ""), "%s: %zu bytes", c.what, got.size());
        // Silence ends a read with a byte, the give-up time one without.
        const int ends = c.byte_first ? 100 : c.len + 500;
        expect(ms > ends && ms <= ends + slack_ms(300), "%s: read took %lld ms, expected just over %d", c.what,
               (long long)ms, ends);
        expect(sleeps(p.calls() - c0, ms), "%s: read made %ld calls in %lld ms", c.what, p.calls() - c0, (long long)ms);
        // The write below is the one on a gone line, however late the peer ran.
        expect(ask("gone") == "ok", "%s: the peer hung up", c.what);

        const double wcpu0 = cpu_seconds();
        c0 = p.calls();
        const int64_t t0 = now_ms();
        const int n = p.write(pattern(2048, 1));
        const int64_t wms = now_ms() - t0;
        waitCpu += cpu_seconds() - wcpu0;
        waitMs += wms;
        const int limit = 12 * 2048 + 1000;
        expect(n == -1 || (n < 2048 && wms > limit), "%s: write on a gone line gave %d", c.what, n);
        expect(wms <= limit + slack_ms(300), "%s: write ended by its limit (%lld ms)", c.what, (long long)wms);
        if (n == -1)
            expect(wms <= slack_ms(300), "%s: a failed write reports -1 at once (%lld ms)", c.what, (long long)wms);
        expect(sleeps(p.calls() - c0, wms, 1), "%s: write made %ld calls in %lld ms", c.what, p.calls() - c0,
               (long long)wms);
        expect(p.serial.close_port() == 1, "%s: close", c.what);
        expect(ask("renew") == "ok", "%s: the peer's line is back", c.what);
    }
    expect(waitMs >= kCpuWindowMs, "the waits are long enough to measure (%lld ms)", (long long)waitMs);
    expect(waitCpu < kCpuShare * double(waitMs) / 1000, "%.3f s CPU in %lld ms of waits on a gone line", waitCpu,
           (long long)waitMs);
}

// A download run with no processor ticked, through this back end to the
// simulated device: the four control frames with the worker's pauses.
void control_frames_to_the_device()
{
    Port p;
    expect(p.open(args.simPort, 9600), "open %s", args.simPort.c_str());
    const auto frame = [&](uint8_t target, uint8_t value) {
        uint8_t f[4];
        make_control_frame(target, value, f);
        expect(p.serial.write_bytes(f, 4) == 4, "frame %02X %02X", target, value);
    };
    expect(p.serial.set_baud(kDownloadBaud), "set_baud");
    p.serial.pause_ms(kAfterBaudChangeMs);
    p.serial.pause_ms(kControlFramePauseMs);
    frame(kCtlMode, kCtlModeEnter);
    p.serial.pause_ms(kControlFramePauseMs);
    p.serial.pause_ms(kTailShortPauseMs);
    frame(kCtlMode, kCtlModeLeave);
    p.serial.pause_ms(kTailLongPauseMs);
    frame(kCtlCMPins, kCtlPinsRunApp);
    p.serial.pause_ms(kTailLongPauseMs);
    frame(kCtlMasterPins, kCtlPinsRunApp);
    p.serial.pause_ms(kTailShortPauseMs);
    p.serial.close_port();

    struct Seen {
        std::string frame;
        double t_ms;
    };
    std::vector<Seen> seen;
    const int64_t end = now_ms() + 3000 + slack_ms(2000);
    while (seen.size() < 4 && now_ms() < end) {
        seen.clear();
        if (FILE *f = std::fopen(args.simLog.c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, f)) {
                const char *fr = std::strstr(line, "\"frame\":\"");
                const char *t = std::strstr(line, "\"t_ms\":");
                if (fr && t)
                    seen.push_back({std::string(fr + 9, 11), std::strtod(t + 7, nullptr)});
            }
            std::fclose(f);
        }
        if (seen.size() < 4)
            real_clock().sleep_ms(50);
    }
    const char *want[4] = {"AA AA 80 80", "AA 2A 80 00", "AA 11 44 FF", "AA 17 42 FF"};
    const double gap[4] = {0, kControlFramePauseMs + kTailShortPauseMs, kTailLongPauseMs, kTailLongPauseMs};
    // The device stamps a frame when it reads it, so a late read of one frame
    // shortens the gap before the next by as much: a wake-up's lateness,
    // which grows with the build and beside Wine like any other. Over the
    // whole run only the first frame's read counts.
    const int lateRead = slack_ms(100);
    expect(seen.size() == 4, "%zu frames in the log, expected 4", seen.size());
    for (size_t i = 0; i < 4 && i < seen.size(); ++i) {
        expect(seen[i].frame == want[i], "frame %zu: %s, expected %s", i + 1, seen[i].frame.c_str(), want[i]);
        if (i > 0) {
            const double d = seen[i].t_ms - seen[i - 1].t_ms;
            expect(d >= gap[i] - lateRead && d <= gap[i] + slack_ms(150),
                   "pause before frame %zu: %.1f ms, expected about %.0f", i + 1, d, gap[i]);
        }
    }
    if (seen.size() == 4) {
        const double all = gap[1] + gap[2] + gap[3];
        expect(seen[3].t_ms - seen[0].t_ms >= all - lateRead, "the pauses of the run: %.1f ms, expected about %.0f",
               seen[3].t_ms - seen[0].t_ms, all);
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    if (!take_request_channel()) {
        std::fprintf(stderr, "port_conformance: no request channel\n");
        return 2;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: port_conformance PORT PORT2 MISSING [--sim SIMPORT FRAMELOG]\n");
        return 2;
    }
    args.port = argv[1];
    args.port2 = argv[2];
    args.missing = argv[3];
    if (argc >= 7 && !std::strcmp(argv[4], "--sim")) {
        args.simPort = argv[5];
        args.simLog = argv[6];
    }

    struct Case {
        const char *name;
        void (*run)();
    };
    std::vector<Case> cases = {
        {"port_names", port_names},
        {"latency_timer", latency_timer},
        {"exclusive_access", exclusive_access},
        {"line_settings", line_settings},
        {"whole_writes", whole_writes},
        {"all_byte_values", all_byte_values},
        {"read_rules", read_rules},
        {"write_rules", write_rules},
        {"purges", purges},
        {"close_and_reopen", close_and_reopen},
        {"peer_goes_away", peer_goes_away},
    };
    if (!args.simPort.empty())
        cases.push_back({"control_frames_to_the_device", control_frames_to_the_device});

    std::fprintf(stderr, "port conformance, %s back end%s\n", kBackEnd, under_wine() ? " under Wine" : "");
    for (const Case &c : cases) {
        caseOk = true;
        const int64_t t0 = now_ms();
        c.run();
        std::fprintf(stderr, "%s %s (%lld ms)\n", caseOk ? "PASS" : "FAIL", c.name, (long long)(now_ms() - t0));
        (caseOk ? passed : failed)++;
    }
    std::fprintf(stderr, "%d passed, %d failed, %d not shown\n", passed, failed, notShown);
    return failed ? 1 : 0;
}
