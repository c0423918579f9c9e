/*
 * Converts selectors, deletion receipts and retired-preparation records to compact JSON and back.
 * Writing builds one tree from nested helpers, snapshot inside target inside receipt, and turns it
 * into text at the end; reading parses the text once and walks the tree in the same nesting,
 * stopping at the first error. Reading is strict about keys, types and number ranges, so a new
 * field has to be added to both halves together, and older readers will refuse it. What the values
 * mean, such as a version number or whether a path may be deleted, is left to the code that uses
 * the decoded result. Nothing is shared between calls.
 */
#include "norvalis/store/generation_documents.hpp"

#include <initializer_list>
#include <limits>

#include <nlohmann/json.hpp>

#include "generation_files.hpp"
#include "norvalis/support/json.hpp"

namespace norvalis::store::storage_generation {

namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// The position of a name is the numeric value of its DeletionScope: writing indexes with the enum
// and reading casts the found index back. The array and the enum must keep the same order, and
// changing a string makes documents that hold the old one unreadable.
constexpr std::array<std::string_view, kDeletionScopeCount> kScopeNames{"scratch", "legacy_outbox", "home_cache",
                                                                        "widget_cache", "settings"};

// ---------------------------------------------------------------------------
// Writing

Ordered identity_json(const FileIdentity& identity) {
    // Written as an array of device, inode and creation time, for example [2049,77,[12,5]], or
    // [2049,77,null] when the creation time is unknown. The null keeps the length at three, which
    // read_identity insists on.
    Ordered out = Ordered::array();
    out.push_back(identity.device);
    out.push_back(identity.inode);
    if (identity.created) {
        out.push_back(Ordered::array({identity.created->seconds, identity.created->nanoseconds}));
    } else {
        out.push_back(nullptr);
    }
    return out;
}

Ordered snapshot_json(const DeletionSnapshot& snapshot) {
    Ordered out = Ordered::object();
    // A snapshot without an identity still writes the key, with null, because read_snapshot
    // requires the key to be present.
    out["identity"] = snapshot.identity ? identity_json(*snapshot.identity) : Ordered(nullptr);
    out["directory"] = snapshot.directory;
    Ordered entries = Ordered::array();
    // Entries keep the order they have in the snapshot, so decoding gives back the same sequence.
    for (const DeletionEntry& entry : snapshot.entries) {
        Ordered e = Ordered::object();
        e["relative"] = entry.relative;
        e["identity"] = identity_json(entry.identity);
        e["directory"] = entry.directory;
        entries.push_back(std::move(e));
    }
    out["entries"] = std::move(entries);
    return out;
}

Ordered target_json(const DeletionTarget& target) {
    Ordered out = Ordered::object();
    // Writes just the field that belongs to the kind. read_target refuses a field of another kind,
    // so adding "part" to a recordings target, for instance, would make the document unreadable.
    switch (target.kind) {
        case DeletionTarget::Kind::Database:
            out["kind"] = "database";
            out["part"] = target.part;
            break;
        case DeletionTarget::Kind::Recordings: out["kind"] = "recordings"; break;
        case DeletionTarget::Kind::Generation:
            out["kind"] = "generation";
            out["generation"] = target.generation;
            break;
        case DeletionTarget::Kind::LocalArtifact:
            out["kind"] = "local_artifact";
            // The name is stored rather than the enum number, so the document does not depend on
            // the numeric value.
            out["artifact"] = scope_wire_name(target.artifact);
            break;
    }
    out["snapshot"] = snapshot_json(target.snapshot);
    return out;
}

Ordered receipt_json(const DeletionReceipt& receipt) {
    Ordered out = Ordered::object();
    out["publisher_pid"] = receipt.publisher_pid;
    // The instance bytes become plain numbers from 0 to 255 in an array, which read_receipt checks
    // one by one.
    Ordered instance = Ordered::array();
    for (std::uint8_t b : receipt.publisher_instance) instance.push_back(b);
    out["publisher_instance"] = std::move(instance);
    out["policy_enabled"] = receipt.policy_enabled;
    out["policy_fail_closed"] = receipt.policy_fail_closed;
    out["selected_snapshot"] = snapshot_json(receipt.selected_snapshot);
    Ordered targets = Ordered::array();
    for (const DeletionTarget& target : receipt.targets) targets.push_back(target_json(target));
    out["targets"] = std::move(targets);
    // An absent fence leaves the key out instead of writing null: the reader takes a missing key
    // as no fence but refuses null because it is not a string.
    if (receipt.legacy_fence) out["legacy_fence"] = *receipt.legacy_fence;
    return out;
}

std::string dump(const Ordered& value) {
    // Every string written here is valid UTF-8 (ids, wire names, and relative
    // paths that the snapshot walk checked); a failure would be a bug.
    auto text = support::dump_compact(value);
    // An empty string stands for failure. It cannot be mistaken for a document, since even an
    // empty object takes two characters, and the code that writes these files refuses it.
    return text ? std::move(*text) : std::string();
}

// ---------------------------------------------------------------------------
// Reading

template <class T>
using Read = std::expected<T, DocumentError>;

// The result converts to Read<T> for whatever T the calling reader returns, so a message can be
// returned directly.
std::unexpected<DocumentError> bad(std::string what) { return std::unexpected(std::move(what)); }

// The object must hold every required key and no key outside required and
// optional (repeated keys were refused by the parser).
Read<void> check_keys(const Json& j, std::string_view what, std::initializer_list<std::string_view> required,
                      std::initializer_list<std::string_view> optional = {}) {
    // Has to succeed before a reader indexes the object: on a const Json, operator[] with a
    // missing key is undefined behaviour rather than an error. Missing keys are reported before
    // unknown ones.
    if (!j.is_object()) return bad(std::string(what) + " is not an object");
    for (std::string_view key : required) {
        if (!j.contains(std::string(key))) return bad(std::string(what) + " lacks " + std::string(key));
    }
    // An unknown key is an error rather than ignored, so data that this code does not understand
    // is not silently dropped when a document is decoded and written again.
    for (const auto& [key, value] : j.items()) {
        bool known = false;
        for (std::string_view k : required) known = known || key == k;
        for (std::string_view k : optional) known = known || key == k;
        if (!known) return bad(std::string(what) + " has unknown key " + key);
    }
    return {};
}

Read<std::uint64_t> read_u64(const Json& j, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
    // The library keeps non-negative integers as unsigned, negative ones as signed and numbers
    // with a fraction or exponent as floating point, so -1 and 1.0 are both refused here. The
    // limit is inclusive: with a maximum of 255, 255 passes and 256 does not.
    if (!j.is_number_unsigned()) return bad("not a non-negative integer");
    const auto value = j.get<std::uint64_t>();
    if (value > max) return bad("integer out of range");
    return value;
}

Read<std::int64_t> read_i64(const Json& j) {
    // The unsigned case comes first because is_number_integer is true for it as well. Without the
    // range test 9223372036854775808, one past the signed maximum, would turn into a negative
    // number. Negative values such as -5 take the second branch.
    if (j.is_number_unsigned()) {
        const auto value = j.get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return bad("integer out of range");
        return static_cast<std::int64_t>(value);
    }
    if (j.is_number_integer()) return j.get<std::int64_t>();
    return bad("not an integer");
}

Read<bool> read_bool(const Json& j) {
    // The type is tested first because get throws on a value of another type, while errors here
    // travel as return values.
    if (!j.is_boolean()) return bad("not a boolean");
    return j.get<bool>();
}

Read<std::string> read_text(const Json& j) {
    if (!j.is_string()) return bad("not a string");
    return j.get<std::string>();
}

Read<FileIdentity> read_identity(const Json& j) {
    // The positions carry the meaning, so the length is fixed: device may be negative, inode may
    // not, and the third element is null or a pair.
    if (!j.is_array() || j.size() != 3) return bad("identity is not an array of three");
    FileIdentity out;
    auto device = read_i64(j[0]);
    if (!device) return std::unexpected(device.error());
    auto inode = read_u64(j[1]);
    if (!inode) return std::unexpected(inode.error());
    out.device = *device;
    out.inode = *inode;
    if (!j[2].is_null()) {
        if (!j[2].is_array() || j[2].size() != 2) return bad("creation time is not an array of two");
        auto seconds = read_u64(j[2][0]);
        if (!seconds) return std::unexpected(seconds.error());
        // The bound is what the 32-bit field can hold, so the cast below cannot cut the value off.
        auto nanos = read_u64(j[2][1], std::numeric_limits<std::uint32_t>::max());
        if (!nanos) return std::unexpected(nanos.error());
        out.created = CreationTime{*seconds, static_cast<std::uint32_t>(*nanos)};
    }
    return out;
}

Read<DeletionSnapshot> read_snapshot(const Json& j) {
    // Establishes the three keys that the lines below index without further tests. Whether the
    // fields agree with one another is not looked at here.
    if (auto ok = check_keys(j, "snapshot", {"identity", "directory", "entries"}); !ok)
        return std::unexpected(ok.error());
    DeletionSnapshot out;
    // A null identity leaves the field empty, which is how a snapshot without an identity comes
    // back from its written form.
    if (!j["identity"].is_null()) {
        auto identity = read_identity(j["identity"]);
        if (!identity) return std::unexpected(identity.error());
        out.identity = *identity;
    }
    auto directory = read_bool(j["directory"]);
    if (!directory) return std::unexpected(directory.error());
    out.directory = *directory;
    const Json& entries = j["entries"];
    if (!entries.is_array()) return bad("entries is not an array");
    out.entries.reserve(entries.size());
    for (const Json& e : entries) {
        if (auto ok = check_keys(e, "entry", {"relative", "identity", "directory"}); !ok)
            return std::unexpected(ok.error());
        DeletionEntry entry;
        // The relative path is taken over as text; no path rule is applied while decoding.
        auto relative = read_text(e["relative"]);
        if (!relative) return std::unexpected(relative.error());
        auto identity = read_identity(e["identity"]);
        if (!identity) return std::unexpected(identity.error());
        auto dir = read_bool(e["directory"]);
        if (!dir) return std::unexpected(dir.error());
        out.entries.push_back(DeletionEntry{std::move(*relative), *identity, *dir});
    }
    return out;
}

Read<DeletionTarget> read_target(const Json& j) {
    // The kind is needed before check_keys can run, because it decides which other keys are
    // allowed. That is why these two tests are made by hand first.
    if (!j.is_object() || !j.contains("kind")) return bad("target without kind");
    auto kind = read_text(j["kind"]);
    if (!kind) return std::unexpected(kind.error());
    DeletionTarget out;
    if (*kind == "database") {
        if (auto ok = check_keys(j, "target", {"kind", "part", "snapshot"}); !ok) return std::unexpected(ok.error());
        // The part is an index into the suffix list of database_part_path, so the largest allowed
        // value is the count less one. The bound also keeps the cast to eight bits from wrapping,
        // where 256 would become 0.
        auto part = read_u64(j["part"], kDatabasePartCount - 1);
        if (!part) return std::unexpected(part.error());
        out.kind = DeletionTarget::Kind::Database;
        out.part = static_cast<std::uint8_t>(*part);
    } else if (*kind == "recordings") {
        if (auto ok = check_keys(j, "target", {"kind", "snapshot"}); !ok) return std::unexpected(ok.error());
        out.kind = DeletionTarget::Kind::Recordings;
    } else if (*kind == "generation") {
        if (auto ok = check_keys(j, "target", {"kind", "generation", "snapshot"}); !ok)
            return std::unexpected(ok.error());
        // Kept as text at this stage. deletion_target_path parses it as an id before a path is
        // built from it.
        auto generation = read_text(j["generation"]);
        if (!generation) return std::unexpected(generation.error());
        out.kind = DeletionTarget::Kind::Generation;
        out.generation = std::move(*generation);
    } else if (*kind == "local_artifact") {
        if (auto ok = check_keys(j, "target", {"kind", "artifact", "snapshot"}); !ok)
            return std::unexpected(ok.error());
        auto artifact = read_text(j["artifact"]);
        if (!artifact) return std::unexpected(artifact.error());
        // Searches the wire names in order: "home_cache" stops at index 2, which is cast to the
        // scope with value 2. An index equal to the array size means that nothing matched, and
        // casting it would give a value outside the list.
        std::size_t index = 0;
        while (index < kScopeNames.size() && kScopeNames[index] != *artifact) ++index;
        if (index == kScopeNames.size()) return bad("unknown artifact " + *artifact);
        out.kind = DeletionTarget::Kind::LocalArtifact;
        out.artifact = static_cast<DeletionScope>(index);
    } else {
        return bad("unknown target kind " + *kind);
    }
    // Common to the accepted kinds; check_keys has already made sure in the chosen branch that the
    // key exists.
    auto snapshot = read_snapshot(j["snapshot"]);
    if (!snapshot) return std::unexpected(snapshot.error());
    out.snapshot = std::move(*snapshot);
    return out;
}

Read<DeletionReceipt> read_receipt(const Json& j) {
    // The last list holds the one key that may be missing; the others have to be there even when
    // their value is false or empty.
    if (auto ok = check_keys(j, "receipt",
                             {"publisher_pid", "publisher_instance", "policy_enabled", "policy_fail_closed",
                              "selected_snapshot", "targets"},
                             {"legacy_fence"});
        !ok) {
        return std::unexpected(ok.error());
    }
    DeletionReceipt out;
    auto pid = read_u64(j["publisher_pid"], std::numeric_limits<std::uint32_t>::max());
    if (!pid) return std::unexpected(pid.error());
    out.publisher_pid = static_cast<std::uint32_t>(*pid);
    const Json& instance = j["publisher_instance"];
    // The length is compared with the fixed array in the receipt, so the loop below can neither
    // leave bytes unset nor read past the JSON array.
    if (!instance.is_array() || instance.size() != out.publisher_instance.size())
        return bad("instance is not 16 bytes");
    for (std::size_t i = 0; i < out.publisher_instance.size(); ++i) {
        auto byte = read_u64(instance[i], 255);
        if (!byte) return std::unexpected(byte.error());
        out.publisher_instance[i] = static_cast<std::uint8_t>(*byte);
    }
    auto enabled = read_bool(j["policy_enabled"]);
    if (!enabled) return std::unexpected(enabled.error());
    auto fail_closed = read_bool(j["policy_fail_closed"]);
    if (!fail_closed) return std::unexpected(fail_closed.error());
    out.policy_enabled = *enabled;
    out.policy_fail_closed = *fail_closed;
    auto selected = read_snapshot(j["selected_snapshot"]);
    if (!selected) return std::unexpected(selected.error());
    out.selected_snapshot = std::move(*selected);
    const Json& targets = j["targets"];
    if (!targets.is_array()) return bad("targets is not an array");
    // Targets stay in document order. An empty list and repeated targets both decode; judging them
    // is left to the validation of the receipt.
    for (const Json& t : targets) {
        auto target = read_target(t);
        if (!target) return std::unexpected(target.error());
        out.targets.push_back(std::move(*target));
    }
    if (j.contains("legacy_fence")) {
        auto fence = read_text(j["legacy_fence"]);
        if (!fence) return std::unexpected(fence.error());
        out.legacy_fence = std::move(*fence);
    }
    return out;
}

Read<Json> parse(std::string_view text) {
    // Refusing repeated keys has to happen in the parser: once the tree is built a key appears in
    // it once, and check_keys could no longer tell. The depth limit bounds how far nested input
    // can go.
    auto parsed = support::parse_json(text, {support::DuplicateKeys::Refuse, support::kJsonMaxDepth});
    if (!parsed) return bad(parsed.error().to_string());
    return std::move(*parsed);
}

}  // namespace

