/*
 * Tests the shared widgets: the vbump background maths, the message markup parser and its link
 * URLs, message box sizing and layout, the modal box behind show_message, the splash window's
 * timing and shape, the hyperlink label and the artwork sizes. A modal box blocks inside
 * show_message, so drive_next_box first arms a 5 ms timer that waits until the box is the active
 * modal widget and then ends it through act, which lets the blocking call return. URL opens go to
 * a UrlCatcher through QDesktopServices handlers instead of the desktop. cleanup removes those
 * handlers and the message hook after each slot. When QUILL_WIDGETS_GRAB_DIR is set, some tests
 * save grabs into that folder.
 */
#include "widgets/artwork.h"
#include "widgets/hyperlink_label.h"
#include "widgets/message_box.h"
#include "widgets/message_markup.h"
#include "widgets/show_message.h"
#include "widgets/splash_window.h"
#include "widgets/vbump.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <functional>

using namespace quill;

namespace {

// Receives the URLs the widgets ask the desktop to open, instead of launching a browser.
class UrlCatcher : public QObject {
    Q_OBJECT

  public:
    // URLs in the order the handlers delivered them.
    QList<QUrl> urls;

  public slots:
    // Kept as a slot named open, because setUrlHandler calls the handler method by that name.
    void open(const QUrl& url) { urls.append(url); }
};

// The ways a test can end a box: its three buttons, the Escape key and close().
enum class BoxAction { ClickOk, ClickYes, ClickNo, Escape, CloseBox };

// Lets `drive` act on the next message box once it is up; `drive` must close it.
void drive_next_box(const std::function<void(MessageBoxDialog*)>& drive) {
    // The timer has no parent and lives until a box appears. It is then stopped, so no second tick
    // calls drive, and removed with deleteLater, because it is still emitting the signal being
    // handled.
    auto* poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, [poll, drive] {
        // Polls because show_message is running the box's modal loop, and these ticks are what run
        // inside that loop.
        auto* box = qobject_cast<MessageBoxDialog*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        drive(box);
    });
    poll->start();
}

// Arms the poller before calling show_message, which returns only after drive has closed the box.
int run_box(QWidget* owner, const QString& text, unsigned style,
            const std::function<void(MessageBoxDialog*)>& drive) {
    drive_next_box(drive);
    return show_message(owner, text, style);
}

// Buttons are found by their object names; CloseBox uses close(), as the title-bar close would.
void act(MessageBoxDialog* box, BoxAction action) {
    switch (action) {
    case BoxAction::ClickOk:
        QTest::mouseClick(box->findChild<QPushButton*>("button_ok"), Qt::LeftButton);
        break;
    case BoxAction::ClickYes:
        QTest::mouseClick(box->findChild<QPushButton*>("button_yes"), Qt::LeftButton);
        break;
    case BoxAction::ClickNo:
        QTest::mouseClick(box->findChild<QPushButton*>("button_no"), Qt::LeftButton);
        break;
    case BoxAction::Escape:
        QTest::keyClick(box, Qt::Key_Escape);
        break;
    case BoxAction::CloseBox:
        box->close();
        break;
    }
}

// Read on every call; it is empty when the variable is unset.
QString grab_dir() {
    return qEnvironmentVariable("QUILL_WIDGETS_GRAB_DIR");
}

// Writes nothing unless the grab folder is set.
void save_grab(const QPixmap& pixmap, const QString& name) {
    if (!grab_dir().isEmpty())
        pixmap.save(QDir(grab_dir()).filePath(name));
}

} // namespace

// Needed to use BoxAction as a QTest data column.
Q_DECLARE_METATYPE(BoxAction)

class WidgetsTest : public QObject {
    Q_OBJECT

  private slots:
    // Runs after every slot.
    void cleanup();

    void vbump_ramp_runs_from_end_through_middle_to_start();
    void vbump_columns_are_flat_in_the_middle_and_shade_to_the_edges();
    void vbump_column_index_stays_inside_the_ramp();

    void markup_is_parsed_data();
    void markup_is_parsed();
    void link_targets_become_urls_data();
    void link_targets_become_urls();

    void button_size_follows_the_widest_caption_data();
    void button_size_follows_the_widest_caption();
    void button_row_is_centred_with_gaps();

    void show_message_returns_the_button_id_data();
    void show_message_returns_the_button_id();
    void yes_no_box_ignores_escape_and_close();
    void box_has_caption_default_button_and_no_close_for_yes_no();
    void save_text_shows_two_lines_and_link_opens_folder();
    void long_line_widens_the_box_without_wrapping();
    void box_is_centred_over_owner_or_screen();
    void box_background_is_the_vbump();
    void worker_thread_box_runs_on_interface_thread();
    void hook_replaces_the_box_on_every_thread();

