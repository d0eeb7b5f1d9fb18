#include "device_job.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>

#include <cstdio>
#include <cstring>
#include <memory>

#include "serial/port_io.h"
#include "serial/usb_latency.h"

namespace torvane {

namespace {

// A draw takes milliseconds; a store that has not answered in this long is
// taken for gone, and the device is failed untouched.
constexpr int kDrawAnswerMs = 60000;
constexpr int kDrawPollMs = 20;

FILE *file_of(ConsoleStream stream) { return stream == ConsoleErr ? stderr : stdout; }

} // namespace

void PrefixedLines::write_line_locked(ConsoleStream stream, const char *text, size_t len)
{
    if (stream == ConsoleOut && !echoOut_)
        return;
    QByteArray body(text, int(len));
    if (onTerminal_) {
        while (body.endsWith('\r'))
            body.chop(1);
        body.remove(0, body.lastIndexOf('\r') + 1);
    }
    // One stdio call per line: the other devices' threads print too.
    const QByteArray line = prefix_ + body + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), file_of(stream));
    std::fflush(file_of(stream));
}

void PrefixedLines::text(ConsoleStream stream, const char *text, size_t len)
{
    std::lock_guard<std::mutex> lock(mutex_);
    QByteArray &buf = partial_[stream == ConsoleErr ? ConsoleErr : ConsoleOut];
    buf.append(text, int(len));
    int nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
        write_line_locked(stream, buf.constData(), size_t(nl));
        buf.remove(0, nl + 1);
    }
}

void PrefixedLines::flush()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (ConsoleStream stream : {ConsoleOut, ConsoleErr}) {
        QByteArray &buf = partial_[stream];
        if (!buf.isEmpty())
            write_line_locked(stream, buf.constData(), size_t(buf.size()));
        buf.clear();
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
        if (is_processor(id)) {
            chipSeen_ = true;
            line(QString("Chip: %1").arg(processor_name(id)));
        } else if (id == ChipDone) {
            line(failed_ ? "Fail" : "Ready");
        }
    });
    connect(&worker_, &GUI_Message::PopupMsgSignals, this, [this](char type, const char *text) {
        if (popup_fails_job(type))
            failed_ = true;
        line(QString("%1: %2").arg(popup_title(type), QString::fromUtf8(text)));
    });
    connect(&worker_, &GUI_Message::ProcessFinishSignals, this, &DeviceJob::on_finish);
}

DeviceJob::~DeviceJob() { worker_.wait(); }

void DeviceJob::line(const QString &text)
{
    // One stdio call per line: the worker thread prints its own lines too.
    std::fputs((options_.prefix + text + '\n').toUtf8().constData(), stdout);
    std::fflush(stdout);
}

void DeviceJob::result_line(bool ok)
{
    const QString text = ok ? QStringLiteral("Result: OK") : QStringLiteral("Result: FAIL");
    if (!report_.show_result(text))
        line(text);
}

bool DeviceJob::start(const QVector<ImageFault> &imageFaults)
{
    startedAt_ = QDateTime::currentDateTimeUtc();
    if (options_.serialFromPool) {
        // The number is taken, on record, before a byte of it is sent.
        record_start();
        options_.recorder->draw(recordHandle_, options_.station, options_.port);
        // The answer is looked for here; so are Control+C and a store gone silent.
        auto waited = std::make_shared<QElapsedTimer>();
        waited->start();
        drawWait_.setInterval(kDrawPollMs);
        connect(&drawWait_, &QTimer::timeout, this, [this, waited] {
            QString number, why;
            if (options_.recorder->drawn(recordHandle_, &number, &why)) {
                drawWait_.stop();
                on_drawn(number, why);
                return;
            }
            const bool stopped = cancel_.cancelled();
            if (!stopped && waited->elapsed() < kDrawAnswerMs)
                return;
            drawWait_.stop();
            options_.recorder->give_up_draw(recordHandle_);
            report_.begin(options_.port, job_, request_);
            fail_unopened({stopped ? QStringLiteral("stopped before a serial number came from the pool")
                                   : QStringLiteral("no serial number from the pool: the records did not answer "
                                                    "in %1 s").arg(kDrawAnswerMs / 1000)});
            emit finished(false);
        });
        drawWait_.start();
        return true;
    }
    report_.begin(options_.port, job_, request_);
    record_start();
    if (imageFaults.isEmpty()) {
        worker_.start_job(options_.port, 9600, &job_, &request_);
        return true;
    }
    QStringList reasons;
    for (const ImageFault &fault : imageFaults)
        reasons << QString("%1 image %2: %3").arg(processor_name(fault.chip), fault.path, fault.reason);
    fail_unopened(reasons);
    return false;
}

