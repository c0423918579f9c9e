/*
 * Decides whether a sync attempt may still publish, by comparing live values read through the host
 * callbacks with those the attempt recorded in its ticket. The full proof runs in order: the
 * ticket, the authority confirmation, the ticket again together with readiness, then the authority
 * once more without an await. The tests are repeated because other work on the actor can move the
 * values during an await.
 */
#include "sync_publication_proof.hpp"

namespace norvalis::app::headless {

bool SyncPublicationProof::isAttemptSettled(std::uint64_t L, std::uint64_t N, std::uint64_t G) const {
    return host_.attemptCurrent(L, N) && host_.settingsGeneration() == G;
}

runtime::Async<bool> SyncPublicationProof::confirmAuthority(std::uint64_t L, std::uint64_t N, std::uint64_t G) {
    if (!isAttemptSettled(L, N, G)) co_return false;
    const auto settled = [&] { return isAttemptSettled(L, N, G) && !runtime::isCancelled(); };
    const bool current = co_await host_.ensureAuthorityCurrent();
    // A confirmed authority is no use to an attempt that went stale during the await, so the
    // generations and cancellation decide the answer.
    if (current) co_return settled();
    if (runtime::isCancelled()) co_return false;
    // A probe that is already running may settle the authority, so the second try waits for it;
    // without one the second try follows at once. Its answer is returned without another settled
    // test, which is why validatedWidgetGeneration tests its ticket afterwards.
    if (const auto running = host_.authProbeTask()) {
        const runtime::Task<void> probe = *running;
        const bool ended = co_await host_.waitForTask(probe);
        if (!ended || !settled()) co_return false;
        co_return co_await host_.ensureAuthorityCurrent();
    }
    if (!settled()) co_return false;
    co_return co_await host_.ensureAuthorityCurrent();
}

bool SyncPublicationProof::isTicketCurrent(const SyncPublicationTicket& ticket) const {
    if (!host_.attemptCurrent(ticket.lifecycleGeneration, ticket.syncAttemptGeneration)) {
        return false;
    }
    if (host_.settingsGeneration() != ticket.settingsMutationGeneration) return false;
    if (host_.widgetSessionRevision() != ticket.sessionRevision) return false;
    if (host_.widgetSessionEpoch() != ticket.sessionEpoch) return false;
    // An absent widget scope differs from any named one, so it fails a ticket that carries a real
    // scope.
    if (ticket.scopeFingerprint != widgetDisabledScope && host_.widgetScope() != ticket.scopeFingerprint) {
        return false;
    }
    return !runtime::isCancelled();
}

std::optional<std::uint64_t> SyncPublicationProof::publishableWidgetGeneration(
    const SyncPublicationTicket& ticket) const {
    if (!isTicketCurrent(ticket) || !host_.readinessReady()) return std::nullopt;
    return host_.widgetGeneration();
}

runtime::Async<std::optional<std::uint64_t>> SyncPublicationProof::validatedWidgetGeneration(
    SyncPublicationTicket ticket) {
    if (!isTicketCurrent(ticket)) co_return std::nullopt;
    const bool confirmed = co_await confirmAuthority(ticket.lifecycleGeneration, ticket.syncAttemptGeneration,
                                                     ticket.settingsMutationGeneration);
    if (!confirmed) {
        co_return std::nullopt;
    }
    const auto generation = publishableWidgetGeneration(ticket);
    if (!generation || !host_.authorityCurrent() || runtime::isCancelled()) {
        co_return std::nullopt;
    }
    co_return generation;
}

}  // namespace norvalis::app::headless
