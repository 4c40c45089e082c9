#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quill::test {

struct ProgramRun {
    int status = -1;    // exit status; -1 when it could not run or died of a signal
    std::string output; // what it wrote to standard output
    std::string errors; // what it wrote to standard error
};

// Runs argv[0] (looked up in PATH) with the arguments in `dir` and waits for it. For the
// independent readers of the writers' formats.
ProgramRun run_program(const std::vector<std::string>& argv, const std::filesystem::path& dir);

} // namespace quill::test
