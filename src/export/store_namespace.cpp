#include "export/store_namespace.h"

#include "engine/ascii.h"
#include "engine/dbx_file.h"
#include "engine/dbx_info_object.h"
#include "engine/dbx_layout.h"
#include "engine/dbx_writer.h"
#include "headers/charset.h"
#include "headers/header_fields.h"
#include "headers/mime_header.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill {

namespace {

// Seconds from 1601-01-01 to 1970-01-01, and FILETIME units per second.
constexpr std::int64_t FILETIME_EPOCH_SECONDS = 11644473600;
constexpr std::int64_t FILETIME_PER_SECOND = 10000000;
// Tries at a free file name before giving up.
constexpr int FILE_NAME_TRIES = 1000;
// Bytes of a file name's stem, well below the file systems' 255.
constexpr std::size_t FILE_STEM_MAX_BYTES = 200;

std::uint64_t filetime_of(std::int64_t unix_seconds) {
    return static_cast<std::uint64_t>(unix_seconds + FILETIME_EPOCH_SECONDS) *
           static_cast<std::uint64_t>(FILETIME_PER_SECOND);
}

std::uint64_t filetime_now() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return filetime_of(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

StoreErrorCode store_code(DbxEditErrorCode code) {
    switch (code) {
    case DbxEditErrorCode::ReadOnly:
        return StoreErrorCode::ReadOnly;
    case DbxEditErrorCode::Damaged:
        return StoreErrorCode::Damaged;
    case DbxEditErrorCode::Exists:
        return StoreErrorCode::NameTaken;
    case DbxEditErrorCode::TooBig:
        return StoreErrorCode::TooBig;
    case DbxEditErrorCode::Io:
        break;
    }
    return StoreErrorCode::Io;
}

StoreError store_error(const DbxEditError& error) {
    return {store_code(error.code), error.detail};
}

bool ends_with_dbx(const std::string& name) {
    return name.size() >= 4 && ascii_lowered(name.substr(name.size() - 4)) == ".dbx";
}

// The length of the UTF-8 sequence at `at`, or 0 when it is not a whole valid one.
std::size_t utf8_sequence(const std::string& text, std::size_t at) {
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
    return std::strchr(" -_.,()+=@&'#!$%~;[]{}", c) != nullptr && c != '\0';
}

// An index text as the mail client keeps it: Windows-1252, "?" for what it cannot hold.
std::string index_text(const std::string& utf8) {
    return windows1252_from_utf8(utf8);
}

int open_folder_fd(const std::filesystem::path& folder) {
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void unlock(int& fd) {
    if (fd >= 0) {
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
    fd = -1;
}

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

// A new empty message store at `path`, never over an existing file.
bool create_message_store(const std::filesystem::path& path, const std::string& folder_name,
                          DbxEditError& error) {
    const std::vector<std::uint8_t> bytes = DbxWriter(folder_name).bytes();
    auto edit = DbxStoreEdit::create(path, bytes, DBX_KIND_MESSAGES, error);
    return edit && edit->commit(error);
}

} // namespace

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
    if (first_discovered_root && !first_discovered_root->empty())
        return *first_discovered_root;
    return default_local_store_folder();
}

std::string store_file_name_for(const std::string& folder_name,
                                const std::function<bool(const std::string&)>& taken) {
    std::string source =
        ends_with_dbx(folder_name) ? folder_name.substr(0, folder_name.size() - 4) : folder_name;
    std::string stem;
    for (std::size_t i = 0; i < source.size();) {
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
    if (stem.size() > FILE_STEM_MAX_BYTES) {
        std::size_t cut = FILE_STEM_MAX_BYTES;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80)
            --cut;
        stem.resize(cut);
    }
    if (stem.empty())
        stem = "Folder";
    std::string name = stem + ".dbx";
    for (int n = 2; taken(name) && n < FILE_NAME_TRIES; ++n)
        name = stem + " (" + std::to_string(n) + ").dbx";
    return name;
}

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
            m.sender_name = index_text(box.name.empty() ? box.address : box.name);
            m.sender_address = index_text(box.address);
        }
    }
    if (auto to = dbx_header_field(text, "To")) {
        const std::vector<Mailbox> boxes = parse_mailbox_list(*to);
        if (!boxes.empty()) {
            const Mailbox& box = boxes.front();
            m.recipient_name = index_text(box.name.empty() ? box.address : box.name);
            m.recipient_address = "<" + index_text(box.address) + ">";
        }
    }
    std::optional<std::int64_t> date;
    if (auto field = dbx_header_field(text, "Date"))
        date = header_date_seconds(*field);
    std::optional<std::uint64_t> received;
    if (auto field = dbx_header_field(text, "Received"))
        if (auto seconds = received_date_seconds(*field);
            seconds && *seconds > -FILETIME_EPOCH_SECONDS)
            received = filetime_of(*seconds);
    if (date && *date > -FILETIME_EPOCH_SECONDS)
        m.sent_time = filetime_of(*date);
    m.date_time = received ? received : m.sent_time ? m.sent_time : saved_filetime;
    m.saved_time = saved_filetime;
    m.flags = DBX_MESSAGE_FLAG_DOWNLOADED | DBX_MESSAGE_FLAG_READ;
    m.text = std::move(text);
    return m;
}

