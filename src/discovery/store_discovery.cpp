/*
 * Finds Outlook Express mail stores by reading users' registries in Wine prefixes and on mounted
 * Windows disks. Each place becomes a PlaceSearch that BoundedSearches runs on a detached thread,
 * and collect waits for each place against deadlines counted from one shared start. A Wine
 * prefix's user.reg is parsed and its dosdevices letters are mapped; a Windows disk has each
 * profile's NTUSER.DAT opened, with drive C at the disk's root. Both build profile variables so
 * that expandable values resolve, then discover_identities walks Identities and lists the .dbx
 * files of each Store Root. discover_stores keeps one source per resolved registry file.
 */
#include "discovery/store_discovery.h"

#include "discovery/hive_registry.h"
#include "discovery/wine_registry.h"
#include "engine/ascii.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace quill {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view IDENTITIES_KEY = "Identities";
// Starts with a backslash because it is appended directly to an identity's key when the client key
// is built.
constexpr std::string_view MAIL_CLIENT_KEY = "\\Software\\Microsoft\\Outlook Express";
constexpr std::string_view STORE_EXTENSION = ".dbx";
// A user.reg beyond this size is not a registry file of a mail user; it is not read.
constexpr std::uintmax_t MAX_USER_REG_BYTES = 256u << 20;

// A name shorter than the extension fails the size check before substr is reached; "x.DBX" and
// "x.dbx" both match.
bool has_store_extension(const std::string& name) {
    return name.size() >= STORE_EXTENSION.size() &&
           equals_ignoring_case(std::string_view(name).substr(name.size() - STORE_EXTENSION.size()),
                                STORE_EXTENSION);
}

// The error_code overload makes a missing or unreadable path give false instead of throwing;
// status follows symlinks, so a link to a file counts as one.
bool is_file_quietly(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(path, ec));
}

bool is_folder_quietly(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(fs::status(path, ec));
}

// Subfolders of `folder` in name order; nothing when it cannot be read.
std::vector<fs::path> subfolders(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // Iteration stops at the first error and keeps what was found so far.
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (is_folder_quietly(it->path()))
            found.push_back(it->path());
    }
    // Sorted so that the order does not depend on the directory's own listing order.
    std::sort(found.begin(), found.end());
    return found;
}

std::optional<std::string> read_small_file(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    // The size is checked before anything is read, so a file over 256 MiB (256 << 20 bytes) is
    // refused without allocating for it.
    if (ec || size > MAX_USER_REG_BYTES)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A read error gives nullopt, while an empty file gives an empty string.
    if (in.bad())
        return std::nullopt;
    return text;
}

void set_profile_environment(WindowsEnvironment& environment, const std::string& profile,
                             const std::string& user, bool old_layout) {
    environment.set("USERPROFILE", profile);
    environment.set("USERNAME", user);
    environment.set("HOMEDRIVE", "C:");
    environment.set("HOMEPATH", profile.substr(2));
    environment.set("SystemDrive", "C:");
    environment.set("ProgramFiles", "C:\\Program Files");
    environment.set("CommonProgramFiles", "C:\\Program Files\\Common Files");
    if (old_layout) {
        environment.set("APPDATA", profile + "\\Application Data");
        environment.set("LOCALAPPDATA", profile + "\\Local Settings\\Application Data");
        environment.set("ALLUSERSPROFILE", "C:\\Documents and Settings\\All Users");
        environment.set("TEMP", profile + "\\Local Settings\\Temp");
    } else {
        environment.set("APPDATA", profile + "\\AppData\\Roaming");
        environment.set("LOCALAPPDATA", profile + "\\AppData\\Local");
        environment.set("ALLUSERSPROFILE", "C:\\ProgramData");
        environment.set("ProgramData", "C:\\ProgramData");
        environment.set("PUBLIC", "C:\\users\\Public");
        environment.set("TEMP", profile + "\\AppData\\Local\\Temp");
    }
    // TEMP was set on both branches above, so this lookup always has a value to copy.
    environment.set("TMP", *environment.get("TEMP"));
}

// The user's own variables (HKCU\Environment) that name folders, over the profile's defaults.
void add_user_environment(WindowsEnvironment& environment, const RegistryView& registry) {
    for (const char* name : {"TEMP", "TMP"}) {
        // The value is read through read_reg_string, so a REG_EXPAND_SZ value such as
        // "%USERPROFILE%\Temp" expands with the profile defaults set beforehand. A missing or
        // empty value leaves the default in place.
        const std::string value = read_reg_string(registry, "Environment", name, environment);
        if (!value.empty())
            environment.set(name, value);
    }
}

