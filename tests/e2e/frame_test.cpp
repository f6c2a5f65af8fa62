// The frame window, its controls, and the message box, through real processes: the frame probe
// builds windows as a program does, the tests look at them in the server's window list and
// drive them with the keyboard and the pointer as a person would.
#include "actions.h"
#include "harness.h"

#include "wire.h"

#include <algorithm>
#include <functional>
#include <sstream>
#include <thread>

using e2e::SessionTest;
using nlohmann::json;

namespace {

// Ids by which the tests find a frame's own children through childWithId. The server's listing
// gives ids as numbers, so these are compared as they stand.
constexpr unsigned kFidSysMenu = 0x8002, kFidTitleBar = 0x8003, kFidMinMax = 0x8004,
                   kFidClient = 0x8008;
// Read from the "style" number of a listed window: the bit is set on a frame while a box owned by
// its client is up.
constexpr unsigned kWsDisabled = 0x40000000u;
// The probe's event lines print messages in decimal, so expected texts below show 0x20 as 32, 0x21
// as 33 and 0x8004 as 32772. kScClose has the same value as kFidMinMax, but one is a command
// carried in mp1 and the other a child id, so they cannot stand in for each other.
constexpr unsigned kWmCommand = 0x20, kWmSysCommand = 0x21, kScClose = 0x8004;
// FCF_TITLEBAR | FCF_SYSMENU | FCF_SIZEBORDER | FCF_MINMAX | FCF_TASKLIST
constexpr const char *kMainFlags = "0x83B";
// The program's own main window: the above plus FCF_ICON | FCF_ACCELTABLE.
constexpr const char *kProgramFlags = "0xC83B";
// Sent to the probe in decimal: the moveable bit is the 16384 that some commands below spell out.
constexpr unsigned kMbOk = 0, kMbMoveable = 0x4000;

// One run of frameprobe.exe and the talk with it. Commands go in as lines and replies come back as
// lines through line(), while window events are read from standard error by waitEvent(), so an
// event cannot be mistaken for a reply. Tests must assert ready() first, because the other methods
// use program_ without testing it for null.
class FrameProbe {
  public:
    explicit FrameProbe(os2ctl::Session &s, const os2ctl::RunOptions &o = {})
        : program_(s.run(e2e::guestExe("frameprobe.exe"), {}, o)) {
        // Taking the "ready" line here also keeps it from being read as the reply to the first
        // command. If the program did not start, the test of program_ stops the read and ready_
        // stays false.
        ready_ = program_ && program_->readLine(std::chrono::seconds(20)) == std::string("ready");
    }
    bool ready() const { return ready_; }
    // Used without ask() when the reply comes much later. A msgbox command gives its "result" line
    // once the box is closed, so the test sends it, drives the box, and then calls line().
    void send(const std::string &command) { program_->writeLine(command); }
    // A timeout becomes the word "timeout" instead of an empty optional, so a comparison with the
    // expected reply fails and prints something readable.
    std::string line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return program_->readLine(timeout).value_or("timeout");
    }
    // Takes the next line, whatever command caused it. This works while a box is up, as long as
    // the pending "result" line has not been printed yet; read that line before asking anything
    // else once the box is closed.
    std::string ask(const std::string &command) {
        send(command);
        return line();
    }
    // A frame made as a program makes its main window, shown where asked: {frame, client}.
    std::vector<std::string> mainWindow(const char *flags, int x, int y, int cx, int cy) {
        // The handles stay decimal strings, because later commands paste them in; num() converts
        // them for comparison with the listing. A frame of "0", a reply of another length such as
        // "timeout", and a show that does not answer "1" all give an empty vector, so a caller's
        // check for size 2 covers every failure.
        auto w = e2e::words(ask(std::string("frame ") + flags));
        if (w.size() != 2 || w[0] == "0")
            return {};
        if (ask("show " + w[0] + " " + std::to_string(x) + " " + std::to_string(y) + " " +
                std::to_string(cx) + " " + std::to_string(cy)) != "1")
            return {};
        return w;
    }
    // SV_CXSIZEBORDER, SV_CYSIZEBORDER, SV_CYTITLEBAR, SV_CXMINMAXBUTTON, SV_C[XY]DLGFRAME.
    std::vector<int> sysValues() {
        // Tests index the result by position, so they check for six values before using any of
        // them.
        std::vector<int> v;
        for (const auto &w : e2e::words(ask("sysvalues")))
            v.push_back(std::stoi(w));
        return v;
    }
    // Waits until standard error shows `text`.
    bool waitEvent(const std::string &text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // The whole of standard error is searched from its start on each pass, so an event printed
        // before the call counts too, and a second identical event cannot be told from the first.
        // The search is a plain substring match: a text ending in a number also matches a longer
        // number that begins the same way, unless the caller ends it with a newline.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (program_->standardError().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    os2ctl::Program &program() { return *program_; }

  private:
    // Owned by the probe object, so a test that builds a FrameProbe inside a loop works with a
    // fresh process on each pass.
    std::unique_ptr<os2ctl::Program> program_;
    bool ready_ = false;
};

// Handles and ids come as decimal text. The unsigned conversion matters because window handles may
// have the top bit set, as the 0x80000001 parent further down has.
unsigned num(const std::string &s) {
    return static_cast<unsigned>(std::stoul(s));
}

// A fresh snapshot on each call. A failed request gives an empty array, so loops over it run zero
// times and a lookup reports "not found" instead of throwing.
json windowList(os2ctl::Session &s) {
    auto list = s.control(os2wire::kOpCtlWindows);
    return list ? (*list)["windows"] : json::array();
}

// Returns a copy of the entry, which does not follow later changes: tests that wait for a new
// state must call this again. An empty result means the window is not listed, which is how the
// tests see that a box is gone.
std::optional<json> windowOf(os2ctl::Session &s, unsigned hwnd) {
    for (const auto &w : windowList(s))
        if (w["hwnd"] == hwnd)
            return w;
    return std::nullopt;
}

// Direct children only, in the order the server lists them. That order is not the one on the
// screen, so a test that cares about left and right sorts by rectangle.
std::vector<json> childrenOf(os2ctl::Session &s, unsigned parent) {
    std::vector<json> out;
    for (const auto &w : windowList(s))
        if (w["parent"] == parent)
            out.push_back(w);
    return out;
}

std::optional<json> childWithId(os2ctl::Session &s, unsigned parent, unsigned id) {
    for (const auto &w : childrenOf(s, parent))
        if (w["id"] == id)
            return w;
    return std::nullopt;
}

// The four numbers are x, y, width and height, with y growing upwards from the bottom of the
// screen. A window at {100, 120, 400, 300} therefore has its top edge at 420. A missing window
// gives an empty vector, which is equal to no expected rectangle and is caught by the size check
// in clickCentre.
std::vector<int> rectOf(const std::optional<json> &w) {
    return w ? (*w)["rect"].get<std::vector<int>>() : std::vector<int>{};
}

// Polls until the window's rectangle is the expected one; the last one seen.
std::vector<int> waitRect(os2ctl::Session &s, unsigned hwnd, const std::vector<int> &expected) {
    // Up to 250 looks with 20 ms between them, about five seconds. Returning the last rectangle
    // lets the caller compare it with the expected one, so a timeout prints where the window
    // really was. It returns at the first match, so by itself it cannot show that a window stays
    // put.
    std::vector<int> r;
    for (int i = 0; i < 250; ++i) {
        r = rectOf(windowOf(s, hwnd));
        if (r == expected)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return r;
}

void clickCentre(os2ctl::Session &s, const std::vector<int> &r) {
    // An ASSERT leaves only this helper, not the test that called it: with no rectangle the
    // failure is recorded and no click is sent.
    ASSERT_EQ(r.size(), 4u);
    os2ctl::click(s, r[0] + r[2] / 2, r[1] + r[3] / 2);
}

// Both clicks go to the same point with nothing between them, because the server must take them as
// a double click.
void doubleClickCentre(os2ctl::Session &s, const std::vector<int> &r) {
    clickCentre(s, r);
    clickCentre(s, r);
}

// Reaches the window by handle, so it needs neither the focus nor the pointer. A missing reply and
// a reply without "ok" both count as false.
bool post(os2ctl::Session &s, unsigned hwnd, unsigned msg, unsigned mp1, unsigned mp2 = 0) {
    json p = {{"hwnd", hwnd}, {"msg", msg}, {"mp1", mp1}, {"mp2", mp2}};
    auto r = s.control(os2wire::kOpCtlPost, p.dump());
    return r && r->value("ok", false);
}

// The kind is tested before the handle because entries of other kinds may have no "hwnd", and a
// const json object must not be indexed by a key it lacks.
std::optional<json> journalEntry(os2ctl::Session &s, const std::string &kind, unsigned hwnd) {
    return s.waitJournal(
        [&](const json &e) { return e.value("kind", "") == kind && e["hwnd"] == hwnd; },
        std::chrono::seconds(10));
}

} // namespace

TEST_F(SessionTest, FrameControlsLieInsideTheBorderAroundTheClient) {
    FrameProbe p(session);
    ASSERT_TRUE(p.ready());
    std::vector<int> sv = p.sysValues();
    ASSERT_EQ(sv.size(), 6u);
    // Sizing border, title bar height and the width of one of the two min/max buttons. The
    // expected layout is computed from the values the program itself is given.
    int b = sv[0], t = sv[2], m = sv[3];
    auto w = p.mainWindow(kMainFlags, 100, 120, 400, 300);
    ASSERT_EQ(w.size(), 2u);
    unsigned frame = num(w[0]);
    ASSERT_EQ(p.ask("title " + w[0] + " Probe Frame"), "1");

    // Bottom edge of the title row: the frame's top edge at 420, less the border, less the height
    // of the row.
    int top = 120 + 300 - b - t;
    struct Expect {
        unsigned id;
        const char *cls;
        std::vector<int> rect;
    };
    // The system menu is a square of side t, the buttons take 2 * m at the right end, and the
    // title bar fills what is left. The three widths add up to 400 - 2 * b, the same as the
    // client's, so the row has no gap or overlap. The client starts at the lower border and loses
    // the title height from its top.
    const Expect expected[] = {
        {kFidSysMenu, "SysMenuButton", {100 + b, top, t, t}},
        {kFidTitleBar, "#9", {100 + b + t, top, 400 - 2 * b - t - 2 * m, t}},
        {kFidMinMax, "MinMaxButtons", {100 + 400 - b - 2 * m, top, 2 * m, t}},
        {kFidClient, "ProbeClient", {100 + b, 120 + b, 400 - 2 * b, 300 - 2 * b - t}},
    };
    for (const Expect &e : expected) {
        auto c = childWithId(session, frame, e.id);
        ASSERT_TRUE(c) << std::hex << e.id;
        EXPECT_EQ((*c)["class"], e.cls);
        EXPECT_EQ(rectOf(c), e.rect) << e.cls;
        EXPECT_TRUE((*c)["visible"].get<bool>()) << e.cls;
    }
    EXPECT_EQ((*windowOf(session, frame))["text"], "Probe Frame");
    EXPECT_EQ((*childWithId(session, frame, kFidTitleBar))["text"], "Probe Frame")
        << "the title shows on the title bar";
    auto note = session.waitJournal(
        [&](const json &e) {
            if (e.value("kind", "") != "note")
                return false;
            // A note's text may be JSON or plain words. With exceptions turned off, parse returns
            // a discarded value for anything else, and is_object() then rejects it before the
            // fields are read.
            auto n = json::parse(e.value("text", ""), nullptr, false);
            return n.is_object() && n.value("switchlist", "") == "title" && n["hwnd"] == frame &&
                   n.value("title", "") == "Probe Frame";
        },
        std::chrono::seconds(5));
    EXPECT_TRUE(note) << "FCF_TASKLIST keeps the window list's entry up to date";

    // Titles are code page 850: the listings show the characters (0x82 is é).
    ASSERT_EQ(p.ask("title " + w[0] + " Caf\x82"), "1");
    EXPECT_EQ((*windowOf(session, frame))["text"], "Caf\u00e9");
    EXPECT_TRUE(session.waitJournal(
        [&](const json &e) {
            auto n = json::parse(e.value("text", ""), nullptr, false);
            return e.value("kind", "") == "note" && n.is_object() &&
                   n.value("title", "") == "Caf\u00e9";
        },
        std::chrono::seconds(5)));
}

TEST_F(SessionTest, StdWindowHasItsClientAndTheShellsPlace) {
    FrameProbe p(session);
    ASSERT_TRUE(p.ready());
    std::vector<int> sv = p.sysValues();
    ASSERT_EQ(sv.size(), 6u);
    // This frame has a dialog border, so the last two system values are used here instead of the
    // sizing border's.
    int dx = sv[4], dy = sv[5], t = sv[2];
    // FCF_TITLEBAR | FCF_SYSMENU | FCF_DLGBORDER | FCF_SHELLPOSITION
    auto w = e2e::words(p.ask("std 0x503 Standard Window"));
    ASSERT_EQ(w.size(), 2u);
    ASSERT_NE(w[0], "0");
    unsigned frame = num(w[0]), client = num(w[1]);
    auto f = windowOf(session, frame);
    ASSERT_TRUE(f);
    std::vector<int> r = rectOf(f);
    // The std command leaves the frame visible by itself, whereas mainWindow has to send a show
    // command.
    EXPECT_TRUE((*f)["visible"].get<bool>());
    // Five eighths of the 1024 by 768 screen: 640 by 480.
    EXPECT_EQ(r[2], 1024 * 5 / 8);
    EXPECT_EQ(r[3], 768 * 5 / 8);
    EXPECT_GE(r[0], 0);
    EXPECT_LE(r[1] + r[3], 768) << "the shell places it on the screen";
    auto c = windowOf(session, client);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)["id"], kFidClient);
    EXPECT_EQ((*c)["parent"], frame);
    // The title bar takes height from the client but does not move its y, since y is measured from
    // the bottom: for a 640 by 480 frame the client is 640 - 2 * dx wide and 480 - 2 * dy - t
    // high.
    EXPECT_EQ(rectOf(c),
              (std::vector<int>{r[0] + dx, r[1] + dy, r[2] - 2 * dx, r[3] - 2 * dy - t}));
    EXPECT_EQ((*childWithId(session, frame, kFidTitleBar))["text"], "Standard Window");
    EXPECT_FALSE(childWithId(session, frame, kFidMinMax)) << "no buttons were asked for";
}

