#pragma once

// Orderings between threads that a thread checker cannot see by itself.
//
// Qt is not built with ThreadSanitizer: its mutexes, wait conditions and event queue run on
// futexes and atomics the checker never sees. What one thread hands to another through Qt (a
// QThread's end, seen by wait() or its finished() signal) then looks unordered, and every read of
// an engine's members after its thread ended is reported as a race. These calls state such an
// edge where Qt provides it: everything a thread did before `handed_over(key)` happens before
// what another thread does after a later `taken_over(key)` with the same key. They claim nothing
// Qt does not already guarantee, and compile to nothing in every other build.

#if defined(__SANITIZE_THREAD__)
#define TOLV_THREAD_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOLV_THREAD_CHECKER 1
#endif
#endif

#ifdef TOLV_THREAD_CHECKER
#include <sanitizer/tsan_interface.h>

#include <QThreadStorage>
#endif

namespace tolv::platform {

inline void handed_over(const void* key) {
#ifdef TOLV_THREAD_CHECKER
    __tsan_release(const_cast<void*>(key));
#else
    (void)key;
#endif
}

inline void taken_over(const void* key) {
#ifdef TOLV_THREAD_CHECKER
    __tsan_acquire(const_cast<void*>(key));
#else
    (void)key;
#endif
}

// A member that states the hand-over of its object's copies. A queued signal's argument is copied
// by the sending thread inside Qt and read by the receiving one after Qt's event queue; as the
// last member, this is copied after every other one and then hands the copy over. The receiver
// calls taken() before it reads the rest.
struct CopyHandOver {
    CopyHandOver() = default;
    CopyHandOver(const CopyHandOver&) { handed_over(this); }
    CopyHandOver& operator=(const CopyHandOver&) {
        handed_over(this);
        return *this;
    }
    ~CopyHandOver() = default;
    void taken() const { taken_over(this); }
    bool operator==(const CopyHandOver&) const { return true; }
};

// handed_over(key) as late as the calling QThread can state it: when Qt finishes the thread, after
// its finished() signal and everything connected to it directly, and before wait() returns. The
// first call on a thread sets its key.
inline void handed_over_at_thread_end(const void* key) {
#ifdef TOLV_THREAD_CHECKER
    struct End {
        const void* key;
        ~End() { handed_over(key); }
    };
    static QThreadStorage<End*> ends;
    if (!ends.hasLocalData()) ends.setLocalData(new End{key});
#else
    (void)key;
#endif
}

}  // namespace tolv::platform
