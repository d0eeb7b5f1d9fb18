// The Master programmer without a device: CRC and frames, the identification
// reply of every protocol, the look-up tables, the flash picture and the
// vector redirection, and the reset and calibration waits in virtual time.
#include <QtTest>

#include "fake_port.h"
#include "master/master_texts.h"
#include "master_bench.h"
#include "unplugged_port.h"

using namespace torvane;

namespace {

// Spaces only group fields for the reader and drop out before decoding, so "FC CF 63" becomes
// three bytes.
QByteArray hex(const char *text) { return QByteArray::fromHex(QByteArray(text).replace(' ', "")); }

// Expected frames must be written in this form, upper case with one space between bytes, or a
// correct frame would still compare unequal.
QString hex_of(const QByteArray &b) { return QString(b.toHex(' ').toUpper()); }

// Joins the recorded writes into one string, which hides where one write ended and the next began.
// A test that cares about frame boundaries also checks writes.size(), and one that wants a single
// frame clears writes first.
QString written(const FakeLine &line)
{
    QByteArray all;
    for (const auto &w : line.writes)
        all += w.bytes;
    return hex_of(all);
}

// A programmer wired to a fake line and a virtual clock, with its port already open. The clock is
// declared before the line because the line is built on it, and members are destroyed in reverse
// order. Since time is virtual, waits of many seconds cost the test next to nothing.
struct Bench {
    VirtualClock clock;
    FakeLine line{clock};
    PortIo *handle = nullptr;
    MasterMotor m;
    ConsoleCapture console;

    Bench()
    {
        // The clock and the opener go in before open_port, because opening goes through the opener
        // and has to reach the fake line.
        m.set_clock(&clock);
        m.set_port_opener(fake_opener(line));
        m.port_handle = &handle;
        m.open_port("COM3", 115200);
    }
    ~Bench()
    {
        // Closing comes first, while port_handle still points at this bench's handle. The pointer
        // is then cleared so that it does not outlive the member it refers to.
        m.close_port();
        m.port_handle = nullptr;
    }
    // Milliseconds on the same scale as the times given to line.arrive(), which is why later
    // replies are queued at elapsed() + n.
    int64_t elapsed() { return clock.now_ms() - line.start; }
};

// Packs the decoded identification into one line, so a table row can hold it and a failure shows
// all the fields together. SDID and addresses are hexadecimal without a prefix; revision, count
// and block sizes are decimal.
QString describe(const MasterMotor &m)
{
    const McuInfo &i = m.mcuInfo;
    QString s = QString("pv=%1 read=%2 crc=%3 sdid=%4 rev=%5 n=%6")
                    .arg(m.linkState.protocol_version)
                    .arg(m.linkState.read_supported)
                    .arg(m.linkState.crc_supported)
                    .arg(i.sdid, 0, 16)
                    .arg(i.revision)
                    .arg(i.block_count);
    // The second limit keeps the loop within six blocks even if a faulty decode left a larger
    // block_count.
    for (uint32_t b = 0; b < i.block_count && b < 6; ++b)
        s += QString(" [%1-%2 E%3 W%4]")
                 .arg(i.block_start[b], 0, 16)
                 .arg(i.block_end[b], 0, 16)
                 .arg(i.erase_block_size[b])
                 .arg(i.write_block_size[b]);
    // The version text is inserted last, so a percent sign coming from the device cannot be taken
    // as a placeholder by a later arg().
    s += QString(" U=%1 V=%2 ver=%3").arg(i.user_vector_table, 0, 16).arg(i.orig_vector_table, 0, 16).arg(i.version_string);
    return s;
}

// A file that cannot be opened yields its name in a message, so the comparison that follows fails
// and says which file was wanted.
QString data_file(const QString &name)
{
    QFile f(QStringLiteral(TORVANE_TEST_DATA "/") + name);
    if (!f.open(QIODevice::ReadOnly))
        return QString("(missing %1)").arg(name);
    return QString::fromLatin1(f.readAll());
}

// Reply of a protocol 9 target whose SDID is `sdid`, one block, no CRC.
QByteArray kinetis_reply(uint32_t sdid, const char *version = "K")
{
    // The low four bits of the first byte are the protocol, 9 here; bit 7 announces read support
    // and bit 6 a CRC. Rows that want a CRC therefore replace this byte with 0xC9.
    QByteArray r = hex("89");
    // Most significant byte first: 0x21002005 goes out as 21 00 20 05.
    for (int i = 3; i >= 0; --i)
        r += char(sdid >> (8 * i));
    // In order: one block, start 0x4000, end 0x3FFFF, erase size 0x800 (2048), write size 0x80
    // (128), then the user vector table at 0x3F800 and the original one at 0.
    r += hex("00000001 00004000 0003FFFF 00000800 00000080 0003F800 00000000");
    r += QByteArray(version) + '\0';
    return r;
}

// How identify() ends the reply: with no CRC, with one over the reply as sent, with one over the
// bytes in the crcOver column, or with one over the reply that has a bit flipped.
enum CrcMode { NoCrc, CrcOverReply, CrcOverGiven, CrcWrong };

} // namespace

// Qt Test calls the private slots, and a slot named X_data fills the table whose rows X then runs
// through one by one. Tests that need a programmer build a fresh Bench per row or per block, so no
// line, clock or image carries over between them.
class TestMaster : public QObject {
    Q_OBJECT
private slots:
    void crcValues();
    void linkFrames();
    void identify_data();
    void identify();
    void derivatives();
    void kinetisDecoding_data();
    void kinetisDecoding();
    void imagePlacement_data();
    void imagePlacement();
    void redirection_data();
    void redirection();
    void imageStaysSmall();
    void hookReset_data();
    void hookReset();
    void calibrate_data();
    void calibrate();
    void goneLine_data();
    void goneLine();
};

void TestMaster::crcValues()
{
    // 0x29B1 is the published check value of the CRC-16 with polynomial 0x1021 and start value
    // 0xFFFF, so this pins down the variant and not just some CRC.
    QCOMPARE(crc16(reinterpret_cast<const uint8_t *>("123456789"), 9), uint16_t(0x29B1));
    // One-byte messages that return below in the frame tests: the acknowledge is seen there as FC
    // CF 63 and the quit command as 51 AB 24, high CRC byte first.
    const uint8_t ack = 0xFC, quit = 'Q', ident = 'I';
    QCOMPARE(crc16(&ack, 1), uint16_t(0xCF63));
    QCOMPARE(crc16(&quit, 1), uint16_t(0xAB24));
    QCOMPARE(crc16(&ident, 1), uint16_t(0x381D));
    // The grid of erase blocks and write rows.
    QCOMPARE(unit_end(0x1234, 512), uint64_t(0x1400));
    // The end is exclusive and lies beyond the address. An address already on the grid gives the
    // next boundary, 0x1600, and not itself; a loop stepping by unit_end therefore moves forward.
    QCOMPARE(unit_end(0x1400, 512), uint64_t(0x1600));
    QCOMPARE(unit_end(0x3FFFFF, 64), uint64_t(0x400000));
    QCOMPARE(unit_end(0x10000000, 2048), uint64_t(0x10000800)); // past 4 MiB: the same grid, no wrap
}

