// Events and mutexes: reset kinds, waits, ownership, abandonment, and named objects shared with
// other processes.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <sched.h>

#include "internal.h"
#include "named.h"
#include "test_support.h"

using namespace qtest;

namespace {

// Child roles of the tests between processes (named objects of the parent's namespace).

QTEST_CHILD_ROLE(event_echo) {
    // Both events were made by the parent before it started this child; a nonzero return names the
    // step that failed.
    HANDLE in = OpenEventA(EVENT_ALL_ACCESS, FALSE, "to-child");
    HANDLE out = OpenEventA(EVENT_ALL_ACCESS, FALSE, "to-parent");
    if (in == nullptr || out == nullptr) return 1;
    // Waits for the parent's signal, then answers it on the other event.
    if (WaitForSingleObject(in, kBoundMs) != WAIT_OBJECT_0) return 2;
    SetEvent(out);
    return 0;
}

// Held to one processor, a process never watches: the thread it waits for could not run.
QTEST_CHILD_ROLE(one_processor_watch) {
    // Restricts this process to the processor it is on now, so there is only one to run on.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return 1;
    // With one processor watching must not pay, and watch_for must give up without calling the
    // predicate once; codes 2 to 4 tell which expectation failed.
    if (qplat::detail::watching_pays()) return 2;
    int calls = 0;
    if (qplat::detail::watch_for([&] { return ++calls > 0; })) return 3;
    return calls == 0 ? 0 : 4;
}

QTEST_CHILD_ROLE(orphan_objects) {
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, "orphan");
    HANDLE mutex = CreateMutexA(nullptr, TRUE, "orphan-mutex");
    // The handles end with the process; the parent checks that the names then count as missing.
    return event != nullptr && mutex != nullptr ? 0 : 1; // exits without closing
}

// Makes an event in namespace args[0] and ends without closing it.
QTEST_CHILD_ROLE(leftover_in_namespace) {
    // Set before any object is made, so the event lands in the namespace given by the parent.
    setenv("QELOEM_NAMESPACE", args.at(0).c_str(), 1);
    return CreateEventA(nullptr, TRUE, FALSE, "leftover") != nullptr ? 0 : 1;
}

// Takes the mutex, says so with a byte on file descriptor args[0], and waits to be killed.
QTEST_CHILD_ROLE(hold_mutex_until_killed) {
    // The descriptor number of the parent's pipe comes as text in the arguments.
    const int held = static_cast<int>(number(args.at(0)));
    HANDLE m = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "QELSIMULATOR_HOST2DEVICE_MUTEX");
    if (m == nullptr || WaitForSingleObject(m, kBoundMs) != WAIT_OBJECT_0) return 1;
    char c = 'h';
    if (write(held, &c, 1) != 1) return 2;
    // Blocks until the parent's SIGKILL, so the mutex is still held when the process dies.
    pause(); // dies holding the mutex
    return 0;
}

// Opens the mutex the parent owns, finds it taken, says so with a byte on file descriptor
// args[0], and gets it once the parent releases it.
QTEST_CHILD_ROLE(second_owner_of_exclusive) {
    const int checked = static_cast<int>(number(args.at(0)));
    // The name already exists, so the initial owner flag is ignored and only ERROR_ALREADY_EXISTS
    // is expected.
    HANDLE m = CreateMutexA(nullptr, TRUE, "exclusive");
    if (m == nullptr || GetLastError() != ERROR_ALREADY_EXISTS) return 1;
    if (WaitForSingleObject(m, 0) != WAIT_TIMEOUT) return 2; // not given by "initial owner"
    char c = 'c';
    if (write(checked, &c, 1) != 1) return 3;
    // Succeeds only after the parent releases its ownership.
    if (WaitForSingleObject(m, kBoundMs) != WAIT_OBJECT_0) return 4; // after the release
    ReleaseMutex(m);
    CloseHandle(m);
    return 0;
}

class SyncTest : public PlatformTest {};

