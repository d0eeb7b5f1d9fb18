// Every job against every fault of the line and the device, in virtual time:
// the worker against the simulator's own device model, over a port whose far
// end it is. Each cell must end within its fault's longest wait of a clean
// run, fail with the verdict both front ends give (or recover to exactly the
// memory of a clean run), close its port and never spin.
#include <QtTest>

#include <QTemporaryDir>

#include <cstring>

#include "device_line.h"
#include "fault_table.h"
#include "message_log.h"
#include "sim_device.h"
#include "test_bytes.h"
#include "runlog/job_outcome.h"
#include "session/job_session.h"
#include "worker/cancel.h"
#include "worker/master_thread.h"

using namespace torvane;
using namespace torvane::faults;

namespace {

// Real time a cell may take: it only computes.
constexpr unsigned long kCellLimitMs = 120000;

struct Cell {
    int fault = 0;
    Job job = MasterKinetis;
    // Results.
    QString problem; // why the run could not be made
    bool ok = false;
    bool successShown = false; // "Download OK!!" in either front end
    int64_t ms = 0;            // on the virtual clock
    int openPorts = 0;
    long mostCallsAtOnce = 0;
    QString number; // read
    QStringList messages;
    std::map<QString, QByteArray> state;
};

void set_up(Job job, const QTemporaryDir &dir, JobSettings &s, SerialRequest &r)
{
    const QString m = dir.filePath("master.bin"), c = dir.filePath("cm.bin"), d = dir.filePath("dsp.bin");
    switch (job) {
    case MasterKinetis:
    case MasterS08: s.MasterEnable = true, s.MasterPath = m; break;
    case CM: s.CMEnable = true, s.CMPath = c; break;
    case DSP: s.DSPEnable = true, s.DSPPath = d; break;
    case SerialRead: r.ReadRequest = true; break;
    case SerialWrite:
        r.WriteRequest = true;
        r.SerialLength = 7;
        std::memcpy(r.SerialBuffer, "SN-0042", 7);
        break;
    default:
        s.MasterEnable = s.CMEnable = s.DSPEnable = true;
        s.MasterPath = m, s.CMPath = c, s.DSPPath = d;
    }
}

void run_cell(Cell &cell)
{
    QTemporaryDir dir;
    const bool s08 = cell.job == MasterS08;
    if (!dir.isValid() || write_file(dir, "master.bin", pattern(s08 ? 0x10000 : 0x8000, 1)).isEmpty() ||
        write_file(dir, "cm.bin", pattern(5000, 5)).isEmpty() || write_file(dir, "dsp.bin", dsp_image()).isEmpty()) {
        cell.problem = "cannot write the images";
        return;
    }
    sim::ModelOptions o;
    o.master_preset = s08 ? "s08" : "kinetis";
    kFaults[cell.fault].apply(cell.job, o);
    VirtualClock clock;
    DeviceLine line(clock, o, dir.filePath("state").toStdString());
    if (!line.error().empty()) {
        cell.problem = QString::fromStdString(line.error());
        return;
    }

    JobSettings settings;
    SerialRequest request;
    set_up(cell.job, dir, settings, request);
    const JobKind kind = job_kind(request);
    MasterThread worker;
    worker.set_clock(&clock);
    worker.set_port_opener(line.opener());
    MessageLog log(worker);
    const int64_t start = clock.now_ms();
    if (!worker.start_job("COM3", 9600, &settings, &request) || !worker.wait(kCellLimitMs)) {
        cell.problem = "the job did not end";
        return;
    }
    cell.ms = clock.now_ms() - start;
    cell.openPorts = line.open_ports();
    cell.mostCallsAtOnce = line.most_calls_at_once();
    cell.number = serial_number_of(request);
    cell.messages = log.lines;
    cell.state = state_of(dir.filePath("state"));

    // The verdict as both front ends reach it: the worker's messages, in order,
    // through one job session.
    JobSetup setup;
    setup.kind = kind;
    CancelFlag cancel;
    JobSession session(setup, cancel, nullptr);
    for (const QString &m : log.lines) {
        const QStringList w = m.split(' ');
        if (w[0] == "status")
            session.status(w[1].toInt());
        else if (w[0] == "popup")
            session.popup(char(w[1].toInt()));
        else if (w[0] == "chip") {
            session.chip(w[1].toInt());
            cell.successShown = cell.successShown || session.download_ok_due(w[1].toInt()); // the window's box
        }
    }
    cell.ok = session.ok(request);
    // torvane-flash's line.
    cell.successShown = cell.successShown ||
                        (setup.kind == JobKind::Download && !session.failure_seen() && session.chip_seen());
}

} // namespace

