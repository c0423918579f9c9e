// Admitting the audio key against the sealed journals on disk: the known
// journal map from the store, the encryption and key scans, the runtime's key
// slot, the store's policy-driven open asking the admission, and the probe and
// recovery operations handing recordings back to the runtime.

#include "audio_key_admission.hpp"

#include <sys/stat.h>

#include "journal_fixture.hpp"
#include "journal_storage.hpp"
#include "norvalis/store/memory_store.hpp"
#include "norvalis/store/open_store.hpp"
#include "norvalis/store/recording_continuation.hpp"
#include "norvalis/store/sqlcipher_open.hpp"
#include "norvalis/store/sqlcipher_policy.hpp"

namespace norvalis::recording::journal_test {
namespace key_admission_cases {

namespace admission = audio_key_admission;
using audio_key::diagnostics::EncryptionEvent;
using store::CoreStore;
using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;
using store::recording_stream::RecordingStreamState;

// A capturing recording that journals into `journal` under `epoch`.
RecordingStreamState recording(const std::string& id, const std::string& epoch, const std::string& journal) {
    RecordingStreamState s;
    s.recording_id = id;
    s.recording_epoch = epoch;
    s.journal_name = journal;
    s.recording_started_at = "2026-03-01T10:00:00.000Z";
    s.create_idempotency_key = id + "-create";
    s.device_platform = "macos";
    // The retry test tells the stored row from a caller's edited copy by this value: it expects
    // "rec-k@1000" although the copy it passes in says 1.
    s.updated_at_ms = 1000;
    return s;
}

// Takes the row by value, so the caller's own record stays a capturing one. The phase and the end
// time are set together, so a stopped row here has an end.
RecordingStreamState stopped(RecordingStreamState s) {
    s.capture_phase = CapturePhase::Stopped;
    s.recording_ended_at = "2026-03-01T11:00:00.000Z";
    return s;
}

// Returned by value so the fixture's optional can take a fresh store. The directory scan table
// calls this once per case, which keeps rows saved by one case out of the next.
CoreStore volatile_store() {
    auto store = store::sqlcipher::open_volatile_store("/nowhere/core.sqlite", false, false);
    EXPECT_TRUE(store) << store.error();
    return std::move(*store);
}

// An ASSERT in a helper returns from the helper only. A test that must not go on after a failed
// save has to look at HasFatalFailure itself, as the scan table does.
void save(CoreStore& store, const RecordingStreamState& row) {
    auto saved = store::recording_stream::save_recording_stream(store, row);
    ASSERT_TRUE(saved) << saved.error();
}

// Ties three things together: the journal directory of the base fixture, a store that already
// knows one recording, and two different keys. A test seals files into the directory with one key,
// then asks the admission whether a given key fits what the store says should be there.
class KeyAdmission : public JournalDirTest {
public:  // the case tables set the fixture up through it
    void SetUp() override {
        JournalDirTest::SetUp();
        // This row makes a.mfrm with epoch ep-a a known journal in every test of the fixture,
        // whether or not the file exists. Tests that seal a.mfrm must use ep-a to match it.
        save(*store_, recording("rec-a", "ep-a", "a.mfrm"));
    }

    // A sealed journal holding one frame.
    void sealed(std::string_view name, std::string_view epoch, const audio_encryption::AudioKey& key) {
        // The epoch is bound to the sealed contents, not just noted beside them: the probe table
        // opens a.mfrm with the right key but as ep-b and gets Crypto, the same error as for a
        // wrong key.
        auto journal = journal::create(dir_, name, epoch, key);
        ASSERT_TRUE(journal) << journal.error().to_string();
        ASSERT_TRUE(journal->append(pcm_chunk(1, 480)));
    }

    void private_file(std::string_view name, const std::vector<std::uint8_t>& bytes) {
        write_bytes(path(name), bytes);
        // The mode is set explicitly so that it does not hang on the umask. A journal left at 0644
        // stops both scans with Unsafe, which would hide the content error a case is after.
        ASSERT_EQ(::chmod(path(name).c_str(), 0600), 0);
    }

