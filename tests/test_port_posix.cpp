// What only the POSIX back end has, against a real pseudo-terminal: its port
// names, its termios flags, its locks, why an open fails, and on Linux what it
// asks of a USB adapter's driver (through a fake /sys and /dev and a fake
// driver request, since no adapter is plugged in here). What every back end
// must do is in the port conformance suite (tests/conformance), run here and
// under Wine.
#include <QtTest>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>
#include <sys/sysmacros.h>
#endif

#include "conformance/counting_port.h"
#include "run_log_text.h"
#include "runlog/run_log.h"
#include "serial/console.h"
#include "serial/port_posix.h"
#include "serial/serial.h"
#include "serial/usb_latency.h"
#include "slow_build.h"
#include "worker/port_list.h"

using namespace torvane;

namespace {

// The far end of a line: the pty master, plus a slave descriptor held open so
// the test can look at the line's settings while the tool has it.
struct Pty {
    int master = -1;
    int slaveKeep = -1;
    std::string slavePath;

    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return;
        slavePath = ptsname(master);
        slaveKeep = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        // No echo before the tool has the line, as on a real port.
        termios tio{};
        if (slaveKeep >= 0 && tcgetattr(slaveKeep, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(slaveKeep, TCSANOW, &tio);
        }
    }
    ~Pty()
    {
        if (slaveKeep >= 0)
            ::close(slaveKeep);
        closeMaster();
    }
    void closeMaster()
    {
        if (master >= 0)
            ::close(master);
        master = -1;
    }
    bool send(const QByteArray &bytes) { return ::write(master, bytes.constData(), size_t(bytes.size())) == bytes.size(); }
    QByteArray receive(int timeoutMs = 200)
    {
        QByteArray out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 10) > 0 && (p.revents & POLLIN)) {
                char buf[256];
                const ssize_t n = ::read(master, buf, sizeof buf);
                if (n > 0)
                    out.append(buf, int(n));
            }
        }
        return out;
    }
};

struct Port {
    PortIo *handle = nullptr;
    Serial serial;
    Port() { serial.port_handle = &handle; }
    ~Port() { serial.close_port(); }
    // Opens and counts the calls made into the back end from then on.
    bool openCounted(const std::string &path, int baud)
    {
        if (!serial.open_port(path, baud))
            return false;
        handle = new CountingPort(handle);
        return true;
    }
    long calls() const { return handle ? static_cast<CountingPort *>(handle)->calls : 0; }
    QString callSummary() const
    {
        return handle ? QString::fromStdString(static_cast<CountingPort *>(handle)->summary()) : QString();
    }
};

double cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A /sys and /dev of its own, under a temporary folder.
struct FakeSystem {
    QTemporaryDir root;
    FakeSystem() { set_system_root(root.path().toStdString()); }
    ~FakeSystem() { set_system_root("/"); }

    // Makes the device behind `devicePath` the kernel's tty `tty`, found by its
    // device number as in sysfs, with a latency timer of `timerMs` (-1: none).
    bool addTty(const std::string &devicePath, const QString &tty, int timerMs)
    {
        struct stat st {};
        if (stat(devicePath.c_str(), &st) != 0 || !QDir(root.path()).mkpath("sys/dev/char"))
            return false;
        const QString number = QString("%1:%2").arg(major(st.st_rdev)).arg(minor(st.st_rdev));
        if (!link("../../devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/" + tty + "/tty/" + tty,
                  "sys/dev/char/" + number))
            return false;
        return timerMs < 0 || setTimer(tty, timerMs);
    }
    bool setTimer(const QString &tty, int ms)
    {
        QFile f(timerPath(tty));
        return QDir(root.path()).mkpath("sys/class/tty/" + tty + "/device") && f.open(QIODevice::WriteOnly)
               && f.write(QByteArray::number(ms) + '\n') > 0;
    }
    QString timerPath(const QString &tty) const { return root.filePath("sys/class/tty/" + tty + "/device/latency_timer"); }
    // A link in dev/serial/by-id, as udev makes them; returns its path.
    QString addStableName(const QString &name, const QString &target)
    {
        const QString at = "dev/serial/by-id/" + name;
        return QDir(root.path()).mkpath("dev/serial/by-id") && link(target, at) ? root.filePath(at) : QString();
    }
    bool link(const QString &target, const QString &at)
    {
        return ::symlink(target.toLocal8Bit().constData(), root.filePath(at).toLocal8Bit().constData()) == 0;
    }
};

