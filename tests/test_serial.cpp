// The time rules of the serial line, run in virtual time over a scripted port.
#include <QtTest>

#include "fake_port.h"
#include "serial/console.h"
#include "serial/serial.h"
#include "worker/cancel.h"

using namespace torvane;

namespace {

// "20x10,90x2": 10 bytes at 20 ms, 2 at 90 ms. "every50" adds a byte every 50 ms to 2 s.
void script_arrivals(FakeLine &line, const QString &script)
{
    // "every50" gives a step of 50 and so 40 bytes, at 50, 100 and on to 2000 ms. The number must
    // be above zero, or the loop would not end.
    if (script.startsWith("every")) {
        const int step = script.mid(5).toInt();
        for (int t = step; t <= 2000; t += step)
            line.arrive(t, QByteArray(1, 'x'));
        return;
    }
    for (const QString &part : script.split(',', Qt::SkipEmptyParts)) {
        // "20x10" splits at the "x" into the time 20 and the count 10. The bytes of one part all
        // arrive at the same moment.
        const QStringList tn = part.split('x');
        line.arrive(tn[0].toInt(), QByteArray(tn[1].toInt(), 'x'));
    }
}

// A Serial wired to a scripted line and a virtual clock. The members are built in the order they
// are declared and destroyed in reverse, so the clock and the line exist for as long as `serial`
// uses them.
struct OpenLine {
    VirtualClock clock;
    FakeLine line{clock};
    PortIo *handle = nullptr;
    Serial serial;

    // With `open` false no port is opened, so a test can put in its own opener first.
    explicit OpenLine(bool open = true, int baud = 9600)
    {
        // The clock, the opener and the handle's storage must all be in place before open_port()
        // uses them.
        serial.set_clock(&clock);
        serial.set_port_opener(fake_opener(line));
        // The handle is kept outside Serial, so a test can see directly whether a port is held.
        serial.port_handle = &handle;
        if (open)
            serial.open_port("COM3", baud);
    }
    // Runs also when a test has closed the port or never opened one, so close_port() has to accept
    // an empty handle.
    ~OpenLine() { serial.close_port(); }
    int64_t elapsed() const { return const_cast<VirtualClock &>(clock).now_ms() - line.start; }
};

} // namespace

class TestSerialTiming : public QObject {
    Q_OBJECT
private slots:
    void readRules_data();
    void readRules();
    void pacedReply_data();
    void pacedReply();
    void pauseMidReply();
    void writeRules_data();
    void writeRules();
    void flushModes_data();
    void flushModes();
    void closedHandle();
    void writeCallsBoundedByWhatIsLeft_data();
    void writeCallsBoundedByWhatIsLeft();
    void openMessage_data();
    void openMessage();
};

void TestSerialTiming::readRules_data()
{
    QTest::addColumn<int>("len");
    QTest::addColumn<QString>("arrivals");
    QTest::addColumn<int>("got");
    QTest::addColumn<int>("endsAt");

    // The limit for one byte is 1 + 500 = 501 ms. The read ends once the limit is passed and not
    // when it is reached, hence 502.
    QTest::newRow("nothing arrives: len + 500, then give up") << 1 << "" << 0 << 502;
    // The last byte came at 20 ms, and silence must exceed 100 ms, so the read ends at 121.
    QTest::newRow("len 256, silence after ten bytes") << 256 << "20x10" << 10 << 121;
    QTest::newRow("ten bytes trickle, silence counts from the last") << 256 << "20x5,80x5" << 10 << 181;
    // The gaps are too short to count as silence, so the overall limit of 256 + 500 = 756 ms ends
    // the read at 757. By then the bytes from 50 to 750 ms are in, 15 of them.
    QTest::newRow("a byte every 50 ms never falls silent") << 256 << "every50" << 15 << 757;
    QTest::newRow("all bytes in: returns at once") << 4 << "10x4" << 4 << 10;
    QTest::newRow("more queued than asked: takes only len") << 2 << "10x6" << 2 << 10;
    QTest::newRow("rest arrives within 100 ms") << 4 << "5x2,90x2" << 4 << 90;
    // From the bytes at 5 ms, silence is passed at 106, just before the next two arrive at 110.
    // The row below puts them at 105, exactly on the limit, and they are still taken.
    QTest::newRow("gap over 100 ms cuts the read") << 4 << "5x2,110x2" << 2 << 106;
    QTest::newRow("gap of exactly 100 ms is not silence") << 4 << "5x2,105x2" << 4 << 105;
    // Counted from 1 ms, the silence is passed at 102 and not at 101.
    QTest::newRow("byte at time 0 counts as 1 ms") << 256 << "0x1" << 1 << 102;
    // The limit is 8 + 500 = 508 ms. The byte at 490 does not extend it, so the read ends at 509,
    // before the second byte.
    QTest::newRow("late first byte: give-up time still holds") << 8 << "490x1,560x1" << 1 << 509;
    QTest::newRow("len 0 makes one poll") << 0 << "0x3" << 0 << 0;
}

