/*
 * Turns progress percentages into a line with a bar, the time left and the rate, and keeps such
 * lines at the bottom of a terminal while ordinary output scrolls above them.
 * TerminalLine::start() points stdout, and stderr when it is a terminal, into pipes, and a reader
 * thread passes their text on, taking the live rows away first and drawing them again after it.
 * show() and keep() drain the same pipes under the same mutex, so text printed before them appears
 * above the new rows. stop() gives the streams back and joins the thread. On systems other than
 * Unix start() returns false and nothing is drawn.
 */
#include "progress_line.h"

#include <cstdio>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace torvane {

namespace {

constexpr int64_t kMsPerSecond = 1000;
constexpr double kBytesPerKilobyte = 1000.0;
const char kClearLine[] = "\r\033[K";

QString minutes_seconds(int64_t ms)
{
    // 125000 ms gives 2:05. Minutes are not carried into hours: 3700000 ms gives 61:40.
    const int64_t s = ms / kMsPerSecond;
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

void ProgressMeter::start(int64_t nowMs, qint64 imageBytes)
{
    startMs_ = nowMs;
    bytes_ = imageBytes;
    percent_ = 0;
    // -1 means that no progress has come yet; until then the rate is unknown, and so is the time
    // left.
    firstMs_ = -1;
    firstPercent_ = 0;
    lastMs_ = -1;
}

void ProgressMeter::progress(int64_t nowMs, int percent)
{
    // A percentage that goes back starts a new stretch (the Master counts per
    // memory block); the estimate follows the stretch that runs.
    if (firstMs_ < 0 || percent < percent_) {
        // After 60 percent a report of 0 makes 0 the new starting point. Measured from the old
        // one, the difference would be negative and give no estimate.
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
    // With 10 percent at 1000 ms, 30 at 5000 and now 6000, 20 percent took 4000 ms, so the other
    // 70 need 14000, less the 1000 passed since the last report: 13000. That last term lets the
    // time count down between reports.
    const int64_t left = dt * (100 - percent_) / dp - (nowMs - lastMs_);
    return left > 0 ? left : 0;
}

double ProgressMeter::bytes_per_second(int64_t) const
{
    const int dp = percent_ - firstPercent_;
    const int64_t dt = lastMs_ - firstMs_;
    if (firstMs_ < 0 || dp <= 0 || dt <= 0 || bytes_ <= 0)
        return -1;
    // The average over the running stretch: 20 percent of 1000000 bytes in 4 s gives 50000.
    return double(bytes_) * dp / 100.0 / (double(dt) / kMsPerSecond);
}

QString progress_text(const QString &processor, int percent, int64_t elapsedMs, int64_t leftMs,
                      double bytesPerSecond)
{
    const int p = qBound(0, percent, 100);
    // Rounds down, so the bar is full only at 100 percent.
    const int filled = p * kProgressBarWidth / 100;
    const QString bar = QString(filled, QLatin1Char('#')) + QString(kProgressBarWidth - filled, QLatin1Char('-'));
    QString rate = QStringLiteral("-- B/s");
    if (bytesPerSecond >= kBytesPerKilobyte)
        rate = QStringLiteral("%1 kB/s").arg(bytesPerSecond / kBytesPerKilobyte, 0, 'f', 1);
    else if (bytesPerSecond >= 0)
        rate = QStringLiteral("%1 B/s").arg(qint64(bytesPerSecond));
    // The fixed widths keep the columns in place as the numbers grow.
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
    // The stream must be left as the only write end here, or the reader would never see the end of
    // the pipe when stop() points the stream back.
    close(p[1]);
    // drain_locked() reads until nothing is left while it holds the mutex; a blocking read would
    // stop there.
    fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_NONBLOCK);
    fcntl(p[0], F_SETFD, FD_CLOEXEC);
    return p[0];
}
} // namespace

bool TerminalLine::start(int count)
{
    if (active() || count < 1 || !isatty(STDOUT_FILENO))
        return false;
    slots_.assign(count > 1 ? size_t(count) : 0, std::string());
    // What is still buffered belongs before the live line and goes to the terminal directly, not
    // through the pipe.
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

// Goes on after a partial write and gives up quietly on an error: a lost terminal costs text, not
// the job.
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
    if (several())
        return drain_lines_locked();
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
            // While the last text has no newline the live line stays away, or it would be appended
            // to that half line.
            atLineStart_ = buf[n - 1] == '\n';
        }
    }
    if (!shown_ && atLineStart_ && !line_.empty()) {
        write_tty(line_.data(), line_.size());
        shown_ = true;
    }
}

