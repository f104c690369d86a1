// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Clock.h"

#include <ctime>

namespace platform {

// Reads the system's steady and wall clocks and converts wall stamps to and from local calendar
// time. nextLocalHour ties the conversions together: it splits a stamp into calendar fields, sets
// the wanted hour and turns the result back into a stamp.
int64_t MonotonicClock::nowNs() const noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

const MonotonicClock& MonotonicClock::system() noexcept {
    static const MonotonicClock clock;
    return clock;
}

int64_t WallClock::now100ns() const noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
}

const WallClock& WallClock::system() noexcept {
    static const WallClock clock;
    return clock;
}

// Rounds down, where plain division rounds towards zero. One tick before 1970, -1, gives second -1
// and a rest of 9,999,999, so toLocalTime reports 999 ms instead of a negative rest.
static int64_t floorDiv(int64_t a, int64_t b) noexcept {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

LocalTime toLocalTime(int64_t time100ns) noexcept {
    const int64_t seconds = floorDiv(time100ns, kTicksPerSecond);
    const int64_t rest = time100ns - seconds * kTicksPerSecond;
    time_t t = time_t(seconds);
    tm local{};
    localtime_r(&t, &local);
    return LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec, int(rest / kTicksPerMillisecond)};
}

int64_t fromLocalTime(const LocalTime& t) noexcept {
    tm local{};
    local.tm_year = t.year - 1900;
    local.tm_mon = t.month - 1;
    local.tm_mday = t.day;
    local.tm_hour = t.hour;
    local.tm_min = t.minute;
    local.tm_sec = t.second;
    // Leaves it to mktime to work out whether daylight time applies on that date.
    local.tm_isdst = -1;
    const time_t seconds = mktime(&local);
    return int64_t(seconds) * kTicksPerSecond + int64_t(t.millisecond) * kTicksPerMillisecond;
}

// Steps by calendar day, not by 24 hours, so the hour holds when a daylight change makes a day
// longer or shorter. A stamp exactly on the hour moves on to the next day.
int64_t nextLocalHour(int64_t time100ns, int hour) noexcept {
    LocalTime now = toLocalTime(time100ns);
    LocalTime candidate{now.year, now.month, now.day, hour, 0, 0, 0};
    int64_t stamp = fromLocalTime(candidate);
    // mktime normalises day overflow, so stepping the day is enough; a few steps
    // cover days on which the hour does not exist.
    for (int step = 1; stamp <= time100ns && step < 4; ++step) {
        candidate.day = now.day + step;
        stamp = fromLocalTime(candidate);
    }
    return stamp;
}

}  // namespace platform
