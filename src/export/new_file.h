#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quill {

// Creates `path` as a new file (never through an existing file or a symbolic link) and writes
// `bytes` into it. On any failure nothing is left under the name and `error` says why
// ("File exists", "No space left on device", ...).
bool write_new_file(const std::filesystem::path& path, std::string_view bytes, std::string& error);
// The same; `existed` tells a name already taken (by a file, a folder or a link) from other
// failures.
bool write_new_file(const std::filesystem::path& path, std::string_view bytes, std::string& error,
                    bool& existed);
// The same for `name` in the folder open at `dir_fd` (AT_FDCWD: a path from the working folder).
bool write_new_file_at(int dir_fd, const std::string& name, std::string_view bytes,
                       std::string& error, bool& existed);

} // namespace quill
