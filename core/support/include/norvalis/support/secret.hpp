#pragma once

// Key material in memory: SecretBytes never reallocates, copies only when
// asked (clone), and wipes its bytes when released, reset or moved from;
// wipe() overwrites bytes in a way the compiler keeps. random_bytes draws
// from the system's cryptographic source and reports failure instead of
// returning weak bytes.
//
// SecretBytes keep their bytes on pages of their own that are left out of
// core dumps (MADV_DONTDUMP) and, while RLIMIT_MEMLOCK allows, locked in
// memory so that they are never written to swap. WipingAllocator is for the
// containers that carry a secret for a moment (a request's header fields,
// the buffer a request is written from, a decoded document): what they free
// is wiped first. wipe_crypto_heap_on_free makes the TLS library's own
// buffers (records before encryption, handshake secrets) wiped when freed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace norvalis::support {

// Overwrites the bytes with zeros in a way the compiler cannot remove.
void wipe(void* data, std::size_t size) noexcept;

// Fills the bytes from the system's cryptographic random source; false on failure.
[[nodiscard]] bool random_bytes(std::span<std::uint8_t> out) noexcept;

// A fixed-size buffer for key material. It never reallocates (no stray
// copies) and is wiped when released or moved from.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size);  // zero-filled
    static SecretBytes copy_of(std::span<const std::uint8_t> bytes);
    static SecretBytes copy_of(std::string_view bytes);

    ~SecretBytes();
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    // Deliberate copy, so that duplicating a secret is visible at the call site.
    [[nodiscard]] SecretBytes clone() const;

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
    std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
    std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }

    // Wipes and releases the bytes now.
    void reset() noexcept;

    friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept;

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// A standard allocator whose deallocate wipes the block before freeing it.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
        return true;
    }
};

// Text that is wiped wherever its storage is let go (growth included).
using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Wipes a string's whole storage (its capacity) and empties it.
void wipe(std::string& text) noexcept;

// From now on the TLS library's heap blocks are wiped when freed or moved by
// a reallocation. It must be called before the library allocates anything
// (first thing in main); false when it was too late.
bool wipe_crypto_heap_on_free() noexcept;

}  // namespace norvalis::support
