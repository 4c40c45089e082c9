/*
 * Keeps a store folder in the mail client's layout (one folder list file plus one message store
 * file per folder) readable and writable. StoreNamespace reads the folder list, or holds a
 * built-in default set of folders in memory when none exists, indexes which records reach the top,
 * and answers lookups, path searches and sub-folder enumerations from that index. StoreFolder, got
 * through StoreNamespace::open_folder, appends messages to one folder's file and commits them on
 * close. Every write first takes an exclusive flock on the store directory through
 * StoreNamespace::lock. A new store reaches the disk only at the first write, and create_folder
 * keeps the previous folder list linked aside so that undo_create_folder can take the folder back
 * until keep_created_folder drops that link.
 */
#include "export/store_namespace.h"

#include "engine/ascii.h"
#include "engine/dbx_file.h"
#include "engine/dbx_info_object.h"
#include "engine/dbx_layout.h"
#include "engine/dbx_writer.h"
#include "engine/filetime.h"
#include "engine/utf8.h"
#include "headers/charset.h"
#include "headers/header_fields.h"
#include "headers/mime_header.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace quill {

namespace {

// Tries at a free file name before giving up.
constexpr int FILE_NAME_TRIES = 1000;
// Bytes of a file name's stem, well below the file systems' 255.
constexpr std::size_t FILE_STEM_MAX_BYTES = 200;

// The current wall-clock time, cut to whole seconds and turned into a FILETIME count; it is the
// saved time of each stored message and the stamp of a new folder list.
std::uint64_t filetime_now() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return filetime_from_unix_seconds(
        std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// A store file's error as the store reports it: a file name taken is a folder name taken, and a
// file that is no regular file is not a file of the store.
Error store_error(Error error) {
    // Every other code, and the error's detail, passes through unchanged.
    if (error.code == ErrorCode::Exists)
        error.code = ErrorCode::NameTaken;
    else if (error.code == ErrorCode::NotAFile)
        error.code = ErrorCode::NotItsFile;
    return error;
}

// Compares the last four bytes without regard to ASCII case, so "Inbox.DBX" counts too; a name
// shorter than four bytes never does.
bool ends_with_dbx(const std::string& name) {
    return name.size() >= 4 && ascii_lowered(name.substr(name.size() - 4)) == ".dbx";
}

// The length of the UTF-8 sequence at `at`, or 0 when it is not a whole valid one.
std::size_t utf8_sequence(const std::string& text, std::size_t at) {
    // Callers keep `at` below text.size(). Only the lead byte's range and the 10xxxxxx form of
    // each following byte are tested: "é" as C3 A9 gives 2, while a lone A9, or a C3 as the last
    // byte, gives 0.
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    if (length == 0 || at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80)
            return 0;
    return length;
}

bool plain_file_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // The c != '\0' test matters because strchr also finds the string's own terminating zero,
    // which would otherwise let a zero byte pass as plain.
    return std::strchr(" -_.,()+=@&'#!$%~;[]{}", c) != nullptr && c != '\0';
}

// An index text as the mail client keeps it: Windows-1252, "?" for what it cannot hold.
std::string index_text(const std::string& utf8) {
    return windows1252_from_utf8(utf8);
}

// Leaves fd at -1, so calling it again on the same variable does nothing.
void unlock(int& fd) {
    if (fd >= 0) {
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
    fd = -1;
}

// One entry of the built-in store: its id, its parent's id, its name, its message store's file
// name (empty for a container) and its special-folder kind.
struct DefaultFolder {
    std::uint32_t id;
    std::uint32_t parent;
    const char* name;
    const char* file_name;
    std::uint32_t special;
};

// A store made from nothing, as the mail client makes one.
constexpr DefaultFolder DEFAULT_FOLDERS[] = {
    {DBX_FOLDER_TOP_ID, DBX_FOLDER_NO_PARENT, "Outlook Express", "", DBX_SPECIAL_NONE},
    {1, DBX_FOLDER_TOP_ID, "Local Folders", "", DBX_SPECIAL_NONE},
    {2, 1, "Inbox", "Inbox.dbx", DBX_SPECIAL_INBOX},
    {3, 1, "Outbox", "Outbox.dbx", DBX_SPECIAL_OUTBOX},
    {4, 1, "Sent Items", "Sent Items.dbx", DBX_SPECIAL_SENT_ITEMS},
    {5, 1, "Deleted Items", "Deleted Items.dbx", DBX_SPECIAL_DELETED_ITEMS},
    {6, 1, "Drafts", "Drafts.dbx", DBX_SPECIAL_DRAFTS},
};

// One record per DEFAULT_FOLDERS entry, each marked as a local source; the two containers keep an
// empty file name, so no message store is ever made for them.
std::vector<DbxFolderRecord> default_records() {
    std::vector<DbxFolderRecord> records;
    for (const DefaultFolder& f : DEFAULT_FOLDERS) {
        DbxFolderRecord r;
        r.id = f.id;
        r.parent_id = f.parent;
        r.name = f.name;
        r.file_name = f.file_name;
        r.special = f.special;
        r.source = DBX_SOURCE_LOCAL;
        records.push_back(std::move(r));
    }
    return records;
}

// A new empty message store named `name` in the store folder, never over an existing file.
Status create_message_store(int folder_fd, const std::filesystem::path& folder,
                            const std::string& name, const std::string& folder_name) {
    // The new file's initial bytes, built for a folder of this name; any failure here or in
    // create_at is returned as it came, not through store_error.
    const auto bytes = DbxWriter(folder_name).bytes();
    if (!bytes)
        return bytes.error();
    auto edit = DbxStoreEdit::create_at(folder_fd, folder, name, *bytes, DBX_KIND_MESSAGES);
    if (!edit)
        return edit.error();
    // Committed at once, so the file is whole on disk once this returns ok.
    return (*edit)->commit();
}

// Whether `name` in the store folder is a message store holding no message: what a save that
// was stopped between making a folder's file and recording the folder leaves behind. Such a
// file is taken as the new folder's file rather than left in the way.
bool is_empty_message_store(int folder_fd, const std::filesystem::path& folder,
                            const std::string& name) {
    // A file that fails the check, is missing, or holds any object counts as not empty.
    auto contents = dbx_check_store_at(folder_fd, folder, name, DBX_KIND_MESSAGES);
    return contents && contents->objects.empty();
}

// The names of the entries of the store folder, folded to lower case.
std::unordered_set<std::string> folded_entry_names(int folder_fd) {
    // On any failure to open or list the directory the set comes back empty, so callers then see
    // no name as present; "." and ".." are in it when listing works.
    std::unordered_set<std::string> names;
    int list_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0)
        return names;
    // fdopendir takes over list_fd, so closedir closes it; only when fdopendir fails is it closed
    // by hand.
    DIR* dir = ::fdopendir(list_fd);
    if (!dir) {
        ::close(list_fd);
        return names;
    }
    while (const dirent* entry = ::readdir(dir))
        names.insert(ascii_lowered(entry->d_name));
    ::closedir(dir);
    return names;
}

// The kind of a file that is not a regular one, for messages.
const char* kind_of(mode_t mode) {
    // The link test comes first because callers stat with AT_SYMLINK_NOFOLLOW, which reports the
    // link itself.
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

// Seconds a save waits for another save into the same store to end.
constexpr int LOCK_WAIT_SECONDS = 10;

} // namespace

// XDG_DATA_HOME counts only when it is an absolute path; otherwise $HOME/.local/share, and with no
// usable HOME the temporary directory. With HOME set and no XDG_DATA_HOME the result is
// $HOME/.local/share/Quillomarent/Store.
std::filesystem::path default_local_store_folder() {
    std::filesystem::path data;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        data = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        data = std::filesystem::path(home) / ".local" / "share";
    else
        data = std::filesystem::temp_directory_path();
    return data / "Quillomarent" / "Store";
}

std::filesystem::path
local_store_folder(const std::optional<std::filesystem::path>& first_discovered_root) {
    // A discovered root that is present and not empty wins over the default.
    if (first_discovered_root && !first_discovered_root->empty())
        return *first_discovered_root;
    return default_local_store_folder();
}

// Returns the first problem found, as a short English phrase, or nothing when the name may stand
// as a message store's file. The list's own name is matched without regard to ASCII case.
std::optional<std::string> store_file_name_problem(const std::string& name) {
    if (name.empty())
        return "an empty name";
    if (name.size() > NAME_MAX)
        return "a name longer than " + std::to_string(NAME_MAX) + " bytes";
    if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos)
        return "a path, not a file name";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return "a name with control characters";
    }
    if (ascii_lowered(name) == ascii_lowered(DBX_FOLDER_LIST_FILE_NAME))
        return "the folder list's own file";
    if (dbx_is_working_copy_name(name))
        return "the name of a working copy";
    return std::nullopt;
}

