// The upload queue of one account scope, through the C functions, against
// an engine on temporary storage that streams to the hosted-service double
// with the fake Vexil tool's signed-in account.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "norvalis/support/testing/eventually.hpp"
#include "vexil_place.hpp"
#include <norvalis/auth/records.hpp>
#include <norvalis/ffi/hosted_origin.hpp>
#include <norvalis/ffi/norvalis_core.h>
#include <norvalis/hosted_double/hosted_service_double.hpp>

namespace {

namespace fs = std::filesystem;
namespace hd = norvalis::network::hosted_double;
using namespace std::chrono_literals;
using norvalis::ffi::testing::VexilPlace;

const uint8_t* scope_bytes(std::string_view text) { return reinterpret_cast<const uint8_t*>(text.data()); }

bool within_bound(const std::function<bool()>& condition) {
    return norvalis::support::testing::eventually(condition, 20s, 5ms);
}

struct ScopeAnswer {
    uint32_t status = 0;
    nlohmann::json document;
};

ScopeAnswer ask(uint64_t handle, const std::string& request) {
    CoreResponse out{};
    ScopeAnswer answer;
    answer.status = recording_request(handle, scope_bytes(request), request.size(), &out);
    if (out.ptr != nullptr) {
        answer.document = nlohmann::json::parse(std::string(reinterpret_cast<const char*>(out.ptr), out.len));
    }
    EXPECT_EQ(recording_response_free(&out), 0u);
    return answer;
}

// A private application root with its Core and Recordings directories.
struct ScopeStorage {
    ScopeStorage() {
        std::string pattern = (fs::temp_directory_path() / "norvalis-ffi-scope-XXXXXX").string();
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        for (const char* dir : {"Core", "Recordings"}) EXPECT_EQ(::mkdir((root / dir).c_str(), 0700), 0);
    }
    ~ScopeStorage() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path root;
};

// Closes what the test opened, also when an assertion ends it early, so that
// no engine or credential thread outlives the test.
struct Closer {
    ~Closer() {
        if (engine != 0) recording_close(engine);
        if (auth != 0) auth_close(auth);
    }
    uint64_t auth = 0;
    uint64_t engine = 0;
};

// The hosted origin is read once per process, so this test cannot share a
// process with the others: the shards skip it (the DISABLED_ prefix) and
// CTest runs it alone as "core-ffi-upload-scope".
TEST(UploadQueueScope, DISABLED_AStoppedUndeliveredRecordingIsListedForItsOwnAccountOnly) {
    hd::HostedServiceDouble service;
    // The origin is read once per process: this test runs in a process of its own.
    ASSERT_EQ(::setenv("NORVALIS_TEST_HOSTED_ORIGIN", service.origin().c_str(), 1), 0);
    ASSERT_EQ(::setenv("VEXIL_CA_CERTIFICATE", service.ca_file().c_str(), 1), 0);
    ASSERT_EQ(norvalis::ffi::hosted_origin(), service.origin())
        << "the hosted origin was fixed before this test set it";

    service.accept_credential(norvalis::ffi::testing::vexil_token(1), "acct-1");
    // Nothing the engine sends is ever acknowledged as durable, and no end
    // or replay is answered: the recording stays undelivered.
    hd::WebSocketScript unacknowledged;
    for (std::size_t batch = 1; batch <= 256; ++batch) {
        unacknowledged.batches[batch].accepted = hd::AckSend::Withhold;
        unacknowledged.batches[batch].durable = hd::AckSend::Withhold;
    }
    for (std::size_t call = 1; call <= 16; ++call) service.script_websocket(call, unacknowledged);
    for (const auto route : {hd::Route::FileReplay, hd::Route::AudioReplay, hd::Route::End}) {
        service.script_every(route, hd::HttpScript{.withhold = true});
    }

    VexilPlace vexil;
    vexil.play(nlohmann::json::array({norvalis::ffi::testing::vexil_signed_in(1)}));
    Closer opened;
    uint64_t& auth = opened.auth;
    ASSERT_EQ(auth_open(scope_bytes(vexil.executable()), vexil.executable().size(), scope_bytes(vexil.home()),
                        vexil.home().size(), &auth),
              0u);
    // The account is resolved once before the engine opens, as the application does.
    CoreResponse credential{};
    ASSERT_EQ(auth_credential(auth, 0, 5000, &credential), 0u);
    EXPECT_EQ(auth_response_free(&credential), 0u);

    const std::string own = norvalis::auth::scope_fingerprint("user-1", "acct-1");
    const std::string other = norvalis::auth::scope_fingerprint("user-2", "acct-2");
    ScopeStorage storage;
    const std::string database = (storage.root / "Core" / "core.db").string();
    const std::string recordings = (storage.root / "Recordings").string();
    const std::vector<uint8_t> key(32, 0x42);
    uint64_t& engine = opened.engine;
    ASSERT_EQ(recording_open_with_policy_and_audio_key(auth, scope_bytes(database), database.size(),
                                                       scope_bytes(recordings), recordings.size(), scope_bytes(own),
                                                       own.size(), 0, 0, key.data(), key.size(), &engine),
              0u);

    const auto started =
        ask(engine,
            R"({"operation":"start","recording_id":"rec-scope","recording_epoch":"1","journal_name":"rec-scope.mfrm",)"
            R"("recording_started_at":"2026-01-01T00:00:00Z","device_platform":"macos","now_ms":1767225600000})");
    ASSERT_EQ(started.status, 0u);
    ASSERT_EQ(ask(engine, R"({"operation":"activity_reset","recording_id":"rec-scope","generation":1,)"
                          R"("audio_capture_plan":{"microphone":true,"systemAudio":true}})")
                  .status,
              0u);
    const std::string id = "rec-scope";
    std::vector<uint8_t> tone(960);
    for (std::size_t i = 0; i < tone.size(); i += 2) tone[i + 1] = (i / 2) % 40 < 20 ? 0x20 : 0xe0;
    for (int chunk = 0; chunk < 25; ++chunk) {
        for (uint8_t lane : {uint8_t{1}, uint8_t{2}}) {
            ASSERT_EQ(
                recording_ingest_pcm16le(engine, scope_bytes(id), id.size(), lane, tone.data(), tone.size(), 1, 0), 0u);
        }
    }
    // The recording is bound to the account once the engine has stored the
    // stream the double created; until then it is unbound, and an unbound
    // recording awaiting delivery is shown to whichever account asks.
    ASSERT_TRUE(within_bound([&] {
        const auto listed = ask(engine, R"({"operation":"recordings"})").document;
        return listed.size() == 1 && listed[0].at("stream_session_id").is_string() &&
               listed[0].at("hosted_scope_fingerprint") == own;
    })) << ask(engine, R"({"operation":"recordings"})").document.dump()
        << " requests: " << [&] {
               std::string lines;
               for (const auto& r : service.requests()) lines += r.request_line + " " + std::to_string(r.status) + "; ";
               return lines;
           }();
    ASSERT_EQ(ask(engine, R"({"operation":"stop","recording_id":"rec-scope",)"
                          R"("recording_ended_at":"2026-01-01T00:00:01Z","now_ms":1767225601000})")
                  .status,
              0u);

    const std::string bare_own = own.substr(3);
    const std::string bare_other = other.substr(3);
    ASSERT_TRUE(within_bound([&] {
        const auto page =
            ask(engine, R"({"operation":"upload_queue_snapshot","account_scope_fingerprint":")" + bare_own + R"("})");
        return page.status == 0 && page.document.at("items").size() == 1;
    }));
    struct Case {
        std::string_view name;
        std::string scope;
        std::size_t listed;
    };
    for (const Case& c : {
             Case{"the current account's scope", bare_own, 1},
             Case{"another account's scope", bare_other, 0},
         }) {
        const auto page =
            ask(engine, R"({"operation":"upload_queue_snapshot","account_scope_fingerprint":")" + c.scope + R"("})");
        ASSERT_EQ(page.status, 0u) << c.name;
        EXPECT_EQ(page.document.at("items").size(), c.listed) << c.name << ": " << page.document.dump();
        EXPECT_EQ(page.document.at("totalCount"), c.listed) << c.name;
    }
    const auto recordings_now = ask(engine, R"({"operation":"recordings"})");
    ASSERT_EQ(recordings_now.status, 0u);
    ASSERT_EQ(recordings_now.document.size(), 1u);
    EXPECT_NE(recordings_now.document[0].at("delivery_phase"), "delivered");

    EXPECT_EQ(recording_close(engine), 0u);
    engine = 0;
    EXPECT_EQ(auth_close(auth), 0u);
    auth = 0;
}

}  // namespace
