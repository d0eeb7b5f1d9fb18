/*
 * Turns the SDID a target reports into names. The protocol version first selects the naming
 * scheme: derivative numbers are searched in a table, while Kinetis values are split into bit
 * fields by decode_kinetis_sdid, stored in McuInfo and later used as indexes into the text tables.
 * device_name joins both ways and returns either a table name or a description formatted into the
 * caller's buffer. For a readable Kinetis description the fields have to be decoded before the
 * text is requested. The tables are constant, so the only state is what the caller passes in.
 */
#include "mcu_tables.h"

#include <cstdio>

#include "master_texts.h"

namespace torvane {

// clang-format off
const DerivativeEntry derivative_table[kDerivativeRows + 1] = {
    {0x000, 2, "MC9S08CT16", -1, -1},
    {0x002, 2, "MC9S08(GB/GT)(32-60), MC1321x", -1, -1},
    {0x003, 2, "MC9S08(RC/RD/RE)(8/16)", -1, -1},
    {0x003, 2, "MC9S08(RC/RD/RE/RG)(32-60)", -1, -1},
    {0x006, 2, "MC3S08RX32", -1, -1},
    {0x007, 2, "MC3S08RE16", -1, -1},
    {0x008, 2, "MC9S08AW(16-60)", -1, -1},
    {0x009, 2, "MC9S08QG(4/8)", -1, -1},
    {0x00A, 2, "MC9S08JR12", -1, -1},
    {0x00C, 2, "MC9S08LC(36-60)", -1, -1},
    {0x00E, 6, "MC9S08(DE/DN/DZ/DV/EN)(16-60)", -1, -1},
    {0x010, 2, "MC9S08RA16", -1, -1},
    {0x011, 2, "MC9S08QD(4/8)", -1, -1},
    {0x012, 2, "MC9S08AC(8/16)", 0xFFBC, 0xFFBE},
    {0x013, 6, "MC9S08(EL/SL)(8/16/32)", -1, -1},
    {0x014, 2, "MC9S08(SG/SH)(4/8)", -1, -1},
    {0x015, 10, "MC9S08QE(64/96/128)", -1, -1},
    {0x016, 2, "MC9S08JM(16-60)", -1, -1},
    {0x019, 6, "MC9S08(DZ/DV)(96/128)", -1, -1},
    {0x01A, 2, "MC9S08(SG/SH)(16/32)", -1, -1},
    {0x01B, 10, "MC9S08AC(96/128)", 0xFFBC, 0xFFBE},
    {0x01C, 2, "MC9S08QE(4/8)", -1, -1},
    {0x01D, 2, "MC9S08AC(32-60)", -1, -1},
    {0x01F, 2, "MC9S08QE(16/32), MC1231x", -1, -1},
    {0x021, 2, "MC9S08LL(8/16)", -1, -1},
    {0x025, 2, "MC9S08SE(4/8)", -1, -1},
    {0x026, 6, "MC9S08(LL/LH)(36/64)", 0xFFAC, 0xFFAF},
    {0x027, 2, "MC9S08MP(12-16)", -1, -1},
    {0x028, 10, "MC1323x", -1, -1},
    {0x02B, 2, "MC9S08SC4", -1, -1},
    {0x030, 6, "MC9S08GW(32/64)", -1, -1},
    {0x040, 2, "MC9S08PT(60/32)", -1, -1},
    {0x041, 10, "MC13234", -1, -1},
    {0xC01, 4, "MCF51EM32 development device", -1, -1},
    {0xC02, 4, "MCF51EM(256/128)", -1, -1},
    {0xC03, 4, "MCF51EM32", -1, -1},
    {0xC05, 4, "MCF51AG(96/128)", -1, -1},
    {0xC15, 4, "MCF51QE(32/64/128)", -1, -1},
    {0xC16, 4, "MCF51JM(64/128) CAU disabled", -1, -1},
    {0xC17, 4, "MCF51JM(64/128) CAU enabled", -1, -1},
    {0xC1B, 4, "MCF51AC(128/256)", -1, -1},
    {0xC2F, 4, "MCF51CN(64/128)", -1, -1},
    {0x083, 4, "MCF52254(AF80)(512)", -1, -1},
    {0x086, 4, "MCF52252(AF80)(256)", -1, -1},
    {0x087, 4, "MCF52254(CAF80)(512)", -1, -1},
    {0x08A, 4, "MCF52252(CAF66)(256)", -1, -1},
    {0x08B, 4, "MCF52258(AG80,VN80)(512)", -1, -1},
    {0x08E, 4, "MCF52256(AG80,VN80)(256)", -1, -1},
    {0x08F, 4, "MCF52258(CAG66,CVN66)(512)", -1, -1},
    {0x090, 4, "MCF52256(CAG66,CVN66)(256)", -1, -1},
    {0x091, 4, "MCF52255(CAF80)(512)", -1, -1},
    {0x092, 4, "MCF52259(CAG80,CVN80)(512)", -1, -1},
    {0x093, 4, "MCF52268(AG80,VN80)(512)", -1, -1},
    {-1, 0xFFFF, "unknown derivative", -1, -1},
};
// clang-format on

const DerivativeEntry kinetis_entry = {0, 9, "Kinetis", -1, -1};

namespace {
// The index is the raw four-bit field, so 16 entries give every value a text. Sizes double from
// entry to entry up to index 7, which is 64 kB.
const char *const kSramSize[16] = {"0.5 kB", "1 kB", "2 kB", "4 kB", "8 kB", "16 kB", "32 kB", "64 kB",
                                   "Reserved", "Reserved", "Reserved", "Reserved", "Reserved", "Reserved",
                                   "Reserved", "Reserved"};
const char *const kPackage[16] = {"16-pin", "24-pin", "32-pin", "44-pin", "48-pin", "64-pin",
                                  "80-pin", "81-pin", "100-pin", "104-pin", "144-pin", "Reserved",
                                  "196-pin", "Reserved", "256-pin", "Reserved"};
// Entry 0 only keeps the numbering, because kinetis_description uses this table for families 1 to
// 7.
const char *const kKFamily[8] = {"Reserved", "basic", "USB", "Segment LCD", "USB and Segment LCD",
                                 "USB and ENET", "USB and ENET and Graphic LCD", "Reserved"};
const char *const kKSubfamily[8] = {"", "tamper detect", "", "tamper detect", "", "tamper detect", "", "Reserved"};
// Indexed by SDID bits 4 to 6 and used when the family field gives no usable number.
const char *const kKFirstGeneration[8] = {"K1x Family (without tamper)",
                                          "K2x Family (without tamper)",
                                          "K3x Family or K1x/K6x Family (with tamper)",
                                          "K4x Family or K2x Family (with tamper)",
                                          "K6x Family (without tamper)",
                                          "K7x Family",
                                          "K50 and K52 Family",
                                          "K51 and K53 Family"};
const char *const kLFamily[8] = {"elementary", "basic", "USB", "Segment LCD", "USB and Segment LCD",
                                 "Reserved", "Reserved", "Reserved"};
const char *const kLSubfamily[8] = {"", "", "", "", "basic analog", "advanced analog", "", "Reserved"};
const char *const kMFamily[8] = {"Reserved", "without LCD", "Reserved", "Segment LCD",
                                 "Reserved", "Reserved", "Reserved", "Reserved"};
const char *const kMSubfamily[8] = {"Reserved", "Reserved", "2 AFE enabled", "3 AFE enabled",
                                    "4 AFE enabled", "Reserved", "Reserved", "Reserved"};

// The numbers are values of SDID bits 20 to 23. Those not listed, such as 2 and 4, end up in the
// default branches below.
constexpr int kSeriesK = 0, kSeriesL = 1, kSeriesM = 3, kSeriesW = 5, kSeriesV = 6;

// count must stay below 32, since a shift by the full width is undefined. bits(0x25152486, 16, 4)
// gives 5.
uint32_t bits(uint32_t v, int lo, int count) { return (v >> lo) & ((1u << count) - 1u); }

// snprintf's count, kept within the buffer as the caller sees it.
int formatted(int n, size_t size)
{
    if (n < 0)
        return 0;
    // snprintf returns the length the whole text would have had. With a buffer of 1024 and a
    // result of 2000 the caller gets 1023, the characters really stored. size must not be 0 here.
    return size_t(n) >= size ? int(size - 1) : n;
}

// An unknown version is named from the derivative table, as the 8-bit ones.
DeviceNaming naming_of(uint32_t protocol_version)
{
    const ProtocolTraits *t = protocol_traits(protocol_version);
    return t ? t->naming : DeviceNaming::Derivative;
}
} // namespace

const DerivativeEntry &find_derivative(uint32_t protocol_version, int sdid)
{
    // Both Kinetis schemes share one entry without a verify skip range, whatever the SDID is.
    if (naming_of(protocol_version) != DeviceNaming::Derivative)
        return kinetis_entry;
    // The first match wins, so of two rows with the same number, as for 0x003, the earlier one is
    // returned. The end row is outside the loop and is reached only as the fallback, so the result
    // is a valid row in every case.
    for (int i = 0; i < kDerivativeRows; ++i)
        if (derivative_table[i].sdid == sdid)
            return derivative_table[i];
    return derivative_table[kDerivativeRows];
}

const char *sram_name(uint32_t protocol_version, const McuInfo &info)
{
    switch (naming_of(protocol_version)) {
    case DeviceNaming::Kinetis:
        // The cast turns a negative number into a large one, so a single comparison guards both
        // ends of the table.
        if (info.sram_size_id != -1 && uint32_t(info.sram_size_id) < 16)
            return kSramSize[info.sram_size_id];
        break;
    case DeviceNaming::KinetisOld:
    case DeviceNaming::Derivative:
        break;
    }
    return "Unknown";
}

const char *package_name(uint32_t protocol_version, const McuInfo &info)
{
    switch (naming_of(protocol_version)) {
    case DeviceNaming::Kinetis:
    case DeviceNaming::KinetisOld:
        // Unlike sram_name, this look-up also serves the old Kinetis scheme.
        if (info.pin_id != -1 && uint32_t(info.pin_id) < 16)
            return kPackage[info.pin_id];
        break;
    case DeviceNaming::Derivative:
        break;
    }
    return "Unknown";
}

// Splits the SDID by series, because the same bits mean different things in each. For 0x25152486
// the series is 1, family 2, subfamily 5, SRAM index 5 (16 kB), revision 2 and package index 6
// (80-pin).
bool decode_kinetis_sdid(uint32_t sdid, McuInfo &info)
{
    info.series_id = int32_t(bits(sdid, 20, 4));
    switch (info.series_id) {
    case kSeriesK:
        info.revision = bits(sdid, 12, 4);
        info.family_id = int32_t(bits(sdid, 28, 4));
        // Only three bits are taken here against four for the other two series, so bit 27 is
        // ignored.
        info.subfamily_id = int32_t(bits(sdid, 24, 3));
        // This series gets no SRAM index, and its description formats do not print one.
        info.sram_size_id = -1;
        info.pin_id = int32_t(bits(sdid, 0, 4));
        return true;
    case kSeriesL:
        info.revision = bits(sdid, 12, 4);
        info.family_id = int32_t(bits(sdid, 28, 4));
        info.subfamily_id = int32_t(bits(sdid, 24, 4));
        info.sram_size_id = int32_t(bits(sdid, 16, 4));
        info.pin_id = int32_t(bits(sdid, 0, 4));
        return true;
    case kSeriesM:
        // Here the revision sits in bits 8 to 11 and the SRAM index in bits 12 to 15, where the L
        // series has its revision.
        info.revision = bits(sdid, 8, 4);
        info.family_id = int32_t(bits(sdid, 28, 4));
        info.subfamily_id = int32_t(bits(sdid, 24, 4));
        info.sram_size_id = int32_t(bits(sdid, 12, 4));
        info.pin_id = int32_t(bits(sdid, 0, 4));
        return true;
    default:
        // Every field is overwritten so that nothing from an earlier decode survives; -1 makes the
        // SRAM and package look-ups answer "Unknown". Series W and V also come here, with
        // series_id kept for their description.
        info.revision = 0xFFFFFFFFu;
        info.family_id = info.subfamily_id = info.sram_size_id = info.pin_id = -1;
        return false;
    }
}

// Returns the number of characters stored, without the terminator. It returns 0 and leaves the
// buffer untouched for a null pointer, a size of 0 or a version named from the derivative table.
int kinetis_description(char *buffer, size_t size, uint32_t pv, const McuInfo *info, char sep)
{
    if (!buffer || size == 0 || !info)
        return 0;
    switch (naming_of(pv)) {
    case DeviceNaming::KinetisOld:
        return formatted(std::snprintf(buffer, size, "%s", mtext::kKinetisOld), size);
    case DeviceNaming::Derivative:
        return 0;
    case DeviceNaming::Kinetis:
        break;
    }
    const McuInfo &i = *info;
    // As unsigned values a -1 becomes huge and fails the range tests below, so it cannot index a
    // table.
    const uint32_t fam = uint32_t(i.family_id), sub = uint32_t(i.subfamily_id);
    const char *ver = i.version_string;
    int n;
    switch (i.series_id) {
    case kSeriesK:
        if (fam >= 1 && fam <= 7)
            n = std::snprintf(buffer, size, mtext::kKinetisK, i.family_id, i.subfamily_id, kKFamily[fam],
                              kKSubfamily[sub & 7], sep, i.sdid, ver, i.revision, sep, package_name(pv, i));
        else
            n = std::snprintf(buffer, size, mtext::kKinetisKFirst, kKFirstGeneration[bits(i.sdid, 4, 3)], sep,
                              i.sdid, ver, i.revision, sep, package_name(pv, i));
        break;
    case kSeriesL:
    case kSeriesM: {
        const bool l = i.series_id == kSeriesL;
        // Four-bit fields can reach 15 but the name tables have eight entries. Family 2 with
        // subfamily 9 therefore gets the short text, "Kinetis L29" without names.
        if (fam <= 7 && sub <= 7)
            n = std::snprintf(buffer, size, l ? mtext::kKinetisL : mtext::kKinetisM, i.family_id, i.subfamily_id,
                              (l ? kLFamily : kMFamily)[fam], (l ? kLSubfamily : kMSubfamily)[sub], sep, i.sdid,
                              ver, i.revision, sep, sram_name(pv, i), sep, package_name(pv, i));
        else
            n = std::snprintf(buffer, size, l ? mtext::kKinetisLShort : mtext::kKinetisMShort, i.family_id,
                              i.subfamily_id, sep, i.sdid, ver, i.revision, sep, sram_name(pv, i), sep,
                              package_name(pv, i));
        break;
    }
    case kSeriesW:
    case kSeriesV:
        n = std::snprintf(buffer, size, i.series_id == kSeriesW ? mtext::kKinetisW : mtext::kKinetisV, sep, i.sdid,
                          ver, i.revision, sep, sram_name(pv, i), sep, package_name(pv, i));
        break;
    default:
        n = std::snprintf(buffer, size, "%s", mtext::kKinetisUnknown);
        break;
    }
    return formatted(n, size);
}

// device_text must hold kDeviceTextBytes and outlive the use of the result for Kinetis versions,
// because the returned pointer is then that buffer. For the others it is not touched and the name
// comes from the table.
const char *device_name(uint32_t pv, const McuInfo &info, char sep, char *device_text)
{
    switch (naming_of(pv)) {
    case DeviceNaming::KinetisOld:
    case DeviceNaming::Kinetis:
        // Starting with an empty string means the result is terminated even if the formatting
        // stores nothing.
        device_text[0] = '\0';
        kinetis_description(device_text, kDeviceTextBytes, pv, &info, sep);
        return device_text;
    case DeviceNaming::Derivative:
        break;
    }
    return find_derivative(pv, int(info.sdid)).name;
}

} // namespace torvane
