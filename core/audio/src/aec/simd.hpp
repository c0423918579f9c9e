#pragma once

// Vector helpers of the echo canceller's and the voice detector's hot loops.
//
// A hot loop is written once as a template over a vector of four doubles and built twice:
// with Wide (one AVX register, for CPUs with AVX2) and with Pair (two SSE2 registers, the
// x86-64 baseline); simd::wide() picks one per process. Every operation is element-wise
// and nothing is reassociated or contracted into fused multiply-adds (AVX2 alone brings
// none), so a lane computes exactly what a scalar loop computes for its element and both
// builds give bit-identical results.

#include <cstddef>
#include <cstring>

// The vectors never cross a function boundary (all helpers are inlined), so the ABI note
// about passing AVX vectors without AVX enabled does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace norvalis::audio::aec::simd {

// Whether this CPU runs the Wide builds.
inline bool wide() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}

#define NORVALIS_SIMD_INLINE [[gnu::always_inline]] static

// A single double, for code that runs one transform's elements one at a time.
struct Scalar {
    using D = double;
    NORVALIS_SIMD_INLINE D load(const double* p) { return *p; }
    NORVALIS_SIMD_INLINE void store(double* p, D v) { *p = v; }
    NORVALIS_SIMD_INLINE D load_float(const float* p) { return static_cast<double>(*p); }
    NORVALIS_SIMD_INLINE void store_float(float* p, D v) { *p = static_cast<float>(v); }
    NORVALIS_SIMD_INLINE D zero() { return 0.0; }
};

// Four doubles in one AVX register.
struct Wide {
    typedef double D __attribute__((vector_size(32)));
    typedef float F __attribute__((vector_size(16)));
    typedef long long Mask __attribute__((vector_size(32)));

    NORVALIS_SIMD_INLINE D load(const double* p) {
        D v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    NORVALIS_SIMD_INLINE void store(double* p, const D& v) { std::memcpy(p, &v, sizeof v); }
    NORVALIS_SIMD_INLINE D load_float(const float* p) {
        F v;
        std::memcpy(&v, p, sizeof v);
        return __builtin_convertvector(v, D);
    }
    NORVALIS_SIMD_INLINE void store_float(float* p, const D& v) {
        const F f = __builtin_convertvector(v, F);
        std::memcpy(p, &f, sizeof f);
    }
    NORVALIS_SIMD_INLINE D zero() { return D{}; }
    NORVALIS_SIMD_INLINE D broadcast(double v) { return D{v, v, v, v}; }
    NORVALIS_SIMD_INLINE D reversed(const D& v) { return __builtin_shuffle(v, Mask{3, 2, 1, 0}); }
    // Rows a, b, c, d become columns.
    NORVALIS_SIMD_INLINE void transpose(D& a, D& b, D& c, D& d) {
        const D t0 = __builtin_shuffle(a, b, Mask{0, 4, 2, 6});
        const D t1 = __builtin_shuffle(a, b, Mask{1, 5, 3, 7});
        const D t2 = __builtin_shuffle(c, d, Mask{0, 4, 2, 6});
        const D t3 = __builtin_shuffle(c, d, Mask{1, 5, 3, 7});
        a = __builtin_shuffle(t0, t2, Mask{0, 1, 4, 5});
        b = __builtin_shuffle(t1, t3, Mask{0, 1, 4, 5});
        c = __builtin_shuffle(t0, t2, Mask{2, 3, 6, 7});
        d = __builtin_shuffle(t1, t3, Mask{2, 3, 6, 7});
    }
    // All ones in each lane holding an infinity or a NaN (all exponent bits set).
    NORVALIS_SIMD_INLINE Mask non_finite(const D& v) {
        Mask bits;
        std::memcpy(&bits, &v, sizeof bits);
        const long long exponent = 0x7ff0000000000000LL;
        return (bits & exponent) == exponent;
    }
    NORVALIS_SIMD_INLINE bool any(const Mask& m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }
    // Per element a < b ? x : y.
    NORVALIS_SIMD_INLINE D if_less(const D& a, const D& b, const D& x, const D& y) { return a < b ? x : y; }
    // Per element the correctly rounded square root, as std::sqrt gives it.
    NORVALIS_SIMD_INLINE D sqrt(const D& v) {
        typedef double H __attribute__((vector_size(16)));
        H half[2];
        std::memcpy(half, &v, sizeof v);
        half[0] = __builtin_ia32_sqrtpd(half[0]);
        half[1] = __builtin_ia32_sqrtpd(half[1]);
        D out;
        std::memcpy(&out, half, sizeof out);
        return out;
    }
};

// Four doubles in two SSE2 registers.
struct Pair {
    typedef double H __attribute__((vector_size(16)));
    typedef float HF __attribute__((vector_size(8)));
    typedef long long HM __attribute__((vector_size(16)));
    struct D {
        H lo, hi;
    };
    struct Mask {
        HM lo, hi;
    };

