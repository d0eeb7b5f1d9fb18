#include "devsim.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <termios.h>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

#include "device_model.h"
#include "frame_log.h"
#include "pty_port.h"
#include "state_dir.h"

namespace torvane {
namespace sim {

namespace {
constexpr double kBitsPerByte = 10.0;     // start, 8 data, stop
constexpr size_t kMaxQueuedBytes = 1u << 20; // beyond this nobody is reading
constexpr size_t kWriteChunkBytes = 4096;
constexpr size_t kReadChunkBytes = 4096;
constexpr double kMaxPollMs = 60000.0;
constexpr double kHangupRetryMs = 20.0;   // keeps a gone line from spinning the loop
constexpr double kBurstMs = 1.0;           // paced bytes move at most this late, a burst's last on time

// Time the calling thread spent on or waiting for a processor, not asleep,
// as the kernel counts it. Host bytes that came while the simulator was not
// asleep in poll waited for it at most that long; on a crowded machine that
// is where a host's pause goes missing.
class AwakeTime {
public:
    AwakeTime() : fd_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
    ~AwakeTime()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    AwakeTime(const AwakeTime &) = delete;
    AwakeTime &operator=(const AwakeTime &) = delete;

    // Since the last call; 0 where the kernel keeps no such count.
    double since_last_ms()
    {
        const double now = read_ms();
        const double d = now >= 0 && last_ms_ >= 0 ? now - last_ms_ : 0.0;
        last_ms_ = now;
        return d;
    }

private:
    double read_ms() const
    {
        char buf[128];
        const ssize_t n = fd_ < 0 ? -1 : ::pread(fd_, buf, sizeof buf - 1, 0);
        if (n <= 0)
            return -1;
        buf[n] = '\0';
        unsigned long long on_cpu_ns = 0, queued_ns = 0;
        if (std::sscanf(buf, "%llu %llu", &on_cpu_ns, &queued_ns) != 2)
            return -1;
        return double(on_cpu_ns + queued_ns) / 1e6;
    }

    int fd_;
    double last_ms_ = -1;
};

// Bytes on one direction of the line, each with the moment it is due: one
// every 10 bit times when paced, at once when not.
struct WireQueue {
    explicit WireQueue(int pace_baud) : byte_ms(pace_baud > 0 ? kBitsPerByte * 1000.0 / pace_baud : 0.0) {}

    bool full_after(size_t len) const { return bytes.size() + len > kMaxQueuedBytes; }
    void put(double now, uint8_t byte)
    {
        // Never before the byte queued last, so a late line keeps the order.
        wire_free_ms = std::max(now, wire_free_ms) + byte_ms;
        bytes.emplace_back(wire_free_ms, byte);
    }
    // Bytes move in pieces of about a millisecond, as from a UART FIFO or a
    // USB adapter, and a burst's last byte moves when it is due.
    double next_due() const
    {
        return bytes.empty() ? kNever : std::min(bytes.back().first, bytes.front().first + kBurstMs);
    }

    double byte_ms;
    double wire_free_ms = 0;
    std::deque<std::pair<double, uint8_t>> bytes;
};

// The device's transmitter: queues the device's bytes and hands them to the
// pty when due.
class Transmitter : public Wire {
public:
    Transmitter(int fd, int pace_baud, int adapter_latency_ms)
        : fd_(fd), queue_(pace_baud), adapter_ms_(adapter_latency_ms)
    {
    }

    void put(double t_ms, const uint8_t *data, size_t len) override
    {
        if (queue_.full_after(len)) {
            sim_debug("tx: queue full, %zu byte(s) dropped", len);
            return;
        }
        for (size_t i = 0; i < len; ++i)
            queue_.put(t_ms, data[i]);
    }