    void splash_timings_are_the_products();
    void splash_runs_its_phases_and_deletes_itself();
    void splash_is_not_ended_by_clicks_keys_or_close();
    void splash_is_shaped_by_the_key_colour();

    void hyperlink_click_emits_and_opens_url();
    void artwork_has_its_sizes();
};

void WidgetsTest::cleanup() {
    set_show_message_hook(nullptr);
    QDesktopServices::unsetUrlHandler("file");
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("mailto");
}

void WidgetsTest::vbump_ramp_runs_from_end_through_middle_to_start() {
    const QRgb start = qRgb(10, 20, 30);
    const QRgb middle = qRgb(138, 148, 158);
    const QRgb end = qRgb(0, 0, 0);
    const VbumpRamp ramp = vbump_ramp(start, middle, end);
    QCOMPARE(ramp[0], end);
    QCOMPARE(ramp[128], middle);
    QCOMPARE(ramp[255], start);
    // 0 -> 128 blends end to middle one 1/128 step per entry: red 138 * 64 / 128.
    QCOMPARE(qRed(ramp[64]), 69);
    // 128 -> 255 blends middle to start: red 138 + (10 - 138) * 64 / 128.
    QCOMPARE(qRed(ramp[192]), 74);
    // The first half must never decrease in red, since it runs from end's 0 up to middle's 138.
    for (std::size_t i = 1; i < 128; ++i)
        QVERIFY(qRed(ramp[i]) >= qRed(ramp[i - 1]));
}

void WidgetsTest::vbump_columns_are_flat_in_the_middle_and_shade_to_the_edges() {
    const VbumpRamp ramp = vbump_ramp(VBUMP_EDGE_COLOUR, VBUMP_MIDDLE_COLOUR, VBUMP_EDGE_COLOUR);
    const QRgb middle = qRgb(234, 243, 255);
    const QRgb edge = qRgb(215, 231, 255);
    // 401 checks an odd width, where width / 2 gives column 200. The first and last columns both
    // give the edge colour.
    for (const int width : {300, 401, 1000}) {
        QCOMPARE(vbump_column_colour(ramp, width / 2, width), middle);
        QCOMPARE(vbump_column_colour(ramp, 0, width), edge);
        QCOMPARE(vbump_column_colour(ramp, width - 1, width), edge);
        // The cubic keeps a wide flat band: the middle fifth differs by at most one level.
        for (int x = width * 2 / 5; x < width * 3 / 5; ++x)
            QVERIFY(qRed(middle) - qRed(vbump_column_colour(ramp, x, width)) <= 1);
    }
    // Only three rows tall: the pixels are sampled from different rows, so every row must repeat
    // its column's colour.
    const QImage image = paint_vbump(QSize(400, 3));
    QCOMPARE(image.pixel(200, 2), middle);
    QCOMPARE(image.pixel(0, 0), edge);
    QCOMPARE(image.pixel(399, 1), edge);
}

void WidgetsTest::vbump_column_index_stays_inside_the_ramp() {
    // Column 0 gives 128 + 128^3 / 16384 = 256 by the formula, one past the last entry.
    for (const int width : {1, 2, 3, 7, 255, 256, 4000, 1 << 20}) {
        for (const int x : {0, 1, width / 2, width - 1}) {
            const int index = vbump_ramp_index(x, width);
            QVERIFY2(index >= 0 && index <= 255, qPrintable(QString::number(width)));
        }
        // Column 0 is clamped to the last entry, 255, rather than the formula's 256.
        QCOMPARE(vbump_ramp_index(0, width), 255);
    }
}

