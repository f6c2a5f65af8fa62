// The container's data model: records, orders, icon-view layout, title, hit testing, emphasis,
// removal, validation of foreign pointers and the cost of batches of insertions.
#include "controls/container_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using os2::cnr::Direction;
using os2::cnr::EmphasisChange;
using os2::cnr::kErrorRecord;
using os2::cnr::Model;
using os2::cnr::Part;

// A fixed-pitch font: 6 pels a character, 12 a line.
class FixedMetrics : public os2::cnr::TextMetrics {
  public:
    LONG lineHeight() const override { return 12; }
    LONG width(const char *, size_t length) const override { return 6 * LONG(length); }
};

class CountingSink : public os2::cnr::InvalidateSink {
  public:
    void invalidate(const RECTL &r) override { rects.push_back(r); }
    std::vector<RECTL> rects;
};

struct CnrRec {
    MINIRECORDCORE mrc;
    char szFileName[260];
};

const ULONG kAppStyle = CCS_MINIRECORDCORE | CCS_AUTOPOSITION | CCS_SINGLESEL;
const PRECORDCORE kEnd = reinterpret_cast<PRECORDCORE>(CMA_END);
const PRECORDCORE kFirst = reinterpret_cast<PRECORDCORE>(CMA_FIRST);

RECORDINSERT insertion(PRECORDCORE order = kEnd, ULONG z = CMA_TOP, ULONG n = 1,
                       BOOL invalidate = TRUE) {
    RECORDINSERT ri{};
    ri.cb = sizeof ri;
    ri.pRecordOrder = order;
    ri.zOrder = z;
    ri.cRecordsInsert = n;
    ri.fInvalidateRecord = invalidate;
    return ri;
}

bool sameRect(const RECTL &r, LONG l, LONG b, LONG rt, LONG t) {
    return r.xLeft == l && r.yBottom == b && r.xRight == rt && r.yTop == t;
}

class ContainerModel : public ::testing::Test {
  protected:
    explicit ContainerModel(ULONG style = kAppStyle) : model(style, metrics, sink, SIZEL{40, 40}) {
        model.resize(512, 384);
        model.beginPaint(); // the first paint after sizing
        sink.rects.clear();
    }

    // A record named like an icon file, inserted at the end.
    CnrRec *add(const char *name, const RECORDINSERT &ri = insertion()) {
        auto *r = reinterpret_cast<CnrRec *>(model.allocRecords(260, 1));
        if (r == nullptr)
            return nullptr;
        std::strncpy(r->szFileName, name, sizeof r->szFileName - 1);
        r->mrc.pszIcon = r->szFileName;
        r->mrc.hptrIcon = 0x100 + model.count();
        if (model.insertRecords(rec(r), ri) == 0)
            return nullptr;
        return r;
    }
    static PRECORDCORE rec(CnrRec *r) { return reinterpret_cast<PRECORDCORE>(r); }
    RECTL rect(CnrRec *r, ULONG extent = CMA_ICON | CMA_TEXT) {
        QUERYRECORDRECT q{sizeof q, rec(r), FALSE, extent};
        RECTL out{};
        EXPECT_TRUE(model.queryRecordRect(q, &out));
        return out;
    }
    std::vector<PRECORDCORE> order(ULONG how = CMA_ITEMORDER) {
        std::vector<PRECORDCORE> out;
        for (PRECORDCORE p = model.queryRecord(nullptr, CMA_FIRST, how); p != nullptr;
             p = model.queryRecord(p, CMA_NEXT, how)) {
            EXPECT_NE(p, kErrorRecord);
            if (p == kErrorRecord)
                break;
            out.push_back(p);
        }
        return out;
    }

    FixedMetrics metrics;
    CountingSink sink;
    Model model;
};

TEST_F(ContainerModel, AllocatesZeroedChainedRecordsWithTheirHeaderSize) {
    auto *first = reinterpret_cast<CnrRec *>(model.allocRecords(260, 3));
    ASSERT_NE(first, nullptr);
    std::vector<PMINIRECORDCORE> chain;
    for (PMINIRECORDCORE p = &first->mrc; p != nullptr; p = p->preccNextRecord)
        chain.push_back(p);
    ASSERT_EQ(chain.size(), 3u);
    for (PMINIRECORDCORE p : chain) {
        EXPECT_EQ(p->cb, sizeof(MINIRECORDCORE));
        EXPECT_TRUE(model.owns(p));
        EXPECT_FALSE(model.inserted(p));
        const auto *bytes = reinterpret_cast<const unsigned char *>(p) - os2::cnr::kUserPrefix;
        for (size_t i = 0; i < os2::cnr::kUserPrefix; ++i)
            EXPECT_EQ(bytes[i], 0) << "user word byte " << i;
        const auto *rec = reinterpret_cast<const CnrRec *>(p);
        for (char c : rec->szFileName)
            ASSERT_EQ(c, 0);
    }

    CountingSink otherSink;
    Model full(CCS_AUTOPOSITION, metrics, otherSink, SIZEL{40, 40});
    PRECORDCORE r = full.allocRecords(0, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cb, sizeof(RECORDCORE));
    EXPECT_EQ(r->pszText, nullptr);

    EXPECT_EQ(model.allocRecords(260, 0), nullptr);
    EXPECT_EQ(model.error(), PMERR_INVALID_PARAMETERS);
    EXPECT_EQ(model.allocRecords(0xFFFFFFF0u, 1), nullptr);
    EXPECT_EQ(model.error(), PMERR_INVALID_PARAMETERS);
}

