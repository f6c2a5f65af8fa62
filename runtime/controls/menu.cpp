// The menu control (WC_MENU): action bars, pull-downs, cascades and pop-up menus, built from menu
// templates (MENU resources) or item by item with MM_INSERTITEM, and menu mode, in which the root
// menu (the action bar, or a menu WinPopupMenu showed) holds the pointer and the focus until an
// item is chosen or the menu is dismissed. The owner hears WM_INITMENU before a menu opens,
// WM_MENUSELECT as items are selected and chosen, WM_MENUEND as menus close, and gets the chosen
// item as a posted WM_COMMAND, WM_SYSCOMMAND or WM_HELP. WinPopupMenu returns at once, as on OS/2:
// the menu runs on the thread's own message loop.
#include "controls.h"

#include "core/fault.h"
#include "pm/pm.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace os2::controls {
namespace {

constexpr LONG kBarPad = 7;      // either side of an action-bar item's text
constexpr LONG kItemPadY = 3;    // above and below a pull-down item's text
constexpr LONG kCheckRoom = 16;  // left of a pull-down item's text: the check mark
constexpr LONG kArrowRoom = 16;  // right of it: the cascade arrow
constexpr LONG kAccelGap = 24;   // between an item's text and its accelerator text
constexpr LONG kSeparatorCy = 7; // a separator item's height
constexpr LONG kBorder = 2;      // a pull-down's raised edge
// The root may have up to 16 levels of cascades under it. WM_CREATE counts the menus above a new
// one and refuses the 17th, which in turn makes the templates around it fail.
constexpr int kMaxDepth = 16;    // cascades deeper than this are a damaged template

// One item as the owner described it, plus what measuring and layout add. A width of -1 means not
// measured yet, so whatever changes the text must set both widths back to -1. The rect is only
// current while the menu's laidOut is true.
struct Item {
    USHORT style = 0;
    USHORT attr = 0;
    USHORT id = 0;
    std::string text;
    HWND submenu = NULLHANDLE;
    // Held for the owner alone: MM_INSERTITEM, MM_SETITEM and MM_SETITEMHANDLE store it,
    // MM_QUERYITEM hands it back, and no drawing here reads it.
    ULONG handle = 0;
    RECTL rect{}; // in the menu's window, set by layout
    // The widths of the text before and after its tab, measured once for each text.
    LONG labelWidth = -1, accelWidth = -1;
};

// The state of one menu window, allocated in WM_CREATE and freed in WM_DESTROY. WM_CREATE fills
// either owner or parentMenu, depending on whether the owner window is itself a menu. The
// menu-mode fields matter on the root, which holds the capture and the focus on behalf of the
// whole chain of open menus.
struct Menu {
    std::vector<Item> items;
    // An index into items, or -1 for none. insertItem and removeItem shift it so that it stays on
    // the same item.
    int selected = -1;
    HWND owner = NULLHANDLE;      // who hears of this menu (a root's; submenus ask their root)
    HWND parentMenu = NULLHANDLE; // a submenu: the menu whose item opens it
    // This links the chain of open menus that chainOf walks downwards, as parentMenu links it
    // upwards. It has to be cleared through closeSubmenu before the item that owns the submenu
    // goes.
    HWND open = NULLHANDLE;       // the submenu shown now
    bool menuMode = false;        // root only
    bool popup = false;           // shown by WinPopupMenu: hidden again when menu mode ends
    bool pointerHeld = false;     // a button is down since menu mode began: its release chooses
    HWND savedFocus = NULLHANDLE; // the focus before menu mode, given back after it
    HWND anchor = NULLHANDLE;     // a press on it that dismisses the menu is passed on to it
    bool dismissedOnAnchor = false;
    // 0xFFFF stands for no default. MM_QUERYDEFAULTITEMID returns it as a signed short, so an
    // untouched menu answers -1.
    USHORT defaultId = 0xFFFF;
    // True while every item's rect, and cx and cy, match the items. changed() clears it and the
    // next ensureLayout restores it, so several changes in a row cost one layout.
    bool laidOut = false;
    LONG lineHeight = 0; // measured once
    LONG cx = 0, cy = 0; // the size a pull-down or pop-up needs
};

Menu *menuOf(HWND hwnd) {
    return stateOf<Menu>(hwnd);
}

// Whether a window of this process is a menu, so its state may be read.
bool isMenuWindow(HWND hwnd) {
    // Looked up once, on the first call, since the class name behind WC_MENU stays the same for
    // the life of the process.
    static const std::string kMenu = os2::pm::className(WC_MENU);
    return hwnd != NULLHANDLE && os2::pm::localClassName(hwnd) == kMenu;
}

// The check to make on any handle that came from a caller or an item before its state is used. The
// class is tested first, so menuOf is not asked about some other control. The state can also be
// null, for instance while WM_DESTROY is taking a menu's submenus down.
bool validMenu(HWND hwnd) {
    return isMenuWindow(hwnd) && menuOf(hwnd) != nullptr;
}

bool isActionBar(HWND hwnd) {
    return (WinQueryWindowULong(hwnd, QWL_STYLE) & MS_ACTIONBAR) != 0;
}

// Whether the selection may rest on an item. Disabled items pass, so keys and pointer can
// highlight them; enabled() is the stricter test that choosing and opening use.
bool selectable(const Item &it) {
    return !(it.style & (MIS_SEPARATOR | MIS_STATIC | MIS_BUTTONSEPARATOR));
}
bool enabled(const Item &it) {
    return selectable(it) && !(it.attr & MIA_DISABLED);
}

// Text such as "Save\tF2" holds both parts: labelOf gives "Save" and accelOf gives "F2". Without a
// tab the whole text is the label and the accelerator is empty.
std::string labelOf(const Item &it) {
    size_t tab = it.text.find('\t');
    return tab == std::string::npos ? it.text : it.text.substr(0, tab);
}
std::string accelOf(const Item &it) {
    size_t tab = it.text.find('\t');
    return tab == std::string::npos ? std::string() : it.text.substr(tab + 1);
}

// The character after a single '~' of the label, upper-cased; 0 when there is none.
char mnemonicOf(const Item &it) {
    std::string label = labelOf(it);
    // Stopping one short of the end means a '~' in last place marks nothing. In "R~~D ~tools" the
    // doubled tilde is skipped as a pair and the result is 'T'.
    for (size_t i = 0; i + 1 < label.size(); ++i) {
        if (label[i] != '~')
            continue;
        if (label[i + 1] == '~') {
            ++i;
            continue;
        }
        // The unsigned type keeps characters above 127 from turning negative in the comparison.
        // Only a to z are raised; menuKey folds the typed character the same way, so the two
        // compare equal.
        unsigned char c = static_cast<unsigned char>(label[i + 1]);
        return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return 0;
}

HWND rootOf(HWND hwnd) {
    // Climbs the parentMenu links. The bound ends the climb even if MM_INSERTITEM or MM_SETITEM
    // has linked menus into a ring, for example by giving a menu itself as a submenu.
    for (int depth = 0; depth < 32; ++depth) {
        Menu *m = menuOf(hwnd);
        if (m == nullptr || m->parentMenu == NULLHANDLE)
            return hwnd;
        hwnd = m->parentMenu;
    }
    return hwnd;
}

// Asks the root, whose owner field is the one that counts. A submenu must therefore have its
// parentMenu set before anything is sent on its behalf.
HWND ownerOf(HWND hwnd) {
    Menu *root = menuOf(rootOf(hwnd));
    return root != nullptr ? root->owner : NULLHANDLE;
}

// Sends the message and waits for the answer, with the menu concerned in mp2. The owner's handler
// runs inside this call and may add, change or delete items, so callers should not rely on item
// references taken before it. Without an owner the answer is 0, which choose() reads as a refusal.
MRESULT tellOwner(HWND menu, ULONG msg, MPARAM mp1) {
    HWND owner = ownerOf(menu);
    if (owner == NULLHANDLE)
        return 0;
    return WinSendMsg(owner, msg, mp1, MPFROMHWND(menu));
}

// Finds an item by id, in this menu or (when asked) in its submenus, at any depth.
bool findItem(HWND hwnd, USHORT id, bool deep, HWND *where, int *index) {
    if (!validMenu(hwnd))
        return false;
    Menu *m = menuOf(hwnd);
    // All items of this menu are tried before any submenu is entered, so when an id occurs twice
    // the one nearer the top wins, and within one menu the earlier one does.
    for (size_t i = 0; i < m->items.size(); ++i) {
        if (m->items[i].id == id) {
            *where = hwnd;
            *index = static_cast<int>(i);
            return true;
        }
    }
    if (!deep)
        return false;
    for (const Item &it : m->items)
        if (it.submenu != NULLHANDLE && findItem(it.submenu, id, true, where, index))
            return true;
    return false;
}

// ---- layout ---------------------------------------------------------------------------------

// Text is measured by the server, so each width is asked for once and kept with its item.
void measure(HWND hwnd, Menu *m) {
    // A first pass decides whether anything is missing, so that a menu already measured does not
    // ask for a presentation space.
    bool needed = m->lineHeight == 0;
    for (const Item &it : m->items)
        needed = needed || it.labelWidth < 0 || it.accelWidth < 0;
    if (!needed)
        return;
    HPS hps = WinGetPS(hwnd);
    if (m->lineHeight == 0)
        m->lineHeight = std::max<LONG>(lineHeight(hps), 12);
    for (Item &it : m->items) {
        // Separators get 0 rather than staying at -1; otherwise they would look unmeasured and
        // every layout would measure again.
        if (it.labelWidth < 0)
            it.labelWidth = (it.style & MIS_SEPARATOR) ? 0 : textWidth(hps, labelOf(it));
        if (it.accelWidth < 0)
            it.accelWidth = (it.style & MIS_SEPARATOR) ? 0 : textWidth(hps, accelOf(it));
    }
    WinReleasePS(hps);
}

// An action bar lays its items out along its window; a pull-down or pop-up sizes itself to them.
void layout(HWND hwnd, Menu *m) {
    measure(hwnd, m);
    LONG lh = m->lineHeight;
    if (isActionBar(hwnd)) {
        RECTL win{};
        WinQueryWindowRect(hwnd, &win);
        LONG x = 2;
        for (Item &it : m->items) {
            // With a label 30 wide the item takes 30 + 14 = 44, so the first one spans x 2 to 46
            // and the next starts at 46. The row above and below it stays free, which is what the
            // extra 2 in cy allows for.
            LONG w = (it.style & MIS_SEPARATOR) ? 8 : it.labelWidth + 2 * kBarPad;
            it.rect = RECTL{x, win.yBottom + 1, x + w, win.yTop - 1};
            x += w;
        }
        m->cx = x + 2;
        m->cy = lh + 2 * kItemPadY + 2;
    } else {
        LONG textW = 0, accelW = 0, total = 0;
        // The first pass finds the widest label and accelerator and the total height, because
        // every item gets the same width and the top edge depends on the sum.
        for (const Item &it : m->items) {
            if (it.style & MIS_SEPARATOR) {
                total += kSeparatorCy;
                continue;
            }
            textW = std::max(textW, it.labelWidth);
            accelW = std::max(accelW, it.accelWidth);
            total += lh + 2 * kItemPadY;
        }
        // Labels up to 60 wide and accelerators up to 40 give 16 + 60 + 24 + 40 + 16 = 156, and cx
        // is 160 with the border. The gap is only added when some item has an accelerator.
        LONG width = kCheckRoom + textW + (accelW > 0 ? kAccelGap + accelW : 0) + kArrowRoom;
        m->cx = width + 2 * kBorder;
        m->cy = total + 2 * kBorder;
        // For a line height of 16 an item is 22 high. An item, a separator and an item make 51, so
        // cy is 55 and top starts at 53: the rects run 31 to 53, 24 to 31 and 2 to 24, ending
        // exactly on the lower border.
        LONG top = m->cy - kBorder;
        for (Item &it : m->items) {
            LONG h = (it.style & MIS_SEPARATOR) ? kSeparatorCy : lh + 2 * kItemPadY;
            it.rect = RECTL{kBorder, top - h, kBorder + width, top};
            top -= h;
        }
    }
    m->laidOut = true;
}

// Call this before reading any rect or cx and cy. Nothing is laid out when an item changes, so the
// values may be stale until then.
void ensureLayout(HWND hwnd, Menu *m) {
    if (!m->laidOut)
        layout(hwnd, m);
}

// To be called after any change that can move or resize items. It keeps the measured widths, so
// the next layout only asks for those set to -1. A change that affects looks alone, such as an
// attribute, needs just the invalidation.
void changed(HWND hwnd, Menu *m) {
    m->laidOut = false;
    WinInvalidateRect(hwnd, nullptr, FALSE);
}

// ---- painting -------------------------------------------------------------------------------

void drawCheck(HPS hps, const RECTL &r, LONG color) {
    // The check mark is two strokes of one-pixel columns, each two high: three columns falling to
    // the right from cx - 4, then six rising from cx - 1 to cx + 4. It is centred in the room that
    // layout keeps left of the text.
    LONG cx = r.xLeft + kCheckRoom / 2, cy = (r.yBottom + r.yTop) / 2;
    for (LONG i = 0; i < 3; ++i)
        fill(hps, cx - 4 + i, cy - i, cx - 3 + i, cy - i + 2, color);
    for (LONG i = 0; i < 6; ++i)
        fill(hps, cx - 1 + i, cy - 2 + i, cx + i, cy + i, color);
}

void drawArrow(HPS hps, const RECTL &r, LONG color) {
    // Four columns with heights 7, 5, 3 and 1 form a triangle pointing right, centred on the
    // item's height.
    LONG x = r.xRight - kArrowRoom / 2 - 2, cy = (r.yBottom + r.yTop) / 2;
    for (LONG i = 0; i < 4; ++i)
        fill(hps, x + i, cy - 3 + i, x + i + 1, cy + 4 - i, color);
}

void paintMenu(HWND hwnd, Menu *m) {
    RECTL r;
    HPS hps = WinBeginPaint(hwnd, NULLHANDLE, &r);
    if (hps == NULLHANDLE)
        return;
    ensureLayout(hwnd, m);
    // Replaces the update rectangle from WinBeginPaint with the whole window, as the background,
    // edge and items are all drawn each time.
    WinQueryWindowRect(hwnd, &r);
    bool bar = isActionBar(hwnd);
    fill(hps, r, SYSCLR_MENU);
    if (!bar)
        bevel(hps, r, 1, true);
    else
        fill(hps, r.xLeft, r.yBottom, r.xRight, r.yBottom + 1, SYSCLR_WINDOWFRAME);
    for (size_t i = 0; i < m->items.size(); ++i) {
        const Item &it = m->items[i];
        if (it.style & MIS_SEPARATOR) {
            LONG y = (it.rect.yBottom + it.rect.yTop) / 2;
            if (bar)
                fill(hps, (it.rect.xLeft + it.rect.xRight) / 2, it.rect.yBottom + 2,
                     (it.rect.xLeft + it.rect.xRight) / 2 + 1, it.rect.yTop - 2, SYSCLR_BUTTONDARK);
            else {
                fill(hps, it.rect.xLeft + 2, y, it.rect.xRight - 2, y + 1, SYSCLR_BUTTONDARK);
                fill(hps, it.rect.xLeft + 2, y - 1, it.rect.xRight - 2, y, SYSCLR_BUTTONLIGHT);
            }
            continue;
        }
        // An item shows as highlighted when it is the selected one or when the owner set
        // MIA_HILITED on it. A disabled item keeps its disabled text colour even then and only its
        // background changes.
        bool hilite = static_cast<int>(i) == m->selected || (it.attr & MIA_HILITED);
        LONG back = hilite ? SYSCLR_MENUHILITEBGND : SYSCLR_MENU;
        LONG fore = (it.attr & MIA_DISABLED) ? SYSCLR_MENUDISABLEDTEXT
                    : hilite                 ? SYSCLR_MENUHILITE
                                             : SYSCLR_MENUTEXT;
        if (hilite)
            fill(hps, it.rect, back);
        if (it.attr & MIA_FRAMED)
            outline(hps, it.rect, SYSCLR_WINDOWFRAME);
        RECTL text = it.rect;
        if (bar) {
            drawText(hps, labelOf(it), text, DT_CENTER | DT_VCENTER | DT_MNEMONIC, fore, back);
            continue;
        }
        if (it.attr & MIA_CHECKED)
            drawCheck(hps, it.rect, fore);
        // Label and accelerator share this rectangle, one aligned left and one right. They don't
        // meet because layout made the item wide enough for the widest of both plus kAccelGap.
        text.xLeft += kCheckRoom;
        text.xRight -= kArrowRoom;
        drawText(hps, labelOf(it), text, DT_LEFT | DT_VCENTER | DT_MNEMONIC, fore, back);
        std::string accel = accelOf(it);
        if (!accel.empty())
            drawText(hps, accel, text, DT_RIGHT | DT_VCENTER, fore, back);
        if (it.style & MIS_SUBMENU)
            drawArrow(hps, it.rect, fore);
    }
    WinEndPaint(hps);
}

// ---- the template ---------------------------------------------------------------------------

HWND createSubmenu(HWND parentMenu, const unsigned char *tmpl, size_t size);

// Reads one template into the menu's items; false when it is damaged.
bool readTemplate(HWND hwnd, Menu *m, const unsigned char *data, size_t size) {
    // Values are put together byte by byte, low byte first, so the data may lie at any alignment.
    auto u16 = [](const unsigned char *p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); };
    if (data == nullptr || size < 10)
        return false;
    ULONG len = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<ULONG>(data[3]) << 24);
    USHORT first = u16(data + 6), count = u16(data + 8);
    if (len < 10 || len > size || first < 10 || first > len)
        return false;
    size_t at = first;
    // Each item is a 6-byte head, then zero-terminated text unless it is a separator, then a
    // nested template if it has a submenu. With the first item at 10 and the text "Open", the text
    // starts at 16, its zero is at 20 and the next item begins at 21.
    for (USHORT n = 0; n < count; ++n) {
        if (at + 6 > len)
            return false;
        Item it;
        it.style = u16(data + at);
        it.attr = u16(data + at + 2);
        it.id = u16(data + at + 4);
        at += 6;
        if (!(it.style & MIS_SEPARATOR)) {
            // The search stops at the template's end, so text without a terminating zero makes the
            // template damaged instead of running on into what follows.
            const void *nul = std::memchr(data + at, 0, len - at);
            if (nul == nullptr)
                return false;
            size_t end = static_cast<const unsigned char *>(nul) - data;
            it.text.assign(reinterpret_cast<const char *>(data + at), end - at);
            at = end + 1;
        }
        if (it.style & MIS_SUBMENU) {
            if (at + 4 > len)
                return false;
            // A nested template starts with its own length, which must fit in what is left of this
            // one. That length is also the distance to the item after it.
            ULONG sublen = data[at] | (data[at + 1] << 8) | (data[at + 2] << 16) |
                           (static_cast<ULONG>(data[at + 3]) << 24);
            if (sublen < 10 || sublen > len - at)
                return false;
            // Creates the submenu's window at once, which reads the nested template in its own
            // WM_CREATE and so recurses through all levels. A failure further down comes back as
            // NULLHANDLE and fails this template too.
            it.submenu = createSubmenu(hwnd, data + at, sublen);
            if (it.submenu == NULLHANDLE)
                return false;
            // The submenu's window id is its item's id, so the WM_MENUEND that closeSubmenu sends
            // names the item that opened it.
            WinSetWindowUShort(it.submenu, QWS_ID, it.id);
            at += sublen;
        }
        m->items.push_back(std::move(it));
    }
    return true;
}

