// The store writer checked by the two independent readers (pffexport and readpst) and by the
// small structural reader in pst_check.h.
#include "export/pff_readback.h"
#include "export/pst/pst_bytes.h"
#include "export/pst/pst_writer.h"
#include "export/pst/spill_file.h"
#include "export/pst_check.h"
#include "headers/decode.h"
#include "support/result_check.h"
#include "support/run_program.h"
#include "support/test_support.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <unistd.h>

namespace quill {
namespace {

namespace fs = std::filesystem;
using pst::PstWriter;
using test::ExportedMessage;
using test::field;
using test::read_pffexport_folder;

// Reads the whole file through test::read_file and turns its bytes into a string, byte for byte,
// so binary attachments and CRLF text compare exactly against what was written.
std::string read_text(const fs::path& path) {
    auto bytes = test::read_file(path);
    return {bytes.begin(), bytes.end()};
}

// One attachment of a sample; make_message stores every one by value, and a non-empty content_id
// also marks it hidden, as the inline picture of an HTML body.
struct AttachmentSample {
    std::string name;
    std::string mime;
    std::string bytes;
    std::string content_id; // inline part when set
};

// A recipient of a sample; type decides whether display_list puts the name into the To list or the
// Cc list, and defaults to To.
struct Recipient {
    std::string name;
    std::string address;
    std::int32_t type = mapi::MAPI_TO;
};

// One message to write and then expect back from the readers; the defaults give a dated message
// from Alice to Bob, so a table row only names what differs.
struct Sample {
    std::string label = {};
    std::string subject = {};
    std::string sender_name = "Alice Sender";
    std::string sender_address = "alice@example.com";
    std::vector<Recipient> recipients = {{"Bob Receiver", "bob@example.org"}};
    std::string body = {};
    std::string html = {};
    std::vector<AttachmentSample> attachments = {};
    bool dated = true;
};

// Deterministic filler bytes: the seed is scrambled by a multiply, then a linear congruential step
// runs per byte and the top byte of the state becomes the output. For seed 0 the state starts at
// 1, the first step gives 1103527590, and its top byte is 65. Equal seeds give equal bytes, so the
// test can regenerate the expected content; size 0 gives an empty string.
std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// Joins the names of the recipients of one type with "; " in sample order; for Bob (To), Carol
// (Cc) and Dan (To) the To list is "Bob; Dan". It is empty when no recipient has that type.
std::string display_list(const Sample& s, std::int32_t type) {
    std::string out;
    for (const Recipient& r : s.recipients) {
        if (r.type != type)
            continue;
        if (!out.empty())
            out += "; ";
        out += r.name;
    }
    return out;
}

// Turns a sample into the property sets the writer takes: the message, one recipient entry per
// sample recipient and one attachment per sample attachment. unix_time feeds both the dates and
// the message id, so callers that step the time also get distinct ids.
mapi::Message make_message(const Sample& s, std::int64_t unix_time) {
    mapi::Message m;
    m.props.set_string(mapi::PR_SUBJECT, s.subject);
    m.props.set_string(mapi::PR_SENDER_NAME, s.sender_name);
    // The sender is written both as sender and as sent-representing, each with an SMTP address
    // type, so a reader that looks at either set finds the same name and address.
    m.props.set_string(mapi::PR_SENDER_EMAIL_ADDRESS, s.sender_address);
    m.props.set_string(mapi::PR_SENDER_ADDRTYPE, "SMTP");
    m.props.set_string(mapi::PR_SENDER_SMTP_ADDRESS, s.sender_address);
    m.props.set_string(mapi::PR_SENT_REPRESENTING_NAME, s.sender_name);
    m.props.set_string(mapi::PR_SENT_REPRESENTING_EMAIL_ADDRESS, s.sender_address);
    m.props.set_string(mapi::PR_SENT_REPRESENTING_ADDRTYPE, "SMTP");
    m.props.set_string(mapi::PR_DISPLAY_TO, display_list(s, mapi::MAPI_TO));
    m.props.set_string(mapi::PR_DISPLAY_CC, display_list(s, mapi::MAPI_CC));
    // An undated sample gets neither time; a dated one is delivered 60 seconds after it was
    // submitted.
    if (s.dated) {
        m.props.set_time(mapi::PR_CLIENT_SUBMIT_TIME, mapi::filetime_from_unix(unix_time));
        m.props.set_time(mapi::PR_MESSAGE_DELIVERY_TIME, mapi::filetime_from_unix(unix_time + 60));
    }
    // Empty bodies are left out rather than stored empty; the pst-extractor test and the
    // library-binding test set empty values on purpose to cover that other case.
    if (!s.body.empty())
        m.props.set_string(mapi::PR_BODY, s.body);
    if (!s.html.empty()) {
        m.props.set_string(mapi::PR_HTML, s.html);
        // 65001 is the Windows code page number of UTF-8, set together with the HTML body.
        m.props.set_int32(mapi::PR_INTERNET_CPID, 65001);
    }
    m.props.set_string(mapi::PR_INTERNET_MESSAGE_ID,
                       "<" + std::to_string(unix_time) + "@example.com>");
    m.props.set_int32(mapi::PR_MESSAGE_FLAGS, mapi::MSGFLAG_READ);
    for (const Recipient& r : s.recipients) {
        mapi::Recipient rec;
        rec.props.set_int32(mapi::PR_RECIPIENT_TYPE, r.type);
        rec.props.set_string(mapi::PR_DISPLAY_NAME, r.name);
        rec.props.set_string(mapi::PR_EMAIL_ADDRESS, r.address);
        rec.props.set_string(mapi::PR_ADDRTYPE, "SMTP");
        rec.props.set_string(mapi::PR_SMTP_ADDRESS, r.address);
        m.recipients.push_back(std::move(rec));
    }
    for (const AttachmentSample& a : s.attachments) {
        mapi::Attachment att;
        att.props.set_int32(mapi::PR_ATTACH_METHOD, mapi::ATTACH_BY_VALUE);
        att.props.set_string(mapi::PR_ATTACH_LONG_FILENAME, a.name);
        att.props.set_string(mapi::PR_ATTACH_FILENAME, a.name);
        att.props.set_string(mapi::PR_ATTACH_MIME_TAG, a.mime);
        att.props.set_string(mapi::PR_ATTACH_DATA_BIN, a.bytes);
        // A content id marks an inline part: the attachment is also flagged hidden, as a picture
        // referenced by the HTML body would be.
        if (!a.content_id.empty()) {
            att.props.set_string(mapi::PR_ATTACH_CONTENT_ID, a.content_id);
            att.props.set_bool(mapi::PR_ATTACHMENT_HIDDEN, true);
        }
        m.attachments.push_back(std::move(att));
    }
    return m;
}

// The sample messages used by several tests. Their order is relied upon: the pst-extractor test
// picks rows by index (0 plain, 1 UTF-8, 2 HTML only, 3 attachments, 4 large attachment, 5 empty
// subject, 6 no date, 7 many recipients, 8 many attachments, 9 long body), and each subject
// differs, which the readpst lookup by subject needs.
std::vector<Sample> sample_table() {
    std::vector<Sample> t;
    t.push_back({.label = "plain",
                 .subject = "Plain message",
                 .body = "Hello Bob,\r\nthe plain body.\r\n"});
    t.push_back({.label = "8-bit and UTF-8",
                 .subject = "Grüße aus Köln – 日本語 ✓",
                 .sender_name = "Jörg Müller",
                 .recipients = {{"Zoë Ångström", "zoe@example.org"}},
                 .body = "Größe: 5 m²; naïve café; 東京\r\n"});
    t.push_back({.label = "HTML only",
                 .subject = "HTML only",
                 .html = "<html><body><p>Rich <b>text</b> body</p></body></html>"});
    // A plain body and an HTML body together, with a 20000-byte binary file, an inline picture
    // whose content id matches the cid: reference in the HTML, and a file name outside ASCII.
    t.push_back(
        {.label = "attachments",
         .subject = "With attachments",
         .body = "See the files.\r\n",
         .html = "<html><body><img src=\"cid:logo@x\">inline</body></html>",
         .attachments = {{"report.pdf", "application/pdf", pattern_bytes(20000, 1), ""},
                         {"logo.png", "image/png", pattern_bytes(777, 2), "logo@x"},
                         {"Übersicht März.txt", "text/plain", "line one\r\nline two\r\n", ""}}});
    t.push_back(
        {.label = "large attachment",
         .subject = "Several megabytes",
         .body = "A big one.\r\n",
         .attachments = {{"big.bin", "application/octet-stream", pattern_bytes(9u << 20, 3), ""}}});
    t.push_back({.label = "empty subject", .subject = "", .body = "No subject here.\r\n"});
    t.push_back(
        {.label = "no date", .subject = "Undated", .body = "Sent at no time.\r\n", .dated = false});
    // Of the 150 recipients every third one (i = 2, 5, …, 149) is Cc, which gives 50 Cc and 100
    // To.
    Sample many{.label = "many recipients", .subject = "To a crowd", .body = "Hello all.\r\n"};
    many.recipients.clear();
    for (int i = 0; i < 150; ++i)
        many.recipients.push_back({"Person " + std::to_string(i),
                                   "person" + std::to_string(i) + "@example.net",
                                   i % 3 == 2 ? mapi::MAPI_CC : mapi::MAPI_TO});
    t.push_back(many);
    // More attachment rows than one block of the attachment table holds.
    Sample crowded{
        .label = "many attachments", .subject = "Three hundred files", .body = "Many files.\r\n"};
    for (int i = 0; i < 300; ++i)
        crowded.attachments.push_back({"part" + std::to_string(i) + ".txt", "text/plain",
                                       "content " + std::to_string(i), ""});
    t.push_back(crowded);
    std::string long_body;
    // Lines are appended until the body reaches at least 50000 bytes, so the last line may push it
    // a little past that.
    for (int i = 0; long_body.size() < 50000; ++i)
        long_body += "Line " + std::to_string(i) + " of a long body with some words in it.\r\n";
    t.push_back({.label = "long body", .subject = "Long body", .body = long_body});
    return t;
}

// Runs an independent reader in `dir`; its exit status.
int run(const fs::path& dir, const std::vector<std::string>& argv) {
    // Only the exit status is kept; the program's output and error text are dropped.
    return test::run_program(argv, dir).status;
}

// ---- readpst ----

struct ReadpstMessage {
    // text is the whole message file; subject, from and to are header values taken from it and
    // decoded.
    std::string subject, from, to, text;
    // Attachment file contents keyed by the part of the file name after the message number and its
    // dash.
    std::map<std::string, std::string> attachments;
};

// Returns the value of the named header. Lines are read up to the first blank line, and a line
// starting with a space or tab is added to the current field with its leading whitespace kept.
// When the value decodes cleanly the decoded text is returned, otherwise the raw text.
std::string decoded_header(const std::string& text, const std::string& name) {
    // Header lines up to the first blank line, unfolded.
    std::string value;
    bool in_field = false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Drops the CR of CRLF line ends so that the blank line ending the header is seen as
        // empty.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            break;
        if (in_field && (line[0] == ' ' || line[0] == '\t')) {
            value += line;
            continue;
        }
        // Matching is case-sensitive and needs "Name: " at the start of the line. Any other field
        // clears in_field, so its continuation lines are not added; a later field with the same
        // name replaces the earlier value.
        in_field = line.rfind(name + ": ", 0) == 0;
        if (in_field)
            value = line.substr(name.size() + 2);
    }
    std::string decoded;
    if (decode_header_value(value.c_str(), &decoded) != 0)
        return value;
    return decoded;
}

// Collects readpst's per-message output for one folder. Files without a dash are messages, and a
// file named "N-name" is attachment name of message N. A first pass reads the messages and a
// second attaches the parts, so attachments are found whatever order the directory lists them in.
std::vector<ReadpstMessage> read_readpst_folder(const fs::path& folder) {
    std::vector<ReadpstMessage> out;
    std::map<std::string, std::size_t> by_number;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder))
        files.push_back(e.path());
    // Sorting by file name is textual ("10" comes before "2"), so the result is not in store
    // order; callers look messages up by subject.
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
        const std::string name = f.filename().string();
        if (name.find('-') != std::string::npos)
            continue;
        ReadpstMessage m;
        m.text = read_text(f);
        m.subject = decoded_header(m.text, "Subject");
        m.from = decoded_header(m.text, "From");
        m.to = decoded_header(m.text, "To");
        by_number[name] = out.size();
        out.push_back(std::move(m));
    }
    for (const fs::path& f : files) {
        const std::string name = f.filename().string();
        const std::size_t dash = name.find('-');
        if (dash == std::string::npos)
            continue;
        // Only the text before the first dash is the message number, so an attachment name may
        // itself contain dashes. A part with no matching message file is dropped.
        auto it = by_number.find(name.substr(0, dash));
        if (it != by_number.end())
            out[it->second].attachments[name.substr(dash + 1)] = read_text(f);
    }
    return out;
}

