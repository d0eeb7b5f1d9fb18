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
#include <QUuid>

#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim/devsim.h"
#include "sim_device.h"
#include "slow_build.h"
#include "test_bytes.h"
#include "test_pg.h"

using namespace torvane;

namespace {

constexpr int kRunTimeoutMs = 30000;

// A store no other test sees: a file in `dir`, or a fresh database on the
// test server. Empty, with the reason, when the server is not there.
QString fresh_store(const QString &backend, const QTemporaryDir &dir, QString *why)
{
    if (backend == "sqlite")
        return dir.filePath("records.db");
    return test_pg_fresh_database(why);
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

// psql on the test server's database of `db`: what another session does to a store.
struct Psql {
    QString dir, program, name;
    explicit Psql(const QString &db)
        : dir(test_pg_dir()), program(QString::fromLocal8Bit(read_file(dir + "/bindir").trimmed()) + "/psql"),
          name(QUrl(db).path().mid(1))
    {
    }
    QStringList args(const QString &sql) const
    {
        return {"-h", dir, "-U", "torvane", "-d", name, "-w", "-q", "-t", "-A", "-c", sql};
    }
    QString query(const QString &sql) const
    {
        QProcess q;
        q.start(program, args(sql));
        return q.waitForFinished(10000) ? QString::fromUtf8(q.readAllStandardOutput()).trimmed() : QString();
    }
};

// Another session holds `table` of the store locked, until it is ended.
struct TableHolder {
    Psql psql;
    QString table;
    QProcess holder;
    TableHolder(const QString &db, const QString &t) : psql(db), table(t)
    {
        holder.start(psql.program,
                     psql.args("BEGIN; LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(600);"));
    }
    bool held() const
    {
        return psql.query("SELECT count(*) FROM pg_locks WHERE relation = '" + table
                          + "'::regclass AND granted AND mode = 'AccessExclusiveLock'")
               == "1";
    }
    // Another session waits for the table.
    bool waited_for() const
    {
        return psql.query("SELECT count(*) FROM pg_locks WHERE relation = '" + table + "'::regclass AND NOT granted")
                   .toInt() > 0;
    }
    // The server would notice the holder's end only after its sleep.
    void end()
    {
        psql.query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(600)%' "
                   "AND pid <> pg_backend_pid() AND datname = '" + psql.name + "'");
        holder.waitForFinished(10000);
    }
    ~TableHolder()
    {
        if (holder.state() != QProcess::NotRunning)
            end();
    }
};

// A server that takes connections and never answers: the kernel completes
// them from the listen queue, nobody reads.
struct SilentServer {
    int fd = -1;
    int port = 0;
    bool start()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), n) != 0 || ::listen(fd, 16) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0)
            return false;
        port = ntohs(a.sin_port);
        return true;
    }
    ~SilentServer()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The number each device of a station announced: "Serial number from the pool: N".
QString announced(const QString &out, const QString &name)
{
    const QRegularExpression re("^\\[" + name + "\\] Serial number from the pool: (\\S+)$",
                                QRegularExpression::MultilineOption);
    return re.match(out).captured(1);
}

QJsonObject last_json_object(const QString &out)
{
    return QJsonDocument::fromJson(out.trimmed().split('\n').last().toUtf8()).object();
}

// How many numbers of the pool are free, as import-serials counts them.
QString pool_line(const QTemporaryDir &files, const QString &db, const QString &number)
{
    Flash f;
    if (!f.run({"records", "import-serials", db, write_file(files, "again.txt", number.toLatin1() + "\n")}))
        return QString();
    return f.out.trimmed();
}

// `numbers`, one a line, into the pool of `db`.
bool imported(const QTemporaryDir &files, const QString &db, const QByteArray &numbers)
{
    Flash f;
    if (!f.run({"records", "import-serials", db, write_file(files, "s.txt", numbers)}) || f.exitCode != 0) {
        qWarning("import-serials: exit %d: %s", f.exitCode, qPrintable(f.err));
        return false;
    }
    return true;
}

// A device on a line as slow as a real one, so a download lasts long enough
// to be killed, stopped or have its store taken away mid-transfer.
bool start_paced(SimDevice &dev)
{
    sim::DevSimOptions o;
    o.pace_baud = sim::kDefaultPaceBaud;
    return dev.start(o);
}