// Passes the parent menu as the owner window, by which WM_CREATE recognises a submenu. The size is
// not passed on, because WM_CREATE takes the length from the template itself.
HWND createSubmenu(HWND parentMenu, const unsigned char *tmpl, size_t) {
    return WinCreateWindow(HWND_DESKTOP, WC_MENU, "", 0, 0, 0, 0, 0, parentMenu, HWND_TOP, 0,
                           const_cast<unsigned char *>(tmpl), nullptr);
}

// ---- menu mode ------------------------------------------------------------------------------

void closeSubmenu(HWND hwnd);

void hideMenu(HWND hwnd) {
    WinShowWindow(hwnd, FALSE);
}

// Closes the submenu that hwnd has open, not hwnd itself, along with everything open below it.
// Does nothing when none is open.
void closeSubmenu(HWND hwnd) {
    Menu *m = menuOf(hwnd);
    if (m == nullptr || m->open == NULLHANDLE)
        return;
    HWND sub = m->open;
    // The link is cleared before anything else, so a nested call on the same menu finds nothing
    // left to close. The recursion then makes the deepest menu hide first, and the owner gets the
    // WM_MENUEND messages in that order.
    m->open = NULLHANDLE;
    closeSubmenu(sub);
    if (Menu *s = menuOf(sub)) {
        s->selected = -1;
        s->pointerHeld = false;
    }
    hideMenu(sub);
    tellOwner(sub, WM_MENUEND, MPFROMSHORT(WinQueryWindowUShort(sub, QWS_ID)));
}

