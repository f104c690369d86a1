// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/SettingsPaths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/Files.h"

namespace {

using ::testing::HasSubstr;

// Checks how resolveSettingsPaths turns an instance number and a SettingsEnvironment into the
// user, log and common paths, and which folder it creates on the way. The tests mostly build an
// environment by hand below a temporary folder, write a common settings file where the case needs
// one, call the resolver, then compare paths, messages and the folder mode. Success may come with
// warnings, while failure returns false with an error. The last test changes the process's own
// variables instead, which SavedVariable puts back.
void writeText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Keeps the set-user-ID, set-group-ID and sticky bits as well as the permissions, so a comparison
// with 0700 also fails on a stray special bit. A path that cannot be examined gives -1, which
// matches no mode.
int modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return int(st.st_mode & 07777);
}

bool exists(const std::string& path) {
    return std::filesystem::exists(path);
}

class SettingsPathsTest : public ::testing::Test {
protected:
    // Must stay declared before root: members are initialised in declaration order, and root reads
    // temp.path().
    testsupport::TempFolder temp{"tessarel-paths"};
    const std::string root = temp.path();

    // The two homes differ, so a resulting path shows which one was used. xdgConfigHome stays
    // unset.
    SettingsEnvironment environment() const {
        SettingsEnvironment env;
        env.home = root + "/home";
        env.passwordHome = root + "/passwd";
        env.commonFolder = root + "/etc";
        return env;
    }
};

TEST_F(SettingsPathsTest, UserFileFollowsTheEnvironment) {
    struct Case {
        const char* name;
        int instance;
        std::optional<std::string> home;
        std::optional<std::string> xdg;
        std::string expectedFile;  // below the temporary folder
        std::string expectedBase;
    };
    const Case cases[] = {
        {"home", 0, "/home", std::nullopt, "/home/.config/tessarel/tessarel.ini", "tessarel"},
        {"home with closing slashes", 0, "/home//", std::nullopt, "/home/.config/tessarel/tessarel.ini", "tessarel"},
        {"XDG_CONFIG_HOME", 0, "/home", "/xdg/", "/xdg/tessarel/tessarel.ini", "tessarel"},
        {"relative XDG_CONFIG_HOME ignored", 0, "/home", "xdg", "/home/.config/tessarel/tessarel.ini", "tessarel"},
        {"empty XDG_CONFIG_HOME ignored", 0, "/home", "", "/home/.config/tessarel/tessarel.ini", "tessarel"},
        {"HOME unset", 0, std::nullopt, std::nullopt, "/passwd/.config/tessarel/tessarel.ini", "tessarel"},
        {"HOME empty", 0, "", std::nullopt, "/passwd/.config/tessarel/tessarel.ini", "tessarel"},
        {"second instance", 2, "/home", std::nullopt, "/home/.config/tessarel/tessarel-2.ini", "tessarel-2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempFolder caseRoot{"tessarel-paths-case"};
        SettingsEnvironment env;
        // An empty HOME must stay empty: with the prefix it would become the temporary folder
        // itself, a valid absolute home, and the fallback to passwordHome would go untested.
        if (c.home) env.home = c.home->empty() ? "" : caseRoot.path() + *c.home;
        if (c.xdg) env.xdgConfigHome = c.xdg->empty() || c.xdg->front() != '/' ? *c.xdg : caseRoot.path() + *c.xdg;
        env.passwordHome = caseRoot.path() + "/passwd";
        env.commonFolder = caseRoot.path() + "/etc";

        SettingsPaths paths;
        std::string error;
        std::vector<std::string> warnings;
        ASSERT_TRUE(resolveSettingsPaths(c.instance, env, &paths, &error, &warnings)) << error;
        const std::string expected = caseRoot.path() + c.expectedFile;
        EXPECT_EQ(paths.userFile, expected);
        EXPECT_EQ(paths.baseName, c.expectedBase);
        // The common file carries no instance suffix: instance 2 expects the same tessarel.ini as
        // instance 0.
        EXPECT_EQ(paths.commonFile, caseRoot.path() + "/etc/tessarel.ini");
        // Dropping three characters removes "ini" and keeps the dot, so tessarel-2.ini becomes
        // tessarel-2.log.
        EXPECT_EQ(paths.logFolder, expected.substr(0, expected.size() - 3) + "log");
        EXPECT_TRUE(warnings.empty());
        const std::string folder = std::filesystem::path(expected).parent_path().string();
        EXPECT_EQ(modeOf(folder), 0700) << folder;
    }
}

TEST_F(SettingsPathsTest, RelativeHomeFallsBackToThePasswordEntryWithAWarning) {
    SettingsEnvironment env = environment();
    env.home = "relative/home";
    SettingsPaths paths;
    std::string error;
    std::vector<std::string> warnings;
    ASSERT_TRUE(resolveSettingsPaths(0, env, &paths, &error, &warnings)) << error;
    EXPECT_EQ(paths.userFile, root + "/passwd/.config/tessarel/tessarel.ini");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("relative/home"));
}

