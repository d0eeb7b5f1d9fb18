// Production records against both stores: SQLite in a temporary file and
// PostgreSQL on the throw-away server of this build tree (tests/pg_server.sh,
// test_pg.h), a fresh database for each case. The
// pool's promise, no number handed out twice, is tried with several processes
// at once: this program run again as a drawing child.
#include <QtTest>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <cstring>

#include "records/records_db.h"
#include "test_pg.h"

using namespace torvane;

// Calls the records library directly, through copies of this program and through the torvane-flash
// program, then checks the outcome with SQL on a second, plain connection. The test's data row
// decides the back end: init() reads it from the row's name and sets address_, which the case,
// raw() and the children then share, and cleanup() ends children and connections before it drops a
// PostgreSQL database. Cases about a race hold a lock on the plain connection, wait until the
// other side is seen waiting, and then let go. main() branches on its first argument, so one
// binary serves as both test and child.
Q_DECLARE_METATYPE(torvane::RecordsStatus)

namespace {

// main() looks for this as the first argument, so whoever starts a child must put it ahead of the
// child's command. start_child() does so, and readOnlyByAnotherUser() passes it by itself because
// it runs a copied program.
const char *const kChildFlag = "--records-child";

// Turns a status into text so that a failed QCOMPARE prints two readable words. QCOMPARE compares
// two const char * values by their characters, not their addresses, so comparing these names is as
// strict as comparing the enum values.
const char *status_name(RecordsStatus s)
{
    // There is no default branch, so a compiler that warns about unhandled enumerators can point
    // here when a status is added.
    switch (s) {
    case RecordsStatus::Ok: return "Ok";
    case RecordsStatus::BadAddress: return "BadAddress";
    case RecordsStatus::NoDriver: return "NoDriver";
    case RecordsStatus::CannotOpen: return "CannotOpen";
    case RecordsStatus::NewerSchema: return "NewerSchema";
    case RecordsStatus::QueryFailed: return "QueryFailed";
    case RecordsStatus::PoolEmpty: return "PoolEmpty";
    case RecordsStatus::NotFound: return "NotFound";
    case RecordsStatus::TimedOut: return "TimedOut";
    case RecordsStatus::Refused: return "Refused";
    }
    return "?";
}

// Parses the text and opens the store in one step, returning the first failure. When the address
// itself is bad, db is not touched and the parser's reason is dropped, so cases about the wording
// of that reason call parse_records_address() directly.
RecordsStatus open_store(RecordsDb &db, const QString &text, RecordsDb::Access access = RecordsDb::ReadWrite)
{
    RecordsAddress address;
    QString why;
    const RecordsStatus parsed = parse_records_address(text, &address, &why);
    return parsed == RecordsStatus::Ok ? db.open(address, access) : parsed;
}

// A moment on one fixed day, so that expected times can be written as literals. The seconds are
// zero and the third argument is milliseconds: utc(8, 31, 7) is 08:31:00.007, not seven seconds
// past.
QDateTime utc(int hour, int minute, int ms = 0)
{
    return QDateTime(QDate(2026, 3, 1), QTime(hour, minute, 0, ms), Qt::UTC);
}

// A job with the fields the cases need to begin one, started now. The id and serial number stay
// unset: begin_job() hands back the id, and draw_serial() puts the number in the job's row.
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

// The drawing child: "open ADDRESS [GO]" opens the store once (when file GO
// appears); "draw ADDRESS
// STATION COUNT" says "ready", then begins a job and draws a number for it
// COUNT times (0: until the pool is empty), printing "NUMBER JOB" for each
// and "empty" at the end. "import ADDRESS NUMBER..." says "ready", imports
// the numbers and prints "added A present P used U". "lookup ADDRESS" opens
// the store read-only and prints "jobs J free F taken T write STATUS", STATUS
// what an attempt to write a job got.
int child_main(const QStringList &args)
{
    // args[0] is the command and args[1] the address. The exit code is the first thing the parent
    // looks at: 2 for arguments that make no sense, 1 for a store call that failed, with its
    // status and error text on standard error, and 0 otherwise.
    if (args.size() < 2)
        return 2;
    // Handled before the common open further down, because that one opens for writing and a
    // look-up has to go through the read-only path from its first contact with the store.
    if (args[0] == QLatin1String("lookup")) {
        RecordsDb db(QStringLiteral("child"));
        const RecordsStatus opened = open_store(db, args[1], RecordsDb::ReadOnly);
        QVector<JobRecord> jobs;
        PoolCounts counts;
        RecordsStatus s = opened;
        // Each call is made only if the one before it succeeded, so s keeps the first failure and
        // db.error() still belongs to it.
        if (s == RecordsStatus::Ok)
            s = db.find(RecordFilter(), &jobs);
        if (s == RecordsStatus::Ok)
            s = db.pool_counts(&counts);
        if (s != RecordsStatus::Ok) {
            std::fprintf(stderr, "lookup: %s %s\n", status_name(s), qPrintable(db.error()));
            return 1;
        }
        // The attempt to write is expected to be turned down, so its status is printed instead of
        // being treated as a failure. The parent compares the whole line, status included.
        qint64 id = 0;
        const RecordsStatus write = db.begin_job(serial_job(QStringLiteral("reader")), &id);
        std::printf("jobs %d free %lld taken %lld write %s\n", int(jobs.size()), static_cast<long long>(counts.free),
                    static_cast<long long>(counts.taken), status_name(write));
        return 0;
    }
    // Without a GO file this step is skipped: the child prints nothing and opens at once, which is
    // how schemaRaceHeldOpen() uses it.
    if (args[0] == QLatin1String("open") && args.size() > 2) {
        // At the line with the others: all open at once when the file appears.
        std::printf("ready\n");
        // Standard output to a pipe is buffered in blocks. Without the flush the line would stay
        // in this process while the parent waits for it and this process waits for the file.
        std::fflush(stdout);
        QElapsedTimer waited;
        waited.start();
        // The file works as a starting gun that any number of processes can watch. The check
        // repeats about every millisecond, which keeps the openers close together; if the file
        // does not appear within kChildMs, the child goes on and opens anyway.
        while (!QFile::exists(args[2]) && waited.elapsed() < kChildMs)
            QThread::msleep(1);
    }
    // The store is opened before "ready" is printed for an import or a draw. A parent that has
    // read "ready" therefore knows that opening and schema work are over, and that a wait it sees
    // afterwards belongs to the import or the draw.
    RecordsDb db(QStringLiteral("child"));
    const RecordsStatus opened = open_store(db, args[1]);
    if (opened != RecordsStatus::Ok) {
        std::fprintf(stderr, "open: %s %s\n", status_name(opened), qPrintable(db.error()));
        return 1;
    }
    // For this command the exit code is the whole answer; the store closes when db goes out of
    // scope.
    if (args[0] == QLatin1String("open"))
        return 0;
    if (args[0] == QLatin1String("import")) {
        std::printf("ready\n");
        std::fflush(stdout);
        int added = 0, present = 0, used = 0;
        // The numbers follow the command and the address, hence mid(2). Their order on the command
        // line is the order in which they enter the pool.
        const RecordsStatus s = db.import_serials(args.mid(2), &added, &present, &used);
        if (s != RecordsStatus::Ok) {
            std::fprintf(stderr, "import: %s %s\n", status_name(s), qPrintable(db.error()));
            return 1;
        }
        std::printf("added %d present %d used %d\n", added, present, used);
        return 0;
    }
    if (args[0] != QLatin1String("draw") || args.size() < 4)
        return 2;
    std::printf("ready\n");
    std::fflush(stdout);
    // toInt() gives 0 for text that is not a number, and 0 means drawing until the pool is empty,
    // so a mistyped count does not stop the child early.
    const int count = args[3].toInt();
    // With a count of 0 the loop has no bound of its own and is left through the PoolEmpty branch
    // or an error. With a count of 50 it makes 50 rounds, and running out of numbers before that
    // is an error.
    for (int i = 0; count == 0 || i < count; ++i) {
        qint64 job = 0;
        // A new job is begun before each draw, because a number is drawn for a job. The round that
        // finds the pool empty therefore leaves one job without a number behind, which
        // concurrentDraws() allows for when it counts.
        RecordsStatus s = db.begin_job(serial_job(args[2]), &job);
        QString number;
        if (s == RecordsStatus::Ok)
            s = db.draw_serial(job, args[2], QStringLiteral("/dev/ttyUSB%1").arg(i % 4), &number);
        // An empty pool is the expected end only for count 0. For a fixed count this test is
        // false, and the next one reports PoolEmpty as a failure with exit code 1.
        if (s == RecordsStatus::PoolEmpty && count == 0) {
            std::printf("empty\n");
            std::fflush(stdout);
            return 0;
        }
        if (s != RecordsStatus::Ok) {
            std::fprintf(stderr, "draw %d: %s %s\n", i, status_name(s), qPrintable(db.error()));
            return 1;
        }
        // Printed once draw_serial() has returned, so a number on this line is already taken in
        // the store. A kill between the two leaves a taken number that was not printed;
        // killedDrawer() allows for one such number.
        std::printf("%s %lld\n", qPrintable(number), static_cast<long long>(job));
        // Flushed line by line, because killedDrawer() and backupLiveStore() count these lines
        // while the child is still drawing. It also limits what a kill can lose to the line being
        // written.
        std::fflush(stdout);
    }
    return 0;
}

// What one drawing child printed.
struct Drawn {
    // Kept in printing order with repeats, so its size is the number of draws. jobOf holds one job
    // per number, the last one printed for it.
    QStringList numbers;
    QHash<QString, qint64> jobOf;
    bool sawEmpty = false;
};

// Reads a child's output back. "ready\nP00000 1\nempty\n" gives numbers {P00000}, jobOf P00000 to
// 1, and sawEmpty true: "ready" has one word and is passed over. A line cut off in its second word
// looks like a whole one, so callers that read from a killed child cut the text at its last line
// break first.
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

// Makes count distinct numbers padded to five digits: numbered("P", 3) gives P00000, P00001 and
// P00002. The padding keeps alphabetical order and import order the same up to 100000 numbers.
QStringList numbered(const QString &prefix, int count)
{
    QStringList out;
    for (int i = 0; i < count; ++i)
        out << QStringLiteral("%1%2").arg(prefix).arg(i, 5, 10, QLatin1Char('0'));
    return out;
}

// A macro because QVERIFY2 fails by returning from the function it stands in; inside an ordinary
// helper it would leave only that helper and the case would carry on with a closed store. For the
// same reason it fits only functions that return void, and used within a helper such as
// seed_store() it leaves the helper. The do/while makes it one statement, usable after an if.
#define OPEN_OK(db, address)                                                                                   \
    do {                                                                                                       \
        const RecordsStatus s_ = open_store(db, address);                                                      \
        QVERIFY2(s_ == RecordsStatus::Ok, qPrintable(QStringLiteral("%1: %2").arg(status_name(s_), (db).error()))); \
    } while (0)


// Also true when it ended already (while the event loop ran).
bool finished(QProcess *p) { return p->state() == QProcess::NotRunning || p->waitForFinished(kChildMs); }

// Version 1's tables, as torvane-flash 0.32 made them.
const char *const kVersionOne[] = {
    "CREATE TABLE schema_version (version INTEGER NOT NULL)",
    "CREATE TABLE jobs (id %KEY%, kind TEXT NOT NULL, started_at TEXT NOT NULL, ended_at TEXT, "
    "station TEXT NOT NULL, port TEXT NOT NULL, stable_port TEXT, serial_number TEXT, result TEXT, "
    "duration_ms BIGINT, run_log TEXT)",
    "CREATE INDEX jobs_serial_number ON jobs (serial_number)",
    "CREATE INDEX jobs_started_at ON jobs (started_at)",
    "CREATE TABLE job_images (job_id BIGINT NOT NULL REFERENCES jobs (id), seq INTEGER NOT NULL, "
    "processor TEXT NOT NULL, path TEXT, size BIGINT, sha256 TEXT, result TEXT, duration_ms BIGINT, "
    "PRIMARY KEY (job_id, seq))",
    "CREATE INDEX job_images_sha256 ON job_images (sha256)",
    ("CREATE TABLE serial_pool (id %KEY%, serial_number TEXT NOT NULL UNIQUE, state TEXT NOT NULL, "
     "job_id BIGINT REFERENCES jobs (id), station TEXT, port TEXT, taken_at TEXT, settled_at TEXT)"),
    "CREATE INDEX serial_pool_state ON serial_pool (state, id)",
    "INSERT INTO schema_version (version) VALUES (1)",
};

// The statements of a block of SQL: comments out, one per ';'.
QStringList sql_statements(const QString &block)
{
    // Comment lines go before the text is split, so a semicolon inside a comment does not cut a
    // statement in two: "-- a; b\nGRANT x;" gives the single statement "GRANT x". The split knows
    // nothing of quotes, so the SQL it is given must not have a semicolon inside a string or a
    // function body.
    QStringList lines;
    for (const QString &line : block.split(QLatin1Char('\n')))
        if (!line.trimmed().startsWith(QLatin1String("--")))
            lines << line;
    QStringList out;
    for (const QString &statement : lines.join(QLatin1Char('\n')).split(QLatin1Char(';')))
        if (!statement.trimmed().isEmpty())
            out << statement.trimmed();
    return out;
}

// The ```sql blocks of a Markdown file, in order.
QStringList sql_blocks(const QString &path)
{
    QFile f(path);
    // An unreadable file gives an empty list, which lineRoles() notices by comparing the number of
    // blocks.
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList blocks;
    QString block;
    bool in = false;
    for (const QString &line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
        // The fence is compared after trimming, so it may be indented, but the line must hold
        // nothing besides the fence and its language. Fenced blocks in other languages are not
        // collected.
        if (!in && line.trimmed() == QLatin1String("```sql")) {
            in = true;
            block.clear();
        } else if (in && line.trimmed() == QLatin1String("```")) {
            in = false;
            // A block is added only when its closing fence is met, so one that runs to the end of
            // the file unclosed is left out.
            blocks << block;
        } else if (in) {
            block += line + QLatin1Char('\n');
        }
    }
    return blocks;
}

// The SHA-256 of a file's bytes as hex, or an empty array when it cannot be read; an empty file
// still gives 64 digits, so the two can be told apart. It covers the named file alone. For a
// SQLite store in WAL mode, recent commits may sit in the "-wal" file beside it and do not show in
// this hash.
QByteArray file_hash(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex();
}

// One run of torvane-flash, its login name "tester".
struct Ran {
    // Stays -1 unless the program ran to a normal end. That is no exit code a process can return
    // here, so a crash, a time-out or a failed start does not match the code a case expects.
    int exitCode = -1;
    QString out, err;
};

// Runs the program to its end and collects both of its streams. The environment is the test's own
// plus the login name, so what the test server needs from the environment reaches the program as
// well.
Ran run_flash(const QStringList &args)
{
    Ran r;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The row "settle as the login name" gives no --operator and expects this name in the answer,
    // whoever really runs the tests.
    env.insert(QStringLiteral("LOGNAME"), QStringLiteral("tester"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(TORVANE_FLASH_PATH), args);
    // On a time-out the default result is returned and the QProcess destructor ends the program,
    // so nothing is left running behind the test.
    if (!p.waitForFinished(kChildMs) || p.exitStatus() != QProcess::NormalExit)
        return r;
    r.exitCode = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// RFC 4180: fields in double quotes may hold commas, quotes (doubled) and line breaks.
QList<QStringList> parse_csv(const QString &text)
{
    QList<QStringList> rows;
    QStringList row;
    QString field;
    bool quoted = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // Inside quotes a comma or a line break is ordinary text, which is why this state is
        // tested before the separators are looked for.
        if (quoted) {
            // A doubled quote stands for one quote and must be tested before the single one, which
            // closes the quoted part. "line ""2"", east" is read as: line "2", east. The extra
            // step of i passes over the second quote of the pair.
            if (c == QLatin1Char('"') && i + 1 < text.size() && text[i + 1] == QLatin1Char('"')) {
                field += c;
                ++i;
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            row << field;
            // Cleared for the next field; two commas in a row therefore give an empty field
            // between them rather than none.
            field.clear();
        } else if (c == QLatin1Char('\r') && i + 1 < text.size() && text[i + 1] == QLatin1Char('\n')) {
            // The row's last field has no comma after it, so the line end has to add it before the
            // row itself is stored.
            row << field;
            rows << row;
            row.clear();
            field.clear();
            ++i;
        } else {
            field += c;
        }
    }
    // Rows enter the list when their CR LF is met, so text after the last one is not returned.
    // findCsv() checks separately that the output ends with a line end.
    return rows;
}

} // namespace

// Qt Test calls the private slots in the order declared and runs each once per row of its _data
// function, with init() before and cleanup() after each row. A case that wants a store needs row
// names that begin with "sqlite" or "postgresql", alone or before a slash. Without such a name, as
// in parseAddress() and findCsv(), there is no address_ and the case must bring its own file.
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
    void schemaRaceHeldOpen_data();
    void schemaRaceHeldOpen();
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

    void addressValuesArriveWhole_data();
    void addressValuesArriveWhole();
    void versionOneMigrated_data();
    void versionOneMigrated();
    void versionTwoMigrated_data();
    void versionTwoMigrated();
    void numbersOnRecordNeverDrawn_data();
    void numbersOnRecordNeverDrawn();
    void sightingMeetsImport_data();
    void sightingMeetsImport();
    void operatorSettle_data();
    void operatorSettle();
    void historyAppendOnly_data();
    void historyAppendOnly();
    void readOnlyOpenWritesNothing_data();
    void readOnlyOpenWritesNothing();
    void readOnlyByAnotherUser_data();
    void readOnlyByAnotherUser();
    void lineRoles_data();
    void lineRoles();
    void statementTimeLimit_data();
    void statementTimeLimit();
    void backupLiveStore_data();
    void backupLiveStore();
    void commands_data();
    void commands();
    void findCsv();
    void lookupsWriteNothing_data();
    void lookupsWriteNothing();

private:
    void add_backends();
    // Reads what init() took from the row's name. It is false for a case without a back end too,
    // so it answers "is this PostgreSQL", not "which store is this".
    bool postgres() const { return backend_ == QLatin1String("postgresql"); }
    // A plain connection to this case's store, beside the library's.
    QSqlDatabase raw();
    // A plain connection to this case's PostgreSQL database as `user`, its
    // password from `passfile`; removed after the case.
    QSqlDatabase pg_as(const QString &user, const QString &passfile, const QString &database = QString());
    // This case's store as a postgresql:// address for `user`.
    QString address_as(const QString &user, const QString &passfile) const;
    // The process belongs to children_ and is deleted in cleanup(); a case may kill it or read
    // from it but must not delete it.
    QProcess *start_child(const QStringList &args);
    // Until `p` waits on the store: a lock of its PostgreSQL session not
    // granted, or its process asleep in SQLite's busy wait after it said
    // "ready". False when it ended first.
    bool waits_on_store(QProcess *p);
    // A store of every kind of record (fills the commands' cases).
    void seed_store(const QString &address);
    // lineRoles with the roles made and granted, their passwords in `passfile`.
    void lineRolesAt(const QString &passfile);

    // One folder for the whole run, not one per case. Files made in it need names that do not meet
    // again in a later row, and stores_ supplies the number for them.
    QTemporaryDir tmp_;
    // pgDir_ is empty when there is no test server, and pgAddressWhy_ then holds the reason shown
    // with the skipped rows. The password is kept so that cases can check it does not turn up in
    // an error text.
    QString pgDir_, pgAddressWhy_, pgPassword_;
    // Set at the very end of initTestCase(), after the admin connection has opened. Until then
    // PostgreSQL rows are skipped or the run has already failed.
    bool havePg_ = false;
    // Goes up with each fresh store and appears in file names such as store3.db, go3 and copy3.db,
    // so that one row does not find the files of another.
    int stores_ = 0;
    QString backend_;       // of the running case; empty: none
    QString address_;       // this case's fresh store
    QString pgDatabase_;    // its database, dropped after the case
    // Filled by start_child() and emptied by cleanup(), which also runs after a failed check. A
    // case that returns early therefore leaves no process that still holds its store.
    QList<QProcess *> children_;
    QStringList connections_; // pg_as's, removed after the case
};

// Finds the test server and opens the connection that later drops the databases. QVERIFY in this
// function fails the whole run, so it is used only for things that must hold once a server is
// there.
void TestRecords::initTestCase()
{
    QVERIFY(tmp_.isValid());
    pgDir_ = test_pg_dir(&pgAddressWhy_);
    // No server is not a failure: the SQLite rows can still run, and init() skips the others with
    // the reason given.
    if (pgDir_.isEmpty())
        return;
    QFile pass(pgDir_ + "/passfile");
    QVERIFY2(pass.open(QIODevice::ReadOnly), qPrintable(pgDir_));
    // A password file line reads host:port:database:user:password, so the password is everything
    // from the fifth field on. Taking the section to the end keeps a password with a colon whole:
    // "*:*:*:torvane:a:b" gives "a:b".
    pgPassword_ = QString::fromLatin1(pass.readAll().trimmed()).section(QLatin1Char(':'), 4);
    // An empty password would be found in any text, since contains() is true for an empty string,
    // and the checks that errors do not show it would then fail for no reason.
    QVERIFY(!pgPassword_.isEmpty());
    // Drops each case's database after it.
    QSqlDatabase admin = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("admin"));
    // libpq takes a host that begins with a slash as the folder of the server's socket, so the
    // server is reached without a network port.
    admin.setHostName(pgDir_);
    admin.setUserName(QStringLiteral("torvane"));
    // The database named here is not one of the cases' own. PostgreSQL does not drop a database
    // from a session connected to it, so this connection has to live elsewhere.
    admin.setDatabaseName(QStringLiteral("torvane"));
    QVERIFY2(admin.open(), qPrintable(admin.lastError().text()));
    havePg_ = true;
}

