/*
 * Runs store calls one at a time on a single thread, the only one to touch db_ and ids_. The
 * public methods pack their arguments into a task, post() queues it and run() carries the queue
 * out in order, so a later call for a job finds the row its begin() made. Answers to draws come
 * back through answers_, under mutex_. open() waits for its task to end; close() lets the queue
 * run empty and ends the thread.
 */
#include "recorder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace torvane {

// A plain thread and queue rather than Qt's queued calls: every hand-off is
// then a lock of our own, which ThreadSanitizer sees.
Recorder::Recorder() { thread_ = std::thread(&Recorder::run, this); }

// After a timed-out close() the detached thread still uses this object's queue and mutex, so the
// object must not be torn down under it.
Recorder::~Recorder()
{
    // A thread stuck on a silent store cannot be joined: the process ends
    // here, as a failed run (a run that succeeded has closed the records itself).
    if (!close()) {
        // _Exit() runs no destructors and may leave stdio buffers unwritten, so they are flushed
        // by hand.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
    }
}

void Recorder::post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void Recorder::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return !tasks_.empty() || ending_; });
        if (tasks_.empty())
            break; // ending, and every call before it carried out
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        // Released while the task runs: a draw's answer and the drawn() in give_up_draw() lock the
        // same mutex, which is not recursive, and callers can go on queueing meanwhile.
        lock.unlock();
        task();
        lock.lock();
    }
    lock.unlock();
    // The connection ends on the thread that made it.
    db_.reset();
    // Set after db_ is gone, so close() waits for the connection's end as well as for the tasks.
    lock.lock();
    ended_ = true;
    idle_.notify_all();
}

void Recorder::report(const QString &why)
{
    if (reported_.exchange(true))
        return;
    const QByteArray line = "torvane-flash: records: " + why.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

RecordsStatus Recorder::open(const RecordsAddress &address, QString *why)
{
    std::mutex done;
    std::condition_variable doneCv;
    bool finished = false;
    RecordsStatus status = RecordsStatus::CannotOpen;
    QString reason;
    // Capturing the locals by reference holds only because open() does not return before this task
    // has set finished.
    post([&] {
        auto db = std::make_unique<RecordsDb>(QStringLiteral("torvane-records"));
        const RecordsStatus s = db->open(address);
        const QString r = db->error();
        if (s == RecordsStatus::Ok)
            db_ = std::move(db);
        // Notifying with the lock held keeps open() from returning, and destroying doneCv, before
        // notify_one() is through.
        std::lock_guard<std::mutex> lock(done);
        status = s;
        reason = r;
        finished = true;
        doneCv.notify_one();
    });
    std::unique_lock<std::mutex> lock(done);
    doneCv.wait(lock, [&] { return finished; });
    if (status != RecordsStatus::Ok)
        *why = reason;
    open_ = status == RecordsStatus::Ok;
    return status;
}

int Recorder::begin(const JobRecord &job)
{
    // The handle is given out before the row exists, since the row's id comes later on the records
    // thread. Without an open store callers still get distinct handles.
    const int handle = next_handle_++;
    if (!open_)
        return handle;
    post([this, handle, job] {
        qint64 id = 0;
        if (db_->begin_job(job, &id) == RecordsStatus::Ok)
            ids_.insert(handle, id);
        else
            report(QStringLiteral("cannot record the job on %1: %2").arg(job.port, db_->error()));
    });
    return handle;
}

void Recorder::finish(int handle, const JobRecord &job)
{
    if (!open_)
        return;
    post([this, handle, job] {
        const auto it = ids_.constFind(handle);
        if (it == ids_.constEnd())
            return; // its start could not be recorded: said then
        JobRecord end = job;
        end.id = *it;
        if (db_->finish_job(end) != RecordsStatus::Ok)
            report(QStringLiteral("cannot complete the record of job %1 on %2: %3")
                       .arg(end.id)
                       .arg(job.port, db_->error()));
    });
}

void Recorder::draw(int handle, const QString &station, const QString &port)
{
    // Runs on the caller's thread when no store is open, so that drawn() still finds an answer,
    // and on the records thread otherwise.
    auto answer = [this, handle](const QString &number, const QString &why) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.insert(handle, {number, why});
    };
    if (!open_) {
        answer(QString(), QStringLiteral("no records are open"));
        return;
    }
    post([this, handle, station, port, answer] {
        const auto it = ids_.constFind(handle);
        if (it == ids_.constEnd()) {
            answer(QString(), QStringLiteral("the job could not be recorded"));
            return;
        }
        QString number;
        if (db_->draw_serial(*it, station, port, &number) == RecordsStatus::Ok)
            answer(number, QString());
        else
            answer(QString(), db_->error());
    });
}

bool Recorder::drawn(int handle, QString *number, QString *why)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = answers_.constFind(handle);
    if (it == answers_.constEnd())
        return false;
    *number = it->number;
    *why = it->why;
    // An answer is handed over once; asking again for the same handle returns false.
    answers_.erase(it);
    return true;
}

void Recorder::give_up_draw(int handle)
{
    if (!open_)
        return;
    // After the draw in the queue: its answer is in by then.
    post([this, handle] {
        // An answer collected earlier is gone from answers_, so its number is left alone here.
        QString number, why;
        if (drawn(handle, &number, &why) && !number.isEmpty() && db_->settle_serial(number, false) != RecordsStatus::Ok)
            report(QStringLiteral("cannot mark serial number %1 failed: %2").arg(number, db_->error()));
    });
}

void Recorder::settle(const QString &number, bool proven)
{
    if (!open_)
        return;
    post([this, number, proven] {
        // Unsettled, the number stays taken: never handed out again.
        if (db_->settle_serial(number, proven) != RecordsStatus::Ok)
            report(QStringLiteral("cannot mark serial number %1 %2: %3")
                       .arg(number, proven ? "written" : "failed", db_->error()));
    });
}

bool Recorder::close(int waitMs)
{
    // Once timed out, later calls, the destructor's included, fail at once instead of waiting
    // again.
    if (stuck_)
        return false;
    if (!thread_.joinable())
        return true;
    std::unique_lock<std::mutex> lock(mutex_);
    // Queued tasks are not dropped: run() leaves its loop only when the queue is empty. waitMs
    // therefore covers all of them together, not each one.
    ending_ = true;
    wake_.notify_one();
    if (!idle_.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return ended_; })) {
        lock.unlock();
        stuck_ = true;
        thread_.detach();
        // Said even after an earlier failure was: the run ends without its records.
        const QByteArray line = QStringLiteral("torvane-flash: records: the store did not answer in %1 s; the "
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
