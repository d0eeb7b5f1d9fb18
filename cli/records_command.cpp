/*
 * Carries out the production-record commands: checks the arguments, opens the store, runs the
 * store operation and prints the outcome as text, JSON or CSV. records_command() parses the
 * options, refuses those the chosen command does not take and passes on the positional arguments,
 * where index 0 is the command's own name and index 1 the store. The handlers check their usage
 * before open_store(), so a malformed call does not touch the store. What a handler returns is one
 * of the three exit codes.
 */
#include "records_command.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>

#include <cstdio>

#include "records/records_db.h"
#include "worker/job_records.h"
#include "session/job_record.h"
#include "cli/command_output.h"

namespace torvane {

namespace {

// Each records command holds one store open, under this connection name.
const char kConnection[] = "torvane-records-command";

// kFailed also stands for a find without a match, so only the printed message tells an empty
// result from a store error.
enum { kOk = 0, kFailed = 1, kUsage = 2 };

// Goes out through QString::fromLatin1() for --help and raw through fputs() on misuse, so keep it
// plain ASCII. A new option has to be described here, declared in records_command() and listed
// there for its command.
const char kUsageText[] =
    "Usage: torvane-flash records COMMAND DB [options]\n"
    "DB is a SQLite file or a postgresql:// address (its password from PGPASSWORD or a password file).\n"
    "Look-ups open DB read-only; only import-serials and settle write to it.\n"
    "\n"
    "  import-serials DB FILE   Add the serial numbers of FILE (one a line; blank lines and lines\n"
    "                           starting with # are skipped) to the pool; numbers already there\n"
    "                           are left as they are, and those on record on a device already are\n"
    "                           added as used: never handed out. Nothing is added when a line is\n"
    "                           not a number a device can hold (1 to 12 bytes, no control characters).\n"
    "  find DB [--serial NUMBER] [--image SHA256] [--since DATE] [--release VERSION] [--json | --csv]\n"
    "                           The jobs with that serial number (written, or held by the device\n"
    "                           before or after a write), with that image (its SHA-256), started at\n"
    "                           or after DATE (YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS], local time unless\n"
    "                           it ends in Z or an offset), programmed from a bundle of release\n"
    "                           VERSION; all given must hold. --csv: one row per\n"
    "                           job and image. Exits 1 when no job is found.\n"
    "  failed-serials DB [--json]\n"
    "                           The pool's numbers that will not be handed out again without being\n"
    "                           proven on a device: failed (not read back as written) and unfinished\n"
    "                           (taken by a job that is running or never ended).\n"
    "  pool DB [--json]         How many of the pool's numbers are free, taken, written, failed,\n"
    "                           used (on a device by other means) and void.\n"
    "  settle DB NUMBER --written|--void --reason TEXT [--operator NAME]\n"
    "                           After checking the device: a taken or failed number is written (it\n"
    "                           is on the device) or void (it never reached one), on record with who\n"
    "                           (default: the login name), why and when.\n"
    "  backup DB FILE           A consistent copy of a SQLite store, in use or not, into FILE (which\n"
    "                           must not exist); a PostgreSQL store is copied with pg_dump.\n";

// Opens DB for a command; prints why not. Only filling the pool may make a
// new SQLite file: a look-up in a mistyped one would find nothing and leave it.
bool open_store(RecordsDb &db, const QString &text, RecordsDb::Access access, bool mayCreate = false)
{
    // Three steps, each with its own message: read the address, check that the file exists, open.
    // On false the reason has been printed, and the caller only has to return its exit code.
    RecordsAddress address;
    QString why;
    if (parse_records_address(text, &address, &why) != RecordsStatus::Ok) {
        err("records: " + why);
        return false;
    }
    // Only a SQLite address names a file to look for; a PostgreSQL one goes straight to open().
    // settle opens read-write but leaves mayCreate false, so write access alone does not create a
    // store.
    if (address.kind == RecordsAddress::SQLite && !mayCreate && !QFileInfo::exists(address.path)) {
        err("records: " + address.path + ": no such file");
        return false;
    }
    if (db.open(address, access) != RecordsStatus::Ok) {
        err("records: " + db.error());
        return false;
    }
    return true;
}

int store_failed(const RecordsDb &db)
{
    err("records: " + db.error());
    return kFailed;
}

// For people: local time with its zone. The JSON and CSV forms use UTC instead, so they do not
// depend on the machine's zone.
QString shown_time(const QDateTime &t)
{
    return t.isValid() ? t.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss t")) : QStringLiteral("-");
}

// A negative duration stands for an unknown one and shows as a dash; 12340 ms shows as 12.3 s.
QString seconds(qint64 ms) { return ms < 0 ? QStringLiteral("-") : QString::number(double(ms) / 1000.0, 'f', 1) + " s"; }

// Keeps null and empty apart: a null string becomes JSON null, an empty one stays an empty string.
// filled_json() turns both into null.
QJsonValue text_json(const QString &s) { return s.isNull() ? QJsonValue() : QJsonValue(s); }
QJsonValue filled_json(const QString &s) { return s.isEmpty() ? QJsonValue() : QJsonValue(s); }
// A negative number marks a missing value. The double holds whole numbers exactly up to 2^53.
QJsonValue int_json(qint64 n) { return n < 0 ? QJsonValue() : QJsonValue(double(n)); }
QJsonValue time_json(const QDateTime &t)
{
    return t.isValid() ? QJsonValue(t.toUTC().toString(Qt::ISODateWithMs)) : QJsonValue();
}

QString compact(const QJsonArray &all) { return QString::fromUtf8(QJsonDocument(all).toJson(QJsonDocument::Compact)) + '\n'; }

// The same keys are written for every job, with null where a value is missing, so a reader need
// not test for absent keys.
QJsonObject job_json(const JobRecord &r)
{
    QJsonArray processors;
    for (const ImageRecord &i : r.images) {
        QJsonObject p;
        p["processor"] = i.processor;
        p["image"] = text_json(i.path);
        p["size"] = int_json(i.size);
        p["sha256"] = filled_json(i.sha256);
        p["result"] = text_json(i.result);
        p["duration_ms"] = int_json(i.durationMs);
        p["reason"] = filled_json(i.reason);
        processors.append(p);
    }
    QJsonObject o;
    o["id"] = double(r.id);
    o["job"] = r.kind;
    o["run_id"] = filled_json(r.runId);
    o["operator"] = filled_json(r.operatorName);
    o["tool_version"] = filled_json(r.toolVersion);
    o["started_at"] = time_json(r.startedAt);
    o["ended_at"] = time_json(r.endedAt);
    o["station"] = r.station;
    o["port"] = r.port;
    o["stable_port"] = filled_json(r.stablePort);
    o["processors"] = processors;
    o["serial_number"] = text_json(r.serialNumber);
    o["serial_before"] = text_json(r.serialBefore);
    o["serial_after"] = text_json(r.serialAfter);
    o["duration_ms"] = int_json(r.durationMs);
    o["log"] = filled_json(r.runLog);
    // An unfinished job: the run died (or still runs) before its end was written.
    o["result"] = r.finished() ? QJsonValue(r.result) : QJsonValue();
    o["reason"] = filled_json(r.reason);
    // The version decides: without one the whole release is null, even if a name is on record.
    o["release"] = r.releaseVersion.isEmpty()
                       ? QJsonValue()
                       : QJsonValue(QJsonObject{{"name", r.releaseName}, {"version", r.releaseVersion}});
    return o;
}

// Builds a head line, then indented lines for the parts that are on record, then the images. The
// strings of a line go into one arg() call rather than one after the other, so a percent sign in a
// path or port is not taken for a later placeholder.
QString job_text(const JobRecord &r)
{
    QString port = r.port;
    if (!r.stablePort.isEmpty())
        port += " (" + r.stablePort + ")";
    QString text = QStringLiteral("Job %1: %2 %3, started %4, %5, station %6, port %7\n")
                       .arg(r.id)
                       .arg(r.kind, r.finished() ? r.result : QStringLiteral("UNFINISHED"), shown_time(r.startedAt),
                            seconds(r.durationMs), r.station, port);
    // Collected in a list so that commas fall only between the parts present; with none of them
    // the line is left out.
    QStringList run;
    if (!r.runId.isEmpty())
        run << "Run " + r.runId;
    if (!r.operatorName.isEmpty())
        run << "operator " + r.operatorName;
    if (!r.toolVersion.isEmpty())
        run << "torvane-flash " + r.toolVersion;
    if (!r.releaseVersion.isEmpty())
        run << "release " + r.releaseName + " " + r.releaseVersion;
    if (!run.isEmpty())
        text += "  " + run.join(", ") + '\n';
    if (!r.reason.isEmpty())
        text += "  Reason: " + r.reason + '\n';
    // isNull(), not isEmpty(): a serial number recorded as empty still gets its line.
    if (!r.serialNumber.isNull())
        text += "  Serial number: " + r.serialNumber + '\n';
    if (!r.serialBefore.isNull() || !r.serialAfter.isNull())
        text += QStringLiteral("  On the device before the write: %1, after: %2\n")
                    .arg(r.serialBefore.isNull() ? QStringLiteral("-") : r.serialBefore,
                         r.serialAfter.isNull() ? QStringLiteral("-") : r.serialAfter);
    for (const ImageRecord &i : r.images) {
        const QString what = i.size < 0 ? QStringLiteral("could not be read")
                                        : QStringLiteral("%1 bytes, SHA-256 %2").arg(i.size).arg(i.sha256);
        text += QStringLiteral("  %1: %2, %3: %4, %5\n")
                    .arg(i.processor, i.path, what, i.result.isEmpty() ? QStringLiteral("-") : i.result,
                         seconds(i.durationMs));
        if (!i.reason.isEmpty())
            text += "    Reason: " + i.reason + '\n';
    }
    if (!r.runLog.isEmpty())
        text += "  Log: " + r.runLog + '\n';
    return text;
}

// RFC 4180: a field with a comma, quote or line break in double quotes, its
// quotes doubled; rows end in CR LF.
QString csv_field(const QString &s)
{
    // For example 5" tray, left becomes "5"" tray, left"; a field without any of these characters
    // is passed on unchanged.
    static const QRegularExpression special(QStringLiteral("[,\"\r\n]"));
    if (!s.contains(special))
        return s;
    QString quoted = s;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return '"' + quoted + '"';
}

QString csv_row(const QStringList &fields)
{
    QStringList quoted;
    for (const QString &f : fields)
        quoted << csv_field(f);
    return quoted.join(',') + QStringLiteral("\r\n");
}

// A missing time or number becomes an empty field; unlike the JSON, the CSV shows null and empty
// strings alike.
QString csv_time(const QDateTime &t) { return t.isValid() ? t.toUTC().toString(Qt::ISODateWithMs) : QString(); }
QString csv_int(qint64 n) { return n < 0 ? QString() : QString::number(n); }

// The order has to match job_csv() column by column: 17 fields of the job, 7 of the image and 2 of
// the release, 26 in all. Nothing checks this, so a new column needs the same place in both, and a
// new image column also one more blank in the row for a job without images.
const QStringList kCsvHeader = {"job", "kind", "result", "reason", "started_at", "ended_at", "duration_ms",
                                "station", "port", "stable_port", "run_id", "operator", "tool_version",
                                "serial_number", "serial_before", "serial_after", "log", "processor", "image",
                                "size", "sha256", "image_result", "image_duration_ms", "image_reason",
                                "release_name", "release_version"};

// One row per job and image; a job without images has one row, its image fields empty.
QString job_csv(const JobRecord &r)
{
    // Repeated on each image's row so that every row can be read alone: a job with two images
    // gives two rows that can differ only in the seven image fields.
    const QStringList job = {QString::number(r.id), r.kind, r.finished() ? r.result : QString(), r.reason,
                             csv_time(r.startedAt), csv_time(r.endedAt), csv_int(r.durationMs), r.station, r.port,
                             r.stablePort, r.runId, r.operatorName, r.toolVersion, r.serialNumber, r.serialBefore,
                             r.serialAfter, r.runLog};
    // Last, so the columns before keep their places.
    const QStringList release = {r.releaseName, r.releaseVersion};
    if (r.images.isEmpty())
        return csv_row(job + QStringList{"", "", "", "", "", "", ""} + release);
    QString rows;
    for (const ImageRecord &i : r.images)
        rows += csv_row(job + QStringList{i.processor, i.path, csv_int(i.size), i.sha256, i.result,
                                          csv_int(i.durationMs), i.reason} + release);
    return rows;
}

// Local time unless the text says its zone.
QDateTime parse_since(const QString &text)
{
    // The length test keeps this branch to a bare YYYY-MM-DD, 10 characters, taken as local
    // midnight. A text with a time, such as the 16 characters of YYYY-MM-DDTHH:MM, must go to the
    // second parser or its hours would be lost. Text that cannot be read gives an invalid time,
    // which find() refuses.
    const QDate day = QDate::fromString(text, Qt::ISODate);
    if (day.isValid() && text.size() == 10)
        return QDateTime(day, QTime(0, 0), Qt::LocalTime);
    return QDateTime::fromString(text, Qt::ISODate);
}

int import_serials(const QStringList &positional)
{
    if (positional.size() != 3) {
        err("records import-serials takes DB and FILE (see torvane-flash records --help)");
        return kUsage;
    }
    QFile file(positional[2]);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        err(QStringLiteral("records: cannot read %1: %2").arg(positional[2], file.errorString()));
        return kFailed;
    }
    // The whole file is read and checked before the store is opened, so a bad line leaves neither
    // added numbers nor a new SQLite file.
    QStringList numbers;
    int lineNo = 0;
    QTextStream in(&file);
    static const QRegularExpression control(QStringLiteral("[\\x00-\\x1f\\x7f]"));
    while (!in.atEnd()) {
        // Counted before blank and # lines are skipped, so the number in the message is the line's
        // place in the file.
        ++lineNo;
        const QString number = in.readLine().trimmed();
        if (number.isEmpty() || number.startsWith('#'))
            continue;
        // The limit is in bytes, so the length is taken after conversion: a character encoded in
        // two bytes counts twice. trimmed() has already removed tabs at the ends, so the control
        // test catches those inside a number.
        const int bytes = number.toLocal8Bit().size();
        if (bytes > kSerialMaxLength || number.contains(control)) {
            err(QStringLiteral("records: %1:%2: not a serial number a device can hold (1 to %3 bytes, no control "
                               "characters); nothing imported")
                    .arg(positional[2])
                    .arg(lineNo)
                    .arg(kSerialMaxLength));
            return kFailed;
        }
        numbers << number;
    }
    RecordsDb db{QLatin1String(kConnection)};
    if (!open_store(db, positional[1], RecordsDb::ReadWrite, true))
        return kFailed;
    int added = 0, present = 0, used = 0;
    PoolCounts counts;
    // The totals are read after the import and so include the numbers just added. The || stops at
    // the first failure, so the message printed belongs to the call that failed.
    if (db.import_serials(numbers, &added, &present, &used) != RecordsStatus::Ok
        || db.pool_counts(&counts) != RecordsStatus::Ok)
        return store_failed(db);
    out(QStringLiteral("Imported %1 serial number(s), %2 already in the pool; %3 free, %4 written, %5 failed, %6 taken, "
                       "%7 used, %8 void\n")
            .arg(added)
            .arg(present)
            .arg(counts.free)
            .arg(counts.written)
            .arg(counts.failed)
            .arg(counts.taken)
            .arg(counts.used)
            .arg(counts.voided));
    out(QStringLiteral("Marked used, being on record on a device already: %1\n").arg(used));
    return kOk;
}

int find(const QStringList &positional, const QCommandLineParser &parser)
{
    if (positional.size() != 2) {
        err("records find takes DB (see torvane-flash records --help)");
        return kUsage;
    }
    if (parser.isSet("json") && parser.isSet("csv")) {
        err("records find: --json or --csv, not both");
        return kUsage;
    }
    RecordFilter filter;
    filter.serialNumber = parser.value("serial");
    // Lower-cased before the check, so upper-case digits are accepted and the store is searched
    // with one spelling.
    filter.imageSha256 = parser.value("image").toLower();
    static const QRegularExpression sha(QStringLiteral("^[0-9a-f]{64}$"));
    // Asks whether the option was set, not whether it has text, so an empty --image value is
    // refused instead of passing as no filter. --since is treated the same way.
    if (parser.isSet("image") && !sha.match(filter.imageSha256).hasMatch()) {
        err("records find: --image takes an image's SHA-256, 64 hex digits");
        return kUsage;
    }
    filter.releaseVersion = parser.value("release");
    if (parser.isSet("since")) {
        filter.since = parse_since(parser.value("since"));
        if (!filter.since.isValid()) {
            err("records find: --since takes a date, YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS]");
            return kUsage;
        }
    }
    RecordsDb db{QLatin1String(kConnection)};
    if (!open_store(db, positional[1], RecordsDb::ReadOnly))
        return kFailed;
    QVector<JobRecord> jobs;
    if (db.find(filter, &jobs) != RecordsStatus::Ok)
        return store_failed(db);
    // With no job found, JSON prints [], CSV its header alone and the text form nothing; all three
    // then return kFailed.
    if (parser.isSet("json")) {
        QJsonArray all;
        for (const JobRecord &r : jobs)
            all.append(job_json(r));
        out(compact(all));
    } else if (parser.isSet("csv")) {
        QString text = csv_row(kCsvHeader);
        for (const JobRecord &r : jobs)
            text += job_csv(r);
        out(text);
    } else {
        for (const JobRecord &r : jobs)
            out(job_text(r));
    }
    // As grep: a look-up that found nothing says so in its exit code.
    return jobs.isEmpty() ? kFailed : kOk;
}

int failed_serials(const QStringList &positional, const QCommandLineParser &parser)
{
    if (positional.size() != 2) {
        err("records failed-serials takes DB (see torvane-flash records --help)");
        return kUsage;
    }
    RecordsDb db{QLatin1String(kConnection)};
    if (!open_store(db, positional[1], RecordsDb::ReadOnly))
        return kFailed;
    QVector<PoolEntry> entries;
    if (db.unusable_serials(&entries) != RecordsStatus::Ok)
        return store_failed(db);
    QJsonArray all;
    for (const PoolEntry &e : entries) {
        // Taken by a job with no end on record: the run died, or still runs.
        const bool unfinished = e.state == SerialState::Taken && !e.jobEnded;
        // The JSON keeps the state's own name and adds the unfinished flag; the text form has one
        // word for both, so unfinished replaces the state there.
        if (parser.isSet("json")) {
            QJsonObject o;
            o["serial_number"] = e.serialNumber;
            o["state"] = QString::fromLatin1(serial_state_name(e.state));
            o["unfinished"] = unfinished;
            o["job"] = e.jobId ? QJsonValue(double(e.jobId)) : QJsonValue();
            o["station"] = text_json(e.station);
            o["port"] = text_json(e.port);
            o["taken_at"] = time_json(e.takenAt);
            o["settled_at"] = time_json(e.settledAt);
            all.append(o);
        } else {
            out(QStringLiteral("%1 %2, job %3, station %4, port %5, taken %6\n")
                    .arg(e.serialNumber,
                         unfinished ? QStringLiteral("unfinished") : QString::fromLatin1(serial_state_name(e.state)))
                    .arg(e.jobId)
                    .arg(e.station, e.port, shown_time(e.takenAt)));
        }
    }
    // The text lines went out one by one, but the array has to be complete first; it prints as []
    // when there are no entries. An empty list still returns kOk, unlike in find().
    if (parser.isSet("json"))
        out(compact(all));
    return kOk;
}

int pool(const QStringList &positional, const QCommandLineParser &parser)
{
    if (positional.size() != 2) {
        err("records pool takes DB (see torvane-flash records --help)");
        return kUsage;
    }
    RecordsDb db{QLatin1String(kConnection)};
    if (!open_store(db, positional[1], RecordsDb::ReadOnly))
        return kFailed;
    PoolCounts c;
    if (db.pool_counts(&c) != RecordsStatus::Ok)
        return store_failed(db);
    if (parser.isSet("json")) {
        QJsonObject o;
        o["free"] = double(c.free);
        o["taken"] = double(c.taken);
        o["written"] = double(c.written);
        o["failed"] = double(c.failed);
        o["used"] = double(c.used);
        o["void"] = double(c.voided);
        out(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)) + '\n');
    } else {
        // The order of the arg() calls decides which count lands where; import_serials() lists
        // them in another order, so the two cannot share a chain.
        out(QStringLiteral("Pool: %1 free, %2 taken, %3 written, %4 failed, %5 used, %6 void\n")
                .arg(c.free)
                .arg(c.taken)
                .arg(c.written)
                .arg(c.failed)
                .arg(c.used)
                .arg(c.voided));
    }
    return kOk;
}

