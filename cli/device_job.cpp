/*
 * Runs one device's download or serial-number job on a worker thread and turns its signals into
 * printed lines, a verdict, a log and a record. With records, begin_record() comes before start(),
 * which opens the log, begins the report and starts the worker or refuses the job. Both ways meet
 * in end_job(), which fixes the report's facts and waits in the event loop for the records'
 * answer; conclude() then prints the result and emits finished. The worker's thread shares the
 * request and the session with the event loop, so on_finish() waits for that thread to end before
 * it reads them.
 */
#include "device_job.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QThread>

#include <cstdio>
#include <cstring>
#include <memory>

#include "serial/port_io.h"
#include "serial/usb_latency.h"
#include "session/job_record.h"

namespace torvane {

namespace {

// A draw takes milliseconds; a store that has not answered in this long is
// taken for gone, and no number is written.
constexpr int kDrawAnswerMs = 60000;
// How often the event loop looks for the records' answer to a job's end.
constexpr int kEndPollMs = 20;
// A job's end on record after Control+C: the run is to end at once.
constexpr int kEndStoppedWaitMs = 1000;

// A serial-number job that got no answer: what the operator can check.
const char kNoAnswerHint[] = "the device did not answer: check that its firmware is running and that the line "
                             "is on the CM (a Master-only download leaves it on the Master)";

FILE *file_of(ConsoleStream stream) { return stream == ConsoleErr ? stderr : stdout; }

} // namespace

// The splitters are replaced, so a piece of a line held in one would be lost, and no lock is
// taken: call it before the worker can print.
void PrefixedLines::set_on_terminal(bool on)
{
    onTerminal_ = on;
    const auto ends = on ? LineSplitter::Ends::Newline : LineSplitter::Ends::NewlineOrReturn;
    for (LineSplitter &splitter : partial_)
        splitter = LineSplitter(ends);
}

void PrefixedLines::write_line_locked(ConsoleStream stream, const char *text, size_t len)
{
    if (stream == ConsoleOut && !echoOut_)
        return;
    QByteArray body(text, int(len));
    if (onTerminal_) {
        // Trailing returns go first, or the cut after the last one would leave nothing: 10%\r20%\r
        // becomes 10%\r20%, then 20%.
        while (body.endsWith('\r'))
            body.chop(1);
        body.remove(0, body.lastIndexOf('\r') + 1);
    } else if (body.trimmed().isEmpty()) {
        return;
    }
    // One stdio call per line: the other devices' threads print too.
    const QByteArray line = prefix_ + body + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), file_of(stream));
    std::fflush(file_of(stream));
}

// One lock spans the splitting and the writing, since the worker's thread and the job's own may
// both feed a partial line. The lambda runs with mutex_ held and must not call text() or flush(),
// which would lock it again.
void PrefixedLines::text(ConsoleStream stream, const char *text, size_t len)
{
    std::lock_guard<std::mutex> lock(mutex_);
    partial_[stream].feed(text, len, [&](const char *line, int n) { write_line_locked(stream, line, size_t(n)); });
}

void PrefixedLines::flush()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (ConsoleStream stream : {ConsoleOut, ConsoleErr}) {
        const QByteArray rest = partial_[stream].take_rest();
        if (!rest.isEmpty())
            write_line_locked(stream, rest.constData(), size_t(rest.size()));
    }
}

// Static because the constructor calls it from its initializer list, before the object is
// complete. toWrite stays null when the number is to come from the pool, as it is not known until
// choose_number() runs, and when the job writes none.
JobSetup DeviceJob::setup_of(const DeviceOptions &options, const JobSettings &job, const SerialRequest &request)
{
    const JobKind kind = job_kind(request);
    JobSetup setup;
    setup.kind = kind;
    setup.port = options.port;
    setup.runId = options.runId;
    setup.operatorName = options.operatorName;
    setup.station = options.station;
    setup.release = options.release;
    setup.serialFromPool = options.serialFromPool;
    setup.serialAfterDownload = job.SerialAfterDownload;
    setup.stoppedReason = QStringLiteral("stopped (Control+C)");
    if (!options.serialFromPool && (kind == JobKind::WriteSerial || job.SerialAfterDownload))
        setup.toWrite = serial_number_or_null(request);
    if (kind == JobKind::Download)
        setup.images = job_images(job, options.release);
    return setup;
}

