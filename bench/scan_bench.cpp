// Recovery scan throughput.
//
//   scan_bench write FILE MIB [MESSAGES [ORDER]]
//                               writes a store of about MIB mebibytes (every fifth message
//                               deleted); with MESSAGES, texts are sized so that about that many
//                               messages fill it (default, or 0: texts of 2 to 40 KiB). ORDER is
//                               how the file holds the messages against the order of the index:
//                               `index` (the default: each message's info object and blocks
//                               follow the previous one's), `partly` (a quarter of the messages
//                               scattered, the rest in index order) or `shuffled` (no order)
//   scan_bench scan FILE        opens FILE with the recovery flag once (console silenced)
//   scan_bench [benchmark flags] Google Benchmark runs over $QUILL_BENCH_STORE, or over a
//                                256 MiB store written to the temporary folder on first use

#include "engine/dbx_file.h"
#include "engine/dbx_stream.h"
#include "engine/dbx_writer.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace quill;

// Counts notifications, as a progress receiver that only forwards changes would.
class CountingSink : public ProgressSink {
  public:
    void start(std::uint32_t maximum) override { m_maximum = maximum; }
    void step(const char*, std::uint64_t position) override {
        ++m_steps;
        m_position = position;
    }
    void step_run(const char*, std::uint64_t first, std::uint64_t count,
                  std::uint64_t stride) override {
        m_steps += count;
        m_position = first + (count - 1) * stride;
    }
    void end() override { ++m_ends; }
    std::uint64_t steps() const { return m_steps; }

  private:
    std::uint64_t m_steps = 0;
    std::uint64_t m_position = 0;
    std::uint32_t m_maximum = 0;
    std::uint64_t m_ends = 0;
};

enum class StorageOrder { index, partly, shuffled };

// The order of the index over `count` messages held in the file in the order added: the order
// added itself, a quarter of the positions permuted among themselves, or all of them.
std::vector<int> index_order(std::size_t count, StorageOrder order, std::uint32_t& seed) {
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    std::vector<int> positions(count);
    for (std::size_t i = 0; i < count; ++i)
        positions[i] = static_cast<int>(i);
    if (order == StorageOrder::index)
        return {};
    std::vector<std::size_t> moved;
    for (std::size_t i = 0; i < count; ++i)
        if (order == StorageOrder::shuffled || next() % 4 == 0)
            moved.push_back(i);
    // Fisher-Yates over the moved slots; the 24-bit generator is widened for large counts.
    for (std::size_t k = moved.size(); k > 1; --k) {
        const std::uint64_t wide = std::uint64_t{next()} << 24 | next();
        std::swap(positions[moved[k - 1]], positions[moved[wide % k]]);
    }
    return positions;
}

// Messages of 2 to 40 KiB until the store reaches `target_bytes`; every fifth is deleted so
// that the scan links deleted fragments as well as stored blocks.
bool write_store(const std::filesystem::path& path, std::uint64_t target_bytes,
                 std::uint64_t messages = 0, StorageOrder order = StorageOrder::index) {
    // Texts run from `shortest` to `shortest + spread`; for a given count, their mean is the
    // room each message has once its info object and the block headers are counted.
    std::size_t shortest = 2048;
    std::size_t spread = 38 * 1024;
    if (messages != 0) {
        std::uint64_t room = target_bytes / messages;
        std::uint64_t mean = room > 0x200 ? (room - 0x200) * 512 / 528 : 512;
        shortest = static_cast<std::size_t>(std::max<std::uint64_t>(mean / 4, 256));
        spread = static_cast<std::size_t>(
            std::max<std::uint64_t>(2 * (mean - std::min(mean, std::uint64_t{shortest})), 1));
    }
    DbxWriter writer;
    std::uint64_t estimate = DBX_FIRST_SEGMENT_OFFSET;
    std::uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int i = 0; estimate < target_bytes; ++i) {
        DbxStoreMessage spec;
        std::size_t length = shortest + next() % spread;
        spec.subject = "Message " + std::to_string(i);
        spec.sender_name = "Sender " + std::to_string(i % 97);
        spec.sender_address = "sender" + std::to_string(i % 97) + "@example.org";
        spec.text = "From: " + *spec.sender_name + " <" + *spec.sender_address +
                    ">\r\nSubject: " + *spec.subject + "\r\n\r\n";
        spec.text.reserve(length);
        while (spec.text.size() < length)
            spec.text += static_cast<char>('a' + next() % 26);
        spec.deleted = i % 5 == 4;
        std::size_t per_block = spec.deleted ? DBX_FRAGMENT_TEXT_BYTES : DBX_BLOCK_TEXT_BYTES;
        estimate += (length + per_block - 1) / per_block * DBX_BLOCK_BYTES + 0x200;
        writer.add_message(std::move(spec));
    }
    writer.set_index_order(
        index_order(static_cast<std::size_t>(writer.message_count()), order, seed));
    auto result = writer.write(path, true);
    if (!result.ok())
        std::fprintf(stderr, "scan_bench: %s\n", result.error().detail.c_str());
    return result.ok();
}