std::string first_line(const std::string& text) {
    // Text up to the first CR, or all of it when there is none; for the plain sample this is
    // "Hello Bob,".
    return text.substr(0, text.find('\r'));
}

class PstWriterTest : public ::testing::Test {
  protected:
    // Each test of the fixture works in its own directory from test::fresh_dir, named after the
    // running test.
    fs::path dir = test::fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
};

// The CRC of headers, pages and blocks, against the polynomial taken one bit at a time: every
// length around the widths the fast paths take, at every alignment of a word, continued from a
// CRC as well as started at zero, and a block of the largest size.
TEST(PstCrc, AgreesWithTheBitwiseRemainderAtEveryLengthAndAlignment) {
    // Reference CRC worked out one bit at a time: the reflected polynomial 0xEDB88320, low bit
    // first, with no inversion before or after. pst_crc is therefore expected to start at 0 and
    // skip any final inversion by default.
    auto bitwise = [](std::string_view bytes, std::uint32_t crc) {
        for (const char c : bytes) {
            crc ^= static_cast<unsigned char>(c);
            for (int k = 0; k < 8; ++k)
                crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
        }
        return crc;
    };
    // The CRC-32 check value: started at all ones and inverted, as other users of the
    // polynomial take it.
    EXPECT_EQ(~pst::pst_crc("123456789", 0xFFFFFFFFu), 0xCBF43926u);
    // Fixed seed, so that a failing length and offset recurs on every run.
    std::mt19937 random(32);
    // 8200 bytes covers offset 7 plus length 300, and the 8176-byte block at offset 3.
    std::string bytes(8200, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    // Offsets 0 to 7 shift the data through every position of an 8-byte word, and lengths 0 to 300
    // cover every leftover tail next to the wide paths, the empty input included.
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t length = 0; length <= 300; ++length) {
            const std::string_view piece = std::string_view(bytes).substr(offset, length);
            ASSERT_EQ(pst::pst_crc(piece), bitwise(piece, 0)) << offset << "+" << length;
            // A non-zero start value checks that a CRC continued from an earlier piece agrees too.
            ASSERT_EQ(pst::pst_crc(piece, 0x12345678u), bitwise(piece, 0x12345678u))
                << offset << "+" << length;
        }
    }
    const std::string_view block = std::string_view(bytes).substr(3, 8176);
    EXPECT_EQ(pst::pst_crc(block), bitwise(block, 0));
    // From a start of 0 an all-zero input never sets a bit, so the remainder must stay 0; the
    // all-ones input checks the other extreme against the reference.
    EXPECT_EQ(pst::pst_crc(std::string(4096, '\0')), 0u);
    EXPECT_EQ(pst::pst_crc(std::string(4096, '\xFF')), bitwise(std::string(4096, '\xFF'), 0));
}

