/*
 * Formats each text once, then passes it either to the calling thread's route alone or to the echo
 * and after it the shared sink. Routes are per thread and need no lock. The echo flags and the
 * sink are plain globals, so they must not change while another thread prints.
 */
#include "console.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace torvane {

namespace {
ConsoleSink &sink()
{
    static ConsoleSink s;
    return s;
}
FILE *file_of(ConsoleStream stream) { return stream == ConsoleErr ? stderr : stdout; }
bool echo[3] = {false, true, true}; // by ConsoleStream
thread_local ConsoleSink t_route;
} // namespace

void console_printf(ConsoleStream stream, const char *fmt, ...)
{
    char small[256];
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    // The first vsnprintf uses up ap, so a second pass needs its own copy.
    va_copy(again, ap);
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    const char *text = small;
    std::vector<char> big;
    // n leaves out the terminator: 255 characters still fit in small, 256 take a second pass into
    // 257 bytes.
    if (size_t(n) >= sizeof small) {
        big.resize(size_t(n) + 1);
        std::vsnprintf(big.data(), big.size(), fmt, again);
        text = big.data();
    }
    va_end(again);
    if (t_route) {
        t_route(stream, text, size_t(n));
        return;
    }
    if (echo[stream == ConsoleErr ? ConsoleErr : ConsoleOut])
        std::fwrite(text, 1, size_t(n), file_of(stream));
    if (sink())
        sink()(stream, text, size_t(n));
}

void console_flush(ConsoleStream stream) { std::fflush(file_of(stream)); }

void set_console_sink(ConsoleSink s) { sink() = std::move(s); }

void set_thread_console_route(ConsoleSink route) { t_route = std::move(route); }

void set_console_echo(ConsoleStream stream, bool on) { echo[stream == ConsoleErr ? ConsoleErr : ConsoleOut] = on; }

} // namespace torvane
