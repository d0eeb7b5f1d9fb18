// torvane-flash with production records, end to end: simulated devices on
// pseudo-terminals, the records in a SQLite file or on a PostgreSQL server,
// and what `torvane-flash records` then finds in them.
#include <QtTest>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

#include <csignal>

#include "sim/devsim.h"
#include "sim_device.h"
#include "slow_build.h"
#include "test_bytes.h"
#include "test_pg.h"

using namespace torvane;

namespace {

constexpr int kRunTimeoutMs = 30000;

// A store no other test sees: a file in `dir`, or a fresh database on the
// test server. Empty when the server is not there.
QString fresh_store(const QString &backend, const QTemporaryDir &dir)
{
    if (backend == "sqlite")
        return dir.filePath("records.db");
    return test_pg_fresh_database();
}

void add_backends()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << "sqlite";
    QTest::newRow("postgresql") << "postgresql";
}

QString sha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// `torvane-flash records ARGS --json`, parsed.
QJsonArray records_json(const QStringList &args)
{
    Flash f;
    if (!f.run(QStringList{"records"} + args + QStringList{"--json"}) || f.exitCode != 0) {
        qWarning("records %s: exit %d: %s", qPrintable(args.join(' ')), f.exitCode, qPrintable(f.err));
        return QJsonArray();
    }
    return QJsonDocument::fromJson(f.out.toUtf8()).array();
}

} // namespace

class TestRecordsFlash : public QObject {
    Q_OBJECT
private slots:
    void stationIsRecorded_data() { add_backends(); }
    void stationIsRecorded();
    void poolGivesEachDeviceItsOwnNumber_data() { add_backends(); }
    void poolGivesEachDeviceItsOwnNumber();
    void stationsDrawAtOnce_data() { add_backends(); }
    void stationsDrawAtOnce();
    void killedRunStaysUnfinished_data() { add_backends(); }
    void killedRunStaysUnfinished();
    void silentStoreHoldsNoStop();
    void failingStore_data();
    void failingStore();
    void usageErrors_data();
    void usageErrors();
};

// Three devices, one of them faulty: each has its own finished record that
// says what its --json entry says, with the images' identity, and the look-ups
// find them by image and time.
void TestRecordsFlash::stationIsRecorded()
{
    QFETCH(QString, backend);
    QTemporaryDir files;
    const QString db = fresh_store(backend, files);
    if (db.isEmpty())
        QSKIP("no PostgreSQL test server");
    Station st;
    QVERIFY(st.start([](int i, sim::DevSimOptions &o) { o.cm_options.faults.nak_cm_block = i == 1 ? 2 : 0; }));
    const QByteArray master = pattern(0x4000 + 2000, 3), cm = pattern(2000, 4), dsp = dsp_image();
    const QString masterPath = write_file(files, "m.bin", master);
    Flash flash;
    QVERIFY(flash.run(st.port_args()
                          + QStringList{"--master", masterPath, "--cm", write_file(files, "c.bin", cm), "--dsp",
                                        write_file(files, "d.bin", dsp), "--json", "--log-dir",
                                        files.filePath("logs"), "--records", db, "--station", "line-7"},
                      slow_ms(90000)));
    QCOMPARE(flash.exitCode, 1);
    QVERIFY2(!flash.err.contains("records:"), qPrintable(flash.err));
    const QJsonArray entries =
        QJsonDocument::fromJson(flash.out.trimmed().split('\n').last().toUtf8()).array();
    QCOMPARE(entries.size(), 3);

    const QJsonArray records = records_json({"find", db});
    QCOMPARE(records.size(), 3);
    QStringList ports;
    for (const QJsonValue v : records) {
        const QJsonObject r = v.toObject();
        const int i = st.names.indexOf(QFileInfo(r["port"].toString()).fileName());
        QVERIFY2(i >= 0, qPrintable(r["port"].toString()));
        ports << r["port"].toString();
        const QJsonObject e = entries[i].toObject();
        QCOMPARE(r["job"].toString(), QString("download"));
        QCOMPARE(r["station"].toString(), QString("line-7"));
        QCOMPARE(r["result"].toString(), e["result"].toString());
        QCOMPARE(r["result"].toString(), QString(i == 1 ? "FAIL" : "OK"));
        QCOMPARE(r["log"].toString(), e["log"].toString());
        QVERIFY(QDateTime::fromString(r["ended_at"].toString(), Qt::ISODateWithMs)
                >= QDateTime::fromString(r["started_at"].toString(), Qt::ISODateWithMs));
        QVERIFY(r["serial_number"].isNull());
        // Each processor as --json has it: image, size, hash, result, duration.
        const QJsonArray want = e["processors"].toArray(), got = r["processors"].toArray();
        QCOMPARE(got.size(), 3);
        for (int p = 0; p < 3; ++p)
            for (const char *key : {"processor", "image", "size", "sha256", "result", "duration_ms"})
                QVERIFY2(got[p].toObject()[key] == want[p].toObject()[key],
                         qPrintable(QString("%1 %2 %3").arg(i).arg(p).arg(key)));
    }
    QStringList links{st.devs[0].link, st.devs[1].link, st.devs[2].link};
    ports.sort();
    links.sort();
    QCOMPARE(ports, links);

    // By an image's hash, given in capitals as a checksum tool may print it.
    QCOMPARE(records_json({"find", db, "--image", sha256(master).toUpper()}).size(), 3);
    QCOMPARE(records_json({"find", db, "--image", sha256("other")}).size(), 0);
    const QString today = QDate::currentDate().toString(Qt::ISODate);
    const QString tomorrow = QDate::currentDate().addDays(1).toString(Qt::ISODate);
    QCOMPARE(records_json({"find", db, "--since", today, "--image", sha256(master)}).size(), 3);
    QCOMPARE(records_json({"find", db, "--since", tomorrow}).size(), 0);

    // The text form: one block a job, the failed one saying so.
    Flash text;
    QVERIFY(text.run({"records", "find", db}));
    QCOMPARE(text.exitCode, 0);
    QCOMPARE(text.out.count(QRegularExpression("^Job \\d+: download (OK|FAIL), started ", QRegularExpression::MultilineOption)), 3);
    QCOMPARE(text.out.count(" FAIL, "), 1);
    QVERIFY2(text.out.contains("  Master: " + QFileInfo(masterPath).absoluteFilePath() + ", 18384 bytes, SHA-256 "
                               + sha256(master) + ": ok, "),
             qPrintable(text.out));
}

