#include "engine/dbx_file.h"
#include "engine/dbx_writer.h"
#include "support/test_support.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace quill {
namespace {

using test::ProgressEvent;
using test::RecordingProgress;

constexpr const char* STEP_TEXT = "Please wait while program is scanning for lost emails......";

// A store image built word by word.
struct Image {
    std::vector<std::uint8_t> bytes;

    explicit Image(std::size_t size, std::uint8_t fill = 0) : bytes(size, fill) {}

    void put32(std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            if (at + static_cast<std::size_t>(i) < bytes.size())
                bytes[at + static_cast<std::size_t>(i)] =
                    static_cast<std::uint8_t>(value >> (8 * i));
        }
    }
    // A stored message block: self, 512, text count, next.
    void block(std::uint32_t at, std::uint32_t next, std::uint32_t count = 100) {
        header(at, at, 512, count, next);
    }
    // A fragment of a deleted message: self, 508, 528, next, file offset.
    void deleted(std::uint32_t at, std::uint32_t next, std::uint32_t file_offset = 0) {
        header(at, at, 508, 528, next);
        put32(at + 16, file_offset);
    }
    void header(std::uint32_t at, std::uint32_t m, std::uint32_t a, std::uint32_t b,
                std::uint32_t c) {
        put32(at, m);
        put32(at + 4, a);
        put32(at + 8, b);
        put32(at + 12, c);
    }
};

// A handle over a file for calling the scan directly, without the index walk of dbx_open.
struct ScanHandle {
    std::unique_ptr<dbx_file> handle = std::make_unique<dbx_file>();

    ScanHandle(const std::filesystem::path& path, std::FILE* console,
               std::optional<std::int64_t> size = std::nullopt) {
        EXPECT_TRUE(handle->file.open(path));
        handle->path = path.string();
        handle->recover = 1;
        handle->size = size ? *size : handle->file.query_size();
        handle->out.console = console;
        handle->out.warnings = nullptr;
    }
    dbx_file* get() const { return handle.get(); }
};

std::filesystem::path write_image(const std::string& dir, const Image& image) {
    auto path = test::fresh_dir(dir) / "store.dbx";
    test::write_file(path, image.bytes);
    return path;
}

struct Frag {
    std::uint32_t offset, next_offset, length;
    std::int32_t prev_index, next_index;
    bool operator==(const Frag&) const = default;
};

// The table as the reference model keeps it, each fragment's predecessor found from the
// successor links (a fragment named twice shows up as a mismatch).
std::vector<Frag> frags_of(const dbx_scan_group& group) {
    std::vector<Frag> out;
    for (const auto& f : group.fragments)
        out.push_back({f.offset, f.next_offset, f.length, -1, f.next_index});
    for (std::size_t i = 0; i < group.fragments.size(); ++i) {
        const std::int32_t next = group.fragments[i].next_index;
        if (next >= 0 && static_cast<std::size_t>(next) < out.size())
            out[static_cast<std::size_t>(next)].prev_index =
                out[static_cast<std::size_t>(next)].prev_index == -1 ? static_cast<std::int32_t>(i)
                                                                     : -2;
    }
    return out;
}

bool has_predecessor(const dbx_scan_group& group, std::int32_t index) {
    return std::any_of(group.fragments.begin(), group.fragments.end(),
                       [index](const dbx_fragment& f) { return f.next_index == index; });
}

void PrintTo(const Frag& f, std::ostream* os) {
    *os << "{" << f.offset << "," << f.next_offset << "," << f.length << "," << f.prev_index << ","
        << f.next_index << "}";
}

// ---------------------------------------------------------------------------------------------
// Acceptance and linking on small hand-made stores.

struct LinkCase {
    const char* name;
    std::size_t size;
    void (*build)(Image&);
    std::vector<Frag> group0;
    std::vector<std::int32_t> chains0;
    std::vector<Frag> group1;
    std::vector<std::int32_t> chains1;
};

