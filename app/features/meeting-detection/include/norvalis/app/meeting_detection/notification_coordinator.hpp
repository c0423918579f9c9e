#pragma once

// The one arbiter of the application's on-screen prompts (calendar reminder,
// detected meeting, recording activity). Each source publishes at most one
// candidate with a show and a hide function; which one goes on screen, when
// it hides and which requests are accepted is the core's decision, asked as
// "notifications" requests through `request`. The coordinator never ranks
// candidates itself.
//
// Main executor only, no lock. Requests are synchronous and have no time
// limit of their own. A failing request or an answer that does not decode is
// no answer: it leaves `current` and the suppressed keys untouched and is
// never shown or logged.
//
// The reconcile loop: `dirty` asks for another pass, `reconciling` marks a
// running one. A call that reconciles while a pass runs (from inside a show
// or hide function) only sets `dirty`; the running pass loops once more. One
// pass sends one "observe" (plus at most one "hidden" and one "shown" or
// "failed"). A show that returns false in phase "showing" is reported
// "failed" (the core then holds that key back), hidden and followed by one
// more pass, so it never spins.
//
// A change of scope removes every publication: the core arbitrates anew for
// the new account. A source that set a republisher (`setRepublisher`) is
// asked at that moment to publish again; what it publishes then goes to the
// core in the same pass as the new scope, so a prompt that still stands comes
// back at once instead of waiting until its source next publishes. A prompt
// on screen that the core hides and at once puts back up (the same key, in
// the answer to "hidden") is not hidden: its show brings the new
// presentation to it where it stands.
//
// Request documents (JSON objects, key order free):
//   observe {now_ms, evidence{scope, candidates, recording, can_present,
//            action_in_progress}}          shown {id}
//   failed {id, now_ms}   hidden {id, now_ms}   dismiss {id, now_ms}
//   begin_action {id}     finish_action {id, completed, now_ms}
//   begin_switch {id, session_id}   switch_stopped {id, session_id, outcome, now_ms}
// A candidate always carries its five keys, absent times as null. The
// recording document is {"status":"idle"}, {"status":"busy"} or
// {"status":"recording","session_id","started_at_ms","occurrence_key"(or null)}.
// The answer: {"accepted": bool, "current": presentation or null/absent,
// "suppressed_keys": [string]}, all required but "current"; a presentation
// needs "id", "candidate" ("key", "kind", "expires_at_ms"; the two times may
// be null or absent) and "phase".

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/app/core_bridge/bridge_error.hpp"
#include "norvalis/app/core_bridge/required_update_policy.hpp"
#include "norvalis/app/recording_contract/recording_status_contract.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::meeting_detection {

using norvalis::app::support::rawValue;

// A recording request function: one request document in, the core's answer
// bytes out.
using NorvalisCoreRequestFunction =
    std::function<std::expected<std::string, core_bridge::velmora_norvalis_core_bridge::BridgeError>(
        const support::JSON& payload)>;

// The way the application sends the detector's and the coordinator's
// requests: the payload goes as "request" of a shared-handle request named
// `operation` ("meeting_detection" or "notifications").
using NorvalisSharedHandleRequest =
    std::function<std::expected<std::string, core_bridge::velmora_norvalis_core_bridge::BridgeError>(
        std::string_view operation, support::JSON payload)>;
NorvalisCoreRequestFunction wrappedCoreRequest(std::string operation, NorvalisSharedHandleRequest send);

// What the coordinator reads of the capture service's snapshot.
struct NorvalisNotificationCaptureSnapshot {
    recording_contract::RecordingNativeStatus status = recording_contract::RecordingNativeStatus::idle;
    std::optional<std::string> sessionID;
    std::optional<std::string> startedAt;
    std::optional<std::string> calendarReminderOccurrenceID;
    bool admissionFenced = false;
    core_bridge::NorvalisRequiredUpdatePolicy::Projection clientPolicy;
    friend bool operator==(const NorvalisNotificationCaptureSnapshot&,
                           const NorvalisNotificationCaptureSnapshot&) = default;
};

