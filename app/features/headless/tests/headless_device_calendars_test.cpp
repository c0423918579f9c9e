// Device calendars: the request a settings change starts (permission,
// access, the default calendar, the events read), the display entries
// built from what was read, the owner check, and the disconnection of
// another account's calendars. The four device functions answer what the
// test sets; the settings file, the account-scope cache and the calendar
// merge are the real ones.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "headless_state_rig.hpp"

namespace norvalis::app::headless::headless_device_calendars_test {

using namespace headless_state_testing;
using namespace std::chrono_literals;

// Stored owner scopes carry the "v1:" prefix, while the fingerprint a patch expects is the bare
// digits. A patch naming digits('a') therefore ends up stored as ownerA, and comparing the two
// forms directly would not match.
const std::string ownerA = "v1:" + digits('a');
const std::string ownerB = "v1:" + digits('b');

// Names no calendars: the selection found in the settings afterwards comes from the request this
// patch starts. The expected fingerprint ties the change to the account whose digits are all 'a'.
settings::VelmoraNorvalisSettingsPatch syncOn() {
    settings::VelmoraNorvalisSettingsPatch patch;
    patch.localCalendarSyncEnabled = true;
    patch.expectedLocalCalendarOwnerScopeFingerprint = digits('a');
    return patch;
}

// Leaves localCalendarSyncEnabled unset, so this patch stands for a plain selection change and not
// for the explicit act of turning sync on.
settings::VelmoraNorvalisSettingsPatch selecting(Strings ids) {
    settings::VelmoraNorvalisSettingsPatch patch;
    patch.selectedLocalCalendarIDs = std::move(ids);
    patch.expectedLocalCalendarOwnerScopeFingerprint = digits('a');
    return patch;
}

// The projection takes the event first and the calendar ID second, the reverse of the parameters
// here, which read as "in cal1, this event".
calendar_contract::NorvalisLocalCalendarProjection in(std::string calendar, calendar_contract::CalendarEvent event) {
    return calendar_contract::NorvalisLocalCalendarProjection{std::move(event), std::move(calendar)};
}

// Turns sync on while the device holds one event of "cal1" (its read held
// when `holdEvents`), and runs the actor until the request waits or ends.
void turnSyncOnWithOneEvent(StateRig& rig, bool holdEvents = false) {
    // The event lasts 600,000 ms, ten minutes, so it has a real duration and a showable title and
    // is not filtered out for either reason.
    rig.deviceEvents = {in("cal1", deviceEvent("e1", "Standup", 1'700'000'000'000, 1'700'000'600'000))};
    rig.holdEvents = holdEvents;
    // A failed ASSERT returns from this helper alone, not from the test. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE so that they stop too.
    ASSERT_TRUE(rig.update(syncOn(), std::nullopt).has_value());
    rig.actors.runUntilIdle();
}

// The error is a variant. get_if yields null when it holds another alternative, so an unrelated
// kind of error gives false instead of throwing.
bool isInvalidValue(const headless::VelmoraNorvalisSettingsUpdateError& error) {
    const auto* value = std::get_if<settings::VelmoraNorvalisSettingsError>(&error);
    return value && *value == settings::VelmoraNorvalisSettingsError::invalidValue;
}

TEST(HeadlessDeviceCalendars, TurningSyncOnSelectsTheDefaultCalendarAndShowsOneCleanEntry) {
    StateRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.buildSignedIn(true));
    rig.calendars = {{"cal1", "Work", true}};
    const std::int64_t start = 1'700'000'000'000;
    auto standup = deviceEvent("e1", "Standup", start, start + 1'800'000);
    standup.joinURL = "https://example.invalid/not-a-meeting";
    // Nine device events must shrink to one entry. Apart from the deliberate repeat of "e1", each
    // has its own start time, so a missing entry is explained by its own flaw and not by being
    // taken for a duplicate. "e2" starts with a control character, "e3" ends when it starts, and
    // "e4" lies in a calendar that is not selected.
    rig.deviceEvents = {
        in("cal1", standup),
        in("cal1", standup),  // the same occurrence again
        in("cal1", deviceEvent("e2", "\tTab", start + 10, start + 20)),
        in("cal1", deviceEvent("e3", "Instant", start + 30, start + 30)),
        in("cal2", deviceEvent("e4", "Elsewhere", start + 40, start + 50)),
        // Titles not shown: blank, with a format character, not UTF-8, too long.
        in("cal1", deviceEvent("e5", "\u00a0\u3000", start + 60, start + 70)),
        in("cal1", deviceEvent("e6", "Zero\u200bwidth", start + 80, start + 90)),
        in("cal1", deviceEvent("e7", "Caf\xe9", start + 100, start + 110)),
        in("cal1", deviceEvent("e8", std::string(513, 'x'), start + 120, start + 130)),
    };

