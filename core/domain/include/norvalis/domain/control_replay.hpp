#pragma once

// The control response replay cache: what makes companion requests
// idempotent. A companion that did not see an answer may send the same
// request again (same "id", same "meta", same content); the owner asks the
// cache before it executes any request that carries replay metadata and
// reports every answer back to it. A retransmission then gets the stored
// answer instead of running twice, a request still executing is not started
// again, and a request that reuses an id for other content, comes outside
// its time window or does not advance its client's sequence is refused.
//
// Budgets: at most 128 entries, 8388608 bytes of answers and reservations
// (each admission reserves 1048576 bytes, the largest answer, so its answer
// always fits), and 64 queues of (peer process, client id). Room is kept for
// one "recording.stop" and one "lifecycle.quitForUpdate": an ordinary request
// leaves 2 entries and 2 reservations free, a stop or an update 1 while the
// other kind has no entry. While an update is admitted every new request is
// refused; once an update is committed that lasts for the owner's life. A
// "recording.start" issued no later than a stop that completed within the
// last 5000 ms is refused (the stop fence).
//
// Entry life:
//   Reserved -> Completed                  complete, or block_update
//   Reserved -> Staged -> Delivered -> Completed    stage, deliver, settle(commit)
//                                  \-> Aborted      settle(no commit)
//            Staged -> Withdrawn -> Reserved        deliver(not delivered), same update again
//   Reserved -> (removed)                  release
// Withdrawn, Aborted and Completed entries expire 5000 ms after their
// request was issued and are swept out by `admit` (an entry expiring exactly
// now stays); a swept entry raises its queue's sequence high-water mark so
// its sequence stays used. Reserved, Staged and Delivered never expire.
//
// Every refusal leaves the cache as it was, except for the sweep and the
// removal of empty queues that `admit` performs before it decides. The cache
// reads no clock (the owner passes `now_millis`), has no lock, and is reached
// through its owner one operation at a time. Answers given to `complete`,
// `stage_update` and `block_update` must already have passed the session's
// answer check (the session's success and error builders apply it).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "norvalis/domain/companion_protocol.hpp"
#include "norvalis/domain/durable_lifecycle.hpp"
#include "norvalis/support/hash.hpp"

namespace norvalis::domain::recording_control_stream_replay {

using companion_control_v2_session::CompanionMethod;
using companion_control_v2_session::ReplayKind;

inline constexpr std::size_t kMaxEntries = 128;
inline constexpr std::uint64_t kMaxBytes = 8388608;
inline constexpr std::uint64_t kReservationBytes = 1048576;
inline constexpr std::size_t kMaxQueues = 64;
// How long after its issue time a request may arrive, and its answer be replayed.
inline constexpr std::uint64_t kWindowMillis = 5000;

// SHA-256 of the message's compact text (keys in ascending byte order); none
// when that text is longer than 1048576 bytes or cannot be written.
std::optional<support::Sha256Digest> request_fingerprint(const nlohmann::json& message);
// The same from that compact text, for a caller that has written it already.
std::optional<support::Sha256Digest> request_fingerprint_of_text(std::string_view compact_text);

// Identifies one admitted request.
struct ReplayKey {
    std::uint32_t peer_process_id = 0;   // the requesting connection's peer; 0 is refused
    std::string client_id;               // "meta"."clientId"; empty is refused
    std::string request_id;              // "id"; empty is refused
    std::uint64_t sequence = 0;          // "meta"."sequence"
    std::uint64_t issued_at_millis = 0;  // "meta"."issuedAtMillis"
    CompanionMethod method = CompanionMethod::GetState;
    std::optional<support::Sha256Digest> fingerprint;  // of the whole inbound message

    ReplayKind kind() const noexcept { return companion_control_v2_session::replay_kind(method); }
};

ReplayKey make_replay_key(std::uint32_t peer_process_id, std::string client_id, std::string request_id,
                          const nlohmann::json& message, std::uint64_t sequence, std::uint64_t issued_at_millis,
                          CompanionMethod method);
// The same key, from the message's fingerprint taken beforehand.
ReplayKey make_replay_key_from_fingerprint(std::uint32_t peer_process_id, std::string client_id, std::string request_id,
                                           std::optional<support::Sha256Digest> fingerprint, std::uint64_t sequence,
                                           std::uint64_t issued_at_millis, CompanionMethod method);

enum class ReplayEntryState : std::uint8_t { Reserved, Staged, Delivered, Withdrawn, Aborted, Completed };

enum class AdmitResult : std::uint8_t { Admitted, Cached, InFlight, Rejected };

struct Admission {
    AdmitResult result = AdmitResult::Rejected;
    nlohmann::json answer;  // the stored answer, for Cached
};

enum class DeliverResult : std::uint8_t { Delivered, Withdrawn, NotFound };
enum class SettleResult : std::uint8_t { Committed, Aborted, NotFound };

class ControlReplayCache {
public:
    // The admission of a request, in order: a key without peer, client or id,
    // a request more than 5000 ms from now, or one without a fingerprint is
    // refused; expired entries are swept; a new (peer, client) pair is refused
    // while 64 non-empty queues exist; an entry with the same id answers the
    // retransmission (another sequence, issue time, fingerprint or kind is
    // refused; Reserved, Staged and Delivered are in flight; Completed is
    // replayed; Aborted is refused; Withdrawn is admitted again unless work is
    // in flight or an update is); a new request is refused while an update is
    // in flight, when it is an update and work is in flight, when its queue
    // holds a withdrawn update, when its sequence does not pass the queue's
    // newest and high-water sequences, or when the entry or byte budget
    // (less the room kept) is spent; a new "recording.start" behind the stop
    // fence is admitted and released again, and refused.
    Admission admit(const ReplayKey& key, std::uint64_t now_millis);

