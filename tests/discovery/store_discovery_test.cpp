// Store discovery over a Wine prefix and a mounted Windows disk made in the test: identities in
// order, skips, Store Root expansion and mapping, the store files found, and bounded waiting.

#include "discovery/hive_registry.h"
#include "discovery/registry_fixtures.h"
#include "discovery/store_discovery.h"
#include "support/test_support.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>

namespace quill {
namespace {

namespace fs = std::filesystem;
using test::touch;
using test::write_text;

// One identity as the tests compare it: its registry key name and the store files discovery listed
// for it.
struct Expected {
    std::string key;
    std::vector<fs::path> files;
};

// Keeps discovery's order and drops every other field, so the comparisons check only key names and
// file lists.
std::vector<Expected> found(const StoreSource& source) {
    std::vector<Expected> all;
    for (const DiscoveredIdentity& identity : source.identities)
        all.push_back({identity.key_name, identity.files});
    return all;
}

// ASSERT_EQ on the counts stops the test before the loop, so no index past either vector is read;
// each mismatch names its identity's position.
void expect_found(const StoreSource& source, const std::vector<Expected>& expected) {
    const std::vector<Expected> got = found(source);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].key, expected[i].key) << "identity " << i;
        EXPECT_EQ(got[i].files, expected[i].files) << "identity " << i;
    }
}

// A Wine prefix with five identities: A the default (listed second), B on drive D with a
// trailing backslash, C without a user name, D without the mail client's key, E without a
// Store Root.
struct WinePrefix {
    fs::path prefix;
    fs::path a_folder; // as the disk spells it
    fs::path d_drive;
    // The user.reg text as written, kept so a test can write cut copies of it.
    std::string user_reg;

    // Builds a prefix whose users folder is named by profile, plus a separate d-drive folder
    // reached only through the d: link; every file discovery could find is made here.
    explicit WinePrefix(const std::string& name, const std::string& profile = "ann") {
        const fs::path base = test::fresh_dir(name);
        prefix = base / "prefix";
        d_drive = base / "d-drive";
        fs::create_directories(prefix / "drive_c" / "users" / "Public");
        fs::create_directories(prefix / "dosdevices");
        // The relative target resolves from dosdevices, so c: leads to the prefix's own drive_c,
        // while d: points at an absolute folder outside the prefix.
        fs::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
        fs::create_directory_symlink(d_drive, prefix / "dosdevices" / "d:");

        a_folder = prefix / "drive_c" / "users" / profile / "local settings" / "Application Data" /
                   "Identities" / "{AAAA}" / "Microsoft" / "Outlook Express";
        // expected() lists only the three .dbx files, whatever the case of the extension, so
        // notes.txt and Deleted.dbx.bak must be left out.
        for (const char* file :
             {"Inbox.dbx", "Sent Items.DBX", "Folders.dbx", "notes.txt", "Deleted.dbx.bak"})
            touch(a_folder / file);
        // A folder named like a store, holding a store file; expected() lists neither, so folders
        // are not counted or descended into.
        fs::create_directories(a_folder / "Old.dbx");
        touch(a_folder / "Old.dbx" / "Inner.dbx");
        touch(d_drive / "Mail" / "Bob" / "Inbox.dbx");
        // Store of {CCCC}, whose user name is empty; no result may include it.
        touch(prefix / "drive_c" / "Empty" / "Skipped.dbx");

        // Backslashes are doubled twice, once for C++ and once for the reg file syntax, so four in
        // this literal stand for one in a key name or value. str(2): marks a type 2 value, which
        // is expanded, and the mixed-case %UserProfile% checks that variable names match whatever
        // their case.
        user_reg =
            "WINE REGISTRY Version 2\n"
            ";; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n"
            "#arch=win64\n\n"
            "[Environment] 1700000000\n"
            "#time=1d9e8e0b0c0d0e0\n"
            "\"TEMP\"=str(2):\"%USERPROFILE%\\\\AppData\\\\Local\\\\Temp\"\n\n"
            "[Identities] 1700000000\n"
            "#time=1d9e8e0b0c0d0e0\n"
            "\"Default User ID\"=\"{AAAA}\"\n"
            "\"Last User ID\"=\"{BBBB}\"\n\n"
            "[Identities\\\\{BBBB}] 1700000000\n"
            "\"Username\"=\"Bob\"\n\n"
            "[Identities\\\\{BBBB}\\\\Software\\\\Microsoft\\\\Outlook Express\\\\5.0] 1700000000\n"
            "\"Store Root\"=\"D:\\\\Mail\\\\Bob\\\\\"\n\n"
            "[Identities\\\\{AAAA}] 1700000000\n"
            "\"Username\"=\"Main Identity\"\n\n"
            "[Identities\\\\{AAAA}\\\\Software\\\\Microsoft\\\\Outlook Express\\\\5.0] 1700000000\n"
            "\"Store Root\"=str(2):\"%UserProfile%\\\\Local Settings\\\\Application "
            "Data\\\\Identities\\\\{AAAA}\\\\Microsoft\\\\Outlook Express\"\n\n"
            "[Identities\\\\{CCCC}] 1700000000\n"
            "\"Username\"=\"\"\n\n"
            "[Identities\\\\{CCCC}\\\\Software\\\\Microsoft\\\\Outlook Express\\\\5.0] 1700000000\n"
            "\"Store Root\"=\"C:\\\\Empty\"\n\n"
            "[Identities\\\\{DDDD}] 1700000000\n"
            "\"Username\"=\"Dora\"\n\n"
            "[Identities\\\\{EEEE}] 1700000000\n"
            "\"Username\"=\"Eve\"\n\n"
            "[Identities\\\\{EEEE}\\\\Software\\\\Microsoft\\\\Outlook Express\\\\5.0] 1700000000\n"
            "\"Store Root\"=dword:00000001\n";
        write_text(prefix / "user.reg", user_reg);
    }

