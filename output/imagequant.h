#pragma once

#include <QtGlobal>

#include <libimagequant.h>
#include <omp.h>

#include <memory>

// libimagequant's handles, each freed when it goes out of scope.
struct LiqAttrDeleter { void operator()(liq_attr* a) const { liq_attr_destroy(a); } };
struct LiqImageDeleter { void operator()(liq_image* i) const { liq_image_destroy(i); } };
struct LiqResultDeleter { void operator()(liq_result* r) const { liq_result_destroy(r); } };
struct LiqHistogramDeleter { void operator()(liq_histogram* h) const { liq_histogram_destroy(h); } };
using LiqAttr = std::unique_ptr<liq_attr, LiqAttrDeleter>;
using LiqImage = std::unique_ptr<liq_image, LiqImageDeleter>;
using LiqResult = std::unique_ptr<liq_result, LiqResultDeleter>;
using LiqHistogram = std::unique_ptr<liq_histogram, LiqHistogramDeleter>;

// Under a memory limit libimagequant is refused allocations, and it survives few of them: in most
// of its steps a refused one crashes the process, and the few it survives change its result
// without a word (it skips a step). So every handle comes from createLiqAttr(), whose allocator
// counts the allocations refused on the calling thread (LiqRefusals): a caller that sees one ends
// with "not enough memory" instead of using the result. A refused allocation is tried again once
// after the reserve of address space the process keeps for this under a limit is given back, so
// that the call in progress runs to its end rather than crash.
// `pixels` is the size of the largest image the handle will see: the reserve is sized from it.
LiqAttr createLiqAttr(qint64 pixels);

// Counts the allocations libimagequant was refused on this thread while this lives. (The callers
// keep its OpenMP threads off, so all its work is on the calling thread.)
class LiqRefusals
{
public:
    LiqRefusals();
    bool any() const;

private:
    quint64 m_before;
};

// The allocations libimagequant has been refused on the calling thread so far (what LiqRefusals
// compares).
quint64 liqRefusalCount();

// The allocator createLiqAttr() gives libimagequant (for tests).
void* liqAllocate(size_t bytes);

// libimagequant brings its own OpenMP threads; inside the run's workers, which already keep every
// core busy, they would only fight them. The setting belongs to the calling thread, and is put
// back as it was when this goes out of scope.
class OmpThreads
{
public:
    explicit OmpThreads(int threads) : m_previous(omp_get_max_threads()) { omp_set_num_threads(threads); }
    ~OmpThreads() { omp_set_num_threads(m_previous); }
    OmpThreads(const OmpThreads&) = delete;
    OmpThreads& operator=(const OmpThreads&) = delete;

private:
    int m_previous;
};
