#include "device_job.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QThread>

#include <cstdio>
#include <cstring>
#include <memory>

#include "bundle/bundle.h"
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

QString text_or_null(const SerialRequest &request)
{
    const QString number = serial_number_of(request);
    return number.isEmpty() ? QString() : number;
}

FILE *file_of(ConsoleStream stream) { return stream == ConsoleErr ? stderr : stdout; }

} // namespace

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

DeviceJob::DeviceJob(const DeviceOptions &options, const JobSettings &job, const SerialRequest &request,
                     CancelFlag &cancel)
    : options_(options), job_(job), request_(request), kind_(job_kind(request)), cancel_(cancel),
      lines_(options.prefix, !options.quiet), report_(worker_, options.logPath, options.json && options.prefix.isEmpty()),
      // After the report took the plain clock: a stopped job's leaping clock
      // must not reach the log's stamps and durations.
      clock_(real_clock(), cancel)
{
    report_.set_release(options_.release);
    if (options_.hasPassword)
        worker_.set_boot_password(options_.password);
    std::memset(options_.password, 0, sizeof options_.password);
    if (options_.trace) {
        Clock &plain = worker_.clock();
        const int64_t t0 = plain.now_ms();
        const QByteArray prefix = options_.prefix.toUtf8();
        worker_.set_trace([t0, prefix, this](TraceDir dir, const uint8_t *data, int len, int64_t t_ms) {
            QByteArray line = prefix + QByteArray::number(qint64(t_ms - t0)).rightJustified(8) + " ms "
                              + (dir == TRACE_TX ? "TX" : "RX");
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
        if (state_fails_job(state))
            failed_ = true;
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
    connect(&worker_, &GUI_Message::ChipIDSignal, this, [this](int id) {
        phaseNow_.store(is_processor(id) ? id : -1, std::memory_order_release);
    }, Qt::DirectConnection);
    connect(&worker_, &GUI_Message::ChipIDSignal, this, [this](int id) {
        if (is_processor(id)) {
            chipSeen_ = true;
            line(QString("Chip: %1").arg(processor_name(id)));
        } else if (id == ChipDone) {
            // A stop in the tail fails no phase, yet the job failed.
            line(failed_ || cancel_.cancelled() ? "Fail" : "Ready");
        }
    });
    connect(&worker_, &GUI_Message::PopupMsgSignals, this, [this](char type, const char *text) {
        if (popup_fails_job(type))
            failed_ = true;
        line(QString("%1: %2").arg(popup_title(type), QString::fromUtf8(text)));
    });
    connect(&worker_, &GUI_Message::ProcessFinishSignals, this, &DeviceJob::on_finish);
    endWait_.setInterval(kEndPollMs);
    if (!options_.serialFromPool && (kind_ == JobKind::WriteSerial || job_.SerialAfterDownload))
        toWrite_ = text_or_null(request_);
}

DeviceJob::~DeviceJob() { worker_.wait(); }

void DeviceJob::line(const QString &text)
{
    // One stdio call per line: the worker thread prints its own lines too.
    std::fputs((options_.prefix + text + '\n').toUtf8().constData(), stdout);
    std::fflush(stdout);
}

void DeviceJob::say(const QString &text)
{
    said_ << text;
    // Through the console, so the run log has it too; in a station, through
    // this job's route, as its worker would. On the worker's thread the route
    // is installed already.
    const bool ownThread = QThread::currentThread() != &worker_;
    if (ownThread)
        set_thread_console_route(report_.console_route());
    console_printf(ConsoleErr, "torvane-flash: %s\n", text.toLocal8Bit().constData());
    console_flush(ConsoleErr);
    if (ownThread)
        set_thread_console_route(nullptr);
}

void DeviceJob::result_line(bool ok)
{
    const QString text = ok ? QStringLiteral("Result: OK") : QStringLiteral("Result: FAIL");
    if (!report_.show_result(text))
        line(text);
}

bool DeviceJob::begin_record(QString *why)
{
    startedAt_ = QDateTime::currentDateTimeUtc();
    if (kind_ == JobKind::Download)
        images_ = identify_images(job_);
    // A bundle's images are named by the bundle, not by the private copies sent.
    if (options_.release.known())
        for (ImageIdentity &image : images_)
            image.path = bundle_image_name(options_.release.bundle, image.chip);
    if (!options_.recorder)
        return true;
    JobStart start;
    start.kind = kind_;
    start.runId = options_.runId;
    start.operatorName = options_.operatorName;
    start.station = options_.station;
    start.port = options_.port;
    start.releaseName = options_.release.known() ? options_.release.name : QString();
    start.releaseVersion = options_.release.known() ? options_.release.version : QString();
    if (!options_.serialFromPool)
        start.serialNumber = text_or_null(request_);
    start.images = images_;
    start.startedAt = startedAt_;
    const JobRecord r = start_record(start);
    Recorder::Answer answer;
    switch (options_.recorder->begin(r, cancel_, &recordHandle_, &answer)) {
    case Recorder::Wait::Stopped: *why = QStringLiteral("stopped before the job was on record"); break;
    case Recorder::Wait::TimedOut:
        *why = QStringLiteral("the store did not answer in %1 s").arg(kRecordsCallWaitMs / 1000);
        break;
    case Recorder::Wait::Answered:
        if (answer.status == RecordsStatus::Ok)
            return true;
        *why = answer.why;
        break;
    }
    recordHandle_ = 0;
    return false;
}

void DeviceJob::start(const QVector<ImageFault> &imageFaults)
{
    // Without records nothing was begun: the images are identified here.
    if (startedAt_.isNull()) {
        QString unused;
        begin_record(&unused);
    }
    report_.set_slot_name(options_.slotName);
    report_.set_run_id(options_.runId);
    report_.begin(options_.port, request_, images_,
                  options_.serialFromPool ? QByteArray("from the pool") : toWrite_.toUtf8());
    if (cancel_.cancelled()) {
        fail_unopened({QStringLiteral("stopped before the job began")});
        return;
    }
    if (imageFaults.isEmpty()) {
        worker_.start_job(options_.port, kOpenBaud, &job_, &request_);
        return;
    }
    QStringList reasons;
    for (const ImageFault &fault : imageFaults)
        reasons << QString("%1 image %2: %3").arg(processor_name(fault.chip), fault.path, fault.reason);
    fail_unopened(reasons);
}

void DeviceJob::fail_unopened(const QStringList &reasons)
{
    unopened_ = true;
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

bool DeviceJob::choose_number(const SerialRequest *held, SerialRequest &request)
{
    const bool pool = options_.serialFromPool;
    if (held)
        heldBefore_ = serial_number_came_back(*held) ? serial_number_of(*held) : QString();
    Recorder::NumberAsk ask;
    ask.fromPool = pool;
    ask.held = heldBefore_;
    ask.replace = options_.replaceSerial;
    ask.station = options_.station;
    ask.port = options_.port;
    ask.number = serial_number_of(request);
    Recorder &recorder = *options_.recorder;
    const int ticket = recorder.ask_number(recordHandle_, ask);
    Recorder::Answer answer;
    switch (recorder.wait(ticket, kDrawAnswerMs, cancel_, &answer)) {
    case Recorder::Wait::Answered: break;
    case Recorder::Wait::Stopped:
        recorder.give_up(ticket);
        say(pool ? QStringLiteral("stopped before a serial number came from the pool")
                 : QStringLiteral("stopped before the serial number was on record: not written"));
        return false;
    case Recorder::Wait::TimedOut:
        recorder.give_up(ticket);
        say(pool ? QStringLiteral("no serial number from the pool: the records did not answer in %1 s")
                       .arg(kDrawAnswerMs / 1000)
                 : QStringLiteral("the records did not answer in %1 s: serial number not written")
                       .arg(kDrawAnswerMs / 1000));
        return false;
    }
    if (answer.status == RecordsStatus::Refused) {
        say(answer.why + QStringLiteral(": it keeps it (--replace-serial gives it the next one)"));
        return false;
    }
    if (answer.status != RecordsStatus::Ok) {
        say(pool ? "no serial number from the pool: " + answer.why
                 : QStringLiteral("records: serial number %1 not on record, so not written: %2")
                       .arg(ask.number, answer.why));
        return false;
    }
    const QByteArray bytes = answer.number.toLocal8Bit();
    if (bytes.isEmpty() || bytes.size() > kSerialMaxLength) {
        // Taken, and never to be drawn again.
        if (pool)
            recorder.give_up(ticket);
        say(QString("serial number %1 from the pool is longer than %2 bytes").arg(answer.number).arg(kSerialMaxLength));
        return false;
    }
    sent_ = answer.number;
    drawn_ = pool;
    replaces_ = answer.replaces;
    if (pool) {
        const QString text = "Serial number from the pool: " + answer.number;
        line(text);
        report_.log_line(text);
        request.SerialLength = bytes.size();
        std::memcpy(request.SerialBuffer, bytes.constData(), size_t(bytes.size()));
    }
    return true;
}

void DeviceJob::on_finish()
{
    worker_.wait();
    lines_.flush();
    const bool stopped = cancel_.cancelled();
    const SerialWriteEnd end = worker_.serialWriteEnd;
    ok_ = job_ok(kind_, failed_ || stopped, request_, job_.SerialAfterDownload);
    // A device that answered nothing: the likely reasons, once, on stderr.
    const bool portOpened = !failed_ || kind_ == JobKind::Download;
    const bool silent = end == SerialWriteEnd::NoAnswer || (end == SerialWriteEnd::Sent && !request_.ReplyReceived);
    if (kind_ == JobKind::ReadSerial) {
        line(ok_ ? "Serial number: " + serial_number_of(request_) : QString("Read serial fail"));
        if (!stopped && portOpened && !request_.ReplyReceived)
            say(QString::fromLatin1(kNoAnswerHint));
    } else if (kind_ == JobKind::WriteSerial) {
        // No line when the port failed: its error box said it.
        if (request_.WriteRequest) {
            line(ok_ ? "Write serial success" : "Write serial fail");
            if (!stopped && silent)
                say(QString::fromLatin1(kNoAnswerHint));
        }
    } else {
        const bool downloaded = !failed_ && !stopped;
        if (!downloaded && !stopped && worker_.line_gone())
            say(gone_text());
        if (downloaded && chipSeen_)
            line("Download OK!!");
        if (job_.SerialAfterDownload && downloaded) {
            line(ok_ ? "Write serial success" : "Write serial fail");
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
        serial.number = sent_.isEmpty() ? QString() : sent_;
    else if (kind_ == JobKind::WriteSerial || job_.SerialAfterDownload)
        serial.number = toWrite_;
    serial.before = heldBefore_.isEmpty() ? QString() : heldBefore_;
    if (worker_.heardBack.ReplyReceived)
        serial.after = text_or_null(worker_.heardBack);
    serial.written = kind_ == JobKind::Download && job_.SerialAfterDownload && ok_;
    report_.conclude(ok_, serial, options_.runId);
    if (!options_.recorder || recordHandle_ == 0) {
        // From the event loop, as a job that ran ends: never inside start().
        QTimer::singleShot(0, this, [this] { conclude(true, QString()); });
        return;
    }
    Recorder::JobEnd end;
    end.record = record_of_end();
    if (kind_ == JobKind::ReadSerial)
        end.read = serial.number;
    end.sent = sent_;
    end.drawn = drawn_;
    end.proven = !sent_.isEmpty() && serial.after == sent_;
    end.heardBack = serial.after;
    if (replaces_)
        end.replaced = heldBefore_;
    endTicket_ = options_.recorder->finish(recordHandle_, end);
    auto waited = std::make_shared<QElapsedTimer>();
    waited->start();
    connect(&endWait_, &QTimer::timeout, this, [this, waited] {
        Recorder::Answer answer;
        if (options_.recorder->answered(endTicket_, &answer)) {
            endWait_.stop();
            conclude(answer.status == RecordsStatus::Ok, answer.why);
            return;
        }
        const int limit = cancel_.cancelled() ? kEndStoppedWaitMs : kRecordsCallWaitMs;
        if (waited->elapsed() < limit)
            return;
        endWait_.stop();
        options_.recorder->set_stalled();
        conclude(false, QStringLiteral("the store did not answer in %1 s").arg(limit / 1000));
    });
    endWait_.start();
}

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
    report_.finish(ok_);
    {
        std::lock_guard<std::mutex> lock(endMutex_);
        endJson_ = report_.json();
    }
    emit finished(ok_);
}

JobRecord DeviceJob::record_of_end() const
{
    // What --json says of the job is what the record keeps.
    const QJsonObject o = report_.json();
    JobEndFacts facts;
    facts.port = options_.port;
    facts.images = report_.images();
    facts.summary = report_.summary();
    facts.durationMs = qint64(o["duration_ms"].toDouble(-1));
    facts.serialNumber = o["serial_number"].toString();
    facts.serialBefore = o["serial_before"].toString();
    facts.serialAfter = o["serial_after"].toString();
    facts.ok = ok_;
    facts.stopped = cancel_.cancelled();
    facts.reason = reason();
    facts.logPath = o["log"].isString() ? o["log"].toString() : QString();
    return end_record(facts);
}

QString DeviceJob::reason() const
{
    if (cancel_.cancelled())
        return QStringLiteral("stopped (Control+C)");
    // A port that went away is the reason, whatever the phase made of it.
    if (!(unopened_ && !said_.isEmpty()) && !ok_ && worker_.line_gone())
        return gone_text();
    return job_reason(report_.summary(), kind_, job_.SerialAfterDownload, said_, unopened_);
}

QString DeviceJob::gone_text() const
{
    for (const PhaseRecord &phase : report_.summary().phases)
        if (phase.failed)
            return QStringLiteral("the port went away in the %1 phase (unplugged?)")
                .arg(QLatin1String(processor_name(phase.chip)));
    return QStringLiteral("the port went away (unplugged?)");
}

QString DeviceJob::brief_reason() const
{
    if (ok_)
        return QString();
    if (cancel_.cancelled())
        return reason();
    QString why;
    const JobSummary summary = report_.summary();
    for (const PhaseRecord &phase : summary.phases) {
        if (!phase.failed || unopened_ || worker_.line_gone())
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
    if (why.endsWith(QLatin1Char('.')) && !why.endsWith(QLatin1String("..")))
        why.chop(1);
    return why;
}

QString DeviceJob::phase_now() const
{
    const int chip = phaseNow_.load(std::memory_order_acquire);
    return chip < 0 ? QString() : QString::fromLatin1(processor_name(chip));
}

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
