/*
 * Keeps one job's log in memory and, when a path is given, in a file, and gathers per processor
 * phase what explains a failure. Worker signals and the console and latency sinks deliver entries,
 * each stamped against the time begin() took and added to two lists: all_ for lines(), pending_
 * for the file. A timer, finish() and the destructor move pending_ to disk. mutex_ guards the
 * lists, the open console lines and the summary; file_ is written outside it. begin() has to come
 * first, as it sets the zero of the stamps.
 */
#include "run_log.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <cstdio>

#include "serial/console.h"
#include "serial/usb_latency.h"

namespace torvane {

namespace {

// new_run_log_path builds names from these two and trim_run_logs finds them by the same pair, so a
// change leaves logs under the old names untrimmed.
const char kLogPrefix[] = "run-";
const char kLogSuffix[] = ".log";
// Hashing reads the file in pieces, so a big image never sits in memory twice.
constexpr qint64 kHashChunkBytes = 64 * 1024;

QString local_time_with_offset()
{
    // ISO text of a plain local time carries no offset; converting to a fixed offset makes Qt
    // print it, such as +02:00.
    const QDateTime now = QDateTime::currentDateTime();
    return now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

// The number is padded to 8 places so the columns line up: 1234 gives four spaces before it inside
// the bracket.
QString stamp(int64_t ms) { return QStringLiteral("[%1 ms] ").arg(qint64(ms), 8); }

const char *state_name(int state)
{
    switch (state) {
    case Progress: return "Progress";
    case Failed: return "Failed";
    case Erasing: return "Erasing";
    case WaitReady: return "WaitReady";
    default: return "unknown state";
    }
}

} // namespace

// On failure the result has its error set and readable is not turned on. An empty file is
// readable, with size 0 and the hash of no bytes.
ImageIdentity identify_image(int chip, const QString &path)
{
    ImageIdentity id;
    id.chip = chip;
    id.path = path;
    if (path.isEmpty()) {
        id.error = QStringLiteral("no file chosen");
        return id;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        id.error = file.errorString();
        return id;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 total = 0;
    while (!file.atEnd()) {
        const QByteArray piece = file.read(kHashChunkBytes);
        // An empty piece means either a read error, which discards the partial hash, or an end
        // that atEnd() did not announce, which must leave the loop or it would spin.
        if (piece.isEmpty() && file.error() != QFileDevice::NoError) {
            id.error = file.errorString();
            return id;
        }
        if (piece.isEmpty())
            break;
        hash.addData(piece);
        // The size is the count of bytes hashed, so size and hash describe the same content even
        // if the file changes meanwhile.
        total += piece.size();
    }
    id.readable = true;
    id.size = total;
    id.sha256 = hash.result().toHex();
    return id;
}

QVector<ImageIdentity> identify_images(const JobSettings &job)
{
    QVector<ImageIdentity> out;
    if (job.MasterEnable)
        out << identify_image(ChipMaster, job.MasterPath);
    if (job.CMEnable)
        out << identify_image(ChipCM, job.CMPath);
    if (job.DSPEnable)
        out << identify_image(ChipDSP, job.DSPPath);
    return out;
}

QString release_line(const ReleaseFacts &release)
{
    return QStringLiteral("Release: %1 %2, bundle %3").arg(release.name, release.version, release.bundle);
}

QString image_line(const ImageIdentity &image)
{
    const QString name = QString::fromLatin1(processor_name(image.chip));
    if (!image.readable)
        return QStringLiteral("%1: %2: cannot be read (%3)").arg(name, image.path, image.error);
    return QStringLiteral("%1: %2, %3 bytes, SHA-256 %4")
        .arg(name, QFileInfo(image.path).absoluteFilePath())
        .arg(image.size)
        .arg(QString::fromLatin1(image.sha256));
}

// A failed job shows "none" whatever number is passed in. A download gets no line here.
QStringList serial_result_lines(JobKind kind, bool ok, const QString &serialNumber)
{
    const QString shown = ok ? serialNumber : QStringLiteral("none");
    if (kind == JobKind::ReadSerial)
        return {QStringLiteral("Serial number read: %1").arg(shown)};
    if (kind == JobKind::WriteSerial)
        return {QStringLiteral("Serial number written: %1").arg(shown)};
    return {};
}

// Picks the most telling cause first: the error popup, then the last stderr line, then the last
// stdout line, then the percentage reached, and last the wait that got no answer. A phase that did
// not fail has no reason, even if it printed errors.
QString phase_reason(const PhaseRecord &phase)
{
    if (!phase.failed)
        return QString();
    if (!phase.popup.isEmpty())
        return phase.popup;
    if (!phase.lastErr.isEmpty())
        return phase.lastErr;
    if (!phase.lastOut.isEmpty())
        return phase.lastOut;
    if (phase.lastPercent >= 0)
        return QStringLiteral("failed at %1%").arg(phase.lastPercent);
    // For the CM phase this reads "Wait for CM Ready... no answer".
    if (phase.lastState == WaitReady)
        return QStringLiteral("%1 no answer").arg(QLatin1String(wait_ready_text(phase.chip)));
    return QStringLiteral("failed");
}

// Only sets the timer up; begin() starts it. The timer needs a running event loop, and until it
// fires, entries wait in pending_.
RunLog::RunLog(Clock &clock, QObject *parent) : QObject(parent), clock_(clock)
{
    flushTimer_.setInterval(kRunLogFlushMs);
    connect(&flushTimer_, &QTimer::timeout, this, &RunLog::flush_to_file);
}

RunLog::~RunLog()
{
    // The sinks call into this object, so they must be gone before its members are. A log that was
    // finished has already cleared them.
    if (capturing_) {
        set_console_sink(nullptr);
        set_latency_sink(nullptr);
    }
    // Saves what is still pending when finish() was never called; such a log has no result line.
    flush_to_file();
}

void RunLog::begin(const QString &path, const QString &tool, const QString &port, JobKind kind,
                   const QVector<ImageIdentity> &images, const QByteArray &serialToWrite)
{
    startMs_ = clock_.now_ms();
    path_ = path;
    kind_ = kind;
    QStringList head;
    head << QStringLiteral("Torvane run log")
         << QStringLiteral("Start: %1").arg(local_time_with_offset())
         << QStringLiteral("Tool: %1 %2").arg(tool, QStringLiteral(TORVANE_VERSION))
         << QStringLiteral("Port: %1").arg(port)
         << QStringLiteral("Job: %1").arg(QString::fromLatin1(job_kind_name(kind)));
    // release_ is read here, so it has to be set before begin() for the line to appear.
    if (release_.known())
        head << release_line(release_);
    for (const ImageIdentity &image : images)
        head << QStringLiteral("Image ") + image_line(image);
    // A download may write a number after it, too.
    if (kind == JobKind::WriteSerial || !serialToWrite.isEmpty())
        head << QStringLiteral("Serial number to write: %1").arg(QString::fromUtf8(serialToWrite));
    head << QStringLiteral("Entries: [time since start] msg worker message | out, err console text "
                           "(out~, err~: a line that goes on in a later entry) | port the port as opened");

    // An empty path means no file: the lines are kept for lines() only. A file that cannot be
    // opened gives one warning and the job goes on in the same way.
    if (!path.isEmpty()) {
        file_.setFileName(path);
        if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            warned_ = true;
            std::fprintf(stderr, "Run log not written: %s: %s\n", qPrintable(path), qPrintable(file_.errorString()));
            std::fflush(stderr);
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all_ = head;
    }
    // The head goes straight to the file instead of through pending_, so it is there before the
    // first timer tick and is not written twice.
    write_now(head);
    flushTimer_.start();
}

void RunLog::attach(GUI_Message &worker)
{
    // Direct: the entry is stamped when the worker sends, not when a busy
    // window gets round to it.
    connect(&worker, &GUI_Message::ChipIDSignal, this, [this](int id) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const int64_t now = clock_.now_ms() - startMs_;
            // Any chip id ends the phase before it. With Master at 100 ms and CM at 900 ms, Master
            // gets end 900 and CM start 900; ChipDone then ends CM and opens nothing.
            if (!summary_.phases.isEmpty() && summary_.phases.last().endMs < 0)
                summary_.phases.last().endMs = now;
            if (is_processor(id)) {
                PhaseRecord phase;
                phase.chip = id;
                phase.startMs = now;
                summary_.phases << phase;
                summary_.chipSeen = true;
            }
        }
        add_entry(QStringLiteral("ChipIDSignal(%1) %2")
                      .arg(id)
                      .arg(id == ChipDone ? QStringLiteral("done") : QString::fromLatin1(processor_name(id))));
    }, Qt::DirectConnection);
    connect(&worker, &GUI_Message::StatusSignal, this, [this](int state, int status) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            PhaseRecord *phase = summary_.phases.isEmpty() ? nullptr : &summary_.phases.last();
            if (state_fails_job(state)) {
                summary_.failed = true;
                if (phase)
                    phase->failed = true;
            } else if (phase) {
                // Failed does not reach this branch, so lastState keeps what the phase was doing
                // when it failed, and phase_reason() can still recognise a WaitReady.
                phase->lastState = state;
                if (state == Progress)
                    phase->lastPercent = status;
            }
        }
        QString text = QStringLiteral("StatusSignal(%1, %2) %3").arg(state).arg(status).arg(QLatin1String(state_name(state)));
        if (state == WaitReady)
            text += QStringLiteral(" \"%1\"").arg(QLatin1String(wait_ready_text(status)));
        add_entry(text);
    }, Qt::DirectConnection);
    connect(&worker, &GUI_Message::PopupMsgSignals, this, [this](char type, const char *text) {
        if (popup_fails_job(type)) {
            std::lock_guard<std::mutex> lock(mutex_);
            summary_.failed = true;
            const QString said = QString::fromUtf8(text ? text : "");
            // An error popup fails the job in either case, but it is blamed on a processor only
            // while that processor's phase is open.
            if (PhaseRecord *phase = open_phase_locked()) {
                phase->failed = true;
                phase->popup = said;
            } else {
                summary_.otherReason = said;
            }
        }
        add_entry(QStringLiteral("PopupMsgSignals(%1) %2: %3")
                      .arg(int(type))
                      .arg(QLatin1String(popup_title(type)), QString::fromUtf8(text ? text : "")));
    }, Qt::DirectConnection);
    connect(&worker, &GUI_Message::ProcessFinishSignals, this, [this] {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            summary_.finished = true;
            // Ends a phase that no later chip id has closed; an end already set is kept.
            if (!summary_.phases.isEmpty() && summary_.phases.last().endMs < 0)
                summary_.phases.last().endMs = clock_.now_ms() - startMs_;
        }
        add_entry(QStringLiteral("ProcessFinishSignals()"));
    }, Qt::DirectConnection);
}

