/*
 * Turns a look id into a Qt widget style and an application-wide palette, and keeps the chosen id
 * in the user's QSettings. apply_app_look picks a style name and a set of colours for the id,
 * builds a palette from them with make_palette, and installs both on QApplication. read_app_look
 * and store_app_look use the same organisation, application and key, so an id stored by one comes
 * back from the other. Style and palette are process-wide, so widgets drawn afterwards take the
 * new look.
 */
#include "app/app_look.h"

#include "app/window_messages.h"

#include <QApplication>
#include <QPalette>
#include <QSettings>
#include <QStyle>
#include <QStyleFactory>

namespace quill {

namespace {

constexpr const char* SETTINGS_ORGANISATION = "Quillomarent";
constexpr const char* SETTINGS_APPLICATION = "DBX Recovery";
constexpr const char* SETTING_APPLICATION_LOOK = "ApplicationLook";

// The three colours every look gives, then text and base colours that default to black on white; a
// brace list of three values keeps those defaults, as every case but 216 does.
struct LookColours {
    QColor window;
    QColor button;
    QColor highlight;
    QColor text = Qt::black;
    QColor base = Qt::white;
};

// Window, button and highlight come straight from the look, and window and button text follow
// colours.text, but Text stays black on the base colour; disabled window and button text is the
// text colour lightened by factor 160, disabled edit text a fixed grey.
QPalette make_palette(const LookColours& colours) {
    QPalette palette;
    palette.setColor(QPalette::Window, colours.window);
    palette.setColor(QPalette::Button, colours.button);
    palette.setColor(QPalette::Highlight, colours.highlight);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::WindowText, colours.text);
    palette.setColor(QPalette::ButtonText, colours.text);
    palette.setColor(QPalette::Text, Qt::black);
    palette.setColor(QPalette::Base, colours.base);
    // Alternating rows use the window colour made 6 percent lighter.
    palette.setColor(QPalette::AlternateBase, colours.window.lighter(106));
    palette.setColor(QPalette::ToolTipBase, QColor(0xFF, 0xFF, 0xE1));
    palette.setColor(QPalette::ToolTipText, Qt::black);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, colours.text.lighter(160));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, colours.text.lighter(160));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x80));
    return palette;
}

} // namespace

void apply_app_look(int id) {
    QString style_name = QStringLiteral("Fusion");
    LookColours colours;
    // Every branch replaces all of colours, so nothing carries over from a previous look.
    switch (id) {
    // The only case that swaps the Fusion style for another.
    case 210: // classic
        style_name = QStringLiteral("Windows");
        colours = {QColor(0xD4, 0xD0, 0xC8), QColor(0xD4, 0xD0, 0xC8), QColor(0x0A, 0x24, 0x6A)};
        break;
    case 211: // flat light grey
        colours = {QColor(0xF0, 0xF0, 0xEE), QColor(0xF7, 0xF6, 0xF3), QColor(0x31, 0x6A, 0xC5)};
        break;
    case 212: // theme
        colours = {QColor(0xEC, 0xE9, 0xD8), QColor(0xF4, 0xF3, 0xEE), QColor(0x31, 0x6A, 0xC5)};
        break;
    case 213: // blue tabs
        colours = {QColor(0xC3, 0xDA, 0xF9), QColor(0xDD, 0xEC, 0xFE), QColor(0x31, 0x6A, 0xC5)};
        break;
    case 214: // development environment
        colours = {QColor(0xEE, 0xED, 0xE5), QColor(0xF5, 0xF4, 0xEE), QColor(0x31, 0x6A, 0xC5)};
        break;
    // The one look that passes all five colours: window and button text turn white, while Base
    // stays light so that Text, fixed black in make_palette, stays readable on it.
    case 216: // black
        colours = {QColor(0x53, 0x53, 0x53), QColor(0x6A, 0x6A, 0x6A), QColor(0xF0, 0xA0, 0x30),
                   Qt::white, QColor(0xF4, 0xF4, 0xF4)};
        break;
    case 217: // silver
        colours = {QColor(0xDD, 0xE1, 0xE6), QColor(0xEE, 0xF0, 0xF3), QColor(0x5A, 0x7C, 0xA8)};
        break;
    case 218: // aqua
        colours = {QColor(0xCB, 0xE1, 0xEC), QColor(0xE2, 0xEF, 0xF5), QColor(0x2E, 0x80, 0xA8)};
        break;
    default: // 215 and anything else: blue
        colours = {QColor(0xD6, 0xE5, 0xF5), QColor(0xE4, 0xEF, 0xFB), QColor(0x3D, 0x7B, 0xD0)};
        break;
    }
    // QStyleFactory returns null when the platform lacks the style; the current style then stays,
    // but the palette is still applied.
    if (QStyle* style = QStyleFactory::create(style_name))
        QApplication::setStyle(style);
    QApplication::setPalette(make_palette(colours));
}

// A missing key yields APP_LOOK_DEFAULT through the fallback, and a stored value that does not
// convert to int sets ok to false and also yields the default; an integer outside 210 to 218 is
// returned as it is and later gets the blue look.
int read_app_look() {
    QSettings settings(QString::fromLatin1(SETTINGS_ORGANISATION),
                       QString::fromLatin1(SETTINGS_APPLICATION));
    bool ok = false;
    const int id =
        settings.value(QString::fromLatin1(SETTING_APPLICATION_LOOK), APP_LOOK_DEFAULT).toInt(&ok);
    return ok ? id : APP_LOOK_DEFAULT;
}

// The value is handed to QSettings, which writes it to storage by the time this local object is
// destroyed.
void store_app_look(int id) {
    QSettings settings(QString::fromLatin1(SETTINGS_ORGANISATION),
                       QString::fromLatin1(SETTINGS_APPLICATION));
    settings.setValue(QString::fromLatin1(SETTING_APPLICATION_LOOK), id);
}

} // namespace quill