void TestRecords::cleanupTestCase()
{
    // The connection does not exist when no server was found.
    if (QSqlDatabase::contains(QStringLiteral("admin"))) {
        // The second argument keeps Qt from opening the connection just to close it. The handle is
        // a temporary that is gone by the next statement, as removeDatabase() warns about a
        // connection whose handles are still in use.
        QSqlDatabase::database(QStringLiteral("admin"), false).close();
        QSqlDatabase::removeDatabase(QStringLiteral("admin"));
    }
}

// Gives a case one row for each back end. The row's name is what init() acts on; the column is
// there because Qt Test wants a column before it takes rows, and no case fetches it.
void TestRecords::add_backends()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << "sqlite";
    QTest::newRow("postgresql") << "postgresql";
}

// Cases whose row names start with a back end get a fresh, empty store of it.
void TestRecords::init()
{
    // "sqlite/by serial" gives "sqlite". A case without data has no tag at all, which becomes an
    // empty string and ends in the last branch.
    const QString tag = QString::fromLatin1(QTest::currentDataTag());
    backend_ = tag.section(QLatin1Char('/'), 0, 0);
    if (backend_ == QLatin1String("sqlite")) {
        // Only a path is chosen here and no file is made. Cases that need an existing empty file
        // create it themselves.
        address_ = tmp_.filePath(QStringLiteral("store%1.db").arg(++stores_));
    } else if (backend_ == QLatin1String("postgresql")) {
        // A skip inside init() skips the case for this row, so no case has to ask whether there is
        // a server.
        if (!havePg_)
            QSKIP(qPrintable(pgAddressWhy_));
        QString why;
        address_ = test_pg_fresh_database(&why);
        QVERIFY2(!address_.isEmpty(), qPrintable(why));
        // The path of the address is "/NAME"; without its slash it is the database name. It is set
        // only once a database exists, because cleanup() takes a name here as a database to drop.
        pgDatabase_ = QUrl(address_).path().mid(1);
        ++stores_;
    } else {
        backend_.clear();
    }
}

// Takes the case down in the order the store needs: first the processes, then this process's plain
// connections, last the database. A PostgreSQL database with open sessions cannot simply be
// dropped, so the drop has to come at the end.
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
    // "raw" is not in connections_, which holds the names made by pg_as(), so it is added for this
    // loop. A connection a case opens under another name, such as "holder", has to be removed by
    // the case.
    for (const QString &name : connections_ + QStringList{QStringLiteral("raw")}) {
        if (QSqlDatabase::contains(name)) {
            QSqlDatabase::database(name, false).close();
            QSqlDatabase::removeDatabase(name);
        }
    }
    connections_.clear();
    if (!pgDatabase_.isEmpty()) {
        QSqlQuery q(QSqlDatabase::database(QStringLiteral("admin"), false));
        // A program's session can outlive the program by a moment, and one of
        // another role may not be ended by this one: wait for them to go.
        auto others = [&] {
            // The admin session sits in another database and is not counted. A failed query gives
            // -1, which is not the 0 waited for, so it is tried again and not taken for success.
            return q.exec("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = '" + pgDatabase_ + "'") && q.next()
                       ? q.value(0).toInt()
                       : -1;
        };
        QTRY_COMPARE_WITH_TIMEOUT(others(), 0, kChildMs);
        // FORCE ends a session that slipped in after the count, where this role may do so.
        QVERIFY2(q.exec("DROP DATABASE IF EXISTS " + pgDatabase_ + " WITH (FORCE)"), qPrintable(q.lastError().text()));
        pgDatabase_.clear();
    }
    backend_.clear();
    address_.clear();
}

// One connection per case, made on the first call and found by name afterwards. Fetching it by
// name opens it again if it was closed, which readOnlyOpenWritesNothing() relies on. Transactions
// begun on it last across calls, so a case that holds a lock here must not expect a later raw() to
// be a different session.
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
    // The result is not looked at here; if the open failed, the caller's first query on the handle
    // fails and carries the error text.
    db.open();
    return db;
}

QSqlDatabase TestRecords::pg_as(const QString &user, const QString &passfile, const QString &database)
{
    // The count of connections so far makes the name unique, so the same role can be connected
    // twice: "as-torvane_station-1", then "as-torvane_station-2".
    const QString name = QStringLiteral("as-%1-%2").arg(user).arg(connections_.size());
    // Noted before the open is tried, so that cleanup() removes the connection even when opening
    // it fails.
    connections_ << name;
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    db.setHostName(pgDir_);
    db.setUserName(user);
    db.setDatabaseName(database.isEmpty() ? pgDatabase_ : database);
    // Handed to libpq as a connection parameter, so each connection can have a password file of
    // its own while PGPASSFILE stays as it is.
    db.setConnectOptions(QStringLiteral("passfile=") + passfile);
    db.open();
    return db;
}

// The four values go in by one call of arg(), so a percent sign in one of them is not taken for
// another placeholder. They are not percent-encoded, so they must be free of characters that mean
// something in a query, such as '&'.
QString TestRecords::address_as(const QString &user, const QString &passfile) const
{
    return QStringLiteral("postgresql:///%1?host=%2&user=%3&passfile=%4").arg(pgDatabase_, pgDir_, user, passfile);
}

bool TestRecords::waits_on_store(QProcess *p)
{
    QByteArray said;
    // peek() leaves the output in the process's buffer, so the case can still parse it afterwards.
    // Each round adds the whole buffer again; the repeats do no harm because only the presence of
    // "ready" matters, and a word that arrived in two pieces is still found whole.
    while (!said.contains("ready\n") && p->state() != QProcess::NotRunning && p->waitForReadyRead(kChildMs))
        said += p->peek(p->bytesAvailable());
    // Without "ready" the child may still be opening the store, and a wait seen then would not be
    // the one the case is about.
    if (!said.contains("ready\n"))
        return false;
    const QString stat = QStringLiteral("/proc/%1/stat").arg(p->processId());
    QElapsedTimer clock;
    clock.start();
    while (p->state() != QProcess::NotRunning && clock.elapsed() < kChildMs) {
        // Counts the waiting locks of the whole database, not those of this one process, so it
        // fits cases with a single possible waiter. A wait for a row shows here too, as an
        // ungranted lock on the holder's transaction; such a lock names no database, which is why
        // the database is taken from pg_stat_activity.
        if (postgres()) {
            QSqlQuery q(raw());
            if (!q.exec("SELECT COUNT(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
                        "WHERE NOT l.granted AND a.datname = current_database()")
                || !q.next()) {
                qWarning("pg_locks: %s", qPrintable(q.lastError().text()));
                return false;
            }
            if (q.value(0).toInt() > 0)
                return true;
        } else {
            QFile f(stat);
            if (!f.open(QIODevice::ReadOnly)) {
                qWarning("%s: %s (a Linux /proc is needed to see the wait)", qPrintable(stat),
                         qPrintable(f.errorString()));
                return false;
            }
            // "PID (NAME) STATE ...": S, asleep, is SQLite's busy wait.
            const QByteArray line = f.readAll();
            // For "4711 (test_records) S 1 ..." the last ')' plus two is the state letter. The
            // last bracket is used because the name may contain brackets itself.
            if (line.mid(line.lastIndexOf(')') + 2, 1) == "S")
                return true;
        }
        // Polls the waiting, and ends early when the process does.
        p->waitForFinished(5);
    }
    // Reached when the child ended or the time ran out without a wait being seen. Callers take it
    // as a failure, since the collision they test did not happen.
    return false;
}

// Starts this same binary in its child role and returns without waiting for it. A child that could
// not start shows up as not running, which the callers' loops and checks treat like one that ended
// early.
QProcess *TestRecords::start_child(const QStringList &args)
{
    auto *p = new QProcess;
    children_ << p;
    // Results come on standard output and complaints on standard error. The cases parse the first
    // and show the second on failure, and freshStoreOpenedAtOnce() demands that the second stays
    // empty.
    p->setProcessChannelMode(QProcess::SeparateChannels);
    p->start(QCoreApplication::applicationFilePath(), QStringList{QString::fromLatin1(kChildFlag)} + args);
    return p;
}

