#include "progress_line.h"

#include <cstdio>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace torvane {

namespace {

constexpr int64_t kMsPerSecond = 1000;
constexpr double kBytesPerKilobyte = 1000.0;
const char kClearLine[] = "\r\033[K";

QString minutes_seconds(int64_t ms)
{
    const int64_t s = ms / kMsPerSecond;
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

void ProgressMeter::start(int64_t nowMs, qint64 imageBytes)
{
    startMs_ = nowMs;
    bytes_ = imageBytes;
    percent_ = 0;
    firstMs_ = -1;
    firstPercent_ = 0;
    lastMs_ = -1;
}

void ProgressMeter::progress(int64_t nowMs, int percent)
{
    // A percentage that goes back starts a new stretch (the Master counts per
    // memory block); the estimate follows the stretch that runs.
    if (firstMs_ < 0 || percent < percent_) {
        firstMs_ = nowMs;
        firstPercent_ = percent;
    }
    percent_ = percent;
    lastMs_ = nowMs;
}

int64_t ProgressMeter::left_ms(int64_t nowMs) const
{
    if (percent_ >= 100)
        return 0;
    const int dp = percent_ - firstPercent_;
    const int64_t dt = lastMs_ - firstMs_;
    if (firstMs_ < 0 || dp <= 0 || dt <= 0)
        return -1;
    const int64_t left = dt * (100 - percent_) / dp - (nowMs - lastMs_);
    return left > 0 ? left : 0;
}

double ProgressMeter::bytes_per_second(int64_t) const
{
    const int dp = percent_ - firstPercent_;
    const int64_t dt = lastMs_ - firstMs_;
    if (firstMs_ < 0 || dp <= 0 || dt <= 0 || bytes_ <= 0)
        return -1;
    return double(bytes_) * dp / 100.0 / (double(dt) / kMsPerSecond);
}

QString progress_text(const QString &processor, int percent, int64_t elapsedMs, int64_t leftMs,
                      double bytesPerSecond)
{
    const int p = qBound(0, percent, 100);
    const int filled = p * kProgressBarWidth / 100;
    const QString bar = QString(filled, QLatin1Char('#')) + QString(kProgressBarWidth - filled, QLatin1Char('-'));
    QString rate = QStringLiteral("-- B/s");
    if (bytesPerSecond >= kBytesPerKilobyte)
        rate = QStringLiteral("%1 kB/s").arg(bytesPerSecond / kBytesPerKilobyte, 0, 'f', 1);
    else if (bytesPerSecond >= 0)
        rate = QStringLiteral("%1 B/s").arg(qint64(bytesPerSecond));
    return QStringLiteral("%1 %2% [%3] %4 elapsed %5 left %6")
        .arg(processor, -6)
        .arg(p, 3)
        .arg(bar)
        .arg(minutes_seconds(elapsedMs), 5)
        .arg(leftMs < 0 ? QStringLiteral("--:--") : minutes_seconds(leftMs), 5)
        .arg(rate);
}

TerminalLine::~TerminalLine() { stop(); }

#ifdef Q_OS_UNIX

namespace {
// Turns `fd` into the write end of a new pipe; returns the read end, or -1.
int redirect_to_pipe(int fd)
{
    int p[2];
    if (pipe(p) != 0)
        return -1;
    if (dup2(p[1], fd) < 0) {
        close(p[0]);
        close(p[1]);
        return -1;
    }
    close(p[1]);
    fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_NONBLOCK);
    fcntl(p[0], F_SETFD, FD_CLOEXEC);
    return p[0];
}
} // namespace

bool TerminalLine::start()
{
    if (active() || !isatty(STDOUT_FILENO))
        return false;
    std::fflush(stdout);
    std::fflush(stderr);
    ttyFd_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (ttyFd_ < 0)
        return false;
    pipes_[0] = redirect_to_pipe(STDOUT_FILENO);
    if (pipes_[0] < 0) {
        close(ttyFd_);
        ttyFd_ = -1;
        return false;
    }
    // A pipe would make stdout fully buffered; keep the terminal's line buffering.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    if (isatty(STDERR_FILENO)) {
        savedErrFd_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (savedErrFd_ >= 0) {
            pipes_[1] = redirect_to_pipe(STDERR_FILENO);
            if (pipes_[1] < 0) {
                close(savedErrFd_);
                savedErrFd_ = -1;
            }
        }
    }
    reader_ = std::thread([this] { pump(); });
    return true;
}

void TerminalLine::write_tty(const char *data, size_t len, int fd)
{
    if (fd < 0)
        fd = ttyFd_;
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        len -= size_t(n);
    }
}

void TerminalLine::drain_locked()
{
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        while (pipes_[i] >= 0) {
            const ssize_t n = ::read(pipes_[i], buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break; // nothing more for now
            if (n == 0) {
                close(pipes_[i]);
                pipes_[i] = -1;
                break;
            }
            if (shown_) {
                write_tty(kClearLine, sizeof kClearLine - 1);
                shown_ = false;
            }
            write_tty(buf, size_t(n), i == 1 ? savedErrFd_ : ttyFd_);
            atLineStart_ = buf[n - 1] == '\n';
        }
    }
    if (!shown_ && atLineStart_ && !line_.empty()) {
        write_tty(line_.data(), line_.size());
        shown_ = true;
    }
}

void TerminalLine::pump()
{
    for (;;) {
        pollfd fds[2];
        int count = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int fd : pipes_)
                if (fd >= 0)
                    fds[count++] = pollfd{fd, POLLIN, 0};
        }
        if (count == 0)
            return;
        if (poll(fds, nfds_t(count), -1) < 0 && errno != EINTR)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        drain_locked();
    }
}

void TerminalLine::show(const QString &text)
{
    if (!active())
        return;
    std::fflush(stdout);
    std::lock_guard<std::mutex> lock(mutex_);
    drain_locked();
    line_ = text.toStdString();
    if (shown_) {
        write_tty(kClearLine, sizeof kClearLine - 1);
        shown_ = false;
    }
    if (atLineStart_ && !line_.empty()) {
        write_tty(kClearLine, sizeof kClearLine - 1);
        write_tty(line_.data(), line_.size());
        shown_ = true;
    }
}

void TerminalLine::keep()
{
    if (!active())
        return;
    std::fflush(stdout);
    std::lock_guard<std::mutex> lock(mutex_);
    drain_locked();
    if (shown_)
        write_tty("\n", 1);
    shown_ = false;
    line_.clear();
    atLineStart_ = true;
}

void TerminalLine::stop()
{
    if (!active())
        return;
    keep();
    std::fflush(stdout);
    std::fflush(stderr);
    // Pointing the streams back closes the pipes' write ends; the reader then
    // passes on what is left and ends.
    dup2(ttyFd_, STDOUT_FILENO);
    if (savedErrFd_ >= 0)
        dup2(savedErrFd_, STDERR_FILENO);
    reader_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        drain_locked();
    }
    close(ttyFd_);
    ttyFd_ = -1;
    if (savedErrFd_ >= 0)
        close(savedErrFd_);
    savedErrFd_ = -1;
}

#else

bool TerminalLine::start() { return false; }
void TerminalLine::show(const QString &) {}
void TerminalLine::keep() {}
void TerminalLine::stop() {}
void TerminalLine::pump() {}
void TerminalLine::drain_locked() {}
void TerminalLine::write_tty(const char *, size_t, int) {}

#endif

} // namespace torvane
