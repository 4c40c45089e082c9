/*
 * Exercises the library's Session, Folder, item and attachment handles against fake store writers
 * from test::FakeWriters, which log every store, folder and message they receive. Each test opens
 * stores through a Session, follows folders, imports fixture EML files into items, and then checks
 * both the handle results and the fakes' logs. The small helpers read files back whole and write a
 * named mail fixture to disk, so import works on a real path. Log-off and Session destruction are
 * checked to finish every store and to make later calls through old handles fail.
 */
#include "export/fake_store_file.h"
#include "export/library/object_library.h"
#include "export/mail_fixtures.h"
#include "export/mapi/mapi_tags.h"
#include "support/test_support.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace quill {
namespace {

using namespace quill::library;
using test::FakeStoreFile;

// Reads in binary mode so the text compares byte for byte with what the code under test wrote,
// line endings included.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// An unknown name throws instead of returning some other fixture, so a misspelt name fails the
// test at once.
const test::MailFixture& fixture(const std::string& name) {
    for (const auto& f : test::mail_fixtures()) {
        if (f.name == name)
            return f;
    }
    throw std::logic_error("no fixture " + name);
}

// Writes the fixture's EML text as "<name>.eml" under `dir` and returns that path; callers then
// import from it as from any file.
std::filesystem::path write_eml(const std::filesystem::path& dir, const std::string& name) {
    const std::string& eml = fixture(name).eml;
    std::filesystem::path path = dir / (name + ".eml");
    test::write_file(path, std::vector<std::uint8_t>(eml.begin(), eml.end()));
    return path;
}

TEST(ObjectLibrary, SessionProbeAndStoreCreation) {
    const auto dir = test::fresh_dir("library_session");
    test::FakeWriters fakes;
    Session session(fakes.writers());
    // probe answers even before any store is open, and default_folder gives nothing until one is.
    EXPECT_FALSE(session.probe().empty());
    EXPECT_FALSE(session.default_folder(FOLDER_KIND_INBOX)) << "no store opened yet";

    auto store = session.open_store_file(dir / "a.pst", "Shown Name");
    ASSERT_TRUE(store) << store.error().detail;
    ASSERT_EQ(fakes.stores.size(), 1u);
    EXPECT_EQ(fakes.stores[0]->display_name, "Shown Name");
    // Without a display name the store is named after its file, here "b.pst".
    auto unnamed = session.open_store_file(dir / "b.pst");
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(fakes.stores[1]->display_name, "b.pst");

    // An existing file is never written through.
    std::ofstream(dir / "taken.pst") << "someone's store";
    auto taken = session.open_store_file(dir / "taken.pst");
    EXPECT_FALSE(taken);
    EXPECT_EQ(read_text(dir / "taken.pst"), "someone's store");

    // An empty Writers still probes, but opening a store fails, and the detail names the missing
    // writer.
    Session without_writer(Writers{});
    EXPECT_FALSE(without_writer.probe().empty());
    auto none = without_writer.open_store_file(dir / "c.pst");
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().detail.find("no store file writer"), std::string::npos);

    // Setting fail_store_creation to 1 makes the next creation fail; the writer's own reason
    // reaches the caller unchanged as the error detail.
    fakes.fail_store_creation = 1;
    auto failed = session.open_store_file(dir / "d.pst");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().detail, "cannot create (test)");
}