// Moves the highlight; -1 removes it. The owner hears only of a real change to an item, with FALSE
// to mark it as selected rather than chosen. An index other than -1 must be within items.
void select(HWND hwnd, Menu *m, int index) {
    if (index == m->selected)
        return;
    m->selected = index;
    WinInvalidateRect(hwnd, nullptr, FALSE);
    if (index >= 0)
        tellOwner(hwnd, WM_MENUSELECT,
                  MPFROM2SHORT(m->items[static_cast<size_t>(index)].id, FALSE));
}

// Finds the next selectable item in the given direction, wrapping round. A from of -1 means no
// selection: forwards then starts at the first item and backwards at the last. It returns from
// itself when that is the only one selectable, and -1 when there is none or the menu is empty.
int step(const Menu *m, int from, int direction) {
    int n = static_cast<int>(m->items.size());
    for (int k = 1; k <= n; ++k) {
        // Adding 2 * n keeps the sum from going negative before the remainder is taken. With 5
        // items, from -1 backwards gives (0 - 1 + 10) % 5 = 4, and from 4 forwards gives (4 + 1 +
        // 10) % 5 = 0.
        int i = ((from < 0 ? (direction > 0 ? -1 : 0) : from) + direction * k + 2 * n) % n;
        if (selectable(m->items[static_cast<size_t>(i)]))
            return i;
    }
    return -1;
}

void screenRect(HWND hwnd, RECTL *r) {
    WinQueryWindowRect(hwnd, r);
    // A RECTL is laid out as two POINTLs, lower left and upper right, so both corners are mapped
    // in one call.
    WinMapWindowPoints(hwnd, HWND_DESKTOP, reinterpret_cast<PPOINTL>(r), 2);
}

// Keeps a menu of cx × cy at (x, y) on the screen.
void constrain(LONG *x, LONG *y, LONG cx, LONG cy) {
    // On a screen 1024 wide, a menu of 160 asked for at x = 900 moves to 864. If it is larger than
    // the screen the upper limit becomes 0, so it starts at the left or lower edge.
    LONG sw = os2::pm::screenWidth(), sh = os2::pm::screenHeight();
    *x = std::clamp<LONG>(*x, 0, std::max<LONG>(sw - cx, 0));
    *y = std::clamp<LONG>(*y, 0, std::max<LONG>(sh - cy, 0));
}

