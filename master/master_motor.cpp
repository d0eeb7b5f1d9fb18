#include "master_motor.h"

#include <algorithm>
#include <cstring>

#include "master_texts.h"
#include "serial/console.h"

namespace torvane {

using namespace mtext;

namespace {
constexpr uint32_t kVectorAreaEnd = 0x3FFFFF;
constexpr uint32_t kS08VectorTop = 0xFFFE; // last 2-byte vector of HC08/S08
constexpr int kChunkBytes = 16;
constexpr uint8_t kCalibrationPulse = 0x00;
constexpr uint8_t kHC08Jump = 0xCC;              // extended jump
constexpr uint8_t kColdFireJump[2] = {0x4E, 0xF9}; // jmp absolute long
// The ident byte: the protocol version and what the bootloader supports.
constexpr uint8_t kIdentVersionMask = 0x0F;
constexpr uint8_t kIdentReadFlag = 0x80;
constexpr uint8_t kIdentCrcFlag = 0x40;
// The second number of the unknown-version message never varies.
constexpr unsigned kUnknownProtocolSecond = 0x09;

bool is_8_16_bit(uint32_t pv)
{
    return pv == ProtoHC08 || pv == ProtoS08 || pv == ProtoLargeHC08 || pv == ProtoLongS08 || pv == ProtoLargeS08;
}
bool is_32_bit(uint32_t pv) { return pv == ProtoColdFire || pv == ProtoKinetisOld || pv == ProtoKinetis; }

// A byte the bootloader may send as its reset acknowledge: ones from bit 7
// down, then only zeros (0x80, 0xC0, ... 0xFF).
bool ack_like(uint8_t b)
{
    const uint8_t low = uint8_t(~b);
    return b != 0 && (low & uint8_t(low + 1)) == 0;
}

void put_be(uint32_t v, int width, uint8_t *out)
{
    for (int i = 0; i < width; ++i)
        out[i] = uint8_t(v >> (8 * (width - 1 - i)));
}
} // namespace

uint16_t crc16_update(uint16_t crc, uint8_t b)
{
    uint16_t t = uint16_t((crc >> 8) ^ b);
    t = uint16_t(t ^ (t >> 4));
    return uint16_t((crc << 8) ^ t ^ (t << 5) ^ (t << 12));
}

uint16_t crc16(const uint8_t *data, size_t len, uint16_t crc)
{
    for (size_t i = 0; i < len; ++i)
        crc = crc16_update(crc, data[i]);
    return crc;
}

uint64_t unit_end(uint32_t a, uint32_t size)
{
    // The units are laid from the top of the 4 MiB picture down; floor
    // division carries the same grid past it instead of wrapping.
    const int64_t e = size;
    const int64_t num = int64_t(kAreaLastOffset) - int64_t(a);
    const int64_t q = num >= 0 ? num / e : -((-num + e - 1) / e);
    return uint64_t(int64_t(kAreaBytes) - e * q);
}

// ---- Flash image and memory map ----

void MasterMotor::clear_image() { flashImage.clear(); }

bool MasterMotor::in_vector_area(uint32_t a) const
{
    const uint32_t pv = linkState.protocol_version;
    if (is_8_16_bit(pv))
        return a >= mcuInfo.user_vector_table && a >= mcuInfo.block_start[0];
    if (is_32_bit(pv))
        return a <= mcuInfo.block_start[0];
    return false;
}

int MasterMotor::find_area(uint32_t a) const
{
    const uint32_t count = std::min<uint32_t>(mcuInfo.block_count, kMaxFlashBlocks);
    for (uint32_t i = 0; i < count; ++i)
        if (mcuInfo.block_start[i] <= a && a <= mcuInfo.block_end[i])
            return a - mcuInfo.block_start[i] <= kAreaLastOffset ? int(i) : kNoArea;
    if (in_vector_area(a))
        return a <= kVectorAreaEnd ? kVectorArea : kNoArea;
    return kNoArea;
}

bool MasterMotor::locate(uint32_t a, int *area, uint32_t *offset) const
{
    const int e = find_area(a);
    if (e < 0)
        return false;
    *area = e;
    *offset = e == kVectorArea ? a : a - mcuInfo.block_start[e];
    return true;
}

int MasterMotor::load_binary(const uint8_t *bytes, int len)
{
    for (int64_t pos = 0; pos < len; pos += kChunkBytes) {
        const int n = int(std::min<int64_t>(kChunkBytes, len - pos));
        int area;
        uint32_t off;
        if (pos > 0xFFFFFFFFll || !locate(uint32_t(pos), &area, &off) || off + uint32_t(n - 1) > kAreaLastOffset) {
            console_printf(ConsoleErr, "%s", kAddressOutOfRange);
            return LinkFailed;
        }
        for (int i = 0; i < n; ++i)
            flashImage.set(area, off + uint32_t(i), bytes[pos + i], FlagLoaded);
    }
    return LinkOk;
}

int MasterMotor::redirect_vectors(uint32_t V, uint32_t U)
{
    const uint32_t pv = linkState.protocol_version;
    const int e = find_area(U);
    if (e < 0)
        return LinkFailed;
    const uint32_t uoff = e == kVectorArea ? U : U - mcuInfo.block_start[e];

    // The original entries: address of entry k, entry size in the vector area
    // and in the new table, and a prefix of the table.
    uint32_t n = 0, orig_size = 0, new_size = 0, prefix = 0;
    bool test_redirected = false;
    switch (pv) {
    case ProtoHC08:
    case ProtoLargeHC08:
    case ProtoLargeS08:
        if (V > kS08VectorTop)
            return LinkOk;
        n = (kS08VectorTop - V) / 2 + 1;
        orig_size = 2;
        new_size = 3;
        prefix = pv != ProtoLargeS08 && mcuInfo.bootloader_data[0] != 0 ? sizeof mcuInfo.bootloader_data : 0;
        test_redirected = pv == ProtoLargeS08;
        break;
    case ProtoS08:
    case ProtoLongS08:
        if (V > kS08VectorTop)
            return LinkOk;
        n = (kS08VectorTop - V) / 2 + 1;
        orig_size = new_size = 2;
        test_redirected = true;
        break;
    case ProtoColdFire:
        if (U == 0 || V == 0)
            return LinkOk;
        n = uint32_t((uint64_t(V) + 3) / 4);
        orig_size = 4;
        new_size = 6;
        break;
    case ProtoKinetisOld:
    case ProtoKinetis:
        n = kKinetisVectorBytes / 4;
        orig_size = new_size = 4;
        test_redirected = true;
        break;
    default:
        return LinkOk;
    }
    // The new table must fit its area, and so must the originals theirs.
    const uint64_t table_bytes = uint64_t(prefix) + uint64_t(n) * new_size;
    if (uint64_t(uoff) + table_bytes > kAreaBytes || uint64_t(n) * orig_size > kAreaBytes)
        return LinkFailed;

    auto entry_addr = [&](uint32_t k) -> uint32_t {
        if (pv == ProtoHC08 || pv == ProtoLargeHC08 || pv == ProtoLargeS08)
            return kS08VectorTop - 2 * k; // from the top down
        if (pv == ProtoS08 || pv == ProtoLongS08)
            return V + 2 * k;
        return 4 * k;
    };

    if (test_redirected) {
        for (uint32_t k = 0; k < n; ++k) {
            bool all = true;
            for (uint32_t j = 0; j < new_size && all; ++j)
                all = flashImage.flag(e, uoff + prefix + k * new_size + j) != FlagUnused;
            if (all) {
                if (pv == ProtoS08 || pv == ProtoLongS08)
                    console_printf(ConsoleOut, "\n%s\n", kAlreadyRedirected);
                else
                    console_printf(ConsoleOut, "%s", kAlreadyRedirected);
                return LinkOk;
            }
        }
    }

    // Keeps the flag of a byte in the table's place; flagged at the end.
    auto put = [&](uint32_t off, uint8_t v) { flashImage.set(e, off, v, flashImage.flag(e, off)); };
    uint32_t at = uoff;
    for (uint32_t j = 0; j < prefix; ++j)
        put(at++, mcuInfo.bootloader_data[j]);
    bool any_present = false;
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t a = entry_addr(k);
        bool present = true;
        uint8_t v[4];
        for (uint32_t j = 0; j < orig_size; ++j) {
            present = present && flashImage.flag(kVectorArea, a + j) != FlagUnused;
            v[j] = flashImage.byte(kVectorArea, a + j);
        }
        any_present = any_present || present;
        if (new_size == 3)
            put(at++, kHC08Jump);
        else if (new_size == 6) {
            put(at++, kColdFireJump[0]);
            put(at++, kColdFireJump[1]);
        }
        for (uint32_t j = 0; j < orig_size; ++j)
            put(at++, v[j]);
        for (uint32_t j = 0; j < orig_size; ++j)
            flashImage.set_flag(kVectorArea, a + j, FlagUnused);
    }
    if (any_present)
        for (uint32_t off = uoff; off < at; ++off)
            flashImage.set_flag(e, off, FlagRedirected);
    return LinkOk;
}

