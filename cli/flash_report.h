// What torvane-flash adds around the worker's message lines: the images'
// identity, the run log, the live progress line on a terminal and the JSON
// summary for production-line scripts.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QTimer>

#include "cli/progress_line.h"
#include "runlog/run_log.h"
#include "worker/master_thread.h"

namespace torvane {

// Prints the ports the window offers, one a line; returns the exit code.
int list_ports();

// The last line of --json, from what the job's messages said.
QJsonObject job_json(JobKind kind, const QString &port, const QVector<ImageIdentity> &images,
                     const JobSummary &summary, int64_t durationMs, bool ok, const QString &serialNumber,
                     const QString &logPath);

class FlashReport : public QObject {
    Q_OBJECT
public:
    FlashReport(MasterThread &worker, const QString &logPath, bool json);

    // In a station: every line starts with `prefix`, the live line is `slot`
    // of the station's `lines` (none when null or not active), and the core's
    // texts of this job go to `screen` and the log by the worker's own routes
    // instead of the process-wide console. Before begin().
    void set_station(const QString &prefix, ConsoleSink screen, TerminalLine *lines = nullptr, int slot = 0);
    // Right before the job starts: prints the images, opens the log, takes the
    // core's console texts and, on a terminal, starts the live line.
    void begin(const QString &port, const JobSettings &job, const SerialRequest &request);
    // True when progress goes to the live line instead of one line per message.
    bool live() const { return line_ && line_->active(); }
    // In a station with live lines: shows the job's result on its line, which
    // keeps it; false elsewhere (the caller prints it).
    bool show_result(const QString &text);
    // After the worker has ended and the result line is out.
    void finish(bool ok, const SerialRequest &request);
    // The ticked images as begin() found them.
    const QVector<ImageIdentity> &images() const { return images_; }
    // This job's --json object, once finished.
    QJsonObject json() const { return json_object_; }
    // The route of this job's console texts (screen and log) for the front
    // end's own thread, in a station; empty alone.
    ConsoleSink console_route() const { return route_; }

private:
    void on_chip(int id);
    void on_status(int state, int status);
    void redraw();
    void put(const QString &text) const;
    void show(const QString &text);
    void keep();

    MasterThread &worker_;
    QString logPath_;
    bool json_;
    RunLog log_;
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
    QByteArray serialToWrite_;
    QString prefix_;
    bool station_ = false;
    ConsoleSink screen_;
    ConsoleSink route_;
    QJsonObject json_object_;
};

} // namespace torvane
