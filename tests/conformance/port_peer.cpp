// torvane-port-peer: the far end of the line for the port conformance suite.
// Holds a pseudo-terminal, links its slave at the given paths (a folder of
// its own, or a Wine prefix's dosdevices/comN), starts the suite with its
// stdin and stdout on pipes, and plays and records bytes as the suite asks,
// one text line per request:
//   send DELAY HEX   DELAY ms later the bytes go out; reply "ok" at once, or
//                    with DELAY 0 once the port can read them ("not queued"
//                    when they never got there)
//   take N MAX       reply "got HEX" once N bytes came or MAX ms passed
//   hold / release   stop / start taking bytes off the line ("ok")
//   line             reply "line SPEED BITS PARITY STOPBITS" of the slave
//   hangup [DELAY]   the far end goes away, at once or DELAY ms later ("ok")
//   hangup DELAY taken   ... DELAY ms after the port has read all it was sent
//   gone             reply "ok" once a hang-up asked for has happened
//   renew            a fresh pty behind the same links ("ok")
// Exit status: the suite's.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "hex_text.h"

using torvane::from_hex;
using torvane::to_hex;

namespace {

using Steady = std::chrono::steady_clock;

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now().time_since_epoch()).count();
}

struct Pending {
    int64_t at;
    std::string bytes;
};

// How long sent bytes may take to become readable at the port: the pty hands
// them on in the kernel's own time, within a scheduler slice or so.
constexpr int kQueueLimitMs = 2000;
// How often the port's input queue is looked at while the peer waits on it
// (the kernel tells a pty's master nothing when the slave reads).
constexpr int kQueueCheckMs = 1;
// The longest "gone" waits for a hang-up asked for.
constexpr int kGoneLimitMs = 10000;

struct Peer {
    std::vector<std::string> links;
    int master = -1;
    int slave = -1; // held so the suite can close and reopen without a hang-up
    std::string received;
    std::vector<Pending> pending;
    bool holding = false;
    int64_t hang_up_at = -1;
    int hang_up_after_taken_ms = -1; // hang up this long after the port read all

    // Bytes the port has not read yet, -1 with no line.
    int queued() const
    {
        int n = 0;
        return slave >= 0 && ioctl(slave, FIONREAD, &n) == 0 ? n : -1;
    }
    // The next moment to look at the line again.
    int64_t next_check(int64_t next) const
    {
        for (const Pending &p : pending)
            next = std::min(next, p.at);
        if (hang_up_at >= 0)
            next = std::min(next, hang_up_at);
        if (hang_up_after_taken_ms >= 0)
            next = std::min(next, now_ms() + kQueueCheckMs);
        return next;
    }

    bool open_pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return false;
        const char *name = ptsname(master);
        slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        if (slave < 0 || tcgetattr(slave, &tio) != 0)
            return false;
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        for (const std::string &link : links) {
            ::unlink(link.c_str());
            if (symlink(name, link.c_str()) != 0) {
                std::fprintf(stderr, "torvane-port-peer: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
                return false;
            }
        }
        received.clear();
        pending.clear();
        return true;
    }

    void hang_up()
    {
        if (slave >= 0)
            ::close(slave);
        if (master >= 0)
            ::close(master);
        slave = master = -1;
        pending.clear();
        hang_up_after_taken_ms = -1;
    }

    // Reads what the line has (unless held) and sends what is due.
    void pump()
    {
        if (hang_up_after_taken_ms >= 0 && pending.empty() && queued() == 0) {
            hang_up_at = now_ms() + hang_up_after_taken_ms;
            hang_up_after_taken_ms = -1;
        }
        if (hang_up_at >= 0 && now_ms() >= hang_up_at) {
            hang_up_at = -1;
            hang_up();
        }
        if (master < 0)
            return;
        if (!holding) {
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(master, buf, sizeof buf);
                if (n <= 0)
                    break;
                received.append(buf, size_t(n));
            }
        }
        const int64_t t = now_ms();
        for (size_t i = 0; i < pending.size();) {
            if (pending[i].at <= t) {
                const std::string &b = pending[i].bytes;
                size_t off = 0;
                while (off < b.size()) {
                    const ssize_t n = ::write(master, b.data() + off, b.size() - off);
                    if (n > 0)
                        off += size_t(n);
                    else if (n < 0 && errno != EAGAIN)
                        break;
                }
                pending.erase(pending.begin() + long(i));
            } else {
                ++i;
            }
        }
    }

    // Sleeps until the line has bytes, a send is due, or `ms` passed.
    void idle(int ms)
    {
        const int64_t next = next_check(now_ms() + ms);
        const int left = int(std::max<int64_t>(0, next - now_ms()));
        pollfd p{master, POLLIN, 0};
        if (master >= 0 && !holding)
            poll(&p, 1, left);
        else
            poll(nullptr, 0, left);
    }

    std::string line_settings()
    {
        termios tio{};
        if (slave < 0 || tcgetattr(slave, &tio) != 0)
            return "line none";
        int speed = 0;
        switch (cfgetospeed(&tio)) {
        case B1200: speed = 1200; break;
        case B2400: speed = 2400; break;
        case B4800: speed = 4800; break;
        case B9600: speed = 9600; break;
        case B19200: speed = 19200; break;
        case B38400: speed = 38400; break;
        case B57600: speed = 57600; break;
        case B115200: speed = 115200; break;
        default: speed = -1; break;
        }
        const int bits = (tio.c_cflag & CSIZE) == CS8 ? 8 : (tio.c_cflag & CSIZE) == CS7 ? 7 : 0;
        return "line " + std::to_string(speed) + " " + std::to_string(bits) + " "
            + ((tio.c_cflag & PARENB) ? "parity" : "none") + " " + ((tio.c_cflag & CSTOPB) ? "2" : "1");
    }
};

