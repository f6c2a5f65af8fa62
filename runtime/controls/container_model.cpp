// The container control's data model; see container_model.h for the decisions it makes.
#include "controls/container_model.h"

#include "cp850.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <unordered_set>

namespace os2::cnr {
namespace {

// Mini and full record headers share their first six fields; only these are read through it.
PMINIRECORDCORE hdr(PRECORDCORE r) {
    return reinterpret_cast<PMINIRECORDCORE>(r);
}

bool empty(const RECTL &r) {
    return r.xLeft >= r.xRight || r.yBottom >= r.yTop;
}

RECTL unite(const RECTL &a, const RECTL &b) {
    if (empty(a))
        return b;
    if (empty(b))
        return a;
    return {std::min(a.xLeft, b.xLeft), std::min(a.yBottom, b.yBottom),
            std::max(a.xRight, b.xRight), std::max(a.yTop, b.yTop)};
}

RECTL intersect(const RECTL &a, const RECTL &b) {
    return {std::max(a.xLeft, b.xLeft), std::max(a.yBottom, b.yBottom),
            std::min(a.xRight, b.xRight), std::min(a.yTop, b.yTop)};
}

bool inside(const RECTL &r, POINTL p) {
    return p.x >= r.xLeft && p.x < r.xRight && p.y >= r.yBottom && p.y < r.yTop;
}

bool contains(const RECTL &outer, const RECTL &inner) {
    return inner.xLeft >= outer.xLeft && inner.xRight <= outer.xRight &&
           inner.yBottom >= outer.yBottom && inner.yTop <= outer.yTop;
}

RECTL inflate(const RECTL &r, LONG by) {
    return {r.xLeft - by, r.yBottom - by, r.xRight + by, r.yTop + by};
}

constexpr ULONG kEmphasisBits =
    CRA_SELECTED | CRA_TARGET | CRA_CURSORED | CRA_INUSE | CRA_DISABLED | CRA_SOURCE;
constexpr ULONG kViewBits = CV_TEXT | CV_NAME | CV_ICON | CV_DETAIL | CV_TREE;
constexpr ULONG kCnrInfoMask = 0x7FFF;
const PRECORDCORE kFirst = reinterpret_cast<PRECORDCORE>(static_cast<uintptr_t>(CMA_FIRST));
const PRECORDCORE kEnd = reinterpret_cast<PRECORDCORE>(static_cast<uintptr_t>(CMA_END));

void appendJsonString(std::string *out, const std::string &s) {
    out->push_back('"');
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out->append("\\\"");
            break;
        case '\\':
            out->append("\\\\");
            break;
        case '\n':
            out->append("\\n");
            break;
        case '\r':
            out->append("\\r");
            break;
        case '\t':
            out->append("\\t");
            break;
        default:
            // Control characters and the code page's upper half become the characters they
            // are in code page 850, so that the text is valid JSON whatever bytes it holds.
            if (c < 0x20 || c >= 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x",
                              static_cast<unsigned>(os2wire::cp850::toUnicode(c)));
                out->append(buf);
            } else {
                out->push_back(static_cast<char>(c));
            }
        }
    }
    out->push_back('"');
}

void appendRect(std::string *out, const RECTL &r) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "[%ld,%ld,%ld,%ld]", static_cast<long>(r.xLeft),
                  static_cast<long>(r.yBottom), static_cast<long>(r.xRight),
                  static_cast<long>(r.yTop));
    out->append(buf);
}

} // namespace

Model::Model(ULONG style, const TextMetrics &metrics, InvalidateSink &sink, SIZEL icon,
             ReadableProbe probe)
    : style_(style), metrics_(metrics), sink_(sink), systemIcon_(icon), probe_(probe) {
    if (systemIcon_.cx <= 0 || systemIcon_.cy <= 0)
        systemIcon_ = {32, 32};
    info_.cb = sizeof(CNRINFO);
    info_.flWindowAttr = CV_ICON;
    info_.xVertSplitbar = -1;
}

Model::~Model() {
    for (auto &[key, entry] : entries_)
        std::free(entry.block);
}

bool Model::fail(ERRORID e) {
    error_ = e;
    return false;
}

bool Model::inserted(const void *record) const {
    Entry *e = find(record);
    return e != nullptr && e->inserted;
}

Model::Entry *Model::find(const void *record) const {
    auto it = entries_.find(record);
    return it == entries_.end() ? nullptr : const_cast<Entry *>(&it->second);
}

Model::Entry *Model::findInserted(const void *record) const {
    Entry *e = find(record);
    return e != nullptr && e->inserted ? e : nullptr;
}

SIZEL Model::iconSize() const {
    if (info_.slBitmapOrIcon.cx > 0 && info_.slBitmapOrIcon.cy > 0)
        return info_.slBitmapOrIcon;
    return systemIcon_;
}

LONG Model::cellWidth() const {
    SIZEL icon = iconSize();
    return std::max(2 * icon.cx, icon.cx + 2 * kTextPadX + 8);
}

std::string Model::readText(PCSZ psz, const Entry *own) const {
    std::string out;
    if (psz == nullptr)
        return out;
    if (probe_ == nullptr) {
        out.assign(psz, strnlen(psz, kMaxText));
        return out;
    }
    if (own != nullptr) {
        const auto *begin = static_cast<const char *>(own->block);
        const auto a = reinterpret_cast<uintptr_t>(psz), b = reinterpret_cast<uintptr_t>(begin);
        if (a >= b && a < b + own->blockSize) {
            const size_t room = std::min(own->blockSize - (a - b), kMaxText);
            const size_t n = strnlen(psz, room);
            out.assign(psz, n);
            if (n < room || n == kMaxText)
                return out;
            psz += n; // the text runs on past the record: the rest is checked as any other
        }
    }
    // Application memory is checked page by page, so a string at the end of a mapping or a wild
    // pointer ends the text instead of the process.
    const char *p = psz;
    while (out.size() < kMaxText) {
        uintptr_t a = reinterpret_cast<uintptr_t>(p);
        if ((p == psz || (a & 4095u) == 0) && !probe_(p, 1))
            break;
        if (*p == 0)
            break;
        out.push_back(*p++);
    }
    return out;
}