// Without a local root the default folder is used. When the source file lies in the local root
// itself, the default folder is chosen instead, so the save does not go into the folder the source
// is read from. If absolute or equivalent fails, for example because the local root does not
// exist, the local root is kept.
std::filesystem::path save_store_folder(const std::optional<std::filesystem::path>& local_root,
                                        const std::filesystem::path& source_file) {
    if (!local_root || local_root->empty())
        return default_local_store_folder();
    if (!source_file.empty()) {
        std::error_code ec;
        const std::filesystem::path source_folder =
            std::filesystem::absolute(source_file, ec).parent_path();
        if (!ec && std::filesystem::equivalent(source_folder, *local_root, ec))
            return default_local_store_folder();
    }
    return *local_root;
}

// Worked case: "Work/Old Mail.dbx" loses its ".dbx", the "/" becomes "_", giving "Work_Old
// Mail.dbx"; if that is taken, "Work_Old Mail (2).dbx", then "(3)", and so on. "..**" becomes
// ".._", is trimmed to nothing, and so yields "Folder.dbx".
std::string store_file_name_for(const std::string& folder_name,
                                const std::function<bool(const std::string&)>& taken) {
    std::string source =
        ends_with_dbx(folder_name) ? folder_name.substr(0, folder_name.size() - 4) : folder_name;
    std::string stem;
    for (std::size_t i = 0; i < source.size();) {
        // Valid multi-byte UTF-8 is kept as it is; only single bytes are tested against
        // plain_file_char.
        if (const std::size_t n = utf8_sequence(source, i); n > 0) {
            stem.append(source, i, n);
            i += n;
            continue;
        }
        const char c = source[i++];
        const char out = plain_file_char(c) ? c : '_';
        // One "_" stands for a run of characters that were replaced.
        if (out == '_' && !stem.empty() && stem.back() == '_')
            continue;
        stem.push_back(out);
    }
    // No hidden files, no names that begin or end with blanks, dots or replacement marks.
    const auto first = stem.find_first_not_of(" ._");
    stem = first == std::string::npos ? std::string() : stem.substr(first);
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.' || stem.back() == '_'))
        stem.pop_back();
    // Cut by utf8_prefix to at most FILE_STEM_MAX_BYTES, leaving room for a " (n)" suffix and
    // ".dbx".
    stem.resize(utf8_prefix(stem, FILE_STEM_MAX_BYTES).size());
    if (stem.empty())
        stem = "Folder";
    std::string name = stem + ".dbx";
    // Tries counters 2 to 999; if all are taken, the last candidate is returned even though it is
    // taken, and whoever creates the file must cope with that.
    for (int n = 2; taken(name) && n < FILE_NAME_TRIES; ++n)
        name = stem + " (" + std::to_string(n) + ").dbx";
    return name;
}

