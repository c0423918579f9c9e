/*
 * Checks that an error of any listed case hands out its message as the description and leaves the
 * other texts absent.
 */
#include "norvalis/app/support/norvalis_error.hpp"

#include <iterator>

#include <gtest/gtest.h>

namespace norvalis::app::support {
namespace {

TEST(NorvalisErrorType, DescriptionIsTheMessageOfEveryCase) {
    const NorvalisError errors[] = {
        {NorvalisError::preconditionFailed{"a"}},
        {NorvalisError::persistenceFailed{"b"}},
        {NorvalisError::notFound{"c"}},
        {NorvalisError::invalidState{"M"}},
        {NorvalisError::network{"e"}},
        {NorvalisError::unsupported{"f"}},
    };
    // Same order as the errors above, as the loop pairs them by index.
    const char* messages[] = {"a", "b", "c", "M", "e", "f"};
    for (std::size_t i = 0; i < std::size(errors); ++i) {
        EXPECT_EQ(errors[i].errorDescription(), messages[i]);
        EXPECT_EQ(errors[i].failureReason(), std::nullopt);
        EXPECT_EQ(errors[i].recoverySuggestion(), std::nullopt);
        EXPECT_EQ(errors[i].helpAnchor(), std::nullopt);
    }
    // The message "a" is equal on both sides, so the case itself must take part in the comparison.
    EXPECT_NE(errors[0], (NorvalisError{NorvalisError::unsupported{"a"}}));
}

}  // namespace
}  // namespace norvalis::app::support
