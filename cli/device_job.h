// One device's job in torvane-flash: its worker, report and lines. Alone it
// prints as the tool always has; in a station (several ports at once) every
// line it prints, the core's console texts and the trace included, starts with
// its port, and no line ever holds another device's text.
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <mutex>

#include "cli/flash_report.h"
#include "cli/recorder.h"
#include "worker/cancel.h"
#include "worker/image_check.h"
#include "worker/master_thread.h"

namespace torvane {

// Whole lines, each with one prefix, out of texts that come in pieces from
// the worker's thread: a line reaches stdout or stderr in one write once it ends.
class PrefixedLines {
public:
    PrefixedLines(const QString &prefix, bool echoOut) : prefix_(prefix.toUtf8()), echoOut_(echoOut) {}
    // On a terminal a carriage return would put a line's text over its prefix:
    // the prefix then leads what the terminal would show, the last text the
    // line's carriage returns leave.
    void set_on_terminal(bool on) { onTerminal_ = on; }
    void text(ConsoleStream stream, const char *text, size_t len);
    // A console line left without its newline, as a line of its own.
    void flush();

private:
    void write_line_locked(ConsoleStream stream, const char *text, size_t len);

    QByteArray prefix_;
    bool echoOut_;
    bool onTerminal_ = false;
    std::mutex mutex_;
    QByteArray partial_[3]; // by ConsoleStream
};

struct DeviceOptions {
    QString port;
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
    bool serialFromPool = false;  // a write of the pool's next number
};

class DeviceJob : public QObject {
    Q_OBJECT
public:
    DeviceJob(const DeviceOptions &options, const JobSettings &job, const SerialRequest &request, CancelFlag &cancel);
    ~DeviceJob() override;

    // Starts the worker (after drawing its serial number from the pool);
    // false when a bad image ended the job before its port was opened (its
    // lines and log are out; finished is not sent).
    bool start(const QVector<ImageFault> &imageFaults);
    bool ok() const { return ok_; }
    QJsonObject json() const { return report_.json(); }

signals:
    void finished(bool ok);

private:
    void line(const QString &text);
    // Ends a job that never opened its port: the reasons on stderr (and in its
    // log), then its result.
    void fail_unopened(const QStringList &reasons);
    void on_drawn(const QString &number, const QString &why);
    void result_line(bool ok);
    void on_finish();
    void record_start();
    void record_end();

    DeviceOptions options_;
    JobSettings job_;
    SerialRequest request_;
    JobKind kind_;
    CancelFlag &cancel_;
    PrefixedLines lines_;
    MasterThread worker_;
    FlashReport report_;
    CancellableClock clock_;
    bool failed_ = false;   // a Failed state or an error popup came
    bool chipSeen_ = false; // a processor phase began
    bool ok_ = false;
    int recordHandle_ = 0;
    QDateTime startedAt_;
    QString drawn_; // the pool's number for this device; empty none
    QTimer drawWait_; // looks for the draw's answer, a stop and the store's silence
};

} // namespace torvane