const LinkCase LINK_CASES[] = {
    {"ChainInFileOrder",
     4096,
     [](Image& s) {
         s.block(0x100, 0x310, 512);
         s.block(0x310, 0, 7);
     },
     {{0x100, 0x310, 512, -1, 1}, {0x310, 0, 7, 0, -1}},
     {0},
     {},
     {}},
    {"ChainInReverseOrder",
     4096,
     [](Image& s) {
         s.block(0x100, 0, 7);
         s.block(0x310, 0x100, 512);
     },
     {{0x100, 0, 7, 1, -1}, {0x310, 0x100, 512, -1, 0}},
     {1},
     {},
     {}},
    {"ThreeBlocksOutOfOrder",
     4096,
     [](Image& s) {
         s.block(0x100, 0x520, 512); // first
         s.block(0x310, 0, 3);       // last
         s.block(0x520, 0x310, 512); // middle
     },
     {{0x100, 0x520, 512, -1, 2}, {0x310, 0, 3, 2, -1}, {0x520, 0x310, 512, 0, 1}},
     {0},
     {},
     {}},
    {"SelfPointingBlockRejected", 4096, [](Image& s) { s.block(0x100, 0x100); }, {}, {}, {}, {}},
    // A block whose text count is unreadable still names its own offset and its next block:
    // it is taken, with the count as read.
    {"UnreadableTextCountsTaken",
     8192,
     [](Image& s) {
         s.block(0x100, 0, 513);        // too long
         s.block(0x310, 0, 0);          // empty
         s.block(0x520, 0, 0x00010001); // upper half of the count word set
         s.block(0x730, 0, 0xFFFFFFFF); // -1 as a signed value
         s.block(0x940, 0, 1);
         s.block(0xB50, 0, 512);
     },
     {{0x100, 0, 513, -1, -1},
      {0x310, 0, 0, -1, -1},
      {0x520, 0, 0x00010001, -1, -1},
      {0x730, 0, 0xFFFFFFFF, -1, -1},
      {0x940, 0, 1, -1, -1},
      {0xB50, 0, 512, -1, -1}},
     {0, 1, 2, 3, 4, 5},
     {},
     {}},
    {"NextOffsetTests",
     4096,
     [](Image& s) {
         s.block(0x100, 0x102);  // not a multiple of 4
         s.block(0x200, 0x1000); // equal to the size
         s.block(0x300, 0xFFC);  // the last word of the file
     },
     {{0x300, 0xFFC, 100, -1, -1}},
     {0},
     {},
     {}},
    {"WrongMarkerOrDataSize",
     4096,
     [](Image& s) {
         s.header(0x100, 0x104, 512, 10, 0); // marker names another offset
         s.header(0x200, 0x200, 511, 10, 0);
         s.header(0x300, 0x300, 508, 527, 0); // group 1 needs 528
     },
     {},
     {},
     {},
     {}},
    {"DeletedFragmentChain",
     4096,
     [](Image& s) {
         s.deleted(0x100, 0x520, 0x7F0);
         s.deleted(0x310, 0, 0);
         s.deleted(0x520, 0x310, 0xFFC);
     },
     {},
     {},
     {{0x100, 0x520, 528, -1, 2}, {0x310, 0, 528, 2, -1}, {0x520, 0x310, 528, 0, 1}},
     {0}},
    {"DeletedFileOffsetTests",
     4096,
     [](Image& s) {
         s.deleted(0x100, 0, 0x1000); // equal to the size
         s.deleted(0x310, 0, 0x102);  // not a multiple of 4
     },
     {},
     {},
     {},
     {}},
    {"LinksNeverCrossGroups",
     4096,
     [](Image& s) {
         s.block(0x100, 0x310);
         s.deleted(0x310, 0x520);
         s.block(0x520, 0x100);
     },
     {{0x100, 0x310, 100, 1, -1}, {0x520, 0x100, 100, -1, 0}},
     {1},
     {{0x310, 0x520, 528, -1, -1}},
     {0}},
    {"SameSuccessorFoundLast",
     4096,
     [](Image& s) {
         s.block(0x100, 0x730);
         s.block(0x310, 0x730);
         s.block(0x730, 0);
     },
     // The successor takes the nearest earlier record; the other ends a chain of its own.
     {{0x100, 0x730, 100, -1, -1}, {0x310, 0x730, 100, -1, 2}, {0x730, 0, 100, 1, -1}},
     {0, 1},
     {},
     {}},
    {"SameSuccessorFoundFirst",
     4096,
     [](Image& s) {
         s.block(0x100, 0);
         s.block(0x310, 0x100);
         s.block(0x520, 0x100);
     },
     // The first block found after the successor takes it.
     {{0x100, 0, 100, 1, -1}, {0x310, 0x100, 100, -1, 0}, {0x520, 0x100, 100, -1, -1}},
     {1, 2},
     {},
     {}},
    {"RingIsNeverListed",
     4096,
     [](Image& s) {
         s.block(0x100, 0x310);
         s.block(0x310, 0x100);
         s.block(0x520, 0);
     },
     {{0x100, 0x310, 100, 1, 1}, {0x310, 0x100, 100, 0, 0}, {0x520, 0, 100, -1, -1}},
     {2},
     {},
     {}},
    {"HeadersInsideAcceptedFragmentHidden",
     4096,
     [](Image& s) {
         s.block(0x100, 0);
         s.block(0x120, 0);       // inside the first block's data
         s.block(0x100 + 524, 0); // its last word
         s.block(0x310, 0);       // the first candidate after the jump
     },
     {{0x100, 0, 100, -1, -1}, {0x310, 0, 100, -1, -1}},
     {0, 1},
     {},
     {}},
    {"WordsPastTheEndReadAsOnes",
     0x1F0 + 16,
     [](Image& s) {
         // The fifth word lies past the end: all ones, which only group 1 examines.
         s.deleted(0x1F0, 0);
     },
     {},
     {},
     {},
     {}},
    {"BlockEndingAtTheEnd",
     0x1F0 + 16,
     [](Image& s) { s.block(0x1F0, 0); },
     {{0x1F0, 0, 100, -1, -1}},
     {0},
     {},
     {}},
    {"FirstCandidateAt16",
     600,
     [](Image& s) { s.block(16, 0); },
     {{16, 0, 100, -1, -1}},
     {0},
     {},
     {}},
};