// With xdgConfigHome unset as well, nothing is left to build a user path from. The preset userFile
// shows that a failed call leaves that output field as it was.
TEST_F(SettingsPathsTest, NoHomeAtAllIsAnError) {
    SettingsEnvironment env = environment();
    env.home.reset();
    env.passwordHome.reset();
    SettingsPaths paths;
    paths.userFile = "untouched";
    std::string error;
    EXPECT_FALSE(resolveSettingsPaths(0, env, &paths, &error));
    EXPECT_THAT(error, HasSubstr("home"));
    EXPECT_EQ(paths.userFile, "untouched");
}

TEST_F(SettingsPathsTest, CommonFileRedirectsTheUserFile) {
    struct Case {
        const char* name;
        std::string commonText;  // "@" stands for the temporary folder
        std::string expectedFile;
        const char* warning;  // nullptr: none
    };
    // An absolute UserPath replaces the folder, and the file name is added to it. The last case
    // shows that the key must match in full and in letter case.
    const Case cases[] = {
        {"absolute", "UserPath=@/shared\n", "@/shared/tessarel.ini", nullptr},
        {"in a section, CRLF, closing slash", "; site settings\r\n[Paths]\r\nUserPath=@/shared/\r\n",
         "@/shared/tessarel.ini", nullptr},
        {"first line decides", "UserPath=@/first\nUserPath=@/second\n", "@/first/tessarel.ini", nullptr},
        {"relative is ignored", "UserPath=shared/settings\n", "@/home/.config/tessarel/tessarel.ini",
         "\"shared/settings\" is not an absolute path"},
        {"empty is ignored", "UserPath=\n", "@/home/.config/tessarel/tessarel.ini", "is not an absolute path"},
        {"other keys and comments", "#UserPath=@/no\nUserPaths=@/no\nuserpath=@/no\n",
         "@/home/.config/tessarel/tessarel.ini", nullptr},
    };
    auto expand = [](std::string text, const std::string& root) {
        // The search starts again at the front, inserted text included, so root must not contain
        // '@' or the loop would not end.
        for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, root);
        return text;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempFolder caseRoot{"tessarel-paths-case"};
        SettingsEnvironment env;
        env.home = caseRoot.path() + "/home";
        env.commonFolder = caseRoot.path() + "/etc";
        writeText(env.commonFolder + "/tessarel.ini", expand(c.commonText, caseRoot.path()));

        SettingsPaths paths;
        std::string error;
        std::vector<std::string> warnings;
        ASSERT_TRUE(resolveSettingsPaths(0, env, &paths, &error, &warnings)) << error;
        const std::string expected = expand(c.expectedFile, caseRoot.path());
        EXPECT_EQ(paths.userFile, expected);
        EXPECT_EQ(paths.logFolder, expected.substr(0, expected.size() - 3) + "log");
        EXPECT_EQ(modeOf(std::filesystem::path(expected).parent_path().string()), 0700);
        if (c.warning) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_THAT(warnings[0], HasSubstr(c.warning));
            EXPECT_THAT(warnings[0], HasSubstr(env.commonFolder + "/tessarel.ini"));
        } else {
            // warnings[0] is evaluated only when the expectation fails, and then the vector has an
            // element.
            EXPECT_TRUE(warnings.empty()) << warnings[0];
        }
    }
}

TEST_F(SettingsPathsTest, UnreadableCommonFileIsWarnedAboutAndPassedOver) {
    SettingsEnvironment env = environment();
    // Reading a folder as a file fails even for root, whom permission bits would not stop.
    std::filesystem::create_directories(env.commonFolder + "/tessarel.ini");  // a folder in its place
    SettingsPaths paths;
    std::string error;
    std::vector<std::string> warnings;
    ASSERT_TRUE(resolveSettingsPaths(0, env, &paths, &error, &warnings)) << error;
    EXPECT_EQ(paths.userFile, root + "/home/.config/tessarel/tessarel.ini");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("Cannot read the common settings file"));
}

// A home folder whose settings file path has exactly the given length.
std::string homeForFileLength(const std::string& root, size_t length) {
    // length must equal root and tail together or exceed them by at least two: the unsigned
    // subtraction below would wrap on a smaller value, and a remainder of one has room for a slash
    // but no name.
    const std::string tail = "/.config/tessarel/tessarel.ini";
    std::string home = root;
    // Path components stay below NAME_MAX, and none is empty.
    size_t remaining = length - tail.size() - home.size();
    while (remaining > 0) {
        size_t take = std::min<size_t>(remaining, 201);
        // A leftover of one would make a bare slash, so one character is moved to the next
        // component. With 202 remaining, take drops from 201 to 200 and the final 2 become "/h".
        if (remaining - take == 1) --take;
        home += "/" + std::string(take - 1, 'h');
        remaining -= take;
    }
    return home;
}

