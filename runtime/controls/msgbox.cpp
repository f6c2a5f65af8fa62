// WinMessageBox: a real dialog (a frame with a title bar and dialog border, the text word-wrapped
// in a static, an optional system icon and the push buttons the style asks for), modal for the
// calling thread through a loop of its own that dispatches everything the thread gets. And
// WinDismissDlg, which ends such a loop.
//
// Keys: Enter and Space press the focused button (Enter the default one when the focus is
// elsewhere); Tab and the arrows move between the buttons; a button's mnemonic presses it. Esc,
// the system menu's double click, Alt+F4 and WM_CLOSE answer MBID_CANCEL where there is a Cancel
// button and, in a box with a single button (OK, Enter or Cancel), that button's answer, as
// OS/2's OK-only box does; a box with neither (Yes/No, Abort/Retry/Ignore) ignores them.
// A WM_QUIT that arrives meanwhile ends the box the same way (MBID_ERROR where Esc would do
// nothing) and is posted again for the program's own loop.
#include "controls.h"

#include "core/fault.h"
#include "core/journal.h"
#include "pm/pm.h"
#include "wire.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace os2::controls {
namespace {

constexpr ULONG kTextId = 0x0100, kIconId = 0x0101;
// Spacing of the box's parts, in pixels.
constexpr LONG kMargin = 12, kGap = 10, kButtonSpacing = 8;

struct Choice {
    USHORT id;
    const char *text;
};

struct Dialog {
    HWND hwnd = NULLHANDLE;
    std::atomic<bool> done{false};
    std::atomic<ULONG> result{MBID_ERROR};
    PFNWP next = nullptr; // the frame's own procedure
    ULONG style = 0;
    HWND owner = NULLHANDLE;
    std::vector<HWND> buttons; // in tab order
    std::vector<Choice> choices;
    size_t defaultButton = 0;
    ULONG escape = 0; // what Esc and Close answer; 0: they do nothing
};

class Dialogs {
  public:
    void add(Dialog *d) {
        std::lock_guard<std::mutex> guard(lock_);
        byHandle_[d->hwnd] = d;
    }
    void remove(HWND hwnd) {
        std::lock_guard<std::mutex> guard(lock_);
        byHandle_.erase(hwnd);
    }
    // Runs fn on the dialog under the lock, so no other thread can end it meanwhile.
    template <class Fn> bool with(HWND hwnd, Fn fn) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = byHandle_.find(hwnd);
        if (it == byHandle_.end())
            return false;
        fn(*it->second);
        return true;
    }
    Dialog *find(HWND hwnd) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = byHandle_.find(hwnd);
        return it == byHandle_.end() ? nullptr : it->second;
    }

  private:
    std::mutex lock_;
    std::map<HWND, Dialog *> byHandle_;
};

Dialogs &dialogs() {
    static Dialogs *d = new Dialogs;
    return *d;
}

bool buttonsFor(ULONG style, std::vector<Choice> *out) {
    static const Choice ok{MBID_OK, "OK"}, cancel{MBID_CANCEL, "Cancel"},
        abort{MBID_ABORT, "~Abort"}, retry{MBID_RETRY, "~Retry"}, ignore{MBID_IGNORE, "~Ignore"},
        yes{MBID_YES, "~Yes"}, no{MBID_NO, "~No"}, enter{MBID_ENTER, "Enter"},
        help{MBID_HELP, "Help"};
    switch (style & 0x000F) {
    case MB_OK:
        *out = {ok};
        break;
    case MB_OKCANCEL:
        *out = {ok, cancel};
        break;
    case MB_RETRYCANCEL:
        *out = {retry, cancel};
        break;
    case MB_ABORTRETRYIGNORE:
        *out = {abort, retry, ignore};
        break;
    case MB_YESNO:
        *out = {yes, no};
        break;
    case MB_YESNOCANCEL:
        *out = {yes, no, cancel};
        break;
    case MB_CANCEL:
        *out = {cancel};
        break;
    case MB_ENTER:
        *out = {enter};
        break;
    case MB_ENTERCANCEL:
        *out = {enter, cancel};
        break;
    default:
        return false;
    }
    if (style & MB_HELP)
        out->push_back(help);
    return true;
}