// Installs sinks that hold this object. capturing_ records that finish() or the destructor has to
// remove them.
void RunLog::capture_console()
{
    capturing_ = true;
    set_console_sink([this](ConsoleStream stream, const char *text, size_t len) { add_console(stream, text, len); });
    set_latency_sink([this](const LatencyRequest &request) { add_port_entry(latency_entry(request)); });
}

// For a caller that passes the output on itself. The returned function holds this object and
// capturing_ stays unset, so the caller must stop using it before the log is destroyed.
ConsoleSink RunLog::console_route()
{
    return [this](ConsoleStream stream, const char *text, size_t len) { add_console(stream, text, len); };
}

LatencySink RunLog::latency_route()
{
    return [this](const LatencyRequest &request) { add_port_entry(latency_entry(request)); };
}

QString latency_entry(const LatencyRequest &request)
{
    // An empty tty means there was no timer to report. A negative time reads "unknown", so -1
    // before and 1 after gives "unknown before, 1 ms after".
    if (request.tty.empty())
        return QStringLiteral("latency timer: none");
    const auto ms = [](int v) { return v >= 0 ? QStringLiteral("%1 ms").arg(v) : QStringLiteral("unknown"); };
    return QStringLiteral("latency timer of %1: %2 before, %3 after")
        .arg(QString::fromStdString(request.tty), ms(request.beforeMs), ms(request.afterMs));
}