// ---- Bootloader link ----

void MasterMotor::crc_update(uint8_t b) { linkState.crc = crc16_update(linkState.crc, b); }

bool MasterMotor::send_piece(const uint8_t *data, int len)
{
    if (linkState.crc_supported)
        for (int i = 0; i < len; ++i)
            crc_update(data[i]);
    if (gathering_)
        return append_to_frame(data, len);
    return write_bytes(data, unsigned(len)) == len;
}

bool MasterMotor::append_to_frame(const uint8_t *data, int len)
{
    if (len < 0 || frameLength_ + len > int(sizeof frame_))
        return false;
    std::memcpy(frame_ + frameLength_, data, size_t(len));
    frameLength_ += len;
    return true;
}

bool MasterMotor::end_frame(bool piecesOk)
{
    gathering_ = false;
    return piecesOk && write_bytes(frame_, unsigned(frameLength_)) == frameLength_;
}

int MasterMotor::send_value(uint32_t v, int width)
{
    uint8_t b[4];
    put_be(v, width, b);
    if (gathering_)
        return append_to_frame(b, width) ? width : 0;
    const int n = write_bytes(b, unsigned(width));
    if (n < 0)
        return LinkFailed;
    return n == width ? width : 0;
}

int MasterMotor::send_u16(uint32_t v) { return send_value(v, 2); }
int MasterMotor::send_u24(uint32_t v) { return send_value(v, 3); }
int MasterMotor::send_u32(uint32_t v) { return send_value(v, 4); }

