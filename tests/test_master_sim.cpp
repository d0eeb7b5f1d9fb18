// The Master programmer against the simulated bootloader: the erase,
// program and verify loops in virtual time, and whole Master downloads
// through torvane-flash and a real pseudo-terminal, one per target preset.
#include <QtTest>

#include <memory>

#include "master/master_texts.h"
#include "master_bench.h"
#include "message_log.h"
#include "model_port.h"
#include "sim/devsim.h"
#include "sim/master_bootloader.h"
#include "sim/state_dir.h"
#include "sim_device.h"
#include "test_bytes.h"

using namespace torvane;

namespace {

// Drives a MasterMotor in-process against a MasterBootloader through a ModelPort, with one
// VirtualClock shared by the port and the programmer, so timeouts cost no real time. A test fills
// in target and faults first, then calls power() or start(), since the device is built from them
// there. Member order matters: log takes m in its initializer, so it is declared after it.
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

    // Defaults for a protocol 9 target with CRC and read-back. There are no blocks yet, so each
    // test supplies its own before power().
    ModelBench()
    {
        target.name = "test";
        target.protocol = 9;
        target.crc = true;
        target.read = true;
        target.version = "T";
        target.user_table = 0x3F800;
    }
    // Closes the line while port and dev still exist, as the destructor body runs before the
    // members are destroyed. The handle pointer is cleared too, because it refers to a member of
    // this bench.
    ~ModelBench()
    {
        m.close_port();
        m.port_handle = nullptr;
    }
    // Opens the line and releases the target into its bootloader.
    bool power()
    {
        // The device comes first because the port is built on a reference to it. The clock and
        // opener are then set before open_port(), which needs both to reach the model instead of a
        // real line.
        dev.reset(new sim::MasterBootloader(target, faults, nullptr));
        port.reset(new ModelPort(clock, *dev));
        m.set_clock(&clock);
        m.set_port_opener(model_opener(*port));
        m.port_handle = &handle;
        if (!m.open_port("COM3", 115200))
            return false;
        // The reset is released at the port's current virtual time, and only once the line is
        // open, so the programmer is already connected when the bootloader starts.
        dev->release_reset(sim::BootMode::Loader, port->ms());
        return true;
    }
    // Brings the bootloader up to identification, as a download does.
    bool start() { return power() && m.hook_reset() == 1 && m.calibrate_speed() == 1 && m.read_mcu_info() == 0; }
    // Returns the device's recorded requests whose first letter occurs in kinds, in the order
    // recorded. With "EW", "E 00001000" and "W 00001000 64" are kept and "R 00001000 64" is
    // dropped.
    QStringList requests(const QString &kinds) const
    {
        QStringList out;
        for (const std::string &r : dev->requests())
            if (kinds.contains(QChar(r[0])))
                out << QString::fromStdString(r);
        return out;
    }
    // Turns a target address into an offset in the block that contains it: with a block at 0x1000,
    // address 0x1234 reads index 0x234. An address outside the blocks gives 0, which cannot be
    // told from a stored 0, so callers stay inside them.
    uint8_t flash_at(uint32_t a) const
    {
        for (size_t i = 0; i < target.blocks.size(); ++i)
            if (a >= target.blocks[i].start && a <= target.blocks[i].end)
                return dev->flash(i)[a - target.blocks[i].start];
        return 0;
    }
};

// One run of the erase, program and verify loops: the target, the image,
// the bootloader's faults, and what the run must show.
struct LoopCase {
    struct Bytes {
        uint32_t from, to; // inclusive
        int value;         // -1: each address's low byte
    };
    int protocol = 9;
    bool read = true;
    uint32_t sdid = 0;
    std::vector<sim::MasterBlock> blocks;
    std::vector<Bytes> image;
    sim::MasterFaults faults;
    int result = 0;
    // Compared in each run, also when left empty: a row that expects success thereby demands that
    // nothing is written to the error output.
    QString err;
    QString kinds; // the requests of these kinds must be `requests`
    QStringList requests;
    // Checked apart from the exact list above, for rows where a hundred refused requests would be
    // too long to write out.
    QMap<QChar, int> counts; // so many requests of a kind
    QStringList shown, notShown;
    QList<QPair<QString, int>> shownTimes;
    // Because empty means unchecked, a row cannot use this to demand that no signal is sent.
    QStringList signalled; // empty: not checked