// torvane-flash started with `args` and left running until its first
// processor is under way; `out` holds what it printed so far.
bool run_until_processing(Flash &flash, const QStringList &args, QByteArray *out)
{
    flash.p.start(QStringLiteral(TORVANE_FLASH_PATH), args);
    if (!flash.p.waitForStarted())
        return false;
    return QTest::qWaitFor([&] { return (*out += flash.p.readAllStandardOutput()).contains("Processing"); },
                           kRunTimeoutMs);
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
    void stopIsRecordedAsStopped_data() { add_backends(); }
    void stopIsRecordedAsStopped();
    void silentStoreHoldsNoStop();
    void programAndSerialiseStation_data() { add_backends(); }
    void programAndSerialiseStation();
    void secondSerialisation_data() { add_backends(); }
    void secondSerialisation();
    void readBackNumberNeverDrawn_data() { add_backends(); }
    void readBackNumberNeverDrawn();
    void storeFailsBeforeRun_data();
    void storeFailsBeforeRun();
    void storeFailsAtEnd();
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
    QString why;
    const QString db = fresh_store(backend, files, &why);
    QVERIFY2(!db.isEmpty(), qPrintable(why));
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
    // One run: one id on each of its devices, and who ran it.
    const QString runId = records[0].toObject()["run_id"].toString();
    QVERIFY2(!QUuid(runId).isNull(), qPrintable(runId));
    QCOMPARE(entries[0].toObject()["run_id"].toString(), runId);
    const QString login = qEnvironmentVariable("LOGNAME", qEnvironmentVariable("USER"));
    for (const QJsonValue v : records) {
        const QJsonObject r = v.toObject();
        QCOMPARE(r["run_id"].toString(), runId);
        QCOMPARE(r["operator"].toString(), login);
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
        // Why the faulty one failed, as its CM phase printed it.
        const QString cmReason = got[1].toObject()["reason"].toString();
        QCOMPARE(cmReason.startsWith("CM download failed: code "), i == 1);
        QCOMPARE(r["reason"].toString(), i == 1 ? "CM: " + cmReason : QString());
        QVERIFY(got[0].toObject()["reason"].isNull());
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
    QString why;
    const QString db = fresh_store(backend, files, &why);
    QVERIFY2(!db.isEmpty(), qPrintable(why));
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

    // The third device takes a byte of the number wrongly (after the
    // inquiry's 5 bytes and the write's head of 3, the number's second byte).
    Station st;
    QVERIFY(st.start([](int i, sim::DevSimOptions &o) { o.line_faults.corrupt_rx = i == 2 ? 5 + 3 + 2 : 0; }));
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
    // The device now holds a proven number: only a replacement is drawn.
    Flash empty;
    QVERIFY(empty.run({"--port", next.link, "--serial-from-pool", "--replace-serial", "--records", db}, kRunTimeoutMs));
    QCOMPARE(empty.exitCode, 1);
    QVERIFY2(empty.err.contains("torvane-flash: no serial number from the pool: "), qPrintable(empty.err));
    // It keeps its number, still proven on record.
    Flash kept;
    QVERIFY(kept.run({"--port", next.link, "--serial-from-pool", "--records", db}, kRunTimeoutMs));
    QVERIFY2(kept.err.contains("already holds serial number TV-0004, written and proven by job "), qPrintable(kept.err));
    next.sim.stop();
    QCOMPARE(next.memory("serial_number"), QByteArray("TV-0004"));
}

// Two stations of two devices each, started together on one pool: four
// different numbers, each in the device that announced it.
void TestRecordsFlash::stationsDrawAtOnce()
{
    QFETCH(QString, backend);
    QTemporaryDir files;
    QString why;
    const QString db = fresh_store(backend, files, &why);
    QVERIFY2(!db.isEmpty(), qPrintable(why));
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
    QString why;
    const QString db = fresh_store(backend, files, &why);
    QVERIFY2(!db.isEmpty(), qPrintable(why));
    SimDevice dev;
    QVERIFY(start_paced(dev));
    Flash flash;
    QByteArray out;
    QVERIFY(run_until_processing(
        flash, {"--port", dev.link, "--cm", write_file(files, "cm.bin", pattern(60000, 3)), "--records", db}, &out));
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

// Control+C mid-transfer is the operator's stop, not a device fault: on
// record as STOPPED, the processor that ran and the one after it "stopped".
void TestRecordsFlash::stopIsRecordedAsStopped()
{
    QFETCH(QString, backend);
    QTemporaryDir files;
    QString why;
    const QString db = fresh_store(backend, files, &why);
    QVERIFY2(!db.isEmpty(), qPrintable(why));
    SimDevice dev;
    QVERIFY(start_paced(dev));
    Flash flash;
    QByteArray out;
    QVERIFY(run_until_processing(flash,
                                 {"--port", dev.link, "--cm", write_file(files, "cm.bin", pattern(60000, 3)), "--dsp",
                                  write_file(files, "dsp.bin", dsp_image()), "--records", db, "--json"},
                                 &out));
    ::kill(pid_t(flash.p.processId()), SIGINT);
    QVERIFY(flash.p.waitForFinished(kRunTimeoutMs));
    QCOMPARE(flash.p.exitCode(), 1);
    out += flash.p.readAllStandardOutput();
    // --json keeps its FAIL: a script sees the device unprogrammed.
    QCOMPARE(last_json_object(QString::fromUtf8(out))["result"].toString(), QString("FAIL"));
    const QJsonArray records = records_json({"find", db});
    QCOMPARE(records.size(), 1);
    const QJsonObject r = records[0].toObject();
    QCOMPARE(r["result"].toString(), QString("STOPPED"));
    QCOMPARE(r["reason"].toString(), QString("stopped (Control+C)"));
    const QJsonArray processors = r["processors"].toArray();
    QCOMPARE(processors.size(), 2);
    for (const QJsonValue p : processors) {
        QCOMPARE(p.toObject()["result"].toString(), QString("stopped"));
        QVERIFY(p.toObject()["reason"].isNull());
    }
    Flash text;
    QVERIFY(text.run({"records", "find", db}));
    QVERIFY2(text.out.contains(": download STOPPED, "), qPrintable(text.out));
}

// Control+C while a draw waits on a store that does not answer (another
// session holds the pool's table): the run ends at once, no number written,
// and no number is lost: the draw never committed.
void TestRecordsFlash::silentStoreHoldsNoStop()
{
    QString why;
    QTemporaryDir files;
    const QString db = test_pg_fresh_database(&why);
    QVERIFY2(!db.isEmpty(), qPrintable("no PostgreSQL test server: " + why));
    QVERIFY(imported(files, db, "HS-1\nHS-2\n"));
    TableHolder holder(db, "serial_pool");
    QTRY_VERIFY_WITH_TIMEOUT(holder.held(), kRunTimeoutMs);

    SimDevice dev;
    QVERIFY(dev.start());
    Flash flash;
    flash.p.start(QStringLiteral(TORVANE_FLASH_PATH), {"--port", dev.link, "--serial-from-pool", "--records", db});
    QVERIFY(flash.p.waitForStarted());
    // The device's number is read, then the draw waits on the lock: the
    // stop comes only then, however slow the build.
    QTRY_VERIFY_WITH_TIMEOUT(holder.waited_for(), kRunTimeoutMs);
    QCOMPARE(flash.p.state(), QProcess::Running);
    QElapsedTimer stopping;
    stopping.start();
    ::kill(pid_t(flash.p.processId()), SIGINT);
    QVERIFY(flash.p.waitForFinished(kRunTimeoutMs));
    const qint64 stopMs = stopping.elapsed();
    // The stop is seen within 100 ms; the job's end and the records get 1 s each.
    QVERIFY2(stopMs < slow_ms(5000), qPrintable(QString("stopped after %1 ms").arg(stopMs)));
    QCOMPARE(flash.p.exitCode(), 1);
    const QString err = QString::fromUtf8(flash.p.readAllStandardError());
    QVERIFY2(err.contains("torvane-flash: stopped before a serial number came from the pool"), qPrintable(err));
    QVERIFY2(err.contains("torvane-flash: records: the store did not answer in 1 s"), qPrintable(err));
    dev.sim.stop();
    QCOMPARE(dev.memory("serial_number"), QByteArray("TV0000000001"));

    holder.end();
    QVERIFY(dev.start());
    Flash next;
    QVERIFY(next.run({"--port", dev.link, "--serial-from-pool", "--records", db}, kRunTimeoutMs));
    QCOMPARE(next.exitCode, 0);
    QVERIFY2(next.out.contains("Serial number from the pool: HS-1\n"), qPrintable(next.out));
}

// A station that programs and numbers its devices in one job: each device's
// one record holds its image, the number sent and what it read back; a
// device that keeps another number fails with it on record; one still
// programming when the run is killed stays unfinished and drew no number.
void TestRecordsFlash::programAndSerialiseStation()
{
    QFETCH(QString, backend);
    QTemporaryDir files;
    QString why;
    const QString db = fresh_store(backend, files, &why);
    QVERIFY2(!db.isEmpty(), qPrintable(why));
    QVERIFY(imported(files, db, "ST-0001\nST-0002\nST-0003\n"));

    std::unique_ptr<NumberChangingCm> changing;
    Station st;
    changing.reset(new NumberChangingCm(st.devs[1].dir.filePath("state")));
    // The third device starts its transfer late (its boot ROM echoes the
    // 95th speed byte: about 49 s of tries) and its firmware never answers
    // after it (20 s more): it ends over a minute after the other two however
    // slow all three are. (A line paced to outlast them did not: under
    // ThreadSanitizer beside the ASan suites the other two took over 80 s.)
    QVERIFY(st.start([&](int i, sim::DevSimOptions &o) {
        if (i == 1)
            o.cm = changing.get();
        if (i == 2) {
            o.cm_options.faults.speed_tries = 95;
            o.cm_options.faults.firmware_never_ready = true;
        }
    }));
    const QByteArray cm = pattern(60000, 7);
    Flash flash;
    flash.p.start(QStringLiteral(TORVANE_FLASH_PATH),
                  st.port_args() + QStringList{"--cm", write_file(files, "c.bin", cm), "--serial-from-pool",
                                               "--records", db, "--station", "line-2", "--operator", "ana"});
    QVERIFY(flash.p.waitForStarted());
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += flash.p.readAllStandardOutput()).contains("[ttyA] Result:")
                                 && out.contains("[ttyB] Result:"),
                             slow_ms(60000));
    QVERIFY2(!out.contains("[ttyC] Result:"), out.constData());
    ::kill(pid_t(flash.p.processId()), SIGKILL);
    QVERIFY(flash.p.waitForFinished(kRunTimeoutMs));
    const QString text = QString::fromUtf8(out + flash.p.readAllStandardOutput());
    const QString a = announced(text, "ttyA"), b = announced(text, "ttyB");
    QVERIFY2(!a.isEmpty() && !b.isEmpty() && announced(text, "ttyC").isEmpty(), qPrintable(text));
    for (const char *l : {"[ttyA] Download OK!!", "[ttyA] Write serial success", "[ttyA] Result: OK",
                             "[ttyB] Download OK!!", "[ttyB] Write serial fail", "[ttyB] Result: FAIL"})
        QVERIFY2(text.contains(QString(l) + "\n"), qPrintable(l + QString(" in:\n") + text));
    QByteArray kept = b.toLatin1();
    kept[0] = char(kept[0] ^ 1);
    for (int i = 0; i < 3; ++i)
        st.devs[i].sim.stop();
    QCOMPARE(st.devs[0].memory("serial_number"), a.toLatin1());
    QCOMPARE(st.devs[1].memory("serial_number"), kept);
    QCOMPARE(st.devs[2].memory("serial_number"), QByteArray("TV0000000001"));

    const QJsonArray all = records_json({"find", db});
    QCOMPARE(all.size(), 3);
    const QString runId = all[0].toObject()["run_id"].toString();
    QVERIFY2(!QUuid(runId).isNull(), qPrintable(runId));
    for (const QJsonValue v : all) {
        const QJsonObject r = v.toObject();
        QCOMPARE(r["run_id"].toString(), runId);
        QCOMPARE(r["operator"].toString(), QString("ana"));
        QCOMPARE(r["tool_version"].toString(), QString(TORVANE_VERSION));
        QCOMPARE(r["job"].toString(), QString("download"));
        QCOMPARE(r["processors"].toArray().size(), 1);
        QCOMPARE(r["processors"][0]["sha256"].toString(), sha256(cm));
    }
    // By its number: the images it was programmed with and both results.
    const QJsonArray first = records_json({"find", db, "--serial", a});
    QCOMPARE(first.size(), 1);
    QJsonObject r = first[0].toObject();
    const auto processor = [&r] { return r["processors"].toArray()[0].toObject(); };
    QCOMPARE(r["result"].toString(), QString("OK"));
    QCOMPARE(r["serial_number"].toString(), a);
    QCOMPARE(r["serial_before"].toString(), QString("TV0000000001"));
    QCOMPARE(r["serial_after"].toString(), a);
    QCOMPARE(processor()["result"].toString(), QString("ok"));
    Flash shown;
    QVERIFY(shown.run({"records", "find", db, "--serial", a}));
    QVERIFY2(shown.out.contains("  CM: " + QFileInfo(files.filePath("c.bin")).absoluteFilePath() + ", 60000 bytes, SHA-256 "
                                + sha256(cm) + ": ok, "),
             qPrintable(shown.out));
    // The number it kept is on record against it, so found by it too.
    const QJsonArray second = records_json({"find", db, "--serial", QString::fromLatin1(kept)});
    QCOMPARE(second.size(), 1);
    r = second[0].toObject();
    QCOMPARE(r["result"].toString(), QString("FAIL"));
    QCOMPARE(r["serial_number"].toString(), b);
    QCOMPARE(r["serial_after"].toString(), QString::fromLatin1(kept));
    QVERIFY2(r["reason"].toString().contains("differs"), qPrintable(r["reason"].toString()));
    QCOMPARE(processor()["result"].toString(), QString("ok"));
    int unfinished = 0;
    for (const QJsonValue v : all)
        if (v.toObject()["result"].isNull()) {
            ++unfinished;
            QVERIFY(v.toObject()["serial_number"].isNull());
            QCOMPARE(QFileInfo(v.toObject()["port"].toString()).fileName(), QString("ttyC"));
        }
    QCOMPARE(unfinished, 1);
    const QJsonArray failed = records_json({"failed-serials", db});
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed[0].toObject()["serial_number"].toString(), b);
    // The killed device drew nothing: the pool's third number is still free.
    const QString left = a == "ST-0003" || b == "ST-0003" ? "ST-0001" : "ST-0003";
    QVERIFY2(pool_line(files, db, left).contains("1 already in the pool; 1 free"), qPrintable(pool_line(files, db, left)));
}

