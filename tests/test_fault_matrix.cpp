// The fault matrix's cells that need a real line, end to end: torvane-flash
// against the simulator on a real pseudo-terminal. Each cell must end in
// time, fail (or recover to exactly the memory of a clean run), leave the port
// free and never spin a core. Every cell of the table, these too, also runs in
// virtual time against the device's model (test_fault_model).
#include <QtTest>

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fault_table.h"
#include "test_bytes.h"
#include "serial/port_io.h"
#include "sim/devsim.h"
#include "sim_device.h"
#include "worker/cmdl.h"

extern char **environ;

using namespace torvane;
using namespace torvane::faults;

namespace {

// The faults run here as well: a clean run of each job (the base of every
// other cell), the longest waits, where a spinning wait shows, and the line
// going away, which only a real port can do to the program.
const char *const kOnPty[] = {"none", "silent from the start", "the line goes away mid-transfer",
                              "the line goes away during the ready wait"};

bool on_pty(const Fault &f)
{
    for (const char *name : kOnPty)
        if (std::strcmp(name, f.name) == 0)
            return true;
    return false;
}

// The allowance over the limits: a loaded 2-core machine and a real pty.
constexpr double kSlackFactor = 1.25;
constexpr double kSlackS = 3.0;
// "No core spun", judged over the cells that hold a long wait: a thread
// that spins is on a processor or queued for one all the time, however many
// others share the two cores, while a waiting program stays near 0.1 s. The
// bound lies an order of magnitude from both.
constexpr double kSpinWindowS = 15.0;
constexpr double kMaxBusyShare = 0.10;
constexpr double kBusyStartS = 1.0; // the program's start (Qt, the image hashes)
// The cells mostly sleep on the device's limits: many at once, the longest first.
constexpr int kParallelCells = 10;

struct Cell {
    int fault = 0;
    Job job = MasterKinetis;
    // Results.
    bool ran = false;
    QString problem; // why the run could not be made
    int exitCode = -1;
    double wallS = 0;
    double cpuS = 0;
    double runnableS = -1; // -1: the kernel keeps no scheduler figures
    bool portFree = false;
    bool lineGone = false;
    QString out;
    std::map<QString, QByteArray> state;
};

QStringList args_for(Job job, const QTemporaryDir &dir)
{
    const QString m = dir.filePath("master.bin"), c = dir.filePath("cm.bin"), d = dir.filePath("dsp.bin");
    switch (job) {
    case MasterKinetis:
    case MasterS08: return {"--master", m};
    case CM: return {"--cm", c};
    case DSP: return {"--dsp", d};
    case SerialRead: return {"--read-serial"};
    case SerialWrite: return {"--write-serial", "SN-0042"};
    default: return {"--master", m, "--cm", c, "--dsp", d};
    }
}

// Each thread's time on a processor plus its time queued for one, in ns
// (/proc/PID/task/TID/schedstat); kept per thread, so one that has ended
// still counts with its last figure.
bool sample_runnable(pid_t pid, std::map<long, long long> &perThread)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    bool any = false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const int fd = ::open((dir + '/' + e->d_name + "/schedstat").c_str(), O_RDONLY);
        if (fd < 0)
            continue;
        char buf[96];
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        long long onCpu = 0, queued = 0;
        if (n <= 0)
            continue;
        buf[n] = 0;
        if (sscanf(buf, "%lld %lld", &onCpu, &queued) != 2)
            continue;
        long long &v = perThread[atol(e->d_name)];
        v = std::max(v, onCpu + queued);
        any = true;
    }
    closedir(d);
    return any;
}

void run_cell(Cell &cell)
{
    SimDevice dev;
    const bool s08 = cell.job == MasterS08;
    dev.file("master.bin", pattern(s08 ? 0x10000 : 0x8000, 1));
    dev.file("cm.bin", pattern(5000, 5));
    dev.file("dsp.bin", dsp_image());

    sim::DevSimOptions o;
    o.master_preset = s08 ? "s08" : "kinetis";
    kFaults[cell.fault].apply(cell.job, o);
    if (!dev.start(o)) {
        cell.problem = "simulator: " + QString::fromStdString(dev.sim.last_error());
        return;
    }

    QStringList args = QStringList{"--port", dev.link} + args_for(cell.job, dev.dir);
    std::vector<QByteArray> store{QByteArray(TORVANE_FLASH_PATH)};
    for (const QString &a : args)
        store.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &a : store)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const QByteArray outPath = dev.dir.filePath("out.txt").toLocal8Bit();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    QElapsedTimer wall;
    wall.start();
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        cell.problem = "cannot start torvane-flash";
        return;
    }
    constexpr int kHardLimitMs = 120000;
    constexpr int kPollMs = 20;
    int status = 0;
    rusage ru = {};
    std::map<long, long long> runnable;
    bool schedstat = true;
    for (;;) {
        schedstat = sample_runnable(pid, runnable) && schedstat;
        const pid_t w = wait4(pid, &status, WNOHANG, &ru);
        if (w == pid)
            break;
        if (wall.elapsed() > kHardLimitMs) {
            ::kill(pid, SIGKILL);
            wait4(pid, &status, 0, &ru);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    cell.wallS = wall.elapsed() / 1000.0;
    cell.cpuS = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    cell.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (schedstat) {
        long long ns = 0;
        for (const auto &t : runnable)
            ns += t.second;
        cell.runnableS = ns / 1e9;
    }

    // The port, right after: free for the next program (unless the line is gone).
    cell.lineGone = !QFileInfo::exists(dev.link);
    PortIo *io = nullptr;
    cell.portFree = platform_open_port(dev.link.toStdString(), 9600, &io) == PORT_OK;
    delete io;
    dev.sim.stop();
    QFile out(QString::fromLocal8Bit(outPath));
    if (out.open(QIODevice::ReadOnly))
        cell.out = QString::fromUtf8(out.readAll());
    cell.state = state_of(dev.state);
    cell.ran = true;
}

} // namespace

