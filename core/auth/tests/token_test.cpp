#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_server_documents.hpp"
#include "base64url.hpp"
#include "fake_vexil_harness.hpp"
#include "norvalis/support/clock.hpp"

namespace na = norvalis::auth;
using na::testing::failure;
using na::testing::failure_of;
using na::testing::FakeVexil;
using na::testing::json;
using na::testing::kFarExpiry;
using na::testing::kTestClaimsKey;
using na::testing::nested;
using na::testing::token_with_payload;

namespace {

const std::string kHeader = na::testing::base64url(R"({"alg":"RS256"})");
const std::string kSignature = na::testing::base64url("signature");

json claims(const std::string& subject, const std::string& account_id, json exp = kFarExpiry) {
    json payload = json::object();
    payload["sub"] = subject;
    payload["exp"] = exp;
    payload[kTestClaimsKey]["velmora_account_id"] = account_id;
    return payload;
}

std::string token_of(const json& payload) { return token_with_payload(payload.dump()); }

// A payload text padded with trailing white space to exactly `size` bytes.
std::string payload_of_size(std::size_t size) {
    std::string text = claims("user-1", "acct-1").dump();
    text.append(size - text.size(), ' ');
    return text;
}

}  // namespace

// Every token is handed over by a real fake tool in a foreground exchange.
TEST(Token, ChecksInOrder) {
    const std::string good = token_of(claims("user-1", "acct-1"));
    const std::string good_payload = na::testing::base64url(claims("user-1", "acct-1").dump());
    const std::string other_scope = na::scope_fingerprint("user-2", "acct-1");

    struct Case {
        std::string name;
        std::string token;
        std::optional<na::AuthFailure> refused;  // nothing: accepted
        std::optional<std::string> expected_scope = std::nullopt;
        std::string account_id = "acct-1";
        std::string method = "velmora";
    };
    const auto invalid = failure(1, 6, 9);
    json payload;
    std::vector<Case> cases = {
        {"well-formed", good, std::nullopt},
        {"expected scope matches", good, std::nullopt, na::scope_fingerprint("user-1", "acct-1")},
        {"another sign-in method", good, invalid, std::nullopt, "", "apiKey"},
        {"two segments", kHeader + "." + good_payload, invalid},
        {"four segments", good + "." + kSignature, invalid},
        {"empty segment", kHeader + ".." + kSignature, invalid},
        {"pad character", kHeader + "." + good_payload + "=." + kSignature, invalid},
        {"plus sign", kHeader + "." + good_payload + ".ab+c", invalid},
        {"non-ASCII byte", kHeader + "." + good_payload + ".ab\xc3\xa9", invalid},
        {"over 65536 bytes", std::string(20000, 'A') + "." + good_payload + "." + std::string(46000, 'A'), invalid},
        {"segment over 49152 bytes", kHeader + "." + good_payload + "." + std::string(49153, 'A'), invalid},
        {"segment of 49152 bytes", kHeader + "." + good_payload + "." + std::string(49152, 'A'), std::nullopt},
        {"payload length with remainder 1",
         kHeader + "." + good_payload +
             (good_payload.size() % 4 == 0   ? "A"
              : good_payload.size() % 4 == 2 ? "AAA"
                                             : "AA") +
             "." + kSignature,
         invalid},
        {"payload of 32768 bytes", token_with_payload(payload_of_size(32768)), std::nullopt},
        {"payload over 32768 bytes", token_with_payload(payload_of_size(32769)), invalid},
        {"payload not JSON", token_with_payload("hello"), invalid},
        {"payload with trailing characters", token_with_payload(claims("user-1", "acct-1").dump() + "x"), invalid},
        {"payload as an array", token_with_payload(R"(["user-1",9007199254740,[null,"acct-1"]])"), std::nullopt},
        {"payload array one short", token_with_payload(R"(["user-1",9007199254740])"), invalid},
        {"127 levels",
         [&] {
             json p = claims("user-1", "acct-1");
             return token_with_payload(p.dump().substr(0, p.dump().size() - 1) + R"(,"x":)" + nested(126) + "}");
         }(),
         std::nullopt},
        {"128 levels",
         [&] {
             json p = claims("user-1", "acct-1");
             return token_with_payload(p.dump().substr(0, p.dump().size() - 1) + R"(,"x":)" + nested(127) + "}");
         }(),
         invalid},
        {"no sub",
         [&] {
             json p = claims("user-1", "acct-1");
             p.erase("sub");
             return token_of(p);
         }(),
         invalid},
        {"null sub",
         [&] {
             json p = claims("user-1", "acct-1");
             p["sub"] = nullptr;
             return token_of(p);
         }(),
         invalid},
        {"repeated sub",
         token_with_payload(R"({"sub":"a","sub":"a","exp":9007199254740,")" + std::string(kTestClaimsKey) +
                            R"(":{"account_id":"acct-1"}})"),
         invalid},
        {"no exp",
         [&] {
             json p = claims("user-1", "acct-1");
             p.erase("exp");
             return token_of(p);
         }(),
         invalid},
        {"no claims member",
         [&] {
             json p = claims("user-1", "acct-1");
             p.erase(kTestClaimsKey);
             return token_of(p);
         }(),
         invalid},
        {"null claims member",
         [&] {
             json p = claims("user-1", "acct-1");
             p[kTestClaimsKey] = nullptr;
             return token_of(p);
         }(),
         invalid},
        {"claims under another key",
         [&] {
             json p = claims("user-1", "acct-1");
             p["https://other.test/auth"] = p[kTestClaimsKey];
             p.erase(kTestClaimsKey);
             return token_of(p);
         }(),
         invalid},
        {"account id of another type",
         [&] {
             json p = claims("user-1", "acct-1");
             p[kTestClaimsKey]["account_id"] = 5;
             return token_of(p);
         }(),
         invalid},
        {"exp with a fraction",
         token_with_payload(R"({"sub":"user-1","exp":4000000000.0,")" + std::string(kTestClaimsKey) +
                            R"(":{"account_id":"acct-1"}})"),
         invalid},
        {"exp with an exponent",
         token_with_payload(R"({"sub":"user-1","exp":4e9,")" + std::string(kTestClaimsKey) +
                            R"(":{"account_id":"acct-1"}})"),
         invalid},
        {"exp negative", token_of(claims("user-1", "acct-1", -5)), invalid},
        {"exp 0", token_of(claims("user-1", "acct-1", 0)), invalid},
        {"exp 9007199254740", token_of(claims("user-1", "acct-1", 9007199254740ULL)), std::nullopt},
        {"exp 9007199254741", token_of(claims("user-1", "acct-1", 9007199254741ULL)), invalid},
        {"exp beyond 64 bits / 1000", token_of(claims("user-1", "acct-1", 18446744073709552ULL)), invalid},
        {"exp out of range before the scope check", token_of(claims("user-1", "acct-1", 9007199254741ULL)), invalid,
         other_scope},
        {"sub empty", token_of(claims("", "acct-1")), invalid},
        {"sub of 1024 bytes", token_of(claims(std::string(1024, 's'), "acct-1")), std::nullopt},
        {"sub over 1024 bytes", token_of(claims(std::string(1025, 's'), "acct-1")), invalid},
        {"account ids differ",
         [&] {
             json p = claims("user-1", "acct-1");
             p[kTestClaimsKey]["account_id"] = "acct-2";
             return token_of(p);
         }(),
         invalid},
        {"account ids equal",
         [&] {
             json p = claims("user-1", "acct-1");
             p[kTestClaimsKey]["account_id"] = "acct-1";
             return token_of(p);
         }(),
         std::nullopt},
        {"only account_id",
         [&] {
             json p = claims("user-1", "x");
             p[kTestClaimsKey] = {{"account_id", "acct-9"}};
             return token_of(p);
         }(),
         std::nullopt, std::nullopt, "acct-9"},
        {"no account id",
         [&] {
             json p = claims("user-1", "x");
             p[kTestClaimsKey] = {{"other", 1}};
             return token_of(p);
         }(),
         invalid},
        {"account id with every allowed character", token_of(claims("user-1", "a0.b_c:d@e-f")), std::nullopt,
         std::nullopt, "a0.b_c:d@e-f"},
        {"account id beginning with a full stop", token_of(claims("user-1", ".acct")), invalid},
        {"account id with a space", token_of(claims("user-1", "acct 1")), invalid},
        {"account id empty", token_of(claims("user-1", "")), invalid},
        {"account id of 256 bytes", token_of(claims("user-1", std::string(256, 'a'))), std::nullopt, std::nullopt,
         std::string(256, 'a')},
        {"account id over 256 bytes", token_of(claims("user-1", std::string(257, 'a'))), invalid},
        {"another scope", good, failure(2, 6, 10), other_scope},
        {"expired", token_of(claims("user-1", "acct-1", 1)), failure(3, 6, 10)},
        {"expired and another scope", token_of(claims("user-1", "acct-1", 1)), failure(2, 6, 10), other_scope},
    };
    // The unused low bits of the last payload character must be zero.
    std::string padded = claims("user-1", "acct-1").dump();
    while (padded.size() % 3 != 1) padded += ' ';
    std::string trailing = na::testing::base64url(padded);
    trailing.back() = 'B';  // value 1: a low bit set
    cases.push_back({"nonzero trailing bits", kHeader + "." + trailing + "." + kSignature, invalid});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVexil fake;
        fake.scenario(na::testing::status_scenario({{"authMethod", c.method}, {"authToken", c.token}}));
        auto request = FakeVexil::foreground();
        request.expected_scope = c.expected_scope;
        const auto result = fake.exchange(request);
        EXPECT_EQ(fake.counter.load(), 1u);  // every case reached the token check
        if (c.refused) {
            EXPECT_EQ(failure_of(result), c.refused);
            continue;
        }
        ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result.error());
        EXPECT_EQ(result->bearer.view(), c.token);
        EXPECT_EQ(result->account_id, c.account_id);
        EXPECT_EQ(result->scope_fingerprint, na::scope_fingerprint(result->subject, result->account_id));
    }
}

