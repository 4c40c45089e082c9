/*
 * Makes changes to a store file by working on a hidden copy beside it and only replacing the real
 * file once the copy checks out. The open and create functions fill that working copy, and load
 * then checks it with StrictWalker. StrictWalker reads the header, the three segment records and
 * the B-tree index, and it reads every info object. It also records the segments, the counts and
 * each index node in memory. append_message and append_record take space from the segments and
 * append objects at the end of the in-memory index, marking the nodes they change as dirty. commit
 * writes the dirty nodes and the header, syncs and re-walks the copy, compares it with memory, and
 * renames it over the target. The destructor removes any working copy that was never committed;
 * the free functions check stores without editing and clear leftover working copies.
 */
#include "engine/dbx_store_edit.h"

#include "engine/byte_order.h"
#include "engine/dbx_file.h"
#include "engine/dbx_index_node.h"
#include "engine/dbx_layout.h"
#include "engine/file_ops.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace quill {

namespace {

// Segment kinds in the order of DbxSegmentKind, with their header records and lengths.
constexpr std::uint32_t SEGMENT_RECORD[3] = {DBX_HDR_OBJECT_SEGMENT, DBX_HDR_BLOCK_SEGMENT,
                                             DBX_HDR_NODE_SEGMENT};
// Size of a fresh segment when allocate has to grow the file; a request larger than this gets a
// segment of exactly its own rounded size instead.
constexpr std::uint32_t SEGMENT_LENGTH[3] = {DBX_OBJECT_SEGMENT_BYTES, DBX_BLOCK_SEGMENT_BYTES,
                                             DBX_NODE_SEGMENT_BYTES};
// These indexes select the matching entries of SEGMENT_RECORD, SEGMENT_LENGTH and
// m_space.segments.
constexpr int OBJECTS = static_cast<int>(DbxSegmentKind::Objects);
constexpr int BLOCKS = static_cast<int>(DbxSegmentKind::Blocks);
constexpr int NODES = static_cast<int>(DbxSegmentKind::Nodes);

// Bytes of the header the editor reads and rewrites: every field it knows lies below.
constexpr std::uint32_t HEADER_FIELDS_BYTES = 0x110;
// Deeper than any B-tree of 51-entry nodes in 4 GiB; a deeper index is damage.
constexpr int MAX_INDEX_DEPTH = 32;
// Info objects are a few hundred bytes; a larger length is damage.
constexpr std::uint32_t MAX_OBJECT_BODY_BYTES = 1u << 20;

// Permission and read-only-file-system failures map to ReadOnly; every other errno value,
// including 0, maps to Io.
ErrorCode code_of(int err) {
    return err == EACCES || err == EPERM || err == EROFS ? ErrorCode::ReadOnly : ErrorCode::Io;
}

Error errno_error(const std::string& what, const std::filesystem::path& path) {
    // errno is captured before the strings are built, because building them may allocate and
    // change errno.
    const int err = errno;
    return {code_of(err), std::nullopt, what + " " + path.string() + ": " + std::strerror(err)};
}

// A view of a descriptor it does not own and never closes. The size is fixed when the view is
// made, and reads past that size are refused even if the file has since grown.
class FileBytes {
  public:
    FileBytes(int fd, std::uint64_t size) : m_fd(fd), m_size(size) {}
    std::uint64_t size() const { return m_size; }

