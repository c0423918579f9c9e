/*
 * Opens the recording engine and answers its callers with plain status numbers in place of the
 * runtime's error types. Opening resolves the storage layout, opens the store, settles a reset
 * that was interrupted, assembles the core and starts the runtime, which an Engine then owns. The
 * request entries forward to a handler on that runtime and translate its failures through
 * status_of, except where an entry needs numbers of its own. The calendar refresher and the home
 * cache are separate objects with their own state; the home cache is started from an engine and a
 * refresher together.
 */
#include <utility>
#include <variant>

#include "activity_requests.hpp"
#include "aec_report.hpp"
#include "capture_requests.hpp"
#include "capture_session.hpp"
#include "home_cache.hpp"
#include "hosted_calendar_refresher.hpp"
#include "journal_storage.hpp"
#include "norvalis/network/record_stream_sessions.hpp"
#include "norvalis/recording/engine.hpp"
#include "norvalis/store/calendar_plan.hpp"
#include "norvalis/store/sqlcipher_open.hpp"
#include "norvalis/store/storage_lifecycle.hpp"
#include "norvalis/support/json.hpp"
#include "recording_queries.hpp"
#include "runtime.hpp"
#include "runtime_credentials.hpp"
#include "runtime_steps.hpp"
#include "session_support.hpp"
#include "storage_recovery.hpp"
#include "upload_retry.hpp"
#include "upload_status.hpp"

namespace norvalis::recording::engine {

// Owns a started runtime and what open learned about its storage. The members are const, but the
// shared pointers lead to mutable objects, so a function that takes a const Engine can still act
// on the runtime.
class Engine {
public:
    Engine(std::shared_ptr<recording::RecordingRuntime> runtime, std::shared_ptr<recording::RuntimeCredentials> adapter,
           store::storage_generation::GenerationPaths paths, bool key_expected)
        : runtime(std::move(runtime)),
          adapter(std::move(adapter)),
          paths(std::move(paths)),
          key_expected(key_expected) {}
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine() {
        if (!runtime->closed.load()) recording::close(*runtime);
    }

