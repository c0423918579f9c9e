#include "norvalis/support/secret.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace norvalis::support {

namespace {

// The pages SecretBytes live on: mapped for them alone, left out of core
// dumps, zero in a forked child, and locked while the process's limit allows
// (past it they may be swapped out, which is still better than refusing a
// secret). Blocks up to kLargestClass bytes come in power-of-two classes
// carved from slabs that are kept for reuse, the free ones wiped and linked
// through their first bytes; a larger block has a mapping of its own.
class SecretPages {
public:
    static SecretPages& instance() {
        // Never destroyed: a secret may be released during exit.
        static SecretPages* pages = new SecretPages();
        return *pages;
    }

    std::uint8_t* allocate(std::size_t size) {
        if (size > kLargestClass) return static_cast<std::uint8_t*>(map(round_to_pages(size)));
        const std::size_t index = class_of(size);
        std::lock_guard lock(mutex_);
        if (free_[index] == nullptr) carve(index);
        FreeBlock* block = free_[index];
        free_[index] = block->next;
        block->next = nullptr;
        return reinterpret_cast<std::uint8_t*>(block);
    }

    void release(std::uint8_t* data, std::size_t size) noexcept {
        if (data == nullptr) return;
        if (size > kLargestClass) {
            wipe(data, size);
            ::munmap(data, round_to_pages(size));
            return;
        }
        const std::size_t index = class_of(size);
        wipe(data, std::size_t{kSmallestClass} << index);
        std::lock_guard lock(mutex_);
        auto* block = reinterpret_cast<FreeBlock*>(data);
        block->next = free_[index];
        free_[index] = block;
    }

private:
    struct FreeBlock {
        FreeBlock* next;
    };
    static constexpr std::size_t kSmallestClass = 32;
    static constexpr std::size_t kLargestClass = 4096;
    static constexpr std::size_t kClasses = 8;  // 32 ... 4096
    static constexpr std::size_t kSlabBytes = 64 * 1024;

    SecretPages() : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {}

    static std::size_t class_of(std::size_t size) noexcept {
        const std::size_t rounded = std::bit_ceil(std::max(size, kSmallestClass));
        return static_cast<std::size_t>(std::countr_zero(rounded) - std::countr_zero(kSmallestClass));
    }
    std::size_t round_to_pages(std::size_t size) const noexcept { return (size + page_ - 1) / page_ * page_; }

    static void* map(std::size_t bytes) {
        void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) throw std::bad_alloc();
        // The kernel refuses these only for a mapping it cannot mark at all.
        [[maybe_unused]] const int excluded = ::madvise(pages, bytes, MADV_DONTDUMP);
        assert(excluded == 0);
        ::madvise(pages, bytes, MADV_WIPEONFORK);
        ::mlock(pages, bytes);  // refused past RLIMIT_MEMLOCK
        return pages;
    }

    void carve(std::size_t index) {
        const std::size_t block = kSmallestClass << index;
        auto* slab = static_cast<std::uint8_t*>(map(kSlabBytes));
        for (std::size_t at = kSlabBytes; at >= block; at -= block) {
            auto* free = reinterpret_cast<FreeBlock*>(slab + at - block);
            free->next = free_[index];
            free_[index] = free;
        }
    }

    const std::size_t page_;
    std::mutex mutex_;
    std::array<FreeBlock*, kClasses> free_{};
};

void* crypto_malloc(std::size_t size, const char*, int) noexcept { return std::malloc(size); }

void crypto_free(void* data, const char*, int) noexcept {
    if (data == nullptr) return;
    wipe(data, ::malloc_usable_size(data));
    std::free(data);
}

// A reallocation moves the block through a fresh one, so that the old place
// is wiped like any freed block.
void* crypto_realloc(void* data, std::size_t size, const char* file, int line) noexcept {
    if (data == nullptr) return crypto_malloc(size, file, line);
    if (size == 0) {
        crypto_free(data, file, line);
        return nullptr;
    }
    void* moved = std::malloc(size);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, data, std::min(size, ::malloc_usable_size(data)));
    crypto_free(data, file, line);
    return moved;
}

}  // namespace

bool wipe_crypto_heap_on_free() noexcept {
    return CRYPTO_set_mem_functions(crypto_malloc, crypto_realloc, crypto_free) == 1;
}

void wipe(std::string& text) noexcept {
    wipe(text.data(), text.capacity());
    text.clear();
}

void wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

bool random_bytes(std::span<std::uint8_t> out) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
        if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) return false;
        done += chunk;
    }
    return true;
}

SecretBytes::SecretBytes(std::size_t size)
    : data_(size == 0 ? nullptr : SecretPages::instance().allocate(size)), size_(size) {
    if (data_ != nullptr) std::memset(data_, 0, size_);
}

SecretBytes SecretBytes::copy_of(std::span<const std::uint8_t> bytes) {
    SecretBytes out(bytes.size());
    if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

SecretBytes SecretBytes::copy_of(std::string_view bytes) {
    return copy_of(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

SecretBytes::~SecretBytes() { reset(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        reset();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SecretBytes SecretBytes::clone() const { return copy_of(span()); }

void SecretBytes::reset() noexcept {
    SecretPages::instance().release(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
    return a.size_ == b.size_ && CRYPTO_memcmp(a.data(), b.data(), a.size_) == 0;
}

}  // namespace norvalis::support
