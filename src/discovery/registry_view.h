#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

// The value types discovery tells apart; every other type reads as empty text.
enum class RegType { Sz, ExpandSz, Other };

struct RegValue {
    RegType type = RegType::Other;
    std::string text; // UTF-8; only for Sz and ExpandSz
    bool operator==(const RegValue&) const = default;
};

// A read-only view of one user's registry hive (what a Windows program sees as its current
// user's keys). Key paths are relative to the hive's root, components separated by one
// backslash, matched without regard to ASCII letter case as the registry does.
class RegistryView {
  public:
    virtual ~RegistryView() = default;
    // Names of the subkeys in the registry's enumeration order; nullopt when the key is absent.
    virtual std::optional<std::vector<std::string>> list_subkeys(std::string_view key) const = 0;
    // nullopt when the key or the value is absent.
    virtual std::optional<RegValue> read_value(std::string_view key,
                                               std::string_view name) const = 0;
};

// Splits "A\B\\C" into its non-empty components.
std::vector<std::string_view> split_key_path(std::string_view key);

} // namespace quill
