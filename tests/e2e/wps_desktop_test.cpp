// The Workplace Shell used as a desktop, through injected input: folders opened in windows of
// their own and following their directory, program objects started, pop-up menus, and icons
// placed by the user kept across a restart.
#include "wps_fixture.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

using namespace wpst;

namespace {

// Screen coordinates in the unit that the injected pointer calls take, so a value worked out from
// a listed rectangle can be passed straight to click, drag or movePointer.
struct Point {
    int x, y;
};

class DesktopTest : public ShellTest {
  protected:
    // With no shell started, SetUp only works out `desktop`. Each test can then fill that
    // directory, or choose the shell's environment, before it calls startShell or startShellWith,
    // and must make one of those calls before it uses the listing.
    bool startsShell() const override { return false; }

    // The fixture's startShell passes empty options. This variant hands `env` to the new process,
    // so a setting such as OS2_FAULTS is in force from the shell's first step.
    void startShellWith(const std::map<std::string, std::string> &env) {
        os2ctl::RunOptions o;
        o.env = env;
        std::string error;
        shell = session.startShell(o, &error);
        ASSERT_TRUE(shell) << error << "\n" << log();
    }

    // An object's entry by title, or null.
    json named(const std::string &title) {
        // value() returns a copy of the array, and the loop keeps that copy alive. A reference
        // into the temporary that listing() returns would dangle here. The first match in any
        // folder wins, so titles have to be unique wherever the caller cares which object it gets.
        for (const auto &o : listing().value("objects", json::array()))
            if (o.value("title", "") == title)
                return o;
        return json();
    }

    // Waits until the object `title` is shown (has a rectangle) in the folder at `location`.
    json waitShown(const std::string &title, const std::string &location,
                   std::chrono::milliseconds timeout = 10s) {
        // The listing is fetched anew in each round and at least once, even with a zero timeout.
        // Asking for the location as well tells apart two objects of one title, such as a file and
        // its copy in another folder.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            for (const auto &o : listing().value("objects", json::array()))
                if (o.value("title", "") == title && o.value("location", "") == location &&
                    o.contains("rect"))
                    return o;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return json();
    }

