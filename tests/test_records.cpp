// Production records against both stores: SQLite in a temporary file and
// PostgreSQL on the throw-away server of this build tree (tests/pg_server.sh,
// test_pg.h), a fresh database for each case. The
// pool's promise, no number handed out twice, is tried with several processes
// at once: this program run again as a drawing child.
#include <QtTest>

#include <QProcess>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QUrlQuery>

#include <cstdio>
#include <cstring>

#include "records/records_db.h"
#include "records/schema_hook.h"
#include "test_pg.h"

using namespace torvane;

Q_DECLARE_METATYPE(torvane::RecordsStatus)

namespace {

const char *const kChildFlag = "--records-child";

const char *status_name(RecordsStatus s)
{
    switch (s) {
    case RecordsStatus::Ok: return "Ok";
    case RecordsStatus::BadAddress: return "BadAddress";
    case RecordsStatus::NoDriver: return "NoDriver";
    case RecordsStatus::CannotOpen: return "CannotOpen";
    case RecordsStatus::NewerSchema: return "NewerSchema";
    case RecordsStatus::QueryFailed: return "QueryFailed";
    case RecordsStatus::PoolEmpty: return "PoolEmpty";
    case RecordsStatus::NotFound: return "NotFound";
    }
    return "?";
}

RecordsStatus open_store(RecordsDb &db, const QString &text)
{
    RecordsAddress address;
    QString why;
    const RecordsStatus parsed = parse_records_address(text, &address, &why);
    return parsed == RecordsStatus::Ok ? db.open(address) : parsed;
}

QDateTime utc(int hour, int minute, int ms = 0)
{
    return QDateTime(QDate(2026, 3, 1), QTime(hour, minute, 0, ms), Qt::UTC);
}

JobRecord serial_job(const QString &station, const QString &port = QStringLiteral("/dev/ttyUSB0"))
{
    JobRecord job;
    job.kind = QStringLiteral("write-serial");
    job.startedAt = QDateTime::currentDateTimeUtc();
    job.station = station;
    job.port = port;
    return job;
}

// Children get minutes: they share two cores with other suites, maybe under ASan.
constexpr int kChildMs = 240000;

// An opening child's hold inside the schema's transaction (PostgreSQL): until
// each of the other children has opened or waits on a lock in the server.
// With the schema lock they wait on it; without it the next opener's first
// CREATE TABLE waits on this transaction's, and fails once it commits.
struct SchemaHold {
    QString address;
    int children = 0;
    QString doneDir; // one file per child whose open returned
} g_hold;

void hold_schema()
{
    const QUrl url(g_hold.address);
    const QUrlQuery query(url);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("hold"));
    db.setHostName(query.queryItemValue(QStringLiteral("host")));
    db.setUserName(query.queryItemValue(QStringLiteral("user")));
    db.setDatabaseName(url.path().mid(1));
    if (!db.open())
        return;
    QSqlQuery q(db);
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < kChildMs) {
        const int done = int(QDir(g_hold.doneDir).entryList(QDir::Files).size());
        if (!q.exec("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() "
                    "AND wait_event_type = 'Lock'") || !q.next())
            return;
        if (q.value(0).toInt() >= g_hold.children - 1 - done)
            return;
        QThread::msleep(5);
    }
}

// The drawing child: "open ADDRESS [GO [CHILDREN DONEDIR]]" opens the store
// once (when file GO appears; with CHILDREN, holding the schema's transaction
// as hold_schema says); "draw ADDRESS
// STATION COUNT" begins a job and draws a number for it COUNT times (0: until
// the pool is empty), printing "NUMBER JOB" for each and "empty" at the end.
int child_main(const QStringList &args)
{
    if (args.size() < 2)
        return 2;
    if (args[0] == QLatin1String("open") && args.size() > 2) {
        // At the line with the others: all open at once when the file appears.
        std::printf("ready\n");
        std::fflush(stdout);
        QElapsedTimer waited;
        waited.start();
        while (!QFile::exists(args[2]) && waited.elapsed() < kChildMs)
            QThread::msleep(1);
    }
    if (args[0] == QLatin1String("open") && args.size() > 4) {
        g_hold = {args[1], args[3].toInt(), args[4]};
        set_schema_held_hook(hold_schema);
    }
    RecordsDb db(QStringLiteral("child"));
    const RecordsStatus opened = open_store(db, args[1]);
    if (!g_hold.doneDir.isEmpty())
        QFile(QStringLiteral("%1/%2").arg(g_hold.doneDir).arg(QCoreApplication::applicationPid()))
            .open(QIODevice::WriteOnly);
    if (opened != RecordsStatus::Ok) {
        std::fprintf(stderr, "open: %s %s\n", status_name(opened), qPrintable(db.error()));
        return 1;
    }
    if (args[0] == QLatin1String("open"))
        return 0;
    if (args[0] != QLatin1String("draw") || args.size() < 4)
        return 2;
    const int count = args[3].toInt();
    for (int i = 0; count == 0 || i < count; ++i) {
        qint64 job = 0;
        RecordsStatus s = db.begin_job(serial_job(args[2]), &job);
        QString number;
        if (s == RecordsStatus::Ok)
            s = db.draw_serial(job, args[2], QStringLiteral("/dev/ttyUSB%1").arg(i % 4), &number);
        if (s == RecordsStatus::PoolEmpty && count == 0) {
            std::printf("empty\n");
            std::fflush(stdout);
            return 0;
        }
        if (s != RecordsStatus::Ok) {
            std::fprintf(stderr, "draw %d: %s %s\n", i, status_name(s), qPrintable(db.error()));
            return 1;
        }
        std::printf("%s %lld\n", qPrintable(number), static_cast<long long>(job));
        std::fflush(stdout);
    }
    return 0;
}

// What one drawing child printed.
struct Drawn {
    QStringList numbers;
    QHash<QString, qint64> jobOf;
    bool sawEmpty = false;
};