    const std::shared_ptr<recording::RecordingRuntime> runtime;
    const std::shared_ptr<recording::RuntimeCredentials> adapter;
    const store::storage_generation::GenerationPaths paths;
    // A store that was already encrypted, or a reset that is pending, needs
    // the key it was made with: a fresh one would strand that data.
    const bool key_expected;
};

namespace {

namespace sg = store::storage_generation;
using recording::RuntimeError;
using recording::RuntimeErrorKind;

// Store failures are 4, busy included; only a database of a newer core is 7.
// A recording in the wrong state or already known is 3; a record-stream
// failure (among them a malformed or changed account scope) is 5; every other
// failure is 4. Requests and the other entries answer alike.
std::uint32_t status_of(const RuntimeError& error) {
    // A store error is looked at before the kind, so a failure that carries one is classed by the
    // store's error alone, whatever its runtime kind is.
    if (const auto* store = error.store_error()) {
        return store->kind() == store::StoreErrorKind::DatabaseTooNew ? 7 : 4;
    }
    switch (error.kind()) {
        case RuntimeErrorKind::NotActive:
        case RuntimeErrorKind::Duplicate: return 3;
        case RuntimeErrorKind::Stream: return 5;
        default: return 4;
    }
}

// Moves the value out of a successful result and reduces a failure to its status, so the error's
// details end here.
template <class T>
Answer<T> answer_of(std::expected<T, RuntimeError> result) {
    if (!result) return std::unexpected(status_of(result.error()));
    return std::move(*result);
}

// Success is 0, a number status_of never gives, so a caller can tell the two apart by the number
// alone.
std::uint32_t status_of_request(const std::expected<void, RuntimeError>& result) {
    return result ? 0 : status_of(result.error());
}

// An intake that has not ended stays nullopt rather than turning into an empty word with 0 ms.
std::optional<EndedIntake> ended_intake_of(const std::optional<recording::IntakeEnd>& intake_end) {
    if (!intake_end) return std::nullopt;
    return EndedIntake{std::string(recording::storage_exhaustion_word(intake_end->cause)), intake_end->kept_ms};
}

// The planner the application's requests reach, planned inside the store's
// calendar authority so that its suppressed aliases are the ones it commits.
recording::CalendarReminderPlanner reminder_planner(const OpenRequest& request) {
    // Both callbacks are needed; with either one missing the core is given an empty planner.
    if (!request.plan_request_time || !request.plan_reminders) return {};
    return [time = request.plan_request_time, plan = request.plan_reminders](
               std::string_view request_json,
               const recording::CalendarPlanInStore& in_store) -> std::expected<std::string, store::StoreError> {
        // The request's time comes first because the store is entered with it. A request that
        // yields no time fails before the store is reached.
        const auto now_ms = time(request_json);
        if (!now_ms) return std::unexpected(store::StoreError::invalid_calendar_authority_request());
        std::optional<std::string> planned;
        // The store runs the callback with the suppressed aliases, and the plan made there comes
        // out through the captured planned. The return value tells the store whether there is a
        // plan. Since planned lives in this stack frame, the callback may run only while in_store
        // does.
        auto ran = in_store(*now_ms, [&](const std::vector<std::string>& suppressed) {
            planned = plan(request_json, suppressed);
            return planned.has_value();
        });
        if (!ran) return std::unexpected(std::move(ran.error()));
        if (!planned) return std::unexpected(store::StoreError::invalid_calendar_authority_request());
        return std::move(*planned);
    };
}

std::optional<audio_key::GenerationIdBytes> generation_bytes(const sg::GenerationPaths& paths) {
    if (!paths.selected) return std::nullopt;
    return paths.selected->bytes;
}

// The key of the active generation from the keychain, never made here.
std::optional<audio_key::AudioSealingKey> stored_key(const audio_key::AudioKeySource& source,
                                                     const sg::GenerationPaths& paths) {
    // The last argument forbids making a key. A failed lookup becomes nullopt rather than an
    // error, so it is left to the opening of the store what a missing key means.
    auto loaded = audio_key::load_or_create_audio_key(source, generation_bytes(paths), false);
    if (!loaded) return std::nullopt;
    return audio_key::aead_key_from_bytes(loaded->bytes());
}

// What the engine is to run on once the disk has been examined. requires_storage_reset is true
// only together with StorageResetOpen; a normal open and a required close both carry false.
struct Bootstrap {
    std::variant<recording::NormalOpen, recording::StorageResetOpen, recording::CloseRequiredOpen> result;
    bool requires_storage_reset = false;
};

// The storage after an interrupted reset, given the store just opened. The
// error is the open's status.
std::expected<Bootstrap, std::uint32_t> bootstrap(sg::GenerationPaths paths, store::CoreStore store,
                                                  const std::optional<audio_key::AudioSealingKey>& key,
                                                  const OpenRequest& request) {
    // Not being able to tell whether a reset was interrupted is 8. With none pending, the store
    // goes on as it was opened.
    const auto pending = sg::reset_pending(paths);
    if (!pending) return std::unexpected(8u);
    if (!*pending) return Bootstrap{recording::NormalOpen{std::move(store), std::move(paths)}, false};

    const std::uint8_t status = store::sqlcipher::store_status(store);
    if (status == 1) return std::unexpected(7u);  // recorded as undecryptable
    if (status == 2) return std::unexpected(7u);  // a substitute for a database too new

    // The store opened on its file with its key: finish the published reset.
    if (status == 3 && key) {
        if (!sg::generation_flags(paths)) return std::unexpected(8u);
        const auto cleaned = sg::clean_up_at_open(paths, store);
        if (cleaned) return Bootstrap{recording::NormalOpen{std::move(store), std::move(paths)}, false};
        if (cleaned.error().is(sg::StorageGenerationError::Kind::DeletionSnapshotChanged)) {
            // The receipt no longer matches the disk: the engine runs in
            // memory, offering the reset again, and touches none of the files.
            { [[maybe_unused]] auto released = std::move(store); }
            auto volatile_store = recording::open_volatile_engine_store(
                {.paths = paths, .sqlcipher_enabled = false, .encryption_fail_closed = false});
            if (!volatile_store) return std::unexpected(8u);
            // Deletions the volatile store already found are used as they are; otherwise they are
            // planned now. The reset that is offered needs this plan, so failing to make one fails
            // the open.
            auto plan = std::move(volatile_store->pending_deletions);
            if (!plan) {
                auto planned = sg::plan_pending_deletions(paths);
                if (!planned) return std::unexpected(8u);
                plan = std::move(*planned);
            }
            return Bootstrap{
                recording::StorageResetOpen{std::move(volatile_store->store), std::move(paths), std::move(plan)}, true};
        }
        return std::unexpected(8u);
    }
    // The application's own key cannot stand in for the replacement's.
    if (request.key_argument) return std::unexpected(8u);

    // Replace the generation the interrupted reset left unusable, once per
    // process: a second try could only race the first one's files.
    if (!sg::claim_replacement_attempt()) return std::unexpected(8u);
    { [[maybe_unused]] auto released = std::move(store); }
    auto start = sg::replace_generation(paths);
    if (!start) return std::unexpected(8u);
    // The order matters from here: the replacement gets its own key, its store is opened with that
    // key and the policy from start, and only then is the reset published. A failure before that
    // leaves the replacement unpublished and answers 8.
    auto new_key = sg::recordings_audio_key(request.key_source, start->replacement);
    if (!new_key) return std::unexpected(8u);
    if (!sg::open_generation_store(start->replacement, start->policy, *new_key)) return std::unexpected(8u);
    const auto published = sg::resume_interrupted_reset(paths, start->replacement);
    // PublicationUnconfirmed is accepted like success because the outcome for the caller is the
    // same: this open gives no engine, and the next one reads the reset state from disk again.
    if (!published && !published.error().is(sg::StorageGenerationError::Kind::PublicationUnconfirmed)) {
        return std::unexpected(8u);
    }
    return Bootstrap{recording::CloseRequiredOpen{}, false};
}

}  // namespace

// Gives a running engine or the status that stopped the open: 4 when the layout or the store
// cannot be opened, 7 for a database that is too new or recorded as undecryptable, 8 from the
// handling of an interrupted reset, 10 when the storage was replaced or the core could not be
// assembled. A failed start answers through status_of.
std::expected<std::shared_ptr<Engine>, std::uint32_t> open(OpenRequest request) {
    auto paths = sg::open_storage_layout(request.database_path, request.recordings_path, sg::SettingsChoice{});
    if (!paths) return std::unexpected(4u);
    // Temporary files of marker publications that died before their rename
    // would pile up; one that cannot go now is tried again at the next open.
    (void)sg::remove_abandoned_publications(*paths->layout);

    // The store asks for the key only when its policy or files need one.
    const bool key_argument = request.key_argument;
    const auto given_key = request.key;
    const auto source = request.key_source;
    // The key service captures copies, so it stays valid whatever becomes of paths, which is moved
    // into the Engine at the end.
    const sg::GenerationPaths key_paths = *paths;
    store::engine::EngineKeyServices keys{
        [key_argument, given_key, source, key_paths](
            bool, bool) -> std::expected<std::optional<audio_key::AudioSealingKey>, store::StoreError> {
            if (key_argument) return given_key;
            return stored_key(source, key_paths);
        },
        audio_key_admission::admit_key};
    auto opened = store::engine::open_store_with_policy(paths->database_path, keys, paths->recordings_path, false);
    if (!opened) {
        return std::unexpected(opened.error().kind() == store::StoreErrorKind::DatabaseTooNew ? 7u : 4u);
    }
    // A substitute for a database of a newer core: nothing here may touch it.
    if (store::sqlcipher::store_status(opened->store) == 2) return std::unexpected(7u);
    // An encrypted store whose key is missing must never get a new one.
    const bool key_expected = store::sqlcipher::store_status(opened->store) != 3;
    // The key the store reports comes first, and the request's key is the fallback when it reports
    // none. Bootstrap and the core are both given this one value, so they cannot work under
    // different keys.
    auto key = opened->key ? opened->key : request.key;

    auto booted = bootstrap(*paths, std::move(opened->store), key, request);
    if (!booted) return std::unexpected(booted.error());
    // A replaced generation ends this open with 10 although the replacement itself succeeded. No
    // runtime is started on it here; a later open begins again from the layout.
    if (std::holds_alternative<recording::CloseRequiredOpen>(booted->result)) return std::unexpected(10u);

    auto adapter = std::make_shared<recording::RuntimeCredentials>(request.credential_source);
    auto transport =
        request.transport ? request.transport : std::make_shared<const network::record_stream::RecordStreamTransport>();
    const bool reset_required = booted->requires_storage_reset;
    auto core = recording::assemble_core(std::move(booted->result), adapter, transport, key);
    if (!core) return std::unexpected(10u);
    core->storage_reset.generation_keys = request.key_source;
    core->calendar_planner = reminder_planner(request);
    // The origin and the sessions path are joined as they are, with no separator added. An empty
    // origin leaves the endpoint as assemble_core set it.
    if (!request.hosted_origin.empty()) {
        core->hosted.sessions_endpoint = request.hosted_origin + std::string(network::record_stream::kSessionsPath);
    }
    auto environment = recording::system_environment();
    if (request.launch_thread) environment.launch_thread = request.launch_thread;
    recording::EngineOpenContext context{std::move(*core), *paths, reset_required};
    auto started = recording::start_engine(std::move(context), std::move(environment));
    if (!started) return std::unexpected(status_of(started.error()));
    // A required reset counts as expecting the earlier key, so existing_key_expected then answers
    // true whatever the store's status was.
    return std::make_shared<Engine>(std::move(*started), std::move(adapter), std::move(*paths),
                                    key_expected || reset_required);
}

// Answers without an Engine: the layout is resolved and asked, and no store is opened here. Both
// failures are 8.
std::expected<bool, std::uint32_t> storage_reset_pending(const std::string& database_path,
                                                         const std::string& recordings_path) {
    auto paths = sg::open_storage_layout(database_path, recordings_path, sg::SettingsChoice{});
    if (!paths) return std::unexpected(8u);
    auto pending = sg::reset_pending(*paths);
    if (!pending) return std::unexpected(8u);
    return *pending;
}

std::uint32_t ingest(Engine& engine, std::string_view recording_id, std::uint8_t lane,
                     std::span<const std::uint8_t> pcm, std::uint64_t capture_generation, bool silence) {
    // Samples are 16 bits wide, two bytes each, so 640 bytes of pcm count as 320 samples.
    const std::uint64_t samples = pcm.size() / 2;
    recording::AudioChunk chunk;
    if (silence) {
        // For silence only the length of pcm counts: 640 bytes become a chunk of 320 silent
        // samples, and the bytes themselves are not read.
        chunk = network::record_stream::silence_chunk(lane, samples, capture_generation);
    } else {
        chunk.payload.assign(pcm.begin(), pcm.end());
        chunk.sample_count = samples;
        chunk.generation = capture_generation;
        chunk.lane = lane;
        chunk.encoding = static_cast<std::uint8_t>(network::record_audio_streaming_contract::AudioEncoding::PcmS16le);
    }
    const auto queued = recording::ingest_pcm(*engine.runtime, recording_id, std::move(chunk));
    if (queued) return 0;
    // Narrower than status_of: a recording that is not active is 3, and everything else, a
    // duplicate or a stream failure included, is 4.
    return queued.error().is(RuntimeErrorKind::NotActive) ? 3 : 4;
}

bool requires_storage_reset(const Engine& engine) { return recording::requires_storage_reset(*engine.runtime); }

bool recovery_allowed(const Engine& engine) { return engine.adapter->recovery_allowed(); }

void set_recovery_policy(Engine& engine, std::string_view scope_fingerprint, std::optional<bool> allow) {
    engine.adapter->set_recovery_policy(scope_fingerprint, allow);
}

std::uint32_t wake_all(Engine& engine) {
    const auto woken = recording::handle_wake_all(*engine.runtime);
    return woken ? 0 : status_of(woken.error());
}

std::uint32_t set_automation_timing(Engine& engine, const domain::notifications::AutomationPolicy& policy) {
    return status_of_request(recording::set_automation_timing(*engine.runtime, policy));
}

Answer<store::recording_stream::RecordingStreamState> start(Engine& engine, StartFields fields) {
    return answer_of(recording::handle_start(*engine.runtime, std::move(fields)));
}

Answer<StopResult> stop(Engine& engine, std::string_view recording_id, std::string_view recording_ended_at,
                        std::uint64_t now_ms) {
    auto stopped = recording::handle_stop(*engine.runtime, recording_id, recording_ended_at, now_ms);
    if (!stopped) return std::unexpected(status_of(stopped.error()));
    return StopResult{std::move(stopped->state), ended_intake_of(stopped->intake_end)};
}

Answer<store::recording_stream::RecordingStreamState> checkpoint(Engine& engine, std::string_view recording_id,
                                                                 std::uint64_t now_ms) {
    return answer_of(recording::handle_checkpoint(*engine.runtime, recording_id, now_ms));
}

Answer<std::vector<store::recording_stream::RecordingStreamState>> recordings(Engine& engine) {
    return answer_of(recording::handle_recordings(*engine.runtime));
}

Answer<std::vector<store::recording_stream::RecordingStreamState>> recover(Engine& engine) {
    return answer_of(recording::handle_recover(*engine.runtime));
}

Answer<store::recording_stream::RecordingStreamCounts> recording_summary(Engine& engine) {
    return answer_of(recording::handle_recording_summary(*engine.runtime));
}

bool can_release_volatile_recordings(Engine& engine) {
    return recording::handle_can_release_volatile_recordings(*engine.runtime);
}

Answer<bool> saved_locally(Engine& engine, std::string_view recording_id) {
    return answer_of(recording::handle_recording_durability(*engine.runtime, recording_id));
}

Answer<recording::UploadSnapshot> upload_snapshot(Engine& engine) {
    return answer_of(recording::handle_upload_snapshot(*engine.runtime));
}

Answer<recording::UploadQueueSnapshot> upload_queue_snapshot(Engine& engine, std::string_view account_scope,
                                                             std::uint64_t offset) {
    return answer_of(recording::handle_upload_queue_snapshot(*engine.runtime, account_scope, offset));
}

std::uint32_t retry_upload(Engine& engine, std::string_view recording_id, std::string_view account_scope) {
    return status_of_request(recording::handle_retry_upload(*engine.runtime, recording_id, account_scope));
}

Answer<std::optional<RecordingSnapshot>> snapshot(Engine& engine, std::string_view recording_id) {
    // Three outcomes stay apart: a status for a failure, an empty optional when the runtime has
    // nothing to show for the id, and otherwise a snapshot whose parts are moved out of the
    // runtime's answer.
    auto answer = recording::handle_snapshot(*engine.runtime, recording_id);
    if (!answer) return std::unexpected(status_of(answer.error()));
    if (!*answer) return std::optional<RecordingSnapshot>{};
    return std::optional<RecordingSnapshot>{RecordingSnapshot{std::move((*answer)->state),
                                                              std::move((*answer)->delivered_reference),
                                                              ended_intake_of((*answer)->intake_end)}};
}

Answer<std::optional<audio::aec::AecDiagnostics>> aec_diagnostics(Engine& engine, std::string_view recording_id) {
    return answer_of(recording::report_aec_diagnostics(*engine.runtime, recording_id));
}

std::uint32_t aec_capture_discontinuity(Engine& engine, std::string_view recording_id) {
    return status_of_request(recording::handle_aec_capture_discontinuity(*engine.runtime, recording_id));
}

std::uint32_t activity_reset(Engine& engine, std::string_view recording_id, std::uint64_t generation,
                             std::optional<CapturedSources> plan) {
    // No plan stays no plan: the handler gets nullopt, not a plan with both sources off.
    std::optional<recording::AudioCapturePlan> captured;
    if (plan) captured = recording::AudioCapturePlan{plan->microphone, plan->system_audio};
    return status_of_request(recording::handle_activity_reset(*engine.runtime, recording_id, generation, captured));
}

Answer<recording::ActivityReport> activity_tick(Engine& engine, std::string_view recording_id,
                                                const ActivityTickFields& fields) {
    recording::ActivityTick tick;
    tick.generation = fields.generation;
    tick.active_capture_ms = fields.active_capture_ms;
    tick.calendar_end_elapsed_ms = fields.calendar_end_elapsed_ms;
    tick.calendar_end_delta_ms = fields.calendar_end_delta_ms;
    tick.observations_current = fields.observations_current;
    return answer_of(recording::handle_activity_tick(*engine.runtime, recording_id, tick));
}

Answer<recording::ActivityReport> activity_lid_observation(Engine& engine, std::string_view recording_id,
                                                           std::uint64_t generation,
                                                           const audio::activity::LidObservation& observation) {
    return answer_of(
        recording::handle_activity_lid_observation(*engine.runtime, recording_id, generation, observation));
}

std::uint32_t activity_step(Engine& engine, ActivityStep step, std::string_view recording_id,
                            std::uint64_t generation) {
    auto& rt = *engine.runtime;
    switch (step) {
        case ActivityStep::RetryPause:
            return status_of_request(recording::handle_activity_retry_pause(rt, recording_id, generation));
        case ActivityStep::DeferInactivityStop:
            return status_of_request(recording::handle_activity_defer_inactivity_stop(rt, recording_id, generation));
        case ActivityStep::CaptureDiscontinuity:
            return status_of_request(recording::handle_activity_capture_discontinuity(rt, recording_id, generation));
        case ActivityStep::DismissWarning:
            return status_of_request(recording::handle_activity_dismiss_warning(rt, recording_id, generation));
        case ActivityStep::ContinueRecording:
            return status_of_request(recording::handle_activity_continue_recording(rt, recording_id, generation));
    }
    // Reached only when step holds a number that is none of the enumerators, such as one cast from
    // an integer. The switch has no default, so a compiler can warn about a new step that is left
    // out.
    return 4;
}

Answer<std::string> calendar_reminder_plan(Engine& engine, std::string_view request_json) {
    return answer_of(recording::handle_calendar_reminder_plan(*engine.runtime, request_json));
}

std::expected<std::optional<RecoveryOffer>, std::uint32_t> recovery_offer(Engine& engine, bool known_busy) {
    const auto offer = storage_recovery::snapshot(*engine.runtime, known_busy);
    // Unavailable has its own number here, 9, because status_of has no separate answer for it.
    if (!offer) return std::unexpected(offer.error().is(RuntimeErrorKind::Unavailable) ? 9u : status_of(offer.error()));
    if (!*offer) return std::optional<RecoveryOffer>{};
    const auto& prompt = **offer;
    // Class and stage are shifted by one, which keeps 0 free: an enumerator numbered 0 is given as
    // 1, and one numbered 2 as 3. The last number is 1 when no recordings are lost and 0 when they
    // are.
    return RecoveryOffer{prompt.token, static_cast<std::uint32_t>(prompt.recovery_class) + 1,
                         static_cast<std::uint32_t>(prompt.stage) + 1, prompt.recordings_lost ? 0u : 1u};
}

std::uint32_t dismiss_recovery(Engine& engine, std::uint64_t token) {
    const auto dismissed = storage_recovery::dismiss(*engine.runtime, token);
    if (!dismissed) return dismissed.error().is(RuntimeErrorKind::Unavailable) ? 9 : status_of(dismissed.error());
    // A call that worked but dismissed nothing is 3, so that 0 is kept for an offer that was
    // really dismissed.
    return *dismissed ? 0 : 3;
}

std::uint8_t reset_storage(const std::shared_ptr<Engine>& engine, std::uint64_t token, bool confirmed) {
    // The request shares ownership of the runtime, which therefore lives at least as long as the
    // request. The outcome's own enum value is the answer; status_of takes no part.
    storage_recovery::ResetRequest request{engine->runtime, token, confirmed};
    return static_cast<std::uint8_t>(storage_recovery::reset_storage(request));
}

std::expected<std::optional<std::string>, std::uint32_t> local_key_target(Engine& engine) {
    auto target = recording::engine_thread_poll(*engine.runtime);
    if (!target) return std::unexpected(status_of(target.error()));
    return std::move(*target);
}

std::optional<bool> has_sealed_journal(const std::string& recordings_path) {
    // A scan that fails is nullopt, not false, so that a caller cannot take recordings that could
    // not be read for recordings without a sealed journal.
    const auto sealed = journal_storage::scan_recordings_encryption(recordings_path);
    if (!sealed) return std::nullopt;
    return *sealed;
}

bool existing_key_expected(const Engine& engine) { return engine.key_expected; }

std::optional<audio_key::GenerationIdBytes> generation_id(const Engine& engine) {
    return generation_bytes(engine.paths);
}

// Brings a key into a running engine. The reset check, the admission and the settled mark happen
// under one lock, so no other holder of runtime_mutex sees them half done. False means this call
// admitted no key, and then nothing is woken.
bool admit_local_key(Engine& engine, audio_key::AudioSealingKey key) {
    auto& rt = *engine.runtime;
    {
        std::lock_guard lock(rt.runtime_mutex);
        if (rt.storage.requires_storage_reset) return false;
        recording::admit_core_audio_key(rt.core, std::move(key));
        // The slot is read back to learn whether the key was taken. The journals get it, and key
        // recovery counts as settled, only if it was.
        if (!rt.core.encryption.key_slot.admitted) return false;
        recording::admit_audio_key_for_journals(rt.core);
        rt.recovery.key_recovery_settled = true;
    }
    // Recordings that waited for the key are retried at once.
    (void)recording::handle_wake_all(rt);
    // Runs after the lock is released, like the wake before it, so a thread that wakes up does not
    // find runtime_mutex still held by this call. A failed wake does not undo the admission, and
    // the answer stays true.
    recording::notify_state_changed(*rt.engine_signal);
    return true;
}

bool audio_key_admitted(Engine& engine) {
    std::lock_guard lock(engine.runtime->runtime_mutex);
    return engine.runtime->core.encryption.key_slot.admitted;
}

bool closing(const Engine& engine) { return engine.runtime->closed.load(); }

// Shares ownership of the signal alone, not of the Engine. A thread can wait on it without keeping
// the Engine alive, and can still ask it whether it is closed after the Engine is gone.
struct EngineSignalRef {
    std::shared_ptr<recording::EngineSignal> signal;
};

std::shared_ptr<EngineSignalRef> engine_signal(const Engine& engine) {
    return std::make_shared<EngineSignalRef>(EngineSignalRef{engine.runtime->engine_signal});
}

bool wait_for_change(EngineSignalRef& signal) { return recording::engine_thread_wait(*signal.signal, std::nullopt); }

bool signal_closed(const EngineSignalRef& signal) { return signal.signal->closed.load(); }

// Ties the refresher's run to an object's life: start_calendar_refresher starts it and the
// destructor stops it. The state is shared, and start_home_cache hands the same one to the home
// cache.
class CalendarRefresher {
public:
    explicit CalendarRefresher(std::shared_ptr<hosted_calendar::HostedCalendarState> state) : state(std::move(state)) {}
    CalendarRefresher(const CalendarRefresher&) = delete;
    CalendarRefresher& operator=(const CalendarRefresher&) = delete;
    ~CalendarRefresher() { hosted_calendar::stop(*state); }