void RunLog::add_entry(const QString &text) { add_kind_entry(QStringLiteral("msg  "), text); }

void RunLog::add_port_entry(const QString &text) { add_kind_entry(QStringLiteral("port "), text); }

// The kinds are padded to five characters, like the console ones, so the texts start in one
// column.
void RunLog::add_kind_entry(const QString &kind, const QString &text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Stamped under the lock, so two threads cannot append their entries in the reverse order of
    // their stamps.
    const QString st = stamp(clock_.now_ms() - startMs_);
    // A console line still open is cut here, so the entries keep the order in
    // which the texts were written.
    cut_partial_locked(ConsoleOut, st);
    cut_partial_locked(ConsoleErr, st);
    append_locked(st + kind + text);
}

void RunLog::add_console(int stream, const char *text, size_t len)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const QString st = stamp(clock_.now_ms() - startMs_);
    // Only the other stream's open line is cut; this stream may be about to complete its own. If
    // "abc" waits on out and "x" with a newline comes on err, the log gets "out~ abc", then "err
    // x".
    cut_partial_locked(stream == ConsoleErr ? ConsoleOut : ConsoleErr, st);
    // Runs inside feed() with mutex_ held, so it may use only the _locked helpers. A line that
    // came in pieces carries the stamp of the piece that ended it.
    partial_[stream].feed(text, len, [&](const char *bytes, int n) {
        const QString line = QString::fromUtf8(bytes, n);
        append_locked(st + (stream == ConsoleErr ? QStringLiteral("err  ") : QStringLiteral("out  ")) + line);
        // Blank lines are logged but must not replace a useful last line as the failure reason.
        if (line.trimmed().isEmpty())
            return;
        PhaseRecord *phase = open_phase_locked();
        // The latest line wins. Outside a phase, stderr still serves as the job's reason, while
        // stdout is only logged.
        if (stream == ConsoleErr)
            (phase ? phase->lastErr : summary_.otherReason) = line;
        else if (phase)
            phase->lastOut = line;
    });
}

