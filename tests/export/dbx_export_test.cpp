// Save as DBX into an Outlook Express store folder, checked by the engine's Standard listing and by
// a small reader written here from the format notes alone, which walks Folders.dbx and the
// message stores byte by byte.

#include "engine/dbx_file.h"
#include "engine/dbx_store_edit.h"
#include "engine/dbx_writer.h"
#include "export/dbx_export.h"
#include "export/store_namespace.h"
#include "recovery/listing.h"
#include "support/result_check.h"
#include "support/test_support.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace quill {
namespace {

namespace fs = std::filesystem;

// ---- An independent reader of store files ---------------------------------------------------

struct FileBytes {
    // Tests saving listed rows into a mail store folder of DBX files, and checks each result two
    // ways: through the engine's own reading, and through a separate reader built here from
    // FileBytes, InfoObject and IndexTree. That reader loads a whole file, walks its index tree in
    // order to find each info object, and decodes the object's index table into numbers, texts and
    // block chains. Source makes a store with the writer, lists it in Standard mode and saves its
    // checked rows through a StoreNamespace. The tests then cover folder layout, appending, tree
    // shape, damaged or locked stores, cancelling, atomic replacement and how header fields become
    // index texts.
    std::vector<std::uint8_t> b;

    // The whole file is read into memory once, so every later read is an offset into this vector.
    explicit FileBytes(const fs::path& path) : b(test::read_file(path)) {}
    // All readers use at(), so an offset past the end throws std::out_of_range instead of reading
    // stray memory, and a truncated file fails loudly.
    std::uint32_t u8(std::size_t at) const { return b.at(at); }
    // Little-endian: bytes 34 12 at the offset give 0x1234.
    std::uint32_t u16(std::size_t at) const { return b.at(at) | b.at(at + 1) << 8; }
    // The top byte is cast before the shift because a uint8_t is promoted to int, and shifting a
    // byte of 0x80 or more left by 24 would reach the sign bit.
    std::uint32_t u32(std::size_t at) const {
        return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 |
               static_cast<std::uint32_t>(b.at(at + 3)) << 24;
    }
    // Two little-endian 32-bit words, the low one first.
    std::uint64_t u64(std::size_t at) const {
        return u32(at) | static_cast<std::uint64_t>(u32(at + 4)) << 32;
    }
    // Collects bytes up to the first zero byte. With no terminator, at() throws at the end of the
    // file.
    std::string cstring(std::size_t at) const {
        std::string out;
        while (b.at(at) != 0)
            out.push_back(static_cast<char>(b[at++]));
        return out;
    }
};

// One info object: index number → (direct, value or data position in the file).
struct InfoObject {
    // direct means the value sits in the index word itself; otherwise value is an offset from
    // data_start.
    struct Index {
        bool direct = false;
        std::uint32_t value = 0;
    };
    std::map<int, Index> indexes;
    std::size_t data_start = 0;

    // Layout read here: the object's own offset at +0, a size at +4 that must hold the index
    // table, an index count byte at +0x0A, then 4-byte index words from +0x0C, then the data area.
    // In each word, the low 7 bits give the index number, bit 0x80 marks a direct value and the
    // upper 24 bits hold the value. For example, 0x00000381 is index 1, direct, value 3.
    InfoObject(const FileBytes& f, std::uint32_t at) {
        EXPECT_EQ(f.u32(at), at) << "info object names its offset";
        const std::uint32_t count = f.u8(at + 0x0A);
        data_start = at + 0x0C + 4 * count;
        EXPECT_LE(4 * count, f.u32(at + 4)) << "index table inside the object";
        int previous = -1;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t word = f.u32(at + 0x0C + 4 * i);
            const int index = static_cast<int>(word & 0x7F);
            // Indexes must rise strictly, so a number that repeats also fails here.
            EXPECT_GT(index, previous) << "indexes sorted by number";
            previous = index;
            indexes[index] = {(word & 0x80) != 0, word >> 8};
        }
    }
    bool has(int index) const { return indexes.count(index) != 0; }
    // Throws std::out_of_range if the index is absent, so callers test has() first for indexes
    // that may be missing.
    std::uint32_t u32(const FileBytes& f, int index) const {
        const Index& i = indexes.at(index);
        return i.direct ? i.value : f.u32(data_start + i.value);
    }
    // Reads from the data area even when the index is marked direct, because a 64-bit value cannot
    // fit in the 24-bit value field.
    std::uint64_t u64(const FileBytes& f, int index) const {
        return f.u64(data_start + indexes.at(index).value);
    }
    std::string text(const FileBytes& f, int index) const {
        return f.cstring(data_start + indexes.at(index).value);
    }
};

// The index tree of a store: its info objects in order, checked as a B-tree of 51-entry nodes.
struct IndexTree {
    // Info object offsets in in-order sequence: a node's left subtree, then each entry followed by
    // its right subtree. This is the order the messages were stored in.
    std::vector<std::uint32_t> objects;
    // Stays -1 until the first leaf is met. Every later leaf must then match it.
    int leaf_depth = -1;
    int nodes = 0;

    // The entry count sits at header offset 0xC4 and the root node offset at 0xE4. A count of zero
    // means an empty store, and no root is walked.
    IndexTree(const FileBytes& f) {
        const auto count = static_cast<std::int32_t>(f.u32(0xC4));
        if (count == 0)
            return;
        EXPECT_EQ(walk(f, f.u32(0xE4), 0, 0), count) << "header count = entries in the tree";
    }

    // Node layout: its own offset at +0, the leftmost child at +0x08, the parent at +0x0C, an
    // entry count byte at +0x11 and the leftmost child's value count at +0x14, then 12-byte
    // entries from +0x18 holding an object offset, a right child and that child's value count.
    // Returns the number of values in the subtree, so each parent can check the count it records.
    std::int64_t walk(const FileBytes& f, std::uint32_t node, std::uint32_t parent, int depth) {
        ++nodes;
        EXPECT_LT(depth, 10);
        // The depth cap stops a node that points back to an ancestor from recursing forever.
        if (depth >= 10)
            return 0;
        EXPECT_EQ(f.u32(node), node) << "node names its offset";
        EXPECT_EQ(f.u32(node + 0x0C), parent) << "node names its parent";
        const std::uint32_t entries = f.u8(node + 0x11);
        EXPECT_GE(entries, 1u);
        EXPECT_LE(entries, 51u);
        std::int64_t values = 0;
        bool leaf = true;
        // A recorded count of zero or less means no child. Any positive count makes the node an
        // inner node and is checked against what the subtree really holds.
        auto child = [&](std::uint32_t offset, std::int32_t expected) {
            if (expected <= 0)
                return;
            leaf = false;
            EXPECT_EQ(walk(f, offset, node, depth + 1), expected) << "value count of a subtree";
            values += expected;
        };
        child(f.u32(node + 0x08), static_cast<std::int32_t>(f.u32(node + 0x14)));
        for (std::uint32_t i = 0; i < entries; ++i) {
            const std::uint32_t at = node + 0x18 + 12 * i;
            objects.push_back(f.u32(at));
            ++values;
            child(f.u32(at + 4), static_cast<std::int32_t>(f.u32(at + 8)));
        }
        if (leaf) {
            if (leaf_depth < 0)
                leaf_depth = depth;
            EXPECT_EQ(depth, leaf_depth) << "every leaf at the same depth";
        } else if (parent != 0) {
            EXPECT_GE(entries, 25u) << "an inner node at least half full";
        }
        return values;
    }
};

