// A download run against the simulated device, in real time: the control
// frames the device sees and their pauses, the messages, and the headless
// front end's lines and exit codes.
#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_port.h"
#include "test_bytes.h"
#include "message_log.h"
#include "run_log_text.h"
#include "sim/devsim.h"
#include "screen_model.h"
#include "sim_device.h"
#include "slow_build.h"
#include "master/flash_image.h"
#include "worker/cancel.h"
#include "worker/master_thread.h"

using namespace torvane;

namespace {

constexpr int kRunTimeoutMs = 30000;

// SHA-256 of "abc".
const char kAbcSha256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// torvane-flash on a pseudo-terminal, as a user at a terminal runs it: all it
// writes to stdout and stderr, as the terminal gets it.
struct FlashOnTerminal {
    QByteArray screen;
    int exitCode = -1;
    int columns = 0; // 0: the size the kernel gives
    // Control+C once this holds for what the terminal got so far.
    std::function<bool(const QByteArray &)> interruptWhen;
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
        winsize size{};
        size.ws_row = 50;
        size.ws_col = (unsigned short)columns;
        const pid_t pid = forkpty(&master, nullptr, nullptr, columns > 0 ? &size : nullptr);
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
            if (interruptWhen && interruptWhen(screen)) {
                ::kill(pid, SIGINT);
                interruptWhen = nullptr;
            }
        }
        close(master);
        int status = 0;
        waitpid(pid, &status, 0);
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }
};

// Progress lines folded into one "progress A..B (n)" entry.
QStringList folded(const QStringList &lines)
{
    QStringList out;
    QStringList run;
    auto flush = [&] {
        if (!run.isEmpty())
            out << QString("progress %1..%2 (%3)").arg(run.first().section(' ', 2)).arg(run.last().section(' ', 2)).arg(run.size());
        run.clear();
    };
    for (const QString &l : lines) {
        if (l.startsWith("status 2 ")) {
            run << l;
            continue;
        }
        flush();
        out << l;
    }
    flush();
    return out;
}

// Ends a worker job quickly enough for a pty run.
constexpr int kRunLimitMs = 120000;

} // namespace

class TestDownloadSim : public QObject {
    Q_OBJECT
private slots:
    void noPhaseDownload();
    void frontEndRuns_data();
    void frontEndRuns();
    void frontEndUsage_data();
    void frontEndUsage();
    void cmAndDspDownload_data();
    void cmAndDspDownload();
    void messageSequences_data();
    void messageSequences();
    void refusedDspBlocks_data();
    void refusedDspBlocks();
    void serialNumberRoundTrip();
    void serialAfterDownload();
    void lineGoneMidTransfer();
    void cmBlockChangedOnTheLine();
    void bootPassword_data();
    void bootPassword();
    void badImageStopsRunBeforePort_data();
    void badImageStopsRunBeforePort();
    void quietKeepsCoreTextsInLog_data();
    void quietKeepsCoreTextsInLog();
    void runLogOfDownload();
    void unwritableLogNeverFailsJob();
    void jsonSummary_data();
    void jsonSummary();
    void liveLineOnTerminalOnly();
    void listPorts();
    void portNotHadSaysWhy_data();
    void portNotHadSaysWhy();
    void stableNameAsPort();
    void interruptReleasesPort_data();
    void interruptReleasesPort();
    void stopLeavesOnlyTheTail();
    void stationRunsDevicesApart_data();
    void stationRunsDevicesApart();
    void stationStopFreesEveryPort();
    void stationLinesOnTerminal_data();
    void stationLinesOnTerminal();
    void stationOutputOnPipe();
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
    QVERIFY(worker.wait(10000 + slow_ms(10000)));
    const qint64 ms = timer.elapsed();
    QCOMPARE(log.lines, (QStringList{"chip 4", "finish"}));
    // The pauses add up to 1750 ms (exact in virtual time: test_worker); on a
    // real line no less, and not much more.
    QVERIFY2(ms >= 1750 && ms < 1750 + slow_ms(750), qPrintable(QString::number(ms)));

