#pragma once

// Key material in memory: SecretBytes never reallocates, copies only when
// asked (clone), and wipes its bytes when released, reset or moved from;
// wipe() overwrites bytes in a way the compiler keeps. random_bytes draws
// from the system's cryptographic source and reports failure instead of
// returning weak bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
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

    std::uint8_t* data() noexcept { return data_.get(); }
    const std::uint8_t* data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<std::uint8_t> span() noexcept { return {data_.get(), size_}; }
    std::span<const std::uint8_t> span() const noexcept { return {data_.get(), size_}; }
    std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(data_.get()), size_};
    }

    // Wipes and releases the bytes now.
    void reset() noexcept;

    friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept;

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

}  // namespace norvalis::support