Drawn parse_drawn(const QByteArray &out)
{
    Drawn d;
    for (const QByteArray &line : out.split('\n')) {
        if (line.isEmpty())
            continue;
        if (line == "empty") {
            d.sawEmpty = true;
            continue;
        }
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() != 2)
            continue;
        d.numbers << QString::fromLatin1(parts[0]);
        d.jobOf.insert(QString::fromLatin1(parts[0]), parts[1].toLongLong());
    }
    return d;
}

QStringList numbered(const QString &prefix, int count)
{
    QStringList out;
    for (int i = 0; i < count; ++i)
        out << QStringLiteral("%1%2").arg(prefix).arg(i, 5, 10, QLatin1Char('0'));
    return out;
}

#define OPEN_OK(db, address)                                                                                   \
    do {                                                                                                       \
        const RecordsStatus s_ = open_store(db, address);                                                      \
        QVERIFY2(s_ == RecordsStatus::Ok, qPrintable(QStringLiteral("%1: %2").arg(status_name(s_), (db).error()))); \
    } while (0)


// Also true when it ended already (while the event loop ran).
bool finished(QProcess *p) { return p->state() == QProcess::NotRunning || p->waitForFinished(kChildMs); }

} // namespace

class TestRecords : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void parseAddress_data();
    void parseAddress();
    void schemaCreatedAndKept_data();
    void schemaCreatedAndKept();
    void newerSchemaLeftAlone_data();
    void newerSchemaLeftAlone();
    void freshStoreOpenedAtOnce_data();
    void freshStoreOpenedAtOnce();
    void jobBeginAndFinish_data();
    void jobBeginAndFinish();
    void findFilters_data();
    void findFilters();
    void poolImportAndDraw_data();
    void poolImportAndDraw();
    void settle_data();
    void settle();
    void drawMeetsHeldNumber_data();
    void drawMeetsHeldNumber();
    void concurrentDraws_data();
    void concurrentDraws();
    void killedDrawer_data();
    void killedDrawer();
    void storeCannotOpen_data();
    void storeCannotOpen();
    void serverGoesAway_data();
    void serverGoesAway();

private:
    void add_backends();
    bool postgres() const { return backend_ == QLatin1String("postgresql"); }
    // A plain connection to this case's store, beside the library's.
    QSqlDatabase raw();
    QProcess *start_child(const QStringList &args);

    QTemporaryDir tmp_;
    QString pgDir_, pgAddressWhy_, pgPassword_;
    bool havePg_ = false;
    int stores_ = 0;
    QString backend_;       // of the running case; empty: none
    QString address_;       // this case's fresh store
    QString pgDatabase_;    // its database, dropped after the case
    QList<QProcess *> children_;
};

void TestRecords::initTestCase()
{
    QVERIFY(tmp_.isValid());
    pgDir_ = test_pg_dir(&pgAddressWhy_);
    if (pgDir_.isEmpty())
        return;
    QFile pass(pgDir_ + "/passfile");
    QVERIFY2(pass.open(QIODevice::ReadOnly), qPrintable(pgDir_));
    pgPassword_ = QString::fromLatin1(pass.readAll().trimmed()).section(QLatin1Char(':'), 4);
    QVERIFY(!pgPassword_.isEmpty());
    // Drops each case's database after it.
    QSqlDatabase admin = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("admin"));
    admin.setHostName(pgDir_);
    admin.setUserName(QStringLiteral("torvane"));
    admin.setDatabaseName(QStringLiteral("torvane"));
    QVERIFY2(admin.open(), qPrintable(admin.lastError().text()));
    havePg_ = true;
}

void TestRecords::cleanupTestCase()
{
    if (QSqlDatabase::contains(QStringLiteral("admin"))) {
        QSqlDatabase::database(QStringLiteral("admin"), false).close();
        QSqlDatabase::removeDatabase(QStringLiteral("admin"));
    }
}

void TestRecords::add_backends()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << "sqlite";
    QTest::newRow("postgresql") << "postgresql";
}

// Cases whose row names start with a back end get a fresh, empty store of it.
void TestRecords::init()
{
    const QString tag = QString::fromLatin1(QTest::currentDataTag());
    backend_ = tag.section(QLatin1Char('/'), 0, 0);
    if (backend_ == QLatin1String("sqlite")) {
        address_ = tmp_.filePath(QStringLiteral("store%1.db").arg(++stores_));
    } else if (backend_ == QLatin1String("postgresql")) {
        if (!havePg_)
            QSKIP(qPrintable(pgAddressWhy_));
        QString why;
        address_ = test_pg_fresh_database(&why);
        QVERIFY2(!address_.isEmpty(), qPrintable(why));
        pgDatabase_ = QUrl(address_).path().mid(1);
        ++stores_;
    } else {
        backend_.clear();
    }
}

void TestRecords::cleanup()
{
    for (QProcess *p : children_) {
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished(kChildMs);
        }
        delete p;
    }
    children_.clear();
    if (QSqlDatabase::contains(QStringLiteral("raw"))) {
        QSqlDatabase::database(QStringLiteral("raw"), false).close();
        QSqlDatabase::removeDatabase(QStringLiteral("raw"));
    }
    if (!pgDatabase_.isEmpty()) {
        QSqlQuery q(QSqlDatabase::database(QStringLiteral("admin"), false));
        QVERIFY2(q.exec("DROP DATABASE IF EXISTS " + pgDatabase_ + " WITH (FORCE)"), qPrintable(q.lastError().text()));
        pgDatabase_.clear();
    }
    backend_.clear();
    address_.clear();
}

QSqlDatabase TestRecords::raw()
{
    if (QSqlDatabase::contains(QStringLiteral("raw")))
        return QSqlDatabase::database(QStringLiteral("raw"));
    QSqlDatabase db;
    if (postgres()) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("raw"));
        db.setHostName(pgDir_);
        db.setUserName(QStringLiteral("torvane"));
        db.setDatabaseName(pgDatabase_);
    } else {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw"));
        db.setDatabaseName(address_);
    }
    db.open();
    return db;
}

