#pragma once

// The loop of a capture session's stream thread ("norvalis-record-stream"):
// it delivers one recording's journaled audio by running one stream step at
// a time, asks the service whether the meeting ended, chooses how long to
// wait before the next step, backs off from failures and ends once the
// recording no longer needs a stream thread.
//
// Waits after a step that succeeded (they end early on the stream wake):
//   waiting for an account   1 s while capturing, 300 s once stopped;
//   capturing                1 s when blocked (an auth block whose account
//                            is the current one does not count), else 100 ms;
//   stopped                  300 s when blocked (the same exception), or when
//                            the stream's account is not the current one,
//                            no live session runs and the stream names an
//                            account; else 100 ms.
// Back-off after a failed step: 250 ms, doubled after every failure that
// waits, exactly 300 s at most, back to 250 ms once a lane's acknowledged
// sample cursor moves forward in the same epoch. The wait is the jittered
// back-off (uniform in [ceil(m/2), m]) or the server's retry-after,
// whichever is longer; after a write the machine's storage refused (the disk
// is full) it is at most 5 s, so that delivery goes on soon after room comes
// back. Failures that are not classified as stream failures
// print one line per class, not one per attempt:
//   velmora-norvalis-recording:background-retry:<class word>
// Sleeps after failures end early when the runtime closes or a retry is
// asked for.
//
// Stall watch: once capture stopped and the stream is finalizing, audio the
// journal holds that stays unacknowledged for 30 s while the acknowledged
// sample cursors do not move fails the stream with an audio-stage timeout
// (a transient rewind when one is possible).
//
// The worker ends (and takes its session out of the runtime's sessions
// unless the session's ingest failed) when the runtime closes, the
// recording's state is gone, it was delivered (handed to the post-delivery
// work: 300 s out, 3600 s when its row was last updated over a day ago), or
// it stays blocked after capture stopped; a recording whose upload retry is
// still pending starts over instead.
//
// Locks: the runtime mutex only briefly, for lookups, never across a step or
// a wait; the session's meeting-end mutex alone (the ingress counters are
// read before it is taken).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capture_session.hpp"
#include "journal.hpp"
#include "norvalis/domain/meeting_end.hpp"
#include "norvalis/network/record_stream_documents.hpp"
#include "runtime.hpp"
#include "runtime_error.hpp"

