/*
 * Builds a scratch data root, opens it step by step as an engine would, and carries results
 * between processes as text lines. The open resolves the layout, finds a key and opens the store,
 * then asks whether a reset is pending. With none pending it ends there; otherwise it either
 * finishes the reset by cleanup or replaces the generation and asks for a close. Each path ends in
 * an outcome, with an error, a deletion plan or the open store beside it where that path has one.
 */
#pragma once

// What the local data reset tests share with their helper program
// (tests/helpers/reset_child.cpp):
//
//   - the standard arrangement in a scratch root A:
//       A/Core/core.db                  a plaintext store
//       A/Recordings/r1.mfrm
//       A/NativeCaptureScratch/s.pcm
//       A/Plugin/{settings,home-cache-v1,widget-snapshot-v1}.json
//   - a small engine open that follows the storage steps an engine open takes
//     (layout, key, store, then finish, offer or replace a pending reset),
//     with its outcome;
//   - the reset as the recording runtime drives it (retire, key, provision,
//     begin), with a hook that consents.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "memory_secret_store.hpp"
#include "norvalis/audio_key/diagnostics.hpp"
#include "norvalis/store/decision_counter.hpp"
#include "norvalis/store/open_store.hpp"
#include "norvalis/store/policy_open.hpp"
#include "norvalis/store/storage_lifecycle.hpp"

