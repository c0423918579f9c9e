/*
 * The tests drive a HealthChannel and the bootstrap recovery budget, passing the clock, request
 * ids and digests as arguments so that every boundary can be hit exactly. A channel turns an
 * accepted request into one pending check, which commit or abort then ends; commit therefore needs
 * an accepted health_check before it, and its answer depends on that check's deadline. The budget
 * works from the previous record its caller hands in and returns the next record with a status,
 * and the last test carries that record through JSON between calls. Expected documents are
 * compared as compact text with sorted keys, the order nlohmann::json keeps by default.
 */
#include "norvalis/domain/companion_health.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "companion_fixtures.hpp"
#include "norvalis/support/json.hpp"

namespace owner = norvalis::domain::companion_control_v2_owner;
using owner::OwnerArgumentError;
using RecoveryStatus = norvalis::domain::companion_control_v2_session::CompanionBootstrapRecoveryStatus;

namespace {

// One expected document below spells out this value plus 5000 as 1718447405000, so a change here
// has to be made there too.
constexpr std::uint64_t kHealthNow = 1718447400000;
const std::string kHealthEpoch = "owner-epoch-0001";
// Both ids are lower-case version 4 UUIDs: counting from 0, the character at position 14 is 4 and
// the one at 19 is a for this id and 9 for the other. The refused ids in the first test are this
// one with a single property altered.
const std::string kHealthRequestId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kOtherRequestId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string health_request(const std::string& id, std::uint64_t deadline, const std::string& epoch = kHealthEpoch,
                           const std::string& version = "1") {
    return R"({"version":)" + version + R"(,"ownerEpoch":")" + epoch + R"(","requestId":")" + id +
           R"(","deadlineUnixMillis":)" + std::to_string(deadline) + "}";
}

using fixtures::compact;

// Differs from the digest of repeated 'a' in the previous records below, so a returned record
// shows which of the two it was built from.
const std::string kDigest(64, '7');

}  // namespace

TEST(HealthCheck, AnswersRepairOnlyForAWellFormedTimelyRequest) {
    struct Case {
        const char* name;
        std::string text;
        bool repair;
        // Only cases that need another channel epoch or clock override these two defaults. The
        // epoch comes first, so a case that changes just the clock still has to repeat
        // kHealthEpoch.
        std::string channel_epoch = kHealthEpoch;
        std::uint64_t now = kHealthNow;
    };
    // The deadline must lie 1 to 5000 ms ahead: now + 1 and now + 5000 pass, now and now + 5001
    // fail. The cases near 2^53 use a clock of 2^53 - 2, so both deadlines are well inside that
    // window and the second fails on its size alone. With "short" as epoch, channel and request
    // agree, which leaves the form of the epoch as the reason for refusal. The id without hyphens
    // is filled up to the usual 36 characters, so its length does not give it away. Padding is
    // trailing spaces, which JSON allows, so only the 2048-byte limit separates the last two
    // cases.
    const Case cases[] = {
        {"deadline now + 5000", health_request(kHealthRequestId, kHealthNow + 5000), true},
        {"deadline now + 1", health_request(kHealthRequestId, kHealthNow + 1), true},
        {"deadline now", health_request(kHealthRequestId, kHealthNow), false},
        {"deadline now + 5001", health_request(kHealthRequestId, kHealthNow + 5001), false},
        {"deadline in the past", health_request(kHealthRequestId, kHealthNow - 1), false},
        {"deadline 2^53 - 1", health_request(kHealthRequestId, 9007199254740991ull), true, kHealthEpoch,
         9007199254740990ull},
        {"deadline 2^53", health_request(kHealthRequestId, 9007199254740992ull), false, kHealthEpoch,
         9007199254740990ull},
        {"version 2", health_request(kHealthRequestId, kHealthNow + 10, kHealthEpoch, "2"), false},
        {"version 1.0", health_request(kHealthRequestId, kHealthNow + 10, kHealthEpoch, "1.0"), false},
        {"another epoch", health_request(kHealthRequestId, kHealthNow + 10, "owner-epoch-0002"), false},
        {"channel epoch that is not a token", health_request(kHealthRequestId, kHealthNow + 10, "short"), false,
         "short"},
        {"request id in upper case", health_request("0F8FAD5B-D9CB-469F-A165-70867728950E", kHealthNow + 10), false},
        {"request id with 3 at position 14", health_request("0f8fad5b-d9cb-369f-a165-70867728950e", kHealthNow + 10),
         false},
        {"request id with c at position 19", health_request("0f8fad5b-d9cb-469f-c165-70867728950e", kHealthNow + 10),
         false},
        {"request id without hyphens", health_request("0f8fad5bd9cb469fa16570867728950e0000", kHealthNow + 10), false},
        {"unknown key",
         R"({"version":1,"ownerEpoch":")" + kHealthEpoch + R"(","requestId":")" + kHealthRequestId +
             R"(","deadlineUnixMillis":)" + std::to_string(kHealthNow + 10) + R"(,"x":1})",
         false},
        {"missing key",
         R"({"version":1,"ownerEpoch":")" + kHealthEpoch + R"(","requestId":")" + kHealthRequestId + R"("})", false},
        {"repeated key",
         R"({"version":1,"version":1,"ownerEpoch":")" + kHealthEpoch + R"(","requestId":")" + kHealthRequestId +
             R"(","deadlineUnixMillis":)" + std::to_string(kHealthNow + 10) + "}",
         false},
        {"array form",
         R"([1,")" + kHealthEpoch + R"(",")" + kHealthRequestId + R"(",)" + std::to_string(kHealthNow + 10) + "]",
         false},
        {"not JSON", "version=1", false},
        {"padded to 2048 bytes",
         health_request(kHealthRequestId, kHealthNow + 10) +
             std::string(2048 - health_request(kHealthRequestId, kHealthNow + 10).size(), ' '),
         true},
        {"padded to 2049 bytes",
         health_request(kHealthRequestId, kHealthNow + 10) +
             std::string(2049 - health_request(kHealthRequestId, kHealthNow + 10).size(), ' '),
         false},
    };
    for (const auto& c : cases) {
        // Each case needs its own channel, because a check left pending by an accepted case would
        // make the next valid request be ignored.
        owner::HealthChannel channel(c.channel_epoch);
        const auto decision = channel.health_check(c.text, c.now);
        EXPECT_EQ(decision.has_value(), c.repair) << c.name;
        // A refused request must leave nothing behind, or it would block the valid one that
        // follows.
        EXPECT_EQ(channel.pending().has_value(), c.repair) << c.name;
    }
}