int MasterMotor::recv_value(uint32_t *v, int width)
{
    uint8_t b[4];
    if (read_bytes(b, width) != width)
        return 0;
    uint32_t x = 0;
    for (int i = 0; i < width; ++i)
        x = (x << 8) | b[i];
    *v = x;
    return width;
}

int MasterMotor::recv_u16(uint32_t *v) { return recv_value(v, 2); }
int MasterMotor::recv_u24(uint32_t *v) { return recv_value(v, 3); }
int MasterMotor::recv_u32(uint32_t *v) { return recv_value(v, 4); }

int MasterMotor::recv_string()
{
    int stored = 0;
    for (;;) {
        uint8_t b;
        if (read_bytes(&b, 1) != 1)
            return LinkFailed;
        if (linkState.crc_supported)
            crc_update(b);
        if (stored < kVersionStringBytes - 1)
            mcuInfo.version_string[stored++] = char(b);
        if (b == 0)
            return LinkOk;
    }
}

bool MasterMotor::send_address(uint32_t address)
{
    uint8_t b[4];
    const int width = address_width(linkState.protocol_version);
    put_be(address, width, b);
    return width > 0 && send_piece(b, width);
}

int MasterMotor::wait_ack()
{
    for (int i = 0; i < kAckReads; ++i) {
        uint8_t b;
        if (read_bytes(&b, 1) != 1)
            continue;
        if (linkState.crc_supported) {
            if (recv_u16(&linkState.received_crc) != 2)
                return LinkFailed;
            if (uint16_t(linkState.received_crc) != crc16(&b, 1))
                return LinkBadCrc;
        }
        return b == kBootAck ? LinkAcked : LinkRefused;
    }
    return LinkFailed;
}

int MasterMotor::erase_blk(uint32_t address)
{
    console_printf(ConsoleOut, kEraseBlk, (unsigned long)address);
    if (find_area(address) < 0)
        return LinkFailed;
    flush_port(1, 1);
    linkState.crc = kCrcInit;
    const uint8_t cmd = kCmdErase;
    begin_frame();
    bool ok = send_piece(&cmd, 1) && send_address(address);
    if (ok && linkState.crc_supported)
        ok = send_u16(linkState.crc) == 2;
    if (!end_frame(ok))
        return LinkFailed;
    return wait_ack();
}

int MasterMotor::prg_blk(uint32_t address, int length)
{
    console_printf(ConsoleOut, kPrgBlk, (unsigned long)address, (unsigned long)(address + uint32_t(length) - 1));
    int area;
    uint32_t off;
    if (length < 0 || length > kMaxFrameData || !locate(address, &area, &off) ||
        off + uint32_t(length) > kAreaBytes)
        return LinkFailed;
    uint8_t data[kMaxFrameData];
    for (int i = 0; i < length; ++i)
        data[i] = flashImage.byte(area, off + uint32_t(i));
    flush_port(1, 1);
    linkState.crc = kCrcInit;
    const uint8_t cmd = kCmdWrite;
    const uint8_t len = uint8_t(length);
    begin_frame();
    bool ok = send_piece(&cmd, 1) && send_address(address) && send_piece(&len, 1) && send_piece(data, length);
    if (ok && linkState.crc_supported)
        ok = send_u16(linkState.crc) == 2;
    if (!end_frame(ok))
        return LinkFailed;
    return wait_ack();
}

int MasterMotor::read_blk(uint32_t address, int length, uint8_t *buffer)
{
    if (length < 0 || length > kMaxFrameData || find_area(address) < 0)
        return LinkFailed;
    flush_port(1, 1);
    linkState.crc = kCrcInit;
    const uint8_t cmd = kCmdRead;
    const uint8_t len = uint8_t(length);
    begin_frame();
    bool ok = send_piece(&cmd, 1) && send_address(address) && send_piece(&len, 1);
    if (ok && linkState.crc_supported)
        ok = send_u16(linkState.crc) == 2;
    if (!end_frame(ok))
        return LinkFailed;
    if (read_bytes(buffer, length) != length)
        return LinkFailed;
    if (linkState.crc_supported) {
        if (recv_u16(&linkState.received_crc) != 2)
            return LinkFailed;
        if (uint16_t(linkState.received_crc) != crc16(buffer, size_t(length)))
            return LinkBadCrc;
    }
    return length;
}

