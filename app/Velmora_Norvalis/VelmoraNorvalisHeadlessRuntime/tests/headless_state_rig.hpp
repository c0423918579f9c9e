/*
 * Builds a runtime whose collaborators answer from the fields of one rig object, and drives it by
 * running a manual executor until a given task ends. A test sets the fields, builds, runs steps,
 * then checks the logged lines, the pending-work calls, the recorded reads and the settings file.
 * Whether there is a notice or device calendars is decided when the collaborators are made, while
 * the other answers are looked up at each call. The collaborators point back to the rig, so it
 * must stay in place and outlive the runtime's work.
 */
#pragma once

// The rig of the published-state, settings-change and device-calendar
// tests: the runtime on a manual executor over a real settings file in a
// temporary directory and the real account-scope cache, signed in as the
// scope of 'a' ("v1:" + 64 × 'a'), with a recording logger, the pending-work
// observer, a held calendar sync when asked, and device-calendar functions
// that answer what the test sets and record what they were asked.

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "headless_test_support.hpp"
#include "norvalis/app/headless_runtime.hpp"
#include "norvalis/rt/one_shot.hpp"
#include "norvalis/testing/manual_executor.hpp"
#include "norvalis/testing/temporary_directory.hpp"

namespace norvalis::app::headless_state_testing {

using Runtime = VelmoraNorvalisHeadlessRuntime;
using Readiness = VelmoraNorvalisAuthReadiness;
using Permission = NorvalisLocalCalendarAuthorizationStatus;
using Strings = std::vector<std::string>;
using Fields = std::map<std::string, std::string>;
using headless_testing::scopeOf;

struct LoggedLine {
    std::string event;
    Fields fields;
};

// Keeps the lines in the order in which the log bodies run and drops the level. A line appears
// only once its task has run, so let the executor finish before checking.
class StateLogger final : public Logger {
public:
    rt::Async<void> log(LogLevel, std::string message, std::optional<LogMetadata> metadata) override {
        // A line without metadata is stored with empty fields: `named` still finds it, and
        // `transitions` passes over it.
        lines.push_back(LoggedLine{std::move(message), metadata.value_or(LogMetadata{})});
        co_return;
    }
    std::vector<LoggedLine> named(std::string_view event) const {
        std::vector<LoggedLine> out;
        for (const auto& line : lines) {
            if (line.event == event) out.push_back(line);
        }
        return out;
    }
    // "domain/phase" of the transition lines.
    Strings transitions(std::string_view domain) const {
        Strings out;
        for (const auto& line : lines) {
            const auto found = line.fields.find("domain");
            if (found != line.fields.end() && found->second == domain) {
                // A line that has a domain must also have a phase, as `at` throws when the key is
                // missing. A domain of "x" with a phase of "y" gives "x/y".
                out.push_back(found->second + "/" + line.fields.at("phase"));
            }
        }
        return out;
    }
    std::vector<LoggedLine> lines;
};

// These answers are free coroutines that take their values as parameters, so the values live in
// the coroutine's own frame. The collaborator lambdas only call them; a lambda that captured and
// was itself a coroutine would depend on its closure outliving the task.
inline rt::Async<AuthStatusProbeOutcome> typedAnswer(AuthStatusProbeOutcome outcome) { co_return outcome; }
inline rt::Async<Readiness> untypedAnswer(Readiness readiness) { co_return readiness; }
inline rt::Async<Permission> permissionAnswer(Permission permission) { co_return permission; }
inline rt::Async<std::vector<NorvalisLocalCalendarDescriptor>> calendarsAnswer(
    std::vector<NorvalisLocalCalendarDescriptor> calendars) {
    co_return calendars;
}
inline rt::Async<std::vector<NorvalisLocalCalendarProjection>> eventsAfter(
    std::optional<rt::OneShot<bool>> release, std::vector<NorvalisLocalCalendarProjection> events) {
    // An empty `release` answers without waiting. The events were copied in when the read was
    // made, so a read held with one event still answers one after the test adds a second.
    if (release) (void)co_await release->value();
    co_return events;
}
inline rt::Async<VelmoraNorvalisHeadlessSyncResult> syncAfter(std::optional<rt::OneShot<bool>> release) {
    // The value of the one-shot is ignored: resuming it with false lets the sync complete just as
    // true does, and the result is `completed` either way.
    if (release) (void)co_await release->value();
    co_return VelmoraNorvalisHeadlessSyncResult{RecordingHeadlessSyncStatus::completed,
                                                VelmoraNorvalisHeadlessSyncResult::localizedMessage(
                                                    RecordingHeadlessSyncStatus::completed),
                                                std::nullopt, std::nullopt};
}
inline rt::Async<void> noHook() { co_return; }
// The one-shot is taken by value and the test resumes its own copy, so this relies on copies
// sharing one state.
inline rt::Async<void> hookHeldUntil(rt::OneShot<bool> release) { (void)co_await release.value(); }
inline rt::Async<VelmoraNorvalisStatsigNotice> noticeAnswer(VelmoraNorvalisStatsigNotice notice) { co_return notice; }

// A notice that lets reminders pop up and meeting detection prompt.
inline VelmoraNorvalisStatsigNotice allowingNotice() {
    // Whatever is not set here keeps its default; a test that needs more changes the returned
    // copy.
    VelmoraNorvalisStatsigNotice notice;
    notice.status = VelmoraNorvalisStatsigNoticeStatus::ready;
    notice.autoRecordPopupsAllowed = true;
    notice.meetingDetectionAllowed = true;
    return notice;
}

// One read of the device events.
struct EventsRead {
    Strings calendars;
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
};

inline CalendarEvent deviceEvent(std::string id, std::string summary, std::int64_t start, std::int64_t end) {
    CalendarEvent event;
    event.id = std::move(id);
    event.summary = std::move(summary);
    event.startTimeMs = start;
    event.endTimeMs = end;
    return event;
}

// The order of the members matters. The path is made from the directory and the store from the
// path, and `runtime` comes last, so it is destroyed first, while the executors, store and cache
// it was given still exist.
struct StateRig {
    testing::ManualExecutor actors;
    testing::ManualExecutor main;
    testing::TemporaryDirectory directory{"headless-state"};
    std::string settingsPath = directory / "settings.json";
    std::shared_ptr<VelmoraNorvalisSettingsStore> store = std::make_shared<VelmoraNorvalisSettingsStore>(settingsPath);
    headless_testing::CacheRig cache;
    std::shared_ptr<StateLogger> logger = std::make_shared<StateLogger>();
    Strings work;
    // The sync: completed at once, or held until released.
    bool holdSync = false;
    // Has one entry for each held sync, not for each sync. If `holdSync` is set after two syncs
    // have run, the third makes `syncs` 3 and is found at `heldSyncs[0]`.
    std::vector<rt::OneShot<bool>> heldSyncs;
    int syncs = 0;
    // The device calendars.
    Permission permission = Permission::authorized;
    // What an access request will answer. Until one is made, the probe goes on answering
    // `permission`.
    Permission accessAnswer = Permission::authorized;
    int accessRequests = 0;
    std::vector<NorvalisLocalCalendarDescriptor> calendars;
    std::vector<NorvalisLocalCalendarProjection> deviceEvents;
    bool holdEvents = false;
    std::vector<rt::OneShot<bool>> heldReads;
    std::vector<EventsRead> reads;
    // The feature-flag notice, when one is fetched.
    std::optional<VelmoraNorvalisStatsigNotice> notice;
    std::shared_ptr<Runtime> runtime;

