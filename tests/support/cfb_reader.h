#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A small, strict compound-file reader for the tests: it checks the structure a writer made
// (header fields, allocation tables, sector chains, the directory's red-black trees and their
// order) rather than forgiving it, and reads the streams back.
namespace quill::test {

struct CfbEntry {
    std::string name;                  // the UTF-16 name narrowed to ASCII ('?' for anything else)
    int type = 0;                      // 1 storage, 2 stream, 5 root
    std::string data;                  // streams only
    std::vector<std::size_t> children; // indices into CfbFile::entries, in directory order
};

struct CfbFile {
    std::vector<CfbEntry> entries; // entries[0] is the root
    // The entry at a path of names below the root ("__recip_version1.0_#00000000/..."), or
    // nullptr.
    const CfbEntry* find(std::string_view path) const;
};

// Parses `bytes`; on the first fault found, returns false with a description in `error`.
bool read_cfb(std::string_view bytes, CfbFile& out, std::string& error);

// Checks the message-file layout over a parsed compound file: the property stream of every
// object with the header size of its kind, a value stream for every variable-length entry with
// the size the entry gives, no value stream without its entry, recipient and attachment
// storages numbered as the top-level header counts them, and the named-property storage with
// its three streams.
bool check_msg_layout(const CfbFile& file, std::string& error);

} // namespace quill::test
