/*
 * Renders one message as an RTF document: header lines for sender, sent time, recipients, subject
 * and attachment names, then an empty paragraph, then the body. The body is the plain text when
 * there is any, else the HTML turned into RTF. rtf_file_bytes turns any exception thrown while
 * rendering into a Failed error. write_rtf_file passes those bytes to write_new_file.
 */
#include "export/pst/spill_file.h"

#include "engine/fd_write.h"
#include "export/pst/pst_bytes.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace quill::pst {

namespace {

// Appended bytes are collected in memory and written out once the buffer reaches 1 MiB; reads of
// written bytes go through a cached copy of up to 256 KiB.
constexpr std::size_t BUFFER_BYTES = 1u << 20;
constexpr std::size_t WINDOW_BYTES = 256u << 10;

// Reads errno for the message text, so it must be called straight after the call that failed.
[[noreturn]] void io_failure(const char* what) {
    throw PstIoFailure(std::string(what) + ": " + std::strerror(errno));
}

} // namespace

// The folder descriptor is only needed while the file is made; it is closed whether or not
// creation worked.
Result<std::unique_ptr<SpillFile>> SpillFile::create(const std::filesystem::path& folder) {
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0)
        return Error{ErrorCode::Io, std::nullopt,
                     "cannot create a scratch file in " + folder.string() + ": " +
                         std::strerror(errno)};
    auto file = create(folder_fd, folder);
    ::close(folder_fd);
    return file;
}

Result<std::unique_ptr<SpillFile>> SpillFile::create(int folder_fd,
                                                     const std::filesystem::path& folder) {
    // O_TMPFILE makes a file with no name in the folder, so nothing is left behind if the process
    // dies.
    int fd = ::openat(folder_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // File systems without unnamed files: a hidden name of our own, removed as soon as it is
    // open.
    std::random_device random;
    // Runs only when the unnamed file could not be made. On the first pass, any errno other than
    // the three that mean unnamed files are unsupported ends the attempt. After that, only a name
    // clash (EEXIST) leads to another try, for at most 100 random names.
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        if (attempt == 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            break;
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
        const std::string name = ".quill-spill." + std::string(suffix);
        // O_EXCL with O_NOFOLLOW never opens an existing file or follows a link planted under the
        // chosen name.
        fd = ::openat(folder_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
        // The name is removed as soon as the file is open; the descriptor keeps the file alive
        // until it is closed.
        if (fd >= 0)
            ::unlinkat(folder_fd, name.c_str(), 0);
        else if (errno != EEXIST)
            break;
    }
    if (fd < 0)
        return Error{ErrorCode::Io, std::nullopt,
                     "cannot create a scratch file in " + folder.string() + ": " +
                         std::strerror(errno)};
    return std::unique_ptr<SpillFile>(new SpillFile(fd));
}

SpillFile::SpillFile(int fd) : m_fd(fd) {}

SpillFile::~SpillFile() {
    ::close(m_fd);
}

// The buffer lands right after the m_flushed bytes already in the file, so the file plus the
// buffer always form one contiguous run of size() bytes.
void SpillFile::flush() {
    if (!pwrite_all(m_fd, m_buffer, m_flushed))
        io_failure("cannot write the scratch file");
    m_flushed += m_buffer.size();
    m_buffer.clear();
}

// The offset is size() before the bytes go in: with 10 bytes stored, appending 5 returns 10 and
// size() becomes 15. A single large append can leave more than 1 MiB in the buffer until it is
// flushed.
std::uint64_t SpillFile::append(std::string_view bytes) {
    const std::uint64_t at = size();
    m_buffer.append(bytes);
    if (m_buffer.size() >= BUFFER_BYTES)
        flush();
    return at;
}

void SpillFile::read(std::uint64_t at, std::size_t size, std::string& out) {
    // Written as a subtraction so that `at + size` cannot overflow.
    if (at > this->size() || size > this->size() - at)
        throw PstFailure("scratch read out of range");
    out.resize(size);
    std::size_t done = 0;
    while (done < size && at + done < m_flushed) {
        const std::uint64_t pos = at + done;
        // The window is refilled starting at `pos` and covers at most 256 KiB, never past the
        // flushed bytes.
        if (pos < m_window_at || pos >= m_window_at + m_window.size()) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(WINDOW_BYTES, m_flushed - pos));
            m_window.resize(want);
            std::size_t got = 0;
            while (got < want) {
                const ssize_t n =
                    ::pread(m_fd, m_window.data() + got, want - got, static_cast<off_t>(pos + got));
                // A zero-byte read means the file is shorter than m_flushed; it is reported as
                // EIO. The window is emptied first so a half-filled copy is never served.
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    m_window.clear();
                    if (n == 0)
                        errno = EIO;
                    io_failure("cannot read the scratch file");
                }
                got += static_cast<std::size_t>(n);
            }
            m_window_at = pos;
        }
        const auto from = static_cast<std::size_t>(pos - m_window_at);
        // Example: window at 0 holding 262144 bytes, pos 262000 gives from 262000 and at most 144
        // bytes from this window.
        const std::size_t n = std::min(size - done, m_window.size() - from);
        std::memcpy(out.data() + done, m_window.data() + from, n);
        done += n;
    }
    // What is left lies past the flushed bytes, in the buffer, at offset `at + done - m_flushed`.
    if (done < size)
        std::memcpy(out.data() + done, m_buffer.data() + (at + done - m_flushed), size - done);
}

void SpillFile::overwrite(std::uint64_t at, std::string_view bytes) {
    if (at > size() || bytes.size() > size() - at)
        throw PstFailure("scratch write out of range");
    // The window may hold old copies of the bytes being replaced, so it is dropped before anything
    // is written.
    m_window.clear();
    // Example: 100 bytes flushed, overwrite 20 bytes at 90. Then 10 bytes go to the file at 90,
    // and 10 go to buffer offset 0.
    if (at < m_flushed) {
        // The part already in the file is written there, the rest into the buffer.
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), m_flushed - at));
        if (!pwrite_all(m_fd, bytes.substr(0, n), at))
            io_failure("cannot write the scratch file");
        bytes.remove_prefix(n);
        at += n;
    }
    if (!bytes.empty())
        std::memcpy(m_buffer.data() + (at - m_flushed), bytes.data(), bytes.size());
}

} // namespace quill::pst
