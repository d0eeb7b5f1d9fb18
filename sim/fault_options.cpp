/*
 * Turns fault requests written as text into settings in DevSimOptions, driven by one constant
 * table. A row pairs a name, a kind of value, a group and a help text with a lambda that stores
 * the number. apply_fault() finds the row by name, has value_range() and parse_value() check the
 * text, then calls the lambda; fault_usage() walks the same rows for the help list. No state is
 * kept between calls: the result lies wholly in the options passed in.
 */
#include "fault_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <algorithm>

#include "devsim.h"

namespace torvane {
namespace sim {

namespace {
// Bounds that keep a huge count from meaning "for ever" in an int.
constexpr long long kMaxMasterNoise = 1000;
constexpr long long kMaxMasterPulses = 1000;
constexpr long long kMaxMasterReplies = 1000000;
// Ten minutes in milliseconds.
constexpr long long kMaxLateMs = 600000;
// Characters before the help text: two spaces, the padded syntax and one space. With 28 the syntax
// gets 28 - 3 = 25, enough for the longest one, master-corrupt-read=ADDR, at 24.
constexpr int kHelpColumn = 28;

using O = DevSimOptions;
using V = FaultValue;
using P = FaultPart;

// A value above the fault's own bound is lowered, not refused: master-noise=5000 passes the range
// check and sets 1000. The minimum is taken in long long, before the cast, so a large value can't
// wrap in the int.
int clamp_int(long long v, long long max) { return int(std::min(v, max)); }

// clang-format off
const FaultOption kFaults[] = {
    {"master-silent", V::None, P::Master, "never acknowledge the reset",
     [](O &o, long long) { o.master_faults.silent = true; }},
    {"master-ack", V::Byte, P::Master, "reset acknowledge to send and await (default 0xFC)",
     [](O &o, long long v) { o.master_faults.reset_ack = uint8_t(v); }},
    {"master-noise", V::Count, P::Master, "N noise bytes (0x00, 0x7E) before every acknowledge",
     [](O &o, long long v) { o.master_faults.noise_bytes = clamp_int(v, kMaxMasterNoise); }},
    {"master-calibration", V::Count, P::Master, "answer only the Nth calibration pulse (default 1)",
     [](O &o, long long v) { o.master_faults.calibration_pulses = clamp_int(v, kMaxMasterPulses); }},
    {"master-refuse", V::Count, P::Master, "refuse the next N erase or write requests",
     [](O &o, long long v) { o.master_faults.refuse_requests = clamp_int(v, kMaxMasterReplies); }},
    {"master-refuse-writes", V::Count, P::Master, "refuse the next N write requests, not erases",
     [](O &o, long long v) { o.master_faults.refuse_writes = clamp_int(v, kMaxMasterReplies); }},
    {"master-corrupt-read", V::Address, P::Master, "flip bit 0 of ADDR in every read-back",
     [](O &o, long long v) { o.master_faults.corrupt_read_address = v; }},
    {"master-bad-crc", V::Count, P::Master, "a wrong CRC word with the next N replies",
     [](O &o, long long v) { o.master_faults.bad_crc_replies = clamp_int(v, kMaxMasterReplies); }},
    {"master-bad-crc-reads", V::Count, P::Master, "a wrong CRC word with the next N read replies",
     [](O &o, long long v) { o.master_faults.bad_crc_reads = clamp_int(v, kMaxMasterReplies); }},

    {"bootrom-silent", V::None, P::Cm, "the boot ROM never answers",
     [](O &o, long long) { o.cm_options.faults.bootrom_silent = true; }},
    {"speed-tries", V::Count, P::Cm, "the boot ROM echoes only the Nth speed byte",
     [](O &o, long long v) { o.cm_options.faults.speed_tries = int(v); }},
    {"nak-cm-block", V::Count, P::Cm, "block N's checksum reaches the loader changed",
     [](O &o, long long v) { o.cm_options.faults.nak_cm_block = int(v); }},
    {"firmware-never-ready", V::None, P::Cm, "the firmware never answers anything",
     [](O &o, long long) { o.cm_options.faults.firmware_never_ready = true; }},
    {"empty-serial-reply", V::None, P::Cm, "a serial-number read is answered with no bytes",
     [](O &o, long long) { o.cm_options.faults.empty_serial_reply = true; }},
    {"refuse-dsp-block", V::Count, P::Cm, "refuse the Nth DSP data frame after a block open...",
     [](O &o, long long v) { o.cm_options.faults.refuse_dsp_block = int(v); }},
    {"refuse-dsp-count", V::Count, P::Cm, "...and the N - 1 after it (default 1)",
     [](O &o, long long v) { o.cm_options.faults.refuse_dsp_count = int(v); }},
    {"hangup-at-probe", V::Count, P::Cm, "the line goes at the firmware's Nth ready probe",
     [](O &o, long long v) { o.cm_options.faults.hangup_at_probe = int(v); }},

    {"hangup-after", V::Count, P::Line, "the line goes for good after N bytes from the host",
     [](O &o, long long v) { o.hangup_after_bytes = long(v); }},
    {"drop-rx", V::Count, P::Line, "the Nth byte from the host is lost",
     [](O &o, long long v) { o.line_faults.drop_rx = long(v); }},
    {"corrupt-rx", V::Count, P::Line, "the Nth byte from the host has bit 0 flipped",
     [](O &o, long long v) { o.line_faults.corrupt_rx = long(v); }},
    {"drop-tx", V::Count, P::Line, "the Nth byte to the host is lost",
     [](O &o, long long v) { o.line_faults.drop_tx = long(v); }},
    {"corrupt-tx", V::Count, P::Line, "the Nth byte to the host has bit 0 flipped",
     [](O &o, long long v) { o.line_faults.corrupt_tx = long(v); }},
    {"late-ms", V::Count, P::Line, "every byte to the host leaves N ms late",
     [](O &o, long long v) { o.line_faults.late_ms = clamp_int(v, kMaxLateMs); }},
    {"noise", V::Count, P::Line, "0x7E to the host before every Nth byte sent",
     [](O &o, long long v) { o.line_faults.noise = long(v); }},
    {"silent-after", V::CountFromZero, P::Line, "nothing sent after the first N bytes (0: silent)",
     [](O &o, long long v) { o.line_faults.silent_after = long(v); }},
};
// clang-format on

const char *part_heading(FaultPart part)
{
    switch (part) {
    case FaultPart::Master:
        return "the Master's bootloader:";
    case FaultPart::Cm:
        return "the CM and its firmware:";
    case FaultPart::Line:
        return "the line (bytes counted from the start, from 1):";
    }
    return "";
}

const char *value_name(FaultValue value)
{
    switch (value) {
    case FaultValue::None:
        return "";
    case FaultValue::Count:
    case FaultValue::CountFromZero:
        return "N";
    case FaultValue::Byte:
        return "BYTE";
    case FaultValue::Address:
        return "ADDR";
    }
    return "";
}

// The value's range; false for a fault that takes none.
bool value_range(FaultValue value, long long *min, long long *max)
{
    // A Count starts at 1 because it names the Nth thing or the next N, so drop-rx=0 is refused
    // while silent-after=0 is accepted. For None the two outputs stay as the caller set them.
    switch (value) {
    case FaultValue::None:
        return false;
    case FaultValue::Count:
        *min = 1;
        *max = kMaxFaultCount;
        return true;
    case FaultValue::CountFromZero:
        *min = 0;
        *max = kMaxFaultCount;
        return true;
    case FaultValue::Byte:
        *min = 0;
        *max = 0xFF;
        return true;
    case FaultValue::Address:
        *min = 0;
        *max = 0xFFFFFFFFll;
        return true;
    }
    return false;
}

// A number in C notation (decimal, 0x hex) within [min, max].
bool parse_value(const char *text, long long min, long long max, long long *out)
{
    // strtoll() turns empty text into 0 without an error, which would pass wherever the range
    // starts at 0.
    if (!*text)
        return false;
    char *end = nullptr;
    // strtoll() sets errno on overflow but doesn't clear it on success, so an old error would look
    // like a new one.
    errno = 0;
    const long long v = std::strtoll(text, &end, 0);
    // A character left over after the number fails too, so 12x is refused rather than read as 12.
    // *out is written only on success.
    if (errno || *end || v < min || v > max)
        return false;
    *out = v;
    return true;
}
} // namespace

const FaultOption *fault_options(int *count)
{
    *count = int(sizeof kFaults / sizeof kFaults[0]);
    // The table is static: the pointer stays valid for the whole run and the caller must not free
    // it.
    return kFaults;
}

std::string fault_syntax(const FaultOption &fault)
{
    const std::string value = value_name(fault.value);
    return value.empty() ? std::string(fault.name) : std::string(fault.name) + "=" + value;
}

bool apply_fault(const std::string &spec, DevSimOptions *options)
{
    const size_t eq = spec.find('=');
    // Without an '=' eq is npos, and substr() then yields the whole spec as the name.
    const std::string name = spec.substr(0, eq);
    for (const FaultOption &f : kFaults) {
        // The whole name must match, so master-refuse doesn't stop at master-refuse-writes or the
        // other way round.
        if (name != f.name)
            continue;
        long long min = 0, max = 0, v = 0;
        const bool takes_value = value_range(f.value, &min, &max);
        // Both must agree: master-silent=1 has a value it can't take, and drop-rx alone lacks the
        // one it needs.
        if (takes_value != (eq != std::string::npos))
            return false;
        // The check above ensures that eq is a real position here, so eq + 1 is at most the end of
        // the string.
        if (takes_value && !parse_value(spec.c_str() + eq + 1, min, max, &v))
            return false;
        // Reached only once the value has passed, so a refused spec leaves the options untouched.
        // The lambdas assign rather than add: the same fault given twice keeps the last value,
        // while different faults build up.
        f.apply(*options, v);
        return true;
    }
    return false;
}

std::string fault_usage()
{
    std::string out;
    bool first = true;
    FaultPart part = FaultPart::Master;
    for (const FaultOption &f : kFaults) {
        // A heading is written where the group changes from one row to the next, so rows of one
        // group must stay together or its heading appears twice. `first` gives the first row its
        // heading although `part` already starts as Master.
        if (first || f.part != part) {
            out += std::string(" ") + part_heading(f.part) + "\n";
            part = f.part;
            first = false;
        }
        char line[256];
        std::snprintf(line, sizeof line, "  %-*s %s\n", kHelpColumn - 3, fault_syntax(f).c_str(), f.help);
        out += line;
    }
    return out;
}

} // namespace sim
} // namespace torvane
