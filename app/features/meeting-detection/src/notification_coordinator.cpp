/*
 * Gathers at most one prompt candidate per source and lets the core choose which is presented.
 * Published candidates, scope, recording state and external prompt visibility go out together in
 * an "observe" request built by reconcile. applyPresentation then brings the screen in line with
 * the answer and reports "shown", "hidden" or "failed". Each decoded answer replaces current_, so
 * ids and phases needed after a send have to be copied before it. Callbacks may call back into the
 * coordinator: during a pass, such calls mark it dirty and the loop runs again.
 */
#include "norvalis/app/meeting_detection/notification_coordinator.hpp"

#include <cmath>
#include <utility>

#include "norvalis/support/rfc3339_millis.hpp"

namespace norvalis::app::meeting_detection {

using support::rawValue;

namespace {

using Coordinator = NorvalisNotificationCoordinator;

// The largest double below 2^63: the top of the clamp, so that the
// conversion to a signed 64-bit integer is always defined.
constexpr double kLargestMilliseconds = 9223372036854774784.0;
// Exactly -2^63, which a double can hold, so this end of the clamp is the true minimum of the
// integer type.
constexpr double kSmallestMilliseconds = -9223372036854775808.0;

support::Decoded<Coordinator::Candidate> decodeNotificationCandidate(const support::JSON& value,
                                                                     const support::CodingPath& path) {
    support::RecordReader in(value, path);
    Coordinator::Candidate out;
    in.required("key", out.key);
    in.required("kind", out.kind);
    in.required("expires_at_ms", out.expiresAtMs);
    in.lenientOptional("event_end_ms", out.eventEndMs);
    in.lenientOptional("starts_at_ms", out.startsAtMs);
    return in.finish(std::move(out));
}

support::Decoded<Coordinator::Presentation> decodeNotificationPresentation(const support::JSON& value,
                                                                           const support::CodingPath& path) {
    support::RecordReader in(value, path);
    Coordinator::Presentation out;
    in.required("id", out.id);
    in.required<Coordinator::Candidate>("candidate", out.candidate, &decodeNotificationCandidate);
    in.required("phase", out.phase);
    return in.finish(std::move(out));
}

support::Decoded<Coordinator::Response> decodeNotificationResponse(std::string_view bytes) {
    auto parsed = support::parseJSON(bytes);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    support::RecordReader in(*parsed, {});
    Coordinator::Response out;
    in.required("accepted", out.accepted);
    in.lenientOptional<Coordinator::Presentation>("current", out.current, &decodeNotificationPresentation);
    in.required("suppressed_keys", out.suppressedKeys);
    return in.finish(std::move(out));
}

// One required update out of the three is enough; recordingDocument then reports a running
// recording as busy.
bool hasRequiredUpdate(const core_bridge::NorvalisRequiredUpdatePolicy::Projection& policy) {
    using Status = core_bridge::NorvalisRequiredUpdatePolicy::Status;
    return policy.appUpdate == Status::required || policy.vexilUpdate == Status::required ||
           policy.pluginUpdate == Status::required;
}

}  // namespace

std::string_view rawValue(NorvalisNotificationCoordinator::Source source) {
    switch (source) {
        case NorvalisNotificationCoordinator::Source::calendar: return "calendar";
        case NorvalisNotificationCoordinator::Source::detection: return "detection";
        case NorvalisNotificationCoordinator::Source::activity: return "activity";
    }
    return "calendar";
}

// Puts the payload under "request", so {"kind": "shown", "id": 7} is sent as {"request": {"kind":
// "shown", "id": 7}}. The returned function owns the operation name and the sender and can be
// called repeatedly.
NorvalisCoreRequestFunction wrappedCoreRequest(std::string operation, NorvalisSharedHandleRequest send) {
    return [operation = std::move(operation), send = std::move(send)](const support::JSON& payload) {
        support::JSON document = support::JSON::object();
        document["request"] = payload;
        return send(operation, std::move(document));
    };
}

// Starting from the idle document means that a first snapshot which also maps to idle causes no
// request.
NorvalisNotificationCoordinator::NorvalisNotificationCoordinator(NorvalisCoreRequestFunction request, Clock now)
    : request_(std::move(request)), now_(std::move(now)), recording_(support::JSON{{"status", "idle"}}) {}

// Fractions are cut toward zero: 1.2345 s gives 1234 and -0.0015 s gives -1. NaN and infinity give
// 0 instead of a clamped end, and so does a finite input whose product overflows to infinity.
std::int64_t NorvalisNotificationCoordinator::millisecondsSince1970(std::chrono::duration<double> sinceEpoch) {
    const double product = sinceEpoch.count() * 1000.0;
    if (!std::isfinite(product)) return 0;
    if (product >= kLargestMilliseconds) return static_cast<std::int64_t>(kLargestMilliseconds);
    if (product <= kSmallestMilliseconds) return static_cast<std::int64_t>(kSmallestMilliseconds);
    return static_cast<std::int64_t>(product);
}

std::int64_t NorvalisNotificationCoordinator::millisecondsSince1970(std::chrono::system_clock::time_point date) {
    return millisecondsSince1970(std::chrono::duration<double>(date.time_since_epoch()));
}

std::int64_t NorvalisNotificationCoordinator::nowMilliseconds() const { return millisecondsSince1970(now_()); }

// Both optional times are written as null when absent, so the document has the same five keys for
// every candidate.
support::JSON NorvalisNotificationCoordinator::candidateDocument(const Candidate& candidate) {
    support::JSON document = support::JSON::object();
    document["key"] = candidate.key;
    document["kind"] = candidate.kind;
    document["expires_at_ms"] = candidate.expiresAtMs;
    document["event_end_ms"] = candidate.eventEndMs ? support::JSON(*candidate.eventEndMs) : support::JSON(nullptr);
    document["starts_at_ms"] = candidate.startsAtMs ? support::JSON(*candidate.startsAtMs) : support::JSON(nullptr);
    return document;
}

// Reduces a snapshot to idle, busy or recording. Whatever is neither plainly idle nor a complete,
// unfenced recording becomes busy, including a start time that does not parse.
support::JSON NorvalisNotificationCoordinator::recordingDocument(const NorvalisNotificationCaptureSnapshot& snapshot) {
    const support::JSON busy{{"status", "busy"}};
    // Tested ahead of the status, so a policy that blocks starting turns even an idle snapshot
    // into busy.
    if (snapshot.clientPolicy.blocksStart) return busy;
    if (snapshot.status == recording_contract::RecordingNativeStatus::idle) return support::JSON{{"status", "idle"}};
    if (snapshot.status != recording_contract::RecordingNativeStatus::recording || snapshot.admissionFenced ||
        hasRequiredUpdate(snapshot.clientPolicy) || !snapshot.sessionID || !snapshot.startedAt) {
        return busy;
    }
    const auto started = norvalis::support::parse_rfc3339_millis(*snapshot.startedAt);
    if (!started) return busy;
    support::JSON document = support::JSON::object();
    document["status"] = "recording";
    document["session_id"] = *snapshot.sessionID;
    document["started_at_ms"] = millisecondsSince1970(std::chrono::duration<double>(double(*started) / 1000.0));
    document["occurrence_key"] = snapshot.calendarReminderOccurrenceID
                                     ? support::JSON(*snapshot.calendarReminderOccurrenceID)
                                     : support::JSON(nullptr);
    return document;
}

// Sends one request and adopts the state in its answer, also when accepted is false. If there is
// no request function, no bytes or no decodable answer, it returns nullopt and leaves current_ and
// suppressedKeys_ as they were. References into current_ do not survive a successful call.
std::optional<NorvalisNotificationCoordinator::Response> NorvalisNotificationCoordinator::send(
    const support::JSON& payload) {
    if (!request_) return std::nullopt;
    auto bytes = request_(payload);
    if (!bytes) return std::nullopt;
    auto answer = decodeNotificationResponse(*bytes);
    if (!answer) return std::nullopt;
    current_ = answer->current;
    suppressedKeys_ = std::set<std::string>(answer->suppressedKeys.begin(), answer->suppressedKeys.end());
    return std::move(*answer);
}

// If two sources publish the same key, the first in the container's order is found. The pointer
// refers into publications_, so it must not be used after that entry is erased.
const NorvalisNotificationCoordinator::Publication* NorvalisNotificationCoordinator::publicationFor(
    std::string_view key) const {
    for (const auto& [source, publication] : publications_) {
        if (publication.candidate.key == key) return &publication;
    }
    return nullptr;
}

bool NorvalisNotificationCoordinator::currentHasKey(std::string_view key) const {
    return current_ && current_->candidate.key == key;
}

// Each publication gets a new revision, even under an unchanged key. If revision 4 is on screen
// and the same key comes back as 5, applyPresentation sees the difference and calls the new show
// function.
void NorvalisNotificationCoordinator::publish(Source source, Candidate candidate, std::function<bool()> show,
                                              std::function<void()> hide) {
    ++revision_;  // unsigned: wraps at 2^64
    publications_[source] = Publication{std::move(candidate), revision_, std::move(show), std::move(hide)};
    reconcile();
}

// Does not hide anything itself. rendered_ holds its own copy of the publication, so the hide
// function is still there when the core answers with the phase "hiding".
void NorvalisNotificationCoordinator::withdraw(Source source) {
    if (publications_.erase(source) == 0) return;
    reconcile();
}

// The new expiry counts from now, not from the old one, and so can also be earlier: at 10,000 ms
// an extension by 5,000 gives 15,000, even where 20,000 stood before. The revision stays, so the
// prompt is not shown anew for this.
void NorvalisNotificationCoordinator::extendExpiry(Source source, std::string_view key, std::uint64_t milliseconds) {
    auto found = publications_.find(source);
    if (found == publications_.end() || found->second.candidate.key != key) return;
    const auto now = std::chrono::duration<double>(now_().time_since_epoch());
    found->second.candidate.expiresAtMs =
        millisecondsSince1970(now + std::chrono::duration<double>(double(milliseconds) / 1000.0));
    reconcile();
}

bool NorvalisNotificationCoordinator::beginPromptAction(std::string_view key) {
    if (!currentHasKey(key)) return false;
    const auto answer = send(support::JSON{{"kind", "begin_action"}, {"id", current_->id}});
    return answer && answer->accepted;
}

// The answer itself is not examined, because the reconcile that follows observes the state again
// whether or not the request was accepted.
void NorvalisNotificationCoordinator::completePromptAction(std::string_view key, bool completed) {
    if (!currentHasKey(key)) return;
    (void)send(support::JSON{
        {"kind", "finish_action"}, {"id", current_->id}, {"completed", completed}, {"now_ms", nowMilliseconds()}});
    reconcile();
}

// Acts only if the key is both the current one and the one this source has published, so a late
// call cannot dismiss a prompt of another source with a different key.
void NorvalisNotificationCoordinator::finishPromptAction(Source source, std::string_view key) {
    if (!currentHasKey(key)) return;
    const auto published = publications_.find(source);
    if (published == publications_.end() || published->second.candidate.key != key) return;
    // Copied, since the first send may replace or empty current_ while the dismissal must still
    // name the same presentation.
    const std::uint64_t id = current_->id;
    // An action under way is first ended as not completed, and the dismissal follows.
    if (current_->phase == "acting") {
        (void)send(
            support::JSON{{"kind", "finish_action"}, {"id", id}, {"completed", false}, {"now_ms", nowMilliseconds()}});
    }
    (void)send(support::JSON{{"kind", "dismiss"}, {"id", id}, {"now_ms", nowMilliseconds()}});
    reconcile();
}

// Returns the id from before the send, as the answer may already carry another presentation.
// nullopt stands for a key that is not current, a failed request or a refusal.
std::optional<std::uint64_t> NorvalisNotificationCoordinator::beginSwitch(std::string_view key,
                                                                          std::string_view sessionID) {
    if (!currentHasKey(key)) return std::nullopt;
    const std::uint64_t id = current_->id;
    const auto answer =
        send(support::JSON{{"kind", "begin_switch"}, {"id", id}, {"session_id", std::string(sessionID)}});
    if (!answer || !answer->accepted) return std::nullopt;
    return id;
}

// Works by id and does not look at current_, which may have moved on while the session was
// stopping.
bool NorvalisNotificationCoordinator::switchStopped(std::uint64_t id, std::string_view sessionID, bool failed) {
    const auto answer = send(support::JSON{{"kind", "switch_stopped"},
                                           {"id", id},
                                           {"session_id", std::string(sessionID)},
                                           {"outcome", failed ? "failed" : "finalized"},
                                           {"now_ms", nowMilliseconds()}});
    return answer && answer->accepted;
}

void NorvalisNotificationCoordinator::setExternalPromptVisible(bool visible) {
    if (visible == externalPromptVisible_) return;
    externalPromptVisible_ = visible;
    reconcile();
}

void NorvalisNotificationCoordinator::setRecording(const NorvalisNotificationCaptureSnapshot& snapshot) {
    // Every maintenance pass presents its snapshot; at rest it is the last one.
    if (snapshot == recordingEvidence_) return;
    recordingEvidence_ = snapshot;
    support::JSON document = recordingDocument(snapshot);
    // Different snapshots can reduce to the same document, such as two with different reasons for
    // busy. They cause no request.
    if (document == recording_) return;
    recording_ = std::move(document);
    reconcile();
}

// Clears the publications of the old scope and has each source publish again before the core is
// told.
void NorvalisNotificationCoordinator::setScope(std::optional<std::string> scope) {
    if (scope == scope_) return;
    scope_ = std::move(scope);
    publications_.clear();
    // The republished candidates only mark the pass below, which then tells
    // the core of the new scope and of them in one "observe".
    const bool wasReconciling = std::exchange(reconciling_, true);
    // A copy, because a republisher may call setRepublisher and change the map during the loop.
    const auto republishers = republishers_;
    for (const auto& [source, republish] : republishers) {
        if (republish) republish();
    }
    // Restores the earlier value instead of false. If the scope changed inside a running pass, the
    // reconcile below just sets dirty_ and the outer loop sends the new scope.
    reconciling_ = wasReconciling;
    reconcile();
}

void NorvalisNotificationCoordinator::setRepublisher(Source source, std::function<void()> republish) {
    if (republish) {
        republishers_[source] = std::move(republish);
    } else {
        republishers_.erase(source);
    }
}

// Only the outermost call loops. A nested one, for example from a show function that publishes,
// sets dirty_ and returns, and the loop then observes once more with the new state. This avoids
// recursion and keeps the requests in order.
void NorvalisNotificationCoordinator::reconcile() {
    dirty_ = true;
    if (reconciling_) return;
    reconciling_ = true;
    while (dirty_) {
        dirty_ = false;
        support::JSON candidates = support::JSON::array();
        for (const auto& [source, publication] : publications_) {
            candidates.push_back(candidateDocument(publication.candidate));
        }
        support::JSON evidence = support::JSON::object();
        evidence["scope"] = scope_ ? support::JSON(*scope_) : support::JSON(nullptr);
        evidence["candidates"] = std::move(candidates);
        evidence["recording"] = recording_;
        // A visible external prompt has two effects: nothing may be presented, and an action
        // counts as in progress.
        evidence["can_present"] = !externalPromptVisible_;
        evidence["action_in_progress"] = externalPromptVisible_;
        const support::JSON observe{
            {"kind", "observe"}, {"now_ms", nowMilliseconds()}, {"evidence", std::move(evidence)}};
        // Without an answer the prompt on screen is no longer backed by the core, so it is taken
        // down. The loop ends even if hide has set dirty_, which prevents endless retries; the
        // next change observes again.
        if (!send(observe)) {
            if (rendered_) {
                auto hide = rendered_->hide;
                if (hide) hide();
            }
            rendered_.reset();
            renderedID_.reset();
            break;
        }
        applyPresentation();
    }
    reconciling_ = false;
}

// Handles a presentation that is to leave first and then the one to be shown. The first step can
// change current_, so the second reads it afresh.
void NorvalisNotificationCoordinator::applyPresentation() {
    if (current_ && current_->phase == "hiding") {
        const std::uint64_t id = current_->id;
        std::optional<Publication> leaving = std::move(rendered_);
        // Moving out of an optional leaves it engaged, so it has to be reset to count as empty.
        rendered_.reset();
        renderedID_.reset();
        const bool answered =
            send(support::JSON{{"kind", "hidden"}, {"id", id}, {"now_ms", nowMilliseconds()}}).has_value();
        // A prompt the core puts straight back up (a change of scope
        // arbitrates the one on screen anew) stays where it is: the show
        // below brings the new presentation to it, where a hide and a show
        // would take it off the screen and put it back.
        const bool back = answered && leaving && current_ && current_->phase != "hiding" &&
                          current_->candidate.key == leaving->candidate.key &&
                          publicationFor(current_->candidate.key) != nullptr;
        if (!back && leaving && leaving->hide) leaving->hide();
        // The failed send left current_ in the old "hiding" phase; going on could mark the pass
        // dirty and repeat the same request.
        if (!answered) return;
    }
    if (!current_) return;
    const Publication* match = publicationFor(current_->candidate.key);
    if (match == nullptr) return;
    // The answer to "hidden" can itself bring a presentation that is to be hidden. Another pass
    // takes it through the branch above.
    if (current_->phase == "hiding") {
        dirty_ = true;
        return;
    }
    // With the same id and revision the prompt already stands, so a change of phase alone does not
    // call show again.
    if (renderedID_ == current_->id && rendered_ && rendered_->revision == match->revision) return;

    // A copy: the show function may publish or withdraw meanwhile.
    const Publication shown = *match;
    const std::uint64_t id = current_->id;
    // Read before show runs, because that callback may start an action and thereby replace
    // current_.
    const bool showing = current_->phase == "showing";
    rendered_ = shown;
    renderedID_ = id;
    // A publication without a show function counts as not shown and takes the failure path if the
    // core is waiting.
    const bool onScreen = shown.show ? shown.show() : false;
    // Just the phase "showing" awaits a report. In other phases a new revision is shown without
    // telling the core.
    if (!showing) return;
    if (onScreen) {
        (void)send(support::JSON{{"kind", "shown"}, {"id", id}});
        return;
    }
    (void)send(support::JSON{{"kind", "failed"}, {"id", id}, {"now_ms", nowMilliseconds()}});
    // The hide function runs even though show returned false, to clear whatever it may have set
    // up. The dirty mark then lets the core choose again.
    if (shown.hide) shown.hide();
    rendered_.reset();
    renderedID_.reset();
    dirty_ = true;
}

}  // namespace norvalis::app::meeting_detection