// One row per form of address. The columns after the status hold the parts the parser must
// deliver, with -1 as the port when none is given. The accepted rows come first, then the refused
// ones.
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
    QTest::addColumn<QString>("options"); // as the driver gets them
    QTest::addColumn<QString>("said");    // how the address is named; refused: what the reason says
    // What must show neither in the message nor in how the address is named.
    QTest::addColumn<QString>("secret");

    // Plain integers, because the column is an int and parseAddress() compares int(a.kind).
    const int S = RecordsAddress::SQLite, P = RecordsAddress::PostgreSQL;
    // A refused row needs just the text, what the reason must mention and what it must not show.
    // The other columns are filler to match the table: parseAddress() returns before it would
    // compare them.
    auto bad = [&](const char *name, const char *text, const char *said, const char *secret = "") {
        QTest::newRow(name) << QString::fromUtf8(text) << RecordsStatus::BadAddress << P << "" << "" << -1 << "" << ""
                            << "" << QString::fromUtf8(said) << QString::fromUtf8(secret);
    };
    QTest::newRow("relative file") << "records.db" << RecordsStatus::Ok << S << "records.db" << "" << -1 << "" << ""
                                   << "" << "records.db" << "";
    // The colon must not make the parser take the start of the path for a scheme.
    QTest::newRow("absolute file with colon") << "/var/lib/torvane/line:2.db" << RecordsStatus::Ok << S
                                              << "/var/lib/torvane/line:2.db" << "" << -1 << "" << "" << ""
                                              << "/var/lib/torvane/line:2.db" << "";
    // The user goes into its own field but is left out of the shown form, so "flash@" is in the
    // text and not in the last value.
    QTest::newRow("host port user database")
        << "postgresql://flash@db.plant.example:5433/records" << RecordsStatus::Ok << P << "" << "db.plant.example"
        << 5433 << "records" << "flash" << "" << "postgresql://db.plant.example:5433/records" << "";
    // The short scheme is accepted and shown as the long one, so one store has one spelling in
    // messages.
    QTest::newRow("short scheme") << "postgres://db/records" << RecordsStatus::Ok << P << "" << "db" << -1
                                  << "records" << "" << "" << "postgresql://db/records" << "";
    // A socket folder contains slashes and cannot stand where a host name does, so it comes in the
    // query and is shown there as well. The user in the query ends up in the same field as one
    // before '@'.
    QTest::newRow("socket folder and port in query")
        << "postgresql:///records?host=/run/postgresql&user=flash&port=5433" << RecordsStatus::Ok << P << ""
        << "/run/postgresql" << 5433 << "records" << "flash" << ""
        << "postgresql:///records?host=/run/postgresql&port=5433" << "";
    QTest::newRow("default socket") << "postgresql:///records" << RecordsStatus::Ok << P << "" << "" << -1
                                    << "records" << "" << "" << "postgresql:///records" << "";
    QTest::newRow("database in query") << "postgresql://db/?dbname=line%202" << RecordsStatus::Ok << P << "" << "db"
                                       << -1 << "line 2" << "" << "" << "postgresql://db/line 2" << "";
    // What the parser has no field for goes to the driver as a list separated by semicolons, with
    // each value in single quotes.
    QTest::newRow("connect options quoted")
        << "postgresql://db/records?sslmode=require&application_name=line2" << RecordsStatus::Ok << P << "" << "db"
        << -1 << "records" << "" << "sslmode='require';application_name='line2'" << "postgresql://db/records" << "";
    // libpq's conninfo ends a value at a space: quoted, the rest stays in it.
    QTest::newRow("smuggled keyword") << "postgresql://h/db?application_name=line2%20password=x" << RecordsStatus::Ok
                                      << P << "" << "h" << -1 << "db" << "" << "application_name='line2 password=x'"
                                      << "postgresql://h/db" << "";
    // The value decodes to it's\line '2'. Inside the quotes a backslash goes before each quote and
    // each backslash, which gives it\'s\\line \'2\'. The C++ literal doubles the backslashes once
    // more.
    QTest::newRow("quote and backslash") << "postgresql://h/db?application_name=it's%5Cline%20'2'" << RecordsStatus::Ok
                                         << P << "" << "h" << -1 << "db" << ""
                                         << "application_name='it\\'s\\\\line \\'2\\''" << "postgresql://h/db" << "";
    QTest::newRow("spaces in a path") << "postgresql://h/db?sslmode=verify-full&sslrootcert=/etc/line%202/ca.pem"
                                      << RecordsStatus::Ok << P << "" << "h" << -1 << "db" << ""
                                      << "sslmode='verify-full';sslrootcert='/etc/line 2/ca.pem'"
                                      << "postgresql://h/db" << "";
    QTest::newRow("password file allowed") << "postgresql://h/db?passfile=/home/op/.pgpass" << RecordsStatus::Ok << P
                                           << "" << "h" << -1 << "db" << "" << "passfile='/home/op/.pgpass'"
                                           << "postgresql://h/db" << "";
    // The brackets keep the address's colons apart from the port's. The host field is without
    // them, the shown form has them again.
    QTest::newRow("IPv6 host") << "postgresql://[fd00::5]:5433/db" << RecordsStatus::Ok << P << "" << "fd00::5"
                               << 5433 << "db" << "" << "" << "postgresql://[fd00::5]:5433/db" << "";

    // The address is shown in messages and given on command lines, so a password in it is refused
    // and not used. The last value checks that the refusal does not repeat the password.
    bad("password in user info", "postgresql://flash:Hunter2x@db/records", "a password in the database address",
        "Hunter2x");
    bad("password in query", "postgresql://db/records?user=flash&password=Hunter2x",
        "a password in the database address", "Hunter2x");
    bad("ssl key password", "postgresql://db/records?sslpassword=Hunter2x", "sslpassword", "Hunter2x");
    bad("server settings", "postgresql://db/records?options=-c%20statement_timeout%3D0", "'options'",
        "statement_timeout");
    // An option that is not known is named in the reason, but its value is held back, as it could
    // be anything.
    bad("unknown option", "postgresql://db/records?service=Hunter2x", "unknown database address option 'service'",
        "Hunter2x");
    // Two values for one option would leave open which one counts, so the address is refused
    // instead of one being picked.
    bad("option twice", "postgresql://db/records?sslmode=require&sslmode=disable", "'sslmode' given twice");
    // The driver's option list is split at semicolons, so a value holding one is refused.
    bad("value with ;", "postgresql://db/records?application_name=a;b", "';'");
    bad("value with a line break", "postgresql://db/records?application_name=a%0Ab", "control character");
    bad("port not a number", "postgresql://db:54x2/records", "port");
    bad("port zero", "postgresql://db:0/records", "port");
    bad("port in query not a number", "postgresql://db/records?port=5432x", "'port'");
    // 65535 is the highest TCP port; this is the first number above it.
    bad("port in query too large", "postgresql://db/records?port=65536", "'port'");
    bad("port in query empty", "postgresql://db/records?port=", "'port'");
    bad("no database", "postgresql://db.plant.example:5433/", "names no database");
    bad("no database nor slash", "postgresql://db", "names no database");
    bad("other scheme with password", "mysql://flash:Hunter2x@db/records", "not a file path", "Hunter2x");
    // A SQLite store is given as a bare path, so a text with a scheme other than the two
    // PostgreSQL ones is refused, not taken as a file name.
    bad("other scheme", "sqlite:///var/lib/records.db", "not a file path");
    bad("empty", "", "no database given");
}

void TestRecords::parseAddress()
{
    QFETCH(QString, text);
    QFETCH(RecordsStatus, status);
    QFETCH(QString, said);
    QFETCH(QString, secret);
    RecordsAddress a;
    QString why;
    const RecordsStatus got = parse_records_address(text, &a, &why);
    QVERIFY2(got == status, qPrintable(QStringLiteral("%1: %2").arg(status_name(got), why)));
    // The column "said" has two uses: for a refusal it is a piece the reason must contain, for an
    // accepted address it is the whole shown form. The early return keeps the filler of the
    // refused rows out of the comparisons.
    if (got != RecordsStatus::Ok) {
        QVERIFY2(why.contains(said), qPrintable(why));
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
    QCOMPARE(a.shown, said);
}

void TestRecords::schemaCreatedAndKept_data() { add_backends(); }

void TestRecords::schemaCreatedAndKept()
{
    // The id is kept outside the block while the store is closed at its end. The second open below
    // therefore finds what is really stored, not what a still open connection remembers.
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
    // A second row would mean that the version was stamped twice, which the first row's value
    // alone would not show.
    QVERIFY(!q.next());
    // Ends the SELECT, so the plain connection holds no read on the store while it is opened
    // again.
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

// A store whose version is one above this build's must be refused by both kinds of open and left
// as it was. The version is raised by hand, since no newer build is at hand to do it.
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
    // The message has to name the version found, so that the reader learns how far ahead the store
    // is.
    QVERIFY2(db.error().contains(QString::number(newer)), qPrintable(db.error()));
    RecordsDb reader(QStringLiteral("c"));
    QCOMPARE(status_name(open_store(reader, address_, RecordsDb::ReadOnly)), "NewerSchema");
    QVERIFY(!reader.is_open());

    QSqlQuery q(raw());
    QVERIFY(q.exec("SELECT version FROM schema_version"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), newer);
    QVERIFY(!q.next());
    QVERIFY(q.exec("SELECT COUNT(*) FROM serial_pool WHERE state = 'free'"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 3);
    // The SELECT itself is the check: it fails if the extra table is gone. Its rows do not matter.
    QVERIFY(q.exec("SELECT COUNT(*) FROM stations"));
}

void TestRecords::freshStoreOpenedAtOnce_data() { add_backends(); }

// Eight processes open a store that does not exist yet, as near to the same moment as the go file
// allows. One of them has to make the tables and the others must find them finished, without an
// error and without a second version row.
void TestRecords::freshStoreOpenedAtOnce()
{
    constexpr int kChildren = 8;
    // Numbered by the case, because the folder is shared: a go file left by the other back end's
    // row would let the children run before they are lined up.
    const QString go = tmp_.filePath(QStringLiteral("go%1").arg(stores_));
    QList<QProcess *> children;
    for (int i = 0; i < kChildren; ++i)
        children << start_child({"open", address_, go});
    // Waits for each child to say "ready" before the file is made. Otherwise a child still
    // starting up would arrive after the rest, and there would be no race.
    for (QProcess *p : children) {
        QByteArray line;
        while (!line.contains('\n') && p->state() != QProcess::NotRunning && p->waitForReadyRead(kChildMs))
            line += p->readAllStandardOutput();
        QCOMPARE(line, QByteArray("ready\n"));
    }
    // Creating the file is the signal; nothing is written into it.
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

// The race of two first opens, held open instead of hoped for: a held lock
// stops the first opener just before it stamps the schema, with every table
// made; the second must then wait for it, not make the tables again. The
// empty schema_version is the state the first opener's own transaction shows.
void TestRecords::schemaRaceHeldOpen_data()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("postgresql") << "postgresql";
}

void TestRecords::schemaRaceHeldOpen()
{
    QSqlQuery q(raw());
    // Made ahead of the children so that there is a table to lock. The openers must cope with a
    // version table that exists and is empty.
    QVERIFY2(q.exec("CREATE TABLE schema_version (version INTEGER NOT NULL)"), qPrintable(q.lastError().text()));
    // A session of its own, since the lock lasts as long as its transaction and raw() has to go on
    // asking for the waiting locks meanwhile.
    QSqlDatabase holder = QSqlDatabase::cloneDatabase(raw(), QStringLiteral("holder"));
    QVERIFY2(holder.open(), qPrintable(holder.lastError().text()));
    QSqlQuery hold(holder);
    // PostgreSQL takes LOCK TABLE only inside a transaction, and the lock is let go when it ends.
    QVERIFY(hold.exec("BEGIN"));
    // Lets every read through and holds the stamp's INSERT.
    QVERIFY2(hold.exec("LOCK TABLE schema_version IN SHARE MODE"), qPrintable(hold.lastError().text()));
    // The number of lock requests not granted in this database. A failed query gives -1, which
    // matches neither the 1 nor the 2 waited for below.
    auto waiting = [&] {
        QSqlQuery w(raw());
        return w.exec("SELECT COUNT(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
                      "WHERE NOT l.granted AND a.datname = current_database()")
                       && w.next()
                   ? w.value(0).toInt()
                   : -1;
    };
    QProcess *first = start_child({"open", address_});
    // The second child is started only once the first is known to be stuck. Started together,
    // either could be first and the state in between would be a matter of luck.
    QTRY_COMPARE_WITH_TIMEOUT(waiting(), 1, kChildMs);
    QProcess *second = start_child({"open", address_});
    // Behind the first: on the schema's lock, or (without it) on the first's tables.
    QTRY_COMPARE_WITH_TIMEOUT(waiting(), 2, kChildMs);
    // Ends the transaction and with it the lock: the first opener can stamp the version and
    // commit, and then the second goes on.
    QVERIFY(hold.exec("COMMIT"));
    for (QProcess *p : {first, second}) {
        QVERIFY(finished(p));
        const QByteArray err = p->readAllStandardError();
        QVERIFY2(p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0, err.constData());
    }
    // Query, connection handle and registration go in this order because removeDatabase() needs
    // the name to be out of use. cleanup() does not know this connection.
    hold = QSqlQuery();
    holder.close();
    holder = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("holder"));
    QVERIFY(q.exec("SELECT version FROM schema_version"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), RecordsDb::schema_version());
    QVERIFY2(!q.next(), "the schema was stamped more than once");
}

void TestRecords::jobBeginAndFinish_data() { add_backends(); }

// Follows one job from begin to finish and reads it back after each step. What the start recorded
// must survive the finish, and what is not known yet must come back as unknown: null text, -1 for
// a size or a duration.
void TestRecords::jobBeginAndFinish()
{
    RecordsDb db(QStringLiteral("a"));
    OPEN_OK(db, address_);
    JobRecord job;
    job.kind = QStringLiteral("download");
    // The odd 123 milliseconds show whether the time is stored to the millisecond; a store that
    // kept whole seconds would fail the comparison below.
    job.startedAt = utc(8, 30, 123);
    job.station = QStringLiteral("line 2 / station 4");
    job.port = QStringLiteral("ttyUSB0");
    job.stablePort = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0");
    job.runId = QStringLiteral("20260301-083000-4711");
    job.operatorName = QStringLiteral("alice");
    job.toolVersion = QStringLiteral("0.33");
    job.serialBefore = QStringLiteral("TV-000001");
    const char *shaM = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    const char *shaD = "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752";
    // The second image has no size and no hash. It must come back in its place with -1 and empty
    // text, and not be left out.
    job.images = {{"Master", "/srv/fw/master.s19", 40960, shaM, "", -1, ""},
                  {"CM", "/srv/fw/gone.bin", -1, "", "", -1, ""},
                  {"DSP", "/srv/fw/dsp.out", 131072, shaD, "", -1, ""}};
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
    // Null and not just empty: a job with no number on record is a different thing from one with
    // an empty number, and other cases skip jobs by this test.
    QVERIFY(r.serialNumber.isNull());
    QCOMPARE(r.durationMs, qint64(-1));
    QCOMPARE(r.startedAt, job.startedAt);
    QCOMPARE(r.stablePort, job.stablePort);
    QCOMPARE(r.runId, job.runId);
    QCOMPARE(r.operatorName, job.operatorName);
    QCOMPARE(r.toolVersion, job.toolVersion);
    QCOMPARE(r.serialBefore, job.serialBefore);
    QVERIFY(r.serialAfter.isNull());
    QVERIFY(r.reason.isEmpty());
    QCOMPARE(r.images.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(r.images[i].processor, job.images[i].processor);
        QCOMPARE(r.images[i].size, job.images[i].size);
        QCOMPARE(r.images[i].sha256, job.images[i].sha256);
        QVERIFY(r.images[i].result.isEmpty());
        QCOMPARE(r.images[i].durationMs, qint64(-1));
    }

    // The id is what ties the finish to the row made by begin_job(); the other fields are sent
    // along and do not help to find it.
    job.id = id;
    job.endedAt = utc(8, 31, 7);
    // Given on its own and read back as given. The two times are 59884 ms apart, so reading 60884
    // back shows that the duration is stored and not worked out from them.
    job.durationMs = 60884;
    job.serialNumber = QStringLiteral("TV-000417");
    job.result = QStringLiteral("STOPPED");
    job.reason = QStringLiteral("stopped by Control+C during DSP");
    job.serialBefore = QString(); // not read again: what the start said stays
    job.serialAfter = QStringLiteral("TV-000417");
    job.runLog = QStringLiteral("/var/log/torvane/20260301-083000-ttyUSB0.log");
    job.images[0].result = QStringLiteral("ok");
    job.images[0].durationMs = 41000;
    // An image that was not run keeps -1 as its duration, and that is compared below along with
    // the two that did run.
    job.images[1].result = QStringLiteral("not run");
    job.images[2].result = QStringLiteral("stopped");
    job.images[2].durationMs = 19000;
    job.images[2].reason = QStringLiteral("DSP: no answer to block 12");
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
    QCOMPARE(r.reason, job.reason);
    // Compared with the literal, because job.serialBefore was cleared before the finish: a null
    // there must not wipe what the start recorded.
    QCOMPARE(r.serialBefore, QStringLiteral("TV-000001"));
    QCOMPARE(r.serialAfter, job.serialAfter);
    QCOMPARE(r.runId, QStringLiteral("20260301-083000-4711"));
    QCOMPARE(r.runLog, job.runLog);
    QCOMPARE(r.images.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(r.images[i].processor, job.images[i].processor);
        QCOMPARE(r.images[i].path, job.images[i].path);
        QCOMPARE(r.images[i].result, job.images[i].result);
        QCOMPARE(r.images[i].durationMs, job.images[i].durationMs);
        QCOMPARE(r.images[i].reason, job.images[i].reason);
    }

    // The store is fresh and holds one job, so an id 1000 higher cannot be in it. Finishing it
    // must say so and not make a row.
    JobRecord unknown = job;
    unknown.id = id + 1000;
    QCOMPARE(status_name(db.finish_job(unknown)), "NotFound");
}

// The rows combine filters over the three jobs that findFilters() seeds: A at minute 0 with image
// X, B at 10 with X and Y, C at 20 with Y. Filters set together must all match, and the stations
// are listed in time order.
void TestRecords::findFilters_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("sha");
    QTest::addColumn<int>("sinceMinute"); // -1: none
    QTest::addColumn<QStringList>("stations");

    // Each is 64 characters long, the length of a SHA-256 in hex, with letters so that the
    // upper-case row means something.
    const QString X = QStringLiteral("aa").repeated(32), Y = QStringLiteral("b1").repeated(32);
    for (const char *b : {"sqlite", "postgresql"}) {
        // Gives back the row with the back end filled in, so that each line below adds just its
        // four remaining values.
        auto row = [&](const char *name) -> QTestData & {
            return QTest::addRow("%s/%s", b, name) << QString::fromLatin1(b);
        };
        row("none set") << "" << "" << -1 << QStringList{"A", "B", "C"};
        row("by serial") << "SN-B" << "" << -1 << QStringList{"B"};
        // B has SN-B as its own number and SN-OLD as the one found before the write; a search by
        // either must find the job.
        row("by number before a write") << "SN-OLD" << "" << -1 << QStringList{"B"};
        row("by number after a write") << "SN-C" << "" << -1 << QStringList{"C"};
        // C ended with SN-C but holds only image Y, so asking for SN-C together with X finds
        // nothing. This tells "and" from "or".
        row("by number after, and image") << "SN-C" << X << -1 << QStringList{};
        // The hash is stored in lower case, so a hash pasted in upper case must match too.
        row("by image upper-case") << "" << X.toUpper() << -1 << QStringList{"A", "B"};
        // B started at exactly minute 10 and is included; with 11 in the next row it is not. The
        // limit itself belongs to the range.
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
    // serial is null for a job that wrote no number, and the loop turns that into a null QString,
    // not an empty one.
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
        if (job.station == QLatin1String("B"))
            job.serialBefore = QStringLiteral("SN-OLD");
        for (const QString &h : s.shas)
            job.images.append({"Master", "/srv/fw/m.s19", 1, h, "", -1, ""});
        qint64 id = 0;
        QVERIFY(db.begin_job(job, &id) == RecordsStatus::Ok);
        if (job.station == QLatin1String("C")) {
            // A download whose device held a number after it, none written.
            job.id = id;
            job.endedAt = job.startedAt.addSecs(30);
            job.result = QStringLiteral("OK");
            job.serialAfter = QStringLiteral("SN-C");
            QVERIFY(db.finish_job(job) == RecordsStatus::Ok);
        }
    }
    RecordFilter filter;
    // An empty text means that this filter is not set, so the first row, with both empty and no
    // time, returns the three jobs.
    filter.serialNumber = serial;
    filter.imageSha256 = sha;
    // Left alone for -1: the filter's time then stays an invalid QDateTime, which means no limit.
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
    // Start at -1 so that the expected 0 for "present" can only come from the call.
    int added = -1, present = -1;
    // The file's order is the drawing order, not the numbers' own.
    QCOMPARE(status_name(db.import_serials({"TV-0300", "TV-0100", "TV-0200"}, &added, &present)), "Ok");
    QCOMPARE(added, 3);
    QCOMPARE(present, 0);
    // TV-0100 is in the pool from the first import and the second TV-0050 repeats the one before
    // it in the same list; both count as present. New are TV-0050 and TV-0400, so 2 added and 2
    // present, and 3 + 2 = 5 free.
    QCOMPARE(status_name(db.import_serials({"TV-0100", "TV-0050", "TV-0050", "TV-0400"}, &added, &present)), "Ok");
    QCOMPARE(added, 2);
    QCOMPARE(present, 2);
    PoolCounts counts;
    QVERIFY(db.pool_counts(&counts) == RecordsStatus::Ok);
    QCOMPARE(counts.free, qint64(5));

    // The first import in its own order, then what the second one added. TV-0050 comes fourth
    // although it is the lowest number.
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
    // The list is in order of time and this job was begun last, so it is the last entry.
    QCOMPARE(all.last().id, job);
    QVERIFY(all.last().serialNumber.isNull());

    QVERIFY(db.pool_counts(&counts) == RecordsStatus::Ok);
    QCOMPARE(counts.free, qint64(0));
    QCOMPARE(counts.taken, qint64(5));
    QVector<PoolEntry> unusable;
    QVERIFY(db.unusable_serials(&unusable) == RecordsStatus::Ok);
    QCOMPARE(unusable.size(), 5);
    // The entries come in the pool's order, so entry i is the number drawn in round i, with the
    // station and port given to that draw.
    for (int i = 0; i < unusable.size(); ++i) {
        const PoolEntry &e = unusable[i];
        QCOMPARE(e.serialNumber, order[i]);
        QVERIFY(e.state == SerialState::Taken);
        QCOMPARE(e.jobId, jobOf.value(e.serialNumber));
        QCOMPARE(e.station, QStringLiteral("st%1").arg(i));
        QCOMPARE(e.port, QStringLiteral("/dev/ttyUSB%1").arg(i));
        QVERIFY(e.takenAt.isValid());
        // A taken number that nobody has settled has no settling time yet; it stays listed as
        // unusable until someone decides on it.
        QVERIFY(!e.settledAt.isValid());
    }
}