#ifdef __linux__
// A USB adapter's driver behind the back end's serial-info request: ftdi_sio
// runs its latency timer at 1 ms while ASYNC_LOW_LATENCY is set.
constexpr int kBaudBase = 24000000;
struct FakeDriver {
    int flags = ASYNC_SKIP_TEST; // one of its own, which must survive
    int normalMs = 16;
    bool refuseSet = false;
    bool honours = true;
    QString timerPath;
    int gets = 0, sets = 0;
    bool clobbered = false; // a set that lost the driver's other settings
};
FakeDriver *g_driver = nullptr;

int fake_serial_ioctl(int, unsigned long request, void *arg)
{
    auto *ss = static_cast<serial_struct *>(arg);
    if (request == TIOCGSERIAL) {
        ++g_driver->gets;
        *ss = serial_struct{};
        ss->flags = g_driver->flags;
        ss->baud_base = kBaudBase;
        return 0;
    }
    if (request == TIOCSSERIAL) {
        ++g_driver->sets;
        if (g_driver->refuseSet) {
            errno = EPERM;
            return -1;
        }
        g_driver->clobbered |= ss->baud_base != kBaudBase;
        g_driver->flags = ss->flags;
        if (g_driver->honours) {
            QFile f(g_driver->timerPath);
            if (f.open(QIODevice::WriteOnly))
                f.write(QByteArray::number((ss->flags & ASYNC_LOW_LATENCY) ? 1 : g_driver->normalMs) + '\n');
        }
        return 0;
    }
    errno = ENOTTY;
    return -1;
}
#endif

int refuse_open(const char *, int)
{
    errno = EACCES;
    return -1;
}

// Puts the back end's seams back, whatever a test did to them.
struct SeamsBack {
    PosixOpenFn open = posix_open;
    SerialIoctlFn ioctl = posix_serial_ioctl;
    ~SeamsBack()
    {
        posix_open = open;
        posix_serial_ioctl = ioctl;
    }
};

// What a run log of the job held: its port entries and its stderr lines.
struct LogOfOpens {
    VirtualClock clock;
    RunLog log{clock};
    LogOfOpens()
    {
        log.begin(QString(), "test", "p", JobKind::Download, {});
        log.capture_console();
    }
    bool finished = false;
    QStringList entries(const QString &kind)
    {
        if (!finished)
            log.finish(true, {});
        finished = true;
        QStringList out;
        for (const QString &l : fixed_log_parts(log.lines()))
            if (l.startsWith(kind))
                out << l.mid(5);
        return out;
    }
};

} // namespace

class TestPortPosix : public QObject {
    Q_OBJECT
private slots:
    void portPath_data();
    void portPath();
    void exclusiveOpen();
    void lineSettings_data();
    void lineSettings();
    void byteReadAsItArrives();
    void idleWaitsSleep_data();
    void idleWaitsSleep();
    void writeFailsAtOnceAfterHangUp_data();
    void writeFailsAtOnceAfterHangUp();
    void failingLineEndsAsleep_data();
    void failingLineEndsAsleep();
    void openMessageOnlyForPortsNotHad();
    void openFailureReason_data();
    void openFailureReason();
    void ptyOpensAsBefore();
#ifdef __linux__
    void lowLatency_data();
    void lowLatency();
    void listShowsStableNameAndTimer();
#endif
    void stableNames();
};

void TestPortPosix::portPath_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("path");
    QTest::newRow("name from the port list") << "ttyUSB0" << "/dev/ttyUSB0";
    QTest::newRow("absolute path") << "/tmp/torvane-sim" << "/tmp/torvane-sim";
    QTest::newRow("relative path") << "./sim/tty" << "./sim/tty";
}

