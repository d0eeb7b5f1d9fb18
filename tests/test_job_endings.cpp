// One verdict for one job, whichever front end ran it: each way a job can end
// is run through torvane-flash and through the window against the simulated
// device, and every place that tells the outcome (the CLI's lines, exit code
// and JSON, the window's label, boxes and info line, each run log) must say
// the same.
#include <QtTest>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>

#include <csignal>

#include "cli/station.h"
#include "sim/devsim.h"
#include "ui/main_dialog.h"
#include "run_log_text.h"
#include "sim_device.h"
#include "slow_build.h"
#include "test_bytes.h"
#include "window_fixture.h"

using namespace torvane;

namespace {

const int kJobTimeoutMs = slow_ms(90000);
// How often the device's frame log is looked at for the moment of a stop.
constexpr int kFramePollMs = 5;

// Frames that mark where a job is: the Master let into its loader, the CM's
// and the DSP's phases begun, and the tail's first frame (out of download mode).
const QString kMasterLoaderFrame = "AA 37 42 DF";
const QString kCmBootFrame = "AA 91 44 7F"; // the CM let into its boot ROM
const QString kTailFirstFrame = "AA 2A 80 00";

enum class Fault { None, MasterRefuses, CmNak, DspRefuses, EmptySerialReply, NoPort };
enum class Job { Download, Read, Write };

struct Ending {
    Job job = Job::Download;
    QStringList processors; // "master", "cm", "dsp"
    Fault fault = Fault::None;
    QString stopAt; // a frame: stop the job once the device has taken it; empty: no stop
    bool ok = false;
};

} // namespace

Q_DECLARE_METATYPE(Ending)

namespace {

void apply(const Ending &e, sim::DevSimOptions &o)
{
    // At wire speed a phase lasts long enough to be stopped inside it.
    if (!e.stopAt.isEmpty())
        o.pace_baud = sim::kDefaultPaceBaud;
    switch (e.fault) {
    case Fault::None:
    case Fault::NoPort: break;
    case Fault::MasterRefuses: o.master_faults.refuse_requests = 1000000; break;
    case Fault::CmNak: o.cm_options.faults.nak_cm_block = 3; break;
    case Fault::DspRefuses:
        o.cm_options.faults.refuse_dsp_block = 5;
        o.cm_options.faults.refuse_dsp_count = 1000000;
        break;
    case Fault::EmptySerialReply: o.cm_options.faults.empty_serial_reply = true; break;
    }
}

bool seen(const SimDevice &dev, const QString &frame) { return dev.frames().contains(frame); }

// Each thread of process `pid` as "name: blocks SIGINT and SIGTERM" or
// "name: takes a stop", from /proc.
QStringList stop_signal_routes(qint64 pid)
{
    QStringList routes;
    const QString tasks = QString("/proc/%1/task").arg(pid);
    for (const QString &tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + '/' + tid + "/comm"), status(tasks + '/' + tid + "/status");
        if (!comm.open(QIODevice::ReadOnly) || !status.open(QIODevice::ReadOnly))
            continue;
        quint64 blocked = 0;
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("SigBlk:"))
                blocked = line.mid(7).trimmed().toULongLong(nullptr, 16);
        const quint64 stops = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
        routes << QString::fromUtf8(comm.readAll().trimmed())
                      + ((blocked & stops) == stops ? ": blocks SIGINT and SIGTERM" : ": takes a stop");
    }
    return routes;
}

// What one front end said about the job, in the words each place uses.
struct Said {
    QStringList verdicts; // "OK" or "FAIL" from each place, named: "exit code: FAIL"
    QString detail;       // for a failure's message
    bool logSaysStopped = false; // its run log names the stop and no processor failed by it
    QString logEnd;
};

// A stopped job's log says so, and calls the processors it cut short
// STOPPED rather than blaming the device.
bool log_says_stopped(const QStringList &lines)
{
    bool stopLine = false;
    for (const QString &l : lines) { // the log's end has no time stamps
        if (l.startsWith("Stopped: "))
            stopLine = true;
        if (l.startsWith("Processor ") && l.contains(": FAIL,"))
            return false;
    }
    return stopLine;
}