QProcess *TestRecords::start_child(const QStringList &args)
{
    auto *p = new QProcess;
    children_ << p;
    p->setProcessChannelMode(QProcess::SeparateChannels);
    p->start(QCoreApplication::applicationFilePath(), QStringList{QString::fromLatin1(kChildFlag)} + args);
    return p;
}

void TestRecords::parseAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<RecordsStatus>("status");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("options");
    // What must show neither in the message nor in how the address is named.
    QTest::addColumn<QString>("secret");

    const int S = RecordsAddress::SQLite, P = RecordsAddress::PostgreSQL;
    const RecordsStatus ok = RecordsStatus::Ok, bad = RecordsStatus::BadAddress;
    QTest::newRow("relative file") << "records.db" << ok << S << "records.db" << "" << -1 << "" << "" << "" << "";
    QTest::newRow("absolute file with colon") << "/var/lib/torvane/line:2.db" << ok << S << "/var/lib/torvane/line:2.db"
                                              << "" << -1 << "" << "" << "" << "";
    QTest::newRow("host port user database")
        << "postgresql://flash@db.plant.example:5433/records" << ok << P << "" << "db.plant.example" << 5433
        << "records" << "flash" << "" << "";
    QTest::newRow("short scheme") << "postgres://db/records" << ok << P << "" << "db" << -1 << "records" << ""
                                  << "" << "";
    QTest::newRow("socket folder in query")
        << "postgresql:///records?host=/run/postgresql&user=flash" << ok << P << "" << "/run/postgresql" << -1
        << "records" << "flash" << "" << "";
    QTest::newRow("connect options kept") << "postgresql://db/records?sslmode=require&application_name=line2" << ok
                                          << P << "" << "db" << -1 << "records" << ""
                                          << "sslmode=require;application_name=line2" << "";
    QTest::newRow("password in user info") << "postgresql://flash:Hunter2x@db/records" << bad << P << "" << "" << -1
                                           << "" << "" << "" << "Hunter2x";
    QTest::newRow("password in query") << "postgresql://db/records?user=flash&password=Hunter2x" << bad << P << ""
                                       << "" << -1 << "" << "" << "" << "Hunter2x";
    QTest::newRow("other scheme with password") << "mysql://flash:Hunter2x@db/records" << bad << S << "" << "" << -1
                                                << "" << "" << "" << "Hunter2x";
    QTest::newRow("no database") << "postgresql://db.plant.example:5433/" << bad << P << "" << "" << -1 << "" << ""
                                 << "" << "";
    QTest::newRow("no database nor slash") << "postgresql://db" << bad << P << "" << "" << -1 << "" << "" << "" << "";
    QTest::newRow("option with separator") << "postgresql://db/records?options=a;b" << bad << P << "" << "" << -1
                                           << "" << "" << "" << "";
    QTest::newRow("other scheme") << "sqlite:///var/lib/records.db" << bad << S << "" << "" << -1 << "" << "" << ""
                                  << "";
    QTest::newRow("empty") << "" << bad << S << "" << "" << -1 << "" << "" << "" << "";
}

void TestRecords::parseAddress()
{
    QFETCH(QString, text);
    QFETCH(RecordsStatus, status);
    QFETCH(QString, secret);
    RecordsAddress a;
    QString why;
    const RecordsStatus got = parse_records_address(text, &a, &why);
    QCOMPARE(status_name(got), status_name(status));
    if (got != RecordsStatus::Ok) {
        QVERIFY(!why.isEmpty());
        if (!secret.isEmpty())
            QVERIFY2(!why.contains(secret), qPrintable(why));
        return;
    }
    QFETCH(int, kind);
    QFETCH(QString, path);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, database);
    QFETCH(QString, user);
    QFETCH(QString, options);
    QCOMPARE(int(a.kind), kind);
    QCOMPARE(a.path, path);
    QCOMPARE(a.host, host);
    QCOMPARE(a.port, port);
    QCOMPARE(a.database, database);
    QCOMPARE(a.user, user);
    QCOMPARE(a.options, options);
    QVERIFY(!a.shown.isEmpty());
}

void TestRecords::schemaCreatedAndKept_data() { add_backends(); }

