/*
 * Pins how the registry issues handles and how it behaves after a failure inside a lookup. Handles
 * count up from 1 and a removed number is not issued again, while a caller that already found an
 * object keeps it alive through shared ownership. The constructor flag decides whether a failure
 * makes later calls refuse.
 */
#include <memory>

#include <gtest/gtest.h>

#include "registry.hpp"

namespace {

using norvalis::ffi::HandleRegistry;
using norvalis::ffi::RegistryFailure;

TEST(HandleRegistry, IssuesCountingHandlesAndNeverReusesAClosedOne) {
    HandleRegistry<int> registry(true);
    EXPECT_EQ(registry.add(std::make_shared<int>(10)), 1u);
    EXPECT_EQ(registry.add(std::make_shared<int>(20)), 2u);
    EXPECT_EQ(registry.add(std::make_shared<int>(30)), 3u);

    // A call in flight keeps its object after the close.
    const auto in_flight = registry.find(2);
    ASSERT_TRUE(in_flight.has_value());
    ASSERT_TRUE(registry.remove(2).has_value());
    EXPECT_EQ(**in_flight, 20);

    EXPECT_EQ(registry.find(2).error(), RegistryFailure::Unknown);
    EXPECT_EQ(registry.remove(2).error(), RegistryFailure::Unknown);
    EXPECT_EQ(registry.find(0).error(), RegistryFailure::Unknown);
    EXPECT_EQ(registry.add(std::make_shared<int>(40)), 4u);
    EXPECT_EQ(**registry.find(3), 30);
}

struct RegistryMarkCase {
    bool refuses_when_marked;
    RegistryFailure after_mark;
};

TEST(HandleRegistry, AFailureUnderTheLockMarksIt) {
    for (const auto& c :
         {RegistryMarkCase{true, RegistryFailure::Marked}, RegistryMarkCase{false, RegistryFailure::Unknown}}) {
        HandleRegistry<int> registry(c.refuses_when_marked);
        ASSERT_EQ(registry.add(std::make_shared<int>(1)), 1u);
        // The exception from the callback must reach the caller and also leave the mark behind.
        EXPECT_THROW((void)registry.find(1, [] { throw std::runtime_error("broken invariant"); }), std::runtime_error);
        // Handle 5 was never issued, so a refusing registry must answer Marked before it looks,
        // while the other still answers Unknown.
        EXPECT_EQ(registry.find(5).error(), c.after_mark);
        EXPECT_EQ(registry.find(1).has_value(), !c.refuses_when_marked);
        EXPECT_EQ(registry.add(std::make_shared<int>(2)).has_value(), !c.refuses_when_marked);
    }
}

}  // namespace