    // The read window is computed from the clock somewhere between these two samples, so its start
    // can be bounded on both sides without a fake clock.
    const auto before = std::chrono::system_clock::now();
    const auto updated = rig.update(syncOn(), std::nullopt);
    ASSERT_TRUE(updated.has_value());
    rig.actors.runUntilIdle();
    const auto after = std::chrono::system_clock::now();

    const auto stored = rig.readSettings();
    EXPECT_TRUE(stored.localCalendarSyncEnabled);
    EXPECT_EQ(stored.localCalendarOwnerScopeFingerprint, ownerA);
    // The patch held no selection; "cal1" was filled in because it is the one calendar flagged as
    // default.
    EXPECT_EQ(stored.selectedLocalCalendarIDs, (Strings{"cal1"}));
    ASSERT_EQ(rig.reads.size(), 1u);
    EXPECT_EQ(rig.reads[0].calendars, (Strings{"cal1"}));
    // 604,800 seconds is 7 × 86,400, a window of seven days. It opens 300 seconds before the
    // moment of the request, which the next two checks pin between the clock samples.
    EXPECT_EQ(rig.reads[0].end - rig.reads[0].start, std::chrono::seconds(604'800));
    EXPECT_GE(rig.reads[0].start, before - 300s);
    EXPECT_LE(rig.reads[0].start, after - 300s);
    // A finished request must leave both its task slot and its explicit-permission owner empty.
    EXPECT_FALSE(internals(rig.runtime).deviceCalendars().localCalendarPermissionTask().has_value());
    EXPECT_FALSE(internals(rig.runtime).deviceCalendars().localCalendarExplicitPermissionOwner().has_value());
    // The status published below is "authorized" although access was not asked for: permission
    // that is already there is used as it stands.
    EXPECT_EQ(rig.accessRequests, 0);

    const auto snapshot = rig.publish();
    EXPECT_TRUE(snapshot.localCalendarOwnerAuthorized);
    EXPECT_EQ(snapshot.localCalendarPermissionStatus, "authorized");
    // Just the ID and title are published; the default flag of the descriptor is left out.
    EXPECT_EQ(snapshot.availableLocalCalendars,
              (std::vector<std::map<std::string, std::string>>{{{"id", "cal1"}, {"title", "Work"}}}));
    EXPECT_TRUE(snapshot.localCalendarReadAttempted);
    ASSERT_EQ(snapshot.localCalendarEvents.size(), 1u);
    // The count follows the filtered list, not the nine events the device holds.
    EXPECT_EQ(snapshot.localCalendarEventCount, 1);
    const auto& entry = snapshot.localCalendarEvents[0];
    // SHA-256 of "v1:" + 64 × 'a', "cal1", "e1" and the start, joined by U+001F.
    EXPECT_EQ(entry.id, "upcoming-5454da38dc61ff2cd0e19b76c3af73d8ed839d72b32736161602b70ced0776e8");
    EXPECT_EQ(entry.title, "Standup");
    EXPECT_EQ(entry.startAtMillis, start);
    EXPECT_EQ(entry.endAtMillis, start + 1'800'000);
    EXPECT_EQ(entry.calendarID, "cal1");
    // Not a conference link: none is published.
    EXPECT_FALSE(entry.meetingUrl.has_value());
}

TEST(HeadlessDeviceCalendars, AtMostSixtyFourEntriesEarliestFirst) {
    StateRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.buildSignedIn(true));
    rig.calendars = {{"cal1", "Work", true}};
    const std::int64_t base = 1'700'000'000'000;
    // Seventy events are added latest first, so the order of the device's answer cannot produce
    // the expected result by accident.
    for (int i = 69; i >= 0; --i) {
        const std::int64_t start = base + std::int64_t{i} * 3'600'000;
        rig.deviceEvents.push_back(
            in("cal1", deviceEvent("e" + std::to_string(i), "Meeting " + std::to_string(i), start, start + 1'800'000)));
    }
    ASSERT_TRUE(rig.update(syncOn(), std::nullopt).has_value());
    rig.actors.runUntilIdle();
    const auto snapshot = rig.publish();
    ASSERT_EQ(snapshot.localCalendarEvents.size(), 64u);
    // The count is taken after the cut: 64, not 70.
    EXPECT_EQ(snapshot.localCalendarEventCount, 64);
    // Checks both the order and which end is cut. Cutting before sorting would keep i = 69 down to
    // 6, and the first entry would start six hours after base; sorting first keeps i = 0 to 63.
    for (std::size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(snapshot.localCalendarEvents[i].startAtMillis, base + static_cast<std::int64_t>(i) * 3'600'000);
    }
}

TEST(HeadlessDeviceCalendars, TheDefaultIsChosenOnlyWhenThereIsExactlyOne) {
    struct Row {
        std::string name;
        std::vector<calendar_contract::NorvalisLocalCalendarDescriptor> calendars;
        // Holds one ID or none, so its size also serves as the expected number of reads and of
        // shown events.
        Strings selection;
    };
    for (const Row& row : {Row{"one default", {{"cal1", "Work", true}, {"cal2", "Home", false}}, {"cal1"}},
                           Row{"two defaults", {{"cal1", "Work", true}, {"cal2", "Home", true}}, {}},
                           Row{"none", {{"cal1", "Work", false}}, {}}}) {
        SCOPED_TRACE(row.name);
        StateRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.buildSignedIn(true));
        rig.calendars = row.calendars;
        ASSERT_NO_FATAL_FAILURE(turnSyncOnWithOneEvent(rig));
        EXPECT_EQ(rig.readSettings().selectedLocalCalendarIDs, row.selection);
        // With nothing selected no read is made at all, rather than a read with an empty calendar
        // list.
        EXPECT_EQ(rig.reads.size(), row.selection.size());
        const auto snapshot = rig.publish();
        // Every calendar stays on offer even when none could be chosen, so the user can still pick
        // one.
        EXPECT_EQ(snapshot.availableLocalCalendars.size(), row.calendars.size());
        EXPECT_EQ(snapshot.localCalendarEvents.size(), row.selection.size());
        // The refresh time is set even in the rows without a read: finishing with nothing selected
        // counts as a completed refresh.
        EXPECT_TRUE(internals(rig.runtime).deviceCalendars().localCalendarLastRefreshAt().has_value());
    }
}

