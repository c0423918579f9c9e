#pragma once

// The life of storage generations: resolving the configured storage and the
// active generation, finishing a published reset when the engine opens,
// preparing, provisioning and publishing a new generation, and the local data
// reset that the recording runtime drives with them.
//
// The storage is in one of three states, read from the marker:
//   - base: no marker; the configured database D and recordings directory R
//     are active;
//   - generation G active: the marker selects G, no "pending_deletion";
//   - G active with a pending deletion: a reset published G and the data its
//     receipt lists is still to be deleted.
//
// A reset of the active generation G writes, in order (a crash at any point
// leaves a state the next engine open either finishes or offers again):
//   1. retire: only a sweep of older retired records;
//   2. prepare N: B/"storage-<N>" with "Core" and "Recordings";
//   3. N's audio key in the secret store;
//   4. provision N: its database under the current policy, with its policy row;
//   5. publish: a ".pending" temporary file, then
//   6. the rename: the marker selects N with a receipt stamped with this
//      process (pid and process instance);
//   7. at a later engine open (never in the publishing process): D fenced and
//      the nonce kept in "legacy_fence", the targets deleted, the marker
//      rewritten without "pending_deletion". An interrupted cleanup repeats
//      with the same nonce.
// Nothing is deleted before the new generation exists, is provisioned and is
// named by the marker.
//
// How an engine open uses these operations (its outcomes are the contract):
//   1. open_storage_layout (default settings); the store is opened at the
//      active database;
//   2. remove_abandoned_publications (best effort: a failure is left for
//      the next open); then reset_pending (a failure fails the open);
//   3. not pending: the open goes on;
//   4. pending and the store is a substitute for a database too new: the open
//      fails as too new;
//   5. pending, the store opened normally and the engine holds a key:
//      generation_flags, clean_up_at_open; DeletionSnapshotChanged opens in
//      the storage-recovery state with plan_pending_deletions' plan;
//   6. pending otherwise: unless the application supplied the key, or the
//      store is memory-only without a failure record, one replacement per
//      process (claim_replacement_attempt): release the store and key,
//      replace_generation, recordings_audio_key, open_generation_store,
//      resume_interrupted_reset; success or PublicationUnconfirmed: close
//      required.
//
// Locks: the bootstrap gate of D first (5 s; every step that reads and then
// rewrites the marker or makes or deletes generation directories holds it),
// then the settings lock (".settings.lock"), then, while a reset's marker is
// published, the lock that the runtime's publication hook hands over.
//
// Every operation runs on its caller's thread and checks its preconditions
// before it changes anything.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "norvalis/audio_key/encryption.hpp"
#include "norvalis/store/core_store.hpp"
#include "norvalis/store/decision_counter.hpp"
#include "norvalis/store/generation_documents.hpp"
#include "norvalis/store/generation_marker.hpp"
#include "norvalis/store/sqlcipher_open.hpp"
#include "norvalis/store/sqlcipher_policy.hpp"