// Frames are checked byte by byte in both directions. The results are told apart by number: 1 for
// an acknowledge, -1 for no or short answer or a rejected argument, -2 for a wrong CRC and -3 for
// a refusal by the target.
void TestMaster::linkFrames()
{
    {
        Bench b;
        // Puts the target's data in place without an identification exchange: protocol, blocks,
        // user vector table, original vector table.
        set_target(b.m, protocol_number(Protocol::Kinetis), {{0x4000, 0x3FFFF}}, 0x3F800, 0);
        b.m.linkState.crc_supported = 1;
        b.line.arrive(50, hex("FC CF 63"));
        QCOMPARE(b.m.erase_blk(0x4000), 1);
        // 0x45 is 'E', followed by a four-byte address, high byte first, and the CRC of those five
        // bytes. The S08 case below sends two address bytes and no CRC.
        QCOMPARE(written(b.line), QString("45 00 00 40 00 2E FF"));
        QCOMPARE(b.line.writes.size(), 1); // a frame leaves in one write
        QCOMPARE(b.console.out, QByteArray("\nerase_blk: 0x00004000\n"));
        b.line.writes.clear();
        // No answer is queued for this command, so a result of 0 also shows that quitting does not
        // depend on a reply.
        QCOMPARE(b.m.quit_bootloader(), 0);
        QCOMPARE(written(b.line), QString("51 AB 24"));
    }
    {
        Bench b; // a refusal, with its CRC; then a CRC word that does not match
        set_target(b.m, protocol_number(Protocol::Kinetis), {{0x4000, 0x3FFFF}}, 0x3F800, 0);
        b.m.linkState.crc_supported = 1;
        const uint8_t no = 0xFD;
        const uint16_t c = crc16(&no, 1);
        // The CRC is correct for 0xFD, so the refusal itself decides the result, -3, and not a CRC
        // error.
        b.line.arrive(50, QByteArray(1, char(no)) + char(c >> 8) + char(c & 0xFF));
        QCOMPARE(b.m.erase_blk(0x4000), -3);
        // The arrival time counts from the line's start, and the first erase has already used some
        // of it; hence elapsed() plus 50. The last byte is one too high (64 for 63), which must
        // give -2.
        b.line.arrive(b.elapsed() + 50, hex("FC CF 64"));
        QCOMPARE(b.m.erase_blk(0x4000), -2);
    }
    {
        Bench b;
        set_target(b.m, protocol_number(Protocol::S08), {{0x0000, 0xFBFF}}, 0xFBC0, 0xFFC0);
        b.line.arrive(20, hex("FC"));
        QCOMPARE(b.m.erase_blk(0x1234), 1);
        QCOMPARE(written(b.line), QString("45 12 34"));
        b.line.writes.clear();
        // The S08 write frame carries its length in one byte, as 57 10 10 03 shows below, so 256
        // does not fit. The call must fail before sending, which the empty written() two lines on
        // confirms.
        QCOMPARE(b.m.prg_blk(0x1000, 256), -1);
        QCOMPARE(b.m.erase_blk(0xFF0000), -1); // in no area
        QCOMPARE(written(b.line), QString());
        // Silence: eleven one-byte reads of a little over 0.5 s.
        const int64_t t0 = b.elapsed();
        QCOMPARE(b.m.erase_blk(0x1234), -1);
        // In numbers: at least 5511 ms and less than 5720 ms of virtual time.
        QVERIFY(b.elapsed() - t0 >= 11 * 501 && b.elapsed() - t0 < 11 * 520);
    }
    {
        Bench b; // one byte short fails even when the CRC would match
        set_target(b.m, protocol_number(Protocol::Kinetis), {{0x4000, 0x3FFFF}}, 0x3F800, 0);
        b.m.linkState.crc_supported = 1;
        const QByteArray data = hex("01 02 03");
        const uint16_t c = crc16(reinterpret_cast<const uint8_t *>(data.constData()), 3);
        // Four data bytes are asked for and three arrive with a matching CRC, five bytes where six
        // are due. The result must be -1 for a short reply, not -2.
        b.line.arrive(20, data + char(c >> 8) + char(c & 0xFF));
        uint8_t buf[8];
        QCOMPARE(b.m.read_blk(0x4000, 4, buf), -1);
        // Seventeen characters are six bytes with five spaces: 'R', the four-byte address and the
        // one-byte length. What follows them in the frame is not compared here.
        QCOMPARE(written(b.line).left(17), QString("52 00 00 40 00 04"));
    }
    {
        Bench b; // bytes left over from an earlier reply are dropped before each frame
        set_target(b.m, protocol_number(Protocol::Kinetis), {{0x4000, 0x3FFFF}}, 0x3F800, 0);
        b.m.linkState.crc_supported = 1;
        const QByteArray data = hex("01 02 03 04");
        const uint16_t c = crc16(reinterpret_cast<const uint8_t *>(data.constData()), 4);
        // This refusal is already waiting when the erase starts. Were it taken as the answer,
        // erase_blk would return -3 instead of 1.
        b.line.arrive(0, hex("FD"));
        b.line.arrive(20, hex("FC CF 63"));
        QCOMPARE(b.m.erase_blk(0x4000), 1);
        // Two stray bytes that are present before the read command goes out. If they stayed, they
        // would shift the data by two and the CRC would fail.
        b.line.arrive(b.elapsed(), hex("CF 63"));
        b.line.arrive(b.elapsed() + 20, data + char(c >> 8) + char(c & 0xFF));
        uint8_t buf[4];
        QCOMPARE(b.m.read_blk(0x4000, 4, buf), 4);
        QCOMPARE(hex_of(QByteArray(reinterpret_cast<const char *>(buf), 4)), QString("01 02 03 04"));
    }
    {
        Bench b; // a write carries the picture's bytes, 0xFF where nothing was loaded
        set_target(b.m, protocol_number(Protocol::S08), {{0x0000, 0xFBFF}}, 0xFBC0, 0xFFC0);
        // The image is addressed by area and offset. Block 0 starts at address 0 here, so offset
        // and address happen to be equal.
        b.m.flashImage.set(0, 0x1010, 0xAB, FlagLoaded);
        b.line.arrive(20, hex("FC"));
        QCOMPARE(b.m.prg_blk(0x1010, 3), 1);
        // 'W', a two-byte address, the length 3, then the data. Just the first byte was loaded;
        // the other two come from the image's default of 0xFF.
        QCOMPARE(written(b.line), QString("57 10 10 03 AB FF FF"));
        QCOMPARE(b.line.writes.size(), 1);
        // A frame the line does not take fails before any answer is read.
        b.line.failWriteCall = b.line.writeCalls + 1;
        // One acknowledge serves two calls. prg_blk must give up on the failed write without
        // reading it, because the erase after it needs that same byte to return 1.
        b.line.arrive(b.elapsed() + 20, hex("FC"));
        QCOMPARE(b.m.prg_blk(0x1010, 3), -1);
        QCOMPARE(b.m.erase_blk(0x1234), 1); // the next frame is whole again
        QCOMPARE(b.line.writes.last().bytes, hex("45 12 34"));
    }
}

