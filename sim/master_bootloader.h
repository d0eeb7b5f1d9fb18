// The Master MCU with its resident serial bootloader: the reset acknowledge,
// the calibration, the identification of a configured target and its flash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sub_device.h"

namespace torvane {
namespace sim {

class StateDir;
struct MasterProtocol;

struct MasterBlock {
    uint32_t start;
    uint32_t end; // inclusive
    uint32_t erase_size;
    uint32_t write_size;
};

// What the bootloader reports and the flash it serves.
struct MasterTarget {
    std::string name;
    int protocol = 9; // a version without a layout here gets its identification byte only
    bool crc = true;
    bool read = true;
    uint32_t sdid = 0;
    uint32_t revision = 0; // 4 bits, layouts B to D
    std::string version = "sim";
    std::vector<MasterBlock> blocks;
    uint32_t user_table = 0;
    uint32_t orig_table = 0;
    uint8_t bootloader_data[8] = {};
};

struct MasterFaults {
    bool silent = false;     // never acknowledges the reset
    uint8_t reset_ack = 0xFC; // the reset acknowledge it sends
    int noise_bytes = 0;      // bytes of 0x00/0x7E sent before every acknowledge
    int calibration_pulses = 1; // answers 0xFC after this many 0x00 pulses
    int refuse_requests = 0; // the next N erase/write requests get a refusal
    int refuse_writes = 0;   // the next N write requests get a refusal
    int64_t corrupt_read_address = -1; // this address reads back with bit 0 flipped
    int bad_crc_replies = 0; // the next N replies carry a wrong CRC word
    int bad_crc_reads = 0;   // the next N read replies carry a wrong CRC word
};

constexpr uint8_t kMasterAck = 0xFC;
constexpr uint8_t kMasterRefusal = 0xFD;
constexpr double kResetAckPeriodMs = 100.0;
constexpr double kResetAckLimitMs = 10000.0;
constexpr double kFrameStaleMs = 500.0; // a partial frame older than this is dropped
constexpr const char *kDefaultMasterPreset = "kinetis";

// Named targets; nullptr for an unknown name.
const MasterTarget *master_preset(const std::string &name);
std::vector<std::string> master_preset_names();
// The state blob of a flash block: "master_flash_<start, 8 hex digits>".
std::string master_flash_blob(uint32_t start);

class MasterBootloader : public SubDevice {
public:
    // `state` (optional, not owned) keeps the flash between runs.
    MasterBootloader(const MasterTarget &target, const MasterFaults &faults, StateDir *state);
    ~MasterBootloader() override;

    void host_bytes(const uint8_t *data, size_t len, double t_ms) override;
    void tick(double now_ms) override;
    double next_event_ms() const override;
    void hold_reset(double t_ms) override;
    void release_reset(BootMode mode, double t_ms) override;

    enum class State { Held, Application, WaitEcho, Calibrate, Command };
    State state() const { return state_; }
    const MasterTarget &target() const { return target_; }
    // The flash of block i (erased flash is 0xFF).
    const std::vector<uint8_t> &flash(size_t block) const { return flash_[block]; }
    // One line per frame served, such as "E 00004000", "W 00001010 33", "R 00001010 33", "I", "Q".
    const std::vector<std::string> &requests() const { return requests_; }
    void save();
    // Refuses the next n erase/write requests from now on.
    void set_refusals(int n) { faults_.refuse_requests = n; }

private:
    void command_byte(uint8_t b);
    size_t frame_length() const;
    void serve_frame();
    int block_of(uint32_t address, uint32_t len) const;
    void reply(const std::vector<uint8_t> &bytes, bool with_crc, bool spoil_crc = false);
    void send_ident();

    MasterTarget target_;
    MasterFaults faults_;
    StateDir *state_dir_;
    const MasterProtocol *protocol_; // nullptr: a version it cannot play
    State state_ = State::Application;
    std::vector<std::vector<uint8_t>> flash_;
    bool dirty_ = false;
    double next_ack_ms_ = 0;
    double ack_until_ms_ = 0;
    int pulses_ = 0;
    std::vector<uint8_t> frame_;
    double frame_since_ms_ = 0;
    double now_ms_ = 0;
    std::vector<std::string> requests_;
};

} // namespace sim
} // namespace torvane
