// Icons and pointers: files read by the runtime, decoded by the server, owned by their process.
#include "harness.h"

#include "wire.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using e2e::PmProbe;
using e2e::SessionTest;
namespace fs = std::filesystem;

namespace {

std::string first(const std::string &answer) {
    return answer.substr(0, answer.find(' '));
}

const char *kTestData = "../shared/testdata";

std::string testData() {
    for (fs::path p = OS2_TEST_SOURCE_DIR; !p.empty() && p != p.root_path(); p = p.parent_path())
        if (fs::exists(p / kTestData))
            return fs::canonical(p / kTestData).string();
    return "";
}

} // namespace

TEST_F(SessionTest, FileIconsLoadAndBadFilesGiveNoHandle) {
    std::string dir = session.dir() + "/icons";
    fs::create_directories(dir + "/x.ico");
    std::ofstream(dir + "/junk.ico") << "this is not an icon";
    std::ofstream(dir + "/empty.ico");
    std::string data = testData();
    if (!data.empty())
        fs::copy_file(data + "/os2-icons/drive.ico", dir + "/DRIVE.ICO");
    os2ctl::RunOptions in;
    in.cwd = dir;
    PmProbe p(session, in);
    ASSERT_TRUE(p.ready());
    for (const char *bad : {"junk.ico", "empty.ico", "x.ico", "missing.ico"})
        EXPECT_EQ(first(p.ask(std::string("fileicon ") + bad)), "0") << bad;
    std::string question = p.ask("syspointer 12");
    EXPECT_NE(question, "0");
    EXPECT_EQ(p.ask("syspointer 12"), question) << "one handle for the system's pointer";
    if (data.empty()) {
        GTEST_SKIP() << "../shared/testdata is absent; the real-icon case was not run";
    }
    auto loaded = e2e::words(p.ask("fileicon drive.ico")); // found whatever its case
    ASSERT_NE(loaded[0], "0");
    // Handed over without a wait, the icon is there for the very next request about it.
    EXPECT_EQ(loaded.at(3), "1");
    auto holdings = session.control(os2wire::kOpCtlHoldings);
    ASSERT_TRUE(holdings);
    bool listed = false;
    for (const auto &ptr : (*holdings)["pointers"])
        if (std::to_string(ptr["hptr"].get<unsigned>()) == loaded[0]) {
            listed = true;
            EXPECT_EQ(ptr["pid"], p.program().pid());
            EXPECT_NE(ptr["source"].get<std::string>().find("DRIVE.ICO"), std::string::npos);
            EXPECT_EQ(ptr["width"], 40) << "the form made for a 1024x768 display";
        }
    EXPECT_TRUE(listed);
    EXPECT_EQ(p.ask("freeicon " + loaded[0]), "1");
    EXPECT_EQ(p.ask("freeicon " + loaded[0]), "0");
}

// Icons a thread hands over wait no answer and may travel with later frames; a thread that ends
// right after loading them, while the process's other thread says nothing to the server, still
// leaves every one of them with the server.
TEST_F(SessionTest, IconsOfAThreadThatEndsReachTheServer) {
    std::string data = testData();
    if (data.empty())
        GTEST_SKIP() << "../shared/testdata is absent";
    std::string dir = session.dir() + "/icons";
    fs::create_directories(dir);
    fs::copy_file(data + "/os2-icons/drive.ico", dir + "/DRIVE.ICO");
    os2ctl::RunOptions in;
    in.cwd = dir;
    PmProbe p(session, in);
    ASSERT_TRUE(p.ready());
    // The main thread sleeps for 60 s after it has said the handles.
    auto handles = e2e::words(p.ask("iconthread DRIVE.ICO 5 60000"));
    ASSERT_EQ(handles.size(), 5u);
    size_t listed = 0;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         listed < handles.size() && std::chrono::steady_clock::now() < deadline;) {
        auto holdings = session.control(os2wire::kOpCtlHoldings);
        ASSERT_TRUE(holdings);
        listed = 0;
        for (const auto &ptr : (*holdings)["pointers"])
            for (const std::string &h : handles)
                listed += std::to_string(ptr["hptr"].get<unsigned>()) == h;
        if (listed < handles.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(listed, handles.size());
}
