/*
 * Runs the SHA-512 compression function over eight independent messages at once, one per 64-bit
 * lane of AVX-512 vectors. The caller supplies the starting state, the padded blocks and the byte
 * order of the digest; the code here only advances the state. Every vector operation does the same
 * step in all lanes, so the messages must have equal block counts. sha512_lanes_available has to
 * return true before sha512_lanes is called, because the instructions may otherwise not exist on
 * the processor.
 */
#include "sha512_lanes.hpp"

#include <immintrin.h>

namespace norvalis::cipher::detail {
namespace {

// The round constants of FIPS 180-4, section 4.2.3.
constexpr std::uint64_t kRound[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

// vpternlogq truth tables: a ^ b ^ c, a ? b : c (Ch), majority (Maj).
constexpr int kXor3 = 0x96;
// The three input bits, first operand highest, select a bit of the constant. For a=1, b=0, c=1
// that is bit 5 of 0xca, which is 0, the value of b.
constexpr int kChoose = 0xca;
// Bits 3, 5, 6 and 7 are set: the indices with at least two one bits.
constexpr int kMajority = 0xe8;
constexpr __mmask8 kAllLanes = 0xff;

// The masked forms of these intrinsics start from zeros; the plain ones start
// from an undefined vector, which GCC 12 warns about.
#define NORVALIS_AVX512 __attribute__((target("avx512f,avx512bw"), always_inline)) inline

// Σ (three rotations) and σ (two rotations and a shift) of FIPS 180-4.
template <int A, int B, int C>
NORVALIS_AVX512 __m512i big_sigma(__m512i x) {
    // The rotation counts are template parameters because the instruction takes them as
    // immediates.
    return _mm512_ternarylogic_epi64(_mm512_maskz_ror_epi64(kAllLanes, x, A), _mm512_maskz_ror_epi64(kAllLanes, x, B),
                                     _mm512_maskz_ror_epi64(kAllLanes, x, C), kXor3);
}

template <int A, int B, int Shift>
NORVALIS_AVX512 __m512i small_sigma(__m512i x) {
    // The third term shifts instead of rotating, so zeros enter from the top.
    return _mm512_ternarylogic_epi64(_mm512_maskz_ror_epi64(kAllLanes, x, A), _mm512_maskz_ror_epi64(kAllLanes, x, B),
                                     _mm512_maskz_srli_epi64(kAllLanes, x, Shift), kXor3);
}

#undef NORVALIS_AVX512

}  // namespace

bool sha512_lanes_available() noexcept {
    // Both are needed: the byte shuffle belongs to AVX512BW, the other vector operations to
    // AVX512F.
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

// The target attribute enables these instructions for this function alone, so the file can be
// built for older processors. Each lane must have blocks * 128 readable bytes, at any alignment;
// zero blocks leave the state unchanged.
__attribute__((target("avx512f,avx512bw"))) void sha512_lanes(Sha512LaneState& state,
                                                              const std::uint8_t* const (&lanes)[kSha512Lanes],
                                                              std::size_t blocks) noexcept {
    // Each 64-bit word of the message is big-endian.
    const __m512i swap = _mm512_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                                         15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6,
                                         7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    const __m512i step = _mm512_set1_epi64(8);
    const __m512i zero = _mm512_setzero_si512();
    // Treats the eight pointers as 64-bit integers, so that all addresses can be advanced by one
    // addition.
    __m512i at = _mm512_loadu_si512(static_cast<const void*>(lanes));
    __m512i chain[8];
    // Row w holds word w of all eight lanes, exactly one vector, so no transposing is needed.
    for (int w = 0; w < 8; ++w) chain[w] = _mm512_loadu_si512(state[w]);
    for (std::size_t block = 0; block < blocks; ++block) {
        __m512i schedule[16];
#pragma GCC unroll 16
        // The gather uses a null base and scale 1, so each lane of `at` is itself the address.
        // Sixteen steps of 8 bytes move it 128 bytes, to the start of the next block.
        for (int t = 0; t < 16; ++t) {
            // Word t of every lane's block, gathered from the eight addresses.
            const __m512i word =
                _mm512_mask_i64gather_epi64(zero, kAllLanes, at, static_cast<const long long*>(nullptr), 1);
            // Reverses the bytes within each word: message bytes 01 02 up to 08, loaded
            // little-endian, become 0x0102030405060708.
            schedule[t] = _mm512_shuffle_epi8(word, swap);
            at = _mm512_add_epi64(at, step);
        }
        __m512i a = chain[0], b = chain[1], c = chain[2], d = chain[3];
        __m512i e = chain[4], f = chain[5], g = chain[6], h = chain[7];
#pragma GCC unroll 80
        for (int t = 0; t < 80; ++t) {
            __m512i word;
            if (t < 16) {
                word = schedule[t];
            } else {
                // The schedule is a ring of the last 16 words. At t = 16 this reads words 14, 1, 9
                // and 0, then stores word 16 over word 0, which no later round needs.
                const __m512i w2 = schedule[(t - 2) & 15];
                const __m512i w15 = schedule[(t - 15) & 15];
                word = _mm512_add_epi64(_mm512_add_epi64(small_sigma<19, 61, 6>(w2), schedule[(t - 7) & 15]),
                                        _mm512_add_epi64(small_sigma<1, 8, 7>(w15), schedule[t & 15]));
                schedule[t & 15] = word;
            }
            const __m512i t1 = _mm512_add_epi64(
                _mm512_add_epi64(h, big_sigma<14, 18, 41>(e)),
                _mm512_add_epi64(_mm512_ternarylogic_epi64(e, f, g, kChoose),
                                 _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(kRound[t])), word)));
            const __m512i t2 =
                _mm512_add_epi64(big_sigma<28, 34, 39>(a), _mm512_ternarylogic_epi64(a, b, c, kMajority));
            // The order matters: each variable is copied on before it is overwritten, e takes the
            // old d, and t1 and t2 were computed from the old values.
            h = g;
            g = f;
            f = e;
            e = _mm512_add_epi64(d, t1);
            d = c;
            c = b;
            b = a;
            a = _mm512_add_epi64(t1, t2);
        }
        // Adding the block's input state back is part of SHA-512, and the sum is the input of the
        // next block.
        chain[0] = _mm512_add_epi64(chain[0], a);
        chain[1] = _mm512_add_epi64(chain[1], b);
        chain[2] = _mm512_add_epi64(chain[2], c);
        chain[3] = _mm512_add_epi64(chain[3], d);
        chain[4] = _mm512_add_epi64(chain[4], e);
        chain[5] = _mm512_add_epi64(chain[5], f);
        chain[6] = _mm512_add_epi64(chain[6], g);
        chain[7] = _mm512_add_epi64(chain[7], h);
    }
    // Written back in the same layout, so a later call can continue the messages, as mac_lanes
    // does with its whole blocks and then the tail.
    for (int w = 0; w < 8; ++w) _mm512_storeu_si512(state[w], chain[w]);
}

}  // namespace norvalis::cipher::detail
