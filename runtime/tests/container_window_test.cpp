// The container's window procedure against a scripted window system: the calls the program
// makes at start-up, in a drag and at shutdown, the notifications the owner gets, what a paint
// draws, coalesced invalidation, hostile pointers and fault injection. The window system is this
// file's stand-in for the PM core's entry points, which the test executable provides in place of
// the runtime's, so the control runs exactly as it is linked into libos2.
#include "controls/container.h"

#include <os2.h>

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

// The tests get at the control's window procedure through this call: it registers the class with
// the WinRegisterClass below, which stores the procedure in pm()->proc.
void os2_register_container_class();

namespace {

const HWND kCnr = 0x80000101;
const HWND kOwner = 0x80000100;
const HWND kVertBar = 0x80000201, kHorzBar = 0x80000202; // the container's own scroll bars
const LONG kScreenX = 256, kScreenY = 192; // the container's lower-left corner on the desktop

// One WM_CONTROL message as the owner got it. The structures are copied because mp2 points at
// memory the sender need only keep for the length of the call. Only the member that fits the code
// is filled; the others stay zero.
struct Notification {
    USHORT id;
    USHORT code;
    CNRDRAGINIT init;
    CNRDRAGINFO info;
    NOTIFYRECORDENTER enter;
    NOTIFYRECORDEMPHASIS emphasis;
    MPARAM mp2;
};

// One drawing call. The op decides which members mean something: a fill has only its rectangle, a
// text its rectangle, string and flags, a pointer its position, handle and flags.
struct Drawn {
    char op; // 'f' fill, 't' text, 'p' pointer
    RECTL rect;
    LONG x, y;
    HPOINTER hptr;
    std::string text;
    ULONG flags;
};

// The whole state of the scripted window system. The entry points below write it and the tests
// read it. It lasts for the process, so what one test leaves here is still there when the next one
// starts, unless SetUp resets it.
struct FakePm {
    PFNWP proc = nullptr;
    ULONG cbWords = 0;
    std::map<LONG, PVOID> words;
    std::vector<Notification> notes;
    std::function<MRESULT(USHORT)> ownerReply = [](USHORT) { return MRESULT(0); };
    std::vector<RECTL> invalidated;
    std::vector<Drawn> drawn;
    bool painting = false;
    struct Bar {
        bool shown = false;
        SHORT pos = 0, first = 0, last = 0;
    };
    std::map<HWND, Bar> bars;
    bool refuseBars = false;
};

// Created on first use and never deleted, so it is usable from any static initialiser and no
// destructor takes it away at exit.
FakePm *pm() {
    static FakePm *f = new FakePm;
    return f;
}

} // namespace

