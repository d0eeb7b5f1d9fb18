/*
 * Carries out the record calls on one thread of its own, so that a slow store holds up a caller
 * only as long as it chooses to wait. Callers post a task and get a ticket; run() takes the tasks
 * in order and files each answer under its ticket, where wait() or answered() picks it up. The
 * database and the table from handles to row ids are touched only by tasks, so they need no lock;
 * the queue, the answers and the end flags share mutex_. open() must succeed before begin(), and
 * begin() before a number is asked for or the job finished.
 */
#include "recorder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace torvane {

namespace {

Recorder::Answer failed(RecordsStatus status, const QString &why)
{
    Recorder::Answer a;
    a.status = status;
    a.why = why;
    return a;
}

} // namespace

// A plain thread and queue rather than Qt's queued calls: every hand-off is
// then a lock of our own, which ThreadSanitizer sees.
Recorder::Recorder(const QString &tool) : tool_(tool.toUtf8()) { thread_ = std::thread(&Recorder::run, this); }

// _Exit() runs no destructors, so the detached thread never sees this object destroyed beneath it.
// It need not flush stdio either, hence the two flushes first.
Recorder::~Recorder()
{
    // A thread stuck on a silent store cannot be joined: the process ends
    // here, as a failed run (a run that succeeded has closed the records itself).
    if (!close()) {
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
    }
}

// The ticket is drawn and the task queued under one lock, so ticket order is queue order;
// give_up() and finish() count on running after the calls posted before them.
int Recorder::post(std::function<Answer()> task)
{
    int ticket;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ticket = nextTicket_++;
        tasks_.emplace_back(ticket, std::move(task));
    }
    wake_.notify_one();
    return ticket;
}

void Recorder::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The test for tasks comes first, so ending_ does not cut the queue short: what is already
        // posted is still carried out.
        wake_.wait(lock, [this] { return !tasks_.empty() || ending_; });
        if (tasks_.empty())
            break; // ending, and every call before it carried out
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        // The lock is released while the task runs: callers can post and time out meanwhile, and a
        // task of give_up() takes the same mutex in answered().
        lock.unlock();
        const Answer answer = task.second();
        lock.lock();
        answers_.insert(task.first, answer);
        answered_.notify_all();
    }
    // Closing the connection may take time too; with the lock held, close() could not return from
    // its timed wait.
    lock.unlock();
    // The connection ends on the thread that made it.
    db_.reset();
    lock.lock();
    ended_ = true;
    idle_.notify_all();
}

// Only the first failure is printed; the atomic exchange settles which one that is.
void Recorder::report(const QString &why)
{
    if (reported_.exchange(true))
        return;
    const QByteArray line = tool_ + ": records: " + why.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

// Never blocks. The answer is removed as it is handed over, so a ticket gives its answer once.
bool Recorder::answered(int ticket, Answer *out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = answers_.constFind(ticket);
    if (it == answers_.constEnd())
        return false;
    *out = *it;
    answers_.erase(it);
    return true;
}

// The answer is looked for before the stop and the deadline, so one that is already in wins over
// both. After Stopped or TimedOut the task still runs, and its answer stays filed under the
// ticket.
Recorder::Wait Recorder::wait(int ticket, int waitMs, const CancelFlag &cancel, Answer *out)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const auto it = answers_.constFind(ticket);
        if (it != answers_.constEnd()) {
            *out = *it;
            answers_.erase(it);
            return Wait::Answered;
        }
        // A signal handler cannot wake a condition variable: the flag is
        // looked at between slices of sleep.
        if (cancel.cancelled())
            return Wait::Stopped;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            stalled_ = true;
            return Wait::TimedOut;
        }
        // Sleeps for the shorter of the time left and one slice: with 30 ms to go and a longer
        // slice, 30 ms. A wake for another ticket's answer just goes round the loop again.
        answered_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                     deadline - now, std::chrono::milliseconds(kCancelSliceMs)));
    }
}

Recorder::Wait Recorder::open(const RecordsAddress &address, const CancelFlag &cancel, Answer *out)
{
    shown_ = address.shown;
    // The connection is made inside the task because it must live on the recorder's thread. db_ is
    // set only once the open has succeeded.
    const int ticket = post([this, address] {
        auto db = std::make_unique<RecordsDb>(QStringLiteral("torvane-records"));
        const RecordsStatus s = db->open(address);
        if (s != RecordsStatus::Ok)
            return failed(s, db->error());
        db_ = std::move(db);
        return Answer();
    });
    const Wait w = wait(ticket, kRecordsOpenWaitMs, cancel, out);
    // Set by the caller from the answer it got, so an open that was stopped or timed out counts as
    // not open here, whatever the thread does later.
    open_ = w == Wait::Answered && out->status == RecordsStatus::Ok;
    return w;
}

Recorder::Wait Recorder::begin(const JobRecord &job, const CancelFlag &cancel, int *handle, Answer *out)
{
    int h;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        h = nextHandle_++;
    }
    *handle = h;
    // Answered without a task, because the task would use db_, which may be null.
    if (!open_) {
        *out = failed(RecordsStatus::CannotOpen, QStringLiteral("no records are open"));
        return Wait::Answered;
    }
    const int ticket = post([this, h, job] {
        qint64 id = 0;
        if (db_->begin_job(job, &id) != RecordsStatus::Ok)
            return failed(RecordsStatus::QueryFailed, db_->error());
        // The handle is known to the caller before the row id exists; this entry joins the two. If
        // begin_job() fails there is none, and later calls with the handle answer NotFound.
        ids_.insert(h, id);
        return Answer();
    });
    return wait(ticket, kRecordsCallWaitMs, cancel, out);
}