// Each device gets the pool's next number, announced and read back; a write
// that is not proven marks its number failed and it is never drawn again.
void TestRecordsFlash::poolGivesEachDeviceItsOwnNumber()
{
    QFETCH(QString, backend);
    QTemporaryDir files;
    const QString db = fresh_store(backend, files);
    if (db.isEmpty())
        QSKIP("no PostgreSQL test server");
    // A line no device can hold spoils the whole file.
    Flash bad;
    QVERIFY(bad.run({"records", "import-serials", db, write_file(files, "bad.txt", "TV-0001\nTV-0002-LONGER\n")}));
    QCOMPARE(bad.exitCode, 1);
    QVERIFY2(bad.err.contains("bad.txt:2: not a serial number a device can hold"), qPrintable(bad.err));
    const QString list = write_file(files, "serials.txt", "# batch 12\nTV-0001\nTV-0002\n\nTV-0003\nTV-0004\nTV-0002\n");
    Flash import;
    QVERIFY(import.run({"records", "import-serials", db, list}));
    QCOMPARE(import.exitCode, 0);
    QVERIFY2(import.out.startsWith("Imported 4 serial number(s), 1 already in the pool; 4 free"), qPrintable(import.out));

    // The third device takes a byte of the number wrongly.
    Station st;
    QVERIFY(st.start([](int i, sim::DevSimOptions &o) { o.line_faults.corrupt_rx = i == 2 ? 5 : 0; }));
    Flash flash;
    QVERIFY(flash.run(st.port_args() + QStringList{"--serial-from-pool", "--records", db, "--json"}, kRunTimeoutMs));
    QCOMPARE(flash.exitCode, 1);
    const QJsonArray entries = QJsonDocument::fromJson(flash.out.trimmed().split('\n').last().toUtf8()).array();
    QCOMPARE(entries.size(), 3);
    QStringList drawn;
    QString failedNumber;
    for (int i = 0; i < 3; ++i) {
        const QJsonObject e = entries[i].toObject();
        const QString number = e["serial_number"].toString();
        drawn << number;
        QVERIFY2(flash.out.contains("[" + st.names[i] + "] Serial number from the pool: " + number + "\n"),
                 qPrintable(flash.out));
        QCOMPARE(e["result"].toString(), QString(i == 2 ? "FAIL" : "OK"));
        st.devs[i].sim.stop();
        if (i == 2)
            failedNumber = number;
        else
            QCOMPARE(st.devs[i].memory("serial_number"), number.toLatin1());
        const QJsonArray found = records_json({"find", db, "--serial", number});
        QCOMPARE(found.size(), 1);
        QCOMPARE(found[0].toObject()["job"].toString(), QString("write-serial"));
        QCOMPARE(found[0].toObject()["result"].toString(), e["result"].toString());
    }
    std::sort(drawn.begin(), drawn.end());
    QCOMPARE(drawn, (QStringList{"TV-0001", "TV-0002", "TV-0003"}));

    const QJsonArray unusable = records_json({"failed-serials", db});
    QCOMPARE(unusable.size(), 1);
    QCOMPARE(unusable[0].toObject()["serial_number"].toString(), failedNumber);
    QCOMPARE(unusable[0].toObject()["state"].toString(), QString("failed"));

    // The next run gets the one number left, then the pool is empty.
    SimDevice next;
    QVERIFY(next.start());
    Flash again;
    QVERIFY(again.run({"--port", next.link, "--serial-from-pool", "--records", db}, kRunTimeoutMs));
    QCOMPARE(again.exitCode, 0);
    QVERIFY2(again.out.contains("Serial number from the pool: TV-0004\n"), qPrintable(again.out));
    Flash empty;
    QVERIFY(empty.run({"--port", next.link, "--serial-from-pool", "--records", db}, kRunTimeoutMs));
    QCOMPARE(empty.exitCode, 1);
    QVERIFY2(empty.err.contains("torvane-flash: no serial number from the pool: "), qPrintable(empty.err));
    next.sim.stop();
    QCOMPARE(next.memory("serial_number"), QByteArray("TV-0004"));
}

