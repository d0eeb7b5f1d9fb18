// The device simulator: line controller in virtual time, frame log, state
// folder, and the whole simulator on a real pty as the tool sees it.
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include "sim/devsim.h"
#include "sim/fault_options.h"
#include "sim/frame_log.h"
#include "sim/line_controller.h"
#include "sim/sim_common.h"
#include "sim/state_dir.h"
#include "sim/sub_device.h"
#include "slow_build.h"

using namespace torvane::sim;
using torvane::slow_ms;

namespace {

// QByteArray::fromHex skips characters that are not hex digits, so the tables can space their
// bytes freely: "AA 23" gives two bytes. Text with no digits gives an empty array, which
// Bench::play takes as a step without bytes.
QByteArray hex(const QString &text)
{
    return QByteArray::fromHex(text.toLatin1());
}

// The reverse of hex(), in upper case with one space between bytes. The frame log writes frames in
// the same form, so received bytes and logged frames compare directly with the text in the tables.
QString spaced(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

// A processor that keeps what reaches it, answers every chunk with `reply`
// and can say something by itself at a set time.
class Recorder : public SubDevice {
public:
    QByteArray rx;
    QList<double> rx_times;
    QList<int> rx_sizes;               // bytes handed over at each of rx_times
    std::atomic<int> rx_count{0};      // for the test thread while the device runs
    QStringList resets;
    QByteArray reply;

    // Sets one pending message. A second call before the first is sent replaces it, as there is
    // one time and one buffer.
    void say_at(double t_ms, const QByteArray &bytes)
    {
        say_at_ = t_ms;
        say_ = bytes;
    }
    // One entry goes into rx_times and rx_sizes per call, so index i describes the same piece in
    // both. The reply is sent from inside the call, which makes its start on the device's clock
    // equal to the request's time; devsimAdapter depends on that.
    void host_bytes(const uint8_t *data, size_t len, double t_ms) override
    {
        rx_times << t_ms;
        rx_sizes << static_cast<int>(len);
        rx.append(reinterpret_cast<const char *>(data), static_cast<int>(len));
        // Raised after rx has grown. devsimHostPacing polls this counter while the device runs and
        // looks at the plain members after stop().
        rx_count += static_cast<int>(len);
        send(reinterpret_cast<const uint8_t *>(reply.constData()), static_cast<size_t>(reply.size()));
    }
    void tick(double now_ms) override
    {
        // A tick that comes late still sends the message. The time goes back to kNever before
        // sending, so it is sent once and next_event_ms() stops asking for a wake-up.
        if (now_ms >= say_at_) {
            say_at_ = kNever;
            send(reinterpret_cast<const uint8_t *>(say_.constData()), static_cast<size_t>(say_.size()));
        }
    }
    double next_event_ms() const override { return say_at_; }
    // Resets are kept as words in the order they come, without their times.
    // pinsRouteAndDownloadMode joins them, so a reset into the loader reads "hold run:loader".
    void hold_reset(double) override { resets << "hold"; }
    void release_reset(BootMode mode, double) override
    {
        resets << (mode == BootMode::Main ? "run:main" : "run:loader");
    }

private:
    double say_at_ = kNever;
    QByteArray say_;
};

// Stands for the host's end of the line: what the controller lets through from the routed
// processor piles up here in order.
class Capture : public ByteSink {
public:
    QByteArray out;
    void send(const uint8_t *data, size_t len) override
    {
        out.append(reinterpret_cast<const char *>(data), static_cast<int>(len));
    }
};

// A file that can't be opened gives an empty list, so a caller may poll before the log exists. The
// text after the last newline is an empty piece and is skipped, so it doesn't count as a frame.
QList<QJsonObject> read_frames(const QString &path)
{
    QList<QJsonObject> frames;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return frames;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.isEmpty())
            frames << QJsonDocument::fromJson(line).object();
    }
    return frames;
}

// The line controller between two recorders, driven in virtual time.
struct Bench {
    // Declared first and so destroyed last: the folder is removed after the log inside it is gone.
    QTemporaryDir dir;
    FrameLog log;
    Recorder master;
    Recorder cm;
    Capture line;
    // Built from references to the three members above, so it must stay below them. Members are
    // destroyed in reverse order, so the controller goes while the recorders, the line and the log
    // it points to still exist.
    LineController lc{master, cm, line};

    // The log is attached before power-on so that no frame can be missed. Power-on is at virtual
    // time 0, which is where the quiet before the first host byte starts, and it gives both
    // recorders their first "run:main".
    Bench()
    {
        log.open(log_path().toStdString());
        lc.set_frame_log(&log);
        lc.power_on(0);
    }
    QString log_path() const { return dir.filePath("frames.jsonl"); }

    // "T: hex | T: hex ...": host bytes arriving at T ms; no bytes only ticks.
    void play(const QString &script)
    {
        // Steps are played in the order written and their times are passed on as they stand, so a
        // script must list them in rising order.
        for (const QString &step : script.split('|', Qt::SkipEmptyParts)) {
            // "T: BYTES", or "T~LATE: BYTES" for bytes the simulator took LATE ms late.
            const int colon = step.indexOf(':');
            // For " 1000~600: AA 23 81 08" the part before the colon splits into " 1000" and
            // "600", giving t = 1000 and late = 600. Without a "~" there is one part and the bytes
            // count as taken on time.
            const QStringList when = step.left(colon).split('~');
            const double t = when[0].trimmed().toDouble();
            const double late = when.size() > 1 ? when[1].trimmed().toDouble() : 0.0;
            const QByteArray bytes = hex(step.mid(colon + 1));
            // A step such as "500:" moves the clock without touching the line, which lets a hold
            // or a recorder's timer run out. Passing zero bytes to host_bytes instead would test
            // another path.
            if (bytes.isEmpty())
                lc.tick(t);
            else
                lc.host_bytes(reinterpret_cast<const uint8_t *>(bytes.constData()),
                              static_cast<size_t>(bytes.size()), t, late);
        }
    }
    QString frames_taken() const
    {
        // Read back from the log on disk, so a frame counts here once it has been recognised and
        // written. The separator is the one the scripts use, which keeps script and expectation
        // alike to read.
        QStringList taken;
        for (const QJsonObject &frame : read_frames(log_path()))
            taken << frame.value("frame").toString();
        return taken.join(" | ");
    }
};

