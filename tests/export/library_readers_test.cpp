// The MSG, RTF and PST exports of one store, read back by independent readers and compared
// with the EML export of the same rows.

#include "export/library_exports.h"
#include "export/listed_store.h"
#include "export/mail_fixtures.h"
#include "export/mapi/utf16.h"
#include "export/mime_readback.h"
#include "export/pff_readback.h"
#include "export/unrtf_readback.h"
#include "support/run_program.h"

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace quill {
namespace {

namespace fs = std::filesystem;
using test::text_start;
using test::undo_double_utf8;

// Reads the whole file byte for byte into a string.
std::string slurp(const fs::path& path) {
    auto bytes = test::read_file(path);
    return {bytes.begin(), bytes.end()};
}

std::string numbered(std::string_view prefix, std::size_t row, std::string_view extension) {
    char number[16];
    std::snprintf(number, sizeof number, "%.5zu", row + 1);
    return std::string(prefix) + number + std::string(extension);
}

// Line breaks as LF, so that bodies read back by different readers compare.
std::string lf(std::string text) {
    // Only CR bytes are removed, so CRLF and LF bodies compare equal.
    std::erase(text, '\r');
    return text;
}

// The fixture table in one store, exported once as EML and once per library format.
class LibraryReaders : public ::testing::Test {
  protected:
    // Runs once for the suite: it writes the store of every fixture and exports it as EML. Each
    // test compares its reader's output with that EML of the same row.
    static void SetUpTestSuite() {
        // One folder per process: CTest runs the tests of this suite side by side.
        dir = new fs::path(test::fresh_dir("library_readers_" + std::to_string(::getpid())));
        std::vector<std::string> texts;
        for (const auto& f : test::mail_fixtures())
            texts.push_back(f.eml);
        listed = new test::ListedStore(*dir, "Inbox.dbx", texts);
        auto state = listed->state();
        VectorRowSource rows(listed->list.rows);
        fs::create_directories(*dir / "eml");
        ASSERT_TRUE(
            export_eml(state, rows, *dir / "eml", listed->path, rows.row_count()).all_written());
    }
    static void TearDownTestSuite() {
        delete listed;
        delete dir;
    }

    // Every test here goes through the scratch store, MSG and RTF as well as PST, so the suite is
    // skipped when the default writers have no store factory.
    void SetUp() override {
        if (!library::default_writers().store)
            GTEST_SKIP() << "this build has no store file writer for the scratch store";
    }

    // Runs the given exporter into its own subfolder `name`, with a fresh export state, a
    // temporary folder of its own, and the default writers. The temporary folder is released only
    // after the exporter has returned.
    ExportResult run(ExportResult (*exporter)(ExportState&, const RowSource&, const fs::path&,
                                              const fs::path&, std::size_t,
                                              const LibraryExportSetup&),
                     const std::string& name) {
        fs::create_directories(*dir / name);
        auto state = listed->state();
        VectorRowSource rows(listed->list.rows);
        const auto temp = test::private_temp(*dir / ("tmp_" + name));
        return exporter(state, rows, *dir / name, listed->path, rows.row_count(),
                        LibraryExportSetup{*temp});
    }

    // Reads back the EML of a row. If that fails, the failure is recorded and an empty mail is
    // returned, so the test goes on and reports the mismatched fields.
    static test::ReadBackMail eml_of_row(std::size_t row) {
        auto mail =
            test::read_back_mail(slurp(*dir / "eml" / numbered(EML_PREFIX, row, EML_EXTENSION)));
        EXPECT_TRUE(mail);
        return mail ? *mail : test::ReadBackMail{};
    }

    static fs::path* dir;
    static test::ListedStore* listed;
};

fs::path* LibraryReaders::dir = nullptr;
test::ListedStore* LibraryReaders::listed = nullptr;

TEST_F(LibraryReaders, MsgFilesReadBackInMsgconvertAsTheEmlExport) {
    ExportResult result = run(export_msg, "msg");
    ASSERT_TRUE(result.all_written()) << result.summary_line();
    const auto& table = test::mail_fixtures();
    for (std::size_t row = 0; row < table.size(); ++row) {
        const test::MailFixture& f = table[row];
        SCOPED_TRACE(f.name);
        const std::string name = numbered(MSG_PREFIX, row, MSG_EXTENSION);
        // The converter writes, beside the MSG file, an EML file with the same stem; the next line
        // derives that name by dropping the four-character extension.
        const test::ProgramRun converted = test::run_program({"msgconvert", name}, *dir / "msg");
        ASSERT_EQ(converted.status, 0) << converted.errors;
        const std::string eml_name = name.substr(0, name.size() - 4) + ".eml";
        auto got = test::read_back_mail(slurp(*dir / "msg" / eml_name));
        ASSERT_TRUE(got);
        const test::ReadBackMail want = eml_of_row(row);

        EXPECT_EQ(got->subject, f.subject);
        // Sender address and name need only appear somewhere in the From header, whatever the
        // formatting.
        EXPECT_NE(got->from.find(f.sender_address), std::string::npos) << got->from;
        EXPECT_NE(got->from.find(f.sender_name), std::string::npos) << got->from;
        for (const auto& r : f.recipients) {
            if (r.type == mapi::MAPI_BCC)
                continue; // a received mail shows no Bcc
            const std::string& list = r.type == mapi::MAPI_TO ? got->to : got->cc;
            EXPECT_NE(list.find(r.address), std::string::npos) << r.address << " not in " << list;
        }
        // msgconvert encodes some plain bodies twice, some once: either reading will do.
        const std::string plain_start = lf(want.plain).substr(0, 30);
        if (lf(got->plain).substr(0, 30) != plain_start) {
            EXPECT_EQ(lf(undo_double_utf8(got->plain)).substr(0, 30), plain_start);
        }
        // text_start compares the first 30 characters of the HTML bodies.
        EXPECT_EQ(text_start(got->html, 30), text_start(want.html, 30));
        // Here the attachments are compared in fixture order, by name and exact bytes.
        ASSERT_EQ(got->attachments.size(), f.attachments.size());
        for (std::size_t i = 0; i < f.attachments.size(); ++i) {
            EXPECT_EQ(got->attachments[i].file_name, f.attachments[i].name);
            EXPECT_TRUE(got->attachments[i].data == f.attachments[i].data)
                << f.attachments[i].name << ": " << got->attachments[i].data.size() << " bytes, "
                << f.attachments[i].data.size() << " expected";
        }
    }
}

// The same MSG files as @kenjiuno/msgreader (npm) reads them, a second reader that takes the
// compound file and its properties apart itself: subject, sender, plain body and every
// attachment's name and bytes as the fixture has them.
TEST_F(LibraryReaders, MsgFilesReadBackInMsgreader) {
    const std::string npm = std::string(QUILL_TESTS_DIR) + "/npm";
    ASSERT_TRUE(fs::exists(npm + "/node_modules/@kenjiuno/msgreader"))
        << "msgreader is not installed: run scripts/install-deps.sh";
    ExportResult result = run(export_msg, "msg_reader");
    ASSERT_TRUE(result.all_written()) << result.summary_line();
    const auto& table = test::mail_fixtures();
    // A single node run, limited to 120 seconds, reads all files and prints one JSON object per
    // line in argument order, which is row order.
    std::vector<std::string> argv = {"timeout", "120", "node", npm + "/msg_dump.js"};
    for (std::size_t row = 0; row < table.size(); ++row)
        argv.push_back((*dir / "msg_reader" / numbered(MSG_PREFIX, row, MSG_EXTENSION)).string());
    const test::ProgramRun read = test::run_program(argv, *dir);
    ASSERT_EQ(read.status, 0) << read.errors;
    std::vector<nlohmann::json> messages;
    // The reader's output is split at each newline, and each line is parsed as one JSON object. On
    // a last line without a newline, find gives npos and min clamps it to the size. Setting `at`
    // past the end then ends the loop, so a trailing newline adds no empty line.
    for (std::size_t at = 0; at < read.output.size();) {
        const std::size_t end = std::min(read.output.find('\n', at), read.output.size());
        messages.push_back(nlohmann::json::parse(read.output.substr(at, end - at)));
        at = end + 1;
    }
    ASSERT_EQ(messages.size(), table.size());
    // Turns pairs of hex digits into bytes, "ab01" giving 0xAB then 0x01. A final odd digit is
    // ignored.
    const auto from_hex = [](const std::string& hex) {
        std::string bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return bytes;
    };
    for (std::size_t row = 0; row < table.size(); ++row) {
        const test::MailFixture& f = table[row];
        SCOPED_TRACE(f.name);
        const nlohmann::json& got = messages[row];
        // A null subject from the reader counts as empty.
        EXPECT_EQ(got.at("subject").is_null() ? "" : got.at("subject").get<std::string>(),
                  f.subject);
        const std::string sender = got.at("sender").is_null() ? "" : got.at("sender");
        // A sender without a display name shows its address, as Outlook shows it.
        EXPECT_EQ(sender, f.sender_name.empty() ? f.sender_address : f.sender_name);
        const test::ReadBackMail want = eml_of_row(row);
        const std::string body = got.at("body").is_null() ? "" : got.at("body");
        // Only the first 30 characters of the body, with CR removed, are compared with the EML.
        EXPECT_EQ(lf(body).substr(0, 30), lf(want.plain).substr(0, 30));
        const nlohmann::json& attachments = got.at("attachments");
        ASSERT_EQ(attachments.size(), f.attachments.size());
        for (std::size_t i = 0; i < f.attachments.size(); ++i) {
            EXPECT_EQ(attachments[i].at("name"), f.attachments[i].name);
            if (attachments[i].at("hex").is_null())
                continue; // an attached message, which the reader opens as a message
            EXPECT_TRUE(from_hex(attachments[i].at("hex")) == f.attachments[i].data)
                << f.attachments[i].name;
        }
    }
}

// Every row in "Recovery Folder" of the new store, in row order, as readpst and pffexport
// read it: the same subject, sender, recipients, body start and attachment bytes as the EML.
TEST_F(LibraryReaders, PstStoreReadsBackInReadpstAndPffexportAsTheEmlExport) {
    ExportResult result = run(export_pst, "pst");
    ASSERT_TRUE(result.all_written()) << result.summary_line();
    // The folder is new for this test, so the store takes the unnumbered name.
    ASSERT_EQ(result.output, *dir / "pst" / "INBOX.PST");
    const fs::path work = *dir / "pst_read";
    fs::create_directories(work / "rp");
    const auto rp = test::run_program({"readpst", "-q", "-j", "0", "-e", "-D", "-o",
                                       (work / "rp").string(), result.output.string()},
                                      work);
    ASSERT_EQ(rp.status, 0) << rp.errors;
    const auto pff = test::run_program(
        {"pffexport", "-q", "-t", (work / "pff").string(), result.output.string()}, work);
    ASSERT_EQ(pff.status, 0) << pff.errors;
    // libpff's Python binding, a third reader: every value of every message must read.
    const auto binding = test::run_program(
        {"/usr/bin/python3", std::string(QUILL_TESTS_DIR) + "/export/pypff_readback.py",
         result.output.string()},
        work);
    ASSERT_EQ(binding.status, 0) << binding.errors;
    std::vector<std::string> binding_lines;
    // Splits the binding's output into lines. When the last line has no newline, substr takes the
    // rest and `at` jumps to the end.
    for (std::size_t at = 0; at < binding.output.size();) {
        const std::size_t end = binding.output.find('\n', at);
        binding_lines.push_back(binding.output.substr(at, end - at));
        at = end == std::string::npos ? binding.output.size() : end + 1;
    }
    // readpst puts the folder under a directory named after the store's display name.
    const fs::path rp_folder = work / "rp" / "Quillomarent_INBOX.PST" / "Recovery Folder";
    const auto exported = test::read_pffexport_folder(
        work / "pff.export" / "Top of Personal Folders" / "Recovery Folder");

    const auto& table = test::mail_fixtures();
    ASSERT_EQ(exported.size(), table.size());
    ASSERT_EQ(test::names_in(rp_folder).size(), table.size());
    for (std::size_t row = 0; row < table.size(); ++row) {
        const test::MailFixture& f = table[row];
        SCOPED_TRACE(f.name);
        const test::ReadBackMail want = eml_of_row(row);

        // readpst names the messages 1.eml, 2.eml and so on in folder order, so row r is file r+1.
        auto got = test::read_back_mail(slurp(rp_folder / (std::to_string(row + 1) + ".eml")));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->subject, f.subject);
        EXPECT_NE(got->from.find(f.sender_address), std::string::npos) << got->from;
        EXPECT_NE(got->from.find(f.sender_name), std::string::npos) << got->from;
        for (const auto& r : f.recipients) {
            if (r.type == mapi::MAPI_BCC)
                continue;
            const std::string& list = r.type == mapi::MAPI_TO ? got->to : got->cc;
            EXPECT_NE(list.find(r.address), std::string::npos) << r.address << " not in " << list;
        }
        EXPECT_EQ(lf(got->plain).substr(0, 30), lf(want.plain).substr(0, 30));
        EXPECT_EQ(text_start(got->html, 30), text_start(want.html, 30));
        // readpst gives the attachments in an order of its own: they are matched by name.
        ASSERT_EQ(got->attachments.size(), f.attachments.size());
        for (const auto& a : f.attachments) {
            auto it =
                std::find_if(got->attachments.begin(), got->attachments.end(),
                             [&](const test::ReadBackPart& g) { return g.file_name == a.name; });
            ASSERT_NE(it, got->attachments.end()) << a.name;
            EXPECT_TRUE(it->data == a.data) << a.name;
        }

        // The binding gives one line per message in row order. Subject and sender are matched as
        // substrings of that line.
        ASSERT_LT(row, binding_lines.size());
        EXPECT_NE(binding_lines[row].find("\"subject\": \"" + f.subject + "\""), std::string::npos)
            << binding_lines[row];
        EXPECT_NE(binding_lines[row].find("\"sender\": \"" + f.sender_name + "\""),
                  std::string::npos)
            << binding_lines[row];

        const test::ExportedMessage& p = exported[row];
        EXPECT_EQ(p.subject, f.subject);
        EXPECT_EQ(p.sender_address, f.sender_address);
        EXPECT_EQ(p.sender_name, f.sender_name);
        std::vector<std::string> addresses;
        // Only the addresses are collected; recipient names are not compared.
        for (const auto& [name, address] : p.recipients)
            addresses.push_back(address);
        for (const auto& r : f.recipients)
            EXPECT_NE(std::find(addresses.begin(), addresses.end(), r.address), addresses.end())
                << r.address;
        // Rows without a plain body are skipped here; the others must contain the first 20
        // characters of the EML body.
        if (!want.plain.empty()) {
            EXPECT_NE(lf(p.body).find(lf(want.plain).substr(0, 20)), std::string::npos) << p.body;
        }
        ASSERT_EQ(p.attachments.size(), f.attachments.size());
        for (const auto& a : f.attachments) {
            // pffexport's attachments are looked up by name, so their order does not matter.
            auto it = p.attachments.find(a.name);
            ASSERT_NE(it, p.attachments.end()) << a.name;
            EXPECT_TRUE(it->second == a.data) << a.name;
        }
    }
}

// Each RTF shows the subject, the sender and the body's start in unrtf; the attachment folder
// beside it holds the attachments' bytes under their names.
TEST_F(LibraryReaders, RtfFilesShowInUnrtfWithTheirAttachmentsBeside) {
    ExportResult result = run(export_rtf, "rtf");
    ASSERT_TRUE(result.all_written()) << result.summary_line();
    const auto& table = test::mail_fixtures();
    for (std::size_t row = 0; row < table.size(); ++row) {
        const test::MailFixture& f = table[row];
        SCOPED_TRACE(f.name);
        const std::string name = numbered(RTF_PREFIX, row, RTF_EXTENSION);
        const std::string text = test::unrtf_text(*dir / "rtf", name);
        const std::string html = test::unrtf_html_text(*dir / "rtf", name);
        // The body check uses the fixture's first 12 characters. An empty start gives "", which is
        // always found.
        const std::string body = f.plain_start.empty() ? "" : text_start(f.plain_start, 12);
        for (const std::string& shown : {f.subject, f.sender_address, body}) {
            // The text rendering has Windows-1252 only; the rest shows in the HTML rendering.
            EXPECT_NE((test::latin1_only(shown) ? text : html).find(shown), std::string::npos)
                << shown << " not in\n"
                << text;
        }

        // The attachment folder shares the row's number. It must not exist for a message without
        // attachments.
        const fs::path folder = *dir / "rtf" / numbered(RTF_PREFIX, row, RTF_ATTACHMENT_SUFFIX);
        if (f.attachments.empty()) {
            EXPECT_FALSE(fs::exists(folder));
            continue;
        }
        for (const auto& a : f.attachments)
            EXPECT_TRUE(slurp(folder / a.name) == a.data) << a.name;
    }
}

} // namespace
} // namespace quill
