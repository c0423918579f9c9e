// Preparing, provisioning and publishing a new storage generation, and what a
// replacement leaves behind when it is given up.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "norvalis/store/open_store.hpp"
#include "norvalis/store/policy_open.hpp"
#include "norvalis/store/policy_row.hpp"
#include "norvalis/store/storage_lifecycle.hpp"
#include "private_store.hpp"
#include "sql.hpp"

namespace norvalis::store::storage_generation {

namespace {

using Error = StorageGenerationError;
namespace ps = store::private_store;

}  // namespace

// Gives the free functions in this namespace a way into the private members of a replacement. The
// accessors that return references write straight through: provisioning edits the prepared target
// and recorded policy in place, and publication is handed the address of the published flag.
struct ReplacementAccess {
    static GenerationReplacement make() { return GenerationReplacement(); }
    static GenerationReplacement& mut(GenerationReplacement& r) { return r; }
    // The mutex lives behind a pointer because a std::mutex can't be moved while the replacement
    // can. Code that reads or edits target() takes this mutex first, as prepared_target() does.
    static std::mutex& target_mutex(const GenerationReplacement& r) { return *r.target_mutex_; }
    static DeletionTarget& target(GenerationReplacement& r) { return r.prepared_target_; }
    static bool& published(GenerationReplacement& r) { return r.published_; }
    static std::optional<PolicyPair>& recorded_policy(GenerationReplacement& r) { return r.recorded_policy_; }
    static std::optional<std::string>& recorded_marker(GenerationReplacement& r) { return r.recorded_marker_; }
    // The generation directory, its "Core" and its "Recordings", as made.
    static std::array<FileIdentity, 3> identities(const GenerationReplacement& r) {
        return {r.directory_identity_, r.core_identity_, r.recordings_identity_};
    }
};

// ---------------------------------------------------------------------------
// The replacement object and its release

GenerationReplacement::GenerationReplacement(GenerationReplacement&& other) noexcept
    : id_(other.id_),
      location_(std::move(other.location_)),
      directory_(std::move(other.directory_)),
      directory_identity_(other.directory_identity_),
      core_identity_(other.core_identity_),
      recordings_identity_(other.recordings_identity_),
      parent_(other.parent_),
      layout_(std::move(other.layout_)),
      database_path_(std::move(other.database_path_)),
      database_directory_identity_(other.database_directory_identity_),
      recorded_marker_(std::move(other.recorded_marker_)),
      requested_policy_(other.requested_policy_),
      recorded_policy_(other.recorded_policy_),
      target_mutex_(std::move(other.target_mutex_)),
      prepared_target_(std::move(other.prepared_target_)),
      published_(other.published_),
      owned_(std::exchange(other.owned_, false)) {}

// Returns a copy made under the lock, so the caller can keep using it while a store file is being
// registered. Later registrations don't show up in that copy.
DeletionTarget GenerationReplacement::prepared_target() const {
    std::lock_guard lock(*target_mutex_);
    return prepared_target_;
}

// An unpublished replacement leaves a retired record so that a later sweep
// removes its directory; every failure here is ignored (without a record the
// next reset still lists the directory among its targets).
GenerationReplacement::~GenerationReplacement() {
    // The move constructor sets owned_ to false in its source, so only the object that ended up
    // with the directory gets past this test. A published replacement is the live generation and
    // must never be recorded as retired.
    if (!owned_ || published_) return;
    // A layout is rebuilt from the path and identity copied at preparation, because layout() can
    // come back empty and the destructor still has to find the directory.
    StorageLayout where;
    where.database_path = database_path_;
    where.database_directory_identity = database_directory_identity_;
    auto directory = database_directory(where);
    if (!directory) return;
    if (!verify_private_dir(*directory)) return;
    auto identity = identity_of_path(*directory);
    // The path may by now lead to another directory. Writing the record there would describe a
    // generation that directory doesn't hold, so nothing is written unless the identity is the one
    // seen at preparation.
    if (!identity || *identity != database_directory_identity_) return;
    RetiredPreparation record;
    record.parent_identity = *identity;
    // Takes the target as it stands now, so store files registered by verify_store_files are
    // listed along with the directories made at the start.
    record.target = prepared_target();
    (void)write_retired_record(where, record);
}

// ---------------------------------------------------------------------------
// Prepare

Result<GenerationReplacement> prepare_replacement(const GenerationPaths& paths,
                                                  std::optional<std::string> recorded_marker,
                                                  std::optional<PolicyPair> requested_policy) {
    const StorageLayout& layout = *paths.layout;
    // Checked before anything is created, so a stale layout leaves no new directory behind.
    if (auto ok = verify_layout_current(layout); !ok) return std::unexpected(ok.error());

    // SQLite serves as the random source here: a private in-memory connection draws the 16 bytes
    // of the new generation id, and no database file is touched.
    auto db = private_memory_connection();
    if (!db) return std::unexpected(db.error());
    auto drawn = store::sql::query_one(db->get(), "SELECT randomblob(16)", {},
                                       [](const store::sql::Row& row) { return row.blob(0); });
    if (!drawn) return std::unexpected(Error::store(std::move(drawn.error())));
    // The copy below writes as many bytes as were drawn, so the length has to be settled before it
    // runs.
    if (drawn->size() != 16) return unsafe();
    GenerationId id;
    std::copy(drawn->begin(), drawn->end(), id.bytes.begin());

    auto location = generation_paths(layout, id);
    if (!location) return std::unexpected(location.error());
    auto b = database_directory(layout);
    if (!b) return std::unexpected(b.error());
    const std::string directory = join(*b, std::string(kGenerationPrefix) + hex_generation_id(id));
    const std::string core = join(directory, "Core");
    // The order matters, since the parent directory must exist before its children. A retired
    // record can come only from the replacement object built further down, so a failure before
    // that point returns an error without writing one.
    for (const std::string& path : {directory, core, location->recordings_path}) {
        if (auto ok = create_private_dir(path); !ok) return std::unexpected(ok.error());
    }
    // The new directory is synced first, for the entries inside it, and then its parent, for the
    // entry that names it. With both done, the tree should survive a crash before anything is
    // stored in it.
    if (auto ok = sync_directory(directory); !ok) return std::unexpected(ok.error());
    if (auto ok = sync_directory(*b); !ok) return std::unexpected(ok.error());
    // These three identities are what replacement_paths compares against on later calls, so they
    // are read once, right after creation.
    auto directory_identity = identity_of_path(directory);
    if (!directory_identity) return std::unexpected(directory_identity.error());
    auto core_identity = identity_of_path(core);
    if (!core_identity) return std::unexpected(core_identity.error());
    auto recordings_identity = identity_of_path(location->recordings_path);
    if (!recordings_identity) return std::unexpected(recordings_identity.error());

    GenerationReplacement r = ReplacementAccess::make();
    r.id_ = id;
    r.location_ = std::move(*location);
    r.directory_ = directory;
    r.directory_identity_ = *directory_identity;
    r.core_identity_ = *core_identity;
    r.recordings_identity_ = *recordings_identity;
    r.parent_ = paths.selected;
    r.layout_ = paths.layout;
    r.database_path_ = layout.database_path;
    r.database_directory_identity_ = layout.database_directory_identity;
    r.recorded_marker_ = std::move(recorded_marker);
    r.requested_policy_ = requested_policy;
    DeletionSnapshot snapshot;
    snapshot.identity = *directory_identity;
    snapshot.directory = true;
    // Entries are kept sorted by relative path, because verify_store_files finds its insertion
    // point with a binary search. "Core" sorts before "Recordings", and a file such as "Core/a"
    // lands between them.
    snapshot.entries = {DeletionEntry{"Core", *core_identity, true},
                        DeletionEntry{"Recordings", *recordings_identity, true}};
    r.prepared_target_ = DeletionTarget::generation_dir(hex_generation_id(id), std::move(snapshot));
    // Returning moves r into the result, which clears owned_ in the local object. Its destructor
    // therefore writes no retired record for the directory just handed out.
    return r;
}

// Derives the paths again from the id and proves that the three directories are still the ones
// made by prepare_replacement. Provisioning and resuming both go through here instead of relying
// on remembered paths.
Result<GenerationLocation> replacement_paths(const GenerationReplacement& replacement) {
    auto layout = replacement.layout();
    if (!layout) return mismatch();
    auto location = generation_paths(*layout, replacement.id());
    if (!location) return std::unexpected(location.error());
    const std::string core = std::filesystem::path(location->database_path).parent_path().string();
    const auto made = ReplacementAccess::identities(replacement);
    const std::pair<std::string, FileIdentity> expected[] = {
        {replacement.directory(), made[0]},
        {core, made[1]},
        {location->recordings_path, made[2]},
    };
    // Passing the privacy check isn't enough, as another private directory could sit at the same
    // path. A differing identity is therefore refused as unsafe.
    for (const auto& [path, identity] : expected) {
        if (auto ok = verify_private_dir(path); !ok) return std::unexpected(ok.error());
        auto there = identity_of_path(path);
        if (!there) return std::unexpected(there.error());
        if (*there != identity) return unsafe();
    }
    return location;
}

// ---------------------------------------------------------------------------
// Key and provisioning

std::expected<audio_key::AudioSealingKey, audio_key::AudioKeyError> recordings_audio_key(
    const audio_key::AudioKeySource& source, const GenerationReplacement& replacement) {
    // The lookup uses the replacement's own id, so the key belongs to this generation and not to
    // the parent it replaces.
    auto key = audio_key::load_or_create_audio_key(source, replacement.id().bytes, true);
    if (!key) return std::unexpected(key.error());
    auto sealing = audio_key::aead_key_from_bytes(key->bytes());
    // Callers treat every key failure alike: the key is unavailable.
    if (!sealing) return std::unexpected(audio_key::AudioKeyError{audio_key::AudioKeyError::Kind::InvalidLength, 0});
    return std::move(*sealing);
}

std::expected<audio_key::AudioSealingKey, audio_key::AudioKeyError> recordings_audio_key(
    const GenerationReplacement& replacement) {
    return recordings_audio_key(audio_key::default_audio_key_source(), replacement);
}

namespace {

// Registers the files of an open store of the replacement in its prepared
// target: each must be one that the store holds a verified descriptor of.
Result<void> verify_store_files(GenerationReplacement& replacement, const store::CoreStore& store) {
    // A memory-only store has no files on disk, so there is nothing to register.
    if (store.memory_only()) return {};
    if (const ps::PrivateFile* file = store.private_file()) {
        if (auto ok = ps::verify_open_identity(*file); !ok) return std::unexpected(Error::store(std::move(ok.error())));
    }
    // The companion is handled by recursion before the lock below is taken. Moving the lock above
    // this call would make the same thread lock a std::mutex twice.
    if (const store::CoreStore* companion = store.plaintext_companion()) {
        if (auto ok = verify_store_files(replacement, *companion); !ok) return ok;
    }
    const ps::PrivateFile* file = store.private_file();
    if (file == nullptr) return unsafe();
    auto held = ps::held_descriptors(*file);
    if (!held) return std::unexpected(Error::store(std::move(held.error())));
    // Identities come from descriptors the store already holds open, not from paths, so they tell
    // which files the store is really using.
    std::vector<ps::FileIdentity> known;
    for (const ps::HeldDescriptor& descriptor : *held) {
        auto identity = ps::file_identity(descriptor.fd, descriptor.database ? "database" : "sidecar");
        if (!identity) return std::unexpected(Error::store(std::move(identity.error())));
        known.push_back(*identity);
    }

    // Held for the rest of the function, which is why the loop edits the target through the
    // reference and doesn't call prepared_target(), which would lock again.
    std::lock_guard lock(ReplacementAccess::target_mutex(replacement));
    DeletionTarget& target = ReplacementAccess::target(replacement);
    // Covers the database and SQLite's possible sidecars. Which of them exist depends on the
    // journal mode and the moment, so an absent one is skipped; an entry registered for it earlier
    // stays in the target.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string path = store.database_path() + suffix;
        auto status = status_of_path(path);
        if (!status) {
            if (status.error() == ENOENT) continue;
            return io(status.error());
        }
        if (auto ok = check_private_file_metadata(*status); !ok) return ok;
        const ps::FileIdentity identity{status->identity.device, status->identity.inode};
        // A file found at the path but not among the held descriptors isn't the store's own.
        // Registering it would put an unrelated file on the deletion list.
        if (std::find(known.begin(), known.end(), identity) == known.end()) return unsafe();
        DeletionEntry entry{"Core/" + std::filesystem::path(path).filename().string(), status->identity, false};
        auto& entries = target.snapshot.entries;
        auto it = std::lower_bound(entries.begin(), entries.end(), entry.relative,
                                   [](const DeletionEntry& e, const std::string& r) { return e.relative < r; });
        // Registration is repeated during provisioning, and a sidecar can be recreated under the
        // same name with a new inode. The existing entry is then overwritten, so each path appears
        // once with its latest identity.
        if (it != entries.end() && it->relative == entry.relative) {
            *it = std::move(entry);
        } else {
            entries.insert(it, std::move(entry));
        }
    }
    return {};
}

}  // namespace

