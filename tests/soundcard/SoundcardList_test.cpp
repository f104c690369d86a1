// SPDX-License-Identifier: GPL-3.0-or-later
#include "soundcard/SoundcardList.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/soundcard/support/SoundcardTestSupport.h"

using namespace soundcardtest;

namespace {

// Checks which PortAudio devices are offered as inputs and outputs, how they are labelled, and in
// what order a selection list shows them. The fixture's tests describe fake devices, start the
// wrapper and then build a SoundcardList on top of it, so the devices must be in place before the
// list is asked. The sort is tested separately on plain option arrays and needs neither wrapper
// nor devices.
class SoundcardListTest : public SoundcardTest {
protected:
    // Direction 1 asks for inputs and 0 for outputs; another value such as 2 gives an empty list.
    // Each call builds a new SoundcardList from the current config.
    std::vector<std::string> labels(int direction) {
        SoundcardList list(&config, *wrapper);
        std::vector<std::string> out;
        for (const auto& e : list.buildDeviceList(direction)) out.push_back(e.label);
        return out;
    }
};

TEST_F(SoundcardListTest, ListsDevicesThatDeliverOneFloatChannelAt192k) {
    auto unsupported = device("Slow (hw:2,0)");
    unsupported.formatSupported = false;
    // The speaker has two output channels and no input, so it may appear only in the output list.
    fakepa::setDevices({device("Card (hw:0,0)"), device("Speaker (hw:1,0)", paALSA, "ALSA", 0, 2), unsupported,
                        device("OSS in", paOSS, "OSS")});
    startWrapper();
    EXPECT_THAT(labels(1), ::testing::ElementsAre("Card (hw:0,0) (ALSA)", "OSS in (OSS)"));
    EXPECT_THAT(labels(0), ::testing::ElementsAre("Speaker (hw:1,0) (ALSA)"));
    EXPECT_TRUE(labels(2).empty());
    // The slow card's absence above already shows that formats are probed. Each probe, for inputs
    // and outputs alike, must also ask for 192 kHz.
    for (const auto& c : fakepa::calls())
        if (c.function == "Pa_IsFormatSupported") {
            EXPECT_EQ(c.sampleRate, 192000.0);
        }
}

TEST_F(SoundcardListTest, AcceptAlsaTakesEveryAlsaDeviceWithoutProbeOrChannelTest) {
    auto unsupported = device("Slow (hw:2,0)");
    unsupported.formatSupported = false;
    fakepa::setDevices({unsupported, device("Speaker (hw:1,0)", paALSA, "ALSA", 0, 2)});
    config.streamSettings.acceptAlsa = true;
    startWrapper();
    // Forgets what the wrapper did while starting, so the check at the end covers only the
    // building of the lists.
    fakepa::clearCalls();
    // Both devices appear in both directions, even the speaker as an input and the card whose
    // format is refused.
    EXPECT_EQ(labels(1).size(), 2u);
    EXPECT_EQ(labels(0).size(), 2u);
    for (const auto& name : fakepa::callNames()) EXPECT_NE(name, "Pa_IsFormatSupported");
}

TEST_F(SoundcardListTest, WasapiHidesLegacyHostApisAndLabelsExclusiveMode) {
    auto sharedOnly = device("Line", 13, "Windows WASAPI");
    sharedOnly.exclusiveSupported = false;
    fakepa::setDevices({device("Mic", 2, "MME"), device("Mic", 13, "Windows WASAPI"), sharedOnly,
                        device("Mic", 1, "Windows DirectSound")});
    startWrapper();
    EXPECT_THAT(labels(1), ::testing::ElementsAre("Mic (Windows WASAPI, exclusive: yes)",
                                                 "Line (Windows WASAPI, exclusive: no)"));
    SoundcardList list(&config, *wrapper);
    EXPECT_EQ(list.buildDeviceList(1)[0].shortLabel, "Mic (Windows WASAPI)");
    // The result is PortAudio's device index, not a place in the list. The same device is entry 0
    // there because the MME device at index 0 is hidden.
    EXPECT_EQ(list.findInputDevice(), 1);
}

// MME and DirectSound entries are hidden only in favour of WASAPI ones; without those they stay,
// in device order.
TEST_F(SoundcardListTest, OnlyLegacyDevicesAreListed) {
    fakepa::setDevices({device("Mic", 2, "MME"), device("Mic", 1, "Windows DirectSound")}, 0);
    startWrapper();
    EXPECT_THAT(labels(1), ::testing::ElementsAre("Mic (MME)", "Mic (Windows DirectSound)"));
}

TEST_F(SoundcardListTest, FindInputDevicePrefersTheDefaultAndScansWithoutOne) {
    struct Case {
        int defaultInput;
        int expected;
        bool unknownWarning;
    };
    // A default of 2 wins although device 1 would do as well. With -1 the scan passes device 0,
    // which has no input, and stops at 1.
    for (const Case c : {Case{2, 2, false}, Case{-1, 1, true}}) {
        SCOPED_TRACE(c.defaultInput);
        fakepa::reset();
        fakepa::setDevices({device("Out (hw:0,0)", paALSA, "ALSA", 0, 2), device("A (hw:1,0)"), device("B (hw:2,0)")},
                           c.defaultInput);
        startWrapper();
        SoundcardList list(&config, *wrapper);
        EXPECT_EQ(list.findInputDevice(), c.expected);
        if (c.unknownWarning) {
            EXPECT_TRUE(log.waitFor("Unknown audio device -1"));
        }
        // The wrapper must let go of PortAudio before the next round resets the fake underneath
        // it.
        wrapper.reset();
    }
}

// A usable device is present, so the empty list and the -1 come from the failed initialisation
// alone.
TEST_F(SoundcardListTest, NothingIsListedWhenPortAudioFailedToInitialise) {
    fakepa::setDevices({device("A (hw:1,0)")});
    fakepa::failInitialize(1);
    startWrapper();
    SoundcardList list(&config, *wrapper);
    EXPECT_TRUE(list.buildDeviceList(1).empty());
    EXPECT_EQ(list.findInputDevice(), -1);
}

// The value records the original position and the text differs from the label, so a test can tell
// whether a record moved as a whole.
std::vector<EnumOption> options(std::initializer_list<std::string> labels) {
    std::vector<EnumOption> out;
    int value = 0;
    for (const auto& l : labels) out.push_back({value++, "t" + l, l});
    return out;
}

// Sorts its own copy. The pass count is handed out only when asked for.
std::vector<std::string> sortedLabels(std::vector<EnumOption> o, int* passes = nullptr) {
    const int p = sortSoundcardOptions(o.data(), int(o.size()));
    if (passes) *passes = p;
    std::vector<std::string> out;
    for (const auto& e : o) out.push_back(e.label);
    return out;
}

TEST(SortSoundcardOptions, OrdersByTheMarkedKey) {
    struct Case {
        const char* name;
        std::vector<EnumOption> input;
        std::vector<std::string> expected;
    };
    // Most of these would come out the other way round by plain character order. For example, ")"
    // precedes "a", yet "X ()" goes last, and "(MME)" would follow "(3)" if it did not compare as
    // "(2ME)". In "(Windows WASAPI)" the bracket is not directly followed by WASAPI, so that label
    // gets no special key.
    const Case cases[] = {
        {"Microsoft sorts before the same text", options({"Mic A", "Microsoft"}), {"Microsoft", "Mic A"}},
        {"() sorts after (x)", options({"X ()", "X (a)"}), {"X (a)", "X ()"}},
        {"(MME) compares as (2ME)", options({"A (MME)", "A (3)", "A (1)"}), {"A (1)", "A (MME)", "A (3)"}},
        {"(WASAPI becomes (0", options({"A (1)", "A (WASAPI)"}), {"A (WASAPI)", "A (1)"}},
        {"Windows WASAPI is plain text", options({"Mic (Windows WASAPI)", "Mic (Windows DirectSound)"}),
         {"Mic (Windows DirectSound)", "Mic (Windows WASAPI)"}},
        {"VLC stream goes last", options({"Stream (via VLC)", "Zeta"}), {"Zeta", "Stream (via VLC)"}},
        {"plain text", options({"c (ALSA)", "a (ALSA)", "b (OSS)"}), {"a (ALSA)", "b (OSS)", "c (ALSA)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sortedLabels(c.input), c.expected);
    }
}

TEST(SortSoundcardOptions, OrderedListTakesOnePassAndEqualKeysKeepTheirOrder) {
    int passes = 0;
    EXPECT_EQ(sortedLabels(options({"a", "b", "c"}), &passes), (std::vector<std::string>{"a", "b", "c"}));
    // The single pass is the one that finds nothing to swap.
    EXPECT_EQ(passes, 1);
    auto same = options({"x", "a", "x"});
    sortSoundcardOptions(same.data(), 3);
    EXPECT_EQ(same[1].value, 0);  // whole records move, in their old order
    EXPECT_EQ(same[2].value, 2);
    EXPECT_EQ(same[1].text, "tx");
    // One entry has no neighbour to compare with, so no pass is made.
    EXPECT_EQ(sortSoundcardOptions(same.data(), 1), 0);
}

}  // namespace
