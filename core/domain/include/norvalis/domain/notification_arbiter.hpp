#pragma once

// Notification arbitration: which one prompt is on screen (a calendar
// reminder, a detected meeting, an activity warning, the next meeting while
// one is recorded), for how long, and what stays suppressed afterwards.
//
// The caller sends every candidate it could show (observe) and reports each
// step of the chosen prompt's life; after every request it gets the current
// prompt and the suppressed keys. A prompt goes
//   showing --shown--> presented --begin_action--> acting
//   acting --finish_action(completed)--> hiding; (not completed) --> presented
//   presented --dismiss--> hiding;  showing --failed--> removed
//   showing/presented --replaced by a better or vanished candidate--> hiding
//   hiding --hidden--> removed (and the next prompt may be chosen at once)
// A request naming another id, or a prompt in another phase, changes nothing
// and answers false. Ids rise by one per chosen prompt and are never reused.
//
// Choice: only the first 32 candidates count; a candidate is eligible while
// its key is valid (1..512 bytes, no control character), it has not expired
// and its key is not suppressed; a detected meeting only while no dismissed
// calendar meeting is pending. Rank 0 detected_meeting and urgent_activity,
// 1 calendar and next_meeting, 2 activity; then key in ascending byte order;
// then list order. While recording, a calendar candidate of the recorded
// occurrence is dropped, and another one stays only as a next_meeting
// candidate that starts after the recording began; detected meetings are
// offered only while idle; a busy recorder shows only activity prompts.
//
// Suppression: a dismissed calendar or next-meeting prompt until the
// meeting's (latest known) end, else `calendar_missing_end` after the
// dismissal; any other dismissed, completed or failed prompt until its
// expiry; a detected meeting displaced by a calendar prompt until the later
// of its expiry and `detection_presentation` from then; a calendar prompt
// that outlived its expiry until its event's end, at most an hour after its
// start. A change of account scope hides the current prompt and forgets every
// suppression. The policy durations are those of the policy in force when
// the prompt was chosen.
//
// Times are signed milliseconds of one clock chosen by the caller; sums saturate.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "norvalis/domain/automation_policy.hpp"

namespace norvalis::domain::notifications {

enum class CandidateKind : std::uint8_t { Calendar, DetectedMeeting, Activity, UrgentActivity, NextMeeting };

// "calendar", "detected_meeting", "activity", "urgent_activity", "next_meeting".
std::string_view candidate_kind_name(CandidateKind kind);

struct NotificationCandidate {
    std::string key;
    CandidateKind kind = CandidateKind::Calendar;
    std::int64_t expires_at_ms = 0;
    std::optional<std::int64_t> event_end_ms;
    std::optional<std::int64_t> starts_at_ms;

    friend bool operator==(const NotificationCandidate&, const NotificationCandidate&) = default;
};

struct NotificationRecording {
    enum class Status : std::uint8_t { Idle, Recording, Busy };
    Status status = Status::Idle;
    // Recording only.
    std::string session_id;
    std::int64_t started_at_ms = 0;
    std::optional<std::string> occurrence_key;

    friend bool operator==(const NotificationRecording&, const NotificationRecording&) = default;
};

struct NotificationEvidence {
    std::optional<std::string> scope;
    NotificationRecording recording;
    std::vector<NotificationCandidate> candidates;
    bool can_present = false;
    bool action_in_progress = false;

    friend bool operator==(const NotificationEvidence&, const NotificationEvidence&) = default;
};

enum class PromptPhase : std::uint8_t { Showing = 0, Presented = 1, Acting = 2, Hiding = 3 };

// "showing", "presented", "acting", "hiding".
std::string_view prompt_phase_name(PromptPhase phase);

struct CurrentPrompt {
    std::uint64_t id = 0;
    NotificationCandidate candidate;
    PromptPhase phase = PromptPhase::Showing;

