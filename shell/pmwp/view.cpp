#include "view.h"

#include "model.h"

#include "core/fault.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace wps {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;
std::recursive_mutex &lock() {
    return Registry::instance().lock();
}

const char kViewClass[] = "wpFolder window";
constexpr ULONG kRefreshTimer = 1;
constexpr ULONG kRefreshMillis = 2000;

std::mutex gViewsLock;
std::set<FolderView *> *gViews = new std::set<FolderView *>;
// The frames views subclassed, with the procedure each replaced.
std::map<HWND, PFNWP> *gFrameProcs = new std::map<HWND, PFNWP>;

bool visible(WPObject *obj) {
    return (effectiveStyle(obj) & OBJSTYLE_NOTVISIBLE) == 0;
}

PRECORDCORE recordIn(WPObject *obj, const FolderView *view) {
    Guard g(lock());
    for (const ViewRecord &r : objectData(obj)->records)
        if (r.view == view)
            return r.record;
    return nullptr;
}

std::vector<FolderView *> viewsOf(WPObject *folder) {
    Guard g(lock());
    if (folder == nullptr || !isFolder(folder) || !Registry::instance().live(folder))
        return {};
    return folderData(folder)->views;
}

// Change notification for the directories of open views: one inotify descriptor for the shell,
// read by a thread of its own that posts kRefreshMessage to every view of a changed directory.
// A view is told once until it has handled the message, however many changes come meanwhile.
class DirectoryWatch {
  public:
    static DirectoryWatch &instance() {
        static DirectoryWatch *watch = new DirectoryWatch; // lives as long as its thread
        return *watch;
    }

    // False (the reason logged) when the directory cannot be followed.
    bool watch(HWND view, const std::string &dir) {
        std::lock_guard<std::mutex> guard(lock_);
        if (!start())
            return false;
        int wd = ::inotify_add_watch(fd_, dir.c_str(),
                                     IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
        if (wd < 0) {
            log("%s cannot be followed: %s", dir.c_str(), std::strerror(errno));
            return false;
        }
        views_[wd].insert(view);
        watchOf_[view] = wd;
        return true;
    }

    void unwatch(HWND view) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = watchOf_.find(view);
        if (it == watchOf_.end())
            return;
        int wd = it->second;
        watchOf_.erase(it);
        told_.erase(view);
        auto &views = views_[wd];
        views.erase(view);
        if (views.empty()) {
            views_.erase(wd);
            ::inotify_rm_watch(fd_, wd);
        }
    }

    // The view has taken the change it was told of: the next one tells it again.
    void handled(HWND view) {
        std::lock_guard<std::mutex> guard(lock_);
        told_.erase(view);
    }

  private:
    bool start() {
        if (fd_ >= 0)
            return true;
        if (failed_)
            return false;
        uint32_t code = 0;
        if (os2::fault::enabled() && os2::fault::hit("inotify_init1", &code)) {
            errno = code != 0 ? static_cast<int>(code) : ENOSYS;
            fd_ = -1;
        } else {
            fd_ = ::inotify_init1(IN_CLOEXEC);
        }
        if (fd_ < 0) {
            log("no change notification (%s): folders are read every two seconds",
                std::strerror(errno));
            failed_ = true;
            return false;
        }
        std::thread([this] { run(); }).detach();
        return true;
    }

    void run() {
        WinInitialize(0); // the posts go through this thread's own connection
        alignas(inotify_event) char buffer[16 * 1024];
        for (;;) {
            uint32_t code = 0;
            ssize_t n;
            if (os2::fault::enabled() && os2::fault::hit("inotify_read", &code)) {
                errno = code != 0 ? static_cast<int>(code) : EIO;
                n = -1;
            } else {
                n = ::read(fd_, buffer, sizeof buffer);
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                log("change notification ended (%s): folders are read every two seconds",
                    n < 0 ? std::strerror(errno) : "no data");
                giveUp();
                return;
            }
            std::vector<HWND> tell;
            {
                std::lock_guard<std::mutex> guard(lock_);
                for (char *p = buffer; p < buffer + n;) {
                    auto *ev = reinterpret_cast<inotify_event *>(p);
                    p += sizeof(inotify_event) + ev->len;
                    // An overflow loses events: every view reads its directory again.
                    if (ev->mask & IN_Q_OVERFLOW) {
                        for (auto &[view, wd] : watchOf_)
                            if (told_.insert(view).second)
                                tell.push_back(view);
                        continue;
                    }
                    auto it = views_.find(ev->wd);
                    if (it == views_.end())
                        continue;
                    for (HWND view : it->second)
                        if (told_.insert(view).second)
                            tell.push_back(view);
                }
            }
            for (HWND view : tell)
                if (!WinPostMsg(view, FolderView::kRefreshMessage, 0, 0))
                    handled(view); // the view is gone or its queue full: tell it next time
        }
    }

    // The descriptor is lost: every view is told to read its directory on its timer from now on.
    void giveUp() {
        std::vector<HWND> views;
        {
            std::lock_guard<std::mutex> guard(lock_);
            failed_ = true;
            for (auto &[view, wd] : watchOf_)
                views.push_back(view);
            watchOf_.clear();
            views_.clear();
            told_.clear();
            ::close(fd_);
            fd_ = -1;
        }
        for (HWND view : views)
            WinPostMsg(view, FolderView::kRefreshMessage, MPFROMLONG(1), 0);
    }

