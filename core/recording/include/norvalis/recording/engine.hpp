#pragma once

// The recording engine as the C interface drives it: opened over the
// application's storage, fed PCM, asked about its storage reset and its
// storage-recovery offer, given its audio key later, and closed.
//
// Every answer is the C interface's status word, so that the runtime's
// failures are mapped in one place:
//   open     0; 4 layout, store or start failure (SQLite busy included);
//            7 a database too new for this core, or one recorded as
//            undecryptable while a reset is pending; 8 the storage bootstrap
//            after an interrupted reset failed (the caller writes the line);
//            10 a reset was prepared in this process and the engine must not
//            run until the process restarts.
//   ingest   0 queued; 3 unknown recording, closed session or another capture
//            generation; 4 full queue (2048 chunks or 8 MiB) or any other
//            runtime failure. A refused chunk leaves the queue unchanged.
//
// The engine owns the runtime: destroying the last reference closes it (the
// runtime waits at most 250 ms for its threads). Key bytes handed in are
// held only in the runtime's wiped key objects.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/audio/aec.hpp"
#include "norvalis/audio/inactivity.hpp"
#include "norvalis/audio_key/encryption.hpp"
#include "norvalis/auth/credential_source.hpp"
#include "norvalis/domain/automation_policy.hpp"
#include "norvalis/network/record_stream_transport.hpp"
#include "norvalis/recording/records.hpp"
#include "norvalis/store/recording_stream.hpp"

