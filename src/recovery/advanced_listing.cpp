#include "engine/dbx_warning.h"
#include "engine/huge_pages.h"
#include "engine/text_search.h"
#include "headers/header_fields.h"
#include "recovery/listing.h"
#include "recovery/listing_internal.h"
#include "recovery/text_display.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <vector>

namespace quill {

namespace {

// A row needs the header fields at the beginning of a message and whether its text holds the
// attachment marker. The header is parsed from the message's first fragments only, whenever that
// gives what the whole text gives: the first fragment usually holds the whole header; a longer
// header is read again from a prefix four times as long, until the parse is sure or the text is
// whole.
constexpr std::size_t HEADER_FIRST_PREFIX_BYTES = 512;
constexpr std::size_t HEADER_PREFIX_GROWTH = 4;

std::size_t grown_limit(std::size_t limit) {
    return limit > SIZE_MAX / HEADER_PREFIX_GROWTH ? SIZE_MAX : limit * HEADER_PREFIX_GROWTH;
}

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
        limit = grown_limit(limit);
    }
}

// What a row takes from its chain's text.
struct ChainFacts {
    header_fields fields;
    bool has_text = false;   // the text (the prefix the header was parsed from) is not all zeros
    bool attachment = false; // the text holds the attachment marker
};

// The facts of chain `chain` of scan group `group` from the file: its prefix read as the
// header needs, the marker looked for in its fragments in place. False when it has no text.
bool read_chain_facts(dbx_file* store, int group, std::uint32_t chain, std::string& text,
                      ChainFacts& facts) {
    bool whole = false;
    if (!parse_chain_header(store, group, chain, text, facts.fields, whole))
        return false;
    facts.has_text = text.find_first_not_of('\0') != std::string::npos;
    if (facts.has_text)
        facts.attachment = whole ? has_attachment_marker(text)
                                 : dbx_chain_contains(store, group, chain, ATTACHMENT_MARKER);
    return true;
}

// Gathers the facts of every chain while the recovery scan hands it the chains' texts, so that
// the file is read once: the text of each chain is searched for the marker piece by piece as it
// comes, and its first pieces are kept until the header parses as the steps above would parse
// it. A chain that a later fragment joins in front, or whose header needs more text than the
// gatherer keeps, is left to be read from the file afterwards.
class ChainGatherer final : public DbxChainObserver {
  public:
    // The facts of the chain whose first fragment is `head` in `group`, or null when they are to
    // be read from the file. Asked for in increasing `head` order within each group.
    const ChainFacts* facts(int group, std::int32_t head, std::string& from, std::string& subject) {
        HugeTable<Gathered>& all = m_gathered[group];
        if (!m_sorted[group]) {
            std::sort(all.begin(), all.end(),
                      [](const Gathered& a, const Gathered& b) { return a.head < b.head; });
            m_sorted[group] = true;
            m_cursor[group] = 0;
        }
        std::size_t& cursor = m_cursor[group];
        while (cursor < all.size() && all[cursor].head < head)
            ++cursor;
        if (cursor >= all.size() || all[cursor].head != head || (all[cursor].flags & FROM_FILE))
            return nullptr;
        const Gathered& found = all[cursor];
        m_facts = {};
        m_facts.has_text = (found.flags & HAS_TEXT) != 0;
        m_facts.attachment = (found.flags & ATTACHMENT) != 0;
        m_facts.fields.date = found.date;
        if (found.flags & HAS_FROM) {
            from.assign(m_texts.data() + found.texts_at, found.from_bytes);
            m_facts.fields.from = from;
        }
        if (found.flags & HAS_SUBJECT) {
            subject.assign(m_texts.data() + found.texts_at + found.from_bytes, found.subject_bytes);
            m_facts.fields.subject = subject;
        }
        return &m_facts;
    }

    // Room for as many chains as the scan can find and for their texts at a typical length, in
    // address space that becomes memory only as it fills (huge pages, one fault per 2 MiB): the
    // tables are not copied to grow, unless texts run longer.
    void scan_begun(std::size_t most_fragments) override {
        try {
            for (HugeTable<Gathered>& all : m_gathered)
                all.reserve(most_fragments);
            m_texts.reserve(most_fragments * TYPICAL_TEXT_BYTES);
        } catch (const std::bad_alloc&) {
        }
    }

