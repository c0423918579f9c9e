// What acts on a running recording: the claimed stop, pause and resume, the
// warning answers, the activity policy's tick and a lid stop through the
// handlers the bridge hands over; against the real core with the isolated
// deterministic engine.

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consent_start_peers.hpp"
#include "norvalis/app/capture_service/capture_activity_controls.hpp"
#include "norvalis/app/capture_service/capture_recording_controls.hpp"
#include "norvalis/app/capture_service/capture_update_handoff.hpp"
#include "norvalis/app/fakes/fake_display_configuration.hpp"
#include "norvalis/app/fakes/fake_lid_state_source.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::capture_service {
namespace {

using capture_service::peers::ConsentPeers;
using capture_service::peers::ConsentPeersOptions;
using capture_service::peers::CoreTap;
using capture_service::peers::describeConsentError;
using ControlTestOutcome = std::expected<capture_state::CaptureSnapshot, support::NorvalisError>;

// Turns both outcomes into text, so that one comparison can check for a refusal. A call that
// succeeds against expectation reads "(succeeded)" and fails the comparison, without error() being
// called on a value.
std::string controlTestErrorText(const ControlTestOutcome& outcome) {
    return outcome ? std::string("(succeeded)") : outcome.error().message();
}

// Sends the controls to an idle service. Refusals have to be decided from the service's own state:
// the status stays idle and the tap sees no operation.
TEST(CaptureRecordingControl, WithoutARecordingEveryActionIsRefusedAndNothingReachesTheCore) {
    ConsentPeers p;
    // The tap's record is static, so it is cleared after the peers are built; otherwise operations
    // from their setup or from an earlier test would spoil the check for emptiness at the end.
    CoreTap::reset();
    auto& s = p.service;
    using Session = std::optional<std::string>;
    struct Case {
        std::string name;
        std::function<ControlTestOutcome()> act;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"beginStop",
         [&]() -> ControlTestOutcome {
             // beginStop has a different result type from the other controls. Its error is passed
             // on and a success is replaced by a snapshot, so that it fits the signature of the
             // table.
             auto claimed = p.peers.on(
                 s->isolated(onFace(&CaptureService::recording, &CaptureRecordingControls::beginStop), Session()));
             if (!claimed) return std::unexpected(claimed.error());
             return p.snapshot();
         },
         "There is no active recording"},
        {"stopClaimedRecording",
         [&] {
             return p.peers.on(s->isolated(
                 onFace(&CaptureService::recording, &CaptureRecordingControls::stopClaimedRecording), Session()));
         },
         "There is no claimed recording to stop"},
        {"pause",
         [&] {
             return p.peers.on(
                 s->isolated(onFace(&CaptureService::recording, &CaptureRecordingControls::pause), Session()));
         },
         "There is no recording to pause"},
        {"resume",
         [&] {
             return p.peers.on(
                 s->isolated(onFace(&CaptureService::recording, &CaptureRecordingControls::resume), Session()));
         },
         "There is no paused recording to resume"},
        {"continueRecording",
         [&] {
             return p.peers.on(s->isolated(
                 onFace(&CaptureService::activity, &CaptureActivityControls::continueRecording), Session()));
         },
         "There is no recording to continue"},
        {"pause of another session",
         [&] {
             // The session id is compared before the recording state: with an id that is not
             // current the answer is "Recording session changed", while the same pause without an
             // id gets as far as "There is no recording to pause".
             const Session other("session_0123456789abcdef0123456789abcdef");
             return p.peers.on(
                 s->isolated(onFace(&CaptureService::recording, &CaptureRecordingControls::pause), other));
         },
         "Recording session changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(controlTestErrorText(c.act()), c.error);
        EXPECT_EQ(p.snapshot().status, recording_contract::RecordingNativeStatus::idle);
    }
    // Dismissing when no warning is up is not an error. The call returns a plain snapshot and not
    // an expected value, so there is no refusal to check.
    EXPECT_EQ(
        p.peers.on(s->isolated(onFace(&CaptureService::activity, &CaptureActivityControls::dismissActivityWarning)))
            .status,
        recording_contract::RecordingNativeStatus::idle);
    // With no recording the tick returns nothing at all, which differs from a tick that ran and
    // decided nothing. The stop handler can be empty because there is nothing to stop.
    EXPECT_FALSE(p.peers.on(s->isolated(onFace(&CaptureService::activity, &CaptureActivityControls::runActivityTick),
                                        CaptureService::StopHandler{})));
    EXPECT_TRUE(CoreTap::operations().empty());
}

// The steps form one sequence over a single recording and cannot be reordered: resume needs the
// pause before it, and stopClaimedRecording needs the claim.
TEST(CaptureRecordingControl, ThePublishedStateIsCurrentWhenEachCallReturns) {
    // Read from this thread right after each call returns, without a step
    // of the actor in between: the state must already be the call's.
    ConsentPeers p;
    auto& s = p.service;
    const auto started = p.start();
    ASSERT_TRUE(started) << describeConsentError(started.error());
    const auto session = started->sessionID;
    struct Step {
        const char* name;
        std::function<void()> act;
        recording_contract::RecordingNativeStatus status;
        // Stays true while paused and while stopping, and turns false when the stop is done; a
        // claim alone does not end the capture.
        bool captureActive;
        // Turns false one step earlier than captureActive. From the claim on, the policy's tick no
        // longer applies, although the recording still counts as capturing.
        bool activityTickApplies;
    };
    const std::vector<Step> steps = {
        {"started", [] {}, recording_contract::RecordingNativeStatus::recording, true, true},
        {"paused",
         [&] {
             // A failed ASSERT leaves this lambda and not the test, so the loop goes on and the
             // status check after it fails as well.
             ASSERT_TRUE(p.peers.on(
                 s->isolated(onFace(&CaptureService::recording, &CaptureRecordingControls::pause), session)));
         },
         recording_contract::RecordingNativeStatus::paused, true, true},
        {"resumed",
         [&] {
             ASSERT_TRUE(p.peers.on(
                 s->isolated(onFace(&CaptureService::recording, &CaptureRecordingControls::resume), session)));
         },
         recording_contract::RecordingNativeStatus::recording, true, true},
        {"claimed for a stop",
         [&] {
             ASSERT_TRUE(p.peers.on(
                 s->isolated(onFace(&CaptureService::recording, &CaptureRecordingControls::beginStop), session)));
         },
         recording_contract::RecordingNativeStatus::stopping, true, false},
        {"stopped",
         [&] {
             ASSERT_TRUE(p.peers.on(s->isolated(
                 onFace(&CaptureService::recording, &CaptureRecordingControls::stopClaimedRecording), session)));
         },
         recording_contract::RecordingNativeStatus::idle, false, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        const auto published = s->publishedState();
        ASSERT_TRUE(published);
        EXPECT_EQ(published->snapshot.status, step.status);
        EXPECT_EQ(published->captureActive, step.captureActive);
        EXPECT_EQ(published->activityTickApplies, step.activityTickApplies);
        // The snapshot carries the session id as long as the recording is not idle, stopping
        // included. After that the id is found in lastRecording, as checked below the loop.
        EXPECT_EQ(published->snapshot.sessionID,
                  step.status == recording_contract::RecordingNativeStatus::idle ? std::nullopt : session);
    }
    const auto published = s->publishedState();
    ASSERT_TRUE(published);
    ASSERT_TRUE(published->snapshot.lastRecording);
    EXPECT_EQ(published->snapshot.lastRecording->sessionID, session);
}

// Takes one recording from start to saved stop and tries the wrong action on the way: a second
// pause, a resume while running, a stop without a claim and a second claim. Each is refused
// without disturbing the recording.
TEST(CaptureRecordingControl, PauseResumeAndAClaimedStopOfARunningRecording) {
    ConsentPeers p;
    const auto started = p.start();
    ASSERT_TRUE(started) << describeConsentError(started.error());
    const auto session = started->sessionID;
    ASSERT_TRUE(session);
    auto& s = p.service;

    const auto paused =
        p.peers.on(s->isolated(onFace(&CaptureService::recording, &CaptureRecordingControls::pause), session));
    ASSERT_TRUE(paused) << controlTestErrorText(paused);
    EXPECT_EQ(paused->status, recording_contract::RecordingNativeStatus::paused);
    // A pause asked for through this control is marked as manual. The resume below has to clear
    // the reason again.
    EXPECT_EQ(paused->pauseReason, "manual");
    EXPECT_TRUE(paused->canResume());
    EXPECT_EQ(controlTestErrorText(p.peers.on(
                  s->isolated(onFace(&CaptureService::recording, &CaptureRecordingControls::pause), session))),
              "There is no recording to pause");
    // No warning was raised, so there is nothing to continue from.
    EXPECT_EQ(controlTestErrorText(p.peers.on(s->isolated(
                  onFace(&CaptureService::activity, &CaptureActivityControls::continueRecording), session))),
              "There is no silence warning to continue");

    const auto resumed =
        p.peers.on(s->isolated(onFace(&CaptureService::recording, &CaptureRecordingControls::resume), session));
    ASSERT_TRUE(resumed) << controlTestErrorText(resumed);
    EXPECT_EQ(resumed->status, recording_contract::RecordingNativeStatus::recording);
    EXPECT_EQ(resumed->pauseReason, std::nullopt);
    EXPECT_EQ(controlTestErrorText(p.peers.on(
                  s->isolated(onFace(&CaptureService::recording, &CaptureRecordingControls::resume), session))),
              "There is no paused recording to resume");

    // The policy's tick for the running recording: asked with the engine's
    // observation, nothing to act on, no stop.
    const auto tick = p.peers.on(s->isolated(
        onFace(&CaptureService::activity, &CaptureActivityControls::runActivityTick), CaptureService::StopHandler{}));
    // A running recording gets an update even when the tick decides nothing, so the changed flag,
    // and not the presence of a result, tells whether there is something new to show.
    ASSERT_TRUE(tick);
    EXPECT_EQ(tick->snapshot.status, recording_contract::RecordingNativeStatus::recording);
    EXPECT_EQ(tick->completedSessionID, std::nullopt);
    EXPECT_FALSE(tick->changed) << "a tick that decided nothing changes nothing the snapshot shows";
    const auto ticks = CoreTap::requestsOf("activity_tick");
    ASSERT_EQ(ticks.size(), 1u);
    // The core's id is the session id with its first eight characters, "session_", replaced by
    // "recording-": session_0123 becomes recording-0123.
    EXPECT_EQ(ticks[0]["recording_id"], "recording-" + session->substr(8));
    EXPECT_TRUE(ticks[0].contains("observations_current"));
    EXPECT_EQ(CoreTap::statusesOf("activity_tick").at(0), 0u);

    // Nothing stops before it is claimed; the claim is taken once.
    EXPECT_EQ(controlTestErrorText(p.peers.on(s->isolated(
                  onFace(&CaptureService::recording, &CaptureRecordingControls::stopClaimedRecording), session))),
              "There is no claimed recording to stop");
    // The claim moves the recording to stopping before anything is finalized. A second claim is
    // then refused because the recording no longer counts as active, so two callers cannot both
    // finalize it.
    ASSERT_TRUE(
        p.peers.on(s->isolated(onFace(&CaptureService::recording, &CaptureRecordingControls::beginStop), session)));
    EXPECT_EQ(p.snapshot().status, recording_contract::RecordingNativeStatus::stopping);
    const auto again =
        p.peers.on(s->isolated(onFace(&CaptureService::recording, &CaptureRecordingControls::beginStop), session));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "There is no active recording");
    // Counts lane 1 alone, and there just the chunks the core accepted with status 0, because this
    // sum is compared with the size on the receipt.
    const auto microphoneBytes = [] {
        std::int64_t bytes = 0;
        for (const auto& chunk : CoreTap::recordedChunks()) {
            if (chunk.status == 0 && chunk.lane == 1) bytes += static_cast<std::int64_t>(chunk.bytes);
        }
        return bytes;
    };
    // Some accepted audio has to exist before the stop, since the receipt is expected to show a
    // duration above zero. Waiting after the claim works because capture goes on while the status
    // is stopping.
    ASSERT_TRUE(CoreTap::waitFor([&] { return microphoneBytes() > 0; }));
    const auto stopped = p.peers.on(
        s->isolated(onFace(&CaptureService::recording, &CaptureRecordingControls::stopClaimedRecording), session));
    ASSERT_TRUE(stopped) << controlTestErrorText(stopped);
    EXPECT_EQ(stopped->status, recording_contract::RecordingNativeStatus::idle);
    ASSERT_TRUE(stopped->lastRecording);
    EXPECT_EQ(stopped->lastRecording->sessionID, session);
    EXPECT_TRUE(stopped->lastAudioSavedLocally);
    // The engine keeps no artifact: the receipt counts the audio the core
    // took, which is what lets the overlay confirm the recording as saved.
    EXPECT_EQ(stopped->lastRecording->audioBytes, microphoneBytes());
    // The duration rests on 48000 bytes per second: 96000 bytes give 96000 * 1000 / 48000 = 2000
    // ms. Multiplying first keeps the loss from integer division below one millisecond; dividing
    // first would drop whole seconds.
    EXPECT_EQ(stopped->lastRecording->audioDurationMs, stopped->lastRecording->audioBytes * 1000 / 48000);
    EXPECT_GT(stopped->lastRecording->audioDurationMs, 0);
    // The early stop and the second claim were turned away inside the service, so the core saw a
    // single stop.
    EXPECT_EQ(CoreTap::requestsOf("stop").size(), 1u);
}

// The control facts read the recording summary and the upload status anew
// for every companion request: an answer the same as the last one is not
// read again, and a recording the core adds or moves on shows at the next
// reading, each time as the core itself answers then.
TEST(CaptureRecordingControl, TheControlFactsFollowTheCoreAsItsRecordingsMoveOn) {
    ConsentPeers p;
    auto& s = p.service;
    // Takes a new reading through the actor with the same arguments each time, so two readings
    // differ just when the state behind them has changed.
    const auto read = [&] {
        return p.peers.on(s->isolated(&CaptureService::controlFactsReading, true, std::optional<std::string>()));
    };
    // Puts the same two questions to the core directly and compares the answers with the reading.
    // The core is asked after the reading was taken, so this holds as long as no recording starts
    // or stops in between.
    const auto expectAsTheCoreAnswers = [&](const CaptureControlFactsReading& reading) {
        const auto summary = support::decodeValue<companion_contract::CompanionRecordingSummary>(
            nlohmann::json::parse(*p.runtime->request(R"({"operation":"recording_summary"})")));
        ASSERT_TRUE(summary);
        ASSERT_TRUE(reading.summary);
        EXPECT_EQ(*reading.summary, *summary);
        const auto upload = nlohmann::json::parse(*p.runtime->request(R"({"operation":"upload_snapshot"})"));
        ASSERT_TRUE(reading.snapshot);
        // The reading holds the phase as a typed value and the core answers with text, so the
        // value is turned into its wire text before the comparison.
        EXPECT_EQ(wireText(reading.snapshot->upload.phase), upload["phase"].get<std::string>());
        EXPECT_EQ(reading.snapshot->upload.pendingCount, upload["pendingCount"].get<std::int64_t>());
    };

    const auto before = read();
    expectAsTheCoreAnswers(before);
    EXPECT_EQ(before.summary->total, 0u);
    // Nothing happened since the first reading, so the summary and the live payload have to come
    // out the same.
    const auto again = read();
    EXPECT_EQ(again.summary, before.summary);
    EXPECT_EQ(again.snapshot->liveStatePayload(), before.snapshot->liveStatePayload());

    const auto started = p.start();
    ASSERT_TRUE(started) << describeConsentError(started.error());
    const auto during = read();
    expectAsTheCoreAnswers(during);
    // The total counts a recording from its start and keeps it after the stop, while capturing
    // counts it just as long as it runs: total goes 0, 1, 1 over the three stages, and capturing
    // falls from 1 to 0.
    EXPECT_EQ(during.summary->total, 1u);
    EXPECT_EQ(during.summary->capturing, 1u);

    const auto stopped = p.stop(started->sessionID);
    ASSERT_TRUE(stopped) << controlTestErrorText(stopped);
    const auto after = read();
    expectAsTheCoreAnswers(after);
    EXPECT_EQ(after.summary->total, 1u);
    EXPECT_EQ(after.summary->capturing, 0u);
}

// The recording is paused first so that both the claim and the resume would have something to act
// on. With the shutdown flag set, each is answered as cancelled.
TEST(CaptureRecordingControl, AShutdownRefusesTheClaimAndTheResume) {
    ConsentPeers p;
    const auto started = p.start();
    ASSERT_TRUE(started) << describeConsentError(started.error());
    auto& s = p.service;
    ASSERT_TRUE(p.peers.on(
        s->isolated(onFace(&CaptureService::recording, &CaptureRecordingControls::pause), started->sessionID)));
    // The flag is set inside an isolated call and the test waits for it, so the claim that follows
    // is sure to see it.
    p.peers.on(s->isolated([](CaptureService& service) { service.updateHandoff().setShutdownRequested(); }));
    const auto claimed = p.peers.on(
        s->isolated(onFace(&CaptureService::recording, &CaptureRecordingControls::beginStop), started->sessionID));
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().message(), "Recording stop cancelled");
    EXPECT_EQ(controlTestErrorText(p.peers.on(s->isolated(
                  onFace(&CaptureService::recording, &CaptureRecordingControls::resume), started->sessionID))),
              "Recording resume cancelled");
    // The refused claim must not leave the status at stopping, because then the recording would be
    // held by a claim that nobody carries out.
    EXPECT_EQ(p.snapshot().status, recording_contract::RecordingNativeStatus::paused);
}

