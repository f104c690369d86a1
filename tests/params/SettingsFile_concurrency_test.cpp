// SPDX-License-Identifier: GPL-3.0-or-later
// Setters, readers, loads and saves of one tree at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/InstanceConfig.h"
#include "params/SettingsFile.h"
#include "tests/support/Files.h"
#include "tests/support/ParamLookup.h"

namespace {

using testsupport::paramOf;

// A string cannot be read while another thread assigns it, so value_ and saved_ are touched only
// under mutex_, and readers get a copy.
class TextSetting final : public Param {
public:
    TextSetting(Application* owner, int32_t id, std::string value) : Param(owner, id, TypeString), value_(value) {}

    std::optional<std::string> getValueText(int) const override {
        std::lock_guard lock(mutex_);
        return value_;
    }
    // The lock covers the comparison and the assignment together, so two setters cannot both act
    // on the same old text. It is released before the change flags are raised: by then the new
    // text is in place for a reader that sees a flag. An equal text raises none.
    SetResult setValueText(int, std::string_view text) override {
        {
            std::lock_guard lock(mutex_);
            if (value_ == text) return SetResult::Unchanged;
            value_ = text;
        }
        raiseChangeFlags();
        return SetResult::Changed;
    }
    void markValueSaved() override {
        std::lock_guard lock(mutex_);
        saved_ = value_;
    }

private:
    mutable std::mutex mutex_;
    std::string value_;
    std::string saved_;
};

// The lock-free counterpart of TextSetting: a number fits in an atomic, so readers and setters
// need no mutex.
class NumberSetting final : public Param {
public:
    NumberSetting(Application* owner, int32_t id, long long value) : Param(owner, id, TypeInt), value_(value) {}

    std::optional<std::string> getValueText(int) const override { return std::to_string(value_.load()); }
    SetResult setValueText(int, std::string_view text) override {
        long long parsed = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        // Text left over after the number counts as an error too: "12x" parses as 12 but stops
        // before the x, and is rejected.
        if (error != std::errc() || end != text.data() + text.size()) return SetResult::Rejected;
        // The exchange stores the new number and yields the old one in a single step. If two
        // threads set the same new number at once, just one of them sees a change and raises the
        // flags.
        if (value_.exchange(parsed) == parsed) return SetResult::Unchanged;
        raiseChangeFlags();
        return SetResult::Changed;
    }
    void markValueSaved() override { saved_.store(value_.load()); }

private:
    std::atomic<long long> value_;
    std::atomic<long long> saved_{0};
};

constexpr int kTexts = 4;
constexpr int kNumbers = 4;
// "a=b" and "; not a comment" contain the file's own syntax, so a load that split or skipped them
// would yield a text outside this list.
const char* const kTextValues[] = {"first", "second value", "a=b", "; not a comment"};
const char* const kNumberValues[] = {"1", "22", "333", "4444"};

struct Tree {
    Application app;
    ParamTree tree{&app};
    Tree() {
        // Texts get the ids 100 to 103 and numbers 200 to 203; the test finds them again by the
        // same sums.
        for (int i = 0; i < kTexts; ++i) {
            auto* param = tree.add(std::make_unique<TextSetting>(&app, 100 + i, kTextValues[0]));
            param->groupName = "Texts";
            param->keyName = "Text" + std::to_string(i);
        }
        for (int i = 0; i < kNumbers; ++i) {
            auto* param = tree.add(std::make_unique<NumberSetting>(&app, 200 + i, 1));
            param->groupName = "Numbers";
            param->keyName = "Number" + std::to_string(i);
        }
    }
};

TEST(SettingsFileConcurrency, SettersReadersLoadsAndSavesAtOnce) {
    testsupport::TempFolder temp("tessarel-settings-race");
    SettingsPaths paths;
    paths.userFile = temp.path() + "/tessarel.ini";
    TessarelInstanceConfig config;
    Tree shared;
    // Saved once before any thread starts, so that the first load has a file to read.
    ASSERT_TRUE(saveSettingsFile(shared.tree, paths, config));

    std::atomic<bool> stop{false};
    std::atomic<int> failedSaves{0};
    // Looked up here: a missing one fails the test before any thread starts.
    std::vector<Param*> textParams, numberParams;
    for (int i = 0; i < kTexts; ++i) textParams.push_back(&paramOf(shared.tree, 100 + i));
    for (int i = 0; i < kNumbers; ++i) numberParams.push_back(&paramOf(shared.tree, 200 + i));
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (unsigned n = 0; !stop.load(); ++n) {
                // Spreads the two threads over the parameters. Thread 0 in its round 1 has pick 7:
                // number 3 is set to entry (7 / 3) % 4 = 2, "333". Thread 1 in round 0 has pick 1
                // and sets number 1 to "1".
                const unsigned pick = n * 7 + unsigned(t);
                textParams[pick % kTexts]->setValueText(0, kTextValues[pick % 4]);
                numberParams[pick % kNumbers]->setValueText(0, kNumberValues[(pick / 3) % 4]);
            }
        });
    }
    for (int client = 3; client <= 4; ++client) {
        // Each reader takes change flags under its own client number, 3 or 4, while the setters
        // raise them.
        threads.emplace_back([&, client] {
            while (!stop.load()) {
                for (size_t i = 0; i < shared.tree.size(); ++i) {
                    Param* param = shared.tree.at(i);
                    (void)param->getValueText(0);
                    (void)param->takeChanged(client);
                }
            }
        });
    }
    std::thread loader([&] {
        for (int i = 0; i < 20; ++i) loadSettings(shared.tree, paths, config);
    });
    // Failures are counted and checked after the joins. A fatal check here would leave the test
    // with running threads, and destroying a joinable std::thread ends the process.
    for (int i = 0; i < 20; ++i)
        if (!saveSettingsFile(shared.tree, paths, config)) failedSaves.fetch_add(1);
    // The loader is joined before stop is set, so setters and readers keep running through the
    // last load and the last save.
    loader.join();
    stop.store(true);
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failedSaves.load(), 0);

    // Whatever the last save caught, each value is one that was set.
    Tree loaded;
    loadSettings(loaded.tree, paths, config);
    const std::set<std::string> texts(std::begin(kTextValues), std::end(kTextValues));
    const std::set<std::string> numbers(std::begin(kNumberValues), std::end(kNumberValues));
    // A torn or mixed text would be in neither set and count 0.
    for (int i = 0; i < kTexts; ++i) EXPECT_EQ(texts.count(*paramOf(loaded.tree, 100 + i).getValueText(0)), 1u);
    for (int i = 0; i < kNumbers; ++i)
        EXPECT_EQ(numbers.count(*paramOf(loaded.tree, 200 + i).getValueText(0)), 1u);
}

}  // namespace