// Covers br tags in any case, both kinds of newline, links in and around text, an empty link
// label, an unclosed link, tags other than a href, an unterminated href, empty lines and empty
// text.
void WidgetsTest::markup_is_parsed_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines"); // runs of a line joined by "|", links as [label>href]

    QTest::newRow("plain") << "Please select email items to save."
                           << QStringList{"Please select email items to save."};
    QTest::newRow("br and newline") << "one<br>two\nthree<BR/>four\r\nfive"
                                    << QStringList{"one", "two", "three", "four", "five"};
    QTest::newRow("save message")
        << "Email(s) saving process has been completed.Saved Email(s) location is:<br><a "
           "href='C:\\Out'>C:\\Out</a>"
        << QStringList{"Email(s) saving process has been completed.Saved Email(s) location is:",
                       "[C:\\Out>C:\\Out]"};
    QTest::newRow("link inside text") << "see <a href=\"https://x.test/\">the page</a> now"
                                      << QStringList{"see |[the page>https://x.test/]| now"};
    QTest::newRow("empty label shows target")
        << "<a href='/tmp/out'></a>" << QStringList{"[/tmp/out>/tmp/out]"};
    QTest::newRow("unclosed link runs to end") << "<a href='t'>label" << QStringList{"[label>t]"};
    QTest::newRow("other tags are text")
        << "a <b>bold</b> & <a name='x'>" << QStringList{"a <b>bold</b> & <a name='x'>"};
    QTest::newRow("unterminated href is text")
        << "<a href='oops>x" << QStringList{"<a href='oops>x"};
    QTest::newRow("empty lines kept") << "a<br><br>b" << QStringList{"a", "", "b"};
    QTest::newRow("empty text") << "" << QStringList{""};
    QTest::newRow("trailing blank kept")
        << "help file not found, please re-install the software. "
        << QStringList{"help file not found, please re-install the software. "};
}

// Rebuilds each parsed line in the string form that the data rows use.
void WidgetsTest::markup_is_parsed() {
    QFETCH(QString, text);
    QFETCH(QStringList, lines);
    QStringList got;
    for (const MarkupLine& line : parse_message_markup(text)) {
        QStringList runs;
        for (const MarkupRun& run : line)
            runs << (run.is_link() ? "[" + run.text + ">" + run.href + "]" : run.text);
        got << runs.join('|');
    }
    QCOMPARE(got, lines);
}

// Local paths become file URLs, even with spaces, a '#' or a drive letter, so the '#' stays part
// of the path rather than becoming a fragment. Targets with a scheme are kept as they are, and a
// bare www host gains https.
void WidgetsTest::link_targets_become_urls_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<QUrl>("url");
    QTest::newRow("folder") << "/home/user/Recovered"
                            << QUrl::fromLocalFile("/home/user/Recovered");
    QTest::newRow("folder with spaces and #")
        << "/tmp/My Mail #2" << QUrl::fromLocalFile("/tmp/My Mail #2");
    QTest::newRow("drive path is a path") << "C:\\Out" << QUrl::fromLocalFile("C:\\Out");
    QTest::newRow("web page") << "https://quillomarent.example/"
                              << QUrl("https://quillomarent.example/");
    QTest::newRow("mail") << "mailto:support@quillomarent.example"
                          << QUrl("mailto:support@quillomarent.example");
    QTest::newRow("www address") << "www.quillomarent.example"
                                 << QUrl("https://www.quillomarent.example");
}

void WidgetsTest::link_targets_become_urls() {
    QFETCH(QString, target);
    QFETCH(QUrl, url);
    QCOMPARE(message_link_url(target), url);
}

// Caption sizes below, at and just past the point where the button grows, plus one wide caption
// and one tall caption.
void WidgetsTest::button_size_follows_the_widest_caption_data() {
    QTest::addColumn<QSize>("caption");
    QTest::addColumn<QSize>("button");
    QTest::newRow("short captions") << QSize(20, 15) << QSize(80, 30);
    QTest::newRow("at the minimum") << QSize(45, 13) << QSize(80, 30);
    QTest::newRow("wide caption") << QSize(90, 13) << QSize(160, 30);
    QTest::newRow("truncating") << QSize(46, 18) << QSize(81, 31);
    QTest::newRow("tall caption") << QSize(10, 26) << QSize(80, 46);
}

void WidgetsTest::button_size_follows_the_widest_caption() {
    QFETCH(QSize, caption);
    QFETCH(QSize, button);
    QCOMPARE(message_button_width(caption.width()), button.width());
    QCOMPARE(message_button_height(caption.height()), button.height());
}

