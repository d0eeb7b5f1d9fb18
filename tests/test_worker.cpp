// The worker's frame: modes, control frames with their pauses, the tail and
// the messages, in virtual time over a scripted port.
#include <QtTest>

#include <QSemaphore>
#include <QTemporaryDir>

#include "fake_port.h"
#include "message_log.h"
#include "test_bytes.h"
#include "master/flash_image.h"
#include "worker/image_check.h"
#include "worker/master_thread.h"

using namespace torvane;

namespace {


// Renders the recorded writes as one comparable string, so a single QCOMPARE checks bytes, order
// and times together. A write of AA 2A 80 00 at 750 ms after the line's start becomes "AA 2A 80
// 00@750". No writes give an empty string, which is what the rows with a failed open expect.
QString frames_with_times(const FakeLine &line)
{
    QStringList out;
    for (const auto &w : line.writes)
        out << QString("%1@%2").arg(QString(w.bytes.toHex(' ').toUpper())).arg(w.t);
    return out.join(", ");
}

// One worker wired to a virtual clock and a fake line. The member order matters: line is built
// from clock, and since members are destroyed in reverse, worker goes before the line and the
// clock it points to.
struct Job {
    VirtualClock clock;
    FakeLine line{clock};
    MasterThread worker;
    JobSettings settings;
    SerialRequest request;

    explicit Job(bool openFails = false)
    {
        worker.set_clock(&clock);
        worker.set_port_opener(fake_opener(line, openFails));
    }
    // The worker receives the addresses of settings and request, not copies, so a test fills them
    // in before calling this and reads results from request afterwards. False means the thread did
    // not finish within 10 s of real time; the pauses of the job itself run on the virtual clock.
    bool run(const QString &port = "COM3")
    {
        worker.start_job(port, 9600, &settings, &request);
        return worker.wait(10000);
    }
};

// The three closing control frames of a run in which no phase added time. They lie 400 ms apart
// because send_control pauses 200 ms before and after each frame: 350 + 400 = 750, then 1150 and
// 1550.
const char kTail[] = "AA 2A 80 00@750, AA 11 44 FF@1150, AA 17 42 FF@1550";

// A device that answers at once, 1 ms after each write: the firmware's
// commands with an acknowledge and a completion; the boot ROM and CM_UBL
// with the byte each step expects, except that the boot ROM refuses its
// RAM-transfer command when `cmRefuses` is set.
class AnsweringPort : public FakePort {
public:
    AnsweringPort(FakeLine &line, bool cmRefuses) : FakePort(line), line_(line), cmRefuses_(cmRefuses) {}
    // Records the write through FakePort first, then schedules the reply that fits its shape.
    // Control frames starting with AA and the 1792-byte loader body match no branch and get no
    // reply, so the worker must not wait for one after them.
    int write(const uint8_t *buf, int len) override
    {
        const int n = FakePort::write(buf, len);
        const QByteArray w(reinterpret_cast<const char *>(buf), n);
        // Time since the line's start, the same scale as the recorded write times, so t + 1 places
        // the reply 1 ms after this write.
        const int64_t t = line_.clock.now_ms() - line_.start;
        // The order of the branches matters. Single bytes 86 and 10 have to be tested before the
        // general n == 1 case, which stands for the loader sum, and the 7-byte frame starting with
        // 20 before the other 7-byte frame, because the two get different replies. The uint8_t
        // casts are needed since a plain char may be signed, and 0x81 would then compare as
        // negative.
        if (n >= 3 && uint8_t(w[0]) == 0x81 && uint8_t(w[n - 1]) == 0xFF)
            line_.arrive(t + 1, QByteArray::fromHex("9041FF9051FF"));
        else if (w == QByteArray::fromHex("86"))
            line_.arrive(t + 1, w);
        else if (w == QByteArray::fromHex("10"))
            line_.arrive(t + 1, QByteArray::fromHex(cmRefuses_ ? "55" : "10"));
        else if (n == 13 || (n == 7 && w[0] == 0x20) || n == 1)
            line_.arrive(t + 1, QByteArray::fromHex("10")); // password, loader header, loader sum
        else if (n == 7 || n == 257)
            line_.arrive(t + 1, QByteArray::fromHex("06")); // image header, block
        return n;
    }

private:
    FakeLine &line_;
    bool cmRefuses_;
};

} // namespace

