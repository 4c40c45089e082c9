/*
 * Converts a folder of Outlook Express .dbx stores into one new output tree as EML folders, mbox
 * files, Maildir++ or a single PST. plan_store_folders first builds a flat StorePlan with parents
 * before children: the folders the store's folder list names, in the store's order, then any loose
 * .dbx files it does not name, each with an output name unique among its siblings.
 * convert_store_root makes a fresh numbered folder in the destination and picks a TreeWriter for
 * the format. For each planned folder it lists the file in the chosen mode and writes the rows
 * through the tree; when deleted mail is asked for, it also writes that mail into the "deleted"
 * child that directly follows the folder in the plan. After all folders, it calls the tree's
 * finish once and writes a JSON and an HTML report into the new folder.
 */
#include "export/store_convert.h"

#include "engine/dbx_layout.h"
#include "engine/dbx_store_edit.h"
#include "engine/fd_write.h"
#include "engine/utf8.h"
#include "export/collected_rows.h"
#include "export/eml_writer.h"
#include "export/library/object_library.h"
#include "export/library_exports.h"
#include "export/mbox_writer.h"
#include "export/output_folder.h"
#include "export/private_temp.h"
#include "export/row_visit.h"
#include "export/safe_name.h"
#include "export/store_namespace.h"
#include "headers/charset.h"
#include "recovery/listing.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace quill {

namespace fs = std::filesystem;

namespace {

// Only the bytes A to Z change; bytes of multi-byte UTF-8 characters are left as they are. So
// "INBOX" and "inbox" compare equal, but "Ä" and "ä" do not.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// `text` cut to at most `bytes` bytes at a character boundary.
std::string cut_utf8(std::string text, std::size_t bytes) {
    // utf8_prefix yields a prefix of `text`, so shrinking `text` to that prefix's length keeps
    // exactly those bytes without copying.
    text.resize(utf8_prefix(text, bytes).size());
    return text;
}

// The base of a folder's output name: safe as a file name, short enough for a deep tree, and
// for Maildir++ free of the dot that separates its levels.
std::string base_out_name(const std::string& name, ConvertFormat format) {
    // "Folder" is the fallback for a name that cleans to nothing, such as "..." or a name made
    // only of control characters.
    std::string safe = make_safe_file_name(name, "Folder");
    // MaildirTree::dir_name joins levels with '.', so a dot inside one name would split it into
    // two levels: "Work.2020" becomes "Work_2020".
    if (format == ConvertFormat::Maildir)
        std::replace(safe.begin(), safe.end(), '.', '_');
    // The cut keeps whole characters, so a multi-byte character at the limit is dropped entirely
    // rather than split.
    safe = cut_utf8(std::move(safe), CONVERT_NAME_MAX_BYTES);
    // Trailing dots or blanks may come back from the cut.
    while (!safe.empty() && (safe.back() == '.' || safe.back() == ' '))
        safe.pop_back();
    // Trimming can empty a name made only of dots and blanks within the limit, hence the second
    // fallback.
    return safe.empty() ? std::string("Folder") : safe;
}

// The names taken among the children of one parent, and where numbering of each base goes on
// from, so that ten thousand folders of one name cost ten thousand steps.
struct SiblingNames {
    // Names are stored lowered, so two siblings that differ only in ASCII case still get different
    // output names.
    std::unordered_set<std::string> taken; // ASCII-lowered
    // Keyed by the lowered base name, this holds the number to resume from, so the loop in take
    // does not start again at 1.
    std::unordered_map<std::string, unsigned> next;

    // Two siblings both named "Inbox" trace as follows. The first call tries n = 1, takes "Inbox"
    // and stores next["inbox"] = 2. The second call starts at n = 2 and returns "Inbox (2)". For
    // mbox, "name.sbd" is reserved along with each name and checked for each candidate. A sibling
    // called "X.sbd" therefore can never be the same path as X's subfolder container, and the
    // other way round.
    std::string take(const std::string& base, ConvertFormat format) {
        const std::string key = ascii_lower(base);
        // `next[key]` is read only after count confirms the key exists, so the read does not
        // insert a zero entry.
        unsigned n = next.count(key) ? next[key] : 1;
        for (;; ++n) {
            const std::string candidate = numbered_file_name(base, n);
            const std::string lowered = ascii_lower(candidate);
            // A candidate may already be taken by a sibling whose own base produced that text, for
            // example a folder actually named "Inbox (2)". In that case the loop simply moves on
            // to the next number.
            if (taken.count(lowered) ||
                (format == ConvertFormat::Mbox && taken.count(lowered + ".sbd")))
                continue;
            taken.insert(lowered);
            if (format == ConvertFormat::Mbox)
                taken.insert(lowered + ".sbd");
            next[key] = n + 1;
            return candidate;
        }
    }
};

// The size must exceed 4, so a bare ".dbx" is not treated as a store file; the comparison ignores
// ASCII case.
bool ends_with_dbx(const std::string& name) {
    return name.size() > 4 && ascii_lower(name.substr(name.size() - 4)) == ".dbx";
}

// The regular .dbx files at the top of the folder open at `dir_fd`, in byte order of their
// names, but for the folder list, editors' working copies and partial files.
std::vector<std::string> store_files_at(int dir_fd) {
    std::vector<std::string> files;
    for (const std::string& name : folder_entry_names(dir_fd)) {
        // The folder list is compared without ASCII case, so "FOLDERS.DBX" is skipped as well.
        if (!ends_with_dbx(name) || ascii_lower(name) == ascii_lower(DBX_FOLDER_LIST_FILE_NAME) ||
            dbx_is_working_copy_name(name) || is_partial_name(name))
            continue;
        // The stat is zero-initialized so st_mode holds no stale bits if fstatat fails.
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW means a link or directory whose name ends in .dbx is skipped; so is
        // an entry that fstatat cannot stat.
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            files.push_back(name);
    }
    // Byte order makes the unlisted files come out in the same order on every run, whatever order
    // the directory returns them in.
    std::sort(files.begin(), files.end());
    return files;
}

// Appends PlannedFolder entries to the plan and names each among its parent's children. m_names
// holds one SiblingNames per parent index, with -1 standing for the top level.
class PlanBuilder {
  public:
    PlanBuilder(StorePlan& plan, ConvertFormat format, bool include_deleted)
        : m_plan(plan), m_format(format), m_include_deleted(include_deleted) {}