    // Builds the known-journal map anew from the store on each call, so rows saved just before are
    // seen. The false leaves the rejection count on, and the last nullopt means the scan carries
    // no store marker to be checked when it is applied.
    admission::KeyScanResult scan(std::optional<audio_encryption::AudioKey> key, const fs::path& directory) {
        return admission::scan_journals_with_key(
            {directory, admission::known_journal_identities(*store_), std::move(key), false, std::nullopt});
    }

    // An optional so that a test can replace the whole store with emplace. The initializer runs
    // when the fixture is constructed, before SetUp saves the first row into it.
    std::optional<CoreStore> store_{volatile_store()};
    const audio_encryption::AudioKey k1_ = test_key(0x41);
    const audio_encryption::AudioKey k2_ = test_key(0x61);
};

TEST_F(KeyAdmission, ScansOfTheRecordingsDirectory) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        bool use_k1;                          // else K2
        // Holds either the answer of the encryption scan or the error kind it must fail with. That
        // scan gets only the directory, neither key nor store, so its answer can differ from the
        // key scan's.
        std::expected<bool, Kind> encrypted;  // the encryption scan
        bool scanned;
        // The outcome alone does not say that a scan finished. A scan stopped by a corrupt,
        // truncated or unsafe journal reports 3 just like a complete one; only `scanned` separates
        // them. In this table the wrong key is the one case that gives 1.
        std::uint8_t outcome;
        std::optional<Kind> stopped_by;
    };
    const auto a_sealed_under_k1 = [this] { sealed("a.mfrm", "ep-a", k1_); };
    const std::vector<Case> cases = {
        {"the right key", a_sealed_under_k1, true, true, true, 3, std::nullopt},
        {"another key", a_sealed_under_k1, false, true, false, 1, Kind::Crypto},
        {"a two-byte journal beside it",
         [&, this] {
             // The key does open a.mfrm, yet the scan does not count as complete: one journal that
             // cannot be read is enough to withhold the pass, however many others open.
             a_sealed_under_k1();
             private_file("b.mstr", {'M', 'E'});
         },
         true, true, false, 3, Kind::Corrupt},
        {"a journal of other bytes",
         [this] {
             // No other file is present, so the encryption scan's true comes from this one.
             // Unrecognized bytes under a journal name count as encrypted audio rather than as
             // plain.
             private_file("b.mfrm", {'R', 'I', 'F', 'F', 0});
         },
         true, true, false, 3, Kind::Corrupt},
        {"a sealed journal the store does not know", [this] { sealed("x.mfrm", "ep-x", k1_); }, true, true, false, 3,
         Kind::Truncated},
        {"a marker-only sealed journal is encrypted audio, and skipped",
         [this] { ASSERT_TRUE(journal::create(dir_, "x.mfrm", "ep-x", k2_)); }, true, true, true, 3, std::nullopt},
        {"plain journals and empty files",
         [this] {
             // None of the three files counts as encrypted: a journal written without a key, an
             // empty journal, and a file whose name has no journal extension and is not in the
             // store. The key scan therefore completes with nothing to open.
             auto plain = journal::create(dir_, "p.mstr", "ep-p", std::nullopt);
             ASSERT_TRUE(plain && plain->append(pcm_chunk(2, 480)));
             private_file("e.mfrm", {});
             private_file("notes.txt", {'M', 'E', 'N', 'C', 1});
         },
         true, false, true, 3, std::nullopt},
        {"a world-readable journal",
         [&, this] {
             // Same file and key as in the first case, so the mode is the only thing that can turn
             // the result into Unsafe.
             a_sealed_under_k1();
             ASSERT_EQ(::chmod(path("a.mfrm").c_str(), 0644), 0);
         },
         true, std::unexpected(Kind::Unsafe), false, 3, Kind::Unsafe},
        {"a known name without the journal extension",
         [this] {
             // The row makes the name known, so the key scan reads the file despite its missing
             // extension and stops with Corrupt. The encryption scan does not consult the store,
             // passes over the name and answers false.
             save(*store_, recording("rec-j", "ep-j", "journal-j"));
             private_file("journal-j", {'M', 'E'});
         },
         true, false, false, 3, Kind::Corrupt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts directory and store back to what SetUp left, so that a file or row of an earlier
        // case cannot decide a later one.
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
        store_.emplace(volatile_store());
        save(*store_, recording("rec-a", "ep-a", "a.mfrm"));
        c.setup();
        // The setups assert inside lambdas and helpers, which end only those functions. Without
        // this check the case would run on against a half-built directory.
        if (HasFatalFailure()) return;

        auto encrypted = journal_storage::scan_recordings_encryption(dir_);
        if (c.encrypted) {
            ASSERT_TRUE(encrypted) << encrypted.error().to_string();
            EXPECT_EQ(*encrypted, *c.encrypted);
        } else {
            ASSERT_FALSE(encrypted);
            EXPECT_EQ(encrypted.error().kind, c.encrypted.error());
        }

        // Compared as a difference below, so rejections counted by earlier cases do not matter.
        const auto rejected_before = counted(EncryptionEvent::AudioKeyRejected);
        const auto result = scan(c.use_k1 ? k1_ : k2_, dir_);
        EXPECT_EQ(result.scanned, c.scanned);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.error.has_value(), c.stopped_by.has_value());
        if (result.error && c.stopped_by) {
            EXPECT_EQ(result.error->kind, *c.stopped_by);
        }
        // One rejection is counted for every scan that did not complete, not just for a wrong key:
        // corrupt, truncated and unsafe journals count as well.
        EXPECT_EQ(counted(EncryptionEvent::AudioKeyRejected) - rejected_before, c.scanned ? 0u : 1u);
        // The key comes back even from a failed scan. The slot relies on this: it can hold on to a
        // key that has not been admitted.
        ASSERT_TRUE(result.key);
        EXPECT_EQ(result.key->raw_bytes().size(), 32u);
    }
}