void DeviceJob::fail_unopened(const QStringList &reasons)
{
    // Through the console, so the run log has the reasons too; in a station,
    // through this job's route, as its worker would.
    set_thread_console_route(report_.console_route());
    for (const QString &reason : reasons)
        console_printf(ConsoleErr, "torvane-flash: %s\n", reason.toLocal8Bit().constData());
    console_flush(ConsoleErr);
    set_thread_console_route(nullptr);
    result_line(false);
    report_.finish(false, request_);
    ok_ = false;
    record_end();
}

void DeviceJob::on_drawn(const QString &number, const QString &why)
{
    const QByteArray bytes = number.toLocal8Bit();
    if (!number.isEmpty() && bytes.size() <= kSerialMaxLength) {
        drawn_ = number;
        line("Serial number from the pool: " + number);
        request_.SerialLength = bytes.size();
        std::memcpy(request_.SerialBuffer, bytes.constData(), size_t(bytes.size()));
        report_.begin(options_.port, job_, request_);
        worker_.start_job(options_.port, 9600, &job_, &request_);
        return;
    }
    report_.begin(options_.port, job_, request_);
    if (!number.isEmpty()) {
        // Taken, and never to be drawn again.
        options_.recorder->settle(number, false);
        fail_unopened({QString("serial number %1 from the pool is longer than %2 bytes").arg(number).arg(kSerialMaxLength)});
    } else {
        fail_unopened({"no serial number from the pool: " + why});
    }
    emit finished(false);
}

void DeviceJob::on_finish()
{
    worker_.wait();
    lines_.flush();
    ok_ = job_ok(kind_, failed_ || cancel_.cancelled(), request_);
    if (kind_ == JobKind::ReadSerial) {
        line(ok_ ? "Serial number: " + serial_number_of(request_) : QString("Read serial fail"));
    } else if (kind_ == JobKind::WriteSerial) {
        // No line when the port failed: its error box said it.
        if (request_.WriteRequest)
            line(ok_ ? "Write serial success" : "Write serial fail");
    } else if (ok_ && chipSeen_) {
        line("Download OK!!");
    }
    result_line(ok_);
    report_.finish(ok_, request_);
    if (!drawn_.isEmpty())
        options_.recorder->settle(drawn_, ok_);
    record_end();
    emit finished(ok_);
}

void DeviceJob::record_start()
{
    if (!options_.recorder)
        return;
    JobRecord r;
    r.kind = QString::fromLatin1(job_kind_name(kind_));
    r.startedAt = startedAt_;
    r.station = options_.station;
    r.port = options_.port;
    r.stablePort = QString::fromStdString(
        stable_port_name(tty_name_of(platform_port_path(options_.port.toStdString()))));
    if (kind_ == JobKind::WriteSerial && !options_.serialFromPool)
        r.serialNumber = serial_number_of(request_);
    for (const ImageIdentity &image : report_.images()) {
        ImageRecord i;
        i.processor = QString::fromLatin1(processor_name(image.chip));
        i.path = image.path.isEmpty() ? QString() : QFileInfo(image.path).absoluteFilePath();
        i.size = image.readable ? image.size : -1;
        i.sha256 = image.readable ? QString::fromLatin1(image.sha256) : QString();
        r.images << i;
    }
    recordHandle_ = options_.recorder->begin(r);
}

void DeviceJob::record_end()
{
    if (!options_.recorder)
        return;
    // What --json says of the job is what the record keeps.
    const QJsonObject o = report_.json();
    JobRecord r;
    r.port = options_.port;
    r.endedAt = QDateTime::currentDateTimeUtc();
    r.durationMs = qint64(o["duration_ms"].toDouble(-1));
    // None drawn, or none read: no number, not an empty one.
    const QString serial = o["serial_number"].toString();
    r.serialNumber = serial.isEmpty() ? QString() : serial;
    r.result = ok_ ? "OK" : "FAIL";
    r.runLog = o["log"].isString() ? QFileInfo(o["log"].toString()).absoluteFilePath() : QString();
    for (const QJsonValue &v : o["processors"].toArray()) {
        const QJsonObject p = v.toObject();
        ImageRecord i;
        i.processor = p["processor"].toString();
        i.result = p["result"].toString();
        i.durationMs = p["duration_ms"].isDouble() ? qint64(p["duration_ms"].toDouble()) : -1;
        r.images << i;
    }
    options_.recorder->finish(recordHandle_, r);
}

} // namespace torvane