void WidgetsTest::button_row_is_centred_with_gaps() {
    // A narrow message: the button row (11 + 2 * 91 = 193) sets the width.
    const MessageBoxGeometry narrow = layout_message_box(QSize(50, 16), 32, 2, QSize(20, 15));
    QCOMPARE(narrow.client.width(), 193);
    // The first cell starts one 11-pixel gap in from the left, with its top at the bottom of the
    // message area.
    QCOMPARE(narrow.button_cells.at(0), QRect(11, narrow.message_area.height(), 80, 30));
    QCOMPARE(narrow.button_cells.at(1).left(), 11 + 80 + 11);
    // Below the row there is one more 11-pixel gap.
    QCOMPARE(narrow.client.height(), narrow.message_area.height() + 30 + 11);
    // The 70×24 button sits centred in its 80×30 cell.
    QCOMPARE(narrow.buttons.at(0).size(), QSize(70, 24));
    QCOMPARE(narrow.buttons.at(0).center(), narrow.button_cells.at(0).center());

    // A wide message: the area is icon cell + text cell + margins, the row centred below it.
    const MessageBoxGeometry wide = layout_message_box(QSize(600, 48), 32, 1, QSize(20, 15));
    // Width: 14 margin on each side (28), icon cell 32 + 10 = 42, text 600 + 10 = 610. Height: 28
    // plus text 48 + 10 = 58.
    QCOMPARE(wide.message_area.size(), QSize(28 + 42 + 610, 28 + 58));
    QCOMPARE(wide.client.width(), 680);
    const QRect cell = wide.button_cells.at(0);
    QCOMPARE(cell.left() + cell.width() / 2, 680 / 2);
    // The text starts after the 14 margin, the 42 icon cell and 5 of padding, so at 61, 19.
    QCOMPARE(wide.text.topLeft(), QPoint(14 + 42 + 5, 14 + 5));
    // The icon is 8 lower than the text, which centres the 32-pixel icon on the 48-pixel text: (48
    // - 32) / 2.
    QCOMPARE(wide.icon, QRect(14 + 5, 14 + 5 + 8, 32, 32));
}

void WidgetsTest::show_message_returns_the_button_id_data() {
    QTest::addColumn<unsigned>("style");
    QTest::addColumn<BoxAction>("action");
    QTest::addColumn<int>("result");
    QTest::newRow("OK") << unsigned{MSG_OK_INFO} << BoxAction::ClickOk << 1;
    QTest::newRow("OK box, Escape") << unsigned{MSG_OK_INFO} << BoxAction::Escape << 2;
    QTest::newRow("OK box, close box") << unsigned{MSG_OK_INFO} << BoxAction::CloseBox << 2;
    QTest::newRow("question, Yes") << unsigned{MSG_YESNO_QUESTION} << BoxAction::ClickYes << 6;
    QTest::newRow("question, No") << unsigned{MSG_YESNO_QUESTION} << BoxAction::ClickNo << 7;
    QTest::newRow("stop, Yes") << unsigned{MSG_YESNO_STOP} << BoxAction::ClickYes << 6;
    QTest::newRow("stop, No") << unsigned{MSG_YESNO_STOP} << BoxAction::ClickNo << 7;
}

// The owner is shown so the box has a visible parent; once show_message returns, no modal widget
// may be left.
void WidgetsTest::show_message_returns_the_button_id() {
    QFETCH(unsigned, style);
    QFETCH(BoxAction, action);
    QFETCH(int, result);
    QWidget owner;
    owner.resize(500, 400);
    owner.show();
    QCOMPARE(run_box(&owner, "Do you really want to exit?", style,
                     [action](MessageBoxDialog* box) { act(box, action); }),
             result);
    QVERIFY(QApplication::activeModalWidget() == nullptr);
}

// For both yes/no styles, Escape and close must leave the box up; only the No button ends it.
void WidgetsTest::yes_no_box_ignores_escape_and_close() {
    for (const unsigned style : {unsigned{MSG_YESNO_QUESTION}, unsigned{MSG_YESNO_STOP}}) {
        bool stayed_open = false;
        const int result = run_box(nullptr, "Are you sure to stop the current process?", style,
                                   [&](MessageBoxDialog* box) {
                                       act(box, BoxAction::Escape);
                                       act(box, BoxAction::CloseBox);
                                       stayed_open = box->isVisible();
                                       act(box, BoxAction::ClickNo);
                                   });
        QVERIFY(stayed_open);
        QCOMPARE(result, MSG_RESULT_NO);
    }
}

