// SPDX-License-Identifier: GPL-3.0-or-later
// NMEA sentences as a GPS receiver sends them once a second, with correct
// checksums, optional GSV filler and the faults a noisy line brings.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace pipelinetest {

inline std::string checksummed(const std::string& body) {
    unsigned sum = 0;
    for (char c : body) sum ^= uint8_t(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + body + tail;
}

inline std::string hhmmss(int32_t secondOfDay, const char* fraction = ".00") {
    char text[32];
    std::snprintf(text, sizeof text, "%02d%02d%02d%s", secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60,
                  fraction);
    return text;
}

inline std::string gga(const std::string& talker, const std::string& time, int quality = 1) {
    return checksummed(talker + "GGA," + time + ",4807.038,N,01131.000,E," + std::to_string(quality) +
                       ",08,0.9,545.4,M,46.9,M,,");
}
inline std::string rmc(const std::string& talker, const std::string& time, char status = 'A') {
    return checksummed(talker + "RMC," + time + "," + status + ",4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W");
}
inline std::string zda(const std::string& talker, const std::string& time) {
    return checksummed(talker + "ZDA," + time + ",23,03,2024,00,00");
}
inline std::string gsv() { return checksummed("GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00"); }

// One second's burst: GGA, RMC and ZDA, with GSV filler between when asked.
inline std::string burst(int32_t secondOfDay, const std::string& talker = "GN", bool filler = false) {
    const std::string time = hhmmss(secondOfDay);
    std::string out = gga(talker, time);
    if (filler) out += gsv() + gsv();
    out += rmc(talker, time);
    if (filler) out += gsv();
    out += zda(talker, time);
    return out;
}

// A good sentence with its checksum made wrong.
inline std::string badChecksum(int32_t secondOfDay) {
    std::string s = rmc("GP", hhmmss(secondOfDay));
    const size_t star = s.find('*');
    s[star + 1] = s[star + 1] == '0' ? '1' : '0';
    return s;
}
inline std::string garbage() { return "\x7f\x01noise on the line\r\n"; }

}  // namespace pipelinetest
