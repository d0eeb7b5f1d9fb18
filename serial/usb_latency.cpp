/*
 * Looks up a Linux tty's kernel name, its driver's latency timer and its by-id link, and asks the
 * driver for low latency through callbacks. The name from tty_name_of is the key for the other
 * lookups, and the LatencyRequest that ask_low_latency fills is what latency_hint and
 * report_latency take. The root folder and the sink are process-wide and have no lock, so set them
 * before other threads use them; the latency route belongs to one thread.
 */
#include "usb_latency.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#ifdef __linux__
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

namespace torvane {

namespace fs = std::filesystem;

namespace {

std::string &root_storage()
{
    static std::string root = "/";
    return root;
}

LatencySink &sink()
{
    // Built on first use, so a setter that runs during another file's static initialisation still
    // finds it ready.
    static LatencySink s;
    return s;
}

// `relative` must not start with a slash: path's operator/ would then drop the root.
fs::path under_root(const char *relative) { return fs::path(root_storage()) / relative; }

// A tty name is one plain path part; anything else must not reach a path.
bool plain_name(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

} // namespace

void set_system_root(const std::string &root) { root_storage() = root.empty() ? std::string("/") : root; }

std::string system_root() { return root_storage(); }

std::string tty_name_of(const std::string &path, int fd)
{
    std::error_code ec;
#ifdef __linux__
    // The device number holds even for a node whose name is not the kernel's.
    struct stat st {};
    // An open descriptor wins over the path, which may have been relinked since the open.
    const int rc = fd >= 0 ? fstat(fd, &st) : stat(path.c_str(), &st);
    if (rc == 0 && S_ISCHR(st.st_mode)) {
        const std::string number = std::to_string(major(st.st_rdev)) + ':' + std::to_string(minor(st.st_rdev));
        // Device 188:0, for example, is looked up as sys/dev/char/188:0; a link ending in ttyUSB0
        // gives that name.
        const fs::path target = fs::read_symlink(under_root("sys/dev/char") / number, ec);
        if (!ec && plain_name(target.filename().string()))
            return target.filename().string();
    }
#else
    (void)fd;
#endif
    // This resolves the path as given, not under the root.
    const fs::path real = fs::canonical(path, ec);
    return ec ? std::string() : real.filename().string();
}

int read_latency_timer(const std::string &tty)
{
    if (!plain_name(tty))
        return -1;
    std::ifstream in(under_root("sys/class/tty") / tty / "device" / "latency_timer");
    int ms = -1;
    // The stream is tested too, because text that is no number stores 0, which would pass for a
    // timer.
    if (!(in >> ms) || ms < 0)
        return -1;
    return ms;
}

std::string stable_port_name(const std::string &tty)
{
    if (!plain_name(tty))
        return {};
    const fs::path dir = under_root("dev/serial/by-id");
    std::error_code ec;
    std::vector<std::string> names;
    // A missing folder sets ec, so the loop ends at once and no name is found.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkEc;
        const fs::path target = fs::read_symlink(it->path(), linkEc);
        // udev's links point at ../../NAME; a link elsewhere is not ours to judge.
        if (!linkEc && (dir / target).lexically_normal().filename() == tty)
            names.push_back(it->path().filename().string());
    }
    if (names.empty())
        return {};
    // Directory order is arbitrary; the list must not change between runs.
    std::sort(names.begin(), names.end());
    return "/dev/serial/by-id/" + names.front();
}

LatencyRequest ask_low_latency(const std::string &tty, int lowLatencyFlag, const SerialFlagsIo &io)
{
    LatencyRequest r;
    r.beforeMs = read_latency_timer(tty);
    if (r.beforeMs < 0) {
        r.beforeMs = -1;
        return r; // no timer: nothing to ask, nothing to say
    }
    r.tty = tty;
    int flags = 0;
    // `restore` is set only after a successful change, so a flag that was already on is not taken
    // for ours.
    if (r.beforeMs > 1 && io.get && io.set && io.get(flags) && !(flags & lowLatencyFlag)
        && io.set(flags | lowLatencyFlag)) {
        r.restore = true;
        r.oldFlags = flags;
    }
    // Read again because the driver decides: 16 may have become 1, or stayed 16 after a refusal.
    r.afterMs = read_latency_timer(tty);
    return r;
}

std::string latency_hint(const LatencyRequest &request)
{
    if (request.tty.empty() || (request.afterMs >= 0 && request.afterMs <= 1))
        return {};
    // A failed second reading (-1) falls back on the value found at open.
    const int ms = request.afterMs >= 0 ? request.afterMs : request.beforeMs;
    const std::string &t = request.tty;
    return latency_hint_head(t, ms) + "; lower it with: echo 1 > /sys/bus/usb-serial/devices/" + t
           + "/latency_timer (as root), or for good with a udev rule that sets ATTR{latency_timer}=\"1\"";
}

std::string latency_hint_head(const std::string &port, int ms)
{
    return "Latency timer of " + port + " is " + std::to_string(ms) + " ms (the adapter holds each reply that long)";
}

void set_latency_sink(LatencySink s) { sink() = std::move(s); }

namespace {
thread_local LatencySink t_latency_route;
}

void set_thread_latency_route(LatencySink route) { t_latency_route = std::move(route); }

void report_latency(const LatencyRequest &request)
{
    // A route replaces the sink for this thread; both are called before this returns.
    if (t_latency_route) {
        t_latency_route(request);
        return;
    }
    if (sink())
        sink()(request);
}

} // namespace torvane
