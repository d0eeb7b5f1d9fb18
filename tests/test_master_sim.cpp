// The Master programmer against the simulated bootloader: the erase,
// program and verify loops in virtual time, and whole Master downloads
// through torvane-flash and a real pseudo-terminal, one per target preset.
#include <QtTest>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>

#include "master/master_texts.h"
#include "master_bench.h"
#include "message_log.h"
#include "model_port.h"
#include "sim/devsim.h"
#include "sim/master_bootloader.h"
#include "sim/state_dir.h"

using namespace torvane;

namespace {

struct ModelBench {
    VirtualClock clock;
    sim::MasterTarget target;
    sim::MasterFaults faults;
    std::unique_ptr<sim::MasterBootloader> dev;
    std::unique_ptr<ModelPort> port;
    PortIo *handle = nullptr;
    MasterMotor m;
    MessageLog log{m};
    ConsoleCapture console;

    ModelBench()
    {
        target.name = "test";
        target.protocol = 9;
        target.crc = true;
        target.read = true;
        target.version = "T";
        target.user_table = 0x3F800;
    }
    ~ModelBench()
    {
        m.close_port();
        m.port_handle = nullptr;
    }
    // Brings the bootloader up to identification, as a download does.
    bool start()
    {
        dev.reset(new sim::MasterBootloader(target, faults, nullptr));
        port.reset(new ModelPort(clock, *dev));
        m.set_clock(&clock);
        m.set_port_opener(model_opener(*port));
        m.port_handle = &handle;
        if (!m.open_port("COM3", 115200))
            return false;
        dev->release_reset(sim::BootMode::Loader, port->ms());
        return m.hook_reset() == 1 && m.calibrate_speed() == 1 && m.read_mcu_info() == 0;
    }
    // "1234-1300,1400=FF": ranges of image bytes, each address's low byte or the given value.
    void load(const QString &ranges)
    {
        m.clear_image();
        for (const QString &part : ranges.split(',', Qt::SkipEmptyParts)) {
            const QString range = part.section('=', 0, 0);
            const bool fixed = part.contains('=');
            const uint32_t value = part.section('=', 1).toUInt(nullptr, 16);
            const uint32_t from = range.section('-', 0, 0).toUInt(nullptr, 16);
            const uint32_t to = range.contains('-') ? range.section('-', 1).toUInt(nullptr, 16) : from;
            for (uint32_t a = from; a <= to; ++a) {
                const int area = m.find_area(a);
                QVERIFY(area >= 0 && area < kVectorArea);
                m.flashImage.set(area, a - m.mcuInfo.block_start[area], uint8_t(fixed ? value : a), FlagLoaded);
            }
        }
    }
    QStringList requests(const QString &kinds) const
    {
        QStringList out;
        for (const std::string &r : dev->requests())
            if (kinds.contains(QChar(r[0])))
                out << QString::fromStdString(r);
        return out;
    }
    uint8_t flash_at(uint32_t a) const
    {
        for (size_t i = 0; i < target.blocks.size(); ++i)
            if (a >= target.blocks[i].start && a <= target.blocks[i].end)
                return dev->flash(i)[a - target.blocks[i].start];
        return 0;
    }
};

} // namespace

class TestMasterSim : public QObject {
    Q_OBJECT
private slots:
    void loops_data();
    void loops();
    void masterDownload_data();
    void masterDownload();
};