TEST_F(KeyAdmission, WithoutAKeyASealedJournalIsOutcomeZero) {
    sealed("a.mfrm", "ep-a", k1_);
    const auto result = scan(std::nullopt, dir_);
    EXPECT_FALSE(result.scanned);
    EXPECT_EQ(result.outcome, admission::kOutcomeKeyMissing);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->kind, Kind::KeyMissing);

    const auto suppressed_before = counted(EncryptionEvent::AudioKeyRejected);
    // The same scan with only the fourth field turned to true. It still fails to complete, but the
    // rejection counter must not move.
    const auto quiet = admission::scan_journals_with_key(
        {dir_, admission::known_journal_identities(*store_), std::nullopt, true, std::nullopt});
    EXPECT_FALSE(quiet.scanned);
    EXPECT_EQ(counted(EncryptionEvent::AudioKeyRejected), suppressed_before) << "the caller suppressed the count";
}

TEST_F(KeyAdmission, MissingDirectoryIsCleanOnlyInsideAPrivateParent) {
    const fs::path missing = dir_ / "Recordings";
    // Comparing with false also rules out an error, since an expected holding an error is not
    // equal to any value.
    EXPECT_EQ(journal_storage::scan_recordings_encryption(missing), false);
    const auto result = scan(k1_, missing);
    EXPECT_TRUE(result.scanned);
    EXPECT_EQ(result.outcome, 3);

    // Here the parent is missing too, so there is no private directory to vouch for the absence,
    // and the answer is Unsafe instead of "no encrypted audio".
    const fs::path orphan = dir_ / "gone" / "Recordings";
    EXPECT_EQ(journal_storage::scan_recordings_encryption(orphan).error().kind, Kind::Unsafe);
    // The directory is still just as missing as in the first check; group access on the parent
    // alone turns the answer into Unsafe.
    ASSERT_EQ(::chmod(dir_.c_str(), 0770), 0);
    EXPECT_EQ(journal_storage::scan_recordings_encryption(missing).error().kind, Kind::Unsafe);
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
}