// Null before the first phase, after the last one has ended and once the serial step has begun.
// The caller holds mutex_, and the pointer is good only until the lock is released or a phase is
// added.
PhaseRecord *RunLog::open_phase_locked()
{
    if (serialStep_ || summary_.phases.isEmpty() || summary_.phases.last().endMs >= 0)
        return nullptr;
    return &summary_.phases.last();
}

void RunLog::mark_serial_step()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Ends the last processor's phase now, so the time and errors of the serial step are not
    // charged to it. A ChipDone that follows finds the end set and leaves it.
    if (PhaseRecord *phase = open_phase_locked())
        phase->endMs = clock_.now_ms() - startMs_;
    serialStep_ = true;
}

// The caller holds mutex_. Both lists get the line: pending_ is emptied by each flush, all_ keeps
// the whole log.
void RunLog::append_locked(const QString &line)
{
    pending_ << line;
    all_ << line;
}

// Logs an unfinished line with the ~ mark and takes it out of the splitter, so the rest of that
// line later becomes an entry of its own. The caller holds mutex_.
void RunLog::cut_partial_locked(int stream, const QString &stamped)
{
    if (!partial_[stream].has_rest())
        return;
    append_locked(stamped + (stream == ConsoleErr ? QStringLiteral("err~ ") : QStringLiteral("out~ "))
                  + QString::fromUtf8(partial_[stream].take_rest()));
}