void TestRecords::schemaCreatedAndKept()
{
    qint64 job = 0;
    {
        RecordsDb db(QStringLiteral("a"));
        OPEN_OK(db, address_);
        QVERIFY(db.is_open());
        QVERIFY(db.begin_job(serial_job(QStringLiteral("line1")), &job) == RecordsStatus::Ok);
        int added = 0, present = 0;
        QVERIFY(db.import_serials({"A1", "A2"}, &added, &present) == RecordsStatus::Ok);
    }
    QSqlQuery q(raw());
    QVERIFY(q.exec("SELECT version FROM schema_version"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), RecordsDb::schema_version());
    QVERIFY(!q.next());
    q.finish();

    // Reopened (no migration to run): rows and the one version row stay.
    RecordsDb db(QStringLiteral("b"));
    OPEN_OK(db, address_);
    QVector<JobRecord> jobs;
    QVERIFY(db.find(RecordFilter(), &jobs) == RecordsStatus::Ok);
    QCOMPARE(jobs.size(), 1);
    QCOMPARE(jobs[0].id, job);
    PoolCounts counts;
    QVERIFY(db.pool_counts(&counts) == RecordsStatus::Ok);
    QCOMPARE(counts.free, qint64(2));
    QVERIFY(q.exec("SELECT COUNT(*) FROM schema_version"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 1);
}

void TestRecords::newerSchemaLeftAlone_data() { add_backends(); }

void TestRecords::newerSchemaLeftAlone()
{
    {
        RecordsDb db(QStringLiteral("a"));
        OPEN_OK(db, address_);
        int added = 0, present = 0;
        QVERIFY(db.import_serials({"A1", "A2", "A3"}, &added, &present) == RecordsStatus::Ok);
    }
    const int newer = RecordsDb::schema_version() + 1;
    {
        QSqlQuery q(raw());
        QVERIFY(q.exec(QStringLiteral("UPDATE schema_version SET version = %1").arg(newer)));
        // What a newer build might have added, which this one must not touch.
        QVERIFY(q.exec("CREATE TABLE stations (name TEXT)"));
    }
    RecordsDb db(QStringLiteral("b"));
    QCOMPARE(status_name(open_store(db, address_)), "NewerSchema");
    QVERIFY(!db.is_open());
    QVERIFY2(db.error().contains(QString::number(newer)), qPrintable(db.error()));

    QSqlQuery q(raw());
    QVERIFY(q.exec("SELECT version FROM schema_version"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), newer);
    QVERIFY(!q.next());
    QVERIFY(q.exec("SELECT COUNT(*) FROM serial_pool WHERE state = 'free'"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 3);
    QVERIFY(q.exec("SELECT COUNT(*) FROM stations"));
}

void TestRecords::freshStoreOpenedAtOnce_data() { add_backends(); }

void TestRecords::freshStoreOpenedAtOnce()
{
    constexpr int kChildren = 8;
    const QString go = tmp_.filePath(QStringLiteral("go%1").arg(stores_));
    // On PostgreSQL each opener holds its schema transaction until the others
    // queue behind it (hold_schema), so that two at once are certain to meet.
    const QString done = tmp_.filePath(QStringLiteral("done%1").arg(stores_));
    QStringList hold;
    if (postgres()) {
        QVERIFY(QDir().mkpath(done));
        hold << QString::number(kChildren) << done;
    }
    QList<QProcess *> children;
    for (int i = 0; i < kChildren; ++i)
        children << start_child(QStringList{"open", address_, go} + hold);
    for (QProcess *p : children) {
        QByteArray line;
        while (!line.contains('\n') && p->state() != QProcess::NotRunning && p->waitForReadyRead(kChildMs))
            line += p->readAllStandardOutput();
        QCOMPARE(line, QByteArray("ready\n"));
    }
    QFile(go).open(QIODevice::WriteOnly);
    for (QProcess *p : children) {
        QVERIFY(finished(p));
        const QByteArray err = p->readAllStandardError();
        QVERIFY2(p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0, err.constData());
        // Nor does the store talk on the tool's standard error.
        QVERIFY2(err.isEmpty(), err.constData());
    }
    QSqlQuery q(raw());
    QVERIFY(q.exec("SELECT version FROM schema_version"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), RecordsDb::schema_version());
    QVERIFY2(!q.next(), "the schema was stamped more than once");
}

void TestRecords::jobBeginAndFinish_data() { add_backends(); }

void TestRecords::jobBeginAndFinish()
{
    RecordsDb db(QStringLiteral("a"));
    OPEN_OK(db, address_);
    JobRecord job;
    job.kind = QStringLiteral("download");
    job.startedAt = utc(8, 30, 123);
    job.station = QStringLiteral("line 2 / station 4");
    job.port = QStringLiteral("ttyUSB0");
    job.stablePort = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0");
    const char *shaM = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    const char *shaD = "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752";
    job.images = {{"Master", "/srv/fw/master.s19", 40960, shaM, "", -1},
                  {"CM", "/srv/fw/gone.bin", -1, "", "", -1},
                  {"DSP", "/srv/fw/dsp.out", 131072, shaD, "", -1}};
    qint64 id = 0;
    QCOMPARE(status_name(db.begin_job(job, &id)), "Ok");
    QVERIFY(id > 0);

    QVector<JobRecord> found;
    QVERIFY(db.find(RecordFilter(), &found) == RecordsStatus::Ok);
    QCOMPARE(found.size(), 1);
    JobRecord r = found[0];
    QCOMPARE(r.id, id);
    QVERIFY(!r.finished());
    QVERIFY(r.result.isEmpty());
    QVERIFY(r.serialNumber.isNull());
    QCOMPARE(r.durationMs, qint64(-1));
    QCOMPARE(r.startedAt, job.startedAt);
    QCOMPARE(r.stablePort, job.stablePort);
    QCOMPARE(r.images.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(r.images[i].processor, job.images[i].processor);
        QCOMPARE(r.images[i].size, job.images[i].size);
        QCOMPARE(r.images[i].sha256, job.images[i].sha256);
        QVERIFY(r.images[i].result.isEmpty());
        QCOMPARE(r.images[i].durationMs, qint64(-1));
    }

    job.id = id;
    job.endedAt = utc(8, 31, 7);
    job.durationMs = 60884;
    job.serialNumber = QStringLiteral("TV-000417");
    job.result = QStringLiteral("FAIL");
    job.runLog = QStringLiteral("/var/log/torvane/20260301-083000-ttyUSB0.log");
    job.images[0].result = QStringLiteral("ok");
    job.images[0].durationMs = 41000;
    job.images[1].result = QStringLiteral("not run");
    job.images[2].result = QStringLiteral("fail");
    job.images[2].durationMs = 19000;
    QCOMPARE(status_name(db.finish_job(job)), "Ok");

    QVERIFY(db.find(RecordFilter(), &found) == RecordsStatus::Ok);
    QCOMPARE(found.size(), 1);
    r = found[0];
    QVERIFY(r.finished());
    QCOMPARE(r.endedAt, job.endedAt);
    QCOMPARE(r.startedAt, job.startedAt);
    QCOMPARE(r.kind, job.kind);
    QCOMPARE(r.station, job.station);
    QCOMPARE(r.port, job.port);
    QCOMPARE(r.durationMs, job.durationMs);
    QCOMPARE(r.serialNumber, job.serialNumber);
    QCOMPARE(r.result, job.result);
    QCOMPARE(r.runLog, job.runLog);
    QCOMPARE(r.images.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(r.images[i].processor, job.images[i].processor);
        QCOMPARE(r.images[i].path, job.images[i].path);
        QCOMPARE(r.images[i].result, job.images[i].result);
        QCOMPARE(r.images[i].durationMs, job.images[i].durationMs);
    }

    JobRecord unknown = job;
    unknown.id = id + 1000;
    QCOMPARE(status_name(db.finish_job(unknown)), "NotFound");
}

void TestRecords::findFilters_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("sha");
    QTest::addColumn<int>("sinceMinute"); // -1: none
    QTest::addColumn<QStringList>("stations");

    const QString X = QStringLiteral("aa").repeated(32), Y = QStringLiteral("b1").repeated(32);
    for (const char *b : {"sqlite", "postgresql"}) {
        auto row = [&](const char *name) -> QTestData & {
            return QTest::addRow("%s/%s", b, name) << QString::fromLatin1(b);
        };
        row("none set") << "" << "" << -1 << QStringList{"A", "B", "C"};
        row("by serial") << "SN-B" << "" << -1 << QStringList{"B"};
        row("by image upper-case") << "" << X.toUpper() << -1 << QStringList{"A", "B"};
        row("since, at a start") << "" << "" << 10 << QStringList{"B", "C"};
        row("since, between") << "" << "" << 11 << QStringList{"C"};
        row("image and since") << "" << Y << 20 << QStringList{"C"};
        row("serial and image") << "SN-A" << Y << -1 << QStringList{};
        row("unknown serial") << "SN-Z" << "" << -1 << QStringList{};
        row("since after all") << "" << "" << 21 << QStringList{};
    }
}

void TestRecords::findFilters()
{
    QFETCH(QString, serial);
    QFETCH(QString, sha);
    QFETCH(int, sinceMinute);
    QFETCH(QStringList, stations);

    RecordsDb db(QStringLiteral("a"));
    OPEN_OK(db, address_);
    const QString X = QStringLiteral("aa").repeated(32), Y = QStringLiteral("b1").repeated(32);
    struct Seed {
        const char *station;
        const char *serial;
        int minute;
        QStringList shas;
    };
    // Begun out of time order: the answer is in time order all the same.
    const Seed seeds[] = {{"C", nullptr, 20, {Y}}, {"A", "SN-A", 0, {X}}, {"B", "SN-B", 10, {X, Y}}};
    for (const Seed &s : seeds) {
        JobRecord job;
        job.kind = QStringLiteral("download");
        job.startedAt = utc(9, s.minute);
        job.station = QString::fromLatin1(s.station);
        job.port = QStringLiteral("ttyUSB0");
        job.serialNumber = s.serial ? QString::fromLatin1(s.serial) : QString();
        for (const QString &h : s.shas)
            job.images.append({"Master", "/srv/fw/m.s19", 1, h, "", -1});
        qint64 id = 0;
        QVERIFY(db.begin_job(job, &id) == RecordsStatus::Ok);
    }
    RecordFilter filter;
    filter.serialNumber = serial;
    filter.imageSha256 = sha;
    if (sinceMinute >= 0)
        filter.since = utc(9, sinceMinute);
    QVector<JobRecord> found;
    QCOMPARE(status_name(db.find(filter, &found)), "Ok");
    QStringList got;
    for (const JobRecord &r : found) {
        got << r.station;
        // A job found through one image still has all of its images.
        QCOMPARE(r.images.size(), r.station == QLatin1String("B") ? 2 : 1);
    }
    QCOMPARE(got, stations);
}

void TestRecords::poolImportAndDraw_data() { add_backends(); }

void TestRecords::poolImportAndDraw()
{
    RecordsDb db(QStringLiteral("a"));
    OPEN_OK(db, address_);
    int added = -1, present = -1;
    // The file's order is the drawing order, not the numbers' own.
    QCOMPARE(status_name(db.import_serials({"TV-0300", "TV-0100", "TV-0200"}, &added, &present)), "Ok");
    QCOMPARE(added, 3);
    QCOMPARE(present, 0);
    QCOMPARE(status_name(db.import_serials({"TV-0100", "TV-0050", "TV-0050", "TV-0400"}, &added, &present)), "Ok");
    QCOMPARE(added, 2);
    QCOMPARE(present, 2);
    PoolCounts counts;
    QVERIFY(db.pool_counts(&counts) == RecordsStatus::Ok);
    QCOMPARE(counts.free, qint64(5));

    const QStringList order = {"TV-0300", "TV-0100", "TV-0200", "TV-0050", "TV-0400"};
    QHash<QString, qint64> jobOf;
    for (int i = 0; i < order.size(); ++i) {
        qint64 job = 0;
        QVERIFY(db.begin_job(serial_job(QStringLiteral("st%1").arg(i)), &job) == RecordsStatus::Ok);
        QString number;
        QCOMPARE(status_name(db.draw_serial(job, QStringLiteral("st%1").arg(i), QStringLiteral("/dev/ttyUSB%1").arg(i),
                                            &number)),
                 "Ok");
        QCOMPARE(number, order[i]);
        jobOf.insert(number, job);
        // The job's row names the number drawn for it.
        RecordFilter f;
        f.serialNumber = number;
        QVector<JobRecord> found;
        QVERIFY(db.find(f, &found) == RecordsStatus::Ok);
        QCOMPARE(found.size(), 1);
        QCOMPARE(found[0].id, job);
    }
    qint64 job = 0;
    QVERIFY(db.begin_job(serial_job(QStringLiteral("late")), &job) == RecordsStatus::Ok);
    QString number;
    QCOMPARE(status_name(db.draw_serial(job, QStringLiteral("late"), QStringLiteral("ttyS0"), &number)), "PoolEmpty");
    QVERIFY(!db.error().isEmpty());
    // Nor did the empty draw leave a number in the job's row.
    QVector<JobRecord> all;
    QVERIFY(db.find(RecordFilter(), &all) == RecordsStatus::Ok);
    QCOMPARE(all.last().id, job);
    QVERIFY(all.last().serialNumber.isNull());

    QVERIFY(db.pool_counts(&counts) == RecordsStatus::Ok);
    QCOMPARE(counts.free, qint64(0));
    QCOMPARE(counts.taken, qint64(5));
    QVector<PoolEntry> unusable;
    QVERIFY(db.unusable_serials(&unusable) == RecordsStatus::Ok);
    QCOMPARE(unusable.size(), 5);
    for (int i = 0; i < unusable.size(); ++i) {
        const PoolEntry &e = unusable[i];
        QCOMPARE(e.serialNumber, order[i]);
        QVERIFY(e.state == SerialState::Taken);
        QCOMPARE(e.jobId, jobOf.value(e.serialNumber));
        QCOMPARE(e.station, QStringLiteral("st%1").arg(i));
        QCOMPARE(e.port, QStringLiteral("/dev/ttyUSB%1").arg(i));
        QVERIFY(e.takenAt.isValid());
        QVERIFY(!e.settledAt.isValid());
    }
}

void TestRecords::settle_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<bool>("proven");
    for (const char *b : {"sqlite", "postgresql"}) {
        QTest::addRow("%s/proven", b) << QString::fromLatin1(b) << true;
        QTest::addRow("%s/not proven", b) << QString::fromLatin1(b) << false;
    }
}

