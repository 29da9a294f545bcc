// A named object's name lives exactly as long as handles to it, in whichever process: once the
// last handle is closed (or its process ends) the name is gone, even while a view of the section
// is still mapped. Opening it then fails with 2, and creating it makes a fresh object (last error
// 0: a zeroed section of the size asked for, an event in the state asked for, a free mutex).
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "semantics.h"

namespace semantics {
namespace {

constexpr DWORD kOldSize = 8192;
constexpr DWORD kFreshSize = 4096;
constexpr char kOldText[] = "old contents";

// Opens an existing object of `kind` with all its rights.
HANDLE open_object(Kind kind, const char *name) {
    switch (kind) {
    case Kind::Mapping: return OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
    case Kind::Event: return OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
    case Kind::Mutex: return OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name);
    }
    return nullptr;
}

// The old object: a section holding kOldText, a signalled manual-reset event, a mutex owned by
// the creating thread. Each is unlike the fresh one that a later create must give.
HANDLE create_old(Kind kind, const char *name) {
    switch (kind) {
    case Kind::Mapping:
        return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kOldSize, name);
    case Kind::Event: return CreateEventA(nullptr, TRUE, TRUE, name);
    case Kind::Mutex: return CreateMutexA(nullptr, TRUE, name);
    }
    return nullptr;
}

// Exit statuses of the child commands.
enum Status {
    kOk = 0,
    kBadArguments = 10,
    kOpenedWhatShouldBeGone,
    kWrongOpenError,
    kCreateFailed,
    kNotFresh,
    kNotZeroed,
    kWrongSize,
    kControlFailed,
    kMapFailed,
    kStillThere,
};

// "missing KIND NAME": the name must be gone (open fails with 2).
int expect_missing(Kind kind, const char *name) {
    SetLastError(0);
    HANDLE h = open_object(kind, name);
    if (h != nullptr) {
        CloseHandle(h);
        return kOpenedWhatShouldBeGone;
    }
    return GetLastError() == ERROR_FILE_NOT_FOUND ? kOk : kWrongOpenError;
}

// "fresh KIND NAME": creating the name makes a new object, not the old one.
int expect_fresh(Kind kind, const char *name) {
    SetLastError(0xDEAD);
    HANDLE h = kind == Kind::Mapping
                   ? CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        kFreshSize, name)
               : kind == Kind::Event ? CreateEventA(nullptr, TRUE, FALSE, name)
                                     : CreateMutexA(nullptr, FALSE, name);
    if (h == nullptr) return kCreateFailed;
    int status = kOk;
    if (GetLastError() != ERROR_SUCCESS) status = kNotFresh;
    if (status == kOk && kind == Kind::Mapping) {
        auto *view = static_cast<const char *>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0));
        MEMORY_BASIC_INFORMATION info{};
        if (view == nullptr) {
            status = kMapFailed;
        } else {
            for (DWORD i = 0; i < kFreshSize && status == kOk; ++i)
                if (view[i] != 0) status = kNotZeroed;
            if (status == kOk && (VirtualQuery(view, &info, sizeof info) != sizeof info ||
                                  info.RegionSize != kFreshSize))
                status = kWrongSize;
            UnmapViewOfFile(view);
        }
    }
    // The old event was signalled; the old mutex is owned by a thread of the other process.
    if (status == kOk && kind == Kind::Event && WaitForSingleObject(h, 0) != WAIT_TIMEOUT)
        status = kNotFresh;
    if (status == kOk && kind == Kind::Mutex) {
        if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) status = kNotFresh;
        ReleaseMutex(h);
    }
    CloseHandle(h);
    return status;
}

// "hold KIND NAME CONTROL": creates the old object, tells the parent, waits for "go", closes its
// handle (keeping a section's view), tells the parent, and ends at the next "go".
int hold(Kind kind, const char *name, const std::string &control) {
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, (control + "-ready").c_str());
    HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, (control + "-go").c_str());
    if (ready == nullptr || go == nullptr) return kControlFailed;
    HANDLE h = create_old(kind, name);
    if (h == nullptr) return kCreateFailed;
    void *view = nullptr;
    if (kind == Kind::Mapping) {
        view = MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0);
        if (view == nullptr) return kMapFailed;
        std::strcpy(static_cast<char *>(view), kOldText);
    }
    if (kind == Kind::Mutex) ReleaseMutex(h); // free for the parent to take
    SetEvent(ready);
    if (WaitForSingleObject(go, kBoundMs) != WAIT_OBJECT_0) return kControlFailed;
    CloseHandle(h);
    SetEvent(ready);
    if (WaitForSingleObject(go, kBoundMs) != WAIT_OBJECT_0) return kControlFailed;
    if (view != nullptr && std::strcmp(static_cast<char *>(view), kOldText) != 0) return kNotFresh;
    return kOk;
}

// "abandon KIND NAME": creates the object and ends without closing it.
int abandon(Kind kind, const char *name) {
    return create_old(kind, name) != nullptr ? kOk : kCreateFailed;
}

class NameLifetime : public testing::TestWithParam<Kind> {};

std::string kind_test_name(const testing::TestParamInfo<Kind> &info) {
    return kind_name(info.param);
}