// worker_ and session_ must exist before report_, which keeps references to the worker and to the
// session's log. The report prints a --json object only for a job without a prefix; in a station
// json() hands it out instead.
DeviceJob::DeviceJob(const DeviceOptions &options, const JobSettings &job, const SerialRequest &request,
                     CancelFlag &cancel)
    : options_(options), job_(job), request_(request), kind_(job_kind(request)), cancel_(cancel),
      lines_(options.prefix, !options.quiet),
      session_(std::make_unique<JobSession>(setup_of(options, job, request), cancel, options.recorder)),
      report_(worker_, session_->log(), options.logPath, options.json && options.prefix.isEmpty()),
      // The worker's, which a stop makes leap; the log keeps the plain clock.
      clock_(real_clock(), cancel)
{
    report_.set_release(options_.release);
    if (options_.hasPassword)
        worker_.set_boot_password(options_.password);
    std::memset(options_.password, 0, sizeof options_.password);
    if (options_.trace) {
        // Read before set_clock() below swaps in the cancellable clock, so t0 comes from the clock
        // the worker was built with.
        Clock &plain = worker_.clock();
        const int64_t t0 = plain.now_ms();
        const QByteArray prefix = options_.prefix.toUtf8();
        worker_.set_trace([t0, prefix, this](TraceDir dir, const uint8_t *data, int len, int64_t t_ms) {
            QByteArray line = prefix + QByteArray::number(qint64(t_ms - t0)).rightJustified(8) + " ms "
                              + (dir == TRACE_TX ? "TX" : "RX");
            // While the worker sends a secret, each transmitted byte shows as two stars: the
            // length stays readable, the value does not.
            const bool secret = dir == TRACE_TX && worker_.sending_secret();
            for (int i = 0; i < len; ++i)
                line += secret ? QByteArray(" **") : ' ' + QByteArray::number(data[i], 16).rightJustified(2, '0').toUpper();
            line += '\n';
            std::fputs(line.constData(), stderr);
        });
    }
    lines_.set_on_terminal(options_.lines && options_.lines->active());
    if (!options_.prefix.isEmpty())
        report_.set_station(
            options_.prefix, [this](ConsoleStream stream, const char *text, size_t len) { lines_.text(stream, text, len); },
            options_.lines, options_.slot);
    worker_.set_clock(&clock_);
    worker_.set_port_opener(cancellable_opener(cancel_));
    // The records' say on the number: only a job on record has one.
    if (options_.recorder && (kind_ == JobKind::WriteSerial || job_.SerialAfterDownload)) {
        // These hooks run on the worker's thread. With a pool the device's number is read first,
        // so choose_number() has the held number to pass to the session.
        SerialHooks hooks;
        hooks.readFirst = options_.serialFromPool;
        hooks.chooseNumber = [this](const SerialRequest *held, SerialRequest &r) { return choose_number(held, r); };
        hooks.stepBegins = [this] { return serial_step_begins(); };
        worker_.set_serial_hooks(std::move(hooks));
    } else if (job_.SerialAfterDownload) {
        SerialHooks hooks;
        hooks.stepBegins = [this] { return serial_step_begins(); };
        worker_.set_serial_hooks(std::move(hooks));
    }

    connect(&worker_, &GUI_Message::StatusSignal, this, [this](int state, int status) {
        session_->status(state);
        switch (state) {
        case Progress:
            if (!report_.live()) // on a terminal the live line shows it
                line(QString("Processing %1%").arg(status));
            break;
        case Failed: line("Failed"); break;
        case Erasing: line("Erasing"); break;
        case WaitReady: line(wait_ready_text(status)); break;
        default: break;
        }
    });
    // Direct, so the worker's thread stores the chip at once: phase_now() serves a run abandoned
    // at once, when a queued call could come too late. An id that is no processor resets it to -1.
    connect(&worker_, &GUI_Message::ChipIDSignal, this, [this](int id) {
        phaseNow_.store(is_processor(id) ? id : -1, std::memory_order_release);
    }, Qt::DirectConnection);
    connect(&worker_, &GUI_Message::ChipIDSignal, this, [this](int id) {
        session_->chip(id);
        if (is_processor(id))
            line(QString("Chip: %1").arg(processor_name(id)));
        else if (id == ChipDone)
            line(QLatin1String(session_->state_word()));
    });
    connect(&worker_, &GUI_Message::PopupMsgSignals, this, [this](char type, const char *text) {
        session_->popup(type);
        line(QString("%1: %2").arg(popup_title(type), QString::fromUtf8(text)));
    });
    // Queued behind the handlers of all earlier signals, so the session's tally is whole when
    // on_finish() reads it.
    connect(&worker_, &GUI_Message::ProcessFinishSignals, this, &DeviceJob::on_finish);
    endWait_.setInterval(kEndPollMs);
}

