// The container control's data model, free of any window system: the records it allocated, their
// item order and z-order, icon-view positions, the title area, emphasis, hit testing and the
// rectangles that need repainting. The window procedure (container.cpp) drives it.
//
// Decisions, where OS/2 leaves a detail to the control:
// - Every record lives in its own block of the process heap, zero-filled, with 8 bytes in front
//   of it that belong to the record's user (the Workplace Shell keeps its object pointer there).
//   Only blocks this model allocated are accepted anywhere; any other pointer is refused with
//   PMERR_INVALID_PARAMETERS before it is read.
// - Icon view cells: an icon of the system icon size (or CNRINFO's slBitmapOrIcon), a cell twice
//   the icon's width, its text wrapped to the cell's width under the icon and centred on it.
//   Rows run left to right from a margin of 8 pels, 4 pels between cells, 8 between rows; a row
//   is as tall as its tallest cell. Records are laid out in item order.
// - Coordinates: window coordinates, y up, (0,0) the window's lower-left corner. A record's
//   ptlIcon is in workspace coordinates, which are window coordinates plus CNRINFO's ptlOrigin.
// - The title is wrapped to the window's width (line feeds break it too), padded 3 pels above
//   and below, and followed by a 2-pel band whose upper line is the separator.
// - Repainting is coalesced: the first change after a paint invalidates its rectangle at once
//   (so that a paint comes), later ones only widen a pending rectangle that the next paint
//   invalidates before it begins. Appending to an auto-positioned view places the new record
//   from the end of the last row; other changes to the order mark the layout stale and it is
//   rebuilt once, when something next needs a position.
// - The record text is copied when it is measured (insertion, CMA_TEXTCHANGED, a change of
//   view), so a string the application frees or shortens later is never read while painting.
#pragma once

#include <os2.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace os2::cnr {

// The failure value of the messages that answer a record pointer.
inline const PRECORDCORE kErrorRecord = reinterpret_cast<PRECORDCORE>(-1);
// Bytes in front of each record that belong to its user.
inline constexpr ULONG kUserPrefix = 8;
// Longest record text or title read from the application.
inline constexpr size_t kMaxText = 4096;

// Text measured in the control's font.
class TextMetrics {
  public:
    virtual ~TextMetrics() = default;
    virtual LONG lineHeight() const = 0;
    virtual LONG width(const char *text, size_t length) const = 0;
};

// Receives the rectangles (window coordinates) that must be repainted.
class InvalidateSink {
  public:
    virtual ~InvalidateSink() = default;
    virtual void invalidate(const RECTL &rcl) = 0;
};

// Whether `length` bytes at `p` may be read; the window checks application memory with it.
using ReadableProbe = bool (*)(const void *p, size_t length);

struct TextLine {
    uint32_t offset;
    uint32_t length;
    LONG width;
};

enum class Part { none, icon, text };

struct Hit {
    PRECORDCORE record = nullptr;
    Part part = Part::none;
};

struct EmphasisChange {
    PRECORDCORE record;
    ULONG mask;
};

enum class Direction { left, right, up, down, first, last };

// What the window draws of one record.
struct RecordView {
    PRECORDCORE record;
    RECTL icon;
    RECTL text;
    const std::string *label;
    const std::vector<TextLine> *lines;
    ULONG attr;
    HPOINTER hptrIcon;
};

struct TitleView {
    bool shown = false;
    bool separator = false;
    RECTL area{};
    const std::string *text = nullptr;
    const std::vector<TextLine> *lines = nullptr;
    ULONG align = 0; // CA_TITLELEFT, CA_TITLERIGHT or 0 for centred
};

// Work done, counted for tests that check the cost of a batch rather than its time.
struct Stats {
    uint64_t positioned = 0;  // records given a position
    uint64_t measured = 0;    // record texts wrapped
    uint64_t relayouts = 0;   // full layout passes
    uint64_t invalidated = 0; // rectangles handed to the sink
};

class Model {
  public:
    // `style` is the window style (CCS_*); `icon` the system icon size.
    Model(ULONG style, const TextMetrics &metrics, InvalidateSink &sink, SIZEL icon,
          ReadableProbe probe = nullptr);
    ~Model();
    Model(const Model &) = delete;
    Model &operator=(const Model &) = delete;

    // The PM error of the last call that failed.
    ERRORID error() const { return error_; }
    const Stats &stats() const { return stats_; }
    ULONG style() const { return style_; }
    // Whether a pointer is a record this model allocated (inserted or not).
    bool owns(const void *record) const { return entries_.count(record) != 0; }
    bool inserted(const void *record) const;
    ULONG count() const { return static_cast<ULONG>(items_.size()); }

