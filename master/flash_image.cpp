/*
 * Keeps a sparse picture of flash contents: one data byte and one flag byte per offset, in 64 KiB
 * pages that the first write to them allocates. Reading a missing page gives erased, unused flash
 * and allocates nothing. The range searches go page by page, step over missing pages whole and
 * judge by flags alone, so a loaded 0xFF still counts as used. They clamp the upper end of a range
 * to the area; area numbers and single offsets are used as given, so callers must keep them in
 * range.
 */
#include "flash_image.h"

#include <algorithm>
#include <cstring>

namespace torvane {

FlashImage::FlashImage() = default;
FlashImage::~FlashImage() = default;

void FlashImage::clear()
{
    for (auto &area : pages_)
        for (auto &p : area)
            p.reset();
}

uint8_t FlashImage::byte(int area, uint32_t offset) const
{
    const Page *p = page(area, offset);
    return p ? p->data[offset % kPageBytes] : kErasedByte;
}

uint8_t FlashImage::flag(int area, uint32_t offset) const
{
    const Page *p = page(area, offset);
    return p ? p->flags[offset % kPageBytes] : uint8_t(FlagUnused);
}

FlashImage::Page *FlashImage::page_for_write(int area, uint32_t offset)
{
    auto &p = pages_[area][offset / kPageBytes];
    if (!p) {
        p.reset(new Page);
        // new Page leaves both arrays uninitialised, so the bytes around the one being written
        // must be made to read as erased and unused here.
        std::memset(p->data, kErasedByte, sizeof p->data);
        std::memset(p->flags, FlagUnused, sizeof p->flags);
    }
    return p.get();
}

void FlashImage::set(int area, uint32_t offset, uint8_t value, uint8_t flag)
{
    Page *p = page_for_write(area, offset);
    p->data[offset % kPageBytes] = value;
    p->flags[offset % kPageBytes] = flag;
}

void FlashImage::set_flag(int area, uint32_t offset, uint8_t flag)
{
    // Clearing a flag on a missing page changes nothing, so return before page_for_write() would
    // allocate one for it.
    if (flag == FlagUnused && !page(area, offset))
        return;
    page_for_write(area, offset)->flags[offset % kPageBytes] = flag;
}

bool FlashImage::any_used(int area, uint32_t from, uint32_t to) const
{
    uint32_t offset;
    return lowest_used(area, from, to, &offset);
}

bool FlashImage::lowest_used(int area, uint32_t from, uint32_t to, uint32_t *offset) const
{
    to = std::min(to, kAreaBytes);
    uint32_t a = from;
    while (a < to) {
        // The end of a's page or of the range, whichever comes first: from 0x1FFF0 the step ends
        // at 0x20000.
        const uint32_t page_end = std::min(to, (a / kPageBytes + 1) * kPageBytes);
        if (const Page *p = page(area, a)) {
            const uint8_t *f = p->flags + a % kPageBytes;
            const uint8_t *hit = std::find_if(f, f + (page_end - a), [](uint8_t v) { return v != FlagUnused; });
            if (hit != f + (page_end - a)) {
                *offset = a + uint32_t(hit - f);
                return true;
            }
        }
        a = page_end;
    }
    return false;
}

bool FlashImage::highest_used(int area, uint32_t from, uint32_t to, uint32_t *offset) const
{
    to = std::min(to, kAreaBytes);
    uint32_t b = to; // exclusive
    while (b > from) {
        // b is exclusive, so b - 1 picks the page: for b = 0x20000 that is the page at 0x10000.
        // Dividing b itself would give page_start == b and the loop would not advance.
        const uint32_t page_start = std::max(from, ((b - 1) / kPageBytes) * kPageBytes);
        if (const Page *p = page(area, page_start)) {
            for (uint32_t x = b; x > page_start; --x) {
                if (p->flags[(x - 1) % kPageBytes] != FlagUnused) {
                    *offset = x - 1;
                    return true;
                }
            }
        }
        b = page_start;
    }
    return false;
}

uint32_t FlashImage::count_used(int area, uint32_t from, uint32_t to) const
{
    to = std::min(to, kAreaBytes);
    uint32_t n = 0;
    uint32_t a = from;
    while (a < to) {
        const uint32_t page_end = std::min(to, (a / kPageBytes + 1) * kPageBytes);
        if (const Page *p = page(area, a)) {
            const uint8_t *f = p->flags + a % kPageBytes;
            n += uint32_t(std::count_if(f, f + (page_end - a), [](uint8_t v) { return v != FlagUnused; }));
        }
        a = page_end;
    }
    return n;
}

int FlashImage::pages() const
{
    int n = 0;
    for (const auto &area : pages_)
        for (const auto &p : area)
            n += p ? 1 : 0;
    return n;
}

} // namespace torvane