void TestRecords::settle()
{
    QFETCH(bool, proven);
    RecordsDb db(QStringLiteral("a"));
    OPEN_OK(db, address_);
    int added = 0, present = 0;
    QVERIFY(db.import_serials({"N1", "N2", "N3"}, &added, &present) == RecordsStatus::Ok);
    auto draw = [&](QString *number) {
        qint64 job = 0;
        const RecordsStatus s = db.begin_job(serial_job(QStringLiteral("st")), &job);
        return s == RecordsStatus::Ok ? db.draw_serial(job, QStringLiteral("st"), QStringLiteral("ttyUSB0"), number) : s;
    };
    QString first, second, third;
    QVERIFY(draw(&first) == RecordsStatus::Ok);
    QVERIFY(draw(&second) == RecordsStatus::Ok);
    QCOMPARE(status_name(db.settle_serial(first, proven)), "Ok");
    // Settled once only; never drawn, or not in the pool: nothing to settle.
    QCOMPARE(status_name(db.settle_serial(first, !proven)), "NotFound");
    QCOMPARE(status_name(db.settle_serial(QStringLiteral("N3"), true)), "NotFound");
    QCOMPARE(status_name(db.settle_serial(QStringLiteral("N9"), true)), "NotFound");

    PoolCounts counts;
    QVERIFY(db.pool_counts(&counts) == RecordsStatus::Ok);
    QCOMPARE(counts.written, qint64(proven ? 1 : 0));
    QCOMPARE(counts.failed, qint64(proven ? 0 : 1));
    QCOMPARE(counts.taken, qint64(1));
    QCOMPARE(counts.free, qint64(1));

    QVector<PoolEntry> unusable;
    QVERIFY(db.unusable_serials(&unusable) == RecordsStatus::Ok);
    QSet<QString> listed;
    for (const PoolEntry &e : unusable) {
        listed << e.serialNumber;
        if (e.serialNumber == first) {
            QVERIFY(e.state == SerialState::Failed);
            QVERIFY(e.settledAt.isValid());
        }
    }
    QCOMPARE(listed.contains(first), !proven);
    QVERIFY(listed.contains(second));
    QCOMPARE(listed.size(), proven ? 1 : 2);

    // Neither the settled nor the still taken number comes round again.
    QVERIFY(draw(&third) == RecordsStatus::Ok);
    QCOMPARE(third, QStringLiteral("N3"));
    QString none;
    QCOMPARE(status_name(draw(&none)), "PoolEmpty");
}

