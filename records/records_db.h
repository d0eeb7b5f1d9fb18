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

namespace torvane {

enum class RecordsStatus {
    Ok = 0,
    BadAddress,  // neither a file path nor a postgresql:// address, or it holds a password
    NoDriver,    // Qt's SQL plugin for it is not installed
    CannotOpen,  // the file or server refused, or is not there
    NewerSchema, // made by a newer torvane-flash: left as it is
    QueryFailed,
    PoolEmpty,   // no free serial number left
    NotFound,    // no such job or serial number
};

struct RecordsAddress {
    enum Kind { SQLite, PostgreSQL };
    Kind kind = SQLite;
    QString path;        // SQLite: the file
    QString host;        // PostgreSQL: a host name or a socket folder; empty: libpq's default
    int port = -1;
    QString database;
    QString user;        // empty: libpq's default (PGUSER, the login name)
    QString options;     // libpq connect options from the query, "key=value;..."
    QString shown;       // how messages name it
};

// "FILE" (SQLite) or "postgresql://[user@][host][:port]/database[?host=/socket/dir&sslmode=...]".
// A password in the address is refused: it would show in the process list.
RecordsStatus parse_records_address(const QString &text, RecordsAddress *out, QString *why);

struct ImageRecord {
    QString processor;   // "Master", "CM", "DSP"
    QString path;
    qint64 size = -1;    // -1: could not be read
    QString sha256;      // lower-case hex; empty: could not be read
    QString result;      // "ok", "fail", "not run"; empty while the job runs
    qint64 durationMs = -1;
};

struct JobRecord {
    qint64 id = 0;
    QString kind;          // "download", "read-serial", "write-serial"
    QDateTime startedAt;   // UTC, ms
    QDateTime endedAt;     // invalid: never finished (the run died)
    QString station;
    QString port;          // as given
    QString stablePort;    // its /dev/serial/by-id name; empty when none
    QString serialNumber;  // read, or to be written; null: none
    QString result;        // "OK", "FAIL"; empty: never finished
    qint64 durationMs = -1;
    QString runLog;        // empty: none
    QVector<ImageRecord> images; // in programming order
    bool finished() const { return endedAt.isValid(); }
};

// The fields set are and-ed; none set: every job.
struct RecordFilter {
    QString serialNumber;
    QString imageSha256;
    QDateTime since;       // jobs started at or after it
};

enum class SerialState {
    Free,     // in the pool
    Taken,    // drawn; its write not yet settled (or the run died)
    Written,  // read back from the device as written
    Failed,   // its write was not proven: never handed out again
};
const char *serial_state_name(SerialState state); // "free", "taken", "written", "failed"

struct PoolEntry {
    QString serialNumber;
    SerialState state = SerialState::Free;
    qint64 jobId = 0;      // 0: none
    QString station;
    QString port;
    QDateTime takenAt;     // invalid: not drawn
    QDateTime settledAt;   // invalid: not settled
};

struct PoolCounts {
    qint64 free = 0, taken = 0, written = 0, failed = 0;
};

class RecordsDb {
public:
    // `connection` names this connection within the process; one per thread.
    explicit RecordsDb(const QString &connection);
    ~RecordsDb();
    RecordsDb(const RecordsDb &) = delete;
    RecordsDb &operator=(const RecordsDb &) = delete;

    // Opens the store, creating its tables or bringing an older schema up to
    // this build's version in one transaction.
    RecordsStatus open(const RecordsAddress &address);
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
    RecordsStatus import_serials(const QStringList &numbers, int *added, int *present);
    // In one transaction: the oldest free number is marked taken by job
    // `jobId` (whose row then names it) and returned. PoolEmpty when none is free.
    RecordsStatus draw_serial(qint64 jobId, const QString &station, const QString &port, QString *number);
    // After the write: Written when it was read back as written, else Failed.
    RecordsStatus settle_serial(const QString &number, bool proven);

    RecordsStatus find(const RecordFilter &filter, QVector<JobRecord> *out);
    // The numbers that will not be handed out again without having reached a
    // device for sure: failed ones, and those taken by a job that never ended.
    RecordsStatus unusable_serials(QVector<PoolEntry> *out);
    RecordsStatus pool_counts(PoolCounts *out);

private:
    struct Impl;
    Impl *d_;
    QString error_;
};

} // namespace torvane