TEST_F(SessionTest, AFrameRefusesResourcesItCannotLoad) {
    FrameProbe p(session);
    ASSERT_TRUE(p.ready());
    // Resource id 11 does not exist: FCF_ICON, then FCF_ACCELTABLE.
    for (const char *flags : {"0x4001", "0x8001"}) {
        auto w = e2e::words(p.ask(std::string("frame ") + flags + " 11"));
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w[0], "0") << flags;
    }
    // Filtered by process and by class "#1", the frame class, because the probe keeps a command
    // window of its own that would match by process alone.
    for (const auto &win : windowList(session))
        EXPECT_FALSE(win["pid"] == p.program().pid() && win["class"] == "#1")
            << "a refused frame leaves nothing behind";
    // The same two flags succeed when the resource id is left to the probe, which ties the
    // refusals above to id 11 and not to the flags.
    auto w = e2e::words(p.ask(std::string("frame ") + kProgramFlags));
    ASSERT_EQ(w.size(), 2u);
    EXPECT_NE(w[0], "0");
    EXPECT_NE(p.ask("icon " + w[0]), "0") << "FCF_ICON loads pointer resource 10";
}

TEST_F(SessionTest, EveryWayOfClosingTheMainWindowEndsTheProgram) {
    struct Case {
        const char *name;
        std::function<void(os2ctl::Session &, unsigned frame)> close;
        const char *event; // what the frame heard first
    };
    // Each event is a message with its two parameters, appended to the frame's handle. The last
    // number tells where the command came from: 3 is the accelerator table, 2 is a menu, and 65536
    // is added when the pointer was used, so 65538 is a menu worked by the pointer. The posted
    // case shows 0 because post() leaves mp2 at its default.
    const Case cases[] = {
        {"F3 through accelerator table 10",
         [](os2ctl::Session &s, unsigned) { os2ctl::pressKey(s, "F3"); }, " 32 20 3"},
        {"Alt+F4", [](os2ctl::Session &s, unsigned) { os2ctl::pressKey(s, "F4", true); },
         " 33 32772 3"},
        {"posted SC_CLOSE",
         [](os2ctl::Session &s, unsigned f) { post(s, f, kWmSysCommand, kScClose); },
         " 33 32772 0"},
        {"system menu double click",
         [](os2ctl::Session &s, unsigned f) {
             doubleClickCentre(s, rectOf(childWithId(s, f, kFidSysMenu)));
         },
         " 33 32772 65538"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new process for each case, since closing the window ends the one before.
        FrameProbe p(session);
        ASSERT_TRUE(p.ready());
        auto w = p.mainWindow(kProgramFlags, 256, 192, 512, 384);
        ASSERT_EQ(w.size(), 2u);
        c.close(session, num(w[0]));
        // The three checks follow one closing through the program: the command arrives at the
        // frame, the client gets message 41, and the process leaves with exit code 0. Standard
        // error is printed on failure because it shows how far it got.
        EXPECT_TRUE(p.waitEvent("frame " + w[0] + c.event)) << p.program().standardError();
        EXPECT_TRUE(p.waitEvent("client " + w[1] + " 41 0 0")) << "WM_CLOSE reaches the client";
        EXPECT_EQ(p.program().wait(std::chrono::seconds(10)), 0) << "WM_QUIT ends the loop";
    }
}

TEST_F(SessionTest, MessageBoxClosesEveryWayWithOk) {
    struct Case {
        const char *name;
        std::function<void(os2ctl::Session &, unsigned box)> close;
    };
    // Seven routes to one answer. The OK button is the box's child with id 1, and the same number
    // is the posted command and the result the program gets back.
    const Case cases[] = {
        {"Enter", [](os2ctl::Session &s, unsigned) { os2ctl::pressKey(s, "Enter"); }},
        {"Space", [](os2ctl::Session &s, unsigned) { os2ctl::pressKey(s, "Space"); }},
        {"Esc", [](os2ctl::Session &s, unsigned) { os2ctl::pressKey(s, "Esc"); }},
        {"Alt+F4", [](os2ctl::Session &s, unsigned) { os2ctl::pressKey(s, "F4", true); }},
        {"click on OK",
         [](os2ctl::Session &s, unsigned box) { clickCentre(s, rectOf(childWithId(s, box, 1))); }},
        {"posted WM_COMMAND 1",
         [](os2ctl::Session &s, unsigned box) { post(s, box, kWmCommand, 1); }},
        {"system menu double click",
         [](os2ctl::Session &s, unsigned box) {
             doubleClickCentre(s, rectOf(childWithId(s, box, kFidSysMenu)));
         }},
    };
    FrameProbe p(session);
    ASSERT_TRUE(p.ready());
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The counter makes each text different, so waitBox cannot find a box left over from an
        // earlier case.
        std::string text = "Something happened, case " + std::to_string(++n);
        // After the style comes the owner, where 1 is the desktop, then title and text parted by a
        // bar. The line break goes over as a backslash and an n, because a real one would end the
        // command; the check on the box's text below expects it turned into a newline.
        p.send("msgbox " + std::to_string(kMbOk | kMbMoveable) + " 1 Probe Program|" + text +
               "\\nsecond line");
        auto shown = os2ctl::waitBox(session, text, std::chrono::seconds(10));
        ASSERT_TRUE(shown);
        EXPECT_EQ((*shown)["title"], "Probe Program");
        EXPECT_EQ((*shown)["text"], text + "\nsecond line");
        unsigned box = (*shown)["hwnd"];
        auto frame = windowOf(session, box);
        ASSERT_TRUE(frame);
        EXPECT_EQ((*frame)["class"], "#1");
        std::vector<int> r = rectOf(frame);
        // A box of width 300, for example, has to start at (1024 - 300) / 2 = 362.
        EXPECT_EQ(r[0], (1024 - r[2]) / 2) << "centred on the screen";
        EXPECT_EQ(r[1], (768 - r[3]) / 2);
        auto ok = childWithId(session, box, 1);
        ASSERT_TRUE(ok);
        EXPECT_EQ((*ok)["class"], "#3");
        EXPECT_EQ((*ok)["text"], "OK");
        EXPECT_EQ(childrenOf(session, box).size(), 4u) << "title bar, system menu, text, OK";
        c.close(session, box);
        // This line arrives only after the box has closed, so it also holds the test back until
        // the program has its answer.
        EXPECT_EQ(p.line(), "result 1 0");
        auto closed = journalEntry(session, "msgbox_closed", box);
        ASSERT_TRUE(closed);
        EXPECT_EQ((*closed)["result"], 1);
        EXPECT_EQ((*closed)["title"], "Probe Program");
        EXPECT_FALSE(windowOf(session, box)) << "the box is gone";
    }
    // The whole journal is counted, so anything else added to this test that sounds an alarm would
    // upset the total. The seven boxes must give seven entries.
    size_t alarms = 0;
    for (const auto &e : session.journal())
        alarms += e.value("kind", "") == "alarm" ? 1 : 0;
    EXPECT_EQ(alarms, std::size(cases));
}

