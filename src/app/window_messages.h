#pragma once

#include <cstdint>

namespace quill {

// Window messages of the main window. Each is delivered on the interface thread while the
// sender waits (a blocking queued call when the sender is a worker), so they arrive in the order
// sent. The window's message_handled signal reports each once handled, with the row, mark,
// maximum or position (0 for the others). Those whose parameters are numbers also go through
// send_message; the folder-list item of WM_LOAD_DBX_ITEM and the text of WM_PROGRESS_STEP only
// through the typed calls (load_dbx_item, progress_step).
inline constexpr int WM_USER = 0x0400;
inline constexpr int WM_LOAD_DBX_ITEM = WM_USER + 150;     // 1174, a folder-list item; reported: 0
inline constexpr int WM_PREVIEW_ITEM = WM_USER + 151;      // 1175, wparam: row number
inline constexpr int WM_PREVIEW_SELECTION = WM_USER + 152; // 1176, wparam: selection mark or -1
inline constexpr int WM_PROGRESS_START = WM_USER + 154;    // 1178, wparam: range maximum
inline constexpr int WM_PROGRESS_STEP = WM_USER + 155;     // 1179, text and position
inline constexpr int WM_PROGRESS_END = WM_USER + 156;      // 1180

// Command ids of the menu bar and toolbar, kept as the actions' data.
inline constexpr int ID_VISIT_WEBPAGE = 32785;
inline constexpr int ID_OPEN_DBX_FILES = 32796;
inline constexpr int ID_SAVE_DBX_FILES = 32797;
inline constexpr int ID_SELECT_ALL = 32798;
inline constexpr int ID_DESELECT_ALL = 32799;
inline constexpr int ID_SOFTWARE_HELP = 32803;
inline constexpr int ID_APP_ABOUT = 32804;
inline constexpr int ID_RESET_RECOVERY_MODE = 32806;
inline constexpr int ID_APP_EXIT = 57665;
inline constexpr int ID_CONVERT_STORE = 32810; // "Convert whole store…", the product's own
inline constexpr int ID_LOGO = 132; // a click on the logo; carried out as ID_VISIT_WEBPAGE

// Visual styles, stored as "ApplicationLook".
inline constexpr int APP_LOOK_FIRST = 210;
inline constexpr int APP_LOOK_LAST = 218;
inline constexpr int APP_LOOK_DEFAULT = 215;

} // namespace quill
