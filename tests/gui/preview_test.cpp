// The preview pane: the placeholder page, the preview of a row in each mode (the preview file's
// bytes, the header band), the temporary folder, a Raw store that has gone, and the web view's
// refusal of everything that leaves the message.

#include "app/bottom_view.h"
#include "app/message_list_model.h"
#include "app/preview.h"
#include "app/top_view.h"
#include "export/eml_writer.h"
#include "export/private_temp.h"
#include "export/row_source.h"
#include "gui_store_fixtures.h"
#include "recovery/raw_text.h"
#include "support/dbx_damage.h"
#include "support/test_support.h"
#include "widgets/show_message.h"

#include <QListWidget>
#include <QTcpServer>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <sys/stat.h>

using namespace quill;
using namespace quill::test;

namespace {

// One message box caught by the hook that init installs: its text and its style flags, so a test
// can check what the user would have been told.
struct ShownMessage {
    QString text;
    unsigned style;
};

// Reads the whole file, or returns an empty array when the file cannot be opened, so a missing
// file and an empty file give the same result here.
QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Lists only plain files named Tmp*.mht in the preview folder of the frame's private temporary
// folder, sorted by name; sub-folders and other names are not counted.
QStringList preview_files(const CMainFrame& frame) {
    return QDir(preview_temp_folder(*frame.temp_files()))
        .entryList({QStringLiteral("Tmp*.mht")}, QDir::Files, QDir::Name);
}

// The one preview file, or empty when there is not exactly one.
QString the_preview_file(const CMainFrame& frame) {
    // A leftover file from an earlier preview makes the count two, so the result is empty and the
    // caller's check fails instead of picking one of them.
    const QStringList files = preview_files(frame);
    return files.size() == 1
               ? QDir(preview_temp_folder(*frame.temp_files())).filePath(files.front())
               : QString();
}

// Item texts in the order the list shows them.
QStringList attachment_items(const CQuillomarentBottomView& pane) {
    QStringList names;
    for (int i = 0; i < pane.attachment_list()->count(); ++i)
        names << pane.attachment_list()->item(i)->text();
    return names;
}

} // namespace

// A QtTest class: each private slot is a test. initTestCase runs once, and init and cleanup wrap
// every test.
class PreviewTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void placeholder_at_start_and_after_a_listing();
    void preview_in_indexed_modes_data();
    void preview_in_indexed_modes();
    void raw_preview_is_the_writers_cut();
    void previews_stay_private();
    void raw_store_gone();
    void rows_without_text_or_cut_short_say_so();
    void second_preview_gets_a_new_file();
    void ignored_while_running();
    void long_recipients_are_shortened_at_a_word();
    void request_policy();
    void web_view_runs_nothing_and_loads_nothing_remote();
    void look_at_an_inline_image();

  private:
    // Keeps the new frame in m_frame, so cleanup deletes it even when a failed check returns from
    // the test early.
    CMainFrame* make_frame();
    void grab(const QString& name);

    // Scratch folder for every store and file this test writes.
    std::filesystem::path m_dir;
    // The three message texts, in store order: 0 is HTML with an inline image and attachments, 1
    // is plain text without a To header, 2 is a numbered message. Tests identify a previewed
    // message by comparing bytes with these.
    std::vector<std::string> m_texts;
    // Path of the store written from m_texts, shared by the tests.
    QString m_store;
    CMainFrame* m_frame = nullptr;
    // Message boxes caught since the last init.
    std::vector<ShownMessage> m_messages;
};

// The store is written once and reused by every test that does not build its own.
void PreviewTest::initTestCase() {
    m_dir = fresh_dir("preview");
    m_texts = {html_message_with_parts(INLINE_IMAGE_HTML), plain_message_without_to(),
               numbered_message(2)};
    m_store = write_store(m_dir / "Inbox.dbx", m_texts);
}

// The hook stands in for the message box, so no dialog blocks the run; it records each box and
// answers OK.
void PreviewTest::init() {
    m_messages.clear();
    set_show_message_hook([this](QWidget*, const QString& text, unsigned style) {
        m_messages.push_back({text, style});
        return MSG_RESULT_OK;
    });
}

// Deleting the frame also removes its private temporary folder (previews_stay_private checks
// this). The hook is cleared so no later test sees this test's list.
void PreviewTest::cleanup() {
    delete m_frame;
    m_frame = nullptr;
    set_show_message_hook(nullptr);
}