// first_wait and second_wait are the expected results of two zero-timeout waits right after
// creation.
struct EventCase {
    BOOL manual;
    BOOL initial;
    DWORD first_wait;
    DWORD second_wait;
};

class EventKinds : public SyncTest, public testing::WithParamInterface<EventCase> {};

// A manual-reset event stays signalled for every wait; an auto-reset one lets one wait through.
TEST_P(EventKinds, WaitsSeeTheResetKind) {
    const EventCase &c = GetParam();
    // Each case runs on an unnamed and on a named event, so both kinds of object follow the same
    // rules.
    for (const char *name : {static_cast<const char *>(nullptr), "kinds"}) {
        HANDLE event = CreateEventA(nullptr, c.manual, c.initial, name);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(WaitForSingleObject(event, 0), c.first_wait) << (name ? name : "unnamed");
        EXPECT_EQ(WaitForSingleObject(event, 0), c.second_wait) << (name ? name : "unnamed");
        EXPECT_TRUE(SetEvent(event));
        // After a set, one wait succeeds for either reset kind.
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(SetEvent(event));
        // Set then reset leaves the event unsignalled, for either kind.
        EXPECT_TRUE(ResetEvent(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        CloseHandle(event);
    }
}

// For example the auto-reset event made signalled: the first wait consumes the signal and the
// second times out.
INSTANTIATE_TEST_SUITE_P(Table, EventKinds,
                         testing::Values(EventCase{TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},
                                         EventCase{FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},
                                         EventCase{TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
                                         EventCase{FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT}));

TEST_F(SyncTest, WaitWithATimeoutEndsWithWaitTimeout) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 30), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST_F(SyncTest, ManualResetEventReleasesEveryWaiterAndAutoResetExactlyOne) {
    for (BOOL manual : {TRUE, FALSE}) {
        HANDLE event = CreateEventA(nullptr, manual, FALSE, nullptr);
        std::atomic<int> woken{0};
        std::atomic<int> started{0};
        std::vector<std::thread> waiters;
        // Three waiters, so an auto-reset event's single release can be told from a manual event's
        // release of all.
        for (int i = 0; i < 3; ++i) {
            waiters.emplace_back([&] {
                ++started;
                // Bounded for the waiters that an auto-reset event leaves waiting.
                if (WaitForSingleObject(event, manual ? kBoundMs : 300) == WAIT_OBJECT_0) ++woken;
            });
        }
        // A thread counted as started may not yet be inside its wait; the expected counts hold
        // either way, since a manual event stays signalled and an auto-reset one is consumed once.
        ASSERT_TRUE(eventually([&] { return started.load() == 3; }));
        SetEvent(event);
        for (auto &t : waiters) t.join();
        EXPECT_EQ(woken.load(), manual ? 3 : 1) << "manual " << manual;
        CloseHandle(event);
    }
}

TEST_F(SyncTest, InfiniteWaitEndsWhenAnotherThreadSetsTheEvent) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    int data = 0;
    std::thread setter([&] {
        data = 42; // published by SetEvent, read after the wait
        SetEvent(event);
    });
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(data, 42);
    setter.join();
    CloseHandle(event);
}

TEST_F(SyncTest, WatchingEndsWhenReadyOrAfterItsWindow) {
    using qplat::detail::kWatchNs;
    using qplat::detail::monotonic_ns;
    using qplat::detail::watch_for;
    // Whether watching pays decides both results: when it pays, watch_for returns true once the
    // predicate holds on its fifth call; when it does not, it returns false without calling it.
    const bool pays = qplat::detail::watching_pays();
    int calls = 0;
    EXPECT_EQ(watch_for([&] { return ++calls == 5; }), pays);
    EXPECT_EQ(calls, pays ? 5 : 0);
    const int64_t start = monotonic_ns();
    // A predicate that never holds: watch_for gives up, and when watching pays it must have kept
    // at it for at least kWatchNs.
    EXPECT_FALSE(watch_for([] { return false; }));
    if (pays) {
        EXPECT_GE(monotonic_ns() - start, kWatchNs);
    }
}

TEST_F(SyncTest, OneProcessorMeansNoWatching) {
    // Run in a child so the restriction to one processor does not stay on the test runner.
    EXPECT_EQ(wait_child(start_child("one_processor_watch")), 0);
}

// The setter comes long after a waiter has stopped watching: the waiter sleeps, and is woken.
TEST_F(SyncTest, WaitThatOutlastsTheWatchSleepsAndIsWoken) {
    for (BOOL manual : {TRUE, FALSE}) {
        HANDLE event = CreateEventA(nullptr, manual, FALSE, nullptr);
        std::thread setter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Set only after the wait has started; tried for both reset kinds.
            SetEvent(event);
        });
        EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0) << manual;
        setter.join();
        CloseHandle(event);
    }
}

