#pragma once

#include <QString>
#include <QUrl>
#include <vector>

namespace quill {

// The markup of message texts: "<br>" and newline characters break lines, and
// <a href='target'>label</a> is a link; everything else is plain text.

struct MarkupRun {
    QString text;
    QString href; // null for plain text
    bool is_link() const { return !href.isNull(); }
};

using MarkupLine = std::vector<MarkupRun>;

// Always at least one line; an empty line keeps its height in the box.
std::vector<MarkupLine> parse_message_markup(const QString& text);

// The URL that opens a link target: a URL with a scheme as it stands, a path as a file URL.
QUrl message_link_url(const QString& target);

} // namespace quill
