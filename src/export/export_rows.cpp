/*
 * Sends an export of checked rows to the writer for its output format. EML and MBOX go straight to
 * their own writers. MSG, RTF and PST share one LibraryExportSetup, built from a temporary folder
 * and the writers set. When the caller passes no temporary folder, one is made here and held for
 * the length of the call. Every run that reaches a writer ends by counting its incomplete rows. A
 * refused run returns early with completed set to false and the requested count still filled in.
 */
#include "export/export_rows.h"

#include "export/eml_writer.h"
#include "export/library_exports.h"
#include "export/mbox_writer.h"
#include "export/output_format.h"

#include <memory>
#include <string>

namespace quill {

// These are the same five formats that export_rows sends to a writer; any other format number is
// refused there.
bool saves_into_files(int format) {
    return format == OUTPUT_FORMAT_EML || format == OUTPUT_FORMAT_MBOX ||
           format == OUTPUT_FORMAT_MSG || format == OUTPUT_FORMAT_RTF ||
           format == OUTPUT_FORMAT_PST;
}

ExportResult export_rows(int format, ExportState& state, const RowSource& rows,
                         const std::filesystem::path& output_folder,
                         const std::filesystem::path& dbx_path, std::size_t row_count,
                         const PrivateTempFolder* temp, const library::Writers& writers) {
    // Builds a failed result that still reports how many rows were asked for, so the caller sees
    // the count even when nothing was written.
    const auto refused = [&](std::string why) {
        ExportResult result;
        result.requested = checked_row_count(rows, row_count);
        result.completed = false;
        result.error = std::move(why);
        return result;
    };
    ExportResult result;
    if (format == OUTPUT_FORMAT_EML) {
        result = export_eml(state, rows, output_folder, dbx_path, row_count);
    } else if (format == OUTPUT_FORMAT_MBOX) {
        result = export_mbox(state, rows, output_folder, dbx_path, row_count);
    } else if (format == OUTPUT_FORMAT_MSG || format == OUTPUT_FORMAT_RTF ||
               format == OUTPUT_FORMAT_PST) {
        // A folder made here lives in own_temp until the function returns, so it covers each
        // library writer call below.
        std::unique_ptr<PrivateTempFolder> own_temp;
        if (!temp) {
            auto made = PrivateTempFolder::create();
            if (!made)
                return refused(made.error().detail);
            own_temp = std::move(*made);
            temp = own_temp.get();
        }
        const LibraryExportSetup setup{*temp, writers};
        if (format == OUTPUT_FORMAT_MSG)
            result = export_msg(state, rows, output_folder, dbx_path, row_count, setup);
        else if (format == OUTPUT_FORMAT_RTF)
            result = export_rtf(state, rows, output_folder, dbx_path, row_count, setup);
        else
            result = export_pst(state, rows, output_folder, dbx_path, row_count, setup);
    } else {
        // output_format_name can give null for a format number it has no name for, and "none" is
        // printed then, as in "the format none is not saved into files".
        const char* name = output_format_name(format);
        return refused(std::string("the format ") + (name ? name : "none") +
                       " is not saved into files");
    }
    // Only formats that reached a writer get here; both refusals return before this count.
    result.count_incomplete(rows, row_count);
    return result;
}

} // namespace quill
