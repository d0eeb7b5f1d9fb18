// The command link, the CM and DSP transfers and the phases in virtual time:
// frames on the wire, reply matching, result codes and time rules, against a
// scripted line or against the simulator's CM model answering at once (its
// emulated CPU running the CM_UBL the tool carries).
#include <QtTest>

#include <QTemporaryDir>

#include <algorithm>
#include <cstring>
#include <functional>

#include "test_bytes.h"
#include "fake_port.h"
#include "message_log.h"
#include "model_port.h"
#include "runlog/job_outcome.h"
#include "serial/console.h"
#include "sim/cm_device.h"
#include "sim/line_controller.h"
#include "sim/master_bootloader.h"
#include "sim/state_dir.h"
#include "unplugged_port.h"
#include "worker/master_thread.h"

using namespace torvane;

namespace {

QByteArray hex(const char *text) { return QByteArray::fromHex(text); }
QString spaced(const QByteArray &b) { return QString(b.toHex(' ').toUpper()); }
const uint8_t *u8(const QByteArray &b) { return reinterpret_cast<const uint8_t *>(b.constData()); }

// A port whose writes first run `onWrite` (to jump the clock or feed a model).
class HookedPort : public FakePort {
public:
    HookedPort(FakeLine &line, std::function<void(const uint8_t *, int)> hook) : FakePort(line), hook_(hook) {}
    int write(const uint8_t *buf, int len) override
    {
        const int n = FakePort::write(buf, len);
        if (n > 0 && hook_)
            hook_(buf, n);
        return n;
    }
private:
    std::function<void(const uint8_t *, int)> hook_;
};

// The simulator's device behind its line controller, answering in virtual
// time: what it sends arrives 1 ms later.
struct ModelDevice : sim::ByteSink {
    FakeLine &line;
    sim::StateDir state;
    sim::CmOptions options;
    std::unique_ptr<sim::PlaceholderDevice> master;
    std::unique_ptr<sim::CmDevice> cm;
    std::unique_ptr<sim::LineController> ctl;

    explicit ModelDevice(FakeLine &l, const sim::CmOptions &o = sim::CmOptions()) : line(l), options(o)
    {
        state.open("");
        master.reset(new sim::PlaceholderDevice("Master"));
        cm.reset(new sim::CmDevice(state, options));
        ctl.reset(new sim::LineController(*master, *cm, *this));
        ctl->power_on(0);
    }
    double t() const { return double(line.clock.now_ms() - line.start); }
    void send(const uint8_t *data, size_t len) override
    {
        line.arrive(int64_t(t()) + 1, QByteArray(reinterpret_cast<const char *>(data), int(len)));
    }
    void take(const uint8_t *data, int n) { ctl->host_bytes(data, size_t(n), t()); }
    PortOpener opener()
    {
        return [this](const std::string &, int baud, PortIo **out) {
            line.baud = baud;
            *out = new HookedPort(line, [this](const uint8_t *d, int n) { take(d, n); });
            return int(PORT_OK);
        };
    }
};

// A worker with an open port on a virtual line.
struct Link {
    VirtualClock clock;
    FakeLine line{clock};
    MasterThread worker;
    SerialRequest request;
    JobSettings settings;
    PortIo *handle = nullptr;
    std::unique_ptr<ModelDevice> device;
    // A scripted far end instead of the simulator: handed every write, it
    // answers with `answer` and `chatter`, timed from the moment of the write.
    std::function<void(const QByteArray &)> script;

