// The target's memory map as its bootloader reports it, the link's protocol
// state, and the picture of the target's flash that an image is laid into.
#pragma once

#include <cstdint>
#include <memory>

namespace torvane {

constexpr int kMaxFlashBlocks = 6;
constexpr int kVectorArea = 6;                    // area index of the vector area
constexpr uint32_t kVectorAreaEnd = 0x3FFFFF;     // the vector area's last address
constexpr int kImageAreas = 7;                    // six blocks and the vector area
constexpr uint32_t kAreaBytes = 0x400000;         // addresses one area covers (4 MiB)
constexpr uint32_t kAreaLastOffset = kAreaBytes - 1;
// A Master file lies from address 0 on and no area covers more than 4 MiB:
// a longer file reaches past the largest area a target can report.
constexpr int64_t kMasterImageMaxBytes = kAreaBytes;
constexpr uint8_t kErasedByte = 0xFF;
constexpr int kVersionStringBytes = 40;

// Used flags of the image.
enum ImageFlag : uint8_t {
    FlagUnused = 0,
    FlagLoaded = 1,     // from the file
    FlagRedirected = 2, // written by the vector redirection
};

struct McuInfo {
    uint32_t block_start[kImageAreas];
    uint32_t block_end[kImageAreas]; // inclusive
    uint32_t erase_block_size[kMaxFlashBlocks];
    uint32_t write_block_size[kMaxFlashBlocks];
    uint32_t user_vector_table;
    uint32_t orig_vector_table; // ColdFire: the table's length from address 0
    uint8_t bootloader_data[8];
    char version_string[kVersionStringBytes];
    uint32_t block_count;
    uint32_t sdid;
    uint32_t revision;
    int32_t series_id;
    int32_t family_id;
    int32_t subfamily_id;
    int32_t sram_size_id;
    int32_t pin_id;
};

struct LinkState {
    uint16_t crc;
    uint32_t received_crc;
    uint32_t read_supported;
    uint32_t protocol_version;
    uint32_t crc_supported;
};

// Seven areas of 4 MiB of data and 4 MiB of flags, stored as pages made on
// first write: an unwritten page reads as erased flash (0xFF) with flag 0, so
// a small image costs a few pages and clearing is freeing them.
class FlashImage {
public:
    static constexpr uint32_t kPageBytes = 0x10000; // 64 KiB
    static constexpr uint32_t kPagesPerArea = kAreaBytes / kPageBytes;

    FlashImage();
    ~FlashImage();
    FlashImage(const FlashImage &) = delete;
    FlashImage &operator=(const FlashImage &) = delete;

    void clear();

    // Offsets must be at most kAreaLastOffset; callers check.
    uint8_t byte(int area, uint32_t offset) const;
    uint8_t flag(int area, uint32_t offset) const;
    void set(int area, uint32_t offset, uint8_t value, uint8_t flag);
    void set_flag(int area, uint32_t offset, uint8_t flag);

    // Over offsets [from, to): whether any flag is set, the lowest and the
    // highest offset with a flag (false when none), the count of flags set.
    bool any_used(int area, uint32_t from, uint32_t to) const;
    bool lowest_used(int area, uint32_t from, uint32_t to, uint32_t *offset) const;
    bool highest_used(int area, uint32_t from, uint32_t to, uint32_t *offset) const;
    uint32_t count_used(int area, uint32_t from, uint32_t to) const;

    // Pages in use, for the memory figures.
    int pages() const;

private:
    struct Page {
        uint8_t data[kPageBytes];
        uint8_t flags[kPageBytes];
    };
    const Page *page(int area, uint32_t offset) const { return pages_[area][offset / kPageBytes].get(); }
    Page *page_for_write(int area, uint32_t offset);

    std::unique_ptr<Page> pages_[kImageAreas][kPagesPerArea];
};

} // namespace torvane
