/*
 * Works out how much more this process may map under its soft memory limits, and from that how
 * many jobs can run at once. Each limit set is compared with the matching figure from
 * /proc/self/statm, and jobsWithinAddressSpace() divides part of the smaller remainder by the cost
 * of a job.
 */
#include "output/addressspace.h"

#include <algorithm>
#include <cstdio>

#include <sys/resource.h>
#include <unistd.h>

qint64 addressSpaceLeft(qint64* limit)
{
    if (limit)
        *limit = -1;
    struct rlimit space, data;
    const bool spaceLimited = ::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY;
    const bool dataLimited = ::getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY;
    if (!spaceLimited && !dataLimited)
        return -1;
    // statm gives, in pages, everything mapped now (what RLIMIT_AS holds to) and the private
    // writable part with the stack (what RLIMIT_DATA, `ulimit -d`, holds to, but for the stack).
    long long pages[7] = {};
    bool read = false;
    if (FILE* statm = std::fopen("/proc/self/statm", "re")) {
        read = std::fscanf(statm, "%lld %lld %lld %lld %lld %lld", &pages[0], &pages[1], &pages[2],
                           &pages[3], &pages[4], &pages[5]) == 6;
        std::fclose(statm);
    }
    const qint64 page = qint64(::sysconf(_SC_PAGESIZE));
    // When statm cannot be read, usage counts as 0 and the whole limit is taken as left.
    const qint64 used[] = {read ? qint64(pages[0]) * page : 0, read ? qint64(pages[5]) * page : 0};
    const bool limited[] = {spaceLimited, dataLimited};
    const qint64 limits[] = {qint64(space.rlim_cur), qint64(data.rlim_cur)};
    qint64 left = -1;
    for (int k = 0; k < 2; ++k) {
        if (!limited[k])
            continue;
        const qint64 room = std::max<qint64>(0, limits[k] - used[k]);
        // Room is never below 0, so a negative value here means that no limit has been taken yet.
        if (left < 0 || room < left) {
            left = room;
            if (limit)
                *limit = limits[k];
        }
    }
    return left;
}

int jobsWithinAddressSpace(int wanted, qint64 perJob)
{
    const qint64 left = addressSpaceLeft();
    if (left < 0)
        return wanted;
    // With 400 MiB left and 50 MiB a job, 400 / 4 * 3 = 300 gives 6 jobs, cut to `wanted`.
    // Dividing before multiplying keeps a huge limit from overflowing.
    return int(std::clamp<qint64>(left / 4 * 3 / std::max<qint64>(perJob, 1), 0, wanted));
}
