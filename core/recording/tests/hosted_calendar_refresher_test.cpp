// The hosted calendar refresher against the hosted-service double over TLS on
// loopback, with the credential source over the fake Vexil tool and the
// refresher's schedule on a driven clock.

#include "hosted_calendar_refresher.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "norvalis/hosted_double/hosted_service_double.hpp"
#include "norvalis/support/testing/eventually.hpp"
#include "norvalis/support/testing/wait_recording_clock.hpp"
#include "norvalis/support/thread_name.hpp"
#include "vexil_accounts.hpp"

namespace {

namespace hc = norvalis::recording::hosted_calendar;
namespace hd = norvalis::network::hosted_double;
namespace rtest = norvalis::recording::testing;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::int64_t kCalendarNow = 1772368496000;  // 2026-03-01T12:34:56Z
constexpr const char* kCalendarPreferences = R"({"featureEnabled":true,"meetingDetectionEnabled":true})";

template <class Pred>
bool calendar_eventually(Pred pred) {
    return norvalis::support::testing::eventually(pred, 10s, 2ms);
}

json calendar_entry(std::string id, std::string start, std::string end) {
    return json{{"eventId", std::move(id)}, {"start", std::move(start)}, {"end", std::move(end)}};
}

std::string calendar_page(const std::vector<json>& events) {
    return json{{"events", events}, {"generatedAt", "2026-03-01T12:30:00Z"}, {"stale", false}, {"truncated", false}}
        .dump();
}

// A refresher over account 1 (signed in before it starts), talking to the
// double, on a manual clock at kCalendarNow.
struct CalendarRefresherFixture {
    hd::HostedServiceDouble service;
    rtest::VexilAccounts accounts;
    norvalis::support::ManualClock clock{kCalendarNow};
    std::shared_ptr<hc::HostedCalendarState> state;
    std::mutex mutex;
    std::vector<std::string> observed_on;           // the thread of every observer call
    std::vector<std::uint64_t> observed_revisions;  // what a read in the call answered
    std::vector<std::string> observed_phases;       // what was stored at the call

    CalendarRefresherFixture() {
        accounts.sign_in(1);
        if (!accounts.refresh()) throw std::runtime_error("the fake did not sign in");
        service.accept_credential(rtest::vexil_token(1), "acct-1");
        service.set_preferences(kCalendarPreferences);
    }
    ~CalendarRefresherFixture() {
        if (!state) return;
        hc::stop(*state);
        // The refresher reads the fixture's clock: wait until it let go of the state.
        const std::weak_ptr<hc::HostedCalendarState> weak = state;
        state.reset();
        calendar_eventually([&] { return weak.expired(); });
    }

    void start(const norvalis::support::Clock* other_clock = nullptr) {
        hc::RefresherOptions options;
        options.clock = other_clock != nullptr ? other_clock : &clock;
        options.service.origin = service.origin();
        options.service.environment = [ca = service.ca_file().string()](std::string_view name) {
            return name == "VEXIL_CA_CERTIFICATE" ? std::optional<std::string>(ca) : std::nullopt;
        };
        state = hc::start(accounts.source(), std::move(options));
    }
    void observe() {
        // The observer reads the snapshot, as the home cache does: it must be
        // called after the change is stored and outside the snapshot's lock.
        // The fixture lets go of the state while the refresher may still be
        // in a last call: the call holds the state itself.
        const std::weak_ptr<hc::HostedCalendarState> weak = state;
        hc::add_observer(*state, std::make_shared<const std::function<void()>>([this, weak] {
            const auto held = weak.lock();
            if (!held) return;
            const auto revision = hc::handle_calendar_snapshot(*held).revision;
            std::string phase;
            {
                std::lock_guard snapshot_lock(held->snapshot_mutex);
                phase = held->snapshot.phase;
            }
            std::lock_guard lock(mutex);
            observed_on.push_back(norvalis::support::current_thread_name());
            observed_revisions.push_back(revision);
            observed_phases.push_back(std::move(phase));
        }));
    }
    std::size_t observer_calls() {
        std::lock_guard lock(mutex);
        return observed_on.size();
    }

