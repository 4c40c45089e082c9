#pragma once

#include "engine/dbx_writer.h"
#include "export/eml_writer.h"
#include "export/private_temp.h"
#include "recovery/listing.h"
#include "support/test_support.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quill::test {

// A private temporary folder below `base` (made when missing) for the exports of one test.
inline std::unique_ptr<PrivateTempFolder> private_temp(const std::filesystem::path& base) {
    std::filesystem::create_directories(base);
    auto temp = PrivateTempFolder::create({.base = base});
    if (!temp)
        throw std::runtime_error(temp.error().detail);
    return std::move(*temp);
}

// A store written by our store writer with the given message texts, listed in Standard mode:
// its rows (all checked) and the open handle the writers read from.
struct ListedStore {
    std::atomic<bool> running{true};
    CollectingList list;
    DbxFilePtr store;
    std::filesystem::path path;

    ListedStore(const std::filesystem::path& dir, const std::string& file_name,
                const std::vector<std::string>& texts) {
        DbxWriter writer;
        for (const std::string& text : texts) {
            DbxStoreMessage m;
            m.text = text;
            m.subject = "Message " + std::to_string(writer.message_count());
            writer.add_message(m);
        }
        path = dir / file_name;
        Status written = writer.write(path, true);
        if (!written.ok())
            throw std::runtime_error("store: " + written.error().detail);
        ListingContext context{running, list, nullptr, store, dbx_console{nullptr, nullptr}};
        run_listing(context, RECOVERY_MODE_STANDARD, path);
        running = true;
    }
    ExportState state(ProgressSink* progress = nullptr) {
        return ExportState{running, store.get(), RECOVERY_MODE_STANDARD, progress};
    }
    void check_only(const std::vector<std::size_t>& rows) {
        for (std::size_t i = 0; i < list.rows.size(); ++i)
            list.rows[i].checked = std::find(rows.begin(), rows.end(), i) != rows.end();
    }
};

// Clears `running` when the step of row `row` arrives: that row is finished, no later one.
class StopAtRow final : public ProgressSink {
  public:
    StopAtRow(std::atomic<bool>& running, std::uint64_t row) : m_running(running), m_row(row) {}
    void start(std::uint32_t) override {}
    void step(const char*, std::uint64_t position) override {
        if (position >= m_row)
            m_running = false;
    }
    void end() override {}

  private:
    std::atomic<bool>& m_running;
    std::uint64_t m_row;
};

inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace quill::test