TEST_F(KeyAdmission, KnownJournalsComeFromRowsAndContinuationChains) {
    // A recording being continued: its own journal, and the child journal of
    // the stored link.
    RecordingStreamState parent = stopped(recording("rec-p", "ep-p", "p.mfrm"));
    parent.delivery_phase = DeliveryPhase::Finalizing;
    parent.meeting_id = "m-1";
    parent.stream_session_id = "s-1";
    parent.stream_created_at = "2026-03-01T10:00:01.000Z";
    parent.hosted_account_id = "acct-1";
    parent.hosted_scope_fingerprint = "v1:" + std::string(64, 'a');
    parent.hosted_account_generation = 1;
    parent.microphone = {1, 480};
    parent.journal_durable_bytes = 1068;
    save(*store_, parent);
    store::recording_stream::RecordingContinuation link;
    link.parent = parent;
    link.parent_account_id = "acct-1";
    link.parent_head_json = R"({"schema_version":2,"session_id":"s-1"})";
    // No row is saved for the child recording, so c.mfrm can enter the map through this link
    // alone.
    link.child_epoch = "ep-c";
    link.child_create_key = "create-ep-c";
    link.child_journal_name = "c.mfrm";
    auto put = store::recording_stream::put_continuation(*store_, link);
    ASSERT_TRUE(put) << put.error();

    auto map = admission::known_journal_identities(*store_);
    ASSERT_TRUE(map) << map.error();
    // The parent stands both in its own row and inside the link, with the same name and epoch, and
    // still yields a single entry.
    EXPECT_EQ(*map, (admission::KnownJournals{{"a.mfrm", "ep-a"}, {"c.mfrm", "ep-c"}, {"p.mfrm", "ep-p"}}));
    // Only the child's and the parent's journals are put on disk. a.mfrm is known but has no file,
    // and that does not keep the key from passing.
    sealed("c.mfrm", "ep-c", k1_);
    sealed("p.mfrm", "ep-p", k1_);
    EXPECT_TRUE(admission::key_opens_existing_audio(*store_, dir_, k1_));

    // Another recording claiming the child's journal under its own epoch: no
    // map, so no scan and no key.
    save(*store_, stopped(recording("rec-z", "ep-z", "c.mfrm")));
    // c.mfrm now has two epochs, ep-c from the link and ep-z from the row. The map fails as a
    // whole instead of picking one of them.
    auto clash = admission::known_journal_identities(*store_);
    ASSERT_FALSE(clash);
    EXPECT_TRUE(clash.error().is(store::StoreErrorKind::CorruptState));
    const auto result = admission::scan_journals_with_key({dir_, std::move(clash), k1_, false, std::nullopt});
    EXPECT_FALSE(result.scanned);
    EXPECT_EQ(result.outcome, 3);
    EXPECT_FALSE(result.error) << "the directory was not looked at";
    // K1 still opens both files on disk, as shown above, so this refusal comes from the failed map
    // and not from the key.
    EXPECT_FALSE(admission::key_opens_existing_audio(*store_, dir_, k1_));

    // The rule behind the clash, tried directly: a journal name belongs to one epoch. Repeating a
    // pair is accepted, a second epoch for the name is refused.
    admission::KnownJournals known;
    ASSERT_TRUE(admission::register_journal_identity(known, "a.mfrm", "ep-a"));
    ASSERT_TRUE(admission::register_journal_identity(known, "a.mfrm", "ep-a")) << "the same pair again is fine";
    EXPECT_FALSE(admission::register_journal_identity(known, "a.mfrm", "ep-b"));
}

