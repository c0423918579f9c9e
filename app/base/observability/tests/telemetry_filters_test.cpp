/*
 * Exercises the filters that decide what may leave in a breadcrumb, a metadata map or a user
 * record. Names are checked by shape and by category, metadata is cut down to known keys with
 * known words, and numbers shrink to their sign. A breadcrumb goes through these rules again on
 * its way out: it is rebuilt from its own fields, and one that does not qualify is dropped whole.
 * The identity tests cover the accepted form of user identifiers and the order in which sources of
 * an installation identifier are tried.
 */
#include "norvalis/app/observability/telemetry_filters.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_user_defaults.hpp"
#include "norvalis/app/observability/telemetry_events.hpp"

namespace norvalis::app::observability {
namespace {

using Policy = VelmoraNorvalisDiagnosticsPolicy;
using Level = ports::CrashReportLevel;

// A name is reportable just in the category it belongs to, so the same event text appears in
// several rows with different categories.
TEST(TelemetryBreadcrumbFilterTest, NamesByCategory) {
    struct Case {
        std::string event;
        const char* category;
        bool reportable;
    };
    // A known prefix is not enough: "auth:vexil-login:unlisted" is refused beside its listed
    // neighbour, and so is "memory_high" for "memory-high". Two names under one prefix may also
    // belong to different categories, as sqlite-blocked is shared and timing is startup.
    // Categories are compared with case, so "Shared" matches nothing.
    const Case cases[] = {
        {"velmora-norvalis-error:memory-high", "shared", true},
        {"velmora-norvalis-error:memory-high", "capture", false},
        {"velmora-norvalis-error:memory_high", "shared", false},
        {"velmora-norvalis-native-bootstrap:lease-acquired", "shared", true},
        {"velmora-norvalis-upload:transport-binding-recovered", "shared", true},
        {"auth:vexil-login:begin", "shared", true},
        {"calendar:headless-sync:ready", "shared", true},
        {"velmora-norvalis-startup:sqlite-blocked", "shared", true},
        {"auth:vexil-login:unlisted", "shared", false},
        {"velmora-norvalis-capture:startup-recovery-blocked", "capture", true},
        {"recording-engine:diagnostic-redacted", "capture", true},
        {"microphone-capture:unlisted", "capture", false},
        {"capture:aec:diagnostics", "capture", false},
        {"capture:aec:route-changed", "capture", false},
        {"app:ready", "startup", true},
        {"velmora-norvalis-startup:timing", "startup", true},
        {"app:ready", "shared", false},
        {"app:ready", "capture", false},
        {"velmora-norvalis-startup:timing", "shared", false},
        {"velmora-norvalis-error:memory-high", "startup", false},
        {"velmora-norvalis-error:memory-high", "Shared", false},
        {"velmora-norvalis-error:memory-high", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isReportableBreadcrumbEvent(c.event, c.category), c.reportable) << c.event << " in " << c.category;
    }
    // Every listed shared name of a shared prefix has a reportable shape, so
    // the shape rules refuse no name the program itself uses.
    for (const auto* set : {&errorBreadcrumbNames(), &bootstrapBreadcrumbNames(), &transportBindingBreadcrumbNames()}) {
        for (const auto& name : *set) EXPECT_TRUE(isReportableBreadcrumbEvent(name, "shared")) << name;
    }
}

// Shape is judged from the text alone, with no category involved. It bounds the name's size and
// keeps out pieces that look like identifiers or credentials.
TEST(TelemetryBreadcrumbFilterTest, NameShapes) {
    // A name has two to eight non-empty pieces between colons, each up to 80 characters, and up to
    // 160 in total: 2 + 79 + 1 + 78 gives exactly 160. Pieces made of decimal digits are refused
    // at any tested length, even "1", while "v2" passes. Hexadecimal text is refused from 12
    // digits, so "deadbeefcafe" fails and the 11 characters of "0123456789a" pass. Upper case,
    // underscores and blanks are refused as well.
    const std::pair<std::string, bool> cases[] = {
        {"velmora-norvalis-error:memory-high", true},
        {"a:b:c:d:e:f:g:h", true},
        {"a:b:c:d:e:f:g:h:i", false},
        {"velmora-norvalis-error::memory-high", false},
        {"velmora-norvalis-error:", false},
        {"single-piece", false},
        {"a:" + std::string(80, 'x'), true},
        {"a:" + std::string(81, 'x'), false},
        {"a:" + std::string(79, 'x') + ":" + std::string(78, 'y'), true},   // 160 characters
        {"a:" + std::string(80, 'x') + ":" + std::string(78, 'y'), false},  // 161 characters
        {"auth:vexil-login:0123456789ab", false},                           // 12 hexadecimal digits
        {"auth:vexil-login:0123456789abcdef", false},
        {"auth:vexil-login:0123456789a", true},  // 11, not all decimal
        {"auth:vexil-login:deadbeefcafe", false},
        {"auth:vexil-login:12345", false},
        {"auth:vexil-login:1", false},
        {"auth:vexil-login:3f2504e0-4f89-11d3-9a0c-0305e82c3301", false},
        {"auth:vexil-login:v2", true},
        {"auth:bearer-token:begin", false},
        {"auth:session-private:begin", false},
        {"auth:meeting-private:begin", false},
        {"auth:trace-private:begin", false},
        {"auth:secret-step:begin", false},
        {"auth:sk-abc:begin", false},
        {"auth:Vexil-login:begin", false},
        {"auth:vexil_login:begin", false},
        {"auth:vexil login:begin", false},
        {"", false},
    };
    for (const auto& [event, wellFormed] : cases) EXPECT_EQ(isWellFormedBreadcrumbName(event), wellFormed) << event;
}

// The blocked-startup event is worth reporting just with its cause, so it needs both the stage
// "core-bootstrap" and a listed reason. Other events are not held to this, as the last row shows
// with empty metadata.
TEST(TelemetryBreadcrumbFilterTest, StartupBlockedMetadata) {
    const std::string blocked = "velmora-norvalis-startup:sqlite-blocked";
    // Each refused row breaks one part of the pair: an unlisted reason, another stage, a missing
    // stage, and finally no metadata at all.
    const std::tuple<std::string, LogMetadata, bool> cases[] = {
        {blocked, {{"stage", "core-bootstrap"}, {"reason", "sqlite-busy"}}, true},
        {blocked, {{"stage", "core-bootstrap"}, {"reason", "auth-timeout"}}, true},
        {blocked, {{"stage", "core-bootstrap"}, {"reason", "published"}}, false},
        {blocked, {{"stage", "outbox"}, {"reason", "sqlite-busy"}}, false},
        {blocked, {{"reason", "sqlite-busy"}}, false},
        {blocked, {}, false},
        {"velmora-norvalis-error:startup", {}, true},
    };
    for (const auto& [event, metadata, reportable] : cases) {
        EXPECT_EQ(isReportableStartupBlockedMetadata(event, metadata), reportable) << event;
    }
}

// Metadata is filtered entry by entry: one that does not qualify disappears without affecting the
// rest, and the result may be empty.
TEST(TelemetryMetadataFilterTest, FixedWordsBooleansAndSigns) {
    // The flag numbersAllowed says whether raw numeric text may be turned into a sign word. It
    // does not affect words that are already acceptable.
    struct Case {
        const char* name;
        LogMetadata metadata;
        bool numbersAllowed;
        LogMetadata expected;
    };
    // A number is reduced to "negative", "zero" or "positive", so "1e3" becomes "positive" and
    // "-0.0" becomes "zero". The whole text must be one finite number, which rules out " 1", "1x",
    // "nan" and "inf". Sign words are accepted with numbers switched off, because the outgoing
    // pass sees metadata that was already reduced and would otherwise erase it. Keys outside the
    // known sets are dropped whatever their value.
    const Case cases[] = {
        {"engine Boolean and fallback count are not telemetry keys",
         {{"inputGateEnabled", "true"}, {"fallbackEvents", "3"}},
         true,
         {}},
        {"minus zero", {{"attempts", "-0.0"}}, true, {{"attempts", "zero"}}},
        {"exponent", {{"attempts", "1e3"}}, true, {{"attempts", "positive"}}},
        {"negative", {{"attempts", "-2"}}, true, {{"attempts", "negative"}}},
        {"not numbers", {{"attempts", "nan"}}, true, {}},
        {"infinity", {{"attempts", "inf"}}, true, {}},
        {"leading blank", {{"attempts", " 1"}}, true, {}},
        {"trailing text", {{"attempts", "1x"}}, true, {}},
        {"numbers not allowed", {{"attempts", "3"}}, false, {}},
        {"sign word survives the outgoing pass", {{"attempts", "positive"}}, false, {{"attempts", "positive"}}},
        {"fixed word",
         {{"stage", "transport_binding"}, {"kind", "unrecognized-event"}},
         false,
         {{"stage", "transport_binding"}, {"kind", "unrecognized-event"}}},
        {"failure breadcrumb words",
         {{"os", "macos"}, {"update_outcome", "idle_pending_work"}},
         false,
         {{"os", "macos"}, {"update_outcome", "idle_pending_work"}}},
        {"fixed key with another word", {{"stage", "somewhere"}}, true, {}},
        {"unknown key", {{"recordingId", "recording-1"}, {"token", "abc"}}, true, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitizedCrashReportMetadata(c.metadata, c.numbersAllowed), c.expected) << c.name;
    }

    // A Boolean key passes "true" and "false" only.
    const std::string booleanKey = *Policy::telemetryBooleanMetadataKeys().begin();
    // The key is taken from the policy's own set, which must therefore not be empty. The two calls
    // differ in the number flag to show that allowing numbers does not loosen the Boolean words:
    // "TRUE" is still dropped.
    EXPECT_EQ(sanitizedCrashReportMetadata({{booleanKey, "false"}}, false), (LogMetadata{{booleanKey, "false"}}));
    EXPECT_EQ(sanitizedCrashReportMetadata({{booleanKey, "TRUE"}}, true), LogMetadata{});
}

// The limit of 32 counts entries that survive filtering, not entries that arrive.
TEST(TelemetryMetadataFilterTest, KeepsTheFirstThirtyTwoReportableKeysInKeyOrder) {
    const auto& coarse = Policy::telemetryCoarseNumericMetadataKeys();
    // Copied and sorted so that keys[i] follows the order of the metadata map, whatever order the
    // policy's set has.
    std::vector<std::string> keys(coarse.begin(), coarse.end());
    std::sort(keys.begin(), keys.end());
    // The largest round below uses 40 keys, so a shorter list would be indexed past its end.
    ASSERT_GE(keys.size(), 40u);
    // The values sit at the limit, one above it and well above it.
    for (std::size_t count : {std::size_t{32}, std::size_t{33}, std::size_t{40}}) {
        LogMetadata metadata;
        // An unknown key first in order takes no place.
        metadata["AAA-unknown"] = "1";
        for (std::size_t i = 0; i < count; ++i) metadata[keys[i]] = "1";
        auto sanitized = sanitizedCrashReportMetadata(metadata, true);
        // With 32 good keys the map holds 33 entries. Cutting to 32 before filtering would spend
        // one place on the unknown key and leave 31.
        ASSERT_EQ(sanitized.size(), 32u) << count;
        EXPECT_EQ(sanitized.begin()->first, keys.front());
        // The last key kept is the 32nd in order, so the surplus is cut from the end: with 33
        // keys, keys[32] is the one that goes.
        EXPECT_EQ(sanitized.rbegin()->first, keys[31]);
    }
}

// Builds a breadcrumb the way the program does, with defaults that suit a shared event. The
// timestamp is constant so that two breadcrumbs can be compared for equality.
ports::CrashReportBreadcrumb filterTestBreadcrumb(std::string event, LogMetadata metadata = {},
                                                  LogLevel level = LogLevel::info, std::string category = "shared") {
    return makeCrashReportBreadcrumb(
        CrashReportBreadcrumbRequest{std::move(category), level, std::move(event), std::move(metadata),
                                     std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))});
}

