#pragma once

#include "engine/dbx_damage.h"
#include "engine/dbx_file.h"

#include <cstdio>

namespace quill {

// Reports a damage of the store: to the store's damage sink when it has one, otherwise as the
// two console lines on its warning stream (silent when that is null).
inline void dbx_report_damage(const dbx_file* handle, const dbx_damage& damage) {
    if (handle->out.damage) {
        handle->out.damage->report(handle->path, damage);
        return;
    }
    if (!handle->out.warnings)
        return;
    const std::string text = dbx_damage_text(handle->path, damage);
    if (!text.empty())
        std::fwrite(text.data(), 1, text.size(), handle->out.warnings);
}

inline void dbx_warn_bad_seek_offset(const dbx_file* handle, std::uint32_t offset) {
    dbx_report_damage(handle, {dbx_damage_kind::bad_seek_offset, offset, offset});
}

inline void dbx_warn_bad_count(const dbx_file* handle, int count, std::uint64_t offset) {
    // The count is a signed byte; the record keeps its value as read, sign and all.
    dbx_report_damage(handle, {dbx_damage_kind::bad_count, offset,
                               static_cast<std::uint64_t>(static_cast<std::int64_t>(count))});
}

inline void dbx_warn_bad_block_size(const dbx_file* handle, unsigned count, std::uint64_t offset,
                                    std::int64_t message = DBX_DAMAGE_NO_MESSAGE) {
    dbx_report_damage(handle, {dbx_damage_kind::bad_block_size, offset, count, message});
}

inline void dbx_warn_duplicate_entry(const dbx_file* handle, std::uint64_t offset) {
    dbx_report_damage(handle, {dbx_damage_kind::duplicate_entry, offset, 0});
}

} // namespace quill