// The system icon of an MB_ICON* style: 0 for none, -1 for a style OS/2 does not have.
LONG iconFor(ULONG style) {
    switch (style & 0x00F0) {
    case MB_NOICON:
        return 0;
    case MB_ICONQUESTION:
        return SPTR_ICONQUESTION;
    case MB_ICONEXCLAMATION:
        return SPTR_ICONWARNING;
    case MB_ICONASTERISK:
        return SPTR_ICONINFORMATION;
    case MB_ICONHAND:
        return SPTR_ICONERROR;
    default:
        return -1;
    }
}

ULONG escapeAnswer(const std::vector<Choice> &choices) {
    std::vector<USHORT> answers;
    for (const Choice &s : choices)
        if (s.id != MBID_HELP)
            answers.push_back(s.id);
    if (std::find(answers.begin(), answers.end(), MBID_CANCEL) != answers.end())
        return MBID_CANCEL;
    return answers.size() == 1 ? answers.front() : 0;
}

char mnemonicOf(const char *text) {
    const char *t = std::strchr(text, '~');
    return t != nullptr && t[1] != '\0'
               ? static_cast<char>(std::toupper(static_cast<unsigned char>(t[1])))
               : 0;
}

void dismiss(Dialog &d, ULONG id) {
    if (id == MBID_HELP) {
        // Help keeps the box up and asks the owner, which knows what the box is about.
        if (d.owner != NULLHANDLE)
            WinSendMsg(d.owner, WM_HELP, MPFROMSHORT(MBID_HELP),
                       MPFROM2SHORT(CMDSRC_PUSHBUTTON, FALSE));
        return;
    }
    WinDismissDlg(d.hwnd, id);
}

size_t focusedButton(const Dialog &d) {
    HWND focus = WinQueryFocus(HWND_DESKTOP);
    for (size_t i = 0; i < d.buttons.size(); ++i)
        if (d.buttons[i] == focus)
            return i;
    return d.buttons.size();
}

void moveFocus(Dialog &d, int delta) {
    size_t n = d.buttons.size();
    if (n == 0)
        return;
    size_t at = focusedButton(d);
    if (at == n)
        at = d.defaultButton;
    int count = static_cast<int>(n);
    size_t next = static_cast<size_t>((static_cast<int>(at) + delta + count) % count);
    // The default emphasis goes with the focus, as between push buttons in an OS/2 dialog.
    if (d.choices[next].id != MBID_HELP && next != d.defaultButton) {
        WinSendMsg(d.buttons[d.defaultButton], BM_SETDEFAULT, MPFROMSHORT(FALSE), 0);
        WinSendMsg(d.buttons[next], BM_SETDEFAULT, MPFROMSHORT(TRUE), 0);
        d.defaultButton = next;
    }
    WinSetFocus(HWND_DESKTOP, d.buttons[next]);
}

