// Erase, program and verify: the image's blocks walked by erase block and
// write row, with the retries and the read-back comparison.
#include "master_motor.h"

#include <algorithm>

#include "master_texts.h"
#include "serial/console.h"

namespace torvane {

using namespace mtext;

// Returns the exclusive end of the erase block or write row that holds address a, so the result
// lies above a. Signed 64-bit arithmetic keeps addresses beyond the picture, and an end at 4 GiB,
// from wrapping. With a picture of 0x400000 bytes whose last offset is 0x3FFFFF, a = 0x1100 and
// size = 0x200 give q = 0x1FF7 and an end of 0x1200. A size of 0 would divide by zero, so the
// callers reject it first.
uint64_t unit_end(uint32_t a, uint32_t size)
{
    // The units are laid from the top of the 4 MiB picture down; floor
    // division carries the same grid past it instead of wrapping.
    const int64_t e = size;
    const int64_t num = int64_t(kAreaLastOffset) - int64_t(a);
    const int64_t q = num >= 0 ? num / e : -((-num + e - 1) / e);
    return uint64_t(int64_t(kAreaBytes) - e * q);
}

// Gives the used part of a block as offsets from its start, with *end exclusive. When the block
// holds no image bytes it returns false and *end is not written.
bool MasterMotor::image_extent(int block, uint32_t *first, uint32_t *end) const
{
    uint32_t hi;
    if (!flashImage.lowest_used(block, 0, kAreaBytes, first))
        return false;
    // The result needs no check, because the byte at *first is used and a search from there finds
    // at least that one.
    flashImage.highest_used(block, *first, kAreaBytes, &hi);
    *end = hi + 1;
    return true;
}

namespace {
// The offsets of addresses [from, to) inside an area starting at `base`,
// clipped to the area; false when nothing of it lies there.
bool area_span(uint32_t base, uint64_t from, uint64_t to, uint32_t *lo, uint32_t *hi)
{
    // Both limits are 64-bit so that base + kAreaBytes cannot wrap for an area near the top of the
    // address space.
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
    // unit_end divides by this size, so a zero has to stop here.
    if (E == 0) {
        console_printf(ConsoleErr, kZeroEraseSize, block);
        return LinkFailed;
    }
    const int form = text_form(linkState.protocol_version);
    const uint32_t base = mcuInfo.block_start[block];
    const int64_t total = int64_t(end) - int64_t(first);
    int64_t done = 0;
    // A is wider than an address because the last unit may end at 0x100000000. In 32 bits that
    // would wrap to 0 and the loop would start over.
    uint64_t A = first;
    while (A < end) {
        const uint64_t S = unit_end(uint32_t(A), E);
        uint32_t lo, hi;
        // A unit without image bytes is neither erased nor counted in done, so its old contents
        // stay in the target.
        if (!area_span(base, A, std::min<uint64_t>(S, end), &lo, &hi) || !flashImage.any_used(block, lo, hi)) {
            A = S;
            continue;
        }
        console_printf(ConsoleOut, kErasing[form], block, (unsigned long)A, long(done * 100 / total));
        console_flush(ConsoleOut);
        console_printf(ConsoleOut, "%s", kNewLine);
        // For the first unit A may lie in the middle of the erase block, since it is the first
        // image address; later ones start on the grid.
        int r = erase_blk(uint32_t(A));
        // Only a refusal is repeated, and calls starts at 1 because the first call is already
        // made, which makes kMaxRefusals the total.
        for (int calls = 1; r == LinkRefused && calls < kMaxRefusals; ++calls)
            r = erase_blk(uint32_t(A));
        if (r < 0) {
            console_printf(ConsoleOut, "%s", kNewLine);
            console_printf(ConsoleErr, kCantErase[form], block, (unsigned long)A);
            return LinkFailed;
        }
        // The cap is needed because the outer units may be only partly covered. For 0x1100 to
        // 0x1500 with E = 0x200, total is 1024 but three units add up to 1536.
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
    // Both bounds must be set for the comparison to leave anything out.
    const bool skip = d.verify_skip_first != kNoVerifySkip && d.verify_skip_last != kNoVerifySkip;
    uint32_t lo, hi;
    // Progress is measured in used image bytes, not in the length of the range, and an empty span
    // gives 0, which is tested before the division below.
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
        // The write runs from the first to the last used byte of the row, gaps between them
        // included. Used offsets 0x10 and 0x1F give 16 bytes even if nothing between them is used.
        flashImage.highest_used(block, f, hi, &l);
        const uint32_t F = base + f;
        const int len = int(l - f + 1);
        const long p = count > 0 ? long(done * 100 / count) : 0;
        // Each attempt programs and reads the row again with a fresh allowance of refusals. A
        // comparison that differs is not retried but ends the call.
        for (int attempts = kRowAttempts;;) {
            console_printf(ConsoleOut, kProgramming[form], block, (unsigned long)F, p);
            console_flush(ConsoleOut);
            console_printf(ConsoleOut, "%s", kNewLine);
            int r = prg_blk(F, len);
            for (int calls = 1; r == LinkRefused && calls < kMaxRefusals; ++calls)
                r = prg_blk(F, len);
            // The pointer serves as the failure flag and also selects the message table printed
            // once the attempts run out.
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
                        // The bounds are inclusive, so 0xFFBC to 0xFFBE leaves out three bytes.
                        // They are still programmed and read, only not compared.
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
        // len includes gaps while count does not, so the sum is capped to keep the percentage at
        // 100 or below.
        done = std::min<int64_t>(done + len, count);
        A = R;
    }
    return LinkOk;
}

int MasterMotor::erase_mem()
{
    // The limit keeps the index inside the block arrays whatever count the target reported.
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
    // All blocks are erased before the first row is written, and one failed erase stops the
    // sequence.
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
        // prg_area has already compared the rows when reading is supported, so its success is what
        // this line reports.
        if (linkState.read_supported)
            console_printf(ConsoleOut, kBlockVerified[form], int(i));
    }
    emit StatusSignal(Progress, 100);
    return LinkOk;
}

} // namespace torvane