// Each row holds a raw reply without its CRC, how to append one, and what must come out. The
// fields are compared when the result is 0, and an empty printout name means that print_mcu_info
// is not checked for that row.
void TestMaster::identify_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("crcMode");
    QTest::addColumn<QByteArray>("crcOver"); // after 'I', for CrcOverGiven
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("fields");
    QTest::addColumn<QString>("err");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("printout");

    const QByteArray none;
    // This layout has neither SDID nor block count, so they read as 0 and 1. The block end,
    // 0xFDFF, is stored as sent, and the eight bytes before the version text are bootloader data.
    QTest::newRow("1 HC08") << hex("81 0000 FDFF FC00 FFDC 0200 0040 9D4500123456789A") + "HC08 v1" + '\0' << int(NoCrc)
                            << none << 0
                            << "pv=1 read=1 crc=0 sdid=0 rev=0 n=1 [0-fdff E512 W64] U=fc00 V=ffdc ver=HC08 v1" << ""
                            << "" << "mcu_info_1.txt";
    // Layout B's CRC takes the stored block end (sent end minus one).
    QTest::newRow("2 S08, CRC") << hex("C2 101F 01 1080 FC00 FBC0 FFC0 0200 0040 5300") << int(CrcOverGiven)
                                << hex("C2 101F 01 1080 FBFF FBC0 FFC0 0200 0040 5300") << 0
                                << "pv=2 read=1 crc=1 sdid=1f rev=1 n=1 [1080-fbff E512 W64] U=fbc0 V=ffc0 ver=S"
                                << "" << "" << "mcu_info_2.txt";
    // The same reply with a CRC over the bytes exactly as they travel, 0xFC00 included. It must be
    // rejected, which keeps the rule of the row above from being loosened.
    QTest::newRow("2 S08, CRC over the sent end fails")
        << hex("C2 101F 01 1080 FC00 FBC0 FFC0 0200 0040 5300") << int(CrcOverReply) << none << -2 << "" << ""
        << "" << "";
    // Both blocks have their exclusive ends lowered by one: 0xC000 to 0xBFFF and 0xFE00 to 0xFDFF.
    // Bit 7 of 0x03 is clear, so read is 0.
    QTest::newRow("3 large HC08, any SDID, no warning")
        << hex("03 2FFF 02 0000 C000 C000 FE00 FC00 FFDC 0200 0040 00") << int(NoCrc) << none << 0
        << "pv=3 read=0 crc=0 sdid=fff rev=2 n=2 [0-bfff E512 W64] [c000-fdff E512 W64] U=fc00 V=ffdc ver=" << ""
        << "" << "mcu_info_3.txt";
    // Block addresses take three bytes here, while the two vector table addresses and the sizes
    // stay at two.
    QTest::newRow("6 long S08")
        << hex("86 300E 02 000000 008000 008000 00FC00 FBC0 FFC0 0200 0040") + "L6" + '\0' << int(NoCrc) << none << 0
        << "pv=6 read=1 crc=0 sdid=e rev=3 n=2 [0-7fff E512 W64] [8000-fbff E512 W64] U=fbc0 V=ffc0 ver=L6" << ""
        << "" << "mcu_info_6.txt";
    // 0x4A is protocol 10 with bit 6 alone: a CRC is present although reading is not supported, so
    // the two flags are decoded independently.
    QTest::newRow("10 large S08, CRC, no read")
        << hex("4A 1015 01 000000 00FC00 FB80 FFC0 0200 0040 00") << int(CrcOverGiven)
        << hex("4A 1015 01 000000 00FBFF FB80 FFC0 0200 0040 00") << 0
        << "pv=10 read=0 crc=1 sdid=15 rev=1 n=1 [0-fbff E512 W64] U=fb80 V=ffc0 ver=" << "" << ""
        << "mcu_info_10.txt";
    // The count, addresses and sizes are four bytes wide, and the block end is inclusive as sent:
    // 0x1FFFF is stored unchanged.
    QTest::newRow("4 ColdFire")
        << hex("84 2C15 00000001 00000400 0001FFFF 0001F000 00000400 00000400 00000080") + "CF" + '\0' << int(NoCrc)
        << none << 0 << "pv=4 read=1 crc=0 sdid=c15 rev=2 n=1 [400-1ffff E1024 W128] U=1f000 V=400 ver=CF" << ""
        << "" << "mcu_info_4.txt";
    // An SDID without a table entry leads to a warning on the error stream, but the identification
    // still succeeds with result 0.
    QTest::newRow("4 ColdFire, vectors not relocated, unknown SDID")
        << hex("84 27FF 00000001 00000000 0001FFFF 00000000 00000000 00000400 00000080 00") << int(NoCrc) << none << 0
        << "pv=4 read=1 crc=0 sdid=7ff rev=2 n=1 [0-1ffff E1024 W128] U=0 V=0 ver="
        << "\n\nWARNING! The SDID of the device [0x7FF] is not (yet) supported!\nCheck the bootloader package for "
           "update!\n\n"
        << "" << "mcu_info_4_unrelocated.txt";
    // Here the vector table addresses come before the erase and write sizes; protocol 9 sends the
    // sizes with each block and the tables after the last one. The 16-bit SDID is kept whole, with
    // revision 0.
    QTest::newRow("8 Kinetis, old protocol")
        << hex("88 00F1 00000001 00004000 0003FFFF 0003F800 00000000 00000800 00000080 00") << int(NoCrc) << none << 0
        << "pv=8 read=1 crc=0 sdid=f1 rev=0 n=1 [4000-3ffff E2048 W128] U=3f800 V=0 ver="
        << "\n\nWARNING! The The device is using old style of Kinetis protocol. Please update device with latest "
           "bootloader sw!"
        << "" << "mcu_info_8.txt";
    // Four words per block, start, end, erase size and write size, so the two blocks can differ:
    // 2048 and 128 bytes in the first, 1024 and 4 in the second.
    QTest::newRow("9 Kinetis, CRC")
        << hex("C9 21002005 00000002 00004000 0001FFFF 00000800 00000080 10000000 1000FFFF 00000400 00000004 "
               "0001F800 00000000") + "K 1.0" + '\0'
        << int(CrcOverReply) << none << 0
        << "pv=9 read=1 crc=1 sdid=21002005 rev=2 n=2 [4000-1ffff E2048 W128] [10000000-1000ffff E1024 W4] "
           "U=1f800 V=0 ver=K 1.0"
        << "" << "" << "mcu_info_9.txt";
    QTest::newRow("ident 0x32: bits 4 and 5 ignored")
        << hex("32 101F 01 0000 FC00 FBC0 FFC0 0200 0040 00") << int(NoCrc) << none << 0
        << "pv=2 read=0 crc=0 sdid=1f rev=1 n=1 [0-fbff E512 W64] U=fbc0 V=ffc0 ver=" << "" << ""
        << "mcu_info_2_plain.txt";
    // The stored text is cut to 39 characters, yet the CRC covers all 50 and the terminator. The
    // reader must go on to the end of the string or the check would fail.
    QTest::newRow("version string of 50 characters") << kinetis_reply(0x21002005, "0123456789012345678901234567890123456789ABCDEFGHIJ").replace(0, 1, "\xC9")
                                                     << int(CrcOverReply) << none << 0
                                                     << "pv=9 read=1 crc=1 sdid=21002005 rev=2 n=1 [4000-3ffff E2048 W128] U=3f800 V=0 ver=012345678901234567890123456789012345678"
                                                     << "" << "" << "";
    QTest::newRow("2 with a protocol 10 SDID warns, goes on")
        << hex("02 0015 01 0000 FC00 FBC0 FFC0 0200 0040 00") << int(NoCrc) << none << 0
        << "pv=2 read=0 crc=0 sdid=15 rev=0 n=1 [0-fbff E512 W64] U=fbc0 V=ffc0 ver="
        << "\n\nWARNING! The protocol version [0x02] (S08) does not match the one associated\nwith the device with "
           "following SDID [0x00000015].\nProtocol version for given SDID should be [0x0A] (large S08).\nContinuing "
           "with reported protocol version anyway.\n\nSomething is screwed up, please report!\n\n\n"
        << "" << "";
    QTest::newRow("4 with an S08 SDID warns with three digits")
        << hex("04 001F 00000001 00000000 0001FFFF 00000000 00000000 00000400 00000080 00") << int(NoCrc) << none << 0
        << "pv=4 read=0 crc=0 sdid=1f rev=0 n=1 [0-1ffff E1024 W128] U=0 V=0 ver="
        << "\n\nWARNING! The protocol version [0x04] (ColdFire) does not match the one associated\nwith the device "
           "with following SDID [0x01F].\nProtocol version for given SDID should be [0x02] (S08).\nContinuing with "
           "reported protocol version anyway.\n\nSomething is screwed up, please report!\n\n\n"
        << "" << "";
    // The undecoded revision is -1 held in an unsigned 32-bit field, hence 4294967295. The notice
    // goes to standard output, not to the error stream.
    QTest::newRow("9 series 2: not recognised, goes on")
        << kinetis_reply(0x00200000) << int(NoCrc) << none << 0
        << "pv=9 read=1 crc=0 sdid=200000 rev=4294967295 n=1 [4000-3ffff E2048 W128] U=3f800 V=0 ver=K" << ""
        << "This is not recognized series of Kinetis device. Becareful to use the tool with this device." << "";
    QTest::newRow("block count 0") << hex("02 101F 00") << int(NoCrc) << none << -1 << "" << "" << "" << "";
    QTest::newRow("block count 7") << hex("02 101F 07") << int(NoCrc) << none << -1 << "" << "" << "" << "";
    QTest::newRow("protocol 8 with 2 blocks") << hex("88 00F1 00000002") << int(NoCrc) << none << -1 << "" << ""
                                              << "" << "";
    QTest::newRow("unknown version 0x05")
        << hex("05 0000") << int(NoCrc) << none << -1 << ""
        << "\n\nERROR! Unknown protocol version: [0x05,0x09]! \nCheck the bootloader package for update!\n\n" << ""
        << "";
    // The two flag bits of 0xC7 are removed before the number is judged and printed, so the
    // message says 0x07.
    QTest::newRow("unknown version 0x07, between known ones")
        << hex("C7 21002005") << int(NoCrc) << none << -1 << ""
        << "\n\nERROR! Unknown protocol version: [0x07,0x09]! \nCheck the bootloader package for update!\n\n" << ""
        << "";
    QTest::newRow("unknown version 0x0B, past the last")
        << hex("8B 21002005") << int(NoCrc) << none << -1 << ""
        << "\n\nERROR! Unknown protocol version: [0x0B,0x09]! \nCheck the bootloader package for update!\n\n" << ""
        << "";
    QTest::newRow("CRC mismatch") << kinetis_reply(0x21002005).replace(0, 1, "\xC9") << int(CrcWrong) << none << -2
                                  << "" << "" << "" << "";
    // The reply stops after the block's start address. Running out of bytes gives -1 and no
    // message.
    QTest::newRow("reply cut short") << hex("89 21002005 00000001 00004000") << int(NoCrc) << none << -1 << "" << ""
                                     << "" << "";
    QTest::newRow("no reply") << QByteArray() << int(NoCrc) << none << -1 << "" << "" << "" << "";
}

