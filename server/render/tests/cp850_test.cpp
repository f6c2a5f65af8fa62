#include "os2render/cp850.h"

#include <gtest/gtest.h>

using namespace os2render;

TEST(Cp850, TitleNonBreakingSpaceAndLetters) {
    EXPECT_EQ(cp850ToUtf8("\xFF"
                          "Vaskelor"),
              "\u00A0Vaskelor");
    EXPECT_EQ(cp850ToUtf8("\x81\x9A\xE1\x82\x9B\x9D\xD5\xF4\xB0"), "üÜßéøØı¶░");
    EXPECT_EQ(cp850ToUnicode(0x9E), U'\u00D7');
    EXPECT_EQ(cp850ToUnicode('A'), U'A');
    EXPECT_EQ(cp850ToUtf8(std::string_view("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Cp850, EveryByteSurvivesTheRoundTrip) {
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += char(b);
    EXPECT_EQ(utf8ToCp850(cp850ToUtf8(all)), all);
}

TEST(Cp850, WhatCp850LacksBecomesAQuestionMark) {
    EXPECT_EQ(utf8ToCp850("€ and Ω"), "? and ?");
    EXPECT_EQ(utf8ToCp850("\xC3"), "?") << "truncated sequence";
    EXPECT_EQ(utf8ToCp850("\xFF\x80x"), "??x") << "stray bytes";
}
