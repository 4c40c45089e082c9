#pragma once

#include <string>

// File operations inside a folder held open by a descriptor, for the writers that must never
// write through or over a file that is already there.
namespace quill {

// Puts `from` at `to` in the folder open at `dir_fd` unless `to` exists (errno EEXIST then).
// Where the file system has no such rename, a file gets the new name as a second link (which
// also fails on an existing name) and loses the old one; a folder is renamed after a look at
// the name, the best there is.
bool rename_no_replace(int dir_fd, const std::string& from, const std::string& to);

} // namespace quill