void TerminalLine::drain_lines_locked()
{
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        while (pipes_[i] >= 0) {
            const ssize_t n = ::read(pipes_[i], buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            std::string &text = partial_[i];
            if (n == 0) {
                close(pipes_[i]);
                pipes_[i] = -1;
                // A last line without its newline still ends on a line of its own.
                if (!text.empty())
                    text += '\n';
            } else {
                text.append(buf, size_t(n));
            }
            // Only whole lines are passed on: of "abc\nde" the first four bytes are written and
            // "de" waits for its newline.
            const size_t end = text.rfind('\n');
            if (end == std::string::npos)
                continue;
            erase_block_locked();
            write_tty(text.data(), end + 1, i == 1 ? savedErrFd_ : ttyFd_);
            text.erase(0, end + 1);
        }
    }
    if (!shown_)
        draw_block_locked();
}

// The cursor ends on the block's first row, at its start, the rows below cleared.
void TerminalLine::erase_block_locked()
{
    if (!shown_)
        return;
    // The cursor stands on the last row, so four rows need three steps up.
    const std::string up = "\r\033[" + std::to_string(slots_.size() - 1) + "A\033[J";
    write_tty(up.data(), up.size());
    shown_ = false;
}

// One write for the whole block, so the terminal never shows it half drawn.
void TerminalLine::draw_block_locked()
{
    // An empty slot is drawn as a blank row so that the others keep their places; with all empty
    // nothing is drawn.
    bool any = false;
    for (const std::string &s : slots_)
        any = any || !s.empty();
    if (!any)
        return;
    std::string block;
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (i > 0)
            block += '\n';
        block += fitted(slots_[i]);
    }
    write_tty(block.data(), block.size());
    shown_ = true;
}

// A row longer than the terminal would wrap, and moving up by the block's row
// count would then land inside it.
std::string TerminalLine::fitted(const std::string &text) const
{
    winsize ws{};
    const size_t columns = ioctl(ttyFd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 ? ws.ws_col : 80;
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((uint8_t(text[i]) & 0xC0) == 0x80)
            continue; // inside a UTF-8 sequence
        // Stops before the last column: 80 columns leave 79 characters. The cut falls on the first
        // byte of a character, never inside one.
        if (++chars == columns)
            return text.substr(0, i);
    }
    return text;
}

void TerminalLine::pump()
{
    for (;;) {
        pollfd fds[2];
        int count = 0;
        {
            // The lock is released before poll(), which may wait for long; show() would otherwise
            // be held up until some output came.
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
    // Comes before the lock: on a full pipe the flush waits for the reader, and the reader needs
    // the mutex to empty it.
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

void TerminalLine::show(int slot, const QString &text)
{
    if (!several()) {
        if (slot == 0)
            show(text);
        return;
    }
    if (!active() || slot < 0 || size_t(slot) >= slots_.size())
        return;
    std::fflush(stdout);
    std::lock_guard<std::mutex> lock(mutex_);
    drain_locked();
    slots_[size_t(slot)] = text.toStdString();
    erase_block_locked();
    draw_block_locked();
}

void TerminalLine::keep(int slot)
{
    if (!several()) {
        if (slot == 0)
            keep();
        return;
    }
    if (!active() || slot < 0 || size_t(slot) >= slots_.size())
        return;
    std::fflush(stdout);
    std::lock_guard<std::mutex> lock(mutex_);
    drain_locked();
    std::string &text = slots_[size_t(slot)];
    if (text.empty())
        return;
    // The row becomes an ordinary line above the block, and the remaining rows are drawn again
    // below it.
    erase_block_locked();
    const std::string line = text + '\n';
    write_tty(line.data(), line.size());
    text.clear();
    draw_block_locked();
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
    // The block's rows stay where they are, as ordinary lines.
    for (std::string &text : slots_)
        text.clear();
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
    // The reader still writes to the saved descriptors, so they are closed only after it has
    // ended.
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

// Callers need no case of their own for this system: no stream is redirected, and the calls below
// do nothing.
bool TerminalLine::start(int) { return false; }
void TerminalLine::show(const QString &) {}
void TerminalLine::show(int, const QString &) {}
void TerminalLine::keep() {}
void TerminalLine::keep(int) {}
void TerminalLine::stop() {}
void TerminalLine::pump() {}
void TerminalLine::drain_locked() {}
void TerminalLine::drain_lines_locked() {}
void TerminalLine::erase_block_locked() {}
void TerminalLine::draw_block_locked() {}
std::string TerminalLine::fitted(const std::string &text) const { return text; }
void TerminalLine::write_tty(const char *, size_t, int) {}

#endif

} // namespace torvane