void TestRecords::drawMeetsHeldNumber_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<bool>("commit");
    for (const char *b : {"sqlite", "postgresql"}) {
        QTest::addRow("%s/holder takes it", b) << QString::fromLatin1(b) << true;
        QTest::addRow("%s/holder gives it back", b) << QString::fromLatin1(b) << false;
    }
}

// The last free number is in another station's unfinished draw: a draw
// waits for it, then gets it or finds the pool empty, never an error.
void TestRecords::drawMeetsHeldNumber()
{
    QFETCH(bool, commit);
    {
        RecordsDb db(QStringLiteral("a"));
        OPEN_OK(db, address_);
        int added = 0, present = 0;
        QVERIFY(db.import_serials({"L1", "L2"}, &added, &present) == RecordsStatus::Ok);
        qint64 job = 0;
        QString first;
        QVERIFY(db.begin_job(serial_job(QStringLiteral("st")), &job) == RecordsStatus::Ok);
        QVERIFY(db.draw_serial(job, QStringLiteral("st"), QStringLiteral("ttyS0"), &first) == RecordsStatus::Ok);
        QCOMPARE(first, QStringLiteral("L1"));
    }
    QSqlQuery holder(raw());
    QVERIFY(holder.exec(postgres() ? "BEGIN" : "BEGIN IMMEDIATE"));
    QVERIFY2(holder.exec("UPDATE serial_pool SET state = 'taken', station = 'holder' WHERE serial_number = 'L2'"),
             qPrintable(holder.lastError().text()));
    QProcess *p = start_child({"draw", address_, "waiter", "0"});
    QVERIFY(p->waitForStarted(kChildMs));
    QTest::qWait(700);
    QVERIFY(holder.exec(commit ? "COMMIT" : "ROLLBACK"));
    QVERIFY(finished(p));
    QVERIFY2(p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0, p->readAllStandardError().constData());
    const Drawn d = parse_drawn(p->readAllStandardOutput());
    QVERIFY(d.sawEmpty);
    QCOMPARE(d.numbers, commit ? QStringList() : QStringList{"L2"});
}