// Builds the index entry for one message: subject, first sender and first recipient in
// Windows-1252, sent and received times, and flags, with the full text kept as given.
DbxStoreMessage store_message_for(std::string text, std::uint64_t saved_filetime) {
    DbxStoreMessage m;
    // The first field of each name, unfolded with its white space kept; a line that is no
    // field (an mbox "From " line before the header) is passed over.
    if (auto subject = dbx_header_field(text, "Subject"))
        m.subject = index_text(decode_header_text(*subject));
    if (auto from = dbx_header_field(text, "From")) {
        const std::vector<Mailbox> boxes = parse_mailbox_list(*from);
        if (!boxes.empty()) {
            const Mailbox& box = boxes.front();
            // A sender with no display name is shown by address, so the name column is never empty
            // when an address was parsed.
            m.sender_name = index_text(box.name.empty() ? box.address : box.name);
            m.sender_address = index_text(box.address);
        }
    }
    if (auto to = dbx_header_field(text, "To")) {
        const std::vector<Mailbox> boxes = parse_mailbox_list(*to);
        if (!boxes.empty()) {
            const Mailbox& box = boxes.front();
            m.recipient_name = index_text(box.name.empty() ? box.address : box.name);
            // The recipient's address is kept inside angle brackets, while the sender's is kept
            // bare.
            m.recipient_address = "<" + index_text(box.address) + ">";
        }
    }
    std::optional<std::int64_t> date;
    if (auto field = dbx_header_field(text, "Date"))
        date = header_date_seconds(*field);
    std::optional<std::uint64_t> received;
    if (auto field = dbx_header_field(text, "Received"))
        if (auto seconds = received_date_seconds(*field);
            seconds && *seconds > -FILETIME_UNIX_EPOCH_SECONDS)
            received = filetime_from_unix_seconds(*seconds);
    if (date && *date > -FILETIME_UNIX_EPOCH_SECONDS)
        m.sent_time = filetime_from_unix_seconds(*date);
    // Received date first, then Date, then the save time: a message with a valid Date but no
    // Received header gets date_time equal to sent_time; one with neither gets the moment of
    // saving.
    m.date_time = received ? received : m.sent_time ? m.sent_time : saved_filetime;
    m.saved_time = saved_filetime;
    // Every stored message is marked both downloaded and read.
    m.flags = DBX_MESSAGE_FLAG_DOWNLOADED | DBX_MESSAGE_FLAG_READ;
    m.text = std::move(text);
    return m;
}

// ---- StoreFolder --------------------------------------------------------------------------------

StoreFolder::~StoreFolder() {
    // The edit goes before the lock is released, so no open edit outlives the store's lock.
    m_edit.reset();
    unlock(m_lock);
}

// Empty for a container, which has no message store.
std::filesystem::path StoreFolder::file_path() const {
    if (m_record.file_name.empty())
        return {};
    return m_store.folder() / m_record.file_name;
}

// Prepares the folder for appends. A second call once the edit exists does nothing. The order
// matters: refuse a container, make the store on disk if it is still only in memory, refuse a file
// the record may not use, take the store's lock (held until close), then open the file for
// editing.
Status StoreFolder::begin() {
    Error error;
    if (m_edit)
        return ok_status();
    if (m_record.file_name.empty()) {
        error = {ErrorCode::NoMessages, std::nullopt,
                 "\"" + m_record.name + "\" holds no messages"};
        return error;
    }
    // The first write into a new store is what makes the store folder, its default files and its
    // folder list.
    if (m_store.is_new_store() && !m_store.make_store(error))
        return error;
    if (auto problem = m_store.file_problem(m_record.id)) {
        error = {ErrorCode::NotItsFile, std::nullopt, m_store.file_refusal(m_record.id, *problem)};
        return error;
    }
    // The lock stays held from the first message to close, so every append of this folder is made
    // under one lock.
    if (m_lock < 0) {
        m_lock = m_store.lock(error);
        if (m_lock < 0)
            return error;
    }
    auto edit = DbxStoreEdit::open_at(m_store.m_folder_fd, m_store.folder(), m_record.file_name,
                                      DBX_KIND_MESSAGES);
    if (!edit) {
        error = store_error(edit.error());
        // A named file that is no regular file is reported with the folder's name and file, not
        // just the file system's words.
        if (edit.error().code == ErrorCode::NotAFile)
            error.detail = m_store.file_refusal(m_record.id, "not a regular file");
        // On failure the lock goes at once, so another save is not kept waiting on a folder that
        // cannot be written.
        unlock(m_lock);
        return error;
    }
    m_edit = std::move(*edit);
    return ok_status();
}

// Appends one message, begun lazily; each gets the current time as its saved time. An empty
// message is refused, and a refused append leaves m_committed unchanged.
Status StoreFolder::commit_stream(const MessageStream& stream) {
    if (Status begun = begin(); !begun)
        return begun;
    if (stream.text().empty()) {
        return Error{ErrorCode::Io, std::nullopt, "the message is empty"};
    }
    if (Status added = m_edit->append_message(store_message_for(stream.text(), filetime_now()));
        !added)
        return store_error(added.error());
    // Counts appends so that close commits only when something was added.
    ++m_committed;
    return ok_status();
}

