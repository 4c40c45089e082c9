#include "export/output_folder.h"

#include "engine/file_ops.h"
#include "export/output_format.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quill {

namespace {

// Attempts at a fresh random name before giving up; a clash is all but impossible.
constexpr int NAME_ATTEMPTS = 100;
constexpr std::size_t PARTIAL_HEX_DIGITS = 16;
// How many numbers a publication tries past the first: far more than a folder holds, a bound
// against a loop without end all the same.
constexpr std::uint64_t MAX_NUMBERS_TRIED = 100'000'000;

std::string random_partial_name() {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
        std::random_device random;
        value = (static_cast<std::uint64_t>(random()) << 32) ^ random();
    }
    char hex[PARTIAL_HEX_DIGITS + 1];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(value));
    return std::string(PARTIAL_PREFIX) + hex + std::string(PARTIAL_SUFFIX);
}

bool entry_exists(int dir_fd, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Removes the files directly inside the folder open at `fd` (a partial folder holds files
// only; anything else in it stays, and then so does the folder).
void remove_files_in(int fd) {
    for (const std::string& name : folder_entry_names(fd))
        ::unlinkat(fd, name.c_str(), 0);
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string error_text(int error) {
    return std::strerror(error);
}

Error errno_error(int error) {
    return Error{code_of_errno(error), std::nullopt, error_text(error)};
}

} // namespace

std::vector<std::string> folder_entry_names(int dir_fd) {
    std::vector<std::string> names;
    const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return names;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return names;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

bool is_partial_name(std::string_view name) {
    if (name.size() != PARTIAL_PREFIX.size() + PARTIAL_HEX_DIGITS + PARTIAL_SUFFIX.size() ||
        !name.starts_with(PARTIAL_PREFIX) || !name.ends_with(PARTIAL_SUFFIX))
        return false;
    for (char c : name.substr(PARTIAL_PREFIX.size(), PARTIAL_HEX_DIGITS)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::size_t clear_dead_partials(int dir_fd) {
    std::size_t removed = 0;
    const uid_t me = ::geteuid();
    for (const std::string& name : folder_entry_names(dir_fd)) {
        if (!is_partial_name(name))
            continue;
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != me ||
            !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
            continue;
        const bool folder = S_ISDIR(st.st_mode);
        const int fd =
            ::openat(dir_fd, name.c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
        if (fd < 0)
            continue;
        struct stat opened {};
        // The writer of a partial file holds its lock for as long as it lives.
        if (::fstat(fd, &opened) != 0 || !same_file(st, opened) ||
            ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        // The name must still be the entry locked (nothing renamed in meanwhile).
        struct stat again {};
        if (::fstatat(dir_fd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(again, opened)) {
            if (folder)
                remove_files_in(fd);
            if (::unlinkat(dir_fd, name.c_str(), folder ? AT_REMOVEDIR : 0) == 0)
                ++removed;
        }
        ::close(fd);
    }
    return removed;
}

// ---- OutputFolder

Result<std::filesystem::path> make_format_folder(const std::filesystem::path& destination,
                                                 int format) {
    const std::filesystem::path folder = destination / output_folder_name(format);
    std::error_code ignored; // a destination that cannot be made fails in open() below
    std::filesystem::create_directories(destination, ignored);
    if (auto opened = OutputFolder::open(folder, true); !opened)
        return opened.error();
    return folder;
}

Result<std::unique_ptr<OutputFolder>> OutputFolder::open(const std::filesystem::path& given,
                                                         bool make, int* error_number) {
    const std::filesystem::path path = given.has_filename() ? given : given.parent_path();
    const auto fail = [&](int number, const std::string& why) -> Error {
        if (error_number)
            *error_number = number;
        return Error{number == EINVAL ? ErrorCode::BadName : code_of_errno(number), std::nullopt,
                     "cannot use the output folder " + path.string() + ": " + why};
    };
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..")
        return fail(EINVAL, "not a folder name");
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
    const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0)
        return fail(errno, error_text(errno));
    if (make && ::mkdirat(parent_fd, name.c_str(), 0777) != 0 && errno != EEXIST) {
        const int saved = errno;
        ::close(parent_fd);
        return fail(saved, error_text(saved));
    }
    const int fd =
        ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int saved = errno;
    struct stat st {};
    const bool link = fd < 0 && ::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISLNK(st.st_mode);
    ::close(parent_fd);
    if (fd < 0) {
        if (link)
            return fail(ELOOP,
                        "it is a symbolic link, not a folder; nothing is written through it");
        return fail(saved, error_text(saved));
    }
    clear_dead_partials(fd);
    return std::unique_ptr<OutputFolder>(new OutputFolder(path, fd));
}

OutputFolder::~OutputFolder() {
    ::close(m_fd);
}

bool OutputFolder::taken(const std::string& name) const {
    return entry_exists(m_fd, name);
}

// ---- PartialFile

namespace {

// Whether `name` in the folder is still the file or folder open as `fd`. Between the making of
// a partial entry and its lock, the clearing of another run may take it for a dead one, lock it,
// remove it and let go; the lock taken afterwards then holds an entry without a name, whose
// rename would fail, and the maker starts again under a new name instead.
bool still_named(int dir_fd, const std::string& name, int fd) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 &&
           ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(held, named);
}

} // namespace

std::unique_ptr<PartialFile> PartialFile::create(int dir_fd) {
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        std::string name = random_partial_name();
        int fd = -1;
        do {
            fd = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0644);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return nullptr;
        }
        // Taken by the clearing of another run before it could be locked: that run removes it,
        // or has removed it already.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !still_named(dir_fd, name, fd)) {
            ::close(fd);
            continue;
        }
        return std::unique_ptr<PartialFile>(new PartialFile(dir_fd, fd, std::move(name)));
    }
    errno = EEXIST;
    return nullptr;
}

PartialFile::~PartialFile() {
    if (m_published)
        return;
    // Removed while still locked, so that no clearing run can take it for another's.
    ::unlinkat(m_dir_fd, m_name.c_str(), 0);
    ::close(m_fd);
}

Status PartialFile::close_published(const std::string& final_name) {
    m_published = true;
    if (::close(m_fd) == 0)
        return ok_status();
    // The last bytes did not reach the file: it goes again.
    const Error error = errno_error(errno);
    ::unlinkat(m_dir_fd, final_name.c_str(), 0);
    return error;
}

Result<std::string> PartialFile::publish(const NumberedName& names, std::uint64_t first) {
    for (std::uint64_t n = first; n - first < MAX_NUMBERS_TRIED; ++n) {
        std::string name = names(n);
        if (rename_no_replace(m_dir_fd, m_name, name)) {
            if (Status closed = close_published(name); !closed)
                return closed.error();
            return name;
        }
        if (errno != EEXIST)
            return errno_error(errno);
    }
    return Error{ErrorCode::Exists, std::nullopt, "no free file name"};
}

Status PartialFile::publish_as(const std::string& name) {
    if (!rename_no_replace(m_dir_fd, m_name, name))
        return errno_error(errno);
    return close_published(name);
}

// ---- PartialFolder

std::unique_ptr<PartialFolder> PartialFolder::create(int dir_fd) {
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        std::string name = random_partial_name();
        if (::mkdirat(dir_fd, name.c_str(), 0777) != 0) {
            if (errno == EEXIST)
                continue;
            return nullptr;
        }
        const int fd =
            ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !still_named(dir_fd, name, fd)) {
            ::close(fd);
            continue;
        }
        return std::unique_ptr<PartialFolder>(new PartialFolder(dir_fd, fd, std::move(name)));
    }
    errno = EEXIST;
    return nullptr;
}

PartialFolder::~PartialFolder() {
    if (!m_published) {
        remove_files_in(m_fd);
        ::unlinkat(m_dir_fd, m_name.c_str(), AT_REMOVEDIR);
    }
    ::close(m_fd);
}

Result<std::string> publish_pair(PartialFile& file, PartialFolder* folder,
                                 const NumberedName& file_names, const NumberedName& folder_names,
                                 std::uint64_t first) {
    const int dir_fd = file.m_dir_fd;
    for (std::uint64_t n = first; n - first < MAX_NUMBERS_TRIED; ++n) {
        const std::string file_name = file_names(n);
        const std::string folder_name = folder_names(n);
        // A number whose folder is there belongs to another message, with or without its file.
        if (entry_exists(dir_fd, file_name) || entry_exists(dir_fd, folder_name))
            continue;
        if (folder && !rename_no_replace(dir_fd, folder->m_name, folder_name)) {
            if (errno == EEXIST)
                continue;
            return errno_error(errno);
        }
        if (rename_no_replace(dir_fd, file.m_name, file_name)) {
            if (folder) {
                folder->m_name = folder_name;
                folder->m_published = true;
            }
            if (Status closed = file.close_published(file_name); !closed)
                return closed.error();
            return file_name;
        }
        const int saved = errno;
        // The number was taken by another writer's file meanwhile: the folder goes back.
        if (folder && !rename_no_replace(dir_fd, folder_name, folder->m_name)) {
            folder->m_name = folder_name;
            folder->m_published = true;
            return Error{ErrorCode::Io, std::nullopt,
                         "cannot take the attachment folder back: " + error_text(errno)};
        }
        if (saved != EEXIST)
            return errno_error(saved);
    }
    return Error{ErrorCode::Exists, std::nullopt, "no free file name"};
}

} // namespace quill