// The port opened as the tool opens it.
int open_like_tool(const QString &path)
{
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal. O_NONBLOCK lets
    // read_for do its waiting in poll with a time limit instead of hanging in read.
    int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    termios tio;
    // The steps run left to right and stop at the first failure: exclusive use, then the lock,
    // then the current settings. The settings must be read before cfmakeraw changes them.
    if (::ioctl(fd, TIOCEXCL) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::tcgetattr(fd, &tio) != 0) {
        ::close(fd);
        return -1;
    }
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    // The flush drops what was queued in either direction before this point, so a test reads bytes
    // that came after its own opening.
    if (::tcsetattr(fd, TCSANOW, &tio) != 0 || ::tcflush(fd, TCIOFLUSH) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// TIOCEXCL marks the terminal, not the descriptor, and the simulator keeps that terminal alive.
// Without TIOCNXCL the mark could outlast this close and refuse the next opening, which
// devsimToolSession needs to succeed.
void close_like_tool(int fd)
{
    ::ioctl(fd, TIOCNXCL);
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

// A simulator whose CM is `cm`, its link in `tmp`.
DevSimOptions with_cm(const QTemporaryDir &tmp, Recorder &cm, int pace_baud = 0)
{
    // The options carry a pointer to the caller's recorder, so it must outlive the simulator. The
    // tests declare the recorder before the DevSim, which therefore is destroyed first. A pace of
    // 0 means bytes are not slowed to a line speed.
    DevSimOptions options;
    options.link_path = tmp.filePath("tty").toStdString();
    options.pace_baud = pace_baud;
    options.cm = &cm;
    return options;
}

// Everything goes out in a single write, because a control frame has to arrive in one piece or
// within the short hold. A partial write counts as failure.
bool write_hex(int fd, const QString &text)
{
    const QByteArray bytes = hex(text);
    return ::write(fd, bytes.constData(), static_cast<size_t>(bytes.size())) == bytes.size();
}

// Returns as soon as at least `want` bytes are there, or with fewer when the time is up, so
// callers must check the result. It can return more than asked, as one read takes up to 256 bytes.
// With `want` at 0 or below it returns at once, which devsimLineFaults makes use of.
QByteArray read_for(int fd, int want, int timeout_ms)
{
    QByteArray got;
    QElapsedTimer timer;
    timer.start();
    while (got.size() < want) {
        // Worked out anew in each round from one timer, so bytes that trickle in or an interrupted
        // poll don't stretch the total time limit.
        const int left = timeout_ms - static_cast<int>(timer.elapsed());
        if (left <= 0)
            break;
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0)
            continue;
        char buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            got.append(buf, static_cast<int>(n));
    }
    return got;
}

// Reads the whole log again every 5 ms until it has `count` frames. On a timeout it returns what
// is there, so the caller's own comparison of the size reports the failure.
QList<QJsonObject> wait_for_frames(const QString &path, int count, int timeout_ms = 2000)
{
    QElapsedTimer timer;
    timer.start();
    QList<QJsonObject> frames = read_frames(path);
    while (frames.size() < count && timer.elapsed() < timeout_ms) {
        QThread::msleep(5);
        frames = read_frames(path);
    }
    return frames;
}

// User and system time of the whole process, so it includes the simulator's work inside this
// process. Use it as a difference between two readings: 1 s and 250000 us read as 1250 ms.
double cpu_ms()
{
    rusage use;
    ::getrusage(RUSAGE_SELF, &use);
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1000.0 +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1000.0;
}

} // namespace

// Qt Test runs the private slots in the order declared. A slot named x_data fills the table for x,
// which then runs once per row with a Bench or DevSim of its own. The controller tests use virtual
// time and are exact; the devsim tests run against the real clock, so they either check times
// taken on the device's clock or leave room above.
class TestSim : public QObject {
    Q_OBJECT

private slots:
    void frameDetection_data();
    void frameDetection();
    void partialFrameHeldThenPassedOn();
    void pinsRouteAndDownloadMode_data();
    void pinsRouteAndDownloadMode();
    void outputFollowsRouteAndTimers();
    void frameLogLine_data();
    void frameLogLine();

    void faultOptions_data();
    void faultOptions();
    void everyFaultReachable();

    void stateFolderPersists();
    void stateRefusesBadInput_data();
    void stateRefusesBadInput();
    void stateInMemory();

    void devsimToolSession();
    void devsimAnswersWithoutEcho();
    void devsimLineFaults_data();
    void devsimLineFaults();
    void devsimLineIsRaw();
    void devsimPacing_data();
    void devsimPacing();
    void devsimHostPacing_data();
    void devsimHostPacing();
    void devsimAdapter_data();
    void devsimAdapter();
    void devsimLinkPath_data();
    void devsimLinkPath();
    void executableRunsUntilSignal();
    void executableArguments_data();
    void executableArguments();
};

// Each script is played on a fresh Bench. The other columns give the frames that were recognised
// and the bytes each processor received; a byte belongs to a frame or goes to the routed
// processor, and the CM has the route after power-on.
void TestSim::frameDetection_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("frames");
    QTest::addColumn<QString>("to_master");
    QTest::addColumn<QString>("to_cm");

    QTest::newRow("first bytes after power-on") << "60: AA AA 80 80" << "AA AA 80 80" << "" << "";
    // Power-on counts like a byte at 0 ms: 30 ms later the quiet is still too short and the same
    // four bytes pass to the CM as data.
    QTest::newRow("within 50 ms of power-on") << "30: AA AA 80 80" << "" << "" << "AA AA 80 80";
    QTest::newRow("after 60 ms of quiet") << "100: 01 | 160: AA AA 80 80" << "AA AA 80 80" << "" << "01";
    // The limit itself is enough: 150 - 100 = 50 ms makes a frame, while the 49.9 ms row below
    // does not.
    QTest::newRow("after exactly 50 ms") << "100: 01 | 150: AA AA 80 80" << "AA AA 80 80" << "" << "01";
    QTest::newRow("after 30 ms of quiet") << "100: 01 | 130: AA AA 80 80" << "" << "" << "01 AA AA 80 80";
    QTest::newRow("after 49.9 ms of quiet") << "100: 01 | 149.9: AA AA 80 80" << "" << "" << "01 AA AA 80 80";
    // From 100 to 170 there are 70 ms, but the byte at 140 starts the count again and leaves 30.
    QTest::newRow("quiet counts from the last byte")
        << "100: 01 | 140: 02 | 170: AA AA 80 80" << "" << "" << "01 02 AA AA 80 80";
    // The four bytes of an accepted frame give zero when XORed, as in AA ^ 23 ^ 81 ^ 08 = 0. Here
    // the result is 01, so all four bytes stay data.
    QTest::newRow("bad check byte") << "100: AA AB 80 80" << "" << "" << "AA AB 80 80";
    // After enough quiet a frame has to start with the very first byte. The 01 in front uses up
    // the quiet, and what follows it is ordinary data.
    QTest::newRow("data first in the same write") << "100: 01 AA AA 80 80" << "" << "" << "01 AA AA 80 80";
    QTest::newRow("data after it in the same write") << "100: AA AA 80 80 05" << "AA AA 80 80" << "" << "05";
    // The first two bytes could start a frame, so they are held back. The rest comes 10 ms later
    // and completes it. In the next row it comes 50 ms later, after the hold has ended, and both
    // halves reach the CM in their order.
    QTest::newRow("split within the hold") << "100: AA 23 | 110: 81 08" << "AA 23 81 08" << "" << "";
    QTest::newRow("rest comes after the hold") << "100: AA 23 | 150: 81 08" << "" << "" << "AA 23 81 08";
    QTest::newRow("partial, then silence") << "100: AA 23 81 | 500:" << "" << "" << "AA 23 81";
    // The new frame comes 30 ms after the last host byte. That is less than the quiet a frame
    // needs, even though a partial frame came before it.
    QTest::newRow("new frame 30 ms after a partial one")
        << "100: AA 23 | 130: AA AA 80 80" << "" << "" << "AA 23 AA AA 80 80";
    QTest::newRow("route to Master") << "100: AA 23 81 08 | 200: 55" << "AA 23 81 08" << "55" << "";
    // The route changes at once, within the same write: the next four bytes have the shape of a
    // frame but no quiet before them, so the Master gets them as data.
    QTest::newRow("second frame without quiet is data on the new route")
        << "100: AA 23 81 08 AA 0A 81 21" << "AA 23 81 08" << "AA 0A 81 21" << "";
    QTest::newRow("to Master and back")
        << "100: AA 23 81 08 | 200: 01 | 300: AA 0A 81 21 | 400: 02"
        << "AA 23 81 08 | AA 0A 81 21" << "01" << "02";
    // AA ^ 55 ^ 77 ^ 88 is zero and the quiet is there, so the frame is logged and kept from the
    // processors although its target means nothing to the controller. The 03 shows the route is
    // still the CM.
    QTest::newRow("unknown target is taken, route kept")
        << "100: AA 55 77 88 | 200: 03" << "AA 55 77 88" << "" << "03";
    QTest::newRow("two frames 60 ms apart")
        << "100: AA AA 80 80 | 160: AA 2A 80 00" << "AA AA 80 80 | AA 2A 80 00" << "" << "";
    // A crowded machine keeps the simulator off the processor while the host
    // pauses; the bytes on both sides of the pause then come in one read.
    QTest::newRow("late: two frames in one read")
        << "100: 01 | 1000~600: AA 23 81 08 AA 37 42 DF" << "AA 23 81 08 | AA 37 42 DF" << "" << "01";
    // In a late read the pause may lie anywhere, so a frame is looked for in the middle as well.
    // The bytes around it, 01 and 02, still reach the CM in order.
    QTest::newRow("late: data, then a frame in one read")
        << "100~600: 01 AA AA 80 80 02" << "AA AA 80 80" << "" << "01 02";
    QTest::newRow("late: less than a pause") << "100~49: 01 AA AA 80 80" << "" << "" << "01 AA AA 80 80";
    // Stricter than for a frame after a visible pause, where an unknown target is taken. Here the
    // pause is just a possibility, so data that happens to have the shape of a frame must not be
    // swallowed.
    QTest::newRow("late: unknown target stays data") << "100~600: 01 AA 55 77 88" << "" << "" << "01 AA 55 77 88";
    // The three bytes at the end of the read are not held back for a fourth one; frameDetection
    // checks that nothing stays held.
    QTest::newRow("late: incomplete frame stays data") << "100~600: 01 AA AA 80" << "" << "" << "01 AA AA 80";
    // The 01 was taken on time at 100, so at most 20 ms can lie between it and the first byte of
    // this read, however late the read was.
    QTest::newRow("late: no pause before the read's first byte")
        << "100: 01 | 120~600: AA AA 80 80" << "" << "" << "01 AA AA 80 80";
    // The 01 may have arrived up to 600 ms before it was taken at 100, so a pause of 50 ms before
    // the bytes at 120 is possible and the frame is taken.
    QTest::newRow("late: the bytes before it were late")
        << "100~600: 01 | 120: AA AA 80 80" << "AA AA 80 80" << "" << "01";
}

