// The storage-recovery offer and the storage reset on a running engine
// whose store fell back to memory because its encryption key is missing:
// the offer's token and stages, dismissal, stale and busy resets, a new
// generation without a key, and a reset that commits a new generation.
// The storage is real (a private temporary root and its generation files),
// the audio keys live in an in-memory secret store, and the account changes
// through the fake Vexil tool.

#include "storage_recovery.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <span>

#include "capture_requests.hpp"
#include "memory_secret_store.hpp"
#include "norvalis/audio_key/diagnostics.hpp"
#include "norvalis/store/generation_marker.hpp"
#include "norvalis/store/sqlcipher_open.hpp"
#include "norvalis/support/secret.hpp"
#include "runtime_harness.hpp"
#include "vexil_accounts.hpp"

namespace norvalis::recording::runtime_test {
namespace storage_recovery_cases {

namespace sr = storage_recovery;
using audio_key::diagnostics::EncryptionEvent;
using recording::RecoveryPrompt;
using recording::RecoveryStage;
using sr::ResetCode;

std::uint64_t counted(EncryptionEvent event) {
    std::uint64_t total = 0;
    for (const auto& entry : audio_key::diagnostics::process_diagnostics().metrics_entries()) {
        if (entry.event == event) total += entry.count;
    }
    return total;
}

bool put_private_file(const fs::path& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    return ok;
}

struct RecoveryEngineOptions {
    bool recordings_on_disk = false;  // a journal the reset would delete
    std::shared_ptr<recording::RuntimeCredentials> credentials;
    audio_key::MemorySecretStore* secrets = nullptr;
    // When valid, the threads of capture sessions wait for it before they
    // run, so that none holds the runtime mutex while a test looks.
    std::shared_future<void> session_threads_gate;
};

recording::ThreadLauncher holding_session_threads(std::shared_future<void> gate) {
    return [gate](std::string name, std::function<void()> body) {
        const bool held = name == "norvalis-record-journal" || name == "norvalis-record-stream";
        return recording::system_thread_launcher()(std::move(name), [gate, held, body = std::move(body)] {
            if (held) gate.wait();
            body();
        });
    };
}

// An engine whose store is only the encrypted file, opened without its key:
// the open hands out an in-memory substitute for "encryption key missing",
// and the engine open prepared its reset snapshot.
struct RecoveryEngine {
    TestEngine engine;
    store::storage_generation::GenerationPaths paths;
};

std::optional<RecoveryEngine> open_recovery_engine(const std::function<void(RecoveryEngineOptions&)>& configure = {}) {
    RecoveryEngineOptions options;
    if (configure) configure(options);
    auto storage = make_test_storage();
    if (!storage) return std::nullopt;
    RecoveryEngine out;
    out.engine.root = storage->root;
    out.paths = storage->paths;
    if (!put_private_file(storage->paths.database_path + ".sqlcipher", "not a database for this key"))
        return std::nullopt;
    if (options.recordings_on_disk && !put_private_file(storage->root / "Recordings" / "old.mstr", "audio")) {
        return std::nullopt;
    }
    store::engine::EngineKeyServices keys{
        [](bool, bool) -> std::expected<std::optional<audio_key::AudioSealingKey>, store::StoreError> {
            return std::optional<audio_key::AudioSealingKey>{};
        },
        {}};
    auto opened =
        store::engine::open_store_with_policy(storage->paths.database_path, keys, storage->paths.recordings_path, true);
    if (!opened || store::sqlcipher::store_status(opened->store) != 0) return std::nullopt;

    auto credentials =
        options.credentials ? options.credentials : std::make_shared<recording::RuntimeCredentials>(nullptr);
    auto core =
        recording::assemble_core(recording::NormalOpen{std::move(opened->store), storage->paths}, credentials,
                                 std::make_shared<const network::record_stream::RecordStreamTransport>(), std::nullopt);
    if (!core) return std::nullopt;
    if (options.secrets != nullptr) {
        core->storage_reset.generation_keys = audio_key::AudioKeySource{
            options.secrets, [](std::span<std::uint8_t> out) { return support::random_bytes(out); },
            "norvalis-recovery-test"};
    }
    recording::EngineOpenContext context{std::move(*core), storage->paths, false};
    // On the system's clock the processing thread sleeps until its daily
    // pass instead of looping, and never makes the busy test answer busy.
    recording::RuntimeEnvironment environment = recording::system_environment();
    if (options.session_threads_gate.valid())
        environment.launch_thread = holding_session_threads(options.session_threads_gate);
    auto started = recording::start_engine(std::move(context), std::move(environment));
    if (!started) return std::nullopt;
    out.engine.runtime = std::move(*started);
    return out;
}

std::optional<RecoveryPrompt> offer_of(RecordingRuntime& rt, bool known_busy = false) {
    auto answer = sr::snapshot(rt, known_busy);
    EXPECT_TRUE(answer.has_value());
    return answer ? *answer : std::nullopt;
}

// Waits until the processing thread's start-up pass is over (its cleanup
// took stock of the storage; meanwhile the thread may hold the runtime mutex
// and the snapshot answers Unavailable) and the offer became ready.
std::optional<RecoveryPrompt> ready_offer(RecordingRuntime& rt) {
    eventually([&] {
        std::lock_guard lock(rt.runtime_mutex);
        return !rt.core.audio_cleanup.reports.empty();
    });
    std::optional<RecoveryPrompt> offer;
    eventually([&] {
        auto answer = sr::snapshot(rt, false);
        offer = answer ? *answer : std::nullopt;
        return offer && offer->stage == RecoveryStage::Ready;
    });
    return offer;
}

ResetCode reset(const std::shared_ptr<RecordingRuntime>& rt, std::uint64_t token, bool confirmed = true) {
    return sr::reset_storage({rt, token, confirmed});
}

bool marker_exists(const store::storage_generation::GenerationPaths& paths) {
    auto marker = store::storage_generation::read_marker(*paths.layout);
    return marker && marker->has_value();
}

recording::StartRequest start_of(const std::string& id) {
    recording::StartRequest request;
    request.recording_id = id;
    request.recording_epoch = "epoch-1";
    request.journal_name = id + ".mstr";
    request.recording_started_at = "2025-01-31T09:00:00.000Z";
    request.now_ms = 1738314000000;
    return request;
}

TEST(StorageRecovery, TheOfferOfAStoreWithoutItsKeyAndItsDismissal) {
    auto opened = open_recovery_engine();
    ASSERT_TRUE(opened);
    auto& rt = *opened->engine.runtime;

    const auto offer = ready_offer(rt);
    ASSERT_TRUE(offer);
    EXPECT_NE(offer->token, 0U);
    EXPECT_EQ(offer->recovery_class, 0);  // encryption key missing
    EXPECT_FALSE(offer->recordings_lost) << "nothing on disk: a cache reset";

    // A caller that knows the engine is busy sees the same offer busy.
    const auto busy = offer_of(rt, true);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->token, offer->token);
    EXPECT_EQ(busy->stage, RecoveryStage::Busy);