TEST(HeadlessDeviceCalendars, AccessIsAskedForOnlyOnAnExplicitRequestWhileUndecided) {
    struct Row {
        std::string name;
        bool explicitRequest;
        Permission before;
        int asked;
        // The status after the request has ended. Rows that ask show "authorized"; the others
        // still show the permission they began with.
        std::string shown;
    };
    for (const Row& row : {Row{"explicit, write only", true, Permission::writeOnly, 1, "authorized"},
                           Row{"explicit, not determined", true, Permission::notDetermined, 1, "authorized"},
                           Row{"explicit, denied", true, Permission::denied, 0, "denied"},
                           Row{"selection change, write only", false, Permission::writeOnly, 0, "writeOnly"}}) {
        SCOPED_TRACE(row.name);
        StateRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.buildSignedIn(true));
        rig.permission = row.before;
        rig.calendars = {{"cal1", "Work", true}};
        if (row.explicitRequest) {
            ASSERT_TRUE(rig.update(syncOn(), std::nullopt).has_value());
        } else {
            // Puts account A's ownership in the file first, so that the update below is a
            // selection change on calendars it already owns.
            rig.writeOwnedSettings(ownerA);
            ASSERT_TRUE(rig.update(selecting({"cal1"}), std::nullopt).has_value());
        }
        rig.actors.runUntilIdle();
        EXPECT_EQ(rig.accessRequests, row.asked);
        EXPECT_EQ(rig.publish().localCalendarPermissionStatus, row.shown);
    }
}

