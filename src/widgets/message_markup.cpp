/*
 * Turns message text written in a small markup into lines of text and link runs, and turns a link
 * target into a URL to open. parse_message_markup walks the text one character at a time and
 * gathers plain characters in a buffer. That buffer becomes one run whenever a line break or a
 * link begins, and once more at the end. Each helper in the anonymous namespace tests for one tag
 * at a given position and reports how many characters it takes, so the walk can jump past the tag.
 * Anything that matches no tag, a lone '<' included, stays plain text.
 */
#include "widgets/message_markup.h"

#include <QRegularExpression>

namespace quill {

namespace {

// Case-insensitive test for `word` starting at offset `at`. A string view is used, so no substring
// is copied.
bool starts_with_at(const QString& text, qsizetype at, QLatin1StringView word) {
    return QStringView(text).mid(at).startsWith(word, Qt::CaseInsensitive);
}

// Returns the first index at or after `at` that is not whitespace, or text.size() when only spaces
// remain; callers compare with the size before reading.
qsizetype skip_spaces(const QString& text, qsizetype at) {
    while (at < text.size() && text[at].isSpace())
        ++at;
    return at;
}

// Length of a "<br>" tag at `at` ("<br>", "<br/>", "<br />"), or 0.
qsizetype match_break(const QString& text, qsizetype at) {
    if (!starts_with_at(text, at, QLatin1StringView("<br")))
        return 0;
    // Spaces and one optional slash may follow "<br" before the '>'. For example "<br  / >" at 0
    // skips to the slash at 5 and then to the '>' at 7, so its length is 8. "<brx>" fails because
    // 'x' is neither '/' nor '>'.
    qsizetype end = skip_spaces(text, at + 3);
    if (end < text.size() && text[end] == u'/')
        end = skip_spaces(text, end + 1);
    if (end < text.size() && text[end] == u'>')
        return end + 1 - at;
    return 0;
}

// The result of trying a link at one position. `length` counts every character taken, both tags
// included, so the caller can step past the whole link.
struct LinkMatch {
    qsizetype length = 0; // 0: no link at this position
    MarkupRun run;
};

// "<a href='target'>label</a>" (double quotes accepted too); a link without its closing tag
// runs to the end of the text.
LinkMatch match_link(const QString& text, qsizetype at) {
    // The "<a" must be followed by whitespace, so "<abbr>" and "<a>" are not links. The bounds
    // test keeps text[at + 2] inside the string.
    if (!starts_with_at(text, at, QLatin1StringView("<a")) || at + 2 >= text.size() ||
        !text[at + 2].isSpace())
        return {};
    qsizetype pos = skip_spaces(text, at + 2);
    if (!starts_with_at(text, pos, QLatin1StringView("href")))
        return {};
    pos = skip_spaces(text, pos + 4);
    if (pos >= text.size() || text[pos] != u'=')
        return {};
    pos = skip_spaces(text, pos + 1);
    if (pos >= text.size() || (text[pos] != u'\'' && text[pos] != u'"'))
        return {};
    // The opening quote is also the one that must close the target, so a double-quoted target may
    // hold apostrophes. Without a closing quote there is no link.
    const QChar quote = text[pos];
    const qsizetype target_end = text.indexOf(quote, pos + 1);
    if (target_end < 0)
        return {};
    // Anything between the target's closing quote and the next '>', such as further attributes, is
    // skipped.
    const qsizetype tag_end = text.indexOf(u'>', target_end + 1);
    if (tag_end < 0)
        return {};
    // The first closing tag after the opening tag ends the label, whatever its case, so links do
    // not nest.
    const qsizetype close =
        text.indexOf(QLatin1StringView("</a>"), tag_end + 1, Qt::CaseInsensitive);
    const qsizetype label_end = close < 0 ? text.size() : close;
    LinkMatch match;
    match.run.href = text.mid(pos + 1, target_end - pos - 1);
    match.run.text = text.mid(tag_end + 1, label_end - tag_end - 1);
    // An empty label shows the target itself, so a link run never has empty text.
    if (match.run.text.isEmpty())
        match.run.text = match.run.href;
    // Worked example: for "<a href='x'>y</a>" at 0, the target is "x", tag_end is 11, the label is
    // "y" and close is 13, so the length is 13 + 4 = 17, the whole string.
    match.length = (close < 0 ? text.size() : close + 4) - at;
    return match;
}

} // namespace

// The result starts with one empty line, so empty text still gives one line. Each break adds a
// line: N breaks give N + 1 lines, and breaks that follow each other leave empty lines.
std::vector<MarkupLine> parse_message_markup(const QString& text) {
    std::vector<MarkupLine> lines(1);
    QString plain;
    // Moves the buffered plain text into the current line as a run with a null href, which is what
    // marks the run as plain. An empty buffer adds no run.
    auto flush = [&] {
        if (!plain.isEmpty())
            lines.back().push_back(MarkupRun{plain, QString()});
        plain.clear();
    };
    for (qsizetype i = 0; i < text.size();) {
        const QChar c = text[i];
        if (c == u'\n') {
            flush();
            lines.emplace_back();
            ++i;
            continue;
        }
        // Carriage returns are dropped, so a CR LF pair counts as the single break of its LF.
        if (c == u'\r') {
            ++i;
            continue;
        }
        // A '<' is tried first as a break and then as a link. If neither matches, it falls through
        // and is kept as a literal character.
        if (c == u'<') {
            if (const qsizetype length = match_break(text, i)) {
                flush();
                lines.emplace_back();
                i += length;
                continue;
            }
            LinkMatch link = match_link(text, i);
            if (link.length > 0) {
                flush();
                // The flush comes first, so the plain text before the link stays ahead of it on
                // the line.
                lines.back().push_back(std::move(link.run));
                i += link.length;
                continue;
            }
        }
        plain.append(c);
        ++i;
    }
    flush();
    return lines;
}

QUrl message_link_url(const QString& target) {
    const QString trimmed = target.trimmed();
    // Two or more letters before the colon: a drive letter ("C:\Out") is a path, not a scheme.
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]+:"));
    if (scheme.match(trimmed).hasMatch())
        return QUrl(trimmed, QUrl::TolerantMode);
    if (trimmed.startsWith(QLatin1StringView("www."), Qt::CaseInsensitive))
        return QUrl(QStringLiteral("https://") + trimmed, QUrl::TolerantMode);
    return QUrl::fromLocalFile(trimmed);
}

} // namespace quill
