// The batch decoder against hostile input, and the encoder's output against the agreed bytes.
#include "draw_golden.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>

namespace draw = os2wire::draw;
using draw::Decoder;
using draw::DecodeStatus;
using draw::Op;

namespace {

std::vector<uint8_t> record(uint16_t op, std::vector<uint8_t> payload, int claimedSize = -1) {
    uint16_t size = uint16_t(claimedSize < 0 ? payload.size() : size_t(claimedSize));
    // Byte by byte: GCC 12 at -O2 misreads a memcpy-then-insert here as out of bounds.
    std::vector<uint8_t> out{uint8_t(op & 0xff), uint8_t(op >> 8), uint8_t(size & 0xff),
                             uint8_t(size >> 8)};
    for (uint8_t b : payload)
        out.push_back(b);
    return out;
}

template <class T> std::vector<uint8_t> bytesOf(const T &v) {
    std::vector<uint8_t> out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Walk {
    std::vector<Op> ops;
    uint32_t unknown, rejected;
    DecodeStatus status;
};

Walk walk(const std::vector<uint8_t> &bytes) {
    // A heap copy of exactly this size, so a read past the end is caught by the sanitizer.
    auto *copy = new uint8_t[bytes.size() ? bytes.size() : 1];
    if (!bytes.empty())
        std::memcpy(copy, bytes.data(), bytes.size());
    Decoder d(copy, bytes.size());
    Walk w{};
    while (d.next()) {
        w.ops.push_back(d.op());
        if (d.op() == Op::Text || d.op() == Op::TextBox)
            for (char c : d.text())
                (void)c;
        for (uint32_t i = 0; i < d.pointCount(); ++i)
            (void)d.point(i);
    }
    w.unknown = d.unknown();
    w.rejected = d.rejected();
    w.status = d.status();
    delete[] copy;
    return w;
}

const std::vector<uint8_t> kMove = record(uint16_t(Op::Move), bytesOf(draw::PointRec{{1, 2}}));

} // namespace

TEST(DrawEncoder, WritesTheAgreedBytes) {
    EXPECT_EQ(draw_golden::encodeSample(), draw_golden::kSampleBytes);
}

TEST(DrawEncoder, RefusesWhatARecordCannotHoldAndSaysSo) {
    draw::Encoder e;
    std::string tooLong(draw::kMaxPayload, 'x');
    EXPECT_FALSE(e.text(0, 0, tooLong));
    EXPECT_TRUE(e.failed());
    EXPECT_TRUE(e.empty());
    std::vector<draw::Point> many(draw::kMaxPayload / sizeof(draw::Point) + 1);
    EXPECT_FALSE(e.polyLine(many));
    // The largest text that fits is encoded and decodes whole.
    std::string longest(draw::kMaxPayload - sizeof(draw::TextRec), 'y');
    e.clear();
    ASSERT_TRUE(e.text(0, 0, longest));
    Decoder d(e.bytes());
    ASSERT_TRUE(d.next());
    EXPECT_EQ(d.text(), longest);
}

TEST(DrawDecoder, EveryEncodedOpRoundTrips) {
    draw::Encoder e;
    draw::Point pts[] = {{1, 2}, {3, 4}, {5, 6}};
    e.setColor(draw::ColorTarget::Background, draw::rgbColor(0x123456));
    e.setLineType(draw::linetype::kDot);
    e.setLineWidth(2);
    e.setFont(10, draw::fontattr::kBold);
    e.move(1, 2);
    e.line(3, 4);
    e.polyLine(pts);
    e.box(7, 8, draw::dro::kFill, 2, 2);
    e.fillRect(draw::Rect{1, 2, 3, 4}, draw::clr::kBlue);
    e.polygon(pts);
    e.fullArc(5, 5, 3, 2, draw::dro::kOutline);
    e.setPel(9, 9);
    e.setClip(draw::Rect{0, 0, 10, 10});
    e.resetClip();
    e.text(1, 1, "abc");
    e.textBox(draw::Rect{0, 0, 50, 20}, "hello", draw::dt::kCenter, draw::clr::kBlack,
              draw::clr::kWhite);
    e.pointer(1, 1, 7);
    e.border3D(draw::Rect{0, 0, 10, 10}, draw::border::kRaised);
    e.invertRect(draw::Rect{0, 0, 4, 4});
    Walk w = walk(e.bytes());
    EXPECT_EQ(w.ops.size(), 19u);
    EXPECT_EQ(w.unknown + w.rejected, 0u);
    EXPECT_EQ(w.status, DecodeStatus::Ok);

    Decoder d(e.bytes());
    while (d.next() && d.op() != Op::PolyLine) {
    }
    ASSERT_EQ(d.pointCount(), 3u);
    EXPECT_EQ(d.point(2).y, 6);
    EXPECT_EQ(d.point(3).x, 0) << "out of range gives the origin, never a read past the record";
    while (d.next() && d.op() != Op::TextBox) {
    }
    EXPECT_EQ(d.text(), "hello");
    EXPECT_EQ(d.get<draw::TextBoxRec>().flags, draw::dt::kCenter);
}

TEST(DrawDecoder, HostileBatches) {
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        size_t records;
        uint32_t unknown, rejected;
        DecodeStatus status;
    };
    draw::TextRec lying{{0, 0}, 100}; // claims 100 bytes of text
    draw::PointsRec tooMany{0xFFFFFFFFu};
    draw::PolygonRec overflow{draw::dro::kFill, 0x20000000u}; // count * 8 wraps to 0 in 32 bits
    const Case cases[] = {
        {"empty", {}, 0, 0, 0, DecodeStatus::Ok},
        {"one byte", {0x0A}, 0, 0, 0, DecodeStatus::Truncated},
        {"three bytes", {0x0A, 0x00, 0x08}, 0, 0, 0, DecodeStatus::Truncated},
        {"size past the end", record(uint16_t(Op::Move), {1, 2, 3}, 8), 0, 0, 0,
         DecodeStatus::Truncated},
        {"size 0xFFFF, nothing behind", record(uint16_t(Op::Move), {}, 0xFFFF), 0, 0, 0,
         DecodeStatus::Truncated},
        {"short known op, then a good one", cat({record(uint16_t(Op::Move), {1, 2, 3}), kMove}), 1,
         0, 1, DecodeStatus::Ok},
        {"zero-size known op", cat({record(uint16_t(Op::FillRect), {}), kMove}), 1, 0, 1,
         DecodeStatus::Ok},
        {"unknown op skipped", cat({record(0xFFFF, {1, 2, 3, 4, 5, 6, 7, 8}), kMove}), 1, 1, 0,
         DecodeStatus::Ok},
        {"op zero is unknown", cat({record(0, {}), kMove}), 1, 1, 0, DecodeStatus::Ok},
        {"text length beyond payload",
         cat({record(uint16_t(Op::Text), cat({bytesOf(lying), {'a', 'b'}})), kMove}), 1, 0, 1,
         DecodeStatus::Ok},
        {"point count beyond payload",
         record(uint16_t(Op::PolyLine), cat({bytesOf(tooMany), std::vector<uint8_t>(16)})), 0, 0, 1,
         DecodeStatus::Ok},
        {"point count that wraps",
         record(uint16_t(Op::Polygon), cat({bytesOf(overflow), std::vector<uint8_t>(8)})), 0, 0, 1,
         DecodeStatus::Ok},
        {"good record then junk", cat({kMove, {0x01, 0x00}}), 1, 0, 0, DecodeStatus::Truncated},
        {"longer payload than the op needs is fine",
         record(uint16_t(Op::Move), std::vector<uint8_t>(40)), 1, 0, 0, DecodeStatus::Ok},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Walk w = walk(c.bytes);
        EXPECT_EQ(w.ops.size(), c.records);
        EXPECT_EQ(w.unknown, c.unknown);
        EXPECT_EQ(w.rejected, c.rejected);
        EXPECT_EQ(w.status, c.status);
    }
    Decoder none(nullptr, 100);
    EXPECT_FALSE(none.next());
}