TEST_F(ContainerModel, InsertionOrdersAndZOrder) {
    CnrRec *a = add("A.ICO");
    CnrRec *b = add("B.ICO");
    CnrRec *c = add("C.ICO", insertion(kFirst));
    CnrRec *d = add("D.ICO", insertion(rec(a), CMA_BOTTOM));
    ASSERT_TRUE(a && b && c && d);
    EXPECT_EQ(order(), (std::vector<PRECORDCORE>{rec(c), rec(a), rec(d), rec(b)}));
    // z-order from the top: the last record put on top first, the one put at the bottom last.
    EXPECT_EQ(order(CMA_ZORDER), (std::vector<PRECORDCORE>{rec(c), rec(b), rec(a), rec(d)}));
    EXPECT_EQ(model.queryRecord(nullptr, CMA_LAST, CMA_ITEMORDER), rec(b));
    EXPECT_EQ(model.queryRecord(rec(d), CMA_PREV, CMA_ITEMORDER), rec(a));
    EXPECT_EQ(model.queryRecord(rec(c), CMA_PREV, CMA_ITEMORDER), nullptr);
    EXPECT_EQ(model.queryRecord(rec(a), CMA_FIRSTCHILD, CMA_ITEMORDER), nullptr);

    // A chain of three goes in as one batch, in chain order.
    auto *chain = reinterpret_cast<CnrRec *>(model.allocRecords(260, 3));
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(model.insertRecords(rec(chain), insertion(kFirst, CMA_TOP, 3)), 7u);
    std::vector<PRECORDCORE> items = order();
    ASSERT_EQ(items.size(), 7u);
    EXPECT_EQ(items[0], rec(chain));
    EXPECT_EQ(items[1], reinterpret_cast<PRECORDCORE>(chain->mrc.preccNextRecord));
    EXPECT_EQ(items[3], rec(c));
}

TEST_F(ContainerModel, RefusesBadInsertionsWithoutChangingAnything) {
    CnrRec *a = add("A.ICO");
    ASSERT_NE(a, nullptr);
    auto *fresh = reinterpret_cast<CnrRec *>(model.allocRecords(260, 1));
    auto *spare = reinterpret_cast<CnrRec *>(model.allocRecords(260, 1));
    CnrRec foreign{};
    foreign.mrc.cb = sizeof(MINIRECORDCORE);

    struct Row {
        const char *what;
        PRECORDCORE record;
        RECORDINSERT ri;
    };
    RECORDINSERT badCb = insertion();
    badCb.cb = 20;
    RECORDINSERT withParent = insertion();
    withParent.pRecordParent = rec(a);
    const Row rows[] = {
        {"a record this container never allocated", rec(&foreign), insertion()},
        {"a record already inserted", rec(a), insertion()},
        {"a null record", nullptr, insertion()},
        {"a wrong structure size", rec(fresh), badCb},
        {"an unknown z-order", rec(fresh), insertion(kEnd, 7)},
        {"a parent record", rec(fresh), withParent},
        {"an order record that is not inserted", rec(fresh), insertion(rec(spare))},
        {"an order pointer from elsewhere", rec(fresh), insertion(rec(&foreign))},
        {"more records than the chain holds", rec(fresh), insertion(kEnd, CMA_TOP, 2)},
        {"no records", rec(fresh), insertion(kEnd, CMA_TOP, 0)},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(model.insertRecords(row.record, row.ri), 0u) << row.what;
        EXPECT_EQ(model.error(), PMERR_INVALID_PARAMETERS) << row.what;
        EXPECT_EQ(model.count(), 1u) << row.what;
    }
    EXPECT_FALSE(model.inserted(fresh));
    EXPECT_EQ(model.insertRecords(rec(fresh), insertion()), 2u);
}