TEST_F(SyncTest, CreatingAnExistingNameOpensTheSameObject) {
    HANDLE first = CreateEventA(nullptr, TRUE, FALSE, "QELSIMULATOR_HOST2DEVICE_READY");
    ASSERT_NE(first, nullptr);
    // A fresh creation clears the last error to ERROR_SUCCESS.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // Asks for auto-reset and signalled, but gets the existing manual-reset, unsignalled event.
    HANDLE second = CreateEventA(nullptr, FALSE, TRUE, "QELSIMULATOR_HOST2DEVICE_READY");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    HANDLE third = OpenEventA(EVENT_ALL_ACCESS, FALSE, "QELSIMULATOR_HOST2DEVICE_READY");
    ASSERT_NE(third, nullptr);
    // Still unsignalled: the second call's initial state was ignored.
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT); // the first creation's state counts
    SetEvent(first);
    EXPECT_EQ(WaitForSingleObject(third, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0); // manual reset, as created
    for (HANDLE h : {first, second, third}) CloseHandle(h);
}

TEST_F(SyncTest, OpeningAMissingNameFailsWithFileNotFound) {
    SetLastError(0);
    // A missing name gives ERROR_FILE_NOT_FOUND for events and mutexes alike.
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "nothing"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    SetLastError(0);
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "nothing"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(SyncTest, NameOfAnotherKindFailsWithInvalidHandle) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "taken");
    ASSERT_NE(event, nullptr);
    SetLastError(0);
    // A name held by an event cannot be made or opened as a mutex or a mapping; each attempt gives
    // ERROR_INVALID_HANDLE.
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, "taken"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "taken"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "taken"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);
}

TEST_F(SyncTest, NameDisappearsWithItsLastHandle) {
    HANDLE a = CreateEventA(nullptr, TRUE, TRUE, "short-lived");
    HANDLE b = OpenEventA(EVENT_ALL_ACCESS, FALSE, "short-lived");
    ASSERT_NE(b, nullptr);
    // Closing the creator's handle leaves the name in place while b is open.
    CloseHandle(a);
    HANDLE c = OpenEventA(EVENT_ALL_ACCESS, FALSE, "short-lived");
    ASSERT_NE(c, nullptr); // b still holds it
    CloseHandle(b);
    CloseHandle(c);
    // With its last handle closed the name is gone, so a new creation below starts fresh.
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "short-lived"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE fresh = CreateEventA(nullptr, TRUE, FALSE, "short-lived");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT); // not the old, signalled one
    CloseHandle(fresh);
}

TEST_F(SyncTest, NamesAreSeparatedByNamespace) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "QELSIMULATOR_HOST2DEVICE_TRIGGER");
    // Switches this process to another namespace, then back to its own before opening again, since
    // the rest of the test and the fixture use ns_.
    setenv("QELOEM_NAMESPACE", (ns_ + "-other").c_str(), 1);
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "QELSIMULATOR_HOST2DEVICE_TRIGGER"), nullptr);
    setenv("QELOEM_NAMESPACE", ns_.c_str(), 1);
    HANDLE again = OpenEventA(EVENT_ALL_ACCESS, FALSE, "QELSIMULATOR_HOST2DEVICE_TRIGGER");
    EXPECT_NE(again, nullptr);
    CloseHandle(again);
    CloseHandle(event);
}

