// Every fault the simulator can be given, in one table: the command line's
// one syntax (--fault NAME[=VALUE]), the usage text's list and the options
// each fault sets come from it.
#pragma once

#include <string>

namespace torvane {
namespace sim {

struct DevSimOptions;

// What follows a fault's name.
enum class FaultValue {
    None,          // the name alone
    Count,         // =N, 1 to kMaxFaultCount
    CountFromZero, // =N, 0 to kMaxFaultCount
    Byte,          // =BYTE, 0 to 0xFF
    Address,       // =ADDR, 0 to 0xFFFFFFFF
};

// The part of the device a fault is in, as the usage text groups them.
enum class FaultPart { Master, Cm, Line };

struct FaultOption {
    const char *name;
    FaultValue value;
    FaultPart part;
    const char *help; // one line of the usage text
    void (*apply)(DevSimOptions &options, long long value);
};

constexpr long long kMaxFaultCount = 100000000;

// The table and its length.
const FaultOption *fault_options(int *count);
// "NAME", "NAME=N", "NAME=BYTE" or "NAME=ADDR", as the usage text writes it.
std::string fault_syntax(const FaultOption &fault);
// Applies one NAME[=VALUE] (numbers decimal or 0x hex); false for an unknown
// name, a value missing, given where none is taken, or out of its range.
bool apply_fault(const std::string &spec, DevSimOptions *options);
// The usage text's fault list: a heading per part, one line per fault.
std::string fault_usage();

} // namespace sim
} // namespace torvane