// Keys the focused button leaves to its owner, the box.
bool key(Dialog &d, MPARAM mp1, MPARAM mp2) {
    USHORT fs = SHORT1FROMMP(mp1), ch = SHORT1FROMMP(mp2), vk = SHORT2FROMMP(mp2);
    if (fs & KC_KEYUP)
        return true;
    if (fs & KC_VIRTUALKEY) {
        switch (vk) {
        case VK_ESC:
            if (d.escape != 0)
                dismiss(d, d.escape);
            return true;
        case VK_NEWLINE:
        case VK_ENTER: {
            size_t at = focusedButton(d);
            size_t which = at < d.buttons.size() ? at : d.defaultButton;
            if (which < d.choices.size())
                dismiss(d, d.choices[which].id);
            return true;
        }
        case VK_TAB:
        case VK_RIGHT:
        case VK_DOWN:
            moveFocus(d, 1);
            return true;
        case VK_BACKTAB:
        case VK_LEFT:
        case VK_UP:
            moveFocus(d, -1);
            return true;
        default:
            break;
        }
    }
    if ((fs & KC_CHAR) && ch > ' ' && ch < 0x100 && !(fs & (KC_CTRL | KC_ALT))) {
        char c = static_cast<char>(std::toupper(ch));
        for (const Choice &s : d.choices)
            if (mnemonicOf(s.text) == c) {
                dismiss(d, s.id);
                return true;
            }
    }
    return false;
}

MRESULT EXPENTRY msgBoxProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    Dialog *d = dialogs().find(hwnd);
    PFNWP next = d != nullptr && d->next != nullptr ? d->next : frameProcedure();
    if (d == nullptr)
        return next(hwnd, msg, mp1, mp2);
    switch (msg) {
    case WM_COMMAND: {
        USHORT id = SHORT1FROMMP(mp1);
        bool known = std::any_of(d->choices.begin(), d->choices.end(),
                                 [id](const Choice &s) { return s.id == id; });
        if (known)
            dismiss(*d, id);
        else if (id == DID_CANCEL && d->escape != 0)
            dismiss(*d, d->escape);
        return 0;
    }
    case WM_CLOSE:
        if (d->escape != 0)
            dismiss(*d, d->escape);
        return 0;
    case WM_CHAR:
        return MRFROMLONG(key(*d, mp1, mp2));
    case WM_TRACKFRAME:
        if (!(d->style & MB_MOVEABLE))
            return MRFROMLONG(FALSE);
        return next(hwnd, msg, mp1, mp2);
    case WM_SYSCOMMAND:
        switch (SHORT1FROMMP(mp1)) {
        case SC_MOVE:
            return (d->style & MB_MOVEABLE) ? next(hwnd, msg, mp1, mp2) : 0;
        case SC_SIZE:
        case SC_MINIMIZE:
        case SC_MAXIMIZE:
        case SC_HIDE:
            return 0; // a message box is neither sized nor put away
        default:
            return next(hwnd, msg, mp1, mp2);
        }
    case WM_HELP:
        if (d->owner != NULLHANDLE)
            return WinSendMsg(d->owner, msg, mp1, mp2);
        return 0;
    case WM_DESTROY:
        // Destroyed before an answer: the loop ends with MBID_ERROR.
        d->done = true;
        return next(hwnd, msg, mp1, mp2);
    default:
        return next(hwnd, msg, mp1, mp2);
    }
}

HWND topLevelOf(HWND hwnd) {
    for (int depth = 0; depth < 64; ++depth) {
        HWND parent = WinQueryWindow(hwnd, QW_PARENT);
        if (parent == NULLHANDLE || isDesktop(parent) ||
            parent == WinQueryObjectWindow(HWND_DESKTOP))
            return hwnd;
        hwnd = parent;
    }
    return hwnd;
}

struct Layout {
    LONG cx = 0, cy = 0;
    RECTL text{}, icon{};
    std::vector<RECTL> buttons;
};