TEST_F(SettingsPathsTest, PathsAreRefusedAboveTheLimitNeverCut) {
    for (size_t length : {size_t(512), size_t(513)}) {
        SCOPED_TRACE(length);
        SettingsEnvironment env = environment();
        // The length in the folder name keeps the two homes apart, so what the 512 case creates
        // cannot disturb the check that the 513 case created nothing.
        env.home = homeForFileLength(root + "/" + std::to_string(length), length);
        SettingsPaths paths;
        std::string error;
        const bool resolved = resolveSettingsPaths(0, env, &paths, &error);
        const std::string expectedFile = *env.home + "/.config/tessarel/tessarel.ini";
        ASSERT_EQ(expectedFile.size(), length);
        if (length <= SettingsPaths::kMaxPathChars) {
            ASSERT_TRUE(resolved) << error;
            EXPECT_EQ(paths.userFile, expectedFile);
            EXPECT_EQ(paths.logFolder.size(), length);
        } else {
            EXPECT_FALSE(resolved);
            EXPECT_THAT(error, HasSubstr("user settings file"));
            EXPECT_THAT(error, HasSubstr("513 characters, more than 512"));
            EXPECT_THAT(error, HasSubstr(expectedFile));
            EXPECT_FALSE(exists(*env.home)) << "nothing is created for a refused path";
        }
    }
}

TEST_F(SettingsPathsTest, OverlongRedirectAndCommonFolderAreRefused) {
    {
        SettingsEnvironment env = environment();
        // The helper reserves 30 characters for its tail, leaving a folder of 570. With
        // "/tessarel.ini" added, the redirected file is 583 long, still above 512.
        const std::string target = homeForFileLength(root + "/long", 600);
        writeText(env.commonFolder + "/tessarel.ini", "UserPath=" + target + "\n");
        SettingsPaths paths;
        std::string error;
        EXPECT_FALSE(resolveSettingsPaths(0, env, &paths, &error));
        EXPECT_THAT(error, HasSubstr("user settings file"));
    }
    {
        SettingsEnvironment env = environment();
        // 521 characters of folder plus 13 of file name make 534. This is an error, unlike an
        // unreadable common file, which gives a warning.
        env.commonFolder = "/" + std::string(520, 'e');
        SettingsPaths paths;
        std::string error;
        EXPECT_FALSE(resolveSettingsPaths(0, env, &paths, &error));
        EXPECT_THAT(error, HasSubstr("common settings file"));
    }
}

TEST_F(SettingsPathsTest, FolderThatCannotBeCreatedIsAnError) {
    SettingsEnvironment env = environment();
    // A plain file at .config blocks the creation of a folder below it, also for root.
    writeText(*env.home + "/.config", "a file where the folder belongs");
    SettingsPaths paths;
    std::string error;
    EXPECT_FALSE(resolveSettingsPaths(0, env, &paths, &error));
    EXPECT_THAT(error, HasSubstr("cannot create the settings folder " + *env.home + "/.config/tessarel"));
}

TEST_F(SettingsPathsTest, NegativeInstanceIsRefused) {
    SettingsPaths paths;
    std::string error;
    EXPECT_FALSE(resolveSettingsPaths(-1, environment(), &paths, &error));
    EXPECT_THAT(error, HasSubstr("-1"));
}

// Restores an environment variable when the test ends.
class SavedVariable {
public:
    // The value is copied because a later setenv may overwrite what getenv points to. name is kept
    // as a pointer and must outlive the object, as a string literal does.
    explicit SavedVariable(const char* name) : name_(name) {
        if (const char* value = std::getenv(name)) value_ = value;
    }
    ~SavedVariable() {
        if (value_)
            setenv(name_, value_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> value_;
};

TEST_F(SettingsPathsTest, ProcessEnvironmentIsRead) {
    // Both are saved before the first setenv, and their destructors run also when an ASSERT leaves
    // the test early.
    SavedVariable savedHome("HOME");
    SavedVariable savedXdg("XDG_CONFIG_HOME");
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/xdg").c_str(), 1);
    const SettingsEnvironment env = SettingsEnvironment::fromProcess();
    EXPECT_EQ(env.home, root + "/home");
    EXPECT_EQ(env.xdgConfigHome, root + "/xdg");
    EXPECT_EQ(env.commonFolder, "/etc/tessarel");
    ASSERT_TRUE(env.passwordHome.has_value());

    SettingsPaths paths;
    std::string error;
    std::vector<std::string> warnings;
    ASSERT_TRUE(resolveSettingsPaths(0, &paths, &error, &warnings)) << error;
    // A common file installed on the machine may redirect the user file, so the path is checked
    // only without one. XDG_CONFIG_HOME then wins over HOME, as both are set.
    if (!std::filesystem::exists("/etc/tessarel/tessarel.ini")) {
        EXPECT_EQ(paths.userFile, root + "/xdg/tessarel/tessarel.ini");
    }
    EXPECT_EQ(paths.commonFile, "/etc/tessarel/tessarel.ini");
}

}  // namespace