    hc::HostedCalendarSnapshot stored() {
        std::lock_guard lock(state->snapshot_mutex);
        return state->snapshot;
    }
    // Waits until the stored revision reached `revision` and no refresh runs.
    bool settled_at(std::uint64_t revision) {
        return calendar_eventually([&] {
            {
                std::lock_guard lock(state->control_mutex);
                if (state->control.forced_in_progress) return false;
            }
            return stored().revision >= revision;
        });
    }
    // Refreshes that reached the double (each asks for the settings first).
    std::size_t fetches() const { return service.calls(hd::Route::Preferences); }
    // Moving the clock wakes the refresher by itself.
    void advance(std::chrono::seconds by) { clock.advance(by); }
    // Whether the fetches stay at `count` for long enough that a refresher
    // that wrongly woke would have sent its first request (only the checks
    // that nothing happened wait for it); fails at the first extra fetch.
    bool fetches_stay_at(std::size_t count) const {
        return norvalis::support::testing::holds_for([&] { return fetches() == count; }, 100ms);
    }
};

TEST(HostedCalendarRefresher, SleepsUntilTheNextRefreshAndWakesForANewAccount) {
    // Made before the fixture: the refresher's thread waits on it until the
    // fixture stops the refresher.
    const norvalis::support::testing::WaitRecordingClock clock(kCalendarNow);
    CalendarRefresherFixture f;
    f.service.accept_credential(rtest::vexil_token(2), "acct-2");
    f.start(&clock);
    ASSERT_TRUE(f.settled_at(1));
    // One wait for the whole interval, not a look every few hundred milliseconds.
    ASSERT_TRUE(calendar_eventually([&] { return !clock.waits().empty(); }));
    for (const auto wait : clock.waits()) EXPECT_GT(wait, hc::kMaxInterval - 10s);
    // Another account signs in and is admitted once the first one's data is
    // gone: the credential source wakes the refresher, which fetches for it
    // long before its interval ends.
    f.accounts.sign_in(2);
    ASSERT_TRUE(f.accounts.refresh());
    f.accounts.complete_cleanups();
    EXPECT_TRUE(calendar_eventually([&] { return f.stored().scope_fingerprint == rtest::vexil_scope(2); }));
    EXPECT_EQ(f.fetches(), 2u);
}

TEST(HostedCalendarRefresher, StoresTheAccountsCalendarAndRefreshesOnRequest) {
    CalendarRefresherFixture f;
    auto duplicate = calendar_entry("review", "2026-03-01T16:00:00Z", "2026-03-01T17:00:00Z");
    auto review = calendar_entry("review", "2026-03-01T13:00:00Z", "2026-03-01T14:00:00Z");
    review["title"] = "Review";
    review["meetingUrl"] = "https://meet.example/review";
    review["numAttendees"] = 4;
    review["responseStatus"] = "accepted";
    auto standup = calendar_entry("standup", "2026-03-01T15:00:00Z", "2026-03-01T15:30:00Z");
    standup["title"] = "Standup";
    standup["meetingUrl"] = "http://meet.example/standup";
    f.service.set_calendar_pages(
        {{"", calendar_page({standup, calendar_entry("old", "2026-02-27T10:00:00Z", "2026-02-27T11:00:00Z"), review,
                             duplicate})}});
    f.start();
    ASSERT_TRUE(f.settled_at(1));

    const auto snapshot = hc::handle_calendar_snapshot(*f.state);
    EXPECT_EQ(hc::write_snapshot_json(snapshot),
              R"({"phase":"ready","scopeFingerprint":")" + rtest::vexil_scope(1) +
                  R"(","accountGeneration":1,"refreshedAtMs":1772368496000,"generatedAt":"2026-03-01T12:30:00Z",)"
                  R"("revision":1,"events":[)"
                  R"({"eventId":"review","source":"google_calendar","title":"Review","startAt":"2026-03-01T13:00:00Z",)"
                  R"("endAt":"2026-03-01T14:00:00Z","startAtMillis":1772370000000,"endAtMillis":1772373600000,)"
                  R"("isAllDay":false,"meetingUrl":"https://meet.example/review","numAttendees":4,)"
                  R"("responseStatus":"accepted"},)"
                  R"({"eventId":"standup","source":"google_calendar","title":"Standup",)"
                  R"("startAt":"2026-03-01T15:00:00Z","endAt":"2026-03-01T15:30:00Z","startAtMillis":1772377200000,)"
                  R"("endAtMillis":1772379000000,"isAllDay":false,"meetingUrl":null,"numAttendees":null,)"
                  R"("responseStatus":"unknown"}],)"
                  R"("policy":{"featureEnabled":true,"autoRecordPopupsAllowed":false,"meetingDetectionAllowed":true},)"
                  R"("stale":false,"truncated":false})");

    // A forced request refreshes at once, asking the service to refresh too;
    // observers hear of it on the refresher's thread.
    f.observe();
    hc::handle_calendar_refresh(*f.state);
    ASSERT_TRUE(f.settled_at(2));
    EXPECT_EQ(f.observed_on, std::vector<std::string>{"norvalis-hosted-calendar"});
    EXPECT_EQ(f.observed_revisions, std::vector<std::uint64_t>{2});

    const auto events = f.service.requests(hd::Route::CalendarEvents);
    ASSERT_EQ(events.size(), 2u);
    const auto refresh_asked = [](const hd::LoggedRequest& request) {
        return std::count(request.query.begin(), request.query.end(),
                          std::pair<std::string, std::string>{"refresh", "true"}) == 1;
    };
    EXPECT_FALSE(refresh_asked(events[0]));
    EXPECT_TRUE(refresh_asked(events[1]));
    for (const auto& request : f.service.requests()) {
        SCOPED_TRACE(request.request_line);
        EXPECT_EQ(request.header("Authorization"), "Bearer " + rtest::vexil_token(1));
        EXPECT_EQ(request.header("velmora-account-id"), "acct-1");
        if (request.route == hd::Route::CalendarEvents) {
            EXPECT_EQ(std::count(request.query.begin(), request.query.end(),
                                 std::pair<std::string, std::string>{"limit", "200"}),
                      1);
        }
    }
}