TEST(ObjectLibrary, FoldersOfTheStoreOpenedLast) {
    const auto dir = test::fresh_dir("library_folders");
    test::FakeWriters fakes;
    Session session(fakes.writers());
    ASSERT_TRUE(session.open_store_file(dir / "first.pst"));
    ASSERT_TRUE(session.open_store_file(dir / "second.pst"));

    // Both stores have default folders, but these lookups must resolve in the second one, which
    // was opened last.
    auto inbox = session.default_folder(FOLDER_KIND_INBOX);
    ASSERT_TRUE(inbox);
    EXPECT_EQ(inbox->name(), "Inbox");
    auto deleted = session.default_folder(FOLDER_KIND_DELETED_ITEMS);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->name(), "Deleted Items");
    // A kind value with no default folder yields an empty result rather than some other folder.
    EXPECT_FALSE(session.default_folder(4));

    auto parent = inbox->parent();
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->name(), "Top of Personal Folders");
    // Subfolders compare equal to the handles default_folder returned and come in creation order:
    // Inbox, then Deleted Items.
    EXPECT_EQ(parent->subfolders(), (std::vector<Folder>{*inbox, *deleted}));
    auto root = parent->parent();
    ASSERT_TRUE(root);
    EXPECT_FALSE(root->parent());

    // The new folder keeps the class it was given and hangs under the folder it was added to; a
    // repeated name or an empty name is refused.
    auto recovery = parent->add_subfolder("Recovery Folder", "IPF.Note");
    ASSERT_TRUE(recovery) << recovery.error().detail;
    EXPECT_EQ(recovery->folder_class(), "IPF.Note");
    EXPECT_EQ(recovery->parent()->name(), "Top of Personal Folders");
    EXPECT_FALSE(parent->add_subfolder("Recovery Folder", "IPF.Note"))
        << "names are unique per parent";
    EXPECT_FALSE(parent->add_subfolder("", "IPF.Note"));

    // The folder went into the second store, beside its Inbox.
    const auto& log = *fakes.stores[1];
    EXPECT_NE(log.folder_named(FakeStoreFile::IPM, "Recovery Folder"), 0u);
    // The first store still has exactly its 4 folders, so nothing added afterwards went into it.
    EXPECT_EQ(fakes.stores[0]->folders.size(), 4u);
}

TEST(ObjectLibrary, MessagesImportSaveSaveAsAndDelete) {
    const auto dir = test::fresh_dir("library_messages");
    test::FakeWriters fakes;
    Session session(fakes.writers());
    ASSERT_TRUE(session.open_store_file(dir / "store.pst"));
    auto inbox = session.default_folder(FOLDER_KIND_INBOX);
    ASSERT_TRUE(inbox);
    const auto& log = *fakes.stores[0];

    auto item = inbox->add_item();
    ASSERT_TRUE(item);
    // Any format other than IMPORT_FORMAT_INTERNET_MESSAGE is refused, here the value 1023.
    EXPECT_FALSE(item->import(write_eml(dir, "plain"), 1023)) << "only Internet messages import";
    ASSERT_TRUE(item->import(write_eml(dir, "encoded_names"), IMPORT_FORMAT_INTERNET_MESSAGE));
    EXPECT_EQ(*item->message().props.get_string(mapi::PR_SUBJECT), "Documents");

    // Unsent until flagged: a saved draft, then a sent message in its place.
    ASSERT_TRUE(item->save());
    ASSERT_EQ(log.messages_in(FakeStoreFile::INBOX).size(), 1u);
    EXPECT_TRUE(*log.messages_in(FakeStoreFile::INBOX)[0]->props.get_int32(mapi::PR_MESSAGE_FLAGS) &
                mapi::MSGFLAG_UNSENT);
    item->set_sent(true);
    // The second save replaces the draft row instead of adding one, so the count stays 1 and the
    // flags are exactly READ and HASATTACH.
    ASSERT_TRUE(item->save());
    ASSERT_EQ(log.messages_in(FakeStoreFile::INBOX).size(), 1u);
    EXPECT_EQ(*log.messages_in(FakeStoreFile::INBOX)[0]->props.get_int32(mapi::PR_MESSAGE_FLAGS),
              mapi::MSGFLAG_READ | mapi::MSGFLAG_HASATTACH);

    // The fake writers render "<format> <subject>\n", so the file text shows which format and
    // which message were saved.
    ASSERT_TRUE(item->save_as(dir / "out.msg", SAVE_AS_MSG));
    EXPECT_EQ(read_text(dir / "out.msg"), "MSG Documents\n");
    ASSERT_TRUE(item->save_as(dir / "out.rtf", SAVE_AS_RTF));
    EXPECT_EQ(read_text(dir / "out.rtf"), "RTF Documents\n");
    EXPECT_FALSE(item->save_as(dir / "out.rtf", SAVE_AS_RTF)) << "an existing file is kept";
    EXPECT_EQ(read_text(dir / "out.rtf"), "RTF Documents\n");
    // An unsupported save format, here 2, fails and writes nothing.
    EXPECT_FALSE(item->save_as(dir / "out.txt", 2));

    // Attachments counted from 1, with the names the message gives them and their bytes.
    const auto& want = fixture("encoded_names").attachments;
    ASSERT_EQ(item->attachment_count(), want.size());
    // Index 0 and count + 1 both fail, so the valid range is 1 to attachment_count inclusive.
    EXPECT_FALSE(item->attachment(0));
    EXPECT_FALSE(item->attachment(want.size() + 1));
    for (std::size_t k = 1; k <= want.size(); ++k) {
        auto attachment = item->attachment(k);
        ASSERT_TRUE(attachment);
        EXPECT_EQ(attachment->file_name(), want[k - 1].name);
        const auto path = dir / ("att" + std::to_string(k));
        ASSERT_TRUE(attachment->save_as_file(path));
        EXPECT_TRUE(read_text(path) == want[k - 1].data);
        // Saving to a path that now exists fails with the system's "File exists" text instead of
        // overwriting it.
        auto again = attachment->save_as_file(path);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().detail, "File exists");
    }

    // After permanent removal the item is dead: both save and a second remove fail.
    ASSERT_TRUE(item->remove(DELETE_PERMANENTLY));
    EXPECT_TRUE(log.messages_in(FakeStoreFile::INBOX).empty());
    EXPECT_FALSE(item->save());
    EXPECT_FALSE(item->remove(DELETE_PERMANENTLY));

    // A failing write of the store is the row's failure, with the writer's reason.
    auto second = inbox->add_item();
    ASSERT_TRUE(second->import(write_eml(dir, "plain"), IMPORT_FORMAT_INTERNET_MESSAGE));
    // Setting fail_add_message_at to the current call count makes exactly the next add_message
    // fail; the retry after it succeeds.
    fakes.stores[0]->fail_add_message_at = fakes.stores[0]->add_message_calls;
    auto failed = second->save();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().detail, "disk full (test)");
    ASSERT_TRUE(second->save());
    // Emptying the folder removes the message just saved, so the store log ends with no messages.
    ASSERT_TRUE(inbox->empty());
    EXPECT_TRUE(log.messages.empty());

    auto missing = inbox->add_item();
    // A missing source file fails the import with the system's error text as the detail.
    auto not_there = missing->import(dir / "absent.eml", IMPORT_FORMAT_INTERNET_MESSAGE);
    ASSERT_FALSE(not_there);
    EXPECT_EQ(not_there.error().detail, "No such file or directory");
}