void TestMasterSim::loops_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<bool>("read");
    QTest::addColumn<uint>("sdid");
    QTest::addColumn<QString>("blocks"); // "start-end/erase/write;..."
    QTest::addColumn<QString>("image");
    QTest::addColumn<int>("refuse");
    QTest::addColumn<int>("corruptAt");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("kinds");      // which requests to list
    QTest::addColumn<QString>("requests");   // "|" separated, or "#N" for a count
    QTest::addColumn<QStringList>("outHas"); // "!text": must not appear; "N*text": appears N times
    QTest::addColumn<QString>("err");
    QTest::addColumn<QStringList>("messages"); // empty: not checked

    const QString k9 = "1000-3FFFF/512/64";
    QTest::newRow("one erase for 0x1234-0x1300 at 512")
        << 9 << true << 0u << k9 << "1234-1300" << 0 << -1 << 0 << "E" << "E 00001234"
        << QStringList{"erase_area: 0x00001234-0x00001301\n", "\rMemory block 0 erasing: E 0x00001234 0%",
                       "\rMemory is erased.                              \n"}
        << "" << QStringList{};
    QTest::newRow("one write of 33 bytes for a 64-byte row")
        << 9 << true << 0u << k9 << "1010-1013,1030" << 0 << -1 << 0 << "W" << "W 00001010 33"
        << QStringList{"\rMemory programming block 0: W 0x00001010 0%"} << "" << QStringList{};
    QTest::newRow("a single byte: one erase, one write of 1") << 9 << true << 0u << k9 << "2345" << 0 << -1 << 0
                                                             << "EW" << "E 00002345|W 00002345 1" << QStringList{}
                                                             << "" << QStringList{};
    QTest::newRow("bytes of 0xFF are written like any other") << 9 << true << 0u << k9 << "2000-203F=FF" << 0 << -1
                                                              << 0 << "EW" << "E 00002000|W 00002000 64"
                                                              << QStringList{} << "" << QStringList{};
    QTest::newRow("erase refused 99 times, then acknowledged") << 9 << true << 0u << k9 << "1234-1300" << 99 << -1
                                                               << 0 << "E" << "#100" << QStringList{} << ""
                                                               << QStringList{};
    QTest::newRow("erase refused 100 times")
        << 9 << true << 0u << k9 << "1234-1300" << 100 << -1 << -1 << "EW" << "#100"
        << QStringList{"\n\rMemory is NOT erased.\n", "!Memory is erased"}
        << "Can't erase block 0 at address 0x00001234\n" << QStringList{"status 4 0"};
    QTest::newRow("a row of 300 bytes fails all ten attempts")
        << 9 << true << 0u << "1000-3FFFF/512/512" << "1000-112B" << 0 << -1 << -1 << "W" << "#0"
        << QStringList{"10*\rMemory programming block 0: W 0x00001000 0%"}
        << "Can't program block 0 at address 0x00001000\n" << QStringList{"status 4 0"};
    QTest::newRow("progress before each read-back")
        << 9 << true << 0u << k9 << "1000-10FF" << 0 << -1 << 0 << "R" << "#4"
        << QStringList{"\rMemory reading block 0:     R 0x000010C0 75%",
                       "\rMemory block 0 programmed:              100%                     \n"
                       "\rMemory block 0 verified:                OK                    \n"}
        << "" << QStringList{"status 4 0", "status 2 0", "status 2 25", "status 2 50", "status 2 75", "status 2 100"};
    QTest::newRow("no read command: no reading, no comparison")
        << 9 << false << 0u << k9 << "1000-10FF" << 0 << 0x1010 << 0 << "R" << "#0"
        << QStringList{"!Memory reading", "!verified", "Memory block 0 programmed"} << ""
        << QStringList{"status 4 0", "status 2 100"};
    QTest::newRow("MC9S08AC(8/16): 0xFFBD is not compared")
        << 2 << true << 0x012u << "8000-FFCF/512/64" << "FFB0-FFBF" << 0 << 0xFFBD << 0 << "" << "" << QStringList{}
        << "" << QStringList{};
    QTest::newRow("MC9S08AC(8/16): 0xFFBF is")
        << 2 << true << 0x012u << "8000-FFCF/512/64" << "FFB0-FFBF" << 0 << 0xFFBF << -1 << "" << ""
        << QStringList{"!programmed"}
        << "\nVerification failed at block 0, address 0xFFBF, image: [0xBF], MCU: [0xBE]\n" << QStringList{};
    QTest::newRow("a block without image data is skipped")
        << 9 << true << 0u << "1000-3FFFF/512/64;10000000-1000FFFF/1024/4" << "10000010-10000017" << 0 << -1 << 0
        << "EW" << "E 10000010|W 10000010 4|W 10000014 4"
        << QStringList{"!Memory block 0", "\rMemory block 1 programmed:              100%                     \n"}
        << "" << QStringList{};
    QTest::newRow("32-bit image up to the last block's end: nothing erased")
        << 9 << true << 0u << "1000-1FFF/512/64" << "1F00-1FFF" << 0 << -1 << -1 << "EW" << ""
        << QStringList{"\rMemory is NOT erased.\n"} << "" << QStringList{"status 4 0"};
    QTest::newRow("6-digit texts of long S08") << 6 << true << 0x00Eu << "0-FBFF/512/64" << "1000-1003" << 0 << 0x1002
                                               << -1 << "" << ""
                                               << QStringList{"\rMemory block 0 erasing: E 0x001000 0%"}
                                               << "\nVerification failed at block 0, address 0x001002, image: "
                                                  "[0x02], MCU: [0x03]\n"
                                               << QStringList{};
    QTest::newRow("erase block size 0: no division, a clear failure")
        << 9 << true << 0u << "1000-3FFFF/0/64" << "1234-1300" << 0 << -1 << -1 << "EW" << ""
        << QStringList{"\rMemory is NOT erased.\n"}
        << "Erase block size of memory block 0 is 0: the target's reply cannot be used.\n" << QStringList{};
    QTest::newRow("write block size 0: no division, a clear failure")
        << 9 << true << 0u << "1000-3FFFF/512/0" << "1234-1300" << 0 << -1 << -1 << "W" << ""
        << QStringList{"\rMemory is erased."}
        << "Write block size of memory block 0 is 0: the target's reply cannot be used.\n" << QStringList{};
}

