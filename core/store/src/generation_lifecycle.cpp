// The storage layout, the active generation and the cleanup of a published
// reset at engine open.

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "norvalis/store/open_store.hpp"
#include "norvalis/store/policy_row.hpp"
#include "norvalis/store/storage_lifecycle.hpp"

namespace norvalis::store::storage_generation {

namespace {

using Error = StorageGenerationError;
namespace ps = store::private_store;

std::string parent_of(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }
std::string name_of(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The marker as the paths expect it: it must select their generation.
Result<std::optional<MarkerRead>> read_expected_marker(const GenerationPaths& paths) {
    auto marker = read_marker(*paths.layout);
    if (!marker) return std::unexpected(marker.error());
    // An absent marker leaves this empty, which equals an empty `selected`: the base store without
    // a marker is accepted. If a generation is selected and the marker is gone, or a marker
    // appears while none is selected, the two differ and the result is a mismatch.
    std::optional<GenerationId> named;
    if (*marker) named = (*marker)->selector.generation;
    if (named != paths.selected) return mismatch();
    return marker;
}

// Process-wide and never reset, so one claim uses it up for every later caller in this process.
std::atomic<bool> replacement_attempted{false};

}  // namespace

// ---------------------------------------------------------------------------
// Layout and paths

Result<GenerationPaths> open_storage_layout(const std::string& database_path, const std::string& recordings_path,
                                            const SettingsChoice& settings) {
    if (auto ok = check_layout_path(database_path); !ok) return std::unexpected(ok.error());
    if (auto ok = check_layout_path(recordings_path); !ok) return std::unexpected(ok.error());
    const std::filesystem::path d(database_path);
    // The root directory is its own parent and a path ending in a separator has no filename, so
    // "/" and "/a/" are both refused. Past this line the database has a directory to check and a
    // file name to reuse inside a generation.
    if (!d.has_parent_path() || d.parent_path() == d || !d.has_filename()) return unsafe();
    const std::string b = d.parent_path().string();
    // Whatever the error number, a directory whose status cannot be read, a missing one included,
    // is reported as an unsafe layout.
    if (auto status = status_of_path(b); !status) return unsafe();
    if (auto ok = verify_private_dir(b); !ok) return std::unexpected(ok.error());
    if (auto ok = verify_private_dir(recordings_path); !ok) return std::unexpected(ok.error());

    // The nested claim keeps the directory's lock for the layout's lifetime,
    // while the ownership taken here ends with this call, so that other
    // threads of the process can still own the gate.
    auto owner = acquire_layout_gate(database_path);
    if (!owner) return std::unexpected(owner.error());
    auto nested = acquire_layout_gate(database_path);
    if (!nested) return std::unexpected(nested.error());
    if (auto released = ps::release_bootstrap(*nested); !released) {
        return std::unexpected(Error::store(std::move(released.error())));
    }

    auto layout = std::make_shared<StorageLayout>();
    layout->database_path = database_path;
    layout->recordings_path = recordings_path;
    // Recorded while this call still owns the gate. Later checks of the layout compare the
    // directories with these identities, so a directory replaced under the same path can be told
    // apart.
    auto b_identity = identity_of_path(b);
    if (!b_identity) return std::unexpected(b_identity.error());
    auto r_identity = identity_of_path(recordings_path);
    if (!r_identity) return std::unexpected(r_identity.error());
    layout->database_directory_identity = *b_identity;
    layout->recordings_identity = *r_identity;

    const std::filesystem::path r(recordings_path);
    // Settings belong to the layout only when the two directories are siblings with exactly these
    // names. With /a/Core/x.db and /a/Recordings the root is /a and the default settings path is
    // /a/Plugin/settings.json. With other names or parents the layout opens without a root or
    // settings path, and a settings directory that was passed in is not looked at.
    if (settings.kind != SettingsChoice::Kind::None && name_of(b) == "Core" && r.filename() == "Recordings" &&
        r.parent_path() == d.parent_path().parent_path()) {
        const std::string root = r.parent_path().string();
        if (auto ok = verify_private_dir(root); !ok) return std::unexpected(ok.error());
        layout->application_root = root;
        if (settings.kind == SettingsChoice::Kind::Default) {
            layout->settings_path = join(root, "Plugin/settings.json");
            layout->settings_default_location = true;
        } else {
            if (auto ok = check_layout_path(settings.directory); !ok) return std::unexpected(ok.error());
            if (auto ok = verify_private_dir(settings.directory); !ok) return std::unexpected(ok.error());
            layout->settings_path = join(settings.directory, "settings.json");
        }
    }
    layout->gate = std::make_shared<ps::BootstrapGuard>(std::move(*nested));

    auto selected = read_selected_generation(*layout);
    if (!selected) return std::unexpected(selected.error());
    auto location = generation_paths(*layout, *selected);
    if (!location) return std::unexpected(location.error());
    // The base store is not checked here, so it need not exist yet. A selected generation must
    // already be complete, because a marker that names a missing or empty database must not lead
    // to a new one being opened in its place.
    if (*selected) {
        if (auto ok = verify_generation_database(*location); !ok) return std::unexpected(ok.error());
    }
    return GenerationPaths{location->database_path, location->recordings_path, std::move(layout), *selected};
}

Result<GenerationLocation> generation_paths(const StorageLayout& layout,
                                            const std::optional<GenerationId>& generation) {
    // Without a generation the configured paths are the location. Otherwise both move below the
    // database directory and the file name is kept: for /a/Core/x.db the results are
    // /a/Core/storage-<32 hex>/Core/x.db and /a/Core/storage-<32 hex>/Recordings. Nothing is read
    // from disk here.
    if (!generation) return GenerationLocation{layout.database_path, layout.recordings_path};
    const std::filesystem::path d(layout.database_path);
    if (!d.has_parent_path() || d.parent_path() == d || !d.has_filename()) return unsafe();
    const std::string directory =
        join(d.parent_path().string(), std::string(kGenerationPrefix) + hex_generation_id(*generation));
    return GenerationLocation{join(join(directory, "Core"), d.filename().string()), join(directory, "Recordings")};
}

Result<void> verify_generation_database(const GenerationLocation& location) {
    const std::string core = parent_of(location.database_path);
    const std::string generation = parent_of(core);
    // The outer directory comes first, so the inner one is looked at only below a directory that
    // has already passed.
    for (const std::string& directory : {generation, core}) {
        auto status = status_of_path(directory);
        if (!status) return status.error() == ENOENT ? unsafe() : io(status.error());
        if (auto ok = check_private_entry(*status, true); !ok) return ok;
    }
    if (auto ok = verify_private_dir(location.recordings_path); !ok) return ok;
    auto status = status_of_path(location.database_path);
    // A missing database file inside intact directories is an invalid generation state, while a
    // missing directory above is an unsafe layout. Other error numbers are passed on as I/O errors
    // in both cases.
    if (!status) return status.error() == ENOENT ? invalid_state() : io(status.error());
    if (auto ok = check_private_file_metadata(*status); !ok) return ok;
    if (status->size == 0) return invalid_state();
    return {};
}

Result<bool> reset_pending(const GenerationPaths& paths) {
    auto marker = read_expected_marker(paths);
    if (!marker) return std::unexpected(marker.error());
    return *marker && (*marker)->selector.pending_deletion.has_value();
}

Result<std::optional<PolicyPair>> generation_flags(const GenerationPaths& paths) {
    auto marker = read_expected_marker(paths);
    if (!marker) return std::unexpected(marker.error());
    // Empty both without a marker and with a marker that has no pending deletion, since the flags
    // are stored only in the receipt. They can be read from the time the reset is published until
    // the cleanup removes the receipt.
    if (!*marker || !(*marker)->selector.pending_deletion) return std::optional<PolicyPair>{};
    const DeletionReceipt& receipt = *(*marker)->selector.pending_deletion;
    return std::optional<PolicyPair>(PolicyPair{receipt.policy_enabled, receipt.policy_fail_closed});
}

// The exchange sets the flag and returns its old value in one atomic step, so exactly one of
// several racing threads gets true.
bool claim_replacement_attempt() noexcept { return !replacement_attempted.exchange(true); }

// ---------------------------------------------------------------------------
// Cleanup at open

namespace {

bool published_here(const DeletionReceipt& receipt, const std::array<std::uint8_t, 16>& instance) {
    // Both parts must match. The system can give the process id to a later process, and the random
    // bytes tell that process from the publisher.
    return receipt.publisher_pid == static_cast<std::uint32_t>(::getpid()) && receipt.publisher_instance == instance;
}

bool is_base_file(const DeletionTarget& target) {
    // Parts 0 to 3 are turned into the fence and stay in place; database parts 4 to 7 are deleted
    // like the other targets.
    return target.kind == DeletionTarget::Kind::Database && target.part <= 3;
}

}  // namespace

Result<bool> published_by_this_process(const DeletionReceipt& receipt) {
    auto instance = publisher_instance();
    if (!instance) return std::unexpected(instance.error());
    return published_here(receipt, *instance);
}

Result<void> clean_up_at_open(const GenerationPaths& paths, const store::CoreStore& store, const FileSystem& fs,
                              const CleanupProbe& probe) {
    // Cleanup destroys the old data, so the store passed in must be open on disk at the selected
    // generation, under its plain or its encrypted path.
    if (!paths.selected || store.memory_only() || store.fallback()) return invalid_state();
    if (store.database_path() != paths.database_path &&
        store.database_path() != sqlcipher::encrypted_path(paths.database_path).string()) {
        return invalid_state();
    }
    const StorageLayout& layout = *paths.layout;

    // Held until this function returns, so the marker read below, the fence and the final
    // publication happen under one ownership of the gate.
    auto gate = acquire_layout_gate(layout.database_path);
    if (!gate) return std::unexpected(gate.error());
    auto marker = read_marker(layout);
    if (!marker) return std::unexpected(marker.error());
    if (!*marker || (*marker)->selector.generation != *paths.selected) return mismatch();
    Selector in_hand = (*marker)->selector;
    // Nothing is pending, so a repeated call after a finished cleanup succeeds without touching
    // anything.
    if (!in_hand.pending_deletion) return {};
    auto here = published_by_this_process(*in_hand.pending_deletion);
    if (!here) return std::unexpected(here.error());
    if (*here) return std::unexpected(Error::published_by_this_process());

    auto settings_lock = acquire_settings_lock(layout);
    if (!settings_lock) return std::unexpected(settings_lock.error());
    // Every target is checked before the first change, so one mismatch ends the cleanup with all
    // of them still in place. A target that is already gone yields false, not an error, which lets
    // an interrupted cleanup pass here again.
    for (const DeletionTarget& target : in_hand.pending_deletion->targets) {
        if (auto ok = check_deletion_target(target, layout, paths.selected); !ok) return std::unexpected(ok.error());
    }
    if (probe) probe(CleanupStage::BeforeFence);

    // D becomes the metadata-only fence. Each time the fence mode stops to
    // check, the marker must still be the one in hand and D the file the
    // receipt recorded; the receipt then takes fresh snapshots of D's plain
    // files (which the fence changes) and the nonce, and is republished, so
    // that an interrupted cleanup repeats with the same nonce.
    const std::string nonce = in_hand.pending_deletion->legacy_fence.value_or(hex_generation_id(in_hand.generation));
    const auto persist_receipt = [&]() -> Result<void> {
        auto current = read_marker(layout);
        if (!current) return std::unexpected(current.error());
        if (!*current || (*current)->selector != in_hand) return mismatch();
        for (DeletionTarget& target : in_hand.pending_deletion->targets) {
            if (!is_base_file(target)) continue;
            auto path = database_part_path(layout, target.part);
            if (!path) return std::unexpected(path.error());
            std::size_t budget = kSnapshotBudget;
            auto fresh = snapshot_path(*path, false, budget);
            if (!fresh) return std::unexpected(fresh.error());
            // A fresh snapshot without an identity also differs from a recorded one and ends the
            // cleanup. When nothing was recorded for part 0 there is nothing to compare, and the
            // fresh snapshot is taken as it is.
            if (target.part == 0 && target.snapshot.identity && fresh->identity != target.snapshot.identity) {
                return std::unexpected(Error::deletion_snapshot_changed());
            }
            target.snapshot = std::move(*fresh);
        }
        // The copy in hand changes before it is published, so after a successful publication it
        // equals the marker and the comparison at the next stop holds.
        in_hand.pending_deletion->legacy_fence = nonce;
        return republish_marker(layout, in_hand);
    };
    store::OpenRequest request;
    request.database_path = layout.database_path;
    request.create_allowed = true;
    request.fence = store::FenceRequest{nonce, [&]() -> std::expected<void, store::StoreError> {
                                            // The fence accepts only store errors, so the cause,
                                            // such as a mismatch or a changed snapshot, is
                                            // replaced by this one.
                                            if (!persist_receipt()) {
                                                return std::unexpected(store::StoreError::corrupt_state(
                                                    "storage generation fence", "receipt was not persisted"));
                                            }
                                            return {};
                                        }};
    {
        // The opened fence store lives only in this block and is closed before the first deletion.
        auto fence = store::open_private_store(std::move(request));
        if (!fence) return std::unexpected(Error::store(std::move(fence.error())));
    }
    if (probe) probe(CleanupStage::AfterFence);

    for (const DeletionTarget& target : in_hand.pending_deletion->targets) {
        if (is_base_file(target)) continue;
        // An error leaves the receipt in the marker, so the next open finds the deletion still
        // pending and continues with what remains.
        if (auto ok = delete_deletion_target(target, layout, paths.selected, fs); !ok) return ok;
    }
    auto directory = database_directory(layout);
    if (!directory) return std::unexpected(directory.error());
    // The removals must be on disk before the receipt is dropped. In the other order a crash could
    // bring back deleted entries that no receipt names any more.
    if (auto ok = sync_directory(*directory, fs); !ok) return ok;
    in_hand.pending_deletion.reset();
    return republish_marker(layout, in_hand);
}

}  // namespace norvalis::store::storage_generation
