/*
 * Answers requests about held recordings by reading the delivery, parked and delivered maps and,
 * for counts and the calendar plan, the store. The handlers take the runtime mutex and then call
 * the helpers, which do not lock it themselves. Where the delivered map is needed, its own mutex
 * is taken second, inside the runtime mutex. The release check is the exception to waiting: it
 * gives up at once when the runtime is busy.
 */
#include "recording_queries.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "capture_requests.hpp"
#include "recovery.hpp"
#include "storage_exhaustion.hpp"

namespace norvalis::recording {

namespace {

using store::recording_stream::DeliveryPhase;

// Delivered recordings are listed only for the account they were delivered for.
bool listed_for(const RecordingStreamState& state, const std::optional<HostedIdentity>& account) {
    // A recording in any other phase is listed whoever is signed in, even when nobody is.
    if (state.delivery_phase != DeliveryPhase::Delivered) return true;
    if (!account) return false;
    // When the row has an account id, that id decides alone: a matching scope fingerprint does not
    // list it for a different account.
    if (state.hosted_account_id) return *state.hosted_account_id == account->account_id;
    return state.hosted_scope_fingerprint == account->scope_fingerprint;
}

}  // namespace

std::vector<RecordingStreamState> list_recordings(RecordingRuntime& runtime, const RuntimeCore& core) {
    std::vector<RecordingStreamState> list = all_recording_states(core);

    const auto account = current_hosted_identity(core);
    std::erase_if(list, [&](const RecordingStreamState& state) { return !listed_for(state, account); });

    // Built after the filter, so a delivered copy is added just for ids that are not in the list
    // yet; the copy from the held maps wins.
    RecordingSet listed = seeded_map<RecordingSet>();
    for (const auto& state : list) listed.insert(state.recording_id);
    {
        std::lock_guard lock(runtime.delivery.delivered_mutex);
        for (const auto& [id, state] : runtime.delivery.delivered) {
            if (!listed.contains(id) && listed_for(state, account)) list.push_back(state);
        }
    }

    // Ids break ties so the order does not depend on map iteration: times 20, 10, 10 with ids c,
    // b, a give c, a, b.
    std::ranges::stable_sort(list, [](const RecordingStreamState& a, const RecordingStreamState& b) {
        if (a.updated_at_ms != b.updated_at_ms) return a.updated_at_ms > b.updated_at_ms;
        return a.recording_id < b.recording_id;
    });
    return list;
}

bool has_volatile_pending_recordings(const RuntimeCore& core) {
    const auto volatile_pending = [&](const RecordingStreamState& state) {
        return !state.terminal_receipt_json && is_memory_only(core, state.recording_id);
    };
    return std::ranges::any_of(core.deliveries,
                               [&](const auto& entry) { return volatile_pending(entry.second.state); }) ||
           std::ranges::any_of(core.parked, [&](const auto& entry) { return volatile_pending(entry.second); });
}

std::expected<std::vector<RecordingStreamState>, RuntimeError> handle_recordings(RecordingRuntime& runtime) {
    std::lock_guard lock(runtime.runtime_mutex);
    return list_recordings(runtime, runtime.core);
}

std::expected<store::recording_stream::RecordingStreamCounts, RuntimeError> handle_recording_summary(
    RecordingRuntime& runtime) {
    std::lock_guard lock(runtime.runtime_mutex);
    if (runtime.core.store == nullptr) return std::unexpected(RuntimeError::unavailable());
    return counts_with_held_rows(runtime.core);
}

std::expected<std::string, RuntimeError> handle_calendar_reminder_plan(RecordingRuntime& runtime,
                                                                       std::string_view request_json) {
    std::lock_guard lock(runtime.runtime_mutex);
    auto& core = runtime.core;
    if (core.store == nullptr || !core.calendar_planner) return std::unexpected(RuntimeError::unavailable());
    // Captures the core by reference and uses its store, so it must not be kept beyond this call,
    // during which the runtime mutex is held.
    const CalendarPlanInStore in_store = [&core](std::int64_t now_ms, const store::CalendarAuthorityPlanner& planner) {
        return store::calendar_plan_with_authority(core.store->db(), now_ms, planner);
    };
    auto plan = core.calendar_planner(request_json, in_store);
    if (!plan) return std::unexpected(RuntimeError::store(std::move(plan.error())));
    return std::move(*plan);
}

std::expected<bool, RuntimeError> handle_recording_durability(RecordingRuntime& runtime,
                                                              std::string_view recording_id) {
    std::lock_guard lock(runtime.runtime_mutex);
    const auto& core = runtime.core;
    bool known = core.find_stream_state(recording_id) != nullptr;
    if (!known) {
        // Asked second, and locked just for this lookup, so a recording that has a stream state
        // never needs the delivered mutex.
        std::lock_guard delivered(runtime.delivery.delivered_mutex);
        known = runtime.delivery.delivered.contains(recording_id);
    }
    if (!known) return std::unexpected(RuntimeError::not_active());
    return !is_memory_only(core, recording_id);
}

bool handle_can_release_volatile_recordings(RecordingRuntime& runtime) {
    // A false answer from a busy runtime means "not known to be releasable"; a caller can ask
    // again later.
    std::unique_lock lock(runtime.runtime_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    return !has_volatile_pending_recordings(runtime.core);
}

}  // namespace norvalis::recording