int Recorder::ask_number(int handle, const NumberAsk &ask)
{
    return post([this, handle, ask] {
        const auto it = ids_.constFind(handle);
        if (it == ids_.constEnd())
            return failed(RecordsStatus::NotFound, QStringLiteral("the job is not on record"));
        return choose_number(*it, ask);
    });
}

// Runs on the recorder's thread. Say the device holds 1041, proven by an earlier job: without
// `replace` the call is refused before the pool is touched; with it 1042, say, is drawn and
// `replaces` is true. If 1041 was never proven, a number is drawn without asking. For a number
// given by hand, `held` and `replace` play no part.
Recorder::Answer Recorder::choose_number(qint64 id, const NumberAsk &ask)
{
    QString number = ask.number;
    bool replaces = false;
    if (ask.fromPool) {
        if (!ask.held.isEmpty()) {
            if (db_->note_serial(id, ask.held, Sighting::Read) != RecordsStatus::Ok)
                return failed(RecordsStatus::QueryFailed, db_->error());
            bool proven = false;
            qint64 by = 0;
            if (db_->serial_proven(ask.held, &proven, &by) != RecordsStatus::Ok)
                return failed(RecordsStatus::QueryFailed, db_->error());
            if (proven && !ask.replace)
                return failed(RecordsStatus::Refused,
                              QStringLiteral("the device already holds serial number %1, written and proven by job %2")
                                  .arg(ask.held)
                                  .arg(by));
            // On record as replaced only once the new number is proven.
            replaces = proven;
        }
        const RecordsStatus s = db_->draw_serial(id, ask.station, ask.port, &number);
        if (s != RecordsStatus::Ok)
            return failed(s, db_->error());
    }
    // On record before a byte of it is sent.
    if (db_->note_serial(id, number, Sighting::Sent) != RecordsStatus::Ok) {
        // The error is copied before settle_serial() runs, so the answer tells why the note failed
        // even if that call changes the error text.
        const Answer a = failed(RecordsStatus::QueryFailed, db_->error());
        if (ask.fromPool)
            db_->settle_serial(number, false); // taken, and never to be sent
        return a;
    }
    Answer a;
    a.number = number;
    a.replaces = replaces;
    return a;
}

// Does not wait. For a call whose wait ended early, the task finds the late answer and marks the
// number in it failed. Nobody waits for this task, so an error goes to report().
void Recorder::give_up(int ticket)
{
    if (!open_)
        return;
    // After the call in the queue: its answer is in by then.
    post([this, ticket] {
        Answer a;
        if (answered(ticket, &a) && !a.number.isEmpty() && db_->settle_serial(a.number, false) != RecordsStatus::Ok)
            report(QStringLiteral("cannot mark serial number %1 failed: %2").arg(a.number, db_->error()));
        return Answer();
    });
}

int Recorder::finish(int handle, const JobEnd &end)
{
    return post([this, handle, end] {
        const auto it = ids_.constFind(handle);
        if (it == ids_.constEnd())
            return failed(RecordsStatus::NotFound, QStringLiteral("its start is not on record"));
        return end_job(*it, end);
    });
}

// Say 1042 was sent in place of 1041. If 1042 comes back, it is noted as proven and 1041 as
// replaced; if 1041 comes back, that is noted as read back, and a drawn 1042 is settled as failed.
Recorder::Answer Recorder::end_job(qint64 id, const JobEnd &end)
{
    // Each number the device showed is on record against it, so the pool
    // never hands it out; then the drawn number is settled; the row last.
    auto note = [&](const QString &number, Sighting how) {
        return number.isEmpty() || db_->note_serial(id, number, how) == RecordsStatus::Ok;
    };
    bool ok = note(end.read, Sighting::Read);
    if (!end.sent.isEmpty()) {
        if (end.proven)
            ok = note(end.sent, Sighting::Proven) && note(end.replaced, Sighting::Replaced) && ok;
        else if (end.heardBack != end.sent)
            ok = note(end.heardBack, Sighting::ReadBack) && ok;
    }
    QString why = ok ? QString() : db_->error();
    if (end.drawn && db_->settle_serial(end.sent, end.proven) != RecordsStatus::Ok) {
        ok = false;
        why = db_->error();
    }
    // The row is finished even when a note or the settling failed; the failure still reaches the
    // caller in the answer.
    JobRecord r = end.record;
    r.id = id;
    if (db_->finish_job(r) != RecordsStatus::Ok) {
        ok = false;
        why = db_->error();
    }
    return ok ? Answer() : failed(RecordsStatus::QueryFailed, why);
}

// May be called again: once joined it returns true, and once stuck it returns false without a
// second wait, as when the destructor follows a failed close.
bool Recorder::close(int waitMs)
{
    if (stuck_)
        return false;
    if (!thread_.joinable())
        return true;
    std::unique_lock<std::mutex> lock(mutex_);
    ending_ = true;
    wake_.notify_one();
    if (!idle_.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return ended_; })) {
        lock.unlock();
        stuck_ = true;
        // A std::thread that is still joinable when destroyed terminates the program, so the stuck
        // one is let go.
        thread_.detach();
        // Said even after an earlier failure was: the run ends without its records.
        const QByteArray line = tool_
                                + QStringLiteral(": records: the store did not answer in %1 s; the "
                                                 "records still to be written stay unfinished\n")
                                      .arg(waitMs / 1000)
                                      .toUtf8();
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        std::fflush(stderr);
        return false;
    }
    lock.unlock();
    thread_.join();
    open_ = false;
    return true;
}

} // namespace torvane
