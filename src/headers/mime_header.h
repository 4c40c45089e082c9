// Header texts of MIME messages as the export formats carry them: unfolded values, mailbox
// lists with decoded display names, and Content-Type / Content-Disposition parameters in both
// their RFC 2047 and RFC 2231 forms. Results are UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

// A field value with its line breaks taken out (RFC 5322 unfolding: the white space of the
// fold stays) and the blanks at either end trimmed.
std::string unfold_header_value(std::string_view raw);

// An unstructured text (Subject, a display name) decoded: encoded words in their character
// sets, other 8-bit bytes as undeclared text. Folded values are unfolded first.
std::string decode_header_text(std::string_view raw);

struct Mailbox {
    std::string name;    // display name, decoded; empty when the mailbox has none
    std::string address; // addr-spec as written, without angle brackets; may be empty ("<>")
};

// The mailboxes of an address list (From, To, Cc, ...), the members of groups in their place.
// A mailbox is kept when it has a name or an address: "MAILER DAEMON <>" is a mailbox with a
// name and no address. Bounded by the length of the value.
std::vector<Mailbox> parse_mailbox_list(std::string_view raw);

// The value of the parameter `name` of a Content-Type or Content-Disposition value: the RFC 2231
// form (name*=charset'language'text, sections name*0, name*1*, ...) before the plain one; a
// plain value may hold encoded words. Nullopt when the parameter is not there.
std::optional<std::string> header_parameter(std::string_view raw, std::string_view name);

// The first token of a Content-Type or Content-Disposition value in lower case ("text/plain",
// "attachment"); empty when there is none.
std::string header_main_value(std::string_view raw);

// Seconds since 1970-01-01 UTC of an RFC 5322 date-time (numeric zones, zone names in any
// case, no zone read as UTC); folded values are unfolded first. Nullopt when it does not parse.
std::optional<std::int64_t> header_date_seconds(std::string_view raw);

// The same for the date-time of a Received field: the text after its last ";".
std::optional<std::int64_t> received_date_seconds(std::string_view raw);

} // namespace quill
