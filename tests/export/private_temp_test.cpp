/*
 * Checks PrivateTempFolder, the per-user temporary folder, from outside through the file system.
 * The checks cover its name prefix and its 0700 folder and 0600 file modes, and its refusal to
 * follow planted links or leave the folder through path tricks. They also cover its emptying,
 * removal and deletion when the object is destroyed. The last test runs a table of leftover
 * folders and links and checks which ones a new start sweeps away, using the owner uid, a grace
 * period and the lock file.
 */
#include "export/private_temp.h"
#include "support/result_check.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill {
namespace {

namespace fs = std::filesystem;
using test::fresh_dir;
using test::read_file;
using test::write_file;

// Uses lstat so that a link reports its own mode, not its target's; only the permission and
// special bits are kept for comparison, for example 0700.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string text_of(const fs::path& path) {
    const auto bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// Failure is recorded through test::succeeded and shows up as nullptr, so the caller's ASSERT on
// the pointer stops the test.
std::unique_ptr<PrivateTempFolder> make_folder(const PrivateTempFolder::Options& options) {
    auto folder = PrivateTempFolder::create(options);
    EXPECT_TRUE(test::succeeded(folder));
    return folder ? std::move(*folder) : nullptr;
}

// A folder as a crashed run of `owner` leaves it: its lock file is there and free.
fs::path left_by_crash(const fs::path& base, uid_t owner, const std::string& tail = "AbC123") {
    // The lock file is left empty and no process holds it. The nested InfoTemp content makes a
    // sweep remove more than one level.
    const fs::path folder = base / (PrivateTempFolder::name_prefix(owner) + tail);
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    write_file(folder / std::string(TEMP_LOCK_NAME), {});
    fs::create_directories(folder / "InfoTemp" / "deeper");
    write_file(folder / "InfoTemp" / "deeper" / "3.eml", {'m'});
    write_file(folder / "tmp1.htm", {'p'});
    return folder;
}

TEST(PrivateTempFolderTest, FolderAndFilesAreTheUsersAlone) {
    const fs::path base = fresh_dir("private_temp_modes");
    auto folder = make_folder({.base = base});
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->path().parent_path(), base);
    // rfind with position 0 only matches at the start, so this is a prefix test against the
    // current user's prefix.
    EXPECT_EQ(
        folder->path().filename().string().rfind(PrivateTempFolder::name_prefix(::getuid()), 0),
        0u);
    EXPECT_EQ(mode_of(folder->path()), 0700);

    ASSERT_TRUE(folder->write_file("tmp1.htm", "page"));
    ASSERT_TRUE(folder->write_file("InfoTemp/sub/0.eml", "message"));
    EXPECT_EQ(mode_of(*folder / "tmp1.htm"), 0600);
    EXPECT_EQ(mode_of(*folder / "InfoTemp"), 0700);
    EXPECT_EQ(mode_of(*folder / "InfoTemp/sub"), 0700);
    EXPECT_EQ(mode_of(*folder / "InfoTemp/sub/0.eml"), 0600);
    EXPECT_EQ(text_of(*folder / "InfoTemp/sub/0.eml"), "message");

    // A file left by an earlier row is replaced, not appended to or refused.
    ASSERT_TRUE(folder->write_file("InfoTemp/sub/0.eml", "new"));
    EXPECT_EQ(text_of(*folder / "InfoTemp/sub/0.eml"), "new");
}

// Links inside the folder are never followed: not for a file's name, not for a folder on the
// way to it, not while emptying or removing.
TEST(PrivateTempFolderTest, PlantedLinksAreNeverFollowed) {
    const fs::path base = fresh_dir("private_temp_links");
    const fs::path outside = fresh_dir("private_temp_links_outside");
    write_file(outside / "target", {'k', 'e', 'e', 'p'});
    auto folder = make_folder({.base = base});
    ASSERT_TRUE(folder);

    // A link placed where a file will be written is replaced by a regular file; the link's target
    // keeps its bytes.
    fs::create_symlink(outside / "target", *folder / "tmp1.htm");
    ASSERT_TRUE(folder->write_file("tmp1.htm", "page"));
    EXPECT_FALSE(fs::is_symlink(*folder / "tmp1.htm"));
    EXPECT_EQ(text_of(*folder / "tmp1.htm"), "page");
    EXPECT_EQ(text_of(outside / "target"), "keep");

    // With InfoTemp as a link to an outside directory, creating, making and emptying through it
    // all stop at the link.
    fs::create_symlink(outside, *folder / "InfoTemp");
    EXPECT_EQ(folder->create_file("InfoTemp/0.eml"), -1);
    EXPECT_FALSE(folder->make_folder("InfoTemp"));
    folder->empty_folder("InfoTemp");
    EXPECT_TRUE(fs::exists(outside / "target"));

    // Parent steps, absolute paths, steps that climb out partway and the empty name are all
    // refused with -1.
    for (const char* bad : {"../escape", "/tmp/absolute", "InfoTemp/../../x", ""})
        EXPECT_EQ(folder->create_file(bad), -1) << bad;
    EXPECT_FALSE(fs::exists(base / "escape"));

    // Destroying the folder removes it and leaves the base empty, yet the outside target is
    // untouched.
    folder.reset();
    EXPECT_EQ(text_of(outside / "target"), "keep");
    EXPECT_TRUE(fs::is_empty(base));
}

