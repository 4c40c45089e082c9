#include "cli/common.h"

#include "cli/printers.h"
#include "engine/byte_order.h"
#include "engine/dbx_layout.h"
#include "engine/dbx_stream.h"
#include "recovery/listing.h"
#include "recovery/text_display.h"

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace quill::cli {

void add_common(CLI::App& command, CommonOptions& options) {
    command.add_option("--mode", options.mode, "Recovery mode")
        ->check(CLI::IsMember({"standard", "advanced", "raw"}));
    command.add_flag("--recover", options.recover, "Same as --mode advanced");
    command.add_flag("-q,--quiet", options.quiet, "No progress on standard error");
    command.add_option("FILE", options.file, "DBX file")->required();
}

int mode_value(const CommonOptions& options) {
    if (options.recover || options.mode == "advanced")
        return RECOVERY_MODE_ADVANCED;
    if (options.mode == "raw")
        return RECOVERY_MODE_RAW;
    return RECOVERY_MODE_STANDARD;
}

const char* mode_name(int mode) {
    switch (mode) {
    case RECOVERY_MODE_ADVANCED:
        return "advanced";
    case RECOVERY_MODE_RAW:
        return "raw";
    default:
        return "standard";
    }
}

bool shows_progress(bool quiet, std::FILE* err) {
    return !quiet && ::isatty(::fileno(err));
}

bool flush_output(std::FILE* out, std::FILE* err) {
    errno = 0;
    if (std::fflush(out) == 0 && !std::ferror(out))
        return true;
    const int error = errno;
    std::fprintf(err, "%s: cannot write to standard output: %s\n", PROGRAM,
                 error ? std::strerror(error) : "write error");
    return false;
}

bool run_mode_listing(const CommonOptions& options, Listing& listing, std::FILE* err) {
    std::filesystem::path path(options.file);
    // Only a regular file that can be read goes on to the listing: a FIFO or a device is no
    // store, and a read error is a failure rather than "not a DBX message store".
    DbxStream probe;
    switch (probe.open_store(path)) {
    case DbxOpenStatus::Opened:
        break;
    case DbxOpenStatus::NotRegular:
        std::fprintf(err, "%s: cannot open %s: not a regular file\n", PROGRAM,
                     options.file.c_str());
        return false;
    case DbxOpenStatus::Failed:
        std::fprintf(err, "%s: cannot open %s: %s\n", PROGRAM, options.file.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::uint8_t signature[DBX_SIGNATURE_BYTES] = {};
    const ssize_t got = ::pread(probe.fd(), signature, sizeof signature, 0);
    if (got < 0) {
        std::fprintf(err, "%s: cannot read %s: %s\n", PROGRAM, options.file.c_str(),
                     std::strerror(errno));
        return false;
    }
    probe.close();
    const bool message_store = got == static_cast<ssize_t>(sizeof signature) &&
                               load_u32(signature, 0) == DBX_SIGNATURE_0 &&
                               load_u32(signature, 4) == DBX_SIGNATURE_MESSAGES_1 &&
                               load_u32(signature, 8) == DBX_SIGNATURE_2 &&
                               load_u32(signature, 12) == DBX_SIGNATURE_3;

    const bool terminal = shows_progress(options.quiet, err);
    TerminalProgress bar(err);
    std::atomic<bool> running{true};
    MessageListSink& rows = listing.sink ? *listing.sink : listing.list;
    ListingContext context{running, rows, terminal ? &bar : nullptr, listing.store,
                           dbx_console{err, (options.quiet || terminal) ? nullptr : err}};
    listing.mode = mode_value(options);
    run_listing(context, listing.mode, path);
    bar.end();

    // A file that does not begin as a message store is refused in Standard mode, which reads
    // the store's own index. Advanced and Raw mode scan the bytes, as they must for a store
    // whose header is damaged: such a file is a store when the scan finds a message in it.
    if (!message_store && (listing.mode == RECOVERY_MODE_STANDARD || rows.row_count() == 0)) {
        std::fprintf(err, "%s: %s: not an Outlook Express message store\n", PROGRAM,
                     terminal_text(options.file).c_str());
        return false;
    }
    return true;
}

} // namespace quill::cli
