/*
 * Maps each output format number to its command-line name and to the folder its files go into, all
 * from the one FORMATS table. Lookups by number or by name walk the table in order and take the
 * first match; a number or name not in it gives null, nullopt or an empty string.
 */
#include "export/output_format.h"

namespace quill {

namespace {

struct FormatFacts {
    int format;
    const char* name;
    const char* folder_suffix; // null: no output folder
};

constexpr FormatFacts FORMATS[] = {
    {OUTPUT_FORMAT_EML, "eml", "_As_EML"}, {OUTPUT_FORMAT_DBX, "dbx", nullptr},
    {OUTPUT_FORMAT_MSG, "msg", "_As_MSG"}, {OUTPUT_FORMAT_RTF, "rtf", "_As_RTF"},
    {OUTPUT_FORMAT_PST, "pst", "_As_PST"}, {OUTPUT_FORMAT_MBOX, "mbox", "_As_MBOX"},
};

// The folder prefix, spelled as the product has always spelled it.
constexpr const char* OUTPUT_FOLDER_PREFIX = "Recoverd";

const FormatFacts* facts_of(int format) {
    for (const FormatFacts& f : FORMATS) {
        if (f.format == format)
            return &f;
    }
    return nullptr;
}

} // namespace

const char* output_format_name(int format) {
    const FormatFacts* f = facts_of(format);
    return f ? f->name : nullptr;
}

std::optional<int> output_format_from_name(std::string_view name) {
    for (const FormatFacts& f : FORMATS) {
        if (name == f.name)
            return f.format;
    }
    return std::nullopt;
}

std::string output_folder_name(int format) {
    const FormatFacts* f = facts_of(format);
    if (!f || !f->folder_suffix)
        return {};
    // The prefix and the suffix are joined, so MSG gives "Recoverd_As_MSG". DBX has a null suffix
    // and gives an empty name, as does an unknown format.
    return std::string(OUTPUT_FOLDER_PREFIX) + f->folder_suffix;
}

} // namespace quill
