// The known derivatives and the Kinetis name tables, with the look-ups and
// the texts made from them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flash_image.h"
#include "protocols.h"

namespace torvane {

struct DerivativeEntry {
    int32_t sdid; // -1: end row
    uint16_t protocol;
    const char *name;
    int32_t verify_skip_first; // -1: none
    int32_t verify_skip_last;
};

constexpr int32_t kNoVerifySkip = -1;
constexpr uint16_t kEndRowProtocol = 0xFFFF; // the end row's: no protocol matches it

constexpr int kDerivativeRows = 53;
// The 53 rows and the end row.
extern const DerivativeEntry derivative_table[kDerivativeRows + 1];
extern const DerivativeEntry kinetis_entry;

constexpr int kDeviceTextBytes = 1024;

const DerivativeEntry &find_derivative(uint32_t protocol_version, int sdid);
const char *sram_name(uint32_t protocol_version, const McuInfo &info);
const char *package_name(uint32_t protocol_version, const McuInfo &info);
int kinetis_description(char *buffer, size_t size, uint32_t protocol_version, const McuInfo *info, char sep);
// The derivative name, or the Kinetis description formatted into `device_text`.
const char *device_name(uint32_t protocol_version, const McuInfo &info, char sep, char *device_text);

// Fills the Kinetis fields from a protocol 9 SDID; false for a series that
// has none of them.
bool decode_kinetis_sdid(uint32_t sdid, McuInfo &info);

} // namespace torvane