int MasterMotor::quit_bootloader()
{
    flush_port(1, 1);
    linkState.crc = kCrcInit;
    const uint8_t cmd = kCmdQuit;
    begin_frame();
    bool ok = send_piece(&cmd, 1);
    if (ok && linkState.crc_supported)
        ok = send_u16(linkState.crc) == 2;
    return end_frame(ok) ? LinkOk : LinkFailed;
}

int MasterMotor::hook_reset()
{
    console_printf(ConsoleOut, kWaitingResetAck, kResetWaitSeconds);
    console_flush(ConsoleOut);
    int64_t second = clock().wall_seconds();
    int n = kResetWaitSeconds;
    for (;;) {
        uint8_t b;
        if (read_bytes(&b, 1) == 1) {
            console_printf(ConsoleOut, kReceived, b);
            if (ack_like(b)) {
                console_printf(ConsoleOut, "%s", b == kBootAck ? kGood : kOffKey);
                if (write_bytes(&b, 1) != 1) {
                    console_printf(ConsoleErr, "%s", kErrorSendingLockingAck);
                    return LinkFailed;
                }
                flush_port(2, 1);
                return LinkAcked;
            }
            console_printf(ConsoleOut, "%s", kIgnoring);
        }
        const int64_t now = clock().wall_seconds();
        if (now != second) {
            --n;
            console_printf(ConsoleOut, kWaitingCountdown, n);
            second = now;
            if (n == 0) {
                console_printf(ConsoleOut, "%s", kNewLine);
                console_printf(ConsoleErr, "%s", kResetAckTimeout);
                return LinkFailed;
            }
        }
    }
}

int MasterMotor::calibrate_speed()
{
    int count = 0;
    auto end_count_line = [&] {
        if (count > 0)
            console_printf(ConsoleOut, "%s", kNewLine);
    };
    uint8_t b;
    int got = read_bytes(&b, 1);
    for (;;) {
        if (got != 1) {
            const uint8_t pulse = kCalibrationPulse;
            if (write_bytes(&pulse, 1) != 1) {
                end_count_line();
                console_printf(ConsoleErr, "%s", kCantSendTrimPulse);
                return LinkFailed;
            }
            ++count;
            console_printf(ConsoleOut, kPulseSent, count);
            console_flush(ConsoleOut);
            if (count > kMaxCalibrationPulses) {
                console_printf(ConsoleErr, "%s", kMaxAttempts);
                return LinkFailed;
            }
        } else if (b == kBootAck) {
            end_count_line();
            return LinkAcked;
        } else {
            end_count_line();
            console_printf(ConsoleErr, kWrongCalibrate, b, kBootAck);
        }
        got = read_bytes(&b, 1);
    }
}

// ---- Identification ----

int MasterMotor::read_reply_byte(uint8_t *b)
{
    if (read_bytes(b, 1) != 1)
        return LinkFailed;
    if (linkState.crc_supported)
        crc_update(*b);
    return LinkOk;
}

int MasterMotor::read_reply_value(uint32_t *v, int width)
{
    if (recv_value(v, width) != width)
        return LinkFailed;
    if (linkState.crc_supported) {
        uint8_t b[4];
        put_be(*v, width, b);
        for (int i = 0; i < width; ++i)
            crc_update(b[i]);
    }
    return LinkOk;
}

const DerivativeEntry &MasterMotor::find_derivative(int sdid) const
{
    return torvane::find_derivative(linkState.protocol_version, sdid);
}
const char *MasterMotor::sram_name(const McuInfo &info) const
{
    return torvane::sram_name(linkState.protocol_version, info);
}
const char *MasterMotor::package_name(const McuInfo &info) const
{
    return torvane::package_name(linkState.protocol_version, info);
}
int MasterMotor::kinetis_description(char *buffer, size_t size, const McuInfo *info, char sep) const
{
    return torvane::kinetis_description(buffer, size, linkState.protocol_version, info, sep);
}
const char *MasterMotor::device_name(const McuInfo &info, char sep)
{
    return torvane::device_name(linkState.protocol_version, info, sep, deviceText);
}

