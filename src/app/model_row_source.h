#pragma once

#include "app/message_list_model.h"
#include "export/row_source.h"

namespace quill {

// The rows of the window's message list, for the preview and the writers. The save worker reads
// them while the list is disabled, so no row changes underneath it.
class ModelRowSource final : public RowSource {
  public:
    explicit ModelRowSource(const MessageListModel& model) : m_model(model) {}

    std::size_t row_count() const override { return m_model.size(); }
    bool row_checked(std::size_t row) const override { return m_model.is_checked(row); }
    std::int64_t row_item_data(std::size_t row) const override { return m_model.item_data(row); }
    std::string row_subject(std::size_t row) const override { return m_model.row(row).subject; }
    std::optional<std::uint64_t> row_raw_start(std::size_t row) const override {
        const message_row& r = m_model.row(row);
        if (!r.hit)
            return std::nullopt;
        return r.hit->start_offset;
    }
    bool row_complete(std::size_t row) const override { return m_model.row(row).complete; }

  private:
    const MessageListModel& m_model;
};

} // namespace quill
