/*
 * Checks the choice between streaming and legacy upload in two ways. The first test calls
 * chooseRoute on every combination of the listed kinds and both flags. The second starts from JSON
 * text, decodes an observation, routes it and encodes the result, so it also pins the words and
 * key names used in documents.
 */
#include <gtest/gtest.h>

#include "norvalis/app/record_stream/audio_streaming_route_policy.hpp"
#include "streaming_test_support.hpp"

namespace norvalis::app::record_stream {

using support::encodeJSON;
using support::rawValue;

namespace {

using namespace streaming_testing;
using ValueKind = VelmoraNorvalisAudioStreamingRolloutValueKind;
using Route = VelmoraNorvalisAudioStreamingDeliveryRoute;
using Observation = VelmoraNorvalisAudioStreamingRolloutObservation;
namespace policy = velmora_norvalis_audio_streaming_route_policy;

TEST(DeliveryRoutePolicy, StreamsOnlyForALiteralTrueFromCurrentValuesOfTheSignedInScope) {
    // Eight kinds times two flags times two flags gives 32 observations, and just one of them may
    // stream: boolean_true, current and matching.
    for (ValueKind kind : {ValueKind::booleanTrue, ValueKind::booleanFalse, ValueKind::missing, ValueKind::null,
                           ValueKind::string, ValueKind::number, ValueKind::object, ValueKind::array}) {
        for (bool current : {false, true}) {
            for (bool matches : {false, true}) {
                const Route expected =
                    kind == ValueKind::booleanTrue && current && matches ? Route::audioStreaming : Route::legacyUpload;
                EXPECT_EQ(policy::chooseRoute({kind, current, matches}), expected)
                    << rawValue(kind) << " " << current << " " << matches;
            }
        }
    }
}

TEST(DeliveryRoutePolicy, ObservationReadsAndRoutesWriteAsTheirExactWords) {
    // The undeclared "x" must not stop the read, and the write below must leave it out.
    auto observation = read<Observation>(
        R"({"value_kind":"boolean_true","statsig_authority_current":true,"account_scope_matches":true,"x":0})");
    ASSERT_TRUE(observation.has_value());
    EXPECT_EQ(support::encodeToText(encodeJSON(policy::chooseRoute(*observation))), R"("audio_streaming")");
    EXPECT_EQ(support::encodeToText(encodeJSON(*observation)),
              R"({"value_kind":"boolean_true","statsig_authority_current":true,"account_scope_matches":true})");

    // Both flags are true here, so the string kind alone forces the legacy route.
    auto legacy =
        read<Observation>(R"({"value_kind":"string","statsig_authority_current":true,"account_scope_matches":true})");
    EXPECT_EQ(support::encodeToText(encodeJSON(policy::chooseRoute(legacy.value()))), R"("legacy_upload")");
    EXPECT_EQ(read<Route>(R"("audio_streaming")").value(), Route::audioStreaming);

    // In order: a word in the wrong case, an unknown word, a string where a boolean belongs, and a
    // missing key. Each must fail to decode instead of falling back to a default.
    for (std::string_view refused :
         {R"({"value_kind":"BOOLEAN_TRUE","statsig_authority_current":true,"account_scope_matches":true})",
          R"({"value_kind":"true","statsig_authority_current":true,"account_scope_matches":true})",
          R"({"value_kind":"boolean_true","statsig_authority_current":"true","account_scope_matches":true})",
          R"({"value_kind":"boolean_true","statsig_authority_current":true})"}) {
        EXPECT_FALSE(read<Observation>(refused).has_value()) << refused;
    }
    EXPECT_FALSE(read<Route>(R"("Audio_Streaming")").has_value());
}

}  // namespace
}  // namespace norvalis::app::record_stream
