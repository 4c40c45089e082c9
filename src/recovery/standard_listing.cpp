#include "engine/dbx_warning.h"
#include "headers/charset.h"
#include "recovery/listing.h"
#include "recovery/listing_internal.h"
#include "recovery/text_display.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

namespace {

// Records whose attachment marks are looked for at once: a first batch, for the first rows to
// come at once, then all the others (each answer costs a few bytes; a batch of records spread
// all over a large store reads about as much of the file as the whole store does).
constexpr std::uint32_t FIRST_BATCH = 1024;
constexpr std::uint32_t LARGEST_BATCH = UINT32_MAX;
// Rows whose texts are asked for ahead of the row being made.
constexpr std::size_t TEXTS_AHEAD = 8;

} // namespace

void standard_listing(ListingContext& context, const std::filesystem::path& path) {
    listing_preamble(context, path);
    detail::BusyScope busy(context.list);
    ProgressOrNull progress(context.progress);

    dbx_file* store = detail::open_current_store(context, path, 0, *progress);
    if (!store)
        return;
    const std::uint32_t count = store->info_count;
    if (count == 0) {
        store->file.close();
        progress->end();
        return;
    }

    context.list.set_views_enabled(false);
    progress->start(count);
    // The attachment marks are looked for a batch of records at a time, the chains read in the
    // order they lie in the file; the rows, and the warnings of damaged chains, still come in
    // the order of the index.
    DbxContainsAnswers answers;
    std::size_t next_damaged = 0; // the first entry of answers.damaged not passed yet
    std::uint32_t batch_first = 0;
    std::uint32_t batch_size = FIRST_BATCH;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!context.running.load()) {
            progress->end();
            context.list.set_views_enabled(true);
            break;
        }
        if (i - batch_first >= answers.size()) {
            batch_first = i;
            answers =
                dbx_messages_contain(store, i, batch_size, ATTACHMENT_MARKER, &context.running);
            next_damaged = 0;
            batch_size = LARGEST_BATCH;
        }
        bool attachment = false;
        std::optional<dbx_damage> cut;
        if (i - batch_first < answers.size()) {
            const std::uint32_t at = i - batch_first;
            attachment = answers.found[at] != 0;
            if (next_damaged < answers.damaged.size() &&
                answers.damaged[next_damaged].record == at) {
                const DbxContainsAnswers::Damaged& damaged = answers.damaged[next_damaged++];
                if (damaged.bad_block)
                    dbx_report_damage(store, *damaged.bad_block);
                cut = damaged.cut;
            }
        }

        dbx_prefetch_info_texts(store, std::size_t{i} + TEXTS_AHEAD);
        dbx_message_info& info = store->info[i];
        message_row row;
        // Index strings are in the mail client's code page.
        if (info.sender_name) {
            const std::string_view name = dbx_info_text(store, info.sender_name);
            const std::string_view address =
                info.sender_address ? dbx_info_text(store, info.sender_address) : "(null)";
            std::string from;
            from.reserve(name.size() + address.size() + 5);
            from.append("\"").append(name).append(" <").append(address).append(">\"");
            row.from = utf8_from_windows1252(from);
        }
        row.subject = utf8_from_windows1252(dbx_info_text(store, info.subject));
        row.status = ROW_STATUS_EXISTING;
        row.date = filetime_text(info.date_time);
        row.icon = ROW_IMAGE_CLOSED_ENVELOPE;
        row.attachment = attachment;
        if (cut) {
            row.complete = false;
            row.incomplete_reason = dbx_damage_reason(*cut);
        }
        row.item_data = i;
        const std::string row_subject = row.subject;
        context.list.append_row(std::move(row));

        progress->step(info.subject ? row_subject.c_str() : nullptr, std::uint64_t{i} + 1);
    }

    // The records' texts are not needed again once their rows exist.
    dbx_drop_info_texts(store);
    progress->end();
    context.running.store(false);
    context.list.set_views_enabled(true);
}

} // namespace quill