extern "C" {

BOOL APIENTRY WinRegisterClass(HAB, PCSZ pszClassName, PFNWP pfn, ULONG, ULONG cb) {
    // This compares the pointer value, not characters: PM's system class names are numbers cast to
    // a string pointer, and reading them as text would fault.
    if (pszClassName != WC_CONTAINER)
        return FALSE;
    pm()->proc = pfn;
    pm()->cbWords = cb;
    return TRUE;
}
PVOID APIENTRY WinQueryWindowPtr(HWND hwnd, LONG index) {
    return hwnd == kCnr ? pm()->words[index] : nullptr;
}
BOOL APIENTRY WinSetWindowPtr(HWND hwnd, LONG index, PVOID p) {
    // A word takes 4 bytes of the registered size, so with 8 bytes offset 4 is the last one
    // accepted (4 + 4 = 8). The sign test has to come first: ULONG(-4) + 4 wraps to 0 and would
    // pass the size test.
    if (hwnd != kCnr || index < 0 || ULONG(index) + 4 > pm()->cbWords)
        return FALSE;
    pm()->words[index] = p;
    return TRUE;
}
ULONG APIENTRY WinQueryWindowULong(HWND, LONG) {
    // The same value the tests put into CREATESTRUCT.flStyle, so the container sees one style
    // whichever way it asks.
    return 0x8000004C;
}
USHORT APIENTRY WinQueryWindowUShort(HWND, LONG index) {
    // The container has to put this id into the low word of WM_CONTROL's mp1; the drag test checks
    // that it arrives.
    return index == QWS_ID ? FID_CLIENT : 0;
}
LONG APIENTRY WinQuerySysValue(HWND, LONG i) {
    // The expected coordinates in the tests rest on these sizes. A 40-pel icon with its lower edge
    // at 304 has its top at 344, and a bar of 18 leaves 512 - 18 = 494 pels of view width.
    return i == SV_CXICON || i == SV_CYICON ? 40 : i == SV_CXVSCROLL || i == SV_CYHSCROLL ? 18 : 0;
}
HWND APIENTRY WinCreateWindow(HWND parent, PCSZ cls, PCSZ, ULONG style, LONG, LONG, LONG, LONG,
                              HWND owner, HWND, ULONG, PVOID, PVOID) {
    // Only scroll bars that the container makes as its own children, owned by itself, are granted.
    // refuseBars turns those down too, which gives the container the failure it has to live with.
    if (parent != kCnr || owner != kCnr || cls != WC_SCROLLBAR || pm()->refuseBars)
        return NULLHANDLE;
    HWND bar = (style & SBS_VERT) ? kVertBar : kHorzBar;
    pm()->bars[bar] = {};
    return bar;
}
BOOL APIENTRY WinSetWindowPos(HWND hwnd, HWND, LONG, LONG, LONG, LONG, ULONG fl) {
    // A call with neither flag only moves or sizes the bar and leaves its visibility as it was. A
    // show or hide on a handle that was never created adds an entry to the map, so bars.empty() in
    // the last test also catches that.
    if (fl & (SWP_SHOW | SWP_HIDE))
        pm()->bars[hwnd].shown = (fl & SWP_SHOW) != 0;
    return TRUE;
}
MRESULT APIENTRY WinDefWindowProc(HWND, ULONG, MPARAM, MPARAM) {
    return 0;
}
HWND APIENTRY WinQueryWindow(HWND hwnd, LONG cmd) {
    return hwnd == kCnr && cmd == QW_OWNER ? kOwner : NULLHANDLE;
}
BOOL APIENTRY WinSetFocus(HWND, HWND) {
    return TRUE;
}
MRESULT APIENTRY WinSendMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    // Messages the container sends to itself go straight back into its procedure, as a nested
    // call.
    if (hwnd == kCnr)
        return pm()->proc(hwnd, msg, mp1, mp2);
    if ((hwnd == kVertBar || hwnd == kHorzBar) && msg == SBM_SETSCROLLBAR) {
        auto &b = pm()->bars[hwnd];
        // The slider position comes in mp1 and the range in mp2, first in the low word and last in
        // the high one. They are kept as signed 16-bit values, the width the message carries.
        b.pos = static_cast<SHORT>(SHORT1FROMMP(mp1));
        b.first = static_cast<SHORT>(SHORT1FROMMP(mp2));
        b.last = static_cast<SHORT>(SHORT2FROMMP(mp2));
        return MRFROMLONG(TRUE);
    }
    if (hwnd != kOwner || msg != WM_CONTROL)
        return 0;
    Notification n{};
    n.id = SHORT1FROMMP(mp1);
    n.code = SHORT2FROMMP(mp1);
    n.mp2 = mp2;
    // Copy what mp2 points at while it is still valid. A code without a case here, such as the
    // focus ones, is recorded with the raw mp2 only.
    switch (n.code) {
    case CN_INITDRAG:
        n.init = *static_cast<PCNRDRAGINIT>(PVOIDFROMMP(mp2));
        break;
    case CN_DRAGOVER:
    case CN_DROP:
    case CN_DRAGLEAVE:
        n.info = *static_cast<PCNRDRAGINFO>(PVOIDFROMMP(mp2));
        break;
    case CN_ENTER:
        n.enter = *static_cast<PNOTIFYRECORDENTER>(PVOIDFROMMP(mp2));
        break;
    case CN_EMPHASIS:
        n.emphasis = *static_cast<PNOTIFYRECORDEMPHASIS>(PVOIDFROMMP(mp2));
        break;
    }
    // Recorded before the owner answers, so the notification is on the list even when the reply
    // destroys the container.
    pm()->notes.push_back(n);
    return pm()->ownerReply(n.code);
}
BOOL APIENTRY WinInvalidateRect(HWND, PRECTL prcl, BOOL) {
    // One entry per call, even for equal rectangles, so the vector's size counts the calls; the
    // start-up test relies on that to see that they are coalesced.
    pm()->invalidated.push_back(*prcl);
    return TRUE;
}
HPS APIENTRY WinBeginPaint(HWND, HPS, PRECTL prcl) {
    *prcl = RECTL{0, 0, 512, 384};
    pm()->painting = true;
    return 0x77;
}
BOOL APIENTRY WinEndPaint(HPS) {
    pm()->painting = false;
    return TRUE;
}
HPS APIENTRY WinGetPS(HWND) {
    return 0x78;
}
BOOL APIENTRY WinReleasePS(HPS) {
    return TRUE;
}
BOOL APIENTRY WinFillRect(HPS, PRECTL prcl, LONG) {
    // Fills, texts and pointers share one list, so its order is the drawing order and a later
    // entry lies over an earlier one.
    pm()->drawn.push_back({'f', *prcl, 0, 0, 0, "", 0});
    return TRUE;
}
// The stand-in font is fixed-pitch, 6 pels a character and 12 a line.
LONG APIENTRY WinDrawText(HPS, LONG cch, PCH pch, PRECTL prcl, LONG, LONG, ULONG fl) {
    // A measuring call only adjusts the rectangle and leaves no entry in the list. "SUN.ICO" has 7
    // characters and so measures 42 by 12 pels, hanging down from yTop because y grows upward.
    if (fl & DT_QUERYEXTENT) {
        prcl->xRight = prcl->xLeft + 6 * cch;
        prcl->yBottom = prcl->yTop - 12;
        return cch;
    }
    // The text is taken by its length, so the caller may pass a piece of a longer string, such as
    // one line of the title, without a NUL after it.
    pm()->drawn.push_back({'t', *prcl, 0, 0, 0, std::string(pch, cch), fl});
    return cch;
}
BOOL APIENTRY WinDrawPointer(HPS, LONG x, LONG y, HPOINTER hptr, ULONG fs) {
    pm()->drawn.push_back({'p', {}, x, y, hptr, "", fs});
    return TRUE;
}
BOOL APIENTRY WinMapWindowPoints(HWND from, HWND to, PPOINTL p, LONG n) {
    LONG dx = from == kCnr && to == HWND_DESKTOP   ? kScreenX
              : from == HWND_DESKTOP && to == kCnr ? -kScreenX
                                                   : 0;
    // The vertical shift takes its direction from the sign of dx, so kScreenX has to stay
    // positive: with 0 there the y coordinates would not be shifted either. Any pair of windows
    // other than container and desktop maps unchanged.
    LONG dy = dx == 0 ? 0 : (dx > 0 ? kScreenY : -kScreenY);
    for (LONG i = 0; i < n; ++i) {
        p[i].x += dx;
        p[i].y += dy;
    }
    return TRUE;
}

} // extern "C"