// The index is not checked, so the value has to be one of the named scopes.
std::string_view scope_wire_name(DeletionScope scope) noexcept { return kScopeNames[static_cast<std::size_t>(scope)]; }

// The factories set the kind together with the field that goes with it and leave the other fields
// at their defaults. The part is not checked here; database_part_path refuses one that is out of
// range.
DeletionTarget DeletionTarget::database(std::uint8_t part, DeletionSnapshot snapshot) {
    DeletionTarget t;
    t.kind = Kind::Database;
    t.part = part;
    t.snapshot = std::move(snapshot);
    return t;
}

DeletionTarget DeletionTarget::recordings(DeletionSnapshot snapshot) {
    DeletionTarget t;
    t.kind = Kind::Recordings;
    t.snapshot = std::move(snapshot);
    return t;
}

// Takes the bare id text without the directory prefix, which deletion_target_path adds when it
// builds the path.
DeletionTarget DeletionTarget::generation_dir(std::string generation, DeletionSnapshot snapshot) {
    DeletionTarget t;
    t.kind = Kind::Generation;
    t.generation = std::move(generation);
    t.snapshot = std::move(snapshot);
    return t;
}

DeletionTarget DeletionTarget::local_artifact(DeletionScope artifact, DeletionSnapshot snapshot) {
    DeletionTarget t;
    t.kind = Kind::LocalArtifact;
    t.artifact = artifact;
    t.snapshot = std::move(snapshot);
    return t;
}

