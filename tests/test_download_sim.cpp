// A download run against the simulated device, in real time: the control
// frames the device sees and their pauses, the messages, and the headless
// front end's lines and exit codes.
#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "message_log.h"
#include "run_log_text.h"
#include "sim/devsim.h"
#include "worker/master_thread.h"

using namespace torvane;

namespace {

struct SimDevice {
    QTemporaryDir dir;
    sim::DevSim sim;
    QString link;
    QString log;

    bool start()
    {
        link = dir.filePath("ttySIM");
        log = dir.filePath("frames.jsonl");
        sim::DevSimOptions o;
        o.link_path = link.toStdString();
        o.log_path = log.toStdString();
        o.state_dir = dir.filePath("state").toStdString();
        return dir.isValid() && sim.start(o) == 0;
    }

    // (frame, t_ms) of every control frame the device took off the line.
    QVector<QPair<QString, double>> frames() const
    {
        QVector<QPair<QString, double>> out;
        QFile f(log);
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray &line : f.readAll().split('\n')) {
            if (line.trimmed().isEmpty())
                continue;
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            out.push_back({o.value("frame").toString(), o.value("t_ms").toDouble()});
        }
        return out;
    }
};

struct Flash {
    QProcess p;
    int exitCode = -1;
    QString out, err;
    bool run(const QStringList &args)
    {
        p.start(QStringLiteral(TORVANE_FLASH_PATH), args);
        if (!p.waitForFinished(30000))
            return false;
        exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        out = QString::fromUtf8(p.readAllStandardOutput());
        err = QString::fromUtf8(p.readAllStandardError());
        return true;
    }
};

constexpr double kToleranceMs = 40;
constexpr int kRunTimeoutMs = 30000;

// SHA-256 of "abc".
const char kAbcSha256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

QString write_file(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    QFile f(dir.filePath(name));
    if (!f.open(QIODevice::WriteOnly))
        return QString();
    f.write(content);
    return f.fileName();
}

// torvane-flash on a pseudo-terminal, as a user at a terminal runs it: all it
// writes to stdout and stderr, as the terminal gets it.
struct FlashOnTerminal {
    QByteArray screen;
    int exitCode = -1;
    bool run(const QStringList &args)
    {
        std::vector<QByteArray> store{QByteArray(TORVANE_FLASH_PATH)};
        for (const QString &a : args)
            store.push_back(a.toLocal8Bit());
        std::vector<char *> argv;
        for (QByteArray &a : store)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int master = -1;
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid < 0)
            return false;
        if (pid == 0) {
            execv(argv[0], argv.data());
            _exit(127);
        }
        QElapsedTimer timer;
        timer.start();
        char buf[4096];
        while (timer.elapsed() < kRunTimeoutMs) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                continue;
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                break; // EIO once the program and its terminal are gone
            screen.append(buf, int(n));
        }
        close(master);
        int status = 0;
        waitpid(pid, &status, 0);
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }
};

} // namespace

class TestDownloadSim : public QObject {
    Q_OBJECT
private slots:
    void noPhaseDownload();
    void frontEndRuns_data();
    void frontEndRuns();
    void frontEndUsage_data();
    void frontEndUsage();
    void runLogOfDownload();
    void unwritableLogNeverFailsJob();
    void jsonSummary_data();
    void jsonSummary();
    void liveLineOnTerminalOnly();
    void listPorts();
};

void TestDownloadSim::noPhaseDownload()
{
    SimDevice dev;
    QVERIFY(dev.start());
    MasterThread worker;
    JobSettings settings;
    SerialRequest request;
    MessageLog log(worker);

    QElapsedTimer timer;
    timer.start();
    worker.start_job(dev.link, 9600, &settings, &request);
    QVERIFY(worker.wait(10000));
    const qint64 ms = timer.elapsed();
    QCOMPARE(log.lines, (QStringList{"chip 4", "finish"}));
    QVERIFY2(ms >= 1750 && ms < 1750 + 300, qPrintable(QString::number(ms)));

    const auto frames = dev.frames();
    QStringList order;
    for (const auto &f : frames)
        order << f.first;
    QCOMPARE(order, (QStringList{"AA AA 80 80", "AA 2A 80 00", "AA 11 44 FF", "AA 17 42 FF"}));
    const double gaps[] = {400, 400, 400};
    for (int i = 1; i < frames.size(); ++i) {
        const double gap = frames[i].second - frames[i - 1].second;
        QVERIFY2(qAbs(gap - gaps[i - 1]) <= kToleranceMs, qPrintable(QString("gap %1: %2 ms").arg(i).arg(gap)));
    }
}