    std::mutex lock_;
    int fd_ = -1;
    bool failed_ = false;
    std::map<int, std::set<HWND>> views_;
    std::map<HWND, int> watchOf_;
    std::set<HWND> told_;
};

SIZEL iconSize() {
    return SIZEL{WinQuerySysValue(HWND_DESKTOP, SV_CXICON),
                 WinQuerySysValue(HWND_DESKTOP, SV_CYICON)};
}

// The grid free cells are taken from: the container's own arrangement (a margin of 8 pels, cells
// twice the icon's width 4 pels apart), with rows tall enough for an icon and two lines of text.
constexpr LONG kMargin = 8, kGapX = 4, kRowText = 40;

} // namespace

FolderView *FolderView::open(WPObject *folder, const RECTL &rect, bool bottom) {
    static std::once_flag registered;
    std::call_once(registered, [] {
        WinRegisterClass(WinInitialize(0), kViewClass, proc, CS_SIZEREDRAW | CS_CLIPCHILDREN,
                         sizeof(PVOID));
    });
    LONG cx = rect.xRight - rect.xLeft, cy = rect.yTop - rect.yBottom;
    auto *view = new FolderView(folder);
    view->hwnd_ = WinCreateWindow(HWND_DESKTOP, kViewClass, _wpQueryTitle(folder),
                                  WS_VISIBLE | WS_CLIPCHILDREN, rect.xLeft, rect.yBottom, cx, cy,
                                  NULLHANDLE, bottom ? HWND_BOTTOM : HWND_TOP, 0, nullptr, nullptr);
    if (view->hwnd_ == NULLHANDLE) {
        log("the view of %s cannot be made (window error %#lx)", _wpQueryTitle(folder),
            static_cast<unsigned long>(WinGetLastError(0)));
        delete view;
        return nullptr;
    }
    WinSetWindowPtr(view->hwnd_, QWL_USER, view);
    // The desktop shows the system's desktop colour behind its objects.
    struct {
        ULONG cb;
        ULONG id;
        ULONG cbValue;
        LONG rgb;
    } background{3 * sizeof(ULONG), PP_BACKGROUNDCOLOR, sizeof(LONG), 0x6E8CAA};
    view->cnr_ = WinCreateWindow(
        view->hwnd_, WC_CONTAINER, "", WS_VISIBLE | CCS_MINIRECORDCORE | CCS_EXTENDSEL, 0, 0, cx,
        cy, view->hwnd_, HWND_TOP, FID_CLIENT, nullptr, bottom ? &background : nullptr);
    if (view->cnr_ == NULLHANDLE || !view->finishOpen("view")) {
        log("the container of the view of %s cannot be made", _wpQueryTitle(folder));
        WinDestroyWindow(view->hwnd_);
        delete view;
        return nullptr;
    }
    return view;
}

FolderView *FolderView::openWindow(WPObject *folder) {
    for (FolderView *v : viewsOf(folder)) {
        if (!v->framed())
            continue;
        // Minimized or behind others: it comes back, in front, as the active window.
        WinSetWindowPos(v->hwnd_, HWND_TOP, 0, 0, 0, 0,
                        SWP_SHOW | SWP_RESTORE | SWP_ZORDER | SWP_ACTIVATE);
        return v;
    }
    static int cascade = 0;
    ULONG fcf = FCF_TITLEBAR | FCF_SYSMENU | FCF_SIZEBORDER | FCF_MINMAX | FCF_TASKLIST;
    HWND cnr = NULLHANDLE;
    HWND frame =
        WinCreateStdWindow(HWND_DESKTOP, 0, &fcf, WC_CONTAINER, _wpQueryTitle(folder),
                           WS_VISIBLE | CCS_MINIRECORDCORE | CCS_EXTENDSEL, NULLHANDLE, 0, &cnr);
    if (frame == NULLHANDLE || cnr == NULLHANDLE) {
        log("the window of %s cannot be made (window error %#lx)", _wpQueryTitle(folder),
            static_cast<unsigned long>(WinGetLastError(0)));
        if (frame != NULLHANDLE)
            WinDestroyWindow(frame);
        return nullptr;
    }
    auto *view = new FolderView(folder);
    view->hwnd_ = frame;
    view->cnr_ = cnr;
    WinSetWindowPtr(frame, QWL_USER, view);
    view->oldProc_ = WinSubclassWindow(frame, proc);
    if (view->oldProc_ != nullptr) {
        std::lock_guard<std::mutex> guard(gViewsLock);
        (*gFrameProcs)[frame] = view->oldProc_;
    }
    LONG cxScreen = WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN);
    LONG cyScreen = WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN);
    LONG cx = std::min<LONG>(440, cxScreen), cy = std::min<LONG>(300, cyScreen);
    LONG step = 24 * (cascade++ % 8);
    LONG x = std::min(40 + step, cxScreen - cx), y = std::max<LONG>(cyScreen - 80 - cy - step, 0);
    WinSetWindowPos(frame, HWND_TOP, x, y, cx, cy, SWP_MOVE | SWP_SIZE);
    if (view->oldProc_ == nullptr || !view->finishOpen("window")) {
        log("the window of %s cannot be set up", _wpQueryTitle(folder));
        WinSetWindowPtr(frame, QWL_USER, nullptr);
        WinDestroyWindow(frame);
        delete view;
        return nullptr;
    }
    WinSetWindowPos(frame, HWND_TOP, 0, 0, 0, 0, SWP_SHOW | SWP_ZORDER | SWP_ACTIVATE);
    WinSetFocus(HWND_DESKTOP, cnr);
    return view;
}

