#include "engine/dbx_stream.h"
#include "support/test_support.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace quill {
namespace {

namespace fs = std::filesystem;

using Access = DbxStream::Access;

// A file of `size` bytes, byte i holding i mod 251.
fs::path patterned_file(const std::string& name, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i % 251);
    fs::path path = test::fresh_dir(name) / "file.bin";
    test::write_file(path, bytes);
    return path;
}

std::uint8_t pattern(std::uint64_t i) {
    return static_cast<std::uint8_t>(i % 251);
}

// The resident bytes of the process's mapping that holds `address`, from its own memory map.
std::size_t resident_bytes_of_mapping(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto wanted = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    std::string line;
    while (std::getline(smaps, line)) {
        unsigned long long low = 0;
        unsigned long long high = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx ", &low, &high) == 2) {
            inside = wanted >= low && wanted < high;
            continue;
        }
        unsigned long long kib = 0;
        if (inside && std::sscanf(line.c_str(), "Rss: %llu kB", &kib) == 1)
            return static_cast<std::size_t>(kib) * 1024;
    }
    return 0;
}

TEST(DbxStream, MappedAndReadFilesGiveTheSameBytesAndTheSameEnd) {
    const fs::path path = patterned_file("stream-end", 1000);
    for (Access access : {Access::map, Access::read}) {
        SCOPED_TRACE(access == Access::map ? "mapped" : "read");
        DbxStream stream;
        ASSERT_TRUE(stream.open(path, access));
        EXPECT_EQ(stream.mapped().size(), access == Access::map ? 1000u : 0u);

        // Words inside, across the end and wholly past it: missing bytes are 0xFF.
        stream.seek(996);
        EXPECT_EQ(stream.read_u32_le(), std::uint32_t{pattern(996)} | pattern(997) << 8 |
                                            pattern(998) << 16 | std::uint32_t{pattern(999)} << 24);
        stream.seek(998);
        EXPECT_EQ(stream.read_u32_le(), 0xFFFF0000u | pattern(999) << 8 | pattern(998));
        stream.seek(5000);
        EXPECT_EQ(stream.read_u64_le(), UINT64_MAX);
        EXPECT_EQ(stream.read_u8(), 0xFF);

        // Blocks and views are short at the end and empty past it.
        std::vector<std::uint8_t> block(10);
        stream.seek(995);
        EXPECT_EQ(stream.read_block(block), 5u);
        EXPECT_EQ(stream.tell(), 1000u);
        EXPECT_EQ(block[4], pattern(999));
        EXPECT_EQ(stream.read_at(990, block), 10u);
        EXPECT_EQ(stream.read_at(1000, block), 0u);
        auto view = stream.view(900, 200);
        ASSERT_EQ(view.size(), 100u);
        EXPECT_EQ(view[0], pattern(900));
        EXPECT_EQ(view[99], pattern(999));
        EXPECT_TRUE(stream.view(1000, 1).empty());
        EXPECT_TRUE(stream.view(UINT64_MAX, 1).empty());
    }
}

// A read file serves small views and words from its window of 64 KiB: every view and word,
// inside a window, across a window's edge, at the end of the file and past it, in any order, is
// what the mapped file gives.
TEST(DbxStream, ViewsAndWordsOfAReadFileAreThoseOfTheMappedFile) {
    constexpr std::uint64_t SIZE = 3 * 65536 + 1000;
    const fs::path path = patterned_file("stream-window", SIZE);
    DbxStream mapped;
    DbxStream read;
    ASSERT_TRUE(mapped.open(path, Access::map));
    ASSERT_TRUE(read.open(path, Access::read));
    ASSERT_FALSE(mapped.mapped().empty());
    ASSERT_TRUE(read.mapped().empty());
    struct Case {
        std::uint64_t offset;
        std::size_t count;
    };
    const Case cases[] = {
        {0, 16},
        {65536 - 8, 16},
        {65536 - 512, 512},
        {65536, 1},
        {65535, 2},
        {100, 16384},
        {65536 - 100, 16384},
        {131072 - 1, 16385},
        {10, 0},
        {SIZE - 10, 16},
        {SIZE - 16384, 16384},
        {SIZE, 1},
        {SIZE + 70000, 4},
        {65536 + 4096 - 3, 7},
        {5, 512},
        {UINT64_MAX - 3, 8},
    };
    // Forward, then backward, so that each case meets the window both ways.
    for (bool backward : {false, true}) {
        for (std::size_t n = 0; n < std::size(cases); ++n) {
            const Case& c = cases[backward ? std::size(cases) - 1 - n : n];
            SCOPED_TRACE(testing::Message() << c.offset << "+" << c.count);
            const auto want = mapped.view(c.offset, c.count);
            const std::vector<std::uint8_t> expected(want.begin(), want.end());
            const auto got = read.view(c.offset, c.count);
            EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), expected);
            for (std::uint64_t at : {c.offset, c.offset + c.count / 2, c.offset + c.count}) {
                mapped.seek(at);
                read.seek(at);
                EXPECT_EQ(read.read_u32_le(), mapped.read_u32_le()) << at;
                EXPECT_EQ(read.read_u16_le(), mapped.read_u16_le()) << at;
                EXPECT_EQ(read.tell(), mapped.tell());
            }
        }
    }
}