// One recovery open: the scan runs inside it.
std::uint64_t scan_once(const std::filesystem::path& path, std::uint32_t* chains) {
    CountingSink sink;
    dbx_file* store = dbx_open(path, 1, &sink, {nullptr, nullptr});
    if (!store)
        return 0;
    if (chains)
        *chains = store->scan[0].chain_count + store->scan[1].chain_count;
    dbx_close(store);
    return sink.steps();
}

std::filesystem::path bench_store() {
    if (const char* env = std::getenv("QUILL_BENCH_STORE"); env && *env)
        return env;
    auto path = std::filesystem::temp_directory_path() / "quill-bench-256m.dbx";
    if (!std::filesystem::exists(path) && !write_store(path, 256ull << 20))
        std::exit(1);
    return path;
}

void BM_RecoveryScan(benchmark::State& state) {
    const auto path = bench_store();
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
    std::uint32_t chains = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(scan_once(path, &chains));
    state.SetBytesProcessed(state.iterations() * size);
    state.counters["chains"] = chains;
}
BENCHMARK(BM_RecoveryScan)->Unit(benchmark::kMillisecond);

// The same file read front to back in 128 KiB pieces, as `cat` reads it.
void BM_SequentialRead(benchmark::State& state) {
    const auto path = bench_store();
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
    std::vector<std::uint8_t> buffer(128 * 1024);
    for (auto _ : state) {
        DbxStream stream;
        if (!stream.open(path)) {
            state.SkipWithError("cannot open the store");
            return;
        }
        std::uint64_t offset = 0;
        while (std::size_t got = stream.read_at(offset, buffer))
            offset += got;
        benchmark::DoNotOptimize(offset);
    }
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_SequentialRead)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "write") == 0) {
        StorageOrder order = StorageOrder::index;
        bool order_known = true;
        if (argc == 6) {
            const std::string name = argv[5];
            order_known = name == "index" || name == "partly" || name == "shuffled";
            if (name == "partly")
                order = StorageOrder::partly;
            else if (name == "shuffled")
                order = StorageOrder::shuffled;
        }
        if (argc < 4 || argc > 6 || !order_known) {
            std::fprintf(stderr, "usage: scan_bench write FILE MIB [MESSAGES [index|partly|"
                                 "shuffled]]\n");
            return 2;
        }
        std::uint64_t messages = argc >= 5 ? std::strtoull(argv[4], nullptr, 10) : 0;
        return write_store(argv[2], std::strtoull(argv[3], nullptr, 10) << 20, messages, order) ? 0
                                                                                                : 1;
    }
    if (argc >= 2 && std::strcmp(argv[1], "scan") == 0) {
        if (argc != 3) {
            std::fprintf(stderr, "usage: scan_bench scan FILE\n");
            return 2;
        }
        std::uint32_t chains = 0;
        std::uint64_t steps = scan_once(argv[2], &chains);
        if (steps == 0)
            return 1;
        std::printf("%llu progress steps, %u chains\n", static_cast<unsigned long long>(steps),
                    chains);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