// ---- StoreFolder --------------------------------------------------------------------------------

StoreFolder::~StoreFolder() {
    m_edit.reset();
    unlock(m_lock);
}

std::filesystem::path StoreFolder::file_path() const {
    if (m_record.file_name.empty())
        return {};
    return m_store.folder() / m_record.file_name;
}

bool StoreFolder::begin(StoreError& error) {
    if (m_edit)
        return true;
    if (m_record.file_name.empty()) {
        error = {StoreErrorCode::NoMessages, "\"" + m_record.name + "\" holds no messages"};
        return false;
    }
    if (m_store.is_new_store() && !m_store.make_store(error))
        return false;
    if (m_lock < 0) {
        m_lock = m_store.lock(error);
        if (m_lock < 0)
            return false;
    }
    DbxEditError edit_error;
    m_edit = DbxStoreEdit::open(file_path(), DBX_KIND_MESSAGES, edit_error);
    if (!m_edit) {
        error = store_error(edit_error);
        unlock(m_lock);
        return false;
    }
    return true;
}

bool StoreFolder::commit_stream(const MessageStream& stream, StoreError& error) {
    if (!begin(error))
        return false;
    if (stream.text().empty()) {
        error = {StoreErrorCode::Io, "the message is empty"};
        return false;
    }
    DbxEditError edit_error;
    if (!m_edit->append_message(store_message_for(stream.text(), filetime_now()), edit_error)) {
        error = store_error(edit_error);
        return false;
    }
    ++m_committed;
    return true;
}

bool StoreFolder::close(StoreError& error) {
    bool ok = true;
    if (m_edit && m_committed > 0) {
        DbxEditError edit_error;
        ok = m_edit->commit(edit_error);
        if (!ok)
            error = store_error(edit_error);
    }
    m_edit.reset();
    unlock(m_lock);
    return ok;
}

// ---- StoreNamespace -----------------------------------------------------------------------------

StoreNamespace::StoreNamespace(std::filesystem::path store_folder)
    : m_folder(std::move(store_folder)) {}

StoreNamespace::~StoreNamespace() = default;

bool StoreNamespace::initialize(StoreError& error) {
    m_enumerations.clear();
    const std::filesystem::path list = m_folder / DBX_FOLDER_LIST_FILE_NAME;
    struct stat st {};
    if (::lstat(list.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            error = {errno == EACCES ? StoreErrorCode::ReadOnly : StoreErrorCode::Io,
                     "cannot read " + list.string() + ": " + std::strerror(errno)};
            return false;
        }
        m_new_store = true;
        m_records = default_records();
        index_records();
        return true;
    }
    DbxEditError edit_error;
    auto records = dbx_read_folder_list(list, edit_error);
    if (!records) {
        error = store_error(edit_error);
        if (edit_error.code == DbxEditErrorCode::Damaged)
            error.detail += "; the store is left as it is";
        return false;
    }
    m_new_store = false;
    m_records = std::move(*records);
    index_records();
    return true;
}

void StoreNamespace::index_records() {
    // A folder is listed when its parents lead to the top without a cycle; with ids repeated,
    // the first record of an id counts.
    std::map<std::uint32_t, std::size_t> first_of;
    for (std::size_t i = 0; i < m_records.size(); ++i)
        first_of.emplace(m_records[i].id, i);
    m_reachable.assign(m_records.size(), false);
    for (std::size_t i = 0; i < m_records.size(); ++i) {
        if (first_of.at(m_records[i].id) != i)
            continue;
        std::uint32_t at = m_records[i].parent_id;
        bool reaches = m_records[i].id != DBX_FOLDER_TOP_ID;
        for (std::size_t steps = 0; reaches && at != DBX_FOLDER_TOP_ID; ++steps) {
            auto parent = first_of.find(at);
            if (parent == first_of.end() || steps > m_records.size()) {
                reaches = false;
                break;
            }
            at = m_records[parent->second].parent_id;
        }
        m_reachable[i] = reaches;
    }
}

