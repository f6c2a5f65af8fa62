// The shared communication layer between two processes: the communication block, the shared
// heap and the message reporter, run by the probes shapp.exe (the program's role and box title)
// and shagent.exe (the agent's).
#include "harness.h"

#include "wire.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>

using e2e::SessionTest;

namespace {

constexpr const char *kProgramTitle = "PM/WPS Drag/Drop Sample Program";
constexpr const char *kAgentTitle = "Vaskelor DragAgent object";
constexpr const char *kHeapName = "\\SHAREMEM\\HULMARSK\\VASKELOR\\HEAP.MEM";
constexpr const char *kCommName = "\\SHAREMEM\\HULMARSK\\VASKELOR\\COMMDATA.MEM";
constexpr unsigned long kWmCommand = 0x0020;

enum class Role { Program, Agent };

void PrintTo(Role role, std::ostream *os) {
    *os << (role == Role::Program ? "Program" : "Agent");
}

const char *titleOf(Role role) {
    return role == Role::Program ? kProgramTitle : kAgentTitle;
}

unsigned long number(const std::string &word) {
    return std::strtoul(word.c_str(), nullptr, 10);
}

// One probe process in a role.
class Probe {
  public:
    Probe(os2ctl::Session &s, Role role, const os2ctl::RunOptions &options = {},
          const std::vector<std::string> &args = {})
        : role_(role),
          program_(s.run(e2e::guestExe(role == Role::Program ? "shapp.exe" : "shagent.exe"), args,
                         options)) {}
    // Waits for the probe's first line.
    bool ready() { return readyLine().rfind("ready", 0) == 0; }
    const std::string &readyLine() {
        if (readyLine_.empty())
            readyLine_ = program_ ? program_->readLine(std::chrono::seconds(20)).value_or("timeout")
                                  : "dead";
        return readyLine_;
    }
    Role role() const { return role_; }
    const char *title() const { return titleOf(role_); }
    int pid() const { return program_ ? program_->pid() : -1; }
    os2ctl::Program &program() { return *program_; }

    void send(const std::string &command) { program_->writeLine(command); }
    std::string answer(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return program_->readLine(timeout).value_or("timeout");
    }
    // True once the first line is there; waits a little for it.
    bool poll() {
        if (readyLine_.empty() && program_)
            if (auto line = program_->readLine(std::chrono::milliseconds(20)))
                readyLine_ = *line;
        return !readyLine_.empty();
    }
    std::string ask(const std::string &command) {
        send(command);
        return answer();
    }

  private:
    Role role_;
    std::unique_ptr<os2ctl::Program> program_;
    std::string readyLine_;
};

// Who holds a named shared object: pid → count; nullopt when the object does not exist.
std::optional<std::map<int, int>> holdersOf(os2ctl::Session &s, const std::string &name) {
    auto holdings = s.control(os2wire::kOpCtlHoldings);
    if (!holdings)
        return std::nullopt;
    for (const auto &o : (*holdings)["shared_memory"]) {
        if (o["name"] != name)
            continue;
        std::map<int, int> out;
        for (const auto &[pid, count] : o["holders"].items())
            out[std::stoi(pid)] = count.get<int>();
        return out;
    }
    return std::nullopt;
}

nlohmann::json objectNamed(os2ctl::Session &s, const std::string &name) {
    auto holdings = s.control(os2wire::kOpCtlHoldings);
    if (holdings)
        for (const auto &o : (*holdings)["shared_memory"])
            if (o["name"] == name)
                return o;
    return nullptr;
}

class SharedTest : public SessionTest {
  protected:
    // The message boxes shown so far, in order.
    std::vector<nlohmann::json> boxes() const {
        std::vector<nlohmann::json> out;
        for (const auto &e : session.journal())
            if (e["kind"] == "msgbox_shown")
                out.push_back(e);
        return out;
    }