namespace {

// One fault rule for the whole program; only the fault test sends CM_ARRANGE.
const int kFaults = setenv("OS2_FAULTS", "CM_ARRANGE@2=0x1F03", 1);

// A record as the program lays it out: the control's part first, the program's bytes straight
// after it. The 260 passed to CM_ALLOCRECORD is the size of szFileName, so the two numbers have to
// change together.
struct CnrRec {
    MINIRECORDCORE mrc;
    char szFileName[260];
};

// Goes through uintptr_t so that the value is zero-extended where a pointer is wider than a ULONG.
MPARAM mp(ULONG v) {
    return reinterpret_cast<MPARAM>(static_cast<uintptr_t>(v));
}
// The way back from a message result. Bits beyond a ULONG are dropped, so a pointer returned
// through here, as insert() does with a new record, has to fit into one.
ULONG val(MRESULT r) {
    return static_cast<ULONG>(reinterpret_cast<uintptr_t>(r));
}
ULONG lastError() {
    // The low word is the error code itself; the high word of an ERRORID carries the severity.
    return WinGetLastError(0) & 0xFFFF;
}

// Calls the window procedure directly, without a message queue. SetUp leaves a container of 512 by
// 384 that has its title, has been painted and holds no records, with the logs emptied, so a test
// sees only what it causes itself.
class ContainerWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        // setenv returns 0 on success. The rule is set during static initialisation, which puts it
        // in the environment before the first test runs.
        ASSERT_EQ(kFaults, 0);
        os2_register_container_class();
        ASSERT_NE(pm()->proc, nullptr);
        // QWL_USER is offset 0 and takes the first 4 bytes, so the container needs at least one
        // more word for a pointer of its own.
        ASSERT_GE(pm()->cbWords, 8u) << "QWL_USER stays the application's";
        CREATESTRUCT cs{};
        cs.flStyle = 0x8000004C;
        cs.cx = 512;
        cs.cy = 384;
        cs.id = FID_CLIENT;
        cs.hwndOwner = kOwner;
        // A window procedure answers WM_CREATE with 0 to let the creation go on; any other value
        // would stop it.
        ASSERT_EQ(send(WM_CREATE, 0, &cs), 0u);
        send(WM_PAINT, 0, 0); // the first paint
        // Static, so the text is still there after SetUp whether or not the container keeps the
        // pointer. It is an array and not a literal because the structure takes a writable string
        // pointer.
        static char title[] = "Drag to a WPS object\nor drop a WPS object here";
        CNRINFO info{};
        info.cb = sizeof info;
        info.pszCnrTitle = title;
        info.flWindowAttr = 0x80604;
        ASSERT_EQ(send(CM_SETCNRINFO, &info, mp(5)), ULONG(TRUE));
        // Setting the title may ask for a repaint. Painting here settles that, so no request is
        // pending when the logs are cleared and a test's first insertion has to make its own.
        send(WM_PAINT, 0, 0);
        pm()->invalidated.clear();
        pm()->drawn.clear();
        pm()->notes.clear();
        // A reply left by an earlier test may hold references to that test's locals, which are
        // gone by now.
        pm()->ownerReply = [](USHORT) { return MRESULT(0); };
    }
    // The procedure has to accept a second WM_DESTROY: the test in which the owner destroys the
    // container has already sent one by this time.
    void TearDown() override { send(WM_DESTROY, 0, 0); }

    ULONG send(ULONG msg, const void *mp1, const void *mp2) {
        return val(pm()->proc(kCnr, msg, const_cast<void *>(mp1), const_cast<void *>(mp2)));
    }
    // Insert the way the program does: one record per message, at the end, drawn at once.
    CnrRec *insert(const char *name) {
        // mp1 is the number of bytes wanted beyond the record's core and mp2 the number of
        // records.
        auto *r = reinterpret_cast<CnrRec *>(send(CM_ALLOCRECORD, mp(260), mp(1)));
        if (r == nullptr)
            return nullptr;
        std::strcpy(r->szFileName, name);
        // The text pointer leads into the record itself, so the name lives exactly as long as the
        // record does.
        r->mrc.pszIcon = r->szFileName;
        // The handle is made from the name's length so that a test can tell the icons apart:
        // "SUN.ICO" gets 0x507 and "MOON.ICO" 0x508. Names of equal length share one.
        r->mrc.hptrIcon = 0x500 + ULONG(std::strlen(name));
        RECORDINSERT ri{sizeof ri, reinterpret_cast<PRECORDCORE>(CMA_END), nullptr, TRUE, CMA_TOP,
                        1};
        // The message returns the number of records now in the container, so 0 can only mean
        // failure.
        return send(CM_INSERTRECORD, r, &ri) != 0 ? r : nullptr;
    }
    // Returns copies in the order of arrival, which stay valid when later messages add to the log.
    std::vector<Notification> notes(USHORT code) {
        std::vector<Notification> out;
        for (const Notification &n : pm()->notes)
            if (n.code == code)
                out.push_back(n);
        return out;
    }
};

