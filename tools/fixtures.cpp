// quill-fixtures: writes sample message stores with the engine's store writer.
//
//   quill-fixtures demo FILE [DIR] [--force]    the demo store: a few dozen realistic messages
//                                               (with DIR, each message's text as NNNNN.eml)
//   quill-fixtures fuzz-seeds DIR [--force]     small stores (< 64 KiB) seeding the reader fuzzer
//   quill-fixtures big FILE COUNT [--force]     COUNT messages of 1 to 8 KiB, for benchmarks
//   quill-fixtures folder-list-seeds DIR [--force]
//                                               folder lists (Folders.dbx) seeding the folder
//                                               list fuzzer: intact ones and ones that name
//                                               files outside the store, loop or run deep
//   quill-fixtures damaged FILE COUNT DIR [--force]
//                                               COUNT messages, 30% deleted, a few chains cut
//                                               and text counts lost; each message's text is
//                                               written to DIR as NNNNN.eml, for comparing saves
//   quill-fixtures from-eml FILE EML... [--force]  one message per file, its bytes as they are
//
// Output is deterministic: the same command writes the same bytes. Existing files are left
// alone unless --force is given.

#include "engine/dbx_file.h"
#include "engine/dbx_folder_list.h"
#include "engine/dbx_layout.h"
#include "engine/dbx_store_edit.h"
#include "engine/dbx_writer.h"
#include "support/dbx_damage.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quill::DbxStoreMessage;
using quill::DbxWriter;
using quill::test::DbxDamage;

constexpr std::int64_t FILETIME_UNIX_EPOCH_SECONDS = 11644473600; // 1601-01-01 to 1970-01-01
constexpr std::int64_t DEMO_FIRST_DATE = 1078135200;              // 2004-03-01 10:00:00 UTC
// Each fuzz seed's bytes are checked against this before the seed is written.
constexpr std::uint64_t FUZZ_SEED_MAX_BYTES = 64 * 1024;
// The creation time written into the folder list seeds, so that they come out the same each time.
constexpr std::uint64_t FUZZ_SEED_FILETIME = 127000000000000000ULL;

// Counts 100-nanosecond ticks since 1601-01-01: Unix second 0 gives 11644473600 * 10^7 =
// 116444736000000000.
std::uint64_t filetime_from_unix(std::int64_t seconds) {
    return static_cast<std::uint64_t>(seconds + FILETIME_UNIX_EPOCH_SECONDS) * 10000000ull;
}

// Always UTC: gmtime_r fills the fields and the zone is written as +0000; the day is not padded,
// so Unix second 0 gives "Thu, 1 Jan 1970 00:00:00 +0000".
std::string rfc2822_date(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char out[64];
    std::snprintf(out, sizeof out, "%s, %d %s %d %02d:%02d:%02d +0000", DAYS[tm.tm_wday],
                  tm.tm_mday, MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return out;
}

// Standard base64 with '=' padding and a CRLF after every `line_length` output characters; 0 means
// one unbroken line, as an encoded-word in a header needs.
std::string base64(std::string_view data, std::size_t line_length = 76) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t column = 0;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        // Each char goes through uint8_t before shifting so bytes above 0x7F do not sign-extend;
        // three bytes fill 24 bits, and "Ma" gives 0x4D6100 and the output "TWE=".
        std::uint32_t chunk = static_cast<std::uint8_t>(data[i]) << 16;
        if (i + 1 < data.size())
            chunk |= static_cast<std::uint8_t>(data[i + 1]) << 8;
        if (i + 2 < data.size())
            chunk |= static_cast<std::uint8_t>(data[i + 2]);
        out += ALPHABET[(chunk >> 18) & 63];
        out += ALPHABET[(chunk >> 12) & 63];
        // A missing second or third input byte becomes '=', so the output length is always a
        // multiple of four.
        out += i + 1 < data.size() ? ALPHABET[(chunk >> 6) & 63] : '=';
        out += i + 2 < data.size() ? ALPHABET[chunk & 63] : '=';
        column += 4;
        // The break is added only when more input follows, so the text never ends in CRLF; since
        // 76 is a multiple of four, every full line holds exactly 76 characters.
        if (line_length && column >= line_length && i + 3 < data.size()) {
            out += "\r\n";
            column = 0;
        }
    }
    return out;
}

// Small deterministic generator (64-bit LCG), so that bodies and attachments repeat exactly.
class Lcg {
  public:
    // The seed goes through one extra multiply-add before the first step, so the same seed always
    // yields the same sequence.
    explicit Lcg(std::uint64_t seed) : m_state(seed * 2862933555777941757ull + 3037000493ull) {}
    std::uint32_t next() {
        m_state = m_state * 6364136223846793005ull + 1442695040888963407ull;
        // Returns the state's top 31 bits, 0 to 2^31 - 1; the low bits of an LCG with a
        // power-of-two modulus repeat with short periods.
        return static_cast<std::uint32_t>(m_state >> 33);
    }
    // Zero gives 0 instead of dividing by zero; otherwise the result is 0 to n - 1.
    std::size_t below(std::size_t n) { return n ? next() % n : 0; }