    const std::shared_ptr<hosted_calendar::HostedCalendarState> state;
};

std::shared_ptr<CalendarRefresher> start_calendar_refresher(std::shared_ptr<auth::CliCredentialSource> source,
                                                            std::string origin) {
    hosted_calendar::RefresherOptions options;
    options.service.origin = std::move(origin);
    return std::make_shared<CalendarRefresher>(hosted_calendar::start(std::move(source), std::move(options)));
}

hosted_calendar::HostedCalendarSnapshot calendar_snapshot(CalendarRefresher& calendar) {
    return hosted_calendar::handle_calendar_snapshot(*calendar.state);
}

void calendar_refresh(CalendarRefresher& calendar, bool force) {
    // A forced refresh is a request of its own; without force the refresher is only woken.
    if (force) {
        hosted_calendar::handle_calendar_refresh(*calendar.state);
    } else {
        hosted_calendar::wake(*calendar.state);
    }
}

void calendar_refresh_policy(CalendarRefresher& calendar, bool enabled, std::uint64_t seconds) {
    hosted_calendar::handle_calendar_refresh_policy(*calendar.state, enabled, seconds);
}

// Holds the handle of a started home cache, and the calls below reach the cache through it. It
// cannot be copied, so one object stands for one start.
class HomeCache {
public:
    explicit HomeCache(home_cache::HomeCacheHandle handle) : handle(std::move(handle)) {}
    HomeCache(const HomeCache&) = delete;
    HomeCache& operator=(const HomeCache&) = delete;

