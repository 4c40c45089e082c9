#include "engine/dbx_file.h"
#include "engine/dbx_layout.h"
#include "engine/dbx_warning.h"

#include <algorithm>
#include <array>
#include <new>
#include <unordered_set>

namespace quill {

std::uint32_t dbx_first_block(dbx_file* handle, std::uint32_t object) {
    DbxStream& file = handle->file;
    // A count byte the file does not hold reads as 0; 0x80 and above count as no entries.
    std::array<std::uint8_t, 1> count_byte{0};
    file.seek(std::uint64_t{object} + DBX_OBJECT_INDEX_COUNT);
    file.read_block(count_byte);
    int index_count = std::max(0, static_cast<int>(static_cast<std::int8_t>(count_byte[0])));
    std::uint64_t data_area = std::uint64_t{object} + DBX_OBJECT_INDEXES + 4u * index_count;

    for (int k = 0; k < index_count; ++k) {
        file.seek(std::uint64_t{object} + DBX_OBJECT_INDEXES + 4u * k);
        std::uint32_t word = file.read_u32_le();
        auto type = static_cast<std::uint8_t>(word & 0xFF);
        std::uint32_t value = word >> 8;
        if (type == (DBX_INDEX_FIRST_BLOCK | DBX_INDEX_DIRECT_BIT))
            return value;
        if (type == DBX_INDEX_FIRST_BLOCK) {
            std::uint64_t position = data_area + value;
            if (position == 0)
                return 0;
            file.seek(position);
            return file.read_u32_le();
        }
    }
    return 0;
}

namespace {

// Appends up to `count` bytes of the file at `offset`; only the bytes the file holds.
std::size_t append_file_bytes(dbx_file* handle, std::string& text, std::uint64_t offset,
                              std::size_t count) {
    std::size_t old_size = text.size();
    text.resize(old_size + count);
    auto* tail = reinterpret_cast<std::uint8_t*>(text.data()) + old_size;
    std::size_t got = handle->file.read_at(offset, std::span<std::uint8_t>(tail, count));
    text.resize(old_size + got);
    return got;
}

} // namespace

std::optional<std::string> dbx_message_text(std::uint32_t record_number, dbx_file* handle) {
    if (!handle || record_number >= handle->info_count || record_number >= handle->info.size())
        return std::nullopt;
    try {
        std::uint32_t block = dbx_first_block(handle, handle->info[record_number].object_offset);
        if (block == 0)
            return std::nullopt;

        // A chain never holds more blocks than the file (a truncated last one included); the
        // set of blocks read stops a chain that leads back into itself before that.
        std::uint64_t max_blocks =
            handle->size >= 0 ? static_cast<std::uint64_t>(handle->size) / DBX_BLOCK_BYTES + 1
                              : std::uint64_t{0xFFFFFFFF} + 1;
        std::unordered_set<std::uint32_t> seen;
        std::string text;
        DbxStream& file = handle->file;
        while (block != 0 && seen.size() < max_blocks && seen.insert(block).second) {
            file.seek(std::uint64_t{block} + DBX_BLOCK_TEXT_COUNT);
            std::uint32_t count = file.read_u16_le();
            if (count == 0 || count > DBX_BLOCK_TEXT_BYTES) {
                dbx_warn_bad_block_size(handle, count, std::uint64_t{block} + DBX_BLOCK_TEXT_COUNT);
                break;
            }
            file.seek(std::uint64_t{block} + DBX_BLOCK_NEXT);
            std::uint32_t next = file.read_u32_le();
            // Data cut off by the end of the file contributes the bytes that are there.
            append_file_bytes(handle, text, std::uint64_t{block} + DBX_BLOCK_DATA, count);
            block = next;
        }
        if (text.empty())
            return std::nullopt;
        return text;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<std::string> dbx_chain_text(dbx_file* handle, int group, std::uint32_t chain_number) {
    if (!handle || (group != 0 && group != 1))
        return std::nullopt;
    const dbx_scan_group& scan = handle->scan[group];
    if (chain_number >= scan.chain_count || chain_number >= scan.chains.size())
        return std::nullopt;
    std::int32_t index = scan.chains[chain_number];
    if (index < 0 || static_cast<std::size_t>(index) >= scan.fragments.size())
        return std::nullopt;

    try {
        std::string text;
        // The scan links fragments without rings; the set guards against one all the same.
        std::unordered_set<std::int32_t> seen;
        while (index >= 0 && static_cast<std::size_t>(index) < scan.fragments.size() &&
               seen.insert(index).second) {
            const dbx_fragment& fragment = scan.fragments[static_cast<std::size_t>(index)];
            std::size_t piece_start = text.size();
            std::size_t want = std::min<std::uint32_t>(fragment.length, DBX_BLOCK_TEXT_BYTES);
            append_file_bytes(handle, text, std::uint64_t{fragment.offset} + DBX_BLOCK_DATA, want);
            if (group == 1 && want > 0) {
                // Every piece of a deleted message begins with the mark, even one the end of the
                // file cut short.
                if (text.size() - piece_start < DBX_DELETED_MARK_BYTES)
                    text.resize(piece_start + std::min(want, DBX_DELETED_MARK_BYTES));
                text.replace(piece_start, std::min(want, DBX_DELETED_MARK_BYTES), DBX_DELETED_MARK,
                             std::min(want, DBX_DELETED_MARK_BYTES));
            }
            index = fragment.next_index;
        }
        if (group == 1) {
            // Deleted fragments are whole 512-byte pieces; the zeros after the text are padding.
            std::size_t length = text.size();
            while (length > 0 && text[length - 1] == '\0')
                --length;
            text.resize(length);
        }
        return text;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

} // namespace quill