void TestSerialTiming::readRules()
{
    QFETCH(int, len);
    QFETCH(QString, arrivals);
    QFETCH(int, got);
    QFETCH(int, endsAt);

    OpenLine o;
    script_arrivals(o.line, arrivals);
    QByteArray buf(qMax(len, 1), '\0');
    QCOMPARE(o.serial.read_bytes(reinterpret_cast<uint8_t *>(buf.data()), len), got);
    QCOMPARE(o.elapsed(), int64_t(endsAt));
    // Sleeping, not spinning: one wait per arrival moment or rule, no more.
    QVERIFY2(o.line.waitCalls <= got + 4, qPrintable(QString::number(o.line.waitCalls)));
}

void TestSerialTiming::pacedReply_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("len");
    QTest::addColumn<int>("sent");
    QTest::addColumn<int>("maxReads");
    QTest::addColumn<int>("lateByAtMost");

    // Bytes 10 bit times apart, as a device sends them; a byte-by-byte
    // wake-up would read once per millisecond.
    QTest::newRow("read-back at 115200: all of it when the last comes") << 115200 << 130 << 130 << 4 << 0;
    // 130 bytes of 10 bits take about 136 ms at this speed, so 16 reads is far below one per
    // millisecond.
    QTest::newRow("long reply at 9600") << 9600 << 130 << 130 << 16 << 0;
    QTest::newRow("reply at 115200 set after changing speed") << -115200 << 130 << 130 << 4 << 0;
    // Silence is noticed 101 ms after the last byte, or later by at most one nap. For complete
    // replies the allowance is 0, so the read must return in the very millisecond the last byte
    // arrives.
    QTest::newRow("device stops mid-reply: silence still ends it") << 115200 << 130 << 60 << 4 << 101 + kReadNapMaxMs;
    QTest::newRow("at 9600, stop mid-reply") << 9600 << 130 << 60 << 12 << 101 + kReadNapMaxMs;
}

// A device that pauses mid-reply: the read waits for its next byte instead of
// napping on through the pause, and the pause ends the read only when it
// passes 100 ms.
void TestSerialTiming::pauseMidReply()
{
    OpenLine o(true, 115200);
    o.line.arrive(1, QByteArray(12, 'a'));
    o.line.arrive(90, QByteArray(12, 'b'));
    QByteArray buf(130, '\0');
    QCOMPARE(o.serial.read_bytes(reinterpret_cast<uint8_t *>(buf.data()), 130), 24);
    // The pause from 1 to 90 ms is shorter than 100 ms, so both groups of 12 are read. Silence
    // then counts from 90, which makes 191 ms the earliest correct end.
    QVERIFY2(o.elapsed() >= 191 && o.elapsed() <= 201 + kReadNapMaxMs, qPrintable(QString::number(o.elapsed())));
    // The read lasts at least 191 ms, so eight looks at the input rule out polling every
    // millisecond.
    QVERIFY2(o.line.inputChecks <= 8, qPrintable(QString("%1 turns").arg(o.line.inputChecks)));
}