// The profile folder Wine made for this user below drive_c/users: the user's own name, or the
// one profile there when the prefix was made under another name.
std::string wine_profile_name(const fs::path& drive_c, std::string_view user_name) {
    const auto users = find_entry_fold(drive_c, "users");
    // Without a users folder, the given name is used as it stands.
    if (!users)
        return std::string(user_name);
    if (!user_name.empty()) {
        if (auto own = find_entry_fold(*users, user_name); own && is_folder_quietly(*own))
            return own->filename().string();
    }
    std::vector<std::string> profiles;
    // Public is excluded. For example, if the folder holds Public and one other profile and the
    // user's own name is absent, that other profile is chosen; zero or several candidates fall
    // back to the given name.
    for (const fs::path& folder : subfolders(*users)) {
        const std::string name = folder.filename().string();
        if (!equals_ignoring_case(name, "Public"))
            profiles.push_back(name);
    }
    return profiles.size() == 1 ? profiles.front() : std::string(user_name);
}

// Runs each place's search on a thread of its own, so that a mount that hangs (a network
// share gone away) costs the caller at most the timeouts. A thread that is given up goes on
// alone: it keeps its state through the shared pointer and is never waited for.
class BoundedSearches {
  public:
    void start(PlaceSearch search) {
        // The state is shared with the thread, so a search that is given up still writes into live
        // memory after collect has returned.
        auto state = std::make_shared<State>();
        try {
            std::thread([state, search = std::move(search)] {
                auto answered = [&state] {
                    std::lock_guard lock(state->mutex);
                    state->answered = true;
                    state->changed.notify_all();
                };
                std::vector<StoreSource> result = search(answered);
                std::lock_guard lock(state->mutex);
                state->result = std::move(result);
                state->done = true;
                state->changed.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            return; // no thread, no search
        }
        m_states.push_back(std::move(state));
    }

    // Both deadlines are absolute from `began` and shared by all places. With 1000 and 5000 ms, a
    // place that answers at 300 ms must still be done by 5000 ms after `began`, and the time spent
    // waiting on earlier places counts against later ones. Results are appended in start order.
    std::vector<StoreSource> collect(std::chrono::steady_clock::time_point began,
                                     std::chrono::milliseconds answer_timeout,
                                     std::chrono::milliseconds total_timeout) {
        std::vector<StoreSource> all;
        for (const auto& state : m_states) {
            std::unique_lock lock(state->mutex);
            // A place that has neither answered nor finished by the first deadline is skipped; its
            // thread keeps running on its own.
            if (!state->changed.wait_until(lock, began + answer_timeout,
                                           [&] { return state->answered || state->done; }))
                continue;
            if (!state->changed.wait_until(lock, began + total_timeout,
                                           [&] { return state->done; }))
                continue;
            // `done` is set only after the result is stored, under the same lock, so moving the
            // result out here cannot race with the thread.
            for (StoreSource& source : state->result)
                all.push_back(std::move(source));
        }
        return all;
    }

  private:
    struct State {
        // Guards `answered`, `done` and `result`; `changed` is notified after each of them is set.
        std::mutex mutex;
        std::condition_variable changed;
        bool answered = false;
        bool done = false;
        std::vector<StoreSource> result;
    };
    std::vector<std::shared_ptr<State>> m_states;
};

std::vector<StoreSource> search_root(const fs::path& root, const std::string& user_name,
                                     const std::function<void()>& answered) {
    std::error_code ec;
    // The status call is the place's first file-system access, and `answered` runs only after it
    // returns, so a hung mount stalls before answering and the answer timeout applies. A root with
    // user.reg is treated as a Wine prefix, any other root as a Windows disk.
    const bool wine = fs::exists(fs::status(root / "user.reg", ec));
    answered();
    if (wine) {
        auto source = discover_wine_prefix(root, user_name);
        return source ? std::vector<StoreSource>{std::move(*source)} : std::vector<StoreSource>{};
    }
    return discover_windows_disk(root);
}

} // namespace

bool Discovery::walked() const {
    return std::any_of(sources.begin(), sources.end(),
                       [](const StoreSource& source) { return source.walked; });
}

// The pointers point into `sources`, so they stay valid only while this Discovery is neither
// changed nor destroyed. The order is source by source, then each source's identities in order.
std::vector<const DiscoveredIdentity*> Discovery::identities() const {
    std::vector<const DiscoveredIdentity*> all;
    for (const StoreSource& source : sources) {
        for (const DiscoveredIdentity& identity : source.identities)
            all.push_back(&identity);
    }
    return all;
}

std::string read_reg_string(const RegistryView& registry, std::string_view key,
                            std::string_view name, const WindowsEnvironment& environment) {
    const auto value = registry.read_value(key, name);
    if (!value)
        return {};
    // Callers test the result with empty(), so a missing value, an empty value and a value of
    // another type all look the same to them.
    switch (value->type) {
    case RegType::Sz:
        return value->text;
    case RegType::ExpandSz:
        return environment.expand(value->text);
    default:
        return {};
    }
}

std::vector<fs::path> find_store_files(const fs::path& folder) {
    std::vector<fs::path> files;
    // An empty folder path returns nothing without touching the file system; this covers a Store
    // Root that maps to no known drive.
    if (folder.empty())
        return files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (has_store_extension(path.filename().string()) && is_file_quietly(path))
            files.push_back(path);
    }
    // Names are compared in ASCII lowercase, and ties are broken by the exact name. For example,
    // "Inbox.dbx" and "inbox.dbx" lower to the same text, and the uppercase 'I' sorts first, so
    // the order is fixed.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        const std::string fa = ascii_lowered(a.filename().string());
        const std::string fb = ascii_lowered(b.filename().string());
        return fa != fb ? fa < fb : a.filename() < b.filename();
    });
    return files;
}

