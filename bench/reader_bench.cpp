// Standard-mode reading cost: the index walk with the info fields, and the message texts.
//
//   reader_bench [benchmark flags]   runs over stores of 1,000 and 20,000 messages written to the
//                                    temporary folder on first use

#include "engine/dbx_file.h"
#include "engine/dbx_writer.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using namespace quill;

// Messages of 1 to 9 KiB with the four listed fields, all indexed.
std::filesystem::path store_of(int messages) {
    auto path = std::filesystem::temp_directory_path() /
                ("quill-reader-bench-" + std::to_string(messages) + ".dbx");
    if (std::filesystem::exists(path))
        return path;
    DbxWriter writer;
    std::uint32_t seed = 777;
    for (int i = 0; i < messages; ++i) {
        seed = seed * 1103515245u + 12345u;
        DbxStoreMessage spec;
        spec.subject = "Message " + std::to_string(i);
        spec.sender_name = "Sender " + std::to_string(i % 97);
        spec.sender_address = "sender" + std::to_string(i % 97) + "@example.org";
        spec.date_time = 0x01D5000000000000ull + static_cast<std::uint64_t>(i) * 10000000ull;
        spec.text = "Subject: " + *spec.subject + "\r\n\r\n";
        spec.text.append(1024 + (seed >> 8) % (8 * 1024), 'x');
        writer.add_message(std::move(spec));
    }
    if (!writer.write(path, true).ok())
        std::fprintf(stderr, "reader_bench: cannot write %s\n", path.c_str());
    return path;
}

// dbx_open without the recovery flag: kind, index walk, info fields.
void BM_OpenAndWalk(benchmark::State& state) {
    auto path = store_of(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        DbxFilePtr handle(dbx_open(path, 0, nullptr, {nullptr, nullptr}));
        if (!handle || handle->info_count != state.range(0))
            state.SkipWithError("store not read whole");
        benchmark::DoNotOptimize(handle.get());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenAndWalk)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

// Every message text of an open store, one after the other.
void BM_AllTexts(benchmark::State& state) {
    auto path = store_of(static_cast<int>(state.range(0)));
    DbxFilePtr handle(dbx_open(path, 0, nullptr, {nullptr, nullptr}));
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        for (std::uint32_t i = 0; handle && i < handle->info_count; ++i) {
            auto text = dbx_message_text(i, handle.get());
            bytes += text ? text->size() : 0;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_AllTexts)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
