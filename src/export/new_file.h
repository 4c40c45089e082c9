#pragma once

#include "engine/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace quill {

// Creates `path` as a new file (never through an existing file or a symbolic link) and writes
// `bytes` into it. On any failure nothing is left under the name and the error's detail says
// why ("File exists", "No space left on device", ...); its code is Exists for a name already
// taken (by a file, a folder or a link), ReadOnly when the folder cannot be written, else Io.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes);
// The same for `name` in the folder open at `dir_fd` (AT_FDCWD: a path from the working folder).
Status write_new_file_at(int dir_fd, const std::string& name, std::string_view bytes);

} // namespace quill