// Writes every sample into one folder and finishes the store. It is then checked with the
// structural reader, exported with pffexport and readpst, and each message compared field by field
// against its sample.
TEST_F(PstWriterTest, TableOfMessagesReadsBackInBothReaders) {
    const std::vector<Sample> samples = sample_table();
    const fs::path store = dir / "INBOX.PST";
    // The second argument is the store's display name; readpst uses it as the top directory of its
    // output, as the path below shows.
    auto made = PstWriter::create(store, "Quillomarent_INBOX.PST");
    ASSERT_TRUE(test::succeeded(made));
    std::unique_ptr<PstWriter>& writer = *made;
    const auto folder = writer->add_folder(writer->ipm_subtree(), "Recovery Folder", "IPF.Note");
    ASSERT_TRUE(test::succeeded(folder));
    for (std::size_t i = 0; i < samples.size(); ++i)
        ASSERT_TRUE(test::succeeded(
            writer->add_message(*folder, make_message(samples[i], 1600000000 + 3600 * i))))
            << samples[i].label;
    ASSERT_TRUE(test::succeeded(writer->finish()));
    EXPECT_TRUE(fs::exists(store));
    // After finish nothing is left under the temporary path, only the store under its final name.
    EXPECT_FALSE(fs::exists(writer->temporary_path()));
    const auto check = test::check_pst_file(store);
    EXPECT_TRUE(check.ok) << check.problem;

    ASSERT_EQ(run(dir, {"pffexport", "-q", "-t", (dir / "pff").string(), store.string()}), 0);
    // pffexport puts its output under the target name with ".export" added, and the root folder
    // appears as "Top of Personal Folders".
    const auto exported =
        read_pffexport_folder(dir / "pff.export" / "Top of Personal Folders" / "Recovery Folder");
    fs::create_directories(dir / "rp");
    // One process: with separate files per message readpst otherwise hands folders to
    // parallel jobs, and may end before their files are all written.
    ASSERT_EQ(run(dir, {"readpst", "-q", "-j", "0", "-S", "-D", "-o", (dir / "rp").string(),
                        store.string()}),
              0);
    const auto readpst =
        read_readpst_folder(dir / "rp" / "Quillomarent_INBOX.PST" / "Recovery Folder");
    // pffexport's folder is read in insertion order and indexed like the samples; readpst's is
    // not, so its messages are matched by subject further down.
    ASSERT_EQ(exported.size(), samples.size());
    ASSERT_EQ(readpst.size(), samples.size());

    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        SCOPED_TRACE(s.label);
        const ExportedMessage& p = exported[i];
        EXPECT_EQ(p.subject, s.subject);
        EXPECT_EQ(p.sender_name, s.sender_name);
        EXPECT_EQ(p.sender_address, s.sender_address);
        ASSERT_EQ(p.recipients.size(), s.recipients.size());
        for (std::size_t r = 0; r < s.recipients.size(); ++r) {
            EXPECT_EQ(p.recipients[r].first, s.recipients[r].name);
            EXPECT_EQ(p.recipients[r].second, s.recipients[r].address);
        }
        if (!s.body.empty()) {
            // Only the first s.body.size() bytes are compared, so anything the exporter writes
            // after the body does not fail the check.
            EXPECT_EQ(p.body.substr(0, s.body.size()), s.body);
        }
        if (s.body.empty()) { // pffexport writes one body, the plain one where there is one
            EXPECT_EQ(p.html.substr(0, s.html.size()), s.html);
        }
        ASSERT_EQ(p.attachments.size(), s.attachments.size());
        for (const AttachmentSample& a : s.attachments) {
            ASSERT_TRUE(p.attachments.count(a.name)) << a.name;
            EXPECT_TRUE(p.attachments.at(a.name) == a.bytes) << a.name;
        }

        // readpst names its files by its own order; find the message by subject.
        const ReadpstMessage* r = nullptr;
        for (const ReadpstMessage& candidate : readpst) {
            // Subjects differ across the table, so at most one candidate matches.
            if (candidate.subject == s.subject)
                r = &candidate;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_NE(r->from.find(s.sender_address), std::string::npos) << r->from;
        EXPECT_NE(r->from.find(s.sender_name), std::string::npos) << r->from;
        // The To header is checked only for the first recipient's name; the many-recipients sample
        // would give a very long header.
        EXPECT_NE(r->to.find(s.recipients.front().name), std::string::npos) << r->to;
        if (!s.body.empty()) {
            EXPECT_NE(r->text.find(first_line(s.body)), std::string::npos);
        }
        if (!s.html.empty()) {
            // The first 20 characters of the HTML are enough to show that the HTML body came
            // through.
            EXPECT_NE(r->text.find(s.html.substr(0, 20)), std::string::npos);
        }
        ASSERT_EQ(r->attachments.size(), s.attachments.size());
        for (const AttachmentSample& a : s.attachments) {
            ASSERT_TRUE(r->attachments.count(a.name)) << a.name;
            EXPECT_TRUE(r->attachments.at(a.name) == a.bytes) << a.name;
        }
    }
}