    ~StateRig() {
        // Shutdown runs while the held syncs and reads are still waiting. They are let go
        // afterwards and the executor is drained, so that their bodies finish while the rig they
        // refer to is alive. The rig never takes entries out of these vectors, so one that a test
        // has already released is resumed again here.
        if (runtime) runVoid(runtime->isolated(&Runtime::shutdown));
        for (auto& held : heldSyncs) held.resume(true);
        for (auto& held : heldReads) held.resume(true);
        actors.runUntilIdle();
    }

    Runtime::Collaborators collaborators(bool withDeviceCalendars) {
        Runtime::Collaborators c;
        c.settingsStore = store;
        // The untyped probe says unavailable while the typed one proves 'a', so a readiness of
        // ready cannot have come from this one.
        c.authStatusProbe = [] { return untypedAnswer(Readiness::unavailable); };
        c.typedAuthStatusProbe = [](bool) {
            return typedAnswer(AuthStatusProbeOutcome{
                AuthStatusProbeOutcome::authoritative{AuthStatus{true, std::nullopt, scopeOf('a')}}});
        };
        c.prewarmedAuthScope = cache.cache;
        c.logger = logger;
        c.failureReporter = [](CrashReportVelmoraNorvalisFailure, Runtime::Diagnostic) { return noHook(); };
        c.syncHook = [this](VelmoraNorvalisSettings) {
            ++syncs;
            std::optional<rt::OneShot<bool>> release;
            // The coroutine gets its own copy of the one-shot, because a later `emplace_back` may
            // move the vector's elements and leave a reference dangling.
            if (holdSync) release = heldSyncs.emplace_back();
            return syncAfter(release);
        };
        c.requiredUpdatePolicy = std::make_shared<NorvalisRequiredUpdatePolicy>("3.4.5");
        // Looked at once, when the collaborators are made, so set `notice` before building. The
        // probe then reads it at each fetch: its content may change later, but it must not be
        // emptied.
        if (notice) {
            c.statsigNoticeProbe = [this] { return noticeAnswer(*notice); };
            // The notice's clock stands still at 1000 hours after the epoch, so no time passes for
            // it between two fetches.
            c.statsigNoticeNow = [] { return std::chrono::system_clock::time_point{} + std::chrono::hours(1000); };
        }
        if (withDeviceCalendars) {
            c.localCalendarAuthorizationProbe = [this] { return permissionAnswer(permission); };
            c.localCalendarAccessRequest = [this] {
                ++accessRequests;
                // The answer also becomes the standing permission, so a probe after the request
                // agrees with what the request said.
                permission = accessAnswer;
                return permissionAnswer(accessAnswer);
            };
            c.localCalendarList = [this] { return calendarsAnswer(calendars); };
            c.localCalendarEventsSource = [this](Strings ids, std::chrono::system_clock::time_point start,
                                                 std::chrono::system_clock::time_point end) {
                // Recorded before any hold, so a test can see which calendars and times were asked
                // for while the read is still waiting.
                reads.push_back(EventsRead{ids, start, end});
                std::optional<rt::OneShot<bool>> release;
                if (holdEvents) release = heldReads.emplace_back();
                return eventsAfter(release, deviceEvents);
            };
        }
        return c;
    }