    void resize(LONG cx, LONG cy);
    SIZEL size() const { return {cx_, cy_}; }

    // CM_ALLOCRECORD: `count` chained records with `cbExtra` bytes each after the header.
    PRECORDCORE allocRecords(ULONG cbExtra, ULONG count);
    // CM_FREERECORD: records that are not inserted.
    bool freeRecords(PRECORDCORE const *records, ULONG count);
    // CM_INSERTRECORD: the number of records in the container, 0 on failure.
    ULONG insertRecords(PRECORDCORE first, const RECORDINSERT &ri);
    // CM_REMOVERECORD (count 0: all records): the number left, -1 on failure.
    LONG removeRecords(PRECORDCORE const *records, ULONG count, ULONG flags);

    bool setCnrInfo(const CNRINFO &info, ULONG mask);
    // CM_QUERYCNRINFO: bytes copied, 0 on failure.
    ULONG queryCnrInfo(CNRINFO *info, ULONG cb);

    // CM_SETRECORDEMPHASIS; `changes` gets each record whose emphasis changed.
    bool setEmphasis(PRECORDCORE record, bool on, ULONG attrs,
                     std::vector<EmphasisChange> *changes);
    bool containerSource() const { return containerSource_; }
    bool containerTarget() const { return containerTarget_; }
    // Target emphasis while something is dragged over: a record, the container (null), or none.
    void setDragTarget(bool any, PRECORDCORE record);
    // CM_QUERYRECORDEMPHASIS: `after` is CMA_FIRST or an inserted record.
    PRECORDCORE queryEmphasis(PRECORDCORE after, ULONG mask);
    // CM_QUERYRECORD.
    PRECORDCORE queryRecord(PRECORDCORE record, ULONG cmd, ULONG order);
    // CM_QUERYRECORDRECT, in window coordinates.
    bool queryRecordRect(const QUERYRECORDRECT &q, RECTL *out);
    // CM_QUERYRECORDFROMRECT: the rectangle is in workspace coordinates.
    PRECORDCORE queryRecordFromRect(PRECORDCORE after, const QUERYRECFROMRECT &q);
    // CM_INVALIDATERECORD (count 0: all records).
    bool invalidateRecords(PRECORDCORE const *records, ULONG count, ULONG flags);
    bool eraseRecord(PRECORDCORE record);
    bool arrange();
    bool sortRecords(PFNCNRCOMPARE compare, PVOID storage);
    bool filterRecords(PFNCNRFILTER filter, PVOID storage);
    PRECORDCORE searchString(const SEARCHSTRING &s, PRECORDCORE after);
    bool queryViewport(RECTL *out, ULONG indicator);

    // Input.
    Hit hitTest(POINTL window);
    PRECORDCORE cursored() const { return cursor_ != nullptr ? cursor_->rec : nullptr; }
    PRECORDCORE neighbour(PRECORDCORE from, Direction d);
    void setFocus(bool focus, std::vector<EmphasisChange> *changes);
    bool focused() const { return focus_; }
    // Selects by a click or a key: `extend` keeps the others (Ctrl), `toggle` flips the record.
    void select(PRECORDCORE record, bool toggle, bool extend, std::vector<EmphasisChange> *changes);
    void moveCursor(PRECORDCORE record, bool selectToo, std::vector<EmphasisChange> *changes);
    void deselectAll(std::vector<EmphasisChange> *changes);
    // Offset of a record's icon from a window point (for the drag image).
    POINTL iconOffset(PRECORDCORE record, POINTL window);

    // Scrolling. The strips along the right and the bottom that scroll bars cover: the records'
    // area (workArea) and the auto-positioned rows leave them out.
    void setScrollReserve(LONG right, LONG bottom);
    // The workspace rectangle the shown records take, with margins, united with the home view
    // (the work area at origin 0,0).
    RECTL extent();
    POINTL origin() const { return info_.ptlOrigin; }
    void setOrigin(POINTL origin);
    // What one line of scrolling moves: about a row of icons.
    LONG lineStep();
    // A shown record's rectangle with its emphasis, in window coordinates.
    bool recordBounds(PRECORDCORE record, RECTL *out);
    // The record nearest to `distance` pels below (down) or above `from`; `from` when none.
    PRECORDCORE pageNeighbour(PRECORDCORE from, bool down, LONG distance);

    // Painting: flushes the pending rectangle; then the records to draw in z-order, bottom first.
    void beginPaint();
    void records(const RECTL &update, std::vector<RecordView> *out);
    TitleView title();
    RECTL workArea();

    // Where line `i` of a record's text or of the title is drawn.
    RECTL textLine(const RECTL &text, size_t i) const;
    RECTL titleLine(const TitleView &t, size_t i) const;

