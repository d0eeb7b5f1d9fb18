// Production records: what they cost and whether the pool holds under load.
//
//   torvane-records-bench draw [--db ADDRESS] [--count 1000] [--processes 4]
//     Fills a store with COUNT new serial numbers, then releases PROCESSES
//     copies of itself at once, each drawing (a job row, then draw_serial, as
//     torvane-flash does) until the pool is empty. Every number must come out
//     exactly once. Without --db: a fresh SQLite file; a store given must
//     hold no free numbers yet.
//   torvane-records-bench download [--runs N] [--full]
//     One paced torvane-devsim; torvane-flash downloads a CM image (--full:
//     Master, CM and DSP as the station bench) N pairs of times, without and
//     with --records on one SQLite file, and every recorded run must have
//     left a finished OK record.
//
// Exit status 1 when a check fails.
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_common.h"
#include "records/records_db.h"

using torvane::JobRecord;
using torvane::PoolCounts;
using torvane::RecordFilter;
using torvane::RecordsAddress;
using torvane::RecordsDb;
using torvane::RecordsStatus;

namespace {

using Clock = std::chrono::steady_clock;

qint64 now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

std::string self_path()
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

std::string make_dir(const char *name)
{
    std::string t = std::string("/tmp/") + name + ".XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

bool open_store(RecordsDb &db, const QString &text)
{
    RecordsAddress address;
    QString why;
    if (torvane::parse_records_address(text, &address, &why) != RecordsStatus::Ok) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        return false;
    }
    if (db.open(address) != RecordsStatus::Ok) {
        std::fprintf(stderr, "%s\n", qPrintable(db.error()));
        return false;
    }
    return true;
}

// ---- draw ----

// A child: opens the store, says it is ready, waits for the release (the
// parent closes the pipe) and draws until the pool is empty. Prints
// "NUMBER MICROSECONDS" per draw, then "last NS" (its last number's) and
// "end NS" (when it found the pool empty), steady clock.
int draw_worker(const QString &address, const QString &name, int releaseFd, int readyFd)
{
    RecordsDb db(QStringLiteral("draw"));
    if (!open_store(db, address))
        return 3;
    const char ready = 'r';
    if (write(readyFd, &ready, 1) != 1)
        return 3;
    close(readyFd);
    char c;
    while (read(releaseFd, &c, 1) > 0) {
    }
    int status = 0;
    qint64 last = 0;
    for (;;) {
        const qint64 t0 = now_ns();
        JobRecord job;
        job.kind = QStringLiteral("write-serial");
        job.startedAt = QDateTime::currentDateTimeUtc();
        job.station = QStringLiteral("records-bench");
        job.port = name;
        qint64 id = 0;
        if (db.begin_job(job, &id) != RecordsStatus::Ok) {
            std::fprintf(stderr, "%s: begin_job: %s\n", qPrintable(name), qPrintable(db.error()));
            status = 3;
            break;
        }
        QString number;
        const RecordsStatus s = db.draw_serial(id, job.station, name, &number);
        if (s == RecordsStatus::PoolEmpty)
            break;
        if (s != RecordsStatus::Ok) {
            std::fprintf(stderr, "%s: draw_serial: %s\n", qPrintable(name), qPrintable(db.error()));
            status = 3;
            break;
        }
        last = now_ns();
        std::printf("%s %lld\n", qPrintable(number), (long long)((last - t0) / 1000));
    }
    std::printf("last %lld\nend %lld\n", (long long)last, (long long)now_ns());
    return status;
}

struct WorkerResult {
    std::vector<std::string> numbers;
    std::vector<double> draw_ms;
    qint64 last_ns = 0, end_ns = 0;
    int exit_code = -1;
    std::string err;
};

WorkerResult read_worker(const std::string &out, const std::string &err)
{
    WorkerResult r;
    QFile f(QString::fromStdString(out));
    if (f.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : f.readAll().split('\n')) {
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() != 2)
                continue;
            if (parts[0] == "end") {
                r.end_ns = parts[1].toLongLong();
            } else if (parts[0] == "last") {
                r.last_ns = parts[1].toLongLong();
            } else {
                r.numbers.push_back(parts[0].toStdString());
                r.draw_ms.push_back(parts[1].toDouble() / 1000);
            }
        }
    }
    QFile e(QString::fromStdString(err));
    if (e.open(QIODevice::ReadOnly))
        r.err = e.readAll().trimmed().toStdString();
    return r;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

