#include "security/path_sanitizer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

// Expected for control characters inside a name too: a tab, U+0085 and U+009F each become "_",
// while U+00A0 is left alone.
constexpr std::string_view kForbiddenNote =
    "OS禁止文字またはNTFS代替データストリーム記号を無害化しました";
// Device names match in any case and with blanks after the stem, so "lpt9" and "nul .txt" both get
// this note. "COM0" and "CONSOLE.txt" do not match.
constexpr std::string_view kReservedNote = "Windows予約デバイス名 (CON/NUL/AUX等) を無害化しました";

// Takes the component after trimming but before any replacement: " ... " is reported as "...", and
// "..\x" keeps its backslash.
std::string traversal_note(std::string_view component) {
    return "パストラバーサル攻撃パターン ('" + std::string(component) + "') を検知・無害化しました";
}
// Takes the final name, not the one passed in. "CON.exe" is reported as "safe_CON.exe", and a name
// that was too long is reported in its shortened form.
std::string executable_note(std::string_view component) {
    return "実行可能・スクリプト形式 ('" + std::string(component) +
           "') が含まれています。実行前に確認してください";
}

struct SanitizeCase {
    const char* label;
    // Each element is one level of the path. A slash inside an element does not add a level:
    // "Album" and "dir/x.txt" give "Album/dir_x.txt".
    std::vector<std::string> components;
    // Blank components and single dots vanish, so "Album", " . ", "a.txt" gives "Album/a.txt". If
    // every component vanishes the path is "unnamed_file.dat", whereas an empty list gives
    // "unnamed_payload.bin".
    std::string path;
    // Trimming blanks or dropping a dot leaves the state at Safe. Only the last component is
    // tested for being executable, so "run.exe/readme.txt" is Safe as well.
    FileSafetyState state;
    // nullopt means that no note at all may be given. That is not tied to the Safe state: a list
    // of blank components is SanitizedPath and still has no note.
    std::optional<std::string> note;
};

// GoogleTest uses this to name a failing row by its label; it has to share the namespace of
// SanitizeCase.
void PrintTo(const SanitizeCase& c, std::ostream* os) {
    *os << c.label;
}

// The body is empty because the class only ties the rows to the test. Each group below is
// instantiated on it under its own prefix, so a new kind of finding needs rows but no new test
// code.
class SanitizeTable : public testing::TestWithParam<SanitizeCase> {};

// All three results are compared because they can go different ways. For "CON", "a:b" the path
// shows both repairs, "safe_CON/a_b", while the note tells of the later one only. For "aux.a:b"
// the note is the device name's, as that check comes after the replacement of characters.
TEST_P(SanitizeTable, GivesPathStateAndNote) {
    const SanitizeCase& c = GetParam();
    PathSanitizeResult r = sanitize_relative_path(c.components);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.note, c.note);
}

using S = FileSafetyState;

// Plain names pass unchanged.
INSTANTIATE_TEST_SUITE_P(
    Plain, SanitizeTable,
    testing::Values(
        SanitizeCase{"single", {"movie.mkv"}, "movie.mkv", S::Safe, std::nullopt},
        SanitizeCase{"nested",
                     {"Album", "CD1", "track.flac"},
                     "Album/CD1/track.flac",
                     S::Safe,
                     std::nullopt},
        SanitizeCase{"hidden file keeps its name",
                     {"Album", ".hidden"},
                     "Album/.hidden",
                     S::Safe,
                     std::nullopt},
        SanitizeCase{
            "japanese", {"アルバム", "曲.flac"}, "アルバム/曲.flac", S::Safe, std::nullopt},
        SanitizeCase{"trimmed of unicode blanks",
                     {"\u3000Album\u00a0", " a.txt\t"},
                     "Album/a.txt",
                     S::Safe,
                     std::nullopt}));

