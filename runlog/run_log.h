// One log file per job: what was asked, which images went in, every worker
// message and every console text of the core with a millisecond timestamp,
// and the result. The worker thread only appends to memory; the file is
// written by the thread that owns the log (the window's or the front end's).
#pragma once

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <cstdint>
#include <mutex>

#include "runlog/job_outcome.h"
#include "runlog/line_splitter.h"
#include "serial/clock.h"
#include "serial/console.h"
#include "serial/usb_latency.h"
#include "messages/gui_message.h"
#include "worker/job_records.h"

namespace torvane {

// Newest run logs the window keeps in its logs folder.
constexpr int kKeptRunLogs = 200;
// How often the owner's thread moves buffered entries to the file, in ms.
constexpr int kRunLogFlushMs = 500;

// Which file will go into a processor, as found before the job starts.
struct ImageIdentity {
    int chip = ChipMaster;
    QString path;
    bool readable = false;
    qint64 size = 0;
    QByteArray sha256;  // lower-case hex, empty when not readable
    QString error;      // why it could not be read
};

// The signed release a job's images came from; all empty: loose files.
struct ReleaseFacts {
    QString name;
    QString version;
    QString bundle; // the bundle file, absolute
    bool known() const { return !version.isEmpty(); }
};

ImageIdentity identify_image(int chip, const QString &path);
// The ticked processors, in the order the worker programs them.
QVector<ImageIdentity> identify_images(const JobSettings &job);
// "Release: NAME VERSION, bundle PATH".
QString release_line(const ReleaseFacts &release);
// "Master: PATH, N bytes, SHA-256 HEX" or "Master: PATH: cannot be read (WHY)".
QString image_line(const ImageIdentity &image);

// What the messages of one job said, kept as they were sent.
struct PhaseRecord {
    int chip = ChipMaster;
    int64_t startMs = 0;
    int64_t endMs = -1;   // -1 while it runs
    bool failed = false;
    int lastPercent = -1;
    // What the phase said, for why it failed (phase_reason).
    QString popup;        // its error box's text
    QString lastErr;      // its last console line on standard error
    QString lastOut;      // and on standard output
    int lastState = -1;   // its last status
};

// Why a failed phase failed, one line, from what it printed: its error box,
// else its last error line (the Master programmer's), else its last output
// line (the CM transfer's code), else the wait it gave up or the percentage
// it stopped at. Empty for a phase that did not fail.
QString phase_reason(const PhaseRecord &phase);

struct JobSummary {
    bool failed = false;   // a Failed state or an error popup came
    bool chipSeen = false; // a processor phase began
    bool finished = false; // the worker sent its last message
    QVector<PhaseRecord> phases;
    // The last error text outside the processors' phases: a port that did
    // not open, a serial-number job's or step's error line.
    QString otherReason;
};

struct LatencyRequest;
// The text of a "port" entry: "latency timer: none" when the port has no
// timer, else "latency timer of TTY: N ms before, M ms after".
QString latency_entry(const LatencyRequest &request);

// The log's result lines for a serial-number job (none for a download).
QStringList serial_result_lines(JobKind kind, bool ok, const QString &serialNumber);

class RunLog : public QObject {
    Q_OBJECT
public:
    // `clock` gives the timestamps (the worker's clock, so tests can run it in virtual time).
    explicit RunLog(Clock &clock, QObject *parent = nullptr);
    ~RunLog() override;

    // Opens `path` (empty: keep the log in memory only) and writes the head.
    // A file that cannot be written is reported once on stderr; the job goes on.
    void begin(const QString &path, const QString &tool, const QString &port, JobKind kind,
               const QVector<ImageIdentity> &images, const QByteArray &serialToWrite = QByteArray());
    // Before begin(): the release the images came from, for the head.
    void set_release(const ReleaseFacts &release) { release_ = release; }
    // Records every message of `worker`, on the thread that sends it.
    void attach(GUI_Message &worker);
    // Takes the core's console texts (set_console_sink) and what each port
    // open found of the adapter's latency timer (set_latency_sink) until finish().
    void capture_console();
    // For a front end running several jobs: the entries capture_console()
    // would take, for one worker's own routes (MasterThread::set_thread_routes).
    ConsoleSink console_route();
    LatencySink latency_route();
    // The job's serial-number step after its download begins (any thread):
    // the last phase ends here, and what follows is no processor's.
    void mark_serial_step();
    // Writes the result lines and closes the file; stops the console capture.
    // `stopReason`: the job was stopped by its operator, so the processors it
    // cut short read STOPPED, not FAIL, and a line says who stopped it.
    void finish(bool ok, const QStringList &resultLines, const QString &stopReason = QString());

    JobSummary summary() const;
    QString path() const { return path_; }
    JobKind kind() const { return kind_; }
    bool writable() const { return file_.isOpen(); }
    // The whole log as written (also for a log kept in memory only).
    QStringList lines() const;
    int64_t elapsed_ms() const;

private:
    void add_entry(const QString &text);   // any thread; memory only
    void add_port_entry(const QString &text);
    void add_kind_entry(const QString &kind, const QString &text);
    void add_console(int stream, const char *text, size_t len);
    void append_locked(const QString &line);
    // A console line not yet ended goes in as a piece, so the order holds.
    void cut_partial_locked(int stream, const QString &stamped);
    // The processor phase still running, none after the serial step began.
    PhaseRecord *open_phase_locked();
    void flush_to_file();                  // owner's thread only
    void write_now(const QStringList &lines);

    Clock &clock_;
    int64_t startMs_ = 0;
    JobKind kind_ = JobKind::Download;
    ReleaseFacts release_;
    QString path_;
    QFile file_;
    bool warned_ = false;
    bool capturing_ = false;
    QTimer flushTimer_;

    // A plain mutex (not QMutex), so ThreadSanitizer sees the hand-off too.
    mutable std::mutex mutex_;
    QStringList pending_;  // entries not yet in the file
    QStringList all_;      // every line, for lines()
    LineSplitter partial_[3]; // console text of a stream, by ConsoleStream
    JobSummary summary_;
    bool serialStep_ = false;
};

// A fresh file name in `dir` for a run log: run-YYYYMMDD-HHMMSS-zzz.log.
QString new_run_log_path(const QString &dir);
// Deletes the oldest run logs in `dir` so that at most `keep` remain. Only
// files named like run logs are touched.
void trim_run_logs(const QString &dir, int keep);

} // namespace torvane