// Has the core refuse the stop and follows the recording from the claim through finalizationFailed
// to idle. The claimed stop fails once, the plain stop fails once and then succeeds, with the same
// session id throughout.
TEST(CaptureRecordingControl, AClaimedStopTheCoreRefusesIsRetriedUntilItFinalizes) {
    ConsentPeers p;
    const auto started = p.start();
    ASSERT_TRUE(started) << describeConsentError(started.error());
    const auto session = started->sessionID;
    auto& s = p.service;
    const auto refuseStops = [](bool refuse) {
        // The name of the refused operation is static state of the tap, which core calls may read
        // from other threads, so it is changed under the tap's lock.
        std::lock_guard hold(CoreTap::lock);
        CoreTap::refusedOperation = refuse ? "stop" : "";
    };
    ASSERT_TRUE(
        p.peers.on(s->isolated(onFace(&CaptureService::recording, &CaptureRecordingControls::beginStop), session)));
    refuseStops(true);
    EXPECT_EQ(controlTestErrorText(p.peers.on(s->isolated(
                  onFace(&CaptureService::recording, &CaptureRecordingControls::stopClaimedRecording), session))),
              "Could not finalize local recording");
    // A failed finalization does not release the recording. It stays current under its session id,
    // and the retries below depend on that.
    EXPECT_EQ(p.snapshot().status, recording_contract::RecordingNativeStatus::finalizationFailed);
    // The plain stop takes over from the failed claim, as often as needed.
    EXPECT_EQ(controlTestErrorText(p.peers.on(
                  s->isolated(onFace(&CaptureService::recording, &CaptureRecordingControls::stopRecording), session))),
              "Could not finalize local recording");
    refuseStops(false);
    const auto stopped =
        p.peers.on(s->isolated(onFace(&CaptureService::recording, &CaptureRecordingControls::stopRecording), session));
    ASSERT_TRUE(stopped) << controlTestErrorText(stopped);
    EXPECT_EQ(stopped->status, recording_contract::RecordingNativeStatus::idle);
    ASSERT_TRUE(stopped->lastRecording);
    EXPECT_EQ(stopped->lastRecording->sessionID, session);
    // Three stops reached the core: the claimed one and the first plain one were refused with 7,
    // the last was accepted with 0.
    EXPECT_EQ(CoreTap::statusesOf("stop"), (std::vector<std::uint32_t>{7, 7, 0}));

    // A claimed recording is stopped by the plain stop too.
    const auto second = p.start();
    // That this start succeeds shows that the earlier failure left nothing behind that blocks a
    // new recording on the same service.
    ASSERT_TRUE(second) << describeConsentError(second.error());
    ASSERT_TRUE(p.peers.on(
        s->isolated(onFace(&CaptureService::recording, &CaptureRecordingControls::beginStop), second->sessionID)));
    const auto plain = p.peers.on(
        s->isolated(onFace(&CaptureService::recording, &CaptureRecordingControls::stopRecording), second->sessionID));
    ASSERT_TRUE(plain) << controlTestErrorText(plain);
    EXPECT_EQ(plain->lastRecording->sessionID, second->sessionID);
}

