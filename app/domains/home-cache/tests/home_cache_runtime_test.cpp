// The home cache runtime with a recording request function (what each
// operation sends, as parsed JSON, and what it makes of each answer), and
// once against the real core through the shared handle and the bridge's
// recording handle.

#include "norvalis/app/home_cache/home_cache_runtime.hpp"

#include <ctime>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core_bridge_fixture.hpp"
#include "norvalis/app/core_bridge/core_recording.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/settings/shared_calendar_handle.hpp"
#include "norvalis/app/testing/block_on.hpp"

namespace norvalis::app::home_cache::cache_test {

using JSON = nlohmann::json;
using BridgeError = core_bridge::velmora_norvalis_core_bridge::BridgeError;
using Answer = std::expected<std::string, BridgeError>;
using Runtime = home_cache::VelmoraNorvalisHomeCacheRuntime;

const std::string kSettingsDir = "/home/u/.local/share/Velmora/Norvalis";
const std::string kScope(64, 'b');

// Records every request as the whole document the handle would write (with
// "operation") and answers with the next scripted answer (else "{}").
struct RecordingRequest {
    std::vector<JSON> sent;
    // Consumed from the front, one for each request, so a test lists them in the order of its
    // calls.
    std::vector<Answer> answers;

    // The returned function captures this object by address, so the object must stay in place and
    // outlive every runtime that holds the function.
    Runtime::Request function() {
        return [this](std::string_view operation, JSON keys) -> Answer {
            keys["operation"] = std::string(operation);
            sent.push_back(std::move(keys));
            // The default counts as success: revoke gives true and snapshot gives "{}", while
            // changes gives an empty list because an object is not an array.
            if (answers.empty()) return std::string("{}");
            auto answer = std::move(answers.front());
            answers.erase(answers.begin());
            return answer;
        };
    }
};

// Member order matters: runtime is built last because its initializer uses the executor, the
// request recorder and the offset, and it is destroyed first. The offset lambda and the recorder's
// function hold addresses inside the rig, so a rig must not be copied or moved.
struct Rig {
    runtime::Runtime executor;
    RecordingRequest request;
    // Five hours west of UTC: -5 * 3600.
    std::int64_t offset = -18000;
    std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(
        executor.actors(), request.function(), Runtime::fileURLBesideSettings(kSettingsDir + "/settings.json"),
        [this] { return offset; });

