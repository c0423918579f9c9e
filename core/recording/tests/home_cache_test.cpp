// The home cache over a real recording runtime, the hosted calendar
// refresher and the hosted-service double over TLS on loopback, with the
// credential source over the fake Vexil tool; its schedule on a driven clock.

#include "home_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "norvalis/hosted_double/hosted_service_double.hpp"
#include "runtime_harness.hpp"
#include "vexil_accounts.hpp"

namespace {

namespace hcache = norvalis::recording::home_cache;
namespace hcal = norvalis::recording::hosted_calendar;
namespace hd = norvalis::network::hosted_double;
namespace rtest = norvalis::recording::testing;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using norvalis::recording::runtime_test::eventually;

constexpr std::int64_t kHomeNow = 1772368496000;  // 2026-03-01T12:34:56Z
constexpr const char* kAccountHash = "ba36a4edd92d37c66d4e05462aea603a0f34c2eea5cbe39d7b704f642fca326f";
constexpr const char* kHomeNotes =
    R"({"notes":[{"id":"note-1","title":"Weekly","recordingStartTime":"2026-03-01T10:00:00Z","status":"complete"}]})";

// A private directory for the cache file, removed afterwards.
struct HomeDirectory {
    fs::path path;
    HomeDirectory() {
        std::string pattern = (fs::temp_directory_path() / "norvalis-home-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path = pattern;
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
    }
    ~HomeDirectory() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string cache() const { return (path / "home-cache-v1.json").string(); }
    fs::path widget() const { return path / "widget-snapshot-v1.json"; }
    void write(const fs::path& file) const {
        std::ofstream(file) << "{}";
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    }
};

std::string home_request_fingerprint(int account) { return rtest::vexil_scope(account).substr(3); }

json home_event(std::string id, std::string start, std::string end) {
    return json{{"eventId", std::move(id)}, {"start", std::move(start)}, {"end", std::move(end)}};
}

// An engine, a signed-in account 1, the double serving its calendar and
// notes, and a hosted calendar that has stored its first snapshot, all on
// one manual clock; the home cache is started by the test.
struct HomeFixture {
    hd::HostedServiceDouble service;
    rtest::VexilAccounts accounts;
    std::shared_ptr<norvalis::support::ManualClock> clock = std::make_shared<norvalis::support::ManualClock>(kHomeNow);
    norvalis::recording::runtime_test::TestEngine engine;
    std::shared_ptr<hcal::HostedCalendarState> calendar;
    HomeDirectory directory;
    hcache::HomeCacheHandle handle;

    // With `calendar_fails`, every events request fails: the hosted calendar
    // has no usable snapshot.
    explicit HomeFixture(bool calendar_fails = false) {
        if (calendar_fails)
            service.script_every(hd::Route::CalendarEvents, {.answer = hd::answers::detail(503, "busy")});
        accounts.sign_in(1);
        if (!accounts.refresh()) throw std::runtime_error("the fake did not sign in");
        service.accept_credential(rtest::vexil_token(1), "acct-1");
        service.set_preferences(R"({"featureEnabled":true})");
        auto review = home_event("review", "2026-03-01T15:00:00Z", "2026-03-01T16:00:00Z");
        review["title"] = "Review";
        review["meetingUrl"] = "https://meet.example/review";
        review["responseStatus"] = "accepted";
        service.set_calendar_pages(
            {{"", json{{"events", {home_event("standup", "2026-03-01T09:00:00Z", "2026-03-01T09:15:00Z"), review}},
                       {"generatedAt", "2026-03-01T12:30:00Z"},
                       {"stale", false},
                       {"truncated", false}}
                      .dump()}});
        service.set_notes(kHomeNotes);
        // The engine runs on a clock of its own: its threads move it as they sleep.
        auto opened = norvalis::recording::runtime_test::open_test_engine();
        if (!opened) throw std::runtime_error("the engine did not open");
        engine = std::move(*opened);

        hcal::RefresherOptions options;
        options.clock = clock.get();
        options.service.origin = service.origin();
        options.service.environment = [ca = service.ca_file().string()](std::string_view name) {
            return name == "VEXIL_CA_CERTIFICATE" ? std::optional<std::string>(ca) : std::nullopt;
        };
        calendar = hcal::start(accounts.source(), std::move(options));
        const char* phase = calendar_fails ? "unavailable" : "ready";
        if (!eventually([&] { return hcal::handle_calendar_snapshot(*calendar).phase == phase; })) {
            throw std::runtime_error("the hosted calendar did not refresh: " +
                                     hcal::write_snapshot_json(hcal::handle_calendar_snapshot(*calendar)) + " " +
                                     std::to_string(service.requests().size()));
        }
    }
    ~HomeFixture() {
        handle = {};
        hcal::stop(*calendar);
        const std::weak_ptr<hcal::HostedCalendarState> weak = calendar;
        calendar.reset();
        eventually([&] { return weak.expired(); });
    }

