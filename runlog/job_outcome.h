// What a job's end means, said once: the window, torvane-flash, the run log
// and --json all judge a job, name a processor and read a serial number here.
#pragma once

#include <QString>

#include "messages/gui_message.h"
#include "worker/job_records.h"

namespace torvane {

enum class JobKind { Download, ReadSerial, WriteSerial };
// Only before the job: the worker clears WriteRequest when the port fails.
JobKind job_kind(const SerialRequest &request);
const char *job_kind_name(JobKind kind); // "download", "read-serial", "write-serial"

// A Master, CM or DSP phase (not ChipDone, not the unused 1).
bool is_processor(int chipId);
// "Master", "CM", "ISP" (the DSP row's label reads ISP); "?" for any other id.
const char *processor_name(int chipId);
// "Warning", "Information", and "Error" for any other type.
const char *popup_title(char type);

// Either of these fails the job, whatever comes after it.
bool state_fails_job(int state);
bool popup_fails_job(char type);

// The serial number in a request's buffer: at most SerialLength bytes, up to the first zero, as UTF-8.
QString serial_number_of(const SerialRequest &request);
// The same, null when there is none (as the records and --json keep a missing number).
QString serial_number_or_null(const SerialRequest &request);
// The device answered a read with a number. An answer of zero bytes is no number.
bool serial_number_came_back(const SerialRequest &request);
// The device said yes to a write and its number read back is the one written:
// the worker clears the length on a refusal or a number read back that
// differs, ReplyReceived when none came back, and WriteRequest when the port
// could not be opened.
bool serial_number_written(const SerialRequest &request);

// Whether the job did what was asked. `failureSeen`: a Failed state or an
// error popup came (or the job was stopped). `serialAfterDownload`: the
// download also wrote the request's number (JobSettings::SerialAfterDownload),
// which must have been read back as written.
bool job_ok(JobKind kind, bool failureSeen, const SerialRequest &request, bool serialAfterDownload = false);
// The last line of a job's report and its log: "Result: OK" or "Result: FAIL".
const char *result_line_text(bool ok);

} // namespace torvane
