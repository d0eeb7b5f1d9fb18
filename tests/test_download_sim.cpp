// A download run against the simulated device, in real time: the control
// frames the device sees and their pauses, the messages, and the headless
// front end's lines and exit codes.
#include <QtTest>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include "message_log.h"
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

} // namespace

class TestDownloadSim : public QObject {
    Q_OBJECT
private slots:
    void noPhaseDownload();
    void frontEndRuns_data();
    void frontEndRuns();
    void frontEndUsage_data();
    void frontEndUsage();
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

QTEST_GUILESS_MAIN(TestDownloadSim)
#include "test_download_sim.moc"
