// Production records: one row per device and job of torvane-flash, and the
// pool of serial numbers, kept in SQLite (a file) or PostgreSQL (a server)
// through Qt SQL. Both take the same schema and the same queries; only the
// key column and the row lock of a draw are said differently.
//
// One RecordsDb is one connection, used from one thread. No password is ever
// taken from an address: libpq reads PGPASSWORD or the password file itself.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVector>

class QSqlError;

namespace torvane {

enum class RecordsStatus {
    Ok = 0,
    BadAddress,  // neither a file path nor a postgresql:// address, or an option it may not carry
    NoDriver,    // Qt's SQL plugin for it is not installed
    CannotOpen,  // the file or server refused, or is not there
    NewerSchema, // made by a newer torvane-flash: left as it is
    QueryFailed,
    PoolEmpty,   // no free serial number left
    NotFound,    // no such job or serial number
    TimedOut,    // the store did not answer within its time limit
    Refused,     // a rule of the records said no (a settled number, a read-only store)
};

// Every statement is bounded: a locked table or a stalled server fails the
// statement rather than hold the run.
constexpr int kRecordsStatementLimitMs = 10000;

struct RecordsAddress {
    enum Kind { SQLite, PostgreSQL };
    Kind kind = SQLite;
    QString path;        // SQLite: the file
    QString host;        // PostgreSQL: a host name or a socket folder; empty: libpq's default
    int port = -1;
    QString database;
    QString user;        // empty: libpq's default (PGUSER, the login name)
    QString options;     // known libpq options from the query, each value quoted: "key='value';..."
    QString shown;       // how messages name it: the file, or host or socket folder, port and database
};

// "FILE" (SQLite) or "postgresql://[user@][host][:port]/database[?host=/socket/dir&sslmode=...]".
// Only known options are taken; a password, an unknown option, a value libpq
// could not be given safely or a malformed port is refused with the reason.
RecordsStatus parse_records_address(const QString &text, RecordsAddress *out, QString *why);

struct ImageRecord {
    QString processor;   // "Master", "CM", "DSP"
    QString path;
    qint64 size = -1;    // -1: could not be read
    QString sha256;      // lower-case hex; empty: could not be read
    QString result;      // "ok", "fail", "not run", "stopped"; empty while the job runs
    qint64 durationMs = -1;
    QString reason;      // why it failed: the core's error text; empty none
};

struct JobRecord {
    qint64 id = 0;
    QString kind;          // "download", "read-serial", "write-serial"; a download that also
                           // writes a serial number is "download" with serialNumber set
    QString runId;         // one per torvane-flash run: groups a station's devices
    QString operatorName;  // who ran it (--operator, default the login name)
    QString toolVersion;
    QDateTime startedAt;   // UTC, ms
    QDateTime endedAt;     // invalid: never finished (the run died)
    QString station;
    QString port;          // as given
    QString stablePort;    // its /dev/serial/by-id name; empty when none
    QString serialNumber;  // read, or to be written; null: none
    QString serialBefore;  // what the device held before a write; null: not read
    QString serialAfter;   // what the device held after the write (its read-back); null: none came
    QString result;        // "OK", "FAIL", "STOPPED" (Control+C: not a device fault); empty: never finished
    QString reason;        // why it is not OK, one line; empty none
    qint64 durationMs = -1;
    QString runLog;        // empty: none
    QString releaseName;   // the signed bundle's release; null: loose image files
    QString releaseVersion;
    QVector<ImageRecord> images; // in programming order
    bool finished() const { return endedAt.isValid(); }
};

// The fields set are and-ed; none set: every job.
struct RecordFilter {
    QString serialNumber;  // the job's number, or the one before or after it
    QString imageSha256;
    QDateTime since;       // jobs started at or after it
    QString releaseVersion; // jobs whose images came from that release's bundle
};

// A pool number never goes back to Free (the schema refuses it).
enum class SerialState {
    Free,     // in the pool
    Taken,    // drawn; its write not yet settled (or the run died)
    Written,  // read back from the device as written
    Failed,   // its write was not proven: never handed out again
    Used,     // on record on a device already (written by hand, read, seen in a read-back)
    Void,     // settled by an operator: never reached a device, never handed out
};
// "free", "taken", "written", "failed", "used", "void"
const char *serial_state_name(SerialState state);

// How a number came to be on record against a job's device. Any of them keeps
// the number from ever being handed out by the pool.
enum class Sighting {
    Sent,      // a write of it was sent (by hand or drawn)
    Read,      // the device answered a read with it (a read job, or before a write)
    ReadBack,  // the device held it after a write of another number
    Proven,    // read back after its write, as written
    Replaced,  // the device held it, proven, and was given another (--replace-serial)
};
const char *sighting_name(Sighting how); // "sent", "read", "read-back", "proven", "replaced"

struct PoolEntry {
    QString serialNumber;
    SerialState state = SerialState::Free;
    qint64 jobId = 0;      // 0: none
    QString station;
    QString port;
    QDateTime takenAt;     // invalid: not drawn
    QDateTime settledAt;   // invalid: not settled
    bool jobEnded = false; // the drawing job has an end on record (Taken and not: unfinished)
    QString settledBy;     // an operator's settle: who; empty: settled by the job
    QString reason;        // an operator's settle: why
};

struct PoolCounts {
    qint64 free = 0, taken = 0, written = 0, failed = 0, used = 0, voided = 0;
};

class RecordsDb {
public:
    // `connection` names this connection within the process; one per thread.
    explicit RecordsDb(const QString &connection);
    ~RecordsDb();
    RecordsDb(const RecordsDb &) = delete;
    RecordsDb &operator=(const RecordsDb &) = delete;