    // Waits for the next box nobody has handled yet, checks that `probe` shows it with its title
    // and `text`, and closes it with OK as a user would.
    ::testing::AssertionResult closeBox(Probe &probe, const std::string &text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::vector<nlohmann::json> shown;
        while ((shown = boxes()).size() <= handled_) {
            if (std::chrono::steady_clock::now() >= deadline)
                return ::testing::AssertionFailure() << "no box \"" << text << "\" appeared";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const nlohmann::json box = shown[handled_++];
        dismiss(box);
        if (box["pid"] != probe.pid() || box["title"] != probe.title() || box["text"] != text)
            return ::testing::AssertionFailure()
                   << "expected \"" << text << "\" titled \"" << probe.title() << "\" from "
                   << probe.pid() << ", got " << box.dump();
        return ::testing::AssertionSuccess();
    }

    // Closes every box nobody has handled yet; their "title: text" go to *texts.
    void closeAnyBox(std::vector<std::string> *texts) {
        auto shown = boxes();
        for (; handled_ < shown.size(); ++handled_) {
            const nlohmann::json &box = shown[handled_];
            dismiss(box);
            texts->push_back(box["title"].get<std::string>() + ": " +
                             box["text"].get<std::string>());
        }
    }

    void dismiss(const nlohmann::json &box) {
        std::string request = "{\"hwnd\":" + std::to_string(box["hwnd"].get<unsigned long>()) +
                              ",\"msg\":" + std::to_string(kWmCommand) + ",\"mp1\":1,\"mp2\":0}";
        auto posted = session.control(os2wire::kOpCtlPost, request);
        EXPECT_TRUE(posted && posted->value("ok", false)) << "closing " << box.dump();
    }

    // Runs a command that is to show exactly the box `text` (none when empty); its answer.
    std::string step(Probe &probe, const std::string &command, const std::string &text = "") {
        probe.send(command);
        if (!text.empty()) {
            EXPECT_TRUE(closeBox(probe, text)) << "after \"" << command << "\"";
        }
        // A box nobody expected holds the answer back: close it, so the failure is quick.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto line = probe.program().readLine(std::chrono::milliseconds(50)))
                return *line;
            std::vector<std::string> unexpected;
            closeAnyBox(&unexpected);
            for (const auto &box : unexpected)
                ADD_FAILURE() << "\"" << command << "\" showed " << box;
        }
        return "timeout";
    }

    void TearDown() override {
        auto shown = boxes();
        for (size_t i = handled_; i < shown.size(); ++i)
            ADD_FAILURE() << "box nobody expected: " << shown[i].dump();
    }

