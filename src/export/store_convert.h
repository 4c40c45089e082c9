#pragma once

#include "engine/progress_sink.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The conversion of a whole Outlook Express store folder (a Store Root: Folders.dbx and one
// message store per folder) in one go, into one PST, an mbox tree, a Maildir++ tree or EML
// folders, keeping the folder tree, with a report of what was recovered from where.
namespace quill {

enum class ConvertFormat { Pst, Mbox, Maildir, Eml };
// Auto: Standard, and Advanced for a file whose reading reports damage.
enum class ConvertMode { Auto, Standard, Advanced, Raw };

// "pst", "mbox", "maildir", "eml"; "auto", "standard", "advanced", "raw".
const char* convert_format_name(ConvertFormat format);
std::optional<ConvertFormat> convert_format_from_name(std::string_view name);
const char* convert_mode_name(ConvertMode mode);
std::optional<ConvertMode> convert_mode_from_name(std::string_view name);

// The subfolder that takes the deleted messages Advanced finds in a folder.
inline constexpr const char* CONVERT_DELETED_FOLDER_NAME = "Recovered deleted";
// Folder names in the output hold at most this many bytes, so that a deep tree still fits the
// file system's path length.
inline constexpr std::size_t CONVERT_NAME_MAX_BYTES = 120;
inline constexpr const char* CONVERT_REPORT_HTML = "report.html";
inline constexpr const char* CONVERT_REPORT_JSON = "report.json";

// One folder of the output tree, parents before their children.
struct PlannedFolder {
    std::string name;         // the folder's name as the store gives it (UTF-8)
    std::string out_name;     // its name in the output: safe as a file name, unique among siblings
    std::string file;         // its message store in the Store Root; empty for a container
    std::string file_problem; // why `file` is not read (not a plain file of the Store Root)
    int parent = -1;          // index of the parent in the plan; -1 at the top of the output
    bool listed = true;       // named by Folders.dbx (false: a file found beside it)
    bool deleted_of = false;  // the "Recovered deleted" folder of its parent
};

struct StorePlan {
    std::vector<PlannedFolder> folders;
    // Why Folders.dbx was not used, so that every file is taken at the top; empty when it was.
    std::string folder_list_problem;
    std::string error; // the Store Root cannot be read at all
};

// The folder tree of the Store Root at `root` for `format`: the folders Folders.dbx lists (read
// only; those below the top, within the depth a store allows, without cycles; the "Local
// Folders" level left out, so that Inbox is at the top), then the .dbx files it does not name,
// named after their files. With `include_deleted`, each folder with a file gets a
// "Recovered deleted" child first. Names are made safe and unique among siblings without regard
// to ASCII case (for mbox, a name and its ".sbd" folder both; for Maildir++, without dots).
StorePlan plan_store_folders(const std::filesystem::path& root, ConvertFormat format,
                             bool include_deleted);

// What became of one folder.
struct ConvertFolderReport {
    std::string path; // the output path of names, joined by "/"
    std::string name; // the folder's name in the store
    std::string file; // its message store; empty for a container
    bool listed = true;
    bool deleted_folder = false; // the "Recovered deleted" folder of the folder before it
    std::string mode;            // the mode its messages were recovered in; empty: none read
    std::size_t found = 0;       // messages found (for a "Recovered deleted" folder, deleted ones)
    std::size_t saved = 0;
    std::size_t incomplete = 0; // of those saved
    std::size_t deleted = 0;    // deleted messages Advanced found in the folder's file
    std::size_t not_written = 0;
    std::size_t damage = 0;                  // damage the reading found
    std::vector<std::string> damage_reasons; // the first few, short English texts
    std::string error;                       // why the folder could not be read or written
    double seconds = 0;
};

struct ConvertOptions {
    std::filesystem::path root;
    // Where the output goes: a new folder "Recoverd_Store_As_<FORMAT>" (numbered when taken) is
    // made in it, holding the output and the report.
    std::filesystem::path destination;
    ConvertFormat format = ConvertFormat::Eml;
    ConvertMode mode = ConvertMode::Auto;
    bool include_deleted = false;
};

struct ConvertReport {
    std::filesystem::path root;
    ConvertFormat format = ConvertFormat::Eml;
    ConvertMode mode = ConvertMode::Auto;
    bool include_deleted = false;
    std::filesystem::path folder; // the new folder made in the destination
    std::filesystem::path output; // the PST file, or the top folder of the tree
    std::string folder_list_problem;
    std::vector<ConvertFolderReport> folders;
    bool completed = true; // false: the output as a whole could not be made
    bool stopped = false;  // cancelled before every folder was done
    std::string error;
    double seconds = 0;

    std::size_t requested() const;
    std::size_t saved() const;
    std::size_t incomplete() const;
    std::size_t failed_folders() const; // folders with an error
    // 0 every message written and every folder read, 3 some written and some not (or a folder
    // not read), 1 none written while some were found, or no output made.
    int exit_status() const;
    // "wrote 112 of 160 messages in 12 folders; 3 of them incomplete; 2 folders failed"
    std::string summary_line() const;
};

// Hears of the conversion as it goes, on its thread.
class ConvertObserver {
  public:
    virtual ~ConvertObserver() = default;
    // Folder `index` of `count` begins (counted without the "Recovered deleted" folders, which
    // come with their folders); `path` as in the report.
    virtual void folder_started(std::size_t index, std::size_t count, const std::string& path) {
        (void)index;
        (void)count;
        (void)path;
    }
    virtual void folder_finished(const ConvertFolderReport& folder) { (void)folder; }
    // The progress of the reading and writing within a folder; null for none.
    virtual ProgressSink* progress() { return nullptr; }
};

// Converts the Store Root of `options`. `running` is the cancel flag: true while the work may go
// on; another thread clears it to stop (looked at between messages and scan positions). The
// report files are written beside the output whatever became of it, once its folder exists.
ConvertReport convert_store_root(const ConvertOptions& options, std::atomic<bool>& running,
                                 ConvertObserver* observer = nullptr);

// The report's two files as text: JSON, and an HTML page with an inline SVG chart of messages
// per folder (no script, nothing loaded); every text from a store or a message is escaped.
std::string convert_report_json(const ConvertReport& report);
std::string convert_report_html(const ConvertReport& report);

} // namespace quill