void TestMaster::identify()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, crcMode);
    QFETCH(QByteArray, crcOver);
    QFETCH(int, result);
    QFETCH(QString, fields);
    QFETCH(QString, err);
    QFETCH(QString, out);
    QFETCH(QString, printout);

    Bench b;
    QByteArray r = reply;
    if (crcMode != NoCrc) {
        // The CRC of the reply begins with the request byte 'I', although the request itself goes
        // out without any CRC.
        const QByteArray over = QByteArray("I") + (crcMode == CrcOverGiven ? crcOver : reply);
        uint16_t c = crc16(reinterpret_cast<const uint8_t *>(over.constData()), size_t(over.size()));
        // Flipping a single bit is certain to give a mismatch, whatever the row's bytes are.
        if (crcMode == CrcWrong)
            c ^= 0x8000;
        r += char(c >> 8);
        r += char(c & 0xFF);
    }
    // At 10 ms the reply lies behind the request in virtual time, so it is not among the old bytes
    // dropped before a frame.
    b.line.arrive(10, r);
    QCOMPARE(b.m.read_mcu_info(), result);
    QCOMPARE(written(b.line), QString("49"));
    QCOMPARE(QString::fromLatin1(b.console.err), err);
    QCOMPARE(QString::fromLatin1(b.console.out), out);
    // A failed identification has no agreed field values, so the result, the frame and the two
    // console texts are all that is compared.
    if (result != 0)
        return;
    QCOMPARE(describe(b.m), fields);
    // The vector area runs to 0x3FFFFF, the last address of 4 MiB, whichever protocol answered.
    QCOMPARE(b.m.mcuInfo.block_end[kVectorArea], 0x3FFFFFu);
    if (printout.isEmpty())
        return;
    // Anything printed during identification is removed first, so the file holds the printout
    // alone.
    b.console.out.clear();
    b.m.print_mcu_info();
    // With this variable set the run rewrites the expected file from the current output, and the
    // comparison below then reads back what was just written. Such a run records and does not
    // check. The inner scope closes the file before it is read again.
    if (qEnvironmentVariableIsSet("TORVANE_WRITE_EXPECTED")) {
        QFile f(QStringLiteral(TORVANE_TEST_DATA "/") + printout);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(b.console.out);
    }
    QCOMPARE(QString::fromLatin1(b.console.out), data_file(printout));
}