void TestMasterSim::loops()
{
    QFETCH(int, protocol);
    QFETCH(bool, read);
    QFETCH(uint, sdid);
    QFETCH(QString, blocks);
    QFETCH(QString, image);
    QFETCH(int, refuse);
    QFETCH(int, corruptAt);
    QFETCH(int, result);
    QFETCH(QString, kinds);
    QFETCH(QString, requests);
    QFETCH(QStringList, outHas);
    QFETCH(QString, err);
    QFETCH(QStringList, messages);

    ModelBench b;
    b.target.protocol = protocol;
    b.target.read = read;
    b.target.crc = protocol == 9;
    b.target.sdid = sdid;
    if (protocol != 9)
        b.target.user_table = 0xFF00;
    for (const QString &blk : blocks.split(';')) {
        const QStringList f = blk.split('/');
        b.target.blocks.push_back({f[0].section('-', 0, 0).toUInt(nullptr, 16),
                                   f[0].section('-', 1).toUInt(nullptr, 16), f[1].toUInt(), f[2].toUInt()});
    }
    b.faults.corrupt_read_address = corruptAt;
    QVERIFY(b.start());
    b.load(image);
    b.dev->set_refusals(refuse);
    b.console.out.clear();
    b.log.lines.clear();

    QCOMPARE(b.m.prg_mem(), result);

    const QString out = QString::fromLatin1(b.console.out);
    QCOMPARE(QString::fromLatin1(b.console.err), err);
    if (!kinds.isEmpty()) {
        const QStringList got = b.requests(kinds);
        if (requests.startsWith('#'))
            QCOMPARE(got.size(), requests.mid(1).toInt());
        else
            QCOMPARE(got.join('|'), requests);
    }
    for (const QString &h : outHas) {
        if (h.startsWith('!'))
            QVERIFY2(!out.contains(h.mid(1)), qPrintable(h));
        else if (h.contains('*') && h.section('*', 0, 0).toInt() > 0)
            QCOMPARE(out.count(h.section('*', 1)), h.section('*', 0, 0).toInt());
        else
            QVERIFY2(out.contains(h), qPrintable(h));
    }
    if (!messages.isEmpty())
        QCOMPARE(b.log.lines, messages);
    if (result == 0 && corruptAt < 0) {
        // The device holds the image, 0xFF between its bytes in a row.
        for (uint32_t x = 0; x < 0x40; ++x)
            if (b.m.find_area(0x1010 + x) == 0 && b.m.flashImage.flag(0, 0x1010 + x - b.m.mcuInfo.block_start[0]))
                QCOMPARE(int(b.flash_at(0x1010 + x)), int(b.m.flashImage.byte(0, 0x1010 + x - 0x1000)));
        if (image == "1010-1013,1030")
            QCOMPARE(int(b.flash_at(0x1020)), 0xFF);
    }
}

// ---- Whole Master downloads through torvane-flash ----

namespace {

struct SimDevice {
    QTemporaryDir dir;
    sim::DevSim sim;
    QString link, log, state;