// Compares four header words. Only the second word differs between kinds: the callers pass
// 0x6F74FDC5 for a message store and 0x6F74FDC6 for Folders.dbx.
bool has_signature(const FileBytes& f, std::uint32_t kind_word) {
    return f.u32(0) == 0xFE12ADCF && f.u32(4) == kind_word && f.u32(8) == 0x11D1E366 &&
           f.u32(12) == 0xC0004E9A;
}

// A message store read independently: every message's text through its block chain.
struct StoredMessage {
    // Each comment gives the info object index the field is read from. recipient_address comes
    // from 0x14.
    std::string text;
    std::string subject;        // 0x08
    std::string subject_listed; // 0x05
    std::string sender_name;    // 0x0D
    std::string sender_address; // 0x0E
    std::string recipient_name; // 0x13
    std::string recipient_address;
    std::uint32_t number = 0;
    std::uint32_t flags = 0;
    std::uint64_t received = 0;
    // The length recorded in index 0x11, compared with the real text size by the tests.
    std::uint32_t text_length = 0;
};

// The header word at 0x7C must equal the file size. Messages come out in tree order. Each text
// follows its block chain from index 0x04. A block holds its own offset at +0, a 16-bit byte count
// at +8 (at most 512) and the next block at +12, with data from +16, and a next offset of 0 ends
// the chain.
std::vector<StoredMessage> read_message_store(const fs::path& path) {
    FileBytes f(path);
    EXPECT_TRUE(has_signature(f, 0x6F74FDC5)) << path;
    EXPECT_EQ(f.u32(0x7C), f.b.size()) << "header names the file size";
    IndexTree tree(f);
    std::vector<StoredMessage> out;
    for (std::uint32_t object : tree.objects) {
        InfoObject info(f, object);
        StoredMessage m;
        // The step cap ends a chain that loops back on itself.
        for (std::uint32_t block = info.u32(f, 0x04), steps = 0; block != 0 && steps < 100000;
             ++steps) {
            EXPECT_EQ(f.u32(block), block) << "block names its offset";
            const std::uint32_t count = f.u16(block + 8);
            EXPECT_LE(count, 512u);
            m.text.append(reinterpret_cast<const char*>(f.b.data() + block + 16), count);
            block = f.u32(block + 12);
        }
        // A missing text index reads as an empty string rather than failing the read.
        auto text = [&](int index) {
            return info.has(index) ? info.text(f, index) : std::string();
        };
        m.subject = text(0x08);
        m.subject_listed = text(0x05);
        m.sender_name = text(0x0D);
        m.sender_address = text(0x0E);
        m.recipient_name = text(0x13);
        m.recipient_address = text(0x14);
        // Indexes 0x00 and 0x01 are read without has(), so a message lacking either throws.
        m.number = info.u32(f, 0x00);
        m.flags = info.u32(f, 0x01);
        m.received = info.has(0x12) ? info.u64(f, 0x12) : 0;
        m.text_length = info.has(0x11) ? info.u32(f, 0x11) : 0;
        out.push_back(std::move(m));
    }
    return out;
}

struct FolderEntry {
    std::uint32_t id = 0;
    std::uint32_t parent = 0;
    std::string name;
    std::string file;
    std::uint32_t special = 0;
    std::uint32_t source = 0;
    // The defaulted comparison lets a test compare a whole folder list with one EXPECT_EQ.
    bool operator==(const FolderEntry&) const = default;
};

// Reads the folder list the same way as a message store: id, parent and name are required, while
// file name, special value and the 0x0A value default to empty or zero.
std::vector<FolderEntry> read_folder_list(const fs::path& store) {
    FileBytes f(store / "Folders.dbx");
    EXPECT_TRUE(has_signature(f, 0x6F74FDC6));
    IndexTree tree(f);
    std::vector<FolderEntry> out;
    for (std::uint32_t object : tree.objects) {
        InfoObject info(f, object);
        FolderEntry e;
        e.id = info.u32(f, 0x00);
        e.parent = info.u32(f, 0x01);
        e.name = info.text(f, 0x02);
        e.file = info.has(0x03) ? info.text(f, 0x03) : std::string();
        e.special = info.has(0x09) ? info.u32(f, 0x09) : 0;
        e.source = info.has(0x0A) ? info.u32(f, 0x0A) : 0;
        out.push_back(e);
    }
    return out;
}

// ---- Sources and helpers ---------------------------------------------------------------------

// Texts of varied sizes: one block, exactly one block, several blocks.
std::string message_text(int i) {
    // Row i gets minute digit i % 10 in its Received time, a sender numbered i, and a subject that
    // starts with "Re: " for odd i. For example, row 3 has subject "Re: Plans 3", minute 03 and
    // body size 3000.
    std::string header = "Received: from relay by mx; Tue, 3 Mar 2009 10:0" +
                         std::to_string(i % 10) +
                         ":00 +0100\r\n"
                         "From: \"Ann Smith\" <ann" +
                         std::to_string(i) +
                         "@example.org>\r\n"
                         "To: Bob <bob@example.org>, carol@example.org\r\n"
                         "Subject: " +
                         (i % 2 ? "Re: " : "") + "Plans " + std::to_string(i) +
                         "\r\n"
                         "Date: Mon, 2 Mar 2009 09:00:00 +0000\r\n"
                         "Message-ID: <m" +
                         std::to_string(i) + "@example.org>\r\n\r\n";
    // Index i % 4 picks a body size. The second size makes the whole text exactly 512 bytes, which
    // is one full block. The last two need three and six blocks.
    const std::size_t sizes[] = {40, 512 - header.size(), 1500, 3000};
    std::string body;
    // A letter pattern shifted by i, so that texts of the same size still differ.
    for (std::size_t k = 0; body.size() < sizes[i % 4]; ++k)
        body.push_back(static_cast<char>('a' + (k * 7 + static_cast<std::size_t>(i)) % 26));
    return header + body;
}

