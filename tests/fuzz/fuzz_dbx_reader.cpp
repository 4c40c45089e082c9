// The store reader over arbitrary bytes: open without and with the recovery scan, then read
// every message text and every chain of both scan groups, once through the mapped file and once
// through reads; the two must agree on every record, text and warning. The input lives in a
// memory file, so the reader goes through its real file path (mapping, pread, size query)
// without touching disk.
#include "engine/dbx_file.h"
#include "engine/fd_write.h"
#include "engine/progress_sink.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

// Everything the reader made of a file, in one comparable value.
struct Reading {
    bool opened = false;
    int kind = 0;
    std::vector<std::tuple<std::uint32_t, std::string, std::string, std::string, std::uint64_t>>
        info;
    std::vector<std::optional<std::string>> texts;
    std::vector<std::uint32_t> scan;
    std::string warnings;
};

bool operator==(const Reading& a, const Reading& b) {
    return a.opened == b.opened && a.kind == b.kind && a.info == b.info && a.texts == b.texts &&
           a.scan == b.scan && a.warnings == b.warnings;
}

Reading read_everything(const std::string& path, int recover, quill::DbxStream::Access access) {
    Reading reading;
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* warnings = ::open_memstream(&text, &size);
    {
        quill::NullProgressSink progress;
        quill::dbx_console console{warnings, nullptr};
        quill::DbxFilePtr handle(quill::dbx_open(path, recover, &progress, console, access));
        if (handle) {
            reading.opened = true;
            reading.kind = handle->kind;
            for (const quill::dbx_message_info& i : handle->info)
                reading.info.emplace_back(
                    i.object_offset, std::string(quill::dbx_info_text(handle.get(), i.subject)),
                    std::string(quill::dbx_info_text(handle.get(), i.sender_name)),
                    std::string(quill::dbx_info_text(handle.get(), i.sender_address)), i.date_time);
            for (std::uint32_t i = 0; i < handle->info_count; ++i)
                reading.texts.push_back(quill::dbx_message_text(i, handle.get()));
            for (int group = 0; group < 2; ++group) {
                const quill::dbx_scan_group& scan = handle->scan[group];
                reading.scan.push_back(scan.chain_count);
                for (const quill::dbx_fragment& f : scan.fragments) {
                    reading.scan.insert(reading.scan.end(),
                                        {f.offset, f.next_offset, f.length,
                                         static_cast<std::uint32_t>(f.next_index)});
                }
                for (std::uint32_t c = 0; c < scan.chain_count; ++c)
                    reading.texts.push_back(quill::dbx_chain_text(handle.get(), group, c));
            }
        }
    }
    if (warnings) {
        std::fclose(warnings);
        reading.warnings.assign(text, size);
    }
    std::free(text);
    return reading;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fd = ::memfd_create("fuzz_dbx_reader", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (size == 0 || quill::write_all(fd, std::span(data, size))) {
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        for (int recover : {0, 1}) {
            if (!(read_everything(path, recover, quill::DbxStream::Access::map) ==
                  read_everything(path, recover, quill::DbxStream::Access::read)))
                __builtin_trap();
        }
    }
    ::close(fd);
    return 0;
}