// The container in icon view, the folder's objects in it, and something to follow the directory.
bool FolderView::finishOpen(const char *what) {
    CNRINFO info{};
    info.cb = sizeof info;
    info.flWindowAttr = CV_ICON;
    if (!WinSendMsg(cnr_, CM_SETCNRINFO, MPFROMP(&info), MPFROMLONG(CMA_FLWINDOWATTR)))
        return false;
    // What the directory holds now; from here on the view follows it.
    if (!_wpPopulate(folder_, 0, nullptr, FALSE))
        log("the view of %s shows what the shell knew of it", _wpQueryTitle(folder_));
    {
        std::lock_guard<std::mutex> guard(gViewsLock);
        gViews->insert(this);
    }
    std::vector<WPObject *> content;
    {
        Guard g(lock());
        folderData(folder_)->views.push_back(this);
        content = folderData(folder_)->content;
    }
    // The objects without a place of their own are arranged as the container arranges; those the
    // user placed go where they were left.
    std::vector<WPObject *> placed;
    opening_ = true;
    for (WPObject *obj : content) {
        if (!Registry::instance().live(obj) || !visible(obj))
            continue;
        bool has;
        {
            Guard g(lock());
            has = objectData(obj)->hasPosition;
        }
        if (has)
            placed.push_back(obj);
        else
            insert(obj);
    }
    WinSendMsg(cnr_, CM_ARRANGE, 0, 0);
    opening_ = false;
    for (WPObject *obj : placed)
        insert(obj);
    std::string dir = hostPath(folder_);
    watched_ = !dir.empty() && DirectoryWatch::instance().watch(hwnd_, dir);
    if (!watched_)
        WinStartTimer(WinQueryAnchorBlock(hwnd_), hwnd_, kRefreshTimer, kRefreshMillis);
    log("%s of %s opened (%s)", what, _wpQueryTitle(folder_),
        watched_ ? "following its directory" : "reading it every two seconds");
    return true;
}

void FolderView::close() {
    if (menu_ != NULLHANDLE)
        WinDestroyWindow(menu_);
    if (watched_)
        DirectoryWatch::instance().unwatch(hwnd_);
    else
        WinStopTimer(WinQueryAnchorBlock(hwnd_), hwnd_, kRefreshTimer);
    {
        std::lock_guard<std::mutex> guard(gViewsLock);
        gViews->erase(this);
    }
    std::vector<WPObject *> shown;
    {
        Guard g(lock());
        auto &views = folderData(folder_)->views;
        views.erase(std::remove(views.begin(), views.end(), this), views.end());
        shown = folderData(folder_)->content;
    }
    for (WPObject *obj : shown)
        if (Registry::instance().live(obj))
            remove(obj);
    WinSetWindowPtr(hwnd_, QWL_USER, nullptr);
    WinDestroyWindow(hwnd_);
    delete this;
}

FolderView *FolderView::ofWindow(HWND hwnd) {
    std::lock_guard<std::mutex> guard(gViewsLock);
    for (FolderView *v : *gViews)
        if (v->hwnd_ == hwnd)
            return v;
    return nullptr;
}

bool FolderView::insert(WPObject *obj) {
    if (recordIn(obj, this) != nullptr)
        return true;
    HPOINTER icon = _wpQueryIcon(obj);
    auto *rec = static_cast<PMINIRECORDCORE>(
        PVOIDFROMMR(WinSendMsg(cnr_, CM_ALLOCRECORD, MPFROMLONG(0), MPFROMLONG(1))));
    if (rec == nullptr) {
        log("no record for %s in the view of %s", _wpQueryTitle(obj), _wpQueryTitle(folder_));
        return false;
    }
    // The word two words in front of the record is the object (OBJECT_FROM_PREC).
    *reinterpret_cast<WPObject **>(reinterpret_cast<char *>(rec) - 8) = obj;
    rec->pszIcon = _wpQueryTitle(obj);
    rec->hptrIcon = icon;
    {
        Guard g(lock());
        ObjectData *d = objectData(obj);
        if (d->hasPosition)
            rec->ptlIcon = d->position;
    }
    if (!objectData(obj)->hasPosition && !opening_)
        rec->ptlIcon = freeCell();
    RECORDINSERT ri{};
    ri.cb = sizeof ri;
    ri.pRecordOrder = reinterpret_cast<PRECORDCORE>(CMA_END);
    ri.pRecordParent = nullptr;
    ri.fInvalidateRecord = TRUE;
    ri.zOrder = CMA_TOP;
    ri.cRecordsInsert = 1;
    if (!WinSendMsg(cnr_, CM_INSERTRECORD, MPFROMP(rec), MPFROMP(&ri))) {
        PRECORDCORE list[1] = {reinterpret_cast<PRECORDCORE>(rec)};
        WinSendMsg(cnr_, CM_FREERECORD, MPFROMP(list), MPFROMSHORT(1));
        log("%s cannot be shown in the view of %s", _wpQueryTitle(obj), _wpQueryTitle(folder_));
        return false;
    }
    Guard g(lock());
    objectData(obj)->records.push_back({this, reinterpret_cast<PRECORDCORE>(rec)});
    Registry::instance().addRecord(reinterpret_cast<PRECORDCORE>(rec), obj);
    return true;
}