    // The setters return the case itself, so that a whole table row can be written as one chained
    // expression. Starting from a shared case such as kinetis(), later calls override or extend
    // its settings.
    LoopCase &target(int p, uint32_t s, bool r = true)
    {
        protocol = p;
        sdid = s;
        read = r;
        return *this;
    }
    // The order of the calls gives the block numbers that appear in the expected texts, starting
    // at 0.
    LoopCase &block(uint32_t start, uint32_t end, uint32_t erase, uint32_t write)
    {
        blocks.push_back({start, end, erase, write});
        return *this;
    }
    // Ranges add up, and gaps between them stay unloaded in the image. With the default value,
    // address 0x1234 holds 0x34, so a byte that lands at a neighbouring address is noticed.
    LoopCase &bytes(uint32_t from, uint32_t to, int value = -1)
    {
        image.push_back({from, to, value});
        return *this;
    }
    // Takes a plain function pointer, so the lambdas passed here must not capture anything.
    // Repeated calls change the same faults object and so add up.
    LoopCase &fault(void (*set)(sim::MasterFaults &))
    {
        set(faults);
        return *this;
    }
    // Expects prg_mem() to return -1 with exactly this error text. An empty text therefore means a
    // failure that prints nothing to the error output.
    LoopCase &fails(const QString &text)
    {
        result = -1;
        err = text;
        return *this;
    }
    // Sets one exact, ordered list for the given kinds; a second call replaces the first. Requests
    // of other kinds are not looked at, so "E" leaves the writes unchecked.
    LoopCase &sends(const QString &k, const QStringList &list)
    {
        kinds = k;
        requests = list;
        return *this;
    }
    // Keeps one count per kind, so calls for different kinds can be combined. A count of 0 demands
    // that no such request reached the device.
    LoopCase &sends(char kind, int n)
    {
        counts[QChar(kind)] = n;
        return *this;
    }
    LoopCase &shows(const QString &text, int times = 0) // 0: at least once
    {
        if (times)
            shownTimes << qMakePair(text, times);
        else
            shown << text;
        return *this;
    }
    LoopCase &hides(const QString &text)
    {
        notShown << text;
        return *this;
    }
    LoopCase &reports(const QStringList &lines)
    {
        signalled = lines;
        return *this;
    }
};

// The default faults with those `set` changes.
sim::MasterFaults with(void (*set)(sim::MasterFaults &))
{
    sim::MasterFaults f;
    set(f);
    return f;
}

// Protocol 9 with CRC and read-back, one block 0x1000-0x3FFFF, erase 512, write 64.
LoopCase kinetis()
{
    return LoopCase().block(0x1000, 0x3FFFF, 512, 64);
}
// MC9S08AC(8/16), protocol 2 without CRC: 0xFFBC-0xFFBE are never compared.
LoopCase s08ac()
{
    return LoopCase().target(2, 0x012).block(0x8000, 0xFFCF, 512, 64).bytes(0xFFB0, 0xFFBF);
}

} // namespace

// Lets Qt store these types in a QVariant, which addColumn and QFETCH rely on. The macro has to
// stand outside any namespace, so it comes after the anonymous one is closed.
Q_DECLARE_METATYPE(LoopCase)
Q_DECLARE_METATYPE(torvane::sim::MasterFaults)

class TestMasterSim : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs the slots by name: it calls loops_data() first and then runs loops() once for
    // each row. Renaming one of a pair without the other breaks the link.
    void loops_data();
    void loops();
    void masterRun_data();
    void masterRun();
    void unknownVersion_data();
    void unknownVersion();
    void masterDownload_data();
    void masterDownload();
};

