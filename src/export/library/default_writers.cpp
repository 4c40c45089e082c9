/*
 * Builds the default writer set for the formats made through the object library. Store files come
 * from the PST writer, and MSG and RTF bytes come from their own free functions. PstStoreFile
 * adapts pst::PstWriter to the StoreFile interface. It casts store keys to and from the writer's
 * folder and message ids, and passes the writer's errors through unchanged. The store factory
 * places a new PstWriter by the target's path, folder descriptor and next name, then wraps it so
 * callers see only StoreFile.
 */
#include "export/library/object_library.h"
#include "export/msg/msg_writer.h"
#include "export/pst/pst_writer.h"
#include "export/rtf/rtf_writer.h"

namespace quill::library {

namespace {

// A store file made by the PST writer.
class PstStoreFile final : public StoreFile {
  public:
    // Takes sole ownership of the writer; every member dereferences it without a check, so it must
    // not be null.
    explicit PstStoreFile(std::unique_ptr<pst::PstWriter> writer) : m_writer(std::move(writer)) {}

    StoreFolderKey root_folder() const override { return m_writer->root_folder(); }
    StoreFolderKey ipm_subtree() const override { return m_writer->ipm_subtree(); }
    StoreFolderKey inbox() const override { return m_writer->inbox(); }
    StoreFolderKey deleted_items() const override { return m_writer->deleted_items(); }

    // The parent key is cast straight back to a pst::FolderId, so it must be one this same store
    // handed out. A failure returns the writer's error, and a success wraps the new id as a key.
    Result<StoreFolderKey> add_folder(StoreFolderKey parent, const std::string& name,
                                      const std::string& folder_class) override {
        auto id = m_writer->add_folder(static_cast<pst::FolderId>(parent), name, folder_class);
        if (!id)
            return id.error();
        return StoreFolderKey{*id};
    }
    Result<StoreMessageKey> add_message(StoreFolderKey folder,
                                        const mapi::Message& message) override {
        auto id = m_writer->add_message(static_cast<pst::FolderId>(folder), message);
        if (!id)
            return id.error();
        return StoreMessageKey{*id};
    }
    Status delete_message(StoreMessageKey message) override {
        return m_writer->delete_message(static_cast<pst::MessageId>(message));
    }
    Status empty_folder(StoreFolderKey folder) override {
        return m_writer->empty_folder(static_cast<pst::FolderId>(folder));
    }
    Status finish() override { return m_writer->finish(); }
    std::filesystem::path finished_path() const override { return m_writer->final_path(); }

  private:
    std::unique_ptr<pst::PstWriter> m_writer;
};

} // namespace

Writers default_writers() {
    Writers writers;
    // The lambda captures nothing, so the Writers it goes into stays usable after default_writers
    // returns.
    writers.store = [](const StoreFileTarget& target,
                       const std::string& display_name) -> Result<std::unique_ptr<StoreFile>> {
        auto writer = pst::PstWriter::create(
            pst::PstWriter::Placement{target.path, target.folder_fd, target.next_name},
            display_name);
        if (!writer)
            return writer.error();
        // The explicit conversion to unique_ptr<StoreFile> gives the value the type the Result
        // holds.
        return std::unique_ptr<StoreFile>(std::make_unique<PstStoreFile>(std::move(*writer)));
    };
    writers.msg = msg::msg_file_bytes;
    writers.rtf = rtf::rtf_file_bytes;
    return writers;
}

} // namespace quill::library
