// Measures what a waiting read costs: CPU share while read_bytes sits on a
// silent line, and how soon it returns a byte once one arrives. The line is
// a pseudo-terminal opened here, so no hardware is needed.
#include "serial/serial.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace torvane;
using Steady = std::chrono::steady_clock;

namespace {

// CLOCK_PROCESS_CPUTIME_ID adds up the CPU time of every thread in the process, so in the latency
// run the writer threads are counted along with the reading one.
double process_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double seconds_since(Steady::time_point t0)
{
    return std::chrono::duration<double>(Steady::now() - t0).count();
}

[[noreturn]] void die(const char *what)
{
    std::perror(what);
    std::exit(2);
}

// Plain holder of the two descriptors; it has no destructor, so main closes both itself, and the
// die paths leave them to process exit.
struct Pty {
    int master = -1;
    int slave = -1; // held open so the master never sees a hang-up
    std::string path;
};

Pty open_pty()
{
    Pty p;
    p.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (p.master < 0)
        die("posix_openpt");
    // Both calls have to succeed before the slave side can be opened.
    if (grantpt(p.master) != 0 || unlockpt(p.master) != 0)
        die("grantpt/unlockpt");
    const char *name = ptsname(p.master);
    if (!name)
        die("ptsname");
    p.path = name;
    p.slave = open(name, O_RDWR | O_NOCTTY);
    if (p.slave < 0)
        die("open slave");
    termios tio{};
    if (tcgetattr(p.slave, &tio) != 0)
        die("tcgetattr");
    // Raw mode hands over single bytes without waiting for a newline and without translating them.
    // The latency run sends values such as 3 and 13, which a cooked line would treat as an
    // interrupt and a carriage return.
    cfmakeraw(&tio);
    if (tcsetattr(p.slave, TCSANOW, &tio) != 0)
        die("tcsetattr");
    return p;
}

// Nearest-rank percentile of sorted samples.
long percentile(const std::vector<long> &sorted, double p)
{
    // Adding 0.999999 and truncating rounds up: 3 samples at p = 50 give 2.499999, so rank 2 and
    // sorted[1]; 400 samples at p = 99 give rank 396. At least one sample is needed, which arg_or
    // ensures.
    size_t rank = size_t(p / 100.0 * double(sorted.size()) + 0.999999);
    rank = std::clamp<size_t>(rank, 1, sorted.size());
    return sorted[rank - 1];
}

int arg_or(int argc, char **argv, int i, int fallback)
{
    // Text that is not a number becomes 0 in atoi and is then raised to 1; the fallback is used
    // only when the argument is absent.
    return argc > i ? std::max(1, std::atoi(argv[i])) : fallback;
}

} // namespace

int main(int argc, char **argv)
{
    const int idle_calls = arg_or(argc, argv, 1, 8);
    const int samples = arg_or(argc, argv, 2, 400);

    Pty pty = open_pty();
    PortIo *handle = nullptr;
    Serial serial;
    serial.port_handle = &handle;
    if (!serial.open_port(pty.path, 115200)) {
        std::fprintf(stderr, "\nserial_bench: cannot open %s through Serial\n", pty.path.c_str());
        return 2;
    }
    std::printf("line: %s (pseudo-terminal)\n", pty.path.c_str());
    uint8_t buf[1];

    // 1. A read on a silent line must sleep, not spin.
    long worst_ms = 0;
    const double cpu0 = process_cpu_seconds();
    const auto wall0 = Steady::now();
    for (int i = 0; i < idle_calls; ++i) {
        const auto t = Steady::now();
        const int n = serial.read_bytes(buf, 1);
        const long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t).count());
        worst_ms = std::max(worst_ms, ms);
        // A negative result ends the run here just as a stray byte does.
        if (n != 0) {
            std::fprintf(stderr, "serial_bench: silent line returned %d bytes\n", n);
            return 1;
        }
    }
    const double cpu = process_cpu_seconds() - cpu0;
    const double wall = seconds_since(wall0);
    std::printf("idle read: %d x read_bytes(buf, 1), longest %ld ms\n", idle_calls, worst_ms);
    std::printf("idle read: CPU %.4f s over wall %.3f s = %.2f %% (goal < 2 %%)\n", cpu, wall,
                100.0 * cpu / wall);

    // 2. A byte written at a random moment of the wait.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay_us(2000, 30000);
    std::vector<long> lat;
    lat.reserve(size_t(samples));
    const double cpu1 = process_cpu_seconds();
    const auto wall1 = Steady::now();
    for (int i = 0; i < samples; ++i) {
        const uint8_t byte = uint8_t(i);
        const int delay = delay_us(rng);
        // The writer captures this and the loop's other locals by reference, so it must be joined
        // before the iteration ends.
        std::atomic<Steady::rep> sent_at{0};
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            // Stamped before the write, so the latency includes the write call itself and the
            // reader cannot return ahead of the stamp.
            sent_at = Steady::now().time_since_epoch().count();
            if (write(pty.master, &byte, 1) != 1)
                die("write master");
        });
        // The complement can't equal the expected byte: for 0x05 the buffer starts as 0xFA, so a
        // read that claims one byte but stores nothing fails the check.
        buf[0] = uint8_t(~byte);
        const int n = serial.read_bytes(buf, 1);
        // Taken before join, or the writer's shutdown would count as latency.
        const auto got_at = Steady::now();
        writer.join();
        if (n != 1 || buf[0] != byte) {
            std::fprintf(stderr, "serial_bench: sample %d: read %d bytes, expected 1\n", i, n);
            return 1;
        }
        const auto sent = Steady::time_point(Steady::duration(sent_at.load()));
        lat.push_back(long(std::chrono::duration_cast<std::chrono::microseconds>(got_at - sent).count()));
    }
    const double cpu_l = process_cpu_seconds() - cpu1;
    const double wall_l = seconds_since(wall1);
    std::sort(lat.begin(), lat.end());
    std::printf("arrival to return: %d samples, median %ld us, p99 %ld us, max %ld us (goal: median <= 1000 us)\n",
                samples, percentile(lat, 50), percentile(lat, 99), lat.back());
    std::printf("latency run: CPU %.4f s over wall %.3f s = %.2f %%\n", cpu_l, wall_l, 100.0 * cpu_l / wall_l);

    serial.close_port();
    close(pty.slave);
    close(pty.master);

    // A missed goal exits with 1, as does a wrong read, while setup failures exit with 2.
    const bool idle_ok = 100.0 * cpu / wall < 2.0;
    const bool latency_ok = percentile(lat, 50) <= 1000;
    std::printf("%s\n", idle_ok && latency_ok ? "goals met" : "GOALS MISSED");
    return idle_ok && latency_ok ? 0 : 1;
}