int draw_bench(QString address, int count, int processes)
{
    const std::string dir = make_dir("torvane-records-bench");
    if (dir.empty()) {
        std::perror("mkdtemp");
        return 1;
    }
    const bool fresh = address.isEmpty();
    if (fresh)
        address = QString::fromStdString(dir + "/records.db");

    // Numbers unique to this run, so a given store can be used again; 12 bytes
    // as a device holds.
    const unsigned run = unsigned(getpid() ^ unsigned(time(nullptr))) % (36u * 36 * 36 * 36);
    const QString prefix = QStringLiteral("RB") + QString::number(run, 36).rightJustified(4, QLatin1Char('0')).toUpper();
    QStringList numbers;
    for (int i = 0; i < count; ++i)
        numbers << prefix + QString::number(i).rightJustified(6, QLatin1Char('0'));

    PoolCounts before;
    {
        RecordsDb db(QStringLiteral("setup"));
        if (!open_store(db, address) || db.pool_counts(&before) != RecordsStatus::Ok) {
            std::fprintf(stderr, "%s\n", qPrintable(db.error()));
            return 1;
        }
        if (before.free != 0) {
            std::fprintf(stderr, "the store already holds %lld free numbers: give one without\n", (long long)before.free);
            return 1;
        }
        int added = 0, present = 0;
        if (db.import_serials(numbers, &added, &present) != RecordsStatus::Ok || added != count) {
            std::fprintf(stderr, "import: %d added, %d present: %s\n", added, present, qPrintable(db.error()));
            return 1;
        }
    }
    std::printf("store: %s (%s)\n", qPrintable(fresh ? QStringLiteral("a fresh SQLite file") : QStringLiteral("given")),
                qPrintable(address.section(QLatin1Char('?'), 0, 0)));
    std::printf("%d numbers %s..., %d processes drawing at once; a draw = a job row + draw_serial\n", count,
                qPrintable(prefix), processes);

    // Children inherit the release pipe's read end and the ready pipe's write
    // end only; closing the release end frees them all at once.
    int release[2], ready[2];
    if (pipe(release) != 0 || pipe(ready) != 0) {
        std::perror("pipe");
        return 1;
    }
    fcntl(release[1], F_SETFD, FD_CLOEXEC);
    fcntl(ready[0], F_SETFD, FD_CLOEXEC);
    const std::string self = self_path();
    std::vector<pid_t> pids;
    for (int i = 0; i < processes; ++i) {
        const std::string base = dir + "/draw" + std::to_string(i);
        pids.push_back(torvane::bench::spawn_to_files({self, "draw-worker", address.toStdString(), "proc" + std::to_string(i),
                                                       std::to_string(release[0]), std::to_string(ready[1])},
                                                      base + ".out", base + ".err"));
    }
    close(release[0]);
    close(ready[1]);
    int readyCount = 0;
    char c;
    while (readyCount < processes && read(ready[0], &c, 1) == 1)
        ++readyCount;
    const qint64 released = now_ns();
    close(release[1]);

    std::vector<WorkerResult> results;
    bool ok = readyCount == processes;
    for (int i = 0; i < processes; ++i) {
        int status = 0;
        if (pids[size_t(i)] > 0)
            waitpid(pids[size_t(i)], &status, 0);
        const std::string base = dir + "/draw" + std::to_string(i);
        WorkerResult r = read_worker(base + ".out", base + ".err");
        r.exit_code = pids[size_t(i)] > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        results.push_back(r);
    }

    QHash<QString, int> got;
    std::vector<double> all_ms;
    qint64 last_end = released, last_number = released;
    for (size_t i = 0; i < results.size(); ++i) {
        const WorkerResult &r = results[i];
        for (const std::string &n : r.numbers)
            ++got[QString::fromStdString(n)];
        all_ms.insert(all_ms.end(), r.draw_ms.begin(), r.draw_ms.end());
        last_end = std::max(last_end, r.end_ns);
        last_number = std::max(last_number, r.last_ns);
        std::printf("process %zu: %zu draws, median %.2f ms, max %.1f ms, done %.3f s after the release, exit %d%s%s\n",
                    i, r.numbers.size(), torvane::bench::median(r.draw_ms),
                    r.draw_ms.empty() ? 0.0 : *std::max_element(r.draw_ms.begin(), r.draw_ms.end()),
                    double(r.end_ns - released) / 1e9, r.exit_code, r.exit_code ? ": " : "", r.exit_code ? r.err.c_str() : "");
        ok = ok && r.exit_code == 0;
    }
    int duplicates = 0, lost = 0, foreign = 0;
    for (const QString &n : numbers) {
        const int k = got.value(n);
        lost += k == 0 ? 1 : 0;
        duplicates += k > 1 ? k - 1 : 0;
    }
    foreign = got.size() - (count - lost);
    PoolCounts after;
    {
        RecordsDb db(QStringLiteral("check"));
        if (!open_store(db, address) || db.pool_counts(&after) != RecordsStatus::Ok)
            ok = false;
    }
    // Draws per second up to the last number; a process still waiting for
    // the lock then learns the pool is empty a little later.
    const double wall = double(last_number - released) / 1e9;
    std::printf("wall (release to the last number drawn): %.3f s, %.0f draws/s; all processes done after %.3f s\n",
                wall, wall > 0 ? count / wall : 0.0, double(last_end - released) / 1e9);
    std::printf("per draw: median %.2f ms, 99th percentile %.1f ms, max %.1f ms\n", torvane::bench::median(all_ms),
                percentile(all_ms, 0.99), all_ms.empty() ? 0.0 : *std::max_element(all_ms.begin(), all_ms.end()));
    std::printf("numbers drawn: %d distinct of %d; duplicates %d, lost %d, not imported %d\n", int(got.size()), count,
                duplicates, lost, foreign);
    std::printf("pool counts after: %lld free, %lld taken (%lld new)\n", (long long)after.free, (long long)after.taken,
                (long long)(after.taken - before.taken));
    const bool counted = after.free == 0 && after.taken - before.taken == count;
    ok = ok && duplicates == 0 && lost == 0 && foreign == 0 && counted;
    std::printf("%s (files in %s)\n", ok ? "PASS" : "FAIL", dir.c_str());
    return ok ? 0 : 1;
}