void TestSim::frameDetection()
{
    QFETCH(QString, script);
    QFETCH(QString, frames);
    QFETCH(QString, to_master);
    QFETCH(QString, to_cm);

    Bench bench;
    bench.play(script);
    QCOMPARE(bench.frames_taken(), frames);
    QCOMPARE(spaced(bench.master.rx), to_master);
    QCOMPARE(spaced(bench.cm.rx), to_cm);
    // Each script runs until a started frame is either complete or past its hold, so a byte left
    // over here would be one the controller lost.
    QCOMPARE(bench.lc.held_bytes(), size_t(0));
}

void TestSim::partialFrameHeldThenPassedOn()
{
    Bench bench;
    bench.play("100: AA 23");
    QCOMPARE(bench.lc.held_bytes(), size_t(2));
    // The end of the hold must show up as the next event. A caller that sleeps until
    // next_event_ms() would otherwise leave the two bytes stuck until more came from the host.
    QCOMPARE(bench.lc.next_event_ms(), 100 + kFrameHoldMs);

    // A tenth of a millisecond before the end nothing may be passed on yet. The step at the exact
    // end then releases the bytes, so the limit itself belongs to the release.
    bench.play(QString("%1:").arg(100 + kFrameHoldMs - 0.1));
    QCOMPARE(bench.cm.rx, QByteArray());

    bench.play(QString("%1:").arg(100 + kFrameHoldMs));
    QCOMPARE(spaced(bench.cm.rx), QString("AA 23"));
    QCOMPARE(bench.lc.next_event_ms(), kNever);

    // A late tick still hands the bytes over at the end of the hold.
    Bench late;
    late.play("100: AA 23 | 500:");
    QCOMPARE(spaced(late.cm.rx), QString("AA 23"));
    QCOMPARE(late.cm.rx_times, QList<double>({100 + kFrameHoldMs}));
}

// The value byte drives active-low pins. For target 42, bit 4 is reset and bit 5 the boot choice;
// for target 44 they are bits 6 and 7. So CF (1100 1111) holds the Master with the loader chosen,
// and DF (1101 1111) releases it into the loader. The "run:main" that starts each list comes from
// power-on.
void TestSim::pinsRouteAndDownloadMode_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("master_resets");
    QTest::addColumn<QString>("cm_resets");
    QTest::addColumn<int>("master_pins");
    QTest::addColumn<int>("cm_pins");
    QTest::addColumn<bool>("route_master");
    QTest::addColumn<bool>("download");

    QTest::newRow("power-on") << "" << "run:main" << "run:main" << 0xFF << 0xFF << false << false;
    QTest::newRow("Master into its bootloader")
        << "100: AA 23 81 08 | 200: AA 27 42 CF | 300: AA 37 42 DF"
        << "run:main hold run:loader" << "run:main" << 0xDF << 0xFF << true << false;
    QTest::newRow("Master back into its application")
        << "100: AA 27 42 CF | 200: AA 37 42 DF | 300: AA 07 42 EF | 400: AA 17 42 FF"
        << "run:main hold run:loader hold run:main" << "run:main" << 0xFF << 0xFF << false << false;
    // 3F has bits 6 and 7 low: hold, with the boot ROM chosen. 7F raises bit 6 alone, so the CM
    // starts in its loader and the pins stay at 7F.
    QTest::newRow("CM into its boot ROM")
        << "100: AA D1 44 3F | 200: AA 91 44 7F"
        << "run:main" << "run:main hold run:loader" << 0xFF << 0x7F << false << false;
    QTest::newRow("CM into its firmware")
        << "100: AA 51 44 BF | 200: AA 11 44 FF"
        << "run:main" << "run:main hold run:main" << 0xFF << 0xFF << false << false;
    // FF leaves the reset pin high where it already was. A reset is recorded when the pin changes,
    // not when a frame repeats its level.
    QTest::newRow("release while running is no reset")
        << "100: AA 17 42 FF | 200: AA 11 44 FF" << "run:main" << "run:main" << 0xFF << 0xFF << false << false;
    // DF lowers the boot pin of a running Master, which does nothing yet. CF holds it in reset,
    // and FF raises both pins together: at that release the boot pin reads high, so it starts in
    // its application.
    QTest::newRow("boot pin is sampled at the release only")
        << "100: AA 37 42 DF | 200: AA 27 42 CF | 300: AA 17 42 FF"
        << "run:main hold run:main" << "run:main" << 0xFF << 0xFF << false << false;
    // Download mode is a state of its own: entering it resets neither processor and leaves pins
    // and route as they were.
    QTest::newRow("download mode entered") << "100: AA AA 80 80"
        << "run:main" << "run:main" << 0xFF << 0xFF << false << true;
    QTest::newRow("download mode left") << "100: AA AA 80 80 | 200: AA 2A 80 00"
        << "run:main" << "run:main" << 0xFF << 0xFF << false << false;
}

void TestSim::pinsRouteAndDownloadMode()
{
    QFETCH(QString, script);
    QFETCH(QString, master_resets);
    QFETCH(QString, cm_resets);
    QFETCH(int, master_pins);
    QFETCH(int, cm_pins);
    QFETCH(bool, route_master);
    QFETCH(bool, download);

    Bench bench;
    bench.play(script);
    QCOMPARE(bench.master.resets.join(' '), master_resets);
    QCOMPARE(bench.cm.resets.join(' '), cm_resets);
    QCOMPARE(int(bench.lc.master_pins()), master_pins);
    QCOMPARE(int(bench.lc.cm_pins()), cm_pins);
    QCOMPARE(bench.lc.route() == Route::Master, route_master);
    QCOMPARE(bench.lc.download_mode(), download);
}

void TestSim::outputFollowsRouteAndTimers()
{
    Bench bench;
    bench.master.reply = "M";
    bench.cm.reply = "C";

    bench.play("100: 01");
    QCOMPARE(bench.line.out, QByteArray("C"));

    // The unrouted Master's timer still runs, but nobody hears it.
    bench.master.say_at(140, "m");
    // The controller reports the timers of both processors, not just the routed one, so an
    // unrouted processor keeps running in step with the clock.
    QCOMPARE(bench.lc.next_event_ms(), 140.0);
    bench.play("140:");
    QCOMPARE(bench.line.out, QByteArray("C"));

    // The device's own talk is no host byte: the quiet still counts from 100.
    bench.cm.say_at(145, "c");
    // The CM's "c" is due at 145 and must be sent before the frame at 150 moves the route, or it
    // would be lost. The frame is taken because 150 - 100 is 50; had "c" counted as a byte, the
    // quiet would be 5 ms. The 02 then draws the Master's "M".
    bench.play("150: AA 23 81 08 | 250: 02");
    QCOMPARE(bench.frames_taken(), QString("AA 23 81 08"));
    QCOMPARE(bench.line.out, QByteArray("CcM"));
}

