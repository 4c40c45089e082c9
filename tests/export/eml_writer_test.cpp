/*
 * Tests the EML export path end to end. Each test builds a small store with DbxWriter, lists it in
 * one recovery mode through run_listing, and hands the listed rows to export_eml, next_free_name,
 * the raw carvers or TempEml. Output files are compared byte for byte with dbx_message_text or
 * dbx_chain_text. Listed holds the running flag, the row list and the open store, and every
 * ExportState taken from it points back into those, so the listing must finish before a state is
 * taken. Results are checked for counts, exit status and summary text under several faults: a
 * missing folder, a file size limit, a cancel from progress and a row with empty text.
 */
#include "engine/dbx_writer.h"
#include "export/eml_writer.h"
#include "recovery/listing.h"
#include "recovery/raw_text.h"
#include "support/result_check.h"
#include "support/test_support.h"

#include <atomic>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>

namespace quill {
namespace {

namespace fs = std::filesystem;

// Converts the raw bytes unchanged, so control and 8-bit bytes survive the byte-for-byte
// comparisons.
std::string read_text(const fs::path& path) {
    auto bytes = test::read_file(path);
    return {bytes.begin(), bytes.end()};
}

// Sorted so that comparisons with expected vectors do not depend on directory iteration order.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A listed store: its rows and the open handle the writers read from.
struct Listed {
    // The cancel flag shared by the listing and any export run from this store; a test clears it
    // to stop an export.
    std::atomic<bool> running{true};
    CollectingList list;
    DbxFilePtr store;
    fs::path path;
    int mode = 0;