void WidgetsTest::box_has_caption_default_button_and_no_close_for_yes_no() {
    // Filled inside drive, because the box no longer exists once run_box returns.
    struct Seen {
        QString caption;
        QString default_button;
        QString focused;
        bool close_box = false;
        int button_width = 0;
    };
    // Runs one box of the given style. button_width ends up as the width of the last button
    // findChildren lists.
    const auto look = [](unsigned style) {
        Seen seen;
        const int result = run_box(nullptr, "x", style, [&](MessageBoxDialog* box) {
            seen.caption = box->windowTitle();
            for (QPushButton* button : box->findChildren<QPushButton*>()) {
                if (button->isDefault())
                    seen.default_button = button->objectName();
                seen.button_width = button->width();
            }
            if (box->focusWidget())
                seen.focused = box->focusWidget()->objectName();
            seen.close_box = box->windowFlags().testFlag(Qt::WindowCloseButtonHint);
            QTest::keyClick(box, Qt::Key_Return); // Enter presses the default button
        });
        return std::make_pair(seen, result);
    };
    const auto [ok, ok_result] = look(MSG_OK_INFO);
    QCOMPARE(ok.caption, QString("Quillomarent DBX Recovery"));
    QCOMPARE(ok.default_button, QString("button_ok"));
    QCOMPARE(ok.focused, QString("button_ok"));
    QVERIFY(ok.close_box);
    QCOMPARE(ok_result, MSG_RESULT_OK);

    const auto [yes_no, yes_no_result] = look(MSG_YESNO_STOP);
    QCOMPARE(yes_no.caption, QString("Quillomarent DBX Recovery"));
    QCOMPARE(yes_no.default_button, QString("button_yes"));
    QCOMPARE(yes_no.focused, QString("button_yes"));
    QVERIFY(!yes_no.close_box);
    QCOMPARE(yes_no.button_width, 70); // 80-pixel cells for "Yes" and "No", drawn 10 narrower
    QCOMPARE(yes_no_result, MSG_RESULT_YES);
}

// A catcher stands in for the desktop, and the folder name includes a space.
void WidgetsTest::save_text_shows_two_lines_and_link_opens_folder() {
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("file", &catcher, "open");
    const QString folder = QDir::tempPath() + "/Recovered Mail";
    const QString text = "Email(s) saving process has been completed.Saved Email(s) location "
                         "is:<br><a href='" +
                         folder + "'>" + folder + "</a>";
    int lines = 0;
    bool open_after_click = false;
    QCursor hand_cursor;
    const int result = run_box(nullptr, text, MSG_OK_INFO, [&](MessageBoxDialog* box) {
        // Line count and link rectangle are read while the box is up.
        lines = box->line_count();
        QCOMPARE(box->links().size(), std::size_t{1});
        const QRect link = box->links().front().rect;
        // The link is the second line, at the text's left edge.
        QCOMPARE(link.left(), box->geometry_of_parts().text.left());
        QVERIFY(link.top() > box->geometry_of_parts().text.top());
        // Hovering the link must switch to the hand cursor.
        QTest::mouseMove(box, link.center());
        hand_cursor = box->cursor();
        QTest::mouseClick(box, Qt::LeftButton, {}, link.center());
        QTest::mouseClick(box, Qt::LeftButton, {}, link.topLeft() - QPoint(3, 3)); // not a link
        // Neither click closes the box: the link opens its URL and leaves the box up, and the
        // click beside the link does nothing.
        open_after_click = box->isVisible();
        act(box, BoxAction::ClickOk);
    });
    QCOMPARE(result, MSG_RESULT_OK);
    QCOMPARE(lines, 2);
    QVERIFY(open_after_click);
    QCOMPARE(hand_cursor.shape(), Qt::PointingHandCursor);
    // Removed before comparing, so the catcher receives nothing further.
    QDesktopServices::unsetUrlHandler("file");
    QCOMPARE(catcher.urls, QList<QUrl>{QUrl::fromLocalFile(folder)});
}

void WidgetsTest::long_line_widens_the_box_without_wrapping() {
    // Repeated eight times, so the single line is wider than 1000 pixels.
    const QString line = QString("Please select valid dbx file is not valid ").repeated(8);
    const QFontMetrics metrics(message_text_font());
    const int icon_size = QApplication::style()->pixelMetric(QStyle::PM_MessageBoxIconSize);
    int lines = 0;
    int width = 0;
    run_box(nullptr, line, MSG_OK_INFO, [&](MessageBoxDialog* box) {
        lines = box->line_count();
        width = box->width();
        act(box, BoxAction::ClickOk);
    });
    QCOMPARE(lines, 1);
    // The line plus 28 pixels of margins plus the icon cell and the text cell's padding.
    QCOMPARE(width, metrics.horizontalAdvance(line) + 28 + (icon_size + 10) + 10);
    QVERIFY(width > 1000);
}

