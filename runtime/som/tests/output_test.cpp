// Formatted output through the character routine, trace lines, and the default error routine.
#include "hooks.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using somtest::OutputCapture;
using somtest::TraceLevel;

TEST(Printf, SendsEveryCharacterThroughTheOutputRoutine) {
    OutputCapture out;
    const char *expected = "\"orvintal.c\": 120:\tIn Orvintal:Agent_wpDroppedOnObject \n";
    EXPECT_EQ(somPrintf("\"%s\": %d:\tIn %s:%s \n", "orvintal.c", 120, "Orvintal",
                        "Agent_wpDroppedOnObject"),
              static_cast<int>(std::string(expected).size()));
    EXPECT_EQ(out.text(), expected);

    out.clear();
    std::string big(3000, 'x');
    EXPECT_EQ(somPrintf("%s|%u", big.c_str(), 7u), 3002);
    EXPECT_EQ(out.text(), big + "|7");

    out.clear();
    EXPECT_EQ(somLPrintf(2, "%s\n", "nested"), 7);
    EXPECT_EQ(out.text(), "    nested\n");
}

int accepted;
int SOMLINK acceptFive(char) {
    return ++accepted <= 5 ? 1 : 0;
}

TEST(Printf, StopsWhereTheOutputRoutineFails) {
    somTD_SOMOutCharRoutine *saved = SOMOutCharRoutine;
    accepted = 0;
    SOMOutCharRoutine = &acceptFive;
    int written = somPrintf("abcdefgh");
    SOMOutCharRoutine = saved;
    EXPECT_EQ(written, 5);
    EXPECT_EQ(accepted, 6); // the refused character was the last one offered
}

TEST(Trace, MethodDebugAboveZeroAndRuntimeMethodsFromTwo) {
    ASSERT_NE(somEnvironmentNew(), nullptr);
    struct Row {
        int level;
        bool own;
        bool runtime;
    };
    const Row rows[] = {
        {0, false, false}, {-3, false, false}, {1, true, false}, {2, true, false}, {3, true, true}};
    for (const Row &row : rows) {
        OutputCapture out;
        {
            TraceLevel level(row.level);
            SOMMethodDebug("Orvintal", "Agent_wpDraggedOverObject");
            _somGetName(SOMClassClassData.classObject);
        }
        const std::string &text = out.text();
        EXPECT_EQ(text.rfind("\"" __FILE__ "\": ", 0) == 0, row.own) << row.level << text;
        EXPECT_EQ(text.find(":\tIn Orvintal:Agent_wpDraggedOverObject \n") != std::string::npos,
                  row.own)
            << row.level << text;
        EXPECT_EQ(text.find("\"objects.cpp\": ") != std::string::npos, row.runtime) << text;
        EXPECT_EQ(text.find(":\tIn SOMClass:somGetName \n") != std::string::npos, row.runtime)
            << text;
    }
}

int SOMLINK upperToStderr(char c) {
    std::fputc(std::toupper(static_cast<unsigned char>(c)), stderr);
    return 1;
}

TEST(ErrorDefault, FatalCodesEndTheProcessWithALine) {
    for (int code : {SOMERROR_BadVersion, SOMERROR_CouldNotStartup, SOMERROR_NoParentClass,
                     SOMERROR_NoMetaClass, 9}) {
        std::string line = "SOM fatal error " + std::to_string(code) + " in orvintal.c line 42\n";
        EXPECT_EXIT(SOMError(code, "orvintal.c", 42), ::testing::ExitedWithCode(1), "^" + line)
            << code;
    }
}

TEST(ErrorDefault, TheFatalLineGoesThroughTheOutputRoutine) {
    EXPECT_EXIT(
        {
            SOMOutCharRoutine = &upperToStderr;
            SOMError(SOMERROR_CouldNotStartup, "orvintal.c", 7);
        },
        ::testing::ExitedWithCode(1), "SOM FATAL ERROR 20149 IN ORVINTAL.C LINE 7");
}

TEST(ErrorDefault, WarningsPrintAndReturn) {
    EXPECT_EXIT(
        {
            SOMError(SOMWARN_BadVersion, "shell.c", 9);
            std::fputs("went on\n", stderr);
            std::fflush(stderr);
            _exit(3);
        },
        ::testing::ExitedWithCode(3), "^SOM warning 20071 in shell.c line 9\nwent on\n");
}

TEST(ErrorDefault, FatalEndFlushesWhatTheProgramHadBuffered) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        std::fputs("buffered before the error", stdout); // a pipe: fully buffered
        SOMError(SOMERROR_NoMetaClass, "orvintal.c", 1);
        _exit(99); // not reached
    }
    close(fds[1]);
    std::string got;
    char chunk[256];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0)
        got.append(chunk, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(got, "buffered before the error");
}

} // namespace