void TestDownloadSim::frontEndRuns_data()
{
    QTest::addColumn<bool>("toSim");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("stdoutHas");
    QTest::addColumn<QString>("stderrHas");

    QTest::newRow("nothing ticked succeeds") << true << QStringList{} << 0
                                             << QStringList{"Ready", "Result: OK", "exit==>ComPortThread::run"} << "";
    QTest::newRow("trace shows every byte on stderr")
        << true << QStringList{"--trace"} << 0 << QStringList{"Result: OK"} << " ms TX AA AA 80 80";
    QTest::newRow("port that cannot be opened fails")
        << false << QStringList{} << 1
        << QStringList{"Comport cannot open!!", "Error: cannot open serial port!", "Fail", "exit==>ComPortThread::run",
                       "Result: FAIL"}
        << "";
    QTest::newRow("a processor that cannot be programmed never exits 0")
        << true << QStringList{"--master", "/nonexistent.bin"} << 1 << QStringList{"Fail", "Result: FAIL"} << "";
}

void TestDownloadSim::frontEndRuns()
{
    QFETCH(bool, toSim);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QStringList, stdoutHas);
    QFETCH(QString, stderrHas);

    SimDevice dev;
    QVERIFY(dev.start());
    Flash flash;
    QVERIFY(flash.run(QStringList{"--port", toSim ? dev.link : dev.dir.filePath("absent")} + args));
    QCOMPARE(flash.exitCode, exitCode);
    for (const QString &s : stdoutHas)
        QVERIFY2(flash.out.contains(s), qPrintable(flash.out));
    QVERIFY2(flash.err.contains(stderrHas), qPrintable(flash.err));
    QVERIFY(!flash.out.contains("Download OK!!"));
}

void TestDownloadSim::frontEndUsage_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");
    QTest::newRow("help") << QStringList{"--help"} << 0 << "--write-serial";
    QTest::newRow("no port") << QStringList{"--master", "m.bin"} << 2 << "--port is required";
    QTest::newRow("download and serial job together")
        << QStringList{"--port", "ttyS0", "--cm", "c.bin", "--read-serial"} << 2 << "not several";
    QTest::newRow("serial number over 12 bytes")
        << QStringList{"--port", "ttyS0", "--write-serial", "1234567890123"} << 2 << "Serial number Error";
}

void TestDownloadSim::frontEndUsage()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    Flash flash;
    QVERIFY(flash.run(args));
    QCOMPARE(flash.exitCode, exitCode);
    QVERIFY2((flash.out + flash.err).contains(says), qPrintable(flash.out + flash.err));
}

void TestDownloadSim::runLogOfDownload()
{
    SimDevice dev;
    QVERIFY(dev.start());
    const QString image = write_file(dev.dir, "master.bin", "abc");
    const QString logPath = dev.dir.filePath("run.log");
    Flash flash;
    QVERIFY(flash.run({"--port", dev.link, "--master", image, "--log", logPath}));
    QCOMPARE(flash.exitCode, 1);
    QVERIFY2(flash.out.startsWith(QString("Image Master: %1, 3 bytes, SHA-256 %2\n").arg(image, kAbcSha256)),
             qPrintable(flash.out));

    const QStringList expected = {
        "Torvane run log",
        "Tool: torvane-flash " TORVANE_VERSION,
        "Port: " + dev.link,
        "Job: download",
        QString("Image Master: %1, 3 bytes, SHA-256 %2").arg(image, kAbcSha256),
        log_entries_legend(),
        "msg  ChipIDSignal(0) Master",
        "msg  StatusSignal(6, 0) WaitReady \"Wait for Master Ready...\"",
        "err  Master download is not available in this build",
        "msg  StatusSignal(3, 0) Failed",
        "msg  ChipIDSignal(4) done",
        "msg  ProcessFinishSignals()",
        "out  exit==>ComPortThread::run",
        "Processor Master: FAIL, N ms",
        "Duration: N ms",
        "Result: FAIL",
    };
    const QStringList log = read_log_lines(logPath);
    QCOMPARE(fixed_log_parts(log), expected);
    QVERIFY(QRegularExpression("^Start: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[-+Z]").match(log.value(1)).hasMatch());
}

void TestDownloadSim::unwritableLogNeverFailsJob()
{
    SimDevice dev;
    QVERIFY(dev.start());
    write_file(dev.dir, "logs", "a file where a folder should be");
    Flash flash;
    QVERIFY(flash.run({"--port", dev.link, "--log", dev.dir.filePath("logs/run.log")}));
    QCOMPARE(flash.exitCode, 0);
    QVERIFY(flash.out.contains("Result: OK"));
    QCOMPARE(flash.err.count("Run log not written: " + dev.dir.filePath("logs/run.log")), 1);
}

