// A production station: four simulated devices (torvane-devsim --pace, one
// process each) programmed by one torvane-flash with four ports, a full
// Master, CM and DSP download. Reports the station's wall time over the
// slowest single-device run of the same job on the same devices, the tool's
// CPU over wall, its peak resident memory, and whether every device's
// memories hold exactly the images afterwards.
//
// Usage: torvane-station-bench [--singles N]   (N single-device runs, default 4)
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_common.h"

namespace {

constexpr int kDevices = 4;
constexpr int kMasterBytes = 128 * 1024;
constexpr int kCmBytes = 128 * 1024;
// The DSP image: the smallest that holds its trailer word; its 12 header
// bytes add up to 731. Data from 132 goes to device address 0x80.
constexpr int kDspBytes = 31951;
constexpr int kDspDataOffset = 132, kDspDataBytes = 24448, kDspTrailerOffset = 31947;
// Master flash of the kinetis preset from 0x4000; the image's first KiB is its
// vector table, kept at 0x3F800.
constexpr int kFlashStart = 0x4000, kUserTable = 0x3F800;
constexpr double kRatioGoal = 1.05;

using namespace torvane::bench;

bool same(const Bytes &a, size_t at, const Bytes &b, size_t from, size_t n)
{
    return a.size() >= at + n && b.size() >= from + n && std::equal(b.begin() + long(from), b.begin() + long(from + n), a.begin() + long(at));
}

// Whether a device's state folder holds exactly what the images put there.
bool memories_exact(const std::string &state, const Bytes &master, const Bytes &cm, const Bytes &dsp)
{
    const Bytes flash = read_file(state + "/master_flash_00004000");
    Bytes cmSent = cm;
    cmSent.resize((cm.size() + 255) / 256 * 256, 0);
    std::fill(cmSent.begin() + 0x3F0, cmSent.begin() + 0x400, 0xFF);
    const Bytes cmFlash = read_file(state + "/cm_flash");
    const Bytes dspMem = read_file(state + "/dsp_memory");
    const Bytes trailer = read_file(state + "/dsp_trailer");
    return same(flash, 0, master, kFlashStart, master.size() - kFlashStart)
           && same(flash, kUserTable - kFlashStart, master, 0, 1024) && same(cmFlash, 0, cmSent, 0, cmSent.size())
           && same(dspMem, 0x80, dsp, kDspDataOffset, kDspDataBytes) && trailer.size() == 4
           && same(trailer, 0, dsp, kDspTrailerOffset, 4);
}

} // namespace

int main(int argc, char **argv)
{
    int singles = kDevices;
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--singles") && i + 1 < argc)
            singles = std::max(1, std::min(kDevices, std::atoi(argv[++i])));
    char dir_template[] = "/tmp/torvane-station-bench.XXXXXX";
    const char *dir = mkdtemp(dir_template);
    if (!dir) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string d = dir;
    const Bytes master = pattern(kMasterBytes, 3), cm = pattern(kCmBytes, 4);
    Bytes dsp = pattern(kDspBytes, 11);
    for (int i = 0; i < 12; ++i)
        dsp[size_t(i)] = (unsigned char)(i < 11 ? 61 : 731 - 61 * 11);
    if (!write_file(d + "/master.bin", master) || !write_file(d + "/cm.bin", cm) || !write_file(d + "/dsp.bin", dsp))
        return 1;

    std::vector<pid_t> sims;
    std::vector<std::string> links, states;
    for (int i = 0; i < kDevices; ++i) {
        links.push_back(d + "/ttyST" + std::to_string(i));
        states.push_back(d + "/state" + std::to_string(i));
        const std::string log = d + "/sim" + std::to_string(i);
        sims.push_back(torvane::bench::spawn_to_files({TORVANE_DEVSIM_PATH, "--link", links.back(), "--state", states.back(), "--pace"},
                                                    log + ".out", log + ".err"));
    }
    for (int tries = 0; tries < 100; ++tries) {
        bool all = true;
        for (const std::string &l : links)
            all = all && access(l.c_str(), F_OK) == 0;
        if (all)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::vector<std::string> job{"--master", d + "/master.bin", "--cm", d + "/cm.bin", "--dsp", d + "/dsp.bin"};
    std::printf("job: Master %d KiB (kinetis), CM %d KiB, DSP %d bytes at 115200 bit/s, %d devices\n",
                kMasterBytes / 1024, kCmBytes / 1024, kDspBytes, kDevices);

    bool ok = true;
    double slowest = 0;
    for (int i = 0; i < singles; ++i) {
        std::vector<std::string> args{TORVANE_FLASH_PATH, "--port", links[size_t(i)]};
        args.insert(args.end(), job.begin(), job.end());
        const Run r = run_flash(args, d + "/single.out", d + "/single.err");
        std::printf("single device %d: %.2f s, cpu/wall %.2f%%, peak RSS %.1f MB, exit %d\n", i, r.wall_s,
                    100 * r.cpu_s / r.wall_s, double(r.max_rss_kib) / 1024, r.exit_code);
        ok = ok && r.exit_code == 0;
        slowest = std::max(slowest, r.wall_s);
    }

    std::vector<std::string> args{TORVANE_FLASH_PATH};
    for (const std::string &l : links)
        args.insert(args.end(), {"--port", l});
    args.insert(args.end(), job.begin(), job.end());
    args.push_back("--json");
    const Run r = run_flash(args, d + "/station.out", d + "/station.err");
    for (pid_t pid : sims)
        kill(pid, SIGTERM);
    for (pid_t pid : sims)
        waitpid(pid, nullptr, 0);
    int exact = 0;
    for (const std::string &s : states)
        exact += memories_exact(s, master, cm, dsp) ? 1 : 0;
    const double ratio = r.wall_s / slowest;
    std::printf("station of %d: %.2f s, exit %d; wall / slowest single %.3f (goal <= %.2f)\n", kDevices, r.wall_s,
                r.exit_code, ratio, kRatioGoal);
    std::printf("torvane-flash: cpu/wall %.2f%%, peak RSS %.1f MB\n", 100 * r.cpu_s / r.wall_s,
                double(r.max_rss_kib) / 1024);
    std::printf("memories exact afterwards: %d of %d devices\n", exact, kDevices);
    ok = ok && r.exit_code == 0 && exact == kDevices && ratio <= kRatioGoal;
    std::printf("%s (files in %s)\n", ok ? "met" : "MISSED", d.c_str());
    return ok ? 0 : 1;
}