CMainFrame* PreviewTest::make_frame() {
    // Every test uses the same 1200 by 900 window.
    m_frame = test::make_test_frame(QSize(1200, 900));
    return m_frame;
}

// With QUILL_GUI_GRAB_DIR set, the window is saved as a picture for a look at it.
void PreviewTest::grab(const QString& name) {
    // An unset or empty variable means no picture is taken.
    const QByteArray dir = qgetenv("QUILL_GUI_GRAB_DIR");
    if (dir.isEmpty())
        return;
    // Pending events are processed first, so the grab shows what has been laid out and painted.
    QCoreApplication::processEvents();
    m_frame->grab().save(QDir(QString::fromLocal8Bit(dir)).filePath(name + QStringLiteral(".png")));
}

void PreviewTest::placeholder_at_start_and_after_a_listing() {
    make_frame();
    // UTF-16LE, no byte-order mark, no terminator.
    const QByteArray expected = QByteArray::fromRawData(
        reinterpret_cast<const char*>(u"Click on email items to see preview...."), 78);
    // The placeholder page is tmp1.htm at the top of the frame's private folder, written when the
    // frame is created, before any store is loaded.
    const PrivateTempFolder& temp = *m_frame->temp_files();
    QCOMPARE(placeholder_page_path(temp), qpath(temp / "tmp1.htm"));
    // The expected text has 39 UTF-16 code units, so 78 bytes, and the literal's closing null is
    // left out. fromRawData does not copy, and the literal lives for the whole run.
    QCOMPARE(read_all(placeholder_page_path(temp)), expected);
    CQuillomarentBottomView& pane = *bottom_view(*m_frame);
    QCOMPARE(pane.browser()->page().kind, PreviewPage::Kind::Placeholder);

    // A listing followed by a preview of row 0 replaces the placeholder with a message page and
    // fills the subject.
    QVERIFY(load_store(*m_frame, m_store, RECOVERY_MODE_STANDARD));
    QCOMPARE(m_frame->preview_row(0), PreviewOutcome::Shown);
    QCOMPARE(pane.browser()->page().kind, PreviewPage::Kind::Message);
    QVERIFY(!pane.subject_line().isEmpty());

    // A new listing empties the band and shows the placeholder again.
    QVERIFY(load_store(*m_frame, m_store, RECOVERY_MODE_ADVANCED));
    // Each field of the band is checked on its own, because clearing one does not imply that the
    // others were cleared.
    QCOMPARE(pane.browser()->page().kind, PreviewPage::Kind::Placeholder);
    QVERIFY(pane.subject_line().isEmpty());
    QVERIFY(pane.sender_line().isEmpty());
    QVERIFY(pane.recipients_line().isEmpty());
    QVERIFY(!pane.has_attachments());
    QCOMPARE(pane.attachment_list()->count(), 0);
}

// Runs preview_in_indexed_modes once per mode. The mode is kept as an int and passed to load_store
// unchanged.
void PreviewTest::preview_in_indexed_modes_data() {
    QTest::addColumn<int>("mode");
    QTest::newRow("standard") << int(RECOVERY_MODE_STANDARD);
    QTest::newRow("advanced") << int(RECOVERY_MODE_ADVANCED);
}