TEST(HealthCheck, KeepsOnePendingCheckUntilItIsCommittedOrAborted) {
    owner::HealthChannel channel(kHealthEpoch);
    const auto first = channel.health_check(health_request(kHealthRequestId, kHealthNow + 5000), kHealthNow);
    ASSERT_TRUE(first);
    EXPECT_EQ(compact(owner::write_json(first)),
              R"({"deadlineUnixMillis":1718447405000,"decision":"repair","requestId":")" + kHealthRequestId + "\"}");

    // A second valid request is ignored and the first stays pending, even long after its deadline.
    const auto second =
        channel.health_check(health_request(kOtherRequestId, kHealthNow + 60000 + 10), kHealthNow + 60000);
    EXPECT_FALSE(second);
    EXPECT_EQ(compact(owner::write_json(second)), R"({"decision":"ignore"})");
    ASSERT_TRUE(channel.pending());
    EXPECT_EQ(channel.pending()->request_id, kHealthRequestId);

    channel.abort(kOtherRequestId);  // unknown id: nothing changes
    EXPECT_TRUE(channel.pending());
    channel.abort(kHealthRequestId);
    EXPECT_FALSE(channel.pending());

    // The same text and clock that were ignored above are accepted now, which shows that abort
    // freed the channel.
    EXPECT_TRUE(channel.health_check(health_request(kOtherRequestId, kHealthNow + 60000 + 10), kHealthNow + 60000));
}