namespace norvalis::store::storage_generation {

using PolicyPair = sqlcipher::SqlcipherPolicy;

// ---------------------------------------------------------------------------
// Layout and active generation

// Where the application's settings file is looked for.
struct SettingsChoice {
    enum class Kind : std::uint8_t {
        None,       // do not look for the application's files
        Default,    // <application root>/Plugin/settings.json
        Directory,  // <directory>/settings.json
    };
    Kind kind = Kind::Default;
    std::string directory;
};

// The database and recordings paths of one generation (of the base layout
// when no generation is named).
struct GenerationLocation {
    std::string database_path;
    std::string recordings_path;
    friend bool operator==(const GenerationLocation&, const GenerationLocation&) = default;
};

// The active generation as resolved when the storage was opened.
struct GenerationPaths {
    std::string database_path;
    std::string recordings_path;
    std::shared_ptr<const StorageLayout> layout;
    // The generation the marker named (none: the base layout).
    std::optional<GenerationId> selected;
};

// Resolves the layout of database path D and recordings directory R (both
// absolute, private) and the active generation. The layout keeps a nested
// claim of D's bootstrap gate for its lifetime. A marker that names a
// generation whose database is missing or empty is InvalidGenerationState.
Result<GenerationPaths> open_storage_layout(const std::string& database_path, const std::string& recordings_path,
                                            const SettingsChoice& settings);

inline const std::optional<GenerationId>& selected_generation(const GenerationPaths& paths) { return paths.selected; }

Result<GenerationLocation> generation_paths(const StorageLayout& layout, const std::optional<GenerationId>& generation);
// The generation's directories are private and its database file is a
// private, non-empty file (missing or empty: InvalidGenerationState).
Result<void> verify_generation_database(const GenerationLocation& location);

// Whether the marker holds a pending deletion; the marker must select the
// paths' generation (else GenerationMismatch).
Result<bool> reset_pending(const GenerationPaths& paths);
// The policy pair recorded in the pending deletion, if any.
Result<std::optional<PolicyPair>> generation_flags(const GenerationPaths& paths);

// The receipt carries this process's id and process instance.
Result<bool> published_by_this_process(const DeletionReceipt& receipt);

// Where a cleanup stands, for tests that stop or disturb it.
enum class CleanupStage : std::uint8_t { BeforeFence, AfterFence };
using CleanupProbe = std::function<void(CleanupStage)>;

// Finishes the pending deletion of a published reset: fences D (the nonce
// kept in "legacy_fence"), deletes the other targets and republishes the
// marker without "pending_deletion". `store` is the store just opened at the
// active database. A pending deletion published by this process is
// PublishedByThisProcess; nothing is deleted then.
Result<void> clean_up_at_open(const GenerationPaths& paths, const store::CoreStore& store,
                              const FileSystem& fs = system_file_system(), const CleanupProbe& probe = {});

// The process allows one replacement of an interrupted reset at engine open:
// true for the first call in the process, false for every later one.
bool claim_replacement_attempt() noexcept;

// ---------------------------------------------------------------------------
// Generation replacement

// A new generation being prepared beside the active one. Released on every
// path: a replacement released before a publication renamed its marker into
// place writes a retired record, so that the next sweep removes its
// directory. It refers to the layout without owning it; an operation that
// finds the layout gone fails with GenerationMismatch.
class GenerationReplacement {
public:
    GenerationReplacement(GenerationReplacement&& other) noexcept;
    GenerationReplacement& operator=(GenerationReplacement&&) = delete;
    GenerationReplacement(const GenerationReplacement&) = delete;
    GenerationReplacement& operator=(const GenerationReplacement&) = delete;
    ~GenerationReplacement();

    const GenerationId& id() const noexcept { return id_; }
    const GenerationLocation& location() const noexcept { return location_; }
    const std::string& directory() const noexcept { return directory_; }
    const std::optional<GenerationId>& parent() const noexcept { return parent_; }
    std::shared_ptr<const StorageLayout> layout() const noexcept { return layout_.lock(); }
    const std::optional<std::string>& recorded_marker() const noexcept { return recorded_marker_; }
    const std::optional<PolicyPair>& requested_policy() const noexcept { return requested_policy_; }
    const std::optional<PolicyPair>& recorded_policy() const noexcept { return recorded_policy_; }
    bool published() const noexcept { return published_; }
    // The "generation" target of the new directory, with what provisioning registered.
    DeletionTarget prepared_target() const;

private:
    GenerationReplacement() = default;
    friend struct ReplacementAccess;
    friend Result<GenerationReplacement> prepare_replacement(const GenerationPaths& paths,
                                                             std::optional<std::string> recorded_marker,
                                                             std::optional<PolicyPair> requested_policy);

