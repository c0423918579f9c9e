// The runtime core: what the engine open's two kinds of result assemble,
// the one-time admission of the audio key against the journals on disk, and
// the recovery class and target the runtime reads from the core.

#include "runtime_core.hpp"

#include "journal_fixture.hpp"
#include "norvalis/store/memory_store.hpp"

namespace norvalis::recording::journal_test {
namespace core_cases {

using recording::RuntimeCore;
using store::FailureClass;
using store::recording_stream::RecordingStreamState;

store::CoreStore memory_core_store() {
    auto store = store::sqlcipher::open_volatile_store("/nowhere/core.sqlite", false, false);
    EXPECT_TRUE(store) << store.error();
    return std::move(*store);
}

store::storage_generation::GenerationPaths paths_of(const std::string& recordings) {
    return {"/nowhere/core.sqlite", recordings, nullptr, std::nullopt};
}

RecordingStreamState blocked(const std::string& id, const std::string& failure) {
    RecordingStreamState state;
    state.recording_id = id;
    state.recovery_failure = failure;
    return state;
}

TEST(RuntimeCoreAssembly, TheTwoKindsOfOpenAndTheOneThatMustClose) {
    auto normal = recording::assemble_core(recording::NormalOpen{memory_core_store(), paths_of("/r/normal")}, nullptr,
                                           nullptr, std::nullopt);
    ASSERT_TRUE(normal);
    EXPECT_EQ(normal->storage_directory, "/r/normal");
    EXPECT_FALSE(normal->storage_reset.storage_reset_block);
    EXPECT_FALSE(normal->storage_reset.recovery_requested);
    EXPECT_TRUE(normal->volatile_store);
    EXPECT_FALSE(normal->storage_reset.reset_record);
    EXPECT_TRUE(normal->deliveries.empty() && normal->parked.empty() && normal->audio_cleanup.claimed.empty());
    // Each map hashes with its own seed.
    EXPECT_NE(normal->deliveries.hash_function().seed, normal->parked.hash_function().seed);

    auto reset = recording::assemble_core(recording::StorageResetOpen{memory_core_store(), paths_of("/r/reset"),
                                                                      store::storage_generation::DeletionPlan{}},
                                          nullptr, nullptr, std::nullopt);
    ASSERT_TRUE(reset);
    EXPECT_TRUE(reset->storage_reset.storage_reset_block);
    EXPECT_TRUE(reset->storage_reset.recovery_requested);
    EXPECT_TRUE(reset->storage_reset.reset_record);

    EXPECT_FALSE(recording::assemble_core(recording::CloseRequiredOpen{}, nullptr, nullptr, std::nullopt));
}

class RuntimeCoreKey : public JournalDirTest {};

TEST_F(RuntimeCoreKey, AKeyIsAdmittedOnceAgainstTheJournalsOnDisk) {
    auto store = memory_core_store();
    RecordingStreamState row;
    row.recording_id = "rec-a";
    row.recording_epoch = "ep-a";
    row.journal_name = "a.mfrm";
    row.recording_started_at = "2026-03-01T10:00:00.000Z";
    row.create_idempotency_key = "rec-a-create";
    row.device_platform = "macos";
    row.updated_at_ms = 1000;
    ASSERT_TRUE(store::recording_stream::save_recording_stream(store, row));
    const auto right = test_key(0x41);
    const auto wrong = test_key(0x61);
    {
        auto journal = journal::create(dir_, "a.mfrm", "ep-a", right);
        ASSERT_TRUE(journal);
        ASSERT_TRUE(journal->append(pcm_chunk(1, 480)));
    }

    auto core = recording::assemble_core(recording::NormalOpen{std::move(store), paths_of(dir_.string())}, nullptr,
                                         nullptr, wrong);
    ASSERT_TRUE(core);
    EXPECT_FALSE(core->encryption.key_slot.admitted);
    EXPECT_EQ(core->encryption.key_slot.outcome, recording::kKeyStateDecryptionFailed);
    EXPECT_EQ(recording::recovery_target(*core, false), dir_.string());

    recording::admit_core_audio_key(*core, right);
    EXPECT_TRUE(core->encryption.key_slot.admitted);
    EXPECT_EQ(core->encryption.key_slot.outcome, recording::kKeyStateNothingFound);
    EXPECT_FALSE(recording::recovery_target(*core, true));

    // An admitted key is never admitted again: the wrong key changes nothing.
    recording::admit_core_audio_key(*core, wrong);
    EXPECT_TRUE(core->encryption.key_slot.admitted);
    EXPECT_EQ(core->encryption.key_slot.outcome, recording::kKeyStateNothingFound);
}

TEST(RuntimeCoreRules, RecoveryClassAndTarget) {
    struct Case {
        const char* name;
        std::optional<FailureClass> store_failure;  // none: the store is available
        bool recovery_requested;
        std::uint8_t key_state;
        bool admitted;
        std::optional<std::string> parked_failure;
        std::optional<std::uint8_t> recovery_class;
        bool target_without_key;
    };
    const Case cases[] = {
        {"requested", std::nullopt, true, 3, false, std::nullopt, 2, false},
        {"store key missing", FailureClass::KeyMissing, false, 3, false, std::nullopt, 0, true},
        {"store undecryptable", FailureClass::CannotDecrypt, false, 3, false, std::nullopt, 1, true},
        {"store too new", FailureClass::DatabaseTooNew, false, 3, false, std::nullopt, std::nullopt, true},
        {"key missing", std::nullopt, false, 0, false, std::nullopt, 0, true},
        {"key refused", std::nullopt, false, 1, false, std::nullopt, 1, true},
        {"nothing found", std::nullopt, false, 3, false, std::nullopt, std::nullopt, false},
        {"parked for its key", std::nullopt, false, 3, false, "audio_key_missing", 0, true},
        {"parked undecryptable", std::nullopt, false, 3, false, "audio_decryption_failed", 1, true},
        {"parked otherwise", std::nullopt, false, 3, false, "corrupt_audio", std::nullopt, false},
        {"admitted", std::nullopt, false, 3, true, "audio_key_missing", 0, false},
    };
    for (const auto& c : cases) {
        auto store = memory_core_store();
        if (c.store_failure) store.set_fallback(store::StoreFallback{std::nullopt, *c.store_failure});
        auto core = recording::new_core(std::move(store), "/r/current", nullptr, nullptr);
        core.storage_reset.recovery_requested = c.recovery_requested;
        core.encryption.key_slot.outcome = c.key_state;
        core.encryption.key_slot.admitted = c.admitted;
        if (c.parked_failure) core.parked.emplace("rec-p", blocked("rec-p", *c.parked_failure));
        EXPECT_EQ(recording::recovery_class(core), c.recovery_class) << c.name;
        EXPECT_EQ(recording::recovery_target(core, false).has_value(), c.target_without_key) << c.name;
        EXPECT_EQ(recording::recovery_target(core, true).has_value(), !c.admitted) << c.name;
    }
}

}  // namespace core_cases
}  // namespace norvalis::recording::journal_test