TEST_F(KeyAdmission, TheKeySlotTakesOneScanAndRefusesAMovedStore) {
    sealed("a.mfrm", "ep-a", k1_);
    const auto marker = [&] {
        auto m = store::recording_stream::store_change_marker(*store_);
        EXPECT_TRUE(m) << m.error();
        return *m;
    };
    // Takes the store's marker along with the scan so that apply_key_scan can notice a later
    // write. The count is suppressed during the scan because applying the result does the
    // counting.
    const auto marked_scan = [&](const audio_encryption::AudioKey& key) {
        return admission::scan_journals_with_key(
            {dir_, admission::known_journal_identities(*store_), key, true, marker()});
    };

    admission::AudioKeySlot slot;
    // The store moved between the scan and its admission.
    auto stale = marked_scan(k1_);
    // Any write will do. K1 opens the sealed journal and rec-b has no file, so the moved marker is
    // the only ground for the refusal.
    save(*store_, recording("rec-b", "ep-b", "b.mfrm"));
    auto refused = admission::apply_key_scan(*store_, slot, stale);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(store::StoreErrorKind::SnapshotConflict));
    EXPECT_FALSE(slot.key);

    // A rejected scan is recorded and counted, but admits nothing.
    const auto rejected_before = counted(EncryptionEvent::AudioKeyRejected);
    EXPECT_EQ(admission::apply_key_scan(*store_, slot, marked_scan(k2_)), false);
    // Exactly one more: the scan itself kept quiet, and applying it counted the rejection. Without
    // the suppression one bad key would be counted twice.
    EXPECT_EQ(counted(EncryptionEvent::AudioKeyRejected), rejected_before + 1);
    EXPECT_FALSE(slot.admitted);
    EXPECT_EQ(slot.outcome, admission::kOutcomeDecryptionFailed);

    // Neither the refused nor the rejected scan spoils the slot; a fresh scan with the right key
    // is still admitted.
    EXPECT_EQ(admission::apply_key_scan(*store_, slot, marked_scan(k1_)), true);
    EXPECT_TRUE(slot.admitted);
    EXPECT_EQ(slot.outcome, 3);
    ASSERT_TRUE(slot.key);
    EXPECT_EQ(slot.key->raw_bytes(), k1_.raw_bytes());

    // Once admitted, a later scan changes nothing.
    EXPECT_EQ(admission::apply_key_scan(*store_, slot, marked_scan(k2_)), true);
    EXPECT_EQ(slot.key->raw_bytes(), k1_.raw_bytes());
    EXPECT_EQ(slot.outcome, 3);
}

TEST_F(KeyAdmission, AnIncompleteScanKeepsTheSlotsOutcome) {
    private_file("b.mstr", {'M', 'E'});
    admission::AudioKeySlot slot;
    slot.outcome = admission::kOutcomeDecryptionFailed;
    // In the scan table a two-byte journal gives outcome 3. Copied into the slot, that would wipe
    // out the earlier decryption failure, so an incomplete scan leaves the outcome alone. A scan
    // without a marker is also accepted here without a conflict.
    EXPECT_EQ(admission::apply_key_scan(*store_, slot, scan(k1_, dir_)), false);
    EXPECT_EQ(slot.outcome, admission::kOutcomeDecryptionFailed);
    EXPECT_TRUE(slot.key) << "the key is kept, not admitted";
}

