/*
 * Implements the object library on top of a StoreFile writer. A Session owns its writers and every
 * Store it opens. A Store keeps a vector of folder records that Folder handles (store pointer plus
 * index) point into, seeded with four standard folders. A MailItem holds its own MAPI message,
 * which import fills and save writes through the StoreFile, keeping the returned key so that a
 * later save or remove deletes the earlier copy first. Each change checks that the store is not
 * closed; stores stay owned by the session after closing, so handles taken earlier keep working
 * until the session goes.
 */
#include "export/library/object_library.h"

#include "export/library/message_import.h"
#include "export/new_file.h"
#include "export/safe_name.h"

namespace quill::library {

namespace {

constexpr const char* LIBRARY_NAME = "Quillomarent object library 1.0";

// symlink_status makes a symlink, even a dangling one, count as existing; with the error_code
// overload, a path that cannot be examined reports false instead of throwing.
bool exists_no_follow(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

} // namespace

// ---- Folder

Result<Folder> Folder::parent() const {
    if (!m_store)
        return Result<Folder>::failure("no folder", ErrorCode::Invalid);
    // Only record 0, the root, is built without a parent, so every folder added later has one.
    const auto& parent = m_store->m_folders[m_index].parent;
    if (!parent)
        return Result<Folder>::failure("the root folder has no parent", ErrorCode::NotFound);
    return Folder(m_store, *parent);
}

std::vector<Folder> Folder::subfolders() const {
    std::vector<Folder> out;
    if (!m_store)
        return out;
    // A linear scan over all records, returned in creation order; for the IPM subtree (index 1)
    // that is Inbox, Deleted Items, then any added subfolders.
    for (std::size_t i = 0; i < m_store->m_folders.size(); ++i) {
        if (m_store->m_folders[i].parent == m_index)
            out.push_back(Folder(m_store, i));
    }
    return out;
}

Result<Folder> Folder::add_subfolder(const std::string& name,
                                     const std::string& folder_class) const {
    if (!m_store)
        return Result<Folder>::failure("no folder", ErrorCode::Invalid);
    if (Status open = m_store->check_open(); !open)
        return open.error();
    if (name.empty())
        return Result<Folder>::failure("a folder needs a name", ErrorCode::BadName);
    // Only direct children are compared, byte for byte, so "Inbox" and "inbox" may sit side by
    // side.
    for (const Folder& sibling : subfolders()) {
        if (sibling.name() == name)
            return Result<Folder>::failure("a folder of that name exists", ErrorCode::NameTaken);
    }
    // The file is asked first and the record is pushed only after it returns a key, so a failure
    // leaves m_folders unchanged; the new folder's index is then size() - 1.
    auto key = m_store->m_file->add_folder(m_store->m_folders[m_index].key, name, folder_class);
    if (!key)
        return key.error();
    m_store->m_folders.push_back({name, folder_class, m_index, *key});
    return Folder(m_store, m_store->m_folders.size() - 1);
}

Result<MailItem> Folder::add_item() const {
    if (!m_store)
        return Result<MailItem>::failure("no folder", ErrorCode::Invalid);
    if (Status open = m_store->check_open(); !open)
        return open.error();
    // The item exists only in memory until save(); nothing in the file changes here.
    return MailItem(*this);
}

Status Folder::empty() const {
    if (!m_store)
        return Status::failure("no folder", ErrorCode::Invalid);
    if (Status open = m_store->check_open(); !open)
        return open;
    // Only the file is changed; MailItems saved earlier still hold their now stale message keys.
    return m_store->m_file->empty_folder(m_store->m_folders[m_index].key);
}

std::string Folder::name() const {
    return m_store ? m_store->m_folders[m_index].name : std::string();
}

std::string Folder::folder_class() const {
    return m_store ? m_store->m_folders[m_index].folder_class : std::string();
}

// ---- Attachment

std::string Attachment::file_name() const {
    // Takes the first non-empty name in the order long file name, short file name, display name,
    // and returns an empty string when all three are missing or empty.
    for (std::uint32_t tag :
         {mapi::PR_ATTACH_LONG_FILENAME, mapi::PR_ATTACH_FILENAME, mapi::PR_DISPLAY_NAME}) {
        const std::string* name = m_attachment->props.get_string(tag);
        if (name && !name->empty())
            return *name;
    }
    return {};
}

const std::string& Attachment::data() const {
    // A static empty string, so that the returned reference stays valid when the attachment
    // carries no data.
    static const std::string none;
    const std::string* data = m_attachment->props.get_string(mapi::PR_ATTACH_DATA_BIN);
    return data ? *data : none;
}

Status Attachment::save_as_file(const std::filesystem::path& path) const {
    return write_new_file(path, data());
}

Result<std::filesystem::path>
Attachment::save_in_folder(const std::filesystem::path& folder) const {
    return write_unique_file(folder, file_name(), data());
}

// ---- MailItem

Status MailItem::import(const std::filesystem::path& path, std::int32_t format) {
    if (format != IMPORT_FORMAT_INTERNET_MESSAGE)
        return Status::failure("unknown import format " + std::to_string(format),
                               ErrorCode::Invalid);
    auto imported = import_internet_message_file(path);
    if (!imported)
        return imported.error();
    // The imported message replaces the whole current one, attachments included.
    m_message = std::move(*imported);
    return ok_status();
}

mapi::Message MailItem::message() const {
    mapi::Message out = m_message;
    // A message without flags starts as read; only the unsent bit follows m_sent. For example, no
    // flags and not sent gives MSGFLAG_READ | MSGFLAG_UNSENT.
    std::int32_t flags = out.props.get_int32(mapi::PR_MESSAGE_FLAGS).value_or(mapi::MSGFLAG_READ);
    if (m_sent)
        flags &= ~mapi::MSGFLAG_UNSENT;
    else
        flags |= mapi::MSGFLAG_UNSENT;
    out.props.set_int32(mapi::PR_MESSAGE_FLAGS, flags);
    // A message class that is already set, such as one from an import, is kept.
    if (!out.props.find(mapi::PR_MESSAGE_CLASS))
        out.props.set_string(mapi::PR_MESSAGE_CLASS, "IPM.Note");
    return out;
}

Status MailItem::save() {
    if (m_removed)
        return Status::failure("the message was deleted", ErrorCode::Invalid);
    Store* store = m_folder.m_store;
    if (!store)
        return Status::failure("no folder", ErrorCode::Invalid);
    if (Status open = store->check_open(); !open)
        return open;
    // The earlier copy is deleted before the new one is added. If that delete fails, nothing is
    // added and m_saved still names the old copy. If the add below fails, m_saved is already empty
    // and the item is in no store.
    if (m_saved) {
        if (Status removed = store->m_file->delete_message(*m_saved); !removed)
            return removed;
        m_saved.reset();
    }
    auto key = store->m_file->add_message(store->m_folders[m_folder.m_index].key, message());
    if (!key)
        return key.error();
    m_saved = *key;
    return ok_status();
}

Result<std::string> MailItem::file_bytes(std::int32_t format) const {
    using Bytes = Result<std::string>;
    if (m_removed)
        return Bytes::failure("the message was deleted", ErrorCode::Invalid);
    const Store* store = m_folder.m_store;
    if (!store)
        return Bytes::failure("no folder", ErrorCode::Invalid);
    const Writers& writers = store->m_session.writers();
    const MessageFileWriter* writer = nullptr;
    if (format == SAVE_AS_MSG)
        writer = &writers.msg;
    else if (format == SAVE_AS_RTF)
        writer = &writers.rtf;
    else
        return Bytes::failure("unknown save format " + std::to_string(format), ErrorCode::Invalid);
    // An empty std::function stands for a writer that this build lacks.
    if (!*writer)
        return Bytes::failure(format == SAVE_AS_MSG ? "no MSG writer in this build"
                                                    : "no RTF writer in this build",
                              ErrorCode::Unsupported);
    return (*writer)(message());
}

Status MailItem::save_as(const std::filesystem::path& path, std::int32_t format) const {
    auto bytes = file_bytes(format);
    if (!bytes)
        return bytes.error();
    // A file already at the path, even a symlink, is reported as Exists.
    if (exists_no_follow(path))
        return Status::failure("the file exists", ErrorCode::Exists);
    return write_new_file(path, *bytes);
}

Status MailItem::remove(std::int32_t mode) {
    if (mode != DELETE_PERMANENTLY)
        return Status::failure("unknown delete mode " + std::to_string(mode), ErrorCode::Invalid);
    if (m_removed)
        return Status::failure("the message was deleted", ErrorCode::Invalid);
    // An item that was never saved has nothing in the file, so it is only marked removed; m_saved
    // is set only by a save that had a store.
    if (m_saved) {
        Store* store = m_folder.m_store;
        if (Status open = store->check_open(); !open)
            return open;
        if (Status removed = store->m_file->delete_message(*m_saved); !removed)
            return removed;
        m_saved.reset();
    }
    m_removed = true;
    return ok_status();
}

Result<Attachment> MailItem::attachment(std::size_t number) const {
    // Numbers count from 1, so 0 and anything past the count fail; number 1 is index 0.
    if (number < 1 || number > m_message.attachments.size())
        return Result<Attachment>::failure("no attachment " + std::to_string(number),
                                           ErrorCode::NotFound);
    return Attachment(m_message.attachments[number - 1]);
}

// ---- Store

Store::Store(Session& session, std::filesystem::path path, std::string display_name,
             std::unique_ptr<StoreFile> file)
    : m_session(session), m_path(std::move(path)), m_display_name(std::move(display_name)),
      m_file(std::move(file)) {
    // This order fixes the indices that default_folder uses (2 for Inbox, 3 for Deleted Items) and
    // the parent indices given here.
    m_folders.push_back({"", "", std::nullopt, m_file->root_folder()});
    m_folders.push_back({"Top of Personal Folders", "", 0, m_file->ipm_subtree()});
    m_folders.push_back({"Inbox", "IPF.Note", 1, m_file->inbox()});
    m_folders.push_back({"Deleted Items", "IPF.Note", 1, m_file->deleted_items()});
}

Store::~Store() = default;

Status Store::check_open() const {
    return m_closed ? Status::failure("the store is closed", ErrorCode::Invalid) : ok_status();
}

Result<Folder> Store::default_folder(std::int32_t kind) {
    if (Status open = check_open(); !open)
        return open.error();
    if (kind == FOLDER_KIND_INBOX)
        return Folder(this, 2);
    if (kind == FOLDER_KIND_DELETED_ITEMS)
        return Folder(this, 3);
    return Result<Folder>::failure("unknown default folder " + std::to_string(kind),
                                   ErrorCode::Invalid);
}

Status Store::close() {
    // Closing is done once: m_closed is set before finish(), so a failed finish is not retried,
    // and a second call returns success.
    if (m_closed)
        return ok_status();
    m_closed = true;
    Status finished = m_file->finish();
    // The path changes only when finish succeeded and the writer reports a name other than the
    // target's.
    if (finished && !m_file->finished_path().empty())
        m_path = m_file->finished_path();
    return finished;
}

// ---- Session

Session::Session(Writers writers) : m_writers(std::move(writers)) {}

Session::~Session() {
    // Nobody is left to hear a failure here; an export that cares calls log_off() itself.
    static_cast<void>(log_off());
}

std::string Session::probe() const {
    return LIBRARY_NAME;
}

Result<Store*> Session::open_store_file(const std::filesystem::path& path,
                                        std::optional<std::string> display_name) {
    return open_store_file(StoreFileTarget{path, -1, {}}, std::move(display_name));
}

Result<Store*> Session::open_store_file(const StoreFileTarget& target,
                                        std::optional<std::string> display_name) {
    const std::filesystem::path& path = target.path;
    if (!m_writers.store)
        return Result<Store*>::failure("no store file writer in this build",
                                       ErrorCode::Unsupported);
    if (path.empty())
        return Result<Store*>::failure("no store path", ErrorCode::Invalid);
    // With a folder descriptor given, the existence check is left to the writer inside that
    // folder; with -1 the path itself is checked here.
    if (target.folder_fd < 0 && exists_no_follow(path))
        return Result<Store*>::failure("the store file exists; the library makes new stores only",
                                       ErrorCode::Exists);
    // For example, a path ending in "mail.pst" gives the display name "mail.pst".
    std::string name = display_name ? *display_name : path.filename().string();
    auto file = m_writers.store(target, name);
    if (!file)
        return file.error();
    // A success that holds a null StoreFile still counts as a failure.
    if (!*file)
        return Result<Store*>::failure("the store file could not be made");
    m_stores.push_back(
        std::unique_ptr<Store>(new Store(*this, path, std::move(name), std::move(*file))));
    return m_stores.back().get();
}

Result<Folder> Session::default_folder(std::int32_t kind) {
    if (m_stores.empty())
        return Result<Folder>::failure("no store is open", ErrorCode::Invalid);
    // The store opened last is used even after it is closed; check_open then makes the call fail.
    return m_stores.back()->default_folder(kind);
}

Status Session::log_off() {
    Status first = ok_status();
    // Stores are closed in the order they were opened; a store that is already closed reports
    // success.
    for (auto& store : m_stores) {
        Status closed = store->close();
        if (!closed && first)
            first = closed;
    }
    // The stores stay (closed) until the session goes, so that handles into them fail cleanly.
    return first;
}

} // namespace quill::library