void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

class ScanLinkTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ScanLinkTest, FindsAndLinks) {
    const LinkCase& c = GetParam();
    Image image(c.size);
    c.build(image);
    auto path = write_image(std::string("scan_link_") + c.name, image);
    ScanHandle h(path, nullptr);
    RecordingProgress progress;
    dbx_scan(h.get(), &progress);

    const dbx_scan_group& g0 = h.get()->scan[0];
    const dbx_scan_group& g1 = h.get()->scan[1];
    EXPECT_EQ(frags_of(g0), c.group0);
    EXPECT_EQ(g0.chains, c.chains0);
    EXPECT_EQ(g0.fragment_count, c.group0.size());
    EXPECT_EQ(g0.chain_count, c.chains0.size());
    EXPECT_EQ(frags_of(g1), c.group1);
    EXPECT_EQ(g1.chains, c.chains1);
    EXPECT_EQ(g1.fragment_count, c.group1.size());
    EXPECT_EQ(g1.chain_count, c.chains1.size());

    ASSERT_GE(progress.events.size(), 2u);
    EXPECT_EQ(progress.events.front(), (ProgressEvent{ProgressEvent::Kind::Start, c.size, {}}));
    EXPECT_EQ(progress.events.back().kind, ProgressEvent::Kind::End);
}

