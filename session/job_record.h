// What a job puts on record, made alike by every front end: its row as it
// starts, its row as it ends, and the one line that says why it failed.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVector>

#include "records/records_db.h"
#include "runlog/job_outcome.h"
#include "runlog/run_log.h"

namespace torvane {

// Who runs a job when nobody says: the login name (LOGNAME, USER, USERNAME).
QString login_name();

struct JobStart {
    JobKind kind = JobKind::Download;
    QString runId;
    QString operatorName;
    QString station;
    QString port;
    QString serialNumber; // a number to write given by hand; null: none
    QVector<ImageIdentity> images;
    QDateTime startedAt;  // UTC
    QString releaseName;  // the bundle's release; null: loose image files
    QString releaseVersion;
};

// The row as the job starts: the tool's version, the port's stable name, and
// each ticked image by absolute path, size and SHA-256.
JobRecord start_record(const JobStart &start);

struct JobEndFacts {
    QString port;
    QVector<ImageIdentity> images;
    JobSummary summary;
    qint64 durationMs = -1;
    QString serialNumber; // read, written or to be written; null: none
    QString serialBefore; // empty: not read
    QString serialAfter;  // empty: none came back
    bool ok = false;
    bool stopped = false; // by the operator: not the device's fault
    QString reason;       // why it is not OK; see job_reason
    QString logPath;      // empty: none
};

// The row as the job ends: each processor's result ("ok", "fail", "not run",
// "stopped"), duration and the core's error text.
JobRecord end_record(const JobEndFacts &facts);

// Why a job that was not stopped did not do what was asked, one line: the
// job's own first error line when it ended before its port (`unopened`),
// else the first failed processor and its reason, else the front end's own
// first error line (`said`), else the last error text outside the phases.
QString job_reason(const JobSummary &summary, JobKind kind, bool serialAfterDownload, const QStringList &said,
                   bool unopened);

} // namespace torvane
