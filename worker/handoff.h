// Qt is not built with ThreadSanitizer, so the join hidden in QThread::wait()
// is invisible to it. These marks make the hand-off of a job's data (the
// records, the byte arrays, the port) back to the waiting thread explicit.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define TORVANE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TORVANE_TSAN 1
#endif
#endif

#if defined(TORVANE_TSAN)
extern "C" void AnnotateHappensBefore(const char *file, int line, const volatile void *addr);
extern "C" void AnnotateHappensAfter(const char *file, int line, const volatile void *addr);
#define TORVANE_HANDOFF_RELEASE(addr) AnnotateHappensBefore(__FILE__, __LINE__, addr)
#define TORVANE_HANDOFF_ACQUIRE(addr) AnnotateHappensAfter(__FILE__, __LINE__, addr)
#else
#define TORVANE_HANDOFF_RELEASE(addr) ((void)(addr))
#define TORVANE_HANDOFF_ACQUIRE(addr) ((void)(addr))
#endif

namespace torvane {

// Marks the end of everything a thread body did, on every way out.
class HandoffOnExit {
public:
    explicit HandoffOnExit(const void *key) : key_(key) {}
    ~HandoffOnExit() { TORVANE_HANDOFF_RELEASE(key_); }
    HandoffOnExit(const HandoffOnExit &) = delete;
    HandoffOnExit &operator=(const HandoffOnExit &) = delete;

private:
    const void *key_;
};

} // namespace torvane