void TestMasterSim::loops_data()
{
    QTest::addColumn<LoopCase>("c");
    const QString erased = "\rMemory is erased.                              \n";
    const QString notErased = "\rMemory is NOT erased.\n";
    const QString row1000 = "\rMemory programming block 0: W 0x00001000 0%";

    // The range lies inside the one 512-byte unit 0x1200-0x13FF, hence a single request, sent with
    // the unrounded start address. The end printed by erase_area is exclusive: 0x1301 for a last
    // byte at 0x1300.
    QTest::newRow("one erase for 0x1234-0x1300 at 512")
        << kinetis().bytes(0x1234, 0x1300).sends("E", {"E 00001234"}).shows("erase_area: 0x00001234-0x00001301\n")
               .shows("\rMemory block 0 erasing: E 0x00001234 0%").shows(erased);
    // The range touches five 512-byte units, so the requests step through 0%, 25%, 50%, 75% and
    // 100%. Counting from the image start would give 0x1200 only 0x100 of 0x800 bytes, or 12%.
    QTest::newRow("erase progress counts whole erase blocks, the first one too")
        << kinetis().bytes(0x1100, 0x18FF)
               .sends("E", {"E 00001100", "E 00001200", "E 00001400", "E 00001600", "E 00001800"})
               .shows("E 0x00001100 0%").shows("E 0x00001200 25%").shows("E 0x00001600 75%")
               .shows("E 0x00001800 100%");
    // The image has 205 bytes. Before the write at 0x1240, 12 are done (5%), at 0x1280 it is 76
    // (37%), and at 0x1300 it is 204 (99%). Only the first and last rows are shorter than 64
    // bytes.
    QTest::newRow("programming progress counts image bytes, rows cut to the image")
        << kinetis().bytes(0x1234, 0x1300)
               .sends("W", {"W 00001234 12", "W 00001240 64", "W 00001280 64", "W 000012c0 64", "W 00001300 1"})
               .shows("W 0x00001234 0%").shows("W 0x00001240 5%").shows("W 0x00001280 37%")
               .shows("W 0x00001300 99%");
    // The two pieces share the row 0x1000-0x103F and are sent as one span from the first loaded
    // byte to the last: 0x1030 - 0x1010 + 1 = 33. The hole at 0x1014-0x102F goes along in it.
    QTest::newRow("one write of 33 bytes for a 64-byte row")
        << kinetis().bytes(0x1010, 0x1013).bytes(0x1030, 0x1030).sends("W", {"W 00001010 33"})
               .shows("\rMemory programming block 0: W 0x00001010 0%");
    QTest::newRow("a single byte: one erase, one write of 1")
        << kinetis().bytes(0x2345, 0x2345).sends("EW", {"E 00002345", "W 00002345 1"});
    QTest::newRow("bytes of 0xFF are written like any other")
        << kinetis().bytes(0x2000, 0x203F, 0xFF).sends("EW", {"E 00002000", "W 00002000 64"});

    // Together with the next row this pins the limit of 100 tries for one erase. Both send 100
    // requests, but here the last one is acknowledged, while there it is refused too.
    QTest::newRow("erase refused 99 times, then acknowledged")
        << kinetis().bytes(0x1234, 0x1300).fault([](sim::MasterFaults &f) { f.refuse_requests = 99; }).sends('E', 100);
    QTest::newRow("erase refused 100 times")
        << kinetis().bytes(0x1234, 0x1300).fault([](sim::MasterFaults &f) { f.refuse_requests = 100; })
               .fails("Can't erase block 0 at address 0x00001234\n").sends('E', 100).sends('W', 0)
               .shows("\n" + notErased).hides("Memory is erased").reports({"status 4 0"});
    QTest::newRow("write refused 99 times, then acknowledged: one attempt")
        << kinetis().bytes(0x1000, 0x103F).fault([](sim::MasterFaults &f) { f.refuse_writes = 99; })
               .sends('W', 100).shows(row1000, 1);
    // The first attempt uses up its 100 requests and the second succeeds at once, giving 101. The
    // row text is printed once per attempt, so its count tells attempts apart from repeated
    // requests.
    QTest::newRow("write refused 100 times: a second attempt")
        << kinetis().bytes(0x1000, 0x103F).fault([](sim::MasterFaults &f) { f.refuse_writes = 100; })
               .sends('W', 101).shows(row1000, 2);
    // 0x1000-0x112B is 300 bytes in one 512-byte row. The attempts fail before a W request is
    // recorded at the device, so only the ten progress texts show that they took place.
    QTest::newRow("a row of 300 bytes fails all ten attempts")
        << LoopCase().block(0x1000, 0x3FFFF, 512, 512).bytes(0x1000, 0x112B)
               .fails("Can't program block 0 at address 0x00001000\n").sends('W', 0).shows(row1000, 10)
               .reports({"status 4 0"});

    // A read-back that cannot be read repeats the whole row, write included, as the W R W R order
    // shows. A readable reply with a differing byte is another matter and ends in the verification
    // error tested further down.
    QTest::newRow("a read-back with a wrong CRC word: the row is tried again")
        << kinetis().bytes(0x1000, 0x103F).fault([](sim::MasterFaults &f) { f.bad_crc_reads = 1; })
               .sends("WR", {"W 00001000 64", "R 00001000 64", "W 00001000 64", "R 00001000 64"})
               .shows(row1000, 2);
    QTest::newRow("read-backs with wrong CRC words on all ten attempts")
        << kinetis().bytes(0x1000, 0x103F).fault([](sim::MasterFaults &f) { f.bad_crc_reads = 10; })
               .fails("Can't read block 0 at address 0x00001000\n").sends('W', 10).sends('R', 10)
               .hides("programmed");
    // 256 bytes make four rows of 64. The signal precedes each read-back, so the last row, 0x10C0,
    // reports 75 and the final 100 comes after the loop.
    QTest::newRow("progress before each read-back")
        << kinetis().bytes(0x1000, 0x10FF).sends('R', 4).shows("\rMemory reading block 0:     R 0x000010C0 75%")
               .shows("\rMemory block 0 programmed:              100%                     \n"
                      "\rMemory block 0 verified:                OK                    \n")
               .reports({"status 4 0", "status 2 0", "status 2 25", "status 2 50", "status 2 75", "status 2 100"});
    // The corrupted address would fail a comparison, so success here proves that none is made. The
    // signals go straight from erased to 100, without the steps in between.
    QTest::newRow("no read command: no reading, no comparison")
        << kinetis().target(9, 0, false).bytes(0x1000, 0x10FF)
               .fault([](sim::MasterFaults &f) { f.corrupt_read_address = 0x1010; })
               .sends('R', 0).hides("Memory reading").hides("verified").shows("Memory block 0 programmed")
               .reports({"status 4 0", "status 2 100"});

    // The run must succeed although the byte reads back wrong. The fault alters the reply and not
    // the flash, because loops() afterwards still finds the image's byte at this address.
    QTest::newRow("MC9S08AC(8/16): 0xFFBC is not compared")
        << s08ac().fault([](sim::MasterFaults &f) { f.corrupt_read_address = 0xFFBC; });
    QTest::newRow("MC9S08AC(8/16): 0xFFBE is not compared")
        << s08ac().fault([](sim::MasterFaults &f) { f.corrupt_read_address = 0xFFBE; });
    // With the 0xFFBF row this fixes both edges of the uncompared range. The fault flips the
    // lowest bit of the byte read, so 0xBB comes back as 0xBA.
    QTest::newRow("MC9S08AC(8/16): 0xFFBB is")
        << s08ac().fault([](sim::MasterFaults &f) { f.corrupt_read_address = 0xFFBB; })
               .fails("\nVerification failed at block 0, address 0xFFBB, image: [0xBB], MCU: [0xBA]\n");
    QTest::newRow("MC9S08AC(8/16): 0xFFBF is")
        << s08ac().fault([](sim::MasterFaults &f) { f.corrupt_read_address = 0xFFBF; })
               .fails("\nVerification failed at block 0, address 0xFFBF, image: [0xBF], MCU: [0xBE]\n")
               .hides("programmed");

    // Block 1 has a write size of 4, so its eight bytes take two writes. Block 0 has no image data
    // and must neither be touched nor mentioned.
    QTest::newRow("a block without image data is skipped")
        << kinetis().block(0x10000000, 0x1000FFFF, 1024, 4).bytes(0x10000010, 0x10000017)
               .sends("EW", {"E 10000010", "W 10000010 4", "W 10000014 4"}).hides("Memory block 0")
               .shows("\rMemory block 1 programmed:              100%                     \n");
    QTest::newRow("32-bit image up to the last block's end: nothing erased")
        << LoopCase().block(0x1000, 0x1FFF, 512, 64).bytes(0x1F00, 0x1FFF).fails("").sends("EW", {})
               .shows(notErased).reports({"status 4 0"});
    QTest::newRow("6-digit texts of long S08")
        << LoopCase().target(6, 0x00E).block(0x0, 0xFBFF, 512, 64).bytes(0x1000, 0x1003)
               .fault([](sim::MasterFaults &f) { f.corrupt_read_address = 0x1002; })
               .fails("\nVerification failed at block 0, address 0x001002, image: [0x02], MCU: [0x03]\n")
               .shows("\rMemory block 0 erasing: E 0x001000 0%");
    // Both zero sizes come from the target's own reply. The erase size is checked before anything
    // is sent, whereas in the next row the erase has already finished when the write size stops
    // the run.
    QTest::newRow("erase block size 0: no division, a clear failure")
        << LoopCase().block(0x1000, 0x3FFFF, 0, 64).bytes(0x1234, 0x1300)
               .fails("Erase block size of memory block 0 is 0: the target's reply cannot be used.\n")
               .sends("EW", {}).shows(notErased);
    QTest::newRow("write block size 0: no division, a clear failure")
        << LoopCase().block(0x1000, 0x3FFFF, 512, 0).bytes(0x1234, 0x1300)
               .fails("Write block size of memory block 0 is 0: the target's reply cannot be used.\n")
               .sends('W', 0).shows(erased);
}

