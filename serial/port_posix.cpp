// POSIX back end: termios, raw 8N1, exclusive open; on Linux, low latency
// asked of a USB adapter's driver while the port is open.
#include "port_io.h"
#include "port_posix.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>
#endif

#include "console.h"
#include "usb_latency.h"

namespace torvane {

namespace {

int plain_open(const char *path, int flags) { return ::open(path, flags); }
int plain_ioctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }

int open_error(int err)
{
    switch (err) {
    case EBUSY:
        return PORT_ERR_BUSY; // another program's TIOCEXCL
    case ENOENT:
    case ENOTDIR:
    case ENODEV:
    case ENXIO: // a node left behind by an adapter that went
        return PORT_ERR_ABSENT;
    case EACCES:
    case EPERM:
        return PORT_ERR_DENIED;
    default:
        return PORT_ERR_FAIL;
    }
}

speed_t speed_constant(int baud)
{
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
#ifdef B460800
    case 460800: return B460800;
#endif
#ifdef B921600
    case 921600: return B921600;
#endif
    default: return B0;
    }
}

using Steady = std::chrono::steady_clock;

// Sleeps without a descriptor until `deadline`: a line that hung up must
// not wake us early, nor make us sleep past the caller's limit. Rounded up:
// a part of a millisecond rounded down would return at once, and the
// caller's next 1 ms wait would do the same until the millisecond ticks.
void sleep_until(Steady::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left > 0)
        poll(nullptr, 0, int(left));
}

class PosixPort : public PortIo {
public:
    explicit PosixPort(int fd) : fd_(fd) {}
    ~PosixPort() override
    {
#ifdef __linux__
        // The next program finds the driver as we found it.
        if (latency_.restore)
            serial_flags().set(latency_.oldFlags);
#endif
        ioctl(fd_, TIOCNXCL);
        flock(fd_, LOCK_UN);
        close(fd_);
    }

