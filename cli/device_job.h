// One device's job in torvane-flash: its worker, report and lines. Alone it
// prints as the tool always has; in a station (several ports at once) every
// line it prints, the core's console texts and the trace included, starts with
// its port, and no line ever holds another device's text.
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "cli/flash_report.h"
#include "runlog/line_splitter.h"
#include "session/job_session.h"
#include "session/recorder.h"
#include "worker/cancel.h"
#include "worker/image_check.h"
#include "worker/master_thread.h"

namespace torvane {

// Whole lines, each with one prefix, out of texts that come in pieces from
// the worker's thread: a line reaches stdout or stderr in one write once it ends.
class PrefixedLines {
public:
    PrefixedLines(const QString &prefix, bool echoOut) : prefix_(prefix.toUtf8()), echoOut_(echoOut) {}
    // Before the first text. On a terminal a carriage return would put a
    // line's text over its prefix: the prefix then leads what the terminal
    // would show, the last text the line's carriage returns leave. Elsewhere
    // each redraw is a line of its own, and a line of blanks is left out.
    void set_on_terminal(bool on);
    void text(ConsoleStream stream, const char *text, size_t len);
    // A console line left without its newline, as a line of its own.
    void flush();

private:
    void write_line_locked(ConsoleStream stream, const char *text, size_t len);

    QByteArray prefix_;
    bool echoOut_;
    bool onTerminal_ = false;
    std::mutex mutex_;
    LineSplitter partial_[3]{LineSplitter(LineSplitter::Ends::NewlineOrReturn),
                             LineSplitter(LineSplitter::Ends::NewlineOrReturn),
                             LineSplitter(LineSplitter::Ends::NewlineOrReturn)}; // by ConsoleStream
};

struct DeviceOptions {
    QString port;
    QString name;    // in a station's lines and summary: its slot, else the port's last name part
    QString slotName; // the operator's name for the port (--port SLOT=PATH); "" none
    QString prefix;  // "" alone; "[ttyUSB0] " in a station
    QString logPath; // "" none
    bool json = false; // alone: print its own object at the end
    TerminalLine *lines = nullptr; // a station's live lines on a terminal
    int slot = 0;                  // this device's line among them
    bool quiet = false;
    bool trace = false;
    bool hasPassword = false;
    uint8_t password[kBootPasswordBytes] = {};
    Recorder *recorder = nullptr; // null: no records
    QString station;              // the records' name of this PC
    QString runId;                // one per run: groups a station's devices
    QString operatorName;
    bool serialFromPool = false;  // the number to write is the pool's next one
    bool replaceSerial = false;   // a pool's write may replace a number proven on record
    ReleaseFacts release;         // the bundle the images came from; none: loose files
};

class DeviceJob : public QObject {
    Q_OBJECT
public:
    // A download also writes a number when `job` says SerialAfterDownload.
    DeviceJob(const DeviceOptions &options, const JobSettings &job, const SerialRequest &request, CancelFlag &cancel);
    ~DeviceJob() override;

    // With records: puts the job's start on record and waits for it, before
    // any device of the run is touched. False when it is not on record: the
    // run must not go on; `why` says it in one line.
    bool begin_record(QString *why);
    // Starts the worker, or ends the job at once when a bad image stopped it
    // before its port was opened; either way finished comes from the event loop.
    void start(const QVector<ImageFault> &imageFaults);
    bool ok() const { return ok_; }
    QJsonObject json() const { return report_.json(); }
    QString name() const { return options_.name; }
    TerminalLine *terminal() const { return report_.terminal(); }
    // Why the job failed, in one line for the station's summary; empty when it
    // succeeded. Once finished.
    QString brief_reason() const;
    // Any thread, for a run abandoned at once: the processor whose phase
    // runs ("" none), and the --json object of what is known so far (the
    // final one once finished).
    QString phase_now() const;
    QJsonObject json_so_far() const;

signals:
    void finished(bool ok);

private:
    static JobSetup setup_of(const DeviceOptions &options, const JobSettings &job, const SerialRequest &request);
    void line(const QString &text);
    // One line on stderr through the job's console route (its log too),
    // kept as a reason the job did not do what was asked.
    void say(const QString &text);
    // Ends a job that never opened its port: the reasons on stderr (and in
    // its log), then its end.
    void fail_unopened(const QStringList &reasons);
    // On the worker's thread: the write's number (see SerialHooks).
    bool choose_number(const SerialRequest *held, SerialRequest &request);
    bool serial_step_begins();
    void result_line(bool ok);
    void on_finish();
    // The job's end on record (waited for in the event loop), then conclude().
    void end_job();
    void conclude(bool recorded, const QString &why);
    JobEndFacts facts_of_end() const;
    QString reason() const;

    DeviceOptions options_;
    JobSettings job_;
    SerialRequest request_;
    JobKind kind_;
    CancelFlag &cancel_;
    PrefixedLines lines_;
    MasterThread worker_;
    // The tally, the verdict, the run log and the record; before the report,
    // which shows its log.
    std::unique_ptr<JobSession> session_;
    FlashReport report_;
    CancellableClock clock_;
    bool ok_ = false;
    QTimer endWait_;        // looks for the records' answer to the job's end
    int endTicket_ = 0;
    std::atomic<int> phaseNow_{-1}; // the chip whose phase runs; -1 none (the worker's thread writes it)
    mutable std::mutex endMutex_;   // the final --json object, for another thread
    QJsonObject endJson_;
};

} // namespace torvane