void TestMasterSim::loops()
{
    QFETCH(LoopCase, c);

    ModelBench b;
    b.target.protocol = c.protocol;
    b.target.read = c.read;
    b.target.crc = c.protocol == 9;
    b.target.sdid = c.sdid;
    // The bench default 0x3F800 does not fit a 16-bit address, so the other protocols get a user
    // table below 0x10000.
    if (c.protocol != 9)
        b.target.user_table = 0xFF00;
    b.target.blocks = c.blocks;
    b.faults = c.faults;
    // Identification has to come before the image is filled, because the offsets below are
    // computed from mcuInfo.block_start.
    QVERIFY(b.start());
    b.m.clear_image();
    for (const LoopCase::Bytes &r : c.image)
        for (uint32_t a = r.from; a <= r.to; ++a) {
            const int area = b.m.find_area(a);
            // Fails a table row whose bytes lie outside its own blocks, before a bad area index
            // could be used for the image.
            QVERIFY(area >= 0 && area < kVectorArea);
            b.m.flashImage.set(area, a - b.m.mcuInfo.block_start[area], uint8_t(r.value < 0 ? a : uint32_t(r.value)),
                               FlagLoaded);
        }
    // Drops what start() printed and signalled, so the exact comparisons below see the output of
    // prg_mem() alone.
    b.console.out.clear();
    b.log.lines.clear();

    QCOMPARE(b.m.prg_mem(), c.result);

    const QString out = QString::fromLatin1(b.console.out);
    QCOMPARE(QString::fromLatin1(b.console.err), c.err);
    if (!c.kinds.isEmpty())
        QCOMPARE(b.requests(c.kinds), c.requests);
    for (auto k = c.counts.cbegin(); k != c.counts.cend(); ++k)
        QCOMPARE(b.requests(k.key()).size(), k.value());
    for (const QString &h : c.shown)
        QVERIFY2(out.contains(h), qPrintable(h));
    for (const auto &h : c.shownTimes)
        QCOMPARE(out.count(h.first), h.second);
    for (const QString &h : c.notShown)
        QVERIFY2(!out.contains(h), qPrintable(h));
    if (!c.signalled.isEmpty())
        QCOMPARE(b.log.lines, c.signalled);
    // Widening the range to 64-byte limits also catches stray writes beside the data:
    // 0x1234-0x1300 is checked as 0x1200-0x133F. Addresses that fall outside the blocks are passed
    // over.
    if (c.result == 0) // the device holds the picture over each image row: its bytes, 0xFF between them
        for (const LoopCase::Bytes &r : c.image)
            for (uint32_t a = r.from & ~0x3Fu; a <= (r.to | 0x3Fu); ++a) {
                const int area = b.m.find_area(a);
                if (area >= 0 && area < kVectorArea)
                    QCOMPARE(int(b.flash_at(a)), int(b.m.flashImage.byte(area, a - b.m.mcuInfo.block_start[area])));
            }
}

