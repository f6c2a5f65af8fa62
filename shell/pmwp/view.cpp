#include "view.h"

#include "model.h"

#include <algorithm>
#include <mutex>
#include <set>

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
    view->cnr_ = WinCreateWindow(view->hwnd_, WC_CONTAINER, "",
                                 WS_VISIBLE | CCS_AUTOPOSITION | CCS_MINIRECORDCORE | CCS_EXTENDSEL,
                                 0, 0, cx, cy, view->hwnd_, HWND_TOP, FID_CLIENT, nullptr,
                                 bottom ? &background : nullptr);
    CNRINFO info{};
    info.cb = sizeof info;
    info.flWindowAttr = CV_ICON;
    if (view->cnr_ == NULLHANDLE ||
        !WinSendMsg(view->cnr_, CM_SETCNRINFO, MPFROMP(&info), MPFROMLONG(CMA_FLWINDOWATTR))) {
        log("the container of the view of %s cannot be made", _wpQueryTitle(folder));
        WinDestroyWindow(view->hwnd_);
        delete view;
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(gViewsLock);
        gViews->insert(view);
    }
    std::vector<WPObject *> content;
    {
        Guard g(lock());
        folderData(folder)->views.push_back(view);
        content = folderData(folder)->content;
    }
    for (WPObject *obj : content)
        if (Registry::instance().live(obj) && visible(obj))
            view->insert(obj);
    WinStartTimer(WinQueryAnchorBlock(view->hwnd_), view->hwnd_, kRefreshTimer, kRefreshMillis);
    return view;
}

void FolderView::close() {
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
    {
        Guard g(lock());
        rec->pszIcon = objectData(obj)->title;
        rec->hptrIcon = icon;
    }
    PRECORDCORE list[1] = {rec};
    WinSendMsg(cnr_, CM_INVALIDATERECORD, MPFROMP(list), MPFROM2SHORT(1, CMA_TEXTCHANGED));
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

MRESULT EXPENTRY FolderView::proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    auto *view = static_cast<FolderView *>(WinQueryWindowPtr(hwnd, QWL_USER));
    if (view == nullptr || ofWindow(hwnd) != view)
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    switch (msg) {
    case WM_CONTROL:
        if (SHORT1FROMMP(mp1) == FID_CLIENT)
            return view->control(SHORT2FROMMP(mp1), mp2);
        return 0;
    case DM_ENDCONVERSATION: {
        ULONG itemId = LONGFROMMP(mp1);
        if (WPObject *obj = Registry::instance().fromRecord(itemId))
            return _wpEndConversation(obj, itemId, LONGFROMMP(mp2));
        return 0;
    }
    case WM_TIMER:
        if (LONGFROMMP(mp1) == kRefreshTimer)
            view->refresh();
        return 0;
    case WM_SIZE:
        WinSetWindowPos(view->cnr_, NULLHANDLE, 0, 0, SHORT1FROMMP(mp2), SHORT2FROMMP(mp2),
                        SWP_MOVE | SWP_SIZE);
        return 0;
    case WM_CLOSE:
        return 0; // a folder view of the desktop is not closed by the user
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

MRESULT FolderView::control(USHORT code, MPARAM mp2) {
    switch (code) {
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
    HWND target = DrgDrag(hwnd_, info, &image, 1, VK_ENDDRAG, nullptr);
    // The drop may have taken objects away: only records still shown get their emphasis back.
    for (const auto &[obj, rec] : dragged)
        if (r.fromRecord(reinterpret_cast<ULONG>(rec)) != nullptr)
            WinSendMsg(cnr_, CM_SETRECORDEMPHASIS, MPFROMP(rec), MPFROM2SHORT(FALSE, CRA_SOURCE));
    if (target == NULLHANDLE) {
        DrgDeleteDraginfoStrHandles(info);
        DrgFreeDraginfo(info);
    }
}

MRESULT FolderView::dragOver(const CNRDRAGINFO &cdi) {
    const MRESULT never = MRFROM2SHORT(DOR_NEVERDROP, 0);
    if (!DrgAccessDraginfo(cdi.pDragInfo))
        return never;
    std::vector<DRAGITEM> items = itemsOf(cdi.pDragInfo);
    DrgFreeDraginfo(cdi.pDragInfo);
    Registry &r = Registry::instance();
    WPObject *target = targetOf(cdi.pRecord);
    if (target == nullptr || items.empty() || (effectiveStyle(target) & OBJSTYLE_NODROPON))
        return never;
    std::vector<WPObject *> dragged;
    for (DRAGITEM &item : items) {
        WPObject *obj = objectOfItem(item);
        if (obj == nullptr)
            return never;
        dragged.push_back(obj);
    }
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
    return answer;
}

void FolderView::drop(const CNRDRAGINFO &cdi) {
    if (!DrgAccessDraginfo(cdi.pDragInfo))
        return;
    PDRAGINFO info = cdi.pDragInfo;
    std::vector<DRAGITEM> items = itemsOf(info);
    Registry &r = Registry::instance();
    WPObject *target = targetOf(cdi.pRecord);
    for (DRAGITEM &item : items) {
        WPObject *dragged = objectOfItem(item);
        bool done = false;
        if (dragged != nullptr && target != nullptr && dragged != target && r.live(target)) {
            done = _wpDroppedOnObject(dragged, target);
            // The call may have served requests that removed either object.
            if (!done && r.live(dragged) && r.live(target) && isFolder(target))
                done = _wpMoveObject(dragged, target);
        }
        endConversation(item, done);
        target = r.live(target) ? target : nullptr;
    }
    DrgDeleteDraginfoStrHandles(info);
    DrgFreeDraginfo(info);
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
