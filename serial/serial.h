// Byte-level access to the one COM port that carries all three conversations.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "clock.h"
#include "port_io.h"

namespace torvane {

// Direction of a traced transfer.
enum TraceDir { TRACE_TX = 'T', TRACE_RX = 'R' };

using TraceSink = std::function<void(TraceDir dir, const uint8_t *data, int len, int64_t t_ms)>;
using PortOpener = std::function<int(const std::string &name, int baud, PortIo **out)>;

// The line's time rules, in milliseconds.
constexpr int kWriteMsPerByte = 12;
constexpr int kWriteSlackMs = 1000;
constexpr int kReadMsPerByte = 1;
constexpr int kReadSlackMs = 500;
constexpr int kReadSilenceMs = 100;
constexpr int kDrainSlackMs = 1000;
// Mid-reply, a read sleeps through the rest's wire time (at most this long)
// instead of waking for every piece the driver passes on.
constexpr int kReadNapMaxMs = 10;
constexpr int kBitsPerByte = 10; // start, 8 data, stop

// What flush_port does with each direction.
constexpr int kTxKeep = 0;
constexpr int kTxDiscard = 1;
constexpr int kTxDrain = 2;
constexpr int kRxKeep = 0;
constexpr int kRxPurge = 1;

// Why a port could not be had, in words, for a negative port_return.
const char *open_error_text(int rc);

class Serial {
public:
    Serial();
    ~Serial();
    Serial(const Serial &) = delete;
    Serial &operator=(const Serial &) = delete;

    // A port name such as COM3 (Windows) or ttyUSB0 or a path (POSIX).
    bool open_port(const std::string &portName, int baud);
    int close_port();
    bool set_baud(int baud);
    int write_bytes(const uint8_t *data, unsigned len);
    int read_bytes(uint8_t *buf, int len);
    // tx_mode: kTxKeep, kTxDiscard, or kTxDrain (wait until written bytes have
    // left, within the write rule); purge_rx: kRxKeep or kRxPurge.
    int flush_port(int tx_mode, int purge_rx);

    // Points at the run's own handle storage; every operation goes through it.
    PortIo **port_handle = nullptr;

    // Test and tooling hooks; production uses the real clock and platform ports.
    void set_clock(Clock *clock) { clock_ = clock ? clock : &real_clock(); }
    Clock &clock() const { return *clock_; }
    void set_port_opener(PortOpener opener);
    void set_trace(TraceSink sink) { trace_ = std::move(sink); }

    // A pause of the worker thread.
    void pause_ms(int ms) { clock_->sleep_ms(ms); }

    // The back end said the line went away (PORT_ERR_GONE) since the port was
    // opened: an unplugged adapter, not a device that stopped answering.
    bool line_gone() const { return gone_; }

private:
    PortIo *port() const { return port_handle ? *port_handle : nullptr; }
    // Passes a back end's result on, noting a line gone.
    int noting_gone(int rc);
    void trace(TraceDir dir, const uint8_t *data, int len);

    Clock *clock_;
    int baud_ = 0; // the line's speed once open, for the wire time of a reply
    bool gone_ = false;
    PortOpener opener_;
    TraceSink trace_;
};

} // namespace torvane
