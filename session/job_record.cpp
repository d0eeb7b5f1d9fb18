/*
 * Builds the two halves of a job's record and the line that explains a failure. start_record()
 * fills in what is known before the work, end_record() only what the end adds, so neither result
 * is a whole row by itself. Both identify an image's processor by its chip, and end_record() finds
 * the phases that belong to it the same way. The functions share no state.
 */
#include "job_record.h"

#include <QFileInfo>

#include "serial/port_io.h"
#include "serial/usb_latency.h"

namespace torvane {

QString login_name()
{
    // A variable that is set but empty counts as missing, so the next name is tried; when none has
    // text the answer is a null string.
    for (const char *name : {"LOGNAME", "USER", "USERNAME"})
        if (const QString value = qEnvironmentVariable(name); !value.isEmpty())
            return value;
    return QString();
}

JobRecord start_record(const JobStart &start)
{
    JobRecord r;
    r.kind = QString::fromLatin1(job_kind_name(start.kind));
    r.runId = start.runId;
    r.operatorName = start.operatorName;
    r.toolVersion = QStringLiteral(TORVANE_VERSION);
    r.releaseName = start.releaseName;
    r.releaseVersion = start.releaseVersion;
    r.startedAt = start.startedAt;
    r.station = start.station;
    r.port = start.port;
    r.stablePort =
        QString::fromStdString(stable_port_name(tty_name_of(platform_port_path(start.port.toStdString()))));
    r.serialNumber = start.serialNumber;
    for (const ImageIdentity &image : start.images) {
        ImageRecord i;
        i.processor = QString::fromLatin1(processor_name(image.chip));
        i.path = image.path.isEmpty() ? QString() : QFileInfo(image.path).absoluteFilePath();
        // -1 keeps an unreadable image apart from a file of 0 bytes.
        i.size = image.readable ? image.size : -1;
        i.sha256 = image.readable ? QString::fromLatin1(image.sha256) : QString();
        r.images << i;
    }
    return r;
}

JobRecord end_record(const JobEndFacts &facts)
{
    // Null and empty strings compare equal in Qt but differ in isNull(), so a missing reading is
    // brought to the one form, null.
    const auto text_or_null = [](const QString &text) { return text.isEmpty() ? QString() : text; };
    JobRecord r;
    r.port = facts.port;
    r.endedAt = QDateTime::currentDateTimeUtc();
    r.durationMs = facts.durationMs;
    r.serialNumber = facts.serialNumber.isNull() ? QString() : facts.serialNumber;
    r.serialBefore = text_or_null(facts.serialBefore);
    r.serialAfter = text_or_null(facts.serialAfter);
    // A stop is the operator's, not the device's fault.
    r.result = facts.stopped ? "STOPPED" : facts.ok ? "OK" : "FAIL";
    // The caller may pass a reason in any case: it is dropped here for a job that is OK, and kept
    // for a stop even when `ok` is set.
    r.reason = facts.ok && !facts.stopped ? QString() : facts.reason;
    r.runLog = facts.logPath.isEmpty() ? QString() : QFileInfo(facts.logPath).absoluteFilePath();
    for (const ImageIdentity &image : facts.images) {
        ImageRecord i;
        i.processor = QString::fromLatin1(processor_name(image.chip));
        i.result = QStringLiteral("not run");
        for (const PhaseRecord &phase : facts.summary.phases) {
            if (phase.chip != image.chip)
                continue;
            i.result = phase.failed ? QStringLiteral("fail") : QStringLiteral("ok");
            if (phase.endMs >= 0)
                i.durationMs = phase.endMs - phase.startMs;
            if (phase.failed && !facts.stopped)
                i.reason = phase_reason(phase);
        }
        // A stop covers both "fail" and "not run": with the first processor done and the second
        // cut off, the row reads "ok", "stopped", and the second carries no reason.
        if (facts.stopped && i.result != QLatin1String("ok"))
            i.result = QStringLiteral("stopped");
        r.images << i;
    }
    return r;
}

QString job_reason(const JobSummary &summary, JobKind kind, bool serialAfterDownload, const QStringList &said,
                   bool unopened)
{
    // An unopened job that said nothing falls through to the same steps as the others.
    if (unopened && !said.isEmpty())
        return said.first();
    for (const PhaseRecord &phase : summary.phases)
        if (phase.failed)
            return QStringLiteral("%1: %2").arg(QLatin1String(processor_name(phase.chip)), phase_reason(phase));
    if (!said.isEmpty())
        return said.first();
    if (!summary.otherReason.isEmpty())
        return summary.otherReason;
    // Reached only when no phase failed and no text is left to quote, so the job's kind has to
    // supply the words.
    switch (kind) {
    case JobKind::ReadSerial: return QStringLiteral("Read serial fail");
    case JobKind::WriteSerial: return QStringLiteral("Write serial fail");
    case JobKind::Download: break;
    }
    return serialAfterDownload ? QStringLiteral("Write serial fail") : QStringLiteral("Fail");
}

} // namespace torvane
