/*
 * Tests DirAreaStore, which saves one flash area per board id and area number as a file in a
 * folder and loads all of a board's areas back into a map. The first tests cover round trips
 * through a second store on the same folder, and the errors for an unusable folder and a damaged
 * file. The crash tests run writers as child roles started with start_child, so the SIGKILL that
 * ends them never reaches the test process. The parent then loads through its own store and checks
 * that an interrupted save leaves either the previous content or the new one, never a part of
 * each.
 */
#include "area_store.h"
#include "child_process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qelboard::test {
namespace {

// Sets every field that expect_same compares, so a round trip that lost any field would fail;
// sha256 is 64 characters long.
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

// Compares field by field, so a failure names the field that differs.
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

    // A second store on the same folder shows the areas come from disk, not from the first store's
    // memory.
    DirAreaStore again(dir / "state");
    std::map<int, FlashArea> areas;
    ASSERT_TRUE(again.load("PCI0", &areas, &error)) << error;
    ASSERT_EQ(areas.size(), 1u);
    expect_same(areas.at(3), a);
    areas.clear();
    // QUA0 was never saved: load still succeeds and leaves the map empty.
    ASSERT_TRUE(again.load("QUA0", &areas, &error));
    EXPECT_TRUE(areas.empty());
}

TEST(AreaStore, UnusableDirectoryIsReported) {
    TempDir dir;
    // A regular file stands where a parent directory of the state folder should be, so creating
    // the folder must fail; the message only has to contain the full path.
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
    // Replaces the saved file with cut-off JSON; the error must begin with "state file <path> is
    // damaged".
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
    // SIGKILL cannot be caught, so the process ends with the temporary file written but not yet
    // renamed.
    void before_publish() override { raise(SIGKILL); }
};

// Writes area 3 of PCI0 in folder args[0] and dies just before publishing it.
QTEST_CHILD_ROLE(dying_area_writer) {
    DyingStore dying(args.at(0));
    std::string e;
    dying.save("PCI0", 3, sample(0x0F02010D, "virtex   20120305 ct4"), &e);
    return 3; // not reached
}

// Writes area 6 of PCI0 in folder args[0] over and over, alternating two contents, until killed;
// says with a byte on file descriptor args[1] that it is about to start.
QTEST_CHILD_ROLE(endless_area_writer) {
    // The ready byte is written only after the store and both contents are built, so the parent's
    // sleep is measured from the start of saving.
    DirAreaStore writer(args.at(0));
    const FlashArea a = sample(0x0502010C, std::string(63, 'a'));
    const FlashArea b = sample(0x0F02010D, std::string(63, 'b'));
    std::string e;
    const char c = 'w';
    if (write(std::stoi(args.at(1)), &c, 1) != 1) return 1;
    // Alternating contents make each completed save change the file; only the parent's SIGKILL
    // ends the loop.
    for (int i = 0;; ++i)
        writer.save("PCI0", 6, i % 2 ? a : b, &e);
}

TEST(AreaStore, OnlyTheRenamePublishesNewContent) {
    TempDir dir;
    DirAreaStore store(dir.path());
    std::string error;
    const FlashArea old_area = sample(0x0502010C, "virtex   20110913 ct3");
    ASSERT_TRUE(store.save("PCI0", 3, old_area, &error));

    pid_t child = qtest::start_child("dying_area_writer", {dir.path()});
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A normal exit would mean before_publish never ran.
    ASSERT_TRUE(WIFSIGNALED(status));

    // The new content was complete under its temporary name.
    const std::string temp = store.area_path("PCI0", 3) + ".tmp" + std::to_string(child);
    FlashArea written;
    std::ifstream in(temp);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(DirAreaStore::decode(text, &written, &error)) << error;
    EXPECT_EQ(written.version, 0x0F02010Du);

    std::map<int, FlashArea> areas;
    // The parent must still see the old area, because the new content was never renamed into
    // place.
    ASSERT_TRUE(store.load("PCI0", &areas, &error)) << error;
    expect_same(areas.at(3), old_area);
    // The next start takes the leftover away.
    EXPECT_FALSE(std::filesystem::exists(temp));
}

// A writer killed at arbitrary moments leaves one of the two contents, never a mix.
TEST(AreaStore, KilledWriterLeavesOldOrNewArea) {
    TempDir dir;
    DirAreaStore store(dir.path());
    std::string error;
    const FlashArea a = sample(0x0502010C, std::string(63, 'a'));
    const FlashArea b = sample(0x0F02010D, std::string(63, 'b'));
    ASSERT_TRUE(store.save("PCI0", 6, a, &error));
    // Kills fall 1, 4, 7, and so on up to 22 ms after the ready byte, spreading them over
    // different moments of a save.
    for (int round = 0; round < 8; ++round) {
        int started[2];
        ASSERT_EQ(pipe(started), 0);
        pid_t child = qtest::start_child("endless_area_writer",
                                         {dir.path(), std::to_string(started[1])});
        // With the parent's write end closed, a child that dies before writing makes read return
        // end of file instead of blocking.
        close(started[1]);
        ASSERT_GT(child, 0);
        // Killed at a moment counted from its first write, not from its start-up.
        char c;
        const bool writing = read(started[0], &c, 1) == 1;
        close(started[0]);
        if (writing)
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + round * 3));
        kill(child, SIGKILL);
        // Reaped before the store is read, so no writer is still running during the load.
        waitpid(child, nullptr, 0);
        // Checked only after kill and waitpid, so a failed round never leaves the writer running.
        ASSERT_TRUE(writing) << "the writer did not start";
        std::map<int, FlashArea> areas;
        ASSERT_TRUE(store.load("PCI0", &areas, &error)) << error;
        const FlashArea &got = areas.at(6);
        EXPECT_TRUE(got.description == a.description || got.description == b.description);
        // The version must belong to the same sample as the description; a mix of the two would
        // pass the first check but fail this one.
        EXPECT_EQ(got.version, got.description == a.description ? a.version : b.version);
    }
}

TEST(AreaStore, DecodeRefusesIncompleteAreas) {
    FlashArea area;
    std::string error;
    // Output of encode decodes; a version alone, empty text and a JSON array are all refused.
    EXPECT_TRUE(DirAreaStore::decode(DirAreaStore::encode(sample(5, "x")), &area, &error));
    EXPECT_FALSE(DirAreaStore::decode("{\"version\": 5}", &area, &error));
    EXPECT_FALSE(DirAreaStore::decode("", &area, &error));
    EXPECT_FALSE(DirAreaStore::decode("[]", &area, &error));
}

} // namespace
} // namespace qelboard::test