TEST_F(SessionTest, MessageBoxStylesGiveTheirButtonsAndAnswers) {
    struct Case {
        unsigned style;
        // A tilde stands before the letter that works as the button's mnemonic, as the listing
        // reports it.
        std::vector<std::string> buttons; // left to right
        std::vector<std::string> keys;
        unsigned postAfter; // a command posted after the keys, 0 for none
        unsigned result;
    };
    // Results are the ids of the answers: 1 OK, 2 Cancel, 6 Yes, 7 No. In the Retry row, Tab moves
    // from Retry to Cancel and Space presses it, giving 2. In the Help row, Tab and Enter press
    // Help without closing the box, and Esc then ends it with 1, as there is no Cancel to answer
    // for it. In the row with Esc alone the box must survive the key, and the posted 6 closes it.
    const Case cases[] = {
        {0x0001, {"OK", "Cancel"}, {"Esc"}, 0, 2},               // MB_OKCANCEL
        {0x0004, {"~Yes", "~No"}, {"n"}, 0, 7},                  // MB_YESNO, mnemonic
        {0x0104, {"~Yes", "~No"}, {"Enter"}, 0, 7},              // MB_DEFBUTTON2
        {0x0004, {"~Yes", "~No"}, {"Esc"}, 6, 6},                // Esc means nothing here
        {0x0042, {"~Retry", "Cancel"}, {"Tab", "Space"}, 0, 2},  // MB_RETRYCANCEL | MB_ICONHAND
        {0x2000, {"OK", "Help"}, {"Tab", "Enter", "Esc"}, 0, 1}, // MB_HELP keeps the box up
    };
    FrameProbe p(session);
    ASSERT_TRUE(p.ready());
    int n = 0;
    for (const Case &c : cases) {
        std::string text = "style case " + std::to_string(++n);
        SCOPED_TRACE(text);
        p.send("msgbox " + std::to_string(c.style) + " 1 Styles|" + text);
        auto shown = os2ctl::waitBox(session, text, std::chrono::seconds(10));
        ASSERT_TRUE(shown);
        unsigned box = (*shown)["hwnd"];
        std::vector<json> buttons;
        bool icon = false;
        for (const auto &w : childrenOf(session, box)) {
            if (w["class"] == "#3")
                buttons.push_back(w);
            // The icon and the message text are both of class "#5"; the icon is the one whose text
            // is empty.
            icon = icon || (w["class"] == "#5" && w["text"] == "");
        }
        // Creation order says nothing about position, so the buttons are put in order by x before
        // their texts are compared.
        std::sort(buttons.begin(), buttons.end(),
                  [](const json &a, const json &b) { return a["rect"][0] < b["rect"][0]; });
        std::vector<std::string> texts;
        for (const auto &b : buttons)
            texts.push_back(b["text"]);
        EXPECT_EQ(texts, c.buttons);
        // The icon choice lies in the bits 0xF0: 0x0042 leaves 0x40 and needs an icon, while
        // 0x0104 and 0x2000 leave 0 and must have none.
        EXPECT_EQ(icon, (c.style & 0xF0) != 0) << "an icon only for MB_ICON* styles";
        for (const auto &k : c.keys)
            os2ctl::pressKey(session, k);
        if (c.postAfter) {
            // Gives the box time to act on Esc. Without the pause, the window could still be
            // listed simply because the key had not been handled yet.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_TRUE(windowOf(session, box)) << "the keys left the box up";
            post(session, box, kWmCommand, c.postAfter);
        }
        EXPECT_EQ(p.line(), "result " + std::to_string(c.result) + " 0");
    }
}

TEST_F(SessionTest, MessageBoxMovesOnlyWhenMoveable) {
    FrameProbe p(session);
    ASSERT_TRUE(p.ready());
    for (unsigned style : {kMbOk | kMbMoveable, kMbOk}) {
        std::string text = "drag me " + std::to_string(style);
        SCOPED_TRACE(text);
        p.send("msgbox " + std::to_string(style) + " 1 Drag|" + text);
        auto shown = os2ctl::waitBox(session, text, std::chrono::seconds(10));
        ASSERT_TRUE(shown);
        unsigned box = (*shown)["hwnd"];
        // Taken before the drag: the expected place is worked out from where the box really
        // opened, not from a fixed position.
        std::vector<int> before = rectOf(windowOf(session, box));
        std::vector<int> title = rectOf(childWithId(session, box, kFidTitleBar));
        ASSERT_EQ(title.size(), 4u);
        // The middle of the title bar, a point both styles have, so the drag is the same in the
        // two passes and only the style decides what comes of it.
        int x = title[0] + title[2] / 2, y = title[1] + title[3] / 2;
        os2ctl::drag(session, x, y, x + 60, y - 40, 1);
        std::vector<int> expected = before;
        if (style & kMbMoveable) {
            // The drag goes 60 to the right and 40 down, and down is a smaller y.
            expected[0] += 60;
            expected[1] -= 40;
        } else {
            // waitRect would accept the unmoved rectangle at its first look, so a box that wrongly
            // follows the drag has to be given time to do so.
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // time to move, if it did
        }
        EXPECT_EQ(waitRect(session, box, expected), expected);
        post(session, box, kWmCommand, 1);
        EXPECT_EQ(p.line(), "result 1 0");
    }
}

TEST_F(SessionTest, TheThreadIsServedWhileABoxIsUp) {
    FrameProbe p(session);
    ASSERT_TRUE(p.ready());
    auto w = p.mainWindow(kMainFlags, 100, 100, 300, 200);
    ASSERT_EQ(w.size(), 2u);
    ASSERT_NE(p.ask("ticker " + w[1] + " 1000"), "0");
    p.send("msgbox " + std::to_string(kMbOk | kMbMoveable) + " 1 Busy|ticking");
    auto shown = os2ctl::waitBox(session, "ticking", std::chrono::seconds(10));
    ASSERT_TRUE(shown);
    // Two full periods of the 1000 ms timer and 600 ms to spare, so at least two ticks are due
    // even if the first one is late.
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    // The answer to "ticks" comes while the msgbox command is still waiting for its own, which
    // already shows that the thread handles messages during the box.
    EXPECT_GE(std::stoi(p.ask("ticks")), 2) << "the one-second timer keeps ticking";

    // Another process's send to the thread's window is answered meanwhile.
    auto other = session.run(e2e::guestExe("pmprobe.exe"), {});
    ASSERT_EQ(other->readLine(std::chrono::seconds(20)), std::string("ready"));
    // The message number is 0x1000 + 10 = 4106, in the range left to programs. The 41 sent must
    // come back as 42, so the reply has been through the client's own code; a thread that did not
    // take sent messages would leave the other process without an answer until the read times out.
    other->writeLine("send " + w[1] + " " + std::to_string(0x1000 + 10) + " 41 0");
    EXPECT_EQ(other->readLine(std::chrono::seconds(10)), std::string("42 0"));

    EXPECT_TRUE(windowOf(session, (*shown)["hwnd"])) << "and the box is still up";
    post(session, (*shown)["hwnd"], kWmCommand, 1);
    EXPECT_EQ(p.line(), "result 1 0");
}

TEST_F(SessionTest, ABoxFromATimerTickNestsInsideAnotherBox) {
    FrameProbe p(session);
    ASSERT_TRUE(p.ready());
    auto w = p.mainWindow(kMainFlags, 100, 100, 300, 200);
    ASSERT_EQ(w.size(), 2u);
    p.send("msgbox " + std::to_string(kMbOk | kMbMoveable) + " 1 Outer|outer text");
    auto outer = os2ctl::waitBox(session, "outer text", std::chrono::seconds(10));
    ASSERT_TRUE(outer);
    // Answered at once with a nonzero value; the inner box opens later, from the timer tick, while
    // the outer box is already running.
    ASSERT_NE(p.ask("nested " + w[1]), "0");
    auto inner = os2ctl::waitBox(session, "inner text", std::chrono::seconds(10));
    ASSERT_TRUE(inner);
    EXPECT_EQ(os2ctl::openBoxes(session).size(), 2u);
    // The inner box goes first because it was opened from within the outer one's message handling.
    // Its answer is reported on standard error, which leaves the outer "result" as the next reply
    // line for p.line().
    post(session, (*inner)["hwnd"], kWmCommand, 1);
    EXPECT_TRUE(p.waitEvent("inner 1"));
    auto open = os2ctl::openBoxes(session);
    ASSERT_EQ(open.size(), 1u) << "the outer box is still up";
    EXPECT_EQ(open[0]["hwnd"], (*outer)["hwnd"]);
    post(session, (*outer)["hwnd"], kWmCommand, 1);
    EXPECT_EQ(p.line(), "result 1 0");
}