    // Returns the new folder's index in plan.folders. When deleted mail is wanted and the folder
    // has a readable file, its "deleted" child is pushed right after it at index + 1, and
    // convert_store_root relies on that position. The child's name is taken before any real child
    // of the folder exists. A real subfolder with the same name therefore gets " (2)" rather than
    // the deleted one.
    int add(int parent, std::string name, std::string file, std::string problem, bool listed) {
        PlannedFolder folder;
        folder.out_name = m_names[parent].take(base_out_name(name, m_format), m_format);
        folder.name = std::move(name);
        folder.file = std::move(file);
        folder.file_problem = std::move(problem);
        folder.parent = parent;
        folder.listed = listed;
        // A folder with no file, or with a file that has a problem, has nothing to recover deleted
        // mail from, so it gets no deleted child.
        const bool has_file = !folder.file.empty() && folder.file_problem.empty();
        m_plan.folders.push_back(std::move(folder));
        // The index is read after the push, so it is the position of the folder just added and not
        // of its deleted child.
        const int index = static_cast<int>(m_plan.folders.size()) - 1;
        if (has_file && m_include_deleted) {
            PlannedFolder deleted;
            deleted.name = CONVERT_DELETED_FOLDER_NAME;
            // The deleted folder's fixed name is taken as it stands, without base_out_name.
            deleted.out_name = m_names[index].take(deleted.name, m_format);
            deleted.parent = index;
            deleted.listed = false;
            deleted.deleted_of = true;
            m_plan.folders.push_back(std::move(deleted));
        }
        return index;
    }

  private:
    StorePlan& m_plan;
    ConvertFormat m_format;
    bool m_include_deleted;
    // operator[] creates the SiblingNames for a parent the first time one of its children is
    // added.
    std::unordered_map<int, SiblingNames> m_names;
};

} // namespace

// Eml and any value outside the four enumerators both fall through to "eml".
const char* convert_format_name(ConvertFormat format) {
    switch (format) {
    case ConvertFormat::Pst:
        return "pst";
    case ConvertFormat::Mbox:
        return "mbox";
    case ConvertFormat::Maildir:
        return "maildir";
    case ConvertFormat::Eml:
        break;
    }
    return "eml";
}

// The match is exact and case-sensitive, so "PST" gives nullopt; it is the inverse of
// convert_format_name.
std::optional<ConvertFormat> convert_format_from_name(std::string_view name) {
    for (ConvertFormat f :
         {ConvertFormat::Pst, ConvertFormat::Mbox, ConvertFormat::Maildir, ConvertFormat::Eml}) {
        if (name == convert_format_name(f))
            return f;
    }
    return std::nullopt;
}

// Auto, and any value outside the enumerators, fall through to "auto".
const char* convert_mode_name(ConvertMode mode) {
    switch (mode) {
    case ConvertMode::Standard:
        return "standard";
    case ConvertMode::Advanced:
        return "advanced";
    case ConvertMode::Raw:
        return "raw";
    case ConvertMode::Auto:
        break;
    }
    return "auto";
}

// As with the formats, the match is exact and case-sensitive.
std::optional<ConvertMode> convert_mode_from_name(std::string_view name) {
    for (ConvertMode m :
         {ConvertMode::Auto, ConvertMode::Standard, ConvertMode::Advanced, ConvertMode::Raw}) {
        if (name == convert_mode_name(m))
            return m;
    }
    return std::nullopt;
}

// If `root` cannot be opened, only plan.error is set and no folders are planned. If the folder
// list cannot be read, its problem goes to folder_list_problem, and the loose .dbx files are still
// planned as unlisted top-level folders.
StorePlan plan_store_folders(const fs::path& root, ConvertFormat format, bool include_deleted) {
    StorePlan plan;
    const int dir_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        plan.error = "cannot open " + root.string() + ": " + std::strerror(errno);
        return plan;
    }
    // The names are read before the directory descriptor is closed; later steps use only the
    // names.
    const std::vector<std::string> files = store_files_at(dir_fd);
    ::close(dir_fd);

    PlanBuilder builder(plan, format, include_deleted);
    // Files that listed folders claim are recorded here so that the loop at the end does not plan
    // them a second time.
    std::unordered_set<std::string> named; // ASCII-lowered files the listed folders take
    StoreNamespace store(root);
    // When the namespace cannot be initialized, its error detail becomes the folder list problem
    // and the walk below is skipped.
    if (Status read = store.initialize(); !read) {
        const Error& error = read.error();
        plan.folder_list_problem = error.detail;
    } else if (store.is_new_store()) {
        plan.folder_list_problem = "the folder holds no Folders.dbx";
    } else {
        // Depth first, parents before children, in the store's order. The namespace lists only
        // folders whose parents lead to the top without a cycle, within its depth limit; the
        // walk is bounded by the records all the same.
        struct Pending {
            // The folder record's id in the store.
            std::uint32_t id;
            // The plan index of the folder it goes under, or -1 for the top level.
            int parent;
        };
        std::vector<Pending> stack;
        // Each id is planned once even if the records list it under more than one parent.
        std::unordered_set<std::uint32_t> seen;
        // Children are pushed in reverse so that popping the stack yields them in the store's
        // order.
        auto push_children = [&](std::uint32_t id, int parent) {
            const std::vector<std::uint32_t> children = store.sub_folders(id);
            for (auto it = children.rbegin(); it != children.rend(); ++it)
                stack.push_back({*it, parent});
        };
        // Runs the walk from the folders on the stack, emptied before the next top folder so
        // that the order stays the store's.
        auto walk = [&] {
            while (!stack.empty()) {
                const Pending p = stack.back();
                stack.pop_back();
                const DbxFolderRecord* c = store.find(p.id);
                // An id with no record, or one already planned, is dropped together with
                // everything below it on this path.
                if (!c || !seen.insert(p.id).second)
                    continue;
                std::string problem;
                // An empty file name marks a container folder with no store file of its own. A
                // file with a problem is kept on the folder as its file_problem and is not added
                // to `named`.
                if (!c->file_name.empty()) {
                    if (auto why = store.file_problem(p.id))
                        problem = *why;
                    else
                        named.insert(ascii_lower(c->file_name));
                }
                // Folder names in the store are Windows-1252, so they are converted to UTF-8
                // before they become output names.
                const int index = builder.add(p.parent, utf8_from_windows1252(c->name),
                                              c->file_name, problem, true);
                // Children go under the plan index just returned, not under the store id.
                push_children(p.id, index);
            }
        };
        for (std::uint32_t top : store.sub_folders(DBX_FOLDER_TOP_ID)) {
            const DbxFolderRecord* r = store.find(top);
            // "Local Folders" holds the local folders; its level is left out.
            if (r && r->file_name.empty() && r->source == DBX_SOURCE_LOCAL &&
                seen.insert(top).second)
                push_children(top, -1);
            else
                stack.push_back({top, -1});
            // Running the walk after each top folder keeps each top folder's whole subtree
            // together, in the store's order.
            walk();
        }
    }
    for (const std::string& file : files) {
        if (named.count(ascii_lower(file)))
            continue;
        // ends_with_dbx guaranteed more than 4 bytes, so dropping ".dbx" leaves a non-empty stem
        // such as "Inbox" from "Inbox.dbx".
        const std::string stem = file.substr(0, file.size() - 4);
        builder.add(-1, utf8_from_windows1252(stem), file, {}, false);
    }
    return plan;
}