    void flush(double now)
    {
        auto &q = queue_.bytes;
        release_packets(now);
        size_t ready;
        while (!blocked_ && (ready = ready_bytes(now)) > 0) {
            uint8_t chunk[kWriteChunkBytes];
            size_t n = 0;
            while (n < ready && n < sizeof chunk) {
                chunk[n] = q[n].second;
                ++n;
            }
            ssize_t put = ::write(fd_, chunk, n);
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0 && errno == EAGAIN) {
                blocked_ = true;
                return;
            }
            if (put < 0) {
                sim_debug("tx: %s, %zu byte(s) dropped", std::strerror(errno), q.size());
                q.clear();
                released_ = 0;
                return;
            }
            q.erase(q.begin(), q.begin() + put);
            released_ -= std::min(released_, static_cast<size_t>(put));
            if (static_cast<size_t>(put) < n)
                blocked_ = true;
        }
    }

    // When flush() next has bytes to write (kNever when waiting for POLLOUT).
    double next_due() const
    {
        if (blocked_)
            return kNever;
        return adapter_ms_ > 0 ? packet_end(released_) : queue_.next_due();
    }
    bool blocked() const { return blocked_; }
    void unblock() { blocked_ = false; }

private:
    // Bytes at the queue's front that may go to the host by now.
    size_t ready_bytes(double now) const
    {
        if (adapter_ms_ > 0)
            return released_;
        const auto &q = queue_.bytes;
        size_t n = 0;
        while (n < q.size() && q[n].first <= now)
            ++n;
        return n;
    }
    // The adapter's packets that are due by now, each logged once.
    void release_packets(double now)
    {
        const auto &q = queue_.bytes;
        double end;
        while (adapter_ms_ > 0 && (end = packet_end(released_)) <= now) {
            const size_t first = released_;
            while (released_ < q.size() && released_ - first < size_t(kAdapterPacketBytes) &&
                   q[released_].first <= end)
                ++released_;
            sim_debug("adapter: %.3f ms: %zu byte(s) to the host", end, released_ - first);
        }
    }
    // The adapter sends what it holds when its packet is full or its latency
    // timer, started by the first byte it holds, runs out.
    double packet_end(size_t first) const
    {
        const auto &q = queue_.bytes;
        if (first >= q.size())
            return kNever;
        double end = q[first].first + adapter_ms_;
        const size_t full = first + size_t(kAdapterPacketBytes) - 1;
        if (full < q.size())
            end = std::min(end, std::max(q[full].first, q[first].first));
        return end;
    }

    int fd_;
    WireQueue queue_;
    int adapter_ms_;
    size_t released_ = 0; // bytes at the queue's front the adapter has let go
    bool blocked_ = false;
};

// The device's receiver: under pacing a host byte reaches the device 10 bit
// times after the one before it, however fast the pty took it.
class Receiver {
public:
    explicit Receiver(int pace_baud) : queue_(pace_baud) {}

    bool paced() const { return queue_.byte_ms > 0; }

    void arrive(double now, const uint8_t *data, size_t len)
    {
        if (queue_.full_after(len)) {
            sim_debug("rx: queue full, %zu byte(s) dropped", len);
            return;
        }
        for (size_t i = 0; i < len; ++i)
            queue_.put(now, data[i]);
    }

    // The bytes that have arrived by now, oldest first; *last_ms is when the
    // last of them arrived.
    size_t take_due(double now, uint8_t *out, size_t cap, double *last_ms)
    {
        auto &q = queue_.bytes;
        size_t n = 0;
        while (n < cap && !q.empty() && q.front().first <= now) {
            *last_ms = q.front().first;
            out[n++] = q.front().second;
            q.pop_front();
        }
        return n;
    }

    double next_due() const { return queue_.next_due(); }
    void clear() { queue_.bytes.clear(); }

private:
    WireQueue queue_;
};
} // namespace

struct DevSim::Impl {
    MonotonicTime clock;
    PtyPort pty;
    FrameLog log;
    StateDir state;
    bool line_closed = false;
    mutable std::mutex speeds_mutex;
    std::vector<int> speeds;
    std::unique_ptr<Transmitter> tx;
    std::unique_ptr<Receiver> rx;
    std::unique_ptr<DeviceModel> model;
    int wake_rd = -1;
    int wake_wr = -1;
    std::atomic<bool> stop_requested{false};
    std::thread thread;
    std::string error;