TEST(Token, ExpiresAtItsExpiryMillisecond) {
    const std::string token = token_of(claims("user-1", "acct-1", 2000000000));
    norvalis::support::ManualClock clock(2000000000LL * 1000 - 1);
    const auto decoded = na::decode_token(token, std::nullopt, kTestClaimsKey, clock);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->expiry_unix_ms, 2000000000ULL * 1000);
    EXPECT_EQ(decoded->subject, "user-1");

    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(na::decode_token(token, std::nullopt, kTestClaimsKey, clock),
              std::unexpected(na::FailureKind::Unavailable));

    norvalis::support::ManualClock before_1970(-1);
    EXPECT_EQ(na::decode_token(token, std::nullopt, kTestClaimsKey, before_1970),
              std::unexpected(na::FailureKind::Unavailable));
    EXPECT_EQ(na::decode_token("", std::nullopt, kTestClaimsKey, clock), std::unexpected(na::FailureKind::Unavailable));
}

TEST(Token, TheBuildsClaimsKeyIsTheHostedOriginFollowedByAuth) {
    EXPECT_EQ(na::default_auth_claims_key(), std::string(NORVALIS_HOSTED_ORIGIN) + "/auth");
}

TEST(Base64Url, IsStrict) {
    struct Case {
        std::string text;
        std::optional<std::string> decoded;
    };
    const Case cases[] = {
        {"", std::string()},
        {"Zg", std::string("f")},
        {"Zm8", std::string("fo")},
        {"Zm9v", std::string("foo")},
        {"-_-_", std::string("\xfb\xff\xbf")},
        {"Zh", std::nullopt},     // unused bits set (one byte)
        {"Zm9", std::nullopt},    // unused bits set (two bytes)
        {"Zm9vY", std::nullopt},  // remainder 1
        {"Zg==", std::nullopt},
        {"Zm+v", std::nullopt},
        {"Zm/v", std::nullopt},
        {"Zm9v ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(na::decode_base64url(c.text), c.decoded) << c.text;
}
