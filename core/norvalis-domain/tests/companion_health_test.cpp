/*
 * Checks the owner's health channel and its restart budget, with the time passed in as an
 * argument, so no result depends on a real clock. Request text goes into health_check, which on
 * acceptance leaves one check pending in the channel; commit or abort with the same id then ends
 * it. The budget function gets its state from the caller instead: the previous record goes in, the
 * next one comes out, and the last test carries it through JSON in between.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "norvalis/domain/companion_health.hpp"
#include "norvalis/support/json.hpp"

namespace owner = norvalis::domain::companion_control_v2_owner;
using owner::OwnerArgumentError;
using Status = norvalis::domain::companion_control_v2_session::CompanionBootstrapRecoveryStatus;

namespace {

// Deadlines below are offsets from this instant in milliseconds. One expected text spells out kNow
// + 5000 as 1718447405000, so a change here must be made there too.
constexpr std::uint64_t kNow = 1718447400000;
const std::string kEpoch = "owner-epoch-0001";
const std::string kRequestId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kOtherRequestId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Joins the text by hand so that malformed values arrive unchanged: version goes in without
// quotes, and "1.0" reaches the parser as the number 1.0. Nothing is escaped, so the arguments
// must not contain quotes or backslashes.
std::string request(const std::string& id, std::uint64_t deadline, const std::string& epoch = kEpoch,
                    const std::string& version = "1") {
    return R"({"version":)" + version + R"(,"ownerEpoch":")" + epoch + R"(","requestId":")" + id +
           R"(","deadlineUnixMillis":)" + std::to_string(deadline) + "}";
}

// Object keys come out in alphabetical order, which the expected texts below follow.
std::string compact(const nlohmann::json& value) { return *norvalis::support::dump_compact(value); }

// 64 times the digit 7. The previous records in the budget table use another digest, so a result
// shows which of the two it took.
const std::string kDigest(64, '7');

}  // namespace

TEST(HealthCheck, AnswersRepairOnlyForAWellFormedTimelyRequest) {
    struct Case {
        const char* name;
        std::string text;
        bool repair;
        std::string channel_epoch = kEpoch;
        std::uint64_t now = kNow;
    };
    // The 2^53 rows set now to 9007199254740990: a deadline 1 ms later is accepted and one 2 ms
    // later refused, although both lie inside the 5000 ms window, so the number itself is the
    // limit. The epoch "short" is used on both sides, so its refusal comes from its form and not
    // from a mismatch. The id without hyphens is filled up to 36 characters, the length of a valid
    // one. Trailing spaces are valid JSON, so the padded rows test the size of the whole text.
    const Case cases[] = {
        {"deadline now + 5000", request(kRequestId, kNow + 5000), true},
        {"deadline now + 1", request(kRequestId, kNow + 1), true},
        {"deadline now", request(kRequestId, kNow), false},
        {"deadline now + 5001", request(kRequestId, kNow + 5001), false},
        {"deadline in the past", request(kRequestId, kNow - 1), false},
        {"deadline 2^53 - 1", request(kRequestId, 9007199254740991ull), true, kEpoch, 9007199254740990ull},
        {"deadline 2^53", request(kRequestId, 9007199254740992ull), false, kEpoch, 9007199254740990ull},
        {"version 2", request(kRequestId, kNow + 10, kEpoch, "2"), false},
        {"version 1.0", request(kRequestId, kNow + 10, kEpoch, "1.0"), false},
        {"another epoch", request(kRequestId, kNow + 10, "owner-epoch-0002"), false},
        {"channel epoch that is not a token", request(kRequestId, kNow + 10, "short"), false, "short"},
        {"request id in upper case", request("0F8FAD5B-D9CB-469F-A165-70867728950E", kNow + 10), false},
        {"request id with 3 at position 14", request("0f8fad5b-d9cb-369f-a165-70867728950e", kNow + 10), false},
        {"request id with c at position 19", request("0f8fad5b-d9cb-469f-c165-70867728950e", kNow + 10), false},
        {"request id without hyphens", request("0f8fad5bd9cb469fa16570867728950e0000", kNow + 10), false},
        {"unknown key", R"({"version":1,"ownerEpoch":")" + kEpoch + R"(","requestId":")" + kRequestId +
                            R"(","deadlineUnixMillis":)" + std::to_string(kNow + 10) + R"(,"x":1})",
         false},
        {"missing key", R"({"version":1,"ownerEpoch":")" + kEpoch + R"(","requestId":")" + kRequestId + R"("})", false},
        {"repeated key", R"({"version":1,"version":1,"ownerEpoch":")" + kEpoch + R"(","requestId":")" + kRequestId +
                             R"(","deadlineUnixMillis":)" + std::to_string(kNow + 10) + "}",
         false},
        {"array form", R"([1,")" + kEpoch + R"(",")" + kRequestId + R"(",)" + std::to_string(kNow + 10) + "]", false},
        {"not JSON", "version=1", false},
        {"padded to 2048 bytes", request(kRequestId, kNow + 10) + std::string(2048 - request(kRequestId, kNow + 10).size(), ' '),
         true},
        {"padded to 2049 bytes", request(kRequestId, kNow + 10) + std::string(2049 - request(kRequestId, kNow + 10).size(), ' '),
         false},
    };
    for (const auto& c : cases) {
        // On a shared channel, a check left pending by an accepted row would make the next request
        // ignored.
        owner::HealthChannel channel(c.channel_epoch);
        const auto decision = channel.health_check(c.text, c.now);
        EXPECT_EQ(decision.has_value(), c.repair) << c.name;
        EXPECT_EQ(channel.pending().has_value(), c.repair) << c.name;
    }
}

TEST(HealthCheck, KeepsOnePendingCheckUntilItIsCommittedOrAborted) {
    owner::HealthChannel channel(kEpoch);
    const auto first = channel.health_check(request(kRequestId, kNow + 5000), kNow);
    ASSERT_TRUE(first);
    EXPECT_EQ(compact(owner::write_json(first)),
              R"({"deadlineUnixMillis":1718447405000,"decision":"repair","requestId":")" + kRequestId + "\"}");

    // A second valid request is ignored and the first stays pending, even long after its deadline.
    const auto second = channel.health_check(request(kOtherRequestId, kNow + 60000 + 10), kNow + 60000);
    // Taken alone this request is timely, 10 ms ahead of its own now, so the pending check is the
    // reason to ignore it. The first deadline passed 55000 ms earlier: expiry does not free the
    // slot.
    EXPECT_FALSE(second);
    EXPECT_EQ(compact(owner::write_json(second)), R"({"decision":"ignore"})");
    ASSERT_TRUE(channel.pending());
    EXPECT_EQ(channel.pending()->request_id, kRequestId);

    channel.abort(kOtherRequestId);  // unknown id: nothing changes
    EXPECT_TRUE(channel.pending());
    channel.abort(kRequestId);
    EXPECT_FALSE(channel.pending());

    // The same text and time that were ignored above are accepted now, which shows that abort
    // freed the slot.
    EXPECT_TRUE(channel.health_check(request(kOtherRequestId, kNow + 60000 + 10), kNow + 60000));
}

// A commit has three outcomes: an error, which leaves the check pending, a response, or a
// successful null once the deadline is reached. Both successes use the check up.
TEST(HealthCheck, CommitsTheEndpointBeforeTheDeadline) {
    struct Case {
        const char* name;
        std::string request_id;
        std::string endpoint;
        std::uint64_t now;
        std::optional<OwnerArgumentError> error;
        bool response;  // when accepted: a response, or null past the deadline
    };
    const std::string e_acute = "\xc3\xa9";  // two bytes, one scalar value
    std::string multi_1024;
    // Gives 1024 characters in 2048 bytes. This endpoint is accepted while 1025 one-byte
    // characters are refused, so the limit counts characters and not bytes.
    for (int i = 0; i < 1024; ++i) multi_1024 += e_acute;
    // Must lie within 5000 ms of kNow, or health_check would refuse the request and no row could
    // commit.
    const std::uint64_t deadline = kNow + 3000;
    // The deadline is exclusive: 1 ms before it gives a response, the deadline itself gives null.
    // Rows with a bad endpoint commit at kNow, so lateness plays no part in their errors. The NUL
    // row passes the length 8, because a string built from the pointer alone would end at /tmp/a.
    const Case cases[] = {
        {"before the deadline", kRequestId, "/tmp/control/control.sock", deadline - 1, std::nullopt, true},
        {"at the deadline", kRequestId, "/tmp/control/control.sock", deadline, std::nullopt, false},
        {"after the deadline", kRequestId, "/tmp/control/control.sock", deadline + 1, std::nullopt, false},
        {"another request id", kOtherRequestId, "/tmp/control.sock", kNow, OwnerArgumentError::RequestIdMismatch,
         false},
        {"empty endpoint", kRequestId, "", kNow, OwnerArgumentError::InvalidEndpoint, false},
        {"1024 two-byte characters", kRequestId, multi_1024, kNow, std::nullopt, true},
        {"1025 two-byte characters", kRequestId, multi_1024 + e_acute, kNow, OwnerArgumentError::InvalidEndpoint,
         false},
        {"1025 one-byte characters", kRequestId, std::string(1025, 'a'), kNow, OwnerArgumentError::InvalidEndpoint,
         false},
        {"NUL", kRequestId, std::string("/tmp/a\0b", 8), kNow, OwnerArgumentError::InvalidEndpoint, false},
        {"line feed", kRequestId, "/tmp/a\nb", kNow, OwnerArgumentError::InvalidEndpoint, false},
        {"carriage return", kRequestId, "/tmp/a\rb", kNow, OwnerArgumentError::InvalidEndpoint, false},
        {"not UTF-8", kRequestId, "/tmp/\xff", kNow, OwnerArgumentError::InvalidEndpoint, false},
    };
    for (const auto& c : cases) {
        owner::HealthChannel channel(kEpoch);
        ASSERT_TRUE(channel.health_check(request(kRequestId, deadline), kNow)) << c.name;
        const auto committed = channel.commit(c.request_id, c.endpoint, c.now);
        if (c.error) {
            ASSERT_FALSE(committed) << c.name;
            EXPECT_EQ(committed.error(), *c.error) << c.name;
            EXPECT_TRUE(channel.pending()) << c.name << ": a refused commit keeps the check";
            continue;
        }
        ASSERT_TRUE(committed) << c.name;
        // Holds for the late rows too: a commit that comes too late still ends the check.
        EXPECT_FALSE(channel.pending()) << c.name;
        EXPECT_EQ(committed->has_value(), c.response) << c.name;
        // The result has two layers: *committed is the optional, and **committed the response in
        // it.
        if (*committed) {
            EXPECT_EQ(**committed, (owner::HealthResponse{kEpoch, kRequestId, c.endpoint})) << c.name;
        }
        // The check is gone: the same commit again is refused.
        const auto again = channel.commit(c.request_id, c.endpoint, c.now);
        ASSERT_FALSE(again) << c.name;
        EXPECT_EQ(again.error(), OwnerArgumentError::NoPendingCheck) << c.name;
    }
}

TEST(HealthCheck, WritesTheResponseDocuments) {
    owner::HealthChannel channel(kEpoch);
    ASSERT_TRUE(channel.health_check(request(kRequestId, kNow + 10), kNow));
    const auto committed = channel.commit(kRequestId, "/tmp/control.sock", kNow);
    ASSERT_TRUE(committed);
    EXPECT_EQ(compact(owner::write_commit_result(*committed)),
              R"({"response":{"endpoint":"/tmp/control.sock","ownerEpoch":")" + kEpoch + R"(","requestId":")" +
                  kRequestId + R"(","version":1}})");
    // A commit past the deadline keeps the outer object and sets its member to null.
    EXPECT_EQ(compact(owner::write_commit_result(std::nullopt)), R"({"response":null})");

    const auto support = owner::health_check_support(kEpoch, 4242);
    ASSERT_TRUE(support);
    EXPECT_EQ(compact(owner::write_json(*support)), R"({"ownerEpoch":")" + kEpoch + R"(","pid":4242,"version":1})");
    const auto zero = owner::health_check_support(kEpoch, 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), OwnerArgumentError::ZeroPid);
}

// The rows show that Inspect keeps the attempted flag, Reserve sets it and Ready clears it. A
// missing record counts as an unspent one.
TEST(BootstrapRecoveryBudget, SpendsOneRestartPerRecord) {
    using Action = owner::BootstrapRecoveryAction;
    using Budget = owner::BootstrapRecoveryBudget;
    struct Case {
        const char* name;
        Action action;
        std::string digest;
        std::optional<Budget> previous;
        std::optional<OwnerArgumentError> error;
        bool attempted;  // of the new record
        // In rows with an error, attempted and status are fillers that the loop does not read.
        Status status;
    };
    const Budget fresh{1, std::string(64, 'a'), false};
    const Budget spent{1, std::string(64, 'a'), true};
    // Reserving a spent record fails although the record names another executable, so a new digest
    // alone does not renew the restart; Ready does. The Ready row with an upper-case digest fails
    // too, so the previous record is validated even for the action that resets the flag.
    const Case cases[] = {
        {"inspect without a record", Action::Inspect, kDigest, std::nullopt, std::nullopt, false, Status::Restartable},
        {"inspect a fresh record", Action::Inspect, kDigest, fresh, std::nullopt, false, Status::Restartable},
        {"inspect a spent record", Action::Inspect, kDigest, spent, std::nullopt, true, Status::Exhausted},
        {"reserve without a record", Action::Reserve, kDigest, std::nullopt, std::nullopt, true, Status::Restarting},
        {"reserve a fresh record", Action::Reserve, kDigest, fresh, std::nullopt, true, Status::Restarting},
        {"reserve a spent record", Action::Reserve, kDigest, spent, OwnerArgumentError::BudgetSpent, false,
         Status::Restartable},
        {"ready after a restart", Action::Ready, kDigest, spent, std::nullopt, false, Status::Restartable},
        {"schema version 2", Action::Inspect, kDigest, Budget{2, std::string(64, 'a'), false},
         OwnerArgumentError::InvalidPreviousRecord, false, Status::Restartable},
        {"record with an upper-case digest", Action::Ready, kDigest, Budget{1, std::string(64, 'A'), false},
         OwnerArgumentError::InvalidPreviousRecord, false, Status::Restartable},
        {"digest of 63 digits", Action::Inspect, std::string(63, '7'), std::nullopt,
         OwnerArgumentError::InvalidExecutableDigest, false, Status::Restartable},
        {"digest that is not hex", Action::Inspect, std::string(64, 'g'), std::nullopt,
         OwnerArgumentError::InvalidExecutableDigest, false, Status::Restartable},
    };
    for (const auto& c : cases) {
        const auto transition = owner::bootstrap_recovery_budget(c.action, c.digest, c.previous);
        if (c.error) {
            ASSERT_FALSE(transition) << c.name;
            EXPECT_EQ(transition.error(), *c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(transition) << c.name;
        // The record names the running executable, whatever the previous one named.
        EXPECT_EQ(transition->record, (Budget{1, c.digest, c.attempted})) << c.name;
        // The flag alone does not decide the status: an attempted record is Restarting right after
        // Reserve but Exhausted when inspected.
        EXPECT_EQ(transition->status, c.status) << c.name;
    }
}

TEST(BootstrapRecoveryBudget, FeedsItsRecordBackThroughJson) {
    using Action = owner::BootstrapRecoveryAction;
    const auto reserved = owner::bootstrap_recovery_budget(Action::Reserve, kDigest, std::nullopt);
    ASSERT_TRUE(reserved);
    const auto written = owner::write_json(*reserved);
    EXPECT_EQ(compact(written),
              R"({"record":{"attempted":true,"executableSHA256":")" + kDigest + R"(","schemaVersion":1},"status":"restarting"})");

    // Only the record is read back; the status beside it is worked out again by the next call.
    const auto stored = norvalis::support::decode_json_value<owner::BootstrapRecoveryBudget>(written["record"]);
    ASSERT_TRUE(stored) << stored.error().message;
    const auto second = owner::bootstrap_recovery_budget(Action::Reserve, kDigest, *stored);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), OwnerArgumentError::BudgetSpent);
    // Inspect reports a spent record as a status, where Reserve returns an error.
    EXPECT_EQ(owner::bootstrap_recovery_budget(Action::Inspect, kDigest, *stored)->status, Status::Exhausted);
    // Ready turns the record back into an unspent one, from which the table above allows a new
    // Reserve.
    const auto ready = owner::bootstrap_recovery_budget(Action::Ready, kDigest, *stored);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, Status::Restartable);
    EXPECT_FALSE(ready->record.attempted);

    // One has the number 256, which is one more than eight bits hold, one lacks attempted, and one
    // has an extra key. They are refused in decoding, before the budget function could see them.
    for (const char* bad : {R"({"schemaVersion":256,"executableSHA256":"x","attempted":false})",
                            R"({"schemaVersion":1,"executableSHA256":"x"})",
                            R"({"schemaVersion":1,"executableSHA256":"x","attempted":false,"extra":1})"}) {
        EXPECT_FALSE(norvalis::support::decode_json<owner::BootstrapRecoveryBudget>(bad)) << bad;
    }
}