// One request line from the suite; false at end of input or once the suite
// has ended (under Wine, helper processes it starts keep the pipe open).
bool read_request(int fd, pid_t suite, int *status, Peer &peer, std::string *line)
{
    line->clear();
    for (;;) {
        if (waitpid(suite, status, WNOHANG) == suite)
            return false;
        // Keep the line served while the suite is busy with its port.
        pollfd p[2] = {{fd, POLLIN, 0}, {peer.master, POLLIN, 0}};
        const int64_t next = peer.next_check(now_ms() + 50);
        const int nfds = (peer.master >= 0 && !peer.holding) ? 2 : 1;
        poll(p, nfds_t(nfds), int(std::max<int64_t>(0, next - now_ms())));
        peer.pump();
        if (p[0].revents & (POLLIN | POLLHUP)) {
            char c;
            const ssize_t n = ::read(fd, &c, 1);
            if (n <= 0)
                return false;
            if (c == '\n')
                return true;
            if (c != '\r')
                *line += c;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    Peer peer;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (!std::strcmp(argv[i], "--link") && i + 1 < argc)
            peer.links.push_back(argv[++i]);
    }
    if (i + 1 >= argc || peer.links.empty()) {
        std::fprintf(stderr, "usage: torvane-port-peer --link PATH [--link PATH...] -- SUITE [ARGS...]\n");
        return 2;
    }
    char **suite = argv + i + 1;
    if (!peer.open_pty())
        return 2;
    std::signal(SIGPIPE, SIG_IGN);

    int to_suite[2], from_suite[2];
    if (pipe(to_suite) != 0 || pipe(from_suite) != 0)
        return 2;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(to_suite[0], 0);
        dup2(from_suite[1], 1);
        ::close(to_suite[1]);
        ::close(from_suite[0]);
        execvp(suite[0], suite);
        std::fprintf(stderr, "torvane-port-peer: cannot start %s: %s\n", suite[0], std::strerror(errno));
        _exit(127);
    }
    ::close(to_suite[0]);
    ::close(from_suite[1]);
    FILE *out = fdopen(to_suite[1], "w");

    std::string req;
    int status = -1;
    while (read_request(from_suite[0], pid, &status, peer, &req)) {
        char word[16] = {};
        std::sscanf(req.c_str(), "%15s", word);
        std::string reply = "ok";
        if (!std::strcmp(word, "send")) {
            int delay = 0;
            char hex[8192] = {};
            std::sscanf(req.c_str(), "send %d %8191s", &delay, hex);
            const std::string bytes = from_hex(hex);
            const int before = peer.queued();
            peer.pending.push_back({now_ms() + delay, bytes});
            if (delay == 0 && before >= 0) {
                // The suite may act on them as soon as it hears back: only
                // once they can be read at the port.
                peer.pump();
                const int64_t end = now_ms() + kQueueLimitMs;
                while (peer.queued() < before + int(bytes.size()) && now_ms() < end)
                    poll(nullptr, 0, kQueueCheckMs);
                if (peer.queued() < before + int(bytes.size()))
                    reply = "not queued";
            }
        } else if (!std::strcmp(word, "take")) {
            size_t n = 0;
            int max_ms = 0;
            std::sscanf(req.c_str(), "take %zu %d", &n, &max_ms);
            const int64_t end = now_ms() + max_ms;
            peer.pump();
            while (peer.received.size() < n && now_ms() < end) {
                peer.idle(int(end - now_ms()));
                peer.pump();
            }
            reply = "got " + to_hex(peer.received);
            peer.received.clear();
        } else if (!std::strcmp(word, "hold")) {
            peer.holding = true;
        } else if (!std::strcmp(word, "release")) {
            peer.holding = false;
            peer.pump();
            peer.received.clear();
        } else if (!std::strcmp(word, "line")) {
            reply = peer.line_settings();
        } else if (!std::strcmp(word, "hangup")) {
            int delay = 0;
            char when[16] = {};
            std::sscanf(req.c_str(), "hangup %d %15s", &delay, when);
            if (!std::strcmp(when, "taken"))
                peer.hang_up_after_taken_ms = delay;
            else
                peer.hang_up_at = now_ms() + delay;
            peer.pump();
        } else if (!std::strcmp(word, "gone")) {
            const int64_t end = now_ms() + kGoneLimitMs;
            while ((peer.hang_up_at >= 0 || peer.hang_up_after_taken_ms >= 0) && now_ms() < end) {
                peer.idle(int(end - now_ms()));
                peer.pump();
            }
            if (peer.hang_up_at >= 0 || peer.hang_up_after_taken_ms >= 0)
                reply = "not gone";
        } else if (!std::strcmp(word, "renew")) {
            peer.hang_up_at = -1;
            peer.hang_up();
            if (!peer.open_pty())
                reply = "error";
        } else {
            reply = "error";
        }
        std::fprintf(out, "%s\n", reply.c_str());
        std::fflush(out);
    }
    std::fclose(out);
    if (status == -1)
        waitpid(pid, &status, 0);
    peer.hang_up();
    for (const std::string &link : peer.links)
        ::unlink(link.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
