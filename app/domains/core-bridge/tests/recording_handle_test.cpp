// The recording handle against the real core on temporary storage, opened
// with the account manager the core-backed provider selects over the fake
// Vexil. Single entries of the core's table are replaced only where the real
// core cannot produce the case (an odd buffer, a scripted status, a call held
// inside the core); every other call still reaches the real core.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calendar_planner_fixtures.hpp"
#include "core_bridge_fixture.hpp"
#include "norvalis/app/core_bridge/core_calendar_planner.hpp"
#include "norvalis/app/core_bridge/core_recording.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {
namespace recording_handle_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The scope is 67 bytes: the three of "v1:" and 64 hex digits. The real core accepts this length
// in the recovery policy test, while the same text with one more byte gets status 3 there.
const std::string kScope = "v1:" + std::string(64, 'a');

// Wraps one error case in the BridgeError that holds it, so a test can compare whole error values
// with == or put them into std::unexpected, rather than asking for the case first and then for its
// contents.
template <class Case>
BridgeError bridge(Case c) {
    return BridgeError{c};
}

// The real provider over the fake Vexil (whose user is signed out unless the
// test says otherwise, so the runtime uploads nothing) and private storage.
struct RecordingPeers {
    // The fake's script has to be given here because the fixture is built from it. Without an
    // argument it is a single signed-out answer; the start-up test passes a signed-in one, since
    // it needs a credential with a scope.
    explicit RecordingPeers(
        const nlohmann::json& vexilRuns = nlohmann::json::array({norvalis::ffi::testing::vexil_signed_out()}))
        : fixture({}, vexilRuns) {}
    // Asks the fixture anew and returns by value, so a test may edit the paths, key, policy or
    // override it gets without changing what the next call returns.
    RecordingOpenOptions options() const {
        auto o = fixture.recordingOptions();
        return o;
    }
    accounts::NativeVexilAuthentication& provider() { return *fixture.provider; }
    // Opens with the fixture's options plus the given override. A gtest ASSERT cannot be used in a
    // function that returns a value, so a failed open is recorded by the EXPECT and comes back as
    // nullptr. Callers therefore assert the pointer before they use it. An empty `core` leaves the
    // real core's table in place.
    std::shared_ptr<Recording> open(CoreFunctions core = {}, std::optional<bool> override = std::nullopt) {
        auto o = options();
        o.audioEncryptionOverride = override;
        auto opened = Recording::open(o, provider(), core);
        EXPECT_TRUE(opened.has_value());
        return opened ? *opened : nullptr;
    }

    bridge_testing::CoreBridgeFixture fixture;
};

// The identifier is pasted into the JSON without escaping, so it must hold no quote or backslash.
// It also names the journal: "rec-1" gives "rec-1.mfrm". The start time is written twice, as text
// and as milliseconds, and both mean the same instant: 1767225600000 is 2026-01-01T00:00:00Z.
std::string startDocument(std::string_view id) {
    return R"({"operation":"start","recording_id":")" + std::string(id) +
           R"(","recording_epoch":"1","journal_name":")" + std::string(id) +
           R"(.mfrm","recording_started_at":"2026-01-01T00:00:00Z","device_platform":"macos",)"
           R"("now_ms":1767225600000})";
}

// Starts recording `id` with capture generation 1 for both lanes.
void startRecording(Recording& recording, std::string_view id) {
    // The start has to come first, because the reset names the recording it creates. A failed
    // ASSERT leaves this helper but not the calling test; the test carries on with the failure
    // already recorded.
    ASSERT_TRUE(recording.request(startDocument(id)).has_value());
    const auto reset =
        recording.request(R"({"operation":"activity_reset","recording_id":")" + std::string(id) +
                          R"(","generation":1,"audio_capture_plan":{"microphone":true,"systemAudio":true}})");
    ASSERT_TRUE(reset.has_value());
}

// Whether the core's calendar refresher thread has ended, within a generous bound.
bool coreCalendarThreadEnded() {
    // Polls until no thread of this process bears the refresher's name. Linux lists a process's
    // threads under /proc/self/task, with the name of each in its comm file. Linux keeps at most
    // 15 characters of a thread name, and "hosted-calendar" is exactly 15, so the whole name can
    // be compared. A thread that ends between the listing and the read gives no line and counts as
    // gone.
    return norvalis::support::testing::eventually(
        [] {
            std::error_code error;
            for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
                std::ifstream comm(task.path() / "comm");
                std::string name;
                if (std::getline(comm, name) && name == "hosted-calendar") return false;
            }
            return true;
        },
        30s);
}

// Follows the order of a real start: ask whether a storage reset is pending, select the account
// manager, read the credential, then open. The credential has to be read before the open because
// its scope fingerprint goes into the options.
TEST(RecordingStartUp, PendingCheckProviderThenOpenWithKeyAndTheCredentialsScope) {
    RecordingPeers peers(nlohmann::json::array({norvalis::ffi::testing::vexil_signed_in(1)}));
    // This is a static call that takes the two paths and no handle, so it can be asked before
    // anything is open. On the fixture's fresh storage the answer is false.
    EXPECT_EQ(
        Recording::storageResetPending(peers.fixture.storage.databasePath(), peers.fixture.storage.recordingsPath()),
        false);

    const auto manager = peers.fixture.selectExecutable();
    ASSERT_TRUE(manager.has_value());
    EXPECT_NE(*manager, 0u);
    const auto credential = peers.fixture.credential();
    ASSERT_TRUE(credential.has_value());

    auto options = peers.options();
    // The recovery policy is handed over with the open itself, tied to the scope of the signed-in
    // account rather than to the made-up kScope.
    options.recoveryPolicy = RecordingRecoveryPolicy{credential->scopeFingerprint.rawValue(), true};
    auto opened = Recording::open(options, peers.provider());
    ASSERT_TRUE(opened.has_value());
    auto& recording = **opened;
    EXPECT_FALSE(recording.requiresStorageReset());
    EXPECT_TRUE(recording.checkOpen().has_value());

    // The metrics belong to no handle. The test checks just that they are a JSON array and prints
    // the text if not, so it does not depend on which entries the core has gathered so far.
    const auto metrics = Recording::encryptionMetrics();
    ASSERT_TRUE(metrics.has_value());
    EXPECT_TRUE(nlohmann::json::parse(*metrics).is_array()) << *metrics;
    recording.close();
    EXPECT_EQ(recording.checkOpen(), std::unexpected(bridge(BridgeError::closed{})));
    // The core's calendar refresher of a signed-in account runs on a thread
    // the close only signals; it must be gone before the process exits.
    EXPECT_TRUE(coreCalendarThreadEnded());
}

