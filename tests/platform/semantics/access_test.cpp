// Access rights: a handle keeps the rights it was opened with, and every service checks the one
// it needs. And handle values: the two low bits of a handle are the caller's, not part of it.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "semantics.h"

#ifndef _WIN32
#include <cstdio>
#include <cinttypes>
#endif

namespace semantics {
namespace {

enum class Op { Wait, WaitAny, Set, Reset, Release, MapRead, MapWrite, MapAll };

struct AccessCase {
    Kind kind;
    DWORD access; // asked for by the Open call
    Op op;
    bool succeeds;
    DWORD error; // when it fails
    const char *label;
};

// Events are created signalled (a wait succeeds at once), mutexes free.
HANDLE create_object(Kind kind, const char *name) {
    switch (kind) {
    case Kind::Mapping:
        return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name);
    case Kind::Event: return CreateEventA(nullptr, TRUE, TRUE, name);
    case Kind::Mutex: return CreateMutexA(nullptr, FALSE, name);
    }
    return nullptr;
}

HANDLE open_object(Kind kind, DWORD access, const char *name) {
    switch (kind) {
    case Kind::Mapping: return OpenFileMappingA(access, FALSE, name);
    case Kind::Event: return OpenEventA(access, FALSE, name);
    case Kind::Mutex: return OpenMutexA(access, FALSE, name);
    }
    return nullptr;
}

// Runs op on h; true when it succeeded. A view it makes is unmapped again.
bool run(Op op, HANDLE h) {
    switch (op) {
    case Op::Wait: return WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    case Op::WaitAny: return WaitForMultipleObjects(1, &h, FALSE, 0) == WAIT_OBJECT_0;
    case Op::Set: return SetEvent(h) != FALSE;
    case Op::Reset: return ResetEvent(h) != FALSE;
    case Op::Release: return ReleaseMutex(h) != FALSE;
    case Op::MapRead:
    case Op::MapWrite:
    case Op::MapAll: {
        DWORD want = op == Op::MapRead ? FILE_MAP_READ
                     : op == Op::MapWrite ? FILE_MAP_WRITE
                                          : FILE_MAP_ALL_ACCESS;
        void *view = MapViewOfFile(h, want, 0, 0, 0);
        if (view != nullptr) UnmapViewOfFile(view);
        return view != nullptr;
    }
    }
    return false;
}

class AccessRights : public testing::TestWithParam<AccessCase> {};

TEST_P(AccessRights, TheHandlesRightsDecide) {
    const AccessCase &c = GetParam();
    std::string name = unique_name("access");
    HANDLE created = create_object(c.kind, name.c_str());
    ASSERT_NE(created, nullptr);
    HANDLE h = open_object(c.kind, c.access, name.c_str());
    ASSERT_NE(h, nullptr);
    SetLastError(0xDEAD);
    EXPECT_EQ(run(c.op, h), c.succeeds);
    EXPECT_EQ(GetLastError(), c.succeeds ? 0xDEADu : c.error);
    if (c.kind == Kind::Mutex && (c.op == Op::Wait || c.op == Op::WaitAny) && c.succeeds) {
        EXPECT_TRUE(ReleaseMutex(h));
    }
    CloseHandle(h);
    CloseHandle(created);
}

const AccessCase access_cases[] = {
    // Waiting needs SYNCHRONIZE; changing an event's state EVENT_MODIFY_STATE.
    {Kind::Event, EVENT_MODIFY_STATE, Op::Wait, false, ERROR_ACCESS_DENIED, "EventModifyWait"},
    {Kind::Event, EVENT_MODIFY_STATE, Op::WaitAny, false, ERROR_ACCESS_DENIED,
     "EventModifyWaitAny"},
    {Kind::Event, EVENT_MODIFY_STATE, Op::Set, true, 0, "EventModifySet"},
    {Kind::Event, EVENT_MODIFY_STATE, Op::Reset, true, 0, "EventModifyReset"},
    {Kind::Event, SYNCHRONIZE, Op::Wait, true, 0, "EventSynchronizeWait"},
    {Kind::Event, SYNCHRONIZE, Op::WaitAny, true, 0, "EventSynchronizeWaitAny"},
    {Kind::Event, SYNCHRONIZE, Op::Set, false, ERROR_ACCESS_DENIED, "EventSynchronizeSet"},
    {Kind::Event, SYNCHRONIZE, Op::Reset, false, ERROR_ACCESS_DENIED, "EventSynchronizeReset"},
    {Kind::Event, EVENT_QUERY_STATE, Op::Wait, false, ERROR_ACCESS_DENIED, "EventQueryWait"},
    {Kind::Event, EVENT_QUERY_STATE, Op::Set, false, ERROR_ACCESS_DENIED, "EventQuerySet"},
    {Kind::Event, EVENT_ALL_ACCESS, Op::Wait, true, 0, "EventAllWait"},
    {Kind::Event, EVENT_ALL_ACCESS, Op::Set, true, 0, "EventAllSet"},
    // Generic rights become the kind's own.
    {Kind::Event, GENERIC_WRITE, Op::Set, true, 0, "EventGenericWriteSet"},
    {Kind::Event, GENERIC_WRITE, Op::Wait, false, ERROR_ACCESS_DENIED, "EventGenericWriteWait"},
    {Kind::Event, GENERIC_EXECUTE, Op::Wait, true, 0, "EventGenericExecuteWait"},
    {Kind::Event, GENERIC_EXECUTE, Op::Set, false, ERROR_ACCESS_DENIED, "EventGenericExecuteSet"},
    {Kind::Event, GENERIC_ALL, Op::Set, true, 0, "EventGenericAllSet"},
    // A mutex is waited on with SYNCHRONIZE; releasing needs no right, only ownership.
    {Kind::Mutex, MUTEX_MODIFY_STATE, Op::Wait, false, ERROR_ACCESS_DENIED, "MutexModifyWait"},
    {Kind::Mutex, MUTEX_MODIFY_STATE, Op::Release, false, ERROR_NOT_OWNER, "MutexModifyRelease"},
    {Kind::Mutex, SYNCHRONIZE, Op::Wait, true, 0, "MutexSynchronizeWait"},
    {Kind::Mutex, SYNCHRONIZE, Op::WaitAny, true, 0, "MutexSynchronizeWaitAny"},
    {Kind::Mutex, MUTEX_MODIFY_STATE, Op::WaitAny, false, ERROR_ACCESS_DENIED,
     "MutexModifyWaitAny"},
    {Kind::Mutex, GENERIC_READ, Op::Wait, false, ERROR_ACCESS_DENIED, "MutexGenericReadWait"},
    {Kind::Mutex, GENERIC_EXECUTE, Op::Wait, true, 0, "MutexGenericExecuteWait"},
    {Kind::Mutex, MUTEX_ALL_ACCESS, Op::Wait, true, 0, "MutexAllWait"},
    // A view needs FILE_MAP_WRITE for writing (FILE_MAP_ALL_ACCESS asks for it), FILE_MAP_READ for
    // reading; a section handle has no SYNCHRONIZE.
    {Kind::Mapping, FILE_MAP_READ, Op::MapRead, true, 0, "MapReadRead"},
    {Kind::Mapping, FILE_MAP_READ, Op::MapWrite, false, ERROR_ACCESS_DENIED, "MapReadWrite"},
    {Kind::Mapping, FILE_MAP_READ, Op::MapAll, false, ERROR_ACCESS_DENIED, "MapReadAll"},
    {Kind::Mapping, FILE_MAP_READ, Op::Wait, false, ERROR_ACCESS_DENIED, "MapReadWait"},
    {Kind::Mapping, FILE_MAP_WRITE, Op::MapWrite, true, 0, "MapWriteWrite"},
    {Kind::Mapping, FILE_MAP_WRITE, Op::MapAll, true, 0, "MapWriteAll"},
    {Kind::Mapping, FILE_MAP_WRITE, Op::MapRead, false, ERROR_ACCESS_DENIED, "MapWriteRead"},
    {Kind::Mapping, GENERIC_READ, Op::MapRead, true, 0, "MapGenericReadRead"},
    {Kind::Mapping, GENERIC_READ, Op::MapWrite, false, ERROR_ACCESS_DENIED, "MapGenericReadWrite"},
    {Kind::Mapping, FILE_MAP_ALL_ACCESS, Op::MapAll, true, 0, "MapAllAll"},
    {Kind::Mapping, FILE_MAP_ALL_ACCESS, Op::MapRead, true, 0, "MapAllRead"},
};

INSTANTIATE_TEST_SUITE_P(Table, AccessRights, testing::ValuesIn(access_cases),
                         [](const testing::TestParamInfo<AccessCase> &info) {
                             return std::string(info.param.label);
                         });

class AccessZero : public testing::TestWithParam<Kind> {};

// Asking for no right at all is refused. Wine 8 gives such a handle; Windows does not (its access
// check refuses an empty request), so under Wine this case is not checked.
TEST_P(AccessZero, OpeningWithNoRightsIsRefused) {
    if (running_under_wine()) GTEST_SKIP() << "Wine 8 opens named objects with access 0";
    std::string name = unique_name("zero");
    HANDLE created = create_object(GetParam(), name.c_str());
    ASSERT_NE(created, nullptr);
    SetLastError(0);
    EXPECT_EQ(open_object(GetParam(), 0, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(created);
    // The refused open held nothing: the name went with the creator's handle.
    SetLastError(0);
    EXPECT_EQ(open_object(GetParam(), SYNCHRONIZE | FILE_MAP_READ, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AccessZero,
                         testing::Values(Kind::Mapping, Kind::Event, Kind::Mutex),
                         [](const testing::TestParamInfo<Kind> &info) {
                             return std::string(kind_name(info.param));
                         });

#ifndef _WIN32
// The protection of the process's own mapping at address, from the system's memory map.
std::string system_perms(const void *address) {
    FILE *maps = std::fopen("/proc/self/maps", "r");
    std::string perms;
    char line[512];
    auto at = reinterpret_cast<uintptr_t>(address);
    while (maps != nullptr && std::fgets(line, sizeof line, maps) != nullptr) {
        uintptr_t start = 0, end = 0;
        char p[5] = {};
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s", &start, &end, p) == 3 &&
            at >= start && at < end)
            perms = p;
    }
    if (maps != nullptr) std::fclose(maps);
    return perms;
}
#endif

// A view through a read-only handle is mapped read-only, and says so.
TEST(ReadOnlyView, IsMappedReadOnly) {
    std::string name = unique_name("readonly");
    HANDLE created = create_object(Kind::Mapping, name.c_str());
    ASSERT_NE(created, nullptr);
    auto *writer = static_cast<char *>(MapViewOfFile(created, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(writer, nullptr);
    std::strcpy(writer, "shared");
    HANDLE reader = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    ASSERT_NE(reader, nullptr);
    auto *view = static_cast<const char *>(MapViewOfFile(reader, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_STREQ(view, "shared");
    MEMORY_BASIC_INFORMATION info{};
    ASSERT_EQ(VirtualQuery(view, &info, sizeof info), sizeof info);
    EXPECT_EQ(info.Protect, PAGE_READONLY);
    EXPECT_EQ(info.State, MEM_COMMIT);
    EXPECT_EQ(info.Type, MEM_MAPPED);
#ifndef _WIN32
    EXPECT_EQ(system_perms(view), "r--s");
    EXPECT_EQ(system_perms(writer), "rw-s");
#endif
    UnmapViewOfFile(view);
    UnmapViewOfFile(writer);
    CloseHandle(reader);
    CloseHandle(created);
}

// A section created read-only gives no writable view, whatever the handle may do.
TEST(ReadOnlySection, RefusesAWritableView) {
    HANDLE section =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 4096, nullptr);
    ASSERT_NE(section, nullptr);
    SetLastError(0);
    EXPECT_EQ(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    void *view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
    EXPECT_NE(view, nullptr);
    if (view != nullptr) UnmapViewOfFile(view);
    CloseHandle(section);
}

// ---- Handle values -------------------------------------------------------------------------

HANDLE tagged(HANDLE h, uintptr_t bits) {
    return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(h) | bits);
}

class HandleTags : public testing::TestWithParam<uintptr_t> {};

// A valid handle with either or both low bits set is the same handle, for every service, and
// leaves the last error alone.
TEST_P(HandleTags, AreIgnored) {
    uintptr_t bits = GetParam();
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE section =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_NE(mutex, nullptr);
    ASSERT_NE(section, nullptr);
    SetLastError(0xDEAD);
    EXPECT_EQ(WaitForSingleObject(tagged(event, bits), 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(tagged(event, bits)));
    EXPECT_EQ(WaitForSingleObject(tagged(event, bits), 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(tagged(event, bits)));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(tagged(mutex, bits), 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(tagged(mutex, bits)));
    void *view = MapViewOfFile(tagged(section, bits), FILE_MAP_WRITE, 0, 0, 0);
    EXPECT_NE(view, nullptr);
    EXPECT_EQ(GetLastError(), 0xDEADu);
    if (view != nullptr) UnmapViewOfFile(view);
    // Closing the tagged value closes the handle.
    EXPECT_TRUE(CloseHandle(tagged(event, bits)));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(mutex);
    CloseHandle(section);
}

INSTANTIATE_TEST_SUITE_P(Bits, HandleTags,
                         testing::Values(uintptr_t{1}, uintptr_t{2}, uintptr_t{3}));

} // namespace
} // namespace semantics
