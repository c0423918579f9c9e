/*
 * Moves a gate between unmanaged, closed and ready, and counts epochs and projection revisions so
 * that stale callers can be recognised. A refresh starts only from an expectation matching both
 * counters, and its token must be handed back to finish it.
 */
#include "managed_projection_gate.hpp"

#include <utility>

namespace norvalis::app::core_bridge {

std::uint64_t ManagedProjectionGate::epoch() const noexcept {
    if (const auto* closed = std::get_if<Gate::closed>(&gate_.value)) return closed->epoch;
    if (const auto* open = ready()) return open->epoch;
    return 0;
}

// At revision 4 in namespace "a" this gives "a.4".
std::string ManagedProjectionGate::projectionMarker(const std::string& projectionNamespace) const {
    return projectionNamespace + "." + std::to_string(projectionRevision_);
}

auto ManagedProjectionGate::boundFence() const -> Fence { return !isUnmanaged() && epoch() != 0 ? fence_ : nullptr; }

bool ManagedProjectionGate::bind(Fence fence) {
    if (!fence_) fence_ = std::move(fence);
    if (!isUnmanaged()) return false;
    gate_ = Gate{Gate::closed{1}};
    projectionRevision_ = 1;
    return true;
}

void ManagedProjectionGate::close() {
    // The old epoch is read before the gate is replaced: ready at 4 becomes closed at 5, and an
    // unmanaged gate, whose epoch is 0, becomes closed at 1.
    gate_ = Gate{Gate::closed{epoch() + 1}};
    ++projectionRevision_;
}

void ManagedProjectionGate::open(Gate::ready ready) {
    gate_ = Gate{std::move(ready)};
    ++projectionRevision_;
}

std::optional<std::uint64_t> ManagedProjectionGate::beginRefresh(const std::optional<CompositeEpoch>& expected,
                                                                 bool revalidating) {
    if (refreshOwner_ || revalidating || !expected || expected->rawValue != epoch() || !ready() ||
        expected->projectionRevision != projectionRevision_) {
        return std::nullopt;
    }
    refreshOwner_ = ++refreshGeneration_;
    return refreshOwner_;
}

void ManagedProjectionGate::completeRefresh(std::uint64_t token) {
    // A late token is ignored: if owner 1 was dropped and 2 has begun, completing 1 leaves 2 in
    // place.
    if (refreshOwner_ == token) refreshOwner_.reset();
}

}  // namespace norvalis::app::core_bridge