void MasterMotor::check_derivative()
{
    const uint32_t pv = linkState.protocol_version;
    if (pv == ProtoKinetisOld) {
        console_printf(ConsoleErr, "%s", kOldKinetis);
        return;
    }
    if (pv != ProtoS08 && pv != ProtoColdFire && pv != ProtoLongS08 && pv != ProtoLargeS08)
        return;
    const DerivativeEntry &e = find_derivative(int(mcuInfo.sdid));
    if (e.protocol == kEndRowProtocol)
        console_printf(ConsoleErr, kSdidNotSupported, mcuInfo.sdid);
    else if (e.protocol != pv)
        console_printf(ConsoleErr, pv == ProtoColdFire ? kProtocolMismatchColdFire : kProtocolMismatch, pv,
                       protocol_name(int(pv)), mcuInfo.sdid, unsigned(e.protocol), protocol_name(e.protocol));
}

int MasterMotor::read_mcu_info()
{
    std::memset(&mcuInfo, 0, sizeof mcuInfo);
    pause_ms(kIdentPauseMs);
    flush_port(1, 1);
    const uint8_t cmd = kCmdIdent;
    if (write_bytes(&cmd, 1) != 1)
        return LinkFailed;
    uint8_t ident;
    if (read_bytes(&ident, 1) != 1)
        return LinkFailed;
    LinkState &l = linkState;
    l.protocol_version = ident & kIdentVersionMask;
    l.read_supported = (ident & kIdentReadFlag) != 0;
    l.crc_supported = (ident & kIdentCrcFlag) != 0;
    if (l.crc_supported) {
        l.crc = kCrcInit;
        crc_update(cmd);
        crc_update(ident);
    }
    const uint32_t pv = l.protocol_version;
    if (!known_protocol(pv)) {
        console_printf(ConsoleErr, kUnknownProtocol, pv, kUnknownProtocolSecond);
        return LinkFailed;
    }

    McuInfo &m = mcuInfo;
    auto sdid_bytes = [&]() -> int {
        uint8_t a, b;
        if (read_reply_byte(&a) < 0 || read_reply_byte(&b) < 0)
            return LinkFailed;
        m.revision = a >> 4;
        m.sdid = uint32_t(a & 0x0F) * 256 + b;
        return LinkOk;
    };
    auto copy_sizes = [&] {
        for (int i = 1; i < kMaxFlashBlocks; ++i) {
            m.erase_block_size[i] = m.erase_block_size[0];
            m.write_block_size[i] = m.write_block_size[0];
        }
    };

    switch (pv) {
    case ProtoHC08: { // layout A
        uint32_t *fields[6] = {&m.block_start[0], &m.block_end[0], &m.user_vector_table,
                               &m.orig_vector_table, &m.erase_block_size[0], &m.write_block_size[0]};
        for (uint32_t *f : fields)
            if (read_reply_value(f, 2) < 0)
                return LinkFailed;
        for (uint8_t &b : m.bootloader_data)
            if (read_reply_byte(&b) < 0)
                return LinkFailed;
        m.block_count = 1;
        break;
    }
    case ProtoS08:
    case ProtoLargeHC08:
    case ProtoLongS08:
    case ProtoLargeS08: { // layout B
        const int aw = address_width(pv);
        uint8_t count;
        if (sdid_bytes() < 0 || read_reply_byte(&count) < 0)
            return LinkFailed;
        if (count == 0 || count > kMaxFlashBlocks)
            return LinkFailed;
        m.block_count = count;
        for (int i = 0; i < count; ++i) {
            uint32_t end;
            if (read_reply_value(&m.block_start[i], aw) < 0 || recv_value(&end, aw) != aw)
                return LinkFailed;
            // The target sends the first address after the block; the CRC
            // takes the stored end, as the bootloaders expect.
            m.block_end[i] = end - 1;
            if (l.crc_supported) {
                uint8_t b[4];
                put_be(m.block_end[i], aw, b);
                for (int j = 0; j < aw; ++j)
                    crc_update(b[j]);
            }
        }
        if (read_reply_value(&m.user_vector_table, 2) < 0 || read_reply_value(&m.orig_vector_table, 2) < 0 ||
            read_reply_value(&m.erase_block_size[0], 2) < 0 || read_reply_value(&m.write_block_size[0], 2) < 0)
            return LinkFailed;
        copy_sizes();
        break;
    }
    case ProtoColdFire:
    case ProtoKinetisOld: { // layouts C and D
        uint32_t count;
        if (sdid_bytes() < 0 || read_reply_value(&count, 4) < 0)
            return LinkFailed;
        if (pv == ProtoColdFire ? (count == 0 || count > kMaxFlashBlocks) : count != 1)
            return LinkFailed;
        m.block_count = count;
        for (uint32_t i = 0; i < count; ++i)
            if (read_reply_value(&m.block_start[i], 4) < 0 || read_reply_value(&m.block_end[i], 4) < 0)
                return LinkFailed;
        if (read_reply_value(&m.user_vector_table, 4) < 0 || read_reply_value(&m.orig_vector_table, 4) < 0 ||
            read_reply_value(&m.erase_block_size[0], 4) < 0 || read_reply_value(&m.write_block_size[0], 4) < 0)
            return LinkFailed;
        if (pv == ProtoColdFire)
            copy_sizes();
        break;
    }
    case ProtoKinetis: { // layout E
        uint32_t count;
        if (read_reply_value(&m.sdid, 4) < 0)
            return LinkFailed;
        if (!decode_kinetis_sdid(m.sdid, m))
            console_printf(ConsoleOut, "%s", kUnknownSeries);
        if (read_reply_value(&count, 4) < 0)
            return LinkFailed;
        if (count == 0 || count > kMaxFlashBlocks)
            return LinkFailed;
        m.block_count = count;
        for (uint32_t i = 0; i < count; ++i)
            if (read_reply_value(&m.block_start[i], 4) < 0 || read_reply_value(&m.block_end[i], 4) < 0 ||
                read_reply_value(&m.erase_block_size[i], 4) < 0 || read_reply_value(&m.write_block_size[i], 4) < 0)
                return LinkFailed;
        if (read_reply_value(&m.user_vector_table, 4) < 0 || read_reply_value(&m.orig_vector_table, 4) < 0)
            return LinkFailed;
        break;
    }
    }

    if (recv_string() < 0)
        return LinkFailed;
    if (l.crc_supported) {
        if (recv_u16(&l.received_crc) != 2)
            return LinkFailed;
        if (uint16_t(l.received_crc) != l.crc)
            return LinkBadCrc;
    }
    check_derivative();
    m.block_start[kVectorArea] = 0;
    m.block_end[kVectorArea] = kVectorAreaEnd;
    return LinkOk;
}

