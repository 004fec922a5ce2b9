#include "output/imagequant.h"

#include "output/addressspace.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <sys/mman.h>

namespace {

thread_local quint64 t_refusals = 0;

// The reserve: address space mapped (never touched, so it costs no memory) while a limit holds,
// and unmapped when libimagequant is refused an allocation, which leaves that much room to the
// call in progress.
std::mutex g_reserveMutex;
void* g_reserve = nullptr;
size_t g_reserveBytes = 0;

void releaseReserve()
{
    const std::lock_guard<std::mutex> lock(g_reserveMutex);
    if (g_reserve)
        ::munmap(g_reserve, g_reserveBytes);
    g_reserve = nullptr;
    g_reserveBytes = 0;
}

// What one call of libimagequant allocates for an image of `pixels`, at most: measured at
// 2048 x 2048, one image's histogram or remap takes up to 120 MB in all, its largest block 64 MB.
size_t reserveFor(qint64 pixels)
{
    return size_t(std::clamp<qint64>(pixels * 32, qint64(8) << 20, qint64(128) << 20));
}

void keepReserve(qint64 pixels)
{
    if (addressSpaceLeft() < 0)
        return;
    const size_t bytes = reserveFor(pixels);
    const std::lock_guard<std::mutex> lock(g_reserveMutex);
    if (g_reserveBytes >= bytes)
        return;
    if (g_reserve)
        ::munmap(g_reserve, g_reserveBytes);
    // Writable, so that it counts against a limit on the data segment too.
    g_reserve = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (g_reserve == MAP_FAILED)
        g_reserve = nullptr;
    g_reserveBytes = g_reserve ? bytes : 0;
}

} // namespace

void* liqAllocate(size_t bytes)
{
    void* block = std::malloc(bytes);
    if (block)
        return block;
    ++t_refusals;
    releaseReserve();
    return std::malloc(bytes);
}

LiqAttr createLiqAttr(qint64 pixels)
{
    keepReserve(pixels);
    return LiqAttr(liq_attr_create_with_allocator(liqAllocate, std::free));
}

quint64 liqRefusalCount()
{
    return t_refusals;
}

LiqRefusals::LiqRefusals() : m_before(t_refusals) {}

bool LiqRefusals::any() const
{
    return t_refusals != m_before;
}
