#pragma once

// The six JSON documents of the storage generation files, and their codecs.
//
// Every document is one compact JSON object with its keys in the order
// below; a key marked optional is left out entirely when absent. Readers
// accept the keys in any order, and refuse a repeated key, an unknown key,
// a value of another JSON type and an integer outside its range: a plan
// that the code does not fully understand must never drive a deletion.
//
//   Selector ("storage-generation-v1.json")
//     {"version":1,"generation":"<32 hex>","pending_deletion":<DeletionReceipt>?}
//   DeletionReceipt
//     {"publisher_pid":<u32>,"publisher_instance":[16 × 0..255],
//      "policy_enabled":<bool>,"policy_fail_closed":<bool>,
//      "selected_snapshot":<DeletionSnapshot>,"targets":[<DeletionTarget>...],
//      "legacy_fence":"<32 hex>"?}
//   DeletionTarget (tag first)
//     {"kind":"database","part":0..7,"snapshot":...}
//     {"kind":"recordings","snapshot":...}
//     {"kind":"generation","generation":"<text>","snapshot":...}
//     {"kind":"local_artifact","artifact":"scratch|legacy_outbox|home_cache|widget_cache|settings","snapshot":...}
//   DeletionSnapshot
//     {"identity":<FileIdentity>|null,"directory":<bool>,"entries":[<DeletionEntry>...]}
//   DeletionEntry
//     {"relative":"a/b","identity":<FileIdentity>,"directory":<bool>}
//   RetiredPreparation (".storage-retired-<32 hex>.json")
//     {"version":1,"parent_identity":<FileIdentity>,"target":<DeletionTarget>}
//   FileIdentity
//     [device (signed 64-bit), inode (u64), null | [seconds (u64), nanoseconds (u32)]]
//
// The codecs check shape and types only; the rules on values (versions,
// counts, paths) belong to the operations that read the documents.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/store/storage_generation.hpp"

namespace norvalis::store::storage_generation {

struct DeletionEntry {
    std::string relative;
    FileIdentity identity;
    bool directory = false;
    friend bool operator==(const DeletionEntry&, const DeletionEntry&) = default;
};

struct DeletionSnapshot {
    // Absent when the path did not exist.
    std::optional<FileIdentity> identity;
    bool directory = false;
    // For a directory: everything below it, sorted by `relative` in byte order.
    std::vector<DeletionEntry> entries;
    friend bool operator==(const DeletionSnapshot&, const DeletionSnapshot&) = default;
};

// Application files outside the database directory, in their wire order.
enum class DeletionScope : std::uint8_t { Scratch, LegacyOutbox, HomeCache, WidgetCache, Settings };
inline constexpr std::size_t kDeletionScopeCount = 5;
std::string_view scope_wire_name(DeletionScope scope) noexcept;

struct DeletionTarget {
    enum class Kind : std::uint8_t { Database, Recordings, Generation, LocalArtifact };
    Kind kind = Kind::Database;
    std::uint8_t part = 0;     // Database
    std::string generation;    // Generation: the id text as stored
    DeletionScope artifact{};  // LocalArtifact
    DeletionSnapshot snapshot;

    static DeletionTarget database(std::uint8_t part, DeletionSnapshot snapshot);
    static DeletionTarget recordings(DeletionSnapshot snapshot);
    static DeletionTarget generation_dir(std::string generation, DeletionSnapshot snapshot);
    static DeletionTarget local_artifact(DeletionScope artifact, DeletionSnapshot snapshot);

    friend bool operator==(const DeletionTarget&, const DeletionTarget&) = default;
};

struct DeletionReceipt {
    std::uint32_t publisher_pid = 0;
    std::array<std::uint8_t, 16> publisher_instance{};
    bool policy_enabled = false;
    bool policy_fail_closed = false;
    DeletionSnapshot selected_snapshot;
    std::vector<DeletionTarget> targets;
    std::optional<std::string> legacy_fence;
    friend bool operator==(const DeletionReceipt&, const DeletionReceipt&) = default;
};

struct Selector {
    std::uint64_t version = 1;
    GenerationId generation;
    std::optional<DeletionReceipt> pending_deletion;
    friend bool operator==(const Selector&, const Selector&) = default;
};

struct RetiredPreparation {
    std::uint64_t version = 1;
    FileIdentity parent_identity;
    DeletionTarget target;
    friend bool operator==(const RetiredPreparation&, const RetiredPreparation&) = default;
};

// Why a text was not read as a document (for diagnostics only: callers
// report UnsafeLayout or skip the record).
using DocumentError = std::string;

std::string encode_selector(const Selector& selector);
std::string encode_receipt(const DeletionReceipt& receipt);
std::string encode_retired(const RetiredPreparation& record);

// A selector whose "generation" is not a canonical id text is refused here.
std::expected<Selector, DocumentError> decode_selector(std::string_view text);
std::expected<DeletionReceipt, DocumentError> decode_receipt(std::string_view text);
std::expected<RetiredPreparation, DocumentError> decode_retired(std::string_view text);

}  // namespace norvalis::store::storage_generation