    void start() {
        auto started = hcache::start(*engine, calendar, directory.cache(), "epoch-1", 0);
        ASSERT_TRUE(started.has_value());
        handle = std::move(*started);
    }
    hcache::HomeCacheState& state() const { return *handle.state(); }
    std::optional<json> snapshot(hcache::HomeCacheSource source = hcache::HomeCacheSource::PrivateNotes) const {
        auto answer = hcache::handle_snapshot(state(), home_request_fingerprint(1), source);
        EXPECT_TRUE(answer.has_value());
        return answer ? *answer : std::nullopt;
    }
    // Until the document holds a ready calendar and ready notes.
    bool complete() const {
        return eventually([this] {
            const auto document = snapshot();
            // Notes without a source (the error form) are left out of the answer.
            return document && document->at("calendar").at("state") == "ready" && document->contains("notes") &&
                   document->at("notes").at("state") == "ready";
        });
    }
    std::size_t notes_fetches() const { return service.calls(hd::Route::Notes); }
    // Long enough for a cache that wrongly woke to have asked for the notes.
    // Whether the notes fetches stay at `count` for long enough that a cache
    // that wrongly woke would have asked for the notes; fails at the first
    // extra fetch.
    bool notes_fetches_stay_at(std::size_t count) const {
        return norvalis::support::testing::holds_for([&] { return notes_fetches() == count; }, 100ms);
    }
    // Until the cache's thread and the hosted calendar's both wait for their
    // clock: whatever ran has ended and its next time is set.
    // Until the cache's and the hosted calendar's threads both wait on the
    // clock with no wake of the cache's pending: nothing happens then until
    // the test moves the clock or asks.
    bool idle() const {
        return eventually([this] {
            if (clock->waiting() != 2) return false;
            std::lock_guard lock(state().wake_mutex);
            return !state().wake.calendar_changed && !state().wake.refresh_requested;
        });
    }
};

TEST(HomeCacheStart, RefusesBadArgumentsAndUnsafeLocations) {
    norvalis::support::ManualClock clock{kHomeNow};
    auto opened = norvalis::recording::runtime_test::open_test_engine();
    ASSERT_TRUE(opened.has_value());
    auto& engine = *opened;
    auto calendar = hcal::start(nullptr, {.clock = &clock});
    HomeDirectory directory;
    const std::string cache = directory.cache();

    struct Case {
        const char* name;
        std::string path;
        std::string epoch;
        std::int64_t offset;
        std::optional<hcache::StartError> error;
    };
    const Case arguments[] = {
        {"a relative path", "cache/home-cache-v1.json", "e", 0, hcache::StartError::InvalidArgument},
        {"another file name", (directory.path / "home-cache-v2.json").string(), "e", 0,
         hcache::StartError::InvalidArgument},
        {"an empty epoch", cache, "", 0, hcache::StartError::InvalidArgument},
        {"a 129-byte epoch", cache, std::string(129, 'e'), 0, hcache::StartError::InvalidArgument},
        {"an epoch with a space", cache, "epoch 1", 0, hcache::StartError::InvalidArgument},
        {"offset 86401", cache, "e", 86401, hcache::StartError::InvalidArgument},
        {"offset -86401", cache, "e", -86401, hcache::StartError::InvalidArgument},
        {"offset -86400 and a 128-byte epoch", cache, std::string(128, '~'), -86400, std::nullopt},
        {"offset 86400", cache, "!", 86400, std::nullopt},
    };
    for (const auto& c : arguments) {
        SCOPED_TRACE(c.name);
        auto started = hcache::start(*engine, calendar, c.path, c.epoch, c.offset);
        ASSERT_EQ(started.has_value(), !c.error.has_value());
        if (c.error) {
            EXPECT_EQ(started.error(), *c.error);
        }
    }

    // The cache directory and file must be the user's own and private.
    const auto make_unsafe = [&](const char* how) {
        const fs::path dir = directory.path / how;
        fs::create_directory(dir);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
        const std::string name = how;
        if (name == "group-readable") fs::permissions(dir, fs::perms(0755), fs::perm_options::replace);
        if (name == "another-owner") {
            EXPECT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        }
        if (name == "linked-file") fs::create_symlink(directory.path / "elsewhere.json", dir / "home-cache-v1.json");
        if (name == "directory-file") fs::create_directory(dir / "home-cache-v1.json");
        if (name == "linked-widget")
            fs::create_symlink(directory.path / "elsewhere.json", dir / "widget-snapshot-v1.json");
        if (name == "linked-directory") {
            fs::remove(dir);
            fs::create_directory_symlink(directory.path, dir);
        }
        if (name == "foreign-file") {
            directory.write(dir / "home-cache-v1.json");
            EXPECT_EQ(::chown((dir / "home-cache-v1.json").c_str(), 65534, 65534), 0);
        }
        return (dir / "home-cache-v1.json").string();
    };
    for (const char* how : {"group-readable", "another-owner", "linked-file", "directory-file", "linked-widget",
                            "linked-directory", "foreign-file"}) {
        SCOPED_TRACE(how);
        auto started = hcache::start(*engine, calendar, make_unsafe(how), "e", 0);
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error(), hcache::StartError::UnsafeLocation);
    }

