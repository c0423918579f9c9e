// How the uploads stand: the overall phase and its text, the store's
// unavailability, the upload queue's pages for one account scope, and the
// failures the snapshot lists as observed or restored.

#include "upload_status.hpp"

#include <limits>

#include "delivery_failures.hpp"
#include "norvalis/store/core_store.hpp"
#include "runtime_harness.hpp"
#include "runtime_rules.hpp"
#include "vexil_accounts.hpp"

namespace norvalis::recording::runtime_test {
namespace upload_cases {

using network::record_stream::RecordStreamError;
using network::record_stream::RecordStreamErrorKind;
using recording::FailureKind;
using recording::FailureStage;
using recording::UploadPhase;
using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;
using store::recording_stream::RecordingStreamState;
using testing::vexil_scope;

// A stored failure text naming the finalize stage, the protocol kind and status 409. The cases
// below use it for a blocked recording that can still be retried by hand, unlike one blocked by
// audio_retention_expired.
constexpr std::string_view kFinalizeConflict = "v1:p:finalize:protocol:409:0";

// A stopped recording with durable audio; past stream creation it is bound
// to account 1.
RecordingStreamState upload_row(const std::string& id, DeliveryPhase phase, std::uint64_t updated_at_ms) {
    RecordingStreamState s = stopped_recording_row(id);
    s.delivery_phase = phase;
    // Rows in these two phases are left without hosted account fields. The sign-in cases need such
    // unbound rows, so adding a binding here would change what they test.
    if (phase != DeliveryPhase::WaitingForAuth && phase != DeliveryPhase::CreatingStream) {
        s.meeting_id = "m-" + id;
        s.stream_session_id = "rsess:" + std::string(32, 'b');
        s.stream_created_at = "2025-01-31T09:00:01.000Z";
        s.stream_end_called_at = "2025-01-31T09:05:08.000Z";
        // The id, scope and generation match the HostedIdentity that the upload class test builds
        // for account 1, so these rows belong to the signed-in account unless a test overwrites
        // the fields.
        s.hosted_account_id = "acct-1";
        s.hosted_scope_fingerprint = vexil_scope(1);
        s.hosted_account_generation = 1;
    }
    if (phase == DeliveryPhase::Delivered) s.terminal_receipt_json = R"({"schema_version":2})";
    // The microphone lane is the longer one: 48000 samples count as 2000 ms, while the system
    // lane's 24000 would give 1000 ms. The queue item test expects the longer value.
    s.microphone = {2, 48'000};
    s.system = {1, 24'000};
    // It must be above zero for a waiting recording to be Idle while signed in; the case with 0
    // durable bytes is expected to need sign-in instead.
    s.journal_durable_bytes = 4096;
    // The queue lists rows with the highest value first, so this argument decides the order a test
    // sees.
    s.updated_at_ms = updated_at_ms;
    return s;
}

// Blocked lies past stream creation, so upload_row binds this row to account 1. The failure text
// is copied into the row and is what the restored failures are read from.
RecordingStreamState blocked_row(const std::string& id, std::string_view failure, std::uint64_t updated_at_ms) {
    RecordingStreamState s = upload_row(id, DeliveryPhase::Blocked, updated_at_ms);
    s.recovery_failure = std::string(failure);
    return s;
}

// Holds an engine together with the accounts its credentials came from. Members are destroyed in
// reverse order, so the engine goes first while the accounts still exist; keep accounts declared
// above engine.
struct UploadEngine {
    std::unique_ptr<testing::VexilAccounts> accounts;
    TestEngine engine;
    RecordingRuntime& rt() { return *engine; }

    // Puts the row in memory only and writes nothing to the store, so it works the same on a file
    // store and on a fallback. Parking the same recording id again replaces the earlier row.
    void park(const RecordingStreamState& row) {
        // Held only for the insertion: the lock is released on return, before the tests ask for a
        // snapshot.
        std::lock_guard lock(rt().runtime_mutex);
        rt().core.parked.insert_or_assign(row.recording_id, row);
    }
    // Stored and registered as a delivery, the way an open delivery is.
    void deliver(const RecordingStreamState& row, bool stopped_reconciled) {
        std::lock_guard lock(rt().runtime_mutex);
        // A failed assertion returns from this helper only. The delivery is then not registered,
        // and the calling test runs on with the failure recorded.
        ASSERT_TRUE(store::recording_stream::save_recording_stream(*rt().core.store, row));
        recording::DeliveryState delivery;
        delivery.state = row;
        delivery.stopped_reconciled = stopped_reconciled;
        rt().core.deliveries.insert_or_assign(row.recording_id, std::move(delivery));
    }
};

// The defaults describe an engine signed in to account 1 on a file store with no seeded rows. The
// helpers below each change just what their case needs.
struct UploadEngineSetup {
    bool signed_in = true;
    bool signed_out_after = false;  // signed in first, then out
    // Has no effect when a fallback is given, since upload_engine then turns the file store off.
    bool file_store = true;
    // The volatile store standing in for the database, and why.
    std::optional<store::FailureClass> fallback;
    // Runs while the engine is being opened, after the fallback has been set on the store.
    std::function<void(store::CoreStore&)> seed;
};

// Leaves the engine with null credentials, so there is no account manager at all. This is not the
// same as signed_out: an unbound recording is Idle here but needs sign-in there.
UploadEngineSetup without_accounts(std::optional<store::FailureClass> fallback = std::nullopt) {
    UploadEngineSetup setup;
    setup.signed_in = false;
    setup.fallback = fallback;
    return setup;
}
// Keeps signed_in true, so the accounts and credentials exist and the engine can tell that the
// user has signed out.
UploadEngineSetup signed_out() {
    UploadEngineSetup setup;
    setup.signed_out_after = true;
    return setup;
}
UploadEngineSetup on_fallback(store::FailureClass fallback) {
    UploadEngineSetup setup;
    setup.fallback = fallback;
    return setup;
}
// Account 1 stays signed in, so seeded rows bound to it are visible in the snapshot.
UploadEngineSetup seeded(std::function<void(store::CoreStore&)> seed) {
    UploadEngineSetup setup;
    setup.seed = std::move(seed);
    return setup;
}

// Opens an engine as the setup describes. It returns null after recording a test failure when
// opening fails, because ASSERT macros cannot be used in a function that returns a value; callers
// must check the pointer before using it.
std::unique_ptr<UploadEngine> upload_engine(const UploadEngineSetup& setup) {
    auto fixture = std::make_unique<UploadEngine>();
    std::shared_ptr<recording::RuntimeCredentials> credentials;
    if (setup.signed_in) {
        fixture->accounts = std::make_unique<testing::VexilAccounts>();
        fixture->accounts->sign_in(1);
        EXPECT_TRUE(fixture->accounts->refresh());
        if (setup.signed_out_after) {
            fixture->accounts->sign_out();
            fixture->accounts->refresh();
        }
        // Made after the optional sign-out, so the engine starts out with the final account state.
        // Without signed_in the pointer stays null.
        credentials = std::make_shared<recording::RuntimeCredentials>(fixture->accounts->source());
    }
    auto opened = open_test_engine([&](TestEngineOptions& o) {
        o.credentials = credentials;
        // A fallback stands for a database that could not be used, so the two are never combined.
        o.file_store = setup.file_store && !setup.fallback;
        // Captures setup by reference, so setup has to live as long as this callback can be
        // called. The temporaries the tests pass live until upload_engine has returned.
        o.seed = [&setup](store::CoreStore& s) {
            if (setup.fallback) s.set_fallback(store::StoreFallback{std::nullopt, *setup.fallback});
            if (setup.seed) setup.seed(s);
        };
    });
    EXPECT_TRUE(opened);
    if (!opened) return nullptr;
    fixture->engine = std::move(*opened);
    return fixture;
}

// Cuts the first three characters off the scope. The queue function takes this shorter form and
// refuses the full one, while the rows themselves store the full one.
std::string bare_scope(int account) { return vexil_scope(account).substr(3); }

// The null check must come before the kind is read, as the pointer is dereferenced there. Other
// stream errors do not count, so a refusal for a different reason fails the test.
bool is_authority_failure(const RuntimeError& error) {
    return error.is(RuntimeErrorKind::Stream) && error.stream_error() != nullptr &&
           error.stream_error()->kind() == RecordStreamErrorKind::AuthorizationChanged;
}

TEST(UploadStatus, AnEmptyStoreAndTheKeyMissingFallbackWithNothingPending) {
    struct Case {
        std::string_view name;
        std::optional<store::FailureClass> fallback;
        UploadPhase phase;
        std::string_view message;
        bool has_failed_uploads;
        std::optional<recording::FailureClassification> history_failure;
        // Both queues are empty, yet the expected revisions differ, so the revision also depends
        // on the store's unavailability and a reader can notice that change.
        std::string_view revision;
    };
    const Case cases[] = {
        {"a store file", std::nullopt, UploadPhase::Idle, "No upload pending", false, std::nullopt,
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"the key-missing fallback", store::FailureClass::KeyMissing, UploadPhase::Failed,
         "Saved upload history unavailable: encryption key missing", true,
         recording::FailureClassification{FailureStage::Recovery, FailureKind::KeyMissing, std::nullopt, 0, true},
         "0169258f0470ff2ffefe25c87df03d8f7e9b58ddb83e10f7c1dfafa49140d68f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = upload_engine(without_accounts(c.fallback));
        ASSERT_TRUE(f);
        const auto snapshot = recording::handle_upload_snapshot(f->rt());
        ASSERT_TRUE(snapshot) << snapshot.error().to_string();
        EXPECT_EQ(snapshot->phase, c.phase);
        EXPECT_EQ(snapshot->message, c.message);
        EXPECT_EQ(snapshot->pending_count, 0u);
        EXPECT_FALSE(snapshot->has_durable_receipt);
        // With the fallback this is true while no recording is pending: unavailable history alone
        // counts as a failure, so the flag does not promise a failed item in the queue.
        EXPECT_EQ(snapshot->has_failed_uploads, c.has_failed_uploads);
        EXPECT_TRUE(snapshot->queue.items.empty());
        EXPECT_EQ(snapshot->queue.total_count, 0u);
        EXPECT_EQ(snapshot->queue.next_offset, std::nullopt);
        EXPECT_EQ(snapshot->queue.revision, c.revision);
        EXPECT_EQ(snapshot->queue.has_failed_uploads, c.has_failed_uploads);
        EXPECT_EQ(snapshot->queue.history_failure, c.history_failure);
        // Unavailable history is reported through history_failure and is not listed as the failure
        // of a recording.
        EXPECT_TRUE(snapshot->recent_failures.empty());
    }
}

TEST(UploadStatus, TheOverallPhaseIsTheFirstRuleThatApplies) {
    const auto delivered_with_cleanup = [](bool pending) {
        RecordingStreamState s = upload_row("rec-delivered", DeliveryPhase::Delivered, 500);
        s.journal_cleanup_pending = pending;
        return s;
    };
    // Still unbound and free of failures, so the expected phase in the last three cases depends on
    // the account setup alone.
    RecordingStreamState waiting = upload_row("rec-waiting", DeliveryPhase::WaitingForAuth, 400);

    struct Case {
        std::string_view name;
        std::vector<RecordingStreamState> rows;
        // An empty setup in the table means signed in to account 1 on a file store.
        UploadEngineSetup setup;
        UploadPhase phase;
        std::string_view message;
    };
    // Streaming is checked before failures, so one active upload hides a blocked row. The
    // deleted-audio text needs every failed row to have that cause: changing one of two to
    // missing_durable_audio gives the recovery text. On a store made by a newer version, the
    // store's text replaces that of a blocked recording, and is the same with no rows.
    const Case cases[] = {
        {"streaming wins over a failure",
         {upload_row("rec-streaming", DeliveryPhase::Streaming, 300),
          blocked_row("rec-failed", kFinalizeConflict, 200)},
         {},
         UploadPhase::Uploading,
         "Uploading recording"},
        {"every failure the deleted local audio",
         {blocked_row("rec-a", "audio_retention_expired", 300), blocked_row("rec-b", "audio_retention_expired", 200)},
         {},
         UploadPhase::Failed,
         "Local audio was deleted"},
        {"one other failure among them",
         {blocked_row("rec-a", "audio_retention_expired", 300), blocked_row("rec-b", "missing_durable_audio", 200)},
         {},
         UploadPhase::Failed,
         "Recording could not be recovered"},
        {"a failure on a store made by a newer version",
         {blocked_row("rec-a", kFinalizeConflict, 300)},
         on_fallback(store::FailureClass::DatabaseTooNew),
         UploadPhase::Failed,
         "This database was created by a newer version of Norvalis. Are you running an older version? Update "
         "Norvalis and try again."},
        {"nothing pending on a store made by a newer version",
         {},
         on_fallback(store::FailureClass::DatabaseTooNew),
         UploadPhase::Failed,
         "This database was created by a newer version of Norvalis. Are you running an older version? Update "
         "Norvalis and try again."},
        {"delivered, its local copy kept",
         {delivered_with_cleanup(true)},
         {},
         UploadPhase::Uploaded,
         "Recording uploaded. Local copy kept until full processing is verified"},
        {"delivered and cleaned up", {delivered_with_cleanup(false)}, {}, UploadPhase::Uploaded, "Recording uploaded"},
        {"an unbound recording while signed out",
         {waiting},
         signed_out(),
         UploadPhase::NeedsSignIn,
         "Sign in to upload this recording"},
        {"an unbound recording while signed in",
         {waiting},
         {},
         UploadPhase::Idle,
         "Recording saved. Waiting to upload"},
        {"an unbound recording without an account manager",
         {waiting},
         without_accounts(),
         UploadPhase::Idle,
         "Recording saved. Waiting to upload"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh engine for each case keeps rows parked by one case out of the next.
        auto f = upload_engine(c.setup);
        ASSERT_TRUE(f);
        for (const auto& row : c.rows) f->park(row);
        const auto snapshot = recording::handle_upload_snapshot(f->rt());
        ASSERT_TRUE(snapshot) << snapshot.error().to_string();
        // Comparing names instead of enum values makes a mismatch readable in the test output.
        EXPECT_EQ(recording::upload_phase_name(snapshot->phase), recording::upload_phase_name(c.phase));
        EXPECT_EQ(snapshot->message, c.message);
    }
}

TEST(UploadStatus, TheUploadClassOfARecordingIsTheFirstRuleThatApplies) {
    auto f = upload_engine(without_accounts());
    ASSERT_TRUE(f);
    // Pass only WaitingForAuth or CreatingStream here, since upload_row binds rows in other phases
    // to account 1.
    const auto unbound = [](DeliveryPhase phase, std::optional<std::string> failure, std::uint64_t durable_bytes) {
        RecordingStreamState s = upload_row("rec-unbound", phase, 100);
        s.recovery_failure = std::move(failure);
        s.journal_durable_bytes = durable_bytes;
        return s;
    };
    // Takes the row by value, so auth_blocked itself stays with account 1 and can be used for both
    // accounts in the table.
    const auto of_account = [](RecordingStreamState s, int account) {
        s.hosted_account_id = testing::vexil_account_id(account);
        s.hosted_scope_fingerprint = vexil_scope(account);
        return s;
    };
    RecordingStreamState auth_blocked = blocked_row("rec-auth", "v1:p:upload:http:403:1", 100);

    struct Case {
        std::string_view name;
        RecordingStreamState row;
        // The table uses 1 for signed out and 0 for signed in.
        std::uint8_t lifecycle_status;
        bool retry_requested;
        UploadPhase expected;
    };
    // Sign-in is checked first, then the details of the row. A stored credential failure holds
    // stream creation at Idle where it would otherwise be Uploading. The 403 block counts as
    // Uploading only while the row belongs to the current account; for account 2 it is Failed. A
    // delivered row without a failure ends up as Failed here, although the whole snapshot reports
    // it as Uploaded, so this function's result for delivered rows must not be shown directly.
    const Case cases[] = {
        {"signed out, waiting for auth", unbound(DeliveryPhase::WaitingForAuth, {}, 4096), 1, false,
         UploadPhase::NeedsSignIn},
        {"signed out, creating its stream", unbound(DeliveryPhase::CreatingStream, {}, 4096), 1, false,
         UploadPhase::NeedsSignIn},
        {"signed in, waiting for auth", unbound(DeliveryPhase::WaitingForAuth, {}, 4096), 0, false, UploadPhase::Idle},
        {"waiting for auth without durable audio", unbound(DeliveryPhase::WaitingForAuth, {}, 0), 0, false,
         UploadPhase::NeedsSignIn},
        {"creating its stream after a credential failure",
         unbound(DeliveryPhase::CreatingStream, "v1:t:create:credential:0:0", 4096), 0, false, UploadPhase::Idle},
        {"creating its stream", unbound(DeliveryPhase::CreatingStream, {}, 4096), 0, false, UploadPhase::Uploading},
        {"blocked with a retry accepted", blocked_row("rec-retry", kFinalizeConflict, 100), 0, true,
         UploadPhase::Uploading},
        {"blocked", blocked_row("rec-blocked", kFinalizeConflict, 100), 0, false, UploadPhase::Failed},
        {"an auth block of the current account", auth_blocked, 0, false, UploadPhase::Uploading},
        {"an auth block of another account", of_account(auth_blocked, 2), 0, false, UploadPhase::Failed},
        {"finalizing", upload_row("rec-final", DeliveryPhase::Finalizing, 100), 0, false, UploadPhase::Uploading},
        {"delivered", upload_row("rec-done", DeliveryPhase::Delivered, 100), 0, false, UploadPhase::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Held for the rest of the case, because the deliveries are changed here and upload_class
        // reads the same core through the context.
        std::lock_guard lock(f->rt().runtime_mutex);
        auto& core = f->rt().core;
        // Drops the retry request of an earlier case.
        core.deliveries.clear();
        if (c.retry_requested) {
            recording::DeliveryState delivery;
            delivery.state = c.row;
            // An accepted retry lives in the delivery and not in the row. Its identity equals the
            // context's account, which lets the blocked row count as Uploading.
            delivery.retry_request = recording::HostedIdentity{"acct-1", vexil_scope(1), 1};
            core.deliveries.insert_or_assign(c.row.recording_id, std::move(delivery));
        }
        // Built by hand, so account and sign-in state come from the table and the engine needs no
        // accounts of its own.
        recording::UploadContext context;
        context.core = &core;
        context.account = recording::HostedIdentity{"acct-1", vexil_scope(1), 1};
        context.lifecycle_status = c.lifecycle_status;
        EXPECT_EQ(recording::upload_phase_name(recording::upload_class(context, c.row)),
                  recording::upload_phase_name(c.expected));
    }
}

TEST(UploadStatus, TheQueueIsPagedForOneAccountScope) {
    auto f = upload_engine({});
    ASSERT_TRUE(f);
    std::vector<std::string> newest_first;
    for (int i = 0; i < 30; ++i) {
        const std::string id = "rec-" + std::to_string(100 + i);
        f->park(blocked_row(id, kFinalizeConflict, 1000 + static_cast<std::uint64_t>(i)));
        // Ids run from rec-100 to rec-129 with rising update times. Inserting at the front puts
        // rec-129 at index 0 and rec-100 at index 29, the order the pages should have.
        newest_first.insert(newest_first.begin(), recording::public_recording_id(id));
    }

    struct Page {
        std::uint64_t offset;
        std::size_t items;
        std::optional<std::uint64_t> next_offset;
    };
    // Thirty rows at 24 a page: offset 0 gives 24 items and points to 24, offset 24 gives the last
    // 6 and no next offset. An offset equal to the total is valid and gives an empty page, not an
    // error.
    const Page pages[] = {{0, 24, 24}, {24, 6, std::nullopt}, {30, 0, std::nullopt}};
    std::string revision;
    for (const Page& p : pages) {
        SCOPED_TRACE(p.offset);
        const auto page = recording::handle_upload_queue_snapshot(f->rt(), bare_scope(1), p.offset);
        ASSERT_TRUE(page) << page.error().to_string();
        // Must stop the test on a mismatch, since the loop below uses the item count to index
        // newest_first.
        ASSERT_EQ(page->items.size(), p.items);
        EXPECT_EQ(page->next_offset, p.next_offset);
        EXPECT_EQ(page->total_count, 30u);
        EXPECT_TRUE(page->has_failed_uploads);
        for (std::size_t i = 0; i < page->items.size(); ++i) {
            EXPECT_EQ(page->items[i].recording_id, newest_first[p.offset + i]);
        }
        // The revision covers the whole queue, whichever page is read.
        if (revision.empty()) revision = page->revision;
        // Trivially true for the first page, which supplies the value; the check matters for the
        // later pages.
        EXPECT_EQ(page->revision, revision);
    }

    // The stored failures restored into the snapshot are those of the newest 24.
    const auto snapshot = recording::handle_upload_snapshot(f->rt());
    ASSERT_TRUE(snapshot) << snapshot.error().to_string();
    ASSERT_EQ(snapshot->recent_failures.size(), recording::kUploadPageSize);
    // Index 23 is rec-106, the oldest recording on the first page. The six older ones still count
    // in the queue but their failures are not restored.
    EXPECT_EQ(snapshot->recent_failures.back().recording_id, newest_first[23]);

    // A well-formed scope without recordings succeeds with an empty page, and the thirty failures
    // of account 1 do not set its failure flag.
    const auto another = recording::handle_upload_queue_snapshot(f->rt(), bare_scope(2), 0);
    ASSERT_TRUE(another) << another.error().to_string();
    EXPECT_TRUE(another->items.empty());
    EXPECT_EQ(another->total_count, 0u);
    EXPECT_FALSE(another->has_failed_uploads);

    std::string upper = bare_scope(1);
    // The cast keeps toupper from receiving a negative value, which would be undefined.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Among these are a scope one character short, one in upper case and one that still has its
    // three-character prefix. None of them may be answered with an empty page.
    const std::string malformed[] = {bare_scope(1).substr(1), upper, vexil_scope(1), ""};
    for (const auto& scope : malformed) {
        SCOPED_TRACE(scope);
        const auto refused = recording::handle_upload_queue_snapshot(f->rt(), scope, 0);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(is_authority_failure(refused.error())) << refused.error().to_string();
    }
}

TEST(UploadStatus, AQueueItemCarriesItsStoredFailureAndSaturatedDuration) {
    auto f = upload_engine({});
    ASSERT_TRUE(f);
    RecordingStreamState expired = blocked_row("rec-expired", "audio_retention_expired", 300);
    // The largest possible cursor checks that the conversion to milliseconds neither wraps around
    // nor exceeds the limit; the item must report kMaxAudioDurationMs.
    expired.microphone.sample_cursor = std::numeric_limits<std::uint64_t>::max();
    f->park(expired);
    f->park(blocked_row("rec-conflict", kFinalizeConflict, 200));

    // Without a scope the queue is not narrowed to one account.
    const auto page = recording::handle_upload_queue_snapshot(f->rt(), std::nullopt, 0);
    ASSERT_TRUE(page) << page.error().to_string();
    ASSERT_EQ(page->items.size(), 2u);

    // Updated at 300 against 200 for the other row, so it comes first.
    const auto& gone = page->items[0];
    EXPECT_EQ(gone.recording_id, recording::public_recording_id("rec-expired"));
    EXPECT_EQ(gone.phase, UploadPhase::Failed);
    EXPECT_EQ(gone.created_at, "2025-01-31T09:00:00.000Z");
    EXPECT_EQ(gone.audio_duration_ms, recording::kMaxAudioDurationMs);
    // The row still records 4096 durable bytes, but expired audio is reported as having none left,
    // and so there is nothing to retry with.
    EXPECT_EQ(gone.audio_bytes, 0u);
    EXPECT_FALSE(gone.can_retry);
    ASSERT_TRUE(gone.failure);
    EXPECT_EQ(gone.failure->stage, FailureStage::Recovery);
    EXPECT_EQ(gone.failure->category, FailureKind::Missing);
    EXPECT_FALSE(gone.memory_only);

    const auto& conflict = page->items[1];
    EXPECT_EQ(conflict.audio_duration_ms, 2000u);  // the longer lane: 48000 samples
    EXPECT_EQ(conflict.audio_bytes, 4096u);
    EXPECT_TRUE(conflict.can_retry);
}

TEST(UploadStatus, StoredFailuresOfVisibleRecordingsAreRestoredWithTheirWord) {
    auto f = upload_engine({});
    ASSERT_TRUE(f);
    RecordingStreamState processed = upload_row("rec-processed", DeliveryPhase::Delivered, 400);
    // A delivered recording can still carry a failure, from the processing that follows the
    // upload. This keeps it in the queue, while the clean delivered row below drops out.
    processed.recovery_failure = "processing_failed";
    f->park(processed);
    f->park(upload_row("rec-clean", DeliveryPhase::Delivered, 300));
    RecordingStreamState foreign = blocked_row("rec-foreign", kFinalizeConflict, 200);
    // Only the id and scope move to account 2; both are needed to make the row foreign to the
    // signed-in account.
    foreign.hosted_account_id = testing::vexil_account_id(2);
    foreign.hosted_scope_fingerprint = vexil_scope(2);
    f->park(foreign);

    const auto snapshot = recording::handle_upload_snapshot(f->rt());
    ASSERT_TRUE(snapshot) << snapshot.error().to_string();
    // Three rows are parked, but the clean delivered one is not pending, which leaves the
    // processed and the foreign one.
    EXPECT_EQ(snapshot->pending_count, 2u);
    EXPECT_TRUE(snapshot->has_durable_receipt);
    EXPECT_TRUE(snapshot->has_failed_uploads);
    // The foreign row is also failed and pending, yet its failure is not listed, because details
    // are restored only for recordings the current account may see.
    ASSERT_EQ(snapshot->recent_failures.size(), 1u);
    const auto& restored = snapshot->recent_failures[0];
    EXPECT_EQ(restored.recording_id, recording::public_recording_id("rec-processed"));
    EXPECT_EQ(restored.origin, recording::FailureOrigin::Restored);
    EXPECT_EQ(restored.detail, recording::StreamFailureDetail::ProcessingFailed);
    EXPECT_EQ(restored.failure.kind, FailureKind::Response);
    // The stored word alone decides both the kind and that the failure is not permanent.
    EXPECT_FALSE(restored.failure.permanent);
    EXPECT_EQ(restored.current_delivery_phase, "delivered");

    // Another account's failed recording stays in the whole queue but never
    // in that account's own pages.
    EXPECT_EQ(snapshot->queue.total_count, 2u);
    const auto own = recording::handle_upload_queue_snapshot(f->rt(), bare_scope(1), 0);
    ASSERT_TRUE(own) << own.error().to_string();
    ASSERT_EQ(own->items.size(), 1u);
    EXPECT_EQ(own->items[0].recording_id, recording::public_recording_id("rec-processed"));
}

TEST(UploadStatus, AnUnboundRecordingWaitingWhileSignedOutNeedsSignIn) {
    auto f = upload_engine(signed_out());
    ASSERT_TRUE(f);
    RecordingStreamState waiting = upload_row("rec-waiting", DeliveryPhase::WaitingForAuth, 100);
    // The stored credential failure must not turn the row into a failed upload. While signed in,
    // the same failure on a row creating its stream gives Idle.
    waiting.recovery_failure = "v1:t:create:credential:0:0";
    f->park(waiting);
    const auto snapshot = recording::handle_upload_snapshot(f->rt());
    ASSERT_TRUE(snapshot) << snapshot.error().to_string();
    EXPECT_TRUE(snapshot->queue.has_uploads_needing_sign_in);
    EXPECT_FALSE(snapshot->has_failed_uploads);
    ASSERT_EQ(snapshot->queue.items.size(), 1u);
    EXPECT_EQ(snapshot->queue.items[0].phase, UploadPhase::NeedsSignIn);
    // Signing in is what moves this recording on, so no retry by hand is offered.
    EXPECT_FALSE(snapshot->queue.items[0].can_retry);
}

TEST(UploadStatus, AnEndIntentConflictAfterTheStopIsRetryableByHandAndListedUntilRestarted) {
    auto f = upload_engine({});
    ASSERT_TRUE(f);
    RecordingStreamState row = upload_row("rec-1", DeliveryPhase::Finalizing, 1000);
    // Has to be a stored delivery, not a parked row: the failure is handled on an open delivery,
    // and the result is read back from the store further down.
    f->deliver(row, true);
    const auto blocked = recording::handle_stream_failure(f->rt(), "rec-1", nullptr,
                                                          RecordStreamError::of(RecordStreamErrorKind::Conflict));
    ASSERT_TRUE(blocked) << blocked.error().to_string();
    // Dereferenced only after the assertion above has shown that there is a value.
    ASSERT_EQ(*blocked, recording::StreamFailureAction::Block);

    const recording::FailureClassification conflict{FailureStage::Finalize, FailureKind::Protocol, 409, 0, false};
    const std::string public_id = recording::public_recording_id("rec-1");
    const auto observed = recording::handle_upload_snapshot(f->rt());
    ASSERT_TRUE(observed) << observed.error().to_string();
    EXPECT_EQ(observed->phase, UploadPhase::Failed);
    ASSERT_EQ(observed->queue.items.size(), 1u);
    EXPECT_TRUE(observed->queue.items[0].can_retry);
    // The stage is Finalize although the error passed in names only a conflict; it follows from
    // the recording having already stopped.
    EXPECT_EQ(observed->queue.items[0].failure, conflict);
    ASSERT_EQ(observed->recent_failures.size(), 1u);
    const auto& first = observed->recent_failures[0];
    EXPECT_EQ(first.recording_id, public_id);
    EXPECT_EQ(first.origin, recording::FailureOrigin::Observed);
    EXPECT_EQ(first.detail, recording::StreamFailureDetail::EndIntentConflict);
    EXPECT_EQ(first.occurrences, 1u);
    // The row was delivered as Finalizing, so this shows that handling the failure moved it to
    // Blocked.
    EXPECT_EQ(first.current_delivery_phase, "blocked");

    // A new engine over the stored row knows the failure only from the store.
    RecordingStreamState stored;
    {
        // The inner block releases the lock before the second engine is opened.
        std::lock_guard lock(f->rt().runtime_mutex);
        // Reads the store instead of the delivery in memory, which proves that the block was
        // written through.
        auto loaded = store::recording_stream::load_recording_stream(*f->rt().core.store, "rec-1");
        // The load can fail, or succeed without finding a row. Both have to be ruled out before
        // the double dereference.
        ASSERT_TRUE(loaded && *loaded);
        stored = **loaded;
    }
    auto restarted = upload_engine(
        seeded([&](store::CoreStore& s) { ASSERT_TRUE(store::recording_stream::save_recording_stream(s, stored)); }));
    ASSERT_TRUE(restarted);
    const auto restored = recording::handle_upload_snapshot(restarted->rt());
    ASSERT_TRUE(restored) << restored.error().to_string();
    ASSERT_EQ(restored->recent_failures.size(), 1u);
    // What survives is the stage, kind and status kept in the row. The origin changes from
    // Observed to Restored, and the count is 1 for a failure known only from the store.
    const auto& again = restored->recent_failures[0];
    EXPECT_EQ(again.recording_id, public_id);
    EXPECT_EQ(again.origin, recording::FailureOrigin::Restored);
    EXPECT_EQ(again.failure.stage, FailureStage::Finalize);
    EXPECT_EQ(again.failure.kind, FailureKind::Protocol);
    EXPECT_EQ(again.failure.status, 409u);
    EXPECT_EQ(again.occurrences, 1u);
    EXPECT_TRUE(again.recording_stopped);
    EXPECT_EQ(again.current_delivery_phase, "blocked");
}

}  // namespace upload_cases
}  // namespace norvalis::recording::runtime_test
