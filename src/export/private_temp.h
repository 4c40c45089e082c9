#pragma once

#include "engine/result.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>

// The one place where the program keeps temporary copies of mail: a folder of its own per run,
// readable by its user alone, removed when the run ends and, after a crash, by the next run of
// the same user.
namespace quill {

// Inside the private folder: the preview's files and the exports' temporary messages and
// scratch store.
inline constexpr std::string_view TEMP_WORK_FOLDER = "InfoTemp";
// The lock file inside a private folder, held by the run that owns the folder.
inline constexpr std::string_view TEMP_LOCK_NAME = ".lock";

class PrivateTempFolder {
  public:
    struct Options {
        // Where the folder is made; empty: $TMPDIR when it names an absolute path, else /tmp.
        std::filesystem::path base;
        // The user the folder belongs to; folders of other users are never touched.
        uid_t owner = ::getuid();
        // A folder that no run holds is left by a crash only once it is older than this: a run
        // that has just made its folder has not locked it yet.
        std::chrono::seconds grace{60};
    };

    // Sweeps the folders that crashed runs of the same user left below the base, then makes a
    // new folder (mkdtemp, 0700) and locks it for this run. The error (Io) on failure.
    static Result<std::unique_ptr<PrivateTempFolder>> create(const Options& options);
    static Result<std::unique_ptr<PrivateTempFolder>> create() { return create(Options{}); }

    // Removes the folder and everything in it (links are removed, never followed).
    ~PrivateTempFolder();
    PrivateTempFolder(const PrivateTempFolder&) = delete;
    PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // path() / relative.
    std::filesystem::path operator/(const std::filesystem::path& relative) const {
        return m_path / relative;
    }

    // Every operation below takes a path relative to the folder, made of plain names (no "..",
    // no "."); no component of it is ever followed when it is a symbolic link.

    // Makes the folder and its parents inside ours (0700) where missing. False with errno set
    // when a component cannot be made or is not a folder.
    bool make_folder(const std::filesystem::path& relative) const;
    // Creates a new, empty file (0600, O_EXCL, O_NOFOLLOW), its parent folders made as needed;
    // a file or link of that name left by an earlier use is removed first. The open descriptor
    // (write-only, close-on-exec; the caller closes it), or -1 with errno set.
    int create_file(const std::filesystem::path& relative) const;
    // create_file and the bytes written into it. False when either fails; then no file is left.
    bool write_file(const std::filesystem::path& relative, std::string_view bytes) const;
    // Removes everything inside the folder at `relative`; the folder itself stays.
    void empty_folder(const std::filesystem::path& relative) const;
    // Removes the file, link or folder tree at `relative`. Missing is fine.
    void remove(const std::filesystem::path& relative) const;

    // The name every private folder of `owner` starts with below the base.
    static std::string name_prefix(uid_t owner);
    // The base of Options{} as given or defaulted.
    static std::filesystem::path base_folder(const Options& options);
    // Removes the folders below the base that runs of the owner left and no run holds any more;
    // the count removed. Folders of other users, links and folders in use are left alone.
    static std::size_t sweep_stale(const Options& options);

  private:
    PrivateTempFolder(std::filesystem::path path, int dir_fd, int lock_fd);
    // An open descriptor of the folder at `relative` (made when `make` is set), or -1.
    int open_folder(const std::filesystem::path& relative, bool make) const;

    std::filesystem::path m_path;
    int m_dir_fd = -1;
    int m_lock_fd = -1;
};

} // namespace quill