// ---- download ----

using namespace torvane::bench;

// The newest job in the store, if it is the `expected`-th and ended OK with
// every image ok.
bool last_record_ok(const QString &store, int expected, QString *why)
{
    RecordsDb db(QStringLiteral("check"));
    QVector<JobRecord> jobs;
    if (!open_store(db, store) || db.find(RecordFilter(), &jobs) != RecordsStatus::Ok) {
        *why = db.error();
        return false;
    }
    if (jobs.size() != expected) {
        *why = QStringLiteral("%1 records, %2 expected").arg(jobs.size()).arg(expected);
        return false;
    }
    const JobRecord &j = jobs.last();
    bool images = !j.images.isEmpty();
    for (const torvane::ImageRecord &i : j.images)
        images = images && i.result == QLatin1String("ok");
    if (!j.finished() || j.result != QLatin1String("OK") || j.kind != QLatin1String("download") || !images) {
        *why = QStringLiteral("job %1: %2, result \"%3\"").arg(j.id).arg(j.finished() ? "finished" : "unfinished", j.result);
        return false;
    }
    return true;
}

int download_bench(int pairs, bool full)
{
    const std::string d = make_dir("torvane-records-bench");
    if (d.empty()) {
        std::perror("mkdtemp");
        return 1;
    }
    // As the station bench: the DSP image is the smallest that holds its
    // trailer word, its 12 header bytes adding up to 731.
    Bytes dsp = pattern(31951, 11);
    for (int i = 0; i < 12; ++i)
        dsp[size_t(i)] = (unsigned char)(i < 11 ? 61 : 731 - 61 * 11);
    if (!write_file(d + "/master.bin", pattern(128 * 1024, 3)) || !write_file(d + "/cm.bin", pattern(128 * 1024, 4))
        || !write_file(d + "/dsp.bin", dsp))
        return 1;
    const std::string link = d + "/ttyST0";
    int sims = 0;
    auto start_sim = [&] {
        unlink(link.c_str());
        const std::string log = d + "/sim" + std::to_string(sims++);
        const pid_t pid = torvane::bench::spawn_to_files(
            {TORVANE_DEVSIM_PATH, "--link", link, "--state", d + "/state", "--pace"}, log + ".out", log + ".err");
        for (int tries = 0; tries < 100 && access(link.c_str(), F_OK) != 0; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return pid;
    };
    // On a shared machine a simulator can be killed from outside; such a
    // pair is run again on a new one rather than counted.
    auto sim_gone = [](pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) != pid)
            return false;
        std::printf("the simulator is gone (%s %d): the pair is run again on a new one\n",
                    WIFSIGNALED(status) ? "signal" : "exit", WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
        return true;
    };
    pid_t sim = start_sim();

    // One file for every recorded run, as a station keeps it; made before the
    // first, so that no run pays for creating the tables.
    const QString store = QString::fromStdString(d + "/records.db");
    {
        RecordsDb db(QStringLiteral("setup"));
        if (!open_store(db, store))
            return 1;
    }
    std::vector<std::string> args{TORVANE_FLASH_PATH, "--port", link, "--cm", d + "/cm.bin"};
    if (full)
        args.insert(args.end(), {"--master", d + "/master.bin", "--dsp", d + "/dsp.bin"});
    std::vector<std::string> recorded = args;
    recorded.insert(recorded.end(), {"--records", store.toStdString()});
    std::printf("job: %s at 115200 bit/s, paced; %d pairs, order without/with then with/without in turn\n",
                full ? "Master 128 KiB (kinetis), CM 128 KiB, DSP 31951 bytes" : "CM 128 KiB", pairs);
    std::printf("records: one SQLite file for all runs, %s\n", qPrintable(store));

    bool ok = true;
    int records = 0, recordsOk = 0;
    std::vector<double> without, with, diffs, cpuWithout, cpuWith;
    int redone = 0;
    for (int p = 0; p < pairs; ++p) {
        Run r[2];
        const int recordsOkBefore = recordsOk;
        const bool okBefore = ok;
        for (int k = 0; k < 2; ++k) {
            const bool rec = (p % 2 == 0) == (k == 1);
            const std::string base = d + "/run" + std::to_string(p) + (rec ? "-with" : "-without");
            r[rec ? 1 : 0] = run_flash(rec ? recorded : args, base + ".out", base + ".err");
            ok = ok && r[rec ? 1 : 0].exit_code == 0;
            if (rec) {
                QString why;
                if (last_record_ok(store, ++records, &why)) {
                    ++recordsOk;
                } else {
                    std::printf("pair %d: the record is not right: %s\n", p + 1, qPrintable(why));
                    ok = false;
                }
            }
        }
        if (sim_gone(sim) && redone < 5) {
            ++redone;
            sim = start_sim();
            // Its record, if any, stays in the store, good or not.
            QVector<JobRecord> jobs;
            RecordsDb db(QStringLiteral("count"));
            if (open_store(db, store) && db.find(RecordFilter(), &jobs) == RecordsStatus::Ok)
                records = int(jobs.size());
            recordsOk = recordsOkBefore;
            ok = okBefore;
            --p;
            continue;
        }
        without.push_back(r[0].wall_s);
        with.push_back(r[1].wall_s);
        diffs.push_back(r[1].wall_s - r[0].wall_s);
        cpuWithout.push_back(r[0].cpu_s);
        cpuWith.push_back(r[1].cpu_s);
        std::printf("pair %2d: without %.3f s (cpu %.3f s, exit %d), with %.3f s (cpu %.3f s, exit %d), with - without %+.3f s\n",
                    p + 1, r[0].wall_s, r[0].cpu_s, r[0].exit_code, r[1].wall_s, r[1].cpu_s, r[1].exit_code, diffs.back());
        std::fflush(stdout);
    }
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    using torvane::bench::median;
    std::printf("median wall: without %.3f s, with %.3f s\n", median(without), median(with));
    std::printf("median cpu of torvane-flash: without %.3f s, with %.3f s\n", median(cpuWithout), median(cpuWith));
    std::printf("with - without, per pair: median %+.3f s, min %+.3f s, max %+.3f s\n", median(diffs),
                *std::min_element(diffs.begin(), diffs.end()), *std::max_element(diffs.begin(), diffs.end()));
    std::printf("records: %d finished OK of %d runs with records\n", recordsOk, pairs);
    if (redone)
        std::printf("pairs run again after the simulator was killed: %d\n", redone);
    std::printf("%s (files in %s)\n", ok ? "PASS" : "FAIL", d.c_str());
    return ok ? 0 : 1;
}

