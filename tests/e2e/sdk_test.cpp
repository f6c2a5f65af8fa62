// A user's own PM program, built outside the tree as a user would: with the compiler wrapper
// os2-g++ and with the CMake package Os2Guest, each from a temporary folder, then run.
#include "actions.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A frame with an accelerator table from its resources: F3 gives command 20, which the program
// reports and ends on.
constexpr const char *kHelloSource = R"(#include <os2.h>
#include <cstdio>

static PFNWP pfnFrame;

static MRESULT EXPENTRY HelloFrame(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    if (msg == WM_COMMAND) {
        std::printf("command %u\n", SHORT1FROMMP(mp1));
        std::fflush(stdout);
        WinPostMsg(hwnd, WM_QUIT, 0, 0);
        return 0;
    }
    return pfnFrame(hwnd, msg, mp1, mp2);
}

int main() {
    HAB hab = WinInitialize(0);
    HMQ hmq = WinCreateMsgQueue(hab, 0);
    WinRegisterClass(hab, "Hello", WinDefWindowProc, 0, 0);
    ULONG fl = FCF_TITLEBAR | FCF_SIZEBORDER | FCF_ACCELTABLE;
    HWND hwndClient = NULLHANDLE;
    HWND hwndFrame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &fl, "Hello",
                                        "Hello from outside", 0, NULLHANDLE, 10, &hwndClient);
    if (hwndFrame == NULLHANDLE)
        return 2;
    pfnFrame = WinSubclassWindow(hwndFrame, HelloFrame);
    WinSetWindowPos(hwndFrame, HWND_TOP, 10, 10, 300, 200, SWP_SIZE | SWP_MOVE | SWP_SHOW |
                    SWP_ACTIVATE);
    std::printf("ready\n");
    std::fflush(stdout);
    QMSG qmsg;
    while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0))
        WinDispatchMsg(hab, &qmsg);
    WinDestroyWindow(hwndFrame);
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    return 0;
}
)";

constexpr const char *kHelloResources = R"(ACCELTABLE 10
BEGIN
    VK_F3, 20, VIRTUALKEY
END
)";

class SdkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/os2sdk-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        std::ofstream(dir_ + "/hello.cpp") << kHelloSource;
        std::ofstream(dir_ + "/hello.rc") << kHelloResources;
    }
    void TearDown() override { fs::remove_all(dir_); }

    int shell(const std::string &command) {
        return std::system(
            ("cd '" + dir_ + "' && " + command + " >" + dir_ + "/build.log 2>&1").c_str());
    }
    std::string log() {
        std::ifstream in(dir_ + "/build.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Runs the program and checks its window and its accelerator table.
    void runHello(const std::string &exe) {
        os2ctl::Session session;
        std::string error;
        ASSERT_TRUE(session.startServer(&error)) << error;
        os2ctl::RunOptions options;
        options.cwd = dir_;
        auto program = session.run(exe, {}, options);
        ASSERT_TRUE(program);
        ASSERT_EQ(program->readLine(30s), "ready") << program->standardError();
        auto frame = os2ctl::waitWindow(session, "Hello from outside", 20s);
        ASSERT_TRUE(frame);
        ASSERT_TRUE(session.waitIdle((*frame)["hwnd"].get<uint32_t>()));
        ASSERT_TRUE(os2ctl::pressKey(session, "F3"));
        EXPECT_EQ(program->readLine(20s), "command 20") << program->standardError();
        EXPECT_EQ(program->wait(20s), 0);
    }

    std::string dir_;
};

TEST_F(SdkTest, TheCompilerWrapperBuildsAProgramAnywhere) {
    std::string wrapper = os2ctl::Session::hostBinDir() + "/os2-g++";
    ASSERT_EQ(shell("'" + wrapper + "' -O1 -o hello.exe hello.cpp hello.rc"), 0) << log();
    runHello(dir_ + "/hello.exe");
    // Mistakes are told, not built around.
    EXPECT_NE(shell("'" + wrapper + "' -c hello.rc"), 0);
    EXPECT_NE(log().find("give it when linking"), std::string::npos) << log();
    std::ofstream(dir_ + "/bad.rc") << "ACCELTABLE 10\nBEGIN\n  VK_NOPE, 20\n";
    EXPECT_NE(shell("'" + wrapper + "' -o bad.exe hello.cpp bad.rc"), 0);
    EXPECT_FALSE(fs::exists(dir_ + "/bad.exe"));
}

TEST_F(SdkTest, TheCMakePackageBuildsAProgramOutsideTheTree) {
    std::ofstream(dir_ + "/CMakeLists.txt") << "cmake_minimum_required(VERSION 3.25)\n"
                                               "project(hello C CXX)\n"
                                               "find_package(Os2Guest REQUIRED)\n"
                                               "os2_guest_executable(hello hello.cpp)\n"
                                               "os2_add_resources(hello hello.rc)\n";
    std::string build = fs::path(OS2_GUEST_BIN_DIR).parent_path().string();
    ASSERT_EQ(shell("cmake -S . -B out -G Ninja -DCMAKE_PREFIX_PATH='" + build +
                    "' && cmake --build out"),
              0)
        << log();
    runHello(dir_ + "/out/hello.exe");
}

} // namespace
