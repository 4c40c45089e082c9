#include "export/private_temp.h"

#include "engine/fd_write.h"
#include "export/output_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <vector>

namespace quill {

namespace {

// Folders nested deeper than this are left in place rather than followed down without end.
constexpr int MAX_DEPTH = 64;
constexpr std::size_t RANDOM_PART = 6; // the XXXXXX of mkdtemp

void close_quietly(int fd) {
    if (fd >= 0)
        ::close(fd);
}

int open_dir_at(int parent, const char* name) {
    int fd = -1;
    do {
        fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void remove_at(int parent, const char* name, int depth);

// Removes everything inside the folder open at `dir_fd`.
void empty_at(int dir_fd, int depth) {
    for (const std::string& name : folder_entry_names(dir_fd))
        remove_at(dir_fd, name.c_str(), depth + 1);
}

// Removes the entry `name` of the folder open at `parent`: a folder with all it holds, anything
// else (a link above all) by its name alone.
void remove_at(int parent, const char* name, int depth) {
    if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT)
        return;
    if (depth >= MAX_DEPTH)
        return;
    const int fd = open_dir_at(parent, name);
    if (fd < 0)
        return;
    empty_at(fd, depth);
    ::close(fd);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

// The components of a relative path of plain names; empty when the path is not one.
std::vector<std::string> plain_components(const std::filesystem::path& relative) {
    std::vector<std::string> parts;
    if (relative.empty() || relative.has_root_path())
        return parts;
    for (const std::filesystem::path& part : relative) {
        const std::string name = part.string();
        if (name.empty()) // a trailing separator
            continue;
        if (name == "." || name == "..") {
            parts.clear();
            return parts;
        }
        parts.push_back(name);
    }
    return parts;
}

bool old_enough(const struct stat& st, std::chrono::seconds grace) {
    // The precise clock: a file system may stamp a folder from a finer clock than the one
    // time() reads, so that a folder made a moment ago would seem to come from the next second,
    // and one whose grace is over would be passed over at the turn of a second.
    struct timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    return now.tv_sec - st.st_mtim.tv_sec >= grace.count();
}

// Whether the folder `name` below `base_fd` is a private folder left by a crashed run of
// `owner`: a real folder of that user, closed to others, whose lock no run holds, old enough
// not to be one that a run is still setting up. Removes it when so.
bool sweep_one(int base_fd, const std::string& name, const PrivateTempFolder::Options& options) {
    struct stat st {};
    if (::fstatat(base_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != options.owner || (st.st_mode & 077) != 0)
        return false;
    const int dir_fd = open_dir_at(base_fd, name.c_str());
    if (dir_fd < 0)
        return false;
    // The folder opened must be the one looked at (nothing swapped in meanwhile).
    struct stat opened {};
    if (::fstat(dir_fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
        !old_enough(opened, options.grace)) {
        ::close(dir_fd);
        return false;
    }
    const std::string lock_name(TEMP_LOCK_NAME);
    int lock_fd = ::openat(dir_fd, lock_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (lock_fd < 0 && errno != ENOENT) {
        ::close(dir_fd);
        return false;
    }
    // A run holds its lock for as long as it lives; the lock of a crashed run is free.
    if (lock_fd >= 0 && ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock_fd);
        ::close(dir_fd);
        return false;
    }
    empty_at(dir_fd, 0);
    ::close(dir_fd);
    const bool removed = ::unlinkat(base_fd, name.c_str(), AT_REMOVEDIR) == 0;
    close_quietly(lock_fd);
    return removed;
}

} // namespace

std::string PrivateTempFolder::name_prefix(uid_t owner) {
    return "quillomarent-" + std::to_string(owner) + "-";
}

std::filesystem::path PrivateTempFolder::base_folder(const Options& options) {
    if (!options.base.empty())
        return options.base;
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir && tmpdir[0] == '/')
        return tmpdir;
    return "/tmp";
}

std::size_t PrivateTempFolder::sweep_stale(const Options& options) {
    const std::filesystem::path base = base_folder(options);
    const int base_fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base_fd < 0)
        return 0;
    const std::string prefix = name_prefix(options.owner);
    std::size_t removed = 0;
    for (const std::string& name : folder_entry_names(base_fd)) {
        if (name.size() == prefix.size() + RANDOM_PART &&
            name.compare(0, prefix.size(), prefix) == 0)
            removed += sweep_one(base_fd, name, options) ? 1 : 0;
    }
    ::close(base_fd);
    return removed;
}

Result<std::unique_ptr<PrivateTempFolder>> PrivateTempFolder::create(const Options& options) {
    sweep_stale(options);
    const std::filesystem::path base = base_folder(options);
    std::string name =
        (base / (name_prefix(options.owner) + std::string(RANDOM_PART, 'X'))).string();
    if (!::mkdtemp(name.data()))
        return Error{ErrorCode::Io, std::nullopt,
                     "cannot make a temporary folder in " + base.string() + ": " +
                         std::strerror(errno)};
    const auto fail = [&](const char* what) -> Error {
        Error error{ErrorCode::Io, std::nullopt,
                    std::string(what) + " " + name + ": " + std::strerror(errno)};
        std::error_code ec;
        std::filesystem::remove_all(name, ec);
        return error;
    };
    const int dir_fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0)
        return fail("cannot open the temporary folder");
    ::fchmod(dir_fd, 0700);
    const std::string lock_name(TEMP_LOCK_NAME);
    const int lock_fd = ::openat(dir_fd, lock_name.c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        const int saved = errno;
        close_quietly(lock_fd);
        ::close(dir_fd);
        errno = saved;
        return fail("cannot lock the temporary folder");
    }
    return std::unique_ptr<PrivateTempFolder>(new PrivateTempFolder(name, dir_fd, lock_fd));
}

PrivateTempFolder::PrivateTempFolder(std::filesystem::path path, int dir_fd, int lock_fd)
    : m_path(std::move(path)), m_dir_fd(dir_fd), m_lock_fd(lock_fd) {}

PrivateTempFolder::~PrivateTempFolder() {
    empty_at(m_dir_fd, 0);
    ::close(m_dir_fd);
    // rmdir never follows a link: if anything but our folder now stands at the name, it stays.
    ::rmdir(m_path.c_str());
    ::close(m_lock_fd);
}

int PrivateTempFolder::open_folder(const std::filesystem::path& relative, bool make) const {
    const std::vector<std::string> parts = plain_components(relative);
    if (parts.empty() && !relative.empty()) {
        errno = EINVAL;
        return -1;
    }
    int fd = ::fcntl(m_dir_fd, F_DUPFD_CLOEXEC, 0);
    for (const std::string& part : parts) {
        if (fd < 0)
            return -1;
        if (make && ::mkdirat(fd, part.c_str(), 0700) != 0 && errno != EEXIST) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return -1;
        }
        const int next = open_dir_at(fd, part.c_str());
        const int saved = errno;
        ::close(fd);
        errno = saved;
        fd = next;
    }
    return fd;
}

bool PrivateTempFolder::make_folder(const std::filesystem::path& relative) const {
    const int fd = open_folder(relative, true);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

int PrivateTempFolder::create_file(const std::filesystem::path& relative) const {
    const std::vector<std::string> parts = plain_components(relative);
    if (parts.empty()) {
        errno = EINVAL;
        return -1;
    }
    const int dir_fd = open_folder(relative.parent_path(), true);
    if (dir_fd < 0)
        return -1;
    const char* name = parts.back().c_str();
    // A file of that name from an earlier use goes first; it is in our own folder, which no
    // one else can write to.
    ::unlinkat(dir_fd, name, 0);
    int fd = -1;
    do {
        fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    const int saved = errno;
    ::close(dir_fd);
    errno = saved;
    return fd;
}

bool PrivateTempFolder::write_file(const std::filesystem::path& relative,
                                   std::string_view bytes) const {
    const int fd = create_file(relative);
    if (fd < 0)
        return false;
    const bool written = write_all(fd, bytes);
    if (::close(fd) == 0 && written)
        return true;
    remove(relative);
    return false;
}

void PrivateTempFolder::empty_folder(const std::filesystem::path& relative) const {
    const int fd = open_folder(relative, false);
    if (fd < 0)
        return;
    empty_at(fd, 0);
    ::close(fd);
}

void PrivateTempFolder::remove(const std::filesystem::path& relative) const {
    const std::vector<std::string> parts = plain_components(relative);
    if (parts.empty())
        return;
    const int dir_fd = open_folder(relative.parent_path(), false);
    if (dir_fd < 0)
        return;
    remove_at(dir_fd, parts.back().c_str(), 0);
    ::close(dir_fd);
}

} // namespace quill