    GenerationId id_;
    GenerationLocation location_;
    std::string directory_;
    FileIdentity directory_identity_;
    FileIdentity core_identity_;
    FileIdentity recordings_identity_;
    std::optional<GenerationId> parent_;
    std::weak_ptr<const StorageLayout> layout_;
    // What abandoning needs after the layout is gone.
    std::string database_path_;
    FileIdentity database_directory_identity_;
    std::optional<std::string> recorded_marker_;
    std::optional<PolicyPair> requested_policy_;
    std::optional<PolicyPair> recorded_policy_;
    std::unique_ptr<std::mutex> target_mutex_ = std::make_unique<std::mutex>();
    DeletionTarget prepared_target_;
    bool published_ = false;
    bool owned_ = true;
};

// The recording runtime's consent to switch the marker: nothing is a
// refusal; a consent hands over a held lock, kept until the publication
// returns.
using PublicationHook = std::function<std::optional<ConsentHold>(const GenerationReplacement&)>;

// Makes a new generation's directories (no retired record when this fails
// part way: the next reset lists a leftover directory among its targets).
Result<GenerationReplacement> prepare_replacement(const GenerationPaths& paths,
                                                  std::optional<std::string> recorded_marker,
                                                  std::optional<PolicyPair> requested_policy);
// The replacement's database and recordings paths, its directories checked
// to be the ones it made.
Result<GenerationLocation> replacement_paths(const GenerationReplacement& replacement);
// The generation's audio key (created when missing).
std::expected<audio_key::AudioSealingKey, audio_key::AudioKeyError> recordings_audio_key(
    const GenerationReplacement& replacement);
std::expected<audio_key::AudioSealingKey, audio_key::AudioKeyError> recordings_audio_key(
    const audio_key::AudioKeySource& source, const GenerationReplacement& replacement);
// Creates the generation's database under `policy` (encrypted with `key`
// when enabled), records the policy in it and closes it again.
Result<void> open_generation_store(GenerationReplacement& replacement, PolicyPair policy,
                                   const audio_key::AudioSealingKey& key,
                                   const sqlcipher::PolicyOpenOptions& options = {});

struct ReplacementStart {
    GenerationReplacement replacement;
    PolicyPair policy;
};
// Starts replacing the active generation of an interrupted reset whose store
// cannot be used: the replacement continues the marker's pending deletion.
Result<ReplacementStart> replace_generation(const GenerationPaths& paths, const FileSystem& fs = system_file_system());
// Publishes the provisioned replacement with the continued pending deletion,
// now stamped with this process.
Result<void> resume_interrupted_reset(const GenerationPaths& paths, GenerationReplacement& replacement,
                                      const FileSystem& fs = system_file_system());
// The marker publication of a reset, asking `hook` between the compare and
// the rename; a refusal is GenerationMismatch with the old marker left.
Result<void> publish_marker_with_hook(const StorageLayout& layout, const Selector& selector,
                                      const std::optional<GenerationId>& expected, GenerationReplacement& replacement,
                                      const PublicationHook& hook, const FileSystem& fs = system_file_system());

// ---------------------------------------------------------------------------
// Local data reset

// What the user confirms when an interrupted reset is offered again.
struct DeletionPlan {
    FileIdentity marker_identity;
    std::string marker_bytes;
    DeletionReceipt receipt;
    std::shared_ptr<const StorageLayout> layout;
    std::optional<GenerationId> selected;
    // A reset would delete local data.
    bool local_data = false;

    PolicyPair policy() const noexcept { return {receipt.policy_enabled, receipt.policy_fail_closed}; }
    // The layout compares as the same object.
    friend bool operator==(const DeletionPlan& a, const DeletionPlan& b) {
        return a.marker_identity == b.marker_identity && a.marker_bytes == b.marker_bytes && a.receipt == b.receipt &&
               a.layout.get() == b.layout.get() && a.selected == b.selected && a.local_data == b.local_data;
    }
};

Result<GenerationReplacement> retire_current_generation(const GenerationPaths& paths,
                                                        const FileSystem& fs = system_file_system());
Result<GenerationReplacement> finish_retirement(const GenerationPaths& paths, const DeletionPlan& plan);
Result<void> begin_reset_generation(const GenerationPaths& paths, GenerationReplacement& replacement,
                                    const PublicationHook& hook, const FileSystem& fs = system_file_system());
Result<void> publish_reset_generation(const GenerationPaths& paths, GenerationReplacement& replacement,
                                      const DeletionPlan& plan, const PublicationHook& hook,
                                      const FileSystem& fs = system_file_system());
Result<DeletionPlan> plan_pending_deletions(const GenerationPaths& paths, const FileSystem& fs = system_file_system());
// True when a reset would delete local data; reads only.
Result<bool> scan_local_app_data(const GenerationPaths& paths);
Result<DeletionPlan> prepare_validated_deletion(const GenerationPaths& paths, const std::optional<GenerationId>& kept);
Result<void> revalidate_prepared_deletion(const GenerationPaths& paths, const DeletionPlan& plan,
                                          const std::optional<GenerationId>& kept);

}  // namespace norvalis::store::storage_generation
