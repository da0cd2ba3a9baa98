#pragma once
// Clang's thread-safety annotations (-Wthread-safety): which mutex guards a
// member, which a function needs held, acquires or releases. They state the
// locking contract in the declaration and let clang check every access;
// other compilers see nothing.
#if defined(__clang__)
#define OKNO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OKNO_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks (e.g. "mutex").
#define OKNO_CAPABILITY(name) OKNO_THREAD_ANNOTATION(capability(name))
// On a class: an RAII holder of a lock.
#define OKNO_SCOPED_CAPABILITY OKNO_THREAD_ANNOTATION(scoped_lockable)
// On a member: read and written only with mu held.
#define OKNO_GUARDED_BY(mu) OKNO_THREAD_ANNOTATION(guarded_by(mu))
// On a pointer member: what it points at is read and written only with mu held.
#define OKNO_PT_GUARDED_BY(mu) OKNO_THREAD_ANNOTATION(pt_guarded_by(mu))
// On a function: the caller holds these locks.
#define OKNO_REQUIRES(...) OKNO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: the caller must not hold these locks (the function takes them).
#define OKNO_EXCLUDES(...) OKNO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes, or gives up, these locks (none named: the object itself).
#define OKNO_ACQUIRE(...) OKNO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define OKNO_RELEASE(...) OKNO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: it returns a reference to this lock.
#define OKNO_RETURN_CAPABILITY(x) OKNO_THREAD_ANNOTATION(lock_returned(x))
// On a function: not checked (say why where it is used).
#define OKNO_NO_THREAD_SAFETY_ANALYSIS OKNO_THREAD_ANNOTATION(no_thread_safety_analysis)
