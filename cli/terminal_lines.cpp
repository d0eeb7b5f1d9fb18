/*
 * Keeps one status line, or a block of rows, at the bottom of the terminal while ordinary output
 * scrolls past above it. start() puts pipes in place of stdout and, if it is a terminal, stderr;
 * the thread in pump() copies what arrives to saved descriptors of the real terminal. The show and
 * keep methods first drain the pipes themselves, so text printed earlier lands before the change.
 * The drawing state is shared with the reader and changed under mutex_, which the methods ending
 * in _locked expect to be held.
 */
#include "terminal_lines.h"

#include <cstdio>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace torvane {

// Destroying a std::thread that is still joinable terminates the program, so the reader has to be
// joined first.
TerminalLine::~TerminalLine() { stop(); }

#ifdef Q_OS_UNIX

namespace {
// Goes to column 0 and erases to the end of the row. Writers pass sizeof minus 1 to leave out the
// closing NUL.
const char kClearLine[] = "\r\033[K";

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
    // `fd` is now this process's only write end, so pointing it elsewhere later gives the reader
    // its end of file.
    close(p[1]);
    // The drain loops read until nothing is left while holding mutex_; a blocking read would keep
    // the lock until the next output.
    fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_NONBLOCK);
    fcntl(p[0], F_SETFD, FD_CLOEXEC);
    return p[0];
}
} // namespace

bool TerminalLine::start(int count)
{
    if (active() || count < 1 || !isatty(STDOUT_FILENO))
        return false;
    // A count of 3 makes three empty rows. A count of 1 makes none, and the text is then kept in
    // line_.
    slots_.assign(count > 1 ? size_t(count) : 0, std::string());
    // Text still buffered from before goes straight to the terminal, not into the new pipe.
    std::fflush(stdout);
    std::fflush(stderr);
    // A duplicate numbered 3 or higher keeps the terminal reachable once descriptor 1 is a pipe,
    // and stays clear of the standard descriptors.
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
    // A stderr sent to a file is left alone. If its redirection fails, stderr keeps writing
    // directly and start() still succeeds.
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
    // A negative `fd` stands for the terminal behind stdout.
    if (fd < 0)
        fd = ttyFd_;
    // write() may take only part of the data, so the rest is sent again; on an error other than
    // EINTR it is dropped.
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

// In the single-line form, bytes are passed on as they come, even half a line. After "abc" the
// cursor is mid-row, so the status line stays hidden until a later chunk ends in a newline.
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
            atLineStart_ = buf[n - 1] == '\n';
        }
    }
    if (!shown_ && atLineStart_ && !line_.empty()) {
        write_tty(line_.data(), line_.size());
        shown_ = true;
    }
}

// With several rows only whole lines are passed on, and each stream keeps its own unfinished rest
// in partial_. From "ab\ncd", "ab" is printed and "cd" waits for its newline, so the block always
// starts on a fresh row.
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
            std::string whole;
            partial_[i].feed(buf, size_t(n), [&whole](const char *line, int len) {
                whole.append(line, size_t(len));
                whole += '\n';
            });
            if (n == 0) {
                close(pipes_[i]);
                pipes_[i] = -1;
                // A last line without its newline still ends on a line of its own.
                if (partial_[i].has_rest())
                    whole += partial_[i].take_rest().toStdString() + '\n';
            }
            // Without a complete line the block is left as drawn, which avoids needless erasing.
            if (whole.empty())
                continue;
            erase_block_locked();
            write_tty(whole.data(), whole.size(), i == 1 ? savedErrFd_ : ttyFd_);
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
    // Drawing leaves the cursor on the last row, so a block of 3 moves up 2. Blocks have at least
    // two rows, so the count is never 0, which terminals treat as 1.
    const std::string up = "\r\033[" + std::to_string(slots_.size() - 1) + "A\033[J";
    write_tty(up.data(), up.size());
    shown_ = false;
}

// One write for the whole block, so the terminal never shows it half drawn.
void TerminalLine::draw_block_locked()
{
    bool any = false;
    for (const std::string &s : slots_)
        any = any || !s.empty();
    if (!any)
        return;
    std::string block;
    // Empty rows are drawn too, because erasing counts on a height of slots_.size(). No newline
    // follows the last row.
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
    // Falls back to 80 columns if the terminal gives no usable width.
    const size_t columns = ioctl(ttyFd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 ? ws.ws_col : 80;
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((uint8_t(text[i]) & 0xC0) == 0x80)
            continue; // inside a UTF-8 sequence
        // Cuts before the character that would fill the last column: at 80 columns, 79 characters
        // stay whole and 80 are cut to 79. Continuation bytes are not counted, so the cut falls
        // between characters.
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
            // The descriptors are copied under the lock but polled without it, so other threads
            // can draw while this one waits. If one of them has emptied the pipe meanwhile, the
            // non-blocking read just finds nothing.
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
    // Flushed before the lock is taken: if the pipe is full, the flush waits for the reader, which
    // needs mutex_ to empty it.
    std::fflush(stdout);
    std::lock_guard<std::mutex> lock(mutex_);
    drain_locked();
    line_ = text.toStdString();
    if (shown_) {
        write_tty(kClearLine, sizeof kClearLine - 1);
        shown_ = false;
    }
    // In the middle of an output line the text is only stored; drain_locked() draws it once that
    // line has ended. An empty text just removes the status line.
    if (atLineStart_ && !line_.empty()) {
        write_tty(kClearLine, sizeof kClearLine - 1);
        write_tty(line_.data(), line_.size());
        shown_ = true;
    }
}

void TerminalLine::show(int slot, const QString &text)
{
    // Without a block only slot 0 exists, and it maps to the single line; other slots are ignored.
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
    erase_block_locked();
    // The text is printed above the block in full, not cut by fitted(), and its row is then
    // emptied, so it scrolls away like ordinary output.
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
    // The cursor stands on the last drawn row in both forms, so one newline leaves everything
    // above it in place.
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
    // Joined without holding mutex_, since the reader needs it to pass on the last output.
    reader_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Picks up what is left if the reader ended early on a poll error. The terminal
        // descriptors are closed only after this, as the drain writes to them.
        drain_locked();
    }
    close(ttyFd_);
    ttyFd_ = -1;
    if (savedErrFd_ >= 0)
        close(savedErrFd_);
    savedErrFd_ = -1;
}

// Writes to the terminal directly, since the caller exits right afterwards and the reader might
// not get to text sent through the pipes.
void TerminalLine::write_final(const std::string &err, const std::string &out)
{
    if (!active())
        return;
    std::fflush(stdout);
    std::fflush(stderr);
    std::lock_guard<std::mutex> lock(mutex_);
    drain_locked();
    if (shown_ || !atLineStart_)
        write_tty("\n", 1);
    // Without a saved descriptor stderr was not redirected, so descriptor 2 still leads to its own
    // target.
    write_tty(err.data(), err.size(), savedErrFd_ >= 0 ? savedErrFd_ : STDERR_FILENO);
    write_tty(out.data(), out.size());
}

#else

// Elsewhere than on Unix nothing is redirected: start() returns false and the drawing methods do
// nothing.
bool TerminalLine::start(int) { return false; }
void TerminalLine::write_final(const std::string &, const std::string &) {}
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
