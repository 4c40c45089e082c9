#include "export/library/object_library.h"
#include "export/msg/msg_writer.h"
#include "export/rtf/rtf_writer.h"

namespace quill::library {

Writers default_writers() {
    Writers writers;
    writers.msg = [](const mapi::Message& message, const std::filesystem::path& path) -> Status {
        std::string error;
        if (!msg::write_msg_file(message, path, error))
            return Status::failure(error);
        return ok_status();
    };
    writers.rtf = [](const mapi::Message& message, const std::filesystem::path& path) -> Status {
        std::string error;
        if (!rtf::write_rtf_file(message, path, error))
            return Status::failure(error);
        return ok_status();
    };
    return writers;
}

} // namespace quill::library