// Ties each frame to the event name in the log. In the names, hold and run follow the reset pin
// and the last word follows the boot pin, as they stand at that moment.
void TestSim::frameLogLine_data()
{
    QTest::addColumn<QString>("frame");
    QTest::addColumn<QString>("event");

    QTest::newRow("download enter") << "AA AA 80 80" << "download-enter";
    QTest::newRow("download leave") << "AA 2A 80 00" << "download-leave";
    QTest::newRow("route Master") << "AA 23 81 08" << "route-master";
    QTest::newRow("route CM") << "AA 0A 81 21" << "route-cm";
    QTest::newRow("Master CF") << "AA 27 42 CF" << "master-hold-loader";
    QTest::newRow("Master DF") << "AA 37 42 DF" << "master-run-loader";
    QTest::newRow("Master EF") << "AA 07 42 EF" << "master-hold-app";
    QTest::newRow("Master FF") << "AA 17 42 FF" << "master-run-app";
    QTest::newRow("CM 3F") << "AA D1 44 3F" << "cm-hold-bootrom";
    QTest::newRow("CM 7F") << "AA 91 44 7F" << "cm-run-bootrom";
    QTest::newRow("CM BF") << "AA 51 44 BF" << "cm-hold-firmware";
    QTest::newRow("CM FF") << "AA 11 44 FF" << "cm-run-firmware";
    QTest::newRow("unknown target") << "AA 55 77 88" << "unknown";
}

void TestSim::frameLogLine()
{
    QFETCH(QString, frame);
    QFETCH(QString, event);

    // The log is read while the simulator still has it open.
    Bench bench;
    // The 01 at 10 ms fixes the start of the quiet, so the log must show 1234.5678 - 10 =
    // 1224.5678 ms. Fractions in the time check that the log keeps them to a microsecond or so.
    bench.play("10: 01 | 1234.5678: " + frame);
    const QList<QJsonObject> lines = read_frames(bench.log_path());
    QCOMPARE(lines.size(), 1);
    const QJsonObject line = lines.first();
    const QByteArray bytes = hex(frame);
    QCOMPARE(line.value("frame").toString(), frame);
    // The cast to uint8_t matters where char is signed: 80 would otherwise compare as -128. The
    // default of -1 is no byte value, so a missing key fails too.
    QCOMPARE(line.value("target").toInt(-1), int(uint8_t(bytes[2])));
    QCOMPARE(line.value("value").toInt(-1), int(uint8_t(bytes[3])));
    QCOMPARE(line.value("event").toString(), event);
    QVERIFY(qAbs(line.value("t_ms").toDouble() - 1234.5678) < 0.001);
    QVERIFY(qAbs(line.value("quiet_ms").toDouble() - 1224.5678) < 0.001);
}

void TestSim::stateFolderPersists()
{
    QTemporaryDir tmp;
    // None of the three folders exists yet, so open() has to create the whole path.
    const std::string path = tmp.filePath("a/b/state").toStdString();
    // Holds 00 and FF bytes inside and at the ends, so storage that stopped at a zero byte or
    // trimmed the data would show.
    const std::vector<uint8_t> flash = {0xFF, 0x00, 0x12, 0x00, 0xFF};
    {
        StateDir state;
        QCOMPARE(state.open(path), int(SIM_OK));
        QCOMPARE(state.serial_number(), std::string(kDefaultSerialNumber));
        QCOMPARE(state.set_serial_number("TV99"), int(SIM_OK));
        QCOMPARE(state.save("master_flash", flash), int(SIM_OK));
        // Saving the same name again must replace the entry. The folder listing below then shows
        // exactly two files, and since hidden files are included, a leftover work file would show
        // as well.
        QCOMPARE(state.save("master_flash", flash), int(SIM_OK));
    }
    QFile serial(tmp.filePath("a/b/state/serial_number"));
    QVERIFY(serial.open(QIODevice::ReadOnly));
    // The file holds the bare serial number, without a newline or terminator.
    QCOMPARE(serial.readAll(), QByteArray("TV99"));
    QCOMPARE(QDir(tmp.filePath("a/b/state")).entryList(QDir::Files | QDir::Hidden),
             QStringList({"master_flash", "serial_number"}));

    // A second object on the same folder: what it returns can come from the disk alone, as the
    // first one is already destroyed.
    StateDir again;
    QCOMPARE(again.open(path), int(SIM_OK));
    QCOMPARE(again.serial_number(), std::string("TV99"));
    std::vector<uint8_t> loaded;
    QCOMPARE(again.load("master_flash", &loaded), int(SIM_OK));
    QVERIFY(loaded == flash);
    // `loaded` still holds the flash image from the call before. An absent entry has to clear it,
    // so a caller can't mistake old contents for loaded ones.
    QCOMPARE(again.load("cm_flash", &loaded), int(SIM_ERR_ABSENT));
    QVERIFY(loaded.empty());

    QFile blocker(tmp.filePath("file"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    StateDir on_file;
    // A regular file where the folder should be makes open() fail instead of replacing the file.
    QCOMPARE(on_file.open(tmp.filePath("file").toStdString()), int(SIM_ERR_FAIL));
}

// Names are refused if they contain a slash or start with a dot, which keeps entries inside the
// folder and out of hidden files. "TV0123456789X" has 13 characters, one more than the 12 that
// stateInMemory shows are accepted.
void TestSim::stateRefusesBadInput_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("serial");

    QTest::newRow("empty") << "" << "";
    QTest::newRow("up a folder") << "../escape" << "TV0123456789X";
    QTest::newRow("into a folder") << "a/b" << "TV0123456789X";
    QTest::newRow("hidden") << ".serial_number" << "";
}

void TestSim::stateRefusesBadInput()
{
    QFETCH(QString, name);
    QFETCH(QString, serial);

    QTemporaryDir tmp;
    StateDir state;
    QCOMPARE(state.open(tmp.filePath("state").toStdString()), int(SIM_OK));
    std::vector<uint8_t> data = {1, 2, 3};
    QCOMPARE(state.save(name.toStdString(), data), int(SIM_ERR_ARG));
    QCOMPARE(state.load(name.toStdString(), &data), int(SIM_ERR_ARG));
    QCOMPARE(state.set_serial_number(serial.toStdString()), int(SIM_ERR_ARG));
    // A refused serial number leaves the old one in place.
    QCOMPARE(state.serial_number(), std::string(kDefaultSerialNumber));
    // Lists the parent folder: "../escape" would have appeared here beside "state".
    QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList({"state"}));
}

// Save, load and the serial number have to work through one object in the same way as with a
// folder. Twelve characters is a serial number's full length.
void TestSim::stateInMemory()
{
    StateDir state;
    QCOMPARE(state.open(""), int(SIM_OK));
    const std::vector<uint8_t> dsp = {0xDE, 0xAD};
    QCOMPARE(state.save("dsp_memory", dsp), int(SIM_OK));
    std::vector<uint8_t> loaded;
    QCOMPARE(state.load("dsp_memory", &loaded), int(SIM_OK));
    QVERIFY(loaded == dsp);
    QCOMPARE(state.set_serial_number("ABCDEFGHIJKL"), int(SIM_OK));
    QCOMPARE(state.serial_number(), std::string("ABCDEFGHIJKL"));
}

