// The core's console lines (the port layer, the worker, the Master programmer).
// Every text goes to stdout or stderr exactly as given (unless that stream's
// echo is off); a sink, off by default, sees the same texts in the same order
// (run logs, front ends).
#pragma once

#include <cstddef>
#include <functional>

namespace torvane {

enum ConsoleStream { ConsoleOut = 1, ConsoleErr = 2 };

using ConsoleSink = std::function<void(ConsoleStream stream, const char *text, size_t len)>;

// printf-style; the stream is not flushed (see console_flush).
void console_printf(ConsoleStream stream, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
void console_flush(ConsoleStream stream);

// Set while no job runs; called on the thread that prints.
void set_console_sink(ConsoleSink sink);
// Whether a stream's texts go to stdout or stderr (on by default); off, only
// the sink sees them. Set while no job runs.
void set_console_echo(ConsoleStream stream, bool on);
// The calling thread's own route: while set, that thread's texts go to it
// alone (no echo, no process-wide sink), so a front end running several
// jobs at once keeps each worker's texts apart. Empty: back to the shared way.
void set_thread_console_route(ConsoleSink route);

} // namespace torvane
