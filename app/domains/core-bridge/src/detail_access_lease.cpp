/*
 * Keeps an availability flag, a revision and an optional deadline, and checks callers'
 * expectations against them. Nothing here runs on a timer: a deadline takes effect only when
 * expire() is called.
 */
#include "detail_access_lease.hpp"

#include <utility>

namespace norvalis::app::core_bridge {

DetailAccessLease::DetailAccessLease(std::function<std::uint64_t()> uptimeNanoseconds)
    : uptimeNanoseconds_(std::move(uptimeNanoseconds)) {}

// At revision 3 in namespace "a" the marker is "a.d.3". An invalid scope hides access without
// changing the stored flag.
auto DetailAccessLease::state(bool scopeValid, const std::string& projectionNamespace) const -> State {
    return {available_ && scopeValid, projectionNamespace + ".d." + std::to_string(revision_)};
}

void DetailAccessLease::grant() {
    ++revision_;
    available_ = true;
    deadlineNanoseconds_.reset();
}

void DetailAccessLease::revoke() {
    ++revision_;
    available_ = false;
    deadlineNanoseconds_.reset();
}

void DetailAccessLease::expire() {
    // The deadline instant itself counts as passed: with a deadline of 500, access survives at 499
    // and is revoked at 500.
    if (available_ && deadlineNanoseconds_ && uptimeNanoseconds_() >= *deadlineNanoseconds_) revoke();
}

bool DetailAccessLease::hold(const State& current, bool expectedAvailable, const std::string& expectedMarker,
                             std::optional<std::uint64_t> deadlineNanoseconds) {
    if (!available_ || current.available != expectedAvailable || current.detailMarker != expectedMarker) return false;
    // Holding without a deadline removes an earlier one, so expire() then leaves access open.
    if (!deadlineNanoseconds) {
        deadlineNanoseconds_.reset();
        return true;
    }
    if (uptimeNanoseconds_() >= *deadlineNanoseconds) return false;
    deadlineNanoseconds_ = deadlineNanoseconds;
    return true;
}

bool DetailAccessLease::release(std::uint64_t deadlineNanoseconds) {
    // An empty deadline equals no number, so release fails unless exactly this deadline is held.
    if (!available_ || deadlineNanoseconds_ != deadlineNanoseconds) return false;
    revoke();
    return true;
}

void DetailAccessLease::clear() noexcept {
    deadlineNanoseconds_.reset();
    available_ = false;
}

}  // namespace norvalis::app::core_bridge