    // The records in item order as JSON text for the control tool.
    std::string describe();

  private:
    struct Entry {
        PRECORDCORE rec = nullptr;
        void *block = nullptr;
        size_t blockSize = 0;
        bool inserted = false;
        std::list<Entry *>::iterator item;
        std::list<Entry *>::iterator z;
        RECTL icon{};
        RECTL text{};
        std::string label;
        std::vector<TextLine> lines;
        LONG textWidth = 0;
        LONG textHeight = 0;
    };
    struct Cursor {
        int column = 0;
        LONG rowTop = 0;
        LONG rowHeight = 0;
        bool any = false;
    };

    bool fail(ERRORID e);
    Entry *find(const void *record) const;
    Entry *findInserted(const void *record) const;
    // Where a search after `after` starts (the first item for CMA_FIRST or none); false, with the
    // error set, for a record the container does not hold.
    bool itemAfter(PRECORDCORE after, std::list<Entry *>::iterator *it);
    bool miniRecords() const { return (style_ & CCS_MINIRECORDCORE) != 0; }
    bool autoPosition() const { return (style_ & CCS_AUTOPOSITION) != 0; }
    bool singleSelection() const { return (style_ & (CCS_EXTENDSEL | CCS_MULTIPLESEL)) == 0; }
    bool visible(const Entry &e) const { return (e.rec->flRecordAttr & CRA_FILTERED) == 0; }
    SIZEL iconSize() const;
    LONG cellWidth() const;
    LONG textMaxWidth() const { return cellWidth() - 2 * kTextPadX; }
    LONG titleHeight();
    void wrap(const std::string &text, LONG maxWidth, std::vector<TextLine> *lines) const;
    // Text the application points at; what lies inside `own` (a block this container allocated)
    // is read without asking whether it is readable.
    std::string readText(PCSZ psz, const Entry *own = nullptr) const;
    void measure(Entry &e);
    void placeAt(Entry &e, LONG xIcon, LONG yIcon);
    void placeFromPtl(Entry &e);
    void placeNext(Entry &e);
    void arrangeAll();
    void ensureLayout();
    void staleLayout(bool invalidate);
    // How many auto-placed icons a row holds beside a bar of this width.
    LONG perRow(LONG reserveRight);
    // What a placed record adds to the bounds, in workspace coordinates.
    RECTL boundsOf(const Entry &e) const;
    void relayoutAll();
    void dirty(const RECTL &rcl);
    void dirtyEntry(const Entry &e);
    void dirtyAll();
    RECTL bounds(const Entry &e) const;
    void changeAttr(Entry &e, ULONG mask, bool on, std::vector<EmphasisChange> *changes);
    void forget(Entry &e);

    static constexpr LONG kMarginX = 8;
    static constexpr LONG kMarginTop = 8;
    static constexpr LONG kGapX = 4;
    static constexpr LONG kGapY = 8;
    static constexpr LONG kIconTextGap = 2;
    static constexpr LONG kTextPadX = 2;
    static constexpr LONG kTextPadY = 1;
    static constexpr LONG kEmphasisMargin = 3;
    static constexpr LONG kTitlePadX = 4;
    static constexpr LONG kTitlePadY = 3;
    static constexpr LONG kSeparatorBand = 2;

    ULONG style_;
    const TextMetrics &metrics_;
    InvalidateSink &sink_;
    SIZEL systemIcon_;
    ReadableProbe probe_;
    ERRORID error_ = 0;
    Stats stats_;

    LONG cx_ = 0;
    LONG cy_ = 0;
    LONG reserveRight_ = 0;
    LONG reserveBottom_ = 0;
    CNRINFO info_{};
    std::string titleText_;
    std::vector<TextLine> titleLines_;
    LONG titleWrapWidth_ = -1;

    // Each record's entry, which stays where it is while the table grows (its nodes do not move).
    std::unordered_map<const void *, Entry> entries_;
    std::list<Entry *> items_;
    std::list<Entry *> zorder_; // bottom first
    Entry *cursor_ = nullptr;
    Entry *dragTarget_ = nullptr;
    bool containerSource_ = false;
    bool containerTarget_ = false;
    bool focus_ = false;

    bool layoutStale_ = false;
    // The union of every shown record's cell in workspace coordinates, margins included, kept as
    // records are placed so that the extent (asked for at every paint and scroll) does not walk
    // them all; a layout made anew makes it anew, and a record removed or moved has it walked
    // again.
    RECTL bounds_{};
    bool boundsKnown_ = false;
    Cursor next_;
    bool paintPending_ = false;
    bool pendingAny_ = false;
    RECTL pending_{};
};

} // namespace os2::cnr
