// A job as production-line scripts read it: one JSON object, made from what
// the job's session and its messages said.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QVector>

#include <cstdint>

#include "runlog/job_outcome.h"
#include "runlog/run_log.h"

namespace torvane {

// What a job's end says of serial numbers, beside its processors.
struct SerialFacts {
    QString number;       // read, written or to be written; null: none
    QString before;       // what the device held before a write; null: not read
    QString after;        // its read-back after the write; null: none came
    bool written = false; // a download's number was written and read back as written
};

// The job's object: its kind, port, each processor's image and result, the
// numbers, the run, its duration, log and result.
QJsonObject job_json(JobKind kind, const QString &port, const QVector<ImageIdentity> &images,
                     const JobSummary &summary, int64_t durationMs, bool ok, const SerialFacts &serial,
                     const QString &runId, const QString &logPath);

} // namespace torvane