// The store's engine open with the admission as its callback.
TEST_F(KeyAdmission, StoreOpenMovesToEncryptionOnlyForAKeyThatOpensTheJournals) {
    const fs::path recordings = dir_ / "Recordings";
    ASSERT_TRUE(fs::create_directory(recordings));
    // create_directory leaves the mode to the umask, so it is set to owner-only explicitly.
    ASSERT_EQ(::chmod(recordings.c_str(), 0700), 0);
    {
        auto journal = journal::create(recordings, "a.mfrm", "ep-a", k1_);
        ASSERT_TRUE(journal && journal->append(pcm_chunk(1, 480)));
    }
    struct Case {
        const char* name;
        audio_encryption::AudioKey key;
        bool encrypted;
    };
    // The order matters because both cases use the same database path. The refused key leaves
    // core.sqlite in place and plain, so the second case can open it without a key again.
    const std::vector<Case> cases = {{"another key", k2_, false}, {"the journals' key", k1_, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = (dir_ / "core.sqlite").string();
        {
            // The inner block ends the plain store's life before the engine opens the same path.
            auto plain = store::open_store_without_key(p, store::kOpenTimeout);
            ASSERT_TRUE(plain) << plain.error();
            store::sqlcipher::store_policy_bits(plain->policy_flags(), true, false);
            save(*plain, recording("rec-a", "ep-a", "a.mfrm"));  // the write stores the policy too
        }
        const auto rejected_before = counted(EncryptionEvent::AudioKeyRejected);
        store::engine::EngineKeyServices keys{
            [&](bool, bool) -> std::expected<std::optional<audio_key::AudioSealingKey>, store::StoreError> {
                // Hands out the case's key whatever the two flags say; whether it may be used is
                // left to admit_key, the second service.
                return c.key;
            },
            &admission::admit_key};
        auto opened = store::engine::open_store_with_policy(p, keys, recordings, false);
        ASSERT_TRUE(opened) << opened.error();
        // A refused key does not make the open fail. The store stays at its plain path, while the
        // right key moves it to "core.sqlite.sqlcipher".
        EXPECT_EQ(opened->store.database_path(), c.encrypted ? p + ".sqlcipher" : p);
        EXPECT_EQ(counted(EncryptionEvent::AudioKeyRejected) - rejected_before, c.encrypted ? 0u : 1u);
        // The recording must be readable in both cases, so the move to the encrypted file has to
        // carry the rows along.
        auto row = store::recording_stream::load_recording_stream(opened->store, "rec-a");
        ASSERT_TRUE(row && *row);
    }
}

TEST_F(KeyAdmission, ProbeOfOneJournal) {
    sealed("a.mfrm", "ep-a", k1_);
    // Nothing is appended, so this journal holds no sealed record that a key could fail on. That
    // is why K2 passes for it in the table, while having no key at all is still refused.
    ASSERT_TRUE(journal::create(dir_, "m.mfrm", "ep-m", k1_));
    auto plain = journal::create(dir_, "p.mstr", "ep-p", std::nullopt);
    ASSERT_TRUE(plain && plain->append(pcm_chunk(1, 480)));
    // The link points to a journal that opens with the same key and identity, so an Unsafe result
    // is due to the link itself.
    fs::create_symlink(path("a.mfrm"), path("l.mfrm"));
    struct Case {
        const char* name;
        std::string journal, identity;
        std::optional<audio_encryption::AudioKey> key;
        std::optional<Kind> error;
    };
    const std::vector<Case> cases = {
        {"sealed, its key", "a.mfrm", "ep-a", k1_, std::nullopt},
        {"sealed, another key", "a.mfrm", "ep-a", k2_, Kind::Crypto},
        {"sealed, another identity", "a.mfrm", "ep-b", k1_, Kind::Crypto},
        {"sealed, no key", "a.mfrm", "ep-a", std::nullopt, Kind::KeyMissing},
        {"only the marker", "m.mfrm", "ep-m", k2_, std::nullopt},
        {"only the marker, no key", "m.mfrm", "ep-m", std::nullopt, Kind::KeyMissing},
        {"plain", "p.mstr", "ep-p", std::nullopt, std::nullopt},
        {"a link", "l.mfrm", "ep-a", k1_, Kind::Unsafe},
        {"a bad name", "../a.mfrm", "ep-a", k1_, Kind::Unsafe},
        {"missing", "z.mfrm", "ep-z", k1_, Kind::Io},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto probed = journal_storage::probe_journal(dir_, c.journal, c.identity, c.key);
        EXPECT_EQ(probed.has_value(), !c.error.has_value());
        if (!probed && c.error) {
            EXPECT_EQ(probed.error().kind, *c.error);
        }
    }
}

TEST_F(KeyAdmission, RecoveryHandsRecordingsToTheRuntime) {
    sealed("a.mfrm", "ep-a", k1_);
    admission::AudioKeySlot slot{k1_, true, 3};

    // Retry of a recording blocked for its key: the stored record goes to
    // the retry path.
    RecordingStreamState blocked = stopped(recording("rec-k", "ep-k", "k.mfrm"));
    blocked.delivery_phase = DeliveryPhase::Blocked;
    blocked.recovery_failure = "audio_key_missing";
    blocked.journal_durable_bytes = 1068;
    save(*store_, blocked);
    std::vector<std::string> retried;
    const admission::RetryPath retry = [&](const RecordingStreamState& r, audio_encryption::AudioKey key) {
        EXPECT_EQ(key.raw_bytes(), k1_.raw_bytes());
        // Records the id with its update time, which shows whose record arrived: 1000 is the
        // stored row, 1 would be the caller's copy.
        retried.push_back(r.recording_id + "@" + std::to_string(r.updated_at_ms));
    };
    RecordingStreamState caller_copy = blocked;
    caller_copy.updated_at_ms = 1;
    EXPECT_EQ(admission::retry_key_blocked_recording(*store_, slot, caller_copy, retry), true);
    // The stored row says audio_key_missing throughout, so it is the caller's copy that decides
    // whether to retry. Of these three only audio_decryption_failed gets through; the trailing
    // space in the last one shows that the match is exact.
    for (const char* failure : {"audio_decryption_failed", "corrupt_audio", "audio_key_missing "}) {
        caller_copy.recovery_failure = failure;
        admission::retry_key_blocked_recording(*store_, slot, caller_copy, retry);
    }
    caller_copy.recovery_failure = "audio_key_missing";
    // The failure is a retryable one again, so the empty slot alone causes the false, and nothing
    // is added to the list.
    EXPECT_EQ(admission::retry_key_blocked_recording(*store_, admission::AudioKeySlot{}, caller_copy, retry), false);
    EXPECT_EQ(retried, (std::vector<std::string>{"rec-k@1000", "rec-k@1000"}));

    // The probe or the exact open, by what the record says. The record
    // claims no durable bytes while the journal holds one frame: only the
    // probe, which reads the first record, accepts that.
    RecordingStreamState a = stopped(recording("rec-a", "ep-a", "a.mfrm"));
    struct Case {
        const char* name;
        std::function<void(RecordingStreamState&)> change;
        // What the callback answers when asked whether the runtime retries this record. It matters
        // for corrupt_audio, where it switches between probe and exact open; for
        // journal_unavailable a true changes nothing.
        bool classification;
        bool probed;
    };
    const std::vector<Case> cases = {
        {"upload recovery attempted", [](auto& r) { r.upload_recovery_attempted = true; }, false, true},
        {"corrupt audio the runtime retries", [](auto& r) { r.recovery_failure = "corrupt_audio"; }, true, true},
        {"corrupt audio the runtime leaves", [](auto& r) { r.recovery_failure = "corrupt_audio"; }, false, false},
        {"another failure", [](auto& r) { r.recovery_failure = "journal_unavailable"; }, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes its own copy, so a flag or failure set by one does not leak into the
        // next.
        RecordingStreamState record = a;
        c.change(record);
        const auto result = admission::probe_recording_journal(
            slot, dir_, record, [&](const RecordingStreamState&) { return c.classification; });
        EXPECT_EQ(result.has_value(), c.probed);
        if (!result) {
            EXPECT_EQ(result.error().kind, Kind::Corrupt);
        }
    }
    // Now the record claims the bytes that the one-frame journal holds, and the same call succeeds
    // with neither the upload flag nor a failure set.
    a.journal_durable_bytes = 1068;
    EXPECT_TRUE(admission::probe_recording_journal(slot, dir_, a, [](const RecordingStreamState&) { return true; }));

    // Recovery: an empty stopped record is discarded, any other read.
    RecordingStreamState empty = stopped(recording("rec-e", "ep-e", "e.mfrm"));
    save(*store_, empty);
    std::vector<std::string> read;
    const admission::DurableAudioRead reader = [&](const RecordingStreamState& r, const audio_encryption::AudioKey&) {
        read.push_back(r.recording_id);
    };
    // Tried before the discard on purpose: without a key even an empty record is left in place,
    // which the Discarded result of the next call depends on.
    EXPECT_EQ(admission::recover_recording(*store_, admission::AudioKeySlot{}, empty, reader),
              admission::Recovery::NoUsableKey);
    EXPECT_EQ(admission::recover_recording(*store_, slot, empty, reader), admission::Recovery::Discarded);
    EXPECT_EQ(store::recording_stream::load_recording_stream(*store_, "rec-e"), std::nullopt);
    // k.mfrm does not exist on disk in this test. AudioRead therefore says that the record was
    // passed to the reader, not that a journal was opened.
    EXPECT_EQ(admission::recover_recording(*store_, slot, blocked, reader), admission::Recovery::AudioRead);
    EXPECT_EQ(read, std::vector<std::string>{"rec-k"});

    auto page = admission::attention_page(*store_, "");
    ASSERT_TRUE(page) << page.error();
    // rec-e is gone after its discard. rec-a is still the capturing row from SetUp, since the
    // stopped copy changed above was never saved.
    EXPECT_EQ(page->scanned, (std::vector<std::string>{"rec-a", "rec-k"}));
}

}  // namespace key_admission_cases
}  // namespace norvalis::recording::journal_test
