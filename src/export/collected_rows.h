#pragma once

#include "export/row_source.h"
#include "recovery/message_list_sink.h"
#include "recovery/message_row.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quill {

// Collects the rows a listing makes for a save, keeping of each only what the writers read:
// its item, the start of a Raw row's message, its check mark, whether it is complete and of
// deleted mail, and its subject, in two flat tables (32 bytes and the subject's bytes a row). The
// column texts a save never reads are not kept, so a save of a large store holds a small part of
// what its rows would take. The command line's export and the store conversion save from it.
class CollectedRows final : public MessageListSink, public RowSource {
  public:
    std::size_t row_count() const override { return m_rows.size(); }
    void remove_all_rows() override;
    void append_row(message_row row) override;

    bool row_checked(std::size_t row) const override { return m_rows[row].checked; }
    std::int64_t row_item_data(std::size_t row) const override { return m_rows[row].item; }
    std::string row_subject(std::size_t row) const override;
    std::optional<std::uint64_t> row_raw_start(std::size_t row) const override;
    bool row_complete(std::size_t row) const override { return m_rows[row].complete; }

    void set_checked(std::size_t row, bool checked) { m_rows[row].checked = checked; }
    // Checks the rows of deleted mail only, or only the others; the number checked.
    std::size_t check_deleted(bool deleted);
    // Checks every row; the number of rows.
    std::size_t check_all();
    std::size_t count_deleted() const;
    bool any_incomplete() const;

  private:
    struct Row {
        std::int64_t item;
        std::uint64_t raw_start;
        std::size_t subject_end; // the subject is m_subjects[previous row's end, this end)
        bool raw;
        bool checked;
        bool complete;
        bool deleted;
    };
    std::vector<Row> m_rows;
    std::string m_subjects;
};

} // namespace quill
