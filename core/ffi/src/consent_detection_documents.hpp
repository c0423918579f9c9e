#pragma once

// The documents of the consent countdown and of meeting detection: the
// requests the application sends (each tagged by "kind": a name, or the
// kind's position in its list) and the answers each kind gets.
//
// Consent countdown requests, in kind order:
//   begin {seconds i64}                      presented {attempt_id u64, now_ms u64}
//   confirm {attempt_id u64, now_ms u64}     snapshot {attempt_id u64, now_ms u64}
//   reset_presentation {attempt_id u64}      cancel {attempt_id u64}
// Answers: cancel true|false; every other kind the snapshot or null:
//   {"attemptId":u64,"durationSeconds":u64,"phase":"awaitingPresentation"|"countingDown"|"ready",
//    "remainingMilliseconds":u64}
//
// Meeting detection requests, in kind order:
//   observe {scope string?, provider u8?, identity u64, available bool,
//            microphone_active bool?, output_active bool?, now_ms u64}
//   snooze {token u64, now_ms u64, wall_ms u64}   snooze_document {now_ms u64}
//   restore_snoozes {document string, now_ms u64, wall_ms u64}
//   interrupt_quiet {}   next_check {}   needs_quiet {identity u64}
//   presented {token u64, now_ms u64}   current {token u64}   can_disable {token u64}
//   dismiss {token u64}   retry {token u64}
// Answers: observe {"duration_ms":u64|null,"provider":u8,"token":u64} or null;
// snooze_document the stored snooze document (see meeting_detection.hpp);
// next_check an integer or null; interrupt_quiet true; the others true|false.
//
// Every request is read strictly: no unknown or repeated member, required
// members present, null only for the members marked "?", integers without
// fraction or exponent within their width. The tag may stand anywhere in the
// object; the two kinds without fields ignore every other member. A request
// may also be an array of its tag and then its field values in the order
// above, optional ones included (null allowed); nothing may follow the last.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <norvalis/domain/consent_countdown.hpp>
#include <norvalis/domain/meeting_detection.hpp>
#include <norvalis/support/json_decode.hpp>

namespace norvalis::ffi {

namespace consent_request {

struct Begin {
    std::int64_t seconds = 0;
};
struct Presented {
    std::uint64_t attempt_id = 0;
    std::uint64_t now_ms = 0;
};
struct Confirm {
    std::uint64_t attempt_id = 0;
    std::uint64_t now_ms = 0;
};
struct Snapshot {
    std::uint64_t attempt_id = 0;
    std::uint64_t now_ms = 0;
};
struct ResetPresentation {
    std::uint64_t attempt_id = 0;
};
struct Cancel {
    std::uint64_t attempt_id = 0;
};

}  // namespace consent_request

using ConsentCountdownRequest =
    std::variant<consent_request::Begin, consent_request::Presented, consent_request::Confirm,
                 consent_request::Snapshot, consent_request::ResetPresentation, consent_request::Cancel>;

namespace detection_request {

using Observe = domain::meeting_detection::Observation;
struct Snooze {
    std::uint64_t token = 0;
    std::uint64_t now_ms = 0;
    std::uint64_t wall_ms = 0;
};
struct SnoozeDocument {
    std::uint64_t now_ms = 0;
};
struct RestoreSnoozes {
    std::string document;
    std::uint64_t now_ms = 0;
    std::uint64_t wall_ms = 0;
};
struct InterruptQuiet {};
struct NextCheck {};
struct NeedsQuiet {
    std::uint64_t identity = 0;
};
struct Presented {
    std::uint64_t token = 0;
    std::uint64_t now_ms = 0;
};
struct Current {
    std::uint64_t token = 0;
};
struct CanDisable {
    std::uint64_t token = 0;
};
struct Dismiss {
    std::uint64_t token = 0;
};
struct Retry {
    std::uint64_t token = 0;
};

}  // namespace detection_request

using DetectionRequest =
    std::variant<detection_request::Observe, detection_request::Snooze, detection_request::SnoozeDocument,
                 detection_request::RestoreSnoozes, detection_request::InterruptQuiet, detection_request::NextCheck,
                 detection_request::NeedsQuiet, detection_request::Presented, detection_request::Current,
                 detection_request::CanDisable, detection_request::Dismiss, detection_request::Retry>;

// The requests as the value of a member of a larger document.
const support::Decoder<ConsentCountdownRequest>& consent_countdown_request_decoder();
const support::Decoder<DetectionRequest>& detection_request_decoder();

// One whole request text, or nothing when it cannot be read.
std::optional<ConsentCountdownRequest> read_consent_countdown_request(std::string_view text);
std::optional<DetectionRequest> read_detection_request(std::string_view text);

// Applies one request to the handle's state and writes the kind's answer.
std::string answer_consent_countdown(domain::consent_countdown::ConsentCountdown& countdown,
                                     const ConsentCountdownRequest& request);
std::string answer_meeting_detection(domain::meeting_detection::DetectionState& detection,
                                     const DetectionRequest& request);

}  // namespace norvalis::ffi