// Creates the database and writes the policy, closes it, reopens it with the key under that
// policy, and closes it again before the final check. The policy is recorded only when all of this
// has succeeded.
Result<void> open_generation_store(GenerationReplacement& replacement, PolicyPair policy,
                                   const audio_key::AudioSealingKey& key, const sqlcipher::PolicyOpenOptions& options) {
    if (replacement.requested_policy() && *replacement.requested_policy() != policy) return unsafe();
    auto location = replacement_paths(replacement);
    if (!location) return std::unexpected(location.error());
    // The database must not exist yet. Success in reading its status is therefore the error case,
    // ENOENT is the only result that continues, and a file left by an earlier failed attempt also
    // stops the call here.
    if (auto status = status_of_path(location->database_path); status) {
        return invalid_state();
    } else if (status.error() != ENOENT) {
        return io(status.error());
    }
    auto layout = replacement.layout();
    if (!layout) return mismatch();
    // The directory must still match the prepared target before files are added. The check yields
    // a flag inside the result, so an error and a plain false are handled separately, and both
    // stop provisioning.
    if (auto ok = check_deletion_target(replacement.prepared_target(), *layout, std::nullopt); !ok) {
        return std::unexpected(ok.error());
    } else if (!*ok) {
        return unsafe();
    }

    {
        // The enclosing block closes this first store before the reopening below, so that the
        // policy is read back from disk by a new connection.
        auto created = store::open_store_checked(location->database_path);
        if (!created) return std::unexpected(Error::store(std::move(created.error())));
        if (auto ok = verify_store_files(replacement, *created); !ok) return ok;
        if (auto ok = sqlcipher::update_policy(created->db(), policy.enabled, policy.fail_closed); !ok) {
            return std::unexpected(Error::store(std::move(ok.error())));
        }
        // Repeated because the policy write may have created or replaced sidecar files since the
        // first registration.
        if (auto ok = verify_store_files(replacement, *created); !ok) return ok;
    }
    {
        // The context flag keeps the process-wide diagnostics context as it is.
        auto reopened = open_store_with_policy(location->database_path, key, true, options);
        if (!reopened) return std::unexpected(Error::store(std::move(reopened.error())));
        if (auto ok = verify_store_files(replacement, reopened->store); !ok) return ok;
        // Opening can succeed without giving what was asked for. For example, a policy with
        // enabled set to true and a store that reports itself unencrypted ends here as an invalid
        // state.
        if (reopened->store.memory_only() || reopened->store.encrypted() != policy.enabled) return invalid_state();
    }
    if (auto ok = verify_generation_database(*location); !ok) return ok;
    // resume_interrupted_reset refuses to publish a replacement without this value. A policy
    // recorded earlier can be confirmed but not changed.
    auto& recorded = ReplacementAccess::recorded_policy(replacement);
    if (recorded && *recorded != policy) return invalid_state();
    recorded = policy;
    return {};
}

