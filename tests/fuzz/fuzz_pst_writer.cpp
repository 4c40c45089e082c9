// The store writer on messages built from arbitrary bytes: every store it finishes must pass the
// independent structural check (header CRCs, both B-trees, block trailers, allocation maps).
#include "export/mapi/mapi_message.h"
#include "export/pst/pst_writer.h"
#include "export/pst_check.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using namespace quill;

// A read cursor over the input. byte() returns 0 once the input is used up, so reads past the end
// never fail, and empty() is what ends the loops.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_at >= m_size; }
    std::uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    // A value: up to 255 bytes of input, repeated by a factor so that large values (heap
    // overflow into subnodes, data trees) are reached from short inputs.
    std::string value() {
        const std::size_t length = byte();
        // Gives a repeat of 1 to 4033: a second byte of 0x3F gives 1 + 63 * 64 = 4033, so a
        // 255-byte piece grows to 1,028,415 bytes.
        const std::size_t repeat = 1 + static_cast<std::size_t>(byte() & 0x3F) * 64;
        std::string piece;
        // The piece can be shorter than the length byte when the input ends first.
        for (std::size_t i = 0; i < length && m_at < m_size; ++i)
            piece.push_back(static_cast<char>(m_data[m_at++]));
        std::string out;
        // An empty piece yields an empty value, whatever the repeat.
        for (std::size_t i = 0; i < repeat && !piece.empty(); ++i)
            out += piece;
        return out;
    }

  private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// Thirteen tags: common message tags plus two custom ones, 0x6001 as PT_I8 and 0x6002 as
// PT_BINARY.
constexpr std::uint32_t TAGS[] = {
    mapi::PR_SUBJECT,
    mapi::PR_BODY,
    mapi::PR_HTML,
    mapi::PR_SENDER_NAME,
    mapi::PR_DISPLAY_TO,
    mapi::PR_MESSAGE_FLAGS,
    mapi::PR_CLIENT_SUBMIT_TIME,
    mapi::PR_HASATTACH,
    mapi::PR_MESSAGE_CLASS,
    mapi::PR_TRANSPORT_MESSAGE_HEADERS,
    mapi::PR_INTERNET_MESSAGE_ID,
    mapi::make_tag(0x6001, mapi::PT_I8),
    mapi::make_tag(0x6002, mapi::PT_BINARY),
};

void fill(Input& in, mapi::PropertyBag& bag, std::size_t count) {
    // count is only an upper bound, since filling stops as soon as the input runs out.
    for (std::size_t i = 0; i < count && !in.empty(); ++i) {
        const std::uint32_t tag = TAGS[in.byte() % std::size(TAGS)];
        const std::uint8_t kind = in.byte();
        // The value's kind comes from the input, so tags and values may disagree on purpose.
        switch (kind % 5) {
        case 0:
            // Multiplying by 0x01010101 copies the byte into all four bytes: 0xAB gives
            // 0xABABABAB, a negative int32.
            bag.set(tag, static_cast<std::int32_t>(in.byte() * 0x01010101u));
            break;
        case 1:
            bag.set(tag, (in.byte() & 1) != 0);
            break;
        case 2:
            // The byte lands in bits 40 to 47, beyond the int32 range.
            bag.set(tag, static_cast<std::int64_t>(in.byte()) << 40);
            break;
        case 3:
            // The byte lands in bits 50 to 57 of the file time.
            bag.set(tag, mapi::FileTime{static_cast<std::uint64_t>(in.byte()) << 50});
            break;
        default:
            bag.set(tag, in.value());
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    static const std::filesystem::path dir = [] {
        std::filesystem::path d = std::filesystem::temp_directory_path() /
                                  ("quill-fuzz-pst-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    const std::filesystem::path path = dir / "fuzz.pst";
    std::error_code ec;
    std::filesystem::remove(path, ec);

    auto made = pst::PstWriter::create(path, "Fuzz");
    if (!made)
        __builtin_trap();
    pst::PstWriter* writer = made->get();
    // The list starts with the inbox and only grows, so the modulo picks below never divide by
    // zero.
    std::vector<pst::FolderId> folders = {writer->inbox()};
    std::vector<pst::MessageId> messages;
    for (int op = 0; op < 64 && !in.empty(); ++op) {
        const std::uint8_t what = in.byte();
        // Operation by what % 8: 0 adds a folder, 1 deletes a known message, 2 empties a folder,
        // and 3 to 7 add a message, so five of eight operations add mail.
        if (what % 8 == 0) {
            if (auto f =
                    writer->add_folder(folders[in.byte() % folders.size()], in.value(), "IPF.Note"))
                folders.push_back(*f);
        } else if (what % 8 == 1 && !messages.empty()) {
            // Results are ignored: a message may already be deleted or emptied away, and a refusal
            // is allowed. Only finish and the final check must hold.
            static_cast<void>(writer->delete_message(messages[in.byte() % messages.size()]));
        } else if (what % 8 == 2) {
            static_cast<void>(writer->empty_folder(folders[in.byte() % folders.size()]));
        } else {
            mapi::Message m;
            // At most 7 properties, then 0 to 3 recipients with up to 3 each, then 0 to 2
            // attachments.
            fill(in, m.props, in.byte() % 8);
            for (std::size_t r = in.byte() % 4; r > 0; --r) {
                m.recipients.emplace_back();
                fill(in, m.recipients.back().props, 3);
            }
            for (std::size_t a = in.byte() % 3; a > 0; --a) {
                m.attachments.emplace_back();
                // Data is set before fill, which may overwrite it with a value of another type.
                m.attachments.back().props.set_string(mapi::PR_ATTACH_DATA_BIN, in.value());
                fill(in, m.attachments.back().props, 2);
            }
            // Only accepted messages are remembered, so deletes draw from real ids.
            if (auto id = writer->add_message(folders[in.byte() % folders.size()], m))
                messages.push_back(*id);
        }
    }
    // Whatever the operations did, finish must succeed and its file must pass the structural
    // check.
    if (!writer->finish())
        __builtin_trap();
    const test::PstCheck check = test::check_pst_file(path);
    if (!check.ok)
        __builtin_trap();
    std::filesystem::remove(path, ec);
    return 0;
}