TEST_F(ContainerWindow, ProgramStartUpInsertsAndPaintsItsIcons) {
    std::vector<CnrRec *> recs;
    // Only the first record has another name, so its text and its icon handle can be picked out of
    // the several hundred drawing calls.
    for (int i = 0; i < 300; ++i)
        recs.push_back(insert(i == 0 ? "SUN.ICO" : "MOON.ICO"));
    ASSERT_NE(recs.back(), nullptr);
    // The first insertion asks for a paint, and the 299 after it find that request still pending.
    EXPECT_EQ(pm()->invalidated.size(), 1u) << "one invalidation asks for the paint";

    send(WM_PAINT, 0, 0);
    EXPECT_EQ(pm()->invalidated.size(), 2u) << "the rest is invalidated once, before painting";
    // The title's two lines, centred, and its separator line under them.
    std::vector<std::string> texts;
    const Drawn *sunText = nullptr;
    const Drawn *sunIcon = nullptr;
    // The two pointers lead into the drawn vector, so nothing may be painted until the checks on
    // them are done: a growing vector would move its elements.
    for (const Drawn &d : pm()->drawn) {
        if (d.op == 't')
            texts.push_back(d.text);
        if (d.op == 't' && d.text == "SUN.ICO")
            sunText = &d;
        if (d.op == 'p' && d.hptr == 0x507)
            sunIcon = &d;
    }
    ASSERT_GE(texts.size(), 3u);
    // The title comes last, over any record scrolled up under it.
    EXPECT_EQ(texts[texts.size() - 2], "Drag to a WPS object");
    EXPECT_EQ(texts.back(), "or drop a WPS object here");
    ASSERT_NE(sunIcon, nullptr);
    // The icon's lower-left corner. With 40 pels of height it reaches up to 344, and the text
    // begins just below it, at 301.
    EXPECT_EQ(sunIcon->x, 28);
    EXPECT_EQ(sunIcon->y, 304);
    ASSERT_NE(sunText, nullptr);
    EXPECT_EQ(sunText->flags & (DT_CENTER | DT_WORDBREAK), ULONG(DT_CENTER | DT_WORDBREAK));
    EXPECT_EQ(sunText->rect.yTop, 302 - 1);

    QUERYRECORDRECT q{sizeof q, reinterpret_cast<PRECORDCORE>(recs[1]), FALSE, CMA_ICON};
    RECTL r{};
    ASSERT_EQ(send(CM_QUERYRECORDRECT, &r, &q), ULONG(TRUE));
    // The first icon starts at 28, so neighbouring cells are 84 pels apart.
    EXPECT_EQ(r.xLeft, 112);
    EXPECT_EQ(r.yTop, 344);

    std::string json;
    ASSERT_TRUE(os2_container_describe(kCnr, &json));
    // rfind with position 0 is a starts-with test, so the fields after the handle are free to
    // change. 1287 is 0x507 in decimal.
    EXPECT_EQ(json.rfind("[{\"text\":\"SUN.ICO\",\"hptrIcon\":1287,", 0), 0u) << json;
    EXPECT_FALSE(os2_container_describe(kOwner, &json));

    // The frame's destruction: everything removed and freed.
    EXPECT_EQ(send(CM_REMOVERECORD, nullptr, mp(0x00010000)), 0u);
    // Emptying the container does not end it: the description still succeeds and is an empty
    // array, whereas a handle that is no container makes the call fail.
    ASSERT_TRUE(os2_container_describe(kCnr, &json));
    EXPECT_EQ(json, "[]");
}