// Two stations of two devices each, started together on one pool: four
// different numbers, each in the device that announced it.
void TestRecordsFlash::stationsDrawAtOnce()
{
    QFETCH(QString, backend);
    QTemporaryDir files;
    const QString db = fresh_store(backend, files);
    if (db.isEmpty())
        QSKIP("no PostgreSQL test server");
    QString list;
    for (int n = 1; n <= 6; ++n)
        list += QString("LN-%1\n").arg(n, 4, 10, QChar('0'));
    Flash import;
    QVERIFY(import.run({"records", "import-serials", db, write_file(files, "serials.txt", list.toLatin1())}));
    QCOMPARE(import.exitCode, 0);
    Station a, b;
    QVERIFY(a.start([](int, sim::DevSimOptions &) {}, 2));
    QVERIFY(b.start([](int, sim::DevSimOptions &) {}, 2));
    Flash one, two;
    const QStringList common{"--serial-from-pool", "--records", db, "--json"};
    one.p.start(QStringLiteral(TORVANE_FLASH_PATH), a.port_args(2) + common + QStringList{"--station", "one"});
    two.p.start(QStringLiteral(TORVANE_FLASH_PATH), b.port_args(2) + common + QStringList{"--station", "two"});
    QVERIFY(one.p.waitForFinished(kRunTimeoutMs) && two.p.waitForFinished(kRunTimeoutMs));
    QStringList drawn;
    for (auto [run, st] : {std::pair<Flash *, Station *>{&one, &a}, {&two, &b}}) {
        QCOMPARE(run->p.exitCode(), 0);
        const QByteArray out = run->p.readAllStandardOutput();
        const QJsonArray entries = QJsonDocument::fromJson(out.trimmed().split('\n').last()).array();
        QCOMPARE(entries.size(), 2);
        for (int i = 0; i < 2; ++i) {
            const QString number = entries[i].toObject()["serial_number"].toString();
            drawn << number;
            st->devs[i].sim.stop();
            QCOMPARE(st->devs[i].memory("serial_number"), number.toLatin1());
        }
    }
    std::sort(drawn.begin(), drawn.end());
    QCOMPARE(drawn, (QStringList{"LN-0001", "LN-0002", "LN-0003", "LN-0004"}));
    QCOMPARE(records_json({"find", db}).size(), 4);
}

