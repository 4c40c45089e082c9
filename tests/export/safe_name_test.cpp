/*
 * Checks the file-name sanitizer, the numbered-name builder and the no-overwrite file writer
 * against hostile input. `is_safe` states the properties every produced name must have,
 * independent of the exact expected string, so each table case is checked twice: once for its
 * exact output and once against those properties. The last test writes into a real directory that
 * holds a symlink to a file outside it, and into a directory that does not exist, so it exercises
 * the file system and not just string handling.
 */
#include "export/mapi/utf16.h"
#include "export/safe_name.h"
#include "support/test_support.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace quill {
namespace {

namespace fs = std::filesystem;

// What every safe name must be, whatever came in.
::testing::AssertionResult is_safe(const std::string& name) {
    // The limit counts bytes, not characters: 200 "é" are 400 bytes, well past it.
    if (name.empty() || name.size() > MAX_FILE_NAME_BYTES)
        return ::testing::AssertionFailure() << "length " << name.size();
    // Any ".." anywhere fails, and so does a leading dot, so hidden names are rejected too; that
    // is why "...hidden" must become "hidden".
    if (name == "." || name == ".." || name.find("..") != std::string::npos || name[0] == '.')
        return ::testing::AssertionFailure() << "dots: " << name;
    for (std::size_t pos = 0; pos < name.size();) {
        const std::size_t start = pos;
        const char32_t c = mapi::next_code_point(name, pos);
        // A real U+FFFD is three bytes in UTF-8, so a 0xFFFD produced from a single byte can only
        // come from an ill-formed byte; a well-formed U+FFFD in the name still passes.
        if (c == 0xFFFD && pos - start == 1)
            return ::testing::AssertionFailure() << "ill-formed UTF-8 in " << name;
        // C0 controls, DEL, both path separators, the C1 range 0x80–0x9F, and U+202E
        // (right-to-left override), which can make a name display with a misleading extension.
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || (c >= 0x80 && c < 0xA0) ||
            c == 0x202E)
            return ::testing::AssertionFailure() << "character " << unsigned(c) << " in " << name;
    }
    return ::testing::AssertionSuccess();
}

TEST(SafeName, HostileNames) {
    // 300 bytes, past the 255-byte limit, so truncation cases can be built from it.
    const std::string long_ascii(300, 'a');
    std::string long_accented;
    for (int i = 0; i < 200; ++i)
        long_accented += "é"; // 2 bytes each
    // Worked lengths: "aaa…a.pdf" at 304 bytes keeps its extension with the stem cut to 251 (251 +
    // 4 = 255). The 400-byte accented stem is cut to 250 bytes, exactly 125 whole "é". With "xy"
    // in front it is cut to 248, and 2 + 248 + 4 = 254 still ends on a character boundary. A
    // 300-byte "extension" is not kept; the whole name is simply cut to 255.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../etc/passwd", "_._etc_passwd"},
        {"/etc/passwd", "_etc_passwd"},
        {"..", "attachment"},
        {".", "attachment"},
        {"", "attachment"},
        {"   ", "attachment"},
        {"...hidden", "hidden"},
        {"a..b...c", "a.b.c"},
        {"dir\\file.txt", "dir_file.txt"},
        {"C:\\Users\\x.doc", "C__Users_x.doc"},
        {"what?*<>|\".txt", "what______.txt"},
        {std::string("line\r\nbreak\t\x01\x7f.txt"), "linebreak.txt"},
        {"invoice\xE2\x80\xAEtxt.exe", "invoicetxt.exe"}, // right-to-left override dropped
        {"zero\xE2\x80\x8Bwidth.txt", "zerowidth.txt"},
        {"bad\xFF\xC3utf8.txt", "bad__utf8.txt"},
        {"Übersicht März.txt", "Übersicht März.txt"},
        {"trailing dots. . .", "trailing dots"},
        {long_ascii + ".pdf", std::string(251, 'a') + ".pdf"},
        {long_ascii, std::string(255, 'a')},
        {long_accented + ".txt", long_accented.substr(0, 250) + ".txt"},
        {"xy" + long_accented + ".txt", "xy" + long_accented.substr(0, 248) + ".txt"},
        {"name." + long_ascii, ("name." + long_ascii).substr(0, 255)},
    };
    // Each output must equal the expected name and also pass the general safety check.
    for (const auto& c : cases) {
        const std::string out = make_safe_file_name(c.in);
        EXPECT_EQ(out, c.out) << "from " << c.in;
        EXPECT_TRUE(is_safe(out)) << "from " << c.in;
    }
    // The second argument replaces the default fallback "attachment" for a name with nothing
    // usable left in it.
    EXPECT_EQ(make_safe_file_name("..", "unnamed"), "unnamed");
}