// Shows the submenu of an item, replacing whichever one was open. With selectFirst, used for the
// keyboard, its first selectable item is highlighted; the pointer leaves it without a selection.
// An item that is disabled or has no submenu still closes the one open before.
void openSubmenu(HWND hwnd, Menu *m, int index, bool selectFirst) {
    if (index < 0)
        return;
    Item &it = m->items[static_cast<size_t>(index)];
    if (m->open == it.submenu && m->open != NULLHANDLE)
        return;
    closeSubmenu(hwnd);
    Menu *s = validMenu(it.submenu) ? menuOf(it.submenu) : nullptr;
    if (s == nullptr || !enabled(it))
        return;
    // Set before the owner is told, as tellOwner finds the owner by climbing from the submenu to
    // its root.
    s->parentMenu = hwnd;
    HWND sub = it.submenu;
    USHORT id = it.id;
    tellOwner(sub, WM_INITMENU, MPFROMSHORT(id));
    // The owner may change the menu while it prepares it: find the item again.
    HWND where;
    if (!findItem(hwnd, id, false, &where, &index) || !validMenu(sub) ||
        m->items[static_cast<size_t>(index)].submenu != sub)
        return;
    const Item &opener = m->items[static_cast<size_t>(index)];
    ensureLayout(sub, s);
    ensureLayout(hwnd, m);
    RECTL item = opener.rect;
    WinMapWindowPoints(hwnd, HWND_DESKTOP, reinterpret_cast<PPOINTL>(&item), 2);
    LONG x, y;
    // A pull-down hangs with its top on the bar's lower edge. If the bar's bottom is at 40 and the
    // pull-down is 55 high, y would be -15, so it goes above the item instead.
    if (isActionBar(hwnd)) {
        RECTL bar;
        screenRect(hwnd, &bar);
        x = item.xLeft;
        y = bar.yBottom - s->cy;
        if (y < 0) // no room below: above the bar
            y = item.yTop;
    } else {
        x = item.xRight - 2;
        // Lines up the first item with the one that opened it. With the opener's top at 400 and a
        // height of 55, y is 347; the first item's top is 53 up in the submenu, which is 400
        // again. Sideways the menus overlap by 2, on either side.
        y = item.yTop + kBorder - s->cy;
        if (x + s->cx > os2::pm::screenWidth())
            x = item.xLeft - s->cx + 2;
    }
    constrain(&x, &y, s->cx, s->cy);
    s->selected = selectFirst ? step(s, -1, 1) : -1;
    WinSetWindowPos(sub, HWND_TOP, x, y, s->cx, s->cy, SWP_MOVE | SWP_SIZE | SWP_SHOW | SWP_ZORDER);
    WinInvalidateRect(sub, nullptr, FALSE);
    // Recorded only once the submenu is placed and shown, so the early returns above leave the
    // parent with nothing open.
    m->open = sub;
}

// Turns a root menu's mode on. The capture brings all pointer messages to the root, even those
// over its open submenus, and the focus brings it the keys. That is why the handlers below work
// from the root and find the menu concerned themselves.
void startMenuMode(HWND root, Menu *m) {
    if (m->menuMode)
        return;
    // Set first, because the calls below send messages: a request to start again while they run
    // then returns at once.
    m->menuMode = true;
    m->dismissedOnAnchor = false;
    HWND focus = WinQueryFocus(HWND_DESKTOP);
    // A focus the root already has is not worth saving; endMenuMode then falls back to the owner.
    m->savedFocus = focus != root ? focus : NULLHANDLE;
    tellOwner(root, WM_INITMENU, MPFROMSHORT(WinQueryWindowUShort(root, QWS_ID)));
    WinSetCapture(HWND_DESKTOP, root);
    WinSetFocus(HWND_DESKTOP, root);
}

// Undoes startMenuMode and is harmless to call when the mode is already off. giveFocusBack is
// false when the focus has gone to another window, which must keep it.
void endMenuMode(HWND root, bool giveFocusBack) {
    Menu *m = menuOf(root);
    if (m == nullptr || !m->menuMode)
        return;
    // Cleared before the submenus close and the focus moves. The WM_SETFOCUS that the root gets
    // for losing the focus would otherwise end the mode a second time.
    m->menuMode = false;
    m->pointerHeld = false;
    closeSubmenu(root);
    m->selected = -1;
    WinInvalidateRect(root, nullptr, FALSE);
    // Released only if the root still holds it, so that a capture another window has taken
    // meanwhile is left alone.
    if (WinQueryCapture(HWND_DESKTOP) == root)
        WinSetCapture(HWND_DESKTOP, NULLHANDLE);
    if (m->popup) {
        m->popup = false;
        hideMenu(root);
    }
    HWND saved = m->savedFocus;
    m->savedFocus = NULLHANDLE;
    // The saved window may have been destroyed while the menu was up; the owner gets the focus
    // then.
    if (giveFocusBack && WinQueryFocus(HWND_DESKTOP) == root) {
        if (saved != NULLHANDLE && WinIsWindow(NULLHANDLE, saved))
            WinSetFocus(HWND_DESKTOP, saved);
        else if (HWND owner = m->owner)
            WinSetFocus(HWND_DESKTOP, owner);
    }
    tellOwner(root, WM_MENUEND, MPFROMSHORT(WinQueryWindowUShort(root, QWS_ID)));
}

// The item chosen: the owner is asked (WM_MENUSELECT with TRUE) and, when it agrees, gets the
// command posted once the menu is down.
void choose(HWND hwnd, Menu *m, int index, bool pointer) {
    if (index < 0 || index >= static_cast<int>(m->items.size()))
        return;
    // A copy, since the owner's handler for WM_MENUSELECT may change or delete the item while its
    // style, attributes and id are still needed below.
    Item it = m->items[static_cast<size_t>(index)];
    if (!enabled(it))
        return;
    if (it.style & MIS_SUBMENU) {
        openSubmenu(hwnd, m, index, !pointer);
        return;
    }
    HWND root = rootOf(hwnd);
    // Looked up before the menu goes down and kept for the post at the end.
    HWND owner = ownerOf(hwnd);
    bool post = tellOwner(hwnd, WM_MENUSELECT, MPFROM2SHORT(it.id, TRUE)) != 0;
    // The owner's answer decides only about the command: after a refusal the menu closes all the
    // same. MIA_NODISMISS keeps the menu up, and the command is posted while it stays open.
    if (!(it.attr & MIA_NODISMISS))
        endMenuMode(root, true);
    if (!post || owner == NULLHANDLE)
        return;
    // MIS_SYSCOMMAND takes precedence if an item carries both styles.
    ULONG msg = (it.style & MIS_SYSCOMMAND) ? WM_SYSCOMMAND
                : (it.style & MIS_HELP)     ? WM_HELP
                                            : WM_COMMAND;
    WinPostMsg(owner, msg, MPFROMSHORT(it.id), MPFROM2SHORT(CMDSRC_MENU, pointer));
}

// The open menus of a root, root first.
std::vector<HWND> chainOf(HWND root) {
    std::vector<HWND> chain;
    // The result holds at least the root when that is a real handle, so menuKey may take its last
    // element. The limit of 32 guards against menus linked in a ring.
    for (HWND h = root; h != NULLHANDLE && chain.size() < 32;) {
        chain.push_back(h);
        Menu *m = menuOf(h);
        h = m != nullptr ? m->open : NULLHANDLE;
    }
    return chain;
}

// The menu of the chain and its item under a screen point (index -1: on the menu, no item).
bool hitTest(HWND root, POINTL screen, HWND *menu, int *index) {
    std::vector<HWND> chain = chainOf(root);
    // Searched from the deepest menu up, because a cascade overlaps the menu below it by a couple
    // of pixels and the one in front should answer.
    for (auto c = chain.rbegin(); c != chain.rend(); ++c) {
        if (!WinIsWindowVisible(*c))
            continue;
        RECTL r;
        screenRect(*c, &r);
        if (screen.x < r.xLeft || screen.x >= r.xRight || screen.y < r.yBottom ||
            screen.y >= r.yTop)
            continue;
        Menu *m = menuOf(*c);
        ensureLayout(*c, m);
        // Item rects are relative to the menu's lower-left corner. Right and top edges do not
        // belong to a rect, so a point on the line between two neighbours hits just one of them.
        POINTL local{screen.x - r.xLeft, screen.y - r.yBottom};
        *menu = *c;
        *index = -1;
        for (size_t i = 0; i < m->items.size(); ++i) {
            const RECTL &ir = m->items[i].rect;
            if (local.x >= ir.xLeft && local.x < ir.xRight && local.y >= ir.yBottom &&
                local.y < ir.yTop)
                *index = static_cast<int>(i);
        }
        return true;
    }
    return false;
}

// The position on the desktop, which can be compared with any menu of the chain. The coordinates
// in the mouse message would be relative to the root alone.
POINTL pointerNow() {
    POINTL pt{};
    WinQueryPointerPos(HWND_DESKTOP, &pt);
    return pt;
}

