// VirtualQuery and UnmapViewOfFile on views, on memory that is no view, and on addresses just
// unmapped.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "semantics.h"

namespace semantics {
namespace {

// Checks what VirtualQuery reports for an address in a read-write view, a read-only view, a view
// just unmapped and the stack, and that a too-short answer buffer fails. Then checks that
// UnmapViewOfFile takes a view by its base or by an address inside it, and fails with
// ERROR_INVALID_ADDRESS on a second unmap, the stack, the heap or null. Each case makes and frees
// its own section, so no case depends on another. Last error is set to 0xDEAD first, so the tests
// can see that a success leaves it untouched.
constexpr uintptr_t kPage = 4096;

enum class Place { View, ReadOnlyView, Unmapped, Stack };

// The State, Protect and Type expected at that place; label becomes the generated test's name.
struct QueryCase {
    Place place;
    DWORD state;
    DWORD protect;
    DWORD type;
    const char *label;
};

class Query : public testing::TestWithParam<QueryCase> {};

TEST_P(Query, DescribesTheMemoryAtTheAddress) {
    const QueryCase &c = GetParam();
    HANDLE section =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 3 * kPage, nullptr);
    ASSERT_NE(section, nullptr);
    DWORD want = c.place == Place::ReadOnlyView ? FILE_MAP_READ : FILE_MAP_WRITE;
    auto *view = static_cast<char *>(MapViewOfFile(section, want, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    int local = 0;
    // Ten bytes into the second of three pages, so a view's region runs from view + kPage to the
    // view's end: 3 pages - 1 = 2 * kPage.
    const char *address = view + kPage + 10;
    // The address is kept but now points at freed pages; the view is not unmapped again at the
    // end.
    if (c.place == Place::Unmapped) {
        ASSERT_TRUE(UnmapViewOfFile(view));
    }
    if (c.place == Place::Stack) address = reinterpret_cast<const char *>(&local);
    // Rounds down to the page start: 0x1234A / 0x1000 * 0x1000 = 0x12000, which must be
    // BaseAddress.
    const char *page =
        reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(address) / kPage * kPage);

    MEMORY_BASIC_INFORMATION info{};
    // A successful query must leave this marker as the last error.
    SetLastError(0xDEAD);
    ASSERT_EQ(VirtualQuery(address, &info, sizeof info), sizeof info);
    EXPECT_EQ(GetLastError(), 0xDEADu);
    EXPECT_EQ(info.BaseAddress, page);
    EXPECT_EQ(info.State, c.state);
    EXPECT_EQ(info.Protect, c.protect);
    EXPECT_EQ(info.Type, c.type);
    EXPECT_GE(info.RegionSize, kPage);
    EXPECT_EQ(info.RegionSize % kPage, 0u);
    switch (c.place) {
    case Place::View:
    case Place::ReadOnlyView:
        EXPECT_EQ(info.AllocationBase, view);
        EXPECT_EQ(info.AllocationProtect, c.protect);
        EXPECT_EQ(info.RegionSize, 2 * kPage); // from the address's page to the view's end
        break;
    case Place::Unmapped: // nothing there: no allocation, no protection, no type
        EXPECT_EQ(info.AllocationBase, nullptr);
        EXPECT_EQ(info.AllocationProtect, 0u);
        break;
    case Place::Stack:
        EXPECT_NE(info.AllocationBase, nullptr);
        break;
    }
    // The Unmapped case has already unmapped the view.
    if (c.place != Place::Unmapped) UnmapViewOfFile(view);
    CloseHandle(section);
}

const QueryCase query_cases[] = {
    {Place::View, MEM_COMMIT, PAGE_READWRITE, MEM_MAPPED, "View"},
    {Place::ReadOnlyView, MEM_COMMIT, PAGE_READONLY, MEM_MAPPED, "ReadOnlyView"},
    {Place::Unmapped, MEM_FREE, PAGE_NOACCESS, 0, "JustUnmapped"},
    {Place::Stack, MEM_COMMIT, PAGE_READWRITE, MEM_PRIVATE, "Stack"},
};

INSTANTIATE_TEST_SUITE_P(Table, Query, testing::ValuesIn(query_cases),
                         [](const testing::TestParamInfo<QueryCase> &info) {
                             return std::string(info.param.label);
                         });

TEST(QueryArguments, ShortAnswerRoomIsABadLength) {
    int local = 0;
    MEMORY_BASIC_INFORMATION info{};
    SetLastError(0);
    // One byte less than the structure fails outright, returning 0.
    EXPECT_EQ(VirtualQuery(&local, &info, sizeof info - 1), 0u);
    EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
}

enum class Target { Base, Inside, AfterUnmap, Stack, Heap, Null };

struct UnmapCase {
    Target target;
    bool succeeds;
    const char *label;
};

class Unmap : public testing::TestWithParam<UnmapCase> {};

// A view goes by its base or any address inside it; an address in no view fails with 487.
TEST_P(Unmap, TakesAViewByAnyOfItsAddresses) {
    const UnmapCase &c = GetParam();
    HANDLE section =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 2 * kPage, nullptr);
    ASSERT_NE(section, nullptr);
    auto *view = static_cast<char *>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    int local = 0;
    void *heap = std::malloc(16);
    const void *address = nullptr;
    switch (c.target) {
    case Target::Base: address = view; break;
    // One hundred bytes into the second page; unmapping through it must remove the whole view, not
    // just that page.
    case Target::Inside: address = view + kPage + 100; break;
    case Target::AfterUnmap:
        ASSERT_TRUE(UnmapViewOfFile(view));
        address = view;
        break;
    case Target::Stack: address = &local; break;
    case Target::Heap: address = heap; break;
    case Target::Null: address = nullptr; break;
    }
    SetLastError(0xDEAD);
    EXPECT_EQ(UnmapViewOfFile(address) != FALSE, c.succeeds);
    // Every failing target, including null, gives ERROR_INVALID_ADDRESS (487); a success leaves
    // the 0xDEAD marker.
    EXPECT_EQ(GetLastError(), c.succeeds ? 0xDEADu : ERROR_INVALID_ADDRESS);
    if (c.succeeds) {
        // The whole view is gone: its base is no view any more.
        SetLastError(0);
        EXPECT_FALSE(UnmapViewOfFile(view));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    } else if (c.target != Target::AfterUnmap) {
        EXPECT_TRUE(UnmapViewOfFile(view));
    }
    std::free(heap);
    CloseHandle(section);
}

const UnmapCase unmap_cases[] = {
    {Target::Base, true, "Base"},          {Target::Inside, true, "Inside"},
    {Target::AfterUnmap, false, "Again"},  {Target::Stack, false, "Stack"},
    {Target::Heap, false, "Heap"},         {Target::Null, false, "Null"},
};

INSTANTIATE_TEST_SUITE_P(Table, Unmap, testing::ValuesIn(unmap_cases),
                         [](const testing::TestParamInfo<UnmapCase> &info) {
                             return std::string(info.param.label);
                         });

} // namespace
} // namespace semantics