// settle_serial() records whether a drawn number was proven on its device. Both answers run on
// both back ends.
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
    // Begins a job and draws one number for it, returning the first status that is not Ok.
    auto draw = [&](QString *number) {
        qint64 job = 0;
        const RecordsStatus s = db.begin_job(serial_job(QStringLiteral("st")), &job);
        return s == RecordsStatus::Ok ? db.draw_serial(job, QStringLiteral("st"), QStringLiteral("ttyUSB0"), number) : s;
    };
    QString first, second, third;
    QVERIFY(draw(&first) == RecordsStatus::Ok);
    QVERIFY(draw(&second) == RecordsStatus::Ok);
    // Only the first number is settled. The second stays taken and the third stays free, so each
    // state is there to be checked.
    QCOMPARE(status_name(db.settle_serial(first, proven)), "Ok");
    // Settled once only; never drawn, or not in the pool: nothing to settle.
    QCOMPARE(status_name(db.settle_serial(first, !proven)), "NotFound");
    QCOMPARE(status_name(db.settle_serial(QStringLiteral("N3"), true)), "NotFound");
    QCOMPARE(status_name(db.settle_serial(QStringLiteral("N9"), true)), "NotFound");

    PoolCounts counts;
    QVERIFY(db.pool_counts(&counts) == RecordsStatus::Ok);
    // Proven gives written 1 and failed 0, not proven the reverse. In both cases one number is
    // taken and N3 is free.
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
    // A failed number is listed as unusable and a written one is not. The second number is listed
    // either way, which makes 1 entry when proven and 2 when not.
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
        // Uses up L1 and closes this connection at the end of the block, so L2 is the one free
        // number and nothing but the holder stands in the child's way.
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
    // BEGIN IMMEDIATE takes SQLite's write lock at once, while a plain BEGIN would take it only at
    // the first write. PostgreSQL has no such form; there the UPDATE locks the row.
    QVERIFY(holder.exec(postgres() ? "BEGIN" : "BEGIN IMMEDIATE"));
    // The same change of state a station's draw makes, but left uncommitted: others cannot yet
    // know whether the number is gone.
    QVERIFY2(holder.exec("UPDATE serial_pool SET state = 'taken', station = 'holder' WHERE serial_number = 'L2'"),
             qPrintable(holder.lastError().text()));
    // With count 0 the child ends with "empty" in both rows. What differs is whether it printed L2
    // before that.
    QProcess *p = start_child({"draw", address_, "waiter", "0"});
    // Released only once the draw waits for it: the path this case is about.
    QVERIFY2(waits_on_store(p), p->readAllStandardError().constData());
    QVERIFY(holder.exec(commit ? "COMMIT" : "ROLLBACK"));
    QVERIFY(finished(p));
    QVERIFY2(p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0, p->readAllStandardError().constData());
    const Drawn d = parse_drawn(p->readAllStandardOutput());
    QVERIFY(d.sawEmpty);
    // After a commit the number is gone and nothing was drawn. After a rollback the waiting draw
    // gets L2, and the next one finds the pool empty.
    QCOMPARE(d.numbers, commit ? QStringList() : QStringList{"L2"});
}

// The first row leaves numbers over: 4 children at 50 each take 200 of 220. The second lets them
// fight for the last one: 60 numbers and no fixed count.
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
        // With a fixed count each child must get its full share, as the pool is large enough.
        // Without one the shares depend on timing, and only the clean end is checked.
        if (perChild)
            QCOMPARE(d.numbers.size(), perChild);
        else
            QVERIFY(d.sawEmpty);
        for (const QString &n : d.numbers) {
            // The heart of the case: a number printed by two children, or twice by one, is found
            // here, and the message names both receivers.
            QVERIFY2(!byWhom.contains(n), qPrintable(QStringLiteral("%1 handed to %2 and st%3").arg(n, byWhom.value(n)).arg(i)));
            byWhom.insert(n, QStringLiteral("st%1").arg(i));
            jobOf.insert(n, d.jobOf.value(n));
        }
    }
    // 4 x 50 = 200 in the first row, the whole pool of 60 in the second. The counts below are
    // checked against this figure.
    const int drawn = perChild ? kChildren * perChild : poolSize;
    QCOMPARE(byWhom.size(), drawn);

    // What the pool says agrees with what the children were given.
    QVector<PoolEntry> taken;
    QVERIFY(db.unusable_serials(&taken) == RecordsStatus::Ok);
    QCOMPARE(taken.size(), drawn);
    // The other direction: a number that is taken in the pool must have been printed by a child,
    // with the same station and job. A draw that took a number and then lost it would show here.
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
        // In the run until empty, each child's last job was begun but got no number. With 60
        // numbers and 4 children there are 64 jobs, of which 60 are named.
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
    // The pool holds 3 x 50 + 200 + 50 = 400 numbers and at most 350 can be drawn, so even if the
    // victim is not stopped in time there is one left for the draw at the end.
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
    // Waits for the victim to be well under way, so that the kill hits a process that is drawing
    // and not one that is starting. The time limit keeps a stuck child from holding up the run for
    // good.
    while (parse_drawn(victimOut).numbers.size() < kBeforeKill && clock.elapsed() < kChildMs) {
        QVERIFY2(victim->state() == QProcess::Running || victim->bytesAvailable(),
                 victim->readAllStandardError().constData());
        victim->waitForReadyRead(1000);
        victimOut += victim->readAllStandardOutput();
    }
    QVERIFY(parse_drawn(victimOut).numbers.size() >= kBeforeKill);
    victim->kill(); // SIGKILL: mid-draw more often than not
    QVERIFY(finished(victim));
    // What the victim wrote before the kill may still be in the pipe, and those numbers count as
    // handed out.
    victimOut += victim->readAllStandardOutput();
    // A line the kill cut short is no number.
    victimOut.truncate(victimOut.lastIndexOf('\n') + 1);
    // lastIndexOf() gives -1 when there is no line break, so the cut before this leaves an empty
    // text then and nothing is parsed.
    const Drawn victimGot = parse_drawn(victimOut);

    QHash<QString, QString> byWhom;
    for (int i = 0; i < kOthers; ++i) {
        QVERIFY(finished(others[i]));
        QVERIFY2(others[i]->exitStatus() == QProcess::NormalExit && others[i]->exitCode() == 0,
                 others[i]->readAllStandardError().constData());
        const Drawn d = parse_drawn(others[i]->readAllStandardOutput());
        // The kill must not cost the others anything: no draw of theirs may fail or come up short.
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
        // The pool's station column says which child took a number, including one the victim did
        // not live to print.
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
    // Each taken number belongs to one of the two groups, and none to both, so the sizes add up.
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
    // SQLite makes a missing file but not a missing folder, so this open must fail.
    QTest::newRow("sqlite/folder missing") << "sqlite" << "%T/no/such/folder/records.db" << "" << RecordsStatus::CannotOpen;
    QTest::newRow("sqlite/a folder") << "sqlite" << "%T" << "" << RecordsStatus::CannotOpen;
    // The temporary folder holds no server's socket, so the connection finds nobody to talk to.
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
    // Remembered because the rows with a password file of their own point the whole process at it.
    const QByteArray serverPassfile = qgetenv("PGPASSFILE");
    if (!passfile.isEmpty()) {
        const QString path = tmp_.filePath(QStringLiteral("wrong.pgpass"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(passfile.toLatin1() + '\n');
        f.close();
        // libpq ignores a password file that group or others can read, and the row would then test
        // a missing password instead of a wrong one.
        QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
        qputenv("PGPASSFILE", QFile::encodeName(path));
    }
    RecordsDb db(QStringLiteral("a"));
    const RecordsStatus got = open_store(db, where);
    // Put back before the first check. A failed check returns from the case at once, and the cases
    // after it need the server's own password file.
    qputenv("PGPASSFILE", serverPassfile);
    QCOMPARE(status_name(got), status_name(status));
    QVERIFY(!db.is_open());
    QVERIFY(!db.error().isEmpty());
    // The driver's error text is passed on to people, so neither the wrong password nor the
    // server's right one may be part of it.
    QVERIFY2(!db.error().contains(QLatin1String("Wr0ngSecret")), qPrintable(db.error()));
    // Without a server there is no password, and an empty one would be found in any text.
    if (!pgPassword_.isEmpty())
        QVERIFY2(!db.error().contains(pgPassword_), qPrintable(db.error()));
}

void TestRecords::serverGoesAway_data()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("postgresql") << "postgresql";
}

// The session is cut between two calls. Each later call must report QueryFailed with a text, and
// the failed draw must leave the pool as it was.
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
        // Ends the other sessions of this database, which here is the one of db. The plain
        // connection leaves itself out by its own process id, so it can still be used for the
        // count at the end.
        QVERIFY(q.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                       "WHERE datname = current_database() AND pid <> pg_backend_pid()"));
    }
    QString number;
    QCOMPARE(status_name(db.draw_serial(job, QStringLiteral("st"), QStringLiteral("ttyS0"), &number)), "QueryFailed");
    QVERIFY(number.isEmpty());
    QVERIFY(!db.error().isEmpty());
    QVERIFY2(!db.error().contains(pgPassword_), qPrintable(db.error()));
    // A second kind of call on the same object: the lost session is reported again and not papered
    // over by an empty result.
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

void TestRecords::addressValuesArriveWhole_data()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("postgresql") << "postgresql";
}

// A value with spaces, quotes, a backslash and what looks like another
// keyword reaches the server as the one value it is.
void TestRecords::addressValuesArriveWhole()
{
    const QString name = QStringLiteral("line 2 password=x it's a \\ b");
    // Added with '&' to the options the address already has. Percent-encoding carries the spaces,
    // the quote and the backslash through the address; what is tested is the quoting between the
    // parser and the driver.
    const QString address = address_ + QStringLiteral("&application_name=")
        + QString::fromLatin1(QUrl::toPercentEncoding(name));
    RecordsDb db(QStringLiteral("a"));
    OPEN_OK(db, address);
    QSqlQuery q(raw());
    // Leaves out the asking session and any without a name, so the session of db is the one that
    // remains. Had the value been split at a space, the name would arrive shortened.
    QVERIFY(q.exec("SELECT application_name FROM pg_stat_activity WHERE datname = current_database() "
                   "AND pid <> pg_backend_pid() AND application_name <> ''"));
    QStringList names;
    while (q.next())
        names << q.value(0).toString();
    QCOMPARE(names, QStringList{name});
}

void TestRecords::versionOneMigrated_data() { add_backends(); }

