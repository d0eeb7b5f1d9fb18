#include "device_model.h"

#include "state_dir.h"

namespace torvane {
namespace sim {

namespace {
constexpr uint8_t kNoiseByte = 0x7E;
constexpr uint8_t kCorruptMask = 0x01;
} // namespace

DeviceModel::DeviceModel(const ModelOptions &options, StateDir &state, Wire &wire)
    : wire_(wire), faults_(options.line_faults), hangup_after_(options.hangup_after_bytes)
{
    SubDevice *master = options.master;
    SubDevice *cm = options.cm;
    if (!master) {
        const MasterTarget *target = master_preset(options.master_preset);
        if (target) {
            own_master_.reset(new MasterBootloader(*target, options.master_faults, &state));
            master = own_master_.get();
        } else {
            error_ = "unknown Master preset " + options.master_preset;
            own_master_.reset(new PlaceholderDevice("Master"));
            master = own_master_.get();
        }
    }
    if (!cm) {
        own_cm_.reset(new CmDevice(state, options.cm_options));
        cm = own_cm_.get();
    }
    line_.reset(new LineController(*master, *cm, faulty_));
}

DeviceModel::~DeviceModel() = default;

bool DeviceModel::host_bytes(const uint8_t *in, size_t in_len, double t_ms, double late_ms)
{
    if (gone_)
        return false;
    answer_ms_ = t_ms;
    faulted_.clear();
    for (size_t i = 0; i < in_len; ++i) {
        ++host_in_;
        if (host_in_ == faults_.drop_rx)
            continue;
        faulted_.push_back(host_in_ == faults_.corrupt_rx ? uint8_t(in[i] ^ kCorruptMask) : in[i]);
    }
    const uint8_t *data = faulted_.data();
    size_t len = faulted_.size();
    if (len == 0)
        return true;
    if (hangup_after_ > 0 && host_seen_ + long(len) >= hangup_after_) {
        len = size_t(hangup_after_ - host_seen_);
        if (len > 0)
            line_->host_bytes(data, len, t_ms, late_ms);
        host_seen_ = hangup_after_;
        sim_debug("line: gone after %ld byte(s) (fault)", hangup_after_);
        gone_ = true;
        return false;
    }
    host_seen_ += long(len);
    line_->host_bytes(data, len, t_ms, late_ms);
    return check_cm_hangup();
}

bool DeviceModel::tick(double now_ms)
{
    // The processors run on once the line has gone; nothing reaches the host.
    answer_ms_ = now_ms;
    line_->tick(now_ms);
    return check_cm_hangup();
}

bool DeviceModel::check_cm_hangup()
{
    if (own_cm_ && own_cm_->hangup_wanted())
        gone_ = true;
    return !gone_;
}

void DeviceModel::to_host(const uint8_t *data, size_t len)
{
    out_.clear();
    for (size_t i = 0; i < len; ++i) {
        ++sent_;
        if (faults_.silent_after >= 0 && sent_ > faults_.silent_after)
            continue;
        if (sent_ == faults_.drop_tx)
            continue;
        if (faults_.noise > 0 && sent_ % faults_.noise == 0)
            out_.push_back(kNoiseByte);
        out_.push_back(sent_ == faults_.corrupt_tx ? uint8_t(data[i] ^ kCorruptMask) : data[i]);
    }
    if (!out_.empty() && !gone_)
        wire_.put(answer_ms_ + faults_.late_ms, out_.data(), out_.size());
}

} // namespace sim
} // namespace torvane