    // A private directory: both files go.
    directory.write(cache);
    directory.write(directory.widget());
    auto started = hcache::start(*engine, calendar, cache, "e", 0);
    ASSERT_TRUE(started.has_value());
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_FALSE(fs::exists(directory.widget()));
    *started = hcache::HomeCacheHandle{};
    // The refresher reads the test's clock: wait until it let go of the state.
    hcal::stop(*calendar);
    const std::weak_ptr<hcal::HostedCalendarState> weak = calendar;
    calendar.reset();
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST(HomeCacheDocument, HoldsTheAccountsCalendarAndNotesForItsFingerprintOnly) {
    HomeFixture f;
    f.start();
    ASSERT_TRUE(f.complete());
    // The hosted calendar's notice of its snapshot may reach the cache after
    // the first build stored it, and renders the calendar once more.
    ASSERT_TRUE(f.idle());
    const auto document = *f.snapshot();
    const std::string text = document.dump();

    // Keys in byte order at every level, as serialized.
    std::vector<std::string> keys;
    for (const auto& [key, value] : document.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"accountScopeHash", "authScopeFingerprint", "calendar", "generatedAt",
                                              "notes", "schemaVersion", "sessionEpoch"}));
    EXPECT_EQ(document["accountScopeHash"], kAccountHash);
    EXPECT_EQ(document["authScopeFingerprint"], home_request_fingerprint(1));
    EXPECT_EQ(document["generatedAt"], "2026-03-01T12:34:56.000Z");
    EXPECT_EQ(document["schemaVersion"], 1);
    EXPECT_EQ(document["sessionEpoch"], "epoch-1");
    EXPECT_EQ(document["calendar"].dump(),
              R"({"fetchedAt":"2026-03-01T12:34:56.000Z","result":{"dayCount":1,"dayOffset":0,"events":[)"
              R"({"endTime":"2026-03-01T09:15:00Z","id":"standup","responseStatus":"unknown",)"
              R"("startTime":"2026-03-01T09:00:00Z","title":"Untitled meeting"},)"
              R"({"endTime":"2026-03-01T16:00:00Z","id":"review","joinURL":"https://meet.example/review",)"
              R"("responseStatus":"accepted","startTime":"2026-03-01T15:00:00Z","title":"Review"}],)"
              R"("generatedAt":"2026-03-01T12:30:00Z","stale":false,"truncated":false},"state":"ready"})");
    const auto& notes = document["notes"];
    EXPECT_EQ(notes["fetchedAt"], "2026-03-01T12:34:56.000Z");
    EXPECT_EQ(notes["source"], "private-notes");
    EXPECT_EQ(notes["state"], "ready");
    ASSERT_EQ(notes["result"]["meetings"].size(), 1u);
    EXPECT_EQ(notes["result"]["meetings"][0]["id"], "note-1");