    home_cache::HomeCacheHandle handle;
};

std::expected<std::shared_ptr<HomeCache>, std::uint32_t> start_home_cache(Engine& engine, CalendarRefresher& calendar,
                                                                          std::string_view path,
                                                                          std::string_view session_epoch,
                                                                          std::int32_t utc_offset_seconds) {
    // The cache is given the refresher's own calendar state, not a copy, so both see the same
    // calendar. Whatever stopped the start is answered as 4.
    auto started = home_cache::start(*engine.runtime, calendar.state, path, session_epoch, utc_offset_seconds);
    if (!started) return std::unexpected(4u);
    return std::make_shared<HomeCache>(std::move(*started));
}

void home_cache_refresh(HomeCache& cache) { home_cache::handle_refresh(*cache.handle.state()); }

Answer<std::optional<std::string>> home_cache_snapshot(HomeCache& cache, std::string_view scope_fingerprint,
                                                       bool private_notes) {
    auto document = home_cache::handle_snapshot(
        *cache.handle.state(), scope_fingerprint,
        private_notes ? home_cache::HomeCacheSource::PrivateNotes : home_cache::HomeCacheSource::Meetings);
    // The numbers tell the stages apart: 5 when the cache gives no answer, 4 when its document
    // cannot be written as text. Having no document is a success with an empty optional.
    if (!document) return std::unexpected(5u);
    if (!*document) return std::optional<std::string>{};
    auto text = support::dump_compact(**document);
    if (!text) return std::unexpected(4u);
    return std::optional<std::string>{std::move(*text)};
}

Answer<std::string> home_cache_changes(HomeCache& cache, std::string_view scope_fingerprint) {
    auto changes = home_cache::handle_changes(*cache.handle.state(), scope_fingerprint);
    if (!changes) return std::unexpected(5u);
    auto text = support::dump_compact(*changes);
    if (!text) return std::unexpected(4u);
    return std::move(*text);
}

bool home_cache_revoke(HomeCache& cache) {
    // True only when the private file is reported as removed. Every other outcome is false, so a
    // caller cannot take the file for gone when that is not established.
    return home_cache::handle_revoke(*cache.handle.state()) == home_cache::PrivateFileRemoval::Removed;
}

bool home_cache_stop(HomeCache& cache) {
    return home_cache::handle_stop(*cache.handle.state()) == home_cache::PrivateFileRemoval::Removed;
}

}  // namespace norvalis::recording::engine
