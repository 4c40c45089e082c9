#pragma once

#include "export/eml_writer.h"
#include "export/export_result.h"
#include "export/private_temp.h"
#include "export/row_source.h"
#include "export/store_namespace.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace quill {

// The name of the subfolder a save of `dbx_path` makes: the path as the window shows it, in
// Windows-1252 with "?" for what that cannot hold; a path longer than a folder name can be keeps
// its end, after "...".
std::string dbx_subfolder_name(const std::filesystem::path& dbx_path);

// Puts every checked row among rows 0 .. row_count - 1 into the subfolder of `target_folder_id`
// named by the DBX file's path, made on the first save and added to by later ones, each message
// through its temporary EML file in the private folder `temp_folder`. Rows that cannot be read or
// stored are skipped or failed and the export goes on; a folder that cannot be chosen, made, opened
// or written back ends it without any change to the store. `output` names the subfolder's file.
ExportResult export_dbx(ExportState& state, StoreNamespace& store, std::uint32_t target_folder_id,
                        const std::filesystem::path& dbx_path, const RowSource& rows,
                        std::size_t row_count, const PrivateTempFolder& temp_folder);

} // namespace quill