// A source store made by the writer and listed in Standard mode.
std::vector<std::string> numbered_texts(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(message_text(i));
    return out;
}

// A source store written by the writer, then listed in Standard mode. Its listing rows, store
// handle and running flag are what a save uses. The rows come from the listing checked, and
// check_only clears the named ones.
struct Source {
    fs::path path;
    std::vector<std::string> texts;
    // Shared by listing and export. Clearing it is how a save is cancelled.
    std::atomic<bool> running{true};
    CollectingList list;
    // Filled in by the listing and handed to the export as the store to read rows from.
    DbxFilePtr store;

    Source(const fs::path& dir, int count, const std::string& name = "Inbox.dbx")
        : Source(dir, numbered_texts(count), name) {}

    Source(const fs::path& dir, const std::vector<std::string>& given, const std::string& name)
        : path(dir / name) {
        const int count = static_cast<int>(given.size());
        DbxWriter writer;
        for (int i = 0; i < count; ++i) {
            DbxStoreMessage m;
            m.text = given[static_cast<std::size_t>(i)];
            // The subject given to the writer is always "Plans i", whatever the text's own header
            // says.
            m.subject = "Plans " + std::to_string(i);
            writer.add_message(m);
            texts.push_back(m.text);
        }
        EXPECT_TRUE(writer.write(path).ok());
        ListingContext context{running, list, nullptr, store, dbx_console{nullptr, nullptr}};
        run_listing(context, RECOVERY_MODE_STANDARD, path);
        // Raised again so that a save starts with the flag set, whatever the listing left in it.
        running = true;
        // Each written message must come back as one row.
        EXPECT_EQ(list.rows.size(), static_cast<std::size_t>(count));
    }

    // Takes row numbers in listing order. at() throws for a row that does not exist.
    void check_only(std::initializer_list<std::size_t> unchecked) {
        for (std::size_t row : unchecked)
            list.rows.at(row).checked = false;
    }
    // Pairs rows with texts by position, which relies on the listing giving rows in the order they
    // were written.
    std::vector<std::string> checked_texts() const {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < list.rows.size(); ++i)
            if (list.rows[i].checked)
                out.push_back(texts[i]);
        return out;
    }

    // Exports every row, and the export itself picks out the checked ones. The working folder is
    // made beside the source file and dropped when the save returns.
    ExportResult save(StoreNamespace& ns, std::uint32_t target, ProgressSink* progress = nullptr) {
        ExportState state{running, store.get(), RECOVERY_MODE_STANDARD, progress};
        VectorRowSource rows(list.rows);
        const auto temp = PrivateTempFolder::create({.base = path.parent_path()});
        EXPECT_TRUE(test::succeeded(temp));
        return export_dbx(state, ns, target, path, rows, rows.row_count(), **temp);
    }
};

std::vector<std::string> texts_of(const std::vector<StoredMessage>& messages) {
    std::vector<std::string> out;
    for (const StoredMessage& m : messages)
        out.push_back(m.text);
    return out;
}

// The engine's own reading of a message store: every indexed message's text.
std::vector<std::string> engine_texts(const fs::path& path) {
    DbxFilePtr store(dbx_open(path, 0, nullptr, dbx_console{nullptr, nullptr}));
    EXPECT_TRUE(store);
    std::vector<std::string> out;
    if (!store)
        return out;
    EXPECT_EQ(store->kind, DBX_KIND_MESSAGES);
    for (std::uint32_t i = 0; i < store->info_count; ++i)
        out.push_back(dbx_message_text(i, store.get()).value_or("<no text>"));
    return out;
}

// Returns the same namespace so a call can be written inside another. A failed initialize is
// reported but does not stop the test.
StoreNamespace& initialized(StoreNamespace& ns) {
    Status read = ns.initialize();
    EXPECT_TRUE(read) << read.error().detail;
    return ns;
}

// Gives 0 after a failed expectation when the path is not found.
std::uint32_t folder_id(const StoreNamespace& ns, const std::string& path) {
    auto id = ns.find_path(path);
    EXPECT_TRUE(id) << path;
    return id.value_or(0);
}