// Each _data slot fills the table for the slot of the same name, which QtTest then runs once per
// row. The column names given to addColumn must match the QFETCH variables in name and type.
class TestWorker : public QObject {
    Q_OBJECT
private slots:
    void runModes_data();
    void runModes();
    void controlFrames_data();
    void controlFrames();
    void startJobWhileRunning();
    void masterPhase_data();
    void masterPhase();
    void cmDspPhases_data();
    void cmDspPhases();
    void imageFaults_data();
    void imageFaults();
};

// The job column is a list of words that runModes searches for: "master", "cm", "dsp", "read" and
// "write". An empty string is a download with nothing ticked. The baud column is the line's last
// speed, 0 if the port did not open.
void TestWorker::runModes_data()
{
    QTest::addColumn<bool>("openFails");
    QTest::addColumn<QString>("job");
    QTest::addColumn<QString>("frames");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<int>("baud");
    QTest::addColumn<bool>("writeRequestAfter");
    QTest::addColumn<int>("lengthAfter");

    const QStringList tail{"chip 4", "finish"};
    QTest::newRow("download, nothing ticked")
        << false << "" << QString("AA AA 80 80@350, ") + kTail << tail << 115200 << false << 0;
    // The failed open's tail goes nowhere: no port, no bytes, the same time.
    QTest::newRow("port cannot be opened")
        << true << "" << "" << QStringList{"popup 0 cannot open serial port!", "chip 4", "finish"} << 0 << false << 0;
    // The request must not stay pending after a failed open: WriteRequest ends up false and
    // SerialLength 0.
    QTest::newRow("port cannot be opened, pending write turned into no result")
        << true << "write" << "" << QStringList{"popup 0 cannot open serial port!", "chip 4", "finish"} << 0 << false
        << 0;
    // A read without an answer leaves no number, not the one from before.
    QTest::newRow("serial read: no speed change, no control frame, no tail")
        << false << "read" << "81 09 02 18 FF@0" << QStringList{"finish"} << 9600 << false << 0;
    // WriteRequest is still true afterwards: the run served the read and left the write untouched.
    QTest::newRow("read and write both set: only the read runs")
        << false << "read write" << "81 09 02 18 FF@0" << QStringList{"finish"} << 9600 << true << 0;
    // Master is ticked with an empty path, so it fails at once. No "chip 2" or "chip 3" may
    // follow, yet the tail is still sent, at the same times as with nothing ticked.
    QTest::newRow("a failing phase stops the later ones")
        << false << "master cm dsp" << QString("AA AA 80 80@350, ") + kTail
        << QStringList{"chip 0", "status 6 0", "status 3 0", "popup 0 Master file path not found!", "chip 4", "finish"}
        << 115200 << false << 0;
}

void TestWorker::runModes()
{
    QFETCH(bool, openFails);
    QFETCH(QString, job);
    QFETCH(QString, frames);
    QFETCH(QStringList, messages);
    QFETCH(int, baud);
    QFETCH(bool, writeRequestAfter);
    QFETCH(int, lengthAfter);

    Job j(openFails);
    MessageLog log(j.worker);
    j.settings.MasterEnable = job.contains("master");
    j.settings.CMEnable = job.contains("cm");
    j.settings.DSPEnable = job.contains("dsp");
    j.request.ReadRequest = job.contains("read");
    j.request.WriteRequest = job.contains("write");
    // A non-zero leftover, so that the expected 0 proves the job reset the length.
    j.request.SerialLength = 5;
    QVERIFY(j.run());

    QCOMPARE(frames_with_times(j.line), frames);
    QCOMPARE(log.lines, messages);
    QCOMPARE(j.line.baud, baud);
    // Balanced opens and closes show that the run does not leave the port open, whichever way it
    // ended.
    QCOMPARE(j.line.closes, j.line.opens);
    QCOMPARE(j.request.WriteRequest, writeRequestAfter);
    // Download rows carry 0 in lengthAfter only to fill the column; it is not compared for them.
    if (job.contains("write") || job.contains("read"))
        QCOMPARE(int(j.request.SerialLength), lengthAfter);
    // The tail takes 3 x 400 = 1200 ms even without a port. With an open port, the last frame goes
    // out at 1550 and its closing pause ends at 1750.
    if (!job.contains("read") && !job.contains("write"))
        QCOMPARE(j.clock.now_ms() - j.line.start, int64_t(openFails ? 1200 : 1750));
}

