/*
 * Turns a mapi::Message into the bytes of an Outlook message file and can write them to a new
 * file. msg_file_bytes makes a CompoundFile with the message class id on its root, and
 * write_message fills it: the message's property stream, one storage per recipient and per
 * attachment, and the named-property storage with its three empty streams. Each object's property
 * stream and value streams come from write_properties, which adds a default value only for a tag
 * the object lacks. Failures go back as text through an out parameter, and msg_file_bytes turns
 * them into a Failed error, as it does for thrown exceptions.
 */
#include "export/msg/msg_writer.h"

#include "export/mapi/utf16.h"
#include "export/msg/compound_file.h"
#include "export/msg/msg_layout.h"
#include "export/new_file.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <iterator>
#include <vector>

namespace quill::msg {

namespace {

using mapi::Property;
using mapi::PropertyBag;

// Little-endian, least significant byte first: 0x01020304 gives the bytes 04 03 02 01.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Zero-padded upper-case hex: 0x37001F becomes "0037001F". The buffer holds the eight digits plus
// the terminator snprintf writes.
std::string hex8(std::uint32_t v) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

std::string tag_text(std::uint32_t tag) {
    return "0x" + hex8(tag);
}

// A storage of the compound file being built.
struct Storage {
    // A reference, so a Storage must not outlive the CompoundFile it points into.
    CompoundFile& file;
    CompoundFile::EntryId id;