// Opens refused by the core (or never reaching it), with a scripted open that
// counts its calls.
struct OpenScript {
    // The core's table holds plain function pointers, which cannot carry captured state. That is
    // why the counter and the scripted status are static, and why a test has to set them again
    // before each use.
    static inline int calls = 0;
    static inline std::uint32_t status = 0;
    static std::uint32_t open(std::uint64_t, const std::uint8_t*, std::uint64_t, const std::uint8_t*, std::uint64_t,
                              const std::uint8_t*, std::uint64_t, std::uint32_t, std::uint32_t,
                              std::uint64_t* out) noexcept {
        // Counted before anything else, so a call is seen whatever status it returns. The handle
        // given back is 0 even with status 0, which makes the case of a success without a handle
        // possible.
        ++calls;
        *out = 0;
        return status;
    }
    static std::uint32_t openWithKey(std::uint64_t a, const std::uint8_t* d, std::uint64_t dl, const std::uint8_t* r,
                                     std::uint64_t rl, const std::uint8_t* s, std::uint64_t sl, std::uint32_t f,
                                     std::uint32_t g, const std::uint8_t*, std::uint64_t, std::uint64_t* out) noexcept {
        // Drops the key and goes through the keyless script, so one counter and one status serve
        // both table entries.
        return open(a, d, dl, r, rl, s, sl, f, g, out);
    }
};

// Statuses 10, 7 and 8 become named errors, while the others used here are carried as a number in
// recordingStatus. Bad options are refused by the bridge itself, which the count of 0 core calls
// shows.
TEST(RecordingOpen, StatusesAndArgumentsMapToTheirErrors) {
    RecordingPeers peers;
    CoreFunctions core;
    core.recording_open_with_policy = &OpenScript::open;
    core.recording_open_with_policy_and_audio_key = &OpenScript::openWithKey;
    struct Case {
        const char* name;
        std::uint32_t status;
        // A lambda without captures converts to this pointer, so a case can change one option and
        // keep the fixture's valid values for the rest. The error it expects can then come from
        // that one change.
        void (*edit)(RecordingOpenOptions&);
        BridgeError error;
        int coreCalls;
    };
    // The cases with 0 core calls also script status 0, so their error cannot have come from the
    // core. The long path is one slash and 4,096 letters, 4,097 bytes in all; it is absolute, so
    // its length is what gets it refused.
    const std::vector<Case> cases = {
        {"prepared reset", 10, [](RecordingOpenOptions&) {}, bridge(BridgeError::storageResetPreparedCloseRequired{}),
         1},
        {"too new", 7, [](RecordingOpenOptions&) {}, bridge(BridgeError::databaseTooNew{}), 1},
        {"reset incomplete", 8, [](RecordingOpenOptions&) {}, bridge(BridgeError::storageResetIncomplete{}), 1},
        {"invalid argument", 3, [](RecordingOpenOptions&) {}, bridge(BridgeError::recordingStatus{3}), 1},
        {"success without a handle", 0, [](RecordingOpenOptions&) {}, bridge(BridgeError::recordingStatus{0}), 1},
        {"no key takes the keyless open", 4, [](RecordingOpenOptions& o) { o.audioKey.reset(); },
         bridge(BridgeError::recordingStatus{4}), 1},
        {"a relative database", 0, [](RecordingOpenOptions& o) { o.databasePath = "Core/core.db"; },
         bridge(BridgeError::invalidIdentifier{}), 0},
        {"a relative recordings directory", 0, [](RecordingOpenOptions& o) { o.recordingsRoot = "Recordings"; },
         bridge(BridgeError::invalidIdentifier{}), 0},
        {"a path of 4,097 bytes", 0, [](RecordingOpenOptions& o) { o.databasePath = "/" + std::string(4096, 'd'); },
         bridge(BridgeError::inputTooLarge{}), 0},
        {"a 31-byte key", 0, [](RecordingOpenOptions& o) { o.audioKey = std::vector<std::uint8_t>(31, 1); },
         bridge(BridgeError::invalidIdentifier{}), 0},
    };
    for (const auto& c : cases) {
        OpenScript::calls = 0;
        OpenScript::status = c.status;
        auto options = peers.options();
        c.edit(options);
        const auto opened = Recording::open(options, peers.provider(), core);
        ASSERT_FALSE(opened.has_value()) << c.name;
        // Compares the whole error, not just its kind, so a status number that was swapped or lost
        // on the way would show: status 3 must arrive as recordingStatus{3}.
        EXPECT_EQ(opened.error(), RecordingOpenError{c.error}) << c.name;
        EXPECT_EQ(OpenScript::calls, c.coreCalls) << c.name;
    }
}

// The real open and close, remembering the handle the core gave, with a
// probe or a request the test makes fail.
struct FailingOpenScript {
    // Copied out of the core's answer because a failed Recording::open returns no object to ask.
    // With it the test can find out from the core itself what became of the handle.
    static inline std::uint64_t opened = 0;
    static inline std::vector<std::string> requests;
    static std::uint32_t openWithKey(std::uint64_t a, const std::uint8_t* d, std::uint64_t dl, const std::uint8_t* r,
                                     std::uint64_t rl, const std::uint8_t* s, std::uint64_t sl, std::uint32_t f,
                                     std::uint32_t g, const std::uint8_t* k, std::uint64_t kl,
                                     std::uint64_t* out) noexcept {
        // The handle is a real one from the real core, so closing it has a real effect that can be
        // checked afterwards. It is noted whatever the status, and stays 0 if the core gave none.
        const auto status = ::recording_open_with_policy_and_audio_key(a, d, dl, r, rl, s, sl, f, g, k, kl, out);
        opened = *out;
        return status;
    }
    // Sets the flag and fails at the same time. The open has to report status 6 and must not take
    // the flag as an answer that a reset is required.
    static std::uint32_t probe(std::uint64_t, std::uint8_t* out) noexcept {
        *out = 1;
        return 6;
    }
    // Copies the document, since the pointer is lent for the call alone, then refuses it. The
    // response is left as the caller prepared it, because a refused request has nothing to hand
    // over.
    static std::uint32_t refuse(std::uint64_t, const std::uint8_t* json, std::uint64_t len, CoreResponse*) noexcept {
        requests.emplace_back(reinterpret_cast<const char*>(json), len);
        return 3;
    }
};

// Once the core has given a handle, an open that fails later has to close it before it reports the
// error, as the caller gets no object that could. Two later steps are made to fail, one for each
// pass of the loop.
TEST(RecordingOpen, AFailureAfterTheCoreOpenedClosesTheNewHandle) {
    RecordingPeers peers;
    struct Case {
        const char* name;
        bool failProbe;
        BridgeError error;
    };
    for (const Case& c : {Case{"the probe fails", true, bridge(BridgeError::recordingStatus{6})},
                          Case{"the override cannot be sent", false, bridge(BridgeError::recordingStatus{3})}}) {
        // A new table for each pass starts from the real core's entries, so the failure set up for
        // the first pass does not carry over into the second.
        CoreFunctions core;
        core.recording_open_with_policy_and_audio_key = &FailingOpenScript::openWithKey;
        if (c.failProbe) {
            core.recording_requires_storage_reset = &FailingOpenScript::probe;
        } else {
            core.recording_request = &FailingOpenScript::refuse;
        }
        FailingOpenScript::opened = 0;
        FailingOpenScript::requests.clear();
        auto options = peers.options();
        // An override of false is still an override, unlike an empty optional: it has to be sent
        // to the core. That is what leads the second case to the refusing request.
        options.audioEncryptionOverride = false;
        const auto opened = Recording::open(options, peers.provider(), core);
        ASSERT_FALSE(opened.has_value()) << c.name;
        EXPECT_EQ(opened.error(), RecordingOpenError{c.error}) << c.name;
        // Guards the check below. If the scripted open had never run, or had given no handle, an
        // unknown handle would be no proof that a close took place.
        ASSERT_NE(FailingOpenScript::opened, 0u) << c.name;
        // The core no longer knows the handle: it was closed.
        EXPECT_EQ(::recording_close(FailingOpenScript::opened), 2u) << c.name;
        if (!c.failProbe) {
            // Exactly one request was tried, so the refused override was not sent again. The
            // documents are compared as parsed JSON, which leaves key order and spacing free.
            ASSERT_EQ(FailingOpenScript::requests.size(), 1u);
            EXPECT_EQ(nlohmann::json::parse(FailingOpenScript::requests[0]),
                      nlohmann::json::parse(
                          R"({"operation":"set_automation_timing","config":{"audio_encryption_enabled":false}})"));
        }
    }
}