    enum Access {
        ReadWrite, // creates the tables or brings an older schema up to date
        ReadOnly,  // look-ups: no DDL, no write; a SQLite file opened read-only
    };
    // Opens the store; ReadWrite creates its tables or brings an older schema
    // up to this build's version in one transaction. ReadOnly refuses a store
    // of another version or without records, and every write (Refused).
    RecordsStatus open(const RecordsAddress &address, Access access = ReadWrite);
    bool is_open() const;
    // Why the last call failed, one line.
    QString error() const { return error_; }
    static int schema_version();

    // Writes the job's row as it starts (kind, start, station, ports, serial
    // number to be written, images without results); sets `*id`.
    RecordsStatus begin_job(const JobRecord &job, qint64 *id);
    // Completes row `job.id`: end, duration, serial number, result, log, and
    // each image's result and duration.
    RecordsStatus finish_job(const JobRecord &job);

    // Adds the numbers not yet in the pool; `*added` and `*present` count them.
    // Of those added, the ones on record on a device are added as Used, and
    // counted in `*used` too.
    RecordsStatus import_serials(const QStringList &numbers, int *added, int *present, int *used = nullptr);
    // Puts `number` on record against job `jobId`'s device; a Free pool entry
    // of it becomes Used in the same transaction.
    RecordsStatus note_serial(qint64 jobId, const QString &number, Sighting how);
    // Whether the records show `number` written and proven on a device (a
    // Proven sighting, not since Replaced); `*jobId` the job that proved it.
    // What a device answered only: an operator's settle is no sighting.
    RecordsStatus serial_proven(const QString &number, bool *proven, qint64 *jobId = nullptr);
    // In one transaction: the oldest free number is marked taken by job
    // `jobId` (whose row then names it) and returned. PoolEmpty when none is free.
    RecordsStatus draw_serial(qint64 jobId, const QString &station, const QString &port, QString *number);
    // After the write: Written when it was read back as written, else Failed.
    RecordsStatus settle_serial(const QString &number, bool proven);
    // An operator's settle of a Taken or Failed number after checking the
    // device: Written, or Void; with who, why and when. Refused for other states.
    RecordsStatus settle_by_operator(const QString &number, bool written, const QString &reason,
                                     const QString &operatorName);

    RecordsStatus find(const RecordFilter &filter, QVector<JobRecord> *out);
    // The numbers that will not be handed out again without having reached a
    // device for sure: failed ones, and those taken by a job that never ended.
    RecordsStatus unusable_serials(QVector<PoolEntry> *out);
    RecordsStatus pool_counts(PoolCounts *out);
    // A consistent copy of a SQLite store (its WAL included) into `file`,
    // which must not exist. Refused for PostgreSQL (pg_dump does it).
    RecordsStatus backup(const QString &file);

private:
    struct Impl;
    RecordsStatus connect(const RecordsAddress &address, bool immutable);
    bool read_version(int *version, QSqlError *why);
    RecordsStatus check_version(int version);
    RecordsStatus migrate();
    bool writable();
    RecordsStatus failed(const QSqlError &why, RecordsStatus otherwise = RecordsStatus::QueryFailed);
    template <typename Read> RecordsStatus consistent_read(Read read);
    template <typename Change> RecordsStatus in_write_transaction(Change change);

    Impl *d_;
    QString error_;
};

} // namespace torvane
