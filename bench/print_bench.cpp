// What preparing a driver print costs beside decoding its PNG pages: a program that prints its
// figures as plain lines.
//
// Two jobs, each as the page sends it (Base64 PNGs of 8-bit greyscale pages): 20 label pages of
// 100 × 150 mm at 203 dpi, and one A4 page at 300 dpi. For each, in the same run and interleaved:
//   - prepare: what the job does before the spooler takes a page (printing::decodePages: Base64,
//     the PNG's structure and chunk CRCs, decoding; then printing::dibRows of every page, each page
//     dropped once its rows are made, as the printing does);
//   - decoder alone: the same PNG decoder (printing::decodePng, with its structure check) on the
//     same PNG bytes, nothing else.
// The figures are the median and best of several rounds and their ratio. Then the job's peak
// memory: the most heap it held beyond the request itself while preparing, beside the size of the
// decoded pixels (every page is decoded before any printer is touched, so the job holds them all).
// The heap is counted by this program's own malloc, which forwards to the C library's.
//
//   print_bench [--rounds N]      default: 9 rounds
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "printing/printing.h"

// The pages are written with stb_image_write (its own choice of filter for each row, its own deflate).
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

// ---- Heap counting ----------------------------------------------------------------------------------

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

std::atomic<long long> liveBytes{0}, peakBytes{0};

void counted(void* p) {
    if (!p) return;
    long long now = liveBytes += static_cast<long long>(malloc_usable_size(p));
    for (long long peak = peakBytes.load(); now > peak && !peakBytes.compare_exchange_weak(peak, now);) {
    }
}
void uncounted(void* p) {
    if (p) liveBytes -= static_cast<long long>(malloc_usable_size(p));
}

}  // namespace

extern "C" {
void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    counted(p);
    return p;
}
void* calloc(size_t n, size_t size) {
    void* p = __libc_calloc(n, size);
    counted(p);
    return p;
}
void* realloc(void* old, size_t n) {
    uncounted(old);
    void* p = __libc_realloc(old, n);
    counted(p ? p : (n ? old : nullptr));
    return p;
}
void free(void* p) {
    uncounted(p);
    __libc_free(p);
}
void* memalign(size_t align, size_t n) {
    void* p = __libc_memalign(align, n);
    counted(p);
    return p;
}
void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
int posix_memalign(void** out, size_t align, size_t n) {
    *out = memalign(align, n);
    return *out ? 0 : ENOMEM;
}
}

