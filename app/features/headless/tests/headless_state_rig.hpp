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
#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/temporary_directory.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::headless::headless_state_testing {

using Runtime = headless::VelmoraNorvalisHeadlessRuntime;
using Readiness = settings::VelmoraNorvalisAuthReadiness;
using Permission = calendar_contract::NorvalisLocalCalendarAuthorizationStatus;
using Strings = std::vector<std::string>;
using Fields = std::map<std::string, std::string>;
using headless_testing::scopeOf;

struct LoggedLine {
    std::string event;
    Fields fields;
};

class StateLogger final : public observability::Logger {
public:
    runtime::Async<void> log(observability::LogLevel, std::string message,
                             std::optional<observability::LogMetadata> metadata) override {
        lines.push_back(LoggedLine{std::move(message), metadata.value_or(observability::LogMetadata{})});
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
                out.push_back(found->second + "/" + line.fields.at("phase"));
            }
        }
        return out;
    }
    std::vector<LoggedLine> lines;
};

inline runtime::Async<accounts::AuthStatusProbeOutcome> typedAnswer(accounts::AuthStatusProbeOutcome outcome) {
    co_return outcome;
}
inline runtime::Async<Readiness> untypedAnswer(Readiness readiness) { co_return readiness; }
inline runtime::Async<Permission> permissionAnswer(Permission permission) { co_return permission; }
inline runtime::Async<std::vector<calendar_contract::NorvalisLocalCalendarDescriptor>> calendarsAnswer(
    std::vector<calendar_contract::NorvalisLocalCalendarDescriptor> calendars) {
    co_return calendars;
}
inline runtime::Async<std::vector<calendar_contract::NorvalisLocalCalendarProjection>> eventsAfter(
    std::optional<runtime::OneShot<bool>> release,
    std::vector<calendar_contract::NorvalisLocalCalendarProjection> events) {
    if (release) (void)co_await release->value();
    co_return events;
}
inline runtime::Async<settings::VelmoraNorvalisHeadlessSyncResult> syncAfter(
    std::optional<runtime::OneShot<bool>> release) {
    if (release) (void)co_await release->value();
    co_return settings::VelmoraNorvalisHeadlessSyncResult{
        recording_contract::RecordingHeadlessSyncStatus::completed,
        settings::VelmoraNorvalisHeadlessSyncResult::localizedMessage(
            recording_contract::RecordingHeadlessSyncStatus::completed),
        std::nullopt, std::nullopt};
}
inline runtime::Async<void> noHook() { co_return; }
inline runtime::Async<void> hookHeldUntil(runtime::OneShot<bool> release) { (void)co_await release.value(); }
inline runtime::Async<feature_flags::VelmoraNorvalisStatsigNotice> noticeAnswer(
    feature_flags::VelmoraNorvalisStatsigNotice notice) {
    co_return notice;
}

// A notice that lets reminders pop up and meeting detection prompt.
inline feature_flags::VelmoraNorvalisStatsigNotice allowingNotice() {
    return headless_testing::readyNotice(true, true);
}

// One read of the device events.
struct EventsRead {
    Strings calendars;
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
};

inline calendar_contract::CalendarEvent deviceEvent(std::string id, std::string summary, std::int64_t start,
                                                    std::int64_t end) {
    calendar_contract::CalendarEvent event;
    event.id = std::move(id);
    event.summary = std::move(summary);
    event.startTimeMs = start;
    event.endTimeMs = end;
    return event;
}

struct StateRig {
    testing::ManualExecutor actors;
    testing::ManualExecutor main;
    testing::TemporaryDirectory directory{"headless-state"};
    std::string settingsPath = directory / "settings.json";
    std::shared_ptr<settings::VelmoraNorvalisSettingsStore> store =
        std::make_shared<settings::VelmoraNorvalisSettingsStore>(settingsPath);
    headless_testing::CacheRig cache;
    std::shared_ptr<StateLogger> logger = std::make_shared<StateLogger>();
    Strings work;
    // The sync: completed at once, or held until released.
    bool holdSync = false;
    std::vector<runtime::OneShot<bool>> heldSyncs;
    int syncs = 0;
    // The device calendars.
    Permission permission = Permission::authorized;
    Permission accessAnswer = Permission::authorized;
    int accessRequests = 0;
    std::vector<calendar_contract::NorvalisLocalCalendarDescriptor> calendars;
    std::vector<calendar_contract::NorvalisLocalCalendarProjection> deviceEvents;
    bool holdEvents = false;
    std::vector<runtime::OneShot<bool>> heldReads;
    std::vector<EventsRead> reads;
    // The feature-flag notice, when one is fetched.
    std::optional<feature_flags::VelmoraNorvalisStatsigNotice> notice;
    std::shared_ptr<Runtime> runtime;
    // The runtime's blocking pool: the actors' executor unless a test gives
    // its own.
    std::optional<runtime::asio::any_io_executor> blocking;