void PreviewTest::preview_in_indexed_modes() {
    QFETCH(int, mode);
    make_frame();
    QVERIFY(load_store(*m_frame, m_store, mode));
    const MessageListModel& model = *top_view(*m_frame)->model();
    // Both indexed modes list each message of this store once, so there is one row per text.
    QCOMPARE(model.size(), m_texts.size());
    CQuillomarentBottomView& pane = *bottom_view(*m_frame);

    // Rows may come in any order, so each row is matched to a message by its bytes. The final
    // count requires three distinct messages for three rows.
    std::vector<bool> seen(m_texts.size(), false);
    for (std::size_t row = 0; row < model.size(); ++row) {
        // The row is previewed through the window message the list sends.
        m_frame->send_message(WM_PREVIEW_ITEM, row);
        // An empty path means zero or several .mht files. On failure the folder's listing is
        // printed.
        const QString file = the_preview_file(*m_frame);
        QVERIFY2(!file.isEmpty(), qPrintable(preview_files(*m_frame).join(u',')));
        // The name is Tmp, then four uppercase hexadecimal digits, then .mht.
        QVERIFY(QFileInfo(file).fileName().contains(
            QRegularExpression(QStringLiteral("^Tmp[0-9A-F]{4}\\.mht$"))));
        // The preview file holds the message text byte for byte.
        const std::string bytes = read_all(file).toStdString();
        // The match is byte for byte, so any change to line endings or encoding would fail here.
        const auto found = std::find(m_texts.begin(), m_texts.end(), bytes);
        QVERIFY(found != m_texts.end());
        const std::size_t message = static_cast<std::size_t>(found - m_texts.begin());
        seen[message] = true;

        const PreviewPage& page = pane.browser()->page();
        QCOMPARE(page.kind, PreviewPage::Kind::Message);
        // The page shown is a separate file from the .mht. It begins with the UTF-8 byte-order
        // mark EF BB BF.
        const QByteArray shown = read_all(page.file);
        QVERIFY(shown.startsWith("\xEF\xBB\xBF"));
        if (message == 0) {
            // The subject's en dash, U+2013, comes out decoded.
            QCOMPARE(pane.subject_line(), QStringLiteral("Quarterly report \u2013 final"));
            QCOMPARE(pane.sender_line(), QStringLiteral("Alice Archer <alice@example.org>"));
            QCOMPARE(pane.recipients_line(), QStringLiteral("Bob Baker <bob@example.org>"));
            // The drawn line adds "To:" and two spaces in front of the recipients.
            QCOMPARE(pane.drawn_recipients_line(),
                     QStringLiteral("To:  Bob Baker <bob@example.org>"));
            QVERIFY(pane.has_attachments());
            // Reverse order of the message: the text file first.
            QCOMPARE(attachment_items(pane), QStringList({"notes.txt", "report.pdf"}));
            // Each attachment item gets an icon.
            for (int i = 0; i < pane.attachment_list()->count(); ++i)
                QVERIFY(!pane.attachment_list()->item(i)->icon().isNull());
            QVERIFY(pane.attachment_list()->isVisible());
            // The inline image keeps its cid: address in the page; the web view serves it from the
            // message.
            QVERIFY(shown.contains("cid:logo@example.org"));
        } else if (message == 1) {
            QCOMPARE(pane.subject_line(), QStringLiteral("Plain words"));
            // A sender without a display name is shown as the bare address.
            QCOMPARE(pane.sender_line(), QStringLiteral("carol@example.org"));
            // Message 1 has no To header, so both the recipients line and its drawn form stay
            // empty.
            QVERIFY(pane.recipients_line().isEmpty());
            QVERIFY(pane.drawn_recipients_line().isEmpty());
            QVERIFY(!pane.has_attachments());
            QCOMPARE(pane.attachment_list()->count(), 0);
            // The plain body is shown as text: its markup is escaped.
            QVERIFY(shown.contains("Use &lt;b&gt;bold&lt;/b&gt; &amp; enjoy"));
        }
    }
    // std::count returns a signed difference type, and it is compared as qsizetype so that
    // QCOMPARE sees the same type on both sides.
    QCOMPARE(std::count(seen.begin(), seen.end(), true), qsizetype(m_texts.size()));
}

// Raw mode has no index. The test runs the core listing itself, carves each row's region the way
// the Raw writer does, and requires the preview file to equal those bytes.
void PreviewTest::raw_preview_is_the_writers_cut() {
    make_frame();
    QVERIFY(load_store(*m_frame, m_store, RECOVERY_MODE_RAW));
    const MessageListModel& model = *top_view(*m_frame)->model();
    QVERIFY(model.size() >= 2);

    // The rows as the core lists them, and the region of each as the Raw writer cuts it.
    std::atomic<bool> running{true};
    // The listing fills sink.rows. running stays true, so the listing is not stopped early.
    CollectingList sink;
    DbxFilePtr store;
    ListingContext context{running, sink, nullptr, store, dbx_console{nullptr, nullptr}};
    run_listing(context, RECOVERY_MODE_RAW, native_path(m_store));
    // The core listing and the window's model must agree on the number of rows.
    QCOMPARE(sink.rows.size(), model.size());
    const VectorRowSource rows(sink.rows);
    // The store's size in bytes, given both to raw_row_region and to the cached source.
    const std::uint64_t length = std::filesystem::file_size(native_path(m_store));
    for (std::size_t row = 0; row < model.size(); ++row) {
        QCOMPARE(m_frame->preview_row(row), PreviewOutcome::Shown);
        // The row's region is its start, end and byte limit, derived from the listed rows and the
        // file length.
        const auto region = raw_row_region(rows, row, length);
        QVERIFY(region.has_value());
        // A fresh stream is opened for each row.
        DbxStream source;
        QVERIFY(source.open(native_path(m_store)));
        CachedFileSource bytes(source, length);
        std::string expected;
        // raw_carve hands the region over in pieces, and each piece is appended in order to build
        // the expected text.
        QVERIFY(raw_carve(bytes, region->start, region->end, region->max_bytes,
                          [&](std::span<const std::uint8_t> piece) {
                              expected.append(reinterpret_cast<const char*>(piece.data()),
                                              piece.size());
                              return true;
                          }));
        // If there is not exactly one preview file, the path is empty and the read gives nothing.
        QCOMPARE(read_all(the_preview_file(*m_frame)).toStdString(), expected);
        // The non-empty check keeps two empty results from passing the comparison above.
        QVERIFY(!expected.empty());
    }
    // The first message's sender reaches the band.
    QCOMPARE(m_frame->preview_row(0), PreviewOutcome::Shown);
    QVERIFY(bottom_view(*m_frame)->sender_line().contains(QStringLiteral("example.org")));
}

