#include "norvalis/domain/companion_uploads.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "norvalis/support/hex.hpp"
#include "norvalis/support/json.hpp"

namespace session = norvalis::domain::companion_control_v2_session;
using nlohmann::json;

namespace {

const std::string kUploadFingerprint(64, 'c');
const std::string kRevision(64, '0');

std::string recording_id(std::size_t n) {
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
    return "recording-" + norvalis::support::hex_encode(std::span<const std::uint8_t>(bytes)) + std::string(60, '0');
}

json item(std::size_t n) {
    return {{"recordingId", recording_id(n)}, {"phase", "uploaded"},  {"createdAt", "2024-06-15T10:30:00Z"},
            {"audioDurationMs", 60000},       {"audioBytes", 480000}, {"canRetry", false}};
}

// A page of `count` items whose queue holds "nextOffset" (null when `next` is none).
json page(std::size_t count, std::uint64_t total, std::optional<std::uint64_t> next) {
    json items = json::array();
    for (std::size_t i = 0; i < count; ++i) items.push_back(item(i));
    return {{"accountScopeFingerprint", kUploadFingerprint},
            {"queue",
             {{"items", items},
              {"totalCount", total},
              {"nextOffset", next ? json(*next) : json(nullptr)},
              {"revision", kRevision},
              {"hasFailedUploads", false},
              {"hasUploadsNeedingSignIn", false}}}};
}

json json_of(std::string_view text) { return *norvalis::support::parse_json(text); }

}  // namespace