// ---- Whole Master runs in virtual time ----

void TestMasterSim::masterRun_data()
{
    QTest::addColumn<int>("fileSize");
    QTest::addColumn<sim::MasterFaults>("faults");
    QTest::addColumn<bool>("failed");
    // The two "Ends" columns are suffixes of the output. An empty one matches any text, so it
    // checks nothing.
    QTest::addColumn<QString>("outEnds");
    QTest::addColumn<QString>("errEnds");
    // Empty means that the run must not signal at all, and masterRun() then also demands that no
    // erase or write was requested.
    QTest::addColumn<QString>("lastSignal");
    QTest::addColumn<int>("seconds"); // the run ends in the last of so many seconds; 0: unchecked

    const sim::MasterFaults none;
    QTest::newRow("programmed and verified: quit") << 0x8000 << none << false << "OK                    \n" << ""
                                                   << "status 2 100" << 0;
    QTest::newRow("a read-back byte differs: no quit")
        << 0x8000 << with([](sim::MasterFaults &f) { f.corrupt_read_address = 0x5000; }) << true << "\n"
        << "Program memory failed.\n" << "status 3 0" << 0;
    // A hundred refusals use up all tries of the first erase, so the download fails without a
    // single write.
    QTest::newRow("erase refused: no quit")
        << 0x8000 << with([](sim::MasterFaults &f) { f.refuse_requests = 100; }) << true
        << "\rMemory is NOT erased.\n" << "Program memory failed.\n" << "status 3 0" << 0;
    // The file reaches 16 bytes past the last flash address 0x3FFFF. The new vector table is still
    // announced before the run stops, but there is no erase.
    QTest::newRow("image longer than the flash: nothing erased")
        << 0x40010 << none << true << "New vector table: 0x0003F800-0x0003FBFF\n" << "Address out of range \n" << ""
        << 0;
    QTest::newRow("no reset acknowledge: 20 s, nothing sent")
        << 0x8000 << with([](sim::MasterFaults &f) { f.silent = true; }) << true << "hook_reset fail\n"
        << "Error receiving reset ACK - TIMEOUT.\n" << "" << 20;
}