TEST(HeadlessDeviceCalendars, AnotherOwnersCalendarsAreNeitherShownNorChanged) {
    StateRig rig;
    // Written before the runtime is built, so the runtime starts with settings that belong to
    // another account than the one signed in.
    rig.writeOwnedSettings(ownerB, {"cal1"});
    ASSERT_NO_FATAL_FAILURE(rig.buildSignedIn(true));

    const auto snapshot = rig.publish();
    EXPECT_FALSE(snapshot.localCalendarOwnerAuthorized);
    EXPECT_TRUE(snapshot.availableLocalCalendars.empty());
    EXPECT_TRUE(snapshot.localCalendarEvents.empty());
    EXPECT_FALSE(snapshot.localCalendarReadAttempted);
    EXPECT_EQ(snapshot.localCalendarEventCount, 0);
    // The real permission is withheld as well: the first test leaves the rig's permission equally
    // untouched and publishes "authorized".
    EXPECT_EQ(snapshot.localCalendarPermissionStatus, "notDetermined");

    // Naming the current account does not let this user change them.
    const std::string before = rig.fileBytes();
    // The patch's expected fingerprint matches the signed-in account, but the stored owner is
    // ownerB, and that mismatch is what refuses the change.
    const auto refused = rig.update(selecting({"cal2"}), std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(isInvalidValue(refused.error()));
    // Comparing raw bytes catches a change to any part of the file, not just to the calendar
    // fields.
    EXPECT_EQ(rig.fileBytes(), before);
    EXPECT_TRUE(rig.reads.empty());
}

TEST(HeadlessDeviceCalendars, ASelectionChangedDuringTheReadDropsTheEvents) {
    StateRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.buildSignedIn(true));
    rig.calendars = {{"cal1", "Work", true}, {"cal2", "Home", false}};
    ASSERT_NO_FATAL_FAILURE(turnSyncOnWithOneEvent(rig, true));
    // Guards the front() call below, which is undefined on an empty container, and proves that the
    // read is really under way when the selection changes.
    ASSERT_EQ(rig.heldReads.size(), 1u);

    settings::VelmoraNorvalisSettingsPatch elsewhere;
    elsewhere.selectedLocalCalendarIDs = Strings{"cal2"};
    // Changes the file directly while the read for "cal1" is still held. When the answer arrives,
    // the stored selection is "cal2", so events read for the old selection must not be kept.
    rig.writeSettings(elsewhere);
    rig.heldReads.front().resume(true);
    rig.heldReads.clear();
    rig.actors.runUntilIdle();
    EXPECT_TRUE(internals(rig.runtime).deviceCalendars().localCalendarEvents().empty());
    EXPECT_FALSE(internals(rig.runtime).deviceCalendars().localCalendarLastRefreshAt().has_value());
    // The attempt is still recorded, while the missing refresh time shows that it brought no
    // usable result. The task slot is released all the same.
    EXPECT_TRUE(internals(rig.runtime).deviceCalendars().localCalendarReadAttempted());
    EXPECT_FALSE(internals(rig.runtime).deviceCalendars().localCalendarPermissionTask().has_value());
}

TEST(HeadlessDeviceCalendars, TurningSyncOffForgetsEverythingRead) {
    StateRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.buildSignedIn(true));
    rig.calendars = {{"cal1", "Work", true}};
    ASSERT_NO_FATAL_FAILURE(turnSyncOnWithOneEvent(rig));
    // Without an event held at this point, the emptiness checks after turning sync off would pass
    // without proving anything.
    ASSERT_EQ(internals(rig.runtime).deviceCalendars().localCalendarEvents().size(), 1u);

    settings::VelmoraNorvalisSettingsPatch off;
    off.localCalendarSyncEnabled = false;
    off.expectedLocalCalendarOwnerScopeFingerprint = digits('a');
    // No further actor run follows, so both the returned snapshot and the runtime's own state must
    // already be cleared when the update returns.
    const auto snapshot = rig.update(off, std::nullopt);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_FALSE(snapshot->localCalendarOwnerAuthorized);
    EXPECT_TRUE(snapshot->localCalendarEvents.empty());
    EXPECT_TRUE(internals(rig.runtime).deviceCalendars().localCalendarEvents().empty());
    EXPECT_TRUE(internals(rig.runtime).deviceCalendars().availableLocalCalendarDescriptors().empty());
    EXPECT_FALSE(internals(rig.runtime).deviceCalendars().localCalendarReadAttempted());
    // Turning sync off gives up ownership too, not just the switch.
    EXPECT_FALSE(rig.readSettings().localCalendarOwnerScopeFingerprint.has_value());
}

