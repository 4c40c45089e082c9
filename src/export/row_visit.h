#pragma once

#include "export/export_result.h"
#include "export/row_source.h"

#include <atomic>
#include <cstddef>
#include <filesystem>

namespace quill {

// A writer's summary before its first row: the checked rows among the first `row_count` of
// `rows` are the rows requested, and `output` is where they go.
inline ExportResult begin_export_result(const RowSource& rows, std::size_t row_count,
                                        const std::filesystem::path& output) {
    ExportResult result;
    result.requested = checked_row_count(rows, row_count);
    result.output = output;
    return result;
}

// How the visit of one row ends: on to the next checked row, or the export is given up (the
// writer has said why in its result; the rows after it are left).
enum class RowVisit { Next, GiveUp };

// The one walk of every writer over its rows: `visit(row)` for each checked row among the first
// `row_count` of `rows`, in order, while `running` is set. `visit` writes the row and notes in
// `result` what became of it. A cancel counts as a stop only when it leaves a checked row
// unvisited: `result.stopped` is set then, and not when the cancel came after the last checked
// row, so that every format reports a stopped save the same way.
template <typename Visit>
void visit_checked_rows(const RowSource& rows, std::size_t row_count,
                        const std::atomic<bool>& running, ExportResult& result, Visit&& visit) {
    row_count = row_count < rows.row_count() ? row_count : rows.row_count();
    for (std::size_t row = 0; row < row_count; ++row) {
        if (!rows.row_checked(row))
            continue;
        if (!running.load()) {
            result.stopped = true;
            return;
        }
        if (visit(row) == RowVisit::GiveUp)
            return;
    }
}

} // namespace quill