// GCC 12 at -O3 reports a bogus -Wrestrict overlap inside std::string's concatenation with a short
// literal here (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
TEST_F(ContainerModel, AutoPositionsRowsLeftToRightTopToBottom) {
    std::vector<CnrRec *> recs;
    for (int i = 0; i < 12; ++i)
        recs.push_back(add(("I" + std::to_string(i) + ".ICO").c_str()));
    // 80-pel cells with 4 pels between them from a margin of 8: five to a 512-pel row.
    EXPECT_TRUE(sameRect(rect(recs[0], CMA_ICON), 28, 336, 68, 376));
    EXPECT_TRUE(sameRect(rect(recs[4], CMA_ICON), 364, 336, 404, 376));
    EXPECT_TRUE(sameRect(rect(recs[5], CMA_ICON), 28, 272, 68, 312));
    EXPECT_TRUE(sameRect(rect(recs[11], CMA_ICON), 112, 208, 152, 248));
    EXPECT_EQ(recs[5]->mrc.ptlIcon.x, 28);
    EXPECT_EQ(recs[5]->mrc.ptlIcon.y, 272);
    // "I0.ICO" is 36 pels wide: its text box (2 pels of padding) centred 2 pels under the icon.
    EXPECT_TRUE(sameRect(rect(recs[0], CMA_TEXT), 28, 320, 68, 334));
    EXPECT_TRUE(sameRect(rect(recs[10], CMA_TEXT), 25, 192, 71, 206)); // "I10.ICO": 42 pels

    // Narrower: two to a row, and the records follow without being asked to.
    model.resize(256, 384);
    EXPECT_TRUE(sameRect(rect(recs[2], CMA_ICON), 28, 272, 68, 312));
    EXPECT_TRUE(sameRect(rect(recs[3], CMA_ICON), 112, 272, 152, 312));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST_F(ContainerModel, TitlesWrapUnderTheirIconsAndMakeTheirRowTaller) {
    CnrRec *a = add("Hello World Foo");
    CnrRec *b = add("ICONWITHAVERYLONGNAME.ICO");
    CnrRec *c = add("line one\nline two");
    CnrRec *next = nullptr;
    for (int i = 0; i < 3; ++i)
        next = add("X.ICO");
    std::vector<os2::cnr::RecordView> views;
    model.records(RECTL{0, 0, 512, 384}, &views);
    auto linesOf = [&](CnrRec *r) {
        std::vector<std::string> out;
        for (const auto &v : views)
            if (v.record == rec(r))
                for (const auto &l : *v.lines)
                    out.push_back(v.label->substr(l.offset, l.length));
        return out;
    };
    EXPECT_EQ(linesOf(a), (std::vector<std::string>{"Hello World", "Foo"}));
    EXPECT_EQ(linesOf(b), (std::vector<std::string>{"ICONWITHAVER", "YLONGNAME.IC", "O"}));
    EXPECT_EQ(linesOf(c), (std::vector<std::string>{"line one", "line two"}));
    // Three lines of text: the second row starts under the tallest cell of the first.
    RECTL text = rect(b, CMA_TEXT);
    EXPECT_EQ(text.yTop - text.yBottom, 3 * 12 + 2);
    EXPECT_EQ(rect(next, CMA_ICON).yTop, text.yBottom - 8);
    EXPECT_EQ(model.textLine(text, 1).yTop, text.yTop - 1 - 12);
}

TEST_F(ContainerModel, TwoLineTitleWithSeparatorSitsAboveTheRecords) {
    static char title[] = "Drag to a WPS object\nor drop a WPS object here";
    CNRINFO info{};
    info.cb = sizeof info;
    info.pszCnrTitle = title;
    info.flWindowAttr = 0x80604;
    CnrRec *a = add("A.ICO");
    ASSERT_TRUE(model.setCnrInfo(info, 5));
    os2::cnr::TitleView t = model.title();
    ASSERT_TRUE(t.shown);
    EXPECT_TRUE(t.separator);
    ASSERT_EQ(t.lines->size(), 2u);
    EXPECT_EQ(t.text->substr((*t.lines)[1].offset, (*t.lines)[1].length),
              "or drop a WPS object here");
    // Two lines, 3 pels above and below, and the 2-pel separator band.
    EXPECT_TRUE(sameRect(t.area, 0, 352, 512, 384));
    EXPECT_EQ(model.workArea().yTop, 352);
    EXPECT_TRUE(sameRect(rect(a, CMA_ICON), 28, 304, 68, 344));
    EXPECT_EQ(model.hitTest(POINTL{40, 360}).record, nullptr) << "the title is not a record";

    CNRINFO back{};
    EXPECT_EQ(model.queryCnrInfo(&back, sizeof back), sizeof back);
    EXPECT_EQ(back.pszCnrTitle, title);
    EXPECT_EQ(back.flWindowAttr, 0x80604u);
    EXPECT_EQ(back.cRecords, 1u);

    // Without the separator the band goes; without the title attribute the area goes.
    info.flWindowAttr = CV_ICON | CA_CONTAINERTITLE;
    ASSERT_TRUE(model.setCnrInfo(info, CMA_FLWINDOWATTR));
    EXPECT_EQ(model.title().area.yBottom, 354);
    info.flWindowAttr = CV_ICON;
    ASSERT_TRUE(model.setCnrInfo(info, CMA_FLWINDOWATTR));
    EXPECT_FALSE(model.title().shown);
    EXPECT_TRUE(sameRect(rect(a, CMA_ICON), 28, 336, 68, 376));

    info.flWindowAttr = CV_DETAIL;
    EXPECT_FALSE(model.setCnrInfo(info, CMA_FLWINDOWATTR));
    EXPECT_EQ(model.error(), PMERR_INVALID_PARAMETERS);
    EXPECT_FALSE(model.setCnrInfo(info, 0x8000));
}

TEST_F(ContainerModel, HitTestingFindsTheTopRecordAndThePart) {
    CnrRec *a = add("A.ICO");
    EXPECT_EQ(model.hitTest(POINTL{30, 340}).part, Part::icon);
    EXPECT_EQ(model.hitTest(POINTL{30, 340}).record, rec(a));
    EXPECT_EQ(model.hitTest(POINTL{48, 325}).part, Part::text);
    EXPECT_EQ(model.hitTest(POINTL{29, 325}).record, nullptr) << "beside the text";
    EXPECT_EQ(model.hitTest(POINTL{68, 340}).record, nullptr) << "right edge is outside";
    EXPECT_EQ(model.hitTest(POINTL{300, 100}).record, nullptr);

    // Without auto-positioning records stand where the application puts them; the one on top
    // of the z-order is hit.
    CountingSink s;
    Model unplaced(CCS_MINIRECORDCORE, metrics, s, SIZEL{40, 40});
    unplaced.resize(512, 384);
    PRECORDCORE lower = unplaced.allocRecords(0, 1);
    PRECORDCORE upper = unplaced.allocRecords(0, 1);
    lower->ptlIcon = upper->ptlIcon = POINTL{100, 100};
    ASSERT_EQ(unplaced.insertRecords(lower, insertion()), 1u);
    ASSERT_EQ(unplaced.insertRecords(upper, insertion(kEnd, CMA_BOTTOM)), 2u);
    EXPECT_EQ(unplaced.hitTest(POINTL{110, 110}).record, lower);
    EXPECT_EQ(unplaced.hitTest(POINTL{99, 110}).record, nullptr);
}

TEST_F(ContainerModel, RemovalWithAndWithoutFreeing) {
    CnrRec *a = add("A.ICO");
    CnrRec *b = add("B.ICO");
    CnrRec *c = add("C.ICO");
    PRECORDCORE one[] = {rec(b)};
    EXPECT_EQ(model.removeRecords(one, 1, CMA_INVALIDATE), 2);
    EXPECT_TRUE(model.owns(b));
    EXPECT_FALSE(model.inserted(b));
    // The others close up: C takes B's place.
    EXPECT_TRUE(sameRect(rect(c, CMA_ICON), 112, 336, 152, 376));
    // A removed record can go back in, and can't be freed while it is in.
    EXPECT_EQ(model.insertRecords(rec(b), insertion(kFirst)), 3u);
    EXPECT_FALSE(model.freeRecords(one, 1));
    EXPECT_EQ(model.error(), PMERR_RECORD_CURRENTLY_INSERTED);

    PRECORDCORE twice[] = {rec(a), rec(a)};
    EXPECT_EQ(model.removeRecords(twice, 2, 0), -1);
    EXPECT_TRUE(model.inserted(a)) << "a failed removal removes nothing";

    PRECORDCORE freed[] = {rec(c)};
    EXPECT_EQ(model.removeRecords(freed, 1, CMA_FREE), 2);
    EXPECT_FALSE(model.owns(c));
    EXPECT_EQ(model.removeRecords(freed, 1, CMA_FREE), -1) << "gone for good";

    // Count 0 removes everything; with CMA_FREE nothing is left allocated.
    auto *spare = reinterpret_cast<CnrRec *>(model.allocRecords(260, 1));
    EXPECT_EQ(model.removeRecords(nullptr, 0, CMA_FREE), 0);
    EXPECT_FALSE(model.owns(a));
    EXPECT_FALSE(model.owns(b));
    EXPECT_TRUE(model.owns(spare)) << "never inserted, so not removed";
    PRECORDCORE spareList[] = {rec(spare)};
    EXPECT_TRUE(model.freeRecords(spareList, 1));
    EXPECT_FALSE(model.owns(spare));
    EXPECT_EQ(model.queryRecord(nullptr, CMA_FIRST, CMA_ITEMORDER), nullptr);
    // The next record starts the first row again.
    CnrRec *d = add("D.ICO");
    EXPECT_TRUE(sameRect(rect(d, CMA_ICON), 28, 336, 68, 376));
}

// The workspace's extent reaches a margin past the lowest and the rightmost shown record, however
// the records got where they are: appended, removed, filtered, moved, scrolled.
TEST(ContainerModelExtent, FollowsTheShownRecordsThroughEveryChange) {
    for (ULONG style : {kAppStyle, ULONG(CCS_MINIRECORDCORE | CCS_SINGLESEL)}) {
        FixedMetrics metrics;
        CountingSink sink;
        Model model(style, metrics, sink, SIZEL{40, 40});
        model.resize(512, 384);
        const bool placedByHand = (style & CCS_AUTOPOSITION) == 0;
        std::vector<CnrRec *> records;
        auto add = [&](int i) {
            auto *r = reinterpret_cast<CnrRec *>(model.allocRecords(260, 1));
            std::snprintf(r->szFileName, sizeof r->szFileName, "I%04d.ICO", i);
            r->mrc.pszIcon = r->szFileName;
            r->mrc.ptlIcon = POINTL{10 + (i % 6) * 80, 300 - (i / 6) * 70};
            records.push_back(r);
            ASSERT_NE(model.insertRecords(reinterpret_cast<PRECORDCORE>(r), insertion()), 0u);
        };
        // The lowest bottom and rightmost right of the shown records, in workspace coordinates.
        auto outermost = [&] {
            RECTL out{0, 0, 0, 0};
            bool any = false;
            for (CnrRec *r : records) {
                if (!model.inserted(reinterpret_cast<PRECORDCORE>(r)) ||
                    (r->mrc.flRecordAttr & CRA_FILTERED))
                    continue;
                RECTL b{};
                EXPECT_TRUE(model.recordBounds(reinterpret_cast<PRECORDCORE>(r), &b));
                const POINTL o = model.origin();
                b = RECTL{b.xLeft + o.x, b.yBottom + o.y, b.xRight + o.x, b.yTop + o.y};
                out = any ? RECTL{std::min(out.xLeft, b.xLeft), std::min(out.yBottom, b.yBottom),
                                  std::max(out.xRight, b.xRight), std::max(out.yTop, b.yTop)}
                          : b;
                any = true;
            }
            return out;
        };
        for (int i = 0; i < 60; ++i)
            add(i);
        const RECTL first = model.extent(), reach = outermost();
        const LONG below = reach.yBottom - first.yBottom;
        ASSERT_GT(below, 0);
        auto expectReach = [&](const char *after) {
            const RECTL now = model.extent(), r = outermost();
            EXPECT_EQ(r.yBottom - now.yBottom, below) << after << ", style " << style;
            EXPECT_GE(now.xRight, r.xRight) << after << ", style " << style;
        };
        std::vector<PRECORDCORE> last;
        for (size_t i = 48; i < 60; ++i)
            last.push_back(reinterpret_cast<PRECORDCORE>(records[i]));
        ASSERT_EQ(model.removeRecords(last.data(), ULONG(last.size()), CMA_INVALIDATE), 48);
        expectReach("the last rows removed");
        for (int i = 60; i < 66; ++i)
            add(i);
        expectReach("records appended again");
        ASSERT_TRUE(model.filterRecords(
            [](PRECORDCORE r, PVOID) -> BOOL {
                return std::strcmp(reinterpret_cast<CnrRec *>(r)->szFileName, "I0040.ICO") < 0;
            },
            nullptr));
        expectReach("the later records filtered out");
        ASSERT_TRUE(model.filterRecords(nullptr, nullptr));
        expectReach("every record shown again");
        if (placedByHand) {
            // The lowest row moves up beside the first: the workspace ends higher.
            std::vector<PRECORDCORE> row;
            for (size_t i = 60; i < records.size(); ++i) {
                records[i]->mrc.ptlIcon.y = 300;
                row.push_back(reinterpret_cast<PRECORDCORE>(records[i]));
            }
            const LONG before = model.extent().yBottom;
            ASSERT_TRUE(model.invalidateRecords(row.data(), ULONG(row.size()), CMA_REPOSITION));
            expectReach("the lowest row moved up");
            EXPECT_GT(model.extent().yBottom, before);
        }
        model.setOrigin(POINTL{0, -200});
        expectReach("scrolled down");
    }
}

// A vertical bar that leaves each row as many icons moves no record; a wider one does.
TEST_F(ContainerModel, AScrollBarReflowsTheRowsOnlyWhenFewerIconsFitInOne) {
    std::vector<CnrRec *> records;
    for (int i = 0; i < 40; ++i)
        records.push_back(add(("I" + std::to_string(i) + ".ICO").c_str()));
    const RECTL sixth = rect(records[5], CMA_ICON);
    const uint64_t relayouts = model.stats().relayouts;
    struct Row {
        LONG bar;
        bool reflows;
    } rows[] = {{16, false}, {0, false}, {100, true}, {16, true}};
    for (const Row &r : rows) {
        const uint64_t before = model.stats().relayouts;
        model.setScrollReserve(r.bar, 0);
        const RECTL now = rect(records[5], CMA_ICON);
        EXPECT_EQ(model.stats().relayouts != before, r.reflows) << "a bar of " << r.bar;
        EXPECT_EQ(sameRect(now, sixth.xLeft, sixth.yBottom, sixth.xRight, sixth.yTop), r.bar < 100)
            << "a bar of " << r.bar;
    }
    EXPECT_EQ(model.stats().relayouts, relayouts + 2);
}

TEST_F(ContainerModel, ForeignPointersAreRefusedEverywhere) {
    add("A.ICO");
    CnrRec foreign{};
    PRECORDCORE bad = rec(&foreign);
    PRECORDCORE list[] = {bad};
    std::vector<EmphasisChange> changes;
    QUERYRECORDRECT q{sizeof q, bad, FALSE, CMA_ICON};
    RECTL r;
    struct Row {
        const char *what;
        bool refused;
    };
    const Row rows[] = {
        {"emphasis", !model.setEmphasis(bad, true, CRA_SOURCE, &changes)},
        {"record rectangle", !model.queryRecordRect(q, &r)},
        {"remove", model.removeRecords(list, 1, CMA_FREE) == -1},
        {"free", !model.freeRecords(list, 1)},
        {"invalidate", !model.invalidateRecords(list, 1, CMA_REPOSITION)},
        {"erase", !model.eraseRecord(bad)},
        {"query next", model.queryRecord(bad, CMA_NEXT, CMA_ITEMORDER) == kErrorRecord},
        {"query emphasis", model.queryEmphasis(bad, CRA_SELECTED) == kErrorRecord},
    };
    for (const Row &row : rows) {
        EXPECT_TRUE(row.refused) << row.what;
    }
    EXPECT_EQ(model.error(), PMERR_INVALID_PARAMETERS);
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(foreign.mrc.flRecordAttr, 0u) << "a foreign record is never written";
}

// The focus may come before the records do (a window shown, then filled): the first record to
// arrive takes the cursor and is drawn with it.
TEST_F(ContainerModel, RecordsArrivingWithTheFocusBringTheCursor) {
    model.setFocus(true, nullptr);
    EXPECT_EQ(model.cursored(), nullptr) << "nothing to put the cursor on yet";
    model.beginPaint();
    sink.rects.clear();
    CnrRec *a = add("A.ICO");
    CnrRec *b = add("B.ICO");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(model.cursored(), rec(a));
    EXPECT_EQ(a->mrc.flRecordAttr, ULONG(CRA_CURSORED));
    EXPECT_EQ(b->mrc.flRecordAttr, 0u);
    ASSERT_FALSE(sink.rects.empty());
    RECTL r = rect(a);
    EXPECT_LE(sink.rects[0].xLeft, r.xLeft);
    EXPECT_GE(sink.rects[0].yTop, r.yTop);
}

TEST_F(ContainerModel, InsertionsBetweenPaintsCostOneInvalidationEachWayAndLinearWork) {
    const int n = 2000;
    const uint64_t relayoutsAtStart = model.stats().relayouts;
    for (int i = 0; i < n; ++i)
        ASSERT_NE(add("FILE.ICO"), nullptr);
    // One rectangle makes the paint come; everything else waits for it.
    EXPECT_EQ(sink.rects.size(), 1u);
    EXPECT_EQ(model.stats().positioned, uint64_t(n));
    EXPECT_EQ(model.stats().measured, uint64_t(n));
    EXPECT_EQ(model.stats().relayouts, relayoutsAtStart);
    model.beginPaint();
    ASSERT_EQ(sink.rects.size(), 2u);
    // Together they cover every record that is on the window.
    RECTL all = sink.rects[0];
    all.xLeft = std::min(all.xLeft, sink.rects[1].xLeft);
    all.yBottom = std::min(all.yBottom, sink.rects[1].yBottom);
    all.xRight = std::max(all.xRight, sink.rects[1].xRight);
    all.yTop = std::max(all.yTop, sink.rects[1].yTop);
    EXPECT_LE(all.yBottom, 0);
    EXPECT_GE(all.yTop, 376);
    EXPECT_LE(all.xLeft, 28);
    EXPECT_GE(all.xRight, 404);

    // The next batch starts over.
    for (int i = 0; i < 10; ++i)
        add("MORE.ICO", insertion(kFirst));
    EXPECT_EQ(sink.rects.size(), 3u);

    // Insertions at the front re-lay the view out once, when a position is next needed.
    model.beginPaint();
    sink.rects.clear();
    uint64_t positionedBefore = model.stats().positioned;
    uint64_t relayoutsBefore = model.stats().relayouts;
    for (int i = 0; i < n; ++i)
        ASSERT_NE(add("FRONT.ICO", insertion(kFirst)), nullptr);
    EXPECT_EQ(model.stats().positioned, positionedBefore);
    EXPECT_EQ(sink.rects.size(), 1u);
    model.hitTest(POINTL{30, 340});
    EXPECT_EQ(model.stats().relayouts, relayoutsBefore + 1);
    EXPECT_EQ(model.stats().positioned, positionedBefore + 2 * n + 10);
}

TEST_F(ContainerModel, EmphasisSourceSelectionAndCursor) {
    CnrRec *a = add("A.ICO");
    CnrRec *b = add("B.ICO");
    std::vector<EmphasisChange> changes;
    ASSERT_TRUE(model.setEmphasis(rec(a), true, CRA_SOURCE, &changes));
    EXPECT_EQ(a->mrc.flRecordAttr, ULONG(CRA_SOURCE));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].mask, ULONG(CRA_SOURCE));
    changes.clear();
    ASSERT_TRUE(model.setEmphasis(rec(a), true, CRA_SOURCE, &changes));
    EXPECT_TRUE(changes.empty()) << "no change, no notification";
    ASSERT_TRUE(model.setEmphasis(rec(a), false, CRA_SOURCE, &changes));
    EXPECT_EQ(a->mrc.flRecordAttr, 0u);

    // Single selection: selecting B takes it from A.
    ASSERT_TRUE(model.setEmphasis(rec(a), true, CRA_SELECTED, nullptr));
    changes.clear();
    ASSERT_TRUE(model.setEmphasis(rec(b), true, CRA_SELECTED | CRA_CURSORED, &changes));
    EXPECT_EQ(a->mrc.flRecordAttr, 0u);
    EXPECT_EQ(b->mrc.flRecordAttr, ULONG(CRA_SELECTED | CRA_CURSORED));
    EXPECT_EQ(changes.size(), 2u);
    EXPECT_EQ(model.cursored(), rec(b));
    EXPECT_EQ(model.queryEmphasis(kFirst, CRA_SELECTED), rec(b));
    EXPECT_EQ(model.queryEmphasis(rec(b), CRA_SELECTED), nullptr);

    // Whole-container source emphasis is the only emphasis without a record.
    EXPECT_TRUE(model.setEmphasis(nullptr, true, CRA_SOURCE, nullptr));
    EXPECT_TRUE(model.containerSource());
    EXPECT_FALSE(model.setEmphasis(nullptr, true, CRA_SELECTED, nullptr));
    EXPECT_FALSE(model.setEmphasis(rec(a), true, CRA_EXPANDED, nullptr));
    EXPECT_EQ(model.error(), PMERR_INVALID_PARAMETERS);

    // The cursor follows clicks; a click elsewhere leaves a single selection alone.
    changes.clear();
    model.select(rec(a), false, false, &changes);
    EXPECT_EQ(model.cursored(), rec(a));
    EXPECT_EQ(a->mrc.flRecordAttr, ULONG(CRA_SELECTED | CRA_CURSORED));
    EXPECT_EQ(b->mrc.flRecordAttr, 0u);
    model.select(nullptr, false, false, &changes);
    EXPECT_EQ(a->mrc.flRecordAttr & CRA_SELECTED, ULONG(CRA_SELECTED));
}

