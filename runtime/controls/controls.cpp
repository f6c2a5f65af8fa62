// Helpers the system controls share: window text and parameters, double clicks, edges, and the
// line-by-line text layout WinDrawText leaves to its callers.
#include "controls.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace os2::controls {

bool isDesktop(HWND hwnd) {
    return hwnd == HWND_DESKTOP || hwnd == WinQueryDesktopWindow(NULLHANDLE, NULLHANDLE);
}

std::string windowText(HWND hwnd) {
    LONG len = WinQueryWindowTextLength(hwnd);
    if (len <= 0)
        return {};
    std::string text(static_cast<size_t>(len) + 1, '\0');
    LONG got = WinQueryWindowText(hwnd, len + 1, text.data());
    text.resize(static_cast<size_t>(std::max<LONG>(got, 0)));
    return text;
}

MRESULT queryWindowParams(HWND hwnd, PWNDPARAMS pwp) {
    if (pwp == nullptr)
        return MRFROMLONG(FALSE);
    std::string text = windowText(hwnd);
    if (pwp->fsStatus & WPM_CCHTEXT)
        pwp->cchText = static_cast<ULONG>(text.size());
    if ((pwp->fsStatus & WPM_TEXT) && pwp->pszText != nullptr && pwp->cchText > 0) {
        size_t n = std::min<size_t>(text.size(), pwp->cchText - 1);
        std::memcpy(pwp->pszText, text.data(), n);
        pwp->pszText[n] = '\0';
        pwp->cchText = static_cast<ULONG>(n);
    }
    if (pwp->fsStatus & WPM_CBPRESPARAMS)
        pwp->cbPresParams = 0;
    if (pwp->fsStatus & WPM_CBCTLDATA)
        pwp->cbCtlData = 0;
    return MRFROMLONG(TRUE);
}

bool isWithin(HWND hwnd, HWND ancestor) {
    for (int depth = 0; hwnd != NULLHANDLE && depth < 64; ++depth) {
        if (hwnd == ancestor)
            return true;
        if (isDesktop(hwnd))
            return false;
        hwnd = WinQueryWindow(hwnd, QW_PARENT);
    }
    return false;
}

bool DoubleClick::press(POINTL screen) {
    auto now = std::chrono::steady_clock::now();
    auto limit = std::chrono::milliseconds(WinQuerySysValue(HWND_DESKTOP, SV_DBLCLKTIME));
    LONG cx = WinQuerySysValue(HWND_DESKTOP, SV_CXDBLCLK);
    LONG cy = WinQuerySysValue(HWND_DESKTOP, SV_CYDBLCLK);
    bool second = armed_ && now - when_ <= limit && std::labs(screen.x - at_.x) <= cx &&
                  std::labs(screen.y - at_.y) <= cy;
    // A third press starts a new double click rather than ending another one.
    armed_ = !second;
    at_ = screen;
    when_ = now;
    return second;
}

void fill(HPS hps, LONG x0, LONG y0, LONG x1, LONG y1, LONG color) {
    if (x1 <= x0 || y1 <= y0)
        return;
    RECTL r{x0, y0, x1, y1};
    WinFillRect(hps, &r, color);
}

void fill(HPS hps, const RECTL &r, LONG color) {
    fill(hps, r.xLeft, r.yBottom, r.xRight, r.yTop, color);
}

void outline(HPS hps, const RECTL &r, LONG color) {
    fill(hps, r.xLeft, r.yBottom, r.xRight, r.yBottom + 1, color);
    fill(hps, r.xLeft, r.yTop - 1, r.xRight, r.yTop, color);
    fill(hps, r.xLeft, r.yBottom, r.xLeft + 1, r.yTop, color);
    fill(hps, r.xRight - 1, r.yBottom, r.xRight, r.yTop, color);
}

