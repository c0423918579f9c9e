// Where SecretBytes keep their bytes: on pages the process has marked as not
// to be dumped (the kernel's smaps shows the "dd" flag), whatever the size,
// and reused only after they are wiped.

#include "norvalis/support/secret.hpp"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using norvalis::support::SecretBytes;

// The VmFlags of the mapping that holds `address`, from /proc/self/smaps.
std::string flags_of(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        if (dash != std::string::npos && space != std::string::npos && dash < space &&
            line.find_first_not_of("0123456789abcdef") == dash) {
            const auto start = std::stoull(line.substr(0, dash), nullptr, 16);
            const auto end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
            inside = at >= start && at < end;
        } else if (inside && line.starts_with("VmFlags:")) {
            return line + " ";
        }
    }
    return {};
}

TEST(SecretBytes, LiveOnPagesLeftOutOfDumpsAtEverySize) {
    // Both sides of the largest size class, and a block of several pages.
    for (const std::size_t size :
         {std::size_t{1}, std::size_t{32}, std::size_t{33}, std::size_t{4096}, std::size_t{4097}, std::size_t{65536}}) {
        SecretBytes secret(size);
        ASSERT_EQ(secret.size(), size);
        EXPECT_NE(flags_of(secret.data()).find(" dd "), std::string::npos) << size;
        EXPECT_NE(flags_of(secret.data() + size - 1).find(" dd "), std::string::npos) << size;
        for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(secret.data()[i], 0) << size << " at " << i;
    }
}

TEST(SecretBytes, AReleasedBlockIsWipedBeforeItIsHandedOutAgain) {
    const std::string text(100, 's');
    const std::uint8_t* first = nullptr;
    {
        auto secret = SecretBytes::copy_of(text);
        first = secret.data();
    }
    // The same class hands the block back out, zero-filled.
    std::vector<SecretBytes> again;
    bool reused = false;
    for (int i = 0; i < 64 && !reused; ++i) {
        again.emplace_back(100);
        reused = again.back().data() == first;
        for (std::size_t b = 0; b < 100; ++b) ASSERT_EQ(again.back().data()[b], 0);
    }
    EXPECT_TRUE(reused);
}

TEST(SecretBytes, AMoveLeavesTheSourceEmptyAndTheBytesInPlace) {
    auto secret = SecretBytes::copy_of(std::string_view("key bytes"));
    const std::uint8_t* where = secret.data();
    SecretBytes moved = std::move(secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(moved.data(), where);
    EXPECT_EQ(moved.view(), "key bytes");
    EXPECT_EQ(moved.clone(), moved);
}

}  // namespace
