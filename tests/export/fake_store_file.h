#pragma once

#include "export/library/object_library.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quill::test {

// What a fake store file received; shared with the test after the library has let go of it.
struct FakeStoreLog {
    struct FolderEntry {
        library::StoreFolderKey parent;
        std::string name;
        std::string folder_class;
    };
    std::filesystem::path path;
    std::string display_name;
    std::map<library::StoreFolderKey, FolderEntry> folders;
    // Messages in the order added, with the folder they went to; deleted ones are erased.
    std::map<library::StoreMessageKey, std::pair<library::StoreFolderKey, mapi::Message>> messages;
    bool finished = false;
    int fail_add_message_at = -1; // the n-th add_message (from 0) fails
    int add_message_calls = 0;
    // Called with the number of each add_message (from 0) before it is carried out: what another
    // process does while a row is being written.
    std::function<void(int call)> on_add_message;

    std::vector<const mapi::Message*> messages_in(library::StoreFolderKey folder) const {
        std::vector<const mapi::Message*> out;
        for (const auto& [key, entry] : messages) {
            if (entry.first == folder)
                out.push_back(&entry.second);
        }
        return out;
    }
    // The folder of that name below `parent`; 0 when there is none.
    library::StoreFolderKey folder_named(library::StoreFolderKey parent,
                                         const std::string& name) const {
        for (const auto& [key, entry] : folders) {
            if (entry.parent == parent && entry.name == name)
                return key;
        }
        return 0;
    }
};

// A store file held in memory; finish() writes a small file under the store's path so that the
// caller sees a store appear there.
class FakeStoreFile final : public library::StoreFile {
  public:
    explicit FakeStoreFile(std::shared_ptr<FakeStoreLog> log) : m_log(std::move(log)) {
        m_log->folders[ROOT] = {0, "", ""};
        m_log->folders[IPM] = {ROOT, "Top of Personal Folders", ""};
        m_log->folders[INBOX] = {IPM, "Inbox", "IPF.Note"};
        m_log->folders[DELETED] = {IPM, "Deleted Items", "IPF.Note"};
    }
    static constexpr library::StoreFolderKey ROOT = 1, IPM = 2, INBOX = 3, DELETED = 4;

    library::StoreFolderKey root_folder() const override { return ROOT; }
    library::StoreFolderKey ipm_subtree() const override { return IPM; }
    library::StoreFolderKey inbox() const override { return INBOX; }
    library::StoreFolderKey deleted_items() const override { return DELETED; }
    library::Result<library::StoreFolderKey> add_folder(library::StoreFolderKey parent,
                                                        const std::string& name,
                                                        const std::string& folder_class) override {
        library::StoreFolderKey key = 100 + m_log->folders.size();
        m_log->folders[key] = {parent, name, folder_class};
        return key;
    }
    library::Result<library::StoreMessageKey> add_message(library::StoreFolderKey folder,
                                                          const mapi::Message& message) override {
        if (m_log->on_add_message)
            m_log->on_add_message(m_log->add_message_calls);
        if (m_log->add_message_calls++ == m_log->fail_add_message_at)
            return library::Result<library::StoreMessageKey>::failure("disk full (test)");
        library::StoreMessageKey key = ++m_next_message;
        m_log->messages[key] = {folder, message};
        return key;
    }
    library::Status delete_message(library::StoreMessageKey message) override {
        if (m_log->messages.erase(message) == 0)
            return library::Status::failure("no such message");
        return library::ok_status();
    }
    library::Status empty_folder(library::StoreFolderKey folder) override {
        std::erase_if(m_log->messages,
                      [&](const auto& entry) { return entry.second.first == folder; });
        return library::ok_status();
    }
    library::Status finish() override {
        std::ofstream(m_log->path) << "store " << m_log->display_name << "\n";
        m_log->finished = true;
        return library::ok_status();
    }

  private:
    std::shared_ptr<FakeStoreLog> m_log;
    library::StoreMessageKey m_next_message = 0;
};

// Writers for a session: the fake store file (every store made is logged in `stores`) and
// MSG/RTF writers whose file holds the subject, so a test sees which message reached which file.
struct FakeWriters {
    std::vector<std::shared_ptr<FakeStoreLog>> stores;
    int fail_store_creation = 0;
    std::function<void(int call)> on_add_message; // given to every store made

    library::Writers writers() {
        library::Writers w;
        w.store = [this](const library::StoreFileTarget& target, const std::string& display_name)
            -> library::Result<std::unique_ptr<library::StoreFile>> {
            if (fail_store_creation)
                return library::Result<std::unique_ptr<library::StoreFile>>::failure(
                    "cannot create (test)");
            auto log = std::make_shared<FakeStoreLog>();
            log->path = target.path;
            log->display_name = display_name;
            log->on_add_message = on_add_message;
            stores.push_back(log);
            return std::unique_ptr<library::StoreFile>(std::make_unique<FakeStoreFile>(log));
        };
        auto subject_file = [](const char* kind) {
            return [kind](const mapi::Message& message) -> library::Result<std::string> {
                const std::string* subject = message.props.get_string(mapi::PR_SUBJECT);
                return std::string(kind) + " " + (subject ? *subject : std::string()) + "\n";
            };
        };
        w.msg = subject_file("MSG");
        w.rtf = subject_file("RTF");
        return w;
    }
};

} // namespace quill::test