  private:
    std::uint64_t m_state;
};

// Appends random words until the text holds at least `bytes` characters, so it runs over by up to
// one word plus the final CRLF; 0 bytes gives just "\r\n".
std::string prose(Lcg& rng, std::size_t bytes) {
    static constexpr const char* WORDS[] = {
        "the",      "report",  "meeting", "schedule", "budget",   "please",  "review",
        "attached", "figures", "quarter", "we",       "should",   "discuss", "before",
        "Friday",   "invoice", "project", "update",   "thanks",   "team",    "draft",
        "client",   "numbers", "agree",   "delivery", "shipment", "order",   "notes"};
    std::string out;
    std::size_t column = 0;
    while (out.size() < bytes) {
        std::string word = WORDS[rng.below(std::size(WORDS))];
        // A word that would pass column 70 starts a new line instead of getting a space, so no
        // line ends in a space; about one break in six ends a paragraph with a period and a blank
        // line.
        if (column + word.size() > 70) {
            out += rng.below(6) == 0 ? ".\r\n\r\n" : "\r\n";
            column = 0;
        } else if (column > 0) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
    }
    return out + "\r\n";
}

// One generator value per byte, keeping its low eight bits.
std::string binary_blob(Lcg& rng, std::size_t bytes) {
    std::string out(bytes, '\0');
    for (char& c : out)
        c = static_cast<char>(rng.next() & 0xFF);
    return out;
}

// An 8x8 PNG for the inline image, already in base64.
constexpr const char* LOGO_PNG_BASE64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAaklEQVR42hXJQREAQQgDQZSgBCVRgpIoiZJ9j5jjq"
    "vrXRRXV1FCiljIV6hV9mh5a9NKmQ1/MaWYYMcuYCXOh02iQ0CKjoIs9zQ4rdlmzYS98Gg8WXmwcfJHTZIjIEpOQi1/"
    "zhife8swL733PM2uBdJfuuQAAAABJRU5ErkJggg==";

struct Person {
    const char* header; // as it stands in From:/To:
    const char* name;   // as the store keeps it (8-bit, decoded)
    const char* address;
};

// Encoded-word senders: the header form and the Latin-1 text the store keeps.
const Person PEOPLE[] = {
    {"\"Alice Carter\" <alice.carter@example.com>", "Alice Carter", "alice.carter@example.com"},
    {"Bob Lindqvist <bob@lindqvist.example.se>", "Bob Lindqvist", "bob@lindqvist.example.se"},
    {"=?iso-8859-1?Q?Ren=E9e_Fran=E7ois?= <renee@example.fr>",
     "Ren\xe9"
     "e Fran\xe7ois",
     "renee@example.fr"},
    {"=?UTF-8?B?SsO8cmdlbiBNw7xsbGVy?= <juergen.mueller@example.de>", "J\xfcrgen M\xfcller",
     "juergen.mueller@example.de"},
    {"newsletter@shop.example.net", "newsletter@shop.example.net", "newsletter@shop.example.net"},
    {"Dana Whitfield <dana.w@example.org>", "Dana Whitfield", "dana.w@example.org"},
};

const Person RECIPIENT = {"Sam Porter <sam.porter@example.org>", "Sam Porter",
                          "sam.porter@example.org"};

struct SubjectForms {
    std::string header; // as it stands in Subject:
    std::string stored; // as the store keeps it (8-bit, decoded)
};

// The form follows i % 9: 2 gives a base64 UTF-8 encoded-word, 5 a quoted-printable Latin-1 one, 7
// a reply prefix, and every other value the plain topic in both forms; message 11 (11 % 9 = 2) is
// encoded like message 2.
SubjectForms subject_for(int i, const char* topic) {
    switch (i % 9) {
    case 2: { // UTF-8, base64
        std::string utf8 = "Gr\xc3\xbc\xc3\x9f"
                           "e aus M\xc3\xbcnchen: ";
        utf8 += topic;
        // Line length 0 keeps the encoded-word on one line, as a header needs; the stored form
        // holds the decoded 8-bit text.
        return {"=?UTF-8?B?" + base64(utf8, 0) + "?=", "Gr\xfc\xdf"
                                                       "e aus M\xfcnchen: " +
                                                           std::string(topic)};
    }
    case 5: // Latin-1, quoted-printable
        return {"=?iso-8859-1?Q?R=E9sum=E9_du_projet?= " + std::string(topic),
                "R\xe9sum\xe9 du projet " + std::string(topic)};
    case 7:
        return {"Re: " + std::string(topic), "Re: " + std::string(topic)};
    default:
        return {topic, topic};
    }
}

enum class Body { Plain, PlainLong, Html, Alternative, InlineImage, Attachments };