    // The paths are made canonical because they are reached through the dosdevices links. Files
    // are in name order, {CCCC} and {DDDD} are absent, and {EEEE} appears without files.
    std::vector<Expected> expected() const {
        const fs::path a = fs::canonical(a_folder);
        const fs::path b = fs::canonical(d_drive) / "Mail" / "Bob";
        return {{"{AAAA}", {a / "Folders.dbx", a / "Inbox.dbx", a / "Sent Items.DBX"}},
                {"{BBBB}", {b / "Inbox.dbx"}},
                {"{EEEE}", {}}};
    }
};

TEST(StoreDiscovery, WinePrefixListsIdentitiesDefaultFirstWithTheirStores) {
    // The profile is found by the user's name, or as the one profile of the prefix.
    for (const char* user : {"ann", "someone-else"}) {
        const WinePrefix wine("wine-prefix");
        // "someone-else" has no folder under users, and Public sits beside ann, so the fallback
        // must still settle on ann.
        const auto source = discover_wine_prefix(wine.prefix, user);
        ASSERT_TRUE(source) << user;
        EXPECT_TRUE(source->walked);
        EXPECT_EQ(source->registry_file, wine.prefix / "user.reg");
        expect_found(*source, wine.expected());
        ASSERT_FALSE(source->identities.empty());
        // The Store Root as read, with %UserProfile% replaced by ann's profile in Windows form,
        // not the host path.
        EXPECT_EQ(source->identities[0].store_root,
                  "C:\\users\\ann\\Local Settings\\Application Data\\Identities\\{AAAA}\\"
                  "Microsoft\\Outlook Express");
        EXPECT_EQ(source->identities[0].version, "5.0");
    }
}

TEST(StoreDiscovery, WithoutIdentitiesNothingIsWalked) {
    const WinePrefix wine("wine-no-identities");
    struct Case {
        const char* what;
        std::string user_reg;
    };
    // Each case leaves user.reg present but unusable, so a source is still expected.
    const std::vector<Case> cases = {
        {"no Identities key", "WINE REGISTRY Version 2\n[Software\\\\Wine] 1\n\"x\"=\"y\"\n"},
        {"no identities", "WINE REGISTRY Version 2\n[Identities] 1\n\"Default User ID\"=\"{A}\"\n"},
        {"not a registry file", "garbage"},
    };
    for (const Case& c : cases) {
        write_text(wine.prefix / "user.reg", c.user_reg);
        const auto source = discover_wine_prefix(wine.prefix, "ann");
        ASSERT_TRUE(source) << c.what;
        EXPECT_FALSE(source->walked) << c.what;
        EXPECT_TRUE(source->identities.empty()) << c.what;
    }
    // Without user.reg the prefix gives no source at all, unlike the cases above, which give an
    // empty, unwalked one.
    fs::remove(wine.prefix / "user.reg");
    EXPECT_FALSE(discover_wine_prefix(wine.prefix, "ann"));
}