// With nothing appended, the edit is dropped without a commit and the file is left as it was; the
// lock is released either way, and only a commit failure is returned.
Status StoreFolder::close() {
    Status result;
    if (m_edit && m_committed > 0) {
        if (Status committed = m_edit->commit(); !committed)
            result = store_error(committed.error());
    }
    m_edit.reset();
    unlock(m_lock);
    return result;
}

// ---- StoreNamespace -----------------------------------------------------------------------------

StoreNamespace::StoreNamespace(std::filesystem::path store_folder)
    : m_folder(std::move(store_folder)) {}

// Keeping the created folder removes the aside link, so a folder made in this session stays once
// the namespace goes.
StoreNamespace::~StoreNamespace() {
    keep_created_folder();
    if (m_folder_fd >= 0)
        ::close(m_folder_fd);
}

// Drops the link to the earlier folder list, after which undo_create_folder can no longer take the
// folder back.
void StoreNamespace::keep_created_folder() {
    if (m_created && !m_created->list_aside.empty())
        ::unlinkat(m_folder_fd, m_created->list_aside.c_str(), 0);
    m_created.reset();
}

// Only the folder made last, and only while its aside link exists, can be taken back. Under the
// lock, the current folder list must still be the very file (device and inode) that stood right
// after the creation; then the aside copy is renamed over it, restoring the list as it was before.
Status StoreNamespace::undo_create_folder(std::uint32_t id) {
    Error error;
    if (!m_created || m_created->id != id || m_created->list_aside.empty()) {
        error = {ErrorCode::NotFound, std::nullopt, "the folder cannot be taken back"};
        return error;
    }
    int lock_fd = lock(error);
    if (lock_fd < 0)
        return error;
    struct stat st {};
    const bool unchanged =
        ::fstatat(m_folder_fd, DBX_FOLDER_LIST_FILE_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        static_cast<std::uint64_t>(st.st_dev) == m_created->device &&
        static_cast<std::uint64_t>(st.st_ino) == m_created->inode;
    // If another save has replaced the list since, renaming the aside copy back would lose that
    // save's change, so the folder stays.
    if (!unchanged || ::renameat(m_folder_fd, m_created->list_aside.c_str(), m_folder_fd,
                                 DBX_FOLDER_LIST_FILE_NAME) != 0) {
        error = {ErrorCode::Io, std::nullopt,
                 "the folder list changed meanwhile; the folder stays"};
        unlock(lock_fd);
        keep_created_folder();
        return error;
    }
    // The message store is removed only when this save made it; an empty store that was already
    // there and was reused stays.
    if (m_created->made_file)
        ::unlinkat(m_folder_fd, m_created->file_name.c_str(), 0);
    ::fsync(m_folder_fd);
    // The directory is synced before the lock is released, so the restored list and the removal
    // are on disk first.
    unlock(lock_fd);
    m_created.reset();
    // The in-memory records follow the restored list: the folder's record goes and the index is
    // rebuilt.
    std::erase_if(m_records, [&](const DbxFolderRecord& r) { return r.id == id; });
    index_records();
    return ok_status();
}

bool StoreNamespace::open_folder_fd(Error& error) {
    if (m_folder_fd >= 0)
        return true;
    // The store folder itself is the one the user named, links and all; every file in it is
    // reached through this descriptor from here on.
    m_folder_fd = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_folder_fd < 0) {
        // EACCES is reported as ReadOnly; every other failure as Io.
        error = {errno == EACCES ? ErrorCode::ReadOnly : ErrorCode::Io, std::nullopt,
                 "cannot open " + m_folder.string() + ": " + std::strerror(errno)};
        return false;
    }
    return true;
}

// Reads the folder list into m_records. A missing store folder or a missing list means a new
// store: the default folders are held in memory only, and nothing is written until make_store. On
// any error m_records is left as it was.
Status StoreNamespace::initialize() {
    Error error;
    // Open enumeration handles refer to the records being replaced, so they are dropped.
    m_enumerations.clear();
    const std::filesystem::path list = m_folder / DBX_FOLDER_LIST_FILE_NAME;
    auto new_store = [&] {
        m_new_store = true;
        m_records = default_records();
        index_records();
        return ok_status();
    };
    if (m_folder_fd < 0) {
        int fd = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT)
                return new_store();
            error = {errno == EACCES ? ErrorCode::ReadOnly : ErrorCode::Io, std::nullopt,
                     "cannot read " + list.string() + ": " + std::strerror(errno)};
            return error;
        }
        // The descriptor is kept, so every later access goes through the same directory.
        m_folder_fd = fd;
    }
    struct stat st {};
    // Only whether the list exists is learned here; a list entry of the wrong kind is caught by
    // the read below.
    if (::fstatat(m_folder_fd, DBX_FOLDER_LIST_FILE_NAME, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            error = {errno == EACCES ? ErrorCode::ReadOnly : ErrorCode::Io, std::nullopt,
                     "cannot read " + list.string() + ": " + std::strerror(errno)};
            return error;
        }
        return new_store();
    }
    auto records = dbx_read_folder_list_at(m_folder_fd, m_folder);
    if (!records) {
        error = store_error(records.error());
        // A list entry that is no regular file, such as a symbolic link or a folder, is reported
        // as a damaged store, naming its kind.
        if (records.error().code == ErrorCode::NotAFile)
            error = {ErrorCode::Damaged, std::nullopt,
                     list.string() + " is " + kind_of(st.st_mode) + ", not a folder list"};
        if (error.code == ErrorCode::Damaged)
            error.detail += "; the store is left as it is";
        return error;
    }
    m_new_store = false;
    m_records = std::move(*records);
    index_records();
    return ok_status();
}

