// Settings changes made through the runtime: the update with its scope and
// authority checks, the meeting-detection opt-out that holds even when the
// write fails, and the bookkeeping of the one sync replay a change owes.

#include "settings_changes.hpp"

#include <utility>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "device_calendars.hpp"
#include "feature_flag_notice.hpp"
#include "meeting_notes_sync.hpp"
#include "norvalis/app/headless/headless_runtime_collaborators.hpp"
#include "norvalis/app/runtime/serial_queue.hpp"
#include "recurring_sync.hpp"
#include "upcoming_reminders.hpp"

namespace norvalis::app::headless {

namespace {

using Readiness = settings::VelmoraNorvalisAuthReadiness;
using Status = recording_contract::RecordingHeadlessSyncStatus;
using Transition = settings::VelmoraNorvalisHeadlessTransition;
using Bucket = VelmoraNorvalisHeadlessTransitionBucket;
using UpdateResult = SettingsChanges::UpdateResult;

UpdateResult refusedUpdate() {
    return UpdateResult(std::unexpect, settings::VelmoraNorvalisSettingsError::invalidValue);
}
UpdateResult cancelledUpdate() { return UpdateResult(std::unexpect, VelmoraNorvalisSettingsUpdateCancelled{}); }
// Each alternative of the store's error variant becomes the update error of the same type, so the
// caller sees the store's own reason.
UpdateResult updateFailedWith(const settings::VelmoraNorvalisSettingsStoreError& error) {
    return std::visit([](const auto& value) { return UpdateResult(std::unexpect, value); }, error);
}

// Callers pass the digits alone and the prefix is put on here: "ab12" is looked up as "v1:ab12".
// Absent digits and digits the fingerprint type rejects both come back empty, so callers test only
// for empty.
std::optional<account_contract::VelmoraAuthScopeFingerprint> scopeFromDigits(const std::optional<std::string>& digits) {
    if (!digits) return std::nullopt;
    return account_contract::VelmoraAuthScopeFingerprint::fromRawValue("v1:" + *digits);
}

// The thread ID counts through its was-provided flag, not its value, so a patch that provides it
// is held to the owner checks whatever it provides.
bool touchesLocalCalendar(const settings::VelmoraNorvalisSettingsPatch& patch) {
    return patch.localCalendarSyncEnabled.has_value() || patch.selectedLocalCalendarIDs.has_value() ||
           patch.localCalendarThreadIDWasProvided;
}

// Counts an update as in flight for as long as its frame lives.
class SettingsMutationInFlight {
public:
    explicit SettingsMutationInFlight(std::int64_t& counter) : counter_(counter) { checkedInFlight(counter_, 1); }
    ~SettingsMutationInFlight() { checkedInFlight(counter_, -1); }
    // A copy would subtract a second time for one addition.
    SettingsMutationInFlight(const SettingsMutationInFlight&) = delete;
    SettingsMutationInFlight& operator=(const SettingsMutationInFlight&) = delete;

private:
    std::int64_t& counter_;
};

}  // namespace

// The opt-out fence is shared because the authority callback given to the store keeps its own
// handle to it.
SettingsChanges::SettingsChanges(const RuntimeHost& runtime, Needs needs, Host host,
                                 SettingsChangeCollaborators collaborators)
    : runtime_(runtime),
      needs_(std::move(needs)),
      host_(std::move(host)),
      collaborators_(std::move(collaborators)),
      meetingDetectionOptOutFence_(std::make_shared<settings::VelmoraNorvalisSettingsGenerationFence>()) {}

// ---- the update --------------------------------------------------------------------

runtime::Async<UpdateResult> SettingsChanges::updateSettings(settings::VelmoraNorvalisSettingsPatch patch,
                                                             std::optional<std::string> accountScope) {
    // Copied by value: the host's field is a reference to the live generation, and the later
    // checks need the one this update began under.
    const std::uint64_t L = runtime_.lifecycleGeneration;
    if (!runtime_.isLifecycleCurrent(L)) {
        // A plain read of the state is still answered; a change is not.
        if (!accountScope && !patch.meetingDetectionEnabled) {
            auto snapshot = co_await needs_.publishedState.publishSnapshot();
            co_return UpdateResult(std::move(snapshot));
        }
        // The test above asks whether the detection field is present, not whether it is true, so a
        // patch that sets it to false is cancelled here too.
        co_return cancelledUpdate();
    }
    std::optional<account_contract::VelmoraAuthScopeFingerprint> expected;
    if (accountScope) {
        expected = scopeFromDigits(accountScope);
        const auto publishable = host_.publishableScope();
        if (!expected || !publishable || *publishable != *expected) co_return refusedUpdate();
    }

    // Lives in this frame, which awaits the steps below, so the update stays counted through every
    // suspension in them. Updates turned away above are never counted.
    const SettingsMutationInFlight inFlight(settingsMutationsInFlight_);
    // Taken before any suspension. If the fence reads 4 here and an opt-out moves it on while an
    // enabling update waits, that update no longer finds 4 and neither writes nor lifts on the
    // strength of its old admission.
    const std::uint64_t F0 = meetingDetectionOptOutFence_->current();
    // An unset optional does not equal false, so a patch that leaves detection alone does not
    // suppress it.
    if (patch.meetingDetectionEnabled == false) {
        // The opt-out holds from here on, whatever becomes of the write.
        (void)meetingDetectionOptOutFence_->advance();
        host_.meetingDetection.suppress();
    }
    auto result = co_await updateSettingsSteps(std::move(patch), std::move(expected), L, F0);
    co_return result;
}

runtime::Async<UpdateResult> SettingsChanges::updateSettingsSteps(
    settings::VelmoraNorvalisSettingsPatch patch, std::optional<account_contract::VelmoraAuthScopeFingerprint> expected,
    std::uint64_t L, std::uint64_t F0) {
    if (collaborators_.settingsUpdateAdmissionHook) {
        const auto hook = collaborators_.settingsUpdateAdmissionHook;
        co_await hook();
    }
    // The hook may have suspended, so the lifecycle and the scope that were checked at entry are
    // checked again.
    if (!runtime_.isLifecycleCurrent(L)) co_return cancelledUpdate();
    if (expected && host_.publishableScope() != expected) co_return refusedUpdate();
    const bool enablesDetection = patch.meetingDetectionEnabled == true;
    // Turning detection on needs a named account, no opt-out since admission, and a policy answer
    // for that same account. Turning it off needs none of these.
    if (enablesDetection) {
        if (!expected || meetingDetectionOptOutFence_->current() != F0 ||
            needs_.featureFlagNotice.policyMeetingDetectionScope() != expected) {
            co_return refusedUpdate();
        }
    }

    // The device-calendar owner the caller believes in, checked now and
    // given to the store as the owner to expect.
    std::optional<account_contract::VelmoraAuthScopeFingerprint> owner;
    // Only this copy gains the owner's fingerprint; the follow-up steps read the patch as the
    // caller sent it.
    settings::VelmoraNorvalisSettingsPatch applied = patch;
    if (touchesLocalCalendar(patch)) {
        owner = scopeFromDigits(patch.expectedLocalCalendarOwnerScopeFingerprint);
        if (!owner || needs_.signin.readiness != Readiness::ready || host_.publishableScope() != owner)
            co_return refusedUpdate();
        if (patch.localCalendarSyncEnabled == true) {
            const auto scope = host_.publishableScope();
            if (needs_.signin.readiness != Readiness::ready || scope != owner) co_return refusedUpdate();
            applied = patch.withLocalCalendarOwnerScopeFingerprint(scope->rawValue());
        }
    }
    // This depends on the stored settings: while calendar sync is on there, the selection or
    // thread may change only if the owner test passes. It runs before the generation moves, so a
    // refusal or failed read leaves work begun under the old settings current.
    if (patch.selectedLocalCalendarIDs || patch.localCalendarThreadIDWasProvided) {
        const auto current = co_await host_.loadSettingsResult();
        if (!current) co_return updateFailedWith(current.error());
        if (current->localCalendarSyncEnabled && !host_.localCalendarOwnerAuthorized(*current, std::nullopt)) {
            co_return refusedUpdate();
        }
    }

    // Everything built from the old settings is stale from here on.
    const std::uint64_t G = host_.advanceSettingsMutationGeneration();

    needs_.meetingNotesSync.oweReplayForSettingsChange();

    settings::VelmoraNorvalisSettingsStore::ScopeCallback authority;
    if (expected || owner) {
        // Captures copies and shared handles but not this component, since it travels with the
        // blocking job. It reads the scope when called, so an account switch after the checks
        // above shows in its answer.
        authority = [cache = host_.prewarmedAuthScope, optOut = meetingDetectionOptOutFence_, F0,
                     enablesDetection]() -> std::optional<std::string> {
            if (!cache) return std::nullopt;
            // An opt-out made meanwhile outranks the enabling write.
            if (enablesDetection && optOut->current() != F0) return std::nullopt;
            const auto scope = cache->publishableScope();
            if (!scope) return std::nullopt;
            return scope->rawValue();
        };
    }
    const auto store = host_.settingsStore;
    if (!store) co_return updateFailedWith(settings::VelmoraNorvalisSettingsError::unsafeStore);
    std::optional<std::string> ownerText;
    if (owner) ownerText = owner->rawValue();
    std::optional<std::string> expectedText;
    if (expected) expectedText = expected->rawValue();
    // Holds its own copies of all it uses, so the work off the actor reads none of the actor's
    // fields.
    auto write = [store, applied, ownerText, expectedText, authority] {
        return store->apply(applied, ownerText, std::nullopt, expectedText, authority);
    };
    const auto written = co_await runtime::runBlocking(host_.blocking, std::move(write));
    // Reads the live values at each call. If this update took generation 8 and another took 9
    // during the write, this turns false here and the later update does the follow-up.
    const auto stillCurrent = [&] { return runtime_.isLifecycleCurrent(L) && host_.settingsGeneration == G; };
    if (!written) {
        // A stale update leaves the replay alone, as it now belongs to the newer generation; its
        // caller still gets the error.
        if (stillCurrent()) needs_.meetingNotesSync.settingsReplay().settleSettingsSyncReplay(L, G);
        co_return updateFailedWith(written.error());
    }

    // Suppression ends only once the store reports detection on and nothing has overtaken the
    // update: no opt-out, no new lifecycle, no other account. There is no suspension between these
    // tests and the lift.
    if (enablesDetection && written->automaticMeetingDetectionEnabled == true &&
        meetingDetectionOptOutFence_->current() == F0 && runtime_.isLifecycleCurrent(L) && expected &&
        host_.publishableScope() == expected) {
        host_.meetingDetection.lift();
    }
    if (collaborators_.settingsUpdateContinuationHook) {
        const auto hook = collaborators_.settingsUpdateContinuationHook;
        co_await hook();
    }
    // A later update runs the follow-up steps instead of this one.
    if (!stillCurrent()) {
        // The write succeeded, so a superseded update still answers with a snapshot, not as
        // cancelled.
        auto snapshot = co_await needs_.publishedState.publishSnapshot();
        co_return UpdateResult(std::move(snapshot));
    }
    // The steps below work from what the store holds now. If this read fails, the caller gets an
    // error although the write stands.
    const auto reread = co_await host_.loadSettingsResult();
    if (!reread) {
        if (stillCurrent()) needs_.meetingNotesSync.settingsReplay().settleSettingsSyncReplay(L, G);
        co_return updateFailedWith(reread.error());
    }
    if (!stillCurrent()) {
        auto snapshot = co_await needs_.publishedState.publishSnapshot();
        co_return UpdateResult(std::move(snapshot));
    }
    // The account changed after the write: the change stays written, and a
    // retry with the new scope is refused or repeats it harmlessly.
    if (expected && host_.publishableScope() != expected) co_return refusedUpdate();
    // The calendars belonged to the previous owner, so they are reset and none are requested for
    // the new one.
    if (owner && host_.publishableScope() != owner) {
        needs_.deviceCalendars.reset();
        auto snapshot = co_await needs_.publishedState.publishSnapshot();
        co_return UpdateResult(std::move(snapshot));
    }

    if (patch.localCalendarSyncEnabled == true) {
        // Turning sync on without a selection asks for a default one; a selection in the patch,
        // even an empty one, prevents that.
        needs_.deviceCalendars.request(
            {.isExplicit = true, .autoSelectDefault = !patch.selectedLocalCalendarIDs.has_value()}, *reread);
    } else if (patch.localCalendarSyncEnabled == false) {
        needs_.deviceCalendars.reset();
    } else if (patch.selectedLocalCalendarIDs) {
        needs_.deviceCalendars.request({}, *reread);
    }
    needs_.meetingNotesSync.settingsReplay().settleSettingsSyncReplay(L, G);

    // The running refresh is stopped first, then reminders are either rebuilt or replaced by an
    // empty list.
    needs_.upcomingReminders.stopUpcomingAutoRecordNotificationRefresh();
    if (reread->calendarReminderEnabled && needs_.featureFlagNotice.rolloutAllowed()) {
        co_await needs_.upcomingReminders.refreshReminderState();
    } else {
        (void)co_await needs_.upcomingReminders.publishUpcomingAutoRecordNotifications({}, true);
    }
    // The reminder steps suspended, so the lifecycle is checked once more before recurring work
    // starts.
    if (runtime_.isLifecycleCurrent(L) && needs_.recurringSync.recurringSyncEnabled()) {
        co_await needs_.recurringSync.startRecurringSync(L);
    }
    auto snapshot = co_await needs_.publishedState.publishSnapshot();
    co_return UpdateResult(std::move(snapshot));
}

// Passes no account scope, so opting out works whichever account is signed in. The suppression is
// set before the write, so an error returned here can mean that only the stored setting is
// unchanged.
runtime::Async<std::expected<void, VelmoraNorvalisSettingsUpdateError>> SettingsChanges::disableMeetingDetection() {
    settings::VelmoraNorvalisSettingsPatch patch;
    patch.meetingDetectionEnabled = false;
    auto result = co_await updateSettings(std::move(patch), std::nullopt);
    if (!result) co_return std::unexpected(result.error());
    co_return std::expected<void, VelmoraNorvalisSettingsUpdateError>();
}

}  // namespace norvalis::app::headless
