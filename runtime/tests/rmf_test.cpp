#include "drag/rmf.h"

#include <gtest/gtest.h>

using os2::drag::parseRmf;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(Rmf, ParsesPairsAndCrossProducts) {
    struct Case {
        const char *rmf;
        Pairs pairs;
    } cases[] = {
        {"<DRM_OBJECT,DRF_OBJECT>", {{"DRM_OBJECT", "DRF_OBJECT"}}},
        {" < DRM_OS2FILE , DRF_TEXT > ", {{"DRM_OS2FILE", "DRF_TEXT"}}},
        {"(DRM_OS2FILE,DRM_PRINT)x(DRF_TEXT,DRF_UNKNOWN)",
         {{"DRM_OS2FILE", "DRF_TEXT"},
          {"DRM_OS2FILE", "DRF_UNKNOWN"},
          {"DRM_PRINT", "DRF_TEXT"},
          {"DRM_PRINT", "DRF_UNKNOWN"}}},
        {"<DRM_OBJECT,DRF_OBJECT>,(DRM_DISCARD) X (DRF_UNKNOWN)",
         {{"DRM_OBJECT", "DRF_OBJECT"}, {"DRM_DISCARD", "DRF_UNKNOWN"}}},
    };
    for (const auto &c : cases) {
        auto parsed = parseRmf(c.rmf);
        ASSERT_TRUE(parsed) << c.rmf;
        EXPECT_EQ(*parsed, c.pairs) << c.rmf;
    }
}

TEST(Rmf, RefusesWhatIsNotRmf) {
    for (const char *bad : {"", "DRM_OBJECT,DRF_OBJECT", "<DRM_OBJECT>", "<DRM_OBJECT,DRF_OBJECT",
                            "(DRM_A)(DRF_B)", "(DRM_A)x", "<,DRF_B>", "<A,B>,", "<A,B> junk",
                            "(DRM_A,)x(DRF_B)"})
        EXPECT_FALSE(parseRmf(bad)) << bad;
}

TEST(Rmf, TypesAreTrimmedList) {
    EXPECT_EQ(os2::drag::parseTypes(" Plain Text , Bitmap,,"),
              (std::vector<std::string>{"Plain Text", "Bitmap"}));
}