TEST(PrivateTempFolderTest, EndingTheRunRemovesEverything) {
    const fs::path base = fresh_dir("private_temp_end");
    auto folder = make_folder({.base = base});
    ASSERT_TRUE(folder);
    const fs::path path = folder->path();
    ASSERT_TRUE(folder->write_file("InfoTemp/Tmp1A2B.mht", "m"));
    ASSERT_TRUE(folder->make_folder("InfoTemp/a/b/c"));
    ASSERT_TRUE(folder->write_file("InfoTemp/a/b/c/Tartmp.pst", "s"));

    // Emptying keeps the folder itself and clears only its contents, while remove deletes the
    // named subtree.
    folder->empty_folder("InfoTemp");
    EXPECT_TRUE(fs::is_directory(path / "InfoTemp"));
    EXPECT_TRUE(fs::is_empty(path / "InfoTemp"));
    ASSERT_TRUE(folder->write_file("InfoTemp/x/1.eml", "m"));
    folder->remove("InfoTemp/x");
    EXPECT_FALSE(fs::exists(path / "InfoTemp/x"));

    ASSERT_TRUE(folder->write_file("InfoTemp/y/2.eml", "m"));
    // Destruction removes the whole folder even though it still holds files.
    folder.reset();
    EXPECT_FALSE(fs::exists(path));
}

// What a start does with the folders it finds below the temporary folder.
TEST(PrivateTempFolderTest, StartSweepsOnlyFoldersOfCrashedRunsOfTheSameUser) {
    const uid_t me = ::getuid();
    struct Case {
        const char* what;
        // Makes the folder (or link) the start finds; returns its path.
        std::function<fs::path(const fs::path& base,
                               std::vector<std::unique_ptr<PrivateTempFolder>>&)>
            setup;
        // How long a lock-free folder must have existed before the start may sweep it; with an
        // hour, the folder just made is kept.
        std::chrono::seconds grace;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"crashed run, lock free",
         [&](const fs::path& base, auto&) { return left_by_crash(base, me); },
         std::chrono::seconds(0), true},
        {"crashed before it locked",
         [&](const fs::path& base, auto&) {
             const fs::path folder = left_by_crash(base, me);
             fs::remove(folder / std::string(TEMP_LOCK_NAME));
             return folder;
         },
         std::chrono::seconds(0), true},
        {"a run that is still setting up",
         [&](const fs::path& base, auto&) { return left_by_crash(base, me); },
         std::chrono::seconds(3600), false},
        {"a live run holds its lock",
         [&](const fs::path& base, auto& live) {
             // The live folder is kept in `live` until the case ends, so its lock is still held
             // while the new start runs.
             live.push_back(make_folder({.base = base}));
             return live.back()->path();
         },
         std::chrono::seconds(0), false},
        {"another user's folder of our name",
         [&](const fs::path& base, auto&) {
             // The folder belongs to this process's user, who here plays the other user: the
             // start below runs for an owner whose uid differs.
             const fs::path folder = base / (PrivateTempFolder::name_prefix(me + 1) + "Zz9Zz9");
             fs::create_directory(folder);
             ::chmod(folder.c_str(), 0700);
             write_file(folder / "mail.eml", {'x'});
             return folder;
         },
         std::chrono::seconds(0), false},
        {"a folder others can enter",
         [&](const fs::path& base, auto&) {
             const fs::path folder = left_by_crash(base, me);
             ::chmod(folder.c_str(), 0755);
             return folder;
         },
         std::chrono::seconds(0), false},
        {"a link of our name to a crashed run's folder elsewhere",
         [&](const fs::path& base, auto&) {
             const fs::path elsewhere = fresh_dir("private_temp_sweep_elsewhere");
             const fs::path target = left_by_crash(elsewhere, me);
             const fs::path link = base / (PrivateTempFolder::name_prefix(me) + "LiNk00");
             fs::create_directory_symlink(target, link);
             // The target is returned, so the check is that the sweep neither followed the link
             // nor removed the folder behind it.
             return target;
         },
         std::chrono::seconds(0), false},
        {"a name that only starts like ours",
         [&](const fs::path& base, auto&) { return left_by_crash(base, me, "longer-than-six"); },
         std::chrono::seconds(0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path base = fresh_dir("private_temp_sweep");
        std::vector<std::unique_ptr<PrivateTempFolder>> live;
        const fs::path found = c.setup(base, live);
        // Only the "another user" case starts for uid me + 1, so that the folder it finds belongs
        // to a different uid than the owner of the start.
        const uid_t owner = std::string(c.what).rfind("another user", 0) == 0 ? me + 1 : me;
        // A crashed run's files link out of its folder: removing it never follows them.
        const fs::path outside = fresh_dir("private_temp_sweep_outside");
        write_file(outside / "kept", {'k'});
        // An "out" link to an outside folder is planted in each found directory; if the sweep
        // followed it during removal, "kept" would vanish.
        if (fs::is_directory(found) && !fs::exists(found / "out"))
            fs::create_directory_symlink(outside, found / "out");

        auto started = make_folder({.base = base, .owner = owner, .grace = c.grace});
        ASSERT_TRUE(started);
        // symlink_status does not follow links, so a leftover link still counts as present; the
        // entry is gone exactly when the case expects removal.
        EXPECT_EQ(!fs::exists(fs::symlink_status(found)), c.removed);
        EXPECT_TRUE(fs::exists(outside / "kept"));
    }
}

} // namespace
} // namespace quill