void TestMaster::derivatives()
{
    // The row after the last real one is the end marker, and it doubles as the answer for an SDID
    // that is not found. Adding derivatives must keep it at index kDerivativeRows.
    QCOMPARE(derivative_table[kDerivativeRows].sdid, -1);
    QCOMPARE(derivative_table[kDerivativeRows].protocol, uint16_t(0xFFFF));
    QCOMPARE(QString(derivative_table[kDerivativeRows].name), QString("unknown derivative"));
    QCOMPARE(QString(derivative_table[kDerivativeRows - 1].name), QString("MCF52268(AG80,VN80)(512)"));
    QCOMPARE(QString(find_derivative(protocol_number(Protocol::S08), 0x003).name), QString("MC9S08(RC/RD/RE)(8/16)"));
    QCOMPARE(find_derivative(protocol_number(Protocol::S08), 0x012).verify_skip_first, 0xFFBC);
    QCOMPARE(find_derivative(protocol_number(Protocol::S08), 0x012).verify_skip_last, 0xFFBE);
    QCOMPARE(find_derivative(protocol_number(Protocol::S08), 0x026).verify_skip_last, 0xFFAF);
    QCOMPARE(find_derivative(protocol_number(Protocol::ColdFire), 0xC2F).protocol, uint16_t(4));
    QCOMPARE(QString(find_derivative(protocol_number(Protocol::ColdFire), 0x7FF).name), QString("unknown derivative"));
    // 0x003 is a listed S08 SDID, as seen above, yet under a Kinetis protocol it gives the general
    // entry.
    QCOMPARE(QString(find_derivative(protocol_number(Protocol::Kinetis), 0x003).name), QString("Kinetis")); // Kinetis never searches
    QCOMPARE(QString(find_derivative(protocol_number(Protocol::KinetisOld), 0).name), QString("Kinetis"));
    QCOMPARE(QString(protocol_name(10)), QString("large S08"));
    QCOMPARE(QString(protocol_name(8)), QString("Kinetis_Obsolete"));
    QCOMPARE(QString(protocol_name(5)), QString("unknown"));

    McuInfo info{};
    // The comma expression first sets info.sdid to 0x003 and then passes info itself. The name is
    // returned even though no text buffer is given.
    QCOMPARE(QString(device_name(protocol_number(Protocol::S08), (info.sdid = 0x003, info), ' ', nullptr)), QString("MC9S08(RC/RD/RE)(8/16)"));
    char text[kDeviceTextBytes];
    QCOMPARE(QString(device_name(protocol_number(Protocol::KinetisOld), info, '\n', text)), QString("Kinetis - Old version of protocol."));
    // Another protocol, a null buffer and a size of zero all return 0 characters.
    QCOMPARE(kinetis_description(text, sizeof text, protocol_number(Protocol::S08), &info, ' '), 0);
    QCOMPARE(kinetis_description(nullptr, 10, protocol_number(Protocol::Kinetis), &info, ' '), 0);
    QCOMPARE(kinetis_description(text, 0, protocol_number(Protocol::Kinetis), &info, ' '), 0);
    // Ten bytes hold nine characters and the terminator. The return value is the length actually
    // stored, not the length the full text would have had, as snprintf would report.
    QCOMPARE(kinetis_description(text, 10, protocol_number(Protocol::KinetisOld), &info, ' '), 9); // cut to the buffer
    QCOMPARE(QString(text), QString("Kinetis -"));
}

void TestMaster::kinetisDecoding_data()
{
    QTest::addColumn<uint>("sdid");
    QTest::addColumn<QString>("fields");
    QTest::addColumn<QString>("description");
    // The digits of 0x21002005 from the top: family 2, subfamily 1, series 0. Further down, the 2
    // is the revision and the final 5 the pin code for 64 pins. SRAM stays at -1 for this series.
    QTest::newRow("K, USB, tamper") << 0x21002005u << "series 0 family 2 sub 1 sram -1 pin 5 rev 2"
                                    << "Kinetis K21 [USB tamper detect]  SDID: 0x21002005 [K] rev:2  Package: 64-pin.";
    // The SRAM code is a power of two times half a kilobyte: 6 gives 0.5 x 64 = 32 kB, and the
    // rows below show 1 as 1 kB and 0 as 0.5 kB.
    QTest::newRow("L, USB, advanced analog")
        << 0x25160005u << "series 1 family 2 sub 5 sram 6 pin 5 rev 0"
        << "Kinetis L25 [USB advanced analog]  SDID: 0x25160005 [K] rev:0  SRAM: 32 kB  Package: 64-pin.";
    // The upper half of the SDID is zero, so family and subfamily say nothing and the name has to
    // come from the lower 16 bits.
    QTest::newRow("K, first generation")
        << 0x00000123u << "series 0 family 0 sub 0 sram -1 pin 3 rev 0"
        << "K3x Family or K1x/K6x Family (with tamper)  SDID:0x00000123 [K] rev:0  Package: 44-pin.";
    // The low half is laid out differently in this series: 1F02 gives SRAM code 1, revision 15 and
    // pin code 2, while in the K row the same top digit is the revision.
    QTest::newRow("M, 3 AFE") << 0x13301F02u << "series 3 family 1 sub 3 sram 1 pin 2 rev 15"
                              << "Kinetis M13 [without LCD 3 AFE enabled]  SDID: 0x13301F02 [K] rev:15  SRAM: 1 kB  "
                                 "Package: 32-pin.";
    // Family 9 and subfamily 10 are printed in decimal one after the other, giving L910.
    QTest::newRow("L, family out of the tables")
        << 0x9A100000u << "series 1 family 9 sub 10 sram 0 pin 0 rev 0"
        << "Kinetis L910  SDID: 0x9A100000 [K] rev:0  SRAM: 0.5 kB  Package: 16-pin.";
    QTest::newRow("series 2") << 0x00200000u << "series 2 family -1 sub -1 sram -1 pin -1 rev 4294967295"
                              << "Kinetis - Unknown version.";
    // The fields stay undecoded as for series 2, but this series has a name of its own, so a full
    // description appears with the unknown parts spelled out.
    QTest::newRow("series 5") << 0x00500000u << "series 5 family -1 sub -1 sram -1 pin -1 rev 4294967295"
                              << "Kinetis Wxx  SDID: 0x00500000 [K] rev:4294967295  SRAM: Unknown  Package: Unknown.";
}

void TestMaster::kinetisDecoding()
{
    QFETCH(uint, sdid);
    QFETCH(QString, fields);
    QFETCH(QString, description);
    Bench b;
    b.line.arrive(10, kinetis_reply(sdid));
    QCOMPARE(b.m.read_mcu_info(), 0);
    const McuInfo &i = b.m.mcuInfo;
    QCOMPARE(QString("series %1 family %2 sub %3 sram %4 pin %5 rev %6")
                 .arg(i.series_id)
                 .arg(i.family_id)
                 .arg(i.subfamily_id)
                 .arg(i.sram_size_id)
                 .arg(i.pin_id)
                 .arg(i.revision),
             fields);
    QCOMPARE(QString(b.m.device_name(i, ' ')), description);
}

