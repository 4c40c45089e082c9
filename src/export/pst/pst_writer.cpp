/*
 * Builds a personal store file from folders and messages added one at a time, on top of NdbWriter
 * for blocks and nodes and the table and property-context builders for node contents. create()
 * opens a temporary file beside the target, three scratch files and the default folders.
 * add_message writes a message's blocks at once and keeps only a fixed-size MessageRecord and its
 * packed contents-table row in scratch files, so memory grows with folders but not with messages;
 * delete_message and empty_folder free blocks and zero records. finish() writes folder nodes and
 * tables, the store and template nodes, streams the live records to NdbWriter::finish in node id
 * order, syncs and moves the file into place. After a failure or a finish every mutating call
 * returns Invalid.
 */
#include "export/pst/pst_writer.h"

#include "engine/ascii.h"
#include "engine/utf8.h"
#include "export/mapi/utf16.h"
#include "export/output_folder.h"
#include "export/pst/ltp_writer.h"
#include "export/pst/ndb_writer.h"
#include "export/pst/pst_bytes.h"
#include "export/pst/pst_layout.h"
#include "export/pst/spill_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <new>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quill::pst {

using namespace layout;
using mapi::make_tag;
using mapi::Property;

namespace {

// Store and folder properties only the store writer sets.
constexpr std::uint32_t PR_RECORD_KEY = make_tag(0x0FF9, mapi::PT_BINARY);
constexpr std::uint32_t PR_IPM_SUBTREE_ENTRYID = make_tag(0x35E0, mapi::PT_BINARY);
constexpr std::uint32_t PR_IPM_WASTEBASKET_ENTRYID = make_tag(0x35E3, mapi::PT_BINARY);
constexpr std::uint32_t PR_FINDER_ENTRYID = make_tag(0x35E7, mapi::PT_BINARY);
constexpr std::uint32_t PR_VALID_FOLDER_MASK = make_tag(0x35DF, mapi::PT_LONG);
constexpr std::uint32_t PR_CONTENT_COUNT = make_tag(0x3602, mapi::PT_LONG);
constexpr std::uint32_t PR_CONTENT_UNREAD = make_tag(0x3603, mapi::PT_LONG);
constexpr std::uint32_t PR_SUBFOLDERS = make_tag(0x360A, mapi::PT_BOOLEAN);
constexpr std::uint32_t PR_CONTAINER_CLASS = make_tag(0x3613, mapi::PT_UNICODE);
constexpr std::uint32_t PR_MESSAGE_STATUS = make_tag(0x0E17, mapi::PT_LONG);
constexpr std::uint32_t PR_RESPONSIBILITY = make_tag(0x0E0F, mapi::PT_BOOLEAN);
constexpr std::uint32_t PR_SEND_RICH_INFO = make_tag(0x3A40, mapi::PT_BOOLEAN);
constexpr std::uint32_t PR_NAMEID_BUCKET_COUNT = make_tag(0x0001, mapi::PT_LONG);
constexpr std::uint32_t PR_NAMEID_STREAM_GUID = make_tag(0x0002, mapi::PT_BINARY);
constexpr std::uint32_t PR_NAMEID_STREAM_ENTRY = make_tag(0x0003, mapi::PT_BINARY);
constexpr std::uint32_t PR_NAMEID_STREAM_STRING = make_tag(0x0004, mapi::PT_BINARY);
// The three bits stand for the three folder entry ids that write_store sets on the store node: IPM
// subtree, wastebasket and finder.
constexpr std::int32_t VALID_FOLDER_MASK =
    0x01 /*IPM subtree*/ | 0x08 /*wastebasket*/ | 0x80 /*finder*/;
// Hash buckets of the named-property map: a name's bucket is its hash modulo 251, stored under tag
// id PR_NAMEID_BUCKET_FIRST plus the bucket, so bucket tags run from 0x1000 to 0x10FA.
constexpr std::int32_t NAMEID_BUCKETS = 251;
constexpr std::uint16_t PR_NAMEID_BUCKET_FIRST = 0x1000;
// The numeric name that write_store maps to property id 0x8000 under PSETID_COMMON.
constexpr std::uint32_t NAMED_PRIVATE_LID = 0x8506;
constexpr std::uint32_t PUBLIC_STRINGS_INDEX = 2; // the built-in PS_PUBLIC_STRINGS
// {00062008-0000-0000-C000-000000000046} in its on-disk byte order.
constexpr std::array<std::uint8_t, 16> PSETID_COMMON = {
    0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// Set as PR_INTERNET_CPID only for a message that has PR_HTML and no code page of its own.
constexpr std::int32_t CODEPAGE_UTF8 = 65001;
// Default PR_RENDERING_POSITION of an attachment that does not carry one.
constexpr std::int32_t RENDERING_POSITION_NONE = -1;
// Texts kept in the contents table for the list view are cut to this many bytes of UTF-8; the
// message itself keeps them whole.
constexpr std::size_t TABLE_TEXT_MAX = 510;

// Each folder's hierarchy table and the hierarchy template use these columns; write_folders fills
// rows with the same five tags.
const std::vector<std::uint32_t> HIERARCHY_COLUMNS = {
    mapi::PR_DISPLAY_NAME, PR_CONTENT_COUNT, PR_CONTENT_UNREAD, PR_SUBFOLDERS, PR_CONTAINER_CLASS};
// Besides naming the contents-table columns, this list decides which message properties get packed
// into the row kept for the table, and in which order.
const std::vector<std::uint32_t> CONTENTS_COLUMNS = {
    mapi::PR_IMPORTANCE,         mapi::PR_MESSAGE_CLASS,
    mapi::PR_SENSITIVITY,        mapi::PR_SUBJECT,
    mapi::PR_CLIENT_SUBMIT_TIME, mapi::PR_SENT_REPRESENTING_NAME,
    mapi::PR_CONVERSATION_TOPIC, mapi::PR_DISPLAY_CC,
    mapi::PR_DISPLAY_TO,         mapi::PR_MESSAGE_DELIVERY_TIME,
    mapi::PR_MESSAGE_FLAGS,      mapi::PR_MESSAGE_SIZE,
    PR_MESSAGE_STATUS,           mapi::PR_LAST_MODIFICATION_TIME,
    mapi::PR_HASATTACH};
const std::vector<std::uint32_t> ASSOC_CONTENTS_COLUMNS = {
    mapi::PR_MESSAGE_CLASS, mapi::PR_SUBJECT, mapi::PR_MESSAGE_FLAGS, mapi::PR_MESSAGE_SIZE};
// Every recipient table starts from these columns; write_message_body adds each tag the recipients
// carry and fills PR_ROWID from the recipient's position.
const std::vector<std::uint32_t> RECIPIENT_COLUMNS = {
    mapi::PR_RECIPIENT_TYPE, PR_RESPONSIBILITY,      mapi::PR_OBJECT_TYPE,  mapi::PR_DISPLAY_NAME,
    mapi::PR_ADDRTYPE,       mapi::PR_EMAIL_ADDRESS, mapi::PR_DISPLAY_TYPE, PR_SEND_RICH_INFO,
    mapi::PR_SMTP_ADDRESS,   mapi::PR_ROWID};
const std::vector<std::uint32_t> ATTACHMENT_COLUMNS = {
    mapi::PR_ATTACH_SIZE,   mapi::PR_ATTACH_FILENAME,    mapi::PR_ATTACH_LONG_FILENAME,
    mapi::PR_ATTACH_METHOD, mapi::PR_RENDERING_POSITION, mapi::PR_ATTACH_MIME_TAG};

// Out of line: building a Property from a non-text value inline trips a false
// maybe-uninitialized warning in g++ 12's variant code.
[[gnu::noinline]] Property prop(std::uint32_t tag, mapi::PropValue value) {
    // The text-taking cases go through the same function; only the variant assignment matters
    // here.
    Property p;
    p.tag = tag;
    p.value = std::move(value);
    return p;
}

// One row of a contents table, kept compact until finish(): tag, length, value bytes
// (UTF-8 for text, as in the message model).
void pack_cell(std::string& out, const Property& p) {
    // Cell layout: 4-byte tag, 4-byte length, value bytes, all little-endian. A PT_LONG of 5 packs
    // to 12 bytes: tag, 04 00 00 00, 05 00 00 00.
    append_u32(out, p.tag);
    std::string bytes;
    if (const auto* s = std::get_if<std::string>(&p.value)) {
        // PT_UNICODE text is cut by utf8_prefix and any other string (binary) at byte 510; a value
        // of a type not handled below packs with length 0.
        bytes = mapi::tag_type(p.tag) == mapi::PT_UNICODE
                    ? std::string(utf8_prefix(*s, TABLE_TEXT_MAX))
                    : s->substr(0, TABLE_TEXT_MAX);
    } else if (const auto* i = std::get_if<std::int32_t>(&p.value)) {
        append_u32(bytes, static_cast<std::uint32_t>(*i));
    } else if (const auto* b = std::get_if<bool>(&p.value)) {
        append_u8(bytes, *b ? 1 : 0);
    } else if (const auto* l = std::get_if<std::int64_t>(&p.value)) {
        append_u64(bytes, static_cast<std::uint64_t>(*l));
    } else if (const auto* t = std::get_if<mapi::FileTime>(&p.value)) {
        append_u64(bytes, t->ticks);
    }
    append_u32(out, static_cast<std::uint32_t>(bytes.size()));
    out += bytes;
}

// Little-endian value of at most the first 8 bytes; a shorter view gives only the bytes it has, an
// empty one 0.
std::uint64_t read_le(std::string_view bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes.size() && i < 8; ++i)
        v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[i])) << (8 * i);
    return v;
}