// Lower-case hex, two digits per byte, high nibble first: "\x0A\xFF" becomes "0aff". It is
// compared with the "hex" field that the pst-extractor dump gives for attachment bytes.
std::string to_hex(const std::string& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (char c : bytes) {
        out += DIGITS[static_cast<std::uint8_t>(c) >> 4];
        out += DIGITS[static_cast<std::uint8_t>(c) & 0xF];
    }
    return out;
}

// pst-extractor (npm), a reader that follows the heap layout of Outlook's own files closely: it
// takes HID 0x20 of every heap for a BTH header and the row index of every table, and a value
// of no bytes for one kept elsewhere. It reads the folder tree, every message and every
// attachment's bytes as written; a reader that hangs fails the test through its time limit.
TEST_F(PstWriterTest, StoreReadsWholeInPstExtractor) {
    // QUILL_TESTS_DIR is a compile-time path to the test sources; the script and its node_modules
    // are looked for there.
    const std::string script = std::string(QUILL_TESTS_DIR) + "/npm/pst_dump.js";
    ASSERT_TRUE(fs::exists(std::string(QUILL_TESTS_DIR) + "/npm/node_modules/pst-extractor"))
        << "pst-extractor is not installed: run scripts/install-deps.sh";
    std::vector<Sample> samples = sample_table();
    // Becomes row 10 of the layout below; make_message leaves its empty HTML out, and the loop
    // below sets it explicitly.
    samples.push_back({.label = "empty HTML body",
                       .subject = "Plain with an empty HTML part",
                       .body = "Only this.\r\n"});
    // Row 11: an attachment of zero bytes, which the dump must show with an empty hex string.
    samples.push_back({.label = "empty attachment",
                       .subject = "Nothing attached but a name",
                       .body = "Empty file.\r\n",
                       .attachments = {{"empty.bin", "application/octet-stream", "", ""}}});
    // Folder path under the IPM subtree -> the samples it holds, in order: all but the
    // attachment of several megabytes and the three hundred attachments, which the reader
    // takes many seconds over.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::size_t>>> layout = {
        {{"Recovery Folder"}, {0, 2, 3, 5}},
        {{"Recovery Folder", "Archiv 2004 – Grüße"}, {1, 6, 10, 11}},
        {{"Recovery Folder", "Archiv 2004 – Grüße", "Tiefer"}, {7, 9}},
        {{"Leer"}, {}},
    };

    const fs::path store = dir / "READERS.PST";
    auto made = PstWriter::create(store, "Quillomarent_READERS.PST");
    ASSERT_TRUE(test::succeeded(made));
    std::unique_ptr<PstWriter>& writer = *made;
    // Folder path to id, with the empty path standing for the IPM subtree. A parent is found by
    // dropping the last name, so each layout entry has to come after its parent's, or ids.at
    // throws.
    std::map<std::vector<std::string>, pst::FolderId> ids = {{{}, writer->ipm_subtree()}};
    for (const auto& [path, rows] : layout) {
        const std::vector<std::string> parent(path.begin(), path.end() - 1);
        const auto id = writer->add_folder(ids.at(parent), path.back(), "IPF.Note");
        ASSERT_TRUE(test::succeeded(id));
        ids[path] = *id;
        for (std::size_t row : rows) {
            // The time comes from the row index, not from the position in the folder, so each
            // message keeps the dates and id it has in the table.
            mapi::Message m = make_message(samples[row], 1600000000 + 3600 * row);
            if (samples[row].label == "empty HTML body") {
                // The HTML property is present but empty; the dump must still report "html" as the
                // empty string that the sample holds.
                m.props.set_string(mapi::PR_HTML, "");
                m.props.set_int32(mapi::PR_INTERNET_CPID, 65001);
            }
            ASSERT_TRUE(test::succeeded(writer->add_message(*id, m))) << samples[row].label;
        }
    }
    ASSERT_TRUE(test::succeeded(writer->finish()));
    const auto check = test::check_pst_file(store);
    EXPECT_TRUE(check.ok) << check.problem;

    // timeout ends the reader after 60 seconds and then exits with status 124, which is told apart
    // from a plain failure below.
    const test::ProgramRun read =
        test::run_program({"timeout", "60", "node", script, store.string()}, dir);
    ASSERT_NE(read.status, 124) << "pst-extractor did not finish within 60 seconds";
    ASSERT_EQ(read.status, 0) << read.errors;
    // The script prints one JSON document on standard output; parse throws on anything else, which
    // fails the test.
    const nlohmann::json dump = nlohmann::json::parse(read.output);
    EXPECT_EQ(dump.at("store"), "Quillomarent_READERS.PST");
    std::map<std::vector<std::string>, const nlohmann::json*> folders;
    for (const nlohmann::json& f : dump.at("folders"))
        folders[f.at("path").get<std::vector<std::string>>()] = &f;
    // Inbox and Deleted Items were never added by the test; the writer creates them with every
    // store.
    for (const char* system : {"Deleted Items", "Inbox"})
        EXPECT_TRUE(folders.count({"Top of Personal Folders", system})) << system;

    for (const auto& [path, rows] : layout) {
        std::vector<std::string> full = {"Top of Personal Folders"};
        full.insert(full.end(), path.begin(), path.end());
        SCOPED_TRACE(path.back());
        ASSERT_TRUE(folders.count(full));
        const nlohmann::json& folder = *folders.at(full);
        EXPECT_EQ(folder.at("count"), rows.size());
        const nlohmann::json& messages = folder.at("messages");
        ASSERT_EQ(messages.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Sample& s = samples[rows[i]];
            const nlohmann::json& m = messages[i];
            SCOPED_TRACE(s.label);
            EXPECT_EQ(m.at("subject"), s.subject);
            EXPECT_EQ(m.at("sender"), s.sender_name);
            // Unlike the pffexport comparison above, body and HTML must match exactly, with
            // nothing added or cut.
            EXPECT_EQ(m.at("body"), s.body);
            EXPECT_EQ(m.at("html"), s.html);
            const nlohmann::json& attachments = m.at("attachments");
            ASSERT_EQ(attachments.size(), s.attachments.size());
            for (std::size_t k = 0; k < s.attachments.size(); ++k) {
                // Attachments have to come back in the order they were added, name and bytes
                // alike.
                EXPECT_EQ(attachments[k].at("name"), s.attachments[k].name);
                EXPECT_TRUE(attachments[k].at("hex") == to_hex(s.attachments[k].bytes))
                    << s.attachments[k].name;
            }
        }
    }
}

} // namespace
} // namespace quill