    // The whole span from `offset`; false when the file is shorter or the read fails.
    bool read(std::uint64_t offset, std::span<std::uint8_t> out) const {
        // The test is written as a subtraction so offset plus length cannot wrap: with m_size 100,
        // offset 90 and 20 bytes wanted, 20 > 10 and the read is refused.
        if (offset > m_size || out.size() > m_size - offset)
            return false;
        std::size_t done = 0;
        while (done < out.size()) {
            ssize_t n = ::pread(m_fd, out.data() + done, out.size() - done,
                                static_cast<off_t>(offset + done));
            // An interrupted read is retried at the same position.
            if (n < 0 && errno == EINTR)
                continue;
            // A zero return means the file ended before its recorded size, which counts as a
            // failed read just like an error.
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

  private:
    int m_fd;
    std::uint64_t m_size;
};

// One segment record from the header. present is true when start or length is nonzero; otherwise
// the record is left unchecked.
struct SegmentRecord {
    std::uint32_t start = 0, length = 0, used = 0;
    bool present = false;
};

// The header values that run gathers; load copies them into the editor's own state.
struct HeaderFacts {
    std::uint32_t data_start = 0;
    SegmentRecord segments[3];
    std::uint32_t bytes_in_use = 0;
    std::int32_t count = 0;
    std::uint32_t root = 0;
};

// An index node's offset with its raw bytes, kept so load can rebuild the Node and reuse the bytes
// as the buffer commit encodes into.
struct WalkedNode {
    std::uint32_t offset = 0;
    std::vector<std::uint8_t> raw;
};

// Compares the first 16 bytes as four 32-bit words; only the second word differs between the
// kinds, and any kind other than DBX_KIND_FOLDERS is checked as a message store.
bool signature_matches(std::span<const std::uint8_t> header, int kind) {
    const std::uint32_t second =
        kind == DBX_KIND_FOLDERS ? DBX_SIGNATURE_FOLDERS_1 : DBX_SIGNATURE_MESSAGES_1;
    return load_u32(header, 0) == DBX_SIGNATURE_0 && load_u32(header, 4) == second &&
           load_u32(header, 8) == DBX_SIGNATURE_2 && load_u32(header, 12) == DBX_SIGNATURE_3;
}

// The strict reading behind dbx_check_store and the editor.
class StrictWalker {
  public:
    // Holds references to the file and to the caller's Error, so both must outlive the walker; the
    // error is written only when a check fails.
    StrictWalker(const FileBytes& file, std::string name, Error& error)
        : m_file(file), m_name(std::move(name)), m_error(error) {}

    // Checks run in order: file size, signature, folder area, segment records, count, the index
    // walk, and then every info object. object_bytes and nodes are filled only when non-null.
    // contents.objects comes out in index order.
    bool run(int kind, HeaderFacts& facts, DbxStoreContents& contents,
             std::vector<std::vector<std::uint8_t>>* object_bytes, std::vector<WalkedNode>* nodes) {
        if (m_file.size() < DBX_HEADER_BYTES)
            return damaged(m_file.size(), "is too short to be a store");
        // Store offsets are 32-bit values, so bytes beyond UINT32_MAX could never be named.
        if (m_file.size() > UINT32_MAX)
            return damaged(0, "is larger than a store can be");
        std::vector<std::uint8_t> header(HEADER_FIELDS_BYTES);
        if (!m_file.read(0, header))
            return unreadable(0);
        if (!signature_matches(header, kind))
            return damaged(0, kind == DBX_KIND_FOLDERS ? "is not a folder list"
                                                       : "is not a message store");
        // The area size is widened to 64 bits so that adding it to the header size cannot wrap.
        const std::uint64_t area = load_u32(header, DBX_HDR_FOLDER_AREA_SIZE);
        if (DBX_HEADER_BYTES + area > m_file.size())
            return damaged(DBX_HDR_FOLDER_AREA_SIZE, "names a folder area past its end");
        // The narrowing cast is exact, because this sum was just shown to be at most the file
        // size, which is at most UINT32_MAX.
        facts.data_start = static_cast<std::uint32_t>(DBX_HEADER_BYTES + area);
        // Each record is three consecutive 32-bit words: start, length and used.
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t at = SEGMENT_RECORD[k];
            SegmentRecord& s = facts.segments[k];
            s.start = load_u32(header, at);
            s.length = load_u32(header, at + 4);
            s.used = load_u32(header, at + 8);
            s.present = s.start != 0 || s.length != 0;
            // For example, a segment with start 0x1000 and length 0x800 in a 0x1600-byte file ends
            // at 0x1800 and is rejected; used must also not exceed length.
            if (s.present &&
                (s.start < facts.data_start || std::uint64_t{s.start} + s.length > m_file.size() ||
                 s.used > s.length))
                return damaged(at, "names a segment outside the file");
        }
        facts.bytes_in_use = load_u32(header, DBX_HDR_BYTES_IN_USE);
        // The count is read as signed, so a value with its top bit set is reported as negative
        // rather than as a huge count.
        facts.count = static_cast<std::int32_t>(load_u32(header, DBX_HDR_MESSAGE_COUNT));
        facts.root = load_u32(header, DBX_HDR_INDEX_ROOT);
        if (facts.count < 0)
            return damaged(DBX_HDR_MESSAGE_COUNT, "has a negative entry count");
        // This is set before the walk, because walk and read_object reject any offset below it.
        m_data_start = facts.data_start;
        // With a count of zero the root field is never looked at, and contents.objects stays
        // empty.
        if (facts.count > 0) {
            std::int64_t values = 0;
            if (!walk(facts.root, 0, contents.objects, nodes, values))
                return false;
            // The total that walk returns over the whole tree must equal the header's count
            // exactly.
            if (values != facts.count)
                return damaged(DBX_HDR_MESSAGE_COUNT, "counts other entries than its index holds");
        }
        // Every indexed object is read in full and its index table parsed. highest_number is the
        // largest DBX_INDEX_NUMBER found, and an object without one counts as 0.
        for (std::uint32_t object : contents.objects) {
            std::vector<std::uint8_t> bytes;
            if (!read_object(object, bytes))
                return false;
            auto table = DbxInfoTable::parse(bytes);
            if (!table)
                return damaged(object, "has an info object whose indexes run past its end");
            contents.highest_number =
                std::max(contents.highest_number, table->u32(DBX_INDEX_NUMBER).value_or(0));
            // object_bytes ends up in the same order as contents.objects.
            if (object_bytes)
                object_bytes->push_back(std::move(bytes));
        }
        return true;
    }

    // Reads the fixed header first to learn the body length, then reads header and body together,
    // so the bytes returned start with the header.
    bool read_object(std::uint32_t offset, std::vector<std::uint8_t>& bytes) {
        std::uint8_t head[DBX_OBJECT_HEADER_BYTES];
        if (offset < m_data_start || !m_file.read(offset, head))
            return damaged(offset, "names an info object outside the file");
        // An object must record its own offset; a pointer into the middle of something else fails
        // this check.
        if (load_u32(head, DBX_OBJECT_SELF) != offset)
            return damaged(offset, "has an info object that does not name its own offset");
        const std::uint32_t body = load_u32(head, DBX_OBJECT_BODY_LENGTH);
        const std::uint32_t count = head[DBX_OBJECT_INDEX_COUNT];
        // The body is capped, and the index count, a single byte, must leave four bytes per index
        // inside the body.
        if (body > MAX_OBJECT_BODY_BYTES || 4 * count > body)
            return damaged(offset, "has an info object of an impossible length");
        bytes.resize(DBX_OBJECT_HEADER_BYTES + body);
        if (!m_file.read(offset, bytes))
            return damaged(offset, "has an info object that runs past its end");
        return true;
    }

    // Lets read_object be used without run, as DbxStoreEdit::read_object does with the data start
    // that load saved.
    void set_data_start(std::uint32_t data_start) { m_data_start = data_start; }

  private:
    // Walks the tree depth-first: the left child, then for each entry its object followed by its
    // right subtree, so objects are appended in index order. values is reset here and returns the
    // number of entries in this subtree.
    bool walk(std::uint32_t offset, int depth, std::vector<std::uint32_t>& objects,
              std::vector<WalkedNode>* nodes, std::int64_t& values) {
        if (depth > MAX_INDEX_DEPTH)
            return damaged(offset, "has an index deeper than a store's can be");
        // The whole fixed-size node has to lie between the data start and the end of the file.
        if (offset < m_data_start || std::uint64_t{offset} + DBX_NODE_BYTES > m_file.size())
            return damaged(offset, "names an index node outside the file");
        // m_visited lasts for the walker's lifetime and catches both cycles and subtrees reached
        // twice; each walker here is built for a single run.
        if (!m_visited.insert(offset).second)
            return damaged(offset, "reaches an index node twice");
        std::vector<std::uint8_t> raw(DBX_NODE_BYTES);
        if (!m_file.read(offset, raw))
            return unreadable(offset);
        if (load_u32(raw, DBX_NODE_SELF) != offset)
            return damaged(offset, "has an index node that does not name its own offset");
        // The entry count is a single byte and must be between 1 and DBX_NODE_MAX_ENTRIES.
        const int count = raw[DBX_NODE_ENTRY_COUNT];
        if (count < 1 || count > DBX_NODE_MAX_ENTRIES)
            return damaged(offset + DBX_NODE_ENTRY_COUNT, "has an index node with a bad count");
        values = 0;
        // Each child pointer comes with a stored count of the values beneath it. A count of zero
        // means there is no child, and the pointer is then not followed even if it is nonzero. A
        // positive count must match the subtree's real total.
        auto child = [&](std::uint32_t child_offset, std::uint32_t count_at) {
            const auto expected = static_cast<std::int32_t>(load_u32(raw, count_at));
            if (expected < 0)
                return damaged(offset + count_at, "has a negative value count");
            if (expected == 0)
                return true;
            std::int64_t below = 0;
            if (!walk(child_offset, depth + 1, objects, nodes, below))
                return false;
            if (below != expected)
                return damaged(offset + count_at, "has a value count its subtree does not hold");
            values += below;
            return true;
        };
        // For example, a left subtree of 3 values and two entries with empty right subtrees gives
        // values = 3 + 1 + 1 = 5.
        if (!child(load_u32(raw, DBX_NODE_LEFT_CHILD), DBX_NODE_LEFT_VALUES))
            return false;
        for (int i = 0; i < count; ++i) {
            const std::uint32_t at =
                DBX_NODE_ENTRIES + static_cast<std::uint32_t>(i) * DBX_NODE_ENTRY_BYTES;
            objects.push_back(load_u32(raw, at + DBX_NODE_ENTRY_OBJECT));
            ++values;
            if (!child(load_u32(raw, at + DBX_NODE_ENTRY_RIGHT_CHILD),
                       at + DBX_NODE_ENTRY_RIGHT_VALUES))
                return false;
        }
        // Nodes are added after their children, so the list runs bottom-up.
        if (nodes)
            nodes->push_back({offset, std::move(raw)});
        return true;
    }

    // Records a Damaged error with the offset at fault and returns false, so callers can write
    // return damaged(...).
    bool damaged(std::uint64_t offset, const char* what) {
        m_error = {ErrorCode::Damaged, offset, m_name + " " + what};
        return false;
    }
    bool unreadable(std::uint64_t offset) {
        m_error = {ErrorCode::Io, offset, "cannot read " + m_name};
        return false;
    }

    const FileBytes& m_file;
    std::string m_name;
    Error& m_error;
    std::uint32_t m_data_start = 0;
    std::unordered_set<std::uint32_t> m_visited;
};

// Returns nullopt both when fstat fails and when the descriptor is not a regular file.
std::optional<std::uint64_t> regular_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// Copies all of `from` into `to`; the kernel shares or copies the extents where it can.
bool copy_whole(int from, int to, std::uint64_t size) {
    // copy_file_range is given null offsets, so it uses and advances both descriptors' own
    // positions. Those start at 0 on the freshly opened files, which means done matches them
    // throughout.
    std::uint64_t done = 0;
    while (done < size) {
        ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, size - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // On an error or a zero return, the loop stops and the fallback below resumes at done.
        if (n <= 0)
            break;
        done += static_cast<std::uint64_t>(n);
    }
    // A failed or partial kernel copy falls through to the fallback below.
    if (done == size)
        return true;
    // copy_file_range is not offered between every pair of file systems.
    std::vector<std::uint8_t> buffer(1 << 20);
    // The fallback copies in chunks of 1 MiB at absolute offsets, starting from where the kernel
    // copy stopped.
    while (done < size) {
        ssize_t n =
            ::pread(from, buffer.data(), std::min<std::uint64_t>(buffer.size(), size - done),
                    static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        // A zero read means the source is shorter than the size it was asked to copy, so the copy
        // fails.
        if (n <= 0)
            return false;
        std::size_t written = 0;
        // The inner loop lets a short pwrite continue where it left off.
        while (written < static_cast<std::size_t>(n)) {
            ssize_t w = ::pwrite(to, buffer.data() + written, static_cast<std::size_t>(n) - written,
                                 static_cast<off_t>(done + written));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            written += static_cast<std::size_t>(w);
        }
        done += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Letters and digits of a working copy's name, as mkstemp uses them.
constexpr std::string_view WORK_LETTERS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// The number of random letters after the final dot of a working name.
constexpr std::size_t WORK_SUFFIX_BYTES = 6;
// Bytes of the store file's name kept in its working copy's name, well below 255.
constexpr std::size_t WORK_STEM_MAX_BYTES = 200;
// Tries at a free working name before giving up.
constexpr int WORK_NAME_TRIES = 100;

// A working file beside the file `name` in the folder `folder_fd`: hidden, private, created
// exclusively, never through a link.
std::string working_name(const std::string& name, std::random_device& random) {
    // For example, "Inbox.dbx" gives ".Inbox.dbx." followed by six random letters or digits; names
    // longer than 200 bytes are cut before the dot.
    std::string candidate = "." + name.substr(0, WORK_STEM_MAX_BYTES) + ".";
    for (std::size_t i = 0; i < WORK_SUFFIX_BYTES; ++i)
        candidate += WORK_LETTERS[random() % WORK_LETTERS.size()];
    return candidate;
}

// O_EXCL means an existing file is never taken over, O_NOFOLLOW refuses a link, and mode 0600
// keeps the file private. Only a name clash leads to another try. Any other failure returns -1
// with errno as openat left it, and after 100 clashes errno is EEXIST.
int make_working_file(int folder_fd, const std::string& name, std::string& work) {
    std::random_device random;
    for (int attempt = 0; attempt < WORK_NAME_TRIES; ++attempt) {
        std::string candidate = working_name(name, random);
        int fd = ::openat(folder_fd, candidate.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            work = std::move(candidate);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// The folder of `path` open for the *_at functions, and the file's name in it.
int open_parent(const std::filesystem::path& path, std::string& name) {
    // name is the last path component; a path with no folder part is looked up in the current
    // directory.
    name = path.filename().string();
    const std::filesystem::path folder = path.parent_path();
    return ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

// O_NONBLOCK keeps the open from waiting on a FIFO or device before fstat rejects it. not_a_file
// is true for a link or a non-regular file; otherwise, on failure, errno explains why.
int dbx_open_file_at(int folder_fd, const std::string& name, bool& not_a_file) {
    not_a_file = false;
    int fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // O_NOFOLLOW refuses a link at the name with ELOOP.
        not_a_file = errno == ELOOP;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // errno is saved across close, so the caller sees the fstat failure.
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        not_a_file = true;
        return -1;
    }
    return fd;
}

// Makes a second hard link to the file under a fresh working name, leaving the original name in
// place. A clash leads to another try, and any other linkat failure returns false with its errno.
bool dbx_link_aside(int folder_fd, const std::string& name, std::string& aside) {
    std::random_device random;
    for (int attempt = 0; attempt < WORK_NAME_TRIES; ++attempt) {
        std::string candidate = working_name(name, random);
        if (::linkat(folder_fd, name.c_str(), folder_fd, candidate.c_str(), 0) == 0) {
            aside = std::move(candidate);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    errno = EEXIST;
    return false;
}

// Accepts the names working_name produces for a file whose name ends in ".dbx" in any letter case:
// a leading dot, a stem, a dot and six letters or digits.
bool dbx_is_working_copy_name(std::string_view name) {
    constexpr std::size_t SUFFIX = 1 + WORK_SUFFIX_BYTES; // ".XXXXXX"
    constexpr std::string_view EXTENSION = ".dbx";
    // The shortest name accepted is 13 bytes, for example ".a.dbx.Q1w2E3"; this length also
    // guarantees that the stem is long enough for the extension test below.
    if (name.size() < 1 + EXTENSION.size() + 1 + SUFFIX || name.front() != '.')
        return false;
    const std::string_view suffix = name.substr(name.size() - SUFFIX);
    if (suffix.front() != '.' ||
        suffix.substr(1).find_first_not_of(WORK_LETTERS) != std::string_view::npos)
        return false;
    // The stem lies between the leading dot and the random suffix, for example "a.dbx".
    const std::string_view stem = name.substr(1, name.size() - 1 - SUFFIX);
    const std::string_view end = stem.substr(stem.size() - EXTENSION.size());
    // The extension is compared without regard to case, so ".DBX" and ".Dbx" match as well.
    for (std::size_t i = 0; i < EXTENSION.size(); ++i) {
        char c = end[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != EXTENSION[i])
            return false;
    }
    return stem.size() > EXTENSION.size();
}

// Removes working copies that names, type and owner mark as leftovers, and returns how many were
// unlinked. It returns 0 when the folder cannot be listed.
std::size_t dbx_clear_working_copies(int folder_fd,
                                     const std::function<bool(std::string_view)>& keep) {
    // The listing goes through a descriptor of its own, so that `folder_fd` keeps its place.
    int list_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0)
        return 0;
    DIR* dir = ::fdopendir(list_fd);
    if (!dir) {
        ::close(list_fd);
        return 0;
    }
    std::vector<std::string> leftovers;
    // Matching names are gathered first and unlinked only after the directory is closed, so the
    // listing is not changed while it is being read.
    while (const dirent* entry = ::readdir(dir)) {
        // Any name for which keep returns true is left alone.
        if (!dbx_is_working_copy_name(entry->d_name) || keep(entry->d_name))
            continue;
        struct stat st {};
        // Links are not followed, so only regular files owned by the effective user are taken.
        if (::fstatat(folder_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
            leftovers.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    std::size_t removed = 0;
    for (const std::string& name : leftovers)
        removed += ::unlinkat(folder_fd, name.c_str(), 0) == 0 ? 1 : 0;
    return removed;
}

// Checks a store read-only, without a working copy; path is used only in messages. object_bytes,
// when given, receives every info object's bytes in index order.
Result<DbxStoreContents> dbx_check_store_at(int folder_fd, const std::filesystem::path& folder,
                                            const std::string& name, int kind,
                                            std::vector<std::vector<std::uint8_t>>* object_bytes) {
    Error error;
    const std::filesystem::path path = folder / name;
    bool not_a_file = false;
    int fd = dbx_open_file_at(folder_fd, name, not_a_file);
    if (fd < 0) {
        error = not_a_file ? Error{ErrorCode::NotAFile, std::nullopt,
                                   path.string() + " is not a regular file"}
                           : errno_error("cannot open", path);
        return error;
    }
    // result starts out as the empty error and is replaced on every path below.
    Result<DbxStoreContents> result = error;
    if (auto size = regular_size(fd)) {
        FileBytes file(fd, *size);
        StrictWalker walker(file, path.string(), error);
        HeaderFacts facts;
        DbxStoreContents contents;
        // Index nodes are not collected, because a check needs only the contents.
        result = walker.run(kind, facts, contents, object_bytes, nullptr)
                     ? Result<DbxStoreContents>(std::move(contents))
                     : Result<DbxStoreContents>(error);
    } else {
        result = Error{ErrorCode::NotAFile, std::nullopt, path.string() + " is not a regular file"};
    }
    ::close(fd);
    return result;
}

Result<DbxStoreContents> dbx_check_store(const std::filesystem::path& path, int kind,
                                         std::vector<std::vector<std::uint8_t>>* object_bytes) {
    std::string name;
    int folder_fd = open_parent(path, name);
    if (folder_fd < 0)
        return errno_error("cannot open", path);
    // The folder descriptor is closed once the check is done; nothing in the result refers to it.
    auto result = dbx_check_store_at(folder_fd, path.parent_path(), name, kind, object_bytes);
    ::close(folder_fd);
    return result;
}

Result<std::unique_ptr<DbxStoreEdit>> DbxStoreEdit::open(const std::filesystem::path& path,
                                                         int kind) {
    std::string name;
    int folder_fd = open_parent(path, name);
    if (folder_fd < 0)
        return errno_error("cannot open", path);
    auto edit = open_at(folder_fd, path.parent_path(), name, kind);
    ::close(folder_fd);
    return edit;
}

Result<std::unique_ptr<DbxStoreEdit>> DbxStoreEdit::create(const std::filesystem::path& path,
                                                           std::span<const std::uint8_t> initial,
                                                           int kind) {
    std::string name;
    int folder_fd = open_parent(path, name);
    if (folder_fd < 0)
        return errno_error("cannot write into the folder of", path);
    auto edit = create_at(folder_fd, path.parent_path(), name, initial, kind);
    ::close(folder_fd);
    return edit;
}

// Copies the target into a new working file and then loads and checks the copy, so the bytes that
// were checked are the same bytes that get edited. On an early return the edit is destroyed, and
// its destructor unlinks any working file already created.
Result<std::unique_ptr<DbxStoreEdit>> DbxStoreEdit::open_at(int folder_fd,
                                                            const std::filesystem::path& folder,
                                                            const std::string& name, int kind) {
    Error error;
    std::unique_ptr<DbxStoreEdit> edit(new DbxStoreEdit);
    edit->m_target = folder / name;
    edit->m_name = name;
    edit->m_kind = kind;
    // The folder descriptor is duplicated so the caller may close its own, while commit and the
    // destructor keep working in the same folder.
    edit->m_folder_fd = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
    if (edit->m_folder_fd < 0) {
        error = errno_error("cannot open the folder of", edit->m_target);
        return error;
    }
    bool not_a_file = false;
    int source = dbx_open_file_at(folder_fd, name, not_a_file);
    if (source < 0) {
        error = not_a_file ? Error{ErrorCode::NotAFile, std::nullopt,
                                   edit->m_target.string() + " is not a regular file"}
                           : errno_error("cannot open", edit->m_target);
        return error;
    }
    // fstat supplies the mode given to the copy and the number of bytes to copy.
    struct stat st {};
    if (::fstat(source, &st) != 0) {
        error = errno_error("cannot read", edit->m_target);
        ::close(source);
        return error;
    }
    edit->m_fd = make_working_file(edit->m_folder_fd, name, edit->m_work);
    if (edit->m_fd < 0) {
        error = errno_error("cannot write beside", edit->m_target);
        ::close(source);
        return error;
    }
    ::fchmod(edit->m_fd, st.st_mode & 0777);
    const bool copied = copy_whole(source, edit->m_fd, static_cast<std::uint64_t>(st.st_size));
    ::close(source);
    if (!copied) {
        error = errno_error("cannot copy", edit->m_target);
        return error;
    }
    // If load fails, the working file is unlinked when edit goes out of scope.
    if (!edit->load(error))
        return error;
    return edit;
}

// Writes initial into a new working file and loads it as a store of the given kind. m_new makes
// commit refuse to replace a file that already exists at the target.
Result<std::unique_ptr<DbxStoreEdit>>
DbxStoreEdit::create_at(int folder_fd, const std::filesystem::path& folder, const std::string& name,
                        std::span<const std::uint8_t> initial, int kind) {
    Error error;
    std::unique_ptr<DbxStoreEdit> edit(new DbxStoreEdit);
    edit->m_target = folder / name;
    edit->m_name = name;
    edit->m_kind = kind;
    edit->m_new = true;
    edit->m_folder_fd = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
    if (edit->m_folder_fd >= 0)
        edit->m_fd = make_working_file(edit->m_folder_fd, name, edit->m_work);
    if (edit->m_fd < 0) {
        error = errno_error("cannot write into the folder of", edit->m_target);
        return error;
    }
    if (!edit->write_at(0, initial, error) || !edit->load(error))
        return error;
    return edit;
}

// Unless commit cleared m_work, the working copy is unlinked, so an edit that is dropped leaves
// the target untouched.
DbxStoreEdit::~DbxStoreEdit() {
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_work.empty())
        ::unlinkat(m_folder_fd, m_work.c_str(), 0);
    if (m_folder_fd >= 0)
        ::close(m_folder_fd);
}

// Walks the working copy and collects its nodes, then copies the header facts into m_space and the
// counts. It also rebuilds one Node per index node, keyed by offset.
bool DbxStoreEdit::load(Error& error) {
    auto size = regular_size(m_fd);
    if (!size) {
        error = errno_error("cannot read the copy of", m_target);
        return false;
    }
    FileBytes file(m_fd, *size);
    StrictWalker walker(file, m_target.string(), error);
    HeaderFacts facts;
    DbxStoreContents contents;
    std::vector<WalkedNode> nodes;
    if (!walker.run(m_kind, facts, contents, nullptr, &nodes))
        return false;
    m_data_start = facts.data_start;
    for (int k = 0; k < 3; ++k) {
        const SegmentRecord& s = facts.segments[k];
        // Segments already in the file start with tail_checked false, so the first allocation in
        // each one looks at its unused tail.
        m_space.segments[k] = {s.start, s.length, s.used, s.present, false};
    }
    m_space.bytes_in_use = facts.bytes_in_use;
    // file_end comes from the copy's real size, not from the header's file-size field.
    m_space.file_end = *size;
    m_count = static_cast<std::uint32_t>(facts.count);
    // With no entries the root is recorded as 0, so the first insert_last makes a new root.
    m_root = m_count > 0 ? facts.root : 0;
    m_highest_number = contents.highest_number;
    for (WalkedNode& walked : nodes) {
        Node node;
        node.offset = walked.offset;
        node.left_values = static_cast<std::int32_t>(load_u32(walked.raw, DBX_NODE_LEFT_VALUES));
        // A child pointer is kept only when its value count is positive, matching walk, which
        // never follows a child whose count is zero.
        node.left = node.left_values > 0 ? load_u32(walked.raw, DBX_NODE_LEFT_CHILD) : 0;
        node.parent = load_u32(walked.raw, DBX_NODE_PARENT);
        const int count = walked.raw[DBX_NODE_ENTRY_COUNT];
        for (int i = 0; i < count; ++i) {
            const std::uint32_t at =
                DBX_NODE_ENTRIES + static_cast<std::uint32_t>(i) * DBX_NODE_ENTRY_BYTES;
            Entry e;
            e.object = load_u32(walked.raw, at + DBX_NODE_ENTRY_OBJECT);
            e.right_values =
                static_cast<std::int32_t>(load_u32(walked.raw, at + DBX_NODE_ENTRY_RIGHT_VALUES));
            e.right =
                e.right_values > 0 ? load_u32(walked.raw, at + DBX_NODE_ENTRY_RIGHT_CHILD) : 0;
            node.entries.push_back(e);
        }
        // The node's original bytes become the buffer that commit encodes into if the node is
        // changed.
        node.raw = std::move(walked.raw);
        m_nodes.emplace(node.offset, std::move(node));
    }
    return true;
}

// Builds the message from the current errno, so it must be called right after the failing call.
Error DbxStoreEdit::io_error(const char* what) const {
    return errno_error(what, m_target);
}

bool DbxStoreEdit::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes,
                            Error& error) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(m_fd, bytes.data() + done, bytes.size() - done,
                             static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A zero-byte write sets no errno, so EIO is set to keep the message from naming a
            // stale error.
            if (n == 0)
                errno = EIO;
            error = io_error("cannot write the copy of");
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Hands out space from the current segment of the given kind by moving its used mark forward,
// after rounding the size up to four bytes. For example, a size of 10 becomes 12: with start
// 0x2000 and used 0x40 the offset is 0x2040 and used becomes 0x4C.
bool DbxStoreEdit::allocate(int kind, std::uint32_t size, std::uint32_t& offset, Error& error) {
    const std::uint32_t wanted = round_up_4(size);
    Segment& s = m_space.segments[kind];
    // The tail is checked once for each segment. Segments created below start with tail_checked
    // true, because ftruncate fills them with zero bytes.
    if (s.present && s.length - s.used >= wanted && !s.tail_checked) {
        // The mail client leaves old bytes in unused space; a tail that is not all zero may be
        // in use in a way the header does not tell, so it is left alone.
        std::vector<std::uint8_t> tail(s.length - s.used);
        FileBytes file(m_fd, m_space.file_end);
        const bool zero =
            file.read(s.start + s.used, tail) &&
            std::all_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b == 0; });
        s.tail_checked = true;
        // A tail with any nonzero byte marks the segment full, so this request and later ones move
        // to a new segment.
        if (!zero)
            s.used = s.length;
    }
    // A new segment replaces the record for its kind, so the old segment's remaining space is no
    // longer named in the header.
    if (!s.present || s.length - s.used < wanted) {
        const std::uint32_t length = std::max(SEGMENT_LENGTH[kind], wanted);
        // file_end is 64 bits wide, so this sum cannot wrap.
        if (m_space.file_end + length > UINT32_MAX) {
            error = {ErrorCode::TooBig, std::nullopt, m_target.string() + " would pass 4 GiB"};
            return false;
        }
        if (::ftruncate(m_fd, static_cast<off_t>(m_space.file_end + length)) != 0) {
            error = io_error("cannot grow the copy of");
            return false;
        }
        // The fields are start, length, used, present and tail_checked.
        s = {static_cast<std::uint32_t>(m_space.file_end), length, 0, true, true};
        m_space.file_end += length;
    }
    offset = s.start + s.used;
    s.used += wanted;
    m_space.bytes_in_use += wanted;
    return true;
}

// Restores the space bookkeeping and cuts off any segments added since before was taken. Bytes
// already written into older segments stay in the file but lie past their used mark. It does not
// undo changes to m_nodes.
void DbxStoreEdit::rollback(const Space& before) {
    if (before.file_end != m_space.file_end) [[maybe_unused]]
        int ignored = ::ftruncate(m_fd, static_cast<off_t>(before.file_end));
    m_space = before;
}

// For example, left_values 4 and two entries with right_values 0 and 2 give 4 + 1 + 0 + 1 + 2 = 8.
std::int32_t DbxStoreEdit::node_values(const Node& node) {
    std::int32_t values = node.left_values;
    for (const Entry& e : node.entries)
        values += 1 + e.right_values;
    return values;
}

// Takes a node's worth of space from the node segment and registers a zeroed, dirty node there, so
// that commit writes it out.
bool DbxStoreEdit::new_node(std::uint32_t parent, Node*& out, Error& error) {
    std::uint32_t offset = 0;
    if (!allocate(NODES, DBX_NODE_BYTES, offset, error))
        return false;
    Node node;
    node.offset = offset;
    node.raw.assign(DBX_NODE_BYTES, 0);
    node.parent = parent;
    node.dirty = true;
    out = &m_nodes.emplace(offset, std::move(node)).first->second;
    return true;
}

// Splits a node of DBX_NODE_MAX_ENTRIES + 1 entries around its middle entry, which moves up
// into `parent` (a new root when there is none). The node is its parent's last child, since
// entries only ever go in at the end.
bool DbxStoreEdit::split(Node& node, Node* parent, Error& error) {
    // For example, with 5 entries middle is 2: entries 0 and 1 stay, entry 2 moves up, and entries
    // 3 and 4 go to the new right node.
    const std::size_t middle = node.entries.size() / 2;
    const Entry up = node.entries[middle];
    Node* right = nullptr;
    if (!new_node(parent ? parent->offset : 0, right, error))
        return false;
    // The subtree to the right of the entry that moves up becomes the new node's leftmost child.
    right->left = up.right;
    right->left_values = up.right_values;
    right->entries.assign(node.entries.begin() + static_cast<std::ptrdiff_t>(middle) + 1,
                          node.entries.end());
    node.entries.resize(middle);
    node.dirty = true;
    // Children that move to the new node get their parent field changed and are marked dirty, so
    // the stored parent is rewritten too.
    auto adopt = [&](std::uint32_t child) {
        if (child != 0) {
            Node& c = m_nodes.at(child);
            c.parent = right->offset;
            c.dirty = true;
        }
    };
    adopt(right->left);
    for (const Entry& e : right->entries)
        adopt(e.right);

    // When the root itself splits, a new root with one entry sits above both halves and the tree
    // grows one level deeper.
    if (!parent) {
        Node* root = nullptr;
        if (!new_node(0, root, error))
            return false;
        root->left = node.offset;
        root->left_values = node_values(node);
        root->entries.push_back({up.object, right->offset, node_values(*right)});
        node.parent = root->offset;
        right->parent = root->offset;
        m_root = root->offset;
        return true;
    }
    // The node is the parent's last child, so its pointer is the left pointer or the last entry's
    // right pointer, and that pointer's count drops to what the node now holds.
    if (parent->entries.empty())
        parent->left_values = node_values(node);
    else
        parent->entries.back().right_values = node_values(node);
    // The parent may now hold one entry too many; insert_last's loop splits it on its next pass.
    parent->entries.push_back({up.object, right->offset, node_values(*right)});
    parent->dirty = true;
    return true;
}

// Adds object as the last entry in index order. It goes into the rightmost leaf after the counts
// along the right edge have been raised, and then any overfull node is split, bottom-up.
bool DbxStoreEdit::insert_last(std::uint32_t object, Error& error) {
    if (m_root == 0) {
        Node* root = nullptr;
        if (!new_node(0, root, error))
            return false;
        root->entries.push_back({object, 0, 0});
        m_root = root->offset;
        m_count = 1;
        return true;
    }
    // The right edge of the tree, root first.
    std::vector<std::uint32_t> path;
    for (std::uint32_t at = m_root; at != 0;) {
        path.push_back(at);
        const Node& n = m_nodes.at(at);
        // The walk follows the last child pointer and stops at the leaf, where that pointer is 0.
        at = n.entries.empty() ? n.left : n.entries.back().right;
    }
    // Each split takes at most one new node, and the root's one more: room for all of them is
    // made sure of first, so that the index is never left half changed for want of space.
    if (m_space.file_end + (path.size() + 1) * DBX_NODE_SEGMENT_BYTES > UINT32_MAX) {
        error = {ErrorCode::TooBig, std::nullopt, m_target.string() + " would pass 4 GiB"};
        return false;
    }
    // Every node above the leaf counts one more value toward its rightmost child.
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        Node& n = m_nodes.at(path[i]);
        if (n.entries.empty())
            ++n.left_values;
        else
            ++n.entries.back().right_values;
        n.dirty = true;
    }
    Node& leaf = m_nodes.at(path.back());
    leaf.entries.push_back({object, 0, 0});
    leaf.dirty = true;
    ++m_count;
    // Splits go from the leaf upward and stop at the first node that is within the limit.
    for (std::size_t i = path.size(); i-- > 0;) {
        Node& n = m_nodes.at(path[i]);
        if (n.entries.size() <= static_cast<std::size_t>(DBX_NODE_MAX_ENTRIES))
            break;
        if (!split(n, i == 0 ? nullptr : &m_nodes.at(path[i - 1]), error)) {
            // By now the counts and perhaps some splits have changed in memory, and rollback
            // cannot undo them, so the edit refuses any further changes and refuses to commit.
            m_broken = true;
            return false;
        }
    }
    return true;
}

// Stores the text in a chain of blocks, each one naming the next. It then appends an info object
// numbered one above the highest number seen, which points to the first block, or to 0 when the
// text is empty. On any failure, space is rolled back to its state before the call.
Status DbxStoreEdit::append_message(const DbxStoreMessage& message) {
    Error error;
    if (m_closed || m_broken) {
        error = {ErrorCode::Io, std::nullopt, m_target.string() + " takes no more changes"};
        return error;
    }
    const Space before = m_space;
    const std::size_t piece = DBX_BLOCK_TEXT_BYTES;
    // This is rounding-up division: text one byte longer than two pieces needs 3 blocks, and the
    // last one holds a single byte.
    const std::size_t block_count = (message.text.size() + piece - 1) / piece;
    std::vector<std::uint32_t> blocks(block_count);
    // Every block is allocated before anything is written, so a failed allocation leaves no bytes
    // behind.
    for (std::uint32_t& block : blocks) {
        if (!allocate(BLOCKS, DBX_BLOCK_BYTES, block, error)) {
            rollback(before);
            return error;
        }
    }
    // Blocks that lie one after the other go out in one write.
    std::vector<std::uint8_t> run;
    std::uint32_t run_start = 0;
    for (std::size_t b = 0; b < block_count; ++b) {
        // A block that does not start right where the run ends sends the run out and begins a new
        // one.
        if (!run.empty() && blocks[b] != run_start + run.size()) {
            if (!write_at(run_start, run, error)) {
                rollback(before);
                return error;
            }
            run.clear();
        }
        if (run.empty())
            run_start = blocks[b];
        const std::size_t text_at = b * piece;
        const std::size_t text_bytes = std::min(piece, message.text.size() - text_at);
        const std::size_t at = run.size();
        run.resize(at + DBX_BLOCK_BYTES, 0);
        std::span<std::uint8_t> out(run.data() + at, DBX_BLOCK_BYTES);
        put_u32(out, DBX_BLOCK_SELF, blocks[b]);
        // The data size is always a full piece; the text count gives how many of those bytes hold
        // text, which is smaller only in the last block.
        put_u32(out, DBX_BLOCK_DATA_SIZE, DBX_BLOCK_TEXT_BYTES);
        put_u16(out, DBX_BLOCK_TEXT_COUNT, static_cast<std::uint16_t>(text_bytes));
        // The last block's next field is 0, which ends the chain.
        put_u32(out, DBX_BLOCK_NEXT, b + 1 < block_count ? blocks[b + 1] : 0);
        std::copy_n(message.text.begin() + static_cast<std::ptrdiff_t>(text_at), text_bytes,
                    out.begin() + DBX_BLOCK_DATA);
    }
    if (!run.empty() && !write_at(run_start, run, error)) {
        rollback(before);
        return error;
    }
    const auto fields =
        dbx_message_info_fields(message, m_highest_number + 1, blocks.empty() ? 0 : blocks[0]);
    // A failure here also rolls back the block space taken above, because before was taken before
    // the blocks.
    if (auto record = append_record(fields, m_highest_number + 1); !record) {
        rollback(before);
        return record.error();
    }
    return ok_status();
}

// Encodes fields as an info object, writes it into the object segment and appends its offset at
// the end of the index. On success it returns the offset and raises m_highest_number to at least
// number.
Result<std::uint32_t> DbxStoreEdit::append_record(const std::vector<DbxInfoField>& fields,
                                                  std::uint32_t number) {
    Error error;
    if (m_closed || m_broken) {
        error = {ErrorCode::Io, std::nullopt, m_target.string() + " takes no more changes"};
        return error;
    }
    const Space before = m_space;
    std::vector<std::uint8_t> bytes(dbx_info_object_bytes(fields), 0);
    std::uint32_t offset = 0;
    if (!allocate(OBJECTS, static_cast<std::uint32_t>(bytes.size()), offset, error)) {
        rollback(before);
        return error;
    }
    dbx_put_info_object(bytes, offset, fields);
    if (!write_at(offset, bytes, error) || !insert_last(offset, error)) {
        // After a failed split the in-memory index no longer matches before, so space is not
        // rolled back and the edit stays broken.
        if (!m_broken)
            rollback(before);
        return error;
    }
    m_highest_number = std::max(m_highest_number, number);
    return offset;
}

// Visits nodes in the same order as walk; the depth limit stops the recursion even if the
// in-memory links form a loop.
void DbxStoreEdit::collect(std::uint32_t at, std::vector<std::uint32_t>& out, int depth) const {
    if (at == 0 || depth > MAX_INDEX_DEPTH)
        return;
    const Node& n = m_nodes.at(at);
    collect(n.left, out, depth + 1);
    for (const Entry& e : n.entries) {
        out.push_back(e.object);
        collect(e.right, out, depth + 1);
    }
}

// Lists the in-memory index in order; commit compares this list with what the written copy reads
// back as.
std::vector<std::uint32_t> DbxStoreEdit::objects() const {
    std::vector<std::uint32_t> out;
    out.reserve(m_count);
    collect(m_root, out, 0);
    return out;
}

// Reads an object from the working copy with the same checks the walker applies, bounded by the
// current end of the file.
Result<std::vector<std::uint8_t>> DbxStoreEdit::read_object(std::uint32_t offset) const {
    Error error;
    FileBytes file(m_fd, m_space.file_end);
    StrictWalker walker(file, m_target.string(), error);
    walker.set_data_start(m_data_start);
    std::vector<std::uint8_t> bytes;
    if (!walker.read_object(offset, bytes))
        return error;
    return bytes;
}

// Runs in this order: dirty nodes, header, fsync, a full re-walk and comparison, close, rename,
// then a sync of the folder. m_closed is set first, so the edit takes no more changes even if a
// later step fails.
Status DbxStoreEdit::commit() {
    Error error;
    if (m_closed || m_broken) {
        error = {ErrorCode::Io, std::nullopt,
                 m_target.string() + ": the changes could not be made"};
        return error;
    }
    m_closed = true;
    for (auto& [offset, node] : m_nodes) {
        if (!node.dirty)
            continue;
        std::span<std::uint8_t> out(node.raw);
        std::vector<DbxIndexEntry> entries;
        entries.reserve(node.entries.size());
        for (const Entry& e : node.entries)
            entries.push_back({e.object, e.right, static_cast<std::uint32_t>(e.right_values)});
        encode_index_node(
            out,
            {node.offset, node.left, node.parent, static_cast<std::uint32_t>(node.left_values)},
            entries);
        if (!write_at(offset, out, error))
            return error;
    }
    // The header is read back and only the fields the editor tracks are overwritten, so every
    // other header byte is kept.
    std::vector<std::uint8_t> header(HEADER_FIELDS_BYTES);
    if (!FileBytes(m_fd, m_space.file_end).read(0, header)) {
        error = io_error("cannot read the copy of");
        return error;
    }
    for (int k = 0; k < 3; ++k) {
        const Segment& s = m_space.segments[k];
        // Records of absent segments are left as they were in the file.
        if (!s.present)
            continue;
        put_u32(header, SEGMENT_RECORD[k], s.start);
        put_u32(header, SEGMENT_RECORD[k] + 4, s.length);
        put_u32(header, SEGMENT_RECORD[k] + 8, s.used);
    }
    put_u32(header, DBX_HDR_BYTES_IN_USE, m_space.bytes_in_use);
    // The cast is exact, because allocate refuses to grow the file past UINT32_MAX.
    put_u32(header, DBX_HDR_FILE_SIZE, static_cast<std::uint32_t>(m_space.file_end));
    put_u32(header, DBX_HDR_MESSAGE_COUNT, m_count);
    put_u32(header, DBX_HDR_INDEX_ROOT, m_root);
    if (!write_at(0, header, error))
        return error;
    // The copy's contents must reach the disk before the copy takes the target's name.
    if (::fsync(m_fd) != 0) {
        error = io_error("cannot write the copy of");
        return error;
    }
    // The copy must read back as a whole store holding what was put in, before it counts.
    {
        FileBytes file(m_fd, m_space.file_end);
        StrictWalker walker(file, m_target.string(), error);
        HeaderFacts facts;
        DbxStoreContents contents;
        if (!walker.run(m_kind, facts, contents, nullptr, nullptr))
            return error;
        // Both lists are in index order, so a missing, extra or reordered object makes the commit
        // fail.
        if (contents.objects != objects()) {
            error = {ErrorCode::Damaged, std::nullopt,
                     m_target.string() + ": the changed copy does not read back"};
            return error;
        }
    }
    ::close(m_fd);
    m_fd = -1;
    // A new store must not overwrite a file that appeared at the target in the meantime, so it
    // reports Exists instead; an edit of an existing store replaces the target in one rename.
    if (m_new) {
        if (!rename_no_replace(m_folder_fd, m_work, m_name)) {
            error = errno == EEXIST ? Error{ErrorCode::Exists, std::nullopt,
                                            m_target.string() + " exists already"}
                                    : io_error("cannot create");
            return error;
        }
    } else if (::renameat(m_folder_fd, m_work.c_str(), m_folder_fd, m_name.c_str()) != 0) {
        error = io_error("cannot replace");
        return error;
    }
    // The working name no longer exists, and clearing it stops the destructor from unlinking
    // anything under that name.
    m_work.clear();
    ::fsync(m_folder_fd);
    return ok_status();
}

} // namespace quill
