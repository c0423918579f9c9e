#pragma once

// The prewarmed auth scope's managed gate and its epochs: legacyUnmanaged
// (nothing gated) until a widget publication fence is bound or the epoch is
// advanced, then closed(epoch) or ready(epoch, scope, generations). The
// projection revision moves with every transition, so a projection marker
// ("<namespace>.<projectionRevision>") handed out before no longer matches.
// One managed projection refresh has an owner at a time. The scope's one
// mutex guards it.

#include <cstdint>
#include <optional>
#include <string>

#include "norvalis/app/core_bridge/prewarmed_auth_scope.hpp"

namespace norvalis::app::core_bridge {

class ManagedProjectionGate {
public:
    using Gate = VelmoraNorvalisPrewarmedAuthScope::ManagedGate;
    using Fence = VelmoraNorvalisPrewarmedAuthScope::Fence;
    using CompositeEpoch = VelmoraNorvalisCompositeAuthorityEpoch;

    const Gate& gate() const noexcept { return gate_; }
    bool isUnmanaged() const noexcept { return std::holds_alternative<Gate::legacyUnmanaged>(gate_.value); }
    bool isClosed() const noexcept { return std::holds_alternative<Gate::closed>(gate_.value); }
    const Gate::ready* ready() const noexcept { return std::get_if<Gate::ready>(&gate_.value); }
    std::uint64_t epoch() const noexcept;
    std::uint64_t projectionRevision() const noexcept { return projectionRevision_; }
    std::string projectionMarker(const std::string& projectionNamespace) const;
    // The fence to advance around a change: only once the gate is managed.
    Fence boundFence() const;
    const std::optional<std::uint64_t>& refreshOwner() const noexcept { return refreshOwner_; }

    // Keeps the first fence; an unmanaged gate becomes closed(1) at
    // projection revision 1 (true then).
    bool bind(Fence fence);
    // Closed one epoch on.
    void close();
    void open(Gate::ready ready);
    // A refresh of the ready projection under `expected`, unless one is
    // owned already or a revalidation runs.
    std::optional<std::uint64_t> beginRefresh(const std::optional<CompositeEpoch>& expected, bool revalidating);
    void completeRefresh(std::uint64_t token);
    void dropRefreshOwner() noexcept { refreshOwner_.reset(); }

private:
    Gate gate_{Gate::legacyUnmanaged{}};
    std::uint64_t refreshGeneration_ = 0;
    std::optional<std::uint64_t> refreshOwner_;
    std::uint64_t projectionRevision_ = 0;
    Fence fence_;
};

}  // namespace norvalis::app::core_bridge