// Builds the body for `kind` and sets `content_type` to the Content-Type value, which for
// single-part bodies also carries the Content-Transfer-Encoding header after a CRLF. The boundary
// includes 1000 + i, so message 5 uses "----=_NextPart_000_1005_01C40" and no two demo messages
// share one.
std::string body_part(Body kind, int i, Lcg& rng, std::string& content_type) {
    const std::string boundary = "----=_NextPart_000_" + std::to_string(1000 + i) + "_01C40";
    switch (kind) {
    case Body::Plain:
        content_type = "text/plain; charset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: 7bit";
        // 300 to 699 bytes of prose; the length is drawn from the generator before prose draws its
        // words.
        return "Hi Sam,\r\n\r\n" + prose(rng, 300 + rng.below(400)) + "\r\nRegards\r\n";
    case Body::PlainLong:
        content_type = "text/plain; charset=\"us-ascii\"\r\nContent-Transfer-Encoding: 7bit";
        return "Hello,\r\n\r\n" + prose(rng, 4000 + rng.below(6000)) +
               "\r\n-- \r\nSent from the office\r\n";
    case Body::Html:
        content_type = "text/html; charset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: 7bit";
        return "<html><body><p>Dear Sam,</p>\r\n<p>" + prose(rng, 500) +
               "</p>\r\n<p><b>Best</b> wishes</p></body></html>\r\n";
    case Body::Alternative: {
        content_type = "multipart/alternative;\r\n\tboundary=\"" + boundary + "\"";
        std::string text = prose(rng, 600);
        // The same prose fills both alternatives, so the plain and HTML parts carry the same text.
        return "This is a multi-part message in MIME format.\r\n\r\n--" + boundary +
               "\r\nContent-Type: text/plain; charset=\"iso-8859-1\"\r\n"
               "Content-Transfer-Encoding: 7bit\r\n\r\n" +
               text + "\r\n--" + boundary +
               "\r\nContent-Type: text/html; charset=\"iso-8859-1\"\r\n"
               "Content-Transfer-Encoding: 7bit\r\n\r\n<html><body><p>" +
               text + "</p></body></html>\r\n\r\n--" + boundary + "--\r\n";
    }
    case Body::InlineImage: {
        content_type =
            "multipart/related;\r\n\ttype=\"text/html\";\r\n\tboundary=\"" + boundary + "\"";
        // The image part's Content-ID and the img tag's cid: reference use this one string, which
        // is what links the two.
        std::string cid = "logo" + std::to_string(i) + "@example.com";
        return "This is a multi-part message in MIME format.\r\n\r\n--" + boundary +
               "\r\nContent-Type: text/html; charset=\"iso-8859-1\"\r\n"
               "Content-Transfer-Encoding: 7bit\r\n\r\n<html><body><p><img src=\"cid:" +
               cid + "\" alt=\"logo\"></p><p>" + prose(rng, 400) + "</p></body></html>\r\n\r\n--" +
               boundary +
               "\r\nContent-Type: image/png; name=\"logo.png\"\r\n"
               "Content-Transfer-Encoding: base64\r\nContent-ID: <" +
               cid + ">\r\nContent-Disposition: inline; filename=\"logo.png\"\r\n\r\n" +
               LOGO_PNG_BASE64 + "\r\n\r\n--" + boundary + "--\r\n";
    }
    case Body::Attachments: {
        content_type = "multipart/mixed;\r\n\tboundary=\"" + boundary + "\"";
        std::string notes = prose(rng, 700);
        // Two attachments: a fake PDF of "%PDF-1.4\n" plus 2500 to 5499 random bytes, and the
        // notes prose, each base64-encoded in 76-column lines.
        return "This is a multi-part message in MIME format.\r\n\r\n--" + boundary +
               "\r\nContent-Type: text/plain; charset=\"iso-8859-1\"\r\n"
               "Content-Transfer-Encoding: 7bit\r\n\r\nPlease find the files attached.\r\n\r\n--" +
               boundary + "\r\nContent-Type: application/pdf; name=\"report-" + std::to_string(i) +
               ".pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
               "Content-Disposition: attachment; filename=\"report-" +
               std::to_string(i) + ".pdf\"\r\n\r\n" +
               base64("%PDF-1.4\n" + binary_blob(rng, 2500 + rng.below(3000))) + "\r\n\r\n--" +
               boundary +
               "\r\nContent-Type: text/plain; name=\"notes.txt\"\r\n"
               "Content-Transfer-Encoding: base64\r\n"
               "Content-Disposition: attachment; filename=\"notes.txt\"\r\n\r\n" +
               base64(notes) + "\r\n\r\n--" + boundary + "--\r\n";
    }
    }
    // Reached only for a Body value outside the listed ones: an empty body, with `content_type`
    // left as it was.
    return {};
}

