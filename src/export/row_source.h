#pragma once

#include "recovery/message_row.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quill {

// The rows a writer works through: the window's message list, the command line's selection, or a
// test's table. Read on the save worker while the list is disabled.
class RowSource {
  public:
    virtual ~RowSource() = default;
    virtual std::size_t row_count() const = 0;
    virtual bool row_checked(std::size_t row) const = 0;
    virtual std::int64_t row_item_data(std::size_t row) const = 0;
    virtual std::string row_subject(std::size_t row) const = 0;
    // Raw rows: the start offset of the row's hit; nullopt for other rows.
    virtual std::optional<std::uint64_t> row_raw_start(std::size_t row) const = 0;
    // False when the row's text ends before its message does.
    virtual bool row_complete(std::size_t row) const {
        (void)row;
        return true;
    }
};

// How many of the first `row_count` rows (all of them by default) are checked.
inline std::size_t checked_row_count(const RowSource& rows, std::size_t row_count = SIZE_MAX) {
    row_count = row_count < rows.row_count() ? row_count : rows.row_count();
    std::size_t count = 0;
    for (std::size_t row = 0; row < row_count; ++row)
        count += rows.row_checked(row) ? 1 : 0;
    return count;
}

// Rows held in memory.
class VectorRowSource final : public RowSource {
  public:
    explicit VectorRowSource(std::span<const message_row> rows) : m_rows(rows) {}
    std::size_t row_count() const override { return m_rows.size(); }
    bool row_checked(std::size_t row) const override { return m_rows[row].checked; }
    std::int64_t row_item_data(std::size_t row) const override { return m_rows[row].item_data; }
    std::string row_subject(std::size_t row) const override { return m_rows[row].subject; }
    std::optional<std::uint64_t> row_raw_start(std::size_t row) const override {
        if (!m_rows[row].hit)
            return std::nullopt;
        return m_rows[row].hit->start_offset;
    }
    bool row_complete(std::size_t row) const override { return m_rows[row].complete; }

  private:
    std::span<const message_row> m_rows;
};

} // namespace quill