TEST(DrawDecoder, ClampsAbsurdValues) {
    draw::Encoder e;
    e.move(INT_MIN, INT_MAX);
    e.pointer(0, 0, 1, 0, -5, 1 << 30);
    e.box(0, 0, draw::dro::kOutline, -7, INT_MAX);
    e.setFont(60000);
    e.border3D(draw::Rect{INT_MIN, 0, INT_MAX, 1}, draw::border::kRaised, INT_MAX);
    Decoder d(e.bytes());
    ASSERT_TRUE(d.next());
    auto mv = d.get<draw::PointRec>();
    EXPECT_EQ(mv.pt.x, -draw::kCoordLimit);
    EXPECT_EQ(mv.pt.y, draw::kCoordLimit);
    ASSERT_TRUE(d.next());
    auto ptr = d.get<draw::PointerRec>();
    EXPECT_EQ(ptr.cx, 0);
    EXPECT_EQ(ptr.cy, draw::kMaxPointerSize);
    ASSERT_TRUE(d.next());
    auto box = d.get<draw::BoxRec>();
    EXPECT_EQ(box.xRound, 0);
    EXPECT_EQ(box.yRound, 2 * draw::kCoordLimit);
    ASSERT_TRUE(d.next());
    EXPECT_EQ(d.get<draw::SetFontRec>().pointSize, draw::kMaxPointSize);
    ASSERT_TRUE(d.next());
    auto b = d.get<draw::Border3DRec>();
    EXPECT_EQ(b.rect.xLeft, -draw::kCoordLimit);
    EXPECT_EQ(b.width, draw::kMaxBorderWidth);
}

// Deterministic mutations of a valid batch: whatever the bytes, the walk stays inside them and
// accounts for every record it steps over.
TEST(DrawDecoder, MutatedBatchesNeverEscapeTheBuffer) {
    std::vector<uint8_t> base = draw_golden::encodeSample();
    draw::Encoder more;
    draw::Point pts[] = {{1, 2}, {3, 4}};
    more.polyLine(pts);
    more.textBox(draw::Rect{0, 0, 9, 9}, "xyz", 0, 0, 0);
    base.insert(base.end(), more.bytes().begin(), more.bytes().end());

    std::mt19937 rng(20240611);
    for (int iter = 0; iter < 20000; ++iter) {
        std::vector<uint8_t> b = base;
        int edits = 1 + int(rng() % 6);
        for (int k = 0; k < edits && !b.empty(); ++k) {
            size_t at = rng() % b.size();
            switch (rng() % 5) {
            case 0:
                b[at] = uint8_t(rng());
                break;
            case 1:
                b[at] ^= uint8_t(1u << (rng() % 8));
                break;
            case 2:
                b.insert(b.begin() + long(at), uint8_t(rng()));
                break;
            case 3:
                b.erase(b.begin() + long(at));
                break;
            case 4:
                b.resize(at);
                break;
            }
        }
        Walk w = walk(b);
        ASSERT_LE(w.ops.size() * 4 + (w.unknown + w.rejected) * 4, b.size())
            << "iteration " << iter;
    }
}
