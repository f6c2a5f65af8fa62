// The process's id is read once and is right again in the child of a fork.
#include "core/process.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

TEST(ProcessId, CachedAndRightAfterAFork) {
    const uint32_t parent = os2::process::pid();
    EXPECT_EQ(parent, static_cast<uint32_t>(getpid()));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A grandchild too: every fork gives its child its own id.
        bool right =
            os2::process::pid() == static_cast<uint32_t>(getpid()) && os2::process::pid() != parent;
        pid_t grandchild = fork();
        if (grandchild == 0)
            _exit(os2::process::pid() == static_cast<uint32_t>(getpid()) ? 0 : 1);
        int status = 0;
        right = right && grandchild > 0 && waitpid(grandchild, &status, 0) == grandchild &&
                WIFEXITED(status) && WEXITSTATUS(status) == 0;
        _exit(right ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(os2::process::pid(), parent);
}