    std::uint32_t chain_begun(int group, std::int32_t index) override {
        std::uint32_t tag = 0;
        if (!m_free.empty()) {
            tag = m_free.back();
            m_free.pop_back();
        } else {
            tag = static_cast<std::uint32_t>(m_open.size());
            try {
                m_open.emplace_back();
            } catch (const std::bad_alloc&) {
                return NO_TAG;
            }
        }
        Open& chain = m_open[tag];
        chain.group = group;
        chain.head = index;
        chain.limit = HEADER_FIRST_PREFIX_BYTES;
        chain.header_done = false;
        chain.from_file = false;
        chain.searching = true;
        chain.search.restart();
        chain.facts = {};
        chain.text.clear();
        return tag;
    }

    void chain_text(std::uint32_t tag, std::span<const std::uint8_t> bytes) override {
        if (tag == NO_TAG)
            return;
        Open& chain = m_open[tag];
        if (chain.from_file)
            return;
        if (chain.searching)
            chain.searching = chain.search.feed(bytes);
        if (chain.header_done)
            return;
        // A piece after a prefix of `limit` bytes or more: the parse of that prefix was not
        // sure, and the prefix the header is parsed from next is `limit` times four.
        while (chain.text.size() >= chain.limit)
            chain.limit = grown_limit(chain.limit);
        if (bytes.size() > HELD_TEXT_BYTES - m_held) {
            read_from_file(chain);
            return;
        }
        try {
            chain.text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        } catch (const std::bad_alloc&) {
            read_from_file(chain);
            return;
        }
        m_held += bytes.size();
        if (chain.text.size() < chain.limit)
            return;
        std::size_t stop = 0;
        chain.facts.fields = parse_header_fields(chain.text.c_str(), HeaderTextForm::Utf8, stop);
        if (prefix_parse_is_whole(chain.text, stop))
            settle(chain);
    }

    void chain_ended(std::uint32_t tag, bool joined) override {
        if (tag == NO_TAG)
            return;
        Open& chain = m_open[tag];
        if (joined)
            read_from_file(chain);
        if (!chain.from_file && !chain.header_done) {
            // The text is whole: what the parse of it gives is the header.
            chain.facts.fields = parse_header_fields(chain.text.c_str(), HeaderTextForm::Utf8);
            settle(chain);
        }
        keep(chain);
        release_text(chain);
        try {
            m_free.push_back(tag);
        } catch (const std::bad_alloc&) {
        }
    }

  private:
    static constexpr std::uint32_t NO_TAG = UINT32_MAX;
    // Text kept at once for the headers of the chains the scan has under way; a chain whose
    // header would take more is read from the file afterwards.
    static constexpr std::size_t HELD_TEXT_BYTES = 32u << 20;

    struct Open {
        int group = 0;
        std::int32_t head = -1;
        std::string text; // the text so far, while the header is not settled
        std::size_t limit = HEADER_FIRST_PREFIX_BYTES;
        bool header_done = false;
        bool from_file = false;
        bool searching = true;
        ZeroTerminatedSearch search{ATTACHMENT_MARKER};
        ChainFacts facts;
    };

    // The facts of a chain whose scan has ended; its texts lie in m_texts from `texts_at`, the
    // sender then the subject.
    struct Gathered {
        std::int32_t head = -1;
        std::uint32_t from_bytes = 0;
        std::uint32_t subject_bytes = 0;
        std::uint32_t flags = 0;
        std::size_t texts_at = 0;
        std::int64_t date = 0;
    };
    static constexpr std::uint32_t FROM_FILE = 1; // read from the file instead
    static constexpr std::uint32_t HAS_TEXT = 2;
    static constexpr std::uint32_t ATTACHMENT = 4;
    static constexpr std::uint32_t HAS_FROM = 8;
    static constexpr std::uint32_t HAS_SUBJECT = 16;
    // Sender and subject bytes of a chain for the room set aside at the start.
    static constexpr std::size_t TYPICAL_TEXT_BYTES = 48;