// ---- Report totals -----------------------------------------------------------------------------

std::size_t ConvertReport::requested() const {
    // Every message asked for is either saved or counted as not written, so their sum is the total
    // requested.
    std::size_t n = 0;
    for (const ConvertFolderReport& f : folders)
        n += f.saved + f.not_written;
    return n;
}

std::size_t ConvertReport::saved() const {
    std::size_t n = 0;
    for (const ConvertFolderReport& f : folders)
        n += f.saved;
    return n;
}

std::size_t ConvertReport::incomplete() const {
    std::size_t n = 0;
    for (const ConvertFolderReport& f : folders)
        n += f.incomplete;
    return n;
}

std::size_t ConvertReport::failed_folders() const {
    std::size_t n = 0;
    for (const ConvertFolderReport& f : folders)
        n += f.error.empty() ? 0 : 1;
    return n;
}

// The checks run in order. First, not completed with nothing saved gives 1. Second, 0 needs
// completion, no stop, every requested message saved and no failed folder; a completed run over
// empty stores, 0 of 0, also gives 0. Third, nothing saved out of something requested gives 1.
// Anything else gives 3. For example, a completed run saving 7 of 10 gives 3, and so does an
// incomplete run that saved 5.
int ConvertReport::exit_status() const {
    if (!completed && saved() == 0)
        return 1;
    if (completed && !stopped && saved() == requested() && failed_folders() == 0)
        return 0;
    if (saved() == 0 && requested() > 0)
        return 1;
    return 3;
}

std::string ConvertReport::summary_line() const {
    // A full line reads, for example, "wrote 7 of 10 messages in 4 folders; 2 of them incomplete;
    // 1 folder failed; stopped: <error>". Each part after the first appears only when it applies.
    std::string line = "wrote " + std::to_string(saved()) + " of " + std::to_string(requested()) +
                       " messages in " + std::to_string(folders.size()) + " folders";
    if (incomplete() > 0)
        line += "; " + std::to_string(incomplete()) + " of them incomplete";
    if (failed_folders() > 0)
        line += "; " + std::to_string(failed_folders()) +
                (failed_folders() == 1 ? " folder failed" : " folders failed");
    if (stopped)
        line += "; stopped";
    if (!error.empty())
        line += ": " + error;
    return line;
}

namespace {

// ---- Listing one folder ------------------------------------------------------------------------

// Counts the damage a reading meets, each place once, and keeps the first few reasons.
class DamageCounter final : public DamageSink {
  public:
    // The key is the damage kind together with its offset. While fewer than MAX_PLACES keys are
    // stored, a repeat of a known key is ignored. Once the set is full, nothing more is inserted
    // and every report counts, repeats included, so memory stays bounded.
    void report(const std::string&, const dbx_damage& damage) override {
        const auto key = std::make_pair(static_cast<int>(damage.kind), damage.offset);
        if (m_seen.size() < MAX_PLACES && !m_seen.insert(key).second)
            return;
        ++count;
        if (reasons.size() < MAX_REASONS)
            reasons.push_back(dbx_damage_reason(damage));
    }
    std::size_t count = 0;
    std::vector<std::string> reasons;

  private:
    static constexpr std::size_t MAX_PLACES = 100000;
    static constexpr std::size_t MAX_REASONS = 5;
    std::set<std::pair<int, std::uint64_t>> m_seen;
};

// Passes progress on, and carries a cancel of the whole conversion into the listing's own flag
// (a listing clears its flag when it ends, so it cannot be the conversion's).
class CancelRelay final : public ProgressSink {
  public:
    // `outer` is the conversion's flag and `inner` the listing's own; `forward` may be null, in
    // which case progress is only used to relay a cancel.
    CancelRelay(std::atomic<bool>& outer, std::atomic<bool>& inner, ProgressSink* forward)
        : m_outer(outer), m_inner(inner), m_forward(forward) {}
    void start(std::uint32_t maximum) override {
        // A cancel reaches the listing only at its next progress call, because that is the only
        // time relay runs.
        relay();
        if (m_forward)
            m_forward->start(maximum);
    }
    void step(const char* text, std::uint64_t position) override {
        relay();
        if (m_forward)
            m_forward->step(text, position);
    }
    void step_run(const char* text, std::uint64_t first, std::uint64_t count,
                  std::uint64_t stride) override {
        relay();
        if (m_forward)
            m_forward->step_run(text, first, count, stride);
    }
    // end does not relay; by then the listing is finishing anyway.
    void end() override {
        if (m_forward)
            m_forward->end();
    }