// Worked case: top T, record 1 under T, record 2 under 1, record 3 under a missing id 9. The walk
// from 2 collects [2,1], meets T as 1's parent with above 0, and unwinds to depth 1 for record 1
// and 2 for record 2. Record 3's walk ends with above -1, so it is unreachable. Records 4 and 5,
// each the other's parent, meet themselves ON_PATH and both get -1.
void StoreNamespace::index_records() {
    // A folder is listed when its parents lead to the top without a cycle, within
    // STORE_FOLDER_MAX_DEPTH levels; with ids repeated, the first record of an id counts. Each
    // record is visited once: a walk up stops at the first record already placed.
    m_first_of.clear();
    m_children.clear();
    m_file_owner.clear();
    for (std::size_t i = 0; i < m_records.size(); ++i)
        m_first_of.emplace(m_records[i].id, i);
    enum : std::uint8_t { UNSEEN, ON_PATH, PLACED };
    std::vector<std::uint8_t> state(m_records.size(), UNSEEN);
    std::vector<int> depth(m_records.size(), -1);
    std::vector<std::size_t> path;
    for (std::size_t i = 0; i < m_records.size(); ++i) {
        // A later record repeating an id is never walked and stays at depth -1, so it is never
        // listed.
        if (m_first_of.at(m_records[i].id) != i || state[i] == PLACED)
            continue;
        path.clear();
        int above = -1; // the depth of the record above the last one on the path
        for (std::size_t at = i;;) {
            // A record placed by an earlier walk gives its depth, which may be -1, to everything
            // below it on this path.
            if (state[at] == PLACED) {
                above = depth[at];
                break;
            }
            if (state[at] == ON_PATH)
                break; // a cycle
            state[at] = ON_PATH;
            path.push_back(at);
            const DbxFolderRecord& r = m_records[at];
            // The top record itself ends the walk with above -1, so it gets no depth and is not
            // among the listed folders.
            if (r.id == DBX_FOLDER_TOP_ID)
                break;
            if (r.parent_id == DBX_FOLDER_TOP_ID) {
                above = 0;
                break;
            }
            auto parent = m_first_of.find(r.parent_id);
            if (parent == m_first_of.end())
                break;
            at = parent->second;
        }
        for (std::size_t k = path.size(); k-- > 0;) {
            const std::size_t at = path[k];
            // A depth of STORE_FOLDER_MAX_DEPTH is the deepest allowed; anything below it, and
            // anything hanging from an unplaced record, gets -1.
            const bool placed = above >= 0 && above < STORE_FOLDER_MAX_DEPTH &&
                                m_records[at].id != DBX_FOLDER_TOP_ID;
            depth[at] = placed ? above + 1 : -1;
            state[at] = PLACED;
            above = depth[at];
        }
    }
    m_reachable.assign(m_records.size(), false);
    for (std::size_t i = 0; i < m_records.size(); ++i) {
        if (depth[i] < 0)
            continue;
        m_reachable[i] = true;
        // Children are keyed by parent id and kept in record order; only reachable records appear,
        // so every child id resolves through find.
        m_children[m_records[i].parent_id].push_back(m_records[i].id);
        // With two reachable records naming one file (in any ASCII case), emplace keeps the first
        // as the owner; file_problem reports it to the second.
        if (!m_records[i].file_name.empty())
            m_file_owner.emplace(file_key(i), i);
    }
}

// Folded to ASCII lower case, so "Inbox.dbx" and "INBOX.DBX" map to one file.
std::string StoreNamespace::file_key(std::size_t record) const {
    return ascii_lowered(m_records[record].file_name);
}

const DbxFolderRecord* StoreNamespace::find(std::uint32_t id) const {
    auto it = m_first_of.find(id);
    if (it == m_first_of.end())
        return nullptr;
    // The top record is returned even though it is never reachable; any other unreachable or
    // unknown id gives null.
    if (m_reachable[it->second] || id == DBX_FOLDER_TOP_ID)
        return &m_records[it->second];
    return nullptr;
}

// Returns a copy, so the caller's list does not change when the index is rebuilt.
std::vector<std::uint32_t> StoreNamespace::sub_folders(std::uint32_t id) const {
    auto it = m_children.find(id);
    return it == m_children.end() ? std::vector<std::uint32_t>{} : it->second;
}