void Model::wrap(const std::string &text, LONG maxWidth, std::vector<TextLine> *lines) const {
    lines->clear();
    maxWidth = std::max<LONG>(maxWidth, 1);
    const size_t n = text.size();
    auto w = [&](size_t from, size_t to) { return metrics_.width(text.data() + from, to - from); };
    auto push = [&](size_t from, size_t to) {
        while (to > from && text[to - 1] == ' ')
            --to;
        lines->push_back({static_cast<uint32_t>(from), static_cast<uint32_t>(to - from),
                          to > from ? w(from, to) : 0});
    };
    size_t pos = 0;
    while (pos < n) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = n;
        size_t pend = end > pos && text[end - 1] == '\r' ? end - 1 : end;
        if (pend == pos)
            push(pos, pos);
        size_t start = pos;
        while (start < pend) {
            size_t best = start;
            size_t i = start;
            while (i < pend) {
                size_t j = i;
                while (j < pend && text[j] == ' ')
                    ++j;
                while (j < pend && text[j] != ' ')
                    ++j;
                if (w(start, j) > maxWidth)
                    break;
                best = j;
                i = j;
            }
            if (best == start) {
                // A word wider than the line is broken between characters.
                best = start + 1;
                while (best < pend && w(start, best + 1) <= maxWidth)
                    ++best;
            }
            push(start, best);
            start = best;
            while (start < pend && text[start] == ' ')
                ++start;
        }
        pos = end + 1;
    }
    while (!lines->empty() && lines->back().length == 0)
        lines->pop_back();
}

void Model::measure(Entry &e) {
    e.label = readText(hdr(e.rec)->pszIcon, &e);
    wrap(e.label, textMaxWidth(), &e.lines);
    LONG widest = 0;
    for (const TextLine &l : e.lines)
        widest = std::max(widest, l.width);
    if (e.lines.empty()) {
        e.textWidth = e.textHeight = 0;
    } else {
        e.textWidth = widest + 2 * kTextPadX;
        e.textHeight = static_cast<LONG>(e.lines.size()) * metrics_.lineHeight() + 2 * kTextPadY;
    }
    ++stats_.measured;
}

LONG Model::titleHeight() {
    if ((info_.flWindowAttr & CA_CONTAINERTITLE) == 0)
        return 0;
    LONG wrapWidth = std::max<LONG>(cx_ - 2 * kTitlePadX, 1);
    if (titleWrapWidth_ != wrapWidth) {
        wrap(titleText_, wrapWidth, &titleLines_);
        titleWrapWidth_ = wrapWidth;
    }
    LONG lines = std::max<LONG>(static_cast<LONG>(titleLines_.size()), 1);
    return lines * metrics_.lineHeight() + 2 * kTitlePadY +
           ((info_.flWindowAttr & CA_TITLESEPARATOR) ? kSeparatorBand : 0);
}

RECTL Model::workArea() {
    LONG top = std::max<LONG>(cy_ - titleHeight(), 0);
    return {0, std::min(reserveBottom_, top), std::max<LONG>(cx_ - reserveRight_, 0), top};
}

void Model::setScrollReserve(LONG right, LONG bottom) {
    right = std::max<LONG>(right, 0);
    bottom = std::max<LONG>(bottom, 0);
    if (right == reserveRight_ && bottom == reserveBottom_)
        return;
    // Fewer icons may fit in a row beside a vertical bar; a horizontal one only covers the
    // bottom. Rows that keep their length keep every record where it is.
    if (autoPosition() && perRow(right) != perRow(reserveRight_))
        staleLayout(false);
    reserveRight_ = right;
    reserveBottom_ = bottom;
    dirtyAll();
}

RECTL Model::boundsOf(const Entry &e) const {
    const POINTL o = info_.ptlOrigin;
    const RECTL r = unite(e.icon, e.text);
    return RECTL{r.xLeft + o.x - kMarginX, r.yBottom + o.y - kMarginTop, r.xRight + o.x + kMarginX,
                 r.yTop + o.y + kMarginTop};
}

RECTL Model::extent() {
    ensureLayout();
    if (!boundsKnown_) {
        bounds_ = RECTL{};
        for (Entry *e : items_)
            if (e->inserted && visible(*e))
                bounds_ = unite(bounds_, boundsOf(*e));
        boundsKnown_ = true;
    }
    RECTL all = workArea();
    all.xLeft = 0;
    return unite(all, bounds_);
}

void Model::setOrigin(POINTL origin) {
    if (origin.x == info_.ptlOrigin.x && origin.y == info_.ptlOrigin.y)
        return;
    info_.ptlOrigin = origin;
    staleLayout(true);
}

LONG Model::lineStep() {
    return iconSize().cy + kIconTextGap + metrics_.lineHeight() + kGapY;
}

bool Model::recordBounds(PRECORDCORE record, RECTL *out) {
    Entry *e = findInserted(record);
    if (e == nullptr || !visible(*e))
        return false;
    ensureLayout();
    *out = bounds(*e);
    return true;
}

PRECORDCORE Model::pageNeighbour(PRECORDCORE from, bool down, LONG distance) {
    ensureLayout();
    Entry *cur = findInserted(from);
    if (cur == nullptr || !visible(*cur))
        return neighbour(from, Direction::first);
    LONG cx = (cur->icon.xLeft + cur->icon.xRight) / 2;
    LONG target = cur->icon.yTop + (down ? -distance : distance);
    Entry *best = nullptr;
    long long bestScore = 0;
    for (Entry *e : items_) {
        if (e == cur || !visible(*e))
            continue;
        LONG dy = e->icon.yTop - cur->icon.yTop;
        if (down ? dy >= 0 : dy <= 0)
            continue;
        // The row nearest to a page away, then the icon nearest to the cursor's column.
        long long off = std::abs(e->icon.yTop - target);
        long long side = std::abs((e->icon.xLeft + e->icon.xRight) / 2 - cx);
        long long score = off * 65536 + side;
        if (best == nullptr || score < bestScore) {
            best = e;
            bestScore = score;
        }
    }
    return best != nullptr ? best->rec : cur->rec;
}

