// The directory of named objects as the registry keeps it through many allocations and frees in
// any order: what a guest finds there is exactly what lives, at its place and generation, however
// the names collide in the index.
#include "shm.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sys/mman.h>

using os2server::SharedMemory;
using os2server::ShmObject;
namespace sd = os2wire::shmdir;

TEST(ShmDirectory, FindsWhatLivesAndNothingElse) {
    SharedMemory shm;
    ASSERT_TRUE(shm.directory().shared()) << "no sealed memfds on this host";
    void *view = ::mmap(nullptr, sizeof(sd::Directory), PROT_READ, MAP_SHARED,
                        shm.directory().directoryFd(), 0);
    ASSERT_NE(view, MAP_FAILED);
    const auto &dir = *static_cast<const sd::Directory *>(view);
    std::map<std::string, const ShmObject *> live;
    std::vector<std::string> gone;
    std::mt19937 random(18);
    auto check = [&] {
        for (const auto &[name, obj] : live) {
            sd::Found found{};
            ASSERT_TRUE(sd::find(dir, name.data(), name.size(), &found)) << name;
            EXPECT_EQ(sd::baseOf(found.place), obj->base) << name;
            EXPECT_EQ(found.generation, obj->generation) << name;
            EXPECT_EQ(found.mappedSize, obj->mappedSize) << name;
        }
        for (const auto &name : gone) {
            sd::Found found{};
            EXPECT_FALSE(sd::find(dir, name.data(), name.size(), &found)) << name;
        }
    };
    // Every place of the arena taken, then emptied and refilled in a random order, twice.
    int serial = 0;
    for (int round = 0; round < 3; ++round) {
        for (;;) {
            std::string name = "\\SHAREMEM\\T\\" + std::to_string(serial++);
            ShmObject *obj = nullptr;
            uint32_t rc = shm.allocate(1, 100 + random() % 5000, 0x13, name, &obj);
            if (rc != 0) {
                ASSERT_EQ(rc, 8u) << "refused only once the arena is full";
                break;
            }
            live[name] = obj;
        }
        EXPECT_EQ(live.size(), sd::kPlaces);
        check();
        std::vector<std::string> names;
        for (const auto &[name, obj] : live)
            names.push_back(name);
        std::shuffle(names.begin(), names.end(), random);
        names.resize(round == 2 ? names.size() : names.size() * 3 / 4);
        for (const auto &name : names) {
            ASSERT_EQ(shm.release(1, live[name]->base), 0u);
            live.erase(name);
            gone.push_back(name);
        }
        check();
    }
    EXPECT_TRUE(live.empty());
    EXPECT_TRUE(shm.objects().empty());
    ::munmap(view, sizeof(sd::Directory));
}