// ---------------------------------------------------------------------------
// Replacing at open

namespace {

// The selector is a copy of the marker's content, so it stays usable after the marker object is
// gone.
struct ValidatedDeletion {
    Selector selector;
    // The selected generation's directory holds nothing its recorded
    // snapshot lacks.
    bool selected_unchanged = false;
};

// Reads the marker afresh and accepts it only if it selects the expected generation and carries a
// pending deletion. Both replace_generation and resume_interrupted_reset call this while holding
// the layout gate.
Result<ValidatedDeletion> validated_pending_deletion(const GenerationPaths& paths) {
    const StorageLayout& layout = *paths.layout;
    auto marker = read_marker(layout);
    if (!marker) return std::unexpected(marker.error());
    if (!*marker) return invalid_state();
    if ((*marker)->selector.generation != paths.selected) return mismatch();
    if (!(*marker)->selector.pending_deletion) return invalid_state();
    const DeletionReceipt& receipt = *(*marker)->selector.pending_deletion;
    auto here = published_by_this_process(receipt);
    if (!here) return std::unexpected(here.error());
    // A receipt that this same process published is refused with its own error, so the pending
    // deletion has to be taken up by a different process.
    if (*here) return std::unexpected(Error::published_by_this_process());

    auto fresh = snapshot_generation_dir(layout, paths.selected);
    if (!fresh) return std::unexpected(fresh.error());
    // The flag is true when the directory now holds something the snapshot lacks. That isn't an
    // error: it is passed on inverted as selected_unchanged and later decides whether the
    // directory may be deleted.
    auto unrecorded = compare_with_snapshot(receipt.selected_snapshot, *fresh);
    if (!unrecorded) return std::unexpected(unrecorded.error());
    for (const DeletionTarget& target : receipt.targets) {
        // Only an error rejects the receipt. A target for which the check merely answers false is
        // accepted here, unlike in open_generation_store.
        if (auto ok = check_deletion_target(target, layout, paths.selected); !ok) return std::unexpected(ok.error());
    }
    return ValidatedDeletion{(*marker)->selector, !*unrecorded};
}

}  // namespace