// Every field follows from i alone: the sender cycles through 6 people, the topic through 12, the
// body kind through 8 and the subject form through 9, and the generator is seeded with i + 1. The
// order of the generator calls below (send jitter, receive delay, Message-ID number, body,
// Received id) fixes the bytes; moving one changes the message.
DbxStoreMessage demo_message(int i) {
    static constexpr const char* TOPICS[] = {
        "Quarterly figures", "Lunch on Thursday?", "Invoice 2004-118",    "Project plan v3",
        "Shipment delayed",  "Photos from Lisbon", "Board meeting notes", "Your order",
        "Holiday schedule",  "Budget review",      "New office keys",     "Contract draft"};
    static constexpr Body KINDS[] = {Body::Plain,     Body::Html,        Body::Attachments,
                                     Body::PlainLong, Body::InlineImage, Body::Alternative,
                                     Body::Plain,     Body::Attachments};
    Lcg rng(static_cast<std::uint64_t>(i) + 1);
    const Person& from = PEOPLE[static_cast<std::size_t>(i) % std::size(PEOPLE)];
    const char* topic = TOPICS[static_cast<std::size_t>(i) % std::size(TOPICS)];
    SubjectForms subject = subject_for(i, topic);
    Body kind = KINDS[static_cast<std::size_t>(i) % std::size(KINDS)];

    // Messages are 26000 seconds apart plus up to 2999 seconds of jitter: message 1 is sent
    // between DEMO_FIRST_DATE + 26000 and + 28999, and received 40 to 339 seconds later.
    std::int64_t sent =
        DEMO_FIRST_DATE + std::int64_t{i} * 26000 + static_cast<std::int64_t>(rng.below(3000));
    std::int64_t received = sent + 40 + static_cast<std::int64_t>(rng.below(300));
    std::string domain = std::string(from.address).substr(std::string(from.address).find('@') + 1);
    std::string message_id =
        "<" + std::to_string(20040301 + i) + "." + std::to_string(rng.next()) + "@" + domain + ">";
    std::string content_type;
    std::string body = body_part(kind, i, rng, content_type);

    // The Received trace comes first, then Message-ID, From, To, Subject, Date and the MIME
    // headers, with a blank line before the body.
    std::string text = "Received: from mx" + std::to_string(1 + i % 3) + "." + domain +
                       " ([192.0.2." + std::to_string(10 + i) +
                       "])\r\n\tby pop.example.org with ESMTP id " + std::to_string(rng.next()) +
                       ";\r\n\t" + rfc2822_date(received) + "\r\n" + "Message-ID: " + message_id +
                       "\r\n" + "From: " + from.header + "\r\n" + "To: " + RECIPIENT.header +
                       "\r\n" + "Subject: " + subject.header + "\r\n" +
                       "Date: " + rfc2822_date(sent) + "\r\n" + "MIME-Version: 1.0\r\n" +
                       "Content-Type: " + content_type + "\r\n" + "X-Priority: 3\r\n\r\n" + body;

    DbxStoreMessage m;
    m.text = std::move(text);
    // The index fields take the decoded forms, while the text above keeps the header forms.
    m.subject = subject.stored;
    m.sender_name = from.name;
    m.sender_address = from.address;
    // date_time is the receive time and sent_time the Date: header's time, both as FILETIMEs.
    m.date_time = filetime_from_unix(received);
    m.sent_time = filetime_from_unix(sent);
    m.recipient_name = RECIPIENT.name;
    m.recipient_address = "<" + std::string(RECIPIENT.address) + ">";
    m.flags = 0x81;
    return m;
}

constexpr int DEMO_MESSAGES = 36;
// Deleted messages are still written to the store, and their texts still go to DIR.
constexpr int DEMO_DELETED[] = {9, 20, 31};
// 27 % 8 = 3 selects Body::PlainLong, the body kind with the most prose.
constexpr int DEMO_BROKEN_CHAIN = 27; // a long plain message near the end

// Prints the path and the error detail on failure; returns whether the write succeeded.
bool report(const quill::Status& result, const std::filesystem::path& path) {
    if (!result.ok())
        std::fprintf(stderr, "quill-fixtures: %s: %s\n", path.string().c_str(),
                     result.error().detail.c_str());
    return result.ok();
}

// Writes each text to DIR as NNNNN.eml (numbered from 0); false, with the error told, when one
// cannot be written.
bool write_texts(const std::filesystem::path& dir, const std::vector<std::string>& texts,
                 bool force) {
    std::error_code ec;
    // A failure here is not reported by itself; the first fopen below then fails and names the
    // file.
    std::filesystem::create_directories(dir, ec);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        char name[32];
        // Five-digit zero-padded index: text 7 becomes 00007.eml; from 100000 on the name simply
        // grows longer.
        std::snprintf(name, sizeof name, "%05zu.eml", i);
        const std::filesystem::path file = dir / name;
        // Without --force an existing file is kept and counted as written.
        if (!force && std::filesystem::exists(file))
            continue;
        std::FILE* out = std::fopen(file.c_str(), "wb");
        const bool ok =
            out && std::fwrite(texts[i].data(), 1, texts[i].size(), out) == texts[i].size();
        // fclose flushes buffered data and can fail doing so, which leaves the file incomplete.
        if (out && std::fclose(out) != 0)
            return false;
        if (!ok) {
            std::fprintf(stderr, "quill-fixtures: cannot write %s\n", file.c_str());
            return false;
        }
    }
    return true;
}