void TestDownloadSim::jsonSummary_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("job");
    QTest::addColumn<QStringList>("processorResults"); // "NAME RESULT"
    QTest::addColumn<QJsonValue>("serialNumber");
    QTest::addColumn<QString>("result");

    QTest::newRow("nothing ticked") << QStringList{} << 0 << "download" << QStringList{} << QJsonValue()
                                    << "OK";
    QTest::newRow("CM fails, ISP never runs")
        << QStringList{"--cm", "@abc", "--dsp", "@abc"} << 1 << "download" << QStringList{"CM fail", "ISP not run"}
        << QJsonValue() << "FAIL";
    QTest::newRow("image that is not there")
        << QStringList{"--master", "@absent"} << 1 << "download" << QStringList{"Master fail"} << QJsonValue()
        << "FAIL";
    QTest::newRow("read without an answer") << QStringList{"--read-serial"} << 1 << "read-serial" << QStringList{}
                                            << QJsonValue() << "FAIL";
    QTest::newRow("write") << QStringList{"--write-serial", "SN-0042"} << 1 << "write-serial" << QStringList{}
                           << QJsonValue("SN-0042") << "FAIL";
}

void TestDownloadSim::jsonSummary()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, job);
    QFETCH(QStringList, processorResults);
    QFETCH(QJsonValue, serialNumber);
    QFETCH(QString, result);

    SimDevice dev;
    QVERIFY(dev.start());
    const QString abc = write_file(dev.dir, "abc.bin", "abc");
    for (QString &a : args) {
        if (a == "@abc")
            a = abc;
        else if (a == "@absent")
            a = dev.dir.filePath("absent.bin");
    }
    Flash flash;
    QVERIFY(flash.run(QStringList{"--port", dev.link, "--json"} + args));
    QCOMPARE(flash.exitCode, exitCode);
    const QStringList lines = flash.out.split('\n', Qt::SkipEmptyParts);
    QVERIFY(!lines.isEmpty());
    QJsonParseError error;
    const QJsonObject o = QJsonDocument::fromJson(lines.last().toUtf8(), &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(lines.last()));

    QCOMPARE(o["job"].toString(), job);
    QCOMPARE(o["port"].toString(), dev.link);
    QCOMPARE(o["result"].toString(), result);
    QCOMPARE(o["serial_number"], serialNumber);
    QVERIFY(o["duration_ms"].toDouble() > 0);
    QVERIFY(o["log"].isNull());
    const QJsonArray processors = o["processors"].toArray();
    QCOMPARE(processors.size(), processorResults.size());
    for (int i = 0; i < processors.size(); ++i) {
        const QJsonObject p = processors[i].toObject();
        QCOMPARE(p["processor"].toString() + ' ' + p["result"].toString(), processorResults[i]);
        const bool readable = p["image"].toString() == abc;
        QCOMPARE(p["sha256"].toString(), readable ? QString(kAbcSha256) : QString());
        QCOMPARE(p["size"].toInt(-1), readable ? 3 : -1);
        // A processor that ran has its time; one that never began has none.
        QCOMPARE(p["duration_ms"].isDouble(), p["result"].toString() != "not run");
    }
}

void TestDownloadSim::liveLineOnTerminalOnly()
{
    SimDevice dev;
    QVERIFY(dev.start());
    const QString image = write_file(dev.dir, "master.bin", "abc");
    const QStringList args{"--port", dev.link, "--master", image};

    FlashOnTerminal tty;
    QVERIFY(tty.run(args));
    QCOMPARE(tty.exitCode, 1);
    const QString screen = QString::fromUtf8(tty.screen);
    // The processor's line is drawn in place, and kept when the processor ends.
    QVERIFY2(screen.contains("\r\x1b[KMaster   0% [--------------------]  0:00 elapsed --:-- left -- B/s"),
             qPrintable(screen));
    QVERIFY2(screen.contains("-- B/s failed\r\n"), qPrintable(screen));
    // The lines around it are the same as on a pipe, and stderr still shows.
    for (const char *line : {"Chip: Master\r\n", "Wait for Master Ready...\r\n", "Failed\r\n", "Result: FAIL\r\n",
                             "Master download is not available in this build\r\n"})
        QVERIFY2(screen.contains(line), line);

    Flash pipe;
    QVERIFY(pipe.run(args));
    QCOMPARE(pipe.exitCode, 1);
    QVERIFY(!pipe.out.contains('\r') && !pipe.out.contains('\x1b') && !pipe.out.contains(" elapsed "));
    QVERIFY(pipe.out.contains("Chip: Master\nWait for Master Ready...\nFailed\n"));
}

void TestDownloadSim::listPorts()
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TORVANE_EXTRA_PORTS", "/tmp/ttyA:/tmp/ttyB");
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(TORVANE_FLASH_PATH), {"--list-ports"});
    QVERIFY(p.waitForFinished(kRunTimeoutMs));
    QCOMPARE(p.exitCode(), 0);
    const QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    // Qt's ports first (whatever this machine has), then the extra ones, as the window lists them.
    QVERIFY(lines.size() >= 2);
    QCOMPARE(lines.mid(lines.size() - 2), (QStringList{"/tmp/ttyA\t-\t-", "/tmp/ttyB\t-\t-"}));
    for (const QString &l : lines)
        QCOMPARE(l.count('\t'), 2);
}

QTEST_GUILESS_MAIN(TestDownloadSim)
#include "test_download_sim.moc"
