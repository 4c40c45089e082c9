// quillomarent-cli stores: the Outlook Express stores found in Wine prefixes and on mounted
// Windows disks, with the identity each belongs to.

#include "cli/common.h"
#include "cli/subcommands.h"
#include "discovery/store_discovery.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quill::cli {

namespace {

// What the stores subcommand's options hold.
struct StoresOptions {
    std::vector<std::string> roots;
    bool only_roots = false;
    bool json = false;
};

// A text from a disk or a registry made safe for a terminal line: control characters,
// tabs and line breaks among them, become '?'.
std::string terminal_safe(std::string text) {
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            c = '?';
    }
    return text;
}

int stores_command(const StoresOptions& wanted, std::FILE* out, std::FILE* err) {
    DiscoveryOptions options = wanted.only_roots ? DiscoveryOptions{} : default_discovery_options();
    for (const std::string& root : wanted.roots)
        options.roots.emplace_back(root);
    const Discovery discovery = discover_stores(options);
    if (wanted.json) {
        nlohmann::ordered_json doc;
        doc["identities"] = nlohmann::ordered_json::array();
        for (const StoreSource& source : discovery.sources) {
            for (const DiscoveredIdentity& identity : source.identities) {
                nlohmann::ordered_json files = nlohmann::ordered_json::array();
                for (const std::filesystem::path& file : identity.files)
                    files.push_back(file.string());
                doc["identities"].push_back({{"identity", identity.key_name},
                                             {"version", identity.version},
                                             {"registry", source.registry_file.string()},
                                             {"store_root", identity.store_root},
                                             {"folder", identity.folder.string()},
                                             {"files", std::move(files)}});
            }
        }
        // Names from a disk need not be UTF-8: such bytes are replaced rather than refused.
        const std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        std::fprintf(out, "%s\n", text.c_str());
    } else {
        for (const DiscoveredIdentity* identity : discovery.identities()) {
            for (const std::filesystem::path& file : identity->files)
                std::fprintf(out, "%s\t%s\n", terminal_safe(identity->key_name).c_str(),
                             terminal_safe(file.string()).c_str());
        }
    }
    return flush_output(out, err) ? 0 : 1;
}

} // namespace

Subcommand add_stores_command(CLI::App& app) {
    auto options = std::make_shared<StoresOptions>();
    CLI::App* stores = app.add_subcommand(
        "stores", "List the Outlook Express stores of this user's Wine prefix and of mounted "
                  "Windows disks: identity, a tab, the store file");
    stores
        ->add_option("--root", options->roots,
                     "Also search this folder: a Wine prefix or a Windows disk's root (repeatable)")
        ->allow_extra_args(false);
    stores->add_flag("--only-roots", options->only_roots,
                     "Search only the folders given with --root");
    stores->add_flag("--json", options->json, "One JSON document instead of lines");
    return {stores, [options](std::FILE* out, std::FILE* err) {
                return stores_command(*options, out, err);
            }};
}

} // namespace quill::cli
