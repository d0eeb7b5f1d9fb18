#include "serial.h"

#include <algorithm>
#include <cstdio>

#include "console.h"

namespace torvane {

const char *open_error_text(int rc)
{
    switch (rc) {
    case PORT_ERR_ABSENT: return "not there (unplugged, or a wrong name)";
    case PORT_ERR_DENIED:
#ifdef __linux__
        return "permission denied (the user belongs in the dialout group: sudo usermod -aG dialout USER, "
               "then log in again)";
#else
        return "permission denied";
#endif
    case PORT_ERR_BUSY: return "held by another program";
    case PORT_ERR_CONFIG: return "the port refused the line settings";
    case PORT_ERR_ARG: return "not a serial port";
    default: return "the system could not open it";
    }
}

Serial::Serial() : clock_(&real_clock()), opener_(platform_open_port) {}

Serial::~Serial() = default;

void Serial::set_port_opener(PortOpener opener)
{
    opener_ = opener ? std::move(opener) : PortOpener(platform_open_port);
}

void Serial::trace(TraceDir dir, const uint8_t *data, int len)
{
    if (trace_ && len > 0)
        trace_(dir, data, len, clock_->now_ms());
}

int Serial::noting_gone(int rc)
{
    gone_ = gone_ || rc == PORT_ERR_GONE;
    return rc;
}

bool Serial::open_port(const std::string &portName, int baud)
{
    if (!port_handle)
        return false;
    // A handle left from an earlier open is closed first so it cannot leak.
    close_port();
    PortIo *io = nullptr;
    const int rc = opener_(portName, baud, &io);
    if (rc != PORT_OK || !io) {
        // The popup and the line below name no port and no reason; this does.
        // First, as the line below ends without a newline.
        console_printf(ConsoleErr, "Cannot open port %s: %s\n", portName.c_str(), open_error_text(rc));
        console_flush(ConsoleErr);
        // Only a port that cannot be had says so; refused settings fail quietly.
        if (rc != PORT_ERR_CONFIG) {
            console_printf(ConsoleOut, "Comport cannot open!!");
            console_flush(ConsoleOut);
        }
        delete io;
        *port_handle = nullptr;
        return false;
    }
    *port_handle = io;
    baud_ = baud;
    gone_ = false;
    return true;
}

int Serial::close_port()
{
    // The storage is reset: a stale handle could name a port or file opened later.
    if (port_handle && *port_handle) {
        delete *port_handle;
        *port_handle = nullptr;
    }
    return 1;
}

bool Serial::set_baud(int baud)
{
    PortIo *io = port();
    if (!io || io->set_baud(baud) != PORT_OK)
        return false;
    baud_ = baud;
    return true;
}

int Serial::write_bytes(const uint8_t *data, unsigned len)
{
    PortIo *io = port();
    const int64_t limit = int64_t(kWriteMsPerByte) * len + kWriteSlackMs;
    const int64_t start = clock_->now_ms();
    unsigned sent = 0;
    bool ok = true;
    for (;;) {
        const int64_t left = limit - (clock_->now_ms() - start);
        const int n = io ? noting_gone(io->write_within(data + sent, int(len - sent), int(std::max<int64_t>(left, 1))))
                         : PORT_ERR_ARG;
        ok = n >= 0;
        if (n > 0) {
            trace(TRACE_TX, data + sent, n);
            sent += unsigned(n);
        }
        const int64_t t = clock_->now_ms() - start;
        if (!(sent < len && t <= limit && ok))
            break;
        io->wait(PORT_EVENT_TX, int(limit - t + 1));
    }
    return ok ? int(sent) : -1;
}

int Serial::read_bytes(uint8_t *buf, int len)
{
    PortIo *io = port();
    if (len < 0)
        len = 0;
    const int64_t start = clock_->now_ms();
    const int64_t give_up = int64_t(kReadMsPerByte) * len + kReadSlackMs;
    int got = 0;
    int64_t last = 0; // 0: nothing received yet
    int napped_with = -1; // bytes held when the last nap began
    for (;;) {
        const int q = io ? noting_gone(io->input_waiting()) : 0;
        if (q > 0 && got < len) {
            const int n = noting_gone(io->read(buf + got, std::min(q, len - got)));
            if (n > 0) {
                trace(TRACE_RX, buf + got, n);
                got += n;
                const int64_t e = clock_->now_ms() - start;
                last = e ? e : 1;
            } else if (n < 0) {
                // The line failed under a counted queue (adapter pulled out):
                // nothing more comes, so sleep out the read's rule in one go
                // rather than ask again every millisecond.
                int64_t end = give_up + 1;
                if (last != 0)
                    end = std::min(end, last + kReadSilenceMs + 1);
                clock_->sleep_ms(int(std::max<int64_t>(0, end - (clock_->now_ms() - start))));
                break;
            } else {
                // Counted but unreadable: never let that turn into a hot loop.
                clock_->sleep_ms(1);
            }
        }
        const int64_t now = clock_->now_ms() - start;
        if (last != 0 && now - last > kReadSilenceMs)
            break;
        if (got >= len)
            break;
        if (now > give_up)
            break;
        // Sleep until a byte comes or the next rule can end the read.
        int64_t next = give_up + 1;
        if (last != 0)
            next = std::min(next, last + kReadSilenceMs + 1);
        if (got > 0 && baud_ > 0 && got != napped_with) {
            // The rest cannot come sooner than its wire time; the last byte
            // is still waited for, so the read ends when it comes. A nap
            // that brought nothing means a pause: wait for the next byte.
            const int64_t rest_ms = int64_t(len - got - 1) * kBitsPerByte * 1000 / baud_;
            const int64_t nap = std::min<int64_t>({rest_ms, kReadNapMaxMs, next - now - 1});
            if (nap >= 2) {
                napped_with = got;
                clock_->sleep_ms(int(nap));
                continue;
            }
        }
        const int wait_ms = int(std::max<int64_t>(1, next - now));
        if (io)
            io->wait(PORT_EVENT_RX, wait_ms);
        else
            clock_->sleep_ms(wait_ms);
    }
    return got;
}

int Serial::flush_port(int tx_mode, int purge_rx)
{
    PortIo *io = port();
    if (!io)
        return 0;
    int purge = purge_rx != kRxKeep ? PORT_PURGE_RX : 0;
    if (tx_mode == kTxDiscard) {
        purge |= PORT_PURGE_TX; // both in one call: one driver request per frame
    } else if (tx_mode != kTxKeep) {
        // Wait until what was written has left, bounded by the write rule so a
        // stuck line cannot hang the run.
        const int64_t start = clock_->now_ms();
        int pending = io->output_waiting();
        const int64_t limit = int64_t(kWriteMsPerByte) * std::max(pending, 0) + kDrainSlackMs;
        while (pending > 0 && clock_->now_ms() - start <= limit) {
            clock_->sleep_ms(1);
            pending = io->output_waiting();
        }
    }
    if (purge != 0)
        io->purge(purge);
    return 0;
}

} // namespace torvane