TEST(ObjectLibrary, LogOffCompletesTheStoresAndEndsTheirUse) {
    const auto dir = test::fresh_dir("library_logoff");
    test::FakeWriters fakes;
    {
        Session session(fakes.writers());
        ASSERT_TRUE(session.open_store_file(dir / "one.pst"));
        auto inbox = session.default_folder(FOLDER_KIND_INBOX);
        auto item = inbox->add_item();
        ASSERT_TRUE(item->import(write_eml(dir, "plain"), IMPORT_FORMAT_INTERNET_MESSAGE));
        // log_off finishes each open store, and the file is on disk afterwards; every later call
        // through the old session, folder or item handles fails.
        ASSERT_TRUE(session.log_off());
        EXPECT_TRUE(fakes.stores[0]->finished);
        EXPECT_TRUE(std::filesystem::exists(dir / "one.pst"));
        EXPECT_FALSE(item->save());
        EXPECT_FALSE(inbox->add_item());
        EXPECT_FALSE(inbox->add_subfolder("Later", "IPF.Note"));
        EXPECT_FALSE(session.default_folder(FOLDER_KIND_INBOX));
        EXPECT_TRUE(session.log_off()) << "a second log-off changes nothing";

        // A session that goes without a log-off still completes its store.
        Session other(fakes.writers());
        ASSERT_TRUE(other.open_store_file(dir / "two.pst"));
    }
    // Leaving the scope destroys `other` without a log-off, yet its store, the second one created,
    // is still finished.
    ASSERT_EQ(fakes.stores.size(), 2u);
    EXPECT_TRUE(fakes.stores[1]->finished);
}

} // namespace
} // namespace quill