// The worker's thread uses clock_, report_ and session_, which are declared after worker_ and so
// destroyed before it; without this wait it could run on into dead members.
DeviceJob::~DeviceJob() { worker_.wait(); }

void DeviceJob::line(const QString &text)
{
    // One stdio call per line: the worker thread prints its own lines too.
    std::fputs((options_.prefix + text + '\n').toUtf8().constData(), stdout);
    std::fflush(stdout);
}

void DeviceJob::say(const QString &text)
{
    session_->say(text);
    // Through the console, so the run log has it too; in a station, through
    // this job's route, as its worker would. On the worker's thread the route
    // is installed already.
    const bool ownThread = QThread::currentThread() != &worker_;
    // Installed for this call only: the event loop's thread serves the station's other jobs too,
    // and a route left in place would put their texts under this job's prefix.
    if (ownThread)
        set_thread_console_route(report_.console_route());
    console_printf(ConsoleErr, "torvane-flash: %s\n", text.toLocal8Bit().constData());
    console_flush(ConsoleErr);
    if (ownThread)
        set_thread_console_route(nullptr);
}

void DeviceJob::result_line(bool ok)
{
    const QString text = QLatin1String(result_line_text(ok));
    if (!report_.show_result(text))
        line(text);
}

bool DeviceJob::begin_record(QString *why)
{
    return session_->begin_record(why);
}

// The log is opened before begin(), which takes its console route, and both come before the checks
// for a stop and for bad images, so a job refused here still has a log for its reasons.
void DeviceJob::start(const QVector<ImageFault> &imageFaults)
{
    report_.set_slot_name(options_.slotName);
    report_.set_run_id(options_.runId);
    session_->open_log(options_.logPath, QStringLiteral("torvane-flash"), worker_,
                       options_.serialFromPool ? QByteArray("from the pool") : session_->setup().toWrite.toUtf8());
    report_.begin(options_.port, request_, session_->setup().images);
    if (cancel_.cancelled()) {
        fail_unopened({QStringLiteral("stopped before the job began")});
        return;
    }
    if (imageFaults.isEmpty()) {
        // The worker is given request_ by pointer and leaves the device's reply in it, so the
        // event loop must not read it before on_finish() has waited for the thread.
        worker_.start_job(options_.port, kOpenBaud, &job_, &request_);
        return;
    }
    QStringList reasons;
    for (const ImageFault &fault : imageFaults)
        reasons << QString("%1 image %2: %3").arg(processor_name(fault.chip), fault.path, fault.reason);
    fail_unopened(reasons);
}

// No worker was started, so on_finish() never runs for such a job; the verdict is set here
// instead, and end_job() still reports it.
void DeviceJob::fail_unopened(const QStringList &reasons)
{
    session_->refuse();
    for (const QString &reason : reasons)
        say(reason);
    ok_ = false;
    end_job();
}

bool DeviceJob::serial_step_begins()
{
    report_.mark_serial_step();
    return !cancel_.cancelled();
}

