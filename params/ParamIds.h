// SPDX-License-Identifier: GPL-3.0-or-later
// The ids of the parameters, by what they are. The settings files, the web
// interface and the help texts know each parameter by its number, so a number
// never changes; the builder declares each one under the name given here.
#pragma once

namespace param_id {
inline constexpr int kSoftwareVersion = 11078;
inline constexpr int kMainGroup = 10178;  // the top heading "Main"

// Web interface.
inline constexpr int kWebGroup = 10184;
inline constexpr int kWebHeading = 10051;
inline constexpr int kWebEnabled = 524;
inline constexpr int kWebPort = 525;
inline constexpr int kWhitelist = 4121;  // the allowed-address text

// The encoder: stream and quality.
inline constexpr int kEncoderGroup = 11030;
inline constexpr int kStreamHeading = 11797;
inline constexpr int kSecondStreamHeading = 11801;
inline constexpr int kQualityHeading = 11160;
inline constexpr int kStreamVersion = 6637;
inline constexpr int kLegacyBitrate = 4016;  // "Bitrate (V1)"
inline constexpr int kBitrate = 6682;

// Error recovery.
inline constexpr int kErrorRecoveryHeading = 11803;
inline constexpr int kKeyframeInterval = 4169;
inline constexpr int kErrorCorrectionSize = 4588;
inline constexpr int kErrorCorrectionOverhead = 4589;
inline constexpr int kLimitRateBelow = 4590;

// GPS synchronisation.
inline constexpr int kGpsGroup = 11796;
inline constexpr int kGpsSfnHeading = 11795;
inline constexpr int kGpsSyncHeading = 11498;
inline constexpr int kSecondGpsSyncHeading = 11733;
inline constexpr int kGpsTimeEncoding = 6679;
inline constexpr int kNmeaHeading = 11794;
inline constexpr int kNmeaDevice = 6759;
inline constexpr int kNmeaDeviceName = 6760;
inline constexpr int kUsbReceptionDelay = 7776;
inline constexpr int kGpsStatusHeading = 13023;
inline constexpr int kGpsLock = 11771;
inline constexpr int kNmeaData = 13024;
inline constexpr int kGpsNmeaData = 13025;
inline constexpr int kRemainingOffset = 13037;
inline constexpr int kSamplesBetweenNmea = 13041;

// Security.
inline constexpr int kSecurityGroup = 11792;
inline constexpr int kPasswordProtectedHeading = 11791;
inline constexpr int kSecurityHeading = 11283;
inline constexpr int kPasswordProtect = 5349;
inline constexpr int kActiveHash = 5350;
inline constexpr int kNewPassword = 11284;
inline constexpr int kPasswordToHash = 11285;  // button
inline constexpr int kNewHash = 11286;
inline constexpr int kActivateHash = 11287;  // button

// Destinations: the count, then the first id of each column; row n adds n.
inline constexpr int kDestinationsHeading = 11031;
inline constexpr int kActiveOutputs = 6998;      // "Number of active outputs"
inline constexpr int kDestinationOn = 4217;      // PBool
inline constexpr int kDestinationHost = 4317;    // PString, 64
inline constexpr int kDestinationPort = 4417;    // PDec
inline constexpr int kDestinationNic = 4653;     // PEnum over the interface options
inline constexpr int kDestinationInsert = 11815;  // "+" button
inline constexpr int kDestinationDelete = 11915;  // "-" button

// Input.
inline constexpr int kInputGroup = 10188;
inline constexpr int kInputHeading = 11804;
inline constexpr int kSoundcardHeading = 10053;  // "Input sound card"
inline constexpr int kInputDevice = 9051;        // "Device ID"
inline constexpr int kLowLevelHeading = 10441;   // "Low input level correction"
inline constexpr int kInputGain = 542;
inline constexpr int kTiltHeading = 10168;
inline constexpr int kTiltEnabled = 457;
inline constexpr int kTiltRc = 458;
inline constexpr int kInputScope = 10252;
inline constexpr int kMpxScope = 10251;
inline constexpr int kDetiltedHeading = 10169;  // "Input & detilted input"
inline constexpr int kTiltScope = 10389;
inline constexpr int kDetiltedScope = 10390;

inline constexpr int kErrorList = 11086;
}  // namespace param_id
