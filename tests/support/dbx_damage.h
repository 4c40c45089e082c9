#pragma once

// Damage written on purpose over stores made by the store writer, for tests, fuzz seeds and the
// demo store. The offsets here are the test's own: they restate the store layout independently of
// the engine, so a wrong engine constant shows up as a mismatch instead of hiding behind it.

#include "engine/dbx_writer.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quill::test {

// Arbitrary bytes written over the finished store.
struct DbxPatch {
    std::uint32_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

// Messages are named by their position among the messages added; nodes by their place in the
// order the index walk reaches them (node 0 is the root, then each node before its children,
// left to right).
struct DbxDamage {
    std::optional<std::uint32_t> root_offset;  // replaces the index root offset at 0xE4
    std::optional<std::int32_t> message_count; // replaces the message count at 0xC4
    std::optional<int> bad_count_node;         // node whose entry count byte ...
    std::uint8_t bad_count_value = 0x80;       // ... is replaced by this value
    std::optional<int> broken_chain_message;   // message whose second block (first, if it has one)
                                               // gets text count 0
    std::optional<int> cyclic_chain_message;   // message whose last block points to its first
    bool cyclic_tree = false; // the last entry of the last node (a deepest leaf) gets the root as
                              // right child, with a positive value count so the walk follows it
    std::optional<std::uint64_t> truncate_to; // file cut to this many bytes
    std::vector<DbxPatch> patches;            // applied last, before truncation
};

// The byte patches that write `damage` over a store laid out as `layout`; nullopt with `error`
// set when the damage names a part the store does not have.
std::optional<std::vector<DbxPatch>> damage_patches(const DbxLayout& layout,
                                                    const DbxDamage& damage, std::string& error);

// Writes `patches` over `bytes`, which hold the store from file offset 0.
void apply_patches(const std::vector<DbxPatch>& patches, std::vector<std::uint8_t>& bytes);

// The writer's store with the damage written over it; empty, with `error` set, when the store
// cannot be laid out or the damage names a part it does not have.
std::vector<std::uint8_t> damaged_bytes(const DbxWriter& writer, const DbxDamage& damage,
                                        std::string* error = nullptr);

// The damaged store written to `path`; an existing file is refused unless `overwrite`.
Status write_damaged(const DbxWriter& writer, const std::filesystem::path& path,
                     const DbxDamage& damage, bool overwrite = false);

} // namespace quill::test