namespace norvalis::store::storage_generation::reset_test {

namespace fs = std::filesystem;
using audio_key::diagnostics::EncryptionEvent;

// A private file with `content`, mode 0600.
inline bool put_file(const std::string& path, std::string_view content) {
    // The mode applies when open creates the file; a file that already exists is emptied and keeps
    // the mode it had.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // One write call must take the whole content, so a short write counts as failure and is not
    // continued.
    const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    return ok;
}

// mkdir makes one level, so the parent must exist. EEXIST counts as success, which lets the layout
// be laid over a root that already has these directories.
inline bool put_dir(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }

// The standard arrangement under `root`, with a plaintext store at D.
inline bool make_standard_layout(const std::string& root) {
    for (const char* dir : {"/Core", "/Recordings", "/NativeCaptureScratch", "/Plugin"}) {
        if (!put_dir(root + dir)) return false;
    }
    for (const char* file : {"/Recordings/r1.mfrm", "/NativeCaptureScratch/s.pcm", "/Plugin/settings.json",
                             "/Plugin/home-cache-v1.json", "/Plugin/widget-snapshot-v1.json"}) {
        if (!put_file(root + file, "data")) return false;
    }
    // This comes last because the database needs Core to exist. The result is a temporary, so
    // whatever store it holds is destroyed before the function returns, and a later open does not
    // meet it.
    return store::open_store_checked(root + "/Core/core.db").has_value();
}

// Where an engine open ends.
enum class EngineOutcome : std::uint8_t {
    Opened,          // the open goes on with its store
    RecoveryState,   // the storage-recovery state, offering the plan's reset
    CloseRequired,   // storage reset prepared, close required
    DatabaseTooNew,  // the store is too new
    KeyUnavailable,  // the replacement's key could not be had
    Failed,
};

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when an outcome is added. The question mark is reached just for a value outside the enumerators.
inline std::string_view outcome_name(EngineOutcome outcome) {
    switch (outcome) {
        case EngineOutcome::Opened: return "opened";
        case EngineOutcome::RecoveryState: return "recovery";
        case EngineOutcome::CloseRequired: return "close-required";
        case EngineOutcome::DatabaseTooNew: return "too-new";
        case EngineOutcome::KeyUnavailable: return "key-unavailable";
        case EngineOutcome::Failed: return "failed";
    }
    return "?";
}

// The fields depend on the outcome. The store is present with Opened alone, and the plan with
// RecoveryState alone. KeyUnavailable and DatabaseTooNew carry no error. The paths are set as soon
// as the layout opens, so later failures still report them.
struct EngineOpen {
    EngineOutcome outcome = EngineOutcome::Failed;
    std::optional<StorageGenerationError> error;
    std::optional<GenerationPaths> paths;
    std::optional<store::CoreStore> store;
    std::optional<DeletionPlan> plan;
};

struct EngineOptions {
    audio_key::AudioKeySource keys;
    // The application supplied this key.
    std::optional<audio_key::AudioSealingKey> application_key;
    // May be null, in which case the reset events below are not counted. The same pointer also
    // goes to the policy open.
    sqlcipher::DecisionCounter* counter = nullptr;
    CleanupProbe probe;
};

inline EngineOpen engine_open(const std::string& database, const std::string& recordings,
                              const EngineOptions& options) {
    EngineOpen out;
    // Moves the result out, so a caller must return at once and not touch it again. The store is
    // dropped first, so a failed open hands none back.
    const auto fail = [&](StorageGenerationError error, EngineOutcome outcome = EngineOutcome::Failed) {
        out.outcome = outcome;
        out.error = std::move(error);
        out.store.reset();
        return std::move(out);
    };
    auto paths = open_storage_layout(database, recordings, SettingsChoice{});
    if (!paths) return fail(paths.error());
    out.paths = *paths;

    // A missing key may be created while a reset is pending.
    std::optional<audio_key::AudioSealingKey> key = options.application_key;
    // An application key skips the key source altogether.
    if (!key) {
        auto pending = reset_pending(*paths);
        if (!pending) return fail(pending.error());
        std::optional<audio_key::GenerationIdBytes> generation;
        if (paths->selected) generation = paths->selected->bytes;
        // A failed load is not an error here: the key stays empty and the store is opened without
        // one. If a reset is pending, the empty key later rules out cleanup and leads towards
        // replacement.
        if (auto loaded = audio_key::load_or_create_audio_key(options.keys, generation, *pending)) {
            key = audio_key::aead_key_from_bytes(loaded->bytes());
        }
    }
    sqlcipher::PolicyOpenOptions open_options;
    open_options.counter = options.counter;
    auto opened = open_store_with_policy(paths->database_path, key, false, open_options);
    if (!opened) return fail(StorageGenerationError::store(opened.error()));
    out.store.emplace(std::move(opened->store));

    // Asked again because the earlier answer exists just on the path without an application key.
    auto pending = reset_pending(*paths);
    if (!pending) return fail(pending.error());
    // With no reset pending the outcome is Opened even if the store fell back or lives in memory,
    // so a test must look at the store itself to tell these apart.
    if (!*pending) {
        out.outcome = EngineOutcome::Opened;
        return out;
    }
    const auto& fallback = out.store->fallback();
    // Tested before cleanup and replacement, so a pending reset neither cleans up nor replaces
    // when the store is too new.
    if (fallback && fallback->failure_class == store::FailureClass::DatabaseTooNew) {
        out.outcome = EngineOutcome::DatabaseTooNew;
        out.store.reset();
        return out;
    }
    const auto count = [&](EncryptionEvent event, const PolicyPair& pair) {
        if (options.counter != nullptr) options.counter->count_with_flags(event, pair.enabled, pair.fail_closed);
    };

    // Cleanup needs a store on disk, opened without fallback and with a key. Anything less goes on
    // to the replacement below.
    if (!fallback && !out.store->memory_only() && key) {
        auto flags = generation_flags(*paths);
        if (!flags) return fail(flags.error());
        // Two levels are checked: the outer one is a failed read, the inner one flags that are
        // absent. Absent flags contradict a pending reset, hence the invalid state.
        if (!*flags) return fail(StorageGenerationError::invalid_generation_state());
        count(EncryptionEvent::StorageResetCleanupAttempt, **flags);
        auto cleaned = clean_up_at_open(*paths, *out.store, system_file_system(), options.probe);
        count(cleaned ? EncryptionEvent::StorageResetCleanupSucceeded : EncryptionEvent::StorageResetCleanupFailed,
              **flags);
        if (cleaned) {
            out.outcome = EngineOutcome::Opened;
            return out;
        }
        // A changed deletion snapshot is the one cleanup failure that can be offered again. The
        // store is closed, a new plan is made, and the cleanup error stays beside it to say why.
        if (!cleaned.error().is(StorageGenerationError::Kind::DeletionSnapshotChanged)) return fail(cleaned.error());
        out.store.reset();
        auto plan = plan_pending_deletions(*paths);
        if (!plan) return fail(plan.error());
        out.plan.emplace(std::move(*plan));
        out.error = cleaned.error();
        out.outcome = EngineOutcome::RecoveryState;
        return out;
    }

    // Replacement is refused when the application owns the key, since the replacement takes its
    // key from the key source, and when the store is in memory with no fallback to explain it.
    if (options.application_key || (out.store->memory_only() && !fallback)) {
        return fail(StorageGenerationError::invalid_generation_state());
    }
    auto flags = generation_flags(*paths);
    if (!flags) return fail(flags.error());
    if (!*flags) return fail(StorageGenerationError::invalid_generation_state());
    const PolicyPair pair = **flags;
    count(EncryptionEvent::StorageResetAttempt, pair);
    // The attempt is counted before the claim, so a refused claim shows up as both an attempt and
    // a busy event.
    if (!claim_replacement_attempt()) {
        count(EncryptionEvent::StorageResetBusy, pair);
        return fail(StorageGenerationError::invalid_generation_state());
    }
    // Store and key are given up first, so this open does not hold the old database while its
    // generation is being replaced.
    out.store.reset();
    key.reset();
    const auto replaced = [&]() -> std::pair<EngineOutcome, std::optional<StorageGenerationError>> {
        auto start = replace_generation(*paths);
        if (!start) return {EngineOutcome::Failed, start.error()};
        // The replacement must carry the flags read above. If they differ, the mismatch error made
        // here is what gets counted as stale below.
        if (start->policy != pair) return {EngineOutcome::Failed, StorageGenerationError::generation_mismatch()};
        auto generation_key = recordings_audio_key(options.keys, start->replacement);
        if (!generation_key) return {EngineOutcome::KeyUnavailable, std::nullopt};
        if (auto ok = open_generation_store(start->replacement, pair, *generation_key); !ok) {
            return {EngineOutcome::Failed, ok.error()};
        }
        auto resumed = resume_interrupted_reset(*paths, start->replacement);
        // An unconfirmed publication is tolerated and still ends in CloseRequired; other errors
        // fail the open.
        if (!resumed && !resumed.error().is(StorageGenerationError::Kind::PublicationUnconfirmed)) {
            return {EngineOutcome::Failed, resumed.error()};
        }
        return {EngineOutcome::CloseRequired, std::nullopt};
    }();
    out.outcome = replaced.first;
    out.error = replaced.second;
    // KeyUnavailable is tested by outcome because it has no error to inspect. A changed snapshot
    // becomes RecoveryState with a new plan and counts no event of its own; errors not named here
    // count as a storage failure.
    if (out.outcome == EngineOutcome::CloseRequired) {
        count(EncryptionEvent::StorageResetRestartRequired, pair);
    } else if (out.outcome == EngineOutcome::KeyUnavailable) {
        count(EncryptionEvent::StorageResetKeyUnavailable, pair);
    } else if (out.error && out.error->is(StorageGenerationError::Kind::GenerationMismatch)) {
        count(EncryptionEvent::StorageResetStale, pair);
    } else if (out.error && out.error->is(StorageGenerationError::Kind::DeletionSnapshotChanged)) {
        auto plan = plan_pending_deletions(*paths);
        if (!plan) return fail(plan.error());
        out.plan.emplace(std::move(*plan));
        out.outcome = EngineOutcome::RecoveryState;
    } else {
        count(EncryptionEvent::StorageResetStorageFailed, pair);
    }
    return out;
}

// A hook that always consents, handing over nothing.
inline std::optional<ConsentHold> consenting(const GenerationReplacement&) { return ConsentHold{}; }

// Key-value lines that a helper process writes for its test.
inline void write_report(const std::string& path, const std::map<std::string, std::string>& values) {
    std::ofstream out(path, std::ios::trunc);
    for (const auto& [key, value] : values) out << key << '=' << value << '\n';
}

// Splits at the first equals sign, so "error=a=b" gives key "error" and value "a=b". Keys must
// therefore hold no equals sign, and neither part a line break. Lines without the sign are
// skipped, and a file that cannot be opened gives an empty map, which a test sees as missing keys.
inline std::map<std::string, std::string> read_report(const std::string& path) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

inline std::string diagnostic_of(const std::optional<StorageGenerationError>& error) {
    return error ? error->diagnostic() : "none";
}

}  // namespace norvalis::store::storage_generation::reset_test