TEST(ContainerModelSelection, ExtendedAndMultipleSelection) {
    FixedMetrics metrics;
    CountingSink sink;
    for (ULONG style : {ULONG(CCS_EXTENDSEL), ULONG(CCS_MULTIPLESEL)}) {
        Model m(style | CCS_AUTOPOSITION, metrics, sink, SIZEL{40, 40});
        m.resize(512, 384);
        PRECORDCORE first = m.allocRecords(0, 3);
        ASSERT_EQ(m.insertRecords(first, insertion(kEnd, CMA_TOP, 3)), 3u);
        PRECORDCORE second = first->preccNextRecord;
        m.select(first, false, false, nullptr);
        m.select(second, style == CCS_EXTENDSEL, false, nullptr); // Ctrl for extended
        EXPECT_TRUE(first->flRecordAttr & CRA_SELECTED) << style;
        EXPECT_TRUE(second->flRecordAttr & CRA_SELECTED) << style;
        m.select(second, style == CCS_EXTENDSEL, false, nullptr);
        EXPECT_FALSE(second->flRecordAttr & CRA_SELECTED) << "toggled off " << style;
        m.select(nullptr, false, false, nullptr);
        EXPECT_EQ(m.queryEmphasis(kFirst, CRA_SELECTED), nullptr) << style;
    }
}