QString ok_or_fail(bool ok) { return ok ? QStringLiteral("OK") : QStringLiteral("FAIL"); }

} // namespace

class TestJobEndings : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void sameVerdictEverywhere_data();
    void sameVerdictEverywhere();
    void stopReachesARunningThread();

private:
    Said run_cli(const Ending &e, SimDevice &dev);
    Said run_window(const Ending &e, SimDevice &dev);
    QString image(const QString &processor) const;

    QTemporaryDir tmp;
};

void TestJobEndings::initTestCase()
{
    QVERIFY(tmp.isValid());
    QVERIFY(QDir::setCurrent(tmp.path()));
    qunsetenv("TORVANE_EXTRA_PORTS");
    QVERIFY(!write_file(tmp, "m.bin", QByteArray(0x4800, '\x33')).isEmpty());
    QVERIFY(!write_file(tmp, "c.bin", pattern(8192, 2)).isEmpty());
    QVERIFY(!write_file(tmp, "d.bin", dsp_image()).isEmpty());
}

QString TestJobEndings::image(const QString &processor) const
{
    return tmp.filePath(processor == "master" ? "m.bin" : processor == "cm" ? "c.bin" : "d.bin");
}

void TestJobEndings::sameVerdictEverywhere_data()
{
    QTest::addColumn<Ending>("ending");
    auto row = [](const char *name, Job job, QStringList processors, Fault fault, QString stopAt, bool ok) {
        QTest::newRow(name) << Ending{job, processors, fault, stopAt, ok};
    };
    const QStringList all{"master", "cm", "dsp"};
    row("all three programmed", Job::Download, all, Fault::None, "", true);
    row("Master refuses every request", Job::Download, all, Fault::MasterRefuses, "", false);
    row("CM block refused by the loader", Job::Download, {"cm", "dsp"}, Fault::CmNak, "", false);
    row("DSP block refused without end", Job::Download, {"dsp"}, Fault::DspRefuses, "", false);
    row("stopped in the Master's phase", Job::Download, {"master", "cm"}, Fault::None, kMasterLoaderFrame, false);
    row("stopped in the CM's phase", Job::Download, {"cm", "dsp"}, Fault::None, kCmBootFrame, false);
    row("stopped in the tail", Job::Download, {"cm"}, Fault::None, kTailFirstFrame, false);
    row("port not opened", Job::Download, {"cm"}, Fault::NoPort, "", false);
    row("serial number read", Job::Read, {}, Fault::None, "", true);
    row("serial number read, no number in the answer", Job::Read, {}, Fault::EmptySerialReply, "", false);
    row("serial number written", Job::Write, {}, Fault::None, "", true);
    row("serial number written, nothing read back", Job::Write, {}, Fault::EmptySerialReply, "", false);
}

