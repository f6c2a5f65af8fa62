// Built for i386: the guest's encoder writes the same bytes as the host's (see draw_golden.h).
#include "draw_golden.h"

#include <gtest/gtest.h>

static_assert(sizeof(void *) == 4, "this test is the guest (i386) half");

TEST(DrawAbiGuest, EncoderWritesTheAgreedBytes) {
    EXPECT_EQ(draw_golden::encodeSample(), draw_golden::kSampleBytes);
}

TEST(DrawAbiGuest, DecoderReadsThemBack) {
    os2wire::draw::Decoder d(draw_golden::kSampleBytes);
    int n = 0;
    while (d.next())
        ++n;
    EXPECT_EQ(n, 5);
    EXPECT_EQ(d.status(), os2wire::draw::DecodeStatus::Ok);
}