TEST_F(ContainerModel, RecordRectanglesAndRecordsFromARectangle) {
    CnrRec *a = add("A.ICO");
    CnrRec *b = add("B.ICO");
    EXPECT_TRUE(sameRect(rect(a), 28, 320, 68, 376));
    QUERYRECORDRECT bad{sizeof bad, rec(a), FALSE, CMA_TREEICON};
    RECTL r;
    EXPECT_FALSE(model.queryRecordRect(bad, &r));
    bad.fsExtent = 0;
    EXPECT_FALSE(model.queryRecordRect(bad, &r));
    bad.fsExtent = CMA_ICON;
    bad.cb = 12;
    EXPECT_FALSE(model.queryRecordRect(bad, &r));

    QUERYRECFROMRECT q{sizeof q, RECTL{60, 330, 120, 350}, CMA_PARTIAL | CMA_ITEMORDER};
    EXPECT_EQ(model.queryRecordFromRect(kFirst, q), rec(a));
    EXPECT_EQ(model.queryRecordFromRect(rec(a), q), rec(b));
    EXPECT_EQ(model.queryRecordFromRect(rec(b), q), nullptr);
    q.fsSearch = CMA_COMPLETE | CMA_ZORDER;
    EXPECT_EQ(model.queryRecordFromRect(kFirst, q), nullptr);
    q.rect = RECTL{0, 300, 100, 384};
    EXPECT_EQ(model.queryRecordFromRect(kFirst, q), rec(a));
    q.fsSearch = CMA_ZORDER;
    EXPECT_EQ(model.queryRecordFromRect(kFirst, q), kErrorRecord);
}