    size_t handled_ = 0;
};

std::string first(const std::string &answer) {
    return answer.substr(0, answer.find(' '));
}

// ---- The handshake through the communication block, and the heap shared by both processes ----

class ComesFirst : public SharedTest, public ::testing::WithParamInterface<Role> {};

TEST_P(ComesFirst, SecondProcessOpensBothObjectsAndLeavesTheFirstsStateAlone) {
    Probe program(session, Role::Program), agent(session, Role::Agent);
    ASSERT_TRUE(program.ready() && agent.ready());
    Probe &one = GetParam() == Role::Program ? program : agent;
    Probe &two = GetParam() == Role::Program ? agent : program;

    std::string heap = step(one, "heapcreate");
    ASSERT_NE(heap, "0");
    std::string block = first(step(one, "commcreate"));
    ASSERT_NE(block, "0");
    EXPECT_EQ(objectNamed(session, kHeapName)["size"], 0xC000);
    EXPECT_EQ(objectNamed(session, kHeapName)["flags"], 3) << "readable, writable, not committed";
    EXPECT_EQ(objectNamed(session, kCommName)["size"], 4);
    EXPECT_EQ(objectNamed(session, kCommName)["flags"], 0x13) << "committed, readable, writable";

    std::string held = step(one, "alloc 100");
    ASSERT_NE(held, "0");
    ASSERT_EQ(step(one, "poke " + held + " 100 0x5A"), "0");
    std::string hwnd;
    if (GetParam() == Role::Agent) {
        hwnd = first(step(agent, "publish"));
        ASSERT_NE(hwnd, "0");
    } else {
        EXPECT_EQ(step(program, "commread"), "0") << "a new block reads as zero";
    }

    EXPECT_EQ(step(two, "heapcreate"), heap) << "one address in both processes";
    std::string opened = step(two, "commcreate");
    EXPECT_EQ(first(opened), block);
    if (GetParam() == Role::Program) {
        EXPECT_EQ(opened, block + " 0");
        EXPECT_EQ(step(program, "commread"), "0") << "nothing published yet";
        hwnd = first(step(agent, "publish"));
        ASSERT_NE(hwnd, "0");
    } else {
        EXPECT_EQ(opened, block + " " + hwnd) << "the published handle stays";
    }
    EXPECT_EQ(step(program, "commread"), hwnd);

    // The second process attached to the pool and did not set it up again.
    EXPECT_EQ(step(two, "check " + held + " 100 0x5A"), "100 1");
    std::string mine = step(two, "alloc 50");
    ASSERT_NE(mine, "0");
    EXPECT_NE(mine, held);
    EXPECT_EQ(step(one, "check " + mine + " 50"), "50 1");
    // Each frees the other's block; the size comes from the prefix.
    EXPECT_EQ(step(one, "free " + mine), "0");
    EXPECT_EQ(step(two, "free " + held), "0");

    auto heapHolders = holdersOf(session, kHeapName);
    ASSERT_TRUE(heapHolders);
    EXPECT_EQ(*heapHolders, (std::map<int, int>{{program.pid(), 1}, {agent.pid(), 1}}));

    // Each process lets go of its own access; the objects end with the last holder.
    EXPECT_EQ(step(one, "commdestroy"), block);
    EXPECT_EQ(step(one, "heapdestroy"), heap) << "pHeap keeps its value";
    EXPECT_EQ(*holdersOf(session, kHeapName), (std::map<int, int>{{two.pid(), 1}}));
    EXPECT_EQ(*holdersOf(session, kCommName), (std::map<int, int>{{two.pid(), 1}}));
    if (GetParam() == Role::Agent) {
        EXPECT_EQ(step(program, "commread"), hwnd) << "nobody clears the published handle";
    }
    step(two, "commdestroy");
    step(two, "heapdestroy");
    EXPECT_FALSE(holdersOf(session, kHeapName));
    EXPECT_FALSE(holdersOf(session, kCommName));
}

INSTANTIATE_TEST_SUITE_P(Shared, ComesFirst, ::testing::Values(Role::Program, Role::Agent),
                         [](const auto &info) {
                             return info.param == Role::Program ? "ProgramFirst" : "AgentFirst";
                         });

TEST_F(SharedTest, BlocksAreZeroFilledAlsoWhereTheOtherProcessWrote) {
    Probe program(session, Role::Program), agent(session, Role::Agent);
    ASSERT_TRUE(program.ready() && agent.ready());
    ASSERT_NE(step(program, "heapcreate"), "0");
    ASSERT_NE(step(agent, "heapcreate"), "0");

    std::string dirty = step(agent, "alloc 1000");
    ASSERT_NE(dirty, "0");
    ASSERT_EQ(step(agent, "poke " + dirty + " 1000 0xEE"), "0");
    ASSERT_EQ(step(agent, "free " + dirty), "0");
    // The pool gives the same memory back to a request of the same size.
    EXPECT_EQ(step(program, "alloc 1000"), dirty);
    EXPECT_EQ(step(program, "check " + dirty + " 1000"), "1000 1");
    EXPECT_EQ(step(program, "free " + dirty), "0");

    // A four-byte block that holds only its prefix, 0, is a block all the same.
    std::string empty = step(program, "alloc 0");
    ASSERT_NE(empty, "0");
    EXPECT_EQ(step(program, "check " + empty + " 0"), "0 1");
    std::string next = step(program, "alloc 0");
    ASSERT_NE(next, "0");
    EXPECT_NE(next, empty);
    EXPECT_EQ(step(agent, "free " + empty), "0");
    EXPECT_EQ(step(agent, "free " + next), "0");
}

// ---- Capacity: full, freed, full again, across processes ----

TEST_F(SharedTest, FullHeapReportsAndRecoversAfterEverythingIsFreed) {
    Probe program(session, Role::Program), agent(session, Role::Agent);
    ASSERT_TRUE(program.ready() && agent.ready());
    ASSERT_NE(step(program, "heapcreate"), "0");
    ASSERT_NE(step(agent, "heapcreate"), "0");

    // Smallest blocks (4 + 0 bytes, one 8-byte grain each) until the pool has none left.
    unsigned long grains = number(step(program, "fillheap 0", "HeapAlloc DosSubAllocMem rc(311)"));
    unsigned long capacity = grains * 8;
    EXPECT_LE(capacity, 0xC000u);
    EXPECT_GT(capacity, 0xC000u - 1024) << "the pool's own bookkeeping is small";
    EXPECT_EQ(step(agent, "alloc 36", "HeapAlloc DosSubAllocMem rc(311)"), "0")
        << "full for the other process too";
    EXPECT_EQ(number(step(program, "freeall")), grains);

    std::string whole = step(program, "alloc " + std::to_string(capacity - 4));
    ASSERT_NE(whole, "0") << "everything came back as one block";
    EXPECT_EQ(step(program, "check " + whole + " " + std::to_string(capacity - 4)),
              std::to_string(capacity - 4) + " 1");
    EXPECT_EQ(step(agent, "free " + whole), "0");
    EXPECT_EQ(
        step(program, "alloc " + std::to_string(capacity - 3), "HeapAlloc DosSubAllocMem rc(311)"),
        "0")
        << "one byte more does not fit";

    // The agent's reports, freed by the program: the prefix gives back exactly what was taken.
    unsigned long reports = number(step(agent, "fillheap 984", "HeapAlloc DosSubAllocMem rc(311)"));
    EXPECT_EQ(reports, capacity / 992);
    EXPECT_EQ(number(step(agent, "freeall")), reports);
    std::string report = step(agent, "alloc 984");
    ASSERT_NE(report, "0");
    ASSERT_EQ(step(agent, "poke " + report + " 984 0x33"), "0");
    EXPECT_EQ(step(program, "free " + report), "0");
    whole = step(program, "alloc " + std::to_string(capacity - 4));
    EXPECT_NE(whole, "0");
    EXPECT_EQ(step(program, "free " + whole), "0");
}

TEST_F(SharedTest, HeapFreeOfNullReportsAndFreesNothing) {
    Probe program(session, Role::Program);
    ASSERT_TRUE(program.ready());
    ASSERT_NE(step(program, "heapcreate"), "0");
    ASSERT_NE(number(step(program, "fillheap 0", "HeapAlloc DosSubAllocMem rc(311)")), 0u);
    EXPECT_EQ(step(program, "free 0", "HeapFree DosQueryMem rc(487)"), "0");
    EXPECT_EQ(step(program, "alloc 0", "HeapAlloc DosSubAllocMem rc(311)"), "0")
        << "the pool is as full as before";
}

TEST_F(SharedTest, DestroyWithoutCreateDoesNothing) {
    Probe program(session, Role::Program);
    ASSERT_TRUE(program.ready());
    EXPECT_EQ(step(program, "commdestroy"), "0");
    EXPECT_EQ(step(program, "heapdestroy"), "0");
    EXPECT_FALSE(holdersOf(session, kHeapName));
    EXPECT_FALSE(holdersOf(session, kCommName));
    // And the process can still set up both afterwards.
    EXPECT_NE(step(program, "heapcreate"), "0");
    EXPECT_NE(first(step(program, "commcreate")), "0");
}

// ---- Every failure row, through the platform's fault injection ----

struct Step {
    std::string command; // "$A" stands for the answer saved from an earlier step
    std::string box;     // the report it shows; empty: none
    std::string answer;  // word for word; the word "+" stands for any non-zero number
    bool save = false;   // keep the answer as $A
};

bool matches(const std::string &answer, const std::string &pattern) {
    auto got = e2e::words(answer), want = e2e::words(pattern);
    if (got.size() != want.size())
        return false;
    for (size_t i = 0; i < got.size(); ++i)
        if (want[i] == "+" ? number(got[i]) == 0 : got[i] != want[i])
            return false;
    return true;
}

struct FailureRow {
    const char *name;
    Role role;
    const char *faults; // the failing call, plus calls that must not be made at all
    std::vector<Step> steps;
    bool heapHeld; // whether the probe ends up holding the heap
    bool commHeld;
};

void PrintTo(const FailureRow &row, std::ostream *os) {
    *os << row.name;
}

class FailureRows : public SharedTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(FailureRows, ReportAndOutcome) {
    const FailureRow &row = GetParam();
    os2ctl::RunOptions options;
    options.env["OS2_FAULTS"] = row.faults;
    Probe probe(session, row.role, options);
    ASSERT_TRUE(probe.ready());
    std::string saved;
    for (const Step &s : row.steps) {
        std::string command = s.command;
        if (auto at = command.find("$A"); at != std::string::npos)
            command.replace(at, 2, saved);
        std::string answer = step(probe, command, s.box);
        EXPECT_TRUE(matches(answer, s.answer)) << command << " answered " << answer;
        if (s.save)
            saved = answer;
    }
    auto heap = holdersOf(session, kHeapName), comm = holdersOf(session, kCommName);
    EXPECT_EQ(heap.has_value(), row.heapHeld);
    EXPECT_EQ(comm.has_value(), row.commHeld);
}

// DosAllocSharedMem@*, DosSubSetMem@* and the like make a call that must not happen show a report
// of its own, so "not attempted" is checked as strictly as the report that must appear.
const FailureRow kFailureRows[] = {
    {"CommdataOpenFails",
     Role::Program,
     "DosGetNamedSharedMem@1=5;DosAllocSharedMem@*=8",
     {{"commcreate", "CommdataCreate DosGetNamedSharedMem failed! rc:5", "0 null"},
      {"commdestroy", "", "0"}},
     false,
     false},
    {"CommdataAllocateFails",
     Role::Agent,
     "DosAllocSharedMem@1=8",
     {{"commcreate", "CommdataCreate DosAllocSharedMem failed! rc:8", "0 null"},
      {"publish", "", "+ null"},
      {"commdestroy", "", "0"}},
     false,
     false},
    {"HeapOpenFails",
     Role::Program,
     "DosGetNamedSharedMem@1=5;DosAllocSharedMem@*=8;DosSubSetMem@*=314",
     {{"heapcreate", "HeapCreate DosGetNamedSharedMem failed! rc:5", "0"},
      {"alloc 36", "HeapAlloc NO HEAP!", "0"},
      {"heapdestroy", "", "0"}},
     false,
     false},
    {"HeapAllocateFails",
     Role::Agent,
     "DosAllocSharedMem@1=8;DosSubSetMem@*=314",
     {{"heapcreate", "HeapCreate DosAllocSharedMem failed! rc:8", "0"},
      {"alloc 984", "HeapAlloc NO HEAP!", "0"},
      {"heapdestroy", "", "0"}},
     false,
     false},
    {"PoolSetUpFails",
     Role::Program,
     "DosSubSetMem@1=314",
     {{"heapcreate", "DosSubSetMem failed! rc:314", "+"},
      // The heap stays set; the sub-allocator answers for the pool this process never joined.
      {"alloc 36", "HeapAlloc DosSubAllocMem rc(87)", "0"}},
     true,
     false},
    {"SubAllocationFails",
     Role::Agent,
     "DosSubAllocMem@1=311",
     {{"heapcreate", "", "+"},
      {"alloc 984", "HeapAlloc DosSubAllocMem rc(311)", "0"},
      {"alloc 984", "", "+"}},
     true,
     false},
    {"QueryMemFails",
     Role::Program,
     "DosQueryMem@1=487",
     {{"heapcreate", "", "+"},
      {"alloc 36", "", "+", true},
      {"poke $A 36 7", "", "0"},
      {"free $A", "HeapFree DosQueryMem rc(487)", "0"},
      // Nothing was freed: the block is intact, and freeing it now is no double free.
      {"check $A 36 7", "", "36 1"},
      {"free $A", "", "0"}},
     true,
     false},
    {"SubFreeFails",
     Role::Agent,
     "DosSubFreeMem@1=312",
     {{"heapcreate", "", "+"},
      {"alloc 36", "", "+", true},
      {"free $A", "HeapFree DosSubFreeMem rc(312)", "0"},
      // The block stays allocated: a real free of it now succeeds.
      {"free $A", "", "0"}},
     true,
     false},
};

INSTANTIATE_TEST_SUITE_P(Shared, FailureRows, ::testing::ValuesIn(kFailureRows),
                         [](const auto &info) { return std::string(info.param.name); });

// A failed open while the other process holds the objects takes no access to them.
TEST_F(SharedTest, FailedOpenTakesNoAccessToTheOthersObjects) {
    Probe program(session, Role::Program);
    ASSERT_TRUE(program.ready());
    ASSERT_NE(step(program, "heapcreate"), "0");
    ASSERT_NE(first(step(program, "commcreate")), "0");
    os2ctl::RunOptions options;
    options.env["OS2_FAULTS"] = "DosGetNamedSharedMem@*=5;DosAllocSharedMem@*=8";
    Probe agent(session, Role::Agent, options);
    ASSERT_TRUE(agent.ready());
    EXPECT_EQ(step(agent, "heapcreate", "HeapCreate DosGetNamedSharedMem failed! rc:5"), "0");
    EXPECT_EQ(step(agent, "commcreate", "CommdataCreate DosGetNamedSharedMem failed! rc:5"),
              "0 null");
    EXPECT_EQ(step(agent, "heapdestroy"), "0");
    EXPECT_EQ(step(agent, "commdestroy"), "0");
    EXPECT_EQ(*holdersOf(session, kHeapName), (std::map<int, int>{{program.pid(), 1}}));
    EXPECT_EQ(*holdersOf(session, kCommName), (std::map<int, int>{{program.pid(), 1}}));
}

// ---- The message reporter ----

class MsgLength : public SharedTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(MsgLength, TextIsCutAt1023Characters) {
    Probe program(session, Role::Program);
    ASSERT_TRUE(program.ready());
    std::string expected(std::min(GetParam(), 1023u), ' ');
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(step(program, "msglong " + std::to_string(GetParam()), expected), "0");
}

INSTANTIATE_TEST_SUITE_P(Shared, MsgLength, ::testing::Values(1022u, 1023u, 1024u, 3000u));

TEST_F(SharedTest, MsgSoundsTheAlarmThenShowsTheFormattedTextUnderItsTitle) {
    Probe program(session, Role::Program), agent(session, Role::Agent);
    ASSERT_TRUE(program.ready() && agent.ready());
    EXPECT_EQ(step(program, "msg Drag Agent not running! We can't do anything",
                   "Drag Agent not running! We can't do anything"),
              "0")
        << "a format without conversions is shown unchanged";
    EXPECT_EQ(step(agent, "msgfmt HeapAlloc 487 4097", "HeapAlloc rc(487) RC(1001)"), "0");

    // Each box comes right after a warning alarm from the same process.
    auto journal = session.journal();
    for (const auto &who : {program.pid(), agent.pid()}) {
        int alarmAt = -1, boxAt = -1, alarms = 0;
        for (size_t i = 0; i < journal.size(); ++i) {
            if (journal[i]["pid"] != who)
                continue;
            if (journal[i]["kind"] == "alarm") {
                EXPECT_EQ(journal[i]["style"], 0) << "WA_WARNING";
                alarmAt = static_cast<int>(i);
                ++alarms;
            } else if (journal[i]["kind"] == "msgbox_shown") {
                boxAt = static_cast<int>(i);
            }
        }
        EXPECT_EQ(alarms, 1);
        EXPECT_GE(alarmAt, 0);
        EXPECT_LT(alarmAt, boxAt);
    }
}

TEST_F(SharedTest, MsgWithoutMemoryBeepsOnceAndShowsNothing) {
    os2ctl::RunOptions options;
    options.env["OS2_FAULTS"] = "malloc@1";
    Probe agent(session, Role::Agent, options);
    ASSERT_TRUE(agent.ready());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(step(agent, "msg HeapAlloc NO HEAP!"), "0");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000))
        << "the beep lasts a second";
    std::vector<nlohmann::json> beeps;
    for (const auto &e : session.journal()) {
        if (e["pid"] != agent.pid())
            continue;
        EXPECT_NE(e["kind"], "alarm");
        EXPECT_NE(e["kind"], "msgbox_shown");
        if (e["kind"] == "beep")
            beeps.push_back(e);
    }
    ASSERT_EQ(beeps.size(), 1u);
    EXPECT_EQ(beeps[0]["frequency"], 1000);
    EXPECT_EQ(beeps[0]["duration"], 1000);
    // Msg keeps nothing from the failed call: the next report is shown.
    EXPECT_EQ(step(agent, "msg HeapAlloc NO HEAP!", "HeapAlloc NO HEAP!"), "0");
}

