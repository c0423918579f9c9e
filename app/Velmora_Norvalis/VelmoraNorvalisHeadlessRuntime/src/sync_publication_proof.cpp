/*
 * Decides whether a sync attempt may still publish to the widget, and under which widget
 * generation. A ticket holds the generations, session and scope an attempt began with, and
 * validatedWidgetGeneration compares them with the runtime, has the sign-in authority confirmed,
 * then compares them again because the confirmation can suspend. An empty result means that
 * nothing may be published.
 */
#include "sync_publication_proof.hpp"
#include "runtime_core.hpp"

#include "meeting_notes_sync.hpp"
#include "signin_readiness.hpp"
#include "widget_publication.hpp"

namespace norvalis::app::headless {

namespace {
using Readiness = VelmoraNorvalisAuthReadiness;
}  // namespace

bool SyncPublicationProof::isAttemptSettled(std::uint64_t L, std::uint64_t N, std::uint64_t G) const {
    return runtime_.parts.meetingNotesSync->isCurrentSyncAttempt(L, N) && runtime_.settingsMutationGeneration_ == G;
}

rt::Async<bool> SyncPublicationProof::confirmAuthority(std::uint64_t L, std::uint64_t N, std::uint64_t G) {
    if (!isAttemptSettled(L, N, G)) co_return false;
    const auto settled = [&] { return isAttemptSettled(L, N, G) && !rt::isCancelled(); };
    const bool current = co_await runtime_.parts.signinReadiness->ensureAuthorityCurrent();
    if (current) co_return settled();
    if (rt::isCancelled()) co_return false;
    if (runtime_.parts.signinReadiness->authProbeTask()) {
        // Copied because the probe clears the stored handle when it ends. The failed confirmation
        // may itself have started this probe, so it is awaited and the authority asked once more.
        const rt::Task<void> probe = *runtime_.parts.signinReadiness->authProbeTask();
        const bool ended = co_await runtime_.parts.meetingNotesSync->waitForTaskCompletion(probe);
        if (!ended || !settled()) co_return false;
        co_return co_await runtime_.parts.signinReadiness->ensureAuthorityCurrent();
    }
    // With no probe to wait for, one more try is made, and its answer is final.
    if (!settled()) co_return false;
    co_return co_await runtime_.parts.signinReadiness->ensureAuthorityCurrent();
}

bool SyncPublicationProof::isTicketCurrent(const SyncPublicationTicket& ticket) const {
    if (!runtime_.parts.meetingNotesSync->isCurrentSyncAttempt(ticket.lifecycleGeneration, ticket.syncAttemptGeneration)) {
        return false;
    }
    if (runtime_.settingsMutationGeneration_ != ticket.settingsMutationGeneration) return false;
    if (runtime_.parts.widgetPublication->widgetSessionRevision() != ticket.sessionRevision) return false;
    if (runtime_.parts.widgetPublication->widgetSessionEpoch() != ticket.sessionEpoch) return false;
    // A ticket for the disabled widget has no account scope to compare. Any other needs the widget
    // to hold exactly its scope, so a scope reset during a clear refuses it.
    if (ticket.scopeFingerprint != widgetDisabledScope &&
        (!runtime_.widgetScopeFingerprint_ || *runtime_.widgetScopeFingerprint_ != ticket.scopeFingerprint)) {
        return false;
    }
    return !rt::isCancelled();
}

std::optional<std::uint64_t> SyncPublicationProof::publishableWidgetGeneration(const SyncPublicationTicket& ticket) const {
    // Nothing is awaited between the check and the read, so the generation returned belongs to the
    // state just checked.
    if (!isTicketCurrent(ticket) || runtime_.parts.signinReadiness->authReadiness() != Readiness::ready) return std::nullopt;
    return runtime_.widgetGeneration_;
}

rt::Async<std::optional<std::uint64_t>> SyncPublicationProof::validatedWidgetGeneration(SyncPublicationTicket ticket) {
    if (!isTicketCurrent(ticket)) co_return std::nullopt;
    const bool confirmed = co_await confirmAuthority(ticket.lifecycleGeneration, ticket.syncAttemptGeneration,
                                                     ticket.settingsMutationGeneration);
    if (!confirmed) {
        co_return std::nullopt;
    }
    const auto generation = publishableWidgetGeneration(ticket);
    // The epoch is tested too, since readiness can still be stored as ready after the cache has
    // moved on.
    if (!generation || !runtime_.parts.signinReadiness->isCompositeAuthorityCurrent() || rt::isCancelled()) {
        co_return std::nullopt;
    }
    co_return generation;
}

}  // namespace norvalis::app::headless
