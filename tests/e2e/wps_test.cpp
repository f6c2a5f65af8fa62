// The Workplace Shell through real processes: its desktop, class registration from libraries,
// objects and setup strings, its saved state across a restart, and what it refuses.
#include "wps_fixture.h"

#include <sys/stat.h>

using namespace wpst;

namespace {

std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

// With startsShell() false, the test itself decides when the shell comes up, so it can fill the
// desktop directory beforehand or run calls while no shell exists.
class NoShellTest : public ShellTest {
  protected:
    bool startsShell() const override { return false; }
};

} // namespace

TEST_F(NoShellTest, DesktopIsAContainerCoveringTheScreenBelowEveryOtherWindow) {
    fs::create_directories(desktop + "/Projects");
    std::ofstream(desktop + "/notes.txt") << "text";
    std::ofstream(desktop + "/.hidden") << "not shown";
    startShell();
    Client c(session); // its window comes up over the desktop
    ASSERT_TRUE(c.ready()) << c.first();
    auto list = session.control(os2wire::kOpCtlWindows);
    ASSERT_TRUE(list);
    json view, container;
    uint32_t lastTopLevel = 0;
    // Each match overwrites the one before, so lastTopLevel ends as the final top-level window in
    // the list. The check against the view below reads the list as running from front to back.
    // Comparing the pid keeps out windows of the same class that belong to another process, such
    // as the client's.
    for (const auto &w : (*list)["windows"]) {
        if (w["parent"] == 0x80000001u)
            lastTopLevel = w["hwnd"];
        if (w["class"] == "wpFolder window" && w["pid"] == shell->pid())
            view = w;
        if (w["class"] == "#37" && w["pid"] == shell->pid())
            container = w;
    }
    ASSERT_FALSE(view.is_null());
    ASSERT_FALSE(container.is_null());
    EXPECT_EQ(view["rect"], json({0, 0, 1024, 768}));
    EXPECT_EQ(container["rect"], json({0, 0, 1024, 768}));
    EXPECT_EQ(container["parent"], view["hwnd"]);
    EXPECT_TRUE(view["visible"].get<bool>());
    EXPECT_EQ(lastTopLevel, view["hwnd"].get<uint32_t>()) << "the desktop is not at the bottom";

    // The directory's entries are the desktop's objects, each with its icon on the screen.
    json all = listing();
    EXPECT_EQ(all["desktop"]["hostPath"], fs::canonical(desktop).string());
    // An object is looked up by title from here on. The count() checks have to come first, because
    // operator[] on a missing title would quietly insert a null entry.
    std::map<std::string, json> byTitle;
    for (const auto &o : all["objects"])
        byTitle[o["title"]] = o;
    ASSERT_EQ(byTitle.count("Projects"), 1u) << all.dump(1);
    ASSERT_EQ(byTitle.count("notes.txt"), 1u);
    EXPECT_EQ(byTitle["Projects"]["class"], "WPFolder");
    EXPECT_EQ(byTitle["notes.txt"]["class"], "WPDataFile");
    EXPECT_EQ(byTitle["notes.txt"]["location"], "<WP_DESKTOP>");
    // The upper 16 bits of a handle tell its kind: 0x30001 >> 16 is 3 for something in the file
    // system, 0x20001 >> 16 is 2 for an abstract object.
    EXPECT_EQ(byTitle["notes.txt"]["handle"].get<unsigned long>() >> 16, 3u);
    EXPECT_EQ(byTitle["Desktop"]["objectId"], "<WP_DESKTOP>");
    EXPECT_EQ(byTitle["Desktop"]["class"], "WPDesktop");
    ASSERT_TRUE(byTitle["Projects"].contains("rect"));
    auto rect = byTitle["Projects"]["rect"];
    EXPECT_GT(rect[2].get<int>(), rect[0].get<int>());
    // Index 1 is the lower edge, as y counts upwards from the bottom of the screen in Presentation
    // Manager. On a screen 768 high, a lower edge above 600 puts the icon within the top 168 rows.
    EXPECT_GT(rect[1].get<int>(), 600) << "icons start at the top of the screen";

    // The container describes the same records; a file that appears later is shown too.
    auto records =
        session.control(os2wire::kOpCtlDescribe, json{{"hwnd", container["hwnd"]}}.dump());
    ASSERT_TRUE(records && records->is_array());
    // The two records are Projects and notes.txt. The file starting with a dot is left out, and
    // the desktop itself is in the listing but is no record in its own container.
    EXPECT_EQ(records->size(), 2u);
    std::ofstream(desktop + "/later.txt") << "x";
    bool seen = false;
    // Noticing a new file takes the shell some time, so this polls: 300 rounds of 20 ms are at
    // least 6 seconds. The default array lets a listing without objects count as "not yet" instead
    // of ending the test.
    for (int i = 0; i < 300 && !seen; ++i) {
        for (const auto &o : listing().value("objects", json::array()))
            seen = seen || o["title"] == "later.txt";
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(seen);

    // A folder removed behind the shell's back: its files go with it, what is abstract in it
    // comes onto the desktop.
    unsigned long e = 0;
    std::string projects = guestPath(fs::canonical(desktop).string() + "/Projects");
    // The fields are class, title, setup string, folder and flags; the setup string is empty here.
    // The program object has no file, which is why it can outlive the directory it is put into.
    unsigned long inner = c.call("create|WPProgram|Inside||" + projects + "|0", &e);
    ASSERT_NE(inner, 0u) << std::hex << e;
    std::ofstream(desktop + "/Projects/plan.txt") << "x";
    // Unlike later.txt above, this file is asked for at once, without polling: a query by path has
    // to find it even if it was written only a moment ago.
    unsigned long plan = c.call("query|" + projects + "\\plan.txt");
    ASSERT_NE(plan, 0u);
    EXPECT_EQ(object(inner)["folder"], byTitle["Projects"]["handle"]);
    fs::remove_all(desktop + "/Projects");
    // Only the move of the program object is waited for. The two checks that follow read the
    // listing straight away, so the file's object and the folder's object must be gone by the time
    // the move shows.
    for (int i = 0; i < 300 && object(inner)["folder"] != all["desktop"]["handle"]; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(object(inner)["folder"], all["desktop"]["handle"]);
    EXPECT_TRUE(object(plan).is_null());
    EXPECT_TRUE(object(byTitle["Projects"]["handle"]).is_null());
}

TEST_F(ShellTest, ClassFromALibraryByPathAndByBareNameWithItsObjects) {
    Client c(session);
    ASSERT_TRUE(c.ready());
    registerTestClass(c);
    EXPECT_TRUE(waitLog("TestCls: wpclsInitData"));
    json cls = classEntry("TestCls");
    EXPECT_EQ(cls["title"], "Test Class");
    EXPECT_EQ(cls["loaded"], true);
    EXPECT_EQ(cls["style"].get<unsigned long>() & 0x80, 0x80u);

    unsigned long e = 0;
    // A handle of 0 means failure, with the reason in e. The tests therefore look at e only after
    // a call that gave 0.
    unsigned long h = create(c, "TestCls", "Probe object", "OBJECTID=<PROBE_OBJ>", &e);
    ASSERT_NE(h, 0u) << std::hex << e << log();
    EXPECT_EQ(h >> 16, 2u) << "abstract objects have 0x2xxxx handles";
    // With the default flags an object id that is taken refuses the creation, and the first object
    // keeps the id, as the query after it shows.
    EXPECT_EQ(create(c, "TestCls", "Again", "OBJECTID=<PROBE_OBJ>", &e), 0u);
    EXPECT_EQ(e, kAlreadyExists);
    EXPECT_EQ(c.call("query|<PROBE_OBJ>"), h);
    EXPECT_EQ(c.call("query|<probe_obj>"), h) << "object ids compare without case";
    json o = object(h);
    EXPECT_EQ(o["class"], "TestCls");
    EXPECT_EQ(o["title"], "Probe object");
    EXPECT_EQ(o["objectId"], "<PROBE_OBJ>");
    EXPECT_EQ(o["location"], "<WP_DESKTOP>");
    EXPECT_EQ(o["icon"], "class");
    EXPECT_NE(o["hptrIcon"], 0) << "the class icon is the library's resource";

    // The other creation flags: update keeps the object, replace makes a new one.
    EXPECT_EQ(create(c, "TestCls", "", "OBJECTID=<PROBE_OBJ>;TITLE=Updated", &e, "<WP_DESKTOP>", 2),
              h);
    EXPECT_EQ(object(h)["title"], "Updated");
    // Flag 1 is the replacement. The id passes to a new handle and h is dead from here on, so the
    // rest of the test works with replaced.
    unsigned long replaced =
        create(c, "TestCls", "Replacement", "OBJECTID=<PROBE_OBJ>", &e, "<WP_DESKTOP>", 1);
    ASSERT_NE(replaced, 0u) << std::hex << e;
    EXPECT_NE(replaced, h);
    EXPECT_TRUE(object(h).is_null());
    // A flag value that is none of the known ones makes no object, rather than being treated as
    // the default.
    EXPECT_EQ(create(c, "TestCls", "Bad flags", "", &e, "<WP_DESKTOP>", 7), 0u);
    EXPECT_EQ(e, 0x1719u);
    EXPECT_EQ(create(c, "TestCls", "Nowhere", "", &e, "<NO_SUCH_FOLDER>"), 0u);
    EXPECT_EQ(e, kInvalidFolder);
    EXPECT_EQ(create(c, "NoSuchClass", "x", "", &e), 0u);
    EXPECT_EQ(e, kInvalidClass);

    // Deregistering answers at once; the class ends afterwards and its object waits for it.
    auto w = c.ask("deregister|TestCls");
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(num(w[0]), 1u);
    EXPECT_LT(std::stoul(w[2]), 1000u) << "the caller waited for wpclsUnInitData";
    // Both log lines are written after the answer, so they are waited for. The query below is only
    // meaningful once the class is released; before that the object could still be found.
    EXPECT_TRUE(waitLog("TestCls: wpclsUnInitData ends"));
    EXPECT_TRUE(waitLog("class TestCls released"));
    EXPECT_EQ(c.call("query|<PROBE_OBJ>", &e), 0u);
    EXPECT_EQ(e, kNotFound);
    // The object has left the live ones but is not deleted: it is listed as dormant. It is the
    // only one, as the first object was replaced and the other creations failed.
    EXPECT_EQ(listing()["dormant"].size(), 1u);

    // By its bare name on the LIBPATH: the object comes back with its handle.
    ASSERT_EQ(c.call("register|TestCls|TESTCLS", &e), 1u) << std::hex << e;
    // Registering the class again wakes the dormant object. Its id leads to the same handle as
    // before, so references kept by other programs stay valid across a deregistration.
    EXPECT_EQ(c.call("query|<PROBE_OBJ>"), replaced);
    EXPECT_EQ(classEntry("TestCls")["module"], "TESTCLS");
    ASSERT_EQ(c.call("destroy|" + std::to_string(replaced)), 1u);
    EXPECT_TRUE(object(replaced).is_null());
    // A second destroy with the same handle must report an invalid object, which shows that the
    // handle was not passed on to something else.
    EXPECT_EQ(c.call("destroy|" + std::to_string(replaced), &e), 0u);
    EXPECT_EQ(e, kInvalidObject);
    EXPECT_EQ(c.call("deregister|WPFolder", &e), 0u) << "the shell's own classes stay";
}

// A library whose thread never ends is not unloaded under it: the shell says so in its log, keeps
// the library (the thread goes on running its code) and serves on.
TEST_F(ShellTest, ALibraryWhoseThreadNeverEndsStaysLoaded) {
    Client c(session);
    ASSERT_TRUE(c.ready());
    unsigned long e = 0;
    // The class is again called TestCls but comes from STUCKCLS, so the log lines start with the
    // same name as those of the ordinary test library.
    ASSERT_EQ(c.call("register|TestCls|STUCKCLS", &e), 1u) << std::hex << e << log();
    ASSERT_TRUE(waitLog("TestCls: stuck thread alive"));
    auto w = c.ask("deregister|TestCls");
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(num(w[0]), 1u);
    EXPECT_TRUE(waitLog("TestCls: wpclsUnInitData ends"));
    // The shell gives the thread time to end before it reports, hence the longer limit. The checks
    // after this do not wait, so they must come after it: looking for "released" any earlier would
    // prove nothing.
    EXPECT_TRUE(waitLog("class TestCls: 1 thread of library", 20s)) << log();
    EXPECT_NE(log().find("did not end; the library stays loaded"), std::string::npos);
    EXPECT_EQ(log().find("class TestCls released"), std::string::npos);
    // The thread still runs the library's code, and the shell still answers.
    size_t alive = count("TestCls: stuck thread alive");
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (count("TestCls: stuck thread alive") == alive &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_GT(count("TestCls: stuck thread alive"), alive);
    // The class is gone from the shell's list although its library stays in memory; the two are
    // separate things.
    EXPECT_TRUE(classEntry("TestCls").is_null());
    EXPECT_FALSE(listing().is_null());
    EXPECT_NE(c.call("query|<WP_DESKTOP>"), 0u);
}

TEST_F(ShellTest, BadClassLibrariesAreRefusedAndTheShellGoesOn) {
    std::string text = session.dir() + "/BAD.DLL";
    std::ofstream(text) << "This is a text file, not a library.\n";
    // The error alone does not tell the rows apart: kLoadFailed stands for a missing file, a text
    // file and a failing _DLL_InitTerm alike. The log text does, so each row checks both.
    struct Row {
        const char *what;
        std::string cls, module;
        unsigned long error;
        const char *logged;
    } rows[] = {
        {"missing file", "Missing", guestPath(session.dir() + "/NOWHERE.DLL"), kLoadFailed,
         "no such file"},
        {"text file", "Bad", guestPath(text), kLoadFailed, "not a library"},
        {"no NewClass", "NoSuch", "NOCLASS", kNoNewClass, "has no NoSuchNewClass"},
        {"NewClass gives none", "NullCls", "NOCLASS", kInvalidClass, "made no class"},
        {"not a shell class", "Plain", "NOCLASS", kNotWorkplaceClass,
         "not a Workplace Shell class"},
        {"_DLL_InitTerm fails", "BadInit", "BADINIT", kLoadFailed, "_DLL_InitTerm failed"},
        {"wrong class of a good library", "Other", "TESTCLS", kNoNewClass, "has no OtherNewClass"},
    };
    Client c(session);
    ASSERT_TRUE(c.ready());
    for (const Row &row : rows) {
        unsigned long e = 0;
        // The entry point looked for is the class name followed by NewClass. That is why the good
        // library TESTCLS still fails for the class "Other": it exports no OtherNewClass.
        EXPECT_EQ(c.call("register|" + row.cls + "|" + row.module, &e), 0u) << row.what;
        EXPECT_EQ(e, row.error) << row.what;
        EXPECT_TRUE(waitLog(row.logged, 2s)) << row.what << "\n" << log();
        EXPECT_TRUE(classEntry(row.cls).is_null()) << row.what;
    }
    // Still serving, with a class that loads.
    registerTestClass(c);
    EXPECT_NE(create(c, "TestCls", "After the bad ones", ""), 0u);
    // A wait of 0 ms only asks whether the process has ended; nullopt means that the shell is
    // still the one started for this test.
    EXPECT_EQ(shell->wait(0ms), std::nullopt);
}

TEST_F(ShellTest, SetupStringsKeysValuesAndLimits) {
    Client c(session);
    ASSERT_TRUE(c.ready());
    unsigned long e = 0;
    // The unknown key FROBNICATE and the semicolon at the end must not make the creation fail, and
    // the keys on either side of the unknown one must still take effect.
    unsigned long prog = create(
        c, "WPProgram", "Editor",
        "EXENAME=C:\\OS2\\E.EXE;PARAMETERS=%*;STARTUPDIR=C:\\WORK;FROBNICATE=yes;OBJECTID=<ED>;",
        &e);
    ASSERT_NE(prog, 0u) << std::hex << e;
    json o = object(prog);
    EXPECT_EQ(o["class"], "WPProgram");
    EXPECT_EQ(o["program"]["executable"], "C:\\OS2\\E.EXE");
    EXPECT_EQ(o["program"]["parameters"], "%*");
    EXPECT_EQ(o["program"]["startupDir"], "C:\\WORK");
    EXPECT_EQ(o["objectId"], "<ED>");

    // A semicolon ends a value: what follows is another key (here one without "=", ignored).
    ASSERT_EQ(c.call("set|" + std::to_string(prog) + "|TITLE=First;Second;NOTAKEY"), 1u);
    EXPECT_EQ(object(prog)["title"], "First");
    // A caret in a title stands for a line break. The checks further down expect this title with
    // "\n" in it.
    ASSERT_EQ(c.call("set|" + std::to_string(prog) + "|TITLE=Two^Lines"), 1u);
    EXPECT_EQ(object(prog)["title"], "Two\nLines");

    // 259 characters are a value; 260 refuse the whole string, nothing of it applied.
    std::string longest = "C:\\" + repeat('x', 256);
    ASSERT_EQ(longest.size(), 259u);
    EXPECT_EQ(c.call("set|" + std::to_string(prog) + "|EXENAME=" + longest), 1u);
    EXPECT_EQ(object(prog)["program"]["executable"], longest);
    // The valid TITLE stands before the PARAMETERS that are too long. A shell that applied each
    // key as it read it would leave the title "Changed", so the whole string has to be checked
    // before anything is set.
    EXPECT_EQ(
        c.call("set|" + std::to_string(prog) + "|TITLE=Changed;PARAMETERS=" + repeat('p', 260), &e),
        0u);
    EXPECT_EQ(e, kOverflow);
    EXPECT_EQ(object(prog)["title"], "Two\nLines");
    EXPECT_EQ(object(prog)["program"]["parameters"], "%*");
    EXPECT_EQ(create(c, "WPProgram", "Too long", "EXENAME=" + repeat('e', 300), &e), 0u);
    EXPECT_EQ(e, kOverflow);
    // The title argument is bound by the same limit as a value in the setup string, although it is
    // passed separately.
    EXPECT_EQ(create(c, "WPProgram", repeat('t', 260), "", &e), 0u);
    EXPECT_EQ(e, kOverflow);
    // A request too large for the client's block is refused before it reaches the shell.
    EXPECT_EQ(c.call("set|" + std::to_string(prog) + "|" + repeat('k', 70000), &e), 0u);
    EXPECT_EQ(e, kOverflow);
    // An object id needs its angle brackets. The refusal has an error of its own, different from
    // the one for a value that is too long.
    EXPECT_EQ(c.call("set|" + std::to_string(prog) + "|OBJECTID=no-brackets", &e), 0u);
    EXPECT_EQ(e, 0x1720u);
    EXPECT_EQ(c.call("set|" + std::to_string(prog) + "|NODELETE=perhaps", &e), 0u);

    // ICONFILE=: a real icon is shown at once; a file that is no icon is refused.
    std::string icon = realIcon();
    if (icon.empty())
        icon = ourIcon("v1-4.ico"); // the shared test data is not there: our own icon
    // The icon in use before the change is remembered, since a new handle is what shows that the
    // file was really loaded and not just its name noted.
    unsigned long before = object(prog)["hptrIcon"];
    ASSERT_EQ(c.call("set|" + std::to_string(prog) + "|ICONFILE=" + guestPath(icon)), 1u) << log();
    o = object(prog);
    EXPECT_EQ(o["icon"], "file:" + guestPath(icon));
    EXPECT_NE(o["hptrIcon"].get<unsigned long>(), before);
    // Shown at once: the desktop's record carries the new icon.
    auto records = session.control(os2wire::kOpCtlDescribe,
                                   json{{"hwnd", listing()["desktop"]["container"]}}.dump());
    ASSERT_TRUE(records && records->is_array());
    bool shown = false;
    // The record is found by the title set above, which still holds because every refused string
    // since then left it alone. Its icon must be the very handle that the object now reports.
    for (const auto &r : *records)
        shown = shown || (r["text"] == "Two\nLines" && r["hptrIcon"] == o["hptrIcon"]);
    EXPECT_TRUE(shown) << records->dump();
    std::string notIcon = session.dir() + "/not-an-icon.ico";
    std::ofstream(notIcon) << "no icon here";
    EXPECT_EQ(c.call("set|" + std::to_string(prog) + "|ICONFILE=" + guestPath(notIcon), &e), 0u);
    // After a refused icon file the object keeps the icon it had, both the name and the picture.
    EXPECT_EQ(object(prog)["icon"], "file:" + guestPath(icon));
    // An empty ICONFILE= is no error: it takes the object's own icon away and the one of its class
    // shows again.
    EXPECT_EQ(c.call("set|" + std::to_string(prog) + "|ICONFILE="), 1u);
    EXPECT_EQ(object(prog)["icon"], "class");

    // A folder is a directory: made by the creation, named by its title, gone with the object.
    unsigned long folder = create(c, "WPFolder", "Work Folder", "", &e);
    ASSERT_NE(folder, 0u) << std::hex << e;
    EXPECT_EQ(folder >> 16, 3u);
    EXPECT_TRUE(fs::is_directory(desktop + "/Work Folder"));
    auto path = c.ask("path|" + std::to_string(folder));
    ASSERT_GE(path.size(), 3u);
    EXPECT_EQ(num(path[0]), 1u);
    EXPECT_NE(c.ask("path|" + std::to_string(folder)).back(), "");
    // The folder can be reached by its path as well, and this must give the handle the creation
    // gave, not a second object for the same directory.
    EXPECT_EQ(c.call("query|" + guestPath(fs::canonical(desktop).string() + "/Work Folder")),
              folder);
    unsigned long inside = create(c, "WPDataFile", "inside.txt", "", &e,
                                  guestPath(fs::canonical(desktop).string() + "/Work Folder"));
    ASSERT_NE(inside, 0u) << std::hex << e;
    EXPECT_TRUE(fs::exists(desktop + "/Work Folder/inside.txt"));
    // The title becomes the directory's name, so a second folder with the same title in the same
    // place would need a directory that exists already.
    EXPECT_EQ(create(c, "WPFolder", "Work Folder", "", &e), 0u);
    EXPECT_EQ(e, kAlreadyExists);
    // Setting the title renames the directory on the host. The handle stays the same, so the
    // destroy below still reaches the folder under its new name.
    ASSERT_EQ(c.call("set|" + std::to_string(folder) + "|TITLE=Renamed Folder"), 1u);
    EXPECT_TRUE(fs::is_directory(desktop + "/Renamed Folder"));
    EXPECT_FALSE(fs::exists(desktop + "/Work Folder"));
    ASSERT_EQ(c.call("destroy|" + std::to_string(folder)), 1u);
    EXPECT_FALSE(fs::exists(desktop + "/Renamed Folder"));
    // The file's object goes with the folder that held it. Its handle was given out before the
    // rename and is not asked for again by path.
    EXPECT_TRUE(object(inside).is_null());
    EXPECT_EQ(
        c.call("destroy|" + std::to_string(listing()["desktop"]["handle"].get<unsigned long>()),
               &e),
        0u)
        << "the desktop stays";
}

TEST_F(ShellTest, RestartFindsClassesObjectsHandlesAndIcons) {
    std::string icon = realIcon();
    if (icon.empty())
        icon = ourIcon("v1-8.ico");
    Client c(session);
    ASSERT_TRUE(c.ready());
    registerTestClass(c);
    unsigned long e = 0;
    // The title starts with the byte 0xFF, to see that a character outside ASCII survives saving
    // and loading. The literal is split because "D" is a hex digit and would otherwise be read as
    // part of the escape.
    unsigned long agent = create(c, "TestCls",
                                 "\xff"
                                 "Drag Agent",
                                 "OBJECTID=<AGENT>", &e);
    ASSERT_NE(agent, 0u);
    unsigned long prog =
        create(c, "WPProgram", "Tool", "EXENAME=C:\\TOOL.EXE;STARTUPDIR=C:\\TMP", &e);
    unsigned long folder = create(c, "WPFolder", "Kept", "", &e);
    ASSERT_NE(prog, 0u);
    ASSERT_NE(folder, 0u);
    ASSERT_EQ(c.call("set|" + std::to_string(agent) + "|ICONFILE=" + guestPath(icon)), 1u);
    ASSERT_EQ(
        c.call("set|" + std::to_string(folder) + "|ICONFILE=" + guestPath(ourIcon("v2-24.ico"))),
        1u);
    // Nothing tells the shell to save before it is stopped, so whatever comes back must have been
    // written as part of the calls above.
    json before = listing();

    killShell();
    startShell();
    json after = listing();
    // Objects are matched by handle, not by their place in the list, since the handle is what has
    // to survive. Here b is the object before the restart and a the one after it.
    for (unsigned long h : {agent, prog, folder}) {
        json a, b;
        for (const auto &o : before["objects"])
            if (o["handle"] == h)
                b = o;
        for (const auto &o : after["objects"])
            if (o["handle"] == h)
                a = o;
        ASSERT_FALSE(a.is_null()) << "object " << h << " is lost\n" << log();
        // A key that an object does not have reads as null on both sides and so compares equal.
        for (const char *key : {"class", "title", "objectId", "location", "icon", "path"})
            EXPECT_EQ(a.value(key, json()), b.value(key, json())) << key << " of " << h;
        // The icon's handle is only checked for being there: it belongs to the running shell, and
        // the new process loads the icon again and may get another number.
        EXPECT_NE(a["hptrIcon"], 0);
    }
    EXPECT_EQ(object(prog)["program"]["executable"], "C:\\TOOL.EXE");
    EXPECT_EQ(classEntry("TestCls")["loaded"], true);
    EXPECT_EQ(c.call("query|<AGENT>"), agent);
    // One line comes from the registration and one from the new shell loading the class by itself,
    // without a client registering it again.
    EXPECT_GE(count("TestCls: wpclsInitData"), 2u);
    // New objects do not take a handle that was given out before.
    unsigned long fresh = create(c, "WPProgram", "Fresh", "", &e);
    EXPECT_GT(fresh, prog);
}

// The saved state's file as it is now; every save puts a new file in its place.
ino_t stateFile(os2ctl::Session &s) {
    // The inode number serves as the mark of a save. While the old file exists its successor
    // cannot share its number, so a save shows even if the content is the same. 0 means that there
    // is no file.
    struct stat st {};
    return ::stat((s.dir() + "/drive_c/OS2/state.json").c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(ShellTest, RegisteringAClassThatIsRegisteredAlreadySavesNothing) {
    Client c(session);
    ASSERT_TRUE(c.ready());
    registerTestClass(c);
    const ino_t saved = stateFile(session);
    ASSERT_NE(saved, 0u);
    // Again from the same library, by its bare name, and from another one: nothing changes.
    for (const std::string &module :
         {testclassDll(), std::string("TESTCLS"), std::string("NOCLASS")})
        EXPECT_EQ(c.call("register|TestCls|" + module), 1u) << module;
    EXPECT_EQ(stateFile(session), saved);
    // What changes is saved before the answer.
    ASSERT_NE(create(c, "TestCls", "Agent", ""), 0u);
    EXPECT_NE(stateFile(session), saved);
}

TEST_F(ShellTest, CorruptSavedStateIsKeptAsideAndReported) {
    // The rows go wrong at different depths. The first does not parse. The second parses but gives
    // handle 131073, which is 0x20001, to two objects. The third has sound handles and a stored
    // title that cannot be accepted.
    struct Row {
        const char *what;
        std::string content;
    } rows[] = {
        {"not JSON", "{\"format\": \"wpshell-state\", \"objects\": [ truncated"},
        {"two objects with one handle",
         R"({"format":"wpshell-state","version":1,"next":{"abstract":3,"filesystem":1},)"
         R"("classes":[],"objects":[)"
         R"({"handle":131073,"class":"WPProgram","folder":196609,"values":{}},)"
         R"({"handle":131073,"class":"WPProgram","folder":196609,"values":{}}]})"},
        {"a title that is no text",
         "{\"format\":\"wpshell-state\",\"version\":1,\"next\":{\"abstract\":2,\"filesystem\":1},"
         "\"classes\":[],\"objects\":[{\"handle\":131073,\"class\":\"WPProgram\",\"folder\":"
         "196609,\"values\":{\"WPObject\":{\"1\":\"\xe2\x82\xac\"}}}]}"},
    };
    Client c(session);
    ASSERT_TRUE(c.ready());
    unsigned long kept = create(c, "WPProgram", "Before", "");
    ASSERT_NE(kept, 0u);
    for (const Row &row : rows) {
        killShell();
        std::string state = session.dir() + "/drive_c/OS2/state.json";
        // The shell must be stopped before this, or a save of its own could replace the bad
        // content before it is ever read.
        std::ofstream(state, std::ios::trunc) << row.content;
        // The log goes on across restarts, so the reports of earlier rows are counted first and
        // exactly one more is expected.
        size_t reports = count("is corrupt");
        startShell();
        EXPECT_EQ(count("is corrupt"), reports + 1) << row.what << "\n" << log();
        EXPECT_TRUE(object(kept).is_null()) << row.what << ": the shell starts empty";
        bool asideFound = false;
        for (const auto &e : fs::directory_iterator(session.dir() + "/drive_c/OS2")) {
            std::string name = e.path().filename().string();
            // rfind with position 0 tests whether the name starts with the prefix. Files put aside
            // for earlier rows are still there, so the content has to match this row's as well.
            if (name.rfind("state.json.corrupt-", 0) != 0)
                continue;
            std::ifstream in(e.path());
            std::stringstream text;
            text << in.rdbuf();
            if (text.str() == row.content)
                asideFound = true;
        }
        EXPECT_TRUE(asideFound) << row.what;
        // The new state is a good one.
        std::ifstream in(state);
        // With exceptions turned off, parse gives a discarded value for bad JSON, so the failure
        // is reported together with the row's name.
        auto j = json::parse(in, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << row.what;
        EXPECT_EQ(j.value("format", ""), "wpshell-state");
        // The next row needs a live object whose loss it can check, since the one from before this
        // row went with the corrupt state.
        kept = create(c, "WPProgram", "Again", "");
    }
}

TEST_F(ShellTest, StateSavedWhereEarlierShellsKeptItIsMovedToTheDriveAndKept) {
    Client c(session);
    ASSERT_TRUE(c.ready());
    unsigned long kept = create(c, "WPProgram", "Kept", "");
    ASSERT_NE(kept, 0u);
    killShell();
    const std::string now = session.dir() + "/drive_c/OS2/state.json",
                      before = session.dir() + "/shell/state.json";
    ASSERT_TRUE(fs::exists(now));
    // Moving the file rebuilds the old layout: state in the former place, none in the present one.
    // The shell is stopped, so it cannot write a new file in between.
    fs::rename(now, before);
    startShell();
    EXPECT_EQ(object(kept)["title"], "Kept") << log();
    EXPECT_TRUE(fs::exists(now));
    EXPECT_FALSE(fs::exists(before));
    EXPECT_GE(count("the saved state moved"), 1u);
}

TEST_F(ShellTest, HostileRequestsAreRefusedAndTheShellServesOn) {
    Client c(session);
    ASSERT_TRUE(c.ready());
    // These go to the shell as bare message parameters that point to no request block. Each must
    // be answered with 0 and leave the shell running.
    for (const char *mp1 : {"0", "0xDEADBEEF", "0x1000", "0xB0000000"})
        EXPECT_EQ(c.ask(std::string("raw|") + mp1), std::vector<std::string>{"0x0"}) << mp1;
    for (const char *kind : {"badmagic", "badstring", "nogive"})
        EXPECT_EQ(c.ask(std::string("rawblock|") + kind), (std::vector<std::string>{"0x0", "0x0"}))
            << kind;
    // The same block made properly is answered.
    auto good = c.ask("rawblock|good");
    ASSERT_EQ(good.size(), 2u);
    EXPECT_EQ(good[0], "0x41535057");
    EXPECT_EQ(num(good[1]), listing()["desktop"]["handle"].get<unsigned long>());
    EXPECT_EQ(c.call("query|<WP_DESKTOP>"), num(good[1]));
    EXPECT_TRUE(waitLog("malformed", 1s));
}

// runtime/wps/protocol.h's kKeptSize and kKeptBlocks (a guest header).
constexpr unsigned kKeptSize = 4096;
constexpr size_t kKeptBlocks = 32;

// The unnamed request blocks of one page that `pid` holds, and how many of them the shell holds
// too.
std::pair<size_t, size_t> requestBlocks(os2ctl::Session &s, int pid, int shellPid) {
    std::pair<size_t, size_t> out{0, 0};
    auto holdings = s.control(os2wire::kOpCtlHoldings);
    if (!holdings)
        return out;
    for (const auto &o : (*holdings)["shared_memory"]) {
        if (o.value("name", "") != "" || o["size"] != kKeptSize)
            continue;
        const auto &holders = o["holders"];
        const bool mine = holders.contains(std::to_string(pid));
        const bool shells = holders.contains(std::to_string(shellPid));
        out.first += mine ? 1 : 0;
        out.second += mine && shells ? 1 : 0;
    }
    return out;
}

TEST_F(ShellTest, AClientKeepsOneRequestBlockAndTheShellHoldsAFewClientsBlocks) {
    Client c(session);
    ASSERT_TRUE(c.ready());
    const int probe = std::stoi(c.ask("pid").at(0));
    const unsigned long desktopHandle = listing()["desktop"]["handle"].get<unsigned long>();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(c.call("query|<WP_DESKTOP>"), desktopHandle);
    // One block for every call, and the shell kept its access to it.
    EXPECT_EQ(requestBlocks(session, probe, shell->pid()), std::make_pair(size_t{1}, size_t{1}));

    // As many other clients again as the shell keeps blocks for: the probe's, least recently
    // used, goes, and the shell holds no more than it keeps.
    const size_t most = kKeptBlocks;
    // With 32 places, 32 new clients fill them all and push out the probe's block, the oldest. The
    // probe itself still has its block, hence {1, 0}, and the shell holds 32 rather than 33.
    EXPECT_EQ(c.ask("keptflood|" + std::to_string(most)).at(0), std::to_string(most));
    EXPECT_EQ(requestBlocks(session, probe, shell->pid()), std::make_pair(size_t{1}, size_t{0}));
    EXPECT_EQ(requestBlocks(session, shell->pid(), shell->pid()).first, most);
    // The next call gives the block again and is answered once.
    const unsigned long once = create(c, "WPProgram", "Once", "");
    ASSERT_NE(once, 0u);
    size_t titled = 0;
    const json all = listing();
    for (const auto &o : all["objects"])
        titled += o.value("title", "") == "Once" ? 1 : 0;
    EXPECT_EQ(titled, 1u) << all.dump();
    EXPECT_EQ(requestBlocks(session, probe, shell->pid()), std::make_pair(size_t{1}, size_t{1}));
    // Taking the probe back in costs another client its place: the number stays at 32.
    EXPECT_EQ(requestBlocks(session, shell->pid(), shell->pid()).first, most);
}

TEST_F(NoShellTest, ObjectFunctionsFailWithAPMErrorWithoutAShell) {
    Client c(session);
    ASSERT_TRUE(c.ready());
    // Each object function is called once. The handles need not exist, because having no shell is
    // reported before anything is looked up.
    const char *calls[] = {"register|TestCls|TESTCLS",
                           "deregister|TestCls",
                           "create|WPProgram|x||<WP_DESKTOP>|0",
                           "query|<WP_DESKTOP>",
                           "set|0x20001|TITLE=x",
                           "destroy|0x20001",
                           "path|0x30001"};
    for (const char *call : calls) {
        unsigned long e = 0;
        EXPECT_EQ(c.call(call, &e), 0u) << call;
        EXPECT_EQ(e, kNotStarted) << call;
    }
    // Without a session server at all, too.
    os2ctl::RunOptions elsewhere;
    // The path names no session server, so this client starts without Presentation Manager and
    // says "no-pm" instead of becoming ready. The object functions must still return with an error
    // and not hang or end the process.
    elsewhere.env["OS2_SESSION"] = session.dir() + "/none";
    Client lonely(session, elsewhere);
    ASSERT_EQ(lonely.first(), "no-pm");
    unsigned long e = 0;
    EXPECT_EQ(lonely.call("create|WPProgram|x||<WP_DESKTOP>|0", &e), 0u);
    EXPECT_EQ(e, kNotStarted);

    // A shell that goes away takes the object functions with it.
    startShell();
    EXPECT_NE(c.call("query|<WP_DESKTOP>"), 0u);
    killShell();
    EXPECT_EQ(c.call("query|<WP_DESKTOP>", &e), 0u);
    EXPECT_EQ(e, kNotStarted);
    // The next shell is served from a block of its own.
    startShell();
    EXPECT_NE(c.call("query|<WP_DESKTOP>"), 0u);
}

TEST_F(ShellTest, InjectedFailuresOfTheObjectFunctions) {
    os2ctl::RunOptions faulty;
    // Each entry names a function, which of its calls is hit (a number, or * for all) and the
    // result to give, with an error code in place of it where one is set. The first create thus
    // fails with 0x1703, every set gives 0, and only the second query does.
    faulty.env["OS2_FAULTS"] = "WinCreateObject@1=0x1703;WinSetObjectData@*=0;WinQueryObject@2=0";
    Client c(session, faulty);
    ASSERT_TRUE(c.ready());
    unsigned long e = 0;
    EXPECT_EQ(create(c, "WPProgram", "First", "", &e), 0u);
    EXPECT_EQ(e, 0x1703u);
    unsigned long h = create(c, "WPProgram", "Second", "", &e);
    EXPECT_NE(h, 0u);
    EXPECT_EQ(c.call("set|" + std::to_string(h) + "|TITLE=x", &e), 0u);
    EXPECT_EQ(e, kNotStarted);
    EXPECT_NE(c.call("query|<WP_DESKTOP>"), 0u);
    EXPECT_EQ(c.call("query|<WP_DESKTOP>"), 0u);
    EXPECT_NE(c.call("query|<WP_DESKTOP>"), 0u);
    // The faults are set for the client alone and object() does not go through it, so this reads
    // the shell's real state: the failed set changed nothing.
    EXPECT_EQ(object(h)["title"], "Second");
}

// The request block cannot be had or given: every call fails with the error it always had, and
// nothing is left held by the client.
TEST_F(ShellTest, ObjectFunctionsFailCleanlyWhenTheirBlockCannotBeHadOrGiven) {
    struct Row {
        const char *faults;
        unsigned long error;
    } rows[] = {{"DosAllocSharedMem@*=8", 0x1703 /* WPERR_NO_MEMORY */},
                {"DosGiveSharedMem@*=5", kNotStarted}};
    for (const Row &r : rows) {
        os2ctl::RunOptions faulty;
        faulty.env["OS2_FAULTS"] = r.faults;
        Client c(session, faulty);
        ASSERT_TRUE(c.ready());
        const int probe = std::stoi(c.ask("pid").at(0));
        // The second round shows that a failed call leaves nothing behind that would change the
        // answer of the next one.
        for (int i = 0; i < 2; ++i) {
            unsigned long e = 0;
            EXPECT_EQ(c.call("query|<WP_DESKTOP>", &e), 0u) << r.faults;
            EXPECT_EQ(e, r.error) << r.faults;
        }
        // In the second row the block is allocated and only giving it to the shell fails, so the
        // client has to free it again for this count to be 0.
        EXPECT_EQ(requestBlocks(session, probe, shell->pid()).first, 0u) << r.faults;
    }
}

// File names on the host are UTF-8, titles are CP850: a name is shown in the guests' spelling,
// a title given in CP850 names the file in the host's, and a name the code page cannot spell
// keeps its file when the title is set to what it shows.
TEST_F(ShellTest, FileNamesAndTitlesMeetThroughTheCodePage) {
    Client c(session);
    ASSERT_TRUE(c.ready()) << c.first();
    std::ofstream(desktop + "/M\u00fcller.txt") << "a";
    std::ofstream(desktop + "/\u65e5\u672c.txt") << "b";
    // Polls for up to about 10 seconds until the shell has noticed the file, and gives 0 if it
    // does not. Both returns are unsigned long, as a lambda with a deduced return type needs them
    // to agree.
    auto handleOf = [&](const std::string &title) {
        for (int i = 0; i < 500; ++i) {
            for (const auto &o : listing().value("objects", json::array()))
                if (o.value("title", "") == title)
                    return o.value("handle", 0ul);
            std::this_thread::sleep_for(20ms);
        }
        return 0ul;
    };
    unsigned long mueller = handleOf("M\u00fcller.txt");
    ASSERT_NE(mueller, 0u) << listing().dump();
    // Each character that the code page cannot spell is shown as one underscore: two characters
    // make two underscores, although they take six bytes in UTF-8.
    unsigned long japanese = handleOf("__.txt");
    ASSERT_NE(japanese, 0u) << listing().dump();

    // 0x94 is "ö" in CP850. The title arrives as that single byte, and the file on the host must
    // get the UTF-8 spelling.
    ASSERT_EQ(c.call("set|" + std::to_string(mueller) + "|TITLE=M\x94ller.txt"), 1u);
    EXPECT_TRUE(fs::exists(desktop + "/M\u00f6ller.txt"));
    EXPECT_FALSE(fs::exists(desktop + "/M\u00fcller.txt"));
    EXPECT_EQ(object(mueller)["title"], "M\u00f6ller.txt");

    // The title given is the one already shown, so this must not rename anything. Otherwise the
    // underscores would replace the real name, which could not be recovered from the title.
    ASSERT_EQ(c.call("set|" + std::to_string(japanese) + "|TITLE=__.txt"), 1u);
    EXPECT_TRUE(fs::exists(desktop + "/\u65e5\u672c.txt")) << "the file keeps its own name";
    EXPECT_FALSE(fs::exists(desktop + "/__.txt"));

    unsigned long e = 0;
    // 0x81 is "ü" in CP850. A creation has to convert the name just as a rename does, and the
    // listing gives it back in UTF-8.
    unsigned long made = create(c, "WPDataFile", "Gr\x81n.txt", "", &e);
    ASSERT_NE(made, 0u) << std::hex << e;
    EXPECT_TRUE(fs::exists(desktop + "/Gr\u00fcn.txt"));
    EXPECT_EQ(object(made)["title"], "Gr\u00fcn.txt");
    ASSERT_EQ(c.call("destroy|" + std::to_string(made)), 1u);
    EXPECT_FALSE(fs::exists(desktop + "/Gr\u00fcn.txt"));
}
