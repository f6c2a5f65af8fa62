// A thread's round trips to the server: a thread that looks for its answer before it sleeps
// still hears at once that the server is gone.
#include "harness.h"

#include <csignal>
#include <fstream>
#include <iterator>

using e2e::PmProbe;
using e2e::serverPid;
using e2e::SessionTest;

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