// Closing the only handle in this process frees the name for every process; the view kept here
// still shows the old section.
TEST_P(NameLifetime, LastHandleClosedHereFreesTheNameForAnotherProcess) {
    Kind kind = GetParam();
    std::string name = unique_name("closed");
    HANDLE h = create_old(kind, name.c_str());
    ASSERT_NE(h, nullptr);
    char *view = nullptr;
    if (kind == Kind::Mapping) {
        view = static_cast<char *>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        ASSERT_NE(view, nullptr);
        std::strcpy(view, kOldText);
    }
    ASSERT_TRUE(CloseHandle(h));
    Child missing({"missing", kind_name(kind), name});
    ASSERT_TRUE(missing.started());
    EXPECT_EQ(missing.wait(), kOk);
    Child fresh({"fresh", kind_name(kind), name});
    ASSERT_TRUE(fresh.started());
    EXPECT_EQ(fresh.wait(), kOk);
    // The fresh object ended with its process: the name is gone again.
    SetLastError(0);
    EXPECT_EQ(open_object(kind, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    if (view != nullptr) {
        EXPECT_STREQ(view, kOldText);
        EXPECT_TRUE(UnmapViewOfFile(view));
    }
    if (kind == Kind::Mutex) {
        EXPECT_FALSE(ReleaseMutex(h)); // the handle is gone
    }
}

// While another process holds the only handle, the name is there; once it closes that handle
// (and goes on running) the name is gone, here as well.
TEST_P(NameLifetime, NameLivesExactlyAsLongAsAnotherProcessHoldsIt) {
    Kind kind = GetParam();
    std::string name = unique_name("held");
    std::string control = unique_name("control");
    HANDLE ready = CreateEventA(nullptr, FALSE, FALSE, (control + "-ready").c_str());
    HANDLE go = CreateEventA(nullptr, FALSE, FALSE, (control + "-go").c_str());
    ASSERT_NE(ready, nullptr);
    ASSERT_NE(go, nullptr);
    Child holder({"hold", kind_name(kind), name, control});
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(WaitForSingleObject(ready, kBoundMs), WAIT_OBJECT_0);

    HANDLE mine = open_object(kind, name.c_str());
    ASSERT_NE(mine, nullptr);
    if (kind == Kind::Mapping) {
        auto *view = static_cast<const char *>(MapViewOfFile(mine, FILE_MAP_READ, 0, 0, 0));
        ASSERT_NE(view, nullptr);
        EXPECT_STREQ(view, kOldText);
        UnmapViewOfFile(view);
    }
    if (kind == Kind::Event) {
        EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_OBJECT_0);
    }
    EXPECT_TRUE(CloseHandle(mine));

    ASSERT_TRUE(SetEvent(go)); // the holder closes its handle now
    ASSERT_EQ(WaitForSingleObject(ready, kBoundMs), WAIT_OBJECT_0);
    SetLastError(0);
    EXPECT_EQ(open_object(kind, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(SetEvent(go));
    EXPECT_EQ(holder.wait(), kOk);
    CloseHandle(ready);
    CloseHandle(go);
}

// A process that ends without closing leaves no name behind (Windows closes its handles; our
// layer counts a name whose holders are all gone as missing).
TEST_P(NameLifetime, ProcessEndingWithoutClosingLeavesNoName) {
    Kind kind = GetParam();
    std::string name = unique_name("abandoned");
    Child child({"abandon", kind_name(kind), name});
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.wait(), kOk);
    EXPECT_EQ(expect_missing(kind, name.c_str()), kOk);
    EXPECT_EQ(expect_fresh(kind, name.c_str()), kOk);
}

// The same rules inside one process: the last handle's close ends the name, a view or not.
TEST_P(NameLifetime, InOneProcessTheLastCloseEndsTheName) {
    Kind kind = GetParam();
    std::string name = unique_name("local");
    HANDLE first = create_old(kind, name.c_str());
    ASSERT_NE(first, nullptr);
    HANDLE second = open_object(kind, name.c_str());
    ASSERT_NE(second, nullptr);
    void *view = kind == Kind::Mapping ? MapViewOfFile(second, FILE_MAP_WRITE, 0, 0, 0) : nullptr;
    if (kind == Kind::Mapping) {
        ASSERT_NE(view, nullptr);
    }
    EXPECT_TRUE(CloseHandle(first));
    HANDLE third = open_object(kind, name.c_str());
    EXPECT_NE(third, nullptr); // second still holds it
    EXPECT_TRUE(CloseHandle(third));
    if (kind == Kind::Mutex) {
        EXPECT_TRUE(ReleaseMutex(second));
    }
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_EQ(expect_missing(kind, name.c_str()), kOk);
    EXPECT_EQ(expect_fresh(kind, name.c_str()), kOk);
    if (view != nullptr) {
        EXPECT_TRUE(UnmapViewOfFile(view));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NameLifetime,
                         testing::Values(Kind::Mapping, Kind::Event, Kind::Mutex), kind_test_name);

} // namespace

int child_main(const std::vector<std::string> &args) {
    Kind kind;
    if (args.size() < 3 || !kind_from_name(args[1], &kind)) return kBadArguments;
    const std::string &command = args[0];
    const char *name = args[2].c_str();
    if (command == "missing") return expect_missing(kind, name);
    if (command == "fresh") return expect_fresh(kind, name);
    if (command == "abandon") return abandon(kind, name);
    if (command == "hold" && args.size() == 4) return hold(kind, name, args[3]);
    return kBadArguments;
}

} // namespace semantics
