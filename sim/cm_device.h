// The CM processor: its boot ROM's serial loader, the program that loader
// starts from RAM (run on the emulated CPU), and the firmware with its
// command link and DSP memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cm_cpu.h"
#include "state_dir.h"
#include "sub_device.h"

namespace torvane {
namespace sim {

constexpr size_t kBootPasswordBytes = 12;
constexpr uint32_t kCmRamAddress = 0x20000400;
constexpr size_t kCmRamBytes = 0x7C00;        // RAM above the load address
constexpr uint32_t kCmFlashBase = 0x5E000000;
constexpr size_t kCmFlashBytes = kCmFlashDefaultBytes;
// The flash is saved once the program has left it alone this long, so a
// transfer is not slowed by writing 1 MiB after every block.
constexpr double kCmFlashQuietMs = 100.0;
constexpr uint16_t kDspMemoryBytes = 0x6000;  // device addresses 0x0000..0x5FFF
constexpr double kDefaultFirmwareBootMs = 1500.0;

constexpr const char *kCmFlashBlob = "cm_flash";
constexpr const char *kDspMemoryBlob = "dsp_memory";
constexpr const char *kDspTrailerBlob = "dsp_trailer";

// Faults of the CM's paths; all off by default.
struct CmFaults {
    bool bootrom_silent = false;   // the boot ROM never answers
    int speed_tries = 1;           // the boot ROM echoes the Nth 0x86
    bool firmware_never_ready = false;
    int refuse_dsp_block = 0;      // the Nth DSP data frame (1-based) is refused...
    int refuse_dsp_count = 1;      // ...and this many in a row from it
    int nak_cm_block = 0;          // the Nth block's checksum byte reaches the loader changed
    bool empty_serial_reply = false; // the firmware answers a serial-number read with no bytes
    int hangup_at_probe = 0;       // the line goes away at the Nth ready probe (1-based), unanswered
};

struct CmOptions {
    uint8_t boot_password[kBootPasswordBytes];
    double firmware_boot_ms = kDefaultFirmwareBootMs;
    CmFaults faults;
    CmOptions();
};

// "0xFF x 12" as the tool's default; 24 hex digits, blanks allowed.
bool parse_password_hex(const std::string &text, uint8_t out[kBootPasswordBytes]);

class CmDevice : public SubDevice {
public:
    // `state` must outlive the device; the flash, the DSP memory and the
    // serial number live there.
    CmDevice(StateDir &state, const CmOptions &options);
    ~CmDevice() override;

    void host_bytes(const uint8_t *data, size_t len, double t_ms) override;
    void tick(double now_ms) override;
    double next_event_ms() const override;
    void hold_reset(double t_ms) override;
    void release_reset(BootMode mode, double t_ms) override;

    enum class Stage { Held, BootRom, Program, Firmware };
    Stage stage() const { return stage_; }
    const std::vector<uint8_t> &flash() const { return flash_; }
    const CmCpu &cpu() const { return cpu_; }
    const std::vector<uint8_t> &dsp_memory() const { return dsp_; }
    uint32_t dsp_trailer() const { return trailer_; }
    // Set once a fault wants the line gone; whoever owns the line cuts it.
    bool hangup_wanted() const { return hangup_wanted_; }

private:
    void reply(std::initializer_list<uint8_t> bytes);
    void boot_rom_bytes(const uint8_t *data, size_t len, double t_ms);
    void start_program(double t_ms);
    void program_bytes(const uint8_t *data, size_t len, double t_ms);
    void after_run(double t_ms);
    void save_flash();
    void firmware_bytes(const uint8_t *data, size_t len);
    void firmware_message();
    void command(const std::vector<uint8_t> &m);
    void dsp_frame(const std::vector<uint8_t> &m);
    void save_dsp();

    StateDir &state_;
    CmOptions options_;
    // The CPU works on this array in place: never resized.
    std::vector<uint8_t> flash_;
    bool flash_dirty_ = false;
    double flash_save_at_ = kNever;
    CmCpu cpu_;
    Stage stage_ = Stage::Held;

    // Boot ROM.
    enum class Rom { Speed, Command, Password, Header, Data, Checksum, Dead } rom_ = Rom::Speed;
    int speed_seen_ = 0;
    std::vector<uint8_t> rom_buf_;
    size_t data_len_ = 0;
    std::vector<uint8_t> ram_;

    // The program.
    uint64_t program_rx_ = 0;   // bytes delivered since its start
    bool fault_logged_ = false;

    // Firmware.
    bool powered_ = false;
    double ready_at_ = 0;
    std::vector<uint8_t> msg_;
    bool block_open_ = false;
    int dsp_frames_ = 0;
    std::vector<uint8_t> dsp_;
    uint32_t trailer_ = 0;
    bool dsp_dirty_ = false;
    int probes_ = 0;
    bool hangup_wanted_ = false;
};

} // namespace sim
} // namespace torvane
