// A user's retry of a failed upload: which requests are refused and when,
// the recording turned back into a fresh upload attempt with its capture
// session restarted, the word a journal that fails its check leaves in the
// row, what changed between the two passes, and the key recovery a retry
// can bring to light. Real engines over store files, real journal files,
// the fake Vexil child for the account.

#include "upload_retry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "delivery_failures.hpp"
#include "journal_fixture.hpp"
#include "norvalis/audio_key/diagnostics.hpp"
#include "runtime_harness.hpp"
#include "runtime_rules.hpp"
#include "upload_status.hpp"
#include "vexil_accounts.hpp"

namespace norvalis::recording::runtime_test {
namespace retry_cases {

using audio_key::diagnostics::EncryptionEvent;
using journal::JournalError;
using journal_test::pcm_chunk;
using network::record_stream::RecordStreamErrorKind;
using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;
using store::recording_stream::RecordingStreamState;
using testing::vexil_account_id;
using testing::vexil_scope;
using JournalKind = JournalError::Kind;

// The word reads as stage, kind, status and a last number, here finalize, protocol, 409 and 0. The
// two conflicts differ in the stage alone, and both are failures a user may retry.
constexpr std::string_view kFinalizeConflict = "v1:p:finalize:protocol:409:0";
constexpr std::string_view kCreateConflict = "v1:p:create:protocol:409:0";

// Drops the three-character version prefix, because a retry request carries the bare fingerprint.
// The refusal table below sends the prefixed form and gets "authority" for it.
std::string bare_scope(int account) { return vexil_scope(account).substr(3); }

// A stopped recording blocked by an end-intent conflict, bound to account 1.
RecordingStreamState conflict_row(const std::string& id) {
    RecordingStreamState s = stopped_recording_row(id);
    s.delivery_phase = DeliveryPhase::Blocked;
    s.recovery_failure = std::string(kFinalizeConflict);
    // From here on the row looks like one that had a stream and asked for its end, so a retry has
    // a session and a binding to deal with.
    s.meeting_id = "m-" + id;
    s.stream_session_id = "rsess:" + std::string(32, 'c');
    s.stream_created_at = "2025-01-31T09:00:01.000Z";
    s.stream_end_called_at = "2025-01-31T09:05:08.000Z";
    // Account, scope and generation together are the binding a request is checked against. The
    // refusal cases alter the account with the scope, then the scope alone, then the generation of
    // a pending request.
    s.hosted_account_id = vexil_account_id(1);
    s.hosted_scope_fingerprint = vexil_scope(1);
    s.hosted_account_generation = 1;
    // An old stamp, so that a retry can be seen not to move the time backwards.
    s.updated_at_ms = 1000;
    return s;
}

// A recording that never got a stream: the create call met a conflict.
RecordingStreamState unbound_row(const std::string& id) {
    // No hosted binding, meeting or stream session is set here. For such a row the create conflict
    // is what makes it retryable: the refusal table swaps in "v1:p:create:http:500:0" and expects
    // "state".
    RecordingStreamState s = stopped_recording_row(id);
    s.delivery_phase = DeliveryPhase::Blocked;
    s.recovery_failure = std::string(kCreateConflict);
    s.updated_at_ms = 1000;
    return s;
}

// The pointer is tested for null before its kind is read, so an error of another class gives
// false.
bool is_authority(const RuntimeError& error) {
    return error.is(RuntimeErrorKind::Stream) && error.stream_error() != nullptr &&
           error.stream_error()->kind() == RecordStreamErrorKind::AuthorizationChanged;
}

// Reduces an answer to one word, so that the case tables can compare plain strings. A template,
// because a retry answers with nothing on success and the second pass answers with the new row.
template <class T>
std::string outcome(const std::expected<T, RuntimeError>& answer) {
    if (answer) return "accepted";
    // Asked before the class name: an authorization change is a stream error, and its class name
    // alone would not tell it from other stream errors.
    if (is_authority(answer.error())) return "authority";
    return std::string(answer.error().class_name());
}

// The count belongs to the process and goes on from case to case, so a test takes a reading first
// and checks the difference, never the absolute number.
std::uint64_t attempts_counted() { return journal_test::counted(EncryptionEvent::UploadRetryAttempt); }

// The defaults give an engine signed in as account 1, with no audio key and no thread refused.
struct RetryEngineSetup {
    bool signed_in = true;
    std::optional<audio_encryption::AudioKey> audio_key;
    // Session threads whose name is here are refused.
    std::vector<std::string> refused_threads;
};

// An engine signed in as account 1 whose capture-session threads wait until
// the engine is gone: the tests look at the restarted session, not at a
// delivery.
class RetryEngine {
public:
    explicit RetryEngine(const RetryEngineSetup& setup = {}) {
        accounts_ = std::make_unique<testing::VexilAccounts>();
        // Signing in comes before the engine is opened, so its credentials already find account 1
        // when the first request arrives.
        if (setup.signed_in) {
            accounts_->sign_in(1);
            EXPECT_TRUE(accounts_->refresh());
        }
        auto credentials = std::make_shared<recording::RuntimeCredentials>(accounts_->source());
        auto opened = open_test_engine([&](TestEngineOptions& o) {
            o.credentials = credentials;
            // Journals are real files beside the store, which is what lets the tests delete,
            // replace or link them.
            o.file_store = true;
            o.audio_key = setup.audio_key;
            // A promise gives out its future once, so this setup may run once per engine. The
            // shared future can be copied into the launcher and from there into each thread it
            // starts.
            o.launch_thread = [gate = gate_.get_future().share(), refused = setup.refused_threads](
                                  std::string name, std::function<void()> body) {
                // False tells the runtime that the thread did not start. Nothing has been launched
                // at this point, so there is nothing to undo.
                if (std::ranges::find(refused, name) != refused.end()) return false;
                // Just the two capture-session threads are held back; a thread of another name
                // runs its body at once.
                const bool held = name == "norvalis-record-journal" || name == "norvalis-record-stream";
                return recording::system_thread_launcher()(std::move(name), [gate, held, body = std::move(body)] {
                    // The wait is inside the new thread, so the code that launches it goes on and
                    // the retry can return while the session stands still.
                    if (held) gate.wait();
                    body();
                });
            };
        });
        EXPECT_TRUE(opened);
        // When opening fails the engine stays empty, which is why the tests assert ok() before
        // they touch rt().
        if (opened) engine_.emplace(std::move(*opened));
    }
    // Held bodies start only after the engine is gone, so they cannot change a row a test is
    // looking at. Closing the engine must not wait for these threads, since the gate opens after
    // it.
    ~RetryEngine() {
        engine_.reset();  // closed while its session threads still wait
        gate_.set_value();
    }

