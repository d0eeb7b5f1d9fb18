// Where the file's bytes go in the picture of the flash, and the redirection
// of the vector table to the place the bootloader jumps through.
#include "master_motor.h"

#include <algorithm>

#include "master_texts.h"
#include "serial/console.h"

namespace torvane {

using namespace mtext;

namespace {
// Turns target addresses into an area and an offset in flashImage, fills the picture from the file
// and moves the vector table to where the bootloader expects it. find_area decides the area from
// mcuInfo's blocks and the protocol's vector rule, and the other steps build on it. Loading flags
// bytes as present, and redirect_vectors reads those flags, so it must run after load_binary.
constexpr uint32_t kS08VectorTop = 0xFFFE; // last 2-byte vector of HC08/S08
constexpr int kChunkBytes = 16;
constexpr uint8_t kHC08Jump = 0xCC;              // extended jump
constexpr uint8_t kColdFireJump[2] = {0x4E, 0xF9}; // jmp absolute long
} // namespace

void MasterMotor::clear_image() { flashImage.clear(); }

bool MasterMotor::in_vector_area(uint32_t a) const
{
    const ProtocolTraits *t = protocol_traits(linkState.protocol_version);
    if (!t)
        return false;
    // The vector area lies either from the user table upwards, but not below the first block, or
    // from address 0 up to the first block's start.
    switch (t->vectors) {
    case VectorArea::FromUserTable:
        return a >= mcuInfo.user_vector_table && a >= mcuInfo.block_start[0];
    case VectorArea::UpToFlash:
        return a <= mcuInfo.block_start[0];
    }
    return false;
}

int MasterMotor::find_area(uint32_t a) const
{
    // The clamp keeps a larger reported block_count from running past the block arrays.
    const uint32_t count = std::min<uint32_t>(mcuInfo.block_count, kMaxFlashBlocks);
    // Block ends are inclusive. The first block holding the address settles the answer, even when
    // the offset is too large for the picture; the vector area is tried only for addresses outside
    // the blocks.
    for (uint32_t i = 0; i < count; ++i)
        if (mcuInfo.block_start[i] <= a && a <= mcuInfo.block_end[i])
            return a - mcuInfo.block_start[i] <= kAreaLastOffset ? int(i) : kNoArea;
    if (in_vector_area(a))
        return a <= kVectorAreaEnd ? kVectorArea : kNoArea;
    return kNoArea;
}

bool MasterMotor::locate(uint32_t a, int *area, uint32_t *offset) const
{
    // On failure the outputs stay untouched. Offsets in the vector area are the addresses
    // themselves, while those in a block count from its start.
    const int e = find_area(a);
    if (e < 0)
        return false;
    *area = e;
    *offset = e == kVectorArea ? a : a - mcuInfo.block_start[e];
    return true;
}

int MasterMotor::load_binary(const uint8_t *bytes, int len)
{
    // The position in the file is the target address, starting at 0. Each chunk is located by its
    // first byte: 20 bytes make chunks of 16 and 4. Chunks stored before a failure stay in the
    // picture.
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
    const ProtocolTraits *t = protocol_traits(linkState.protocol_version);
    const int e = find_area(U);
    if (e < 0)
        return LinkFailed;
    const uint32_t uoff = e == kVectorArea ? U : U - mcuInfo.block_start[e];
    if (!t)
        return LinkOk;

    // The original entries: address of entry k, entry size in the vector area
    // and in the new table, and a prefix of the table.
    uint32_t n = 0, orig_size = 0, new_size = 0, prefix = 0;
    switch (t->redirection) {
    case Redirection::JumpsFromTop:
        if (V > kS08VectorTop)
            return LinkOk;
        // Counts the 2-byte vectors from V to 0xFFFE inclusive: V = 0xFFC0 gives 0x3E / 2 + 1 =
        // 32. The test above keeps the subtraction from wrapping.
        n = (kS08VectorTop - V) / 2 + 1;
        orig_size = 2;
        new_size = 3;
        break;
    case Redirection::AsTheyAre:
        if (V > kS08VectorTop)
            return LinkOk;
        n = (kS08VectorTop - V) / 2 + 1;
        orig_size = new_size = 2;
        break;
    case Redirection::ColdFireJumps:
        if (U == 0 || V == 0)
            return LinkOk;
        // The originals start at address 0 and V is their end, rounded up to whole entries: 0x3FD
        // and 0x400 both give 256. The 64-bit sum cannot wrap.
        n = uint32_t((uint64_t(V) + 3) / 4);
        orig_size = 4;
        new_size = 6;
        break;
    case Redirection::VectorBlock:
        n = kKinetisVectorBytes / 4;
        orig_size = new_size = 4;
        break;
    }
    if (t->data_prefix && mcuInfo.bootloader_data[0] != 0)
        prefix = sizeof mcuInfo.bootloader_data;
    // The new table must fit its area, and so must the originals theirs.
    const uint64_t table_bytes = uint64_t(prefix) + uint64_t(n) * new_size;
    // Computed in 64 bits so that a large n cannot wrap past the limit; an exact fit is allowed.
    if (uint64_t(uoff) + table_bytes > kAreaBytes || uint64_t(n) * orig_size > kAreaBytes)
        return LinkFailed;

    auto entry_addr = [&](uint32_t k) -> uint32_t {
        switch (t->redirection) {
        case Redirection::JumpsFromTop:
            return kS08VectorTop - 2 * k; // from the top down
        case Redirection::AsTheyAre:
            return V + 2 * k;
        case Redirection::ColdFireJumps:
        case Redirection::VectorBlock:
            break;
        }
        return 4 * k;
    };

    // One entry with all its bytes present in the new place means that the file brings its own
    // table, which is then left as it is. A partly filled entry does not count.
    if (t->keeps_redirected) {
        for (uint32_t k = 0; k < n; ++k) {
            bool all = true;
            for (uint32_t j = 0; j < new_size && all; ++j)
                all = flashImage.flag(e, uoff + prefix + k * new_size + j) != FlagUnused;
            if (all) {
                if (t->redirection == Redirection::AsTheyAre)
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
    // Each entry is copied behind its jump opcode, if it has one: the vector 0x1234 becomes CC 12
    // 34. Entries that are not fully present are copied too, to keep the later ones in their
    // places.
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
        // The originals stop counting as present once their bytes are in the new table.
        for (uint32_t j = 0; j < orig_size; ++j)
            flashImage.set_flag(kVectorArea, a + j, FlagUnused);
    }
    // One complete original is enough to flag the whole table, prefix and gaps included; with
    // none, the bytes keep the flags they had.
    if (any_present)
        for (uint32_t off = uoff; off < at; ++off)
            flashImage.set_flag(e, off, FlagRedirected);
    return LinkOk;
}

} // namespace torvane