void FolderView::remove(WPObject *obj) {
    PRECORDCORE rec = nullptr;
    {
        Guard g(lock());
        auto &records = objectData(obj)->records;
        for (auto it = records.begin(); it != records.end(); ++it)
            if (it->view == this) {
                rec = it->record;
                records.erase(it);
                break;
            }
        if (rec != nullptr)
            Registry::instance().removeRecord(rec);
    }
    if (rec == nullptr)
        return;
    PRECORDCORE list[1] = {rec};
    WinSendMsg(cnr_, CM_REMOVERECORD, MPFROMP(list), MPFROM2SHORT(1, CMA_FREE | CMA_INVALIDATE));
}

void FolderView::update(WPObject *obj) {
    PRECORDCORE rec = recordIn(obj, this);
    if (rec == nullptr)
        return;
    HPOINTER icon = _wpQueryIcon(obj);
    bool moved = false;
    {
        Guard g(lock());
        ObjectData *d = objectData(obj);
        rec->pszIcon = d->title;
        rec->hptrIcon = icon;
        if (d->hasPosition &&
            (rec->ptlIcon.x != d->position.x || rec->ptlIcon.y != d->position.y)) {
            rec->ptlIcon = d->position;
            moved = true;
        }
    }
    PRECORDCORE list[1] = {rec};
    WinSendMsg(cnr_, CM_INVALIDATERECORD, MPFROMP(list),
               MPFROM2SHORT(1, CMA_TEXTCHANGED | (moved ? CMA_REPOSITION : 0)));
}

bool FolderView::iconRect(PRECORDCORE record, RECTL *screen) const {
    QUERYRECORDRECT q{};
    q.cb = sizeof q;
    q.pRecord = record;
    q.fRightSplitWindow = FALSE;
    q.fsExtent = CMA_ICON;
    RECTL r{};
    if (!WinSendMsg(cnr_, CM_QUERYRECORDRECT, MPFROMP(&r), MPFROMP(&q)))
        return false;
    POINTL pts[2] = {{r.xLeft, r.yBottom}, {r.xRight, r.yTop}};
    WinMapWindowPoints(cnr_, HWND_DESKTOP, pts, 2);
    *screen = RECTL{pts[0].x, pts[0].y, pts[1].x, pts[1].y};
    return true;
}

MRESULT FolderView::defaultProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    return oldProc_ != nullptr ? oldProc_(hwnd, msg, mp1, mp2)
                               : WinDefWindowProc(hwnd, msg, mp1, mp2);
}

MRESULT EXPENTRY FolderView::proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    auto *view = static_cast<FolderView *>(WinQueryWindowPtr(hwnd, QWL_USER));
    if (view == nullptr || ofWindow(hwnd) != view) {
        // A frame whose view is gone (it is being destroyed) still has its own procedure.
        PFNWP frame = nullptr;
        {
            std::lock_guard<std::mutex> guard(gViewsLock);
            auto it = gFrameProcs->find(hwnd);
            if (it != gFrameProcs->end()) {
                frame = it->second;
                if (msg == WM_DESTROY)
                    gFrameProcs->erase(it);
            }
        }
        return frame != nullptr ? frame(hwnd, msg, mp1, mp2)
                                : WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
    switch (msg) {
    case WM_CONTROL:
        if (SHORT1FROMMP(mp1) == FID_CLIENT)
            return view->control(SHORT2FROMMP(mp1), mp2);
        return view->defaultProc(hwnd, msg, mp1, mp2);
    case DM_ENDCONVERSATION: {
        ULONG itemId = LONGFROMMP(mp1);
        if (WPObject *obj = Registry::instance().fromRecord(itemId))
            return _wpEndConversation(obj, itemId, LONGFROMMP(mp2));
        return 0;
    }
    case WM_TIMER:
        if (LONGFROMMP(mp1) == kRefreshTimer) {
            view->refresh();
            return 0;
        }
        return view->defaultProc(hwnd, msg, mp1, mp2);
    case WM_COMMAND:
        if (SHORT1FROMMP(mp2) == CMDSRC_MENU && view->menuObject_ != NULLHANDLE) {
            view->menuCommand(SHORT1FROMMP(mp1)); // may close the view
            return 0;
        }
        return view->defaultProc(hwnd, msg, mp1, mp2);
    case kRefreshMessage:
        DirectoryWatch::instance().handled(hwnd);
        if (LONGFROMMP(mp1) == 1 && view->watched_) { // the watch is gone: the timer takes over
            view->watched_ = false;
            WinStartTimer(WinQueryAnchorBlock(hwnd), hwnd, kRefreshTimer, kRefreshMillis);
        }
        view->refresh();
        return 0;
    case WM_SIZE:
        if (view->framed()) // the frame lays out its client
            return view->defaultProc(hwnd, msg, mp1, mp2);
        WinSetWindowPos(view->cnr_, NULLHANDLE, 0, 0, SHORT1FROMMP(mp2), SHORT2FROMMP(mp2),
                        SWP_MOVE | SWP_SIZE);
        return 0;
    case WM_CLOSE:
        if (view->framed())
            view->close();
        return 0; // the desktop's view is not closed by the user
    default:
        return view->defaultProc(hwnd, msg, mp1, mp2);
    }
}

