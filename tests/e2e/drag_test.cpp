// Direct manipulation between processes: the drag information travels to each target, string
// handles are system-wide, and nothing is left behind after the drag.
#include "harness.h"

#include "actions.h"
#include "wire.h"

#include <thread>

using e2e::PmProbe;
using e2e::SessionTest;

namespace {


// True when string handles or shared memory are still held. A holdings request that fails also
// counts as leftovers, so a session that no longer answers cannot pass as clean; what is then left
// unchanged.
bool leftovers(os2ctl::Session &s, std::string *what) {
    auto h = s.control(os2wire::kOpCtlHoldings);
    if (!h)
        return true;
    *what = h->dump();
    return !(*h)["string_handles"].empty() || !(*h)["shared_memory"].empty();
}

// Polls up to 100 times, 20 ms apart, so about two seconds plus the requests, and stops at the
// first clean answer. Running out of tries is not reported, which is why callers check leftovers
// once more afterwards.
void waitClean(os2ctl::Session &s, std::string *what) {
    for (int i = 0; i < 100 && leftovers(s, what); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

} // namespace

TEST_F(SessionTest, DropOnAnotherProcessDeliversItemsAndLeavesNothing) {
    PmProbe source(session), target(session);
    ASSERT_TRUE(source.ready() && target.ready());
    std::string t = target.ask("droptarget 500 300 200 200");
    // Without this check a failed window would make the later expectation "dropped 0", the very
    // answer a drag without a target gives.
    ASSERT_NE(t, "0");
    os2ctl::movePointer(session, 100, 100);
    // The source answers twice: "dragging" here, then the result, which has to be read after the
    // button is released.
    ASSERT_EQ(source.ask("startdrag 3 <DRM_OBJECT,DRF_OBJECT>"), "dragging");
    os2ctl::movePointer(session, 550, 350);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The second move puts the drop at a point other than the one first hovered, so @560,360 in
    // the log shows that the drop carries the latest position.
    os2ctl::movePointer(session, 560, 360);
    os2ctl::buttonEvent(session, 2, false);
    EXPECT_EQ(source.read(), "dropped " + t);
    std::string log = target.ask("log " + t);
    EXPECT_NE(log.find("over"), std::string::npos) << log;
    EXPECT_NE(log.find("drop 3 item0 item1 item2 @560,360"), std::string::npos) << log;
    std::string what;
    waitClean(session, &what);
    EXPECT_FALSE(leftovers(session, &what)) << what;
}

TEST_F(SessionTest, RefusedOrCancelledDragEndsWithoutTarget) {
    PmProbe source(session), target(session);
    ASSERT_TRUE(source.ready() && target.ready());
    std::string t = target.ask("droptarget 500 300 200 200");
    // The target only takes DRM_OBJECT: a file rendering is refused, and a release there is no drop.
    os2ctl::movePointer(session, 100, 100);
    // Both mechanisms are paired with DRF_TEXT, so neither pair offers DRM_OBJECT.
    ASSERT_EQ(source.ask("startdrag 1 (DRM_OS2FILE,DRM_PRINT)x(DRF_TEXT)"), "dragging");
    os2ctl::movePointer(session, 550, 350);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    os2ctl::buttonEvent(session, 2, false);
    EXPECT_EQ(source.read(), "dropped 0");
    // The log is fetched before the second drag starts, so its entries can only come from the
    // refused one.
    std::string log = target.ask("log " + t);
    EXPECT_NE(log.find("over;leave"), std::string::npos) << log;
    EXPECT_EQ(log.find("drop"), std::string::npos) << log;
    // Esc ends a drag that would have been taken.
    ASSERT_EQ(source.ask("startdrag 1 <DRM_OBJECT,DRF_OBJECT>"), "dragging");
    // The pointer still rests at 550,350 from the first drag, so this move gives the new drag a
    // movement of its own over the target.
    os2ctl::movePointer(session, 560, 360);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    os2ctl::pressKey(session, "Esc");
    EXPECT_EQ(source.read(), "dropped 0");
    std::string what;
    waitClean(session, &what);
    EXPECT_FALSE(leftovers(session, &what)) << what;
}

TEST_F(SessionTest, ADragLeavesActivationAlone) {
    PmProbe source(session), target(session);
    ASSERT_TRUE(source.ready() && target.ready());
    ASSERT_NE(target.ask("droptarget 500 300 200 200"), "0");
    os2ctl::movePointer(session, 550, 350);
    os2ctl::click(session, 550, 350); // the target's window is the active one
    // Each call asks the session again, so two calls may see different moments.
    auto state = [&] { return session.control(os2wire::kOpCtlWindows).value_or(nlohmann::json{}); };
    unsigned active = 0;
    // The assignment in the condition keeps the last value seen, which is compared again during
    // the drag. The wait is about five seconds at most.
    for (int i = 0; i < 250 && (active = state().value("active", 0u)) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(active, 0u);
    os2ctl::movePointer(session, 100, 100);
    ASSERT_EQ(source.ask("startdrag 1 <DRM_OBJECT,DRF_OBJECT>"), "dragging");
    for (int i = 0; i < 250 && !state()["drag"].value("active", false); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(state().value("focus", 0u), 0u) << "the drag's window has the keyboard";
    EXPECT_EQ(state().value("active", 0u), active) << "but the active window stays active";
    os2ctl::pressKey(session, "Esc");
    EXPECT_EQ(source.read(), "dropped 0");
}

// The drag's picture goes when the drop is made, before the target handles it: a message box the
// target shows meanwhile stands on a screen without a drag on it.
TEST_F(SessionTest, TheDragIsOffTheScreenWhileTheTargetHandlesTheDrop) {
    PmProbe source(session), target(session);
    ASSERT_TRUE(source.ready() && target.ready());
    std::string t = target.ask("droptarget 500 300 200 200");
    ASSERT_EQ(target.ask("boxondrop"), "1");
    os2ctl::movePointer(session, 100, 100);
    ASSERT_EQ(source.ask("startdrag 1 <DRM_OBJECT,DRF_OBJECT>"), "dragging");
    os2ctl::movePointer(session, 550, 350);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    os2ctl::movePointer(session, 560, 360);
    auto drag = [&]() { return (*session.control(os2wire::kOpCtlWindows))["drag"]; };
    // The release must wait until the drag is shown as allowed; an earlier one could end the drag
    // with no drop and no box.
    for (int i = 0; i < 250 && !drag()["allowed"].get<bool>(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(drag()["active"].get<bool>());
    os2ctl::buttonEvent(session, 2, false);
    auto box = os2ctl::waitBox(session, "dropped", std::chrono::seconds(20));
    ASSERT_TRUE(box);
    // Read while the box is still open; after it is dismissed, an inactive drag would prove
    // nothing about the order.
    EXPECT_FALSE(drag()["active"].get<bool>()) << "no drag image under the target's box";
    ASSERT_TRUE(os2ctl::dismissBox(session, "dropped"));
    EXPECT_EQ(source.read(), "dropped " + t);
}