TEST_F(ContainerWindow, SourceEmphasisNotifiesAndIsDrawnAroundTheRecord) {
    CnrRec *r = insert("SUN.ICO");
    send(WM_PAINT, 0, 0);
    pm()->drawn.clear();
    // The high word of mp2 names the attributes and the low word says whether to set or clear
    // them. Here 0x4000 is CRA_SOURCE and 1 sets it; the call at the end of the test passes 0 to
    // take it away again.
    ASSERT_EQ(send(CM_SETRECORDEMPHASIS, r, mp(0x40000001)), ULONG(TRUE));
    EXPECT_EQ(r->mrc.flRecordAttr, ULONG(CRA_SOURCE));
    std::vector<Notification> e = notes(CN_EMPHASIS);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].emphasis.hwndCnr, kCnr);
    EXPECT_EQ(e[0].emphasis.pRecord, reinterpret_cast<PRECORDCORE>(r));
    EXPECT_EQ(e[0].emphasis.fEmphasisMask, ULONG(CRA_SOURCE));
    send(WM_PAINT, 0, 0);
    // A dashed outline 3 pels outside the record: short fills along its top edge.
    int dashes = 0;
    // The outline's top edge lies at 344 + 3 = 347. Limiting the width to 2 pels counts the single
    // dashes and leaves out a solid line or a background fill at the same height.
    for (const Drawn &d : pm()->drawn)
        if (d.op == 'f' && d.rect.yTop - d.rect.yBottom == 1 && d.rect.yTop == 344 + 3 &&
            d.rect.xRight - d.rect.xLeft <= 2)
            ++dashes;
    EXPECT_GT(dashes, 5);
    ASSERT_EQ(send(CM_SETRECORDEMPHASIS, r, mp(0x40000000)), ULONG(TRUE));
    EXPECT_EQ(r->mrc.flRecordAttr, 0u);
}

TEST_F(ContainerWindow, DragNotificationsCarryTheRecordUnderThePointer) {
    CnrRec *r = insert("SUN.ICO");
    // Button 2 drag on the icon (window 30,310), and on empty space.
    ASSERT_EQ(send(WM_BEGINDRAG, mp(MAKEULONG(30, 310)), mp(TRUE)), ULONG(TRUE));
    // Empty space is reported as well, with a null record, and the answer is TRUE all the same.
    ASSERT_EQ(send(WM_BEGINDRAG, mp(MAKEULONG(400, 50)), mp(TRUE)), ULONG(TRUE));
    std::vector<Notification> init = notes(CN_INITDRAG);
    ASSERT_EQ(init.size(), 2u);
    EXPECT_EQ(init[0].id, FID_CLIENT);
    EXPECT_EQ(init[0].init.hwndCnr, kCnr);
    EXPECT_EQ(init[0].init.pRecord, reinterpret_cast<PRECORDCORE>(r));
    // The owner gets desktop coordinates: 30 + 256 = 286 and 310 + 192 = 502.
    EXPECT_EQ(init[0].init.x, 30 + kScreenX);
    EXPECT_EQ(init[0].init.y, 310 + kScreenY);
    // The icon's corner relative to the pointer, here (-2, -6), from which the owner can place the
    // drag image exactly over the icon.
    EXPECT_EQ(init[0].init.cx, 28 - 30);
    EXPECT_EQ(init[0].init.cy, 304 - 310);
    EXPECT_EQ(init[1].init.pRecord, nullptr);

    // Dragged over the record: the owner's answer is the container's.
    pm()->ownerReply = [](USHORT code) {
        return code == CN_DRAGOVER ? MRFROMLONG(0x00100001) : MRESULT(0);
    };
    DRAGINFO di{};
    di.cbDraginfo = sizeof di;
    // Drag messages carry desktop coordinates, so this is the window point (40, 320), inside the
    // icon that spans 28 to 68 and 304 to 344.
    di.xDrop = SHORT(kScreenX + 40);
    di.yDrop = SHORT(kScreenY + 320);
    EXPECT_EQ(send(DM_DRAGOVER, &di, mp(0)), 0x00100001u);
    EXPECT_EQ(r->mrc.flRecordAttr, ULONG(CRA_TARGET));
    // Window point (300, 320), where no record lies, so the drop has to take the target emphasis
    // off the record that was dragged over.
    di.xDrop = SHORT(kScreenX + 300);
    // A start value the attribute cannot have by accident: if CN_DROP never came, the check for 0
    // below would fail instead of passing unnoticed.
    ULONG attrWhileDropping = ~0u;
    pm()->ownerReply = [&](USHORT code) {
        if (code == CN_DROP)
            attrWhileDropping = r->mrc.flRecordAttr;
        return MRESULT(0);
    };
    EXPECT_EQ(send(DM_DROP, &di, mp(0)), 0u);
    EXPECT_EQ(attrWhileDropping, 0u) << "target emphasis is gone before the owner handles the drop";
    EXPECT_EQ(r->mrc.flRecordAttr, 0u);
    std::vector<Notification> over = notes(CN_DRAGOVER), drop = notes(CN_DROP);
    ASSERT_EQ(over.size(), 1u);
    EXPECT_EQ(over[0].info.pDragInfo, &di);
    EXPECT_EQ(over[0].info.pRecord, reinterpret_cast<PRECORDCORE>(r));
    ASSERT_EQ(drop.size(), 1u);
    EXPECT_EQ(drop[0].info.pRecord, nullptr);

    // A wild DRAGINFO pointer is passed on, without a record, and costs nothing.
    EXPECT_EQ(send(DM_DRAGLEAVE, reinterpret_cast<void *>(0x10), mp(0)), 0u);
    std::vector<Notification> leave = notes(CN_DRAGLEAVE);
    ASSERT_EQ(leave.size(), 1u);
    EXPECT_EQ(leave[0].info.pRecord, nullptr);
}