void TestWorker::controlFrames_data()
{
    QTest::addColumn<int>("target");
    QTest::addColumn<int>("value");
    QTest::addColumn<QByteArray>("wire");
    // Target and value of each frame, in the same order as wires below; a new pair needs its wire
    // at the same index and a higher loop limit. The second wire byte is the XOR of the other
    // three: for 81 08, AA ^ 81 ^ 08 = 23.
    const int pairs[][2] = {{0x80, 0x80}, {0x80, 0x00}, {0x81, 0x08}, {0x81, 0x21}, {0x42, 0xCF}, {0x42, 0xDF},
                            {0x42, 0xEF}, {0x42, 0xFF}, {0x44, 0x3F}, {0x44, 0x7F}, {0x44, 0xBF}, {0x44, 0xFF}};
    const char *wires[] = {"AAAA8080", "AA2A8000", "AA238108", "AA0A8121", "AA2742CF", "AA3742DF",
                           "AA0742EF", "AA1742FF", "AAD1443F", "AA91447F", "AA5144BF", "AA1144FF"};
    for (int i = 0; i < 12; ++i)
        QTest::addRow("%s", wires[i]) << pairs[i][0] << pairs[i][1] << QByteArray::fromHex(wires[i]);
}

// send_control: 200 ms, the frame, 200 ms; the frame's bytes XOR to zero.
void TestWorker::controlFrames()
{
    QFETCH(int, target);
    QFETCH(int, value);
    QFETCH(QByteArray, wire);
    Job j;
    PortIo *handle = nullptr;
    // No job is started here: the port calls run directly on the test's thread, so the test
    // supplies the handle itself before open_port.
    j.worker.port_handle = &handle;
    QVERIFY(j.worker.open_port("COM3", 9600));
    j.worker.send_control(uint8_t(target), uint8_t(value));
    QCOMPARE(j.line.writes.size(), 1);
    QCOMPARE(j.line.writes[0].bytes, wire);
    QCOMPARE(j.line.writes[0].t, int64_t(200));
    QCOMPARE(j.clock.now_ms() - j.line.start, int64_t(400));
    j.worker.close_port();
}

// A second start_job while a run goes on starts nothing and changes nothing
// the running job reads (it used to overwrite the members under run()).
void TestWorker::startJobWhileRunning()
{
    Job j;
    // inOpen tells the test that the worker has reached the opener, and release holds it there.
    // The second start_job is thereby certain to meet a running job, with no reliance on timing.
    QSemaphore inOpen, release;
    QStringList opened;
    // Runs on the worker's thread. The list opened is appended to before inOpen is released and
    // read by the test only after wait(), so the two threads do not touch it at once.
    j.worker.set_port_opener([&](const std::string &name, int baud, PortIo **out) {
        opened << QString::fromStdString(name);
        inOpen.release();
        release.acquire();
        return fake_opener(j.line)(name, baud, out);
    });
    MessageLog log(j.worker);
    QVERIFY(j.worker.start_job("COM3", 9600, &j.settings, &j.request));
    // The time limit makes a worker that does not get to the opener fail the test instead of
    // hanging it.
    QVERIFY(inOpen.tryAcquire(1, 5000));
    // Port, speed and settings all differ from the first call, so any member overwritten by the
    // refused call shows in the comparisons below.
    JobSettings other;
    other.MasterEnable = true;
    QVERIFY(!j.worker.start_job("COM7", 4800, &other, &j.request));
    QVERIFY(j.worker.isRunning());
    QCOMPARE(j.worker.portName, QString("COM3"));
    QCOMPARE(j.worker.baudRate, 9600);
    QCOMPARE(j.worker.jobSettings, &j.settings);
    release.release();
    QVERIFY(j.worker.wait(10000));
    // COM7 must not appear: the refused call was not queued for later either.
    QCOMPARE(opened, QStringList{"COM3"});
    // The running job still had nothing ticked: no Master phase began.
    QCOMPARE(log.lines, (QStringList{"chip 4", "finish"}));
}