StoreSource discover_identities(const RegistryView& registry, const WindowsEnvironment& environment,
                                const DriveMap& drives) {
    StoreSource source;
    const auto identities = registry.list_subkeys(IDENTITIES_KEY);
    // Without an Identities key, or with one that has no subkeys, the result stays unwalked and
    // empty.
    if (!identities || identities->empty())
        return source;
    const std::string default_identity =
        read_reg_string(registry, IDENTITIES_KEY, "Default User ID", environment);
    source.walked = true;

    // The default identity first, then every other one; both comparisons are exact.
    for (int pass = 0; pass < 2; ++pass) {
        for (const std::string& identity : *identities) {
            // Pass 0 keeps only the identity equal to the default, and pass 1 keeps all the
            // others. For example, identities X, Y, Z with default Y yield Y, X, Z. If the default
            // names none of them, pass 0 yields nothing and pass 1 yields all in enumeration
            // order.
            if ((pass == 0) != (identity == default_identity))
                continue;
            const std::string identity_key = std::string(IDENTITIES_KEY) + "\\" + identity;
            if (!registry.list_subkeys(identity_key))
                continue;
            if (read_reg_string(registry, identity_key, "Username", environment).empty())
                continue;
            const std::string client_key = identity_key + std::string(MAIL_CLIENT_KEY);
            const auto versions = registry.list_subkeys(client_key);
            if (!versions)
                continue;
            // Each version subkey adds its own entry, so an identity with two version keys appears
            // twice.
            for (const std::string& version : *versions) {
                const std::string version_key = client_key + "\\" + version;
                if (!registry.list_subkeys(version_key))
                    continue;
                DiscoveredIdentity found;
                found.key_name = identity;
                found.version = version;
                found.store_root =
                    read_reg_string(registry, version_key, "Store Root", environment);
                // An empty Store Root, or one on a drive that to_unix does not map, leaves
                // `folder` empty. The entry is still recorded, but with no files.
                if (!found.store_root.empty())
                    found.folder = drives.to_unix(found.store_root).value_or(fs::path());
                found.files = find_store_files(found.folder);
                source.identities.push_back(std::move(found));
            }
        }
    }
    return source;
}