    explicit Link(bool withDevice = false, const sim::CmOptions &o = sim::CmOptions())
    {
        worker.set_clock(&clock);
        if (withDevice) {
            device.reset(new ModelDevice(line, o));
            worker.set_port_opener(device->opener());
        } else {
            worker.set_port_opener([this](const std::string &, int baud, PortIo **out) {
                line.baud = baud;
                *out = new HookedPort(line, [this](const uint8_t *d, int n) {
                    on_write(QByteArray(reinterpret_cast<const char *>(d), n));
                });
                return int(PORT_OK);
            });
        }
        worker.port_handle = &handle;
        worker.serialRequest = &request;
        worker.jobSettings = &settings;
        worker.open_port("COM3", 115200);
    }
    ~Link()
    {
        worker.port_handle = &handle; // a job run in between pointed it elsewhere
        worker.close_port();
        worker.port_handle = nullptr;
    }
    // Replies `after` ms after the write being answered.
    void answer(int after, const char *hexText)
    {
        for (char b : hex(hexText))
            reply.push_back({clock.now_ms() + after, uint8_t(b)});
    }
    // A 0x00 every ms for `ms` ms: no reply test can match it, and every
    // read ends at once, so a wait ends exactly at its limit.
    void chatter(int ms)
    {
        for (int k = 1; k <= ms; ++k)
            noise.push_back({clock.now_ms() + k, 0x00});
    }
    void on_write(const QByteArray &bytes)
    {
        if (!script)
            return;
        // The device turns to the new frame: what it had not sent yet is dropped.
        int keep = line.next;
        while (keep < line.arrivals.size() && line.arrivals[keep].t <= clock.now_ms())
            ++keep;
        line.arrivals.resize(keep);
        reply.clear();
        noise.clear();
        script(bytes);
        QVector<FakeLine::Arrival> add = noise + reply; // noise first within a ms
        std::stable_sort(add.begin(), add.end(), [](const FakeLine::Arrival &a, const FakeLine::Arrival &b) {
            return a.t < b.t;
        });
        line.arrivals += add;
    }
    // Runs a serial-number job on this line (its own port, as run() opens one).
    void run_job()
    {
        QVERIFY(worker.start_job("COM3", 9600, &settings, &request));
        QVERIFY(worker.wait(10000));
    }
    QVector<FakeLine::Arrival> reply, noise;
    // The CM released into its boot ROM, as the CM phase leaves it.
    void boot_rom()
    {
        device->cm->hold_reset(0);
        device->cm->release_reset(sim::BootMode::Loader, 0);
    }
    int64_t elapsed() { return clock.now_ms() - line.start; }
    QByteArray sent() const
    {
        QByteArray all;
        for (const auto &w : line.writes)
            all += w.bytes;
        return all;
    }
};

// CM_UBL as the tool carries it (a MasterThread has registered the resource).
QByteArray real_loader()
{
    QFile f(QString::fromLatin1(kLoaderResourcePath));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The same loader changed in one byte: its first instruction becomes an
// undefined one, so the CM faults as soon as the boot ROM starts it.
QByteArray changed_loader()
{
    QByteArray b = real_loader();
    if (b.size() > 1)
        b[1] = char(0xDE);
    return b;
}

// A device that answers every frame at once: commands with an acknowledge and
// a completion, the inquiry with "ABC", the block open and data frames with
// "accepted".
void answer_at_once(Link &l, const QByteArray &w)
{
    if (w.startsWith(hex("81010499AB")) || w.size() == 137) {
        l.answer(1, "905101FF");
    } else if (w.startsWith(hex("81090218"))) {
        l.answer(1, "9050414243FF");
    } else if (w.startsWith(hex("81"))) {
        l.answer(1, "9041FF");
        l.answer(2, "9051FF");
    }
}

// The frame of `op` whose answer a test times.
bool is_frame_of(const QString &op, const QByteArray &w)
{
    if (op == "exposure")
        return w.startsWith(hex("8101043903"));
    if (op == "iris")
        return w.startsWith(hex("8101044B"));
    if (op == "probe")
        return w.startsWith(hex("810104ABCD"));
    if (op == "inquiry")
        return w.startsWith(hex("81090218"));
    if (op == "serialwrite")
        return w.startsWith(hex("810218"));
    if (op == "open")
        return w.startsWith(hex("81010499AB"));
    if (op == "block")
        return w.size() == 137;
    return op == "trailer" && w.startsWith(hex("810104AAEE"));
}

// Runs the operation that sends the frame of `op`; true when it succeeded.
bool run_op(Link &l, const QString &op)
{
    MasterThread &w = l.worker;
    if (op == "probe")
        return w.ready_probe();
    if (op == "exposure" || op == "iris")
        return w.prepare_transfer();
    if (op == "inquiry") {
        l.request.ReadRequest = true;
        l.run_job();
        return l.request.ReplyReceived && l.request.SerialLength == 3;
    }
    if (op == "serialwrite") {
        l.request.WriteRequest = true;
        l.request.SerialLength = 3;
        std::memcpy(l.request.SerialBuffer, "ABC", 3);
        l.run_job();
        return l.request.SerialLength == 3;
    }
    if (op == "open" || op == "block")
        return w.write_dsp_block(0x80, u8(QByteArray(64, 'x')), 64) == 1;
    const QByteArray image = dsp_image();
    return !w.download_dsp(u8(image), image.size());
}

// Writes as "O@t" (block open), "N0080@t" (data frame and its address),
// "low@t"/"high@t" (trailer halves), else the bytes; ms since the line began.
QString timeline(const FakeLine &line, int count)
{
    QStringList out;
    for (const auto &w : line.writes) {
        if (out.size() == count)
            break;
        QString s;
        if (w.bytes == hex("81010499ABFF"))
            s = "O";
        else if (w.bytes.size() == 137)
            s = QString::asprintf("N%X%X%X%X", w.bytes[0], w.bytes[1], w.bytes[2], w.bytes[3]);
        else if (w.bytes.startsWith(hex("810104AAEE")))
            s = w.bytes[5] ? "high" : "low";
        else
            s = spaced(w.bytes);
        out << QString("%1@%2").arg(s).arg(w.t);
    }
    return out.join(' ');
}

// The simulator's whole device (the Master's bootloader, the CM and the line
// controller between them) in virtual time, its timers run by a ModelPort:
// every write is kept with its moment.
struct WholeDevice : sim::SubDevice, sim::ByteSink {
    struct Write {
        int64_t t;
        QByteArray bytes;
    };
    sim::StateDir state;
    std::unique_ptr<sim::MasterBootloader> master;
    std::unique_ptr<sim::CmDevice> cm;
    std::unique_ptr<sim::LineController> ctl;
    QVector<Write> writes;

    WholeDevice(double t0, const sim::CmOptions &o)
    {
        state.open("");
        master.reset(new sim::MasterBootloader(*sim::master_preset(sim::kDefaultMasterPreset), sim::MasterFaults(),
                                               &state));
        cm.reset(new sim::CmDevice(state, o));
        ctl.reset(new sim::LineController(*master, *cm, *this));
        ctl->power_on(t0);
    }
    void host_bytes(const uint8_t *data, size_t len, double t_ms) override
    {
        writes.push_back({int64_t(t_ms), QByteArray(reinterpret_cast<const char *>(data), int(len))});
        ctl->host_bytes(data, len, t_ms);
    }
    void tick(double now_ms) override { ctl->tick(now_ms); }
    double next_event_ms() const override { return ctl->next_event_ms(); }
    void hold_reset(double) override {}
    void release_reset(sim::BootMode, double) override {}
    // The controller's bytes for the host.
    void send(const uint8_t *data, size_t len) override { sim::SubDevice::send(data, len); }
};

// A whole download job of the worker against the whole device.
struct WholeJob {
    QTemporaryDir dir;
    VirtualClock clock;
    std::unique_ptr<WholeDevice> device;
    std::unique_ptr<ModelPort> port;
    MasterThread worker;
    JobSettings settings;
    SerialRequest request;

    explicit WholeJob(const sim::CmOptions &o = sim::CmOptions())
    {
        device.reset(new WholeDevice(double(clock.now_ms()), o));
        port.reset(new ModelPort(clock, *device));
        worker.set_clock(&clock);
        worker.set_port_opener(model_opener(*port));
    }
    bool image(bool &enable, QString &path, const QString &name, const QByteArray &bytes)
    {
        enable = true;
        path = dir.filePath(name);
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    }
    // The writes from the tail's first frame on: "BYTES@ms since it".
    QString after_tail() const
    {
        QStringList out;
        int64_t t0 = -1;
        for (const auto &w : device->writes) {
            if (t0 < 0 && w.bytes == hex("AA2A8000"))
                t0 = w.t;
            if (t0 >= 0)
                out << QString("%1@%2").arg(spaced(w.bytes)).arg(w.t - t0);
        }
        return out.join(", ");
    }
};

} // namespace

class TestCmdLink : public QObject {
    Q_OBJECT
private slots:
    void frames_data();
    void frames();
    void replies_data();
    void replies();
    void limits_data();
    void limits();
    void waitLengths_data();
    void waitLengths();
    void trailerAttempts_data();
    void trailerAttempts();
    void dspPacing_data();
    void dspPacing();
    void dspAnswers_data();
    void dspAnswers();
    void serialWrite_data();
    void serialWrite();
    void cmTransfer_data();
    void cmTransfer();
    void flashSavedWhenQuiet();
    void cmFaults_data();
    void cmFaults();
    void dspTransfer_data();
    void dspTransfer();
    void readyWindow_data();
    void readyWindow();
    void dspOnlyRunWaitsTwice_data();
    void dspOnlyRunWaitsTwice();
    void changedLoaderFailsRun();
    void lineGone_data();
    void lineGone();
    void serialAfterDownload_data();
    void serialAfterDownload();
    void numberChosenBeforeWrite_data();
    void numberChosenBeforeWrite();
};

void TestCmdLink::frames_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("serial-number inquiry") << "inquiry" << hex("81090218FF");
    QTest::newRow("ready probe") << "probe" << hex("810104ABCDFF");
    QTest::newRow("exposure mode, then iris position") << "prepare" << hex("8101043903FF 8101044B00000000FF");
    QTest::newRow("DSP block open") << "open" << hex("81010499ABFF");
    QTest::newRow("trailer 12 34 56 78: low half") << "trailer0" << hex("810104AAEE0005060708FF");
    QTest::newRow("trailer 12 34 56 78: high half") << "trailer1" << hex("810104AAEE0101020304FF");
    QTest::newRow("12-byte serial number: 16-byte frame") << "serial12" << hex("810218") + "ABCDEFGHIJKL" + hex("FF");
    QByteArray nibble = hex("00000800") + QByteArray(128, '\0') + hex("00000800FF");
    QTest::newRow("nibble frame for 0x0080 and 64 zeros") << "nibble" << nibble;
    // The sum takes both address bytes; 0x5F + 0xC0 + 64 * 0xFF = 0x40DF.
    QByteArray nibbleFF = hex("050F0C00");
    for (int i = 0; i < 64; ++i)
        nibbleFF += hex("0F0F");
    QTest::newRow("nibble frame for 0x5FC0 and 64 bytes 0xFF") << "nibbleFF" << nibbleFF + hex("04000D0FFF");
}

// The frames as the line sees them; the line never answers.
void TestCmdLink::frames()
{
    QFETCH(QString, what);
    QFETCH(QByteArray, wire);
    Link l;
    MasterThread &w = l.worker;
    if (what == "inquiry")
        w.send_command(make_command({0x09, 0x02, 0x18}), WaitInquiry, kInquiryLimitMs);
    else if (what == "probe")
        QVERIFY(!w.ready_probe());
    else if (what == "prepare")
        QVERIFY(!w.prepare_transfer());
    else if (what == "open")
        QCOMPARE(w.write_dsp_block(0x80, u8(QByteArray(64, '\0')), 64), 0);
    else if (what.startsWith("trailer"))
        w.send_command(trailer_command(what.endsWith('1'), what.endsWith('1') ? 0x1234 : 0x5678), WaitAckComplete, 10);
    else if (what == "serial12") {
        l.request.SerialLength = 12;
        std::memcpy(l.request.SerialBuffer, "ABCDEFGHIJKL", 12);
        QVERIFY(!w.write_serial_number());
    } else if (what.startsWith("nibble")) {
        uint8_t out[kNibbleFrameMax];
        const bool ff = what == "nibbleFF";
        const int n = build_nibble_frame(ff ? 0x5FC0 : 0x80, u8(QByteArray(64, ff ? '\xFF' : '\0')), 64, out);
        QCOMPARE(QByteArray(reinterpret_cast<char *>(out), n), wire);
        return;
    }
    QCOMPARE(spaced(l.sent()), spaced(wire));
    // Every command is preceded by a purge of both directions.
    QVERIFY(l.line.purgedRx >= 1 && l.line.purgedTx >= 1);
}