// Requests pass through to the real core and are counted; an answer can be
// scripted instead, in a buffer the test owns, whose give-backs are counted.
struct RequestScript {
    // The requests are copied in the order they come, also those the real core goes on to answer.
    // Requests that the open itself makes land here too, so tests clear the list before they
    // count.
    static inline std::vector<std::string> sent;
    static inline std::optional<std::string> answer;  // nothing: the real core answers
    static inline bool nullPointer = false;
    // Kept apart from the text so that the response can be described field by field. It is set
    // from the text's size, also when the pointer is to be null.
    static inline std::uint64_t length = 0;
    static inline int frees = 0;

    // Puts the script back to passing everything through to the real core. The state is static and
    // outlives a test, so tests call this at their start and again at their end.
    static void reset() {
        sent.clear();
        answer.reset();
        nullPointer = false;
        length = 0;
        frees = 0;
    }
    // Sets the next answer but leaves `sent` and `frees` alone, so a test that counts those clears
    // them itself. The length is taken after the move, from the string that now owns the text.
    static void script(std::string text, bool null = false) {
        answer = std::move(text);
        nullPointer = null;
        length = answer->size();
    }
    // A scripted response points straight into `answer`, so that string must not change until the
    // bridge has given the response back. Its capacity is at least 1 even for an empty text, so in
    // the case of 0 bytes the length alone is what is out of range.
    static std::uint32_t request(std::uint64_t handle, const std::uint8_t* json, std::uint64_t len,
                                 CoreResponse* out) noexcept {
        sent.emplace_back(reinterpret_cast<const char*>(json), len);
        if (!answer) return ::recording_request(handle, json, len, out);
        *out = CoreResponse{nullPointer ? nullptr : reinterpret_cast<std::uint8_t*>(answer->data()), length,
                            answer->size() == 0 ? 1 : answer->size()};
        return 0;
    }
    static std::uint32_t free(CoreResponse* buffer) noexcept {
        // What the real core allocated must go back to the real core, and what the test's string
        // owns must not. The choice rests on `answer` still being set as it was when the request
        // was answered, so it must not be changed in between.
        if (!answer) return ::recording_response_free(buffer);
        ++frees;
        *buffer = CoreResponse{};
        return 0;
    }
    // Replaces the request and the give-back together. Replacing just one would hand the core a
    // buffer it never made, or leave its own buffers to the script.
    static CoreFunctions table() {
        CoreFunctions core;
        core.recording_request = &RequestScript::request;
        core.recording_response_free = &RequestScript::free;
        return core;
    }
};

TEST(RecordingRequest, RequestAndResponseWindows) {
    RecordingPeers peers;
    RequestScript::reset();
    auto recording = peers.open(RequestScript::table());
    ASSERT_TRUE(recording);

    // Requests: the size is checked before anything reaches the core.
    struct RequestCase {
        const char* name;
        std::string document;
        std::expected<std::string, BridgeError> expected;
        // How many requests the core sees: 0 where the bridge refuses by size, 1 where the core
        // gives the answer, a refusal included.
        std::size_t reachesCore;
    };
    // The text around the padding takes 39 bytes: 37 up to the opening quote of the value and 2 to
    // close it. With 65536 - 39 = 65,497 letters the document is exactly at the limit, and the one
    // space added in the case below takes it over while it stays valid JSON.
    const std::string largest = R"({"operation":"recordings","padding":")" + std::string(65536 - 39, 'p') + R"("})";
    ASSERT_EQ(largest.size(), 65536u);
    const std::vector<RequestCase> requests = {
        {"an answer", R"({"operation":"recordings"})", std::string("[]"), 1},
        {"0 bytes", "", std::unexpected(bridge(BridgeError::inputTooLarge{})), 0},
        {"65,537 bytes", largest + " ", std::unexpected(bridge(BridgeError::inputTooLarge{})), 0},
        {"65,536 bytes reach the core", largest, std::string("[]"), 1},
        {"an unknown operation", R"({"operation":"nothing"})", std::unexpected(bridge(BridgeError::recordingStatus{3})),
         1},
    };
    for (const auto& c : requests) {
        RequestScript::sent.clear();
        EXPECT_EQ(recording->request(c.document), c.expected) << c.name;
        EXPECT_EQ(RequestScript::sent.size(), c.reachesCore) << c.name;
    }

    // Responses: anything outside 1 to 1,048,576 bytes is refused, and every
    // one is given back exactly once.
    struct ResponseCase {
        const char* name;
        std::string answer;
        bool nullPointer;
        std::optional<BridgeError> error;
    };
    const BridgeError invalid = bridge(BridgeError::invalidResponse{});
    // The two accepted texts are returned exactly as they came, since a plain request does not
    // decode its answer. In the case of the null pointer the length is 4, within the limits, so
    // the pointer is the one thing that can be refused.
    const std::vector<ResponseCase> responses = {
        {"1,048,576 bytes", std::string(1048576, '1'), false, std::nullopt},
        {"one byte", "1", false, std::nullopt},
        {"0 bytes", "", false, invalid},
        {"a null pointer", "null", true, invalid},
        {"1,048,577 bytes", std::string(1048577, '1'), false, invalid},
    };
    for (const auto& c : responses) {
        // Set back for each case, so that the count of 1 below belongs to this answer. It holds
        // for refused answers too: the bridge owns the buffer as soon as the core reports success,
        // whatever it then thinks of the contents.
        RequestScript::frees = 0;
        RequestScript::script(c.answer, c.nullPointer);
        const auto answer = recording->request(R"({"operation":"recordings"})");
        if (c.error) {
            EXPECT_EQ(answer, std::unexpected(*c.error)) << c.name;
        } else {
            EXPECT_EQ(answer, c.answer) << c.name;
        }
        EXPECT_EQ(RequestScript::frees, 1) << c.name;
    }
    // The recording is still alive here. Any request made after this line goes to the real core
    // again, and the next test does not inherit a scripted answer.
    RequestScript::reset();
}

