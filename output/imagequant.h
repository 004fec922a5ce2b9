#pragma once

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