class TestFaultModel : public QObject {
    Q_OBJECT
private slots:
    void matrix();
};

void TestFaultModel::matrix()
{
    std::vector<Cell> cells;
    for (int f = 0; f < kFaultCount; ++f)
        for (int j = 0; j < kJobs; ++j)
            if (kFaults[f].outcome[j] != '-') {
                Cell c;
                c.fault = f;
                c.job = Job(j);
                cells.push_back(c);
            }
    // Every cell on its own worker, as many at once as there are processors.
    run_cells(cells, std::max(1, QThread::idealThreadCount()), run_cell);
    // The clean runs come first: their memory is what a recovered run must
    // hold, their time the base of every bound.
    const std::vector<Cell> base(cells.begin(), cells.begin() + kJobs);

    QStringList problems;
    for (const Cell &c : cells) {
        const Fault &f = kFaults[c.fault];
        const QString where = QString("%1 / %2: ").arg(f.name, kJobNames[c.job]);
        const QString said = "\n" + c.messages.join(", ").right(600);
        if (!c.problem.isEmpty()) {
            problems << where + c.problem;
            continue;
        }
        const char want = f.outcome[c.job];
        const bool recovers = want == 'O' || want == 'X';
        if (recovers) {
            if (!c.ok)
                problems << where + "did not succeed" + said;
            else if ((c.state == base[c.job].state) != (want == 'O'))
                problems << where + (want == 'O' ? "device memory differs from a clean run" : "device memory right");
            else if (c.job == SerialRead && c.number != base[c.job].number)
                problems << where + QString("read %1, not %2").arg(c.number, base[c.job].number);
        } else {
            if (c.ok)
                problems << where + "did not fail" + said;
            if (c.successShown)
                problems << where + "\"Download OK!!\" after a failure";
        }
        const int64_t allowedMs = base[c.job].ms + f.wait_s[c.job] * 1000;
        if (c.ms > allowedMs)
            problems << where + QString("took %1 ms, allowed %2 ms").arg(c.ms).arg(allowedMs);
        if (c.openPorts != 0)
            problems << where + QString("%1 port(s) left open").arg(c.openPorts);
        if (c.mostCallsAtOnce >= DeviceLine::kSpinCalls)
            problems << where + QString("spun: %1 calls into the port with no time passing").arg(c.mostCallsAtOnce);
    }
    // What each cell did, on the virtual clock.
    QString table = "| fault |";
    for (const char *name : kJobNames)
        table += QString(" %1 |").arg(name);
    for (int f = 0, k = 0; f < kFaultCount; ++f) {
        table += QString("\n| %1 |").arg(kFaults[f].name);
        for (int j = 0; j < kJobs; ++j) {
            if (kFaults[f].outcome[j] == '-') {
                table += " — |";
                continue;
            }
            const Cell &c = cells[size_t(k++)];
            table += QString(" %1 %2 s |").arg(c.ok ? "OK" : "Fail").arg(c.ms / 1000.0, 0, 'f', 1);
        }
    }
    qInfo("%s", qPrintable(table));
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join("\n---\n")));
}

QTEST_GUILESS_MAIN(TestFaultModel)
#include "test_fault_model.moc"