MRESULT FolderView::control(USHORT code, MPARAM mp2) {
    switch (code) {
    case CN_ENTER:
        if (mp2 != nullptr)
            enter(static_cast<PNOTIFYRECORDENTER>(PVOIDFROMMP(mp2))->pRecord);
        return 0;
    case CN_CONTEXTMENU:
        popupMenu(static_cast<PRECORDCORE>(PVOIDFROMMP(mp2)));
        return 0;
    case CN_INITDRAG:
        if (mp2 != nullptr)
            initDrag(*static_cast<PCNRDRAGINIT>(PVOIDFROMMP(mp2)));
        return 0;
    case CN_DRAGOVER:
        if (mp2 == nullptr)
            return MRFROM2SHORT(DOR_NEVERDROP, 0);
        return dragOver(*static_cast<PCNRDRAGINFO>(PVOIDFROMMP(mp2)));
    case CN_DROP:
        if (mp2 != nullptr)
            drop(*static_cast<PCNRDRAGINFO>(PVOIDFROMMP(mp2)));
        return 0;
    default:
        return 0;
    }
}

void FolderView::popupMenu(PRECORDCORE record) {
    Registry &r = Registry::instance();
    WPObject *obj = record != nullptr ? r.fromRecord(reinterpret_cast<ULONG>(record))
                                      : (r.live(folder_) ? folder_ : nullptr);
    if (obj == nullptr)
        return;
    if (menu_ != NULLHANDLE)
        WinDestroyWindow(menu_);
    menuObject_ = NULLHANDLE;
    // An empty menu template: the classes add every item.
    struct {
        ULONG len;
        USHORT codepage, offset, count;
    } empty{10, 850, 10, 0};
    menu_ = WinCreateMenu(HWND_DESKTOP, &empty);
    if (menu_ == NULLHANDLE) {
        log("no pop-up menu for %s (window error %#lx)", _wpQueryTitle(obj),
            static_cast<unsigned long>(WinGetLastError(0)));
        return;
    }
    if (!_wpModifyPopupMenu(obj, menu_, cnr_, 0))
        log("%s: its pop-up menu is incomplete", _wpQueryTitle(obj));
    if (!r.live(obj) ||
        static_cast<LONG>(LONGFROMMR(WinSendMsg(menu_, MM_QUERYITEMCOUNT, 0, 0))) <= 0)
        return;
    // At the pointer when it is over the object (a click), else at the object's icon (a key).
    POINTL at{};
    WinQueryPointerPos(HWND_DESKTOP, &at);
    RECTL icon{};
    if (record != nullptr && iconRect(record, &icon)) {
        POINTL ws = workspacePoint(at.x, at.y);
        QUERYRECFROMRECT q{};
        q.cb = sizeof q;
        q.rect = RECTL{ws.x, ws.y, ws.x + 1, ws.y + 1};
        q.fsSearch = CMA_PARTIAL | CMA_ZORDER;
        MRESULT hit = WinSendMsg(cnr_, CM_QUERYRECORDFROMRECT,
                                 MPFROMP(reinterpret_cast<PRECORDCORE>(CMA_FIRST)), MPFROMP(&q));
        if (PVOIDFROMMR(hit) != record)
            at = POINTL{(icon.xLeft + icon.xRight) / 2, (icon.yBottom + icon.yTop) / 2};
    }
    menuObject_ = _wpQueryHandle(obj);
    std::string items;
    LONG count = static_cast<LONG>(LONGFROMMR(WinSendMsg(menu_, MM_QUERYITEMCOUNT, 0, 0)));
    for (LONG i = 0; i < count; ++i) {
        USHORT id = SHORT1FROMMR(WinSendMsg(menu_, MM_ITEMIDFROMPOSITION, MPFROMSHORT(i), 0));
        char text[128] = {};
        WinSendMsg(menu_, MM_QUERYITEMTEXT, MPFROM2SHORT(id, sizeof text), MPFROMP(text));
        std::string t = text;
        t.erase(std::remove(t.begin(), t.end(), '~'), t.end());
        items += (i != 0 ? ", " : "") + t;
    }
    if (!WinPopupMenu(HWND_DESKTOP, hwnd_, menu_, at.x, at.y, 0,
                      PU_HCONSTRAIN | PU_VCONSTRAIN | PU_KEYBOARD | PU_MOUSEBUTTON1 |
                          PU_MOUSEBUTTON2)) {
        log("the pop-up menu of %s cannot be shown (window error %#lx)", _wpQueryTitle(obj),
            static_cast<unsigned long>(WinGetLastError(0)));
        menuObject_ = NULLHANDLE;
        return;
    }
    log("pop-up menu of %s shown: %s", _wpQueryTitle(obj), items.c_str());
}

void FolderView::menuCommand(USHORT id) {
    WPObject *obj = Registry::instance().byHandle(menuObject_);
    menuObject_ = NULLHANDLE;
    if (obj == nullptr)
        return; // gone while the menu was up
    HWND frame = hwnd_;
    if (!_wpMenuItemSelected(obj, frame, id))
        log("%s: menu item %u is no item of its class", _wpQueryTitle(obj), id);
}

// A double click or Enter on an object opens it (a folder's window, a program's program).
void FolderView::enter(PRECORDCORE record) {
    if (record == nullptr)
        return;
    WPObject *obj = Registry::instance().fromRecord(reinterpret_cast<ULONG>(record));
    if (obj == nullptr)
        return;
    if (_wpOpen(obj, cnr_, OPEN_DEFAULT, 0) == NULLHANDLE)
        log("%s: nothing opened", _wpQueryTitle(obj));
}

void FolderView::refresh() {
    if (Registry::instance().live(folder_))
        _wpPopulate(folder_, 0, nullptr, FALSE);
}

