#include "recorder.h"

#include <QHash>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace torvane {

// Lives in the records thread; the connection is made and used there only.
class Recorder::Worker : public QObject {
public:
    std::unique_ptr<RecordsDb> db;
    QHash<int, qint64> ids; // handle -> the job's row
};

Recorder::Recorder()
{
    worker_ = new Worker;
    worker_->moveToThread(&thread_);
    QObject::connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_.start();
}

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
    RecordsStatus status = RecordsStatus::CannotOpen;
    Worker *w = worker_;
    QMetaObject::invokeMethod(
        w,
        [w, &address, &status, why] {
            w->db = std::make_unique<RecordsDb>(QStringLiteral("torvane-records"));
            status = w->db->open(address);
            if (status != RecordsStatus::Ok) {
                *why = w->db->error();
                w->db.reset();
            }
        },
        Qt::BlockingQueuedConnection);
    open_ = status == RecordsStatus::Ok;
    return status;
}

int Recorder::begin(const JobRecord &job)
{
    const int handle = next_handle_++;
    if (!open_)
        return handle;
    Worker *w = worker_;
    QMetaObject::invokeMethod(
        w,
        [this, w, handle, job] {
            qint64 id = 0;
            if (w->db->begin_job(job, &id) == RecordsStatus::Ok)
                w->ids.insert(handle, id);
            else
                report(QStringLiteral("cannot record the job on %1: %2").arg(job.port, w->db->error()));
        },
        Qt::QueuedConnection);
    return handle;
}

void Recorder::finish(int handle, const JobRecord &job)
{
    if (!open_)
        return;
    Worker *w = worker_;
    QMetaObject::invokeMethod(
        w,
        [this, w, handle, job] {
            const auto it = w->ids.constFind(handle);
            if (it == w->ids.constEnd())
                return; // its start could not be recorded: said then
            JobRecord end = job;
            end.id = *it;
            if (w->db->finish_job(end) != RecordsStatus::Ok)
                report(QStringLiteral("cannot complete the record of job %1 on %2: %3")
                           .arg(end.id)
                           .arg(job.port, w->db->error()));
        },
        Qt::QueuedConnection);
}

void Recorder::draw(int handle, const QString &station, const QString &port, QObject *context,
                    std::function<void(const QString &number, const QString &why)> done)
{
    auto answer = [context, done](const QString &number, const QString &why) {
        QMetaObject::invokeMethod(context, [done, number, why] { done(number, why); }, Qt::QueuedConnection);
    };
    if (!open_) {
        answer(QString(), QStringLiteral("no records are open"));
        return;
    }
    Worker *w = worker_;
    QMetaObject::invokeMethod(
        w,
        [w, handle, station, port, answer] {
            const auto it = w->ids.constFind(handle);
            if (it == w->ids.constEnd()) {
                answer(QString(), QStringLiteral("the job could not be recorded"));
                return;
            }
            QString number;
            if (w->db->draw_serial(*it, station, port, &number) == RecordsStatus::Ok)
                answer(number, QString());
            else
                answer(QString(), w->db->error());
        },
        Qt::QueuedConnection);
}

void Recorder::settle(const QString &number, bool proven)
{
    if (!open_)
        return;
    Worker *w = worker_;
    QMetaObject::invokeMethod(
        w,
        [this, w, number, proven] {
            // Unsettled, the number stays taken: never handed out again.
            if (w->db->settle_serial(number, proven) != RecordsStatus::Ok)
                report(QStringLiteral("cannot mark serial number %1 %2: %3")
                           .arg(number, proven ? "written" : "failed", w->db->error()));
        },
        Qt::QueuedConnection);
}

bool Recorder::close(int waitMs)
{
    if (stuck_)
        return false;
    if (!thread_.isRunning())
        return true;
    Worker *w = worker_;
    // Queued behind every call so far: the connection ends on its own thread,
    // and the thread's loop only after the last record is written.
    QMetaObject::invokeMethod(
        w,
        [w] {
            w->db.reset();
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    if (!thread_.wait(unsigned(waitMs))) {
        stuck_ = true;
        // Said even after an earlier failure was: the run ends without its records.
        const QByteArray line = QStringLiteral("torvane-flash: records: the store did not answer in %1 s; the "
                                               "records still to be written stay unfinished\n")
                                    .arg(waitMs / 1000)
                                    .toUtf8();
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        std::fflush(stderr);
        return false;
    }
    open_ = false;
    return true;
}

} // namespace torvane