int usage()
{
    std::fprintf(stderr, "usage: torvane-records-bench draw [--db ADDRESS] [--count N] [--processes N]\n"
                         "       torvane-records-bench download [--runs N] [--full]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    // Qt SQL loads its drivers through the application's plugin paths.
    QCoreApplication app(argc, argv);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "draw-worker" && argc == 6)
        return draw_worker(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), std::atoi(argv[4]),
                           std::atoi(argv[5]));
    QString db;
    int count = 1000, processes = 4, runs = 5;
    bool full = false;
    for (int i = 2; i < argc; ++i) {
        const bool more = i + 1 < argc;
        if (!std::strcmp(argv[i], "--db") && more)
            db = QString::fromLocal8Bit(argv[++i]);
        else if (!std::strcmp(argv[i], "--count") && more)
            count = std::max(1, std::min(999999, std::atoi(argv[++i])));
        else if (!std::strcmp(argv[i], "--processes") && more)
            processes = std::max(1, std::min(64, std::atoi(argv[++i])));
        else if (!std::strcmp(argv[i], "--runs") && more)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--full"))
            full = true;
        else
            return usage();
    }
    if (mode == "draw")
        return draw_bench(db, count, processes);
    if (mode == "download")
        return download_bench(runs, full);
    return usage();
}