    // Runs one member function on the actor and waits for its result. Because the call has
    // finished when this returns, a test can read the recorded requests or change the offset
    // between calls without locking. Arguments are taken by value, so each call owns its strings.
    template <class Member, class... Args>
    auto call(Member member, Args... args) {
        return norvalis::app::testing::blockOn(executor.actors(), runtime->isolated(member, std::move(args)...));
    }
};

TEST(HomeCacheRuntime, EachOperationSendsItsKeys) {
    Rig rig;
    EXPECT_EQ(rig.runtime->fileURL(), kSettingsDir + "/home-cache-v1.json");
    rig.call(&Runtime::start, std::string("E"));
    // Five and a half hours east, 5.5 * 3600. An offset stored at construction would leave -18000
    // in the second start.
    rig.offset = 19800;  // taken at each call
    rig.call(&Runtime::start, std::string("F"));
    rig.call(&Runtime::refresh);
    (void)rig.call(&Runtime::snapshot, kScope, std::optional<std::string>());
    (void)rig.call(&Runtime::snapshot, kScope, std::optional<std::string>(""));
    (void)rig.call(&Runtime::snapshot, kScope, std::optional<std::string>("private-notes"));
    (void)rig.call(&Runtime::changes, kScope);
    (void)rig.call(&Runtime::revoke);
    rig.call(&Runtime::stop);

    const std::string path = kSettingsDir + "/home-cache-v1.json";
    // Objects compare by content, so the order of keys here does not matter. The whole document is
    // compared, so an extra key fails as surely as a missing one; the first snapshot therefore
    // proves that "notes_source" is left out rather than sent as null.
    const std::vector<JSON> expected = {
        {{"operation", "home_cache_start"}, {"path", path}, {"session_epoch", "E"}, {"utc_offset_seconds", -18000}},
        {{"operation", "home_cache_start"}, {"path", path}, {"session_epoch", "F"}, {"utc_offset_seconds", 19800}},
        {{"operation", "home_cache_refresh"}},
        {{"operation", "home_cache_snapshot"}, {"account_scope_fingerprint", kScope}},
        {{"operation", "home_cache_snapshot"}, {"account_scope_fingerprint", kScope}, {"notes_source", ""}},
        {{"operation", "home_cache_snapshot"},
         {"account_scope_fingerprint", kScope},
         {"notes_source", "private-notes"}},
        {{"operation", "home_cache_changes"}, {"account_scope_fingerprint", kScope}},
        {{"operation", "home_cache_revoke"}},
        {{"operation", "home_cache_stop"}},
    };
    // Must stop the test on a mismatch, since the loop below indexes both vectors with the same
    // counter.
    ASSERT_EQ(rig.request.sent.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(rig.request.sent[i], expected[i]) << i;
    // JSON equality treats -18000 and -18000.0 as the same number, so the integer type needs a
    // check of its own.
    EXPECT_TRUE(rig.request.sent[0]["utc_offset_seconds"].is_number_integer());
}

TEST(HomeCacheRuntime, EveryFailureGivesTheOperationsFixedResult) {
    const BridgeError failures[] = {
        BridgeError{BridgeError::closed{}},        BridgeError{BridgeError::recordingStatus{2}},
        BridgeError{BridgeError::inputTooLarge{}}, BridgeError{BridgeError::invalidResponse{}},
        BridgeError{BridgeError::ffiRejected{}},
    };
    for (const auto& failure : failures) {
        Rig rig;
        // One failure for each of the six calls below. start, refresh and stop return nothing, so
        // for them the test shows only that the failure does not escape as an exception.
        rig.request.answers.assign(6, std::unexpected(failure));
        rig.call(&Runtime::start, std::string("E"));
        rig.call(&Runtime::refresh);
        EXPECT_EQ(rig.call(&Runtime::snapshot, kScope, std::optional<std::string>("meetings")), std::nullopt);
        EXPECT_TRUE(rig.call(&Runtime::changes, kScope).empty());
        EXPECT_FALSE(rig.call(&Runtime::revoke));
        rig.call(&Runtime::stop);
        // Six calls, six requests: a retry after a failure would make the count larger.
        EXPECT_EQ(rig.request.sent.size(), 6u);
    }
}

TEST(HomeCacheRuntime, ChangesKeepsOnlyArraysOfObjectsWithStringValues) {
    using Changes = Runtime::Changes;
    struct Case {
        std::string_view name;
        std::string answer;
        Changes expected;
    };
    const std::string fp = "v1:" + std::string(64, 'c');
    // An empty list stands for both a valid empty array and a rejected answer, while "[{}]" keeps
    // one entry with no keys. In the case with a string element the first object is valid, yet it
    // is dropped with the rest. stringObjects has no check for repeated keys, so that last case
    // relies on support::parseJSON refusing the text.
    const Case cases[] = {
        {"one change",
         R"([{"resource":"calendar","accountScopeFingerprint":")" + fp + R"("}])",
         {{{"resource", "calendar"}, {"accountScopeFingerprint", fp}}}},
        {"calendar then notes",
         R"([{"resource":"calendar"},{"resource":"notes"}])",
         {{{"resource", "calendar"}}, {{"resource", "notes"}}}},
        {"an empty array", "[]", {}},
        {"an empty object inside", "[{}]", {{}}},
        {"a number among strings", R"([{"resource":"notes","n":1}])", {}},
        {"a null value", R"([{"resource":null}])", {}},
        {"a nested object", R"([{"resource":{"a":"b"}}])", {}},
        {"a string element", R"([{"resource":"notes"},"notes"])", {}},
        {"an object, not an array", R"({"resource":"notes"})", {}},
        {"an empty object", "{}", {}},
        {"a bare string", R"("notes")", {}},
        {"not JSON", "not json", {}},
        {"nothing", "", {}},
        {"a repeated key", R"([{"resource":"notes","resource":"calendar"}])", {}},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.request.answers.emplace_back(c.answer);
        EXPECT_EQ(rig.call(&Runtime::changes, kScope), c.expected) << c.name;
    }
}

TEST(HomeCacheRuntime, SnapshotAndRevokeTakeAnyAnswerAsItIs) {
    // Each answer would show a different kind of interference: parsing and writing back would
    // change the spacing and key order of the first, the second is not JSON, the third must stay
    // text instead of turning into no value, and the last is not valid UTF-8.
    for (const std::string& answer : {std::string(R"({ "b": 1,  "a" : [ ] })"), std::string("not json"),
                                      std::string("null"), std::string("\xff\xfe", 2)}) {
        Rig rig;
        // Queued twice because snapshot uses up the first copy and revoke the second.
        rig.request.answers.emplace_back(answer);
        rig.request.answers.emplace_back(answer);
        EXPECT_EQ(rig.call(&Runtime::snapshot, kScope, std::optional<std::string>()), answer);
        EXPECT_TRUE(rig.call(&Runtime::revoke)) << answer;
    }
}

TEST(HomeCacheRuntime, TheDefaultOffsetIsTheLocalZones) {
    // The process zone is whatever the environment gives; both readings must
    // agree with localtime_r, and a settings path without a directory part
    // still names the file by itself.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ASSERT_NE(::localtime_r(&now, &local), nullptr);
    EXPECT_EQ(Runtime::currentUTCOffsetSeconds(), local.tm_gmtoff);
    // The only slash is at index 0, so the directory part is empty and the slash added back gives
    // the root path.
    EXPECT_EQ(Runtime::fileURLBesideSettings("/settings.json"), "/home-cache-v1.json");
}

// --- the real core ----------------------------------------------------------

using Recording = core_bridge::velmora_norvalis_core_bridge::Recording;

// Walks one handle through its states in order: nothing attached, attached but not started,
// started, stopped, then started with a refused path. The fixture is declared first so that its
// storage, provider and executor outlive everything built on them.
TEST(HomeCacheRuntimeCore, StartSnapshotRevokeAndStopReachTheCore) {
    core_bridge::bridge_testing::CoreBridgeFixture fixture{{},
                                                           JSON::array({norvalis::ffi::testing::vexil_signed_out()})};
    auto handle = std::make_shared<settings::VelmoraNorvalisSharedCalendarHandle<Recording>>();
    auto& executor = fixture.runtime;
    const std::string settingsURL = (fixture.storage.root() / "settings.json").string();
    // With no offset source given, this runtime uses the local zone's offset.
    auto runtime = std::make_shared<Runtime>(executor.actors(), Runtime::requestThrough(handle),
                                             Runtime::fileURLBesideSettings(settingsURL));
    EXPECT_EQ(runtime->fileURL(), (fixture.storage.root() / "home-cache-v1.json").string());
    auto call = [&](auto member, auto... args) {
        return norvalis::app::testing::blockOn(executor.actors(), runtime->isolated(member, std::move(args)...));
    };

    // No recording runtime attached: every request fails before the core.
    call(&Runtime::start, std::string("E"));
    EXPECT_FALSE(call(&Runtime::revoke));
    EXPECT_EQ(call(&Runtime::snapshot, kScope, std::optional<std::string>()), std::nullopt);
    EXPECT_TRUE(call(&Runtime::changes, kScope).empty());

    auto options = fixture.recordingOptions();
    auto opened = Recording::open(options, *fixture.provider);
    ASSERT_TRUE(opened.has_value());
    std::shared_ptr<Recording> recording = *opened;
    // The runtime's request function shares this handle, so attaching here takes effect for the
    // runtime already built above.
    handle->attach(recording);

    // The early start never reached the core: it has no cache to read.
    EXPECT_EQ(call(&Runtime::snapshot, kScope, std::optional<std::string>("meetings")), std::nullopt);

    call(&Runtime::start, std::string("E"));
    const auto snapshot = call(&Runtime::snapshot, kScope, std::optional<std::string>("meetings"));
    // A present answer holding the text "null" differs from no answer; only the former shows that
    // the request succeeded.
    ASSERT_TRUE(snapshot.has_value());
    // A signed-out account has no document yet; the answer is the core's own.
    EXPECT_EQ(*snapshot, "null");
    EXPECT_TRUE(call(&Runtime::changes, kScope).empty());
    EXPECT_TRUE(call(&Runtime::revoke));
    call(&Runtime::stop);
    // Stopped: the cache is gone again.
    EXPECT_EQ(call(&Runtime::snapshot, kScope, std::optional<std::string>()), std::nullopt);

    // The cache file is refused outside the settings directory's name rule.
    auto misplaced = std::make_shared<Runtime>(executor.actors(), Runtime::requestThrough(handle),
                                               (fixture.storage.root() / "other.json").string());
    // start reports nothing, so the refusal shows only in the next snapshot. That one goes through
    // the first runtime, which works because both runtimes share the handle and keep no cache
    // state themselves.
    norvalis::app::testing::blockOn(executor.actors(), misplaced->isolated(&Runtime::start, std::string("E")));
    EXPECT_EQ(call(&Runtime::snapshot, kScope, std::optional<std::string>()), std::nullopt);

    // Closed last, since the requests above need the recording open.
    recording->close();
}

}  // namespace norvalis::app::home_cache::cache_test