// Covers both directions: what the builder puts into a breadcrumb, and what the outgoing check
// accepts when a field has been changed afterwards.
TEST(TelemetryOutgoingBreadcrumbTest, BuiltAndRebuiltFromTheirOwnFieldsOnly) {
    auto made = filterTestBreadcrumb("velmora-norvalis-error:memory-high", {{"attempts", "positive"}}, LogLevel::warn);
    // The log level is translated to the report's own scale, where warn is called warning.
    EXPECT_EQ(made.level, Level::warning);
    EXPECT_EQ(made.category, "shared");
    EXPECT_EQ(made.type, "default");
    // The origin marks a breadcrumb as made by this builder. The outgoing check refuses other
    // origins, so the two must agree on this text.
    EXPECT_EQ(made.origin, "velmora-norvalis.manual");
    EXPECT_EQ(made.message, "velmora-norvalis-error:memory-high");
    EXPECT_EQ(made.data, (nlohmann::json{{"attempts", "positive"}}));
    // Empty metadata gives no data at all rather than an empty object.
    EXPECT_EQ(filterTestBreadcrumb("app:ready", {}, LogLevel::error, "startup").data, std::nullopt);
    // A breadcrumb straight from the builder comes back unchanged, so the second check costs it
    // nothing.
    EXPECT_EQ(revalidateOutgoingBreadcrumb(made), made);

    // The change is applied to a copy of the valid breadcrumb, so each row departs from it in one
    // respect. For refused rows the data value is not looked at.
    struct Case {
        const char* name;
        std::function<void(ports::CrashReportBreadcrumb&)> change;
        std::optional<nlohmann::json> data;  // of the result; refused when "refused"
        bool refused = false;
    };
    // A wrong or missing origin, type, message, level or category refuses the whole breadcrumb.
    // Unsuitable data does not: it is stripped and the breadcrumb goes on. Debug and fatal are
    // refused although both are real levels.
    const Case cases[] = {
        {"other origin", [](auto& b) { b.origin = "auto.http"; }, std::nullopt, true},
        {"no origin", [](auto& b) { b.origin.reset(); }, std::nullopt, true},
        {"other type", [](auto& b) { b.type = "http"; }, std::nullopt, true},
        {"no message", [](auto& b) { b.message.reset(); }, std::nullopt, true},
        {"unlisted name", [](auto& b) { b.message = "velmora-norvalis-error:other"; }, std::nullopt, true},
        {"debug level", [](auto& b) { b.level = Level::debug; }, std::nullopt, true},
        {"fatal level", [](auto& b) { b.level = Level::fatal; }, std::nullopt, true},
        {"no level", [](auto& b) { b.level.reset(); }, std::nullopt, true},
        {"no category", [](auto& b) { b.category.reset(); }, std::nullopt, true},
        {"raw number and foreign data dropped",
         [](auto& b) {
             // One entry of four survives. The outgoing pass takes no raw numbers, so "3" goes,
             // the stage is not text, and the url key is unknown, which leaves the listed kind
             // "outbox".
             b.data = nlohmann::json{{"attempts", "3"}, {"stage", 5}, {"kind", "outbox"}, {"url", "https://x"}};
         },
         nlohmann::json{{"kind", "outbox"}}},
        {"nothing left is no data",
         [](auto& b) {
             // A JSON number is dropped even under a key that accepts sign words. With no entry
             // left, the result has no data instead of an empty object.
             b.data = nlohmann::json{{"attempts", 1}};
         },
         std::nullopt},
        {"data not an object", [](auto& b) { b.data = nlohmann::json::array({"x"}); }, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh copy per row keeps one row's change from reaching the next.
        auto breadcrumb = made;
        c.change(breadcrumb);
        auto rebuilt = revalidateOutgoingBreadcrumb(breadcrumb);
        if (c.refused) {
            EXPECT_FALSE(rebuilt.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(rebuilt.has_value()) << c.name;
        EXPECT_EQ(rebuilt->data, c.data) << c.name;
        // The time of the original event is kept, not replaced by the time of the check.
        EXPECT_EQ(rebuilt->timestamp, made.timestamp) << c.name;
    }

    auto blocked = filterTestBreadcrumb("velmora-norvalis-startup:sqlite-blocked",
                                        {{"stage", "core-bootstrap"}, {"reason", "sqlite-busy"}});
    EXPECT_TRUE(revalidateOutgoingBreadcrumb(blocked).has_value());
    // For this event a bad reason costs the whole breadcrumb, not just the entry, because the
    // blocked-startup rule needs a listed reason in the data.
    blocked.data = nlohmann::json{{"stage", "core-bootstrap"}, {"reason", "unknown-reason"}};
    EXPECT_FALSE(revalidateOutgoingBreadcrumb(blocked).has_value());
}

// Filtering has to come before the cap, and the cap keeps the newest end of the list.
TEST(TelemetryOutgoingBreadcrumbTest, KeepsTheLastSixtyFourSurvivors) {
    std::vector<ports::CrashReportBreadcrumb> list;
    for (int i = 0; i < 100; ++i) {
        auto b = filterTestBreadcrumb("velmora-norvalis-error:memory-high");
        // The timestamp doubles as a serial number, which lets the checks below tell which
        // breadcrumbs were kept.
        b.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(i));
        list.push_back(b);
        auto foreign = b;
        // Each acceptable breadcrumb is followed by one that is refused for its origin, so the
        // list holds 200 entries with 100 survivors. Capping first would leave just 32 of them.
        foreign.origin = "auto";
        list.push_back(foreign);
    }
    auto kept = filterOutgoingBreadcrumbs(list);
    ASSERT_TRUE(kept.has_value());
    ASSERT_EQ(kept->size(), 64u);
    // Of the survivors numbered 0 to 99 the last 64 remain, and 100 - 64 = 36 is the first of
    // those. Their order is unchanged.
    EXPECT_EQ(kept->front().timestamp, std::chrono::system_clock::time_point(std::chrono::seconds(36)));
    EXPECT_EQ(kept->back().timestamp, std::chrono::system_clock::time_point(std::chrono::seconds(99)));

    // No list, an empty list and a list whose single entry is refused all give no value, so a
    // caller does not receive an empty list in these cases.
    EXPECT_EQ(filterOutgoingBreadcrumbs(std::nullopt), std::nullopt);
    EXPECT_EQ(filterOutgoingBreadcrumbs(std::vector<ports::CrashReportBreadcrumb>{}), std::nullopt);
    EXPECT_EQ(filterOutgoingBreadcrumbs(std::vector{list[1]}), std::nullopt);
}

TEST(TelemetryIdentityTest, TelemetryUsers) {
    // After the lower-case prefix "user-" come letters, digits, underscores or hyphens, at least
    // one. The full length may reach 128: 5 + 123 passes and 5 + 124 does not.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"user-abc", true},
        {"user-A_b-9", true},
        {"user-" + std::string(123, 'a'), true},
        {"user-" + std::string(124, 'a'), false},
        {"user-", false},
        {"User-abc", false},
        {"user-a.b", false},
        {"user-a b", false},
        {"member-abc", false},
        {std::nullopt, false},
    };
    for (const auto& [id, valid] : cases) {
        auto user = telemetryUser(id);
        ASSERT_EQ(user.has_value(), valid) << id.value_or("<none>");
        if (user) {
            EXPECT_EQ(user->userId, id);
            // The user record carries the identifier and leaves the email unset.
            EXPECT_EQ(user->email, std::nullopt);
        }
    }
    // This state is one object for the whole process. Reading it through a second call to shared()
    // shows that both calls reach the same object.
    auto& state = CrashReportAuthenticatedUserState::shared();
    state.setUserID("user-abc");
    EXPECT_EQ(CrashReportAuthenticatedUserState::shared().userID(), "user-abc");
    // Clears the identifier again, which also keeps it from leaking into tests that run later in
    // the same process.
    state.setUserID(std::nullopt);
    EXPECT_EQ(state.userID(), std::nullopt);
}

// Sources are tried in order: the client's identifier, the current key, the legacy key, then a
// newly made one. A source that holds no UUID is passed over as if it were absent.
TEST(TelemetryIdentityTest, InstallationIdentifierSources) {
    const std::string upper = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    const std::string lower = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
    const std::string other = "00000000-0000-4000-8000-000000000001";
    const std::string current(installationIDDefaultsKey);
    const std::string legacy(legacyInstallationIDDefaultsKey);
    using Write = fakes::FakeUserDefaults::Write;
    // The stored values are placed before the call. The last field tells whether the call must
    // save its result under the current key.
    struct Case {
        const char* name;
        std::optional<std::string> client;
        std::map<std::string, ports::UserDefaultsValue> stored;
        std::optional<std::string> expected;  // none: a new identifier
        bool writesCurrent;
    };
    // Saving happens when the result came from the legacy key or was newly made. A client
    // identifier is used without being saved, and a valid current entry is left as stored, even in
    // upper case. An entry of another type, such as the integer 5, counts as no UUID.
    const Case cases[] = {
        {"client identifier wins", upper, {{current, other}}, lower, false},
        {"stored upper case is read, not rewritten", std::nullopt, {{current, upper}, {legacy, other}}, lower, false},
        {"client identifier that is no UUID", "installation", {{current, other}}, other, false},
        {"legacy copied under the current key", std::nullopt, {{legacy, upper}}, lower, true},
        {"current not a UUID falls to legacy",
         std::nullopt,
         {{current, std::string("x")}, {legacy, other}},
         other,
         true},
        {"current not text", std::nullopt, {{current, std::int64_t{5}}, {legacy, other}}, other, true},
        {"nothing stored", std::nullopt, {}, std::nullopt, true},
        {"legacy not a UUID", std::nullopt, {{legacy, std::string("x")}}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        fakes::FakeUserDefaults defaults;
        for (const auto& [key, value] : c.stored) defaults.preset(key, value);
        const std::string id = resolveInstallationID(c.client, defaults);
        // Holds for every row, including those that expect a new identifier and so cannot name its
        // value in advance.
        EXPECT_EQ(normalizedInstallationID(id), id) << c.name;
        if (c.expected) {
            EXPECT_EQ(id, *c.expected) << c.name;
        }
        const auto writes = defaults.writes();
        if (c.writesCurrent) {
            // Exactly one write, under the current key, with the identifier just returned. A
            // legacy value in upper case is therefore copied in its lower-case form.
            EXPECT_EQ(writes, (std::vector<Write>{{current, ports::UserDefaultsValue(id)}})) << c.name;
        } else {
            EXPECT_TRUE(writes.empty()) << c.name;
        }
        // The legacy entry is never touched.
        if (auto it = c.stored.find(legacy); it != c.stored.end()) {
            EXPECT_EQ(defaults.value(legacy), it->second);
        }
    }
    fakes::FakeUserDefaults fresh;
    const std::string first = resolveInstallationID(std::nullopt, fresh);
    // The first call stored its new identifier, so the second finds it and returns the same one.
    // Without that write, each start would count as another installation.
    EXPECT_EQ(resolveInstallationID(std::nullopt, fresh), first);
    // One write for two calls: the second call reads and does not save again.
    EXPECT_EQ(fresh.writes().size(), 1u);
}

}  // namespace
}  // namespace norvalis::app::observability