// A read file cut short after it was opened ends where it now ends: views are short there and
// words past it are all ones.
TEST(DbxStream, AReadFileCutShortEndsAtItsNewSize) {
    const fs::path path = patterned_file("stream-read-cut", 200000);
    DbxStream stream;
    ASSERT_TRUE(stream.open(path, Access::read));
    ASSERT_EQ(stream.view(150000, 16).size(), 16u);
    ASSERT_EQ(::truncate(path.c_str(), 100000), 0);
    const auto view = stream.view(99990, 100);
    ASSERT_EQ(view.size(), 10u);
    EXPECT_EQ(view[9], pattern(99999));
    EXPECT_TRUE(stream.view(150000, 16).empty());
    stream.seek(150000);
    EXPECT_EQ(stream.read_u32_le(), 0xFFFFFFFFu);
    stream.seek(99998);
    EXPECT_EQ(stream.read_u32_le(), 0xFFFF0000u | pattern(99999) << 8 | pattern(99998));
}

TEST(DbxStream, FilesThatCannotBeMappedAreRead) {
    // An empty file has no pages to map; it is read, and reads as its end. A pipe is no store
    // at all: it is refused rather than read (or waited on).
    const fs::path empty = patterned_file("stream-empty", 0);
    DbxStream stream;
    ASSERT_TRUE(stream.open(empty));
    EXPECT_TRUE(stream.mapped().empty());
    EXPECT_EQ(stream.read_u32_le(), 0xFFFFFFFFu);
    EXPECT_TRUE(stream.view(0, 16).empty());

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "abcd", 4), 4);
    ::close(fds[1]);
    DbxStream piped;
    EXPECT_EQ(piped.open_store("/proc/self/fd/" + std::to_string(fds[0])),
              DbxOpenStatus::NotRegular);
    EXPECT_FALSE(piped.is_open());
    ::close(fds[0]);
}

TEST(DbxStream, ViewsStayValidWhileTheMappingLetsItsPagesGo) {
    // Touching more than the release threshold drops the mapping's pages; a view taken before
    // must still read the file's bytes afterwards.
    const std::size_t size = 3 * DbxStream::RELEASE_BYTES;
    const fs::path path = patterned_file("stream-release", size);
    DbxStream stream;
    ASSERT_TRUE(stream.open(path));
    ASSERT_FALSE(stream.mapped().empty());
    auto first = stream.view(0, 4096);
    std::vector<std::uint8_t> sink(1 << 20);
    for (std::uint64_t at = 4096; at + sink.size() <= size; at += sink.size())
        ASSERT_EQ(stream.read_at(at, sink), sink.size());
    for (std::size_t i = 0; i < first.size(); ++i)
        ASSERT_EQ(first[i], pattern(i)) << i;
    stream.seek(size - 4);
    EXPECT_EQ(stream.read_u8(), pattern(size - 4));
}