namespace quill {
namespace {

// Counts the entries of an exported folder that are directories named starting with "Message"; a
// folder that was never exported counts 0.
std::size_t count_messages(const fs::path& folder) {
    std::size_t n = 0;
    if (!fs::exists(folder))
        return 0;
    for (const auto& e : fs::directory_iterator(folder))
        n += e.is_directory() && e.path().filename().string().rfind("Message", 0) == 0;
    return n;
}

// A minimal message whose subject and body carry i and whose time is 1500000000 + i; the rest
// comes from the Sample defaults (dated, Alice to Bob).
mapi::Message numbered(int i) {
    Sample s;
    s.subject = "Message number " + std::to_string(i);
    s.body = "Body of message " + std::to_string(i) + "\r\n";
    return make_message(s, 1500000000 + i);
}

// Empty texts and binaries are values of no bytes, never an HNID of 0 (which names no value):
// libpff's Python binding refuses to read such a property at all.
TEST_F(PstWriterTest, EmptyValuesReadInTheLibraryBinding) {
    const fs::path store = dir / "EMPTY.PST";
    auto made = PstWriter::create(store, "Empty values");
    ASSERT_TRUE(test::succeeded(made));
    std::unique_ptr<PstWriter>& writer = *made;
    const auto folder = writer->add_folder(writer->ipm_subtree(), "Recovery Folder", "IPF.Note");
    ASSERT_TRUE(test::succeeded(folder));
    // A message made only of empty values and no recipients: empty subject, sender name, plain and
    // HTML bodies, and one attachment of zero bytes.
    mapi::Message empty;
    empty.props.set_string(mapi::PR_SUBJECT, "");
    empty.props.set_string(mapi::PR_SENDER_NAME, "");
    empty.props.set_string(mapi::PR_BODY, "");
    empty.props.set_string(mapi::PR_HTML, "");
    empty.props.set_int32(mapi::PR_INTERNET_CPID, 65001);
    mapi::Attachment nothing;
    nothing.props.set_int32(mapi::PR_ATTACH_METHOD, mapi::ATTACH_BY_VALUE);
    nothing.props.set_string(mapi::PR_ATTACH_LONG_FILENAME, "empty.bin");
    nothing.props.set_string(mapi::PR_ATTACH_DATA_BIN, "");
    empty.attachments.push_back(std::move(nothing));
    ASSERT_TRUE(test::succeeded(writer->add_message(*folder, empty)));
    ASSERT_TRUE(
        test::succeeded(writer->add_message(*folder, make_message(sample_table()[0], 1600000000))));
    ASSERT_TRUE(test::succeeded(writer->finish()));

    // The Python script prints one line per message it reads; a non-zero status means the binding
    // refused the store.
    const test::ProgramRun read = test::run_program(
        {"/usr/bin/python3", std::string(QUILL_TESTS_DIR) + "/export/pypff_readback.py",
         store.string()},
        dir);
    ASSERT_EQ(read.status, 0) << read.errors;
    const std::string& out = read.output;
    // Two newline characters mean exactly two messages were read.
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    // The first line belongs to the empty message, added first to the folder.
    const std::string first = out.substr(0, out.find('\n'));
    EXPECT_NE(first.find("\"subject\": \"\""), std::string::npos) << first;
    EXPECT_NE(first.find("\"plain\": \"\""), std::string::npos) << first;
    EXPECT_NE(first.find("\"html\": \"\""), std::string::npos) << first;
    EXPECT_NE(first.find("\"attachments\": [{\"size\": 0, \"bytes\": \"\"}]"), std::string::npos)
        << first;
    EXPECT_NE(out.find("\"subject\": \"Plain message\""), std::string::npos) << out;
}

// Builds folders, adds messages, deletes some and empties one folder, checks that bad requests and
// calls after finish fail, and then checks the tree through the structural reader and pffexport.
TEST_F(PstWriterTest, FoldersDeletesAndEmptyingKeepTheStoreSound) {
    const fs::path store = dir / "folders.pst";
    auto made = PstWriter::create(store, "Folders");
    ASSERT_TRUE(test::succeeded(made));
    std::unique_ptr<PstWriter>& writer = *made;
    // A new store already has Inbox and Deleted Items directly under the IPM subtree.
    EXPECT_EQ(writer->parent_folder(writer->inbox()), writer->ipm_subtree());
    EXPECT_EQ(writer->parent_folder(writer->deleted_items()), writer->ipm_subtree());
    const auto recovery = writer->add_folder(writer->ipm_subtree(), "Recovery Folder", "IPF.Note");
    ASSERT_TRUE(test::succeeded(recovery));
    const auto nested = writer->add_folder(*recovery, "Nested", "IPF.Note");
    ASSERT_TRUE(test::succeeded(nested));

    // Bad requests fail and leave the store as it was.
    EXPECT_FALSE(writer->add_folder(writer->ipm_subtree(), "recovery folder", "IPF.Note"));
    EXPECT_FALSE(writer->add_folder(writer->ipm_subtree(), "", "IPF.Note"));
    EXPECT_FALSE(writer->add_folder(0x12345, "Orphan", "IPF.Note"));
    EXPECT_FALSE(writer->add_message(0x12345, numbered(0)));
    EXPECT_FALSE(writer->delete_message(0x12345));

    std::vector<pst::MessageId> kept, dropped;
    // Even-numbered messages 0, 2 and 4 are kept and odd ones 1, 3 and 5 are deleted.
    for (int i = 0; i < 6; ++i) {
        auto id = writer->add_message(*recovery, numbered(i));
        ASSERT_TRUE(test::succeeded(id));
        (i % 2 ? dropped : kept).push_back(*id);
    }
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(test::succeeded(writer->add_message(*nested, numbered(100 + i))));
    ASSERT_TRUE(test::succeeded(writer->add_message(writer->inbox(), numbered(200))));
    for (pst::MessageId id : dropped)
        ASSERT_TRUE(test::succeeded(writer->delete_message(id)));
    // A message can be deleted only once; the second delete of the same id fails.
    EXPECT_FALSE(writer->delete_message(dropped.front()));
    ASSERT_TRUE(test::succeeded(writer->empty_folder(*nested)));
    // Six messages were added and three deleted, leaving three.
    EXPECT_EQ(writer->message_count(*recovery), 3u);
    EXPECT_EQ(writer->message_count(*nested), 0u);
    ASSERT_TRUE(test::succeeded(writer->finish()));
    // After finish the writer takes no more messages.
    EXPECT_FALSE(writer->add_message(*recovery, numbered(9)));

    const auto check = test::check_pst_file(store);
    ASSERT_TRUE(check.ok) << check.problem;
    // parent_of comes from the node tree the structural reader walked, so a deleted message must
    // not appear in it at all.
    for (pst::MessageId id : dropped)
        EXPECT_EQ(check.parent_of.count(id), 0u);
    for (pst::MessageId id : kept)
        EXPECT_EQ(check.parent_of.at(id), *recovery);
    EXPECT_EQ(check.parent_of.at(*nested), *recovery);
    EXPECT_EQ(check.parent_of.at(0x122), 0x122u); // the root folder is its own parent

    ASSERT_EQ(run(dir, {"pffexport", "-q", "-t", (dir / "pff").string(), store.string()}), 0);
    const fs::path top = dir / "pff.export" / "Top of Personal Folders";
    const auto messages = read_pffexport_folder(top / "Recovery Folder");
    ASSERT_EQ(messages.size(), 3u);
    // The remaining subjects are numbers 0, 2 and 4, i.e. 2 * i, in the order they were added.
    for (std::size_t i = 0; i < messages.size(); ++i)
        EXPECT_EQ(messages[i].subject, "Message number " + std::to_string(2 * i));
    EXPECT_EQ(count_messages(top / "Recovery Folder" / "Nested"), 0u);
    // Only numbered(200) was put into the Inbox.
    EXPECT_EQ(count_messages(top / "Inbox"), 1u);
    EXPECT_TRUE(fs::is_directory(top / "Deleted Items"));
}

// pffexport makes five files per message: the big store is read back in memory-backed space
// where there is some, so that the test is bound by the readers, not by the disk.
struct ScratchDir {
    fs::path path;
    explicit ScratchDir(const fs::path& fallback) : path(fallback) {
        if (fs::is_directory("/dev/shm")) {
            path = fs::path("/dev/shm") / ("quill-pst-test-" + std::to_string(::getpid()));
            fs::remove_all(path);
            fs::create_directories(path);
        }
    }
    // Removes whichever directory it used, the fallback included, and ignores errors so that the
    // destructor cannot throw.
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

TEST_F(PstWriterTest, TenThousandMessagesSpanTablesOverManyBlocks) {
    const ScratchDir scratch(dir);
    // Shadows the fixture's dir, so the store and all reader output go to the scratch directory.
    const fs::path dir = scratch.path;
    const fs::path store = dir / "many.pst";
    auto made = PstWriter::create(store, "Many");
    ASSERT_TRUE(test::succeeded(made));
    std::unique_ptr<PstWriter>& writer = *made;
    const auto folder = writer->add_folder(writer->ipm_subtree(), "Recovery Folder", "IPF.Note");
    ASSERT_TRUE(folder);
    constexpr int COUNT = 10000;
    for (int i = 0; i < COUNT; ++i)
        ASSERT_TRUE(test::succeeded(writer->add_message(*folder, numbered(i))));
    ASSERT_TRUE(test::succeeded(writer->finish()));
    const auto check = test::check_pst_file(store);
    ASSERT_TRUE(check.ok) << check.problem;

    ASSERT_EQ(run(dir, {"pffexport", "-q", "-t", (dir / "pff").string(), store.string()}), 0);
    const auto exported =
        read_pffexport_folder(dir / "pff.export" / "Top of Personal Folders" / "Recovery Folder");
    ASSERT_EQ(exported.size(), static_cast<std::size_t>(COUNT));
    // Spot checks at the first, second, middle and last position show that the export kept
    // insertion order across all the blocks.
    for (int i : {0, 1, 4999, COUNT - 1})
        EXPECT_EQ(exported[static_cast<std::size_t>(i)].subject,
                  "Message number " + std::to_string(i));

    fs::create_directories(dir / "rp");
    // readpst as one mailbox file per folder: every subject once, in order.
    ASSERT_EQ(run(dir, {"readpst", "-q", "-o", (dir / "rp").string(), store.string()}), 0);
    std::istringstream mbox(read_text(dir / "rp" / "Recovery Folder.mbox"));
    std::string line;
    int next = 0;
    bool in_order = true;
    while (std::getline(mbox, line)) {
        // The prefix "Subject: Message number " is 24 characters, so substr(24) is the number.
        // next counts every subject line, so a missing, repeated or extra message shows up as next
        // != COUNT or as in_order going false.
        if (line.rfind("Subject: Message number ", 0) == 0)
            in_order = in_order && line.substr(24) == std::to_string(next++);
    }
    EXPECT_EQ(next, COUNT);
    EXPECT_TRUE(in_order);
}

// What is left on disk when a store is not finished, or when its name is taken.
TEST_F(PstWriterTest, NothingUnderTheFinalNameUnlessFinishedAndNothingReplaced) {
    const fs::path dropped = dir / "dropped.pst";
    {
        auto made = PstWriter::create(dropped, "Dropped");
        ASSERT_TRUE(test::succeeded(made));
        std::unique_ptr<PstWriter>& writer = *made;
        ASSERT_TRUE(writer->add_message(writer->inbox(), numbered(1)));
        EXPECT_TRUE(fs::exists(writer->temporary_path()));
        // While it is being written, the temporary file can be read and written only by its owner
        // (mode 0600).
        EXPECT_EQ(fs::status(writer->temporary_path()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    // Dropping an unfinished writer leaves neither the store nor its temporary file behind.
    EXPECT_FALSE(fs::exists(dropped));
    EXPECT_TRUE(fs::is_empty(dir));

    const fs::path taken = dir / "taken.pst";
    test::write_file(taken, {'k', 'e', 'e', 'p'});
    // create refuses a final name that already exists and reports why, without touching the
    // existing file.
    auto refused = PstWriter::create(taken, "Taken");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().detail.empty());

    // The name is taken while the store is being written: finish fails, the other file stays.
    const fs::path raced = dir / "raced.pst";
    auto made = PstWriter::create(raced, "Raced");
    ASSERT_TRUE(test::succeeded(made));
    std::unique_ptr<PstWriter>& writer = *made;
    // The final name is taken after create succeeded, so only finish can find the clash.
    test::write_file(raced, {'m', 'i', 'n', 'e'});
    EXPECT_FALSE(writer->finish());
    EXPECT_EQ(read_text(raced), "mine");
    EXPECT_EQ(read_text(taken), "keep");
    // Destroying the writer after the failed finish also removes its temporary file, leaving only
    // the two files the test wrote.
    writer.reset();
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"raced.pst", "taken.pst"}));
}

// More subnodes than one subnode block holds: a second level (SIBLOCK) above the leaves.
// readpst (0.6.76) does not read a second level at all, so only pffexport checks this one.
TEST_F(PstWriterTest, SubnodeTreeWithTwoLevelsReadsBackInPffexport) {
    const fs::path store = dir / "crowded.pst";
    Sample s{.label = "crowded", .subject = "Four hundred files", .body = "Many files.\r\n"};
    // Attachment i is i * 37 bytes long, so the sizes run from 0 (the first one is empty) to
    // 14763, each with its own seed.
    for (int i = 0; i < 400; ++i)
        s.attachments.push_back(
            {"p" + std::to_string(i) + ".bin", "application/octet-stream",
             pattern_bytes(static_cast<std::size_t>(i) * 37, static_cast<unsigned>(i)), ""});
    auto made = PstWriter::create(store, "Crowded");
    ASSERT_TRUE(test::succeeded(made));
    std::unique_ptr<PstWriter>& writer = *made;
    ASSERT_TRUE(test::succeeded(writer->add_message(writer->inbox(), make_message(s, 1600000000))));
    ASSERT_TRUE(test::succeeded(writer->finish()));
    const auto check = test::check_pst_file(store);
    ASSERT_TRUE(check.ok) << check.problem;
    ASSERT_EQ(run(dir, {"pffexport", "-q", "-t", (dir / "pff").string(), store.string()}), 0);
    const auto exported =
        read_pffexport_folder(dir / "pff.export" / "Top of Personal Folders" / "Inbox");
    ASSERT_EQ(exported.size(), 1u);
    ASSERT_EQ(exported[0].attachments.size(), s.attachments.size());
    for (const AttachmentSample& a : s.attachments)
        EXPECT_TRUE(exported[0].attachments.count(a.name) &&
                    exported[0].attachments.at(a.name) == a.bytes)
            << a.name;
}

// A store with no messages at all (every row of an export failed) still opens in both readers.
TEST_F(PstWriterTest, EmptyStoreOpensInBothReaders) {
    const fs::path store = dir / "EMPTY.PST";
    auto made = PstWriter::create(store, "Quillomarent_EMPTY.PST");
    ASSERT_TRUE(test::succeeded(made));
    std::unique_ptr<PstWriter>& writer = *made;
    ASSERT_TRUE(test::succeeded(writer->finish()));
    const auto check = test::check_pst_file(store);
    ASSERT_TRUE(check.ok) << check.problem;
    ASSERT_EQ(run(dir, {"pffexport", "-q", "-t", (dir / "pff").string(), store.string()}), 0);
    EXPECT_TRUE(fs::is_directory(dir / "pff.export" / "Top of Personal Folders" / "Inbox"));
    EXPECT_TRUE(fs::is_directory(dir / "pff.export" / "Top of Personal Folders" / "Deleted Items"));
    const auto info = test::run_program({"pffinfo", store.string()}, dir);
    EXPECT_EQ(info.status, 0);
    // pffinfo must report that the store is not encrypted.
    EXPECT_NE(info.output.find("Encryption type:\tnone"), std::string::npos) << info.output;
    fs::create_directories(dir / "rp");
    // For readpst only a clean exit is required; an empty store gives it nothing to write.
    EXPECT_EQ(run(dir, {"readpst", "-q", "-o", (dir / "rp").string(), store.string()}), 0);
}

// The writer's scratch file against a plain string: appends, reads and overwrites that fall in
// its write buffer, in the flushed part, in both at once and across its read window, and no
// name of it in the folder at any time.
TEST_F(PstWriterTest, ScratchFileReadsBackWhatWasWrittenAcrossItsBuffers) {
    // The scratch file is made in dir, but dir has to stay empty both right after creation and at
    // the end, so the file is never visible there under a name.
    auto made = pst::SpillFile::create(dir);
    ASSERT_TRUE(test::succeeded(made));
    std::unique_ptr<pst::SpillFile>& spill = *made;
    EXPECT_TRUE(fs::is_empty(dir));
    std::string model;
    std::uint32_t x = 12345;
    // The same linear congruential step as pattern_bytes; bits 8 upward of the state are taken
    // modulo bound, so bound must not be 0.
    auto next = [&x](std::uint32_t bound) {
        x = x * 1103515245u + 12345u;
        return (x >> 8) % bound;
    };
    std::string got;
    for (int round = 0; round < 400; ++round) {
        // One round in three, on average, appends up to 100000 bytes, the others up to 300, which
        // mixes appends that stay in the write buffer with ones that force a flush.
        const std::string piece =
            pattern_bytes(next(3) == 0 ? next(100000) : next(300), static_cast<unsigned>(round));
        // append returns the offset where the piece starts, which is the size before the append.
        ASSERT_EQ(spill->append(piece), model.size());
        model += piece;
        ASSERT_EQ(spill->size(), model.size());
        // A range ending near the end (often across the flushed part and the buffer), and
        // one anywhere.
        for (const std::size_t at :
             {model.size() - std::min<std::size_t>(model.size(), next(1u << 21)),
              static_cast<std::size_t>(next(static_cast<std::uint32_t>(model.size() + 1)))}) {
            // Up to 400000 bytes, cut to what lies after at, so a range of 0 bytes at the very end
            // can occur.
            const std::size_t size = std::min<std::size_t>(model.size() - at, next(400000));
            // Every third round the range is first overwritten with fresh bytes (seeded by ~round,
            // unlike the appends) in the file and in the model alike, and the read then checks the
            // overwrite.
            if (round % 3 == 0) {
                const std::string patch = pattern_bytes(size, static_cast<unsigned>(~round));
                spill->overwrite(at, patch);
                model.replace(at, size, patch);
            }
            spill->read(at, size, got);
            ASSERT_TRUE(got == model.substr(at, size)) << "round " << round << " at " << at;
        }
    }
    // More than 4 MiB (4194304 bytes) in total, so that reads reach well into the flushed part.
    EXPECT_GT(model.size(), 4u << 20);
    spill->read(0, model.size(), got);
    EXPECT_TRUE(got == model);
    // A read running one byte past the end throws PstFailure rather than returning short.
    EXPECT_THROW(spill->read(model.size() - 1, 2, got), pst::PstFailure);
    // An offset beyond the end is refused even when nothing would be written.
    EXPECT_THROW(spill->overwrite(model.size() + 1, ""), pst::PstFailure);
    EXPECT_TRUE(fs::is_empty(dir));
}

} // namespace
} // namespace quill