void mouseMove(HWND root, Menu *rm) {
    HWND menu;
    int index;
    if (!hitTest(root, pointerNow(), &menu, &index) || index < 0)
        return;
    Menu *m = menuOf(menu);
    const Item &it = m->items[static_cast<size_t>(index)];
    if (!selectable(it))
        return;
    // Remembered before the submenu is closed, because closing clears m->open and the action bar
    // still has to know that it should open the next one.
    bool pulldownOpen = m->open != NULLHANDLE;
    if (pulldownOpen && m->open != it.submenu)
        closeSubmenu(menu);
    // In a pull-down, moving over an item with a cascade only selects it; a press or a key opens
    // the cascade. Leaving the selection as it is when the pointer is on no item keeps the
    // highlight while the pointer strays.
    select(menu, m, index);
    // Across an action bar whose pull-down is open, the pull-down follows the pointer.
    if (isActionBar(menu) && (pulldownOpen || rm->pointerHeld))
        openSubmenu(menu, m, index, false);
}

// Handles a press in menu mode: outside the chain it dismisses, on an item it selects and opens
// the submenu. An item without a submenu is chosen later, by the release.
void buttonDown(HWND root, Menu *rm) {
    HWND menu;
    int index;
    POINTL pt = pointerNow();
    if (!hitTest(root, pt, &menu, &index)) {
        endMenuMode(root, true); // a press outside dismisses the menu
        HWND anchor = rm->anchor;
        RECTL r{};
        if (anchor != NULLHANDLE && WinIsWindow(NULLHANDLE, anchor)) {
            screenRect(anchor, &r);
            if (pt.x >= r.xLeft && pt.x < r.xRight && pt.y >= r.yBottom && pt.y < r.yTop) {
                // Set before the press is sent on, so the anchor can already ask
                // menuDismissedOnAnchor while it handles it. The point is converted to the
                // anchor's own coordinates, as in a message that had reached it directly.
                rm->dismissedOnAnchor = true;
                WinSendMsg(anchor, WM_BUTTON1DOWN, MPFROM2SHORT(pt.x - r.xLeft, pt.y - r.yBottom),
                           0);
            }
        }
        return;
    }
    rm->pointerHeld = true;
    if (index < 0)
        return;
    Menu *m = menuOf(menu);
    Item &it = m->items[static_cast<size_t>(index)];
    // Tested before the selection, as opening the submenu that is already open would do nothing
    // and leave the menu up.
    if (isActionBar(menu) && m->open != NULLHANDLE && m->open == it.submenu) {
        endMenuMode(root, true); // a second press on an open action-bar item closes it
        return;
    }
    select(menu, m, index);
    if (it.style & MIS_SUBMENU)
        openSubmenu(menu, m, index, false);
}

void buttonUp(HWND root, Menu *rm) {
    bool held = rm->pointerHeld;
    // Cleared in any case, so each release needs a press of its own. A pop-up shown without a
    // button-down flag therefore ignores the release of the click that brought it up.
    rm->pointerHeld = false;
    HWND menu;
    int index;
    if (!held || !hitTest(root, pointerNow(), &menu, &index) || index < 0)
        return;
    Menu *m = menuOf(menu);
    // A release on an item with a submenu leaves that submenu open, which lets the user click to
    // open it and click again to choose, as well as drag.
    if (!(m->items[static_cast<size_t>(index)].style & MIS_SUBMENU))
        choose(menu, m, index, true);
}

// Keys in menu mode act on the deepest open menu.
bool menuKey(HWND root, Menu *rm, USHORT fs, USHORT ch, USHORT vk) {
    if (fs & KC_KEYUP)
        return true;
    std::vector<HWND> chain = chainOf(root);
    HWND hwnd = chain.back();
    Menu *m = menuOf(hwnd);
    bool bar = isActionBar(hwnd);
    // The menu that opened the deepest one, or none if only the root is open. underBar is true
    // just for a pull-down directly below an action bar, where left and right go to its
    // neighbours.
    HWND up = chain.size() > 1 ? chain[chain.size() - 2] : NULLHANDLE;
    bool underBar = up != NULLHANDLE && up == root && isActionBar(root);
    if (fs & KC_VIRTUALKEY) {
        switch (vk) {
        case VK_ESC:
            if (up != NULLHANDLE)
                closeSubmenu(up);
            else
                endMenuMode(root, true);
            return true;
        case VK_F10:
            endMenuMode(root, true);
            return true;
        case VK_ALT:
        case VK_ALTGRAF:
            return true; // its release, alone, ends menu mode
        case VK_LEFT:
        case VK_RIGHT: {
            int dir = vk == VK_RIGHT ? 1 : -1;
            if (bar) {
                select(hwnd, m, step(m, m->selected, dir));
                return true;
            }
            // Right opens the cascade of the selected item before anything else is considered, so
            // only an item without one moves on along the bar.
            if (dir > 0 && m->selected >= 0 &&
                (m->items[static_cast<size_t>(m->selected)].style & MIS_SUBMENU)) {
                openSubmenu(hwnd, m, m->selected, true);
                return true;
            }
            if (underBar) { // the next pull-down of the action bar
                Menu *bm = menuOf(root);
                // With File, Edit and Help on the bar and Help's pull-down open, right leads back
                // to File. The bar's selection survives closeSubmenu, which resets only the
                // submenu's.
                int next = step(bm, bm->selected, dir);
                closeSubmenu(root);
                select(root, bm, next);
                openSubmenu(root, bm, next, true);
            } else if (dir < 0 && up != NULLHANDLE) {
                closeSubmenu(up);
            }
            return true;
        }
        case VK_UP:
        case VK_DOWN:
            if (bar) {
                if (m->selected >= 0)
                    openSubmenu(hwnd, m, m->selected, true);
                return true;
            }
            select(hwnd, m, step(m, m->selected, vk == VK_DOWN ? 1 : -1));
            return true;
        case VK_HOME:
        case VK_END:
            // Home steps forwards from nothing, which gives the first selectable item. End steps
            // backwards from index 0, which wraps round to the last.
            select(hwnd, m, step(m, vk == VK_HOME ? -1 : 0, vk == VK_HOME ? 1 : -1));
            return true;
        case VK_ENTER:
        case VK_NEWLINE:
            choose(hwnd, m, m->selected, false);
            return true;
        default:
            break;
        }
    }
    // Also reached by virtual keys that the switch does not handle. The first enabled item with a
    // matching mnemonic is chosen; a character that matches none sounds the alarm and leaves the
    // menu open.
    if ((fs & KC_CHAR) && ch != 0 && ch < 0x100) {
        char c = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
        for (size_t i = 0; i < m->items.size(); ++i) {
            if (enabled(m->items[i]) && mnemonicOf(m->items[i]) == c) {
                select(hwnd, m, static_cast<int>(i));
                choose(hwnd, m, static_cast<int>(i), false);
                return true;
            }
        }
        WinAlarm(HWND_DESKTOP, WA_WARNING);
        return true;
    }
    (void)rm;
    return true;
}

// ---- the items' messages --------------------------------------------------------------------

MRESULT insertItem(HWND hwnd, Menu *m, const MENUITEM *mi, PCSZ text) {
    if (mi == nullptr)
        return MRFROMLONG(MIT_ERROR);
    Item it;
    it.style = mi->afStyle;
    it.attr = mi->afAttribute;
    it.id = mi->id;
    it.submenu = mi->hwndSubMenu;
    it.handle = mi->hItem;
    if (text != nullptr && (it.style & MIS_TEXT))
        it.text = text;
    // Links an existing menu in, so that from now on its messages go to the owner of this menu's
    // root.
    if (validMenu(it.submenu))
        menuOf(it.submenu)->parentMenu = hwnd;
    LONG n = static_cast<LONG>(m->items.size());
    LONG at = mi->iPosition;
    // MIT_END and every position outside 0 to n append the item.
    if (at == MIT_END || at < 0 || at > n)
        at = n;
    m->items.insert(m->items.begin() + at, std::move(it));
    // With item 2 selected, an insertion at 1 makes it item 3, and the highlight moves along.
    if (m->selected >= at)
        ++m->selected;
    changed(hwnd, m);
    return MRFROMLONG(at);
}

