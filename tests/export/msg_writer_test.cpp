#include "export/mapi/utf16.h"
#include "export/msg/compound_file.h"
#include "export/msg/msg_writer.h"
#include "mapi_fixtures.h"
#include "mime_readback.h"
#include "support/cfb_reader.h"
#include "support/result_check.h"
#include "support/run_program.h"
#include "support/test_support.h"

#include <array>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>

namespace quill {
namespace {

namespace fs = std::filesystem;
using test::MessageSpec;
using test::text_start;
using test::undo_double_utf8;

std::string slurp(const fs::path& path) {
    auto bytes = test::read_file(path);
    return {bytes.begin(), bytes.end()};
}

class MsgTable : public ::testing::TestWithParam<MessageSpec> {};

// Each message of the table, written as a message file, is a sound compound file with the
// message-file layout, and msgconvert turns it back into a mail with the same subject, sender,
// recipients, body start and attachment bytes.
TEST_P(MsgTable, ReadsBackInMsgconvert) {
    const MessageSpec& spec = GetParam();
    const fs::path dir = test::fresh_dir("msg_" + spec.label);
    const fs::path path = dir / "message.msg";
    std::string error;
    ASSERT_TRUE(test::succeeded(msg::write_msg_file(test::build_message(spec), path)));

    const std::string bytes = slurp(path);
    test::CfbFile cfb;
    ASSERT_TRUE(test::read_cfb(bytes, cfb, error)) << error;
    ASSERT_TRUE(test::check_msg_layout(cfb, error)) << error;
    const test::CfbEntry* subject = cfb.find("__substg1.0_0037001F");
    ASSERT_NE(subject, nullptr);
    EXPECT_EQ(subject->data, mapi::utf8_to_utf16le(spec.subject));

    const test::ProgramRun run = test::run_program({"msgconvert", "message.msg"}, dir);
    ASSERT_EQ(run.status, 0) << run.errors;
    const auto mail = test::read_back_mail(slurp(dir / "message.eml"));
    ASSERT_TRUE(mail);

    EXPECT_EQ(mail->subject, spec.subject);
    EXPECT_NE(mail->from.find(spec.sender_address), std::string::npos) << mail->from;
    EXPECT_NE(mail->from.find(spec.sender_name), std::string::npos) << mail->from;
    for (const test::RecipientSpec& r : spec.recipients) {
        if (r.type == mapi::MAPI_BCC)
            continue; // a received mail shows no Bcc
        const std::string& list = r.type == mapi::MAPI_TO ? mail->to : mail->cc;
        EXPECT_NE(list.find(r.address), std::string::npos) << r.address << " not in " << list;
    }
    if (spec.plain) {
        const test::CfbEntry* body = cfb.find("__substg1.0_1000001F");
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(body->data, mapi::utf8_to_utf16le(*spec.plain));
        EXPECT_EQ(undo_double_utf8(mail->plain).rfind(text_start(*spec.plain, 20), 0), 0u)
            << mail->plain;
    }
    if (spec.html) {
        EXPECT_EQ(mail->html.rfind(text_start(*spec.html, 40), 0), 0u) << mail->html;
    }
    ASSERT_EQ(mail->attachments.size(), spec.attachments.size());
    for (std::size_t i = 0; i < spec.attachments.size(); ++i) {
        const test::AttachmentSpec& want = spec.attachments[i];
        const test::ReadBackPart& got = mail->attachments[i];
        EXPECT_EQ(got.file_name, want.name);
        EXPECT_EQ(got.content_type, want.mime_type);
        if (!want.content_id.empty()) { // msgconvert makes up a Content-ID for every part
            EXPECT_EQ(got.content_id, want.content_id);
        }
        EXPECT_TRUE(got.data == want.data) << want.name << ": " << got.data.size() << " bytes, "
                                           << want.data.size() << " expected";
    }
}

INSTANTIATE_TEST_SUITE_P(Messages, MsgTable, ::testing::ValuesIn(test::message_table()),
                         [](const auto& info) { return info.param.label; });

// Properties the file needs and the model may leave out are added; the model's own win.
TEST(Utf16, EveryLengthOfSequenceAndEveryFaultGivesItsUnits) {
    // The strings of the message files and stores: UTF-16LE, a surrogate pair above U+FFFF, and
    // U+FFFD for each byte that does not start a well-formed sequence.
    struct Case {
        std::string utf8;
        std::string utf16le;
    };
    const Case cases[] = {
        {"", ""},
        {"Ab", std::string("A\0b\0", 4)},
        {"\xC3\xA9", std::string("\xE9\0", 2)},
        {"\xE2\x82\xAC", "\xAC\x20"},
        {"\xF0\x9F\x98\x80", std::string("\x3D\xD8\x00\xDE", 4)},
        {"a\xFFz", std::string("a\0\xFD\xFFz\0", 6)},
        {"\xC3", "\xFD\xFF"},                                 // cut short at the end
        {"\xE2\x82z", std::string("\xFD\xFF\xFD\xFFz\0", 6)}, // 0x82 alone starts nothing
        {"\xED\xA0\x80", "\xFD\xFF\xFD\xFF\xFD\xFF"},         // an encoded surrogate
        {"\xC0\xAF", "\xFD\xFF\xFD\xFF"},                     // an over-long form
    };
    // ASCII goes sixteen bytes at a time: each case also inside runs of ASCII of every length
    // around that width, so that it falls at every place of a piece of sixteen.
    const auto ascii16 = [](const std::string& ascii) {
        std::string units;
        for (char c : ascii)
            units += std::string{c, '\0'};
        return units;
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mapi::utf8_to_utf16le(c.utf8), c.utf16le) << c.utf8;
        for (std::size_t before = 0; before <= 33; ++before) {
            const std::string head(before, 'h');
            const std::string tail = "0123456789abcdefg";
            EXPECT_EQ(mapi::utf8_to_utf16le(head + c.utf8 + tail),
                      ascii16(head) + c.utf16le + ascii16(tail))
                << before << " " << c.utf8;
        }
    }
}

TEST(MsgWriter, AddsWhatTheFileNeedsAndKeepsTheModelsValues) {
    mapi::Message m;
    m.props.set_string(mapi::PR_SUBJECT, "Bare");
    mapi::Recipient to, cc;
    to.props.set_int32(mapi::PR_RECIPIENT_TYPE, mapi::MAPI_TO);
    to.props.set_string(mapi::PR_DISPLAY_NAME, "Bob");
    cc.props.set_int32(mapi::PR_RECIPIENT_TYPE, mapi::MAPI_CC);
    cc.props.set_string(mapi::PR_EMAIL_ADDRESS, "carol@example.com");
    m.recipients = {to, cc, to};
    mapi::Attachment a;
    a.props.set_string(mapi::PR_ATTACH_DATA_BIN, "xyz");
    m.attachments = {a};
    std::string error;
    const auto bytes = msg::msg_file_bytes(m);
    ASSERT_TRUE(test::succeeded(bytes));
    test::CfbFile cfb;
    ASSERT_TRUE(test::read_cfb(*bytes, cfb, error)) << error;
    ASSERT_TRUE(test::check_msg_layout(cfb, error)) << error;

    const auto text = [&](const char* stream) {
        const test::CfbEntry* e = cfb.find(stream);
        return e ? e->data : std::string("(absent)");
    };
    EXPECT_EQ(text("__substg1.0_001A001F"), mapi::utf8_to_utf16le("IPM.Note"));
    EXPECT_EQ(text("__substg1.0_0E04001F"), mapi::utf8_to_utf16le("Bob; Bob"));
    EXPECT_EQ(text("__substg1.0_0E03001F"), mapi::utf8_to_utf16le("carol@example.com"));
    EXPECT_EQ(text("__attach_version1.0_#00000000/__substg1.0_37010102"), "xyz");

    // A fixed value in a property stream: the entry of `tag`'s low 32 bits, or -1.
    const auto fixed = [&](const char* storage, std::uint32_t tag, std::size_t header) {
        const std::string p = text((std::string(storage) + "__properties_version1.0").c_str());
        for (std::size_t at = header; at + 16 <= p.size(); at += 16) {
            std::uint32_t t = 0, v = 0;
            for (int i = 3; i >= 0; --i) {
                t = (t << 8) | static_cast<unsigned char>(p[at + i]);
                v = (v << 8) | static_cast<unsigned char>(p[at + 8 + i]);
            }
            if (t == tag)
                return static_cast<std::int64_t>(v);
        }
        return std::int64_t{-1};
    };
    EXPECT_EQ(fixed("", mapi::PR_STORE_SUPPORT_MASK, 32), mapi::STORE_UNICODE_OK);
    EXPECT_EQ(fixed("", mapi::PR_HASATTACH, 32), 1);
    EXPECT_EQ(fixed("__recip_version1.0_#00000002/", mapi::PR_ROWID, 8), 2);
    EXPECT_EQ(fixed("__attach_version1.0_#00000000/", mapi::PR_ATTACH_METHOD, 8),
              mapi::ATTACH_BY_VALUE);

    // The top-level header: next ids and counts of recipients and attachments.
    const std::string header = text("__properties_version1.0").substr(8, 16);
    EXPECT_EQ(header, std::string("\3\0\0\0\1\0\0\0\3\0\0\0\1\0\0\0", 16));
}

// Compound files of every shape a message file takes, read back by the strict reader (tables,
// chains, red-black sibling trees in name order): streams empty, just under and at the mini
// stream's cutoff, spread over many sectors; storages of one to hundreds of children; and a
// stream large enough that the allocation table's sectors no longer fit the header's list.
TEST(CompoundFile, EveryShapeReadsBackWhole) {
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes; // streams under the root
        std::size_t storages;           // storages under the root, each with `sizes` again
    };
    const std::vector<Case> cases = {
        {"empty", {}, 0},
        {"one_empty_stream", {0}, 0},
        {"mini_edges", {1, 63, 64, 65, 4095}, 1},
        {"cutoff_and_sectors", {4096, 4097, 512 * 9 + 1}, 2},
        {"many_siblings", std::vector<std::size_t>(300, 70), 3},
        {"table_beyond_header", {9u << 20, 10, 5000}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<std::uint8_t, 16> class_id{};
        class_id[0] = 0x0B;
        msg::CompoundFile file(class_id);
        std::map<std::string, std::string> expected; // path -> bytes
        std::uint32_t seed = 1;
        const auto content = [&](std::size_t size) {
            std::string bytes(size, '\0');
            for (char& b : bytes) {
                seed = seed * 1103515245u + 12345u;
                b = static_cast<char>(seed >> 24);
            }
            return bytes;
        };
        const auto fill = [&](msg::CompoundFile::EntryId storage, const std::string& prefix) {
            for (std::size_t i = 0; i < c.sizes.size(); ++i) {
                // Names of several lengths, so that the order by length then letters is seen.
                const std::string name = "s" + std::string(i % 3, 'x') + std::to_string(i);
                std::string bytes = content(c.sizes[i]);
                expected[prefix + name] = bytes;
                file.add_stream(storage, name, std::move(bytes));
            }
        };
        fill(msg::CompoundFile::ROOT, "");
        for (std::size_t k = 0; k < c.storages; ++k) {
            const std::string name = "__storage_" + std::to_string(k);
            fill(file.add_storage(msg::CompoundFile::ROOT, name), name + "/");
        }
        const std::string bytes = file.finish();
        test::CfbFile cfb;
        std::string error;
        ASSERT_TRUE(test::read_cfb(bytes, cfb, error)) << error;
        for (const auto& [path, data] : expected) {
            const test::CfbEntry* e = cfb.find(path);
            ASSERT_TRUE(e) << path;
            EXPECT_EQ(e->type, 2) << path;
            EXPECT_TRUE(e->data == data) << path << ": " << e->data.size() << " bytes";
        }
        EXPECT_EQ(cfb.entries.size(), 1 + expected.size() + c.storages);
        EXPECT_EQ(bytes.size() % 512, 0u);
    }
}

TEST(MsgWriter, FailuresLeaveNoFileAndNeverReplaceOne) {
    const fs::path dir = test::fresh_dir("msg_failures");
    const mapi::Message good = test::build_message(test::message_table().front());

    const fs::path existing = dir / "taken.msg";
    test::write_file(existing, {'k', 'e', 'e', 'p'});
    Status taken = msg::write_msg_file(good, existing);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().detail, "File exists");
    EXPECT_EQ(slurp(existing), "keep");

    Status missing = msg::write_msg_file(good, dir / "missing" / "x.msg");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().detail, "No such file or directory");

    mapi::Message bad = good;
    bad.props.set(mapi::PR_MESSAGE_FLAGS, std::string("not a number"));
    Status refused = msg::write_msg_file(bad, dir / "bad.msg");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().detail.find("0x0E070003"), std::string::npos)
        << refused.error().detail;
    EXPECT_FALSE(fs::exists(dir / "bad.msg"));
}

} // namespace
} // namespace quill