// A store of version 1 comes up to date in one go: every row kept, and what
// its jobs show about numbers on devices put on record.
void TestRecords::versionOneMigrated()
{
    // The two engines number rows in different ways, so the old table definitions carry a %KEY%
    // that is replaced here.
    const QString key = postgres() ? QStringLiteral("BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY")
                                   : QStringLiteral("INTEGER PRIMARY KEY");
    const QString t0 = QStringLiteral("2026-03-01T08:00:00.000Z"), t1 = QStringLiteral("2026-03-01T08:00:01.000Z");
    const QString sha = QStringLiteral("ab").repeated(32);
    {
        // The old store is built with plain SQL and not through the library, which makes tables of
        // its current version only. The block ends before the library opens the store.
        QSqlQuery q(raw());
        for (const char *ddl : kVersionOne)
            QVERIFY2(q.exec(QString::fromLatin1(ddl).replace(QLatin1String("%KEY%"), key)),
                     qPrintable(q.lastError().text()));
        const QStringList rows = {
            // Jobs 1 to 5, numbered by the store.
            "INSERT INTO jobs (kind, started_at, ended_at, station, port, serial_number, result, duration_ms) "
            "VALUES ('write-serial', '" + t0 + "', '" + t1 + "', 'st', 'ttyS0', 'W1', 'OK', 1000)",
            "INSERT INTO jobs (kind, started_at, ended_at, station, port, serial_number, result, duration_ms) "
            "VALUES ('write-serial', '" + t0 + "', '" + t1 + "', 'st', 'ttyS1', 'F1', 'FAIL', 1000)",
            "INSERT INTO jobs (kind, started_at, ended_at, station, port, serial_number, result, duration_ms) "
            "VALUES ('write-serial', '" + t0 + "', '" + t1 + "', 'st', 'ttyS2', 'H1', 'OK', 1000)",
            "INSERT INTO jobs (kind, started_at, ended_at, station, port, serial_number, result, duration_ms) "
            "VALUES ('read-serial', '" + t0 + "', '" + t1 + "', 'st', 'ttyS3', 'R1', 'OK', 1000)",
            "INSERT INTO jobs (kind, started_at, station, port) VALUES ('download', '" + t1 + "', 'st', 'ttyS4')",
            "INSERT INTO job_images (job_id, seq, processor, path, size, sha256) VALUES (5, 0, 'Master', "
            "'/fw/m.s19', 10, '" + sha + "')",
            // W1 and F1 drawn by jobs 1 and 2; H1 written by hand, then imported; R1 read off a device.
            "INSERT INTO serial_pool (serial_number, state, job_id, station, port, taken_at, settled_at) "
            "VALUES ('W1', 'written', 1, 'st', 'ttyS0', '" + t0 + "', '" + t1 + "')",
            "INSERT INTO serial_pool (serial_number, state, job_id, station, port, taken_at, settled_at) "
            "VALUES ('F1', 'failed', 2, 'st', 'ttyS1', '" + t0 + "', '" + t1 + "')",
            "INSERT INTO serial_pool (serial_number, state) VALUES ('H1', 'free')",
            "INSERT INTO serial_pool (serial_number, state) VALUES ('R1', 'free')",
            "INSERT INTO serial_pool (serial_number, state) VALUES ('X1', 'free')",
        };
        for (const QString &sql : rows)
            QVERIFY2(q.exec(sql), qPrintable(q.lastError().text() + ": " + sql));
    }
    // Makes a new query on each call, so that no SELECT stays open on the store while the
    // migration runs.
    auto version = [&] {
        QSqlQuery q(raw());
        return q.exec("SELECT version FROM schema_version") && q.next() ? q.value(0).toInt() : -1;
    };

    // A look-up does not bring it up: it says how.
    RecordsDb reader(QStringLiteral("r"));
    // A read-only open may not change the tables, so it is refused with a text that says what
    // version it found and who can bring it up. The version is read again to show that nothing
    // happened.
    QCOMPARE(status_name(open_store(reader, address_, RecordsDb::ReadOnly)), "Refused");
    QVERIFY2(reader.error().contains(QLatin1String("version 1")) && reader.error().contains(QLatin1String("station")),
             qPrintable(reader.error()));
    QCOMPARE(version(), 1);

    RecordsDb db(QStringLiteral("a"));
    OPEN_OK(db, address_);
    QCOMPARE(version(), RecordsDb::schema_version());
    QVector<JobRecord> jobs;
    QVERIFY(db.find(RecordFilter(), &jobs) == RecordsStatus::Ok);
    QCOMPARE(jobs.size(), 5);
    QCOMPARE(jobs[0].serialNumber, QStringLiteral("W1"));
    QCOMPARE(jobs[0].result, QStringLiteral("OK"));
    // Version 1 had no such columns, so the old rows must read as "not known", that is null.
    QVERIFY(jobs[0].runId.isNull() && jobs[0].serialBefore.isNull());
    QVERIFY(!jobs[4].finished());
    QCOMPARE(jobs[4].images.size(), 1);
    QCOMPARE(jobs[4].images[0].sha256, sha);

    // Read with plain SQL, because the job and the kind of each sighting are what the migration
    // has to work out from the old rows.
    QSqlQuery q(raw());
    QVERIFY(q.exec("SELECT serial_number, how, job_id FROM serial_sightings"));
    QSet<QString> sightings;
    while (q.next())
        sightings << QStringLiteral("%1 %2 %3").arg(q.value(0).toString(), q.value(1).toString()).arg(q.value(2).toInt());
    // Jobs 1 and 3 are successful writes: the number was sent and proven. Job 2 failed, so F1 was
    // sent and no more. Job 4 read R1 off a device. The download has no number and gives nothing.
    QCOMPARE(sightings, (QSet<QString>{"W1 sent 1", "W1 proven 1", "F1 sent 2", "H1 sent 3", "H1 proven 3",
                                       "R1 read 4"}));
    PoolCounts counts;
    // H1 and R1 were free in the old pool but have been on a device, so they become used. X1 is
    // the one left free; W1 and F1 keep the state they had.
    QVERIFY(db.pool_counts(&counts) == RecordsStatus::Ok);
    QCOMPARE(counts.free, qint64(1));
    QCOMPARE(counts.used, qint64(2));
    QCOMPARE(counts.written, qint64(1));
    QCOMPARE(counts.failed, qint64(1));
    for (const auto &[number, proven, by] : {std::make_tuple("W1", true, 1), std::make_tuple("H1", true, 3),
                                             std::make_tuple("F1", false, 0), std::make_tuple("R1", false, 0)}) {
        // Starts as the opposite of what is expected, so the comparison can hold only if the call
        // set it. The same goes for job: -1 is no answer, and an unproven number must give 0.
        bool got = !proven;
        qint64 job = -1;
        QVERIFY(db.serial_proven(QString::fromLatin1(number), &got, &job) == RecordsStatus::Ok);
        QVERIFY2(got == proven, number);
        QCOMPARE(job, qint64(by));
    }
    // Only X1 was never on a device.
    qint64 job = 0;
    QVERIFY(db.begin_job(serial_job(QStringLiteral("st")), &job) == RecordsStatus::Ok);
    // The old store numbered jobs 1 to 5. The next one is 6, so the numbering was carried over and
    // not begun again.
    QCOMPARE(job, qint64(6));
    QString number;
    QCOMPARE(status_name(db.draw_serial(job, QStringLiteral("st"), QStringLiteral("ttyS0"), &number)), "Ok");
    QCOMPARE(number, QStringLiteral("X1"));
    QCOMPARE(status_name(db.draw_serial(job, QStringLiteral("st"), QStringLiteral("ttyS0"), &number)), "PoolEmpty");
    // And its history is append-only from now on.
    QVERIFY(!q.exec("DELETE FROM jobs WHERE id = 5"));
}

void TestRecords::versionTwoMigrated_data() { add_backends(); }

// A store of version 2 takes the release of a job's bundle: its jobs are kept,
// of no release, and a job of a release is found by it.
void TestRecords::versionTwoMigrated()
{
    JobRecord loose;
    loose.kind = QStringLiteral("download");
    loose.startedAt = utc(8, 0);
    loose.station = QStringLiteral("st");
    loose.port = QStringLiteral("ttyS0");
    ImageRecord image;
    image.processor = QStringLiteral("CM");
    image.path = QStringLiteral("/fw/cm.bin");
    image.size = 10;
    image.sha256 = QStringLiteral("cd").repeated(32);
    loose.images << image;
    {
        RecordsDb db(QStringLiteral("a"));
        OPEN_OK(db, address_);
        qint64 id = 0;
        QVERIFY(db.begin_job(loose, &id) == RecordsStatus::Ok);
    }
    // Version 2 had no release columns.
    {
        QSqlQuery q(raw());
        // Turns a current store back into one of version 2. The index has to go before its column,
        // as SQLite refuses to drop a column that an index uses.
        for (const char *sql : {"DROP INDEX jobs_release_version", "ALTER TABLE jobs DROP COLUMN release_version",
                                "ALTER TABLE jobs DROP COLUMN release_name", "UPDATE schema_version SET version = 2"})
            QVERIFY2(q.exec(QString::fromLatin1(sql)), qPrintable(q.lastError().text() + ": " + sql));
    }
    RecordsDb reader(QStringLiteral("r"));
    QCOMPARE(status_name(open_store(reader, address_, RecordsDb::ReadOnly)), "Refused");
    QVERIFY2(reader.error().contains(QLatin1String("version 2")), qPrintable(reader.error()));

    RecordsDb db(QStringLiteral("b"));
    OPEN_OK(db, address_);
    QVector<JobRecord> jobs;
    QVERIFY(db.find(RecordFilter(), &jobs) == RecordsStatus::Ok);
    QCOMPARE(jobs.size(), 1);
    // A job from before the new columns has no release, and that is null, not an empty name.
    QVERIFY(jobs[0].releaseName.isNull() && jobs[0].releaseVersion.isNull());
    QCOMPARE(jobs[0].images.size(), 1);
    QCOMPARE(jobs[0].images[0].sha256, image.sha256);

    JobRecord released = loose;
    released.startedAt = utc(9, 0);
    released.releaseName = QStringLiteral("Torvane T3");
    released.releaseVersion = QStringLiteral("2.4.1");
    qint64 id = 0;
    QVERIFY(db.begin_job(released, &id) == RecordsStatus::Ok);
    RecordFilter byRelease;
    byRelease.releaseVersion = QStringLiteral("2.4.1");
    QVERIFY(db.find(byRelease, &jobs) == RecordsStatus::Ok);
    QCOMPARE(jobs.size(), 1);
    QCOMPARE(jobs[0].id, id);
    QCOMPARE(jobs[0].releaseName, released.releaseName);
    QCOMPARE(jobs[0].images.size(), 1);
    // The release is compared as a whole: "2.4" must not find a job of "2.4.1".
    byRelease.releaseVersion = QStringLiteral("2.4");
    QVERIFY(db.find(byRelease, &jobs) == RecordsStatus::Ok);
    QCOMPARE(jobs.size(), 0);
}

void TestRecords::numbersOnRecordNeverDrawn_data() { add_backends(); }