void TestCmdLink::replies_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("replies"); // "t:hex t:hex"
    QTest::addColumn<bool>("result");
    QTest::addColumn<int>("endsBy");      // elapsed ms at most
    QTest::addColumn<int>("endsAfter");   // elapsed ms at least
    QTest::addColumn<QString>("stored");  // inquiry: payload stored, "-" none

    QTest::newRow("ack then completion") << int(WaitAckComplete) << "5:9041FF 30:9051FF" << true << 31 << 30 << "-";
    QTest::newRow("completion before any ack does not count")
        << int(WaitAckComplete) << "5:9051FF" << false << 1100 << 500 << "-";
    QTest::newRow("0x6y reply matches nothing: waits to the limit")
        << int(WaitAckComplete) << "5:906002FF" << false << 1100 << 500 << "-";
    QTest::newRow("other header ignored") << int(WaitAckComplete) << "5:A041FF 6:A051FF" << false << 1100 << 500 << "-";
    QTest::newRow("status one") << int(WaitStatusOne) << "5:905101FF" << true << 6 << 5 << "-";
    QTest::newRow("status 0 ends at once with false") << int(WaitStatusOne) << "5:905100FF" << false << 6 << 5 << "-";
    QTest::newRow("status one under another header ignored")
        << int(WaitStatusOne) << "5:A05101FF" << false << 1100 << 500 << "-";
    QTest::newRow("status after an acknowledge is no completion")
        << int(WaitStatusOne) << "5:904101FF" << false << 1100 << 500 << "-";
    QTest::newRow("inquiry ABC, waits to the limit") << int(WaitInquiry) << "5:9050414243FF" << true << 1100 << 500 << "ABC";
    QTest::newRow("inquiry empty payload is a reply") << int(WaitInquiry) << "5:9050FF" << true << 1100 << 500 << "";
    QTest::newRow("a later inquiry reply overwrites") << int(WaitInquiry) << "5:905041FF 300:90504243FF" << true << 1100
                                                      << 500 << "BC";
    QTest::newRow("no inquiry reply") << int(WaitInquiry) << "" << false << 1100 << 500 << "-";
    QTest::newRow("13-byte inquiry payload fills the ring")
        << int(WaitInquiry) << "5:90504142434445464748494A4B4C4DFF" << true << 1100 << 500 << "ABCDEFGHIJKLM";
    QTest::newRow("14-byte inquiry payload does not fit: nothing stored")
        << int(WaitInquiry) << "5:90504142434445464748494A4B4C4D4EFF" << false << 1100 << 500 << "-";
    QTest::newRow("inquiry payload holding 90 50: the one nearest the terminator counts")
        << int(WaitInquiry) << "5:905041905042FF" << true << 1100 << 500 << "B";
}

void TestCmdLink::replies()
{
    QFETCH(int, mode);
    QFETCH(QString, replies);
    QFETCH(bool, result);
    QFETCH(int, endsBy);
    QFETCH(int, endsAfter);
    QFETCH(QString, stored);
    Link l;
    for (const QString &r : replies.split(' ', Qt::SkipEmptyParts))
        l.line.arrive(r.section(':', 0, 0).toInt(), QByteArray::fromHex(r.section(':', 1).toLatin1()));
    l.request.SerialLength = 99;
    const bool ok = l.worker.send_command(make_command({0x01, 0x04, 0x00}), mode, 500);
    QCOMPARE(ok, result);
    QVERIFY2(l.elapsed() <= endsBy && l.elapsed() >= endsAfter, qPrintable(QString::number(l.elapsed())));
    if (stored == "-") {
        QVERIFY(!l.request.ReplyReceived);
        QCOMPARE(int(l.request.SerialLength), 99);
    } else {
        QVERIFY(l.request.ReplyReceived);
        QCOMPARE(QByteArray(reinterpret_cast<char *>(l.request.SerialBuffer), l.request.SerialLength),
                 stored.toLatin1());
    }
}

void TestCmdLink::limits_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<int>("answerAt"); // ms after the frame was written
    QTest::addColumn<bool>("taken");
    const struct {
        const char *op, *what;
        int limit;
    } ops[] = {{"probe", "ready probe", 500},
               {"iris", "iris position", 2200},
               {"inquiry", "serial-number inquiry", 500},
               {"serialwrite", "serial-number write", 500},
               {"open", "DSP block open", 2000},
               {"block", "DSP data frame", 2000},
               {"trailer", "trailer word", 2000}};
    for (const auto &o : ops) {
        QTest::addRow("%s: answered at %d ms, taken", o.what, o.limit - 1) << o.op << o.limit - 1 << true;
        QTest::addRow("%s: answered at %d ms, too late", o.what, o.limit) << o.op << o.limit << false;
    }
}

// Each command's time limit, seen from its caller: the answer (for a
// command, the completion after an early acknowledge) arrives whole, just
// inside the limit or just at it.
void TestCmdLink::limits()
{
    QFETCH(QString, op);
    QFETCH(int, answerAt);
    QFETCH(bool, taken);
    Link l;
    l.script = [&](const QByteArray &w) {
        if (!is_frame_of(op, w)) {
            answer_at_once(l, w);
        } else if (op == "inquiry") {
            l.answer(answerAt, "9050414243FF");
        } else if (op == "open" || op == "block") {
            l.answer(answerAt, "905101FF");
        } else {
            l.answer(1, "9041FF");
            l.answer(answerAt, "9051FF");
        }
    };
    QCOMPARE(run_op(l, op), taken);
    if (op == "open") {
        const bool dataSent = std::any_of(l.line.writes.begin(), l.line.writes.end(),
                                          [](const FakeLine::Write &w) { return w.bytes.size() == 137; });
        QCOMPARE(dataSent, taken);
    }
}

void TestCmdLink::waitLengths_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<int>("lasts");
    QTest::newRow("exposure mode: 500 ms, then the iris frame") << "exposure" << 500;
    QTest::newRow("iris position: 2200 ms") << "iris" << 2200;
    QTest::newRow("ready probe: 500 ms") << "probe" << 500;
    QTest::newRow("serial-number inquiry: 500 ms") << "inquiry" << 500;
    QTest::newRow("serial-number write: 500 ms") << "serialwrite" << 500;
    QTest::newRow("DSP block open: 2000 ms") << "open" << 2000;
}

// A command left unanswered on a line that chatters: its wait lasts exactly
// its limit (up to the next write, or the end of the call).
void TestCmdLink::waitLengths()
{
    QFETCH(QString, op);
    QFETCH(int, lasts);
    Link l;
    l.script = [&](const QByteArray &w) {
        if (is_frame_of(op, w))
            l.chatter(3000);
        else
            answer_at_once(l, w);
    };
    // prepare_transfer tells only the iris command's result.
    QCOMPARE(run_op(l, op), op == "exposure");
    const auto &writes = l.line.writes;
    int k = 0;
    while (k < writes.size() && !is_frame_of(op, writes[k].bytes))
        ++k;
    QVERIFY(k < writes.size());
    const int64_t end = k + 1 < writes.size() ? writes[k + 1].t : l.elapsed();
    QCOMPARE(end - writes[k].t, int64_t(lasts));
}

void TestCmdLink::trailerAttempts_data()
{
    QTest::addColumn<int>("lowSilent"); // attempts of the low half left unanswered
    QTest::addColumn<int>("highSilent");
    QTest::addColumn<bool>("failed");
    QTest::addColumn<QString>("trailer"); // ms from the first trailer frame
    QTest::newRow("both halves answered at once") << 0 << 0 << false << "low@0 high@2 end@4";
    QTest::newRow("low half answered at the fourth attempt, no pause between")
        << 3 << 0 << false << "low@0 low@2000 low@4000 low@6000 high@6002 end@6004";
    QTest::newRow("low half never answered: four attempts, then fails")
        << 4 << 0 << true << "low@0 low@2000 low@4000 low@6000 end@8000";
    QTest::newRow("high half answered at the fourth attempt")
        << 0 << 3 << false << "low@0 high@2 high@2002 high@4002 high@6002 end@6004";
    QTest::newRow("high half never answered: fails")
        << 0 << 4 << true << "low@0 high@2 high@2002 high@4002 high@6002 end@8002";
}