int settle(const QStringList &positional, const QCommandLineParser &parser)
{
    if (positional.size() != 3) {
        err("records settle takes DB and NUMBER (see torvane-flash records --help)");
        return kUsage;
    }
    // Equal means both were given or neither; in both cases the outcome to record is not known.
    if (parser.isSet("written") == parser.isSet("void")) {
        err("records settle: --written or --void, one of them");
        return kUsage;
    }
    // Trimmed first, so a reason made of blanks alone counts as none.
    const QString reason = parser.value("reason").trimmed();
    if (reason.isEmpty()) {
        err("records settle: --reason TEXT says why (what the device showed)");
        return kUsage;
    }
    // The login name is used only when --operator is absent; a blank --operator is refused below,
    // not replaced.
    const QString who = parser.isSet("operator") ? parser.value("operator").trimmed() : login_name();
    if (who.isEmpty()) {
        err("records settle: no login name to put on record: give --operator NAME");
        return kUsage;
    }
    RecordsDb db{QLatin1String(kConnection)};
    if (!open_store(db, positional[1], RecordsDb::ReadWrite))
        return kFailed;
    const bool written = parser.isSet("written");
    // The number's present state is not looked at here: the store decides, and a refusal comes
    // back as a status that store_failed() prints.
    if (db.settle_by_operator(positional[2], written, reason, who) != RecordsStatus::Ok)
        return store_failed(db);
    out(QStringLiteral("%1: settled as %2 by %3\n")
            .arg(positional[2], QString::fromLatin1(serial_state_name(written ? SerialState::Written : SerialState::Void)),
                 who));
    return kOk;
}

