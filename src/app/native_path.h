#pragma once

#include <QFile>
#include <QString>
#include <filesystem>

namespace quill {

// A path the window holds as text, as the file system names it (the local 8-bit encoding).
inline std::filesystem::path native_path(const QString& path) {
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

} // namespace quill