    bool start(const std::string &preset, const sim::MasterFaults &faults)
    {
        link = dir.filePath("ttySIM");
        log = dir.filePath("frames.jsonl");
        state = dir.filePath("state");
        sim::DevSimOptions o;
        o.link_path = link.toStdString();
        o.log_path = log.toStdString();
        o.state_dir = state.toStdString();
        o.master_preset = preset;
        o.master_faults = faults;
        return dir.isValid() && sim.start(o) == 0;
    }
    QStringList frames() const
    {
        QStringList out;
        QFile f(log);
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray &line : f.readAll().split('\n'))
            if (!line.trimmed().isEmpty())
                out << QJsonDocument::fromJson(line).object().value("frame").toString();
        return out;
    }
};

// File byte k: a pattern that differs between neighbouring bytes and pages.
QByteArray make_image(int size)
{
    QByteArray f(size, 0);
    uint32_t x = 0x12345678;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        f[i] = char(x >> 16);
    }
    return f;
}

} // namespace

void TestMasterSim::masterDownload_data()
{
    QTest::addColumn<QString>("preset");
    QTest::addColumn<int>("fileSize");
    QTest::addColumn<QString>("table"); // the redirected table the device must hold
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("outHas");
    QTest::addColumn<QString>("errHas");

    const QStringList ok{"\rMemory is erased.                              \n", "Download OK!!", "Result: OK"};
    QTest::newRow("hc08") << "hc08" << 0x10000 << "hc08" << QStringList{} << 0
                          << ok + QStringList{"Bootloader data (hex): 9d 45 00 12 34 56 78 9a \n"} << "";
    QTest::newRow("large-hc08") << "large-hc08" << 0x10000 << "hc08" << QStringList{} << 0 << ok << "";
    QTest::newRow("s08 (already redirected)")
        << "s08" << 0x10000 << "" << QStringList{} << 0
        << ok + QStringList{"\nThe S19 image also contains redirected vectors. The automatic redirection is skipped "
                            "now.\n"}
        << "";
    QTest::newRow("long-s08") << "long-s08" << 0xC000 << "" << QStringList{} << 0
                              << ok + QStringList{"Memory block 1 verified"} << "";
    QTest::newRow("large-s08 (no read command)") << "large-s08" << 0x10000 << "" << QStringList{} << 0
                                                 << ok + QStringList{"!verified"} << "";
    QTest::newRow("coldfire-v1") << "coldfire-v1" << 0x4000 << "coldfire" << QStringList{} << 0 << ok << "";
    QTest::newRow("kinetis-old") << "kinetis-old" << 0x20000 << "kinetis" << QStringList{} << 0 << ok
                                 << "WARNING! The The device is using old style";
    QTest::newRow("kinetis") << "kinetis" << 0x20000 << "kinetis" << QStringList{} << 0
                             << ok + QStringList{"Kinetis K21 [USB tamper detect]\n"} << "";
    QTest::newRow("kinetis: noise and an off-key acknowledge")
        << "kinetis" << 0x8000 << "kinetis" << QStringList{"ack=F8", "noise=2"} << 0
        << ok + QStringList{"received 0x00 (ignoring).\n", "received 0xf8 (off-key).\n"} << "";
    QTest::newRow("kinetis: calibrated at the third pulse")
        << "kinetis" << 0x8000 << "kinetis" << QStringList{"pulses=3"} << 0
        << ok + QStringList{"\rCalibration break pulse sent. Count: 3 \n"} << "";
    QTest::newRow("kinetis: a read-back byte differs")
        << "kinetis" << 0x8000 << "-" << QStringList{"corrupt=5000"} << 1 << QStringList{"Result: FAIL"}
        << "\nVerification failed at block 0, address 0x00005000, image: ";
    QTest::newRow("kinetis: erase refused") << "kinetis" << 0x8000 << "-" << QStringList{"refuse=100"} << 1
                                            << QStringList{"\rMemory is NOT erased.\n", "Result: FAIL"}
                                            << "Can't erase block 0 at address 0x00004000\nProgram memory failed.\n";
    QTest::newRow("kinetis: identification with a bad CRC")
        << "kinetis" << 0x8000 << "-" << QStringList{"badcrc=1"} << 1 << QStringList{"Result: FAIL"}
        << "Can't read MCU info. Could be protocol error.\n(Or forgot to set single wire mode?)\n";
    QTest::newRow("kinetis: image longer than the flash") << "kinetis" << 0x40010 << "-" << QStringList{} << 1
                                                          << QStringList{"!Memory is erased", "Result: FAIL"}
                                                          << "Address out of range \n";
}

