// The CM's processor, emulated: a Cortex-M3 with its boot RAM, its flash,
// one UART and a flash controller (memory map and registers in
// firmware/cm_ubl/cm_hw.h), running the program the boot ROM has loaded.
//
// The CPU runs only inside start() and host_bytes(): it executes until the
// program waits for a received byte that has not come (it polls the UART
// status with nothing received), so a waiting program costs no host time.
// A program that faults, or runs its instruction budget without waiting,
// is dead: like a crashed MCU it answers nothing until the next start().
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

struct uc_struct;

namespace torvane {
namespace sim {

// Sector size of the emulated flash controller; a flash size must be a
// whole number of sectors.
constexpr size_t kCmFlashSectorBytes = 4096;
constexpr size_t kCmFlashDefaultBytes = 1024 * 1024;
// A program may run this many instructions after start() or a delivery
// without waiting for input, plus kCmBudgetPerByte for every byte delivered
// (a 100 MHz core does about 8700 in one byte time at 115 200 bit/s).
constexpr uint64_t kCmBaseBudget = 20000000;
constexpr uint64_t kCmBudgetPerByte = 10000;

class CmCpu {
public:
    // Bytes the CM sends to the host; called outside the emulation, after
    // the program has stopped, in the order they were written.
    using Output = std::function<void(const uint8_t *data, size_t len)>;

    enum class State {
        Off,     // nothing started, or reset
        Waiting, // the program waits for a byte from the host
        Dead,    // faulted or ran away; see fault()
    };

    // `flash` holds the CM's flash from 0x5E000000 on: `flash_size` bytes, a
    // non-zero multiple of kCmFlashSectorBytes. The caller owns it, keeps it
    // in place for this object's life and may save it whenever no call of
    // this object runs; the program reads it and changes it through the
    // flash controller.
    CmCpu(uint8_t *flash, size_t flash_size, Output output);
    ~CmCpu();
    CmCpu(const CmCpu &) = delete;
    CmCpu &operator=(const CmCpu &) = delete;

    // What the boot ROM does after a good transfer: a fresh CPU with `len`
    // program bytes at 0x20000400 (the rest of RAM 0x00) jumps there in Thumb
    // state; runs it until it waits. Pending input is dropped. SIM_OK, or
    // SIM_ERR_ARG (the flash given is unusable, the program does not fit
    // the RAM) or SIM_ERR_FAIL (the emulator cannot be set up), and then the
    // CPU is Dead.
    int start(const uint8_t *program, size_t len);
    // Bytes from the host, received in order; runs the program until it
    // waits again. Ignored unless the program is Waiting.
    void host_bytes(const uint8_t *data, size_t len);
    // RESET held: the program is gone, pending input dropped.
    void reset();

    State state() const { return state_; }
    // Why the CPU is Dead, for logs.
    const std::string &fault() const { return fault_; }
    // True once the flash has changed since the last call.
    bool take_flash_dirty();
    // For the emulator's callbacks only.
    uint64_t mmio_read(uint32_t address, unsigned size);
    void mmio_write(uint32_t address, unsigned size, uint64_t value);

private:
    void run(uint64_t budget);
    void die(const std::string &why);
    void close_engine();
    void run_flash_command(uint32_t value);

    uint8_t *flash_;
    size_t flash_size_;
    Output output_;

    uc_struct *uc_ = nullptr;
    State state_ = State::Off;
    std::string fault_;
    uint32_t pc_ = 0;
    bool in_run_ = false;

    std::deque<uint8_t> rx_;
    std::vector<uint8_t> tx_;
    unsigned idle_polls_ = 0;
    bool waiting_ = false;

    uint32_t flash_addr_ = 0;
    uint32_t flash_data_ = 0;
    uint32_t flash_status_ = 0;
    unsigned busy_polls_ = 0;
    bool flash_dirty_ = false;
};

const char *cm_state_name(CmCpu::State state);

} // namespace sim
} // namespace torvane
