// SPDX-License-Identifier: GPL-3.0-or-later
// The spectrum display's 4-term Blackman-Harris window: its order, its size
// and the first half of the symmetric window, recomputed only when the order
// changes.
#pragma once

namespace web {

class BlackmanHarris {
public:
    static constexpr int kMaxOrder = 13;
    static constexpr int kHalfWindow = 1 << (kMaxOrder - 1);

    BlackmanHarris() noexcept { setSize(11); }

    // Order 1..13 (orders beyond are held there).
    void setSize(int order) noexcept;
    int order() const noexcept { return order_; }
    int size() const noexcept { return 1 << order_; }
    int lastIndex() const noexcept { return size() - 1; }
    int half() const noexcept { return size() / 2; }
    // half() entries in use.
    const float* window() const noexcept { return window_; }

private:
    int order_ = 0;
    float window_[kHalfWindow] = {};
};

}  // namespace web