WPObject *FolderView::targetOf(PRECORDCORE record) const {
    Registry &r = Registry::instance();
    if (record != nullptr)
        return r.fromRecord(reinterpret_cast<ULONG>(record));
    return r.live(folder_) ? folder_ : nullptr;
}

namespace {

// The shell object a drag item stands for, or null when it is not one of ours.
WPObject *objectOfItem(DRAGITEM &item) {
    WPObject *obj = Registry::instance().fromRecord(item.ulItemID);
    if (obj == nullptr || !DrgVerifyRMF(&item, "DRM_OBJECT", "DRF_OBJECT"))
        return nullptr;
    return obj;
}

std::vector<DRAGITEM> itemsOf(PDRAGINFO info) {
    std::vector<DRAGITEM> items(DrgQueryDragitemCount(info));
    for (ULONG i = 0; i < items.size(); ++i)
        if (!DrgQueryDragitem(info, sizeof(DRAGITEM), &items[i], i))
            items[i] = DRAGITEM{};
    return items;
}

} // namespace

void FolderView::initDrag(const CNRDRAGINIT &init) {
    Registry &r = Registry::instance();
    if (init.pRecord == nullptr || r.fromRecord(reinterpret_cast<ULONG>(init.pRecord)) == nullptr)
        return;
    std::vector<PRECORDCORE> records;
    if (init.pRecord->flRecordAttr & CRA_SELECTED) {
        PRECORDCORE rec = reinterpret_cast<PRECORDCORE>(CMA_FIRST);
        for (size_t guard = 0; guard < 65536; ++guard) {
            MRESULT mr =
                WinSendMsg(cnr_, CM_QUERYRECORDEMPHASIS, MPFROMP(rec), MPFROMSHORT(CRA_SELECTED));
            rec = static_cast<PRECORDCORE>(PVOIDFROMMR(mr));
            if (rec == nullptr || rec == reinterpret_cast<PRECORDCORE>(-1))
                break;
            records.push_back(rec);
        }
    } else {
        records.push_back(init.pRecord);
    }
    std::vector<std::pair<WPObject *, PRECORDCORE>> dragged;
    for (PRECORDCORE rec : records) {
        WPObject *obj = r.fromRecord(reinterpret_cast<ULONG>(rec));
        if (obj != nullptr && (effectiveStyle(obj) & OBJSTYLE_NODRAG) == 0)
            dragged.emplace_back(obj, rec);
    }
    if (dragged.empty())
        return;
    PDRAGINFO info = DrgAllocDraginfo(static_cast<ULONG>(dragged.size()));
    if (info == nullptr) {
        log("no drag information for %zu objects", dragged.size());
        return;
    }
    for (size_t i = 0; i < dragged.size(); ++i) {
        DRAGITEM item{};
        if (!_wpFormatDragItem(dragged[i].first, &item)) {
            log("%s cannot be dragged: it formats no drag item", _wpQueryTitle(dragged[i].first));
            DrgDeleteDraginfoStrHandles(info);
            DrgFreeDraginfo(info);
            return;
        }
        item.hwndItem = hwnd_;
        item.ulItemID = reinterpret_cast<ULONG>(dragged[i].second);
        DrgSetDragitem(info, &item, sizeof item, static_cast<ULONG>(i));
    }
    for (const auto &[obj, rec] : dragged)
        WinSendMsg(cnr_, CM_SETRECORDEMPHASIS, MPFROMP(rec), MPFROM2SHORT(TRUE, CRA_SOURCE));
    DRAGIMAGE image{};
    image.cb = sizeof image;
    image.hImage = init.pRecord->hptrIcon;
    image.fl = DRG_ICON;
    image.cxOffset = static_cast<SHORT>(init.cx);
    image.cyOffset = static_cast<SHORT>(init.cy);
    dragRecord_ = init.pRecord;
    dragGrab_ = POINTL{init.cx, init.cy};
    HWND target = DrgDrag(hwnd_, info, &image, 1, VK_ENDDRAG, nullptr);
    dragRecord_ = nullptr;
    // The drop may have taken objects away: only records still shown get their emphasis back.
    for (const auto &[obj, rec] : dragged)
        if (r.fromRecord(reinterpret_cast<ULONG>(rec)) != nullptr)
            WinSendMsg(cnr_, CM_SETRECORDEMPHASIS, MPFROMP(rec), MPFROM2SHORT(FALSE, CRA_SOURCE));
    if (target == NULLHANDLE) {
        DrgDeleteDraginfoStrHandles(info);
        DrgFreeDraginfo(info);
    }
}

namespace {

// Whether every object is in the folder already.
bool allIn(const std::vector<WPObject *> &objects, WPObject *folder) {
    Guard g(lock());
    for (WPObject *obj : objects)
        if (objectData(obj)->folder != folder)
            return false;
    return true;
}

} // namespace

