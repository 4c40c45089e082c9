// The Standard and Advanced listings over arbitrary bytes, rows checked as the message list and
// the preview use them: each row names a text that reads again to the same attachment mark, the
// item numbers stay in range and in order, and no column holds a zero byte. The input lives in
// a memory file, so the listings open it through their real file path.
#include "engine/dbx_file.h"
#include "engine/fd_write.h"
#include "engine/progress_sink.h"
#include "recovery/listing.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

bool has_zero(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

void check_date(const std::string& date) {
    // "(null)" or the C library's layout, "Wed Nov 16 12:32:31 2005".
    check(date == "(null)" || (date.size() == 24 && date[3] == ' ' && date[7] == ' ' &&
                               date[13] == ':' && date[16] == ':' && date[19] == ' '));
}

void list(const std::string& path, int mode) {
    std::atomic<bool> running{true};
    quill::CollectingList rows;
    quill::NullProgressSink progress;
    quill::DbxFilePtr store;
    quill::ListingContext context{running, rows, &progress, store,
                                  quill::dbx_console{nullptr, nullptr}};
    const std::size_t count = quill::run_listing(context, mode, path);
    check(count == rows.rows.size());
    check(!running.load());
    if (!store) {
        check(rows.rows.empty());
        return;
    }

    std::int64_t previous = -1;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        const quill::message_row& row = rows.rows[i];
        // Deleted mail (scan group 1) shows as such; everything else as stored.
        const bool deleted = mode != quill::RECOVERY_MODE_STANDARD && row.item_data % 2 == 1;
        check(deleted ? row.status == quill::ROW_STATUS_DELETED &&
                            row.icon == quill::ROW_IMAGE_BROKEN_ENVELOPE
                      : row.status == quill::ROW_STATUS_EXISTING &&
                            row.icon == quill::ROW_IMAGE_CLOSED_ENVELOPE);
        check(row.complete == row.incomplete_reason.empty());
        check(!row.hit && !has_zero(row.from) && !has_zero(row.subject));
        check_date(row.date);
        std::optional<std::string> text;
        if (mode == quill::RECOVERY_MODE_STANDARD) {
            check(row.item_data == static_cast<std::int64_t>(i));
            text = quill::dbx_message_text(static_cast<std::uint32_t>(i), store.get());
        } else {
            // Group 0's chains first, then group 1's, each in table order.
            check(row.item_data >= 0);
            const int group = static_cast<int>(row.item_data % 2);
            const auto chain = static_cast<std::uint32_t>(row.item_data / 2);
            const std::int64_t place =
                static_cast<std::int64_t>(group) << 32 | static_cast<std::int64_t>(chain);
            check(place > previous);
            check(chain < store->scan[group].chain_count);
            text = quill::dbx_chain_text(store.get(), group, chain);
            check(text.has_value()); // a row is only made from a text
            previous = place;
        }
        check(row.attachment == (text && quill::has_attachment_marker(*text)));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fd = ::memfd_create("fuzz_listing_rows", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (size == 0 || quill::write_all(fd, std::span(data, size))) {
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        list(path, quill::RECOVERY_MODE_STANDARD);
        list(path, quill::RECOVERY_MODE_ADVANCED);
    }
    ::close(fd);
    return 0;
}