    void build(Runtime::Collaborators c) {
        Runtime::Placement placement{actors.executor(), main.executor(), [](auto, const auto&) {}};
        runtime = std::make_shared<Runtime>(std::move(placement), std::move(c));
        // Attached after construction, so `work` holds only the calls reported from here on.
        runtime->setPendingWorkObserver([this](std::string call) { work.push_back(std::move(call)); });
    }
    // Built and signed in as 'a': readiness ready, 'a' publishable.
    void buildSignedIn(bool withDeviceCalendars) {
        build(collaborators(withDeviceCalendars));
        // A failed ASSERT leaves only the function it stands in, so this wrapper is needed to stop
        // here when the sign-in fails. Tests need the same around `buildSignedIn`, or they carry
        // on with a runtime that is not signed in.
        ASSERT_NO_FATAL_FAILURE(cache.confirmSignIn('a'));
        runVoid(runtime->isolated(&Runtime::resetStatsigNotice));
        ASSERT_EQ(runtime->authReadiness(), Readiness::ready);
        ASSERT_EQ(cache.cache->publishableScope(), scopeOf('a'));
    }

    template <class T>
    T run(rt::Async<T> body) { return headless_testing::runToEnd(actors, std::move(body)); }
    // Only `actors` is handed over to be run. Work posted to `main` stays queued unless the test
    // runs that executor itself.
    void runVoid(rt::Async<void> body) { headless_testing::runToEnd(actors, std::move(body)); }

