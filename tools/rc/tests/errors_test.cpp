// Every class of bad input gets its own clear message at the right line, and nothing else.
#include "RcTestSupport.hpp"

#include <gmock/gmock.h>

namespace os2rc::test {
namespace {

struct ErrorCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> files; // written beside main.rc
    std::string script;
    std::string expected; // the start of the message
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ErrorCase &c, std::ostream *os) {
    *os << c.name;
}

class Errors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, AreReportedAtTheirPlace) {
    ScratchDir dir;
    for (const auto &[name, content] : GetParam().files) {
        dir.write(name, content);
    }
    EXPECT_THAT(errorOf(dir, GetParam().script), ::testing::StartsWith(GetParam().expected));
}

const std::string kIcon = tinyIcon();

INSTANTIATE_TEST_SUITE_P(
    Classes, Errors,
    ::testing::Values(
        // Syntax
        ErrorCase{"MissingBegin",
                  {},
                  "ACCELTABLE 1\n  VK_F3, 20\nEND\n",
                  "main.rc:2: error: expected BEGIN, found 'VK_F3'\n"},
        ErrorCase{"BlockWithoutEnd",
                  {},
                  "RCDATA 1\nBEGIN\n  1, 2\n",
                  "main.rc:2: error: RCDATA block without END\n"},
        ErrorCase{"MissingComma",
                  {},
                  "RCDATA 1 BEGIN 1 2 END",
                  "main.rc:1: error: expected ',' or END, found '2'\n"},
        ErrorCase{"MissingFileName",
                  {},
                  "POINTER 1\n",
                  "main.rc:1: error: expected a file name, "
                  "found end of file\n"},
        ErrorCase{"EmptyFileName", {}, "POINTER 1 \"\"", "main.rc:1: error: empty file name\n"},
        ErrorCase{"UnterminatedString",
                  {},
                  "STRINGTABLE BEGIN\n 1 \"abc\nEND",
                  "main.rc:2: error: unterminated string\n"},
        ErrorCase{"UnterminatedComment",
                  {},
                  "RCDATA 1 BEGIN END\n/* never closed\n",
                  "main.rc:2: error: unterminated comment\n"},
        ErrorCase{"NumberTooLarge",
                  {},
                  "RCDATA 1 BEGIN 0x100000000L END",
                  "main.rc:1: error: number '0x100000000L' is too large (at most 0xFFFFFFFF)\n"},
        ErrorCase{"BadNumber",
                  {},
                  "RCDATA 1 BEGIN 12abc END",
                  "main.rc:1: error: invalid number '12abc'\n"},
        ErrorCase{"DivisionByZero",
                  {},
                  "RCDATA 1 BEGIN 1/(2-2) END",
                  "main.rc:1: error: division by zero in expression\n"},
        ErrorCase{"UnbalancedParenthesis",
                  {},
                  "RCDATA (1 BEGIN END",
                  "main.rc:1: error: expected ')' in expression, found 'BEGIN'\n"},
        // Keywords
        ErrorCase{
            "UnknownKeyword", {}, "\nFOO 1 x.ico\n", "main.rc:2: error: unknown keyword 'FOO'\n"},
        ErrorCase{"UnsupportedStatement",
                  {},
                  "DLGTEMPLATE 1 BEGIN END",
                  "main.rc:1: error: the DLGTEMPLATE statement is not supported by os2rc"},
        ErrorCase{"MenuItemWithoutText",
                  {},
                  "MENU 1\nBEGIN\n  MENUITEM 5, 6\nEND\n",
                  "main.rc:3: error: expected the item's text in quotes, found '5'\n"},
        ErrorCase{"MenuWithoutEnd",
                  {},
                  "MENU 1\nBEGIN\n  SUBMENU \"~File\", 1\n  BEGIN\n",
                  "main.rc:4: error: MENU block without END\n"},
        ErrorCase{"MenuItemMarkedSubmenu",
                  {},
                  "MENU 1 BEGIN MENUITEM \"a\", 2, MIS_SUBMENU END",
                  "main.rc:1: error: a MENUITEM cannot be MIS_SUBMENU; write SUBMENU with its "
                  "items in BEGIN ... END\n"},
        ErrorCase{"WindowsOrder",
                  {{"app.ico", kIcon}},
                  "10 ICON app.ico",
                  "main.rc:1: error: a resource statement begins with its keyword: write "
                  "'ICON 10 ...'"},
        ErrorCase{"WindowsOrderWithName",
                  {},
                  "\nIDI_APP ICON app.ico",
                  "main.rc:2: error: a resource statement begins with its keyword: write "
                  "'ICON IDI_APP ...' rather than 'IDI_APP ICON ...'\n"},
        ErrorCase{"UnknownAccelOption",
                  {},
                  "ACCELTABLE 1 BEGIN VK_F3, 20, VIRTUAL END",
                  "main.rc:1: error: unknown accelerator option 'VIRTUAL'\n"},
        ErrorCase{"UnknownDirective",
                  {},
                  "#frobnicate 1",
                  "main.rc:1: error: unknown preprocessing directive '#frobnicate'\n"},
        ErrorCase{"UndefinedSymbol",
                  {},
                  "RCDATA ID_NONE BEGIN END",
                  "main.rc:1: error: undefined symbol 'ID_NONE'\n"},
        ErrorCase{"FunctionLikeMacro",
                  {},
                  "#define F(x) x\nRCDATA F(1) BEGIN END",
                  "main.rc:2: error: function-like macro 'F' cannot be used in a resource "
                  "script\n"},
        // Files
        ErrorCase{"MissingFile",
                  {},
                  "POINTER 1 nothere.ico",
                  "main.rc:1: error: cannot find file 'nothere.ico'\n"},
        ErrorCase{"MissingInclude",
                  {},
                  "\n#include \"gone.h\"",
                  "main.rc:2: error: cannot find include file 'gone.h'\n"},
        ErrorCase{"AngledIncludeSkipsIncluderFolder",
                  {{"sub/a.rc", "#include <b.h>\n"}, {"sub/b.h", ""}},
                  "#include \"sub/a.rc\"",
                  "sub/a.rc:1: error: cannot find include file 'b.h'\n"},
        ErrorCase{"MissingQuotedIncludeInHeader",
                  {{"a.h", "#include \"mine.h\"\n"}},
                  "#include \"a.h\"",
                  "a.h:1: error: cannot find include file 'mine.h'\n"},
        ErrorCase{"MissingRcInclude",
                  {},
                  "RCINCLUDE gone.dlg",
                  "main.rc:1: error: cannot find resource script 'gone.dlg'\n"},
        ErrorCase{"IncludesItself",
                  {{"self.h", "#include \"self.h\"\n"}},
                  "#include \"self.h\"",
                  "self.h:1: error: includes nested more than 32 deep (does 'self.h' include "
                  "itself?)\n"},
        ErrorCase{"NotAnIcon",
                  {{"bad.ico", "hello world, no icon"}},
                  "ICON 1 bad.ico",
                  "main.rc:1: error: 'bad.ico' is not an OS/2 icon or pointer file (it begins "
                  "0x68 0x65)\n"},
        ErrorCase{"BitmapArrayAsIcon",
                  {{"pic.bmp", "BA" + std::string(12, '\0') + "BM" + std::string(20, '\0')}},
                  "ICON 1 pic.bmp",
                  "main.rc:1: error: 'pic.bmp' is not an OS/2 icon or pointer file"},
        ErrorCase{"IconAsBitmap",
                  {{"a.ico", kIcon}},
                  "BITMAP 1 a.ico",
                  "main.rc:1: error: 'a.ico' is not an OS/2 bitmap file (it begins 0x43 0x49)\n"},
        ErrorCase{"TruncatedIcon",
                  {{"cut.ico", "CI\x1a"}},
                  "POINTER 1 cut.ico",
                  "main.rc:1: error: 'cut.ico' is too short to be an OS/2 icon or pointer file "
                  "(3 bytes)\n"},
        ErrorCase{"WindowsIcon",
                  {{"win.ico", std::string("\0\0\1\0\1\0", 6) + kIcon}},
                  "POINTER 1 win.ico",
                  "main.rc:1: error: 'win.ico' is a Windows icon, not an OS/2 icon or pointer "
                  "file; convert it to the OS/2 format first\n"},
        // Duplicates
        ErrorCase{"DuplicateResource",
                  {{"a.ico", kIcon}},
                  "POINTER 1 a.ico\nICON 1 a.ico\n",
                  "main.rc:2: error: duplicate resource: RT_POINTER 1 is already defined\n"
                  "main.rc:1: note: the first definition is here\n"},
        ErrorCase{"DuplicateStringId",
                  {},
                  "STRINGTABLE BEGIN 3 \"a\"\n 3 \"b\" END",
                  "main.rc:2: error: string id 3 is already defined\n"
                  "main.rc:1: note: the first definition is here\n"},
        ErrorCase{"DuplicateAccelKey",
                  {},
                  "ACCELTABLE 1 BEGIN\nVK_F3, 20, VIRTUALKEY\nVK_F3, 21\nEND",
                  "main.rc:3: error: this key is already in accelerator table 1\n"
                  "main.rc:2: note: it is first used here\n"},
        ErrorCase{"MacroRedefined",
                  {},
                  "#define A 1\n#define A 2",
                  "main.rc:2: error: macro 'A' redefined with a different value\n"
                  "main.rc:1: note: the previous definition is here\n"},
        // Ranges
        ErrorCase{"IdZero",
                  {},
                  "RCDATA 0 BEGIN END",
                  "main.rc:1: error: resource id 0 is out of range (1 to 65535)\n"},
        ErrorCase{"IdTooLarge",
                  {},
                  "#define BIG 65536\nRCDATA BIG BEGIN END",
                  "main.rc:2: error: resource id 65536 is out of range (1 to 65535)\n"},
        ErrorCase{"NegativeStringId",
                  {},
                  "STRINGTABLE BEGIN -1, \"a\" END",
                  "main.rc:1: error: string id -1 is out of range (0 to 65535)\n"},
        ErrorCase{"CommandTooLarge",
                  {},
                  "ACCELTABLE 1 BEGIN \"a\", 0x10000 END",
                  "main.rc:1: error: accelerator command 65536 is out of range (0 to 65535)\n"},
        ErrorCase{"CodePageZero",
                  {},
                  "CODEPAGE 0",
                  "main.rc:1: error: code page 0 is out of range (1 to 65535)\n"},
        ErrorCase{"WordOverflow",
                  {},
                  "RCDATA 1 BEGIN 70000 END",
                  "main.rc:1: error: value 70000 does not fit in a 16-bit word (an L suffix "
                  "makes it 32 bits)\n"},
        ErrorCase{"StringTooLong",
                  {},
                  "STRINGTABLE BEGIN 1, \"" + std::string(255, 'x') + "\" END",
                  "main.rc:1: error: string 1 is too long (255 characters; at most 254)\n"},
        ErrorCase{"StringWithNul",
                  {},
                  "STRINGTABLE BEGIN 1, \"a\\0b\" END",
                  "main.rc:1: error: string 1 contains a NUL character"},
        ErrorCase{"BadEscape",
                  {},
                  "STRINGTABLE BEGIN 1, \"\\x123\" END",
                  "main.rc:1: error: hexadecimal escape is out of range (at most \\xFF)\n"},
        ErrorCase{"BundleCodePages",
                  {},
                  "STRINGTABLE 437 BEGIN 1 \"a\" END\nSTRINGTABLE BEGIN 2 \"b\" END",
                  "main.rc:2: error: string 2 has code page 850 but shares bundle 1 with string 1 "
                  "in code page 437\n"},
        // Accelerator semantics
        ErrorCase{
            "TwoKeyTypes",
            {},
            "ACCELTABLE 1 BEGIN 5, 20, CHAR, SCANCODE END",
            "main.rc:1: error: an accelerator is only one of CHAR, VIRTUALKEY and SCANCODE\n"},
        ErrorCase{"QuotedKeyAsVirtualKey",
                  {},
                  "ACCELTABLE 1 BEGIN \"a\", 1, VIRTUALKEY END",
                  "main.rc:1: error: a key in quotes is a character; it cannot be VIRTUALKEY or "
                  "SCANCODE\n"},
        ErrorCase{"VirtualKeyAsChar",
                  {},
                  "ACCELTABLE 1 BEGIN VK_F1, 1, CHAR END",
                  "main.rc:1: error: VK_F1 is a virtual key; it cannot be CHAR or SCANCODE\n"},
        ErrorCase{"QuotedKeyTooLong",
                  {},
                  "ACCELTABLE 1 BEGIN \"ab\", 1 END",
                  "main.rc:1: error: an accelerator key in quotes must be one character, not "
                  "\"ab\"\n"},
        ErrorCase{"SysCommandAndHelp",
                  {},
                  "ACCELTABLE 1 BEGIN VK_F1, 1, SYSCOMMAND, HELP END",
                  "main.rc:1: error: an accelerator sends either SYSCOMMAND or HELP, not both\n"},
        // Conditionals
        ErrorCase{"IfWithoutEndif",
                  {},
                  "RCDATA 1 BEGIN END\n#ifdef X\n",
                  "main.rc:2: error: conditional directive without #endif\n"},
        ErrorCase{"EndifWithoutIf", {}, "#endif", "main.rc:1: error: #endif without #if\n"},
        ErrorCase{"ElseAfterElse",
                  {},
                  "#if 1\n#else\n#else\n#endif",
                  "main.rc:3: error: #else after #else\nmain.rc:1: note: the conditional starts "
                  "here\n"},
        ErrorCase{"ErrorDirective",
                  {},
                  "#ifndef NEEDED\n#error NEEDED must be set\n#endif",
                  "main.rc:2: error: #error NEEDED must be set\n"},
        ErrorCase{"IfGarbage",
                  {},
                  "#if 1 2\n#endif",
                  "main.rc:1: error: unexpected '2' in #if expression\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// Whatever is cut off or garbled, the answer is a compile error or a result: any other
// exception fails the test, and a crash or a sanitizer report ends it.
TEST(Robustness, DamagedScriptsFailCleanly) {
    ScratchDir dir;
    dir.write("a.ico", tinyIcon());
    dir.write("ids.h", "#define ID 1\n#define CMD (ID + 19)\n");
    const std::string script = "#include \"ids.h\"\n"
                               "#if defined(ID) && CMD == 20\n"
                               "POINTER ID PRELOAD a.ico /* icon */\n"
                               "#endif\n"
                               "CODEPAGE 437\n"
                               "ACCELTABLE ID { VK_F3, CMD, VIRTUALKEY, SHIFT }\n"
                               "STRINGTABLE BEGIN 1, \"a\\x41\" 2 \"\"\"q\" END\n"
                               "RCDATA 2 BEGIN \"s\", 1L, -(2 << 3) END // done\n";
    ASSERT_EQ(errorOf(dir, script), "");
    auto survives = [&](const std::string &text) {
        try {
            compileText(dir, text);
        } catch (const CompileError &) {
        }
    };
    for (std::size_t cut = 0; cut < script.size(); ++cut) {
        survives(script.substr(0, cut));
    }
    for (std::size_t at = 0; at < script.size(); ++at) {
        for (char c : std::string("\"'/*#\\(\n\0", 9)) {
            std::string damaged = script;
            damaged[at] = c;
            survives(damaged);
        }
    }
}

} // namespace
} // namespace os2rc::test
