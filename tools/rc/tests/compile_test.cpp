// Statements to bytes: accelerator tables, file resources, string tables and custom data.
#include "Os2Resources.hpp"
#include "Output.hpp"
#include "RcTestSupport.hpp"

namespace os2rc::test {
namespace {

TEST(AccelTable, F3ClosesInCodePage437) {
    ScratchDir dir;
    CompileOutput out = compileText(dir, "CODEPAGE 437\n"
                                         "ACCELTABLE 10\n"
                                         "BEGIN\n"
                                         "    VK_F3, 20, VIRTUALKEY\n"
                                         "END\n");
    ASSERT_EQ(out.resources.size(), 1u);
    EXPECT_EQ(out.resources[0].type, 8);
    EXPECT_EQ(out.resources[0].id, 10);
    // cAccel 1, code page 437, then { fs AF_VIRTUALKEY, key VK_F3 0x22, cmd 20 }.
    EXPECT_EQ(out.resources[0].data,
              (Bytes{0x01, 0x00, 0xB5, 0x01, 0x02, 0x00, 0x22, 0x00, 0x14, 0x00}));
}

struct AccelCase {
    const char *name;
    const char *table; // the script text; its table has id 1
    Bytes expected;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const AccelCase &c, std::ostream *os) {
    *os << c.name;
}

class AccelForms : public ::testing::TestWithParam<AccelCase> {};

TEST_P(AccelForms, EncodeAsOs2Does) {
    ScratchDir dir;
    CompileOutput out = compileText(dir, GetParam().table);
    auto data = find(out, RT_ACCELTABLE, 1);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(*data, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, AccelForms,
    ::testing::Values(
        AccelCase{"QuotedCharIsChar", "ACCELTABLE 1 BEGIN \"a\", 101 END",
                  words({1, 850, AF_CHAR, 'a', 101})},
        AccelCase{"VirtualKeyNameImpliesVirtualKey", "ACCELTABLE 1 BEGIN VK_DELETE, 7 END",
                  words({1, 850, AF_VIRTUALKEY, 0x1B, 7})},
        AccelCase{"NumberWithScancode", "ACCELTABLE 1 BEGIN 0x3D, 8, SCANCODE, ALT END",
                  words({1, 850, AF_SCANCODE | AF_ALT, 0x3D, 8})},
        AccelCase{"NumberDefaultsToChar", "ACCELTABLE 1 BEGIN 65, 9 END",
                  words({1, 850, AF_CHAR, 65, 9})},
        AccelCase{"ShiftControlLonekey",
                  "ACCELTABLE 1 BEGIN VK_F24, 2, VIRTUALKEY, SHIFT, CONTROL, LONEKEY END",
                  words({1, 850, AF_VIRTUALKEY | AF_SHIFT | AF_CONTROL | AF_LONEKEY, 0x37, 2})},
        AccelCase{"SysCommandAndHelp",
                  "ACCELTABLE 1 BEGIN VK_F4, 0x8004, VIRTUALKEY, ALT, SYSCOMMAND\n"
                  "VK_F1, 0, VIRTUALKEY, HELP END",
                  words({2, 850, AF_VIRTUALKEY | AF_ALT | AF_SYSCOMMAND, 0x23, 0x8004,
                         AF_VIRTUALKEY | AF_HELP, 0x20, 0})},
        AccelCase{"CodePageBeforeBegin", "ACCELTABLE 1 FIXED 437 BEGIN VK_ESC, 3 END",
                  words({1, 437, AF_VIRTUALKEY, 0x0F, 3})},
        AccelCase{"CodePageStatementLasts",
                  "CODEPAGE 865\nACCELTABLE 2 BEGIN END\nACCELTABLE 1 BEGIN VK_ENDDRAG, 4 END",
                  words({1, 865, AF_VIRTUALKEY, 0x38, 4})},
        AccelCase{"BracesAndLowerCase",
                  "acceltable 1 moveable { \"x\", 5, char, shift\n \"X\", 6, control }",
                  words({2, 850, AF_CHAR | AF_SHIFT, 'x', 5, AF_CHAR | AF_CONTROL, 'X', 6})},
        AccelCase{"SameKeyWithOtherShiftState",
                  "ACCELTABLE 1 BEGIN VK_TAB, 1, VIRTUALKEY\nVK_TAB, 2, VIRTUALKEY, SHIFT END",
                  words({2, 850, AF_VIRTUALKEY, 6, 1, AF_VIRTUALKEY | AF_SHIFT, 6, 2})},
        AccelCase{"EmptyTable", "ACCELTABLE 1 BEGIN END", words({0, 850})}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FileResources, PointerIconAndBitmapKeepTheFileBytes) {
    ScratchDir dir;
    const std::string pointer = tinyIcon('p');
    const std::string icon = "BA" + std::string(12, '\0') + "CI" + std::string(20, 'i');
    const std::string bitmap = "BM" + std::string(30, 'b');
    dir.write("arrow.ptr", pointer);
    dir.write("app.ico", icon);
    dir.write("logo.bmp", bitmap);
    CompileOutput out = compileText(dir, "POINTER 5 arrow.ptr\n"
                                         "ICON 6 PRELOAD LOADONCALL FIXED MOVEABLE DISCARDABLE "
                                         "SEGALIGN \"app.ico\"\n"
                                         "BITMAP 7 logo.bmp\n");
    EXPECT_EQ(toString(*find(out, RT_POINTER, 5)), pointer);
    EXPECT_EQ(toString(*find(out, RT_POINTER, 6)), icon); // ICON is a pointer resource too
    EXPECT_EQ(toString(*find(out, RT_BITMAP, 7)), bitmap);
}

TEST(FileResources, OsTwoStyleNamesResolve) {
    ScratchDir dir;
    dir.write("Icons/App.ICO", tinyIcon('a'));
    dir.write("fixed.ico", tinyIcon('f'));
    dir.write("my-icon 2.ico", tinyIcon('s'));
    dir.write("blob.dat", std::string("\x00\x01\x02", 3));
    CompileOutput out = compileText(dir, "ICON 1 icons\\app.ico\n"
                                         "ICON 2 fixed.ico\n"
                                         "ICON 3 \"my-icon 2.ico\"\n"
                                         "RESOURCE 300 4 blob.dat\n");
    EXPECT_EQ(toString(*find(out, RT_POINTER, 1)), tinyIcon('a'));
    EXPECT_EQ(toString(*find(out, RT_POINTER, 2)), tinyIcon('f'));
    EXPECT_EQ(toString(*find(out, RT_POINTER, 3)), tinyIcon('s'));
    EXPECT_EQ(*find(out, 300, 4), (Bytes{0, 1, 2}));
}

TEST(FileResources, FilesAreFoundBesideTheIncludingScriptThenInIncludeDirs) {
    ScratchDir dir;
    dir.write("sub/dialog.rc", "ICON 2 near.ico\nICON 3 far.ico\n");
    dir.write("sub/near.ico", tinyIcon('n'));
    dir.write("art/far.ico", tinyIcon('f'));
    CompileOutput out =
        compileText(dir, "RCINCLUDE sub/dialog.rc\nICON 4 far.ico\n", {dir.path() / "art"});
    EXPECT_EQ(toString(*find(out, RT_POINTER, 2)), tinyIcon('n'));
    EXPECT_EQ(toString(*find(out, RT_POINTER, 3)), tinyIcon('f'));
    EXPECT_EQ(toString(*find(out, RT_POINTER, 4)), tinyIcon('f'));
}

// Icons that OS/2 programs shipped, made by nobody here: each must pass unchanged.
TEST(FileResources, RealOs2IconsPassUnchanged) {
    const std::filesystem::path icons = std::filesystem::path(OS2RC_TESTDATA) / "os2-icons";
    if (!std::filesystem::is_directory(icons)) {
        GTEST_SKIP() << "no test data at " << icons;
    }
    ScratchDir dir;
    std::string script;
    std::vector<std::string> contents;
    for (const auto &entry : std::filesystem::directory_iterator(icons)) {
        std::ifstream in(entry.path(), std::ios::binary);
        contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        script +=
            "POINTER " + std::to_string(contents.size()) + " \"" + entry.path().string() + "\"\n";
    }
    ASSERT_FALSE(contents.empty());
    CompileOutput out = compileText(dir, script);
    ASSERT_EQ(out.resources.size(), contents.size());
    for (std::size_t i = 0; i < contents.size(); ++i) {
        EXPECT_EQ(toString(*find(out, RT_POINTER, static_cast<std::uint16_t>(i + 1))), contents[i]);
    }
}

TEST(FileResources, RealWindowsIconIsRefused) {
    const std::filesystem::path icon =
        std::filesystem::path(OS2RC_TESTDATA) / "win-icons" / "idle.ico";
    if (!std::filesystem::exists(icon)) {
        GTEST_SKIP() << "no test data at " << icon;
    }
    ScratchDir dir;
    EXPECT_NE(errorOf(dir, "ICON 1 \"" + icon.string() + "\"\n").find("is a Windows icon"),
              std::string::npos);
}

TEST(StringTable, BundlesOfSixteenWithLengthBytes) {
    ScratchDir dir;
    CompileOutput out = compileText(dir, "CODEPAGE 437\n"
                                         "STRINGTABLE\n"
                                         "BEGIN\n"
                                         "    1, \"Hi\"\n"
                                         "    15 \"A\" \"B\"\n"
                                         "END\n"
                                         "STRINGTABLE PRELOAD 850 { 16, \"x\\ty\" }\n");
    ASSERT_EQ(out.resources.size(), 2u);
    // Bundle 1 holds ids 0 to 15: empty slots are 01 00.
    Bytes first = words({437});
    first.insert(first.end(), {1, 0, 3, 'H', 'i', 0});
    for (int slot = 2; slot < 15; ++slot) {
        first.insert(first.end(), {1, 0});
    }
    first.insert(first.end(), {3, 'A', 'B', 0});
    EXPECT_EQ(*find(out, RT_STRING, 1), first);
    // Id 16 opens bundle 2, in the code page its own table gave.
    Bytes second = words({850});
    second.insert(second.end(), {4, 'x', '\t', 'y', 0});
    for (int slot = 1; slot < 16; ++slot) {
        second.insert(second.end(), {1, 0});
    }
    EXPECT_EQ(*find(out, RT_STRING, 2), second);
}

TEST(StringTable, LongestStringFitsItsLengthByte) {
    ScratchDir dir;
    CompileOutput out =
        compileText(dir, "STRINGTABLE BEGIN 65535, \"" + std::string(254, 'z') + "\" END\n");
    auto bundle = find(out, RT_STRING, 4096);
    ASSERT_TRUE(bundle.has_value());
    // 15 empty slots precede slot 15, which is 255 bytes: length, 254 characters, NUL.
    ASSERT_EQ(bundle->size(), 2u + 15 * 2 + 256);
    EXPECT_EQ((*bundle)[2 + 30], 255);
    EXPECT_EQ(bundle->back(), 0);
}

TEST(RcData, WordsLongsAndTerminatedStrings) {
    ScratchDir dir;
    CompileOutput out = compileText(dir, "RCDATA 5\n"
                                         "BEGIN\n"
                                         "    \"E. A.\", 1849, -32, 3L,\n"
                                         "    0x8000000l, 3+4+5, 0xFFFF, -1L\n"
                                         "END\n"
                                         "RCDATA 6 BEGIN END\n");
    Bytes expected = {'E', '.', ' ', 'A', '.', 0};
    Bytes rest = {0x39, 0x07, 0xE0, 0xFF, 3,    0,    0,    0,    0,    0,
                  0,    0x08, 12,   0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(*find(out, RT_RCDATA, 5), expected);
    EXPECT_EQ(*find(out, RT_RCDATA, 6), Bytes{});
}

// A menu template: length, code page, offset of the items (10), count, then per item style,
// attribute, id, the text with its NUL, and a submenu's own template after its item.
TEST(Menu, CascadesSeparatorsAndFlagsNestAsTemplates) {
    ScratchDir dir;
    CompileOutput out = compileText(dir, "#define IDM_OPEN 101\n"
                                         "MENU 7\n"
                                         "BEGIN\n"
                                         "    SUBMENU \"~F\", 100\n"
                                         "    BEGIN\n"
                                         "        MENUITEM \"~O\\tF2\", IDM_OPEN\n"
                                         "        MENUITEM SEPARATOR\n"
                                         "        MENUITEM \"X\", 20, MIS_TEXT | MIS_SYSCOMMAND, "
                                         "MIA_CHECKED | MIA_DISABLED\n"
                                         "    END\n"
                                         "    MENUITEM \"H\", 3, MIS_HELP\n"
                                         "END\n");
    auto data = find(out, RT_MENU, 7);
    ASSERT_TRUE(data.has_value());
    Bytes inner = words({0, 0, 850, 10, 3, 0x0001, 0, 101});
    for (char c : std::string("~O\tF2"))
        inner.push_back(static_cast<std::uint8_t>(c));
    inner.push_back(0);
    Bytes sep = words({0x0004, 0, 0});
    inner.insert(inner.end(), sep.begin(), sep.end());
    Bytes x = words({0x0041, 0x6000, 20});
    inner.insert(inner.end(), x.begin(), x.end());
    inner.insert(inner.end(), {'X', 0});
    inner[0] = static_cast<std::uint8_t>(inner.size());
    Bytes outer = words({0, 0, 850, 10, 2, 0x0011, 0, 100});
    outer.insert(outer.end(), {'~', 'F', 0});
    outer.insert(outer.end(), inner.begin(), inner.end());
    Bytes help = words({0x0081, 0, 3});
    outer.insert(outer.end(), help.begin(), help.end());
    outer.insert(outer.end(), {'H', 0});
    outer[0] = static_cast<std::uint8_t>(outer.size());
    EXPECT_EQ(*data, outer);
}

TEST(Output, ResourcesComeSortedByTypeThenId) {
    ScratchDir dir;
    dir.write("a.ico", tinyIcon());
    CompileOutput out = compileText(dir, "RCDATA 2 BEGIN 1 END\n"
                                         "ACCELTABLE 9 BEGIN END\n"
                                         "RCDATA 1 BEGIN 1 END\n"
                                         "POINTER 700 a.ico\n"
                                         "POINTER 3 a.ico\n"
                                         "STRINGTABLE BEGIN 40 \"s\" END\n");
    std::vector<std::pair<int, int>> order;
    for (const Resource &r : out.resources) {
        order.emplace_back(r.type, r.id);
    }
    EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{RT_POINTER, 3},
                                                       {RT_POINTER, 700},
                                                       {RT_STRING, 3},
                                                       {RT_ACCELTABLE, 9},
                                                       {RT_RCDATA, 1},
                                                       {RT_RCDATA, 2}}));
}

TEST(Output, DlgIncludeRecordsTheName) {
    ScratchDir dir;
    CompileOutput out = compileText(dir, "DLGINCLUDE 1 \"dialogs.h\"\n");
    EXPECT_EQ(*find(out, RT_DLGINCLUDE, 1),
              (Bytes{'d', 'i', 'a', 'l', 'o', 'g', 's', '.', 'h', 0}));
}

TEST(Output, DepfileEscapesWhatMakeAndNinjaTreatSpecially) {
    EXPECT_EQ(formatDepfile("/b d/app.rc.c", {"/s p/app.rc", "/h#/ids.h", "/c$/app.ico"}),
              "/b\\ d/app.rc.c: \\\n"
              "  /s\\ p/app.rc \\\n"
              "  /h\\#/ids.h \\\n"
              "  /c$$/app.ico\n");
}

} // namespace
} // namespace os2rc::test
