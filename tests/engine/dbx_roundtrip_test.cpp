#include "engine/dbx_bytes.h"
#include "engine/dbx_file.h"
#include "engine/dbx_writer.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace quill {
namespace {

// A store of 5,000 messages of many sizes (multi-level index, thousands of block chains) reads
// back with every field and every text byte for byte.
TEST(DbxRoundTrip, FiveThousandMessagesComeBackWhole) {
    constexpr int COUNT = 5000;
    DbxWriter writer;
    std::vector<DbxStoreMessage> specs;
    for (int i = 0; i < COUNT; ++i) {
        DbxStoreMessage m;
        const std::size_t body_bytes = static_cast<std::size_t>((i * 7919) % 3000);
        m.text = "From: sender" + std::to_string(i) + "@example.org\r\nSubject: message " +
                 std::to_string(i) + "\r\n\r\n";
        for (std::size_t b = 0; b < body_bytes; ++b)
            m.text.push_back(static_cast<char>((b * 31 + static_cast<std::size_t>(i)) % 256));
        m.subject = "message " + std::to_string(i);
        if (i % 7 != 0)
            m.sender_name = "Sender \xE9" + std::to_string(i);
        m.sender_address = "sender" + std::to_string(i) + "@example.org";
        if (i % 11 != 0)
            m.date_time = 0x01C4000000000000ULL + static_cast<std::uint64_t>(i) * 600000000ULL;
        writer.add_message(m);
        specs.push_back(std::move(m));
    }
    auto path = test::fresh_dir("roundtrip-5000") / "store.dbx";
    ASSERT_TRUE(writer.write(path).ok());

    DbxFilePtr store(dbx_open(path, 0, nullptr, dbx_console{nullptr, nullptr}));
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(store->info_count, static_cast<std::uint32_t>(COUNT));
    int mismatches = 0;
    for (std::uint32_t r = 0; r < store->info_count && mismatches < 5; ++r) {
        const dbx_message_info& info = store->info[r];
        // Tree order is the order the messages were added.
        const DbxStoreMessage& m = specs[r];
        auto text = dbx_message_text(r, store.get());
        bool same = text && *text == m.text &&
                    test::record_text(*store, info.subject) == m.subject &&
                    test::record_text(*store, info.sender_name) == m.sender_name &&
                    test::record_text(*store, info.sender_address) == m.sender_address &&
                    info.date_time == m.date_time.value_or(0);
        if (!same) {
            ++mismatches;
            ADD_FAILURE() << "record " << r << " differs";
        }
    }
    EXPECT_EQ(mismatches, 0);
}

} // namespace
} // namespace quill