// Every file of a folder: name → bytes and modification time.
using Snapshot = std::map<std::string, std::pair<std::vector<std::uint8_t>, std::int64_t>>;
Snapshot snapshot(const fs::path& dir) {
    Snapshot out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        struct stat st {};
        ::stat(entry.path().c_str(), &st);
        out[entry.path().filename().string()] = {
            test::read_file(entry.path()),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    return out;
}

// ---- Tests -----------------------------------------------------------------------------------

TEST(DbxExport, StoreMadeFromNothingHoldsTheCheckedRowsInOrder) {
    const fs::path dir = test::fresh_dir("dbx_export_new");
    const fs::path store = dir / "Store";
    Source source(dir, 7);
    source.check_only({1, 4});

    StoreNamespace ns(store);
    initialized(ns);
    EXPECT_TRUE(ns.is_new_store());
    EXPECT_FALSE(fs::exists(store)) << "nothing is written before the first change";
    // These checks run before any save: a new store is only planned, and the standard folders can
    // already be found by path.
    const std::uint32_t inbox = folder_id(ns, "Local Folders/Inbox");

    const ExportResult result = source.save(ns, inbox);
    ASSERT_TRUE(result.completed) << result.error;
    // Seven rows minus rows 1 and 4 leaves 5.
    EXPECT_EQ(result.requested, 5u);
    EXPECT_EQ(result.written, 5u);
    EXPECT_TRUE(result.problems.empty());

    // The folder list as the mail client makes it, plus the new subfolder under Inbox.
    const std::vector<FolderEntry> folders = read_folder_list(store);
    // The root has id 0 and an all-ones parent. Local Folders hangs under it, and the five
    // standard folders hang under Local Folders with special values 1 to 5. The new subfolder, id
    // 7, sits under Inbox (id 2). It is named by the source file's full path, has its own file and
    // has no special value.
    const std::vector<FolderEntry> expected = {
        {0, 0xFFFFFFFF, "Outlook Express", "", 0, 3},
        {1, 0, "Local Folders", "", 0, 3},
        {2, 1, "Inbox", "Inbox.dbx", 1, 3},
        {3, 1, "Outbox", "Outbox.dbx", 2, 3},
        {4, 1, "Sent Items", "Sent Items.dbx", 3, 3},
        {5, 1, "Deleted Items", "Deleted Items.dbx", 4, 3},
        {6, 1, "Drafts", "Drafts.dbx", 5, 3},
        {7, 2, source.path.string(), result.output.filename().string(), 0, 3},
    };
    EXPECT_EQ(folders, expected);
    // The five standard folders each get a message store file, and it is empty.
    for (std::size_t i = 2; i < 7; ++i)
        EXPECT_TRUE(read_message_store(store / folders[i].file).empty()) << folders[i].file;
    EXPECT_EQ(result.output.parent_path(), store);

    // Every checked row's text, byte for byte, in row order: independently and by the engine.
    const std::vector<StoredMessage> stored = read_message_store(result.output);
    EXPECT_EQ(texts_of(stored), source.checked_texts());
    EXPECT_EQ(engine_texts(result.output), source.checked_texts());

    // The indexes the mail client fills from the header.
    ASSERT_EQ(stored.size(), 5u);
    // Rows 0, 2, 3, 5 and 6 were checked, so stored index 2 holds row 3.
    const StoredMessage& reply = stored[2]; // row 3
    EXPECT_EQ(reply.subject, "Re: Plans 3");
    // The listed subject drops the "Re: " prefix, while index 0x08 keeps the full header subject.
    EXPECT_EQ(reply.subject_listed, "Plans 3");
    EXPECT_EQ(reply.sender_name, "Ann Smith");
    EXPECT_EQ(reply.sender_address, "ann3@example.org");
    EXPECT_EQ(reply.recipient_name, "Bob");
    // The sender address is stored bare but the first recipient keeps its angle brackets, as the
    // header parser produces them.
    EXPECT_EQ(reply.recipient_address, "<bob@example.org>");
    // Bit 0x80 of the flags marks the message as read.
    EXPECT_EQ(reply.flags & 0x80u, 0x80u) << "stored as read";
    EXPECT_EQ(reply.text_length, source.texts[3].size());
    // Tue, 3 Mar 2009 10:03:00 +0100 = 09:03:00 UTC.
    EXPECT_EQ(reply.received, (1236070980ull + 11644473600ull) * 10000000ull);
    // Message numbers start at 1 and follow store order.
    for (std::size_t i = 0; i < stored.size(); ++i)
        EXPECT_EQ(stored[i].number, i + 1);
}

TEST(DbxExport, SecondSaveAddsToTheSubfolderOfTheFirst) {
    const fs::path dir = test::fresh_dir("dbx_export_twice");
    const fs::path store = dir / "Store";
    Source source(dir, 5);
    StoreNamespace ns(store);
    const std::uint32_t inbox = folder_id(initialized(ns), "Local Folders/Inbox");
    // The first save writes all 5 rows, because check_only has not been called yet.
    const ExportResult first = source.save(ns, inbox);
    ASSERT_TRUE(first.completed) << first.error;

    // Another window, the same file and folder: the messages join the same subfolder.
    source.check_only({0, 2});
    // A fresh namespace reads the store back from disk, as a second window would.
    StoreNamespace again(store);
    const ExportResult second = source.save(initialized(again), inbox);
    ASSERT_TRUE(second.completed) << second.error;
    EXPECT_EQ(second.output, first.output);
    // No new folder entry: the folder list still has the 7 built-in entries plus the one
    // subfolder.
    EXPECT_EQ(read_folder_list(store).size(), 8u);

    // The five first-save texts, then rows 0 and 2 appended after them.
    std::vector<std::string> expected = source.texts;
    for (const std::string& text : source.checked_texts())
        expected.push_back(text);
    EXPECT_EQ(texts_of(read_message_store(first.output)), expected);
    EXPECT_EQ(engine_texts(first.output), expected);
    const std::vector<StoredMessage> stored = read_message_store(first.output);
    // Seven messages numbered 1 to 7, so the second save continued after the highest number
    // already stored.
    for (std::size_t i = 0; i < stored.size(); ++i)
        EXPECT_EQ(stored[i].number, i + 1) << "numbers go on from the highest";

    // Another file into the same folder gets a subfolder of its own.
    Source other(dir, 2, "Sent.dbx");
    const ExportResult third = other.save(again, inbox);
    ASSERT_TRUE(third.completed) << third.error;
    EXPECT_NE(third.output, first.output);
    EXPECT_EQ(texts_of(read_message_store(third.output)), other.texts);
    EXPECT_EQ(again.sub_folders(inbox).size(), 2u);
}

TEST(DbxExport, ManyMessagesKeepTheIndexABTree) {
    const fs::path dir = test::fresh_dir("dbx_export_many");
    StoreNamespace ns(dir / "Store");
    const std::uint32_t drafts = folder_id(initialized(ns), "Local Folders/Drafts");
    std::vector<std::string> texts;
    // Three sessions, so that entries go into trees read back from the file as well.
    for (int session = 0; session < 3; ++session) {
        auto opened = ns.open_folder(drafts);
        ASSERT_TRUE(opened) << opened.error().detail;
        StoreFolder& folder = **opened;
        for (int i = 0; i < 1100; ++i) {
            auto stream = folder.create_stream();
            texts.push_back("Subject: n" + std::to_string(texts.size()) + "\r\n\r\n" +
                            std::string(static_cast<std::size_t>(i % 700), 'x'));
            stream->write(texts.back());
            // Each stream is committed right after it is written. close() then ends the session
            // that open_folder began.
            Status committed = folder.commit_stream(*stream);
            ASSERT_TRUE(committed) << committed.error().detail;
        }
        Status closed = folder.close();
        ASSERT_TRUE(closed) << closed.error().detail;
    }
    const fs::path file = dir / "Store" / "Drafts.dbx";
    FileBytes f(file);
    IndexTree tree(f);
    EXPECT_EQ(tree.objects.size(), texts.size());
    // Two levels hold at most 51 + 52 × 51 = 2703 entries, so 3300 entries need leaves at depth 2.
    EXPECT_EQ(tree.leaf_depth, 2) << "3300 entries need three levels of 51-entry nodes";
    EXPECT_EQ(texts_of(read_message_store(file)), texts);
    EXPECT_EQ(engine_texts(file), texts);
}

TEST(DbxExport, NestedFoldersAreListedUnderTheirParents) {
    const fs::path dir = test::fresh_dir("dbx_export_nested");
    const fs::path store = dir / "Store";
    {
        StoreNamespace ns(store);
        initialized(ns);
        const std::uint32_t inbox = folder_id(ns, "Local Folders/Inbox");
        auto a = ns.create_folder(inbox, "Projects");
        ASSERT_TRUE(a) << a.error().detail;
        auto b = ns.create_folder(*a, "2009");
        ASSERT_TRUE(b) << b.error().detail;
        auto c = ns.create_folder(*b, "March");
        ASSERT_TRUE(c) << c.error().detail;
        // A folder name may hold slashes. Its store file name is checked further down.
        auto d = ns.create_folder(*a, "/home/ann/Old mail/Inbox.dbx");
        auto e = ns.create_folder(*c, "Week 1");
        ASSERT_TRUE(d && e);
        // The same name under the same parent is refused with NameTaken. "2009" under Inbox would
        // be a different parent.
        auto again = ns.create_folder(*a, "2009");
        EXPECT_FALSE(again);
        EXPECT_EQ(again.error().code, ErrorCode::NameTaken);
    }
    // Read back from the files: the enumeration of the store interface, depth first.
    StoreNamespace ns(store);
    initialized(ns);
    std::vector<std::string> lines;
    // Depth-first walk, two spaces per level. A handle of 0 means there are no subfolders, and in
    // that case no handle is closed.
    std::function<void(std::uint32_t, int)> fill = [&](std::uint32_t id, int depth) {
        FolderProps props;
        SubFolderHandle handle = ns.get_first_sub_folder(id, props);
        if (handle == 0)
            return;
        do {
            lines.push_back(std::string(static_cast<std::size_t>(2 * depth), ' ') + props.name);
            fill(props.id, depth + 1);
        } while (ns.get_next_sub_folder(handle, props));
        ns.get_sub_folder_close(handle);
    };
    fill(0, 0);
    // Children are listed in creation order: "2009" comes before the slash-named folder under
    // Projects, and the standard folders keep their fixed order.
    const std::vector<std::string> expected = {"Local Folders",
                                               "  Inbox",
                                               "    Projects",
                                               "      2009",
                                               "        March",
                                               "          Week 1",
                                               "      /home/ann/Old mail/Inbox.dbx",
                                               "  Outbox",
                                               "  Sent Items",
                                               "  Deleted Items",
                                               "  Drafts"};
    EXPECT_EQ(lines, expected);

    const auto week = ns.find_path("Local Folders/Inbox/Projects/2009/March/Week 1");
    ASSERT_TRUE(week);
    EXPECT_EQ(ns.folder_path(*week), "Local Folders/Inbox/Projects/2009/March/Week 1");
    // A name holding "/" is found whole.
    const auto old = ns.find_path("Local Folders/Inbox/Projects//home/ann/Old mail/Inbox.dbx");
    ASSERT_TRUE(old);
    EXPECT_EQ(ns.find(*old)->name, "/home/ann/Old mail/Inbox.dbx");
    // The leading slash is dropped and the other slashes become underscores.
    EXPECT_EQ(ns.find(*old)->file_name, "home_ann_Old mail_Inbox.dbx");
    EXPECT_FALSE(ns.find_path("Local Folders/Nowhere"));
    // Every folder that names a store file has that file on disk. The two root entries name none.
    for (const DbxFolderRecord& r : ns.folders()) {
        if (!r.file_name.empty()) {
            EXPECT_TRUE(fs::exists(store / r.file_name)) << r.file_name;
        }
    }
}

TEST(DbxExport, DamagedFolderListIsRefusedAndLeftAlone) {
    struct Damage {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> apply;
    };
    // Writes v little-endian at the offset, the same byte order FileBytes reads.
    auto put32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(v >> (8 * i));
    };
    // The root index node's offset, taken from header word 0xE4.
    auto root = [](const std::vector<std::uint8_t>& b) {
        return static_cast<std::size_t>(b[0xE4] | b[0xE5] << 8 | b[0xE6] << 16 | b[0xE7] << 24);
    };
    // Each entry breaks one rule of the folder list. Truncating at root + 0x20 cuts the root node
    // short. Setting byte 4 to 0xC5 gives the second header word the message-store kind. The entry
    // count byte set to 0 leaves the root empty. The root is given a self-offset it does not sit
    // at. The header count becomes 9 while the tree holds 8. The first entry's object offset
    // points past the end of the file.
    const std::vector<Damage> damages = {
        {"cut short inside the index", [&](auto& b) { b.resize(root(b) + 0x20); }},
        {"the signature of a message store", [&](auto& b) { b[4] = 0xC5; }},
        {"an index node with no entries", [&](auto& b) { b[root(b) + 0x11] = 0; }},
        {"an index node naming another offset", [&](auto& b) { put32(b, root(b), 0x40); }},
        {"more entries counted than the index holds", [&](auto& b) { put32(b, 0xC4, 9); }},
        {"a record pointing past the end", [&](auto& b) { put32(b, root(b) + 0x18, 0xFFFFF0); }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        const fs::path dir = test::fresh_dir("dbx_export_damaged");
        const fs::path store = dir / "Store";
        // Each damage gets a new folder and a new store made by one real save, so the cases do not
        // affect each other.
        Source source(dir, 2);
        {
            StoreNamespace ns(store);
            ASSERT_TRUE(
                source.save(ns, folder_id(initialized(ns), "Local Folders/Inbox")).completed);
        }
        std::vector<std::uint8_t> bytes = test::read_file(store / "Folders.dbx");
        damage.apply(bytes);
        test::write_file(store / "Folders.dbx", bytes);
        const Snapshot before = snapshot(store);

        StoreNamespace ns(store);
        Status read = ns.initialize();
        ASSERT_FALSE(read);
        const Error& error = read.error();
        EXPECT_EQ(error.code, ErrorCode::Damaged);
        EXPECT_NE(error.detail.find("Folders.dbx"), std::string::npos) << error.detail;
        // The refused read changed no byte and touched no file time in the store folder.
        EXPECT_EQ(snapshot(store), before);
    }
}

TEST(DbxExport, FolderListDamagedAfterReadingIsNotChanged) {
    const fs::path dir = test::fresh_dir("dbx_export_damaged_later");
    const fs::path store = dir / "Store";
    Source source(dir, 2);
    StoreNamespace ns(store);
    const std::uint32_t inbox = folder_id(initialized(ns), "Local Folders/Inbox");
    // The namespace has read the list and made a change before the file is broken behind it.
    auto kept = ns.create_folder(inbox, "Kept");
    ASSERT_TRUE(kept) << kept.error().detail;
    // Another program breaks the list while the folder dialog shows it.
    std::vector<std::uint8_t> bytes = test::read_file(store / "Folders.dbx");
    // Cutting 100 bytes from the end leaves the list damaged.
    bytes.resize(bytes.size() - 100);
    test::write_file(store / "Folders.dbx", bytes);
    const Snapshot before = snapshot(store);
    // The save rereads the list before writing, finds it damaged and stops without writing.
    const ExportResult result = source.save(ns, inbox);
    EXPECT_FALSE(result.completed);
    EXPECT_EQ(result.written, 0u);
    EXPECT_NE(result.error.find("Folders.dbx"), std::string::npos) << result.error;
    EXPECT_EQ(snapshot(store), before);
}

// Takes away the power to write past file permissions from this thread (a test run as root has
// it), and gives it back at the end.
class WithoutPermissionOverride {
  public:
    // Uses Linux capability format version 3, which carries two 32-bit data words. The three
    // capabilities dropped are all numbered below 32, so clearing bits in word 0 of the effective
    // set is enough. The permitted set is left alone, which is what lets the destructor raise them
    // again.
    WithoutPermissionOverride() {
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        m_saved_ok = ::syscall(SYS_capget, &m_header, m_saved) == 0;
        if (!m_saved_ok)
            return;
        __user_cap_data_struct dropped[2] = {m_saved[0], m_saved[1]};
        const std::uint32_t mask =
            1u << CAP_DAC_OVERRIDE | 1u << CAP_DAC_READ_SEARCH | 1u << CAP_FOWNER;
        dropped[0].effective &= ~mask;
        ::syscall(SYS_capset, &m_header, dropped);
    }
    ~WithoutPermissionOverride() {
        // Restores the saved sets only if they could be read first.
        if (m_saved_ok)
            ::syscall(SYS_capset, &m_header, m_saved);
    }

  private:
    // The header's pid field is 0, which makes capget and capset act on the calling thread.
    __user_cap_header_struct m_header{};
    __user_cap_data_struct m_saved[2]{};
    bool m_saved_ok = false;
};

TEST(DbxExport, ReadOnlyStoreFolderIsAClearErrorWithNothingChanged) {
    // Covers both a store that already exists and an empty folder that a save would make a store
    // in.
    for (const bool made : {true, false}) {
        SCOPED_TRACE(made ? "a store already made" : "a folder to make a store in");
        const fs::path dir = test::fresh_dir("dbx_export_read_only");
        const fs::path store = dir / "Store";
        fs::create_directories(store);
        Source source(dir, 3);
        if (made) {
            StoreNamespace ns(store);
            ASSERT_TRUE(
                source.save(ns, folder_id(initialized(ns), "Local Folders/Inbox")).completed);
        }
        const Snapshot before = snapshot(store);
        // Read and search only, so nothing can be created, renamed or removed in the store folder.
        fs::permissions(store, fs::perms::owner_read | fs::perms::owner_exec);
        ExportResult result;
        {
            WithoutPermissionOverride guard;
            StoreNamespace ns(store);
            result = source.save(ns, folder_id(initialized(ns), "Local Folders/Inbox"));
        }
        // Write permission is restored before the checks so the folder can be changed again
        // whatever they find.
        fs::permissions(store, fs::perms::owner_all);
        EXPECT_FALSE(result.completed);
        EXPECT_EQ(result.written, 0u);
        EXPECT_NE(result.error.find("Permission denied"), std::string::npos) << result.error;
        EXPECT_NE(result.summary_line().find("export failed"), std::string::npos);
        EXPECT_EQ(snapshot(store), before);
    }
}

// Another save holds the store folder's lock: a save waits for it, and one that waits in vain
// ends with a clear error and leaves the store as it was.
TEST(DbxExport, ASaveWaitsForAnotherAndIsRefusedWhenItDoesNotEnd) {
    const fs::path dir = test::fresh_dir("dbx_export_in_use");
    const fs::path store = dir / "Store";
    Source source(dir, 3);
    {
        StoreNamespace ns(store);
        ASSERT_TRUE(source.save(ns, folder_id(initialized(ns), "Local Folders/Inbox")).completed);
    }
    // A separate open file description of the store folder. flock locks belong to the open
    // description, so the save's own open conflicts with it even inside this process.
    const int held = ::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);

    // Held for a moment: the save goes on once the other ends.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // Releases the lock after 300 ms while the save in the main thread is waiting for it.
    std::thread other([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::flock(held, LOCK_UN);
    });
    {
        StoreNamespace ns(store);
        const ExportResult result =
            source.save(ns, folder_id(initialized(ns), "Local Folders/Inbox"));
        EXPECT_TRUE(result.completed) << result.error;
        // All three rows are checked, so all three are written again.
        EXPECT_EQ(result.written, 3u);
    }
    other.join();

    // Held throughout: refused, nothing changed.
    const Snapshot before = snapshot(store);
    // Locked again and held until close(), so the waiting save times out.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    {
        StoreNamespace ns(store);
        const ExportResult result =
            source.save(ns, folder_id(initialized(ns), "Local Folders/Inbox"));
        EXPECT_FALSE(result.completed);
        EXPECT_EQ(result.written, 0u);
        EXPECT_NE(result.error.find("another save is writing into"), std::string::npos)
            << result.error;
    }
    ::close(held);
    EXPECT_EQ(snapshot(store), before);
}