    void add_stream(const std::string& name, std::string bytes) const {
        file.add_stream(id, name, std::move(bytes));
    }
    Storage add_storage(const std::string& name) const {
        return {file, file.add_storage(id, name)};
    }
};

// Writes one object's properties: the entries of the property stream (after `header`) and a
// value stream for each variable-length value. `defaults` are written for tags `props` lacks.
bool write_properties(const Storage& storage, std::string header, const PropertyBag& props,
                      const std::vector<Property>& defaults, std::string& error) {
    // The entries are appended directly after the header bytes the caller passed in.
    std::string& stream = header;
    // Every entry is flagged readable and writable and never mandatory.
    const auto entry = [&](std::uint32_t tag, std::uint64_t value) {
        put_u32(stream, tag);
        put_u32(stream, PROPATTR_READABLE | PROPATTR_WRITABLE);
        put_u64(stream, value);
    };
    const auto write_one = [&](const Property& p) -> bool {
        const auto mismatch = [&] {
            error = "property " + tag_text(p.tag) + " holds a value of another type";
            return false;
        };
        // The type comes from the tag and the value from the variant, and the two must agree. A
        // type this switch does not list falls through to the error after it.
        switch (mapi::tag_type(p.tag)) {
        case mapi::PT_LONG: {
            const auto* v = std::get_if<std::int32_t>(&p.value);
            if (!v)
                return mismatch();
            // The int32 is widened through uint32, so -1 is stored as 0x00000000FFFFFFFF, with the
            // upper four bytes zero.
            entry(p.tag, static_cast<std::uint32_t>(*v));
            return true;
        }
        case mapi::PT_BOOLEAN: {
            const auto* v = std::get_if<bool>(&p.value);
            if (!v)
                return mismatch();
            entry(p.tag, *v ? 1 : 0);
            return true;
        }
        case mapi::PT_I8: {
            const auto* v = std::get_if<std::int64_t>(&p.value);
            if (!v)
                return mismatch();
            entry(p.tag, static_cast<std::uint64_t>(*v));
            return true;
        }
        case mapi::PT_SYSTIME: {
            const auto* v = std::get_if<mapi::FileTime>(&p.value);
            if (!v)
                return mismatch();
            entry(p.tag, v->ticks);
            return true;
        }
        case mapi::PT_UNICODE:
        case mapi::PT_BINARY: {
            const auto* v = std::get_if<std::string>(&p.value);
            if (!v)
                return mismatch();
            const bool text = mapi::tag_type(p.tag) == mapi::PT_UNICODE;
            std::string converted;
            if (text)
                converted = mapi::utf8_to_utf16le(*v);
            // For text this views `converted`, which must stay alive until it is moved into the
            // value stream below.
            const std::string_view bytes = text ? std::string_view(converted) : *v;
            // The size field counts the terminator that text streams leave out.
            const std::uint64_t size = bytes.size() + (text ? 2 : 0);
            // The entry has 8 bytes for the size, but a value above 32 bits is still refused.
            if (size > 0xFFFFFFFFu) {
                error = "property " + tag_text(p.tag) + " is too large for a message file";
                return false;
            }
            entry(p.tag, size);
            // The stream is named from the tag: 0x0037001F gives "__substg1.0_0037001F".
            storage.add_stream(std::string(VALUE_STREAM_PREFIX) + hex8(p.tag),
                               text ? std::move(converted) : *v);
            return true;
        }
        }
        error = "property " + tag_text(p.tag) + " has a type message files do not hold here";
        return false;
    };

    // The model's own properties come first, in its order. After them, each default is written
    // only if the model has no property with that tag.
    for (const Property& p : props.properties()) {
        if (!write_one(p))
            return false;
    }
    for (const Property& p : defaults) {
        if (!props.find(p.tag) && !write_one(p))
            return false;
    }
    storage.add_stream(std::string(PROPERTIES_STREAM), std::move(stream));
    return true;
}

// Joins with "; " the names of the recipients of one type, using the display name or, if it is
// missing or empty, the email address. A recipient with neither is skipped. Two To rows, "Ann" and
// "Bob", give "Ann; Bob".
std::string display_list(const mapi::Message& message, std::int32_t type) {
    std::string list;
    for (const mapi::Recipient& r : message.recipients) {
        if (r.props.get_int32(mapi::PR_RECIPIENT_TYPE) != type)
            continue;
        const std::string* name = r.props.get_string(mapi::PR_DISPLAY_NAME);
        if (!name || name->empty())
            name = r.props.get_string(mapi::PR_EMAIL_ADDRESS);
        if (!name || name->empty())
            continue;
        if (!list.empty())
            list += "; ";
        list += *name;
    }
    return list;
}

bool write_message(const Storage& root, const mapi::Message& message, std::string& error) {
    const auto count = static_cast<std::uint32_t>(message.recipients.size());
    const auto attachments = static_cast<std::uint32_t>(message.attachments.size());

    std::vector<Property> defaults = {
        {mapi::PR_MESSAGE_CLASS, std::string("IPM.Note")},
        {mapi::PR_STORE_SUPPORT_MASK, mapi::STORE_UNICODE_OK},
        {mapi::PR_HASATTACH, attachments > 0},
    };
    const std::pair<std::uint32_t, std::int32_t> lists[] = {
        {mapi::PR_DISPLAY_TO, mapi::MAPI_TO},
        {mapi::PR_DISPLAY_CC, mapi::MAPI_CC},
        {mapi::PR_DISPLAY_BCC, mapi::MAPI_BCC},
    };
    // An empty list adds no default, so no display property appears for a type without named
    // recipients unless the model holds one.
    for (const auto& [tag, type] : lists) {
        std::string list = display_list(message, type);
        if (!list.empty())
            defaults.push_back({tag, std::move(list)});
    }

    // This is the 32-byte top-level header. The next ids equal the counts because the storages are
    // numbered 0 to count-1. With 2 recipients and 1 attachment, both id pairs are 02000000
    // 01000000.
    std::string header(8, '\0');
    put_u32(header, count);       // next recipient id
    put_u32(header, attachments); // next attachment id
    put_u32(header, count);
    put_u32(header, attachments);
    header.append(8, '\0');
    if (!write_properties(root, std::move(header), message.props, defaults, error))
        return false;

    // Recipient 0's storage is "__recip_version1.0_#00000000", and its default PR_ROWID is that
    // same index.
    for (std::uint32_t i = 0; i < count; ++i) {
        const Storage storage = root.add_storage(std::string(RECIPIENT_STORAGE_PREFIX) + hex8(i));
        const std::vector<Property> row_defaults = {
            {mapi::PR_ROWID, static_cast<std::int32_t>(i)},
            {mapi::PR_OBJECT_TYPE, mapi::MAPI_MAILUSER},
            {mapi::PR_DISPLAY_TYPE, mapi::DT_MAILUSER},
        };
        if (!write_properties(storage, std::string(SUBOBJECT_HEADER_SIZE, '\0'),
                              message.recipients[i].props, row_defaults, error))
            return false;
    }

    for (std::uint32_t i = 0; i < attachments; ++i) {
        const Storage storage = root.add_storage(std::string(ATTACHMENT_STORAGE_PREFIX) + hex8(i));
        const std::vector<Property> attachment_defaults = {
            {mapi::PR_ATTACH_NUM, static_cast<std::int32_t>(i)},
            {mapi::PR_OBJECT_TYPE, mapi::MAPI_ATTACH},
            {mapi::PR_ATTACH_METHOD, mapi::ATTACH_BY_VALUE},
            {mapi::PR_RENDERING_POSITION, std::int32_t{-1}},
        };
        if (!write_properties(storage, std::string(SUBOBJECT_HEADER_SIZE, '\0'),
                              message.attachments[i].props, attachment_defaults, error))
            return false;
    }

    // This storage is written even when it is empty.
    const Storage named = root.add_storage(std::string(NAMED_PROPERTY_STORAGE));
    named.add_stream(std::string(NAMEID_GUID_STREAM), {});
    named.add_stream(std::string(NAMEID_ENTRY_STREAM), {});
    named.add_stream(std::string(NAMEID_STRING_STREAM), {});
    return true;
}

} // namespace

Result<std::string> msg_file_bytes(const mapi::Message& message) {
    const auto failed = [](std::string error) {
        return Error{ErrorCode::Failed, std::nullopt, std::move(error)};
    };
    try {
        // write_message casts both counts to uint32, so larger counts are refused here first.
        if (message.recipients.size() > 0xFFFFFFFFu || message.attachments.size() > 0xFFFFFFFFu)
            return failed("too many recipients or attachments for a message file");
        std::array<std::uint8_t, 16> class_id{};
        std::copy(std::begin(MESSAGE_FILE_CLSID), std::end(MESSAGE_FILE_CLSID), class_id.begin());
        CompoundFile file(class_id);
        std::string error;
        // On failure, `error` holds the reason write_message or write_properties set.
        if (!write_message({file, CompoundFile::ROOT}, message, error))
            return failed(std::move(error));
        return file.finish();
    } catch (const std::exception& e) {
        // Exceptions from building or laying out the file, allocation failures among them, become
        // the same Failed error.
        return failed(e.what());
    }
}

Status write_msg_file(const mapi::Message& message, const std::filesystem::path& path) {
    const Result<std::string> bytes = msg_file_bytes(message);
    // A build error is passed on unchanged, and no file is created.
    if (!bytes)
        return bytes.error();
    return write_new_file(path, *bytes);
}

} // namespace quill::msg