    void settle(Open& chain) {
        chain.facts.has_text = chain.text.find_first_not_of('\0') != std::string::npos;
        chain.header_done = true;
        release_text(chain);
    }

    void read_from_file(Open& chain) {
        chain.from_file = true;
        release_text(chain);
    }

    void release_text(Open& chain) {
        m_held -= std::min(m_held, chain.text.size());
        chain.text.clear();
        if (chain.text.capacity() > KEPT_CAPACITY)
            std::string().swap(chain.text);
    }

    void keep(const Open& chain) {
        Gathered found;
        found.head = chain.head;
        if (chain.from_file) {
            found.flags = FROM_FILE;
        } else {
            const header_fields& fields = chain.facts.fields;
            found.flags = (chain.facts.has_text ? HAS_TEXT : 0u) |
                          (chain.search.found() ? ATTACHMENT : 0u) | (fields.from ? HAS_FROM : 0u) |
                          (fields.subject ? HAS_SUBJECT : 0u);
            found.date = fields.date;
            found.texts_at = m_texts.size();
            try {
                if (fields.from) {
                    found.from_bytes = static_cast<std::uint32_t>(fields.from->size());
                    m_texts.insert(m_texts.end(), fields.from->begin(), fields.from->end());
                }
                if (fields.subject) {
                    found.subject_bytes = static_cast<std::uint32_t>(fields.subject->size());
                    m_texts.insert(m_texts.end(), fields.subject->begin(), fields.subject->end());
                }
            } catch (const std::bad_alloc&) {
                m_texts.resize(found.texts_at);
                found.flags = FROM_FILE;
            }
        }
        try {
            m_gathered[chain.group].push_back(found);
            m_sorted[chain.group] = false;
        } catch (const std::bad_alloc&) {
            // Without its facts the chain is read from the file.
        }
    }

    static constexpr std::size_t KEPT_CAPACITY = 64u << 10;

    std::vector<Open> m_open;
    std::vector<std::uint32_t> m_free;
    std::size_t m_held = 0;
    HugeTable<Gathered> m_gathered[2];
    bool m_sorted[2] = {false, false};
    std::size_t m_cursor[2] = {0, 0};
    HugeTable<char> m_texts;
    ChainFacts m_facts;
};

} // namespace

void advanced_listing(ListingContext& context, const std::filesystem::path& path) {
    listing_preamble(context, path);
    detail::BusyScope busy(context.list);
    ProgressOrNull progress(context.progress);

    ChainGatherer gatherer;
    dbx_file* store = detail::open_current_store(context, path, 1, *progress, &gatherer);
    if (!store)
        return;

    context.list.set_views_enabled(false);
    bool cancelled = false;
    std::string text; // one buffer for every chain's text read from the file
    std::string from;
    std::string subject;
    ChainFacts read_facts;
    for (int group = 0; group < 2 && !cancelled; ++group) {
        if (!context.running.load()) {
            cancelled = true;
            break;
        }
        const std::uint32_t chains = store->scan[group].chain_count;
        if (chains == 0)
            continue;
        progress->start(chains);
        for (std::uint32_t chain = 0; chain < chains; ++chain) {
            if (!context.running.load()) {
                cancelled = true;
                break;
            }
            const ChainFacts* facts = nullptr;
            if (chain < store->scan[group].chains.size())
                facts = gatherer.facts(group, store->scan[group].chains[chain], from, subject);
            if (!facts) {
                read_facts = {};
                if (!read_chain_facts(store, group, chain, text, read_facts))
                    continue;
                facts = &read_facts;
            }
            // Every chain that holds text is mail the user may need, with or without the
            // header fields the columns show.
            if (!facts->has_text)
                continue;

            const header_fields& fields = facts->fields;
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
            row.attachment = facts->attachment;
            row.item_data = static_cast<std::int64_t>(chain) * 2 + group;
            context.list.append_row(std::move(row));
            progress->step(fields.subject ? fields.subject->c_str() : nullptr,
                           std::uint64_t{chain} + 1);
        }
        if (!cancelled)
            progress->end();
    }

    if (cancelled) {
        context.running.store(false);
        progress->end();
    }
    progress->end();
    context.running.store(false);
    context.list.set_views_enabled(true);
}

} // namespace quill
