/*
 * Turns folder records into the fields of an info object and back, builds the opening bytes of an
 * empty folder list, and reads every folder record of a folder list. The three readers differ only
 * in where each object's bytes come from: a path, a descriptor-relative open, or an edit in
 * progress. Each hands records_of a callback that yields the bytes of the i-th object, and
 * records_of decodes them in index order, stopping at the first failure.
 */
#include "engine/dbx_folder_list.h"

#include "engine/byte_order.h"
#include "engine/dbx_file.h"
#include "engine/dbx_layout.h"

namespace quill {

std::vector<DbxInfoField> dbx_folder_record_fields(const DbxFolderRecord& record) {
    std::vector<DbxInfoField> fields;
    // The id goes in as a direct value, masked with DBX_INDEX_DIRECT_LIMIT - 1, so any bits
    // outside that mask are lost on writing.
    fields.push_back({DBX_FOLDER_INDEX_ID, true, record.id & (DBX_INDEX_DIRECT_LIMIT - 1), {}});
    // The top's parent, 0xFFFFFFFF, does not fit a direct value.
    fields.push_back({DBX_FOLDER_INDEX_PARENT, false, 0, le_bytes(record.parent_id, 4)});
    fields.push_back({DBX_FOLDER_INDEX_NAME, false, 0, cstring_bytes(record.name)});
    // A container's empty file name is left out rather than written empty; reading it back yields
    // an empty string again.
    if (!record.file_name.empty())
        fields.push_back({DBX_FOLDER_INDEX_FILE_NAME, false, 0, cstring_bytes(record.file_name)});
    fields.push_back({DBX_FOLDER_INDEX_SPECIAL, true, record.special, {}});
    fields.push_back({DBX_FOLDER_INDEX_SOURCE, true, record.source, {}});
    return fields;
}

std::optional<DbxFolderRecord> dbx_folder_record_from(std::span<const std::uint8_t> object,
                                                      std::uint32_t object_offset) {
    auto table = DbxInfoTable::parse(object);
    if (!table)
        return std::nullopt;
    auto id = table->u32(DBX_FOLDER_INDEX_ID);
    auto parent = table->u32(DBX_FOLDER_INDEX_PARENT);
    auto name = table->text(DBX_FOLDER_INDEX_NAME);
    // Only these three fields are required; records_of turns a null here into a Damaged error at
    // the object's offset.
    if (!id || !parent || !name)
        return std::nullopt;
    DbxFolderRecord record;
    record.object_offset = object_offset;
    record.id = *id;
    record.parent_id = *parent;
    record.name = std::move(*name);
    // Absent optional fields take the struct's own defaults, so a record whose defaults were
    // omitted when written reads back equal.
    record.file_name = table->text(DBX_FOLDER_INDEX_FILE_NAME).value_or(std::string());
    record.special = table->u32(DBX_FOLDER_INDEX_SPECIAL).value_or(DBX_SPECIAL_NONE);
    record.source = table->u32(DBX_FOLDER_INDEX_SOURCE).value_or(DBX_SOURCE_LOCAL);
    return record;
}

std::vector<std::uint8_t> dbx_new_folder_list(std::uint64_t created_filetime) {
    // The new file is a zero-filled header followed by the folder area, with its size recorded in
    // the header itself.
    const std::uint32_t size = DBX_HEADER_BYTES + DBX_FOLDER_LIST_AREA_BYTES;
    std::vector<std::uint8_t> out(size, 0);
    dbx_put_header_start(out, DBX_SIGNATURE_FOLDERS_1);
    put_u32(out, DBX_HDR_FOLDER_AREA_SIZE, DBX_FOLDER_LIST_AREA_BYTES);
    put_u32(out, DBX_HDR_FILE_SIZE, size);
    // The 64-bit time is stored as two words, low first: 0x0123456789ABCDEF puts 0x89ABCDEF at
    // CREATED and 0x01234567 at CREATED + 4.
    put_u32(out, DBX_FOLDER_LIST_CREATED, static_cast<std::uint32_t>(created_filetime));
    put_u32(out, DBX_FOLDER_LIST_CREATED + 4, static_cast<std::uint32_t>(created_filetime >> 32));
    put_u32(out, DBX_FOLDER_LIST_MARK, 1);
    return out;
}

namespace {

template <class ReadObject>
Result<std::vector<DbxFolderRecord>> records_of(const std::vector<std::uint32_t>& objects,
                                                const std::string& name, ReadObject&& read_object) {
    std::vector<DbxFolderRecord> records;
    records.reserve(objects.size());
    // Records come out in the order of `objects`, and the first read error ends the loop and is
    // returned unchanged.
    for (std::size_t i = 0; i < objects.size(); ++i) {
        Result<std::vector<std::uint8_t>> bytes = read_object(i);
        if (!bytes)
            return bytes.error();
        auto record = dbx_folder_record_from(*bytes, objects[i]);
        if (!record)
            return Error{ErrorCode::Damaged, objects[i],
                         name + " has a folder record without its id, parent or name"};
        records.push_back(std::move(*record));
    }
    return records;
}

} // namespace

Result<std::vector<DbxFolderRecord>> dbx_read_folder_list(const std::filesystem::path& path) {
    std::vector<std::vector<std::uint8_t>> bytes;
    // dbx_check_store fills `bytes` with one entry per object, in step with contents->objects,
    // which the lambda relies on.
    auto contents = dbx_check_store(path, DBX_KIND_FOLDERS, &bytes);
    if (!contents)
        return contents.error();
    return records_of(contents->objects, path.string(),
                      [&](std::size_t i) { return Result<std::vector<std::uint8_t>>(bytes[i]); });
}

Result<std::vector<DbxFolderRecord>> dbx_read_folder_list_at(int folder_fd,
                                                             const std::filesystem::path& folder) {
    std::vector<std::vector<std::uint8_t>> bytes;
    auto contents =
        dbx_check_store_at(folder_fd, folder, DBX_FOLDER_LIST_FILE_NAME, DBX_KIND_FOLDERS, &bytes);
    if (!contents)
        return contents.error();
    return records_of(contents->objects, (folder / DBX_FOLDER_LIST_FILE_NAME).string(),
                      [&](std::size_t i) { return Result<std::vector<std::uint8_t>>(bytes[i]); });
}

Result<std::vector<DbxFolderRecord>> dbx_read_folder_list(const DbxStoreEdit& edit) {
    // The list is held in a local so that the lambda's objects[i] names the same object whose
    // offset records_of stores.
    const std::vector<std::uint32_t> objects = edit.objects();
    return records_of(objects, edit.path().string(),
                      [&](std::size_t i) { return edit.read_object(objects[i]); });
}

} // namespace quill