// Byte k of the file is k & 0xFF, so an expected value follows from the address. Area 6 is the
// vector area, -1 means no area, and flag 1 marks a loaded byte.
void TestMaster::imagePlacement_data()
{
    QTest::addColumn<uint>("protocol");
    QTest::addColumn<uint>("blockStart");
    QTest::addColumn<uint>("blockEnd");
    QTest::addColumn<uint>("userTable");
    QTest::addColumn<int>("fileSize");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("places"); // "address=area:value:flag"

    // Twenty bytes fill 0x00 to 0x13; 0x14 is the first one left at 0xFF with flag 0.
    QTest::newRow("20 bytes, block at 0") << 2u << 0u << 0xFBFFu << 0xFBC0u << 20 << 0
                                          << QStringList{"0=0:00:1", "13=0:13:1", "14=0:FF:0"};
    QTest::newRow("Kinetis block at 0x4000: the first 16 KiB are the vector area")
        << 9u << 0x4000u << 0x7FFFu << 0x7C00u << 0x8000 << 0
        << QStringList{"0=6:00:1", "3FFF=6:FF:1", "4000=0:00:1", "7FFF=0:FF:1"};
    // The last 16 bytes lie past the block and give -1, but what was placed before them stays in
    // the image, as 0x7FFF shows.
    QTest::newRow("Kinetis file longer than block 0") << 9u << 0x4000u << 0x7FFFu << 0x7C00u << 0x8010 << -1
                                                      << QStringList{"7FFF=0:FF:1"};
    // Address 0 is below the block, and for an 8-bit target the low addresses are not part of the
    // vector area either, so it belongs nowhere.
    QTest::newRow("8-bit block above 0 rejects the first chunk") << 2u << 0x1080u << 0xFBFFu << 0xFBC0u << 16 << -1
                                                                 << QStringList{"0=-1::"};
    QTest::newRow("8-bit above the user table: the vector area") << 2u << 0u << 0xFBFFu << 0xFBC0u << 0x10000 << 0
                                                                 << QStringList{"FBFF=0:FF:1", "FC00=6:00:1", "FFFF=6:FF:1"};
    QTest::newRow("nothing loaded") << 9u << 0x4000u << 0x7FFFu << 0x7C00u << 0 << 0 << QStringList{"0=6:FF:0"};
    // A chunk whose first byte is in the block but whose last would pass the area's 4 MiB.
    QTest::newRow("chunk passing the area's end") << 9u << 0x8u << 0x500000u << 0x100u << 0x400010 << -1
                                                  << QStringList{"3FFFFF=0:FF:1", "400008=-1::"};
}

void TestMaster::imagePlacement()
{
    QFETCH(uint, protocol);
    QFETCH(uint, blockStart);
    QFETCH(uint, blockEnd);
    QFETCH(uint, userTable);
    QFETCH(int, fileSize);
    QFETCH(int, result);
    QFETCH(QStringList, places);

    Bench b;
    set_target(b.m, protocol, {{blockStart, blockEnd}}, userTable, 0);
    QByteArray file(fileSize, 0);
    for (int i = 0; i < fileSize; ++i)
        file[i] = char(i);
    QCOMPARE(b.m.load_binary(reinterpret_cast<const uint8_t *>(file.constData()), file.size()), result);
    QCOMPARE(b.console.err, QByteArray(result ? "Address out of range \n" : ""));
    for (const QString &p : places) {
        // A place such as "14=0:FF:0" reads: address 0x14, expected in area 0, value FF, flag 0.
        const uint32_t a = p.section('=', 0, 0).toUInt(nullptr, 16);
        const QStringList want = p.section('=', 1).split(':');
        const int area = b.m.find_area(a);
        QCOMPARE(area, want[0].toInt());
        if (area < 0)
            continue;
        // Offsets count from the start of the area, not from 0. With a block at 0x8, address
        // 0x3FFFFF is offset 0x3FFFF7, and the area's 4 MiB end at 0x400007.
        const uint32_t off = a - b.m.mcuInfo.block_start[area];
        QCOMPARE(QString("%1").arg(uint(b.m.flashImage.byte(area, off)), 2, 16, QChar('0')).toUpper(), want[1]);
        QCOMPARE(int(b.m.flashImage.flag(area, off)), want[2].toInt());
    }
}

// Rows give the target, a file and an optional hole in it, then the table expected at the user
// address. Flag 2 marks bytes placed by the redirection, 1 bytes from the file and 0 untouched
// ones.
void TestMaster::redirection_data()
{
    QTest::addColumn<uint>("protocol");
    QTest::addColumn<uint>("blockStart");
    QTest::addColumn<uint>("blockEnd");
    QTest::addColumn<uint>("userTable");
    QTest::addColumn<uint>("origTable");
    QTest::addColumn<int>("fileSize");
    QTest::addColumn<uint>("gapFrom");   // the file's bytes from here on
    QTest::addColumn<int>("gapBytes");   // are left out of the image
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("table");   // hex at U: first bytes, "...", last bytes
    QTest::addColumn<int>("tableFlag");   // of the first and last byte
    QTest::addColumn<int>("tableBytes");  // after which the flag is that of the file
    QTest::addColumn<QString>("out");

    // File byte k is k & 0xFF, so the vector at 0xFFFE holds FE FF.
    const QString skipped = "The S19 image also contains redirected vectors. The automatic redirection is skipped now.";
    // From 0xFFDC to 0xFFFF there are 36 bytes, or 18 vectors. Each becomes a three-byte jump,
    // opcode 0xCC and the address, so 8 data bytes + 54 make 62. The vector at 0xFFFE comes first
    // and the one at 0xFFDC last.
    QTest::newRow("1 HC08, 18 vectors from the top, data bytes first")
        << 1u << 0u << 0xFBFFu << 0xFB00u << 0xFFDCu << 0x10000 << 0u << 0 << 0
        << "9D 45 00 12 34 56 78 9A CC FE FF CC FC FD ... CC DC DD" << 2 << 62 << "";
    QTest::newRow("3 large HC08, data bytes first as for 1")
        << 3u << 0u << 0xFBFFu << 0xFB00u << 0xFFDCu << 0x10000 << 0u << 0 << 0
        << "9D 45 00 12 34 56 78 9A CC FE FF CC FC FD ... CC DC DD" << 2 << 62 << "";
    // The file already covers the user table, so nothing is moved. tableBytes is 0, and the test
    // then checks that the original vectors are still marked as loaded.
    QTest::newRow("10 large S08, already redirected, 3-byte entries")
        << 10u << 0u << 0x7FFFu << 0x7000u << 0xFFC0u << 0x10000 << 0u << 0 << 0 << "" << 2 << 0 << skipped;
    // 0xFFC0 to 0xFFFF holds 32 vectors, 96 bytes as jumps, exactly the size of the hole cut at
    // 0x7000.
    QTest::newRow("10 large S08 into a gap: 32 vectors from the top, no data bytes")
        << 10u << 0u << 0x7FFFu << 0x7000u << 0xFFC0u << 0x10000 << 0x7000u << 96 << 0
        << "CC FE FF CC FC FD ... CC C2 C3 CC C0 C1" << 2 << 96 << "";
    // This protocol keeps plain two-byte vectors, so the table is 64 bytes, 0xFBC0 to 0xFBFF. The
    // notice has line breaks around it here, unlike in the other rows.
    QTest::newRow("2 S08, already redirected")
        << 2u << 0u << 0xFBFFu << 0xFBC0u << 0xFFC0u << 0x10000 << 0u << 0 << 0 << "C0 C1 C2 ... FE FF" << 1 << 64
        << "\n" + skipped + "\n";
    QTest::newRow("2 S08, no original vector above 0xFFFE")
        << 2u << 0u << 0xFBFFu << 0xFBC0u << 0xFFFFu << 0x10000 << 0u << 0 << 0 << "C0 C1 ... FE FF" << 1 << 64
        << "";
    // 4E F9 is the processor's jump to a 32-bit address. The four bytes of the vector follow it,
    // so 256 entries take 1536 bytes and the last one ends with the bytes from 0x3FC to 0x3FF.
    QTest::newRow("4 ColdFire, V = 0x400: 256 entries of 6 bytes")
        << 4u << 0x400u << 0x1FFFFu << 0x1F000u << 0x400u << 0x2000 << 0u << 0 << 0
        << "4E F9 00 01 02 03 4E F9 ... FC FD FE FF" << 2 << 1536 << "";
    QTest::newRow("4 ColdFire, V = 0: nothing done")
        << 4u << 0x400u << 0x1FFFFu << 0x1F000u << 0u << 0x2000 << 0u << 0 << 0 << "FF FF ... FF FF" << 0 << 1536
        << "";
    // Plain four-byte vectors: 256 of them are copied unchanged from address 0 to the user table.
    QTest::newRow("9 Kinetis, 1024 bytes to U")
        << 9u << 0x4000u << 0x3FFFFu << 0x3F800u << 0u << 0x20000 << 0u << 0 << 0 << "00 01 02 ... FE FF" << 2
        << 1024 << "";
    // One complete group of four loaded bytes at the user table is enough to count as already
    // redirected. The next two rows mark the limits: the last group alone also counts, three bytes
    // of the first do not.
    QTest::newRow("9 Kinetis, file already holds U")
        << 9u << 0x4000u << 0x3FFFFu << 0x20000u << 0u << 0x20004 << 0u << 0 << 0 << "00 01 02 03" << 1 << 4
        << skipped;
    QTest::newRow("9 Kinetis, the image holds only U's last group")
        << 9u << 0x4000u << 0x3FFFFu << 0x20000u << 0u << 0x20400 << 0x20000u << 0x3FC << 0 << "" << 1 << 0
        << skipped;
    QTest::newRow("9 Kinetis, three bytes of U's first group: copied")
        << 9u << 0x4000u << 0x3FFFFu << 0x20000u << 0u << 0x20003 << 0u << 0 << 0 << "00 01 02 ... FE FF" << 2
        << 1024 << "";
    QTest::newRow("9 Kinetis, nothing loaded: written, not flagged")
        << 9u << 0x4000u << 0x3FFFFu << 0x3F800u << 0u << 0 << 0u << 0 << 0 << "FF FF ... FF FF" << 0 << 1024 << "";
    QTest::newRow("user table in no area")
        << 9u << 0x4000u << 0x3FFFFu << 0x50000u << 0u << 0x1000 << 0u << 0 << -1 << "" << 0 << 0 << "";
    // The area starts at 0x4000 and spans 4 MiB, so it ends at 0x403FFF. A table of 1024 bytes at
    // 0x403F00 starts inside it but would run past that end, although the block itself is longer.
    QTest::newRow("table past the area's end")
        << 9u << 0x4000u << 0x7FFFFFu << 0x403F00u << 0u << 0x1000 << 0u << 0 << -1 << "" << 0 << 0 << "";
}

