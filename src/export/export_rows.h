#pragma once

#include "export/export_result.h"
#include "export/library/object_library.h"
#include "export/private_temp.h"
#include "export/row_source.h"

#include <filesystem>

namespace quill {

struct ExportState;

// Whether `format` is saved as files into a folder of its own (EML, MBOX, MSG, RTF, PST); DBX
// writes into a store folder instead (export_dbx).
bool saves_into_files(int format);

// The one way both front ends save checked rows as files: writes rows 0 .. row_count - 1 of
// `rows` that are checked in `format` into `output_folder` (the format's folder below the
// destination, made by make_format_folder), reading `dbx_path`, and counts the rows written
// incomplete. The formats made through the object library (MSG, RTF, PST) work in `temp`;
// without one, a private temporary folder is made for this export and removed at its end. A
// format that is not saved into files writes nothing and says so in the result.
ExportResult export_rows(int format, ExportState& state, const RowSource& rows,
                         const std::filesystem::path& output_folder,
                         const std::filesystem::path& dbx_path, std::size_t row_count,
                         const PrivateTempFolder* temp = nullptr,
                         const library::Writers& writers = library::default_writers());

} // namespace quill