std::optional<StoreSource> discover_wine_prefix(const fs::path& prefix,
                                                std::string_view user_name) {
    const fs::path user_reg = prefix / "user.reg";
    const auto text = read_small_file(user_reg);
    if (!text)
        return std::nullopt;
    const WineRegistry registry = WineRegistry::parse(*text);

    DriveMap drives;
    std::error_code ec;
    fs::directory_iterator it(prefix / "dosdevices", ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const char letter = name.empty() ? '\0' : name[0];
        // Only entries named like "c:" or "D:" (a letter then a colon) are drives; other entries
        // are skipped.
        const bool is_letter = (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
        if (name.size() != 2 || name[1] != ':' || !is_letter)
            continue;
        std::error_code canonical_ec;
        // The link is resolved to its real folder; if resolving fails, as with a dangling link,
        // the entry's own path is kept.
        fs::path target = fs::canonical(it->path(), canonical_ec);
        drives.set(letter, canonical_ec ? it->path() : target);
    }
    fs::path drive_c = prefix / "drive_c";
    // A C: mapped in dosdevices is used as drive C, else prefix/drive_c is used and registered as
    // C. drive_c must be settled before the profile name is looked up below it.
    if (auto c = drives.to_unix("C:\\"))
        drive_c = *c;
    else
        drives.set('c', drive_c);

    const std::string user = wine_profile_name(drive_c, user_name);
    WindowsEnvironment environment;
    set_profile_environment(environment, "C:\\users\\" + user, user, false);
    environment.set("SystemRoot", "C:\\windows");
    environment.set("windir", "C:\\windows");
    // Runs after the profile defaults are set, so the user's expandable values can refer to them.
    add_user_environment(environment, registry);

    StoreSource source = discover_identities(registry, environment, drives);
    source.registry_file = user_reg;
    return source;
}

std::vector<StoreSource> discover_windows_disk(const fs::path& root) {
    std::vector<StoreSource> sources;
    // Both profile folders are tried, so a disk holding both yields sources from each.
    for (const char* profiles : {"Documents and Settings", "Users"}) {
        const auto folder = find_entry_fold(root, profiles);
        if (!folder || !is_folder_quietly(*folder))
            continue;
        const bool old_layout = equals_ignoring_case(profiles, "Documents and Settings");
        for (const fs::path& profile : subfolders(*folder)) {
            const auto hive_path = find_entry_fold(profile, "NTUSER.DAT");
            if (!hive_path || !is_file_quietly(*hive_path))
                continue;
            // A hive that cannot be opened is skipped, and so are its profile's stores.
            const auto hive = HiveRegistry::open(*hive_path);
            if (!hive)
                continue;
            const std::string user = profile.filename().string();
            WindowsEnvironment environment;
            // The folder's name is used as found on disk, e.g. root/Users/bob gives
            // "C:\Users\bob".
            set_profile_environment(environment, "C:\\" + folder->filename().string() + "\\" + user,
                                    user, old_layout);
            const auto windows = find_entry_fold(root, "Windows");
            // SystemRoot takes the disk's own spelling of its Windows folder, else "C:\Windows".
            const std::string system_root =
                "C:\\" + (windows ? windows->filename().string() : std::string("Windows"));
            environment.set("SystemRoot", system_root);
            environment.set("windir", system_root);
            add_user_environment(environment, *hive);
            DriveMap drives;
            // Only C is mapped, to the disk's root, so a Store Root on any other letter leaves the
            // identity's folder empty.
            drives.set('c', root);
            StoreSource source = discover_identities(*hive, environment, drives);
            source.registry_file = *hive_path;
            // Every opened hive adds a source, even one whose registry has no identities.
            sources.push_back(std::move(source));
        }
    }
    return sources;
}

DiscoveryOptions default_discovery_options() {
    DiscoveryOptions options;
    std::string user;
    // $USER is used first, then the password database entry for the real user id; if neither gives
    // a name, the user name stays empty.
    if (const char* name = std::getenv("USER"); name && *name)
        user = name;
    else if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_name)
        user = entry->pw_name;
    options.user_name = user;

    // $WINEPREFIX replaces ~/.wine rather than adding to it.
    if (const char* prefix = std::getenv("WINEPREFIX"); prefix && *prefix)
        options.wine_prefixes.emplace_back(prefix);
    else if (const char* home = std::getenv("HOME"); home && *home)
        options.wine_prefixes.push_back(fs::path(home) / ".wine");
    // The per-user mount folders are added only when a user name is known; /mnt is always added.
    // `roots` stays empty.
    if (!user.empty()) {
        options.mount_parents.push_back(fs::path("/media") / user);
        options.mount_parents.push_back(fs::path("/run/media") / user);
    }
    options.mount_parents.emplace_back("/mnt");
    return options;
}