// The trailer word's two commands, each with four attempts of 2000 ms, on a
// line that chatters while an attempt goes unanswered.
void TestCmdLink::trailerAttempts()
{
    QFETCH(int, lowSilent);
    QFETCH(int, highSilent);
    QFETCH(bool, failed);
    QFETCH(QString, trailer);
    Link l;
    int low = 0, high = 0;
    l.script = [&](const QByteArray &w) {
        if (!is_frame_of("trailer", w))
            answer_at_once(l, w);
        else if (w[5] ? high++ < highSilent : low++ < lowSilent)
            l.chatter(3000);
        else
            answer_at_once(l, w);
    };
    const QByteArray image = dsp_image();
    QCOMPARE(l.worker.download_dsp(u8(image), image.size()), failed);
    QStringList seen;
    int64_t first = -1;
    for (const auto &w : l.line.writes) {
        if (!is_frame_of("trailer", w.bytes))
            continue;
        if (first < 0)
            first = w.t;
        seen << QString("%1@%2").arg(w.bytes[5] ? "high" : "low").arg(w.t - first);
    }
    seen << QString("end@%1").arg(l.elapsed() - first);
    QCOMPARE(seen.join(' '), trailer);
}

void TestCmdLink::dspPacing_data()
{
    QTest::addColumn<QString>("refused"); // data frames answered "refused", counted from 1
    QTest::addColumn<bool>("failed");
    QTest::addColumn<int>("dataFrames");
    QTest::addColumn<QString>("start"); // the first 16 writes
    QTest::addColumn<int>("endsAt");    // -1: not checked
    // The first block goes twice: alone, then as the loop's first, at once.
    QTest::newRow("refused once: 200 ms, the same block again; 2 ms after each accepted block")
        << "2" << false << 384
        << "O@0 N0080@1 O@2 N0080@3 O@204 N0080@205 O@208 N00C0@209 O@212 N0100@213 O@216 N0140@217 "
           "O@220 N0180@221 O@224 N01C0@225"
        << -1;
    QTest::newRow("two further attempts for each block")
        << "2 3 5 6" << false << 387
        << "O@0 N0080@1 O@2 N0080@3 O@204 N0080@205 O@406 N0080@407 O@410 N00C0@411 O@612 N00C0@613 "
           "O@814 N00C0@815 O@818 N0100@819"
        << -1;
    QTest::newRow("refused three times: fails, no fourth attempt")
        << "3 4 5" << true << 5 << "O@0 N0080@1 O@2 N0080@3 O@6 N00C0@7 O@208 N00C0@209 O@410 N00C0@411" << 412;
}

// The DSP blocks' pacing: a refusal ends the wait at once, a retry follows
// 200 ms later, the next block 2 ms after an accepted one.
void TestCmdLink::dspPacing()
{
    QFETCH(QString, refused);
    QFETCH(bool, failed);
    QFETCH(int, dataFrames);
    QFETCH(QString, start);
    QFETCH(int, endsAt);
    QSet<int> refuse;
    for (const QString &n : refused.split(' '))
        refuse.insert(n.toInt());
    Link l;
    int frames = 0;
    l.script = [&](const QByteArray &w) {
        if (w.size() == 137 && refuse.contains(++frames))
            l.answer(1, "905102FF");
        else
            answer_at_once(l, w);
    };
    const QByteArray image = dsp_image();
    QCOMPARE(l.worker.download_dsp(u8(image), image.size()), failed);
    QCOMPARE(frames, dataFrames);
    QCOMPARE(timeline(l.line, 16), start);
    if (endsAt >= 0)
        QCOMPARE(l.elapsed(), int64_t(endsAt));
}

void TestCmdLink::dspAnswers_data()
{
    QTest::addColumn<QByteArray>("answer"); // 1 ms after the data frame
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("endsAfter"); // ms after the data frame
    QTest::addColumn<int>("endsBy");
    const QByteArray junk11(11, '\0');
    QTest::newRow("accepted") << hex("905101FF") << 1 << 1 << 1;
    QTest::newRow("refused, at once") << hex("905102FF") << 0 << 1 << 1;
    QTest::newRow("accepted after 10 stray bytes: 14 in all") << junk11.left(10) + hex("905101FF") << 1 << 1 << 1;
    QTest::newRow("verdict ending in the 15th byte: size error, at once") << junk11 + hex("905101FF") << 0 << 1 << 1;
    QTest::newRow("another header: no verdict") << hex("A05101FF") << 0 << 2000 << 2600;
    QTest::newRow("status after an acknowledge: no verdict") << hex("904101FF") << 0 << 2000 << 2600;
    QTest::newRow("status 3: no verdict") << hex("905103FF") << 0 << 2000 << 2600;
}

// The answer to a DSP data frame, scanned as it comes.
void TestCmdLink::dspAnswers()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, result);
    QFETCH(int, endsAfter);
    QFETCH(int, endsBy);
    Link l;
    l.script = [&](const QByteArray &w) {
        if (w.size() == 137)
            l.answer(1, answer.toHex().constData());
        else
            answer_at_once(l, w);
    };
    QCOMPARE(l.worker.write_dsp_block(0x80, u8(QByteArray(64, 'x')), 64), result);
    QCOMPARE(l.line.writes.size(), 2);
    const int64_t after = l.elapsed() - l.line.writes[1].t;
    QVERIFY2(after >= endsAfter && after <= endsBy, qPrintable(QString::number(after)));
}

void TestCmdLink::serialWrite_data()
{
    QTest::addColumn<int>("length");
    // What the device does: says yes and "keeps" the number, or keeps it with
    // a byte "changed" or "lost"; says yes but is "silent" to the inquiry; "refuses".
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("wire");
    QTest::addColumn<int>("lengthAfter");
    QTest::addColumn<QString>("says"); // on the console's error stream
    const QString inquiry = " 81 09 02 18 FF";
    const QString write12 = "81 02 18 41 42 43 44 45 46 47 48 49 4A 4B 4C FF";
    QTest::newRow("12 bytes confirmed and read back") << 12 << "keeps" << write12 + inquiry << 12 << "";
    QTest::newRow("yes, but a byte changed on the way")
        << 12 << "changed" << write12 + inquiry << 0
        << "Serial number read back differs from the one written (the device holds: 41 42 43 44 45 46 47 48 49 4A 4B "
           "4D)\n";
    QTest::newRow("yes, but a byte lost on the way")
        << 3 << "lost" << "81 02 18 41 42 43 FF" + inquiry << 0
        << "Serial number read back differs from the one written (the device holds: 41 42)\n";
    QTest::newRow("yes, but no reply to the inquiry")
        << 3 << "silent" << "81 02 18 41 42 43 FF" + inquiry << 0
        << "Serial number not read back: the device did not answer\n";
    QTest::newRow("not confirmed: nothing read back") << 3 << "refuses" << "81 02 18 41 42 43 FF" << 0 << "";
    QTest::newRow("empty: nothing sent") << 0 << "keeps" << "" << 0 << "";
    QTest::newRow("over 12: nothing sent, never read past the buffer") << 40 << "keeps" << "" << 0 << "";
    QTest::newRow("negative: nothing sent") << -1 << "keeps" << "" << 0 << "";
}

