// Events, mutexes, WaitForSingleObject and WaitForMultipleObjects.
//
// An event is one 32-bit word (1 signalled, 0 not) waited on with futex(2); the same code serves
// unnamed events (word on the heap) and named ones (word in a shared segment). Atomic operations
// with acquire/release order on the word carry the happens-before from SetEvent to the wait.
// Beside it a count of the threads that may sleep on it lets SetEvent skip the wake-up system
// call when nobody waits, as for the completion event of every driver call.
//
// A mutex is a robust, recursive pthread mutex (process-shared when named): a thread may acquire
// again what it owns, and a mutex whose owning thread or process ended without releasing it is
// handed to the next waiter with WAIT_ABANDONED.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "internal.h"
#include "named.h"

using namespace qplat::detail;

namespace {

struct EventWord {
    uint32_t state;    // 1 signalled
    uint32_t manual;   // 1 manual reset
    uint32_t sleepers; // threads (of any process) inside a wait that may sleep on `state`
};

class EventObject final : public Object {
public:
    EventObject(std::shared_ptr<NamedSegment> segment, EventWord *word)
        : Object(Kind::Event), segment_(std::move(segment)), word_(word) {}
    explicit EventObject(bool manual, bool initial)
        : Object(Kind::Event), local_{initial ? 1u : 0u, manual ? 1u : 0u, 0u}, word_(&local_) {}

    void on_close() override {
        if (segment_) segment_->close_handle();
    }

    // The store of `state` and the load of `sleepers` here, and the increment of `sleepers` and
    // the load of `state` in wait(), are sequentially consistent: either this sees the waiter
    // counted, or the waiter sees the event set (and futex_wait re-checks the word itself).
    void set() {
        __atomic_store_n(&word_->state, 1u, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&word_->sleepers, __ATOMIC_SEQ_CST) != 0) futex_wake_all(&word_->state);
    }
    void reset() { __atomic_store_n(&word_->state, 0u, __ATOMIC_RELEASE); }

    DWORD wait(DWORD milliseconds) override {
        bool manual = __atomic_load_n(&word_->manual, __ATOMIC_RELAXED) != 0;
        // A signalled event is taken without reading a clock.
        if (try_take(manual)) return WAIT_OBJECT_0;
        Deadline deadline = Deadline::after_ms(milliseconds);
        if (milliseconds != 0 && watch_for([&] { return try_take(manual); })) return WAIT_OBJECT_0;
        for (;;) {
            if (try_take(manual)) return WAIT_OBJECT_0;
            __atomic_add_fetch(&word_->sleepers, 1u, __ATOMIC_SEQ_CST);
            bool woken = __atomic_load_n(&word_->state, __ATOMIC_SEQ_CST) != 0 ||
                         futex_wait(&word_->state, 0, deadline);
            __atomic_sub_fetch(&word_->sleepers, 1u, __ATOMIC_SEQ_CST);
            if (!woken) return try_take(manual) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        }
    }

private:
    // A manual-reset event stays signalled for every waiter; an auto-reset one lets exactly one
    // waiter through per SetEvent.
    // Any value but 0 counts as signalled: a word another process wrote something else into
    // must not leave a waiter spinning between "not taken" and "not sleeping".
    bool try_take(bool manual) {
        uint32_t seen = __atomic_load_n(&word_->state, __ATOMIC_ACQUIRE);
        if (seen == 0) return false;
        if (manual) return true;
        return __atomic_compare_exchange_n(&word_->state, &seen, 0u, false, __ATOMIC_ACQ_REL,
                                           __ATOMIC_ACQUIRE);
    }

    std::shared_ptr<NamedSegment> segment_; // keeps a named event's word mapped
    EventWord local_{};
    EventWord *word_;
};

void init_mutex(pthread_mutex_t *mutex, bool shared) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (shared) pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

// An unnamed mutex: its own storage, since no segment holds it.
struct LocalMutex {
    pthread_mutex_t mutex;
    std::shared_ptr<std::atomic<int>> acquisitions = std::make_shared<std::atomic<int>>(0);
};