void WidgetsTest::box_is_centred_over_owner_or_screen() {
    QPoint with_owner;
    QPoint without_owner;
    QWidget owner;
    owner.setGeometry(40, 60, 700, 500);
    // Shown and exposed first, so the owner's frame geometry is real.
    owner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&owner));
    run_box(&owner, "centred", MSG_OK_INFO, [&](MessageBoxDialog* box) {
        with_owner = box->frameGeometry().center();
        act(box, BoxAction::ClickOk);
    });
    // Allows up to 4 pixels of rounding between the box centre and the owner centre.
    QVERIFY2((with_owner - owner.frameGeometry().center()).manhattanLength() <= 4,
             qPrintable(QString("%1,%2 vs %3,%4")
                            .arg(with_owner.x())
                            .arg(with_owner.y())
                            .arg(owner.frameGeometry().center().x())
                            .arg(owner.frameGeometry().center().y())));
    owner.hide();
    // With no owner, the box is centred on the primary screen's available area.
    run_box(nullptr, "Another instance of application is already running", MSG_OK_INFO,
            [&](MessageBoxDialog* box) {
                without_owner = box->frameGeometry().center();
                act(box, BoxAction::ClickOk);
            });
    const QPoint screen_centre = QGuiApplication::primaryScreen()->availableGeometry().center();
    QVERIFY((without_owner - screen_centre).manhattanLength() <= 4);
}

void WidgetsTest::box_background_is_the_vbump() {
    QImage image;
    QRect text;
    run_box(nullptr, "Saving process has been completed.", MSG_OK_INFO, [&](MessageBoxDialog* box) {
        const QPixmap grab = box->grab();
        save_grab(grab, "message_box_ok.png");
        image = grab.toImage();
        text = box->geometry_of_parts().text;
        act(box, BoxAction::ClickOk);
    });
    const int w = image.width();
    // Row 2 has the edge colour at both ends and the middle colour at w / 2, matching the vbump
    // column test.
    QCOMPARE(image.pixel(0, 2), qRgb(215, 231, 255));
    QCOMPARE(image.pixel(w - 1, 2), qRgb(215, 231, 255));
    QCOMPARE(image.pixel(w / 2, 2), qRgb(234, 243, 255));
    // The text is drawn in black over the background.
    bool dark = false;
    // Stops at the first pixel whose grey level is below 60.
    for (int y = text.top(); y <= text.bottom() && !dark; ++y)
        for (int x = text.left(); x <= text.right() && !dark; ++x)
            dark = qGray(image.pixel(x, y)) < 60;
    QVERIFY(dark);

    // A yes/no box with a link, driven only so that a grab can be saved for viewing.
    run_box(nullptr,
            "Email(s) saving process has been completed.Saved Email(s) location "
            "is:<br><a href='/home/user/Recovered'>/home/user/Recovered</a>",
            MSG_YESNO_STOP, [&](MessageBoxDialog* box) {
                save_grab(box->grab(), "message_box_yesno.png");
                act(box, BoxAction::ClickYes);
            });
}

void WidgetsTest::worker_thread_box_runs_on_interface_thread() {
    int result = 0;
    QThread* shown_on = nullptr;
    // The worker calls show_message itself. QTRY_VERIFY keeps the interface thread's event loop
    // running, so the poller and the box run there while the worker waits.
    QThread* worker = QThread::create([&] {
        result = show_message(nullptr, "Please select .dbx file(s) to save.", MSG_YESNO_QUESTION);
    });
    drive_next_box([&](MessageBoxDialog* box) {
        shown_on = box->thread();
        act(box, BoxAction::ClickNo);
    });
    worker->start();
    QTRY_VERIFY(worker->isFinished());
    // Deleted only after isFinished, so the thread object does not go away while it is still
    // running.
    delete worker;
    QCOMPARE(shown_on, QApplication::instance()->thread());
    QCOMPARE(result, MSG_RESULT_NO);
}

void WidgetsTest::hook_replaces_the_box_on_every_thread() {
    struct Call {
        QWidget* owner;
        QString text;
        unsigned style;
        QThread* thread;
    };
    QList<Call> calls;
    // The hook answers without any box, picking OK or Yes by style, and records which thread it
    // runs on.
    set_show_message_hook([&](QWidget* owner, const QString& text, unsigned style) {
        calls.append({owner, text, style, QThread::currentThread()});
        return style == MSG_OK_INFO ? MSG_RESULT_OK : MSG_RESULT_YES;
    });
    QWidget owner;
    QCOMPARE(show_message(&owner, "here", MSG_OK_INFO), MSG_RESULT_OK);
    int worker_result = 0;
    QThread* worker =
        QThread::create([&] { worker_result = show_message(&owner, "there", MSG_YESNO_STOP); });
    worker->start();
    QTRY_VERIFY(worker->isFinished());
    delete worker;
    QCOMPARE(worker_result, MSG_RESULT_YES);
    QCOMPARE(calls.size(), 2);
    QCOMPARE(calls[0].owner, &owner);
    QCOMPARE(calls[0].text, QString("here"));
    QCOMPARE(calls[1].text, QString("there"));
    QCOMPARE(calls[1].style, unsigned{MSG_YESNO_STOP});
    // The hook runs where a box would run: on the interface thread.
    QCOMPARE(calls[1].thread, QApplication::instance()->thread());
    QVERIFY(QApplication::activeModalWidget() == nullptr);
}