void TestMasterSim::masterDownload()
{
    QFETCH(QString, preset);
    QFETCH(int, fileSize);
    QFETCH(QString, table);
    QFETCH(QStringList, faults);
    QFETCH(int, exitCode);
    QFETCH(QStringList, outHas);
    QFETCH(QString, errHas);

    sim::MasterFaults f;
    for (const QString &x : faults) {
        const QString key = x.section('=', 0, 0);
        const int v = x.section('=', 1).toInt(nullptr, 16);
        if (key == "ack") f.reset_ack = uint8_t(v);
        if (key == "noise") f.noise_bytes = v;
        if (key == "pulses") f.calibration_pulses = v;
        if (key == "corrupt") f.corrupt_read_address = v;
        if (key == "refuse") f.refuse_requests = v;
        if (key == "badcrc") f.bad_crc_replies = v;
    }
    SimDevice dev;
    QVERIFY(dev.start(preset.toStdString(), f));
    const QByteArray file = make_image(fileSize);
    const QString path = dev.dir.filePath("master.bin");
    {
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(file);
    }
    QProcess p;
    p.start(QStringLiteral(TORVANE_FLASH_PATH), {"--port", dev.link, "--master", path});
    QVERIFY(p.waitForFinished(120000));
    const QString out = QString::fromLatin1(p.readAllStandardOutput());
    const QString err = QString::fromLatin1(p.readAllStandardError());
    dev.sim.stop();
    QCOMPARE(p.exitCode(), exitCode);
    for (const QString &h : outHas) {
        if (h.startsWith('!'))
            QVERIFY2(!out.contains(h.mid(1)), qPrintable(out));
        else
            QVERIFY2(out.contains(h), qPrintable(h + "\n---\n" + out));
    }
    QVERIFY2(err.contains(errHas), qPrintable(err));
    if (!faults.contains("badcrc=1"))
        QCOMPARE(dev.frames(), (QStringList{"AA AA 80 80", "AA 23 81 08", "AA 27 42 CF", "AA 37 42 DF", "AA 07 42 EF",
                                            "AA 2A 80 00", "AA 11 44 FF", "AA 17 42 FF"}));
    if (table == "-")
        return;

    // The device's flash: the file's bytes in its blocks, 0xFF elsewhere,
    // and the redirected vector table at the user table.
    const sim::MasterTarget &t = *sim::master_preset(preset.toStdString());
    QByteArray want_tab;
    if (table == "hc08") {
        if (t.bootloader_data[0])
            want_tab = QByteArray(reinterpret_cast<const char *>(t.bootloader_data), 8);
        for (uint32_t a = 0xFFFE; a >= t.orig_table && a <= 0xFFFE; a -= 2)
            want_tab += QByteArray("\xCC") + file.mid(int(a), 2);
    } else if (table == "coldfire") {
        for (uint32_t a = 0; a < t.orig_table; a += 4)
            want_tab += QByteArray("\x4E\xF9") + file.mid(int(a), 4);
    } else if (table == "kinetis") {
        want_tab = file.left(0x400);
    }
    sim::StateDir state;
    QCOMPARE(state.open(dev.state.toStdString()), 0);
    for (const sim::MasterBlock &blk : t.blocks) {
        std::vector<uint8_t> got;
        QCOMPARE(state.load(sim::master_flash_blob(blk.start), &got), 0);
        QByteArray want(int(blk.end - blk.start + 1), char(0xFF));
        for (uint32_t a = blk.start; a <= blk.end && a < uint32_t(file.size()); ++a)
            want[int(a - blk.start)] = file[int(a)];
        if (t.user_table >= blk.start && t.user_table <= blk.end)
            want.replace(int(t.user_table - blk.start), want_tab.size(), want_tab);
        QCOMPARE(int(got.size()), want.size());
        const QByteArray g(reinterpret_cast<const char *>(got.data()), int(got.size()));
        for (int i = 0; i < want.size(); ++i)
            if (g[i] != want[i])
                QFAIL(qPrintable(QString("block 0x%1: 0x%2 holds %3, not %4")
                                     .arg(blk.start, 0, 16)
                                     .arg(blk.start + uint32_t(i), 0, 16)
                                     .arg(uint8_t(g[i]), 2, 16)
                                     .arg(uint8_t(want[i]), 2, 16)));
    }
}

QTEST_GUILESS_MAIN(TestMasterSim)
#include "test_master_sim.moc"