TitleView Model::title() {
    TitleView t;
    LONG h = titleHeight();
    if (h == 0)
        return t;
    t.shown = true;
    t.separator = (info_.flWindowAttr & CA_TITLESEPARATOR) != 0;
    t.area = {0, cy_ - h, cx_, cy_};
    t.text = &titleText_;
    t.lines = &titleLines_;
    t.align = info_.flWindowAttr & (CA_TITLELEFT | CA_TITLERIGHT);
    return t;
}

RECTL Model::textLine(const RECTL &text, size_t i) const {
    LONG lh = metrics_.lineHeight();
    LONG top = text.yTop - kTextPadY - static_cast<LONG>(i) * lh;
    return {text.xLeft, top - lh, text.xRight, top};
}

RECTL Model::titleLine(const TitleView &t, size_t i) const {
    LONG lh = metrics_.lineHeight();
    LONG top = t.area.yTop - kTitlePadY - static_cast<LONG>(i) * lh;
    return {t.area.xLeft + kTitlePadX, top - lh, t.area.xRight - kTitlePadX, top};
}

void Model::placeAt(Entry &e, LONG x, LONG y) {
    SIZEL icon = iconSize();
    e.icon = {x, y, x + icon.cx, y + icon.cy};
    LONG centre = x + icon.cx / 2;
    if (e.lines.empty()) {
        e.text = {centre, y, centre, y};
    } else {
        e.text.xLeft = centre - e.textWidth / 2;
        e.text.xRight = e.text.xLeft + e.textWidth;
        e.text.yTop = y - kIconTextGap;
        e.text.yBottom = e.text.yTop - e.textHeight;
    }
    ++stats_.positioned;
    // A record placed anew only widens the bounds; one that moved is handled by its caller.
    if (boundsKnown_)
        bounds_ = unite(bounds_, boundsOf(e));
}

void Model::placeFromPtl(Entry &e) {
    PMINIRECORDCORE h = hdr(e.rec);
    placeAt(e, h->ptlIcon.x - info_.ptlOrigin.x, h->ptlIcon.y - info_.ptlOrigin.y);
}

LONG Model::perRow(LONG reserveRight) {
    return std::max<LONG>((cx_ - reserveRight - 2 * kMarginX + kGapX) / (cellWidth() + kGapX), 1);
}

void Model::placeNext(Entry &e) {
    SIZEL icon = iconSize();
    LONG cw = cellWidth();
    const LONG inRow = perRow(reserveRight_);
    if (!next_.any) {
        next_ = Cursor{0, cy_ - titleHeight() - kMarginTop, 0, true};
    } else if (next_.column >= inRow) {
        next_.rowTop -= next_.rowHeight + kGapY;
        next_.column = 0;
        next_.rowHeight = 0;
    }
    LONG cellX = kMarginX + next_.column * (cw + kGapX);
    // Auto-placed icons are laid out in workspace coordinates from the top of the first view.
    PMINIRECORDCORE h = hdr(e.rec);
    h->ptlIcon.x = cellX + (cw - icon.cx) / 2;
    h->ptlIcon.y = next_.rowTop - icon.cy;
    placeFromPtl(e);
    LONG cellHeight = icon.cy + (e.lines.empty() ? 0 : kIconTextGap + e.textHeight);
    next_.rowHeight = std::max(next_.rowHeight, cellHeight);
    ++next_.column;
}

void Model::arrangeAll() {
    next_ = Cursor{};
    // Every shown record is placed again: the bounds are what they give.
    bounds_ = RECTL{};
    boundsKnown_ = true;
    for (Entry *e : items_)
        if (visible(*e))
            placeNext(*e);
}

void Model::relayoutAll() {
    ++stats_.relayouts;
    if (autoPosition()) {
        arrangeAll();
    } else {
        bounds_ = RECTL{};
        boundsKnown_ = true;
        for (Entry *e : items_)
            if (visible(*e))
                placeFromPtl(*e);
    }
    layoutStale_ = false;
}

void Model::ensureLayout() {
    if (layoutStale_)
        relayoutAll();
}

void Model::staleLayout(bool invalidate) {
    layoutStale_ = true;
    if (invalidate)
        dirtyAll();
}

void Model::dirty(const RECTL &rcl) {
    RECTL r = intersect(rcl, RECTL{0, 0, cx_, cy_});
    if (empty(r))
        return;
    if (!paintPending_) {
        sink_.invalidate(r);
        ++stats_.invalidated;
        paintPending_ = true;
        return;
    }
    pending_ = pendingAny_ ? unite(pending_, r) : r;
    pendingAny_ = true;
}

void Model::dirtyAll() {
    dirty(RECTL{0, 0, cx_, cy_});
}

RECTL Model::bounds(const Entry &e) const {
    return inflate(unite(e.icon, e.text), kEmphasisMargin);
}

void Model::dirtyEntry(const Entry &e) {
    if (!e.inserted || !visible(e))
        return;
    ensureLayout();
    dirty(bounds(e));
}

void Model::beginPaint() {
    ensureLayout();
    if (pendingAny_) {
        sink_.invalidate(pending_);
        ++stats_.invalidated;
    }
    pendingAny_ = false;
    paintPending_ = false;
}

void Model::resize(LONG cx, LONG cy) {
    cx = std::max<LONG>(cx, 0);
    cy = std::max<LONG>(cy, 0);
    if (cx == cx_ && cy == cy_)
        return;
    cx_ = cx;
    cy_ = cy;
    titleWrapWidth_ = -1;
    if (autoPosition())
        staleLayout(false);
    dirtyAll();
}