// The previewed mail stays in the window's own folder: nothing lands in the shared temporary
// folder, a link planted there under a name of ours is not written through, every file is the
// user's alone, and the window takes the folder with it.
void PreviewTest::previews_stay_private() {
    // Leftovers named tmp1.htm or InfoTemp are removed from the shared temporary folder. Then
    // tmp1.htm is planted there as a symbolic link to an empty file in the scratch folder.
    const QDir shared(QDir::tempPath());
    for (const QString& name : {QStringLiteral("tmp1.htm"), QStringLiteral("InfoTemp")})
        std::filesystem::remove_all(native_path(shared.filePath(name)));
    const std::filesystem::path target = m_dir / "planted-target";
    std::filesystem::remove(target);
    QFile(qpath(target)).open(QIODevice::WriteOnly);
    std::filesystem::create_symlink(target,
                                    native_path(shared.filePath(QStringLiteral("tmp1.htm"))));
    // QDir::System also lists entries such as the planted link, so the snapshot includes it.
    const QStringList before =
        shared.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);

    make_frame();
    QVERIFY(load_store(*m_frame, m_store, RECOVERY_MODE_STANDARD));
    QCOMPARE(m_frame->preview_row(0), PreviewOutcome::Shown);
    const PrivateTempFolder& temp = *m_frame->temp_files();
    const QString folder = qpath(temp.path());
    // The private folder sits directly inside the shared temporary folder.
    QCOMPARE(QFileInfo(folder).absolutePath(), shared.absolutePath());
    QStringList added = shared.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    // removeOne drops one entry per name that was already there, so only new entries remain. The
    // only new entry must be the private folder, so nothing such as tmp1.htm was written at the
    // top level.
    for (const QString& name : before)
        added.removeOne(name);
    QCOMPARE(added, QStringList{QFileInfo(folder).fileName()});
    // The target is still empty: nothing was written through the planted link.
    QCOMPARE(read_all(qpath(target)), QByteArray());

    // lstat reads a link's own mode rather than its target's. The mask keeps the permission bits
    // along with setuid, setgid and sticky. A path that cannot be read gives 0, which fails every
    // comparison below.
    const auto mode = [](const QString& path) {
        struct stat st {};
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    // Folders are 0700 (owner only) and files are 0600 (owner read and write).
    QCOMPARE(mode(folder), 0700u);
    QCOMPARE(mode(placeholder_page_path(temp)), 0600u);
    QCOMPARE(mode(preview_temp_folder(temp)), 0700u);
    const QString file = the_preview_file(*m_frame);
    QCOMPARE(mode(file), 0600u);
    const QString page = bottom_view(*m_frame)->browser()->page().file;
    // The page being shown also lies inside the preview folder.
    QVERIFY(page.startsWith(preview_temp_folder(temp) + QLatin1Char('/')));
    QCOMPARE(mode(page), 0600u);

    // Deleting the frame takes the private folder with it.
    delete m_frame;
    m_frame = nullptr;
    QVERIFY(!QFileInfo::exists(folder));
    // Removes the planted link.
    std::filesystem::remove(native_path(shared.filePath(QStringLiteral("tmp1.htm"))));
}