void TestMasterSim::masterRun()
{
    QFETCH(int, fileSize);
    QFETCH(sim::MasterFaults, faults);
    QFETCH(bool, failed);
    QFETCH(QString, outEnds);
    QFETCH(QString, errEnds);
    QFETCH(QString, lastSignal);
    QFETCH(int, seconds);

    ModelBench b;
    b.target.version = "T";
    b.target.blocks = {{0x4000, 0x3FFFF, 2048, 128}};
    b.faults = faults;
    // Only power() is used, not start(), since master_download() goes through reset, calibration
    // and identification itself.
    QVERIFY(b.power());
    QByteArray file(fileSize, 0);
    // The i >> 8 term makes neighbouring 256-byte pages differ. With i * 7 alone the pattern would
    // repeat every 256 bytes, and data written one page off would pass; now byte 0 is 0x00 and
    // byte 0x100 is 0x01.
    for (int i = 0; i < fileSize; ++i)
        file[i] = char(i * 7 + (i >> 8));
    const int64_t t0 = b.clock.now_ms();

    // master_download() returns true on failure, hence the direct comparison with the failed
    // column.
    QCOMPARE(b.m.master_download(reinterpret_cast<const uint8_t *>(file.constData()), fileSize), failed);

    QVERIFY2(b.console.out.endsWith(outEnds.toLatin1()), b.console.out.right(200).constData());
    QVERIFY2(b.console.err.endsWith(errEnds.toLatin1()), b.console.err.constData());
    QCOMPARE(b.log.lines.isEmpty() ? QString() : b.log.lines.last(), lastSignal);
    if (lastSignal == "status 3 0") // the failure is signalled once, here
        QCOMPARE(b.log.lines.count(lastSignal), 1);
    if (seconds) {
        const int64_t took = b.clock.now_ms() - t0;
        // For 20 seconds the virtual duration must lie between 19000 and 20600 ms. The time is
        // measured from after power(), so setting up the bench does not count.
        QVERIFY2(took >= (seconds - 1) * 1000 && took <= seconds * 1000 + 600, qPrintable(QString::number(took)));
        QCOMPARE(b.port->written, 0L);
    }
    // The quit frame ends a good run, and only a good one.
    const QStringList requests = b.requests("IEWRQ");
    QCOMPARE(requests.count("Q"), failed ? 0 : 1);
    if (!failed) {
        QCOMPARE(requests.last(), QString("Q"));
        QCOMPARE(b.dev->state(), sim::MasterBootloader::State::Application);
        // The block starts at 0x4000, so the file's bytes below that have no place in flash. Of
        // those, only the first 1024 are checked, at their new place in the user table.
        for (uint32_t a = 0x4000; a < uint32_t(fileSize); ++a)
            if (b.flash_at(a) != uint8_t(file[int(a)]))
                QFAIL(qPrintable(QString("0x%1").arg(a, 0, 16)));
        for (uint32_t a = 0; a < 0x400; ++a) // the vectors, redirected
            QCOMPARE(int(b.flash_at(0x3F800 + a)), int(uint8_t(file[int(a)])));
    }
    if (lastSignal.isEmpty()) // stopped before the erase
        QCOMPARE(b.requests("EW"), QStringList());
}

// A version the bootloader has no layout for is not played as another one:
// its identification byte alone, then no frame is served.
void TestMasterSim::unknownVersion_data()
{
    QTest::addColumn<int>("protocol");
    QTest::newRow("0") << 0;
    QTest::newRow("5") << 5;
    QTest::newRow("7, between known ones") << 7;
    QTest::newRow("11, past the last") << 11;
}

void TestMasterSim::unknownVersion()
{
    QFETCH(int, protocol);
    ModelBench b;
    b.target.protocol = protocol;
    b.target.blocks = {{0x4000, 0x3FFFF, 2048, 128}};
    QVERIFY(b.power());
    // Reset and calibration do not depend on the version, so they must still succeed. The
    // identification is the first step that may fail.
    QCOMPARE(b.m.hook_reset(), 1);
    QCOMPARE(b.m.calibrate_speed(), 1);
    QCOMPARE(b.m.read_mcu_info(), -1);
    // The version appears as two upper-case hex digits: 11 becomes "B" and is padded to "0B".
    QCOMPARE(QString::fromLatin1(b.console.err),
             QString("\n\nERROR! Unknown protocol version: [0x%1,0x09]! \nCheck the bootloader package for update!\n\n")
                 .arg(QString::number(protocol, 16).toUpper().rightJustified(2, '0')));
    uint8_t rest[64];
    // Zero bytes after the failed identification shows that the device sent nothing beyond what
    // was already read.
    QCOMPARE(b.m.read_bytes(rest, sizeof rest), 0);
    // Frames a Kinetis target would serve, with and without a CRC word.
    for (const char *frame : {"45 00 00 40 00 2E FF", "45 00 00 40 00", "52 00 00 40 00 80 79 E1", "51 AB 24"}) {
        const QByteArray f = QByteArray::fromHex(QByteArray(frame).replace(' ', ""));
        QCOMPARE(b.m.write_bytes(reinterpret_cast<const uint8_t *>(f.constData()), unsigned(f.size())), int(f.size()));
        QCOMPARE(b.m.read_bytes(rest, sizeof rest), 0);
    }
    // The frames sent above must leave no trace: only the identification request is recorded, and
    // the device still waits in its command state.
    QCOMPARE(b.requests("IEWRQ"), QStringList{"I"});
    QCOMPARE(b.dev->state(), sim::MasterBootloader::State::Command);
}

