// A run's production records, written on a thread of their own so that a
// slow disk or server never holds up a transfer or the screen. Calls are
// carried out in order; the ones whose answer matters (the open, a job's
// start, the number a write sends, a job's end) are waited for, each within
// its bound, and Control+C ends any wait at once.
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
#include "worker/cancel.h"

namespace torvane {

// Beyond the store's own limit on a statement, for the hand-off to and from
// the records thread and a slow machine.
constexpr int kRecordsAnswerMarginMs = 5000;
// Opening may take a connection and a schema transaction, each bounded.
constexpr int kRecordsOpenWaitMs = 2 * kRecordsStatementLimitMs + kRecordsAnswerMarginMs;
// A job's start or end is a few statements in one go.
constexpr int kRecordsCallWaitMs = kRecordsStatementLimitMs + kRecordsAnswerMarginMs;

class Recorder {
public:
    // `tool` leads the lines it prints on standard error.
    explicit Recorder(const QString &tool = QStringLiteral("torvane-flash"));
    // Closes; when the store does not answer, ends the process as a failed run.
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    enum class Wait { Answered, TimedOut, Stopped };
    struct Answer {
        RecordsStatus status = RecordsStatus::Ok;
        QString why;    // one line, when status is not Ok
        QString number; // the number a write is to send
        bool replaces = false; // it replaces the number held, proven on record
    };

    // Opens (creating or migrating) the store: before any job.
    Wait open(const RecordsAddress &address, const CancelFlag &cancel, Answer *out);
    bool is_open() const { return open_; }
    // How messages name the store (RecordsAddress::shown).
    QString store() const { return shown_; }

    // A job's row as it starts, waited for; `*handle` names it in later calls.
    Wait begin(const JobRecord &job, const CancelFlag &cancel, int *handle, Answer *out);

    // What a write's number is settled from, on the records thread.
    struct NumberAsk {
        bool fromPool = false;
        QString held;         // pool: what the device answered before (empty: nothing)
        bool replace = false; // pool: a number held and proven may be replaced
        QString station, port;
        QString number;       // by hand: the number to send
    };
    // Pool: the held number put on record as read, refused when the records
    // show it proven (unless it is to be replaced), then the pool's next
    // number drawn.
    // Either way the number is on record as sent before the answer comes.
    int ask_number(int handle, const NumberAsk &ask);

    // What the job's end puts on record besides its row.
    struct JobEnd {
        JobRecord record;
        QString read;     // a read job's answer
        QString sent;     // the number a write sent
        bool drawn = false; // `sent` came from the pool: settled by the write's proof
        bool proven = false;
        QString heardBack; // the read-back after the write; empty: none
        QString replaced;  // the number held before, proven, that `sent` replaced
    };
    int finish(int handle, const JobEnd &end);

    // True once the call of `ticket` is carried out; its answer into `out`.
    bool answered(int ticket, Answer *out);
    // Sleeps until the answer comes, `waitMs` pass or `cancel` is set.
    Wait wait(int ticket, int waitMs, const CancelFlag &cancel, Answer *out);
    // Nobody waits for `ticket` any more: a number it still draws is marked
    // failed, never to be handed out.
    void give_up(int ticket);
    // True once a wait ran out: the store is taken for stalled.
    bool stalled() const { return stalled_.load(); }
    // A wait of the caller's own ran out.
    void set_stalled() { stalled_ = true; }

    // Waits for every call so far to be carried out and ends the thread;
    // false when the store had not answered within `waitMs` (the thread is
    // then left to the process's end, and the records it still held stay
    // unfinished, as after a crash).
    bool close(int waitMs = 10000);

private:
    int post(std::function<Answer()> task);
    void run();
    void report(const QString &why);
    Answer choose_number(qint64 id, const NumberAsk &ask);
    Answer end_job(qint64 id, const JobEnd &end);

    const QByteArray tool_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;     // a task came, or the end was asked
    std::condition_variable answered_; // an answer came
    std::condition_variable idle_;     // the thread ended
    std::deque<std::pair<int, std::function<Answer()>>> tasks_;
    bool ending_ = false;
    bool ended_ = false;
    QHash<int, Answer> answers_; // by ticket, under mutex_
    bool open_ = false;
    QString shown_;
    bool stuck_ = false;
    int nextTicket_ = 1;
    int nextHandle_ = 1;
    std::atomic<bool> reported_{false};
    std::atomic<bool> stalled_{false};

    // The records thread's own.
    std::unique_ptr<RecordsDb> db_;
    QHash<int, qint64> ids_; // handle -> the job's row
};

} // namespace torvane