void TestPortPosix::portPath()
{
    QFETCH(QString, name);
    QFETCH(QString, path);
    QCOMPARE(QString::fromStdString(platform_port_path(name.toStdString())), path);
}

void TestPortPosix::exclusiveOpen()
{
    Pty pty;
    QVERIFY(pty.slaveKeep >= 0);
    Port first, second;
    QVERIFY(first.serial.open_port(pty.slavePath, 9600));
    QVERIFY(!second.serial.open_port(pty.slavePath, 9600));
    QVERIFY(second.handle == nullptr);
    first.serial.close_port();
    // Closing gives the port back for the next run.
    QVERIFY(second.serial.open_port(pty.slavePath, 9600));

    Port missing, notATty;
    QVERIFY(!missing.serial.open_port("/nonexistent/ttyS99", 9600));
    QVERIFY(!notATty.serial.open_port("/dev/null", 9600));
    QVERIFY(!notATty.serial.open_port("", 9600));
}

void TestPortPosix::lineSettings_data()
{
    QTest::addColumn<int>("openBaud");
    QTest::addColumn<int>("newBaud");
    QTest::addColumn<int>("speed");
    QTest::newRow("serial-number job") << 9600 << 0 << int(B9600);
    QTest::newRow("download switches to 115200") << 9600 << 115200 << int(B115200);
}

void TestPortPosix::lineSettings()
{
    QFETCH(int, openBaud);
    QFETCH(int, newBaud);
    QFETCH(int, speed);
    Pty pty;
    // Start from a cooked, 7E2 line so every setting has to be made.
    termios tio{};
    QCOMPARE(tcgetattr(pty.slaveKeep, &tio), 0);
    tio.c_cflag = (tio.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB;
    tio.c_lflag |= ECHO | ICANON;
    tio.c_iflag |= ICRNL | IXON;
    tio.c_oflag |= OPOST;
    QCOMPARE(tcsetattr(pty.slaveKeep, TCSANOW, &tio), 0);

    Port port;
    QVERIFY(port.serial.open_port(pty.slavePath, openBaud));
    if (newBaud)
        QVERIFY(port.serial.set_baud(newBaud));
    QCOMPARE(tcgetattr(pty.slaveKeep, &tio), 0);
    QCOMPARE(int(tio.c_cflag & CSIZE), int(CS8));
    QVERIFY(!(tio.c_cflag & (PARENB | CSTOPB)));
    QVERIFY(!(tio.c_lflag & (ECHO | ICANON | ISIG)));
    QVERIFY(!(tio.c_iflag & (ICRNL | IXON | ISTRIP)));
    QVERIFY(!(tio.c_oflag & OPOST));
    QCOMPARE(int(cfgetispeed(&tio)), speed);
    QCOMPARE(int(cfgetospeed(&tio)), speed);
    QVERIFY(!port.serial.set_baud(12345));
}

// The read sleeps in the kernel until the byte comes: woken by it, not by a
// clock. A wake-up every 10 ms would make about 20 calls into the back end
// here; a spinning wait, tens of thousands.
void TestPortPosix::byteReadAsItArrives()
{
    Pty pty;
    Port port;
    QVERIFY(port.openCounted(pty.slavePath, 115200));
    std::atomic<int64_t> sentAt{0};
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sentAt = real_clock().now_ms();
        pty.send("\xFC");
    });
    uint8_t b = 0;
    const int n = port.serial.read_bytes(&b, 1);
    const int64_t returnedAt = real_clock().now_ms();
    writer.join();
    QCOMPARE(n, 1);
    QCOMPARE(b, uint8_t(0xFC));
    QVERIFY2(port.calls() <= 8, qPrintable(port.callSummary()));
    // Well short of the read's give-up time (501 ms from its start).
    QVERIFY2(returnedAt - sentAt <= slow_ms(100), qPrintable(QString("%1 ms late").arg(returnedAt - sentAt)));
}

void TestPortPosix::idleWaitsSleep_data()
{
    QTest::addColumn<bool>("hungUp");
    QTest::newRow("nothing comes") << false;
    QTest::newRow("the far end hung up") << true;
}