void MasterMotor::print_mcu_info()
{
    const McuInfo &m = mcuInfo;
    const LinkState &l = linkState;
    const uint32_t pv = l.protocol_version;
    auto out = [](const char *text) { console_printf(ConsoleOut, "%s", text); };
    console_printf(ConsoleOut, kInfoProtocol, pv, protocol_name(int(pv)));
    out(kInfoReadCommand);
    if (!l.read_supported)
        out(kInfoNot);
    out(kInfoSupported);
    out(kInfoCrcProtocol);
    if (!l.crc_supported)
        out(kInfoNot);
    out(kInfoSupported);
    console_printf(ConsoleOut, kInfoVersionString, m.version_string);

    auto device_line = [&] { console_printf(ConsoleOut, kInfoDevice, m.sdid, device_name(m, ' '), m.revision); };
    auto count_line = [&] { console_printf(ConsoleOut, kInfoBlockCount, m.block_count); };
    auto size_lines = [&](int i) {
        console_printf(ConsoleOut, kInfoEraseSize, int(m.erase_block_size[i]));
        console_printf(ConsoleOut, kInfoWriteSize, int(m.write_block_size[i]));
    };
    const uint32_t blocks = std::min<uint32_t>(m.block_count, kMaxFlashBlocks);
    auto block_lines = [&](const char *fmt) {
        for (uint32_t i = 0; i < blocks; ++i)
            console_printf(ConsoleOut, fmt, i + 1, m.block_start[i], m.block_end[i]);
    };
    auto table_lines = [&] {
        console_printf(ConsoleOut, kInfoOrigTable, m.orig_vector_table);
        console_printf(ConsoleOut, kInfoUserTable, m.user_vector_table);
    };
    auto kinetis_tables = [&] {
        console_printf(ConsoleOut, kInfoOrigRange8, m.orig_vector_table, m.orig_vector_table + 0x3FF);
        console_printf(ConsoleOut, kInfoNewRange8, m.user_vector_table, m.user_vector_table + 0x3FF);
    };

    switch (pv) {
    case ProtoHC08:
        console_printf(ConsoleOut, kInfoFlash, m.block_start[0], m.block_end[0]);
        size_lines(0);
        table_lines();
        out(kInfoBootloaderData);
        for (uint8_t b : m.bootloader_data)
            console_printf(ConsoleOut, kInfoDataByte, b);
        out(kNewLine);
        break;
    case ProtoS08:
        device_line();
        count_line();
        block_lines(kInfoBlock4);
        size_lines(0);
        console_printf(ConsoleOut, kInfoOrigRangeS08, m.orig_vector_table);
        console_printf(ConsoleOut, kInfoNewRangeS08, m.user_vector_table,
                       m.user_vector_table - m.orig_vector_table + 0xFFFF);
        break;
    case ProtoLargeHC08:
        count_line();
        block_lines(kInfoBlock4);
        size_lines(0);
        table_lines();
        break;
    case ProtoLongS08:
    case ProtoLargeS08:
        device_line();
        count_line();
        block_lines(kInfoBlock6);
        size_lines(0);
        table_lines();
        break;
    case ProtoColdFire:
        device_line();
        count_line();
        block_lines(kInfoBlock8);
        size_lines(0);
        if (m.orig_vector_table != 0) {
            console_printf(ConsoleOut, kInfoOrigRange8, 0u, m.orig_vector_table - 1);
            console_printf(ConsoleOut, kInfoNewRange8, m.user_vector_table,
                           m.user_vector_table + m.orig_vector_table - 1);
        } else {
            out(kInfoNotRelocated);
        }
        break;
    case ProtoKinetisOld:
        console_printf(ConsoleOut, kInfoDeviceLine, device_name(m, '\n'));
        count_line();
        for (uint32_t i = 0; i < blocks; ++i) {
            console_printf(ConsoleOut, kInfoBlock8, i + 1, m.block_start[i], m.block_end[i]);
            size_lines(int(i));
        }
        kinetis_tables();
        break;
    case ProtoKinetis:
        console_printf(ConsoleOut, kInfoDeviceLine, device_name(m, '\n'));
        count_line();
        for (uint32_t i = 0; i < blocks; ++i)
            console_printf(ConsoleOut, kInfoKinetisBlock, i + 1, m.block_start[i], m.block_end[i],
                           int(m.erase_block_size[i]), int(m.write_block_size[i]));
        kinetis_tables();
        break;
    }
}