// The inverse of pack_cell. A cell is read only while 8 header bytes remain; substr and the min
// clamp keep a truncated tail from reading past the end, and a tag of a type not listed in the
// switch is skipped without a cell.
std::vector<Property> unpack_cells(std::string_view packed) {
    std::vector<Property> cells;
    while (packed.size() >= 8) {
        const auto tag = static_cast<std::uint32_t>(read_le(packed.substr(0, 4)));
        const auto len = static_cast<std::size_t>(read_le(packed.substr(4, 4)));
        const std::string_view bytes = packed.substr(8, len);
        packed.remove_prefix(std::min(packed.size(), 8 + len));
        switch (mapi::tag_type(tag)) {
        case mapi::PT_LONG:
            // pack_cell stored 4 bytes for PT_LONG, so the narrowing here reads back the same
            // value, negative numbers included.
            cells.push_back(prop(tag, static_cast<std::int32_t>(read_le(bytes))));
            break;
        case mapi::PT_BOOLEAN:
            cells.push_back(prop(tag, read_le(bytes) != 0));
            break;
        case mapi::PT_I8:
            cells.push_back(prop(tag, static_cast<std::int64_t>(read_le(bytes))));
            break;
        case mapi::PT_SYSTIME:
            cells.push_back(prop(tag, mapi::FileTime{read_le(bytes)}));
            break;
        case mapi::PT_UNICODE:
        case mapi::PT_BINARY:
            cells.push_back(prop(tag, std::string(bytes)));
            break;
        }
    }
    return cells;
}

// Estimated bytes of one value for PR_MESSAGE_SIZE: strings count their length, every other value
// 8.
std::uint64_t value_size(const mapi::PropValue& v) {
    if (const auto* s = std::get_if<std::string>(&v))
        return s->size();
    return 8;
}

} // namespace

// What the writer keeps of a message until finish(), one fixed-size record per message number
// in a scratch file (so that memory does not grow with the messages): its node, its blocks
// and where its contents-table row lies in a second scratch file. A deleted message's record
// has node id 0.
struct MessageRecord {
    // The packed fields take 4+4+5*8+4+1 = 53 bytes, zero-padded to 56. Records lie at (index -
    // FIRST_MESSAGE_INDEX) * 56, so message index 0x10002 has its record at byte 112.
    static constexpr std::size_t SIZE = 56;
    MessageId nid = 0;
    FolderId folder = 0;
    std::uint64_t bid_data = 0;
    std::uint64_t bid_sub = 0;
    std::uint64_t first_bid = 0; // the message's blocks: [first_bid, end_bid)
    std::uint64_t end_bid = 0;
    // Offset of the packed contents-table row in Impl::rows; row_size is its length.
    std::uint64_t row_at = 0;
    std::uint32_t row_size = 0;
    bool read = false;