// ---- Whole Master downloads through torvane-flash ----

namespace {

// What the device must hold at its user table after a download.
enum VectorTable {
    NotChecked,
    // The expected table stays empty for this value, so the later replacement changes nothing and
    // the user table is compared with the file like the rest of the flash.
    FileOnly,      // the file's bytes: nothing redirected
    Hc08Table,     // bootloader data if any, then 0xCC and each vector from 0xFFFE down
    ColdFireTable, // 0x4E 0xF9 and each vector from 0 up
    KinetisTable,  // the file's first 1024 bytes
};

} // namespace

void TestMasterSim::masterDownload_data()
{
    QTest::addColumn<QString>("preset");
    QTest::addColumn<int>("fileSize");
    // Held as int because the enum is not declared as a metatype, which is why the rows cast it.
    QTest::addColumn<int>("table"); // VectorTable: what the device must hold at its user table
    QTest::addColumn<sim::MasterFaults>("faults");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QStringList>("notShown");
    QTest::addColumn<QString>("errHas");

    const sim::MasterFaults none;
    const QStringList ok{"\rMemory is erased.                              \n", "Download OK!!", "Result: OK"};
    const QStringList fail{"Result: FAIL"};
    QTest::newRow("hc08") << "hc08" << 0x10000 << int(Hc08Table) << none << 0
                          << ok + QStringList{"Bootloader data (hex): 9d 45 00 12 34 56 78 9a \n"} << QStringList{}
                          << "";
    QTest::newRow("large-hc08") << "large-hc08" << 0x10000 << int(Hc08Table) << none << 0 << ok << QStringList{}
                                << "";
    QTest::newRow("s08 (already redirected)")
        << "s08" << 0x10000 << int(FileOnly) << none << 0
        << ok + QStringList{"\nThe S19 image also contains redirected vectors. The automatic redirection is skipped "
                            "now.\n"}
        << QStringList{} << "";
    QTest::newRow("long-s08") << "long-s08" << 0xC000 << int(FileOnly) << none << 0
                              << ok + QStringList{"Memory block 1 verified"} << QStringList{} << "";
    // Without a read command the download still succeeds, but no verification may be claimed in
    // the output.
    QTest::newRow("large-s08 (no read command)") << "large-s08" << 0x10000 << int(FileOnly) << none << 0 << ok
                                                 << QStringList{"verified"} << "";
    QTest::newRow("coldfire-v1") << "coldfire-v1" << 0x4000 << int(ColdFireTable) << none << 0 << ok
                                 << QStringList{} << "";
    QTest::newRow("kinetis-old") << "kinetis-old" << 0x20000 << int(KinetisTable) << none << 0 << ok
                                 << QStringList{} << "WARNING! The The device is using old style";
    QTest::newRow("kinetis") << "kinetis" << 0x20000 << int(KinetisTable) << none << 0
                             << ok + QStringList{"Kinetis K21 [USB tamper detect]\n"} << QStringList{} << "";
    // The run must get past two stray bytes and accept 0xF8 as an acknowledge, reporting both and
    // still exiting with 0.
    QTest::newRow("kinetis: noise and an off-key acknowledge")
        << "kinetis" << 0x8000 << int(KinetisTable) << with([](sim::MasterFaults &f) {
               f.reset_ack = 0xF8;
               f.noise_bytes = 2;
           })
        << 0 << ok + QStringList{"received 0x00 (ignoring).\n", "received 0xf8 (off-key).\n"} << QStringList{}
        << "";
    QTest::newRow("kinetis: calibrated at the third pulse")
        << "kinetis" << 0x8000 << int(KinetisTable) << with([](sim::MasterFaults &f) { f.calibration_pulses = 3; })
        << 0 << ok + QStringList{"\rCalibration break pulse sent. Count: 3 \n"} << QStringList{} << "";
    QTest::newRow("kinetis: a read-back byte differs")
        << "kinetis" << 0x8000 << int(NotChecked)
        << with([](sim::MasterFaults &f) { f.corrupt_read_address = 0x5000; }) << 1 << fail << QStringList{}
        << "\nVerification failed at block 0, address 0x00005000, image: ";
    QTest::newRow("kinetis: erase refused")
        << "kinetis" << 0x8000 << int(NotChecked) << with([](sim::MasterFaults &f) { f.refuse_requests = 100; })
        << 1 << fail + QStringList{"\rMemory is NOT erased.\n"} << QStringList{}
        << "Can't erase block 0 at address 0x00004000\nProgram memory failed.\n";
    QTest::newRow("kinetis: identification with a bad CRC")
        << "kinetis" << 0x8000 << int(NotChecked) << with([](sim::MasterFaults &f) { f.bad_crc_replies = 1; }) << 1
        << fail << QStringList{}
        << "Can't read MCU info. Could be protocol error.\n(Or forgot to set single wire mode?)\n";
    QTest::newRow("kinetis: image longer than the flash")
        << "kinetis" << 0x40010 << int(NotChecked) << none << 1 << fail << QStringList{"Memory is erased"}
        << "Address out of range \n";
}