class MutexObject final : public Object {
public:
    explicit MutexObject(std::shared_ptr<NamedSegment> segment)
        : Object(Kind::Mutex), segment_(std::move(segment)),
          mutex_(static_cast<pthread_mutex_t *>(segment_->body())),
          acquisitions_(segment_->acquisitions) {}
    MutexObject() : Object(Kind::Mutex), local_(new LocalMutex) {
        init_mutex(&local_->mutex, false);
        mutex_ = &local_->mutex;
        acquisitions_ = local_->acquisitions;
    }
    void on_close() override {
        if (segment_) segment_->close_handle();
    }

    ~MutexObject() override {
        // A mutex still held by a thread of this process stays in that thread's robust list;
        // its memory must outlive the handle (named: the segment does the same).
        if (local_ && local_->acquisitions->load() == 0) {
            pthread_mutex_destroy(&local_->mutex);
            delete local_;
        }
    }

    DWORD wait(DWORD milliseconds) override {
        // A free (or abandoned) mutex is taken without reading a clock.
        int rc =
            milliseconds == INFINITE ? pthread_mutex_lock(mutex_) : pthread_mutex_trylock(mutex_);
        if (rc == EBUSY && milliseconds != 0 && milliseconds != INFINITE) {
            // pthread_mutex_timedlock's deadline is on the real-time clock.
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            int64_t at = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec +
                         static_cast<int64_t>(milliseconds) * 1000000;
            timespec abs{static_cast<time_t>(at / 1000000000), static_cast<long>(at % 1000000000)};
            rc = pthread_mutex_timedlock(mutex_, &abs);
        }
        switch (rc) {
        case 0:
            acquired();
            return WAIT_OBJECT_0;
        case EOWNERDEAD:
            pthread_mutex_consistent(mutex_);
            acquired();
            return WAIT_ABANDONED;
        case EBUSY:
        case ETIMEDOUT:
            return WAIT_TIMEOUT;
        default:
            return fail(error_from_errno(rc), WAIT_FAILED);
        }
    }

    // Only the owning thread may release; others are refused before the mutex is touched.
    bool release() {
        Held *held = held_here.find(mutex_);
        if (held == nullptr) return false;
        pthread_mutex_unlock(mutex_);
        if (--held->count == 0) held_here.forget(held);
        acquisitions_->fetch_sub(1);
        return true;
    }

    bool lock_initially() { return wait(INFINITE) == WAIT_OBJECT_0; }

private:
    void acquired() {
        Held *held = held_here.find(mutex_);
        if (held == nullptr) held = held_here.add(mutex_, acquisitions_);
        ++held->count;
        acquisitions_->fetch_add(1);
    }

    struct Held {
        pthread_mutex_t *mutex = nullptr;
        int count = 0;                                  // recursion depth
        std::shared_ptr<std::atomic<int>> acquisitions; // the process-wide count it adds to
    };
    // The mutexes the calling thread owns. A thread that ends holding some has abandoned them:
    // its acquisitions no longer count towards keeping their memory. A thread owns a few at a
    // time at most, so a short list searched from the end (the latest first) serves; its room is
    // kept when a mutex is released, so taking a mutex again allocates nothing.
    struct HeldByThread {
        std::vector<Held> mutexes;
        Held *find(pthread_mutex_t *mutex) {
            for (auto it = mutexes.rbegin(); it != mutexes.rend(); ++it)
                if (it->mutex == mutex) return &*it;
            return nullptr;
        }
        Held *add(pthread_mutex_t *mutex, const std::shared_ptr<std::atomic<int>> &acquisitions) {
            mutexes.push_back(Held{mutex, 0, acquisitions});
            return &mutexes.back();
        }
        void forget(Held *held) {
            if (held != &mutexes.back()) *held = std::move(mutexes.back());
            mutexes.pop_back();
        }
        ~HeldByThread() {
            for (Held &held : mutexes) held.acquisitions->fetch_sub(held.count);
        }
    };
    static thread_local HeldByThread held_here;

    std::shared_ptr<NamedSegment> segment_;
    LocalMutex *local_ = nullptr;
    pthread_mutex_t *mutex_ = nullptr;
    std::shared_ptr<std::atomic<int>> acquisitions_;
};

thread_local MutexObject::HeldByThread MutexObject::held_here;

bool named(LPCSTR name) { return name != nullptr && *name != '\0'; }

