/*
 * Plays the target side of a serial bootloader protocol against flash held in memory. Host bytes
 * enter through host_bytes, which first brings the clock up to date through tick and then feeds a
 * state machine: release_reset starts the acknowledges, the host's echo leads to calibration, and
 * calibration opens the command phase. There bytes gather in frame_ until frame_length is met, and
 * serve_frame then works on flash_ and answers. Time comes from the callers' arguments, so calls
 * must come in time order. Flash is loaded in the constructor and written back on reset, quit and
 * destruction.
 */
#include "master_bootloader.h"

#include <algorithm>
#include <cstdio>

#include "state_dir.h"

namespace torvane {
namespace sim {

namespace {
constexpr size_t kMaxBlockBytes = 16u << 20; // larger blocks are served as far as this
constexpr uint8_t kNoise[2] = {0x00, 0x7E};  // bytes that are not an acknowledge

// One byte step of the CRC with polynomial 0x1021, high bit first, done with shifts in place of a
// table. From crc 0 and byte 0x01, t stays 1 and the result is 0x0001 ^ 0x0020 ^ 0x1000 = 0x1021.
uint16_t crc_fold(uint16_t crc, uint8_t b)
{
    uint16_t t = uint16_t((crc >> 8) ^ b);
    t = uint16_t(t ^ (t >> 4));
    return uint16_t((crc << 8) ^ t ^ (t << 5) ^ (t << 12));
}

// Starts from 0xFFFF and applies no final inversion, so empty input gives 0xFFFF and the ASCII
// digits "123456789" give 0x29B1.
uint16_t crc_of(const uint8_t *data, size_t len, uint16_t crc = 0xFFFF)
{
    for (size_t i = 0; i < len; ++i)
        crc = crc_fold(crc, data[i]);
    return crc;
}

// The identification layouts of protocol.md: C and D differ only in the
// block count the host accepts.
enum class Layout { A, B, C, D, E };

} // namespace

// Declared outside the unnamed namespace because the header forward-declares it for the protocol_
// pointer. address_bytes sets the address width in command frames and in the block list of layout
// B.
struct MasterProtocol {
    int version;
    Layout layout;
    int address_bytes;
};

namespace {
// clang-format off
constexpr MasterProtocol kProtocols[] = {
    {1, Layout::A, 2}, {2, Layout::B, 2}, {3, Layout::B, 2}, {4, Layout::C, 4},
    {6, Layout::B, 3}, {8, Layout::D, 4}, {9, Layout::E, 4}, {10, Layout::B, 3},
};
// clang-format on

// nullptr for a version the bootloader cannot play.
const MasterProtocol *find_protocol(int version)
{
    for (const MasterProtocol &p : kProtocols)
        if (p.version == version)
            return &p;
    return nullptr;
}

// Appends the low `width` bytes, most significant first: 0x1234 with width 2 adds 12 34. Higher
// bytes are dropped, so 0x10000 with width 2 adds 00 00.
void put(std::vector<uint8_t> &out, uint32_t v, int width)
{
    for (int i = width - 1; i >= 0; --i)
        out.push_back(uint8_t(v >> (8 * i)));
}

// The inverse of put. It does no bounds check: at + width must lie within the vector, which
// frame_length ensures for the frames served.
uint32_t get(const std::vector<uint8_t> &in, size_t at, int width)
{
    uint32_t v = 0;
    for (int i = 0; i < width; ++i)
        v = (v << 8) | in[at + size_t(i)];
    return v;
}

MasterTarget make(const char *name, int protocol, bool crc, bool read, uint32_t sdid, uint32_t rev,
                  const char *version, std::vector<MasterBlock> blocks, uint32_t user, uint32_t orig)
{
    MasterTarget t;
    t.name = name;
    t.protocol = protocol;
    t.crc = crc;
    t.read = read;
    t.sdid = sdid;
    t.revision = rev;
    t.version = version;
    t.blocks = std::move(blocks);
    t.user_table = user;
    t.orig_table = orig;
    return t;
}

// Eight-bit targets start their flash at 0 so that a flat file from address
// 0 can be placed; their vectors at the top of the 64 KiB lie above it.
const std::vector<MasterTarget> &presets()
{
    // Built once, on the first call, and not changed afterwards, so the pointers master_preset
    // hands out stay valid.
    static const std::vector<MasterTarget> all = [] {
        std::vector<MasterTarget> v;
        MasterTarget hc08 = make("hc08", 1, false, true, 0, 0, "HC08 sim 1.0", {{0x0000, 0xFDFF, 512, 64}},
                                 0xFC00, 0xFFDC);
        const uint8_t data[8] = {0x9D, 0x45, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A};
        std::copy(data, data + 8, hc08.bootloader_data);
        v.push_back(hc08);
        v.push_back(make("large-hc08", 3, false, true, 0x0A5, 2, "large HC08 sim 1.0",
                         {{0x0000, 0xBFFF, 512, 64}, {0xC000, 0xFDFF, 512, 64}}, 0xFC00, 0xFFDC));
        v.push_back(make("s08", 2, true, true, 0x01F, 1, "S08 sim 1.0", {{0x0000, 0xFBFF, 512, 64}}, 0xFBC0,
                         0xFFC0));
        v.push_back(make("long-s08", 6, false, true, 0x00E, 3, "long S08 sim 1.0",
                         {{0x000000, 0x007FFF, 512, 64}, {0x008000, 0x00FBFF, 512, 64}}, 0xFBC0, 0xFFC0));
        v.push_back(make("large-s08", 10, true, false, 0x015, 1, "large S08 sim 1.0",
                         {{0x000000, 0x00FBFF, 512, 64}}, 0xFB80, 0xFFC0));
        v.push_back(make("coldfire-v1", 4, false, true, 0xC15, 2, "ColdFire V1 sim 1.0",
                         {{0x00000400, 0x0001FFFF, 1024, 128}}, 0x0001F000, 0x400));
        v.push_back(make("kinetis-old", 8, false, true, 0x0F1, 0, "Kinetis old sim 1.0",
                         {{0x00004000, 0x0003FFFF, 2048, 128}}, 0x0003F800, 0));
        v.push_back(make("kinetis", 9, true, true, 0x21002005, 2, "Kinetis sim 1.0",
                         {{0x00004000, 0x0003FFFF, 2048, 128}}, 0x0003F800, 0));
        return v;
    }();
    return all;
}
} // namespace

const MasterTarget *master_preset(const std::string &name)
{
    for (const MasterTarget &t : presets())
        if (t.name == name)
            return &t;
    return nullptr;
}

std::vector<std::string> master_preset_names()
{
    std::vector<std::string> names;
    for (const MasterTarget &t : presets())
        names.push_back(t.name);
    return names;
}

// The start address alone makes the name, so the blocks of one target need distinct starts. 0x4000
// gives "master_flash_00004000", 21 characters, which fits the buffer.
std::string master_flash_blob(uint32_t start)
{
    char name[32];
    std::snprintf(name, sizeof name, "master_flash_%08x", unsigned(start));
    return name;
}

MasterBootloader::MasterBootloader(const MasterTarget &target, const MasterFaults &faults, StateDir *state)
    : target_(target), faults_(faults), state_dir_(state), protocol_(find_protocol(target.protocol))
{
    for (const MasterBlock &b : target_.blocks) {
        // The end is inclusive, hence the + 1: 0x4000 to 0x3FFFF gives 0x3C000 bytes. A block
        // whose end lies before its start gets no memory, and block_of then finds nothing in it.
        const size_t size = b.end >= b.start ? std::min<size_t>(size_t(b.end - b.start) + 1, kMaxBlockBytes) : 0;
        std::vector<uint8_t> mem;
        // A stored image counts only if its length matches the block exactly; otherwise the block
        // starts erased. Each block pushes one entry, so flash_[i] belongs to target_.blocks[i].
        if (!state_dir_ || state_dir_->load(master_flash_blob(b.start), &mem) != SIM_OK || mem.size() != size)
            mem.assign(size, 0xFF);
        flash_.push_back(std::move(mem));
    }
}

MasterBootloader::~MasterBootloader()
{
    save();
}

void MasterBootloader::save()
{
    // dirty_ is set by served erases and writes, so a run that only reads or identifies leaves the
    // stored blobs untouched.
    if (!dirty_ || !state_dir_)
        return;
    for (size_t i = 0; i < flash_.size(); ++i)
        state_dir_->save(master_flash_blob(target_.blocks[i].start), flash_[i]);
    dirty_ = false;
}

void MasterBootloader::hold_reset(double t_ms)
{
    now_ms_ = t_ms;
    state_ = State::Held;
    // A frame cut off by the reset must not be completed by bytes sent after it.
    frame_.clear();
    save();
    sim_debug("Master: %.3f ms: reset held", t_ms);
}

void MasterBootloader::release_reset(BootMode mode, double t_ms)
{
    now_ms_ = t_ms;
    frame_.clear();
    if (mode == BootMode::Main) {
        state_ = State::Application;
        return;
    }
    state_ = State::WaitEcho;
    pulses_ = 0;
    // The first acknowledge is due at once. Released at 0 ms without an echo, the acknowledges
    // fall at 0, 100, up to 9900 ms, and at 10000 ms the application takes over.
    next_ack_ms_ = t_ms;
    ack_until_ms_ = t_ms + kResetAckLimitMs;
    sim_debug("Master: %.3f ms: bootloader (%s)", t_ms, target_.name.c_str());
}

void MasterBootloader::tick(double now_ms)
{
    // Kept current in every state, since command_byte stamps new frames with it and the debug
    // lines print it.
    now_ms_ = now_ms;
    if (state_ != State::WaitEcho)
        return;
    // Catches up on all acknowledges due since the last call: a first tick at 250 ms after a
    // release at 0 sends those for 0, 100 and 200 ms and leaves 300 as the next.
    while (!faults_.silent && next_ack_ms_ <= now_ms && next_ack_ms_ < ack_until_ms_) {
        for (int i = 0; i < faults_.noise_bytes; ++i)
            send(&kNoise[i % 2], 1);
        send(&faults_.reset_ack, 1);
        next_ack_ms_ += kResetAckPeriodMs;
    }
    // Checked after the loop, so a late call still sends the acknowledges that were due before the
    // limit.
    if (now_ms >= ack_until_ms_) {
        state_ = State::Application;
        sim_debug("Master: %.3f ms: no echo, application runs", now_ms);
    }
}

double MasterBootloader::next_event_ms() const
{
    // Only the wait for the echo runs on a timer. A stale partial frame is judged when the next
    // byte arrives and needs no event of its own.
    if (state_ != State::WaitEcho)
        return kNever;
    return faults_.silent ? ack_until_ms_ : std::min(next_ack_ms_, ack_until_ms_);
}

void MasterBootloader::host_bytes(const uint8_t *data, size_t len, double t_ms)
{
    // Time goes first: an echo that comes at or after the limit finds the application already
    // running and is ignored.
    tick(t_ms);
    for (size_t i = 0; i < len; ++i) {
        const uint8_t b = data[i];
        switch (state_) {
        case State::Held:
        case State::Application:
            break;
        case State::WaitEcho:
            // Compared with the configured acknowledge, not kMasterAck, so a changed reset_ack
            // must be echoed as it was sent. Other bytes are skipped without leaving the state.
            if (b == faults_.reset_ack) {
                state_ = State::Calibrate;
                pulses_ = 0;
            }
            break;
        case State::Calibrate:
            // Bytes other than 0x00 neither count nor reset the count. At least one pulse is
            // needed, even if calibration_pulses is 0 or less.
            if (b == 0x00 && ++pulses_ >= faults_.calibration_pulses) {
                send(&kMasterAck, 1);
                state_ = State::Command;
            }
            break;
        case State::Command:
            // Age is counted from the first byte of the frame. With that byte at 1000 ms, one at
            // 1600 ms drops the old bytes and starts a new frame itself.
            if (!frame_.empty() && t_ms - frame_since_ms_ > kFrameStaleMs)
                frame_.clear();
            command_byte(b);
            break;
        }
    }
}

// The full length of the frame begun in frame_, or 0 if its first byte starts no command. Called
// after each byte, so frame_ must not be empty, and the answer for a write grows once its length
// byte is in.
size_t MasterBootloader::frame_length() const
{
    // Before it the host does not know whether frames carry a CRC.
    if (frame_[0] == 'I')
        return 1;
    // Without a known layout no frame has a length: none is served.
    if (!protocol_)
        return 0;
    const size_t crc = target_.crc ? 2 : 0;
    const size_t aw = size_t(protocol_->address_bytes);
    switch (frame_[0]) {
    case 'Q':
        return 1 + crc;
    case 'E':
        return 1 + aw + crc;
    case 'R':
        return 2 + aw + crc;
    case 'W':
        // Until the length byte has arrived only the header can be asked for. With 4 address bytes
        // and a CRC that is 6 bytes; a length of 32 then raises it to 6 + 32 + 2 = 40.
        return frame_.size() < 2 + aw ? 2 + aw : 2 + aw + frame_[1 + aw] + crc;
    default:
        return 0;
    }
}

void MasterBootloader::command_byte(uint8_t b)
{
    if (frame_.empty())
        frame_since_ms_ = now_ms_;
    frame_.push_back(b);
    const size_t need = frame_length();
    // The first byte alone decides this, so an unknown command drops just that one byte and the
    // next byte is tried as a command.
    if (need == 0) {
        frame_.clear(); // not a command
        return;
    }
    if (frame_.size() < need)
        return;
    serve_frame();
    frame_.clear();
}

// The index of the block that holds the whole range, or -1. A range that runs from one block into
// the next is not found, even if the two adjoin.
int MasterBootloader::block_of(uint32_t address, uint32_t len) const
{
    for (size_t i = 0; i < target_.blocks.size(); ++i) {
        const MasterBlock &blk = target_.blocks[i];
        // Reckoned in 64 bits so that a range at the top of the address space cannot wrap to a low
        // address. Length 0 is checked as the one address.
        const uint64_t last = uint64_t(address) + (len ? len - 1 : 0);
        // The last test matters for blocks cut to kMaxBlockBytes, whose end lies beyond the memory
        // held.
        if (address >= blk.start && last <= blk.end && last - blk.start < flash_[i].size())
            return int(i);
    }
    return -1;
}

void MasterBootloader::reply(const std::vector<uint8_t> &bytes, bool with_crc, bool spoil_crc)
{
    std::vector<uint8_t> out = bytes;
    if (with_crc && target_.crc) {
        uint16_t crc = crc_of(bytes.data(), bytes.size());
        // Counted down only for replies that carry a CRC. If both faults apply, the bit is still
        // flipped once, so they do not cancel out.
        if (faults_.bad_crc_replies > 0) {
            --faults_.bad_crc_replies;
            spoil_crc = true;
        }
        if (spoil_crc)
            crc ^= 0x0001;
        put(out, crc, 2);
    }
    send(out.data(), out.size());
}

void MasterBootloader::send_ident()
{
    const MasterTarget &t = target_;
    // The version sits in the low four bits, the CRC flag in bit 6 and the read flag in bit 7:
    // version 9 with both gives 0xC9.
    const uint8_t ident = uint8_t((t.protocol & 0x0F) | (t.crc ? 0x40 : 0) | (t.read ? 0x80 : 0));
    std::vector<uint8_t> out{ident};
    if (!protocol_) {
        // A version it has no layout for: the byte alone, for the host to refuse.
        sim_debug("Master: %.3f ms: protocol %d unknown, identification byte only", now_ms_, t.protocol);
        send(out.data(), out.size());
        return;
    }
    const int aw = protocol_->address_bytes;
    // Kept apart from `out` because the CRC also covers the request byte, which is not sent back,
    // and because layout B sends other block ends than it sums.
    std::vector<uint8_t> crc_bytes{'I', ident}; // what the CRC covers
    auto field = [&](uint32_t v, int width) {
        put(out, v, width);
        put(crc_bytes, v, width);
    };
    // The revision shares a byte with the top four bits of the 12-bit sdid: sdid 0xC15 with
    // revision 2 gives 0x2C, 0x15.
    const uint8_t a = uint8_t(((t.revision & 0x0F) << 4) | ((t.sdid >> 8) & 0x0F));
    const uint8_t b = uint8_t(t.sdid & 0xFF);
    const uint32_t n = uint32_t(t.blocks.size());
    const MasterBlock first = n ? t.blocks[0] : MasterBlock{0, 0, 0, 0};
    switch (protocol_->layout) {
    // Has room for one block and carries no sdid, revision or block count.
    case Layout::A:
        field(first.start, 2);
        field(first.end, 2);
        field(t.user_table, 2);
        field(t.orig_table, 2);
        field(first.erase_size, 2);
        field(first.write_size, 2);
        for (uint8_t d : t.bootloader_data)
            field(d, 1);
        break;
    case Layout::B:
        field(a, 1);
        field(b, 1);
        field(n, 1);
        for (const MasterBlock &blk : t.blocks) {
            field(blk.start, aw);
            // The end goes out as the first address after the block; the
            // CRC takes the block's last address, as the host stores it.
            put(out, blk.end + 1, aw);
            put(crc_bytes, blk.end, aw);
        }
        field(t.user_table, 2);
        field(t.orig_table, 2);
        field(first.erase_size, 2);
        field(first.write_size, 2);
        break;
    case Layout::C:
    case Layout::D:
        field(a, 1);
        field(b, 1);
        field(n, 4);
        for (const MasterBlock &blk : t.blocks) {
            field(blk.start, 4);
            field(blk.end, 4);
        }
        field(t.user_table, 4);
        field(t.orig_table, 4);
        field(first.erase_size, 4);
        field(first.write_size, 4);
        break;
    // Sends the sdid in full, without the revision, and gives each block its own erase and write
    // sizes where the other layouts send those of the first block.
    case Layout::E:
        field(t.sdid, 4);
        field(n, 4);
        for (const MasterBlock &blk : t.blocks) {
            field(blk.start, 4);
            field(blk.end, 4);
            field(blk.erase_size, 4);
            field(blk.write_size, 4);
        }
        field(t.user_table, 4);
        field(t.orig_table, 4);
        break;
    }
    for (char c : t.version)
        field(uint8_t(c), 1);
    // The terminating zero ends the version text and is part of the CRC.
    field(0, 1);
    // Not done through reply, which would sum the bytes sent; the bad_crc_replies count is shared
    // with it.
    if (t.crc) {
        uint16_t crc = crc_of(crc_bytes.data(), crc_bytes.size());
        if (faults_.bad_crc_replies > 0) {
            --faults_.bad_crc_replies;
            crc ^= 0x0001;
        }
        put(out, crc, 2);
    }
    send(out.data(), out.size());
}

// Runs on a complete frame, as command_byte ensures, so the fixed offsets below are in range.
// Requests are logged before the checks, so refused and unanswered frames appear in requests_ too.
void MasterBootloader::serve_frame()
{
    const int aw = protocol_ ? protocol_->address_bytes : 0;
    // The length without the CRC: a read with 4 address bytes is 8 bytes long, of which the first
    // 6 are summed. 'I' carries no CRC on any target.
    const size_t body = frame_.size() - (target_.crc && frame_[0] != 'I' ? 2 : 0);
    const bool crc_ok = !target_.crc || frame_[0] == 'I' || crc_of(frame_.data(), body) == get(frame_, body, 2);
    const uint8_t cmd = frame_[0];
    const uint32_t address = cmd == 'I' || cmd == 'Q' ? 0 : get(frame_, 1, aw);
    char line[48];
    switch (cmd) {
    case 'I':
        requests_.push_back("I");
        if (crc_ok)
            send_ident();
        return;
    case 'Q':
        requests_.push_back("Q");
        if (crc_ok) {
            state_ = State::Application;
            save();
            sim_debug("Master: %.3f ms: quit, application runs", now_ms_);
        }
        return;
    case 'E': {
        std::snprintf(line, sizeof line, "E %08x", unsigned(address));
        requests_.push_back(line);
        const int blk = block_of(address, 1);
        if (!crc_ok || blk < 0 || faults_.refuse_requests > 0) {
            // A planned refusal is used up only by a request that would otherwise have succeeded.
            if (crc_ok && blk >= 0)
                --faults_.refuse_requests;
            reply({kMasterRefusal}, true);
            return;
        }
        const MasterBlock &m = target_.blocks[size_t(blk)];
        // A size of 0 would divide by zero below; as 1 it erases a single byte.
        const uint32_t size = std::max<uint32_t>(m.erase_size, 1);
        // Sectors are aligned to multiples of the erase size from address 0, then clipped to the
        // block. With 2048-byte sectors, address 0x4801 erases 0x4800 to 0x4FFF.
        const uint64_t from = std::max<uint64_t>(address - address % size, m.start);
        const uint64_t to = std::min<uint64_t>(uint64_t(address - address % size) + size - 1, m.end);
        for (uint64_t x = from; x <= to && x - m.start < flash_[size_t(blk)].size(); ++x)
            flash_[size_t(blk)][size_t(x - m.start)] = 0xFF;
        dirty_ = true;
        reply({kMasterAck}, true);
        return;
    }
    case 'W': {
        const uint32_t len = frame_[1 + size_t(aw)];
        std::snprintf(line, sizeof line, "W %08x %u", unsigned(address), unsigned(len));
        requests_.push_back(line);
        const int blk = block_of(address, len);
        if (!crc_ok || blk < 0 || faults_.refuse_requests > 0 || faults_.refuse_writes > 0) {
            // A refused write uses up one count, and refuse_requests goes before refuse_writes.
            if (crc_ok && blk >= 0 && faults_.refuse_requests > 0)
                --faults_.refuse_requests;
            else if (crc_ok && blk >= 0)
                --faults_.refuse_writes;
            reply({kMasterRefusal}, true);
            return;
        }
        // Flash only clears bits.
        const uint32_t start = target_.blocks[size_t(blk)].start;
        // Writing 0x0F over 0xF0 leaves 0x00, so the host must erase first to get its own data
        // back.
        for (uint32_t i = 0; i < len; ++i)
            flash_[size_t(blk)][address - start + i] &= frame_[2 + size_t(aw) + i];
        dirty_ = true;
        reply({kMasterAck}, true);
        return;
    }
    case 'R': {
        const uint32_t len = frame_[1 + size_t(aw)];
        std::snprintf(line, sizeof line, "R %08x %u", unsigned(address), unsigned(len));
        requests_.push_back(line);
        const int blk = block_of(address, len);
        if (!crc_ok || blk < 0 || !target_.read)
            return; // nothing to read there: the host times out
        const uint32_t start = target_.blocks[size_t(blk)].start;
        std::vector<uint8_t> data(flash_[size_t(blk)].begin() + (address - start),
                                  flash_[size_t(blk)].begin() + (address - start + len));
        // Alters the copy and not the flash, and does so before reply sums it, so the CRC matches
        // the wrong data. The default of -1 matches no address.
        if (faults_.corrupt_read_address >= address && faults_.corrupt_read_address < int64_t(address) + len)
            data[size_t(faults_.corrupt_read_address - address)] ^= 0x01;
        const bool spoil = faults_.bad_crc_reads > 0;
        if (spoil)
            --faults_.bad_crc_reads;
        reply(data, true, spoil);
        return;
    }
    }
}

} // namespace sim
} // namespace torvane