    // Field offsets here must match those read in unpack: nid 0, folder 4, the five 64-bit fields
    // from 8 to 40, row_size 48, read flag 52.
    std::string pack() const {
        std::string out;
        append_u32(out, nid);
        append_u32(out, folder);
        append_u64(out, bid_data);
        append_u64(out, bid_sub);
        append_u64(out, first_bid);
        append_u64(out, end_bid);
        append_u64(out, row_at);
        append_u32(out, row_size);
        append_u8(out, read ? 1 : 0);
        out.resize(SIZE, '\0');
        return out;
    }
    static MessageRecord unpack(std::string_view b) {
        MessageRecord r;
        r.nid = static_cast<std::uint32_t>(read_le(b.substr(0, 4)));
        r.folder = static_cast<std::uint32_t>(read_le(b.substr(4, 4)));
        r.bid_data = read_le(b.substr(8, 8));
        r.bid_sub = read_le(b.substr(16, 8));
        r.first_bid = read_le(b.substr(24, 8));
        r.end_bid = read_le(b.substr(32, 8));
        r.row_at = read_le(b.substr(40, 8));
        r.row_size = static_cast<std::uint32_t>(read_le(b.substr(48, 4)));
        // The read flag is the only byte kept past row_size; bytes 53 to 55 are padding.
        r.read = b[52] != 0;
        return r;
    }
};

// All state of one store under construction; PstWriter forwards each call to it and turns the
// PstFailure thrown below into Error results.
struct PstWriter::Impl {
    struct Folder {
        FolderId parent = 0;
        std::string name;
        std::string container_class;
        std::vector<FolderId> children;
        std::vector<MessageId> messages;
        std::uint32_t unread = 0;
    };

    std::filesystem::path final_path;
    std::filesystem::path temp_path;
    int dir_fd = -1;
    std::unique_ptr<PartialFile> partial; // owns the file until it is published
    // Names for further attempts when the first name is taken at finish(); empty when the
    // placement gave none.
    std::function<std::string(std::uint64_t)> next_name;
    // The partial file's descriptor, also given to NdbWriter; set to -1 once finish() has tried to
    // publish.
    int fd = -1;
    // Set after an I/O failure, a failed delete or a failed finish; every mutating call then
    // refuses to run.
    bool failed = false;
    bool finished = false;
    std::string display_name;
    // Random per store; it is the store's record key and sits in every folder entry id.
    std::array<std::uint8_t, 16> uid{};
    std::unique_ptr<NdbWriter> ndb;
    // Ordered by node id, so write_folders sets folder nodes and their tables in ascending id
    // order.
    std::map<FolderId, Folder> folders;
    std::unique_ptr<SpillFile> records; // MessageRecord per message number
    std::unique_ptr<SpillFile> rows;    // packed contents-table cells
    std::uint32_t next_folder_index = FIRST_FOLDER_INDEX;
    std::uint32_t next_message_index = FIRST_MESSAGE_INDEX;
    // The default folders, set once in create().
    FolderId ipm = 0, search_root = 0, deleted = 0, inbox = 0;

    // partial is reset while dir_fd, the folder descriptor PartialFile::create was given, is still
    // open.
    ~Impl() {
        // An unfinished store's partial file goes with its writer.
        partial.reset();
        if (dir_fd >= 0)
            ::close(dir_fd);
    }

    // Folder ids take their index from next_folder_index: the first, 0x401, gives (0x401 << 5) | 2
    // = 0x8022. A folder that is its own parent is not listed among its children.
    FolderId new_folder(FolderId parent, std::string name, std::string container_class) {
        const FolderId nid = make_nid(NID_TYPE_NORMAL_FOLDER, next_folder_index++);
        folders[nid] = Folder{parent, std::move(name), std::move(container_class), {}, {}, 0};
        if (parent != nid)
            folders[parent].children.push_back(nid);
        return nid;
    }

    // 24 bytes: four zero flag bytes, the store uid at bytes 4 to 19, the folder's node id
    // little-endian at byte 20.
    std::string entry_id(FolderId nid) const {
        std::string id(ENTRYID_SIZE, '\0');
        std::memcpy(id.data() + ENTRYID_PROVIDER_UID, uid.data(), uid.size());
        put_u32(id, ENTRYID_NID, nid);
        return id;
    }

    // Writes the image's main stream as a data tree, then each subnode: blocks written earlier
    // become a tree over them, raw bytes go through write_data. The subnode entries are appended
    // to those the caller passes in, so a message's tables and attachments join its own subnode
    // tree. Blocks and subnode values are released as they are written.
    SubnodeEntry write_image(std::uint32_t nid, LtpImage& image,
                             std::vector<SubnodeEntry> entries = {}) {
        SubnodeEntry out;
        out.nid = nid;
        out.bid_data = ndb->write_tree(image.blocks);
        image.blocks.clear();
        for (SubnodeValue& sub : image.subnodes) {
            std::uint64_t bid = 0;
            if (sub.is_written)
                bid = ndb->write_tree(sub.blocks);
            else
                bid = ndb->write_data(sub.is_borrowed ? sub.borrowed : std::string_view(sub.owned));
            entries.push_back({sub.nid, bid, 0});
            sub = SubnodeValue{};
        }
        out.bid_sub = ndb->write_subnodes(std::move(entries));
        return out;
    }

    // The node's parent is recorded with it; tables and store nodes pass 0.
    void write_node(std::uint32_t nid, LtpImage image, std::uint32_t parent) {
        const SubnodeEntry e = write_image(nid, image);
        ndb->set_node(nid, e.bid_data, e.bid_sub, parent);
    }

    void write_table(std::uint32_t nid, TableBuilder& table, std::uint32_t parent) {
        write_node(nid, table.build(), parent);
    }

