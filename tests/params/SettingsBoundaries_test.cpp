// SPDX-License-Identifier: GPL-3.0-or-later
// The program's own parameters read from hand-edited settings files and set
// through their outside setters: what is refused, what is read, what is warned.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/InstanceConfig.h"
#include "params/DestinationRows.h"
#include "params/PInt.h"
#include "params/ParamBuilder.h"
#include "params/ParamIds.h"
#include "params/ParamTree.h"
#include "params/SettingsFile.h"
#include "tests/support/Files.h"
#include "tests/support/ParamLookup.h"
#include "tests/support/RecordingLogSink.h"

namespace {

using testsupport::paramOf;

using ::testing::HasSubstr;
using ::testing::Not;

// A port id is the base id plus the row number: row 0 has the base itself, kPort5 adds 5, and the
// table below reaches the key "Velkor Tessarel Port 1" as kPort0 + 1.
constexpr int kPort0 = param_id::kDestinationPort;
constexpr int kPort5 = param_id::kDestinationPort + 5;
constexpr int kEnabled0 = param_id::kDestinationOn;
constexpr int kTilt = 457;
constexpr int kVersion = param_id::kStreamVersion;
constexpr int kBitRate = param_id::kBitrate;
constexpr int kDevice = param_id::kInputDevice;
constexpr const char* kEncoder = "[Velkor Tessarel Encoder]\n";

// The program's own parameter set, built anew for each case so that no value carries over. app
// stands before tree because the tree is given its address; members are built in this order and
// destroyed in reverse.
struct Model {
    Application app;
    ParamTree tree{&app};
    Model() { buildParameters(tree, ParamBuilderContext{}); }
    // A parameter without a text reads as "?", so a comparison fails with something readable
    // instead of touching an empty optional.
    std::string text(int id) const { return paramOf(tree, id).getValueText(0).value_or("?"); }
};

class SettingsBoundariesTest : public ::testing::Test {
protected:
    SettingsBoundariesTest() {
        paths.userFile = temp.path() + "/tessarel.ini";
        paths.baseName = "tessarel";
        paths.logFolder = temp.path() + "/tessarel.log";
    }

    void write(const std::string& text) {
        // The stream is a temporary: it is flushed and closed at the semicolon, before the mode is
        // set and the file is loaded. Truncation drops the text of the case before. Mode 0600
        // matters too, since a file open to others brings a warning of its own and would upset the
        // counts.
        std::ofstream(paths.userFile, std::ios::binary | std::ios::trunc) << text;
        ::chmod(paths.userFile.c_str(), 0600);
    }

    // The warnings of loading the file into model.
    std::vector<std::string> load(Model& model) {
        TessarelInstanceConfig config;
        // The recording starts before the load, on a logger used for this one load, so the list
        // holds neither too few warnings nor those of another case.
        auto log = testsupport::recordLogging(config.logger(), testsupport::RecordingLogSink::ControlRecords::Skip);
        loadSettings(model.tree, paths, config);
        std::vector<std::string> warnings;
        for (const auto& line : log->throughSentinel(config.logger(), 1))
            if (line.level == TessarelLogger::LevelWarning) warnings.push_back(line.text);
        return warnings;
    }

