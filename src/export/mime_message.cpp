#include "export/mime_message.h"

#include "export/gmime_ptr.h"
#include "headers/charset.h"

#include <gmime/gmime.h>
#include <memory>
#include <mutex>

namespace quill {

namespace {

// GMime keeps its charset tables and parser options process-wide; they are set up once and
// never changed afterwards, so parsing from several threads is safe.
void ensure_gmime() {
    ensure_mime_library();
}

GPtr<GMimeMessage> parse(std::string_view bytes) {
    ensure_gmime();
    GPtr<GMimeStream> stream(
        g_mime_stream_mem_new_with_buffer(bytes.empty() ? "" : bytes.data(), bytes.size()));
    if (!stream)
        return nullptr;
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    if (!parser)
        return nullptr;
    return GPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

// Text as UTF-8. A part without a character set may hold 8-bit bytes that are not UTF-8 (mail of
// its time was mostly Windows-1252); such text is read as Windows-1252, so that no byte is lost
// and no caller ever gets bytes that are not UTF-8.
std::string utf8_text(std::string_view text) {
    return utf8_from_undeclared(text);
}

std::string take_string(char* text) {
    std::string out = utf8_text(text ? text : "");
    g_free(text);
    return out;
}

std::string address_list_text(InternetAddressList* list) {
    if (!list || internet_address_list_length(list) == 0)
        return {};
    return take_string(internet_address_list_to_string(list, nullptr, FALSE));
}

struct WalkState {
    MimeSummary* summary;
};

bool is_body_text(GMimeObject* object, const char* subtype) {
    if (!GMIME_IS_TEXT_PART(object) || g_mime_part_is_attachment(GMIME_PART(object)))
        return false;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    return type && g_mime_content_type_is_type(type, "text", subtype);
}

void collect(GMimeObject*, GMimeObject* object, gpointer data) {
    MimeSummary& summary = *static_cast<WalkState*>(data)->summary;
    if (!GMIME_IS_PART(object))
        return;
    GMimePart* part = GMIME_PART(object);
    if (is_body_text(object, "html") && summary.html_body.empty()) {
        summary.html_body = take_string(g_mime_text_part_get_text(GMIME_TEXT_PART(object)));
        return;
    }
    if (is_body_text(object, "plain") && summary.plain_body.empty()) {
        summary.plain_body = take_string(g_mime_text_part_get_text(GMIME_TEXT_PART(object)));
        return;
    }
    // An inline part named by a Content-ID belongs to the HTML body (an embedded image), not to
    // the attachments, unless the message marks it as an attachment.
    if (!g_mime_part_is_attachment(part) && g_mime_object_get_content_id(object))
        return;
    const char* name = g_mime_part_get_filename(part);
    if (name && *name)
        summary.attachment_names.push_back(utf8_text(name));
}

} // namespace

std::string decoded_part_bytes(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content)
        return {};
    GPtr<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, out.get());
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    return array ? std::string(reinterpret_cast<const char*>(array->data), array->len)
                 : std::string();
}

std::optional<MimeSummary> parse_mime_message(std::string_view bytes) {
    GPtr<GMimeMessage> message = parse(bytes);
    if (!message)
        return std::nullopt;
    MimeSummary summary;
    if (const char* subject = g_mime_message_get_subject(message.get()))
        summary.subject = utf8_text(subject);
    summary.from = address_list_text(g_mime_message_get_from(message.get()));
    summary.to = address_list_text(g_mime_message_get_to(message.get()));
    WalkState state{&summary};
    g_mime_message_foreach(message.get(), collect, &state);
    return summary;
}

std::optional<MimeInlinePart> find_mime_part_by_content_id(std::string_view bytes,
                                                           std::string_view content_id) {
    GPtr<GMimeMessage> message = parse(bytes);
    if (!message)
        return std::nullopt;
    struct Search {
        std::string_view id;
        GMimePart* found = nullptr;
    } search{content_id};
    g_mime_message_foreach(
        message.get(),
        [](GMimeObject*, GMimeObject* object, gpointer data) {
            auto* s = static_cast<Search*>(data);
            if (s->found || !GMIME_IS_PART(object))
                return;
            const char* id = g_mime_object_get_content_id(object);
            if (id && s->id == id)
                s->found = GMIME_PART(object);
        },
        &search);
    if (!search.found)
        return std::nullopt;
    MimeInlinePart part;
    GMimeContentType* type = g_mime_object_get_content_type(GMIME_OBJECT(search.found));
    part.content_type =
        type ? take_string(g_mime_content_type_get_mime_type(type)) : "application/octet-stream";
    part.data = decoded_part_bytes(search.found);
    return part;
}

} // namespace quill
