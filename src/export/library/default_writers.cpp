#include "export/library/object_library.h"
#include "export/msg/msg_writer.h"
#include "export/pst/pst_writer.h"
#include "export/rtf/rtf_writer.h"

#include <exception>

namespace quill::library {

namespace {

// A store file made by the PST writer.
class PstStoreFile final : public StoreFile {
  public:
    explicit PstStoreFile(std::unique_ptr<pst::PstWriter> writer) : m_writer(std::move(writer)) {}

    StoreFolderKey root_folder() const override { return m_writer->root_folder(); }
    StoreFolderKey ipm_subtree() const override { return m_writer->ipm_subtree(); }
    StoreFolderKey inbox() const override { return m_writer->inbox(); }
    StoreFolderKey deleted_items() const override { return m_writer->deleted_items(); }

    Result<StoreFolderKey> add_folder(StoreFolderKey parent, const std::string& name,
                                      const std::string& folder_class) override {
        std::string error;
        auto id =
            m_writer->add_folder(static_cast<pst::FolderId>(parent), name, folder_class, error);
        if (!id)
            return Result<StoreFolderKey>::failure(error);
        return StoreFolderKey{*id};
    }
    Result<StoreMessageKey> add_message(StoreFolderKey folder,
                                        const mapi::Message& message) override {
        std::string error;
        auto id = m_writer->add_message(static_cast<pst::FolderId>(folder), message, error);
        if (!id)
            return Result<StoreMessageKey>::failure(error);
        return StoreMessageKey{*id};
    }
    Status delete_message(StoreMessageKey message) override {
        std::string error;
        if (!m_writer->delete_message(static_cast<pst::MessageId>(message), error))
            return Status::failure(error);
        return ok_status();
    }
    Status empty_folder(StoreFolderKey folder) override {
        std::string error;
        if (!m_writer->empty_folder(static_cast<pst::FolderId>(folder), error))
            return Status::failure(error);
        return ok_status();
    }
    Status finish() override {
        std::string error;
        if (!m_writer->finish(error))
            return Status::failure(error);
        return ok_status();
    }
    std::filesystem::path finished_path() const override { return m_writer->final_path(); }

  private:
    std::unique_ptr<pst::PstWriter> m_writer;
};

} // namespace

Writers default_writers() {
    Writers writers;
    writers.store = [](const StoreFileTarget& target,
                       const std::string& display_name) -> Result<std::unique_ptr<StoreFile>> {
        std::string error;
        auto writer = pst::PstWriter::create(
            pst::PstWriter::Placement{target.path, target.folder_fd, target.next_name},
            display_name, error);
        if (!writer)
            return Result<std::unique_ptr<StoreFile>>::failure(error);
        return std::unique_ptr<StoreFile>(std::make_unique<PstStoreFile>(std::move(writer)));
    };
    writers.msg = [](const mapi::Message& message) -> Result<std::string> {
        std::string error;
        auto bytes = msg::msg_file_bytes(message, error);
        if (!bytes)
            return Result<std::string>::failure(error);
        return std::move(*bytes);
    };
    writers.rtf = [](const mapi::Message& message) -> Result<std::string> {
        try {
            return rtf::message_to_rtf(message);
        } catch (const std::exception& e) {
            return Result<std::string>::failure(e.what());
        }
    };
    return writers;
}

} // namespace quill::library