// MM_DELETEITEM destroys the item's submenu; MM_REMOVEITEM leaves it to the caller.
MRESULT removeItem(HWND hwnd, USHORT id, bool deep, bool destroy) {
    HWND where;
    int index;
    if (!findItem(hwnd, id, deep, &where, &index))
        return MRFROMLONG(menuOf(hwnd) != nullptr ? static_cast<LONG>(menuOf(hwnd)->items.size())
                                                  : 0);
    Menu *m = menuOf(where);
    HWND sub = m->items[static_cast<size_t>(index)].submenu;
    // Closed while the item still exists, so that the owner hears WM_MENUEND and m->open does not
    // keep a handle that is about to go.
    if (m->open == sub && sub != NULLHANDLE)
        closeSubmenu(where);
    m->items.erase(m->items.begin() + index);
    if (m->selected == index)
        m->selected = -1;
    else if (m->selected > index)
        --m->selected;
    // Done after the item has been erased, so no item refers to the submenu while it is being
    // destroyed.
    if (destroy && sub != NULLHANDLE)
        WinDestroyWindow(sub);
    changed(where, m);
    return MRFROMLONG(static_cast<LONG>(menuOf(hwnd)->items.size()));
}

MRESULT EXPENTRY menuProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    Menu *m = menuOf(hwnd);
    if (msg == WM_CREATE) {
        auto *state = new Menu;
        // Stored before the template is read: a submenu created from it looks for this state to
        // recognise its parent and to count its depth.
        WinSetWindowPtr(hwnd, kStateWord, state);
        auto *cs = static_cast<PCREATESTRUCT>(PVOIDFROMMP(mp2));
        HWND owner = cs != nullptr ? cs->hwndOwner : NULLHANDLE;
        if (validMenu(owner)) {
            // A submenu built from its parent's template: its parent menu speaks for it.
            state->parentMenu = owner;
            int depth = 0;
            // Counts the menus above this one. The inner m is a window handle and hides the state
            // pointer of the same name. Returning TRUE from WM_CREATE makes the creation fail,
            // with the state already detached and freed.
            for (HWND m = owner; m != NULLHANDLE && depth <= kMaxDepth; m = menuOf(m)->parentMenu)
                ++depth;
            if (depth > kMaxDepth) {
                WinSetWindowPtr(hwnd, kStateWord, nullptr);
                delete state;
                os2::pm::setError(PMERR_INVALID_RESOURCE_FORMAT);
                return MRFROMLONG(TRUE);
            }
        } else {
            state->owner = owner;
        }
        if (PVOIDFROMMP(mp1) != nullptr) {
            const auto *data = static_cast<const unsigned char *>(PVOIDFROMMP(mp1));
            // WM_CREATE carries no size, so the length at the head of the template sets the limit
            // for reading. Whoever passes a template must supply at least that many bytes.
            ULONG len =
                data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<ULONG>(data[3]) << 24);
            if (!readTemplate(hwnd, state, data, len)) {
                // The submenus built before the damage go with the menu that is refused.
                for (const Item &it : state->items)
                    if (it.submenu != NULLHANDLE)
                        WinDestroyWindow(it.submenu);
                WinSetWindowPtr(hwnd, kStateWord, nullptr);
                delete state;
                os2::pm::setError(PMERR_INVALID_RESOURCE_FORMAT);
                return MRFROMLONG(TRUE);
            }
        }
        return 0;
    }
    if (m == nullptr)
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    switch (msg) {
    case WM_DESTROY: {
        // Done while the state still exists, since ending the mode uses it to hide submenus,
        // release the capture and tell the owner.
        if (m->menuMode)
            endMenuMode(hwnd, true);
        // The handles are copied out before the state is freed. A menu owns the submenus of its
        // items, so they are destroyed with it; messages that arrive for this window from here on
        // find no state and go to the default procedure.
        std::vector<HWND> subs;
        for (const Item &it : m->items)
            if (it.submenu != NULLHANDLE)
                subs.push_back(it.submenu);
        WinSetWindowPtr(hwnd, kStateWord, nullptr);
        delete m;
        for (HWND s : subs)
            WinDestroyWindow(s);
        return 0;
    }
    case WM_PAINT:
        paintMenu(hwnd, m);
        return 0;
    case WM_SIZE:
        // Only an action bar's items depend on its size.
        if (isActionBar(hwnd))
            changed(hwnd, m);
        return 0;
    case WM_MOUSEMOVE:
        if (m->menuMode)
            mouseMove(hwnd, m);
        else if (m->parentMenu != NULLHANDLE)
            return WinDefWindowProc(hwnd, msg, mp1, mp2);
        return MRFROMLONG(TRUE);
    case WM_BUTTON1DOWN:
    case WM_BUTTON2DOWN:
    case WM_BUTTON3DOWN:
    case WM_BUTTON1DBLCLK:
    case WM_BUTTON2DBLCLK:
    case WM_BUTTON3DBLCLK:
        if (m->menuMode) {
            buttonDown(hwnd, m);
        } else if (m->parentMenu == NULLHANDLE && isActionBar(hwnd)) {
            startMenuMode(hwnd, m);
            buttonDown(hwnd, m);
        }
        return MRFROMLONG(TRUE);
    case WM_BUTTON1UP:
    case WM_BUTTON2UP:
    case WM_BUTTON3UP:
        if (m->menuMode)
            buttonUp(hwnd, m);
        return MRFROMLONG(TRUE);
    case WM_CHAR:
        if (m->menuMode)
            return MRFROMLONG(
                menuKey(hwnd, m, SHORT1FROMMP(mp1), SHORT1FROMMP(mp2), SHORT2FROMMP(mp2)));
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    case WM_SETFOCUS:
        // The focus taken elsewhere (a click in another window, a box) ends menu mode there.
        if (!SHORT1FROMMP(mp2) && m->menuMode) {
            HWND to = HWNDFROMMP(mp1);
            std::vector<HWND> chain = chainOf(hwnd);
            // Focus moving to a menu of the open chain is no reason to stop. Otherwise the mode
            // ends without taking the focus back from its new holder.
            if (std::find(chain.begin(), chain.end(), to) == chain.end())
                endMenuMode(hwnd, false);
        }
        return 0;
    case WM_SYSCOMMAND:
        // A system key in menu mode ends it; all but the menu key go on to the owner.
        endMenuMode(rootOf(hwnd), true);
        if (HWND owner = ownerOf(hwnd); owner != NULLHANDLE && SHORT1FROMMP(mp1) != SC_APPMENU)
            WinPostMsg(owner, msg, mp1, mp2);
        return 0;
    case MM_STARTMENUMODE: {
        startMenuMode(hwnd, m);
        // Highlights the first selectable item unless there is a selection already. When mp1 asks
        // for it, the submenu opens as well, with its own first item selected as for the keyboard.
        if (m->selected < 0)
            select(hwnd, m, step(m, -1, 1));
        if (SHORT1FROMMP(mp1) && m->selected >= 0)
            openSubmenu(hwnd, m, m->selected, true);
        return MRFROMLONG(TRUE);
    }
    case MM_ENDMENUMODE:
        endMenuMode(rootOf(hwnd), true);
        return MRFROMLONG(TRUE);
    case MM_INSERTITEM:
        return insertItem(hwnd, m, static_cast<const MENUITEM *>(PVOIDFROMMP(mp1)),
                          static_cast<PCSZ>(PVOIDFROMMP(mp2)));
    case MM_DELETEITEM:
    case MM_REMOVEITEM:
        return removeItem(hwnd, SHORT1FROMMP(mp1), SHORT2FROMMP(mp1) != 0, msg == MM_DELETEITEM);
    case MM_QUERYITEMCOUNT:
        return MRFROMLONG(static_cast<LONG>(m->items.size()));
    case MM_QUERYITEM:
    case MM_SETITEM: {
        HWND where;
        int index;
        auto *mi = static_cast<PMENUITEM>(PVOIDFROMMP(mp2));
        if (mi == nullptr ||
            !findItem(hwnd, SHORT1FROMMP(mp1), SHORT2FROMMP(mp1) != 0, &where, &index))
            return MRFROMLONG(FALSE);
        Menu *wm = menuOf(where);
        Item &it = wm->items[static_cast<size_t>(index)];
        if (msg == MM_QUERYITEM) {
            mi->iPosition = static_cast<SHORT>(index);
            mi->afStyle = it.style;
            mi->afAttribute = it.attr;
            mi->id = it.id;
            mi->hwndSubMenu = it.submenu;
            mi->hItem = it.handle;
        } else {
            // The style decides whether an item counts as a separator, whose widths are 0, so a
            // changed style needs a new measurement. The id, position and text of the item are not
            // altered by MM_SETITEM.
            if (it.style != mi->afStyle)
                it.labelWidth = it.accelWidth = -1;
            it.style = mi->afStyle;
            it.attr = mi->afAttribute;
            it.submenu = mi->hwndSubMenu;
            it.handle = mi->hItem;
            if (validMenu(it.submenu))
                menuOf(it.submenu)->parentMenu = where;
            changed(where, wm);
        }
        return MRFROMLONG(TRUE);
    }
    case MM_QUERYITEMATTR:
    case MM_SETITEMATTR: {
        HWND where;
        int index;
        if (!findItem(hwnd, SHORT1FROMMP(mp1), SHORT2FROMMP(mp1) != 0, &where, &index))
            return MRFROMLONG(msg == MM_SETITEMATTR ? FALSE : 0);
        Menu *wm = menuOf(where);
        Item &it = wm->items[static_cast<size_t>(index)];
        if (msg == MM_QUERYITEMATTR)
            return MRFROMLONG(it.attr & SHORT1FROMMP(mp2));
        USHORT mask = SHORT1FROMMP(mp2), value = SHORT2FROMMP(mp2);
        // Only the bits in the mask change. Attributes 0x6000 with mask 0x2000 and value 0 become
        // 0x4000. Attributes play no part in the layout, so a repaint is enough.
        it.attr = static_cast<USHORT>((it.attr & ~mask) | (value & mask));
        WinInvalidateRect(where, nullptr, FALSE);
        return MRFROMLONG(TRUE);
    }
    case MM_ISITEMVALID: {
        HWND where;
        int index;
        if (!findItem(hwnd, SHORT1FROMMP(mp1), SHORT2FROMMP(mp1) != 0, &where, &index))
            return MRFROMLONG(FALSE);
        return MRFROMLONG(enabled(menuOf(where)->items[static_cast<size_t>(index)]));
    }
    case MM_SETITEMTEXT:
    case MM_QUERYITEMTEXT:
    case MM_QUERYITEMTEXTLENGTH: {
        HWND where;
        int index;
        if (!findItem(hwnd, SHORT1FROMMP(mp1), true, &where, &index))
            return MRFROMLONG(FALSE);
        Menu *wm = menuOf(where);
        Item &it = wm->items[static_cast<size_t>(index)];
        if (msg == MM_SETITEMTEXT) {
            auto text = static_cast<PCSZ>(PVOIDFROMMP(mp2));
            it.text = text != nullptr ? text : "";
            // Both widths go back to unmeasured, as the new text may place its tab elsewhere or
            // have none.
            it.labelWidth = it.accelWidth = -1;
            changed(where, wm);
            return MRFROMLONG(TRUE);
        }
        if (msg == MM_QUERYITEMTEXTLENGTH)
            return MRFROMLONG(static_cast<LONG>(it.text.size()));
        auto *buffer = static_cast<PCH>(PVOIDFROMMP(mp2));
        LONG max = SHORT2FROMMP(mp1);
        if (buffer == nullptr || max <= 0)
            return 0;
        // One byte is kept for the terminating zero. A text of 10 characters and a buffer of 6
        // give 5 characters and the zero, and the returned length is 5.
        LONG n = std::min<LONG>(static_cast<LONG>(it.text.size()), max - 1);
        std::memcpy(buffer, it.text.data(), static_cast<size_t>(n));
        buffer[n] = '\0';
        return MRFROMLONG(n);
    }
    case MM_SETITEMHANDLE: {
        HWND where;
        int index;
        if (!findItem(hwnd, SHORT1FROMMP(mp1), true, &where, &index))
            return MRFROMLONG(FALSE);
        menuOf(where)->items[static_cast<size_t>(index)].handle = LONGFROMMP(mp2);
        WinInvalidateRect(where, nullptr, FALSE);
        return MRFROMLONG(TRUE);
    }
    case MM_ITEMPOSITIONFROMID: {
        HWND where;
        int index;
        if (!findItem(hwnd, SHORT1FROMMP(mp1), SHORT2FROMMP(mp1) != 0, &where, &index))
            return MRFROMLONG(MIT_NONE);
        return MRFROMLONG(index);
    }
    case MM_ITEMIDFROMPOSITION: {
        // Read as signed, so a negative position is rejected instead of becoming a large one.
        LONG at = static_cast<SHORT>(SHORT1FROMMP(mp1));
        if (at < 0 || at >= static_cast<LONG>(m->items.size()))
            return MRFROMLONG(MIT_ERROR);
        return MRFROMLONG(m->items[static_cast<size_t>(at)].id);
    }
    case MM_QUERYITEMRECT: {
        HWND where;
        int index;
        auto *r = static_cast<PRECTL>(PVOIDFROMMP(mp2));
        if (r == nullptr ||
            !findItem(hwnd, SHORT1FROMMP(mp1), SHORT2FROMMP(mp1) != 0, &where, &index))
            return MRFROMLONG(FALSE);
        Menu *wm = menuOf(where);
        // Allows the rect to be asked for before the menu has been painted or shown for the first
        // time.
        ensureLayout(where, wm);
        *r = wm->items[static_cast<size_t>(index)].rect;
        return MRFROMLONG(TRUE);
    }
    case MM_SELECTITEM: {
        USHORT id = SHORT1FROMMP(mp1);
        // The id arrives as an unsigned short and is compared as signed to match the constant.
        // This form clears the selection of the menu addressed and does not look into submenus.
        if (static_cast<SHORT>(id) == MIT_NONE) {
            select(hwnd, m, -1);
            return MRFROMLONG(TRUE);
        }
        HWND where;
        int index;
        if (!findItem(hwnd, id, SHORT2FROMMP(mp1) != 0, &where, &index))
            return MRFROMLONG(FALSE);
        Menu *wm = menuOf(where);
        if (SHORT2FROMMP(mp2)) { // fDismiss: chosen, as by Enter
            choose(where, wm, index, false);
            return MRFROMLONG(TRUE);
        }
        select(where, wm, index);
        return MRFROMLONG(TRUE);
    }
    case MM_QUERYSELITEMID:
        return MRFROMLONG(m->selected >= 0 ? m->items[static_cast<size_t>(m->selected)].id
                                           : MIT_NONE);
    case MM_SETDEFAULTITEMID:
        m->defaultId = SHORT1FROMMP(mp1);
        return MRFROMLONG(TRUE);
    case MM_QUERYDEFAULTITEMID:
        return MRFROMLONG(static_cast<SHORT>(m->defaultId));
    case WM_QUERYWINDOWPARAMS:
        return queryWindowParams(hwnd, static_cast<PWNDPARAMS>(PVOIDFROMMP(mp1)));
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

} // namespace

