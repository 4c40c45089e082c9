#pragma once

#include "cli/cli.h"
#include "support/test_support.h"

#include <string>
#include <vector>

// The command line run in this process with its output captured, for the command-line tests.
namespace quill::test {

struct CliRun {
    int status = 0;
    std::string out, err;
};

inline CliRun run_cli_args(std::vector<std::string> args) {
    args.insert(args.begin(), "quillomarent-cli");
    std::vector<const char*> argv;
    for (const auto& a : args)
        argv.push_back(a.c_str());
    CapturedStream out, err;
    CliRun result;
    result.status = run_cli(static_cast<int>(argv.size()), argv.data(), out.get(), err.get());
    result.out = out.text();
    result.err = err.text();
    return result;
}

} // namespace quill::test
