#pragma once

#include <QSettings>
#include <QString>

namespace quill {

// The per-user settings: the visual style, and what the user chose last time (the folders of
// Open and Save, the saving format, the window's size, state and pane sizes).
inline QSettings user_settings() {
    return QSettings(QStringLiteral("Quillomarent"), QStringLiteral("DBX Recovery"));
}

inline constexpr const char* SETTING_WINDOW_GEOMETRY = "window/geometry";
inline constexpr const char* SETTING_WINDOW_STATE = "window/state";
inline constexpr const char* SETTING_MAIN_SPLITTER = "window/mainSplitter";
inline constexpr const char* SETTING_RIGHT_SPLITTER = "window/rightSplitter";
inline constexpr const char* SETTING_LAST_OPEN_FOLDER = "paths/lastOpenFolder";
inline constexpr const char* SETTING_LAST_SAVE_FOLDER = "paths/lastSaveFolder";
inline constexpr const char* SETTING_LAST_SAVE_FORMAT = "save/lastFormat";

inline QVariant read_setting(const char* key, const QVariant& fallback = {}) {
    return user_settings().value(QString::fromLatin1(key), fallback);
}

inline void write_setting(const char* key, const QVariant& value) {
    user_settings().setValue(QString::fromLatin1(key), value);
}

} // namespace quill