    // Reads a record by position without checking the id; callers pass ids known to be live or go
    // through find_message.
    MessageRecord record(MessageId id) {
        std::string bytes;
        records->read(static_cast<std::uint64_t>(nid_index(id) - FIRST_MESSAGE_INDEX) *
                          MessageRecord::SIZE,
                      MessageRecord::SIZE, bytes);
        return MessageRecord::unpack(bytes);
    }
    // The live record of `id`, or none for an id that names no message of this store.
    std::optional<MessageRecord> find_message(MessageId id) {
        // Rejects a foreign type or an index outside [FIRST_MESSAGE_INDEX, next_message_index);
        // records exist only for that range because the index advances only when a record was
        // appended.
        if (nid_type(id) != NID_TYPE_NORMAL_MESSAGE || nid_index(id) < FIRST_MESSAGE_INDEX ||
            nid_index(id) >= next_message_index)
            return std::nullopt;
        MessageRecord r = record(id);
        // A deleted message keeps its slot with node id 0, so its id no longer matches.
        if (r.nid != id)
            return std::nullopt;
        return r;
    }
    // Frees the message's blocks and marks its record deleted; its folder's list is the
    // caller's to mend.
    void drop_message(const MessageRecord& r) {
        // The record keeps its block range after deletion; only the node id is zeroed, which
        // finish() and find_message read as deleted.
        ndb->drop_blocks(r.first_bid, r.end_bid);
        MessageRecord dead = r;
        dead.nid = 0;
        records->overwrite(static_cast<std::uint64_t>(nid_index(r.nid) - FIRST_MESSAGE_INDEX) *
                               MessageRecord::SIZE,
                           dead.pack());
        // Undoes the unread count add_message made for an unread message, keeping the folder's
        // count in step.
        if (!r.read)
            --folders.at(r.folder).unread;
    }

    SubnodeEntry write_message_body(const mapi::Message& message, std::uint32_t nid,
                                    std::string& row, bool& read);
    void write_folders();
    void write_store();
    std::array<std::uint32_t, NID_TYPE_COUNT> high_water() const;
};

// Writes a message's recipient table, attachments and property context; returns the message node's
// data and subnode tree, fills `row` with its packed contents-table cells and `read` from its
// final flags.
SubnodeEntry PstWriter::Impl::write_message_body(const mapi::Message& message, std::uint32_t nid,
                                                 std::string& row, bool& read) {
    SubnodeIds ids;
    std::vector<SubnodeEntry> entries;

    // Recipient table: the template's columns and every tag any recipient carries.
    std::vector<std::uint32_t> recipient_tags = RECIPIENT_COLUMNS;
    for (const mapi::Recipient& r : message.recipients) {
        for (const Property& p : r.props.properties())
            recipient_tags.push_back(p.tag);
    }
    {
        // The recipient table is written even for a message without recipients, as an empty table;
        // the attachment table only when there are attachments.
        TableBuilder table(recipient_tags, *ndb);
        for (std::size_t i = 0; i < message.recipients.size(); ++i) {
            std::vector<Property> cells = message.recipients[i].props.properties();
            // The row id and the row key are both the recipient's position: the third recipient
            // gets 2.
            cells.push_back(prop(mapi::PR_ROWID, static_cast<std::int32_t>(i)));
            if (!message.recipients[i].props.find(mapi::PR_OBJECT_TYPE))
                cells.push_back(prop(mapi::PR_OBJECT_TYPE, std::int32_t{6} /*MAPI_MAILUSER*/));
            if (!message.recipients[i].props.find(mapi::PR_DISPLAY_TYPE))
                cells.push_back(prop(mapi::PR_DISPLAY_TYPE, std::int32_t{0} /*DT_MAILUSER*/));
            table.add_row(static_cast<std::uint32_t>(i), cells);
        }
        LtpImage image = table.build();
        entries.push_back(write_image(NID_RECIPIENT_TABLE, image));
    }

    std::uint64_t total_size = 0;
    if (!message.attachments.empty()) {
        TableBuilder table(ATTACHMENT_COLUMNS, *ndb);
        for (std::size_t i = 0; i < message.attachments.size(); ++i) {
            const mapi::PropertyBag& bag = message.attachments[i].props;
            std::vector<Property> props = bag.properties();
            const std::string* data = bag.get_string(mapi::PR_ATTACH_DATA_BIN);
            // The size comes from the data and is clamped to 0x7FFFFFFF to fit PT_LONG; an
            // attachment without data counts 0.
            const std::int32_t size = static_cast<std::int32_t>(
                std::min<std::uint64_t>(data ? data->size() : 0, 0x7FFFFFFF));
            // Defaults go in only when the attachment lacks the tag, so values the caller set win.
            auto add_default = [&](std::uint32_t tag, mapi::PropValue v) {
                if (!bag.find(tag))
                    props.push_back(prop(tag, std::move(v)));
            };
            add_default(mapi::PR_ATTACH_METHOD, mapi::ATTACH_BY_VALUE);
            add_default(mapi::PR_ATTACH_SIZE, size);
            add_default(mapi::PR_RENDERING_POSITION, RENDERING_POSITION_NONE);
            add_default(mapi::PR_ATTACH_NUM, static_cast<std::int32_t>(i));
            add_default(mapi::PR_OBJECT_TYPE, std::int32_t{7} /*MAPI_ATTACH*/);
            // The message size adds this computed size, even when the attachment carries its own
            // PR_ATTACH_SIZE.
            total_size += static_cast<std::uint64_t>(size);

            // The same ids object builds the message's property context at the end, so attachment
            // ids and the message's own subnode ids come from one sequence.
            const std::uint32_t attach_nid = ids.next(NID_TYPE_ATTACHMENT);
            // Each attachment's own subnodes are numbered apart and end up under the attachment's
            // node, not the message's.
            SubnodeIds attach_ids;
            LtpImage image = build_property_context(props, attach_ids, *ndb);
            entries.push_back(write_image(attach_nid, image));
            // The table row carries the defaults filled in above; its key is the attachment's node
            // id.
            table.add_row(attach_nid, props);
        }
        LtpImage image = table.build();
        entries.push_back(write_image(NID_ATTACHMENT_TABLE, image));
    }

    // The message's own properties, with what readers rely on filled in.
    const bool has_attachments = !message.attachments.empty();
    std::vector<Property> props = message.props.properties();
    // Unlike add_default, set overrides a value the message already has.
    auto set = [&](std::uint32_t tag, mapi::PropValue v) {
        auto it = std::find_if(props.begin(), props.end(),
                               [tag](const Property& p) { return p.tag == tag; });
        if (it != props.end())
            it->value = std::move(v);
        else
            props.push_back(prop(tag, std::move(v)));
    };
    auto has = [&](std::uint32_t tag) { return message.props.find(tag) != nullptr; };
    const std::string* cls = message.props.get_string(mapi::PR_MESSAGE_CLASS);
    if (!cls || cls->empty())
        set(mapi::PR_MESSAGE_CLASS, std::string("IPM.Note"));
    // A message without flags counts as read. HASATTACH is then forced to match the attachments:
    // flags 0 with one attachment become MSGFLAG_HASATTACH alone, and the message counts as
    // unread.
    std::int32_t flags =
        message.props.get_int32(mapi::PR_MESSAGE_FLAGS).value_or(mapi::MSGFLAG_READ);
    flags =
        has_attachments ? (flags | mapi::MSGFLAG_HASATTACH) : (flags & ~mapi::MSGFLAG_HASATTACH);
    set(mapi::PR_MESSAGE_FLAGS, flags);
    set(mapi::PR_HASATTACH, has_attachments);
    if (has(mapi::PR_HTML) && !has(mapi::PR_INTERNET_CPID))
        set(mapi::PR_INTERNET_CPID, CODEPAGE_UTF8);
    // Only when the caller gave no size: attachment sizes plus each property's estimate, the
    // values set above included, clamped to PT_LONG.
    if (!has(mapi::PR_MESSAGE_SIZE)) {
        for (const Property& p : props)
            total_size += value_size(p.value);
        set(mapi::PR_MESSAGE_SIZE,
            static_cast<std::int32_t>(std::min<std::uint64_t>(total_size, 0x7FFFFFFF)));
    }
    read = (flags & mapi::MSGFLAG_READ) != 0;
    // Columns the message lacks are left out of the row rather than packed empty.
    for (std::uint32_t tag : CONTENTS_COLUMNS) {
        auto it = std::find_if(props.begin(), props.end(),
                               [tag](const Property& p) { return p.tag == tag; });
        if (it != props.end())
            pack_cell(row, *it);
    }

    LtpImage image = build_property_context(props, ids, *ndb);
    // The recipient, attachment and attachment-table entries join the message's own subnodes in
    // one subnode tree.
    return write_image(nid, image, std::move(entries));
}