TEST_F(ContainerWindow, OwnerMayDestroyTheContainerWhileItIsNotified) {
    CnrRec *r = insert("SUN.ICO");
    // The container's state is freed while its own DM_DRAGOVER handling is still on the stack.
    // Once the owner returns, it may touch neither the state nor the record, yet it still has to
    // pass the owner's answer on.
    pm()->ownerReply = [](USHORT) {
        pm()->proc(kCnr, WM_DESTROY, nullptr, nullptr);
        return MRFROMLONG(0x00100001);
    };
    DRAGINFO di{};
    di.xDrop = SHORT(kScreenX + 40);
    di.yDrop = SHORT(kScreenY + 320);
    EXPECT_EQ(send(DM_DRAGOVER, &di, mp(0)), 0x00100001u);
    std::string json;
    EXPECT_FALSE(os2_container_describe(kCnr, &json)) << "gone with its records";
    (void)r;
}

TEST_F(ContainerWindow, KeyboardAndMouseSelectAndEnter) {
    CnrRec *a = insert("A.ICO");
    CnrRec *b = insert("B.ICO");
    send(WM_SETFOCUS, reinterpret_cast<void *>(kCnr), mp(TRUE));
    EXPECT_EQ(notes(CN_SETFOCUS).size(), 1u);
    EXPECT_TRUE(a->mrc.flRecordAttr & CRA_CURSORED) << "the cursor starts on the first record";
    // mp1 holds the key flags, and the high word of mp2 the virtual key. The low word, the
    // character code, stays 0.
    send(WM_CHAR, mp(KC_VIRTUALKEY), mp(MAKEULONG(0, VK_RIGHT)));
    // Compared for equality, so cursor and selection both have to arrive and nothing else may be
    // set.
    EXPECT_EQ(b->mrc.flRecordAttr, ULONG(CRA_CURSORED | CRA_SELECTED));
    send(WM_CHAR, mp(KC_VIRTUALKEY), mp(MAKEULONG(0, VK_ENTER)));
    std::vector<Notification> enter = notes(CN_ENTER);
    ASSERT_EQ(enter.size(), 1u);
    // TRUE tells the owner that the Enter key opened the record and not a double click.
    EXPECT_EQ(enter[0].enter.fKey, ULONG(TRUE));
    EXPECT_EQ(enter[0].enter.pRecord, reinterpret_cast<PRECORDCORE>(b));
    // A click on A's icon selects it instead.
    send(WM_BUTTON1DOWN, mp(MAKEULONG(30, 310)), mp(0));
    EXPECT_EQ(a->mrc.flRecordAttr, ULONG(CRA_CURSORED | CRA_SELECTED));
    EXPECT_EQ(b->mrc.flRecordAttr, 0u);
    send(WM_SETFOCUS, reinterpret_cast<void *>(kCnr), mp(FALSE));
    EXPECT_EQ(notes(CN_KILLFOCUS).size(), 1u);
}

TEST_F(ContainerWindow, HostilePointersAreRefusedWithAnError) {
    CnrRec *a = insert("A.ICO");
    // Not null, but in the first page, which is not mapped, so a plain null check in the container
    // would not catch it.
    void *wild = reinterpret_cast<void *>(0x10);
    EXPECT_EQ(send(CM_INSERTRECORD, a, wild), 0u);
    EXPECT_EQ(lastError(), ULONG(PMERR_INVALID_PARAMETERS));
    EXPECT_EQ(send(CM_SETCNRINFO, wild, mp(5)), 0u);
    // Removal returns the number of records left, for which 0 is a good answer, so failure has to
    // be -1.
    EXPECT_EQ(send(CM_REMOVERECORD, wild, mp(0x00010001)), ULONG(-1));
    // Readable and writable memory of the right shape that this container never allocated. It has
    // to be refused because it is not among the container's records, and left unchanged.
    CnrRec stranger{};
    EXPECT_EQ(send(CM_SETRECORDEMPHASIS, &stranger, mp(0x40000001)), 0u);
    EXPECT_EQ(stranger.mrc.flRecordAttr, 0u);
    // Results are not written to memory that can't take them.
    void *readOnly = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(readOnly, MAP_FAILED);
    // The query and its record are valid, so the refusal can come only from the result address.
    QUERYRECORDRECT q{sizeof q, reinterpret_cast<PRECORDCORE>(a), FALSE, CMA_ICON};
    EXPECT_EQ(send(CM_QUERYRECORDRECT, readOnly, &q), 0u);
    EXPECT_EQ(lastError(), ULONG(PMERR_INVALID_PARAMETERS));
    munmap(readOnly, 4096);
    EXPECT_EQ(send(CM_OPENEDIT, nullptr, nullptr), 0u) << "direct editing is not offered";
}

// The rule set at the top names the message, which of its calls is to fail, and the error to leave
// behind. The third call succeeds again, so the rule hits one call and not all from then on.
TEST_F(ContainerWindow, FaultInjectionFailsTheChosenMessage) {
    insert("A.ICO");
    EXPECT_EQ(send(CM_ARRANGE, nullptr, nullptr), ULONG(TRUE));
    EXPECT_EQ(send(CM_ARRANGE, nullptr, nullptr), 0u) << "the second call is made to fail";
    EXPECT_EQ(lastError(), 0x1F03u);
    EXPECT_EQ(send(CM_ARRANGE, nullptr, nullptr), ULONG(TRUE));
}

} // namespace