Discovery discover_stores(const DiscoveryOptions& options) {
    std::vector<PlaceSearch> searches;
    const std::string user = options.user_name;
    for (const fs::path& prefix : options.wine_prefixes) {
        searches.push_back([prefix, user](const std::function<void()>& answered) {
            std::error_code ec;
            // The result is discarded; the call only makes `answered` follow the first file-system
            // access to the prefix.
            static_cast<void>(fs::status(prefix / "user.reg", ec));
            answered();
            auto source = discover_wine_prefix(prefix, user);
            return source ? std::vector<StoreSource>{std::move(*source)}
                          : std::vector<StoreSource>{};
        });
    }
    for (const fs::path& root : options.roots) {
        searches.push_back([root, user](const std::function<void()>& answered) {
            return search_root(root, user, answered);
        });
    }
    // Listing a mount folder reads only its own entries; what hangs is a disk below it.
    for (const fs::path& parent : options.mount_parents) {
        std::error_code ec;
        // The mount parents are listed on the calling thread, before any search starts and outside
        // the timeouts.
        fs::directory_iterator it(parent, ec);
        std::vector<fs::path> disks;
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
            disks.push_back(it->path());
        std::sort(disks.begin(), disks.end());
        for (const fs::path& disk : disks) {
            searches.push_back([disk](const std::function<void()>& answered) {
                std::error_code status_ec;
                // An entry that is not a folder still answers, then adds nothing.
                const bool folder = fs::is_directory(fs::status(disk, status_ec));
                answered();
                return folder ? discover_windows_disk(disk) : std::vector<StoreSource>{};
            });
        }
    }

    Discovery discovery;
    std::set<fs::path> seen; // a place named twice (a root that is also a mount) counts once
    for (StoreSource& source :
         run_bounded_searches(std::move(searches), options.answer_timeout, options.total_timeout)) {
        std::error_code ec;
        // Resolving the path makes one registry file reached by two paths give one key; when
        // resolving fails, the path as given is used. The first occurrence is kept, so prefixes
        // win over roots, and roots win over mounts.
        fs::path key = fs::weakly_canonical(source.registry_file, ec);
        if (ec)
            key = source.registry_file;
        if (seen.insert(key).second)
            discovery.sources.push_back(std::move(source));
    }
    return discovery;
}

std::vector<StoreSource> run_bounded_searches(std::vector<PlaceSearch> searches,
                                              std::chrono::milliseconds answer_timeout,
                                              std::chrono::milliseconds total_timeout) {
    // Taken before any thread starts, so thread start-up time counts against both timeouts.
    const auto began = std::chrono::steady_clock::now();
    BoundedSearches running;
    for (PlaceSearch& search : searches)
        running.start(std::move(search));
    return running.collect(began, answer_timeout, total_timeout);
}

// Returns the first identity, in tree order, whose Store Root mapped to a path; whether that
// folder exists is not checked.
std::optional<fs::path> first_store_root(const Discovery& discovery) {
    for (const DiscoveredIdentity* identity : discovery.identities()) {
        if (!identity->folder.empty())
            return identity->folder;
    }
    return std::nullopt;
}

std::optional<fs::path> first_local_store_root(const Discovery& discovery) {
    for (const StoreSource& source : discovery.sources) {
        // Only Wine registries qualify; NTUSER.DAT sources of mounted disks are passed over.
        if (source.registry_file.filename() != "user.reg")
            continue;
        std::error_code ec;
        // A prefix that cannot be resolved is skipped.
        const fs::path prefix = fs::canonical(source.registry_file.parent_path(), ec);
        if (ec)
            continue;
        for (const DiscoveredIdentity& identity : source.identities) {
            if (identity.folder.empty())
                continue;
            const fs::path folder = fs::weakly_canonical(identity.folder, ec);
            // The prefix's components must form the leading part of the folder's path.
            // /home/a/.wine matches /home/a/.wine/drive_c/x, but not /home/a/.wine2/x, because
            // ".wine" and ".wine2" differ as whole components.
            if (!ec &&
                std::mismatch(prefix.begin(), prefix.end(), folder.begin(), folder.end()).first ==
                    prefix.end())
                return identity.folder;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> discover_local_store_root() {
    DiscoveryOptions options = default_discovery_options();
    // Clearing the mount parents leaves only the Wine prefix, since the default options add no
    // roots.
    options.mount_parents.clear();
    return first_local_store_root(discover_stores(options));
}

} // namespace quill
