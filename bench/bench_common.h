// What the benchmarks share.
//
// They keep the tool and the simulator on one processor: on a
// virtual machine a wake-up sent to another, idle virtual processor is
// charged to the woken thread as CPU time, many times the work it wakes for,
// and that would be measured instead of the tool.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace torvane {
namespace bench {

// Starts args[0] with its standard output and error in the two files; -1
// when it cannot be started.
inline pid_t spawn_to_files(const std::vector<std::string> &args, const std::string &out, const std::string &err)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Test images: reproducible bytes that look like nothing in particular.
using Bytes = std::vector<unsigned char>;

inline Bytes pattern(size_t size, unsigned seed)
{
    Bytes b(size);
    unsigned x = seed * 2654435761u + 1;
    for (unsigned char &c : b)
        c = (unsigned char)((x = x * 1103515245u + 12345u) >> 16);
    return b;
}

inline bool write_file(const std::string &path, const Bytes &b)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    const bool ok = f && std::fwrite(b.data(), 1, b.size(), f) == b.size();
    if (f)
        std::fclose(f);
    return ok;
}

inline Bytes read_file(const std::string &path)
{
    Bytes b;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return b;
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    std::fclose(f);
    return b;
}

// One run of a program, as the kernel accounts it.
struct Run {
    double wall_s = 0, cpu_s = 0;
    long max_rss_kib = 0;
    int exit_code = -1;
};

inline Run run_flash(const std::vector<std::string> &args, const std::string &out, const std::string &err)
{
    Run r;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = spawn_to_files(args, out, err);
    if (pid < 0)
        return r;
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu_s = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.max_rss_kib = ru.ru_maxrss;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A USB-serial adapter's latency timer as it ships, and as a driver asked
// for low latency sets it.
constexpr int kAdapterDefaultMs = 16;
constexpr int kAdapterLowLatencyMs = 1;

// Binds the calling thread, and the threads and processes it starts later,
// to the highest processor it may use. Returns that processor, or -1.
inline int pin_to_one_cpu()
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return -1;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (!CPU_ISSET(cpu, &allowed))
            continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return sched_setaffinity(0, sizeof one, &one) == 0 ? cpu : -1;
    }
    return -1;
}

// The goals are judged on the median of the runs; 0 for none.
inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace bench
} // namespace torvane
