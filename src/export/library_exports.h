#pragma once

#include "export/eml_writer.h"
#include "export/export_result.h"
#include "export/library/object_library.h"
#include "export/private_temp.h"
#include "export/row_source.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The exports that go through the object library: each checked row is written as a temporary
// EML file, imported into a message of a store, and saved into a PST store (export_pst) or as
// a file of its own (export_msg, export_rtf).
namespace quill {

inline constexpr std::string_view MSG_PREFIX = "Recoverd_MSG_ "; // the space is part of the name
inline constexpr std::string_view MSG_EXTENSION = ".msg";
inline constexpr std::string_view RTF_PREFIX = "Recoverd_RTF_";
inline constexpr std::string_view RTF_EXTENSION = ".rtf";
inline constexpr std::string_view RTF_ATTACHMENT_SUFFIX = "_Attachment";
inline constexpr std::string_view SCRATCH_STORE_NAME = "Tartmp.pst";
inline constexpr std::string_view PST_DISPLAY_PREFIX = "Quillomarent_";
inline constexpr std::string_view RECOVERY_FOLDER_NAME = "Recovery Folder";
inline constexpr std::string_view RECOVERY_FOLDER_CLASS = "IPF.Note";

// Where the exports keep their temporary EML files and the scratch store (the work folder of
// the private temporary folder), and the writers their session uses.
struct LibraryExportSetup {
    const PrivateTempFolder& temp;
    library::Writers writers = library::default_writers();
};

// "InfoTemp/Tartmp.pst": the scratch store, relative to the private folder.
std::filesystem::path scratch_store_name();

// One new PST store per export in `output_folder`, named after the DBX file, with a folder
// "Recovery Folder" beside the Inbox holding one message per checked row, in row order.
// `output` of the result is the store's path.
ExportResult export_pst(ExportState& state, const RowSource& rows,
                        const std::filesystem::path& output_folder,
                        const std::filesystem::path& dbx_path, std::size_t row_count,
                        const LibraryExportSetup& setup);

// Imports every checked row into `folder` of a store open in a session, one message per row in
// row order, as export_pst does; the rows imported are noted in `imported` (they are lost when
// the store cannot be completed afterwards). `output` of the result is left empty.
ExportResult import_rows_into_folder(ExportState& state, const RowSource& rows,
                                     const std::filesystem::path& dbx_path, std::size_t row_count,
                                     const library::Folder& folder, const PrivateTempFolder& temp,
                                     std::vector<std::size_t>& imported);

// One "Recoverd_MSG_ 00001.msg" per checked row in `output_folder`.
ExportResult export_msg(ExportState& state, const RowSource& rows,
                        const std::filesystem::path& output_folder,
                        const std::filesystem::path& dbx_path, std::size_t row_count,
                        const LibraryExportSetup& setup);

// One "Recoverd_RTF_00001.rtf" per checked row in `output_folder`, and the attachments of a
// message in "Recoverd_RTF_00001_Attachment/" beside it (numbered on their own).
ExportResult export_rtf(ExportState& state, const RowSource& rows,
                        const std::filesystem::path& output_folder,
                        const std::filesystem::path& dbx_path, std::size_t row_count,
                        const LibraryExportSetup& setup);

// The store's file name: the DBX file's name upper-cased, every ".DBX" in it made ".PST"
// ("Inbox.dbx" gives "INBOX.PST", "mail.dbx.bak" gives "MAIL.PST.BAK").
std::string pst_base_name(const std::filesystem::path& dbx_path);

// The c-th name of a store: base for c = 0, else c in five digits or more before it
// (00001INBOX.PST).
std::string pst_numbered_name(std::uint64_t c, std::string_view base);

// folder/base when that name is free, else folder/00001base, folder/00002base, ...
std::filesystem::path pst_store_path(const std::filesystem::path& folder, std::string_view base);

} // namespace quill