// For each folder in id order writes its property context under its parent, then its hierarchy,
// contents and associated contents tables, whose ids share the folder's index: folder 0x8022
// (index 0x401) gets 0x802D, 0x802E and 0x802F.
void PstWriter::Impl::write_folders() {
    std::string row;
    for (const auto& [nid, folder] : folders) {
        const std::uint32_t unread = folder.unread;
        std::vector<Property> props;
        // The root folder is created with an empty name, so it gets no display name.
        if (!folder.name.empty())
            props.push_back(prop(mapi::PR_DISPLAY_NAME, folder.name));
        // Counts come from the live message list and the unread counter that add, delete and empty
        // keep up to date.
        props.push_back(prop(PR_CONTENT_COUNT, static_cast<std::int32_t>(folder.messages.size())));
        props.push_back(prop(PR_CONTENT_UNREAD, static_cast<std::int32_t>(unread)));
        props.push_back(prop(PR_SUBFOLDERS, !folder.children.empty()));
        if (!folder.container_class.empty())
            props.push_back(prop(PR_CONTAINER_CLASS, folder.container_class));
        SubnodeIds ids;
        write_node(nid, build_property_context(props, ids, *ndb), folder.parent);

        const std::uint32_t index = nid_index(nid);
        TableBuilder hierarchy(HIERARCHY_COLUMNS, *ndb);
        // A child's row repeats the properties of its own property context.
        for (FolderId child : folder.children) {
            const Folder& c = folders.at(child);
            const std::uint32_t child_unread = c.unread;
            std::vector<Property> cells;
            cells.push_back(prop(PR_CONTENT_COUNT, static_cast<std::int32_t>(c.messages.size())));
            cells.push_back(prop(PR_CONTENT_UNREAD, static_cast<std::int32_t>(child_unread)));
            cells.push_back(prop(PR_SUBFOLDERS, !c.children.empty()));
            if (!c.name.empty())
                cells.push_back(prop(mapi::PR_DISPLAY_NAME, c.name));
            if (!c.container_class.empty())
                cells.push_back(prop(PR_CONTAINER_CLASS, c.container_class));
            hierarchy.add_row(child, cells);
        }
        write_table(make_nid(NID_TYPE_HIERARCHY_TABLE, index), hierarchy, 0);

        TableBuilder contents(CONTENTS_COLUMNS, *ndb);
        // Rows come back from the rows scratch file through each message's record; deleted
        // messages are no longer in the list, so their records are not read. The row key is the
        // message id.
        for (MessageId m : folder.messages) {
            const MessageRecord r = record(m);
            rows->read(r.row_at, r.row_size, row);
            contents.add_row(m, unpack_cells(row));
        }
        write_table(make_nid(NID_TYPE_CONTENTS_TABLE, index), contents, 0);

        // The associated contents table is always written empty.
        TableBuilder assoc(ASSOC_CONTENTS_COLUMNS, *ndb);
        write_table(make_nid(NID_TYPE_ASSOC_CONTENTS_TABLE, index), assoc, 0);
    }
}