// Holds up the worker's thread, with kDrawAnswerMs as the limit, while the session settles on a
// number. On a refusal the reason is said here and the request is left as it was.
bool DeviceJob::choose_number(const SerialRequest *held, SerialRequest &request)
{
    const JobSession::NumberChoice choice =
        session_->choose_number(held, serial_number_of(request), options_.replaceSerial, kDrawAnswerMs);
    if (!choice.ok) {
        say(choice.line);
        return false;
    }
    if (options_.serialFromPool) {
        const QString text = "Serial number from the pool: " + choice.number;
        line(text);
        report_.log_line(text);
        const QByteArray bytes = choice.number.toLocal8Bit();
        request.SerialLength = bytes.size();
        std::memcpy(request.SerialBuffer, bytes.constData(), size_t(bytes.size()));
    }
    return true;
}

void DeviceJob::on_finish()
{
    // The finish signal can arrive while the thread is still leaving its run; after the wait its
    // results and request_ can be read without a lock.
    worker_.wait();
    lines_.flush();
    const bool stopped = session_->stopped();
    const SerialWriteEnd end = worker_.serialWriteEnd;
    ok_ = session_->ok(request_);
    // A device that answered nothing: the likely reasons, once, on stderr.
    const bool portOpened = !session_->failure_seen() || kind_ == JobKind::Download;
    // Silence is no answer at all, or a number sent without a reply. NotReady is kept apart, as it
    // gets a message of its own below.
    const bool silent = end == SerialWriteEnd::NoAnswer || (end == SerialWriteEnd::Sent && !request_.ReplyReceived);
    if (kind_ == JobKind::ReadSerial) {
        line(ok_ ? "Serial number: " + serial_number_of(request_) : QString("Read serial fail"));
        if (!stopped && portOpened && !request_.ReplyReceived)
            say(QString::fromLatin1(kNoAnswerHint));
    } else if (kind_ == JobKind::WriteSerial) {
        // No line when the port failed: its error box said it.
        if (request_.WriteRequest) {
            line(QLatin1String(write_serial_text(ok_)));
            if (!stopped && silent)
                say(QString::fromLatin1(kNoAnswerHint));
        }
    } else {
        // Judged from the failures seen, not from ok_, which also covers the serial number: a good
        // download with a failed write prints the download's success line, then the write's
        // failure.
        const bool downloaded = !session_->failure_seen();
        if (!downloaded && !stopped && worker_.line_gone())
            say(gone_text(report_.summary()));
        if (downloaded && session_->chip_seen())
            line(QLatin1String(kDownloadOkText));
        if (job_.SerialAfterDownload && downloaded) {
            line(QLatin1String(write_serial_text(ok_)));
            if (end == SerialWriteEnd::NotReady)
                say(QStringLiteral("the firmware did not answer in %1 s after the download: no serial number written")
                        .arg(kReadyWindowMs / 1000));
            else if (silent)
                say(QStringLiteral("the device did not answer after the download: no serial number written"));
        }
    }
    end_job();
}

void DeviceJob::end_job()
{
    SerialFacts serial;
    if (kind_ == JobKind::ReadSerial)
        serial.number = ok_ ? serial_number_of(request_) : QString();
    else if (options_.serialFromPool)
        serial.number = session_->sent().isEmpty() ? QString() : session_->sent();
    else if (kind_ == JobKind::WriteSerial || job_.SerialAfterDownload)
        serial.number = session_->setup().toWrite;
    serial.before = session_->held_before().isEmpty() ? QString() : session_->held_before();
    if (worker_.heardBack.ReplyReceived)
        serial.after = serial_number_or_null(worker_.heardBack);
    // True only for a number written after a download; a job that is itself a serial write leaves
    // it false.
    serial.written = kind_ == JobKind::Download && job_.SerialAfterDownload && ok_;
    // The report must be concluded before finish_record(): facts_of_end() takes the record's facts
    // from its JSON object.
    report_.conclude(ok_, serial, options_.runId);
    if (!session_->on_record()) {
        // From the event loop, as a job that ran ends: never inside start().
        QTimer::singleShot(0, this, [this] { conclude(true, QString()); });
        return;
    }
    // Only a ticket comes back; the answer is looked for on each timer tick, so the event loop
    // stays free for the other devices.
    endTicket_ = session_->finish_record(facts_of_end(), ok_, worker_.line_gone());
    auto waited = std::make_shared<QElapsedTimer>();
    waited->start();
    connect(&endWait_, &QTimer::timeout, this, [this, waited] {
        Recorder::Answer answer;
        if (options_.recorder->answered(endTicket_, &answer)) {
            endWait_.stop();
            conclude(answer.status == RecordsStatus::Ok, answer.why);
            return;
        }
        // Chosen afresh on each tick, while the time runs from the start of the wait: after a stop
        // the limit is 1000 ms, so a job that has waited 1500 ms by then gives up on its next
        // tick.
        const int limit = cancel_.cancelled() ? kEndStoppedWaitMs : kRecordsCallWaitMs;
        if (waited->elapsed() < limit)
            return;
        endWait_.stop();
        options_.recorder->set_stalled();
        conclude(false, QStringLiteral("the store did not answer in %1 s").arg(limit / 1000));
    });
    endWait_.start();
}

