// One job as both front ends run it: the one tally of what its worker said,
// the verdict and the words that show it, why it failed, and its record. The
// window and torvane-flash feed it the worker's signals and show what it says;
// neither keeps a verdict of its own.
#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>
#include <mutex>

#include "runlog/job_outcome.h"
#include "runlog/run_log.h"
#include "session/job_record.h"
#include "session/recorder.h"
#include "worker/cancel.h"
#include "worker/job_records.h"

namespace torvane {

// The success box of the window and the line of torvane-flash.
constexpr char kDownloadOkText[] = "Download OK!!";
// What became of a serial number's write, in the window's info line and
// torvane-flash's lines.
inline const char *write_serial_text(bool written) { return written ? "Write serial success" : "Write serial fail"; }

// The ticked images of a download as its record, log and JSON name them: a
// bundle's by the bundle (BUNDLE:PROCESSOR), not by the private copies sent.
QVector<ImageIdentity> job_images(const JobSettings &job, const ReleaseFacts &release);

struct JobSetup {
    JobKind kind = JobKind::Download;
    QString port;
    QString runId;
    QString operatorName;
    QString station;
    QVector<ImageIdentity> images; // as the record names them
    ReleaseFacts release;          // none: loose image files
    QString toWrite;               // a number given by hand; null: none
    bool serialFromPool = false;   // the number to write is the pool's next one
    bool serialAfterDownload = false;
    QString stoppedReason;         // how a stop reads in the record and the log
};

class JobSession {
public:
    // No job yet: nothing went well, so an end that comes now reads "Fail"
    // and shows no success.
    JobSession();
    // `cancel` is the front end's stop; `recorder` is null without records.
    // Both outlive the session.
    JobSession(const JobSetup &setup, const CancelFlag &cancel, Recorder *recorder);
    JobSession(const JobSession &) = delete;
    JobSession &operator=(const JobSession &) = delete;

    const JobSetup &setup() const { return setup_; }

    // -- The run log, stamped by the plain clock (a stopped job's leaping
    // clock must not reach it).

    // Begins the log at `path` ("" keeps it in memory) with the job's head,
    // and takes every message of `worker` from now on. `serialText`: what the
    // head names as the number to write.
    void open_log(const QString &path, const QString &tool, GUI_Message &worker, const QByteArray &serialText);
    // The log; any thread, from the session's start (empty until opened).
    RunLog &log() { return *log_; }
    const RunLog &log() const { return *log_; }
    // Between open_log() and finish_log().
    bool logging() const { return logging_; }
    // The log's end: the result lines (see log_result_lines) and the stop's.
    void finish_log(bool ok, const QString &number, bool written);

    // The tally, fed on the front end's thread in the worker's order.
    void status(int state);
    void chip(int id);
    void popup(char type);
    // The job ended before its port was opened.
    void refuse() { unopened_ = true; }
    // A front end's own error line, kept as a reason; any thread (the
    // worker's hooks say theirs while it runs).
    void say(const QString &line);

    bool stopped() const { return cancel_ && cancel_->cancelled(); }
    bool unopened() const { return unopened_; }
    bool chip_seen() const { return chipSeen_; }
    // A Failed state, an error box, a refusal or a stop came.
    bool failure_seen() const { return failed_ || unopened_ || stopped(); }
    QStringList said() const;

    // What the job's state reads as now: "Ready" only for a download that
    // nothing has failed or stopped.
    const char *state_word() const;
    // The success of a download is due at this chip id (the run's end).
    bool download_ok_due(int chipId) const;
    // Whether the job did what was asked, once its worker has ended.
    bool ok(const SerialRequest &request) const;
    // The lines the job's log ends with before its duration: what became of
    // the serial number (`number`: the one read, written or to be written;
    // `written`: a download's number read back as written).
    QStringList log_result_lines(bool ok, const QString &number, bool written) const;
    // How a stop reads in the log; "" when the job was not stopped.
    QString stop_reason() const { return stopped() ? setup_.stoppedReason : QString(); }
    // Why a job that is not OK failed, in one line. `lineGone`: the line
    // returned its gone code, which names the phase it took down.
    QString reason(const JobSummary &summary, bool ok, bool lineGone) const;

    // -- The record (only with a recorder).

    // The job's start, waited for before any byte; false with the reason.
    bool begin_record(QString *why);
    bool on_record() const { return handle_ != 0; }
    // On the worker's thread: the number the write is to send, settled with
    // the records. `held`: what the device answered before (a pool's write).
    struct NumberChoice {
        bool ok = false;
        QString number; // to send
        QString line;   // not ok: why, one line, already said
    };
    NumberChoice choose_number(const SerialRequest *held, const QString &typed, bool replace, int waitMs);
    // The job's end on record: `facts` holds what the front end measured
    // (summary, duration, numbers, log); the rest is the session's. Returns
    // the ticket to wait on.
    int finish_record(JobEndFacts facts, bool ok, bool lineGone);
    // What the write sent, as the record knows it; empty: none.
    QString sent() const { return sent_; }
    QString held_before() const { return heldBefore_; }

private:
    // A download that nothing has failed or stopped so far.
    bool going_well() const;

    JobSetup setup_;
    std::unique_ptr<RunLog> log_;
    bool logging_ = false;
    const CancelFlag *cancel_ = nullptr;
    Recorder *recorder_ = nullptr;
    int handle_ = 0; // 0: not on record
    bool failed_ = false;
    bool chipSeen_ = false;
    bool unopened_ = false;
    mutable std::mutex mutex_; // said_ comes from either thread
    QStringList said_;
    // Written on the worker's thread while it runs, read after it ended.
    QString heldBefore_; // what the device answered before a pool's write
    QString sent_;       // what the write sent, on record; empty: none
    bool drawn_ = false; // `sent_` came from the pool
    bool replaces_ = false;
};

// The line went away mid-job: the phase it took down, in words.
QString gone_text(const JobSummary &summary);

} // namespace torvane