// Ingest passes through to the real core; the test sees each call's lane and
// silence flag, and can hold a call inside the "core" until it releases it.
struct IngestScript {
    // Keeps what the tests compare: lane 1 is the microphone and 2 the system audio, silence is 0
    // or 1, and the size is in bytes. The defaulted == lets whole lists be compared, order
    // included.
    struct Call {
        std::uint8_t lane;
        std::uint8_t silence;
        std::uint64_t bytes;
        friend bool operator==(const Call&, const Call&) = default;
    };
    // Guards the fields below wherever an ingest may run on another thread. Tests that ingest on
    // their own thread read `calls` without it.
    static inline std::mutex lock;
    // Used in both directions: the held call signals that it has arrived, and the test signals
    // that it may go on. Each side waits with a condition of its own, so a wake-up meant for the
    // other is harmless.
    static inline std::condition_variable changed;
    static inline std::vector<Call> calls;
    static inline const std::uint8_t* lastPCM = nullptr;
    // The test's wish that the next call stop inside the core. `held` is the answer to it: true
    // while a call is really waiting there.
    static inline bool hold = false;
    static inline bool held = false;

    // Does not wake a waiting call. A call that is being held has to be let go with releaseHeld()
    // first.
    static void reset() {
        std::lock_guard guard(lock);
        calls.clear();
        hold = held = false;
    }
    static std::uint32_t ingest(std::uint64_t handle, const std::uint8_t* id, std::uint64_t idLength, std::uint8_t lane,
                                const std::uint8_t* pcm, std::uint64_t pcmLength, std::uint64_t generation,
                                std::uint8_t silence) noexcept {
        {
            std::unique_lock guard(lock);
            // Noted before the real core is asked, so a chunk the core then refuses is listed as
            // well. That is how the tests tell a refusal by the core from one by the bridge.
            calls.push_back({lane, silence, pcmLength});
            lastPCM = pcm;
            if (hold) {
                held = true;
                changed.notify_all();
                // Waiting gives up the lock, so the test can see `held` and later clear `hold`.
                // With the lock kept through the wait, both sides would be stuck.
                changed.wait(guard, [] { return !hold; });
                held = false;
            }
        }
        // Called after the guard's block has ended, so the lock is not held during the real call.
        // What the core answers goes back unchanged.
        return ::recording_ingest_pcm16le(handle, id, idLength, lane, pcm, pcmLength, generation, silence);
    }
    // Gives up after 10 seconds and returns false, so a call that never arrives fails the test
    // rather than hanging it.
    static bool waitHeld() {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 10s, [] { return held; });
    }
    static void releaseHeld() {
        std::lock_guard guard(lock);
        hold = false;
        changed.notify_all();
    }
};

// A handle whose ingest goes through IngestScript, with "rec-1" started.
std::shared_ptr<Recording> openWithScriptedIngest(RecordingPeers& peers) {
    // Clears the script before the open and leaves `hold` false, so nothing that happens while the
    // recording is set up can be stopped by what an earlier test left. Startup failure gives
    // nullptr, which the caller asserts.
    IngestScript::reset();
    CoreFunctions core;
    core.recording_ingest_pcm16le = &IngestScript::ingest;
    auto recording = peers.open(core);
    if (recording) startRecording(*recording, "rec-1");
    return recording;
}

TEST(RecordingIngest, ChunksAreCheckedThenPassedToTheCore) {
    RecordingPeers peers;
    auto recording = openWithScriptedIngest(peers);
    ASSERT_TRUE(recording);

    // 960 bytes are 480 samples of 16 bits, far below the size at which the bridge passes audio on
    // at once. The odd buffer ends in half a sample, and the large one is a single byte over
    // 1,048,576.
    const std::vector<std::uint8_t> chunk(960, 0);
    const std::vector<std::uint8_t> odd(3, 0);
    const std::vector<std::uint8_t> tooLarge(1048577, 0);
    using Call = IngestScript::Call;
    struct Case {
        const char* name;
        std::string id;
        bool systemAudio;
        // Points at one of the buffers above rather than copying them, as one is over a megabyte.
        // The buffers are declared before the table and so outlive it.
        const std::vector<std::uint8_t>* pcm;
        std::uint64_t generation;
        bool silence;
        std::expected<void, BridgeError> expected;
        std::vector<Call> calls;
    };
    const auto invalidPCM = std::unexpected(bridge(BridgeError::invalidPCM{}));
    const auto refused = std::unexpected(bridge(BridgeError::recordingStatus{3}));
    // The bridge lets identifiers of 1 to 192 bytes through and leaves the rest of the judgement
    // to the core, which does not know those names and answers 3. The size of 193, the empty name,
    // bad PCM and generation 0 end in the bridge, with an empty list of calls.
    const std::vector<Case> cases = {
        {"microphone", "rec-1", false, &chunk, 1, false, {}, {{1, 0, 960}}},
        {"system audio", "rec-1", true, &chunk, 1, false, {}, {{2, 0, 960}}},
        {"fallback silence", "rec-1", true, &chunk, 1, true, {}, {{2, 1, 960}}},
        {"another generation", "rec-1", false, &chunk, 2, false, refused, {{1, 0, 960}}},
        {"an unknown recording", "rec-2", false, &chunk, 1, false, refused, {{1, 0, 960}}},
        {"a 129-byte identifier passes to the core",
         std::string(129, 'r'),
         false,
         &chunk,
         1,
         false,
         refused,
         {{1, 0, 960}}},
        {"a 192-byte identifier passes to the core",
         std::string(192, 'r'),
         false,
         &chunk,
         1,
         false,
         refused,
         {{1, 0, 960}}},
        {"a 193-byte identifier", std::string(193, 'r'), false, &chunk, 1, false, invalidPCM, {}},
        {"an empty identifier", "", false, &chunk, 1, false, invalidPCM, {}},
        {"3 bytes of PCM", "rec-1", false, &odd, 1, false, invalidPCM, {}},
        {"1,048,577 bytes of PCM", "rec-1", false, &tooLarge, 1, false, invalidPCM, {}},
        {"generation 0", "rec-1", false, &chunk, 0, false, invalidPCM, {}},
    };
    for (const auto& c : cases) {
        IngestScript::reset();
        // A short chunk is held until something else goes to the core.
        auto answered = recording->ingestPCM16LE(c.id, c.systemAudio, *c.pcm, c.generation, c.silence);
        // A chunk can be accepted here and refused later: for generation 2 the ingest succeeds,
        // because the chunk is just held, and status 3 comes from the flush that passes it on. The
        // flush also leaves the lanes empty for the next case.
        if (answered) {
            EXPECT_TRUE(IngestScript::calls.empty()) << c.name;
            answered = recording->flushPCM();
        }
        EXPECT_EQ(answered, c.expected) << c.name;
        EXPECT_EQ(IngestScript::calls, c.calls) << c.name;
    }

    // Closed: valid chunks are refused by the gate, invalid ones still by the checks.
    recording->close();
    IngestScript::reset();
    EXPECT_EQ(recording->ingestPCM16LE("rec-1", false, chunk, 1, false),
              std::unexpected(bridge(BridgeError::closed{})));
    // The same closed handle gives a different error for the odd buffer, which shows the order of
    // the two: the chunk is checked first, then the gate.
    EXPECT_EQ(recording->ingestPCM16LE("rec-1", false, odd, 1, false), invalidPCM);
    EXPECT_TRUE(IngestScript::calls.empty());
}

