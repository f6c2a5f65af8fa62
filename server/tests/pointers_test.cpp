// The pointer handle space: handles go back when released, the system pointers' handles are
// never handed out, and a full space refuses.
#include "pointers.h"

#include <gtest/gtest.h>

#include <set>

using os2server::Pointers;

namespace {

std::vector<uint8_t> smallIcon() {
    os2::icon::Image picture(4, 4);
    os2::icon::WriteForm form;
    form.image = picture;
    auto bytes = os2::icon::writeOs2(std::vector<os2::icon::WriteForm>{form});
    return bytes ? *bytes : std::vector<uint8_t>{};
}

} // namespace

TEST(PointerHandles, ExhaustedSpaceRefusesAndReleasedHandlesComeBack) {
    Pointers pointers(os2::icon::Display{1024, 768, 256});
    const auto icon = smallIcon();
    ASSERT_FALSE(icon.empty());
    std::string error;
    auto single = pointers.create(1, icon, "single", &error);
    ASSERT_TRUE(single) << error;

    // Every process takes its share until nothing is left.
    std::set<uint32_t> firsts;
    uint32_t pid = 100;
    for (;; ++pid) {
        bool any = false;
        for (uint32_t batch = 0; batch < Pointers::kReservedPerProcess / Pointers::kReserveBatch;
             ++batch) {
            auto [first, count] = pointers.reserve(pid, 256);
            if (count == 0)
                break;
            any = true;
            ASSERT_EQ(count, 256u);
            ASSERT_GE(first, Pointers::kFirstHandle);
            ASSERT_LE(first + count, Pointers::kSystemBase) << "below the system pointers";
            ASSERT_TRUE(firsts.insert(first).second) << "no batch handed out twice";
        }
        if (!any)
            break;
    }
    // One block went to the single pointer; the rest to reservations.
    EXPECT_EQ(firsts.size(), size_t(Pointers::kBlocks - 1));

    // A single pointer still fits in the singles block; once that is used up, creation refuses
    // with the reason, and the system pointers are untouched.
    bool exhausted = false;
    size_t created = 1;
    while (pointers.create(1, icon, "more", &error, &exhausted))
        ++created;
    EXPECT_TRUE(exhausted) << error;
    EXPECT_EQ(created, size_t(Pointers::kReserveBatch));
    auto arrow = pointers.system(1);
    ASSERT_TRUE(arrow);
    EXPECT_EQ(*arrow, Pointers::kSystemBase + 1);
    EXPECT_EQ(pointers.find(*arrow)->owner, 0u);

    // A process ends: its blocks serve the next one, and a destroyed pointer's handle is reused.
    pointers.processEnded(100);
    auto [again, count] = pointers.reserve(pid + 1, 256);
    EXPECT_EQ(count, 256u);
    EXPECT_TRUE(firsts.count(again));
    ASSERT_TRUE(pointers.destroy(1, *single));
    exhausted = false;
    auto reused = pointers.create(2, icon, "reused", &error, &exhausted);
    ASSERT_TRUE(reused) << error;
    EXPECT_EQ(*reused, *single);
}

TEST(PointerHandles, ABatchComesBackOnlyWhenAllItsHandlesAreReleased) {
    Pointers pointers(os2::icon::Display{1024, 768, 256});
    const auto icon = smallIcon();
    std::string error;
    auto [first, count] = pointers.reserve(7, 256);
    ASSERT_EQ(count, 256u);
    ASSERT_TRUE(pointers.createAt(7, first, icon, "kept", &error)) << error;
    const std::vector<uint8_t> junk = {'n', 'o'};
    EXPECT_FALSE(pointers.createAt(7, first + 1, junk, "junk", &error));
    EXPECT_FALSE(pointers.createAt(7, first + 1, icon, "dead", &error)) << "a dead handle stays";
    // Everything else is taken.
    for (uint32_t pid = 1000;; ++pid)
        if (pointers.reserve(pid, 256).second == 0 && pointers.reserve(pid + 1, 256).second == 0)
            break;
    // The picture goes, but the rest of the batch is still reserved: nothing comes back.
    ASSERT_TRUE(pointers.destroy(7, first));
    EXPECT_EQ(pointers.reserve(1, 256).second, 0u);
    pointers.processEnded(7);
    auto [again, n] = pointers.reserve(1, 256);
    EXPECT_EQ(n, 256u);
    EXPECT_EQ(again, first);
    EXPECT_EQ(pointers.find(first), nullptr);
}