    // For bodies that wait on the cache's own queue (another thread): the
    // executor is run until the body has ended, for at most 20 s.
    template <class T>
    T runAcrossThreads(rt::Async<T> body) {
        // Shared with the spawned task, so that a body which ends after the time limit still
        // writes into live memory although this function has already thrown.
        auto result = std::make_shared<std::optional<T>>();
        rt::spawn(actors.executor(), [](rt::Async<T> b, std::shared_ptr<std::optional<T>> out) -> rt::Async<void> {
            *out = co_await std::move(b);
        }(std::move(body), result));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!result->has_value() && std::chrono::steady_clock::now() < deadline) {
            // Sleeps only when nothing was ready, which gives the other thread time to post its
            // result without a busy loop; as long as there is work, the next round follows at
            // once.
            if (actors.runUntilIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!result->has_value()) throw std::runtime_error("the task is still waiting");
        return std::move(**result);
    }

    VelmoraNorvalisHeadlessSnapshot publish() { return run(runtime->isolated(&Runtime::publishSnapshot)); }
    std::expected<VelmoraNorvalisHeadlessSnapshot, VelmoraNorvalisSettingsUpdateError> update(
        VelmoraNorvalisSettingsPatch patch, std::optional<std::string> scope) {
        return run(runtime->isolated(&Runtime::updateSettings, std::move(patch), std::move(scope)));
    }
    void writeSettings(VelmoraNorvalisSettingsPatch patch) {
        // Goes straight to the store and not through `updateSettings`, so the file changes without
        // the runtime taking part.
        ASSERT_TRUE(store->apply(patch, std::nullopt, std::nullopt, std::nullopt, {}).has_value());
    }
    // Settings as a signed-in user left them: device-calendar sync on, owned
    // by `owner`, with `selection` chosen.
    void writeOwnedSettings(const std::string& owner, Strings selection = {}) {
        VelmoraNorvalisSettingsPatch owned;
        owned.localCalendarSyncEnabled = true;
        owned.localCalendarOwnerScopeFingerprint = owner;
        // Assigned even when the caller gives no selection, so the patch then carries an empty
        // list.
        owned.selectedLocalCalendarIDs = std::move(selection);
        writeSettings(owned);
    }
    VelmoraNorvalisSettings readSettings() {
        auto loaded = store->load();
        // A failed load is recorded but does not stop the test, which goes on with default
        // settings; later mismatches may stem from this one.
        EXPECT_TRUE(loaded.has_value());
        return loaded.value_or(VelmoraNorvalisSettings{});
    }
    std::string fileBytes() const {
        // Binary mode keeps the bytes as they are, so two results can be compared exactly. A file
        // that cannot be opened gives an empty string.
        std::ifstream in(settingsPath, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Settings the store refuses to read.
    void breakSettingsFile() {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the permissions are set. The owner can still read the file afterwards, which
        // leaves the malformed JSON as the thing to refuse.
        std::ofstream(settingsPath, std::ios::trunc) << "{not json";
        std::filesystem::permissions(settingsPath,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
};

// Gives the bare run without a prefix: `digits('7', 3)` is "777", and `digits('a')` is the 64
// characters that follow "v1:" in the scope of 'a'.
inline std::string digits(char digit, std::size_t count = 64) { return std::string(count, digit); }

}  // namespace norvalis::app::headless_state_testing
