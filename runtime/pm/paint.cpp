// Painting: presentation spaces for WM_PAINT and WinGetPS. Drawing calls are collected per
// presentation space and handed to the server when it is released.
#include "pm.h"
#include "windows_table.h"

#include "core/link.h"

#include <map>
#include <mutex>

namespace {

struct PaintSpace {
    HWND hwnd;
    bool fromBeginPaint;
};

struct Spaces {
    std::mutex lock;
    std::map<HPS, PaintSpace> byHandle;
    HPS next = 0x00B00001;
};

Spaces &spaces() {
    static Spaces *s = new Spaces;
    return *s;
}

HPS open(HWND hwnd, bool paint) {
    std::lock_guard<std::mutex> guard(spaces().lock);
    HPS h = spaces().next++;
    spaces().byHandle[h] = PaintSpace{hwnd, paint};
    return h;
}

} // namespace

using namespace os2::pm;

extern "C" {

HPS APIENTRY WinBeginPaint(HWND hwnd, HPS, PRECTL prclPaint) {
    RECTL all{};
    if (!WinQueryWindowRect(hwnd, &all))
        return NULLHANDLE;
    if (prclPaint != nullptr)
        *prclPaint = all;
    // The window is valid again from here: what it draws now is what it shows.
    os2wire::Invalidate v{static_cast<uint32_t>(hwnd), 0, 0, 0, 0, 0};
    os2::link::Answer a;
    os2::link::call(os2wire::kOpValidate, &v, sizeof v, &a);
    return open(hwnd, true);
}

BOOL APIENTRY WinEndPaint(HPS hps) {
    std::lock_guard<std::mutex> guard(spaces().lock);
    return spaces().byHandle.erase(hps) != 0;
}

HPS APIENTRY WinGetPS(HWND hwnd) { return WinIsWindow(NULLHANDLE, hwnd) ? open(hwnd, false) : NULLHANDLE; }

BOOL APIENTRY WinReleasePS(HPS hps) { return WinEndPaint(hps); }

BOOL APIENTRY WinInvalidateRect(HWND hwnd, PRECTL prcl, BOOL fIncludeChildren) {
    os2wire::Invalidate v{static_cast<uint32_t>(hwnd), 0, 0, 0, 0,
                          fIncludeChildren ? 1u : 0u};
    if (prcl != nullptr) {
        v.xLeft = prcl->xLeft;
        v.yBottom = prcl->yBottom;
        v.xRight = prcl->xRight;
        v.yTop = prcl->yTop;
    }
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpInvalidate, &v, sizeof v, &a) || a.reply.rc != 0) {
        setErrorFromServer(a.reply.rc ? a.reply.rc : PMERR_INVALID_HWND);
        return FALSE;
    }
    return TRUE;
}

BOOL APIENTRY WinValidateRect(HWND hwnd, PRECTL, BOOL) {
    os2wire::Invalidate v{static_cast<uint32_t>(hwnd), 0, 0, 0, 0, 0};
    os2::link::Answer a;
    return os2::link::call(os2wire::kOpValidate, &v, sizeof v, &a) && a.reply.rc == 0;
}

BOOL APIENTRY WinUpdateWindow(HWND hwnd) {
    // Paints now what is invalid, as PM does, by sending WM_PAINT to the window itself.
    if (!WinIsWindow(NULLHANDLE, hwnd))
        return FALSE;
    WinSendMsg(hwnd, WM_PAINT, 0, 0);
    return TRUE;
}

} // extern "C"