// A read that gets nothing for over a second, on a live line and on one whose
// far end went away (poll then reports a hang-up at once, every time): a
// handful of calls, and a CPU share over a window long enough to mean it.
void TestPortPosix::idleWaitsSleep()
{
    QFETCH(bool, hungUp);
    Pty pty;
    if (hungUp) {
        ::close(pty.slaveKeep);
        pty.slaveKeep = -1;
    }
    Port port;
    QVERIFY(port.openCounted(pty.slavePath, 115200));
    if (hungUp)
        pty.closeMaster();
    QByteArray buf(600, '\0');
    const double cpu0 = cpu_seconds();
    const int64_t t0 = real_clock().now_ms();
    QCOMPARE(port.serial.read_bytes(reinterpret_cast<uint8_t *>(buf.data()), buf.size()), 0);
    const int64_t ms = real_clock().now_ms() - t0;
    const double cpu = cpu_seconds() - cpu0;
    QVERIFY2(ms > 600 + 500 && ms <= 1100 + slow_ms(300), qPrintable(QString("%1 ms").arg(ms)));
    QVERIFY2(port.calls() <= 10, qPrintable(port.callSummary()));
    QVERIFY2(cpu < 0.3 * double(ms) / 1000, qPrintable(QString("%1 s of CPU in %2 ms").arg(cpu).arg(ms)));
}

void TestPortPosix::writeFailsAtOnceAfterHangUp_data()
{
    QTest::addColumn<int>("hangUpMs"); // -1: before the write
    QTest::newRow("in the middle of a long write") << 200;
    QTest::newRow("before the write (EIO at once)") << -1;
}

// An adapter unplugged (a hung-up tty answers EIO, as a vanished USB adapter
// does): -1 at once, not after the rest of a limit of 12 ms a byte.
void TestPortPosix::writeFailsAtOnceAfterHangUp()
{
    QFETCH(int, hangUpMs);
    Pty pty;
    ::close(pty.slaveKeep);
    pty.slaveKeep = -1;
    Port port;
    QVERIFY(port.openCounted(pty.slavePath, 115200));
    if (hangUpMs < 0)
        pty.closeMaster();
    // Nobody reads the far end, so the pty's queue fills and the write waits.
    const QByteArray data(200000, 'w');
    const int64_t t0 = real_clock().now_ms(); // before the hang-up can start
    std::thread hangUp([&] {
        if (hangUpMs < 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(hangUpMs));
        pty.closeMaster();
    });
    const int n = port.serial.write_bytes(reinterpret_cast<const uint8_t *>(data.constData()), unsigned(data.size()));
    const int64_t ms = real_clock().now_ms() - t0;
    hangUp.join();
    QCOMPARE(n, -1);
    // Not before the hang-up; long before the write's own limit of 2401 s.
    const int from = std::max(hangUpMs, 0);
    QVERIFY2(ms >= from && ms <= from + slow_ms(1000), qPrintable(QString("%1 ms").arg(ms)));
    // A full queue is waited out in the kernel: a few calls, not a spin.
    QVERIFY2(port.calls() <= (hangUpMs < 0 ? 1 : 20), qPrintable(port.callSummary()));
}

namespace {
// The POSIX back end's answers on a line whose calls fail with an errno, as
// one that vanished gives them, behind the back-end interface in virtual
// time. EIO: every call fails (FIONREAD too). ENXIO under a counted queue:
// FIONREAD still counts a byte, poll still says POLLIN, read() fails.
class FailingLine : public PortIo {
public:
    FailingLine(VirtualClock &clock, bool counted, int error) : clock_(clock), counted_(counted), error_(error) {}
    int set_baud(int) override { return error_; }
    int input_waiting() override { return counted_ ? 1 : PORT_ERR_FAIL; }
    int output_waiting() override { return PORT_ERR_FAIL; }
    int read(uint8_t *, int) override { return error_; }
    int write(const uint8_t *, int) override { return error_; }
    int write_within(const uint8_t *, int, int) override { return error_; }
    int wait(int events, int timeout_ms) override
    {
        if (events & PORT_EVENT_TX)
            return PORT_EVENT_TX;
        if (counted_)
            return PORT_EVENT_RX;
        clock_.sleep_ms(timeout_ms);
        return 0;
    }
    int purge(int) override { return PORT_ERR_FAIL; }

private:
    VirtualClock &clock_;
    bool counted_;
    int error_;
};
} // namespace

