#pragma once

#include "discovery/registry_view.h"

#include <filesystem>
#include <memory>

namespace quill {

// A user's hive file of a Windows installation (NTUSER.DAT), opened read-only with libhivex.
class HiveRegistry final : public RegistryView {
  public:
    // Null when the file cannot be opened or is not a registry hive.
    static std::unique_ptr<HiveRegistry> open(const std::filesystem::path& path);
    ~HiveRegistry() override;
    HiveRegistry(const HiveRegistry&) = delete;
    HiveRegistry& operator=(const HiveRegistry&) = delete;

    std::optional<std::vector<std::string>> list_subkeys(std::string_view key) const override;
    std::optional<RegValue> read_value(std::string_view key, std::string_view name) const override;

  private:
    struct Handle;
    explicit HiveRegistry(Handle* handle) : m_handle(handle) {}
    Handle* m_handle;
};

} // namespace quill