Said TestJobEndings::run_cli(const Ending &e, SimDevice &dev)
{
    Said said;
    const QString log = dev.dir.filePath("cli.log");
    QStringList args{"--port", e.fault == Fault::NoPort ? dev.dir.filePath("ttyABSENT") : dev.link, "--json",
                     "--log", log};
    for (const QString &p : e.processors)
        args << "--" + p << image(p);
    if (e.job == Job::Read)
        args << "--read-serial";
    if (e.job == Job::Write)
        args << "--write-serial" << "SN-0042";
    QProcess p;
    p.start(QStringLiteral(TORVANE_FLASH_PATH), args);
    if (!p.waitForStarted()) {
        said.detail = "torvane-flash did not start";
        return said;
    }
    if (!e.stopAt.isEmpty()) {
        QElapsedTimer waited;
        waited.start();
        while (!seen(dev, e.stopAt) && p.state() == QProcess::Running && waited.elapsed() < kJobTimeoutMs)
            p.waitForFinished(kFramePollMs);
        if (p.state() == QProcess::Running)
            ::kill(pid_t(p.processId()), SIGINT);
    }
    if ((p.state() != QProcess::NotRunning && !p.waitForFinished(kJobTimeoutMs))
        || p.exitStatus() != QProcess::NormalExit) {
        said.detail = "torvane-flash did not end";
        return said;
    }
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    const QString err = QString::fromUtf8(p.readAllStandardError());
    said.detail = out + err;
    const QStringList lines = out.split('\n', Qt::SkipEmptyParts);
    said.verdicts << "CLI exit code: " + ok_or_fail(p.exitCode() == 0);
    for (const QString &l : lines) {
        if (l == "Ready" || l == "Fail")
            said.verdicts << "CLI end line: " + ok_or_fail(l == "Ready");
        if (l.startsWith("Result: "))
            said.verdicts << "CLI Result: line: " + l.mid(8);
    }
    const QJsonObject json = QJsonDocument::fromJson(lines.value(lines.size() - 1).toUtf8()).object();
    said.verdicts << "CLI JSON: " + json.value("result").toString("(none)");
    const QStringList logLines = read_log_lines(log);
    said.verdicts << "CLI log: " + (logLines.isEmpty() ? QString("(none)") : logLines.last().mid(8));
    said.logSaysStopped = log_says_stopped(logLines);
    said.logEnd = logLines.mid(logLines.size() - 8).join('\n');
    return said;
}

Said TestJobEndings::run_window(const Ending &e, SimDevice &dev)
{
    Said said;
    QFile::remove(tmp.filePath("Save.ini"));
    QDir(tmp.filePath("logs")).removeRecursively();
    {
        QSettings ini(tmp.filePath("Save.ini"), QSettings::IniFormat);
        for (const char *p : {"master", "cm", "dsp"}) {
            const QString key = QString::fromLatin1(p).toUpper();
            ini.setValue("ENABLE_STATE/" + key, e.processors.contains(p));
            ini.setValue("FILE_PATH/" + key, image(p));
        }
    }
    qputenv("TORVANE_EXTRA_PORTS", dev.link.toLocal8Bit());
    MainDialog dlg;
    dlg.show();
    auto *ports = child<QComboBox>(dlg, "ComPort_comboBox");
    if (e.fault == Fault::NoPort)
        ports->clear();
    else
        ports->setCurrentIndex(ports->findText(dev.link));
    ModalAnswerer answerer;
    answerer.handler = [](QWidget *w) {
        // The close question: yes, stop the job.
        auto *box = qobject_cast<QMessageBox *>(w);
        if (!box || !box->button(QMessageBox::Yes))
            return false;
        box->button(QMessageBox::Yes)->click();
        return true;
    };
    auto *serial = child<QLineEdit>(dlg, "Serial_lineEdit");
    QString button = "Process_pushButton";
    if (e.job == Job::Read)
        button = "Serial_Read_pushButton";
    if (e.job == Job::Write) {
        serial->setText("SN-0042");
        button = "Serial_Write_pushButton";
    }
    auto *process = child<QPushButton>(dlg, "Process_pushButton");
    // The job runs while Process is off; a stopped job closes the window at its end.
    auto running = [&] { return !process->isEnabled() && dlg.isVisible(); };
    child<QPushButton>(dlg, qPrintable(button))->click();
    QElapsedTimer waited;
    waited.start();
    if (!e.stopAt.isEmpty()) {
        while (!seen(dev, e.stopAt) && running() && waited.elapsed() < kJobTimeoutMs)
            QTest::qWait(kFramePollMs);
        if (running())
            dlg.close();
    }
    while (running() && waited.elapsed() < kJobTimeoutMs)
        QTest::qWait(kFramePollMs);
    if (running()) {
        said.detail = "the window's job did not end";
        qunsetenv("TORVANE_EXTRA_PORTS");
        return said;
    }
    QTest::qWait(kFramePollMs); // the job's last queued signals
    const QString label = child<QLabel>(dlg, "Processing_label")->text();
    const QString info = child<QLineEdit>(dlg, "Info_lineEdit")->text();
    said.detail = "label " + label + ", info line " + info + ", boxes " + answerer.boxes.join("; ");
    switch (e.job) {
    case Job::Download:
        said.verdicts << "window label: " + ok_or_fail(label == "Ready");
        if (!e.processors.isEmpty())
            said.verdicts << "window Download OK box: "
                                 + ok_or_fail(answerer.boxes.contains("Information|Download OK!!"));
        break;
    case Job::Read: said.verdicts << "window serial field: " + ok_or_fail(!serial->text().isEmpty()); break;
    case Job::Write: said.verdicts << "window info line: " + ok_or_fail(info == "Write serial success"); break;
    }
    const QStringList logs = QDir(tmp.filePath("logs")).entryList(QDir::Files, QDir::Name);
    const QStringList logLines = logs.isEmpty() ? QStringList() : read_log_lines(tmp.filePath("logs/" + logs.last()));
    said.verdicts << "window log: " + (logLines.isEmpty() ? QString("(none)") : logLines.last().mid(8));
    said.logSaysStopped = log_says_stopped(logLines);
    said.logEnd = logLines.mid(logLines.size() - 8).join('\n');
    qunsetenv("TORVANE_EXTRA_PORTS");
    return said;
}