TEST_F(SyncTest, NamedEventsSignalBetweenProcesses) {
    // Both are made before the child starts, so its OpenEventA calls find them.
    HANDLE to_child = CreateEventA(nullptr, FALSE, FALSE, "to-child");
    HANDLE to_parent = CreateEventA(nullptr, FALSE, FALSE, "to-parent");
    pid_t child = start_child("event_echo");
    ASSERT_GT(child, 0);
    SetEvent(to_child);
    EXPECT_EQ(WaitForSingleObject(to_parent, kBoundMs), WAIT_OBJECT_0);
    EXPECT_EQ(wait_child(child), 0);
    CloseHandle(to_child);
    CloseHandle(to_parent);
}

TEST_F(SyncTest, NameHeldOnlyByADeadProcessCountsAsMissing) {
    pid_t child = start_child("orphan_objects");
    ASSERT_GT(child, 0);
    // The child must have ended before the checks, so only a dead process held the names.
    ASSERT_EQ(wait_child(child), 0);
    SetLastError(0);
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "orphan"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Creating the dead process's mutex name gives a new, unowned mutex, so the zero wait takes
    // it.
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "orphan-mutex");
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS); // a fresh object
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

bool segment_exists(const std::string &ns, const char *name) {
    // Looks for the segment file made for the name in the given namespace under /dev/shm.
    return access(("/dev/shm/qeloem." + ns + "." + name).c_str(), F_OK) == 0;
}

TEST_F(SyncTest, LeftoversOfDeadProcessesAreSweptFromEveryNamespace) {
    std::string gone_ns = ns_ + "-gone";
    HANDLE live = CreateEventA(nullptr, TRUE, FALSE, "live"); // this process's own sweep is over
    pid_t child = start_child("leftover_in_namespace", {gone_ns});
    ASSERT_GT(child, 0);
    ASSERT_EQ(wait_child(child), 0); // it made "leftover" and ended without closing it
    // (The sweep of a test running in parallel may remove the leftover even before this one.)
    qplat::detail::sweep_stale_segments();
    EXPECT_FALSE(segment_exists(gone_ns, "leftover"));
    // The live event's segment stays while its process is alive, and goes with its last handle.
    EXPECT_TRUE(segment_exists(ns_, "live"));
    CloseHandle(live);
    EXPECT_FALSE(segment_exists(ns_, "live"));
}

TEST_F(SyncTest, MutexIsRecursiveForItsOwner) {
    // Made owned, then taken again by the same thread: ownership count two. Two releases free it;
    // a third fails with ERROR_NOT_OWNER.
    HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    // Another thread cannot take it while it is held.
    std::thread other([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT); });
    other.join();
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    // Once fully released, any thread can take it.
    std::thread again([&] {
        EXPECT_EQ(WaitForSingleObject(mutex, kBoundMs), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(mutex));
    });
    again.join();
    CloseHandle(mutex);
}

TEST_F(SyncTest, OnlyTheOwnerReleasesAMutex) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "owned");
    // Held by the main thread; the other thread can neither release it nor take it within 20 ms.
    ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    std::thread other([&] {
        SetLastError(0);
        EXPECT_FALSE(ReleaseMutex(mutex));
        EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
        EXPECT_EQ(WaitForSingleObject(mutex, 20), WAIT_TIMEOUT);
    });
    other.join();
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

TEST_F(SyncTest, MutexOfAnEndedThreadIsAbandonedToTheNextWaiter) {
    for (const char *name : {static_cast<const char *>(nullptr), "abandoned-by-thread"}) {
        HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
        // The thread takes the mutex and ends without releasing it, which abandons it.
        std::thread owner([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); });
        owner.join();
        // The next waiter gets WAIT_ABANDONED together with ownership.
        EXPECT_EQ(WaitForSingleObject(mutex, kBoundMs), WAIT_ABANDONED);
        EXPECT_TRUE(ReleaseMutex(mutex));                        // the waiter owns it now
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); // and it is sound again
        EXPECT_TRUE(ReleaseMutex(mutex));
        CloseHandle(mutex);
    }
}