// Number 1 leaves the name unchanged; higher numbers go before the last extension only
// ("archive.tar (2).gz"). Long names lose stem bytes to stay at 255: 247 + " (2)" 4 + ".pdf" 4 =
// 255, and 245 + " (100)" 6 + 4 = 255.
TEST(SafeName, NumberedNamesStayWithinTheLimit) {
    const std::string long_name = std::string(251, 'a') + ".pdf";
    const struct {
        std::string name;
        unsigned n;
        std::string out;
    } cases[] = {
        {"photo.jpg", 1, "photo.jpg"},
        {"photo.jpg", 2, "photo (2).jpg"},
        {"README", 3, "README (3)"},
        {"archive.tar.gz", 2, "archive.tar (2).gz"},
        {long_name, 2, std::string(247, 'a') + " (2).pdf"},
        {long_name, 100, std::string(245, 'a') + " (100).pdf"},
    };
    for (const auto& c : cases) {
        const std::string out = numbered_file_name(c.name, c.n);
        EXPECT_EQ(out, c.out);
        EXPECT_TRUE(is_safe(out));
    }
}

// A second and third attachment of one name get " (2)" and " (3)"; nothing existing is
// replaced, and a link in the folder is not written through.
TEST(SafeName, UniqueFilesNeverReplaceOrFollow) {
    const fs::path dir = test::fresh_dir("safe_unique");
    const fs::path outside = test::fresh_dir("safe_unique_outside") / "target.txt";
    test::write_file(outside, {'o', 'u', 't'});
    // A link whose target lies outside `dir`; writing through it would change "out" in that file.
    fs::create_symlink(outside, dir / "link.txt");

    // Both ".." attempts are sanitized to "_same.txt", so the second call finds that name taken
    // and numbers it.
    const auto first = write_unique_file(dir, "../same.txt", "one");
    const auto second = write_unique_file(dir, "../same.txt", "two");
    // A backslash path sanitizes to the same "_same.txt", so this call continues the numbering at
    // 3 rather than starting a new series.
    const auto third = write_unique_file(dir, "..\\same.txt", "three");
    // An existing symlink counts as a taken name, so the write goes to a fresh "link (2).txt"
    // instead of through the link.
    const auto linked = write_unique_file(dir, "link.txt", "new");
    ASSERT_TRUE(first && second && third && linked);
    EXPECT_EQ(first->filename(), "_same.txt");
    EXPECT_EQ(second->filename(), "_same (2).txt");
    EXPECT_EQ(third->filename(), "_same (3).txt");
    EXPECT_EQ(linked->filename(), "link (2).txt");
    const auto text = [](const fs::path& p) {
        auto b = test::read_file(p);
        return std::string(b.begin(), b.end());
    };
    EXPECT_EQ(text(*first), "one");
    EXPECT_EQ(text(*second), "two");
    EXPECT_EQ(text(*third), "three");
    EXPECT_EQ(text(*linked), "new");
    // The link's target is unchanged, which shows the link was neither followed nor replaced.
    EXPECT_EQ(text(outside), "out");

    // The target directory is not created; the failure carries the system's text for a missing
    // path.
    const auto missing = write_unique_file(dir / "missing", "a.txt", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().detail, "No such file or directory");
}

} // namespace
} // namespace quill