void bevel(HPS hps, const RECTL &r, LONG width, bool raised, LONG light, LONG dark) {
    LONG topLeft = raised ? light : dark, bottomRight = raised ? dark : light;
    for (LONG i = 0; i < width; ++i) {
        RECTL e{r.xLeft + i, r.yBottom + i, r.xRight - i, r.yTop - i};
        if (e.xRight <= e.xLeft || e.yTop <= e.yBottom)
            return;
        fill(hps, e.xLeft, e.yTop - 1, e.xRight, e.yTop, topLeft);               // top
        fill(hps, e.xLeft, e.yBottom, e.xLeft + 1, e.yTop, topLeft);             // left
        fill(hps, e.xLeft + 1, e.yBottom, e.xRight, e.yBottom + 1, bottomRight); // bottom
        fill(hps, e.xRight - 1, e.yBottom, e.xRight, e.yTop - 1, bottomRight);   // right
    }
}

namespace {

constexpr LONG kFar = 0x7fff;

RECTL extent(HPS hps, std::string_view text, LONG width, ULONG flags, LONG *count) {
    RECTL r{0, 0, width, kFar};
    *count = WinDrawText(hps, static_cast<LONG>(text.size()), const_cast<PCH>(text.data()), &r, 0,
                         0, flags | DT_QUERYEXTENT | DT_TOP | DT_LEFT);
    return r;
}

} // namespace

LONG lineHeight(HPS hps) {
    LONG count = 0;
    RECTL r = extent(hps, "Ay", kFar, 0, &count);
    return std::max<LONG>(r.yTop - r.yBottom, 0);
}

LONG textWidth(HPS hps, std::string_view text) {
    if (text.empty())
        return 0;
    LONG count = 0;
    RECTL r = extent(hps, text, kFar, DT_MNEMONIC, &count);
    return std::max<LONG>(r.xRight - r.xLeft, 0);
}

std::vector<TextLine> layoutText(HPS hps, std::string_view text, LONG width, bool wrap) {
    std::vector<TextLine> lines;
    size_t pos = 0;
    for (;;) {
        size_t eol = text.find('\n', pos);
        size_t end = eol == std::string_view::npos ? text.size() : eol;
        size_t paraEnd = end > pos && text[end - 1] == '\r' ? end - 1 : end;
        if (!wrap || paraEnd == pos) {
            lines.push_back({pos, paraEnd - pos});
        } else {
            size_t p = pos;
            while (p < paraEnd) {
                LONG n = 0;
                extent(hps, text.substr(p, paraEnd - p), width, DT_WORDBREAK, &n);
                size_t used = n > 0 ? static_cast<size_t>(n) : 0;
                if (used == 0) {
                    // A word wider than the line gets a line of its own, cut at the edge.
                    used = 1;
                    while (p + used < paraEnd && text[p + used] != ' ')
                        ++used;
                }
                used = std::min(used, paraEnd - p);
                size_t drawn = used;
                while (drawn > 0 && text[p + drawn - 1] == ' ')
                    --drawn;
                lines.push_back({p, drawn});
                p += used;
                while (p < paraEnd && text[p] == ' ')
                    ++p;
            }
        }
        if (eol == std::string_view::npos)
            break;
        pos = eol + 1;
    }
    return lines;
}

LONG drawText(HPS hps, std::string_view text, const RECTL &rcl, ULONG flags, LONG fore, LONG back) {
    LONG lh = lineHeight(hps);
    if (lh <= 0)
        return 0;
    std::vector<TextLine> lines =
        layoutText(hps, text, rcl.xRight - rcl.xLeft, (flags & DT_WORDBREAK) != 0);
    LONG total = static_cast<LONG>(lines.size()) * lh;
    LONG height = rcl.yTop - rcl.yBottom;
    LONG top = rcl.yTop;
    if (flags & DT_VCENTER)
        top = rcl.yTop - (height - total) / 2;
    else if (flags & DT_BOTTOM)
        top = rcl.yBottom + total;
    ULONG lineFlags = (flags & (DT_CENTER | DT_RIGHT | DT_MNEMONIC | DT_HALFTONE | DT_UNDERSCORE |
                                DT_STRIKEOUT)) |
                      DT_TOP;
    for (const TextLine &line : lines) {
        if (top <= rcl.yBottom - lh)
            break;
        RECTL lr{rcl.xLeft, top - lh, rcl.xRight, top};
        if (line.length > 0)
            WinDrawText(hps, static_cast<LONG>(line.length),
                        const_cast<PCH>(text.data()) + line.start, &lr, fore, back, lineFlags);
        top -= lh;
    }
    return total;
}

} // namespace os2::controls