namespace norvalis::recording {

inline constexpr Nanos kInitialBackoff = std::chrono::milliseconds(250);
inline constexpr Nanos kMaxBackoff = std::chrono::seconds(300);
inline constexpr Nanos kLiveStreamWait = std::chrono::milliseconds(100);
inline constexpr Nanos kIdleStreamWait = std::chrono::seconds(1);
inline constexpr Nanos kBlockedStreamWait = std::chrono::seconds(300);
// The longest wait after a write the machine's storage refused.
inline constexpr Nanos kStorageRetryWait = std::chrono::seconds(5);
inline constexpr Nanos kStallLimit = std::chrono::seconds(30);
// A tick older than this means the application stopped asking: no polling.
inline constexpr std::uint64_t kActivityTickFreshMs = 5000;
// How far the service's audio frontier may lag the client's samples.
inline constexpr std::uint64_t kFrontierLagLimit = 720'000;
inline constexpr std::int64_t kDeliveredRecentMs = 86'400'000;
inline constexpr std::uint64_t kDeliveredFinishDelaySeconds = 300;
inline constexpr std::uint64_t kStaleDeliveredFinishDelaySeconds = 3600;

// The thread's body: the loop below for the session's recording.
void stream_worker(RecordingRuntime& runtime, const std::shared_ptr<CaptureSession>& session);

// --- Progress

// The epoch and the two acknowledged sample cursors last seen (maxima).
struct StreamProgress {
    std::optional<std::string> epoch;
    std::uint64_t microphone = 0;
    std::uint64_t system = 0;
};
// True when `state` is the same epoch with a larger acknowledged sample
// cursor on either lane; a new epoch replaces the memo without counting.
bool note_stream_progress(StreamProgress& memo, const RecordingStreamState& state);

// --- Back-off and the background-retry lines

class StreamBackoff {
public:
    Nanos delay() const noexcept { return delay_; }
    // Doubles the delay, never beyond kMaxBackoff.
    void grow() noexcept;
    // After progress: the initial delay and no class logged.
    void reset() noexcept;
    // True (and the class is remembered) when `class_word` differs from the
    // class of the last line written.
    bool should_log(std::string_view class_word);
    const std::optional<std::string>& last_logged() const noexcept { return last_logged_; }

private:
    Nanos delay_ = kInitialBackoff;
    std::optional<std::string> last_logged_;
};

// "velmora-norvalis-recording:background-retry:" and the class word (no line feed).
std::string background_retry_line(std::string_view class_word);

// The longer of the jittered back-off and the server's retry-after (whole
// seconds), drawn at `wall_ns` (nanoseconds since the Unix epoch).
Nanos failure_wait(Nanos backoff, std::optional<std::uint64_t> retry_after_seconds, std::string_view recording_id,
                   unsigned __int128 wall_ns);

// What the loop does after a failed step.
struct StepFailureDecision {
    enum class Next : std::uint8_t {
        Exit,      // to the exit check
        Continue,  // the next iteration at once
        Sleep,     // sleep `wait` (ends early on close or a retry request)
        WaitWake,  // wait `wait` on the stream wake
    };
    Next next = Next::Continue;
    Nanos wait{0};
};

// Routes a failed step: blocks, fails or classifies the recording as the
// error asks, prints the log line it needs, and grows the back-off for a
// failure that waits.
StepFailureDecision handle_step_failure(RecordingRuntime& runtime, const std::shared_ptr<CaptureSession>& session,
                                        const RuntimeError& error, StreamBackoff& backoff);

// --- Waiting after a step that succeeded

struct StreamWaitInputs {
    store::recording_stream::DeliveryPhase phase = store::recording_stream::DeliveryPhase::WaitingForAuth;
    bool capturing = false;
    bool blocked = false;
    bool auth_block = false;
    bool identity_matches = false;
    bool live_session = false;
    bool has_account = false;
};
Nanos choose_stream_wait(const StreamWaitInputs& inputs);

// --- Delivered recordings

// 300 s, or 3600 s when the row was last updated a day or more before `now_ms`.
std::uint64_t delivered_finish_delay(const RecordingStreamState& state, std::int64_t now_ms);
// Hands the recording to the post-delivery work with that delay; prints
// "velmora-norvalis-recording:background-retry:processing" when it fails.
void hand_on_delivered(RecordingRuntime& runtime, const RecordingStreamState& state);

// --- Stall watch

struct StallTimer {
    Nanos started_at{0};
    std::uint64_t microphone = 0;  // the acknowledged sample cursors it started with
    std::uint64_t system = 0;
};

enum class StallVerdict : std::uint8_t { Clear, Watching, Stalled };

// One look at a stopped, finalizing stream: `journal` is where its journal
// ends (none: nothing to compare). Starts, restarts or clears the timer;
// Stalled once it ran kStallLimit.
StallVerdict watch_stall(std::optional<StallTimer>& timer, const RecordingStreamState& state,
                         const std::optional<journal::LaneCursors>& journal, Nanos now);

// The watch after a step: a stream that is not finalizing after capture
// stopped (or awaits an upload retry) clears the timer; a stalled one is
// failed with a transient audio-stage timeout where it can be rewound, else
// blocked. True when that failure was recorded (the worker steps again at once).
bool fail_stalled_stream(RecordingRuntime& runtime, const std::shared_ptr<CaptureSession>& session,
                         const RecordingStreamState& state, std::optional<StallTimer>& timer);

// --- Meeting-end polling

using network::record_audio_streaming_contract::UserStreamEndDetectionResponseV2;

// One end-detection answer against the client's lane samples and the answer
// kept from before (replaced by this one's maps when the answer is
// consistent). Uncertain unless every rule holds.
domain::meeting_end::DetectionOutcome evaluate_end_detection(const UserStreamEndDetectionResponseV2& answer,
                                                             std::uint64_t microphone_samples,
                                                             std::uint64_t system_samples,
                                                             std::optional<UserStreamEndDetectionResponseV2>& kept);

// The recording's live session when it may be asked for end detection:
// capture runs and the stream belongs to the current account.
std::shared_ptr<network::record_stream::RecordStreamSessionHandle> end_detection_session(RecordingRuntime& runtime,
                                                                                         std::string_view recording_id);

// One round of polling: takes a waiting answer and starts a new request
// when the policy allows.
void poll_meeting_end(RecordingRuntime& runtime, CaptureSession& session,
                      const std::shared_ptr<network::record_stream::RecordStreamSessionHandle>& live);

}  // namespace norvalis::recording