// The default scale gives the constants as they are. start creates the window-opacity animation
// for the fade-in.
void WidgetsTest::splash_timings_are_the_products() {
    QCOMPARE(SPLASH_FADE_IN_MS, 500);
    QCOMPARE(SPLASH_STAY_MS, 2000);
    QCOMPARE(SPLASH_FADE_OUT_MS, 200);
    QPointer<SplashWindow> splash = new SplashWindow;
    QCOMPARE(splash->fade_in_ms(), 500);
    QCOMPARE(splash->stay_ms(), 2000);
    QCOMPARE(splash->fade_out_ms(), 200);
    splash->start();
    auto* fade = splash->findChild<QPropertyAnimation*>();
    QVERIFY(fade);
    QCOMPARE(fade->duration(), 500);
    QCOMPARE(fade->propertyName(), QByteArray("windowOpacity"));
    QCOMPARE(splash->phase(), SplashWindow::Phase::FadingIn);
    QVERIFY(splash->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(splash->windowFlags().testFlag(Qt::FramelessWindowHint));
    QCOMPARE(splash->frameGeometry().center(),
             QGuiApplication::primaryScreen()->availableGeometry().center());
    save_grab(splash->grab(), "splash.png");
    // Deleted directly, because it was never allowed to run to its end.
    delete splash.data();

    // The second argument scales every phase: 0.1 gives 50, 200 and 20 ms.
    const SplashWindow quick(nullptr, 0.1);
    QCOMPARE(quick.fade_in_ms(), 50);
    QCOMPARE(quick.stay_ms(), 200);
    QCOMPARE(quick.fade_out_ms(), 20);
}

void WidgetsTest::splash_runs_its_phases_and_deletes_itself() {
    // A scale of 0.02 makes the phases 10, 40 and 4 ms. The QPointer turns null once the splash
    // deletes itself.
    QPointer<SplashWindow> splash = new SplashWindow(nullptr, 0.02);
    QSignalSpy phases(splash.data(), &SplashWindow::phase_changed);
    QSignalSpy finished(splash.data(), &SplashWindow::finished);
    splash->start();
    QVERIFY(splash->isVisible());
    QTRY_VERIFY(splash.isNull());
    QCOMPARE(finished.size(), 1);
    QList<SplashWindow::Phase> seen;
    for (const QList<QVariant>& args : phases)
        seen << args.at(0).value<SplashWindow::Phase>();
    QCOMPARE(seen, (QList<SplashWindow::Phase>{
                       SplashWindow::Phase::FadingIn, SplashWindow::Phase::Showing,
                       SplashWindow::Phase::FadingOut, SplashWindow::Phase::Finished}));
}

void WidgetsTest::splash_is_not_ended_by_clicks_keys_or_close() {
    // A scale of 0.5 makes the fade-in 250 ms and the stay 1000 ms, leaving time to try ending it
    // during Showing.
    QPointer<SplashWindow> splash = new SplashWindow(nullptr, 0.5);
    splash->start();
    QTRY_COMPARE(splash->phase(), SplashWindow::Phase::Showing);
    QTest::mouseClick(splash, Qt::LeftButton, {}, QPoint(200, 140));
    QTest::mouseDClick(splash, Qt::LeftButton, {}, QPoint(200, 140));
    QTest::keyClick(splash, Qt::Key_Escape);
    QTest::keyClick(splash, Qt::Key_Return);
    // The close request is refused, and the window stays in Showing.
    QVERIFY(!splash->close());
    QVERIFY(splash->isVisible());
    QCOMPARE(splash->phase(), SplashWindow::Phase::Showing);
    delete splash.data();
}

void WidgetsTest::splash_is_shaped_by_the_key_colour() {
    const QImage picture = artwork::splash().toImage();
    // The key colour fills the corners of the picture but not its centre.
    QCOMPARE(picture.size(), QSize(449, 281));
    QCOMPARE(picture.pixel(0, 0), qRgb(255, 0, 255));
    QCOMPARE(picture.pixel(448, 280), qRgb(255, 0, 255));
    QVERIFY(picture.pixel(224, 140) != qRgb(255, 0, 255));
    SplashWindow splash;
    // The mask leaves out the key-coloured corners and keeps the centre and the top edge's middle.
    const QRegion shape = splash.mask();
    QVERIFY(!shape.contains(QPoint(0, 0)));
    QVERIFY(!shape.contains(QPoint(448, 0)));
    QVERIFY(shape.contains(QPoint(224, 140)));
    QVERIFY(shape.contains(QPoint(224, 0)));
}

void WidgetsTest::hyperlink_click_emits_and_opens_url() {
    UrlCatcher catcher;
    // The handler is set before the click, so the URL reaches the catcher.
    QDesktopServices::setUrlHandler("mailto", &catcher, "open");
    HyperlinkLabel link("support@quillomarent.example", "mailto:support@quillomarent.example");
    link.adjustSize();
    link.show();
    QSignalSpy clicked(&link, &HyperlinkLabel::clicked);
    QCOMPARE(link.cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseClick(&link, Qt::LeftButton, {}, link.rect().center());
    QCOMPARE(clicked.size(), 1);
    QDesktopServices::unsetUrlHandler("mailto");
    QCOMPARE(catcher.urls, QList<QUrl>{QUrl("mailto:support@quillomarent.example")});
    // A press that ends outside the label is no click.
    QTest::mousePress(&link, Qt::LeftButton, {}, link.rect().center());
    QTest::mouseRelease(&link, Qt::LeftButton, {}, link.rect().bottomRight() + QPoint(20, 20));
    QCOMPARE(clicked.size(), 1);
}

void WidgetsTest::artwork_has_its_sizes() {
    using artwork::ToolbarIcon;
    // Seven row images are each checked for size, and checked not to be blank.
    for (int i = 0; i < 7; ++i) {
        const QPixmap image = artwork::row_image(i);
        QCOMPARE(image.size(), QSize(16, 16));
        QVERIFY2(image.toImage() != QPixmap(16, 16).toImage(), "row image is drawn");
    }
    for (int i = 0; i < 3; ++i)
        QCOMPARE(artwork::header_image(i).width(), 12);
    for (const ToolbarIcon icon :
         {ToolbarIcon::Open, ToolbarIcon::Save, ToolbarIcon::SelectAll, ToolbarIcon::DeselectAll,
          ToolbarIcon::Reset, ToolbarIcon::Help, ToolbarIcon::About})
        QVERIFY(!artwork::toolbar_icon(icon).pixmap(48, 48).isNull());
    QCOMPARE(artwork::logo().size(), QSize(250, 50));
    QVERIFY(!artwork::app_icon().isNull());
    QCOMPARE(artwork::tree_image(0).size(), QSize(16, 16));
    QCOMPARE(artwork::tree_image(1).size(), QSize(16, 16));
    QCOMPARE(artwork::list_watermark(QSize(640, 480)).size(), QSize(640, 480));

    // A contact sheet of everything, for looking at the artwork.
    if (grab_dir().isEmpty())
        return;
    QPixmap sheet(560, 420);
    sheet.fill(QColor(0xBF, 0xDA, 0xFF));
    QPainter p(&sheet);
    for (int i = 0; i < 7; ++i)
        p.drawPixmap(10 + i * 40, 10, artwork::row_image(i).scaled(32, 32));
    for (int i = 0; i < 7; ++i)
        p.drawPixmap(10 + i * 20, 50, artwork::row_image(i));
    for (int i = 0; i < 4; ++i)
        p.drawPixmap(160 + i * 20, 50, artwork::header_image(i));
    for (int i = 0; i < 2; ++i)
        p.drawPixmap(260 + i * 20, 50, artwork::tree_image(i));
    int x = 10;
    for (const ToolbarIcon icon :
         {ToolbarIcon::Open, ToolbarIcon::Save, ToolbarIcon::SelectAll, ToolbarIcon::DeselectAll,
          ToolbarIcon::Reset, ToolbarIcon::Help, ToolbarIcon::About}) {
        p.drawPixmap(x, 80, artwork::toolbar_icon(icon).pixmap(48, 48));
        x += 56;
    }
    p.drawPixmap(10, 140, artwork::logo());
    p.drawPixmap(280, 140, artwork::app_icon().pixmap(64, 64));
    p.fillRect(QRect(10, 210, 540, 200), Qt::white);
    p.drawPixmap(10, 210, artwork::list_watermark(QSize(540, 200)));
    p.end();
    save_grab(sheet, "artwork.png");
}

QTEST_MAIN(WidgetsTest)
#include "widgets_test.moc"
