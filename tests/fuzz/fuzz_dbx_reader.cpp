// The store reader over arbitrary bytes: open without and with the recovery scan, then read
// every message text and every chain of both scan groups. The input lives in a memory file,
// so the reader goes through its real file path (pread, size query) without touching disk.
#include "engine/dbx_file.h"
#include "engine/fd_write.h"
#include "engine/progress_sink.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

void read_everything(const std::string& path, int recover) {
    quill::NullProgressSink progress;
    quill::dbx_console silent{nullptr, nullptr};
    quill::DbxFilePtr handle(quill::dbx_open(path, recover, &progress, silent));
    if (!handle)
        return;
    for (std::uint32_t i = 0; i < handle->info_count; ++i)
        (void)quill::dbx_message_text(i, handle.get());
    for (int group = 0; group < 2; ++group)
        for (std::uint32_t c = 0; c < handle->scan[group].chain_count; ++c)
            (void)quill::dbx_chain_text(handle.get(), group, c);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fd = ::memfd_create("fuzz_dbx_reader", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (size == 0 || quill::write_all(fd, std::span(data, size))) {
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        read_everything(path, 0);
        read_everything(path, 1);
    }
    ::close(fd);
    return 0;
}