// The write mode of run(): what goes out, what SerialLength says after, and
// the outcome every front end takes from it. The device's yes alone is no
// proof: the number read back must be the one written.
void TestCmdLink::serialWrite()
{
    QFETCH(int, length);
    QFETCH(QString, device);
    QFETCH(QString, wire);
    QFETCH(int, lengthAfter);
    QFETCH(QString, says);
    Link l;
    QByteArray held = "earlier";
    l.script = [&](const QByteArray &w) {
        if (w.startsWith(hex("810218")) && device != "refuses") {
            held = w.mid(3, w.size() - 4);
            if (device == "changed")
                held[held.size() - 1] = char(held[held.size() - 1] + 1);
            else if (device == "lost")
                held.chop(1);
            l.answer(1, "9041FF");
            l.answer(2, "9051FF");
        } else if (w == hex("81090218FF") && device != "silent") {
            l.answer(1, ("9050" + held.toHex() + "FF").constData());
        }
    };
    QByteArray err;
    set_console_sink([&err](ConsoleStream s, const char *text, size_t len) {
        if (s == ConsoleErr)
            err.append(text, int(len));
    });
    l.request.WriteRequest = true;
    l.request.SerialLength = length;
    std::memcpy(l.request.SerialBuffer, "ABCDEFGHIJKLMNOP", 16);
    l.run_job();
    set_console_sink(nullptr);

    QCOMPARE(spaced(l.sent()), wire);
    QCOMPARE(int(l.request.SerialLength), lengthAfter);
    QCOMPARE(QString::fromLatin1(err), says);
    QCOMPARE(job_ok(JobKind::WriteSerial, false, l.request), lengthAfter != 0);
    QCOMPARE(l.line.baud, 9600);
}

void TestCmdLink::cmTransfer_data()
{
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("imageHeader");
    QTest::addColumn<QStringList>("progress");
    QTest::newRow("1024 bytes: four blocks")
        << 1024 << 0 << "5E 00 00 00 00 04 9E"
        << QStringList{"status 2 0", "status 2 25", "status 2 50", "status 2 75", "status 2 100"};
    QTest::newRow("1025 bytes: five blocks, the last padded")
        << 1025 << 0 << "5E 00 00 00 00 05 9D"
        << QStringList{"status 2 0", "status 2 20", "status 2 40", "status 2 60", "status 2 80", "status 2 100"};
    QTest::newRow("1000 bytes: code 16 after the loader, no image header") << 1000 << 16 << "" << QStringList{};
    // The loader refuses (0x18) an image its flash cannot hold.
    QTest::newRow("one block more than the 1 MiB flash: code 7")
        << (1 << 20) + 1 << 7 << "5E 00 00 00 10 01 91" << QStringList{};
}

// Against the simulator's boot ROM and the real loader on its CPU: the boot
// ROM bytes, the image header, the blocks, and the flash that results.
void TestCmdLink::cmTransfer()
{
    QFETCH(int, imageSize);
    QFETCH(int, code);
    QFETCH(QString, imageHeader);
    QFETCH(QStringList, progress);
    Link l(true);
    l.boot_rom();
    MessageLog log(l.worker);
    const QByteArray loader = real_loader();
    QCOMPARE(loader.size(), 1768);
    const QByteArray image = pattern(imageSize, imageSize);
    QCOMPARE(l.worker.download_cm(u8(loader), loader.size(), u8(image), image.size()), code);

    // 86, 10, password and its sum, header, 1792 bytes, their sum.
    const QByteArray sent = l.sent();
    const QByteArray boot = hex("8610") + QByteArray(12, '\xFF') + hex("0C") + hex("20000400 0700 D5");
    QCOMPARE(spaced(sent.left(boot.size())), spaced(boot));
    QByteArray padded = loader + QByteArray(24, '\0');
    QCOMPARE(sent.mid(boot.size(), 1792), padded);
    QCOMPARE(uint8_t(sent[boot.size() + 1792]), cm_checksum(u8(padded), 1792));
    const QByteArray rest = sent.mid(boot.size() + 1793);
    QCOMPARE(spaced(rest.left(7)), imageHeader);
    QCOMPARE(log.lines, progress);
    // The loader is alive and waits for its next header, whatever happened.
    QCOMPARE(l.device->cm->cpu().state(), sim::CmCpu::State::Waiting);
    if (code != 0) {
        QCOMPARE(rest.size(), imageHeader.isEmpty() ? 0 : 7);
        QVERIFY(std::all_of(l.device->cm->flash().begin(), l.device->cm->flash().end(),
                            [](uint8_t b) { return b == 0xFF; }));
        return;
    }
    // Blocks of 257 bytes; the flash holds the padded image, 0xFF at 0x3F0..0x3FF.
    const int blocks = (imageSize + 255) / 256;
    QCOMPARE(rest.size(), 7 + blocks * 257);
    QByteArray expect = image + QByteArray(blocks * 256 - imageSize, '\0');
    expect.replace(0x3F0, 16, QByteArray(16, '\xFF'));
    const auto &flash = l.device->cm->flash();
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(flash.data()), expect.size()), expect);
    QCOMPARE(uint8_t(flash[size_t(expect.size())]), uint8_t(0xFF));
    QVERIFY(image.mid(0x3F0, 16) != QByteArray(16, '\xFF'));
}

// The CM's flash reaches the state folder once the loader has left it alone
// for 100 ms, without waiting for a reset; not after every block.
void TestCmdLink::flashSavedWhenQuiet()
{
    Link l(true);
    l.boot_rom();
    const QByteArray loader = real_loader();
    const QByteArray image = pattern(4096, 8);
    QCOMPARE(l.worker.download_cm(u8(loader), loader.size(), u8(image), image.size()), 0);
    sim::CmDevice &cm = *l.device->cm;
    const double last = l.device->t(); // the last block went in at most now
    std::vector<uint8_t> stored;
    QCOMPARE(l.device->state.load(sim::kCmFlashBlob, &stored), int(sim::SIM_ERR_ABSENT));
    QVERIFY(cm.next_event_ms() > last && cm.next_event_ms() <= last + sim::kCmFlashQuietMs);
    cm.tick(cm.next_event_ms() - 1);
    QCOMPARE(l.device->state.load(sim::kCmFlashBlob, &stored), int(sim::SIM_ERR_ABSENT));
    cm.tick(cm.next_event_ms());
    QCOMPARE(l.device->state.load(sim::kCmFlashBlob, &stored), int(sim::SIM_OK));
    QVERIFY(stored == cm.flash());
    QCOMPARE(cm.next_event_ms(), sim::kNever);
}

void TestCmdLink::cmFaults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("minMs");
    QTest::addColumn<int>("maxMs");
    QTest::addColumn<int>("speedBytes"); // 0x86 sent before the first 0x10
    // Each speed-setting attempt to a silent line lasts about half a second.
    QTest::newRow("silent boot ROM: code 2 after 100 attempts") << "silent" << 2 << 48000 << 52000 << 100;
    QTest::newRow("echo on the third 0x86") << "tries3" << 0 << 1000 << 2000 << 3;
    QTest::newRow("wrong password: the header is not answered") << "password" << 5 << 500 << 2000 << 1;
    QTest::newRow("block checksum changed on its way in: answered 0x15, code 9") << "nak2" << 9 << 0 << 1000 << 1;
    QTest::newRow("loader changed in one byte: the image header is not answered, code 7")
        << "changedloader" << 7 << 10000 << 11000 << 1;
    QTest::newRow("no answer to a block: code 8") << "deaf" << 8 << 1000 << 3000 << 1;
    QTest::newRow("loader write fails: code 10, no endless loop") << "loaderwrite" << 10 << 0 << 1000 << 1;
    QTest::newRow("block write fails: code 11, no endless loop") << "blockwrite" << 11 << 0 << 1000 << 1;
}