PRECORDCORE Model::allocRecords(ULONG cbExtra, ULONG count) {
    const ULONG header = miniRecords() ? sizeof(MINIRECORDCORE) : sizeof(RECORDCORE);
    if (count == 0 || cbExtra > 0x7FFFFFFFu - header - kUserPrefix) {
        fail(PMERR_INVALID_PARAMETERS);
        return nullptr;
    }
    // One record, as a program filling a container one file at a time asks, needs no list of
    // blocks to give back.
    void *one = nullptr;
    std::vector<void *> blocks;
    if (count > 1)
        blocks.reserve(count);
    for (ULONG i = 0; i < count; ++i) {
        void *b = std::calloc(1, kUserPrefix + header + cbExtra);
        if (b == nullptr) {
            for (void *p : blocks)
                std::free(p);
            fail(PMERR_HEAP_OUT_OF_MEMORY);
            return nullptr;
        }
        if (count == 1)
            one = b;
        else
            blocks.push_back(b);
    }
    const std::span<void *const> made =
        count == 1 ? std::span<void *const>(&one, 1) : std::span<void *const>(blocks);
    PRECORDCORE first = nullptr;
    PMINIRECORDCORE prev = nullptr;
    for (void *b : made) {
        auto rec = reinterpret_cast<PRECORDCORE>(static_cast<char *>(b) + kUserPrefix);
        hdr(rec)->cb = header;
        Entry &e = entries_[rec];
        e.rec = rec;
        e.block = b;
        e.blockSize = kUserPrefix + header + cbExtra;
        if (prev != nullptr)
            prev->preccNextRecord = hdr(rec);
        else
            first = rec;
        prev = hdr(rec);
    }
    return first;
}

bool Model::freeRecords(PRECORDCORE const *records, ULONG count) {
    if (count == 0 || records == nullptr)
        return fail(PMERR_INVALID_PARAMETERS);
    std::unordered_set<const void *> seen;
    for (ULONG i = 0; i < count; ++i) {
        Entry *e = find(records[i]);
        if (e == nullptr || !seen.insert(records[i]).second)
            return fail(PMERR_INVALID_PARAMETERS);
        if (e->inserted)
            return fail(PMERR_RECORD_CURRENTLY_INSERTED);
    }
    for (ULONG i = 0; i < count; ++i) {
        auto it = entries_.find(records[i]);
        std::free(it->second.block);
        entries_.erase(it);
    }
    return true;
}

ULONG Model::insertRecords(PRECORDCORE first, const RECORDINSERT &ri) {
    if (ri.cb != sizeof(RECORDINSERT) || ri.cRecordsInsert == 0 || ri.pRecordParent != nullptr ||
        (ri.zOrder != CMA_TOP && ri.zOrder != CMA_BOTTOM) || ri.cRecordsInsert > entries_.size())
        return fail(PMERR_INVALID_PARAMETERS);
    Entry *anchor = nullptr;
    if (ri.pRecordOrder != kFirst && ri.pRecordOrder != kEnd) {
        anchor = findInserted(ri.pRecordOrder);
        if (anchor == nullptr)
            return fail(PMERR_INVALID_PARAMETERS);
    }
    std::vector<Entry *> batch;
    batch.reserve(ri.cRecordsInsert);
    // A record given twice in one list is refused; one record alone needs no such look.
    std::unordered_set<Entry *> seen;
    PRECORDCORE p = first;
    for (ULONG i = 0; i < ri.cRecordsInsert; ++i) {
        Entry *e = find(p);
        if (e == nullptr || e->inserted || (ri.cRecordsInsert > 1 && !seen.insert(e).second))
            return fail(PMERR_INVALID_PARAMETERS);
        batch.push_back(e);
        p = reinterpret_cast<PRECORDCORE>(hdr(e->rec)->preccNextRecord);
    }

    auto compare = reinterpret_cast<PFNCNRCOMPARE>(info_.pSortRecord);
    auto pos = ri.pRecordOrder == kFirst ? items_.begin()
               : anchor != nullptr       ? std::next(anchor->item)
                                         : items_.end();
    bool appending = pos == items_.end() && compare == nullptr;
    auto zpos = ri.zOrder == CMA_TOP ? zorder_.end() : zorder_.begin();
    for (Entry *e : batch) {
        if (compare != nullptr) {
            // A sort function places each record; input in order costs one comparison each.
            pos = items_.end();
            while (pos != items_.begin() && compare(e->rec, (*std::prev(pos))->rec, nullptr) < 0)
                --pos;
        }
        e->item = items_.insert(pos, e);
        e->z = zorder_.insert(zpos, e);
        e->inserted = true;
        ULONG &attr = hdr(e->rec)->flRecordAttr;
        if (attr & CRA_CURSORED) {
            if (cursor_ != nullptr)
                hdr(cursor_->rec)->flRecordAttr &= ~CRA_CURSORED;
            cursor_ = e;
        }
        if ((attr & CRA_SELECTED) && singleSelection())
            for (Entry *o : items_)
                if (o != e)
                    hdr(o->rec)->flRecordAttr &= ~CRA_SELECTED;
        measure(*e);
        if (layoutStale_ || !visible(*e))
            continue;
        if (autoPosition() && !appending) {
            staleLayout(ri.fInvalidateRecord != FALSE);
            continue;
        }
        if (autoPosition())
            placeNext(*e);
        else
            placeFromPtl(*e);
        if (ri.fInvalidateRecord)
            dirty(bounds(*e));
    }
    // A container that has the focus shows a cursor: records arriving in one that had none to
    // show put it on the first of them, as gaining the focus would have.
    if (focus_ && cursor_ == nullptr)
        for (Entry *e : items_)
            if (visible(*e)) {
                cursor_ = e;
                changeAttr(*e, CRA_CURSORED, true, nullptr);
                break;
            }
    return count();
}

void Model::forget(Entry &e) {
    boundsKnown_ = false; // the record may have been the outermost
    if (cursor_ == &e)
        cursor_ = nullptr;
    if (dragTarget_ == &e) {
        dragTarget_ = nullptr;
        hdr(e.rec)->flRecordAttr &= ~CRA_TARGET;
    }
    items_.erase(e.item);
    zorder_.erase(e.z);
    e.inserted = false;
}

