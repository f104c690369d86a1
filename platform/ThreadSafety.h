// SPDX-License-Identifier: GPL-3.0-or-later
// The attributes of clang's thread-safety analysis: which lock guards a
// member, which locks a function needs, takes or lets go. Clang checks them
// (-Wthread-safety); other compilers see nothing.
#pragma once

#if defined(__clang__)
#define TS_ATTRIBUTE(x) __attribute__((x))
#else
#define TS_ATTRIBUTE(x)
#endif

// A type that is a lock (or stands for one).
#define CAPABILITY(name) TS_ATTRIBUTE(capability(name))
// An object that holds a lock from its construction to its end.
#define SCOPED_CAPABILITY TS_ATTRIBUTE(scoped_lockable)
// A member read or written only with the lock held.
#define GUARDED_BY(lock) TS_ATTRIBUTE(guarded_by(lock))
// What a pointer member points to, read or written only with the lock held.
#define PT_GUARDED_BY(lock) TS_ATTRIBUTE(pt_guarded_by(lock))
// Called with these locks held.
#define REQUIRES(...) TS_ATTRIBUTE(requires_capability(__VA_ARGS__))
// Called without these locks (it takes them).
#define EXCLUDES(...) TS_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// Takes the locks (none named: the object itself).
#define ACQUIRE(...) TS_ATTRIBUTE(acquire_capability(__VA_ARGS__))
// Lets the locks go (none named: the object itself).
#define RELEASE(...) TS_ATTRIBUTE(release_capability(__VA_ARGS__))
// Takes the locks when it returns the given value.
#define TRY_ACQUIRE(...) TS_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// Returns a reference to the lock named.
#define RETURN_CAPABILITY(lock) TS_ATTRIBUTE(lock_returned(lock))
// Opted out of the analysis; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS TS_ATTRIBUTE(no_thread_safety_analysis)
