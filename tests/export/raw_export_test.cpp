// Raw rows saved as EML files: each file must be the stored message text, byte for byte, on
// stores whose index and chains may be gone.
#include "engine/dbx_writer.h"
#include "export/eml_writer.h"
#include "recovery/listing.h"
#include "recovery/raw_text.h"
#include "support/dbx_damage.h"
#include "support/result_check.h"
#include "support/test_support.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>

namespace quill {
namespace {

namespace fs = std::filesystem;

std::string header(int n, const std::string& extra = "") {
    const std::string i = std::to_string(n);
    return "Received: from mx" + i + ".example.org ([192.0.2." + i +
           "])\r\n"
           "\tby pop.example.org with ESMTP id 10" +
           i +
           ";\r\n"
           "\tMon, 1 Mar 2004 10:0" +
           i +
           ":00 +0000\r\n"
           "Date: Mon, 1 Mar 2004 10:0" +
           i +
           ":00 +0000\r\n"
           "Subject: Message " +
           i +
           "\r\n"
           "From: Sender " +
           i + " <s" + i +
           "@example.org>\r\n"
           "To: Reader <reader@example.org>\r\n"
           "MIME-Version: 1.0\r\n" +
           extra + "\r\n";
}

// Plain text with odd-length lines, tabs and lines of every length around the block size.
std::string ascii_body() {
    std::string body;
    for (int i = 0; i < 60; ++i)
        body += std::string(static_cast<std::size_t>(i % 7 + 1), 'a' + static_cast<char>(i % 26)) +
                "\tcolumn " + std::to_string(i) + "\r\n";
    return body;
}

// Latin-1 text with a forwarded message quoted in it: its "From: " belongs to this message.
std::string latin1_forward_body() {
    std::string body;
    for (int i = 0; i < 20; ++i)
        body += "Gr\xFC\xDF"
                "e aus M\xFCnchen, Zeile " +
                std::to_string(i) + "\r\n";
    body += "\r\n-----Original Message-----\r\nFrom: quoted@example.org\r\nSent: Monday\r\n"
            "Subject: the older one\r\n\r\nquoted text\r\n";
    return body;
}

// A UTF-8 body and a base64 attachment, lines ending in LF only.
std::string multipart_body() {
    std::string body = "--b1\nContent-Type: text/plain; charset=utf-8\n\n";
    for (int i = 0; i < 15; ++i)
        body += "Gr\xC3\xBC\xC3\x9F"
                "e, \xE2\x82\xAC " +
                std::to_string(i) + "\n";
    body += "--b1\nContent-Type: application/octet-stream\nContent-Disposition: attachment; "
            "filename=\"a.bin\"\nContent-Transfer-Encoding: base64\n\n";
    for (int i = 0; i < 12; ++i)
        body += "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEy\n";
    body += "--b1--\n";
    return body;
}

// A message whose "From: " begins `from_at` bytes into its text, so that a block boundary can
// cut it in two.
std::string from_at(int n, std::size_t from_at) {
    const std::string i = std::to_string(n);
    const std::string rest =
        "Subject: Message " + i + "\r\nDate: Mon, 1 Mar 2004 10:0" + i + ":00 +0000\r\n";
    const std::string pad(from_at - rest.size() - 9, 'p');
    std::string text = "X-Pad: " + pad + "\r\n" + rest;
    text += "From: Sender " + i + " <s" + i + "@example.org>\r\n\r\n" + ascii_body();
    return text;
}

std::vector<std::string> sample_texts() {
    return {header(1) + ascii_body(), header(2) + latin1_forward_body(),
            header(3, "Content-Type: multipart/mixed; boundary=\"b1\"\r\n") + multipart_body()};
}

void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get_u32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(bytes[at + static_cast<std::size_t>(i)]) << (8 * i);
    return value;
}

// Appends a copy of a message's blocks at the end of the file, markers and next pointers all
// `shift` above where the copies lie, as a folder compaction leaves them.
void append_residue(std::vector<std::uint8_t>& bytes, const std::vector<std::uint32_t>& blocks,
                    std::uint32_t shift) {
    const auto base = static_cast<std::uint32_t>(bytes.size());
    for (std::size_t j = 0; j < blocks.size(); ++j) {
        const auto at = static_cast<std::uint32_t>(base + j * DBX_BLOCK_BYTES);
        bytes.insert(bytes.end(), bytes.begin() + blocks[j],
                     bytes.begin() + blocks[j] + DBX_BLOCK_BYTES);
        put_u32(bytes, at, at + shift);
        put_u32(bytes, at + 0x0C,
                j + 1 < blocks.size() ? static_cast<std::uint32_t>(at + DBX_BLOCK_BYTES + shift)
                                      : 0);
    }
}

struct StoreCase {
    const char* name;
    std::vector<DbxStoreMessage> messages;
    test::DbxDamage damage;
    std::function<void(std::vector<std::uint8_t>&, const DbxLayout&)> alter;
    std::vector<std::string> expected; // the files the Raw export writes, in row order
};

DbxStoreMessage spec(const std::string& text, bool deleted = false) {
    DbxStoreMessage m;
    m.text = text;
    m.subject = "s";
    m.deleted = deleted;
    return m;
}

std::vector<StoreCase> store_cases() {
    const std::vector<std::string> t = sample_texts();
    std::vector<StoreCase> cases;
    cases.push_back({"intact", {spec(t[0]), spec(t[1]), spec(t[2])}, {}, {}, t});
    cases.push_back({"deleted", {spec(t[0], true), spec(t[1]), spec(t[2], true)}, {}, {}, t});
    {
        test::DbxDamage damage;
        damage.root_offset = 0x7FFFFFF0;
        damage.broken_chain_message = 1;
        cases.push_back(
            {"broken-index-and-chain", {spec(t[0]), spec(t[1]), spec(t[2])}, damage, {}, t});
    }
    cases.push_back({"compaction-residue",
                     {spec(t[0]), spec(t[1]), spec(t[2])},
                     {},
                     [](std::vector<std::uint8_t>& bytes, const DbxLayout& layout) {
                         append_residue(bytes, layout.messages[1].blocks, 0x8000);
                     },
                     {t[0], t[1], t[2], t[1]}});
    cases.push_back({"non-adjacent-blocks",
                     {spec(t[0]), spec(t[1]), spec(t[2])},
                     {},
                     [](std::vector<std::uint8_t>& bytes, const DbxLayout& layout) {
                         // The first message's second block moves to the end of the file; its old
                         // place holds text that belongs to no message.
                         const auto& blocks = layout.messages[0].blocks;
                         const auto moved = static_cast<std::uint32_t>(bytes.size());
                         bytes.insert(bytes.end(), bytes.begin() + blocks[1],
                                      bytes.begin() + blocks[1] + DBX_BLOCK_BYTES);
                         put_u32(bytes, moved, moved);
                         put_u32(bytes, blocks[0] + 0x0C, moved);
                         std::fill_n(bytes.begin() + blocks[1], DBX_BLOCK_BYTES, std::uint8_t{'Z'});
                     },
                     t});
    cases.push_back({"leftovers-in-block-tails",
                     {spec(t[0]), spec(t[1]), spec(t[2])},
                     {},
                     [](std::vector<std::uint8_t>& bytes, const DbxLayout& layout) {
                         // Older mail in the unused tail of each message's last block.
                         for (const auto& m : layout.messages) {
                             const std::uint32_t last = m.blocks.back();
                             const std::uint32_t count = get_u32(bytes, last + 8) & 0xFFFF;
                             const std::string old = "Subject: older mail\r\nleft behind";
                             for (std::uint32_t i = 0x10 + count; i < DBX_BLOCK_BYTES; ++i)
                                 bytes[last + i] = static_cast<std::uint8_t>(old[i % old.size()]);
                         }
                     },
                     t});
    {
        // Every way a block header can cut "From: " in two, in stored blocks (512 text bytes) and
        // in deleted-mail fragments (508).
        StoreCase c{"from-across-blocks", {}, {}, {}, {}};
        for (std::size_t cut = 1; cut <= 5; ++cut) {
            c.expected.push_back(from_at(static_cast<int>(cut), DBX_BLOCK_TEXT_BYTES - cut));
            c.messages.push_back(spec(c.expected.back()));
            c.expected.push_back(from_at(static_cast<int>(cut), DBX_FRAGMENT_TEXT_BYTES - cut));
            c.messages.push_back(spec(c.expected.back(), true));
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

std::vector<std::string> export_raw(const fs::path& store, std::vector<message_row>& rows,
                                    const std::string& name) {
    std::atomic<bool> running{true};
    CollectingList list;
    DbxFilePtr current;
    ListingContext context{running, list, nullptr, current, dbx_console{nullptr, nullptr}};
    run_listing(context, RECOVERY_MODE_RAW, store);
    rows = list.rows;

    fs::path out = test::fresh_dir(name + "-out");
    std::atomic<bool> export_running{true};
    ExportState state{export_running, nullptr, RECOVERY_MODE_RAW, nullptr};
    VectorRowSource source(rows);
    EXPECT_TRUE(export_eml(state, source, out, store, rows.size()).completed);
    const auto private_folder = PrivateTempFolder::create({.base = out});
    EXPECT_TRUE(test::succeeded(private_folder));
    if (!private_folder)
        return {};
    TempEml temp_eml(**private_folder);
    std::vector<std::string> files;
    for (std::size_t row = 0; row < rows.size(); ++row) {
        char number[32];
        std::snprintf(number, sizeof number, "%.5zu", row + 1);
        auto file =
            test::read_file(out / (std::string(EML_PREFIX) + number + std::string(EML_EXTENSION)));
        files.emplace_back(file.begin(), file.end());
        // The temporary file the other writers and the preview work from is the same carve.
        auto temp = temp_eml.write(row, state, source, store);
        EXPECT_TRUE(temp);
        if (temp) {
            auto temp_bytes = test::read_file(*temp);
            EXPECT_EQ(std::string(temp_bytes.begin(), temp_bytes.end()), files.back())
                << "row " << row;
        }
    }
    return files;
}

TEST(RawExport, SavesEachStoredMessageWhole) {
    for (const StoreCase& c : store_cases()) {
        SCOPED_TRACE(c.name);
        DbxWriter writer;
        for (const auto& m : c.messages)
            writer.add_message(m);
        auto layout = writer.layout();
        ASSERT_TRUE(layout) << layout.error().detail;
        std::string error;
        std::vector<std::uint8_t> bytes = test::damaged_bytes(writer, c.damage, &error);
        ASSERT_FALSE(bytes.empty()) << error;
        if (c.alter)
            c.alter(bytes, *layout);
        fs::path store = test::fresh_dir(std::string("raw-export-") + c.name) / "store.dbx";
        test::write_file(store, bytes);

        std::vector<message_row> rows;
        const std::vector<std::string> files =
            export_raw(store, rows, std::string("raw-export-") + c.name);
        ASSERT_EQ(files.size(), c.expected.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(files[i].size(), c.expected[i].size()) << "row " << i;
            EXPECT_TRUE(files[i] == c.expected[i]) << "row " << i;
        }
        // Rows show their own header's texts, decoded.
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // Messages in blocks of the store's live form are stored mail; fragments of deleted
            // mail and copies left by a compaction (the rows after the messages) are not.
            const bool deleted = i >= c.messages.size() || c.messages[i].deleted;
            EXPECT_EQ(rows[i].status, deleted ? "Deleted" : "Existing") << "row " << i;
            EXPECT_EQ(rows[i].subject.rfind("Message ", 0), 0u) << rows[i].subject;
            EXPECT_EQ(rows[i].from.rfind("Sender ", 0), 0u) << rows[i].from;
            EXPECT_EQ(rows[i].date.substr(0, 10), "Mon Mar  1");
        }
    }
}

// Without any block structure the text between zero bytes is taken as it stands.
TEST(RawExport, BareTextKeepsEveryByteButZeros) {
    const std::vector<std::string> t = sample_texts();
    std::string file = std::string("\0\0junk", 6) + std::string(7, '\0') + t[0] +
                       std::string(3, '\0') + t[2] + std::string(100, '\0');
    fs::path store = test::fresh_dir("raw-bare") / "store.dbx";
    test::write_file(store, std::vector<std::uint8_t>(file.begin(), file.end()));
    std::vector<message_row> rows;
    const auto files = export_raw(store, rows, "raw-bare");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(files[0] == t[0]);
    EXPECT_TRUE(files[1] == t[2]);
}

} // namespace
} // namespace quill
