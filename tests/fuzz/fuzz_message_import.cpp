// The message import over arbitrary bytes, and its result through the store, message-file and
// rich-text writers: every input gives a message or a reason; a message's texts are valid
// UTF-8 without zero bytes, its attachments are by value, and the writers take it whole (a
// store that the structural reader accepts, a message file with the message-file layout, a
// sound RTF text).
#include "export/library/message_import.h"
#include "export/mapi/mapi_tags.h"
#include "export/msg/msg_writer.h"
#include "export/pst/pst_writer.h"
#include "export/pst_check.h"
#include "export/rtf/rtf_writer.h"
#include "fuzz_support.h"
#include "support/cfb_reader.h"
#include "support/rtf_check.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

using quill::fuzz::valid_utf8;

using namespace quill::mapi;

// Prints the check that failed and its detail to standard error, then aborts, so the fuzzer stops
// on the first broken rule with that reason in its log.
[[noreturn]] void fault(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

// Checks only properties whose tag says PT_UNICODE: each must hold a std::string with valid UTF-8
// and no zero byte. Other tag types pass whatever they hold, and object only labels the message.
void check_bag(const PropertyBag& bag, const char* object) {
    for (const Property& p : bag.properties()) {
        if (tag_type(p.tag) != PT_UNICODE)
            continue;
        const std::string* text = std::get_if<std::string>(&p.value);
        if (!text)
            fault("text property of another type", object);
        if (!valid_utf8(*text) || text->find('\0') != std::string::npos)
            fault("text property not valid UTF-8 without zero bytes", object);
    }
}

// The message in a new store of its own, completed and checked.
void write_store(const Message& message) {
    // The directory is made once per process and named after its pid, so fuzzing processes running
    // side by side never share a store file.
    static const std::filesystem::path dir = [] {
        std::filesystem::path d = std::filesystem::temp_directory_path() /
                                  ("quill-fuzz-import-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    const std::filesystem::path path = dir / "import.pst";
    std::error_code ec;
    // Clears any store left from an earlier input so each run starts with no file. The error code
    // absorbs the case where no file exists.
    std::filesystem::remove(path, ec);
    auto made = quill::pst::PstWriter::create(path, "Fuzz");
    if (!made)
        fault("store not made", made.error().detail);
    quill::pst::PstWriter& writer = **made;
    auto folder = writer.add_folder(writer.ipm_subtree(), "Recovery Folder", "IPF.Note");
    if (!folder)
        fault("folder not made", folder.error().detail);
    if (auto added = writer.add_message(*folder, message); !added)
        fault("message refused by the store", added.error().detail);
    if (quill::Status finished = writer.finish(); !finished)
        fault("store not finished", finished.error().detail);
    // The finished file is read back by the separate structural checker, so a store the writer
    // accepts but lays out wrongly still fails.
    const quill::test::PstCheck check = quill::test::check_pst_file(path);
    if (!check.ok)
        fault("store unsound", check.problem);
    // Removed again so the directory holds no store between inputs.
    std::filesystem::remove(path, ec);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // With size zero data may be null, so a literal supplies a valid pointer for the empty view.
    const std::string_view bytes(size ? reinterpret_cast<const char*>(data) : "", size);
    auto imported = quill::library::import_internet_message(bytes);
    if (!imported) {
        // A refusal is allowed, but only with a reason.
        if (imported.error().detail.empty())
            fault("import refused without a reason", "");
        return 0;
    }
    const Message& message = *imported;
    if (!message.props.get_string(PR_MESSAGE_CLASS))
        fault("no message class", "");
    check_bag(message.props, "message");
    for (const Recipient& r : message.recipients)
        check_bag(r.props, "recipient");
    // Every imported attachment must carry its bytes by value: method ATTACH_BY_VALUE and a
    // PR_ATTACH_DATA_BIN string.
    for (const Attachment& a : message.attachments) {
        check_bag(a.props, "attachment");
        if (a.props.get_int32(PR_ATTACH_METHOD) != ATTACH_BY_VALUE ||
            !a.props.get_string(PR_ATTACH_DATA_BIN))
            fault("attachment not by value", "");
    }

    // Filled by read_cfb or check_msg_layout with the reason they fail.
    std::string error;
    const auto msg = quill::msg::msg_file_bytes(message);
    if (!msg)
        fault("message file refused", msg.error().detail);
    quill::test::CfbFile cfb;
    // The || short-circuits, so the layout is checked only on a compound file that parsed.
    if (!quill::test::read_cfb(*msg, cfb, error) || !quill::test::check_msg_layout(cfb, error))
        fault("message file unsound", error);

    if (!quill::test::check_rtf_structure(quill::rtf::message_to_rtf(message), error))
        fault("RTF unsound", error);

    // The store goes last because it writes and removes a file, while the checks before it stay in
    // memory.
    write_store(message);
    return 0;
}