TEST(DbxStream, ReadsFarApartKeepTheResidentPagesWithinTheBudget) {
    // One byte in every MiB of the file, twice over, then alternately near both ends. A fault
    // may map a whole large folio of the page cache, not only the pages around the byte; the
    // mapping must still hold no more than the budget, however the reads are spread.
    const std::size_t size = 6 * DbxStream::RELEASE_BYTES;
    const fs::path path = patterned_file("stream-spread", size);
    DbxStream stream;
    ASSERT_TRUE(stream.open(path));
    ASSERT_FALSE(stream.mapped().empty());
    const void* map = stream.mapped().data();
    std::size_t most = 0;
    auto read_at = [&](std::uint64_t at) {
        stream.seek(at);
        ASSERT_EQ(stream.read_u8(), pattern(at)) << at;
    };
    for (int pass = 0; pass < 2; ++pass) {
        for (std::uint64_t at = 0; at < size; at += 1 << 20) {
            read_at(at + 4096 * static_cast<std::uint64_t>(pass));
            most = std::max(most, resident_bytes_of_mapping(map));
        }
    }
    for (std::uint64_t at = 0; at < size / 2; at += 1 << 20) {
        read_at(at);
        read_at(size - 1 - at);
        most = std::max(most, resident_bytes_of_mapping(map));
    }
    EXPECT_GT(most, 0u);
    EXPECT_LE(most, DbxStream::RELEASE_BYTES);
}

TEST(DbxStream, AFileCutShortWhileMappedReadsAsEndingAtItsNewSize) {
    // Another program truncates the store while it is mapped: pages past the new end have no
    // file behind them. Reads of them must neither end the process (SIGBUS) nor invent bytes:
    // words read as past the end (0xFF), block reads and views end at the new size.
    const std::size_t size = 64 * 1024;
    const fs::path path = patterned_file("stream-cut", size);
    DbxStream stream;
    ASSERT_TRUE(stream.open(path));
    ASSERT_EQ(stream.mapped().size(), size);
    auto before = stream.view(0, size); // taken before the cut, read after it
    ASSERT_EQ(::truncate(path.c_str(), 10000), 0);

    stream.seek(40000);
    EXPECT_EQ(stream.read_u32_le(), 0xFFFFFFFFu);
    std::vector<std::uint8_t> block(100);
    EXPECT_EQ(stream.read_at(9950, block), 50u);
    EXPECT_EQ(block[49], pattern(9999));
    EXPECT_EQ(stream.read_at(30000, block), 0u);
    EXPECT_EQ(stream.view(9990, 100).size(), 10u);
    EXPECT_EQ(stream.mapped().size(), 10000u);
    EXPECT_EQ(before[5000], pattern(5000));
    EXPECT_EQ(before[size - 1], 0xFF);

    // Cut during a long copy: only what the file still holds comes back.
    const fs::path again = patterned_file("stream-cut-again", size);
    DbxStream second;
    ASSERT_TRUE(second.open(again));
    ASSERT_EQ(::truncate(again.c_str(), 20000), 0);
    std::vector<std::uint8_t> all(size);
    EXPECT_EQ(second.read_at(0, all), 20000u);
    EXPECT_EQ(all[19999], pattern(19999));
}

TEST(DbxStream, BytesPastACutStayAllOnesWhileTheReaderLetsPagesGo) {
    // A view taken before the cut and read past the new end gives the guard's 0xFF bytes. The
    // reader then walks what is left of the file and lets the pages it passed go, those of the
    // view's far end among them; the bytes past the end must still read as 0xFF, not as zeros.
    constexpr std::size_t region = 2u << 20; // the reader lets pages go by 2 MiB regions
    const std::size_t size = 20 * region;
    const fs::path path = patterned_file("stream-cut-release", size);
    DbxStream stream;
    ASSERT_TRUE(stream.open(path));
    ASSERT_FALSE(stream.mapped().empty());
    auto before = stream.view(0, size);
    const std::size_t cut = 15 * region;
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
    const std::size_t past = 18 * region + 5;
    EXPECT_EQ(before[past], 0xFF);
    for (std::uint64_t at = 0; at < cut; at += region) {
        stream.seek(at);
        EXPECT_EQ(stream.read_u8(), pattern(at)) << at;
    }
    EXPECT_EQ(before[past], 0xFF);
    EXPECT_EQ(stream.view(cut - 10, 100).size(), 10u);
}

} // namespace
} // namespace quill
