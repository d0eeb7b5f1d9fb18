// The identification: the ident frame's reply for each protocol, the checks
// made on it, and its printout.
#include "master_motor.h"

#include <algorithm>
#include <cstring>

#include "master_texts.h"
#include "serial/console.h"

namespace torvane {

using namespace mtext;

namespace {
// The ident byte: the protocol version and what the bootloader supports.
constexpr uint8_t kIdentVersionMask = 0x0F;
// Example: an ident byte of 0xC2 means protocol version 2 with both the read command and the CRC
// supported.
constexpr uint8_t kIdentReadFlag = 0x80;
constexpr uint8_t kIdentCrcFlag = 0x40;
// The second number of the unknown-version message never varies.
constexpr unsigned kUnknownProtocolSecond = 0x09;
} // namespace

// This and the four wrappers below add the protocol version of the last ident reply, so their
// answers mean something only once read_mcu_info() has stored it.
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

// Compares the reported SDID with the derivative table and prints what does not fit. It returns
// nothing, so a mismatch is a message to the user and does not fail the identification.
void MasterMotor::check_derivative()
{
    const uint32_t pv = linkState.protocol_version;
    const ProtocolTraits *t = protocol_traits(pv);
    if (!t)
        return;
    const char *mismatch = kProtocolMismatch;
    switch (t->check) {
    case DerivativeCheck::None:
        return;
    case DerivativeCheck::Obsolete:
        console_printf(ConsoleErr, "%s", kOldKinetis);
        return;
    case DerivativeCheck::TableThreeDigits:
        mismatch = kProtocolMismatchColdFire;
        break;
    case DerivativeCheck::Table:
        break;
    }
    const DerivativeEntry &e = find_derivative(int(mcuInfo.sdid));
    // A miss comes back as the table's end row, not as a null. A row with another protocol means
    // the SDID is known but belongs to a different bootloader version, which the message then
    // names.
    if (e.protocol == kEndRowProtocol)
        console_printf(ConsoleErr, kSdidNotSupported, mcuInfo.sdid);
    else if (e.protocol != pv)
        console_printf(ConsoleErr, mismatch, pv, t->name, mcuInfo.sdid, unsigned(e.protocol),
                       protocol_name(e.protocol));
}

// Sends the ident command and fills linkState and mcuInfo from the reply, whose layout follows
// from the protocol version. A short reply, an unknown version or a bad block count gives
// LinkFailed, a wrong checksum LinkBadCrc. The fields are stored as they arrive, so after a
// failure mcuInfo may be partly filled and must not be used.
int MasterMotor::read_mcu_info()
{
    std::memset(&mcuInfo, 0, sizeof mcuInfo);
    pause_ms(kIdentPauseMs);
    // Input left over from earlier traffic would otherwise be taken for the ident byte.
    flush_port(kTxDiscard, kRxPurge);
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
    // Whether a CRC is in use is known only now, so the command and the ident byte, both already
    // transferred, are put in afterwards and in that order. The CRC must be started before the
    // next reply byte is read.
    if (l.crc_supported) {
        l.crc = kCrcInit;
        crc_update(cmd);
        crc_update(ident);
    }
    const uint32_t pv = l.protocol_version;
    const ProtocolTraits *t = protocol_traits(pv);
    if (!t) {
        console_printf(ConsoleErr, kUnknownProtocol, pv, kUnknownProtocolSecond);
        return LinkFailed;
    }

    McuInfo &m = mcuInfo;
    // Two bytes hold a 4-bit revision and a 12-bit SDID: 0x21 0x46 gives revision 2 and SDID
    // 0x146.
    auto sdid_bytes = [&]() -> int {
        uint8_t a, b;
        if (read_reply_byte(&a) < 0 || read_reply_byte(&b) < 0)
            return LinkFailed;
        m.revision = a >> 4;
        m.sdid = uint32_t(a & 0x0F) * 256 + b;
        return LinkOk;
    };
    // For layouts that send one pair of sizes for the whole target: every block gets the pair, so
    // sizes can be looked up by block index whatever the layout.
    auto copy_sizes = [&] {
        for (int i = 1; i < kMaxFlashBlocks; ++i) {
            m.erase_block_size[i] = m.erase_block_size[0];
            m.write_block_size[i] = m.write_block_size[0];
        }
    };

    switch (t->layout) {
    case IdentLayout::A: {
        // The array is in the order of the reply, two bytes per field; reordering it would put
        // values into the wrong fields. This layout carries neither an SDID nor a block count,
        // hence the fixed count of 1 below.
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
    case IdentLayout::B: {
        const int aw = t->address_bytes;
        uint8_t count;
        if (sdid_bytes() < 0 || read_reply_byte(&count) < 0)
            return LinkFailed;
        // The count comes from the target and bounds the indexes into the block arrays, so it is
        // checked before it is used.
        if (count == 0 || count > kMaxFlashBlocks)
            return LinkFailed;
        m.block_count = count;
        for (int i = 0; i < count; ++i) {
            uint32_t end;
            // The end is read with recv_value() so that the raw value stays out of the CRC. A
            // received 0xC000 is stored as 0xBFFF, and that is what gets folded in.
            if (read_reply_value(&m.block_start[i], aw) < 0 || recv_value(&end, aw) != aw)
                return LinkFailed;
            // The target sends the first address after the block; the CRC
            // takes the stored end, as the bootloaders expect.
            m.block_end[i] = end - 1;
            if (l.crc_supported)
                crc_fold(m.block_end[i], aw);
        }
        // The table addresses and sizes are two bytes wide here, even where the block addresses
        // use a different width.
        if (read_reply_value(&m.user_vector_table, 2) < 0 || read_reply_value(&m.orig_vector_table, 2) < 0 ||
            read_reply_value(&m.erase_block_size[0], 2) < 0 || read_reply_value(&m.write_block_size[0], 2) < 0)
            return LinkFailed;
        copy_sizes();
        break;
    }
    case IdentLayout::C:
    case IdentLayout::D: {
        const bool c = t->layout == IdentLayout::C;
        uint32_t count;
        if (sdid_bytes() < 0 || read_reply_value(&count, 4) < 0)
            return LinkFailed;
        // The two layouts share their field order; D allows exactly one block, which is why only C
        // needs copy_sizes() below.
        if (c ? (count == 0 || count > kMaxFlashBlocks) : count != 1)
            return LinkFailed;
        m.block_count = count;
        for (uint32_t i = 0; i < count; ++i)
            if (read_reply_value(&m.block_start[i], 4) < 0 || read_reply_value(&m.block_end[i], 4) < 0)
                return LinkFailed;
        if (read_reply_value(&m.user_vector_table, 4) < 0 || read_reply_value(&m.orig_vector_table, 4) < 0 ||
            read_reply_value(&m.erase_block_size[0], 4) < 0 || read_reply_value(&m.write_block_size[0], 4) < 0)
            return LinkFailed;
        if (c)
            copy_sizes();
        break;
    }
    case IdentLayout::E: {
        uint32_t count;
        if (read_reply_value(&m.sdid, 4) < 0)
            return LinkFailed;
        // An SDID that cannot be decoded only prints a note; the rest of the reply is still read.
        if (!decode_kinetis_sdid(m.sdid, m))
            console_printf(ConsoleOut, "%s", kUnknownSeries);
        if (read_reply_value(&count, 4) < 0)
            return LinkFailed;
        if (count == 0 || count > kMaxFlashBlocks)
            return LinkFailed;
        m.block_count = count;
        // Here each block brings its own erase and write sizes, so nothing is copied between
        // blocks.
        for (uint32_t i = 0; i < count; ++i)
            if (read_reply_value(&m.block_start[i], 4) < 0 || read_reply_value(&m.block_end[i], 4) < 0 ||
                read_reply_value(&m.erase_block_size[i], 4) < 0 || read_reply_value(&m.write_block_size[i], 4) < 0)
                return LinkFailed;
        if (read_reply_value(&m.user_vector_table, 4) < 0 || read_reply_value(&m.orig_vector_table, 4) < 0)
            return LinkFailed;
        break;
    }
    }

    // The version string follows the fields in every layout and has to be taken off the line
    // before the CRC behind it.
    if (recv_string() < 0)
        return LinkFailed;
    if (l.crc_supported) {
        // The checksum itself must not be folded in, or l.crc would change before the comparison.
        if (recv_u16(&l.received_crc) != 2)
            return LinkFailed;
        if (uint16_t(l.received_crc) != l.crc)
            return LinkBadCrc;
    }
    // Done after the CRC check, so that an SDID damaged on the line is reported as a bad CRC and
    // not as an unsupported device.
    check_derivative();
    // The vector area is not part of the reply. It is the seventh area, behind the six possible
    // blocks, and gets its fixed range only when the identification succeeds.
    m.block_start[kVectorArea] = 0;
    m.block_end[kVectorArea] = kVectorAreaEnd;
    return LinkOk;
}

// Prints what read_mcu_info() stored and sends nothing to the target. The protocol, feature and
// version lines are common; the rest depends on the protocol, because the layouts do not fill the
// same fields.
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
    // Keeps the loops inside the arrays whatever block_count holds; count_line() prints the stored
    // count unclamped.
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
        // Printed ranges are inclusive, so the last address is one less than the start plus the
        // table's length.
        const uint32_t last = kKinetisVectorBytes - 1;
        console_printf(ConsoleOut, kInfoOrigRange8, m.orig_vector_table, m.orig_vector_table + last);
        console_printf(ConsoleOut, kInfoNewRange8, m.user_vector_table, m.user_vector_table + last);
    };

