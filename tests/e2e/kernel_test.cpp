// Kernel services across real guest processes.
#include "harness.h"

#include "wire.h"

#include <csignal>
#include <fstream>
#include <thread>

using e2e::Probe;
using e2e::SessionTest;

namespace {

// Each test starts one or more probe processes in a session and drives them with text commands:
// `ask` returns the answer split into words, the first being the return code, and `rc` returns the
// code alone. The commands exercise shared memory, queues, sub-allocation, threads, modules, beeps
// and injected faults. Addresses, handles and pids taken from one probe's answer are pasted into
// later commands, often to another probe. Where a probe is killed, the tests wait for it and then
// poll, because the session's cleanup becomes visible only some time later.
constexpr const char *kName = "\\SHAREMEM\\TEST\\SHARED.MEM";

// Asks the server for its holdings and looks for the name among the shared memory objects. The
// comparison is exact, so callers pass the upper-case spelling. A request that gets no answer
// yields false as well.
bool holdsObjectNamed(os2ctl::Session &s, const std::string &name) {
    auto h = s.control(os2wire::kOpCtlHoldings);
    if (!h)
        return false;
    for (const auto &o : (*h)["shared_memory"])
        if (o["name"] == name)
            return true;
    return false;
}

} // namespace

TEST_F(SessionTest, NamedObjectIsSharedAtOneAddressAndLivesWhileHeld) {
    Probe first(session), second(session);
    auto a = first.ask(std::string("alloc-named ") + kName + " 8192 0x13");
    ASSERT_EQ(a[0], "0");
    // Names are case-insensitive, as OS/2's are.
    auto b = second.ask("get-named \\sharemem\\test\\shared.mem 3");
    // Must hold before b[1] is used: a refused open need not bring an address.
    ASSERT_EQ(b[0], "0");
    EXPECT_EQ(a[1], b[1]) << "one address in every process";
    EXPECT_EQ(first.rc("write " + a[1] + " hello"), 0u);
    EXPECT_EQ(second.ask("read " + b[1])[1], "hello");
    EXPECT_EQ(second.rc("write " + b[1] + " back"), 0u);
    EXPECT_EQ(first.ask("read " + a[1])[1], "back");
    // A second allocation under the name is refused.
    EXPECT_EQ(second.rc(std::string("alloc-named ") + kName + " 16 0x13"), 183u);

    // It outlives the first holder...
    EXPECT_EQ(first.rc("free " + a[1]), 0u);
    // Access is per process: the object still exists for the second probe, yet the address is
    // already invalid in the first.
    EXPECT_EQ(first.rc("query " + a[1] + " 1"), 487u) << "the freeing process lost access";
    EXPECT_EQ(second.ask("read " + b[1])[1], "back");
    EXPECT_TRUE(holdsObjectNamed(session, "\\SHAREMEM\\TEST\\SHARED.MEM"));
    // ...and is gone after the last one was killed.
    second.program().kill(SIGKILL);
    second.program().wait(std::chrono::seconds(5));
    // The probe's exit and the server's cleanup are separate events, so this polls for up to 200 ×
    // 10 ms, about two seconds, before the check below decides.
    for (int i = 0; i < 200 && holdsObjectNamed(session, "\\SHAREMEM\\TEST\\SHARED.MEM"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(holdsObjectNamed(session, "\\SHAREMEM\\TEST\\SHARED.MEM"));
    EXPECT_EQ(first.rc(std::string("get-named ") + kName + " 3"), 2u);
}

// A process may open an object it holds again and again; the name stays found while any of its
// references is left, is gone once the last is freed, and a killed holder's references, however
// many, all go with it.
TEST_F(SessionTest, ReopenedNamedObjectLivesUntilItsLastReferenceAndGoesWithAKill) {
    constexpr const char *kReopened = "\\SHAREMEM\\TEST\\REOPEN.MEM";
    Probe first(session), second(session);
    auto a = first.ask(std::string("alloc-named ") + kReopened + " 4096 0x13");
    ASSERT_EQ(a[0], "0");
    // Opens the object a second time in the process that allocated it, in lower case and with read
    // access only. It must yield the same address and add a reference, not a second mapping.
    auto again = first.ask("get-named \\sharemem\\test\\reopen.mem 1");
    ASSERT_EQ(again[0], "0");
    EXPECT_EQ(again[1], a[1]);
    // More access than the process has: granted too, on top.
    EXPECT_EQ(first.ask(std::string("get-named ") + kReopened + " 7")[0], "0");
    // Three references stand here: the allocation and two opens. These two frees leave one, so the
    // write that follows must still work.
    EXPECT_EQ(first.rc("free " + a[1]), 0u);
    EXPECT_EQ(first.rc("free " + a[1]), 0u);
    EXPECT_EQ(first.rc("write " + a[1] + " kept"), 0u) << "one reference is left";
    EXPECT_EQ(second.ask(std::string("get-named ") + kReopened + " 3")[0], "0");
    EXPECT_EQ(second.ask("read " + a[1])[1], "kept");
    // The second probe's free drops only its own reference; the first still has one to free on the
    // next line.
    EXPECT_EQ(second.rc("free " + a[1]), 0u);
    EXPECT_EQ(first.rc("free " + a[1]), 0u);
    EXPECT_EQ(first.rc("free " + a[1]), 487u) << "nothing left to free";
    EXPECT_EQ(second.rc(std::string("get-named ") + kReopened + " 3"), 2u) << "freed by the last";
    EXPECT_FALSE(holdsObjectNamed(session, kReopened));

    // The name is usable again once the object is gone. The second probe now collects three
    // references, one allocation and two opens, and is killed without freeing any.
    auto b = second.ask(std::string("alloc-named ") + kReopened + " 4096 0x13");
    ASSERT_EQ(b[0], "0");
    ASSERT_EQ(second.ask(std::string("get-named ") + kReopened + " 3")[0], "0");
    ASSERT_EQ(second.ask(std::string("get-named ") + kReopened + " 1")[0], "0");
    second.program().kill(SIGKILL);
    second.program().wait(std::chrono::seconds(5));
    for (int i = 0; i < 200 && holdsObjectNamed(session, kReopened); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(holdsObjectNamed(session, kReopened)) << "reclaimed with the killed holder";
    EXPECT_EQ(first.rc(std::string("get-named ") + kReopened + " 3"), 2u);
}

TEST_F(SessionTest, SharedMemoryErrorsAreOs2Codes) {
    Probe p(session);
    // Each row is a command and the code it must fail with. No row expects success, so none leaves
    // an object behind that a later one could depend on.
    struct Case {
        std::string command;
        unsigned long rc;
    } cases[] = {
        {"get-named \\SHAREMEM\\NOPE 3", 2},
        {"alloc-named \\NOTSHAREMEM\\X 16 0x13", 123},
        {"alloc-named \\SHAREMEM\\X 0 0x13", 87},
        {"alloc 16 0x13", 87},                      // unnamed but neither giveable nor gettable
        {"alloc-named \\SHAREMEM\\Y 16 0x213", 87}, // named objects are not giveable
        {"free 0x12345678", 487},
        {"query 0xfffffffc 1", 487},
        {"give 0x61000000 1 1", 303}, // no such process
        {"alloc 2147483648 0x213", 8},
    };
    // The command is the failure message, so a mismatch names its row. The last row asks for
    // 2147483648 bytes, 2 GiB, with flags that are accepted for small sizes elsewhere, so its
    // refusal is about size.
    for (const auto &c : cases)
        EXPECT_EQ(p.rc(c.command), c.rc) << c.command;
}

TEST_F(SessionTest, GivenBlockIsReadableWhenTheQueueElementNamingItArrives) {
    Probe reader(session), writer(session);
    auto q = reader.ask("queue-create \\QUEUES\\TEST\\GIVE");
    ASSERT_EQ(q[0], "0");
    // The pid is the one the guest reports for itself, since that is what the queue and the give
    // command deal in.
    std::string readerPid = reader.ask("pid")[1];
    auto opened = writer.ask("queue-open \\QUEUES\\TEST\\GIVE");
    ASSERT_EQ(opened[0], "0");
    EXPECT_EQ(opened[2], readerPid) << "the owner's pid";
    // 0x212 has the write, commit and giveable bits but not the read bit, 1. The reader gets its
    // read access from the 1 that ends the give command.
    auto block = writer.ask("alloc 100 0x212");
    ASSERT_EQ(block[0], "0");
    ASSERT_EQ(writer.rc("write " + block[1] + " given-text"), 0u);
    ASSERT_EQ(writer.rc("give " + block[1] + " " + readerPid + " 1"), 0u);
    // The order matters: give first, then free, then announce. After this free the reader's
    // reference alone keeps the block alive, and the reader has it before the element can tell it
    // the address.
    ASSERT_EQ(writer.rc("free " + block[1]), 0u);
    // 77 is the request value and 11 the length: the ten characters of "given-text" and a
    // terminator. Both must come out of the read unchanged, as must the address.
    ASSERT_EQ(writer.rc("queue-write " + opened[1] + " 77 11 " + block[1] + " 0"), 0u);
    auto element = reader.ask("queue-read " + q[1] + " wait");
    ASSERT_EQ(element[0], "0");
    EXPECT_EQ(element[1], "77");
    EXPECT_EQ(element[2], "11");
    EXPECT_EQ(element[3], block[1]);
    EXPECT_EQ(element[5], writer.ask("pid")[1]);
    EXPECT_EQ(reader.ask("read " + element[3])[1], "given-text");
    EXPECT_EQ(reader.rc("free " + element[3]), 0u);
}

TEST_F(SessionTest, QueueRulesFollowOs2) {
    Probe owner(session), other(session);
    EXPECT_EQ(other.rc("queue-open \\QUEUES\\NONE"), 343u);
    auto q = owner.ask("queue-create \\QUEUES\\RULES");
    ASSERT_EQ(q[0], "0");
    EXPECT_EQ(other.rc("queue-create \\queues\\rules"), 332u) << "names are case-insensitive";
    // With `nowait` an empty queue answers with an error at once; `wait` would block the probe.
    EXPECT_EQ(owner.rc("queue-read " + q[1] + " nowait"), 342u);
    auto h = other.ask("queue-open \\QUEUES\\RULES");
    EXPECT_EQ(other.rc("queue-read " + h[1] + " nowait"), 330u) << "only the owner reads";
    // The elements differ only in their request value, 1 to 3, so nothing but arrival order can
    // decide how they are read back.
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(other.rc("queue-write " + h[1] + " " + std::to_string(i) + " 0 0 0"), 0u);
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(owner.ask("queue-read " + q[1] + " nowait")[1], std::to_string(i)) << "FIFO";
    // A reader that waits is woken by the write of another process.
    std::thread later([&] {
        // The pause gives the main thread time to block in its read first, so that the write has a
        // waiting reader to wake.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        other.rc("queue-write " + h[1] + " 9 0 0 0");
    });
    EXPECT_EQ(owner.ask("queue-read " + q[1] + " wait")[1], "9");
    // Joined before `other` is used again, so that two threads never talk to one probe at the same
    // time.
    later.join();
    // The owner's death ends the queue.
    owner.program().kill(SIGKILL);
    owner.program().wait(std::chrono::seconds(5));
    unsigned long rc = 0;
    // Until the owner's death is noticed a write may still succeed, so zero means try again. The
    // first failure ends the loop, and its code is what gets checked.
    for (int i = 0; i < 200; ++i) {
        rc = other.rc("queue-write " + h[1] + " 1 0 0 0");
        if (rc != 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(rc, 337u);
    EXPECT_EQ(other.rc("queue-open \\QUEUES\\RULES"), 343u);
}

TEST_F(SessionTest, SubAllocationPoolIsSharedBetweenProcesses) {
    Probe first(session), second(session);
    // 3 is read and write without the commit bit found in 0x13, so the pages are not committed by
    // the allocation. The write into the sub-allocated block below works only if the pool commits
    // what it hands out.
    auto a = first.ask("alloc-named \\SHAREMEM\\TEST\\POOL 49152 3");
    ASSERT_EQ(a[0], "0");
    ASSERT_EQ(first.rc("subset " + a[1] + " 0x0D 49152"), 0u);
    auto block = first.ask("suballoc " + a[1] + " 40");
    ASSERT_EQ(block[0], "0");
    ASSERT_EQ(first.rc("write " + block[1] + " from-first"), 0u);

    auto b = second.ask("get-named \\SHAREMEM\\TEST\\POOL 3");
    ASSERT_EQ(b[1], a[1]);
    // 0x0C lacks the lowest bit of 0x0D, the one that initialises the pool. The second process
    // must attach without it, or the block allocated by the first would be forgotten.
    ASSERT_EQ(second.rc("subset " + b[1] + " 0x0C 49152"), 0u);
    EXPECT_EQ(second.ask("read " + block[1])[1], "from-first") << "attaching kept the blocks";
    EXPECT_EQ(second.rc("subfree " + b[1] + " " + block[1] + " 40"), 0u) << "freed by the other";
    // The pool's bookkeeping lives in the shared memory, so the first process sees the other's
    // free and its own is refused.
    EXPECT_EQ(first.rc("subfree " + a[1] + " " + block[1] + " 40"), 312u) << "already free";

    // Both hammer the pool at once; nothing is lost or overwritten.
    first.program().writeLine("subhammer " + a[1] + " 20000 1");
    // Sent with `writeLine`, which does not wait for an answer as `ask` does. Both probes have to
    // be running before either result is read, or they would not compete for the pool.
    second.program().writeLine("subhammer " + b[1] + " 20000 2");
    auto r1 = first.program().readLine(std::chrono::seconds(60));
    auto r2 = second.program().readLine(std::chrono::seconds(60));
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(*r1, "0");
    EXPECT_EQ(*r2, "0");
    // Everything was given back: the whole pool can be had in one piece again.
    auto big = first.ask("suballoc " + a[1] + " 40000");
    // 40000 of the 49152 bytes in one block is possible only if the freed blocks were joined
    // again; a few leaked ones in the middle would prevent it.
    EXPECT_EQ(big[0], "0");
}

TEST_F(SessionTest, ThreadIdsAreSmallAndReused) {
    Probe p(session);
    EXPECT_EQ(p.ask("tid")[1], "1");
    auto ids = p.ask("threads 3 300");
    // The return code and three thread ids. The main thread has id 1, so the new ones count from
    // 2.
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[1], "2");
    EXPECT_EQ(ids[2], "3");
    EXPECT_EQ(ids[3], "4");
    // Leaves the three threads, started with 300, time to end, so that ids 2 to 4 are free again.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(p.ask("threads 1 0")[1], "2") << "the lowest free id is used again";
}

TEST_F(SessionTest, ModulesLoadThroughLibpathWithInitTerm) {
    std::string log = session.dir() + "/initterm.log";
    os2ctl::RunOptions options;
    options.env["TESTMOD_LOG"] = log;
    Probe p(session, options);
    auto loaded = p.ask("load TESTMOD");
    ASSERT_EQ(loaded[0], "0");
    // Another case and an explicit extension still lead to the same handle. This is the second
    // load, so two frees must succeed below and the third must fail.
    EXPECT_EQ(p.ask("load testmod.dll")[1], loaded[1]) << "loaded once, counted";
    EXPECT_EQ(p.ask("call " + loaded[1] + " TestModAnswer")[1], "42");
    EXPECT_EQ(p.rc("call " + loaded[1] + " NoSuchEntry"), 127u);
    auto name = p.ask("modname " + loaded[1]);
    ASSERT_EQ(name[0], "0");
    EXPECT_NE(name[1].find("TESTMOD.dll"), std::string::npos) << name[1];
    EXPECT_EQ(name[1][1], ':') << "a guest path";
    // The extra argument limits the buffer to 4, too short for the path.
    EXPECT_EQ(p.rc("modname " + loaded[1] + " 4"), 24u);
    EXPECT_EQ(p.rc("free-module " + loaded[1]), 0u);
    EXPECT_EQ(p.rc("free-module " + loaded[1]), 0u);
    EXPECT_EQ(p.rc("free-module " + loaded[1]), 6u);
    auto self = p.ask("modname self");
    EXPECT_NE(self[1].find("kprobe.exe"), std::string::npos);
    auto missing = p.ask("load NOSUCHMOD");
    EXPECT_EQ(missing[0], "2");
    EXPECT_EQ(missing[2], "NOSUCHMOD");
    // Read only after the last successful free, as the second line is written when the module is
    // terminated. Two loads and two frees must leave one line ending in 0, for initialisation, and
    // one ending in 1, for termination.
    std::ifstream in(log);
    std::string l1, l2;
    std::getline(in, l1);
    std::getline(in, l2);
    EXPECT_EQ(l1, loaded[1] + " 0");
    EXPECT_EQ(l2, loaded[1] + " 1");
}

TEST_F(SessionTest, ModuleWhoseInitTermFailsIsNotLoaded) {
    os2ctl::RunOptions options;
    options.env["TESTMOD_FAIL"] = "1";
    Probe p(session, options);
    EXPECT_EQ(p.rc("load TESTMOD"), 295u);
}

TEST_F(SessionTest, BeepIsJournalledAndTakesItsTime) {
    Probe p(session);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(p.rc("beep 1000 100"), 0u);
    // Only a lower bound is checked: the measured time includes the round trip to the probe.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(p.rc("beep 10 100"), 395u);
    // Takes a journal entry by kind alone; the values checked below show that it is the accepted
    // beep of 1000, not the refused one of 10.
    auto beep = session.waitJournal([](const nlohmann::json &e) { return e["kind"] == "beep"; },
                                    std::chrono::seconds(5));
    ASSERT_TRUE(beep);
    EXPECT_EQ((*beep)["frequency"], 1000);
    EXPECT_EQ((*beep)["duration"], 100);
}

TEST_F(SessionTest, FaultInjectionFailsChosenOccurrences) {
    os2ctl::RunOptions options;
    // Entries are separated by semicolons and read as function@occurrence=code. @2=8 fails only
    // the second allocation with 8, so the first and third succeed; @* fails every call.
    options.env["OS2_FAULTS"] = "DosAllocSharedMem@2=8;DosQueryCurrentDisk@*=15";
    Probe p(session, options);
    EXPECT_EQ(p.rc("alloc 4096 0x213"), 0u);
    EXPECT_EQ(p.rc("alloc 4096 0x213"), 8u);
    EXPECT_EQ(p.rc("alloc 4096 0x213"), 0u);
    EXPECT_EQ(p.rc("disk"), 15u);
}

TEST(ServerTest, SecondServerOnTheSameSessionIsRefused) {
    os2ctl::Session first;
    ASSERT_TRUE(first.startServer());
    // Built on the first session's directory, so that both servers compete for the same place.
    os2ctl::Session second(first.dir());
    std::string error;
    EXPECT_FALSE(second.startServer(&error));
    EXPECT_NE(error.find("already runs"), std::string::npos) << error;
    // The refused attempt must leave the running server able to answer.
    EXPECT_TRUE(first.control(os2wire::kOpCtlStatus));
}