    testsupport::TempFolder temp{"tessarel-boundaries"};
    SettingsPaths paths;
};

TEST_F(SettingsBoundariesTest, HandEditedFilesAndOutsideSetters) {
    // Cases are filled in field order. A case that leaves out refusedPort gets nullptr and skips
    // the setter checks at the end of the loop.
    struct Case {
        const char* name;
        std::string file;
        std::map<int, std::string> expected;  // values after the load
        std::vector<std::string> warnings;    // one part of each warning, in order
        const char* refusedPort = nullptr;    // also refused by the setters of another row
    };
    const std::string port0 = std::string(kEncoder) + "Velkor Tessarel Port 0=";
    // Two outcomes stand side by side here. A port that is malformed or outside 1..65535 is
    // refused and the old value stays, while an unlisted bit rate, stream version or device is
    // taken as written and only warned about: "999" is both warned about and read back.
    const Case cases[] = {
        {"port 0", port0 + "0\n", {{kPort0, "9000"}},
         {"line 2: key Velkor Tessarel Port 0: \"0\" is outside 1..65535; keeping the current value"}, "0"},
        {"port 65536", port0 + "65536\n", {{kPort0, "9000"}}, {"\"65536\" is outside 1..65535"}, "65536"},
        {"port 99999", port0 + "99999\n", {{kPort0, "9000"}}, {"\"99999\" is outside 1..65535"}, "99999"},
        {"port 12ab", port0 + "12ab\n", {{kPort0, "9000"}}, {"\"12ab\" is not a whole decimal number"}, "12ab"},
        {"port 1 and 65535 are ports", port0 + "1\nVelkor Tessarel Port 1=65535\n",
         {{kPort0, "1"}, {kPort0 + 1, "65535"}}, {}},
        {"blanks around the \"=\"", std::string(kEncoder) + "Velkor Tessarel Port 0 = 28870\n", {{kPort0, "28870"}},
         {}},
        {"section and key names in any case", "[input sound card]\ntilt correction - enabled=1\n", {{kTilt, "1"}}, {}},
        {"a duplicate key: the first counts",
         std::string(kEncoder) + "Velkor Tessarel Enabled 0=1\nVelkor Tessarel Enabled 0=0\n", {{kEnabled0, "1"}},
         {"line 3: key Velkor Tessarel Enabled 0 is repeated; the one on line 2 counts"}},
        {"an unknown key", std::string(kEncoder) + "\nVelkor Tessarel Colour=blue\n", {{kPort0, "9000"}},
         {"line 3: unknown key Velkor Tessarel Colour; ignored"}},
        {"a bit rate that is not offered", std::string(kEncoder) + "Velkor Tessarel Bitrate V2=999\n",
         {{kBitRate, "999"}},
         {"line 2: key Velkor Tessarel Bitrate V2: \"999\" is none of the listed options; the encoder does not run "
          "until a listed bit rate is chosen"}},
        {"a negative bit rate", std::string(kEncoder) + "Velkor Tessarel Bitrate V2=-320\n", {{kBitRate, "-320"}},
         {"key Velkor Tessarel Bitrate V2: \"-320\" is none of the listed options"}},
        {"a stream version that is not offered", std::string(kEncoder) + "Velkor Tessarel  version=7\n",
         {{kVersion, "7"}},
         {"key Velkor Tessarel  version: \"7\" is none of the listed options; the encoder does not run until a "
          "listed stream version is chosen"}},
        {"a device that is not there", "[Input sound card]\nDevice ID=Made-up card (ALSA)\n",
         {{kDevice, "Made-up card (ALSA)"}},
         {"key Device ID: \"Made-up card (ALSA)\" is none of the listed options; no input is opened until a sound "
          "card of that name appears"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model model;
        // A refused line must leave 9000, a value set here and not the default: the setter would
        // not answer Changed if the port already held it. So 9000 after the load means "kept", not
        // "reset".
        ASSERT_EQ(paramOf(model.tree, kPort0).setValueText(0, "9000"), SetResult::Changed);
        write(c.file);
        const auto warnings = load(model);
        for (const auto& [id, value] : c.expected) EXPECT_EQ(model.text(id), value) << id;
        // Fatal, because the loop below indexes c.warnings with the positions of warnings.
        ASSERT_EQ(warnings.size(), c.warnings.size()) << ::testing::PrintToString(warnings);
        for (size_t i = 0; i < warnings.size(); ++i) {
            EXPECT_THAT(warnings[i], HasSubstr("Settings file " + paths.userFile + " "));
            EXPECT_THAT(warnings[i], HasSubstr(c.warnings[i]));
        }

        if (!c.refusedPort) continue;
        // setDisplayText and value are called through PInt, so the parameter has to be of that
        // class; row 5 is a row that the file did not touch.
        auto* port = dynamic_cast<PInt*>(model.tree.getParam(kPort5));
        ASSERT_NE(port, nullptr);
        ASSERT_EQ(port->setValueText(0, "9001"), SetResult::Changed);
        // The text setter and the display setter must both refuse what the file reader refused,
        // and neither may leave a trace: the port still holds 9001.
        EXPECT_EQ(port->setValueText(0, c.refusedPort), SetResult::Rejected);
        EXPECT_EQ(port->setDisplayText(c.refusedPort), SetResult::Rejected);
        EXPECT_EQ(port->value(), 9001);
    }
}

TEST_F(SettingsBoundariesTest, AFileOfJunkGivesAtMostAHundredAndOneWarnings) {
    // 15 MB of lines that look half like settings: sections, keys, "=" and noise.
    std::mt19937 random(18);
    // Holds no line break, so each line ends just where the loop below adds one.
    const std::string alphabet = "abcXYZ 019=[];#\t-";
    std::string junk;
    junk.reserve(15u << 20);
    // Stops at 15,728,640 bytes or at most 60 beyond, as a line has up to 60 characters and its
    // line end. That stays under the 16 MB above which a settings file is moved aside unread.
    while (junk.size() < (15u << 20)) {
        // The remainder is 0 to 59, so a line has 1 to 60 characters. With a fixed seed and plain
        // remainders in place of a library distribution, the same junk comes out on each run.
        const size_t length = 1 + random() % 60;
        for (size_t i = 0; i < length; ++i) junk += alphabet[random() % alphabet.size()];
        junk += '\n';
    }
    write(junk);

    Model model;
    const auto warnings = load(model);
    // At least two, so that the first and the last warning checked below are different lines. The
    // upper bound is a hundred single reports plus the closing line that sums up the rest.
    ASSERT_GE(warnings.size(), 2u);
    EXPECT_LE(warnings.size(), 101u);
    EXPECT_THAT(warnings.back(), HasSubstr("more lines with problems were not reported"));
    EXPECT_THAT(warnings.front(), Not(HasSubstr("more lines")));
}

}  // namespace
