// The os2rc program itself: its C output compiled for the i386 guest, its depfile, its errors.
#include "RcTestSupport.hpp"

#include <gmock/gmock.h>

#include <array>
#include <cstdio>
#include <sys/wait.h>

namespace os2rc::test {
namespace {

struct RunResult {
    int exitCode = -1;
    std::string output; // standard output and standard error together
};

RunResult run(const std::string &command) {
    RunResult result;
    FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        return result;
    }
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        result.output.append(buffer.data(), n);
    }
    int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// GCC 12 at -O3 reports a bogus -Wrestrict overlap inside std::string's concatenation with a short
// literal here (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
std::string quoted(const std::filesystem::path &path) {
    return "'" + path.string() + "'";
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::string readText(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string hexLine(unsigned type, unsigned id, const std::string &bytes) {
    std::string line = std::to_string(type) + " " + std::to_string(id) + " " +
                       std::to_string(bytes.size()) + " aligned";
    for (unsigned char c : bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", c);
        line += hex;
    }
    return line + "\n";
}

class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (run(std::string(OS2RC_C_COMPILER) + " -m32 -x c -c -o /dev/null /dev/null").exitCode !=
            0) {
            GTEST_SKIP() << "no i386 C compiler (install gcc-multilib)";
        }
    }

    RunResult os2rc(const std::string &arguments) {
        return run(std::string(OS2RC_EXECUTABLE) + " " + arguments);
    }

    // Compiles the generated source for the guest with the dump program and runs it.
    RunResult dump(const std::filesystem::path &generated) {
        const std::string cc =
            std::string(OS2RC_C_COMPILER) + " -m32 -std=c11 -Wall -Wextra -Werror";
        std::filesystem::path object = dir.path() / "resources.o";
        std::filesystem::path program = dir.path() / "dump";
        // Built as for a DLL, whose symbols are hidden unless marked otherwise.
        RunResult compiled = run(cc + " -fPIC -fvisibility=hidden -c " + quoted(generated) +
                                 " -o " + quoted(object));
        if (compiled.exitCode != 0) {
            ADD_FAILURE() << "the generated C does not compile for i386:\n" << compiled.output;
            return compiled;
        }
        RunResult symbols = run("readelf -sW " + quoted(object));
        EXPECT_THAT(symbols.output,
                    ::testing::ContainsRegex("OBJECT +GLOBAL +DEFAULT +[0-9]+ os2_resource_table"))
            << "the loader finds the table only if it is exported";
        EXPECT_THAT(symbols.output,
                    ::testing::Not(::testing::ContainsRegex("GLOBAL.*os2_resource_[0-9]")))
            << "the data arrays stay private to the module";
        RunResult linked = run(cc + " " + quoted(OS2RC_DUMP_SOURCE) + " " + quoted(object) +
                               " -o " + quoted(program));
        if (linked.exitCode != 0) {
            ADD_FAILURE() << "linking the dump program failed:\n" << linked.output;
            return linked;
        }
        return run(quoted(program));
    }

    ScratchDir dir;
};

TEST_F(EndToEnd, GuestSeesTheTableThatWasAskedFor) {
    const std::string icon = "BA" + std::string(12, '\x01') + "CI" + std::string(23, '\xEE');
    dir.write("art/app.ico", icon);
    dir.write("include/ids.h", "#define ID_WINDOW 10\n#define CMD_CLOSE 20\nint f(void);\n");
    std::filesystem::path script =
        dir.write("app.rc", "#include <ids.h>\n"
                            "POINTER ID_WINDOW art\\app.ico\n"
                            "CODEPAGE 437\n"
                            "ACCELTABLE ID_WINDOW BEGIN VK_F3, CMD_CLOSE, VIRTUALKEY END\n"
                            "STRINGTABLE BEGIN 1, \"OK\" END\n"
                            "RCDATA 3 BEGIN EXTRA END\n");
    std::filesystem::path generated = dir.path() / "out" / "app.rc.c";
    std::filesystem::create_directories(generated.parent_path());
    std::filesystem::path depfile = dir.path() / "out" / "app.rc.c.d";
    // Options before the script must not swallow it.
    RunResult compiled =
        os2rc("-I " + quoted(dir.path() / "include") + " -DEXTRA=0x1234 " + quoted(script) +
              " -o " + quoted(generated) + " --depfile " + quoted(depfile));
    ASSERT_EQ(compiled.exitCode, 0) << compiled.output;
    EXPECT_EQ(compiled.output, "");

    std::string strings = std::string("\xB5\x01", 2) + "\x01" + std::string(1, '\0') + "\x03OK" +
                          std::string(1, '\0');
    for (int slot = 2; slot < 16; ++slot) {
        strings += std::string("\x01\x00", 2);
    }
    const std::string expected =
        "ulong 4 pointer 4\n"
        "magic 5232534F count 4\n" +
        hexLine(1, 10, icon) + hexLine(5, 1, strings) +
        hexLine(8, 10, std::string("\x01\x00\xB5\x01\x02\x00\x22\x00\x14\x00", 10)) +
        hexLine(9, 3, "\x34\x12");
    RunResult dumped = dump(generated);
    ASSERT_EQ(dumped.exitCode, 0) << dumped.output;
    EXPECT_EQ(dumped.output, expected);

    const auto root = dir.path().string();
    EXPECT_EQ(readText(depfile), root + "/out/app.rc.c: \\\n  " + root + "/app.rc \\\n  " + root +
                                     "/include/ids.h \\\n  " + root + "/art/app.ico\n");
}

TEST_F(EndToEnd, EmptyScriptGivesAnEmptyTable) {
    std::filesystem::path script = dir.write("empty.rc", "/* nothing yet */\n");
    std::filesystem::path generated = dir.path() / "empty.c";
    ASSERT_EQ(os2rc(quoted(script) + " -o " + quoted(generated)).exitCode, 0);
    RunResult dumped = dump(generated);
    EXPECT_EQ(dumped.output, "ulong 4 pointer 4\nmagic 5232534F count 0\n");
}

TEST_F(EndToEnd, FailureReportsAndLeavesNoOutput) {
    std::filesystem::path script =
        dir.write("bad.rc", "RCDATA 1 BEGIN 1 END\nPOINTER 2 gone.ico\n");
    std::filesystem::path generated = dir.write("bad.c", "/* stale output of an earlier run */");
    RunResult failed = os2rc(quoted(script) + " -o " + quoted(generated));
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.output, script.string() + ":2: error: cannot find file 'gone.ico'\n");
    EXPECT_FALSE(std::filesystem::exists(generated));
}

TEST_F(EndToEnd, UnwritableOutputIsAnError) {
    std::filesystem::path script = dir.write("ok.rc", "RCDATA 1 BEGIN 1 END\n");
    RunResult failed = os2rc(quoted(script) + " -o " + quoted(dir.path() / "no/such/dir/out.c"));
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_THAT(failed.output, ::testing::StartsWith("os2rc: error: cannot create"));
}

TEST_F(EndToEnd, MissingArgumentsAreUsageErrors) {
    RunResult failed = os2rc("");
    EXPECT_NE(failed.exitCode, 0);
    EXPECT_THAT(failed.output, ::testing::HasSubstr("input is required"));
}

} // namespace
} // namespace os2rc::test