  private:
    void relay() {
        // Only a stop is carried over; the inner flag is never set back to true here.
        if (m_outer.load(std::memory_order_relaxed) == 0)
            m_inner.store(0);
    }
    std::atomic<bool>& m_outer;
    std::atomic<bool>& m_inner;
    ProgressSink* m_forward;
};

struct FolderListing {
    DamageCounter damage; // outlives the store, which reports to it while open
    DbxFilePtr store;
    CollectedRows rows;
    // The recovery mode this listing ran in, which convert_store_root reads to pick the report's
    // mode text and the rows to write.
    int mode = RECOVERY_MODE_NONE;
    bool readable = false; // the file opened as a message store (or, in Raw mode, at all)
};

void list_folder(const fs::path& file, int mode, std::atomic<bool>& running, ProgressSink* progress,
                 FolderListing& out) {
    // The listing starts stopped if the conversion was already cancelled before it began.
    std::atomic<bool> listing_running{running.load()};
    CancelRelay relay(running, listing_running, progress);
    // The console carries only the damage sink, so damage found while reading goes to out.damage.
    ListingContext context{listing_running, out.rows, &relay, out.store,
                           dbx_console{nullptr, nullptr, &out.damage}};
    out.mode = mode;
    // run_listing fills out.rows and, in store modes, out.store.
    run_listing(context, mode, file);
    // Raw mode has no parsed store, so readability means the file opens as a stream; otherwise the
    // file must have opened as a message store of the message kind.
    if (mode == RECOVERY_MODE_RAW) {
        DbxStream probe;
        out.readable = probe.open(file);
    } else {
        out.readable = out.store && out.store->kind == DBX_KIND_MESSAGES;
    }
}

// ---- The output tree ---------------------------------------------------------------------------

// One format's tree: folders made on demand, parents first, and rows written into a folder.
class TreeWriter {
  public:
    // For each index, make comes before write; finish is called once, after the last folder or
    // after a failed start.
    virtual ~TreeWriter() = default;
    // Makes the folder (and the folders above it) when it is not made yet; empty or why not.
    virtual std::string make(int index) = 0;
    virtual ExportResult write(int index, ExportState& state, const RowSource& rows,
                               const fs::path& dbx_path) = 0;
    // Completes the output; empty or why it could not be.
    virtual std::string finish() { return {}; }
};

// errno is read when this is called, so it must come directly after the failing call, before
// anything else can change errno.
std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Makes a new folder; it must not exist yet (the tree is in a folder of its own).
std::string make_dir(const fs::path& path) {
    // The mode is subject to the umask, and EEXIST counts as an error like any other.
    if (::mkdir(path.c_str(), 0777) != 0)
        return errno_text("cannot create " + path.string());
    return {};
}

class EmlTree final : public TreeWriter {
  public:
    // m_made has one entry per planned folder, indexed the same way as plan.folders.
    EmlTree(const StorePlan& plan, fs::path base) : m_plan(plan), m_base(std::move(base)) {
        m_made.assign(plan.folders.size(), false);
    }
    // Parents are made first by recursion, so folder A/B makes A if it is missing, then A/B.
    std::string make(int index) override {
        if (m_made[index])
            return {};
        const int parent = m_plan.folders[index].parent;
        if (parent >= 0) {
            if (std::string e = make(parent); !e.empty())
                return e;
        }
        if (std::string e = make_dir(path(index)); !e.empty())
            return e;
        m_made[index] = true;
        return {};
    }
    ExportResult write(int index, ExportState& state, const RowSource& rows,
                       const fs::path& dbx_path) override {
        // Each row becomes its own .eml file in the folder's directory.
        return export_eml(state, rows, path(index), dbx_path, rows.row_count());
    }

  private:
    // The path is built from the parents' output names, for example base/Inbox/Work for "Work"
    // under "Inbox".
    fs::path path(int index) const {
        const PlannedFolder& f = m_plan.folders[index];
        return (f.parent < 0 ? m_base : path(f.parent)) / f.out_name;
    }
    const StorePlan& m_plan;
    fs::path m_base;
    std::vector<bool> m_made;
};

// Thunderbird's local folders: a mailbox file per folder, its subfolders in "<name>.sbd/".
class MboxTree final : public TreeWriter {
  public:
    MboxTree(const StorePlan& plan, fs::path base) : m_plan(plan), m_base(std::move(base)) {
        m_sbd_made.assign(plan.folders.size(), false);
    }
    // Only the container is made here: the parent's ".sbd" directory. The mailbox file itself is
    // made by write. For A/B/C, make(C) calls make(B), and make(A) returns at once because A is
    // top level. Then base/A.sbd is made for B, and base/A.sbd/B.sbd for C. m_sbd_made is indexed
    // by the parent.
    std::string make(int index) override {
        const int parent = m_plan.folders[index].parent;
        if (parent < 0 || m_sbd_made[parent])
            return {};
        if (std::string e = make(parent); !e.empty())
            return e;
        if (std::string e = make_dir(container(index)); !e.empty())
            return e;
        m_sbd_made[parent] = true;
        return {};
    }
    ExportResult write(int index, ExportState& state, const RowSource& rows,
                       const fs::path& dbx_path) override {
        const std::string name = m_plan.folders[index].out_name;
        // Containers and folders whose file was not read reach this with no rows and still get a
        // mailbox file.
        if (rows.row_count() == 0)
            return empty_mailbox(index, name);
        // The namer hands out the folder's own name for n up to 1, and "name (2)" and so on after
        // that.
        return export_mbox_named(
            state, rows, container(index), dbx_path, rows.row_count(),
            [&](std::uint64_t n) { return numbered_file_name(name, static_cast<unsigned>(n)); });
    }

  private:
    // A folder without messages gets an empty mailbox, made at once: a tree of thousands of
    // empty folders costs no look through the folder for each.
    ExportResult empty_mailbox(int index, const std::string& name) const {
        ExportResult result;
        const fs::path path = container(index) / name;
        result.output = path;
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 || ::close(fd) != 0) {
            result.completed = false;
            result.error = errno_text("cannot create " + path.string());
        }
        return result;
    }
    // The folder that holds the folder's mailbox.
    fs::path container(int index) const {
        // A top-level mailbox lies in the base folder; a deeper one lies in its parent's
        // container, inside "<parent out_name>.sbd".
        const int parent = m_plan.folders[index].parent;
        if (parent < 0)
            return m_base;
        return container(parent) / (m_plan.folders[parent].out_name + ".sbd");
    }
    const StorePlan& m_plan;
    fs::path m_base;
    std::vector<bool> m_sbd_made;
};