void TestSim::devsimToolSession()
{
    QTemporaryDir tmp;
    DevSimOptions options;
    options.link_path = tmp.filePath("ttyTORVANE").toStdString();
    options.log_path = tmp.filePath("frames.jsonl").toStdString();
    options.state_dir = tmp.filePath("state").toStdString();
    const QString link = QString::fromStdString(options.link_path);
    const QString log = QString::fromStdString(options.log_path);

    DevSim sim;
    QCOMPARE(sim.start(options), int(SIM_OK));
    // The link has to lead to the pty's slave side, since that is what the tool opens.
    QCOMPARE(QFileInfo(link).symLinkTarget(), QString::fromStdString(sim.slave_path()));
    QVERIFY(QFile::exists(tmp.filePath("state/serial_number")));

    int fd = open_like_tool(link);
    QVERIFY2(fd >= 0, strerror(errno));
    // Longer than the 50 ms of quiet a frame needs. Without the wait the four bytes could pass to
    // the CM as data and no frame would be logged.
    QThread::msleep(60);
    QVERIFY(write_hex(fd, "AA AA 80 80"));
    QList<QJsonObject> frames = wait_for_frames(log, 1);
    QCOMPARE(frames.size(), 1);
    QCOMPARE(frames[0].value("event").toString(), QString("download-enter"));

    // With the tool's side closed the simulator must sleep, not spin on a
    // hang-up; a CPU share means something only over a second or more, and
    // a spinning thread gets most of a core even on a crowded machine.
    close_like_tool(fd);
    // Taken after the port is closed, so the CPU time used for start and first frame doesn't
    // count. The limit is a share of the measured time: for 1000 ms closed, less than 300 ms of
    // CPU.
    const double cpu_before = cpu_ms();
    QElapsedTimer closed;
    closed.start();
    QThread::msleep(1000);
    const double closedMs = static_cast<double>(closed.elapsed());
    const double cpu = cpu_ms() - cpu_before;
    QVERIFY2(cpu < 0.3 * closedMs, qPrintable(QString("%1 ms of CPU in %2 ms with the port closed").arg(cpu).arg(closedMs)));

    // The second opening checks that the simulator outlives a hang-up and still serves the same
    // link.
    fd = open_like_tool(link);
    QVERIFY2(fd >= 0, strerror(errno));
    QThread::msleep(60);
    QVERIFY(write_hex(fd, "AA 2A 80 00"));
    frames = wait_for_frames(log, 2);
    close_like_tool(fd);
    QCOMPARE(frames.size(), 2);
    QCOMPARE(frames[1].value("frame").toString(), QString("AA 2A 80 00"));
    // The second frame was written 1060 ms after the first was logged.
    const double gap = frames[1].value("t_ms").toDouble() - frames[0].value("t_ms").toDouble();
    // The two sleeps, 1000 and 60 ms, lie between logging the first frame and writing the second,
    // so the gap can't be shorter. A slow machine can make it longer, which is why the room is on
    // the upper side.
    QVERIFY2(gap >= 1060 && gap < 1060 + slow_ms(2000), qPrintable(QString("gap %1 ms").arg(gap)));
    QVERIFY(frames[1].value("quiet_ms").toDouble() >= 1060);

    sim.stop();
    QVERIFY(!QFileInfo(link).isSymLink());
    QVERIFY(!sim.running());
}

void TestSim::devsimAnswersWithoutEcho()
{
    QTemporaryDir tmp;
    Recorder cm;
    cm.reply = QByteArray::fromHex("10");
    DevSimOptions options = with_cm(tmp, cm);

    DevSim sim;
    QCOMPARE(sim.start(options), int(SIM_OK));
    int fd = open_like_tool(tmp.filePath("tty"));
    QVERIFY(fd >= 0);
    QVERIFY(write_hex(fd, "86"));
    // The device's answer differs from the request, so an echo of 86 would show up here as a wrong
    // byte or in the next read as an extra one.
    QCOMPARE(spaced(read_for(fd, 1, 1000)), QString("10"));
    QCOMPARE(spaced(read_for(fd, 1, 100)), QString());
    close_like_tool(fd);
    sim.stop();
    // rx is a plain array filled while the device runs, so it is compared after stop().
    QCOMPARE(spaced(cm.rx), QString("86"));
}

// Bytes are counted from 1, each direction by itself. A corrupted byte has its lowest bit flipped:
// 03 becomes 02 and 10 becomes 11. Noise goes in front of the byte it names, and silence on the
// way out leaves what the device hears untouched.
void TestSim::devsimLineFaults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("heard"); // what the device gets of 01 02 03
    QTest::addColumn<QString>("got");   // what the host gets of the answer 10 20 30
    QTest::addColumn<int>("min_ms");    // earliest arrival of the answer's first byte
    QTest::newRow("none") << "" << "01 02 03" << "10 20 30" << 0;
    QTest::newRow("drop-rx=2") << "drop-rx=2" << "01 03" << "10 20 30" << 0;
    QTest::newRow("corrupt-rx=3") << "corrupt-rx=3" << "01 02 02" << "10 20 30" << 0;
    QTest::newRow("drop-tx=2") << "drop-tx=2" << "01 02 03" << "10 30" << 0;
    QTest::newRow("corrupt-tx=1") << "corrupt-tx=1" << "01 02 03" << "11 20 30" << 0;
    QTest::newRow("noise=2") << "noise=2" << "01 02 03" << "10 7E 20 30" << 0;
    QTest::newRow("silent-after=1") << "silent-after=1" << "01 02 03" << "10" << 0;
    QTest::newRow("silent-after=0") << "silent-after=0" << "01 02 03" << "" << 0;
    QTest::newRow("late-ms=300") << "late-ms=300" << "01 02 03" << "10 20 30" << 300;
}

// The line's own faults, between the pty and the device, on the bytes they name.
void TestSim::devsimLineFaults()
{
    QFETCH(QString, fault);
    QFETCH(QString, heard);
    QFETCH(QString, got);
    QFETCH(int, min_ms);
    QTemporaryDir tmp;
    Recorder cm;
    cm.reply = QByteArray::fromHex("102030");
    DevSimOptions options = with_cm(tmp, cm);
    // The number follows the "=", so "late-ms=300" gives 300. The line faults have to be in place
    // before start() is given the options.
    const long n = fault.section('=', 1).toLong();
    LineFaults &f = options.line_faults;
    if (fault.startsWith("drop-rx")) f.drop_rx = n;
    if (fault.startsWith("corrupt-rx")) f.corrupt_rx = n;
    if (fault.startsWith("drop-tx")) f.drop_tx = n;
    if (fault.startsWith("corrupt-tx")) f.corrupt_tx = n;
    if (fault.startsWith("noise")) f.noise = n;
    if (fault.startsWith("silent-after")) f.silent_after = n;
    if (fault.startsWith("late-ms")) f.late_ms = int(n);

    DevSim sim;
    QCOMPARE(sim.start(options), int(SIM_OK));
    int fd = open_like_tool(tmp.filePath("tty"));
    QVERIFY(fd >= 0);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(write_hex(fd, "01 02 03"));
    const int want = hex(got).size();
    // The first byte is timed by itself so that late-ms is measured at the start of the answer.
    // Where no answer is expected the long wait is skipped, and the 300 ms read further down
    // watches for stray bytes.
    const QByteArray first = want > 0 ? read_for(fd, 1, 10000) : QByteArray();
    const qint64 firstMs = timer.elapsed();
    // The rest, however slowly it comes; then a moment for anything extra.
    const QByteArray answer = first + read_for(fd, want - first.size(), 10000) + read_for(fd, 1, 300);
    close_like_tool(fd);
    sim.stop();
    QCOMPARE(spaced(cm.rx), heard);
    QCOMPARE(spaced(answer), got);
    if (!answer.isEmpty())
        QVERIFY2(firstMs >= min_ms, qPrintable(QString("%1 ms").arg(firstMs)));
}

void TestSim::devsimLineIsRaw()
{
    QTemporaryDir tmp;
    Recorder cm;
    // Bytes a terminal in its normal mode would act on: carriage return and line feed, flow
    // control, interrupt and erase. They come through unchanged just when the pty is raw in this
    // direction; the bytes written below check the other one.
    cm.reply = QByteArray::fromHex("0D0A1113037F");
    DevSimOptions options = with_cm(tmp, cm);
    DevSim sim;
    QCOMPARE(sim.start(options), int(SIM_OK));

    // Opened with no line settings at all, twice: the pty must stay raw
    // after the first user let go, with nothing echoed or translated.
    const QByteArray path = QFile::encodeName(tmp.filePath("tty"));
    for (int round = 0; round < 2; ++round) {
        // A bare open without tcsetattr, unlike open_like_tool, which would make the line raw
        // itself and hide a wrong setting.
        int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(fd >= 0);
        QVERIFY(write_hex(fd, "0A 0D 11 13 03"));
        QCOMPARE(spaced(read_for(fd, 6, 1000)), QString("0D 0A 11 13 03 7F"));
        QCOMPARE(spaced(read_for(fd, 1, 100)), QString());
        ::close(fd);
    }
    sim.stop();
    // Both rounds must have arrived in full, so the second opening found the line as raw as the
    // first.
    QCOMPARE(spaced(cm.rx), QString("0A 0D 11 13 03 0A 0D 11 13 03"));
}