void TestMasterSim::masterDownload()
{
    QFETCH(QString, preset);
    QFETCH(int, fileSize);
    QFETCH(int, table);
    QFETCH(sim::MasterFaults, faults);
    QFETCH(int, exitCode);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, notShown);
    QFETCH(QString, errHas);

    sim::DevSimOptions o;
    o.master_preset = preset.toStdString();
    o.master_faults = faults;
    SimDevice dev;
    QVERIFY(dev.start(o));
    const QByteArray file = pattern(fileSize, 1);
    Flash flash;
    // The limit is 120 s of real time, as this run goes through a separate program and a
    // pseudo-terminal and not the virtual clock.
    QVERIFY(flash.run({"--port", dev.link, "--master", dev.file("master.bin", file)}, 120000));
    const QString &out = flash.out, &err = flash.err;
    dev.sim.stop();
    QCOMPARE(flash.exitCode, exitCode);
    for (const QString &h : shown)
        QVERIFY2(out.contains(h), qPrintable(h + "\n---\n" + out));
    for (const QString &h : notShown)
        QVERIFY2(!out.contains(h), qPrintable(h + "\n---\n" + out));
    QVERIFY2(err.contains(errHas), qPrintable(err));
    // The same eight frames are expected in good and failing runs alike. The row with the damaged
    // identification reply is the one exception and is not compared.
    if (faults.bad_crc_replies == 0)
        QCOMPARE(dev.frames(), (QStringList{"AA AA 80 80", "AA 23 81 08", "AA 27 42 CF", "AA 37 42 DF", "AA 07 42 EF",
                                            "AA 2A 80 00", "AA 11 44 FF", "AA 17 42 FF"}));
    // Failed runs leave the flash partly written or untouched, so they end here without a look at
    // its contents.
    if (table == NotChecked)
        return;

    // The device's flash: the file's bytes in its blocks, 0xFF elsewhere,
    // and the redirected vector table at the user table.
    const sim::MasterTarget &t = *sim::master_preset(preset.toStdString());
    QByteArray want_tab;
    if (table == Hc08Table) {
        // A first byte of 0 means that the preset has no bootloader data; otherwise its 8 bytes
        // come before the vectors and shift them up.
        if (t.bootloader_data[0])
            want_tab = QByteArray(reinterpret_cast<const char *>(t.bootloader_data), 8);
        // Each vector takes three bytes: 0xCC and the two file bytes at a, first from 0xFFFE, then
        // from 0xFFFC. The upper bound ends the loop if the unsigned a wraps below 0, which a
        // table starting at 0 would cause.
        for (uint32_t a = 0xFFFE; a >= t.orig_table && a <= 0xFFFE; a -= 2)
            want_tab += QByteArray("\xCC") + file.mid(int(a), 2);
    } else if (table == ColdFireTable) {
        // Here orig_table is used as the end of the vectors, not as their lowest address as above.
        // Each 4-byte vector grows to six bytes, so the one at 4 lands at offset 6 of the user
        // table.
        for (uint32_t a = 0; a < t.orig_table; a += 4)
            want_tab += QByteArray("\x4E\xF9") + file.mid(int(a), 4);
    } else if (table == KinetisTable) {
        want_tab = file.left(0x400);
    }
    sim::StateDir state;
    QCOMPARE(state.open(dev.state.toStdString()), 0);
    for (const sim::MasterBlock &blk : t.blocks) {
        std::vector<uint8_t> got;
        QCOMPARE(state.load(sim::master_flash_blob(blk.start), &got), 0);
        // Starts as fully erased flash, then takes the part of the file that overlaps the block.
        // For a block at 0x4000 and a file of 0x8000 bytes, 0x4000-0x7FFF come from the file and
        // the rest stays 0xFF.
        QByteArray want(int(blk.end - blk.start + 1), char(0xFF));
        for (uint32_t a = blk.start; a <= blk.end && a < uint32_t(file.size()); ++a)
            want[int(a - blk.start)] = file[int(a)];
        // The table goes in last because it overrides file bytes at the same addresses. It
        // replaces as many bytes as it has, so the block keeps its size as long as the table fits.
        if (t.user_table >= blk.start && t.user_table <= blk.end)
            want.replace(int(t.user_table - blk.start), want_tab.size(), want_tab);
        // The sizes must agree before the loop below indexes both arrays. Comparing byte by byte
        // then lets a failure name the block, the address and both values.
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

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestMasterSim)
#include "test_master_sim.moc"
