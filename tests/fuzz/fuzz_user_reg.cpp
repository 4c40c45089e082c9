// The Wine registry reader on arbitrary bytes, then discovery over what it read (no drive is
// mapped, so nothing touches the file system). Every value listed must read back the same.
#include "discovery/store_discovery.h"
#include "discovery/wine_registry.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const quill::WineRegistry registry = quill::WineRegistry::parse(text);
    for (const auto& entry : registry.entries()) {
        const auto value = registry.read_value(entry.key, entry.name);
        if (!value || !(*value == entry.value) || !registry.list_subkeys(entry.key))
            __builtin_trap();
        if (entry.value.text.size() > size * 3)
            __builtin_trap(); // an escape never yields more than three bytes per input byte
    }
    quill::WindowsEnvironment environment;
    environment.set("USERPROFILE", "C:\\users\\fuzz");
    const quill::StoreSource source =
        quill::discover_identities(registry, environment, quill::DriveMap{});
    if (!source.walked && !source.identities.empty())
        __builtin_trap();
    return 0;
}
