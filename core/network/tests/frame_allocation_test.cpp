// The encoder allocates the frame and nothing else. This file replaces the
// global allocation functions and OpenSSL's allocator for the whole test
// program, so that both kinds of allocation made on the test's thread count.

#include <cstdlib>
#include <new>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "norvalis/network/record_stream_frame.hpp"

namespace {

thread_local bool counting = false;
thread_local long allocations = 0;

void* counted_malloc(std::size_t size) {
    if (counting) ++allocations;
    return std::malloc(size);
}

void* crypto_malloc(std::size_t size, const char*, int) { return counted_malloc(size); }
void* crypto_realloc(void* p, std::size_t size, const char*, int) {
    if (counting) ++allocations;
    return std::realloc(p, size);
}
// Out of line, so that the compiler does not pair frees with the replaced operator new.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }

void crypto_free(void* p, const char*, int) { release(p); }

// Before anything in the program has asked OpenSSL for memory, the network
// library's own early initialisation included.
bool crypto_hooked = false;
[[gnu::constructor(101)]] void hook_crypto_allocator() {
    crypto_hooked = CRYPTO_set_mem_functions(crypto_malloc, crypto_realloc, crypto_free) == 1;
}

}  // namespace

void* operator new(std::size_t size) {
    void* p = counted_malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
// The nothrow forms too (std::stable_sort's buffer uses them), so that every
// allocation is paired with the replaced delete.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size == 0 ? 1 : size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

namespace contract = norvalis::network::record_audio_streaming_contract;

long allocations_of(const auto& fn) {
    allocations = 0;
    counting = true;
    fn();
    counting = false;
    return allocations;
}

TEST(FrameEncoderAllocations, OneBufferPerFrameAndNoneForARefusal) {
    ASSERT_TRUE(crypto_hooked);
    contract::AudioChunk opus{
        .payload = std::vector<std::uint8_t>(1200, 7), .sample_count = 960, .generation = 1, .lane = 1, .encoding = 2};
    contract::AudioChunk silence = norvalis::network::record_stream::silence_chunk(2, 480, 1);
    for (const contract::AudioChunk* chunk : {&opus, &silence}) {
        std::size_t size = 0;
        EXPECT_EQ(allocations_of([&] {
                      auto frame = contract::encode_frame_v2("ep-1", *chunk, 5, 0);
                      size = frame ? frame->size() : 0;
                  }),
                  1);
        EXPECT_EQ(size, 108 + chunk->payload.size());
    }
    contract::AudioChunk empty_opus = opus;
    empty_opus.payload.clear();
    EXPECT_EQ(allocations_of([&] { (void)contract::encode_frame_v2("ep-1", empty_opus, 5, 0); }), 0);
}

}  // namespace