LONG Model::removeRecords(PRECORDCORE const *records, ULONG count, ULONG flags) {
    if (flags & ~static_cast<ULONG>(CMA_FREE | CMA_INVALIDATE)) {
        fail(PMERR_INVALID_PARAMETERS);
        return -1;
    }
    std::vector<Entry *> gone;
    if (count == 0) {
        gone.assign(items_.begin(), items_.end());
    } else {
        if (records == nullptr) {
            fail(PMERR_INVALID_PARAMETERS);
            return -1;
        }
        std::unordered_set<Entry *> seen;
        for (ULONG i = 0; i < count; ++i) {
            Entry *e = findInserted(records[i]);
            if (e == nullptr || !seen.insert(e).second) {
                fail(PMERR_INVALID_PARAMETERS);
                return -1;
            }
            gone.push_back(e);
        }
    }
    bool invalidate = (flags & CMA_INVALIDATE) != 0;
    if (invalidate && !autoPosition())
        for (Entry *e : gone)
            dirtyEntry(*e);
    for (Entry *e : gone)
        forget(*e);
    if (items_.empty()) {
        next_ = Cursor{};
        layoutStale_ = false;
        if (invalidate)
            dirtyAll();
    } else if (autoPosition() && !gone.empty()) {
        staleLayout(invalidate);
    }
    if (flags & CMA_FREE) {
        for (Entry *e : gone) {
            void *block = e->block;
            entries_.erase(e->rec);
            std::free(block);
        }
    }
    return static_cast<LONG>(this->count());
}

bool Model::setCnrInfo(const CNRINFO &in, ULONG mask) {
    if (mask & ~kCnrInfoMask)
        return fail(PMERR_INVALID_PARAMETERS);
    if (mask & CMA_FLWINDOWATTR) {
        // The icon view is the only view this control draws; asking for another is refused
        // rather than shown wrongly.
        ULONG view = in.flWindowAttr & kViewBits;
        if (view != 0 && view != CV_ICON)
            return fail(PMERR_INVALID_PARAMETERS);
    }
    if ((mask & CMA_SLBITMAPORICON) && (in.slBitmapOrIcon.cx < 0 || in.slBitmapOrIcon.cy < 0 ||
                                        in.slBitmapOrIcon.cx > 1024 || in.slBitmapOrIcon.cy > 1024))
        return fail(PMERR_INVALID_PARAMETERS);

    bool relayout = false;
    bool remeasure = false;
    if (mask & CMA_CNRTITLE) {
        info_.pszCnrTitle = in.pszCnrTitle;
        titleText_ = readText(in.pszCnrTitle);
        titleWrapWidth_ = -1;
        relayout = true;
    }
    if (mask & CMA_FLWINDOWATTR) {
        info_.flWindowAttr = in.flWindowAttr;
        if ((info_.flWindowAttr & kViewBits) == 0)
            info_.flWindowAttr |= CV_ICON;
        titleWrapWidth_ = -1;
        relayout = true;
    }
    if (mask & CMA_PTLORIGIN) {
        info_.ptlOrigin = in.ptlOrigin;
        relayout = true;
    }
    if (mask & CMA_SLBITMAPORICON) {
        info_.slBitmapOrIcon = in.slBitmapOrIcon;
        remeasure = relayout = true;
    }
    if (mask & CMA_DELTA)
        info_.cDelta = in.cDelta;
    if (mask & CMA_LINESPACING)
        info_.cyLineSpacing = in.cyLineSpacing;
    if (mask & CMA_PFIELDINFOLAST)
        info_.pFieldInfoLast = in.pFieldInfoLast;
    if (mask & CMA_PFIELDINFOOBJECT)
        info_.pFieldInfoObject = in.pFieldInfoObject;
    if (mask & CMA_PSORTRECORD)
        info_.pSortRecord = in.pSortRecord;
    if (mask & CMA_XVERTSPLITBAR)
        info_.xVertSplitbar = in.xVertSplitbar;
    if (mask & CMA_SLTREEBITMAPORICON)
        info_.slTreeBitmapOrIcon = in.slTreeBitmapOrIcon;
    if (mask & CMA_TREEBITMAP) {
        info_.hbmExpanded = in.hbmExpanded;
        info_.hbmCollapsed = in.hbmCollapsed;
    }
    if (mask & CMA_TREEICON) {
        info_.hptrExpanded = in.hptrExpanded;
        info_.hptrCollapsed = in.hptrCollapsed;
    }
    if (mask & CMA_CXTREEINDENT)
        info_.cxTreeIndent = in.cxTreeIndent;
    if (mask & CMA_CXTREELINE)
        info_.cxTreeLine = in.cxTreeLine;
    if (remeasure)
        for (Entry *e : items_)
            measure(*e);
    if (relayout) {
        staleLayout(false);
        dirtyAll();
    }
    return true;
}

ULONG Model::queryCnrInfo(CNRINFO *out, ULONG cb) {
    if (out == nullptr || cb == 0) {
        fail(PMERR_INVALID_PARAMETERS);
        return 0;
    }
    CNRINFO info = info_;
    info.cb = sizeof(CNRINFO);
    info.cRecords = count();
    ULONG n = std::min<ULONG>(cb, sizeof(CNRINFO));
    std::memcpy(out, &info, n);
    return n;
}

void Model::changeAttr(Entry &e, ULONG mask, bool on, std::vector<EmphasisChange> *changes) {
    ULONG &attr = hdr(e.rec)->flRecordAttr;
    ULONG now = on ? (attr | mask) : (attr & ~mask);
    if (now == attr)
        return;
    ULONG changed = now ^ attr;
    attr = now;
    if (changes != nullptr)
        changes->push_back({e.rec, changed});
    dirtyEntry(e);
}

bool Model::setEmphasis(PRECORDCORE record, bool on, ULONG attrs,
                        std::vector<EmphasisChange> *changes) {
    if (attrs & ~kEmphasisBits)
        return fail(PMERR_INVALID_PARAMETERS);
    if (record == nullptr) {
        // Only source emphasis applies to the container as a whole.
        if (attrs != CRA_SOURCE)
            return fail(PMERR_INVALID_PARAMETERS);
        if (containerSource_ != on) {
            containerSource_ = on;
            dirtyAll();
        }
        return true;
    }
    Entry *e = findInserted(record);
    if (e == nullptr)
        return fail(PMERR_INVALID_PARAMETERS);
    if ((attrs & CRA_SELECTED) && on && singleSelection())
        for (Entry *o : items_)
            if (o != e && (hdr(o->rec)->flRecordAttr & CRA_SELECTED))
                changeAttr(*o, CRA_SELECTED, false, changes);
    if (attrs & CRA_CURSORED) {
        if (on) {
            if (cursor_ != nullptr && cursor_ != e)
                changeAttr(*cursor_, CRA_CURSORED, false, changes);
            cursor_ = e;
        } else if (cursor_ == e) {
            cursor_ = nullptr;
        }
    }
    if (attrs & CRA_TARGET)
        dragTarget_ = on ? e : (dragTarget_ == e ? nullptr : dragTarget_);
    changeAttr(*e, attrs, on, changes);
    return true;
}

