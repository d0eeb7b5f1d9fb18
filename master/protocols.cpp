/*
 * Keeps what differs between the bootloader protocols in one table row per version and answers
 * questions about a version number from it. The other look-ups all go through protocol_traits, so
 * an unlisted number is handled in one place as null and each of them turns that into its own
 * fallback.
 */
#include "protocols.h"

namespace torvane {

using AD = AddressDigits;
using P = Protocol;
using DC = DerivativeCheck;
using DN = DeviceNaming;
using IL = IdentLayout;
using R = Redirection;
using VA = VectorArea;

// clang-format off
const ProtocolTraits kProtocols[kProtocolCount] = {
  // version        name                layout bytes digits     vectors            redirection       prefix keeps  check                 naming
    {P::HC08,       "HC08",             IL::A, 2,    AD::Four,  VA::FromUserTable, R::JumpsFromTop,  true,  false, DC::None,             DN::Derivative},
    {P::S08,        "S08",              IL::B, 2,    AD::Four,  VA::FromUserTable, R::AsTheyAre,     false, true,  DC::Table,            DN::Derivative},
    {P::LargeHC08,  "large HC08",       IL::B, 2,    AD::Four,  VA::FromUserTable, R::JumpsFromTop,  true,  false, DC::None,             DN::Derivative},
    {P::ColdFire,   "ColdFire",         IL::C, 4,    AD::Eight, VA::UpToFlash,     R::ColdFireJumps, false, false, DC::TableThreeDigits, DN::Derivative},
    {P::LongS08,    "long S08",         IL::B, 3,    AD::Six,   VA::FromUserTable, R::AsTheyAre,     false, true,  DC::Table,            DN::Derivative},
    {P::KinetisOld, "Kinetis_Obsolete", IL::D, 4,    AD::Four,  VA::UpToFlash,     R::VectorBlock,   false, true,  DC::Obsolete,         DN::KinetisOld},
    {P::Kinetis,    "Kinetis",          IL::E, 4,    AD::Eight, VA::UpToFlash,     R::VectorBlock,   false, true,  DC::None,             DN::Kinetis},
    {P::LargeS08,   "large S08",        IL::B, 3,    AD::Six,   VA::FromUserTable, R::JumpsFromTop,  false, true,  DC::Table,            DN::Derivative},
};
// clang-format on

const ProtocolTraits *protocol_traits(uint32_t version)
{
    // Rows are matched by number, so their order in the table is free.
    for (const ProtocolTraits &t : kProtocols)
        if (protocol_number(t.protocol) == version)
            return &t;
    return nullptr;
}

bool known_protocol(uint32_t version) { return protocol_traits(version) != nullptr; }

int address_width(uint32_t version)
{
    const ProtocolTraits *t = protocol_traits(version);
    // A width of 0 tells the caller that the version is unknown.
    return t ? t->address_bytes : 0;
}

int text_form(uint32_t version)
{
    const ProtocolTraits *t = protocol_traits(version);
    // The result indexes the three-entry text tables, so the values of AddressDigits must keep
    // matching their order.
    return int(t ? t->digits : AddressDigits::Four);
}

const char *protocol_name(int version)
{
    // Negative numbers are sorted out before the cast, which would otherwise turn -1 into
    // 0xFFFFFFFF.
    const ProtocolTraits *t = version < 0 ? nullptr : protocol_traits(uint32_t(version));
    return t ? t->name : "unknown";
}

} // namespace torvane