// The order matters: ok_ is settled before the result line is printed, the report puts the final
// result into its object, and only then is endJson_ copied, so other threads get the same verdict.
// finished comes last, when everything can be read.
void DeviceJob::conclude(bool recorded, const QString &why)
{
    if (!recorded) {
        // No programmed device without its record: the job is failed.
        const bool programmed = ok_ && kind_ != JobKind::ReadSerial;
        say(QStringLiteral("records: %1 not on record in %2: %3")
                .arg(programmed ? QStringLiteral("the device is programmed but its job is") : QStringLiteral("the job is"),
                     options_.recorder ? options_.recorder->store() : QString(), why));
        ok_ = false;
    }
    result_line(ok_);
    const SerialFacts serial = report_.serial();
    session_->finish_log(ok_, serial.number, serial.written);
    report_.finish(ok_);
    {
        std::lock_guard<std::mutex> lock(endMutex_);
        endJson_ = report_.json();
    }
    emit finished(ok_);
}

JobEndFacts DeviceJob::facts_of_end() const
{
    // What --json says of the job is what the record keeps.
    const QJsonObject o = report_.json();
    JobEndFacts facts;
    facts.summary = report_.summary();
    facts.durationMs = qint64(o["duration_ms"].toDouble(-1));
    facts.serialNumber = o["serial_number"].toString();
    facts.serialBefore = o["serial_before"].toString();
    facts.serialAfter = o["serial_after"].toString();
    facts.logPath = o["log"].isString() ? o["log"].toString() : QString();
    return facts;
}

QString DeviceJob::reason() const { return session_->reason(report_.summary(), ok_, worker_.line_gone()); }

// Prefers the words of the first failed phase. A job that never opened its port or lost its line
// skips the phases and takes the session's reason, as does one with no failed phase.
QString DeviceJob::brief_reason() const
{
    if (ok_)
        return QString();
    if (session_->stopped())
        return reason();
    QString why;
    const JobSummary summary = report_.summary();
    for (const PhaseRecord &phase : summary.phases) {
        if (!phase.failed || session_->unopened() || worker_.line_gone())
            continue;
        why = phase_reason(phase);
        // The phase's own words need no processor; a percentage or a wait does.
        if (why != phase.popup && why != phase.lastErr && why != phase.lastOut)
            why = QStringLiteral("%1 %2").arg(QLatin1String(processor_name(phase.chip)), why);
        break;
    }
    if (why.isEmpty())
        why = reason();
    why = why.trimmed();
    // One closing full stop is dropped but an ellipsis is kept: "Write error." loses its dot,
    // "Waiting..." stays.
    if (why.endsWith(QLatin1Char('.')) && !why.endsWith(QLatin1String("..")))
        why.chop(1);
    return why;
}

QString DeviceJob::phase_now() const
{
    const int chip = phaseNow_.load(std::memory_order_acquire);
    return chip < 0 ? QString() : QString::fromLatin1(processor_name(chip));
}

// endJson_ is empty until conclude() fills it, so an unfinished job falls through to the report's
// own account. The lock is let go before that call.
QJsonObject DeviceJob::json_so_far() const
{
    {
        std::lock_guard<std::mutex> lock(endMutex_);
        if (!endJson_.isEmpty())
            return endJson_;
    }
    return report_.json_so_far();
}

} // namespace torvane