// 10 bits a byte, in ms.
double byte_ms(int baud)
{
    // A byte on the wire takes a start bit, eight data bits and a stop bit. At 4800 bit/s that is
    // 2.0833 ms.
    return 10.0 * 1000.0 / baud;
}

// The simulator's clock source, without its origin.
double monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void TestSim::devsimPacing_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("replyLen");

    QTest::newRow("unpaced") << 0 << 960;
    QTest::newRow("4800 bit/s") << 4800 << 960;
}

// The device's answer to one byte, as the host reads it. Paced, it cannot
// come sooner than its wire time; unpaced, it comes long before that (the
// answer is long so that a crowded machine cannot blur the two).
void TestSim::devsimPacing()
{
    QFETCH(int, baud);
    QFETCH(int, replyLen);

    QTemporaryDir tmp;
    Recorder cm;
    cm.reply = QByteArray(replyLen, '\x55');
    DevSimOptions options = with_cm(tmp, cm, baud);

    DevSim sim;
    QCOMPARE(sim.start(options), int(SIM_OK));
    int fd = open_like_tool(tmp.filePath("tty"));
    QVERIFY(fd >= 0);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(write_hex(fd, "01"));
    // The limit leaves far more than the 2 s of wire time, so a missed timing shows in the checks
    // below and not as a short read.
    const QByteArray got = read_for(fd, replyLen, 10000 + slow_ms(5000));
    const double elapsed = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    close_like_tool(fd);
    QCOMPARE(got, cm.reply);
    // 960 bytes at 4800 bit/s, after the request's own byte: 2002.08 ms.
    const double wire = (replyLen + 1) * byte_ms(4800);
    // The lower bound is firm, as the wire can't be faster than its bit rate; 0.001 ms covers
    // rounding. The upper bound needs room for a busy machine. Unpaced, the answer must be there
    // in half the wire time, about 1001 ms.
    if (baud)
        QVERIFY2(elapsed >= (replyLen + 1) * byte_ms(baud) - 0.001 && elapsed < wire + slow_ms(1000),
                 qPrintable(QString("%1 ms").arg(elapsed)));
    else
        QVERIFY2(elapsed < wire / 2, qPrintable(QString("%1 ms").arg(elapsed)));
}

// The simulator's trace, kept while a test listens.
std::mutex g_trace_mutex;
// Global because the handler is a plain function with no context of its own. Hold g_trace_mutex
// for each access, as the simulator may call the handler while a test runs.
QStringList g_trace;
void keep_trace(const char *message)
{
    std::lock_guard<std::mutex> lock(g_trace_mutex);
    g_trace << QString::fromUtf8(message);
}

// A packet is full at 62 bytes: 130 splits into 62, 62 and 6. The last row pairs one full packet
// with the longest latency here, so a wait that shouldn't happen would show clearly.
void TestSim::devsimAdapter_data()
{
    QTest::addColumn<int>("latency");
    QTest::addColumn<int>("replyLen");
    QTest::addColumn<QString>("packets"); // bytes each, in order

    QTest::newRow("a short reply waits for the timer") << 16 << 5 << "5";
    QTest::newRow("full packets go at once, the rest waits") << 40 << 130 << "62 62 6";
    QTest::newRow("one full packet does not wait") << 255 << 62 << "62";
}

// The adapter's packets on the device's clock, where they are exact however
// late anything ran; on the host's clock only the hold itself is certain.
void TestSim::devsimAdapter()
{
    QFETCH(int, latency);
    QFETCH(int, replyLen);
    QFETCH(QString, packets);

    QTemporaryDir tmp;
    Recorder cm;
    cm.reply = QByteArray(replyLen, '\x5A');
    DevSimOptions options = with_cm(tmp, cm);
    options.adapter_latency_ms = latency;
    {
        std::lock_guard<std::mutex> lock(g_trace_mutex);
        // The list outlives a single row, so the packets of the row before must go before the
        // handler is set again.
        g_trace.clear();
    }
    sim_set_debug_handler(keep_trace);
    // A failed check returns from the test at once, so the handler is removed in a destructor.
    // Declared before `sim`, this object is destroyed after it, when the simulator has finished
    // tracing.
    struct Quiet {
        ~Quiet() { sim_set_debug_handler(nullptr); }
    } quiet_after; // also when a check fails half-way

    DevSim sim;
    QCOMPARE(sim.start(options), int(SIM_OK));
    int fd = open_like_tool(tmp.filePath("tty"));
    QVERIFY(fd >= 0);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(write_hex(fd, "01"));
    const QByteArray got = read_for(fd, replyLen, 10000 + slow_ms(5000));
    const qint64 elapsed = timer.elapsed();
    sim.stop();
    close_like_tool(fd);
    QCOMPARE(got, cm.reply);
    // Applies when a partly filled packet is left: 5 % 62 is 5 and 130 % 62 is 6, while 62 % 62 is
    // 0 and has nothing to wait for.
    if (replyLen % kAdapterPacketBytes)
        QVERIFY2(elapsed >= latency, qPrintable(QString("%1 ms").arg(elapsed)));

    QStringList sizes;
    QVector<double> times;
    // Picks the time and the size from the adapter's trace lines and passes over other messages.
    // The pattern is tied to the wording of that trace, so a change there has to be made here as
    // well.
    const QRegularExpression line("^adapter: ([0-9.]+) ms: ([0-9]+) byte");
    // Taken after stop(), so no simulator waits in keep_trace while the test goes through the
    // list.
    std::lock_guard<std::mutex> lock(g_trace_mutex);
    for (const QString &t : g_trace) {
        const QRegularExpressionMatch m = line.match(t);
        if (m.hasMatch()) {
            times << m.captured(1).toDouble();
            sizes << m.captured(2);
        }
    }
    QCOMPARE(sizes.join(' '), packets);
    // The reply is queued when the request came: full packets leave then,
    // the rest when the timer started by its first byte runs out.
    QCOMPARE(cm.rx_times.size(), 1);
    // With 130 bytes and a latency of 40, a request at time t gives packets at t, t and t + 40.
    // Subtracting the expected time leaves zero for each of them.
    for (int i = 0; i < times.size(); ++i) {
        const bool full = sizes[i].toInt() == kAdapterPacketBytes;
        const double after = times[i] - (cm.rx_times[0] + (full ? 0 : latency));
        // The answer starts when the request came, however late the
        // simulator ran (the trace rounds to a microsecond).
        QVERIFY2(std::abs(after) < 0.001, qPrintable(g_trace.join('\n')));
    }
}

void TestSim::devsimHostPacing_data()
{
    QTest::addColumn<int>("baud");

    QTest::newRow("unpaced") << 0;
    QTest::newRow("4800 bit/s") << 4800;
}

