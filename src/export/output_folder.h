#pragma once

#include "engine/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The folder an export writes into, held open by descriptor. It is made and opened without
// following a symbolic link at its name, and every file of the export is made relative to the
// descriptor, so that a link planted at the folder's name, or swapped in while the export runs,
// never sends a file elsewhere.
//
// A file is written under a hidden name of its own first (a partial file, locked for as long as
// its writer lives) and put under its final name by a rename that never replaces anything: an
// export that is killed, or that runs out of space, never leaves half a file under a final name.
// The partial files that a killed run left behind are cleared when the next export opens the
// folder; those of a run still alive are kept (their lock is held).
namespace quill {

// What a partial file or folder is named: PARTIAL_PREFIX, 16 hexadecimal digits, PARTIAL_SUFFIX.
inline constexpr std::string_view PARTIAL_PREFIX = ".quillomarent-";
inline constexpr std::string_view PARTIAL_SUFFIX = ".part";

// True for a name of the partial-file pattern above.
bool is_partial_name(std::string_view name);

// The names in the folder open at `dir_fd`, "." and ".." left out; the descriptor stays open.
std::vector<std::string> folder_entry_names(int dir_fd);

// The final names a file may take, by number: the first free one is used.
using NumberedName = std::function<std::string(std::uint64_t n)>;

class OutputFolder {
  public:
    // Opens the folder at `path`, made first (mode 0777 less the umask) when `make` is set and it
    // is missing; its parent must exist. A symbolic link at the folder's own name is refused
    // ("is a symbolic link, not a folder"), as is anything else that is not a folder. Clears the
    // partial files that killed runs left in it. The error on failure; `error_number` then
    // holds the errno.
    static Result<std::unique_ptr<OutputFolder>> open(const std::filesystem::path& path, bool make,
                                                      int* error_number = nullptr);
    ~OutputFolder();
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    int fd() const { return m_fd; }
    const std::filesystem::path& path() const { return m_path; }
    // Whether the folder holds an entry of that name (a link counts; nothing is followed).
    bool taken(const std::string& name) const;

  private:
    OutputFolder(std::filesystem::path path, int fd) : m_path(std::move(path)), m_fd(fd) {}
    std::filesystem::path m_path;
    int m_fd;
};

// Where a save in `format` writes below the user's `destination`: the destination is made as
// the user named it (with its parents), the format's folder below it ("Recoverd_As_EML", ...)
// only as a real folder, never through a symbolic link at its name. The format folder's path,
// or the error. Both front ends make their output folders here.
Result<std::filesystem::path> make_format_folder(const std::filesystem::path& destination,
                                                 int format);

class PartialFolder;

// A file being written under a partial name in a folder open at `dir_fd`, locked while it
// lives. Removed when it goes without having been published.
class PartialFile {
  public:
    // Null with errno set when no file can be made.
    static std::unique_ptr<PartialFile> create(int dir_fd);
    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    int fd() const { return m_fd; }
    const std::string& name() const { return m_name; }

    // Puts the file under the first of names(first), names(first + 1), ... that is free when
    // renamed to (never replacing a file another writer put there meanwhile), then closes it.
    // The final name, or the error (the partial file then stays, to be removed by the
    // destructor).
    Result<std::string> publish(const NumberedName& names, std::uint64_t first);
    // Puts the file under `name` only when that is free.
    Status publish_as(const std::string& name);

  private:
    friend Result<std::string> publish_pair(PartialFile&, PartialFolder*, const NumberedName&,
                                            const NumberedName&, std::uint64_t);
    PartialFile(int dir_fd, int fd, std::string name)
        : m_dir_fd(dir_fd), m_fd(fd), m_name(std::move(name)) {}
    Status close_published(const std::string& final_name);
    int m_dir_fd;
    int m_fd;
    std::string m_name;
    bool m_published = false;
};

// A folder being filled under a partial name (an RTF message's attachments), locked while it
// lives; removed with what it holds when it goes without having been published.
class PartialFolder {
  public:
    static std::unique_ptr<PartialFolder> create(int dir_fd);
    ~PartialFolder();
    PartialFolder(const PartialFolder&) = delete;
    PartialFolder& operator=(const PartialFolder&) = delete;

    int fd() const { return m_fd; }
    const std::string& name() const { return m_name; }

  private:
    friend Result<std::string> publish_pair(PartialFile&, PartialFolder*, const NumberedName&,
                                            const NumberedName&, std::uint64_t);
    PartialFolder(int dir_fd, int fd, std::string name)
        : m_dir_fd(dir_fd), m_fd(fd), m_name(std::move(name)) {}
    int m_dir_fd;
    int m_fd;
    std::string m_name;
    bool m_published = false;
};

// Puts a file and the folder that belongs to it (none when `folder` is null) under ONE number:
// the first n from `first` at which neither file_names(n) nor folder_names(n) is taken. The
// folder goes into place first, the file last, so that a file under its final name always has
// its whole folder beside it. The file's final name, or the error when neither can be put in
// place.
Result<std::string> publish_pair(PartialFile& file, PartialFolder* folder,
                                 const NumberedName& file_names, const NumberedName& folder_names,
                                 std::uint64_t first);

// Removes the partial files and folders in the folder open at `dir_fd` whose writer is gone (no
// lock held on them) and that belong to this user: regular files and folders only, never a
// link, never followed. The number removed.
std::size_t clear_dead_partials(int dir_fd);

} // namespace quill
