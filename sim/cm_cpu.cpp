#include "cm_cpu.h"

#include <cstdio>

#include <unicorn/unicorn.h>

#include "firmware/cm_ubl/cm_hw.h"
#include "sim_common.h"

namespace torvane {
namespace sim {

namespace {

constexpr uint32_t kMmioPageBytes = 0x1000;
// Where the boot ROM's own stack would be when it jumps: its reserved 1 KiB.
constexpr uint32_t kBootRomStack = CM_PROGRAM_BASE;
// A PC that can never occur (Thumb code sits at even addresses), so the
// emulation never ends by reaching an "until" address.
constexpr uint64_t kNoEndAddress = 1;
// UART status reads in a row with nothing received and no other device
// touched before the program counts as waiting: a single read may be a
// check for room to send.
constexpr unsigned kIdlePolls = 4;
// Status reads a flash command stays busy for, so that the program's wait
// for the controller is really exercised.
constexpr unsigned kFlashBusyPolls = 1;

uint64_t uart_read(uc_engine *, uint64_t offset, unsigned size, void *cpu)
{
    return static_cast<CmCpu *>(cpu)->mmio_read(CM_UART_BASE + static_cast<uint32_t>(offset), size);
}

void uart_write(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *cpu)
{
    static_cast<CmCpu *>(cpu)->mmio_write(CM_UART_BASE + static_cast<uint32_t>(offset), size, value);
}

uint64_t flashc_read(uc_engine *, uint64_t offset, unsigned size, void *cpu)
{
    return static_cast<CmCpu *>(cpu)->mmio_read(CM_FLASHC_BASE + static_cast<uint32_t>(offset), size);
}

void flashc_write(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *cpu)
{
    static_cast<CmCpu *>(cpu)->mmio_write(CM_FLASHC_BASE + static_cast<uint32_t>(offset), size, value);
}

std::string at_pc(uint32_t pc)
{
    char text[32];
    std::snprintf(text, sizeof text, "at pc 0x%08X", pc);
    return text;
}

} // namespace

const char *cm_state_name(CmCpu::State state)
{
    switch (state) {
    case CmCpu::State::Off: return "off";
    case CmCpu::State::Waiting: return "waiting";
    case CmCpu::State::Dead: return "dead";
    }
    return "?";
}

CmCpu::CmCpu(uint8_t *flash, size_t flash_size, Output output)
    : flash_(flash), flash_size_(flash_size), output_(std::move(output))
{
}

CmCpu::~CmCpu()
{
    close_engine();
}

void CmCpu::close_engine()
{
    if (uc_) {
        uc_close(uc_);
        uc_ = nullptr;
    }
}

void CmCpu::reset()
{
    close_engine();
    state_ = State::Off;
    fault_.clear();
    rx_.clear();
    tx_.clear();
}

void CmCpu::die(const std::string &why)
{
    close_engine();
    state_ = State::Dead;
    fault_ = why;
    rx_.clear();
    sim_debug("cm cpu: dead: %s", why.c_str());
}

int CmCpu::start(const uint8_t *program, size_t len)
{
    reset();
    if (!flash_ || flash_size_ == 0 || flash_size_ % kCmFlashSectorBytes != 0 ||
        flash_size_ > CM_FLASH_SIZE_MAX) {
        die("flash size unusable");
        return SIM_ERR_ARG;
    }
    if (len > CM_RAM_BASE + CM_RAM_SIZE - CM_PROGRAM_BASE || (len > 0 && !program)) {
        die("program does not fit the RAM");
        return SIM_ERR_ARG;
    }

    // A fresh engine each time: it keeps translated code, which a program
    // written over the old one must not meet.
    uc_engine *uc = nullptr;
    uc_err err = uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc);
    if (err != UC_ERR_OK) {
        die(std::string("emulator: ") + uc_strerror(err));
        return SIM_ERR_FAIL;
    }
    uc_ = uc;
    // The RAM starts as 0x00: uc_mem_map gives zeroed memory.
    const bool ok = uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3) == UC_ERR_OK &&
                    uc_mem_map(uc, CM_RAM_BASE, CM_RAM_SIZE, UC_PROT_ALL) == UC_ERR_OK &&
                    // Read only: a store to flash faults, as a bus error would.
                    uc_mem_map_ptr(uc, CM_FLASH_BASE, flash_size_, UC_PROT_READ, flash_) == UC_ERR_OK &&
                    uc_mmio_map(uc, CM_UART_BASE, kMmioPageBytes, uart_read, this, uart_write,
                                this) == UC_ERR_OK &&
                    uc_mmio_map(uc, CM_FLASHC_BASE, kMmioPageBytes, flashc_read, this,
                                flashc_write, this) == UC_ERR_OK &&
                    (len == 0 || uc_mem_write(uc, CM_PROGRAM_BASE, program, len) == UC_ERR_OK);
    uint32_t sp = kBootRomStack;
    if (!ok || uc_reg_write(uc, UC_ARM_REG_SP, &sp) != UC_ERR_OK) {
        die("emulator: cannot set up the CM's memory");
        return SIM_ERR_FAIL;
    }