// The listing is made from a copy, which is then deleted, so the preview has to read a store that
// is gone.
void PreviewTest::raw_store_gone() {
    const std::filesystem::path copy = m_dir / "Gone.dbx";
    std::filesystem::copy_file(native_path(m_store), copy,
                               std::filesystem::copy_options::overwrite_existing);
    make_frame();
    QVERIFY(load_store(*m_frame, qpath(copy), RECOVERY_MODE_RAW));
    QVERIFY(top_view(*m_frame)->model()->size() > 0);
    std::filesystem::remove(copy);
    // Emptying InfoTemp means that any preview file found afterwards came from this preview.
    m_frame->temp_files()->empty_folder("InfoTemp");

    // A store that is gone gives StoreMissing, one informational box, no preview file, and the
    // placeholder page.
    QCOMPARE(m_frame->preview_row(0), PreviewOutcome::StoreMissing);
    QCOMPARE(m_messages.size(), std::size_t(1));
    QCOMPARE(m_messages[0].text, QStringLiteral("Please select valid dbx file is not valid"));
    QCOMPARE(m_messages[0].style, unsigned(MSG_OK_INFO));
    QVERIFY(preview_files(*m_frame).isEmpty());
    QCOMPARE(bottom_view(*m_frame)->browser()->page().kind, PreviewPage::Kind::Placeholder);
}

// A row whose text ends early is marked, and the preview says so in its band; a row without
// text shows that it has none, never the message shown before it.
void PreviewTest::rows_without_text_or_cut_short_say_so() {
    // Pads the second body to at least 1500 bytes so that its layout has a second block, which the
    // damage below needs.
    DbxWriter writer;
    std::string long_body = numbered_message(1);
    while (long_body.size() < 1500)
        long_body += "More of the body of the message.\r\n";
    for (const std::string& text : {numbered_message(0), long_body, numbered_message(2)}) {
        DbxStoreMessage spec;
        spec.text = text;
        spec.subject = "Subject";
        writer.add_message(std::move(spec));
    }
    // The layout gives the offset of each message's blocks in the written file.
    const auto layout = writer.layout();
    QVERIFY(layout);
    DbxDamage damage;
    // The second message's second block, and the third message's only block, lose their counts.
    damage.patches.push_back({layout->messages[1].blocks[1] + 0x08, {0, 0}});
    // Each patch writes the two bytes {0, 0} at the block's start plus 0x08. The row tooltips
    // later report these as "bad block size 0000".
    damage.patches.push_back({layout->messages[2].blocks[0] + 0x08, {0, 0}});
    // Writes the damaged store to Cut.dbx; the write must succeed.
    QVERIFY(write_damaged(writer, m_dir / "Cut.dbx", damage, true).ok());

    make_frame();
    QVERIFY(load_store(*m_frame, qpath(m_dir / "Cut.dbx"), RECOVERY_MODE_STANDARD));
    const MessageListModel& model = *top_view(*m_frame)->model();
    QCOMPARE(model.size(), std::size_t(3));
    CQuillomarentBottomView& pane = *bottom_view(*m_frame);

    // Row 0 is undamaged, so its check column has no decoration and its preview has no notice.
    QVERIFY(model.data(model.index(0, COLUMN_CHECK), Qt::DecorationRole).isNull());
    QCOMPARE(m_frame->preview_row(0), PreviewOutcome::Shown);
    QVERIFY(pane.notice_line().isEmpty());
    // Remembered to show later that the row without text does not reuse this page.
    const QString first_page = pane.browser()->page().file;

    for (int row : {1, 2}) {
        QVERIFY(!model.data(model.index(row, COLUMN_CHECK), Qt::DecorationRole).isNull());
        const QString tip = model.data(model.index(row, COLUMN_CHECK), Qt::ToolTipRole).toString();
        QVERIFY2(tip.contains(QStringLiteral("bad block size 0000")), qPrintable(tip));
    }
    // A cut-short row is still shown, with the notice "Incomplete message" and its subject.
    QCOMPARE(m_frame->preview_row(1), PreviewOutcome::Shown);
    QVERIFY2(pane.notice_line().startsWith(QStringLiteral("Incomplete message")),
             qPrintable(pane.notice_line()));
    QVERIFY(!pane.subject_line().isEmpty());

    // A row without text gives NoText: the subject is cleared and a notice is shown on a new
    // message page, not on row 0's page.
    QCOMPARE(m_frame->preview_row(2), PreviewOutcome::NoText);
    QVERIFY(pane.subject_line().isEmpty());
    QVERIFY(!pane.notice_line().isEmpty());
    QCOMPARE(pane.browser()->page().kind, PreviewPage::Kind::Message);
    QVERIFY(pane.browser()->page().file != first_page);
}