TEST_F(SessionTest, TheOwnerTakesNoInputWhileItsBoxIsUp) {
    FrameProbe p(session);
    ASSERT_TRUE(p.ready());
    auto w = p.mainWindow(kMainFlags, 100, 100, 300, 200);
    ASSERT_EQ(w.size(), 2u);
    unsigned frame = num(w[0]);
    // Owned by the client: the client's frame is what the user would click.
    p.send("msgbox " + std::to_string(kMbOk) + " " + w[1] + " Owned|owned text");
    auto shown = os2ctl::waitBox(session, "owned text", std::chrono::seconds(10));
    ASSERT_TRUE(shown);
    // The listing keeps the owner as it was passed, the client, while the disabled bit checked
    // next is set on the client's frame.
    EXPECT_EQ((*windowOf(session, (*shown)["hwnd"]))["owner"], num(w[1]));
    EXPECT_TRUE((*windowOf(session, frame))["style"].get<unsigned>() & kWsDisabled);
    post(session, (*shown)["hwnd"], kWmCommand, 1);
    EXPECT_EQ(p.line(), "result 1 0");
    // The result line has been read by now, so the frame must be enabled again before the program
    // goes on.
    EXPECT_FALSE((*windowOf(session, frame))["style"].get<unsigned>() & kWsDisabled);
}

TEST_F(SessionTest, AFailedMessageBoxShowsNothing) {
    os2ctl::RunOptions o;
    // Makes the first WinMessageBox call of this process fail and leaves later calls alone. It is
    // read from the environment, so it has to be set before the probe starts.
    o.env["OS2_FAULTS"] = "WinMessageBox@1";
    FrameProbe p(session, o);
    ASSERT_TRUE(p.ready());
    // ask() is right here because a failed call returns at once, without waiting for a person.
    // 65535 is the error answer of a message box, distinct from any button's id.
    EXPECT_EQ(e2e::words(p.ask("msgbox 16384 1 Faulted|not shown"))[1], "65535");
    p.send("msgbox 16384 1 Second|shown after all");
    auto shown = os2ctl::waitBox(session, "shown after all", std::chrono::seconds(10));
    ASSERT_TRUE(shown);
    post(session, (*shown)["hwnd"], kWmCommand, 1);
    EXPECT_EQ(p.line(), "result 1 0");
    for (const auto &e : session.journal())
        EXPECT_NE(e.value("text", ""), "not shown");
}

