// The CM processor: its boot ROM's serial loader, the program that loader
// starts from RAM, and the firmware with its command link and DSP memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "state_dir.h"
#include "sub_device.h"

namespace torvane {
namespace sim {

constexpr size_t kBootPasswordBytes = 12;
constexpr uint32_t kCmRamAddress = 0x20000400;
constexpr size_t kCmRamBytes = 0x7C00;        // RAM above the load address
constexpr uint32_t kCmFlashBase = 0x5E000000;
constexpr size_t kCmFlashBytes = 1u << 20;    // 1 MiB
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
    int nak_cm_block = 0;          // the loader answers the Nth block with 0x15
};

struct CmOptions {
    uint8_t boot_password[kBootPasswordBytes];
    double firmware_boot_ms = kDefaultFirmwareBootMs;
    CmFaults faults;
    CmOptions();
};

// "0xFF x 12" as the tool's default; 24 hex digits, blanks allowed.
bool parse_password_hex(const std::string &text, uint8_t out[kBootPasswordBytes]);

// The CM's flash at absolute addresses from 0x5E000000; erased bytes are 0xFF
// and programming only clears bits, as on the real part.
class CmFlash {
public:
    virtual ~CmFlash() = default;
    virtual bool erase(uint32_t address, size_t len) = 0;
    virtual bool program(uint32_t address, const uint8_t *data, size_t len) = 0;
    virtual bool read(uint32_t address, uint8_t *out, size_t len) const = 0;
    // Makes what was programmed last (the state folder keeps it).
    virtual void commit() = 0;
};

// A program the boot ROM started from RAM. The behavioural stand-in for the
// flash writer is one; an emulated CPU running the real loader can be another.
class CmProgram {
public:
    virtual ~CmProgram() = default;
    virtual void start(const std::vector<uint8_t> &ram, double t_ms, CmFlash &flash, ByteSink &line) = 0;
    virtual void host_bytes(const uint8_t *data, size_t len, double t_ms) = 0;
    virtual void tick(double now_ms) { (void)now_ms; }
    virtual double next_event_ms() const { return kNever; }
};

// Stands in for CM_UBL: image header answered 0x06, each 257-byte block
// checked and answered 0x06 (0x15 when wrong), blocks written to the flash.
class LoaderStandIn : public CmProgram {
public:
    explicit LoaderStandIn(const CmFaults &faults) : faults_(faults) {}
    void start(const std::vector<uint8_t> &ram, double t_ms, CmFlash &flash, ByteSink &line) override;
    void host_bytes(const uint8_t *data, size_t len, double t_ms) override;

private:
    void take_header();
    void take_block();
    void answer(uint8_t b) { line_->send(&b, 1); }

    CmFaults faults_;
    CmFlash *flash_ = nullptr;
    ByteSink *line_ = nullptr;
    std::vector<uint8_t> buf_;
    bool in_image_ = false;
    uint32_t next_address_ = 0;
    int blocks_left_ = 0;
    int blocks_seen_ = 0;
};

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

    // Replaces the stand-in for the programs the boot ROM starts.
    void set_program_factory(std::unique_ptr<CmProgram> (*factory)(const CmFaults &));

    enum class Stage { Held, BootRom, Program, Firmware };
    Stage stage() const { return stage_; }
    const std::vector<uint8_t> &flash() const;
    const std::vector<uint8_t> &dsp_memory() const { return dsp_; }
    uint32_t dsp_trailer() const { return trailer_; }

private:
    class Flash;
    class Out : public ByteSink {
    public:
        explicit Out(CmDevice &d) : d_(d) {}
        void send(const uint8_t *data, size_t len) override { d_.send(data, len); }
    private:
        CmDevice &d_;
    };

    void reply(std::initializer_list<uint8_t> bytes);
    void boot_rom_bytes(const uint8_t *data, size_t len, double t_ms);
    void start_program(double t_ms);
    void firmware_bytes(const uint8_t *data, size_t len);
    void firmware_message();
    void command(const std::vector<uint8_t> &m);
    void dsp_frame(const std::vector<uint8_t> &m);
    void save_dsp();

    StateDir &state_;
    CmOptions options_;
    std::unique_ptr<Flash> flash_;
    Out out_;
    std::unique_ptr<CmProgram> (*factory_)(const CmFaults &);
    std::unique_ptr<CmProgram> program_;
    Stage stage_ = Stage::Held;

    // Boot ROM.
    enum class Rom { Speed, Command, Password, Header, Data, Checksum, Dead } rom_ = Rom::Speed;
    int speed_seen_ = 0;
    std::vector<uint8_t> rom_buf_;
    size_t data_len_ = 0;
    std::vector<uint8_t> ram_;

    // Firmware.
    bool powered_ = false;
    double ready_at_ = 0;
    std::vector<uint8_t> msg_;
    bool block_open_ = false;
    int dsp_frames_ = 0;
    std::vector<uint8_t> dsp_;
    uint32_t trailer_ = 0;
    bool dsp_dirty_ = false;
};

} // namespace sim
} // namespace torvane