// Enters a new object into the handle table with the creation's last error (0 or 183).
HANDLE publish(std::shared_ptr<Object> object, DWORD creation_error) {
    HANDLE handle = insert_handle(std::move(object));
    SetLastError(creation_error);
    return handle;
}

// The event behind `handle` when the handle may change its state; null with the last error set
// (6 for no event, 5 for a handle without EVENT_MODIFY_STATE).
std::shared_ptr<EventObject> modifiable_event(HANDLE handle) {
    DWORD access = 0;
    auto object = find_as<EventObject>(handle, Kind::Event, &access);
    if (!object) return fail(ERROR_INVALID_HANDLE, nullptr);
    if (!(access & EVENT_MODIFY_STATE)) return fail(ERROR_ACCESS_DENIED, nullptr);
    return object;
}

} // namespace

// ---- Events -------------------------------------------------------------------------------

// A new event, or the existing named one (last error 183; its reset kind and state are kept).
// NULL with 6 when the name belongs to a mutex or mapping.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCSTR name) try {
    if (!named(name))
        return publish(std::make_shared<EventObject>(manual_reset != 0, initial_state != 0),
                       ERROR_SUCCESS);
    NamedResult r = named_create(name, NamedKind::Event, 0, [&](void *body) {
        auto *word = static_cast<EventWord *>(body);
        word->state = initial_state ? 1 : 0;
        word->manual = manual_reset ? 1 : 0;
        word->sleepers = 0;
    });
    if (!r.segment) return fail(r.error, HANDLE(nullptr));
    auto *word = static_cast<EventWord *>(r.segment->body());
    return publish(std::make_shared<EventObject>(r.segment, word), r.error);
} catch (...) {
    return out_of_resources(HANDLE(nullptr));
}

// NULL with 2 when no event of that name exists in the namespace, 6 for another kind, 5 for
// access 0. The handle has the rights asked for.
HANDLE OpenEventA(DWORD access, BOOL, LPCSTR name) try {
    if (!named(name)) return fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
    NamedResult r = named_open(name, NamedKind::Event);
    if (!r.segment) return fail(r.error, HANDLE(nullptr));
    auto *word = static_cast<EventWord *>(r.segment->body());
    auto object = std::make_shared<EventObject>(r.segment, word);
    DWORD rights = map_generic_access(Kind::Event, access);
    if (rights == 0) {
        object->on_close();
        return fail(ERROR_ACCESS_DENIED, HANDLE(nullptr));
    }
    return insert_handle(std::move(object), rights);
} catch (...) {
    return out_of_resources(HANDLE(nullptr));
}

// Signals; wakes every waiter of a manual-reset event, one waiter of an auto-reset event.
BOOL SetEvent(HANDLE event) try {
    auto object = modifiable_event(event);
    if (!object) return FALSE;
    object->set();
    return TRUE;
} catch (...) {
    return out_of_resources(FALSE);
}

BOOL ResetEvent(HANDLE event) try {
    auto object = modifiable_event(event);
    if (!object) return FALSE;
    object->reset();
    return TRUE;
} catch (...) {
    return out_of_resources(FALSE);
}

// ---- Mutexes ------------------------------------------------------------------------------

// A new mutex (owned by the caller when initial_owner), or the existing named one (last error
// 183; initial_owner is then ignored, as on Windows). NULL with 6 for a name of another kind.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initial_owner, LPCSTR name) try {
    std::shared_ptr<MutexObject> object;
    DWORD error = ERROR_SUCCESS;
    if (!named(name)) {
        object = std::make_shared<MutexObject>();
    } else {
        NamedResult r = named_create(name, NamedKind::Mutex, 0, [](void *body) {
            init_mutex(static_cast<pthread_mutex_t *>(body), true);
        });
        if (!r.segment) return fail(r.error, HANDLE(nullptr));
        object = std::make_shared<MutexObject>(r.segment);
        error = r.error;
    }
    if (initial_owner && error != ERROR_ALREADY_EXISTS && !object->lock_initially()) {
        object->on_close(); // no handle is given out: the name is not held for it
        return fail(ERROR_GEN_FAILURE, HANDLE(nullptr));
    }
    return publish(object, error);
} catch (...) {
    return out_of_resources(HANDLE(nullptr));
}