namespace {

using Clock = std::chrono::steady_clock;

// A label-like greyscale page: a frame, barcodes, and rows of text-sized marks on white.
std::string pagePng(int width, int height, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> px(size_t(width) * height, 255);
    auto fill = [&](int x0, int y0, int x1, int y1, uint8_t v) {
        for (int y = std::max(0, y0); y < std::min(height, y1); ++y)
            std::memset(&px[size_t(y) * width + std::max(0, x0)], v, size_t(std::min(width, x1) - std::max(0, x0)));
    };
    int m = width / 40;
    fill(m, m, width - m, 2 * m, 0), fill(m, height - 2 * m, width - m, height - m, 0);
    fill(m, m, 2 * m, height - m, 0), fill(width - 2 * m, m, width - m, height - m, 0);
    std::uniform_int_distribution<int> bar(1, 4), glyph(2, 6), grey(0, 3);
    for (int b = 0; b < 3; ++b) {
        int top = height / 10 + b * height / 4, x = 3 * m;
        while (x < width - 4 * m) {
            int w = bar(rng) * width / 400;
            fill(x, top, x + w, top + height / 8, 0);
            x += w + bar(rng) * width / 400;
        }
    }
    for (int line = 0; line < 12; ++line) {
        int top = height * 3 / 4 + line * height / 60, x = 3 * m;
        while (x < width - 4 * m) {
            int w = glyph(rng) * width / 300;
            fill(x, top, x + w, top + height / 90, grey(rng) == 0 ? 96 : 0);
            x += w + width / 150;
        }
    }
    int len = 0;
    unsigned char* png = stbi_write_png_to_mem(px.data(), width, width, height, 1, &len);
    std::string bytes(reinterpret_cast<char*>(png), size_t(len));
    STBIW_FREE(png);
    return bytes;
}

// The job's preparation: every page decoded, then each page's device rows, the page dropped.
size_t prepare(std::vector<std::string> base64) {
    auto images = printing::decodePages(std::move(base64));
    if (!images) {
        std::fprintf(stderr, "print_bench: %s\n", images.error().message().c_str());
        std::exit(1);
    }
    size_t rowBytes = 0;
    for (printing::Image& image : *images) rowBytes += printing::dibRows(std::move(image)).stride;
    return rowBytes;
}

// The decoder alone, on the same pages: each decoded and kept, as a job must keep them, then all
// dropped.
size_t decodeAlone(const std::vector<std::string>& pngs) {
    std::vector<printing::Image> pages;
    pages.reserve(pngs.size());
    size_t pixels = 0;
    for (const std::string& png : pngs) {
        auto image = printing::decodePng(png);
        if (!image) {
            std::fprintf(stderr, "print_bench: %s\n", image.error().message().c_str());
            std::exit(1);
        }
        pixels += image->pixels.size;
        pages.push_back(std::move(*image));
    }
    return pixels;
}

// The most heap `f` held beyond what was held before it.
template <class F>
long long peakOf(F f) {
    long long before = liveBytes.load();
    peakBytes = before;
    f();
    return peakBytes.load() - before;
}

// Where the results go, so that the work is not optimised away.
volatile size_t keep = 0;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double mib(long long bytes) { return double(bytes) / (1024.0 * 1024.0); }

void run(const char* title, int pages, int width, int height, int rounds) {
    std::vector<std::string> pngs, base64;
    for (int i = 0; i < pages; ++i) pngs.push_back(pagePng(width, height, 7 + i));
    for (const std::string& png : pngs) base64.push_back(base::crypto::base64Encode(png));
    size_t pngBytes = 0;
    for (const std::string& png : pngs) pngBytes += png.size();

    std::vector<double> prepared, decoded;
    size_t sink = 0;
    for (int r = 0; r < rounds + 1; ++r) {  // the first round warms up and is not counted
        auto t0 = Clock::now();
        sink += decodeAlone(pngs);
        auto t1 = Clock::now();
        sink += prepare(base64);
        auto t2 = Clock::now();
        if (r == 0) continue;
        decoded.push_back(ms(t1 - t0));
        prepared.push_back(ms(t2 - t1));
    }
    std::sort(prepared.begin(), prepared.end());
    std::sort(decoded.begin(), decoded.end());
    double medianPrepared = prepared[prepared.size() / 2], medianDecoded = decoded[decoded.size() / 2];

    // Peak memory: the request is held before the job starts and is not counted.
    std::vector<std::string> request = base64;
    long long peak = peakOf([&] { sink += prepare(std::move(request)); });
    long long decoderPeak = peakOf([&] { sink += decodeAlone(pngs); });
    long long pixels = static_cast<long long>(pages) * width * height;

    keep = sink;
    std::printf("%s: %d page(s) of %dx%d 8-bit grey, %.2f MiB of PNG\n", title, pages, width, height,
                mib(static_cast<long long>(pngBytes)));
    std::printf("  prepare (Base64, PNG check and decoding, device rows)  median %8.2f ms  best %8.2f ms\n",
                medianPrepared, prepared.front());
    std::printf("  PNG decoder alone                                      median %8.2f ms  best %8.2f ms\n",
                medianDecoded, decoded.front());
    std::printf("  prepare / decoder: %.2fx (median), %.2fx (best); limit 1.30x\n", medianPrepared / medianDecoded,
                prepared.front() / decoded.front());
    std::printf("  peak memory of the job %8.2f MiB   decoded pixels %8.2f MiB   ratio %.2f\n", mib(peak), mib(pixels),
                double(peak) / double(pixels));
    std::printf("  (the decoder alone, keeping every page: peak %.2f MiB)\n", mib(decoderPeak));
    std::printf("BENCH print prepare, %s, ms (median) | %.2f | %.2f | %.2fx | <= 1.30x\n", title, medianPrepared,
                medianDecoded, medianPrepared / medianDecoded);
    std::printf("BENCH print peak memory, %s, MiB | %.2f | %.2f | %.2fx | -\n", title, mib(peak), mib(pixels),
                double(peak) / double(pixels));
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 9;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::string_view(argv[i]) == "--rounds")
            std::from_chars(argv[i + 1], argv[i + 1] + std::strlen(argv[i + 1]), rounds);
    rounds = std::max(rounds, 1);
    run("labels 100x150 mm at 203 dpi", 20, 800, 1200, rounds);
    run("A4 at 300 dpi", 1, 2480, 3508, rounds);
    return 0;
}