void TestRecords::concurrentDraws_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<int>("poolSize");
    QTest::addColumn<int>("perChild"); // 0: until the pool is empty
    for (const char *b : {"sqlite", "postgresql"}) {
        QTest::addRow("%s/50 each", b) << QString::fromLatin1(b) << 220 << 50;
        QTest::addRow("%s/until empty", b) << QString::fromLatin1(b) << 60 << 0;
    }
}

void TestRecords::concurrentDraws()
{
    QFETCH(int, poolSize);
    QFETCH(int, perChild);
    constexpr int kChildren = 4;
    const QStringList pool = numbered(QStringLiteral("P"), poolSize);
    RecordsDb db(QStringLiteral("a"));
    OPEN_OK(db, address_);
    int added = 0, present = 0;
    QVERIFY(db.import_serials(pool, &added, &present) == RecordsStatus::Ok);

    QList<QProcess *> children;
    for (int i = 0; i < kChildren; ++i)
        children << start_child({"draw", address_, QStringLiteral("st%1").arg(i), QString::number(perChild)});
    QHash<QString, QString> byWhom; // number -> station
    QHash<QString, qint64> jobOf;
    for (int i = 0; i < kChildren; ++i) {
        QProcess *p = children[i];
        QVERIFY(finished(p));
        QVERIFY2(p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0, p->readAllStandardError().constData());
        const Drawn d = parse_drawn(p->readAllStandardOutput());
        if (perChild)
            QCOMPARE(d.numbers.size(), perChild);
        else
            QVERIFY(d.sawEmpty);
        for (const QString &n : d.numbers) {
            QVERIFY2(!byWhom.contains(n), qPrintable(QStringLiteral("%1 handed to %2 and st%3").arg(n, byWhom.value(n)).arg(i)));
            byWhom.insert(n, QStringLiteral("st%1").arg(i));
            jobOf.insert(n, d.jobOf.value(n));
        }
    }
    const int drawn = perChild ? kChildren * perChild : poolSize;
    QCOMPARE(byWhom.size(), drawn);

    // What the pool says agrees with what the children were given.
    QVector<PoolEntry> taken;
    QVERIFY(db.unusable_serials(&taken) == RecordsStatus::Ok);
    QCOMPARE(taken.size(), drawn);
    for (const PoolEntry &e : taken) {
        QVERIFY2(byWhom.contains(e.serialNumber), qPrintable(e.serialNumber + " taken but handed to nobody"));
        QCOMPARE(e.station, byWhom.value(e.serialNumber));
        QCOMPARE(e.jobId, jobOf.value(e.serialNumber));
    }
    PoolCounts counts;
    QVERIFY(db.pool_counts(&counts) == RecordsStatus::Ok);
    QCOMPARE(counts.taken, qint64(drawn));
    QCOMPARE(counts.free, qint64(poolSize - drawn));
    QCOMPARE(counts.written + counts.failed, qint64(0));
    QVector<JobRecord> jobs;
    QVERIFY(db.find(RecordFilter(), &jobs) == RecordsStatus::Ok);
    int named = 0;
    for (const JobRecord &j : jobs) {
        if (j.serialNumber.isNull())
            continue;
        ++named;
        QCOMPARE(jobOf.value(j.serialNumber), j.id);
    }
    QCOMPARE(named, drawn);
}

void TestRecords::killedDrawer_data() { add_backends(); }

void TestRecords::killedDrawer()
{
    constexpr int kOthers = 3, kEach = 50, kVictim = 200, kBeforeKill = 10;
    RecordsDb db(QStringLiteral("a"));
    OPEN_OK(db, address_);
    int added = 0, present = 0;
    QVERIFY(db.import_serials(numbered(QStringLiteral("K"), kOthers * kEach + kVictim + 50), &added, &present)
            == RecordsStatus::Ok);

    QProcess *victim = start_child({"draw", address_, "victim", QString::number(kVictim)});
    QVERIFY(victim->waitForStarted(kChildMs));
    QList<QProcess *> others;
    for (int i = 0; i < kOthers; ++i)
        others << start_child({"draw", address_, QStringLiteral("st%1").arg(i), QString::number(kEach)});
    QByteArray victimOut;
    QElapsedTimer clock;
    clock.start();
    while (victimOut.count('\n') < kBeforeKill && clock.elapsed() < kChildMs) {
        QVERIFY2(victim->state() == QProcess::Running || victim->bytesAvailable(),
                 victim->readAllStandardError().constData());
        victim->waitForReadyRead(1000);
        victimOut += victim->readAllStandardOutput();
    }
    QVERIFY(victimOut.count('\n') >= kBeforeKill);
    victim->kill(); // SIGKILL: mid-draw more often than not
    QVERIFY(finished(victim));
    victimOut += victim->readAllStandardOutput();
    // A line the kill cut short is no number.
    victimOut.truncate(victimOut.lastIndexOf('\n') + 1);
    const Drawn victimGot = parse_drawn(victimOut);

    QHash<QString, QString> byWhom;
    for (int i = 0; i < kOthers; ++i) {
        QVERIFY(finished(others[i]));
        QVERIFY2(others[i]->exitStatus() == QProcess::NormalExit && others[i]->exitCode() == 0,
                 others[i]->readAllStandardError().constData());
        const Drawn d = parse_drawn(others[i]->readAllStandardOutput());
        QCOMPARE(d.numbers.size(), kEach);
        for (const QString &n : d.numbers) {
            QVERIFY(!byWhom.contains(n));
            byWhom.insert(n, QStringLiteral("st%1").arg(i));
        }
    }
    for (const QString &n : victimGot.numbers)
        QVERIFY2(!byWhom.contains(n), qPrintable(n + " handed to the killed drawer and to " + byWhom.value(n)));

    QVector<PoolEntry> taken;
    QVERIFY(db.unusable_serials(&taken) == RecordsStatus::Ok);
    QSet<QString> takenByVictim;
    for (const PoolEntry &e : taken) {
        if (e.station == QLatin1String("victim")) {
            QVERIFY2(!byWhom.contains(e.serialNumber), qPrintable(e.serialNumber + " taken by the killed drawer and handed to " + byWhom.value(e.serialNumber)));
            takenByVictim << e.serialNumber;
        } else {
            QCOMPARE(byWhom.value(e.serialNumber), e.station);
        }
    }
    for (const QString &n : victimGot.numbers)
        QVERIFY2(takenByVictim.contains(n), qPrintable(n + " given to the killed drawer but not taken"));
    // At most the draw the kill cut short between its commit and its line.
    QVERIFY(takenByVictim.size() - victimGot.numbers.size() <= 1);
    QCOMPARE(taken.size(), byWhom.size() + takenByVictim.size());

    // Whatever the killed drawer held, the next draw is not kept waiting.
    qint64 job = 0;
    QVERIFY(db.begin_job(serial_job(QStringLiteral("after")), &job) == RecordsStatus::Ok);
    QString number;
    QCOMPARE(status_name(db.draw_serial(job, QStringLiteral("after"), QStringLiteral("ttyS0"), &number)), "Ok");
    QVERIFY(!byWhom.contains(number) && !takenByVictim.contains(number));
}

