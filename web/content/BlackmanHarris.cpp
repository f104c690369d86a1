// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/content/BlackmanHarris.h"

#include <algorithm>
#include <cmath>

namespace web {

// Sets the clamped order and fills the first half of the window, skipping the work when the order
// is unchanged. Order 11 means 2048 points, of which 1024 are computed.
void BlackmanHarris::setSize(int order) noexcept {
    order = std::clamp(order, 1, kMaxOrder);
    if (order == order_) return;
    order_ = order;
    const int n = size();
    for (int i = 0; i < n / 2; ++i) {
        const float e = float(i) / float(n);
        const double c1 = std::cos(e * 6.2831855f);
        const double c2 = std::cos(e * 12.566371f);
        const double c3 = std::cos(e * 18.849556f);
        window_[i] = float(0.3635819 - 0.4891775 * c1 + 0.1365995 * c2 - 0.0106411 * c3);
    }
}

}  // namespace web