// A stray file two folders deep in the preview folder must be gone after the next preview,
// together with its folders.
void PreviewTest::second_preview_gets_a_new_file() {
    make_frame();
    QVERIFY(load_store(*m_frame, m_store, RECOVERY_MODE_STANDARD));
    // A stray file from before is cleared with the folder, sub-folders included.
    QDir(preview_temp_folder(*m_frame->temp_files())).mkpath(QStringLiteral("old/deeper"));
    QFile stray(QDir(preview_temp_folder(*m_frame->temp_files()))
                    .filePath(QStringLiteral("old/deeper/x.eml")));
    QVERIFY(stray.open(QIODevice::WriteOnly));
    stray.close();

    QCOMPARE(m_frame->preview_row(2), PreviewOutcome::Shown);
    const QString first = the_preview_file(*m_frame);
    QVERIFY(!first.isEmpty());
    QVERIFY(!QFileInfo::exists(
        QDir(preview_temp_folder(*m_frame->temp_files())).filePath(QStringLiteral("old"))));
    // Previewing the same row again writes a file under a new name and deletes the first one.
    QCOMPARE(m_frame->preview_row(2), PreviewOutcome::Shown);
    const QString second = the_preview_file(*m_frame);
    QVERIFY(!second.isEmpty());
    QVERIFY(first != second);
    QVERIFY(!QFileInfo::exists(first));
    QCOMPARE(read_all(second).toStdString(), m_texts[2]);
}

// While a run is in progress, a preview request is Ignored, and the band and the preview file stay
// as they were.
void PreviewTest::ignored_while_running() {
    make_frame();
    QVERIFY(load_store(*m_frame, m_store, RECOVERY_MODE_STANDARD));
    QCOMPARE(m_frame->preview_row(1), PreviewOutcome::Shown);
    const QString subject = bottom_view(*m_frame)->subject_line();
    const QString file = the_preview_file(*m_frame);
    // The running flag is reset right away, so the checks that follow run in the normal state.
    m_frame->set_running_for_test(true);
    QCOMPARE(m_frame->preview_row(0), PreviewOutcome::Ignored);
    m_frame->set_running_for_test(false);
    QCOMPARE(bottom_view(*m_frame)->subject_line(), subject);
    QCOMPARE(the_preview_file(*m_frame), file);
    // A row beyond the list (the selection mark -1) previews nothing either.
    QCOMPARE(m_frame->preview_row(std::size_t(-1)), PreviewOutcome::Ignored);
}

// The header lists 40 addresses, person0 to person39 at example.org, joined by ", ". Ten are 19
// characters long and thirty are 20, so 790 characters plus 78 for the separators makes 868.
void PreviewTest::long_recipients_are_shortened_at_a_word() {
    make_frame();
    std::string to;
    for (int i = 0; i < 40; ++i)
        to += (i ? ", " : "") + std::string("person") + std::to_string(i) + "@example.org";
    // A bare .eml file is passed straight to build_preview, with no store or listing involved.
    const QString file = QDir(qpath(m_dir)).filePath(QStringLiteral("long.eml"));
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(QByteArray::fromStdString("From: a@example.org\r\nTo: " + to +
                                        "\r\nSubject: Many\r\n\r\nBody\r\n"));
    out.close();
    CQuillomarentBottomView& pane = *bottom_view(*m_frame);
    build_preview(pane, *m_frame->temp_files(), file);
    const QString drawn = pane.drawn_recipients_line();
    QVERIFY(drawn.startsWith(QStringLiteral("To:  person0@example.org")));
    // A shortened line ends in the ellipsis U+2026.
    QVERIFY(drawn.endsWith(QChar(0x2026)));
    // Cut after a whole address: what precedes the ellipsis ends a word of the line.
    const QString kept = drawn.chopped(1);
    // The kept part must be a prefix of the full drawn line, so the line was only cut, never
    // changed.
    QVERIFY((QStringLiteral("To:  ") + pane.recipients_line()).startsWith(kept));
    // The cut falls after a whole address, either before or after its comma.
    QVERIFY(kept.endsWith(QLatin1Char(',')) || kept.endsWith(QStringLiteral(".org")));
}

