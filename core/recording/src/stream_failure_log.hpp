#pragma once

// The delivery failures the runtime remembers for diagnostics: at most 64
// records, oldest first, each with the hosted account id and scope
// fingerprint it belongs to. They live only in memory.
//
// Two records are the same failure when account id, scope fingerprint and
// public recording id are equal and so are stage, kind, status (presence and
// value), the retryable flag and the detail; attempt, capture state and
// metrics are not compared. Keeping the same failure again replaces the kept
// record in place with an occurrence count one higher (saturating), so the
// queue's length and order stay; a new failure is appended, evicting the
// oldest once 64 are kept.
//
// The log has its own mutex. A caller may take it while holding the runtime
// mutex, never the other way round.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery_failure.hpp"
#include "norvalis/network/record_stream_transport.hpp"
#include "norvalis/recording/records.hpp"

namespace norvalis::recording {

std::string_view stream_failure_detail_name(StreamFailureDetail detail) noexcept;

// The 403 family gives its reason (0 to 4) as RecordFeatureDisabled ...
// WorkspaceBoundaryDenied; not found, completed-stream and end-intent
// conflicts their own word; every other kind Unknown.
StreamFailureDetail stream_failure_detail_of(const network::record_stream::RecordStreamError& error) noexcept;

struct KeptStreamFailure {
    std::string hosted_account_id;
    std::string hosted_scope_fingerprint;
    StreamFailureRecord record;
};

inline constexpr std::size_t kKeptStreamFailures = 64;

class StreamFailureLog {
public:
    void keep(KeptStreamFailure failure);
    // The kept records, oldest first.
    std::vector<KeptStreamFailure> snapshot() const;

private:
    mutable std::mutex mutex_;
    std::deque<KeptStreamFailure> kept_;
};

}  // namespace norvalis::recording