void registerMenuClass(HAB hab) {
    // kClassWords reserves the window words in which menuProc keeps its pointer to the Menu, at
    // kStateWord.
    WinRegisterClass(hab, WC_MENU, menuProc, CS_PUBLIC | CS_SIZEREDRAW | CS_SAVEBITS, kClassWords);
}

// Gives the size the items need, whatever size the window has now. It lays the menu out anew on
// each call; the measured widths are reused, so this stays cheap.
bool menuSize(HWND hwnd, LONG *cx, LONG *cy) {
    if (!validMenu(hwnd))
        return false;
    Menu *m = menuOf(hwnd);
    layout(hwnd, m);
    *cx = m->cx;
    *cy = m->cy;
    return true;
}

bool menuInMenuMode(HWND hwnd) {
    return validMenu(hwnd) && menuOf(hwnd)->menuMode;
}

// Names the window that should still get a press that dismisses the menu, typically the control
// that popped it up. It stays set until replaced.
void setMenuAnchor(HWND menu, HWND anchor) {
    if (validMenu(menu))
        menuOf(menu)->anchor = anchor;
}

// Reading the answer clears it, so one dismissal is reported once. Starting menu mode clears it
// too.
bool menuDismissedOnAnchor(HWND menu) {
    if (!validMenu(menu))
        return false;
    bool was = menuOf(menu)->dismissedOnAnchor;
    menuOf(menu)->dismissedOnAnchor = false;
    return was;
}

} // namespace os2::controls