// A device numbered once keeps its number: a second pool job reads it, finds
// it proven on record and fails without drawing; with --replace-serial the
// device gets the next number and the old one is on record as its number before.
void TestRecordsFlash::secondSerialisation()
{
    QFETCH(QString, backend);
    QTemporaryDir files;
    QString why;
    const QString db = fresh_store(backend, files, &why);
    QVERIFY2(!db.isEmpty(), qPrintable(why));
    QVERIFY(imported(files, db, "RS-1\nRS-2\nRS-3\n"));
    SimDevice dev;
    QVERIFY(dev.start());
    const QStringList args{"--port", dev.link, "--serial-from-pool", "--records", db, "--json"};
    struct Run {
        QStringList extra;
        int exitCode;
        QString before, number, after; // in its --json object; "" null
    };
    const Run runs[] = {
        {{}, 0, "TV0000000001", "RS-1", "RS-1"},
        {{}, 1, "RS-1", "", ""},
        {{"--replace-serial"}, 0, "RS-1", "RS-2", "RS-2"},
        {{}, 1, "RS-2", "", ""},
    };
    QVector<int> jobIds;
    for (const Run &run : runs) {
        Flash f;
        QVERIFY(f.run(args + run.extra, kRunTimeoutMs));
        QCOMPARE(f.exitCode, run.exitCode);
        const QJsonObject o = last_json_object(f.out);
        const auto text = [](const QJsonValue &v) { return v.isNull() ? QString() : v.toString(); };
        QCOMPARE(text(o["serial_before"]), run.before);
        QCOMPARE(text(o["serial_number"]), run.number);
        QCOMPARE(text(o["serial_after"]), run.after);
        const QJsonArray mine = records_json({"find", db});
        jobIds << mine.last().toObject()["id"].toInt();
        if (run.exitCode == 0)
            continue;
        // One line, with the number and the job that proved it; nothing drawn.
        const QString said = QString("torvane-flash: the device already holds serial number %1, written and proven "
                                     "by job %2")
                                 .arg(run.before)
                                 .arg(jobIds[run.before == "RS-1" ? 0 : 2]);
        QCOMPARE(f.err.count(said), 1);
        QVERIFY2(!f.out.contains("Serial number from the pool"), qPrintable(f.out));
        QVERIFY2(f.out.contains("Write serial fail\n"), qPrintable(f.out));
    }
    dev.sim.stop();
    QCOMPARE(dev.memory("serial_number"), QByteArray("RS-2"));
    // Every job that met RS-1, as its number, before or after.
    QCOMPARE(records_json({"find", db, "--serial", "RS-1"}).size(), 3);
    QVERIFY2(pool_line(files, db, "RS-3").contains("1 already in the pool; 1 free"), qPrintable(pool_line(files, db, "RS-3")));
}