class NorvalisNotificationCoordinator {
public:
    enum class Source { calendar, detection, activity };

    struct Candidate {
        std::string key;
        std::string kind;
        std::int64_t expiresAtMs = 0;
        std::optional<std::int64_t> eventEndMs;
        std::optional<std::int64_t> startsAtMs;
        friend bool operator==(const Candidate&, const Candidate&) = default;
    };
    struct Publication {
        Candidate candidate;
        std::uint64_t revision = 0;
        std::function<bool()> show;
        std::function<void()> hide;
    };
    struct Presentation {
        std::uint64_t id = 0;
        Candidate candidate;
        std::string phase;
        friend bool operator==(const Presentation&, const Presentation&) = default;
    };
    struct Response {
        bool accepted = false;
        std::optional<Presentation> current;
        std::vector<std::string> suppressedKeys;
    };

    using Clock = std::function<std::chrono::system_clock::time_point()>;

    NorvalisNotificationCoordinator(NorvalisCoreRequestFunction request, Clock now);

    // Seconds since 1970 times 1000; non-finite gives 0; clamped to
    // [-2^63, 9223372036854774784] and truncated toward zero.
    static std::int64_t millisecondsSince1970(std::chrono::duration<double> sinceEpoch);
    static std::int64_t millisecondsSince1970(std::chrono::system_clock::time_point date);

    void publish(Source source, Candidate candidate, std::function<bool()> show, std::function<void()> hide);
    void withdraw(Source source);
    void extendExpiry(Source source, std::string_view key, std::uint64_t milliseconds);
    bool beginPromptAction(std::string_view key);
    void completePromptAction(std::string_view key, bool completed);
    void finishPromptAction(Source source, std::string_view key);
    std::optional<std::uint64_t> beginSwitch(std::string_view key, std::string_view sessionID);
    bool switchStopped(std::uint64_t id, std::string_view sessionID, bool failed);
    void setExternalPromptVisible(bool visible);
    void setRecording(const NorvalisNotificationCaptureSnapshot& snapshot);
    void setScope(std::optional<std::string> scope);
    // How `source` publishes again after a change of scope; none: it does
    // not (a source that publishes on every change of its own anyway).
    void setRepublisher(Source source, std::function<void()> republish);

    std::optional<std::uint64_t> renderedID() const noexcept { return renderedID_; }
    const std::optional<Presentation>& current() const noexcept { return current_; }
    const std::set<std::string>& suppressedKeys() const noexcept { return suppressedKeys_; }
    std::uint64_t revision() const noexcept { return revision_; }
    const support::JSON& recordingDocument() const noexcept { return recording_; }

    static support::JSON candidateDocument(const Candidate& candidate);
    static support::JSON recordingDocument(const NorvalisNotificationCaptureSnapshot& snapshot);

private:
    std::int64_t nowMilliseconds() const;
    std::optional<Response> send(const support::JSON& payload);
    void reconcile();
    void applyPresentation();
    bool currentHasKey(std::string_view key) const;
    // The first publication (in source order) whose candidate has `key`.
    const Publication* publicationFor(std::string_view key) const;

    NorvalisCoreRequestFunction request_;
    Clock now_;
    std::map<Source, Publication> publications_;
    std::map<Source, std::function<void()>> republishers_;
    std::uint64_t revision_ = 0;
    std::optional<std::string> scope_;
    support::JSON recording_;
    // What `recording_` was made of: the same evidence again changes nothing.
    std::optional<NorvalisNotificationCaptureSnapshot> recordingEvidence_;
    std::optional<Presentation> current_;
    std::optional<Publication> rendered_;
    std::optional<std::uint64_t> renderedID_;
    bool reconciling_ = false;
    bool dirty_ = false;
    bool externalPromptVisible_ = false;
    std::set<std::string> suppressedKeys_;
};

std::string_view rawValue(NorvalisNotificationCoordinator::Source source);

}  // namespace norvalis::app::meeting_detection