// A frames value ending in '*' is a prefix: masterPhase compares the text before the star and
// checks the rest by time ranges.
void TestWorker::masterPhase_data()
{
    QTest::addColumn<QString>("path"); // "file": a Master file that exists
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QString>("frames");
    const QStringList tail{"chip 4", "finish"};
    QTest::newRow("empty path") << "" << QStringList{"chip 0", "status 6 0", "status 3 0",
                                                     "popup 0 Master file path not found!"} + tail
                                << QString("AA AA 80 80@350, ") + kTail;
    QTest::newRow("file that cannot be opened")
        << "/nonexistent/master.bin"
        << QStringList{"chip 0", "status 6 0", "popup 0 File open error!", "status 3 0"} + tail
        << QString("AA AA 80 80@350, ") + kTail;
    // hook_reset gives up after 20 wall-clock second changes; one Failed,
    // from the phase, since the programmer signals only its own failures.
    QTest::newRow("silent bootloader")
        << "file" << QStringList{"chip 0", "status 6 0", "status 3 0"} + tail
        << "AA AA 80 80@350, AA 23 81 08@750, AA 27 42 CF@1150, AA 37 42 DF@1550, AA 07 42 EF@*";
}

void TestWorker::masterPhase()
{
    QFETCH(QString, path);
    QFETCH(QStringList, messages);
    QFETCH(QString, frames);
    QTemporaryDir dir;
    Job j;
    MessageLog log(j.worker);
    j.settings.MasterEnable = true;
    j.settings.MasterPath = path;
    // The word "file" is swapped for a real temporary file. The QFile closes at the end of this
    // block, which flushes the 64 bytes before the worker opens the file.
    if (path == "file") {
        j.settings.MasterPath = dir.filePath("m.bin");
        QFile f(j.settings.MasterPath);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(64, 'x'));
    }
    QVERIFY(j.run());
    QCOMPARE(log.lines, messages);
    const QString got = frames_with_times(j.line);
    if (!frames.endsWith('*')) {
        QCOMPARE(got, frames);
        return;
    }
    QVERIFY2(got.startsWith(frames.chopped(1)), qPrintable(got));
    // The release frame follows the reset wait and a 200 ms pause.
    const int64_t ef = got.section("EF@", 1).section(',', 0, 0).toLongLong();
    // 1750 is where the pause after the DF frame at 1550 ends. Twenty second changes take from
    // just over 19 s to 20 s, depending on where within a second the wait starts; the 200 ms pause
    // comes on top, and the upper bound leaves some slack.
    QVERIFY2(ef - 1750 > 19000 && ef - 1750 <= 20800, qPrintable(got));
    QVERIFY(got.contains(QString("AA 2A 80 00@%1").arg(ef + 400)));
    // Nothing was sent to the bootloader but nothing was answered either.
    QCOMPARE(j.line.writes.size(), 5 + 3);
}