void PstWriter::Impl::write_store() {
    SubnodeIds ids;
    std::vector<Property> store;
    // The same uid is embedded in the entry ids below, tying them to this store.
    store.push_back(
        prop(PR_RECORD_KEY, std::string(reinterpret_cast<const char*>(uid.data()), uid.size())));
    store.push_back(prop(mapi::PR_DISPLAY_NAME, display_name));
    store.push_back(prop(PR_IPM_SUBTREE_ENTRYID, entry_id(ipm)));
    store.push_back(prop(PR_IPM_WASTEBASKET_ENTRYID, entry_id(deleted)));
    store.push_back(prop(PR_FINDER_ENTRYID, entry_id(search_root)));
    store.push_back(prop(PR_VALID_FOLDER_MASK, VALID_FOLDER_MASK));
    write_node(NID_MESSAGE_STORE, build_property_context(store, ids, *ndb), 0);

    // The named-property map. Messages use no named properties; readers still expect a
    // non-empty entry stream and a non-empty string stream, so it maps two: PSETID_Common's
    // private flag to 0x8000 and PS_PUBLIC_STRINGS' "Keywords" to 0x8001.
    std::string guids(reinterpret_cast<const char*>(PSETID_COMMON.data()), PSETID_COMMON.size());
    const std::uint16_t guid_index = 3; // 1 and 2 name the built-in sets, 3 the first stored GUID
    std::string numeric;
    append_u32(numeric, NAMED_PRIVATE_LID);
    // The guid index shifted left with a clear low bit marks a numeric name: 3 << 1 = 6.
    append_u16(numeric, static_cast<std::uint16_t>(guid_index << 1)); // numeric: low bit clear
    append_u16(numeric, 0);                                           // property id 0x8000 + 0
    // Eight UTF-16LE code units, 16 bytes.
    const std::string keywords = mapi::utf8_to_utf16le("Keywords");
    std::string strings;
    // String stream entry: 4-byte byte length, then the name, padded to a multiple of 4; here 4 +
    // 16 = 20 needs no padding.
    append_u32(strings, static_cast<std::uint32_t>(keywords.size()));
    strings += keywords;
    strings.resize((strings.size() + 3) & ~std::size_t{3}, '\0');
    // A string name's hash is pst_crc over its UTF-16LE bytes.
    const std::uint32_t keywords_hash = pst_crc(keywords);
    // A string entry: its first field (offset or hash), then (2 << 1) | 1 = 5 for a string name in
    // the public strings set, then the index 1 that maps it to 0x8001.
    auto string_entry = [&](std::uint32_t first) {
        std::string e;
        append_u32(e, first);
        append_u16(e, static_cast<std::uint16_t>((PUBLIC_STRINGS_INDEX << 1) | 1)); // string
        append_u16(e, 1); // property id 0x8000 + 1
        return e;
    };
    std::vector<Property> name_map;
    name_map.push_back(prop(PR_NAMEID_BUCKET_COUNT, NAMEID_BUCKETS));
    name_map.push_back(prop(PR_NAMEID_STREAM_GUID, guids));
    // In the entry stream a string name gives its offset in the string stream, in a hash
    // bucket the CRC of the name.
    name_map.push_back(prop(PR_NAMEID_STREAM_ENTRY, numeric + string_entry(0)));
    name_map.push_back(prop(PR_NAMEID_STREAM_STRING, strings));
    // A map keeps the bucket properties in ascending order; two names landing in the same bucket
    // are concatenated in its value.
    std::map<std::uint32_t, std::string> buckets;
    // The bucket of a numeric name comes from its number: (0x8506 ^ 6) % 251 = 0x8500 % 251 = 163,
    // written under tag id 0x10A3.
    buckets[(NAMED_PRIVATE_LID ^ (std::uint32_t{guid_index} << 1)) % NAMEID_BUCKETS] += numeric;
    buckets[(keywords_hash ^ ((PUBLIC_STRINGS_INDEX << 1) | 1)) % NAMEID_BUCKETS] +=
        string_entry(keywords_hash);
    for (const auto& [bucket, entries] : buckets) {
        name_map.push_back(prop(
            make_tag(static_cast<std::uint16_t>(PR_NAMEID_BUCKET_FIRST + bucket), mapi::PT_BINARY),
            entries));
    }
    write_node(NID_NAME_TO_ID_MAP, build_property_context(name_map, ids, *ndb), 0);

    // Templates of the tables new folders and messages get.
    TableBuilder hierarchy(HIERARCHY_COLUMNS, *ndb);
    write_table(NID_HIERARCHY_TABLE_TEMPLATE, hierarchy, 0);
    TableBuilder contents(CONTENTS_COLUMNS, *ndb);
    write_table(NID_CONTENTS_TABLE_TEMPLATE, contents, 0);
    TableBuilder assoc(ASSOC_CONTENTS_COLUMNS, *ndb);
    write_table(NID_ASSOC_CONTENTS_TABLE_TEMPLATE, assoc, 0);
    TableBuilder search(CONTENTS_COLUMNS, *ndb);
    write_table(NID_SEARCH_CONTENTS_TABLE_TEMPLATE, search, 0);
    TableBuilder attachments(ATTACHMENT_COLUMNS, *ndb);
    write_table(NID_ATTACHMENT_TABLE, attachments, 0);
    TableBuilder recipients(RECIPIENT_COLUMNS, *ndb);
    write_table(NID_RECIPIENT_TABLE, recipients, 0);

    // Empty search queues.
    ndb->set_node(NID_SEARCH_MANAGEMENT_QUEUE, 0, 0, 0);
    ndb->set_node(NID_SEARCH_ACTIVITY_LIST, 0, 0, 0);
}

// Every node type starts at 0x400; folders and their three table types share next_folder_index
// because each folder's tables reuse its index, and messages continue from next_message_index.
std::array<std::uint32_t, NID_TYPE_COUNT> PstWriter::Impl::high_water() const {
    std::array<std::uint32_t, NID_TYPE_COUNT> next{};
    next.fill(FIRST_DEFAULT_INDEX);
    for (std::uint32_t type : {NID_TYPE_NORMAL_FOLDER, NID_TYPE_HIERARCHY_TABLE,
                               NID_TYPE_CONTENTS_TABLE, NID_TYPE_ASSOC_CONTENTS_TABLE})
        next[type] = next_folder_index;
    next[NID_TYPE_SEARCH_FOLDER] = FIRST_SEARCH_FOLDER_INDEX;
    next[NID_TYPE_ASSOC_MESSAGE] = FIRST_ASSOC_MESSAGE_INDEX;
    next[NID_TYPE_NORMAL_MESSAGE] = next_message_index;
    return next;
}

PstWriter::PstWriter(std::unique_ptr<Impl> impl) : m(std::move(impl)) {}
PstWriter::~PstWriter() = default;

Result<std::unique_ptr<PstWriter>> PstWriter::create(const std::filesystem::path& path,
                                                     const std::string& display_name) {
    // Without a folder descriptor or next_name: the parent folder is opened by path and finish()
    // tries only the requested name.
    return create(Placement{path, -1, {}}, display_name);
}

