#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quill::test {

// One key of a hive to write, with its text values (type 1 REG_SZ, 2 REG_EXPAND_SZ, 4 DWORD).
struct HiveValue {
    std::string name;
    int type = 1;
    std::string text; // UTF-8; for type 4 ignored (a zero word is written)
};
struct HiveKey {
    std::string path; // "A\\B\\C", made with every missing parent
    std::vector<HiveValue> values;
};

// The bytes of an empty registry hive: a base block and one bin holding the root key and its
// security cell, from which the hivex library's write functions build the rest.
std::vector<std::uint8_t> empty_hive_bytes();

// Writes a hive file holding `keys`, through libhivex's own writer. False on any failure.
bool write_hive(const std::filesystem::path& path, const std::vector<HiveKey>& keys);

// Writes `text` to `path`, making its folders.
void write_text(const std::filesystem::path& path, const std::string& text);
// An empty file (a stand-in store; discovery looks at names only).
void touch(const std::filesystem::path& path);

} // namespace quill::test
