// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/SettingsFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/InstanceConfig.h"
#include "params/PBool.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "tests/support/Files.h"
#include "tests/support/ParamLookup.h"
#include "tests/support/RecordingLogSink.h"

namespace {

using testsupport::paramOf;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using TessarelLogger::LevelError;
using TessarelLogger::LevelWarning;

// ---------------------------------------------------------------------------
// Test parameters

// A text setting; texts beginning with "bad" fail its check.
class TextSetting final : public Param {
public:
    // value is copied into value_ first and moved into saved_ after that. This relies on value_
    // being declared before saved_, as members are initialised in declaration order.
    TextSetting(Application* owner, int32_t id, std::string value)
        : Param(owner, id, TypeString), value_(value), saved_(std::move(value)) {}

    std::optional<std::string> getValueText(int) const override {
        std::lock_guard lock(mutex_);
        return value_;
    }
    // onSet runs before the lock is taken, so a hook may read or set this same parameter without
    // blocking on a mutex its own thread holds. The "bad" check comes next and leaves the old
    // text: "badvisible" is rejected, "b" is too short to match.
    SetResult setValueText(int, std::string_view text) override {
        if (onSet) onSet();
        if (text.substr(0, 3) == "bad") return SetResult::Rejected;
        std::lock_guard lock(mutex_);
        if (value_ == text) return SetResult::Unchanged;
        value_ = text;
        state.store(2);
        return SetResult::Changed;
    }
    void markValueSaved() override {
        std::lock_guard lock(mutex_);
        saved_ = value_;
    }
    // Lets a test tell the value in use from the value last marked as saved; the two differ after
    // a save that failed.
    std::string saved() const {
        std::lock_guard lock(mutex_);
        return saved_;
    }

    std::function<void()> onSet;

private:
    mutable std::mutex mutex_;
    std::string value_;
    std::string saved_;
};

// A whole number from 0 to 100, written in decimal.
class NumberSetting final : public Param {
public:
    NumberSetting(Application* owner, int32_t id, long long value)
        : Param(owner, id, TypeInt), value_(value), saved_(value) {}

    std::optional<std::string> getValueText(int) const override { return std::to_string(value_.load()); }
    SetResult setValueText(int, std::string_view text) override {
        long long parsed = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        // Three ways to be refused: no number at all or one too large for long long, text left
        // after the number ("5x" stops at the x), or a number outside the range. "-1" and "101"
        // parse well and fall at the range.
        if (error != std::errc() || end != text.data() + text.size() || parsed < 0 || parsed > 100)
            return SetResult::Rejected;
        // The exchange returns the old number, so storing and comparing are one step.
        return value_.exchange(parsed) == parsed ? SetResult::Unchanged : SetResult::Changed;
    }
    void markValueSaved() override { saved_.store(value_.load()); }
    long long saved() const { return saved_.load(); }

private:
    std::atomic<long long> value_;
    std::atomic<long long> saved_;
};

using Values = std::map<int32_t, std::string>;

// A small tree laid out like the real one: three sections, a key, a password
// that is never stored, a parameter without a key and one that is not loadable.
struct SampleTree {
    Application app;
    ParamTree tree{&app};

    // The order of these calls is the order of the lines in a saved file, and a change of group
    // between neighbours is where a section line goes. Tests compare whole files, so moving a line
    // here changes what they expect.
    SampleTree() {
        number(524, "Web interface", "WebEnab", 1);
        text(4121, "Web interface", "WebWhite", "127.0.0.1");
        text(6760, "Velkor Tessarel Encoder", "Name", "default name");
        text(6761, "Velkor Tessarel Encoder", "Note", "default note");
        text(5350, "Velkor Tessarel Encoder", "StreamKey", "default key");
        // With stored at 0 the password is neither written by a save nor taken from a file that
        // has it.
        text(11284, "Velkor Tessarel Encoder", "Password", "")->stored.store(0);
        // The empty key keeps this one out of the file, as there is no name to write it under.
        text(11078, "Velkor Tessarel Encoder", "", "4.0.1");
        // Written by a save but passed over by a load: "Fixed=fixed" appears in the file, and
        // "Fixed=changed" in a file has no effect.
        text(6000, "Velkor Tessarel Encoder", "Fixed", "fixed")->loadable.store(0);
        number(542, "Input sound card", "Level", 50);
    }

    // The tree owns the parameter; the returned pointer is for adjusting it, and stays good as
    // long as the tree keeps it. Group and key are set after the add, so they have to be in place
    // before the first load or save.
    TextSetting* text(int32_t id, const char* group, const char* key, const char* value) {
        auto* param = tree.add(std::make_unique<TextSetting>(&app, id, value));
        param->groupName = group;
        param->keyName = key;
        return param;
    }
    NumberSetting* number(int32_t id, const char* group, const char* key, long long value) {
        auto* param = tree.add(std::make_unique<NumberSetting>(&app, id, value));
        param->groupName = group;
        param->keyName = key;
        return param;
    }

    // Goes through the ordinary setters, so a value the parameter refuses fails the test here. A
    // fatal check in a helper returns from the helper alone; the calling test runs on, already
    // marked as failed.
    void set(const Values& values) {
        for (const auto& [id, value] : values) {
            Param* param = tree.getParam(id);
            ASSERT_NE(param, nullptr) << id;
            ASSERT_NE(param->setValueText(0, value), SetResult::Rejected) << id;
        }
    }
    // The values that a load decides: those of the loadable stored parameters.
    Values loadable() const {
        // Leaves out Password (not stored) and Fixed (not loadable), so the result can be compared
        // directly with kSetA or kSetB; tests that care about those two read them separately.
        Values values;
        for (size_t i = 0; i < tree.size(); ++i) {
            Param* param = tree.at(i);
            if (param->isStored() && param->loadable.load()) values[param->id] = *param->getValueText(0);
        }
        return values;
    }
    std::string saved(int32_t id) const {
        // Text is tried first; whatever is not a TextSetting is looked up as a NumberSetting and
        // turned into decimal text, so callers compare strings for both kinds.
        if (auto* text = dynamic_cast<TextSetting*>(&paramOf(tree, id))) return text->saved();
        return std::to_string(paramOf<NumberSetting>(tree, id).saved());
    }
};

// Both sets name all six parameters that SampleTree::loadable returns, and differ in each of them.
// A load that mixed an old line with a new one therefore equals neither set.
const Values kSetA = {{524, "0"},   {4121, "10.0.0.0/8"}, {6760, "alpha"},
                      {6761, "one"}, {5350, "key-a"},      {542, "11"}};
const Values kSetB = {{524, "1"},   {4121, "192.168.0.0/16"}, {6760, "beta"},
                      {6761, "two"}, {5350, "key-b"},          {542, "22"}};

// ---------------------------------------------------------------------------
// Log and status capture

using LogLine = testsupport::RecordedLine;

// One configuration with its log and status messages recorded. config must stay declared before
// log_, whose initialiser attaches the recording to config's logger.
class Capture {
public:
    // Every line logged so far (the logger writes on its own thread).
    std::vector<LogLine> lines() { return log_->throughSentinel(config.logger(), ++sentinels_); }
    // Each call goes through lines() with the next sentinel number, so it waits for what was
    // logged up to now and can be repeated within a test. The result is in logging order.
    std::vector<std::string> linesAt(int level) {
        std::vector<std::string> texts;
        for (const auto& line : lines())
            if (line.level == level) texts.push_back(line.text);
        return texts;
    }
    // Waits until count lines hold part.
    bool waitFor(const std::string& part, size_t count, std::chrono::milliseconds timeout = 5s) {
        // Counts lines, not occurrences: a line that holds part twice adds one. The condition is
        // tested against the lines kept so far, so lines logged before the call count as well.
        return log_->waitUntil(timeout, [&](const std::vector<LogLine>& kept) {
            size_t found = 0;
            for (const auto& line : kept) found += line.text.find(part) != std::string::npos;
            return found >= count;
        });
    }
    std::vector<std::string> statusTexts() {
        // Drained first, so that messages still on their way through the ring are among the held
        // ones. Each text is led by the message type and a blank, which lets one comparison cover
        // both.
        config.statusRing().drain();
        std::vector<std::string> texts;
        for (const auto& message : config.statusRing().heldMessages())
            texts.push_back(std::to_string(message.type) + " " + message.text);
        return texts;
    }

