/*
 * Helpers that find the main window's panes and progress dialog for tests by object name; each
 * lookup goes through one template that stops the run when a part is missing.
 */
#pragma once

// The main window's panes and dialogs as a test reaches them: by their object names.

#include "app/bottom_view.h"
#include "app/left_tree_view.h"
#include "app/main_frame.h"
#include "app/top_view.h"
#include "recovery/ui/progress_dialog.h"

#include <QtGlobal>

namespace quill::test {

// Searches the frame's descendants for a Part with this object name; qFatal ends the process
// instead of returning null, so callers may dereference the result without a check.
template <class Part> Part* window_part(const CMainFrame& frame, const char* name) {
    Part* part = frame.findChild<Part*>(QString::fromLatin1(name));
    if (!part)
        qFatal("the window has no %s", name);
    return part;
}

inline CQuillomarentLeftTreeView* tree_view(const CMainFrame& frame) {
    return window_part<CQuillomarentLeftTreeView>(frame, "treeView");
}

inline CQuillomarentTopView* top_view(const CMainFrame& frame) {
    return window_part<CQuillomarentTopView>(frame, "topView");
}

inline CQuillomarentBottomView* bottom_view(const CMainFrame& frame) {
    return window_part<CQuillomarentBottomView>(frame, "bottomView");
}

inline CQuillomarentProgressDlg* progress_dialog(const CMainFrame& frame) {
    return window_part<CQuillomarentProgressDlg>(frame, "progressDialog");
}

} // namespace quill::test
