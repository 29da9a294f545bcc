// File mappings: named sections shared with another process, views, region sizes.
#include <cstring>

#include "test_support.h"

using namespace qtest;

namespace {

// Opens the section the parent made, checks the parent's text at 0x4000 and writes its reply at
// 0x8000; exit codes 1 to 3 name the step that failed.
QTEST_CHILD_ROLE(mapping_peer) {
    HANDLE m = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "QELSIMULATOR_MAP");
    if (m == nullptr) return 1;
    auto *v = static_cast<char *>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0x10000));
    if (v == nullptr) return 2;
    if (std::strcmp(v + 0x4000, "from parent") != 0) return 3;
    std::strcpy(v + 0x8000, "from child");
    UnmapViewOfFile(v);
    CloseHandle(m);
    return 0;
}

class MappingTest : public PlatformTest {};

// The parent writes before it starts the child, because the child checks the text at once, and it
// reads the reply only after the child has exited.
TEST_F(MappingTest, NamedSectionIsSharedWithAnotherProcess) {
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x10000,
                                        "QELSIMULATOR_MAP");
    ASSERT_NE(mapping, nullptr);
    // ERROR_SUCCESS shows the section was made new; ERROR_ALREADY_EXISTS would mean old contents,
    // and the zero check below would not hold.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // A size of 0 maps the whole section, here 0x10000 bytes.
    auto *view = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view[0x4000], 0); // a new section is zero-filled
    std::strcpy(view + 0x4000, "from parent");
    pid_t child = start_child("mapping_peer");
    ASSERT_GT(child, 0);
    EXPECT_EQ(wait_child(child), 0);
    EXPECT_STREQ(view + 0x8000, "from child");
    UnmapViewOfFile(view);
    CloseHandle(mapping);
}

TEST_F(MappingTest, NamespaceAndNameOfAnyCharactersMakeOneSegmentName) {
    // Anything but letters, digits, '_' and '-' is written as %XX, so that no name can reach
    // outside /dev/shm or run into another namespace's names.
    std::string name_space = ns_ + " a/b.c";
    setenv("QELOEM_NAMESPACE", name_space.c_str(), 1);
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "x:y~");
    ASSERT_NE(m, nullptr);
    // ' ' becomes %20, '/' %2F, '.' %2E, ':' %3A and '~' %7E; the bare '.' before "x" separates
    // namespace from name. ns_ is appended unescaped, so this expects it to hold only kept
    // characters.
    std::string segment = "/dev/shm/qeloem." + ns_ + "%20a%2Fb%2Ec.x%3Ay%7E";
    EXPECT_EQ(access(segment.c_str(), F_OK), 0) << segment;
    CloseHandle(m);
    // Closing the last handle removes the segment from /dev/shm.
    EXPECT_NE(access(segment.c_str(), F_OK), 0) << segment;
}

TEST_F(MappingTest, OpeningAMissingSectionGivesNullAndFileNotFound) {
    SetLastError(0);
    // Nothing in this test made the name, so the open must fail and must not create a section.
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "QELSIMULATOR_MAP"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// One row per view shape; these rows count pages of 4096 bytes.
struct RegionCase {
    DWORD section;     // section size
    SIZE_T view;       // bytes asked for (0: whole)
    SIZE_T probe;      // offset of the queried address within the view
    SIZE_T page_start; // expected BaseAddress offset
    SIZE_T region;     // expected RegionSize
};

class RegionSizes : public MappingTest, public testing::WithParamInterface<RegionCase> {};

// The region runs from the page holding the probed address to the end of the view, and the view is
// rounded up to whole pages.
TEST_P(RegionSizes, VirtualQueryReportsTheViewFromTheAddressesPage) {
    const RegionCase &c = GetParam();
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, c.section,
                                        "QELSIMULATOR_STATUSMAP");
    ASSERT_NE(mapping, nullptr);
    auto *view = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, c.view));
    ASSERT_NE(view, nullptr);
    MEMORY_BASIC_INFORMATION info{};
    ASSERT_EQ(VirtualQuery(view + c.probe, &info, sizeof info), sizeof info);
    EXPECT_EQ(info.BaseAddress, view + c.page_start);
    EXPECT_EQ(info.AllocationBase, view);
    EXPECT_EQ(info.RegionSize, c.region);
    EXPECT_EQ(info.State, MEM_COMMIT);
    EXPECT_EQ(info.Type, MEM_MAPPED);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
}

