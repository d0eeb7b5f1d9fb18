// The fault matrix's table: every job against every fault of the line and
// the device, with the outcome each cell must have and the longest wait its
// fault may add. Run in virtual time against the device's model
// (test_fault_model) and, for the cells that need a real line, against the
// simulator on a pseudo-terminal (test_fault_matrix).
#pragma once

#include <QDir>
#include <QFile>
#include <QString>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "sim/device_model.h"

namespace torvane {
namespace faults {

enum Job { MasterKinetis, MasterS08, CM, DSP, SerialRead, SerialWrite, AllThree, kJobs };
const char *const kJobNames[kJobs] = {"Master (kinetis)", "Master (s08)", "CM", "DSP",
                                      "serial read", "serial write", "all three"};

// Where, in each job, a byte "in the middle" lies: counted from the host
// (its frames, the images) and from the device (its answers).
const long kMidHostByte[kJobs] = {3000, 3000, 3000, 400, 3, 5, 3000};
const long kMidDeviceByte[kJobs] = {60, 60, 25, 40, 2, 4, 60};
// Later than the job's answer limits: 500 ms for the Master's reads and the
// command link, 2000 ms for a DSP block.
const int kLateMs[kJobs] = {700, 700, 700, 2500, 700, 700, 700};
// A clean run's rough length, in s: only to start the longest cells first.
const double kTypicalS[kJobs] = {4, 4, 4, 6, 0.5, 0.1, 10};

struct Fault {
    const char *name;
    // Per job: O the run recovers (memory exactly that of a clean run),
    // F it fails, X it reports success with other data in the device (a fault
    // the protocol has no check for), - the fault cannot happen in this job.
    const char *outcome;
    // The longest wait the fault can trip in each job, in s, on top of a clean
    // run: the reset acknowledge and the firmware's ready window are 20 s, a
    // silent CM boot ROM 100 speed tries of about 0.53 s.
    int wait_s[kJobs];
    void (*apply)(Job job, sim::ModelOptions &o);
};

// Rows: faults; columns: jobs, in the order of Job.
const Fault kFaults[] = {
    {"none", "OOOOOOO", {0, 0, 0, 0, 0, 0, 0}, [](Job, sim::ModelOptions &) {}},
    {"silent from the start", "FFFFFFF", {21, 21, 54, 21, 1, 1, 21},
     [](Job, sim::ModelOptions &o) { o.line_faults.silent_after = 0; }},
    {"silent after N answer bytes", "FFFFFFF", {2, 2, 54, 3, 1, 1, 2},
     [](Job j, sim::ModelOptions &o) { o.line_faults.silent_after = kMidDeviceByte[j]; }},
    {"every answer late beyond its limit", "FFFFFFF", {21, 21, 54, 21, 1, 1, 21},
     [](Job j, sim::ModelOptions &o) { o.line_faults.late_ms = kLateMs[j]; }},
    {"one byte from the host dropped", "OOFOFFO", {6, 6, 3, 3, 1, 1, 6},
     [](Job j, sim::ModelOptions &o) { o.line_faults.drop_rx = kMidHostByte[j]; }},
    {"one byte from the host corrupted", "OOFOFFO", {6, 6, 3, 3, 1, 1, 6},
     [](Job j, sim::ModelOptions &o) { o.line_faults.corrupt_rx = kMidHostByte[j]; }},
    {"one answer byte dropped", "FFFFFFF", {2, 2, 3, 3, 1, 1, 2},
     [](Job j, sim::ModelOptions &o) { o.line_faults.drop_tx = kMidDeviceByte[j]; }},
    {"one answer byte corrupted", "FFFFFFF", {2, 2, 3, 3, 1, 1, 2},
     [](Job j, sim::ModelOptions &o) { o.line_faults.corrupt_tx = kMidDeviceByte[j]; }},
    {"line noise (0x7E before every 3rd answer byte)", "FFFFFFF", {21, 21, 54, 21, 1, 1, 21},
     [](Job, sim::ModelOptions &o) { o.line_faults.noise = 3; }},
    {"off-key reset acknowledge (0xF8)", "OO----O", {1, 1, 0, 0, 0, 0, 1},
     [](Job, sim::ModelOptions &o) { o.master_faults.reset_ack = 0xF8; }},
    {"wrong CRC word in the first answer", "FF----F", {2, 2, 0, 0, 0, 0, 2},
     [](Job, sim::ModelOptions &o) { o.master_faults.bad_crc_replies = 1; }},
    {"3 refusals in a row (CM: one NAK)", "OOFO--O", {2, 2, 2, 2, 0, 0, 2},
     [](Job j, sim::ModelOptions &o) {
         o.master_faults.refuse_requests = 3;
         if (j == CM)
             o.cm_options.faults.nak_cm_block = 3;
         if (j == DSP) {
             o.cm_options.faults.refuse_dsp_block = 5;
             o.cm_options.faults.refuse_dsp_count = 2;
         }
     }},
    {"refusals without end", "FF-F--F", {2, 2, 0, 2, 0, 0, 2},
     [](Job j, sim::ModelOptions &o) {
         o.master_faults.refuse_requests = 1000000;
         if (j == DSP) {
             o.cm_options.faults.refuse_dsp_block = 5;
             o.cm_options.faults.refuse_dsp_count = 1000000;
         }
     }},
    {"the line goes away mid-transfer", "FFFFFFF", {6, 6, 2, 3, 1, 1, 6},
     [](Job j, sim::ModelOptions &o) { o.hangup_after_bytes = kMidHostByte[j]; }},
    // Every probe's write then fails at once: the wait must still sleep out its 20 s.
    {"the line goes away during the ready wait", "---F--F", {0, 0, 0, 21, 0, 0, 21},
     [](Job, sim::ModelOptions &o) { o.cm_options.faults.hangup_at_probe = 1; }},
    {"the reset acknowledge never comes", "FFF---F", {21, 21, 54, 0, 0, 0, 21},
     [](Job j, sim::ModelOptions &o) {
         o.master_faults.silent = true;
         if (j == CM)
             o.cm_options.faults.bootrom_silent = true;
     }},
};
constexpr int kFaultCount = int(sizeof kFaults / sizeof kFaults[0]);

// Every blob of a state folder, by name.
inline std::map<QString, QByteArray> state_of(const QString &dir)
{
    std::map<QString, QByteArray> out;
    for (const QFileInfo &fi : QDir(dir).entryInfoList(QDir::Files)) {
        QFile f(fi.filePath());
        if (f.open(QIODevice::ReadOnly))
            out[fi.fileName()] = f.readAll();
    }
    return out;
}

// Runs `run` on every cell in order, `threads` at a time.
template <typename C, typename F>
void run_cells(std::vector<C> &cells, int threads, F run)
{
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&] {
            for (size_t k; (k = next++) < cells.size();)
                run(cells[k]);
        });
    for (std::thread &t : pool)
        t.join();
}

} // namespace faults
} // namespace torvane