// Clears `running` at the given progress step, as the progress dialog's Cancel does.
class CancelAtStep : public ProgressSink {
  public:
    // Counts step() calls and clears running on call number at, the way a Cancel button would part
    // way through.
    CancelAtStep(std::atomic<bool>& running, int at) : m_running(running), m_at(at) {}
    void start(std::uint32_t) override {}
    void step(const char*, std::uint64_t) override {
        if (++m_steps == m_at)
            m_running = false;
    }
    void end() override {}

  private:
    std::atomic<bool>& m_running;
    int m_at;
    int m_steps = 0;
};

TEST(DbxExport, CancelKeepsTheRowsSavedSoFar) {
    const fs::path dir = test::fresh_dir("dbx_export_cancel");
    Source source(dir, 12);
    StoreNamespace ns(dir / "Store");
    const std::uint32_t inbox = folder_id(initialized(ns), "Local Folders/Inbox");
    // Cancels at the fourth progress step, while the fourth row is being saved.
    CancelAtStep cancel(source.running, 4);
    const ExportResult result = source.save(ns, inbox, &cancel);
    ASSERT_TRUE(result.completed) << result.error;
    // A cancelled save still completes: what it wrote is committed, and stopped reports the
    // cancel.
    EXPECT_TRUE(result.stopped);
    // The row in progress is finished, then no more.
    EXPECT_EQ(result.written, 4u);
    const std::vector<std::string> expected(source.texts.begin(), source.texts.begin() + 4);
    EXPECT_EQ(texts_of(read_message_store(result.output)), expected);
    EXPECT_EQ(engine_texts(result.output), expected);
}