// Builds an allowed folder holding one page, a file just outside it, and an escape path that
// reaches the outside file through "..".
void PreviewTest::request_policy() {
    const QString folder = QDir(qpath(m_dir)).filePath(QStringLiteral("InfoTemp"));
    QDir().mkpath(folder);
    QFile inside(QDir(folder).filePath(QStringLiteral("page.htm")));
    QVERIFY(inside.open(QIODevice::WriteOnly));
    inside.close();
    QFile outside(QDir(qpath(m_dir)).filePath(QStringLiteral("outside.htm")));
    QVERIFY(outside.open(QIODevice::WriteOnly));
    outside.close();
    const QString escape = folder + QStringLiteral("/../") + QFileInfo(outside).fileName();

    using Target = PreviewRequestPolicy::Target;
    // One request: the address, the kind of load, and whether the policy must allow it.
    struct Case {
        QString url;
        Target target;
        bool allowed;
    };
    // Under these cases, cid: and data: pass only as sub-resources, and local files pass only
    // inside the folder. Every other scheme is refused, including upper-case HTTP and the ".."
    // escape.
    const Case cases[] = {
        {QStringLiteral("cid:logo@example.org"), Target::Subresource, true},
        {QStringLiteral("cid:logo@example.org"), Target::SubFrame, false},
        {QStringLiteral("data:image/png;base64,AAAA"), Target::Subresource, true},
        {QStringLiteral("data:text/html,<p>x</p>"), Target::SubFrame, false},
        {QUrl::fromLocalFile(inside.fileName()).toString(), Target::MainFrame, true},
        {QUrl::fromLocalFile(inside.fileName()).toString(), Target::Subresource, true},
        {QUrl::fromLocalFile(outside.fileName()).toString(), Target::Subresource, false},
        {QStringLiteral("file://") + escape, Target::Subresource, false},
        {QStringLiteral("file:///etc/passwd"), Target::SubFrame, false},
        {QStringLiteral("http://example.org/a.png"), Target::Subresource, false},
        {QStringLiteral("https://example.org/"), Target::MainFrame, false},
        {QStringLiteral("HTTP://example.org/a.css"), Target::Subresource, false},
        {QStringLiteral("ftp://example.org/a"), Target::Subresource, false},
        {QStringLiteral("ws://example.org/socket"), Target::Subresource, false},
        {QStringLiteral("blob:null/1234"), Target::Subresource, false},
        {QStringLiteral("qrc:/x.png"), Target::Subresource, false},
    };
    // The policy is built with the folder as the one local place it allows.
    const PreviewRequestPolicy policy(folder);
    for (const Case& c : cases)
        QVERIFY2(policy.allowed(QUrl(c.url), c.target) == c.allowed, qPrintable(c.url));
}