class TestFaultMatrix : public QObject {
    Q_OBJECT
private slots:
    void matrix();
};

void TestFaultMatrix::matrix()
{
    // The clean runs start first, alongside the longest cells: their memory is
    // what a recovered run must hold, their time (taken under the heaviest
    // load of the run) the base of every allowance.
    std::vector<Cell> cells;
    for (int j = 0; j < kJobs; ++j) {
        Cell c;
        c.job = Job(j);
        cells.push_back(c);
    }
    for (int f = 1; f < kFaultCount; ++f)
        for (int j = 0; j < kJobs; ++j)
            if (kFaults[f].outcome[j] != '-' && on_pty(kFaults[f])) {
                Cell c;
                c.fault = f;
                c.job = Job(j);
                cells.push_back(c);
            }
    auto length = [](const Cell &c) { return kTypicalS[c.job] + kFaults[c.fault].wait_s[c.job]; };
    std::stable_sort(cells.begin() + kJobs, cells.end(),
                     [&](const Cell &a, const Cell &b) { return length(a) > length(b); });
    run_cells(cells, kParallelCells, run_cell);
    const std::vector<Cell> base(cells.begin(), cells.begin() + kJobs);

    QStringList problems;
    int longCells = 0;
    double busiest = 0;
    QString busiestWhere;
    QString table = "| fault |";
    for (const char *name : kJobNames)
        table += QString(" %1 |").arg(name);
    table += "\n|---|";
    for (int j = 0; j < kJobs; ++j)
        table += "---|";
    std::map<std::pair<int, int>, QString> shown;
    for (const Cell &c : cells) {
        const Fault &f = kFaults[c.fault];
        const QString where = QString("%1 / %2: ").arg(f.name, kJobNames[c.job]);
        if (!c.ran) {
            problems << where + c.problem;
            continue;
        }
        const char want = f.outcome[c.job];
        const bool recovers = want == 'O' || want == 'X';
        const QString tail = c.out.right(600);
        const double allowedS = (base[c.job].wallS + f.wait_s[c.job]) * kSlackFactor + kSlackS;
        if (recovers) {
            if (c.exitCode != 0 || !c.out.contains("Result: OK"))
                problems << where + "did not succeed:\n" + tail;
            else if ((c.state == base[c.job].state) != (want == 'O'))
                problems << where + (want == 'O' ? "device memory differs from a clean run" : "device memory right");
            else if (c.job == SerialRead && c.out.section("Serial number:", 1, 1) != base[c.job].out.section("Serial number:", 1, 1))
                problems << where + "wrong number read:\n" + tail;
        } else if (c.exitCode != 1 || !c.out.contains("Result: FAIL")) {
            problems << where + QString("did not fail (exit %1):\n").arg(c.exitCode) + tail;
        }
        if (!recovers && c.out.contains("Download OK!!"))
            problems << where + "\"Download OK!!\" after a failure";
        if (c.wallS > allowedS)
            problems << where + QString("took %1 s, allowed %2 s").arg(c.wallS).arg(allowedS);
        if (!c.portFree && !c.lineGone)
            problems << where + "the port could not be opened right after";
        if (c.wallS >= kSpinWindowS) {
            const double busyS = c.runnableS >= 0 ? c.runnableS : c.cpuS;
            if (busyS > kMaxBusyShare * c.wallS + kBusyStartS)
                problems << where + QString("busy %1 s in %2 s (CPU %3 s)").arg(busyS).arg(c.wallS).arg(c.cpuS);
            if (busyS / c.wallS > busiest) {
                busiest = busyS / c.wallS;
                busiestWhere = where + QString("%1 s in %2 s").arg(busyS, 0, 'f', 2).arg(c.wallS, 0, 'f', 1);
            }
            ++longCells;
        }
        shown[{c.fault, c.job}] = QString("%1 %2 s")
                                      .arg(c.exitCode != 0 ? "Fail" : want == 'X' ? "OK, other data" : "OK")
                                      .arg(c.wallS, 0, 'f', 1);
    }
    for (int f = 0; f < kFaultCount; ++f) {
        if (!on_pty(kFaults[f]))
            continue;
        table += QString("\n| %1 |").arg(kFaults[f].name);
        for (int j = 0; j < kJobs; ++j) {
            auto it = shown.find({f, j});
            table += " " + (it == shown.end() ? QString("—") : it->second) + " |";
        }
    }
    const QByteArray tableOut = qgetenv("TORVANE_FAULT_TABLE");
    QFile tableFile(QString::fromLocal8Bit(tableOut));
    if (!tableOut.isEmpty() && tableFile.open(QIODevice::WriteOnly))
        tableFile.write(table.toUtf8() + '\n');
    qInfo("%s", qPrintable(table));
    qInfo("%d cells of %.0f s or more; busiest (on or queued for a processor): %s", longCells, kSpinWindowS,
          qPrintable(busiestWhere));
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join("\n---\n")));
}

QTEST_GUILESS_MAIN(TestFaultMatrix)
#include "test_fault_matrix.moc"