    TessarelInstanceConfig config;

private:
    std::shared_ptr<testsupport::RecordedLog> log_ =
        testsupport::recordLogging(config.logger(), testsupport::RecordingLogSink::ControlRecords::Keep);
    int sentinels_ = 0;
};

// ---------------------------------------------------------------------------
// Files

// Private to the owner, as the program keeps its settings files.
void writeText(const std::string& path, const std::string& text) {
    // Closed at the semicolon, before the mode is set. The explicit mode is needed because a newly
    // created file gets its mode from the process's umask.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), 0600);
}

// Looks at the name itself and not at what a link points to, so a symbolic link with a missing
// target still counts as there.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

int modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    // The mask keeps the sticky and set-id bits along with the nine permission bits, so 01777
    // compares in full. A path that cannot be examined gives -1, which equals no mode.
    return int(st.st_mode & 07777);
}

// Points the settings paths into a temporary folder. temp is declared before paths and both exist
// when the constructor body runs, so temp.path() can be used there.
class SettingsFileTest : public ::testing::Test {
protected:
    SettingsFileTest() {
        paths.userFile = temp.path() + "/tessarel.ini";
        paths.baseName = "tessarel";
        paths.logFolder = temp.path() + "/tessarel.log";
    }

    std::string file() const { return paths.userFile; }
    // The backup and the new file being written stand beside the settings file, in the same
    // folder, so a rename between these names never crosses file systems.
    std::string backup() const { return paths.userFile + ".bak"; }
    std::string fresh() const { return paths.userFile + ".NEW"; }
    void removeAll() {
        // remove_all takes files and whole folders, and does not mind a path that is not there, so
        // any state left by a case can be cleared.
        for (const auto& path : {file(), backup(), fresh()}) std::filesystem::remove_all(path);
    }

    // What a load of the files in place gives a fresh tree.
    Values loadFresh(Capture& capture) {
        // A new tree starts from the defaults, so a value that differs from them can only have
        // come from the files. The tree is gone on return; the values are copies.
        SampleTree loaded;
        loadSettings(loaded.tree, paths, capture.config);
        return loaded.loadable();
    }
    Values loadFresh() {
        Capture capture;
        return loadFresh(capture);
    }
    // Taken from a newly built tree instead of a second list, so the defaults live in the
    // SampleTree constructor alone.
    Values defaults() const { return SampleTree().loadable(); }

    testsupport::TempFolder temp{"tessarel-settings"};
    SettingsPaths paths;
};

// ---------------------------------------------------------------------------
// Writing and reading

TEST_F(SettingsFileTest, RoundTripKeepsTextsThatLookLikeSyntax) {
    Capture capture;
    SampleTree original;
    // Equals signs inside a value, comment and section signs, an empty value and the top of the
    // number range: only the first "=" may split a line, and an empty text must come back as empty
    // and not as the default.
    const Values tricky = {{524, "0"},
                           {4121, "a=b=c"},
                           {6760, "padded"},
                           {6761, "; not a comment [not a section] # nor this"},
                           {5350, ""},
                           {542, "100"}};
    original.set(tricky);
    // Set but not stored: the text must be missing from the file below, and the tree that loads it
    // must still have an empty password.
    paramOf(original.tree, 11284).setValueText(0, "typed password");
    ASSERT_TRUE(saveSettingsFile(original.tree, paths, capture.config));

    // Sections where the group changes, declaration order, nothing unstored or keyless.
    EXPECT_EQ(testsupport::readFile(file()),
              "[Web interface]\n"
              "WebEnab=0\n"
              "WebWhite=a=b=c\n"
              "[Velkor Tessarel Encoder]\n"
              "Name=padded\n"
              "Note=; not a comment [not a section] # nor this\n"
              "StreamKey=\n"
              "Fixed=fixed\n"
              "[Input sound card]\n"
              "Level=100\n");
    // There was no earlier file, so there is nothing to keep as a backup, and the .NEW file has
    // become the settings file.
    EXPECT_FALSE(exists(backup()));
    EXPECT_FALSE(exists(fresh()));
    // A successful save marks the values as saved; further down the same is asked of a load.
    for (const auto& [id, value] : tricky) EXPECT_EQ(original.saved(id), value) << id;

    SampleTree loaded;
    loadSettings(loaded.tree, paths, capture.config);
    EXPECT_EQ(loaded.loadable(), tricky);
    for (const auto& [id, value] : tricky) EXPECT_EQ(loaded.saved(id), value) << id;
    EXPECT_EQ(*paramOf(loaded.tree, 11284).getValueText(0), "");
    EXPECT_TRUE(capture.linesAt(LevelWarning).empty());
    EXPECT_TRUE(capture.linesAt(LevelError).empty());
}

TEST_F(SettingsFileTest, SectionLineWheneverTheGroupChanges) {
    Capture capture;
    SampleTree sample;
    // Added last, after "Input sound card": the group "Web interface" comes up a second time and
    // gets a second section line, and the empty group is written as "[]". A reader has to join
    // both parts of the repeated section.
    sample.text(7001, "Web interface", "Late", "back in the first group");
    sample.text(7002, "", "Loose", "no group");
    ASSERT_TRUE(saveSettingsFile(sample.tree, paths, capture.config));
    const std::string text = testsupport::readFile(file());
    EXPECT_THAT(text, HasSubstr("Level=50\n[Web interface]\nLate=back in the first group\n[]\nLoose=no group\n"));

    // The loading tree needs the same two extra parameters, or their lines would be unknown keys.
    // Their defaults are empty, so the texts found afterwards come from the file.
    SampleTree loaded;
    loaded.text(7001, "Web interface", "Late", "");
    loaded.text(7002, "", "Loose", "");
    loadSettings(loaded.tree, paths, capture.config);
    EXPECT_EQ(*paramOf(loaded.tree, 7001).getValueText(0), "back in the first group");
    EXPECT_EQ(*paramOf(loaded.tree, 7002).getValueText(0), "no group");
}