    // The notes only go to the source they came from.
    const auto meetings = f.snapshot(hcache::HomeCacheSource::Meetings);
    ASSERT_TRUE(meetings.has_value());
    EXPECT_FALSE(meetings->contains("notes"));
    EXPECT_EQ(meetings->at("calendar"), document["calendar"]);

    // Fingerprints: lowercase hex of 64 digits only; another account's gets nothing.
    std::string upper = home_request_fingerprint(1);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& refused : {upper, home_request_fingerprint(1).substr(1), rtest::vexil_scope(1)}) {
        EXPECT_FALSE(hcache::handle_snapshot(f.state(), refused, hcache::HomeCacheSource::PrivateNotes).has_value());
        EXPECT_FALSE(hcache::handle_changes(f.state(), refused).has_value());
    }
    const auto other =
        hcache::handle_snapshot(f.state(), home_request_fingerprint(2), hcache::HomeCacheSource::PrivateNotes);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(*other, std::nullopt);
    EXPECT_EQ(*hcache::handle_changes(f.state(), home_request_fingerprint(2)), json::array());

    // Both sections changed since start; asked again, nothing did.
    const auto entry = [](const char* resource) {
        return json{{"accountScopeFingerprint", home_request_fingerprint(1)}, {"resource", resource}};
    };
    EXPECT_EQ(*hcache::handle_changes(f.state(), home_request_fingerprint(1)),
              json::array({entry("calendar"), entry("notes")}));
    EXPECT_EQ(*hcache::handle_changes(f.state(), home_request_fingerprint(1)), json::array());
    EXPECT_LT(text.size(), hcache::kMaxDocumentBytes);
}

TEST(HomeCacheDocument, ASectionWithoutAFreshResultIsCarriedOverOrAnError) {
    HomeFixture f(true);
    f.start();
    ASSERT_TRUE(eventually([&] {
        const auto document = f.snapshot();
        return document && document->contains("notes");
    }));
    auto document = *f.snapshot();
    EXPECT_EQ(document["calendar"].dump(), R"({"fetchedAt":"2026-03-01T12:34:56.000Z","result":null,"state":"error"})");
    const json notes = document["notes"];

    // The hosted calendar's next try succeeds and publishes: the calendar is
    // rendered at once, and the notes are carried over as they were.
    f.service.script_every(hd::Route::CalendarEvents, {});
    f.clock->advance(15s);
    ASSERT_TRUE(eventually([&] {
        const auto next = f.snapshot();
        return next && next->at("calendar").at("state") == "ready";
    }));
    document = *f.snapshot();
    EXPECT_EQ(document["generatedAt"], "2026-03-01T12:35:11.000Z");
    EXPECT_EQ(document["calendar"]["fetchedAt"], "2026-03-01T12:35:11.000Z");
    EXPECT_EQ(document["notes"], notes);
    EXPECT_EQ(f.notes_fetches(), 1u);
}

