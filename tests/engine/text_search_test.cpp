#include "engine/text_search.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quill::ZeroTerminatedSearch;

// What the search must answer: whether the text, up to its first zero byte, holds the needle.
bool expected_answer(const std::string& text, std::string_view needle) {
    return std::string_view(text.c_str()).find(needle) != std::string_view::npos;
}

// Feeds `text` in pieces that end at `cuts`, as a chain's blocks come, and gives the answer.
bool fed_answer(const std::string& text, const std::vector<std::size_t>& cuts,
                std::string_view needle) {
    ZeroTerminatedSearch search(needle);
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        const std::span<const std::uint8_t> piece(
            reinterpret_cast<const std::uint8_t*>(text.data()) + from, cut - from);
        from = cut;
        if (!search.feed(piece))
            break;
    }
    return search.found();
}

// Texts made of the needle's own pieces, its anchor byte, zero bytes and filler, cut at random
// places (empty pieces too): every way the needle can lie against the pieces and the zero byte.
TEST(ZeroTerminatedSearch, AgreesWithTheWholeTextWhereverThePiecesAreCut) {
    const std::vector<std::string> needles = {"Content-Disposition: attachment", "a:b", ":", "xy",
                                              std::string(70, 'q') + ":"};
    std::mt19937 random(12345);
    int found = 0;
    int cases = 0;
    for (const std::string& needle : needles) {
        for (int round = 0; round < 4000; ++round) {
            std::string text;
            const int parts = static_cast<int>(random() % 12);
            for (int p = 0; p < parts; ++p) {
                switch (random() % 6) {
                case 0:
                    text += needle;
                    break;
                case 1:
                    text += needle.substr(0, random() % needle.size());
                    break;
                case 2:
                    text += needle.substr(random() % needle.size());
                    break;
                case 3:
                    text += ':';
                    break;
                case 4:
                    text += (random() % 8 == 0) ? std::string(1, '\0') : std::string("zz");
                    break;
                default:
                    text += std::string(random() % 40, 'a');
                    break;
                }
            }
            std::vector<std::size_t> cuts;
            for (std::size_t at = 0; at < text.size();) {
                at = std::min(text.size(), at + random() % 48);
                cuts.push_back(at);
            }
            if (cuts.empty() || cuts.back() != text.size())
                cuts.push_back(text.size());
            const bool expected = expected_answer(text, needle);
            SCOPED_TRACE(testing::Message() << "needle " << needle.size() << " round " << round);
            ASSERT_EQ(fed_answer(text, cuts, needle), expected);
            found += expected ? 1 : 0;
            ++cases;
        }
    }
    // Both answers come up often enough to mean something.
    EXPECT_GT(found, cases / 10);
    EXPECT_GT(cases - found, cases / 10);
}

} // namespace

namespace {

// Every way of looking for either of two bytes gives the first of them, at every length and
// alignment around the vector widths, with the bytes at every place or missing.
TEST(FindEither, EveryWayGivesTheFirstOfTheTwoBytes) {
    std::mt19937 random(777);
    std::string bytes(200, 'x');
    for (int round = 0; round < 20000; ++round) {
        const std::size_t start = random() % 40;
        const std::size_t length = random() % 130;
        // Filler with up to two of the bytes looked for at random places, so that the first
        // lies anywhere from the start to past the end, or nowhere.
        for (char& c : bytes)
            c = random() % 2 == 0 ? 'x' : 'y';
        for (int hit = static_cast<int>(random() % 3); hit > 0; --hit)
            bytes[random() % bytes.size()] = random() % 2 == 0 ? ':' : '\0';
        const char* p = bytes.data() + start;
        std::size_t expected = length;
        for (std::size_t i = 0; i < length; ++i)
            if (p[i] == ':' || p[i] == '\0') {
                expected = i;
                break;
            }
        const std::string_view view(p, length);
        ASSERT_EQ(quill::find_either(view, '\0', ':'), expected) << round;
        ASSERT_EQ(quill::detail::find_either_bytewise(p, 0, length, '\0', ':'), expected);
#if defined(QUILL_FIND_EITHER_AVX2)
        ASSERT_EQ(quill::detail::find_either_sse2(p, length, '\0', ':'), expected) << round;
        if (__builtin_cpu_supports("avx2")) {
            ASSERT_EQ(quill::detail::find_either_avx2(p, length, '\0', ':'), expected) << round;
        }
#endif
    }
}

} // namespace
