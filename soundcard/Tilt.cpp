// SPDX-License-Identifier: GPL-3.0-or-later
#include "soundcard/Tilt.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "core/LastError.h"

namespace {

// Runs each sample through two recursive sections in series, each adding its fed-back state to the
// signal. configure derives the coefficients that process uses, so it must follow a changed
// setting. A time constant beyond 4.5 gives zero coefficients, which pass the input unchanged.
std::pair<double, double> section(double timeConstant, double factor, double sampleRate) {
    if (std::fabs(timeConstant) > 4.5) return {0.0, 0.0};
    double t = std::fabs(timeConstant);
    if (factor > 0.99) t *= 2.0;
    const double period = 1.0 / sampleRate;
    const double g = period / (period + t);
    double a = 1.0 - factor * g, b = g;
    if (timeConstant < 0.0) {
        a = -a;
        b = -b;
    }
    return {a, b};
}

}  // namespace

void Tilt::updateTimeConstant() noexcept {
    double t = firstSetting;
    // Two settings act like two time constants in series.
    if (!follow && firstSetting != 0.0f && secondSetting != 0.0f)
        t = 1.0 / (1.0 / double(firstSetting) + 1.0 / double(secondSetting));
    // The ceiling lies above section's 4.5 limit, so 5.0 can still turn the first section off.
    effectiveTimeConstant = float(std::clamp(t, 1e-5, 5.0));
}

void Tilt::configure() noexcept {
    for (double& s : states) {
        // Negated so that NaN fails too; it would otherwise circulate in the feedback for good.
        if (!(s >= -4e27 && s <= 4e27))
            s = 0.0;
        else if (s < -3.9e27)
            s = -3.9e27;
    }
    updateTimeConstant();
    std::tie(a1, b1) = section(effectiveTimeConstant, factor, sampleRate);
    std::tie(a2, b2) = section(follow ? firstSetting : secondSetting, factor, sampleRate);
}

float Tilt::process(float x) noexcept {
    // Returns before the states change, so a NaN input stays out of the feedback.
    if (!(x >= -4e9f && x <= 4e9f)) {
        LastError::setText("TILT: GOT NAN INPUT.", 1);
        return 0.0f;
    }
    double t = a1 * states[0];
    states[0] = b1 * x + t;
    x = x + float(t);
    // Above 0.99 each section runs twice, with separate states; section doubles the time constant
    // there.
    if (factor > 0.99f) {
        t = a1 * states[2];
        states[2] = b1 * x + t;
        x = x + float(t);
    }
    t = a2 * states[4];
    states[4] = b2 * x + t;
    x = x + float(t);
    if (factor > 0.99f) {
        t = a2 * states[6];
        states[6] = b2 * x + t;
        x = x + float(t);
    }
    return x;
}
