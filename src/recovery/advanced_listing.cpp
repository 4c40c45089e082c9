#include "headers/header_fields.h"
#include "recovery/listing.h"
#include "recovery/listing_internal.h"
#include "recovery/text_display.h"

namespace quill {

void advanced_listing(ListingContext& context, const std::filesystem::path& path) {
    listing_preamble(context, path);
    detail::BusyScope busy(context.list);
    ProgressOrNull progress(context.progress);

    dbx_file* store = detail::open_current_store(context, path, 1, *progress);
    if (!store)
        return;

    context.list.set_views_enabled(false);
    bool cancelled = false;
    std::string text; // one buffer for every chain's text
    for (int group = 0; group < 2 && !cancelled; ++group) {
        if (context.running.load() == 0) {
            cancelled = true;
            break;
        }
        const std::uint32_t chains = store->scan[group].chain_count;
        if (chains == 0)
            continue;
        progress->start(chains);
        for (std::uint32_t chain = 0; chain < chains; ++chain) {
            if (context.running.load() == 0) {
                cancelled = true;
                break;
            }
            if (!dbx_chain_text_into(store, group, chain, text))
                continue;
            header_fields fields = parse_header_fields(text.c_str(), HeaderTextForm::Utf8);
            if (fields.from.value_or("").empty() && fields.subject.value_or("").empty())
                continue;

            message_row row;
            row.from = fields.from.value_or(std::string());
            row.subject = fields.subject.value_or(std::string());
            row.status = "Existing";
            row.date = ctime_text(fields.date);
            row.icon = ROW_IMAGE_CLOSED_ENVELOPE;
            row.attachment = has_attachment_marker(text);
            row.item_data = static_cast<std::int64_t>(chain) * 2 + group;
            context.list.append_row(std::move(row));
            progress->step(fields.subject ? fields.subject->c_str() : nullptr,
                           std::uint64_t{chain} + 1);
        }
        if (!cancelled)
            progress->end();
    }

    if (cancelled) {
        context.running.store(0);
        progress->end();
    }
    progress->end();
    context.running.store(0);
    context.list.set_views_enabled(true);
}

} // namespace quill
