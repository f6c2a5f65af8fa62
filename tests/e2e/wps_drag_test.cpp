// Direct manipulation on the desktop: objects dragged with mouse button 2 between the icons the
// shell lists, the dragged object asked over each target and told of the drop, several objects
// at once, and drag items from another process that name no object of the shell.
#include "wps_fixture.h"

using namespace wpst;

namespace {

struct Point {
    int x, y;
};

class DragTest : public ShellTest {
  protected:
    void SetUp() override {
        ShellTest::SetUp();
        if (HasFatalFailure())
            return;
        client = std::make_unique<Client>(session);
        ASSERT_TRUE(client->ready());
        registerTestClass(*client);
    }

    unsigned long make(const std::string &cls, const std::string &title) {
        unsigned long e = 0;
        unsigned long h = create(*client, cls, title, "", &e);
        EXPECT_NE(h, 0u) << title << ": " << std::hex << e;
        return h;
    }

    // The middle of an object's icon on the screen.
    Point at(unsigned long handle) {
        json o = object(handle);
        EXPECT_TRUE(o.contains("rect")) << o.dump();
        if (!o.contains("rect"))
            return {0, 0};
        auto r = o["rect"];
        return {(r[0].get<int>() + r[2].get<int>()) / 2, (r[1].get<int>() + r[3].get<int>()) / 2};
    }

    void drag(Point from, Point to) {
        ASSERT_TRUE(os2ctl::drag(session, from.x, from.y, to.x, to.y, 2));
        std::this_thread::sleep_for(150ms);
    }

