#include "cli/cli.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    // Rows written to a file or a pipe go out in pieces of 64 KiB rather than the C library's
    // 4 KiB: a listing of a large store writes megabytes, a few thousand calls fewer. A terminal
    // keeps its line buffering.
    static char buffer[std::size_t{1} << 16]; // the stream's for as long as the process runs
    if (!isatty(STDOUT_FILENO))
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    return quill::run_cli(argc, argv, stdout, stderr);
}
