/*
 * Turns an ExportResult into what the user and the command line see. Problems are counted by
 * outcome and their most frequent reason picked; summary_line joins these with the written and
 * requested counts and any stop or give-up, and notice_line shows it only when something went
 * wrong. count_incomplete replays the writers' row order to find which written rows were
 * incomplete, and exit_status maps the counts to 0, 1 or 3.
 */
#include "export/export_result.h"

#include "export/row_source.h"

#include <algorithm>
#include <map>
#include <set>

namespace quill {

namespace {

// The reason given most often among the problems of one outcome; ties go to the first met.
std::string most_frequent_reason(const std::vector<RowProblem>& problems, RowOutcome outcome) {
    std::map<std::string, std::size_t> counts;
    std::string best;
    std::size_t best_count = 0;
    for (const RowProblem& p : problems) {
        if (p.outcome != outcome)
            continue;
        std::size_t n = ++counts[p.reason];
        // The strict > keeps the reason that reached a count first: reasons A, B, B, A give B,
        // since A's second hit only ties. No problems of the outcome gives an empty reason.
        if (n > best_count) {
            best_count = n;
            best = p.reason;
        }
    }
    return best;
}

std::size_t count_outcome(const std::vector<RowProblem>& problems, RowOutcome outcome) {
    return static_cast<std::size_t>(
        std::count_if(problems.begin(), problems.end(),
                      [&](const RowProblem& p) { return p.outcome == outcome; }));
}

void append_part(std::string& line, std::size_t count, const char* what,
                 const std::string& reason) {
    if (count == 0)
        return;
    line += "; " + std::to_string(count) + " " + what;
    // An empty reason leaves the count bare, as "; 2 failed".
    if (!reason.empty())
        line += ": " + reason;
}

} // namespace

std::size_t ExportResult::skipped_count() const {
    return count_outcome(problems, RowOutcome::Skipped);
}

std::size_t ExportResult::failed_count() const {
    return count_outcome(problems, RowOutcome::Failed);
}

std::string ExportResult::summary_line() const {
    // Only a count of one is singular: "wrote 0 of 1 message".
    std::string line = "wrote " + std::to_string(written) + " of " + std::to_string(requested) +
                       (requested == 1 ? " message" : " messages");
    if (incomplete != 0)
        line += "; " + std::to_string(incomplete) + " of them incomplete";
    append_part(line, failed_count(), "failed", most_frequent_reason(problems, RowOutcome::Failed));
    append_part(line, skipped_count(), "skipped",
                most_frequent_reason(problems, RowOutcome::Skipped));
    // Rows an export that gave up part way never reached are counted too, so that the line
    // accounts for every requested row ("wrote 0 of 2; export failed" says it all by itself).
    const std::size_t accounted = written + problems.size();
    // With 5 requested, 2 written, 1 problem and the export given up, this adds "; 2 not written".
    // A stop is left out because its own part says the same.
    if (!stopped && accounted > 0 && accounted < requested)
        line += "; " + std::to_string(requested - accounted) + " not written";
    if (stopped)
        line += "; stopped before the end";
    if (!completed)
        line += "; export failed" + (error.empty() ? std::string() : ": " + error);
    return line;
}

std::string ExportResult::notice_line() const {
    // Empty only when nothing at all went wrong.
    if (completed && !stopped && problems.empty() && incomplete == 0)
        return {};
    return summary_line();
}

void ExportResult::count_incomplete(const RowSource& rows, std::size_t row_count) {
    std::set<std::size_t> problem_rows;
    for (const RowProblem& p : problems)
        problem_rows.insert(p.row);
    incomplete = 0;
    std::size_t counted = 0;
    // With checked rows 0, 2, 3 and 5, a problem on row 2 and 2 written, rows 0 and 3 are counted
    // and the loop stops there.
    for (std::size_t row = 0; row < row_count && row < rows.row_count() && counted < written;
         ++row) {
        if (!rows.row_checked(row) || problem_rows.contains(row))
            continue;
        ++counted;
        if (!rows.row_complete(row))
            ++incomplete;
    }
}

int ExportResult::exit_status() const {
    if (all_written())
        return 0;
    // A give-up with nothing requested still gives 1. Nothing requested, completed but stopped,
    // falls through to 3.
    if (written == 0 && (requested != 0 || !completed))
        return 1;
    return 3;
}

} // namespace quill