// Chooses the box's size from its text, as OS/2 does: each paragraph on one line where that
// stays within three fifths of the screen's width, wrapped otherwise; wider (up to nine tenths)
// only when the text would otherwise be taller than three fifths of the screen.
Layout layout(HPS hps, const std::string &text, const std::string &caption,
              const std::vector<Choice> &choices, bool icon) {
    Layout l;
    LONG sw = os2::pm::screenWidth(), sh = os2::pm::screenHeight();
    LONG bx = WinQuerySysValue(HWND_DESKTOP, SV_CXDLGFRAME);
    LONG by = WinQuerySysValue(HWND_DESKTOP, SV_CYDLGFRAME);
    LONG title = WinQuerySysValue(HWND_DESKTOP, SV_CYTITLEBAR);
    LONG iconW = icon ? WinQuerySysValue(HWND_DESKTOP, SV_CXICON) : 0;
    LONG iconH = icon ? WinQuerySysValue(HWND_DESKTOP, SV_CYICON) : 0;
    LONG iconBlock = icon ? iconW + kGap : 0;
    LONG lh = std::max<LONG>(lineHeight(hps), 1);

    LONG widest = 0;
    for (const TextLine &p : layoutText(hps, text, 0x7fff, false))
        widest = std::max(widest, textWidth(hps, std::string_view(text).substr(p.start, p.length)));
    auto fit = [&](LONG limit) {
        LONG w = std::clamp<LONG>(widest, 1, std::max<LONG>(limit - iconBlock, 1));
        return std::pair<LONG, LONG>(w,
                                     static_cast<LONG>(layoutText(hps, text, w, true).size()) * lh);
    };
    LONG chrome = 2 * bx + 2 * kMargin;
    auto [textW, textH] = fit(sw * 3 / 5 - chrome);
    if (textH > sh * 3 / 5)
        std::tie(textW, textH) = fit(sw * 9 / 10 - chrome);

    LONG buttonW = 0;
    for (const Choice &s : choices)
        buttonW = std::max(buttonW, textWidth(hps, s.text) + 24);
    buttonW = std::max<LONG>(buttonW, 64);
    LONG buttonH = lh + 12;
    LONG n = static_cast<LONG>(choices.size());
    LONG rowW = n * buttonW + (n - 1) * kButtonSpacing;
    LONG captionW = textWidth(hps, caption) + 3 * title;

    LONG contentW = std::max({iconBlock + textW, rowW, captionW});
    contentW = std::min(contentW, sw - chrome);
    LONG bodyH = std::max(textH, iconH);
    l.cx = contentW + chrome;
    l.cy = std::min(2 * by + title + 3 * kMargin + bodyH + buttonH, sh);
    // A text taller than the screen is cut at the bottom of its space; the journal keeps it all.
    bodyH = std::max<LONG>(l.cy - (2 * by + title + 3 * kMargin + buttonH), lh);

    LONG top = l.cy - by - title - kMargin;
    LONG left = bx + kMargin + (contentW - std::min(contentW, iconBlock + textW)) / 2;
    if (icon)
        l.icon = RECTL{left, top - iconH, left + iconW, top};
    LONG textTop = top - std::max<LONG>((bodyH - textH) / 2, 0);
    l.text = RECTL{left + iconBlock, std::max(textTop - textH, top - bodyH),
                   std::min(left + iconBlock + textW, l.cx - bx - kMargin), textTop};
    LONG x = bx + kMargin + (contentW - rowW) / 2;
    for (LONG i = 0; i < n; ++i) {
        l.buttons.push_back(RECTL{x, by + kMargin, x + buttonW, by + kMargin + buttonH});
        x += buttonW + kButtonSpacing;
    }
    return l;
}

HWND makeChild(HWND box, PCSZ cls, const char *text, ULONG style, const RECTL &r, ULONG id) {
    return WinCreateWindow(box, cls, text, style | WS_VISIBLE, r.xLeft, r.yBottom,
                           r.xRight - r.xLeft, r.yTop - r.yBottom, box, HWND_TOP, id, nullptr,
                           nullptr);
}

