#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quill {

// The longest text an expansion gives, as Windows bounds an environment value (32,767
// characters).
inline constexpr std::size_t WINDOWS_EXPANDED_MAX_BYTES = 32767;

// The environment a Windows program of one user profile sees, for %NAME% expansion.
class WindowsEnvironment {
  public:
    void set(std::string_view name, std::string value);
    std::optional<std::string> get(std::string_view name) const;
    // Each %NAME% with a value is replaced by it (names without regard to case, one pass: a
    // value is never expanded again); an unknown name and a lone percent sign stay as written,
    // as Windows leaves them. A text that is or would grow longer than
    // WINDOWS_EXPANDED_MAX_BYTES expands to the empty text, as a value that cannot be read.
    std::string expand(std::string_view text) const;

  private:
    std::map<std::string, std::string> m_values; // by folded name
};

// Windows drive letters mapped to folders of this machine.
class DriveMap {
  public:
    void set(char letter, std::filesystem::path root);
    bool empty() const { return m_roots.empty(); }
    // "C:\a\b" as a path below the folder of drive C. A component that does not exist with
    // its exact name is matched without regard to letter case, as Windows finds it. Nullopt
    // for a relative path, a UNC path, a drive that is not mapped, and a path that leads out
    // of its drive's folder ("..", or a link in the drive to a place outside it).
    std::optional<std::filesystem::path> to_unix(std::string_view windows_path) const;

  private:
    std::map<char, std::filesystem::path> m_roots; // by lower-case letter
};

// The entry of `folder` named `name`, matched exactly or else without regard to ASCII case
// (the first such entry in name order); nullopt when there is none.
std::optional<std::filesystem::path> find_entry_fold(const std::filesystem::path& folder,
                                                     std::string_view name);

} // namespace quill
