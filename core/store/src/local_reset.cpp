// The local data reset: retiring the active generation (or finishing an
// interrupted retirement), publishing the new one, the deletion plan the user
// confirms, and the scan that tells whether a reset would delete local data.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "norvalis/store/storage_lifecycle.hpp"
#include "norvalis/support/json.hpp"

namespace norvalis::store::storage_generation {

namespace {

using Error = StorageGenerationError;

// The key file that may lie directly in a recordings directory without
// counting as data.
constexpr std::string_view kKeyFileName = "audio-encryption-key.v1.dpapi";

// How one tree is scanned: whether it may be missing, and whether the key
// file directly in it counts as no data. Below its top neither holds.
struct TreeScan {
    // Covers ENOENT on the top directory alone; other errors there still fail the scan.
    bool missing_allowed = false;
    bool key_file_exempt = false;
};

// Whether the tree below `directory` holds local data. `budget` is shared by
// the whole scan.
Result<bool> tree_holds_local_data(const std::string& directory, TreeScan scan, std::size_t depth,
                                   std::size_t& budget) {
    // The top directory has depth 0, and a directory at exactly kMaxWalkDepth is still read. One
    // level deeper is an error, because "no data" could not be claimed for a tree that was not
    // fully walked.
    if (depth > kMaxWalkDepth) return invalid_state();
    auto status = status_of_path(directory);
    if (!status) {
        if (status.error() == ENOENT && scan.missing_allowed) return false;
        return io(status.error());
    }
    if (auto ok = check_private_entry(*status, true); !ok) return std::unexpected(ok.error());
    auto names = list_directory(directory);
    if (!names) return std::unexpected(names.error());
    for (const std::string& name : *names) {
        // Each listed entry costs one unit, directories and the exempt key file included. With 2
        // units left, a directory of three empty subdirectories fails at the third. Running out is
        // an error, never an answer of "no data".
        if (budget == 0) return invalid_state();
        --budget;
        const std::string path = join(directory, name);
        auto entry = status_of_path(path);
        // An entry that vanished since the listing is an error too; missing_allowed does not reach
        // this far.
        if (!entry) return io(entry.error());
        if (entry->is_directory()) {
            // The default TreeScan drops both exemptions, so a file with the key's name inside a
            // subdirectory counts as data.
            auto found = tree_holds_local_data(path, TreeScan{}, depth + 1, budget);
            // Stops on an error and on data found; just a clean "false" lets the loop go on. The
            // callers' loops use the same test.
            if (!found || *found) return found;
            continue;
        }
        if (auto ok = check_private_file_metadata(*entry); !ok) return std::unexpected(ok.error());
        if (scan.key_file_exempt && name == kKeyFileName) {
            // The exempt file must still yield an identity; if that fails, the scan fails and the
            // file is not skipped.
            if (auto identity = identity_of_path(path); !identity) return std::unexpected(identity.error());
            continue;
        }
        // The first other file settles the answer, so later entries are not examined. Directories
        // without files do not count as data.
        return true;
    }
    return false;
}

// Reads the selection from disk again, because `paths` is the caller's earlier view and another
// generation may have been selected since.
Result<void> expect_selected(const GenerationPaths& paths) {
    auto selected = read_selected_generation(*paths.layout);
    if (!selected) return std::unexpected(selected.error());
    if (*selected != paths.selected) return mismatch();
    return {};
}

// A replacement that gives no layout counts as different.
bool same_layout(const GenerationReplacement& replacement, const GenerationPaths& paths) {
    auto layout = replacement.layout();
    return layout && layout == paths.layout;
}

}  // namespace

Result<bool> scan_local_app_data(const GenerationPaths& paths) {
    const StorageLayout& layout = *paths.layout;
    // The selection is checked here and again at the end, so that an answer of "no data" is not
    // given for a generation that was replaced during the scan. An answer of "data found" returns
    // without the second check.
    if (auto ok = expect_selected(paths); !ok) return std::unexpected(ok.error());
    std::size_t budget = kSnapshotBudget;
    constexpr TreeScan recordings{.key_file_exempt = true};
    constexpr TreeScan artifacts{.missing_allowed = true};
    // A retired generation's recordings, which it may never have made.
    constexpr TreeScan retired{.missing_allowed = true, .key_file_exempt = true};
    std::vector<std::pair<std::string, TreeScan>> trees;
    trees.emplace_back(layout.recordings_path, recordings);
    // When both paths are the same, the tree is scanned once; a second walk would spend the shared
    // budget twice.
    if (paths.recordings_path != layout.recordings_path) trees.emplace_back(paths.recordings_path, recordings);
    if (layout.application_root) {
        for (DeletionScope scope : {DeletionScope::Scratch, DeletionScope::LegacyOutbox}) {
            auto path = local_artifact_path(layout, scope);
            if (!path) return std::unexpected(path.error());
            trees.emplace_back(*path, artifacts);
        }
    }
    for (const auto& [directory, scan] : trees) {
        auto found = tree_holds_local_data(directory, scan, 0, budget);
        if (!found || *found) return found;
    }

    auto b = database_directory(layout);
    if (!b) return std::unexpected(b.error());
    auto names = list_directory(*b, kMaxDirectoryEntries);
    if (!names) return std::unexpected(names.error());
    for (const std::string& name : *names) {
        // Entries without the generation prefix are passed over. The UTF-8 test comes first, so a
        // name that is not valid text never reaches the parser.
        if (!support::is_valid_utf8(name) || !name.starts_with(kGenerationPrefix)) continue;
        auto id = parse_generation_id(std::string_view(name).substr(kGenerationPrefix.size()));
        // A name whose id does not parse is skipped without an error. The selected generation is
        // skipped because paths.recordings_path is already covered by the list above.
        if (!id || *id == paths.selected) continue;
        const std::string directory = join(*b, name);
        if (auto ok = verify_private_dir(directory); !ok) return std::unexpected(ok.error());
        auto found = tree_holds_local_data(join(directory, "Recordings"), retired, 0, budget);
        if (!found || *found) return found;
    }
    if (auto ok = expect_selected(paths); !ok) return std::unexpected(ok.error());
    return false;
}

// ---------------------------------------------------------------------------
// Plans

Result<DeletionPlan> prepare_validated_deletion(const GenerationPaths& paths, const std::optional<GenerationId>& kept) {
    const StorageLayout& layout = *paths.layout;
    if (auto ok = verify_layout_current(layout); !ok) return std::unexpected(ok.error());
    // The marker's bytes and identity are kept until the end, where a second read must give the
    // same ones.
    auto marker = read_marker(layout);
    if (!marker) return std::unexpected(marker.error());
    if (!*marker) return invalid_state();
    if ((*marker)->selector.generation != paths.selected) return mismatch();
    // Without a pending deletion there is no interrupted reset to plan for.
    if (!(*marker)->selector.pending_deletion) return invalid_state();
    const DeletionReceipt& pending = *(*marker)->selector.pending_deletion;
    auto here = published_by_this_process(pending);
    if (!here) return std::unexpected(here.error());
    // The process that published the pending reset gets its own error here and cannot plan the
    // deletion itself.
    if (*here) return std::unexpected(Error::published_by_this_process());

    // The receipt is prepared anew; from the pending one just the two policy values are carried
    // over.
    auto receipt =
        prepare_deletion_receipt(layout, paths.selected, pending.policy_enabled, pending.policy_fail_closed, kept);
    if (!receipt) return std::unexpected(receipt.error());
    // Finishing the reset replaces the generation that is still selected, so its directory joins
    // the targets. The limit is tested after this addition and therefore counts it.
    receipt->targets.push_back(
        DeletionTarget::generation_dir(hex_generation_id((*marker)->selector.generation), receipt->selected_snapshot));
    if (receipt->targets.size() > kMaxTargets) return invalid_state();
    // A stable sort keeps targets that compare as equal in their given order, so that equal input
    // gives an equal list. Revalidation depends on this, as it compares whole plans.
    std::stable_sort(
        receipt->targets.begin(), receipt->targets.end(),
        [&](const DeletionTarget& a, const DeletionTarget& b) { return target_order(layout, paths.selected, a, b); });
    auto local_data = scan_local_app_data(paths);
    if (!local_data) return std::unexpected(local_data.error());

    // Read after the scan, so a marker changed while the plan was being built is noticed. Identity
    // is compared besides the bytes: a replaced file with the same content is still a mismatch.
    auto again = read_marker(layout);
    if (!again) return std::unexpected(again.error());
    if (!*again || (*again)->bytes != (*marker)->bytes || (*again)->identity != (*marker)->identity) return mismatch();
    return DeletionPlan{(*marker)->identity, std::move((*marker)->bytes),
                        std::move(*receipt), paths.layout,
                        paths.selected,      *local_data};
}

Result<void> revalidate_prepared_deletion(const GenerationPaths& paths, const DeletionPlan& plan,
                                          const std::optional<GenerationId>& kept) {
    // The locks are released between planning and acting, so a plan may be out of date by the time
    // it is used. It is therefore built again from disk and must equal the confirmed one;
    // otherwise the caller gets deletion_snapshot_changed.
    if (plan.layout != paths.layout || plan.selected != paths.selected) return mismatch();
    auto fresh = prepare_validated_deletion(paths, kept);
    if (!fresh) return std::unexpected(fresh.error());
    if (!(*fresh == plan)) return std::unexpected(Error::deletion_snapshot_changed());
    return {};
}

Result<DeletionPlan> plan_pending_deletions(const GenerationPaths& paths, const FileSystem& fs) {
    // The layout gate is taken before the settings lock, here and in the other functions that take
    // both. Reversing the order in one of them could deadlock two resets. Both are held until the
    // function returns.
    auto gate = acquire_layout_gate(paths.layout->database_path);
    if (!gate) return std::unexpected(gate.error());
    auto settings_lock = acquire_settings_lock(*paths.layout);
    if (!settings_lock) return std::unexpected(settings_lock.error());
    // The sweep may change what is on disk, so it has to come before the plan that describes it.
    if (auto ok = sweep_retired_generations(*paths.layout, fs); !ok) return std::unexpected(ok.error());
    return prepare_validated_deletion(paths, std::nullopt);
}

// ---------------------------------------------------------------------------
// The reset steps

Result<GenerationReplacement> retire_current_generation(const GenerationPaths& paths, const FileSystem& fs) {
    auto gate = acquire_layout_gate(paths.layout->database_path);
    if (!gate) return std::unexpected(gate.error());
    if (auto ok = expect_selected(paths); !ok) return std::unexpected(ok.error());
    // A published reset must be cleaned up or finished, not retired again.
    auto pending = reset_pending(paths);
    if (!pending) return std::unexpected(pending.error());
    if (*pending) return invalid_state();
    if (auto ok = sweep_retired_generations(*paths.layout, fs); !ok) return std::unexpected(ok.error());
    // No marker and no policy are passed on. begin_reset_generation later refuses a replacement
    // with a recorded marker, and needs a recorded policy for a first publication.
    return prepare_replacement(paths, std::nullopt, std::nullopt);
}

Result<GenerationReplacement> finish_retirement(const GenerationPaths& paths, const DeletionPlan& plan) {
    auto gate = acquire_layout_gate(paths.layout->database_path);
    if (!gate) return std::unexpected(gate.error());
    auto settings_lock = acquire_settings_lock(*paths.layout);
    if (!settings_lock) return std::unexpected(settings_lock.error());
    // This also checks the selection, since the rebuilt plan fails unless the marker still names
    // paths.selected.
    if (auto ok = revalidate_prepared_deletion(paths, plan, std::nullopt); !ok) return std::unexpected(ok.error());
    // The plan's marker bytes and policy go into the replacement; publish_reset_generation
    // compares both with the plan again.
    return prepare_replacement(paths, plan.marker_bytes, plan.policy());
}

Result<void> begin_reset_generation(const GenerationPaths& paths, GenerationReplacement& replacement,
                                    const PublicationHook& hook, const FileSystem& fs) {
    // A recorded marker belongs to a finished retirement, which publish_reset_generation handles.
    if (!same_layout(replacement, paths) || replacement.parent() != paths.selected || replacement.recorded_marker()) {
        return mismatch();
    }
    const StorageLayout& layout = *paths.layout;
    auto gate = acquire_layout_gate(layout.database_path);
    if (!gate) return std::unexpected(gate.error());
    // Two selections are acceptable, so expect_selected would be too strict: the parent for a
    // first call, or the replacement itself when an earlier call already published it.
    auto current = read_selected_generation(layout);
    if (!current) return std::unexpected(current.error());
    auto location = replacement_paths(replacement);
    if (!location) return std::unexpected(location.error());
    if (auto ok = verify_generation_database(*location); !ok) return ok;
    auto b = database_directory(layout);
    if (!b) return std::unexpected(b.error());
    if (!status_of_path(*b)) return unsafe();

    if (*current == replacement.id()) {
        // An earlier call got as far as the rename: make sure it is durable,
        // and write nothing new.
        const std::string marker = join(*b, kMarkerName);
        // Opened for syncing only: without O_CREAT or O_TRUNC the marker is neither made nor
        // emptied, and O_NOFOLLOW rejects a symbolic link in its place.
        const int fd = ::open(marker.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::unexpected(Error::publication_unconfirmed());
        UniqueFd held(fd);
        int synced;
        while ((synced = fs.fsync(held.get())) != 0 && errno == EINTR) {
        }
        // The directory is synced after the file, because the rename is recorded in the directory.
        // If either sync fails, the marker may be in place but not durable, hence "unconfirmed".
        if (synced != 0 || !sync_directory(*b, fs)) return std::unexpected(Error::publication_unconfirmed());
        return {};
    }
    if (*current != paths.selected) return mismatch();

    auto settings_lock = acquire_settings_lock(layout);
    if (!settings_lock) return std::unexpected(settings_lock.error());
    // Required for a new publication; the repeated call above returns before this point and does
    // not need it.
    if (!replacement.recorded_policy()) return invalid_state();
    const PolicyPair policy = *replacement.recorded_policy();
    auto receipt = prepare_deletion_receipt(layout, replacement.id(), policy.enabled, policy.fail_closed);
    if (!receipt) return std::unexpected(receipt.error());
    const Selector document{1, replacement.id(), std::move(*receipt)};
    return publish_marker_with_hook(layout, document, paths.selected, replacement, hook, fs);
}

Result<void> publish_reset_generation(const GenerationPaths& paths, GenerationReplacement& replacement,
                                      const DeletionPlan& plan, const PublicationHook& hook, const FileSystem& fs) {
    const StorageLayout& layout = *paths.layout;
    auto gate = acquire_layout_gate(layout.database_path);
    if (!gate) return std::unexpected(gate.error());
    auto settings_lock = acquire_settings_lock(layout);
    if (!settings_lock) return std::unexpected(settings_lock.error());
    // Replacement and plan must come from the same retirement: same layout, parent, marker bytes
    // and policy.
    if (!same_layout(replacement, paths) || replacement.parent() != paths.selected ||
        replacement.recorded_marker() != plan.marker_bytes || replacement.recorded_policy() != plan.policy()) {
        return mismatch();
    }
    // The plan was made with no kept generation, while this call names the replacement as kept.
    // The rebuilt plan must still equal the confirmed one. Unlike begin_reset_generation, there is
    // no path for a repeated call: a marker that already names the replacement ends in a mismatch.
    if (auto ok = revalidate_prepared_deletion(paths, plan, replacement.id()); !ok) return ok;
    auto location = replacement_paths(replacement);
    if (!location) return std::unexpected(location.error());
    if (auto ok = verify_generation_database(*location); !ok) return ok;

    // Targets and policy stay as the user confirmed them. Just the snapshot of the selected
    // generation and the publisher's pid and instance are replaced.
    DeletionReceipt receipt = plan.receipt;
    auto selected_snapshot = snapshot_generation_dir(layout, replacement.id());
    if (!selected_snapshot) return std::unexpected(selected_snapshot.error());
    receipt.selected_snapshot = std::move(*selected_snapshot);
    auto instance = publisher_instance();
    if (!instance) return std::unexpected(instance.error());
    receipt.publisher_pid = static_cast<std::uint32_t>(::getpid());
    receipt.publisher_instance = *instance;
    // Validated after the last field is replaced and before the receipt is moved into the
    // document, so what was checked is what gets published.
    if (auto ok = validate_deletion_receipt(layout, replacement.id(), receipt); !ok) return ok;
    const Selector document{1, replacement.id(), std::move(receipt)};
    return publish_marker_with_hook(layout, document, paths.selected, replacement, hook, fs);
}

}  // namespace norvalis::store::storage_generation