TEST_F(ContainerModel, TextIsCopiedUntilTheApplicationSaysItChanged) {
    CnrRec *a = add("OLD.ICO");
    CnrRec *b = add("B.ICO");
    std::strcpy(a->szFileName, "A MUCH LONGER NEW NAME.ICO");
    EXPECT_NE(model.describe().find("\"OLD.ICO\""), std::string::npos);
    PRECORDCORE list[] = {rec(a)};
    ASSERT_TRUE(model.invalidateRecords(list, 1, CMA_TEXTCHANGED));
    EXPECT_NE(model.describe().find("A MUCH LONGER NEW NAME.ICO"), std::string::npos);
    EXPECT_GT(rect(a, CMA_TEXT).yTop - rect(a, CMA_TEXT).yBottom, 14);
    EXPECT_TRUE(sameRect(rect(b, CMA_ICON), 112, 336, 152, 376));
}

TEST_F(ContainerModel, DescribesRecordsAsJson) {
    CnrRec *a = add("Q\"uote\\d\n\x01\x82.ICO"); // 0x82 is é in code page 850
    std::vector<EmphasisChange> changes;
    model.setEmphasis(rec(a), true, CRA_SOURCE | CRA_SELECTED, &changes);
    EXPECT_EQ(model.describe(),
              "[{\"text\":\"Q\\\"uote\\\\d\\n\\u0001\\u00e9.ICO\",\"hptrIcon\":256,"
              "\"attr\":16385,\"rect\":[22,308,74,376],\"icon\":[28,336,68,376],"
              "\"emphasis\":[\"selected\",\"source\"]}]");
    model.removeRecords(nullptr, 0, CMA_FREE);
    EXPECT_EQ(model.describe(), "[]");
}

