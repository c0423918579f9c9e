// The answer of a recording request is bounded: one that would pass 1 MiB
// is discarded and the caller gets status 4 and an empty buffer, while the
// longest one within the bound is handed over whole.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vexil_place.hpp"
#include <norvalis/ffi/norvalis_core.h>
#include <norvalis/store/open_store.hpp>
#include <norvalis/store/recording_stream.hpp>

namespace {

namespace fs = std::filesystem;
namespace rs = norvalis::store::recording_stream;
using norvalis::ffi::testing::VexilPlace;

constexpr std::uint64_t kAnswerBound = 1048576;

const uint8_t* sized_bytes(std::string_view text) { return reinterpret_cast<const uint8_t*>(text.data()); }

struct SizedAnswer {
    uint32_t status = 0;
    CoreResponse out{};  // as the call left it, before the release
    std::string text;
};

SizedAnswer sized_request(uint64_t handle, const std::string& request) {
    SizedAnswer answer;
    CoreResponse out{};
    answer.status = recording_request(handle, sized_bytes(request), request.size(), &out);
    answer.out = out;
    if (out.ptr != nullptr) answer.text.assign(reinterpret_cast<const char*>(out.ptr), out.len);
    EXPECT_EQ(recording_response_free(&out), 0u);
    EXPECT_EQ(recording_response_free(&out), 0u);
    return answer;
}

// A recording whose audio could not be read back: it stays listed, parked,
// and is never uploaded. Its title of control characters is written six
// bytes to the character, so that a few hundred rows pass the bound.
rs::RecordingStreamState parked_row(std::size_t n) {
    char id[16];
    std::snprintf(id, sizeof id, "rec-%05zu", n);
    rs::RecordingStreamState row;
    row.recording_id = id;
    row.recording_epoch = std::string("epoch-") + id;
    row.journal_name = std::string(id) + ".mfrm";
    row.capture_phase = rs::CapturePhase::Stopped;
    row.delivery_phase = rs::DeliveryPhase::Blocked;
    row.recording_started_at = "2026-01-01T00:00:00Z";
    row.recording_ended_at = "2026-01-01T00:00:02Z";
    row.create_idempotency_key = id;
    row.title = std::string(512, '\x01');
    row.device_platform = "macos";
    row.recovery_failure = "unsafe_audio";
    row.updated_at_ms = 1767225602000;
    return row;
}

// Private storage whose database is filled through the store before an
// engine opens over it, the engine opened over a signed-out credential
// source (nothing uploads) and closed again.
struct SizedStorage {
    SizedStorage() {
        std::string pattern = (fs::temp_directory_path() / "norvalis-ffi-answer-XXXXXX").string();
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        for (const char* dir : {"Core", "Recordings"}) EXPECT_EQ(::mkdir((root / dir).c_str(), 0700), 0);
        place.play(nlohmann::json::array({norvalis::ffi::testing::vexil_signed_out()}));
        const auto executable = place.executable();
        const auto home = place.home();
        EXPECT_EQ(auth_open(sized_bytes(executable), executable.size(), sized_bytes(home), home.size(), &auth), 0u);
    }
    ~SizedStorage() {
        close_engine();
        if (auth != 0) auth_close(auth);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Rows [from, to) saved while no engine is open.
    bool add_rows(std::size_t from, std::size_t to) const {
        auto store = norvalis::store::open_store_without_key(database(), norvalis::store::kOpenTimeout);
        if (!store) return false;
        for (std::size_t n = from; n < to; ++n) {
            if (!rs::save_recording_stream(*store, parked_row(n))) return false;
        }
        return true;
    }

    uint32_t open_engine() {
        const std::string path = database();
        const std::string recordings = (root / "Recordings").string();
        const uint8_t key[32] = {7};
        return recording_open_with_policy_and_audio_key(auth, sized_bytes(path), path.size(), sized_bytes(recordings),
                                                        recordings.size(), nullptr, 0, 0, 0, key, sizeof key, &engine);
    }

    void close_engine() {
        if (engine != 0) {
            EXPECT_EQ(recording_close(engine), 0u);
            engine = 0;
        }
    }

    std::string database() const { return (root / "Core" / "core.db").string(); }

    fs::path root;
    VexilPlace place;
    uint64_t auth = 0;
    uint64_t engine = 0;
};

// The list of recordings sized to the bound exactly: with as many rows as
// fit it is whole, with one row more it is refused, and so is the same
// array from "wake_all"; the rows themselves are all still there.
TEST(RecordingRequestAnswerSize, AListPastOneMebibyteGivesFourAndNoBuffer) {
    SizedStorage storage;
    ASSERT_TRUE(storage.add_rows(0, 1));
    ASSERT_EQ(storage.open_engine(), 0u);
    const auto one = sized_request(storage.engine, R"({"operation":"recordings"})");
    ASSERT_EQ(one.status, 0u);
    ASSERT_EQ(nlohmann::json::parse(one.text).size(), 1u) << one.text;
    storage.close_engine();

    // n rows are written as n states, n - 1 commas and the brackets.
    const std::uint64_t state = one.text.size() - 2;
    const std::size_t fitting = (kAnswerBound - 1) / (state + 1);
    ASSERT_GT(fitting, 1u);
    ASSERT_TRUE(storage.add_rows(1, fitting));
    ASSERT_EQ(storage.open_engine(), 0u);
    const auto whole = sized_request(storage.engine, R"({"operation":"recordings"})");
    ASSERT_EQ(whole.status, 0u);
    EXPECT_EQ(whole.text.size(), fitting * (state + 1) + 1);
    EXPECT_LE(whole.text.size(), kAnswerBound);
    EXPECT_GT(whole.text.size() + state + 1, kAnswerBound);
    EXPECT_EQ(nlohmann::json::parse(whole.text).size(), fitting);
    storage.close_engine();

    ASSERT_TRUE(storage.add_rows(fitting, fitting + 1));
    ASSERT_EQ(storage.open_engine(), 0u);
    for (const std::string request : {R"({"operation":"recordings"})", R"({"operation":"wake_all"})"}) {
        const auto refused = sized_request(storage.engine, request);
        EXPECT_EQ(refused.status, 4u) << request;
        EXPECT_EQ(refused.out.ptr, nullptr) << request;
        EXPECT_EQ(refused.out.len, 0u) << request;
        EXPECT_EQ(refused.out.cap, 0u) << request;
    }
    const auto summary = sized_request(storage.engine, R"({"operation":"recording_summary"})");
    ASSERT_EQ(summary.status, 0u);
    EXPECT_EQ(nlohmann::json::parse(summary.text).at("total"), fitting + 1);
    EXPECT_EQ(nlohmann::json::parse(summary.text).at("blocked"), fitting + 1);
}

}  // namespace