MRESULT FolderView::dragOver(const CNRDRAGINFO &cdi) {
    const MRESULT never = MRFROM2SHORT(DOR_NEVERDROP, 0);
    if (!DrgAccessDraginfo(cdi.pDragInfo))
        return never;
    std::vector<DRAGITEM> items = itemsOf(cdi.pDragInfo);
    HWND source = cdi.pDragInfo->hwndSource;
    USHORT operation = cdi.pDragInfo->usOperation;
    DrgFreeDraginfo(cdi.pDragInfo);
    Registry &r = Registry::instance();
    WPObject *target = targetOf(cdi.pRecord);
    if (target == nullptr || items.empty())
        return never;
    std::vector<WPObject *> dragged;
    for (DRAGITEM &item : items) {
        WPObject *obj = objectOfItem(item);
        if (obj == nullptr)
            return never;
        dragged.push_back(obj);
    }
    if (cdi.pRecord == nullptr && allIn(dragged, folder_)) {
        // Arranging: only this view's own drag, and only as a move.
        if (source == hwnd_ && operation != DO_COPY && operation != DO_LINK)
            return MRFROM2SHORT(DOR_DROP, DO_MOVE);
        return MRFROM2SHORT(DOR_NODROP, 0);
    }
    if (effectiveStyle(target) & OBJSTYLE_NODROPON)
        return never;
    MRESULT answer = never;
    for (size_t i = 0; i < dragged.size(); ++i) {
        if (!r.live(dragged[i]) || !r.live(target))
            return never;
        MRESULT mr = _wpDraggedOverObject(dragged[i], target);
        if (i == 0 || SHORT1FROMMR(mr) != DOR_DROP)
            answer = mr;
        if (SHORT1FROMMR(answer) != DOR_DROP)
            break;
    }
    // Ctrl held over a folder: a copy of each object goes in, when every one may be copied.
    if (operation == DO_COPY && SHORT1FROMMR(answer) == DOR_DROP && isFolder(target)) {
        for (WPObject *obj : dragged)
            if (effectiveStyle(obj) & OBJSTYLE_NOCOPY)
                return MRFROM2SHORT(DOR_NODROP, DO_COPY);
        return MRFROM2SHORT(DOR_DROP, DO_COPY);
    }
    return answer;
}

void FolderView::drop(const CNRDRAGINFO &cdi) {
    if (!DrgAccessDraginfo(cdi.pDragInfo))
        return;
    PDRAGINFO info = cdi.pDragInfo;
    std::vector<DRAGITEM> items = itemsOf(info);
    HWND source = info->hwndSource;
    USHORT operation = info->usOperation;
    LONG xDrop = info->xDrop, yDrop = info->yDrop;
    Registry &r = Registry::instance();
    WPObject *target = targetOf(cdi.pRecord);
    std::vector<WPObject *> dragged;
    for (DRAGITEM &item : items)
        dragged.push_back(objectOfItem(item));
    bool arranging = cdi.pRecord == nullptr && source == hwnd_ &&
                     std::find(dragged.begin(), dragged.end(), nullptr) == dragged.end() &&
                     allIn(dragged, folder_);
    if (arranging) {
        arrange(dragged, xDrop, yDrop);
        for (DRAGITEM &item : items)
            endConversation(item, true);
        DrgDeleteDraginfoStrHandles(info);
        DrgFreeDraginfo(info);
        return;
    }
    for (size_t i = 0; i < items.size(); ++i) {
        WPObject *obj = dragged[i];
        bool done = false;
        if (obj != nullptr && target != nullptr && obj != target && r.live(target)) {
            done = _wpDroppedOnObject(obj, target);
            // The call may have served requests that removed either object.
            if (!done && r.live(obj) && r.live(target) && isFolder(target)) {
                WPObject *landed = nullptr;
                if (operation == DO_COPY)
                    landed = _wpCopyObject(obj, target, FALSE);
                else if (_wpMoveObject(obj, target))
                    landed = obj;
                done = landed != nullptr;
                // Dropped on this view's empty space: the icon lies where it was let go, as the
                // pointer held it when the drag came from a view of this shell.
                if (done && target == folder_ && cdi.pRecord == nullptr && r.live(landed))
                    if (PRECORDCORE rec = recordIn(landed, this)) {
                        POINTL at = workspacePoint(xDrop, yDrop);
                        if (FolderView *from = ofWindow(source)) {
                            at.x += from->dragGrab_.x;
                            at.y += from->dragGrab_.y;
                        }
                        placeIcon(landed, rec, at, true);
                    }
            }
        }
        endConversation(items[i], done);
        target = r.live(target) ? target : nullptr;
    }
    DrgDeleteDraginfoStrHandles(info);
    DrgFreeDraginfo(info);
}

// ---- icon placement ------------------------------------------------------------------------

POINTL FolderView::workspacePoint(LONG xScreen, LONG yScreen) const {
    POINTL pt{xScreen, yScreen};
    WinMapWindowPoints(HWND_DESKTOP, cnr_, &pt, 1);
    CNRINFO info{};
    info.cb = sizeof info;
    if (WinSendMsg(cnr_, CM_QUERYCNRINFO, MPFROMP(&info), MPFROMSHORT(sizeof info))) {
        pt.x += info.ptlOrigin.x;
        pt.y += info.ptlOrigin.y;
    }
    return pt;
}

