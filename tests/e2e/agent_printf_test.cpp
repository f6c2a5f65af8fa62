// The agent library's debug print queue client against the real queue viewer: agentprintf.exe
// links agent/printf.cpp (the library's own printf) and queueview.exe reads "\QUEUES\PRINTF32".
#include "harness.h"

#include "wire.h"

#include <ctime>
#include <thread>

using e2e::SessionTest;

namespace {

std::string hex(const std::string &text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// One element as the viewer shows it with --lengths: "HH:MM:SS pid NNNN len N MARK text".
struct Element {
    int secondOfDay = -1;
    int pid = -1;
    long length = 0;
    bool bell = false;
    std::string text;
    bool parsed = false;
};

Element parse(const std::string &line) {
    Element e;
    int h, m, s, consumed = 0;
    long pid, length;
    char mark[8];
    if (std::sscanf(line.c_str(), "%2d:%2d:%2d pid %ld len %ld %7s %n", &h, &m, &s, &pid, &length,
                    mark, &consumed) < 6)
        return e;
    // %n skipped the blank after the mark; an empty line has none to skip, so find it ourselves.
    size_t at = line.find(std::string(" ") + mark, line.find(" len "));
    if (at == std::string::npos)
        return e;
    at += 1 + std::strlen(mark);
    e.text = at < line.size() ? line.substr(at + 1) : "";
    e.secondOfDay = h * 3600 + m * 60 + s;
    e.pid = static_cast<int>(pid);
    e.length = length;
    e.bell = std::string(mark) == "BEL";
    e.parsed = std::string(mark) == "BEL" || std::string(mark) == "-";
    return e;
}

int nowSecondOfDay() {
    time_t t = std::time(nullptr);
    struct tm local {};
    localtime_r(&t, &local);
    return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

class Viewer {
  public:
    explicit Viewer(os2ctl::Session &s)
        : program_(s.run(e2e::guestExe("queueview.exe"), {"--lengths"})) {
        auto banner = program_->readLine(std::chrono::seconds(20));
        ready_ = banner && banner->find("reading \\QUEUES\\PRINTF32") != std::string::npos;
    }
    bool ready() const { return ready_; }
    // The next element, or an unparsed one when none comes in time.
    Element next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto line = program_->readLine(timeout);
        if (!line)
            return Element{};
        Element e = parse(*line);
        EXPECT_TRUE(e.parsed) << "viewer line \"" << *line << "\"";
        return e;
    }
    // True when nothing arrives for a while.
    bool quiet(std::chrono::milliseconds span = std::chrono::milliseconds(300)) {
        auto line = program_->readLine(span);
        EXPECT_FALSE(line) << "unexpected viewer line \"" << line.value_or("") << "\"";
        return !line;
    }
    os2ctl::Program &program() { return *program_; }

  private:
    std::unique_ptr<os2ctl::Program> program_;
    bool ready_ = false;
};

class PrintProbe {
  public:
    PrintProbe(os2ctl::Session &s, const std::string &faults = "") {
        os2ctl::RunOptions options;
        if (!faults.empty())
            options.env["OS2_FAULTS"] = faults;
        program_ = s.run(e2e::guestExe("agentprintf.exe"), {}, options);
    }
    std::string ask(const std::string &command) {
        if (!program_->writeLine(command))
            return "dead";
        return program_->readLine(std::chrono::seconds(20)).value_or("timeout");
    }
    // printf("%s", text) on the probe's main thread (or its second thread); the result.
    std::string print(const std::string &text) { return ask("p " + hex(text)); }
    std::string printOnWorker(const std::string &text) { return ask("w " + hex(text)); }
    int pid() const { return program_->pid(); }

  private:
    std::unique_ptr<os2ctl::Program> program_;
};

class AgentPrintfTest : public SessionTest {};

// ---- Lines as the viewer receives them ----

struct Expected {
    std::string text;
    long length;
};

struct LineCase {
    const char *name;
    std::string input;
    std::string result;
    std::vector<Expected> elements;
};

void PrintTo(const LineCase &c, std::ostream *os) {
    *os << c.name;
}

std::string repeat(char first, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += static_cast<char>(first + i % 26);
    return out;
}

std::vector<LineCase> lineCases() {
    std::string long300 = repeat('a', 300);
    return {
        {"PlainLine", "abc\n", "4", {{"abc", 4}}},
        {"BellMakesTheLengthNegative", "\ax\n", "3", {{"x", -2}}},
        {"BellAnywhereInTheLine", "ab\acd\n", "6", {{"abcd", -5}}},
        {"EmptyLine", "\n", "1", {{"", 1}}},
        {"TabFromColumnOneToFive", "a\tb\n", "4", {{"a    b", 7}}},
        {"TabFromColumnFiveToTen", "abcde\tf\n", "8", {{"abcde     f", 12}}},
        {"TabKeepsWhatCarriageReturnLeft", "abcdefg\r\tX\n", "11", {{"abcdeXg", 8}}},
        {"BackspaceAtColumnZeroStays", "\bX\n", "3", {{"X", 2}}},
        {"BackspacesOverwrite", "abc\b\bX\n", "7", {{"aXc", 4}}},
        {"CarriageReturnOverwrites", "ab\rX\n", "5", {{"Xb", 3}}},
        {"VerticalTabIsIgnored", "a\vb\n", "4", {{"ab", 3}}},
        {"FormFeedEndsTheLine", "a\fb\n", "4", {{"a", 2}, {"b", 2}}},
        {"HundredAndOneCharactersGoAtOnce",
         repeat('a', 101) + "Z\n",
         "103",
         {{repeat('a', 101), 102}, {"Z", 2}}},
        {"OnlyTheFirst250CharactersCount",
         long300,
         "250",
         {{long300.substr(0, 101), 102}, {long300.substr(101, 101), 102}}},
    };
}

class Lines : public AgentPrintfTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(Lines, ReachTheViewerAsElements) {
    Viewer viewer(session);
    ASSERT_TRUE(viewer.ready());
    PrintProbe probe(session);
    const LineCase &c = GetParam();
    int before = nowSecondOfDay();
    EXPECT_EQ(probe.print(c.input), c.result);
    for (const Expected &want : c.elements) {
        Element got = viewer.next();
        ASSERT_TRUE(got.parsed) << "expected \"" << want.text << "\"";
        EXPECT_EQ(got.text, want.text);
        EXPECT_EQ(got.length, want.length);
        EXPECT_EQ(got.bell, want.length < 0);
        EXPECT_EQ(got.pid, probe.pid()) << "the writer's process";
        int after = nowSecondOfDay();
        EXPECT_TRUE(got.secondOfDay >= before - 1 && got.secondOfDay <= after + 1)
            << "sent at " << got.secondOfDay << ", between " << before << " and " << after;
    }
    EXPECT_TRUE(viewer.quiet());
    if (c.input.size() > 250) {
        // The 48 characters after the two full lines are pending; the rest was dropped.
        EXPECT_EQ(probe.print("\n"), "1");
        Element rest = viewer.next();
        EXPECT_EQ(rest.text, c.input.substr(202, 48));
    }
}

INSTANTIATE_TEST_SUITE_P(AgentPrintf, Lines, ::testing::ValuesIn(lineCases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(AgentPrintfTest, CallsOfOneThreadJoinAndThreadsKeepTheirOwnLines) {
    Viewer viewer(session);
    ASSERT_TRUE(viewer.ready());
    PrintProbe probe(session);
    EXPECT_EQ(probe.print("abc"), "3");
    EXPECT_TRUE(viewer.quiet()) << "a line without its end stays pending";
    EXPECT_EQ(probe.print("def\n"), "4");
    EXPECT_EQ(viewer.next().text, "abcdef");

    EXPECT_EQ(probe.print("main"), "4");
    EXPECT_EQ(probe.printOnWorker("second"), "6");
    EXPECT_EQ(probe.printOnWorker(" thread\n"), "8");
    EXPECT_EQ(viewer.next().text, "second thread");
    EXPECT_EQ(probe.print(" thread\n"), "8");
    EXPECT_EQ(viewer.next().text, "main thread");
}

TEST_F(AgentPrintfTest, ThreadsAbove54AreNotServed) {
    Viewer viewer(session);
    ASSERT_TRUE(viewer.ready());
    PrintProbe probe(session);
    std::string answer = probe.ask("high " + hex("lost\n"));
    auto w = e2e::words(answer);
    ASSERT_EQ(w.size(), 2u) << answer;
    EXPECT_EQ(w[0], "55");
    EXPECT_EQ(w[1], "0");
    EXPECT_TRUE(viewer.quiet());
}

TEST_F(AgentPrintfTest, FormatterFailureKeepsNothing) {
    Viewer viewer(session);
    ASSERT_TRUE(viewer.ready());
    PrintProbe probe(session);
    EXPECT_EQ(probe.ask("badformat"), "-1001") << "the formatter's -1, minus 1000";
    EXPECT_EQ(probe.print("\n"), "1");
    EXPECT_EQ(viewer.next().text, "") << "no character of the failed call was kept";
}

TEST_F(AgentPrintfTest, WithoutViewerNothingIsKeptForALaterOne) {
    PrintProbe probe(session);
    EXPECT_EQ(probe.print("abc"), "0");
    EXPECT_EQ(probe.print("\adef\n"), "0");
    EXPECT_EQ(probe.print("ghi"), "0");
    Viewer viewer(session);
    ASSERT_TRUE(viewer.ready());
    EXPECT_EQ(probe.print("x\n"), "2");
    Element e = viewer.next();
    EXPECT_EQ(e.text, "x");
    EXPECT_EQ(e.length, 2) << "no bell carried over";

    // A viewer that goes away is noticed at the next call.
    ASSERT_TRUE(
        session.run(e2e::guestExe("queueview.exe"), {"quit"})->wait(std::chrono::seconds(20)) == 0);
    EXPECT_EQ(viewer.program().wait(std::chrono::seconds(20)), 0);
    EXPECT_EQ(probe.print("y\n"), "0");
}

// ---- Failures through fault injection ----

// Unnamed shared objects that the process holds.
int unnamedHeldBy(os2ctl::Session &s, int pid) {
    auto holdings = s.control(os2wire::kOpCtlHoldings);
    int count = 0;
    if (holdings)
        for (const auto &o : (*holdings)["shared_memory"])
            if (o["name"] == "" && o["holders"].contains(std::to_string(pid)))
                ++count;
    return count;
}

struct FaultCase {
    const char *name;
    std::string faults;
    std::string result;
    // What arrives at the viewer right away, and after a following "\n".
    std::vector<std::string> atOnce;
    std::vector<std::string> afterNewline;
    int stillHeld = 0; // data blocks the probe still holds after the call
};

void PrintTo(const FaultCase &c, std::ostream *os) {
    *os << c.name << " " << c.faults;
}

std::vector<FaultCase> faultCases() {
    return {
        {"QueueOpenFailsOtherwise", "DosOpenQueue@1=87", "-1", {}, {""}},
        {"NoInformationBlocks", "DosGetInfoBlocks@1=87", "-1", {}, {""}},
        {"NoMemoryForTheLine", "malloc@1", "-1", {}, {""}},
        {"NoSharedMemory", "DosAllocSharedMem@1=8", "-2", {}, {"abc"}},
        {"GiveFails", "DosGiveSharedMem@1=87", "-3", {}, {"abc"}},
        {"WriteFails", "DosWriteQueue@1=334", "-4", {}, {"abc"}},
        // The element went out, but the line is not begun anew: it goes out once more.
        {"FreeFails", "DosFreeMem@1=5", "-5", {"abc"}, {"abc"}, 1},
    };
}

class Faults : public AgentPrintfTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, ReturnTheirCodeAndDropTheRestOfTheText) {
    Viewer viewer(session);
    ASSERT_TRUE(viewer.ready());
    const FaultCase &c = GetParam();
    PrintProbe probe(session, c.faults);
    EXPECT_EQ(probe.print("abc\ndef\n"), c.result);
    for (const std::string &text : c.atOnce)
        EXPECT_EQ(viewer.next().text, text);
    EXPECT_TRUE(viewer.quiet());
    EXPECT_EQ(unnamedHeldBy(session, probe.pid()), c.stillHeld)
        << "a block not handed over is freed; only a failed free leaves its access";

    EXPECT_EQ(probe.print("\n"), "1");
    for (const std::string &text : c.afterNewline)
        EXPECT_EQ(viewer.next().text, text);
    EXPECT_TRUE(viewer.quiet()) << "\"def\" was dropped with the failed call";
}

INSTANTIATE_TEST_SUITE_P(AgentPrintf, Faults, ::testing::ValuesIn(faultCases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(AgentPrintfTest, ViewerRefusesBadElementsAndEndsOnSigterm) {
    Viewer viewer(session);
    ASSERT_TRUE(viewer.ready());
    e2e::Probe writer(session);
    auto opened = writer.ask("queue-open \\QUEUES\\PRINTF32");
    ASSERT_EQ(opened.size(), 3u);
    ASSERT_EQ(opened[0], "0");
    const std::string queue = opened[1], owner = opened[2];
    EXPECT_EQ(owner, std::to_string(viewer.program().pid()));
    auto badLine = [&] {
        auto line = viewer.program().readLine(std::chrono::seconds(10));
        return line ? line->substr(line->find(" - ") + 3) : std::string("none");
    };
    EXPECT_EQ(writer.rc("queue-write " + queue + " 1 5 0 0"), 0u);
    EXPECT_EQ(badLine(), "<bad element: no data block>");
    EXPECT_EQ(writer.rc("queue-write " + queue + " 1 5 0x1234 0"), 0u);
    EXPECT_EQ(badLine(), "<bad element: no memory at the data address>");
    auto block = writer.ask("alloc 16 0x212");
    ASSERT_EQ(block.size(), 2u);
    ASSERT_EQ(writer.rc("write " + block[1] + " abcdef"), 0u);
    ASSERT_EQ(writer.rc("give " + block[1] + " " + owner + " 1"), 0u);
    EXPECT_EQ(writer.rc("queue-write " + queue + " 1 4 " + block[1] + " 0"), 0u);
    EXPECT_EQ(badLine(), "<bad element: line not terminated at its length>");
    EXPECT_EQ(writer.rc("queue-write " + queue + " 1 100000 " + block[1] + " 0"), 0u);
    EXPECT_EQ(badLine(), "<bad element: data length 100000 out of range>");

    // The viewer goes on serving.
    PrintProbe probe(session);
    EXPECT_EQ(probe.print("\x1b[2Jok\n"), "7");
    EXPECT_EQ(viewer.next().text, "^[[2Jok") << "control characters are shown, not obeyed";

    // A second viewer cannot take the queue.
    auto second = session.run(e2e::guestExe("queueview.exe"), {});
    EXPECT_EQ(second->wait(std::chrono::seconds(20)), 1);
    EXPECT_NE(second->standardError().find("another viewer"), std::string::npos);

    viewer.program().kill(SIGTERM);
    EXPECT_EQ(viewer.program().wait(std::chrono::seconds(20)), 0);
}

} // namespace