// Unknown, unreachable and container folders have no problem here. Otherwise the file name rules
// come first, then a file shared with another folder, then the entry on disk being other than a
// regular file. A file that does not exist, or a store directory not yet open, raises no problem
// here.
std::optional<std::string> StoreNamespace::file_problem(std::uint32_t id) const {
    auto it = m_first_of.find(id);
    if (it == m_first_of.end() || !m_reachable[it->second])
        return std::nullopt;
    const std::size_t index = it->second;
    const DbxFolderRecord& r = m_records[index];
    if (r.file_name.empty())
        return std::nullopt;
    if (auto problem = store_file_name_problem(r.file_name))
        return problem;
    if (auto owner = m_file_owner.find(file_key(index));
        owner != m_file_owner.end() && owner->second != index)
        return "the file of folder " + std::to_string(m_records[owner->second].id) + " too";
    struct stat st {};
    if (m_folder_fd >= 0 &&
        ::fstatat(m_folder_fd, r.file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(st.st_mode))
        return std::string(kind_of(st.st_mode));
    return std::nullopt;
}

// For an id find cannot resolve, the number stands in as the name and the file shows as ''.
std::string StoreNamespace::file_refusal(std::uint32_t id, const std::string& problem) const {
    const DbxFolderRecord* r = find(id);
    const std::string name = r ? r->name : std::to_string(id);
    const std::string file = r ? r->file_name : std::string();
    return "folder " + name + " names its file '" + file +
           "', which is not a file of this store (" + problem + ")";
}

// Walks up from the folder to just below the top and joins leaf to root: Work under Inbox under
// the top gives "Inbox/Work". An unknown or unreachable id gives an empty path.
std::string StoreNamespace::folder_path(std::uint32_t id) const {
    std::vector<const std::string*> names;
    for (const DbxFolderRecord* r = find(id); r && r->id != DBX_FOLDER_TOP_ID;
         r = find(r->parent_id)) {
        names.push_back(&r->name);
        // Caps the walk at one more name than the deepest allowed level.
        if (names.size() > static_cast<std::size_t>(STORE_FOLDER_MAX_DEPTH))
            break;
    }
    return join_folder_path(names);
}

// Reverses leaf-first names into root-first order, joined by "/"; no names give an empty string.
std::string join_folder_path(const std::vector<const std::string*>& names_from_leaf) {
    std::string path;
    for (auto it = names_from_leaf.rbegin(); it != names_from_leaf.rend(); ++it) {
        if (!path.empty())
            path += '/';
        path += **it;
    }
    return path;
}

// Returns the folder whose names, joined by "/", equal `path`; an empty path, or one matching
// nothing, gives nothing.
std::optional<std::uint32_t> StoreNamespace::find_path(std::string_view path) const {
    // Names may hold "/" themselves (a subfolder named by a file's path), so each level tries
    // the longest name that fits first.
    struct Step {
        std::uint32_t id;
        std::string_view rest;
    };
    std::vector<Step> pending = {{DBX_FOLDER_TOP_ID, path}};
    std::size_t visits = 0;
    // Depth-first with backtracking; the visit cap, four per record plus four, bounds the work on
    // names that match in many ways.
    while (!pending.empty() && visits++ < 4 * m_records.size() + 4) {
        Step step = pending.back();
        pending.pop_back();
        // Reaching the end of the path exactly at a folder ends the search; an empty path leaves
        // only the top, which is never returned.
        if (step.rest.empty())
            return step.id == DBX_FOLDER_TOP_ID ? std::nullopt : std::optional(step.id);
        std::vector<Step> next;
        auto children = m_children.find(step.id);
        if (children == m_children.end())
            continue;
        for (std::uint32_t child : children->second) {
            // Children of the top, like all listed children, are reachable, so find never returns
            // null here.
            const std::string& name = find(child)->name;
            if (step.rest == name)
                next.push_back({child, {}});
            else if (step.rest.size() > name.size() && step.rest.substr(0, name.size()) == name &&
                     step.rest[name.size()] == '/')
                next.push_back({child, step.rest.substr(name.size() + 1)});
        }
        // Longest names last on the stack, so tried first.
        std::sort(next.begin(), next.end(),
                  [](const Step& a, const Step& b) { return a.rest.size() > b.rest.size(); });
        // Worked case: children "a" and "a/b" with path "a/b/c" give rests "b/c" and "c"; sorted
        // by rest length descending, "c" is pushed last and popped first, so the longer name "a/b"
        // is tried first.
        pending.insert(pending.end(), next.begin(), next.end());
    }
    return std::nullopt;
}

// Handle 0 means no sub-folders, and no enumeration is stored for it. Otherwise the child ids are
// copied as they are now, so later folder changes do not alter this enumeration.
SubFolderHandle StoreNamespace::get_first_sub_folder(std::uint32_t folder_id, FolderProps& props) {
    Enumeration e{sub_folders(folder_id), 0};
    if (e.ids.empty())
        return 0;
    // Handles come from a counter, so a closed handle's number is not handed out again.
    const SubFolderHandle handle = m_next_handle++;
    const DbxFolderRecord* first = find(e.ids[0]);
    props = {first->id, first->name};
    e.next = 1;
    m_enumerations.emplace(handle, std::move(e));
    return handle;
}

// False past the last child or for an unknown or closed handle; the entry stays until
// get_sub_folder_close.
bool StoreNamespace::get_next_sub_folder(SubFolderHandle handle, FolderProps& props) {
    auto it = m_enumerations.find(handle);
    if (it == m_enumerations.end() || it->second.next >= it->second.ids.size())
        return false;
    const DbxFolderRecord* r = find(it->second.ids[it->second.next++]);
    props = {r->id, r->name};
    return true;
}

void StoreNamespace::get_sub_folder_close(SubFolderHandle handle) {
    m_enumerations.erase(handle);
}

// Unknown or unreachable ids are refused with NotFound; nothing on disk is touched until the
// folder's begin.
Result<std::unique_ptr<StoreFolder>> StoreNamespace::open_folder(std::uint32_t id) {
    Error error;
    const DbxFolderRecord* record = find(id);
    if (!record) {
        error = {ErrorCode::NotFound, std::nullopt,
                 "the store has no folder " + std::to_string(id)};
        return error;
    }
    return std::unique_ptr<StoreFolder>(new StoreFolder(*this, *record));
}

// Returns a descriptor that holds an exclusive flock on the store directory, to be passed to
// unlock, or -1 with `error` set. The lock is on a fresh open of the directory, so releasing it
// closes only that descriptor.
int StoreNamespace::lock(Error& error) const {
    int fd = ::openat(m_folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = {ErrorCode::Io, std::nullopt,
                 "cannot open " + m_folder.string() + ": " + std::strerror(errno)};
        return -1;
    }
    // A second save into the store waits for the first to end, for a while.
    constexpr int STEPS_PER_SECOND = 20;
    // Polls without blocking every 50 ms (1,000,000 / 20 microseconds), for up to 200 steps, about
    // ten seconds; any error other than would-block or an interruption fails at once.
    for (int step = 0; ::flock(fd, LOCK_EX | LOCK_NB) != 0; ++step) {
        if ((errno != EWOULDBLOCK && errno != EINTR) ||
            step >= LOCK_WAIT_SECONDS * STEPS_PER_SECOND) {
            ::close(fd);
            error = {ErrorCode::InUse, std::nullopt,
                     "another save is writing into " + m_folder.string()};
            return -1;
        }
        ::usleep(1000000 / STEPS_PER_SECOND);
    }
    // No other save runs now: working copies in the folder are what a save that was killed
    // left behind. A file that a folder record names is never one of them.
    std::unordered_set<std::string> named;
    // Any file name a record holds, even that of an unreachable record, is kept from the clean-up.
    for (const DbxFolderRecord& r : m_records)
        named.insert(r.file_name);
    if (m_created)
        named.insert(m_created->list_aside); // this save's own, still needed
    // Removes leftover working copies only while holding the lock, so a copy another running save
    // is using is never among them.
    dbx_clear_working_copies(
        m_folder_fd, [&](std::string_view name) { return named.count(std::string(name)) != 0; });
    return fd;
}

// Writes a store that so far exists only in memory: the directory, the default message stores and
// a folder list holding the default records. On any failure after taking the lock, the files made
// by this call are removed and nothing is left half made.
bool StoreNamespace::make_store(Error& error) {
    if (!m_new_store)
        return true;
    std::error_code ec;
    // A store folder made here gets owner-only permissions; an existing folder keeps its own.
    if (!std::filesystem::is_directory(m_folder, ec)) {
        std::filesystem::create_directories(m_folder, ec);
        if (ec) {
            error = {ec == std::errc::permission_denied || ec == std::errc::read_only_file_system
                         ? ErrorCode::ReadOnly
                         : ErrorCode::Io,
                     std::nullopt,
                     "cannot make the store folder " + m_folder.string() + ": " + ec.message()};
            return false;
        }
        std::filesystem::permissions(m_folder, std::filesystem::perms::owner_all, ec);
    }
    if (!open_folder_fd(error))
        return false;
    int lock_fd = lock(error);
    if (lock_fd < 0)
        return false;
    // A folder list made meanwhile by another save: that store is the one to use.
    struct stat st {};
    // Rechecked under the lock: if another save wrote a folder list since, that list is read
    // instead, and true comes back only if the reading leaves no new store.
    if (::fstatat(m_folder_fd, DBX_FOLDER_LIST_FILE_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        unlock(lock_fd);
        if (Status read = initialize(); !read) {
            error = read.error();
            return false;
        }
        return !m_new_store;
    }
    const std::vector<DbxFolderRecord> records = default_records();
    // A message store of an empty folder with one of the default names is what a save that
    // was stopped while making the store left: it is taken as it is. Any other file there is
    // left alone, and no store is made over it.
    std::vector<std::string> present;
    for (const DbxFolderRecord& r : records) {
        if (r.file_name.empty() ||
            ::fstatat(m_folder_fd, r.file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // An existing default file is reused only when it is a regular, empty message store;
        // anything else there stops the whole store from being made.
        if (!S_ISREG(st.st_mode) || !is_empty_message_store(m_folder_fd, m_folder, r.file_name)) {
            unlock(lock_fd);
            error = {ErrorCode::NameTaken, std::nullopt,
                     m_folder.string() + " holds " + r.file_name +
                         " but no folder list; no store is made over it"};
            return false;
        }
        present.push_back(r.file_name);
    }
    std::vector<std::string> made;
    // Removes only the files made in this call, never the reused ones, then gives up the lock.
    auto undo = [&](const Error& edit_error) {
        for (const auto& name : made)
            ::unlinkat(m_folder_fd, name.c_str(), 0);
        unlock(lock_fd);
        error = store_error(edit_error);
        return false;
    };
    for (const DbxFolderRecord& r : records) {
        if (r.file_name.empty() ||
            std::find(present.begin(), present.end(), r.file_name) != present.end())
            continue;
        if (Status created = create_message_store(m_folder_fd, m_folder, r.file_name, r.name);
            !created)
            return undo(created.error());
        made.push_back(r.file_name);
    }
    // The new list starts empty, stamped with the current time, and receives every default record,
    // containers included, before one commit.
    const std::vector<std::uint8_t> initial = dbx_new_folder_list(filetime_now());
    auto list = DbxStoreEdit::create_at(m_folder_fd, m_folder, DBX_FOLDER_LIST_FILE_NAME, initial,
                                        DBX_KIND_FOLDERS);
    if (!list)
        return undo(list.error());
    for (const DbxFolderRecord& r : records)
        if (auto added = (*list)->append_record(dbx_folder_record_fields(r), r.id); !added)
            return undo(added.error());
    if (Status committed = (*list)->commit(); !committed)
        return undo(committed.error());
    unlock(lock_fd);
    // Read back from disk after the commit, so m_records holds what the written file holds.
    auto written = dbx_read_folder_list_at(m_folder_fd, m_folder);
    if (!written) {
        error = store_error(written.error());
        return false;
    }
    m_new_store = false;
    m_records = std::move(*written);
    index_records();
    return true;
}

// Adds a sub-folder under `parent_id` and returns its new id. Under the lock for the whole call,
// the list is read again from disk, the new message store is made first and the record appended
// after, and the old list is linked aside for undo_create_folder.
Result<std::uint32_t> StoreNamespace::create_folder(std::uint32_t parent_id,
                                                    const std::string& name) {
    Error error;
    // Names are 1 to STORE_FOLDER_NAME_MAX_BYTES bytes with no zero byte; other bytes, "/"
    // included, are allowed in a folder name.
    if (name.empty() || name.size() > STORE_FOLDER_NAME_MAX_BYTES ||
        name.find('\0') != std::string::npos) {
        error = {ErrorCode::BadName, std::nullopt,
                 "a folder name holds 1 to " + std::to_string(STORE_FOLDER_NAME_MAX_BYTES) +
                     " bytes and no zero byte"};
        return error;
    }
    if (!find(parent_id)) {
        error = {ErrorCode::NotFound, std::nullopt,
                 "the store has no folder " + std::to_string(parent_id)};
        return error;
    }
    if (m_new_store && !make_store(error))
        return error;
    int lock_fd = lock(error);
    if (lock_fd < 0)
        return error;
    // Releases the lock on every return from here on.
    struct Unlock {
        int& fd;
        ~Unlock() { unlock(fd); }
    } unlock_at_end{lock_fd};

    // Opened for editing under the lock, so no other save of this program changes the list until
    // this one commits.
    auto opened =
        DbxStoreEdit::open_at(m_folder_fd, m_folder, DBX_FOLDER_LIST_FILE_NAME, DBX_KIND_FOLDERS);
    if (!opened)
        return store_error(opened.error());
    DbxStoreEdit& list = **opened;
    // The list as it is now, which another program may have changed since it was read.
    auto records = dbx_read_folder_list(list);
    if (!records)
        return store_error(records.error());
    const DbxFolderRecord* parent = nullptr;
    std::uint32_t highest = 0;
    std::unordered_set<std::string> file_names;
    bool name_taken = false;
    // The parent is the first record of its id, as in index_records. The new id is one past the
    // highest: with ids 0 to 6 in the list, the new folder gets 7.
    for (const DbxFolderRecord& r : *records) {
        if (r.id == parent_id && !parent)
            parent = &r;
        // Sibling names are compared byte for byte, so "Work" and "work" may both exist.
        if (r.parent_id == parent_id && r.name == name)
            name_taken = true;
        highest = std::max(highest, r.id);
        file_names.insert(ascii_lowered(r.file_name));
    }
    // The fresh list is adopted, so that the sibling another save made can be found from now on.
    if (name_taken) {
        // The folder as another save made it is the one to find from now on.
        m_records = std::move(*records);
        index_records();
        error = {ErrorCode::NameTaken, std::nullopt, "the folder has a subfolder \"" + name + "\""};
        return error;
    }
    if (!parent) {
        error = {ErrorCode::NotFound, std::nullopt,
                 "the store has no folder " + std::to_string(parent_id)};
        return error;
    }
    // With the highest id at DBX_INDEX_DIRECT_LIMIT - 1 or above, no folder can be added.
    if (highest + 1 >= DBX_INDEX_DIRECT_LIMIT) {
        error = {ErrorCode::TooBig, std::nullopt, "the store has no folder id left"};
        return error;
    }
    DbxFolderRecord record;
    record.id = highest + 1;
    record.parent_id = parent_id;
    record.name = name;
    record.special = DBX_SPECIAL_NONE;
    // The new folder takes its parent's source.
    record.source = parent->source;

    // The message store first, under a name no file and no record has; then the record. An
    // empty message store no record names is taken as it is (see is_empty_message_store).
    const std::unordered_set<std::string> entries = folded_entry_names(m_folder_fd);
    // A name is taken when it is the list's own, any record's file (in any ASCII case), or an
    // existing entry that is not an empty message store; an empty store no record names is free to
    // reuse.
    const auto taken = [&](const std::string& candidate) {
        const std::string lowered = ascii_lowered(candidate);
        if (lowered == ascii_lowered(DBX_FOLDER_LIST_FILE_NAME) || file_names.count(lowered) != 0)
            return true;
        return entries.count(lowered) != 0 &&
               !is_empty_message_store(m_folder_fd, m_folder, candidate);
    };
    record.file_name = store_file_name_for(name, taken);
    // True when the chosen name is already an empty message store on disk: that file is used as it
    // is and is not removed on failure or undo.
    const bool made = !is_empty_message_store(m_folder_fd, m_folder, record.file_name);
    if (made) {
        if (Status created = create_message_store(m_folder_fd, m_folder, record.file_name, name);
            !created)
            return store_error(created.error());
    }
    // The list as it is now stays reachable under a second name until the save is over, so
    // that a save which can store nothing takes its folder back (undo_create_folder).
    keep_created_folder();
    std::string aside;
    // If the aside link cannot be made, the creation cannot be taken back later.
    if (!dbx_link_aside(m_folder_fd, DBX_FOLDER_LIST_FILE_NAME, aside))
        aside.clear();
    auto object = list.append_record(dbx_folder_record_fields(record), record.id);
    Status committed = object ? list.commit() : Status(object.error());
    // On a failed append or commit, the message store made here and the aside link are removed,
    // and the list on disk is as it was.
    if (!committed) {
        if (made)
            ::unlinkat(m_folder_fd, record.file_name.c_str(), 0);
        if (!aside.empty())
            ::unlinkat(m_folder_fd, aside.c_str(), 0);
        return store_error(committed.error());
    }
    struct stat st {};
    // The list's device and inode right after the commit let undo_create_folder tell whether
    // anyone replaced it since; without them the aside link is dropped and no undo is possible.
    if (::fstatat(m_folder_fd, DBX_FOLDER_LIST_FILE_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0)
        m_created = CreatedFolder{record.id,
                                  aside,
                                  record.file_name,
                                  made,
                                  static_cast<std::uint64_t>(st.st_dev),
                                  static_cast<std::uint64_t>(st.st_ino)};
    else if (!aside.empty())
        ::unlinkat(m_folder_fd, aside.c_str(), 0);
    record.object_offset = *object;
    // The in-memory records become the fresh list plus the new record, so other saves' changes are
    // taken in too.
    m_records = std::move(*records);
    m_records.push_back(record);
    index_records();
    return record.id;
}

} // namespace quill