// ---- Both processes starting at once ----

// Two probes that open or allocate both objects as soon as each is told to go, as the
// deliverables do while their windows are being created.
class StartTogether : public SharedTest {
  protected:
    struct Pair {
        std::unique_ptr<Probe> program, agent;
        std::vector<std::string> reports; // "title: text" of every box either showed
        Probe &get(Role role) { return role == Role::Program ? *program : *agent; }
    };

    // Starts both; the one in `slowRole` sets up the heap's pool `delayMs` late if it is the one
    // to set it up.
    Pair launch(Role slowRole = Role::Program, unsigned delayMs = 0) {
        Pair p;
        std::vector<std::string> start{"start"};
        for (Role role : {Role::Program, Role::Agent}) {
            os2ctl::RunOptions options;
            if (role == slowRole && delayMs != 0)
                options.env["SHPROBE_POOL_SETUP_DELAY_MS"] = std::to_string(delayMs);
            (role == Role::Program ? p.program : p.agent) =
                std::make_unique<Probe>(session, role, options, start);
            EXPECT_EQ(p.get(role).program().readLine(std::chrono::seconds(20)), "set");
        }
        return p;
    }

    // Waits until both have opened or allocated both objects, closing every report on the way.
    void comeUp(Pair &p) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!(p.program->poll() && p.agent->poll()) &&
               std::chrono::steady_clock::now() < deadline)
            closeAnyBox(&p.reports);
        closeAnyBox(&p.reports);
        EXPECT_TRUE(p.program->ready()) << p.program->readyLine();
        EXPECT_TRUE(p.agent->ready()) << p.agent->readyLine();
    }

    // One heap and one block at the same addresses, each process seeing the other's blocks.
    bool shareOneHeap(Pair &p) {
        auto wp = e2e::words(p.program->readyLine()), wa = e2e::words(p.agent->readyLine());
        if (wp.size() != 3 || wa.size() != 3 || wp[1] == "0" || wp[1] != wa[1] || wp[2] == "0" ||
            wp[2] != wa[2])
            return false;
        Probe &program = *p.program, &agent = *p.agent;
        std::string fromProgram = step(program, "alloc 64"), fromAgent = step(agent, "alloc 64");
        return fromProgram != "0" && fromAgent != "0" &&
               step(program, "poke " + fromProgram + " 64 0xA1") == "0" &&
               step(agent, "poke " + fromAgent + " 64 0xB2") == "0" &&
               step(program, "check " + fromAgent + " 64 0xB2") == "64 1" &&
               step(agent, "check " + fromProgram + " 64 0xA1") == "64 1" &&
               step(program, "free " + fromAgent) == "0" &&
               step(agent, "free " + fromProgram) == "0";
    }

    // Both end; the objects end with their last holder, so the next round starts from nothing.
    void finish(Pair &p) {
        p.program->send("quit");
        p.agent->send("quit");
        EXPECT_EQ(p.program->program().wait(std::chrono::seconds(10)), 0);
        EXPECT_EQ(p.agent->program().wait(std::chrono::seconds(10)), 0);
        bool gone = false;
        for (int i = 0; i < 500 && !gone; ++i) {
            gone = !holdersOf(session, kHeapName) && !holdersOf(session, kCommName);
            if (!gone)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(gone);
    }

    static void spin(std::chrono::microseconds lag) {
        for (auto until = std::chrono::steady_clock::now() + lag;
             std::chrono::steady_clock::now() < until;) {
        }
    }
};