    flash_status_ = 0;
    busy_polls_ = 0;
    pc_ = CM_PROGRAM_BASE;
    state_ = State::Waiting;
    run(kCmBaseBudget);
    return SIM_OK;
}

void CmCpu::host_bytes(const uint8_t *data, size_t len)
{
    if (state_ != State::Waiting || in_run_ || len == 0)
        return;
    rx_.insert(rx_.end(), data, data + len);
    run(kCmBaseBudget + kCmBudgetPerByte * len);
}

void CmCpu::run(uint64_t budget)
{
    in_run_ = true;
    idle_polls_ = 0;
    waiting_ = false;
    // The Thumb bit tells the engine to start in Thumb state, as the boot
    // ROM's jump does.
    const uc_err err = uc_emu_start(uc_, pc_ | 1u, kNoEndAddress, 0, budget);
    uint32_t pc = 0;
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    pc_ = pc;
    in_run_ = false;

    if (err != UC_ERR_OK)
        die(std::string(uc_strerror(err)) + " " + at_pc(pc));
    else if (!waiting_)
        die("ran " + std::to_string(budget) + " instructions without waiting for input, " + at_pc(pc));

    if (!tx_.empty()) {
        std::vector<uint8_t> out;
        out.swap(tx_);
        if (output_)
            output_(out.data(), out.size());
    }
}

bool CmCpu::take_flash_dirty()
{
    const bool dirty = flash_dirty_;
    flash_dirty_ = false;
    return dirty;
}

uint64_t CmCpu::mmio_read(uint32_t address, unsigned size)
{
    (void)size;
    if (address == CM_UART_BASE + CM_UART_STATUS) {
        if (!rx_.empty())
            return CM_UART_RXNE | CM_UART_TXE;
        if (++idle_polls_ >= kIdlePolls) {
            waiting_ = true;
            uc_emu_stop(uc_);
        }
        return CM_UART_TXE;
    }
    idle_polls_ = 0;
    switch (address) {
    case CM_UART_BASE + CM_UART_DATA: {
        if (rx_.empty())
            return 0;
        const uint8_t byte = rx_.front();
        rx_.pop_front();
        return byte;
    }
    case CM_FLASHC_BASE + CM_FLASHC_STATUS:
        if (busy_polls_ > 0) {
            --busy_polls_;
            return flash_status_ | CM_FLASHC_BUSY;
        }
        return flash_status_;
    case CM_FLASHC_BASE + CM_FLASHC_ADDR: return flash_addr_;
    case CM_FLASHC_BASE + CM_FLASHC_DATA: return flash_data_;
    case CM_FLASHC_BASE + CM_FLASHC_SIZE: return flash_size_;
    case CM_FLASHC_BASE + CM_FLASHC_SECTOR: return kCmFlashSectorBytes;
    default: return 0; // unused registers read as zero
    }
}

void CmCpu::mmio_write(uint32_t address, unsigned size, uint64_t value)
{
    (void)size;
    idle_polls_ = 0;
    const uint32_t v = static_cast<uint32_t>(value);
    switch (address) {
    case CM_UART_BASE + CM_UART_DATA: tx_.push_back(static_cast<uint8_t>(v)); break;
    case CM_FLASHC_BASE + CM_FLASHC_ADDR: flash_addr_ = v; break;
    case CM_FLASHC_BASE + CM_FLASHC_DATA: flash_data_ = v; break;
    case CM_FLASHC_BASE + CM_FLASHC_CMD: run_flash_command(v); break;
    default: break; // read-only and unused registers ignore writes
    }
}

void CmCpu::run_flash_command(uint32_t value)
{
    flash_status_ = 0;
    busy_polls_ = kFlashBusyPolls;
    const uint32_t offset = flash_addr_ - CM_FLASH_BASE; // wraps below the base
    const bool inside = flash_addr_ >= CM_FLASH_BASE && offset < flash_size_;
    if ((value & 0xFF00u) != CM_FLASHC_KEY || !inside) {
        flash_status_ = CM_FLASHC_ERR;
        return;
    }
    switch (value & 0xFFu) {
    case CM_FLASHC_ERASE: {
        const size_t first = offset - offset % kCmFlashSectorBytes;
        for (size_t i = 0; i < kCmFlashSectorBytes; ++i)
            flash_[first + i] = 0xFF;
        flash_dirty_ = true;
        break;
    }
    case CM_FLASHC_PROGRAM:
        if (offset % 4 != 0) {
            flash_status_ = CM_FLASHC_ERR;
            break;
        }
        for (unsigned i = 0; i < 4; ++i)
            flash_[offset + i] &= static_cast<uint8_t>(flash_data_ >> (8 * i)); // bits only clear
        flash_dirty_ = true;
        break;
    default: flash_status_ = CM_FLASHC_ERR; break;
    }
}

} // namespace sim
} // namespace torvane
