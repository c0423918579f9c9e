/*
 * Feeds small JSON texts to `exactInteger` and compares the answers with exact optionals. The
 * token's form decides along with its value: 5 yields 5, while 5.0 and 5e0 yield nothing although
 * they equal 5. Booleans, strings and containers are not converted or searched.
 */
#include "norvalis/app/support/strict_json_number.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "json_coding_test_support.hpp"

namespace norvalis::app::support {
namespace strict_json_number_tests {

TEST(StrictJSONNumber, OnlyIntegerTokensWithinSigned64BitsAreIntegers) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {"5", 5},
        {"-1", -1},
        {"0", 0},
        {"-0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},   // held unsigned by the parse, beyond int64
        {"18446744073709551616", std::nullopt},  // beyond 64 bits: a double
        {"5.0", std::nullopt},
        {"5e0", std::nullopt},
        {"5E2", std::nullopt},
        {"true", std::nullopt},
        {"false", std::nullopt},
        {"\"5\"", std::nullopt},
        {"null", std::nullopt},
        {"[5]", std::nullopt},
        {"{\"v\":5}", std::nullopt},
    };
    for (const auto& c : cases) {
        // A failing row prints its JSON text and the remaining rows still run.
        EXPECT_EQ(strict_json_number::exactInteger(app::support::test_support::tree(c.json)), c.expected) << c.json;
    }
    // A null pointer is a missing tree, unlike the parsed `null` above.
    EXPECT_EQ(strict_json_number::exactInteger(nullptr), std::nullopt);
}

}  // namespace strict_json_number_tests
}  // namespace norvalis::app::support
