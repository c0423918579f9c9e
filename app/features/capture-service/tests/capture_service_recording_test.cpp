// The recording start end to end: the consent countdown against the real
// core, the core's "start" and "activity_reset", the isolated deterministic
// engine whose PCM reaches the core on both lanes, the stop, and what follows
// a refused start, the fast test profile, a route change of a running
// recording, a lid that closes and a cancellation after the recording began.

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "capture_documents.hpp"
#include "consent_start_peers.hpp"
#include "fake_capture_audio_route_monitoring.hpp"
#include "norvalis/app/capture_service/capture_consent_controls.hpp"
#include "norvalis/app/capture_service/capture_recording_controls.hpp"
#include "norvalis/app/fakes/fake_display_configuration.hpp"
#include "norvalis/app/fakes/fake_lid_state_source.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::capture_service {
namespace {

using capture_service::peers::ConsentPeers;
using capture_service::peers::ConsentPeersOptions;
using capture_service::peers::CoreTap;
using capture_service::peers::describeConsentError;

// The class ranges hold a-f only, so an identifier with uppercase hex digits fails the match.
// Version and variant digits are not checked, just the grouping.
const std::regex kLowercaseUUID("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");

// Recomputes the public identifier with its own SHA-256, so the stop test does not lean on the
// service's mapping. The hashed text is "recording:" followed by the whole internal identifier;
// for "recording-<uuid>" that is "recording:recording-<uuid>". The result is "recording-" plus 64
// hex digits.
std::string expectedPublicID(const std::string& recordingID) {
    const std::string text = "recording:" + recordingID;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        // The high half of the byte goes first and both halves are always written, so 0x0A becomes
        // "0a" and the digest keeps its full length.
        hex += digits[byte >> 4];
        hex += digits[byte & 0xF];
    }
    return "recording-" + hex;
}

// A name that is not found gives operations.size(), and so does a search that begins there.
// Searches can therefore be chained: with four operations and no "start", indexOf returns 4, and a
// following search from 4 returns 4 as well. Callers must compare the result with size() before
// they use it as an index.
std::size_t indexOf(const std::vector<std::string>& operations, const std::string& name, std::size_t from = 0) {
    for (std::size_t i = from; i < operations.size(); ++i) {
        if (operations[i] == name) return i;
    }
    return operations.size();
}