TEST(HeadlessDeviceCalendars, ShutdownStopsARunningReadAndForgetsItsData) {
    StateRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.buildSignedIn(true));
    rig.calendars = {{"cal1", "Work", true}};
    ASSERT_NO_FATAL_FAILURE(turnSyncOnWithOneEvent(rig, true));
    ASSERT_EQ(rig.heldReads.size(), 1u);
    ASSERT_TRUE(internals(rig.runtime).deviceCalendars().localCalendarPermissionTask().has_value());

    rig.runVoid(rig.runtime->isolated([](Runtime& r) { return r.handoff().shutdown(); }));
    // Checked while the device read is still held: shutdown drops the task without waiting for the
    // device to answer.
    EXPECT_FALSE(internals(rig.runtime).deviceCalendars().localCalendarPermissionTask().has_value());
    EXPECT_TRUE(internals(rig.runtime).deviceCalendars().availableLocalCalendarDescriptors().empty());
    // Lets the read finish after shutdown, the moment at which a late result could put events back
    // into cleared state.
    rig.heldReads.front().resume(true);
    rig.heldReads.clear();
    rig.actors.runUntilIdle();
    // The late answer finds its generation gone.
    EXPECT_TRUE(internals(rig.runtime).deviceCalendars().localCalendarEvents().empty());
    EXPECT_FALSE(internals(rig.runtime).deviceCalendars().localCalendarLastRefreshAt().has_value());
}

TEST(HeadlessDeviceCalendars, OnlyAnotherAccountsCalendarsAreDisconnected) {
    struct Row {
        std::string name;
        // The account to compare with the stored owner. An empty value matches no owner, so being
        // signed out disconnects just as another account does.
        std::optional<std::string> scope;
        bool written;
    };
    for (const Row& row : {Row{"the owner", ownerA, false}, Row{"another account", ownerB, true},
                           Row{"signed out", std::nullopt, true}}) {
        SCOPED_TRACE(row.name);
        StateRig rig;
        rig.writeOwnedSettings(ownerA, {"cal1"});
        rig.build(rig.collaborators(true));
        // Taken after the build, so that anything startup itself writes or counts is not mistaken
        // for an effect of the disconnection.
        const std::string before = rig.fileBytes();
        const std::uint64_t generation = internals(rig.runtime).settingsMutationGeneration();

        // True is expected in all three rows, including the owner's, where nothing is written. The
        // result therefore does not tell whether calendars were disconnected; the file and the
        // generation do.
        EXPECT_TRUE(rig.run(HeadlessRuntimeTestSeam::disconnectLocalCalendarsUnlessOwnedBy(rig.runtime, row.scope)));
        const auto stored = rig.readSettings();
        if (row.written) {
            EXPECT_FALSE(stored.localCalendarSyncEnabled);
            EXPECT_FALSE(stored.localCalendarOwnerScopeFingerprint.has_value());
            EXPECT_TRUE(stored.selectedLocalCalendarIDs.empty());
            EXPECT_GT(internals(rig.runtime).settingsMutationGeneration(), generation);
            // The widget publication must have caught up with the new settings generation, so that
            // it does not stay on the state from before the disconnection.
            EXPECT_EQ(internals(rig.runtime).widgetPublication().widgetPublicationGeneration(),
                      internals(rig.runtime).settingsMutationGeneration());
        } else {
            // For the owner the call must leave no trace: the file is byte for byte the same and
            // the generation does not move.
            EXPECT_EQ(rig.fileBytes(), before);
            EXPECT_EQ(internals(rig.runtime).settingsMutationGeneration(), generation);
        }
    }
}

}  // namespace norvalis::app::headless::headless_device_calendars_test
