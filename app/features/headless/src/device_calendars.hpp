#pragma once

// Device calendars: the permission and refresh request, the projection of
// the events read into display entries, and the disconnection of another
// account's calendars.
//
// Read only through the four device-calendar collaborators, and only for the
// owner named in the settings while `Host::ownerAuthorized` holds; a request
// re-checks its captured owner, generation and lifecycle after every await
// and stops without writing when one moved. Access is asked for only on an
// explicit request while the permission is undetermined or write-only. An
// explicit request without a selection selects the one default calendar, if
// exactly one exists. Events are read from 300 s before now for 7 days and
// kept only while the selection is still the one read for.
//
// A plain object inside the runtime, run on its actor; its request task
// holds the runtime only weakly (`Host::lifetime`). Settings-store writes go
// to the blocking executor.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/calendar_contract/calendar_event.hpp"
#include "norvalis/app/calendar_contract/local_calendar_provider.hpp"
#include "norvalis/app/core_bridge/prewarmed_auth_scope.hpp"
#include "norvalis/app/headless/device_calendar_collaborators.hpp"
#include "norvalis/app/recording_contract/recording_control_action_contract.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/settings/settings_generation_fence.hpp"
#include "norvalis/app/settings/settings_store.hpp"
#include "runtime_host.hpp"

namespace norvalis::app::headless {

class DeviceCalendars {
public:
    // The runtime's side, each answered on the actor.
    struct Host {
        runtime::asio::any_io_executor blocking;
        // Device-calendar data may be shown for these settings and, when
        // given, for this owner ("v1:" form).
        std::function<bool(const settings::VelmoraNorvalisSettings&, const std::optional<std::string>&)>
            ownerAuthorized;
        // The stored owner was cleared: the settings generation moves.
        std::function<void()> ownerCleared;
    };
    struct Stores {
        std::shared_ptr<settings::VelmoraNorvalisSettingsStore> settings;
        std::shared_ptr<settings::VelmoraNorvalisSettingsGenerationFence> fence;
        std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> authScope;
    };

    DeviceCalendars(const RuntimeHost& runtime, DeviceCalendarCollaborators collaborators, Stores stores, Host host);

    // Forgets what was read and stops a running request.
    void reset();
    // A request the user asked for, or one made on the way; the default
    // calendars chosen when nothing was chosen yet, or not.
    struct RequestOptions {
        bool isExplicit = false;
        bool autoSelectDefault = false;
    };
    void request(RequestOptions options, const settings::VelmoraNorvalisSettings& settings);
    // Display entries, at most min(limit, 64), by start, id, calendar: a
    // non-blank summary of at most 512 bytes without control characters,
    // 0 < start < end <= 2^53-1, the join link only when it is an accepted
    // conference link, id "upcoming-" + hexDigest(owner, calendar, key,
    // start joined with U+001F), no duplicate ids, and only what the merge
    // with the hosted events keeps.
    std::vector<recording_contract::ControlLocalCalendarEvent> displayEvents(
        const settings::VelmoraNorvalisSettings& settings,
        const std::optional<std::vector<calendar_contract::NorvalisLocalCalendarProjection>>& events,
        const std::vector<calendar_contract::CalendarEvent>& hostedEvents, std::int64_t limit,
        std::optional<std::int64_t> windowStartMs, std::optional<std::int64_t> windowEndMs);
    // Disconnects the device calendars of an owner other than `scope`
    // (under the file lock, only if that owner is still stored); true when
    // nothing needed writing or the write was made.
    runtime::Async<bool> disconnectUnlessOwnedBy(std::optional<std::string> scope);

    // ---- state (read on the actor)
    const std::string& localCalendarPermissionStatus() const noexcept { return permissionStatus_; }
    const std::vector<calendar_contract::NorvalisLocalCalendarDescriptor>& availableLocalCalendarDescriptors()
        const noexcept {
        return descriptors_;
    }
    const std::vector<calendar_contract::NorvalisLocalCalendarProjection>& localCalendarEvents() const noexcept {
        return events_;
    }
    bool localCalendarReadAttempted() const noexcept { return readAttempted_; }
    const std::optional<std::chrono::system_clock::time_point>& localCalendarLastRefreshAt() const noexcept {
        return lastRefreshAt_;
    }
    const std::optional<runtime::Task<void>>& localCalendarPermissionTask() const noexcept { return requestTask_; }
    const std::optional<account_contract::VelmoraAuthScopeFingerprint>& localCalendarExplicitPermissionOwner()
        const noexcept {
        return explicitOwner_;
    }
    std::uint64_t localCalendarGeneration() const noexcept { return generation_; }

private:
    runtime::Async<void> requestSteps(account_contract::VelmoraAuthScopeFingerprint owner, std::uint64_t generation,
                                      std::uint64_t lifecycleGeneration, bool isExplicit, bool autoSelectDefault);
    bool requestValid(std::uint64_t generation, std::uint64_t lifecycleGeneration) const;
    void finishRequest(std::uint64_t generation);

    const RuntimeHost& runtime_;
    DeviceCalendarCollaborators collaborators_;
    Stores stores_;
    Host host_;

    std::string permissionStatus_;
    std::vector<calendar_contract::NorvalisLocalCalendarDescriptor> descriptors_;
    std::vector<calendar_contract::NorvalisLocalCalendarProjection> events_;
    bool readAttempted_ = false;
    std::optional<std::chrono::system_clock::time_point> lastRefreshAt_;
    std::optional<runtime::Task<void>> requestTask_;
    std::optional<account_contract::VelmoraAuthScopeFingerprint> explicitOwner_;
    std::uint64_t generation_ = 0;
};

}  // namespace norvalis::app::headless