int backup(const QStringList &positional)
{
    if (positional.size() != 3) {
        err("records backup takes DB and FILE (see torvane-flash records --help)");
        return kUsage;
    }
    RecordsDb db{QLatin1String(kConnection)};
    // Opened read-only, and without leave to create, so a missing SQLite source is refused rather
    // than copied as an empty store. Whether FILE may be written is left to backup().
    if (!open_store(db, positional[1], RecordsDb::ReadOnly))
        return kFailed;
    if (db.backup(positional[2]) != RecordsStatus::Ok)
        return store_failed(db);
    out(QStringLiteral("Copied %1 into %2\n").arg(positional[1], positional[2]));
    return kOk;
}

} // namespace

int records_command(const QStringList &args)
{
    QCommandLineParser parser;
    // One parser knows the options of all commands; those with a third string take a value, the
    // others are switches. help is a plain option and parse() is used instead of process(), so the
    // parser neither prints nor exits by itself.
    parser.addOptions({{"serial", "", "NUMBER"},
                       {"image", "", "SHA256"},
                       {"since", "", "DATE"},
                       {"release", "", "VERSION"},
                       {"json", ""},
                       {"csv", ""},
                       {"written", ""},
                       {"void", ""},
                       {"reason", "", "TEXT"},
                       {"operator", "", "NAME"},
                       {"help", ""}});
    // The parser skips the first element as the program's name, so one has to stand before args or
    // the command itself would be lost.
    if (!parser.parse(QStringList{"torvane-flash records"} + args)) {
        err(parser.errorText() + " (see torvane-flash records --help)");
        return kUsage;
    }
    const QStringList positional = parser.positionalArguments();
    // Handled before the command is looked at, so --help works with any command or with none.
    if (parser.isSet("help")) {
        out(QString::fromLatin1(kUsageText));
        return kOk;
    }
    // Without arguments value(0) gives an empty string, which matches no entry below, so a bare
    // call prints the usage.
    const QString command = positional.value(0);
    // Each command's options; another's is a usage error.
    const QHash<QString, QStringList> options = {
        {"import-serials", {}},
        {"find", {"serial", "image", "since", "release", "json", "csv"}},
        {"failed-serials", {"json"}},
        {"pool", {"json"}},
        {"settle", {"written", "void", "reason", "operator"}},
        {"backup", {}},
    };
    const auto known = options.constFind(command);
    bool fits = known != options.constEnd();
    // For an unknown command known is the end iterator; fits is false then, and && keeps it from
    // being dereferenced. As an example, pool --csv is refused here, since pool lists only json.
    for (const QString &name : parser.optionNames())
        fits = fits && known->contains(name);
    if (!fits) {
        std::fputs(kUsageText, stderr);
        return kUsage;
    }
    if (command == "import-serials")
        return import_serials(positional);
    if (command == "find")
        return find(positional, parser);
    if (command == "failed-serials")
        return failed_serials(positional, parser);
    if (command == "pool")
        return pool(positional, parser);
    if (command == "settle")
        return settle(positional, parser);
    // Only backup is left, as names outside the table have returned already. A command added to
    // the table without a branch above would end up here and run as a backup.
    return backup(positional);
}

} // namespace torvane
