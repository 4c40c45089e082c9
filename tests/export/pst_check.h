#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

// A small reader of personal-store files, written apart from the writer (no shared code or
// constants) for tests and the fuzz target: header CRCs, both B-trees page by page, every
// block's trailer, and the allocation maps against the blocks and pages found.
namespace quill::test {

struct PstCheck {
    bool ok = true;
    std::string problem;                              // first fault found
    std::map<std::uint32_t, std::uint32_t> parent_of; // node id -> parent node id
    std::size_t block_count = 0;
};

PstCheck check_pst_bytes(std::string_view file);
PstCheck check_pst_file(const std::filesystem::path& path);

} // namespace quill::test