// Many records: the vertical bar shows, and every cursor move and scroll message brings what it
// names into the viewport, no further than the workspace's ends.
TEST_F(ContainerWindow, ScrollBarsAndKeysReachEveryRecord) {
    std::vector<CnrRec *> recs;
    for (int i = 0; i < 200; ++i)
        recs.push_back(insert("MOON.ICO"));
    ASSERT_NE(recs.back(), nullptr);
    send(WM_PAINT, 0, 0);
    // A reference into a std::map stays valid while other entries come and go, so vbar shows the
    // bar's current state throughout the test.
    const auto &vbar = pm()->bars[kVertBar];
    EXPECT_TRUE(vbar.shown);
    EXPECT_FALSE(pm()->bars[kHorzBar].shown) << "the rows fit beside the vertical bar";
    ASSERT_GT(vbar.last, 0);
    EXPECT_EQ(vbar.pos, 0);

    RECTL view{};
    ASSERT_EQ(send(CM_QUERYVIEWPORTRECT, &view, mp(MAKEULONG(CMA_WINDOW, 0))), ULONG(TRUE));
    EXPECT_EQ(view.xRight, 512 - 18) << "the bar's strip is no part of the view";
    // The rectangle is in window coordinates, so it moves when the view scrolls. The checks below
    // use that to measure scrolling.
    auto rectOf = [&](CnrRec *r) {
        QUERYRECORDRECT q{sizeof q, reinterpret_cast<PRECORDCORE>(r), FALSE, CMA_ICON};
        RECTL out{};
        EXPECT_EQ(send(CM_QUERYRECORDRECT, &out, &q), ULONG(TRUE));
        return out;
    };
    // The icon has to be in view over its full height; the horizontal position is not looked at.
    auto shown = [&](CnrRec *r) {
        RECTL c = rectOf(r);
        return c.yBottom >= view.yBottom && c.yTop <= view.yTop;
    };
    auto cursored = [&]() {
        for (CnrRec *r : recs)
            if (r->mrc.flRecordAttr & CRA_CURSORED)
                return r;
        return static_cast<CnrRec *>(nullptr);
    };
    // Where the first record lies with the view at the very top, the mark that later positions are
    // measured against.
    RECTL firstAtHome = rectOf(recs.front());
    // If the last record were in view from the start, the checks below would prove nothing about
    // scrolling.
    ASSERT_FALSE(shown(recs.back()));

    send(WM_SETFOCUS, reinterpret_cast<void *>(kCnr), mp(TRUE));
    struct Step {
        USHORT vk;
        const char *what;
    };
    // The order matters, as each key has to move the cursor. It starts on the first record, so
    // Home would do nothing until End has gone to the other end.
    for (Step s :
         {Step{VK_END, "End"}, Step{VK_HOME, "Home"}, Step{VK_PAGEDOWN, "PageDown"},
          Step{VK_PAGEDOWN, "PageDown again"}, Step{VK_DOWN, "Down"}, Step{VK_PAGEUP, "PageUp"}}) {
        CnrRec *before = cursored();
        send(WM_CHAR, mp(KC_VIRTUALKEY), mp(MAKEULONG(0, s.vk)));
        CnrRec *after = cursored();
        ASSERT_NE(after, nullptr) << s.what;
        EXPECT_NE(after, before) << s.what << " moves the cursor";
        EXPECT_TRUE(shown(after)) << s.what << " scrolls the cursored record into view";
    }
    send(WM_CHAR, mp(KC_VIRTUALKEY), mp(MAKEULONG(0, VK_END)));
    EXPECT_EQ(cursored(), recs.back());
    EXPECT_GT(vbar.pos, vbar.last * 9 / 10) << "at the end the slider is near the bottom";

    // The bar's own messages: to the top, one line further up (nothing), then the slider
    // dropped at the bottom.
    send(WM_VSCROLL, mp(0x7FF9), mp(MAKEULONG(0, SB_SLIDERPOSITION)));
    EXPECT_EQ(rectOf(recs.front()).yTop, firstAtHome.yTop);
    send(WM_VSCROLL, mp(0x7FF9), mp(MAKEULONG(0, SB_LINEUP)));
    EXPECT_EQ(rectOf(recs.front()).yTop, firstAtHome.yTop) << "no scrolling above the top";
    send(WM_VSCROLL, mp(0x7FF9), mp(MAKEULONG(0, SB_PAGEDOWN)));
    // Paging down moves the contents up by exactly one view height, and since y grows upward, yTop
    // gets larger.
    EXPECT_EQ(rectOf(recs.front()).yTop, firstAtHome.yTop + (view.yTop - view.yBottom));
    send(WM_VSCROLL, mp(0x7FF9), mp(MAKEULONG(static_cast<USHORT>(vbar.last), SB_SLIDERPOSITION)));
    EXPECT_TRUE(shown(recs.back()));
    // The high word is the command and the low word a position that only the slider commands use.
    send(WM_VSCROLL, mp(0x7FF9), mp(MAKEULONG(0, SB_LINEDOWN)));
    EXPECT_TRUE(shown(recs.back())) << "no scrolling below the bottom";

    // Fewer records than fit: the bar goes and the view is back at the top.
    EXPECT_EQ(send(CM_REMOVERECORD, nullptr, mp(0x00010000)), 0u);
    // The records were freed with their removal, so these pointers must not be used again.
    recs.clear();
    recs.push_back(insert("SUN.ICO"));
    send(WM_PAINT, 0, 0);
    EXPECT_FALSE(vbar.shown);
    EXPECT_EQ(rectOf(recs.front()).yTop, firstAtHome.yTop);

    // Narrower than a cell: the horizontal bar shows and scrolls sideways.
    send(WM_SIZE, 0, mp(MAKEULONG(60, 384)));
    send(WM_PAINT, 0, 0);
    const auto &hbar = pm()->bars[kHorzBar];
    EXPECT_TRUE(hbar.shown);
    ASSERT_GT(hbar.last, 0);
    LONG left = rectOf(recs.front()).xLeft;
    send(WM_HSCROLL, mp(0x7FFA), mp(MAKEULONG(0, SB_LINERIGHT)));
    // Scrolling right moves the contents to the left. Sending the slider to 0 afterwards has to
    // bring them back to the same pel.
    EXPECT_LT(rectOf(recs.front()).xLeft, left);
    EXPECT_GT(hbar.pos, 0);
    send(WM_HSCROLL, mp(0x7FFA), mp(MAKEULONG(0, SB_SLIDERPOSITION)));
    EXPECT_EQ(rectOf(recs.front()).xLeft, left);
}