const DbxFolderRecord* StoreNamespace::find(std::uint32_t id) const {
    for (std::size_t i = 0; i < m_records.size(); ++i)
        if (m_records[i].id == id && (m_reachable[i] || id == DBX_FOLDER_TOP_ID))
            return &m_records[i];
    return nullptr;
}

std::vector<std::uint32_t> StoreNamespace::sub_folders(std::uint32_t id) const {
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < m_records.size(); ++i)
        if (m_reachable[i] && m_records[i].parent_id == id)
            ids.push_back(m_records[i].id);
    return ids;
}

std::string StoreNamespace::folder_path(std::uint32_t id) const {
    std::vector<const std::string*> names;
    for (const DbxFolderRecord* r = find(id); r && r->id != DBX_FOLDER_TOP_ID;
         r = find(r->parent_id)) {
        names.push_back(&r->name);
        if (names.size() > m_records.size())
            break;
    }
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!path.empty())
            path += '/';
        path += **it;
    }
    return path;
}

std::optional<std::uint32_t> StoreNamespace::find_path(std::string_view path) const {
    // Names may hold "/" themselves (a subfolder named by a file's path), so each level tries
    // the longest name that fits first.
    struct Step {
        std::uint32_t id;
        std::string_view rest;
    };
    std::vector<Step> pending = {{DBX_FOLDER_TOP_ID, path}};
    std::size_t visits = 0;
    while (!pending.empty() && visits++ < 4 * m_records.size() + 4) {
        Step step = pending.back();
        pending.pop_back();
        if (step.rest.empty())
            return step.id == DBX_FOLDER_TOP_ID ? std::nullopt : std::optional(step.id);
        std::vector<Step> next;
        for (std::uint32_t child : sub_folders(step.id)) {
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
        pending.insert(pending.end(), next.begin(), next.end());
    }
    return std::nullopt;
}

SubFolderHandle StoreNamespace::get_first_sub_folder(std::uint32_t folder_id, FolderProps& props) {
    Enumeration e{sub_folders(folder_id), 0};
    if (e.ids.empty())
        return 0;
    const SubFolderHandle handle = m_next_handle++;
    const DbxFolderRecord* first = find(e.ids[0]);
    props = {first->id, first->name};
    e.next = 1;
    m_enumerations.emplace(handle, std::move(e));
    return handle;
}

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

std::unique_ptr<StoreFolder> StoreNamespace::open_folder(std::uint32_t id, StoreError& error) {
    const DbxFolderRecord* record = find(id);
    if (!record) {
        error = {StoreErrorCode::NotFound, "the store has no folder " + std::to_string(id)};
        return nullptr;
    }
    return std::unique_ptr<StoreFolder>(new StoreFolder(*this, *record));
}

int StoreNamespace::lock(StoreError& error) const {
    int fd = open_folder_fd(m_folder);
    if (fd < 0) {
        error = {StoreErrorCode::Io,
                 "cannot open " + m_folder.string() + ": " + std::strerror(errno)};
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        error = {StoreErrorCode::InUse, "another save is writing into " + m_folder.string()};
        return -1;
    }
    return fd;
}

bool StoreNamespace::make_store(StoreError& error) {
    if (!m_new_store)
        return true;
    std::error_code ec;
    if (!std::filesystem::is_directory(m_folder, ec)) {
        std::filesystem::create_directories(m_folder, ec);
        if (ec) {
            error = {ec == std::errc::permission_denied || ec == std::errc::read_only_file_system
                         ? StoreErrorCode::ReadOnly
                         : StoreErrorCode::Io,
                     "cannot make the store folder " + m_folder.string() + ": " + ec.message()};
            return false;
        }
        std::filesystem::permissions(m_folder, std::filesystem::perms::owner_all, ec);
    }
    int lock_fd = lock(error);
    if (lock_fd < 0)
        return false;
    const std::vector<DbxFolderRecord> records = default_records();
    for (const DbxFolderRecord& r : records) {
        if (!r.file_name.empty() && std::filesystem::exists(m_folder / r.file_name, ec)) {
            unlock(lock_fd);
            error = {StoreErrorCode::NameTaken,
                     m_folder.string() + " holds " + r.file_name +
                         " but no folder list; no store is made over it"};
            return false;
        }
    }
    std::vector<std::filesystem::path> made;
    auto undo = [&](const DbxEditError& edit_error) {
        for (const auto& path : made)
            ::unlink(path.c_str());
        unlock(lock_fd);
        error = store_error(edit_error);
        return false;
    };
    DbxEditError edit_error;
    for (const DbxFolderRecord& r : records) {
        if (r.file_name.empty())
            continue;
        if (!create_message_store(m_folder / r.file_name, r.name, edit_error))
            return undo(edit_error);
        made.push_back(m_folder / r.file_name);
    }
    const std::vector<std::uint8_t> initial = dbx_new_folder_list(filetime_now());
    auto list = DbxStoreEdit::create(m_folder / DBX_FOLDER_LIST_FILE_NAME, initial,
                                     DBX_KIND_FOLDERS, edit_error);
    if (!list)
        return undo(edit_error);
    for (const DbxFolderRecord& r : records)
        if (!list->append_record(dbx_folder_record_fields(r), r.id, edit_error))
            return undo(edit_error);
    if (!list->commit(edit_error))
        return undo(edit_error);
    unlock(lock_fd);
    auto written = dbx_read_folder_list(m_folder / DBX_FOLDER_LIST_FILE_NAME, edit_error);
    if (!written) {
        error = store_error(edit_error);
        return false;
    }
    m_new_store = false;
    m_records = std::move(*written);
    index_records();
    return true;
}

std::optional<std::uint32_t>
StoreNamespace::create_folder(std::uint32_t parent_id, const std::string& name, StoreError& error) {
    if (name.empty() || name.size() > STORE_FOLDER_NAME_MAX_BYTES ||
        name.find('\0') != std::string::npos) {
        error = {StoreErrorCode::BadName, "a folder name holds 1 to 255 bytes and no zero byte"};
        return std::nullopt;
    }
    if (!find(parent_id)) {
        error = {StoreErrorCode::NotFound, "the store has no folder " + std::to_string(parent_id)};
        return std::nullopt;
    }
    if (m_new_store && !make_store(error))
        return std::nullopt;
    int lock_fd = lock(error);
    if (lock_fd < 0)
        return std::nullopt;
    struct Unlock {
        int& fd;
        ~Unlock() { unlock(fd); }
    } unlock_at_end{lock_fd};

    DbxEditError edit_error;
    const std::filesystem::path list_path = m_folder / DBX_FOLDER_LIST_FILE_NAME;
    auto list = DbxStoreEdit::open(list_path, DBX_KIND_FOLDERS, edit_error);
    if (!list) {
        error = store_error(edit_error);
        return std::nullopt;
    }
    // The list as it is now, which another program may have changed since it was read.
    auto records = dbx_read_folder_list(*list, edit_error);
    if (!records) {
        error = store_error(edit_error);
        return std::nullopt;
    }
    const DbxFolderRecord* parent = nullptr;
    std::uint32_t highest = 0;
    std::vector<std::string> file_names;
    for (const DbxFolderRecord& r : *records) {
        if (r.id == parent_id && !parent)
            parent = &r;
        if (r.parent_id == parent_id && r.name == name) {
            error = {StoreErrorCode::NameTaken, "the folder has a subfolder \"" + name + "\""};
            return std::nullopt;
        }
        highest = std::max(highest, r.id);
        file_names.push_back(ascii_lowered(r.file_name));
    }
    if (!parent) {
        error = {StoreErrorCode::NotFound, "the store has no folder " + std::to_string(parent_id)};
        return std::nullopt;
    }
    if (highest + 1 >= DBX_INDEX_DIRECT_LIMIT) {
        error = {StoreErrorCode::TooBig, "the store has no folder id left"};
        return std::nullopt;
    }
    DbxFolderRecord record;
    record.id = highest + 1;
    record.parent_id = parent_id;
    record.name = name;
    record.special = DBX_SPECIAL_NONE;
    record.source = parent->source;

    // The message store first, under a name no file and no record has; then the record.
    const auto taken = [&](const std::string& candidate) {
        const std::string lowered = ascii_lowered(candidate);
        if (lowered == ascii_lowered(DBX_FOLDER_LIST_FILE_NAME) ||
            std::find(file_names.begin(), file_names.end(), lowered) != file_names.end())
            return true;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder, ec))
            if (ascii_lowered(entry.path().filename().string()) == lowered)
                return true;
        return false;
    };
    record.file_name = store_file_name_for(name, taken);
    if (!create_message_store(m_folder / record.file_name, name, edit_error)) {
        error = store_error(edit_error);
        return std::nullopt;
    }
    auto object = list->append_record(dbx_folder_record_fields(record), record.id, edit_error);
    if (!object || !list->commit(edit_error)) {
        ::unlink((m_folder / record.file_name).c_str());
        error = store_error(edit_error);
        return std::nullopt;
    }
    record.object_offset = *object;
    m_records = std::move(*records);
    m_records.push_back(record);
    index_records();
    return record.id;
}

} // namespace quill
