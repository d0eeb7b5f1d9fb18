// The eight bootloader protocol versions, one row of traits each: the
// identification's layout, the address width, the texts, and where the
// vectors lie and how they are moved. CRC and the read command are no
// traits: the identification byte announces both, whatever the version.
#pragma once

#include <cstdint>

namespace torvane {

// The versions, by the number the identification byte carries.
enum class Protocol : uint32_t {
    HC08 = 1,
    S08 = 2,
    LargeHC08 = 3,
    ColdFire = 4,
    LongS08 = 6,
    KinetisOld = 8,
    Kinetis = 9,
    LargeS08 = 10,
};

constexpr uint32_t protocol_number(Protocol p) { return uint32_t(p); }

// The identification reply's fields after its first byte.
enum class IdentLayout {
    A, // one block in 2-byte fields, then the bootloader's 8 data bytes
    B, // SDID bytes, a 1-byte count, each block as its start and the address after it
    C, // SDID bytes, 4-byte fields, 1 to 6 blocks sharing one pair of sizes
    D, // as C, exactly one block
    E, // a 4-byte SDID, each block with its own sizes
};

// Digits of an address in the erase, program and verify texts; the value
// indexes their arrays.
enum class AddressDigits { Eight = 0, Six = 1, Four = 2 };

// Where the file's vectors lie, against the first flash block.
enum class VectorArea {
    FromUserTable, // at and above the user table and the block's start (8 and 16 bits)
    UpToFlash,     // from 0 up to the block's start (32 bits)
};

// How the file's vectors go into the user table.
enum class Redirection {
    JumpsFromTop,  // 2-byte vectors from 0xFFFE down, each as CC, high, low
    AsTheyAre,     // 2-byte vectors from the original table up, unchanged
    ColdFireJumps, // 4-byte vectors from 0, each behind 4E F9
    VectorBlock,   // the 1024 bytes at 0, unchanged
};

// What the reported SDID is held against.
enum class DerivativeCheck {
    None,
    Table,            // the derivative table's row for the SDID must name this version
    TableThreeDigits, // the same, its warning showing the SDID with three digits
    Obsolete,         // the version itself is warned about
};

// Where the device's name comes from.
enum class DeviceNaming {
    Derivative, // the derivative table
    KinetisOld, // one fixed text
    Kinetis,    // decoded from the SDID's fields
};

struct ProtocolTraits {
    Protocol protocol;
    const char *name; // in the printout and the warnings
    IdentLayout layout;
    int address_bytes; // of every frame after the identification
    AddressDigits digits;
    VectorArea vectors;
    Redirection redirection;
    bool data_prefix;      // the 8 bootloader data bytes go before the table, when the first is not 0
    bool keeps_redirected; // a file that holds a whole entry at the user table is left as it is
    DerivativeCheck check;
    DeviceNaming naming;
};

constexpr int kProtocolCount = 8;
extern const ProtocolTraits kProtocols[kProtocolCount];

// The row of `version`; nullptr for a version this tool does not know.
const ProtocolTraits *protocol_traits(uint32_t version);

bool known_protocol(uint32_t version);
// Bytes of an address in frames: 2, 3 or 4; 0 for an unknown version.
int address_width(uint32_t version);
// Which of the three text forms (8, 6 or 4 address digits) a version uses;
// 4 digits for an unknown one.
int text_form(uint32_t version);
// The version's name; "unknown" for an unknown one.
const char *protocol_name(int version);

} // namespace torvane
