/*
 * Keeps one job's tally and derives from it, each time it is asked, the verdict, its wording and
 * the failure reason. With a recorder, begin_record() obtains the handle, choose_number() settles
 * the number to send and remembers it, and finish_record() ends the row using both; the calls must
 * come in that order. said_ is guarded by a mutex, while the numbers written on the worker's
 * thread are to be read only after it has ended.
 */
#include "job_session.h"

#include "bundle/bundle.h"

namespace torvane {

// For a bundle only the path is replaced; the size and hash stay those that identify_images()
// found for the job's files.
QVector<ImageIdentity> job_images(const JobSettings &job, const ReleaseFacts &release)
{
    QVector<ImageIdentity> images = identify_images(job);
    if (release.known())
        for (ImageIdentity &image : images)
            image.path = bundle_image_name(release.bundle, image.chip);
    return images;
}

JobSession::JobSession() : log_(std::make_unique<RunLog>(real_clock())) {}

// A non-null cancel_ is also what marks a real job: going_well() and ok() are false without it.
JobSession::JobSession(const JobSetup &setup, const CancelFlag &cancel, Recorder *recorder)
    : setup_(setup), log_(std::make_unique<RunLog>(real_clock())), cancel_(&cancel), recorder_(recorder)
{
}

// begin() comes before attach() so that the job's head stands in the log before the worker's
// messages.
void JobSession::open_log(const QString &path, const QString &tool, GUI_Message &worker, const QByteArray &serialText)
{
    log_->set_release(setup_.release);
    log_->begin(path, tool, setup_.port, setup_.kind, setup_.images, serialText);
    log_->attach(worker);
    logging_ = true;
}

void JobSession::finish_log(bool ok, const QString &number, bool written)
{
    log_->finish(ok, log_result_lines(ok, number, written), stop_reason());
    logging_ = false;
}

// failed_ is only ever set, here and in popup(), so a good state that comes later cannot take back
// a failure.
void JobSession::status(int state)
{
    if (state_fails_job(state))
        failed_ = true;
}

void JobSession::chip(int id)
{
    if (is_processor(id))
        chipSeen_ = true;
}

void JobSession::popup(char type)
{
    if (popup_fails_job(type))
        failed_ = true;
}

void JobSession::say(const QString &line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    said_ << line;
}

QStringList JobSession::said() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return said_;
}

bool JobSession::going_well() const
{
    // No session (cancel_ null) is no download.
    return cancel_ && setup_.kind == JobKind::Download && !failure_seen();
}

const char *JobSession::state_word() const
{
    return going_well() ? "Ready" : "Fail";
}

// The end id alone is not enough: a run that reaches it without having named a processor has
// downloaded nothing to announce.
bool JobSession::download_ok_due(int chipId) const
{
    return chipId == ChipDone && chipSeen_ && going_well();
}

// failure_seen() includes a stop and a refusal, so job_ok() hears of those as well as of failed
// states and error boxes.
bool JobSession::ok(const SerialRequest &request) const
{
    return cancel_ && job_ok(setup_.kind, failure_seen(), request, setup_.serialAfterDownload);
}

// For a download `written` decides the wording, not `ok`; for the other kinds `ok` does. A
// download without a number adds no lines.
QStringList JobSession::log_result_lines(bool ok, const QString &number, bool written) const
{
    // A download that wrote a number after it says so as a write job would.
    if (setup_.kind == JobKind::Download)
        return number.isEmpty() ? QStringList() : serial_result_lines(JobKind::WriteSerial, written, number);
    return serial_result_lines(setup_.kind, ok, number);
}

// A stop outranks everything. Next, a job that ended before its port keeps its own first line even
// if the line is reported gone; otherwise a lost port outranks the failed phase, which gone_text()
// names.
QString JobSession::reason(const JobSummary &summary, bool ok, bool lineGone) const
{
    if (stopped())
        return setup_.stoppedReason;
    const QStringList lines = said();
    // A port that went away is the reason, whatever the phase made of it.
    if (!(unopened_ && !lines.isEmpty()) && !ok && lineGone)
        return gone_text(summary);
    return job_reason(summary, setup_.kind, setup_.serialAfterDownload, lines, unopened_);
}

QString gone_text(const JobSummary &summary)
{
    for (const PhaseRecord &phase : summary.phases)
        if (phase.failed)
            return QStringLiteral("the port went away in the %1 phase (unplugged?)")
                .arg(QLatin1String(processor_name(phase.chip)));
    return QStringLiteral("the port went away (unplugged?)");
}