// Maildir++: the top is the inbox of the tree (cur, new, tmp); each folder is ".A.B" beside it
// with its own cur, new and tmp and the "maildirfolder" mark. Messages go into cur, marked seen.
class MaildirTree final : public TreeWriter {
  public:
    MaildirTree(const StorePlan& plan, fs::path base) : m_plan(plan), m_base(std::move(base)) {
        m_made.assign(plan.folders.size(), false);
    }
    // Makes cur, new and tmp at the base, which together form the tree's inbox; it must run before
    // any folder is written.
    std::string begin() {
        for (const char* sub : {"cur", "new", "tmp"}) {
            if (std::string e = make_dir(m_base / sub); !e.empty())
                return e;
        }
        return {};
    }
    // Maildir++ folders are all siblings directly under the base, so no parent has to be made
    // first.
    std::string make(int index) override {
        if (m_made[index])
            return {};
        const std::string name = dir_name(index);
        // The whole path becomes one directory name, such as ".Inbox.Work", so deep or long trees
        // can go over the limit; for example, three levels of 90 bytes each come to 273 bytes.
        if (name.size() > MAX_FILE_NAME_BYTES)
            return "the folder's Maildir++ name would be longer than " +
                   std::to_string(MAX_FILE_NAME_BYTES) + " bytes";
        const fs::path dir = m_base / name;
        if (std::string e = make_dir(dir); !e.empty())
            return e;
        for (const char* sub : {"cur", "new", "tmp"}) {
            if (std::string e = make_dir(dir / sub); !e.empty())
                return e;
        }
        // The empty "maildirfolder" file marks the directory as a Maildir++ folder.
        if (auto written = write_unique_file(dir, "maildirfolder", ""); !written)
            return written.error().detail;
        m_made[index] = true;
        return {};
    }
    ExportResult write(int index, ExportState& state, const RowSource& rows,
                       const fs::path& dbx_path) override {
        const fs::path cur = m_base / dir_name(index) / "cur";
        // The result's output is the folder's cur directory.
        ExportResult result = begin_export_result(rows, rows.row_count(), cur);
        auto opened = OutputFolder::open(cur, false);
        if (!opened) {
            result.completed = false;
            result.error = opened.error().detail;
            return result;
        }
        const std::unique_ptr<OutputFolder>& folder = *opened;
        ProgressOrNull progress(state.progress);
        progress->start(static_cast<std::uint32_t>(rows.row_count()));
        visit_checked_rows(rows, rows.row_count(), state.running, result, [&](std::size_t row) {
            const std::string subject = rows.row_subject(row);
            progress->step(subject.empty() ? nullptr : subject.c_str(), row);
            // Each message is written into an unnamed partial file in cur and named only at
            // publish.
            auto file = PartialFile::create(folder->fd());
            if (!file) {
                result.add_problem(row, RowOutcome::Failed,
                                   errno_text("cannot create a file in " + cur.string()));
                return RowVisit::Next;
            }
            // The message text comes from the store or from the .dbx file, depending on the
            // state's mode.
            const RowTextOutcome outcome = write_row_text(state, rows, row, dbx_path, file->fd());
            if (outcome == RowTextOutcome::NoText) {
                result.add_problem(row, RowOutcome::Skipped, "the store holds no text for it");
                return RowVisit::Next;
            }
            if (outcome == RowTextOutcome::WriteFailed) {
                result.add_problem(row, RowOutcome::Failed, std::strerror(errno));
                return RowVisit::Next;
            }
            // The name is the start time, the process id and a sequence number, with ":2,S"
            // marking the message as seen. The counter passed to the namer is added to m_sequence,
            // so a name clash moves on to the next number.
            const auto name = file->publish(
                [this](std::uint64_t n) {
                    return std::to_string(m_started) + ".P" + std::to_string(::getpid()) + "Q" +
                           std::to_string(m_sequence + n) + ".quillomarent:2,S";
                },
                1);
            // The sequence advances after every publish, failed or not, and is shared across all
            // folders of this tree, so names stay distinct within the run.
            ++m_sequence;
            if (name)
                result.add_written();
            else
                result.add_problem(row, RowOutcome::Failed, name.error().detail);
            return RowVisit::Next;
        });
        progress->end();
        return result;
    }

  private:
    std::string dir_name(int index) const {
        const PlannedFolder& f = m_plan.folders[index];
        // The names are joined with a leading dot for each level: "Work" under "Inbox" becomes
        // ".Inbox.Work".
        return (f.parent < 0 ? std::string() : dir_name(f.parent)) + "." + f.out_name;
    }
    const StorePlan& m_plan;
    fs::path m_base;
    std::vector<bool> m_made;
    std::uint64_t m_sequence = 0;
    // Seconds since the epoch at construction, shared by every file name this tree makes.
    long long m_started = static_cast<long long>(std::time(nullptr));
};

