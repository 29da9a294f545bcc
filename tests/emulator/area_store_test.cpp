#include "area_store.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qelboard::test {
namespace {

FlashArea sample(uint32_t version, const std::string &description) {
    FlashArea a;
    a.version = version;
    a.description = description;
    a.date = bcd_date(2024, 1, 2);
    a.time = bcd_time(3, 4);
    a.sha256 = std::string(64, 'c');
    a.upgrademode = 11;
    a.flashed = true;
    return a;
}

void expect_same(const FlashArea &a, const FlashArea &b) {
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.description, b.description);
    EXPECT_EQ(a.date, b.date);
    EXPECT_EQ(a.time, b.time);
    EXPECT_EQ(a.sha256, b.sha256);
    EXPECT_EQ(a.upgrademode, b.upgrademode);
    EXPECT_EQ(a.flashed, b.flashed);
}

TEST(AreaStore, KeepsAreasPerBoard) {
    TempDir dir;
    DirAreaStore store(dir / "state");
    std::string error;
    ASSERT_TRUE(store.prepare(&error)) << error;
    const FlashArea a = sample(0x0F02010D, "virtex   20120305 ct4");
    ASSERT_TRUE(store.save("PCI0", 3, a, &error)) << error;
    ASSERT_TRUE(store.save("RAW1", 8, sample(1, "firmware"), &error)) << error;

    DirAreaStore again(dir / "state");
    std::map<int, FlashArea> areas;
    ASSERT_TRUE(again.load("PCI0", &areas, &error)) << error;
    ASSERT_EQ(areas.size(), 1u);
    expect_same(areas.at(3), a);
    areas.clear();
    ASSERT_TRUE(again.load("QUA0", &areas, &error));
    EXPECT_TRUE(areas.empty());
}

TEST(AreaStore, UnusableDirectoryIsReported) {
    TempDir dir;
    std::ofstream(dir / "file") << "x";
    DirAreaStore store(dir / "file/state");
    std::string error;
    EXPECT_FALSE(store.prepare(&error));
    EXPECT_NE(error.find("cannot create state directory " + (dir / "file/state")), std::string::npos)
        << error;
}

TEST(AreaStore, DamagedStateIsReportedWithItsFile) {
    TempDir dir;
    DirAreaStore store(dir.path());
    std::string error;
    ASSERT_TRUE(store.save("PCI0", 4, sample(1, "spartan"), &error));
    std::ofstream(store.area_path("PCI0", 4)) << "{\"version\": 1";
    std::map<int, FlashArea> areas;
    EXPECT_FALSE(store.load("PCI0", &areas, &error));
    EXPECT_EQ(error.rfind("state file " + store.area_path("PCI0", 4) + " is damaged", 0), 0u)
        << error;
}

// A store whose process dies right after the new content is on disk, before it is published.
class DyingStore : public DirAreaStore {
public:
    using DirAreaStore::DirAreaStore;

protected:
    void before_publish() override { raise(SIGKILL); }
};

TEST(AreaStore, OnlyTheRenamePublishesNewContent) {
    TempDir dir;
    DirAreaStore store(dir.path());
    std::string error;
    const FlashArea old_area = sample(0x0502010C, "virtex   20110913 ct3");
    ASSERT_TRUE(store.save("PCI0", 3, old_area, &error));

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        DyingStore dying(dir.path());
        std::string e;
        dying.save("PCI0", 3, sample(0x0F02010D, "virtex   20120305 ct4"), &e);
        _exit(3); // not reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::map<int, FlashArea> areas;
    ASSERT_TRUE(store.load("PCI0", &areas, &error)) << error;
    expect_same(areas.at(3), old_area);
    // The new content was complete under its temporary name.
    const std::string temp = store.area_path("PCI0", 3) + ".tmp" + std::to_string(child);
    FlashArea written;
    std::ifstream in(temp);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(DirAreaStore::decode(text, &written, &error)) << error;
    EXPECT_EQ(written.version, 0x0F02010Du);
}

// A writer killed at arbitrary moments leaves one of the two contents, never a mix.
TEST(AreaStore, KilledWriterLeavesOldOrNewArea) {
    TempDir dir;
    DirAreaStore store(dir.path());
    std::string error;
    const FlashArea a = sample(0x0502010C, std::string(63, 'a'));
    const FlashArea b = sample(0x0F02010D, std::string(63, 'b'));
    ASSERT_TRUE(store.save("PCI0", 6, a, &error));
    for (int round = 0; round < 8; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            DirAreaStore writer(dir.path());
            std::string e;
            for (int i = 0;; ++i)
                writer.save("PCI0", 6, i % 2 ? a : b, &e);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + round * 3));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        std::map<int, FlashArea> areas;
        ASSERT_TRUE(store.load("PCI0", &areas, &error)) << error;
        const FlashArea &got = areas.at(6);
        EXPECT_TRUE(got.description == a.description || got.description == b.description);
        EXPECT_EQ(got.version, got.description == a.description ? a.version : b.version);
    }
}

TEST(AreaStore, DecodeRefusesIncompleteAreas) {
    FlashArea area;
    std::string error;
    EXPECT_TRUE(DirAreaStore::decode(DirAreaStore::encode(sample(5, "x")), &area, &error));
    EXPECT_FALSE(DirAreaStore::decode("{\"version\": 5}", &area, &error));
    EXPECT_FALSE(DirAreaStore::decode("", &area, &error));
    EXPECT_FALSE(DirAreaStore::decode("[]", &area, &error));
}

} // namespace
} // namespace qelboard::test
