/*
 * Joins a job's facts into one JSON object: the job's own values at the top level and, for each
 * image, an entry matched by chip with the recorded phases. The function keeps no state and works
 * only from its arguments. The keys stay the same whatever is missing; the value then turns null
 * or, for an image path, empty.
 */
#include "job_json.h"

#include <QFileInfo>
#include <QJsonArray>

namespace torvane {

QJsonObject job_json(JobKind kind, const QString &port, const QVector<ImageIdentity> &images,
                     const JobSummary &summary, int64_t durationMs, bool ok, const SerialFacts &serial,
                     const QString &runId, const QString &logPath)
{
    const auto text_or_null = [](const QString &text) { return text.isEmpty() ? QJsonValue() : QJsonValue(text); };
    QJsonArray processors;
    for (const ImageIdentity &image : images) {
        QJsonObject p;
        p["processor"] = QString::fromLatin1(processor_name(image.chip));
        p["image"] = image.path.isEmpty() ? QString() : QFileInfo(image.path).absoluteFilePath();
        // Null keeps an image that could not be read apart from a file of 0 bytes.
        p["size"] = image.readable ? QJsonValue(double(image.size)) : QJsonValue();
        p["sha256"] = image.readable ? QJsonValue(QString::fromLatin1(image.sha256)) : QJsonValue();
        QString result = QStringLiteral("not run");
        QJsonValue duration;
        // Without a phase for this chip the result stays "not run" and the duration null. A phase
        // from 1200 to 4700 gives 3500 ms; a negative end sets no duration.
        for (const PhaseRecord &phase : summary.phases) {
            if (phase.chip != image.chip)
                continue;
            result = phase.failed ? QStringLiteral("fail") : QStringLiteral("ok");
            if (phase.endMs >= 0)
                duration = double(phase.endMs - phase.startMs);
        }
        p["result"] = result;
        p["duration_ms"] = duration;
        processors.append(p);
    }
    QJsonObject o;
    o["job"] = QString::fromLatin1(job_kind_name(kind));
    // A path as absolute as the records keep it; a bare name (ttyUSB0) as given.
    o["port"] = port.contains(QLatin1Char('/')) ? QFileInfo(port).absoluteFilePath() : port;
    o["processors"] = processors;
    // Only a null number becomes JSON null; an empty one stays "", unlike the two values below.
    o["serial_number"] = serial.number.isNull() ? QJsonValue() : QJsonValue(serial.number);
    o["serial_before"] = text_or_null(serial.before);
    o["serial_after"] = text_or_null(serial.after);
    o["run_id"] = text_or_null(runId);
    o["duration_ms"] = double(durationMs);
    o["log"] = logPath.isEmpty() ? QJsonValue() : QJsonValue(QFileInfo(logPath).absoluteFilePath());
    o["result"] = ok ? QStringLiteral("OK") : QStringLiteral("FAIL");
    return o;
}

} // namespace torvane