// Walks numbers through the different sightings and asks which ones the pool may still hand out
// and which count as proven. The jobs are separate so that the job reported with a proof can be
// told from the others.
void TestRecords::numbersOnRecordNeverDrawn()
{
    RecordsDb db(QStringLiteral("a"));
    OPEN_OK(db, address_);
    auto job = [&] {
        qint64 id = 0;
        return db.begin_job(serial_job(QStringLiteral("st")), &id) == RecordsStatus::Ok ? id : -1;
    };
    auto proven = [&](const char *number, qint64 *by = nullptr) {
        bool yes = false;
        return db.serial_proven(QString::fromLatin1(number), &yes, by) == RecordsStatus::Ok && yes;
    };
    const qint64 byHand = job(), reader = job(), other = job();
    // Written by hand and read off a device before the pool knew them.
    QCOMPARE(status_name(db.note_serial(byHand, QStringLiteral("H1"), Sighting::Sent)), "Ok");
    QCOMPARE(status_name(db.note_serial(byHand, QStringLiteral("H1"), Sighting::Proven)), "Ok");
    QCOMPARE(status_name(db.note_serial(reader, QStringLiteral("R1"), Sighting::Read)), "Ok");
    int added = 0, present = 0, used = 0;
    // H1 and R1 are on record from the two jobs above. They are added to the pool all the same, so
    // 4 are added, but as used: 2 of the 4 can no longer be drawn.
    QCOMPARE(status_name(db.import_serials({"H1", "N1", "R1", "N2"}, &added, &present, &used)), "Ok");
    QCOMPARE(added, 4);
    QCOMPARE(present, 0);
    QCOMPARE(used, 2);
    // Seen on a device after it was imported free.
    QCOMPARE(status_name(db.import_serials({"N3"}, &added, &present, &used)), "Ok");
    QCOMPARE(used, 0);
    // Reading N3 back from a device takes it out of the free numbers although it was imported as
    // free. That leaves N1 and N2 free, and H1, R1 and N3 used.
    QCOMPARE(status_name(db.note_serial(other, QStringLiteral("N3"), Sighting::ReadBack)), "Ok");
    PoolCounts counts;
    QVERIFY(db.pool_counts(&counts) == RecordsStatus::Ok);
    QCOMPARE(counts.free, qint64(2));
    QCOMPARE(counts.used, qint64(3));

    const qint64 drawer = job();
    QString number;
    QCOMPARE(status_name(db.draw_serial(drawer, QStringLiteral("st"), QStringLiteral("ttyS0"), &number)), "Ok");
    QCOMPARE(number, QStringLiteral("N1"));
    // A drawn number seen on its device stays taken, to be settled.
    QCOMPARE(status_name(db.note_serial(drawer, number, Sighting::Sent)), "Ok");
    QCOMPARE(status_name(db.draw_serial(drawer, QStringLiteral("st"), QStringLiteral("ttyS0"), &number)), "Ok");
    QCOMPARE(number, QStringLiteral("N2"));
    QCOMPARE(status_name(db.draw_serial(drawer, QStringLiteral("st"), QStringLiteral("ttyS0"), &number)), "PoolEmpty");
    QVERIFY(db.pool_counts(&counts) == RecordsStatus::Ok);
    QCOMPARE(counts.taken, qint64(2));

    qint64 by = 0;
    QVERIFY(proven("H1", &by));
    QCOMPARE(by, byHand);
    // Of the four, only H1 has a proof. R1 was read, N3 read back and N1 sent, and none of these
    // counts as one.
    QVERIFY(!proven("R1"));
    QVERIFY(!proven("N3"));
    QVERIFY(!proven("N1"));
    // Replaced by another number, then proven on another device.
    QCOMPARE(status_name(db.note_serial(other, QStringLiteral("H1"), Sighting::Replaced)), "Ok");
    QVERIFY(!proven("H1"));
    const qint64 again = job();
    QCOMPARE(status_name(db.note_serial(again, QStringLiteral("H1"), Sighting::Proven)), "Ok");
    QVERIFY(proven("H1", &by));
    QCOMPARE(by, again);

    // Two ways to be turned away: a job that is not in the store is not found, and an empty number
    // is refused. The count below shows that neither attempt left a row.
    QCOMPARE(status_name(db.note_serial(again + 1000, QStringLiteral("N9"), Sighting::Sent)), "NotFound");
    QCOMPARE(status_name(db.note_serial(again, QString(), Sighting::Sent)), "Refused");
    QSqlQuery q(raw());
    QVERIFY(q.exec("SELECT COUNT(*) FROM serial_sightings WHERE serial_number = 'N9' OR serial_number = ''"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 0);
}

void TestRecords::sightingMeetsImport_data() { add_backends(); }

// A sighting under way while its number is imported: whichever commits
// first, the number ends up used, never free.
void TestRecords::sightingMeetsImport()
{
    RecordsDb db(QStringLiteral("a"));
    OPEN_OK(db, address_);
    qint64 job = 0;
    QVERIFY(db.begin_job(serial_job(QStringLiteral("st")), &job) == RecordsStatus::Ok);
    // The sighting's own transaction, held open between its two statements'
    // end and its commit.
    QSqlQuery holder(raw());
    // The holder plays the part of note_serial() with its transaction stretched out. On SQLite
    // IMMEDIATE makes sure it has the write lock before the child starts.
    QVERIFY(holder.exec(postgres() ? "BEGIN" : "BEGIN IMMEDIATE"));
    QVERIFY2(holder.exec(QStringLiteral("INSERT INTO serial_sightings (serial_number, job_id, how, seen_at) "
                                        "VALUES ('S1', %1, 'sent', '2026-03-01T08:00:00.000Z')")
                             .arg(job)),
             qPrintable(holder.lastError().text()));
    // Changes no row, because S1 is not in the pool yet. That is the gap being tested: an import
    // that did not wait could not see the uncommitted sighting and would put S1 in as free.
    QVERIFY(holder.exec("UPDATE serial_pool SET state = 'used' WHERE serial_number = 'S1' AND state = 'free'"));
    QProcess *p = start_child({"import", address_, "S1", "S2"});
    QVERIFY2(waits_on_store(p), qPrintable("the import did not wait for the sighting: " + p->readAllStandardOutput()));
    QVERIFY(holder.exec("COMMIT"));
    QVERIFY(finished(p));
    QVERIFY2(p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0, p->readAllStandardError().constData());
    // Both numbers are new to the pool, but S1 is used because the sighting was committed before
    // the import looked. Only S2 can then be drawn.
    QVERIFY(p->readAllStandardOutput().contains("added 2 present 0 used 1\n"));
    QString number;
    QCOMPARE(status_name(db.draw_serial(job, QStringLiteral("st"), QStringLiteral("ttyS0"), &number)), "Ok");
    QCOMPARE(number, QStringLiteral("S2"));
    QCOMPARE(status_name(db.draw_serial(job, QStringLiteral("st"), QStringLiteral("ttyS0"), &number)), "PoolEmpty");
}

void TestRecords::operatorSettle_data() { add_backends(); }

void TestRecords::operatorSettle()
{
    RecordsDb db(QStringLiteral("a"));
    OPEN_OK(db, address_);
    int added = 0, present = 0;
    QVERIFY(db.import_serials({"N1", "N2", "N3", "N4"}, &added, &present) == RecordsStatus::Ok);
    QHash<QString, qint64> jobOf;
    // Draws for a new job and remembers which job got the number, since one of the jobs is
    // finished further down and needs its id.
    auto draw = [&](QString *number) {
        qint64 job = 0;
        RecordsStatus s = db.begin_job(serial_job(QStringLiteral("st")), &job);
        if (s == RecordsStatus::Ok)
            s = db.draw_serial(job, QStringLiteral("st"), QStringLiteral("ttyS0"), number);
        jobOf.insert(*number, job);
        return s;
    };
    QString n1, n2, n3;
    QVERIFY(draw(&n1) == RecordsStatus::Ok); // its run died
    QVERIFY(draw(&n2) == RecordsStatus::Ok); // not read back
    QVERIFY(db.settle_serial(n2, false) == RecordsStatus::Ok);
    // Ends the job of n2 so that the list can tell the two apart: n1 belongs to a job that is
    // still open, n2 to one that ended and failed.
    JobRecord done = serial_job(QStringLiteral("st"));
    done.id = jobOf.value(n2);
    done.endedAt = QDateTime::currentDateTimeUtc();
    done.result = QStringLiteral("FAIL");
    QVERIFY(db.finish_job(done) == RecordsStatus::Ok);
    QVERIFY(draw(&n3) == RecordsStatus::Ok);
    QVERIFY(db.settle_serial(n3, true) == RecordsStatus::Ok);

    QVector<PoolEntry> unusable;
    QVERIFY(db.unusable_serials(&unusable) == RecordsStatus::Ok);
    QCOMPARE(unusable.size(), 2);
    QCOMPARE(unusable[0].serialNumber, n1);
    QVERIFY(unusable[0].state == SerialState::Taken && !unusable[0].jobEnded);
    QCOMPARE(unusable[1].serialNumber, n2);
    QVERIFY(unusable[1].state == SerialState::Failed && unusable[1].jobEnded);

    // An operator can decide on a number that is still taken as well as on one that failed; the
    // flag says whether it ended up written or void.
    QCOMPARE(status_name(db.settle_by_operator(n1, true, QStringLiteral("read back by hand"), QStringLiteral("alice"))),
             "Ok");
    QCOMPARE(status_name(db.settle_by_operator(n2, false, QStringLiteral("label torn, never written"),
                                               QStringLiteral("bob"))),
             "Ok");
    // Settled once; written by its job; still free; not in the pool; no reason.
    for (const auto &[number, status] :
         {std::make_pair(n2, "Refused"), std::make_pair(n3, "Refused"), std::make_pair(QStringLiteral("N4"), "Refused"),
          std::make_pair(QStringLiteral("N9"), "NotFound")}) {
        QCOMPARE(status_name(db.settle_by_operator(number, true, QStringLiteral("why"), QStringLiteral("carol"))),
                 status);
        QVERIFY(!db.error().isEmpty());
    }
    // The error text is that of the latest call, the one for N9, so the order of the list above
    // matters here.
    QVERIFY2(db.error().contains(QLatin1String("N9")), qPrintable(db.error()));
    // N4 is free and no reason is given. It must still be free at the end, where it is drawn.
    QCOMPARE(status_name(db.settle_by_operator(QStringLiteral("N4"), false, QString(), QStringLiteral("carol"))),
             "Refused");

    QSqlQuery q(raw());
    // settled_by is filled for the operator's settlings. n3 was settled by its job, has no name
    // there and does not appear.
    QVERIFY(q.exec("SELECT serial_number, state, settled_by, settle_reason, settled_at FROM serial_pool "
                   "WHERE settled_by IS NOT NULL ORDER BY serial_number"));
    QStringList settled;
    while (q.next()) {
        settled << QStringList{q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
                               q.value(3).toString()}
                       .join(QLatin1Char('|'));
        QVERIFY(!q.value(4).isNull());
    }
    QCOMPARE(settled, (QStringList{n1 + "|written|alice|read back by hand", n2 + "|void|bob|label torn, never written"}));
    QVERIFY(db.unusable_serials(&unusable) == RecordsStatus::Ok);
    QVERIFY(unusable.isEmpty());
    PoolCounts counts;
    QVERIFY(db.pool_counts(&counts) == RecordsStatus::Ok);
    // n1 by the operator and n3 by its job make two written; n2 is void and N4 is free.
    QCOMPARE(counts.written, qint64(2));
    QCOMPARE(counts.voided, qint64(1));
    QCOMPARE(counts.free, qint64(1));
    // A settle is the operator's word, not a device's answer.
    bool proven = true;
    QVERIFY(db.serial_proven(n1, &proven) == RecordsStatus::Ok);
    QVERIFY(!proven);
    QString next, none;
    QVERIFY(draw(&next) == RecordsStatus::Ok);
    QCOMPARE(next, QStringLiteral("N4"));
    QCOMPARE(status_name(draw(&none)), "PoolEmpty");
}

// Each row is a statement that would erase or rewrite history, run on a plain connection without
// the library. A row needs at least one record it applies to, and historyAppendOnly() seeds the
// store with that in mind.
void TestRecords::historyAppendOnly_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("sql");
    for (const char *b : {"sqlite", "postgresql"}) {
        auto row = [&](const char *name, const char *sql) {
            QTest::addRow("%s/%s", b, name) << QString::fromLatin1(b) << QString::fromLatin1(sql);
        };
        row("delete a job", "DELETE FROM jobs");
        row("delete a job's image", "DELETE FROM job_images");
        row("delete a sighting", "DELETE FROM serial_sightings");
        row("change a sighting", "UPDATE serial_sightings SET serial_number = 'X9'");
        row("delete a pool number", "DELETE FROM serial_pool WHERE state = 'free'");
        // The job is cleared as well, as it would be for a number that had never been drawn. The
        // refusal must not depend on half a change being noticed.
        row("set a taken number free", "UPDATE serial_pool SET state = 'free', job_id = NULL WHERE state = 'taken'");
        row("set a failed number free", "UPDATE serial_pool SET state = 'free' WHERE state = 'failed'");
        row("set a used number free", "UPDATE serial_pool SET state = 'free' WHERE state = 'used'");
    }
    // PostgreSQL runs no DELETE triggers for TRUNCATE, so it needs a guard of its own. SQLite has
    // no such statement.
    QTest::newRow("postgresql/empty the tables") << "postgresql"
                                                 << "TRUNCATE jobs, job_images, serial_sightings, serial_pool";
}

// Refused to the tables' owner too, not only to a station's role.
void TestRecords::historyAppendOnly()
{
    QFETCH(QString, sql);
    RecordsDb db(QStringLiteral("a"));
    OPEN_OK(db, address_);
    int added = 0, present = 0;
    // Four numbers for four states: A1 taken, A2 failed, A3 used after a sighting, A4 still free.
    // A statement that matched no row would succeed without meeting any guard.
    QVERIFY(db.import_serials({"A1", "A2", "A3", "A4"}, &added, &present) == RecordsStatus::Ok);
    JobRecord job = serial_job(QStringLiteral("st"));
    job.images = {{"Master", "/fw/m.s19", 10, QStringLiteral("ab").repeated(32), "", -1, ""}};
    qint64 id = 0;
    QString a1, a2;
    QVERIFY(db.begin_job(job, &id) == RecordsStatus::Ok);
    QVERIFY(db.draw_serial(id, QStringLiteral("st"), QStringLiteral("ttyS0"), &a1) == RecordsStatus::Ok);
    QVERIFY(db.draw_serial(id, QStringLiteral("st"), QStringLiteral("ttyS0"), &a2) == RecordsStatus::Ok);
    QVERIFY(db.settle_serial(a2, false) == RecordsStatus::Ok);
    QVERIFY(db.note_serial(id, QStringLiteral("A3"), Sighting::Read) == RecordsStatus::Ok);
    // Eight counts in one line of text, one for each thing a statement could damage. If a count
    // itself fails, its error text takes its place and shows in the comparison.
    auto census = [&] {
        QSqlQuery q(raw());
        QStringList out;
        for (const char *count :
             {"SELECT COUNT(*) FROM jobs", "SELECT COUNT(*) FROM job_images", "SELECT COUNT(*) FROM serial_sightings",
              "SELECT COUNT(*) FROM serial_sightings WHERE serial_number = 'A3'",
              "SELECT COUNT(*) FROM serial_pool WHERE state = 'free'",
              "SELECT COUNT(*) FROM serial_pool WHERE state = 'taken' AND job_id IS NOT NULL",
              "SELECT COUNT(*) FROM serial_pool WHERE state = 'failed'",
              "SELECT COUNT(*) FROM serial_pool WHERE state = 'used'"})
            out << (q.exec(count) && q.next() ? q.value(0).toString() : q.lastError().text());
        return out.join(QLatin1Char(' '));
    };
    // Confirms before the attempt that there is one record of each kind; the same line afterwards
    // shows that none was lost or changed state.
    QCOMPARE(census(), QStringLiteral("1 1 1 1 1 1 1 1"));
    QSqlQuery q(raw());
    QVERIFY(!q.exec(sql));
    // The wording has to be that of the append-only rule. A refusal for another cause, such as a
    // foreign key, would pass the line above but prove nothing.
    QVERIFY2(q.lastError().text().contains(QLatin1String("append-only")), qPrintable(q.lastError().text()));
    QCOMPARE(census(), QStringLiteral("1 1 1 1 1 1 1 1"));
}

void TestRecords::readOnlyOpenWritesNothing_data() { add_backends(); }

void TestRecords::readOnlyOpenWritesNothing()
{
    // For SQLite the case so far has only a file name. An empty file is a valid database without
    // tables, which is what an empty PostgreSQL database is too.
    if (!postgres()) {
        QFile empty(address_);
        QVERIFY(empty.open(QIODevice::WriteOnly));
    }
    auto has_tables = [&] {
        QSqlQuery q(raw());
        return q.exec(postgres() ? "SELECT COUNT(*) FROM pg_tables WHERE schemaname = 'public'"
                                 : "SELECT COUNT(*) FROM sqlite_master")
            && q.next() && q.value(0).toInt() > 0;
    };
    {
        // Nothing made of a store that holds no records yet.
        RecordsDb reader(QStringLiteral("r"));
        QCOMPARE(status_name(open_store(reader, address_, RecordsDb::ReadOnly)), "Refused");
        QVERIFY2(reader.error().contains(QLatin1String("holds no production records")), qPrintable(reader.error()));
        QVERIFY(!has_tables());
        // Not even SQLite's file header may be written, which the first change to an empty
        // database would do.
        if (!postgres())
            QCOMPARE(QFileInfo(address_).size(), qint64(0));
    }
    qint64 job = 0;
    {
        RecordsDb writer(QStringLiteral("w"));
        OPEN_OK(writer, address_);
        int added = 0, present = 0;
        QVERIFY(writer.import_serials({"A1", "A2"}, &added, &present) == RecordsStatus::Ok);
        QVERIFY(writer.begin_job(serial_job(QStringLiteral("st")), &job) == RecordsStatus::Ok);
    }
    // The last connection to close a WAL store moves the WAL's contents into the main file. The
    // plain one is still open from has_tables(), so it is closed here; otherwise the file could
    // change after its hash was taken.
    if (QSqlDatabase::contains(QStringLiteral("raw")))
        QSqlDatabase::database(QStringLiteral("raw")).close();
    const QByteArray before = postgres() ? QByteArray() : file_hash(address_);

    RecordsDb db(QStringLiteral("a"));
    QCOMPARE(status_name(open_store(db, address_, RecordsDb::ReadOnly)), "Ok");
    QVector<JobRecord> jobs;
    QVERIFY(db.find(RecordFilter(), &jobs) == RecordsStatus::Ok);
    QCOMPARE(jobs.size(), 1);
    JobRecord done = serial_job(QStringLiteral("st"));
    done.id = job;
    done.endedAt = QDateTime::currentDateTimeUtc();
    done.result = QStringLiteral("OK");
    qint64 id = 0;
    int added = 0, present = 0;
    QString number;
    // The calls that change the store, one of each. Their arguments are ones that exist, job and
    // A1 among them, so that a refusal comes from the way the store was opened.
    const QStringList writes = {
        status_name(db.begin_job(serial_job(QStringLiteral("st")), &id)),
        status_name(db.finish_job(done)),
        status_name(db.import_serials({"A3"}, &added, &present)),
        status_name(db.note_serial(job, QStringLiteral("A1"), Sighting::Read)),
        status_name(db.draw_serial(job, QStringLiteral("st"), QStringLiteral("ttyS0"), &number)),
        status_name(db.settle_serial(QStringLiteral("A1"), true)),
        status_name(db.settle_by_operator(QStringLiteral("A1"), true, QStringLiteral("why"), QStringLiteral("who"))),
    };
    // Comparing the number of refusals with the size of the list covers a call added later without
    // another line here.
    QVERIFY2(writes.count(QStringLiteral("Refused")) == writes.size(), qPrintable(writes.join(QLatin1Char(' '))));
    QVERIFY2(db.error().contains(QLatin1String("read-only")), qPrintable(db.error()));
    if (!postgres())
        QCOMPARE(file_hash(address_), before);
    // Fetching the plain connection opens it again, so this comes after the hash was compared.
    QSqlQuery q(raw());
    QVERIFY(q.exec("SELECT COUNT(*) FROM serial_pool WHERE state = 'free'") && q.next());
    QCOMPARE(q.value(0).toInt(), 2);
    QVERIFY(q.exec("SELECT COUNT(*) FROM jobs WHERE ended_at IS NULL") && q.next());
    QCOMPARE(q.value(0).toInt(), 1);
}

void TestRecords::readOnlyByAnotherUser_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<bool>("writerOpen");
    QTest::newRow("sqlite/no writer has it open") << "sqlite" << false;
    QTest::newRow("sqlite/a writer has it open") << "sqlite" << true;
}

// A user who may read the file and its folder but write neither looks up a
// WAL store: as root, the look-up runs as `nobody` (setpriv); otherwise the
// file and folder are made read-only.
void TestRecords::readOnlyByAnotherUser()
{
    QFETCH(bool, writerOpen);
    // A folder of its own and not one inside tmp_, because its permissions are changed and because
    // the other user has to be able to enter it.
    QTemporaryDir shared;
    QVERIFY(shared.isValid());
    const QString store = shared.filePath(QStringLiteral("records.db"));
    {
        RecordsDb writer(QStringLiteral("w"));
        OPEN_OK(writer, store);
        int added = 0, present = 0;
        QVERIFY(writer.import_serials({"A1", "A2", "A3"}, &added, &present) == RecordsStatus::Ok);
        qint64 job = 0;
        QVERIFY(writer.begin_job(serial_job(QStringLiteral("st")), &job) == RecordsStatus::Ok);
    }
    // A station still at work: its last commits only in the WAL.
    RecordsDb live(QStringLiteral("live"));
    if (writerOpen) {
        OPEN_OK(live, store);
        qint64 job = 0;
        QString number;
        // A second job and one number drawn, on a connection that stays open during the look-up. A
        // reader that ignored the WAL would report the older figures.
        QVERIFY(live.begin_job(serial_job(QStringLiteral("st")), &job) == RecordsStatus::Ok);
        QVERIFY(live.draw_serial(job, QStringLiteral("st"), QStringLiteral("ttyS0"), &number) == RecordsStatus::Ok);
        QVERIFY(QFileInfo(store + "-wal").size() > 0);
    }
    const bool root = QProcess::execute(QStringLiteral("sh"), {"-c", "test \"$(id -u)\" = 0"}) == 0;
    // The program is copied next to the store, since the other user may have no way into the
    // folder it was built in.
    const QString program = shared.filePath(QStringLiteral("test_records"));
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), program));
    const auto readable = QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther;
    const auto folder = readable | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    QVERIFY(QFile::setPermissions(program, folder));
    // As root the look-up runs under another user, for whom only the last group of bits counts, so
    // the owner can keep the right to write. Otherwise the look-up has the same owner as the
    // files, and the right has to be taken away altogether.
    QVERIFY(QFile::setPermissions(store, root ? readable | QFile::WriteOwner : readable));
    QVERIFY(QFile::setPermissions(shared.path(), root ? folder | QFile::WriteOwner : folder));
    // Taken just before the look-up, with the store, its side files if there are any, and the
    // program. The same list afterwards shows that the reader left no file behind and removed
    // none.
    const QStringList listed = QDir(shared.path()).entryList(QDir::Files | QDir::Hidden);
    const QByteArray hash = file_hash(store);

    QProcess p;
    if (root)
        p.start(QStringLiteral("setpriv"), {"--reuid=nobody", "--regid=nogroup", "--clear-groups", program, kChildFlag,
                                            "lookup", store});
    else
        p.start(program, {kChildFlag, "lookup", store});
    QVERIFY2(p.waitForFinished(kChildMs), "setpriv (util-linux) runs the look-up as nobody");
    // Gives the owner the folder back before any further check can return, as QTemporaryDir could
    // not remove the files in it otherwise.
    QFile::setPermissions(shared.path(), folder | QFile::WriteOwner);
    QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, p.readAllStandardError().constData());
    // The first writer left 1 job and 3 free numbers. The live station added a job and took a
    // number, which makes 2 jobs, 2 free and 1 taken. The attempt to write is refused in both
    // rows.
    QCOMPARE(QString::fromLatin1(p.readAllStandardOutput()),
             writerOpen ? QStringLiteral("jobs 2 free 2 taken 1 write Refused\n")
                        : QStringLiteral("jobs 1 free 3 taken 0 write Refused\n"));
    QCOMPARE(QDir(shared.path()).entryList(QDir::Files | QDir::Hidden), listed);
    QCOMPARE(file_hash(store), hash);
}