// A write read back as another number puts that number on record against the
// device: though free in the pool, it is never handed out.
void TestRecordsFlash::readBackNumberNeverDrawn()
{
    QFETCH(QString, backend);
    QTemporaryDir files;
    QString why;
    const QString db = fresh_store(backend, files, &why);
    QVERIFY2(!db.isEmpty(), qPrintable(why));
    // 'P' with bit 0 flipped is 'Q'.
    QVERIFY(imported(files, db, "PA-1\nQA-1\nPA-3\n"));
    SimDevice dev;
    sim::DevSimOptions o;
    o.line_faults.corrupt_rx = 5 + 3 + 1; // the inquiry, the write's head, then the number's first byte
    QVERIFY(dev.start(o));
    Flash flash;
    QVERIFY(flash.run({"--port", dev.link, "--serial-from-pool", "--records", db, "--json"}, kRunTimeoutMs));
    QCOMPARE(flash.exitCode, 1);
    QVERIFY2(flash.out.contains("Serial number from the pool: PA-1\n"), qPrintable(flash.out));
    QCOMPARE(last_json_object(flash.out)["serial_after"].toString(), QString("QA-1"));
    dev.sim.stop();
    QCOMPARE(dev.memory("serial_number"), QByteArray("QA-1"));

    SimDevice next;
    QVERIFY(next.start());
    Flash again;
    QVERIFY(again.run({"--port", next.link, "--serial-from-pool", "--records", db}, kRunTimeoutMs));
    QCOMPARE(again.exitCode, 0);
    QVERIFY2(again.out.contains("Serial number from the pool: PA-3\n"), qPrintable(again.out));
    const QJsonArray found = records_json({"find", db, "--serial", "QA-1"});
    QCOMPARE(found.size(), 1);
    QCOMPARE(found[0].toObject()["serial_number"].toString(), QString("PA-1"));
}