TEST(HealthCheck, CommitsTheEndpointBeforeTheDeadline) {
    struct Case {
        const char* name;
        std::string request_id;
        std::string endpoint;
        std::uint64_t now;
        std::optional<OwnerArgumentError> error;
        // Read only for cases without an error; in the others the loop moves on before reaching
        // it.
        bool response;  // when accepted: a response, or null past the deadline
    };
    // Separates a limit in characters from one in bytes: 1024 of these make 2048 bytes and are
    // accepted, while 1025 one-byte characters are refused although they take far fewer bytes.
    const std::string e_acute = "\xc3\xa9";  // two bytes, one scalar value
    std::string multi_1024;
    for (int i = 0; i < 1024; ++i) multi_1024 += e_acute;
    const std::uint64_t deadline = kHealthNow + 3000;
    // The deadline itself is already too late: deadline - 1 yields a response, deadline yields
    // null. Being late is not an error, so those commits succeed without a response. The NUL case
    // passes the length 8 explicitly, since a std::string built from the bare literal would end at
    // the NUL and hold the ordinary path "/tmp/a".
    const Case cases[] = {
        {"before the deadline", kHealthRequestId, "/tmp/control/control.sock", deadline - 1, std::nullopt, true},
        {"at the deadline", kHealthRequestId, "/tmp/control/control.sock", deadline, std::nullopt, false},
        {"after the deadline", kHealthRequestId, "/tmp/control/control.sock", deadline + 1, std::nullopt, false},
        {"another request id", kOtherRequestId, "/tmp/control.sock", kHealthNow, OwnerArgumentError::RequestIdMismatch,
         false},
        {"empty endpoint", kHealthRequestId, "", kHealthNow, OwnerArgumentError::InvalidEndpoint, false},
        {"1024 two-byte characters", kHealthRequestId, multi_1024, kHealthNow, std::nullopt, true},
        {"1025 two-byte characters", kHealthRequestId, multi_1024 + e_acute, kHealthNow,
         OwnerArgumentError::InvalidEndpoint, false},
        {"1025 one-byte characters", kHealthRequestId, std::string(1025, 'a'), kHealthNow,
         OwnerArgumentError::InvalidEndpoint, false},
        {"NUL", kHealthRequestId, std::string("/tmp/a\0b", 8), kHealthNow, OwnerArgumentError::InvalidEndpoint, false},
        {"line feed", kHealthRequestId, "/tmp/a\nb", kHealthNow, OwnerArgumentError::InvalidEndpoint, false},
        {"carriage return", kHealthRequestId, "/tmp/a\rb", kHealthNow, OwnerArgumentError::InvalidEndpoint, false},
        {"not UTF-8", kHealthRequestId, "/tmp/\xff", kHealthNow, OwnerArgumentError::InvalidEndpoint, false},
    };
    for (const auto& c : cases) {
        owner::HealthChannel channel(kHealthEpoch);
        ASSERT_TRUE(channel.health_check(health_request(kHealthRequestId, deadline), kHealthNow)) << c.name;
        // The result has two layers: the outer one tells whether the commit was accepted, the
        // inner optional whether there is a response to send. A late commit has the first without
        // the second.
        const auto committed = channel.commit(c.request_id, c.endpoint, c.now);
        if (c.error) {
            ASSERT_FALSE(committed) << c.name;
            EXPECT_EQ(committed.error(), *c.error) << c.name;
            // Keeping the check lets the caller commit again with a corrected id or endpoint.
            EXPECT_TRUE(channel.pending()) << c.name << ": a refused commit keeps the check";
            continue;
        }
        ASSERT_TRUE(committed) << c.name;
        EXPECT_FALSE(channel.pending()) << c.name;
        EXPECT_EQ(committed->has_value(), c.response) << c.name;
        if (*committed) {
            EXPECT_EQ(**committed, (owner::HealthResponse{kHealthEpoch, kHealthRequestId, c.endpoint})) << c.name;
        }
        // The check is gone: the same commit again is refused.
        const auto again = channel.commit(c.request_id, c.endpoint, c.now);
        ASSERT_FALSE(again) << c.name;
        EXPECT_EQ(again.error(), OwnerArgumentError::NoPendingCheck) << c.name;
    }
}

TEST(HealthCheck, WritesTheResponseDocuments) {
    owner::HealthChannel channel(kHealthEpoch);
    ASSERT_TRUE(channel.health_check(health_request(kHealthRequestId, kHealthNow + 10), kHealthNow));
    const auto committed = channel.commit(kHealthRequestId, "/tmp/control.sock", kHealthNow);
    ASSERT_TRUE(committed);
    EXPECT_EQ(compact(owner::write_commit_result(*committed)),
              R"({"response":{"endpoint":"/tmp/control.sock","ownerEpoch":")" + kHealthEpoch + R"(","requestId":")" +
                  kHealthRequestId + R"(","version":1}})");
    // A late commit is written with an explicit null, so the "response" key is present in both
    // outcomes.
    EXPECT_EQ(compact(owner::write_commit_result(std::nullopt)), R"({"response":null})");

    const auto support = owner::health_check_support(kHealthEpoch, 4242);
    ASSERT_TRUE(support);
    EXPECT_EQ(compact(owner::write_json(*support)),
              R"({"ownerEpoch":")" + kHealthEpoch + R"(","pid":4242,"version":1})");
    const auto zero = owner::health_check_support(kHealthEpoch, 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), OwnerArgumentError::ZeroPid);
}

