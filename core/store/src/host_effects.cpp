/*
 * Decodes stored capture documents and checks the host effects of one request against the plan
 * they should follow. The column decoders share one template that runs the durable-JSON check
 * before the strict reader. The effect reader walks rows and plan in step, decodes each effect and
 * any acknowledgement through those decoders, and stops at the first disagreement, so a caller
 * gets a full result or an error.
 */
#include "host_effects.hpp"

#include "ledger_common.hpp"
#include "ledger_primitives.hpp"
#include "row_readers.hpp"

namespace norvalis::store {

namespace {

using ledger_common::corrupt;

// T follows from the reader passed in. A failure of the durable-JSON check is returned unchanged,
// while a reader failure is wrapped as corrupt state under the given kind.
template <class T>
std::expected<T, StoreError> decode_column(std::string_view kind, std::string_view text,
                                           support::DecodeResult<T> (*read)(std::string_view)) {
    if (auto ok = check_durable_json(kind, text); !ok) return std::unexpected(std::move(ok.error()));
    auto value = read(text);
    if (!value) return std::unexpected(StoreError::corrupt_state(std::string(kind), std::move(value.error().message)));
    return std::move(*value);
}

}  // namespace

std::expected<host_contract::EngineEffect, StoreError> parse_host_effect(std::string_view text) {
    return decode_column("host effect", text, &host_contract::read_engine_effect);
}

std::expected<host_contract::HostEffectAck, StoreError> parse_host_effect_ack(std::string_view text) {
    return decode_column("host effect ack", text, &host_contract::read_host_effect_ack);
}

std::expected<host_contract::HostEvent, StoreError> parse_terminal_stop_event(std::string_view text) {
    return decode_column("terminal stop event", text, &host_contract::read_host_event);
}

std::expected<outbox::IntentId, StoreError> parse_commit_intent_id(std::string_view text) {
    auto id = outbox::IntentId::parse(text);
    if (!id) return std::unexpected(corrupt("atomic start commit", id.error().message()));
    return std::move(*id);
}

std::expected<DurableHostEffects, StoreError> read_durable_host_effects(
    sqlite3* db, std::string_view request_id, std::span<const host_contract::EngineEffect> plan,
    const HostEffectMessages& messages) {
    auto rows = read_durable_host_effect_rows(db, request_id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Equal sizes are what make plan[i] valid throughout the loop. With no rows and an empty plan
    // the result is three empty lists.
    if (rows->size() != plan.size()) return std::unexpected(corrupt(messages.context, messages.count_mismatch));

    DurableHostEffects out;
    for (std::size_t i = 0; i < rows->size(); ++i) {
        const HostEffectRow& row = (*rows)[i];
        // Ordinals count from 1 and the index from 0. Rows with ordinals 1 and 3 fail at index 1,
        // where 2 is expected.
        auto expected_ordinal = add_or_corrupt(i, 1, messages.context, messages.ordinal_exhausted);
        if (!expected_ordinal) return std::unexpected(std::move(expected_ordinal.error()));
        // The sign is tested before the cast, which would turn a negative ordinal into a huge
        // unsigned number.
        if (row.ordinal < 0 || static_cast<std::uint64_t>(row.ordinal) != *expected_ordinal) {
            return std::unexpected(corrupt(messages.context, messages.ordinal_gap));
        }
        auto effect = parse_host_effect(row.effect_json);
        if (!effect) return std::unexpected(std::move(effect.error()));
        if (effect->effect_id != row.effect_id || *effect != plan[i]) {
            return std::unexpected(corrupt(messages.context, messages.effect_mismatch));
        }
        if (row.ack_json) {
            auto ack = parse_host_effect_ack(*row.ack_json);
            if (!ack) return std::unexpected(std::move(ack.error()));
            if (auto ok = host_contract::check_ack_matches_effect(*ack, *effect); !ok) {
                return std::unexpected(StoreError::host_contract(std::move(ok.error())));
            }
            out.acks.emplace_back(std::move(*ack));
        } else {
            // The empty entry keeps acks at the same index as effects.
            out.acks.emplace_back(std::nullopt);
            // This has to be a copy, because the effect itself is moved into the result just
            // below.
            out.unacknowledged.push_back(*effect);
        }
        out.effects.push_back(std::move(*effect));
    }
    return out;
}

std::expected<DurableHostEffects, StoreError> read_planned_host_effects(
    sqlite3* db, std::string_view request_id, std::span<const host_contract::EngineEffect> plan) {
    return read_durable_host_effects(db, request_id, plan, kStartHostEffectMessages);
}

}  // namespace norvalis::store