// Two dots anywhere in a component quarantine the whole path.
INSTANTIATE_TEST_SUITE_P(Traversal, SanitizeTable,
                         testing::Values(SanitizeCase{"dot dot",
                                                      {"Album", "..", "evil.txt"},
                                                      "quarantined_traversal_item.bin",
                                                      S::BlockedTraversal,
                                                      traversal_note("..")},
                                         SanitizeCase{"inside a name",
                                                      {"Album", "my..notes.txt"},
                                                      "quarantined_traversal_item.bin",
                                                      S::BlockedTraversal,
                                                      traversal_note("my..notes.txt")},
                                         SanitizeCase{"three dots trimmed",
                                                      {" ... "},
                                                      "quarantined_traversal_item.bin",
                                                      S::BlockedTraversal,
                                                      traversal_note("...")},
                                         SanitizeCase{"backslash form",
                                                      {"..\\x"},
                                                      "quarantined_traversal_item.bin",
                                                      S::BlockedTraversal,
                                                      traversal_note("..\\x")},
                                         SanitizeCase{"earlier notes discarded",
                                                      {"a:b", "CON", "x..y", "later.exe"},
                                                      "quarantined_traversal_item.bin",
                                                      S::BlockedTraversal,
                                                      traversal_note("x..y")}));

// Dropped components and the replacement names.
INSTANTIATE_TEST_SUITE_P(
    Dropped, SanitizeTable,
    testing::Values(
        SanitizeCase{
            "dot between blanks", {"Album", " . ", "a.txt"}, "Album/a.txt", S::Safe, std::nullopt},
        SanitizeCase{"all blank", {"", "  "}, "unnamed_file.dat", S::SanitizedPath, std::nullopt},
        SanitizeCase{"empty list",
                     {},
                     "unnamed_payload.bin",
                     S::SanitizedPath,
                     "空のファイルパスを安全な名前に置換しました"}));

// Forbidden characters become "_" and never add a directory level.
INSTANTIATE_TEST_SUITE_P(
    Forbidden, SanitizeTable,
    testing::Values(
        SanitizeCase{"colon",
                     {"Album", "a:b.txt"},
                     "Album/a_b.txt",
                     S::SanitizedPath,
                     std::string(kForbiddenNote)},
        SanitizeCase{"slash",
                     {"Album", "dir/x.txt"},
                     "Album/dir_x.txt",
                     S::SanitizedPath,
                     std::string(kForbiddenNote)},
        SanitizeCase{"backslash and pipe",
                     {"a\\b|c"},
                     "a_b_c",
                     S::SanitizedPath,
                     std::string(kForbiddenNote)},
        SanitizeCase{
            "all of them", {"\"*<>?"}, "_____", S::SanitizedPath, std::string(kForbiddenNote)},
        SanitizeCase{"tab inside", {"a\tb"}, "a_b", S::SanitizedPath, std::string(kForbiddenNote)},
        SanitizeCase{
            "next line inside", {"a\u0085b"}, "a_b", S::SanitizedPath, std::string(kForbiddenNote)},
        SanitizeCase{"delete and c1",
                     {"a\x7f\u009fb"},
                     "a__b",
                     S::SanitizedPath,
                     std::string(kForbiddenNote)},
        SanitizeCase{"a0 is not c1", {"a\u00a0b"}, "a\u00a0b", S::Safe, std::nullopt}));

// Windows device names get the "safe_" prefix.
INSTANTIATE_TEST_SUITE_P(
    Reserved, SanitizeTable,
    testing::Values(
        SanitizeCase{"con with extension",
                     {"Album", "CON.txt"},
                     "Album/safe_CON.txt",
                     S::SanitizedPath,
                     std::string(kReservedNote)},
        SanitizeCase{"lower case lpt9",
                     {"Album", "lpt9"},
                     "Album/safe_lpt9",
                     S::SanitizedPath,
                     std::string(kReservedNote)},
        SanitizeCase{"com0 is not reserved", {"COM0"}, "COM0", S::Safe, std::nullopt},
        SanitizeCase{
            "console is not reserved", {"CONSOLE.txt"}, "CONSOLE.txt", S::Safe, std::nullopt},
        SanitizeCase{"stem trimmed",
                     {"nul .txt"},
                     "safe_nul .txt",
                     S::SanitizedPath,
                     std::string(kReservedNote)},
        SanitizeCase{"reserved after filtering",
                     {"aux.a:b"},
                     "safe_aux.a_b",
                     S::SanitizedPath,
                     std::string(kReservedNote)},
        SanitizeCase{"name then forbidden keeps later note",
                     {"CON", "a:b"},
                     "safe_CON/a_b",
                     S::SanitizedPath,
                     std::string(kForbiddenNote)}));