// ---- Erase, program and verify ----

bool MasterMotor::image_extent(int block, uint32_t *first, uint32_t *end) const
{
    uint32_t hi;
    if (!flashImage.lowest_used(block, 0, kAreaBytes, first))
        return false;
    flashImage.highest_used(block, *first, kAreaBytes, &hi);
    *end = hi + 1;
    return true;
}

namespace {
// The offsets of addresses [from, to) inside an area starting at `base`,
// clipped to the area; false when nothing of it lies there.
bool area_span(uint32_t base, uint64_t from, uint64_t to, uint32_t *lo, uint32_t *hi)
{
    const uint64_t a = std::max<uint64_t>(from, base);
    const uint64_t b = std::min<uint64_t>(to, uint64_t(base) + kAreaBytes);
    if (a >= b)
        return false;
    *lo = uint32_t(a - base);
    *hi = uint32_t(b - base);
    return true;
}
} // namespace

int MasterMotor::erase_area(int block, uint32_t first, uint32_t end)
{
    console_printf(ConsoleOut, kEraseArea, (unsigned long)first, (unsigned long)end);
    if (first == end)
        return LinkOk;
    if (find_area(first) < 0 || find_area(end) < 0)
        return LinkFailed;
    const uint32_t E = mcuInfo.erase_block_size[block];
    if (E == 0) {
        console_printf(ConsoleErr, kZeroEraseSize, block);
        return LinkFailed;
    }
    const int form = text_form(linkState.protocol_version);
    const uint32_t base = mcuInfo.block_start[block];
    const int64_t total = int64_t(end) - int64_t(first);
    int64_t done = 0;
    uint64_t A = first;
    while (A < end) {
        const uint64_t S = unit_end(uint32_t(A), E);
        uint32_t lo, hi;
        if (!area_span(base, A, std::min<uint64_t>(S, end), &lo, &hi) || !flashImage.any_used(block, lo, hi)) {
            A = S;
            continue;
        }
        console_printf(ConsoleOut, kErasing[form], block, (unsigned long)A, long(done * 100 / total));
        console_flush(ConsoleOut);
        console_printf(ConsoleOut, "%s", kNewLine);
        int r = erase_blk(uint32_t(A));
        for (int calls = 1; r == LinkRefused && calls < kMaxRefusals; ++calls)
            r = erase_blk(uint32_t(A));
        if (r < 0) {
            console_printf(ConsoleOut, "%s", kNewLine);
            console_printf(ConsoleErr, kCantErase[form], block, (unsigned long)A);
            return LinkFailed;
        }
        done = std::min<int64_t>(done + E, total);
        A = S;
    }
    return LinkOk;
}

