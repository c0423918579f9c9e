/*
 * Pins the JSON form of the start request from three sides. A minimal document must survive a read
 * and a write unchanged, a table of variants settles which absent, null, empty or mistyped members
 * are accepted, and one fully described request is exchanged with the core's own type in both
 * directions. Most table rows are built by adding members to the minimal text, so a change to that
 * constant reaches nearly all of the tests.
 */
#include <gtest/gtest.h>

#include "norvalis/app/record_stream/audio_stream_start_request.hpp"
#include "norvalis/network/record_stream_documents.hpp"
#include "streaming_test_support.hpp"

namespace norvalis::app::record_stream {
namespace {

using namespace streaming_testing;
namespace core = network::record_audio_streaming_contract;
using StartRequest = VelmoraNorvalisAudioStreamStartRequest;
using ClientInfo = VelmoraNorvalisAudioStreamClientInfo;
using Kind = support::DecodingErrorKind;

// The keys stand in the order the writer emits them, because a test below compares this text byte
// for byte.
constexpr std::string_view kMinimalStart =
    R"({"schema_version":2,"recording_epoch":"rec-1","audio_format":{"encoding":"opus","sample_rate_hz":24000,)"
    R"("channels":1,"opus":{"framing":"mop1","target_bitrate_bps":16000,"frame_duration_ms":20}}})";

// Removes the outer closing brace, appends the members after a comma and closes the object again.
// For "context":null the text then ends in 20}},"context":null}. The members must be non-empty, or
// the comma would leave invalid JSON.
std::string startWith(std::string_view members) {
    std::string text(kMinimalStart);
    text.pop_back();
    return text + "," + std::string(members) + "}";
}

TEST(StartRequestDocument, MinimalRequestReadsWithEveryOptionalEmptyAndWritesBackTheSameThreeKeys) {
    auto request = read<StartRequest>(kMinimalStart);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(*request, (StartRequest{.schemaVersion = 2,
                                      .recordingEpoch = "rec-1",
                                      .audioFormat = {"opus", 24000, 1, {"mop1", 16000, 20}}}));
    // Exact text equality also shows that an empty optional leaves no key behind, not even a null.
    EXPECT_EQ(written(*request), kMinimalStart);

    // Undeclared keys at any level are dropped.
    auto extra = read<StartRequest>(
        R"({"schema_version":2,"recording_epoch":"rec-1","x":{"deep":[1]},"audio_format":{"encoding":"opus",)"
        R"("sample_rate_hz":24000,"channels":1,"y":null,"opus":{"framing":"mop1","target_bitrate_bps":16000,)"
        R"("frame_duration_ms":20,"z":"q"}}})");
    EXPECT_EQ(extra.value(), *request);
}

// Separates absent, null, empty and mistyped members. An optional member accepts null, while a
// required one such as app_name or supported_encodings must be present and non-null, though the
// encodings array may be empty.
TEST(StartRequestDocument, PresenceTraps) {
    struct Case {
        std::string text;
        bool reads;
    };
    // Decoding checks shape and type, not meaning: the row with a rate of -8000, an empty framing,
    // a zero frame duration and a bitrate of 9007199254740993 (2^53 + 1) still reads. Integer
    // members refuse 1.5 and even 2.0, and one non-string element makes the whole encodings array
    // fail.
    const Case cases[] = {
        {startWith(R"("context":null)"), true},
        {startWith(R"("context":{})"), true},
        {startWith(R"("client_info":{"app_name":"a","app_version":"1","os":"linux","supported_encodings":[]})"), true},
        {startWith(R"("client_info":{"app_name":"a","app_version":"1","os":"linux"})"), false},
        {startWith(
             R"("client_info":{"app_name":"a","app_version":"1","app_build":null,"os":"l","supported_encodings":[]})"),
         true},
        {startWith(R"("client_info":{"app_name":null,"app_version":"1","os":"l","supported_encodings":[]})"), false},
        {startWith(R"("client_info":{"app_name":"a","app_version":"1","os":"l","supported_encodings":["opus",1]})"),
         false},
        {startWith(R"("http_replay":"true")"), false},
        {startWith(R"("http_replay":null)"), true},
        {R"({"schema_version":2,"recording_epoch":"r"})", false},
        {R"({"schema_version":2,"recording_epoch":"r","audio_format":{"encoding":"x","sample_rate_hz":1,"channels":1}})",
         false},
        {R"({"schema_version":2,"recording_epoch":"r","audio_format":{"encoding":"any text","sample_rate_hz":-8000,)"
         R"("channels":1,"opus":{"framing":"","target_bitrate_bps":9007199254740993,"frame_duration_ms":0}}})",
         true},
        {R"({"schema_version":2,"recording_epoch":"r","audio_format":{"encoding":"x","sample_rate_hz":1,)"
         R"("channels":1.5,"opus":{"framing":"","target_bitrate_bps":1,"frame_duration_ms":0}}})",
         false},
        {R"({"schema_version":2.0,"recording_epoch":"r","audio_format":{"encoding":"x","sample_rate_hz":1,)"
         R"("channels":1,"opus":{"framing":"","target_bitrate_bps":1,"frame_duration_ms":0}}})",
         false},
    };
    for (const auto& c : cases) {
        // The document text is printed on failure because the rows carry no names.
        EXPECT_EQ(read<StartRequest>(c.text).has_value(), c.reads) << c.text;
    }

    // Null reads as no context at all, whereas an empty object reads as a context whose own
    // members are all empty. The two results must stay distinct.
    EXPECT_EQ(read<StartRequest>(startWith(R"("context":null)")).value().context, std::nullopt);
    EXPECT_EQ(read<StartRequest>(startWith(R"("context":{})")).value().context,
              VelmoraNorvalisAudioStreamStartContext{});
    // An empty context is written back as {} and not dropped. Trees are compared because startWith
    // puts the context last, while the request type declares it before the audio format.
    EXPECT_EQ(tree(written(read<StartRequest>(startWith(R"("context":{})")).value())),
              tree(startWith(R"("context":{})")));

    // Three other required members are missing as well, yet the error must name the null app_name,
    // with a path that starts at client_info.
    auto nested = read<StartRequest>(startWith(R"("client_info":{"app_name":null})"));
    ASSERT_FALSE(nested.has_value());
    EXPECT_EQ(nested.error().kind, Kind::valueNotFound);
    EXPECT_EQ(nested.error().codingPath, path("client_info", "app_name"));
}

// A request the application writes is the request the core reads, and the
// other way round.
TEST(StartRequestDocument, TheCoreReadsWhatTheApplicationWritesWithEqualValues) {
    // The values are picked to exercise the writer: a title with escaped quotes and a slash,
    // optionals left empty both inside the client info and at the top level, and a false flag. The
    // false must be written out, or the core would read it as absent and the comparison would
    // fail.
    const StartRequest ours{
        .schemaVersion = 2,
        .recordingEpoch = "rec-epoch.7",
        .recordingStartedAt = "2026-12-14T07:00:00.000Z",
        .context = VelmoraNorvalisAudioStreamStartContext{"Weekly \"sync\" / review", "calendar", "linux",
                                                          VelmoraNorvalisAudioStreamCalendarOccurrenceReference{
                                                              "evt-1", "2026-12-14T07:00:00Z"}},
        .audioFormat = {"opus", 24000, 1, {"mop1", 16000, 20}},
        .clientInfo =
            ClientInfo{"Velmora Norvalis", "1.2.3", "456", "macos", std::nullopt, "x86_64", {"opus", "silence"}},
        .httpReplay = true,
        .resumeSessionID = "rsess:" + std::string(32, 'A'),
        .supportsInactivityContinuation = false,
        .continuationOfSessionID = std::nullopt,
    };
    // The same values in the core's type. Nested members are filled by position, so both
    // initializers depend on the two declarations keeping the same member order.
    const core::AudioStreamStartRequest theirs{
        .schema_version = 2,
        .recording_epoch = "rec-epoch.7",
        .recording_started_at = "2026-12-14T07:00:00.000Z",
        .context = core::AudioStreamStartContext{"Weekly \"sync\" / review", "calendar", "linux",
                                                 core::AudioStreamCalendarOccurrenceReference{"evt-1",
                                                                                              "2026-12-14T07:00:00Z"}},
        .audio_format = {"opus", 24000, 1, {"mop1", 16000, 20}},
        .client_info =
            core::AudioStreamClientInfo{
                "Velmora Norvalis", "1.2.3", "456", "macos", std::nullopt, "x86_64", {"opus", "silence"}},
        .http_replay = true,
        .resume_session_id = "rsess:" + std::string(32, 'A'),
        .supports_inactivity_continuation = false,
        .continuation_of_session_id = std::nullopt,
    };

    const std::string ourText = written(ours);
    // First direction: the application writes and the core reads.
    auto readByCore = core::read_document<core::AudioStreamStartRequest>(ourText);
    ASSERT_TRUE(readByCore.has_value()) << ourText;
    EXPECT_EQ(*readByCore, theirs);

    // Second direction: the core writes and the application reads. A refusal in either value()
    // call throws, which GoogleTest reports as a failure.
    const std::string theirText = core::document_text(theirs).value();
    EXPECT_EQ(read<StartRequest>(theirText).value(), ours);
    // Stronger than equal values: key order, escaping and the omission of empty members must agree
    // byte for byte.
    EXPECT_EQ(ourText, theirText);
}

}  // namespace
}  // namespace norvalis::app::record_stream