    int fail(int rc, const std::string &why)
    {
        error = why;
        sim_debug("start: %s", why.c_str());
        cleanup();
        return rc;
    }
    void run();
    void cleanup();
    void note_speed(double t_ms);
    // Passes the host's bytes, which arrived at t_ms, on (the answers to them
    // start then); closes the line once the device's line has gone.
    void take(const uint8_t *data, size_t len, double t_ms, double late_ms = 0);
    // The line gone for good: the pty closed and the link removed.
    void cut_line();
};

void DevSim::Impl::run()
{
    // Powered on when started (the clock's origin), not when this thread
    // first ran: a late start must not eat into the quiet a frame needs.
    model->power_on(0.0);
    AwakeTime awake;
    awake.since_last_ms();
    double hangup_until = -kNever;
    uint8_t buf[kReadChunkBytes];

    while (!stop_requested.load(std::memory_order_acquire)) {
        double now = clock.now_ms();
        if (!line_closed) {
            size_t n;
            double arrived = now;
            while (!line_closed && (n = rx->take_due(now, buf, sizeof buf, &arrived)) > 0)
                take(buf, n, arrived);
        }
        if (!model->tick(now) && !line_closed)
            cut_line();
        // A closed line's fd number may already name another file.
        if (!line_closed)
            tx->flush(now);

        double next = model->next_event_ms();
        if (!line_closed)
            next = std::min({next, tx->next_due(), rx->next_due()});
        const bool line_gone = now < hangup_until;
        if (line_gone)
            next = std::min(next, hangup_until);
        // Paced bytes are due to the microsecond, so the wait is not rounded to milliseconds.
        timespec timeout{};
        const timespec *wait = nullptr;
        if (next != kNever) {
            const double ms = std::min(std::max(0.0, next - now), kMaxPollMs);
            timeout.tv_sec = static_cast<time_t>(ms / 1000.0);
            timeout.tv_nsec = static_cast<long>((ms - timeout.tv_sec * 1000.0) * 1e6);
            wait = &timeout;
        }

        pollfd fds[2] = {};
        fds[0].fd = wake_rd;
        fds[0].events = POLLIN;
        fds[1].fd = line_gone || line_closed ? -1 : pty.master_fd();
        fds[1].events = static_cast<short>(POLLIN | (tx->blocked() ? POLLOUT : 0));
        if (::ppoll(fds, 2, wait, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            sim_debug("poll: %s", std::strerror(errno));
            break;
        }
        if (fds[0].revents) {
            char drain[16];
            while (::read(wake_rd, drain, sizeof drain) > 0) {
            }
        }
        if (fds[1].revents & POLLOUT)
            tx->unblock();
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t got = ::read(pty.master_fd(), buf, sizeof buf);
            if (got > 0) {
                now = clock.now_ms();
                const double late = awake.since_last_ms();
                note_speed(now);
                // Paced bytes are spread over their wire time whatever the wait.
                if (rx->paced())
                    rx->arrive(now, buf, static_cast<size_t>(got));
                else
                    take(buf, static_cast<size_t>(got), now, late);
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                sim_debug("line: hang-up (%s)", got == 0 ? "end of file" : std::strerror(errno));
                hangup_until = clock.now_ms() + kHangupRetryMs;
            }
        }
    }
}

namespace {
int baud_of(speed_t s)
{
    static const struct { speed_t code; int baud; } table[] = {
        {B1200, 1200}, {B2400, 2400}, {B4800, 4800}, {B9600, 9600}, {B19200, 19200}, {B38400, 38400},
        {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};
    for (const auto &e : table)
        if (e.code == s)
            return e.baud;
    return 0;
}
} // namespace

void DevSim::Impl::note_speed(double t_ms)
{
    termios tio;
    if (pty.slave_fd() < 0 || ::tcgetattr(pty.slave_fd(), &tio) != 0)
        return;
    const int baud = baud_of(cfgetospeed(&tio));
    std::lock_guard<std::mutex> lock(speeds_mutex);
    if (speeds.empty() || speeds.back() != baud) {
        speeds.push_back(baud);
        sim_debug("line: %.3f ms: host at %d bit/s", t_ms, baud);
    }
}

void DevSim::Impl::take(const uint8_t *data, size_t len, double t_ms, double late_ms)
{
    if (!model->host_bytes(data, len, t_ms, late_ms) && !line_closed)
        cut_line();
}

void DevSim::Impl::cut_line()
{
    line_closed = true;
    rx->clear();
    pty.close();
}

void DevSim::Impl::cleanup()
{
    model.reset();
    tx.reset();
    rx.reset();
    pty.close();
    log.close();
    if (wake_rd >= 0)
        ::close(wake_rd);
    if (wake_wr >= 0)
        ::close(wake_wr);
    wake_rd = wake_wr = -1;
}

DevSim::DevSim() : d_(new Impl) {}

DevSim::~DevSim()
{
    stop();
}

int DevSim::start(const DevSimOptions &options)
{
    Impl &d = *d_;
    if (d.thread.joinable()) {
        d.error = "already running";
        return SIM_ERR_BUSY;
    }
    d.error.clear();
    if (options.link_path.empty())
        return d.fail(SIM_ERR_ARG, "no link path");
    if (options.pace_baud < 0 || options.pace_baud > kMaxPaceBaud)
        return d.fail(SIM_ERR_ARG, "pace speed out of range");

    d.clock = MonotonicTime();
    int rc = d.state.open(options.state_dir);
    if (rc < 0)
        return d.fail(rc, "cannot use state folder " + options.state_dir);
    if (!options.log_path.empty() && (rc = d.log.open(options.log_path)) < 0)
        return d.fail(rc, "cannot write frame log " + options.log_path);
    if ((rc = d.pty.open()) < 0)
        return d.fail(rc, "cannot open a pty");
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return d.fail(SIM_ERR_FAIL, std::string("pipe: ") + std::strerror(errno));
    d.wake_rd = wake[0];
    d.wake_wr = wake[1];

    d.line_closed = false;
    {
        std::lock_guard<std::mutex> lock(d.speeds_mutex);
        d.speeds.clear();
    }
    d.tx.reset(new Transmitter(d.pty.master_fd(), options.pace_baud,
                               std::min(std::max(options.adapter_latency_ms, 0), kMaxAdapterLatencyMs)));
    d.rx.reset(new Receiver(options.pace_baud));
    d.model.reset(new DeviceModel(options, d.state, *d.tx));
    if (!d.model->error().empty())
        return d.fail(SIM_ERR_ARG, d.model->error());
    d.model->set_frame_log(d.log.is_open() ? &d.log : nullptr);

    if ((rc = d.pty.link(options.link_path)) < 0)
        return d.fail(rc, "cannot make the link " + options.link_path +
                              (rc == SIM_ERR_ARG ? " (something other than a symlink is there)" : ""));

    d.stop_requested.store(false);
    try {
        d.thread = std::thread(&Impl::run, &d);
    } catch (const std::system_error &e) {
        return d.fail(SIM_ERR_FAIL, std::string("cannot start the thread: ") + e.what());
    }
    sim_debug("ready on %s (slave %s)", options.link_path.c_str(), d.pty.slave_path().c_str());
    return SIM_OK;
}

void DevSim::stop()
{
    Impl &d = *d_;
    if (d.thread.joinable()) {
        d.stop_requested.store(true, std::memory_order_release);
        const char wake = 1;
        while (::write(d.wake_wr, &wake, 1) < 0 && errno == EINTR) {
        }
        d.thread.join();
    }
    d.cleanup();
}

bool DevSim::running() const
{
    return d_->thread.joinable();
}

const std::string &DevSim::slave_path() const
{
    return d_->pty.slave_path();
}

const std::string &DevSim::last_error() const
{
    return d_->error;
}

std::vector<int> DevSim::line_speeds() const
{
    std::lock_guard<std::mutex> lock(d_->speeds_mutex);
    return d_->speeds;
}

} // namespace sim
} // namespace torvane
