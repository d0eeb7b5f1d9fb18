// torvane-devsim: the simulated device on a pseudo-terminal, until SIGINT or
// SIGTERM.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include <fstream>
#include <sstream>
#include <string>

#include "devsim.h"
#include "fault_options.h"

using torvane::sim::DevSim;
using torvane::sim::DevSimOptions;

namespace {
// A command line that can't be used gives 2, a simulator that fails to start gives 1; help and a
// stop by signal give 0.
constexpr int kExitUsage = 2;
constexpr int kExitFailed = 1;

void usage(FILE *out)
{
    std::fprintf(out,
                 "usage: torvane-devsim --link PATH [--log FILE] [--state DIR] [--pace [BAUD]]\n"
                 "                      [--adapter-latency MS] [--debug] [--master-preset NAME]\n"
                 "                      [--boot-password-file FILE] [--firmware-boot-ms MS] [--fault NAME[=VALUE]]...\n"
                 "  --link PATH    symlink to the pty the tool opens as its serial port\n"
                 "  --log FILE     control frames as JSON lines (file is truncated)\n"
                 "  --state DIR    folder of the device state (created if missing)\n"
                 "  --pace [BAUD]  10 bit times a byte on the line, both ways (default %d bit/s)\n"
                 "  --adapter-latency MS  a USB-serial adapter's hold on the device's bytes: they\n"
                 "                 reach the host 62 at a time, or MS ms after the first one held\n"
                 "  --debug        trace on stderr\n"
                 "  -h, --help     this text\n"
                 "  --master-preset NAME        the Master's target (default %s):",
                 torvane::sim::kDefaultPaceBaud, torvane::sim::kDefaultMasterPreset);
    // The names come from the preset list itself, in the middle of the text, which is why the
    // usage is printed in parts.
    for (const std::string &name : torvane::sim::master_preset_names())
        std::fprintf(out, " %s", name.c_str());
    std::fprintf(out,
                 "\n"
                 "  --boot-password-file FILE  the CM boot ROM's password, 24 hex digits (default 12 x FF)\n"
                 "  --firmware-boot-ms MS      CM firmware boot time after a release (default 1500)\n"
                 "  --fault NAME[=VALUE]       a fault, repeatable; VALUE decimal or 0x hex:\n"
                 "%s",
                 torvane::sim::fault_usage().c_str());
}

// Takes plain digits only, without sign, space or hex, so that main() can also use it to ask
// whether the argument after --pace is a speed at all.
bool parse_baud(const char *text, int *baud)
{
    if (!*text)
        return false;
    long value = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + (*p - '0');
        // Tested after each digit, so a long row of digits is refused as soon as it passes the
        // bound instead of growing until it overflows.
        if (value > torvane::sim::kMaxPaceBaud)
            return false;
    }
    *baud = static_cast<int>(value);
    return value > 0;
}

// A number within [0, kMaxFaultCount], decimal or 0x hex.
bool parse_count(const char *text, long *out)
{
    // take_value() hands over null when the command line ends after the option's name, so null
    // counts as a bad number here.
    if (!text || !*text)
        return false;
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 0);
    // Zero passes; an option that needs at least 1 must test for that itself.
    if (errno || *end || v < 0 || v > torvane::sim::kMaxFaultCount)
        return false;
    *out = long(v);
    return true;
}

// Takes "--name VALUE" or "--name=VALUE"; returns false when `arg` is not --name.
bool take_value(const char *name, int argc, char **argv, int *i, const char **value)
{
    const size_t n = std::strlen(name);
    const char *arg = argv[*i];
    // Equal up to n characters is not yet a match: the next character decides. With --log,
    // "--log=a" gives the value a, "--log" takes the next argument, and "--logs" is left for the
    // other branches.
    if (std::strncmp(arg, name, n) != 0)
        return false;
    if (arg[n] == '=') {
        *value = arg + n + 1;
        return true;
    }
    if (arg[n] != '\0')
        return false;
    *value = *i + 1 < argc ? argv[++*i] : nullptr;
    // True even when no value followed, with *value null: the option was recognised, and the
    // caller must report what is missing. When the value was a separate argument, *i now stands on
    // it, so main()'s loop goes on behind it.
    return true;
}
} // namespace

