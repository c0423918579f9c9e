#include "norvalis/app/accounts/hosted_account_authority.hpp"

#include <algorithm>
#include <cassert>

namespace norvalis::app::accounts {

// ---------------------------------------------------------------------------
// HostedAccountTransition

bool HostedAccountTransition::isAccountChange() const noexcept {
    return std::holds_alternative<changed>(value) || std::holds_alternative<signedOut>(value);
}

std::optional<HostedAccountEpoch> HostedAccountTransition::resultingEpoch() const {
    if (const auto* e = std::get_if<established>(&value)) return e->epoch;
    if (const auto* u = std::get_if<unchanged>(&value)) return u->epoch;
    if (const auto* c = std::get_if<changed>(&value)) return c->current;
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// HostedAccountState

bool HostedAccountState::isActive() const {
    std::lock_guard guard(lock_);
    return active_;
}

void HostedAccountState::invalidate() {
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard guard(lock_);
        if (!active_) return;
        active_ = false;
        handlers.swap(invalidationHandlers_);
    }
    for (const auto& handler : handlers) handler();
}

bool HostedAccountState::attach(std::function<void()> handler) {
    std::lock_guard guard(lock_);
    if (!active_) return false;
    invalidationHandlers_.push_back(std::move(handler));
    return true;
}

// ---------------------------------------------------------------------------
// HostedAccountAuthority

namespace {

// One registered handler bound to the epoch of one state.
std::function<void()> boundTo(const std::shared_ptr<const HostedAccountAuthority::InvalidationHandler>& handler,
                              const HostedAccountEpoch& epoch) {
    return [handler, epoch] { (*handler)(epoch); };
}

}  // namespace

std::shared_ptr<HostedAccountState> HostedAccountAuthority::currentState() {
    std::lock_guard guard(lock_);
    return currentState_;
}

std::optional<HostedAccountEpoch> HostedAccountAuthority::currentEpoch() {
    std::lock_guard guard(lock_);
    if (!currentState_) return std::nullopt;
    return currentState_->epoch();
}

std::uint64_t HostedAccountAuthority::currentGeneration() {
    std::lock_guard guard(lock_);
    return generation_;
}

std::optional<HostedAccountTransition> HostedAccountAuthority::transitionFromRevoked(
    const HostedAccountEpoch& revoked) {
    std::lock_guard guard(lock_);
    if (revoked.generation >= generation_) return std::nullopt;
    if (currentState_)
        return HostedAccountTransition{HostedAccountTransition::changed{revoked, currentState_->epoch()}};
    return HostedAccountTransition{HostedAccountTransition::signedOut{revoked, generation_}};
}

std::shared_ptr<HostedAccountState> HostedAccountAuthority::makeStateLocked(HostedAccountEpoch epoch) {
    auto state = std::make_shared<HostedAccountState>(std::move(epoch));
    for (const auto& handler : handlers_) state->attach(boundTo(handler, state->epoch()));
    return state;
}

HostedAccountTransition HostedAccountAuthority::observeSignedIn(const HostedAccountIdentity& identity,
                                                                std::uint64_t generation) {
    std::lock_guard guard(lock_);
    if (currentState_ && currentState_->epoch().identity == identity &&
        currentState_->epoch().generation == generation) {
        return HostedAccountTransition{HostedAccountTransition::unchanged{currentState_->epoch()}};
    }
    // The credential service drops lower generations and the core never
    // reports two accounts under one generation; should it, the observation
    // still wins and the generation never goes back.
    generation_ = std::max(generation_, generation);
    auto next = makeStateLocked(HostedAccountEpoch{generation, identity});
    auto previous = std::exchange(currentState_, next);
    assert(next->epoch().generation <= generation_);
    if (!previous) return HostedAccountTransition{HostedAccountTransition::established{next->epoch()}};
    previous->invalidate();
    return HostedAccountTransition{HostedAccountTransition::changed{previous->epoch(), next->epoch()}};
}

std::optional<HostedAccountTransition> HostedAccountAuthority::observeSignedOut(std::uint64_t generation) {
    std::lock_guard guard(lock_);
    if (!currentState_) return std::nullopt;
    generation_ = std::max(generation_, generation);
    auto previous = std::exchange(currentState_, nullptr);
    previous->invalidate();
    // The authority's generation, so that the transition stays current until
    // the next one even when the sign-out came at an older generation.
    return HostedAccountTransition{HostedAccountTransition::signedOut{previous->epoch(), generation_}};
}

void HostedAccountAuthority::invalidateCurrentState() {
    std::lock_guard guard(lock_);
    if (auto previous = std::exchange(currentState_, nullptr)) previous->invalidate();
}

void HostedAccountAuthority::addInvalidationHandler(InvalidationHandler handler) {
    std::lock_guard guard(lock_);
    auto shared = std::make_shared<const InvalidationHandler>(std::move(handler));
    handlers_.push_back(shared);
    if (!currentState_) return;
    // A state ended from outside the authority is still current until the
    // next observation: its handlers have run, so this one runs now.
    if (!currentState_->attach(boundTo(shared, currentState_->epoch()))) (*shared)(currentState_->epoch());
}

bool HostedAccountAuthority::isCurrent(const HostedAccountTransition& transition) {
    std::lock_guard guard(lock_);
    if (const auto* out = std::get_if<HostedAccountTransition::signedOut>(&transition.value)) {
        return !currentState_ && generation_ == out->generation;
    }
    const auto epoch = transition.resultingEpoch();
    return currentState_ && epoch && currentState_->epoch() == *epoch;
}

bool HostedAccountAuthority::isCurrentEpoch(const HostedAccountEpoch& epoch) {
    std::lock_guard guard(lock_);
    return currentState_ && currentState_->epoch() == epoch;
}

std::optional<HostedAccountTransition> HostedAccountAuthority::transition(const HostedAccountTransition& since) {
    std::lock_guard guard(lock_);
    const HostedAccountEpoch* previous = nullptr;
    if (const auto* c = std::get_if<HostedAccountTransition::changed>(&since.value)) previous = &c->previous;
    if (const auto* s = std::get_if<HostedAccountTransition::signedOut>(&since.value)) previous = &s->previous;
    if (!previous || previous->generation >= generation_) return std::nullopt;
    if (currentState_) {
        return HostedAccountTransition{HostedAccountTransition::changed{*previous, currentState_->epoch()}};
    }
    return HostedAccountTransition{HostedAccountTransition::signedOut{*previous, generation_}};
}

}  // namespace norvalis::app::accounts