// A run killed mid-transfer leaves its record started and unfinished, never
// none and never passed.
void TestRecordsFlash::killedRunStaysUnfinished()
{
    QFETCH(QString, backend);
    QTemporaryDir files;
    const QString db = fresh_store(backend, files);
    if (db.isEmpty())
        QSKIP("no PostgreSQL test server");
    SimDevice dev;
    sim::DevSimOptions o;
    o.pace_baud = sim::kDefaultPaceBaud;
    QVERIFY(dev.start(o));
    Flash flash;
    flash.p.start(QStringLiteral(TORVANE_FLASH_PATH),
                  {"--port", dev.link, "--cm", write_file(files, "cm.bin", pattern(60000, 3)), "--records", db});
    QVERIFY(flash.p.waitForStarted());
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += flash.p.readAllStandardOutput()).contains("Processing"), kRunTimeoutMs);
    ::kill(pid_t(flash.p.processId()), SIGKILL);
    QVERIFY(flash.p.waitForFinished(kRunTimeoutMs));

    const QJsonArray records = records_json({"find", db});
    QCOMPARE(records.size(), 1);
    const QJsonObject r = records[0].toObject();
    QCOMPARE(r["job"].toString(), QString("download"));
    QVERIFY(r["result"].isNull());
    QVERIFY(r["ended_at"].isNull());
    QVERIFY(!r["started_at"].isNull());
    QCOMPARE(r["processors"].toArray().size(), 1);
    QCOMPARE(r["processors"][0]["sha256"].toString(), sha256(pattern(60000, 3)));
    QVERIFY(r["processors"][0]["result"].isNull());
    Flash text;
    QVERIFY(text.run({"records", "find", db}));
    QVERIFY2(text.out.startsWith(QString("Job %1: download UNFINISHED, ").arg(r["id"].toInt())), qPrintable(text.out));
}

// Control+C while a draw waits on a store that does not answer (another
// session holds the pool's table): the run ends at once, the device untouched,
// and no number is lost: the draw never committed.
void TestRecordsFlash::silentStoreHoldsNoStop()
{
    QString why;
    QTemporaryDir files;
    const QString db = test_pg_fresh_database(&why);
    if (db.isEmpty())
        QSKIP(qPrintable("no PostgreSQL test server: " + why));
    Flash import;
    QVERIFY(import.run({"records", "import-serials", db, write_file(files, "s.txt", "HS-1\nHS-2\n")}));
    QCOMPARE(import.exitCode, 0);

    const QString dir = test_pg_dir();
    const QString psql = QString::fromLocal8Bit(read_file(dir + "/bindir").trimmed()) + "/psql";
    const QString name = QUrl(db).path().mid(1);
    auto psqlArgs = [&](const QString &sql) {
        return QStringList{"-h", dir, "-U", "torvane", "-d", name, "-w", "-q", "-t", "-A", "-c", sql};
    };
    QProcess holder;
    holder.start(psql, psqlArgs("BEGIN; LOCK TABLE serial_pool IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(600);"));
    QVERIFY(holder.waitForStarted());
    auto held = [&] {
        QProcess q;
        q.start(psql, psqlArgs("SELECT count(*) FROM pg_locks WHERE relation = 'serial_pool'::regclass AND granted "
                               "AND mode = 'AccessExclusiveLock'"));
        return q.waitForFinished(10000) && q.readAllStandardOutput().trimmed() == "1";
    };
    QTRY_VERIFY_WITH_TIMEOUT(held(), kRunTimeoutMs);

    SimDevice dev;
    QVERIFY(dev.start());
    Flash flash;
    flash.p.start(QStringLiteral(TORVANE_FLASH_PATH), {"--port", dev.link, "--serial-from-pool", "--records", db});
    QVERIFY(flash.p.waitForStarted());
    // Its draw waits on the lock: nothing on the line meanwhile.
    QTest::qWait(1500);
    QCOMPARE(flash.p.state(), QProcess::Running);
    QElapsedTimer stopping;
    stopping.start();
    ::kill(pid_t(flash.p.processId()), SIGINT);
    QVERIFY(flash.p.waitForFinished(kRunTimeoutMs));
    const qint64 stopMs = stopping.elapsed();
    // The stop is seen within 100 ms, the records get 1 s to finish.
    QVERIFY2(stopMs < slow_ms(4000), qPrintable(QString("stopped after %1 ms").arg(stopMs)));
    QCOMPARE(flash.p.exitCode(), 1);
    const QString err = QString::fromUtf8(flash.p.readAllStandardError());
    QVERIFY2(err.contains("torvane-flash: stopped before a serial number came from the pool"), qPrintable(err));
    QVERIFY2(err.contains("torvane-flash: records: the store did not answer in 1 s"), qPrintable(err));
    QCOMPARE(dev.frames(), QStringList());

    // The server would notice the holder's end only after its sleep.
    QProcess end;
    end.start(psql, psqlArgs("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(600)%' "
                             "AND pid <> pg_backend_pid()"));
    QVERIFY(end.waitForFinished(10000));
    QVERIFY(holder.waitForFinished(10000));
    Flash next;
    QVERIFY(next.run({"--port", dev.link, "--serial-from-pool", "--records", db}, kRunTimeoutMs));
    QCOMPARE(next.exitCode, 0);
    QVERIFY2(next.out.contains("Serial number from the pool: HS-1\n"), qPrintable(next.out));
}

