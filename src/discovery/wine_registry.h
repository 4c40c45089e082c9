#pragma once

#include "discovery/registry_view.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quill {

// A registry file of a Wine prefix (user.reg) read into memory: "[key\\path] time" sections
// with "name"=value lines below them. Values: "text" (REG_SZ), str(2):"text" (REG_EXPAND_SZ),
// str(N):"text", hex:..., hex(N):... (continued over lines ending in a backslash) and dword:.
// Comments (;) and option lines (#time=, #arch=, #class=, #link) are skipped. Lines that do
// not parse are skipped, so a damaged or cut file yields what its sound lines say.
class WineRegistry final : public RegistryView {
  public:
    static WineRegistry parse(std::string_view text);

    std::optional<std::vector<std::string>> list_subkeys(std::string_view key) const override;
    std::optional<RegValue> read_value(std::string_view key, std::string_view name) const override;

    // Every value, as (key path, value name, value) in file order of their keys; for tests.
    struct Entry {
        std::string key;
        std::string name;
        RegValue value;
        bool operator==(const Entry&) const = default;
    };
    std::vector<Entry> entries() const;
    std::size_t key_count() const { return m_keys.size(); }

  private:
    struct Key {
        std::string path; // as written, components joined by one backslash
        std::vector<std::size_t> children;
        std::vector<std::pair<std::string, RegValue>> values;
    };
    std::size_t find(std::string_view key) const; // npos when absent
    std::size_t make_key(std::string_view key);

    std::vector<Key> m_keys{Key{}};                       // 0: the hive's root
    std::unordered_map<std::string, std::size_t> m_index; // folded path -> key
};

// The Wine escapes of a quoted text (\\, \", \n, \xHHHH UTF-16 units, octal, ...), starting
// after the opening quote `close` is the closing character. Returns the UTF-8 text and moves
// `pos` past the closing character; nullopt when the text is not closed.
std::optional<std::string> unescape_wine_text(std::string_view line, std::size_t& pos, char close);

} // namespace quill