// The executable test on the last component wins over earlier findings.
INSTANTIATE_TEST_SUITE_P(
    Executable, SanitizeTable,
    testing::Values(
        SanitizeCase{"upper case exe",
                     {"Album", "setup.EXE"},
                     "Album/setup.EXE",
                     S::ExecutableWarning,
                     executable_note("setup.EXE")},
        SanitizeCase{"reserved exe",
                     {"Album", "CON.exe"},
                     "Album/safe_CON.exe",
                     S::ExecutableWarning,
                     executable_note("safe_CON.exe")},
        SanitizeCase{"bare js", {".js"}, ".js", S::ExecutableWarning, executable_note(".js")},
        SanitizeCase{
            "pif last of 18", {"a.pif"}, "a.pif", S::ExecutableWarning, executable_note("a.pif")},
        SanitizeCase{"only the last component",
                     {"run.exe", "readme.txt"},
                     "run.exe/readme.txt",
                     S::Safe,
                     std::nullopt},
        SanitizeCase{"short name", {"js"}, "js", S::Safe, std::nullopt},
        SanitizeCase{"jsx is not js", {"a.jsx"}, "a.jsx", S::Safe, std::nullopt}));

// What a Linux desktop runs or installs with a click warns like a Windows
// program; a longer extension that only starts alike does not.
INSTANTIATE_TEST_SUITE_P(
    LinuxExecutable, SanitizeTable,
    testing::Values(SanitizeCase{"shell script",
                                 {"Tools", "install.sh"},
                                 "Tools/install.sh",
                                 S::ExecutableWarning,
                                 executable_note("install.sh")},
                    SanitizeCase{"app image in mixed case",
                                 {"Krita-5.2.AppImage"},
                                 "Krita-5.2.AppImage",
                                 S::ExecutableWarning,
                                 executable_note("Krita-5.2.AppImage")},
                    SanitizeCase{"upper case run",
                                 {"SETUP.RUN"},
                                 "SETUP.RUN",
                                 S::ExecutableWarning,
                                 executable_note("SETUP.RUN")},
                    SanitizeCase{"desktop entry",
                                 {"app.desktop"},
                                 "app.desktop",
                                 S::ExecutableWarning,
                                 executable_note("app.desktop")},
                    SanitizeCase{
                        "shtml is not sh", {"page.shtml"}, "page.shtml", S::Safe, std::nullopt},
                    SanitizeCase{"pyc is not py", {"mod.pyc"}, "mod.pyc", S::Safe, std::nullopt},
                    SanitizeCase{"debian folder only",
                                 {"x.deb", "notes.txt"},
                                 "x.deb/notes.txt",
                                 S::Safe,
                                 std::nullopt}));

// Counts units, not bytes. "曲" takes 3 bytes, so 83 of them and ".flac" make 254; one more would
// make 257 and exceed the 255 allowed.
std::string repeat(std::string_view unit, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += unit;
    return out;
}

// The extension is kept and the stem cut to fit: ".txt" leaves 251 bytes, a 16-byte extension 239.
// A longer extension is cut like the rest. If the cut leaves a dot at the end of the stem, that
// dot is dropped, since next to the extension's it would form "..", which counts as traversal.
// Device names are looked for after the cut: "CON", 300 blanks and "x" shrink to "CON", which then
// needs its prefix and takes that note instead of this one.
constexpr std::string_view kLongNote = "長すぎるパス要素を短縮しました";

