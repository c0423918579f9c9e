#include "norvalis/domain/control_replay.hpp"

#include <algorithm>
#include <cassert>

#include "norvalis/support/json.hpp"
#include "saturating_time.hpp"

namespace norvalis::domain::recording_control_stream_replay {

namespace {

using timing::distance;
using timing::saturating_add;

// The compact text, when it is a storable answer.
std::optional<std::string> answer_text(const nlohmann::json& answer) {
    auto text = support::dump_compact(answer);
    if (!text || text->size() > kReservationBytes) return std::nullopt;
    return std::move(*text);
}

bool has_disposition(const nlohmann::json& answer, std::string_view disposition) {
    if (!answer.is_object()) return false;
    const auto result = answer.find("result");
    if (result == answer.end() || !result->is_object()) return false;
    const auto found = result->find("disposition");
    return found != result->end() && found->is_string() && found->get_ref<const std::string&>() == disposition;
}

[[maybe_unused]] bool holds_answer(ReplayEntryState state) noexcept {
    return state == ReplayEntryState::Staged || state == ReplayEntryState::Delivered ||
           state == ReplayEntryState::Completed;
}

[[maybe_unused]] bool holds_reservation(ReplayEntryState state) noexcept {
    return state == ReplayEntryState::Reserved || state == ReplayEntryState::Withdrawn;
}

bool in_flight(ReplayEntryState state) noexcept {
    return state == ReplayEntryState::Reserved || state == ReplayEntryState::Staged ||
           state == ReplayEntryState::Delivered;
}

}  // namespace

std::optional<support::Sha256Digest> request_fingerprint(const nlohmann::json& message) {
    const auto text = support::dump_compact(message);
    if (!text) return std::nullopt;
    return request_fingerprint_of_text(*text);
}

std::optional<support::Sha256Digest> request_fingerprint_of_text(std::string_view compact_text) {
    if (compact_text.size() > kReservationBytes) return std::nullopt;
    return support::sha256(compact_text);
}

ReplayKey make_replay_key(std::uint32_t peer_process_id, std::string client_id, std::string request_id,
                          const nlohmann::json& message, std::uint64_t sequence, std::uint64_t issued_at_millis,
                          CompanionMethod method) {
    return make_replay_key_from_fingerprint(peer_process_id, std::move(client_id), std::move(request_id),
                                            request_fingerprint(message), sequence, issued_at_millis, method);
}

ReplayKey make_replay_key_from_fingerprint(std::uint32_t peer_process_id, std::string client_id, std::string request_id,
                                           std::optional<support::Sha256Digest> fingerprint, std::uint64_t sequence,
                                           std::uint64_t issued_at_millis, CompanionMethod method) {
    ReplayKey key;
    key.peer_process_id = peer_process_id;
    key.client_id = std::move(client_id);
    key.request_id = std::move(request_id);
    key.sequence = sequence;
    key.issued_at_millis = issued_at_millis;
    key.method = method;
    key.fingerprint = fingerprint;
    return key;
}

Admission ControlReplayCache::admit(const ReplayKey& key, std::uint64_t now_millis) {
    const Admission rejected{AdmitResult::Rejected, nullptr};
    if (key.peer_process_id == 0 || key.client_id.empty() || key.request_id.empty()) return rejected;
    if (distance(now_millis, key.issued_at_millis) > kWindowMillis) return rejected;
    if (!key.fingerprint) return rejected;

    sweep(now_millis);

    QueueKey queue_key{key.peer_process_id, key.client_id};
    if (!queues_.contains(queue_key) && queues_.size() >= kMaxQueues) {
        std::erase_if(queues_, [](const auto& item) { return item.second.entries.empty(); });
        if (queues_.size() >= kMaxQueues) return rejected;
    }

    const ReplayKind kind = key.kind();
    const bool work = kind == ReplayKind::Update && work_in_flight();

    auto queue_it = queues_.find(queue_key);
    if (queue_it != queues_.end()) {
        auto& entries = queue_it->second.entries;
        auto entry = std::find_if(entries.begin(), entries.end(),
                                  [&](const Entry& e) { return e.request_id == key.request_id; });
        if (entry != entries.end()) {
            // A retransmission.
            if (entry->sequence != key.sequence || entry->issued_at_millis != key.issued_at_millis ||
                entry->fingerprint != *key.fingerprint || entry->kind != kind) {
                return rejected;
            }
            switch (entry->state) {
                case ReplayEntryState::Reserved:
                case ReplayEntryState::Staged:
                case ReplayEntryState::Delivered: return {AdmitResult::InFlight, nullptr};
                case ReplayEntryState::Completed: return {AdmitResult::Cached, nlohmann::json::parse(entry->answer)};
                case ReplayEntryState::Aborted: return rejected;
                case ReplayEntryState::Withdrawn:
                    if (work || update_in_flight_) return rejected;
                    entry->state = ReplayEntryState::Reserved;  // its reservation is still counted
                    update_in_flight_ = true;
                    check_invariants();
                    return {AdmitResult::Admitted, nullptr};
            }
        }
    }

    // A new request.
    if (update_in_flight_) return rejected;
    if (kind == ReplayKind::Update && work) return rejected;
    if (queue_it != queues_.end()) {
        const Queue& queue = queue_it->second;
        if (std::any_of(queue.entries.begin(), queue.entries.end(),
                        [](const Entry& e) { return e.state == ReplayEntryState::Withdrawn; })) {
            return rejected;
        }
        if (!queue.entries.empty() && key.sequence <= queue.entries.back().sequence) return rejected;
        if (queue.sequence_high_water && key.sequence <= *queue.sequence_high_water) return rejected;
    }
    std::uint64_t room = 2;
    if (kind == ReplayKind::Stop) room = update_entries_ == 0 ? 1 : 0;
    if (kind == ReplayKind::Update) room = stop_entries_ == 0 ? 1 : 0;
    if (total_entries_ >= kMaxEntries - room) return rejected;
    const std::uint64_t held = saturating_add(saturating_add(staged_bytes_, reserved_bytes_), kReservationBytes);
    if (held > kMaxBytes - room * kReservationBytes) return rejected;

    const bool created = queue_it == queues_.end();
    if (created) queue_it = queues_.emplace(queue_key, Queue{}).first;
    Entry entry;
    entry.state = ReplayEntryState::Reserved;
    entry.request_id = key.request_id;
    entry.sequence = key.sequence;
    entry.issued_at_millis = key.issued_at_millis;
    entry.fingerprint = *key.fingerprint;
    entry.expires_at_millis = saturating_add(key.issued_at_millis, kWindowMillis);
    entry.kind = kind;
    queue_it->second.entries.push_back(std::move(entry));
    count_added(kind);
    reserved_bytes_ += kReservationBytes;
    if (kind == ReplayKind::Update) update_in_flight_ = true;

    // A start issued before a stop that has just finished belongs to the
    // recording that stop ended: it must not start a new one.
    if (key.method == CompanionMethod::StartRecording && last_stop_issued_at_ && last_stop_finished_at_ &&
        key.issued_at_millis <= *last_stop_issued_at_ &&
        distance(*last_stop_finished_at_, now_millis) <= kWindowMillis) {
        release(key);
        if (created && queue_it->second.entries.empty()) queues_.erase(queue_it);
        return rejected;
    }
    check_invariants();
    return {AdmitResult::Admitted, nullptr};
}

bool ControlReplayCache::complete(const ReplayKey& key, const nlohmann::json& answer, std::uint64_t now_millis) {
    if (key.kind() == ReplayKind::Update) return false;
    return complete(key, answer, answer_text(answer).value_or(std::string()), now_millis);
}

bool ControlReplayCache::complete(const ReplayKey& key, const nlohmann::json& answer, std::string text,
                                  std::uint64_t now_millis) {
    assert(text.empty() || support::dump_compact(answer) == text);
    if (key.kind() == ReplayKind::Update) return false;
    std::optional<std::string> stored;
    if (!text.empty() && text.size() <= kReservationBytes) stored = std::move(text);
    if (!store_answer(key, std::move(stored), ReplayEntryState::Completed)) return false;
    if (key.method == CompanionMethod::StopRecording && answer.is_object() && answer.contains("result")) {
        last_stop_issued_at_ = std::max(last_stop_issued_at_.value_or(key.issued_at_millis), key.issued_at_millis);
        last_stop_finished_at_ = std::max(last_stop_finished_at_.value_or(now_millis), now_millis);
    }
    return true;
}

bool ControlReplayCache::complete_text(const ReplayKey& key, std::string text) {
    assert(key.method != CompanionMethod::StopRecording && !text.empty());
    if (key.kind() == ReplayKind::Update || key.method == CompanionMethod::StopRecording) return false;
    std::optional<std::string> stored;
    if (text.size() <= kReservationBytes) stored = std::move(text);
    return store_answer(key, std::move(stored), ReplayEntryState::Completed);
}

bool ControlReplayCache::stage_update(const ReplayKey& key, const nlohmann::json& answer) {
    if (key.kind() != ReplayKind::Update || !has_disposition(answer, "accepted")) return false;
    return store_answer(key, answer_text(answer), ReplayEntryState::Staged);
}

bool ControlReplayCache::block_update(const ReplayKey& key, const nlohmann::json& answer) {
    if (key.kind() != ReplayKind::Update || !has_disposition(answer, "blocked")) return false;
    if (!store_answer(key, answer_text(answer), ReplayEntryState::Completed)) return false;
    update_in_flight_ = false;
    check_invariants();
    return true;
}

DeliverResult ControlReplayCache::deliver_update(const ReplayKey& key, bool delivered) {
    Entry* entry = find(key, ReplayEntryState::Staged);
    if (!entry) return DeliverResult::NotFound;
    if (delivered) {
        entry->state = ReplayEntryState::Delivered;
        check_invariants();
        return DeliverResult::Delivered;
    }
    entry->state = ReplayEntryState::Withdrawn;
    note_expiring(key, *entry);
    drop_answer(*entry);
    reserved_bytes_ += kReservationBytes;
    update_in_flight_ = false;
    check_invariants();
    return DeliverResult::Withdrawn;
}

SettleResult ControlReplayCache::settle_update(const ReplayKey& key, bool commit) {
    Entry* entry = find(key, ReplayEntryState::Delivered);
    if (!entry) return SettleResult::NotFound;
    if (commit) {
        // The hand-off is under way: nothing new is admitted for the rest of the owner's life.
        entry->state = ReplayEntryState::Completed;
        note_expiring(key, *entry);
        check_invariants();
        return SettleResult::Committed;
    }
    entry->state = ReplayEntryState::Aborted;
    note_expiring(key, *entry);
    drop_answer(*entry);
    update_in_flight_ = false;
    check_invariants();
    return SettleResult::Aborted;
}

bool ControlReplayCache::release(const ReplayKey& key) {
    const auto queue_it = queues_.find(QueueKey{key.peer_process_id, key.client_id});
    if (queue_it == queues_.end() || !key.fingerprint) return false;
    auto& entries = queue_it->second.entries;
    const auto entry = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
        return e.state == ReplayEntryState::Reserved && e.request_id == key.request_id && e.sequence == key.sequence &&
               e.issued_at_millis == key.issued_at_millis && e.fingerprint == *key.fingerprint && e.kind == key.kind();
    });
    if (entry == entries.end()) return false;
    const ReplayKind kind = entry->kind;
    entries.erase(entry);
    count_removed(kind);
    reserved_bytes_ -= kReservationBytes;
    if (kind == ReplayKind::Update) update_in_flight_ = false;
    check_invariants();
    return true;
}

