// The state page: what the runtime's queries read without asking the server agrees with what
// the server answers, across processes and through every change, and no guest can write it.
#include "harness.h"

#include "frame.h"
#include "statepage.h"

#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using e2e::PmProbe;
using e2e::SessionTest;
namespace raw = e2e::raw;

namespace {

// "F A C X,Y | ..." : the first field of a probe's "state" line, the focus.
std::string field(const std::string &state, int index) {
    size_t at = 0;
    for (int i = 0; i < index && at != std::string::npos; ++i)
        at = state.find(' ', at + 1);
    if (at == std::string::npos)
        return "";
    size_t from = index == 0 ? 0 : at + 1;
    return state.substr(from, state.find(' ', from) - from);
}

// Asks every reader until they all say what the one that asks the server says: the page may
// lag behind a change the programs make by themselves (a window activated gives the focus back
// inside it), never stay behind it. The agreed line, or a failure naming what each said.
std::string agreed(std::vector<PmProbe *> readers, PmProbe &asker, const std::string &hwnd) {
    std::string truth, said;
    for (int round = 0; round < 250; ++round) {
        truth = asker.ask("state " + hwnd);
        said.clear();
        bool all = true;
        for (PmProbe *r : readers) {
            std::string mine = r->ask("state " + hwnd);
            said += "\n  " + mine;
            all = all && mine == truth;
        }
        if (all && asker.ask("state " + hwnd) == truth)
            return truth;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the server says " << truth << "; the page says" << said;
    return truth;
}

} // namespace

TEST_F(SessionTest, QueriesFromTheStatePageAgreeWithTheServer) {
    PmProbe a(session), b(session);
    // This one asks the server for everything: its answers are the server's own.
    os2ctl::RunOptions asking;
    asking.env["OS2_FAULTS"] = "StatePage@*";
    PmProbe server(session, asking);
    ASSERT_TRUE(a.ready() && b.ready() && server.ready());
    std::string aw = a.window("desktop"), bw = b.window("desktop");
    std::vector<PmProbe *> readers{&a, &b};

    agreed(readers, server, aw);
    EXPECT_NE(a.ask("pagewrite"), "unmapped") << "the queries read the page";
    EXPECT_EQ(server.ask("pagewrite"), "unmapped") << "refused by fault injection, it asks";

    // Each change is seen at once by the process that made it, then by everyone alike.
    ASSERT_EQ(a.ask("focus " + aw), "1");
    EXPECT_EQ(field(a.ask("state " + aw), 0), aw);
    agreed(readers, server, aw);
    ASSERT_EQ(b.ask("activate " + bw), "1");
    EXPECT_EQ(field(b.ask("state " + bw), 1), bw);
    EXPECT_EQ(field(agreed(readers, server, bw), 1), bw);
    ASSERT_EQ(a.ask("capture " + aw), "1");
    EXPECT_EQ(field(agreed(readers, server, aw), 2), aw);
    ASSERT_EQ(a.ask("capture 0"), "1");
    EXPECT_EQ(field(agreed(readers, server, aw), 2), "0");
    ASSERT_EQ(b.ask("move " + bw + " 30 40"), "1");
    EXPECT_NE(b.ask("state " + bw).find(":30,40,100,100,"), std::string::npos)
        << b.ask("state " + bw);
    agreed(readers, server, bw);
    ASSERT_EQ(b.ask("size " + bw + " 70 20"), "1");
    ASSERT_EQ(b.ask("show " + bw + " 0"), "1");
    ASSERT_EQ(b.ask("enable " + bw + " 0"), "1");
    EXPECT_NE(agreed(readers, server, bw).find(":30,40,70,20,16 1:70,20 0 0 "), std::string::npos)
        << "moved, sized, hidden (SWP_HIDE) and disabled";
    ASSERT_TRUE(session.control(os2wire::kOpCtlInput, R"({"type":"move","x":321,"y":123})"));
    EXPECT_EQ(field(agreed(readers, server, aw), 3), "321,123");

    // A window that goes is no window to anyone; nor is one whose process was killed.
    ASSERT_EQ(b.ask("destroy " + bw), "1");
    EXPECT_EQ(field(agreed(readers, server, bw), 5), "0") << "WinIsWindow";
    PmProbe doomed(session);
    ASSERT_TRUE(doomed.ready());
    std::string dw = doomed.window("desktop");
    ASSERT_EQ(doomed.ask("focus " + dw), "1");
    EXPECT_EQ(field(agreed(readers, server, dw), 0), dw);
    doomed.program().kill(SIGKILL);
    doomed.program().wait(std::chrono::seconds(10));
    std::string gone;
    for (int i = 0; i < 250 && field(gone = server.ask("state " + dw), 5) != "0"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(field(gone, 5), "0") << "the server reclaimed the dead process's window";
    EXPECT_EQ(a.ask("state " + dw), gone) << "and the page with it";
    EXPECT_NE(field(gone, 0), dw);
}

TEST_F(SessionTest, NoGuestCanWriteTheStatePage) {
    // A guest's own mapping cannot be made writable, nor the file behind it opened again to map
    // it writable; the guest lives on and still reads.
    PmProbe a(session);
    ASSERT_TRUE(a.ready());
    std::string aw = a.window("desktop");
    std::string refused = a.ask("pagewrite");
    EXPECT_EQ(refused.rfind("protect ", 0), 0u) << refused;
    EXPECT_NE(refused.find("protect 13 "), std::string::npos) << "EACCES: " << refused;
    EXPECT_EQ(refused.find("reopen 0 mapwrite 0"), std::string::npos) << refused;
    ASSERT_EQ(a.ask("focus " + aw), "1");
    EXPECT_EQ(field(a.ask("state " + aw), 0), aw);

    // A hostile client that asks for the descriptor itself can map it only to read.
    int fd = raw::connect(session.dir());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(raw::hello(fd, os2wire::kRoleProcess));
    ASSERT_TRUE(os2wire::sendFrame(fd, os2wire::kOpStatePage, 2, nullptr, 0));
    std::vector<uint8_t> buffer(os2wire::kMaxFrame);
    os2wire::Header h{};
    int fds[os2wire::kMaxFds];
    int nfds = 0;
    ASSERT_EQ(os2wire::recvFrame(fd, buffer.data(), buffer.size(), &h, fds, &nfds),
              os2wire::RecvResult::Frame);
    ASSERT_EQ(nfds, 1);
    int page = fds[0];
    size_t size = sizeof(os2wire::statepage::Page);
    int seals = ::fcntl(page, F_GET_SEALS);
    EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    EXPECT_EQ(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, page, 0), MAP_FAILED);
    EXPECT_EQ(errno, EPERM);
    EXPECT_LT(::pwrite(page, "x", 1, 0), 0) << "nor written to";
    EXPECT_NE(::ftruncate(page, 0), 0) << "nor cut short, which would fault the server";
    EXPECT_NE(::fcntl(page, F_ADD_SEALS, F_SEAL_WRITE), 0) << "nor sealed further";
    int again = ::open(("/proc/self/fd/" + std::to_string(page)).c_str(), O_RDWR);
    if (again >= 0) {
        EXPECT_EQ(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, again, 0), MAP_FAILED)
            << "opened again for writing, it still maps only to read";
        ::close(again);
    }
    void *view = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, page, 0);
    ASSERT_NE(view, MAP_FAILED);
    const auto *p = static_cast<const os2wire::statepage::Page *>(view);
    EXPECT_EQ(p->header.magic, os2wire::statepage::kMagic);
    os2wire::statepage::WindowState w{};
    EXPECT_TRUE(os2wire::statepage::readWindow(*p, std::stoul(aw), &w));
    EXPECT_EQ(w.cx, 100);
    ::munmap(view, size);
    ::close(page);
    ::close(fd);
    EXPECT_EQ(a.ask("destroy " + aw), "1") << "the server and the guest carry on";
}

