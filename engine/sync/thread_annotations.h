// Clang's thread-safety attributes, empty under other compilers. Annotated
// code is checked by the fuzz build kind (clang, -Wthread-safety as an
// error).
#pragma once

#if defined(__clang__)
#define TROVIX_THREAD_ATTR(x) __attribute__((x))
#else
// The arguments vanish in preprocessing here, so the mutexes they name need not even be visible to
// other compilers.
#define TROVIX_THREAD_ATTR(x)
#endif

#define CAPABILITY(x) TROVIX_THREAD_ATTR(capability(x))
#define SCOPED_CAPABILITY TROVIX_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(x) TROVIX_THREAD_ATTR(guarded_by(x))
// Guards what the pointer points to, where GUARDED_BY guards the variable itself.
#define PT_GUARDED_BY(x) TROVIX_THREAD_ATTR(pt_guarded_by(x))
#define REQUIRES(...) TROVIX_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) \
  TROVIX_THREAD_ATTR(requires_shared_capability(__VA_ARGS__))
// With no argument the capability is the object itself, as on Mutex::lock; a scoped lock's
// constructor names the mutex it takes.
#define ACQUIRE(...) TROVIX_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) \
  TROVIX_THREAD_ATTR(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TROVIX_THREAD_ATTR(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) \
  TROVIX_THREAD_ATTR(release_shared_capability(__VA_ARGS__))
// Matches a capability held either way, shared or exclusive.
#define RELEASE_GENERIC(...) \
  TROVIX_THREAD_ATTR(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) TROVIX_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TROVIX_THREAD_ATTR(no_thread_safety_analysis)