// Starts the replacement and returns it with the policy it must be provisioned with. The gate is
// held until return, so provisioning happens outside it and resume_interrupted_reset has to take
// it and validate again.
Result<ReplacementStart> replace_generation(const GenerationPaths& paths, const FileSystem& fs) {
    auto gate = acquire_layout_gate(paths.layout->database_path);
    if (!gate) return std::unexpected(gate.error());
    auto validated = validated_pending_deletion(paths);
    if (!validated) return std::unexpected(validated.error());
    // The encoded selector travels with the replacement as a record of the marker it was prepared
    // for. Resuming encodes the current marker and compares the two.
    std::string bytes = encode_selector(validated->selector);
    if (bytes.empty()) return unsafe();
    // Runs after validation, so a marker that is refused causes no deletion.
    if (auto ok = sweep_retired_generations(*paths.layout, fs); !ok) return std::unexpected(ok.error());
    const DeletionReceipt& receipt = *validated->selector.pending_deletion;
    const PolicyPair policy{receipt.policy_enabled, receipt.policy_fail_closed};
    auto replacement = prepare_replacement(paths, std::move(bytes), policy);
    if (!replacement) return std::unexpected(replacement.error());
    return ReplacementStart{std::move(*replacement), policy};
}

// Publishes a provisioned replacement in place of its parent. The deletion receipt stays in the
// new marker, rewritten so that it describes the new generation and names the old one as a target
// where that is allowed.
Result<void> resume_interrupted_reset(const GenerationPaths& paths, GenerationReplacement& replacement,
                                      const FileSystem& fs) {
    auto layout = replacement.layout();
    if (!layout || layout != paths.layout || replacement.parent() != paths.selected) return mismatch();
    if (!replacement.recorded_marker()) return unsafe();
    auto gate = acquire_layout_gate(layout->database_path);
    if (!gate) return std::unexpected(gate.error());
    auto validated = validated_pending_deletion(paths);
    if (!validated) return std::unexpected(validated.error());
    const std::string bytes = encode_selector(validated->selector);
    if (bytes.empty()) return unsafe();
    // The marker may have changed while the gate was free. Differing bytes mean the replacement
    // was prepared for another state, and publishing it would overwrite that change.
    if (bytes != *replacement.recorded_marker()) return mismatch();
    auto location = replacement_paths(replacement);
    if (!location) return std::unexpected(location.error());
    if (auto ok = verify_generation_database(*location); !ok) return ok;

    Selector document = std::move(validated->selector);
    DeletionReceipt& receipt = *document.pending_deletion;
    if (!replacement.recorded_policy() ||
        *replacement.recorded_policy() != PolicyPair{receipt.policy_enabled, receipt.policy_fail_closed}) {
        return invalid_state();
    }
    // The old generation's directory is deleted with the rest only when
    // nothing has appeared in it since its snapshot; otherwise it stays, and a
    // later reset lists it with the other leftover directories.
    if (validated->selected_unchanged) {
        // This step must come before selected_snapshot and document.generation are overwritten
        // below, since it needs the old values of both. With old generation A and replacement B,
        // the target is A with A's snapshot, and the marker then selects B.
        receipt.targets.push_back(
            DeletionTarget::generation_dir(hex_generation_id(document.generation), receipt.selected_snapshot));
    }
    // Taken from disk after provisioning, so the database files are included. It is the baseline
    // that the next validation compares the new generation's directory with.
    auto selected_snapshot = snapshot_generation_dir(*layout, replacement.id());
    if (!selected_snapshot) return std::unexpected(selected_snapshot.error());
    receipt.selected_snapshot = std::move(*selected_snapshot);
    auto instance = publisher_instance();
    if (!instance) return std::unexpected(instance.error());
    // The process id and instance mark the receipt as this process's own, which is what
    // published_by_this_process is asked about during validation.
    receipt.publisher_pid = static_cast<std::uint32_t>(::getpid());
    receipt.publisher_instance = *instance;
    document.generation = replacement.id();
    // Checked last, against the new id, because only now does the receipt have its final targets,
    // snapshot and publisher.
    if (auto ok = validate_deletion_receipt(*layout, replacement.id(), receipt); !ok) return ok;
    // The old generation is passed as the one expected to be selected still. The flag's address
    // lets publication mark the replacement, after which its destructor leaves it alone.
    return publish_marker(*layout, document, paths.selected, &ReplacementAccess::published(replacement), fs);
}

Result<void> publish_marker_with_hook(const StorageLayout& layout, const Selector& selector,
                                      const std::optional<GenerationId>& expected, GenerationReplacement& replacement,
                                      const PublicationHook& hook, const FileSystem& fs) {
    // Adapts the hook to the consent callback: the hook sees the replacement, and an empty answer
    // becomes a mismatch error. A granted hold is moved out to the publishing code. The lambda
    // captures by reference, so it must not outlive this call.
    const PublicationConsent consent = [&]() -> Result<ConsentHold> {
        auto hold = hook(replacement);
        if (!hold) return mismatch();
        return std::move(*hold);
    };
    // The replacement counts as published once the rename has put its marker
    // in place: a failed rename leaves the old marker, and the release of the
    // replacement then writes its retired record.
    return publish_marker_with_hook(layout, selector, expected, &ReplacementAccess::published(replacement), consent,
                                    fs);
}

}  // namespace norvalis::store::storage_generation