// The request builder is called directly with a fixed identifier and instant, so the whole
// document can be compared; no service or core takes part here.
TEST(CaptureRecordingStart, TheStartRequestCarriesWhatTheRequestNames) {
    const std::string uuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    capture_state::CaptureStartContext calendar;
    calendar.title = "Planning";
    calendar.expectedCalendarScopeFingerprint = "v1:scope";
    calendar.calendarOccurrence = capture_state::NorvalisCalendarOccurrenceReference{"event-7", "2026-12-15T10:00:00Z"};
    // The extra member holds just the keys a case adds to the common request.
    struct Case {
        std::string name;
        capture_state::CaptureStartContext context;
        nlohmann::json extra;
    };
    const std::vector<Case> cases = {
        {"nothing optional", {}, nlohmann::json::object()},
        {"title, scope and calendar occurrence",
         calendar,
         {{"title", "Planning"},
          {"expected_calendar_scope_fingerprint", "v1:scope"},
          {"calendar_event_id", "event-7"},
          {"calendar_occurrence_start", "2026-12-15T10:00:00Z"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The recording identifier, epoch and journal name all come from the one uuid. The instant
        // is passed twice, as text and as milliseconds, and both forms denote the same moment, as
        // the timestamp check below the loop confirms.
        nlohmann::json expected = {{"operation", "start"},
                                   {"recording_id", "recording-" + uuid},
                                   {"recording_epoch", uuid},
                                   {"journal_name", "recording-" + uuid + ".mfrm"},
                                   {"recording_started_at", "2026-12-15T09:15:02.123Z"},
                                   {"device_platform", "macos"},
                                   {"now_ms", 1797326102123ull}};
        // For the first case this adds nothing, so the equality below also proves that an absent
        // optional leaves no key at all, not even a null one.
        expected.update(c.extra);
        const auto document =
            capture_service::startRequestDocument(c.context, uuid, "2026-12-15T09:15:02.123Z", 1797326102123ull);
        // Dumping and parsing again compares what the serialized text says, independent of key
        // order. An unexpected additional key fails the comparison too.
        EXPECT_EQ(nlohmann::json::parse(document.dump()), expected);
    }
    // The instant's text: UTC, three decimals, "Z"; before 1970 too.
    using std::chrono::milliseconds;
    using std::chrono::system_clock;
    EXPECT_EQ(capture_service::captureTimestampText(system_clock::time_point(milliseconds(1797326102123))),
              "2026-12-15T09:15:02.123Z");
    // One millisecond before the epoch must round down to second -1 with 999 ms left over (-1 = -1
    // * 1000 + 999). Division that truncates towards zero would give second 0 and a negative
    // fraction.
    EXPECT_EQ(capture_service::captureTimestampText(system_clock::time_point(milliseconds(-1))),
              "1969-12-31T23:59:59.999Z");
    // The millisecond count is unsigned, so an instant before 1970 is clamped to 0. A plain
    // conversion of -5 would wrap to an enormous value.
    EXPECT_EQ(capture_service::wallClockMilliseconds(system_clock::time_point(milliseconds(-5))), 0u);
    // Fresh identifiers every time, in the lowercase 8-4-4-4-12 form.
    const std::string a = capture_service::makeCaptureUUID();
    EXPECT_TRUE(std::regex_match(a, kLowercaseUUID)) << a;
    EXPECT_NE(a, capture_service::makeCaptureUUID());
}

// Runs the session check, the stop instant and the stop itself on a service that never started a
// recording.
TEST(CaptureRecordingStart, TheSessionCheckAndTheStopInstantWithoutARecording) {
    capture_service::peers::CaptureServiceCorePeers peers;
    auto service = peers.service();
    // An empty optional means the caller names no session, which passes even while nothing is
    // recorded. A named session has to match, and without a recording there is nothing it could
    // match.
    const auto check = [&](std::optional<std::string> expected) {
        return peers.on(service->isolated(
            onFace(&CaptureService::recording, &CaptureRecordingControls::validateSession), std::move(expected)));
    };
    EXPECT_TRUE(check(std::nullopt));
    const auto changed = check("session_0123456789abcdef0123456789abcdef");
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), "Recording session changed");
    // Each call asks the service anew, so equal answers show that the first instant is kept and
    // not taken from the clock again.
    const auto stopInstant = [&] {
        return peers.on(service->isolated([](CaptureService& s) { return s.parts().recording.stopOccurredAtMs(); }));
    };
    const auto first = stopInstant();
    // Once the wall clock is past that millisecond, a second reading of the
    // clock would answer another instant.
    const auto wallMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // Without this wait both readings could fall into the same millisecond and agree by chance.
    // The 60 seconds are an upper bound; polling every millisecond normally ends it almost at
    // once.
    ASSERT_TRUE(norvalis::support::testing::eventually([&] { return wallMs() > first + 1; }, std::chrono::seconds(60),
                                                       std::chrono::milliseconds(1)));
    EXPECT_EQ(stopInstant(), first);
    // No session is named, so the session check passes and the refusal comes from the missing
    // recording itself, with its own message.
    const auto stopped = peers.on(service->isolated(
        onFace(&CaptureService::recording, &CaptureRecordingControls::stopRecording), std::optional<std::string>()));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "There is no active recording");
}

