// What torvane-flash adds around the worker's message lines: the images'
// identity, the run log, the live progress line on a terminal and the JSON
// summary for production-line scripts.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QTimer>

#include "cli/progress_meter.h"
#include "cli/terminal_lines.h"
#include "runlog/run_log.h"
#include "session/job_json.h"
#include "worker/master_thread.h"

namespace torvane {

// Prints the ports the window offers, one a line; returns the exit code.
int list_ports();

class FlashReport : public QObject {
    Q_OBJECT
public:
    // `log`: the job's run log, which its session opens and ends.
    FlashReport(MasterThread &worker, RunLog &log, const QString &logPath, bool json);

    // In a station: every line starts with `prefix`, the live line is `slot`
    // of the station's `lines` (none when null or not active), and the core's
    // texts of this job go to `screen` and the log by the worker's own routes
    // instead of the process-wide console. Before begin().
    void set_station(const QString &prefix, ConsoleSink screen, TerminalLine *lines = nullptr, int slot = 0);
    // Before begin(): the release its images came from, for its lines, log and JSON.
    void set_release(const ReleaseFacts &release);
    // Right before the job starts, its log opened: prints the images, takes
    // the core's console texts and, on a terminal, starts the live line.
    void begin(const QString &port, const SerialRequest &request, const QVector<ImageIdentity> &images);
    // True when progress goes to the live line instead of one line per message.
    bool live() const { return line_ && line_->active(); }
    // In a station with live lines: shows the job's result on its line, which
    // keeps it; false elsewhere (the caller prints it).
    bool show_result(const QString &text);
    // After the worker has ended: the job's --json object, its duration
    // taken now; nothing is printed yet.
    void conclude(bool ok, const SerialFacts &serial, const QString &runId);
    // After the result line and the log's end: the --json line, with the
    // result as it finally is.
    void finish(bool ok);
    // Where this job's live line is drawn (the station's lines, or its own).
    TerminalLine *terminal() const { return line_; }
    // The ticked images as begin() found them.
    const QVector<ImageIdentity> &images() const { return images_; }
    // What the job's end said of serial numbers, once concluded.
    const SerialFacts &serial() const { return serial_; }
    // This job's --json object, once concluded.
    QJsonObject json() const { return json_object_; }
    // Any thread, once begun: the --json object of a job cut off now, its
    // running processor failed.
    QJsonObject json_so_far() const;
    // Before begin(): the operator's name for the port, kept beside it in --json.
    void set_slot_name(const QString &name) { slotName_ = name; }
    // The run's id, for json_so_far(); before begin().
    void set_run_id(const QString &runId) { runId_ = runId; }
    // What the messages and the core's texts said so far.
    JobSummary summary() const { return log_.summary(); }
    // Any thread: the serial-number step after the download begins.
    void mark_serial_step() { log_.mark_serial_step(); }
    // Any thread: a line the front end printed on standard output, into the log.
    void log_line(const QString &text);
    // The route of this job's console texts (screen and log) for the front
    // end's own thread, in a station; empty alone.
    ConsoleSink console_route() const { return route_; }

private:
    QJsonValue release_json() const;
    void on_chip(int id);
    void on_status(int state, int status);
    void redraw();
    void put(const QString &text) const;
    void show(const QString &text);
    void keep();

    MasterThread &worker_;
    QString logPath_;
    bool json_;
    RunLog &log_;
    TerminalLine own_;
    TerminalLine *line_ = &own_;
    int slot_ = -1; // in the station's lines; -1 alone
    ProgressMeter meter_;
    QTimer tick_;
    int chip_ = -1; // the processor on the live line; -1 none
    bool failed_ = false;
    JobKind kind_ = JobKind::Download;
    QString port_;
    QVector<ImageIdentity> images_;
    ReleaseFacts release_;
    SerialFacts serial_;
    ConsoleSink logRoute_;
    QString prefix_;
    bool station_ = false;
    ConsoleSink screen_;
    ConsoleSink route_;
    QJsonObject json_object_;
    QString slotName_;
    QString runId_;
};

} // namespace torvane
