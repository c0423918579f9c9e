#pragma once

// What a meeting-notes sync attempt proves before it publishes: its attempt
// and the settings generation are still current, the widget session and
// scope are the ones it started under, and the composite authority is
// confirmed (waiting for a running auth probe when there is one). Holds no
// state: it reads the runtime it belongs to, on its actor.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/app/headless/headless_runtime_values.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::headless {

// What a sync attempt proves before it publishes: the widget session and
// scope and the generations it started under.
struct SyncPublicationTicket {
    std::string scopeFingerprint;
    std::optional<std::string> sessionEpoch;
    std::uint64_t sessionRevision = 0;
    std::uint64_t lifecycleGeneration = 0;
    std::uint64_t syncAttemptGeneration = 0;
    std::uint64_t settingsMutationGeneration = 0;
};

class SyncPublicationProof {
public:
    // The scope a ticket carries while the widget is disabled: any widget
    // scope matches it.
    static constexpr std::string_view widgetDisabledScope = "__widget-disabled__";

    // What the proofs read, handed in by the sync that owns them.
    struct Host {
        std::function<bool(std::uint64_t lifecycleGeneration, std::uint64_t syncAttemptGeneration)> attemptCurrent;
        std::function<std::uint64_t()> settingsGeneration;
        std::function<std::uint64_t()> widgetSessionRevision;
        std::function<std::optional<std::string>()> widgetSessionEpoch;
        std::function<std::optional<std::string>()> widgetScope;
        std::function<std::uint64_t()> widgetGeneration;
        std::function<bool()> readinessReady;
        std::function<bool()> authorityCurrent;
        std::function<runtime::Async<bool>()> ensureAuthorityCurrent;
        std::function<std::optional<runtime::Task<void>>()> authProbeTask;
        std::function<runtime::Async<bool>(runtime::Task<void>)> waitForTask;
    };

    explicit SyncPublicationProof(Host host) : host_(std::move(host)) {}

    // The attempt is current and the settings did not change since it began.
    bool isAttemptSettled(std::uint64_t lifecycleGeneration, std::uint64_t syncAttemptGeneration,
                          std::uint64_t settingsMutationGeneration) const;
    // The authority is current while the attempt stays settled.
    runtime::Async<bool> confirmAuthority(std::uint64_t lifecycleGeneration, std::uint64_t syncAttemptGeneration,
                                          std::uint64_t settingsMutationGeneration);
    bool isTicketCurrent(const SyncPublicationTicket& ticket) const;
    std::optional<std::uint64_t> publishableWidgetGeneration(const SyncPublicationTicket& ticket) const;
    // The widget generation the ticket may still publish under, after the
    // authority was confirmed; none when the ticket went stale.
    runtime::Async<std::optional<std::uint64_t>> validatedWidgetGeneration(SyncPublicationTicket ticket);

private:
    Host host_;
};

}  // namespace norvalis::app::headless