void TestCmdLink::cmFaults()
{
    QFETCH(QString, fault);
    QFETCH(int, code);
    QFETCH(int, minMs);
    QFETCH(int, maxMs);
    QFETCH(int, speedBytes);
    sim::CmOptions o;
    o.faults.bootrom_silent = fault == "silent";
    o.faults.speed_tries = fault == "tries3" ? 3 : 1;
    o.faults.nak_cm_block = fault == "nak2" ? 2 : 0;
    if (fault == "password")
        o.boot_password[5] = 0x00;
    // "deaf": a scripted CM that answers the boot ROM steps and the image
    // header, then nothing.
    Link l(fault != "deaf", o);
    if (fault == "deaf")
        l.line.arrive(1, hex("86")), l.line.arrive(2, hex("10")), l.line.arrive(3, hex("10")),
            l.line.arrive(4, hex("10")), l.line.arrive(5, hex("10")), l.line.arrive(6, hex("06"));
    else
        l.boot_rom();
    const QByteArray loader = fault == "changedloader" ? changed_loader() : real_loader();
    const QByteArray image = pattern(2048, 1);
    // Write calls: 86, 10, password, header, loader, its sum, image header, blocks.
    if (fault == "loaderwrite")
        l.line.failWriteCall = 5;
    if (fault == "blockwrite")
        l.line.failWriteCall = 8;
    const int rc = l.worker.download_cm(u8(loader), loader.size(), u8(image), image.size());
    QCOMPARE(rc, code);
    // Every code the transfer ends with has words for the technician.
    QVERIFY(QByteArray(cm_result_text(rc)) != "unknown result");
    QVERIFY2(l.elapsed() >= minMs && l.elapsed() <= maxMs, qPrintable(QString::number(l.elapsed())));
    int speed = 0;
    while (speed < l.line.writes.size() && l.line.writes[speed].bytes == hex("86"))
        ++speed;
    QCOMPARE(speed, speedBytes);
    if (fault == "changedloader")
        QCOMPARE(l.device->cm->cpu().state(), sim::CmCpu::State::Dead);
}

void TestCmdLink::dspTransfer_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("headerSum");
    QTest::addColumn<int>("refuseFrom");   // data frame number (1 is the extra first block)
    QTest::addColumn<int>("refuseCount");
    QTest::addColumn<bool>("failed");
    QTest::addColumn<int>("framesSent");   // nibble frames written
    QTest::newRow("whole image") << 31951 << 731 << 0 << 1 << false << 383;
    QTest::newRow("block refused once: retried after 200 ms") << 31951 << 731 << 10 << 1 << false << 384;
    QTest::newRow("block refused three times: fails") << 31951 << 731 << 10 << 3 << true << 12;
    QTest::newRow("first block refused: fails at once") << 31951 << 731 << 1 << 1 << true << 1;
    QTest::newRow("header sum 730: nothing sent") << 31951 << 730 << 0 << 1 << true << 0;
    QTest::newRow("24 579 bytes: nothing sent") << 24579 << 731 << 0 << 1 << true << 0;
    QTest::newRow("24 580 bytes, trailer beyond the end: nothing sent") << 24580 << 731 << 0 << 1 << true << 0;
}

// Against the simulator's firmware: memory and trailer word, progress 0..99.
void TestCmdLink::dspTransfer()
{
    QFETCH(int, size);
    QFETCH(int, headerSum);
    QFETCH(int, refuseFrom);
    QFETCH(int, refuseCount);
    QFETCH(bool, failed);
    QFETCH(int, framesSent);
    sim::CmOptions o;
    o.faults.refuse_dsp_block = refuseFrom;
    o.faults.refuse_dsp_count = refuseCount;
    Link l(true, o);
    MessageLog log(l.worker);
    const QByteArray image = dsp_image(size, headerSum);
    QCOMPARE(l.worker.download_dsp(u8(image), image.size()), failed);

    int frames = 0;
    for (const auto &w : l.line.writes)
        frames += w.bytes.size() == 137;
    QCOMPARE(frames, framesSent);
    if (framesSent == 0)
        QCOMPARE(l.line.writes.size(), 0);
    if (failed)
        return;
    QCOMPARE(log.lines.size(), 382);
    QCOMPARE(log.lines.first(), QString("status 2 0"));
    QCOMPARE(log.lines.last(), QString("status 2 99"));
    const auto &mem = l.device->cm->dsp_memory();
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(mem.data()) + 0x80, kDspDataBytes), image.mid(132, kDspDataBytes));
    const uint8_t *t = u8(image) + kDspTrailerOffset;
    QCOMPARE(l.device->cm->dsp_trailer(), uint32_t(t[0] | t[1] << 8 | t[2] << 16 | uint32_t(t[3]) << 24));
}

void TestCmdLink::readyWindow_data()
{
    QTest::addColumn<int>("failsAt");
    QTest::addColumn<int>("probes");
    QTest::newRow("a probe failing at 19 999 ms gets one more") << 19999 << 2;
    QTest::newRow("a probe failing at 20 000 ms ends the wait") << 20000 << 1;
}

// The first probe is made to fail exactly `failsAt` ms after the wait began.
void TestCmdLink::readyWindow()
{
    QFETCH(int, failsAt);
    QFETCH(int, probes);
    // How long a probe lasts on a silent line.
    int probeMs = 0;
    {
        Link l;
        QVERIFY(!l.worker.ready_probe());
        probeMs = int(l.elapsed());
    }
    VirtualClock clock;
    FakeLine line(clock);
    MasterThread worker;
    worker.set_clock(&clock);
    int writes = 0;
    worker.set_port_opener([&](const std::string &, int, PortIo **out) {
        *out = new HookedPort(line, [&](const uint8_t *, int) {
            if (++writes == 1)
                clock.sleep_ms(failsAt - probeMs);
        });
        return int(PORT_OK);
    });
    PortIo *handle = nullptr;
    worker.port_handle = &handle;
    QVERIFY(worker.open_port("COM3", 115200));
    const int64_t start = clock.now_ms();
    QVERIFY(!worker.ready_wait());
    QCOMPARE(writes, probes);
    QVERIFY(clock.now_ms() - start >= 20000);
    worker.close_port();
}

void TestCmdLink::dspOnlyRunWaitsTwice_data()
{
    QTest::addColumn<bool>("withCm");
    QTest::addColumn<QString>("order");
    QTest::newRow("DSP only: probe, frames BF FF, probe")
        << false << "AA 0A 81 21|AA 07 42 EF|probe|AA 51 44 BF|AA 11 44 FF|probe";
    QTest::newRow("CM and DSP: only the second wait")
        << true << "AA 0A 81 21|AA 07 42 EF|AA 51 44 BF|AA 11 44 FF|probe";
}

// A whole run against the model in virtual time; the DSP phase's frames and probes.
void TestCmdLink::dspOnlyRunWaitsTwice()
{
    QFETCH(bool, withCm);
    QFETCH(QString, order);
    QTemporaryDir dir;
    const QString dspPath = dir.filePath("dsp.bin"), cmPath = dir.filePath("cm.bin");
    QFile f(dspPath);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(dsp_image());
    f.close();
    QFile c(cmPath);
    QVERIFY(c.open(QIODevice::WriteOnly));
    c.write(pattern(4096, 3));
    c.close();

    VirtualClock clock;
    FakeLine line(clock);
    ModelDevice device(line);
    MasterThread worker;
    worker.set_clock(&clock);
    worker.set_port_opener(device.opener());
    MessageLog log(worker);
    JobSettings settings;
    settings.DSPEnable = true;
    settings.DSPPath = dspPath;
    settings.CMEnable = withCm;
    settings.CMPath = cmPath;
    SerialRequest request;
    QVERIFY(worker.start_job("COM3", 9600, &settings, &request));
    QVERIFY(worker.wait(60000));
    QVERIFY2(!log.lines.contains("status 3 0"), qPrintable(log.lines.join(", ")));

    // From the DSP phase's route frame up to the first DSP block open.
    QStringList seen;
    bool inDsp = false;
    int routes = 0;
    for (const auto &w : line.writes) {
        const QString s = spaced(w.bytes);
        if (s == "AA 0A 81 21" && ++routes == (withCm ? 2 : 1))
            inDsp = true;
        if (!inDsp)
            continue;
        if (s == "81 01 04 99 AB FF")
            break;
        if (s.startsWith("AA "))
            seen << s;
        else if (s == "81 01 04 AB CD FF" && (seen.isEmpty() || seen.last() != "probe"))
            seen << "probe";
    }
    QCOMPARE(seen.join('|'), order);
    QCOMPARE(device.cm->dsp_memory()[0x80], uint8_t(dsp_image()[132]));
}