int main(int argc, char **argv)
{
    DevSimOptions options;
    // Options take effect in the order given: a repeated one replaces the earlier value, except
    // that different faults add up. The first bad argument ends the program before anything is
    // started.
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        const char *value = nullptr;
        if (!std::strcmp(arg, "--help") || !std::strcmp(arg, "-h")) {
            usage(stdout);
            return 0;
        } else if (!std::strcmp(arg, "--debug")) {
            torvane::sim::sim_set_debug_handler(torvane::sim::sim_default_debug_handler);
        } else if (!std::strcmp(arg, "--pace")) {
            // The default is set first because the speed is optional. "--pace 9600" uses up both
            // arguments if the speed is within the bound, while "--pace --debug" keeps the default
            // and leaves --debug to the next round.
            options.pace_baud = torvane::sim::kDefaultPaceBaud;
            if (i + 1 < argc && parse_baud(argv[i + 1], &options.pace_baud))
                ++i;
        } else if (!std::strncmp(arg, "--pace=", 7)) {
            // With an '=' the speed is no longer optional, so "--pace=" alone is an error.
            if (!parse_baud(arg + 7, &options.pace_baud)) {
                std::fprintf(stderr, "torvane-devsim: bad speed in %s\n", arg);
                return kExitUsage;
            }
        } else if (take_value("--master-preset", argc, argv, &i, &value)) {
            if (!value || !torvane::sim::master_preset(value)) {
                std::fprintf(stderr, "torvane-devsim: unknown Master preset %s\n", value ? value : "");
                return kExitUsage;
            }
            options.master_preset = value;
        } else if (take_value("--fault", argc, argv, &i, &value)) {
            if (!value || !torvane::sim::apply_fault(value, &options)) {
                std::fprintf(stderr, "torvane-devsim: bad fault %s\n", value ? value : "(none)");
                return kExitUsage;
            }
        } else if (take_value("--adapter-latency", argc, argv, &i, &value)) {
            long ms = 0;
            // parse_count() allows 0 and far larger numbers, so the narrower range is tested here;
            // it also makes the cast to int below lossless.
            if (!parse_count(value, &ms) || ms < 1 || ms > torvane::sim::kMaxAdapterLatencyMs) {
                std::fprintf(stderr, "torvane-devsim: bad --adapter-latency (1 to %d ms)\n",
                             torvane::sim::kMaxAdapterLatencyMs);
                return kExitUsage;
            }
            options.adapter_latency_ms = int(ms);
        } else if (take_value("--firmware-boot-ms", argc, argv, &i, &value)) {
            long ms = 0;
            if (!parse_count(value, &ms)) {
                std::fprintf(stderr, "torvane-devsim: bad --firmware-boot-ms\n");
                return kExitUsage;
            }
            options.cm_options.firmware_boot_ms = double(ms);
        } else if (take_value("--boot-password-file", argc, argv, &i, &value)) {
            std::ifstream in(value ? value : "");
            std::stringstream text;
            // Reads the whole file into memory. A file that could not be opened leaves `in` in a
            // failed state, which the test below reports in the same way as wrong content.
            text << in.rdbuf();
            // Never echoed: a bad file is named, its content is not.
            if (!in || !torvane::sim::parse_password_hex(text.str(), options.cm_options.boot_password)) {
                std::fprintf(stderr, "torvane-devsim: %s does not hold 24 hex digits\n", value ? value : "");
                return kExitUsage;
            }
        } else if (take_value("--link", argc, argv, &i, &value) ||
                   take_value("--log", argc, argv, &i, &value) ||
                   take_value("--state", argc, argv, &i, &value)) {
            if (!value || !*value) {
                std::fprintf(stderr, "torvane-devsim: %s needs a value\n", arg);
                return kExitUsage;
            }
            // `arg` still points at the option although take_value() may have moved i on to its
            // value. Comparing just the name's length covers both "--link PATH" and "--link=PATH",
            // and only these three options get here.
            if (!std::strncmp(arg, "--link", 6))
                options.link_path = value;
            else if (!std::strncmp(arg, "--log", 5))
                options.log_path = value;
            else
                options.state_dir = value;
        } else {
            std::fprintf(stderr, "torvane-devsim: unknown argument %s\n", arg);
            usage(stderr);
            return kExitUsage;
        }
    }
    // The link is the one option that must be given, which can be told only after the whole
    // command line has been read.
    if (options.link_path.empty()) {
        std::fprintf(stderr, "torvane-devsim: --link is required\n");
        usage(stderr);
        return kExitUsage;
    }

    // Blocked before the thread starts so that it inherits the mask and only
    // sigwait() below sees the signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // A hangup, such as the closing of the terminal, ends the simulator in the same orderly way as
    // the other two.
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    DevSim sim;
    // A negative result means failure, with the reason in last_error().
    if (sim.start(options) < 0) {
        std::fprintf(stderr, "torvane-devsim: %s\n", sim.last_error().c_str());
        return kExitFailed;
    }
    std::printf("torvane-devsim: ready on %s (slave %s)\n", options.link_path.c_str(),
                sim.slave_path().c_str());
    // Into a pipe or file stdout is buffered in full, and main() is about to block: without the
    // flush a script waiting for the ready line would not see it.
    std::fflush(stdout);

    int signo = 0;
    // A signal that came during start() is still pending because it was blocked, so sigwait()
    // returns at once and it is not lost. stop() then runs as ordinary code in this thread and not
    // inside a signal handler, where few calls are allowed.
    sigwait(&stop_signals, &signo);
    sim.stop();
    return 0;
}
