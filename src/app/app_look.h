#pragma once

namespace quill {

// The visual styles 210 to 218, each a Qt style with a palette of its own. Other ids give the
// look of 215.
void apply_app_look(int id);

// The stored "ApplicationLook" (QSettings organisation "Quillomarent", application
// "DBX Recovery"), 215 when it is missing.
int read_app_look();
void store_app_look(int id);

} // namespace quill
