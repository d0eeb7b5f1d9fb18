// A run's production records, written on a thread of their own so that a
// slow disk or server never holds up a transfer or the screen. Calls return
// at once and are carried out in order; a serial-number draw's answer is
// collected with drawn(). A failing store is reported once on stderr; the
// run goes on without it.
#pragma once

#include <QHash>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "records/records_db.h"

namespace torvane {

class Recorder {
public:
    Recorder();
    // Closes; when the store does not answer, ends the process as a failed run.
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // Opens (creating or migrating) the store; waits for it: before any job.
    RecordsStatus open(const RecordsAddress &address, QString *why);
    bool is_open() const { return open_; }

    // A job's row as it starts; returns the handle that names it in later calls.
    int begin(const JobRecord &job);
    // Completes the row (`job.id` is not used: the handle names it).
    void finish(int handle, const JobRecord &job);
    // Asks for the pool's next free number for the job, marked taken by it
    // before it is answered.
    void draw(int handle, const QString &station, const QString &port);
    // True once the draw for `handle` has answered: the number, or an empty
    // one and the reason none could be drawn.
    bool drawn(int handle, QString *number, QString *why);
    // The job no longer waits for its draw: a number it still gets is marked
    // failed, never to be handed out.
    void give_up_draw(int handle);
    // Written when the device was read back holding `number`, else failed.
    void settle(const QString &number, bool proven);
    // Waits for every call so far to be carried out and ends the thread;
    // false when the store had not answered within `waitMs` (the thread is
    // then left to the process's end, and the records it still held stay
    // unfinished, as after a crash).
    bool close(int waitMs = 10000);

private:
    struct Answer {
        QString number, why;
    };
    void post(std::function<void()> task);
    void run();
    void report(const QString &why);

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;  // a task came, or the end was asked
    std::condition_variable idle_;  // the thread ended
    std::deque<std::function<void()>> tasks_;
    bool ending_ = false;
    bool ended_ = false;
    QHash<int, Answer> answers_; // by handle, under mutex_
    bool open_ = false;
    bool stuck_ = false;
    int next_handle_ = 1;
    std::atomic<bool> reported_{false};

    // The records thread's own.
    std::unique_ptr<RecordsDb> db_;
    QHash<int, qint64> ids_; // handle -> the job's row
};

} // namespace torvane