void TestRecordsFlash::storeFailsBeforeRun_data()
{
    QTest::addColumn<QString>("store"); // "missing", "silent" (a server that never answers), "locked"
    QTest::addColumn<bool>("fromPool");
    QTest::addColumn<int>("stopAfterMs"); // Control+C this long after the start; 0 none
    QTest::newRow("SQLite file in no folder, a download") << "missing" << false << 0;
    QTest::newRow("SQLite file in no folder, a pool's job") << "missing" << true << 0;
    QTest::newRow("server that never answers: bounded") << "silent" << false << 0;
    QTest::newRow("server that never answers: Control+C in the open") << "silent" << true << 1000;
    QTest::newRow("PostgreSQL jobs table held by another session") << "locked" << false << 0;
}

// A store that cannot be opened or written stops the run before a byte goes
// to the device: one line names the store, exit 1; a stalled one is bounded,
// and Control+C ends the wait at once.
void TestRecordsFlash::storeFailsBeforeRun()
{
    QFETCH(QString, store);
    QFETCH(bool, fromPool);
    QFETCH(int, stopAfterMs);
    QTemporaryDir files;
    QString db, named;
    SilentServer silent;
    std::unique_ptr<TableHolder> holder;
    if (store == "missing") {
        db = named = files.filePath("no-such-folder/records.db");
    } else if (store == "silent") {
        QVERIFY(silent.start());
        db = QString("postgresql://torvane@127.0.0.1:%1/silent").arg(silent.port);
        named = "silent";
    } else {
        QString why;
        db = test_pg_fresh_database(&why);
        QVERIFY2(!db.isEmpty(), qPrintable(why));
        named = QUrl(db).path().mid(1);
        QVERIFY(imported(files, db, "LK-1\n")); // the store's tables, then held
        holder.reset(new TableHolder(db, "jobs"));
        QTRY_VERIFY_WITH_TIMEOUT(holder->held(), kRunTimeoutMs);
    }
    SimDevice dev;
    QVERIFY(dev.start());
    QStringList args{"--port", dev.link, "--records", db, "--cm", write_file(files, "cm.bin", pattern(3000, 5))};
    if (fromPool)
        args << "--serial-from-pool";
    Flash flash;
    QElapsedTimer took;
    took.start();
    flash.p.start(QStringLiteral(TORVANE_FLASH_PATH), args);
    QVERIFY(flash.p.waitForStarted());
    if (stopAfterMs > 0) {
        QTest::qWait(stopAfterMs);
        QCOMPARE(flash.p.state(), QProcess::Running);
        took.restart();
        ::kill(pid_t(flash.p.processId()), SIGINT);
    }
    // The longest wait of a stalled store: its connection or a statement
    // (10 s each), then the records' 1 s at the end.
    QVERIFY(flash.p.waitForFinished(slow_ms(40000)));
    const qint64 ms = took.elapsed();
    QCOMPARE(flash.p.exitCode(), 1);
    const QString err = QString::fromUtf8(flash.p.readAllStandardError());
    const QString out = QString::fromUtf8(flash.p.readAllStandardOutput());
    QCOMPARE(err.count(QRegularExpression("torvane-flash: records: cannot (open|record the job in) ")), 1);
    QVERIFY2(err.contains(named) && err.contains("nothing was sent"), qPrintable(err));
    if (stopAfterMs > 0)
        QVERIFY2(ms < slow_ms(3000), qPrintable(QString("stopped after %1 ms").arg(ms)));
    QVERIFY2(!out.contains("Result:"), qPrintable(out));
    QCOMPARE(dev.frames(), QStringList());
    dev.sim.stop();
    QCOMPARE(dev.memory("serial_number"), QByteArray("TV0000000001"));
    if (store == "missing")
        QVERIFY(!QFileInfo::exists(files.filePath("no-such-folder")));
}