// Builds 36 messages in an "Inbox" store, marks three deleted, and writes the store with message
// 27's chain broken.
int write_demo(const std::filesystem::path& path, bool force,
               const std::filesystem::path& texts = {}) {
    DbxWriter writer("Inbox");
    std::vector<std::string> originals;
    for (int i = 0; i < DEMO_MESSAGES; ++i) {
        DbxStoreMessage m = demo_message(i);
        // The flag is set when the index appears in DEMO_DELETED; the OR keeps it set once a match
        // is found.
        for (int d : DEMO_DELETED)
            m.deleted = m.deleted || d == i;
        // Texts are kept before any damage, so the .eml files hold every message intact, message
        // 27 included.
        originals.push_back(m.text);
        writer.add_message(std::move(m));
    }
    // The texts are written first; if that fails, no store is written and the exit code is 1.
    if (!texts.empty() && !write_texts(texts, originals, force))
        return 1;
    DbxDamage damage;
    damage.broken_chain_message = DEMO_BROKEN_CHAIN;
    // Creates the parent only when FILE names one; a bare file name goes into the working
    // directory.
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    return report(quill::test::write_damaged(writer, path, damage, force), path) ? 0 : 1;
}

struct Seed {
    const char* name;
    DbxWriter writer;
    DbxDamage damage;
};

// Message i gets a short header and prose from a generator seeded i + 100, to about `text_bytes`
// in all, and a date i minutes after DEMO_FIRST_DATE. Every fourth message (i = 3, 7, ...) sets
// direct_block_offset, and the indices in `deleted` are marked deleted.
DbxWriter small_writer(int messages, std::size_t text_bytes, const std::vector<int>& deleted = {}) {
    DbxWriter writer("Seeds");
    // Small segments keep every seed below the fuzzer's preferred input size.
    writer.set_segment_sizes({0x300, 2 * quill::DBX_BLOCK_BYTES, quill::DBX_NODE_BYTES});
    for (int i = 0; i < messages; ++i) {
        DbxStoreMessage m;
        m.text = "From: s" + std::to_string(i) + "@example.org\r\nSubject: seed " +
                 std::to_string(i) + "\r\nMessage-ID: <seed" + std::to_string(i) +
                 "@example.org>\r\n\r\n";
        Lcg rng(static_cast<std::uint64_t>(i) + 100);
        // Message 0's header is already 74 bytes, so with text_bytes 60 prose is asked for 1 byte
        // and adds one word plus CRLF, never just a line end.
        m.text += prose(rng, text_bytes > m.text.size() ? text_bytes - m.text.size() : 1);
        m.subject = "seed " + std::to_string(i);
        m.sender_name = "Seed Sender";
        m.sender_address = "s" + std::to_string(i) + "@example.org";
        m.date_time = filetime_from_unix(DEMO_FIRST_DATE + i * 60);
        m.direct_block_offset = i % 4 == 3;
        for (int d : deleted)
            m.deleted = m.deleted || d == i;
        writer.add_message(std::move(m));
    }
    return writer;
}

int write_fuzz_seeds(const std::filesystem::path& dir, bool force) {
    std::filesystem::create_directories(dir);
    std::vector<Seed> seeds;
    // Each seed starts with empty damage and hands it to `damage_of` to fill in; `none` leaves the
    // store intact.
    auto add = [&](const char* name, DbxWriter writer, auto&& damage_of) {
        Seed seed{name, std::move(writer), {}};
        damage_of(seed.damage);
        seeds.push_back(std::move(seed));
    };
    auto none = [](DbxDamage&) {};
    add("intact-small.dbx", small_writer(3, 700), none);
    add("empty-store.dbx", small_writer(0, 0), none);
    add("deleted-mail.dbx", small_writer(5, 1200, {1, 3}), none);
    add("two-level-tree.dbx", small_writer(60, 60), none);
    add("damage-root-offset.dbx", small_writer(3, 700), [](DbxDamage& d) { d.root_offset = 0x10; });
    add("damage-message-count.dbx", small_writer(3, 700),
        [](DbxDamage& d) { d.message_count = 100000; });
    // Node 2 must exist in the 60-message store; otherwise damage_patches sets an error and this
    // seed counts as a failure.
    add("damage-bad-count.dbx", small_writer(60, 60), [](DbxDamage& d) { d.bad_count_node = 2; });
    add("damage-broken-chain.dbx", small_writer(3, 1500),
        [](DbxDamage& d) { d.broken_chain_message = 1; });
    add("damage-cyclic-chain.dbx", small_writer(3, 1500),
        [](DbxDamage& d) { d.cyclic_chain_message = 1; });
    add("damage-cyclic-tree.dbx", small_writer(60, 60), [](DbxDamage& d) { d.cyclic_tree = true; });
    // Cut to 0x3000 = 12288 bytes, after the patches are written.
    add("damage-truncated.dbx", small_writer(4, 900), [](DbxDamage& d) { d.truncate_to = 0x3000; });
    add("damage-deleted-cycle.dbx", small_writer(3, 1500, {1}),
        [](DbxDamage& d) { d.cyclic_chain_message = 1; });

    int failures = 0;
    // Bytes are built here only for the error and size checks; write_damaged builds them again
    // from the same writer and damage.
    for (const Seed& seed : seeds) {
        std::string error;
        std::vector<std::uint8_t> bytes =
            quill::test::damaged_bytes(seed.writer, seed.damage, &error);
        std::filesystem::path path = dir / seed.name;
        // The error is checked first, since a failed build gives an empty result with no size
        // worth checking.
        if (!error.empty()) {
            std::fprintf(stderr, "quill-fixtures: %s: %s\n", path.string().c_str(), error.c_str());
            ++failures;
            continue;
        }
        // A seed over 64 KiB is reported and not written; it still makes the command exit with 1.
        if (bytes.size() > FUZZ_SEED_MAX_BYTES) {
            std::fprintf(stderr, "quill-fixtures: %s: %zu bytes, more than a seed should hold\n",
                         path.string().c_str(), bytes.size());
            ++failures;
            continue;
        }
        if (!report(quill::test::write_damaged(seed.writer, path, seed.damage, force), path))
            ++failures;
    }
    return failures == 0 ? 0 : 1;
}

