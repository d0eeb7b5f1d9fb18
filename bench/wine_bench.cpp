// The Win32 back end under Wine, measured from the Linux side: links a
// pseudo-terminal as COMn of a Wine prefix, starts win32_echo.exe there and
//  1. reads the CPU time (/proc) of the Windows process and of the Wine
//     server over the wall time while read_bytes(1) waits on the silent line;
//  2. sends one byte at a random moment 2-30 ms after the last echo and times
//     until its echo is back: arrival in the Windows program, return of
//     read_bytes, WriteFile and the way back, so an upper bound of the
//     arrival-to-return delay.
// Usage: torvane-wine-bench DOSDEVICES_COM_LINK COMn WINESERVER_PID EXE [IDLE] [SAMPLES]
// Exit status 1 when a goal is missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Steady = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const char *what)
{
    std::perror(what);
    std::exit(2);
}

// utime + stime of a process, in seconds.
double cpu_of(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE *f = std::fopen(path, "r");
    if (!f)
        return 0;
    char buf[1024] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char *p = std::strrchr(buf, ')'); // the name may hold blanks
    if (!p)
        return 0;
    unsigned long utime = 0, stime = 0;
    // Fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

bool wait_line(FILE *in, const char *want)
{
    char line[256];
    while (std::fgets(line, sizeof line, in))
        if (std::strncmp(line, want, std::strlen(want)) == 0)
            return true;
    return false;
}

long percentile(const std::vector<long> &sorted, double p)
{
    size_t rank = size_t(p / 100.0 * double(sorted.size()) + 0.999999);
    rank = std::clamp<size_t>(rank, 1, sorted.size());
    return sorted[rank - 1];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: torvane-wine-bench COM_LINK COMn WINESERVER_PID EXE [IDLE] [SAMPLES]\n");
        return 2;
    }
    const char *link = argv[1];
    const char *com = argv[2];
    const pid_t server = pid_t(std::atoi(argv[3]));
    const char *exe = argv[4];
    const int idle = argc > 5 ? std::max(1, std::atoi(argv[5])) : 8;
    const int samples = argc > 6 ? std::max(1, std::atoi(argv[6])) : 400;

    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        die("pty");
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY); // held: no hang-up between opens
    termios tio{};
    if (slave < 0 || tcgetattr(slave, &tio) != 0)
        die("slave");
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    unlink(link);
    if (symlink(ptsname(master), link) != 0)
        die("symlink");

    int out[2];
    if (pipe(out) != 0)
        die("pipe");
    const std::string idle_arg = std::to_string(idle);
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execlp("wine", "wine", exe, com, idle_arg.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(out[1]);
    FILE *from = fdopen(out[0], "r");
    if (!wait_line(from, "ready")) {
        std::fprintf(stderr, "wine_bench: the Windows program did not open %s\n", com);
        return 2;
    }

    // The wine launcher execs into the Windows process: same pid.
    char comm[64] = "?";
    if (FILE *f = std::fopen(("/proc/" + std::to_string(child) + "/comm").c_str(), "r")) {
        if (std::fgets(comm, sizeof comm, f))
            comm[std::strcspn(comm, "\n")] = 0;
        std::fclose(f);
    }
    std::printf("Windows process: pid %d (%s), Wine server: pid %d\n", int(child), comm, int(server));

    // 1. Idle.
    const double c0 = cpu_of(child), s0 = cpu_of(server);
    const auto w0 = Steady::now();
    if (!wait_line(from, "idle-done"))
        die("idle phase");
    const double wall = std::chrono::duration<double>(Steady::now() - w0).count();
    const double proc_cpu = cpu_of(child) - c0, server_cpu = cpu_of(server) - s0;
    const double idle_share = 100.0 * (proc_cpu + server_cpu) / wall;
    std::printf("Win32 under Wine, idle read_bytes(1) x %d: %.2f s wall, CPU %.2f %% (process %.2f %%, wineserver %.2f %%)\n",
                idle, wall, idle_share, 100.0 * proc_cpu / wall, 100.0 * server_cpu / wall);

    // 2. Echo latency.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> gap_ms(2, 30);
    std::vector<long> us;
    const double lc0 = cpu_of(child), ls0 = cpu_of(server);
    const auto lw0 = Steady::now();
    for (int i = 0; i < samples; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(rng)));
        const uint8_t b = uint8_t('a' + i % 26);
        const auto t0 = Steady::now();
        if (write(master, &b, 1) != 1)
            die("write");
        uint8_t back = 0;
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0 || read(master, &back, 1) != 1 || back != b) {
            std::fprintf(stderr, "wine_bench: no echo for sample %d\n", i);
            return 2;
        }
        us.push_back(long(std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - t0).count()));
    }
    const double lwall = std::chrono::duration<double>(Steady::now() - lw0).count();
    const double lshare = 100.0 * (cpu_of(child) - lc0 + cpu_of(server) - ls0) / lwall;
    const uint8_t quit = 'Q';
    if (write(master, &quit, 1) != 1)
        die("write");
    wait_line(from, "echo-done");
    int status = 0;
    waitpid(child, &status, 0);
    unlink(link);

    std::sort(us.begin(), us.end());
    const long median = percentile(us, 50);
    std::printf("Win32 under Wine, echo of a byte (%d samples): median %ld us, 99th %ld us, max %ld us; "
                "CPU %.2f %% during the run\n",
                samples, median, percentile(us, 99), us.back(), lshare);
    const bool ok = idle_share < 2.0 && median <= 1000;
    std::printf("goals (idle CPU < 2 %%, median <= 1000 us): %s\n", ok ? "met" : "MISSED");
    return ok ? 0 : 1;
}