void ControlReplayCache::sweep(std::uint64_t now_millis) {
    while (!expiring_.empty() && expiring_.begin()->first < now_millis) {
        const auto item = expiring_.extract(expiring_.begin());
        const auto queue_it = queues_.find(item.value().second);
        if (queue_it != queues_.end()) sweep_queue(queue_it->second, now_millis);
    }
    check_invariants();
}

void ControlReplayCache::sweep_queue(Queue& queue, std::uint64_t now_millis) {
    const auto expired = [&](const Entry& e) {
        return (e.state == ReplayEntryState::Withdrawn || e.state == ReplayEntryState::Aborted ||
                e.state == ReplayEntryState::Completed) &&
               e.expires_at_millis < now_millis;
    };
    const auto removed = [&](const Entry& e) {
        count_removed(e.kind);
        if (e.state == ReplayEntryState::Completed) staged_bytes_ -= e.answer_size;
        if (e.state == ReplayEntryState::Withdrawn) reserved_bytes_ -= kReservationBytes;
        queue.sequence_high_water = std::max(queue.sequence_high_water.value_or(e.sequence), e.sequence);
    };
    // The oldest entries are the ones that expire first as a rule: they leave
    // from the front, and the entries behind them stay where they are
    // instead of each moving up one place.
    while (!queue.entries.empty() && expired(queue.entries.front())) {
        removed(queue.entries.front());
        queue.entries.pop_front();
    }
    std::erase_if(queue.entries, [&](const Entry& e) {
        if (!expired(e)) return false;
        removed(e);
        return true;
    });
}