// The times follow from two rules: a control frame has 200 ms on either side, and an answered
// frame lets the next one go 1 ms later. In the first row the EF frame at 1150 puts the
// preparation at 1350 and 1351; its last answer comes at 1352, so the next control frame goes out
// at 1552.
void TestWorker::cmDspPhases_data()
{
    QTest::addColumn<QString>("phases");
    QTest::addColumn<QString>("frames");
    QTest::addColumn<QStringList>("messages");
    const QString start = "AA AA 80 80@350, ";
    const QString prepare = "81 01 04 39 03 FF@%1, 81 01 04 4B 00 00 00 00 FF@%2, ";
    const QString probe = "81 01 04 AB CD FF@%1, ";
    const QString tail = "AA 2A 80 00@%1, AA 11 44 FF@%2, AA 17 42 FF@%3";
    // Every answer comes whole 1 ms after its frame.
    QTest::newRow("CM phase, its boot ROM refuses the RAM-transfer command")
        << "cm"
        << start + "AA 0A 81 21@750, AA 07 42 EF@1150, " + prepare.arg(1350).arg(1351) +
               "AA D1 44 3F@1552, AA 91 44 7F@1952, 86@2152, 10@2153, AA 51 44 BF@2354, " +
               tail.arg(2754).arg(3154).arg(3554)
        << QStringList{"chip 2", "status 6 2", "status 3 0", "chip 4", "finish"};
    // The DSP image's header is wrong: the transfer fails before sending.
    QTest::newRow("DSP phase alone: ready wait and preparation twice")
        << "dsp"
        << start + "AA 0A 81 21@750, AA 07 42 EF@1150, " + probe.arg(1350) + prepare.arg(1351).arg(1352) +
               "AA 51 44 BF@1553, AA 11 44 FF@1953, " + probe.arg(2153) + prepare.arg(2154).arg(2155) +
               "AA 51 44 BF@2356, " + tail.arg(2756).arg(3156).arg(3556)
        << QStringList{"chip 3", "status 6 3", "status 3 0", "chip 4", "finish"};
    // A 1024-byte CM image: four blocks.
    QTest::newRow("CM then DSP: the DSP phase waits once")
        << "cm dsp"
        << start + "AA 0A 81 21@750, AA 07 42 EF@1150, " + prepare.arg(1350).arg(1351) +
               "AA D1 44 3F@1552, AA 91 44 7F@1952, 86@2152, 10@2153, " + QString(12, '.') + "0C@2154, " +
               "20 00 04 00 07 00 D5@2155, [1792]@2156, sum@2156, 5E 00 00 00 00 04 9E@2157, " +
               "[257]@2158, [257]@2159, [257]@2160, [257]@2161, AA 51 44 BF@2362, " +
               "AA 0A 81 21@2762, AA 07 42 EF@3162, AA 51 44 BF@3562, AA 11 44 FF@3962, " + probe.arg(4162) +
               prepare.arg(4163).arg(4164) + "AA 51 44 BF@4365, " + tail.arg(4765).arg(5165).arg(5565)
        << QStringList{"chip 2", "status 6 2", "status 2 0", "status 2 25", "status 2 50", "status 2 75",
                       "status 2 100", "chip 3", "status 6 3", "status 3 0", "chip 4", "finish"};
}

// The CM and DSP phases' control frames and the pauses around them, in
// virtual time, on a line that answers every frame 1 ms after it.
void TestWorker::cmDspPhases()
{
    QFETCH(QString, phases);
    QFETCH(QString, frames);
    QFETCH(QStringList, messages);
    QTemporaryDir dir;
    Job j;
    // Only the row with CM alone gets the refusal. With "cm dsp" the CM phase has to succeed, or
    // the DSP phase would not run.
    const bool cmRefuses = phases == "cm";
    // Replaces the opener set by Job's constructor, so that the worker gets a port that answers;
    // it must be in place before run().
    j.worker.set_port_opener([&](const std::string &, int baud, PortIo **out) {
        j.line.baud = baud;
        *out = new AnsweringPort(j.line, cmRefuses);
        return int(PORT_OK);
    });
    MessageLog log(j.worker);
    j.settings.CMEnable = phases.contains("cm");
    j.settings.DSPEnable = phases.contains("dsp");
    j.settings.CMPath = dir.filePath("cm.bin");
    j.settings.DSPPath = dir.filePath("dsp.bin");
    // Both files are written for every row, ticked or not. The 1024 CM bytes go out as four
    // 257-byte writes, hence status steps of 25. The DSP file is all zeros, so its header sum is
    // not the required one.
    for (const auto &file : {qMakePair(j.settings.CMPath, QByteArray(1024, '\x11')),
                             qMakePair(j.settings.DSPPath, QByteArray(31951, '\0'))}) {
        QFile f(file.first);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(file.second) == file.second.size());
    }
    QVERIFY(j.run());
    QStringList got;
    // Shortens the long or data-dependent writes to match the table: over 16 bytes only the length
    // is kept, and a lone byte straight after the 1792-byte body becomes "sum". Other lone bytes,
    // such as 86 and 10, stay spelled out.
    for (const auto &w : j.line.writes) {
        QString s = w.bytes.toHex(' ').toUpper();
        if (w.bytes.size() > 16)
            s = QString("[%1]").arg(w.bytes.size());
        else if (w.bytes.size() == 13)
            s = QString(12, '.') + s.right(2); // the password: only its sum
        else if (w.bytes.size() == 1 && !got.isEmpty() && got.last().startsWith("[1792]"))
            s = "sum";
        got << QString("%1@%2").arg(s).arg(w.t);
    }
    QCOMPARE(got.join(", "), frames);
    QCOMPARE(log.lines, messages);
}