// Third row: probe 0x4005 lies in the page at 0x4000, and 0x10000 - 0x4000 = 0xC000 remains.
// Fourth: 10000 bytes round up to 3 pages, 12288. Fifth: 100 bytes make one page, and probe 99
// stays in it.
INSTANTIATE_TEST_SUITE_P(Table, RegionSizes,
                         testing::Values(RegionCase{0x10000, 0, 0, 0, 0x10000},
                                         RegionCase{0x10000, 0x4000, 0, 0, 0x4000},
                                         RegionCase{0x10000, 0, 0x4005, 0x4000, 0xC000},
                                         RegionCase{10000, 0, 0, 0, 12288},
                                         RegionCase{100, 0, 99, 0, 4096}));

TEST_F(MappingTest, VirtualQueryOutsideEveryViewDescribesTheProcesssMemory) {
    int local = 0;
    MEMORY_BASIC_INFORMATION info{};
    // A stack variable lies outside every view, so it reads as committed private memory.
    ASSERT_EQ(VirtualQuery(&local, &info, sizeof info), sizeof info);
    EXPECT_EQ(info.State, MEM_COMMIT);
    EXPECT_EQ(info.Type, MEM_PRIVATE);
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    void *view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    SetLastError(0);
    // A buffer one byte short is refused whole, returning 0 with ERROR_BAD_LENGTH rather than a
    // partial answer.
    EXPECT_EQ(VirtualQuery(view, &info, sizeof info - 1), 0u); // too small an answer
    EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
    EXPECT_TRUE(UnmapViewOfFile(view));
    // After the unmap the same address reads as free and inaccessible, and a second unmap fails
    // with ERROR_INVALID_ADDRESS.
    ASSERT_EQ(VirtualQuery(view, &info, sizeof info), sizeof info);
    EXPECT_EQ(info.State, MEM_FREE);
    EXPECT_EQ(info.Protect, PAGE_NOACCESS);
    SetLastError(0);
    EXPECT_FALSE(UnmapViewOfFile(view));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    CloseHandle(mapping);
}

TEST_F(MappingTest, CreatingAnExistingSectionKeepsItsSizeAndContents) {
    HANDLE first =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, "sec");
    auto *a = static_cast<char *>(MapViewOfFile(first, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(a, nullptr);
    std::strcpy(a + 5000, "kept");
    // Asking again for "sec" with a smaller size still returns a handle, to the existing 8192-byte
    // section, and reports ERROR_ALREADY_EXISTS.
    HANDLE second =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "sec");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    auto *b = static_cast<char *>(MapViewOfFile(second, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b + 5000, "kept");
    MEMORY_BASIC_INFORMATION info{};
    VirtualQuery(b, &info, sizeof info);
    // The 8192-byte region shows that the first creation's size is kept, not the 4096 asked for
    // the second time.
    EXPECT_EQ(info.RegionSize, 8192u);
    // A view at an offset sees the same bytes.
    auto *c = static_cast<char *>(MapViewOfFile(second, FILE_MAP_READ, 0, 4096, 0));
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c + 904, "kept");
    for (void *v : {static_cast<void *>(a), static_cast<void *>(b), static_cast<void *>(c)})
        UnmapViewOfFile(v);
    CloseHandle(first);
    CloseHandle(second);
}

// The view keeps the section's memory, but not its name: that goes with the last handle.
TEST_F(MappingTest, ViewOutlivesItsMappingHandleButTheNameDoesNot) {
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "outlived");
    auto *view = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    std::strcpy(view, "before");
    // This was the only handle, so the name goes now while the view keeps the memory.
    CloseHandle(mapping);
    SetLastError(0);
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "outlived"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_STREQ(view, "before");
    std::strcpy(view, "still mapped");
    EXPECT_STREQ(view, "still mapped");
    EXPECT_TRUE(UnmapViewOfFile(view));
}

struct BadMappingCase {
    HANDLE file;
    DWORD size;
    DWORD error;
};

TEST_F(MappingTest, BadArgumentsAreRefused) {
    // An unknown handle value gives ERROR_INVALID_HANDLE; a size of 0 with no file behind it gives
    // ERROR_INVALID_PARAMETER.
    const BadMappingCase cases[] = {
        {reinterpret_cast<HANDLE>(0x10000), 4096, ERROR_INVALID_HANDLE},
        {INVALID_HANDLE_VALUE, 0, ERROR_INVALID_PARAMETER},
    };
    for (const BadMappingCase &c : cases) {
        SetLastError(0);
        EXPECT_EQ(CreateFileMappingA(c.file, nullptr, PAGE_READWRITE, 0, c.size, "bad"), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, nullptr);
    // Offset 100 is not at a page boundary, and 8192 is the end of the section, where no byte is
    // left to map.
    const DWORD offsets[] = {100, 8192};
    for (DWORD offset : offsets) {
        SetLastError(0);
        EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, offset, 0), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // 4096 + 8192 reaches 12288, past the section's 8192 bytes, so the view is refused.
    EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 4096, 8192), nullptr);
    CloseHandle(mapping);
}

} // namespace