void PreviewTest::web_view_runs_nothing_and_loads_nothing_remote() {
    // Builds without a web view skip the test.
    if (!CQuillomarentWebBrowser::web_view_enabled())
        QSKIP("no web view in this build");
    // Every remote address of the message points here: any request that got out would connect.
    QTcpServer server;
    // Listens on a free local port. Each connection is counted and closed at once.
    QVERIFY(server.listen(QHostAddress::LocalHost));
    int connections = 0;
    connect(&server, &QTcpServer::newConnection, &server, [&] {
        ++connections;
        while (QTcpSocket* socket = server.nextPendingConnection())
            socket->close();
    });
    const std::string remote = "http://127.0.0.1:" + std::to_string(server.serverPort());
    // The hostile page reaches the server by stylesheet, script, meta refresh, image and frame,
    // and also tries inline script, onload, a local file and a cid image. The title stays "safe"
    // only if no script ran.
    const std::string hostile = "<html><head><title>safe</title>"
                                "<link rel=\"stylesheet\" href=\"" +
                                remote +
                                "/style.css\">"
                                "<script>document.title = 'script ran';</script>"
                                "<script src=\"" +
                                remote +
                                "/remote.js\"></script>"
                                "<meta http-equiv=\"refresh\" content=\"0; url=" +
                                remote +
                                "/refresh\">"
                                "</head><body onload=\"document.title = 'onload ran'\">"
                                "<p>Hostile</p><img src=\"" +
                                remote +
                                "/track.png\">"
                                "<iframe src=\"" +
                                remote +
                                "/frame.html\"></iframe>"
                                "<img src=\"file:///etc/hostname\">"
                                "<img src=\"cid:logo@example.org\"></body></html>";
    const std::filesystem::path store_path = m_dir / "Hostile.dbx";
    // A store holding only the hostile message.
    const QString store = write_store(store_path, {html_message_with_parts(hostile)});

    make_frame();
    QVERIFY(load_store(*m_frame, store, RECOVERY_MODE_STANDARD));
    CQuillomarentWebBrowser& browser = *bottom_view(*m_frame)->browser();
    // The spy is attached before the preview, so the load signal cannot be missed.
    QSignalSpy loaded(&browser, &CQuillomarentWebBrowser::page_loaded);
    QCOMPARE(m_frame->preview_row(0), PreviewOutcome::Shown);
    QTRY_VERIFY_WITH_TIMEOUT(loaded.count() > 0, 30000);
    QTest::qWait(1500); // time for a refresh or a late request to show itself
    QCOMPARE(connections, 0);
    // An unchanged title shows that neither the inline script nor onload ran.
    QCOMPARE(browser.web_view()->title(), QStringLiteral("safe"));
    // The message's own image was served from the message.
    QVERIFY(browser.served_parts().contains(QStringLiteral("logo@example.org")));

    // The request filter on its own: a page without the content policy, and with local pages
    // allowed to ask for remote addresses, still gets no remote or outside file.
    browser.web_view()->page()->settings()->setAttribute(
        QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
    // The bare page is written into the preview folder, so its own file address is allowed as a
    // main frame and only its remote and outside requests should be refused.
    const QString page =
        QDir(preview_temp_folder(*m_frame->temp_files())).filePath(QStringLiteral("bare.htm"));
    {
        // The block ends the file's life, closing it so its content is on disk before the page is
        // shown.
        QFile file(page);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(
            "<html><head><title>bare</title><link rel=\"stylesheet\" href=\"" + remote +
            "/bare.css\"></head><body><img src=\"" + remote + "/bare.png\"><iframe src=\"" +
            remote + "/bare.html\"></iframe><img src=\"file:///etc/hostname\"></body></html>"));
    }
    // Clears the spy, so the wait below sees only the new load.
    loaded.clear();
    browser.show_message_page(page, nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(loaded.count() > 0, 30000);
    QTest::qWait(500);
    QCOMPARE(connections, 0);
    // Each refused address is recorded, so the test can check that a request was blocked and did
    // not simply fail.
    const QStringList blocked = browser.blocked_requests();
    for (const char* path : {"/bare.css", "/bare.png", "/bare.html"})
        QVERIFY2(blocked.contains(QString::fromStdString(remote + path)),
                 qPrintable(blocked.join(u'\n')));
    QVERIFY(blocked.contains(QStringLiteral("file:///etc/hostname")));

    // The browser itself never leaves for a remote page.
    browser.web_view()->load(QUrl(QString::fromStdString(remote + "/navigate")));
    // A direct navigation to the server must also be refused and recorded, without any connection.
    QTest::qWait(500);
    QCOMPARE(connections, 0);
    QVERIFY(browser.blocked_requests().contains(QString::fromStdString(remote + "/navigate")));
}

// Shows a message with attachments, for a look at the window. It only checks that the preview
// loaded and, for this test's own store, that the inline image was served.
void PreviewTest::look_at_an_inline_image() {
    make_frame();
    // QUILL_PREVIEW_STORE names another store to look at (the demo store); its first message
    // with attachments is shown, or the row QUILL_PREVIEW_ROW.
    const QByteArray other = qgetenv("QUILL_PREVIEW_STORE");
    const QString store = other.isEmpty() ? m_store : QFile::decodeName(other);
    QVERIFY(load_store(*m_frame, store, RECOVERY_MODE_STANDARD));
    std::size_t row = 0;
    const MessageListModel& model = *top_view(*m_frame)->model();
    // Stops at the last row even when no row has an attachment: with 3 such rows the loop ends at
    // row 2.
    while (row + 1 < model.size() && !model.row(row).attachment)
        ++row;
    if (!qgetenv("QUILL_PREVIEW_ROW").isEmpty())
        row = qgetenv("QUILL_PREVIEW_ROW").toULong();
    CQuillomarentWebBrowser& browser = *bottom_view(*m_frame)->browser();
    QSignalSpy loaded(&browser, &CQuillomarentWebBrowser::page_loaded);
    QCOMPARE(m_frame->preview_row(row), PreviewOutcome::Shown);
    if (CQuillomarentWebBrowser::web_view_enabled()) {
        QTRY_VERIFY_WITH_TIMEOUT(loaded.count() > 0, 30000);
        // The load signal's first argument must be true.
        QVERIFY(loaded.back().at(0).toBool());
        if (other.isEmpty())
            QTRY_VERIFY(browser.served_parts().contains(QStringLiteral("logo@example.org")));
        QTest::qWait(500);
    }
    // Saves a picture only when QUILL_GUI_GRAB_DIR is set.
    grab(QStringLiteral("preview_inline_image"));
}

int main(int argc, char** argv) {
    // run_gui_test runs the PreviewTest slots with the command-line arguments and returns their
    // result.
    return run_gui_test<PreviewTest>(argc, argv);
}

#include "preview_test.moc"
