#pragma once

// The published state: the snapshot built from the settings file and the
// runtime's components, the refresh pass that revalidates the
// account-scoped state before building it, and the companions' reads (the
// eligibility cache, the bare account scope).
//
// The snapshot is built afresh on every call; nothing keeps a copy.
// Unreadable settings give the settings-failed form: the default settings
// (interval 30), not available, no meeting-detection scope, device
// calendars "unavailable" and empty, while readiness, the sync state, the
// notice and the suppression flag stay live. Device-calendar data is shown
// only while the runtime's `localCalendarOwnerAuthorized` holds.
//
// A plain object inside the runtime, run on its actor, without state of its
// own: it reads the components through the runtime it belongs to.

#include <cstdint>
#include <optional>
#include <string>

#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/rt/task.hpp"

namespace norvalis::app::headless {

class RuntimeCore;

class PublishedState final : public PublishedStateEntries {
public:
    using Runtime = VelmoraNorvalisHeadlessRuntime;

    explicit PublishedState(RuntimeCore& runtime);

    rt::Async<VelmoraNorvalisHeadlessSnapshot> publishSnapshot() override;
    // Revalidates the account-scoped state (authority, note detail, widget
    // and notice scopes, the notice, the reminders), then builds the
    // snapshot. Accepted local proofs are held back until the last of the
    // overlapping passes ends. After shutdown or under a hand-off claim it is
    // `publishSnapshot`.
    rt::Async<VelmoraNorvalisHeadlessSnapshot> refreshPublishedState() override;
    // The companions' eligibility cache (platform "macos").
    VelmoraNorvalisCoreBridge::CompanionEligibilityCache statsigProjection() override;
    // The cache's account scope as 64 lowercase hexadecimal digits, or none.
    rt::Async<std::optional<std::string>> normalizedAccountScopeFingerprint() override;

private:
    // The snapshot of these settings; none gives the settings-failed form.
    VelmoraNorvalisHeadlessSnapshot buildSnapshot(const std::optional<VelmoraNorvalisSettings>& settings);
    rt::Async<void> refreshPassSteps(std::uint64_t lifecycleGeneration);

    RuntimeCore& runtime_;
};

}  // namespace norvalis::app::headless