// The prefix's user.reg cut after each line: discovery never fails and finds part of what the
// whole file gives.
TEST(StoreDiscovery, UserRegCutAtEveryLineFindsPartOfTheStores) {
    const WinePrefix wine("wine-cut");
    std::vector<fs::path> all;
    for (const Expected& identity : wine.expected())
        all.insert(all.end(), identity.files.begin(), identity.files.end());
    const std::string& text = wine.user_reg;
    // end starts at 0, so the first cut is an empty file. The next cut is at the first newline,
    // index 23, giving "WINE REGISTRY Version 2". The last cut drops only the final newline, and
    // then find returns npos.
    for (std::size_t end = 0; end != std::string::npos; end = text.find('\n', end + 1)) {
        write_text(wine.prefix / "user.reg", text.substr(0, end));
        const auto source = discover_wine_prefix(wine.prefix, "ann");
        ASSERT_TRUE(source);
        // A cut file may lose identities or stores, so only membership in the whole file's list is
        // checked, not equality.
        for (const DiscoveredIdentity& identity : source->identities) {
            for (const fs::path& file : identity.files)
                EXPECT_NE(std::find(all.begin(), all.end(), file), all.end())
                    << file << " after " << end << " bytes";
        }
    }
}

// Hostile registry values: variables that would grow without end are expanded once, to a
// bounded length, and a Store Root that leads out of its drive's folder is not searched.
TEST(StoreDiscovery, HostileStoreRootsStayBoundedAndInsideTheirDrive) {
    const WinePrefix wine("wine-hostile");
    // A store folder beside the prefix, outside drive_c, reachable only through the away link or
    // through ".." steps.
    const fs::path escape = wine.prefix.parent_path() / "escape";
    touch(escape / "Secret.dbx");
    fs::create_directory_symlink(escape, wine.prefix / "drive_c" / "users" / "ann" / "away");
    auto repeated = [](const std::string& text, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i)
            out += text;
        return out;
    };
    // "%USERPROFILE%" is 13 bytes, so the long TEMP line is 1,200,000 × 13 = 15.6 million bytes.
    // In the TMP case, TEMP's text is 26,000 bytes and TMP holds 2000 references to it.
    const struct {
        const char* what;
        std::string environment; // the values of [Environment]
        std::string store_root;  // the Store Root value as written in user.reg
        std::string expected;    // the Store Root as read; empty when it cannot be
    } cases[] = {
        {"TEMP naming itself", "\"TEMP\"=str(2):\"%TEMP%%TEMP%\"\n", "str(2):\"%TEMP%\\\\Mail\"",
         "C:\\users\\ann\\AppData\\Local\\TempC:\\users\\ann\\AppData\\Local\\Temp\\Mail"},
        {"a 15 MB line of TEMP", "\"TEMP\"=str(2):\"" + repeated("%USERPROFILE%", 1200000) + "\"\n",
         "str(2):\"%TEMP%\\\\Mail\"", "C:\\users\\ann\\AppData\\Local\\Temp\\Mail"},
        {"TMP doubling TEMP",
         "\"TEMP\"=str(2):\"" + repeated("%USERPROFILE%", 2000) + "\"\n" + "\"TMP\"=str(2):\"" +
             repeated("%TEMP%", 2000) + "\"\n",
         "str(2):\"%TMP%\"", ""},
        {"a Store Root through a link out of the drive", "", "\"C:\\\\users\\\\ann\\\\away\"", ""},
        {"a Store Root climbing past the drive", "", "\"C:\\\\..\\\\..\\\\..\\\\escape\"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case rewrites user.reg with its own [Environment] values and one identity, {A},
        // whose Store Root is the case's value.
        write_text(wine.prefix / "user.reg",
                   "WINE REGISTRY Version 2\n\n[Environment] 1\n" + c.environment +
                       "\n[Identities] 1\n\"Default User ID\"=\"{A}\"\n\n"
                       "[Identities\\\\{A}] 1\n\"Username\"=\"Ann\"\n\n"
                       "[Identities\\\\{A}\\\\Software\\\\Microsoft\\\\Outlook Express\\\\5.0] 1\n"
                       "\"Store Root\"=" +
                       c.store_root + "\n");
        const auto source = discover_wine_prefix(wine.prefix, "ann");
        ASSERT_TRUE(source);
        ASSERT_EQ(source->identities.size(), 1u);
        const DiscoveredIdentity& identity = source->identities[0];
        // The length bound is checked for every case, including those whose value cannot be read.
        EXPECT_LE(identity.store_root.size(), WINDOWS_EXPANDED_MAX_BYTES);
        // An empty expectation means the read value is not compared, only bounded and left
        // unsearched.
        if (!c.expected.empty()) {
            EXPECT_EQ(identity.store_root, c.expected);
        }
        for (const fs::path& file : identity.files)
            EXPECT_NE(file.filename(), "Secret.dbx") << file;
        if (c.expected.empty()) {
            EXPECT_TRUE(identity.files.empty());
        }
    }
}

