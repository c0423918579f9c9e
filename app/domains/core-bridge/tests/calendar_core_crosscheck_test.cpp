// The reminder documents against the core's own planner: the core reads what
// the application writes, and the application reads what the core answers.

#include <gtest/gtest.h>

#include "calendar_planner_documents.hpp"
#include "calendar_planner_fixtures.hpp"
#include "norvalis/calendar/planner.hpp"

namespace norvalis::app::core_bridge {
namespace {

// The application encodes a request, the core reads and plans it, and the core's plan text goes
// back through the application's decoder. A key or value form that only one side knows therefore
// fails here.
TEST(CalendarCoreCrosscheck, TheCorePlansWhatTheApplicationWritesAndTheAnswerReadsBack) {
    namespace docs = calendar_planner_documents;
    const auto request = planner_fixtures::reminderExample();
    const std::string written = docs::writeDocument(docs::encodeReminderPlanRequest(request));

    auto coreRequest = calendar::plan::read_reminder_plan_request(written);
    ASSERT_TRUE(coreRequest.has_value());
    ASSERT_EQ(coreRequest->sources.size(), 1u);
    // The example sets no occurrence id and an end time, so one field shows that absence survives
    // the crossing and the other that a 13-digit time keeps every digit.
    const auto& observation = coreRequest->sources[0].observations.at(0);
    EXPECT_EQ(observation.provider_occurrence_id, std::nullopt);
    EXPECT_EQ(observation.end_time_ms, 1700002400000);
    EXPECT_EQ(coreRequest->sources[0].generation, 1u);

    auto coreResult = calendar::plan::build_plan(*coreRequest, {});
    ASSERT_TRUE(coreResult.has_value());
    const std::string plan = calendar::plan::write_reminder_plan_result(*coreResult).value();
    // The core's writer yields the bare plan, while the decoder reads a whole answer, so the
    // envelope is built around it as text and the plan's bytes stay as the core wrote them.
    const std::string answer = R"({"protocol_version":1,"response":{"kind":")" +
                               std::string(docs::reminderPlanWithAuthorityKind) + R"(","plan":)" + plan + "}}";

    // The original request goes in too, because the decoder checks an answer against what was
    // asked.
    auto result = docs::decodeReminderPlanResponse(answer, request, docs::reminderPlanWithAuthorityKind);
    ASSERT_TRUE(result.has_value()) << result.error().description;
    ASSERT_EQ(result->scheduled.size(), 1u);
    const auto& s = result->scheduled[0];
    // Both digests are pinned as literals, so a change in how either is derived shows up even if
    // the two sides change together.
    EXPECT_EQ(s.decisionID, "f3b5c629fd388cfe89e3892fe2c93ebb5062d6ed0f4c31ec8e26049b63f3342c");
    EXPECT_EQ(s.joinURLDigest, "11fa3570f75ffffa6964785ae7f90431e588c154758b8fd45d6922a0937e6314");
    EXPECT_EQ(s.joinURLDigest, docs::joinURLDigest("https://zoom.us/j/123456789?pwd=abc"));
    // The start less the lead time: 1700000600000 - 300000 = 1700000300000.
    EXPECT_EQ(result->nextWakeAtMs, 1700000300000);
}

}  // namespace
}  // namespace norvalis::app::core_bridge