TEST(RecordingIngest, ShortChunksReachTheCoreAsWholeBlocksSystemFirstAndAllBeforeTheNextRequest) {
    RecordingPeers peers;
    auto recording = openWithScriptedIngest(peers);
    ASSERT_TRUE(recording);
    IngestScript::reset();

    // 17 pairs of 20 ms chunks, the microphone's first, as the capture hands them over.
    std::vector<std::uint8_t> chunk(960);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // Each lane gets 17 × 960 = 16,320 bytes. A block is 15,360 bytes, or 16 chunks, so both lanes
    // send one block and keep 960 bytes. The microphone is the first to fill its block, in the
    // 16th pair, but that block waits until the system audio has filled and sent its own.
    for (int pair = 0; pair < 17; ++pair) {
        ASSERT_TRUE(recording->ingestPCM16LE("rec-1", false, chunk, 1, false)) << pair;
        ASSERT_TRUE(recording->ingestPCM16LE("rec-1", true, chunk, 1, false)) << pair;
    }
    // The system lane turns to fallback silence: its audio so far goes first.
    ASSERT_TRUE(recording->ingestPCM16LE("rec-1", true, chunk, 1, true));
    using Call = IngestScript::Call;
    // The last entry is the system lane's 17th chunk, sent by itself because silence and sound may
    // not share a call. The new silent chunk is now held in its place, and the microphone's 17th
    // chunk was not touched by the change.
    const std::vector<Call> blocks{{2, 0, 15360}, {1, 0, 15360}, {2, 0, 960}};
    EXPECT_EQ(IngestScript::calls, blocks);

    // A stop covers everything handed over before it: what is held goes first.
    const auto stopped = recording->request(
        R"({"operation":"stop","recording_id":"rec-1","recording_ended_at":"2026-01-01T00:00:01.000Z","now_ms":1767225601000})");
    ASSERT_TRUE(stopped.has_value());
    std::vector<Call> all = blocks;
    // The stop passes on what was left: the silent chunk of the system lane, then the microphone's
    // 17th. The system lane goes first here too, and neither has to fill a block.
    all.push_back({2, 1, 960});
    all.push_back({1, 0, 960});
    EXPECT_EQ(IngestScript::calls, all);
    // The stop made the journal durable, audio included.
    EXPECT_NE(stopped->find("\"journal_durable_bytes\":"), std::string::npos) << *stopped;
    // The search above shows that the count is there, this one that it is not zero. Without both,
    // an answer that lacked the member would pass.
    EXPECT_EQ(stopped->find("\"journal_durable_bytes\":0,"), std::string::npos) << *stopped;
}

// What a running recording asks every few hundred milliseconds leaves the
// lanes to fill whole blocks; a request that acts on the audio handed over
// before it (or one the bridge cannot tell) has the held audio go first.
TEST(RecordingIngest, ReadingsLeaveAudioHeldAndRequestsActingOnItPassItFirst) {
    RecordingPeers peers;
    auto recording = openWithScriptedIngest(peers);
    ASSERT_TRUE(recording);
    using Call = IngestScript::Call;
    // The two possible results for one held chunk of system audio: it went to the core before the
    // request, or it stayed with the bridge.
    const std::vector<Call> passed{{2, 0, 960}};
    const std::vector<Call> held{};
    struct Case {
        const char* name;
        std::function<bool()> request;
        const std::vector<Call>* calls;
    };
    // Copies the document into the returned function, because the parameter is gone by the time
    // the case runs. The recording is taken by reference and outlives the table.
    const auto asking = [&](std::string document) {
        return [&recording, document] { return recording->request(document).has_value(); };
    };
    // The bridge has to find the top-level operation. Spacing and the array form do not hide a
    // reading, and a nested "snapshot" does not turn a checkpoint into one. Where it is unsure, as
    // with the escaped letter that decodes to "snapshot" or with an unknown name, it passes the
    // audio first: that costs a short block, while leaving it held could let a request act before
    // its audio.
    const Case cases[] = {
        {"an activity tick",
         asking(R"({"active_capture_ms":1000,"generation":1,"operation":"activity_tick",)"
                R"("recording_id":"rec-1"})"),
         &held},
        {"the recording's snapshot", asking(R"({"operation":"snapshot","recording_id":"rec-1"})"), &held},
        {"the upload snapshot, spaced out", asking(R"( { "operation" : "upload_snapshot" } )"), &held},
        {"the summary in the array form", asking(R"(["recording_summary"])"), &held},
        {"the storage recovery's snapshot", [&] { return recording->storageRecoverySnapshot(false).has_value(); },
         &held},
        {"a checkpoint", asking(R"({"now_ms":1767225601000,"operation":"checkpoint","recording_id":"rec-1"})"),
         &passed},
        {"a capture discontinuity",
         asking(R"({"operation":"aec_capture_discontinuity","reason":"output_device_changed","recording_id":"rec-1"})"),
         &passed},
        {"a reading's name nested in another member",
         asking(R"({"a":{"operation":"snapshot"},"operation":"checkpoint","now_ms":1767225601000,)"
                R"("recording_id":"rec-1"})"),
         &passed},
        {"a name written with an escape", asking(R"({"operation":"snap\u0073hot","recording_id":"rec-1"})"), &passed},
        {"an operation the bridge does not know", asking(R"({"operation":"something_new"})"), &passed},
    };
    const std::vector<std::uint8_t> chunk(960, 1);
    for (const auto& c : cases) {
        IngestScript::reset();
        // One short chunk per case, which must still be held when the request is made. Whether the
        // core accepts the request is ignored below, since some of these are unknown to it; what
        // counts is when the audio went.
        ASSERT_TRUE(recording->ingestPCM16LE("rec-1", true, chunk, 1, false)) << c.name;
        ASSERT_TRUE(IngestScript::calls.empty()) << c.name;
        (void)c.request();
        EXPECT_EQ(IngestScript::calls, *c.calls) << c.name;
        // After a reading the flush sends the chunk; after the others there is nothing left to
        // send. Both ways end with the same single call, so the chunk was neither lost nor sent
        // twice.
        ASSERT_TRUE(recording->flushPCM()) << c.name;
        EXPECT_EQ(IngestScript::calls, passed) << c.name << ": the held audio went once";
    }
}