    const std::uint64_t dismissed_before = counted(EncryptionEvent::StorageResetDismissed);
    struct Step {
        const char* name;
        std::uint64_t token;
        bool dismissed;
    };
    const Step steps[] = {
        {"another token", offer->token ^ 1, false},
        {"the offer's token", offer->token, true},
        {"the same token again", offer->token, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        auto answer = sr::dismiss(rt, step.token);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, step.dismissed);
    }
    EXPECT_EQ(counted(EncryptionEvent::StorageResetDismissed), dismissed_before + 1);

    const auto after = offer_of(rt);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->token, offer->token);
    EXPECT_EQ(after->stage, RecoveryStage::Dismissed);
    // A dismissed offer is not reset.
    EXPECT_EQ(reset(opened->engine.runtime, offer->token), ResetCode::Stale);
    EXPECT_FALSE(marker_exists(opened->paths));
}

TEST(StorageRecovery, AChangedClassOrAccountReplacesTheOfferWhichStartsDismissed) {
    testing::VexilAccounts accounts;
    accounts.sign_in(1);
    ASSERT_TRUE(accounts.refresh());

    struct Case {
        const char* name;
        std::function<void(RecordingRuntime&)> change;
        std::uint8_t recovery_class;
    };
    const Case cases[] = {
        {"the runtime core asks for recovery",
         [](RecordingRuntime& rt) {
             std::lock_guard lock(rt.runtime_mutex);
             rt.core.storage_reset.recovery_requested = true;
         },
         2},
        {"another account signs in",
         [&accounts](RecordingRuntime&) {
             accounts.sign_in(2);
             ASSERT_TRUE(accounts.refresh());
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        accounts.sign_in(1);
        accounts.complete_cleanups();
        ASSERT_TRUE(accounts.refresh());
        auto opened = open_recovery_engine([&](RecoveryEngineOptions& o) {
            o.credentials = std::make_shared<recording::RuntimeCredentials>(accounts.source());
        });
        ASSERT_TRUE(opened);
        auto& rt = *opened->engine.runtime;
        const auto first = ready_offer(rt);
        ASSERT_TRUE(first);
        ASSERT_EQ(sr::dismiss(rt, first->token), true);

        c.change(rt);
        const auto second = offer_of(rt);
        ASSERT_TRUE(second);
        EXPECT_NE(second->token, first->token);
        EXPECT_EQ(second->stage, RecoveryStage::Dismissed);
        EXPECT_EQ(second->recovery_class, c.recovery_class);

        // The replaced offer's token is stale and changes nothing.
        const std::uint64_t stale_before = counted(EncryptionEvent::StorageResetStale);
        EXPECT_EQ(reset(opened->engine.runtime, first->token), ResetCode::Stale);
        EXPECT_EQ(counted(EncryptionEvent::StorageResetStale), stale_before + 1);
        EXPECT_EQ(offer_of(rt), second);
        EXPECT_FALSE(marker_exists(opened->paths));
    }
}

TEST(StorageRecovery, AResetDuringARecordingIsBusyOnlyForAnOfferThatAlreadyDeletesRecordings) {
    // A start counts as recordings that a reset would lose: an offer of a
    // cache reset is replaced by then, and its token is stale.
    struct Case {
        const char* name;
        bool recordings_on_disk;
        ResetCode code;
        EncryptionEvent counted_as;
    };
    const Case cases[] = {
        {"an offer that deletes recordings", true, ResetCode::Busy, EncryptionEvent::StorageResetBusy},
        {"a cache reset offer", false, ResetCode::Stale, EncryptionEvent::StorageResetStale},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> gate;
        auto opened = open_recovery_engine([&](RecoveryEngineOptions& o) {
            o.recordings_on_disk = c.recordings_on_disk;
            o.session_threads_gate = gate.get_future().share();
        });
        ASSERT_TRUE(opened);
        auto& rt = *opened->engine.runtime;
        const auto offer = ready_offer(rt);
        ASSERT_TRUE(offer);
        EXPECT_EQ(offer->recordings_lost, c.recordings_on_disk);

        ASSERT_TRUE(recording::handle_start(rt, start_of("rec-1")));
        const std::uint64_t before = counted(c.counted_as);
        EXPECT_EQ(reset(opened->engine.runtime, offer->token), c.code);
        EXPECT_EQ(counted(c.counted_as), before + 1);
        EXPECT_FALSE(marker_exists(opened->paths));

        const auto now = offer_of(rt);
        ASSERT_TRUE(now);
        EXPECT_TRUE(now->recordings_lost);
        EXPECT_EQ(now->stage, RecoveryStage::Busy) << "a recording is capturing";
        EXPECT_EQ(now->token == offer->token, c.recordings_on_disk);
        gate.set_value();
    }
}

TEST(StorageRecovery, WhatElseKeepsTheRuntimeBusy) {
    // Each holds the engine busy while it lasts: a reset answers busy and
    // the offer is reported busy; afterwards the same offer is ready again.
    struct Case {
        const char* name;
        std::function<std::function<void()>(RecordingRuntime&)> hold;  // answers the release
    };
    const auto holding_in_thread = [](std::mutex& mutex) -> std::function<void()> {
        auto locked = std::make_shared<std::promise<void>>();
        auto release = std::make_shared<std::promise<void>>();
        auto holder = std::make_shared<std::thread>([&mutex, locked, release] {
            std::lock_guard lock(mutex);
            locked->set_value();
            release->get_future().wait();
        });
        locked->get_future().wait();
        return [holder, release] {
            release->set_value();
            holder->join();
        };
    };
    const Case cases[] = {
        {"claimed cleanup plans",
         [](RecordingRuntime& rt) -> std::function<void()> {
             std::lock_guard lock(rt.runtime_mutex);
             rt.core.audio_cleanup.claimed.insert("rec-claimed");
             return [&rt] {
                 std::lock_guard again(rt.runtime_mutex);
                 rt.core.audio_cleanup.claimed.clear();
             };
         }},
        {"a retry being worked on",
         [](RecordingRuntime& rt) -> std::function<void()> {
             std::lock_guard lock(rt.background.processing_mutex);
             rt.background.processing.active = "rec-retry";
             return [&rt] {
                 std::lock_guard again(rt.background.processing_mutex);
                 rt.background.processing.active.reset();
             };
         }},
        {"the storage lock held by another thread",
         [&](RecordingRuntime& rt) { return holding_in_thread(rt.storage.storage_lock); }},
        {"the processing mutex held by another thread",
         [&](RecordingRuntime& rt) { return holding_in_thread(rt.background.processing_mutex); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = open_recovery_engine();
        ASSERT_TRUE(opened);
        auto& rt = *opened->engine.runtime;
        const auto offer = ready_offer(rt);
        ASSERT_TRUE(offer);

        auto release = c.hold(rt);
        EXPECT_EQ(reset(opened->engine.runtime, offer->token), ResetCode::Busy);
        const auto busy = offer_of(rt);
        ASSERT_TRUE(busy);
        EXPECT_EQ(busy->stage, RecoveryStage::Busy);
        EXPECT_EQ(busy->token, offer->token);
        release();

        EXPECT_EQ(offer_of(rt), offer);
        EXPECT_FALSE(marker_exists(opened->paths));
    }
}

TEST(StorageRecovery, ANewGenerationWithoutAKeyIsOfferedAgainAndTheNextResetCommitsIt) {
    audio_key::MemorySecretStore secrets;
    auto opened = open_recovery_engine([&](RecoveryEngineOptions& o) {
        o.recordings_on_disk = true;
        o.secrets = &secrets;
    });
    ASSERT_TRUE(opened);
    auto& rt = *opened->engine.runtime;
    const auto offer = ready_offer(rt);
    ASSERT_TRUE(offer);
    ASSERT_TRUE(offer->recordings_lost);

    const fs::path root = opened->engine.root;
    const fs::path encrypted = opened->paths.database_path + ".sqlcipher";
    const fs::path journal = root / "Recordings" / "old.mstr";

    // The secret store cannot be reached: no key for the new generation.
    secrets.open_statuses.assign(8, audio_key::kSecretServiceUnavailable);
    const std::uint64_t key_before = counted(EncryptionEvent::StorageResetKeyUnavailable);
    const std::uint64_t audio_before = counted(EncryptionEvent::StorageResetAudioAttempt);
    EXPECT_EQ(reset(opened->engine.runtime, offer->token), ResetCode::KeyUnavailable);
    EXPECT_EQ(counted(EncryptionEvent::StorageResetKeyUnavailable), key_before + 1);
    EXPECT_EQ(counted(EncryptionEvent::StorageResetAudioAttempt), audio_before + 1);
    EXPECT_FALSE(marker_exists(opened->paths));
    EXPECT_EQ(offer_of(rt), offer) << "the same offer, ready again";
    {
        std::lock_guard lock(rt.runtime_mutex);
        EXPECT_FALSE(rt.core.storage_reset.storage_reset_block);
    }

    secrets.open_statuses.clear();
    const std::uint64_t restart_before = counted(EncryptionEvent::StorageResetRestartRequired);
    EXPECT_EQ(reset(opened->engine.runtime, offer->token), ResetCode::Restart);
    EXPECT_EQ(counted(EncryptionEvent::StorageResetRestartRequired), restart_before + 1);

    // The marker names the new generation with the deletion still pending;
    // nothing was deleted yet.
    auto marker = store::storage_generation::read_marker(*opened->paths.layout);
    ASSERT_TRUE(marker && marker->has_value());
    const auto& selector = (*marker)->selector;
    ASSERT_TRUE(selector.pending_deletion.has_value());
    EXPECT_NE(selector.generation, store::storage_generation::GenerationId{});
    EXPECT_TRUE(fs::is_directory(root / "Core" /
                                 ("storage-" + store::storage_generation::hex_generation_id(selector.generation))));
    EXPECT_FALSE(selector.pending_deletion->targets.empty());
    EXPECT_TRUE(fs::exists(encrypted));
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_EQ(secrets.items.size(), 1U) << "the new generation's key";

    // The completed offer stays until the core restarts, and starts are refused.
    const auto completed = offer_of(rt);
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->token, offer->token);
    EXPECT_EQ(completed->stage, RecoveryStage::Completed);
    EXPECT_EQ(reset(opened->engine.runtime, offer->token), ResetCode::Stale);
    EXPECT_EQ(sr::dismiss(rt, offer->token), false);
    auto started = recording::handle_start(rt, start_of("rec-2"));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), RuntimeErrorKind::Unavailable);
}

TEST(StorageRecovery, AnOfferReplacedWhileTheNewGenerationIsPreparedIsNotPublished) {
    // The runtime core asks for recovery while the new generation's key is
    // being made: the commit check sees another offer and refuses the
    // publication.
    audio_key::MemorySecretStore secrets;
    auto opened = open_recovery_engine([&](RecoveryEngineOptions& o) { o.secrets = &secrets; });
    ASSERT_TRUE(opened);
    auto& rt = *opened->engine.runtime;
    const auto offer = ready_offer(rt);
    ASSERT_TRUE(offer);
    secrets.before_add = [&rt](audio_key::MemorySecretStore&) {
        std::lock_guard lock(rt.runtime_mutex);
        rt.core.storage_reset.recovery_requested = true;
    };

    EXPECT_EQ(reset(opened->engine.runtime, offer->token), ResetCode::Stale);
    EXPECT_FALSE(marker_exists(opened->paths));
    EXPECT_EQ(secrets.items.size(), 1U) << "the key was made before the check";
    const auto now = offer_of(rt);
    ASSERT_TRUE(now);
    EXPECT_NE(now->token, offer->token);
    EXPECT_EQ(now->recovery_class, 2);
    std::lock_guard lock(rt.runtime_mutex);
    std::lock_guard recovery(rt.recovery.recovery_mutex);
    EXPECT_FALSE(rt.recovery.storage_recovery.reset_committed);
    EXPECT_TRUE(rt.core.storage_reset.storage_reset_block) << "a requested recovery blocks starts";
}

TEST(StorageRecovery, AResetWithoutConfirmationOrAfterCloseIsStale) {
    auto opened = open_recovery_engine();
    ASSERT_TRUE(opened);
    const auto offer = ready_offer(*opened->engine.runtime);
    ASSERT_TRUE(offer);
    EXPECT_EQ(reset(opened->engine.runtime, offer->token, false), ResetCode::Stale);
    EXPECT_EQ(offer_of(*opened->engine.runtime), offer);

    const std::weak_ptr<RecordingRuntime> weak = opened->engine.runtime;
    recording::close(*opened->engine.runtime);
    EXPECT_EQ(sr::reset_storage({weak, offer->token, true}), ResetCode::Stale);
    EXPECT_EQ(offer_of(*opened->engine.runtime), std::nullopt) << "a closed runtime offers nothing";
}

TEST(StorageRecovery, SnapshotAndDismissAnswerAtOnceWhileAnotherThreadHoldsALock) {
    auto opened = open_recovery_engine();
    ASSERT_TRUE(opened);
    auto& rt = *opened->engine.runtime;
    const auto offer = ready_offer(rt);
    ASSERT_TRUE(offer);

    // Each case holds its lock until released.
    struct Case {
        const char* name;
        std::function<void(std::promise<void>&, std::shared_future<void>)> hold;
    };
    const Case cases[] = {{"the runtime mutex",
                           [&rt](std::promise<void>& locked, std::shared_future<void> release) {
                               std::lock_guard lock(rt.runtime_mutex);
                               locked.set_value();
                               release.wait();
                           }},
                          {"the recovery mutex", [&rt](std::promise<void>& locked, std::shared_future<void> release) {
                               std::lock_guard lock(rt.recovery.recovery_mutex);
                               locked.set_value();
                               release.wait();
                           }}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> locked;
        std::promise<void> release;
        std::thread holder([&c, &locked, released = release.get_future().share()] { c.hold(locked, released); });
        locked.get_future().wait();
        auto snapshot = sr::snapshot(rt, false);
        ASSERT_FALSE(snapshot.has_value());
        EXPECT_EQ(snapshot.error().kind(), RuntimeErrorKind::Unavailable);
        EXPECT_EQ(sr::dismiss(rt, offer->token), false);
        release.set_value();
        holder.join();
    }
    EXPECT_EQ(offer_of(rt), offer) << "nothing was dismissed";
}

}  // namespace storage_recovery_cases
}  // namespace norvalis::recording::runtime_test