// Follows one recording from countdown to stop. The requests seen by the tap are checked first,
// then the state the service reports, then the audio chunks, and last the stop.
TEST(CaptureRecordingStart, AConsentedStartRecordsBothLanesIntoTheCoreAndStops) {
    ConsentPeers p;
    // Only what the start sends.
    CoreTap::reset();
    const auto outcome = p.start(capture_state::CaptureStartContext{}, false, true, 5);
    ASSERT_TRUE(outcome) << describeConsentError(outcome.error());

    // The countdown: begun for 5 s, presented once for attempt 1, ready 5 s
    // after that presentation.
    const auto operations = CoreTap::operations();
    // Guards the front() below, which is undefined on an empty vector.
    ASSERT_FALSE(operations.empty());
    EXPECT_EQ(operations.front(), "consent_countdown:begin");
    // This lookup takes the bare operation name and returns countdown requests of all kinds in
    // order, whereas the operations list appends the kind, as in "consent_countdown:begin".
    const auto begins = CoreTap::requestsOf("consent_countdown");
    EXPECT_EQ(begins.front()["request"]["kind"], "begin");
    EXPECT_EQ(begins.front()["request"]["seconds"], 5);
    std::vector<nlohmann::json> presented;
    for (const auto& r : begins) {
        if (r["request"]["kind"] == "presented") presented.push_back(r["request"]);
    }
    ASSERT_EQ(presented.size(), 1u);
    EXPECT_EQ(presented[0]["attempt_id"], 1);
    // The script's clock counts milliseconds and is not the wall clock, so the end of the
    // countdown can be checked exactly: 1000 at the presentation plus 5 * 1000 gives 6000.
    EXPECT_EQ(p.script->now(), 1000u + 5000u);

    // Then "start", "activity_reset" and, last, the end of the attempt.
    const std::size_t start = indexOf(operations, "start");
    // Each search begins where the previous one ended, so a reset sent before the start would not
    // be found. A missing step yields size() here and in the searches after it, which the
    // assertions below catch.
    const std::size_t reset = indexOf(operations, "activity_reset", start);
    const std::size_t cancel = indexOf(operations, "consent_countdown:cancel", reset);
    ASSERT_LT(start, operations.size());
    ASSERT_LT(reset, operations.size());
    ASSERT_LT(cancel, operations.size());
    // The search for the cancel began after the reset and would overlook an earlier one. Ending
    // the attempt before "start" is sent would withdraw the consent the start rests on.
    for (std::size_t i = 0; i < start; ++i) EXPECT_NE(operations[i], "consent_countdown:cancel") << i;

    const auto startRequest = CoreTap::requestsOf("start").at(0);
    // The uuid is generated during the start, so the test reads it from the epoch and derives the
    // other expected names from it.
    const std::string uuid = startRequest.at("recording_epoch").get<std::string>();
    EXPECT_TRUE(std::regex_match(uuid, kLowercaseUUID)) << uuid;
    const std::string recordingID = "recording-" + uuid;
    EXPECT_EQ(startRequest["recording_id"], recordingID);
    EXPECT_EQ(startRequest["journal_name"], recordingID + ".mfrm");
    // The start time comes from the real clock, so its form is checked and not its value.
    EXPECT_TRUE(std::regex_match(startRequest["recording_started_at"].get<std::string>(),
                                 std::regex(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$)")))
        << startRequest["recording_started_at"];
    EXPECT_EQ(startRequest["device_platform"], "macos");
    EXPECT_TRUE(startRequest["now_ms"].is_number_unsigned());
    EXPECT_FALSE(startRequest.contains("title"));
    EXPECT_EQ(CoreTap::statusesOf("start"), std::vector<std::uint32_t>{0});

    const auto resetRequest = CoreTap::requestsOf("activity_reset").at(0);
    // The whole object is compared, so an additional key would fail. Generation 1 is the first
    // capture generation of this service, and the plan names both sources.
    EXPECT_EQ(resetRequest, (nlohmann::json{{"operation", "activity_reset"},
                                            {"recording_id", recordingID},
                                            {"generation", 1},
                                            {"audio_capture_plan", {{"microphone", true}, {"systemAudio", true}}}}));
    EXPECT_EQ(CoreTap::statusesOf("activity_reset"), std::vector<std::uint32_t>{0});
    EXPECT_EQ(begins.back()["request"]["kind"], "cancel");
    EXPECT_EQ(begins.back()["request"]["attempt_id"], 1);

    EXPECT_EQ(outcome->status, recording_contract::RecordingNativeStatus::recording);
    // Session, meeting and recording identifiers share one uuid and differ in their prefix; other
    // tests here rely on this to get from the session to the recording.
    EXPECT_EQ(outcome->sessionID, "session-" + uuid);
    EXPECT_EQ(outcome->meetingID, "meeting-" + uuid);
    EXPECT_EQ(outcome->message, support::norvalis_l10n::string("capture.status.recording_microphone_and_system_audio"));
    ASSERT_TRUE(outcome->startedAt);
    ASSERT_TRUE(outcome->activeAudioCapturePlan);
    EXPECT_EQ(*outcome->activeAudioCapturePlan, (capture_state::CaptureAudioCapturePlan{true, true}));
    EXPECT_EQ(p.peers.on(p.service->isolated([](CaptureService& s) { return s.parts().state.generation; })), 1u);

    // The deterministic capture's tone reached the core on both lanes under
    // generation 1, and the core took it.
    ASSERT_TRUE(CoreTap::waitFor([&] {
        std::set<std::uint8_t> lanes;
        for (const auto& chunk : CoreTap::recordedChunks()) lanes.insert(chunk.lane);
        return lanes.size() == 2;
    }));
    // The wait above guarantees at least one chunk for each lane, so this loop cannot pass by
    // being empty.
    for (const auto& chunk : CoreTap::recordedChunks()) {
        EXPECT_EQ(chunk.recordingID, recordingID);
        EXPECT_TRUE(chunk.lane == 1 || chunk.lane == 2);
        EXPECT_EQ(chunk.generation, 1u);
        EXPECT_EQ(chunk.status, 0u);
        EXPECT_GT(chunk.bytes, 0u);
    }

    // A stop of another session is refused; the right one finalizes.
    const auto wrong = p.stop("session_0123456789abcdef0123456789abcdef");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "Recording session changed");
    const auto stopped = p.stop(outcome->sessionID);
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ(stopped->status, recording_contract::RecordingNativeStatus::idle);
    EXPECT_FALSE(stopped->sessionID);
    const auto stops = CoreTap::requestsOf("stop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0]["recording_id"], recordingID);
    EXPECT_EQ(CoreTap::statusesOf("stop"), std::vector<std::uint32_t>{0});
    ASSERT_TRUE(stopped->lastRecording);
    // The finished recording is published under the hashed identifier, while the core was
    // addressed with the internal one.
    EXPECT_EQ(stopped->lastRecording->recordingID, expectedPublicID(recordingID));
    EXPECT_EQ(stopped->lastRecording->sessionID, "session-" + uuid);
    EXPECT_EQ(stopped->lastRecording->meetingID, "meeting-" + uuid);
    // The service must let go of its engine on stop.
    EXPECT_FALSE(p.peers.on(p.service->isolated(&CaptureService::engine)));
}

// Checks the way back from a failed start: the returned error, the idle state the service reports,
// and the absence of later requests and audio.
TEST(CaptureRecordingStart, ACoreThatRefusesTheStartLeavesNothingBehind) {
    ConsentPeers p;
    // Naming "start" makes the tap's core refuse that operation, while the countdown before it
    // still runs through.
    CoreTap::reset("start");
    capture_state::CaptureStartContext titled;
    titled.title = "Weekly sync";
    const auto outcome = p.start(titled);
    ASSERT_FALSE(outcome);
    // The outcome's error is a variant, so the alternative is fetched by pointer and asserted
    // before its kind and message are read.
    const auto* error = std::get_if<support::NorvalisError>(&outcome.error());
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(std::holds_alternative<support::NorvalisError::persistenceFailed>(error->value));
    EXPECT_EQ(error->message(), "Could not prepare local recording recovery.");
    EXPECT_EQ(CoreTap::requestsOf("start").at(0)["title"], "Weekly sync");

    const auto snapshot = p.snapshot();
    EXPECT_EQ(snapshot.status, recording_contract::RecordingNativeStatus::idle);
    // The snapshot carries a localized text for display, distinct from the message of the returned
    // error.
    EXPECT_EQ(snapshot.message, support::norvalis_l10n::string("capture.start.could_not_protect_recording"));
    EXPECT_FALSE(snapshot.sessionID);
    EXPECT_FALSE(snapshot.consentCountdown);
    EXPECT_FALSE(p.peers.on(p.service->isolated(&CaptureService::engine)));
    EXPECT_FALSE(p.peers.on(p.service->isolated(&CaptureService::activeRecordingID)));
    // A successful first start leaves generation 1, so 0 here shows that a refused start does not
    // use up a generation.
    EXPECT_EQ(p.peers.on(p.service->isolated([](CaptureService& s) { return s.parts().state.generation; })), 0u);
    EXPECT_TRUE(CoreTap::requestsOf("activity_reset").empty());
    // The attempt still ended after the refusal.
    const auto operations = CoreTap::operations();
    // Should "start" be missing, the inner search returns size(), the outer one does as well, and
    // the comparison fails.
    EXPECT_LT(indexOf(operations, "consent_countdown:cancel", indexOf(operations, "start")), operations.size());
    EXPECT_TRUE(CoreTap::recordedChunks().empty());
}

// The fast profile is an optional request made during the start: the core's refusal must neither
// fail the start nor stop the recording.
TEST(CaptureRecordingStart, TheRefusedFastTestProfileLeavesTheRecordingRunning) {
    ConsentPeers p({CaptureAudioDevicePresence::present, CaptureAudioDevicePresence::present}, true,
                   ConsentPeersOptions{capture_state::CaptureActivityProfile::fastV1, nullptr, {}, nullptr});
    const auto outcome = p.start();
    ASSERT_TRUE(outcome) << describeConsentError(outcome.error());
    EXPECT_EQ(outcome->status, recording_contract::RecordingNativeStatus::recording);
    // Sent with nothing but its target, and refused by the core.
    const auto fast = CoreTap::requestsOf("activity_use_fast_test_profile");
    ASSERT_EQ(fast.size(), 1u);
    // The session identifier begins with "session-", which is 8 characters; dropping them and
    // putting "recording-" in front turns "session-<uuid>" into "recording-<uuid>".
    EXPECT_EQ(fast[0], (nlohmann::json{{"operation", "activity_use_fast_test_profile"},
                                       {"recording_id", outcome->sessionID->substr(8).insert(0, "recording-")},
                                       {"generation", 1}}));
    EXPECT_NE(CoreTap::statusesOf("activity_use_fast_test_profile").at(0), 0u);
    EXPECT_TRUE(CoreTap::requestsOf("stop").empty());
    const auto stopped = p.stop(outcome->sessionID);
    ASSERT_TRUE(stopped) << stopped.error().message();
}

TEST(CaptureRecordingStart, AMicrophoneRouteChangeRestartsItAndTellsTheCoreOfTheDiscontinuity) {
    // The test keeps a share of the monitor so that it can fetch the handler the service installs
    // and trigger a route change itself.
    auto monitor = std::make_shared<norvalis::app::capture_service::capture_test::FakeCaptureAudioRouteMonitoring>();
    ConsentPeers p({CaptureAudioDevicePresence::present, CaptureAudioDevicePresence::present}, true,
                   ConsentPeersOptions{capture_state::CaptureActivityProfile::production, monitor, {}, nullptr});
    const auto outcome = p.start();
    ASSERT_TRUE(outcome) << describeConsentError(outcome.error());
    const std::string recordingID = "recording-" + outcome->sessionID->substr(8);
    // The handler may be installed after the start has returned, and calling an empty one would
    // fail.
    ASSERT_TRUE(CoreTap::waitFor([&] { return monitor->handler() != nullptr; }));

    auto handler = monitor->handler();
    p.peers.on(handler(CaptureRouteChangeSource::microphone));
    // The activity message is the later of the two, so once it is seen the echo cancellation
    // message has already been recorded and can be read without another wait.
    ASSERT_TRUE(CoreTap::waitFor([] { return !CoreTap::requestsOf("activity_capture_discontinuity").empty(); }));
    const auto aec = CoreTap::requestsOf("aec_capture_discontinuity");
    ASSERT_EQ(aec.size(), 1u);
    EXPECT_EQ(aec[0], (nlohmann::json{{"operation", "aec_capture_discontinuity"},
                                      {"recording_id", recordingID},
                                      {"reason", "microphone_device_changed"}}));
    EXPECT_EQ(CoreTap::statusesOf("aec_capture_discontinuity"), std::vector<std::uint32_t>{0});
    const auto operations = CoreTap::operations();
    EXPECT_LT(indexOf(operations, "aec_capture_discontinuity"), indexOf(operations, "activity_capture_discontinuity"));
    EXPECT_EQ(CoreTap::requestsOf("activity_capture_discontinuity").at(0),
              (nlohmann::json{
                  {"operation", "activity_capture_discontinuity"}, {"recording_id", recordingID}, {"generation", 1}}));
    EXPECT_EQ(CoreTap::statusesOf("activity_capture_discontinuity"), std::vector<std::uint32_t>{0});

    // A restart of an older capture generation tells the core nothing.
    p.peers.on(p.service->isolated([&](CaptureService& s) {
        return s.parts().audioPath.captureDiscontinuity(recording_engine::RecordingAudioSource::microphone,
                                                        recording_engine::RecordingSourceRestartPhase::starting,
                                                        recordingID, 0);
    }));
    EXPECT_EQ(CoreTap::requestsOf("aec_capture_discontinuity").size(), 1u);
    EXPECT_EQ(p.snapshot().status, recording_contract::RecordingNativeStatus::recording);
}

TEST(CaptureRecordingStart, ALidClosedWithAnAwakeExternalDisplayIsReportedToTheCore) {
    auto lid = std::make_shared<fakes::FakeLidStateSource>();
    // The reading must be in place before the start, because the observer's first report is
    // expected to say open.
    lid->setInitial(ports::LidReading::open);
    auto displays = std::make_shared<fakes::FakeDisplayConfiguration>();
    // The built-in panel, and an external display that is awake.
    displays->setTable({{1, true, true, false, 0}, {2, false, true, false, 0}});
    ConsentPeersOptions options;
    options.lidObserverFor = capture_service::peers::lidObserverOn(lid, displays);
    ConsentPeers p({CaptureAudioDevicePresence::present, CaptureAudioDevicePresence::present}, true, options);
    const auto outcome = p.start();
    ASSERT_TRUE(outcome) << describeConsentError(outcome.error());
    const std::string recordingID = "recording-" + outcome->sessionID->substr(8);
    // The open lid the observer saw first, then the close.
    ASSERT_TRUE(CoreTap::waitFor([] { return !CoreTap::requestsOf("activity_lid_observation").empty(); }));
    lid->report(true);
    // Accepts more than two reports, since the checks below look at the first two alone.
    ASSERT_TRUE(CoreTap::waitFor([] { return CoreTap::requestsOf("activity_lid_observation").size() >= 2; }));
    const auto reports = CoreTap::requestsOf("activity_lid_observation");
    EXPECT_EQ(reports[0]["revision"], 1);
    EXPECT_EQ(reports[0]["closed"], false);
    const auto& closed = reports[1];
    EXPECT_EQ(closed["recording_id"], recordingID);
    EXPECT_EQ(closed["generation"], 1);
    // The epoch's value is not fixed by the test, but zero is not a valid registration.
    EXPECT_GT(closed["registration_epoch"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(closed["revision"], 2);
    EXPECT_EQ(closed["closed"], true);
    EXPECT_EQ(closed["awake_external_display"], true);
    EXPECT_EQ(CoreTap::statusesOf("activity_lid_observation").at(1), 0u);
}

// The consent attempt keeps its number after the recording has begun, so cancelling attempt 1 then
// acts as a stop: the recording is finalized through one "stop" and kept as the last recording,
// not discarded.
TEST(CaptureRecordingStart, CancellingTheAttemptOfARunningRecordingStopsIt) {
    ConsentPeers p;
    const auto outcome = p.start();
    ASSERT_TRUE(outcome) << describeConsentError(outcome.error());
    const auto after = p.peers.on(p.service->isolated(
        onFace(&CaptureService::consent, &CaptureConsentControls::cancelConsent), std::uint64_t{1}, true));
    EXPECT_EQ(after.status, recording_contract::RecordingNativeStatus::idle);
    ASSERT_TRUE(after.lastRecording);
    EXPECT_EQ(after.lastRecording->sessionID, outcome->sessionID);
    EXPECT_EQ(CoreTap::requestsOf("stop").size(), 1u);
}

}  // namespace
}  // namespace norvalis::app::capture_service