// Started at once, many times: the second is told to go up to 0.75 ms after the first, so that
// over the rounds it comes at every moment of the first's HeapCreate and CommdataCreate. Every
// round, whichever comes first allocates both objects and the second opens them.
TEST_F(StartTogether, FirstAllocatesAndSecondOpensEveryTime) {
    const int kRounds = 60;
    int failed = 0;
    std::map<std::string, int> reports;
    for (int round = 0; round < kRounds && !HasFatalFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Pair p = launch();
        Role first = round % 2 == 0 ? Role::Program : Role::Agent; // either may win
        p.get(first).send("go");
        spin(std::chrono::microseconds((round / 2) * 25));
        p.get(first == Role::Program ? Role::Agent : Role::Program).send("go");
        comeUp(p);
        for (const auto &text : p.reports)
            ++reports[text];
        if (!p.reports.empty() || !shareOneHeap(p))
            ++failed;
        finish(p);
    }
    std::string summary;
    for (const auto &[text, count] : reports)
        summary += "\n  " + std::to_string(count) + "x " + text;
    EXPECT_EQ(failed, 0) << "rounds, of " << kRounds
                         << ", without one shared heap and block; reports:" << summary;
}

// The moment between allocating the heap and setting up its pool, held open: the first process
// has allocated the heap and sets up the pool late; the second opens the heap meanwhile and must
// attach to the pool the first sets up, not to nothing.
struct PoolGapCase {
    const char *name;
    Role first;
    unsigned delayMs;
    const char *report; // what the second reports; empty: nothing
};

