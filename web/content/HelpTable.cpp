// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/content/HelpTable.h"

#include "params/ParamIds.h"

namespace web {
namespace {

using namespace param_id;

// One text for the ids first..last (a destination column shares its text).
struct HelpRow {
    // First id of the row's range, inclusive. It indexes the table directly, as nothing between
    // the row and the store checks it, so it must not be below 0.
    int first;
    // Last id of the range, also inclusive: a row for a single element repeats its id, and a row
    // ending at kDestinationOn + 9 covers ten ids, the offsets 0 to 9. It must stay below
    // HelpTable::kIds, or the fill writes past both arrays. A last below first would match no id,
    // and the row would silently store nothing.
    int last;
    // Copied as it is into HelpTable::flags for each id of the range. textFor only asks whether it
    // is zero, so a row with 0 keeps its text from the browser even when it has one.
    uint8_t flag;
    // Points to a string with static storage. The table takes over the pointer and not the
    // characters, so a text built in a temporary buffer would dangle after the fill. It must not
    // be null either, because textFor reads the first character without testing the pointer.
    const char* text;
};

// One array with a fixed address serves every slot and row that has no text of its own. Being a
// real array rather than a null pointer, it lets readers dereference any slot after the fill.
constexpr char kEmpty[] = "";

// The rows are compile-time constants, so the table can be filled again at each start from the
// same data. Their order does not matter as long as no two ranges share an id; where two did, the
// later row would win. To add an element, add a row with its id as first and last, the flag and
// the text; an id without a row keeps the values of the reset. The HTML entities and newlines in
// the texts are stored as written, since nothing here converts them.
constexpr HelpRow kRows[] = {
    // The texts the widget script sends.
    {kTiltEnabled, kTiltEnabled, 1, "Enables or disables input tilt correction."},  // "Correction enabled"
    {kTiltRc, kTiltRc, 1, "RC value of the first highpass filter.Tilt is often caused by a Resistor and Capacitor (RC) circuit, which acts as a highpass filter. For example, a sound card might use an RC circuit to remove DC offset from a signal. Unfortunately, this also reduces the audio quality and makes processing more difficult.The tilt correction filter in Kavri Ostrel inverts the effect of an RC circuit, thus restoring the original signal (except for the DC offset).This slider sets the RC value of the RC circuit to be inverted."},  // "RC"
    {kWebPort, kWebPort, 1, "Web interface port number.\n\nThe port number at which the web interface can be reached. To access it, go to http://ip_address_of_pc:port/\n\nSo for example, on a local pc with the web host configured at port 8080 you can use http://127.0.0.1:8080/ ."},  // "Port"
    {kInputGain, kInputGain, 1, "Adjusts the input level to Ostrel. Input metering should reach around 0 dB on peaks.Many facilities allow a lot of headroom in their signal path, with reference levels potentially as low as -24 dBFS for analog signals of +4 dBu. The factory presets in Kavri Ostrel were designed for input levels around 0 dB on the input meters. With lower input levels than that, certain stages such as the declipper, noise removal, and AGC may not function as effectively as they can.Of course, it is still possible to accommodate lower input signal levels with a large amount of headroom. With this slider you can adjust the level such that under normal circumstances the peaks are at about 0 dB. If peaks are occasionally louder, that&#39;s no problem. Unlike some environments, the signal does not clip at 0 on the input metering.For best results, adjust the input gain of the soundcard mixer before&nbsp;adjusting this control. &nbsp;Setting gain stages is important in any system, and adding gain at this stage can potentially increase any noise introduced by the sound card."},  // "Input gain"
    {kLegacyBitrate, kLegacyBitrate, 1, "The recommended bitrate (and the default) for Tessarel is 320 kbps. &nbsp; Lower bitrates will decrease quality, while higher bitrates will increase quality at the cost of bandwidth use. &nbsp;Bitrates from 300-400 kbps are available, &nbsp;320 kbps and higher are supported."},  // "Bitrate (V1)"
    {kWhitelist, kWhitelist, 1, "Whitelist of IP addresses for web interface access.\n\nThe IP addresses in this list can access the web interface. There are several ways to specify IP address ranges, here are some examples: 127.0.0.1 Just 127.0.0.1. 192.*.*.* Any address that starts with 192. 192.0.0.0/8 Only check the first 8 bits, so any address that starts with 192. 192/8 Only check the first 8 bits, so any addres that starts with 192. 127.0.0.1, 192.168.100.101 Those two addresses."},  // "Whitelist"
    {kKeyframeInterval, kKeyframeInterval, 1, "The Tessarel server will periodically send &ldquo;reset packets&rdquo; to synchronize the client. Depending on the stability of the connection, it may be necessary to send these packets more frequently. On most connections, the default (and maximum) of 5 seconds is generally sufficient. Decrease this value to send reset packets more frequently."},  // "Keyframe interval"
    {kDestinationOn, kDestinationOn + 9, 1, "Enables or disables sending Tessarel traffic to each destination individually."},  // "On"
    {kDestinationHost, kDestinationHost + 9, 1, "Specify the IP address of the host running the Tessarel client. Multicast and broadcast IP addresses are also supported (any valid multicast IP, or x.x.x.255 for broadcast to an entire subnet)."},  // "IP"
    {kDestinationPort, kDestinationPort + 9, 1, "Specify the IP port on which Tessarel traffic will be sent. The default is port 8854 and generally should not need to be changed unless some other application is utilizing port 8854."},  // "Port"
    {kErrorCorrectionSize, kErrorCorrectionSize, 1, "Adjusts how frequently the error correction packets will be sent. A setting of 0 will disable sending of error correction packets. Smaller values will send packets more frequently and consume additional bandwidth."},  // "Error correction size / Delay"
    {kErrorCorrectionOverhead, kErrorCorrectionOverhead, 1, "Adjusts the number of error correction packets sent at each interval. Larger values will consume more bandwidth. As with the error correction span, a value of 0 will disable sending of error correction packets."},  // "Error correction overhead"
    {kLimitRateBelow, kLimitRateBelow, 1, "Attempts to limit the bandwidth use (including error correction) below the specified value. This value will change dynamically depending on the error correction span and overhead settings, so use this setting to predict approximately how much bandwidth your Tessarel stream will ultimately consume when applying error correction."},  // "Limit rate below"
    {kDestinationNic, kDestinationNic, 1, "The network interface on the pc to send the data to.\n\nTypically, the operating system will automatically figure out to which network port data needs to be sent to reach the target IP address. But in some cases - especially when using multiple internet providers or links for redundancy - you might want to decide this yourself. If 2 internet providers are available that can both reach the target IP address (or, multiple IP addresses that all point to the same target device), you can decide which data is sent via which provider. The OS will probably choose the same provider for both streams, which would remove much of the redundancy."},  // "NIC"
    {kPasswordProtect, kPasswordProtect, 1, "Encodes the stream to make it hard for external parties to take over the stream.\n\n(We say \"make it hard\" because in the end, anything can be hacked)."},  // "Password protect stream"
    {kActiveHash, kActiveHash, 1, "Hash code used for encoding the stream.\n\nThis code must be the same on the encoder and all decoders.\n\nIn general it's a bad idea to show this code... But: You need it if you ever want to add an extra decoder to your stream. And if someone has access to this interface, they can interfere with everything already."},  // "Active hash"
    {kInputDevice, kInputDevice, 1, "Selects a WDM device to use for input. This setting is overridden when &ldquo;ASIO Input Left&rdquo; is set to anything other than &ldquo;No ASIO&rdquo;."},  // "Input Device ID"
    {kNewPassword, kNewPassword, 1, "Enables entering a password, which is transcoded to a hash.\n\nYou can enter a password here, which is hashed and put in Active hash."},  // "New password"
    {kPasswordToHash, kPasswordToHash, 1, "Hashes the password."},  // "Password to hash"
    {kNewHash, kNewHash, 1, "You can enter a hash code here, to be put in Active hash."},  // "New hash"
    {kActivateHash, kActivateHash, 1, "Activate the hash code."},  // "Activate hash"
    // Held without a text: flag 1 with nothing to send, and flag 0 (never sent).
    {kWebEnabled, kWebEnabled, 0, kEmpty},    // "Enable web interface"
    {kStreamVersion, kStreamVersion, 1, kEmpty},  // "Version"
    {kGpsTimeEncoding, kGpsTimeEncoding, 0, kEmpty},  // "Enable GPS time encoding"
    {kNmeaDevice, kNmeaDevice, 0, kEmpty},  // "GPS NMEA device"
    {kNmeaDeviceName, kNmeaDeviceName, 0, kEmpty},  // "Name"
    {kWebHeading, kWebHeading, 0, kEmpty},  // heading "Web"
    {kSoundcardHeading, kSoundcardHeading, 0, kEmpty},  // heading "Input sound card"
    {kTiltHeading, kTiltHeading, 0, kEmpty},  // heading "Input tilt"
    {kDetiltedHeading, kDetiltedHeading, 0, kEmpty},  // heading "Input & detilted input"
    {kMainGroup, kMainGroup, 0, kEmpty},  // group "Main"
    {kWebGroup, kWebGroup, 0, kEmpty},  // group "Web interface"
    {kInputGroup, kInputGroup, 0, kEmpty},  // group "Input"
    {kLowLevelHeading, kLowLevelHeading, 0, kEmpty},  // heading "Low input level correction"
    {kEncoderGroup, kEncoderGroup, 0, kEmpty},  // group "Tessarel"
    {kDestinationsHeading, kDestinationsHeading, 0, kEmpty},  // heading "Destinations"
    {kSoftwareVersion, kSoftwareVersion, 1, kEmpty},  // "Software version"
    {kSecurityHeading, kSecurityHeading, 0, kEmpty},  // heading "Security"
    {kSecondGpsSyncHeading, kSecondGpsSyncHeading, 0, kEmpty},  // second heading "GPS synchronization"
};

}  // namespace

// Works in two passes: every slot is first reset, then the rows overwrite the slots they name. The
// reset has to come first, as it would wipe the rows' texts otherwise. Because the result depends
// on kRows alone and not on what the table held, an uninitialised table is a valid argument and a
// second call gives the same contents. The writes are plain stores without a lock, so the fill
// must be over before another thread calls textFor.
void fillHelpTable(HelpTable& table) noexcept {
    // Covers all 12000 slots, ids 0 to 11999, since HelpTable gives its arrays no initial values
    // and textFor accepts any id in that range.
    for (int id = 0; id < HelpTable::kIds; ++id) {
        table.texts[id] = kEmpty;
        table.flags[id] = 0;
    }
    for (const HelpRow& row : kRows) {
        // The upper bound is included, so the loop runs last - first + 1 times: once for kWebPort,
        // ten times for kDestinationHost. All ids of a row share the same pointer.
        for (int id = row.first; id <= row.last; ++id) {
            table.texts[id] = row.text;
            table.flags[id] = row.flag;
        }
    }
}

}  // namespace web
