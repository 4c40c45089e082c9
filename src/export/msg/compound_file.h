#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A compound file ([MS-CFB], version 3: 512-byte sectors, 64-byte mini sectors) built in memory:
// storages and streams are added under the root, then finish() lays out the whole file at once.
namespace quill::msg {

class CompoundFile {
  public:
    using EntryId = std::uint32_t;
    static constexpr EntryId ROOT = 0;

    explicit CompoundFile(const std::array<std::uint8_t, 16>& root_class_id);

    // Adds a storage or a stream named `name` (ASCII, at most 31 characters, unique among its
    // siblings: the caller's names are fixed ones) under the storage `parent`.
    EntryId add_storage(EntryId parent, std::string_view name);
    void add_stream(EntryId parent, std::string_view name, std::string bytes);

    // The bytes of the file. Streams under MINI_STREAM_CUTOFF bytes lie in the mini stream, the
    // others in sectors of their own; every storage's children form a balanced red-black tree in
    // the order the format sorts names (length first, then the upper-case letters).
    std::string finish() const;

    static constexpr std::size_t MINI_STREAM_CUTOFF = 4096;

  private:
    struct Entry {
        std::string name;
        std::uint8_t type = 0; // 1 storage, 2 stream, 5 root
        EntryId parent = 0;
        std::vector<EntryId> children;
        std::string bytes; // a stream's
    };
    std::vector<Entry> m_entries;
    std::array<std::uint8_t, 16> m_root_class_id;
};

} // namespace quill::msg
