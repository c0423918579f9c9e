#pragma once

// Vector helpers of the echo canceller's hot loops.
//
// The loops get a copy for CPUs with AVX2 (four doubles per instruction) beside the
// baseline one; the loader picks one per process. AVX2 brings no fused multiply-add and
// nothing here is reassociated, so both copies round every operation alike and give
// bit-identical results. Every operation on a vector is element-wise: a lane computes
// exactly what a scalar loop would compute for its element.

#include <cstddef>
#include <cstring>

// The vectors never cross a function boundary outside these sources (the helpers are
// always inlined), so the ABI note about passing them without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#define NORVALIS_AVX2_CLONES [[gnu::target_clones("avx2", "default")]]

namespace norvalis::audio::aec::simd {

// L values side by side: a plain double for one, a GCC vector otherwise.
template <std::size_t L>
struct Lanes;

template <>
struct Lanes<1> {
    using D = double;
    [[gnu::always_inline]] static D load(const double* p) { return *p; }
    [[gnu::always_inline]] static void store(double* p, D v) { *p = v; }
    [[gnu::always_inline]] static D load_float(const float* p) { return static_cast<double>(*p); }
    [[gnu::always_inline]] static void store_float(float* p, D v) { *p = static_cast<float>(v); }
    [[gnu::always_inline]] static D zero() { return 0.0; }
};

template <>
struct Lanes<4> {
    typedef double D __attribute__((vector_size(32)));
    typedef float F __attribute__((vector_size(16)));
    typedef long long Mask __attribute__((vector_size(32)));
    [[gnu::always_inline]] static D load(const double* p) {
        D v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    [[gnu::always_inline]] static void store(double* p, const D& v) { std::memcpy(p, &v, sizeof v); }
    [[gnu::always_inline]] static D load_float(const float* p) {
        F v;
        std::memcpy(&v, p, sizeof v);
        return __builtin_convertvector(v, D);
    }
    [[gnu::always_inline]] static void store_float(float* p, const D& v) {
        const F f = __builtin_convertvector(v, F);
        std::memcpy(p, &f, sizeof f);
    }
    [[gnu::always_inline]] static D zero() { return D{}; }
    [[gnu::always_inline]] static D broadcast(double v) { return D{v, v, v, v}; }
    // Rows a, b, c, d become columns.
    [[gnu::always_inline]] static void transpose(D& a, D& b, D& c, D& d) {
        const D t0 = __builtin_shuffle(a, b, Mask{0, 4, 2, 6});
        const D t1 = __builtin_shuffle(a, b, Mask{1, 5, 3, 7});
        const D t2 = __builtin_shuffle(c, d, Mask{0, 4, 2, 6});
        const D t3 = __builtin_shuffle(c, d, Mask{1, 5, 3, 7});
        a = __builtin_shuffle(t0, t2, Mask{0, 1, 4, 5});
        b = __builtin_shuffle(t1, t3, Mask{0, 1, 4, 5});
        c = __builtin_shuffle(t0, t2, Mask{2, 3, 6, 7});
        d = __builtin_shuffle(t1, t3, Mask{2, 3, 6, 7});
    }
    // All-ones in each lane whose value is an infinity or a NaN (all exponent bits set).
    [[gnu::always_inline]] static Mask non_finite(const D& v) {
        Mask bits;
        std::memcpy(&bits, &v, sizeof bits);
        const long long exponent = 0x7ff0000000000000LL;
        return (bits & exponent) == exponent;
    }
};

}  // namespace norvalis::audio::aec::simd