int MasterMotor::prg_area(int block, uint32_t first, uint32_t end)
{
    console_printf(ConsoleOut, kPrgArea, (unsigned long)first, (unsigned long)end);
    const DerivativeEntry &d = find_derivative(int(mcuInfo.sdid));
    if (first == end)
        return LinkOk;
    if (find_area(first) < 0 || find_area(end) < 0)
        return LinkFailed;
    if (first > end)
        return LinkOk;
    const uint32_t W = mcuInfo.write_block_size[block];
    if (W == 0) {
        console_printf(ConsoleErr, kZeroWriteSize, block);
        return LinkFailed;
    }
    const int form = text_form(linkState.protocol_version);
    const uint32_t base = mcuInfo.block_start[block];
    const bool skip = d.verify_skip_first != kNoVerifySkip && d.verify_skip_last != kNoVerifySkip;
    uint32_t lo, hi;
    const int64_t count = area_span(base, first, end, &lo, &hi) ? flashImage.count_used(block, lo, hi) : 0;
    int64_t done = 0;
    uint8_t buffer[kReadBackBytes];
    uint64_t A = first;
    while (A < end) {
        const uint64_t R = unit_end(uint32_t(A), W);
        uint32_t f, l;
        if (!area_span(base, A, std::min<uint64_t>(R, end), &lo, &hi) || !flashImage.lowest_used(block, lo, hi, &f)) {
            A = R;
            continue;
        }
        flashImage.highest_used(block, f, hi, &l);
        const uint32_t F = base + f;
        const int len = int(l - f + 1);
        const long p = count > 0 ? long(done * 100 / count) : 0;
        for (int attempts = kRowAttempts;;) {
            console_printf(ConsoleOut, kProgramming[form], block, (unsigned long)F, p);
            console_flush(ConsoleOut);
            console_printf(ConsoleOut, "%s", kNewLine);
            int r = prg_blk(F, len);
            for (int calls = 1; r == LinkRefused && calls < kMaxRefusals; ++calls)
                r = prg_blk(F, len);
            const char *const *failure = r < 0 ? kCantProgram : nullptr;
            if (!failure && linkState.read_supported) {
                console_printf(ConsoleOut, kReading[form], block, (unsigned long)F, p);
                emit StatusSignal(Progress, int(p));
                console_flush(ConsoleOut);
                console_printf(ConsoleOut, "%s", kNewLine);
                if (read_blk(F, len, buffer) != len) {
                    failure = kCantRead;
                } else {
                    for (int i = 0; i < len; ++i) {
                        const uint32_t X = F + uint32_t(i);
                        if (skip && int64_t(X) >= d.verify_skip_first && int64_t(X) <= d.verify_skip_last)
                            continue;
                        const uint8_t want = flashImage.byte(block, f + uint32_t(i));
                        if (want != buffer[i]) {
                            console_printf(ConsoleErr, kVerifyFailed[form], block, X, want, buffer[i]);
                            return LinkFailed;
                        }
                    }
                }
            }
            if (!failure)
                break;
            if (--attempts > 0)
                continue;
            console_printf(ConsoleOut, "%s", kNewLine);
            console_printf(ConsoleErr, failure[form], block, (unsigned long)F);
            return LinkFailed;
        }
        done = std::min<int64_t>(done + len, count);
        A = R;
    }
    return LinkOk;
}

int MasterMotor::erase_mem()
{
    const uint32_t blocks = std::min<uint32_t>(mcuInfo.block_count, kMaxFlashBlocks);
    for (uint32_t i = 0; i < blocks; ++i) {
        uint32_t f, e;
        if (!image_extent(int(i), &f, &e))
            continue;
        const int r = erase_area(int(i), mcuInfo.block_start[i] + f, mcuInfo.block_start[i] + e);
        if (r != LinkOk) {
            console_printf(ConsoleOut, "%s", kMemoryNotErased);
            return r;
        }
    }
    console_printf(ConsoleOut, "%s", kMemoryErased);
    return LinkOk;
}

int MasterMotor::prg_mem()
{
    emit StatusSignal(Erasing, 0);
    if (erase_mem() != LinkOk)
        return LinkFailed;
    const int form = text_form(linkState.protocol_version);
    const uint32_t blocks = std::min<uint32_t>(mcuInfo.block_count, kMaxFlashBlocks);
    for (uint32_t i = 0; i < blocks; ++i) {
        uint32_t f, e;
        if (!image_extent(int(i), &f, &e))
            continue;
        if (prg_area(int(i), mcuInfo.block_start[i] + f, mcuInfo.block_start[i] + e) != LinkOk)
            return LinkFailed;
        console_printf(ConsoleOut, kBlockProgrammed[form], int(i));
        if (linkState.read_supported)
            console_printf(ConsoleOut, kBlockVerified[form], int(i));
    }
    emit StatusSignal(Progress, 100);
    return LinkOk;
}

// ---- Programming sequence ----

bool MasterMotor::master_download(const uint8_t *bytes, int count)
{
    if (hook_reset() < 0) {
        console_printf(ConsoleOut, "%s", kHookResetFail);
        return true;
    }
    if (calibrate_speed() < 0) {
        console_printf(ConsoleOut, "%s", kCalibrateFail);
        return true;
    }
    if (read_mcu_info() != LinkOk) {
        console_printf(ConsoleErr, "%s", kCantReadMcuInfo);
        console_printf(ConsoleErr, "%s", kSingleWire);
        return true;
    }
    print_mcu_info();
    clear_image();
    if (load_binary(bytes, count) != LinkOk)
        return true;
    if (redirect_vectors(mcuInfo.orig_vector_table, mcuInfo.user_vector_table) != LinkOk)
        return true;
    if (prg_mem() != LinkOk) {
        emit StatusSignal(Failed, 0);
        console_printf(ConsoleErr, "%s", kProgramMemoryFailed);
        return true;
    }
    quit_bootloader();
    return false;
}

} // namespace torvane