// The checks torvane-flash makes before a run are the phases' own, at their
// edges: only what the phase would refuse is a fault, only ticked images count.
void TestWorker::imageFaults_data()
{
    QTest::addColumn<int>("chip");
    QTest::addColumn<QByteArray>("image"); // "-": no file there; "": no path
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<QString>("reason");
    const int master = ChipMaster, cm = ChipCM, dsp = ChipDSP;
    const QByteArray fourMiB(int(kMasterImageMaxBytes), '\x55');
    QTest::newRow("Master of 4 MiB fits") << master << fourMiB << true << "";
    QTest::newRow("Master one byte over 4 MiB")
        << master << fourMiB + 'x' << true << "the Master image is larger than 4 MiB, the most one flash area of the Master holds";
    QTest::newRow("CM of 1024 bytes") << cm << pattern(1024, 1) << true << "";
    QTest::newRow("CM of 1023 bytes") << cm << pattern(1023, 1) << true << cm_result_text(CmImageTooShort);
    QTest::newRow("DSP at its least size") << dsp << dsp_image() << true << "";
    // Cutting one byte from the end of an otherwise valid image leaves the header intact, so the
    // length alone is at fault.
    QTest::newRow("DSP one byte shorter") << dsp << dsp_image().left(kDspMinImageBytes - 1) << true
                                          << dsp_image_text(DspImageTooShort);
    QTest::newRow("DSP header sum 730") << dsp << dsp_image(kDspMinImageBytes, kDspHeaderSum - 1) << true
                                        << dsp_image_text(DspImageBadHeader);
    // The reason in brackets is the system's, in its language.
    QTest::newRow("file not there") << cm << QByteArray("-") << true << "cannot be read (";
    QTest::newRow("no path") << dsp << QByteArray() << true << "no file chosen";
    // The path names a missing file, which would be a fault if the chip were ticked.
    QTest::newRow("not ticked: not looked at") << dsp << QByteArray("-") << false << "";
}

void TestWorker::imageFaults()
{
    QFETCH(int, chip);
    QFETCH(QByteArray, image);
    QFETCH(bool, ticked);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    QString path;
    // Keeps two cases apart: an empty image leaves the path empty, while "-" gives a path at which
    // no file is created.
    if (!image.isEmpty())
        path = dir.filePath("image.bin");
    if (!image.isEmpty() && image != "-") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(image) == image.size());
    }
    JobSettings job;
    (chip == ChipMaster ? job.MasterEnable : chip == ChipCM ? job.CMEnable : job.DSPEnable) = ticked;
    (chip == ChipMaster ? job.MasterPath : chip == ChipCM ? job.CMPath : job.DSPPath) = path;
    const QVector<ImageFault> faults = image_faults(job);
    // At most one chip is ticked per row, so there is one fault or none; an empty reason means
    // none.
    QCOMPARE(faults.size(), reason.isEmpty() ? 0 : 1);
    if (faults.isEmpty())
        return;
    QCOMPARE(faults[0].chip, chip);
    QCOMPARE(faults[0].path, path);
    // A reason ending in '(' is compared as a prefix only, because the system's error text that
    // follows varies.
    QCOMPARE(reason.endsWith('(') ? faults[0].reason.left(reason.size()) : faults[0].reason, reason);
}

// The guiless main creates a QCoreApplication, which is enough as no test opens a window. The moc
// output is included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestWorker)
#include "test_worker.moc"