// Three threads take part: one stays inside an ingest, one waits in close(), and the test's own
// thread tries everything else meanwhile. The close must not give the handle back to the core
// while the ingest is still using it.
TEST(RecordingClose, WaitsForAHeldIngestThenRefusesEverything) {
    RecordingPeers peers;
    auto recording = openWithScriptedIngest(peers);
    ASSERT_TRUE(recording);
    // Kept because checkOpen() gives no handle once the recording is closed, and the end of the
    // test asks the core about this very one.
    const auto handle = recording->checkOpen();
    ASSERT_TRUE(handle.has_value());

    {
        // Set under the lock, before the ingest starts, so that the call is sure to find it.
        std::lock_guard guard(IngestScript::lock);
        IngestScript::hold = true;
    }
    // A whole block of system audio goes to the core at once.
    const std::vector<std::uint8_t> chunk(15360, 0);
    auto ingest =
        std::async(std::launch::async, [&] { return recording->ingestPCM16LE("rec-1", true, chunk, 1, false); });
    // The close may start just when the ingest is known to be inside the core. Started earlier, it
    // could win the race and the ingest would be refused instead of waited for.
    ASSERT_TRUE(IngestScript::waitHeld());

    std::atomic<bool> firstCloseReturned{false};
    auto firstClose = std::async(std::launch::async, [&] {
        recording->close();
        firstCloseReturned = true;
    });
    // Once the first close has begun, nothing more is admitted, and a second
    // close returns at once while the first still waits.
    while (recording->checkOpen().has_value()) std::this_thread::yield();
    // Returns though the first close is still waiting for the held ingest. If it waited too, this
    // thread would never come to release that ingest and the test would hang.
    recording->close();
    EXPECT_EQ(recording->request(R"({"operation":"recordings"})"), std::unexpected(bridge(BridgeError::closed{})));
    EXPECT_FALSE(firstCloseReturned.load());
    // The future is still not ready after 50 ms, so the first close is really waiting and not
    // merely about to return.
    EXPECT_EQ(firstClose.wait_for(50ms), std::future_status::timeout);

    IngestScript::releaseHeld();
    // The ingest was admitted before the close began, so it runs to its end and succeeds. The
    // close turns away new calls but does not break off one that is already inside.
    EXPECT_TRUE(ingest.get().has_value());
    firstClose.get();
    EXPECT_TRUE(firstCloseReturned.load());

    EXPECT_EQ(recording->request(R"({"operation":"recordings"})"), std::unexpected(bridge(BridgeError::closed{})));
    EXPECT_EQ(recording->storageRecoverySnapshot(false), std::unexpected(bridge(BridgeError::closed{})));
    EXPECT_EQ(recording->dismissStorageRecovery(1), std::unexpected(bridge(BridgeError::closed{})));
    EXPECT_EQ(recording->checkOpen(), std::unexpected(bridge(BridgeError::closed{})));
    // Closing again after the first close has finished is allowed and does nothing more.
    recording->close();
    // The handle taken before the close is unknown to the core now.
    EXPECT_EQ(Recording::resetStorageForRecovery(*handle, 1, true), 5u);
    // An oversized request still reports its size first.
    EXPECT_EQ(recording->request(""), std::unexpected(bridge(BridgeError::inputTooLarge{})));
}

// Runs a countdown through the real core: begin, mark as presented, cancel twice, then ask for it.
// The times are handed in as plain numbers, so the test does not depend on the clock.
TEST(RecordingConsent, TheCoresCountdownDecodes) {
    RecordingPeers peers;
    auto recording = peers.open();
    ASSERT_TRUE(recording);

    const auto begun = recording->beginConsentCountdown(5);
    ASSERT_TRUE(begun.has_value());
    EXPECT_EQ(begun->durationSeconds, 5u);
    // 5 seconds are 5,000 milliseconds, and all of them are left, as the countdown has not been
    // presented yet.
    EXPECT_EQ(begun->remainingMilliseconds, 5000u);
    EXPECT_EQ(begun->phase, ConsentCountdownSnapshot::Phase::awaitingPresentation);

    const auto presented = recording->markConsentCountdownPresented(begun->attemptID, 1000);
    ASSERT_TRUE(presented.has_value());
    // There are two layers to the answer: the outer one says whether the call worked, the inner
    // one whether the core still has such an attempt. Both have to be checked before the snapshot
    // is read.
    ASSERT_TRUE(presented->has_value());
    EXPECT_EQ((*presented)->attemptID, begun->attemptID);
    EXPECT_EQ((*presented)->phase, ConsentCountdownSnapshot::Phase::countingDown);

    // The core answers true, then false for an attempt already cancelled: both are accepted.
    EXPECT_TRUE(recording->cancelConsentCountdown(begun->attemptID).has_value());
    EXPECT_TRUE(recording->cancelConsentCountdown(begun->attemptID).has_value());
    const auto gone = recording->consentCountdownSnapshot(begun->attemptID, 2000);
    ASSERT_TRUE(gone.has_value());
    // An attempt that is gone is a successful answer without a snapshot, not an error.
    EXPECT_EQ(*gone, std::nullopt);
}

TEST(RecordingConsent, ScriptedAnswersAreReadStrictly) {
    RecordingPeers peers;
    RequestScript::reset();
    auto recording = peers.open(RequestScript::table());
    ASSERT_TRUE(recording);
    using Phase = ConsentCountdownSnapshot::Phase;
    const auto snapshot = [](const char* phase) {
        return R"({"attemptId":7,"durationSeconds":3,"remainingMilliseconds":1200,"phase":")" + std::string(phase) +
               R"("})";
    };
    // Tells an answer that could not be read from one the bridge refused: the first holds a
    // DecodingError, the second a BridgeError.
    const auto isDecodingError = [](const RecordingDocumentError& e) {
        return std::holds_alternative<support::DecodingError>(e);
    };

    // A countdown that was just begun must exist, so null is an invalid response here. The four
    // calls further down take the same null as a missing attempt.
    RequestScript::script("null");
    const auto nullBegin = recording->beginConsentCountdown(5);
    ASSERT_FALSE(nullBegin.has_value());
    EXPECT_EQ(nullBegin.error(), RecordingDocumentError{bridge(BridgeError::invalidResponse{})});

    for (const auto& [word, phase] :
         {std::pair{"awaitingPresentation", Phase::awaitingPresentation},
          std::pair{"countingDown", Phase::countingDown}, std::pair{"ready", Phase::ready}}) {
        RequestScript::script(snapshot(word));
        const auto decoded = recording->confirmConsentCountdown(7, 10);
        ASSERT_TRUE(decoded.has_value()) << word;
        // Compares all four members at once with the numbers in the scripted text: attempt 7, 3
        // seconds in full, 1,200 milliseconds left, and the phase.
        EXPECT_EQ(*decoded, (ConsentCountdownSnapshot{7, 3, 1200, phase})) << word;
    }
    struct Case {
        const char* name;
        std::string answer;
    };
    // Each answer differs from a good one in one way: the case of a letter, the missing
    // remainingMilliseconds, a minus sign before a count that has no sign, and text cut off after
    // the first brace. None is filled in with a default or rounded to something close.
    for (const auto& c :
         {Case{"a phase of Ready", snapshot("Ready")},
          Case{"a missing key", R"({"attemptId":7,"durationSeconds":3,"phase":"ready"})"},
          Case{"a negative count", R"({"attemptId":-7,"durationSeconds":3,"remainingMilliseconds":1,"phase":"ready"})"},
          Case{"not JSON", "{"}}) {
        RequestScript::script(c.answer);
        const auto decoded = recording->consentCountdownSnapshot(7, 10);
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_TRUE(isDecodingError(decoded.error())) << c.name;
    }
    for (const char* call : {"reset", "snapshot", "presented", "confirm"}) {
        RequestScript::script("null");
        const std::string_view which = call;
        const auto answer = which == "reset"       ? recording->resetConsentCountdownPresentation(7)
                            : which == "snapshot"  ? recording->consentCountdownSnapshot(7, 1)
                            : which == "presented" ? recording->markConsentCountdownPresented(7, 1)
                                                   : recording->confirmConsentCountdown(7, 1);
        ASSERT_TRUE(answer.has_value()) << call;
        EXPECT_EQ(*answer, std::nullopt) << call;
    }

    // Either boolean is a good answer to a cancel, as the attempt may be gone already. A number or
    // an object is not, even if it could be read as true.
    for (const auto& [answer, accepted] : {std::pair{"true", true}, std::pair{"false", true},
                                           std::pair{R"({"cancelled":true})", false}, std::pair{"1", false}}) {
        RequestScript::script(answer);
        const auto cancelled = recording->cancelConsentCountdown(7);
        EXPECT_EQ(cancelled.has_value(), accepted) << answer;
        if (!cancelled) {
            EXPECT_TRUE(isDecodingError(cancelled.error())) << answer;
        }
    }

    // What was sent, key order aside.
    RequestScript::reset();
    // With an answer scripted, the two calls below never get to the core, so the attempt 9 need
    // not exist. The answers are ignored; what matters is what was sent.
    RequestScript::script("null");
    (void)recording->markConsentCountdownPresented(9, 1700000000000);
    (void)recording->resetConsentCountdownPresentation(9);
    ASSERT_EQ(RequestScript::sent.size(), 2u);
    EXPECT_EQ(
        nlohmann::json::parse(RequestScript::sent[0]),
        nlohmann::json::parse(
            R"({"operation":"consent_countdown","request":{"kind":"presented","attempt_id":9,"now_ms":1700000000000}})"));
    // The reset carries no time, while "presented" does. Requests spell the member attempt_id,
    // whereas the answers use attemptId.
    EXPECT_EQ(nlohmann::json::parse(RequestScript::sent[1]),
              nlohmann::json::parse(
                  R"({"operation":"consent_countdown","request":{"kind":"reset_presentation","attempt_id":9}})"));
    RequestScript::reset();
}