void TestSerialTiming::pacedReply()
{
    QFETCH(int, baud);
    QFETCH(int, len);
    QFETCH(int, sent);
    QFETCH(int, maxReads);
    QFETCH(int, lateByAtMost);

    // A negative speed: opened at 9600, then set to the speed.
    OpenLine o(true, baud < 0 ? 9600 : baud);
    if (baud < 0) {
        baud = -baud;
        QVERIFY(o.serial.set_baud(baud));
    }
    int64_t lastAt = 0;
    for (int i = 0; i < sent; ++i) {
        // Rounds up to whole milliseconds, so no byte arrives before its last bit is sent. At 9600
        // the first byte takes 1.04 ms and is set to 2.
        lastAt = (int64_t(i + 1) * kBitsPerByte * 1000 + baud - 1) / baud;
        // Each byte carries its own index, so a lost or misplaced one shows in the comparison
        // below.
        o.line.arrive(lastAt, QByteArray(1, char(i)));
    }
    QByteArray buf(len, '\0');
    QCOMPARE(o.serial.read_bytes(reinterpret_cast<uint8_t *>(buf.data()), len), sent);
    for (int i = 0; i < sent; ++i)
        QCOMPARE(uint8_t(buf[i]), uint8_t(i));
    QVERIFY2(o.elapsed() >= lastAt && o.elapsed() <= lastAt + lateByAtMost,
             qPrintable(QString("ended at %1 ms, last byte at %2 ms").arg(o.elapsed()).arg(lastAt)));
    QVERIFY2(o.line.readsWithData <= maxReads, qPrintable(QString("%1 reads").arg(o.line.readsWithData)));
}

void TestSerialTiming::writeRules_data()
{
    QTest::addColumn<int>("len");
    QTest::addColumn<int>("takePerWrite");
    QTest::addColumn<int>("failWriteCall");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("writeCalls");
    QTest::addColumn<int>("endsAt");

    QTest::newRow("whole frame at once") << 4 << (1 << 30) << -1 << 4 << 1 << 0;
    // Ten bytes at three per call need 3 + 3 + 3 + 1, which is four calls.
    QTest::newRow("partial writes are continued") << 10 << 3 << -1 << 10 << 4 << 0;
    // The limit is 12 x 4 + 1000 = 1048 ms and must be passed. Only two write calls are made in
    // that time, so the write waits for the line and does not retry in a loop.
    QTest::newRow("a stuck line ends at 12 x len + 1000 ms") << 4 << 0 << -1 << 0 << 2 << 1049;
    // The four bytes taken by the first call are not reported. Once a call fails, the result is
    // -1.
    QTest::newRow("failed call after a partial one gives -1") << 10 << 4 << 2 << -1 << 2 << 0;
    QTest::newRow("len 0 makes one write call") << 0 << 1 << -1 << 0 << 1 << 0;
}

void TestSerialTiming::writeRules()
{
    QFETCH(int, len);
    QFETCH(int, takePerWrite);
    QFETCH(int, failWriteCall);
    QFETCH(int, result);
    QFETCH(int, writeCalls);
    QFETCH(int, endsAt);

    OpenLine o;
    o.line.takePerWrite = takePerWrite;
    o.line.failWriteCall = failWriteCall;
    const QByteArray data(qMax(len, 1), 'w');
    QCOMPARE(o.serial.write_bytes(reinterpret_cast<const uint8_t *>(data.constData()), unsigned(len)), result);
    QCOMPARE(o.line.writeCalls, writeCalls);
    QCOMPARE(o.elapsed(), int64_t(endsAt));
}

void TestSerialTiming::flushModes_data()
{
    QTest::addColumn<int>("txMode");
    QTest::addColumn<int>("purgeRx");
    QTest::addColumn<int>("purgedTx");
    QTest::addColumn<int>("purgedRx");
    QTest::addColumn<bool>("drains");

    // The first argument treats the output: 0 leaves it alone, 1 discards it, and 2 waits until it
    // is sent. The second decides only whether received bytes are discarded.
    QTest::newRow("(1, 1) before a command") << 1 << 1 << 1 << 1 << false;
    QTest::newRow("(0, 1) receive side only") << 0 << 1 << 0 << 1 << false;
    QTest::newRow("(2, 1) waits for output, then purges input") << 2 << 1 << 0 << 1 << true;
    QTest::newRow("(0, 0) does nothing") << 0 << 0 << 0 << 0 << false;
}