void Model::setDragTarget(bool any, PRECORDCORE record) {
    Entry *e = any && record != nullptr ? findInserted(record) : nullptr;
    bool container = any && e == nullptr;
    if (dragTarget_ != e && dragTarget_ != nullptr) {
        Entry *old = dragTarget_;
        dragTarget_ = nullptr;
        changeAttr(*old, CRA_TARGET, false, nullptr);
    }
    if (e != nullptr && dragTarget_ != e) {
        dragTarget_ = e;
        changeAttr(*e, CRA_TARGET, true, nullptr);
    }
    if (containerTarget_ != container) {
        containerTarget_ = container;
        dirtyAll();
    }
}

bool Model::itemAfter(PRECORDCORE after, std::list<Entry *>::iterator *it) {
    *it = items_.begin();
    if (after == kFirst || after == nullptr)
        return true;
    Entry *e = findInserted(after);
    if (e == nullptr)
        return fail(PMERR_INVALID_PARAMETERS);
    *it = std::next(e->item);
    return true;
}

PRECORDCORE Model::queryEmphasis(PRECORDCORE after, ULONG mask) {
    if (mask == 0) {
        fail(PMERR_INVALID_PARAMETERS);
        return kErrorRecord;
    }
    std::list<Entry *>::iterator it;
    if (!itemAfter(after, &it))
        return kErrorRecord;
    for (; it != items_.end(); ++it)
        if (visible(**it) && (hdr((*it)->rec)->flRecordAttr & mask) == mask)
            return (*it)->rec;
    return nullptr;
}

PRECORDCORE Model::queryRecord(PRECORDCORE record, ULONG cmd, ULONG order) {
    if (order != 0 && order != CMA_ITEMORDER && order != CMA_ZORDER) {
        fail(PMERR_INVALID_PARAMETERS);
        return kErrorRecord;
    }
    // In z-order the first record is the one on top.
    bool z = order == CMA_ZORDER;
    const std::list<Entry *> &l = z ? zorder_ : items_;
    auto pick = [&](auto begin, auto end) -> PRECORDCORE {
        for (auto it = begin; it != end; ++it)
            if (visible(**it))
                return (*it)->rec;
        return nullptr;
    };
    Entry *e = nullptr;
    if (cmd != CMA_FIRST && cmd != CMA_LAST) {
        e = findInserted(record);
        if (e == nullptr) {
            fail(PMERR_INVALID_PARAMETERS);
            return kErrorRecord;
        }
    }
    auto at = [&](Entry *x) { return z ? x->z : x->item; };
    bool forward = (cmd == CMA_FIRST || cmd == CMA_NEXT) != z;
    switch (cmd) {
    case CMA_FIRST:
    case CMA_LAST:
        return forward ? pick(l.begin(), l.end()) : pick(l.rbegin(), l.rend());
    case CMA_NEXT:
    case CMA_PREV:
        if (forward)
            return pick(std::next(at(e)), l.end());
        return pick(std::make_reverse_iterator(at(e)), l.rend());
    case CMA_PARENT:
    case CMA_FIRSTCHILD:
    case CMA_LASTCHILD:
        return nullptr; // records here have neither parents nor children
    default:
        fail(PMERR_INVALID_PARAMETERS);
        return kErrorRecord;
    }
}

bool Model::queryRecordRect(const QUERYRECORDRECT &q, RECTL *out) {
    if (q.cb != sizeof(QUERYRECORDRECT) || out == nullptr)
        return fail(PMERR_INVALID_PARAMETERS);
    Entry *e = findInserted(q.pRecord);
    ULONG extent = q.fsExtent & (CMA_ICON | CMA_TEXT | CMA_TREEICON);
    if (e == nullptr || !visible(*e) || extent == 0 || (extent & CMA_TREEICON) ||
        extent != q.fsExtent)
        return fail(PMERR_INVALID_PARAMETERS);
    ensureLayout();
    RECTL r{};
    bool any = false;
    if (extent & CMA_ICON) {
        r = e->icon;
        any = true;
    }
    if (extent & CMA_TEXT)
        r = any ? unite(r, e->text) : e->text;
    *out = r;
    return true;
}

PRECORDCORE Model::queryRecordFromRect(PRECORDCORE after, const QUERYRECFROMRECT &q) {
    ULONG how = q.fsSearch & (CMA_PARTIAL | CMA_COMPLETE);
    ULONG order = q.fsSearch & (CMA_ITEMORDER | CMA_ZORDER);
    if (q.cb != sizeof(QUERYRECFROMRECT) || (how != CMA_PARTIAL && how != CMA_COMPLETE) ||
        (order != CMA_ITEMORDER && order != CMA_ZORDER)) {
        fail(PMERR_INVALID_PARAMETERS);
        return kErrorRecord;
    }
    Entry *start = nullptr;
    if (after != kFirst && after != nullptr) {
        start = findInserted(after);
        if (start == nullptr) {
            fail(PMERR_INVALID_PARAMETERS);
            return kErrorRecord;
        }
    }
    ensureLayout();
    RECTL want{q.rect.xLeft - info_.ptlOrigin.x, q.rect.yBottom - info_.ptlOrigin.y,
               q.rect.xRight - info_.ptlOrigin.x, q.rect.yTop - info_.ptlOrigin.y};
    auto matches = [&](const Entry &e) {
        if (!visible(e))
            return false;
        RECTL r = unite(e.icon, e.text);
        return how == CMA_COMPLETE ? contains(want, r) : !empty(intersect(want, r));
    };
    if (order == CMA_ITEMORDER) {
        for (auto it = start ? std::next(start->item) : items_.begin(); it != items_.end(); ++it)
            if (matches(**it))
                return (*it)->rec;
    } else {
        auto it = start ? std::make_reverse_iterator(start->z) : zorder_.rbegin();
        for (; it != zorder_.rend(); ++it)
            if (matches(**it))
                return (*it)->rec;
    }
    return nullptr;
}

