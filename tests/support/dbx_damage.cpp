/*
 * Turns a DbxDamage description into byte patches over a store the writer lays out, then applies
 * them to the writer's bytes and can write the result to disk. damage_patches reads only the
 * DbxLayout (block chains per message, index nodes, root offset, file size). It returns patches in
 * a fixed order: header fields, node count, chain damage, tree cycle, then the caller's own
 * patches, so a later patch wins where two overlap. damaged_bytes asks the writer for the layout
 * and then the bytes, applies the patches and truncates last. write_damaged adds the existing-file
 * check and the file write.
 */
#include "support/dbx_damage.h"

#include <fstream>

namespace quill::test {

namespace {

// Store facts, restated here on purpose (see the header).
constexpr std::uint32_t HEADER_MESSAGE_COUNT = 0xC4;
constexpr std::uint32_t HEADER_INDEX_ROOT = 0xE4;
constexpr std::uint32_t NODE_ENTRY_COUNT = 0x11;
constexpr std::uint32_t NODE_ENTRIES = 0x18;
constexpr std::uint32_t NODE_ENTRY_BYTES = 12;
constexpr std::uint32_t BLOCK_TEXT_COUNT = 0x08;
constexpr std::uint32_t BLOCK_NEXT = 0x0C;

// Four little-endian bytes at `offset`: 0x12345678 becomes 78 56 34 12.
DbxPatch u32_patch(std::uint32_t offset, std::uint32_t value) {
    return {offset,
            {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
             static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)}};
}

} // namespace

std::optional<std::vector<DbxPatch>> damage_patches(const DbxLayout& layout,
                                                    const DbxDamage& damage, std::string& error) {
    std::vector<DbxPatch> patches;
    if (damage.root_offset)
        patches.push_back(u32_patch(HEADER_INDEX_ROOT, *damage.root_offset));
    if (damage.message_count)
        patches.push_back(
            u32_patch(HEADER_MESSAGE_COUNT, static_cast<std::uint32_t>(*damage.message_count)));
    if (damage.bad_count_node) {
        int n = *damage.bad_count_node;
        // Node numbers run from 0 to nodes.size() - 1; with three nodes, 3 is refused and sets
        // `error`.
        if (n < 0 || static_cast<std::size_t>(n) >= layout.nodes.size()) {
            error = "the store has no node " + std::to_string(n);
            return std::nullopt;
        }
        // Only the single count byte at node offset + 0x11 changes; the rest of the node stays as
        // written.
        patches.push_back({layout.nodes[static_cast<std::size_t>(n)].offset + NODE_ENTRY_COUNT,
                           {damage.bad_count_value}});
    }
    // Shared by both chain damages: a message index out of range, or a message with no blocks,
    // sets `error` and yields nullptr, which the callers turn into nullopt.
    auto chain_of = [&](int message) -> const std::vector<std::uint32_t>* {
        if (message < 0 || static_cast<std::size_t>(message) >= layout.messages.size() ||
            layout.messages[static_cast<std::size_t>(message)].blocks.empty()) {
            error = "message " + std::to_string(message) + " has no block chain";
            return nullptr;
        }
        return &layout.messages[static_cast<std::size_t>(message)].blocks;
    };
    if (damage.broken_chain_message) {
        const auto* blocks = chain_of(*damage.broken_chain_message);
        if (!blocks)
            return std::nullopt;
        // A one-block message has only block 0, so that block is used; with blocks {0x400, 0x800,
        // 0xC00} the two zero bytes land at 0x808.
        std::uint32_t target = blocks->size() > 1 ? (*blocks)[1] : (*blocks)[0];
        patches.push_back({target + BLOCK_TEXT_COUNT, {0, 0}});
    }
    if (damage.cyclic_chain_message) {
        const auto* blocks = chain_of(*damage.cyclic_chain_message);
        if (!blocks)
            return std::nullopt;
        // The last block's next pointer gets the first block's offset, so a reader following the
        // chain returns to its start; in a one-block message the block points to itself.
        patches.push_back(u32_patch(blocks->back() + BLOCK_NEXT, blocks->front()));
    }
    if (damage.cyclic_tree) {
        if (layout.nodes.empty()) {
            error = "the store has no index tree";
            return std::nullopt;
        }
        const DbxNodePlacement& last = layout.nodes.back();
        // Offset of the node's last entry: with entry_count 3 it is node offset + 0x18 + 2 * 12,
        // that is node offset + 0x30.
        std::uint32_t entry = last.offset + NODE_ENTRIES +
                              static_cast<std::uint32_t>(last.entry_count - 1) * NODE_ENTRY_BYTES;
        // Entry bytes +4 and +8 take the root's offset and nodes.front().values, so a walk that
        // reaches this leaf is sent back into the root.
        patches.push_back(u32_patch(entry + 4, layout.root_offset));
        patches.push_back(u32_patch(entry + 8, layout.nodes.front().values));
    }
    for (const DbxPatch& p : damage.patches) {
        // Summed in 64 bits so an offset near 0xFFFFFFFF plus a few bytes cannot wrap round and
        // pass; a patch ending exactly at file_size is accepted.
        if (std::uint64_t{p.offset} + p.bytes.size() > layout.file_size) {
            error = "a patch lies beyond the end of the store";
            return std::nullopt;
        }
        patches.push_back(p);
    }
    return patches;
}