    // Gone means absent from the whole listing. An object that merely lost its rectangle because
    // its folder was closed still counts as present.
    bool waitGone(const std::string &title, std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            if (named(title).is_null())
                return true;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    // An icon's rectangle holds two corners, so the middle is half the sum of each pair: {100, 40,
    // 140, 80} gives {120, 60}. The object must carry a "rect". Window entries use another layout,
    // position and then size, and must not be passed here.
    static Point centre(const json &o) {
        auto r = o["rect"];
        return {(r[0].get<int>() + r[2].get<int>()) / 2, (r[1].get<int>() + r[3].get<int>()) / 2};
    }

    // The centre is worked out once so that both clicks land on the same spot. Nothing is waited
    // for afterwards; the caller waits for whatever the double click brings about.
    void doubleClick(const json &o) {
        Point p = centre(o);
        ASSERT_TRUE(os2ctl::click(session, p.x, p.y));
        ASSERT_TRUE(os2ctl::click(session, p.x, p.y));
    }

    // Opens a folder shown at `location` by a double click; its window's listing entry.
    json openFolder(const std::string &title, const std::string &location) {
        json o = waitShown(title, location);
        EXPECT_FALSE(o.is_null()) << title << " is not shown in " << location << "\n"
                                  << listing().dump();
        // The EXPECT above has already failed the test. An ASSERT cannot be used in a function
        // that returns a value, so null goes back and the caller's own ASSERT ends the test.
        if (o.is_null())
            return json();
        doubleClick(o);
        auto w = os2ctl::waitWindow(session, title, 10s);
        EXPECT_TRUE(w) << "no window of " << title << "\n" << log();
        return w ? *w : json();
    }

    // The frame windows whose title is exactly `text`.
    std::vector<json> windowsTitled(const std::string &text) {
        std::vector<json> out;
        if (auto list = session.control(os2wire::kOpCtlWindows))
            for (const auto &w : (*list)["windows"])
                if (w.value("text", "") == text && w.value("class", "") == "#1" &&
                    w.value("visible", false))
                    out.push_back(w);
        return out;
    }

    // Gives 0 when the session does not answer or names no active window, so a comparison with a
    // real window handle then fails instead of throwing.
    uint32_t activeWindow() {
        auto list = session.control(os2wire::kOpCtlWindows);
        return list ? (*list).value("active", 0u) : 0u;
    }

    // A snapshot in journal order. An entry written later is not in it, so a test that expects one
    // has to call this again.
    std::vector<json> journalOf(const std::string &kind) {
        std::vector<json> out;
        for (const auto &e : session.journal())
            if (e.value("kind", "") == kind)
                out.push_back(e);
        return out;
    }

    // The guest name the shell gives a host path: on the session's private C: when it lies there.
    std::string guestDir(const std::string &host) {
        std::string drive = os2wire::privateDriveDir(session.dir());
        // The prefix is compared as text, so `host` has to be spelled the way privateDriveDir
        // spells it. Any other path gets its Z: name from guestPath.
        if (host.compare(0, drive.size(), drive) != 0)
            return guestPath(host);
        std::string g = "C:" + (host.size() == drive.size() ? "/" : host.substr(drive.size()));
        for (char &c : g)
            if (c == '/')
                c = '\\';
        return g;
    }

    // Waits until a drag runs, so that keys reach it.
    bool waitDragging() {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        do {
            auto list = session.control(os2wire::kOpCtlWindows);
            // The "drag" entry may be missing from the answer, so it is looked for before its
            // "active" flag is read.
            if (list && (*list).contains("drag") && (*list)["drag"].value("active", false))
                return true;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }
};

// ---- opening folders -------------------------------------------------------------------------

TEST_F(DesktopTest, FoldersOpenInWindowsOfTheirOwnAndFollowTheirDirectory) {
    // All of this is laid out before the shell starts, so the folder's first listing has to find
    // it without any change being reported.
    fs::create_directories(desktop + "/Projects/Sub");
    std::ofstream(desktop + "/Projects/notes.txt") << "x";
    fs::copy_file(ourIcon("v2-8.ico"), desktop + "/Projects/pic.ico");
    // Files whose .ICON extended attribute (the host's user..ICON) holds an icon, or rubbish.
    std::ifstream in(ourIcon("v1-1.ico"), std::ios::binary); // small enough for one attribute block
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The attribute is a two-byte type mark, the image's length with the low byte first, then the
    // image. A length of 326, or 0x0146, is stored as 46 01. The length has only these two bytes,
    // which is one more reason for a small icon.
    std::string ea = std::string("\xF9\xFF", 2) + static_cast<char>(image.size() & 0xFF) +
                     static_cast<char>(image.size() >> 8) + image;
    std::ofstream(desktop + "/Projects/tagged.txt") << "t";
    std::ofstream(desktop + "/Projects/garbled.txt") << "g";
    // The second value has a correct header, length 8 followed by the eight bytes "junkjunk", so
    // only its content is wrong. Its size, 12, is passed as a number because the zero byte inside
    // would end a C string early.
    bool attributes = ::setxattr((desktop + "/Projects/tagged.txt").c_str(), "user..ICON",
                                 ea.data(), ea.size(), 0) == 0 &&
                      ::setxattr((desktop + "/Projects/garbled.txt").c_str(), "user..ICON",
                                 "\xF9\xFF\x08\0junkjunk", 12, 0) == 0;
    // errno is read at once, before other calls can overwrite it. The && stops at the first
    // failure, so it belongs to the setxattr call that failed.
    std::string noAttributes = attributes ? "" : std::strerror(errno);
    startShell();
    std::string projects = guestDir(desktop + "/Projects");

    json window = openFolder("Projects", "<WP_DESKTOP>");
    ASSERT_FALSE(window.is_null());
    EXPECT_EQ(named("Projects").value("window", 0u), window["hwnd"].get<uint32_t>());
    // Its objects are listed in it, each with its icon: an icon file shows itself.
    json notes = waitShown("notes.txt", projects);
    json pic = waitShown("pic.ico", projects);
    ASSERT_FALSE(notes.is_null() || pic.is_null()) << listing().dump();
    EXPECT_EQ(notes["class"], "WPDataFile");
    EXPECT_NE(pic["hptrIcon"], notes["hptrIcon"]) << "an icon file shows its own picture";
    if (attributes) {
        EXPECT_NE(waitShown("tagged.txt", projects)["hptrIcon"], notes["hptrIcon"])
            << "the .ICON attribute's picture";
        EXPECT_EQ(waitShown("garbled.txt", projects)["hptrIcon"], notes["hptrIcon"])
            << "an attribute that holds no icon leaves the class's";
        EXPECT_TRUE(waitLog("garbled.txt: its .ICON attribute holds no icon"));
    } else {
        std::printf("(no user extended attributes here (%s): the .ICON cases are not run)\n",
                    noAttributes.c_str());
    }
    // A window's rectangle is x, y, width, height. For {200, 100, 400, 300} the icon's centre must
    // lie between 200 and 600 across and between 100 and 400 in y.
    auto r = window["rect"];
    Point c = centre(notes);
    EXPECT_TRUE(c.x > r[0].get<int>() && c.x < r[0].get<int>() + r[2].get<int>() &&
                c.y > r[1].get<int>() && c.y < r[1].get<int>() + r[3].get<int>())
        << "notes.txt lies inside the window " << window.dump() << " " << notes.dump();

    // A subfolder opens from it, by Enter on the selected icon this time.
    json sub = waitShown("Sub", projects);
    ASSERT_FALSE(sub.is_null());
    Point s = centre(sub);
    // This click selects the icon and leaves the Projects window active, which is where the Enter
    // that follows has to go.
    ASSERT_TRUE(os2ctl::click(session, s.x, s.y));
    ASSERT_TRUE(os2ctl::pressKey(session, "Enter"));
    auto subWindow = os2ctl::waitWindow(session, "Sub", 10s);
    ASSERT_TRUE(subWindow) << log();
    EXPECT_EQ(activeWindow(), (*subWindow)["hwnd"].get<uint32_t>());

    // Opening Projects again brings its one window to the front.
    doubleClick(named("Projects"));
    // Waiting for a window titled Projects would succeed at once, since it has been open all
    // along. Only the change of the active window shows that the double click was handled.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (activeWindow() != window["hwnd"].get<uint32_t>() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(activeWindow(), window["hwnd"].get<uint32_t>());
    EXPECT_EQ(windowsTitled("Projects").size(), 1u);

    // The window follows the directory: created, renamed and deleted on the host.
    std::ofstream(desktop + "/Projects/later.txt") << "y";
    EXPECT_FALSE(waitShown("later.txt", projects).is_null()) << log();
    fs::rename(desktop + "/Projects/later.txt", desktop + "/Projects/renamed.txt");
    EXPECT_FALSE(waitShown("renamed.txt", projects).is_null()) << log();
    EXPECT_TRUE(waitGone("later.txt"));
    fs::remove(desktop + "/Projects/renamed.txt");
    EXPECT_TRUE(waitGone("renamed.txt"));
    // This line tells that change notification was in use. Without it the checks above could also
    // pass through the slower repeated reading that WithoutInotify tests.
    EXPECT_NE(log().find("following its directory"), std::string::npos);

    // Closed, it is open no more; the folder object stays.
    ASSERT_TRUE(session.control(
        os2wire::kOpCtlPost,
        json{{"hwnd", window["hwnd"]}, {"msg", 0x0029}, {"mp1", 0}, {"mp2", 0}}.dump()));
    // The close message is only posted, so the window may still be there when the call returns;
    // hence the wait before the listing is looked at.
    deadline = std::chrono::steady_clock::now() + 10s;
    while (!windowsTitled("Projects").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(windowsTitled("Projects").empty());
    EXPECT_FALSE(named("Projects").contains("window"));
    EXPECT_FALSE(named("notes.txt").contains("rect")) << "shown in no view now";
}

// Without change notification from the system, or when it ends, the view still follows its
// directory by reading it every two seconds.
struct NoNotification {
    const char *name;
    // The value of OS2_FAULTS for the shell. In the second case the 5 is the error number whose
    // text, "Input/output error", appears in the expected log line.
    const char *faults;
    const char *logged;
};

class WithoutInotify : public DesktopTest, public ::testing::WithParamInterface<NoNotification> {};

TEST_P(WithoutInotify, TheViewReadsItsDirectoryAgainAndAgain) {
    const NoNotification c = GetParam();
    fs::create_directories(desktop + "/Projects");
    startShellWith({{"OS2_FAULTS", c.faults}});
    std::string projects = guestDir(desktop + "/Projects");
    ASSERT_FALSE(openFolder("Projects", "<WP_DESKTOP>").is_null());
    // The log line is awaited before any file is made. The shell is then known to be without
    // notification, and later.txt can only turn up through a reading of the directory. The ten
    // seconds of waitShown leave room for several readings two seconds apart.
    EXPECT_TRUE(waitLog(c.logged)) << log();
    std::ofstream(desktop + "/Projects/later.txt") << "y";
    EXPECT_FALSE(waitShown("later.txt", projects).is_null()) << log();
    // The fault applies to the whole shell process, so the desktop's own view has to fall back to
    // reading as well.
    std::ofstream(desktop + "/ondesk.txt") << "z";
    EXPECT_FALSE(waitShown("ondesk.txt", "<WP_DESKTOP>").is_null()) << log();
}

// The last argument makes each case's name the end of its test name. Google Test wants these names
// unique and made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Cases, WithoutInotify,
    ::testing::Values(NoNotification{"NoneToHave", "inotify_init1@*=38",
                                     "window of Projects opened (reading it every two seconds)"},
                      NoNotification{"ItEnds", "inotify_read@1=5",
                                     "change notification ended (Input/output error)"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- arranging icons ---------------------------------------------------------------------------

// An icon dragged to an empty place of its folder lies there, and still does after a restart; a
// drag from elsewhere onto the empty place of the folder the object is in changes nothing.
TEST_F(DesktopTest, AnIconMovedToAnEmptyPlaceKeepsItAcrossARestart) {
    fs::create_directories(desktop + "/Projects");
    std::ofstream(desktop + "/Projects/a.txt") << "a";
    std::ofstream(desktop + "/b.txt") << "b";
    startShell();
    std::string projects = guestDir(desktop + "/Projects");
    json b = waitShown("b.txt", "<WP_DESKTOP>");
    ASSERT_FALSE(b.is_null());
    Point from = centre(b);
    ASSERT_TRUE(os2ctl::drag(session, from.x, from.y, 600, 200, 2));
    // The drag returns once its input is injected, which may be before the shell has acted on it.
    // After this line is logged the new rectangle can be read without polling.
    ASSERT_TRUE(waitLog("b.txt placed at"));
    json moved = named("b.txt");
    // The icon was gripped at its centre, so its centre ends up exactly where the button was let
    // go.
    EXPECT_EQ(centre(moved).x, 600) << moved.dump();
    EXPECT_EQ(centre(moved).y, 200) << moved.dump();

    ASSERT_FALSE(openFolder("Projects", "<WP_DESKTOP>").is_null());
    json a = waitShown("a.txt", projects);
    ASSERT_FALSE(a.is_null());
    Point af = centre(a);
    // The target is relative to the icon, so it stays in the folder's window wherever that opened:
    // from (100, 200) the icon goes to (250, 100).
    ASSERT_TRUE(os2ctl::drag(session, af.x, af.y, af.x + 150, af.y - 100, 2));
    ASSERT_TRUE(waitLog("a.txt placed at"));
    json aMoved = named("a.txt");
    EXPECT_EQ(centre(aMoved).x, af.x + 150);
    EXPECT_EQ(centre(aMoved).y, af.y - 100);

    // The shell ends in order and comes back: both icons are where they were left.
    shell->kill(SIGTERM);
    // SIGTERM lets the shell save its state on the way out, unlike the SIGKILL of killShell. The
    // old process must be gone before a new one is started in the same session.
    ASSERT_TRUE(shell->wait(20s));
    shell.reset();
    startShell();
    json again = waitShown("b.txt", "<WP_DESKTOP>");
    ASSERT_FALSE(again.is_null());
    EXPECT_EQ(again["rect"], moved["rect"]);
    ASSERT_FALSE(openFolder("Projects", "<WP_DESKTOP>").is_null());
    json aAgain = waitShown("a.txt", projects);
    ASSERT_FALSE(aAgain.is_null());
    // Rectangles are in screen coordinates, so equality needs both the icon's place in the folder
    // and the folder window's own place to come back unchanged.
    EXPECT_EQ(aAgain["rect"], aMoved["rect"]);
}

// Between folders an object moves with its file; with Ctrl held a copy of both is made.
TEST_F(DesktopTest, DraggingBetweenFoldersMovesOrWithCtrlCopies) {
    fs::create_directories(desktop + "/Projects");
    std::ofstream(desktop + "/mover.txt") << "m";
    std::ofstream(desktop + "/copied.txt") << "c";
    startShell();
    std::string projects = guestDir(desktop + "/Projects");
    json window = openFolder("Projects", "<WP_DESKTOP>");
    ASSERT_FALSE(window.is_null());
    auto r = window["rect"];
    // Half the width across and 60 from the window's y: {200, 100, 400, 300} gives {400, 160}. The
    // folder is empty at this point, so the spot is free.
    Point inside{r[0].get<int>() + r[2].get<int>() / 2, r[1].get<int>() + 60};

    Point m = centre(waitShown("mover.txt", "<WP_DESKTOP>"));
    ASSERT_TRUE(os2ctl::drag(session, m.x, m.y, inside.x, inside.y, 2));
    json mover = waitShown("mover.txt", projects);
    ASSERT_FALSE(mover.is_null()) << listing().dump();
    EXPECT_TRUE(fs::exists(desktop + "/Projects/mover.txt"));
    EXPECT_FALSE(fs::exists(desktop + "/mover.txt"));
    EXPECT_EQ(centre(mover).x, inside.x) << "it lies where it was let go";

    Point c = centre(waitShown("copied.txt", "<WP_DESKTOP>"));
    // The drag is put together step by step because Ctrl has to go down while it is running. The
    // move by 30 gets it going, and waitDragging holds the key back until the drag can receive it.
    ASSERT_TRUE(os2ctl::movePointer(session, c.x, c.y));
    ASSERT_TRUE(os2ctl::buttonEvent(session, 2, true));
    ASSERT_TRUE(os2ctl::movePointer(session, c.x + 30, c.y - 30));
    ASSERT_TRUE(waitDragging()) << "the drag never began";
    ASSERT_TRUE(os2ctl::keyEvent(session, "Ctrl", true));
    // The drop point lies 90 to the side of mover.txt, which was dropped at `inside`, so the copy
    // lands on empty space and not on that icon.
    ASSERT_TRUE(os2ctl::movePointer(session, inside.x + 80, inside.y));
    ASSERT_TRUE(os2ctl::movePointer(session, inside.x + 90, inside.y));
    // The button comes up before Ctrl does. The other way round, the drop would happen without
    // Ctrl and the file would be moved.
    ASSERT_TRUE(os2ctl::buttonEvent(session, 2, false));
    ASSERT_TRUE(os2ctl::keyEvent(session, "Ctrl", false));
    EXPECT_FALSE(waitShown("copied.txt", projects).is_null()) << log();
    // Two objects now have this title and named() returns either of them. The two file checks
    // below are what show that both the original and the copy exist.
    EXPECT_FALSE(named("copied.txt").is_null());
    EXPECT_TRUE(fs::exists(desktop + "/copied.txt")) << "the original stays";
    EXPECT_TRUE(fs::exists(desktop + "/Projects/copied.txt"));
}

// ---- program objects ---------------------------------------------------------------------------

TEST_F(DesktopTest, AProgramObjectStartsItsProgramOnADoubleClick) {
    fs::create_directories(desktop + "/work");
    startShell();
    Client client(session);
    ASSERT_TRUE(client.ready());
    // The quotes keep "two words" together as one argument, which the window title checked below
    // shows as [two words].
    std::string setup = "EXENAME=" + guestPath(e2e::guestExe("startme.exe")) +
                        ";PARAMETERS=one \"two words\";STARTUPDIR=" + guestDir(desktop + "/work");
    unsigned long e = 0;
    ASSERT_NE(create(client, "WPProgram", "Starter", setup, &e), 0u) << std::hex << e;
    json o = waitShown("Starter", "<WP_DESKTOP>");
    ASSERT_FALSE(o.is_null());
    doubleClick(o);
    // The path is resolved first, because the title carries the directory as the started program
    // sees it.
    std::string expected =
        "Started [one] [two words] in " + guestDir(fs::canonical(desktop + "/work").string());
    // Part of the title is enough to find the window. The full text is compared separately, so
    // wrong arguments or a wrong directory show up as a difference and not as a timeout.
    auto w = os2ctl::waitWindow(session, "Started", 20s);
    ASSERT_TRUE(w) << log();
    EXPECT_EQ((*w)["text"], expected);
    auto starts = journalOf("program_start");
    // Exactly one entry: the two clicks of a double click must not start the program twice.
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["program"], guestPath(e2e::guestExe("startme.exe")));
    EXPECT_EQ(starts[0]["started"], (*w)["pid"]);
    // Closed, the program ends.
    ASSERT_TRUE(session.control(
        os2wire::kOpCtlPost,
        json{{"hwnd", (*w)["hwnd"]}, {"msg", 0x0029}, {"mp1", 0}, {"mp2", 0}}.dump()));
    auto deadline = std::chrono::steady_clock::now() + 20s;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        for (const auto &j : journalOf("process_ended"))
            ended = ended || j["pid"] == (*w)["pid"];
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(ended);
}

struct RefusedStart {
    const char *name;
    // "startme" is a special value that stands for the real test program outside the desktop.
    const char *exe;    // relative to the desktop; "" names none
    const char *faults; // OS2_FAULTS of the shell
    const char *box;    // what the box says
};

class ProgramRefused : public DesktopTest, public ::testing::WithParamInterface<RefusedStart> {};

TEST_P(ProgramRefused, ABoxSaysWhyAndTheJournalHasTheAttempt) {
    const RefusedStart c = GetParam();
    fs::create_directories(desktop);
    std::ofstream(desktop + "/readme.txt") << "not a program";
    // Without faults the variable is left out altogether, not set to an empty value.
    if (*c.faults)
        startShellWith({{"OS2_FAULTS", c.faults}});
    else
        startShell();
    Client client(session);
    ASSERT_TRUE(client.ready());
    // NOSUCH.EXE becomes C:\Desktop\NOSUCH.EXE, while "startme" becomes the Z: path of a program
    // that does exist, so that only the injected fault can stop it.
    std::string exe = std::string(c.exe) == "startme"
                          ? guestPath(e2e::guestExe("startme.exe"))
                          : (*c.exe ? guestDir(desktop) + "\\" + c.exe : std::string());
    std::string setup = exe.empty() ? "" : "EXENAME=" + exe;
    ASSERT_NE(create(client, "WPProgram", "Broken", setup), 0u);
    doubleClick(waitShown("Broken", "<WP_DESKTOP>"));
    auto box = os2ctl::waitBox(session, c.box, 20s);
    ASSERT_TRUE(box) << os2ctl::openBoxes(session).dump() << log();
    EXPECT_EQ((*box)["title"], "Broken");
    EXPECT_NE((*box)["text"].get<std::string>().find("Cannot start \"Broken\"."),
              std::string::npos);
    auto starts = journalOf("program_start");
    ASSERT_EQ(starts.size(), 1u);
    // A successful start records the process id here, so 0 marks a refused one, and a reason has
    // to go with it.
    EXPECT_EQ(starts[0]["started"], 0);
    EXPECT_FALSE(starts[0].value("reason", "").empty());
    EXPECT_TRUE(os2ctl::dismissBox(session));
    // That nothing happens can only be watched for a while; the short timeout limits what this
    // check costs in each case.
    EXPECT_FALSE(os2ctl::waitWindow(session, "Started", 300ms)) << "nothing was started";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramRefused,
    ::testing::Values(RefusedStart{"Missing", "NOSUCH.EXE", "", "NOSUCH.EXE does not exist"},
                      RefusedStart{"NotAProgram", "readme.txt", "",
                                   "is not a program of this system"},
                      RefusedStart{"NoneNamed", "", "", "No program file is named."},
                      RefusedStart{"SystemRefuses", "startme", "WinStartApp@*=0x1200",
                                   "The system could not start"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- pop-up menus ------------------------------------------------------------------------------

struct DeleteCase {
    const char *name;
    bool keyboard;      // Shift+F10 on the selected icon, else a button-2 click
    const char *answer; // the key that answers the confirmation
    bool deleted;
};

class PopupDelete : public DesktopTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(PopupDelete, DeleteAsksFirstThenRemovesTheObjectAndItsFile) {
    const DeleteCase c = GetParam();
    fs::create_directories(desktop + "/Projects");
    std::ofstream(desktop + "/Projects/doomed.txt") << "d";
    startShell();
    std::string projects = guestDir(desktop + "/Projects");
    ASSERT_FALSE(openFolder("Projects", "<WP_DESKTOP>").is_null());
    json o = waitShown("doomed.txt", projects);
    ASSERT_FALSE(o.is_null());
    Point p = centre(o);
    if (c.keyboard) {
        // The click selects the icon and makes its folder active, so that Shift+F10 opens the menu
        // of this object. The last argument of pressKey holds Shift.
        ASSERT_TRUE(os2ctl::click(session, p.x, p.y));
        ASSERT_TRUE(os2ctl::pressKey(session, "F10", false, false, true));
    } else {
        ASSERT_TRUE(os2ctl::click(session, p.x, p.y, 2));
    }
    // The key that follows is meant for the menu. Sent before the menu is up, it would go to the
    // folder window instead.
    ASSERT_TRUE(waitLog("pop-up menu of doomed.txt shown")) << log();
    ASSERT_TRUE(os2ctl::pressKey(session, "d")); // ~Delete...
    auto box = os2ctl::waitBox(session, "Are you sure you want to delete \"doomed.txt\"?", 10s);
    ASSERT_TRUE(box) << os2ctl::openBoxes(session).dump();
    EXPECT_TRUE(fs::exists(desktop + "/Projects/doomed.txt")) << "nothing goes before the answer";
    ASSERT_TRUE(os2ctl::pressKey(session, c.answer));
    if (c.deleted) {
        EXPECT_TRUE(waitGone("doomed.txt"));
        EXPECT_FALSE(fs::exists(desktop + "/Projects/doomed.txt"));
    } else {
        // When the answer is no, nothing disappears that could be waited for. The closing of the
        // box shows that the answer was taken; without this wait the checks below would pass while
        // the question was still open.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!os2ctl::openBoxes(session).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(os2ctl::openBoxes(session).empty());
        EXPECT_FALSE(named("doomed.txt").is_null());
        EXPECT_TRUE(fs::exists(desktop + "/Projects/doomed.txt"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PopupDelete,
                         ::testing::Values(DeleteCase{"Yes", false, "Enter", true},
                                           DeleteCase{"YesFromTheKeyboard", true, "y", true},
                                           DeleteCase{"No", false, "n", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The menu has the class's items: a folder's adds Refresh; Create another makes a new object of
// the class in the same folder; a class library's own items come through its overrides.
TEST_F(DesktopTest, PopupMenusHoldWhatEachClassAdds) {
    fs::create_directories(desktop + "/Projects");
    startShell();
    Client client(session);
    ASSERT_TRUE(client.ready());
    // Registration has to come first, since the object created next is of this class.
    registerTestClass(client);
    ASSERT_NE(create(client, "TestCls", "Tester", ""), 0u);

    Point f = centre(waitShown("Projects", "<WP_DESKTOP>"));
    ASSERT_TRUE(os2ctl::click(session, f.x, f.y, 2));
    // The logged text lists the items in order, so this checks the whole start of the menu and not
    // just that Refresh is there.
    ASSERT_TRUE(waitLog("pop-up menu of Projects shown: Open, Create another, Delete..., "
                        "Refresh now"))
        << log();
    ASSERT_TRUE(os2ctl::pressKey(session, "a")); // Create ~another
    // The new object is titled "Folder" and not "Projects", so waiting for that title cannot be
    // satisfied by the folder the menu belongs to.
    EXPECT_FALSE(waitShown("Folder", "<WP_DESKTOP>").is_null()) << log();
    EXPECT_TRUE(fs::is_directory(desktop + "/Folder"));

    Point t = centre(waitShown("Tester", "<WP_DESKTOP>"));
    ASSERT_TRUE(os2ctl::click(session, t.x, t.y, 2));
    ASSERT_TRUE(waitLog("pop-up menu of Tester shown: Open, Create another, Delete..., Say hello"))
        << log();
    ASSERT_TRUE(os2ctl::pressKey(session, "s")); // ~Say hello
    // The line comes from the class itself, which shows that the chosen item reached its own code
    // and with the right object.
    EXPECT_TRUE(waitLog("TestCls: \"Tester\" says hello")) << log();
}

} // namespace