TEST(UploadsAnswer, ChecksThePageAgainstTheRequest) {
    struct Case {
        const char* name;
        json answer;
        std::uint64_t offset;
        bool acceptable;
        std::string fingerprint = kUploadFingerprint;
    };
    const auto with = [](json answer, const char* pointer, json value) {
        answer[json::json_pointer(pointer)] = std::move(value);
        return answer;
    };
    const auto without = [](json answer, const char* parent, const char* key) {
        answer[json::json_pointer(parent)].erase(key);
        return answer;
    };
    json duplicate = page(2, 2, std::nullopt);
    duplicate["queue"]["items"][1]["recordingId"] = recording_id(0);
    json failure = page(1, 1, std::nullopt);
    failure["queue"]["items"][0]["phase"] = "failed";
    failure["queue"]["items"][0]["canRetry"] = true;
    failure["queue"]["items"][0]["failure"] = {{"stage", "audio-delivery"},
                                               {"category", "timeout"},
                                               {"httpStatus", 503},
                                               {"attempt", 9999},
                                               {"retryable", true}};
    const json max_safe = json(9007199254740991ull);
    const json past_safe = json(9007199254740992ull);

    const Case cases[] = {
        {"first of two pages", page(24, 30, 24), 0, true},
        {"24 items with null", page(24, 30, std::nullopt), 0, false},
        {"24 items with nextOffset 25", page(24, 30, 25), 0, false},
        {"25 items", page(25, 30, 25), 0, false},
        {"25 items on the last page", page(25, 25, std::nullopt), 0, false},
        {"last page", page(6, 30, std::nullopt), 24, true},
        {"7 items past the total", page(7, 30, std::nullopt), 24, false},
        {"queue without nextOffset", without(page(6, 30, std::nullopt), "/queue", "nextOffset"), 24, false},
        {"empty page with a number", page(0, 30, 0), 30, false},
        {"empty page after the end", page(0, 30, std::nullopt), 30, true},
        {"empty page past the end", page(0, 30, std::nullopt), 31, true},
        {"empty page before the end", page(0, 30, std::nullopt), 29, false},
        {"empty history", page(0, 0, std::nullopt), 0, true},
        {"nextOffset beyond the total", page(1, 1, 1), 0, false},
        {"offset near the top does not wrap", page(1, 9007199254740991ull, std::nullopt),
         std::uint64_t{18446744073709551615ull}, false},
        {"another account", page(1, 1, std::nullopt), 0, false, std::string(64, 'd')},
        {"revision in upper case", with(page(1, 1, std::nullopt), "/queue/revision", std::string(64, 'A')), 0, false},
        {"revision of 63 digits", with(page(1, 1, std::nullopt), "/queue/revision", std::string(63, 'a')), 0, false},
        {"largest total", with(page(0, 0, std::nullopt), "/queue/totalCount", max_safe),
         std::uint64_t{9007199254740991ull}, true},
        {"total past 2^53 - 1", with(page(0, 0, std::nullopt), "/queue/totalCount", past_safe),
         std::uint64_t{9007199254740992ull}, false},
        {"repeated recording id", duplicate, 0, false},
        {"recording id without its prefix",
         with(page(1, 1, std::nullopt), "/queue/items/0/recordingId", kUploadFingerprint), 0, false},
        {"retryable failure", failure, 0, true},
        {"canRetry while uploaded", with(page(1, 1, std::nullopt), "/queue/items/0/canRetry", true), 0, false},
        {"httpStatus 99", with(failure, "/queue/items/0/failure/httpStatus", 99), 0, false},
        {"httpStatus 600", with(failure, "/queue/items/0/failure/httpStatus", 600), 0, false},
        {"httpStatus 100", with(failure, "/queue/items/0/failure/httpStatus", 100), 0, true},
        {"httpStatus 599", with(failure, "/queue/items/0/failure/httpStatus", 599), 0, true},
        {"httpStatus above 16 bits", with(failure, "/queue/items/0/failure/httpStatus", 65536), 0, false},
        {"attempt 10000", with(failure, "/queue/items/0/failure/attempt", 10000), 0, false},
        {"audioBytes 2^53 - 1", with(page(1, 1, std::nullopt), "/queue/items/0/audioBytes", max_safe), 0, true},
        {"audioBytes 2^53", with(page(1, 1, std::nullopt), "/queue/items/0/audioBytes", past_safe), 0, false},
        {"audioDurationMs 2^53", with(page(1, 1, std::nullopt), "/queue/items/0/audioDurationMs", past_safe), 0, false},
        {"createdAt empty", with(page(1, 1, std::nullopt), "/queue/items/0/createdAt", ""), 0, false},
        {"createdAt of 64 bytes", with(page(1, 1, std::nullopt), "/queue/items/0/createdAt", std::string(64, 't')), 0,
         true},
        {"createdAt of 65 bytes", with(page(1, 1, std::nullopt), "/queue/items/0/createdAt", std::string(65, 't')), 0,
         false},
        {"unlisted key in an item", with(page(1, 1, std::nullopt), "/queue/items/0/title", "x"), 0, false},
        {"unknown phase", with(page(1, 1, std::nullopt), "/queue/items/0/phase", "needs-signin"), 0, false},
        {"totalCount 5.0", with(page(0, 5, std::nullopt), "/queue/totalCount", 5.0), 5, false},
        {"totalCount -1", with(page(0, 5, std::nullopt), "/queue/totalCount", -1), 5, false},
        {"memoryOnly null", with(page(1, 1, std::nullopt), "/queue/items/0/memoryOnly", nullptr), 0, true},
        {"history failure",
         with(page(0, 0, std::nullopt), "/queue/historyFailure",
              {{"stage", "local-recovery"}, {"category", "decryption-failed"}, {"attempt", 1}, {"retryable", false}}),
         0, true},
        {"queue as an array", with(page(0, 0, std::nullopt), "/queue", json::array()), 0, false},
        {"answer that is not an object", json::array(), 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(session::uploads_answer_acceptable(c.answer, c.fingerprint, c.offset), c.acceptable) << c.name;
    }
}

TEST(UploadsAnswer, WritesTheCanonicalForm) {
    json answer = page(2, 2, std::nullopt);
    answer["queue"]["items"][0]["memoryOnly"] = nullptr;
    answer["queue"]["items"][1]["failure"] = {
        {"stage", "session-create"}, {"category", "http-rejected"}, {"attempt", 2}, {"retryable", true}};
    answer["queue"]["historyFailure"] = nullptr;

    const auto read = session::read_document<session::CompanionUploadsResult>(answer);
    ASSERT_TRUE(read) << read.error().message;
    const json written = session::write_json(*read);

    const json& queue = written["queue"];
    ASSERT_TRUE(queue.contains("nextOffset"));
    EXPECT_TRUE(queue["nextOffset"].is_null());
    EXPECT_FALSE(queue.contains("historyFailure"));
    EXPECT_FALSE(queue["items"][0].contains("failure"));
    EXPECT_FALSE(queue["items"][0].contains("memoryOnly"));
    EXPECT_EQ(*norvalis::support::dump_compact(queue["items"][1]["failure"]),
              R"({"attempt":2,"category":"http-rejected","retryable":true,"stage":"session-create"})");
    EXPECT_EQ(session::read_document<session::CompanionUploadsResult>(written), read);

    json numbered = page(24, 30, 24);
    EXPECT_EQ(session::write_json(*session::read_document<session::CompanionUploadsResult>(numbered)), numbered);
}

TEST(UploadsAnswer, ReadsEveryFailureCategory) {
    for (const char* category :
         {"invalid-request", "encryption-key-missing", "database-too-new", "invalid-acknowledgment", "unknown"}) {
        const json failure = {
            {"stage", "full-audio-upload"}, {"category", category}, {"attempt", 0}, {"retryable", false}};
        const auto read = session::read_document<session::CompanionUploadFailure>(failure);
        ASSERT_TRUE(read) << category;
        EXPECT_EQ(session::word(read->category), category);
    }
    EXPECT_FALSE(session::read_document<session::CompanionUploadFailure>(
        json_of(R"({"stage":"full-audio-upload","category":"invalid_request","attempt":0,"retryable":false})")));
}
