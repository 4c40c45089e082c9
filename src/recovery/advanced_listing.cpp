#include "engine/dbx_warning.h"
#include "headers/header_fields.h"
#include "recovery/listing.h"
#include "recovery/listing_internal.h"
#include "recovery/text_display.h"

namespace quill {

namespace {

// A row needs the header fields at the beginning of a message and whether its text holds the
// attachment marker. The header is parsed from the message's first fragments only, and the
// marker looked for in the fragments in place, whenever that gives what the whole text gives.
// The first fragment usually holds the whole header; a longer header is read again from a
// prefix four times as long, until the parse is sure or the text is whole, so that each chain
// copies little more than its header.
constexpr std::size_t HEADER_FIRST_PREFIX_BYTES = 512;
constexpr std::size_t HEADER_PREFIX_GROWTH = 4;

// True when the parse of `prefix`, the beginning of a longer text, stopped at `stop` with the
// result the whole text gives: a zero byte inside the prefix ends both texts for the parse at
// the same place; otherwise the parse must have stopped well inside the prefix at a byte that
// cannot begin a field name, for then it read nothing after that byte.
bool prefix_parse_is_whole(const std::string& prefix, std::size_t stop) {
    if (prefix.find('\0') != std::string::npos)
        return true;
    if (stop + 2 >= prefix.size())
        return false;
    const auto c = static_cast<unsigned char>(prefix[stop]);
    return c < 0x21 || c > 0x7E || c == ':';
}

// The header fields of chain `chain` of scan group `group`, parsed from the shortest prefix of
// its text, in the steps above, that gives what the whole text gives; `text` holds that prefix
// and `whole` says whether it is the whole text. False when the chain has no text.
bool parse_chain_header(dbx_file* store, int group, std::uint32_t chain, std::string& text,
                        header_fields& fields, bool& whole) {
    std::size_t limit = HEADER_FIRST_PREFIX_BYTES;
    for (;;) {
        if (!dbx_chain_text_into(store, group, chain, text, limit, &whole))
            return false;
        std::size_t stop = 0;
        fields = parse_header_fields(text.c_str(), HeaderTextForm::Utf8, stop);
        if (whole || prefix_parse_is_whole(text, stop))
            return true;
        limit = limit > SIZE_MAX / HEADER_PREFIX_GROWTH ? SIZE_MAX : limit * HEADER_PREFIX_GROWTH;
    }
}

} // namespace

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
            bool whole = false;
            header_fields fields;
            if (!parse_chain_header(store, group, chain, text, fields, whole))
                continue;
            // Every chain that holds text is mail the user may need, with or without the
            // header fields the columns show.
            if (text.find_first_not_of('\0') == std::string::npos)
                continue;

            message_row row;
            row.from = fields.from.value_or(std::string());
            row.subject = fields.subject.value_or(std::string());
            const bool deleted = group == 1;
            row.status = deleted ? ROW_STATUS_DELETED : ROW_STATUS_EXISTING;
            row.date = ctime_text(fields.date);
            row.icon = deleted ? ROW_IMAGE_BROKEN_ENVELOPE : ROW_IMAGE_CLOSED_ENVELOPE;
            if (const std::optional<dbx_damage> cut = dbx_chain_status(store, group, chain)) {
                dbx_report_damage(store, *cut);
                row.complete = false;
                row.incomplete_reason = dbx_damage_reason(*cut);
            }
            row.attachment = whole ? has_attachment_marker(text)
                                   : dbx_chain_contains(store, group, chain, ATTACHMENT_MARKER);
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
