#include "records_command.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTextStream>

#include <cstdio>

#include "records/records_db.h"
#include "worker/job_records.h"

namespace torvane {

namespace {

enum { kOk = 0, kFailed = 1, kUsage = 2 };

const char kUsageText[] =
    "Usage: torvane-flash records COMMAND DB [options]\n"
    "DB is a SQLite file or a postgresql:// address (its password from PGPASSWORD or a password file).\n"
    "\n"
    "  import-serials DB FILE   Add the serial numbers of FILE (one a line; blank lines and lines\n"
    "                           starting with # are skipped) to the pool; numbers already there\n"
    "                           are left as they are. Nothing is added when a line is not a number\n"
    "                           a device can hold (1 to 12 bytes, no control characters).\n"
    "  find DB [--serial NUMBER] [--image SHA256] [--since DATE] [--json]\n"
    "                           The jobs with that serial number, with that image (its SHA-256),\n"
    "                           started at or after DATE (YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS],\n"
    "                           local time unless it ends in Z or an offset); all given must hold.\n"
    "  failed-serials DB [--json]\n"
    "                           The pool's numbers that will not be handed out again without being\n"
    "                           proven on a device: failed (not read back as written) and taken (by\n"
    "                           a job that is running or never ended).\n";

void out(const QString &text)
{
    std::fputs(text.toUtf8().constData(), stdout);
    std::fflush(stdout);
}

void err(const QString &text)
{
    std::fputs(("torvane-flash: " + text + '\n').toUtf8().constData(), stderr);
    std::fflush(stderr);
}

// Opens DB for a command; prints why not. Only filling the pool may make a
// new SQLite file: a look-up in a mistyped one would find nothing and leave it.
bool open_store(RecordsDb &db, const QString &text, bool mayCreate = false)
{
    RecordsAddress address;
    QString why;
    if (parse_records_address(text, &address, &why) != RecordsStatus::Ok) {
        err("records: " + why);
        return false;
    }
    if (address.kind == RecordsAddress::SQLite && !mayCreate && !QFileInfo::exists(address.path)) {
        err("records: " + address.path + ": no such file");
        return false;
    }
    if (db.open(address) != RecordsStatus::Ok) {
        err("records: " + db.error());
        return false;
    }
    return true;
}

QString shown_time(const QDateTime &t)
{
    return t.isValid() ? t.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss t")) : QStringLiteral("-");
}

QString seconds(qint64 ms) { return ms < 0 ? QStringLiteral("-") : QString::number(double(ms) / 1000.0, 'f', 1) + " s"; }

QJsonValue text_json(const QString &s) { return s.isNull() ? QJsonValue() : QJsonValue(s); }
QJsonValue int_json(qint64 n) { return n < 0 ? QJsonValue() : QJsonValue(double(n)); }
QJsonValue time_json(const QDateTime &t)
{
    return t.isValid() ? QJsonValue(t.toUTC().toString(Qt::ISODateWithMs)) : QJsonValue();
}

QJsonObject job_json(const JobRecord &r)
{
    QJsonArray processors;
    for (const ImageRecord &i : r.images) {
        QJsonObject p;
        p["processor"] = i.processor;
        p["image"] = text_json(i.path);
        p["size"] = int_json(i.size);
        p["sha256"] = i.sha256.isEmpty() ? QJsonValue() : QJsonValue(i.sha256);
        p["result"] = text_json(i.result);
        p["duration_ms"] = int_json(i.durationMs);
        processors.append(p);
    }
    QJsonObject o;
    o["id"] = double(r.id);
    o["job"] = r.kind;
    o["started_at"] = time_json(r.startedAt);
    o["ended_at"] = time_json(r.endedAt);
    o["station"] = r.station;
    o["port"] = r.port;
    o["stable_port"] = r.stablePort.isEmpty() ? QJsonValue() : QJsonValue(r.stablePort);
    o["processors"] = processors;
    o["serial_number"] = text_json(r.serialNumber);
    o["duration_ms"] = int_json(r.durationMs);
    o["log"] = r.runLog.isEmpty() ? QJsonValue() : QJsonValue(r.runLog);
    // An unfinished job: the run died (or still runs) before its end was written.
    o["result"] = r.finished() ? QJsonValue(r.result) : QJsonValue();
    return o;
}

QString job_text(const JobRecord &r)
{
    QString port = r.port;
    if (!r.stablePort.isEmpty())
        port += " (" + r.stablePort + ")";
    QString text = QStringLiteral("Job %1: %2 %3, started %4, %5, station %6, port %7\n")
                       .arg(r.id)
                       .arg(r.kind, r.finished() ? r.result : QStringLiteral("UNFINISHED"), shown_time(r.startedAt),
                            seconds(r.durationMs), r.station, port);
    if (!r.serialNumber.isNull())
        text += "  Serial number: " + r.serialNumber + '\n';
    for (const ImageRecord &i : r.images) {
        const QString what = i.size < 0 ? QStringLiteral("could not be read")
                                        : QStringLiteral("%1 bytes, SHA-256 %2").arg(i.size).arg(i.sha256);
        text += QStringLiteral("  %1: %2, %3: %4, %5\n")
                    .arg(i.processor, i.path, what, i.result.isEmpty() ? QStringLiteral("-") : i.result,
                         seconds(i.durationMs));
    }
    if (!r.runLog.isEmpty())
        text += "  Log: " + r.runLog + '\n';
    return text;
}

// Local time unless the text says its zone.
QDateTime parse_since(const QString &text)
{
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
    QStringList numbers;
    int lineNo = 0;
    QTextStream in(&file);
    static const QRegularExpression control(QStringLiteral("[\\x00-\\x1f\\x7f]"));
    while (!in.atEnd()) {
        ++lineNo;
        const QString number = in.readLine().trimmed();
        if (number.isEmpty() || number.startsWith('#'))
            continue;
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
    RecordsDb db(QStringLiteral("torvane-records-command"));
    if (!open_store(db, positional[1], true))
        return kFailed;
    int added = 0, present = 0;
    PoolCounts counts;
    if (db.import_serials(numbers, &added, &present) != RecordsStatus::Ok || db.pool_counts(&counts) != RecordsStatus::Ok) {
        err("records: " + db.error());
        return kFailed;
    }
    out(QStringLiteral("Imported %1 serial number(s), %2 already in the pool; %3 free, %4 written, %5 failed, %6 taken\n")
            .arg(added)
            .arg(present)
            .arg(counts.free)
            .arg(counts.written)
            .arg(counts.failed)
            .arg(counts.taken));
    return kOk;
}

int find(const QStringList &positional, const QCommandLineParser &parser)
{
    if (positional.size() != 2) {
        err("records find takes DB (see torvane-flash records --help)");
        return kUsage;
    }
    RecordFilter filter;
    filter.serialNumber = parser.value("serial");
    filter.imageSha256 = parser.value("image").toLower();
    static const QRegularExpression sha(QStringLiteral("^[0-9a-f]{64}$"));
    if (parser.isSet("image") && !sha.match(filter.imageSha256).hasMatch()) {
        err("records find: --image takes an image's SHA-256, 64 hex digits");
        return kUsage;
    }
    if (parser.isSet("since")) {
        filter.since = parse_since(parser.value("since"));
        if (!filter.since.isValid()) {
            err("records find: --since takes a date, YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS]");
            return kUsage;
        }
    }
    RecordsDb db(QStringLiteral("torvane-records-command"));
    if (!open_store(db, positional[1]))
        return kFailed;
    QVector<JobRecord> jobs;
    if (db.find(filter, &jobs) != RecordsStatus::Ok) {
        err("records: " + db.error());
        return kFailed;
    }
    if (parser.isSet("json")) {
        QJsonArray all;
        for (const JobRecord &r : jobs)
            all.append(job_json(r));
        out(QString::fromUtf8(QJsonDocument(all).toJson(QJsonDocument::Compact)) + '\n');
    } else {
        for (const JobRecord &r : jobs)
            out(job_text(r));
    }
    return kOk;
}

int failed_serials(const QStringList &positional, const QCommandLineParser &parser)
{
    if (positional.size() != 2) {
        err("records failed-serials takes DB (see torvane-flash records --help)");
        return kUsage;
    }
    RecordsDb db(QStringLiteral("torvane-records-command"));
    if (!open_store(db, positional[1]))
        return kFailed;
    QVector<PoolEntry> entries;
    if (db.unusable_serials(&entries) != RecordsStatus::Ok) {
        err("records: " + db.error());
        return kFailed;
    }
    QJsonArray all;
    for (const PoolEntry &e : entries) {
        if (parser.isSet("json")) {
            QJsonObject o;
            o["serial_number"] = e.serialNumber;
            o["state"] = QString::fromLatin1(serial_state_name(e.state));
            o["job"] = e.jobId ? QJsonValue(double(e.jobId)) : QJsonValue();
            o["station"] = text_json(e.station);
            o["port"] = text_json(e.port);
            o["taken_at"] = time_json(e.takenAt);
            o["settled_at"] = time_json(e.settledAt);
            all.append(o);
        } else {
            out(QStringLiteral("%1 %2, job %3, station %4, port %5, taken %6\n")
                    .arg(e.serialNumber, QString::fromLatin1(serial_state_name(e.state)))
                    .arg(e.jobId)
                    .arg(e.station, e.port, shown_time(e.takenAt)));
        }
    }
    if (parser.isSet("json"))
        out(QString::fromUtf8(QJsonDocument(all).toJson(QJsonDocument::Compact)) + '\n');
    return kOk;
}

} // namespace

int records_command(const QStringList &args)
{
    QCommandLineParser parser;
    parser.addOptions({{"serial", "", "NUMBER"}, {"image", "", "SHA256"}, {"since", "", "DATE"}, {"json", ""}, {"help", ""}});
    if (!parser.parse(QStringList{"torvane-flash records"} + args)) {
        err(parser.errorText() + " (see torvane-flash records --help)");
        return kUsage;
    }
    const QStringList positional = parser.positionalArguments();
    if (parser.isSet("help")) {
        out(QString::fromLatin1(kUsageText));
        return kOk;
    }
    const QString command = positional.value(0);
    const bool findOptions = parser.isSet("serial") || parser.isSet("image") || parser.isSet("since");
    if (command == "import-serials" && !findOptions && !parser.isSet("json"))
        return import_serials(positional);
    if (command == "find")
        return find(positional, parser);
    if (command == "failed-serials" && !findOptions)
        return failed_serials(positional, parser);
    std::fputs(kUsageText, stderr);
    return kUsage;
}

} // namespace torvane