// 24 bytes written at once reach a paced device one every 10 bit times, in
// pieces of about a millisecond (more when the simulator wakes late). Each
// piece is stamped with when its last byte arrived, so a piece of n bytes
// comes at least n byte times after the one before: exact, however late the
// simulator woke. Unpaced, they come in one piece as the pty passes them on.
void TestSim::devsimHostPacing()
{
    QFETCH(int, baud);

    QTemporaryDir tmp;
    Recorder cm;
    DevSimOptions options = with_cm(tmp, cm, baud);

    DevSim sim;
    QCOMPARE(sim.start(options), int(SIM_OK));
    // Taken once start() has returned, so times counted from here are never ahead of the device's
    // clock. `written` is thus a lower bound, and the check on the last byte can't fail because of
    // the gap between the two clocks.
    const double started = monotonic_ms(); // at or after the device clock's zero
    int fd = open_like_tool(tmp.filePath("tty"));
    QVERIFY(fd >= 0);
    const QByteArray sent(24, '\x33');
    // On the device's clock the bytes come in no sooner than this.
    const double written = monotonic_ms() - started;
    QCOMPARE(::write(fd, sent.constData(), size_t(sent.size())), ssize_t(sent.size()));
    QElapsedTimer waited;
    waited.start();
    // Gives up after 10 s; the comparison of the bytes then fails and shows what was missing.
    while (cm.rx_count < sent.size() && waited.elapsed() < 10000)
        QThread::msleep(5);
    sim.stop();
    close_like_tool(fd);
    QCOMPARE(cm.rx, sent);
    QString pieces;
    for (int i = 0; i < cm.rx_times.size(); ++i)
        pieces += QString(" %1@%2").arg(cm.rx_sizes[i]).arg(cm.rx_times[i], 0, 'f', 4);
    if (baud) {
        // A piece of 3 bytes at 4800 bit/s must come at least 6.25 ms after the one before. All 24
        // bytes take 50 ms, which the check on the last byte adds to the time of writing.
        for (int i = 1; i < cm.rx_times.size(); ++i)
            QVERIFY2(cm.rx_times[i] - cm.rx_times[i - 1] >= cm.rx_sizes[i] * byte_ms(baud) - 1e-6, qPrintable(pieces));
        // The last byte, however the pieces fell: all of their wire time.
        QVERIFY2(cm.rx_times.last() >= written + sent.size() * byte_ms(baud) - 1e-6,
                 qPrintable(QString("written at %1:").arg(written) + pieces));
    } else {
        // Paced at any speed up to 115200 bit/s they would span 2 ms or more.
        const double span = cm.rx_times.last() - cm.rx_times.first();
        QVERIFY2(span < slow_ms(50), qPrintable(pieces));
    }
}

// A symlink in the way is replaced, whether or not its target exists. Other things are left alone:
// a regular file is a bad argument, and a missing folder is not created but reported as a failure.
void TestSim::devsimLinkPath_data()
{
    QTest::addColumn<QString>("there");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("result");

    QTest::newRow("nothing") << "" << "tty" << int(SIM_OK);
    QTest::newRow("stale symlink") << "dangling" << "tty" << int(SIM_OK);
    QTest::newRow("symlink to a device") << "devnull" << "tty" << int(SIM_OK);
    QTest::newRow("regular file") << "file" << "tty" << int(SIM_ERR_ARG);
    QTest::newRow("missing folder") << "" << "missing/tty" << int(SIM_ERR_FAIL);
    QTest::newRow("no path") << "" << "" << int(SIM_ERR_ARG);
}

void TestSim::devsimLinkPath()
{
    QFETCH(QString, there);
    QFETCH(QString, name);
    QFETCH(int, result);

    QTemporaryDir tmp;
    const QString link = name.isEmpty() ? QString() : tmp.filePath(name);
    if (there == "dangling")
        QVERIFY(QFile::link(tmp.filePath("gone"), link));
    else if (there == "devnull")
        QVERIFY(QFile::link("/dev/null", link));
    else if (there == "file") {
        QFile file(link);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("keep");
    }
    // QDir::System makes the listing include dangling links, which it would otherwise leave out.
    // The listing after a failed start must match this one, so such a start may neither remove nor
    // leave anything.
    const QStringList before = QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);

    DevSimOptions options;
    options.link_path = link.toStdString();
    DevSim sim;
    QCOMPARE(sim.start(options), result);
    if (result != SIM_OK) {
        QVERIFY(!sim.running());
        QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System), before);
        if (there == "file") {
            QFile file(link);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray("keep"));
        }
        return;
    }
    QCOMPARE(QFileInfo(link).symLinkTarget(), QString::fromStdString(sim.slave_path()));
    // A second start is refused while the first is active and must not disturb it.
    QCOMPARE(sim.start(options), int(SIM_ERR_BUSY));
    QVERIFY(sim.running());
    sim.stop();
    // Stopping twice is allowed, and the second call does nothing more. The link has to be gone
    // afterwards, including where it replaced an older one.
    sim.stop();
    QVERIFY(!QFileInfo(link).isSymLink());
    QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
             QStringList());
}

void TestSim::executableRunsUntilSignal()
{
    QTemporaryDir tmp;
    const QString link = tmp.filePath("tty");
    const QString log = tmp.filePath("frames.jsonl");
    QProcess proc;
    proc.start(TORVANE_DEVSIM_PATH, {"--link", link, "--log", log, "--pace"});
    QVERIFY(proc.waitForStarted());
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    // Output may come in pieces, so it is gathered up to the first newline or for 5 s. The ready
    // line is the sign that the link can be opened; trying earlier would race with the program's
    // start.
    while (!out.contains('\n') && timer.elapsed() < 5000) {
        proc.waitForReadyRead(100);
        out += proc.readAllStandardOutput();
    }
    QVERIFY2(out.startsWith("torvane-devsim: ready on " + QFile::encodeName(link) + " (slave /dev/"),
             out.constData());

    int fd = open_like_tool(link);
    QVERIFY(fd >= 0);
    QThread::msleep(60);
    QVERIFY(write_hex(fd, "AA 23 81 08"));
    const QList<QJsonObject> frames = wait_for_frames(log, 1);
    close_like_tool(fd);
    QCOMPARE(frames.size(), 1);
    QCOMPARE(frames[0].value("event").toString(), QString("route-master"));

    // On Unix this sends SIGTERM. The program has to catch it, remove the link and return 0; being
    // killed by the signal would give CrashExit instead of NormalExit.
    proc.terminate();
    QVERIFY(proc.waitForFinished(5000));
    QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
    QCOMPARE(proc.exitCode(), 0);
    QVERIFY(!QFileInfo(link).isSymLink());
}

// The exit codes separate three outcomes: 0 for help, 2 for a command line that is refused, and 1
// when the arguments are well formed but the simulator can't start.
void TestSim::executableArguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exit_code");

    QTest::newRow("help") << QStringList{"--help"} << 0;
    QTest::newRow("no link") << QStringList{"--log", "x.jsonl"} << 2;
    QTest::newRow("link without a path") << QStringList{"--link"} << 2;
    QTest::newRow("unknown option") << QStringList{"--link", "tty", "--fast"} << 2;
    QTest::newRow("bad pace speed") << QStringList{"--link", "tty", "--pace=fast"} << 2;
    QTest::newRow("bad fault") << QStringList{"--link", "tty", "--fault", "speed-tries=0"} << 2;
    QTest::newRow("a Master fault in the old spelling") << QStringList{"--link", "tty", "--master-silent"} << 2;
    QTest::newRow("link over a file") << QStringList{"--link", "file"} << 1;
}

