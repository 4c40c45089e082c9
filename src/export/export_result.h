#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace quill {

class RowSource;

// What happened to one requested row that was not written.
enum class RowOutcome {
    Skipped, // nothing to write (the reader gave no text, the row has no region)
    Failed,  // the row could not be written (a read, write or format error)
};

struct RowProblem {
    std::size_t row = 0;
    RowOutcome outcome = RowOutcome::Failed;
    std::string reason; // short English text, e.g. strerror's
};

// The result of one export in any format. Every writer returns it instead of a bare bool, so
// that a caller can tell the user how many rows reached the output and why the others did not.
struct ExportResult {
    // False when the output as a whole could not be made (no store, no folder, the source gone):
    // the writer gave up, and `error` says why.
    bool completed = true;
    bool stopped = false;      // `running` was cleared before every requested row was visited
    std::size_t requested = 0; // checked rows among the rows the writer was asked to visit
    std::size_t written = 0;   // rows that reached the output whole
    // Written rows whose text ends before their message does (the store lost the rest).
    std::size_t incomplete = 0;
    std::vector<RowProblem> problems;
    std::string error;
    std::filesystem::path output; // the folder, store file or store folder written into

    void add_written() { ++written; }
    void add_problem(std::size_t row, RowOutcome outcome, std::string reason) {
        problems.push_back({row, outcome, std::move(reason)});
    }
    std::size_t skipped_count() const;
    std::size_t failed_count() const;

    // True when every requested row was written and the export was neither stopped nor given up.
    bool all_written() const { return completed && !stopped && written == requested; }

    // One line for the user: "wrote 112 of 160 messages; 3 of them incomplete; 48 failed: No
    // space left on device".
    // Names the most frequent reason of the failed and of the skipped rows.
    std::string summary_line() const;
    // What a window shows under its completion text: the summary line when rows were skipped
    // or failed, when rows written are incomplete, when the user stopped the export before its
    // last row (so that the count of rows saved is never left out), or when the export gave up
    // (then in place of the completion text); empty when every requested row was written whole.
    std::string notice_line() const;

    // Counts the incomplete rows among the rows written: the checked rows of `rows` (the first
    // `row_count`) in order, less those with a problem, as many as were written. Writers visit
    // the rows in order, so these are the rows that reached the output.
    void count_incomplete(const RowSource& rows, std::size_t row_count);

    // The command line's exit status: 0 every requested row written, 3 some written and some
    // not, 1 none written (or the export could not be made) while rows were requested.
    int exit_status() const;
};

} // namespace quill