TEST(RecordingTiming, TheDocumentAndTheOverrideReachTheCore) {
    RecordingPeers peers;
    // What the core has to receive whenever the override is true, whatever timing document the
    // caller supplied.
    const nlohmann::json forced =
        nlohmann::json::parse(R"({"operation":"set_automation_timing","config":{"audio_encryption_enabled":true}})");
    struct Case {
        const char* name;
        std::optional<bool> override;
        std::optional<std::string> timing;
        std::optional<nlohmann::json> sent;  // nothing: the core is not asked
        bool succeeds;
    };
    // Builds the expected request around a piece of JSON: "5" becomes a config of 5, and "null"
    // stands for a caller that gave no document.
    const auto timing = [](const char* config) {
        return nlohmann::json::parse(std::string(R"({"operation":"set_automation_timing","config":)") + config + "}");
    };
    // One byte over the limit and, being all spaces, not valid JSON either. The error expected for
    // it is inputTooLarge, so the size is checked before the text is parsed.
    const std::string tooLarge(65537, ' ');
    // The override wins in three ways: a config that is no object is replaced by one, a member
    // that says false is turned to true, and a missing document still gives a config with that
    // member.
    const std::vector<Case> cases = {
        {"the value 5", std::nullopt, "5", timing("5"), true},
        {"no document", std::nullopt, std::nullopt, timing("null"), true},
        {"an object", std::nullopt, R"({"consent_countdown_seconds":7})", timing(R"({"consent_countdown_seconds":7})"),
         true},
        {"65,537 bytes", std::nullopt, tooLarge, std::nullopt, false},
        {"the override replaces a value", true, "5", forced, true},
        {"the override replaces the member", true, R"({"audio_encryption_enabled":false})", forced, true},
        {"the override without a document", true, std::nullopt, forced, true},
    };
    for (const auto& c : cases) {
        RequestScript::reset();
        auto recording = peers.open(RequestScript::table(), c.override);
        ASSERT_TRUE(recording) << c.name;
        if (c.override) {
            // The open itself handed the override to the core.
            ASSERT_EQ(RequestScript::sent.size(), 1u) << c.name;
            EXPECT_EQ(nlohmann::json::parse(RequestScript::sent[0]), forced) << c.name;
        }
        // Drops the request the open made, so that the count of 1 below is that of
        // setAutomationTiming alone.
        RequestScript::sent.clear();
        const auto set =
            recording->setAutomationTiming(c.timing ? std::optional<std::string_view>(*c.timing) : std::nullopt);
        EXPECT_EQ(set.has_value(), c.succeeds) << c.name;
        if (c.sent) {
            ASSERT_EQ(RequestScript::sent.size(), 1u) << c.name;
            EXPECT_EQ(nlohmann::json::parse(RequestScript::sent[0]), *c.sent) << c.name;
        } else {
            EXPECT_TRUE(RequestScript::sent.empty()) << c.name;
            EXPECT_EQ(set.error(), RecordingDocumentError{bridge(BridgeError::inputTooLarge{})}) << c.name;
        }
    }
    // A timing document that is not JSON is the reader's error; nothing is sent.
    RequestScript::reset();
    auto recording = peers.open(RequestScript::table());
    // One brace is small enough to pass the size check, so it gets as far as the reader and fails
    // there. The error is therefore a DecodingError and not inputTooLarge.
    const auto broken = recording->setAutomationTiming("{");
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(std::holds_alternative<support::DecodingError>(broken.error()));
    EXPECT_TRUE(RequestScript::sent.empty());
    RequestScript::reset();
}

struct PolicyScript {
    struct Call {
        std::string scope;
        std::uint8_t policy;
        std::uint8_t second;
        friend bool operator==(const Call&, const Call&) = default;
    };
    // Notes each call before the real core judges it, so a scope the core refuses is in the list
    // as well. The scope is copied, because its pointer is lent for the call alone.
    static inline std::vector<Call> calls;
    static std::uint32_t set(std::uint64_t handle, const std::uint8_t* scope, std::uint64_t length, std::uint8_t policy,
                             std::uint8_t second) noexcept {
        calls.push_back({std::string(reinterpret_cast<const char*>(scope), length), policy, second});
        return ::recording_set_recovery_policy(handle, scope, length, policy, second);
    }
};