// Every write of this process to a file at or past its first byte fails
// while it lives (a file-size limit, which fails the writes as a full disk
// does), SIGXFSZ ignored meanwhile.
class FileWritesFail {
public:
    FileWritesFail() {
        // The signal has to be ignored before the limit is lowered. By default SIGXFSZ ends the
        // process at the first write past the limit; when it is ignored, the write fails with an
        // error that the code under test can handle.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &signal_);
        ::getrlimit(RLIMIT_FSIZE, &limit_);
        rlimit limited = limit_;
        // Lowers the soft limit and keeps the hard limit as it was read, so the process may raise
        // the soft limit again without privileges. With a limit of 1, a write at offset 0 can
        // still store one byte, and a write that starts at offset 1 or later fails.
        limited.rlim_cur = 1;
        active_ = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    // Restores the limit on an early return as well, so that an ASSERT that gives up halfway does
    // not leave later tests unable to write files.
    ~FileWritesFail() { end(); }
    // The limit and the signal action belong to the whole process. A copy would carry its own
    // active flag and restore them at a time of its own.
    FileWritesFail(const FileWritesFail&) = delete;
    FileWritesFail& operator=(const FileWritesFail&) = delete;

    // Lets the test give up at once when the limit could not be set, since its expectations hold
    // just while writes fail.
    bool active() const { return active_; }
    // May be called more than once: the test ends the failure early and the destructor's later
    // call finds the flag cleared. The limit is raised before the old signal action returns, so no
    // write can meet the low limit while the signal would end the process.
    void end() {
        if (!active_) return;
        active_ = false;
        ::setrlimit(RLIMIT_FSIZE, &limit_);
        ::sigaction(SIGXFSZ, &signal_, nullptr);
    }

private:
    // The signal action and the limit as the constructor found them, so end() puts back what the
    // process had and not the system defaults.
    struct sigaction signal_ {};
    rlimit limit_{};
    bool active_ = false;
};

// A recording whose audio the core can no longer journal: the core ends its
// intake for good and refuses the next tick; that tick shows the
// capture-unhealthy warning once (no policy failure is logged) and stops
// the recording, with no completion announced. The stop cannot save while
// writes still fail and is retried once they pass; the recording then ends
// with what the core kept: blocked in the core, its receipt not called
// saved and counting no more than the audio that had reached the core.
TEST(CaptureRecordingControl, ARecordingWhoseAudioTheCoreCanNoLongerJournalEndsWithWhatWasKept) {
    ConsentPeers p;
    const auto started = p.start();
    ASSERT_TRUE(started) << describeConsentError(started.error());
    const auto session = started->sessionID;
    auto& s = p.service;
    // Counts the chunks the core accepted, whatever their lane; here it matters that audio arrived
    // at all, not how many bytes.
    const auto taken = [] {
        std::size_t count = 0;
        for (const auto& chunk : CoreTap::recordedChunks()) count += chunk.status == 0 ? 1 : 0;
        return count;
    };
    // Audio has to reach the core before writes begin to fail, so that there is something for the
    // recording to keep.
    ASSERT_TRUE(CoreTap::waitFor([&] { return taken() >= 4; }));

    FileWritesFail failing;
    ASSERT_TRUE(failing.active());
    std::optional<CaptureService::RecordingActivityUpdate> acted;
    // Repeats the tick until it shows a status other than recording, as the failure surfaces at no
    // fixed moment. A tick that returns nothing or still shows recording means trying again; the
    // first one that acted is kept for the checks below.
    const bool ended = CoreTap::waitFor([&] {
        // The stop handler is empty, and the recording still leaves the recording status: this
        // stop does not depend on a handler being given.
        auto tick = p.peers.on(s->isolated(onFace(&CaptureService::activity, &CaptureActivityControls::runActivityTick),
                                           CaptureService::StopHandler{}));
        if (!tick || tick->snapshot.status == recording_contract::RecordingNativeStatus::recording) return false;
        acted = std::move(tick);
        return true;
    });
    // Asked while the limit is still in force, so it has to fail. The checks wait until after
    // failing.end(), when the process can write files again, a test report among them.
    const auto refusedStop = p.stop(session);
    failing.end();
    ASSERT_TRUE(ended);
    EXPECT_EQ(acted->snapshot.status, recording_contract::RecordingNativeStatus::finalizationFailed);
    EXPECT_EQ(acted->completedSessionID, std::nullopt);
    // In contrast to the quiet tick of a healthy recording, this one changed what the snapshot
    // shows. No completed session is named, because the stop did not finalize.
    EXPECT_TRUE(acted->changed);
    EXPECT_FALSE(refusedStop) << "no row is saved while writes fail";
    const auto warnings = p.log->named("capture:activity-warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].metadata, (observability::LogMetadata{{"kind", "capture-unhealthy"}}));
    EXPECT_TRUE(p.log->named("capture:activity-policy-failed").empty());
    std::int64_t reached = 0;
    for (const auto& chunk : CoreTap::recordedChunks()) {
        if (chunk.status == 0 && chunk.lane == 1) reached += static_cast<std::int64_t>(chunk.bytes);
    }

    const auto stopped = p.stop(session);
    ASSERT_TRUE(stopped) << controlTestErrorText(stopped);
    EXPECT_EQ(stopped->status, recording_contract::RecordingNativeStatus::idle);
    EXPECT_EQ(stopped->message, support::norvalis_l10n::string("capture.warning.recording_audio_needs_attention"));
    ASSERT_TRUE(stopped->lastRecording);
    EXPECT_EQ(stopped->lastRecording->sessionID, session);
    // The idle status and the lastRecording look the same as after a normal stop. These two flags
    // and the message are what tells the user's view that the audio was not saved.
    EXPECT_FALSE(stopped->lastRecording->savedLocally);
    EXPECT_FALSE(stopped->lastAudioSavedLocally);
    // An upper bound and not an equality as in the healthy case: a chunk the core accepted need
    // not have been kept once writes began to fail.
    EXPECT_LE(stopped->lastRecording->audioBytes, reached);
    // Asks the core directly, under its own form of the id, so the outcome is checked where the
    // recording is kept and not just in the service's snapshot.
    const auto kept = nlohmann::json::parse(*p.runtime->request(
        nlohmann::json{{"operation", "snapshot"}, {"recording_id", "recording-" + session->substr(8)}}.dump()));
    EXPECT_EQ(kept["capture_phase"], "stopped");
    EXPECT_EQ(kept["delivery_phase"], "blocked");
    const auto summary = p.peers.on(s->isolated(&CaptureService::recordingSummary));
    ASSERT_TRUE(summary);
    // The recording has to move from capturing to blocked; if it stayed under capturing, it would
    // look as if it were still running.
    EXPECT_EQ(summary->blocked, 1u);
    EXPECT_EQ(summary->capturing, 0u);
}

// The bridge's side of a lid stop: claimed by the service before the
// handler runs, the handler finalizes, the publisher hears of the stopped
// session.
struct LidStopWitness {
    // Guards the three vectors, which the handler and the publisher fill from the runtime's side
    // while the test thread polls them.
    std::mutex mutex;
    std::vector<std::string> handled;
    // Entry for entry this belongs to handled, because both are appended under one lock.
    std::vector<recording_contract::RecordingNativeStatus> statusAtHandler;
    std::vector<CaptureService::RecordingActivityUpdate> published;
};

// A named coroutine with parameters by value, because the coroutine frame keeps its own copies of
// them. A coroutine lambda would reach its captures through the lambda object, which may be gone
// by the time it resumes.
runtime::Async<ControlTestOutcome> lidTestStopThroughService(std::shared_ptr<CaptureService> service,
                                                             std::shared_ptr<LidStopWitness> witness,
                                                             std::string session) {
    auto reading = service->isolated(&CaptureService::makeSnapshot);
    // The status is read before the stop, to show that the service had already claimed the
    // recording when it called the handler.
    const capture_state::CaptureSnapshot before = co_await std::move(reading);
    {
        // The extra scope releases the lock before the next co_await. Held across a suspension, it
        // would block the polling test and could be released on a different thread.
        std::lock_guard hold(witness->mutex);
        witness->handled.push_back(session);
        witness->statusAtHandler.push_back(before.status);
    }
    // Uses the claimed stop and takes no claim of its own: the service already holds the claim,
    // and a second beginStop would be refused.
    auto stopping =
        service->isolated(onFace(&CaptureService::recording, &CaptureRecordingControls::stopClaimedRecording),
                          std::optional<std::string>(session));
    co_return co_await std::move(stopping);
}

// The test itself calls no stop. The closing lid is reported by the fake source, the service
// claims the recording and calls the handler, and the handler's result goes to the publisher.
TEST(CaptureRecordingControl, AClosedLidStopsThroughTheHandlersTheBridgeGave) {
    auto lid = std::make_shared<fakes::FakeLidStateSource>();
    lid->setInitial(ports::LidReading::open);
    auto displays = std::make_shared<fakes::FakeDisplayConfiguration>();
    // Only the built-in panel: a closed lid leaves nothing awake.
    displays->setTable({{1, true, true, false, 0}});
    ConsentPeersOptions options;
    options.lidObserverFor = capture_service::peers::lidObserverOn(lid, displays);
    ConsentPeers p({CaptureAudioDevicePresence::present, CaptureAudioDevicePresence::present}, true, options);
    auto witness = std::make_shared<LidStopWitness>();
    // The handler is given to the service itself. If it held a shared pointer, a service that
    // stores it would keep itself alive; the weak pointer avoids that cycle.
    const std::weak_ptr<CaptureService> weak = p.service;
    CaptureService::StopHandler handler = [weak, witness](std::string session) -> runtime::Async<ControlTestOutcome> {
        auto service = weak.lock();
        // The handler is no coroutine but has to return one, so a service that is gone is answered
        // by a small coroutine called on the spot. It captures nothing and so does not depend on
        // the lambda object after the call.
        if (!service)
            return [](std::string) -> runtime::Async<ControlTestOutcome> {
                co_return std::unexpected(support::NorvalisError{support::NorvalisError::invalidState{"gone"}});
            }(session);
        return lidTestStopThroughService(std::move(service), witness, std::move(session));
    };
    CaptureService::ActivityUpdatePublisher publisher = [witness](CaptureService::RecordingActivityUpdate update) {
        std::lock_guard hold(witness->mutex);
        witness->published.push_back(std::move(update));
    };
    // The handlers are installed before the recording starts, so a lid stop during it finds both
    // in place.
    p.peers.on(p.service->isolated(onFace(&CaptureService::activity, &CaptureActivityControls::setLidHandlers), handler,
                                   publisher));

    const auto started = p.start();
    ASSERT_TRUE(started) << describeConsentError(started.error());
    // Waits until the core has been asked about the lid while it is still open, so that the report
    // below arrives as a change during an observed recording.
    ASSERT_TRUE(CoreTap::waitFor([] { return !CoreTap::requestsOf("activity_lid_observation").empty(); }));
    lid->report(true);
    // Publishing comes last on this path. Once an update is there, the handler has run and its
    // entries can be checked without a further wait.
    ASSERT_TRUE(CoreTap::waitFor([&] {
        std::lock_guard hold(witness->mutex);
        return !witness->published.empty();
    }));
    std::lock_guard hold(witness->mutex);
    ASSERT_EQ(witness->handled.size(), 1u);
    EXPECT_EQ(witness->handled[0], started->sessionID);
    EXPECT_EQ(witness->statusAtHandler[0], recording_contract::RecordingNativeStatus::stopping);
    ASSERT_EQ(witness->published.size(), 1u);
    // The stop was finalized, so the session is named as completed, unlike the failed stop in the
    // journal test, which leaves this unset.
    EXPECT_EQ(witness->published[0].completedSessionID, started->sessionID);
    EXPECT_EQ(witness->published[0].snapshot.status, recording_contract::RecordingNativeStatus::idle);
    // The claim by the service and the stop by the handler have to add up to a single stop in the
    // core.
    EXPECT_EQ(CoreTap::requestsOf("stop").size(), 1u);
}

}  // namespace
}  // namespace norvalis::app::capture_service