// A Windows disk with an old-style and a new-style profile, a profile without a hive and one
// whose hive is damaged.
struct WindowsDisk {
    fs::path root;
    fs::path ann_folder;
    fs::path bob_folder;

    // ann uses the old Documents and Settings layout and bob the Users layout. Default User has no
    // hive, and broken holds text that only starts like a hive.
    explicit WindowsDisk(const std::string& name) {
        root = test::fresh_dir(name) / "disk";
        const fs::path ann = root / "Documents and Settings" / "ann";
        ann_folder = ann / "Local Settings" / "Application Data" / "Identities" / "{A1}" /
                     "Microsoft" / "Outlook Express";
        touch(ann_folder / "Inbox.dbx");
        touch(ann_folder / "Outbox.DBX");
        fs::create_directories(ann_folder / "Old.dbx");
        bob_folder = root / "Users" / "bob" / "mail";
        touch(bob_folder / "Inbox.dbx");
        fs::create_directories(root / "Documents and Settings" / "Default User");
        write_text(root / "Users" / "broken" / "NTUSER.DAT", "regf but not much else");

        // Appended to an identity's key to form the key holding its Store Root.
        const std::string oe = "\\Software\\Microsoft\\Outlook Express\\5.0";
        // EXPECT_TRUE reports a failed hive write from inside the constructor, where ASSERT cannot
        // stop the test.
        EXPECT_TRUE(test::write_hive(
            ann / "NTUSER.DAT",
            {{"Identities", {{"Default User ID", 1, "{A1}"}}},
             {"Identities\\{A2}", {{"Username", 1, "Second"}}},
             {"Identities\\{A2}" + oe, {{"Store Root", 1, "C:\\Nowhere"}}},
             {"Identities\\{A1}", {{"Username", 1, "Main Identity"}}},
             {"Identities\\{A1}" + oe,
              {{"Store Root", 2,
                "%UserProfile%\\Local Settings\\Application Data\\Identities\\{A1}\\Microsoft\\"
                "Outlook Express"}}},
             {"Identities\\{A3}", {{"Username", 4, ""}}},
             {"Identities\\{A3}" + oe, {{"Store Root", 1, "C:\\Users\\bob\\mail"}}}}));
        EXPECT_TRUE(test::write_hive(
            root / "Users" / "bob" / "NTUSER.DAT",
            {{"Identities", {{"Default User ID", 1, "{B1}"}}},
             {"Identities\\{B1}", {{"Username", 1, "Bob"}}},
             {"Identities\\{B1}" + oe, {{"Store Root", 2, "%HOMEDRIVE%%HOMEPATH%\\MAIL\\"}}}}));
    }
};

TEST(StoreDiscovery, WindowsDiskReadsEachProfilesHive) {
    const WindowsDisk disk("windows-disk");
    const std::vector<StoreSource> sources = discover_windows_disk(disk.root);
    // Only ann's and bob's hives give sources; Default User and broken add none.
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0].registry_file,
              disk.root / "Documents and Settings" / "ann" / "NTUSER.DAT");
    // {A3}'s user name is a number, not a text: it counts as empty.
    expect_found(
        sources[0],
        {{"{A1}", {disk.ann_folder / "Inbox.dbx", disk.ann_folder / "Outbox.DBX"}}, {"{A2}", {}}});
    // %UserProfile% expands to the profile's Windows path under the old layout.
    EXPECT_EQ(sources[0].identities[0].store_root,
              "C:\\Documents and Settings\\ann\\Local Settings\\Application Data\\Identities\\{A1}"
              "\\Microsoft\\Outlook Express");
    expect_found(sources[1], {{"{B1}", {disk.bob_folder / "Inbox.dbx"}}});
    // The Store Root names MAIL, but the folder found is the disk's lowercase mail, so the folder
    // lookup ignores case.
    EXPECT_EQ(sources[1].identities[0].folder, disk.bob_folder);
}