namespace norvalis::recording::engine {

class Engine;

struct OpenRequest {
    std::string database_path;    // D, absolute
    std::string recordings_path;  // R, absolute
    // The account the engine uploads for (null: none).
    std::shared_ptr<auth::CliCredentialSource> credential_source;
    // Whether the caller passed a key argument at all; `key` is that key, or
    // none for an empty one.
    bool key_argument = false;
    std::optional<audio_key::AudioSealingKey> key;
    // Where the keychain items of the install and its generations are read.
    audio_key::AudioKeySource key_source;
    std::shared_ptr<const network::record_stream::RecordStreamTransport> transport;
    // The hosted service's origin ("https://host[:port]") recordings stream
    // to; empty: the build's.
    std::string hosted_origin;
    // Starts the runtime's named threads (a test may hold one back); empty:
    // the system's.
    std::function<bool(std::string name, std::function<void()> body)> launch_thread;
    // The calendar reminder planner over the request's JSON text: the
    // request's `now_ms` (none: the request is refused), and the written plan
    // given the claim aliases the store suppresses (none: refused). Without
    // it a plan request is answered unavailable.
    std::function<std::optional<std::int64_t>(std::string_view)> plan_request_time;
    std::function<std::optional<std::string>(std::string_view, const std::vector<std::string>&)> plan_reminders;
};

// 0 with the engine, else the status above.
std::expected<std::shared_ptr<Engine>, std::uint32_t> open(OpenRequest request);

// Whether a pending deletion is marked for the storage at D and R; 8 when
// the layout or the marker cannot be read.
std::expected<bool, std::uint32_t> storage_reset_pending(const std::string& database_path,
                                                         const std::string& recordings_path);

std::uint32_t ingest(Engine& engine, std::string_view recording_id, std::uint8_t lane,
                     std::span<const std::uint8_t> pcm, std::uint64_t capture_generation, bool silence);

bool requires_storage_reset(const Engine& engine);

// The recovery policy of the engine's account adapter. `allow` absent
// changes nothing; a policy for another scope than the signed-in one is
// dropped.
bool recovery_allowed(const Engine& engine);
void set_recovery_policy(Engine& engine, std::string_view scope_fingerprint, std::optional<bool> allow);
// Makes every waiting retry due at once; 0, or the runtime's status.
std::uint32_t wake_all(Engine& engine);

// The storage-recovery offer as the application sees it: kind is the
// runtime's recovery class + 1, detail the offer's stage + 1, cleared 1 when
// the reset would delete no recordings.
struct RecoveryOffer {
    std::uint64_t token = 0;
    std::uint32_t kind = 0;
    std::uint32_t detail = 0;
    std::uint32_t cleared = 0;
};
// None when no recovery is pending; 9 when the runtime is busy.
std::expected<std::optional<RecoveryOffer>, std::uint32_t> recovery_offer(Engine& engine, bool known_busy);
// 0 dismissed, 3 another token, 9 busy.
std::uint32_t dismiss_recovery(Engine& engine, std::uint64_t token);
// The reset's own code: 0 committed (restart), 1 busy, 2 stale, 3 key
// unavailable, 4 storage failure.
std::uint8_t reset_storage(const std::shared_ptr<Engine>& engine, std::uint64_t token, bool confirmed);

// --- Requests of a running engine
// Failures are the request's status: 3 a recording the runtime does not
// know (or without a live session) or a request that contradicts its state,
// 4 a store failure or any other runtime failure, 5 unavailable, 7 a
// database written by a newer core.
template <class T>
using Answer = std::expected<T, std::uint32_t>;

// The runtime takes the policy first; 0 when it did.
std::uint32_t set_automation_timing(Engine& engine, const domain::notifications::AutomationPolicy& policy);

struct StartFields {
    std::string recording_id;
    std::string recording_epoch;
    std::string journal_name;
    std::string recording_started_at;
    std::optional<std::string> title;
    std::optional<std::string> device_platform;
    std::optional<std::string> calendar_event_id;
    std::optional<std::string> calendar_occurrence_start;
    std::optional<std::string> expected_calendar_scope_fingerprint;
    std::uint64_t now_ms = 0;
};
Answer<store::recording_stream::RecordingStreamState> start(Engine& engine, StartFields fields);
// Why a recording's intake ended before its stop: the machine's storage
// refused a write, "disk-full" (no space left), "disk-quota" (the user's
// quota spent) or "disk-error" (an I/O error of the disk); the audio kept
// is `kept_ms` long (the longer lane).
struct EndedIntake {
    std::string reason;
    std::uint64_t kept_ms = 0;
    friend bool operator==(const EndedIntake&, const EndedIntake&) = default;
};
struct StopResult {
    store::recording_stream::RecordingStreamState state;
    std::optional<EndedIntake> ended_intake;
};
Answer<StopResult> stop(Engine& engine, std::string_view recording_id, std::string_view recording_ended_at,
                        std::uint64_t now_ms);
Answer<store::recording_stream::RecordingStreamState> checkpoint(Engine& engine, std::string_view recording_id,
                                                                 std::uint64_t now_ms);
Answer<std::vector<store::recording_stream::RecordingStreamState>> recordings(Engine& engine);
// The recordings the recovery pass resumed.
Answer<std::vector<store::recording_stream::RecordingStreamState>> recover(Engine& engine);
Answer<store::recording_stream::RecordingStreamCounts> recording_summary(Engine& engine);
bool can_release_volatile_recordings(Engine& engine);
// True when the recording is not held in memory alone.
Answer<bool> saved_locally(Engine& engine, std::string_view recording_id);
Answer<recording::UploadSnapshot> upload_snapshot(Engine& engine);
Answer<recording::UploadQueueSnapshot> upload_queue_snapshot(Engine& engine, std::string_view account_scope,
                                                             std::uint64_t offset);
std::uint32_t retry_upload(Engine& engine, std::string_view recording_id, std::string_view account_scope);
// A recording's state, and the meeting a delivered one ended in; none when
// the runtime has nothing for that recording.
struct RecordingSnapshot {
    store::recording_stream::RecordingStreamState state;
    std::optional<std::string> completed_meeting_id;
    std::optional<EndedIntake> ended_intake;
};
Answer<std::optional<RecordingSnapshot>> snapshot(Engine& engine, std::string_view recording_id);
// None when the recording has no live capture session.
Answer<std::optional<audio::aec::AecDiagnostics>> aec_diagnostics(Engine& engine, std::string_view recording_id);
std::uint32_t aec_capture_discontinuity(Engine& engine, std::string_view recording_id);

// The activity of a recording's capture generation.
struct CapturedSources {
    bool microphone = false;
    bool system_audio = false;
};
std::uint32_t activity_reset(Engine& engine, std::string_view recording_id, std::uint64_t generation,
                             std::optional<CapturedSources> plan);
struct ActivityTickFields {
    std::uint64_t generation = 0;
    std::uint64_t active_capture_ms = 0;
    std::optional<std::uint64_t> calendar_end_elapsed_ms;
    std::optional<std::int64_t> calendar_end_delta_ms;
    bool observations_current = true;
};
Answer<recording::ActivityReport> activity_tick(Engine& engine, std::string_view recording_id,
                                                const ActivityTickFields& tick);
Answer<recording::ActivityReport> activity_lid_observation(Engine& engine, std::string_view recording_id,
                                                           std::uint64_t generation,
                                                           const audio::activity::LidObservation& observation);
enum class ActivityStep : std::uint8_t {
    RetryPause,
    DeferInactivityStop,
    CaptureDiscontinuity,
    DismissWarning,
    ContinueRecording
};
std::uint32_t activity_step(Engine& engine, ActivityStep step, std::string_view recording_id, std::uint64_t generation);

// The written plan, planned under the store's calendar authority.
Answer<std::string> calendar_reminder_plan(Engine& engine, std::string_view request_json);

// --- The local audio key
// Whether the engine still waits for its audio key: the recordings
// directory to examine, or none. 4 when the runtime cannot tell.
std::expected<std::optional<std::string>, std::uint32_t> local_key_target(Engine& engine);
// Whether the recordings directory holds a sealed journal; none when it
// cannot be scanned.
std::optional<bool> has_sealed_journal(const std::string& recordings_path);
// Whether a key must already exist (one is never made then).
bool existing_key_expected(const Engine& engine);
// The active generation's id, when the marker names one.
std::optional<audio_key::GenerationIdBytes> generation_id(const Engine& engine);
// Installs the key and checks the journals against it; false when the
// engine must reset its storage first or the journals refuse the key.
bool admit_local_key(Engine& engine, audio_key::AudioSealingKey key);
bool audio_key_admitted(Engine& engine);
bool closing(const Engine& engine);

// The runtime's signal to the engine's own thread: raised when its state
// changed (a new policy, a key now needed), closed when the engine closes.
struct EngineSignalRef;
std::shared_ptr<EngineSignalRef> engine_signal(const Engine& engine);
// Blocks until the signal is raised (true) or closed (false).
bool wait_for_change(EngineSignalRef& signal);
bool signal_closed(const EngineSignalRef& signal);

// --- The engine's hosted calendar
// The refresher thread ("norvalis-hosted-calendar") of one engine, over its
// account, asking `origin` (empty: the build's). Releasing the last
// reference sets its stop mark and wakes it, without waiting for it.
class CalendarRefresher;
std::shared_ptr<CalendarRefresher> start_calendar_refresher(std::shared_ptr<auth::CliCredentialSource> source,
                                                            std::string origin);
hosted_calendar::HostedCalendarSnapshot calendar_snapshot(CalendarRefresher& calendar);
// Refreshes now when forced, else wakes the refresher.
void calendar_refresh(CalendarRefresher& calendar, bool force);
void calendar_refresh_policy(CalendarRefresher& calendar, bool enabled, std::uint64_t seconds);

// --- The home cache
// One started home cache over an engine and its hosted calendar. Releasing
// the last reference stops it if it still runs.
class HomeCache;
// 4 when it cannot start (a path not ending in "home-cache-v1.json" or not
// absolute, a bad epoch or offset, an unsafe location, a file error).
std::expected<std::shared_ptr<HomeCache>, std::uint32_t> start_home_cache(Engine& engine, CalendarRefresher& calendar,
                                                                          std::string_view path,
                                                                          std::string_view session_epoch,
                                                                          std::int32_t utc_offset_seconds);
void home_cache_refresh(HomeCache& cache);
// The home document as compact JSON, none when there is none; 5 when the
// cache cannot give one for that scope. `private_notes` chooses the notes.
Answer<std::optional<std::string>> home_cache_snapshot(HomeCache& cache, std::string_view scope_fingerprint,
                                                       bool private_notes);
// The change list as compact JSON; 5 when the cache has none to give.
Answer<std::string> home_cache_changes(HomeCache& cache, std::string_view scope_fingerprint);
// Whether the cache file is gone.
bool home_cache_revoke(HomeCache& cache);
bool home_cache_stop(HomeCache& cache);

}  // namespace norvalis::recording::engine
