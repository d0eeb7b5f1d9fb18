#include "job_outcome.h"

namespace torvane {

JobKind job_kind(const SerialRequest &request)
{
    if (request.ReadRequest)
        return JobKind::ReadSerial;
    if (request.WriteRequest)
        return JobKind::WriteSerial;
    return JobKind::Download;
}

const char *job_kind_name(JobKind kind)
{
    switch (kind) {
    case JobKind::ReadSerial: return "read-serial";
    case JobKind::WriteSerial: return "write-serial";
    case JobKind::Download: break;
    }
    return "download";
}

bool is_processor(int chipId) { return chipId == ChipMaster || chipId == ChipCM || chipId == ChipDSP; }

const char *processor_name(int chipId)
{
    switch (chipId) {
    case ChipMaster: return "Master";
    case ChipCM: return "CM";
    case ChipDSP: return "ISP";
    default: return "?";
    }
}

const char *popup_title(char type)
{
    return type == PopupWarning ? "Warning" : type == PopupInformation ? "Information" : "Error";
}

bool state_fails_job(int state) { return state == Failed; }

// Only the worker's error type: a warning or a note leaves the job as it was.
bool popup_fails_job(char type) { return type == PopupError; }

QString serial_number_of(const SerialRequest &request)
{
    const int n = qBound(0, int(request.SerialLength), kSerialBufferSize);
    const char *bytes = reinterpret_cast<const char *>(request.SerialBuffer);
    return QString::fromUtf8(bytes, int(qstrnlen(bytes, uint(n))));
}

bool serial_number_came_back(const SerialRequest &request)
{
    // A reply alone is not enough: a device with no number stored answers with none.
    return request.ReplyReceived && request.SerialLength > 0;
}

bool serial_number_written(const SerialRequest &request)
{
    // The device's yes alone proves nothing: the number must have come back.
    return request.WriteRequest && request.ReplyReceived && request.SerialLength != 0;
}

bool job_ok(JobKind kind, bool failureSeen, const SerialRequest &request, bool serialAfterDownload)
{
    if (failureSeen)
        return false;
    switch (kind) {
    case JobKind::ReadSerial: return serial_number_came_back(request);
    case JobKind::WriteSerial: return serial_number_written(request);
    case JobKind::Download: break;
    }
    // The worker leaves the length only to a number read back as written.
    return !serialAfterDownload || (request.ReplyReceived && request.SerialLength != 0);
}

QString serial_number_or_null(const SerialRequest &request)
{
    const QString number = serial_number_of(request);
    return number.isEmpty() ? QString() : number;
}

const char *result_line_text(bool ok) { return ok ? "Result: OK" : "Result: FAIL"; }

} // namespace torvane