int write_big(const std::filesystem::path& path, long count, bool force) {
    DbxWriter writer("Archive");
    for (long i = 0; i < count; ++i) {
        Lcg rng(static_cast<std::uint64_t>(i) + 7);
        std::int64_t sent = DEMO_FIRST_DATE + i * 600;
        std::string id = "<big" + std::to_string(i) + "@example.org>";
        DbxStoreMessage m;
        m.text = "Received: from mx.example.net ([192.0.2.1])\r\n\tby pop.example.org; " +
                 rfc2822_date(sent + 30) + "\r\nMessage-ID: " + id +
                 "\r\nFrom: Bulk Sender <bulk@example.net>\r\nTo: sam.porter@example.org\r\n"
                 "Subject: Message " +
                 std::to_string(i) + "\r\nDate: " + rfc2822_date(sent) +
                 "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n" +
                 prose(rng, 1024 + rng.below(7 * 1024));
        m.subject = "Message " + std::to_string(i);
        m.sender_name = "Bulk Sender";
        m.sender_address = "bulk@example.net";
        m.date_time = filetime_from_unix(sent + 30);
        m.deleted = i % 10 == 9;
        writer.add_message(std::move(m));
    }
    return report(writer.write(path, force), path) ? 0 : 1;
}

// A folder record for the seeds.
quill::DbxFolderRecord folder(std::uint32_t id, std::uint32_t parent, std::string name,
                              std::string file = {}) {
    quill::DbxFolderRecord r;
    r.id = id;
    r.parent_id = parent;
    r.name = std::move(name);
    r.file_name = std::move(file);
    return r;
}

