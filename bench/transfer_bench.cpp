// torvane-transfer-bench: a CM transfer of a 256 KiB image and a DSP transfer
// against torvane-devsim --pace 115200, run as a separate process so that
// the CPU time measured here is the tool's alone.
//
// For each transfer: wall time over the floor (the fixed pauses plus 10 bit
// times for every byte sent and received, from the trace), and the tool's
// CPU time over wall time, per run and as the median of the runs. Exit
// status 1 when a median misses a goal. With --adapters the transfers go on
// through a simulated USB-serial adapter with a 16 ms and a 1 ms latency
// timer; those figures are shown, not judged.
//
// Usage: torvane-transfer-bench [DIR] [RUNS] [--no-pin] [--adapters]
#include <QByteArray>
#include <QFile>
#include <QString>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_common.h"
#include "worker/master_thread.h"

extern char **environ;

using namespace torvane;

namespace {

constexpr int kBaud = 115200;
constexpr double kBitsPerByte = 10.0;
constexpr int kCmImageBytes = 256 * 1024;
constexpr double kGoalRatio = 1.05;
constexpr double kGoalCpu = 0.02;

double cpu_s()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double wall_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Counts {
    long tx = 0, rx = 0;
};

struct Result {
    double wall = 0, cpu = 0, floor = 0;
    bool ok = false;
};

template <typename F>
Result measure(Counts &c, double pausesMs, F body)
{
    c = Counts();
    const double w0 = wall_s(), c0 = cpu_s();
    Result r;
    r.ok = body();
    r.wall = wall_s() - w0;
    r.cpu = cpu_s() - c0;
    r.floor = pausesMs / 1000.0 + (c.tx + c.rx) * kBitsPerByte / kBaud;
    return r;
}

void report(const char *name, int run, const Result &r, const Counts &c)
{
    std::printf("%-4s run %d %s: %ld bytes sent, %ld received; wall %.3f s, floor %.3f s, wall/floor %.3f; "
                "CPU/wall %.2f %%\n",
                name, run, r.ok ? "ok" : "FAILED", c.tx, c.rx, r.wall, r.floor, r.wall / r.floor,
                r.cpu / r.wall * 100);
}

bool summary(const char *name, const std::vector<Result> &runs, bool judged)
{
    std::vector<double> ratio, cpu, over;
    bool ok = !runs.empty();
    for (const Result &r : runs) {
        ratio.push_back(r.wall / r.floor);
        cpu.push_back(r.cpu / r.wall);
        over.push_back(r.wall - r.floor);
        ok = ok && r.ok;
    }
    const double mr = bench::median(ratio), mc = bench::median(cpu);
    if (!judged) {
        std::printf("%-4s median of %zu: wall/floor %.3f (%.1f s over the floor), CPU/wall %.2f %%%s\n", name,
                    runs.size(), mr, bench::median(over), mc * 100, ok ? "" : "; a transfer FAILED");
        return ok;
    }
    std::printf("%-4s median of %zu: wall/floor %.3f (goal <= %.2f, %.1f s over the floor), CPU/wall %.2f %% "
                "(goal < %.0f %%)%s\n",
                name, runs.size(), mr, kGoalRatio, bench::median(over), mc * 100, kGoalCpu * 100,
                ok ? "" : "; a transfer FAILED");
    return ok && mr <= kGoalRatio && mc < kGoalCpu;
}

// One simulator for one kind of line; the same loop of runs for each.
bool run_all(const std::string &dir, int runs, int adapter_ms);

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args;
    bool pin = true;
    std::vector<int> adapters{0}; // latency timers in ms; 0: no adapter
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--no-pin")
            pin = false;
        else if (std::string(argv[i]) == "--adapters")
            adapters = {0, bench::kAdapterDefaultMs, bench::kAdapterLowLatencyMs};
        else
            args.push_back(argv[i]);
    }
    const std::string dir = args.size() > 0 ? args[0] : "/tmp";
    const int runs = args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : 3;
    if (pin) {
        const int cpu = torvane::bench::pin_to_one_cpu();
        std::printf("tool and simulator on processor %d\n", cpu);
    }
    bool met = true;
    for (const int adapter_ms : adapters) {
        if (adapter_ms > 0)
            std::printf("== through a USB-serial adapter, latency timer %d ms\n", adapter_ms);
        else
            std::printf("== straight on the line\n");
        met = run_all(dir, runs, adapter_ms) && met;
    }
    return met ? 0 : 1;
}

