#pragma once

#include "engine/result.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

// Scratch space on disk for what the store writer keeps per message until finish(): an unnamed
// file beside the store (never linked into the folder where the file system allows; otherwise
// a hidden name removed at once), appended through a buffer and read back through a window, so
// that memory stays the same whatever the number of messages. I/O errors throw PstIoFailure.
namespace quill::pst {

class SpillFile {
  public:
    // The error (Io) when the file cannot be made in `folder`.
    static Result<std::unique_ptr<SpillFile>> create(const std::filesystem::path& folder);
    // The same in the folder open at `folder_fd` (`folder` names it in messages).
    static Result<std::unique_ptr<SpillFile>> create(int folder_fd,
                                                     const std::filesystem::path& folder);
    ~SpillFile();
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;

    // Adds the bytes at the end; their offset.
    std::uint64_t append(std::string_view bytes);
    // `size` bytes from `at`, which must lie within size().
    void read(std::uint64_t at, std::size_t size, std::string& out);
    // Replaces bytes already appended.
    void overwrite(std::uint64_t at, std::string_view bytes);
    std::uint64_t size() const { return m_flushed + m_buffer.size(); }

  private:
    explicit SpillFile(int fd);
    void flush();

    int m_fd;
    std::uint64_t m_flushed = 0; // bytes in the file; the buffer follows them
    std::string m_buffer;
    std::uint64_t m_window_at = 0; // a copy of file bytes from this offset
    std::string m_window;
};

} // namespace quill::pst