// Writes one folder list per seed: each starts as a new list stamped FUZZ_SEED_FILETIME, gets the
// default records in order and then the seed's own, and is committed only when every append
// succeeded. Failures are reported per file, and the exit code is 1 if any occurred.
int write_folder_list_seeds(const std::filesystem::path& dir, bool force) {
    std::filesystem::create_directories(dir);
    // The records every seed starts with: the top record, record 1 with parent 0, and records 2 to
    // 6 below record 1, each with its own store file.
    const std::vector<quill::DbxFolderRecord> defaults = {
        folder(quill::DBX_FOLDER_TOP_ID, quill::DBX_FOLDER_NO_PARENT, "Outlook Express"),
        folder(1, 0, "Local Folders"),
        folder(2, 1, "Inbox", "Inbox.dbx"),
        folder(3, 1, "Outbox", "Outbox.dbx"),
        folder(4, 1, "Sent Items", "Sent Items.dbx"),
        folder(5, 1, "Deleted Items", "Deleted Items.dbx"),
        folder(6, 1, "Drafts", "Drafts.dbx"),
    };
    struct Seed {
        const char* name;
        std::vector<quill::DbxFolderRecord> added;
    };
    // Beyond the defaults: a folder named like a path; file names outside the store's directory,
    // with control characters, or clashing with other names; and parent links that form a
    // two-record cycle, point to themselves, repeat id 2 or name a missing parent (77).
    std::vector<Seed> seeds = {
        {"default.dbx", {}},
        {"saved-into.dbx",
         {folder(7, 2, "/home/ann/Mail/Inbox.dbx", "home_ann_Mail_Inbox.dbx"),
          folder(8, 7, "March", "March.dbx")}},
        {"hostile-names.dbx",
         {folder(7, 2, "absolute", "/etc/passwd"), folder(8, 2, "up", "../outside/victim.dbx"),
          folder(9, 2, "backslash", "..\\victim.dbx"), folder(10, 2, "dot", "."),
          folder(11, 2, "control", "In\nbox.dbx"), folder(12, 2, "list", "Folders.dbx"),
          folder(13, 2, "twice", "Inbox.dbx"), folder(14, 2, "case", "INBOX.DBX"),
          folder(15, 2, "working", ".Inbox.dbx.AbC123"),
          folder(16, 2, "long", std::string(300, 'n'))}},
        {"loops.dbx",
         {folder(7, 8, "a", "a.dbx"), folder(8, 7, "b", "b.dbx"), folder(9, 9, "self", "self.dbx"),
          folder(2, 1, "Inbox again", "Inbox2.dbx"), folder(10, 77, "orphan", "orphan.dbx")}},
    };
    Seed deep{"deep-chain.dbx", {}};
    // A chain 100 deep: record 100 sits under Inbox (2) and each record 100 + i under 99 + i; odd
    // records share the file name "d.dbx", even ones have none.
    for (std::uint32_t i = 0; i < 100; ++i)
        deep.added.push_back(folder(100 + i, i == 0 ? 2 : 99 + i, "d", i % 2 ? "d.dbx" : ""));
    seeds.push_back(std::move(deep));
    Seed many{"many-folders.dbx", {}};
    // 300 records spread over folders 2 to 6 in turn (2 + i % 5), each with its own file name.
    for (std::uint32_t i = 0; i < 300; ++i)
        many.added.push_back(
            folder(100 + i, 2 + i % 5, "f" + std::to_string(i), "f" + std::to_string(i) + ".dbx"));
    seeds.push_back(std::move(many));

    int failures = 0;
    for (const Seed& seed : seeds) {
        const std::filesystem::path path = dir / seed.name;
        // With --force an existing list is deleted so the new one starts from nothing; without it
        // the file is skipped and counts as success.
        if (std::filesystem::exists(path)) {
            if (!force)
                continue;
            std::filesystem::remove(path);
        }
        auto edit = quill::DbxStoreEdit::create(
            path, quill::dbx_new_folder_list(FUZZ_SEED_FILETIME), quill::DBX_KIND_FOLDERS);
        // `made` holds the first failure; once it is set the remaining appends are skipped, and
        // commit runs only if all of them went through.
        quill::Status made = edit ? quill::ok_status() : quill::Status(edit.error());
        // Defaults first, then the seed's records, so a seed record that repeats an id is appended
        // after the default with that id.
        for (const auto* list : {&defaults, &seed.added})
            for (const quill::DbxFolderRecord& r : *list)
                if (made) {
                    if (auto added =
                            (*edit)->append_record(quill::dbx_folder_record_fields(r), r.id);
                        !added)
                        made = added.error();
                }
        if (made)
            made = (*edit)->commit();
        if (!made) {
            std::fprintf(stderr, "quill-fixtures: %s: %s\n", path.string().c_str(),
                         made.error().detail.c_str());
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}

// Damage of the "damaged" store, by message number: every 37th stored message loses the text
// count of one block (its first, a middle or its last, in turn); every 53rd has a middle block
// whose next pointer names a place without a block; every 61st deleted message has its first
// fragment's next pointer so cut.
constexpr long DAMAGED_LOST_COUNT_EVERY = 37;
constexpr long DAMAGED_CUT_EVERY = 53;
constexpr long DAMAGED_CUT_DELETED_EVERY = 61;
constexpr std::uint32_t DAMAGED_NOWHERE = 0x200; // zeros of the file header

// The low `count` bytes of `value`, least significant first: le_bytes(0x200, 4) is 00 02 00 00.
std::vector<std::uint8_t> le_bytes(std::uint32_t value, int count) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < count; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return out;
}

// Adds COUNT messages with every i % 10 of 2, 5 or 8 deleted, then asks the writer for the layout
// to find each message's blocks. The rules above become raw patches: a text count at block + 0x08
// and a next pointer at block + 0x0C, the offsets dbx_damage.cpp uses. The original texts go to
// DIR before the damaged store is written.
int write_damaged_store(const std::filesystem::path& path, long count,
                        const std::filesystem::path& texts, bool force) {
    DbxWriter writer("Inbox");
    std::vector<std::string> originals;
    for (long i = 0; i < count; ++i) {
        Lcg rng(static_cast<std::uint64_t>(i) + 11);
        std::int64_t sent = DEMO_FIRST_DATE + i * 900;
        DbxStoreMessage m;
        m.text = "Received: from mx.example.net ([192.0.2.1])\r\n\tby pop.example.org; " +
                 rfc2822_date(sent + 30) + "\r\nFrom: Sender " + std::to_string(i % 17) +
                 " <sender" + std::to_string(i % 17) +
                 "@example.net>\r\nTo: sam.porter@example.org\r\nSubject: Report " +
                 std::to_string(i) + "\r\nDate: " + rfc2822_date(sent) +
                 "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n" +
                 prose(rng, 600 + rng.below(6 * 1024));
        m.subject = "Report " + std::to_string(i);
        m.sender_name = "Sender " + std::to_string(i % 17);
        m.sender_address = "sender" + std::to_string(i % 17) + "@example.net";
        m.date_time = filetime_from_unix(sent + 30);
        m.deleted = i % 10 == 2 || i % 10 == 5 || i % 10 == 8;
        originals.push_back(m.text);
        writer.add_message(std::move(m));
    }
    const auto layout = writer.layout();
    if (!layout) {
        std::fprintf(stderr, "quill-fixtures: %s\n", layout.error().detail.c_str());
        return 1;
    }
    DbxDamage damage;
    long lost = 0;
    for (long i = 0; i < count; ++i) {
        const auto& blocks = layout->messages[static_cast<std::size_t>(i)].blocks;
        // Must match the deleted rule used when adding the messages, or the damage would land on
        // the wrong set.
        const bool deleted = i % 10 == 2 || i % 10 == 5 || i % 10 == 8;
        // i = 1 is kept and 1 % 37 = 1, so it loses a count if it has three or more blocks; i = 38
        // (38 % 10 = 8) is deleted and skipped. A message matching more than one rule gets only
        // the first.
        if (!deleted && i % DAMAGED_LOST_COUNT_EVERY == 1 && blocks.size() >= 3) {
            // `lost` counts only the messages actually damaged, so among them the first block, the
            // middle one (blocks.size() / 2) and the last are taken in turn; with 5 blocks the
            // middle is block 2.
            const std::size_t b = lost % 3 == 0   ? 0
                                  : lost % 3 == 1 ? blocks.size() / 2
                                                  : blocks.size() - 1;
            damage.patches.push_back({blocks[b] + 0x08, le_bytes(0, 2)});
            ++lost;
        } else if (!deleted && i % DAMAGED_CUT_EVERY == 3 && blocks.size() >= 3) {
            // The first candidate is i = 3, a kept message; its middle block's next pointer is set
            // to DAMAGED_NOWHERE.
            damage.patches.push_back(
                {blocks[blocks.size() / 2] + 0x0C, le_bytes(DAMAGED_NOWHERE, 4)});
        } else if (deleted && i % DAMAGED_CUT_DELETED_EVERY == 5 && blocks.size() >= 2) {
            // The first candidate is i = 5 (deleted, 5 % 61 = 5), provided it has at least two
            // blocks.
            damage.patches.push_back({blocks[0] + 0x0C, le_bytes(DAMAGED_NOWHERE, 4)});
        }
    }
    // DIR is required for this command, so the texts are always written.
    if (!write_texts(texts, originals, force))
        return 1;
    return report(quill::test::write_damaged(writer, path, damage, force), path) ? 0 : 1;
}

// A store holding the given message files in their order, each text byte for byte; the index
// keeps no texts (the listings read the messages' own headers).
int write_from_eml(const std::filesystem::path& path,
                   const std::vector<std::filesystem::path>& messages, bool force) {
    // The writer keeps its default folder name, and the messages get no subject or sender fields;
    // each gets the same date_time.
    DbxWriter writer;
    for (const std::filesystem::path& file : messages) {
        std::FILE* in = std::fopen(file.c_str(), "rb");
        if (!in) {
            std::fprintf(stderr, "quill-fixtures: cannot read %s\n", file.c_str());
            return 1;
        }
        DbxStoreMessage m;
        char buffer[65536];
        // Reads in 64 KiB pieces until fread returns 0, which covers both end of file and a read
        // error.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
            m.text.append(buffer, n);
        std::fclose(in);
        m.date_time = filetime_from_unix(DEMO_FIRST_DATE);
        writer.add_message(std::move(m));
    }
    return report(writer.write(path, force), path) ? 0 : 1;
}

// Exit code 2 marks a usage error, apart from a failed write (1).
int usage() {
    std::fputs("usage: quill-fixtures demo FILE [DIR] [--force]\n"
               "       quill-fixtures fuzz-seeds DIR [--force]\n"
               "       quill-fixtures big FILE COUNT [--force]\n"
               "       quill-fixtures folder-list-seeds DIR [--force]\n"
               "       quill-fixtures damaged FILE COUNT DIR [--force]\n"
               "       quill-fixtures from-eml FILE EML... [--force]\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    bool force = false;
    // --force may stand anywhere; all other arguments are positional, and their count together
    // with the first word picks the command.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--force")
            force = true;
        else
            args.push_back(arg);
    }
    if (args.size() == 2 && args[0] == "demo")
        return write_demo(args[1], force);
    if (args.size() == 3 && args[0] == "demo")
        return write_demo(args[1], force, args[2]);
    if (args.size() == 2 && args[0] == "fuzz-seeds")
        return write_fuzz_seeds(args[1], force);
    if (args.size() == 2 && args[0] == "folder-list-seeds")
        return write_folder_list_seeds(args[1], force);
    if (args.size() == 3 && args[0] == "big") {
        char* end = nullptr;
        // The whole argument must be a number: "12x" stops at 'x' and is refused, as is a negative
        // count.
        long count = std::strtol(args[2].c_str(), &end, 10);
        if (!end || *end != '\0' || count < 0)
            return usage();
        return write_big(args[1], count, force);
    }
    if (args.size() == 4 && args[0] == "damaged") {
        char* end = nullptr;
        long count = std::strtol(args[2].c_str(), &end, 10);
        if (!end || *end != '\0' || count < 0)
            return usage();
        return write_damaged_store(args[1], count, args[3], force);
    }
    // With only FILE given, a store without messages is written.
    if (args.size() >= 2 && args[0] == "from-eml")
        return write_from_eml(args[1], {args.begin() + 2, args.end()}, force);
    return usage();
}
