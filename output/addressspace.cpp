#include "output/addressspace.h"

#include <algorithm>
#include <cstdio>

#include <sys/resource.h>
#include <unistd.h>

qint64 addressSpaceLeft(qint64* limit)
{
    if (limit)
        *limit = -1;
    struct rlimit space;
    if (::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY)
        return -1;
    if (limit)
        *limit = qint64(space.rlim_cur);
    // The first field of statm is everything mapped now, in pages: what the limit is held to.
    long long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "re")) {
        if (std::fscanf(statm, "%lld", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    return std::max<qint64>(0, qint64(space.rlim_cur) - qint64(pages) * qint64(::sysconf(_SC_PAGESIZE)));
}

int jobsWithinAddressSpace(int wanted, qint64 perJob)
{
    const qint64 left = addressSpaceLeft();
    if (left < 0)
        return wanted;
    return int(std::clamp<qint64>(left / 4 * 3 / std::max<qint64>(perJob, 1), 0, wanted));
}