// One PST: the tree below the store's top folder; a folder of the name of one the store has
// there already (Inbox, Deleted Items) is that folder.
class PstTree final : public TreeWriter {
  public:
    PstTree(const StorePlan& plan, const PrivateTempFolder& temp) : m_plan(plan), m_temp(temp) {
        m_folders.resize(plan.folders.size());
        m_imported.resize(plan.folders.size());
    }
    // Creates the PST at `path` in the folder open at `folder_fd`. If that name is taken, the
    // namer maps n = 0 to the name itself and n = 1 to "name (2)", because it passes n + 1 to
    // numbered_file_name. The top folder is found as the parent of the new store's default Inbox.
    std::string begin(int folder_fd, const fs::path& path, const std::string& display_name) {
        const std::string name = path.filename().string();
        library::StoreFileTarget target{path, folder_fd, [name](std::uint64_t n) {
                                            return numbered_file_name(name,
                                                                      static_cast<unsigned>(n + 1));
                                        }};
        auto store = m_session.open_store_file(target, display_name);
        if (!store)
            return "cannot create the store: " + store.error().detail;
        m_store = *store;
        auto inbox = m_session.default_folder(library::FOLDER_KIND_INBOX);
        // When the Inbox cannot be found, its error becomes the top folder's error.
        auto top = inbox ? inbox->parent() : inbox.error();
        if (!top)
            return "the store has no top folder: " + top.error().detail;
        m_top = *top;
        return {};
    }
    // A top-level planned folder whose output name matches an existing subfolder of the top,
    // ignoring ASCII case, reuses that folder. Nested folders are always added.
    std::string make(int index) override {
        if (m_folders[index].valid())
            return {};
        const PlannedFolder& f = m_plan.folders[index];
        library::Folder parent = m_top;
        if (f.parent >= 0) {
            if (std::string e = make(f.parent); !e.empty())
                return e;
            parent = m_folders[f.parent];
        } else {
            for (const library::Folder& existing : m_top.subfolders()) {
                if (ascii_lower(existing.name()) == ascii_lower(f.out_name)) {
                    m_folders[index] = existing;
                    return {};
                }
            }
        }
        auto made = parent.add_subfolder(f.out_name, std::string(RECOVERY_FOLDER_CLASS));
        if (!made)
            return "cannot make the folder: " + made.error().detail;
        m_folders[index] = *made;
        return {};
    }
    ExportResult write(int index, ExportState& state, const RowSource& rows,
                       const fs::path& dbx_path) override {
        // m_imported[index] belongs to this folder alone and is handed to every import into it.
        return import_rows_into_folder(state, rows, dbx_path, rows.row_count(), m_folders[index],
                                       m_temp, m_imported[index]);
    }
    // The store is completed at log_off; its path is read only afterwards, so it reflects the name
    // the store actually got.
    std::string finish() override {
        if (library::Status closed = m_session.log_off(); !closed)
            return "cannot complete the store: " + closed.error().detail;
        if (m_store)
            m_path = m_store->path();
        return {};
    }
    const fs::path& path() const { return m_path; }

  private:
    const StorePlan& m_plan;
    const PrivateTempFolder& m_temp;
    library::Session m_session;
    library::Store* m_store = nullptr;
    library::Folder m_top;
    std::vector<library::Folder> m_folders;
    std::vector<std::vector<std::size_t>> m_imported;
    fs::path m_path;
};

std::string folder_path_text(const StorePlan& plan, int index) {
    // The names are gathered from the folder up to the top, so the folder's own name comes first.
    std::vector<const std::string*> names;
    for (int at = index; at >= 0; at = plan.folders[at].parent)
        names.push_back(&plan.folders[at].out_name);
    return join_folder_path(names);
}

// The suffix of the "Recoverd_Store_As_" folder name.
const char* format_folder_suffix(ConvertFormat format) {
    switch (format) {
    case ConvertFormat::Pst:
        return "PST";
    case ConvertFormat::Mbox:
        return "MBOX";
    case ConvertFormat::Maildir:
        return "MAILDIR";
    case ConvertFormat::Eml:
        break;
    }
    return "EML";
}

// The folder inside the new output folder that holds the tree; PST does not use it, and it falls
// back to "EML" like Eml.
const char* tree_folder_name(ConvertFormat format) {
    switch (format) {
    case ConvertFormat::Mbox:
        return "Mail";
    case ConvertFormat::Maildir:
        return "Maildir";
    default:
        return "EML";
    }
}

// Writes `text` as a new file `name` in the folder open at `dir_fd`; empty or why not.
std::string write_new_file(int dir_fd, const std::string& name, const std::string& text) {
    // The text is published as `name` only after write_all has succeeded on the partial file.
    auto file = PartialFile::create(dir_fd);
    if (!file)
        return errno_text("cannot create " + name);
    if (!write_all(file->fd(), text))
        return errno_text("cannot write " + name);
    if (Status published = file->publish_as(name); !published)
        return published.error().detail;
    return {};
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Moves what one writer did into the folder's report.
void take_result(ConvertFolderReport& folder, ExportResult& result, const RowSource& rows) {
    // count_incomplete is run first so that result.incomplete is filled in before it is added to
    // the folder.
    result.count_incomplete(rows, rows.row_count());
    folder.saved += result.written;
    folder.incomplete += result.incomplete;
    // Any shortfall counts as not written, floored at zero: 10 requested and 7 written gives 3,
    // while 12 written against 10 requested gives 0.
    folder.not_written += result.requested - std::min(result.requested, result.written);
    // Only the first error is kept, and a folder's own earlier error takes precedence over a
    // writer's.
    if (!result.completed && folder.error.empty())
        folder.error = result.error;
    // Row failures in a writer that still completed show up as its summary line, so the folder
    // counts as failed.
    if (folder.error.empty() && result.failed_count() > 0)
        folder.error = result.summary_line();
}

} // namespace