TEST_F(SyncTest, MutexOfADeadProcessIsAbandonedToTheNextWaiter) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "QELSIMULATOR_HOST2DEVICE_MUTEX");
    int held[2];
    // The pipe carries the child's word that it holds the mutex.
    ASSERT_EQ(pipe(held), 0);
    pid_t child = start_child("hold_mutex_until_killed", {arg(held[1])});
    close(held[1]); // the child's copy is the only writer: its early end shows as end of file
    ASSERT_GT(child, 0);
    char c;
    // Blocks until the child has the mutex; if the child ends early, read returns 0 and the test
    // stops.
    ASSERT_EQ(read(held[0], &c, 1), 1);
    // The child holds it, so the parent times out.
    EXPECT_EQ(WaitForSingleObject(mutex, 20), WAIT_TIMEOUT);
    kill(child, SIGKILL);
    EXPECT_EQ(wait_child(child), -1); // killed, and gone
    // Killed while holding it, the child leaves the mutex abandoned, and the parent now owns it.
    EXPECT_EQ(WaitForSingleObject(mutex, kBoundMs), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
    close(held[0]);
}

TEST_F(SyncTest, NamedMutexExcludesAnotherProcessAndIgnoresItsInitialOwner) {
    // Owned from creation; the child must find it taken.
    HANDLE mutex = CreateMutexA(nullptr, TRUE, "exclusive");
    ASSERT_NE(mutex, nullptr);
    int checked[2];
    ASSERT_EQ(pipe(checked), 0);
    pid_t child = start_child("second_owner_of_exclusive", {arg(checked[1])});
    close(checked[1]);
    ASSERT_GT(child, 0);
    char c;
    // The child has confirmed it could not take the mutex.
    ASSERT_EQ(read(checked[0], &c, 1), 1);
    // Releasing lets the child's bounded wait succeed, so it can exit with 0.
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(wait_child(child), 0);
    CloseHandle(mutex);
    close(checked[0]);
}

TEST_F(SyncTest, ClosingAnOwnedMutexHandleIsSafe) {
    // Both handles are closed while the creating thread owns them; each close must still return
    // TRUE.
    HANDLE mutex = CreateMutexA(nullptr, TRUE, "closed-while-owned");
    HANDLE local = CreateMutexA(nullptr, TRUE, nullptr);
    EXPECT_TRUE(CloseHandle(mutex));
    EXPECT_TRUE(CloseHandle(local));
    // Another robust mutex taken and released afterwards walks the thread's list of held ones.
    HANDLE other = CreateMutexA(nullptr, TRUE, "after");
    EXPECT_TRUE(ReleaseMutex(other));
    CloseHandle(other);
}

// ---- Waiting for several objects ------------------------------------------------------------

TEST_F(SyncTest, WaitForSeveralTakesOnlyTheLowestSignalledObject) {
    // Two signalled auto-reset events and a free mutex: the first call takes only index 0.
    HANDLE first = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    HANDLE second = CreateEventA(nullptr, FALSE, TRUE, "several-second");
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "several-mutex");
    HANDLE both[] = {first, second, mutex};
    EXPECT_EQ(WaitForMultipleObjects(3, both, FALSE, 0), WAIT_OBJECT_0);
    // This zero wait consumes the second event, so on the next call only the mutex is left to
    // take.
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0) << "the second was left alone";
    // Nothing signalled but the mutex, which is free: taken, and owned by the caller.
    EXPECT_EQ(WaitForMultipleObjects(3, both, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_TRUE(ReleaseMutex(mutex));
    for (HANDLE h : both) CloseHandle(h);
}

TEST_F(SyncTest, WaitForSeveralTimesOut) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Owned by the main thread, so the other thread sees nothing signalled and both its waits time
    // out.
    HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);
    std::thread([&] {
        HANDLE objects[] = {event, mutex};
        EXPECT_EQ(WaitForMultipleObjects(2, objects, FALSE, 0), WAIT_TIMEOUT);
        EXPECT_EQ(WaitForMultipleObjects(2, objects, FALSE, 30), WAIT_TIMEOUT);
    }).join();
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(event);
    CloseHandle(mutex);
}