// A selector without a pending deletion has just the version and the generation. publish compares
// the decoded selector with the one it encoded, so a field left out here would make publication
// fail to confirm.
std::string encode_selector(const Selector& selector) {
    Ordered out = Ordered::object();
    out["version"] = selector.version;
    out["generation"] = hex_generation_id(selector.generation);
    if (selector.pending_deletion) out["pending_deletion"] = receipt_json(*selector.pending_deletion);
    return dump(out);
}

// The text has the same shape as the object under "pending_deletion" in a selector, and both are
// read by read_receipt.
std::string encode_receipt(const DeletionReceipt& receipt) { return dump(receipt_json(receipt)); }

std::string encode_retired(const RetiredPreparation& record) {
    Ordered out = Ordered::object();
    out["version"] = record.version;
    out["parent_identity"] = identity_json(record.parent_identity);
    out["target"] = target_json(record.target);
    return dump(out);
}

std::expected<Selector, DocumentError> decode_selector(std::string_view text) {
    auto j = parse(text);
    if (!j) return std::unexpected(j.error());
    if (auto ok = check_keys(*j, "selector", {"version", "generation"}, {"pending_deletion"}); !ok) {
        return std::unexpected(ok.error());
    }
    Selector out;
    // Any non-negative integer decodes; read_marker is the place that insists on version 1.
    auto version = read_u64((*j)["version"]);
    if (!version) return std::unexpected(version.error());
    out.version = *version;
    auto generation = read_text((*j)["generation"]);
    if (!generation) return std::unexpected(generation.error());
    // The id parser's own error is replaced by a message, because decoding reports its errors as
    // text.
    auto id = parse_generation_id(*generation);
    if (!id) return bad("generation is not an id");
    out.generation = *id;
    if (j->contains("pending_deletion")) {
        auto receipt = read_receipt((*j)["pending_deletion"]);
        if (!receipt) return std::unexpected(receipt.error());
        out.pending_deletion = std::move(*receipt);
    }
    return out;
}

std::expected<DeletionReceipt, DocumentError> decode_receipt(std::string_view text) {
    auto j = parse(text);
    if (!j) return std::unexpected(j.error());
    return read_receipt(*j);
}

std::expected<RetiredPreparation, DocumentError> decode_retired(std::string_view text) {
    auto j = parse(text);
    if (!j) return std::unexpected(j.error());
    if (auto ok = check_keys(*j, "retired record", {"version", "parent_identity", "target"}); !ok) {
        return std::unexpected(ok.error());
    }
    // The target may be of any kind here, although write_retired_record refuses to write one that
    // is not a generation.
    RetiredPreparation out;
    auto version = read_u64((*j)["version"]);
    if (!version) return std::unexpected(version.error());
    out.version = *version;
    auto parent = read_identity((*j)["parent_identity"]);
    if (!parent) return std::unexpected(parent.error());
    out.parent_identity = *parent;
    auto target = read_target((*j)["target"]);
    if (!target) return std::unexpected(target.error());
    out.target = std::move(*target);
    return out;
}

}  // namespace norvalis::store::storage_generation
