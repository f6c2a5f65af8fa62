// A thread's round trips to the server: a thread that looks for its answer before it sleeps
// still hears at once that the server is gone.
#include "harness.h"

#include <csignal>
#include <fstream>
#include <iterator>

using e2e::PmProbe;
using e2e::SessionTest;

namespace {

// The pid of the session's server, from its lock file, once it is surely that server.
int serverPid(const std::string &session) {
    std::ifstream lock(session + "/server.lock");
    int pid = 0;
    if (!(lock >> pid) || pid <= 0)
        return 0;
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    return args.find(session) != std::string::npos ? pid : 0;
}

} // namespace

TEST_F(SessionTest, ServerDyingWhileAThreadSpinsForItsAnswerEndsTheWait) {
    os2ctl::RunOptions spinning;
    spinning.env["OS2_SPIN"] = "1"; // spin whatever the machine's load
    PmProbe probe(session, spinning);
    ASSERT_TRUE(probe.ready());
    ASSERT_NE(probe.window("desktop"), "0");
    ASSERT_EQ(probe.ask("asktop"), "asking");
    int pid = serverPid(session.dir());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    std::string said = probe.read();
    EXPECT_EQ(said.rfind("unanswered after ", 0), 0u) << said;
}