void TestSim::executableArguments()
{
    QFETCH(QStringList, args);
    QFETCH(int, exit_code);

    QTemporaryDir tmp;
    QFile file(tmp.filePath("file"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QProcess proc;
    // The relative paths "tty", "file" and "x.jsonl" in the table then fall inside the temporary
    // folder.
    proc.setWorkingDirectory(tmp.path());
    proc.start(TORVANE_DEVSIM_PATH, args);
    // A bad argument accepted by mistake would leave the simulator running, and this wait would
    // fail after 5 s.
    QVERIFY(proc.waitForFinished(5000));
    QCOMPARE(proc.exitCode(), exit_code);
    QVERIFY(QFileInfo(tmp.filePath("file")).isFile());
}

// ---- Fault options ----

// The fault fields that differ from a fresh DevSimOptions, as "field=value".
QString changed_faults(const DevSimOptions &o)
{
    // The reference is a default-constructed object, not zeros, so a default other than 0 is
    // handled. Each fault field has to be listed by hand below: an option for an unlisted field
    // would make everyFaultReachable fail. The order of the calls is the order in the expected
    // strings.
    const DevSimOptions d;
    const MasterFaults &m = o.master_faults, &dm = d.master_faults;
    const CmFaults &c = o.cm_options.faults, &dc = d.cm_options.faults;
    const LineFaults &l = o.line_faults, &dl = d.line_faults;
    QStringList out;
    // long long holds flags, counts and a full 32-bit address alike, so 0xFFFFFFFF prints as
    // 4294967295 and not as -1.
    auto field = [&](const char *name, long long v, long long dv) {
        if (v != dv)
            out << QString("%1=%2").arg(name).arg(v);
    };
    field("master.silent", m.silent, dm.silent);
    field("master.reset_ack", m.reset_ack, dm.reset_ack);
    field("master.noise_bytes", m.noise_bytes, dm.noise_bytes);
    field("master.calibration_pulses", m.calibration_pulses, dm.calibration_pulses);
    field("master.refuse_requests", m.refuse_requests, dm.refuse_requests);
    field("master.refuse_writes", m.refuse_writes, dm.refuse_writes);
    field("master.corrupt_read_address", m.corrupt_read_address, dm.corrupt_read_address);
    field("master.bad_crc_replies", m.bad_crc_replies, dm.bad_crc_replies);
    field("master.bad_crc_reads", m.bad_crc_reads, dm.bad_crc_reads);
    field("cm.bootrom_silent", c.bootrom_silent, dc.bootrom_silent);
    field("cm.speed_tries", c.speed_tries, dc.speed_tries);
    field("cm.firmware_never_ready", c.firmware_never_ready, dc.firmware_never_ready);
    field("cm.refuse_dsp_block", c.refuse_dsp_block, dc.refuse_dsp_block);
    field("cm.refuse_dsp_count", c.refuse_dsp_count, dc.refuse_dsp_count);
    field("cm.nak_cm_block", c.nak_cm_block, dc.nak_cm_block);
    field("cm.empty_serial_reply", c.empty_serial_reply, dc.empty_serial_reply);
    field("cm.hangup_at_probe", c.hangup_at_probe, dc.hangup_at_probe);
    field("hangup_after_bytes", o.hangup_after_bytes, d.hangup_after_bytes);
    field("line.drop_rx", l.drop_rx, dl.drop_rx);
    field("line.corrupt_rx", l.corrupt_rx, dl.corrupt_rx);
    field("line.drop_tx", l.drop_tx, dl.drop_tx);
    field("line.corrupt_tx", l.corrupt_tx, dl.corrupt_tx);
    field("line.late_ms", l.late_ms, dl.late_ms);
    field("line.noise", l.noise, dl.noise);
    // The tables expect "silent-after=0" to show up as a change, so this field's default has to
    // differ from 0.
    field("line.silent_after", l.silent_after, dl.silent_after);
    return out.join(' ');
}

void TestSim::faultOptions_data()
{
    QTest::addColumn<QStringList>("specs");
    QTest::addColumn<bool>("accepted"); // all of them
    QTest::addColumn<QString>("changed");

    // Values are read as decimal or, with 0x, as hex: 0xF8 is 248 and 0x4002 is 16386. Options
    // without a value set their field to 1.
    QTest::newRow("Master, each") << QStringList{"master-silent", "master-ack=0xF8", "master-noise=3",
                                                 "master-calibration=4", "master-refuse=2", "master-refuse-writes=5",
                                                 "master-corrupt-read=0x4002", "master-bad-crc=1",
                                                 "master-bad-crc-reads=6"}
                                  << true
                                  << "master.silent=1 master.reset_ack=248 master.noise_bytes=3 "
                                     "master.calibration_pulses=4 master.refuse_requests=2 master.refuse_writes=5 "
                                     "master.corrupt_read_address=16386 master.bad_crc_replies=1 master.bad_crc_reads=6";
    QTest::newRow("CM, each") << QStringList{"bootrom-silent", "speed-tries=3", "firmware-never-ready",
                                             "refuse-dsp-block=5", "refuse-dsp-count=2", "nak-cm-block=7",
                                             "empty-serial-reply", "hangup-at-probe=2"}
                              << true
                              << "cm.bootrom_silent=1 cm.speed_tries=3 cm.firmware_never_ready=1 "
                                 "cm.refuse_dsp_block=5 cm.refuse_dsp_count=2 cm.nak_cm_block=7 "
                                 "cm.empty_serial_reply=1 cm.hangup_at_probe=2";
    QTest::newRow("line, each") << QStringList{"hangup-after=500", "drop-rx=10", "corrupt-rx=11", "drop-tx=12",
                                               "corrupt-tx=13", "late-ms=40", "noise=14", "silent-after=15"}
                                << true
                                << "hangup_after_bytes=500 line.drop_rx=10 line.corrupt_rx=11 line.drop_tx=12 "
                                   "line.corrupt_tx=13 line.late_ms=40 line.noise=14 line.silent_after=15";
    QTest::newRow("silent-after=0: silent from the start") << QStringList{"silent-after=0"} << true
                                                            << "line.silent_after=0";
    // Two kinds of limit meet here. 100000000 is the largest count that is accepted, as the row
    // with 100000001 shows, and some fields then cut it down further: noise to 1000 bytes and the
    // delay to 600000 ms.
    QTest::newRow("largest values, some held to their bounds")
        << QStringList{"master-ack=255", "master-corrupt-read=0xFFFFFFFF", "master-noise=100000000",
                       "late-ms=100000000"}
        << true << "master.reset_ack=255 master.noise_bytes=1000 master.corrupt_read_address=4294967295 "
                   "line.late_ms=600000";
    QTest::newRow("a value where none is taken") << QStringList{"master-silent=1"} << false << "";
    QTest::newRow("no value") << QStringList{"master-refuse"} << false << "";
    QTest::newRow("empty value") << QStringList{"drop-rx="} << false << "";
    // Counts start at 1, because they name a first, second or later event. silent-after is the
    // exception, where 0 means silent from the start.
    QTest::newRow("a count of 0") << QStringList{"speed-tries=0"} << false << "";
    QTest::newRow("negative") << QStringList{"drop-rx=-1"} << false << "";
    QTest::newRow("not a number") << QStringList{"noise=1x"} << false << "";
    QTest::newRow("count too large") << QStringList{"drop-tx=100000001"} << false << "";
    QTest::newRow("byte too large") << QStringList{"master-ack=0x100"} << false << "";
    QTest::newRow("address too large") << QStringList{"master-corrupt-read=0x100000000"} << false << "";
    QTest::newRow("unknown name") << QStringList{"master-deaf"} << false << "";
    QTest::newRow("the old option's spelling") << QStringList{"--master-silent"} << false << "";
}

void TestSim::faultOptions()
{
    QFETCH(QStringList, specs);
    QFETCH(bool, accepted);
    QFETCH(QString, changed);

    DevSimOptions o;
    // Accepted specs build up in the same object, so the rows with many options also check that no
    // option overwrites the field of another.
    for (const QString &spec : specs)
        QVERIFY2(apply_fault(spec.toStdString(), &o) == accepted, qPrintable(spec));
    QCOMPARE(changed_faults(o), changed);
}

// Every row of the table is an option that changes something, under a name
// of its own that --help lists.
void TestSim::everyFaultReachable()
{
    int count = 0;
    const FaultOption *faults = fault_options(&count);
    QVERIFY(count > 0);
    const QString usage = QString::fromStdString(fault_usage());
    QSet<QString> names;
    for (int i = 0; i < count; ++i) {
        const FaultOption &f = faults[i];
        // Options are looked up by name, so a second row under the same name could not be told
        // apart from the first.
        QVERIFY2(!names.contains(f.name), f.name);
        names << f.name;
        QString spec = f.name;
        // Without a default case the compiler can warn when a new kind of value is added. 2 is
        // valid for each kind that takes a value, and it has to differ from the field's default,
        // or the option would seem to change nothing.
        switch (f.value) {
        case FaultValue::None:
            break;
        case FaultValue::Count:
        case FaultValue::CountFromZero:
        case FaultValue::Byte:
        case FaultValue::Address:
            spec += "=2";
            break;
        }
        DevSimOptions o;
        QVERIFY2(apply_fault(spec.toStdString(), &o), qPrintable(spec));
        QVERIFY2(!changed_faults(o).isEmpty(), qPrintable(spec));
        // The help must show a line with two spaces, the option's syntax, at least one space and
        // then some text. The syntax is escaped as it is to be matched literally, and
        // MultilineOption lets ^ match at the start of each line.
        QVERIFY2(usage.contains(QRegularExpression("^  " + QRegularExpression::escape(
                                                               QString::fromStdString(fault_syntax(f))) + " +\\S",
                                                   QRegularExpression::MultilineOption)),
                 qPrintable(spec));
    }
}

// Runs the tests with a QCoreApplication, so no display is needed. The .moc include below it is
// required because a class with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestSim)
#include "test_sim.moc"