TEST_F(SettingsFileTest, RealParameterClassesRoundTrip) {
    Capture capture;
    // Used for both trees, so that ids, keys and limits agree and only the values set below tell
    // them apart.
    auto build = [](Application& app, ParamTree& tree) {
        auto add = [&](std::unique_ptr<Param> param, const char* key) {
            param->groupName = "Velkor Tessarel Encoder";
            param->keyName = key;
            tree.add(std::move(param));
        };
        add(std::make_unique<PBool>(&app, 6679, false), "GpsEnab");
        add(std::make_unique<PInt>(&app, 4588, 0, 255, 64), "RedDelay");
        add(std::make_unique<PString>(&app, 6760, 64, "default"), "GpsName");
        add(std::make_unique<PFloat>(&app, 7776, 0.0f, 1.0f, 0.05f, 3), "GpsDelay");
    };
    Application app;
    ParamTree tree(&app);
    build(app, tree);
    // Each value differs from the one given at construction, as Changed confirms, so finding it in
    // the second tree proves it went through the file. 255 is the upper limit passed to PInt, and
    // 64 characters match the 64 passed to PString.
    ASSERT_EQ(paramOf(tree, 6679).setValueText(0, "1"), SetResult::Changed);
    ASSERT_EQ(paramOf(tree, 4588).setValueText(0, "255"), SetResult::Changed);
    ASSERT_EQ(paramOf(tree, 6760).setValueText(0, std::string(64, 'x')), SetResult::Changed);
    // More digits than a float can hold. The loaded value is therefore compared with what the
    // first tree really kept, not with this text.
    ASSERT_EQ(paramOf(tree, 7776).setValueText(0, "0.123456789"), SetResult::Changed);
    ASSERT_TRUE(saveSettingsFile(tree, paths, capture.config));

    Application otherApp;
    ParamTree loaded(&otherApp);
    build(otherApp, loaded);
    loadSettings(loaded, paths, capture.config);
    EXPECT_TRUE(paramOf<PBool>(loaded, 6679).value());
    EXPECT_TRUE(paramOf<PBool>(loaded, 6679).savedValue());
    EXPECT_EQ(paramOf<PInt>(loaded, 4588).value(), 255);
    EXPECT_EQ(paramOf<PInt>(loaded, 4588).savedValue(), 255);
    EXPECT_EQ(paramOf<PString>(loaded, 6760).text(), std::string(64, 'x'));
    EXPECT_EQ(paramOf<PString>(loaded, 6760).savedText(), std::string(64, 'x'));
    // Bit for bit: the text carries every digit the float needs.
    EXPECT_EQ(paramOf<PFloat>(loaded, 7776).value(), paramOf<PFloat>(tree, 7776).value());
    EXPECT_EQ(paramOf<PFloat>(loaded, 7776).savedValue(),
              paramOf<PFloat>(tree, 7776).value());
}

