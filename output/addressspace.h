#pragma once

#include <QtGlobal>

// A limit on the address space (RLIMIT_AS, `ulimit -v`) counts everything the process maps,
// and a library whose allocation it refuses does not always survive that. So the encoders run
// only as many jobs at once as the limit leaves room for.

// What this process may still map under the limit, and the limit itself; both -1 when there is
// none. A limit on the data segment (RLIMIT_DATA, `ulimit -d`), which counts the heap and every
// thread's stack, binds the same way: the tighter of the two is the one given.
qint64 addressSpaceLeft(qint64* limit = nullptr);

// What each thread that works takes of the address space besides its job's own memory: its
// stack, and slack for the heap (the threads share one malloc arena).
constexpr qint64 kThreadAddressSpace = qint64(16) << 20;

// How many jobs of `perJob` bytes each (their thread's share included) fit at once in three
// quarters of what the limit leaves (Qt, the libraries and the heap's slack take the rest), at
// most `wanted`; `wanted` when there is no limit; 0 when not even one fits.
int jobsWithinAddressSpace(int wanted, qint64 perJob);
