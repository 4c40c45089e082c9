#include "engine/dbx_bytes.h"
#include "engine/dbx_file.h"
#include "engine/dbx_stream.h"
#include "support/test_support.h"

#include <array>
#include <cstring>
#include <gtest/gtest.h>

namespace quill {
namespace {

using test::CapturedStream;
using test::StoreBytes;

// A store whose signature is replaced, over a valid one-entry index tree: only a message store
// may load the tree.
struct KindCase {
    const char* name;
    std::vector<std::uint8_t> signature; // the file's first bytes
    bool whole_store;                    // false: the file is only `signature`
    int kind;
};

std::vector<std::uint8_t> words(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2,
                                std::uint32_t w3) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t w : {w0, w1, w2, w3})
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    return out;
}

class DbxKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(DbxKindTest, SignatureDecidesKindAndWhatIsLoaded) {
    const KindCase& c = GetParam();
    StoreBytes store(c.whole_store ? 0x400 : 0, false);
    if (c.whole_store) {
        store.header(1, 0x200);
        store.node(0x200, 0, 0, {{0x300, 0, 0}});
        store.object(0x300, {{0x05, 0}}, std::string("Hello\0", 6));
    }
    for (std::size_t i = 0; i < c.signature.size(); ++i)
        store.put8(i, c.signature[i]);
    auto path = store.write(std::string("kind_") + c.name);

    CapturedStream warnings;
    auto handle = test::open_store(path, warnings);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->kind, c.kind);
    EXPECT_EQ(handle->info_count, c.kind == DBX_KIND_MESSAGES && c.whole_store ? 1u : 0u);
    EXPECT_EQ(handle->size, static_cast<std::int64_t>(store.bytes.size()));
    EXPECT_EQ(warnings.text(), "");
}

const std::vector<std::uint8_t> MESSAGES(test::DBX_MESSAGES_SIGNATURE,
                                         test::DBX_MESSAGES_SIGNATURE + 16);

std::vector<std::uint8_t> with_byte(std::vector<std::uint8_t> bytes, std::size_t at,
                                    std::uint8_t value) {
    bytes[at] = value;
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, DbxKindTest,
    ::testing::Values(
        KindCase{"messages", MESSAGES, true, DBX_KIND_MESSAGES},
        KindCase{"folders_c6", with_byte(MESSAGES, 4, 0xC6), true, DBX_KIND_FOLDERS},
        KindCase{"word1_c7", with_byte(MESSAGES, 4, 0xC7), true, DBX_KIND_NONE},
        KindCase{"word2_off", with_byte(MESSAGES, 8, 0x67), true, DBX_KIND_NONE},
        KindCase{"word3_off", with_byte(MESSAGES, 15, 0xC1), true, DBX_KIND_NONE},
        KindCase{"jmf6", words(0x36464D4A, 0x00010003, 0x12345678, 0x9ABCDEF0), true,
                 DBX_KIND_JMF6},
        KindCase{"jmf6_wrong_word1", words(0x36464D4A, 0x00010004, 0, 0), true, DBX_KIND_NONE},
        KindCase{"zeros", std::vector<std::uint8_t>(16, 0), true, DBX_KIND_NONE},
        KindCase{"empty_file", {}, false, DBX_KIND_NONE},
        // 15 bytes: the missing byte reads as 0xFF, so the last word is not 0xC0004E9A.
        KindCase{"fifteen_bytes", std::vector<std::uint8_t>(MESSAGES.begin(), MESSAGES.end() - 1),
                 false, DBX_KIND_NONE},
        // Words 2 and 3 of a JMF6 file are not examined, not even when the file lacks them.
        KindCase{"jmf6_eight_bytes",
                 std::vector<std::uint8_t>{0x4A, 0x4D, 0x46, 0x36, 0x03, 0x00, 0x01, 0x00}, false,
                 DBX_KIND_JMF6}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

TEST(DbxOpen, MissingFileGivesNullAndWritesNothing) {
    CapturedStream warnings;
    auto dir = test::fresh_dir("open_missing");
    auto handle = test::open_store(dir / "absent.dbx", warnings);
    EXPECT_FALSE(handle);
    EXPECT_EQ(warnings.text(), "");
    dbx_close(nullptr); // accepted and ignored
}

TEST(DbxOpen, RecoverScansInsteadOfWalking) {
    StoreBytes store(0x800);
    store.header(1, 0x200);
    store.node(0x200, 0, 0, {{0x300, 0, 0}});
    store.object(0x300, {{0x84, 0x400}});
    store.block(0x400, 0, "From: a\r\n\r\nbody");
    auto path = store.write("open_recover");

    CapturedStream warnings;
    test::RecordingProgress progress;
    auto handle = test::open_store(path, warnings, 1, &progress);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->kind, DBX_KIND_MESSAGES);
    EXPECT_EQ(handle->recover, 1);
    EXPECT_EQ(handle->info_count, 0u);
    EXPECT_TRUE(handle->info.empty());
    ASSERT_FALSE(progress.events.empty());
    EXPECT_EQ(progress.events.front().kind, test::ProgressEvent::Kind::Start);
    EXPECT_EQ(progress.events.back().kind, test::ProgressEvent::Kind::End);
    EXPECT_EQ(handle->scan[0].fragment_count, 1u);
}

TEST(DbxOpen, PathIsKeptAsUtf8AndNamesTheStoreInWarnings) {
    StoreBytes store(0x100);
    store.header(1, 0); // root 0: one warning naming the file
    auto dir = test::fresh_dir("open_utf8");
    auto path = dir / std::filesystem::path(u8"Posteingang \u00fc.dbx");
    test::write_file(path, store.bytes);

    CapturedStream warnings;
    auto handle = test::open_store(path, warnings);
    ASSERT_TRUE(handle);
    std::u8string utf8 = path.u8string();
    std::string expected(utf8.begin(), utf8.end());
    EXPECT_EQ(handle->path, expected);
    EXPECT_EQ(warnings.text(), test::bad_seek_warning(expected, "00000000"));
}

TEST(DbxOpen, NullWarningStreamIsSilent) {
    StoreBytes store(0x100);
    store.header(1, 0);
    auto path = store.write("open_silent");
    dbx_console console{nullptr, nullptr};
    DbxFilePtr handle(dbx_open(path, 0, nullptr, console));
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->info_count, 0u);
}