TEST_F(ContainerModel, CursorMovesThroughTheGrid) {
    std::vector<CnrRec *> r;
    for (int i = 0; i < 8; ++i)
        r.push_back(add("N.ICO"));
    EXPECT_EQ(model.neighbour(rec(r[0]), Direction::right), rec(r[1]));
    EXPECT_EQ(model.neighbour(rec(r[1]), Direction::down), rec(r[6]));
    EXPECT_EQ(model.neighbour(rec(r[6]), Direction::up), rec(r[1]));
    EXPECT_EQ(model.neighbour(rec(r[4]), Direction::right), rec(r[5])) << "on to the next row";
    EXPECT_EQ(model.neighbour(rec(r[5]), Direction::left), rec(r[4]));
    EXPECT_EQ(model.neighbour(rec(r[0]), Direction::up), rec(r[0])) << "nothing above";
    EXPECT_EQ(model.neighbour(rec(r[3]), Direction::down), rec(r[7])) << "nearest below";
    EXPECT_EQ(model.neighbour(rec(r[3]), Direction::last), rec(r[7]));
    EXPECT_EQ(model.neighbour(nullptr, Direction::right), rec(r[0]));
}

SHORT EXPENTRY byName(PRECORDCORE p1, PRECORDCORE p2, PVOID) {
    return static_cast<SHORT>(std::strcmp(p1->pszIcon, p2->pszIcon));
}