    ~StateRig() {
        if (runtime) runVoid(runtime->isolated([](Runtime& r) { return r.handoff().shutdown(); }));
        for (auto& held : heldSyncs) held.resume(true);
        for (auto& held : heldReads) held.resume(true);
        actors.runUntilIdle();
    }

    Runtime::Collaborators collaborators(bool withDeviceCalendars) {
        Runtime::Collaborators c;
        c.settingsStore = store;
        c.auth.authStatusProbe = [] { return untypedAnswer(Readiness::unavailable); };
        c.auth.typedAuthStatusProbe = [](bool) {
            return typedAnswer(accounts::AuthStatusProbeOutcome{accounts::AuthStatusProbeOutcome::authoritative{
                account_contract::AuthStatus{true, std::nullopt, scopeOf('a')}}});
        };
        c.auth.prewarmedAuthScope = cache.cache;
        c.diagnostics.logger = logger;
        c.diagnostics.failureReporter = [](observability::CrashReportVelmoraNorvalisFailure, Runtime::Diagnostic) {
            return noHook();
        };
        c.sync.syncHook = [this](settings::VelmoraNorvalisSettings) {
            ++syncs;
            std::optional<runtime::OneShot<bool>> release;
            if (holdSync) release = heldSyncs.emplace_back();
            return syncAfter(release);
        };
        c.statsigNotice.requiredUpdatePolicy = std::make_shared<core_bridge::NorvalisRequiredUpdatePolicy>("3.4.5");
        if (notice) {
            c.statsigNotice.statsigNoticeProbe = [this] { return noticeAnswer(*notice); };
            c.statsigNotice.statsigNoticeNow = [] {
                return std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
            };
        }
        if (withDeviceCalendars) {
            c.deviceCalendars.localCalendarAuthorizationProbe = [this] { return permissionAnswer(permission); };
            c.deviceCalendars.localCalendarAccessRequest = [this] {
                ++accessRequests;
                permission = accessAnswer;
                return permissionAnswer(accessAnswer);
            };
            c.deviceCalendars.localCalendarList = [this] { return calendarsAnswer(calendars); };
            c.deviceCalendars.localCalendarEventsSource = [this](Strings ids,
                                                                 std::chrono::system_clock::time_point start,
                                                                 std::chrono::system_clock::time_point end) {
                reads.push_back(EventsRead{ids, start, end});
                std::optional<runtime::OneShot<bool>> release;
                if (holdEvents) release = heldReads.emplace_back();
                return eventsAfter(release, deviceEvents);
            };
        }
        return c;
    }

    void build(Runtime::Collaborators c) {
        Runtime::Placement placement{actors.executor(), main.executor(), [](auto, const auto&) {},
                                     blocking.value_or(actors.executor()), headless_testing::CacheRig::blockingPool()};
        runtime = std::make_shared<Runtime>(std::move(placement), std::move(c));
        runtime->setPendingWorkObserver([this](std::string call) { work.push_back(std::move(call)); });
    }
    // Built and signed in as 'a': readiness ready, 'a' publishable.
    void buildSignedIn(bool withDeviceCalendars) {
        build(collaborators(withDeviceCalendars));
        ASSERT_NO_FATAL_FAILURE(cache.confirmSignIn('a'));
        runVoid(runtime->isolated(&Runtime::resetStatsigNotice));
        ASSERT_EQ(internals(runtime).signinReadiness().authReadiness(), Readiness::ready);
        ASSERT_EQ(cache.cache->publishableScope(), scopeOf('a'));
    }

    template <class T>
    T run(runtime::Async<T> body) {
        return headless_testing::runToEnd(actors, std::move(body));
    }
    void runVoid(runtime::Async<void> body) { headless_testing::runToEnd(actors, std::move(body)); }

