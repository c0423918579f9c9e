#pragma once

// The values the runtime's operations take and answer besides its state
// snapshot: what the recording auth cache is told, the widget's content, a
// settings update's error, a sync's trigger and a transition line's bucket,
// and the cached reminder candidates with the refresh that owns them. The
// runtime names them as before; its components read them from here, below
// the runtime.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "norvalis/app/account_contract/account_scope.hpp"
#include "norvalis/app/overlay_presenting/upcoming_reminder.hpp"
#include "norvalis/app/settings/settings_store.hpp"
#include "norvalis/app/settings/widget_snapshot_document.hpp"
#include "norvalis/app/support/private_filesystem.hpp"

namespace norvalis::app::headless {

// What the recording auth cache is told about the account.
struct VelmoraNorvalisAuthScopeCacheObservation {
    struct verified {
        account_contract::VelmoraAuthScopeFingerprint scope;
        friend bool operator==(const verified&, const verified&) = default;
    };
    struct signedOut {
        friend bool operator==(const signedOut&, const signedOut&) = default;
    };
    std::variant<verified, signedOut> value;
    friend bool operator==(const VelmoraNorvalisAuthScopeCacheObservation&,
                           const VelmoraNorvalisAuthScopeCacheObservation&) = default;
};

// The widget document's content source: the rows and the recent recording
// the runtime passes on.
struct VelmoraNorvalisWidgetSnapshotSource {
    std::vector<settings::VelmoraNorvalisWidgetUpcomingRow> upcoming;
    std::vector<settings::VelmoraNorvalisWidgetNoteRow> notes;
    std::optional<settings::VelmoraNorvalisWidgetRecentRecording> recentRecording;
    std::vector<overlay_presenting::UpcomingAutoRecordNotification> upcomingAutoRecordNotifications;
};

// A settings update refused because the runtime's lifecycle ended (shutdown,
// an update hand-off, a new lifecycle) or the calling task was cancelled.
struct VelmoraNorvalisSettingsUpdateCancelled {
    friend bool operator==(const VelmoraNorvalisSettingsUpdateCancelled&,
                           const VelmoraNorvalisSettingsUpdateCancelled&) = default;
};
// Why a settings update failed: cancelled, refused (`invalidValue` for every
// scope or authority mismatch), or the settings store's own error unchanged.
using VelmoraNorvalisSettingsUpdateError = std::variant<VelmoraNorvalisSettingsUpdateCancelled,
                                                        settings::VelmoraNorvalisSettingsError, support::PlatformError>;

// Why a sync is requested.
enum class VelmoraNorvalisSyncTrigger {
    startup,
    wakeRecovery,
    explicitRefresh,
    recurring,
    durableReceipt,
    settingsReplay,
    authRecovery
};

// The bucket a transition line may carry (the recurring sync's interval).
enum class VelmoraNorvalisHeadlessTransitionBucket { short_, standard, long_, none };

// The bucket's word; none for `none`.
std::optional<std::string_view> bucketWord(VelmoraNorvalisHeadlessTransitionBucket bucket);

// The upcoming-notification refresh that a probe may renew when it confirms
// the refresh's scope.
struct UpcomingRefreshAuthRenewalOwner {
    std::uint64_t generation = 0;
    std::uint64_t settingsMutationGeneration = 0;
    account_contract::VelmoraAuthScopeFingerprint scope;
    friend bool operator==(const UpcomingRefreshAuthRenewalOwner&, const UpcomingRefreshAuthRenewalOwner&) = default;
};

// The candidates a refresh loop last published for an account scope, with
// the loop generation, settings generation and scope they were planned under.
struct UpcomingRefreshCachedProjection {
    UpcomingRefreshAuthRenewalOwner owner;
    std::vector<overlay_presenting::UpcomingAutoRecordNotification> candidates;
};

// The trigger's case name, as the pending-work observer is told it.
std::string_view syncTriggerWord(VelmoraNorvalisSyncTrigger trigger);

}  // namespace norvalis::app::headless
