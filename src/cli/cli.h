#pragma once

#include <cstdio>

namespace quill {

// The command-line front end. Results go to `out`; warnings, progress and errors to `err`.
// Returns the exit status: 0 success, 1 failure, 2 usage, 3 an export that wrote some of the
// requested rows but not all.
int run_cli(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

} // namespace quill