    bool ok() const { return engine_ && engine_->runtime != nullptr; }
    // Dereferences without a check; ok() has to be true first.
    RecordingRuntime& rt() { return **engine_; }
    const testing::VexilAccounts& accounts() const { return *accounts_; }
    fs::path dir() { return fs::path(rt().core.storage_directory.value_or(std::string())); }
    fs::path journal_path(const RecordingStreamState& s) { return dir() / s.journal_name; }

    // `frames` frames on each lane, made durable; the row's durable bytes
    // become the journal's length.
    void write_journal(RecordingStreamState& s, int frames = 3,
                       std::optional<audio_encryption::AudioKey> key = std::nullopt) {
        // Call this before the row is parked or delivered: it sets the durable length in the
        // caller's row, and the stored row has to carry that length. With a key the journal is
        // sealed, without one it is plain.
        auto log = journal::create(dir(), s.journal_name, s.recording_epoch, std::move(key));
        ASSERT_TRUE(log) << log.error().to_string();
        for (int i = 0; i < frames; ++i) {
            // Two chunks are appended per round, with different last values on the two lanes. The
            // default of 3 frames gives 0, 1, 2 on lane 1 and 7, 8, 9 on lane 2, six chunks in
            // all.
            ASSERT_TRUE(log->append(pcm_chunk(1, 480, 1, static_cast<std::uint8_t>(i))));
            ASSERT_TRUE(log->append(pcm_chunk(2, 480, 1, static_cast<std::uint8_t>(i + 7))));
        }
        auto synced = log->sync();
        ASSERT_TRUE(synced);
        // Taken from the sync and not from the appends, so the row claims no more than was made
        // durable.
        s.journal_durable_bytes = *synced;
    }

    // Stored, and held the way the store gives it back.
    RecordingStreamState store(const RecordingStreamState& s) {
        std::lock_guard lock(rt().runtime_mutex);
        auto saved = store::recording_stream::save_recording_stream(*rt().core.store, s);
        EXPECT_TRUE(saved) << (saved ? "" : saved.error().message());
        // The row is read back and the loaded form is returned. Comparing with that form later
        // means that a difference made by saving alone cannot look like a change made by the
        // retry.
        auto loaded = store::recording_stream::load_recording_stream(*rt().core.store, s.recording_id);
        EXPECT_TRUE(loaded && *loaded);
        return loaded && *loaded ? **loaded : s;
    }
    RecordingStreamState park(const RecordingStreamState& s) {
        // store() takes the runtime mutex itself, so it has to finish before the lock below is
        // taken.
        RecordingStreamState row = store(s);
        std::lock_guard lock(rt().runtime_mutex);
        rt().core.parked.insert_or_assign(row.recording_id, row);
        return row;
    }
    // Held as a delivery with its journal open.
    RecordingStreamState deliver(const RecordingStreamState& s) {
        RecordingStreamState row = store(s);
        // Opened without a key, so this helper suits plain journals. The row's durable length is
        // passed in, so write_journal must have filled it.
        auto log = journal::open_existing(dir(), row.journal_name, row.recording_epoch, row.journal_durable_bytes,
                                          std::nullopt);
        EXPECT_TRUE(log) << log.error().to_string();
        std::lock_guard lock(rt().runtime_mutex);
        recording::DeliveryState delivery;
        delivery.state = row;
        if (log) delivery.journal.emplace(std::move(*log));
        // The row goes into the deliveries and not into the parked rows; a test that needs the
        // parked form uses park() instead.
        rt().core.deliveries.insert_or_assign(row.recording_id, std::move(delivery));
        return row;
    }

    std::expected<void, RuntimeError> retry(const std::string& id, int account = 1) {
        // Both arguments are translated here: the internal id into the public one and the scope
        // into its bare form. Passing either untranslated is refused, as the table of refusals
        // shows.
        return recording::handle_retry_upload(rt(), recording::public_recording_id(id), bare_scope(account));
    }