    // Nothing of a drag stays behind: no string handle, no shared object but the endpoint and the
    // block the client keeps for its requests to the shell (one page, held by both alone).
    void expectNothingLeft() {
        const std::string probe = client->ask("pid").at(0), shellPid = std::to_string(shell->pid());
        auto leftOver = [&](const json &h) {
            json left = json::array();
            for (const auto &o : h["shared_memory"])
                if (!(o["name"] == "" && o["size"] == 4096 && o["holders"].size() == 2 &&
                      o["holders"].contains(probe) && o["holders"].contains(shellPid)))
                    left.push_back(o);
            return left;
        };
        json h, left;
        for (int i = 0; i < 100; ++i) {
            h = *session.control(os2wire::kOpCtlHoldings);
            left = leftOver(h);
            if (h["string_handles"].empty() && left.size() == 1)
                break;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(h["string_handles"].empty()) << h.dump();
        ASSERT_EQ(left.size(), 1u) << h.dump();
        EXPECT_EQ(left[0]["name"], "\\SHAREMEM\\WPSHELL\\ENDPOINT.MEM");
        EXPECT_LE(h["shared_memory"].size(), 2u) << h.dump();
    }

    std::unique_ptr<Client> client;
};

} // namespace

TEST_F(DragTest, DraggedObjectIsAskedOverEachTargetAndToldOfTheDrop) {
    unsigned long mover = make("TestCls", "Mover");
    unsigned long target = make("WPFolder", "Target");
    unsigned long program = make("WPProgram", "Prog");

    drag(at(mover), at(target));
    EXPECT_TRUE(waitLog("TestCls: dragged over \"Target\""));
    EXPECT_TRUE(waitLog("TestCls: \"Mover\" dropped on \"Target\" (drop 1)")) << log();
    EXPECT_TRUE(waitLog("TestCls: \"Mover\" conversation ended (1)"));
    EXPECT_EQ(object(mover)["location"], "<WP_DESKTOP>") << "a handled drop moves nothing";

    // A program refuses it: asked, never told of a drop.
    drag(at(mover), at(program));
    EXPECT_TRUE(waitLog("TestCls: dragged over \"Prog\""));
    EXPECT_EQ(count("dropped on \"Prog\""), 0u);

    // Empty space of the desktop it lies on arranges it: its icon goes there, nothing is dropped.
    drag(at(mover), Point{600, 300});
    EXPECT_TRUE(waitLog("Mover placed at")) << log();
    EXPECT_EQ(count("dropped on \"Desktop\""), 0u);

    // An object that does not handle the drop itself is moved into the folder.
    Point programAt = at(program);
    drag(programAt, at(target));
    json moved = object(program);
    EXPECT_EQ(moved["folder"], target) << moved.dump();
    EXPECT_FALSE(moved.contains("rect")) << "it left the desktop";
    EXPECT_NE(moved["location"].get<std::string>().find("Target"), std::string::npos);
    expectNothingLeft();

    // The drop count is the object's own state and was saved with it.
    killShell();
    startShell();
    EXPECT_TRUE(waitLog("TestCls: \"Mover\" restored with 1 drops")) << log();
}

TEST_F(DragTest, SeveralSelectedObjectsAreDraggedTogether) {
    unsigned long first = make("TestCls", "First");
    unsigned long second = make("TestCls", "Second");
    unsigned long target = make("WPFolder", "Both Here");
    // Select the first with a click, move the cursor to the second and add it with Space.
    Point p = at(first);
    ASSERT_TRUE(os2ctl::click(session, p.x, p.y, 1));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(os2ctl::pressKey(session, "Right", false, true));
    ASSERT_TRUE(os2ctl::pressKey(session, "Space"));
    std::this_thread::sleep_for(100ms);
    auto records = session.control(os2wire::kOpCtlDescribe,
                                   json{{"hwnd", listing()["desktop"]["container"]}}.dump());
    ASSERT_TRUE(records);
    int selected = 0;
    for (const auto &r : *records)
        for (const auto &e : r["emphasis"])
            selected += e == "selected";
    ASSERT_EQ(selected, 2) << records->dump();

    drag(at(first), at(target));
    EXPECT_TRUE(waitLog("TestCls: \"First\" dropped on \"Both Here\"")) << log();
    EXPECT_TRUE(waitLog("TestCls: \"Second\" dropped on \"Both Here\"")) << log();
    EXPECT_EQ(count("conversation ended (1)"), 2u);
    EXPECT_EQ(object(second)["location"], "<WP_DESKTOP>");
    expectNothingLeft();
}

TEST_F(DragTest, ForeignDragItemsAreCheckedBeforeTheyAreBelieved) {
    unsigned long agent = make("TestCls", "Agent");
    unsigned long target = make("WPFolder", "Drop Here");
    unsigned long record = object(agent)["record"];
    ASSERT_NE(record, 0u);
    Point over = at(target);
    auto dragFromProbe = [&](const std::string &ids) {
        client->send("drag|" + ids);
        EXPECT_EQ(client->read(), "dragging");
        os2ctl::movePointer(session, over.x - 5, over.y);
        std::this_thread::sleep_for(100ms);
        os2ctl::movePointer(session, over.x, over.y);
        std::this_thread::sleep_for(100ms);
        os2ctl::buttonEvent(session, 2, false);
        return client->read();
    };
    // Item ids that are no record of the shell's (null, small, wild, inside a record): refused.
    std::string hostile = "0,1,0xDEADBEEF," + std::to_string(record + 4);
    EXPECT_EQ(dragFromProbe(hostile), "dropped 0x0");
    for (const std::string &one : {std::string("0xDEADBEEF"), std::to_string(record - 8)})
        EXPECT_EQ(dragFromProbe(one), "dropped 0x0") << one;
    EXPECT_EQ(count("dropped on"), 0u);
    EXPECT_EQ(shell->wait(0ms), std::nullopt) << "the shell died";

    // A live record from another process is a drag of that object, as the agent makes one.
    std::string answer = dragFromProbe(std::to_string(record));
    EXPECT_NE(answer, "dropped 0x0");
    EXPECT_TRUE(waitLog("TestCls: \"Agent\" dropped on \"Drop Here\"")) << log();
    EXPECT_NE(client->call("query|<WP_DESKTOP>"), 0u);
    expectNothingLeft();
}