// The first cell of the arrangement grid, row by row from the top, that no icon or text reaches.
POINTL FolderView::freeCell() const {
    SIZEL icon = iconSize();
    RECTL win{};
    WinQueryWindowRect(cnr_, &win);
    CNRINFO info{};
    info.cb = sizeof info;
    WinSendMsg(cnr_, CM_QUERYCNRINFO, MPFROMP(&info), MPFROMSHORT(sizeof info));
    LONG cellWidth = 2 * icon.cx;
    LONG perRow = std::max<LONG>((win.xRight - 2 * kMargin + kGapX) / (cellWidth + kGapX), 1);
    LONG rowHeight = icon.cy + kRowText;
    LONG top = info.ptlOrigin.y + win.yTop - kMargin;
    for (LONG row = 0; row < 4096; ++row) {
        for (LONG column = 0; column < perRow; ++column) {
            LONG cellX = info.ptlOrigin.x + kMargin + column * (cellWidth + kGapX);
            LONG rowTop = top - row * (rowHeight + kGapX);
            QUERYRECFROMRECT q{};
            q.cb = sizeof q;
            q.rect = RECTL{cellX, rowTop - rowHeight, cellX + cellWidth, rowTop};
            q.fsSearch = CMA_PARTIAL | CMA_ITEMORDER;
            MRESULT hit =
                WinSendMsg(cnr_, CM_QUERYRECORDFROMRECT,
                           MPFROMP(reinterpret_cast<PRECORDCORE>(CMA_FIRST)), MPFROMP(&q));
            if (PVOIDFROMMR(hit) == nullptr)
                return POINTL{cellX + (cellWidth - icon.cx) / 2, rowTop - icon.cy};
        }
    }
    return POINTL{info.ptlOrigin.x + kMargin, info.ptlOrigin.y + kMargin};
}

void FolderView::placeIcon(WPObject *obj, PRECORDCORE record, POINTL at, bool remember) {
    record->ptlIcon = at;
    PRECORDCORE list[1] = {record};
    WinSendMsg(cnr_, CM_INVALIDATERECORD, MPFROMP(list), MPFROM2SHORT(1, CMA_REPOSITION));
    if (!remember)
        return;
    {
        Guard g(lock());
        ObjectData *d = objectData(obj);
        d->hasPosition = true;
        d->position = at;
        d->stateDirty = true;
    }
    Registry::instance().changed();
}

// The objects' icons move with the pointer: the one the drag started on lies where it was let go
// (as it was held), the others keep their distance to it.
void FolderView::arrange(const std::vector<WPObject *> &objects, LONG xScreen, LONG yScreen) {
    Registry &r = Registry::instance();
    WPObject *lead =
        dragRecord_ != nullptr ? r.fromRecord(reinterpret_cast<ULONG>(dragRecord_)) : nullptr;
    PRECORDCORE leadRecord = lead != nullptr ? dragRecord_ : recordIn(objects.front(), this);
    if (leadRecord == nullptr)
        return;
    // The container gave the icon's corner less the pointer: it keeps that offset to the pointer.
    POINTL to = workspacePoint(xScreen, yScreen);
    to.x += dragGrab_.x;
    to.y += dragGrab_.y;
    LONG dx = to.x - leadRecord->ptlIcon.x, dy = to.y - leadRecord->ptlIcon.y;
    for (WPObject *obj : objects) {
        if (!r.live(obj))
            continue;
        PRECORDCORE rec = recordIn(obj, this);
        if (rec == nullptr)
            continue;
        POINTL at{rec->ptlIcon.x + dx, rec->ptlIcon.y + dy};
        log("%s placed at %ld,%ld in %s", _wpQueryTitle(obj), static_cast<long>(at.x),
            static_cast<long>(at.y), _wpQueryTitle(folder_));
        placeIcon(obj, rec, at, true);
    }
}

void FolderView::endConversation(const DRAGITEM &item, bool success) {
    MPARAM flags = MPFROMLONG(success ? DMFL_TARGETSUCCESSFUL : DMFL_TARGETFAIL);
    if (item.hwndItem == NULLHANDLE)
        return;
    if (ofWindow(item.hwndItem) != nullptr)
        WinSendMsg(item.hwndItem, DM_ENDCONVERSATION, MPFROMLONG(item.ulItemID), flags);
    else
        WinPostMsg(item.hwndItem, DM_ENDCONVERSATION, MPFROMLONG(item.ulItemID), flags);
}

void addToFolder(WPObject *obj) {
    WPObject *folder;
    {
        Guard g(lock());
        folder = objectData(obj)->folder;
        if (folder == nullptr || !isFolder(folder))
            return;
        auto &content = folderData(folder)->content;
        if (std::find(content.begin(), content.end(), obj) == content.end())
            content.push_back(obj);
    }
    if (!visible(obj))
        return;
    for (FolderView *v : viewsOf(folder))
        v->insert(obj);
}

void removeFromFolder(WPObject *obj) {
    WPObject *folder;
    std::vector<FolderView *> views;
    {
        Guard g(lock());
        folder = objectData(obj)->folder;
        if (folder != nullptr && isFolder(folder)) {
            auto &content = folderData(folder)->content;
            content.erase(std::remove(content.begin(), content.end(), obj), content.end());
        }
        for (const ViewRecord &rec : objectData(obj)->records)
            views.push_back(rec.view);
    }
    for (FolderView *v : views)
        v->remove(obj);
}

void closeViews(WPObject *folder) {
    std::vector<FolderView *> views;
    {
        Guard g(lock());
        if (folder == nullptr || !isFolder(folder))
            return;
        views = folderData(folder)->views;
    }
    for (FolderView *v : views)
        v->close();
}

void updateViews(WPObject *obj) {
    WPObject *folder;
    {
        Guard g(lock());
        if (!objectData(obj)->live)
            return;
        folder = objectData(obj)->folder;
    }
    bool shown = visible(obj);
    for (FolderView *v : viewsOf(folder)) {
        if (!shown)
            v->remove(obj);
        else if (recordIn(obj, v) != nullptr)
            v->update(obj);
        else
            v->insert(obj);
    }
}

} // namespace wps