void RunLog::finish(bool ok, const QStringList &resultLines, const QString &stopReason)
{
    // The sinks go first, so that captured console text cannot land behind the result lines.
    if (capturing_) {
        set_console_sink(nullptr);
        set_latency_sink(nullptr);
        capturing_ = false;
    }
    flushTimer_.stop();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const QString st = stamp(clock_.now_ms() - startMs_);
        // Text without a final newline would otherwise be lost, as nothing more will complete it.
        cut_partial_locked(ConsoleOut, st);
        cut_partial_locked(ConsoleErr, st);
        QStringList tail;
        for (const PhaseRecord &phase : summary_.phases)
            tail << QStringLiteral("Processor %1: %2, %3 ms")
                        .arg(QLatin1String(processor_name(phase.chip)),
                             phase.failed ? (stopReason.isEmpty() ? QStringLiteral("FAIL") : QStringLiteral("STOPPED"))
                                          : QStringLiteral("OK"))
                        .arg(qint64((phase.endMs >= 0 ? phase.endMs : clock_.now_ms() - startMs_) - phase.startMs));
        // The phases come before the caller's lines, then the stop reason, the duration and the
        // verdict, which has to stay the last line.
        tail << resultLines;
        if (!stopReason.isEmpty())
            tail << QStringLiteral("Stopped: %1").arg(stopReason);
        tail << QStringLiteral("Duration: %1 ms").arg(qint64(clock_.now_ms() - startMs_))
             << QLatin1String(result_line_text(ok));
        pending_ << tail;
        all_ << tail;
    }
    flush_to_file();
    if (file_.isOpen())
        file_.close();
}

JobSummary RunLog::summary() const
{
    // Returns a copy made under the lock, so the caller can read it while the worker goes on.
    std::lock_guard<std::mutex> lock(mutex_);
    return summary_;
}

QStringList RunLog::lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return all_;
}

int64_t RunLog::elapsed_ms() const { return clock_.now_ms() - startMs_; }

void RunLog::flush_to_file()
{
    QStringList lines;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The swap keeps the lock short: the disk is written after it is released, so a slow disk
        // does not hold up the worker's signals.
        lines.swap(pending_);
    }
    write_now(lines);
}

void RunLog::write_now(const QStringList &lines)
{
    if (!file_.isOpen() || lines.isEmpty())
        return;
    QByteArray bytes;
    for (const QString &l : lines) {
        bytes += l.toUtf8();
        bytes += '\n';
    }
    // A short write counts as a failure too. The flush hands each batch to the system, so it
    // outlives a crash of this process.
    if (file_.write(bytes) != bytes.size() || !file_.flush()) {
        if (!warned_) {
            warned_ = true;
            std::fprintf(stderr, "Run log not written: %s: %s\n", qPrintable(path_), qPrintable(file_.errorString()));
            std::fflush(stderr);
        }
        // Closing makes later calls return at the isOpen() check, so a full disk costs one warning
        // and not one per tick. The log in memory goes on.
        file_.close();
    }
}

QString new_run_log_path(const QString &dir)
{
    const QString base = QLatin1String(kLogPrefix)
                         + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    QString path = QDir(dir).filePath(base + QLatin1String(kLogSuffix));
    // The first name has no counter; if it is taken, -2 is tried, then -3, until a name is free.
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = QDir(dir).filePath(QStringLiteral("%1-%2%3").arg(base).arg(n).arg(QLatin1String(kLogSuffix)));
    return path;
}

void trim_run_logs(const QString &dir, int keep)
{
    QDir d(dir);
    // Names carry the start time, so name order is age order whatever the
    // file times say (a copied folder keeps its order).
    const QStringList names = d.entryList({QLatin1String(kLogPrefix) + QLatin1String("*") + QLatin1String(kLogSuffix)},
                                          QDir::Files, QDir::Name);
    // Deletes from the oldest end until keep are left: of 12 logs with keep 10, indexes 0 and 1
    // go. With keep or fewer logs, nothing is removed.
    for (int i = 0; i + keep < names.size(); ++i)
        d.remove(names.at(i));
}

} // namespace torvane