void TestPortPosix::failingLineEndsAsleep_data()
{
    QTest::addColumn<bool>("counted");
    QTest::addColumn<int>("error");
    QTest::newRow("EIO") << false << int(PORT_ERR_GONE);
    QTest::newRow("ENXIO") << false << int(PORT_ERR_FAIL);
    QTest::newRow("ENXIO under a counted queue") << true << int(PORT_ERR_FAIL);
    QTest::newRow("EIO under a counted queue") << true << int(PORT_ERR_GONE);
}

// A write on a line that fails ends at once; a read ends by its own rule
// (501 ms for one byte), asleep: a few calls into the back end, not one a
// millisecond.
void TestPortPosix::failingLineEndsAsleep()
{
    QFETCH(bool, counted);
    QFETCH(int, error);
    VirtualClock clock;
    Serial serial;
    serial.set_clock(&clock);
    serial.set_port_opener([&](const std::string &, int, PortIo **out) {
        *out = new CountingPort(new FailingLine(clock, counted, error));
        return int(PORT_OK);
    });
    PortIo *handle = nullptr;
    serial.port_handle = &handle;
    QVERIFY(serial.open_port("ttyUSB0", 115200));
    auto *port = static_cast<CountingPort *>(handle);
    const uint8_t frame[6] = {0x81, 0x01, 0x04, 0xAB, 0xCD, 0xFF};
    const int64_t t0 = clock.now_ms();
    QCOMPARE(serial.write_bytes(frame, sizeof frame), -1);
    QCOMPARE(clock.now_ms(), t0);
    QCOMPARE(port->calls, 1L);
    uint8_t b = 0;
    QCOMPARE(serial.read_bytes(&b, 1), 0);
    const int64_t ms = clock.now_ms() - t0;
    QVERIFY2(ms >= 501 && ms <= 502, qPrintable(QString("%1 ms").arg(ms)));
    QVERIFY2(port->calls <= 6, qPrintable(QString::fromStdString(port->summary())));
    serial.close_port();
}

// "Comport cannot open!!" is for a port that cannot be had, not for line
// settings the port refuses.
void TestPortPosix::openMessageOnlyForPortsNotHad()
{
    QByteArray printed;
    set_console_sink([&](ConsoleStream stream, const char *text, size_t len) {
        if (stream == ConsoleOut)
            printed.append(text, int(len));
    });
    Pty pty;
    Port port;
    QVERIFY(!port.serial.open_port(pty.slavePath, 12345));
    QCOMPARE(printed, QByteArray());
    QVERIFY(!port.serial.open_port("/nonexistent/ttyS99", 9600));
    QCOMPARE(printed, QByteArray("Comport cannot open!!"));
    Port first;
    QVERIFY(first.serial.open_port(pty.slavePath, 9600));
    printed.clear();
    QVERIFY(!port.serial.open_port(pty.slavePath, 9600));
    QCOMPARE(printed, QByteArray("Comport cannot open!!"));
    set_console_sink(nullptr);
}

// Each way an open fails has its own named result, so the front ends can say why.
void TestPortPosix::openFailureReason_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("rc");
    QTest::newRow("not there") << "absent" << int(PORT_ERR_ABSENT);
    QTest::newRow("not there: a part of the path is a file") << "under a file" << int(PORT_ERR_ABSENT);
    QTest::newRow("permission denied") << "refused open" << int(PORT_ERR_DENIED);
    QTest::newRow("permission denied by the node's mode") << "mode" << int(PORT_ERR_DENIED);
    QTest::newRow("held by another program") << "locked" << int(PORT_ERR_BUSY);
    QTest::newRow("line settings refused") << "speed" << int(PORT_ERR_CONFIG);
    QTest::newRow("not a serial port") << "plain file" << int(PORT_ERR_ARG);
}