// Patches are written in order, later ones overwriting earlier ones; bytes past the end of `bytes`
// are dropped one by one, so a patch running over the end is written only up to it.
void apply_patches(const std::vector<DbxPatch>& patches, std::vector<std::uint8_t>& bytes) {
    for (const DbxPatch& p : patches) {
        for (std::size_t i = 0; i < p.bytes.size(); ++i) {
            std::uint64_t at = std::uint64_t{p.offset} + i;
            if (at < bytes.size())
                bytes[static_cast<std::size_t>(at)] = p.bytes[i];
        }
    }
}

std::vector<std::uint8_t> damaged_bytes(const DbxWriter& writer, const DbxDamage& damage,
                                        std::string* error) {
    // `detail` keeps the message of whichever step failed: layout, patch building or the writer's
    // bytes.
    std::string detail;
    std::vector<std::uint8_t> bytes;
    auto layout = writer.layout();
    std::optional<std::vector<DbxPatch>> patches;
    if (layout)
        patches = damage_patches(*layout, damage, detail);
    else
        detail = layout.error().detail;
    // The store's bytes are only made once the damage is known to fit the layout.
    if (patches) {
        auto made = writer.bytes();
        if (made)
            bytes = std::move(*made);
        else
            detail = made.error().detail;
    }
    // On any failure the result is empty, and the caller learns why through `error` if it passed
    // one.
    if (!patches || bytes.empty()) {
        if (error)
            *error = detail;
        return {};
    }
    apply_patches(*patches, bytes);
    // Truncation comes after the patches, so patched bytes past the new end are cut with the rest;
    // a limit at or above the size leaves the bytes unchanged.
    if (damage.truncate_to && *damage.truncate_to < bytes.size())
        bytes.resize(static_cast<std::size_t>(*damage.truncate_to));
    return bytes;
}

Status write_damaged(const DbxWriter& writer, const std::filesystem::path& path,
                     const DbxDamage& damage, bool overwrite) {
    std::error_code ec;
    // The `ec` overload keeps a failing existence check from throwing; the path then counts as
    // absent.
    if (!overwrite && std::filesystem::exists(path, ec))
        return make_error(ErrorCode::Exists, "the file exists already: " + path.string());
    std::string error;
    std::vector<std::uint8_t> bytes = damaged_bytes(writer, damage, &error);
    // Only an empty result with a message is an error; truncate_to = 0 also gives no bytes but no
    // message, and then an empty file is written.
    if (bytes.empty() && !error.empty())
        return make_error(ErrorCode::Invalid, error);
    // Replaced, not written through: a second link to the old file keeps its bytes.
    std::filesystem::remove(path, ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    // close() flushes, so a failed or short write shows in the stream state only after it.
    if (!out)
        return make_error(ErrorCode::Io, "cannot write " + path.string());
    return ok_status();
}

} // namespace quill::test
