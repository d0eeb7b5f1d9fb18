// Measures a Master download of a 128 KiB Kinetis image (CRC, read-back)
// through torvane-flash against the simulated device sending at real wire
// speed: the run's time over its floor, the tool's CPU share and its peak
// resident memory. The goals are judged on the median of the timed runs.
// With --adapters the same runs go on through a simulated USB-serial adapter
// with a 16 ms and a 1 ms latency timer; those figures are shown, not judged.
//
// Usage: torvane-master-bench [RUNS] [--no-pin] [--adapters]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_common.h"
#include "sim/devsim.h"


namespace {

constexpr int kBaud = 115200;
constexpr double kBitsPerByte = 10.0;
constexpr int kImageBytes = 128 * 1024;
// The pauses of a Master-only download run, in ms: start (speed change and
// the start frame), the Master phase's frames and identification pause, and
// the tail; plus the calibration's first read, which must find the line
// silent (1 ms per byte + 500 ms) before the first pulse goes out.
constexpr double kStartPausesMs = 150 + 200 + 200;
constexpr double kMasterPausesMs = 200 + 400 + 400 + 200 + 2 + 200 + 200;
constexpr double kTailPausesMs = 200 + 400 + 400 + 200;
constexpr double kCalibrationSilenceMs = 501;
constexpr double kReleaseToFlushMs = 200;
constexpr double kRatioGoal = 1.05;
constexpr double kCpuGoal = 0.02;
constexpr long kRssGoalKiB = 40 * 1024;

struct Run {
    double wall_s = 0;
    double cpu_s = 0;
    long max_rss_kib = 0;
    int exit_code = -1;
};

Run run_flash(const std::vector<std::string> &args, const std::string &out_path, const std::string &err_path)
{
    Run r;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = torvane::bench::spawn_to_files(args, out_path, err_path);
    if (pid < 0) {
        std::perror("posix_spawn");
        return r;
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu_s = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.max_rss_kib = ru.ru_maxrss;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

struct Traffic {
    long tx = 0, rx = 0;
    double ack_wait_ms = 0; // from the release into the bootloader's flush to its acknowledge
};

Traffic count_traffic(const std::string &trace_path)
{
    Traffic t;
    FILE *f = std::fopen(trace_path.c_str(), "r");
    if (!f)
        return t;
    char line[4096];
    double release_ms = -1;
    bool ack_seen = false;
    while (std::fgets(line, sizeof line, f)) {
        double ms;
        char dir[3];
        int used = 0;
        if (std::sscanf(line, "%lf ms %2s%n", &ms, dir, &used) != 2)
            continue;
        const long bytes = long(std::strlen(line + used)) / 3;
        if (!std::strcmp(dir, "TX")) {
            t.tx += bytes;
            if (std::strstr(line, "TX AA 37 42 DF"))
                release_ms = ms;
        } else if (!std::strcmp(dir, "RX")) {
            t.rx += bytes;
            if (!ack_seen && release_ms >= 0) {
                ack_seen = true;
                t.ack_wait_ms = std::max(0.0, ms - release_ms - kReleaseToFlushMs);
            }
        }
    }
    std::fclose(f);
    return t;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 3;
    bool pin = true;
    std::vector<int> adapters{0}; // latency timers in ms; 0: no adapter
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--no-pin"))
            pin = false;
        else if (!std::strcmp(argv[i], "--adapters"))
            adapters = {0, torvane::bench::kAdapterDefaultMs, torvane::bench::kAdapterLowLatencyMs};
        else
            runs = std::max(1, std::atoi(argv[i]));
    }
    if (pin)
        std::printf("tool and simulator on processor %d\n", torvane::bench::pin_to_one_cpu());
    char dir_template[] = "/tmp/torvane-master-bench.XXXXXX";
    const char *dir = mkdtemp(dir_template);
    if (!dir) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string d = dir;
    const std::string image = d + "/kinetis.bin";
    {
        std::vector<unsigned char> bytes(kImageBytes);
        unsigned x = 12345;
        for (unsigned char &b : bytes)
            b = (unsigned char)((x = x * 1103515245u + 12345u) >> 16);
        FILE *f = std::fopen(image.c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
            return 1;
        std::fclose(f);
    }

    const std::string flash = TORVANE_FLASH_PATH;
    bool met = true;
    for (const int adapter_ms : adapters) {
        torvane::sim::DevSim sim;
        torvane::sim::DevSimOptions o;
        o.link_path = d + "/ttySIM";
        o.state_dir = d + "/state";
        o.pace_baud = kBaud;
        o.master_preset = "kinetis";
        o.adapter_latency_ms = adapter_ms;
        if (sim.start(o) != 0) {
            std::fprintf(stderr, "simulator: %s\n", sim.last_error().c_str());
            return 1;
        }
        if (adapter_ms > 0)
            std::printf("== through a USB-serial adapter, latency timer %d ms\n", adapter_ms);
        else
            std::printf("== straight on the line\n");

        // One traced run for the byte counts (the trace costs the tool time of its own).
        Run traced = run_flash({flash, "--port", o.link_path, "--master", image, "--trace"}, d + "/trace.out",
                               d + "/trace.err");
        if (traced.exit_code != 0) {
            std::fprintf(stderr, "traced run failed (exit %d); see %s\n", traced.exit_code, d.c_str());
            return 1;
        }
        const Traffic t = count_traffic(d + "/trace.err");
        const double byte_ms = kBitsPerByte * 1000.0 / kBaud;
        const double fixed_ms = kStartPausesMs + kMasterPausesMs + kTailPausesMs + kCalibrationSilenceMs;
        const double floor_ms = fixed_ms + t.ack_wait_ms + double(t.tx + t.rx) * byte_ms;
        std::printf("traffic: %ld bytes sent, %ld received; fixed waits %.0f ms, reset acknowledge after %.0f ms\n",
                    t.tx, t.rx, fixed_ms, t.ack_wait_ms);
        std::printf("floor: %.2f s (pauses, the device's wait and the wire time of every byte both ways)\n",
                    floor_ms / 1000);
        std::printf("%-4s %9s %11s %10s %12s\n", "run", "wall s", "wall/floor", "cpu/wall",
                    "peak RSS MB");

        bool ok = true;
        std::vector<double> ratios, cpus, walls;
        long rss_kib = 0;
        for (int i = 0; i < runs; ++i) {
            const Run r = run_flash({flash, "--port", o.link_path, "--master", image}, d + "/run.out", d + "/run.err");
            const double ratio = r.wall_s * 1000 / floor_ms;
            const double cpu = r.cpu_s / r.wall_s;
            std::printf("%-4d %9.2f %11.3f %9.2f%% %12.1f\n", i + 1, r.wall_s, ratio, cpu * 100,
                        double(r.max_rss_kib) / 1024);
            ok = ok && r.exit_code == 0;
            ratios.push_back(ratio);
            cpus.push_back(cpu);
            walls.push_back(r.wall_s);
            rss_kib = std::max(rss_kib, r.max_rss_kib);
        }
        sim.stop();
        const double ratio = torvane::bench::median(ratios), cpu = torvane::bench::median(cpus);
        std::printf("median: wall/floor %.3f (%.1f s over the floor), cpu/wall %.2f%%; highest peak RSS %.1f MB\n",
                    ratio, torvane::bench::median(walls) - floor_ms / 1000, cpu * 100, double(rss_kib) / 1024);
        if (adapter_ms > 0) {
            met = met && ok;
            continue;
        }
        ok = ok && ratio <= kRatioGoal && cpu < kCpuGoal && rss_kib < kRssGoalKiB;
        std::printf("goals: wall/floor <= %.2f, cpu/wall < %.0f%%, peak RSS < %ld MB: %s\n", kRatioGoal,
                    kCpuGoal * 100, kRssGoalKiB / 1024, ok ? "met" : "MISSED");
        met = met && ok;
    }
    return met ? 0 : 1;
}
