// Clang's thread-safety attributes as macros: which mutex guards a member
// (GUARDED_BY), which a function needs held (REQUIRES) or not held
// (EXCLUDES), which it takes or lets go (ACQUIRE, RELEASE). Clang builds with
// -Wthread-safety check every access against them at compile time; other
// compilers see nothing (the macros expand to nothing). The annotated mutex
// types are in common/mutex.h.
#pragma once

#if defined(__clang__)
#define PEDIDOS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PEDIDOS_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are a capability (a mutex) named `x` in reports.
#define CAPABILITY(x) PEDIDOS_THREAD_ANNOTATION(capability(x))
// On a class: an object that holds a capability for its own lifetime (a lock).
#define SCOPED_CAPABILITY PEDIDOS_THREAD_ANNOTATION(scoped_lockable)
// On a member: read and written only with `x` held.
#define GUARDED_BY(x) PEDIDOS_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to is read and written only with `x` held.
#define PT_GUARDED_BY(x) PEDIDOS_THREAD_ANNOTATION(pt_guarded_by(x))
// On a function: called only with these held.
#define REQUIRES(...) PEDIDOS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: called only with these not held (it takes them itself).
#define EXCLUDES(...) PEDIDOS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: takes these (no argument on a mutex's own member: itself)
// and returns with them held.
#define ACQUIRE(...) PEDIDOS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// On a function: lets go of these, which it was called with.
#define RELEASE(...) PEDIDOS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: takes these when it returns its first argument
// (TRY_ACQUIRE(true): when it returns true).
#define TRY_ACQUIRE(...) PEDIDOS_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: returns a reference to the capability `x`.
#define RETURN_CAPABILITY(x) PEDIDOS_THREAD_ANNOTATION(lock_returned(x))
// On a function the analysis cannot follow; every use says why.
#define NO_THREAD_SAFETY_ANALYSIS PEDIDOS_THREAD_ANNOTATION(no_thread_safety_analysis)