    int configure(int baud)
    {
        termios tio{};
        if (tcgetattr(fd_, &tio) != 0)
            return PORT_ERR_FAIL;
        const speed_t speed = speed_constant(baud);
        if (speed == B0)
            return PORT_ERR_CONFIG;
        // Raw bytes: no echo, no translation, no signals, no software flow.
        tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
        tio.c_oflag &= ~OPOST;
        tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
        tio.c_cflag |= CS8 | CREAD | CLOCAL;
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0
            || tcsetattr(fd_, TCSANOW, &tio) != 0)
            return PORT_ERR_CONFIG;
        return PORT_OK;
    }

    int set_baud(int baud) override { return configure(baud); }

    int input_waiting() override
    {
        int n = 0;
        if (ioctl(fd_, FIONREAD, &n) != 0)
            return PORT_ERR_FAIL;
        return n;
    }

    int output_waiting() override
    {
        int n = 0;
        if (ioctl(fd_, TIOCOUTQ, &n) != 0)
            return PORT_ERR_FAIL;
        return n;
    }

    int read(uint8_t *buf, int len) override
    {
        if (len <= 0)
            return 0;
        const ssize_t n = ::read(fd_, buf, size_t(len));
        if (n >= 0)
            return int(n);
        if (errno == EAGAIN || errno == EINTR)
            return 0;
        return errno == EIO ? PORT_ERR_GONE : PORT_ERR_FAIL;
    }

    int write(const uint8_t *buf, int len) override
    {
        const ssize_t n = ::write(fd_, buf, size_t(len > 0 ? len : 0));
        if (n > 0)
            return int(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return errno == EIO ? PORT_ERR_GONE : PORT_ERR_FAIL;
        // Nothing taken: on a line that went away that is a failure, not a
        // full queue to wait out.
        return hung_up() ? PORT_ERR_GONE : 0;
    }
    // A non-blocking write never takes long.
    int write_within(const uint8_t *buf, int len, int) override { return write(buf, len); }

    int wait(int events, int timeout_ms) override
    {
        const auto deadline = Steady::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
        pollfd p{fd_, 0, 0};
        if (events & PORT_EVENT_RX)
            p.events |= POLLIN;
        if (events & PORT_EVENT_TX)
            p.events |= POLLOUT;
        const int rc = poll(&p, 1, timeout_ms);
        if (rc <= 0)
            return 0;
        int ready = 0;
        if ((p.revents & POLLIN) && input_waiting() > 0)
            ready |= PORT_EVENT_RX;
        // A hung-up line cannot take bytes; the next write says so at once.
        if (p.revents & (POLLOUT | POLLHUP | POLLERR))
            ready |= events & PORT_EVENT_TX;
        if (ready == 0)
            sleep_until(deadline); // hung up: sleep out the rest instead of spinning
        return ready;
    }

    int purge(int which) override
    {
        int q = -1;
        if ((which & PORT_PURGE_RX) && (which & PORT_PURGE_TX))
            q = TCIOFLUSH;
        else if (which & PORT_PURGE_RX)
            q = TCIFLUSH;
        else if (which & PORT_PURGE_TX)
            q = TCOFLUSH;
        if (q < 0)
            return PORT_OK;
        return tcflush(fd_, q) == 0 ? PORT_OK : PORT_ERR_FAIL;
    }

    // Only a driver with a latency timer is asked; where the timer stays
    // high the job goes on, and one line says how to lower it.
    void lower_latency(const std::string &path)
    {
#ifdef __linux__
        latency_ = ask_low_latency(tty_name_of(path, fd_), ASYNC_LOW_LATENCY, serial_flags());
        const std::string hint = latency_hint(latency_);
        if (!hint.empty()) {
            console_printf(ConsoleErr, "%s\n", hint.c_str());
            console_flush(ConsoleErr);
        }
#else
        (void)path;
#endif
        report_latency(latency_);
    }

private:
#ifdef __linux__
    SerialFlagsIo serial_flags() const
    {
        const int fd = fd_;
        SerialFlagsIo io;
        io.get = [fd](int &flags) {
            serial_struct ss{};
            if (posix_serial_ioctl(fd, TIOCGSERIAL, &ss) != 0)
                return false;
            flags = ss.flags;
            return true;
        };
        io.set = [fd](int flags) {
            // The driver's other settings go back as they are.
            serial_struct ss{};
            if (posix_serial_ioctl(fd, TIOCGSERIAL, &ss) != 0)
                return false;
            ss.flags = flags;
            return posix_serial_ioctl(fd, TIOCSSERIAL, &ss) == 0;
        };
        return io;
    }
#endif

    bool hung_up()
    {
        pollfd p{fd_, POLLOUT, 0};
        return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
    }

    int fd_;
    LatencyRequest latency_;
};

} // namespace

PosixOpenFn posix_open = plain_open;
SerialIoctlFn posix_serial_ioctl = plain_ioctl;

std::string platform_port_path(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return name;
    return "/dev/" + name;
}

int platform_open_port(const std::string &name, int baud, PortIo **out)
{
    *out = nullptr;
    if (name.empty())
        return PORT_ERR_ARG;
    const std::string path = platform_port_path(name);
    const int fd = posix_open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return open_error(errno);
    if (!isatty(fd)) {
        ::close(fd);
        return PORT_ERR_ARG;
    }
    // TIOCEXCL alone does not stop root; the lock does.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return PORT_ERR_BUSY;
    }
    ioctl(fd, TIOCEXCL);
    auto *port = new PosixPort(fd);
    tcflush(fd, TCIOFLUSH);
    const int rc = port->configure(baud);
    if (rc != PORT_OK) {
        delete port;
        return rc;
    }
    // DTR inactive; a pseudo-terminal has no modem lines, so failure is fine.
    int dtr = TIOCM_DTR;
    ioctl(fd, TIOCMBIC, &dtr);
    port->lower_latency(path);
    *out = port;
    return PORT_OK;
}

} // namespace torvane
