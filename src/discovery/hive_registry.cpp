/*
 * Reads subkey names and string values from a registry hive file through hivex. Handle holds the
 * open hive, and its node() walks a key path from the root one name at a time. open() yields
 * nullptr when hivex cannot open the file, and the destructor closes the hive. list_subkeys() and
 * read_value() both give nullopt when the key path is absent.
 */
#include "discovery/hive_registry.h"

#include <cstdlib>
#include <hivex.h>

namespace quill {

struct HiveRegistry::Handle {
    hive_h* hive = nullptr;
    // The node of a key path, 0 when absent. hivex compares child names without regard to
    // case, as the registry does.
    hive_node_h node(std::string_view key) const {
        hive_node_h current = hivex_root(hive);
        for (std::string_view part : split_key_path(key)) {
            // Once a name is not found, the remaining parts are skipped and 0 is returned.
            if (current == 0)
                return 0;
            current = hivex_node_get_child(hive, current, std::string(part).c_str());
        }
        return current;
    }
};

namespace {
// hivex hands back malloc'd arrays and strings that the caller must free.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
} // namespace

std::unique_ptr<HiveRegistry> HiveRegistry::open(const std::filesystem::path& path) {
    hive_h* hive = hivex_open(path.c_str(), 0);
    if (!hive)
        return nullptr;
    return std::unique_ptr<HiveRegistry>(new HiveRegistry(new Handle{hive}));
}

HiveRegistry::~HiveRegistry() {
    hivex_close(m_handle->hive);
    delete m_handle;
}

std::optional<std::vector<std::string>> HiveRegistry::list_subkeys(std::string_view key) const {
    const hive_node_h node = m_handle->node(key);
    if (node == 0)
        return std::nullopt;
    std::unique_ptr<hive_node_h, FreeDeleter> children(hivex_node_children(m_handle->hive, node));
    if (!children)
        return std::nullopt;
    std::vector<std::string> names;
    // The child array ends at a 0 entry. A child whose name cannot be read is left out.
    for (const hive_node_h* child = children.get(); *child != 0; ++child) {
        std::unique_ptr<char, FreeDeleter> name(hivex_node_name(m_handle->hive, *child));
        if (name)
            names.emplace_back(name.get());
    }
    return names;
}

std::optional<RegValue> HiveRegistry::read_value(std::string_view key,
                                                 std::string_view name) const {
    const hive_node_h node = m_handle->node(key);
    if (node == 0)
        return std::nullopt;
    const hive_value_h value =
        hivex_node_get_value(m_handle->hive, node, std::string(name).c_str());
    if (value == 0)
        return std::nullopt;
    hive_type type{};
    std::size_t length = 0;
    // A value that is present but unreadable or not a string gives a default RegValue, not
    // nullopt. Callers can thus tell a missing value from one of another type.
    if (hivex_value_type(m_handle->hive, value, &type, &length) != 0)
        return RegValue{};
    if (type != hive_t_REG_SZ && type != hive_t_REG_EXPAND_SZ)
        return RegValue{};
    std::unique_ptr<char, FreeDeleter> text(hivex_value_string(m_handle->hive, value));
    if (!text)
        return RegValue{};
    return RegValue{type == hive_t_REG_SZ ? RegType::Sz : RegType::ExpandSz,
                    std::string(text.get())};
}

} // namespace quill