TEST(RecordingRecoveryPolicy, TheScopeAndFlagsReachTheCore) {
    RecordingPeers peers;
    CoreFunctions core;
    core.recording_set_recovery_policy = &PolicyScript::set;
    auto recording = peers.open(core);
    ASSERT_TRUE(recording);
    using Call = PolicyScript::Call;
    struct Case {
        const char* name;
        std::string scope;
        bool enabled;
        std::expected<void, BridgeError> expected;
        std::vector<Call> calls;
    };
    // kScope has 67 bytes, so one more letter makes 68. It is still within what the bridge lets
    // through, which leaves the refusal to the core.
    const std::string long68 = kScope + "a";
    // Enabled is passed as policy 2 and disabled as 1, with 1 as the second value in both. A scope
    // that is empty or has 193 bytes gets invalidIdentifier and no call; the one of 68 bytes is
    // called and comes back with status 3.
    const std::vector<Case> cases = {
        {"enabled", kScope, true, {}, {{kScope, 2, 1}}},
        {"disabled", kScope, false, {}, {{kScope, 1, 1}}},
        {"68 bytes pass to the core",
         long68,
         true,
         std::unexpected(bridge(BridgeError::recordingStatus{3})),
         {{long68, 2, 1}}},
        {"193 bytes", std::string(193, 'a'), true, std::unexpected(bridge(BridgeError::invalidIdentifier{})), {}},
        {"empty", "", true, std::unexpected(bridge(BridgeError::invalidIdentifier{})), {}},
    };
    for (const auto& c : cases) {
        PolicyScript::calls.clear();
        EXPECT_EQ(recording->setRecoveryPolicy(c.scope, c.enabled), c.expected) << c.name;
        EXPECT_EQ(PolicyScript::calls, c.calls) << c.name;
    }
    recording->close();
    EXPECT_EQ(recording->setRecoveryPolicy(kScope, true), std::unexpected(bridge(BridgeError::closed{})));
}

struct SnapshotScript {
    static inline ::StorageRecoverySnapshot record{};
    // Starts at 9, a value that neither busy state gives, so a snapshot that never reached the
    // script could not be mistaken for one that passed 0 or 1.
    static inline std::uint8_t busy = 9;
    static std::uint32_t snapshot(std::uint64_t, std::uint8_t flag, ::StorageRecoverySnapshot* out) noexcept {
        busy = flag;
        *out = record;
        return 0;
    }
};

// The scripted record stands in for recovery states the real core would not show on fresh storage.
// Dismissing is not scripted, so the last part of the test reaches the real core.
TEST(RecordingStorageRecoverySnapshot, APhaseOfZeroIsNoSnapshotWhateverTheToken) {
    RecordingPeers peers;
    CoreFunctions core;
    core.recording_storage_recovery_snapshot = &SnapshotScript::snapshot;
    auto recording = peers.open(core);
    ASSERT_TRUE(recording);
    struct Case {
        ::StorageRecoverySnapshot record;
        bool busy;
        bool present;
        bool admits;
    };
    // The first record has token 77 but a kind of 0, so it yields no snapshot. Kind 2 gives a
    // snapshot that admits no reset, and kinds 4 and 5 give ones that do. The busy flag varies
    // along with them, to show that it is passed on as 1 or 0.
    for (const auto& c : {Case{{77, 0, 3, 1}, true, false, false}, Case{{77, 2, 3, 0}, false, true, false},
                          Case{{77, 4, 1, 1}, true, true, true}, Case{{78, 5, 1, 0}, false, true, true}}) {
        SnapshotScript::record = c.record;
        const auto snapshot = recording->storageRecoverySnapshot(c.busy);
        ASSERT_TRUE(snapshot.has_value());
        EXPECT_EQ(SnapshotScript::busy, c.busy ? 1 : 0);
        ASSERT_EQ(snapshot->has_value(), c.present) << c.record.kind;
        if (c.present) {
            EXPECT_EQ((*snapshot)->token, c.record.token);
            EXPECT_EQ((*snapshot)->detail, c.record.detail);
            EXPECT_EQ((*snapshot)->cleared, c.record.cleared);
        }
        // Takes the optional as it is, so the absent snapshot of the first case can be asked too,
        // and admits nothing.
        EXPECT_EQ(Recording::storageRecoveryAdmitsReset(*snapshot), c.admits) << c.record.kind;
    }
    // A token the core never offered is refused by the core.
    const auto dismissed = recording->dismissStorageRecovery(12345);
    ASSERT_FALSE(dismissed.has_value());
    // Checks that the error came from the core as a status but leaves its number open.
    EXPECT_TRUE(dismissed.error().is<BridgeError::recordingStatus>());
}

TEST(RecordingCalendarPlanner, TheCorePlansThroughTheRecordingHandle) {
    RecordingPeers peers;
    auto recording = peers.open();
    ASSERT_TRUE(recording);
    // The planner knows nothing of recordings; it gets a function that takes a request and returns
    // the answer. The lambda holds its own shared_ptr, so the recording stays alive as long as the
    // planner may call it.
    VelmoraNorvalisCoreCalendarPlanner planner(
        [recording](const std::string& request) { return recording->request(request); });

    const auto plan = planner.reminderPlanWithAuthority(planner_fixtures::reminderExample());
    ASSERT_TRUE(plan.has_value());
    // The size is asserted before the entries are read, since indexing an empty list would be
    // undefined behaviour.
    ASSERT_EQ(plan->scheduled.size(), 1u);
    EXPECT_EQ(plan->scheduled[0].decisionID, "f3b5c629fd388cfe89e3892fe2c93ebb5062d6ed0f4c31ec8e26049b63f3342c");
    EXPECT_EQ(plan->scheduled[0].joinURLDigest, "11fa3570f75ffffa6964785ae7f90431e588c154758b8fd45d6922a0937e6314");
    EXPECT_EQ(plan->nextWakeAtMs, 1700000300000);

    // The recording runtime answers no engine envelope.
    EXPECT_EQ(planner.authoritySnapshot(planner_fixtures::kNow),
              std::unexpected(bridge(BridgeError::recordingStatus{3})));

    // From here the planner's function answers closed to whatever it is asked. The planner has to
    // hand that error on unchanged from each kind of call, and not turn it into an empty plan or a
    // decoding error.
    recording->close();
    const auto closed = std::unexpected(bridge(BridgeError::closed{}));
    calendar_contract::CalendarPlanningRequest request;
    request.nowMs = planner_fixtures::kNow;
    request.sources = {planner_fixtures::source({planner_fixtures::observation('a')})};
    calendar_contract::CalendarPlanningSelection selection;
    // The selection is filled in consistently, with the primary reference among the members, so
    // that the closed handle is what the calls below report and not a fault in their arguments.
    selection.decisionID = planner_fixtures::hexID('d');
    selection.claimAliases = {planner_fixtures::hexID('c')};
    selection.memberReferenceIDs = {planner_fixtures::hexID('a')};
    selection.primaryReferenceID = planner_fixtures::hexID('a');
    selection.startTimeMs = planner_fixtures::kStart;
    EXPECT_EQ(planner.reminderPlanWithAuthority(planner_fixtures::reminderExample()), closed);
    EXPECT_EQ(planner.authoritySnapshot(planner_fixtures::kNow), closed);
    EXPECT_EQ(planner.plan(request), closed);
    EXPECT_EQ(planner.planWithAuthority(request), closed);
    // The reservation would run until one minute after `now`: the expiry is kNow + 60,000
    // milliseconds and is passed before the current time.
    EXPECT_EQ(planner.reserveAuthority(selection, planner_fixtures::kNow + 60000, planner_fixtures::kNow), closed);
    EXPECT_EQ(planner.transitionAuthority(planner_fixtures::hexID('e'), {planner_fixtures::hexID('c')},
                                          calendar_contract::CalendarActionAuthorityTerminal::committed,
                                          planner_fixtures::kNow),
              closed);
}

}  // namespace recording_handle_test
}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