INSTANTIATE_TEST_SUITE_P(Stores, ScanLinkTest, ::testing::ValuesIn(LINK_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Notifications and the console line.

ProgressEvent step(std::uint64_t position) {
    return {ProgressEvent::Kind::Step, position, STEP_TEXT};
}
ProgressEvent start(std::uint64_t maximum) {
    return {ProgressEvent::Kind::Start, maximum, {}};
}
ProgressEvent end() {
    return {ProgressEvent::Kind::End, 0, {}};
}

struct EventCase {
    const char* name;
    std::size_t size;
    void (*build)(Image&);
    std::vector<ProgressEvent> events;
};

const EventCase EVENT_CASES[] = {
    {"EmptyFile", 0, [](Image&) {}, {start(0), end()}},
    // One candidate, at 16, read wholly past the end.
    {"TenBytes", 10, [](Image&) {}, {start(10), step(1), step(17), end()}},
    {"NoHeaders",
     32,
     [](Image&) {},
     {start(32), step(1), step(17), step(21), step(25), step(29), end()}},
    // An accepted block: its step at X + 509, then the jump to X + 528 with q = X + 512.
    {"JumpAfterAcceptedBlock",
     560,
     [](Image& s) { s.block(16, 0); },
     {start(560), step(1), step(17), step(525), step(529), step(545), step(549), step(553),
      step(557), end()}},
};

void PrintTo(const EventCase& c, std::ostream* os) {
    *os << c.name;
}

class ScanEventTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(ScanEventTest, SendsNotificationsInOrder) {
    const EventCase& c = GetParam();
    Image image(c.size);
    c.build(image);
    auto path = write_image(std::string("scan_events_") + c.name, image);
    ScanHandle h(path, nullptr);
    RecordingProgress progress;
    dbx_scan(h.get(), &progress);
    EXPECT_EQ(progress.events, c.events);
}

INSTANTIATE_TEST_SUITE_P(Stores, ScanEventTest, ::testing::ValuesIn(EVENT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScanConsoleTest, WritesPercentageLine) {
    // 40 bytes: the console step is 0, so every candidate (q = 0, 20, 24, ..., 36) writes.
    auto path = write_image("scan_console_small", Image(40));
    test::CapturedStream out;
    ScanHandle h(path, out.get());
    dbx_scan(h.get(), nullptr);
    const std::string bs = "\b\b\b\b\b\b";
    EXPECT_EQ(out.text(), "------ Scanning " + path.string() + ":   0.0%" + bs + "  0.0%" + bs +
                              " 50.0%" + bs + " 60.0%" + bs + " 70.0%" + bs + " 80.0%" + bs +
                              " 90.0%" + bs + "100.0%\n");
}

TEST(ScanConsoleTest, EmptyFileWritesStartAndEndOnly) {
    auto path = write_image("scan_console_empty", Image(0));
    test::CapturedStream out;
    ScanHandle h(path, out.get());
    dbx_scan(h.get(), nullptr);
    EXPECT_EQ(out.text(), "------ Scanning " + path.string() + ":   0.0%\b\b\b\b\b\b100.0%\n");
}

TEST(ScanConsoleTest, WritesOncePerThousandth) {
    // 100,000 bytes: step 100, so a line at q = 100, 200, ... (q moves by 4 from 20 on).
    auto path = write_image("scan_console_thousandths", Image(100000));
    test::CapturedStream out;
    ScanHandle h(path, out.get());
    dbx_scan(h.get(), nullptr);
    const std::string text = out.text();
    std::size_t lines = 0;
    for (std::size_t at = text.find("\b\b\b\b\b\b"); at != std::string::npos;
         at = text.find("\b\b\b\b\b\b", at + 6))
        ++lines;
    EXPECT_EQ(lines, 999u + 1u); // 0.1% .. 99.9%, then 100.0%
    EXPECT_NE(text.find("\b\b\b\b\b\b  0.1%\b\b\b\b\b\b  0.2%"), std::string::npos);
    EXPECT_NE(text.find("\b\b\b\b\b\b 99.9%\b\b\b\b\b\b100.0%\n"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The scan against a literal word-by-word model: one 4-byte read per candidate with bytes past
// the end as 0xFF, and backward linear link searches. Random stores with many planted headers
// cover chunk boundaries, shared successors, rings and headers hidden in fragments.

struct ModelGroup {
    std::vector<Frag> fragments; // each with its predecessor, as the model links them
    std::vector<std::int32_t> chains;
    std::uint32_t fragment_count = 0;
    std::uint32_t chain_count = 0;
};

struct ModelResult {
    ModelGroup groups[2];
    std::uint64_t event_hash = 0;
    std::uint64_t event_count = 0;
    std::string console;
};

std::uint64_t mix(std::uint64_t hash, std::uint64_t kind, std::uint64_t value) {
    hash ^= kind * 0x9E3779B97F4A7C15ull + value;
    hash *= 0xFF51AFD7ED558CCDull;
    return hash ^ (hash >> 29);
}

class HashingProgress : public ProgressSink {
  public:
    void start(std::uint32_t maximum) override { add(0, maximum); }
    void step(const char* text, std::uint64_t position) override {
        if (std::strcmp(text, STEP_TEXT) != 0)
            ++bad_texts;
        add(1, position);
    }
    void end() override { add(2, 0); }
    std::uint64_t hash = 0, count = 0, bad_texts = 0;

  private:
    void add(std::uint64_t kind, std::uint64_t value) {
        hash = mix(hash, kind, value);
        ++count;
    }
};

ModelResult model_scan(const std::vector<std::uint8_t>& bytes, const std::string& path) {
    ModelResult r;
    auto event = [&](std::uint64_t kind, std::uint64_t value) {
        r.event_hash = mix(r.event_hash, kind, value);
        ++r.event_count;
    };
    auto word = [&](std::uint64_t at) {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            std::uint64_t p = at + static_cast<std::uint64_t>(i);
            std::uint32_t b = p < bytes.size() ? bytes[p] : 0xFF;
            v |= b << (8 * i);
        }
        return v;
    };
    char line[64];
    const std::uint64_t size = bytes.size();
    const auto s = static_cast<std::uint32_t>(size);
    r.console = "------ Scanning " + path + ":   0.0%";
    event(0, s);
    const std::uint32_t console_step = s / 1000;
    std::uint64_t last = 0;
    std::uint64_t x = 16;
    bool restart = true;
    for (;;) {
        std::uint64_t q = restart ? x - 16 : x;
        if (q >= s)
            break;
        event(1, q + 1);
        if (q - last >= console_step) {
            std::snprintf(line, sizeof line, "\b\b\b\b\b\b%5.1f%%", q * 100.0 / s);
            r.console += line;
            last = q;
        }
        if (restart)
            event(1, x + 1);
        std::uint32_t m = word(x), a = word(x + 4), b = word(x + 8), c = word(x + 12),
                      n = word(x + 16);
        bool c_ok = c < size && c % 4 == 0 && c != x;
        int g = -1;
        // A stored block's text count does not decide: an unreadable one is taken too.
        if (m == x && a == 512 && c_ok)
            g = 0;
        else if (m == x && a == 508 && b == 528 && c_ok && n < size && n % 4 == 0)
            g = 1;
        if (g < 0) {
            x += 4;
            restart = false;
            continue;
        }
        auto& group = r.groups[g];
        auto& f = group.fragments;
        f.push_back({static_cast<std::uint32_t>(x), c, b, -1, -1});
        auto self = static_cast<std::int32_t>(f.size() - 1);
        ++group.fragment_count;
        ++group.chain_count;
        if (c != 0 && c < x) {
            for (std::int32_t i = self - 1; i >= 0; --i) {
                if (f[i].offset == c && f[i].prev_index == -1) {
                    f[self].next_index = i;
                    f[i].prev_index = self;
                    --group.chain_count;
                    break;
                }
            }
        }
        for (std::int32_t i = self - 1; i >= 0; --i) {
            if (f[i].next_offset == x && f[i].next_index == -1) {
                f[self].prev_index = i;
                f[i].next_index = self;
                --group.chain_count;
                break;
            }
        }
        event(1, x + 509);
        x += 528;
        restart = true;
    }
    r.console += "\b\b\b\b\b\b100.0%\n";
    for (auto& group : r.groups) {
        for (std::size_t i = 0; i < group.fragments.size(); ++i) {
            if (group.fragments[i].prev_index == -1)
                group.chains.push_back(static_cast<std::int32_t>(i));
        }
    }
    event(2, 0);
    return r;
}

// Plants `count` headers at random word positions, linking most of them to each other.
Image random_store(std::uint32_t seed, std::size_t size, std::size_t count) {
    std::mt19937 rng(seed);
    Image image(size);
    for (auto& byte : image.bytes)
        byte = static_cast<std::uint8_t>(rng() & 0x0F); // noise that never forms a marker alone
    std::vector<std::uint32_t> planted;
    auto random_word_position = [&] {
        return static_cast<std::uint32_t>((rng() % (size / 4)) * 4);
    };
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t at = random_word_position();
        if (at < 16)
            continue;
        std::uint32_t next = 0;
        switch (rng() % 8) {
        case 0:
            next = 0;
            break;
        case 1:
            next = at;
            break; // self: rejected
        case 2:
            next = random_word_position();
            break; // anywhere
        case 3:
            next = at + 528;
            break; // the block right after
        default:
            next = planted.empty() ? 0 : planted[rng() % planted.size()]; // shared or ring
        }
        if (rng() % 3 == 0)
            image.deleted(at, next, rng() % 5 == 0 ? 2 : random_word_position());
        else
            image.block(at, next, rng() % 16 == 0 ? 513 : 1 + rng() % 512);
        planted.push_back(at);
    }
    // A size that is not a multiple of 4 leaves the last words partly past the end.
    image.bytes.resize(size - seed % 4);
    return image;
}

struct ModelCase {
    std::uint32_t seed;
    std::size_t size;
    std::size_t headers;
};

void PrintTo(const ModelCase& c, std::ostream* os) {
    *os << "seed " << c.seed << ", " << c.size << " bytes, " << c.headers << " headers";
}

class ScanModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ScanModelTest, MatchesWordByWordScan) {
    const ModelCase& c = GetParam();
    Image image = random_store(c.seed, c.size, c.headers);
    auto path = write_image("scan_model_" + std::to_string(c.seed), image);
    test::CapturedStream out;
    ScanHandle h(path, out.get());
    HashingProgress progress;
    dbx_scan(h.get(), &progress);
    ModelResult expected = model_scan(image.bytes, path.string());

    for (int g = 0; g < 2; ++g) {
        SCOPED_TRACE("group " + std::to_string(g));
        const dbx_scan_group& got = h.get()->scan[g];
        EXPECT_EQ(frags_of(got), expected.groups[g].fragments);
        EXPECT_EQ(got.chains, expected.groups[g].chains);
        EXPECT_EQ(got.fragment_count, expected.groups[g].fragment_count);
        EXPECT_EQ(got.chain_count, expected.groups[g].chain_count);
    }
    EXPECT_GT(h.get()->scan[0].fragment_count + h.get()->scan[1].fragment_count, 0u);
    EXPECT_EQ(progress.count, expected.event_count);
    EXPECT_EQ(progress.hash, expected.event_hash);
    EXPECT_EQ(progress.bad_texts, 0u);
    EXPECT_EQ(out.text(), expected.console);
}

INSTANTIATE_TEST_SUITE_P(RandomStores, ScanModelTest,
                         ::testing::Values(ModelCase{1, 8192, 40}, ModelCase{2, 20000, 200},
                                           ModelCase{3, 65536, 400},
                                           // Dense headers in a store larger than one read chunk.
                                           ModelCase{4, 9u << 20, 20000},
                                           ModelCase{5, (4u << 20) + 64, 3000}),
                         [](const auto& info) { return "Seed" + std::to_string(info.param.seed); });

// ---------------------------------------------------------------------------------------------
// Chain texts of scanned stores.

TEST(ScanChainTextTest, HandMadeChainsOfBothGroups) {
    Image image(4096);
    // Group 0: one block whose text ends in zero bytes, which stay in the text.
    image.block(0x100, 0, 8);
    std::memcpy(&image.bytes[0x110], "abc\0\0\0\0\0", 8);
    // Group 1: two fragments, the second before the first in the file. Each gives its 508 data
    // bytes after the offset field; the zeros after the text are trimmed.
    image.deleted(0x520, 0x310, 0x520);
    std::fill(image.bytes.begin() + 0x534, image.bytes.begin() + 0x730, std::uint8_t{'x'});
    image.deleted(0x310, 0, 0x520);
    std::memcpy(&image.bytes[0x324], "tail", 4);
    auto path = write_image("scan_chain_text", image);

    DbxFilePtr store(dbx_open(path, 1, nullptr, {nullptr, nullptr}));
    ASSERT_TRUE(store);
    ASSERT_EQ(store->scan[0].chain_count, 1u);
    ASSERT_EQ(store->scan[1].chain_count, 1u);
    EXPECT_EQ(dbx_chain_text(store.get(), 0, 0), std::string("abc\0\0\0\0\0", 8));
    EXPECT_EQ(dbx_chain_text(store.get(), 1, 0), std::string(508, 'x') + "tail");
    EXPECT_EQ(dbx_chain_text(store.get(), 1, 1), std::nullopt);
}

TEST(ScanChainTextTest, WrittenStoreGivesBackStoredAndDeletedMessages) {
    auto text_of = [](char fill, std::size_t length) {
        std::string text = "Subject: " + std::string(1, fill) + "\r\n\r\n";
        while (text.size() < length)
            text += static_cast<char>(fill + text.size() % 7);
        return text;
    };
    const std::vector<std::pair<std::string, bool>> messages = {
        {text_of('a', 1500), false}, {text_of('b', 1200), true}, {text_of('c', 100), false},
        {text_of('d', 508), true},   {text_of('e', 4000), true}, {text_of('f', 512), false},
    };
    DbxWriter writer;
    for (const auto& [text, deleted] : messages) {
        DbxStoreMessage spec;
        spec.text = text;
        spec.subject = text.substr(9, 1);
        spec.deleted = deleted;
        writer.add_message(spec);
    }
    auto path = test::fresh_dir("scan_written_store") / "store.dbx";
    ASSERT_TRUE(writer.write(path).ok());

    RecordingProgress progress;
    DbxFilePtr store(dbx_open(path, 1, &progress, {nullptr, nullptr}));
    ASSERT_TRUE(store);
    std::vector<std::string> stored, deleted;
    for (std::uint32_t i = 0; i < store->scan[0].chain_count; ++i)
        stored.push_back(dbx_chain_text(store.get(), 0, i).value_or("(null)"));
    for (std::uint32_t i = 0; i < store->scan[1].chain_count; ++i)
        deleted.push_back(dbx_chain_text(store.get(), 1, i).value_or("(null)"));
    std::sort(stored.begin(), stored.end());
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(stored,
              (std::vector<std::string>{messages[0].first, messages[2].first, messages[5].first}));
    EXPECT_EQ(deleted,
              (std::vector<std::string>{messages[1].first, messages[3].first, messages[4].first}));
    ASSERT_GE(progress.events.size(), 2u);
    EXPECT_EQ(progress.events.front(), start(std::filesystem::file_size(path)));
    EXPECT_EQ(progress.events.back(), end());
}

// ---------------------------------------------------------------------------------------------
// Chains handed out by the scan as it finds them.

// Records every chain the scan hands out, with its texts joined up.
class RecordingChains : public DbxChainObserver {
  public:
    struct Chain {
        int group = 0;
        std::int32_t head = -1;
        std::string text;
        int ends = 0;
        bool joined = false;
    };
    std::vector<Chain> chains;

    std::uint32_t chain_begun(int group, std::int32_t index) override {
        chains.push_back({group, index, {}, 0, false});
        return static_cast<std::uint32_t>(chains.size() - 1);
    }
    void chain_text(std::uint32_t tag, std::span<const std::uint8_t> bytes) override {
        EXPECT_EQ(chains.at(tag).ends, 0) << "text after the end of chain " << tag;
        chains.at(tag).text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    void chain_ended(std::uint32_t tag, bool joined) override {
        ++chains.at(tag).ends;
        chains.at(tag).joined = joined;
    }
};

std::string without_trailing_zeros(std::string text) {
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

class ScanObserverTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ScanObserverTest, HandsOutTheTextsOfTheTableChains) {
    // The texts handed out are those the chain reader gives from the file (which leaves out
    // zeros at the end), chain by chain, whether the file is mapped or read; a chain joined to
    // one found earlier is the beginning of the text of the chain it is part of.
    const ModelCase& c = GetParam();
    Image image = random_store(c.seed, c.size, c.headers);
    auto path = write_image("scan_observer_" + std::to_string(c.seed), image);
    for (DbxStream::Access access : {DbxStream::Access::map, DbxStream::Access::read}) {
        SCOPED_TRACE(access == DbxStream::Access::map ? "mapped" : "read");
        RecordingChains recorded;
        DbxFilePtr store(
            dbx_open(path, 1, nullptr, {nullptr, nullptr}, access, nullptr, &recorded));
        ASSERT_TRUE(store);
        std::size_t joined = 0;
        for (int g = 0; g < 2; ++g) {
            const dbx_scan_group& group = store->scan[g];
            std::vector<std::int32_t> begun;
            for (const auto& chain : recorded.chains) {
                if (chain.group != g)
                    continue;
                EXPECT_EQ(chain.ends, 1) << "chain at " << chain.head;
                begun.push_back(chain.head);
            }
            // Every chain of the table was begun; the others begun were joined to later.
            for (std::int32_t head : group.chains)
                EXPECT_TRUE(std::count(begun.begin(), begun.end(), head) == 1) << head;
            for (const auto& chain : recorded.chains) {
                if (chain.group != g)
                    continue;
                const auto listed = std::find(group.chains.begin(), group.chains.end(), chain.head);
                if (listed == group.chains.end()) {
                    EXPECT_TRUE(has_predecessor(group, chain.head));
                    continue;
                }
                const auto number = static_cast<std::uint32_t>(listed - group.chains.begin());
                const std::string whole =
                    without_trailing_zeros(dbx_chain_text(store.get(), g, number).value_or(""));
                const std::string text = without_trailing_zeros(chain.text);
                if (chain.joined) {
                    ++joined;
                    EXPECT_EQ(whole.substr(0, text.size()), text) << "chain " << number;
                } else {
                    EXPECT_EQ(text, whole) << "chain " << number;
                }
            }
        }
        if (c.headers >= 200) {
            EXPECT_GT(joined, 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RandomStores, ScanObserverTest,
                         ::testing::Values(ModelCase{1, 8192, 40}, ModelCase{2, 20000, 200},
                                           ModelCase{4, 9u << 20, 20000},
                                           ModelCase{5, (4u << 20) + 64, 3000}),
                         [](const auto& info) { return "Seed" + std::to_string(info.param.seed); });

// ---------------------------------------------------------------------------------------------
// Sizes the file system does not give, and handles without sinks.

TEST(ScanSizeTest, UnknownSizeScansToTheRealEnd) {
    Image image = random_store(7, 30000, 300);
    auto path = write_image("scan_unknown_size", image);
    ScanHandle known(path, nullptr);
    ScanHandle unknown(path, nullptr, -1);
    RecordingProgress known_events;
    RecordingProgress unknown_events;
    dbx_scan(known.get(), &known_events);
    dbx_scan(unknown.get(), &unknown_events);
    // The end learned by reading stands in for the size everywhere: in the offset tests, as
    // the end of the scan and as the maximum of the progress phase.
    EXPECT_EQ(unknown_events.events, known_events.events);
    ASSERT_FALSE(unknown_events.events.empty());
    EXPECT_EQ(unknown_events.events.front(), start(image.bytes.size()));
    for (int g = 0; g < 2; ++g) {
        EXPECT_EQ(frags_of(unknown.get()->scan[g]), frags_of(known.get()->scan[g]));
        EXPECT_EQ(unknown.get()->scan[g].chains, known.get()->scan[g].chains);
    }
}

TEST(ScanSizeTest, SizeLargerThanTheFileReadsOnes) {
    // A file cut after its size was taken: the scan still ends at the size, reading all ones.
    Image image(1024);
    image.block(0x100, 0);
    auto path = write_image("scan_short_file", image);
    ScanHandle h(path, nullptr, 4096);
    test::CountingProgress progress;
    dbx_scan(h.get(), &progress);
    EXPECT_EQ(h.get()->scan[0].fragment_count, 1u);
    EXPECT_EQ(progress.last_maximum, 4096u);
    EXPECT_EQ(progress.ends, 1u);
    EXPECT_LT(progress.last_position, 4096u + 16u);
}

TEST(ScanSizeTest, ExtentCoversFilesOfFourGibibytesAndMore) {
    struct Case {
        std::uint64_t size;
        std::uint32_t extent;
    };
    const Case cases[] = {{0, 0},
                          {10, 10},
                          {0xFFFFFFFFull, 0xFFFFFFFFu},
                          {0x100000000ull, 0xFFFFFFFFu},
                          {0x100000000ull + 4096, 0xFFFFFFFFu}};
    for (const Case& c : cases)
        EXPECT_EQ(dbx_scan_extent(c.size), c.extent) << c.size;
}

TEST(ScanSizeTest, RunsWithoutSinkOrConsole) {
    Image image(4096);
    image.block(0x100, 0x310);
    image.block(0x310, 0);
    auto path = write_image("scan_no_sink", image);
    ScanHandle h(path, nullptr);
    dbx_scan(h.get(), nullptr);
    EXPECT_EQ(h.get()->scan[0].chains, std::vector<std::int32_t>{0});
}

} // namespace
} // namespace quill
