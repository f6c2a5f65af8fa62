// Named shared memory that processes take from the server's directory without asking it: the
// answers stay OS/2's and causal, a killed holder's share is reclaimed without an address given
// twice, and a hostile client's takes hurt nobody else.
#include "harness.h"

#include "shmdirectory.h"
#include "wire.h"

#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

using e2e::PmProbe;
using e2e::Probe;
using e2e::SessionTest;
namespace raw = e2e::raw;
namespace sd = os2wire::shmdir;

namespace {

struct Holding {
    bool exists = false;
    uint32_t base = 0;
    std::map<std::string, unsigned> holders; // pid → references
    std::vector<std::string> taken;          // pids the server knows only from their takes
};

Holding holding(os2ctl::Session &s, const std::string &name) {
    Holding out;
    auto h = s.control(os2wire::kOpCtlHoldings);
    if (!h)
        return out;
    for (const auto &o : (*h)["shared_memory"]) {
        if (o["name"] != name)
            continue;
        out.exists = true;
        out.base = o["base"];
        for (const auto &[pid, count] : o["holders"].items())
            out.holders[pid] = count;
        for (const auto &pid : o["taken"])
            out.taken.push_back(std::to_string(pid.get<uint32_t>()));
    }
    return out;
}

bool contains(const std::vector<std::string> &v, const std::string &x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

unsigned long number(const std::string &s) {
    return std::strtoul(s.c_str(), nullptr, 0);
}

// Waits until the server has reclaimed what the killed probe held.
template <class Check> bool waitFor(Check check) {
    for (int i = 0; i < 500; ++i) {
        if (check())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The answer to a raw request, with the descriptors that came with it.
os2wire::Reply askForFds(int fd, uint16_t op, std::vector<int> *fds) {
    os2wire::Reply r{0xFFFFFFFFu, {}};
    if (!os2wire::sendFrame(fd, op, 7, nullptr, 0))
        return r;
    std::vector<uint8_t> buffer(os2wire::kMaxFrame);
    os2wire::Header h{};
    int got[os2wire::kMaxFds];
    int n = 0;
    if (os2wire::recvFrame(fd, buffer.data(), buffer.size(), &h, got, &n) !=
            os2wire::RecvResult::Frame ||
        h.size < sizeof r)
        return r;
    std::memcpy(&r, buffer.data() + sizeof h, sizeof r);
    fds->assign(got, got + n);
    return r;
}

} // namespace

// Whichever kind of reference is the last (one the server counted, a take it counted when the
// other holder went, or, in a process that may not take, one it was asked for), the process that
// frees it and then posts to another makes that one find the name gone; a free that is not the
// last keeps it found.
TEST_F(SessionTest, AfterTheLastFreeAnyoneToldOfItFindsTheNameGone) {
    struct Case {
        const char *what;
        bool takerFreesLast;
        bool takerMayTake;
    } cases[] = {
        {"the taker's take, counted when the holder freed", true, true},
        {"the allocating holder's reference, the taker freed first", false, true},
        {"a reference the server was asked for", true, false},
    };
    os2ctl::RunOptions asking;
    asking.env["OS2_FAULTS"] = "ShmDirectory@*";
    PmProbe lookup(session);
    ASSERT_TRUE(lookup.ready());
    const std::string hwnd = lookup.window("object");
    size_t lookups = 0;
    // What the lookup found when the latest post came.
    auto found = [&] {
        ++lookups;
        std::vector<std::string> seen;
        waitFor([&] { return (seen = e2e::words(lookup.ask("seen"))).size() == lookups; });
        return seen.size() == lookups ? seen.back() : "no lookup";
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "\\SHAREMEM\\TEST\\TOLD" + std::to_string(round++) + ".MEM";
        PmProbe holder(session), taker(session, c.takerMayTake ? os2ctl::RunOptions{} : asking);
        ASSERT_TRUE(holder.ready() && taker.ready());
        ASSERT_EQ(lookup.ask("lookupname " + name), "0");
        auto made = e2e::words(holder.ask("shm-alloc " + name + " 4096"));
        ASSERT_EQ(made[0], "0");
        auto got = e2e::words(taker.ask("shm-get " + name));
        ASSERT_EQ(got[0], "0");
        ASSERT_EQ(got[1], made[1]) << "one address in both";
        std::string takerPid = std::to_string(taker.program().pid());
        EXPECT_EQ(contains(holding(session, name).taken, takerPid), c.takerMayTake)
            << "taken from the directory, the server not asked";

        PmProbe &first = c.takerFreesLast ? holder : taker;
        PmProbe &last = c.takerFreesLast ? taker : holder;
        ASSERT_EQ(first.ask("freepost " + made[1] + " " + hwnd), "0 1");
        EXPECT_EQ(found(), "0") << "a free that is not the last leaves the name found";
        EXPECT_TRUE(holding(session, name).exists);
        ASSERT_EQ(last.ask("freepost " + made[1] + " " + hwnd), "0 1");
        EXPECT_EQ(found(), "2") << "ERROR_FILE_NOT_FOUND once the last one is freed";
        EXPECT_FALSE(holding(session, name).exists);
    }
}

// A killed holder's reference goes with it; a process that took the object keeps it, counted now,
// and its address is given to no other object until that process, too, has let it go. A killed
// taker's take goes with it as well.
TEST_F(SessionTest, AKilledHoldersShareGoesAndTheAddressWaitsForEveryMapping) {
    const std::string name = "\\SHAREMEM\\TEST\\KILLED.MEM";
    Probe owner(session), taker(session), other(session);
    auto made = owner.ask("alloc-named " + name + " 8192 0x13");
    ASSERT_EQ(made[0], "0");
    auto got = taker.ask("get-named " + name + " 3");
    ASSERT_EQ(got[0], "0");
    ASSERT_EQ(number(got[1]), number(made[1]));
    ASSERT_EQ(taker.rc("write " + got[1] + " kept"), 0u);
    const std::string ownerPid = std::to_string(owner.program().pid());
    const std::string takerPid = std::to_string(taker.program().pid());
    ASSERT_TRUE(contains(holding(session, name).taken, takerPid));

    owner.program().kill(SIGKILL);
    owner.program().wait(std::chrono::seconds(5));
    ASSERT_TRUE(waitFor([&] { return holding(session, name).holders.count(ownerPid) == 0; }));
    Holding h = holding(session, name);
    ASSERT_TRUE(h.exists) << "the taker holds it";
    EXPECT_EQ(h.holders, (std::map<std::string, unsigned>{{takerPid, 1}}));
    EXPECT_FALSE(contains(h.taken, takerPid)) << "counted when the last counted holder went";
    EXPECT_EQ(taker.ask("read " + got[1])[1], "kept");
    auto elsewhere = other.ask("alloc-named \\SHAREMEM\\TEST\\ELSEWHERE.MEM 8192 0x13");
    ASSERT_EQ(elsewhere[0], "0");
    EXPECT_NE(number(elsewhere[1]), number(made[1])) << "the address is still mapped";
    auto again = other.ask("get-named " + name + " 3");
    ASSERT_EQ(again[0], "0");
    EXPECT_EQ(other.ask("read " + again[1])[1], "kept");
    EXPECT_EQ(other.rc("free " + again[1]), 0u);
    EXPECT_EQ(taker.rc("free " + got[1]), 0u);
    EXPECT_EQ(other.rc("get-named " + name + " 3"), 2u);
    EXPECT_FALSE(holding(session, name).exists);
    auto reused = other.ask("alloc-named \\SHAREMEM\\TEST\\REUSED.MEM 8192 0x13");
    ASSERT_EQ(reused[0], "0");
    EXPECT_EQ(number(reused[1]), number(made[1])) << "free once nobody maps it";
    EXPECT_EQ(other.ask("read " + reused[1]).size(), 1u) << "a new object starts zeroed";

    // Where the taker held the old object it sees the new one, as everybody does.
    ASSERT_EQ(other.rc("write " + reused[1] + " fresh"), 0u);
    ASSERT_EQ(taker.ask("get-named \\SHAREMEM\\TEST\\REUSED.MEM 3")[0], "0");
    EXPECT_EQ(taker.ask("read " + reused[1])[1], "fresh");

    // The taker killed in turn: its take holds the new object no more.
    ASSERT_TRUE(contains(holding(session, "\\SHAREMEM\\TEST\\REUSED.MEM").taken, takerPid));
    taker.program().kill(SIGKILL);
    taker.program().wait(std::chrono::seconds(5));
    ASSERT_TRUE(waitFor([&] {
        return holding(session, "\\SHAREMEM\\TEST\\REUSED.MEM").holders.count(takerPid) == 0;
    }));
    EXPECT_EQ(other.rc("free " + reused[1]), 0u);
    EXPECT_EQ(other.rc("get-named \\SHAREMEM\\TEST\\REUSED.MEM 3"), 2u);
}

// A raw client of its own making frees what it does not hold, claims in its takes what it never
// took and counts itself: the server drops nobody else's reference for it, and cannot be made to
// fault by it. What it does take is a reference like any, reclaimed when it goes.
TEST_F(SessionTest, AHostileClientCannotDropAnotherProcesssReference) {
    const std::string name = "\\SHAREMEM\\TEST\\HOSTILE.MEM";
    Probe owner(session), taker(session);
    auto made = owner.ask("alloc-named " + name + " 4096 0x13");
    ASSERT_EQ(made[0], "0");
    ASSERT_EQ(taker.ask("get-named " + name + " 3")[0], "0");
    ASSERT_EQ(taker.rc("write " + made[1] + " mine"), 0u);
    const uint32_t base = static_cast<uint32_t>(number(made[1]));

    int fd = raw::connect(session.dir());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(raw::hello(fd, os2wire::kRoleProcess));
    std::vector<int> fds;
    ASSERT_EQ(askForFds(fd, os2wire::kOpShmDirectory, &fds).rc, 0u);
    ASSERT_EQ(fds.size(), 2u);
    int directory = fds[0], backing = fds[1];
    ASSERT_EQ(askForFds(fd, os2wire::kOpShmTakes, &fds).rc, 0u);
    ASSERT_EQ(fds.size(), 1u);
    int takesFd = fds[0];
    // Nothing it holds can be cut short under the others' mappings, nor the directory written.
    EXPECT_NE(::ftruncate(backing, 4096), 0);
    EXPECT_NE(::ftruncate(takesFd, 0), 0);
    EXPECT_EQ(
        ::mmap(nullptr, sizeof(sd::Directory), PROT_READ | PROT_WRITE, MAP_SHARED, directory, 0),
        MAP_FAILED);
    void *dirView = ::mmap(nullptr, sizeof(sd::Directory), PROT_READ, MAP_SHARED, directory, 0);
    void *takesView =
        ::mmap(nullptr, sizeof(sd::Takes), PROT_READ | PROT_WRITE, MAP_SHARED, takesFd, 0);
    ASSERT_NE(dirView, MAP_FAILED);
    ASSERT_NE(takesView, MAP_FAILED);
    const auto *dir = static_cast<const sd::Directory *>(dirView);
    auto *takes = static_cast<sd::Takes *>(takesView);
    sd::Found found{};
    ASSERT_TRUE(sd::find(*dir, name.data(), name.size(), &found));
    ASSERT_EQ(sd::baseOf(found.place), base);

    // Frees of what it does not hold, and of what it holds more often than it does.
    os2wire::ShmAddress address{base, 0};
    EXPECT_EQ(raw::ask(fd, os2wire::kOpShmFree, 8, &address, sizeof address).rc, 487u);
    os2wire::ShmGetNamed open{};
    open.flags = 3;
    std::memcpy(open.name, name.data(), name.size());
    EXPECT_EQ(raw::ask(fd, os2wire::kOpShmGetNamed, 9, &open, sizeof open).rc, 0u);
    EXPECT_EQ(raw::ask(fd, os2wire::kOpShmFree, 10, &address, sizeof address).rc, 0u);
    EXPECT_EQ(raw::ask(fd, os2wire::kOpShmFree, 11, &address, sizeof address).rc, 487u);
    // Takes it never made, everywhere, each claiming to be counted; the object's without kTaken.
    for (uint32_t place = 0; place < sd::kPlaces; ++place)
        takes->takes[place] = sd::Take{
            place * 2654435761u, sd::kTaken | sd::kCounted | sd::kAccessMask << sd::kAccessShift};
    takes->takes[found.place] = sd::Take{found.generation, sd::kCounted};
    takes->magic = 0;

    EXPECT_EQ(owner.rc("free " + made[1]), 0u);
    Holding h = holding(session, name);
    ASSERT_TRUE(h.exists) << "the taker's reference stays";
    EXPECT_EQ(h.holders,
              (std::map<std::string, unsigned>{{std::to_string(taker.program().pid()), 1}}));
    EXPECT_EQ(taker.ask("read " + made[1])[1], "mine");

    // A take it does make holds the object as opening it would, until the client goes.
    takes->takes[found.place] = sd::Take{found.generation, sd::kTaken | 1u << sd::kAccessShift};
    EXPECT_EQ(taker.rc("free " + made[1]), 0u);
    EXPECT_TRUE(holding(session, name).exists);
    ::munmap(takesView, sizeof(sd::Takes));
    ::munmap(dirView, sizeof(sd::Directory));
    for (int f : {directory, backing, takesFd, fd})
        ::close(f);
    EXPECT_TRUE(waitFor([&] { return !holding(session, name).exists; }));
    EXPECT_EQ(taker.rc("get-named " + name + " 3"), 2u);
}

// A raw client that gets an unnamed object cannot cut its memory short under the others that
// map it (they would fault on their next touch): the object's descriptor keeps its size.
TEST_F(SessionTest, AClientThatGetsAnObjectCannotShrinkItUnderItsHolders) {
    Probe owner(session);
    constexpr unsigned kGettable = 0x113; // PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_GETTABLE
    auto made = owner.ask("alloc 8192 " + std::to_string(kGettable));
    ASSERT_EQ(made[0], "0");
    ASSERT_EQ(owner.rc("write " + made[1] + " whole"), 0u);

    int fd = raw::connect(session.dir());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(raw::hello(fd, os2wire::kRoleProcess));
    os2wire::ShmAddress get{static_cast<uint32_t>(number(made[1])), 3};
    ASSERT_TRUE(os2wire::sendFrame(fd, os2wire::kOpShmGet, 7, &get, sizeof get));
    std::vector<uint8_t> buffer(os2wire::kMaxFrame);
    os2wire::Header h{};
    int got[os2wire::kMaxFds];
    int n = 0;
    ASSERT_EQ(os2wire::recvFrame(fd, buffer.data(), buffer.size(), &h, got, &n),
              os2wire::RecvResult::Frame);
    os2wire::Reply reply{};
    std::memcpy(&reply, buffer.data() + sizeof h, sizeof reply);
    ASSERT_EQ(reply.rc, 0u);
    ASSERT_EQ(n, 1);
    EXPECT_NE(::ftruncate(got[0], 0), 0);
    ::close(got[0]);
    EXPECT_EQ(owner.ask("read " + made[1]), (std::vector<std::string>{"0", "whole"}));
    ::close(fd);
}
