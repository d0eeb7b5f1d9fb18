// Every job against every fault of the line and the device, end to end:
// torvane-flash against the simulator on a real pseudo-terminal. Each cell
// must end in time, fail (or recover to exactly the memory of a clean run),
// leave the port free and never spin a core.
#include <QtTest>

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_bytes.h"
#include "serial/port_io.h"
#include "sim/devsim.h"
#include "sim_device.h"
#include "worker/cmdl.h"

extern char **environ;

using namespace torvane;

namespace {

enum Job { MasterKinetis, MasterS08, CM, DSP, SerialRead, SerialWrite, AllThree, kJobs };
const char *const kJobNames[kJobs] = {"Master (kinetis)", "Master (s08)", "CM", "DSP",
                                      "serial read", "serial write", "all three"};

// Where, in each job, a byte "in the middle" lies: counted from the host
// (its frames, the images) and from the device (its answers).
const long kMidHostByte[kJobs] = {3000, 3000, 3000, 400, 3, 5, 3000};
const long kMidDeviceByte[kJobs] = {60, 60, 25, 40, 2, 4, 60};
// Later than the job's answer limits: 500 ms for the Master's reads and the
// command link, 2000 ms for a DSP block.
const int kLateMs[kJobs] = {700, 700, 700, 2500, 700, 700, 700};
// A clean run's rough length, in s: only to start the longest cells first.
const double kTypicalS[kJobs] = {4, 4, 4, 6, 0.5, 0.1, 10};

struct Fault {
    const char *name;
    // Per job: O the run recovers (memory exactly that of a clean run),
    // F it fails, X it reports success with other data in the device (a fault
    // the protocol has no check for), - the fault cannot happen in this job.
    const char *outcome;
    // The longest wait the fault can trip in each job, in s, on top of a clean
    // run: the reset acknowledge and the firmware's ready window are 20 s, a
    // silent CM boot ROM 100 speed tries of about 0.52 s.
    int wait_s[kJobs];
    void (*apply)(Job job, sim::DevSimOptions &o);
};

// Rows: faults; columns: jobs, in the order of Job.
const Fault kFaults[] = {
    {"none", "OOOOOOO", {0, 0, 0, 0, 0, 0, 0}, [](Job, sim::DevSimOptions &) {}},
    {"silent from the start", "FFFFFFF", {21, 21, 53, 21, 1, 1, 21},
     [](Job, sim::DevSimOptions &o) { o.line_faults.silent_after = 0; }},
    {"silent after N answer bytes", "FFFFFFF", {2, 2, 53, 3, 1, 1, 2},
     [](Job j, sim::DevSimOptions &o) { o.line_faults.silent_after = kMidDeviceByte[j]; }},
    {"every answer late beyond its limit", "FFFFFFF", {21, 21, 53, 21, 1, 1, 21},
     [](Job j, sim::DevSimOptions &o) { o.line_faults.late_ms = kLateMs[j]; }},
    {"one byte from the host dropped", "OOFOFFO", {6, 6, 3, 3, 1, 1, 6},
     [](Job j, sim::DevSimOptions &o) { o.line_faults.drop_rx = kMidHostByte[j]; }},
    {"one byte from the host corrupted", "OOFOFFO", {6, 6, 3, 3, 1, 1, 6},
     [](Job j, sim::DevSimOptions &o) { o.line_faults.corrupt_rx = kMidHostByte[j]; }},
    {"one answer byte dropped", "FFFFFFF", {2, 2, 3, 3, 1, 1, 2},
     [](Job j, sim::DevSimOptions &o) { o.line_faults.drop_tx = kMidDeviceByte[j]; }},
    {"one answer byte corrupted", "FFFFFFF", {2, 2, 3, 3, 1, 1, 2},
     [](Job j, sim::DevSimOptions &o) { o.line_faults.corrupt_tx = kMidDeviceByte[j]; }},
    {"line noise (0x7E before every 3rd answer byte)", "FFFFFFF", {21, 21, 53, 21, 1, 1, 21},
     [](Job, sim::DevSimOptions &o) { o.line_faults.noise = 3; }},
    {"off-key reset acknowledge (0xF8)", "OO----O", {1, 1, 0, 0, 0, 0, 1},
     [](Job, sim::DevSimOptions &o) { o.master_faults.reset_ack = 0xF8; }},
    {"wrong CRC word in the first answer", "FF----F", {2, 2, 0, 0, 0, 0, 2},
     [](Job, sim::DevSimOptions &o) { o.master_faults.bad_crc_replies = 1; }},
    {"3 refusals in a row (CM: one NAK)", "OOFO--O", {2, 2, 2, 2, 0, 0, 2},
     [](Job j, sim::DevSimOptions &o) {
         o.master_faults.refuse_requests = 3;
         if (j == CM)
             o.cm_options.faults.nak_cm_block = 3;
         if (j == DSP) {
             o.cm_options.faults.refuse_dsp_block = 5;
             o.cm_options.faults.refuse_dsp_count = 2;
         }
     }},
    {"refusals without end", "FF-F--F", {2, 2, 0, 2, 0, 0, 2},
     [](Job j, sim::DevSimOptions &o) {
         o.master_faults.refuse_requests = 1000000;
         if (j == DSP) {
             o.cm_options.faults.refuse_dsp_block = 5;
             o.cm_options.faults.refuse_dsp_count = 1000000;
         }
     }},
    {"the line goes away mid-transfer", "FFFFFFF", {6, 6, 2, 3, 1, 1, 6},
     [](Job j, sim::DevSimOptions &o) { o.hangup_after_bytes = kMidHostByte[j]; }},
    // Every probe's write then fails at once: the wait must still sleep out its 20 s.
    {"the line goes away during the ready wait", "---F--F", {0, 0, 0, 21, 0, 0, 21},
     [](Job, sim::DevSimOptions &o) { o.cm_options.faults.hangup_at_probe = 1; }},
    {"the reset acknowledge never comes", "FFF---F", {21, 21, 53, 0, 0, 0, 21},
     [](Job j, sim::DevSimOptions &o) {
         o.master_faults.silent = true;
         if (j == CM)
             o.cm_options.faults.bootrom_silent = true;
     }},
};
constexpr int kFaultCount = int(sizeof kFaults / sizeof kFaults[0]);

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

// Every blob of a state folder, by name.
std::map<QString, QByteArray> state_of(const QString &dir)
{
    std::map<QString, QByteArray> out;
    for (const QFileInfo &fi : QDir(dir).entryInfoList(QDir::Files)) {
        QFile f(fi.filePath());
        if (f.open(QIODevice::ReadOnly))
            out[fi.fileName()] = f.readAll();
    }
    return out;
}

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

// Runs the cells in their order, many at a time.
void run_all(std::vector<Cell> &cells)
{
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < kParallelCells; ++i)
        pool.emplace_back([&] {
            for (size_t k; (k = next++) < cells.size();)
                run_cell(cells[k]);
        });
    for (std::thread &t : pool)
        t.join();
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
            if (kFaults[f].outcome[j] != '-') {
                Cell c;
                c.fault = f;
                c.job = Job(j);
                cells.push_back(c);
            }
    auto length = [](const Cell &c) { return kTypicalS[c.job] + kFaults[c.fault].wait_s[c.job]; };
    std::stable_sort(cells.begin() + kJobs, cells.end(),
                     [&](const Cell &a, const Cell &b) { return length(a) > length(b); });
    run_all(cells);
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