using namespace os2::controls;

extern "C" {

HWND APIENTRY WinCreateMenu(HWND hwndParent, PVOID lpmt) {
    uint32_t code = 0;
    // When fault injection is armed and picks this call, it fails with the given error code, or
    // with PMERR_INVALID_PARAMETERS if the code is 0, before anything is created.
    if (os2::fault::armed() && os2::fault::hit("WinCreateMenu", &code)) {
        os2::pm::setError(code ? code : PMERR_INVALID_PARAMETERS);
        return NULLHANDLE;
    }
    if (lpmt == nullptr) {
        os2::pm::setError(PMERR_INVALID_PARAMETERS);
        return NULLHANDLE;
    }
    // A frame gets its action bar; anything else a menu of its own, hidden, for WinPopupMenu.
    char name[16] = {};
    bool frame = hwndParent != NULLHANDLE && !isDesktop(hwndParent) &&
                 WinQueryClassName(hwndParent, sizeof name, name) > 0 &&
                 os2::pm::className(name) == os2::pm::className(WC_FRAME);
    if (frame) {
        // A frame has one action bar under FID_MENU, so an earlier one is destroyed first,
        // together with its submenus.
        if (HWND old = WinWindowFromID(hwndParent, FID_MENU))
            WinDestroyWindow(old);
        HWND menu = WinCreateWindow(hwndParent, WC_MENU, "", MS_ACTIONBAR | WS_VISIBLE, 0, 0, 0, 0,
                                    hwndParent, HWND_TOP, FID_MENU, lpmt, nullptr);
        // Lets the frame arrange itself around the new bar, which was created with no size.
        if (menu != NULLHANDLE)
            WinSendMsg(hwndParent, WM_UPDATEFRAME, MPFROMLONG(FCF_MENU), 0);
        return menu;
    }
    // The desktop and object windows are not taken as owners, so such a menu starts with none and
    // WinPopupMenu supplies it. A menu given as parent makes the new one its submenu, by way of
    // WM_CREATE.
    HWND owner = hwndParent != NULLHANDLE && !isDesktop(hwndParent) && hwndParent != HWND_OBJECT &&
                         hwndParent != WinQueryObjectWindow(HWND_DESKTOP)
                     ? hwndParent
                     : NULLHANDLE;
    return WinCreateWindow(HWND_DESKTOP, WC_MENU, "", 0, 0, 0, 0, 0, owner, HWND_TOP, 0, lpmt,
                           nullptr);
}

HWND APIENTRY WinLoadMenu(HWND hwndFrame, HMODULE hmod, ULONG idMenu) {
    const unsigned char *data = nullptr;
    ULONG size = 0;
    // Ten bytes is the smallest template header, and the length is read from it just below. A
    // shorter resource is reported as not found.
    if (!os2::pm::findResource(hmod, RT_MENU, idMenu, &data, &size) || size < 10) {
        os2::pm::setError(PMERR_RESOURCE_NOT_FOUND);
        return NULLHANDLE;
    }
    ULONG len = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<ULONG>(data[3]) << 24);
    // The length stated in the template must lie within the resource, because WinCreateMenu gets
    // no size and reads by that length.
    if (len > size) {
        os2::pm::setError(PMERR_INVALID_RESOURCE_FORMAT);
        return NULLHANDLE;
    }
    HWND menu = WinCreateMenu(hwndFrame, const_cast<unsigned char *>(data));
    // Only a menu without an id takes the resource's. A frame's action bar was created as FID_MENU
    // and has to keep that id for WinWindowFromID to find it.
    if (menu != NULLHANDLE && WinQueryWindowUShort(menu, QWS_ID) == 0)
        WinSetWindowUShort(menu, QWS_ID, static_cast<USHORT>(idMenu));
    return menu;
}

BOOL APIENTRY WinPopupMenu(HWND hwndParent, HWND hwndOwner, HWND hwndMenu, LONG x, LONG y,
                           LONG idItem, ULONG fs) {
    uint32_t code = 0;
    if (os2::fault::armed() && os2::fault::hit("WinPopupMenu", &code)) {
        os2::pm::setError(code ? code : PMERR_INVALID_PARAMETERS);
        return FALSE;
    }
    if (!validMenu(hwndMenu) || !os2::pm::ownedByCallingThread(hwndMenu) ||
        (hwndOwner != NULLHANDLE && !WinIsWindow(NULLHANDLE, hwndOwner)) ||
        (hwndParent != NULLHANDLE && !isDesktop(hwndParent) &&
         !WinIsWindow(NULLHANDLE, hwndParent))) {
        os2::pm::setError(PMERR_INVALID_HWND);
        return FALSE;
    }
    Menu *m = menuOf(hwndMenu);
    // A menu still up from an earlier call is taken down first, while its former owner is
    // recorded, so that owner gets the WM_MENUEND. It must also come before popup is set, which
    // ending the mode clears.
    if (m->menuMode)
        endMenuMode(hwndMenu, true);
    m->owner = hwndOwner;
    // A menu that was a submenu becomes a root here; otherwise its messages would go on to the
    // owner of its old parent.
    m->parentMenu = NULLHANDLE;
    m->popup = true;
    // Needed before placing, as both the menu's size and the item's rect enter the calculation.
    ensureLayout(hwndMenu, m);
    POINTL at{x, y};
    if (hwndParent != NULLHANDLE && !isDesktop(hwndParent))
        WinMapWindowPoints(hwndParent, HWND_DESKTOP, &at, 1);
    HWND where;
    int index = -1;
    bool haveItem = (fs & (PU_POSITIONONITEM | PU_SELECTITEM)) &&
                    findItem(hwndMenu, static_cast<USHORT>(idItem), false, &where, &index);
    LONG left = at.x, bottom = at.y;
    if (haveItem && (fs & PU_POSITIONONITEM)) {
        // The item lies under the point, so a release there chooses it.
        const RECTL &r = m->items[static_cast<size_t>(index)].rect;
        // With the point at (200, 300) and the item's rect at x 2 to 158 and y 31 to 53, the menu
        // goes to (194, 258). The item then covers y 289 to 311 on the screen, with the point at
        // its middle and 4 in from its left edge.
        left = at.x - r.xLeft - 4;
        bottom = at.y - (r.yBottom + r.yTop) / 2;
    }
    LONG sw = os2::pm::screenWidth(), sh = os2::pm::screenHeight();
    // The flags govern only the right and upper edges. The left and lower edges are held at 0 or
    // above in every case.
    if ((fs & PU_HCONSTRAIN) && left + m->cx > sw)
        left = std::max<LONG>(sw - m->cx, 0);
    if ((fs & PU_VCONSTRAIN) && bottom + m->cy > sh)
        bottom = std::max<LONG>(sh - m->cy, 0);
    left = std::max<LONG>(left, 0);
    bottom = std::max<LONG>(bottom, 0);
    if (!WinSetWindowPos(hwndMenu, HWND_TOP, left, bottom, m->cx, m->cy,
                         SWP_MOVE | SWP_SIZE | SWP_SHOW | SWP_ZORDER)) {
        m->popup = false;
        return FALSE;
    }
    startMenuMode(hwndMenu, m);
    // Set when the caller says a button is already down, so that its release chooses the item
    // under the pointer as in a drag. It follows startMenuMode because a menu mode ended before
    // would have cleared it.
    m->pointerHeld = (fs & (PU_MOUSEBUTTON1DOWN | PU_MOUSEBUTTON2DOWN | PU_MOUSEBUTTON3DOWN)) != 0;
    // Reset directly so that select() below sees a change and tells the owner, even if the same
    // item was selected before. This way WM_MENUSELECT also comes after WM_INITMENU.
    m->selected = -1;
    if (haveItem)
        select(hwndMenu, m, index);
    WinInvalidateRect(hwndMenu, nullptr, FALSE);
    return TRUE;
}

} // extern "C"