TEST_F(SessionTest, AWindowWhoseSlotAnotherHoldsIsAnsweredByTheServer) {
    PmProbe a(session), b(session);
    os2ctl::RunOptions asking;
    asking.env["OS2_FAULTS"] = "StatePage@*";
    PmProbe server(session, asking);
    ASSERT_TRUE(a.ready() && b.ready() && server.ready());
    // Handles come in order: after this many more, the next window's slot is the first one's.
    unsigned long first = std::stoul(a.window("desktop"));
    ASSERT_EQ(a.ask("windows " + std::to_string(os2wire::statepage::kWindowSlots - 1)), "16383 0");
    unsigned long second = std::stoul(a.window("desktop"));
    ASSERT_EQ(os2wire::statepage::slotOf(second), os2wire::statepage::slotOf(first));
    ASSERT_EQ(a.ask("move " + std::to_string(second) + " 11 22"), "1");
    std::string state = agreed({&a, &b}, server, std::to_string(second));
    EXPECT_NE(state.find(":11,22,100,100,"), std::string::npos) << state;
    // The slot's holder goes: the other window takes the slot once it changes again.
    ASSERT_EQ(a.ask("destroy " + std::to_string(first)), "1");
    ASSERT_EQ(a.ask("move " + std::to_string(second) + " 33 44"), "1");
    EXPECT_NE(agreed({&a, &b}, server, std::to_string(second)).find(":33,44,100,100,"),
              std::string::npos);
    EXPECT_EQ(field(agreed({&a, &b}, server, std::to_string(first)), 5), "0");
}

TEST_F(SessionTest, AChildFoundByIdWithoutTheServerIsTheOneTheServerFinds) {
    // One process owns the parent and looks its children up; another adds children to it and
    // takes them away. After each change the owner's answer is at once the one the server gives.
    PmProbe owner(session), other(session);
    os2ctl::RunOptions asking;
    asking.env["OS2_FAULTS"] = "StatePage@*";
    PmProbe server(session, asking);
    ASSERT_TRUE(owner.ready() && other.ready() && server.ready());
    const std::string parent = owner.window("desktop");
    auto expect = [&](const std::string &id, const std::string &child, const char *after) {
        EXPECT_EQ(server.ask("fromid " + parent + " " + id), child) << after << ", id " << id;
        EXPECT_EQ(owner.ask("fromid " + parent + " " + id), child) << after << ", id " << id;
    };
    expect("5", "0", "no children yet");
    const std::string mine = owner.ask("child " + parent + " 5");
    expect("5", mine, "its own child");
    expect("6", "0", "its own child");
    const std::string theirs6 = other.ask("child " + parent + " 6");
    expect("6", theirs6, "another process's child");
    const std::string theirs5 = other.ask("child " + parent + " 5");
    expect("5", theirs5, "another process's child with the same id, on top");
    ASSERT_EQ(other.ask("destroy " + theirs5), "1");
    ASSERT_EQ(other.ask("destroy " + theirs6), "1");
    expect("5", mine, "the other process's children gone");
    expect("6", "0", "the other process's children gone");
    const std::string beneath = owner.ask("child " + parent + " 5 bottom");
    expect("5", mine, "two of its own with the id: the upper one");
    ASSERT_EQ(owner.ask("destroy " + mine), "1");
    expect("5", beneath, "the upper one gone");
    ASSERT_EQ(owner.ask("destroy " + parent), "1");
    expect("5", "0", "the parent gone");
}
