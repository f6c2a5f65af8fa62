// Defines, includes, conditionals and comments ahead of the statements.
#include "Os2Resources.hpp"
#include "RcTestSupport.hpp"

namespace os2rc::test {
namespace {

// The single accelerator's command in table 1, the easiest value to steer by macros.
std::uint16_t commandOf(const CompileOutput &out) {
    Bytes table = find(out, RT_ACCELTABLE, 1).value();
    EXPECT_EQ(table.size(), 10u);
    return static_cast<std::uint16_t>(table[8] | (table[9] << 8));
}

TEST(Preprocessor, DefinesWithExpressionsAndNesting) {
    ScratchDir dir;
    CompileOutput out = compileText(dir, "#define BASE 0x100\n"
                                         "#define STEP (2 + 3)\n"
                                         "#define CMD_X ((BASE | 0x0F) - STEP + -(1))\n"
                                         "ACCELTABLE 1 BEGIN \"q\", CMD_X END\n");
    EXPECT_EQ(commandOf(out), (0x100 | 0x0F) - 5 - 1);
}

TEST(Preprocessor, HeadersGiveDefinesAndTheirCodeIsSkipped) {
    ScratchDir dir;
    dir.write("include/ids.h", "/* ids shared with C */\n"
                               "#ifndef IDS_H\n"
                               "#define IDS_H\n"
                               "#include <inner.h>\n"
                               "#include <stddef.h> /* the C compiler's, not found */\n"
                               "#if !__has_include(\"inner.h\") || __has_include(<nothere.h>)\n"
                               "#error __has_include is wrong\n"
                               "#endif\n"
                               "typedef struct _REC { int x; } REC; // C only\n"
                               "#define MAKELONG(l, h) ((l) | ((h) << 16))\n"
                               "#pragma pack(1)\n"
                               "int f(const char *s, char c = 'x');\n"
                               "#if !defined(RC_INVOKED)\n"
                               "#error not seen by the resource compiler\n"
                               "#endif\n"
                               "#define ID_CLOSE ((USHORT)(ID_BASE + 4))\n"
                               "#endif\n");
    dir.write("include/inner.h", "#define ID_BASE 16\nextern int garbage @ ;\n");
    CompileOutput out = compileText(dir,
                                    "#include \"ids.h\"\n"
                                    "#include \"ids.h\" /* guarded: a second time is harmless */\n"
                                    "ACCELTABLE 1 BEGIN VK_F3, ID_CLOSE, VIRTUALKEY END\n",
                                    {dir.path() / "include"});
    EXPECT_EQ(commandOf(out), 20);
}

TEST(Preprocessor, CastsFromCHeadersNarrowLikeC) {
    ScratchDir dir;
    CompileOutput out = compileText(dir, "#define HWND_DESKTOP ((HWND)1)\n"
                                         "RCDATA 1 BEGIN (USHORT)-1, (BYTE)0x1234, (SHORT)0xFFFF,\n"
                                         "  (CHAR)0x80, (unsigned char)0x1FF, HWND_DESKTOP,\n"
                                         "  (ULONG)-1L END\n");
    Bytes expected = words({0xFFFF, 0x34, 0xFFFF, 0xFF80, 0xFF, 1});
    expected.insert(expected.end(), {0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(*find(out, RT_RCDATA, 1), expected);
}

// The platform's own declarations are what the programs' scripts include.
TEST(Preprocessor, PlatformHeadersAreDigested) {
    const std::filesystem::path platform = OS2RC_PLATFORM_INCLUDE;
    if (!std::filesystem::exists(platform / "os2.h")) {
        GTEST_SKIP() << "no platform headers at " << platform;
    }
    ScratchDir dir;
    CompileOutput out = compileText(dir,
                                    "#define INCL_WIN\n#include <os2.h>\n"
                                    "ACCELTABLE 1 BEGIN VK_F3, WM_COMMAND, VIRTUALKEY END\n",
                                    {platform});
    EXPECT_EQ(*find(out, RT_ACCELTABLE, 1), words({1, 850, AF_VIRTUALKEY, 0x22, 0x20}));
}

TEST(Preprocessor, IncludedResourceScriptsContributeStatements) {
    ScratchDir dir;
    dir.write("more.dlg", "#define FROM_DLG 3\nRCDATA 8 BEGIN FROM_DLG END\n");
    CompileOutput out = compileText(dir, "#include \"more.dlg\"\n"
                                         "ACCELTABLE 1 BEGIN \"a\", FROM_DLG END\n");
    EXPECT_EQ(*find(out, RT_RCDATA, 8), words({3}));
    EXPECT_EQ(commandOf(out), 3);
}

struct ConditionalCase {
    const char *name;
    const char *script;
    std::uint16_t command;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ConditionalCase &c, std::ostream *os) {
    *os << c.name;
}

class Conditionals : public ::testing::TestWithParam<ConditionalCase> {};

TEST_P(Conditionals, ChooseTheRightBranch) {
    ScratchDir dir;
    CompileOutput out =
        compileText(dir, std::string(GetParam().script) + "\nACCELTABLE 1 BEGIN \"a\", CMD END\n",
                    {}, {{"FROM_CLI", "7"}, {"FLAG", "1"}});
    EXPECT_EQ(commandOf(out), GetParam().command);
}

INSTANTIATE_TEST_SUITE_P(
    Branches, Conditionals,
    ::testing::Values(
        ConditionalCase{"Ifdef", "#define A\n#ifdef A\n#define CMD 1\n#else\n#define CMD 2\n#endif",
                        1},
        ConditionalCase{"Ifndef", "#ifndef A\n#define CMD 3\n#else\n#define CMD 4\n#endif", 3},
        ConditionalCase{
            "Undef", "#define A\n#undef A\n#ifdef A\n#define CMD 5\n#else\n#define CMD 6\n#endif",
            6},
        ConditionalCase{"NestedSkippedBranch",
                        "#ifdef NOPE\n#ifdef FLAG\n#define CMD 7\n#else\n#define CMD 8\n#endif\n"
                        "#bogus directive in skipped text\n#else\n#define CMD 9\n#endif",
                        9},
        ConditionalCase{"IfElifChain",
                        "#if FROM_CLI > 9\n#define CMD 10\n#elif defined(FLAG) && FROM_CLI == 7\n"
                        "#define CMD 11\n#elif 1\n#define CMD 12\n#endif",
                        11},
        ConditionalCase{
            "UnknownNamesAreZeroInIf",
            "#if UNKNOWN || (0 && 1 / 0)\n#define CMD 13\n#else\n#define CMD 14\n#endif", 14},
        ConditionalCase{"CommandLineValue", "#define CMD (FROM_CLI * 2)", 14},
        ConditionalCase{"RcInvokedIsDefined",
                        "#ifdef RC_INVOKED\n#define CMD 15\n#else\n#define CMD 16\n#endif", 15}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Preprocessor, CommentsSplicesAndLineEnds) {
    ScratchDir dir;
    // CR LF line ends, a comment in the middle of a statement, a spliced #define and a
    // DOS end-of-file mark after which nothing counts.
    CompileOutput out = compileText(dir, "// leading comment\r\n"
                                         "#define CMD \\\r\n"
                                         "    42\r\n"
                                         "ACCELTABLE /* the id: */ 1\r\n"
                                         "BEGIN /* multi\r\n"
                                         "line */ \"a\", // key\r\n"
                                         "    CMD\r\n"
                                         "END\r\n"
                                         "\x1a garbage after the end mark");
    EXPECT_EQ(commandOf(out), 42);
}

TEST(Preprocessor, MacrosNameFilesToo) {
    ScratchDir dir;
    dir.write("art/app.ico", tinyIcon('m'));
    CompileOutput out = compileText(dir, "#define APP_ICON \"art/app.ico\"\n"
                                         "#define ID_APP 10\n"
                                         "POINTER ID_APP APP_ICON\n");
    EXPECT_EQ(toString(*find(out, RT_POINTER, 10)), tinyIcon('m'));
}

TEST(Preprocessor, DependenciesListEveryFileRead) {
    ScratchDir dir;
    dir.write("a.h", "#include \"b.h\"\n");
    dir.write("b.h", "#define ID 1\n");
    dir.write("inc/c.rc", "ICON 2 \"app.ico\"\n");
    dir.write("app.ico", tinyIcon());
    dir.write("unused.h", "#define UNUSED 1\n");
    CompileOutput out = compileText(dir, "#include \"a.h\"\n"
                                         "#ifdef NOT_DEFINED\n#include \"unused.h\"\n#endif\n"
                                         "RCINCLUDE inc\\c.rc\n"
                                         "ICON ID app.ico\n");
    const auto &root = dir.path();
    EXPECT_EQ(out.dependencies,
              (std::vector<std::filesystem::path>{root / "main.rc", root / "a.h", root / "b.h",
                                                  root / "inc/c.rc", root / "app.ico"}));
}

} // namespace
} // namespace os2rc::test
