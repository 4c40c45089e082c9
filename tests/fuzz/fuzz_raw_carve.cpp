// The Raw listing and the carve over arbitrary bytes. The input lives in a memory file and goes
// through the real listing (window scan, walk back to each header's start, run of blocks) and the
// writers' carve of every row; the pieces the carve hands out are checked against its bounds.
// The structure helpers also run over the input straight from memory, at every "From: ".
#include "engine/fd_write.h"
#include "export/eml_writer.h"
#include "recovery/listing.h"
#include "recovery/raw_carve.h"
#include "recovery/raw_text.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

class MemorySource final : public quill::RawByteSource {
  public:
    MemorySource(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    std::uint64_t size() const override { return m_size; }
    bool failed() const override { return false; }
    std::size_t read(std::uint64_t offset, std::span<std::uint8_t> out) override {
        if (offset >= m_size)
            return 0;
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), m_size - offset));
        if (n > 0)
            std::memcpy(out.data(), m_data + offset, n);
        return n;
    }

  private:
    const std::uint8_t* m_data;
    std::size_t m_size;
};

void check(bool ok) {
    if (!ok)
        std::abort();
}

void carve_from_memory(const std::uint8_t* data, std::size_t size) {
    MemorySource source(data, size);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // Each hit's message is carved up to the next hit, as rows are; the last up to the cap.
    std::vector<std::size_t> hits;
    for (std::size_t at = bytes.find("From: "); at != std::string_view::npos && hits.size() < 64;
         at = bytes.find("From: ", at + 1))
        hits.push_back(at);
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < hits.size(); ++i) {
        const std::size_t at = hits[i];
        const quill::RawMessageStart start = quill::raw_message_start(source, at, previous);
        check(start.start <= at);
        (void)quill::raw_run_text(source, start.start);
        const std::uint64_t stop = i + 1 < hits.size() ? hits[i + 1] : size;
        const std::uint64_t cap =
            i + 1 < hits.size() ? quill::RAW_NO_BYTE_LIMIT : quill::RAW_LAST_ROW_CAP_BYTES;
        const std::string header = quill::carve_raw_header(source, start.start, stop);
        check(header.size() <= quill::RAW_HEADER_LIMIT);
        std::uint64_t total = 0;
        check(quill::raw_carve(
            source, start.start, stop, cap, [&](std::span<const std::uint8_t> piece) {
                check(!piece.empty() && piece.size() <= quill::RAW_CARVE_PIECE_BYTES);
                total += piece.size();
                return true;
            }));
        check(total <= cap);
        previous = at + 6;
    }
}

void list_and_carve(const std::string& path, int scratch) {
    std::atomic<bool> running{true};
    quill::CollectingList list;
    quill::DbxFilePtr store;
    quill::ListingContext context{running, list, nullptr, store,
                                  quill::dbx_console{nullptr, nullptr}};
    quill::run_listing(context, quill::RECOVERY_MODE_RAW, path);
    quill::VectorRowSource rows(list.rows);
    quill::DbxStream source;
    if (!source.open(path))
        return;
    const auto length = static_cast<std::uint64_t>(source.query_size());
    std::uint64_t previous_start = 0;
    for (std::size_t row = 0; row < rows.row_count(); ++row) {
        check(list.rows[row].hit.has_value());
        const quill::raw_hit& hit = *list.rows[row].hit;
        check(hit.start_offset <= hit.from_offset && hit.from_offset < length);
        check(row == 0 || hit.start_offset > previous_start); // rows in file order
        previous_start = hit.start_offset;
        auto region = quill::raw_row_region(rows, row, length);
        check(region.has_value());
        check(::ftruncate(scratch, 0) == 0);
        check(quill::carve_raw_message(source, length, *region, scratch));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    carve_from_memory(data, size);
    int fd = ::memfd_create("fuzz_raw_carve", MFD_CLOEXEC);
    int scratch = ::memfd_create("fuzz_raw_carve_out", MFD_CLOEXEC);
    if (fd >= 0 && scratch >= 0 && (size == 0 || quill::write_all(fd, std::span(data, size))))
        list_and_carve("/proc/self/fd/" + std::to_string(fd), scratch);
    if (fd >= 0)
        ::close(fd);
    if (scratch >= 0)
        ::close(scratch);
    return 0;
}