// A whole CM and DSP run whose CM_UBL was changed in one byte: the CM phase
// fails ("Fail" in the window) and the DSP phase never begins.
void TestCmdLink::changedLoaderFailsRun()
{
    QTemporaryDir dir;
    VirtualClock clock;
    FakeLine line(clock);
    ModelDevice device(line);
    MasterThread worker;
    const QString loaderPath = dir.filePath("FlashWriter.boot"), cmPath = dir.filePath("cm.bin"),
                  dspPath = dir.filePath("dsp.bin");
    for (const auto &file : {qMakePair(loaderPath, changed_loader()), qMakePair(cmPath, pattern(4096, 3)),
                             qMakePair(dspPath, dsp_image())}) {
        QFile f(file.first);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(file.second) == file.second.size());
    }
    worker.set_clock(&clock);
    worker.set_port_opener(device.opener());
    worker.loaderPath = loaderPath;
    MessageLog log(worker);
    JobSettings settings;
    settings.CMEnable = settings.DSPEnable = true;
    settings.CMPath = cmPath;
    settings.DSPPath = dspPath;
    SerialRequest request;
    QVERIFY(worker.start_job("COM3", 9600, &settings, &request));
    QVERIFY(worker.wait(60000));
    QCOMPARE(log.lines, (QStringList{"chip 2", "status 6 2", "status 3 0", "chip 4", "finish"}));
    QCOMPARE(device.cm->dsp_memory()[0x80], uint8_t(0xFF));
}

void TestCmdLink::lineGone_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<QString>("at");  // hex the write starts with, or "#N" for an N-byte write
    QTest::addColumn<int>("nth");     // which such write the line goes at
    QTest::addColumn<int>("minMs");   // the whole run, in virtual time
    QTest::addColumn<int>("maxMs");
    QTest::addColumn<int>("maxCalls"); // into the gone line; a spin makes thousands
    QTest::newRow("serial read, at the inquiry") << "read" << "81090218" << 1 << 0 << 50 << 10;
    QTest::newRow("serial write, at the number") << "write" << "810218" << 1 << 0 << 50 << 10;
    // The silent Master's 20 s reset wait: reads that sleep.
    QTest::newRow("Master, at the release into its loader")
        << "master" << "AA3742DF" << 1 << 21750 << 24000 << 200;
    // 100 speed tries, each a failed write and a read that sleeps out 501 ms.
    QTest::newRow("CM boot ROM, at the first speed byte") << "cm" << "86" << 1 << 51000 << 55000 << 700;
    QTest::newRow("CM, at the loader") << "cm" << "#1792" << 1 << 2000 << 5000 << 20;
    QTest::newRow("CM, at the second block") << "cm" << "#257" << 2 << 2000 << 5000 << 20;
    // Every probe's write fails at once: the 20 s window is still slept out.
    QTest::newRow("DSP, at the first ready probe") << "dsp" << "810104ABCD" << 1 << 22000 << 24000 << 120;
    QTest::newRow("DSP, at the tenth block: retries") << "dsp" << "#137" << 10 << 4000 << 7000 << 20;
    QTest::newRow("DSP, at the trailer word") << "dsp" << "810104AAEE" << 1 << 4000 << 8000 << 20;
}

// A whole run against the model whose adapter is pulled out at a chosen
// write: it fails, ends with the tail, in its time, asleep.
void TestCmdLink::lineGone()
{
    QFETCH(QString, job);
    QFETCH(QString, at);
    QFETCH(int, nth);
    QFETCH(int, minMs);
    QFETCH(int, maxMs);
    QFETCH(int, maxCalls);
    QTemporaryDir dir;
    JobSettings settings;
    settings.MasterPath = dir.filePath("master.bin");
    settings.CMPath = dir.filePath("cm.bin");
    settings.DSPPath = dir.filePath("dsp.bin");
    for (const auto &file : {qMakePair(settings.MasterPath, pattern(64, 2)),
                             qMakePair(settings.CMPath, pattern(1024, 3)), qMakePair(settings.DSPPath, dsp_image())}) {
        QFile f(file.first);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(file.second) == file.second.size());
    }
    settings.MasterEnable = job == "master";
    settings.CMEnable = job == "cm";
    settings.DSPEnable = job == "dsp";
    SerialRequest request;
    request.ReadRequest = job == "read";
    request.WriteRequest = job == "write";
    request.SerialLength = 3;
    std::memcpy(request.SerialBuffer, "ABC", 3);

    VirtualClock clock;
    FakeLine line(clock);
    ModelDevice device(line);
    Unplug unplug(clock);
    int seen = 0;
    unplug.goes = [&](const QByteArray &w) {
        const bool match = at.startsWith('#') ? w.size() == at.mid(1).toInt() : w.startsWith(hex(qPrintable(at)));
        return match && ++seen == nth;
    };
    MasterThread worker;
    worker.set_clock(&clock);
    worker.set_port_opener([&](const std::string &name, int baud, PortIo **out) {
        PortIo *inner = nullptr;
        const int rc = device.opener()(name, baud, &inner);
        *out = new UnpluggedPort(inner, unplug);
        return rc;
    });
    MessageLog log(worker);
    QVERIFY(worker.start_job("COM3", 9600, &settings, &request));
    QVERIFY(worker.wait(60000));

    QVERIFY2(unplug.gone, "the line never went");
    // The front end names the cause from this, not from the texts it caused.
    QVERIFY(worker.line_gone());
    const int64_t ms = clock.now_ms() - line.start;
    QVERIFY2(ms >= minMs && ms <= maxMs, qPrintable(QString("%1 ms").arg(ms)));
    QVERIFY2(unplug.calls <= maxCalls, qPrintable(QString("%1 calls").arg(unplug.calls)));
    if (job == "read") {
        QVERIFY(!request.ReplyReceived);
        QCOMPARE(log.lines, QStringList{"finish"});
    } else if (job == "write") {
        QCOMPARE(int(request.SerialLength), 0);
        QCOMPARE(log.lines, QStringList{"finish"});
    } else {
        QVERIFY2(log.lines.contains("status 3 0"), qPrintable(log.lines.join(", ")));
        QCOMPARE(log.lines.mid(log.lines.size() - 2), (QStringList{"chip 4", "finish"}));
    }
}

void TestCmdLink::serialAfterDownload_data()
{
    QTest::addColumn<QString>("phases");
    // "" as built; "never-ready": its firmware answers nothing; "nak": its CM
    // loader refuses a block; "stopped": the front end stops the job at the step
    QTest::addColumn<QString>("device");
    QTest::addColumn<bool>("fromPool");  // the number is chosen after the device's is read
    QTest::addColumn<QString>("exchanges"); // from the tail's first frame
    QTest::addColumn<QString>("stored");    // the device's number after
    QTest::addColumn<QString>("asked");     // what the front end was told, ms from the tail's first frame
    const QString tail = "AA 2A 80 00@0, AA 11 44 FF@400, AA 17 42 FF@800, ";
    const QString route = "AA 0A 81 21@1200, ";
    const QString inquiry = "81 09 02 18 FF@%1";
    const QString write = "81 02 18 54 56 2D 37 FF@%1";
    // After a Master-only download the line is on the Master: the route
    // frame brings it back, and the CM's firmware, never reset, answers the
    // first probe.
    QTest::newRow("Master only, number by hand")
        << "master" << "" << false
        << tail + route + "81 01 04 AB CD FF@1400, " + write.arg(1400) + ", " + inquiry.arg(1400) << "TV-7"
        << "step@1000, choose -@1400";
    // The tail released the CM into its firmware: it boots 1.5 s before it
    // answers a probe; the device's number is read before one is chosen.
    QTest::newRow("Master, CM and DSP, number from the pool")
        << "master cm dsp" << "" << true
        << tail + route
               + "81 01 04 AB CD FF@1400, 81 01 04 AB CD FF@1902, "
               + inquiry.arg(1902) + ", " + write.arg(2404) + ", " + inquiry.arg(2404)
        << "TV-7" << "step@1000, choose TV0000000001@2404";
    QTest::newRow("a failed download writes none and asks for none")
        << "master cm" << "nak" << true << tail.chopped(2) << "TV0000000001" << "";
    QTest::newRow("stopped before the step: nothing after the tail")
        << "master" << "stopped" << true << tail.chopped(2) << "TV0000000001" << "step@1000";
    QTest::newRow("a firmware that does not come up gets no number")
        << "master" << "never-ready" << true
        << tail + route + "81 01 04 AB CD FF@1400, *" << "TV0000000001" << "step@1000";
}