namespace {
bool run_all(const std::string &dir, int runs, int adapter_ms)
{
    const std::string link = dir + "/torvane-bench-tty";
    const std::string state = dir + "/torvane-bench-state";
    const char *sim = TORVANE_DEVSIM_PATH;
    const std::string latency = std::to_string(adapter_ms);
    char *simArgs[] = {const_cast<char *>(sim), const_cast<char *>("--link"), const_cast<char *>(link.c_str()),
                       const_cast<char *>("--state"), const_cast<char *>(state.c_str()),
                       const_cast<char *>("--pace"), const_cast<char *>("115200"),
                       const_cast<char *>(adapter_ms > 0 ? "--adapter-latency" : nullptr),
                       const_cast<char *>(latency.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, sim, nullptr, nullptr, simArgs, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", sim);
        return false;
    }
    for (int i = 0; i < 100 && access(link.c_str(), F_OK) != 0; ++i)
        usleep(20000);

    MasterThread tool;
    Counts counts;
    tool.set_trace([&counts](TraceDir d, const uint8_t *, int len, int64_t) {
        (d == TRACE_TX ? counts.tx : counts.rx) += len;
    });
    PortIo *handle = nullptr;
    tool.port_handle = &handle;
    if (!tool.open_port(link, kBaud)) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return false;
    }

    QFile loaderFile(QString::fromLatin1(kLoaderResourcePath));
    loaderFile.open(QIODevice::ReadOnly);
    const QByteArray loader = loaderFile.readAll();
    QByteArray image(kCmImageBytes, '\0');
    for (int i = 0; i < image.size(); ++i)
        image[i] = char((i * 131) ^ (i >> 8));
    const auto u = [](const QByteArray &b) { return reinterpret_cast<const uint8_t *>(b.constData()); };
    QByteArray dsp(kDspMinImageBytes, '\0');
    for (int i = 12; i < dsp.size(); ++i)
        dsp[i] = char(i * 7);
    dsp[0] = char(kDspHeaderSum - 255 * 2);
    dsp[1] = dsp[2] = char(255);

    std::vector<Result> cmRuns, dspRuns;
    for (int run = 1; run <= runs; ++run) {
        // The CM into its boot ROM, as the CM phase does it.
        tool.send_control(kCtlRoute, kCtlRouteCM);
        tool.send_control(kCtlCMPins, kCtlCMHoldBootRom);
        tool.send_control(kCtlCMPins, kCtlCMRunBootRom);
        tool.flush_port(kTxDiscard, kRxPurge);
        cmRuns.push_back(measure(counts, 0, [&] {
            return tool.download_cm(u(loader), loader.size(), u(image), image.size()) == CmOk;
        }));
        report("CM", run, cmRuns.back(), counts);

        // The firmware booted and ready, then the DSP image.
        tool.send_control(kCtlCMPins, kCtlCMHoldFirmware);
        tool.send_control(kCtlCMPins, kCtlPinsRunApp);
        bool ready = tool.ready_wait();
        tool.prepare_transfer();
        tool.flush_port(kTxDiscard, kRxPurge);
        dspRuns.push_back(measure(counts, kDspBlockCount * kDspBlockPauseMs, [&] {
            return ready && !tool.download_dsp(u(dsp), dsp.size());
        }));
        report("DSP", run, dspRuns.back(), counts);
    }
    const bool cmMet = summary("CM", cmRuns, adapter_ms == 0);
    const bool met = summary("DSP", dspRuns, adapter_ms == 0) && cmMet;

    tool.close_port();
    tool.port_handle = nullptr;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return met;
}
} // namespace