    const auto frames = dev.timed_frames();
    QCOMPARE(dev.frames(), (QStringList{"AA AA 80 80", "AA 2A 80 00", "AA 11 44 FF", "AA 17 42 FF"}));
    // Each frame leaves when written, the pause before the next one between
    // them. The device stamps a frame when it reads it, so a late read of
    // one frame shortens the gap before the next: half a pause is certain.
    const double gaps[] = {400, 400, 400};
    for (int i = 1; i < frames.size(); ++i) {
        const double gap = frames[i].t_ms - frames[i - 1].t_ms;
        QVERIFY2(gap >= gaps[i - 1] / 2 && gap <= gaps[i - 1] + slow_ms(250),
                 qPrintable(QString("gap %1: %2 ms").arg(i).arg(gap)));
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
        << true << QStringList{"--master", "/nonexistent.bin"} << 1 << QStringList{"Result: FAIL"}
        << "torvane-flash: Master image /nonexistent.bin: cannot be read";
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
    QTest::newRow("unknown option") << QStringList{"--port", "ttyS0", "--bogus"} << 2 << "Unknown option 'bogus'";
    QTest::newRow("option without its value") << QStringList{"--port"} << 2 << "Missing value after '--port'";
    QTest::newRow("download and serial job together")
        << QStringList{"--port", "ttyS0", "--cm", "c.bin", "--read-serial"} << 2 << "not several";
    QTest::newRow("serial number over 12 bytes")
        << QStringList{"--port", "ttyS0", "--write-serial", "1234567890123"} << 2 << "Serial number Error";
    QTest::newRow("several ports and one serial number to write")
        << QStringList{"--port", "ttyS0", "--port", "ttyS1", "--write-serial", "SN-1"} << 2
        << "--write-serial takes one --port";
    QTest::newRow("one port named twice, once by its path")
        << QStringList{"--port", "ttyS0", "--port", "ttyS1", "--port", "/dev/ttyS0", "--cm", "c.bin"} << 2
        << "port /dev/ttyS0 is named twice";
    QTest::newRow("one log file for several ports")
        << QStringList{"--port", "ttyS0", "--port", "ttyS1", "--cm", "c.bin", "--log", "run.log"} << 2
        << "use --log-dir";
    QTest::newRow("one slot for two ports")
        << QStringList{"--port", "A1=ttyS0", "--port", "A1=ttyS1", "--cm", "c.bin"} << 2 << "each slot named once";
    QTest::newRow("a slot name with a blank")
        << QStringList{"--port", "bay 1=ttyS0", "--cm", "c.bin"} << 2 << "--port bay 1=ttyS0: a slot name is";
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

// CM and DSP programmed through the pty; the device's state holds what was sent.
void TestDownloadSim::cmAndDspDownload_data()
{
    QTest::addColumn<int>("paceBaud");
    QTest::newRow("instant line") << 0;
    // Every byte costs its wire time both ways; the device hears frames in pieces.
    QTest::newRow("line at 115200 bit/s") << 115200;
}

void TestDownloadSim::cmAndDspDownload()
{
    QFETCH(int, paceBaud);
    SimDevice dev;
    sim::DevSimOptions o;
    o.pace_baud = paceBaud;
    QVERIFY(dev.start(o));
    const QByteArray cm = pattern(5000, 5), dsp = dsp_image();
    JobSettings settings;
    settings.CMEnable = settings.DSPEnable = true;
    settings.CMPath = write_file(dev.dir, "cm.bin", cm);
    settings.DSPPath = write_file(dev.dir, "dsp.bin", dsp);
    SerialRequest request;
    MasterThread worker;
    MessageLog log(worker);
    QVERIFY(worker.start_job(dev.link, 9600, &settings, &request));
    QVERIFY(worker.wait(kRunLimitMs));
    QCOMPARE(folded(log.lines), (QStringList{"chip 2", "status 6 2", "progress 0..100 (21)", "chip 3", "status 6 3",
                                             "progress 0..99 (382)", "chip 4", "finish"}));
    dev.sim.stop();

    QByteArray expect = cm + QByteArray(256 - cm.size() % 256, '\0');
    expect.replace(0x3F0, 16, QByteArray(16, '\xFF'));
    const QByteArray flash = read_file(dev.dir.filePath("state/cm_flash"));
    QCOMPARE(flash.left(expect.size()), expect);
    QCOMPARE(flash.mid(expect.size()), QByteArray(flash.size() - expect.size(), '\xFF'));
    const QByteArray mem = read_file(dev.dir.filePath("state/dsp_memory"));
    QCOMPARE(mem.mid(0x80, kDspDataBytes), dsp.mid(kDspDataOffset, kDspDataBytes));
    QCOMPARE(read_file(dev.dir.filePath("state/dsp_trailer")), dsp.mid(kDspTrailerOffset, 4));

    QStringList order;
    for (const QString &f : dev.frames())
        order << f.section(' ', 2);
    QCOMPARE(order.join(", "), QString("80 80, 81 21, 42 EF, 44 3F, 44 7F, 44 BF, 81 21, 42 EF, 44 BF, 44 FF, 44 BF, "
                                       "80 00, 44 FF, 42 FF"));
}

void TestDownloadSim::messageSequences_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<QStringList>("messages");
    QTest::newRow("empty CMPath: the DSP phase does not begin")
        << "cm dsp nocmpath"
        << QStringList{"chip 2", "status 6 2", "status 3 0", "popup 0 CM file path not found!", "chip 4", "finish"};
    QTest::newRow("DSP only: progress ends at 99")
        << "dsp" << QStringList{"chip 3", "status 6 3", "progress 0..99 (382)", "chip 4", "finish"};
}

void TestDownloadSim::messageSequences()
{
    QFETCH(QString, job);
    QFETCH(QStringList, messages);
    SimDevice dev;
    QVERIFY(dev.start());
    JobSettings settings;
    settings.CMEnable = job.contains("cm");
    settings.DSPEnable = job.contains("dsp");
    if (!job.contains("nocmpath"))
        settings.CMPath = write_file(dev.dir, "cm.bin", pattern(2048, 1));
    settings.DSPPath = write_file(dev.dir, "dsp.bin", dsp_image());
    SerialRequest request;
    MasterThread worker;
    MessageLog log(worker);
    QVERIFY(worker.start_job(dev.link, 9600, &settings, &request));
    QVERIFY(worker.wait(kRunLimitMs));
    QCOMPARE(folded(log.lines), messages);
}

void TestDownloadSim::refusedDspBlocks_data()
{
    QTest::addColumn<int>("inARow");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");
    QTest::newRow("refused once: the retry carries it") << 1 << 0 << "Download OK!!";
    QTest::newRow("refused three times: the run fails") << 3 << 1 << "Fail";
}

void TestDownloadSim::refusedDspBlocks()
{
    QFETCH(int, inARow);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    SimDevice dev;
    sim::DevSimOptions o;
    o.cm_options.faults.refuse_dsp_block = 50;
    o.cm_options.faults.refuse_dsp_count = inARow;
    QVERIFY(dev.start(o));
    Flash flash;
    QVERIFY(flash.run({"--port", dev.link, "--dsp", write_file(dev.dir, "dsp.bin", dsp_image())}));
    QCOMPARE(flash.exitCode, exitCode);
    QVERIFY2(flash.out.contains("\n" + says + "\n"), qPrintable(flash.out));
    QCOMPARE(flash.out.contains("Result: OK"), exitCode == 0);
}

// Written, read back, and read again from a new simulator on the same state.
void TestDownloadSim::serialNumberRoundTrip()
{
    SimDevice dev;
    QVERIFY(dev.start());
    Flash write;
    QVERIFY(write.run({"--port", dev.link, "--write-serial", "SN-4711"}));
    QCOMPARE(write.exitCode, 0);
    QVERIFY2(write.out.contains("Write serial success"), qPrintable(write.out));
    Flash read;
    QVERIFY(read.run({"--port", dev.link, "--read-serial"}));
    QCOMPARE(read.exitCode, 0);
    QVERIFY2(read.out.contains("Serial number: SN-4711\n"), qPrintable(read.out));

    dev.sim.stop();
    QVERIFY(dev.start());
    Flash again;
    QVERIFY(again.run({"--port", dev.link, "--read-serial"}));
    QCOMPARE(again.exitCode, 0);
    QVERIFY2(again.out.contains("Serial number: SN-4711\n"), qPrintable(again.out));

    // A device that never answers: no number, a failed exit.
    dev.sim.stop();
    sim::DevSimOptions o;
    o.cm_options.faults.firmware_never_ready = true;
    QVERIFY(dev.start(o));
    Flash silent;
    QVERIFY(silent.run({"--port", dev.link, "--read-serial"}));
    QCOMPARE(silent.exitCode, 1);
    QVERIFY2(silent.out.contains("Read serial fail") && !silent.out.contains("SN-4711"), qPrintable(silent.out));
}

// A serial-number job after a Master-only download finds the line on the
// Master: it fails and says what to check. Written in the download's own job,
// the number goes to the CM's firmware and is read back; after a failed
// download nothing is written.
void TestDownloadSim::serialAfterDownload()
{
    SimDevice dev;
    QVERIFY(dev.start());
    const QString master = write_file(dev.dir, "m.bin", pattern(0x4000 + 2000, 3));
    const QString hint = "torvane-flash: the device did not answer: check that its firmware is running and that the "
                         "line is on the CM (a Master-only download leaves it on the Master)\n";
    Flash download;
    QVERIFY(download.run({"--port", dev.link, "--master", master}, slow_ms(60000)));
    QCOMPARE(download.exitCode, 0);
    for (const QStringList &job : {QStringList{"--read-serial"}, QStringList{"--write-serial", "SN-1"}}) {
        Flash f;
        QVERIFY(f.run(QStringList{"--port", dev.link} + job, kRunTimeoutMs));
        QCOMPARE(f.exitCode, 1);
        QVERIFY2(f.out.contains(job[0] == "--read-serial" ? "Read serial fail\n" : "Write serial fail\n"),
                 qPrintable(f.out));
        QCOMPARE(f.err.count(hint), 1);
    }

    Flash both;
    QVERIFY(both.run({"--port", dev.link, "--master", master, "--write-serial", "SN-9", "--json"}, slow_ms(60000)));
    // The tail: a Master run's lines would fill the message.
    QVERIFY2(both.exitCode == 0, qPrintable((both.out + both.err).right(900)));
    // The worker's own last line comes from its thread, in its own time.
    const QString lines = QString(both.out).remove(QStringLiteral("exit==>ComPortThread::run\n"));
    QVERIFY2(lines.contains("Ready\nDownload OK!!\nWrite serial success\nResult: OK\n"), qPrintable(both.out.right(900)));
    const QJsonObject o = QJsonDocument::fromJson(both.out.trimmed().split('\n').last().toUtf8()).object();
    QCOMPARE(o["job"].toString(), QString("download"));
    QCOMPARE(o["serial_number"].toString(), QString("SN-9"));
    QVERIFY(o["serial_before"].isNull()); // a number by hand: nothing read first
    QCOMPARE(o["serial_after"].toString(), QString("SN-9"));
    QCOMPARE(o["processors"].toArray().size(), 1);
    QCOMPARE(o["processors"][0]["result"].toString(), QString("ok"));
    // The tail's frames, then the one that brings the line to the CM.
    QCOMPARE(dev.frames().mid(dev.frames().size() - 4),
             (QStringList{"AA 2A 80 00", "AA 11 44 FF", "AA 17 42 FF", "AA 0A 81 21"}));
    Flash read;
    QVERIFY(read.run({"--port", dev.link, "--read-serial"}, kRunTimeoutMs));
    QVERIFY2(read.out.contains("Serial number: SN-9\n"), qPrintable(read.out));

    // The CM loader refuses a block: no number, no frame after the tail.
    SimDevice bad;
    sim::DevSimOptions faulty;
    faulty.cm_options.faults.nak_cm_block = 2;
    QVERIFY(bad.start(faulty));
    Flash failed;
    QVERIFY(failed.run({"--port", bad.link, "--cm", write_file(bad.dir, "c.bin", pattern(3000, 4)), "--write-serial",
                        "SN-10", "--json"},
                       slow_ms(60000)));
    QCOMPARE(failed.exitCode, 1);
    QVERIFY2(!failed.out.contains("Write serial") && !failed.out.contains("Download OK!!"), qPrintable(failed.out));
    QCOMPARE(bad.frames().last(), QString("AA 17 42 FF"));
    bad.sim.stop();
    QCOMPARE(bad.memory("serial_number"), QByteArray("TV0000000001"));
}

// The pty goes away while the CM loader is on its way: the run ends, failed,
// instead of writing forever. Slow-ish until the line's hang-up mends land.
void TestDownloadSim::lineGoneMidTransfer()
{
    SimDevice dev;
    sim::DevSimOptions o;
    o.hangup_after_bytes = 600; // inside the padded loader
    QVERIFY(dev.start(o));
    JobSettings settings;
    settings.CMEnable = true;
    settings.CMPath = write_file(dev.dir, "cm.bin", pattern(2048, 2));
    SerialRequest request;
    MasterThread worker;
    MessageLog log(worker);
    QVERIFY(worker.start_job(dev.link, 9600, &settings, &request));
    QVERIFY(worker.wait(kRunLimitMs));
    QCOMPARE(log.lines, (QStringList{"chip 2", "status 6 2", "status 3 0", "chip 4", "finish"}));
}

// The second block's checksum byte reaches the CM's loader changed: the
// loader refuses the block, torvane-flash fails with code 9, and the flash
// in the state folder keeps the first block only.
void TestDownloadSim::cmBlockChangedOnTheLine()
{
    SimDevice dev;
    sim::DevSimOptions o;
    o.cm_options.faults.nak_cm_block = 2;
    QVERIFY(dev.start(o));
    const QByteArray cm = pattern(2048, 4);
    Flash flash;
    QVERIFY(flash.run({"--port", dev.link, "--cm", write_file(dev.dir, "cm.bin", cm)}));
    QCOMPARE(flash.exitCode, 1);
    QVERIFY2(flash.out.contains("CM download failed: code 9: the loader refused a block\n") && flash.out.contains("\nFail\n") &&
                 flash.out.contains("Result: FAIL"),
             qPrintable(flash.out));
    dev.sim.stop();
    const QByteArray stored = read_file(dev.dir.filePath("state/cm_flash"));
    QCOMPARE(stored.size(), 1 << 20);
    QCOMPARE(stored.left(256), cm.left(256));
    QCOMPARE(stored.mid(256), QByteArray(stored.size() - 256, '\xFF'));
}

void TestDownloadSim::bootPassword_data()
{
    QTest::addColumn<QString>("device");  // the simulator's password, "" default
    QTest::addColumn<QString>("tool");    // the tool's password file content, "" none
    QTest::addColumn<int>("exitCode");
    const QString other = "0123456789ABCDEF01234567";
    QTest::newRow("both default") << "" << "" << 0;
    QTest::newRow("both set to the same") << other << other << 0;
    QTest::newRow("device expects another: the CM transfer fails") << other << "" << 1;
}

// The password from a file on both sides; the trace never shows it.
void TestDownloadSim::bootPassword()
{
    QFETCH(QString, device);
    QFETCH(QString, tool);
    QFETCH(int, exitCode);
    SimDevice dev;
    sim::DevSimOptions o;
    if (!device.isEmpty())
        QVERIFY(sim::parse_password_hex(device.toStdString(), o.cm_options.boot_password));
    QVERIFY(dev.start(o));
    QStringList args{"--port", dev.link, "--trace", "--cm", write_file(dev.dir, "cm.bin", pattern(1024, 9))};
    if (!tool.isEmpty())
        args << "--boot-password-file" << write_file(dev.dir, "password", tool.toLatin1() + "\n");
    Flash flash;
    QVERIFY(flash.run(args));
    QCOMPARE(flash.exitCode, exitCode);
    QVERIFY2(flash.err.contains(" TX ** ** ** ** ** ** ** ** ** ** ** ** **\n"), qPrintable(flash.err.left(2000)));
    QVERIFY(!flash.err.contains("01 23 45 67 89 AB CD EF"));
    QVERIFY(!flash.out.contains("0123456789"));
}

// torvane-flash checks every ticked image as its phase will, before the port
// is opened: one bad file, even behind a good one, sends nothing at all.
void TestDownloadSim::badImageStopsRunBeforePort_data()
{
    QTest::addColumn<QStringList>("args"); // @good-master, @oversize-master, @absent, @short-dsp, @bad-sum-dsp
    QTest::addColumn<QString>("says");      // on stderr, after the path (the system's reason left out)
    QTest::newRow("CM file missing, Master fine")
        << QStringList{"--master", "@good-master", "--cm", "@absent"} << ": cannot be read (";
    QTest::newRow("DSP image one byte short of its trailer word")
        << QStringList{"--dsp", "@short-dsp"}
        << ": the DSP image is shorter than 31951 bytes (it ends before its trailer word)";
    QTest::newRow("DSP header sum 732")
        << QStringList{"--cm", "@good-cm", "--dsp", "@bad-sum-dsp"} << ": the DSP image's 12 header bytes do not add up to 731";
    QTest::newRow("Master image one byte over 4 MiB")
        << QStringList{"--master", "@oversize-master"}
        << ": the Master image is larger than 4 MiB, the most one flash area of the Master holds";
}

void TestDownloadSim::badImageStopsRunBeforePort()
{
    QFETCH(QStringList, args);
    QFETCH(QString, says);
    SimDevice dev;
    QVERIFY(dev.start());
    QByteArray badSum = dsp_image();
    badSum[0] = char(badSum[0] + 1);
    const QMap<QString, QByteArray> files{{"@good-master", pattern(0x8000, 1)},
                                          {"@good-cm", pattern(2048, 2)},
                                          {"@oversize-master", QByteArray(int(kMasterImageMaxBytes) + 1, '\x55')},
                                          {"@short-dsp", dsp_image().left(kDspMinImageBytes - 1)},
                                          {"@bad-sum-dsp", badSum}};
    QString bad, badProcessor;
    for (int i = 1; i < args.size(); i += 2) {
        const QString token = args[i];
        args[i] = token == "@absent" ? dev.dir.filePath("absent.bin") : dev.file(token.mid(1) + ".bin", files[token]);
        if (token == "@absent" || !token.startsWith("@good")) {
            bad = args[i];
            badProcessor = args[i - 1] == "--master" ? "Master" : args[i - 1] == "--cm" ? "CM" : "ISP";
        }
    }
    const QString logPath = dev.dir.filePath("run.log");
    Flash flash;
    QVERIFY(flash.run(QStringList{"--port", dev.link, "--json", "--log", logPath} + args));
    const QString line = "torvane-flash: " + badProcessor + " image " + bad + says;
    QCOMPARE(flash.exitCode, 1);
    QVERIFY2(flash.err.contains(line), qPrintable(flash.err));
    QVERIFY2(flash.out.contains("\nResult: FAIL\n"), qPrintable(flash.out));
    QVERIFY2(!flash.out.contains("Chip: "), qPrintable(flash.out));
    // Not a byte of the run reached the device: no control frame, no Master reset.
    dev.sim.stop();
    QCOMPARE(dev.frames(), QStringList());
    // A failed job: its log and --json say so, every processor "not run".
    const QJsonObject o = QJsonDocument::fromJson(flash.out.split('\n', Qt::SkipEmptyParts).last().toUtf8()).object();
    QCOMPARE(o["result"].toString(), QString("FAIL"));
    for (const QJsonValue &p : o["processors"].toArray())
        QCOMPARE(p.toObject()["result"].toString(), QString("not run"));
    const QStringList log = fixed_log_parts(read_log_lines(logPath));
    QVERIFY2(!log.filter(QRegularExpression("^err  " + QRegularExpression::escape(line))).isEmpty(),
             qPrintable(log.join('\n')));
    QCOMPARE(log.last(), QString("Result: FAIL"));
}

// --quiet: the core's texts on standard output (the Master programmer's
// hundreds of lines) go to the run log only; the tool's own lines, the core's
// errors and the result still print.
void TestDownloadSim::quietKeepsCoreTextsInLog_data()
{
    QTest::addColumn<bool>("badCrc");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stderrHas");
    QTest::newRow("good run") << false << 0 << "";
    QTest::newRow("identification fails: its error still prints")
        << true << 1 << "Can't read MCU info. Could be protocol error.\n";
}

void TestDownloadSim::quietKeepsCoreTextsInLog()
{
    QFETCH(bool, badCrc);
    QFETCH(int, exitCode);
    QFETCH(QString, stderrHas);
    SimDevice dev;
    sim::DevSimOptions o;
    o.master_faults.bad_crc_replies = badCrc ? 1 : 0;
    QVERIFY(dev.start(o));
    const QString logPath = dev.dir.filePath("run.log");
    Flash flash;
    QVERIFY(flash.run({"--port", dev.link, "--master", dev.file("master.bin", pattern(0x8000, 1)), "--quiet", "--log",
                       logPath}));
    QCOMPARE(flash.exitCode, exitCode);
    QVERIFY2(flash.err.contains(stderrHas), qPrintable(flash.err));

    // Only the tool's own lines on standard output.
    static const QRegularExpression own("^(Image Master: .*|Chip: Master|Wait for Master Ready\\.\\.\\.|Erasing|"
                                        "Processing \\d+%|Failed|Ready|Fail|Download OK!!|Result: (OK|FAIL))$");
    const QStringList printed = flash.out.split('\n', Qt::SkipEmptyParts);
    for (const QString &l : printed)
        QVERIFY2(own.match(l).hasMatch(), qPrintable("printed under --quiet: " + l));
    QCOMPARE(printed.last(), QString(exitCode == 0 ? "Result: OK" : "Result: FAIL"));

    // The log has the core's texts all the same.
    const QStringList log = fixed_log_parts(read_log_lines(logPath));
    QVERIFY2(log.contains("out  Waiting for HC(S)08 reset ACK (timeout: 20s)..."), qPrintable(log.join('\n')));
    QVERIFY(log.contains("out  exit==>ComPortThread::run"));
    if (exitCode == 0)
        QVERIFY2(log.filter(QRegularExpression("^out")).size() > 100, qPrintable(log.join('\n')));
    else
        QVERIFY(log.contains("err  Can't read MCU info. Could be protocol error."));
}

// A whole Master, CM and DSP download: the log's head, every message in
// order, the core's console texts as the tool printed them, and the result.
void TestDownloadSim::runLogOfDownload()
{
    SimDevice dev;
    QVERIFY(dev.start());
    const QByteArray master = pattern(5000, 3), cm = pattern(3000, 4), dsp = dsp_image();
    const QString masterPath = write_file(dev.dir, "master.bin", master);
    const QString cmPath = write_file(dev.dir, "cm.bin", cm);
    const QString dspPath = write_file(dev.dir, "dsp.bin", dsp);
    const QString logPath = dev.dir.filePath("run.log");
    Flash flash;
    QVERIFY(flash.run({"--port", dev.link, "--master", masterPath, "--cm", cmPath, "--dsp", dspPath, "--log", logPath}));
    QCOMPARE(flash.exitCode, 0);
    auto image = [](const char *name, const QString &path, const QByteArray &bytes) {
        return QString("Image %1: %2, %3 bytes, SHA-256 %4")
            .arg(name, path)
            .arg(bytes.size())
            .arg(QString(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
    };
    QVERIFY2(flash.out.startsWith(image("Master", masterPath, master) + '\n'), qPrintable(flash.out.left(300)));

    const QStringList log = read_log_lines(logPath);
    QVERIFY(QRegularExpression("^Start: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[-+Z]").match(log.value(1)).hasMatch());
    const QStringList fixed = fixed_log_parts(log);
    const QStringList head = {"Torvane run log", "Tool: torvane-flash " TORVANE_VERSION, "Port: " + dev.link,
                              "Job: download", image("Master", masterPath, master), image("CM", cmPath, cm),
                              image("ISP", dspPath, dsp), log_entries_legend()};
    QCOMPARE(fixed.mid(0, head.size()), head);
    QCOMPARE(fixed.mid(fixed.size() - 5),
             (QStringList{"Processor Master: OK, N ms", "Processor CM: OK, N ms", "Processor ISP: OK, N ms",
                          "Duration: N ms", "Result: OK"}));

    // The messages, with each run of progress folded to its first and last value.
    QStringList messages;
    for (const QString &l : fixed) {
        if (!l.startsWith("msg  "))
            continue;
        static const QRegularExpression progress("^msg  StatusSignal\\(2, (\\d+)\\) Progress$");
        const QRegularExpressionMatch m = progress.match(l);
        if (m.hasMatch() && !messages.isEmpty() && messages.last().startsWith("progress ")) {
            messages.last() = messages.last().section("..", 0, 0) + ".." + m.captured(1);
            continue;
        }
        messages << (m.hasMatch() ? "progress " + m.captured(1) + ".." + m.captured(1) : l);
    }
    QCOMPARE(messages, (QStringList{"msg  ChipIDSignal(0) Master",
                                    "msg  StatusSignal(6, 0) WaitReady \"Wait for Master Ready...\"",
                                    "msg  StatusSignal(4, 0) Erasing", "progress 0..100",
                                    "msg  ChipIDSignal(2) CM",
                                    "msg  StatusSignal(6, 2) WaitReady \"Wait for CM Ready...\"", "progress 0..100",
                                    "msg  ChipIDSignal(3) ISP",
                                    "msg  StatusSignal(6, 3) WaitReady \"Wait for DSP Ready...\"", "progress 0..99",
                                    "msg  ChipIDSignal(4) done", "msg  ProcessFinishSignals()"}));

    // The console texts, unchanged and in the order torvane-flash passed them on.
    QString console;
    for (const QString &l : fixed) {
        if (l.startsWith("out  ") || l.startsWith("out~ "))
            console += l.mid(5) + (l.startsWith("out~") ? "" : "\n");
        QVERIFY2(!l.startsWith("err"), qPrintable(l));
    }
    QVERIFY(console.contains("Waiting for HC(S)08 reset ACK (timeout: 20s)...\n"));
    QVERIFY(console.endsWith("exit==>ComPortThread::run\n"));
    console.remove('\r');
    QString printed = flash.out;
    printed.remove('\r');
    int at = 0;
    for (const QString &line : console.split('\n', Qt::SkipEmptyParts)) {
        const int found = printed.indexOf(line, at);
        QVERIFY2(found >= 0, qPrintable("not printed in this order: " + line));
        at = found + line.size();
    }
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
        << QStringList{"--cm", "@cm", "--dsp", "@dsp", "@cm-nak"} << 1 << "download"
        << QStringList{"CM fail", "ISP not run"} << QJsonValue() << "FAIL";
    // Refused before the port is opened: nothing ran.
    QTest::newRow("image that is not there")
        << QStringList{"--master", "@absent"} << 1 << "download" << QStringList{"Master not run"} << QJsonValue()
        << "FAIL";
    QTest::newRow("images their phases would refuse")
        << QStringList{"--cm", "@abc", "--dsp", "@abc"} << 1 << "download" << QStringList{"CM not run", "ISP not run"}
        << QJsonValue() << "FAIL";
    QTest::newRow("read") << QStringList{"--read-serial"} << 0 << "read-serial" << QStringList{}
                          << QJsonValue(sim::kDefaultSerialNumber) << "OK";
    QTest::newRow("read without an answer") << QStringList{"--read-serial", "@never-ready"} << 1 << "read-serial"
                                            << QStringList{} << QJsonValue() << "FAIL";
    // An answer of no bytes is no number: the exit code, --json and the run log say so alike.
    QTest::newRow("read, an empty answer") << QStringList{"--read-serial", "@empty-reply", "@log"} << 1
                                           << "read-serial" << QStringList{} << QJsonValue() << "FAIL";
    QTest::newRow("write") << QStringList{"--write-serial", "SN-0042"} << 0 << "write-serial" << QStringList{}
                           << QJsonValue("SN-0042") << "OK";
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
    sim::DevSimOptions options;
    options.cm_options.faults.firmware_never_ready = args.removeAll("@never-ready") > 0;
    options.cm_options.faults.empty_serial_reply = args.removeAll("@empty-reply") > 0;
    options.cm_options.faults.nak_cm_block = args.removeAll("@cm-nak") > 0 ? 3 : 0;
    QVERIFY(dev.start(options));
    const QString abc = write_file(dev.dir, "abc.bin", "abc");
    for (QString &a : args) {
        if (a == "@abc")
            a = abc;
        else if (a == "@cm")
            a = write_file(dev.dir, "cm.bin", pattern(2048, 2));
        else if (a == "@dsp")
            a = write_file(dev.dir, "dsp.bin", dsp_image());
        else if (a == "@absent")
            a = dev.dir.filePath("absent.bin");
    }
    const QString logPath = dev.dir.filePath("run.log");
    const bool logged = args.removeAll("@log") > 0;
    if (logged)
        args << "--log" << logPath;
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
    // Whole milliseconds: a serial-number job on an instant line can end within one.
    QVERIFY(o["duration_ms"].isDouble() && o["duration_ms"].toDouble() >= 0);
    QCOMPARE(o["log"], logged ? QJsonValue(logPath) : QJsonValue());
    if (logged)
        QCOMPARE(read_log_lines(logPath).last(), "Result: " + result);
    QVERIFY2(flash.out.contains("\nResult: " + result + "\n"), qPrintable(flash.out));
    const QJsonArray processors = o["processors"].toArray();
    QCOMPARE(processors.size(), processorResults.size());
    for (int i = 0; i < processors.size(); ++i) {
        const QJsonObject p = processors[i].toObject();
        QCOMPARE(p["processor"].toString() + ' ' + p["result"].toString(), processorResults[i]);
        const QByteArray image = read_file(p["image"].toString());
        const bool readable = QFile::exists(p["image"].toString());
        QCOMPARE(p["sha256"].toString(),
                 readable ? QString(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex()) : QString());
        QCOMPARE(p["size"].toInt(-1), readable ? image.size() : -1);
        if (p["image"].toString() == abc)
            QCOMPARE(p["sha256"].toString(), QString(kAbcSha256));
        // A processor that ran has its time; one that never began has none.
        QCOMPARE(p["duration_ms"].isDouble(), p["result"].toString() != "not run");
    }
}

void TestDownloadSim::liveLineOnTerminalOnly()
{
    SimDevice dev;
    QVERIFY(dev.start());
    const QString image = write_file(dev.dir, "cm.bin", pattern(16 * 1024, 5));
    const QStringList args{"--port", dev.link, "--cm", image};

    FlashOnTerminal tty;
    QVERIFY(tty.run(args));
    QCOMPARE(tty.exitCode, 0);
    const QString screen = QString::fromUtf8(tty.screen);
    // The processor's line is drawn in place, and kept at 100 % when it ends.
    QVERIFY2(screen.contains("\r\x1b[KCM       0% [--------------------]"), qPrintable(screen));
    QVERIFY2(screen.contains("\r\x1b[KCM     100% [####################]"), qPrintable(screen));
    QVERIFY2(!screen.contains("Processing "), qPrintable(screen));
    // The lines around it are the same as on a pipe.
    for (const char *line : {"Chip: CM\r\n", "Wait for CM Ready...\r\n", "Ready\r\n", "Result: OK\r\n"})
        QVERIFY2(screen.contains(line), line);

    Flash pipe;
    QVERIFY(pipe.run(args));
    QCOMPARE(pipe.exitCode, 0);
    QVERIFY(!pipe.out.contains('\r') && !pipe.out.contains('\x1b') && !pipe.out.contains(" elapsed "));
    QVERIFY(pipe.out.contains("Chip: CM\nWait for CM Ready...\nProcessing 0%\n"));
    QVERIFY(pipe.out.contains("Processing 100%\n"));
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
    QCOMPARE(lines.mid(lines.size() - 2), (QStringList{"/tmp/ttyA\t-\t-\t-\t-", "/tmp/ttyB\t-\t-\t-\t-"}));
    for (const QString &l : lines)
        QCOMPARE(l.count('\t'), 4);
}

void TestDownloadSim::portNotHadSaysWhy_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reason");
    QTest::newRow("not there") << "absent" << "not there (unplugged, or a wrong name)";
    QTest::newRow("held by another program") << "locked" << "held by another program";
    QTest::newRow("not a serial port") << "plain file" << "not a serial port";
}

// The window's texts stay; stderr and the run log add one line that names
// the port and the reason.
void TestDownloadSim::portNotHadSaysWhy()
{
    QFETCH(QString, how);
    QFETCH(QString, reason);
    SimDevice dev;
    QVERIFY(dev.start());
    QString port = dev.link;
    int holder = -1;
    if (how == "absent") {
        port = dev.dir.filePath("ttyUSB9");
    } else if (how == "plain file") {
        port = write_file(dev.dir, "plain", "x");
    } else {
        holder = ::open(dev.link.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(holder >= 0 && flock(holder, LOCK_EX | LOCK_NB) == 0);
    }
    const QString logPath = dev.dir.filePath("run.log");
    Flash flash;
    const bool ran = flash.run({"--port", port, "--log", logPath});
    if (holder >= 0)
        ::close(holder);
    QVERIFY(ran);
    QCOMPARE(flash.exitCode, 1);
    QVERIFY2(flash.out.contains("Comport cannot open!!") && flash.out.contains("Error: cannot open serial port!\n"),
             qPrintable(flash.out));
    const QString line = "Cannot open port " + port + ": " + reason;
    QCOMPARE(flash.err, line + '\n');
    QStringList said;
    for (const QString &l : fixed_log_parts(read_log_lines(logPath)))
        if (l.startsWith("err") || l.startsWith("port "))
            said << l;
    QCOMPARE(said, QStringList{"err  " + line});
}

// A production line names each adapter by its /dev/serial/by-id link: a path,
// opened as it is, whatever the name it points at.
void TestDownloadSim::stableNameAsPort()
{
    SimDevice dev;
    QVERIFY(dev.start());
    QVERIFY(QDir(dev.dir.path()).mkpath("serial/by-id"));
    const QString stable = dev.dir.filePath("serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    QVERIFY(QFile::link(dev.link, stable));
    const QString logPath = dev.dir.filePath("run.log");
    Flash flash;
    QVERIFY(flash.run({"--port", stable, "--log", logPath}));
    QCOMPARE(flash.exitCode, 0);
    QVERIFY2(flash.out.endsWith("Result: OK\n"), qPrintable(flash.out));
    QCOMPARE(dev.frames().value(0), QString("AA AA 80 80"));
    const QStringList log = fixed_log_parts(read_log_lines(logPath));
    QVERIFY2(log.contains("Port: " + stable) && log.contains("port latency timer: none"), qPrintable(log.join('\n')));
}

namespace {

// What a stop owes from inside a phase (exact in virtual time:
// stopLeavesOnlyTheTail): the rest of one wait slice, then the phase's
// closing frame and the tail, six pauses cut to kCancelledPauseMs; in a DSP
// transfer the refused block's retries before them, a pause each. The rest
// of a real stop's bound is margin for the dozen wake-ups left and the
// program's exit, each of which can come several scheduler slices (tens of
// ms) late on a crowded 2-core machine (ASan or Qt 6 beside Wine), the more
// in a slow build.
constexpr int kPausesOwedAfterStop = 6;
constexpr int kStopMarginMs = 500;
int stop_limit_ms(int retries = 0)
{
    return kCancelSliceMs + (kPausesOwedAfterStop + retries) * kCancelledPauseMs + slow_ms(kStopMarginMs);
}

} // namespace

void TestDownloadSim::interruptReleasesPort_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<int>("signo");
    QTest::addColumn<int>("times");
    QTest::newRow("CM, Control+C") << "--cm" << int(SIGINT) << 1;
    QTest::newRow("DSP, Control+C") << "--dsp" << int(SIGINT) << 1;
    QTest::newRow("CM, SIGTERM") << "--cm" << int(SIGTERM) << 1;
    QTest::newRow("CM, Control+C and SIGTERM at once: out at once") << "--cm" << int(SIGINT) << 2;
    QTest::newRow("DSP, Control+C and SIGTERM at once: out at once") << "--dsp" << int(SIGINT) << 2;
}

// A signal in the middle of a transfer at wire speed: the run ends with only
// what the stop owes, failed, and the port is free for the next run at once.
void TestDownloadSim::interruptReleasesPort()
{
    QFETCH(QString, job);
    QFETCH(int, signo);
    QFETCH(int, times);
    constexpr int kIntoTransferMs = 500; // after its first progress: well inside it at wire speed
    SimDevice dev;
    sim::DevSimOptions o;
    o.pace_baud = sim::kDefaultPaceBaud;
    o.line_faults.late_ms = 30; // every answer a little late, well inside its limit: a transfer of seconds
    o.cm_options.firmware_boot_ms = 0; // the next run asks the firmware at once
    QVERIFY(dev.start(o));
    const QString image = job == "--cm" ? write_file(dev.dir, "cm.bin", pattern(60000, 3))
                                        : write_file(dev.dir, "dsp.bin", dsp_image());
    Flash flash;
    flash.p.start(QStringLiteral(TORVANE_FLASH_PATH), {"--port", dev.link, job, image, "--json"});
    QVERIFY(flash.p.waitForStarted());
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += flash.p.readAllStandardOutput()).contains("Processing"), kRunTimeoutMs);
    QTest::qWait(kIntoTransferMs);
    QCOMPARE(flash.p.state(), QProcess::Running);
    QElapsedTimer stopping;
    stopping.start();
    ::kill(pid_t(flash.p.processId()), signo);
    // The second stop at once, while the phase surely still runs (a stop
    // lets it end within a few hundred ms). SIGTERM, as two pending SIGINTs
    // would be one.
    if (times == 2)
        ::kill(pid_t(flash.p.processId()), SIGTERM);
    QVERIFY(flash.p.waitForFinished(kRunTimeoutMs));
    const qint64 stopMs = stopping.elapsed();
    // Here the real program, its exit included.
    const int limitMs = stop_limit_ms(job == "--dsp" ? kDspBlockRetries : 0);
    QVERIFY2(stopMs < limitMs, qPrintable(QString("stopped after %1 ms").arg(stopMs)));
    QCOMPARE(flash.p.exitStatus(), QProcess::NormalExit);
#if defined(TORVANE_TEST_TSAN)
    // ThreadSanitizer holds a signal until a thread enters one of its
    // interceptors: the stopped job can end before the second is handled,
    // and then the pair was one stop. Its races are what this build checks.
    if (times == 2 && flash.p.exitCode() == 1)
        return;
#endif
    QCOMPARE(flash.p.exitCode(), times == 2 ? 130 : 1);
    out += flash.p.readAllStandardOutput();
    QVERIFY2(!out.contains("Download OK!!") && !out.contains("Processing 100%"), out.constData());
    if (times == 2) {
        // One line says what may be half done, and --json still comes, last.
        const QString processor = job == "--cm" ? "CM" : "ISP";
        const QByteArray err = flash.p.readAllStandardError();
        QVERIFY2(err.endsWith("torvane-flash: run abandoned at the second stop; may be half programmed: ttySIM in the "
                              + processor.toUtf8() + " phase\n"),
                 err.constData());
        QVERIFY2(!out.contains("Result:"), out.constData());
        const QJsonObject summary = QJsonDocument::fromJson(out.trimmed().split('\n').last()).object();
        QCOMPARE(summary.value("result").toString(), QString("FAIL"));
        const QJsonObject p = summary.value("processors").toArray().at(0).toObject();
        QCOMPARE(p.value("processor").toString() + ' ' + p.value("result").toString(), processor + " fail");
        // No tail: the device is still in its loader, but the port is free.
        PortIo *io = nullptr;
        QCOMPARE(platform_open_port(dev.link.toStdString(), 9600, &io), int(PORT_OK));
        delete io;
        return;
    }
    QVERIFY2(out.contains("Result: FAIL"), out.constData());
    // The stopped job's own clock leaps; the summary's times stay true.
    const QJsonObject summary = QJsonDocument::fromJson(out.trimmed().split('\n').last()).object();
    const QJsonArray processors = summary.value("processors").toArray();
    QCOMPARE(processors.size(), 1);
    QVERIFY2(processors[0].toObject().value("duration_ms").toDouble() < kRunTimeoutMs, out.right(400).constData());

    Flash again;
    QVERIFY(again.run({"--port", dev.link, "--read-serial"}));
    QVERIFY2(again.exitCode == 0 && again.out.contains("Result: OK"), qPrintable(again.out + again.err));
}

// A stop in virtual time: a DSP job stopped as its phase begins, while the
// device (which never answers) would keep it waiting for 20 s. From the stop
// on, every wait ends at its next check and every pause lasts at most
// 100 ms, so what is left takes well under the second a real stop is given,
// and the tail still returns the device to its application.
void TestDownloadSim::stopLeavesOnlyTheTail()
{
    QTemporaryDir dir;
    VirtualClock inner;
    FakeLine line{inner};
    CancelFlag flag;
    CancellableClock clock(inner, flag); // made here: only the worker's reads leap
    MasterThread worker;
    worker.set_clock(&clock);
    worker.set_port_opener(cancellable_opener(flag, fake_opener(line)));
    JobSettings settings;
    settings.DSPEnable = true;
    settings.DSPPath = write_file(dir, "dsp.bin", dsp_image());
    SerialRequest request;
    int64_t stoppedAt = -1;
    QObject::connect(&worker, &GUI_Message::ChipIDSignal, &worker, [&](int id) {
        if (id == ChipDSP && stoppedAt < 0) {
            stoppedAt = inner.now_ms();
            flag.cancel();
        }
    }, Qt::DirectConnection);
    worker.start_job("COM3", 9600, &settings, &request);
    QVERIFY(worker.wait(10000));
    QVERIFY(stoppedAt >= 0);
    const int64_t left = inner.now_ms() - stoppedAt;
    QVERIFY2(left <= 1000, qPrintable(QString("%1 ms after the stop").arg(left)));
    QStringList frames;
    for (const auto &w : line.writes)
        frames << QString(w.bytes.toHex(' ').toUpper());
    QVERIFY2(frames.size() >= 3, qPrintable(frames.join(", ")));
    QCOMPARE(frames.mid(frames.size() - 3), (QStringList{"AA 2A 80 00", "AA 11 44 FF", "AA 17 42 FF"}));
    QCOMPARE(line.closes, line.opens);
}

namespace {

// A station's lines split by device, its prefix taken off; false when a line
// has no known prefix or holds a second one.
bool lines_by_device(const QString &text, const QStringList &names, QMap<QString, QStringList> &by, QString &bad)
{
    for (const QString &l : text.split('\n', Qt::SkipEmptyParts)) {
        static const QRegularExpression head("^\\[(tty[ABC])\\] ");
        const QRegularExpressionMatch m = head.match(l);
        if (!m.hasMatch() || !names.contains(m.captured(1)) || l.count("[tty") != 1) {
            bad = l;
            return false;
        }
        by[m.captured(1)] << l.mid(m.capturedLength());
    }
    return true;
}

} // namespace

void TestDownloadSim::stationRunsDevicesApart_data()
{
    QTest::addColumn<int>("faulty");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QStringList>("faultyResults"); // its processors in the JSON entry
    QTest::newRow("second device's Master never answers")
        << 1 << "master-silent" << QStringList{"Master fail", "CM not run", "ISP not run"};
    QTest::newRow("third device's CM loader refuses a block")
        << 2 << "cm-nak" << QStringList{"Master ok", "CM fail", "ISP not run"};
}

// Three devices programmed at once, one of them faulty: only that one fails,
// the others' memories hold exactly the images, each has its own log and JSON
// entry, and on the pipe every line carries one port and only its device's text.
void TestDownloadSim::stationRunsDevicesApart()
{
    QFETCH(int, faulty);
    QFETCH(QString, fault);
    QFETCH(QStringList, faultyResults);
    Station st;
    QVERIFY(st.start([&](int i, sim::DevSimOptions &o) {
        if (i != faulty)
            return;
        o.master_faults.silent = fault == "master-silent";
        o.cm_options.faults.nak_cm_block = fault == "cm-nak" ? 2 : 0;
    }));
    // Past the flash's start at 0x4000, its first KiB the vector table.
    const QByteArray master = pattern(0x4000 + 3000, 3), cm = pattern(3000, 4), dsp = dsp_image();
    QTemporaryDir files;
    const QString logDir = files.filePath("logs");
    Flash flash;
    QVERIFY(flash.run(st.port_args()
                          + QStringList{"--master", write_file(files, "m.bin", master), "--cm",
                                        write_file(files, "c.bin", cm), "--dsp", write_file(files, "d.bin", dsp),
                                        "--json", "--log-dir", logDir},
                      slow_ms(90000)));
    QCOMPARE(flash.exitCode, 1);

    QStringList lines = flash.out.split('\n', Qt::SkipEmptyParts);
    QVERIFY(lines.size() > 2);
    const QJsonArray entries = QJsonDocument::fromJson(lines.takeLast().toUtf8()).array();
    QCOMPARE(entries.size(), 3);
    QVERIFY2(lines.takeLast().startsWith("3 devices: 2 OK, 1 FAIL ("), qPrintable(flash.out.right(400)));
    QMap<QString, QStringList> out, err;
    QString bad;
    QVERIFY2(lines_by_device(lines.join('\n'), st.names, out, bad), qPrintable("stdout: " + bad));
    QVERIFY2(lines_by_device(flash.err, st.names, err, bad), qPrintable("stderr: " + bad));

    for (int i = 0; i < 3; ++i) {
        const QString name = st.names[i];
        const QJsonObject e = entries[i].toObject();
        const bool fails = i == faulty;
        QCOMPARE(e["port"].toString(), st.devs[i].link);
        QCOMPARE(e["result"].toString(), QString(fails ? "FAIL" : "OK"));
        QStringList results;
        for (const QJsonValue p : e["processors"].toArray())
            results << p["processor"].toString() + ' ' + p["result"].toString();
        QCOMPARE(results, fails ? faultyResults : (QStringList{"Master ok", "CM ok", "ISP ok"}));
        QCOMPARE(out[name].last(), QString(fails ? "Result: FAIL" : "Result: OK"));

        // Its own log, named after its port; the core's texts it holds are
        // the ones printed under its name, in the same order.
        const QString log = e["log"].toString();
        QVERIFY2(QRegularExpression("^" + name + "-\\d{8}-\\d{6}-\\d{3}\\.log$").match(QFileInfo(log).fileName()).hasMatch(),
                 qPrintable(log));
        QCOMPARE(QFileInfo(log).absolutePath(), QFileInfo(logDir).absoluteFilePath());
        const QStringList logged = read_log_lines(log);
        QCOMPARE(logged.last(), QString(fails ? "Result: FAIL" : "Result: OK"));
        QVERIFY(logged.contains("Port: " + st.devs[i].link));
        int at = 0;
        int console = 0;
        for (const QString &l : fixed_log_parts(logged)) {
            if (!l.startsWith("out  ") && !l.startsWith("err  "))
                continue;
            // A line the log took in pieces holds its last piece; on a pipe
            // each redraw of a line is a line of its own.
            const QStringList redraws = l.mid(5).split('\r', Qt::SkipEmptyParts);
            if (redraws.isEmpty())
                continue;
            const QStringList &printed = l.startsWith("out") ? out[name] : err[name];
            int found = l.startsWith("out") ? at : 0;
            while (found < printed.size() && !printed[found].contains(redraws.last()))
                ++found;
            QVERIFY2(found < printed.size(), qPrintable(name + " did not print in order: " + l));
            if (l.startsWith("out"))
                at = found + 1;
            ++console;
        }
        QVERIFY(console > (fails ? 0 : 10));

        if (fails)
            continue;
        SimDevice &dev = st.devs[i];
        dev.sim.stop();
        const QByteArray flashed = dev.memory("master_flash_00004000");
        QCOMPARE(flashed.left(master.size() - 0x4000), master.mid(0x4000));
        QCOMPARE(flashed.mid(0x3F800 - 0x4000, 1024), master.left(1024));
        QByteArray cmSent = cm + QByteArray(256 - cm.size() % 256, '\0');
        cmSent.replace(0x3F0, 16, QByteArray(16, '\xFF'));
        QCOMPARE(dev.memory("cm_flash").left(cmSent.size()), cmSent);
        QCOMPARE(dev.memory("dsp_memory").mid(0x80, kDspDataBytes), dsp.mid(kDspDataOffset, kDspDataBytes));
        QCOMPARE(dev.memory("dsp_trailer"), dsp.mid(kDspTrailerOffset, 4));
    }
}

// Control+C while three devices transfer at wire speed: every one stops
// within the single device's bound, fails, and its port is free at once.
void TestDownloadSim::stationStopFreesEveryPort()
{
    constexpr int kIntoTransferMs = 500;
    Station st;
    QVERIFY(st.start([](int, sim::DevSimOptions &o) {
        o.pace_baud = sim::kDefaultPaceBaud;
        o.line_faults.late_ms = 30;
    }));
    QTemporaryDir files;
    Flash flash;
    flash.p.start(QStringLiteral(TORVANE_FLASH_PATH),
                  st.port_args() + QStringList{"--cm", write_file(files, "cm.bin", pattern(60000, 3)), "--json"});
    QVERIFY(flash.p.waitForStarted());
    QByteArray out;
    auto transferring = [&] {
        out += flash.p.readAllStandardOutput();
        for (const QString &n : st.names.mid(0, 3))
            if (!out.contains("[" + n.toUtf8() + "] Processing"))
                return false;
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(transferring(), kRunTimeoutMs);
    QTest::qWait(kIntoTransferMs);
    QCOMPARE(flash.p.state(), QProcess::Running);
    QElapsedTimer stopping;
    stopping.start();
    ::kill(pid_t(flash.p.processId()), SIGINT);
    QVERIFY(flash.p.waitForFinished(kRunTimeoutMs));
    const qint64 stopMs = stopping.elapsed();
    QVERIFY2(stopMs < stop_limit_ms(), qPrintable(QString("stopped after %1 ms").arg(stopMs)));
    QCOMPARE(flash.p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(flash.p.exitCode(), 1);
    out += flash.p.readAllStandardOutput();
    const QJsonArray entries = QJsonDocument::fromJson(out.trimmed().split('\n').last()).array();
    QCOMPARE(entries.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(entries[i].toObject().value("result").toString(), QString("FAIL"));
        QVERIFY2(out.contains("[" + st.names[i].toUtf8() + "] Result: FAIL"), out.right(600).constData());
        PortIo *io = nullptr;
        QCOMPARE(platform_open_port(st.devs[i].link.toStdString(), 9600, &io), int(PORT_OK));
        delete io;
    }
}

void TestDownloadSim::stationLinesOnTerminal_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("stop"); // Control+C mid-transfer, the devices at wire speed
    QTest::newRow("plain") << QStringList{} << false;
    QTest::newRow("--json, --trace") << QStringList{"--json", "--trace"} << false;
    QTest::newRow("Control+C") << QStringList{} << true;
}

// A station on a terminal: every line above the live lines whole, with one
// port; each device's last line at the bottom in port order holding its result;
// the JSON array last; the cursor on a fresh line at the end.
void TestDownloadSim::stationLinesOnTerminal()
{
    QFETCH(QStringList, options);
    QFETCH(bool, stop);
    Station st;
    QVERIFY(st.start([&](int, sim::DevSimOptions &o) {
        if (stop)
            o.pace_baud = sim::kDefaultPaceBaud;
    }));
    QTemporaryDir files;
    FlashOnTerminal tty;
    tty.columns = 160;
    if (stop)
        tty.interruptWhen = [&st](const QByteArray &screen) {
            for (const QString &n : st.names.mid(0, 3))
                if (!QRegularExpression("\\[" + n + "\\] CM +[1-9]\\d?%").match(QString::fromUtf8(screen)).hasMatch())
                    return false;
            return true;
        };
    QStringList args = st.port_args() + options;
    args << "--cm" << write_file(files, "cm.bin", pattern(stop ? 60000 : 16 * 1024, 3));
    // The Master programmer's texts redraw themselves with carriage returns.
    if (!stop)
        args << "--master" << write_file(files, "m.bin", pattern(0x4000 + 3000, 4));
    QVERIFY(tty.run(args));
    QCOMPARE(tty.exitCode, stop ? 1 : 0);

    ScreenModel screen;
    screen.feed(tty.screen);
    QVERIFY2(screen.bad.isEmpty(), qPrintable(screen.bad));
    QVERIFY(screen.at_fresh_line());
    QStringList rows = screen.rows.mid(0, screen.rows.size() - 1);
    const QString all = rows.join('\n');
    if (options.contains("--json"))
        QCOMPARE(QJsonDocument::fromJson(rows.takeLast().toUtf8()).array().size(), 3);
    QVERIFY(rows.size() > 4);
    // Below the devices' last lines, as on a pipe.
    QCOMPARE(rows.takeLast(), QString(stop ? "3 devices: 0 OK, 3 FAIL (ttyA: stopped (Control+C); ttyB: stopped "
                                             "(Control+C); ttyC: stopped (Control+C))"
                                           : "3 devices: 3 OK, 0 FAIL"));
    const QStringList bottom = rows.mid(rows.size() - 3);
    rows = rows.mid(0, rows.size() - 3);
    if (stop)
        QVERIFY2(rows.removeAll("torvane-flash: stopping") == 1, qPrintable(all));
    QMap<QString, QStringList> out;
    QString bad;
    QVERIFY2(lines_by_device(rows.join('\n'), st.names, out, bad), qPrintable("torn: " + bad + "\n" + all));
    QVERIFY2(!rows.contains(QString()), qPrintable(all));
    for (int i = 0; i < 3; ++i) {
        const QString head = "[" + st.names[i] + "] ";
        QCOMPARE(bottom[i], head + (stop ? "Result: FAIL" : "Result: OK"));
        const QStringList &mine = out[st.names[i]];
        QVERIFY2(mine.contains("Chip: CM") && !mine.filter("Result:").size() && !mine.filter("Processing").size(),
                 qPrintable(all));
        // Each processor's last state is kept above once it ends.
        if (!stop) {
            QVERIFY2(mine.filter(QRegularExpression("^Memory programming block 0: W 0x[0-9A-F]{8} +\\d+%")).size() > 0,
                     qPrintable(all));
            for (const char *chip : {"Master", "CM"})
                QVERIFY2(mine.filter(QRegularExpression(QString("^%1 +100% \\[#{20}\\]").arg(chip))).size() == 1,
                         qPrintable(all));
        }
    }
}

// Four devices on a pipe, as a line's script reads them: ttyB's Master never
// answers (its countdown runs out), ttyC's adapter goes away while its Master
// is programmed, the fourth is given a slot name. Every byte is text or a
// newline; every line but the last two is one device's, with text after its
// prefix; each redraw of the countdown is a line of its own; then the summary
// and the JSON, whose paths are absolute though the run was given relative ones.
void TestDownloadSim::stationOutputOnPipe()
{
    Station st;
    QVERIFY(st.start([](int i, sim::DevSimOptions &o) {
        o.master_faults.silent = i == 1;
        if (i == 2)
            o.hangup_after_bytes = 3000; // inside the Master's first rows
    }, 4));
    QTemporaryDir files;
    write_file(files, "m.bin", pattern(0x4000 + 3000, 3));
    write_file(files, "c.bin", pattern(3000, 4));
    Flash flash;
    flash.p.setWorkingDirectory(files.path());
    const QStringList args{"--port", st.devs[0].link, "--port", st.devs[1].link, "--port", st.devs[2].link,
                           "--port", "D4=" + st.devs[3].link, "--master", "m.bin", "--cm", "c.bin",
                           "--json", "--log-dir", "logs"};
    QVERIFY(flash.run(args, slow_ms(90000)));
    QCOMPARE(flash.exitCode, 1);

    const QString all = flash.out + flash.err;
    for (const QChar c : all)
        QVERIFY2(c == '\n' || (c >= ' ' && c != QChar(0x7F)),
                 qPrintable(QString("control character %1 in:\n%2").arg(int(c.unicode())).arg(all.right(2000))));
    QStringList out = flash.out.split('\n');
    QCOMPARE(out.takeLast(), QString()); // ends with a newline
    QVERIFY(out.size() > 2);
    const QJsonArray entries = QJsonDocument::fromJson(out.takeLast().toUtf8()).array();
    QCOMPARE(out.takeLast(), QString("4 devices: 2 OK, 2 FAIL (ttyB: Error receiving reset ACK - TIMEOUT; "
                                     "ttyC: the port went away in the Master phase (unplugged?))"));
    const QStringList names{"ttyA", "ttyB", "ttyC", "D4"};
    QMap<QString, QStringList> by, byErr;
    QStringList err = flash.err.split('\n');
    QCOMPARE(err.takeLast(), QString());
    for (const QString &l : out + err) {
        static const QRegularExpression head("^\\[([^\\]]+)\\] (.*)$");
        const QRegularExpressionMatch m = head.match(l);
        QVERIFY2(m.hasMatch() && names.contains(m.captured(1)), qPrintable("no device's line: '" + l + "'"));
        QVERIFY2(!m.captured(2).trimmed().isEmpty(), qPrintable("a prefix alone: '" + l + "'"));
        (out.contains(l) ? by : byErr)[m.captured(1)] << m.captured(2);
    }
    // The dead device's countdown: one line a second, each whole.
    QStringList countdown;
    for (const QString &l : by["ttyB"])
        if (l.contains("reset ACK (timeout:"))
            countdown << l;
    QStringList expected{"Waiting for HC(S)08 reset ACK (timeout: 20s)..."};
    for (int n = 19; n >= 0; --n)
        expected << QString("Waiting for HC(S)08/ColdFire/Kinetis reset ACK (timeout: %1s)...").arg(n);
    QCOMPARE(countdown, expected);
    QCOMPARE(byErr["ttyC"].last(), QString("torvane-flash: the port went away in the Master phase (unplugged?)"));

    QCOMPARE(entries.size(), 4);
    for (int i = 0; i < 4; ++i) {
        const QJsonObject e = entries[i].toObject();
        const bool ok = i == 0 || i == 3;
        QCOMPARE(by[names[i]].last(), QString(ok ? "Result: OK" : "Result: FAIL"));
        QCOMPARE(e["result"].toString(), QString(ok ? "OK" : "FAIL"));
        QCOMPARE(e["port"].toString(), st.devs[i].link);
        QCOMPARE(e.contains("slot"), i == 3);
        QCOMPARE(e["slot"].toString(), QString(i == 3 ? "D4" : ""));
        const QString log = e["log"].toString();
        QVERIFY2(QFileInfo(log).isAbsolute() && QFileInfo(log).fileName().startsWith(names[i] + "-")
                     && QFileInfo::exists(log),
                 qPrintable(log));
        QCOMPARE(QFileInfo(log).absolutePath(), QDir(files.path()).filePath("logs"));
        for (const QJsonValue p : e["processors"].toArray())
            QVERIFY2(QFileInfo(p["image"].toString()).isAbsolute(), qPrintable(p["image"].toString()));
    }
}

QTEST_GUILESS_MAIN(TestDownloadSim)
#include "test_download_sim.moc"