// A record that cannot be completed after the job: the device is programmed
// but not on record, so its result is FAIL, said in one line.
void TestRecordsFlash::storeFailsAtEnd()
{
    QString why;
    QTemporaryDir files;
    const QString db = test_pg_fresh_database(&why);
    QVERIFY2(!db.isEmpty(), qPrintable("no PostgreSQL test server: " + why));
    SimDevice dev;
    QVERIFY(start_paced(dev));
    Flash flash;
    QByteArray out;
    QVERIFY(run_until_processing(
        flash, {"--port", dev.link, "--cm", write_file(files, "cm.bin", pattern(60000, 3)), "--records", db, "--json"},
        &out));
    TableHolder holder(db, "jobs");
    QTRY_VERIFY_WITH_TIMEOUT(holder.held(), kRunTimeoutMs);
    QVERIFY(flash.p.waitForFinished(slow_ms(60000)));
    QCOMPARE(flash.p.exitCode(), 1);
    const QString text = QString::fromUtf8(out + flash.p.readAllStandardOutput());
    const QString err = QString::fromUtf8(flash.p.readAllStandardError());
    QVERIFY2(text.contains("Download OK!!\n") && text.contains("Result: FAIL\n"), qPrintable(text));
    QCOMPARE(last_json_object(text)["result"].toString(), QString("FAIL"));
    QCOMPARE(err.count("torvane-flash: records: the device is programmed but its job is not on record in "), 1);
    holder.end();
    const QJsonArray records = records_json({"find", db});
    QCOMPARE(records.size(), 1);
    QVERIFY(records[0].toObject()["result"].isNull());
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
    QTest::newRow("a read after a download")
        << QStringList{"--port", "ttyX", "--cm", "c.bin", "--read-serial", "--records", "r.db"} << 2 << "not several";
    QTest::newRow("a number replaced by hand")
        << QStringList{"--port", "ttyX", "--write-serial", "A1", "--replace-serial", "--records", "r.db"} << 2
        << "--replace-serial goes with --serial-from-pool";
    QTest::newRow("a download that draws no number replaces none")
        << QStringList{"--port", "ttyX", "--cm", "c.bin", "--replace-serial", "--records", "r.db"} << 2
        << "--replace-serial goes with --serial-from-pool";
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
