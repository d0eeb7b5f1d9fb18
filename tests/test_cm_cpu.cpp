// The emulated CM running the committed CM_UBL: the image exchange, flash
// contents, refusals, and broken loaders that must leave the CM silent.
#include <QFile>
#include <QtTest>

#include <ctime>
#include <vector>

#include "firmware/cm_ubl/cm_hw.h"
#include "sim/cm_cpu.h"
#include "sim/sim_common.h"

using namespace torvane::sim;

namespace {

constexpr char kAck = 0x06;
constexpr char kNak = 0x15;
constexpr char kCan = 0x18;
constexpr int kLoaderBytes = 1768;
constexpr int kBlockBytes = 256;
constexpr size_t kFlashBytes = 1024 * 1024;
// Wire time of the image at 115 200 bit/s, 10 bits a byte: 257 bytes a block.
constexpr double kBitsPerSecond = 115200.0;

QByteArray loader()
{
    QFile file(QStringLiteral(TORVANE_CM_UBL_PATH));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

char checksum(const QByteArray &bytes)
{
    uint8_t sum = 0;
    for (char c : bytes)
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    return static_cast<char>(-sum);
}

QByteArray header(uint32_t address, uint32_t blocks)
{
    QByteArray h;
    for (int shift = 24; shift >= 0; shift -= 8)
        h.append(static_cast<char>(address >> shift));
    h.append(static_cast<char>(blocks >> 8));
    h.append(static_cast<char>(blocks));
    return h + checksum(h);
}

// An image as the tool sends it: padded to whole blocks, 0xFF at 0x3F0..0x3FF.
QByteArray image(int blocks)
{
    QByteArray bytes(blocks * kBlockBytes, '\0');
    uint32_t x = 0x12345678u + static_cast<uint32_t>(blocks);
    for (char &c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    for (int i = 0x3F0; i < 0x400 && i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(0xFF);
    return bytes;
}

// Flash that was never erased: a pattern, so a missing erase shows.
uint8_t old_flash(size_t i)
{
    return static_cast<uint8_t>(i * 7 + 3);
}

struct Cm {
    std::vector<uint8_t> flash;
    QByteArray out;
    CmCpu cpu;

    Cm()
        : flash(kFlashBytes),
          cpu(flash.data(), flash.size(), [this](const uint8_t *data, size_t len) {
              out.append(reinterpret_cast<const char *>(data), static_cast<int>(len));
          })
    {
        for (size_t i = 0; i < flash.size(); ++i)
            flash[i] = old_flash(i);
    }
    int start(const QByteArray &program)
    {
        return cpu.start(reinterpret_cast<const uint8_t *>(program.constData()),
                         static_cast<size_t>(program.size()));
    }
    // Delivers `bytes` in chunks of `chunk`; what the CM said meanwhile.
    QByteArray exchange(const QByteArray &bytes, int chunk = 0)
    {
        out.clear();
        if (chunk <= 0)
            chunk = bytes.size();
        for (int i = 0; i < bytes.size(); i += chunk) {
            const QByteArray part = bytes.mid(i, chunk);
            cpu.host_bytes(reinterpret_cast<const uint8_t *>(part.constData()),
                           static_cast<size_t>(part.size()));
        }
        return out;
    }
    QByteArray flash_bytes(size_t from, size_t count) const
    {
        return QByteArray(reinterpret_cast<const char *>(flash.data() + from), static_cast<int>(count));
    }
    bool untouched(size_t from) const
    {
        for (size_t i = from; i < flash.size(); ++i) {
            if (flash[i] != old_flash(i))
                return false;
        }
        return true;
    }
};

QByteArray block_of(const QByteArray &img, int k)
{
    const QByteArray data = img.mid(k * kBlockBytes, kBlockBytes);
    return data + checksum(data);
}

} // namespace

class TestCmCpu : public QObject {
    Q_OBJECT
private slots:
    void imageWritten_data();
    void imageWritten();
    void badBlockChecksumRefused();
    void headerRefused_data();
    void headerRefused();
    void brokenLoaderStaysSilent_data();
    void brokenLoaderStaysSilent();
    void resetSilences();
};

void TestCmCpu::imageWritten_data()
{
    QTest::addColumn<int>("blocks");
    QTest::addColumn<int>("chunk"); // bytes per delivery to the CM
    QTest::newRow("4 blocks, byte by byte") << 4 << 1;
    QTest::newRow("5 blocks, a block at a time") << 5 << 257;
    QTest::newRow("256 KiB, a block at a time") << 1024 << 257;
    QTest::newRow("whole flash, 1000 bytes at a time") << 4096 << 1000;
}

// The tool's exchange: header answered 0x06, every block answered 0x06, the
// flash holds the image from its base, and the rest of the last sector is
// erased while the sectors after it are left alone.
void TestCmCpu::imageWritten()
{
    QFETCH(int, blocks);
    QFETCH(int, chunk);
    const QByteArray program = loader();
    QCOMPARE(program.size(), kLoaderBytes);
    const QByteArray img = image(blocks);

    Cm cm;
    const std::clock_t cpu_before = std::clock();
    QCOMPARE(cm.start(program), int(SIM_OK));
    QCOMPARE(cm.cpu.state(), CmCpu::State::Waiting);
    QVERIFY(cm.out.isEmpty());
    QVERIFY(!cm.cpu.take_flash_dirty());

    QCOMPARE(cm.exchange(header(CM_FLASH_BASE, static_cast<uint32_t>(blocks)), chunk).toHex(),
             QByteArray(1, kAck).toHex());
    QByteArray answers;
    QByteArray wire;
    for (int k = 0; k < blocks; ++k) {
        // Each block is answered before the next is sent, as the tool waits.
        answers += cm.exchange(block_of(img, k), chunk);
        QCOMPARE(answers.size(), k + 1);
    }
    const double cpu_seconds = double(std::clock() - cpu_before) / CLOCKS_PER_SEC;
    QCOMPARE(answers, QByteArray(blocks, kAck));
    QCOMPARE(cm.cpu.state(), CmCpu::State::Waiting);
    QVERIFY(cm.cpu.take_flash_dirty());

    const size_t written = img.size();
    QVERIFY(cm.flash_bytes(0, written) == img);
    const size_t sector_end = (written + kCmFlashSectorBytes - 1) / kCmFlashSectorBytes * kCmFlashSectorBytes;
    QVERIFY(cm.flash_bytes(written, sector_end - written) ==
            QByteArray(static_cast<int>(sector_end - written), static_cast<char>(0xFF)));
    QVERIFY(cm.untouched(sector_end));

    // The CM must keep up with the line by far, even under the sanitizers.
    const double wire_seconds = (7 + 257.0 * blocks) * 10 / kBitsPerSecond;
    qInfo("%d blocks: %.3f s of CPU for %.1f s on the wire", blocks, cpu_seconds, wire_seconds);
    QVERIFY2(cpu_seconds < wire_seconds / 4 + 0.5, qPrintable(QString::number(cpu_seconds)));
}

// A damaged block is answered NAK and nothing of it is written; the same
// block sent again is taken.
void TestCmCpu::badBlockChecksumRefused()
{
    const QByteArray img = image(4);
    Cm cm;
    QCOMPARE(cm.start(loader()), int(SIM_OK));
    QCOMPARE(cm.exchange(header(CM_FLASH_BASE, 4)), QByteArray(1, kAck));
    QCOMPARE(cm.exchange(block_of(img, 0)), QByteArray(1, kAck));

    QByteArray bad = block_of(img, 1);
    bad[256] = static_cast<char>(bad[256] + 1);
    QCOMPARE(cm.exchange(bad).toHex(), QByteArray(1, kNak).toHex());
    QVERIFY(cm.flash_bytes(kBlockBytes, kBlockBytes) == QByteArray(kBlockBytes, static_cast<char>(0xFF)));

    QByteArray flipped = block_of(img, 1);
    flipped[17] = static_cast<char>(flipped[17] ^ 0x01);
    QCOMPARE(cm.exchange(flipped).toHex(), QByteArray(1, kNak).toHex());

    for (int k = 1; k < 4; ++k)
        QCOMPARE(cm.exchange(block_of(img, k)), QByteArray(1, kAck));
    QVERIFY(cm.flash_bytes(0, img.size()) == img);
}

void TestCmCpu::headerRefused_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<char>("answer");
    QByteArray bad_sum = header(CM_FLASH_BASE, 4);
    bad_sum[6] = static_cast<char>(bad_sum[6] + 1);
    QTest::newRow("checksum wrong") << bad_sum << kNak;
    QTest::newRow("address inside the flash, not its start") << header(CM_FLASH_BASE + 0x1000, 4) << kCan;
    QTest::newRow("address of the RAM") << header(CM_PROGRAM_BASE, 4) << kCan;
    QTest::newRow("no blocks") << header(CM_FLASH_BASE, 0) << kCan;
    QTest::newRow("one block more than the flash")
        << header(CM_FLASH_BASE, kFlashBytes / kBlockBytes + 1) << kCan;
    QTest::newRow("most blocks a header can say") << header(CM_FLASH_BASE, 0xFFFF) << kCan;
}

// A header the loader cannot serve gets no 0x06 and erases nothing; the
// loader then still takes a good header.
void TestCmCpu::headerRefused()
{
    QFETCH(QByteArray, sent);
    QFETCH(char, answer);
    Cm cm;
    QCOMPARE(cm.start(loader()), int(SIM_OK));
    QCOMPARE(cm.exchange(sent).toHex(), QByteArray(1, answer).toHex());
    QVERIFY(!cm.cpu.take_flash_dirty());
    QVERIFY(cm.untouched(0));
    QCOMPARE(cm.exchange(header(CM_FLASH_BASE, 1)), QByteArray(1, kAck));
}

void TestCmCpu::brokenLoaderStaysSilent_data()
{
    // The start stub: 0 ldr r0, 2 mov sp, 4 bl to the entry, 8 b ., 12 the
    // stack top.
    QTest::addColumn<int>("offset");
    QTest::addColumn<QByteArray>("patch");
    QTest::newRow("stub branches to itself") << 4 << QByteArray::fromHex("FEE700BF");
    QTest::newRow("stub runs into an undefined instruction") << 4 << QByteArray::fromHex("00DE00DE");
    // bl to offset 0x600, past the code: 0x0000 runs on as a no-op to the RAM's end.
    QTest::newRow("stub branches into the zero padding") << 4 << QByteArray::fromHex("00F0FCFA");
    QTest::newRow("stack outside any memory") << 12 << QByteArray::fromHex("00000030");
    QTest::newRow("stack in the read-only flash") << 12 << QByteArray::fromHex("0010005E");
}

// A CM whose loader crashed or hangs answers nothing, costs no time and
// writes nothing; a good loader started afterwards works.
void TestCmCpu::brokenLoaderStaysSilent()
{
    QFETCH(int, offset);
    QFETCH(QByteArray, patch);
    QByteArray program = loader();
    QCOMPARE(program.size(), kLoaderBytes);
    program.replace(offset, patch.size(), patch);

    Cm cm;
    QCOMPARE(cm.start(program), int(SIM_OK));
    QCOMPARE(cm.exchange(header(CM_FLASH_BASE, 4)), QByteArray());
    QCOMPARE(cm.exchange(block_of(image(4), 0)), QByteArray());
    QCOMPARE(cm.cpu.state(), CmCpu::State::Dead);
    QVERIFY(!cm.cpu.fault().empty());
    qInfo("%s", cm.cpu.fault().c_str());
    QVERIFY(cm.untouched(0));

    QCOMPARE(cm.start(loader()), int(SIM_OK));
    QCOMPARE(cm.exchange(header(CM_FLASH_BASE, 4)), QByteArray(1, kAck));
}

// RESET held stops the program: nothing more is answered.
void TestCmCpu::resetSilences()
{
    Cm cm;
    QCOMPARE(cm.start(loader()), int(SIM_OK));
    cm.cpu.reset();
    QCOMPARE(cm.cpu.state(), CmCpu::State::Off);
    QCOMPARE(cm.exchange(header(CM_FLASH_BASE, 4)), QByteArray());
}

QTEST_GUILESS_MAIN(TestCmCpu)
#include "test_cm_cpu.moc"