    // Stores the final answer of an ordinary or stop request (its Reserved
    // entry becomes Completed). An answer to "recording.stop" with a "result"
    // moves the stop fence to the stop's issue time and `now_millis`, never
    // backwards; an error answer does not.
    bool complete(const ReplayKey& key, const nlohmann::json& answer, std::uint64_t now_millis);
    // The same, with the answer's compact text written already (it is what
    // the cache keeps).
    bool complete(const ReplayKey& key, const nlohmann::json& answer, std::string answer_text,
                  std::uint64_t now_millis);
    // The same for an answer known by its text alone, which never answers
    // "recording.stop" (the fence needs the answer's "result").
    bool complete_text(const ReplayKey& key, std::string answer_text);
    // An update answered with "result"."disposition" "accepted": held Staged,
    // not replayed (duplicates are in flight).
    bool stage_update(const ReplayKey& key, const nlohmann::json& answer);
    // An update answered with "result"."disposition" "blocked": Completed, and
    // the update is no longer in flight.
    bool block_update(const ReplayKey& key, const nlohmann::json& answer);
    // The Staged update's answer reached the client (Delivered) or not
    // (Withdrawn, holding a reservation again; the update is no longer in flight).
    DeliverResult deliver_update(const ReplayKey& key, bool delivered);
    // The Delivered update is committed (Completed; updates stay in flight for
    // good) or cancelled (Aborted; no longer in flight).
    SettleResult settle_update(const ReplayKey& key, bool commit);
    // Removes the matching Reserved entry; it does not raise the high-water mark.
    bool release(const ReplayKey& key);

    std::size_t total_entries() const noexcept { return total_entries_; }
    std::size_t stop_entries() const noexcept { return stop_entries_; }
    std::size_t update_entries() const noexcept { return update_entries_; }
    std::uint64_t staged_bytes() const noexcept { return staged_bytes_; }
    std::uint64_t reserved_bytes() const noexcept { return reserved_bytes_; }
    bool update_in_flight() const noexcept { return update_in_flight_; }
    std::size_t queue_count() const noexcept { return queues_.size(); }
    std::optional<std::uint64_t> last_stop_issued_at_millis() const noexcept { return last_stop_issued_at_; }
    std::optional<std::uint64_t> last_stop_finished_at_millis() const noexcept { return last_stop_finished_at_; }

private:
    struct Entry {
        ReplayEntryState state = ReplayEntryState::Reserved;
        std::string request_id;
        std::uint64_t sequence = 0;
        std::uint64_t issued_at_millis = 0;
        support::Sha256Digest fingerprint{};
        std::uint64_t expires_at_millis = 0;
        ReplayKind kind = ReplayKind::Ordinary;
        // Staged, Delivered, Completed: the answer's compact text. A replay
        // reads it back; holding the text rather than the value keeps an
        // entry one allocation to store and to free.
        std::string answer;
        std::uint64_t answer_size = 0;  // bytes of the answer's compact text
    };

    struct Queue {
        std::deque<Entry> entries;  // admission order, oldest first
        std::optional<std::uint64_t> sequence_high_water;
    };

    using QueueKey = std::pair<std::uint32_t, std::string>;

    void sweep(std::uint64_t now_millis);
    void sweep_queue(Queue& queue, std::uint64_t now_millis);
    void note_expiring(const ReplayKey& key, const Entry& entry);
    bool work_in_flight() const;
    Entry* find(const ReplayKey& key, ReplayEntryState state);
    void drop_answer(Entry& entry);
    void count_added(ReplayKind kind);
    void count_removed(ReplayKind kind);
    bool store_answer(const ReplayKey& key, std::optional<std::string> text, ReplayEntryState new_state);
    void check_invariants() const;

    std::map<QueueKey, Queue> queues_;
    // The queues holding an entry that can expire, by that entry's expiry, so
    // that a sweep visits only the queues whose time has come. An item may
    // outlive its entry (swept with an earlier item of its queue, or admitted
    // again after a withdrawal); visiting its queue then removes nothing.
    std::set<std::pair<std::uint64_t, QueueKey>> expiring_;
    std::size_t total_entries_ = 0;
    std::size_t stop_entries_ = 0;
    std::size_t update_entries_ = 0;
    std::uint64_t staged_bytes_ = 0;
    std::uint64_t reserved_bytes_ = 0;
    bool update_in_flight_ = false;
    std::optional<std::uint64_t> last_stop_issued_at_;
    std::optional<std::uint64_t> last_stop_finished_at_;
};

}  // namespace norvalis::domain::recording_control_stream_replay