void TestMaster::redirection()
{
    QFETCH(uint, protocol);
    QFETCH(uint, blockStart);
    QFETCH(uint, blockEnd);
    QFETCH(uint, userTable);
    QFETCH(uint, origTable);
    QFETCH(int, fileSize);
    QFETCH(uint, gapFrom);
    QFETCH(int, gapBytes);
    QFETCH(int, result);
    QFETCH(QString, table);
    QFETCH(int, tableFlag);
    QFETCH(int, tableBytes);
    QFETCH(QString, out);

    Bench b;
    set_target(b.m, protocol, {{blockStart, blockEnd}}, userTable, origTable);
    const uint8_t data[8] = {0x9D, 0x45, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A};
    // set_target skips the identification that would deliver these bytes, so they are put in by
    // hand. Eight recognisable values let the HC08 rows show where they were copied.
    std::copy(data, data + 8, b.m.mcuInfo.bootloader_data);
    QByteArray file(fileSize, 0);
    for (int i = 0; i < fileSize; ++i)
        file[i] = char(i);
    QCOMPARE(b.m.load_binary(reinterpret_cast<const uint8_t *>(file.constData()), file.size()), 0);
    // A binary file has no holes, so the hole is made afterwards by resetting the bytes to 0xFF
    // and unused. With gapBytes 0 the loop does not run.
    for (uint32_t a = gapFrom; a < gapFrom + uint32_t(gapBytes); ++a) {
        const int e = b.m.find_area(a);
        b.m.flashImage.set(e, a - b.m.mcuInfo.block_start[e], 0xFF, FlagUnused);
    }
    // Mind the order: original table first, then the user table, the reverse of set_target.
    QCOMPARE(b.m.redirect_vectors(origTable, userTable), result);
    QCOMPARE(QString::fromLatin1(b.console.out), out);
    // A byte of an original entry in the vector area.
    const uint32_t vector = protocol == 4 || protocol == 8 || protocol == 9 ? 0x3FF : 0xFFFE;
    if (result != 0 || tableBytes == 0) {
        if (result == 0) // left as loaded
            QCOMPARE(int(b.m.flashImage.flag(kVectorArea, vector)), 1);
        return;
    }
    const int area = b.m.find_area(userTable);
    const uint32_t u = userTable - b.m.mcuInfo.block_start[area];
    QByteArray got;
    for (int i = 0; i < tableBytes; ++i)
        got += char(b.m.flashImage.byte(area, u + uint32_t(i)));
    const QStringList parts = table.split(" ... ");
    // The text before the dots fixes how many leading bytes are compared; the text after them is
    // matched against the end of the table, which would reveal a wrong table length.
    QCOMPARE(hex_of(got.left(hex(qPrintable(parts[0])).size())), parts[0]);
    if (parts.size() > 1)
        QCOMPARE(hex_of(got.right(hex(qPrintable(parts[1])).size())), parts[1]);
    QCOMPARE(int(b.m.flashImage.flag(area, u)), tableFlag);
    QCOMPARE(int(b.m.flashImage.flag(area, u + uint32_t(tableBytes) - 1)), tableFlag);
    if (tableFlag == 2) // the originals leave the vector area
        QCOMPARE(int(b.m.flashImage.flag(kVectorArea, vector)), 0);
    // The byte just past the table must keep the state the file gave it. In the first HC08 row
    // that is 0xFB3E, inside the file, so 1; in the plain Kinetis row it is 0x3FC00, beyond the
    // 0x20000 bytes loaded, so 0.
    if (tableFlag == 2)
        QCOMPARE(int(b.m.flashImage.flag(area, u + uint32_t(tableBytes))),
                 u + uint32_t(tableBytes) + b.m.mcuInfo.block_start[area] < uint32_t(fileSize) ? 1 : 0);
}

// Areas span up to 4 MiB, but memory is taken in pages as bytes are set. Loading 128 KiB and
// redirecting the vectors may use four pages at most, and clearing gives them all back.
void TestMaster::imageStaysSmall()
{
    Bench b;
    set_target(b.m, protocol_number(Protocol::Kinetis), {{0x4000, 0x3FFFF}}, 0x3F800, 0);
    QByteArray file(128 * 1024, 0x5A);
    QCOMPARE(b.m.load_binary(reinterpret_cast<const uint8_t *>(file.constData()), file.size()), 0);
    QCOMPARE(b.m.redirect_vectors(0, 0x3F800), 0);
    QVERIFY2(b.m.flashImage.pages() <= 4, qPrintable(QString::number(b.m.flashImage.pages())));
    b.m.clear_image();
    QCOMPARE(b.m.flashImage.pages(), 0);
    // With no page left, reads must still work and return the defaults, 0xFF and unused.
    QCOMPARE(int(b.m.flashImage.byte(0, 0x100)), 0xFF);
    QCOMPARE(int(b.m.flashImage.flag(0, 0x100)), 0);
}