    const ProtocolTraits *t = protocol_traits(pv);
    if (!t)
        return;
    switch (t->protocol) {
    case Protocol::HC08:
        console_printf(ConsoleOut, kInfoFlash, m.block_start[0], m.block_end[0]);
        size_lines(0);
        table_lines();
        out(kInfoBootloaderData);
        for (uint8_t b : m.bootloader_data)
            console_printf(ConsoleOut, kInfoDataByte, b);
        out(kNewLine);
        break;
    case Protocol::S08:
        device_line();
        count_line();
        block_lines(kInfoBlock4);
        size_lines(0);
        // The original table runs to 0xFFFF, so the new one ends as far above its start: with
        // tables at 0xFFC0 and 0xBFC0 the new range ends at 0xBFFF. The unsigned subtraction may
        // wrap, and the addition brings it back.
        console_printf(ConsoleOut, kInfoOrigRangeS08, m.orig_vector_table);
        console_printf(ConsoleOut, kInfoNewRangeS08, m.user_vector_table,
                       m.user_vector_table - m.orig_vector_table + 0xFFFF);
        break;
    case Protocol::LargeHC08:
        count_line();
        block_lines(kInfoBlock4);
        size_lines(0);
        table_lines();
        break;
    case Protocol::LongS08:
    case Protocol::LargeS08:
        device_line();
        count_line();
        block_lines(kInfoBlock6);
        size_lines(0);
        table_lines();
        break;
    case Protocol::ColdFire:
        device_line();
        count_line();
        block_lines(kInfoBlock8);
        size_lines(0);
        // For ColdFire this field is a length: 0x400 with a user table at 0x8000 prints 0 to 0x3FF
        // and 0x8000 to 0x83FF. Zero means no table was moved, and length - 1 would wrap to
        // 0xFFFFFFFF.
        if (m.orig_vector_table != 0) {
            console_printf(ConsoleOut, kInfoOrigRange8, 0u, m.orig_vector_table - 1);
            console_printf(ConsoleOut, kInfoNewRange8, m.user_vector_table,
                           m.user_vector_table + m.orig_vector_table - 1);
        } else {
            out(kInfoNotRelocated);
        }
        break;
    case Protocol::KinetisOld:
        console_printf(ConsoleOut, kInfoDeviceLine, device_name(m, '\n'));
        count_line();
        // Sizes are printed under each block here, where the cases above print block 0's once for
        // all.
        for (uint32_t i = 0; i < blocks; ++i) {
            console_printf(ConsoleOut, kInfoBlock8, i + 1, m.block_start[i], m.block_end[i]);
            size_lines(int(i));
        }
        kinetis_tables();
        break;
    case Protocol::Kinetis:
        console_printf(ConsoleOut, kInfoDeviceLine, device_name(m, '\n'));
        count_line();
        for (uint32_t i = 0; i < blocks; ++i)
            console_printf(ConsoleOut, kInfoKinetisBlock, i + 1, m.block_start[i], m.block_end[i],
                           int(m.erase_block_size[i]), int(m.write_block_size[i]));
        kinetis_tables();
        break;
    }
}

} // namespace torvane