void TestSerialTiming::flushModes()
{
    QFETCH(int, txMode);
    QFETCH(int, purgeRx);
    QFETCH(int, purgedTx);
    QFETCH(int, purgedRx);
    QFETCH(bool, drains);

    OpenLine o;
    // Opening the port may purge the input as well, so only purges beyond this count belong to
    // flush_port().
    const int purgesAtOpen = o.line.purgedRx;
    o.line.arrive(0, "stale");
    o.line.outputPending = 40;
    QCOMPARE(o.serial.flush_port(txMode, purgeRx), 0);
    QCOMPARE(o.line.purgedTx - 0, purgedTx);
    QCOMPARE(o.line.purgedRx - purgesAtOpen, purgedRx);
    QCOMPARE(o.line.outputPending == 0, drains);
    // Waiting for 40 pending bytes takes about 40 ms of virtual time at 9600 baud.
    if (drains)
        QVERIFY(o.elapsed() >= 39 && o.elapsed() <= 41);
    // What came before a receive purge is gone; without one it is still there.
    uint8_t buf[8];
    // "stale" is five bytes long, so a read of five shows whether all of it or none of it
    // survived.
    QCOMPARE(o.serial.read_bytes(buf, 5), purgedRx ? 0 : 5);
}

// After a failed open or a close the storage holds no port: reads and writes
// keep their time limits and fail, and nothing touches a released handle.
void TestSerialTiming::closedHandle()
{
    OpenLine o(false);
    o.serial.set_port_opener(fake_opener(o.line, true));
    QVERIFY(!o.serial.open_port("COM3", 9600));
    QVERIFY(o.handle == nullptr);
    const uint8_t frame[4] = {0xAA, 0xAA, 0x80, 0x80};
    QCOMPARE(o.serial.write_bytes(frame, 4), -1);
    uint8_t b;
    QCOMPARE(o.serial.read_bytes(&b, 1), 0);
    // All 502 ms belong to the one-byte read, which keeps its limit without a port. The write
    // before it failed without using any time.
    QCOMPARE(o.elapsed(), int64_t(502));
    QVERIFY(!o.serial.set_baud(115200));
    // Closing with no port held returns 1, the same as closing an open one further down.
    QCOMPARE(o.serial.close_port(), 1);

    o.serial.set_port_opener(fake_opener(o.line));
    QVERIFY(o.serial.open_port("COM3", 9600));
    QVERIFY(o.handle != nullptr);
    QCOMPARE(o.serial.close_port(), 1);
    // The storage is cleared on closing, so the write below finds no port and returns -1 instead
    // of using the released one.
    QVERIFY(o.handle == nullptr);
    QCOMPARE(o.serial.write_bytes(frame, 4), -1);
}

namespace {
// A driver that holds each write call as long as it may, up to 100 ms, and
// takes nothing (a flow-stopped line on Windows).
class StalledWritePort : public FakePort {
public:
    StalledWritePort(FakeLine &line, VirtualClock &clock) : FakePort(line), clock_(clock) {}
    int write_within(const uint8_t *, int, int ms) override
    {
        // Notes the limit it was given before using up the time, so the test can look at every
        // call afterwards.
        bounds.push_back(ms);
        clock_.sleep_ms(qMin(ms, 100));
        return 0;
    }
    QVector<int> bounds;

private:
    VirtualClock &clock_;
};
} // namespace

// Each write call is told what is left of the limit, so the last one cannot
// carry the write past 12 x len + 1000 ms.
void TestSerialTiming::writeCallsBoundedByWhatIsLeft_data()
{
    QTest::addColumn<bool>("stoppable");
    QTest::newRow("the back end itself") << false;
    QTest::newRow("through the stop decorator") << true;
}