bool Model::invalidateRecords(PRECORDCORE const *records, ULONG count, ULONG flags) {
    if (flags & ~static_cast<ULONG>(CMA_NOREPOSITION | CMA_REPOSITION | CMA_TEXTCHANGED |
                                    CMA_ERASE | CMA_NOTEXTCHANGED))
        return fail(PMERR_INVALID_PARAMETERS);
    std::vector<Entry *> list;
    if (count == 0) {
        list.assign(items_.begin(), items_.end());
    } else {
        if (records == nullptr)
            return fail(PMERR_INVALID_PARAMETERS);
        for (ULONG i = 0; i < count; ++i) {
            Entry *e = findInserted(records[i]);
            if (e == nullptr)
                return fail(PMERR_INVALID_PARAMETERS);
            list.push_back(e);
        }
    }
    bool text = (flags & CMA_TEXTCHANGED) != 0;
    bool move = (flags & CMA_REPOSITION) != 0 || text;
    if (autoPosition() && move) {
        for (Entry *e : list)
            if (text)
                measure(*e);
        staleLayout(true);
        return true;
    }
    for (Entry *e : list) {
        if (flags & CMA_ERASE || move)
            dirtyEntry(*e);
        if (text)
            measure(*e);
        if (move && !layoutStale_ && visible(*e)) {
            boundsKnown_ = false; // where it was may have been the outermost place
            placeFromPtl(*e);
        }
        dirtyEntry(*e);
    }
    return true;
}

bool Model::eraseRecord(PRECORDCORE record) {
    Entry *e = findInserted(record);
    if (e == nullptr)
        return fail(PMERR_INVALID_PARAMETERS);
    dirtyEntry(*e);
    return true;
}

bool Model::arrange() {
    ensureLayout();
    arrangeAll();
    dirtyAll();
    return true;
}

bool Model::sortRecords(PFNCNRCOMPARE compare, PVOID storage) {
    if (compare == nullptr)
        return fail(PMERR_INVALID_PARAMETERS);
    items_.sort([&](Entry *a, Entry *b) { return compare(a->rec, b->rec, storage) < 0; });
    for (auto it = items_.begin(); it != items_.end(); ++it)
        (*it)->item = it;
    if (autoPosition())
        staleLayout(true);
    return true;
}

bool Model::filterRecords(PFNCNRFILTER filter, PVOID storage) {
    size_t shown = 0;
    for (Entry *e : items_) {
        ULONG &attr = hdr(e->rec)->flRecordAttr;
        bool keep = filter == nullptr || filter(e->rec, storage);
        attr = keep ? (attr & ~CRA_FILTERED) : (attr | CRA_FILTERED);
        if (keep)
            ++shown;
        else if (cursor_ == e)
            cursor_ = nullptr;
    }
    staleLayout(true);
    if (shown == 0 && !items_.empty())
        return fail(PMERR_NOFILTERED_ITEMS);
    return true;
}

PRECORDCORE Model::searchString(const SEARCHSTRING &s, PRECORDCORE after) {
    if (s.cb != sizeof(SEARCHSTRING) || s.pszSearch == nullptr) {
        fail(PMERR_INVALID_PARAMETERS);
        return kErrorRecord;
    }
    std::list<Entry *>::iterator it;
    if (!itemAfter(after, &it))
        return kErrorRecord;
    std::string needle = readText(s.pszSearch);
    auto fold = [&](std::string t) {
        if (!s.fsCaseSensitive)
            for (char &c : t)
                if (c >= 'a' && c <= 'z')
                    c = static_cast<char>(c - 'a' + 'A');
        return t;
    };
    needle = fold(needle);
    for (; it != items_.end(); ++it) {
        if (!visible(**it))
            continue;
        std::string hay = fold((*it)->label);
        size_t at = hay.find(needle);
        if (at != std::string::npos && (!s.fsPrefix || at == 0))
            return (*it)->rec;
    }
    return nullptr;
}

bool Model::queryViewport(RECTL *out, ULONG indicator) {
    if (out == nullptr || (indicator != CMA_WINDOW && indicator != CMA_WORKSPACE))
        return fail(PMERR_INVALID_PARAMETERS);
    RECTL r = workArea();
    if (indicator == CMA_WORKSPACE) {
        r.xLeft += info_.ptlOrigin.x;
        r.xRight += info_.ptlOrigin.x;
        r.yBottom += info_.ptlOrigin.y;
        r.yTop += info_.ptlOrigin.y;
    }
    *out = r;
    return true;
}

Hit Model::hitTest(POINTL p) {
    ensureLayout();
    if (!inside(workArea(), p))
        return {};
    for (auto it = zorder_.rbegin(); it != zorder_.rend(); ++it) {
        const Entry &e = **it;
        if (!visible(e))
            continue;
        if (inside(e.icon, p))
            return {e.rec, Part::icon};
        if (inside(e.text, p))
            return {e.rec, Part::text};
    }
    return {};
}

