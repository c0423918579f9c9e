#pragma once

// The durable host effects of the atomic capture Starts: each engine effect
// the engine asked of the host, in plan order, with the host's
// acknowledgement once given; and the decoders of the capture documents that
// the atomic commit ledgers keep in their columns.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host_contract.hpp"
#include "norvalis/outbox/rules.hpp"
#include "norvalis/store/error.hpp"

struct sqlite3;

namespace norvalis::store {

// The texts with which one caller reports damaged host effects.
struct HostEffectMessages {
    std::string_view context;
    std::string_view count_mismatch;
    std::string_view ordinal_exhausted;
    std::string_view ordinal_gap;
    std::string_view effect_mismatch;
};

inline constexpr HostEffectMessages kStartHostEffectMessages{
    "host effect",
    "durable effect count mismatches request plan",
    "ordinal exhausted",
    "durable effect ordinal is not contiguous",
    "durable effect mismatches request plan",
};

inline constexpr HostEffectMessages kStopHostEffectMessages{
    "atomic stop commit",
    "durable Start effect count mismatches canonical Start plan",
    "Start ordinal exhausted",
    "durable Start effect ordinal is not contiguous",
    "durable Start effect mismatches canonical Start plan",
};

struct DurableHostEffects {
    std::vector<host_contract::EngineEffect> effects;               // ordinal order
    std::vector<std::optional<host_contract::HostEffectAck>> acks;  // one per effect
    std::vector<host_contract::EngineEffect> unacknowledged;        // ordinal order
};

// Reads at most three host effects of `request_id` in ordinal order and
// checks them against `plan`: the count, ordinals 1, 2, 3 without gaps, each
// effect equal to the planned one (and to its effect_id column), each
// acknowledgement naming its effect's id and target (HostContract otherwise).
std::expected<DurableHostEffects, StoreError> read_durable_host_effects(
    sqlite3* db, std::string_view request_id, std::span<const host_contract::EngineEffect> plan,
    const HostEffectMessages& messages);
// The same with the Start-side texts.
std::expected<DurableHostEffects, StoreError> read_planned_host_effects(
    sqlite3* db, std::string_view request_id, std::span<const host_contract::EngineEffect> plan);

// Column decoders: the durable-JSON check under their kind ("host effect",
// "host effect ack", "terminal stop event"), then the strict read; a read
// failure is CorruptState with that kind and the reader's message.
std::expected<host_contract::EngineEffect, StoreError> parse_host_effect(std::string_view text);
std::expected<host_contract::HostEffectAck, StoreError> parse_host_effect_ack(std::string_view text);
std::expected<host_contract::HostEvent, StoreError> parse_terminal_stop_event(std::string_view text);

// The intent_id column of an atomic commit row (no size check); a text that
// is not an intent id is CorruptState { "atomic start commit", its message }.
std::expected<outbox::IntentId, StoreError> parse_commit_intent_id(std::string_view text);

}  // namespace norvalis::store
