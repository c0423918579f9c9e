/*
 * Chooses which one of several competing notifications is on screen and follows it until it is
 * gone. observe() filters and stores the candidates, and select() then picks a prompt or sends the
 * current one to Hiding. A prompt normally moves from Showing through Presented, and Acting if the
 * user acts, to Hiding; hidden() then frees the place for the next. Keys in dismissed_until_ and
 * suppressed_until_ keep handled prompts from returning before their time. apply_request() maps
 * each request to one of these calls and answers with the resulting state.
 */
#include "norvalis/domain/notification_arbiter.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "companion_json.hpp"
#include "norvalis/support/unicode_text.hpp"
#include "saturating_time.hpp"

namespace norvalis::domain::notifications {

namespace {

constexpr std::int64_t kCalendarSuppressionLimitMs = 3'600'000;

constexpr auto kCandidateKinds = companion_json::words<CandidateKind>("CandidateKind", "calendar", "detected_meeting",
                                                                      "activity", "urgent_activity", "next_meeting");
constexpr auto kPromptPhases =
    companion_json::words<PromptPhase>("PromptPhase", "showing", "presented", "acting", "hiding");

bool is_calendar_like(CandidateKind kind) {
    return kind == CandidateKind::Calendar || kind == CandidateKind::NextMeeting;
}

// Lower is better. Equal ranks are settled by key in best_candidate().
int rank(CandidateKind kind) {
    switch (kind) {
        case CandidateKind::DetectedMeeting:
        case CandidateKind::UrgentActivity: return 0;
        case CandidateKind::Calendar:
        case CandidateKind::NextMeeting: return 1;
        case CandidateKind::Activity: return 2;
    }
    return 3;
}

void insert(std::map<std::string, std::int64_t>& map, const std::string& key, std::int64_t until) {
    map.insert_or_assign(key, until);
}

// Keeps, changes or drops one candidate according to what is being recorded.
std::optional<NotificationCandidate> filter_for_recording(NotificationCandidate candidate,
                                                          const NotificationRecording& recording) {
    using Status = NotificationRecording::Status;
    switch (candidate.kind) {
        case CandidateKind::Calendar:
            // An idle recorder leaves the candidate as it is and a busy one drops it. In the
            // remaining case, the meeting being recorded is dropped and a later one becomes a
            // NextMeeting.
            if (recording.status == Status::Idle) return candidate;
            if (recording.status == Status::Busy) return std::nullopt;
            if (recording.occurrence_key && candidate.key == *recording.occurrence_key) return std::nullopt;
            // Only a meeting that starts after the recording began is the next one.
            if (!candidate.starts_at_ms || *candidate.starts_at_ms <= recording.started_at_ms) return std::nullopt;
            // The changed kind also means that a Calendar prompt already on screen no longer finds
            // its match in select(), and so gets hidden.
            candidate.kind = CandidateKind::NextMeeting;
            return candidate;
        case CandidateKind::DetectedMeeting:
            if (recording.status == Status::Idle) return candidate;
            return std::nullopt;
        case CandidateKind::Activity:
        case CandidateKind::UrgentActivity: return candidate;
        case CandidateKind::NextMeeting:
            if (recording.status == Status::Busy) return std::nullopt;
            return candidate;
    }
    return std::nullopt;
}

}  // namespace

std::string_view candidate_kind_name(CandidateKind kind) { return kCandidateKinds.word(kind); }

std::string_view prompt_phase_name(PromptPhase phase) { return kPromptPhases.word(phase); }

bool is_valid_key(std::string_view key) {
    return !key.empty() && key.size() <= kMaxKeyBytes && !support::contains_control_character(key);
}

// The suppression runs to the meeting's end but at most one hour past its start, or past now_ms if
// the start is unknown. A start at 1,000,000 gives a limit of 4,600,000: an end at 2,800,000 is
// used, while one at 9,000,000 gives 4,600,000. An end not after the start is ignored.
std::int64_t calendar_suppression_end(const NotificationCandidate& candidate, std::int64_t now_ms) {
    const std::int64_t base = candidate.starts_at_ms.value_or(now_ms);
    const std::int64_t limit = timing::saturating_add(base, kCalendarSuppressionLimitMs);
    if (candidate.event_end_ms && base < *candidate.event_end_ms && *candidate.event_end_ms < limit) {
        return *candidate.event_end_ms;
    }
    return limit;
}

bool NotificationArbiter::is_eligible(const NotificationCandidate& candidate, std::int64_t now_ms) const {
    if (!is_valid_key(candidate.key) || now_ms >= candidate.expires_at_ms) return false;
    // Only the presence of the key is tested, not its time, so select() has to remove outdated
    // entries before candidates are judged.
    if (suppressed_until_.contains(candidate.key)) return false;
    if (is_calendar_like(candidate.kind) && dismissed_until_.contains(candidate.key)) return false;
    // No detected-meeting prompt while a dismissed calendar meeting has not ended.
    if (candidate.kind == CandidateKind::DetectedMeeting && !dismissed_until_.empty()) return false;
    return true;
}

// The guard for all prompt transitions: a late or repeated call with an old id, or in the wrong
// phase, changes nothing.
bool NotificationArbiter::current_in(std::uint64_t id, PromptPhase phase) const {
    return current_ && current_->id == id && current_->phase == phase;
}

// The pointer refers into evidence_.candidates and is valid only until the evidence is replaced,
// so select() copies the candidate.
const NotificationCandidate* NotificationArbiter::best_candidate(std::int64_t now_ms) const {
    const NotificationCandidate* best = nullptr;
    for (const auto& candidate : evidence_.candidates) {
        if (!is_eligible(candidate, now_ms)) continue;
        // Strictly better only: on a complete tie the earlier candidate stays.
        if (!best || rank(candidate.kind) < rank(best->kind) ||
            (rank(candidate.kind) == rank(best->kind) && candidate.key < best->key)) {
            best = &candidate;
        }
    }
    return best;
}

void NotificationArbiter::select(std::int64_t now_ms) {
    std::erase_if(dismissed_until_, [now_ms](const auto& entry) { return entry.second <= now_ms; });
    std::erase_if(suppressed_until_, [now_ms](const auto& entry) { return entry.second <= now_ms; });

    // A new prompt needs permission to present and no action in progress. If the id counter is
    // exhausted none is shown, so ids are never reused.
    if (!current_) {
        if (!evidence_.can_present || evidence_.action_in_progress) return;
        const NotificationCandidate* best = best_candidate(now_ms);
        if (!best || id_counter_ == std::numeric_limits<std::uint64_t>::max()) return;
        ++id_counter_;
        // The policy and scope are kept with the prompt, so later changes do not affect the times
        // computed for it, and hidden() can tell whether the scope has changed since.
        shown_policy_ = policy_;
        shown_scope_ = evidence_.scope;
        current_ = CurrentPrompt{id_counter_, *best, PromptPhase::Showing};
        return;
    }
    // A prompt in Acting waits for finish_action() and one in Hiding for hidden(). Replacing it
    // earlier would make those calls fail on an unknown id.
    if (current_->phase == PromptPhase::Acting || current_->phase == PromptPhase::Hiding ||
        evidence_.action_in_progress) {
        return;
    }

    NotificationCandidate& prompt = current_->candidate;
    const NotificationCandidate* match = nullptr;
    bool urgent = false;
    bool calendar_waiting = false;
    for (const auto& candidate : evidence_.candidates) {
        if (!is_eligible(candidate, now_ms)) continue;
        // Both key and kind must agree, so a candidate that changed its kind counts as gone.
        if (!match && candidate.key == prompt.key && candidate.kind == prompt.kind) match = &candidate;
        if (candidate.kind == CandidateKind::UrgentActivity) urgent = true;
        if (is_calendar_like(candidate.kind)) calendar_waiting = true;
    }
    // A detected meeting gives way to a calendar one although its rank is better; rank() only
    // decides when the place is free.
    const bool better_calendar = prompt.kind == CandidateKind::DetectedMeeting && calendar_waiting;

    bool replace = false;
    bool expired = false;
    if (is_calendar_like(prompt.kind)) {
        expired = now_ms >= prompt.expires_at_ms;
        // A calendar prompt goes when it has expired, may not be presented, has lost its candidate
        // or meets an urgent activity. Its expiry is checked on the prompt itself, as the
        // candidate may carry a later one.
        replace = !expired && evidence_.can_present ? (!match || urgent) : true;
    } else {
        replace = !evidence_.can_present || !match || better_calendar ||
                  (urgent && prompt.kind != CandidateKind::UrgentActivity);
    }
    if (better_calendar) {
        // The displaced detected meeting is held back for at least one full presentation time, or
        // until its own expiry if that is later. Otherwise its better rank would bring it back as
        // soon as the place is free.
        const std::int64_t displaced_until = timing::saturating_add(
            now_ms, timing::as_signed_ms(timing::seconds_to_ms(shown_policy_.detection_presentation)));
        insert(suppressed_until_, prompt.key, std::max(displaced_until, prompt.expires_at_ms));
    }
    // The candidate may still be listed with a later expiry, so without this entry the expired
    // prompt could be chosen again.
    if (expired) insert(suppressed_until_, prompt.key, calendar_suppression_end(prompt, now_ms));

    // The prompt stays in current_ until hidden() confirms that it is gone; no successor is picked
    // before that.
    if (replace) {
        current_->phase = PromptPhase::Hiding;
        return;
    }
    // match cannot be null here, because both branches above ask for replacement when there is
    // none.
    prompt.event_end_ms = match->event_end_ms;
    prompt.starts_at_ms = match->starts_at_ms;
    prompt.kind = match->kind;
    // A calendar prompt keeps the expiry it was chosen with.
    if (!is_calendar_like(prompt.kind)) prompt.expires_at_ms = match->expires_at_ms;
}

bool NotificationArbiter::observe(NotificationEvidence evidence, std::int64_t now_ms) {
    // Keys are tied to a scope, so nothing stored under the old one may block candidates of the
    // new one. The current prompt is hidden even in the middle of an action, after which
    // finish_action() returns false for it.
    if (evidence.scope != evidence_.scope) {
        pending_switch_.reset();
        dismissed_until_.clear();
        suppressed_until_.clear();
        if (current_) current_->phase = PromptPhase::Hiding;
    }
    // The cut comes before the validity checks, so invalid or expired candidates also take up
    // places within the limit.
    if (evidence.candidates.size() > kMaxCandidates) evidence.candidates.resize(kMaxCandidates);
    std::vector<NotificationCandidate> kept;
    for (auto& candidate : evidence.candidates) {
        if (!is_valid_key(candidate.key) || now_ms >= candidate.expires_at_ms) continue;
        if (auto filtered = filter_for_recording(std::move(candidate), evidence.recording)) {
            kept.push_back(std::move(*filtered));
        }
    }
    evidence.candidates = std::move(kept);
    // A dismissal lasts until the meeting's latest known end.
    for (const auto& candidate : evidence.candidates) {
        if (!is_calendar_like(candidate.kind) || !candidate.event_end_ms) continue;
        if (auto found = dismissed_until_.find(candidate.key); found != dismissed_until_.end()) {
            // The newly reported end replaces the stored one even if it is earlier; one that has
            // already passed is removed by the select() call below. A candidate without an end
            // leaves the stored time unchanged.
            found->second = *candidate.event_end_ms;
        }
    }
    evidence_ = std::move(evidence);
    select(now_ms);
    return true;
}

bool NotificationArbiter::shown(std::uint64_t id) {
    if (!current_in(id, PromptPhase::Showing)) return false;
    current_->phase = PromptPhase::Presented;
    return true;
}

bool NotificationArbiter::dismiss(std::uint64_t id, std::int64_t now_ms) {
    if (!current_in(id, PromptPhase::Presented)) return false;
    const NotificationCandidate& prompt = current_->candidate;
    if (is_calendar_like(prompt.kind)) {
        // A known end is used as it is. Without one, the dismissal lasts for the configured time
        // from now_ms.
        const std::int64_t until = prompt.event_end_ms.value_or(timing::saturating_add(
            now_ms, timing::as_signed_ms(timing::seconds_to_ms(shown_policy_.calendar_missing_end))));
        // An end that has already passed records nothing, since select() would drop the entry at
        // once.
        if (until > now_ms) insert(dismissed_until_, prompt.key, until);
    } else {
        // Other kinds are held back until the expiry of the dismissed prompt. They go into the
        // suppression map, because any entry in dismissed_until_ also blocks detected meetings.
        insert(suppressed_until_, prompt.key, prompt.expires_at_ms);
    }
    current_->phase = PromptPhase::Hiding;
    return true;
}

bool NotificationArbiter::begin_action(std::uint64_t id) {
    if (!current_in(id, PromptPhase::Presented)) return false;
    current_->phase = PromptPhase::Acting;
    return true;
}

bool NotificationArbiter::begin_switch(std::uint64_t id, std::string_view session_id) {
    // Switching is possible only from a NextMeeting prompt the user has acted on, and only for the
    // session being recorded according to the latest evidence. A second switch is refused while
    // one is pending.
    if (!current_in(id, PromptPhase::Acting) || current_->candidate.kind != CandidateKind::NextMeeting) return false;
    if (!is_valid_key(session_id) || pending_switch_) return false;
    const NotificationRecording& recording = evidence_.recording;
    if (recording.status != NotificationRecording::Status::Recording || recording.session_id != session_id) {
        return false;
    }
    pending_switch_ = PendingSwitch{std::string(session_id), id, false};
    return true;
}

bool NotificationArbiter::switch_stopped(std::uint64_t id, std::string_view session_id, SwitchOutcome outcome,
                                         std::int64_t now_ms) {
    if (!current_in(id, PromptPhase::Acting)) return false;
    // Prompt id and session must both match the pending switch, and stopped makes a repeated
    // report fail.
    if (!pending_switch_ || pending_switch_->id != id || pending_switch_->session_id != session_id ||
        pending_switch_->stopped) {
        return false;
    }
    pending_switch_->stopped = true;
    // A failed stop ends the action as not completed, which clears the pending switch and returns
    // the prompt to Presented. The result is false although the state has changed; true means the
    // switch can go on, with the prompt still in Acting.
    if (outcome == SwitchOutcome::Failed) {
        finish_action(id, false, now_ms);
        return false;
    }
    return true;
}

bool NotificationArbiter::finish_action(std::uint64_t id, bool completed, std::int64_t now_ms) {
    if (!current_in(id, PromptPhase::Acting)) return false;
    pending_switch_.reset();
    if (completed) {
        insert(suppressed_until_, current_->candidate.key, current_->candidate.expires_at_ms);
        current_->phase = PromptPhase::Hiding;
    } else {
        // An unfinished action leaves the prompt on screen, where it can be dismissed or acted on
        // again.
        current_->phase = PromptPhase::Presented;
    }
    // Evidence that arrived during the action left the prompt untouched, so it is applied now and
    // may send a returned prompt straight to Hiding.
    select(now_ms);
    return true;
}

bool NotificationArbiter::hidden(std::uint64_t id, std::int64_t now_ms) {
    if (!current_in(id, PromptPhase::Hiding)) return false;
    // Taken out before the reset, since the key and times are still needed below.
    const NotificationCandidate prompt = std::move(current_->candidate);
    current_.reset();
    // This covers a calendar prompt that ran out while it was being acted on or hidden. If the
    // scope has changed, its key must not enter the new scope's suppressions.
    if (evidence_.scope == shown_scope_ && is_calendar_like(prompt.kind) && prompt.expires_at_ms <= now_ms) {
        insert(suppressed_until_, prompt.key, calendar_suppression_end(prompt, now_ms));
    }
    select(now_ms);
    return true;
}

// A prompt that could not be shown needs no hiding, so the place is freed at once. Its key is
// suppressed before the reset, or select() could pick the same candidate again and fail in a loop.
bool NotificationArbiter::failed(std::uint64_t id, std::int64_t now_ms) {
    if (!current_in(id, PromptPhase::Showing)) return false;
    insert(suppressed_until_, current_->candidate.key, current_->candidate.expires_at_ms);
    current_.reset();
    select(now_ms);
    return true;
}

// accepted reports on the request alone; the current prompt and keys are filled in for refused
// requests too. A key held in both maps is listed twice.
NotificationResponse NotificationArbiter::response(bool accepted) const {
    NotificationResponse answer{accepted, current_, {}};
    answer.suppressed_keys.reserve(dismissed_until_.size() + suppressed_until_.size());
    for (const auto& [key, until] : dismissed_until_) answer.suppressed_keys.push_back(key);
    for (const auto& [key, until] : suppressed_until_) answer.suppressed_keys.push_back(key);
    return answer;
}

NotificationResponse apply_request(NotificationArbiter& arbiter, NotificationRequest request) {
    const bool accepted = std::visit(
        [&arbiter](auto&& r) -> bool {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, ObserveRequest>) {
                return arbiter.observe(std::move(r.evidence), r.now_ms);
            } else if constexpr (std::is_same_v<R, ShownRequest>) {
                return arbiter.shown(r.id);
            } else if constexpr (std::is_same_v<R, DismissRequest>) {
                return arbiter.dismiss(r.id, r.now_ms);
            } else if constexpr (std::is_same_v<R, BeginActionRequest>) {
                return arbiter.begin_action(r.id);
            } else if constexpr (std::is_same_v<R, BeginSwitchRequest>) {
                return arbiter.begin_switch(r.id, r.session_id);
            } else if constexpr (std::is_same_v<R, SwitchStoppedRequest>) {
                return arbiter.switch_stopped(r.id, r.session_id, r.outcome, r.now_ms);
            } else if constexpr (std::is_same_v<R, FinishActionRequest>) {
                return arbiter.finish_action(r.id, r.completed, r.now_ms);
            } else if constexpr (std::is_same_v<R, HiddenRequest>) {
                return arbiter.hidden(r.id, r.now_ms);
            } else {
                // A request type added to the variant without a branch of its own stops the build
                // here instead of being treated as a failure.
                static_assert(std::is_same_v<R, FailedRequest>);
                return arbiter.failed(r.id, r.now_ms);
            }
        },
        request);
    // Built after the request has run, so the answer already shows a prompt that select() has just
    // chosen.
    return arbiter.response(accepted);
}

}  // namespace norvalis::domain::notifications