void TestRecords::storeCannotOpen_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("where"); // %T: the temporary folder, %D: the server's folder
    QTest::addColumn<QString>("passfile"); // a password file of its own, else the server's
    QTest::addColumn<RecordsStatus>("status");
    QTest::newRow("sqlite/folder missing") << "sqlite" << "%T/no/such/folder/records.db" << "" << RecordsStatus::CannotOpen;
    QTest::newRow("sqlite/a folder") << "sqlite" << "%T" << "" << RecordsStatus::CannotOpen;
    QTest::newRow("postgresql/no server there") << "postgresql" << "postgresql:///torvane?host=%T&user=torvane" << ""
                                                << RecordsStatus::CannotOpen;
    QTest::newRow("postgresql/wrong password") << "postgresql" << "postgresql:///torvane?host=%D&user=torvane"
                                               << "*:*:*:torvane:Wr0ngSecret" << RecordsStatus::CannotOpen;
    QTest::newRow("postgresql/no such database") << "postgresql" << "postgresql:///records_none?host=%D&user=torvane"
                                                 << "" << RecordsStatus::CannotOpen;
    QTest::newRow("postgresql/no such user") << "postgresql" << "postgresql:///torvane?host=%D&user=intruder"
                                             << "*:*:*:intruder:Wr0ngSecret" << RecordsStatus::CannotOpen;
}

void TestRecords::storeCannotOpen()
{
    QFETCH(QString, where);
    QFETCH(QString, passfile);
    QFETCH(RecordsStatus, status);
    where.replace(QLatin1String("%T"), tmp_.path()).replace(QLatin1String("%D"), pgDir_);
    const QByteArray serverPassfile = qgetenv("PGPASSFILE");
    if (!passfile.isEmpty()) {
        const QString path = tmp_.filePath(QStringLiteral("wrong.pgpass"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(passfile.toLatin1() + '\n');
        f.close();
        QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
        qputenv("PGPASSFILE", QFile::encodeName(path));
    }
    RecordsDb db(QStringLiteral("a"));
    const RecordsStatus got = open_store(db, where);
    qputenv("PGPASSFILE", serverPassfile);
    QCOMPARE(status_name(got), status_name(status));
    QVERIFY(!db.is_open());
    QVERIFY(!db.error().isEmpty());
    QVERIFY2(!db.error().contains(QLatin1String("Wr0ngSecret")), qPrintable(db.error()));
    if (!pgPassword_.isEmpty())
        QVERIFY2(!db.error().contains(pgPassword_), qPrintable(db.error()));
}

void TestRecords::serverGoesAway_data()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("postgresql") << "postgresql";
}

void TestRecords::serverGoesAway()
{
    RecordsDb db(QStringLiteral("a"));
    OPEN_OK(db, address_);
    int added = 0, present = 0;
    QVERIFY(db.import_serials({"G1", "G2"}, &added, &present) == RecordsStatus::Ok);
    qint64 job = 0;
    QVERIFY(db.begin_job(serial_job(QStringLiteral("st")), &job) == RecordsStatus::Ok);
    {
        // The server ends the store's session (a restart, an administrator).
        QSqlQuery q(raw());
        QVERIFY(q.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                       "WHERE datname = current_database() AND pid <> pg_backend_pid()"));
    }
    QString number;
    QCOMPARE(status_name(db.draw_serial(job, QStringLiteral("st"), QStringLiteral("ttyS0"), &number)), "QueryFailed");
    QVERIFY(number.isEmpty());
    QVERIFY(!db.error().isEmpty());
    QVERIFY2(!db.error().contains(pgPassword_), qPrintable(db.error()));
    QVector<JobRecord> jobs;
    QCOMPARE(status_name(db.find(RecordFilter(), &jobs)), "QueryFailed");
    JobRecord done = serial_job(QStringLiteral("st"));
    done.id = job;
    done.endedAt = QDateTime::currentDateTimeUtc();
    done.result = QStringLiteral("OK");
    QCOMPARE(status_name(db.finish_job(done)), "QueryFailed");

    // Nothing was taken by the draw that failed.
    QSqlQuery q(raw());
    QVERIFY(q.exec("SELECT COUNT(*) FROM serial_pool WHERE state = 'free'"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 2);
}

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], kChildFlag) == 0) {
        QCoreApplication app(argc, argv);
        return child_main(app.arguments().mid(2));
    }
    QCoreApplication app(argc, argv);
    TestRecords test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_records.moc"
