// Clang's thread-safety attributes under short names, so that what a lock
// guards, what a function needs held and in which order locks are taken are
// written on the declarations and checked by the compiler (-Wthread-safety
// and -Wthread-safety-beta, which adds the order checks). Other compilers
// see nothing.
// Not here: a lock to annotate (locking.h). Header only.
#pragma once

#if defined(__clang__)
#define KESTOVA_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KESTOVA_THREAD_ATTRIBUTE(x)
#endif

// A type that is a lock ("mutex" in the compiler's messages).
#define CAPABILITY(name) KESTOVA_THREAD_ATTRIBUTE(capability(name))
// An object that holds a lock for its lifetime (MutexLock).
#define SCOPED_CAPABILITY KESTOVA_THREAD_ATTRIBUTE(scoped_lockable)

// A member read or written only while `lock` is held.
#define GUARDED_BY(lock) KESTOVA_THREAD_ATTRIBUTE(guarded_by(lock))

// Lock order: a lock declared ACQUIRED_AFTER(a) may be taken while `a` is
// held, never the reverse.
#define ACQUIRED_AFTER(...) KESTOVA_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))

// The caller holds these locks.
#define REQUIRES(...) KESTOVA_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// The caller must not hold these locks (the function takes them itself).
#define EXCLUDES(...) KESTOVA_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))

// The function takes or releases the locks (none named: the object itself).
#define ACQUIRE(...) KESTOVA_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KESTOVA_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