PRECORDCORE Model::neighbour(PRECORDCORE from, Direction d) {
    ensureLayout();
    auto firstVisible = [&]() -> Entry * {
        for (Entry *e : items_)
            if (visible(*e))
                return e;
        return nullptr;
    };
    // End goes to the last record even before any record was cursored.
    if (d == Direction::last) {
        for (auto it = items_.rbegin(); it != items_.rend(); ++it)
            if (visible(**it))
                return (*it)->rec;
        return nullptr;
    }
    Entry *cur = findInserted(from);
    if (cur == nullptr || !visible(*cur) || d == Direction::first) {
        Entry *f = firstVisible();
        return f ? f->rec : nullptr;
    }
    auto centre = [](const Entry &e) {
        return POINTL{(e.icon.xLeft + e.icon.xRight) / 2, (e.icon.yBottom + e.icon.yTop) / 2};
    };
    POINTL c = centre(*cur);
    Entry *best = nullptr;
    long long bestScore = 0;
    for (Entry *e : items_) {
        if (e == cur || !visible(*e))
            continue;
        POINTL o = centre(*e);
        long long dx = o.x - c.x, dy = o.y - c.y, primary = 0, secondary = 0;
        switch (d) {
        case Direction::right:
            primary = dx, secondary = dy;
            break;
        case Direction::left:
            primary = -dx, secondary = dy;
            break;
        case Direction::up:
            primary = dy, secondary = dx;
            break;
        default:
            primary = -dy, secondary = dx;
            break;
        }
        if (primary <= 0)
            continue;
        // Straight on is preferred: the sideways distance counts three times.
        long long score = primary * primary + 9 * secondary * secondary;
        if (best == nullptr || score < bestScore) {
            best = e;
            bestScore = score;
        }
    }
    if (best == nullptr && (d == Direction::right || d == Direction::left)) {
        // At the end of a row the cursor goes on in item order.
        if (d == Direction::right) {
            for (auto it = std::next(cur->item); it != items_.end(); ++it)
                if (visible(**it))
                    return (*it)->rec;
        } else {
            for (auto it = std::make_reverse_iterator(cur->item); it != items_.rend(); ++it)
                if (visible(**it))
                    return (*it)->rec;
        }
    }
    return best != nullptr ? best->rec : cur->rec;
}

void Model::setFocus(bool focus, std::vector<EmphasisChange> *changes) {
    focus_ = focus;
    if (focus && cursor_ == nullptr) {
        for (Entry *e : items_) {
            if (visible(*e)) {
                cursor_ = e;
                changeAttr(*e, CRA_CURSORED, true, changes);
                break;
            }
        }
    }
    if (cursor_ != nullptr)
        dirtyEntry(*cursor_);
}

void Model::deselectAll(std::vector<EmphasisChange> *changes) {
    for (Entry *e : items_)
        if (hdr(e->rec)->flRecordAttr & CRA_SELECTED)
            changeAttr(*e, CRA_SELECTED, false, changes);
}

void Model::select(PRECORDCORE record, bool toggle, bool extend,
                   std::vector<EmphasisChange> *changes) {
    Entry *e = findInserted(record);
    if (e == nullptr) {
        if (!singleSelection() && !extend)
            deselectAll(changes);
        return;
    }
    bool multiple = (style_ & CCS_MULTIPLESEL) != 0;
    bool on = true;
    if (!singleSelection() && (multiple || toggle))
        on = (hdr(e->rec)->flRecordAttr & CRA_SELECTED) == 0;
    else if (!singleSelection() && !extend)
        for (Entry *o : items_)
            if (o != e && (hdr(o->rec)->flRecordAttr & CRA_SELECTED))
                changeAttr(*o, CRA_SELECTED, false, changes);
    if (singleSelection())
        for (Entry *o : items_)
            if (o != e && (hdr(o->rec)->flRecordAttr & CRA_SELECTED))
                changeAttr(*o, CRA_SELECTED, false, changes);
    changeAttr(*e, CRA_SELECTED, on, changes);
    moveCursor(record, false, changes);
}

void Model::moveCursor(PRECORDCORE record, bool selectToo, std::vector<EmphasisChange> *changes) {
    Entry *e = findInserted(record);
    if (e == nullptr)
        return;
    if (cursor_ != nullptr && cursor_ != e)
        changeAttr(*cursor_, CRA_CURSORED, false, changes);
    cursor_ = e;
    changeAttr(*e, CRA_CURSORED, true, changes);
    if (selectToo)
        select(record, false, false, changes);
}

POINTL Model::iconOffset(PRECORDCORE record, POINTL p) {
    Entry *e = findInserted(record);
    if (e == nullptr)
        return {0, 0};
    ensureLayout();
    return {e->icon.xLeft - p.x, e->icon.yBottom - p.y};
}

void Model::records(const RECTL &update, std::vector<RecordView> *out) {
    ensureLayout();
    out->clear();
    for (Entry *e : zorder_) {
        if (!visible(*e) || empty(intersect(bounds(*e), update)))
            continue;
        out->push_back({e->rec, e->icon, e->text, &e->label, &e->lines, hdr(e->rec)->flRecordAttr,
                        hdr(e->rec)->hptrIcon});
    }
}

std::string Model::describe() {
    ensureLayout();
    static const struct {
        ULONG bit;
        const char *name;
    } kNames[] = {{CRA_SELECTED, "selected"}, {CRA_TARGET, "target"},
                  {CRA_CURSORED, "cursored"}, {CRA_INUSE, "inuse"},
                  {CRA_FILTERED, "filtered"}, {CRA_DISABLED, "disabled"},
                  {CRA_SOURCE, "source"}};
    std::string out = "[";
    bool firstRecord = true;
    for (Entry *e : items_) {
        PMINIRECORDCORE h = hdr(e->rec);
        if (!firstRecord)
            out.push_back(',');
        firstRecord = false;
        out.append("{\"text\":");
        appendJsonString(&out, e->label);
        char buf[96];
        std::snprintf(buf, sizeof buf, ",\"hptrIcon\":%lu,\"attr\":%lu,\"rect\":",
                      static_cast<unsigned long>(h->hptrIcon),
                      static_cast<unsigned long>(h->flRecordAttr));
        out.append(buf);
        appendRect(&out, visible(*e) ? unite(e->icon, e->text) : RECTL{});
        out.append(",\"icon\":");
        appendRect(&out, visible(*e) ? e->icon : RECTL{});
        out.append(",\"emphasis\":[");
        bool firstName = true;
        for (const auto &n : kNames) {
            if ((h->flRecordAttr & n.bit) == 0)
                continue;
            if (!firstName)
                out.push_back(',');
            firstName = false;
            out.push_back('"');
            out.append(n.name);
            out.push_back('"');
        }
        out.append("]}");
    }
    out.push_back(']');
    return out;
}

} // namespace os2::cnr