TEST(HomeCacheDocument, TodaysEventsAreTheUnendedFirstOnesAfterTheLastEndedOnes) {
    // 23:30 UTC with the holder at +01:00 (00:30 local): today runs from
    // 23:00 UTC to 23:00 UTC of the next day.
    constexpr std::int64_t kHour = 3'600'000;
    constexpr std::int64_t kMidnight = 1772323200000;  // 2026-03-01T00:00:00Z
    const std::int64_t now = kMidnight + 23 * kHour + kHour / 2;
    const std::int64_t day_start = kMidnight + 23 * kHour;

    const auto event = [](std::string id, std::int64_t start, std::int64_t end) {
        hcal::HostedCalendarEvent e;
        e.event_id = std::move(id);
        e.start_at_millis = start;
        e.end_at_millis = end;
        return e;
    };
    // The window's edges.
    {
        const std::vector<hcal::HostedCalendarEvent> edges = {
            event("before", day_start - 1, now + 1), event("first", day_start, now + 1),
            event("last", day_start + 24 * kHour - 1, day_start + 25 * kHour),
            event("after", day_start + 24 * kHour, day_start + 25 * kHour)};
        bool truncated = false;
        std::vector<std::string> ids;
        for (const auto& e : hcache::select_today(edges, now, 3600, truncated)) ids.push_back(e.event_id);
        EXPECT_EQ(ids, (std::vector<std::string>{"first", "last"}));
        EXPECT_FALSE(truncated);
    }

    struct Case {
        const char* name;
        int ended;                                     // the first ones of the day, already over
        int upcoming;                                  // then these, not yet ended
        std::vector<std::string> expected_first_last;  // of the selection
        std::size_t count;
        bool truncated;
    };
    const Case cases[] = {
        {"130 with 40 ended", 40, 90, {"ended-30", "upcoming-89"}, 100, true},
        {"150 with 30 ended", 30, 120, {"upcoming-0", "upcoming-99"}, 100, true},
        {"60 with 30 ended", 30, 30, {"ended-0", "upcoming-29"}, 60, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<hcal::HostedCalendarEvent> events;
        for (int i = 0; i < c.ended; ++i) events.push_back(event("ended-" + std::to_string(i), day_start, now - 1));
        for (int i = 0; i < c.upcoming; ++i) {
            events.push_back(event("upcoming-" + std::to_string(i), day_start + i * 1000, now));
        }
        bool truncated = false;
        const auto selected = hcache::select_today(events, now, 3600, truncated);
        ASSERT_EQ(selected.size(), c.count);
        EXPECT_EQ(selected.front().event_id, c.expected_first_last[0]);
        EXPECT_EQ(selected.back().event_id, c.expected_first_last[1]);
        EXPECT_EQ(truncated, c.truncated);
        // Ended ones first, each group in the snapshot's order.
        const auto first_upcoming = std::find_if(selected.begin(), selected.end(),
                                                 [](const auto& e) { return e.event_id.starts_with("upcoming"); });
        EXPECT_TRUE(std::all_of(first_upcoming, selected.end(),
                                [](const auto& e) { return e.event_id.starts_with("upcoming"); }));
        EXPECT_TRUE(std::is_sorted(selected.begin(), first_upcoming, [](const auto& a, const auto& b) {
            return std::stoi(a.event_id.substr(6)) < std::stoi(b.event_id.substr(6));
        }));
    }
}

TEST(HomeCacheSchedule, FullRefreshesFollowSuccessFailureRequestsAndRuntimeChanges) {
    HomeFixture f;
    f.start();
    ASSERT_TRUE(f.complete());
    ASSERT_EQ(f.notes_fetches(), 1u);
    ASSERT_TRUE(f.idle());
    const auto notes_after = [&f](std::chrono::milliseconds quiet_for, std::chrono::milliseconds due,
                                  std::size_t fetches) {
        f.clock->advance(quiet_for);
        EXPECT_TRUE(f.notes_fetches_stay_at(fetches - 1))
            << f.notes_fetches() << ": too early, after " << quiet_for.count() << " ms";
        f.clock->advance(due);
        EXPECT_TRUE(eventually([&] { return f.notes_fetches() == fetches; })) << f.notes_fetches() << " of " << fetches;
        EXPECT_TRUE(f.idle());
    };

    // After a success: 300 s.
    notes_after(299s, 1s, 2);

    // Runtime changes: 1 s after the last one.
    norvalis::recording::notify_change_observers(*f.engine);
    f.clock->advance(600ms);
    norvalis::recording::notify_change_observers(*f.engine);
    notes_after(600ms, 400ms, 3);

    // A request: at once. After a failure: 15 s.
    // (An answer that cannot be read: a refused one would start the service's back-off.)
    f.service.script_every(hd::Route::Notes, {.answer = hd::answers::malformed_json()});
    hcache::handle_refresh(f.state());
    ASSERT_TRUE(eventually([&] { return f.notes_fetches() == 4; }));
    ASSERT_TRUE(f.idle());
    notes_after(14s, 1s, 5);
    // The failures kept the document.
    EXPECT_TRUE(f.snapshot().has_value());
}

TEST(HomeCacheFence, ARevokeDuringABuildStoresNothing) {
    HomeFixture f;
    f.service.script(hd::Route::Notes, 1, {.delay = 600ms});
    // The build after the revoke reads other notes, so that what the cache
    // holds tells the two builds apart.
    constexpr const char* later =
        R"({"notes":[{"id":"note-2","title":"Later","recordingStartTime":"2026-03-01T11:00:00Z","status":"complete"}]})";
    f.service.script(hd::Route::Notes, 2, {.answer = hd::answers::json(200, later), .delay = 300ms});
    f.start();
    ASSERT_TRUE(eventually([&] { return f.notes_fetches() == 1; }));
    EXPECT_EQ(hcache::handle_revoke(f.state()), hcache::PrivateFileRemoval::Removed);
    hcache::handle_refresh(f.state());
    // A calendar notice reaches the cache during the first build, as the
    // hosted calendar's notice of its first snapshot does on a busy machine.
    hcache::wake(f.state(), hcache::WakeReason::CalendarChanged);
    const auto holds = [](const std::optional<json>& document, std::string_view title) {
        return document && document->dump().find(R"("title":")" + std::string(title) + '"') != std::string::npos;
    };

    // The second build asks for the notes only once the first one ended, and
    // the first one's notes are never stored. What the cache holds then is
    // the calendar alone (the notice is rendered before the second build
    // starts), or already the second build's notes on a slow machine.
    ASSERT_TRUE(eventually([&] { return f.notes_fetches() == 2; }));
    const auto afterTheFirst = f.snapshot();
    EXPECT_FALSE(holds(afterTheFirst, "Weekly")) << afterTheFirst.value_or(json()).dump();
    EXPECT_TRUE(f.complete());
    EXPECT_TRUE(holds(f.snapshot(), "Later")) << f.snapshot().value_or(json()).dump();
}

TEST(HomeCacheFence, SigningOutDropsTheDocumentAndDeletesTheCacheFile) {
    HomeFixture f;
    f.start();
    ASSERT_TRUE(f.complete());
    f.directory.write(f.directory.cache());  // as a former version left it

    f.accounts.sign_out();
    EXPECT_FALSE(f.accounts.refresh());
    EXPECT_EQ(f.snapshot(), std::nullopt);
    // The hosted calendar notices and publishes; the cache drops its document.
    EXPECT_TRUE(eventually([&] { return !fs::exists(f.directory.cache()); }));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(f.state().document_mutex);
        return f.state().slot.document == nullptr;
    }));
}

TEST(HomeCacheFence, AfterStopNoCallbackHasAnEffect) {
    HomeFixture f;
    f.start();
    ASSERT_TRUE(f.complete());
    const auto state = f.handle.state();
    EXPECT_EQ(hcache::handle_stop(*state), hcache::PrivateFileRemoval::Removed);
    const auto fetched = f.notes_fetches();

    norvalis::recording::notify_change_observers(*f.engine);
    hcal::handle_calendar_refresh(*f.calendar);
    ASSERT_TRUE(eventually([&] { return hcal::handle_calendar_snapshot(*f.calendar).revision >= 2; }));
    f.clock->advance(hcache::kFullRefreshPeriod);

    EXPECT_TRUE(f.notes_fetches_stay_at(fetched)) << f.notes_fetches();
    EXPECT_EQ(f.snapshot(), std::nullopt);
    std::lock_guard lock(state->wake_mutex);
    EXPECT_FALSE(state->wake.calendar_changed);
    EXPECT_FALSE(state->wake.refresh_deadline.has_value());
}

}  // namespace