ConvertReport convert_store_root(const ConvertOptions& options, std::atomic<bool>& running,
                                 ConvertObserver* observer) {
    const auto started = std::chrono::steady_clock::now();
    ConvertReport report;
    report.root = options.root;
    report.format = options.format;
    report.mode = options.mode;
    report.include_deleted = options.include_deleted;
    // Returns a copy of the report at once; these early exits write no report files.
    auto give_up = [&](std::string error) {
        report.completed = false;
        report.error = std::move(error);
        report.seconds = seconds_since(started);
        return report;
    };

    const StorePlan plan =
        plan_store_folders(options.root, options.format, options.include_deleted);
    if (!plan.error.empty())
        return give_up(plan.error);
    report.folder_list_problem = plan.folder_list_problem;

    // A new folder of its own in the destination: nothing in it can be overwritten.
    std::error_code ec;
    // Any error here is left unreported; OutputFolder::open below reports a destination that
    // cannot be used.
    fs::create_directories(options.destination, ec);
    const std::string base_name =
        std::string("Recoverd_Store_As_") + format_folder_suffix(options.format);
    auto opened_destination = OutputFolder::open(options.destination, false);
    if (!opened_destination)
        return give_up(opened_destination.error().detail);
    const std::unique_ptr<OutputFolder>& destination = *opened_destination;
    std::string folder_name;
    // The first free name is taken: "Recoverd_Store_As_EML", then "Recoverd_Store_As_EML (2)" and
    // so on, up to 10000 tries. EEXIST moves on to the next number; any other error gives up.
    for (unsigned n = 1; n <= 10000 && folder_name.empty(); ++n) {
        const std::string candidate = numbered_file_name(base_name, n);
        if (::mkdirat(destination->fd(), candidate.c_str(), 0777) == 0)
            folder_name = candidate;
        else if (errno != EEXIST)
            return give_up(errno_text("cannot create a folder in " + options.destination.string()));
    }
    if (folder_name.empty())
        return give_up("no free folder name in " + options.destination.string());
    report.folder = options.destination / folder_name;
    auto opened_top = OutputFolder::open(report.folder, false);
    if (!opened_top)
        return give_up(opened_top.error().detail);
    // The top folder stays open until the end, because the report files are written into it.
    std::unique_ptr<OutputFolder> top = std::move(*opened_top);

    std::unique_ptr<PrivateTempFolder> temp;
    std::unique_ptr<TreeWriter> tree;
    PstTree* pst = nullptr;
    std::string begin_error;
    // PST import needs a private temporary folder; without one, begin_error is set and no tree is
    // made.
    if (options.format == ConvertFormat::Pst) {
        if (auto made = PrivateTempFolder::create())
            temp = std::move(*made);
        else
            begin_error = made.error().detail;
        if (temp) {
            auto writer = std::make_unique<PstTree>(plan, *temp);
            // A root given as "/mail/OE/" has an empty filename, so the parent path's last part is
            // used instead, giving "OE.pst".
            std::string root_name = options.root.filename().string();
            if (root_name.empty())
                root_name = options.root.parent_path().filename().string();
            const std::string name = make_safe_file_name(
                root_name.empty() ? std::string("Store.pst") : root_name + ".pst", "Store.pst");
            report.output = report.folder / name;
            begin_error =
                writer->begin(top->fd(), report.output, std::string(PST_DISPLAY_PREFIX) + name);
            pst = writer.get();
            tree = std::move(writer);
        }
    } else {
        report.output = report.folder / tree_folder_name(options.format);
        // The tree goes into a new subfolder of the output folder, "Mail", "Maildir" or "EML".
        begin_error = make_dir(report.output);
        if (begin_error.empty() && options.format == ConvertFormat::Maildir) {
            auto writer = std::make_unique<MaildirTree>(plan, report.output);
            begin_error = writer->begin();
            tree = std::move(writer);
        } else if (options.format == ConvertFormat::Mbox) {
            tree = std::make_unique<MboxTree>(plan, report.output);
        } else {
            tree = std::make_unique<EmlTree>(plan, report.output);
        }
    }

    // Folders are written in plan order, so every parent is handled before its children.
    if (begin_error.empty()) {
        const std::size_t count = plan.folders.size();
        // Folders counted for progress: the "Recovered deleted" ones go with their parents.
        const std::size_t shown_count = static_cast<std::size_t>(
            std::count_if(plan.folders.begin(), plan.folders.end(),
                          [](const PlannedFolder& f) { return !f.deleted_of; }));
        std::size_t shown = 0;
        CollectedRows no_rows;
        for (std::size_t i = 0; i < count; ++i) {
            const PlannedFolder& planned = plan.folders[i];
            if (planned.deleted_of)
                continue; // written with its parent
            // A cancel is checked before each folder, so a stop leaves the remaining folders out
            // of the report.
            if (!running.load()) {
                report.stopped = true;
                break;
            }
            const auto folder_started = std::chrono::steady_clock::now();
            ConvertFolderReport folder;
            folder.path = folder_path_text(plan, static_cast<int>(i));
            folder.name = planned.name;
            folder.file = planned.file;
            folder.listed = planned.listed;
            if (observer)
                observer->folder_started(shown, shown_count, folder.path);
            ++shown;
            ProgressSink* progress = observer ? observer->progress() : nullptr;
            const int index = static_cast<int>(i);

            // The folder is still made, so the tree keeps its place even though its file is not
            // read.
            if (!planned.file_problem.empty())
                folder.error = "'" + planned.file + "' is not read: " + planned.file_problem;
            // A make error is recorded only when the folder has no earlier error.
            std::string made = tree->make(index);
            if (!made.empty() && folder.error.empty())
                folder.error = made;

            if (planned.file.empty() || !planned.file_problem.empty() || !made.empty()) {
                // A container, or a folder whose file is not read: the folder is there, empty.
                if (made.empty() && options.format == ConvertFormat::Mbox) {
                    ExportState state{running, nullptr, RECOVERY_MODE_STANDARD, progress};
                    ExportResult r = tree->write(index, state, no_rows, {});
                    take_result(folder, r, no_rows);
                }
                folder.seconds = seconds_since(folder_started);
                if (observer)
                    observer->folder_finished(folder);
                report.folders.push_back(std::move(folder));
                continue;
            }

            const fs::path file = options.root / planned.file;
            FolderListing first;
            std::unique_ptr<FolderListing> second;
            FolderListing* main = &first;
            switch (options.mode) {
            case ConvertMode::Auto:
                // Auto lists in Standard first. If the file is unreadable, shows any damage or
                // leaves any row incomplete, it lists again in Advanced, and that second listing
                // becomes the main one.
                list_folder(file, RECOVERY_MODE_STANDARD, running, progress, first);
                if (running.load() &&
                    (!first.readable || first.damage.count > 0 || first.rows.any_incomplete())) {
                    second = std::make_unique<FolderListing>();
                    list_folder(file, RECOVERY_MODE_ADVANCED, running, progress, *second);
                    main = second.get();
                }
                break;
            case ConvertMode::Standard:
                list_folder(file, RECOVERY_MODE_STANDARD, running, progress, first);
                break;
            case ConvertMode::Advanced:
                list_folder(file, RECOVERY_MODE_ADVANCED, running, progress, first);
                break;
            case ConvertMode::Raw:
                list_folder(file, RECOVERY_MODE_RAW, running, progress, first);
                break;
            }
            folder.mode = main->mode == RECOVERY_MODE_ADVANCED ? "advanced"
                          : main->mode == RECOVERY_MODE_RAW    ? "raw"
                                                               : "standard";
            // The damage count adds up both listings; the reasons come from the first unless it
            // has none.
            folder.damage = first.damage.count + (second ? second->damage.count : 0);
            folder.damage_reasons = first.damage.reasons;
            if (second && folder.damage_reasons.empty())
                folder.damage_reasons = second->damage.reasons;
            // A file that failed without any damage report gets a reason placed first, so the
            // report still says why.
            if (!first.readable && first.damage.count == 0)
                folder.damage_reasons.insert(folder.damage_reasons.begin(),
                                             first.mode == RECOVERY_MODE_RAW
                                                 ? "the file cannot be read"
                                                 : "not an Outlook Express message store");
            // A stop during listing records the folder as "stopped" and ends the loop without
            // writing anything from it.
            if (!running.load()) {
                report.stopped = true;
                folder.error = "stopped";
                folder.seconds = seconds_since(folder_started);
                report.folders.push_back(std::move(folder));
                break;
            }
            // The folder is still written below, with its zero rows, so it exists in the tree.
            if (!main->readable && main->rows.row_count() == 0)
                folder.error = first.mode == RECOVERY_MODE_RAW
                                   ? errno_text("cannot read " + planned.file)
                                   : "'" + planned.file +
                                         "' gives no messages: not an Outlook Express message "
                                         "store, or too damaged";

            // The deleted mail: what the Advanced listing found, run for it when the main
            // listing was Standard.
            FolderListing* deleted_source = main->mode == RECOVERY_MODE_ADVANCED ? main : nullptr;
            std::unique_ptr<FolderListing> third;
            // A third listing, in Advanced, runs only for deleted mail when the main listing was
            // Standard. Raw listings give no deleted mail.
            if (!deleted_source && options.include_deleted &&
                main->mode == RECOVERY_MODE_STANDARD) {
                third = std::make_unique<FolderListing>();
                list_folder(file, RECOVERY_MODE_ADVANCED, running, progress, *third);
                deleted_source = third.get();
            }

            // The rows selected here are the ones written below: all of them in Raw, otherwise
            // those not deleted. The count returned becomes the folder's found count.
            std::size_t existing = main->mode == RECOVERY_MODE_RAW
                                       ? main->rows.check_all()
                                       : main->rows.check_deleted(false);
            folder.found = existing;
            folder.deleted = deleted_source ? deleted_source->rows.count_deleted() : 0;
            ExportState state{running, main->store.get(), main->mode, progress};
            ExportResult written = tree->write(index, state, main->rows, file);
            take_result(folder, written, main->rows);
            // Either the writer or the conversion's flag can report a stop.
            const bool stopped = written.stopped || !running.load();

            std::optional<ConvertFolderReport> deleted_report;
            // The deleted folder is written only when the plan has it right after this folder, as
            // PlanBuilder::add arranges, and only when deleted mail was found and nothing stopped.
            if (!stopped && options.include_deleted && deleted_source && folder.deleted > 0 &&
                i + 1 < count && plan.folders[i + 1].deleted_of) {
                const int deleted_index = index + 1;
                ConvertFolderReport d;
                d.path = folder_path_text(plan, deleted_index);
                d.name = CONVERT_DELETED_FOLDER_NAME;
                d.file = planned.file;
                d.listed = false;
                d.deleted_folder = true;
                d.mode = "advanced";
                const auto deleted_started = std::chrono::steady_clock::now();
                // This reselects deleted_source's rows for deleted mail. When it is the main
                // listing, that happens after the main rows were written.
                d.found = deleted_source->rows.check_deleted(true);
                d.deleted = d.found;
                d.error = tree->make(deleted_index);
                if (d.error.empty()) {
                    ExportState dstate{running, deleted_source->store.get(), RECOVERY_MODE_ADVANCED,
                                       progress};
                    ExportResult r = tree->write(deleted_index, dstate, deleted_source->rows, file);
                    take_result(d, r, deleted_source->rows);
                } else {
                    // If the folder cannot be made, all the deleted mail found counts as not
                    // written.
                    d.not_written = d.found;
                }
                d.seconds = seconds_since(deleted_started);
                deleted_report = std::move(d);
            }
            folder.seconds = seconds_since(folder_started);
            if (observer)
                observer->folder_finished(folder);
            report.folders.push_back(std::move(folder));
            // The deleted folder's report follows its parent's, both for the observer and in
            // report.folders.
            if (deleted_report) {
                if (observer)
                    observer->folder_finished(*deleted_report);
                report.folders.push_back(std::move(*deleted_report));
            }
            if (stopped) {
                report.stopped = true;
                break;
            }
        }
        // For PST, everything is written into one store. If it cannot be completed, every saved
        // message is moved to not written.
        if (std::string e = tree->finish(); !e.empty()) {
            // The store did not come of it: nothing in it was saved.
            for (ConvertFolderReport& f : report.folders) {
                f.not_written += f.saved;
                f.saved = 0;
                f.incomplete = 0;
            }
            report.completed = false;
            report.error = e;
        } else if (pst) {
            report.output = pst->path();
        }
    } else {
        report.completed = false;
        report.error = begin_error;
        // Whatever begin started is closed; its error is ignored, since begin_error already
        // explains the failure.
        if (tree)
            tree->finish();
    }
    // The PstTree holds a reference to the temporary folder, so the tree must be destroyed before
    // it.
    tree.reset();
    temp.reset();

    // The time is set before the reports are built, so both reports carry it.
    report.seconds = seconds_since(started);
    const std::string json = convert_report_json(report);
    const std::string html = convert_report_html(report);
    // The HTML report is written only if the JSON report succeeded. A failure here is recorded
    // only when the report has no other error.
    std::string e = write_new_file(top->fd(), CONVERT_REPORT_JSON, json);
    if (e.empty())
        e = write_new_file(top->fd(), CONVERT_REPORT_HTML, html);
    if (!e.empty() && report.error.empty()) {
        report.error = "cannot write the report: " + e;
    }
    return report;
}

} // namespace quill