Result<std::unique_ptr<PstWriter>> PstWriter::create(const Placement& placement,
                                                     const std::string& display_name) {
    const std::filesystem::path& path = placement.path;
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    auto impl = std::make_unique<Impl>();
    // A duplicated descriptor, so Impl owns its own and closes it in its destructor whatever the
    // caller does with theirs.
    impl->dir_fd = placement.folder_fd >= 0
                       ? ::fcntl(placement.folder_fd, F_DUPFD_CLOEXEC, 0)
                       : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (impl->dir_fd < 0) {
        return Error{ErrorCode::Io, std::nullopt,
                     "cannot open the folder " + folder.string() + ": " + std::strerror(errno)};
    }
    const std::string name = path.filename().string();
    struct stat st {};
    // Fails both when the name exists, as any kind of entry with a symlink not followed, and when
    // fstatat fails for any reason other than ENOENT.
    if (::fstatat(impl->dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
        return Error{ErrorCode::Exists, std::nullopt,
                     "the store file exists already: " + path.string()};
    }
    impl->final_path = path;
    impl->next_name = placement.next_name;
    impl->display_name = display_name;
    std::random_device random;
    // Each random_device draw fills four bytes of the uid, low byte first.
    for (std::size_t i = 0; i < impl->uid.size(); i += 4) {
        const std::uint32_t r = random();
        for (std::size_t k = 0; k < 4; ++k)
            impl->uid[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
    }
    impl->partial = PartialFile::create(impl->dir_fd);
    // The temporary file stays at mode 0600 until finish() sets 0644.
    if (!impl->partial || ::fchmod(impl->partial->fd(), 0600) != 0) {
        return Error{ErrorCode::Io, std::nullopt,
                     "cannot create a temporary file beside " + path.string() + ": " +
                         std::strerror(errno)};
    }
    impl->fd = impl->partial->fd();
    impl->temp_path = folder / impl->partial->name();
    // All three scratch files are made in the target folder; the block one goes to NdbWriter, the
    // other two keep message records and rows.
    auto blocks = SpillFile::create(impl->dir_fd, folder);
    if (!blocks)
        return blocks.error();
    auto records = SpillFile::create(impl->dir_fd, folder);
    if (!records)
        return records.error();
    impl->records = std::move(*records);
    auto rows = SpillFile::create(impl->dir_fd, folder);
    if (!rows)
        return rows.error();
    impl->rows = std::move(*rows);
    try {
        impl->ndb = std::make_unique<NdbWriter>(impl->fd, std::move(*blocks));
        // The root is its own parent and is made apart from new_folder, so it takes no folder
        // index.
        impl->folders[NID_ROOT_FOLDER] = Impl::Folder{NID_ROOT_FOLDER, "", "", {}, {}, 0};
        // This order fixes the default folders' indexes: 0x401 IPM subtree, 0x402 search root,
        // 0x403 Deleted Items, 0x404 Inbox.
        impl->ipm = impl->new_folder(NID_ROOT_FOLDER, "Top of Personal Folders", "");
        impl->search_root = impl->new_folder(NID_ROOT_FOLDER, "Search Root", "");
        impl->deleted = impl->new_folder(impl->ipm, "Deleted Items", "IPF.Note");
        impl->inbox = impl->new_folder(impl->ipm, "Inbox", "IPF.Note");
    } catch (const std::exception& e) {
        return Error{ErrorCode::Failed, std::nullopt, e.what()};
    }
    return std::unique_ptr<PstWriter>(new PstWriter(std::move(impl)));
}

FolderId PstWriter::root_folder() const {
    return NID_ROOT_FOLDER;
}
FolderId PstWriter::ipm_subtree() const {
    return m->ipm;
}
FolderId PstWriter::inbox() const {
    return m->inbox;
}
FolderId PstWriter::deleted_items() const {
    return m->deleted;
}
const std::filesystem::path& PstWriter::temporary_path() const {
    return m->temp_path;
}
const std::filesystem::path& PstWriter::final_path() const {
    return m->final_path;
}

// For the root folder the answer is the root itself.
std::optional<FolderId> PstWriter::parent_folder(FolderId folder) const {
    auto it = m->folders.find(folder);
    if (it == m->folders.end())
        return std::nullopt;
    return it->second.parent;
}

std::size_t PstWriter::message_count(FolderId folder) const {
    auto it = m->folders.find(folder);
    return it == m->folders.end() ? 0 : it->second.messages.size();
}

Result<FolderId> PstWriter::add_folder(FolderId parent, const std::string& name,
                                       const std::string& container_class) {
    if (m->failed || m->finished) {
        return Error{ErrorCode::Invalid, std::nullopt, "the store can no longer be written"};
    }
    auto it = m->folders.find(parent);
    if (it == m->folders.end()) {
        return Error{ErrorCode::NotFound, std::nullopt, "no such folder"};
    }
    if (name.empty()) {
        return Error{ErrorCode::BadName, std::nullopt, "a folder needs a name"};
    }
    // Only siblings are compared; the same name may appear under another parent.
    for (FolderId child : it->second.children) {
        if (equals_ignoring_case(m->folders.at(child).name, name)) {
            return Error{ErrorCode::NameTaken, std::nullopt,
                         "a folder named \"" + name + "\" exists already"};
        }
    }
    // make_nid shifts the index left by 5 in 32 bits, so an index of 2^27 or more loses its top
    // bits: 2^27 comes back as 0.
    if (nid_index(make_nid(NID_TYPE_NORMAL_FOLDER, m->next_folder_index)) != m->next_folder_index) {
        return Error{ErrorCode::TooBig, std::nullopt, "too many folders"};
    }
    // Adding a folder writes nothing to the file, so memory is the only failure caught.
    try {
        return m->new_folder(parent, name, container_class);
    } catch (const std::bad_alloc&) {
        return Error{ErrorCode::Failed, std::nullopt, "out of memory"};
    }
}

Result<MessageId> PstWriter::add_message(FolderId folder, const mapi::Message& message) {
    if (m->failed || m->finished) {
        return Error{ErrorCode::Invalid, std::nullopt, "the store can no longer be written"};
    }
    auto it = m->folders.find(folder);
    if (it == m->folders.end()) {
        return Error{ErrorCode::NotFound, std::nullopt, "no such folder"};
    }
    // Node ids keep 27 bits of index; this is the first one that would not fit.
    if (m->next_message_index >= (1u << 27)) {
        return Error{ErrorCode::TooBig, std::nullopt, "too many messages"};
    }
    const MessageId nid = make_nid(NID_TYPE_NORMAL_MESSAGE, m->next_message_index);
    MessageRecord record;
    record.nid = nid;
    record.folder = folder;
    // Blocks are numbered in write order, so every block this message writes falls in [first_bid,
    // end_bid).
    record.first_bid = m->ndb->block_mark();
    try {
        // Room in the folder's list first: once the record is written nothing may fail.
        std::vector<MessageId>& list = it->second.messages;
        // Growth by 2 * capacity + 16 (0 to 16, 16 to 48) is done before any write, so the
        // push_back after the record is appended cannot throw.
        if (list.size() == list.capacity())
            list.reserve(2 * list.capacity() + 16);
        std::string row;
        const SubnodeEntry e = m->write_message_body(message, nid, row, record.read);
        record.bid_data = e.bid_data;
        record.bid_sub = e.bid_sub;
        record.end_bid = m->ndb->block_mark();
        record.row_size = static_cast<std::uint32_t>(row.size());
        // The row goes first so the record can hold its offset in the rows scratch file.
        record.row_at = m->rows->append(row);
        m->records->append(record.pack());
        list.push_back(nid);
        it->second.unread += record.read ? 0 : 1;
    } catch (const PstIoFailure& e) {
        m->failed = true;
        return Error{ErrorCode::Io, std::nullopt, e.what()};
    } catch (const PstFailure& e) {
        // A message too large for the format leaves the store sound: its blocks are dropped.
        m->ndb->drop_blocks(record.first_bid, m->ndb->block_mark());
        return Error{ErrorCode::Failed, std::nullopt, e.what()};
    } catch (const std::bad_alloc&) {
        m->ndb->drop_blocks(record.first_bid, m->ndb->block_mark());
        return Error{ErrorCode::Failed, std::nullopt, "out of memory"};
    }
    // The index advances only on success, so records stay dense by index and a failed message's id
    // is handed out again to the next one.
    ++m->next_message_index;
    return nid;
}

Status PstWriter::delete_message(MessageId id) {
    if (m->failed || m->finished) {
        return Error{ErrorCode::Invalid, std::nullopt, "the store can no longer be written"};
    }
    try {
        const std::optional<MessageRecord> r = m->find_message(id);
        if (!r) {
            return Error{ErrorCode::NotFound, std::nullopt, "no such message"};
        }
        auto& list = m->folders.at(r->folder).messages;
        // A live record's id is always in its folder's list, which add_message filled and delete
        // and empty keep.
        list.erase(std::find(list.begin(), list.end(), id));
        m->drop_message(*r);
    } catch (const PstFailure& e) {
        // Any failure here may leave blocks or the record half changed, so the store is closed to
        // writes.
        m->failed = true;
        return Error{ErrorCode::Failed, std::nullopt, e.what()};
    }
    return ok_status();
}

Status PstWriter::empty_folder(FolderId folder) {
    if (m->failed || m->finished) {
        return Error{ErrorCode::Invalid, std::nullopt, "the store can no longer be written"};
    }
    auto it = m->folders.find(folder);
    if (it == m->folders.end()) {
        return Error{ErrorCode::NotFound, std::nullopt, "no such folder"};
    }
    try {
        // Each message's unread count comes off the folder in drop_message; the list is cleared
        // only after every record is marked.
        for (MessageId id : it->second.messages)
            m->drop_message(m->record(id));
        it->second.messages.clear();
    } catch (const PstFailure& e) {
        m->failed = true;
        return Error{ErrorCode::Failed, std::nullopt, e.what()};
    }
    return ok_status();
}

Status PstWriter::finish() {
    if (m->failed || m->finished) {
        return Error{ErrorCode::Invalid, std::nullopt, "the store can no longer be written"};
    }
    try {
        // Folder and store nodes are set in NdbWriter before its finish(), which merges them with
        // the message nodes it pulls through the callback.
        m->write_folders();
        m->write_store();
        // The message nodes, in node id order as the records lie.
        const std::uint64_t count = m->records->size() / MessageRecord::SIZE;
        std::uint64_t next = 0;
        std::string bytes;
        m->ndb->finish(m->high_water(), [&](NodeEntry& node) {
            while (next < count) {
                m->records->read(next++ * MessageRecord::SIZE, MessageRecord::SIZE, bytes);
                const MessageRecord r = MessageRecord::unpack(bytes);
                if (r.nid != 0) {
                    node = {r.nid, r.bid_data, r.bid_sub, r.folder};
                    return true;
                }
            }
            return false;
        });
    } catch (const std::exception& e) {
        m->failed = true;
        return Error{ErrorCode::Failed, std::nullopt, e.what()};
    }
    // The data is synced before the file is made readable and published, so the name never shows a
    // store that is not on disk.
    if (::fsync(m->fd) != 0 || ::fchmod(m->fd, 0644) != 0) {
        m->failed = true;
        return Error{ErrorCode::Io, std::nullopt,
                     std::string("cannot write the store: ") + std::strerror(errno)};
    }
    // Into place without replacing anything: under the first name, else (when the placement
    // has them) under the next free one, so that a store another export put there meanwhile
    // stays and this one is kept all the same.
    const std::string first = m->final_path.filename().string();
    std::string failure;
    std::optional<std::string> placed;
    if (m->next_name) {
        // Attempt n maps to a name: 0 to the requested one, any other to next_name(n).
        auto published = m->partial->publish(
            [&](std::uint64_t n) { return n == 0 ? first : m->next_name(n); }, 0);
        if (published)
            placed = *published;
        else
            failure = published.error().detail;
    } else if (Status published = m->partial->publish_as(first); published) {
        placed = first;
    } else {
        failure = published.error().detail;
    }
    // The descriptor belonged to the partial file, whether publishing worked or not.
    m->fd = -1;
    if (!placed) {
        m->failed = true;
        return Error{ErrorCode::Io, std::nullopt,
                     "cannot put the store in place at " + m->final_path.string() + ": " + failure};
    }
    // The path now names the file actually written, which may differ from the one asked for.
    m->final_path = m->final_path.parent_path() / *placed;
    m->finished = true;
    return ok_status();
}

} // namespace quill::pst