// The hive cut at every 512 bytes: hivex refuses or reads it, discovery never fails and
// finds nothing that the whole hive does not give.
TEST(StoreDiscovery, HiveCutAnywhereFindsPartOfTheStores) {
    const WindowsDisk disk("windows-disk-cut");
    const fs::path hive = disk.root / "Users" / "bob" / "NTUSER.DAT";
    const std::vector<std::uint8_t> whole = test::read_file(hive);
    // Checks first that the whole hive opens, so cut copies are compared against a readable hive.
    ASSERT_NE(HiveRegistry::open(hive), nullptr);
    // Removing ann's profile leaves bob's hive as the only source of identities.
    fs::remove_all(disk.root / "Documents and Settings");
    for (std::size_t size = 0; size < whole.size(); size += 512) {
        // Writes the first size bytes, starting from an empty file.
        test::write_file(hive, std::vector<std::uint8_t>(whole.begin(), whole.begin() + size));
        for (const StoreSource& source : discover_windows_disk(disk.root)) {
            for (const DiscoveredIdentity& identity : source.identities) {
                EXPECT_EQ(identity.key_name, "{B1}");
                for (const fs::path& file : identity.files)
                    EXPECT_EQ(file, disk.bob_folder / "Inbox.dbx");
            }
        }
    }
}

TEST(StoreDiscovery, PlacesInOrderEachOnceAndTheFirstStoreRoot) {
    const WinePrefix wine("discover-wine");
    const WindowsDisk disk("discover-disk");
    const fs::path mounts = test::fresh_dir("discover-mounts");
    // The disk is reachable both directly through roots and through this mount link, yet each of
    // its hives appears once.
    fs::create_directory_symlink(disk.root, mounts / "WINXP");
    touch(mounts / "not-a-disk");

    DiscoveryOptions options;
    options.wine_prefixes = {wine.prefix};
    // wine.prefix is also in wine_prefixes, and the empty root adds nothing; three sources remain.
    options.roots = {disk.root, wine.prefix, test::fresh_dir("discover-empty-root")};
    // A plain file and a missing folder under the mount parents add no sources.
    options.mount_parents = {mounts, mounts / "missing"};
    options.user_name = "ann";
    const Discovery discovery = discover_stores(options);
    ASSERT_EQ(discovery.sources.size(), 3u);
    EXPECT_EQ(discovery.sources[0].registry_file, wine.prefix / "user.reg");
    EXPECT_EQ(discovery.sources[1].registry_file.filename(), "NTUSER.DAT");
    EXPECT_TRUE(discovery.walked());
    std::vector<std::string> keys;
    for (const DiscoveredIdentity* identity : discovery.identities())
        keys.push_back(identity->key_name);
    // Wine identities come first, then each disk profile in turn; {A2} is kept with no files.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"{AAAA}", "{BBBB}", "{EEEE}", "{A1}", "{A2}", "{B1}"}));
    EXPECT_EQ(first_store_root(discovery), fs::canonical(wine.a_folder));

    // Default options search no place, and an empty Discovery has no Store Root.
    EXPECT_FALSE(discover_stores(DiscoveryOptions{}).walked());
    EXPECT_EQ(first_store_root(Discovery{}), std::nullopt);
}

// A place that does not answer, or answers and then hangs, is given up; the others count.
TEST(StoreDiscovery, PlacesThatHangAreGivenUp) {
    // Each lambda holds its own shared_future copy, which keeps the shared state alive while
    // blocked threads outlive run_bounded_searches.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto source = [](const char* name) {
        StoreSource s;
        s.registry_file = name;
        return std::vector<StoreSource>{s};
    };
    std::vector<PlaceSearch> searches;
    // Answers at once and returns, so it counts.
    searches.push_back([&](const std::function<void()>& answered) {
        answered();
        return source("quick");
    });
    // Never answers and blocks until release, so it is given up.
    searches.push_back([released, source](const std::function<void()>&) {
        released.wait();
        return source("silent");
    });
    // Answers and then blocks; answering alone is not enough to count.
    searches.push_back([released, source](const std::function<void()>& answered) {
        answered();
        released.wait();
        return source("stuck");
    });
    // Returns without answering, and still counts.
    searches.push_back(
        [source](const std::function<void()>&) { return source("done unanswered"); });
    const auto result = run_bounded_searches(std::move(searches), std::chrono::milliseconds(200),
                                             std::chrono::milliseconds(400));
    // Unblocks the given-up searches after the result is in, so their threads can end.
    release->set_value();
    // Results keep the order of the searches, with the hung ones left out.
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].registry_file, "quick");
    EXPECT_EQ(result[1].registry_file, "done unanswered");
}

} // namespace
} // namespace quill