void TestSerialTiming::writeCallsBoundedByWhatIsLeft()
{
    QFETCH(bool, stoppable);
    OpenLine o(false);
    // Points to the port the opener hands over through `out`. It is kept only for reading `bounds`
    // and must not be used once `o` has closed the port.
    StalledWritePort *port = nullptr;
    const PortOpener open = [&](const std::string &, int, PortIo **out) {
        *out = port = new StalledWritePort(o.line, o.clock);
        return int(PORT_OK);
    };
    const CancelFlag notCancelled;
    o.serial.set_port_opener(stoppable ? cancellable_opener(notCancelled, open) : open);
    QVERIFY(o.serial.open_port("COM3", 9600));
    const uint8_t frame[4] = {0xAA, 0xAA, 0x80, 0x80};
    QCOMPARE(o.serial.write_bytes(frame, 4), 0);
    // Each call takes up to 100 ms, so after ten calls 48 of the 1048 ms are left. An eleventh
    // call allowed the full 100 ms would end at 1100, past this check.
    QVERIFY2(o.elapsed() <= 1049, qPrintable(QString::number(o.elapsed())));
    QVERIFY(o.elapsed() >= 1048);
    QVERIFY(!port->bounds.isEmpty());
    QCOMPARE(port->bounds.first(), 1048);
    // A limit of 0 would let this port return without moving the clock, and the write could then
    // repeat without end.
    for (int b : port->bounds)
        QVERIFY(b >= 1);
}

// The window's line on stdout stays as it was; one line on stderr names the
// port and the reason, also for refused settings, which stay quiet on stdout.
void TestSerialTiming::openMessage_data()
{
    QTest::addColumn<int>("rc");
    QTest::addColumn<QByteArray>("printed");
    QTest::addColumn<QByteArray>("reason");
    const QByteArray comport("Comport cannot open!!");
    QTest::newRow("not there") << int(PORT_ERR_ABSENT) << comport
                               << QByteArray("Cannot open port COM3: not there (unplugged, or a wrong name)\n");
    QTest::newRow("permission denied") << int(PORT_ERR_DENIED) << comport
#ifdef __linux__
                                       << QByteArray("Cannot open port COM3: permission denied (the user belongs in "
                                                     "the dialout group: sudo usermod -aG dialout USER, then log in "
                                                     "again)\n");
#else
                                       << QByteArray("Cannot open port COM3: permission denied\n");
#endif
    QTest::newRow("held by another program") << int(PORT_ERR_BUSY) << comport
                                             << QByteArray("Cannot open port COM3: held by another program\n");
    QTest::newRow("not a serial port") << int(PORT_ERR_ARG) << comport
                                       << QByteArray("Cannot open port COM3: not a serial port\n");
    QTest::newRow("system call failed") << int(PORT_ERR_FAIL) << comport
                                        << QByteArray("Cannot open port COM3: the system could not open it\n");
    QTest::newRow("line settings refused: quiet on stdout")
        << int(PORT_ERR_CONFIG) << QByteArray() << QByteArray("Cannot open port COM3: the port refused the line settings\n");
}

void TestSerialTiming::openMessage()
{
    QFETCH(int, rc);
    QFETCH(QByteArray, printed);
    QFETCH(QByteArray, reason);
    QByteArray out, err;
    // Sorts the captured text by stream, so the line on stdout and the one on stderr can be
    // checked separately.
    set_console_sink([&](ConsoleStream stream, const char *text, size_t len) {
        (stream == ConsoleErr ? err : out).append(text, int(len));
    });
    OpenLine o(false);
    o.serial.set_port_opener([rc](const std::string &, int, PortIo **out) {
        *out = nullptr;
        return rc;
    });
    QVERIFY(!o.serial.open_port("COM3", 9600));
    // Ends the capture, so the two arrays hold just what the failed open printed.
    set_console_sink(nullptr);
    QCOMPARE(out, printed);
    QCOMPARE(err, reason);
    // Whatever the reason for the refusal, the storage must be left empty, which is what later
    // calls go by.
    QVERIFY(o.handle == nullptr);
}

QTEST_GUILESS_MAIN(TestSerialTiming)
#include "test_serial.moc"
