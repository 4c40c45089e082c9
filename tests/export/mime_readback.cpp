/*
 * Parses mail bytes with GMime into a ReadBackMail, so written messages can be compared against an
 * independent reader. read_back_mail builds the message, takes Subject, and From when GMime yields
 * none, through the project's header decoder, and joins address lists into text. It then walks
 * every part with collect, which fills the first plain and HTML bodies and turns every other leaf
 * part into an attachment entry with decoded bytes. text_start and undo_double_utf8 are code-point
 * helpers for comparing bodies.
 */
#include "mime_readback.h"

#include "export/mapi/utf16.h"
#include "headers/mime_header.h"

#include <gmime/gmime.h>
#include <memory>
#include <mutex>

namespace quill::test {

namespace {

// Deleter for GPtr; it skips null, so an empty pointer from a failed GMime call is never unreffed.
struct GObjectUnref {
    void operator()(void* object) const {
        if (object)
            g_object_unref(object);
    }
};
template <typename T> using GPtr = std::unique_ptr<T, GObjectUnref>;

// Takes ownership of a GLib-allocated string: copies it, null as "", then frees it.
std::string take(char* text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

// A missing or empty list gives "".
std::string list_text(InternetAddressList* list) {
    if (!list || internet_address_list_length(list) == 0)
        return {};
    return take(internet_address_list_to_string(list, nullptr, FALSE));
}

// Called by g_mime_message_foreach for each object; only leaf parts count, and multipart
// containers are skipped.
void collect(GMimeObject*, GMimeObject* object, gpointer data) {
    ReadBackMail& mail = *static_cast<ReadBackMail*>(data);
    if (!GMIME_IS_PART(object))
        return;
    GMimePart* part = GMIME_PART(object);
    const char* file_name = g_mime_part_get_filename(part);
    GMimeContentType* type = g_mime_object_get_content_type(object);
    // A text part without a filename is a body: text/html fills html, any other text subtype fills
    // plain, and only the first of each kind is kept.
    if (!file_name && GMIME_IS_TEXT_PART(object)) {
        std::string& body =
            g_mime_content_type_is_type(type, "text", "html") ? mail.html : mail.plain;
        if (body.empty())
            body = take(g_mime_text_part_get_text(GMIME_TEXT_PART(object)));
        return;
    }
    ReadBackPart out;
    out.file_name = file_name ? file_name : "";
    out.content_type = take(g_mime_content_type_get_mime_type(type));
    const char* id = g_mime_object_get_content_id(object);
    out.content_id = id ? id : "";
    // Writing the data wrapper to a memory stream yields the content decoded from its transfer
    // encoding.
    if (GMimeDataWrapper* content = g_mime_part_get_content(part)) {
        GPtr<GMimeStream> stream(g_mime_stream_mem_new());
        g_mime_data_wrapper_write_to_stream(content, stream.get());
        GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
        if (array)
            out.data.assign(reinterpret_cast<const char*>(array->data), array->len);
    }
    mail.attachments.push_back(std::move(out));
}

} // namespace

std::optional<ReadBackMail> read_back_mail(std::string_view bytes) {
    // GMime is initialised once per process, even when called from several threads.
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    // A null result, when GMime builds no message, is the only way this returns nothing.
    GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message)
        return std::nullopt;
    ReadBackMail mail;
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message.get()));
    // The subject through the header layer's decoder: GMime 3.2 stops decoding a run of
    // adjacent encoded words after one that ends in base64 padding.
    if (GMimeHeader* header = g_mime_header_list_get_header(headers, "Subject"))
        mail.subject = decode_header_text(g_mime_header_get_raw_value(header));
    mail.from = list_text(g_mime_message_get_from(message.get()));
    // GMime drops a mailbox without an address ("MAILER DAEMON <>"): the field as written.
    if (mail.from.empty()) {
        if (GMimeHeader* from = g_mime_header_list_get_header(headers, "From"))
            mail.from = decode_header_text(g_mime_header_get_raw_value(from));
    }
    mail.to = list_text(g_mime_message_get_to(message.get()));
    mail.cc = list_text(g_mime_message_get_cc(message.get()));
    g_mime_message_foreach(message.get(), collect, &mail);
    return mail;
}

// Steps over n code points and cuts there, so n = 1 on "é!" keeps the two bytes of é.
std::string text_start(const std::string& text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < text.size(); ++i)
        mapi::next_code_point(text, pos);
    return text.substr(0, pos);
}

// Text whose code points are all at most 0xFF, such as U+00C3 U+00A9, becomes the bytes C3 A9; any
// code point above 0xFF means the text was not encoded twice, and it is returned unchanged.
std::string undo_double_utf8(const std::string& text) {
    std::string bytes;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = mapi::next_code_point(text, pos);
        if (c > 0xFF)
            return text;
        bytes.push_back(static_cast<char>(c));
    }
    return bytes;
}

} // namespace quill::test