// The byte stream under every read: 0xFF past the end for the value readers, short block
// reads, and values that straddle the cache window.
TEST(DbxStreamTest, ReadsAcrossWindowAndPastEnd) {
    constexpr std::size_t WINDOW = 64 * 1024;
    std::vector<std::uint8_t> bytes(WINDOW + 10);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    auto path = test::fresh_dir("stream") / "bytes.bin";
    test::write_file(path, bytes);

    DbxStream stream;
    ASSERT_TRUE(stream.open(path));
    EXPECT_EQ(stream.query_size(), static_cast<std::int64_t>(bytes.size()));

    auto expect_u32_at = [&](std::uint64_t at) {
        std::uint32_t expected = 0;
        for (int i = 0; i < 4; ++i) {
            std::uint8_t b = at + i < bytes.size() ? bytes[at + i] : 0xFF;
            expected |= std::uint32_t{b} << (8 * i);
        }
        stream.seek(at);
        EXPECT_EQ(stream.read_u32_le(), expected) << "at " << at;
        EXPECT_EQ(stream.tell(), at + 4);
    };
    expect_u32_at(0);
    expect_u32_at(WINDOW - 2);       // straddles the window boundary
    expect_u32_at(3);                // back into the first window
    expect_u32_at(bytes.size() - 2); // half past the end
    stream.seek(bytes.size());
    EXPECT_EQ(stream.read_u64_le(), 0xFFFFFFFFFFFFFFFFull);
    stream.seek(0xFFFFFFFFFFFFFFF0ull);
    EXPECT_EQ(stream.read_u16_le(), 0xFFFF);

    std::array<std::uint8_t, 32> out{};
    stream.seek(bytes.size() - 5);
    EXPECT_EQ(stream.read_block(out), 5u);
    EXPECT_EQ(stream.tell(), bytes.size());
    EXPECT_EQ(0, std::memcmp(out.data(), bytes.data() + bytes.size() - 5, 5));
    EXPECT_EQ(stream.read_block(out), 0u);

    std::vector<std::uint8_t> big(WINDOW);
    stream.seek(5);
    ASSERT_EQ(stream.read_block(big), WINDOW);
    EXPECT_EQ(0, std::memcmp(big.data(), bytes.data() + 5, WINDOW));

    std::vector<std::uint8_t> tail(100);
    EXPECT_EQ(stream.read_at(WINDOW, tail), 10u);
    EXPECT_EQ(stream.tell(), 5u + WINDOW); // read_at leaves the position alone
    EXPECT_EQ(tail[9], bytes[WINDOW + 9]);
}

} // namespace
} // namespace quill
