// A scripted port in virtual time: bytes arrive at set moments, writes are
// recorded with the moment they were made.
#pragma once

#include <QByteArray>
#include <QVector>

#include "serial/clock.h"
#include "serial/port_io.h"
#include "serial/serial.h"

namespace torvane {

struct FakeLine {
    struct Arrival {
        int64_t t;
        uint8_t byte;
    };
    struct Write {
        int64_t t;
        QByteArray bytes;
    };

    explicit FakeLine(VirtualClock &c) : clock(c) {}

    void arrive(int64_t t_from_start, const QByteArray &bytes)
    {
        for (char b : bytes)
            arrivals.push_back({start + t_from_start, uint8_t(b)});
    }

    VirtualClock &clock;
    int64_t start = clock.now_ms();
    QVector<Arrival> arrivals; // in time order
    int next = 0;              // first arrival not yet read
    QVector<Write> writes;
    int writeCalls = 0;
    int waitCalls = 0;
    int readsWithData = 0;
    int inputChecks = 0; // a read's turns of its loop
    int takePerWrite = 1 << 30; // bytes the driver takes per call
    int failWriteCall = -1;     // this write call (1-based) fails
    int outputPending = 0;      // bytes not yet sent
    int purgedRx = 0;
    int purgedTx = 0;
    int baud = 0;
    int opens = 0;
    int closes = 0;
    bool gone = false;
};

class FakePort : public PortIo {
public:
    explicit FakePort(FakeLine &line) : l(line) { ++l.opens; }
    ~FakePort() override { ++l.closes; }

    int set_baud(int baud) override
    {
        l.baud = baud;
        return PORT_OK;
    }
    int input_waiting() override
    {
        ++l.inputChecks;
        int n = 0;
        for (int i = l.next; i < l.arrivals.size() && l.arrivals[i].t <= l.clock.now_ms(); ++i)
            ++n;
        return n;
    }
    // Called once per ms by a drain, so one byte leaves per call.
    int output_waiting() override
    {
        if (l.outputPending > 0)
            --l.outputPending;
        return l.outputPending;
    }
    int read(uint8_t *buf, int len) override
    {
        int n = 0;
        while (n < len && l.next < l.arrivals.size() && l.arrivals[l.next].t <= l.clock.now_ms())
            buf[n++] = l.arrivals[l.next++].byte;
        if (n > 0)
            ++l.readsWithData;
        return n;
    }
    int write(const uint8_t *buf, int len) override
    {
        ++l.writeCalls;
        if (l.gone || l.writeCalls == l.failWriteCall)
            return PORT_ERR_FAIL;
        const int n = qMin(len, l.takePerWrite);
        if (n > 0)
            l.writes.push_back({l.clock.now_ms() - l.start, QByteArray(reinterpret_cast<const char *>(buf), n)});
        return n;
    }
    int write_within(const uint8_t *buf, int len, int) override { return write(buf, len); }
    int wait(int events, int timeout_ms) override
    {
        ++l.waitCalls;
        const int64_t now = l.clock.now_ms();
        if ((events & PORT_EVENT_TX) && l.takePerWrite > 0 && !l.gone)
            return PORT_EVENT_TX;
        if ((events & PORT_EVENT_RX) && l.next < l.arrivals.size()) {
            const int64_t at = l.arrivals[l.next].t;
            if (at <= now + timeout_ms) {
                l.clock.advance_to(at);
                return PORT_EVENT_RX;
            }
        }
        l.clock.sleep_ms(timeout_ms);
        return 0;
    }
    int purge(int which) override
    {
        if (which & PORT_PURGE_RX) {
            ++l.purgedRx;
            while (l.next < l.arrivals.size() && l.arrivals[l.next].t <= l.clock.now_ms())
                ++l.next;
        }
        if (which & PORT_PURGE_TX)
            ++l.purgedTx;
        return PORT_OK;
    }

private:
    FakeLine &l;
};

// An opener that hands out FakePorts on `line`, or fails when `fail` is set.
inline PortOpener fake_opener(FakeLine &line, bool fail = false)
{
    return [&line, fail](const std::string &, int baud, PortIo **out) {
        *out = nullptr;
        if (fail)
            return int(PORT_ERR_FAIL);
        line.baud = baud;
        *out = new FakePort(line);
        return int(PORT_OK);
    };
}

} // namespace torvane