// Every entry enters Withdrawn, Aborted or Completed through here.
void ControlReplayCache::note_expiring(const ReplayKey& key, const Entry& entry) {
    expiring_.emplace(entry.expires_at_millis, QueueKey{key.peer_process_id, key.client_id});
}

bool ControlReplayCache::work_in_flight() const {
    for (const auto& [queue_key, queue] : queues_) {
        for (const Entry& e : queue.entries) {
            if (in_flight(e.state)) return true;
        }
    }
    return false;
}

ControlReplayCache::Entry* ControlReplayCache::find(const ReplayKey& key, ReplayEntryState state) {
    if (!key.fingerprint) return nullptr;
    const auto queue_it = queues_.find(QueueKey{key.peer_process_id, key.client_id});
    if (queue_it == queues_.end()) return nullptr;
    for (Entry& e : queue_it->second.entries) {
        if (e.state == state && e.request_id == key.request_id && e.sequence == key.sequence &&
            e.issued_at_millis == key.issued_at_millis && e.fingerprint == *key.fingerprint && e.kind == key.kind()) {
            return &e;
        }
    }
    return nullptr;
}

void ControlReplayCache::drop_answer(Entry& entry) {
    staged_bytes_ -= entry.answer_size;
    entry.answer = std::string();
    entry.answer_size = 0;
}