    friend bool operator==(const CurrentPrompt&, const CurrentPrompt&) = default;
};

enum class SwitchOutcome : std::uint8_t { Finalized, Failed };

struct ObserveRequest {
    NotificationEvidence evidence;
    std::int64_t now_ms = 0;
};
struct ShownRequest {
    std::uint64_t id = 0;
};
struct DismissRequest {
    std::uint64_t id = 0;
    std::int64_t now_ms = 0;
};
struct BeginActionRequest {
    std::uint64_t id = 0;
};
struct BeginSwitchRequest {
    std::uint64_t id = 0;
    std::string session_id;
};
struct SwitchStoppedRequest {
    std::uint64_t id = 0;
    std::string session_id;
    SwitchOutcome outcome = SwitchOutcome::Finalized;
    std::int64_t now_ms = 0;
};
struct FinishActionRequest {
    std::uint64_t id = 0;
    bool completed = false;
    std::int64_t now_ms = 0;
};
struct HiddenRequest {
    std::uint64_t id = 0;
    std::int64_t now_ms = 0;
};
struct FailedRequest {
    std::uint64_t id = 0;
    std::int64_t now_ms = 0;
};

using NotificationRequest =
    std::variant<ObserveRequest, ShownRequest, DismissRequest, BeginActionRequest, BeginSwitchRequest,
                 SwitchStoppedRequest, FinishActionRequest, HiddenRequest, FailedRequest>;

struct NotificationResponse {
    bool accepted = false;  // observe: always true
    std::optional<CurrentPrompt> current;
    // The dismissed (calendar-time) keys, then the other suppressed keys,
    // each in ascending byte order.
    std::vector<std::string> suppressed_keys;

    friend bool operator==(const NotificationResponse&, const NotificationResponse&) = default;
};

// Keys longer than this are never shown.
inline constexpr std::size_t kMaxKeyBytes = 512;
// Candidates past this many in one observation are ignored.
inline constexpr std::size_t kMaxCandidates = 32;

// A key of 1..512 bytes without control characters.
bool is_valid_key(std::string_view key);

// When a calendar-like prompt's suppression ends: its event end when that
// lies after its start (or now, without a start) and within the hour after
// it, else that hour's end.
std::int64_t calendar_suppression_end(const NotificationCandidate& candidate, std::int64_t now_ms);

class NotificationArbiter {
public:
    // Replaces the live policy; a prompt already chosen keeps its copy.
    void set_policy(const AutomationPolicy& policy) { policy_ = policy; }
    const AutomationPolicy& policy() const { return policy_; }

    bool observe(NotificationEvidence evidence, std::int64_t now_ms);
    bool shown(std::uint64_t id);
    bool dismiss(std::uint64_t id, std::int64_t now_ms);
    bool begin_action(std::uint64_t id);
    bool begin_switch(std::uint64_t id, std::string_view session_id);
    bool switch_stopped(std::uint64_t id, std::string_view session_id, SwitchOutcome outcome, std::int64_t now_ms);
    bool finish_action(std::uint64_t id, bool completed, std::int64_t now_ms);
    bool hidden(std::uint64_t id, std::int64_t now_ms);
    bool failed(std::uint64_t id, std::int64_t now_ms);

    // Whether a candidate could be chosen at now.
    bool is_eligible(const NotificationCandidate& candidate, std::int64_t now_ms) const;

    const std::optional<CurrentPrompt>& current() const { return current_; }
    // The answer every request gets, its own result aside.
    NotificationResponse response(bool accepted) const;

private:
    struct PendingSwitch {
        std::string session_id;
        std::uint64_t id = 0;
        bool stopped = false;
    };

    bool current_in(std::uint64_t id, PromptPhase phase) const;
    void select(std::int64_t now_ms);
    const NotificationCandidate* best_candidate(std::int64_t now_ms) const;

    AutomationPolicy policy_;
    AutomationPolicy shown_policy_;
    NotificationEvidence evidence_;
    std::optional<CurrentPrompt> current_;
    std::optional<std::string> shown_scope_;
    std::uint64_t id_counter_ = 0;
    std::optional<PendingSwitch> pending_switch_;
    std::map<std::string, std::int64_t> dismissed_until_;
    std::map<std::string, std::int64_t> suppressed_until_;
};

// Applies one request and answers with the arbiter's state after it.
NotificationResponse apply_request(NotificationArbiter& arbiter, NotificationRequest request);

}  // namespace norvalis::domain::notifications