// Whichever object changes while the caller sleeps ends the wait with its own index, also when it
// is not the first: an event set, a mutex released, a mutex abandoned by its ended owner.
TEST_F(SyncTest, WaitForSeveralSeesEachObjectChange) {
    enum class change { set_first, set_second, release_mutex, abandon_mutex };
    struct {
        change what;
        DWORD expected;
    } const cases[] = {
        {change::set_first, WAIT_OBJECT_0},
        {change::set_second, WAIT_OBJECT_0 + 1},
        {change::release_mutex, WAIT_OBJECT_0 + 2},
        {change::abandon_mutex, WAIT_ABANDONED_0 + 2},
    };
    for (const auto &c : cases) {
        HANDLE first = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE second = CreateEventA(nullptr, FALSE, FALSE, "change-second");
        HANDLE mutex = CreateMutexA(nullptr, FALSE, "change-mutex");
        // owned means the other thread holds the mutex, go lets it make its change, and seen tells
        // it the main wait has returned.
        std::atomic<bool> owned{false}, go{false}, seen{false};
        std::thread other([&] {
            EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
            owned = true;
            while (!go) std::this_thread::yield();
            if (c.what == change::set_first) SetEvent(first);
            if (c.what == change::set_second) SetEvent(second);
            if (c.what == change::release_mutex) ReleaseMutex(mutex);
            // For the event cases the mutex stays held until the wait has returned, so only the
            // event can end it.
            if (c.what == change::set_first || c.what == change::set_second) {
                while (!seen) std::this_thread::yield(); // the mutex stays taken meanwhile
                ReleaseMutex(mutex);
            }
        });
        while (!owned) std::this_thread::yield();
        HANDLE objects[] = {first, second, mutex};
        go = true;
        DWORD result = WaitForMultipleObjects(3, objects, FALSE, INFINITE);
        seen = true;
        other.join();
        EXPECT_EQ(result, c.expected) << static_cast<int>(c.what);
        // Index 2, normal or abandoned, means the caller owns the mutex and must release it.
        if (result == WAIT_OBJECT_0 + 2 || result == WAIT_ABANDONED_0 + 2) {
            EXPECT_TRUE(ReleaseMutex(mutex)); // the caller owns it now
        }
        for (HANDLE h : objects) CloseHandle(h);
    }
}

TEST_F(SyncTest, WaitForSeveralRefusesWhatItCannotDo) {
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    // More copies of one signalled event than the limit allows.
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, event);
    // The second entry is a value the test expects to name no open handle.
    HANDLE unknown[] = {event, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFFFFF0))};
    struct {
        DWORD count;
        const HANDLE *handles;
        BOOL wait_all;
        DWORD error;
    } const cases[] = {
        {0, many.data(), FALSE, ERROR_INVALID_PARAMETER},
        {MAXIMUM_WAIT_OBJECTS + 1, many.data(), FALSE, ERROR_INVALID_PARAMETER},
        {1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
        {2, many.data(), TRUE, ERROR_INVALID_PARAMETER},
        {2, unknown, FALSE, ERROR_INVALID_HANDLE},
    };
    for (const auto &c : cases) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.wait_all, 0), WAIT_FAILED) << c.count;
        EXPECT_EQ(GetLastError(), c.error) << c.count;
    }
    // Exactly the limit is accepted, and index 0 is the first signalled object.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many.data(), FALSE, 0), WAIT_OBJECT_0);
    CloseHandle(event);
}

} // namespace
