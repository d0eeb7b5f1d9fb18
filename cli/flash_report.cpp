/*
 * Prints what surrounds the worker's messages: the images at the start, a live progress line on a
 * terminal and a JSON object at the end. begin() chooses the way for console texts, process-wide
 * when alone or through the worker's own routes in a station. Chip and status signals then drive
 * the meter and the line, conclude() gathers the facts into the JSON object, and finish() puts the
 * final result into it and prints it if asked. While chip_ is -1 no processor is on the line, and
 * redraw() does nothing.
 */
#include "flash_report.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>

#include "worker/port_list.h"

namespace torvane {

namespace {

// The live line's elapsed time moves on while a processor is silent.
constexpr int kTickMs = 1000;

void put_line(const QString &text)
{
    std::fputs(text.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int list_ports()
{
    QVector<PortEntry> ports = available_ports();
    add_adapter_facts(ports);
    for (const PortEntry &port : ports)
        put_line(port_line(port));
    return 0;
}

FlashReport::FlashReport(MasterThread &worker, RunLog &log, const QString &logPath, bool json)
    : worker_(worker), logPath_(logPath), json_(json), log_(log)
{
    tick_.setInterval(kTickMs);
    connect(&tick_, &QTimer::timeout, this, &FlashReport::redraw);
    // Made before the front end connects its own handlers, so the live line
    // of a processor that ends is kept on the screen above the lines that follow.
    connect(&worker_, &GUI_Message::ChipIDSignal, this, &FlashReport::on_chip);
    connect(&worker_, &GUI_Message::StatusSignal, this, &FlashReport::on_status);
}

// line_ leaves own_ here and may become null; live() is then false, and the code that draws asks
// it first.
void FlashReport::set_station(const QString &prefix, ConsoleSink screen, TerminalLine *lines, int slot)
{
    prefix_ = prefix;
    station_ = true;
    screen_ = std::move(screen);
    line_ = lines;
    slot_ = slot;
}

void FlashReport::put(const QString &text) const { put_line(prefix_ + text); }

void FlashReport::show(const QString &text)
{
    if (station_)
        line_->show(slot_, prefix_ + text);
    else
        line_->show(text);
}

// on_chip() calls this before it changes chip_, so chip_ still names the processor that has just
// ended, or is -1 before the first one.
void FlashReport::keep()
{
    if (station_) {
        if (chip_ >= 0)
            line_->keep(slot_);
        // The slot keeps its place in the block while no processor runs.
        line_->show(slot_, prefix_.trimmed());
    } else {
        line_->keep();
    }
}

bool FlashReport::show_result(const QString &text)
{
    if (!station_ || !live())
        return false;
    tick_.stop();
    if (chip_ >= 0) // a stopped processor's line stays above
        line_->keep(slot_);
    chip_ = -1;
    line_->show(slot_, prefix_ + text);
    return true;
}

void FlashReport::begin(const QString &port, const SerialRequest &request, const QVector<ImageIdentity> &images)
{
    kind_ = job_kind(request);
    port_ = port;
    images_ = images;
    // Before anything is sent: which file goes into which processor.
    if (release_.known())
        put(release_line(release_));
    for (const ImageIdentity &image : images_)
        put(QStringLiteral("Image ") + image_line(image));

    // Kept alone and in a station, for log_line(), which does nothing while this route is empty.
    logRoute_ = log_.console_route();
    if (!station_) {
        log_.capture_console();
        own_.start();
        return;
    }
    if (live())
        line_->show(slot_, prefix_.trimmed());
    // Copies of both sinks are captured, so the route the worker's thread calls does not read this
    // object's members.
    route_ = [screen = screen_, log = log_.console_route()](ConsoleStream stream, const char *text, size_t len) {
        screen(stream, text, len);
        log(stream, text, len);
    };
    worker_.set_thread_routes(route_, log_.latency_route());
}

void FlashReport::set_release(const ReleaseFacts &release)
{
    release_ = release;
}

void FlashReport::on_chip(int id)
{
    if (!live())
        return;
    keep();
    failed_ = false;
    tick_.stop();
    chip_ = -1;
    if (!is_processor(id))
        return;
    chip_ = id;
    // Stays 0 when no image is for this processor, and the meter then starts with that.
    qint64 bytes = 0;
    for (const ImageIdentity &image : images_)
        if (image.chip == id)
            bytes = image.size;
    meter_.start(worker_.clock().now_ms(), bytes);
    tick_.start();
    redraw();
}

void FlashReport::on_status(int state, int status)
{
    if (chip_ < 0 || !live())
        return;
    if (state == Progress)
        meter_.progress(worker_.clock().now_ms(), status);
    else if (state_fails_job(state)) {
        tick_.stop(); // the line stays as it was when the processor failed
        failed_ = true;
    }
    redraw();
}

// chip_ is set only after live() has held, so this check also keeps a null line_ from being drawn
// on.
void FlashReport::redraw()
{
    if (chip_ < 0)
        return;
    const int64_t now = worker_.clock().now_ms();
    QString text = progress_text(QString::fromLatin1(processor_name(chip_)), meter_.percent(), meter_.elapsed_ms(now),
                                 failed_ ? -1 : meter_.left_ms(now), meter_.bytes_per_second(now));
    if (failed_)
        text += QStringLiteral(" failed");
    show(text);
}

void FlashReport::log_line(const QString &text)
{
    const QByteArray line = text.toUtf8() + '\n';
    if (logRoute_)
        logRoute_(ConsoleOut, line.constData(), size_t(line.size()));
}

void FlashReport::conclude(bool ok, const SerialFacts &serial, const QString &runId)
{
    tick_.stop();
    // A status or a tick that still comes in finds no processor and draws nothing.
    chip_ = -1;
    own_.stop();
    serial_ = serial;
    json_object_ = job_json(kind_, port_, images_, log_.summary(), log_.elapsed_ms(), ok, serial, runId, logPath_);
    // What a run of the failed ones again takes its images from.
    json_object_["release"] = release_json();
    if (!slotName_.isEmpty())
        json_object_["slot"] = slotName_;
    runId_ = runId;
}

QJsonObject FlashReport::json_so_far() const
{
    // A phase still running is taken as failed: it may be half done.
    JobSummary summary = log_.summary();
    // An endMs below 0 marks a phase without an end. Only the copy is changed, so a job that goes
    // on keeps its phases as they are.
    for (PhaseRecord &phase : summary.phases)
        phase.failed = phase.failed || phase.endMs < 0;
    QJsonObject o = job_json(kind_, port_, images_, summary, log_.elapsed_ms(), false, SerialFacts(), runId_,
                             logPath_);
    if (!slotName_.isEmpty())
        o["slot"] = slotName_;
    o["release"] = release_json();
    return o;
}

// For loose files the value is a JSON null, so the release key is in the object either way and a
// reader need not test for it.
QJsonValue FlashReport::release_json() const
{
    return release_.known() ? QJsonValue(QJsonObject{{"name", release_.name},
                                                     {"version", release_.version},
                                                     {"bundle", release_.bundle}})
                            : QJsonValue();
}

void FlashReport::finish(bool ok)
{
    // Overwrites the result given to conclude(): DeviceJob turns its verdict to false between the
    // two calls when the job could not be put on record.
    json_object_["result"] = ok ? QStringLiteral("OK") : QStringLiteral("FAIL");
    if (json_)
        put_line(QString::fromUtf8(QJsonDocument(json_object_).toJson(QJsonDocument::Compact)));
}

} // namespace torvane