BOOL EXPENTRY onlyIco(PRECORDCORE p, PVOID) {
    return std::strstr(p->pszIcon, ".ICO") != nullptr;
}

TEST_F(ContainerModel, SortingFilteringAndSearching) {
    CnrRec *c = add("C.ICO");
    CnrRec *a = add("A.ICO");
    CnrRec *t = add("B.TXT");
    ASSERT_TRUE(model.sortRecords(byName, nullptr));
    EXPECT_EQ(order(), (std::vector<PRECORDCORE>{rec(a), rec(t), rec(c)}));
    EXPECT_TRUE(sameRect(rect(t, CMA_ICON), 112, 336, 152, 376));

    // With a sort function set, insertions go where it says.
    CNRINFO info{};
    info.pSortRecord = reinterpret_cast<PVOID>(byName);
    ASSERT_TRUE(model.setCnrInfo(info, CMA_PSORTRECORD));
    CnrRec *b = add("B.ICO", insertion(kFirst));
    EXPECT_EQ(order(), (std::vector<PRECORDCORE>{rec(a), rec(b), rec(t), rec(c)}));

    ASSERT_TRUE(model.filterRecords(onlyIco, nullptr));
    EXPECT_EQ(order(), (std::vector<PRECORDCORE>{rec(a), rec(b), rec(c)}));
    EXPECT_TRUE(t->mrc.flRecordAttr & CRA_FILTERED);
    EXPECT_TRUE(sameRect(rect(c, CMA_ICON), 196, 336, 236, 376));
    ASSERT_TRUE(model.filterRecords(nullptr, nullptr));
    EXPECT_EQ(order().size(), 4u);

    static char needle[] = "b.";
    SEARCHSTRING s{sizeof s, needle, TRUE, FALSE, CV_ICON};
    EXPECT_EQ(model.searchString(s, kFirst), rec(b));
    EXPECT_EQ(model.searchString(s, rec(b)), rec(t));
    s.fsCaseSensitive = TRUE;
    EXPECT_EQ(model.searchString(s, kFirst), nullptr);
}

TEST_F(ContainerModel, DragTargetEmphasisFollowsThePointer) {
    CnrRec *a = add("A.ICO");
    CnrRec *b = add("B.ICO");
    model.setDragTarget(true, rec(a));
    EXPECT_EQ(a->mrc.flRecordAttr, ULONG(CRA_TARGET));
    model.setDragTarget(true, rec(b));
    EXPECT_EQ(a->mrc.flRecordAttr, 0u);
    EXPECT_EQ(b->mrc.flRecordAttr, ULONG(CRA_TARGET));
    model.setDragTarget(true, nullptr);
    EXPECT_EQ(b->mrc.flRecordAttr, 0u);
    EXPECT_TRUE(model.containerTarget());
    model.setDragTarget(false, nullptr);
    EXPECT_FALSE(model.containerTarget());
}

bool refuseAll(const void *, size_t) {
    return false;
}

TEST(ContainerModelProbe, UnreadableTextIsTreatedAsEmpty) {
    FixedMetrics metrics;
    CountingSink sink;
    Model m(kAppStyle, metrics, sink, SIZEL{40, 40}, refuseAll);
    m.resize(512, 384);
    auto *r = reinterpret_cast<CnrRec *>(m.allocRecords(260, 1));
    r->mrc.pszIcon = reinterpret_cast<PSZ>(0x10);
    ASSERT_EQ(m.insertRecords(reinterpret_cast<PRECORDCORE>(r), insertion()), 1u);
    EXPECT_NE(m.describe().find("\"text\":\"\""), std::string::npos);
}

} // namespace