TEST(HostedCalendarRefresher, ThePolicysIntervalIsClampedAndFailuresBackOff) {
    struct Case {
        const char* name;
        std::uint64_t seconds;                   // the policy's interval
        bool fail;                               // every events request fails
        std::vector<std::chrono::seconds> gaps;  // between the refreshes after the first
    };
    const Case cases[] = {
        {"0 s is 60 s", 0, false, {60s, 60s}},
        {"86400 s is 3600 s", 86400, false, {3600s}},
        {"failures back off from 15 s up to the interval", 60, true, {15s, 30s, 60s, 60s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CalendarRefresherFixture f;
        if (c.fail) f.service.script_every(hd::Route::CalendarEvents, {.answer = hd::answers::detail(503, "busy")});
        f.start();
        ASSERT_TRUE(f.settled_at(1));
        EXPECT_EQ(f.stored().phase, c.fail ? "unavailable" : "ready");
        hc::handle_calendar_refresh_policy(*f.state, true, c.seconds);
        std::size_t fetches = 1;
        std::int64_t now = kCalendarNow;
        for (const auto gap : c.gaps) {
            f.advance(gap - 1s);
            EXPECT_TRUE(f.fetches_stay_at(fetches)) << f.fetches() << " after " << (gap - 1s).count() << " s";
            f.advance(1s);
            now += std::chrono::milliseconds(gap).count();
            ++fetches;
            EXPECT_TRUE(f.settled_at(fetches));
            EXPECT_EQ(f.fetches(), fetches);
            // Not a refresh that came a second early and was counted late.
            if (!c.fail) {
                EXPECT_EQ(f.stored().refreshed_at_ms, static_cast<std::uint64_t>(now));
            }
        }
    }
}

TEST(HostedCalendarRefresher, ForcedRequestsAreTakenOnlyWhileEnabledAndNoForcedRefreshRuns) {
    struct Case {
        const char* name;
        bool during_forced;     // the running refresh was forced (else it is the first, unforced one)
        int requests;           // forced requests while it runs
        std::size_t refreshes;  // in all, once everything settled
    };
    const Case cases[] = {
        {"two during a forced refresh", true, 2, 2},
        {"one during an unforced refresh", false, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CalendarRefresherFixture f;
        const std::size_t running = c.during_forced ? 2 : 1;
        f.service.script(hd::Route::CalendarEvents, running, {.delay = 500ms});
        f.start();
        if (c.during_forced) {
            ASSERT_TRUE(f.settled_at(1));
            hc::handle_calendar_refresh(*f.state);
        }
        ASSERT_TRUE(f.service.wait_for_requests(2 * running, 10s));  // settings and events of the running one
        for (int i = 0; i < c.requests; ++i) hc::handle_calendar_refresh(*f.state);
        ASSERT_TRUE(f.settled_at(c.refreshes));
        EXPECT_TRUE(f.fetches_stay_at(c.refreshes)) << f.fetches();
    }

    // Disabled: neither a forced request nor time starts a refresh.
    CalendarRefresherFixture f;
    f.start();
    ASSERT_TRUE(f.settled_at(1));
    hc::handle_calendar_refresh_policy(*f.state, false, 600);
    hc::handle_calendar_refresh(*f.state);
    f.advance(7200s);
    EXPECT_TRUE(f.fetches_stay_at(1u)) << f.fetches();
    // Enabled again, the refresher goes by its schedule: the last refresh is long past.
    hc::handle_calendar_refresh_policy(*f.state, true, 600);
    EXPECT_TRUE(f.settled_at(2));
    EXPECT_EQ(f.fetches(), 2u);
}

TEST(HostedCalendarRefresher, ASignOutHidesTheSnapshotAndPublishesAuthUnavailable) {
    CalendarRefresherFixture f;
    f.start();
    ASSERT_TRUE(f.settled_at(1));
    f.observe();
    EXPECT_EQ(hc::handle_calendar_snapshot(*f.state).phase, "ready");

    // Refreshing is off meanwhile, so that the old account's snapshot stays stored.
    hc::handle_calendar_refresh_policy(*f.state, false, 3600);
    f.accounts.sign_out();
    EXPECT_FALSE(f.accounts.refresh());
    // The stored snapshot belongs to an account that is gone.
    EXPECT_EQ(hc::handle_calendar_snapshot(*f.state), hc::HostedCalendarSnapshot{});
    EXPECT_EQ(f.stored().phase, "ready");

    hc::handle_calendar_refresh_policy(*f.state, true, 3600);  // the account changed: a refresh is due at once
    ASSERT_TRUE(f.settled_at(2));
    const auto snapshot = hc::handle_calendar_snapshot(*f.state);
    EXPECT_EQ(hc::write_snapshot_json(snapshot),
              R"({"phase":"auth-unavailable","scopeFingerprint":null,"accountGeneration":null,"refreshedAtMs":0,)"
              R"("generatedAt":null,"revision":2,"events":[],)"
              R"("policy":{"featureEnabled":false,"autoRecordPopupsAllowed":false,"meetingDetectionAllowed":false},)"
              R"("stale":false,"truncated":false})");
    EXPECT_EQ(f.observer_calls(), 1u);
    EXPECT_EQ(f.fetches(), 1u);  // nothing was asked without an account
}

TEST(HostedCalendarRefresher, WithoutAnAccountManagerTheCalendarIsAuthUnavailable) {
    norvalis::support::ManualClock clock{kCalendarNow};
    auto state = hc::start(nullptr, {.clock = &clock});
    EXPECT_TRUE(calendar_eventually([&] { return hc::handle_calendar_snapshot(*state).revision == 1; }));
    EXPECT_EQ(hc::handle_calendar_snapshot(*state).phase, "auth-unavailable");
    hc::stop(*state);
    const std::weak_ptr<hc::HostedCalendarState> weak = state;
    state.reset();
    EXPECT_TRUE(calendar_eventually([&] { return weak.expired(); }));
}

TEST(HostedCalendarRefresher, AnAccountChangeDuringTheFetchStoresNothingOfIt) {
    CalendarRefresherFixture f;
    f.service.script(hd::Route::CalendarEvents, 1, {.delay = 800ms});
    f.start();
    f.observe();  // before the held answer comes
    ASSERT_TRUE(f.service.wait_for_requests(2, 10s));
    f.accounts.sign_in(2);
    ASSERT_TRUE(f.accounts.refresh());
    ASSERT_TRUE(f.settled_at(1));
    ASSERT_TRUE(calendar_eventually([&] { return f.observer_calls() >= 1; }));
    std::lock_guard lock(f.mutex);
    // The first account's answer came after it was replaced: never stored.
    EXPECT_EQ(f.observed_phases.front(), "auth-unavailable");
    EXPECT_EQ(std::count(f.observed_phases.begin(), f.observed_phases.end(), "ready"), 0);
    EXPECT_EQ(f.service.calls(hd::Route::CalendarEvents), 1u);
}

TEST(HostedCalendarRefresher, TheRefresherEndsWhenTheLastHandleGoes) {
    CalendarRefresherFixture f;
    f.start();
    ASSERT_TRUE(f.settled_at(1));
    // Without a stop: the thread lets go of the state whenever its wait ends
    // (the driven clock ends it at every move).
    const std::weak_ptr<hc::HostedCalendarState> weak = f.state;
    f.state.reset();
    EXPECT_TRUE(calendar_eventually([&] { return weak.expired(); }));
}

TEST(HostedCalendarRefresher, ASnapshotOverItsSizeLosesItsLastEvents) {
    CalendarRefresherFixture f;
    std::vector<json> events;
    for (int i = 0; i < 200; ++i) {
        char start[32];
        std::snprintf(start, sizeof start, "2026-03-02T%02d:%02d:00Z", i / 60, i % 60);
        auto event = calendar_entry("event-" + std::to_string(1000 + i), start, "2026-03-03T00:00:00Z");
        event["title"] = std::string(500, 't');
        events.push_back(std::move(event));
    }
    f.service.set_calendar_pages({{"", calendar_page(events)}});
    f.start();
    ASSERT_TRUE(f.settled_at(1));

    const auto snapshot = hc::handle_calendar_snapshot(*f.state);
    EXPECT_EQ(snapshot.phase, "ready");
    EXPECT_TRUE(snapshot.truncated);
    const auto text = hc::write_snapshot_json(snapshot);
    EXPECT_LE(text.size(), hc::kMaxSnapshotJsonBytes);
    ASSERT_GT(snapshot.events.size(), 10u);
    ASSERT_LT(snapshot.events.size(), 200u);
    // The first events stay, in order; one more would not have fitted.
    for (std::size_t i = 0; i < snapshot.events.size(); ++i) {
        EXPECT_EQ(snapshot.events[i].event_id, "event-" + std::to_string(1000 + i));
    }
    EXPECT_GT(text.size() + 1 + text.size() / snapshot.events.size(), hc::kMaxSnapshotJsonBytes);
}

TEST(HostedCalendarRefresher, ADisabledAnswerStopsRefreshingAndKeepsAReadySnapshot) {
    struct Case {
        const char* name;
        const char* preferences;  // when the disabled answer comes
        std::uint64_t revision;
        hc::HostedCalendarPolicy policy;
    };
    const Case cases[] = {
        {"the same policy", kCalendarPreferences, 1, {true, false, true}},
        {"another policy", R"({"featureEnabled":true})", 2, {true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CalendarRefresherFixture f;
        f.start();
        ASSERT_TRUE(f.settled_at(1));
        f.observe();
        f.service.set_preferences(c.preferences);
        f.service.script(hd::Route::CalendarEvents, 2,
                         {.answer = hd::answers::detail(503, "calendar_refresh_disabled")});
        hc::handle_calendar_refresh(*f.state);
        ASSERT_TRUE(calendar_eventually([&] { return f.observer_calls() == 1; }));
        ASSERT_TRUE(f.settled_at(c.revision));
        const auto snapshot = hc::handle_calendar_snapshot(*f.state);
        EXPECT_EQ(snapshot.phase, "ready");
        EXPECT_EQ(snapshot.revision, c.revision);
        EXPECT_EQ(snapshot.policy, c.policy);
        EXPECT_FALSE(snapshot.stale);

        // Off until the policy request enables it again.
        hc::handle_calendar_refresh(*f.state);
        f.advance(7200s);
        EXPECT_TRUE(f.fetches_stay_at(2u)) << f.fetches();
    }
}

TEST(HostedCalendarRefresher, AFailedFetchMarksAReadySnapshotStale) {
    CalendarRefresherFixture f;
    f.start();
    ASSERT_TRUE(f.settled_at(1));
    f.service.script(hd::Route::CalendarEvents, 2, {.answer = hd::answers::detail(503, "busy")});
    hc::handle_calendar_refresh(*f.state);
    ASSERT_TRUE(f.settled_at(2));
    auto snapshot = hc::handle_calendar_snapshot(*f.state);
    EXPECT_EQ(snapshot.phase, "ready");
    EXPECT_TRUE(snapshot.stale);
    EXPECT_EQ(snapshot.revision, 2u);

    // The next success replaces it whole.
    f.advance(15s);
    ASSERT_TRUE(f.settled_at(3));
    snapshot = hc::handle_calendar_snapshot(*f.state);
    EXPECT_FALSE(snapshot.stale);
    EXPECT_EQ(snapshot.refreshed_at_ms, static_cast<std::uint64_t>(kCalendarNow + 15'000));
}

TEST(HostedCalendarRefresher, AnUnauthorizedAnswerCostsOneCredentialRefreshAndOneMoreFetch) {
    CalendarRefresherFixture f;
    f.service.script(hd::Route::Preferences, 1, {.answer = hd::answers::unauthorized()});
    f.start();
    ASSERT_TRUE(f.settled_at(1));
    EXPECT_EQ(f.stored().phase, "ready");
    EXPECT_EQ(f.fetches(), 2u);

    // Refused every time: one retry per refresh, then the snapshot goes stale.
    f.service.script_every(hd::Route::Preferences, {.answer = hd::answers::unauthorized()});
    hc::handle_calendar_refresh(*f.state);
    ASSERT_TRUE(f.settled_at(2));
    EXPECT_EQ(f.fetches(), 4u);
    EXPECT_TRUE(f.stored().stale);
}

}  // namespace
