#pragma once

#include "discovery/registry_view.h"
#include "discovery/windows_paths.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

// One visited version key of an Outlook Express identity, and the stores of its Store Root.
struct DiscoveredIdentity {
    std::string key_name;   // the identity's key name, the text of its tree item
    std::string version;    // the mail client's version key
    std::string store_root; // "Store Root" as read, variables expanded (a Windows path)
    std::filesystem::path
        folder; // that folder on this machine; empty when it names no drive we know
    std::vector<std::filesystem::path> files; // its store files, top level only
};

// What discovery found in one user's registry: a Wine prefix's user.reg or an NTUSER.DAT.
struct StoreSource {
    std::filesystem::path registry_file;
    // True once it got as far as walking identities (an "Identities" key with subkeys); the
    // tree shows its Outlook Express node then, even when no identity qualifies.
    bool walked = false;
    std::vector<DiscoveredIdentity> identities; // default identity first
};

struct Discovery {
    std::vector<StoreSource> sources;
    bool walked() const;
    // Every identity of every source, in the order the tree shows them.
    std::vector<const DiscoveredIdentity*> identities() const;
};

// A text value: REG_SZ as it is, REG_EXPAND_SZ with its variables expanded, anything else
// (a missing value, another type) the empty text.
std::string read_reg_string(const RegistryView& registry, std::string_view key,
                            std::string_view name, const WindowsEnvironment& environment);

// The regular files of `folder` whose names end in ".dbx" in any letter case, in name order
// (as the file systems of Windows return them); subfolders are not searched. Empty when the
// folder is empty or cannot be read.
std::vector<std::filesystem::path> find_store_files(const std::filesystem::path& folder);

// The Outlook Express identities of one registry: the default identity first, then the others
// in enumeration order; identities without a user name or without the mail client's key are
// skipped.
StoreSource discover_identities(const RegistryView& registry, const WindowsEnvironment& environment,
                                const DriveMap& drives);

// A Wine prefix: its user.reg, its drive letters (dosdevices/) and the profile variables as
// Wine sets them. Nullopt when the folder holds no readable user.reg.
std::optional<StoreSource> discover_wine_prefix(const std::filesystem::path& prefix,
                                                std::string_view user_name);

// The disk of a Windows installation mounted at `root`: one source per profile folder with an
// NTUSER.DAT below "Documents and Settings" or "Users"; drive C is the disk's root.
std::vector<StoreSource> discover_windows_disk(const std::filesystem::path& root);

struct DiscoveryOptions {
    std::vector<std::filesystem::path> wine_prefixes;
    std::vector<std::filesystem::path> mount_parents; // each subfolder is a disk's root
    std::vector<std::filesystem::path> roots;         // a Wine prefix or a disk's root each
    std::string user_name;                            // the Wine profile's name
    // A place that has not answered within the first bound, or not finished within the
    // second (both counted from the start of discovery), is given up.
    std::chrono::milliseconds answer_timeout{1000};
    std::chrono::milliseconds total_timeout{5000};
};

// The usual places of this user: $WINEPREFIX (else ~/.wine), and /media/$USER, /run/media/$USER
// and /mnt for mounted disks.
DiscoveryOptions default_discovery_options();

// Searches every place of `options`: Wine prefixes, then the roots, then the mounted disks.
// Fails silently: a place that cannot be read, or does not answer in time, adds nothing.
Discovery discover_stores(const DiscoveryOptions& options);

// The search of one place (a prefix, a disk). It calls `answered` once the place has
// responded at all (its first file-system call returned).
using PlaceSearch = std::function<std::vector<StoreSource>(const std::function<void()>& answered)>;
// Runs each search on a thread of its own and returns their results in the order given. A
// search that has not answered within `answer_timeout`, or not finished within
// `total_timeout` (both counted from the call), is given up and left to end on its own.
std::vector<StoreSource> run_bounded_searches(std::vector<PlaceSearch> searches,
                                              std::chrono::milliseconds answer_timeout,
                                              std::chrono::milliseconds total_timeout);

// The Store Root of the first discovered identity whose Store Root names a folder of this
// machine: where a new Outlook Express folder is made.
std::optional<std::filesystem::path> first_store_root(const Discovery& discovery);
// The Store Root of the first identity found in a Wine prefix's registry (a user.reg) whose
// folder lies inside that prefix: the local store, where Save as DBX writes when no store is
// named. Identities of a mounted Windows disk's registry, and folders of a drive Wine maps
// outside its prefix, are never it: a recovery does not write to a disk it may recover from.
std::optional<std::filesystem::path> first_local_store_root(const Discovery& discovery);
// The same over this user's Wine prefix ($WINEPREFIX, else ~/.wine); no mounted disk is read.
std::optional<std::filesystem::path> discover_local_store_root();

} // namespace quill