void TestJobEndings::sameVerdictEverywhere()
{
    QFETCH(Ending, ending);
    const QString want = ok_or_fail(ending.ok);
    for (const char *front : {"torvane-flash", "window"}) {
        SimDevice dev;
        sim::DevSimOptions o;
        apply(ending, o);
        QVERIFY(dev.start(o));
        const bool cli = QByteArray(front) == "torvane-flash";
        const Said said = cli ? run_cli(ending, dev) : run_window(ending, dev);
        QVERIFY2(!said.verdicts.isEmpty(), qPrintable(QString(front) + ": " + said.detail));
        // The stop came where the row says: the next processor was never programmed.
        if (ending.stopAt == kMasterLoaderFrame)
            QVERIFY2(dev.memory("cm_flash").isEmpty(), qPrintable(QString(front) + ": stopped after the Master's phase"));
        if (ending.stopAt == kCmBootFrame)
            QVERIFY2(dev.memory("dsp_memory").isEmpty(), qPrintable(QString(front) + ": stopped after the CM's phase"));
        for (const QString &v : said.verdicts)
            QVERIFY2(v.endsWith(": " + want),
                     qPrintable(QString("%1 says %2, not %3\n%4").arg(front, v, want, said.detail)));
        QVERIFY2(said.logSaysStopped == !ending.stopAt.isEmpty(),
                 qPrintable(QString("%1's log %2 the stop\n%3")
                                .arg(front, said.logSaysStopped ? "names" : "does not name", said.logEnd)));
    }
}

// A stop reaches a thread that runs its handler at once: not the watch for a
// second stop, asleep in read() for the whole run, where ThreadSanitizer held
// a stop until the job had ended.
void TestJobEndings::stopReachesARunningThread()
{
    SimDevice dev;
    sim::DevSimOptions o;
    o.master_faults.silent = true; // the job waits for the Master's answer
    QVERIFY(dev.start(o));
    QProcess p;
    p.start(QStringLiteral(TORVANE_FLASH_PATH), {"--port", dev.link, "--master", image("master")});
    QVERIFY(p.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(seen(dev, kMasterLoaderFrame), kJobTimeoutMs);
    const QStringList routes = stop_signal_routes(p.processId());
    QVERIFY2(routes.contains(QString(kAbandonWatchThread) + ": blocks SIGINT and SIGTERM"),
             qPrintable(routes.join('\n')));
    QVERIFY2(routes.contains("torvane-flash: takes a stop"), qPrintable(routes.join('\n')));
    ::kill(pid_t(p.processId()), SIGINT);
    QVERIFY(p.waitForFinished(kJobTimeoutMs));
    QCOMPARE(p.exitCode(), 1);
}

QTEST_MAIN(TestJobEndings)
#include "test_job_endings.moc"
