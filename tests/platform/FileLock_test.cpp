// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/FileLock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>

#include "tests/support/Files.h"

namespace {

// Checks that a lock on a file or a folder has one holder at a time, and that a failure comes back
// as an errno value with the lock not held. Two lock objects in one process act as the contenders.
// The first sits in an optional, so that its destruction, not an explicit release, frees the lock
// for the second.
TEST(ExclusiveFileLock, OneHolderAtATimeUntilItGoes) {
    testsupport::TempFolder folder("tessarel-lock");
    const std::string path = folder.path() + "/tessarel.lock";
    std::optional<platform::ExclusiveFileLock> first(std::in_place);
    ASSERT_EQ(first->acquire(path), 0);
    EXPECT_TRUE(first->held());
    struct stat info{};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Another open of the file, even in this process, is refused.
    platform::ExclusiveFileLock second;
    EXPECT_EQ(second.acquire(path), EWOULDBLOCK);
    EXPECT_FALSE(second.held());

    first.reset();
    EXPECT_EQ(second.acquire(path), 0);
    EXPECT_TRUE(second.held());
}

// A folder carries the lock itself: nothing is made in it, and it may be read-only.
TEST(ExclusiveFileLock, OnAFolderOneHolderAtATimeAndNothingMadeInIt) {
    testsupport::TempFolder folder("tessarel-lock");
    // Mode 0500 lets the owner list and enter the folder but not create anything in it. It goes
    // back to 0700 further down, because the test then writes a file there.
    ASSERT_EQ(chmod(folder.path().c_str(), 0500), 0);
    std::optional<platform::ExclusiveFileLock> first(std::in_place);
    ASSERT_EQ(first->acquireFolder(folder.path()), 0);
    platform::ExclusiveFileLock second;
    EXPECT_EQ(second.acquireFolder(folder.path()), EWOULDBLOCK);
    first.reset();
    EXPECT_EQ(second.acquireFolder(folder.path()), 0);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    ASSERT_EQ(chmod(folder.path().c_str(), 0700), 0);

    platform::ExclusiveFileLock other;
    EXPECT_EQ(other.acquireFolder(folder.path() + "/missing"), ENOENT);
    const std::string file = folder.path() + "/file";
    std::ofstream(file) << "x";
    EXPECT_EQ(other.acquireFolder(file), ENOTDIR);
    EXPECT_FALSE(other.held());
}

TEST(ExclusiveFileLock, FileThatCannotBeOpenedGivesItsError) {
    testsupport::TempFolder folder("tessarel-lock");
    platform::ExclusiveFileLock lock;
    EXPECT_EQ(lock.acquire(folder.path() + "/missing/tessarel.lock"), ENOENT);
    // A folder cannot be opened for writing as a file can; acquireFolder() is the call that takes
    // one.
    EXPECT_EQ(lock.acquire(folder.path()), EISDIR);
    EXPECT_FALSE(lock.held());
}

}  // namespace
