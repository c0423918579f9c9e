#pragma once

// Access to account-scoped detail and its lease: granted while the managed
// scope is valid, held until a deadline on the uptime clock, released or
// revoked. Every grant, revocation and gate transition moves the detail
// revision, so a detail marker ("<namespace>.d.<detailRevision>") handed out
// before no longer matches. The scope's one mutex guards it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "norvalis/app/core_bridge/prewarmed_auth_scope.hpp"

namespace norvalis::app::core_bridge {

class DetailAccessLease {
public:
    using State = VelmoraNorvalisPrewarmedAuthScope::DetailAccessState;

    explicit DetailAccessLease(std::function<std::uint64_t()> uptimeNanoseconds);

    bool available() const noexcept { return available_; }
    // `scopeValid`: the managed ready scope is valid now.
    State state(bool scopeValid, const std::string& projectionNamespace) const;

    void restartRevisions() noexcept { revision_ = 1; }
    void bumpRevision() noexcept { ++revision_; }
    // A ready projection opens detail access (with no lease deadline change).
    void open() noexcept { available_ = true; }
    void grant();
    void revoke();
    // Revokes access whose lease deadline has passed.
    void expire();
    // Holds the lease while `current` is still what the caller saw.
    bool hold(const State& current, bool expectedAvailable, const std::string& expectedMarker,
              std::optional<std::uint64_t> deadlineNanoseconds);
    bool release(std::uint64_t deadlineNanoseconds);
    // Closes access and forgets the lease, leaving the revision.
    void clear() noexcept;

private:
    const std::function<std::uint64_t()> uptimeNanoseconds_;
    std::uint64_t revision_ = 0;
    bool available_ = false;
    std::optional<std::uint64_t> deadlineNanoseconds_;
};

}  // namespace norvalis::app::core_bridge