    std::optional<RecordingStreamState> stored(const std::string& id) {
        std::lock_guard lock(rt().runtime_mutex);
        auto loaded = store::recording_stream::load_recording_stream(*rt().core.store, id);
        EXPECT_TRUE(loaded);
        // An empty result can mean a missing row or a failed load; the expectation above marks the
        // second as a test failure.
        return loaded ? *loaded : std::nullopt;
    }
    std::optional<RecordingStreamState> held(const std::string& id) {
        std::lock_guard lock(rt().runtime_mutex);
        // The row in memory, whether parked or in a delivery. It is copied under the lock, because
        // the pointer leads into state the runtime may change once the lock is released.
        const auto* state = rt().core.find_stream_state(id);
        return state ? std::optional(*state) : std::nullopt;
    }
    bool delivering(const std::string& id) {
        std::lock_guard lock(rt().runtime_mutex);
        return rt().core.deliveries.contains(id);
    }
    bool parked(const std::string& id) {
        std::lock_guard lock(rt().runtime_mutex);
        return rt().core.parked.contains(id);
    }
    // The session's retry-now flag; none without a session.
    std::optional<bool> session_retry_now(const std::string& id) {
        // Sessions have a mutex of their own, so this does not need the runtime mutex. The result
        // has three values: none without a session, otherwise the flag as it stands.
        std::lock_guard lock(rt().capture.sessions_mutex);
        auto found = rt().capture.sessions.find(id);
        if (found == rt().capture.sessions.end()) return std::nullopt;
        return found->second->retry_now.load();
    }
    bool engine_woken() {
        std::lock_guard lock(rt().engine_signal->mutex);
        return rt().engine_signal->changed;
    }
    // Lowers the flag before a request, so that a wake seen afterwards comes from that request and
    // not from opening the engine or setting up the row.
    void clear_engine_wake() {
        std::lock_guard lock(rt().engine_signal->mutex);
        rt().engine_signal->changed = false;
    }

private:
    std::promise<void> gate_;
    std::unique_ptr<testing::VexilAccounts> accounts_;
    std::optional<TestEngine> engine_;
};

// Five starting rows, each in a fresh engine, go through one accepted retry and then a second
// request. The checks cover the store, the memory, the session and the upload status, since the
// four must agree.
TEST(UploadRetry, AFailedRecordingBecomesAFreshUploadAttemptAndItsSessionIsAskedToRetry) {
    struct Case {
        std::string_view name;
        RecordingStreamState row;
        bool held_as_delivery;
        // The phase the accepted retry puts the row in. Rows start again at CreatingStream, except
        // the one whose upload recovery was already attempted, which goes on at Finalizing.
        DeliveryPhase phase;
        bool keeps_retry_request;  // an upload recovery begun again for the account
        // What the stored row should hold afterwards; none means that the retry dropped the
        // calendar account.
        std::optional<std::string> calendar_account;
    };
    RecordingStreamState recovered = conflict_row("rec-recovered");
    // This flag is the one difference from the first case apart from the id. It changes the
    // expected phase to Finalizing and leaves a retry request in the delivery.
    recovered.upload_recovery_attempted = true;
    RecordingStreamState calendar = unbound_row("rec-calendar");
    // Account 1 retries a recording whose event belongs to account 2, so the calendar account must
    // be gone afterwards. The row after this one names account 1 and keeps it.
    calendar.calendar_account_id = vexil_account_id(2);
    calendar.calendar_event_id = "event-1";
    calendar.calendar_occurrence_start = "2025-01-31T09:00:00.000Z";
    RecordingStreamState own_calendar = unbound_row("rec-own-calendar");
    own_calendar.calendar_account_id = vexil_account_id(1);
    own_calendar.calendar_event_id = "event-2";
    own_calendar.calendar_occurrence_start = "2025-01-31T09:00:00.000Z";

    const Case cases[] = {
        {"an end-intent conflict after the stop", conflict_row("rec-parked"), false, DeliveryPhase::CreatingStream,
         false, std::nullopt},
        {"the same held as a delivery with its journal open", conflict_row("rec-held"), true,
         DeliveryPhase::CreatingStream, false, std::nullopt},
        {"after an earlier upload recovery", recovered, false, DeliveryPhase::Finalizing, true, std::nullopt},
        {"unbound, its calendar event of another account", calendar, false, DeliveryPhase::CreatingStream, false,
         std::nullopt},
        {"unbound, its calendar event of this account", own_calendar, false, DeliveryPhase::CreatingStream, false,
         vexil_account_id(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RetryEngine f;
        ASSERT_TRUE(f.ok());
        RecordingStreamState row = c.row;
        f.write_journal(row);
        // The baseline is the row as the store returned it, after the journal length was filled
        // in.
        const RecordingStreamState before = c.held_as_delivery ? f.deliver(row) : f.park(row);
        const std::string& id = before.recording_id;
        const auto attempts = attempts_counted();

        ASSERT_EQ(outcome(f.retry(id)), "accepted");
        EXPECT_EQ(attempts_counted(), attempts + 1);
        const auto stored = f.stored(id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->delivery_phase, c.phase);
        EXPECT_EQ(stored->recovery_failure, std::nullopt);
        // Not strictly greater: the rule is that the stamp never goes back.
        EXPECT_GE(stored->updated_at_ms, before.updated_at_ms);
        EXPECT_EQ(stored->calendar_account_id, c.calendar_account);
        EXPECT_EQ(stored->journal_durable_bytes, before.journal_durable_bytes);
        // A parked row moves to the deliveries on acceptance; it must not be in both places.
        EXPECT_FALSE(f.parked(id));
        {
            // The lock ends with this block, because the helpers called after it take the same
            // mutex.
            std::lock_guard lock(f.rt().runtime_mutex);
            const auto found = f.rt().core.deliveries.find(id);
            ASSERT_NE(found, f.rt().core.deliveries.end());
            const recording::DeliveryState& delivery = found->second;
            EXPECT_EQ(delivery.state, *stored);
            // The journal is open whichever way the row was held before. For a parked row the
            // retry opened it, and its length must match the durable bytes in the row.
            ASSERT_TRUE(delivery.journal);
            EXPECT_EQ(delivery.journal->logical_length(), before.journal_durable_bytes);
            EXPECT_TRUE(delivery.upload_retry_context.has_value());
            EXPECT_EQ(delivery.retry_request.has_value(), c.keeps_retry_request);
            // The session threads are still held at the gate, so this is the state the retry
            // itself left: no live session and no identity from an earlier one.
            EXPECT_FALSE(delivery.live_session);
            EXPECT_FALSE(delivery.session_identity.has_value());
        }
        // The flag is still up because no session thread has run to take it down.
        EXPECT_EQ(f.session_retry_now(id), std::optional(true));
        EXPECT_FALSE(f.rt().recovery.key_recovery_needed);
        const auto snapshot = recording::handle_upload_snapshot(f.rt());
        ASSERT_TRUE(snapshot) << snapshot.error().to_string();
        EXPECT_EQ(snapshot->phase, recording::UploadPhase::Uploading);
        ASSERT_EQ(snapshot->queue.items.size(), 1u);
        EXPECT_EQ(snapshot->queue.items[0].phase, recording::UploadPhase::Uploading);
        // An upload under way offers no retry, which matches the request below adding no attempt.
        EXPECT_FALSE(snapshot->queue.items[0].can_retry);

        // Asked again at once: the first retry is still pending.
        ASSERT_EQ(outcome(f.retry(id)), "accepted");
        EXPECT_EQ(attempts_counted(), attempts + 1);
        // The repeated request writes nothing, not even a newer stamp: the stored row equals the
        // first retry's result and so does the row in memory.
        EXPECT_EQ(f.stored(id), stored);
        EXPECT_EQ(f.held(id), stored);
    }
}

// A refusal has to leave five things as they were: the stored row, the held row, the map that
// holds it, the absence of a session and the attempt count.
TEST(UploadRetry, RequestsThatMayNotRetryAreRefusedBeforeAnyFileIsOpened) {
    // Every recording here has lost its journal: a request that got as far as
    // the journal check would block it with "missing_durable_audio".
    struct Case {
        std::string_view name;
        // Edits the row before its journal is written and before it is stored.
        std::function<void(RecordingStreamState&)> change;
        std::function<std::expected<void, RuntimeError>(RetryEngine&, const std::string&)> ask;
        std::string_view answer;
        bool signed_in = true;
        // When set, the row is held as a delivery that carries this request; otherwise it is
        // parked.
        std::optional<recording::HostedIdentity> delivery_retry_request = std::nullopt;
    };
    const auto with_scope = [](std::string scope) {
        // The scope is captured by value, since the returned function is called long after
        // with_scope has ended.
        return [scope](RetryEngine& f, const std::string& id) {
            return recording::handle_retry_upload(f.rt(), recording::public_recording_id(id), scope);
        };
    };
    const auto own_scope = with_scope(bare_scope(1));
    const auto nothing = [](RecordingStreamState&) {};
    const Case cases[] = {
        {"nobody signed in", nothing, own_scope, "authority", false},
        {"another account's fingerprint", nothing, with_scope(bare_scope(2)), "authority"},
        {"the fingerprint with its version prefix", nothing, with_scope(vexil_scope(1)), "authority"},
        {"an empty fingerprint", nothing, with_scope(""), "authority"},
        {"bound to another account",
         [](RecordingStreamState& s) {
             // Account and scope change together here; the case after this one keeps account 1 and
             // changes the scope alone, so that each part of the binding is shown to count.
             s.hosted_account_id = vexil_account_id(2);
             s.hosted_scope_fingerprint = vexil_scope(2);
         },
         own_scope, "authority"},
        {"bound to another scope of the account",
         [](RecordingStreamState& s) { s.hosted_scope_fingerprint = vexil_scope(2); }, own_scope, "authority"},
        {"a pending retry request of another account generation", nothing, own_scope, "authority", true,
         recording::HostedIdentity{vexil_account_id(1), vexil_scope(1), 7}},
        {"an unknown recording", nothing,
         [](RetryEngine& f, const std::string&) {
             // A recording that cannot be found answers "state" and not "authority", although the
             // account is the right one.
             return recording::handle_retry_upload(f.rt(), recording::public_recording_id("rec-unknown"),
                                                   bare_scope(1));
         },
         "state"},
        {"the internal id instead of the public one", nothing,
         [](RetryEngine& f, const std::string& id) {
             return recording::handle_retry_upload(f.rt(), id, bare_scope(1));
         },
         "state"},
        {"a recording that is streaming",
         [](RecordingStreamState& s) {
             s.delivery_phase = DeliveryPhase::Streaming;
             // A streaming row has no failure, so the conflict from the base row is cleared along
             // with the phase.
             s.recovery_failure.reset();
         },
         own_scope, "state"},
        {"a transient failure that is retried anyway",
         [](RecordingStreamState& s) {
             // Neither the phase nor the word fits a user's retry: the row is not blocked, and the
             // word has "t" where the retryable ones have "p".
             s.delivery_phase = DeliveryPhase::Finalizing;
             s.recovery_failure = "v1:t:finalize:offline:0:1";
         },
         own_scope, "state"},
        {"a recording whose audio is missing",
         [](RecordingStreamState& s) { s.recovery_failure = "missing_durable_audio"; }, own_scope, "state"},
        {"an unbound recording blocked by another failure",
         [](RecordingStreamState& s) {
             // The id is read from the row being replaced. That works because the new row is
             // complete before it is assigned.
             s = unbound_row(s.recording_id);
             s.recovery_failure = "v1:p:create:http:500:0";
         },
         own_scope, "state"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RetryEngineSetup setup;
        setup.signed_in = c.signed_in;
        RetryEngine f(setup);
        ASSERT_TRUE(f.ok());
        RecordingStreamState row = conflict_row("rec-1");
        c.change(row);
        // Written after the change, as one case replaces the whole row and would otherwise lose
        // the durable length.
        f.write_journal(row);
        const RecordingStreamState before = c.delivery_retry_request ? f.deliver(row) : f.park(row);
        if (c.delivery_retry_request) {
            std::lock_guard lock(f.rt().runtime_mutex);
            // deliver() has just inserted this entry, so the lookup finds it.
            f.rt().core.deliveries.find("rec-1")->second.retry_request = c.delivery_retry_request;
        }
        // Removed last, because deliver() has to open the file first. The assertion also proves
        // that the journal did exist until now.
        ASSERT_TRUE(fs::remove(f.journal_path(row)));
        const auto attempts = attempts_counted();

        EXPECT_EQ(outcome(c.ask(f, "rec-1")), c.answer);
        EXPECT_EQ(f.stored("rec-1"), before);
        EXPECT_EQ(f.held("rec-1"), before);
        EXPECT_EQ(f.delivering("rec-1"), c.delivery_retry_request.has_value());
        EXPECT_EQ(f.session_retry_now("rec-1"), std::nullopt);
        EXPECT_EQ(attempts_counted(), attempts);
    }
}

TEST(UploadRetry, AClosedRuntimeIsUnavailable) {
    RetryEngine f;
    ASSERT_TRUE(f.ok());
    RecordingStreamState row = conflict_row("rec-1");
    f.write_journal(row);
    const RecordingStreamState before = f.park(row);
    // Set by hand without shutting anything down, so the store can still be read to show that the
    // row was left alone.
    f.rt().closed = true;
    EXPECT_EQ(outcome(f.retry("rec-1")), "worker");
    EXPECT_EQ(f.stored("rec-1"), before);
}

// Checks the mapping from error to word by itself, without an engine. Errors about the audio give
// fixed words, other I/O, storage and memory errors give an internal failure, and key errors give
// no word.
TEST(UploadRetry, EachJournalFailureKindLeavesItsWord) {
    RecordingStreamState finalize = conflict_row("rec-f");
    // The last number is 2 here and 3 in the upload row, so the table can show that an internal
    // failure carries it over: "finalize:protocol:409:2" becomes "recovery:internal:0:2", and
    // "upload:http:500:3" becomes "upload:internal:0:3".
    finalize.recovery_failure = "v1:p:finalize:protocol:409:2";
    RecordingStreamState upload = conflict_row("rec-u");
    upload.recovery_failure = "v1:p:upload:http:500:3";
    struct Case {
        JournalError error;
        // A reference, so the two rows above must outlive the table.
        const RecordingStreamState& row;
        // None means that there is nothing to write into the stored row; the test of sealed
        // journals shows that row staying unchanged.
        std::optional<std::string> word;
    };
    const Case cases[] = {
        {JournalError::io(ENOENT), finalize, "missing_durable_audio"},
        {JournalError::io(EACCES), finalize, "v1:p:recovery:internal:0:2"},
        {JournalError::io(EIO), upload, "v1:p:upload:internal:0:3"},
        {JournalError::storage("memory journal refused"), finalize, "v1:p:recovery:internal:0:2"},
        {JournalError::of(JournalKind::MemoryLimit), upload, "v1:p:upload:internal:0:3"},
        {JournalError::frame(2), finalize, "corrupt_audio"},
        {JournalError::corrupt(), finalize, "corrupt_audio"},
        {JournalError::unsafe(), finalize, "unsafe_audio"},
        {JournalError::of(JournalKind::Truncated), finalize, "missing_durable_audio"},
        {JournalError::of(JournalKind::Mismatch), finalize, "invalid_receipt"},
        {JournalError::of(JournalKind::KeyMissing), finalize, std::nullopt},
        {JournalError::crypto(), finalize, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(recording::retry_failure_word(c.error, c.row), c.word) << c.error.to_string();
    }
}

TEST(UploadRetry, AJournalThatFailsItsCheckBlocksTheRecordingWhichThenShowsAsFailed) {
    struct Case {
        std::string_view name;
        // Runs between writing the journal and storing the row, so it can spoil the file or what
        // the row says about it.
        std::function<void(RecordingStreamState&, const fs::path& journal)> spoil;
        std::string_view word;
        bool can_retry = false;  // by hand, once more
    };
    const Case cases[] = {
        {"the journal file was deleted", [](auto&, const fs::path& p) { fs::remove(p); }, "missing_durable_audio"},
        {"the journal holds less than its durable length",
         [](RecordingStreamState& s, const fs::path&) { s.journal_durable_bytes += 1'000'000; },
         "missing_durable_audio"},
        {"the journal is a symbolic link",
         [](auto&, const fs::path& p) {
             // The real file is moved aside first, which frees the name for the link. The link
             // leads to the intact audio, so it is refused for being a link and not for its
             // content.
             fs::rename(p, p.parent_path() / "elsewhere.mstr");
             fs::create_symlink(p.parent_path() / "elsewhere.mstr", p);
         },
         "unsafe_audio"},
        {"a directory stands where the journal was",
         [](auto&, const fs::path& p) {
             // The path still exists but cannot be opened as a journal, so this is an internal
             // failure and not missing audio. The word ends in 0 like the conflict before it, and
             // the user may try again.
             fs::remove(p);
             fs::create_directory(p);
         },
         "v1:p:recovery:internal:0:0", true},
        {"the acknowledged cursor is not on a frame boundary",
         [](RecordingStreamState& s, const fs::path&) {
             // The frames were written with 480 each, so 17 falls inside the first one and no
             // frame ends there.
             s.microphone = {1, 17};
         },
         "invalid_acknowledgment_cursor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RetryEngine f;
        ASSERT_TRUE(f.ok());
        RecordingStreamState row = conflict_row("rec-1");
        f.write_journal(row);
        c.spoil(row, f.journal_path(row));
        const RecordingStreamState before = f.park(row);
        const auto attempts = attempts_counted();

        EXPECT_EQ(outcome(f.retry("rec-1")), "state");
        const auto stored = f.stored("rec-1");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->delivery_phase, DeliveryPhase::Blocked);
        EXPECT_EQ(stored->recovery_failure, std::string(c.word));
        EXPECT_GE(stored->updated_at_ms, before.updated_at_ms);
        // Store and memory carry the same blocked row, and it stays parked: a failed check opens
        // no delivery and starts no session.
        EXPECT_EQ(f.held("rec-1"), stored);
        EXPECT_TRUE(f.parked("rec-1"));
        EXPECT_FALSE(f.delivering("rec-1"));
        EXPECT_EQ(f.session_retry_now("rec-1"), std::nullopt);
        EXPECT_EQ(attempts_counted(), attempts);

        const auto snapshot = recording::handle_upload_snapshot(f.rt());
        ASSERT_TRUE(snapshot) << snapshot.error().to_string();
        EXPECT_EQ(snapshot->phase, recording::UploadPhase::Failed);
        ASSERT_EQ(snapshot->queue.items.size(), 1u);
        EXPECT_EQ(snapshot->queue.items[0].phase, recording::UploadPhase::Failed);
        // Of these words only the internal failure leaves the retry on offer; the ones about the
        // audio itself are final.
        EXPECT_EQ(snapshot->queue.items[0].can_retry, c.can_retry);
    }
}

TEST(UploadRetry, AJournalThatNeedsItsKeyParksTheRecordingAndAsksForKeyRecovery) {
    struct Case {
        std::string_view name;
        // The journal is sealed with the default test key in both cases; what varies is the key
        // the engine was opened with.
        std::optional<audio_encryption::AudioKey> engine_key;
        std::string_view word;
        bool recovery_needed;
    };
    const Case cases[] = {
        // No key was ever admitted: the retry is how the missing key shows.
        {"sealed, and the engine has no key", std::nullopt, "audio_key_missing", true},
        // The admitted key is the only one there will be.
        {"sealed under another key than the admitted one", journal_test::test_key(0x61), "audio_decryption_failed",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RetryEngineSetup setup;
        setup.audio_key = c.engine_key;
        RetryEngine f(setup);
        ASSERT_TRUE(f.ok());
        // The need for recovery must be absent beforehand, or the check after the retry would
        // prove nothing.
        ASSERT_FALSE(f.rt().recovery.key_recovery_needed);
        RecordingStreamState row = conflict_row("rec-1");
        f.write_journal(row, 3, journal_test::test_key());
        const RecordingStreamState before = f.park(row);
        f.clear_engine_wake();

        // Failures of the key answer "journal", whereas a spoiled file answers "state".
        EXPECT_EQ(outcome(f.retry("rec-1")), "journal");
        EXPECT_EQ(f.stored("rec-1"), before) << "the key may come back: the stored row is left as it was";
        const auto held = f.held("rec-1");
        ASSERT_TRUE(held);
        // Here memory and store differ on purpose: the held row names the key problem while the
        // stored one still has the conflict.
        EXPECT_EQ(held->delivery_phase, DeliveryPhase::Blocked);
        EXPECT_EQ(held->recovery_failure, std::string(c.word));
        EXPECT_TRUE(f.parked("rec-1"));
        EXPECT_EQ(f.session_retry_now("rec-1"), std::nullopt);
        EXPECT_EQ(f.rt().recovery.key_recovery_needed.load(), c.recovery_needed);
        // The engine is woken exactly when recovery is asked for. With a wrong key already
        // admitted there is nothing to recover, so it is left asleep.
        EXPECT_EQ(f.engine_woken(), c.recovery_needed);
    }

    // A refusal that has nothing to do with a key asks for nothing.
    RetryEngine f;
    ASSERT_TRUE(f.ok());
    RecordingStreamState row = conflict_row("rec-1");
    f.write_journal(row);
    f.park(row);
    f.clear_engine_wake();
    EXPECT_EQ(outcome(f.retry("rec-unknown")), "state");
    EXPECT_FALSE(f.rt().recovery.key_recovery_needed);
    EXPECT_FALSE(f.engine_woken());
}

// Runs the three steps of a retry by hand: first pass, journal check, second pass. The hooks
// between them stand in for what other threads could do while the journal is being read.
TEST(UploadRetry, WhatChangedBetweenThePassesIsCheckedAgain) {
    struct Case {
        std::string_view name;
        bool held_as_delivery;
        // Runs after the first pass; `after_check` says whether the journal check already ran.
        std::function<void(RetryEngine&, const RecordingStreamState&)> before_check;
        std::function<void(RetryEngine&, const RecordingStreamState&)> after_check;
        std::string_view answer;
        std::optional<std::string> stored_failure;  // what the stored row's failure is then
        // Runs before the first pass.
        std::function<void(RetryEngine&, const RecordingStreamState&)> prepare = nullptr;
    };
    const auto none = [](RetryEngine&, const RecordingStreamState&) {};
    const auto kept_request = [](bool kept) {
        return [kept](RetryEngine& f, const RecordingStreamState& s) {
            // Read before the lock is taken, and asserted, since a kept request has to name the
            // account that is signed in.
            const auto account = recording::current_hosted_identity(f.rt().core);
            ASSERT_TRUE(account);
            std::lock_guard lock(f.rt().runtime_mutex);
            auto& delivery = f.rt().core.deliveries.find(s.recording_id)->second;
            delivery.retry_request.reset();
            if (kept) delivery.retry_request = account;
        };
    };
    // In the refused cases that use this, the stored row still has the conflict, so the user can
    // ask again.
    const std::optional<std::string> unchanged = std::string(kFinalizeConflict);
    const Case cases[] = {
        {"nothing changed", false, none, none, "accepted", std::nullopt},
        {"the journal vanished before the check", false,
         [](RetryEngine& f, const RecordingStreamState& s) { fs::remove(f.journal_path(s)); }, none, "state",
         "missing_durable_audio"},
        {"the held journal's delivery ended", true, none,
         [](RetryEngine& f, const RecordingStreamState& s) {
             // Both maps change under one lock and the row itself stays the same, so the second
             // pass has to notice that the journal it counted on went with the delivery.
             std::lock_guard lock(f.rt().runtime_mutex);
             f.rt().core.deliveries.erase(s.recording_id);
             f.rt().core.parked.insert_or_assign(s.recording_id, s);
         },
         "state", unchanged},
        {"the held row changed", false, none,
         [](RetryEngine& f, const RecordingStreamState& s) {
             std::lock_guard lock(f.rt().runtime_mutex);
             // Only memory changes; the stored row keeps its stamp. One millisecond is enough to
             // make the plan out of date.
             f.rt().core.parked.find(s.recording_id)->second.updated_at_ms += 1;
         },
         "state", unchanged},
        {"the row left the runtime", false, none,
         [](RetryEngine& f, const RecordingStreamState& s) {
             std::lock_guard lock(f.rt().runtime_mutex);
             f.rt().core.parked.erase(s.recording_id);
         },
         "state", unchanged},
        {"the stored row changed", false, none,
         [](RetryEngine& f, const RecordingStreamState& s) {
             RecordingStreamState other = s;
             // The reverse of the case before last: the store changes and memory does not.
             other.updated_at_ms += 1;
             std::lock_guard lock(f.rt().runtime_mutex);
             ASSERT_TRUE(store::recording_stream::save_recording_stream(*f.rt().core.store, other));
         },
         "state", unchanged},
        {"the row no longer needs a retry", false, none,
         [](RetryEngine& f, const RecordingStreamState& s) {
             RecordingStreamState other = s;
             // Store and memory are changed alike, so they agree with each other, yet the failure
             // is now one that no retry can help. The newer word must survive the refusal.
             other.recovery_failure = "missing_durable_audio";
             std::lock_guard lock(f.rt().runtime_mutex);
             ASSERT_TRUE(store::recording_stream::save_recording_stream(*f.rt().core.store, other));
             f.rt().core.parked.insert_or_assign(s.recording_id, other);
         },
         "state", "missing_durable_audio"},
        {"an audio key was admitted", false, none,
         [](RetryEngine& f, const RecordingStreamState&) {
             std::lock_guard lock(f.rt().runtime_mutex);
             // The check ran without a key, so its result no longer holds once one is admitted,
             // even though the row did not change.
             f.rt().core.encryption.key_slot.key = journal_test::test_key();
         },
         "state", unchanged},
        {"another account signed in", false, none,
         [](RetryEngine& f, const RecordingStreamState&) {
             // The first pass accepted account 1, so the second has to look at the signed-in
             // account again; the answer is "authority" and not "state".
             f.accounts().sign_in(2);
             f.accounts().refresh();
         },
         "authority", unchanged},
        {"another retry was accepted meanwhile", false, none,
         [](RetryEngine& f, const RecordingStreamState& s) { ASSERT_TRUE(f.retry(s.recording_id)); }, "accepted",
         std::nullopt},
        // A kept request of this account is a retry under way: no journal is
        // checked for it. Once the stream forgot it, nothing was checked.
        {"the retry under way was forgotten", true, none, kept_request(false), "state", unchanged, kept_request(true)},
        {"the retry under way is still kept", true, none, none, "accepted", unchanged, kept_request(true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RetryEngine f;
        ASSERT_TRUE(f.ok());
        RecordingStreamState row = conflict_row("rec-1");
        f.write_journal(row);
        const RecordingStreamState before = c.held_as_delivery ? f.deliver(row) : f.park(row);
        // Has to follow deliver(), because the kept request lives in the delivery, and to precede
        // the first pass, which reads it.
        if (c.prepare) c.prepare(f, before);
        const auto attempts = attempts_counted();

        auto plan = recording::retry_first_pass(f.rt(), recording::public_recording_id("rec-1"), bare_scope(1));
        ASSERT_TRUE(plan) << plan.error().to_string();
        EXPECT_EQ(plan->held_journal, c.held_as_delivery);
        // In this table a prepare step means a kept request, which the first pass must report as a
        // retry already made.
        EXPECT_EQ(plan->already_retried, c.prepare != nullptr);
        c.before_check(f, before);
        recording::check_retry_journal(*plan);
        c.after_check(f, before);
        const auto answer = recording::retry_second_pass(f.rt(), *plan);
        EXPECT_EQ(outcome(answer), c.answer);

        const auto stored = f.stored("rec-1");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->recovery_failure, c.stored_failure);
        // Accepting a retry that is already under way starts nothing. That case expects
        // "accepted", a count that does not rise and the conflict still in the stored row.
        const bool attempted = c.answer == "accepted" && !c.prepare;
        EXPECT_EQ(attempts_counted(), attempts + (attempted ? 1 : 0))
            << "one attempt at most, however many requests were accepted";
        if (answer && attempted) {
            // The second pass returns the row it saved. When another retry came first, it returns
            // the row that one left.
            EXPECT_EQ(*answer, stored);
            EXPECT_EQ(stored->delivery_phase, DeliveryPhase::CreatingStream);
        }
    }
}

TEST(UploadRetry, TwoRetriesAtOnceStartOneAttempt) {
    RetryEngine f;
    ASSERT_TRUE(f.ok());
    RecordingStreamState row = conflict_row("rec-1");
    f.write_journal(row);
    f.park(row);
    const auto attempts = attempts_counted();
    // Sized beforehand, so each thread writes its own element and neither needs a lock.
    std::vector<std::string> answers(2);
    {
        // Both threads are joined at the end of this block, so the answers are complete when they
        // are compared.
        std::jthread first([&] { answers[0] = outcome(f.retry("rec-1")); });
        std::jthread second([&] { answers[1] = outcome(f.retry("rec-1")); });
    }
    EXPECT_EQ(answers, (std::vector<std::string>{"accepted", "accepted"}));
    // Whichever request comes second is accepted on the strength of the first and adds no attempt
    // of its own.
    EXPECT_EQ(attempts_counted(), attempts + 1);
    const auto stored = f.stored("rec-1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->delivery_phase, DeliveryPhase::CreatingStream);
    EXPECT_EQ(f.session_retry_now("rec-1"), std::optional(true));
}

TEST(UploadRetry, ACaptureSessionThatCannotStartIsRecordedAsTheStreamsFailure) {
    RetryEngineSetup setup;
    // The launcher returns false for this name, so the journal is checked and found good but the
    // session cannot be started.
    setup.refused_threads = {"norvalis-record-journal"};
    RetryEngine f(setup);
    ASSERT_TRUE(f.ok());
    RecordingStreamState row = conflict_row("rec-1");
    f.write_journal(row);
    f.park(row);

    EXPECT_EQ(outcome(f.retry("rec-1")), "worker");
    const auto stored = f.stored("rec-1");
    ASSERT_TRUE(stored);
    // The row must not stay in an uploading phase with no session to move it on, so it is blocked
    // again. The conflict it began with gives way to the internal failure, still ending in 0.
    EXPECT_EQ(stored->delivery_phase, DeliveryPhase::Blocked);
    EXPECT_EQ(stored->recovery_failure, "v1:p:recovery:internal:0:0");
    // No half-started session is left behind.
    EXPECT_EQ(f.session_retry_now("rec-1"), std::nullopt);
}

}  // namespace retry_cases
}  // namespace norvalis::recording::runtime_test