void PrintTo(const PoolGapCase &c, std::ostream *os) {
    *os << c.name;
}

class PoolGap : public StartTogether, public ::testing::WithParamInterface<PoolGapCase> {};

TEST_P(PoolGap, SecondAttachesToThePoolTheFirstSetsUp) {
    const PoolGapCase &c = GetParam();
    Role second = c.first == Role::Program ? Role::Agent : Role::Program;
    Pair p = launch(c.first, c.delayMs);
    p.get(c.first).send("go");
    bool allocated = false;
    for (int i = 0; i < 2000 && !allocated; ++i) {
        allocated = holdersOf(session, kHeapName).has_value();
        if (!allocated)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(allocated);
    EXPECT_FALSE(p.get(c.first).poll()) << "the first is still setting up its pool";
    p.get(second).send("go");
    comeUp(p);
    if (*c.report == '\0') {
        EXPECT_TRUE(p.reports.empty()) << ::testing::PrintToString(p.reports);
        EXPECT_TRUE(shareOneHeap(p));
    } else {
        // The kernel waits a bounded time; then the second's pool set-up fails, and it says so.
        EXPECT_EQ(p.reports,
                  std::vector<std::string>{std::string(titleOf(second)) + ": " + c.report});
        EXPECT_EQ(e2e::words(p.get(second).readyLine())[1],
                  e2e::words(p.get(c.first).readyLine())[1])
            << "the heap stays set";
    }
    finish(p);
}

INSTANTIATE_TEST_SUITE_P(Shared, PoolGap,
                         ::testing::Values(PoolGapCase{"ProgramSetsUp", Role::Program, 500, ""},
                                           PoolGapCase{"AgentSetsUp", Role::Agent, 500, ""},
                                           PoolGapCase{"NeverInTime", Role::Program, 4500,
                                                       "DosSubSetMem failed! rc:640"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