// The number written in the download's own session: after the tail's
// frames, the line to the CM, the ready wait, then the write and its read-back;
// a pool's number is chosen only then, once the device's is read.
void TestCmdLink::serialAfterDownload()
{
    QFETCH(QString, phases);
    QFETCH(QString, device);
    QFETCH(bool, fromPool);
    QFETCH(QString, exchanges);
    QFETCH(QString, stored);
    QFETCH(QString, asked);
    sim::CmOptions o;
    o.faults.firmware_never_ready = device == "never-ready";
    o.faults.nak_cm_block = device == "nak" ? 1 : 0;
    WholeJob j(o);
    if (phases.contains("master"))
        QVERIFY(j.image(j.settings.MasterEnable, j.settings.MasterPath, "m.bin", pattern(0x4000 + 2000, 3)));
    if (phases.contains("cm"))
        QVERIFY(j.image(j.settings.CMEnable, j.settings.CMPath, "c.bin", pattern(3000, 4)));
    if (phases.contains("dsp"))
        QVERIFY(j.image(j.settings.DSPEnable, j.settings.DSPPath, "d.bin", dsp_image()));
    j.settings.SerialAfterDownload = true;
    if (!fromPool) {
        j.request.SerialLength = 4;
        std::memcpy(j.request.SerialBuffer, "TV-7", 4);
    }
    QStringList told; // what the front end was told, in order, with the moment
    SerialHooks hooks;
    hooks.readFirst = fromPool;
    hooks.stepBegins = [&] {
        told << QString("step@%1").arg(j.clock.now_ms());
        return device != "stopped";
    };
    hooks.chooseNumber = [&](const SerialRequest *held, SerialRequest &r) {
        told << QString("choose %1@%2").arg(held ? serial_number_of(*held) : QString("-")).arg(j.clock.now_ms());
        if (fromPool) {
            r.SerialLength = 4;
            std::memcpy(r.SerialBuffer, "TV-7", 4);
        }
        return true;
    };
    j.worker.set_serial_hooks(hooks);
    MessageLog log(j.worker);
    QVERIFY(j.worker.start_job("COM3", 9600, &j.settings, &j.request));
    QVERIFY(j.worker.wait(60000));

    const QString got = j.after_tail();
    if (exchanges.endsWith('*'))
        QVERIFY2(got.startsWith(exchanges.chopped(1)), qPrintable(got));
    else
        QCOMPARE(got, exchanges);
    QCOMPARE(QByteArray::fromStdString(j.device->state.serial_number()), stored.toLatin1());
    // The end of the job comes after the write, never before it.
    QCOMPARE(log.lines.mid(log.lines.size() - 2), (QStringList{"chip 4", "finish"}));
    const bool downloaded = device != "nak";
    QCOMPARE(log.lines.contains("status 3 0"), !downloaded);
    const bool written = stored == "TV-7";
    QCOMPARE(job_ok(JobKind::Download, !downloaded, j.request, true), written);
    QCOMPARE(j.worker.serialWriteEnd, device.isEmpty()         ? SerialWriteEnd::Sent
                                      : device == "never-ready" ? SerialWriteEnd::NotReady
                                                                : SerialWriteEnd::NotRun);
    // The step begins once the tail's last pause is over; the number is
    // chosen right before its write goes out.
    int64_t t0 = 0;
    for (const auto &w : j.device->writes)
        if (w.bytes == hex("AA2A8000"))
            t0 = w.t;
    QStringList relative;
    for (const QString &t : told)
        relative << t.section('@', 0, 0) + '@' + QString::number(t.section('@', 1).toLongLong() - t0);
    QCOMPARE(relative.join(", "), asked);
}

void TestCmdLink::numberChosenBeforeWrite_data()
{
    QTest::addColumn<bool>("readFirst");
    QTest::addColumn<QString>("device"); // the number it holds; "-": it answers no inquiry
    QTest::addColumn<bool>("gives");     // the front end gives a number
    QTest::addColumn<QString>("wire");
    QTest::addColumn<QString>("asked");  // what the front end was shown
    QTest::addColumn<int>("lengthAfter");
    QTest::addColumn<int>("end");
    const QString inquiry = "81 09 02 18 FF@%1";
    const QString write = "81 02 18 4E 45 57 32 FF@%1";
    const int sent = int(SerialWriteEnd::Sent), notChosen = int(SerialWriteEnd::NotChosen),
              noAnswer = int(SerialWriteEnd::NoAnswer);
    // The inquiry waits out its 500 ms: a later reply would replace the first.
    QTest::newRow("pool: the number held is read, then the new one written")
        << true << "OLD1" << true << inquiry.arg(0) + ", " + write.arg(503) + ", " + inquiry.arg(505) << "OLD1@503" << 4
        << sent;
    QTest::newRow("pool: a device with no number") << true << "" << true
                                                   << inquiry.arg(0) + ", " + write.arg(503) + ", " + inquiry.arg(505)
                                                   << "@503" << 4 << sent;
    QTest::newRow("pool: refused after the read") << true << "OLD1" << false << inquiry.arg(0) << "OLD1@503" << 0
                                                  << notChosen;
    QTest::newRow("pool: a silent device is asked for nothing")
        << true << "-" << true << inquiry.arg(0) << "" << 0 << noAnswer;
    // By hand the wire is the stand-alone write's: no read first.
    QTest::newRow("by hand: put on record, then written as always")
        << false << "OLD1" << true << write.arg(0) + ", " + inquiry.arg(2) << "-@0" << 4 << sent;
    QTest::newRow("by hand: refused, nothing sent") << false << "OLD1" << false << "" << "-@0" << 0 << notChosen;
}

// A front end's say on the number of a stand-alone write: asked right before
// the write, after the device's own number was read when it wants it.
void TestCmdLink::numberChosenBeforeWrite()
{
    QFETCH(bool, readFirst);
    QFETCH(QString, device);
    QFETCH(bool, gives);
    QFETCH(QString, wire);
    QFETCH(QString, asked);
    QFETCH(int, lengthAfter);
    QFETCH(int, end);
    Link l;
    QByteArray held = device.toLatin1();
    l.script = [&](const QByteArray &w) {
        if (w.startsWith(hex("810218"))) {
            held = w.mid(3, w.size() - 4);
            l.answer(1, "9041FF");
            l.answer(2, "9051FF");
        } else if (w == hex("81090218FF") && device != "-") {
            l.answer(1, ("9050" + held.toHex() + "FF").constData());
        }
    };
    QStringList seen;
    SerialHooks hooks;
    hooks.readFirst = readFirst;
    hooks.chooseNumber = [&](const SerialRequest *h, SerialRequest &r) {
        seen << QString("%1@%2").arg(h ? serial_number_of(*h) : QString("-")).arg(l.elapsed());
        if (gives && readFirst) {
            r.SerialLength = 4;
            std::memcpy(r.SerialBuffer, "NEW2", 4);
        }
        return gives;
    };
    l.worker.set_serial_hooks(hooks);
    l.request.WriteRequest = true;
    if (!readFirst) {
        l.request.SerialLength = 4;
        std::memcpy(l.request.SerialBuffer, "NEW2", 4);
    }
    l.run_job();

    QStringList got;
    for (const auto &w : l.line.writes)
        got << QString("%1@%2").arg(spaced(w.bytes)).arg(w.t);
    QCOMPARE(got.join(", "), wire);
    QCOMPARE(seen.join(", "), asked);
    QCOMPARE(int(l.request.SerialLength), lengthAfter);
    QCOMPARE(int(l.worker.serialWriteEnd), end);
    QCOMPARE(job_ok(JobKind::WriteSerial, false, l.request), lengthAfter != 0);
    QCOMPARE(l.line.baud, 9600);
}

QTEST_GUILESS_MAIN(TestCmdLink)
#include "test_cmdlink.moc"
