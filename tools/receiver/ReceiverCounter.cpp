// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/receiver/ReceiverCounter.h"

#include "core/HexDigit.h"

namespace {

constexpr size_t kKeptDatagrams = 8192;  // far more than one group spans
constexpr auto kSettleTime = std::chrono::milliseconds(500);

}  // namespace

std::optional<testreceiver::Key> parseStreamKey(std::string_view text) {
    testreceiver::Key key{};
    if (text.size() != 2 * key.size()) return std::nullopt;
    for (size_t i = 0; i < key.size(); ++i) {
        const int high = hexDigitValue(text[2 * i]);
        const int low = hexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        key[i] = uint8_t(high << 4 | low);
    }
    return key;
}

void ReceiverCounter::receive(const uint8_t* data, size_t size, Clock::time_point now) {
    testreceiver::Bytes plain;
    if (key_) {
        auto opened = testreceiver::unprotect(*key_, data, size);
        if (!opened) {
            ++counts_.failed;
            return;
        }
        plain = std::move(*opened);
    } else {
        plain.assign(data, data + size);
    }
    if (testreceiver::isRedundancy(plain.data(), plain.size())) {
        const auto header = testreceiver::parseRedundancyHeader(plain.data(), plain.size());
        if (!header) {
            ++counts_.failed;
            return;
        }
        ++counts_.redundancy;
        const GroupId id{header->firstPosition, header->sampleCount, header->dataCount, header->redundancyCount};
        auto [group, fresh] = groups_.try_emplace(id);
        if (fresh) group->second.firstSeen = now;
        group->second.redundancy.push_back(std::move(plain));
        return;
    }
    const auto header = testreceiver::parseDataHeader(plain.data(), plain.size());
    if (!header) {
        ++counts_.failed;
        return;
    }
    ++counts_.data;
    if (data_.insert_or_assign(header->samplePosition, std::move(plain)).second)
        arrival_.push_back(header->samplePosition);
    while (arrival_.size() > kKeptDatagrams) {
        data_.erase(arrival_.front());
        arrival_.pop_front();
    }
}

void ReceiverCounter::settle(const GroupId& id, const Group& group) {
    // A receiver of its own per group: the group's data as received, then its redundancy.
    testreceiver::TestReceiver rebuild;
    const auto& [first, count, k, m] = id;
    (void)m;
    for (uint32_t x = 0; x < k; ++x) {
        const auto found = data_.find(first + x * count);
        if (found != data_.end()) rebuild.receive(found->second);
    }
    for (const auto& datagram : group.redundancy) rebuild.receive(datagram);
    counts_.recovered += uint64_t(rebuild.recover());
}

ReceiverCounts ReceiverCounter::take(Clock::time_point now) {
    for (auto it = groups_.begin(); it != groups_.end();) {
        if (now - it->second.firstSeen >= kSettleTime) {
            settle(it->first, it->second);
            it = groups_.erase(it);
        } else {
            ++it;
        }
    }
    const ReceiverCounts counts = counts_;
    counts_ = {};
    return counts;
}
