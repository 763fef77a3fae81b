// Clang's thread-safety analysis (-Wthread-safety): a lock is a
// "capability", a guarded member names the lock that guards it, and the
// compiler checks at every access that the lock is held. Other compilers
// see nothing. The lock types that carry these annotations are Mutex, RecursiveMutex
// and SharedMutex, with their scoped holders.
#pragma once

#if defined(__clang__)
#define TMB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TMB_THREAD_ANNOTATION(x)
#endif

#define TMB_CAPABILITY(name) TMB_THREAD_ANNOTATION(capability(name))
#define TMB_SCOPED_CAPABILITY TMB_THREAD_ANNOTATION(scoped_lockable)
#define TMB_GUARDED_BY(lock) TMB_THREAD_ANNOTATION(guarded_by(lock))
#define TMB_ACQUIRE(...) TMB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TMB_ACQUIRE_SHARED(...) TMB_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TMB_RELEASE(...) TMB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TMB_RELEASE_SHARED(...) TMB_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TMB_RELEASE_GENERIC(...) TMB_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TMB_REQUIRES(...) TMB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TMB_REQUIRES_SHARED(...) TMB_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define TMB_EXCLUDES(...) TMB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TMB_RETURN_CAPABILITY(lock) TMB_THREAD_ANNOTATION(lock_returned(lock))