void TestPortPosix::openFailureReason()
{
    QFETCH(QString, how);
    QFETCH(int, rc);
    SeamsBack seams;
    Pty pty;
    QTemporaryDir dir;
    std::string path = pty.slavePath;
    int baud = 9600;
    int holder = -1;
    if (how == "absent") {
        path = dir.filePath("ttyUSB9").toStdString();
    } else if (how == "under a file" || how == "plain file") {
        QFile f(dir.filePath("plain"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        path = f.fileName().toStdString() + (how == "under a file" ? "/ttyUSB0" : "");
    } else if (how == "refused open") {
        posix_open = refuse_open;
    } else if (how == "mode") {
        if (geteuid() == 0)
            QSKIP("file modes never refuse root (the row above stands in)");
        QVERIFY(::chmod(pty.slavePath.c_str(), 0) == 0);
    } else if (how == "locked") {
        holder = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(holder >= 0 && flock(holder, LOCK_EX | LOCK_NB) == 0);
    } else if (how == "speed") {
        baud = 12345;
    }
    PortIo *io = nullptr;
    const int got = platform_open_port(path, baud, &io);
    if (holder >= 0)
        ::close(holder);
    delete io;
    QCOMPARE(got, rc);
    QVERIFY(io == nullptr);
}

// A port without a latency timer (here a pty, on this machine's own /sys):
// no request, no line, and the log says "none".
void TestPortPosix::ptyOpensAsBefore()
{
    Pty pty;
    LogOfOpens log;
    {
        Port port;
        QVERIFY(port.serial.open_port(pty.slavePath, 9600));
    }
    QCOMPARE(log.entries("port "), QStringList{"latency timer: none"});
    QCOMPARE(log.entries("err"), QStringList());
}

#ifdef __linux__
void TestPortPosix::lowLatency_data()
{
    QTest::addColumn<int>("timerMs"); // -1: the tty has none
    QTest::addColumn<bool>("refuse");
    QTest::addColumn<bool>("honours");
    QTest::addColumn<bool>("byStableName");
    QTest::addColumn<int>("whileOpenMs");
    QTest::addColumn<int>("sets"); // flag requests over open and close
    QTest::addColumn<QString>("entry");
    const QString lowered = "latency timer of ttyUSB0: 16 ms before, 1 ms after";
    const QString kept = "latency timer of ttyUSB0: 16 ms before, 16 ms after";
    QTest::newRow("no timer: nothing asked") << -1 << false << true << false << -1 << 0 << "latency timer: none";
    QTest::newRow("driver lowers it, gets it back") << 16 << false << true << false << 1 << 2 << lowered;
    QTest::newRow("opened by its stable name") << 16 << false << true << true << 1 << 2 << lowered;
    QTest::newRow("request refused: one line") << 16 << true << true << false << 16 << 1 << kept;
    QTest::newRow("driver ignores the flag: one line") << 16 << false << false << false << 16 << 2 << kept;
    QTest::newRow("already 1 ms: left alone") << 1 << false << true << false << 1 << 0
                                              << "latency timer of ttyUSB0: 1 ms before, 1 ms after";
}

void TestPortPosix::lowLatency()
{
    QFETCH(int, timerMs);
    QFETCH(bool, refuse);
    QFETCH(bool, honours);
    QFETCH(bool, byStableName);
    QFETCH(int, whileOpenMs);
    QFETCH(int, sets);
    QFETCH(QString, entry);
    SeamsBack seams;
    Pty pty;
    FakeSystem sys;
    QVERIFY(sys.addTty(pty.slavePath, "ttyUSB0", timerMs));
    FakeDriver driver;
    driver.normalMs = timerMs;
    driver.refuseSet = refuse;
    driver.honours = honours;
    driver.timerPath = sys.timerPath("ttyUSB0");
    g_driver = &driver;
    posix_serial_ioctl = fake_serial_ioctl;
    const int flagsBefore = driver.flags;
    std::string path = pty.slavePath;
    if (byStableName)
        path = sys.addStableName("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", QString::fromStdString(path))
                   .toStdString();

    LogOfOpens log;
    {
        Port port;
        QVERIFY(port.serial.open_port(path, 9600));
        QCOMPARE(read_latency_timer("ttyUSB0"), whileOpenMs);
        // The port is the pty's, whatever name opened it.
        QVERIFY(pty.send("x"));
        uint8_t b = 0;
        QCOMPARE(port.serial.read_bytes(&b, 1), 1);
    }
    QCOMPARE(driver.sets, sets);
    if (timerMs < 0)
        QCOMPARE(driver.gets, 0);
    // Closed: the driver is as it was found, its other settings untouched.
    QCOMPARE(driver.flags, flagsBefore);
    QVERIFY(!driver.clobbered);
    QCOMPARE(read_latency_timer("ttyUSB0"), timerMs);
    QCOMPARE(log.entries("port "), QStringList{entry});
    const QStringList said = log.entries("err");
    if (whileOpenMs > 1) {
        QCOMPARE(said.size(), 1);
        QVERIFY2(said[0].startsWith("Latency timer of ttyUSB0 is 16 ms")
                     && said[0].contains("echo 1 > /sys/bus/usb-serial/devices/ttyUSB0/latency_timer"),
                 qPrintable(said[0]));
    } else {
        QCOMPARE(said, QStringList());
    }
}

// --list-ports' new columns through the same fake system: the adapter's
// stable name and its timer, found from the device the port list names.
void TestPortPosix::listShowsStableNameAndTimer()
{
    Pty pty;
    FakeSystem sys;
    QVERIFY(sys.addTty(pty.slavePath, "ttyUSB0", 16));
    QVERIFY(!sys.addStableName("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "../../ttyUSB0").isEmpty());
    qputenv("TORVANE_EXTRA_PORTS", QByteArray::fromStdString(pty.slavePath));
    QVector<PortEntry> ports = available_ports();
    qunsetenv("TORVANE_EXTRA_PORTS");
    QVERIFY(!ports.isEmpty());
    const QString name = QString::fromStdString(pty.slavePath);
    // The window's list reads nothing more.
    QCOMPARE(port_line(ports.last()), name + "\t-\t-\t-\t-");
    add_adapter_facts(ports);
    QCOMPARE(port_line(ports.last()), name + "\t-\t-\t/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\t16");
}
#endif

void TestPortPosix::stableNames()
{
    FakeSystem sys;
    QCOMPARE(stable_port_name("ttyUSB0"), std::string()); // no adapter ever seen: no folder
    const QString ftdi = "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    const QString prolific = "usb-Prolific_Technology_Inc._USB-Serial_Controller-if00-port0";
    QVERIFY(!sys.addStableName(prolific, "../../ttyUSB1").isEmpty());
    QVERIFY(!sys.addStableName(ftdi, "../../ttyUSB0").isEmpty());
    QVERIFY(!sys.addStableName("usb-gone-if00-port0", "../../ttyACM3").isEmpty()); // left dangling
    QFile stray(sys.root.filePath("dev/serial/by-id/ttyUSB2"));
    QVERIFY(stray.open(QIODevice::WriteOnly)); // not a link: names nothing
    QCOMPARE(stable_port_name("ttyUSB0"), "/dev/serial/by-id/" + ftdi.toStdString());
    QCOMPARE(stable_port_name("ttyUSB1"), "/dev/serial/by-id/" + prolific.toStdString());
    QCOMPARE(stable_port_name("ttyACM3"), std::string("/dev/serial/by-id/usb-gone-if00-port0"));
    QCOMPARE(stable_port_name("ttyUSB2"), std::string());
    QCOMPARE(stable_port_name("ttyS0"), std::string());
    QCOMPARE(stable_port_name(""), std::string());
    QCOMPARE(stable_port_name(".."), std::string());
}

QTEST_GUILESS_MAIN(TestPortPosix)
#include "test_port_posix.moc"