void TestRecordsFlash::failingStore_data()
{
    QTest::addColumn<bool>("fromPool");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("a download goes on unrecorded") << false << 0;
    QTest::newRow("a pool's run stops before the device") << true << 1;
}

// A store that cannot be opened is said once; it fails only a run that was
// to draw its numbers from it, and that one before a byte is sent.
void TestRecordsFlash::failingStore()
{
    QFETCH(bool, fromPool);
    QFETCH(int, exitCode);
    QTemporaryDir files;
    SimDevice dev;
    QVERIFY(dev.start());
    const QString db = files.filePath("no-such-folder/records.db");
    QStringList args{"--port", dev.link, "--records", db};
    args << (fromPool ? QStringList{"--serial-from-pool"}
                      : QStringList{"--cm", write_file(files, "cm.bin", pattern(3000, 5))});
    Flash flash;
    QVERIFY(flash.run(args, kRunTimeoutMs));
    QCOMPARE(flash.exitCode, exitCode);
    QCOMPARE(flash.err.count("torvane-flash: records: "), 1);
    QVERIFY2(flash.err.contains(db), qPrintable(flash.err));
    if (fromPool)
        QCOMPARE(dev.frames(), QStringList());
    else
        QVERIFY(flash.out.contains("Result: OK"));
}

void TestRecordsFlash::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");
    QTest::newRow("pool without records") << QStringList{"--port", "ttyX", "--serial-from-pool"} << 2
                                          << "--serial-from-pool needs --records";
    QTest::newRow("pool and a number of one's own")
        << QStringList{"--port", "ttyX", "--serial-from-pool", "--write-serial", "A1", "--records", "r.db"} << 2
        << "not several";
    QTest::newRow("password in the address")
        << QStringList{"--port", "ttyX", "--read-serial", "--records", "postgresql://op:hunter2@db.line/torvane"} << 2
        << "a password in the database address is refused";
    QTest::newRow("password as an address option")
        << QStringList{"records", "find", "postgresql://db.line/torvane?password=hunter2"} << 1
        << "a password in the database address is refused";
    QTest::newRow("other scheme") << QStringList{"records", "find", "mysql://db.line/torvane"} << 1
                                  << "not a file path nor a postgresql:// address";
    QTest::newRow("image not a hash") << QStringList{"records", "find", "r.db", "--image", "abc"} << 2 << "64 hex digits";
    QTest::newRow("since not a date") << QStringList{"records", "find", "r.db", "--since", "last week"} << 2
                                      << "--since takes a date";
    QTest::newRow("look-up in a file that is not there") << QStringList{"records", "find", "typo.db"} << 1
                                                         << "typo.db: no such file";
    QTest::newRow("unknown command") << QStringList{"records", "drop", "r.db"} << 2 << "Usage: torvane-flash records";
}

void TestRecordsFlash::usageErrors()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    QTemporaryDir dir;
    Flash flash;
    flash.p.setWorkingDirectory(dir.path());
    QVERIFY(flash.run(args));
    QCOMPARE(flash.exitCode, exitCode);
    QVERIFY2(flash.err.contains(said), qPrintable(flash.err));
    QVERIFY2(!flash.err.contains("hunter2") && !flash.out.contains("hunter2"), qPrintable(flash.err));
    // Nothing was made of a store that was refused.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList());
}

QTEST_GUILESS_MAIN(TestRecordsFlash)
#include "test_records_flash.moc"