    // The listing collects its rows into list and leaves in store the handle that the tests read
    // message texts through.
    Listed(const fs::path& store_path, int recovery_mode) : path(store_path), mode(recovery_mode) {
        ListingContext context{running, list, nullptr, store, dbx_console{nullptr, nullptr}};
        run_listing(context, mode, path);
        // Set again after the listing, so the export that follows starts with the flag set,
        // whatever the listing left in it.
        running = true;
    }
    // The state holds references into this object, so a Listed must outlive every state taken from
    // it.
    ExportState state() { return ExportState{running, store.get(), mode, nullptr}; }
};

// Message i has a body of 300 + 97*i copies of one letter, so every text differs in both size and
// content; for example, i = 2 gives 494 'c' bytes. With deleted_every = 3, rows 0 and 3 are marked
// deleted; a value of 0 marks none, because the && short-circuits before the modulo.
fs::path write_messages(const std::string& name, int count, int deleted_every = 0) {
    DbxWriter writer;
    for (int i = 0; i < count; ++i) {
        DbxStoreMessage m;
        m.text = "From: m" + std::to_string(i) + "@x.org\r\nSubject: Message " + std::to_string(i) +
                 "\r\n\r\n" + std::string(300 + 97 * i, static_cast<char>('a' + i % 26)) + "\r\n";
        m.subject = "Message " + std::to_string(i);
        m.sender_name = "M";
        m.sender_address = "m@x.org";
        m.deleted = deleted_every && i % deleted_every == 0;
        writer.add_message(m);
    }
    fs::path path = test::fresh_dir(name) / "store.dbx";
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions returning
    // void.
    EXPECT_TRUE(writer.write(path, true).ok());
    return path;
}

// Numbers start at row + 1 with at least five digits, and a wider number is not cut; 99999 gives
// 100000. Row 3 would take 00004, but 00004 is a file and 00005 a directory, so both count as
// taken and the result is 00006.
TEST(NextFreeName, NumbersByRowAndNeverReusesAName) {
    fs::path dir = test::fresh_dir("names");
    EXPECT_EQ(next_free_name(dir, EML_PREFIX, 0, EML_EXTENSION).filename(),
              "Recoverd_EML_00001.eml");
    EXPECT_EQ(next_free_name(dir, EML_PREFIX, 99999, EML_EXTENSION).filename(),
              "Recoverd_EML_100000.eml");
    std::ofstream(dir / "Recoverd_EML_00004.eml") << "taken";
    fs::create_directory(dir / "Recoverd_EML_00005.eml");
    EXPECT_EQ(next_free_name(dir, EML_PREFIX, 3, EML_EXTENSION).filename(),
              "Recoverd_EML_00006.eml");
}

TEST(ExportEml, StandardRowsAreWrittenByteForByteAndNeverOverwritten) {
    Listed listed(write_messages("export-standard", 10), RECOVERY_MODE_STANDARD);
    ASSERT_EQ(listed.list.rows.size(), 10u);
    for (auto& row : listed.list.rows)
        row.checked = row.item_data == 3 || row.item_data == 7;
    fs::path out = test::fresh_dir("export-standard-out");
    VectorRowSource rows(listed.list.rows);
    ExportState state = listed.state();

    ASSERT_EQ(export_eml(state, rows, out, listed.path, rows.row_count()).exit_status(), 0);
    EXPECT_EQ(names_in(out),
              (std::vector<std::string>{"Recoverd_EML_00004.eml", "Recoverd_EML_00008.eml"}));
    EXPECT_EQ(read_text(out / "Recoverd_EML_00004.eml"), *dbx_message_text(3, listed.store.get()));

    // A second run into the same folder finds both names taken, so each row moves to the next free
    // number (00005 and 00009), and the first files stay.
    ASSERT_EQ(export_eml(state, rows, out, listed.path, rows.row_count()).written, 2u);
    EXPECT_EQ(names_in(out),
              (std::vector<std::string>{"Recoverd_EML_00004.eml", "Recoverd_EML_00005.eml",
                                        "Recoverd_EML_00008.eml", "Recoverd_EML_00009.eml"}));
    // The moved file still holds its own row's message; it is not another row's text.
    EXPECT_EQ(read_text(out / "Recoverd_EML_00009.eml"), *dbx_message_text(7, listed.store.get()));
}

TEST(ExportEml, AdvancedRowsMatchTheChainTexts) {
    // Every third message is deleted (i = 0 and 3), yet the advanced listing still yields all six
    // rows.
    Listed listed(write_messages("export-advanced", 6, 3), RECOVERY_MODE_ADVANCED);
    ASSERT_EQ(listed.list.rows.size(), 6u);
    fs::path out = test::fresh_dir("export-advanced-out");
    VectorRowSource rows(listed.list.rows);
    ExportState state = listed.state();
    ASSERT_EQ(export_eml(state, rows, out, listed.path, rows.row_count()).written, 6u);
    ASSERT_EQ(names_in(out).size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        // In this mode item_data packs a chain selector in its low bit and a position in the rest;
        // for example, item 7 unpacks to selector 1, position 3.
        std::int64_t item = listed.list.rows[i].item_data;
        auto text = dbx_chain_text(listed.store.get(), static_cast<int>(item & 1),
                                   static_cast<std::uint32_t>(item >> 1));
        // Files are numbered i + 1 in a fresh folder; the fixed "0000" prefix only holds while i +
        // 1 is a single digit.
        EXPECT_EQ(read_text(out / ("Recoverd_EML_0000" + std::to_string(i + 1) + ".eml")), *text);
    }
}

using test::FileSizeLimit;

// What every mode's writer reports when rows do not reach the output: the folder is gone, or
// the disk fills after the first two (short) messages of four.
TEST(ExportEml, ResultsSayWhichRowsWereNotWrittenAndWhy) {
    struct Case {
        const char* name;
        int mode;
        bool folder_missing;
        rlim_t size_limit; // 0: none
        bool completed;
        std::size_t written;
        std::size_t failed;
        int exit_status;
        const char* summary_part;
    };
    const Case cases[] = {
        {"standard_all", RECOVERY_MODE_STANDARD, false, 0, true, 4, 0, 0, "wrote 4 of 4 messages"},
        // Standard goes on past a file it cannot create; every row fails with the reason.
        {"standard_no_folder", RECOVERY_MODE_STANDARD, true, 0, true, 0, 4, 1,
         "wrote 0 of 4 messages; 4 failed: No such file or directory"},
        // Advanced and Raw give up at the first file they cannot create.
        {"advanced_no_folder", RECOVERY_MODE_ADVANCED, true, 0, false, 0, 0, 1, "export failed"},
        {"raw_no_folder", RECOVERY_MODE_RAW, true, 0, false, 0, 0, 1, "export failed"},
        {"standard_disk_full", RECOVERY_MODE_STANDARD, false, 450, true, 2, 2, 3,
         "wrote 2 of 4 messages; 2 failed: File too large"},
        {"advanced_disk_full", RECOVERY_MODE_ADVANCED, false, 450, true, 2, 2, 3,
         "wrote 2 of 4 messages; 2 failed: File too large"},
        {"raw_disk_full", RECOVERY_MODE_RAW, false, 450, true, 2, 2, 3,
         "wrote 2 of 4 messages; 2 failed: File too large"},
    };
    // One store serves every case; each case lists it again in its own mode.
    const fs::path store = write_messages("export-results", 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listed listed(store, c.mode);
        ASSERT_EQ(listed.list.rows.size(), 4u);
        VectorRowSource rows(listed.list.rows);
        ExportState state = listed.state();
        fs::path out = test::fresh_dir(std::string("export-results-") + c.name);
        // fresh_dir makes only the parent, so the output folder itself does not exist.
        if (c.folder_missing)
            out /= "absent";
        ExportResult result;
        {
            // The size limit lives only for the export call, so the file reads that follow it are
            // not limited.
            std::optional<FileSizeLimit> limit;
            if (c.size_limit)
                limit.emplace(c.size_limit);
            result = export_eml(state, rows, out, listed.path, rows.row_count());
        }
        EXPECT_EQ(result.requested, 4u);
        EXPECT_EQ(result.completed, c.completed);
        EXPECT_EQ(result.written, c.written);
        EXPECT_EQ(result.failed_count(), c.failed);
        EXPECT_EQ(result.exit_status(), c.exit_status);
        EXPECT_NE(result.summary_line().find(c.summary_part), std::string::npos)
            << result.summary_line();
        if (!c.folder_missing) {
            // Under the size limit, the folder holds exactly the written files; a row that failed
            // leaves no file behind.
            EXPECT_EQ(names_in(out).size(), c.written); // nothing half-written is left
        }
    }
}

TEST(ExportEml, RowsWithoutTextAreSkippedWithAReason) {
    DbxWriter writer;
    for (int i = 0; i < 3; ++i) {
        DbxStoreMessage m;
        // Row 1 has empty text. It counts as skipped with one problem entry rather than as failed,
        // and the exit status is still 3 although the other two rows are written.
        m.text = i == 1 ? "" : "From: a@x.org\r\nSubject: S\r\n\r\nBody\r\n";
        m.subject = "S";
        writer.add_message(m);
    }
    fs::path path = test::fresh_dir("export-skipped") / "store.dbx";
    ASSERT_TRUE(writer.write(path, true).ok());
    Listed listed(path, RECOVERY_MODE_STANDARD);
    ASSERT_EQ(listed.list.rows.size(), 3u);
    VectorRowSource rows(listed.list.rows);
    ExportState state = listed.state();
    ExportResult result = export_eml(state, rows, test::fresh_dir("export-skipped-out"), path, 3);
    EXPECT_EQ(result.written, 2u);
    EXPECT_EQ(result.skipped_count(), 1u);
    ASSERT_EQ(result.problems.size(), 1u);
    EXPECT_EQ(result.problems[0].row, 1u);
    EXPECT_EQ(result.exit_status(), 3);
}

TEST(ExportEml, ClearingRunningWritesNoMore) {
    Listed listed(write_messages("export-cancel", 4), RECOVERY_MODE_STANDARD);
    // Cancels from the progress step of the second row, as the dialog's Cancel would.
    struct CancelOnSecond : ProgressSink {
        std::atomic<bool>* running;
        void start(std::uint32_t) override {}
        // Positions count rows from 0, so position 1 is the second row.
        void step(const char*, std::uint64_t position) override {
            // The test expects the second row to be written all the same, so the flag takes effect
            // only before the third row: two files, stopped set, exit status 3.
            if (position == 1)
                *running = false;
        }
        void end() override {}
    } cancel;
    cancel.running = &listed.running;
    ExportState state = listed.state();
    // Set after state() so the export reports its steps to this sink.
    state.progress = &cancel;
    fs::path out = test::fresh_dir("export-cancel-out");
    VectorRowSource rows(listed.list.rows);
    ExportResult result = export_eml(state, rows, out, listed.path, rows.row_count());
    EXPECT_EQ(names_in(out),
              (std::vector<std::string>{"Recoverd_EML_00001.eml", "Recoverd_EML_00002.eml"}));
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.written, 2u);
    EXPECT_EQ(result.exit_status(), 3);
}

TEST(ExportEml, RawRowsAreTheMessagesBetweenHits) {
    // Control bytes, tabs, 8-bit bytes and odd-length lines all reach the file; a continuation
    // line cannot open the next message's header.
    std::string bytes = "\x01\x02"
                        "From: one@x.org\r\nSubject: A\r\n\r\nodd line\r\n\tTabbed\x80\r\n"
                        "From: two@x.org\r\nSubject: B\r\n\r\nlast body\r\n";
    fs::path path = test::fresh_dir("export-raw") / "raw.dbx";
    // Written as bare bytes with no store structure, so raw mode finds the messages only by their
    // headers.
    test::write_file(path, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    Listed listed(path, RECOVERY_MODE_RAW);
    ASSERT_EQ(listed.list.rows.size(), 2u);
    fs::path out = test::fresh_dir("export-raw-out");
    VectorRowSource rows(listed.list.rows);
    ExportState state = listed.state();
    ASSERT_EQ(export_eml(state, rows, out, listed.path, rows.row_count()).written, 2u);

    // The first message starts after the two leading control bytes, which belong to no message,
    // and runs up to the second "From:". The second runs to the end of the file.
    std::size_t second = bytes.find("From: two");
    EXPECT_EQ(read_text(out / "Recoverd_EML_00001.eml"), bytes.substr(2, second - 2));
    EXPECT_EQ(read_text(out / "Recoverd_EML_00002.eml"), bytes.substr(second));
}

TEST(CarveRawMessage, BoundsAndPieces) {
    // Bare text across several pieces and chunks: the carve stops at the region's end, takes at
    // most max_bytes, and never hands over more than one piece at a time.
    fs::path dir = test::fresh_dir("carve");
    // Twelve-byte lines, so offsets such as 12 fall on line boundaries.
    std::string line = "0123456789\r\n";
    std::string bytes;
    // The file spans more than two chunks, so the regions below can cross chunk boundaries.
    while (bytes.size() < RAW_CHUNK_BYTES * 2 + 100)
        bytes += line;
    fs::path path = dir / "src.bin";
    test::write_file(path, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    DbxStream source;
    ASSERT_TRUE(source.open(path));

    struct Case {
        std::uint64_t start, end, max_bytes;
    };
    // The cases are, in order: an empty region, one line, one byte past the first chunk, two
    // chunks from offset 12, an end 5000 bytes past the file, and the whole file capped at 5000
    // bytes.
    const Case cases[] = {{0, 0, RAW_NO_BYTE_LIMIT},
                          {0, 12, RAW_NO_BYTE_LIMIT},
                          {0, RAW_CHUNK_BYTES + 1, RAW_NO_BYTE_LIMIT},
                          {12, RAW_CHUNK_BYTES * 2 + 12, RAW_NO_BYTE_LIMIT},
                          {bytes.size() - 12, bytes.size() + 5000, RAW_NO_BYTE_LIMIT},
                          {0, bytes.size(), 5000}};
    for (const Case& c : cases) {
        fs::path target = dir / "out.eml";
        fs::remove(target);
        FILE* file = std::fopen(target.c_str(), "wb");
        ASSERT_TRUE(carve_raw_message(source, bytes.size(), RawRegion{c.start, c.end, c.max_bytes},
                                      fileno(file)));
        std::fclose(file);
        // The expected end is the region end clamped to the file size, then capped at start +
        // max_bytes; the last case gives 0..5000.
        std::uint64_t end = std::min<std::uint64_t>(c.end, bytes.size());
        if (c.max_bytes != RAW_NO_BYTE_LIMIT)
            end = std::min<std::uint64_t>(end, c.start + c.max_bytes);
        const std::string written = read_text(target);
        EXPECT_TRUE(written == bytes.substr(c.start, end - c.start))
            << c.start << ".." << c.end << ": " << written.size() << " bytes";

        // The same region carved through the cached source must give the same bytes as the
        // descriptor carve, in pieces no larger than RAW_CARVE_PIECE_BYTES.
        CachedFileSource cached(source, bytes.size());
        std::size_t largest = 0;
        std::string carved;
        ASSERT_TRUE(raw_carve(
            cached, c.start, c.end, c.max_bytes, [&](std::span<const std::uint8_t> piece) {
                largest = std::max(largest, piece.size());
                carved.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                // Returning true lets the carve go on to the next piece.
                return true;
            }));
        EXPECT_TRUE(carved == written);
        EXPECT_LE(largest, RAW_CARVE_PIECE_BYTES);
    }
}

// The rows of a save go through one temporary file in turn: never written through a link planted
// at its name, holding each row's message whole (the longer one before it leaves no tail), made
// again when its name is taken from it, and gone when the save ends.
TEST(TempEml, HoldsEachRowInTurnAndNothingOnceDone) {
    Listed listed(write_messages("temp-eml", 3), RECOVERY_MODE_STANDARD);
    VectorRowSource rows(listed.list.rows);
    ExportState state = listed.state();
    fs::path dir = test::fresh_dir("temp-eml-out");
    const auto made = PrivateTempFolder::create({.base = dir});
    ASSERT_TRUE(test::succeeded(made));
    const std::unique_ptr<PrivateTempFolder>& temp = *made;
    const fs::path outside = dir / "outside";
    // A file outside the temp folder, linked at the name TempEml writes to. It must still read "k"
    // afterwards.
    test::write_file(outside, {'k'});
    ASSERT_TRUE(temp->make_folder("InfoTemp"));
    const fs::path name = *temp / "InfoTemp" / "message.eml";
    fs::create_symlink(outside, name);
    // Longest text first, so that a shorter one after it would show a tail left behind.
    std::vector<std::size_t> order = {0, 1, 2};
    // Orders rows by decreasing text length, so a later, shorter write would expose any leftover
    // tail.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return dbx_message_text(static_cast<std::uint32_t>(a), listed.store.get())->size() >
               dbx_message_text(static_cast<std::uint32_t>(b), listed.store.get())->size();
    });
    {
        TempEml file(*temp);
        for (std::size_t row : order) {
            SCOPED_TRACE(row);
            auto path = file.write(row, state, rows, listed.path);
            ASSERT_TRUE(path);
            // Every row reuses the one temporary name.
            EXPECT_EQ(*path, name);
            EXPECT_EQ(read_text(*path),
                      *dbx_message_text(static_cast<std::uint32_t>(row), listed.store.get()));
        }
        // The link was replaced, not written through.
        EXPECT_EQ(read_text(outside), "k");
        // Starts non-empty so the check below shows that the failed write cleared it.
        std::string why = "x";
        // Row 9 is past the three rows; the write gives no path and leaves an empty reason.
        EXPECT_FALSE(file.write(9, state, rows, listed.path, &why));
        EXPECT_EQ(why, "");
        // The work folder cleared under it: the next row makes the file again.
        temp->remove("InfoTemp");
        auto again = file.write(1, state, rows, listed.path);
        ASSERT_TRUE(again);
        EXPECT_EQ(read_text(*again), *dbx_message_text(1, listed.store.get()));
    }
    // Once TempEml is destroyed, its file is gone and the outside file is unchanged.
    EXPECT_FALSE(fs::exists(name));
    EXPECT_EQ(read_text(outside), "k");
}

} // namespace
} // namespace quill
