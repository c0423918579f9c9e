/*
 * Checks the 20-digit text form of unsigned 64-bit keys both ways: formatting by exact text,
 * parsing by value or by exact error.
 */
#include "u64_key.hpp"

#include <gtest/gtest.h>

namespace {

using norvalis::store::StoreError;

// Twenty is the digit count of UINT64_MAX, so with zero padding the text order of keys equals
// their numeric order.
TEST(U64Key, FormatsTwentyZeroPaddedDigits) {
    EXPECT_EQ(norvalis::store::format_u64_key(0), "00000000000000000000");
    EXPECT_EQ(norvalis::store::format_u64_key(42), "00000000000000000042");
    EXPECT_EQ(norvalis::store::format_u64_key(UINT64_MAX), "18446744073709551615");
}

TEST(U64Key, ParsesOnlyTheCanonicalFormAndNamesTheCallersRecord) {
    constexpr const char* kNotCanonical = "invalid canonical u64 key";
    constexpr const char* kTooLarge = "invalid u64 key: number too large to fit in target type";
    struct Case {
        std::string text;
        std::optional<std::uint64_t> value;
        // Stays null for accepted texts; only the failure branch reads it.
        const char* reason = nullptr;
    };
    // Twenty digits one above UINT64_MAX give the range error, while 21 digits give the form error
    // although that number is too large as well. The embedded NUL needs the explicit length 20, or
    // the string would end after 19 digits.
    const Case cases[] = {
        {"00000000000000000000", 0},
        {"00000000000000000042", 42},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt, kTooLarge},
        {"99999999999999999999", std::nullopt, kTooLarge},
        {"42", std::nullopt, kNotCanonical},
        {"", std::nullopt, kNotCanonical},
        {" 0000000000000000042", std::nullopt, kNotCanonical},
        {"+0000000000000000042", std::nullopt, kNotCanonical},
        {"-0000000000000000042", std::nullopt, kNotCanonical},
        {"000000000000000000042", std::nullopt, kNotCanonical},
        {"184467440737095516150", std::nullopt, kNotCanonical},
        {"0000000000000000004a", std::nullopt, kNotCanonical},
        {std::string("0000000000000000004\0", 20), std::nullopt, kNotCanonical},
        {"0000000000000000004\xd9", std::nullopt, kNotCanonical},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = norvalis::store::parse_u64_key("atomic start commit", c.text);
        if (c.value) {
            // Must stop the test here, since dereferencing a result without a value is undefined.
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            EXPECT_EQ(*parsed, *c.value);
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error(), StoreError::corrupt_state("atomic start commit", c.reason));
        }
    }
}

}  // namespace