// Scroll bars that cannot be made leave a container that still scrolls by keyboard, within the
// workspace.
TEST(ContainerWithoutBars, StillBringsTheCursoredRecordIntoView) {
    os2_register_container_class();
    // Set before WM_CREATE, so the refusal holds whenever the container first asks for its bars.
    pm()->refuseBars = true;
    // Entries of earlier tests would otherwise still be here and make the check for an empty map
    // fail.
    pm()->bars.clear();
    CREATESTRUCT cs{};
    cs.flStyle = 0x8000004C;
    cs.cx = 512;
    cs.cy = 384;
    cs.id = FID_CLIENT;
    cs.hwndOwner = kOwner;
    auto send = [](ULONG msg, const void *mp1, const void *mp2) {
        return val(pm()->proc(kCnr, msg, const_cast<void *>(mp1), const_cast<void *>(mp2)));
    };
    ASSERT_EQ(send(WM_CREATE, 0, &cs), 0u);
    std::vector<CnrRec *> recs;
    // A hundred records do not fit into 384 pels of height, so End has to scroll to reach the last
    // one.
    for (int i = 0; i < 100; ++i) {
        auto *r = reinterpret_cast<CnrRec *>(send(CM_ALLOCRECORD, mp(260), mp(1)));
        ASSERT_NE(r, nullptr);
        std::strcpy(r->szFileName, "X.ICO");
        r->mrc.pszIcon = r->szFileName;
        RECORDINSERT ri{sizeof ri, reinterpret_cast<PRECORDCORE>(CMA_END), nullptr, TRUE, CMA_TOP,
                        1};
        ASSERT_NE(send(CM_INSERTRECORD, r, &ri), 0u);
        recs.push_back(r);
    }
    send(WM_PAINT, 0, 0);
    EXPECT_TRUE(pm()->bars.empty());
    send(WM_SETFOCUS, reinterpret_cast<void *>(kCnr), mp(TRUE));
    send(WM_CHAR, mp(KC_VIRTUALKEY), mp(MAKEULONG(0, VK_END)));
    QUERYRECORDRECT q{sizeof q, reinterpret_cast<PRECORDCORE>(recs.back()), FALSE, CMA_ICON};
    RECTL r{};
    ASSERT_EQ(send(CM_QUERYRECORDRECT, &r, &q), ULONG(TRUE));
    // Without bars the view is the whole window, so the icon has to lie between 0 and 384.
    EXPECT_GE(r.yBottom, 0) << "the last record is in view";
    EXPECT_LE(r.yTop, 384);
    // Paging down reaches the workspace's end and stops there.
    RECTL at[2]{};
    // The first page may still move the view as far as the workspace's end. The second starts
    // there, so it must leave the record in the same place.
    for (RECTL &a : at) {
        send(WM_VSCROLL, mp(0), mp(MAKEULONG(0, SB_PAGEDOWN)));
        ASSERT_EQ(send(CM_QUERYRECORDRECT, &a, &q), ULONG(TRUE));
    }
    EXPECT_GE(at[0].yBottom, r.yBottom);
    EXPECT_EQ(at[1].yBottom, at[0].yBottom) << "no scrolling past the workspace's end";
    EXPECT_LE(at[1].yTop, 384);
    send(WM_DESTROY, 0, 0);
    // The flag belongs to the whole process; a test run after this one expects to get its bars.
    pm()->refuseBars = false;
}