void TestRecords::lineRoles_data()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("postgresql") << "postgresql";
}

// The roles of docs/records-roles.md, made by its own SQL: a station runs
// jobs and draws but cannot delete a job nor free a number; an auditor
// looks everything up and writes nothing.
void TestRecords::lineRoles()
{
    const QString doc = QFINDTESTDATA("../docs/records-roles.md");
    const QStringList blocks = sql_blocks(doc);
    // The document must have two blocks of SQL: the first makes the roles, the second grants them
    // their rights. A third or a missing one would shift what is run below.
    QCOMPARE(blocks.size(), 2);
    {
        // As the server's administrator: the roles once, and passwords of this run.
        QSqlDatabase admin = pg_as(QStringLiteral("torvane_admin"), pgDir_ + "/admin.pgpass", QStringLiteral("postgres"));
        QVERIFY2(admin.isOpen(), qPrintable(admin.lastError().text()));
        QSqlQuery q(admin);
        // 42710 is PostgreSQL's code for an object that already exists. Roles outlive the case's
        // database, so a second run against the same server meets them again.
        for (const QString &sql : sql_statements(blocks[0]))
            QVERIFY2(q.exec(sql) || q.lastError().nativeErrorCode() == QLatin1String("42710"),
                     qPrintable(q.lastError().text())); // made by an earlier run against this server
        QFile pass(tmp_.filePath(QStringLiteral("roles.pgpass")));
        QVERIFY(pass.open(QIODevice::WriteOnly | QIODevice::Truncate));
        for (const char *role : {"torvane_station", "torvane_auditor"}) {
            // A new password on each run. In hex it needs no quoting, neither in the SQL statement
            // nor in the password file, where colons and backslashes are special.
            const QString password = QString::number(QRandomGenerator::global()->generate64(), 16);
            QVERIFY2(q.exec(QStringLiteral("ALTER ROLE %1 PASSWORD '%2'").arg(QLatin1String(role), password)),
                     qPrintable(q.lastError().text()));
            pass.write(QStringLiteral("*:*:*:%1:%2\n").arg(QLatin1String(role), password).toLatin1());
        }
        // Closed so that the lines are on disk before libpq reads the file by its name.
        pass.close();
        QVERIFY(pass.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    }
    const QString passfile = tmp_.filePath(QStringLiteral("roles.pgpass"));
    {
        // The owner opens the store first, which makes the tables. The grants of the second block
        // name those tables and would fail without them.
        RecordsDb owner(QStringLiteral("owner"));
        OPEN_OK(owner, address_);
        int added = 0, present = 0;
        QVERIFY(owner.import_serials({"N1", "N2", "N3", "N4"}, &added, &present) == RecordsStatus::Ok);
    }
    {
        QSqlQuery q(raw());
        for (const QString &sql : sql_statements(blocks[1]))
            QVERIFY2(q.exec(sql), qPrintable(q.lastError().text() + ": " + sql));
    }

    // A function of its own so that the stores opened inside it are destroyed on return. Their
    // sessions can then go away before the wait below.
    lineRolesAt(passfile);
    // Their sessions end before the case's database is dropped by its owner,
    // who may not end them.
    for (const QString &name : connections_)
        QSqlDatabase::database(name, false).close();
    // Asks until the two roles have no session left in this database. A server takes a moment to
    // end a session after its client has closed it.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            QSqlQuery q(raw());
            return q.exec("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() "
                          "AND usename IN ('torvane_station', 'torvane_auditor')")
                && q.next() && q.value(0).toInt() == 0;
        }(),
        kChildMs);
}

void TestRecords::lineRolesAt(const QString &passfile)
{
    // Takes a station through a whole shift with nothing but its granted rights: n1 is written and
    // proven, n2 is given up by an operator, n3 stays taken. The auditor's part below reads
    // exactly this state.
    RecordsDb station(QStringLiteral("station"));
    OPEN_OK(station, address_as(QStringLiteral("torvane_station"), passfile));
    JobRecord job = serial_job(QStringLiteral("st"));
    job.images = {{"Master", "/fw/m.s19", 10, QStringLiteral("ab").repeated(32), "", -1, ""}};
    qint64 first = 0, second = 0, third = 0;
    QString n1, n2, n3;
    QCOMPARE(status_name(station.begin_job(job, &first)), "Ok");
    QCOMPARE(status_name(station.draw_serial(first, QStringLiteral("st"), QStringLiteral("ttyS0"), &n1)), "Ok");
    QCOMPARE(status_name(station.note_serial(first, n1, Sighting::Sent)), "Ok");
    QCOMPARE(status_name(station.note_serial(first, n1, Sighting::Proven)), "Ok");
    QCOMPARE(status_name(station.settle_serial(n1, true)), "Ok");
    job.id = first;
    job.endedAt = QDateTime::currentDateTimeUtc();
    job.result = QStringLiteral("OK");
    job.serialAfter = n1;
    job.images[0].result = QStringLiteral("ok");
    QCOMPARE(status_name(station.finish_job(job)), "Ok");
    QCOMPARE(status_name(station.begin_job(serial_job(QStringLiteral("st")), &second)), "Ok");
    QCOMPARE(status_name(station.draw_serial(second, QStringLiteral("st"), QStringLiteral("ttyS0"), &n2)), "Ok");
    QCOMPARE(status_name(station.settle_by_operator(n2, false, QStringLiteral("never sent"), QStringLiteral("op"))),
             "Ok");
    QCOMPARE(status_name(station.begin_job(serial_job(QStringLiteral("st")), &third)), "Ok");
    QCOMPARE(status_name(station.draw_serial(third, QStringLiteral("st"), QStringLiteral("ttyS0"), &n3)), "Ok");
    {
        // Plain SQL as the same role, going round the library: what the rights do not allow must
        // fail on the server itself.
        QSqlQuery q(pg_as(QStringLiteral("torvane_station"), passfile));
        for (const QString &sql : {QStringLiteral("DELETE FROM jobs"), QStringLiteral("TRUNCATE jobs CASCADE"),
                                   QStringLiteral("UPDATE serial_pool SET state = 'free' WHERE serial_number = '%1'").arg(n1),
                                   QStringLiteral("UPDATE serial_pool SET serial_number = 'N9' WHERE serial_number = 'N4'"),
                                   QStringLiteral("UPDATE jobs SET started_at = '2020-01-01T00:00:00.000Z'")})
            QVERIFY2(!q.exec(sql), qPrintable("the station may: " + sql));
        // Drawing and settling need the right to change a number's state, so the rights alone
        // cannot stop this one. The text shows that the append-only rule did.
        QVERIFY2(!q.exec(QStringLiteral("UPDATE serial_pool SET state = 'free' WHERE serial_number = '%1'").arg(n3))
                     && q.lastError().text().contains(QLatin1String("append-only")),
                 qPrintable(q.lastError().text()));
    }

    RecordsDb auditor(QStringLiteral("auditor"));
    const QString auditorAddress = address_as(QStringLiteral("torvane_auditor"), passfile);
    QCOMPARE(status_name(open_store(auditor, auditorAddress, RecordsDb::ReadOnly)), "Ok");
    QVector<JobRecord> jobs;
    QCOMPARE(status_name(auditor.find(RecordFilter(), &jobs)), "Ok");
    QCOMPARE(jobs.size(), 3);
    QCOMPARE(jobs[0].serialAfter, n1);
    QCOMPARE(jobs[0].images.size(), 1);
    QVector<PoolEntry> unusable;
    QCOMPARE(status_name(auditor.unusable_serials(&unusable)), "Ok");
    // n1 is written and n2 void, so n3 is the one number left to be explained.
    QCOMPARE(unusable.size(), 1);
    QCOMPARE(unusable[0].serialNumber, n3);
    PoolCounts counts;
    QCOMPARE(status_name(auditor.pool_counts(&counts)), "Ok");
    // One each: n1 written, n2 void, n3 taken and N4 free, which accounts for the 4 imported.
    QCOMPARE(counts.written + counts.voided + counts.taken + counts.free, qint64(4));
    QCOMPARE(counts.voided, qint64(1));
    bool proven = false;
    QCOMPARE(status_name(auditor.serial_proven(n1, &proven)), "Ok");
    QVERIFY(proven);
    // Opened for writing, it still cannot write.
    RecordsDb writer(QStringLiteral("auditor-w"));
    // The tables are up to date, so opening for writing has nothing to change and succeeds. The
    // refusal then comes from the server at the first write, and so the status is QueryFailed and
    // not the library's own Refused.
    OPEN_OK(writer, auditorAddress);
    qint64 id = 0;
    QCOMPARE(status_name(writer.begin_job(serial_job(QStringLiteral("st")), &id)), "QueryFailed");
    QString number;
    QCOMPARE(status_name(writer.draw_serial(third, QStringLiteral("st"), QStringLiteral("ttyS0"), &number)),
             "QueryFailed");
    QSqlQuery q(pg_as(QStringLiteral("torvane_auditor"), passfile));
    QVERIFY(!q.exec("UPDATE jobs SET result = 'OK'"));
    QVERIFY(!q.exec("INSERT INTO serial_sightings (serial_number, job_id, how, seen_at) SELECT 'N9', id, 'sent', "
                    "started_at FROM jobs"));
}

// SQLite has no row for a look-up: in WAL mode a reader is not held up by another connection's
// write transaction.
void TestRecords::statementTimeLimit_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<bool>("lookup");
    QTest::newRow("sqlite/a job") << "sqlite" << false;
    QTest::newRow("postgresql/a job") << "postgresql" << false;
    QTest::newRow("postgresql/a look-up") << "postgresql" << true;
}

// Another connection holds the store: the call fails after the limit,
// saying so, and the store serves once it is let go.
void TestRecords::statementTimeLimit()
{
    QFETCH(bool, lookup);
    RecordsDb db(QStringLiteral("a"));
    OPEN_OK(db, address_);
    QSqlQuery holder(raw());
    QVERIFY(holder.exec(postgres() ? "BEGIN" : "BEGIN IMMEDIATE"));
    // The one lock mode that also stops a plain SELECT. A weaker one would let the look-up row
    // through without any wait.
    if (postgres())
        QVERIFY(holder.exec("LOCK TABLE jobs IN ACCESS EXCLUSIVE MODE"));
    QElapsedTimer clock;
    clock.start();
    qint64 id = 0;
    QVector<JobRecord> jobs;
    // One closure for both kinds of call, so that the blocked attempt and the one after the
    // release are the same.
    auto call = [&] { return lookup ? db.find(RecordFilter(), &jobs) : db.begin_job(serial_job("st"), &id); };
    QCOMPARE(status_name(call()), "TimedOut");
    const qint64 waited = clock.elapsed();
    // The limit is in milliseconds and the message gives whole seconds, by integer division.
    QVERIFY2(db.error().contains(QStringLiteral("did not answer within %1 s").arg(kRecordsStatementLimitMs / 1000)),
             qPrintable(db.error()));
    // It waited for the lock (no fail at once) and gave up (no wait without end).
    QVERIFY2(waited >= kRecordsStatementLimitMs / 2, qPrintable(QString::number(waited)));
    // The allowance of 20 seconds is for a busy machine. The aim is to tell a limit that works
    // from a wait without end, not to measure it closely.
    QVERIFY2(waited < kRecordsStatementLimitMs + 20000, qPrintable(QString::number(waited)));
    QVERIFY(holder.exec("ROLLBACK"));
    // The time-out must leave the connection usable: the same object answers once the lock is
    // gone, without being opened again.
    QCOMPARE(status_name(call()), "Ok");
}

void TestRecords::backupLiveStore_data()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite/while a station draws") << "sqlite";
    QTest::newRow("postgresql/refused") << "postgresql";
}

void TestRecords::backupLiveStore()
{
    // The pool is far larger than the 30 draws waited for, so that the station is still busy when
    // the copy is finished. A check below fails the case if it was not.
    constexpr int kPool = 3000, kBefore = 30;
    const QString copy = tmp_.filePath(QStringLiteral("copy%1.db").arg(stores_));
    RecordsDb db(QStringLiteral("a"));
    OPEN_OK(db, address_);
    // A server's store is not a file that can be copied this way. The call must refuse, name the
    // tool that does it and leave no file behind.
    if (postgres()) {
        RecordsDb reader(QStringLiteral("r"));
        QCOMPARE(status_name(open_store(reader, address_, RecordsDb::ReadOnly)), "Ok");
        QCOMPARE(status_name(reader.backup(copy)), "Refused");
        QVERIFY2(reader.error().contains(QLatin1String("pg_dump")), qPrintable(reader.error()));
        QVERIFY(!QFileInfo::exists(copy));
        return;
    }
    int added = 0, present = 0;
    QVERIFY(db.import_serials(numbered(QStringLiteral("B"), kPool), &added, &present) == RecordsStatus::Ok);
    QProcess *p = start_child({"draw", address_, "st", "0"});
    QByteArray said;
    while (parse_drawn(said).numbers.size() < kBefore && p->state() != QProcess::NotRunning
           && p->waitForReadyRead(kChildMs))
        said += p->readAllStandardOutput();
    // The last line may be only partly read. Up to the last line break, each number is one whose
    // draw was committed before the copy began.
    said.truncate(said.lastIndexOf('\n') + 1);
    const QStringList before = parse_drawn(said).numbers;
    QVERIFY2(before.size() >= kBefore, p->readAllStandardError().constData());
    // Its last commits are only in the WAL while the station has it open.
    QVERIFY(QFileInfo(address_ + "-wal").size() > 0);
    RecordsDb reader(QStringLiteral("r"));
    QCOMPARE(status_name(open_store(reader, address_, RecordsDb::ReadOnly)), "Ok");
    QCOMPARE(status_name(reader.backup(copy)), "Ok");
    QVERIFY2(p->state() == QProcess::Running, "the station ended before the copy: it was not made while it drew");
    p->kill();
    QVERIFY(finished(p));
    // The copy exists by now, and a second backup to the same name must not replace it.
    QCOMPARE(status_name(reader.backup(copy)), "Refused");

    RecordsDb copied(QStringLiteral("c"));
    QCOMPARE(status_name(open_store(copied, copy, RecordsDb::ReadOnly)), "Ok");
    QVector<JobRecord> jobs;
    QVERIFY(copied.find(RecordFilter(), &jobs) == RecordsStatus::Ok);
    QSet<QString> named;
    for (const JobRecord &j : jobs)
        if (!j.serialNumber.isNull())
            named << j.serialNumber;
    QVector<PoolEntry> taken;
    QVERIFY(copied.unusable_serials(&taken) == RecordsStatus::Ok);
    QSet<QString> takenNumbers;
    for (const PoolEntry &e : taken)
        takenNumbers << e.serialNumber;
    // These numbers were committed before backup() was called, so a copy without one of them would
    // be out of date from the start.
    for (const QString &n : before)
        QVERIFY2(takenNumbers.contains(n), qPrintable(n + " drawn before the copy, not in it"));
    // One snapshot: each number taken is named by its job, and only those.
    QCOMPARE(named, takenNumbers);
    PoolCounts counts;
    QVERIFY(copied.pool_counts(&counts) == RecordsStatus::Ok);
    // The child draws and does not settle, so each of the 3000 numbers is either free or taken in
    // the copy.
    QCOMPARE(counts.free + counts.taken, qint64(kPool));
}