    NORVALIS_SIMD_INLINE D load(const double* p) {
        D v;
        std::memcpy(&v.lo, p, sizeof v.lo);
        std::memcpy(&v.hi, p + 2, sizeof v.hi);
        return v;
    }
    NORVALIS_SIMD_INLINE void store(double* p, const D& v) {
        std::memcpy(p, &v.lo, sizeof v.lo);
        std::memcpy(p + 2, &v.hi, sizeof v.hi);
    }
    NORVALIS_SIMD_INLINE D load_float(const float* p) {
        HF lo, hi;
        std::memcpy(&lo, p, sizeof lo);
        std::memcpy(&hi, p + 2, sizeof hi);
        return {__builtin_convertvector(lo, H), __builtin_convertvector(hi, H)};
    }
    NORVALIS_SIMD_INLINE void store_float(float* p, const D& v) {
        const HF lo = __builtin_convertvector(v.lo, HF);
        const HF hi = __builtin_convertvector(v.hi, HF);
        std::memcpy(p, &lo, sizeof lo);
        std::memcpy(p + 2, &hi, sizeof hi);
    }
    NORVALIS_SIMD_INLINE D zero() { return {H{}, H{}}; }
    NORVALIS_SIMD_INLINE D broadcast(double v) { return {H{v, v}, H{v, v}}; }
    NORVALIS_SIMD_INLINE D reversed(const D& v) {
        return {__builtin_shuffle(v.hi, HM{1, 0}), __builtin_shuffle(v.lo, HM{1, 0})};
    }
    NORVALIS_SIMD_INLINE void transpose(D& a, D& b, D& c, D& d) {
        const D ta{__builtin_shuffle(a.lo, b.lo, HM{0, 2}), __builtin_shuffle(c.lo, d.lo, HM{0, 2})};
        const D tb{__builtin_shuffle(a.lo, b.lo, HM{1, 3}), __builtin_shuffle(c.lo, d.lo, HM{1, 3})};
        const D tc{__builtin_shuffle(a.hi, b.hi, HM{0, 2}), __builtin_shuffle(c.hi, d.hi, HM{0, 2})};
        const D td{__builtin_shuffle(a.hi, b.hi, HM{1, 3}), __builtin_shuffle(c.hi, d.hi, HM{1, 3})};
        a = ta;
        b = tb;
        c = tc;
        d = td;
    }
    NORVALIS_SIMD_INLINE Mask non_finite(const D& v) {
        HM lo, hi;
        std::memcpy(&lo, &v.lo, sizeof lo);
        std::memcpy(&hi, &v.hi, sizeof hi);
        const long long exponent = 0x7ff0000000000000LL;
        return {(lo & exponent) == exponent, (hi & exponent) == exponent};
    }
    NORVALIS_SIMD_INLINE bool any(const Mask& m) { return (m.lo[0] | m.lo[1] | m.hi[0] | m.hi[1]) != 0; }
    NORVALIS_SIMD_INLINE D if_less(const D& a, const D& b, const D& x, const D& y) {
        return {a.lo < b.lo ? x.lo : y.lo, a.hi < b.hi ? x.hi : y.hi};
    }
    NORVALIS_SIMD_INLINE D sqrt(const D& v) { return {__builtin_ia32_sqrtpd(v.lo), __builtin_ia32_sqrtpd(v.hi)}; }
};

#undef NORVALIS_SIMD_INLINE

// Element-wise arithmetic of Pair, as the native vectors have it built in.
#define NORVALIS_PAIR_OPERATOR(op)                                                                                   \
    [[gnu::always_inline]] inline Pair::D operator op(const Pair::D& a, const Pair::D& b) {                          \
        return {a.lo op b.lo, a.hi op b.hi};                                                                         \
    }                                                                                                                \
    [[gnu::always_inline]] inline Pair::D operator op(const Pair::D& a, double b) { return {a.lo op b, a.hi op b}; } \
    [[gnu::always_inline]] inline Pair::D operator op(double a, const Pair::D& b) { return {a op b.lo, a op b.hi}; } \
    [[gnu::always_inline]] inline Pair::D& operator op##=(Pair::D& a, const Pair::D& b) {                            \
        a.lo op## = b.lo;                                                                                            \
        a.hi op## = b.hi;                                                                                            \
        return a;                                                                                                    \
    }
NORVALIS_PAIR_OPERATOR(+)
NORVALIS_PAIR_OPERATOR(-)
NORVALIS_PAIR_OPERATOR(*)
NORVALIS_PAIR_OPERATOR(/)
#undef NORVALIS_PAIR_OPERATOR

[[gnu::always_inline]] inline Pair::D operator-(const Pair::D& a) { return {-a.lo, -a.hi}; }
[[gnu::always_inline]] inline Pair::Mask& operator|=(Pair::Mask& a, const Pair::Mask& b) {
    a.lo |= b.lo;
    a.hi |= b.hi;
    return a;
}

}  // namespace norvalis::audio::aec::simd

// Defines name##_wide and name##_pair, the two builds of the function template `name`
// (template parameter: simd::Wide or simd::Pair), and `name##_any`, which runs the one
// this CPU supports.
#define NORVALIS_SIMD_BUILDS(name)                                                           \
    template <class... A>                                                                    \
    [[gnu::target("avx2"), gnu::noinline]] decltype(auto) name##_wide(A... a) {              \
        return name<::norvalis::audio::aec::simd::Wide>(a...);                               \
    }                                                                                        \
    template <class... A>                                                                    \
    [[gnu::noinline]] decltype(auto) name##_pair(A... a) {                                   \
        return name<::norvalis::audio::aec::simd::Pair>(a...);                               \
    }                                                                                        \
    template <class... A>                                                                    \
    decltype(auto) name##_any(A... a) {                                                      \
        return ::norvalis::audio::aec::simd::wide() ? name##_wide(a...) : name##_pair(a...); \
    }
