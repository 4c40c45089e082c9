#pragma once

#include "engine/dbx_file.h"

#include <cinttypes>
#include <cstdio>

namespace quill {

// The two-line damage reports of the store reader. Each goes to the handle's warning stream
// (silent when it is null) and ends with the recovery-mode hint.

inline void dbx_warn_bad_seek_offset(const dbx_file* handle, std::uint32_t offset) {
    if (!handle->out.warnings)
        return;
    std::fprintf(handle->out.warnings,
                 "warning: DBX file %s is corrupted (bad seek offset %08X)\n%s\n",
                 handle->path.c_str(), static_cast<unsigned>(offset), DBX_RECOVER_HINT);
}

inline void dbx_warn_bad_count(const dbx_file* handle, int count, std::uint64_t offset) {
    if (!handle->out.warnings)
        return;
    std::fprintf(handle->out.warnings,
                 "warning: DBX file %s is corrupted (bad count %d at offset %08" PRIX64 ")\n%s\n",
                 handle->path.c_str(), count, offset, DBX_RECOVER_HINT);
}

inline void dbx_warn_bad_block_size(const dbx_file* handle, unsigned count, std::uint64_t offset) {
    if (!handle->out.warnings)
        return;
    std::fprintf(handle->out.warnings,
                 "warning: DBX file %s is corrupted (bad block size %04X at offset %08" PRIX64
                 ")\n%s\n",
                 handle->path.c_str(), count, offset, DBX_RECOVER_HINT);
}

inline void dbx_warn_duplicate_entry(const dbx_file* handle, std::uint64_t offset) {
    if (!handle->out.warnings)
        return;
    std::fprintf(handle->out.warnings,
                 "warning: DBX file %s is corrupted (duplicate entry at offset %08" PRIX64
                 ")\n%s\n",
                 handle->path.c_str(), offset, DBX_RECOVER_HINT);
}

} // namespace quill