    // For bodies that wait on the cache's own queue (another thread): the
    // executor is run until the body has ended, for at most 20 s.
    template <class T>
    T runAcrossThreads(runtime::Async<T> body) {
        auto result = std::make_shared<std::optional<T>>();
        runtime::spawn(actors.executor(),
                       [](runtime::Async<T> b, std::shared_ptr<std::optional<T>> out) -> runtime::Async<void> {
                           *out = co_await std::move(b);
                       }(std::move(body), result));
        // The executor runs for as long as it has work; the wait steps only
        // when it has none.
        const bool ended = norvalis::support::testing::eventually(
            [&] {
                while (!result->has_value() && actors.runUntilIdle() > 0) {
                }
                return result->has_value();
            },
            std::chrono::seconds(20), std::chrono::milliseconds(1));
        if (!ended) throw std::runtime_error("the task is still waiting");
        return std::move(**result);
    }

    settings::VelmoraNorvalisHeadlessSnapshot publish() {
        return run(runtime->isolated([](Runtime& r) { return r.published().publishSnapshot(); }));
    }
    std::expected<settings::VelmoraNorvalisHeadlessSnapshot, headless::VelmoraNorvalisSettingsUpdateError> update(
        settings::VelmoraNorvalisSettingsPatch patch, std::optional<std::string> scope) {
        return run(runtime->isolated(&Runtime::updateSettings, std::move(patch), std::move(scope)));
    }
    void writeSettings(settings::VelmoraNorvalisSettingsPatch patch) {
        ASSERT_TRUE(store->apply(patch, std::nullopt, std::nullopt, std::nullopt, {}).has_value());
    }
    // Settings as a signed-in user left them: device-calendar sync on, owned
    // by `owner`, with `selection` chosen.
    void writeOwnedSettings(const std::string& owner, Strings selection = {}) {
        settings::VelmoraNorvalisSettingsPatch owned;
        owned.localCalendarSyncEnabled = true;
        owned.localCalendarOwnerScopeFingerprint = owner;
        owned.selectedLocalCalendarIDs = std::move(selection);
        writeSettings(owned);
    }
    settings::VelmoraNorvalisSettings readSettings() {
        auto loaded = store->load();
        EXPECT_TRUE(loaded.has_value());
        return loaded.value_or(settings::VelmoraNorvalisSettings{});
    }
    std::string fileBytes() const {
        std::ifstream in(settingsPath, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Settings the store refuses to read.
    void breakSettingsFile() {
        std::ofstream(settingsPath, std::ios::trunc) << "{not json";
        std::filesystem::permissions(settingsPath,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
};

inline std::string digits(char digit, std::size_t count = 64) { return std::string(count, digit); }

}  // namespace norvalis::app::headless::headless_state_testing

// ---- the rig of the hand-off, shutdown and integration tests ----------------

#include "norvalis/app/headless/headless_collaborators.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"

namespace norvalis::app::headless::headless_state_testing {

inline runtime::Async<void> recordPresentation(
    std::vector<overlay_presenting::UpcomingAutoRecordNotificationPresentation>* into,
    overlay_presenting::UpcomingAutoRecordNotificationPresentation presentation) {
    into->push_back(std::move(presentation));
    co_return;
}

// A sleep that ends when the test releases it or its task is cancelled.
inline runtime::Async<void> sleepUntilReleasedOrCancelled(runtime::OneShot<bool> release) {
    auto onCancel = [release] { (void)release.resume(false); };
    auto waiting = runtime::withCancellationHandler(release.value(), std::move(onCancel));
    (void)co_await std::move(waiting);
}

// The state rig with a recording reminder sink, recorded sleeps the test
// releases, the outage's sleeps on a virtual clock that is also the
// runtime's uptime, and the application's sync cancellation: it ends the
// running calendar sync (here: releases every held sync), after the test's
// own step and, while `holdCancellation` is set, after the test lets it go.
struct ShutdownRig : StateRig {
    testing::VirtualClock clock{&actors};
    std::vector<overlay_presenting::UpcomingAutoRecordNotificationPresentation> presented;
    std::vector<std::uint64_t> sleeps;
    std::vector<runtime::OneShot<bool>> sleepers;
    std::vector<std::uint64_t> recoverySleeps;
    int cancellations = 0;
    bool holdCancellation = false;
    std::vector<runtime::OneShot<bool>> heldCancellations;
    std::function<runtime::Async<void>()> duringCancellation;
    // Settings updates wait in their admission while `holdAdmission` is set.
    bool holdAdmission = false;
    std::vector<runtime::OneShot<bool>> heldAdmissions;
    // Collaborators a test holds, released together with the admissions.
    std::vector<runtime::OneShot<bool>> gates;

    ~ShutdownRig() {
        // Nothing may still wait on the test when the base rig shuts down;
        // the outage's sleepers leave the clock before it goes.
        holdCancellation = false;
        for (auto& held : heldCancellations) held.resume(true);
        releaseGates();
        for (auto& held : heldSyncs) held.resume(true);
        actors.runUntilIdle();
        if (runtime) runVoid(runtime->isolated([](Runtime& r) { return r.handoff().shutdown(); }));
        for (auto& sleeper : sleepers) sleeper.resume(false);
        actors.runUntilIdle();
    }

    static runtime::Async<void> cancelCalendarSync(ShutdownRig* rig) {
        ++rig->cancellations;
        if (rig->duringCancellation) co_await rig->duringCancellation();
        if (rig->holdCancellation) {
            const auto gate = rig->heldCancellations.emplace_back();
            (void)co_await gate.value();
        }
        for (auto& held : rig->heldSyncs) held.resume(true);
    }

    Runtime::Collaborators shutdownCollaborators() {
        auto c = collaborators(false);
        c.sync.syncCancellationHook = [this] { return cancelCalendarSync(this); };
        c.sync.sleepHook = [this](std::uint64_t nanoseconds) {
            sleeps.push_back(nanoseconds);
            return sleepUntilReleasedOrCancelled(sleepers.emplace_back());
        };
        auto sleep = headless::velmora_norvalis_headless_collaborators::taskSleep(
            std::shared_ptr<ports::Clock>(std::shared_ptr<void>(), &clock));
        c.signinOutage.authRecoverySleep = [this, sleep](std::uint64_t nanoseconds) {
            recoverySleeps.push_back(nanoseconds);
            return sleep(nanoseconds);
        };
        c.noteDetail.privateNoteDetailLeaseNowNanoseconds = [this] {
            return static_cast<std::uint64_t>(clock.uptime().count());
        };
        c.settingsChanges.settingsUpdateAdmissionHook = [this] {
            if (!holdAdmission) return noHook();
            return hookHeldUntil(heldAdmissions.emplace_back());
        };
        return c;
    }

    // Built over `c`, signed in as 'a' and probed: readiness ready.
    void buildReady(Runtime::Collaborators c) {
        build(std::move(c));
        ASSERT_NO_FATAL_FAILURE(cache.confirmSignIn('a'));
        runVoid(runtime->isolated(&Runtime::resetStatsigNotice));
        ASSERT_EQ(internals(runtime).signinReadiness().authReadiness(), Readiness::ready);
    }
    runtime::OneShot<bool> gate() { return gates.emplace_back(); }
    void releaseGates() {
        for (auto& held : gates) held.resume(true);
        for (auto& held : heldAdmissions) held.resume(true);
        actors.runUntilIdle();
    }

    Runtime::UpcomingNotificationSink sink() {
        return [this](overlay_presenting::UpcomingAutoRecordNotificationPresentation presentation) {
            return recordPresentation(&presented, std::move(presentation));
        };
    }
    void installSink() {
        runVoid(runtime->isolated(
            [](Runtime& r, auto... a) { return r.reminders().setUpcomingAutoRecordNotificationSink(std::move(a)...); },
            sink()));
    }

    // Releases the last sleep that lasted `nanoseconds`.
    void releaseSleepOf(std::uint64_t nanoseconds) {
        for (std::size_t i = sleeps.size(); i-- > 0;) {
            if (sleeps[i] == nanoseconds) {
                sleepers[i].resume(true);
                break;
            }
        }
        actors.runUntilIdle();
    }
    std::string blocker() {
        return run(runtime->isolated([](Runtime& r) { return r.handoff().updateHandoffBlocker(); })).value_or("none");
    }
};

}  // namespace norvalis::app::headless::headless_state_testing