// Builds the box's parts and puts them in place; false (error set) when one cannot be made.
bool build(Dialog &d, const std::string &text, const std::string &caption, LONG sysIcon,
           Layout *out) {
    HPS hps = WinGetPS(d.hwnd);
    if (hps == NULLHANDLE)
        return false;
    Layout l = layout(hps, text, caption, d.choices, sysIcon != 0);
    WinReleasePS(hps);
    if (!makeChild(d.hwnd, WC_STATIC, text.c_str(), SS_TEXT | DT_LEFT | DT_TOP | DT_WORDBREAK,
                   l.text, kTextId))
        return false;
    if (sysIcon != 0) {
        HWND icon = makeChild(d.hwnd, WC_STATIC, "", SS_ICON, l.icon, kIconId);
        if (icon == NULLHANDLE)
            return false;
        WinSendMsg(icon, SM_SETHANDLE, MPFROMLONG(WinQuerySysPointer(HWND_DESKTOP, sysIcon, FALSE)),
                   0);
    }
    for (size_t i = 0; i < d.choices.size(); ++i) {
        const Choice &s = d.choices[i];
        ULONG style = BS_PUSHBUTTON | WS_TABSTOP | (i == 0 ? WS_GROUP : 0) |
                      (i == d.defaultButton ? BS_DEFAULT : 0) |
                      (s.id == MBID_HELP ? BS_HELP | BS_NOPOINTERFOCUS : 0);
        HWND b = makeChild(d.hwnd, WC_BUTTON, s.text, style, l.buttons[i], s.id);
        if (b == NULLHANDLE)
            return false;
        d.buttons.push_back(b);
    }
    *out = l;
    return true;
}

ULONG run(Dialog &d, HAB hab) {
    QMSG q;
    while (!d.done) {
        if (!WinGetMsg(hab, &q, NULLHANDLE, 0, 0)) {
            WinPostMsg(NULLHANDLE, WM_QUIT, 0, 0);
            return d.escape != 0 ? d.escape : MBID_ERROR;
        }
        WinDispatchMsg(hab, &q);
    }
    return d.result;
}

} // namespace
} // namespace os2::controls

using namespace os2::controls;

