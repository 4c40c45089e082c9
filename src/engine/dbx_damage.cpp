/*
 * Turns a dbx_damage record into text. dbx_damage_reason gives a short reason for each kind.
 * dbx_damage_text wraps that reason into the two-line console warning ending with the recovery
 * hint, for the index kinds only.
 */
#include "engine/dbx_damage.h"

#include "engine/dbx_file.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace quill {

namespace {

// Output is cut to 159 characters plus the terminating zero; the attribute lets the compiler check
// each call's arguments against its format.
[[gnu::format(printf, 1, 2)]] std::string formatted(const char* format, ...) {
    char line[160];
    std::va_list values;
    va_start(values, format);
    std::vsnprintf(line, sizeof line, format, values);
    va_end(values);
    return line;
}

} // namespace

std::string dbx_damage_reason(const dbx_damage& damage) {
    switch (damage.kind) {
    case dbx_damage_kind::bad_seek_offset:
        return formatted("bad seek offset %08X", static_cast<unsigned>(damage.value));
    case dbx_damage_kind::bad_count:
        // The count is printed as a signed decimal, its 64 bits narrowed to int.
        return formatted("bad count %d at offset %08" PRIX64,
                         static_cast<int>(static_cast<std::int64_t>(damage.value)), damage.offset);
    case dbx_damage_kind::bad_block_size:
        return formatted("bad block size %04X at offset %08" PRIX64,
                         static_cast<unsigned>(damage.value), damage.offset);
    case dbx_damage_kind::duplicate_entry:
        return formatted("duplicate entry at offset %08" PRIX64, damage.offset);
    case dbx_damage_kind::chain_cut:
        return formatted("the text ends at a next-block pointer to %08" PRIX64
                         " (at offset %08" PRIX64 "), where no block of it lies",
                         damage.value, damage.offset);
    case dbx_damage_kind::chain_loop:
        return formatted("the text ends where its blocks lead back to offset %08" PRIX64,
                         damage.value);
    case dbx_damage_kind::file_end:
        return formatted("the file ends %" PRIu64 " bytes before the end of the text",
                         damage.value);
    }
    // Reached only for a kind value outside the enumerators.
    return {};
}

std::string dbx_damage_text(const std::string& path, const dbx_damage& damage) {
    switch (damage.kind) {
    case dbx_damage_kind::bad_seek_offset:
    case dbx_damage_kind::bad_count:
    case dbx_damage_kind::bad_block_size:
    case dbx_damage_kind::duplicate_entry:
        return "warning: DBX file " + path + " is corrupted (" + dbx_damage_reason(damage) + ")\n" +
               DBX_RECOVER_HINT + "\n";
    // The chain kinds only locate where a recovered chain ends, and they give no console text.
    case dbx_damage_kind::chain_cut:
    case dbx_damage_kind::chain_loop:
    case dbx_damage_kind::file_end:
        break;
    }
    return {};
}

} // namespace quill
