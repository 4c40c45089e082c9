#pragma once

// What the fuzz targets share: the check that ends a run on a broken promise, a UTF-8 test of the
// output, and the command line run with its output and errors in memory.
#include "cli/cli.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace quill::fuzz {

// A broken promise ends the run where libFuzzer records the input.
inline void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

// True when `text` is a sequence of whole UTF-8 characters of one to four bytes. Lenient on
// purpose (overlong forms pass): the targets check that output can be taken apart, not the
// encoder's every rule.
inline bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t length = c < 0x80           ? 1
                                   : (c >> 5) == 0x6  ? 2
                                   : (c >> 4) == 0xE  ? 3
                                   : (c >> 3) == 0x1E ? 4
                                                      : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += length;
    }
    return true;
}

struct CliRun {
    int status = 0;
    std::string out;
};

// Runs the command line with `args` (the program name first), its output kept and its errors
// dropped, both in memory.
inline CliRun run_cli_in_memory(std::vector<const char*> args) {
    char* out_text = nullptr;
    std::size_t out_size = 0;
    char* err_text = nullptr;
    std::size_t err_size = 0;
    std::FILE* out = ::open_memstream(&out_text, &out_size);
    std::FILE* err = ::open_memstream(&err_text, &err_size);
    CliRun result;
    if (out && err)
        result.status = run_cli(static_cast<int>(args.size()), args.data(), out, err);
    if (out)
        std::fclose(out);
    if (err)
        std::fclose(err);
    if (out_text)
        result.out.assign(out_text, out_size);
    std::free(out_text);
    std::free(err_text);
    return result;
}

} // namespace quill::fuzz