extern "C" {

ULONG APIENTRY WinMessageBox(HWND hwndParent, HWND hwndOwner, PCSZ pszText, PCSZ pszCaption,
                             ULONG idWindow, ULONG flStyle) {
    uint32_t code = 0;
    if (os2::fault::armed() && os2::fault::hit("WinMessageBox", &code)) {
        os2::pm::setError(code ? code : PMERR_INVALID_PARAMETERS);
        return MBID_ERROR;
    }
    if (!os2::pm::hasQueue()) {
        os2::pm::setError(PMERR_NO_MSG_QUEUE);
        return MBID_ERROR;
    }
    Dialog d;
    LONG sysIcon = iconFor(flStyle);
    if (!buttonsFor(flStyle, &d.choices) || sysIcon < 0) {
        os2::pm::setError(PMERR_INVALID_FLAG);
        return MBID_ERROR;
    }
    HWND parent = hwndParent == NULLHANDLE ? HWND_DESKTOP : hwndParent;
    HWND owner = hwndOwner == NULLHANDLE || isDesktop(hwndOwner) ? NULLHANDLE : hwndOwner;
    HAB hab = os2::pm::currentHab();
    if ((!isDesktop(parent) && !WinIsWindow(hab, parent)) ||
        (owner != NULLHANDLE && !WinIsWindow(hab, owner))) {
        os2::pm::setError(PMERR_INVALID_HWND);
        return MBID_ERROR;
    }
    std::string text = pszText != nullptr ? pszText : "";
    std::string caption = pszCaption != nullptr ? pszCaption : "Error";
    d.style = flStyle;
    d.owner = owner;
    d.escape = escapeAnswer(d.choices);
    size_t answers = d.choices.size() - ((flStyle & MB_HELP) ? 1 : 0);
    d.defaultButton = std::min<size_t>((flStyle >> 8) & 0x3, answers - 1);

    HWND savedFocus = WinQueryFocus(HWND_DESKTOP);
    HWND savedActive = WinQueryActiveWindow(HWND_DESKTOP);
    FRAMECDATA fcd{};
    fcd.cb = sizeof fcd;
    fcd.flCreateFlags = FCF_TITLEBAR | FCF_SYSMENU | FCF_DLGBORDER;
    ULONG frameStyle =
        FS_DLGBORDER | WS_CLIPSIBLINGS | ((flStyle & MB_SYSTEMMODAL) ? FS_SYSMODAL : 0);
    d.hwnd = WinCreateWindow(parent, WC_FRAME, caption.c_str(), frameStyle, 0, 0, 0, 0, owner,
                             HWND_TOP, idWindow, &fcd, nullptr);
    if (d.hwnd == NULLHANDLE)
        return MBID_ERROR;
    dialogs().add(&d);
    d.next = WinSubclassWindow(d.hwnd, msgBoxProc);
    Layout l;
    if (d.next == nullptr || !build(d, text, caption, sysIcon, &l)) {
        ERRORID e = WinGetLastError(hab);
        dialogs().remove(d.hwnd);
        WinDestroyWindow(d.hwnd);
        os2::pm::setError(e != 0 ? e : PMERR_INVALID_PARAMETERS);
        return MBID_ERROR;
    }

    // Modal for the application: the owner's window takes no input while the box is up.
    HWND disabled = NULLHANDLE;
    if (owner != NULLHANDLE && !(flStyle & MB_NONMODAL)) {
        HWND top = topLevelOf(owner);
        if (WinIsWindowEnabled(top) && WinEnableWindow(top, FALSE))
            disabled = top;
    }
    RECTL area{0, 0, os2::pm::screenWidth(), os2::pm::screenHeight()};
    if (!isDesktop(parent))
        WinQueryWindowRect(parent, &area);
    LONG x = area.xLeft + (area.xRight - area.xLeft - l.cx) / 2;
    LONG y = area.yBottom + (area.yTop - area.yBottom - l.cy) / 2;
    WinSetWindowPos(d.hwnd, HWND_TOP, x, y, l.cx, l.cy,
                    SWP_SIZE | SWP_MOVE | SWP_ZORDER | SWP_SHOW | SWP_ACTIVATE);
    WinSetFocus(HWND_DESKTOP, d.buttons[d.defaultButton]);
    os2::journal::add(os2wire::kJournalMsgBoxShown, d.hwnd, 0, caption.c_str(), text.c_str());

    ULONG result = run(d, hab);

    os2::journal::add(os2wire::kJournalMsgBoxClosed, d.hwnd, result, caption.c_str(), text.c_str());
    if (disabled != NULLHANDLE)
        WinEnableWindow(disabled, TRUE);
    WinShowWindow(d.hwnd, FALSE);
    if (savedFocus != NULLHANDLE && WinIsWindow(hab, savedFocus))
        WinSetFocus(HWND_DESKTOP, savedFocus);
    else if (savedActive != NULLHANDLE && WinIsWindow(hab, savedActive))
        WinSetActiveWindow(HWND_DESKTOP, savedActive);
    dialogs().remove(d.hwnd);
    WinDestroyWindow(d.hwnd);
    return result;
}

BOOL APIENTRY WinDismissDlg(HWND hwndDlg, ULONG usResult) {
    bool modal = dialogs().with(hwndDlg, [usResult](Dialog &d) {
        d.result = usResult;
        d.done = true;
    });
    if (modal) {
        // Wakes the dialog's loop when it waits on another thread.
        if (!os2::pm::ownedByCallingThread(hwndDlg))
            WinPostMsg(hwndDlg, WM_NULL, 0, 0);
        return TRUE;
    }
    if (!WinIsWindow(NULLHANDLE, hwndDlg)) {
        os2::pm::setError(PMERR_INVALID_HWND);
        return FALSE;
    }
    // A dialog without a loop of its own is only hidden, as OS/2 does with a modeless one.
    return WinShowWindow(hwndDlg, FALSE);
}

} // extern "C"
