// A Raw row whose message runs over 200 MB is listed and saved with little memory: the carve
// streams the run of blocks piece by piece. Its own process, so that the peak resident size
// measures this work alone.
#include "engine/dbx_writer.h"
#include "engine/fd_write.h"
#include "export/eml_writer.h"
#include "recovery/listing.h"
#include "support/test_support.h"

#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

namespace quill {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MESSAGE_BYTES = 200ull * 1024 * 1024;
constexpr std::uint64_t PEAK_LIMIT_BYTES = 100ull * 1024 * 1024;

void put_u32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Writes a file that holds one message of MESSAGE_BYTES in a chain of adjacent blocks, then a
// short bare message, block by block so that writing it costs no memory either.
void write_big_store(const fs::path& path, const std::string& head) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> preamble(0x2000, 0); // where a store's header would lie
    ASSERT_TRUE(write_all(fd, preamble));
    const std::uint64_t blocks = (MESSAGE_BYTES + DBX_BLOCK_TEXT_BYTES - 1) / DBX_BLOCK_TEXT_BYTES;
    std::vector<std::uint8_t> run;
    run.reserve(1024 * DBX_BLOCK_BYTES);
    std::uint64_t text_at = 0;
    for (std::uint64_t b = 0; b < blocks; ++b) {
        const auto at = static_cast<std::uint32_t>(preamble.size() + b * DBX_BLOCK_BYTES);
        const auto count = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(DBX_BLOCK_TEXT_BYTES, MESSAGE_BYTES - text_at));
        std::uint8_t block[DBX_BLOCK_BYTES] = {};
        put_u32(block, at);
        put_u32(block + 4, DBX_BLOCK_TEXT_BYTES);
        put_u32(block + 8, count);
        put_u32(block + 12, b + 1 < blocks ? at + DBX_BLOCK_BYTES : 0);
        for (std::uint32_t i = 0; i < count; ++i, ++text_at) {
            block[16 + i] = text_at < head.size()  ? static_cast<std::uint8_t>(head[text_at])
                            : (text_at % 64 == 63) ? '\n'
                                                   : static_cast<std::uint8_t>('a' + text_at % 26);
        }
        run.insert(run.end(), block, block + DBX_BLOCK_BYTES);
        if (run.size() >= 1024 * DBX_BLOCK_BYTES || b + 1 == blocks) {
            ASSERT_TRUE(write_all(fd, run));
            run.clear();
        }
    }
    ASSERT_TRUE(write_all(fd, std::string_view("\0\0From: last@example.org\r\n\r\nend\r\n", 33)));
    ASSERT_EQ(::close(fd), 0);
}

TEST(RawMemory, TwoHundredMegabyteMessageIsSavedWithBoundedMemory) {
    const fs::path dir = test::fresh_dir("raw-memory");
    const fs::path store = dir / "big.dbx";
    const std::string head = "Subject: big\r\nFrom: big@example.org\r\n\r\n";
    write_big_store(store, head);

    std::atomic<bool> running{true};
    CollectingList list;
    DbxFilePtr current;
    ListingContext context{running, list, nullptr, current, dbx_console{nullptr, nullptr}};
    run_listing(context, RECOVERY_MODE_RAW, store);
    ASSERT_EQ(list.rows.size(), 2u);
    EXPECT_EQ(list.rows[0].subject, "big");

    const fs::path out = dir / "out";
    fs::create_directories(out);
    std::atomic<bool> export_running{true};
    ExportState state{export_running, nullptr, RECOVERY_MODE_RAW, nullptr};
    VectorRowSource rows(list.rows);
    ASSERT_TRUE(export_eml(state, rows, out, store, rows.row_count()).completed);
    EXPECT_EQ(fs::file_size(out / "Recoverd_EML_00001.eml"), MESSAGE_BYTES);
    EXPECT_EQ(fs::file_size(out / "Recoverd_EML_00002.eml"), 31u);

#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow memory and quarantine of freed blocks count in the resident size.
    GTEST_SKIP() << "peak memory is measured in builds without the address sanitizer";
#endif
    rusage usage{};
    ASSERT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
    const auto peak = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024; // kilobytes on Linux
    RecordProperty("peak_resident_mib", static_cast<int>(peak / (1024 * 1024)));
    EXPECT_LT(peak, PEAK_LIMIT_BYTES) << "peak resident size " << peak / (1024 * 1024) << " MiB";
    fs::remove_all(dir);
}

} // namespace
} // namespace quill