// Inspect reports without spending, reserve spends the single restart, and ready makes it
// available again.
TEST(BootstrapRecoveryBudget, SpendsOneRestartPerRecord) {
    using Action = owner::BootstrapRecoveryAction;
    using Budget = owner::BootstrapRecoveryBudget;
    struct Case {
        const char* name;
        Action action;
        std::string digest;
        std::optional<Budget> previous;
        // When an error is set, the attempted and status values after it are placeholders that the
        // loop never compares.
        std::optional<OwnerArgumentError> error;
        bool attempted;  // of the new record
        RecoveryStatus status;
    };
    const Budget fresh{1, std::string(64, 'a'), false};
    const Budget spent{1, std::string(64, 'a'), true};
    // The spent record names a different executable than kDigest and reserve still fails, so a
    // changed digest does not renew the budget. A malformed previous record is refused even for
    // ready, which would otherwise clear the attempt.
    const Case cases[] = {
        {"inspect without a record", Action::Inspect, kDigest, std::nullopt, std::nullopt, false,
         RecoveryStatus::Restartable},
        {"inspect a fresh record", Action::Inspect, kDigest, fresh, std::nullopt, false, RecoveryStatus::Restartable},
        {"inspect a spent record", Action::Inspect, kDigest, spent, std::nullopt, true, RecoveryStatus::Exhausted},
        {"reserve without a record", Action::Reserve, kDigest, std::nullopt, std::nullopt, true,
         RecoveryStatus::Restarting},
        {"reserve a fresh record", Action::Reserve, kDigest, fresh, std::nullopt, true, RecoveryStatus::Restarting},
        {"reserve a spent record", Action::Reserve, kDigest, spent, OwnerArgumentError::BudgetSpent, false,
         RecoveryStatus::Restartable},
        {"ready after a restart", Action::Ready, kDigest, spent, std::nullopt, false, RecoveryStatus::Restartable},
        {"schema version 2", Action::Inspect, kDigest, Budget{2, std::string(64, 'a'), false},
         OwnerArgumentError::InvalidPreviousRecord, false, RecoveryStatus::Restartable},
        {"record with an upper-case digest", Action::Ready, kDigest, Budget{1, std::string(64, 'A'), false},
         OwnerArgumentError::InvalidPreviousRecord, false, RecoveryStatus::Restartable},
        {"digest of 63 digits", Action::Inspect, std::string(63, '7'), std::nullopt,
         OwnerArgumentError::InvalidExecutableDigest, false, RecoveryStatus::Restartable},
        {"digest that is not hex", Action::Inspect, std::string(64, 'g'), std::nullopt,
         OwnerArgumentError::InvalidExecutableDigest, false, RecoveryStatus::Restartable},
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
        EXPECT_EQ(transition->status, c.status) << c.name;
    }
}

TEST(BootstrapRecoveryBudget, FeedsItsRecordBackThroughJson) {
    using Action = owner::BootstrapRecoveryAction;
    const auto reserved = owner::bootstrap_recovery_budget(Action::Reserve, kDigest, std::nullopt);
    ASSERT_TRUE(reserved);
    // Follows the record as a caller would store it: reserve writes attempted as true, the decoded
    // copy makes a second reserve fail, and ready returns a record with attempted false.
    const auto written = owner::write_json(*reserved);
    EXPECT_EQ(compact(written), R"({"record":{"attempted":true,"executableSHA256":")" + kDigest +
                                    R"(","schemaVersion":1},"status":"restarting"})");

    const auto stored = norvalis::support::decode_json_value<owner::BootstrapRecoveryBudget>(written["record"]);
    ASSERT_TRUE(stored) << stored.error().message;
    const auto second = owner::bootstrap_recovery_budget(Action::Reserve, kDigest, *stored);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), OwnerArgumentError::BudgetSpent);
    EXPECT_EQ(owner::bootstrap_recovery_budget(Action::Inspect, kDigest, *stored)->status, RecoveryStatus::Exhausted);
    const auto ready = owner::bootstrap_recovery_budget(Action::Ready, kDigest, *stored);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, RecoveryStatus::Restartable);
    EXPECT_FALSE(ready->record.attempted);

    // The texts have, in turn, a schema version one above the largest unsigned 8-bit value, no
    // "attempted" member, and an extra key.
    for (const char* bad : {R"({"schemaVersion":256,"executableSHA256":"x","attempted":false})",
                            R"({"schemaVersion":1,"executableSHA256":"x"})",
                            R"({"schemaVersion":1,"executableSHA256":"x","attempted":false,"extra":1})"}) {
        EXPECT_FALSE(norvalis::support::decode_json<owner::BootstrapRecoveryBudget>(bad)) << bad;
    }
}
