// The Wine registry reader: value forms, escapes, sections, and a file cut at every line.

#include "discovery/windows_paths.h"
#include "discovery/wine_registry.h"
#include "support/test_support.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>

namespace quill {
namespace {

namespace fs = std::filesystem;

// Every case below parses this header plus its own body. WithoutTheSignatureNothingIsRead shows
// that parse reads nothing when the signature line is missing, so without the header each lookup
// would fail.
const std::string HEADER = "WINE REGISTRY Version 2\n;; All keys relative to "
                           "\\\\User\\\\S-1-5-21-0-0-0-1000\n\n#arch=win64\n";

// When `expected` is nullopt, read_value must find no value at all. When it holds a RegValue,
// read_value must return one with that type and text.
struct ValueCase {
    const char* what;
    std::string body; // lines after the header
    const char* key;
    const char* name;
    std::optional<RegValue> expected;
};

TEST(WineRegistry, ReadsEachValueForm) {
    // This marks a value that exists but is not a string type: read_value still returns it, with
    // type Other and empty text, as the str(7), binary and dword cases show.
    const RegValue none{RegType::Other, ""};
    // For the hex(2) case, the continued lines are joined before their UTF-16 units are read, and
    // the closing 00,00 unit adds nothing to the text. For the section case, an unclosed section
    // line drops the values after it instead of leaving them under the previous section.
    const std::vector<ValueCase> cases = {
        {"plain text", "[A] 1700000000\n\"n\"=\"text\"\n", "A", "n", RegValue{RegType::Sz, "text"}},
        {"escaped backslashes in key and text",
         "[Software\\\\Sub] 1\n\"Root\"=\"C:\\\\Mail\\\\\"\n", "Software\\Sub", "Root",
         RegValue{RegType::Sz, "C:\\Mail\\"}},
        {"str(2) is REG_EXPAND_SZ", "[A] 1\n\"n\"=str(2):\"%UserProfile%\\\\x\"\n", "A", "n",
         RegValue{RegType::ExpandSz, "%UserProfile%\\x"}},
        {"str(1) is REG_SZ", "[A] 1\n\"n\"=str(1):\"t\"\n", "A", "n", RegValue{RegType::Sz, "t"}},
        {"str(7) is another type", "[A] 1\n\"n\"=str(7):\"a\\0b\"\n", "A", "n", none},
        {"hex(2) over continued lines",
         "[A] 1\n\"n\"=hex(2):25,00,41,00,25,00,\\\n  5c,00,42,00,\\\n  00,00\n", "A", "n",
         RegValue{RegType::ExpandSz, "%A%\\B"}},
        {"hex(1) is REG_SZ", "[A] 1\n\"n\"=hex(1):68,00,69,00,00,00\n", "A", "n",
         RegValue{RegType::Sz, "hi"}},
        {"binary and dword read as another type", "[A] 1\n\"b\"=hex:01,02\n\"d\"=dword:0000000a\n",
         "A", "d", none},
        {"hex escapes are UTF-16 units",
         "[A] 1\n\"n\"=\"caf\\xe9 \\x20ac \\xd83d\\xde00 \\x00e9a\"\n", "A", "n",
         RegValue{RegType::Sz, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9"
                               "a"}},
        {"a lone surrogate becomes U+FFFD", "[A] 1\n\"n\"=\"\\xd83dx\"\n", "A", "n",
         RegValue{RegType::Sz, "\xEF\xBF\xBDx"}},
        {"C and octal escapes", "[A] 1\n\"n\"=\"a\\tb\\\"c\\101\\x\"\n", "A", "n",
         RegValue{RegType::Sz, "a\tb\"cAx"}},
        {"default value", "[A] 1\n@=\"dflt\"\n", "A", "", RegValue{RegType::Sz, "dflt"}},
        {"key and value names without regard to case", "[Some\\\\Key] 1\n\"Name\"=\"v\"\n",
         "some\\KEY", "NAME", RegValue{RegType::Sz, "v"}},
        {"comments, option lines and CRLF", "[A] 1\r\n#time=1d2\r\n;x\r\n\"n\"=\"v\"\r\n", "A", "n",
         RegValue{RegType::Sz, "v"}},
        {"a later line of the same name wins", "[A] 1\n\"n\"=\"one\"\n\"N\"=\"two\"\n", "A", "n",
         RegValue{RegType::Sz, "two"}},
        {"a value before any section is dropped", "\"n\"=\"v\"\n[A] 1\n", "A", "n", std::nullopt},
        {"an unclosed text is dropped", "[A] 1\n\"n\"=\"v\n", "A", "n", std::nullopt},
        {"an unclosed section drops its values", "[A] 1\n[B\n\"n\"=\"v\"\n", "A", "n",
         std::nullopt},
        {"a continued hex value cut at the end is dropped", "[A] 1\n\"n\"=hex(2):41,00,\\\n", "A",
         "n", std::nullopt},
        {"bad hex is dropped", "[A] 1\n\"n\"=hex(2):4g,00\n", "A", "n", std::nullopt},
    };
    for (const ValueCase& c : cases) {
        // Each case gets a new registry, so a value from one case cannot satisfy another.
        const WineRegistry registry = WineRegistry::parse(HEADER + c.body);
        const auto value = registry.read_value(c.key, c.name);
        // This is ASSERT rather than EXPECT because c.expected is dereferenced below. A mismatch
        // ends the whole test, so the cases after it go unchecked.
        ASSERT_EQ(value.has_value(), c.expected.has_value()) << c.what;
        if (value) {
            EXPECT_EQ(value->type, c.expected->type) << c.what;
            EXPECT_EQ(value->text, c.expected->text) << c.what;
        }
    }
}

// The first section names Identities and {B} only as parents, yet both become keys. Subkeys are
// listed in the order first met in the file, so {B} precedes {A}. Lookups ignore case, but names
// come back as the file spells them.
TEST(WineRegistry, KeysOfSectionsAndTheirParentsInFileOrder) {
    const WineRegistry registry =
        WineRegistry::parse(HEADER + "[Identities\\\\{B}\\\\Software] 1\n\"x\"=\"1\"\n"
                                     "[Identities] 1\n\"Default User ID\"=\"{A}\"\n"
                                     "[Identities\\\\{A}] 1\n\"Username\"=\"Main\"\n");
    EXPECT_EQ(registry.list_subkeys(""), (std::vector<std::string>{"Identities"}));
    EXPECT_EQ(registry.list_subkeys("Identities"), (std::vector<std::string>{"{B}", "{A}"}));
    EXPECT_EQ(registry.list_subkeys("identities\\{b}"), (std::vector<std::string>{"Software"}));
    // A known key without children gives an empty list, while an unknown key gives nullopt.
    EXPECT_EQ(registry.list_subkeys("Identities\\{A}"), std::vector<std::string>{});
    EXPECT_EQ(registry.list_subkeys("Identities\\{C}"), std::nullopt);
    EXPECT_EQ(registry.read_value("Identities\\{C}", "Username"), std::nullopt);
}

TEST(WineRegistry, WithoutTheSignatureNothingIsRead) {
    // A REGEDIT4 file is rejected even though its body would parse as sections and values.
    for (const std::string& text : {std::string(), std::string("[A] 1\n\"n\"=\"v\"\n"),
                                    std::string("REGEDIT4\n[A]\n\"n\"=\"v\"\n")}) {
        const WineRegistry registry = WineRegistry::parse(text);
        EXPECT_EQ(registry.key_count(), 1u);
        EXPECT_TRUE(registry.entries().empty());
    }
}

// A file cut after any line says no more than the whole file, and nothing it says differs.
TEST(WineRegistry, CutAtEveryLineGivesPartOfTheWhole) {
    // The dword "Count" counts as an entry, so the whole text gives five: TEMP, Default User ID,
    // Store Root, the escaped name, and Count.
    const std::string text =
        HEADER + "\n[Environment] 1700000000\n#time=1d9e8e0b0c0d0e0\n"
                 "\"TEMP\"=str(2):\"%USERPROFILE%\\\\AppData\\\\Local\\\\Temp\"\n\n"
                 "[Identities] 1700000000\n\"Default User ID\"=\"{A}\"\n\n"
                 "[Identities\\\\{A}\\\\Software\\\\Microsoft\\\\Outlook Express\\\\5.0] 1\n"
                 "\"Store Root\"=hex(2):43,00,3a,00,5c,00,\\\n  4d,00,00,00\n"
                 "\"Caf\\xe9\"=\"\\x20ac\"\n\"Count\"=dword:00000002\n";
    const auto whole = WineRegistry::parse(text).entries();
    ASSERT_EQ(whole.size(), 5u);
    std::size_t previous = 0;
    // The first part is empty (end 0). Each later part stops just before a newline, so a cut
    // inside the hex continuation leaves a trailing backslash. The last part is the text minus its
    // final newline.
    for (std::size_t end = 0; end != std::string::npos; end = text.find('\n', end + 1)) {
        const auto part = WineRegistry::parse(std::string_view(text).substr(0, end));
        const auto entries = part.entries();
        // Every entry a part reads must equal one of the whole file's entries in key, name, type
        // and text.
        for (const auto& entry : entries)
            EXPECT_NE(std::find(whole.begin(), whole.end(), entry), whole.end())
                << entry.key << " " << entry.name << " after " << end << " bytes";
        // A longer part must not yield fewer entries than a shorter one.
        EXPECT_GE(entries.size(), previous) << "a longer part says less, at " << end;
        previous = entries.size();
    }
    // Dropping only the final newline must still yield all five entries.
    EXPECT_EQ(previous, whole.size());
}

struct ExpandCase {
    const char* text;
    const char* expected;
};

// For "%NOPE%USERPROFILE%", the unknown name is left as written, and its closing percent sign
// opens the next name. That gives "%NOPE" followed by the expanded profile. A lone "%" and the
// empty name "%%" stay unchanged.
TEST(WindowsEnvironment, ExpandsKnownNamesAndLeavesTheRest) {
    WindowsEnvironment environment;
    environment.set("USERPROFILE", "C:\\users\\ann");
    environment.set("X", "%USERPROFILE%");
    const std::vector<ExpandCase> cases = {
        {"%UserProfile%\\Mail", "C:\\users\\ann\\Mail"},
        {"%userprofile%%USERPROFILE%", "C:\\users\\annC:\\users\\ann"},
        {"%NOPE%\\x", "%NOPE%\\x"},
        {"%NOPE%USERPROFILE%", "%NOPEC:\\users\\ann"},
        {"100%", "100%"},
        {"%%", "%%"},
        {"%X%", "%USERPROFILE%"}, // one pass only
        {"", ""},
    };
    for (const ExpandCase& c : cases)
        EXPECT_EQ(environment.expand(c.text), c.expected) << c.text;
}

// An expansion longer than WINDOWS_EXPANDED_MAX_BYTES yields an empty string rather than a
// truncated one. A result of exactly the bound is kept, whether it came from names or from plain
// text.
TEST(WindowsEnvironment, ExpansionsLongerThanAnEnvironmentValueAreEmpty) {
    WindowsEnvironment environment;
    // Two of these pass the bound by one byte.
    const std::string half((WINDOWS_EXPANDED_MAX_BYTES + 1) / 2, 'h');
    // half plus rest is exactly the bound, so appending one more "r" crosses it.
    const std::string rest(WINDOWS_EXPANDED_MAX_BYTES - half.size(), 'r');
    environment.set("HALF", half);
    // The loop stops only once the unexpanded text is already longer than the bound, so its
    // expansion is longer still.
    const std::string many_names = [] {
        std::string text;
        while (text.size() <= WINDOWS_EXPANDED_MAX_BYTES)
            text += "%HALF%";
        return text;
    }();
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"%HALF%", half},
        {"%HALF%" + rest, half + rest},
        {"%HALF%" + rest + "r", ""},
        {"%HALF%%HALF%", ""},
        {"%HALF%%HALF%%HALF%", ""},
        {std::string(WINDOWS_EXPANDED_MAX_BYTES, 'x'),
         std::string(WINDOWS_EXPANDED_MAX_BYTES, 'x')},
        {std::string(WINDOWS_EXPANDED_MAX_BYTES + 1, 'x'), ""},
        {many_names, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(environment.expand(c.text), c.expected) << c.text.substr(0, 40);
}

// Each component is matched against existing entries without regard to case, and the on-disk
// spelling is returned. Components that are not found are kept as written. ".." cannot climb above
// the drive's directory. UNC paths, relative paths, drive-relative paths, unmapped drives and
// empty input give nullopt.
TEST(DriveMap, MapsDriveLettersAndFindsNamesWithoutRegardToCase) {
    const fs::path c = test::fresh_dir("drive-map");
    // The directory is created in lower case, so "Local Settings" must be found by
    // case-insensitive matching.
    fs::create_directories(c / "Users" / "ann" / "local settings");
    DriveMap drives;
    drives.set('C', c);
    struct Case {
        const char* windows;
        std::optional<fs::path> expected;
    };
    const std::vector<Case> cases = {
        {"C:\\Users\\ann\\Local Settings", c / "Users" / "ann" / "local settings"},
        {"c:/USERS/ANN/", c / "Users" / "ann"},
        {"C:\\users\\ann\\Missing\\Deeper", c / "Users" / "ann" / "Missing" / "Deeper"},
        {"C:\\Users\\..\\..\\Users", c / "Users"},
        {"C:\\", c},
        {"C:", c},
        {"D:\\Mail", std::nullopt},
        {"\\\\server\\share", std::nullopt},
        {"Mail\\Inbox", std::nullopt},
        {"C:Mail", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& t : cases)
        EXPECT_EQ(drives.to_unix(t.windows), t.expected) << t.windows;
}

} // namespace
} // namespace quill