// NULL with 2 when no mutex of that name exists in the namespace, 6 for another kind, 5 for
// access 0. The handle has the rights asked for.
HANDLE OpenMutexA(DWORD access, BOOL, LPCSTR name) try {
    if (!named(name)) return fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
    NamedResult r = named_open(name, NamedKind::Mutex);
    if (!r.segment) return fail(r.error, HANDLE(nullptr));
    auto object = std::make_shared<MutexObject>(r.segment);
    DWORD rights = map_generic_access(Kind::Mutex, access);
    if (rights == 0) {
        object->on_close();
        return fail(ERROR_ACCESS_DENIED, HANDLE(nullptr));
    }
    return insert_handle(std::move(object), rights);
} catch (...) {
    return out_of_resources(HANDLE(nullptr));
}

// Gives up one level of the caller's ownership (whatever rights the handle has, as on Windows).
// FALSE with 288 when the caller does not own it.
BOOL ReleaseMutex(HANDLE mutex) try {
    auto object = find_as<MutexObject>(mutex, Kind::Mutex);
    if (!object) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (!object->release()) return fail(ERROR_NOT_OWNER, FALSE);
    return TRUE;
} catch (...) {
    return out_of_resources(FALSE);
}

// ---- Waits --------------------------------------------------------------------------------

// Events, mutexes and processes (signalled when the process has ended). WAIT_FAILED with 5 for a
// handle without SYNCHRONIZE (checked before the kind, as Windows does), 6 for one that cannot
// be waited on.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) try {
    DWORD access = 0;
    std::shared_ptr<Object> object = find_any_handle(handle, &access);
    if (!object) return fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    if (!(access & SYNCHRONIZE)) return fail(ERROR_ACCESS_DENIED, WAIT_FAILED);
    return object->wait(milliseconds);
} catch (...) {
    return out_of_resources(DWORD(WAIT_FAILED));
}

// Any one of up to MAXIMUM_WAIT_OBJECTS objects, taken as WaitForSingleObject takes it (a mutex
// is then owned, an auto-reset event reset); when several are signalled the lowest index wins and
// only that one is taken. The first object wakes the waiter at once; the others are looked at
// every `look_interval_ms` while the first one is waited on, so a change of theirs is seen within
// that time. Waiting for all objects at once is not offered: WAIT_FAILED with 87.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL wait_all,
                             DWORD milliseconds) try {
    constexpr DWORD look_interval_ms = 50;
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr || wait_all)
        return fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    // Room for a few objects here; more (rare) on the heap.
    constexpr DWORD kFew = 4;
    std::shared_ptr<Object> few[kFew];
    std::vector<std::shared_ptr<Object>> many;
    std::shared_ptr<Object> *objects = few;
    if (count > kFew) {
        try {
            many.resize(count);
        } catch (const std::bad_alloc &) {
            return fail(ERROR_NOT_ENOUGH_MEMORY, WAIT_FAILED);
        }
        objects = many.data();
    }
    for (DWORD i = 0; i < count; ++i) {
        DWORD access = 0;
        objects[i] = find_any_handle(handles[i], &access);
        if (!objects[i]) return fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
        if (!(access & SYNCHRONIZE)) return fail(ERROR_ACCESS_DENIED, WAIT_FAILED);
    }
    auto taken = [](DWORD result, DWORD index) {
        if (result == WAIT_OBJECT_0) return WAIT_OBJECT_0 + index;
        if (result == WAIT_ABANDONED) return WAIT_ABANDONED_0 + index;
        return result; // WAIT_TIMEOUT or WAIT_FAILED
    };
    Deadline deadline = Deadline::after_ms(milliseconds);
    for (;;) {
        for (DWORD i = 0; i < count; ++i) {
            DWORD result = objects[i]->wait(0);
            if (result != WAIT_TIMEOUT) return taken(result, i);
        }
        DWORD slice = look_interval_ms;
        if (!deadline.infinite) {
            int64_t left_ms = (deadline.remaining_ns() + 999999) / 1000000;
            if (left_ms == 0) return WAIT_TIMEOUT;
            if (left_ms < slice) slice = static_cast<DWORD>(left_ms);
        }
        DWORD result = objects[0]->wait(slice);
        if (result != WAIT_TIMEOUT) return taken(result, 0);
    }
} catch (...) {
    return out_of_resources(DWORD(WAIT_FAILED));
}