TEST_F(SettingsFileTest, ReadingFollowsTheLineRules) {
    struct Case {
        const char* name;
        std::string text;
        Values changed;                     // against the defaults
        std::vector<std::string> warnings;  // one part of each warning, in order
    };
    const Case cases[] = {
        {"comments, blank lines and an unknown key",
         "; comment\n# comment\n   ; indented comment\n\n  \n[Web interface]\nUnknown=1\nWebEnab=0\n",
         {{524, "0"}},
         {"line 7: unknown key Unknown; ignored"}},
        {"CRLF line ends",
         "[Web interface]\r\nWebWhite=10.1.1.1\r\nWebEnab=0\r\n",
         {{4121, "10.1.1.1"}, {524, "0"}},
         {}},
        {"last line without line end", "[Input sound card]\nLevel=12", {{542, "12"}}, {}},
        {"keys match with their section", "[Input sound card]\nWebEnab=0\n", {}, {"line 2: unknown key WebEnab"}},
        {"keys before any section match no section", "WebEnab=0\n", {}, {"line 1: unknown key WebEnab"}},
        {"names match without regard to case or blanks",
         "[web INTERFACE]\n  webenab \t=  0 \n [ Input Sound Card ] \nLEVEL = 12\t\n",
         {{524, "0"}, {542, "12"}},
         {}},
        {"an unknown section is reported once", "[Nowhere]\nWebEnab=0\nOther=1\n[Input sound card]\nLevel=7\n",
         {{542, "7"}},
         {"line 1: unknown section [Nowhere]; its keys are ignored"}},
        {"the first of two lines counts", "[Web interface]\nWebWhite=1.1.1.1\nwebwhite = 2.2.2.2\n",
         {{4121, "1.1.1.1"}},
         {"line 3: key webwhite is repeated; the one on line 2 counts"}},
        {"a rejected first line still counts", "[Input sound card]\nLevel=-1\nLevel=5\n", {},
         {"line 2: key Level: value \"-1\" rejected", "line 3: key Level is repeated; the one on line 2 counts"}},
        {"not loadable", "[Velkor Tessarel Encoder]\nFixed=changed\n", {}, {}},
        {"not stored", "[Velkor Tessarel Encoder]\nPassword=typed\n", {}, {}},
        {"line without =", "[Web interface]\nWebEnab 0\nWebWhite=1.1.1.1\n", {{4121, "1.1.1.1"}},
         {"line 2: malformed"}},
        {"empty key", "[Web interface]\n =0\n", {}, {"line 2: malformed"}},
        {"malformed section line", "[Web interface\nWebEnab=0\n[Input sound card]\nLevel=5\n", {{542, "5"}},
         {"line 1: malformed section"}},
        {"rejected text", "[Velkor Tessarel Encoder]\nName=bad name\nNote=fine\n", {{6761, "fine"}},
         {"line 2: key Name: value \"bad name\" rejected"}},
        {"numbers out of range or malformed", "[Input sound card]\nLevel=101\r\n[Web interface]\nWebEnab=5x\n",
         {},
         {"line 2: key Level: value \"101\"", "line 4: key WebEnab: value \"5x\""}},
        {"a byte-order mark before the first line", "\xEF\xBB\xBF[Web interface]\nWebEnab=0\nWebWhite=10.2.2.2\n",
         {{524, "0"}, {4121, "10.2.2.2"}},
         {}},
        // Controls, DEL and broken UTF-8 are shown as \xNN; whole UTF-8 characters as
        // they are; a value that is taken keeps every byte.
        {"bytes that are not text",
         "[Se\x1B[2Jc]\n[Web interface]\nWeb\x01X=1\nWebEnab=\x07\xFF\n[Velkor Tessarel Encoder]\n"
         "Name=na\x01me \xC3\xA9\xFF\nNote=bad\x7F caf\xC3\xA9 \xC2\x85\xED\xA0\x80\n",
         {{6760, "na\x01me \xC3\xA9\xFF"}},
         {"line 1: unknown section [Se\\x1B[2Jc]; its keys", "line 3: unknown key Web\\x01X; ignored",
          "line 4: key WebEnab: value \"\\x07\\xFF\" rejected",
          "line 7: key Note: value \"bad\\x7F caf\xC3\xA9 \\xC2\\x85\\xED\\xA0\\x80\" rejected"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(file(), c.text);
        Capture capture;
        SampleTree sample;
        // Filled by the load with the ids that took a value.
        std::vector<int32_t> applied;
        loadSettings(sample.tree, paths, capture.config, &applied);

        // The changes are laid over a full set of defaults, so a parameter that changed without
        // being named in the case fails the comparison as well.
        Values expected = defaults();
        for (const auto& [id, value] : c.changed) expected[id] = value;
        EXPECT_EQ(sample.loadable(), expected);
        // The loader names exactly the parameters that took a value.
        std::set<int32_t> changedIds;
        for (const auto& entry : c.changed) changedIds.insert(entry.first);
        // A key that was rejected, repeated, unknown or not loadable must be missing here.
        // Compared as sets, since neither the order nor the defaults matter.
        EXPECT_EQ(std::set<int32_t>(applied.begin(), applied.end()), changedIds);
        // After a load the saved value equals the loaded one, so a parameter just read from the
        // file does not look unsaved.
        for (const auto& [id, value] : c.changed) EXPECT_EQ(sample.saved(id), value) << id;
        // Fixed and Password are left out of loadable(), so their lines in a file are shown to
        // have no effect here.
        EXPECT_EQ(*paramOf(sample.tree, 6000).getValueText(0), "fixed");
        EXPECT_EQ(*paramOf(sample.tree, 11284).getValueText(0), "");

        const auto warnings = capture.linesAt(LevelWarning);
        // Fatal, because the loop uses the same index for both lists.
        ASSERT_EQ(warnings.size(), c.warnings.size());
        for (size_t i = 0; i < warnings.size(); ++i) {
            EXPECT_THAT(warnings[i], HasSubstr("Settings file " + file() + " "));
            EXPECT_THAT(warnings[i], HasSubstr(c.warnings[i]));
            const std::string& text = warnings[i];
            // No raw control byte may reach the log. The test for c >= 0 is needed where char is
            // signed: the bytes of a UTF-8 character such as \xC3 are negative there and would
            // otherwise count as below 0x20.
            EXPECT_EQ(std::count_if(text.begin(), text.end(), [](char c) { return c >= 0 && c < 0x20; }), 0);
        }
        EXPECT_TRUE(capture.linesAt(LevelError).empty());
    }
}

TEST_F(SettingsFileTest, KeysAndPasswordsNeverReachTheLog) {
    Capture capture;
    SampleTree sample;
    // Here all three are stored and loadable, so that each meets every reading path.
    paramOf(sample.tree, 11284).stored.store(1);
    // The third secret. The values written below begin with "bad", so each is refused, and refusal
    // is the path on which an ordinary value is quoted in the warning.
    sample.text(11286, "Velkor Tessarel Encoder", "HashKey", "");
    writeText(file(),
              "[Velkor Tessarel Encoder]\n"
              "StreamKey=badSECRET1\n"
              "Password=badSECRET2\n"
              "HashKey=badSECRET3\n"
              "StreamKeySECRET4\n"
              "Name=badvisible\n");
    loadSettings(sample.tree, paths, capture.config);
    EXPECT_EQ(*paramOf(sample.tree, 5350).getValueText(0), "default key");

    const auto warnings = capture.linesAt(LevelWarning);
    // One for each line after the section. The fourth has no "=", so its text could be a mistyped
    // key with its secret; the warning gives the line number and must not quote the line.
    ASSERT_EQ(warnings.size(), 5u);
    EXPECT_THAT(warnings[0], HasSubstr("key StreamKey: value rejected"));
    EXPECT_THAT(warnings[1], HasSubstr("key Password: value rejected"));
    EXPECT_THAT(warnings[2], HasSubstr("key HashKey: value rejected"));
    EXPECT_THAT(warnings[3], HasSubstr("line 5: malformed"));
    EXPECT_THAT(warnings[4], HasSubstr("\"badvisible\""));  // ordinary values are shown
    // Searches the lines of all levels, not just the warnings checked above.
    for (const auto& line : capture.lines()) EXPECT_THAT(line.text, Not(HasSubstr("SECRET")));
    EXPECT_TRUE(isSecretSetting(5350) && isSecretSetting(11284) && isSecretSetting(11286));
    EXPECT_FALSE(isSecretSetting(4121));
}

TEST_F(SettingsFileTest, FilesOpenToOthersAreMadePrivateAtLoad) {
    // The modes before the load, those expected after it, and the warnings in order. The folder is
    // looked at before the file, so its warning comes first.
    struct Case {
        const char* name;
        int folderMode, fileMode;
        int folderAfter, fileAfter;
        std::vector<std::string> warnings;
    };
    // A mode is changed only when others have access. 0400 is stricter than 0600 and stays as it
    // is, without a warning: the check takes rights away and never adds any.
    const Case cases[] = {
        {"file 0644", 0700, 0644, 0700, 0600, {"Settings file " + file() + " was open to other users (mode 0644); "
                                                "set to 0600: it holds the stream key"}},
        {"folder 0755 and file 0640", 0755, 0640, 0700, 0600,
         {"Settings folder " + temp.path() + " was open to other users (mode 0755); set to 0700",
          "Settings file " + file() + " was open to other users (mode 0640); set to 0600"}},
        {"already private", 0700, 0600, 0700, 0600, {}},
        {"read-only to its owner", 0700, 0400, 0700, 0400, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(file(), "[Web interface]\nWebEnab=0\n");
        ::chmod(file().c_str(), mode_t(c.fileMode));
        ::chmod(temp.path().c_str(), mode_t(c.folderMode));
        Capture capture;
        // The value is read in each case: a mode that is too open is put right and reported, but
        // does not stop the load.
        EXPECT_EQ(loadFresh(capture)[524], "0");
        EXPECT_EQ(modeOf(temp.path()), c.folderAfter);
        EXPECT_EQ(modeOf(file()), c.fileAfter);
        const auto warnings = capture.linesAt(LevelWarning);
        ASSERT_EQ(warnings.size(), c.warnings.size());
        for (size_t i = 0; i < warnings.size(); ++i) EXPECT_THAT(warnings[i], HasSubstr(c.warnings[i]));
        // A second load has nothing more to say.
        Capture again;
        // The first load has already narrowed the modes, so the same files must now pass without a
        // word.
        loadFresh(again);
        EXPECT_TRUE(again.linesAt(LevelWarning).empty());
    }
    ::chmod(file().c_str(), 0600);

    // Another user's file, or a shared folder, is only reported.
    if (::geteuid() == 0) {
        writeText(file(), "[Web interface]\nWebEnab=0\n");
        ::chmod(file().c_str(), 0644);
        // Giving a file to another user takes root's rights, so this part runs only as root. The
        // sticky bit in 01777 marks the folder as one shared on purpose, like a system's temporary
        // folder.
        ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
        ::chmod(temp.path().c_str(), 01777);
        Capture capture;
        EXPECT_EQ(loadFresh(capture)[524], "0");
        EXPECT_EQ(modeOf(file()), 0644);
        EXPECT_EQ(modeOf(temp.path()), 01777);
        EXPECT_THAT(capture.linesAt(LevelWarning),
                    ::testing::ElementsAre(HasSubstr("Settings folder " + temp.path() + " is open to other users "
                                                     "(mode 1777) and is not ours to change"),
                                           HasSubstr("Settings file " + file() + " is open to other users (mode "
                                                     "0644) and is not ours to change")));
        ::chmod(temp.path().c_str(), 0700);
        // File and folder go back to how the rest of the test expects them: owned by the test's
        // user, and the folder closed to others.
        ASSERT_EQ(::chown(file().c_str(), 0, 0), 0);
    }

    // A mode that cannot be changed is reported, and the load goes on.
    writeText(file(), "[Web interface]\nWebEnab=0\n");
    ::chmod(file().c_str(), 0644);
    FaultInjectingFileSystem files;
    // The file really belongs to the test's user, so its mode could be changed; the injected EPERM
    // makes the attempt fail. That is why the mode read back below is still 0644.
    files.failAt(FileStep::Chmod, EPERM);
    Capture capture;
    SampleTree loaded;
    loadSettings(loaded.tree, paths, capture.config, files);
    EXPECT_EQ(loaded.loadable()[524], "0");
    EXPECT_EQ(modeOf(file()), 0644);
    EXPECT_THAT(capture.linesAt(LevelWarning),
                ::testing::ElementsAre(HasSubstr("is open to other users (mode 0644) and cannot be set to 0600")));
}

// The privacy fix acts on the folder and files themselves: a folder reached
// through a link keeps its target's mode, a file that is a link is not read.
TEST_F(SettingsFileTest, ModeChecksNeverFollowALink) {
    // temp/linked is a link to temp/target, and the settings path runs through the link. The
    // folder is thus reached by a link while the settings file in it is an ordinary file, and the
    // two must be treated differently.
    const std::string target = temp.path() + "/target";
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    ::chmod(target.c_str(), 0755);
    ASSERT_EQ(::symlink(target.c_str(), (temp.path() + "/linked").c_str()), 0);
    paths.userFile = temp.path() + "/linked/tessarel.ini";
    writeText(target + "/tessarel.ini", "[Web interface]\nWebEnab=0\n");
    ::chmod((target + "/tessarel.ini").c_str(), 0644);
    Capture capture;
    EXPECT_EQ(loadFresh(capture)[524], "0");
    EXPECT_EQ(modeOf(target), 0755);
    EXPECT_EQ(modeOf(target + "/tessarel.ini"), 0600);  // the file itself is no link
    // Exactly one warning, about the file. The target's 0755 is neither changed nor reported.
    EXPECT_THAT(capture.linesAt(LevelWarning),
                ::testing::ElementsAre(HasSubstr("Settings file " + paths.userFile + " was open to other users")));
}

TEST_F(SettingsFileTest, BackupStandsInForAMissingOrUnreadableFile) {
    enum class FileState { Valid, Missing };
    // An empty expected stands for the defaults. A level of -1 asks for a log without warnings or
    // errors, and then line is not looked at.
    struct Case {
        const char* name;
        FileState file;
        bool backupPresent;
        Values expected;
        int level;  // of the one line about it, or -1 for none
        const char* line;
    };
    const Case cases[] = {
        {"file missing", FileState::Missing, true, kSetB, LevelWarning, "is missing; loading the backup"},
        {"file wins over the backup", FileState::Valid, true, kSetA, -1, nullptr},
        {"neither: defaults", FileState::Missing, false, {}, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeAll();
        Capture capture;
        // Saves the second set first and keeps its text, then saves the first over it. The file
        // then holds kSetA and textB holds what an older backup would, so the values loaded tell
        // which of the two was read.
        SampleTree writer;
        writer.set(kSetB);
        ASSERT_TRUE(saveSettingsFile(writer.tree, paths, capture.config));
        const std::string textB = testsupport::readFile(file());
        writer.set(kSetA);
        ASSERT_TRUE(saveSettingsFile(writer.tree, paths, capture.config));
        // Written by hand, because a save that succeeds leaves no backup behind.
        if (c.backupPresent) writeText(backup(), textB);
        if (c.file == FileState::Missing) std::filesystem::remove(file());

        SampleTree loaded;
        // True even with neither file nor backup: having no settings yet is a normal start, and
        // saving may follow.
        EXPECT_TRUE(loadSettings(loaded.tree, paths, capture.config));
        EXPECT_EQ(loaded.loadable(), c.expected.empty() ? defaults() : c.expected);

        const auto warnings = capture.linesAt(LevelWarning);
        const auto errors = capture.linesAt(LevelError);
        if (c.level == LevelWarning) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_THAT(warnings[0], HasSubstr(c.line));
            EXPECT_THAT(warnings[0], HasSubstr(backup()));
        } else {
            EXPECT_TRUE(warnings.empty());
        }
        if (c.level == LevelError) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_THAT(errors[0], HasSubstr(c.line));
        } else {
            EXPECT_TRUE(errors.empty());
        }
    }
}

// A file or backup that is there and cannot be read is moved to a name that says
// why, never over anything; the load runs on what reads, and the next save
// writes the settings file without touching what was moved.
TEST_F(SettingsFileTest, WhatCannotBeReadIsMovedAsideAndNeverWrittenOver) {
    const std::string elsewhere = temp.path() + "/elsewhere.ini";
    const auto folder = [](const std::string& path) {
        // The file inside shows later that the folder was moved with its contents, not emptied or
        // replaced.
        std::filesystem::create_directory(path);
        writeText(path + "/inside", "kept");
    };
    // Opening a FIFO for reading normally blocks until a writer comes, so a load that took it for
    // an ordinary file would hang the test.
    const auto fifo = [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
    // Over 16 MB, of which only the start is written.
    const auto large = [](const std::string& path) {
        writeText(path, "[Velkor Tessarel Encoder]\nName=large\n");
        // 16,777,217 bytes, one more than 16 MB. Only the size matters; the added part reads as
        // zeros and need not be written.
        std::filesystem::resize_file(path, (16u << 20) + 1);
    };
    // The target has a valid Name and a mode open to others. A load that followed the link would
    // show "linked" as the name or change the target's mode to 0600, and both are checked below.
    const auto link = [&elsewhere](const std::string& path) {
        writeText(elsewhere, "[Velkor Tessarel Encoder]\nName=linked\n");
        ::chmod(elsewhere.c_str(), 0644);
        ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
    };
    const auto backupB = [this](const std::string&) { writeText(backup(), "[Velkor Tessarel Encoder]\nName=B\n"); };
    const auto regular = [](const std::string& path) { writeText(path, "[Velkor Tessarel Encoder]\nName=unread\n"); };
    // In moved, both parts are added to the settings file's path: "" is the file itself and ".bak"
    // the backup. The first entry has to be the settings file, since the inode, size and message
    // checks use moved[0].
    struct Case {
        const char* name;
        std::function<void(const std::string&)> makeFile, makeBackup;
        int readError;  // injected into the first read, 0 for none
        std::vector<std::pair<std::string, std::string>> moved;  // from, to (relative to the file)
        std::string runningOn, name6760, line;
    };
    // The suffix tells the reason: .not-a-file, .too-large, .link or .unreadable. In the last case
    // .not-a-file already belongs to something else, so the move goes on to .not-a-file-2 instead
    // of replacing it.
    const Case cases[] = {
        {"a folder, with a backup", folder, backupB, 0, {{"", ".not-a-file"}}, ".bak", "B", "(it is a folder)"},
        {"a FIFO, no backup", fifo, {}, 0, {{"", ".not-a-file"}}, "", "default name", "(it is not a regular file)"},
        {"over 16 MB", large, backupB, 0, {{"", ".too-large"}}, ".bak", "B", "(it is larger than 16 MB)"},
        {"a link", link, {}, 0, {{"", ".link"}}, "", "default name", "(it is a symbolic link, which is not followed)"},
        {"not readable", regular, backupB, EACCES, {{"", ".unreadable"}}, ".bak", "B", "(Permission denied)"},
        {"file and backup", folder, [this, fifo](const std::string&) { fifo(backup()); }, 0,
         {{"", ".not-a-file"}, {".bak", ".bak.not-a-file"}}, "", "default name", "(it is a folder)"},
        {"the first name is taken", [this, fifo](const std::string& path) {
             writeText(file() + ".not-a-file", "someone's");
             fifo(path);
         }, {}, 0, {{"", ".not-a-file-2"}}, "", "default name", "(it is not a regular file)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole folder is cleared, as the names left by a case differ from one to the next and
        // a leftover .not-a-file would change the name chosen.
        std::filesystem::remove_all(temp.path());
        std::filesystem::create_directory(temp.path());
        ::chmod(temp.path().c_str(), 0700);
        c.makeFile(file());
        if (c.makeBackup) c.makeBackup(file());
        struct stat before {};
        // Taken before the load, without following a link, so that the thing itself can be
        // recognised afterwards by its inode and size.
        ASSERT_EQ(::lstat(file().c_str(), &before), 0);

        Capture capture;
        FaultInjectingFileSystem files;
        // Hits the first read, which is the settings file's. The backup is read after it and
        // succeeds, so the tree ends up with the name "B".
        if (c.readError != 0) files.failAt(FileStep::ReadFile, c.readError);
        SampleTree loaded;
        // True means a later save may write: whatever could not be read is out of the way.
        EXPECT_TRUE(loadSettings(loaded.tree, paths, capture.config, files));
        EXPECT_EQ(*paramOf(loaded.tree, 6760).getValueText(0), c.name6760);

        // Moved as it was: the same file, its contents untouched.
        for (const auto& [from, to] : c.moved) {
            EXPECT_FALSE(exists(file() + from)) << from;
            EXPECT_TRUE(exists(file() + to)) << to;
        }
        struct stat after {};
        ASSERT_EQ(::lstat((file() + c.moved[0].second).c_str(), &after), 0);
        // The same inode number shows a rename. A copy would have a new one, even with equal
        // contents.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        const std::string runningOn = c.runningOn.empty() ? "the defaults" : "the backup tessarel.ini" + c.runningOn;
        // The start of the message, built from the case: for the folder it gives the path, "(it is
        // a folder)" and the new name tessarel.ini.not-a-file.
        const std::string line = "Cannot read settings file " + file() + " " + c.line +
                                 "; moved beside it as tessarel.ini" + c.moved[0].second;
        const auto errors = capture.linesAt(LevelError);
        // One error for the whole load, even where file and backup were both moved aside: the log
        // gets one account of what happened and what the program runs on.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_THAT(errors[0], HasSubstr(line));
        EXPECT_THAT(errors[0], ::testing::EndsWith("; running on " + runningOn + "; changes are saved to tessarel.ini"));
        const auto status = capture.statusTexts();
        ASSERT_EQ(status.size(), 1u);
        EXPECT_THAT(status[0], ::testing::StartsWith("2 "));
        EXPECT_THAT(status[0], HasSubstr(line));

        // A save writes the file and leaves what was moved as it was.
        loaded.set({{6761, "saved"}});
        // Saved with the real file system and into the name that the move set free, so the file is
        // created anew and what was moved keeps its inode, size and contents.
        ASSERT_TRUE(saveSettingsFile(loaded.tree, paths, capture.config));
        EXPECT_THAT(testsupport::readFile(file()), HasSubstr("Note=saved\n"));
        ASSERT_EQ(::lstat((file() + c.moved[0].second).c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        if (S_ISDIR(before.st_mode)) {
            // Read through the new name: the folder's file came along.
            EXPECT_EQ(testsupport::readFile(file() + c.moved[0].second + "/inside"), "kept");
        }
        if (S_ISLNK(before.st_mode)) {
            EXPECT_EQ(testsupport::readFile(elsewhere), "[Velkor Tessarel Encoder]\nName=linked\n");
            EXPECT_EQ(modeOf(elsewhere), 0644);  // the target's mode is not ours to change
        }
    }

    // Where it cannot be moved it stays in place, and no save is to follow.
    std::filesystem::remove_all(temp.path());
    std::filesystem::create_directory(temp.path());
    folder(file());
    Capture capture;
    FaultInjectingFileSystem files;
    // Only the move aside fails. The load still goes through and gives the defaults, but what
    // cannot be read keeps the settings file's name.
    files.failAt(FileStep::RenameNoReplace, EPERM);
    SampleTree loaded;
    // False tells the caller not to save: a save would have to replace what is still standing
    // there. The message says the same with "changes are not kept".
    EXPECT_FALSE(loadSettings(loaded.tree, paths, capture.config, files));
    EXPECT_EQ(testsupport::readFile(file() + "/inside"), "kept");
    EXPECT_THAT(capture.linesAt(LevelError),
                ::testing::ElementsAre(HasSubstr("Cannot read settings file " + file() + " (it is a folder); it "
                                                 "cannot be moved aside (Operation not permitted) and stays as it "
                                                 "is; running on the defaults; changes are not kept")));
}

// ---------------------------------------------------------------------------
// Saving

TEST_F(SettingsFileTest, EveryFailedStepLeavesTheOldOrTheNewSettings) {
    // saved is the result expected from the save, while expected is the set that a later load
    // finds. They are separate because a save can fail after the new file is already in place.
    struct Case {
        const char* name;
        std::function<void(FaultInjectingFileSystem&)> faults;
        bool saved;
        char expected;       // 'A' old, 'B' new
        const char* reason;  // part of the reason logged and posted
    };
    // The steps come in the order of a save: create and write .NEW, flush and close it, keep the
    // old file as .bak by a link, rename .NEW over the settings file, flush the folder. Up to the
    // rename a failure leaves set A. A failed folder flush leaves B in place, yet the save still
    // reports failure, as the rename may not be on disk.
    const Case cases[] = {
        {"open", [](auto& fs) { fs.failAt(FileStep::Open, EACCES); }, false, 'A', "cannot create"},
        {"disk full", [](auto& fs) { fs.failAt(FileStep::Write, ENOSPC); }, false, 'A', "No space left on device"},
        {"short write, then disk full",
         [](auto& fs) {
             fs.limitWrites(10);
             // The last argument picks the call that fails. The first write takes only 10 bytes,
             // and the second, for the rest, finds the disk full.
             fs.failAt(FileStep::Write, ENOSPC, 2);
         },
         false, 'A', "No space left on device"},
        {"fsync", [](auto& fs) { fs.failAt(FileStep::Fsync, EIO); }, false, 'A', "cannot flush"},
        {"close", [](auto& fs) { fs.failAt(FileStep::Close, EIO); }, false, 'A', "cannot close"},
        {"link", [](auto& fs) { fs.failAt(FileStep::Link, EIO); }, false, 'A', "cannot keep"},
        {"rename", [](auto& fs) { fs.failAt(FileStep::Rename, EIO); }, false, 'A', "cannot rename"},
        {"rename after the old file was moved away",
         [](auto& fs) {
             // Without links the old file is moved to .bak by a rename of its own. That makes the
             // second rename the one that puts .NEW in place; when it fails, the old file has to
             // be moved back.
             fs.failAt(FileStep::Link, EPERM);
             fs.failAt(FileStep::Rename, EIO, 2);
         },
         false, 'A', "cannot rename"},
        {"rename, and the move back fails too",
         [](auto& fs) {
             fs.failAt(FileStep::Link, EPERM);
             fs.failAt(FileStep::Rename, EIO, 2);
             // The third rename is the move back. When it fails too there is no settings file
             // left, only the backup, and the load must find set A there.
             fs.failAt(FileStep::Rename, EIO, 3);
         },
         false, 'A', "cannot rename"},
        {"folder fsync", [](auto& fs) { fs.failAt(FileStep::FsyncFolder, EIO); }, false, 'B',
         "cannot flush the folder"},
        {"left-over .NEW cannot be removed", [](auto& fs) { fs.failAt(FileStep::Unlink, EACCES); }, false, 'A',
         "Permission denied"},
        {"short writes and interruptions",
         [](auto& fs) {
             fs.limitWrites(7);
             // A write cut short or interrupted is no failure: the saver has to carry on with what
             // is left until the whole text is out.
             fs.interruptWrites(3);
         },
         true, 'B', nullptr},
        {"links impossible", [](auto& fs) { fs.failAt(FileStep::Link, EPERM); }, true, 'B', nullptr},
        {"backup cannot be removed", [](auto& fs) { fs.failAt(FileStep::Unlink, EIO, 2); }, true, 'B', nullptr},
    };
    // Each round starts without files, saves set A through the real file system and then tries to
    // save set B with the faults of the case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeAll();
        Capture capture;
        SampleTree sample;
        sample.set(kSetA);
        ASSERT_TRUE(saveSettingsFile(sample.tree, paths, capture.config));
        sample.set(kSetB);

        FaultInjectingFileSystem files;
        c.faults(files);
        EXPECT_EQ(saveSettingsFile(sample.tree, paths, capture.config, files), c.saved);

        const Values& expected = c.expected == 'A' ? kSetA : kSetB;
        // Loaded without faults, as the next start of the program would. Comparing the whole set
        // rules out a mix of old and new lines.
        EXPECT_EQ(loadFresh(), expected);
        // The file may be missing, as after a failed move back, when the backup alone holds the
        // settings.
        if (exists(file())) {
            EXPECT_EQ(modeOf(file()), 0600);
        }
        // Saved values follow the file only when the save succeeded.
        EXPECT_EQ(sample.saved(6760), c.saved ? "beta" : "alpha");

        const auto errors = capture.linesAt(LevelError);
        const auto status = capture.statusTexts();
        if (c.saved) {
            EXPECT_FALSE(exists(fresh()));
            // The element is read only if the check fails, and then there is one. A backup that
            // could not be removed is no error either: the new settings are complete.
            EXPECT_TRUE(errors.empty()) << errors[0];
            EXPECT_TRUE(status.empty());
            continue;
        }
        // A failed save clears up its own unfinished file too, so nothing half-written waits for
        // the next one.
        EXPECT_FALSE(exists(fresh()));
        ASSERT_FALSE(errors.empty());
        // The last error is the one that sums up the failed save; a step may have logged something
        // of its own before it.
        EXPECT_THAT(errors.back(), HasSubstr("Failed to save settings to " + file() + ": "));
        EXPECT_THAT(errors.back(), HasSubstr(c.reason));
        // Exactly one message for the user, with the same reason as in the log.
        ASSERT_EQ(status.size(), 1u);
        EXPECT_THAT(status[0], HasSubstr(std::to_string(StatusError) + " "));
        EXPECT_THAT(status[0], HasSubstr("Failed to save settings: "));
        EXPECT_THAT(status[0], HasSubstr(c.reason));
    }
}

TEST_F(SettingsFileTest, SaveCopesWithWhatAnInterruptedSaveLeftBehind) {
    // The files found by the next save. A nullptr means that file is not there; file says whether
    // the settings file still is.
    struct Case {
        const char* name;
        bool file;
        const char* backupText;  // nullptr: none
        const char* freshText;
    };
    const Case cases[] = {
        {"stale backup next to the file", true, "[Web interface]\nWebEnab=1\n", nullptr},
        {"only the backup: the file was moved away", false, "[Web interface]\nWebEnab=1\n", nullptr},
        {"half-written .NEW", true, nullptr, "[Web interf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeAll();
        Capture capture;
        SampleTree sample;
        sample.set(kSetA);
        ASSERT_TRUE(saveSettingsFile(sample.tree, paths, capture.config));
        // The state between two renames: the old file has been moved to .bak and the new one is
        // not yet in its place.
        if (!c.file) std::filesystem::remove(file());
        if (c.backupText) writeText(backup(), c.backupText);
        if (c.freshText) {
            // Half a section name, in a file that others may write. The mode set next must not
            // survive into the settings file, so the save may not simply reuse this file with its
            // 0666.
            writeText(fresh(), c.freshText);
            ::chmod(fresh().c_str(), 0666);
        }

        sample.set(kSetB);
        ASSERT_TRUE(saveSettingsFile(sample.tree, paths, capture.config));
        EXPECT_EQ(loadFresh(), kSetB);
        // The old backup says WebEnab=1 and would stand in if the settings file went missing, so a
        // completed save must not leave it behind.
        EXPECT_FALSE(exists(backup()));
        EXPECT_FALSE(exists(fresh()));
        EXPECT_EQ(modeOf(file()), 0600);
    }
}

TEST_F(SettingsFileTest, PrivateFileInAPrivateFolder) {
    // Both folders are mere names below the temporary one, and the test itself creates neither.
    // The modes found at the end thus come from the program's own code.
    SettingsEnvironment env;
    env.home = temp.path() + "/home";
    env.commonFolder = temp.path() + "/etc";
    SettingsPaths resolved;
    std::string error;
    ASSERT_TRUE(resolveSettingsPaths(0, env, &resolved, &error)) << error;

    const mode_t oldMask = ::umask(0);  // the modes must not depend on the caller's mask
    Capture capture;
    SampleTree sample;
    // The result is kept and checked after the mask is restored. A fatal check at this point would
    // return with a mask of 0 still set for the whole process, and later tests would run with it.
    const bool saved = saveSettingsFile(sample.tree, resolved, capture.config);
    ::umask(oldMask);
    ASSERT_TRUE(saved);
    EXPECT_EQ(modeOf(resolved.userFile), 0600);
    EXPECT_EQ(modeOf(std::filesystem::path(resolved.userFile).parent_path().string()), 0700);
}

TEST_F(SettingsFileTest, LineBreakInAValueFailsTheSaveInsteadOfAddingLines) {
    Capture capture;
    SampleTree sample;
    sample.set(kSetA);
    ASSERT_TRUE(saveSettingsFile(sample.tree, paths, capture.config));
    // Written as it is, this one value would become three lines, and the last would switch WebEnab
    // on. The sample's setter takes it, so the save is the place where it must be stopped.
    sample.set({{6760, "evil\n[Web interface]\nWebEnab=1"}});
    EXPECT_FALSE(saveSettingsFile(sample.tree, paths, capture.config));
    // The earlier file is untouched: the value is refused before anything replaces it.
    EXPECT_EQ(loadFresh(), kSetA);
    const auto status = capture.statusTexts();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_THAT(status[0], HasSubstr("Failed to save settings: the value of Name holds a line break"));
}

// The child saves the two sets in turn until it is killed; whatever moment the
// kill hits, a load finds one complete set.
TEST_F(SettingsFileTest, SaverKilledAtRandomPointsLeavesOneCompleteSet) {
    SampleTree sample;
    std::chrono::microseconds spread{};
    {
        // This capture ends with the block, before the first fork. A forked child has only the
        // thread that called fork, so a logger started earlier would have no writing thread there;
        // the child makes its own capture.
        Capture capture;
        sample.set(kSetA);
        ASSERT_TRUE(saveSettingsFile(sample.tree, paths, capture.config));
        // Spread the kills over a few saves' time.
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(saveSettingsFile(sample.tree, paths, capture.config));
        const auto perSave = (std::chrono::steady_clock::now() - start) / 10;
        // With 200 microseconds for a save the spread is 4 * 200 + 50 = 850, so kills fall
        // anywhere from the start of the first save to a little after the fourth. The 50 keep the
        // range useful when saves are very quick.
        spread = std::chrono::duration_cast<std::chrono::microseconds>(perSave * 4) + 50us;
    }
    const unsigned seed = std::random_device{}();
    // The seed differs from run to run, and a failure shows it, so the same series of delays can
    // be used again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> delay(0, long(spread.count()));

    int seenA = 0, seenB = 0;
    for (int round = 0; round < 200; ++round) {
        int ready[2];
        // The child writes one byte when it is ready to save. The delay is counted from that
        // moment, so the time taken by the fork and the child's setup does not use it up.
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // No test assertions here: this process only saves until it dies.
            Capture capture;
            const char go = 1;
            // _exit leaves at once, without running the exit handlers copied from the test
            // process. The parent then sees a child that was not ended by a signal, and the round
            // fails.
            if (::write(ready[1], &go, 1) != 1) ::_exit(2);
            for (unsigned n = 0;; ++n) {
                // Even rounds save the second set and odd ones the first. The file holds kSetA
                // before the first round, so the first save completed by a child is one that
                // changes it.
                for (const auto& [id, value] : n % 2 == 0 ? kSetB : kSetA)
                    paramOf(sample.tree, id).setValueText(0, value);
                saveSettingsFile(sample.tree, paths, capture.config);
            }
        }
        // Nothing may return before the kill: the child would save on forever.
        ::close(ready[1]);
        char go = 0;
        // The parent has closed its own writing end, so if the child dies before it writes, this
        // read returns 0 instead of waiting for good.
        const bool started = ::read(ready[0], &go, 1) == 1;
        ::close(ready[0]);
        if (started) std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        // Waits until the child is really gone, so that nothing writes to the files during the
        // load below, and no dead process is left over from the 200 rounds.
        const bool reaped = ::waitpid(child, &status, 0) == child;
        // Checked only after the kill and the wait, so a failed start leaves no child behind.
        // WIFSIGNALED tells the kill from a child that ended by itself.
        ASSERT_TRUE(started && reaped && WIFSIGNALED(status)) << "round " << round;

        // The files are not reset between rounds. The next child starts from whatever this kill
        // left, half-written .NEW or backup included, so saves after an interruption are tried as
        // well.
        const Values loaded = loadFresh();
        if (loaded == kSetA) {
            ++seenA;
        } else if (loaded == kSetB) {
            ++seenB;
        } else {
            FAIL() << "round " << round << ": a load gave neither complete set";
        }
        if (exists(file())) {
            ASSERT_EQ(modeOf(file()), 0600) << "round " << round;
        }
    }
    // Only the second set proves something here: the first was in the file from the start, so
    // finding it does not show that any child finished a save.
    EXPECT_GT(seenB, 0) << "no kill came after a completed save (" << seenA << " loads found the first set)";
}

// ---------------------------------------------------------------------------
// The settings-file lock

// Holds a tree's settings-file lock on another thread until released.
class MutexHolder {
public:
    explicit MutexHolder(BoundedLock& mutex) {
        // The constructor returns only once the other thread has the lock. Without this wait a
        // test could call save or load first and find the lock free.
        std::promise<void> taken;
        thread_ = std::thread([&mutex, &taken, this] {
            std::lock_guard lock(mutex);
            taken.set_value();
            std::unique_lock wait(gate_);
            // The predicate covers a wake-up without cause and a release that came before the wait
            // began; in both cases the flag decides. The tree's lock is held all the while, and
            // dropped when the thread function returns.
            released_.wait(wait, [this] { return release_; });
        });
        taken.get_future().wait();
    }
    // A test that ends early still frees the lock and joins the thread, which must not be
    // destroyed while it is joinable.
    ~MutexHolder() { release(); }
    void release() {
        {
            // The flag is set under gate_, so it cannot change between the waiting thread's look
            // at it and its going to sleep, when the notification would be lost.
            std::lock_guard lock(gate_);
            release_ = true;
        }
        released_.notify_all();
        // The join makes sure that the tree's lock is free on return. A second call, as from the
        // destructor after an explicit release, finds nothing to join and does no harm.
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex gate_;
    std::condition_variable released_;
    bool release_ = false;
    std::thread thread_;
};

TEST_F(SettingsFileTest, SaveGivesUpWhileTheMutexIsHeld) {
    Capture capture;
    SampleTree sample;
    sample.tree.settingsFileLockTimeout = 20ms;
    // Declared after sample, so it is destroyed first and lets go of the lock while the tree that
    // owns it still exists.
    MutexHolder holder(sample.tree.settingsFileLock);

    // Runs into the 20 ms limit and gives up. Neither the settings file nor .NEW may appear, which
    // shows that the lock is taken before the first file is touched.
    EXPECT_FALSE(saveSettingsFile(sample.tree, paths, capture.config));
    EXPECT_FALSE(exists(file()));
    EXPECT_FALSE(exists(fresh()));
    const auto errors = capture.linesAt(LevelError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr("Failed to save settings to"));
    // The time comes from settingsFileLockTimeout as set above, so the limit of the tree is the
    // one in force.
    EXPECT_THAT(errors[0], HasSubstr("locked for 20 ms"));
    const auto status = capture.statusTexts();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_THAT(status[0], HasSubstr("Failed to save settings: the settings stayed locked"));
}

TEST_F(SettingsFileTest, LoadWaitsOnForTheMutexAndNeverReadsWithoutIt) {
    Capture capture;
    writeText(file(), "[Velkor Tessarel Encoder]\nName=loaded\n");
    SampleTree sample;
    // For a load this is the time between two warnings, not a limit after which it gives up.
    sample.tree.settingsFileLockTimeout = 10ms;
    MutexHolder holder(sample.tree.settingsFileLock);

    std::atomic<bool> done{false};
    std::thread loader([&] {
        loadSettings(sample.tree, paths, capture.config);
        done.store(true);
    });
    // Three such lines mean that the load has passed its timeout at least three times and is still
    // waiting. A load that gave up, or read without the lock, would stop at fewer.
    ASSERT_TRUE(capture.waitFor("still locked after 10 ms", 3));
    EXPECT_FALSE(done.load());
    // The file has been there since the start, so the default name shows that no value was applied
    // while the lock was held.
    EXPECT_EQ(*paramOf(sample.tree, 6760).getValueText(0), "default name");

    // The release has to come before the join: the loader ends only once it gets the lock, and
    // then the value from the file is in place.
    holder.release();
    loader.join();
    EXPECT_EQ(*paramOf(sample.tree, 6760).getValueText(0), "loaded");
}

}  // namespace