TEST(DbxExport, TheStoreFileIsReplacedNeverWrittenThrough) {
    const fs::path dir = test::fresh_dir("dbx_export_replace");
    Source source(dir, 3);
    StoreNamespace ns(dir / "Store");
    const std::uint32_t inbox = folder_id(initialized(ns), "Local Folders/Inbox");
    const ExportResult first = source.save(ns, inbox);
    ASSERT_TRUE(first.completed);
    const std::vector<std::uint8_t> old_bytes = test::read_file(first.output);
    const fs::path link = dir / "second-name.dbx";
    // A second name for the same inode. Writing into the old file would show through this link,
    // while a replaced file leaves the link on the old bytes.
    fs::create_hard_link(first.output, link);
    ASSERT_TRUE(source.save(ns, inbox).completed);
    // The old file, still reachable by its other name, holds what it held.
    EXPECT_EQ(test::read_file(link), old_bytes);
    // 3 + 3 messages under the path, so the replacement took the old file's name.
    EXPECT_EQ(read_message_store(first.output).size(), 6u);
    // No working copy is left beside the store's files.
    for (const auto& entry : fs::directory_iterator(dir / "Store"))
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

TEST(DbxExport, LeftoverBytesInASegmentTailAreNotOverwritten) {
    const fs::path dir = test::fresh_dir("dbx_export_leftover");
    const fs::path path = dir / "Old.dbx";
    DbxWriter writer;
    for (int i = 0; i < 2; ++i) {
        DbxStoreMessage m;
        m.text = message_text(i);
        writer.add_message(m);
    }
    ASSERT_TRUE(writer.write(path).ok());
    // Old bytes in the unused tail of the object segment, as the mail client leaves them.
    std::vector<std::uint8_t> bytes = test::read_file(path);
    FileBytes f(path);
    // Word 0x24 is taken as the object segment's start and 0x2C as the used length in it, so tail
    // is the first unused byte. The 64 bytes written from there must lie inside the file, or at()
    // throws.
    const std::uint32_t tail = f.u32(0x24) + f.u32(0x2C);
    for (std::uint32_t i = 0; i < 64; ++i)
        bytes.at(tail + i) = static_cast<std::uint8_t>(0xA0 + i % 16);
    test::write_file(path, bytes);

    auto edit = DbxStoreEdit::open(path, DBX_KIND_MESSAGES);
    ASSERT_TRUE(edit) << edit.error().detail;
    // The second argument is the time the message was saved, as in the header test below.
    DbxStoreMessage added = store_message_for(message_text(2), 0);
    Status appended = (*edit)->append_message(added);
    ASSERT_TRUE(appended) << appended.error().detail;
    Status committed = (*edit)->commit();
    ASSERT_TRUE(committed) << committed.error().detail;

    const std::vector<std::uint8_t> after = test::read_file(path);
    // The 64 tail bytes are unchanged, so the edit did not reuse the free space after them.
    EXPECT_TRUE(std::equal(bytes.begin() + tail, bytes.begin() + tail + 64, after.begin() + tail));
    FileBytes g(path);
    // The segment start moved to at least the old file size, so the new object segment was
    // appended at the end.
    EXPECT_GE(g.u32(0x24), bytes.size()) << "a new object segment at the end";
    EXPECT_EQ(engine_texts(path),
              (std::vector<std::string>{message_text(0), message_text(1), message_text(2)}));
}

TEST(DbxExport, NoStoreIsMadeOverLooseStoreFiles) {
    const fs::path dir = test::fresh_dir("dbx_export_loose");
    const fs::path store = dir / "Store";
    fs::create_directories(store);
    // A store file with no Folders.dbx beside it. Making a new store here would overwrite it.
    test::write_file(store / "Inbox.dbx", {1, 2, 3});
    Source source(dir, 1);
    const Snapshot before = snapshot(store);
    StoreNamespace ns(store);
    const ExportResult result = source.save(ns, folder_id(initialized(ns), "Local Folders/Inbox"));
    EXPECT_FALSE(result.completed);
    EXPECT_NE(result.error.find("Inbox.dbx"), std::string::npos) << result.error;
    // The refusal names the file that is in the way and leaves the folder as it was.
    EXPECT_EQ(snapshot(store), before);
}

TEST(DbxExport, StoreFileNamesAreMadeSafeFromFolderNames) {
    const std::vector<std::string> taken = {"inbox.dbx", "notes.dbx", "notes (2).dbx",
                                            "folders.dbx"};
    // Taken names are compared in lower case, so a folder named "INBOX" collides with "inbox.dbx".
    auto is_taken = [&](const std::string& name) {
        std::string lowered = name;
        for (char& c : lowered)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return std::find(taken.begin(), taken.end(), lowered) != taken.end();
    };
    // Each pair shows one rule. A path loses its leading slash and turns its other slashes into
    // '_'. A taken name gets the first free " (n)", starting at 2, so "Notes" with "notes (2).dbx"
    // taken becomes "Notes (3).dbx". ".." becomes "Folder.dbx" and a leading dot is dropped. Each
    // run of control or reserved characters becomes one '_'. Valid UTF-8 is kept, a run of invalid
    // bytes becomes one '_', and the name is cut to 200 characters.
    const struct {
        std::string folder;
        std::string file;
    } cases[] = {
        {"/home/ann/Mail/Archive.dbx", "home_ann_Mail_Archive.dbx"},
        {"Projects", "Projects.dbx"},
        {"INBOX", "INBOX (2).dbx"},
        {"Notes", "Notes (3).dbx"},
        {"Folders", "Folders (2).dbx"},
        {"..", "Folder.dbx"},
        {".hidden", "hidden.dbx"},
        {"a\tb\r\nc*?:|<>\"d", "a_b_c_d.dbx"},
        {"Z\xC3\xBCrich Post", "Z\xC3\xBCrich Post.dbx"},
        {"bad \xFF\xFE byte", "bad _ byte.dbx"},
        {std::string(300, 'x'), std::string(200, 'x') + ".dbx"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store_file_name_for(c.folder, is_taken), c.file) << c.folder;
}

TEST(DbxExport, IndexesComeFromTheMessageHeader) {
    // A null field means the parsed message must leave that value unset.
    const struct {
        const char* header;
        const char* sender_name;
        const char* sender_address;
        const char* recipient_address;
    } cases[] = {
        {"From: \"Smith, Ann\" <ann@x.org>\r\nTo: <bob@y.org>\r\n", "Smith, Ann", "ann@x.org",
         "<bob@y.org>"},
        {"From: ann@x.org\r\nTo: bob@y.org (Bob), carol@z.org\r\n", "ann@x.org", "ann@x.org",
         "<bob@y.org>"},
        {"From: ann@x.org (Ann)\r\n", "Ann", "ann@x.org", nullptr},
        {"Subject: none\r\n", nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const DbxStoreMessage m = store_message_for(std::string(c.header) + "\r\nbody", 77);
        EXPECT_EQ(m.sender_name.value_or("-"), c.sender_name ? c.sender_name : "-") << c.header;
        EXPECT_EQ(m.sender_address.value_or("-"), c.sender_address ? c.sender_address : "-");
        EXPECT_EQ(m.recipient_address.value_or("-"),
                  c.recipient_address ? c.recipient_address : "-");
        EXPECT_EQ(m.saved_time, 77u);
        // With no Date or Received header, both times fall back to the saved time passed in.
        EXPECT_EQ(m.date_time, 77u) << "no Date and no Received: the time it was saved";
    }
}

// The index texts are the mail client's code page, Windows-1252, whatever the header's
// charsets; the Standard listing of the saved folder shows them as the header means them, and
// the message text stays byte for byte.
TEST(DbxExport, IndexTextsAreWindows1252FromTheDecodedHeader) {
    // Each case pairs a raw message text with the Windows-1252 index texts expected from its
    // header.
    const struct {
        const char* name;
        std::string text;
        std::string subject, sender_name, sender_address, recipient_name;
    } cases[] = {
        {"utf8_words",
         "From: =?UTF-8?B?SsO8cmdlbiBNw7xsbGVy?= <j@example.de>\r\n"
         "To: =?UTF-8?Q?Zo=C3=AB?= <zoe@example.org>\r\n"
         "Subject: =?UTF-8?B?R3LDvMOfZSBhdXMgTcO8bmNoZW4=?=\r\n\r\nbody\r\n",
         "Gr\xFC\xDF"
         "e aus M\xFCnchen",
         "J\xFCrgen M\xFCller", "j@example.de", "Zo\xEB"},
        {"beyond_the_code_page",
         "From: a@example.org\r\nSubject: =?UTF-8?B?5pel5pys6KqeIOKCrDU=?=\r\n\r\nx\r\n",
         "??? \x80"
         "5",
         "a@example.org", "a@example.org", ""},
        {"folded_subject_keeps_its_space",
         "From: a@example.org\r\nSubject: the plans for\r\n the next year\r\n\r\nx\r\n",
         "the plans for the next year", "a@example.org", "a@example.org", ""},
        {"folded_encoded_words_joined",
         "From: a@example.org\r\nSubject: =?iso-8859-1?Q?Cr=E8me?=\r\n "
         "=?iso-8859-1?Q?_br=FBl=E9e?=\r\n"
         "\r\nx\r\n",
         "Cr\xE8me br\xFBl\xE9"
         "e",
         "a@example.org", "a@example.org", ""},
        {"mbox_from_line_first",
         "From ann@example.org Tue Mar  3 10:03:00 2009\r\nFrom: Ann <ann@example.org>\r\n"
         "Subject: After the envelope\r\n\r\nx\r\n",
         "After the envelope", "Ann", "ann@example.org", ""},
        {"sender_without_address", "From: MAILER DAEMON <>\r\nSubject: Undeliverable\r\n\r\nx\r\n",
         "Undeliverable", "MAILER DAEMON", "", ""},
        {"raw_8bit_latin",
         "From: J\xFCrgen <j@example.de>\r\nSubject: Gr\xFC\xDF"
         "e\r\n\r\nx\r\n",
         "Gr\xFC\xDF"
         "e",
         "J\xFCrgen", "j@example.de", ""},
    };
    std::vector<std::string> texts;
    for (const auto& c : cases)
        texts.push_back(c.text);
    const fs::path dir = test::fresh_dir("dbx_export_index_texts");
    const fs::path store = dir / "Store";
    // A source file name in UTF-8 with characters both inside and outside the code page. It
    // becomes the subfolder's name.
    Source source(dir, texts, "Z\xC3\xBCrich \xE2\x80\x94 \xE6\x97\xA5.dbx");
    StoreNamespace ns(store);
    initialized(ns);
    const ExportResult result = source.save(ns, folder_id(ns, "Local Folders/Inbox"));
    ASSERT_TRUE(result.completed) << result.error;

    // The subfolder's name is the path in the code page too.
    const std::vector<FolderEntry> folders = read_folder_list(store);
    ASSERT_EQ(folders.size(), 8u);
    // The last of the 8 folder entries is the new subfolder. Its name is the full path recoded,
    // with '?' for the character the code page lacks.
    EXPECT_EQ(folders.back().name, (dir / "Z\xFCrich \x97 ?.dbx").string());

    const std::vector<StoredMessage> stored = read_message_store(result.output);
    ASSERT_EQ(stored.size(), std::size(cases));
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const auto& c = cases[i];
        // Whatever the index texts become, the stored message text stays byte for byte.
        EXPECT_EQ(stored[i].text, c.text) << c.name;
        EXPECT_EQ(stored[i].subject, c.subject) << c.name;
        EXPECT_EQ(stored[i].sender_name, c.sender_name) << c.name;
        EXPECT_EQ(stored[i].sender_address, c.sender_address) << c.name;
        EXPECT_EQ(stored[i].recipient_name, c.recipient_name) << c.name;
    }

    // The engine's Standard listing of the saved folder reads the subjects as meant.
    std::atomic<bool> running{true};
    CollectingList list;
    DbxFilePtr opened;
    ListingContext context{running, list, nullptr, opened, dbx_console{nullptr, nullptr}};
    run_listing(context, RECOVERY_MODE_STANDARD, result.output);
    ASSERT_EQ(list.rows.size(), std::size(cases));
    // The listing gives the subject back in UTF-8, decoded from the header as it means it, not
    // from the code-page index.
    EXPECT_EQ(list.rows[0].subject, "Gr\xC3\xBC\xC3\x9F"
                                    "e aus M\xC3\xBCnchen");
    EXPECT_EQ(list.rows[1].subject, "??? \xE2\x82\xAC"
                                    "5");
}

} // namespace
} // namespace quill