// Jobs of every kind, for the commands: 1 a download that failed in its CM
// phase; 2 a drawn number whose run died; 3 one not read back; 4 one written
// over an older number. SN-5 and SN-6 stay free.
void TestRecords::seed_store(const QString &address)
{
    RecordsDb db(QStringLiteral("seed"));
    OPEN_OK(db, address);
    int added = 0, present = 0;
    // The numbers start at 2 so that job 2 draws SN-2, job 3 SN-3 and job 4 SN-4. Job 1 is the
    // download and draws none.
    QVERIFY(db.import_serials({"SN-2", "SN-3", "SN-4", "SN-5", "SN-6"}, &added, &present) == RecordsStatus::Ok);
    JobRecord d;
    d.kind = QStringLiteral("download");
    d.startedAt = utc(9, 0);
    // A station with quotes and a comma, and below it paths with commas and a reason of two lines:
    // the things a CSV field can get wrong.
    d.station = QStringLiteral("line \"2\", east");
    d.port = QStringLiteral("ttyUSB0");
    d.runId = QStringLiteral("run-1");
    d.operatorName = QStringLiteral("alice");
    d.toolVersion = QStringLiteral("0.33");
    d.images = {{"Master", "/fw/m.s19", 10, QStringLiteral("aa").repeated(32), "", -1, ""},
                {"CM", "/fw/cm, v2.bin", 20, QStringLiteral("bb").repeated(32), "", -1, ""}};
    // The new id goes straight into the record, so finish_job() can be called with the same
    // object.
    QVERIFY(db.begin_job(d, &d.id) == RecordsStatus::Ok);
    d.endedAt = utc(9, 1);
    d.durationMs = 60000;
    d.result = QStringLiteral("FAIL");
    d.reason = QStringLiteral("CM failed");
    d.runLog = QStringLiteral("/logs/a,b.log");
    d.images[0].result = QStringLiteral("ok");
    d.images[0].durationMs = 30000;
    d.images[1].result = QStringLiteral("fail");
    d.images[1].reason = QStringLiteral("CM block 3 refused\nafter 3 tries");
    QVERIFY(db.finish_job(d) == RecordsStatus::Ok);
    for (int n = 2; n <= 4; ++n) {
        JobRecord w = serial_job(QStringLiteral("line-3"));
        w.startedAt = utc(9, n);
        if (n == 4)
            w.serialBefore = QStringLiteral("OLD-4");
        QString number;
        QVERIFY(db.begin_job(w, &w.id) == RecordsStatus::Ok);
        QVERIFY(db.draw_serial(w.id, w.station, w.port, &number) == RecordsStatus::Ok);
        QCOMPARE(number, QStringLiteral("SN-%1").arg(n));
        QVERIFY(db.note_serial(w.id, number, Sighting::Sent) == RecordsStatus::Ok);
        // Leaves job 2 open with its number taken and sent, as a run that died would.
        if (n == 2)
            continue;
        // True for job 4 alone, so SN-4 is written and SN-3 failed.
        QVERIFY(db.settle_serial(number, n == 4) == RecordsStatus::Ok);
        if (n == 4) {
            // Puts OLD-4 on record as seen on a device without its being in the pool. The import
            // row in commands_data() depends on it.
            QVERIFY(db.note_serial(w.id, QStringLiteral("OLD-4"), Sighting::Read) == RecordsStatus::Ok);
            QVERIFY(db.note_serial(w.id, number, Sighting::Proven) == RecordsStatus::Ok);
            w.serialAfter = number;
        }
        w.endedAt = w.startedAt.addSecs(1);
        w.result = n == 4 ? QStringLiteral("OK") : QStringLiteral("FAIL");
        QVERIFY(db.finish_job(w) == RecordsStatus::Ok);
    }
}

// Each row is one command line with its exit code and pieces of the text it must print. The rows
// all start from the store made by seed_store(), so the numbers and job ids expected here follow
// from that function.
void TestRecords::commands_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QStringList>("args"); // %DB%: the store, %T%: a folder of the case's
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("says"); // each on standard output, or standard error when not 0
    const QString sha = QStringLiteral("bb").repeated(32);
    for (const char *b : {"sqlite", "postgresql"}) {
        auto row = [&](const char *name, const QStringList &args, int exitCode, const QStringList &says) {
            QTest::addRow("%s/%s", b, name) << QString::fromLatin1(b) << args << exitCode << says;
        };
        // Found through the number the device had before, and the answer shows both that one and
        // the new one.
        row("find by the number before a write", {"find", "%DB%", "--serial", "OLD-4"}, 0,
            {"Job 4: write-serial OK, started ", "  Serial number: SN-4\n",
             "  On the device before the write: OLD-4, after: SN-4\n"});
        row("find shows the run and reasons", {"find", "%DB%", "--image", sha}, 0,
            {"Job 1: download FAIL", "  Run run-1, operator alice, torvane-flash 0.33\n", "  Reason: CM failed\n",
             "  CM: /fw/cm, v2.bin, 20 bytes, SHA-256 " + sha + ": fail, -\n    Reason: CM block 3 refused\n"});
        row("find as JSON", {"find", "%DB%", "--serial", "SN-4", "--json"}, 0,
            {"\"serial_after\":\"SN-4\"", "\"serial_before\":\"OLD-4\"", "\"operator\":null"});
        row("find nothing", {"find", "%DB%", "--serial", "NONE"}, 1, {});
        row("find nothing as JSON", {"find", "%DB%", "--serial", "NONE", "--json"}, 1, {});
        row("failed serials", {"failed-serials", "%DB%"}, 0, {"SN-2 unfinished, job 2, station line-3",
                                                               "SN-3 failed, job 3, station line-3"});
        row("failed serials as JSON", {"failed-serials", "%DB%", "--json"}, 0,
            {"\"serial_number\":\"SN-2\",\"settled_at\":null,\"state\":\"taken\"",
             "\"taken_at\":", "\"unfinished\":true}", "\"unfinished\":false}"});
        // SN-5 and SN-6 are free, SN-2 is taken, SN-4 written and SN-3 failed. OLD-4 is on record
        // but not in the pool, so used is 0.
        row("pool", {"pool", "%DB%"}, 0, {"Pool: 2 free, 1 taken, 1 written, 1 failed, 0 used, 0 void\n"});
        row("pool as JSON", {"pool", "%DB%", "--json"}, 0,
            {"{\"failed\":1,\"free\":2,\"taken\":1,\"used\":0,\"void\":0,\"written\":1}\n"});
        row("settle a failed number void",
            {"settle", "%DB%", "SN-3", "--void", "--reason", "label torn", "--operator", "bob"}, 0,
            {"SN-3: settled as void by bob\n"});
        row("settle as the login name", {"settle", "%DB%", "SN-2", "--written", "--reason", "read back"}, 0,
            {"SN-2: settled as written by tester\n"});
        row("settle a written number", {"settle", "%DB%", "SN-4", "--void", "--reason", "x"}, 1, {"SN-4 is written"});
        row("settle a free number", {"settle", "%DB%", "SN-5", "--written", "--reason", "x"}, 1, {"SN-5 is free"});
        row("settle an unknown number", {"settle", "%DB%", "NONE", "--written", "--reason", "x"}, 1,
            {"not in the pool"});
        // The file holds OLD-4 and SN-7. Both are new to the pool, but OLD-4 was read off a device
        // by job 4 and comes in as used, so the free numbers go from 2 to 3.
        row("import marks numbers on record used", {"import-serials", "%DB%", "%T%/more.txt"}, 0,
            {"Imported 2 serial number(s), 0 already in the pool; 3 free,", "Marked used, being on record on a "
                                                                            "device already: 1\n"});
    }
    // Wrong usage is exit code 2, apart from 1 for a command that was understood but could not be
    // done. One back end is enough, as the mistake is in the command line.
    auto usage = [](const char *name, const QStringList &args, const char *says) {
        QTest::addRow("sqlite/%s", name) << "sqlite" << args << 2 << QStringList{QString::fromLatin1(says)};
    };
    usage("settle without a reason", {"settle", "%DB%", "SN-3", "--void"}, "--reason");
    usage("settle both ways", {"settle", "%DB%", "SN-3", "--void", "--written", "--reason", "x"}, "one of them");
    usage("settle neither way", {"settle", "%DB%", "SN-3", "--reason", "x"}, "one of them");
    usage("option of another command", {"pool", "%DB%", "--csv"}, "Usage: torvane-flash records");
    usage("JSON and CSV", {"find", "%DB%", "--json", "--csv"}, "not both");
    QTest::newRow("sqlite/backup") << "sqlite" << QStringList{"backup", "%DB%", "%T%/copy.db"} << 0
                                   << QStringList{"into %T%/copy.db\n"};
    QTest::newRow("sqlite/backup over a file") << "sqlite" << QStringList{"backup", "%DB%", "%T%/more.txt"} << 1
                                               << QStringList{"never writes over"};
    QTest::newRow("postgresql/backup") << "postgresql" << QStringList{"backup", "%DB%", "%T%/copy.db"} << 1
                                       << QStringList{"pg_dump"};
}

void TestRecords::commands()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QStringList, says);
    seed_store(address_);
    QTemporaryDir dir;
    QFile more(dir.filePath(QStringLiteral("more.txt")));
    QVERIFY(more.open(QIODevice::WriteOnly));
    // One number that job 4 has on record and one that is unknown to the store. The same file also
    // serves as the existing target in the row "backup over a file".
    more.write("OLD-4\nSN-7\n");
    more.close();
    // The rows are made before init() chooses the store, so they can hold only placeholders, which
    // are filled in here.
    args.replaceInStrings(QStringLiteral("%DB%"), address_).replaceInStrings(QStringLiteral("%T%"), dir.path());
    const Ran r = run_flash(QStringList{"records"} + args);
    QVERIFY2(r.exitCode == exitCode, qPrintable(QStringLiteral("exit %1: %2%3").arg(r.exitCode).arg(r.out, r.err)));
    // A command that succeeds answers on standard output, one that fails on standard error, and
    // the pieces are looked for on that side alone.
    const QString &text = exitCode == 0 ? r.out : r.err;
    // A copy on purpose: replace() changes the string, and some of the expected pieces contain the
    // folder.
    for (QString s : says)
        QVERIFY2(text.contains(s.replace(QLatin1String("%T%"), dir.path())), qPrintable(text));
    // Finding nothing is exit code 1, yet scripts still need valid output: an empty JSON list with
    // --json, and nothing at all without it.
    if (args.contains(QLatin1String("NONE")) && args[0] == QLatin1String("find"))
        QCOMPARE(r.out, args.contains(QLatin1String("--json")) ? QStringLiteral("[]\n") : QString());
    if (exitCode == 2)
        QVERIFY(r.out.isEmpty());
}

// One row per job and image, every field as it was: commas, quotes and line
// breaks inside fields quoted.
void TestRecords::findCsv()
{
    // This case has no data rows, so init() gave it no store and it names its own file.
    const QString store = tmp_.filePath(QStringLiteral("csv.db"));
    seed_store(store);
    const Ran r = run_flash({"records", "find", store, "--csv"});
    QCOMPARE(r.exitCode, 0);
    const QList<QStringList> rows = parse_csv(r.out);
    QCOMPARE(rows.size(), 1 + 2 + 3); // the header, job 1's two images, jobs 2 to 4
    const QStringList header = rows[0];
    QCOMPARE(header.first(), QStringLiteral("job"));
    // A comma or a line break that was not quoted would split a field or a row and show here as a
    // wrong number of fields.
    for (const QStringList &row : rows)
        QCOMPARE(row.size(), header.size());
    // Looks a column up by its heading, so the order of the columns is free to change as long as
    // the names stay.
    auto field = [&](int row, const char *name) { return rows[row][header.indexOf(QLatin1String(name))]; };
    QCOMPARE(field(1, "job"), QStringLiteral("1"));
    QCOMPARE(field(1, "station"), QStringLiteral("line \"2\", east"));
    QCOMPARE(field(1, "log"), QStringLiteral("/logs/a,b.log"));
    QCOMPARE(field(1, "processor"), QStringLiteral("Master"));
    QCOMPARE(field(2, "processor"), QStringLiteral("CM"));
    QCOMPARE(field(2, "image"), QStringLiteral("/fw/cm, v2.bin"));
    QCOMPARE(field(2, "image_result"), QStringLiteral("fail"));
    QCOMPARE(field(2, "image_reason"), QStringLiteral("CM block 3 refused\nafter 3 tries"));
    QCOMPARE(field(2, "reason"), QStringLiteral("CM failed"));
    // Times are given in UTC with milliseconds, which matches utc(9, 0) in the seed.
    QCOMPARE(field(2, "started_at"), QStringLiteral("2026-03-01T09:00:00.000Z"));
    QCOMPARE(field(3, "result"), QString()); // job 2 never ended
    // A job without images still has one row, with the image's fields empty. Row 3 is job 2, row 4
    // is job 3 and row 5 is job 4.
    QCOMPARE(field(3, "processor"), QString());
    QCOMPARE(field(5, "serial_before"), QStringLiteral("OLD-4"));
    QCOMPARE(field(5, "serial_after"), QStringLiteral("SN-4"));
    // parse_csv() drops an unfinished last row without a word, so the closing line end is checked
    // by itself.
    QVERIFY(r.out.endsWith(QLatin1String("\r\n")));
}

void TestRecords::lookupsWriteNothing_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QStringList>("args");
    for (const char *b : {"sqlite", "postgresql"}) {
        QTest::addRow("%s/find", b) << QString::fromLatin1(b) << QStringList{"find", "%DB%"};
        QTest::addRow("%s/failed-serials", b) << QString::fromLatin1(b) << QStringList{"failed-serials", "%DB%"};
        QTest::addRow("%s/pool", b) << QString::fromLatin1(b) << QStringList{"pool", "%DB%", "--json"};
    }
    // The copy would lie beside the store. The case checks that this file is not made either.
    QTest::newRow("sqlite/backup") << "sqlite" << QStringList{"backup", "%DB%", "%DB%.copy"};
}

// Every look-up opens the store read-only: one with no records yet is refused,
// not given tables.
void TestRecords::lookupsWriteNothing()
{
    QFETCH(QStringList, args);
    // Gives SQLite an existing but empty file, so that the refusal is about missing records and
    // not about a missing file.
    if (!postgres()) {
        QFile empty(address_);
        QVERIFY(empty.open(QIODevice::WriteOnly));
    }
    const Ran r = run_flash(QStringList{"records"} + args.replaceInStrings(QStringLiteral("%DB%"), address_));
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(QLatin1String("holds no production records")), qPrintable(r.err));
    QSqlQuery q(raw());
    // The count is made by plain SQL after the program has ended. A single table would mean that
    // the look-up had set the store up.
    QVERIFY(q.exec(postgres() ? "SELECT COUNT(*) FROM pg_tables WHERE schemaname = 'public'"
                              : "SELECT COUNT(*) FROM sqlite_master"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 0);
    if (!postgres()) {
        QCOMPARE(QFileInfo(address_).size(), qint64(0));
        QVERIFY(!QFileInfo::exists(address_ + ".copy"));
    }
}

int main(int argc, char **argv)
{
    // Looked at before Qt Test sees the arguments, as it would take the flag for an option of its
    // own that it does not know.
    if (argc >= 2 && std::strcmp(argv[1], kChildFlag) == 0) {
        QCoreApplication app(argc, argv);
        // Drops the program's name and the flag, so that the child's command is args[0].
        return child_main(app.arguments().mid(2));
    }
    QCoreApplication app(argc, argv);
    TestRecords test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_records.moc"