// Components longer than the 255 bytes Linux allows are shortened.
INSTANTIATE_TEST_SUITE_P(
    TooLong, SanitizeTable,
    testing::Values(
        SanitizeCase{
            "exactly 255 bytes", {repeat("a", 255)}, repeat("a", 255), S::Safe, std::nullopt},
        SanitizeCase{"ASCII keeps its extension",
                     {"Album", repeat("a", 300) + ".txt"},
                     "Album/" + repeat("a", 251) + ".txt",
                     S::SanitizedPath,
                     std::string(kLongNote)},
        SanitizeCase{"CJK is cut at a character boundary",
                     {repeat("あ", 86)},
                     repeat("あ", 85),
                     S::SanitizedPath,
                     std::string(kLongNote)},
        SanitizeCase{"CJK keeps its extension",
                     {repeat("曲", 90) + ".flac"},
                     repeat("曲", 83) + ".flac",
                     S::SanitizedPath,
                     std::string(kLongNote)},
        SanitizeCase{"extension of 16 bytes is kept",
                     {repeat("a", 300) + ".abcdefghijklmno"},
                     repeat("a", 239) + ".abcdefghijklmno",
                     S::SanitizedPath,
                     std::string(kLongNote)},
        SanitizeCase{"longer extension is cut with the rest",
                     {"a." + repeat("b", 300)},
                     "a." + repeat("b", 253),
                     S::SanitizedPath,
                     std::string(kLongNote)},
        SanitizeCase{"dot first is no extension",
                     {"." + repeat("b", 300)},
                     "." + repeat("b", 254),
                     S::SanitizedPath,
                     std::string(kLongNote)},
        SanitizeCase{"a dot at the cut never meets the extension's",
                     {repeat("a", 250) + "." + repeat("b", 10) + ".txt"},
                     repeat("a", 250) + ".txt",
                     S::SanitizedPath,
                     std::string(kLongNote)},
        SanitizeCase{"blanks at the cut are trimmed",
                     {"a" + repeat(" ", 300) + "b.txt"},
                     "a.txt",
                     S::SanitizedPath,
                     std::string(kLongNote)},
        SanitizeCase{"executable keeps its extension and warning",
                     {"Tools", repeat("x", 300) + ".exe"},
                     "Tools/" + repeat("x", 251) + ".exe",
                     S::ExecutableWarning,
                     executable_note(repeat("x", 251) + ".exe")},
        SanitizeCase{"long folder, later forbidden character",
                     {repeat("d", 256), "a:b"},
                     repeat("d", 255) + "/a_b",
                     S::SanitizedPath,
                     std::string(kForbiddenNote)},
        // A fuzzed input: "." then 340 blanks and invalid bytes cuts to ".";
        // the bare dot is dropped like an input ".".
        SanitizeCase{"a cut that leaves a bare dot, mid path",
                     {"a", "." + repeat(" ", 340) + "\xff\xfe", "b"},
                     "a/b",
                     S::SanitizedPath,
                     std::string(kLongNote)},
        SanitizeCase{"a cut that leaves a bare dot, last",
                     {"." + repeat(" ", 340) + "\xff\xfe"},
                     "unnamed_file.dat",
                     S::SanitizedPath,
                     std::string(kLongNote)},
        SanitizeCase{"a cut that bares a device name",
                     {"CON" + repeat(" ", 300) + "x"},
                     "safe_CON",
                     S::SanitizedPath,
                     std::string(kReservedNote)}));

TEST(SanitizeRelativePath, InvalidUtf8IsReadLossily) {
    // The literal is split because "\xffb" would be read as one hex escape with three digits. The
    // byte 0xFF becomes U+FFFD, and that alone does not count as a finding.
    PathSanitizeResult r = sanitize_relative_path({std::string("a\xff") + "b"});
    EXPECT_EQ(r.path, "a\uFFFDb");
    EXPECT_EQ(r.state, FileSafetyState::Safe);
}

// Sanitizing twice must equal sanitizing once. A replacement name or prefix that was itself
// flagged, or a cut that left a name too long, would show up here in the second pass.
TEST(SanitizeRelativePath, SanitisedPathIsStable) {
    // The inputs cover replaced characters, device names, dropped components, both substitute
    // names and cuts to exactly 255 bytes. The third one gives "x/safe_nul/y_z". None ends in an
    // executable name, because that warning would rightly return in the second pass and break the
    // check for Safe.
    const std::vector<std::vector<std::string>> inputs = {{"Album", "a:b.txt"},
                                                          {"CON.txt"},
                                                          {" x ", ". ", "nul", "y*z"},
                                                          {"", ""},
                                                          {},
                                                          {"dir/x", "PRN.log"},
                                                          {std::string(300, 'a') + ".txt"},
                                                          {std::string(258, 'b')}};
    for (const auto& input : inputs) {
        PathSanitizeResult first = sanitize_relative_path(input);
        std::vector<std::string> parts;
        // The loop has no condition of its own; it ends after the part behind the last slash is
        // stored, so a path without a slash still gives one part.
        for (size_t start = 0;;) {
            size_t slash = first.path.find('/', start);
            // For the last part slash is npos, and the huge count that results is clamped by
            // substr to the end of the string.
            parts.push_back(first.path.substr(start, slash - start));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        PathSanitizeResult second = sanitize_relative_path(parts);
        EXPECT_EQ(second.path, first.path);
        // The first pass may report a finding, the second may not: its input already has the
        // accepted form.
        EXPECT_EQ(second.state, FileSafetyState::Safe) << first.path;
        EXPECT_EQ(second.note, std::nullopt) << first.path;
    }
}

}  // namespace
}  // namespace velmora