void TestMaster::hookReset_data()
{
    QTest::addColumn<QByteArray>("arrivals"); // one byte every 100 ms from 100 ms
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("echo");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    // The heading names 20 s, then the counter runs from 19 down to 0, twenty texts that overwrite
    // each other through the carriage return.
    QString countdown = "Waiting for HC(S)08 reset ACK (timeout: 20s)...\n";
    for (int n = 19; n >= 0; --n)
        countdown += QString("\rWaiting for HC(S)08/ColdFire/Kinetis reset ACK (timeout: %1s)...").arg(n);
    QTest::newRow("silence") << QByteArray() << -1 << "" << countdown + "\n"
                             << "Error receiving reset ACK - TIMEOUT.\n";
    // 0x00 and 0x7E are reported and skipped. 0xF8 is accepted as a distorted acknowledge and is
    // echoed exactly as received, not as 0xFC.
    QTest::newRow("noise, then an off-key acknowledge")
        << hex("00 7E F8") << 1 << "F8"
        << "Waiting for HC(S)08 reset ACK (timeout: 20s)...\nreceived 0x00 (ignoring).\nreceived 0x7e "
           "(ignoring).\nreceived 0xf8 (off-key).\n"
        << "";
    QTest::newRow("good") << hex("FC") << 1 << "FC"
                          << "Waiting for HC(S)08 reset ACK (timeout: 20s)...\nreceived 0xfc (good).\n" << "";
}

void TestMaster::hookReset()
{
    QFETCH(QByteArray, arrivals);
    QFETCH(int, result);
    QFETCH(QString, echo);
    QFETCH(QString, out);
    QFETCH(QString, err);
    Bench b;
    for (int i = 0; i < arrivals.size(); ++i)
        b.line.arrive(100 * (i + 1), arrivals.mid(i, 1));
    QCOMPARE(b.m.hook_reset(), result);
    QCOMPARE(written(b.line), echo);
    QCOMPARE(QString::fromLatin1(b.console.out), out);
    QCOMPARE(QString::fromLatin1(b.console.err), err);
    // The first second is usually a partial one, so twenty second changes take somewhere between
    // 19 and 20 s, plus the length of one read.
    if (result < 0) // counted by the wall clock's second changes
        QVERIFY2(b.elapsed() > 19000 && b.elapsed() <= 20600, qPrintable(QString::number(b.elapsed())));
}

void TestMaster::calibrate_data()
{
    QTest::addColumn<int>("wrongAt");  // ms of a 0x55, or 0
    QTest::addColumn<int>("ackAt");    // ms of the 0xFC, or 0
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("pulses");
    QTest::addColumn<QString>("err");
    // Silence ends after a fixed number of pulses, 21, with an error and -1.
    QTest::newRow("silence: 21 pulses") << 0 << 0 << -1 << 21
                                        << "\nThe maximum attemps reached to try calibrate clocks. Try again with "
                                           "diffrent baudrate settings.\n";
    // About half a second of listening precedes a pulse, so the third goes out near 1500 ms, ahead
    // of the 0x55 at 1600. A wrong answer is reported but does not end the attempt: a fourth pulse
    // follows, and then the 0xFC at 2200 succeeds.
    QTest::newRow("wrong after the third, good after the fourth")
        << 1600 << 2200 << 1 << 4 << "Wrong calibrate response (0x55, must be 0xfc). Target is not calibrated.\n";
    // The programmer listens before it sends its first pulse, so an early acknowledge means no
    // pulse at all.
    QTest::newRow("answered at once") << 0 << 100 << 1 << 0 << "";
}

void TestMaster::calibrate()
{
    QFETCH(int, wrongAt);
    QFETCH(int, ackAt);
    QFETCH(int, result);
    QFETCH(int, pulses);
    QFETCH(QString, err);
    Bench b;
    if (wrongAt)
        b.line.arrive(wrongAt, hex("55"));
    if (ackAt)
        b.line.arrive(ackAt, hex("FC"));
    QCOMPARE(b.m.calibrate_speed(), result);
    // A pulse shows up on the line as a single zero byte, so n pulses must read as n times "00".
    QCOMPARE(written(b.line), QStringList(QVector<QString>(pulses, "00").toList()).join(' '));
    QCOMPARE(QString::fromLatin1(b.console.err), err);
    if (pulses > 0)
        QVERIFY(b.console.out.contains(QString("\rCalibration break pulse sent. Count: %1 ").arg(pulses).toLatin1()));
    // The closing line break ends the progress line, so it is expected only if a pulse was counted
    // there.
    if (result == 1)
        QCOMPARE(b.console.out.endsWith('\n'), pulses > 0);
}

void TestMaster::goneLine_data()
{
    QTest::addColumn<QString>("wait");
    QTest::addColumn<int>("minMs");
    QTest::addColumn<int>("maxMs");
    // Limits the calls to the port. A loop spinning on a dead line would make far more; 200 calls
    // in about 20 s allow one per 100 ms on average.
    QTest::addColumn<int>("maxCalls");
    QTest::addColumn<QString>("err");
    // Counted by the wall clock's second changes: reads that sleep.
    QTest::newRow("reset wait") << "reset" << 19000 << 20600 << 200 << QString(mtext::kResetAckTimeout);
    // The first read sleeps out its 501 ms; the pulse then fails at once.
    QTest::newRow("calibration") << "calibrate" << 501 << 600 << 10 << QString(mtext::kCantSendTrimPulse);
}

// An adapter pulled out before the wait: it ends by its own rule, asleep.
void TestMaster::goneLine()
{
    QFETCH(QString, wait);
    QFETCH(int, minMs);
    QFETCH(int, maxMs);
    QFETCH(int, maxCalls);
    QFETCH(QString, err);
    Bench b;
    Unplug unplug(b.clock);
    // Wraps the usual fake port, so the line behaves as before until unplug.gone is set. The
    // return code of the inner opener is passed on unchanged.
    b.m.set_port_opener([&](const std::string &name, int baud, PortIo **out) {
        PortIo *inner = nullptr;
        const int rc = fake_opener(b.line)(name, baud, &inner);
        *out = new UnpluggedPort(inner, unplug);
        return rc;
    });
    // The bench has already opened the bare fake port; opening again is what puts the wrapper in
    // use.
    QVERIFY(b.m.open_port("COM3", 115200));
    // Set after opening, because the case to test is a line that disappears from an open port.
    unplug.gone = true;
    const int64_t t0 = b.elapsed();
    // Both waits must return -1 by themselves; the time, call and message checks below then show
    // how they ended.
    QCOMPARE(wait == "reset" ? b.m.hook_reset() : b.m.calibrate_speed(), -1);
    const int64_t ms = b.elapsed() - t0;
    QVERIFY2(ms >= minMs && ms <= maxMs, qPrintable(QString("%1 ms").arg(ms)));
    QVERIFY2(unplug.calls <= maxCalls, qPrintable(QString("%1 calls").arg(unplug.calls)));
    QCOMPARE(QString::fromLatin1(b.console.err), err);
}

// Runs with a core application and needs no display. The moc output is included below because the
// Q_OBJECT class is defined in a .cpp file, not in a header.
QTEST_GUILESS_MAIN(TestMaster)
#include "test_master.moc"