TEST_F(SessionTest, MinMaxButtonsMaximizeRestoreAndMinimize) {
    FrameProbe p(session);
    ASSERT_TRUE(p.ready());
    std::vector<int> sv = p.sysValues();
    ASSERT_EQ(sv.size(), 6u);
    int b = sv[0], t = sv[2], m = sv[3];
    auto w = p.mainWindow(kMainFlags, 100, 120, 400, 300);
    ASSERT_EQ(w.size(), 2u);
    unsigned frame = num(w[0]), client = num(w[1]);
    auto mm = childWithId(session, frame, kFidMinMax);
    ASSERT_TRUE(mm);
    unsigned minmax = (*mm)["hwnd"];
    const std::vector<int> normal{100, 120, 400, 300};
    // A maximized frame is larger than the screen by its border on all four sides, so the borders
    // fall outside it. With a border of 4 this is {-4, -4, 1032, 776}.
    const std::vector<int> maximized{-b, -b, 1024 + 2 * b, 768 + 2 * b};
    // Where the buttons are in each state: the frame is laid out after it has its new size.
    const std::vector<int> buttonsNormal{100 + 400 - b - 2 * m, 120 + 300 - b - t, 2 * m, t};
    // The right border is off the screen, so the two buttons end exactly at 1024 and the title row
    // at 768.
    const std::vector<int> buttonsMaximized{1024 - 2 * m, 768 - t, 2 * m, t};
    auto press = [&](const std::vector<int> &at, int which) { // 0: minimize, 1: max / restore
        // The buttons must have reached their new place before the click; otherwise it would land
        // where they used to be. The pair is one window: at[2] / 2 is one button's width, so
        // `which` of 0 gives the left half and 1 gives the right half.
        ASSERT_EQ(waitRect(session, minmax, at), at);
        clickCentre(session, {at[0] + which * at[2] / 2, at[1], at[2] / 2, at[3]});
    };

    press(buttonsNormal, 1);
    EXPECT_EQ(waitRect(session, frame, maximized), maximized);
    EXPECT_TRUE(p.waitEvent("frame " + w[0] + " 33 32771")) << "SC_MAXIMIZE from the button";
    press(buttonsMaximized, 1);
    EXPECT_EQ(waitRect(session, frame, normal), normal) << "the same button restores";
    const std::vector<int> clientNormal{100 + b, 120 + b, 400 - 2 * b, 300 - 2 * b - t};
    EXPECT_EQ(waitRect(session, client, clientNormal), clientNormal);

    press(buttonsNormal, 0);
    EXPECT_TRUE(p.waitEvent("frame " + w[0] + " 33 32770"));
    // The icon's size and place are up to the server, so the wait looks for a width under 100
    // instead of a known rectangle.
    for (int i = 0; i < 250 && rectOf(windowOf(session, frame))[2] >= 100; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<int> icon = rectOf(windowOf(session, frame));
    EXPECT_LT(icon[2], 100) << "minimized to its icon";
    // Minimizing hides the client, and the restore below has to make it visible again along with
    // the old rectangle.
    EXPECT_FALSE((*windowOf(session, client))["visible"].get<bool>());
    doubleClickCentre(session, icon);
    EXPECT_EQ(waitRect(session, frame, normal), normal) << "a double click on the icon restores";
    EXPECT_TRUE((*windowOf(session, client))["visible"].get<bool>());
}

TEST_F(SessionTest, DraggingTheTitleBarMovesAndTheBorderSizes) {
    FrameProbe p(session);
    ASSERT_TRUE(p.ready());
    std::vector<int> sv = p.sysValues();
    ASSERT_EQ(sv.size(), 6u);
    int b = sv[0], t = sv[2];
    struct Case {
        const char *name;
        int fromX, fromY; // relative to the frame's lower-left corner
        int dx, dy;
        std::vector<int> change; // added to x, y, cx, cy
    };
    // Start points lie in the middle of the title row, inside the right border, and on the
    // outermost corner. With a border of 4 the second is x = 397, within the last four columns 396
    // to 399. The corner case moves the origin by -20 and adds 20 to both sizes, so the opposite
    // corner stays where it was: 180 + 420 = 200 + 400.
    const Case cases[] = {
        {"title bar", 200, 300 - b - t / 2, 50, -30, {50, -30, 0, 0}},
        {"right border", 400 - b / 2 - 1, 150, 40, 0, {0, 0, 40, 0}},
        {"lower-left corner", 1, 1, -20, -20, {-20, -20, 20, 20}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new frame at the same spot, so its starting rectangle does not depend
        // on what the earlier drag did.
        auto w = p.mainWindow(kMainFlags, 200, 200, 400, 300);
        ASSERT_EQ(w.size(), 2u);
        unsigned frame = num(w[0]);
        os2ctl::drag(session, 200 + c.fromX, 200 + c.fromY, 200 + c.fromX + c.dx,
                     200 + c.fromY + c.dy, 1);
        std::vector<int> expected{200 + c.change[0], 200 + c.change[1], 400 + c.change[2],
                                  300 + c.change[3]};
        EXPECT_EQ(waitRect(session, frame, expected), expected);
        // The client keeps one border on each side and the title row above it. After the right
        // border is dragged by 40, it must be 440 - 2 * b wide.
        std::vector<int> inside{expected[0] + b, expected[1] + b, expected[2] - 2 * b,
                                expected[3] - 2 * b - t};
        EXPECT_EQ(waitRect(session, num(w[1]), inside), inside) << "the client follows";
    }
}

TEST_F(SessionTest, ButtonsClickAsTheirStylesSay) {
    FrameProbe p(session);
    ASSERT_TRUE(p.ready());
    auto w = p.mainWindow(kMainFlags, 100, 100, 500, 300);
    ASSERT_EQ(w.size(), 2u);
    const std::string client = w[1];
    // Buttons are placed relative to the client, but clicks are in screen coordinates, so the
    // client's own place is needed to convert.
    std::vector<int> origin = rectOf(windowOf(session, num(client)));
    ASSERT_EQ(origin.size(), 4u);
    int next = 0;
    // A button in the client, in a row of its own; {hwnd, its rectangle on the screen}.
    auto button = [&](unsigned style, unsigned id, const std::string &text) {
        // Rows are 30 apart and a button is 24 high, so they do not overlap: the first is at 10,
        // the second at 40, and the eighth and last at 220.
        int y = 10 + 30 * next++;
        std::string h = p.ask("button " + client + " " + std::to_string(style) + " " +
                              std::to_string(id) + " 10 " + std::to_string(y) + " 120 24 " + text);
        return std::pair<std::string, std::vector<int>>(h,
                                                        {origin[0] + 10, origin[1] + y, 120, 24});
    };
    // Clicks come as input, after the commands already posted: wait for the state to show.
    auto waitCheck = [&](const std::string &h, const std::string &state) {
        std::string got;
        // The condition stores each answer in `got`, so the last state seen is returned even after
        // a timeout and the caller's comparison can print it.
        for (int i = 0; i < 250 && (got = p.ask("check " + h)) != state; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return got;
    };
    // Marks the first button of a group. Radio buttons created after it, up to the next one so
    // marked, share one choice, so the order of creation matters below.
    const unsigned kGroup = 0x00010000; // WS_GROUP

    auto box = button(2, 11, "Auto check box"); // BS_AUTOCHECKBOX
    clickCentre(session, box.second);
    // The button's id is in the low half of the parameter and the notification code 1 in the high
    // half: 11 + 65536 = 65547. The button's handle follows.
    EXPECT_TRUE(
        p.waitEvent("client " + client + " 48 " + std::to_string(11 | 1u << 16) + " " + box.first))
        << "WM_CONTROL BN_CLICKED to the owner";
    EXPECT_EQ(waitCheck(box.first, "1"), "1");
    clickCentre(session, box.second);
    EXPECT_EQ(waitCheck(box.first, "0"), "0");

    auto manual = button(1, 12, "Check box"); // BS_CHECKBOX: the owner decides
    clickCentre(session, manual.second);
    // The notification has to be seen first. Only then does a state of 0 mean that the button left
    // the decision to its owner, and not that the click was still on its way.
    EXPECT_TRUE(p.waitEvent(" 48 " + std::to_string(12 | 1u << 16) + " "));
    EXPECT_EQ(p.ask("check " + manual.first), "0");

    auto tri = button(6, 13, "Three states"); // BS_AUTO3STATE
    // From unchecked, three clicks go through checked and indeterminate and back to 0.
    for (const char *state : {"1", "2", "0"}) {
        clickCentre(session, tri.second);
        EXPECT_EQ(waitCheck(tri.first, state), state);
    }

    auto first = button(4 | kGroup, 14, "First"); // BS_AUTORADIOBUTTON, a group of two
    auto second = button(4, 15, "Second");
    auto after = button(4 | kGroup, 16, "Next group");
    // Chosen before the two in the first group, so that the clicks there have something to clear
    // if groups were not kept apart.
    clickCentre(session, after.second);
    EXPECT_EQ(waitCheck(after.first, "1"), "1");
    clickCentre(session, first.second);
    EXPECT_EQ(waitCheck(first.first, "1"), "1");
    clickCentre(session, second.second);
    EXPECT_EQ(waitCheck(second.first, "1"), "1");
    EXPECT_EQ(p.ask("check " + first.first), "0") << "its group has one choice";
    EXPECT_EQ(p.ask("check " + after.first), "1") << "another group keeps its own";

    auto push = button(0, 17, "Push"); // BS_PUSHBUTTON
    clickCentre(session, push.second);
    // 65537 is source 1, a push button, plus 65536 for the pointer. The same button pressed by
    // Space below gives a plain 1.
    EXPECT_TRUE(p.waitEvent("client " + client + " 32 17 65537")) << "CMDSRC_PUSHBUTTON, pointer";
    ASSERT_EQ(p.ask("focus " + push.first), "1");
    os2ctl::pressKey(session, "Space");
    EXPECT_TRUE(p.waitEvent("client " + client + " 32 17 1")) << "Space, without the pointer";
    auto marker = button(0, 18, "Marker");
    // A disabled button must ignore both the click and Enter. The marker click is queued after
    // them, and once its command shows up, the count of presses can be trusted to be final.
    ASSERT_EQ(p.ask("enable " + push.first + " 0"), "1");
    clickCentre(session, push.second);
    os2ctl::pressKey(session, "Enter");
    clickCentre(session, marker.second); // input is taken in order: after this, the rest is done
    EXPECT_TRUE(p.waitEvent("client " + client + " 32 18 65537"));
    std::string err = p.program().standardError();
    size_t presses = 0;
    // Exactly two are due from id 17, the pointer click and the Space, both from before the button
    // was disabled.
    for (size_t at = err.find(" 32 17 "); at != std::string::npos; at = err.find(" 32 17 ", at + 1))
        ++presses;
    EXPECT_EQ(presses, 2u) << "a disabled button is not pressed";
}

namespace {

// In event lines these appear as 51, 53 and 32773; the 52 written out below is the menu selection
// message that lies between the first two.
constexpr unsigned kWmInitMenu = 0x33, kWmMenuEnd = 0x35, kFidMenu = 0x8005;
// kMainFlags plus FCF_MENU.
constexpr const char *kMenuFlags = "0x83F";

// The whole reply rather than just its windows: it also holds "focus", "active" and "switchlist".
// A failed request gives an empty object, from which value() returns its defaults.
json sessionState(os2ctl::Session &s) {
    auto list = s.control(os2wire::kOpCtlWindows);
    return list ? *list : json::object();
}

// Waits until the server's focus (or active window) is `hwnd`; the last one seen.
unsigned waitState(os2ctl::Session &s, const char *which, unsigned hwnd) {
    // Returns 0 when the reply lacks the field, and otherwise the last handle seen, so callers
    // compare the result with the one they waited for.
    unsigned seen = 0;
    for (int i = 0; i < 250; ++i) {
        seen = sessionState(s).value(which, 0u);
        if (seen == hwnd)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return seen;
}

// The shown menus that are no frame's child: pull-downs, cascades and pop-ups.
std::vector<json> shownMenus(os2ctl::Session &s) {
    std::vector<json> out;
    // A frame's action bar is of class "#4" too, but its parent is the frame, so the test for the
    // desktop's handle 0x80000001 leaves it out. Menus that exist but are hidden are not counted
    // either.
    for (const auto &w : windowList(s))
        if (w["class"] == "#4" && w["parent"] == 0x80000001u && w["visible"].get<bool>())
            out.push_back(w);
    return out;
}

std::vector<json> waitShownMenus(os2ctl::Session &s, size_t count) {
    std::vector<json> menus;
    for (int i = 0; i < 250; ++i) {
        // Waiting for 0 makes sure that all menus have closed; on a timeout the list of those
        // still up is returned.
        menus = shownMenus(s);
        if (menus.size() == count)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return menus;
}

bool keys(os2ctl::Session &s, std::initializer_list<const char *> names) {
    bool ok = true;
    for (const char *k : names)
        ok = os2ctl::pressKey(s, k) && ok;
    return ok;
}

} // namespace

TEST_F(SessionTest, TheActionBarRunsByKeyboardAndPointer) {
    FrameProbe p(session);
    ASSERT_TRUE(p.ready());
    auto w = p.mainWindow(kMenuFlags, 100, 120, 500, 340);
    ASSERT_EQ(w.size(), 2u);
    // Ends in a space, so that one handle cannot match as the beginning of a longer one.
    const std::string client = "client " + w[1] + " ";
    auto bar = childWithId(session, num(w[0]), kFidMenu);
    ASSERT_TRUE(bar) << "FCF_MENU builds the action bar from menu resource 10";
    EXPECT_EQ((*bar)["class"], "#4");

    // F10, then mnemonics down the cascade: File, Recent, First.
    ASSERT_TRUE(os2ctl::pressKey(session, "F10"));
    EXPECT_TRUE(p.waitEvent(client + std::to_string(kWmInitMenu) + " " + std::to_string(kFidMenu)));
    // "f" drops the File pull-down and "r" opens the Recent cascade from it, hence two menus on
    // the screen. The program is told before each opens, with the menu's own id: 110 for the
    // cascade.
    ASSERT_TRUE(keys(session, {"f", "r"}));
    EXPECT_EQ(waitShownMenus(session, 2).size(), 2u) << "the pull-down and its cascade";
    EXPECT_TRUE(p.waitEvent(client + std::to_string(kWmInitMenu) + " 110"));
    ASSERT_TRUE(os2ctl::pressKey(session, "f"));
    // The item id is in the low half and the flag in the high half, so choosing 111 reads 65536 +
    // 111 = 65647. The command that follows ends in 2, a menu without the pointer.
    EXPECT_TRUE(p.waitEvent(client + "52 " + std::to_string(111 | 1u << 16)))
        << "WM_MENUSELECT with fPostCommand";
    EXPECT_TRUE(p.waitEvent(client + "32 111 2")) << p.program().standardError();
    EXPECT_TRUE(waitShownMenus(session, 0).empty()) << "choosing ends menu mode";
    EXPECT_EQ(waitState(session, "focus", num(w[1])), num(w[1])) << "the focus comes back";

    // A disabled item is not chosen; Esc backs out one menu at a time.
    ASSERT_TRUE(keys(session, {"F10", "f", "r", "s", "Esc", "Esc", "Esc"}));
    EXPECT_TRUE(p.waitEvent(client + std::to_string(kWmMenuEnd) + " " + std::to_string(kFidMenu)));
    EXPECT_EQ(waitShownMenus(session, 0).size(), 0u);

    // The pointer: a click on the bar's first item drops its pull-down, a click on an item
    // chooses it.
    std::vector<int> br = rectOf(bar);
    os2ctl::click(session, br[0] + 12, br[1] + br[3] / 2);
    auto menus = waitShownMenus(session, 1);
    ASSERT_EQ(menus.size(), 1u);
    std::vector<int> pr = rectOf(menus[0]);
    // With y growing upwards, the top edge of the pull-down is its y plus its height, and it must
    // meet the bottom edge of the bar.
    EXPECT_EQ(pr[1] + pr[3], br[1]) << "the pull-down hangs below the bar";
    // Along the bar the open pull-down follows the pointer, and comes back.
    os2ctl::movePointer(session, br[0] + 50, br[1] + br[3] / 2);
    // One menu is open both before and after the move, so the count cannot show the change; the
    // left edge is watched instead.
    for (int i = 0; i < 250 && rectOf(waitShownMenus(session, 1).at(0))[0] == pr[0]; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(rectOf(waitShownMenus(session, 1).at(0))[0], pr[0]) << "View's pull-down";
    EXPECT_TRUE(p.waitEvent(client + std::to_string(kWmInitMenu) + " 200"));
    os2ctl::movePointer(session, br[0] + 12, br[1] + br[3] / 2);
    for (int i = 0; i < 250 && rectOf(waitShownMenus(session, 1).at(0))[0] != pr[0]; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(rectOf(waitShownMenus(session, 1).at(0)), pr);
    // Ten below the top edge of the pull-down, which is its first item, id 101.
    os2ctl::click(session, pr[0] + 30, pr[1] + pr[3] - 10);
    EXPECT_TRUE(p.waitEvent(client + "32 101 65538")) << "CMDSRC_MENU, by the pointer";
    // Id 112 is the disabled item picked with "s" earlier. It is looked for only now, after a
    // later command has come through, so its own would have been printed by this time.
    EXPECT_EQ(p.program().standardError().find(client + "32 112"), std::string::npos);

    // Alt alone enters menu mode too; arrows walk the bar and the pull-down.
    ASSERT_TRUE(waitShownMenus(session, 0).empty());
    // The keys right after Alt reach the action bar that Alt gave the focus to.
    ASSERT_TRUE(keys(session, {"Alt", "Right", "Down", "Down", "Enter"}));
    // Right goes to the second entry of the bar, whose pull-down has id 200, and the Down keys and
    // Enter end on its item 202.
    EXPECT_TRUE(p.waitEvent(client + "32 202 2")) << p.program().standardError();
}

TEST_F(SessionTest, APopupMenuChoosesOrIsDismissed) {
    FrameProbe p(session);
    ASSERT_TRUE(p.ready());
    auto w = p.mainWindow(kMainFlags, 100, 120, 500, 340);
    ASSERT_EQ(w.size(), 2u);
    const std::string client = "client " + w[1] + " ";
    // The reply is the menu's handle and an error number. It comes while the menu is still up, so
    // ask() does not block as it would for a message box.
    auto shown = e2e::words(p.ask("popup " + w[1] + " 300 300 0"));
    ASSERT_EQ(shown.size(), 2u);
    ASSERT_NE(shown[0], "0");
    auto menus = waitShownMenus(session, 1);
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(rectOf(menus[0])[0], 300);
    EXPECT_EQ(rectOf(menus[0])[1], 300) << "its lower left corner where asked";
    EXPECT_EQ(waitState(session, "active", num(w[0])), num(w[0]))
        << "a menu takes no activation" << sessionState(session).dump();
    // Down to the disabled Delete: Enter does nothing; on to Properties.
    ASSERT_TRUE(keys(session, {"Down", "Down", "Enter", "Down", "Enter"}));
    EXPECT_TRUE(p.waitEvent(client + "32 303 2")) << p.program().standardError();
    EXPECT_EQ(p.program().standardError().find(client + "32 302"), std::string::npos);
    EXPECT_EQ(waitShownMenus(session, 0).size(), 0u);
    EXPECT_EQ(waitState(session, "focus", num(w[1])), num(w[1]));

    // A press outside dismisses it without a command.
    ASSERT_EQ(e2e::words(p.ask("popup " + w[1] + " 300 300 0")).size(), 2u);
    ASSERT_EQ(waitShownMenus(session, 1).size(), 1u);
    // Well outside the frame, which covers 100 to 600 across and 120 to 460 up, and outside the
    // menu that starts at 300, 300.
    os2ctl::click(session, 900, 700);
    EXPECT_EQ(waitShownMenus(session, 0).size(), 0u);
    EXPECT_TRUE(p.waitEvent(client + std::to_string(kWmMenuEnd)));
    EXPECT_EQ(p.program().standardError().find(client + "32 301"), std::string::npos);
}

TEST_F(SessionTest, AFailedPopupMenuShowsNothing) {
    os2ctl::RunOptions o;
    // Only the first call fails, so the same command sent again at the end must succeed in the
    // same process.
    o.env["OS2_FAULTS"] = "WinPopupMenu@1";
    FrameProbe p(session, o);
    ASSERT_TRUE(p.ready());
    auto w = p.mainWindow(kMainFlags, 100, 120, 500, 340);
    ASSERT_EQ(w.size(), 2u);
    auto first = e2e::words(p.ask("popup " + w[1] + " 300 300 0"));
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], "0");
    EXPECT_NE(first[1], "0") << "the PM error is set";
    EXPECT_TRUE(shownMenus(session).empty());
    EXPECT_NE(e2e::words(p.ask("popup " + w[1] + " 300 300 0"))[0], "0") << "the next one shows";
}

TEST_F(SessionTest, ADamagedMenuTemplateMakesNoMenu) {
    FrameProbe p(session);
    ASSERT_TRUE(p.ready());
    // The number of windows before the attempts is the measure for the end: a menu or submenu left
    // behind by a refused template would raise it.
    size_t windows = windowList(session).size();
    for (const char *kind : {"count", "text", "submenu", "later", "deep"}) {
        SCOPED_TRACE(kind);
        // No handle, and the same error for each kind of damage.
        EXPECT_EQ(p.ask(std::string("badmenu ") + kind), "0 1034");
    }
    EXPECT_EQ(windowList(session).size(), windows) << "no half-built menu is left";
    // One more command, to show that the refused templates did not bring the process down.
    EXPECT_EQ(p.ask("style 1"), "0") << "the probe still answers";
}

TEST_F(SessionTest, TheSystemMenuAndItsKeysChangeTheFrame) {
    FrameProbe p(session);
    ASSERT_TRUE(p.ready());
    auto w = p.mainWindow(kMainFlags, 100, 120, 400, 300);
    ASSERT_EQ(w.size(), 2u);
    unsigned frame = num(w[0]);
    // The maximized rectangle is the screen widened by a border of 4 on each side: 1024 + 8 and
    // 768 + 8.
    const std::vector<int> normal{100, 120, 400, 300}, maximized{-4, -4, 1032, 776};
    auto minimized = [&] {
        for (int i = 0; i < 250 && rectOf(windowOf(session, frame))[2] >= 100; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return rectOf(windowOf(session, frame))[2] < 100;
    };
    struct Case {
        const char *name;
        std::function<void()> act;
        std::function<bool()> done;
    };
    // The key name is captured by value because the returned function runs long after this call's
    // parameter is gone.
    auto alt = [&](const char *key) { return [&, key] { os2ctl::pressKey(session, key, true); }; };
    auto openByClick = [&] {
        clickCentre(session, rectOf(childWithId(session, frame, kFidSysMenu)));
        return waitShownMenus(session, 1);
    };
    // The system menu's item `index` (separators below the sixth), clicked.
    auto clickItem = [&](int index) {
        auto menus = openByClick();
        ASSERT_EQ(menus.size(), 1u);
        std::vector<int> r = rectOf(menus[0]);
        // Two pixels of border at top and bottom and 14 for the separators are taken off, and
        // eight equal rows share the rest. If a row were 20 high, item 3 would be clicked 2 + 60 +
        // 10 = 72 below the top edge, its middle.
        int h = (r[3] - 4 - 14) / 8;
        os2ctl::click(session, r[0] + 30, r[1] + r[3] - 2 - h * index - h / 2);
    };
    // The cases form one chain on a single frame, and each starts in the state the one before
    // left: minimized, restored, maximized and so on. A case added, removed or moved must keep
    // that chain intact. Hiding comes last because it takes the frame off the screen.
    const Case cases[] = {
        {"Alt+F9 minimizes", alt("F9"), minimized},
        {"Alt+F5 restores", alt("F5"), [&] { return waitRect(session, frame, normal) == normal; }},
        {"Alt+F10 maximizes", alt("F10"),
         [&] { return waitRect(session, frame, maximized) == maximized; }},
        {"Restore by the pointer", [&] { clickItem(0); },
         [&] { return waitRect(session, frame, normal) == normal; }},
        {"Maximize by Alt+Space and its mnemonic",
         [&] { os2ctl::pressKey(session, "Space", true), os2ctl::pressKey(session, "x"); },
         [&] { return waitRect(session, frame, maximized) == maximized; }},
        {"Restore by Alt+Space and Enter on the first enabled item",
         [&] { os2ctl::pressKey(session, "Space", true), os2ctl::pressKey(session, "Enter"); },
         [&] { return waitRect(session, frame, normal) == normal; }},
        {"Minimize by the pointer", [&] { clickItem(3); }, minimized},
        {"Alt+F5 again", alt("F5"), [&] { return waitRect(session, frame, normal) == normal; }},
        {"Move by Alt+F7 and arrows",
         [&] {
             alt("F7")(), keys(session, {"Right", "Right", "Up", "Enter"});
         },
         [&] {
             // An arrow key moves the frame by 8: two to the right take x from 100 to 116, one up
             // takes y from 120 to 128.
             std::vector<int> moved{116, 128, 400, 300};
             return waitRect(session, frame, moved) == moved;
         }},
        {"Size by the menu's Size and arrows",
         [&] {
             os2ctl::pressKey(session, "Space", true);
             keys(session, {"s", "Right", "Enter"});
         },
         [&] {
             // Sizing by one Right adds 8 to the width; the lower-left corner stays where the move
             // left it.
             std::vector<int> sized{116, 128, 408, 300};
             return waitRect(session, frame, sized) == sized;
         }},
        {"Alt+F11 hides", alt("F11"),
         [&] { return !windowOf(session, frame).value_or(json{})["visible"].get<bool>(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.act();
        EXPECT_TRUE(c.done()) << rectOf(windowOf(session, frame))[0] << " "
                              << p.program().standardError();
        // A menu still open would swallow the keys of the next case.
        EXPECT_EQ(waitShownMenus(session, 0).size(), 0u);
    }
}

TEST_F(SessionTest, TheSystemMenuEnablesWhatTheFrameAllows) {
    FrameProbe p(session);
    ASSERT_TRUE(p.ready());
    auto w = p.mainWindow(kMainFlags, 100, 120, 400, 300);
    ASSERT_EQ(w.size(), 2u);
    unsigned frame = num(w[0]);
    // The same bit as the 16384 given as the mask below, so an attribute query answers 16384 for a
    // disabled item and 0 for an enabled one.
    constexpr unsigned kMiaDisabled = 0x4000;
    struct Case {
        const char *state;
        std::vector<unsigned> disabled, enabled; // SC_ commands
    };
    // The frame's state decides: restoring is off for a normal frame, while moving, sizing and
    // maximizing are off for a maximized one. Minimizing stays available in both.
    const Case cases[] = {
        {"normal", {0x8008}, {0x8001, 0x8000, 0x8002, 0x8003, 0x8019, 0x8004, 0x8011}},
        {"maximized", {0x8001, 0x8000, 0x8003}, {0x8008, 0x8002}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        if (std::string(c.state) == "maximized") {
            os2ctl::pressKey(session, "F10", true);
            ASSERT_EQ(waitRect(session, frame, {-4, -4, 1032, 776}),
                      (std::vector<int>{-4, -4, 1032, 776}));
        }
        os2ctl::pressKey(session, "Space", true);
        auto menus = waitShownMenus(session, 1);
        ASSERT_EQ(menus.size(), 1u);
        // The query goes to the menu while it is open, so it sees the items as the user would at
        // that moment.
        std::string menu = std::to_string(menus[0]["hwnd"].get<unsigned>());
        for (unsigned sc : c.disabled)
            EXPECT_EQ(p.ask("menuattr " + menu + " " + std::to_string(sc) + " 16384"),
                      std::to_string(kMiaDisabled))
                << std::hex << sc;
        for (unsigned sc : c.enabled)
            EXPECT_EQ(p.ask("menuattr " + menu + " " + std::to_string(sc) + " 16384"), "0")
                << std::hex << sc;
        os2ctl::pressKey(session, "Esc");
        EXPECT_EQ(waitShownMenus(session, 0).size(), 0u);
    }
}

TEST_F(SessionTest, ActivationAndFocusComeBackAfterABoxADestroyAndAMinimize) {
    FrameProbe p(session);
    ASSERT_TRUE(p.ready());
    auto a = p.mainWindow(kMainFlags, 50, 60, 400, 300);
    ASSERT_EQ(a.size(), 2u);
    unsigned frameA = num(a[0]), clientA = num(a[1]);

    p.send("msgbox 0 " + a[0] + " Probe|Box over A");
    ASSERT_TRUE(os2ctl::waitBox(session, "Box over A", std::chrono::seconds(10)));
    os2ctl::pressKey(session, "Enter");
    // Reading the result here also keeps it from being taken as the reply to the next mainWindow
    // command.
    EXPECT_EQ(p.line(), "result 1 0");
    EXPECT_EQ(waitState(session, "active", frameA), frameA) << "the box's owner is active again";
    EXPECT_EQ(waitState(session, "focus", clientA), clientA);

    auto b = p.mainWindow(kMainFlags, 300, 200, 400, 300);
    ASSERT_EQ(b.size(), 2u);
    // The second frame must be active before it is destroyed; otherwise the return to the first
    // would prove nothing.
    EXPECT_EQ(waitState(session, "active", num(b[0])), num(b[0]));
    EXPECT_EQ(p.ask("destroy " + b[0]), "1");
    EXPECT_EQ(waitState(session, "active", frameA), frameA) << "the next frame is activated";
    EXPECT_EQ(waitState(session, "focus", clientA), clientA) << "with its focus where it was";

    os2ctl::pressKey(session, "F9", true);
    // A minimized frame's client is hidden, so the focus goes to the frame itself. Waiting for
    // that also makes sure the restore key comes after the minimize is done.
    ASSERT_EQ(waitState(session, "focus", frameA), frameA);
    os2ctl::pressKey(session, "F5", true);
    EXPECT_EQ(waitState(session, "focus", clientA), clientA) << "restored, the client has it";
}

TEST_F(SessionTest, TheWindowListSwitchesToAMinimizedFrame) {
    FrameProbe p(session);
    ASSERT_TRUE(p.ready());
    auto a = p.mainWindow(kMainFlags, 50, 60, 400, 300);
    auto b = p.mainWindow(kMainFlags, 300, 200, 400, 300);
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    ASSERT_EQ(p.ask("title " + a[0] + " Alpha"), "1");
    ASSERT_EQ(p.ask("title " + b[0] + " Beta"), "1");
    unsigned frameA = num(a[0]), frameB = num(b[0]);
    // Asks the server anew on each use, so the loops that call it see changes.
    auto entries = [&] { return sessionState(session)["switchlist"]; };
    ASSERT_EQ(entries().size(), 2u);
    EXPECT_EQ(entries()[0]["title"], "Alpha");
    EXPECT_EQ(entries()[1]["title"], "Beta");

    // Posted rather than typed, because keys would go to the second frame, which was shown last.
    ASSERT_TRUE(post(session, frameA, kWmSysCommand, 0x8002)); // SC_MINIMIZE
    for (int i = 0; i < 250 && !entries()[0].value("restore", false); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(entries()[0].value("restore", false)) << "a minimized frame is restored on switch";

    const std::vector<int> normalA{50, 60, 400, 300};
    ASSERT_TRUE(os2ctl::pressKey(session, "Esc", false, true));
    auto list = os2ctl::waitWindow(session, "Window List", std::chrono::seconds(10));
    ASSERT_TRUE(list);
    // Home selects the first entry, Alpha, whatever was selected when the list opened.
    ASSERT_TRUE(keys(session, {"Home", "Enter"}));
    EXPECT_EQ(waitRect(session, frameA, normalA), normalA) << "restored";
    EXPECT_EQ(waitState(session, "active", frameA), frameA);
    EXPECT_EQ(waitState(session, "focus", num(a[1])), num(a[1]));
    // The old list must be gone before it is called up again, or waitWindow could return the
    // closing one.
    for (int i = 0; i < 250 && windowOf(session, (*list)["hwnd"]); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(windowOf(session, (*list)["hwnd"])) << "the list goes once it has switched";

    // Again, by the pointer: a double click on the second entry.
    ASSERT_TRUE(os2ctl::pressKey(session, "Esc", false, true));
    list = os2ctl::waitWindow(session, "Window List", std::chrono::seconds(10));
    ASSERT_TRUE(list);
    auto view = childWithId(session, (*list)["hwnd"], kFidClient);
    ASSERT_TRUE(view);
    std::vector<int> vr = rectOf(view);
    int row = (vr[3] - 4) / 2; // two entries fill the view
    // Counts down from the top of the view: a border of 2, the whole first row, then half of the
    // second. For a view 44 high a row is 20, and the point lies 44 - 2 - 20 - 10 = 12 above the
    // bottom. The height of 1 keeps clickCentre from moving it, as 1 / 2 is 0.
    doubleClickCentre(session, {vr[0], vr[1] + vr[3] - 2 - row - row / 2, vr[2], 1});
    EXPECT_EQ(waitState(session, "active", frameB), frameB);

    // The system menu's last item shows it too; Esc puts it away and B is active again.
    ASSERT_TRUE(os2ctl::pressKey(session, "Space", true));
    ASSERT_EQ(waitShownMenus(session, 1).size(), 1u);
    ASSERT_TRUE(os2ctl::pressKey(session, "w"));
    list = os2ctl::waitWindow(session, "Window List", std::chrono::seconds(10));
    ASSERT_TRUE(list);
    EXPECT_EQ(waitState(session, "active", (*list)["hwnd"]), (*list)["hwnd"]);
    ASSERT_TRUE(os2ctl::pressKey(session, "Esc"));
    EXPECT_EQ(waitState(session, "active", frameB), frameB);

    // A hidden frame is still listed, and switching to it shows it again.
    ASSERT_TRUE(os2ctl::pressKey(session, "F11", true));
    // Hiding has to hand activation to the first frame here, so that the switch back below is a
    // real change.
    EXPECT_EQ(waitState(session, "active", frameA), frameA) << "hiding activates the next";
    ASSERT_TRUE(os2ctl::pressKey(session, "Esc", false, true));
    ASSERT_TRUE(os2ctl::waitWindow(session, "Window List", std::chrono::seconds(10)));
    // End selects the last entry, Beta, the hidden frame.
    ASSERT_TRUE(keys(session, {"End", "Enter"}));
    EXPECT_EQ(waitState(session, "active", frameB), frameB);
    EXPECT_TRUE(windowOf(session, frameB).value_or(json{}).value("visible", false));
}

TEST_F(SessionTest, AltEscAndAltTabCycleThroughTheFrames) {
    FrameProbe p(session);
    ASSERT_TRUE(p.ready());
    std::vector<unsigned> f;
    for (int i = 0; i < 3; ++i) {
        auto w = p.mainWindow(kMainFlags, 40 + 100 * i, 60 + 60 * i, 400, 300);
        ASSERT_EQ(w.size(), 2u);
        f.push_back(num(w[0]));
    }
    ASSERT_EQ(waitState(session, "active", f[2]), f[2]);
    struct Step {
        const char *key;
        unsigned expect;
    };
    // Alt+Esc sends the active one to the back, Alt+Tab brings the back one forward.
    const Step steps[] = {{"Esc", f[1]}, {"Esc", f[0]}, {"Tab", f[1]}, {"Tab", f[2]}};
    // Front to back the order starts as 2, 1, 0. Esc sends 2 to the back, leaving 1, 0, 2, and the
    // next Esc gives 0, 2, 1. Tab fetches the rearmost, giving 1, 0, 2 and then 2, 1, 0. Waiting
    // after each key lets the next one act on the settled order.
    for (const Step &s : steps) {
        SCOPED_TRACE(s.key);
        ASSERT_TRUE(os2ctl::pressKey(session, s.key, true));
        EXPECT_EQ(waitState(session, "active", s.expect), s.expect);
    }
}

// The frame's vertical scroll bar as a person uses it: an arrow clicked, a page area held until
// the slider comes under the pointer, the slider dragged; the probe's client scrolls as a program
// does and the slider is drawn where its position says.
TEST_F(SessionTest, ScrollBarScrollsItsOwnerAsItIsUsed) {
    FrameProbe p(session);
    ASSERT_TRUE(p.ready());
    auto w = p.mainWindow("0x87B", 100, 100, 400, 300); // the main flags and FCF_VERTSCROLL
    ASSERT_EQ(w.size(), 2u);
    unsigned frame = num(w[0]);
    const std::string client = w[1];
    constexpr unsigned kFidVertScroll = 0x8006, kWmVScroll = 0x31;
    auto bar = childWithId(session, frame, kFidVertScroll);
    ASSERT_TRUE(bar);
    EXPECT_EQ((*bar)["class"], "#8");
    std::vector<int> r = rectOf(bar), c = rectOf(windowOf(session, num(client)));
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(c[0] + c[2], r[0]) << "the bar stands right of the client";
    const std::string h = std::to_string((*bar)["hwnd"].get<unsigned>());
    // SBM_SETSCROLLBAR 0..100 at 0, SBM_SETTHUMBSIZE 10 of 110.
    ASSERT_EQ(p.ask("send " + h + " 416 0 " + std::to_string(100u << 16)), "1");
    // Visible part in the low half, total in the high half. The range before it was packed the
    // same way, with 0 as the lower and 100 as the upper limit.
    ASSERT_EQ(p.ask("send " + h + " 422 " + std::to_string(10u | 110u << 16) + " 0"), "1");
    auto pos = [&]() { return p.ask("send " + h + " 418 0 0"); }; // SBM_QUERYPOS
    auto scrolled = [&](unsigned cmd, unsigned at) {
        // Position in the low half and scroll code in the high half: code 7 at position 1 is 7 *
        // 65536 + 1 = 458753. The newline at the end keeps the number from matching as the start
        // of a longer one.
        return "client " + client + " " + std::to_string(kWmVScroll) + " " +
               std::to_string(kFidVertScroll) + " " + std::to_string(at | cmd << 16) + "\n";
    };
    // The arrows are taken to be as high as the bar is wide, which fixes where the track begins
    // and ends.
    int x = r[0] + r[2] / 2, arrow = r[2];

    os2ctl::click(session, x, r[1] + arrow / 2); // the lower arrow
    // The position travels as 0 with the line command. The end message then carries 1 because the
    // client has moved the slider in answer to the first.
    EXPECT_TRUE(p.waitEvent(scrolled(2, 0))) << "SB_LINEDOWN";
    EXPECT_TRUE(p.waitEvent(scrolled(7, 1))) << "SB_ENDSCROLL once the button is up";
    EXPECT_EQ(pos(), "1");

    // The lower page area, held just above the arrow: pages repeat until the slider is there.
    os2ctl::movePointer(session, x, r[1] + arrow + 2);
    os2ctl::buttonEvent(session, 1, true);
    std::string now;
    // The button stays down throughout, for up to ten seconds. It is let go before the position is
    // checked, so a failure does not leave it pressed.
    for (int i = 0; i < 500 && (now = pos()) != "100"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    os2ctl::buttonEvent(session, 1, false);
    EXPECT_EQ(now, "100");
    EXPECT_TRUE(p.waitEvent(scrolled(7, 100)));
    size_t pages = 0;
    std::istringstream lines(p.program().standardError());
    // The event line without its last number: cut after the last space, so that the packed value
    // can be read from each line and its high half compared with 4, the page-down code.
    const std::string prefix = scrolled(0, 0).substr(0, scrolled(0, 0).rfind(' ') + 1);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0 && std::stoul(line.substr(prefix.size())) >> 16 == 4)
            ++pages;
    EXPECT_GE(pages, 3u) << "a held page area repeats";

    // The slider sits at the bottom of the track now, and the track's top is empty.
    session.control(os2wire::kOpCtlIdle, json{{"hwnd", num(h)}}.dump());
    // The mask drops the alpha byte, so a real pixel has at most 24 bits and the value for a
    // failed read cannot equal any colour.
    auto pixel = [&](int px, int py) {
        auto a = session.control(os2wire::kOpCtlPixel, json{{"x", px}, {"y", py}}.dump());
        return a ? a->value("argb", 0u) & 0xFFFFFF : 0xDEADBEEFu;
    };
    // Four pixels inside each end of the track: one point on the slider while it is at the bottom,
    // the other on it once it is at the top. The two colours must therefore change places after
    // the drag.
    int bottom = r[1] + arrow + 4, top = r[1] + r[3] - arrow - 4;
    os2ctl::movePointer(session, 10, 10); // the pointer is drawn on the screen too
    uint32_t slider = pixel(x, bottom), track = pixel(x, top);
    EXPECT_NE(slider, track);
    // Dragged to the top, it tracks there and its owner hears where it was let go.
    os2ctl::drag(session, x, bottom, x, r[1] + r[3] - arrow, 1);
    EXPECT_TRUE(p.waitEvent(scrolled(6, 0))) << "SB_SLIDERPOSITION at the top";
    EXPECT_EQ(pos(), "0");
    os2ctl::movePointer(session, 10, 10);
    session.control(os2wire::kOpCtlIdle, json{{"hwnd", num(h)}}.dump());
    EXPECT_EQ(pixel(x, top), slider) << "the slider is drawn at the top";
    EXPECT_EQ(pixel(x, bottom), track);
}

// A paint is clipped to what was invalid: the client below fills all of itself every time, yet a
// small invalidation changes only that part of the screen, and WinBeginPaint hands out its bounds.
TEST_F(SessionTest, APaintChangesOnlyWhatWasInvalid) {
    FrameProbe p(session);
    ASSERT_TRUE(p.ready());
    auto w = p.mainWindow(kMainFlags, 100, 100, 400, 300);
    ASSERT_EQ(w.size(), 2u);
    const std::string client = w[1];
    std::vector<int> c = rectOf(windowOf(session, num(client)));
    ASSERT_EQ(c.size(), 4u);
    auto pixel = [&](int x, int y) {
        // Painting follows an invalidation later, so a pixel is read only after the client has
        // become idle. Coordinates are relative to the client and are moved to the screen here.
        session.waitIdle(num(client));
        auto a =
            session.control(os2wire::kOpCtlPixel, json{{"x", c[0] + x}, {"y", c[1] + y}}.dump());
        return a ? a->value("argb", 0u) & 0xFFFFFF : 0xDEADBEEFu;
    };
    const unsigned kRed = 0xFF0000, kBlue = 0x0000FF;
    ASSERT_EQ(p.ask("fill " + std::to_string(kRed)), "1");
    ASSERT_EQ(p.ask("invalidate " + client + " 0 0 0 0"), "1");
    // Four zeros invalidate the whole client, as the bounds handed to the paint show.
    EXPECT_TRUE(p.waitEvent("paint 0 0 " + std::to_string(c[2]) + " " + std::to_string(c[3])));
    EXPECT_EQ(pixel(c[2] / 2, c[3] / 2), kRed);
    ASSERT_EQ(p.ask("fill " + std::to_string(kBlue)), "1");
    ASSERT_EQ(p.ask("invalidate " + client + " 10 10 30 30"), "1");
    // These are edges, not a size: the area ends at 30. Were they a width and height, it would
    // reach to 40 and the pixel at 31, checked last, would turn blue.
    EXPECT_TRUE(p.waitEvent("paint 10 10 30 30"));
    EXPECT_EQ(pixel(20, 20), kBlue) << "inside the invalid rectangle";
    EXPECT_EQ(pixel(c[2] / 2, c[3] / 2), kRed) << "outside it the old picture stays";
    EXPECT_EQ(pixel(31, 20), kRed);
}

// A frame whose scroll bar cannot be made is refused whole, and the next one is made as asked.
TEST_F(SessionTest, AFrameWhoseScrollBarFailsIsRefused) {
    os2ctl::RunOptions o;
    // Windows of the probe: its command window, then the frame, its system menu, its title bar
    // and, fifth, its vertical scroll bar.
    o.env["OS2_FAULTS"] = "WinCreateWindow@5=0x1001";
    FrameProbe p(session, o);
    ASSERT_TRUE(p.ready());
    EXPECT_EQ(p.ask("frame 0x43"), "0 1001"); // FCF_TITLEBAR | FCF_SYSMENU | FCF_VERTSCROLL
    // Both classes are searched, since a frame taken back only in part could leave its scroll bar
    // as well as itself.
    for (const auto &win : windowList(session))
        EXPECT_FALSE(win["pid"] == p.program().pid() &&
                     (win["class"] == "#1" || win["class"] == "#8"))
            << "a refused frame leaves nothing behind";
    // The fifth creation has passed, so the very same command now succeeds.
    auto w = e2e::words(p.ask("frame 0x43"));
    ASSERT_EQ(w.size(), 2u);
    ASSERT_NE(w[0], "0");
    auto bar = childWithId(session, num(w[0]), 0x8006);
    ASSERT_TRUE(bar);
    EXPECT_EQ((*bar)["class"], "#8");
}

// A minimized frame's icon is its system-menu button: a click opens the menu above it, a double
// click restores, and dragging it moves the icon without a menu.
TEST_F(SessionTest, AClickOnAMinimizedFramesIconOpensItsSystemMenu) {
    FrameProbe p(session);
    ASSERT_TRUE(p.ready());
    auto w = p.mainWindow(kMainFlags, 100, 120, 400, 300);
    ASSERT_EQ(w.size(), 2u);
    unsigned frame = num(w[0]);
    // Alt+F9 goes to the active frame, so the key has to wait until this one is.
    ASSERT_EQ(waitState(session, "active", frame), frame);
    os2ctl::pressKey(session, "F9", true);
    std::vector<int> icon;
    for (int i = 0; i < 250 && (icon = rectOf(windowOf(session, frame)))[2] >= 100; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_LT(icon[2], 100) << "minimized";

    clickCentre(session, icon);
    auto menus = waitShownMenus(session, 1);
    ASSERT_EQ(menus.size(), 1u) << "the system menu";
    // The menu's bottom edge may not be lower than the icon's top edge.
    EXPECT_GE(rectOf(menus[0])[1], icon[1] + icon[3]) << "above the icon";
    ASSERT_TRUE(keys(session, {"Esc"}));
    EXPECT_TRUE(waitShownMenus(session, 0).empty());
    EXPECT_EQ(rectOf(windowOf(session, frame)), icon) << "still minimized, where it was";

    // Away from the click, so the press cannot be the second of a double click.
    int x = icon[0] + icon[2] / 2 + 20, y = icon[1] + icon[3] / 2;
    // The press and the move must be taken as a drag even though a click at the same icon would
    // open the menu; both coordinates of the icon shift by the full distance.
    os2ctl::drag(session, x, y, x + 60, y + 40, 1);
    std::vector<int> moved = icon;
    moved[0] += 60;
    moved[1] += 40;
    EXPECT_EQ(waitRect(session, frame, moved), moved);
    EXPECT_TRUE(waitShownMenus(session, 0).empty()) << "a drag opens no menu";
}
