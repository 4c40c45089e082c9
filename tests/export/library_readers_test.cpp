// The MSG, RTF and PST exports of one store, read back by independent readers and compared
// with the EML export of the same rows.

#include "export/library_exports.h"
#include "export/listed_store.h"
#include "export/mail_fixtures.h"
#include "export/mapi/utf16.h"
#include "export/mime_readback.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

namespace quill {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
    auto bytes = test::read_file(path);
    return {bytes.begin(), bytes.end()};
}

std::string numbered(std::string_view prefix, std::size_t row, std::string_view extension) {
    char number[16];
    std::snprintf(number, sizeof number, "%.5zu", row + 1);
    return std::string(prefix) + number + std::string(extension);
}

// The first `n` characters of a UTF-8 text, cut at a character boundary.
std::string text_start(const std::string& text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < text.size(); ++i)
        mapi::next_code_point(text, pos);
    return text.substr(0, pos);
}

// msgconvert writes a Unicode plain body UTF-8 encoded twice: read as Latin-1 characters, the
// text read back gives the body's bytes.
std::string undo_double_utf8(const std::string& text) {
    std::string bytes;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = mapi::next_code_point(text, pos);
        if (c > 0xFF)
            return text;
        bytes.push_back(static_cast<char>(c));
    }
    return bytes;
}

// Line breaks as LF, so that bodies read back by different readers compare.
std::string lf(std::string text) {
    std::erase(text, '\r');
    return text;
}

// The fixture table in one store, exported once as EML and once per library format.
class LibraryReaders : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new fs::path(test::fresh_dir("library_readers"));
        std::vector<std::string> texts;
        for (const auto& f : test::mail_fixtures())
            texts.push_back(f.eml);
        listed = new test::ListedStore(*dir, "Inbox.dbx", texts);
        auto state = listed->state();
        VectorRowSource rows(listed->list.rows);
        fs::create_directories(*dir / "eml");
        ASSERT_TRUE(export_eml(state, rows, *dir / "eml", listed->path, rows.row_count()));
    }
    static void TearDownTestSuite() {
        delete listed;
        delete dir;
    }

    void SetUp() override {
        if (!library::default_writers().store)
            GTEST_SKIP() << "this build has no store file writer for the scratch store";
    }

    ExportResult run(ExportResult (*exporter)(ExportState&, const RowSource&, const fs::path&,
                                              const fs::path&, std::size_t,
                                              const LibraryExportSetup&),
                     const std::string& name) {
        fs::create_directories(*dir / name);
        auto state = listed->state();
        VectorRowSource rows(listed->list.rows);
        return exporter(state, rows, *dir / name, listed->path, rows.row_count(),
                        LibraryExportSetup{*dir / ("tmp_" + name)});
    }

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
        const test::ProgramRun converted = test::run_program({"msgconvert", name}, *dir / "msg");
        ASSERT_EQ(converted.status, 0) << converted.errors;
        const std::string eml_name = name.substr(0, name.size() - 4) + ".eml";
        auto got = test::read_back_mail(slurp(*dir / "msg" / eml_name));
        ASSERT_TRUE(got);
        const test::ReadBackMail want = eml_of_row(row);

        EXPECT_EQ(got->subject, want.subject);
        EXPECT_NE(got->from.find(f.sender_address), std::string::npos) << got->from;
        for (const auto& r : f.recipients) {
            if (r.type == mapi::MAPI_BCC)
                continue; // a received mail shows no Bcc
            const std::string& list = r.type == mapi::MAPI_TO ? got->to : got->cc;
            EXPECT_NE(list.find(r.address), std::string::npos) << r.address << " not in " << list;
        }
        EXPECT_EQ(lf(undo_double_utf8(got->plain)).substr(0, 30), lf(want.plain).substr(0, 30));
        EXPECT_EQ(text_start(got->html, 30), text_start(want.html, 30));
        ASSERT_EQ(got->attachments.size(), want.attachments.size());
        for (std::size_t i = 0; i < want.attachments.size(); ++i) {
            EXPECT_EQ(got->attachments[i].file_name, want.attachments[i].file_name);
            EXPECT_TRUE(got->attachments[i].data == want.attachments[i].data)
                << want.attachments[i].file_name << ": " << got->attachments[i].data.size()
                << " bytes, " << want.attachments[i].data.size() << " expected";
        }
    }
}

} // namespace
} // namespace quill
