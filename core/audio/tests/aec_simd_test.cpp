// The canceller's hot loops run on simd::Wide where the CPU has AVX2 and on simd::Pair
// elsewhere; the rest of the suite exercises only the one this machine picks. Both must
// round every lane exactly as scalar code does, or the output changes with the CPU.

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "aec/simd.hpp"

namespace simd = norvalis::audio::aec::simd;

namespace {

using Four = std::array<double, 4>;

// Comparing bytes is stricter than ==: it tells -0.0 from 0.0 and accepts a NaN only when its bits
// agree, so a lane that differs in nothing but the sign of zero still fails.
bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// V cannot be deduced from `typename V::D`, so each call has to name the vector type explicitly.
template <class V>
void expect_lanes(const typename V::D& v, const Four& expected, const char* what) {
    Four got;
    V::store(got.data(), v);
    for (std::size_t l = 0; l < 4; ++l) EXPECT_TRUE(same(got[l], expected[l])) << what << " lane " << l;
}

// Runs the same checks for either vector type. Every expected value comes from plain double
// arithmetic on the same inputs, and the fixed seed gives both types the same 50 rounds of values.
template <class V>
void check_vector_type() {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    for (int round = 0; round < 50; ++round) {
        Four a, b, c, d;
        for (auto* x : {&a, &b, &c, &d}) {
            for (double& v : *x) v = u(rng);
        }
        const double s = u(rng);
        const auto va = V::load(a.data()), vb = V::load(b.data());
        // Applies a scalar function lane by lane to a and b. Functions of one operand take the
        // second parameter and ignore it, so the same helper serves negation and division by 9.
        const auto lanewise = [&](auto f) {
            Four r;
            for (std::size_t l = 0; l < 4; ++l) r[l] = f(a[l], b[l]);
            return r;
        };
        expect_lanes<V>(va + vb, lanewise([](double x, double y) { return x + y; }), "+");
        expect_lanes<V>(va - vb, lanewise([](double x, double y) { return x - y; }), "-");
        expect_lanes<V>(va * vb, lanewise([](double x, double y) { return x * y; }), "*");
        expect_lanes<V>(va / vb, lanewise([](double x, double y) { return x / y; }), "/");
        // Covers a scalar on the left and on the right of the product in one expression.
        expect_lanes<V>(s * va - vb * s, lanewise([&](double x, double y) { return s * x - y * s; }), "scalar");
        expect_lanes<V>(va / 9.0, lanewise([](double x, double) { return x / 9.0; }), "/ 9");
        expect_lanes<V>(-va, lanewise([](double x, double) { return -x; }), "negate");
        // += works on a copy because va is still needed unchanged by the checks that follow.
        auto acc = va;
        acc += vb;
        expect_lanes<V>(acc, lanewise([](double x, double y) { return x + y; }), "+=");
        expect_lanes<V>(V::reversed(va), {a[3], a[2], a[1], a[0]}, "reversed");
        expect_lanes<V>(V::broadcast(s), {s, s, s, s}, "broadcast");

        // transpose overwrites its four arguments, hence the copies. Rows a, b, c, d go in, and
        // the first result holds element 0 of each.
        auto ta = va, tb = vb, tc = V::load(c.data()), td = V::load(d.data());
        V::transpose(ta, tb, tc, td);
        expect_lanes<V>(ta, {a[0], b[0], c[0], d[0]}, "column 0");
        expect_lanes<V>(tb, {a[1], b[1], c[1], d[1]}, "column 1");
        expect_lanes<V>(tc, {a[2], b[2], c[2], d[2]}, "column 2");
        expect_lanes<V>(td, {a[3], b[3], c[3], d[3]}, "column 3");

        // Widening a float to double is exact, while narrowing rounds, so store_float has to round
        // as static_cast<float> does.
        std::array<float, 4> f, back;
        for (std::size_t l = 0; l < 4; ++l) f[l] = static_cast<float>(a[l]);
        expect_lanes<V>(V::load_float(f.data()), {f[0], f[1], f[2], f[3]}, "from float");
        V::store_float(back.data(), va);
        for (std::size_t l = 0; l < 4; ++l) EXPECT_EQ(back[l], static_cast<float>(a[l])) << "to float lane " << l;
    }
    const double inf = std::numeric_limits<double>::infinity();
    // The first case holds large but finite values and must not be flagged. The others put one
    // infinity or NaN in lane 1, 0 and 3 in turn, so a test that skips one of those lanes is
    // caught.
    const Four cases[] = {
        {1.0, -2.0, 0.0, 1e308}, {1.0, inf, 0.0, 1.0}, {std::nan(""), 1.0, 1.0, 1.0}, {1.0, 1.0, 1.0, -inf}};
    const bool expected[] = {false, true, true, true};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The mask starts empty and collects lanes through |=, so case 0 also shows that an empty
        // mask stays empty.
        typename V::Mask bad{};
        bad |= V::non_finite(V::load(cases[i].data()));
        EXPECT_EQ(V::any(bad), expected[i]) << "case " << i;
    }
}

}  // namespace

// Naming the type directly runs this check even on a machine where the canceller itself would pick
// Wide.
TEST(EchoSimd, PairRoundsEveryLaneAsScalarCode) { check_vector_type<simd::Pair>(); }

TEST(EchoSimd, WideRoundsEveryLaneAsScalarCode) { check_vector_type<simd::Wide>(); }
