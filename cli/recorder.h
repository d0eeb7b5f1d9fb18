// A run's production records, written on a thread of their own so that a
// slow disk or server never holds up a transfer or the screen. Calls return
// at once and are carried out in order; only a serial-number draw answers.
// A failing store is reported once on stderr; the run goes on without it.
#pragma once

#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>

#include "records/records_db.h"

namespace torvane {

class Recorder {
public:
    Recorder();
    ~Recorder(); // close()

    // Opens (creating or migrating) the store; waits for it: before any job.
    RecordsStatus open(const RecordsAddress &address, QString *why);
    bool is_open() const { return open_; }

    // A job's row as it starts; returns the handle that names it in later calls.
    int begin(const JobRecord &job);
    // Completes the row (`job.id` is not used: the handle names it).
    void finish(int handle, const JobRecord &job);
    // The next free number for the job, marked taken by it before `done` gets
    // it; `done` runs in `context`'s thread, with an empty number and the
    // reason when none could be drawn.
    void draw(int handle, const QString &station, const QString &port, QObject *context,
              std::function<void(const QString &number, const QString &why)> done);
    // Written when the device was read back holding `number`, else failed.
    void settle(const QString &number, bool proven);
    // Waits for every call so far to be carried out and ends the thread;
    // false when the store had not answered within `waitMs` (the thread is
    // then left to the process's end, and the records it still held stay
    // unfinished, as after a crash).
    bool close(int waitMs = 10000);

private:
    class Worker;
    void report(const QString &why);

    QThread thread_;
    Worker *worker_ = nullptr;
    bool open_ = false;
    bool stuck_ = false;
    int next_handle_ = 1;
    std::atomic<bool> reported_{false};
};

} // namespace torvane