void ControlReplayCache::count_added(ReplayKind kind) {
    ++total_entries_;
    if (kind == ReplayKind::Stop) ++stop_entries_;
    if (kind == ReplayKind::Update) ++update_entries_;
}

void ControlReplayCache::count_removed(ReplayKind kind) {
    --total_entries_;
    if (kind == ReplayKind::Stop) --stop_entries_;
    if (kind == ReplayKind::Update) --update_entries_;
}

bool ControlReplayCache::store_answer(const ReplayKey& key, std::optional<std::string> text,
                                      ReplayEntryState new_state) {
    if (!text) return false;
    Entry* entry = find(key, ReplayEntryState::Reserved);
    if (!entry) return false;
    entry->state = new_state;
    if (new_state == ReplayEntryState::Completed) note_expiring(key, *entry);
    const std::uint64_t size = text->size();
    entry->answer = std::move(*text);
    entry->answer_size = size;
    reserved_bytes_ -= kReservationBytes;
    staged_bytes_ += size;
    check_invariants();
    return true;
}

void ControlReplayCache::check_invariants() const {
#ifndef NDEBUG
    std::size_t total = 0;
    std::size_t stops = 0;
    std::size_t updates = 0;
    std::uint64_t staged = 0;
    std::uint64_t reserved = 0;
    for (const auto& [queue_key, queue] : queues_) {
        for (const Entry& e : queue.entries) {
            ++total;
            stops += e.kind == ReplayKind::Stop ? 1 : 0;
            updates += e.kind == ReplayKind::Update ? 1 : 0;
            if (holds_answer(e.state)) staged += e.answer_size;
            if (holds_reservation(e.state)) reserved += kReservationBytes;
        }
    }
    assert(queues_.size() <= kMaxQueues);
    assert(total == total_entries_ && total <= kMaxEntries);
    assert(stops == stop_entries_ && updates == update_entries_);
    assert(staged == staged_bytes_ && reserved == reserved_bytes_);
    assert(staged + reserved <= kMaxBytes);
#endif
}

}  // namespace norvalis::domain::recording_control_stream_replay
