#pragma once

#include "engine/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quill {

// The longest file name most Linux file systems take, in bytes.
inline constexpr std::size_t MAX_FILE_NAME_BYTES = 255;

// A name from a message (an attachment's file name) made fit to name a file in a folder of
// the user's: path separators and characters other systems forbid (: * ? " < > |) become '_';
// control characters, bidirectional and zero-width format characters go; ill-formed UTF-8
// becomes '_'; white space and dots at either end go and a run of dots inside becomes one, so
// that neither "." nor ".." nor a hidden name can come out; an empty result becomes
// `fallback`. At most MAX_FILE_NAME_BYTES bytes, cut at a character boundary, keeping a short
// extension.
std::string make_safe_file_name(std::string_view name, std::string_view fallback = "attachment");

// The n-th candidate for a safe name: the name itself for n = 1, else " (n)" before its
// extension ("photo (2).jpg", "README (3)"), the stem cut so that the whole stays within
// MAX_FILE_NAME_BYTES.
std::string numbered_file_name(std::string_view safe_name, unsigned n);

// Writes `bytes` into a new file in `folder` under make_safe_file_name(name), or the first
// numbered_file_name not taken yet: an existing file (or link) is never replaced or followed.
// The path written, or the error (its detail the reason).
Result<std::filesystem::path> write_unique_file(const std::filesystem::path& folder,
                                                std::string_view name, std::string_view bytes);

// The same in the folder open at `dir_fd`; the name written, or the error.
Result<std::string> write_unique_file_at(int dir_fd, std::string_view name, std::string_view bytes);

} // namespace quill
