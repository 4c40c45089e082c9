#pragma once

#include <QIcon>
#include <QPixmap>

namespace quill::artwork {

// The application's own artwork, drawn in code so that it scales and needs no image files.

// Row images of the message list, 16 x 16: 0 broken red envelope, 1 closed yellow envelope,
// 2 open envelope, 3 red exclamation mark, 4 blue down arrow, 5 red flag, 6 paperclip.
QPixmap row_image(int index);
// Header images of the message list, 12 pixels wide: 0 page, 1 exclamation mark, 2 paperclip.
QPixmap header_image(int index);

// Toolbar commands in toolbar order: Open, Save, Select all, Deselect all, Reset, Help, About.
enum class ToolbarIcon { Open, Save, SelectAll, DeselectAll, Reset, Help, About };
QIcon toolbar_icon(ToolbarIcon icon);

QPixmap logo();                            // 250 x 50, the product name and mark
QPixmap splash();                          // 449 x 281; pixels of RGB(255, 0, 255) are transparent
QIcon app_icon();                          // the window and desktop icon
QPixmap tree_image(int index);             // folder tree: 0 store root, 1 DBX file
QPixmap list_watermark(const QSize& size); // faint mail watermark behind the message list
QPixmap about_background();                // 316 x 295, the about box's background
QPixmap about_ok_image();                  // 16 x 16, the image of the about box's OK button

} // namespace quill::artwork