// Without a recorder this succeeds and handle_ stays 0, so callers tell the two cases apart with
// on_record().
bool JobSession::begin_record(QString *why)
{
    if (!recorder_)
        return true;
    JobStart start;
    start.kind = setup_.kind;
    start.runId = setup_.runId;
    start.operatorName = setup_.operatorName;
    start.station = setup_.station;
    start.port = setup_.port;
    start.releaseName = setup_.release.known() ? setup_.release.name : QString();
    start.releaseVersion = setup_.release.known() ? setup_.release.version : QString();
    start.serialNumber = setup_.serialFromPool ? QString() : setup_.toWrite;
    start.images = setup_.images;
    start.startedAt = QDateTime::currentDateTimeUtc();
    Recorder::Answer answer;
    switch (recorder_->begin(start_record(start), *cancel_, &handle_, &answer)) {
    case Recorder::Wait::Stopped: *why = QStringLiteral("stopped before the job was on record"); break;
    case Recorder::Wait::TimedOut:
        *why = QStringLiteral("the store did not answer in %1 s").arg(kRecordsCallWaitMs / 1000);
        break;
    case Recorder::Wait::Answered:
        if (answer.status == RecordsStatus::Ok)
            return true;
        *why = answer.why;
        break;
    }
    // The recorder hands out the handle before the store answers, so it is cleared on every
    // failure; otherwise on_record() would be true for a start that was not confirmed.
    handle_ = 0;
    return false;
}

// Needs a recorder and a begun record. It blocks the worker for up to `waitMs`, and sent_ is set
// only on success, so a failed choice leaves finish_record() with no number to prove or settle.
JobSession::NumberChoice JobSession::choose_number(const SerialRequest *held, const QString &typed, bool replace,
                                                   int waitMs)
{
    const bool pool = setup_.serialFromPool;
    // A device that gave no number leaves this null, which the recorder takes as nothing to note
    // or to check.
    if (held)
        heldBefore_ = serial_number_came_back(*held) ? serial_number_of(*held) : QString();
    Recorder::NumberAsk ask;
    ask.fromPool = pool;
    ask.held = heldBefore_;
    ask.replace = replace;
    ask.station = setup_.station;
    ask.port = setup_.port;
    ask.number = typed;
    NumberChoice choice;
    const int ticket = recorder_->ask_number(handle_, ask);
    Recorder::Answer answer;
    switch (recorder_->wait(ticket, waitMs, *cancel_, &answer)) {
    case Recorder::Wait::Answered: break;
    case Recorder::Wait::Stopped:
        // wait() has left the answer to come, and the call may still draw a number after this
        // return; give_up() queues the clean-up behind it.
        recorder_->give_up(ticket);
        choice.line = pool ? QStringLiteral("stopped before a serial number came from the pool")
                           : QStringLiteral("stopped before the serial number was on record: not written");
        say(choice.line);
        return choice;
    case Recorder::Wait::TimedOut:
        recorder_->give_up(ticket);
        choice.line = pool ? QStringLiteral("no serial number from the pool: the records did not answer in %1 s")
                                 .arg(waitMs / 1000)
                           : QStringLiteral("the records did not answer in %1 s: serial number not written")
                                 .arg(waitMs / 1000);
        say(choice.line);
        return choice;
    }
    if (answer.status == RecordsStatus::Refused) {
        choice.line = answer.why + QStringLiteral(": it keeps it (--replace-serial gives it the next one)");
    } else if (answer.status != RecordsStatus::Ok) {
        choice.line = pool ? "no serial number from the pool: " + answer.why
                           : QStringLiteral("records: serial number %1 not on record, so not written: %2")
                                 .arg(ask.number, answer.why);
    } else if (pool && (answer.number.toLocal8Bit().isEmpty() || answer.number.toLocal8Bit().size() > kSerialMaxLength)) {
        // Taken, and never to be drawn again. A number given by hand was
        // checked by its front end.
        recorder_->give_up(ticket);
        choice.line = QStringLiteral("serial number %1 from the pool is longer than %2 bytes")
                          .arg(answer.number)
                          .arg(kSerialMaxLength);
    }
    if (!choice.line.isEmpty()) {
        say(choice.line);
        return choice;
    }
    // Kept for finish_record(): what was sent, whether the pool gave it, and whether a proven
    // number is being replaced.
    sent_ = answer.number;
    drawn_ = pool;
    replaces_ = answer.replaces;
    choice.ok = true;
    choice.number = answer.number;
    return choice;
}

// Needs a recorder. The caller's port, images, verdict, stop and reason are overwritten with the
// session's own. The reason is worked out even for a good job; end_record() drops it there.
int JobSession::finish_record(JobEndFacts facts, bool ok, bool lineGone)
{
    facts.port = setup_.port;
    facts.images = setup_.images;
    facts.ok = ok;
    facts.stopped = stopped();
    facts.reason = reason(facts.summary, ok, lineGone);
    Recorder::JobEnd end;
    end.record = end_record(facts);
    if (setup_.kind == JobKind::ReadSerial)
        end.read = facts.serialNumber;
    end.sent = sent_;
    end.drawn = drawn_;
    // Proof is the read-back matching what was sent: 1042 sent and 1042 back is proven, while 1041
    // or nothing back is not. The test for empty keeps a job that sent nothing from matching an
    // empty read-back.
    end.proven = !sent_.isEmpty() && facts.serialAfter == sent_;
    end.heardBack = facts.serialAfter;
    if (replaces_)
        end.replaced = heldBefore_;
    const int ticket = recorder_->finish(handle_, end);
    // From here on on_record() is false; only the returned ticket still leads to this end.
    handle_ = 0;
    return ticket;
}

} // namespace torvane
