// Token claims, the account-scope fingerprint and the credential scope check,
// over tokens made the way the fake Vexil tool makes them.

#include "norvalis/app/accounts/credential_claims.hpp"

#include <cctype>

#include <gtest/gtest.h>

#include "fake_vexil/vexil_token.hpp"
#include "norvalis/auth/records.hpp"
#include "norvalis/support/account_scope.hpp"

namespace norvalis::app::accounts {

using support::rawValue;

namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// Tokens are written and read with this one key, so the tests do not depend on how auth_claims_key
// spells it.
const std::string kClaimsKey = norvalis::support::auth_claims_key("https://hosted.test");
// 2100-01-01T00:00:00Z, and a moment well before it.
constexpr std::uint64_t kFarExpiry = 4102444800;
// A fixed moment passed in by the tests, so the expiry checks do not depend on the day they run.
const system_clock::time_point kNow = system_clock::time_point(std::chrono::seconds(1700000000));

// The claims text is spliced in as raw JSON, which lets a case put a plain string where an object
// belongs. The extra text must be one or more complete members without a trailing comma, since the
// comma is added here.
std::string claimsToken(const std::string& claimsJSON, const std::string& extra = R"("exp":4102444800)") {
    return auth::fake_vexil::token_with_payload(R"({"sub":"user-1",)" + extra + R"(,")" + kClaimsKey + R"(":)" +
                                                claimsJSON + "}");
}

std::string payloadToken(const std::string& payload) { return auth::fake_vexil::token_with_payload(payload); }

// The payload with "K" as a key written as the claims key.
std::string withClaimsKey(std::string payload) {
    // The three characters replaced are the letter and its two quotes, so the quotes are put back
    // around the real key. Only the first occurrence is replaced, and a payload without it comes
    // back as it was.
    if (const auto at = payload.find(R"("K")"); at != std::string::npos) payload.replace(at, 3, '"' + kClaimsKey + '"');
    return payload;
}

// Expects a token with two dots. For "aa.bbb.c" the dots are at 2 and 6, and the piece is the 6 -
// 2 - 1 = 3 characters between them.
std::string middlePieceOf(const std::string& token) {
    const auto first = token.find('.');
    return token.substr(first + 1, token.find('.', first + 1) - first - 1);
}

// Keeps both dots and the outer pieces and puts the new text in without encoding it, so a test can
// insert a piece that no encoder would produce.
std::string withMiddlePiece(const std::string& token, const std::string& middle) {
    const auto first = token.find('.');
    const auto second = token.find('.', first + 1);
    return token.substr(0, first + 1) + middle + token.substr(second);
}

// Seconds are converted to milliseconds, and the result must stay within 2^53, which is
// 9007199254740992. So 9007199254740 gives 9007199254740000 and is accepted, while one second more
// gives 9007199254741000 and is not. Zero, negative numbers and anything not written as a plain
// integer count as no expiry, even 1.0 and 1e3.
TEST(CredentialClaims, ExpiryIsAnIntegerNumberOfSeconds) {
    const struct {
        const char* exp;
        std::optional<std::uint64_t> milliseconds;
    } cases[] = {
        {"4102444800", 4102444800000},
        {"9007199254740", 9007199254740000},  // the last second below 2^53 ms
        {"1", 1000},
        {"9007199254741", std::nullopt},
        {"18446744073709551616", std::nullopt},  // beyond 64 bits
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"1e3", std::nullopt},
        {"1.0", std::nullopt},
        {"true", std::nullopt},
        {"\"4102444800\"", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        // The value goes in unquoted so that its JSON spelling reaches the parser as written; 1e3
        // and 1.0 are refused because of that spelling.
        const auto token = payloadToken(std::string(R"({"sub":"user-1","exp":)") + c.exp + "}");
        EXPECT_EQ(authTokenExpiryMilliseconds(token), c.milliseconds) << c.exp;
    }
    EXPECT_EQ(authTokenExpiryMilliseconds(payloadToken(R"({"sub":"user-1"})")), std::nullopt);
}

// The subject is trimmed, including the no-break space, while a user id with a blank in front is
// refused. velmora_user_id is used when user_id is absent, but not when user_id is present with a
// wrong type. The two readings are independent: a blank subject does not hide the user id.
TEST(CredentialClaims, SubjectAndUserIDReadLeniently) {
    const struct {
        const char* payload;
        std::optional<std::string> subject;
        std::optional<std::string> userID;
    } cases[] = {
        {R"({"sub":"user-1","K":{"user_id":"u-1","velmora_user_id":"v-1"}})", "user-1", "u-1"},
        {R"({"sub":" \n user-1\u00a0","K":{"velmora_user_id":"v-1"}})", "user-1", "v-1"},
        // A user_id of another type is not passed over.
        {R"({"sub":"user-1","K":{"user_id":7,"velmora_user_id":"v-1"}})", "user-1", std::nullopt},
        {R"({"sub":"user-1","K":{"user_id":" u-1"}})", "user-1", std::nullopt},
        {R"({"sub":"user-1","K":{"user_id":""}})", "user-1", std::nullopt},
        {R"({"sub":"user-1","K":"u-1"})", "user-1", std::nullopt},
        {R"({"sub":"user-1","user_id":"u-1"})", "user-1", std::nullopt},
        {R"({"sub":"  ","K":{"user_id":"u-1"}})", std::nullopt, "u-1"},
        {R"({"sub":42})", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto token = payloadToken(withClaimsKey(c.payload));
        EXPECT_EQ(authTokenSubject(token), c.subject) << c.payload;
        EXPECT_EQ(authTokenUserID(token, kClaimsKey), c.userID) << c.payload;
    }
}

// Either key may name the account. If both do, they must agree, and a null counts as absent. A
// value of another type refuses the token even when the other key is good, so a contradictory
// token is not settled by picking one side.
TEST(CredentialClaims, AccountIDIsReadStrictly) {
    // One leading letter plus 255 more makes 256 characters, the longest id accepted. The case
    // that appends another "b" has 257 and is refused.
    const std::string longest = "a" + std::string(255, 'b');
    const struct {
        std::string claims;
        std::optional<std::string> accountID;
    } cases[] = {
        {R"({"velmora_account_id":"acct-1"})", "acct-1"},
        {R"({"account_id":"acct-1"})", "acct-1"},
        {R"({"velmora_account_id":"acct-1","account_id":"acct-1"})", "acct-1"},
        {R"({"velmora_account_id":null,"account_id":"acct-2"})", "acct-2"},
        {R"({"velmora_account_id":"acct-1","account_id":null})", "acct-1"},
        {R"({"velmora_account_id":"acct-1","account_id":"acct-2"})", std::nullopt},
        {R"({"velmora_account_id":7,"account_id":"acct-2"})", std::nullopt},
        {R"({"velmora_account_id":"acct-1","account_id":false})", std::nullopt},
        {R"({"velmora_account_id":null})", std::nullopt},
        {R"({})", std::nullopt},
        {R"("acct-1")", std::nullopt},
        {R"({"velmora_account_id":")" + longest + R"("})", longest},
        {R"({"velmora_account_id":")" + longest + R"(b"})", std::nullopt},
        {R"({"velmora_account_id":"a._:@-9"})", "a._:@-9"},
        {R"({"velmora_account_id":"-acct"})", std::nullopt},
        {R"({"velmora_account_id":"acct 1"})", std::nullopt},
        {R"({"velmora_account_id":"acct/1"})", std::nullopt},
        {R"({"velmora_account_id":""})", std::nullopt},
    };
    for (const auto& c : cases) {
        // kNow lies well before the default expiry, so each refusal here comes from the claims and
        // not from the time.
        EXPECT_EQ(authTokenAccountID(claimsToken(c.claims), kNow, kClaimsKey), c.accountID) << c.claims;
    }

    // The claims under another key are not the account's.
    EXPECT_EQ(authTokenAccountID(claimsToken(R"({"velmora_account_id":"acct-1"})"), kNow, "https://other.test/auth"),
              std::nullopt);
}

// The strict reader needs more than a good account claim. The token must still be valid: with exp
// 2000 it is accepted at 1999999 ms and refused at 2000000 ms. At 1999999999 microseconds the time
// is cut down to 1999999 ms and accepted, where rounding to nearest would refuse it. The subject
// must be non-empty, free of outer blanks and at most 1024 characters.
TEST(CredentialClaims, AccountIDNeedsATrimmedSubjectAndAnUnexpiredToken) {
    const std::string claims = R"({"velmora_account_id":"acct-1"})";
    const auto at = [](std::uint64_t ms) { return system_clock::time_point(milliseconds(ms)); };
    const struct {
        std::string token;
        system_clock::time_point now;
        bool accepted;
    } cases[] = {
        {claimsToken(claims, R"("exp":2000)"), at(1999999), true},
        {claimsToken(claims, R"("exp":2000)"), at(2000000), false},  // expires at that very millisecond
        {claimsToken(claims, R"("exp":2000)"), system_clock::time_point(std::chrono::microseconds(1999999999)), true},
        {claimsToken(claims, R"("exp":2000)"), at(0) - milliseconds(1), false},  // before 1970
        {claimsToken(claims, R"("exp":1e4)"), at(0), false},
        {auth::fake_vexil::token_for("user-1", kClaimsKey, "acct-1", kFarExpiry), kNow, true},
        {auth::fake_vexil::token_for(" user-1", kClaimsKey, "acct-1", kFarExpiry), kNow, false},
        {auth::fake_vexil::token_for("", kClaimsKey, "acct-1", kFarExpiry), kNow, false},
        {auth::fake_vexil::token_for(std::string(1024, 's'), kClaimsKey, "acct-1", kFarExpiry), kNow, true},
        {auth::fake_vexil::token_for(std::string(1025, 's'), kClaimsKey, "acct-1", kFarExpiry), kNow, false},
    };
    // The clock value is added to the message because several cases share one token and differ
    // only in the time.
    for (const auto& c : cases) {
        EXPECT_EQ(authTokenAccountID(c.token, c.now, kClaimsKey).has_value(), c.accepted)
            << c.token << " at " << c.now.time_since_epoch().count();
    }
    // The lenient reader still gives the trimmed subject of the refused token.
    EXPECT_EQ(authTokenSubject(auth::fake_vexil::token_for(" user-1", kClaimsKey, "acct-1", kFarExpiry)), "user-1");
}

// A token must have exactly three pieces, a middle piece that decodes as base64url, and a payload
// that is a JSON object without repeated keys. A repeated "sub" refuses the whole payload, the
// expiry included, so that no reader has to choose between the two values.
TEST(CredentialClaims, MalformedTokensGiveNothing) {
    const auto good = auth::fake_vexil::token_for("user-1", kClaimsKey, "acct-1", kFarExpiry);
    const auto piece = middlePieceOf(good);
    const std::string cases[] = {
        "",
        piece,
        "header." + piece,
        good + ".extra",
        withMiddlePiece(good, ""),
        withMiddlePiece(good, piece.substr(0, piece.size() - 1) + "*"),
        withMiddlePiece(good, piece + "A"),  // one character too many: not base64
        payloadToken("[1]"),
        payloadToken("\"text\""),
        payloadToken("3"),
        payloadToken(R"({"sub":"user-1","sub":"user-2","exp":4102444800})"),  // repeated key
        payloadToken(R"({"sub":"user-1")"),
    };
    for (const auto& token : cases) {
        EXPECT_EQ(authTokenExpiryMilliseconds(token), std::nullopt) << token;
        EXPECT_EQ(authTokenSubject(token), std::nullopt) << token;
        EXPECT_EQ(authTokenUserID(token, kClaimsKey), std::nullopt) << token;
        EXPECT_EQ(authTokenAccountID(token, kNow, kClaimsKey), std::nullopt) << token;
        // The account is supplied and not even required, so a missing fingerprint can only be due
        // to the token.
        EXPECT_EQ(authScopeFingerprint(token, "acct-1", false), std::nullopt) << token;
    }
}

// Both kinds of reader decode the same payload, but they differ in what they tolerate. Padding,
// stray low bits and excess length leave the expiry and subject readable, while the account id is
// withheld.
TEST(CredentialClaims, OnlyTheStrictReaderBoundsAndCanonicalizesTheToken) {
    // A payload whose base64url form ends in a partial group (two characters
    // for one byte), so that it can carry padding or stray low bits.
    std::string token;
    // Each added "x" lengthens the payload by a byte and so changes how its last group is filled.
    // The loop stops when two characters are left over, the form the cases below need.
    for (std::string subject = "user-1";; subject += 'x') {
        token = auth::fake_vexil::token_for(subject, kClaimsKey, "acct-1", kFarExpiry);
        if (middlePieceOf(token).size() % 4 == 2) break;
    }
    ASSERT_EQ(authTokenAccountID(token, kNow, kClaimsKey), "acct-1");
    const auto piece = middlePieceOf(token);
    std::string strayBits = piece;
    // In a two-character group the last character carries two bits of data and four unused bits,
    // which are zero in the canonical form. Adding one sets the lowest unused bit, so the text
    // changes but the decoded byte does not.
    strayBits.back() = static_cast<char>(strayBits.back() + 1);  // A→B, Q→R, g→h, w→x

    // Pieces as long as allowed, in a token exactly as long as allowed.
    const std::string signature(49152, 'A');
    // The header fills whatever is left of the 65536 bytes after the two dots, the payload and the
    // signature. With a payload of 100 characters it would be 65536 - 2 - 100 - 49152 = 16282.
    const std::string header(65536 - 2 - piece.size() - signature.size(), 'A');
    const auto longest = header + "." + piece + "." + signature;
    ASSERT_EQ(longest.size(), 65536u);
    EXPECT_EQ(authTokenAccountID(longest, kNow, kClaimsKey), "acct-1");

    // Each entry breaks a rule of the strict reader. The extra "A" in front lengthens the header,
    // which is still far below the 49152 allowed for a piece, so that case tests the total length
    // alone. The last entry keeps the header and payload and swaps in a signature of 49153.
    const std::string readByLenientOnly[] = {
        withMiddlePiece(token, piece + "=="), withMiddlePiece(token, strayBits),
        "A" + longest,                                            // one byte too long
        token.substr(0, token.rfind('.') + 1) + signature + "A",  // one piece too long
    };
    for (const auto& t : readByLenientOnly) {
        // The messages are cut to 200 characters because some of these tokens are over 64 KB long.
        EXPECT_EQ(authTokenAccountID(t, kNow, kClaimsKey), std::nullopt) << t.substr(0, 200);
        EXPECT_EQ(authTokenExpiryMilliseconds(t), kFarExpiry * 1000) << t.substr(0, 200);
        EXPECT_TRUE(authTokenSubject(t).has_value()) << t.substr(0, 200);
    }
}

// Blanks are removed at the ends and kept inside, so " \t x y \r\n" gives "x y". Unicode blanks
// such as U+00A0 and U+2028 count too. Text that is empty after trimming is reported as missing,
// and numbers, nulls and arrays are not converted to text.
TEST(CredentialClaims, TrimmedNonEmptyStringTakesOnlyText) {
    const struct {
        support::JSON value;
        std::optional<std::string> text;
    } cases[] = {
        {"x", "x"},
        {" \t x y \r\n", "x y"},
        {"\u00a0x\u2028", "x"},
        {" \n ", std::nullopt},
        {"", std::nullopt},
        {7, std::nullopt},
        {nullptr, std::nullopt},
        {support::JSON::array({"x"}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(trimmedNonEmptyString(&c.value), c.text) << c.value.dump();
    // The cast selects the overload for a JSON pointer. A null pointer is accepted and means a
    // missing value, so a caller can pass on the result of a lookup that found nothing.
    EXPECT_EQ(trimmedNonEmptyString(static_cast<const support::JSON*>(nullptr)), std::nullopt);
    EXPECT_EQ(trimmedNonEmptyString(std::optional<std::string_view>()), std::nullopt);
    EXPECT_EQ(trimmedNonEmptyString(std::optional<std::string_view>("  cd ")), "cd");
}

// The expected texts are fixed on purpose: a change to the label, the separators or the length
// prefixes would give each account a new fingerprint, and scopes recorded earlier would stop
// matching.
TEST(AccountScopeFingerprint, KnownVectorsAndTheLengthPrefixes) {
    // The account inside the token is "ignored" and does not affect the result. The fingerprint
    // uses the subject from the token and the account from the argument.
    const auto tokenOf = [](const std::string& subject) {
        return auth::fake_vexil::token_for(subject, kClaimsKey, "ignored", kFarExpiry);
    };
    // Turning a missing fingerprint into "none" makes such a failure a readable mismatch and
    // avoids dereferencing an empty optional.
    const auto text = [](std::optional<account_contract::VelmoraAuthScopeFingerprint> f) {
        return f ? f->rawValue() : "none";
    };
    // 50 hashed bytes: the 38-byte label, 0x00, "2:ab" 0x00, 0x01, "2:cd" 0x00.
    EXPECT_EQ(text(authScopeFingerprint(tokenOf("ab"), "cd", true)),
              "v1:02d7d6e4fe89bad639de9ac978b490de550927f4a3751e32d91a0995647e2edf");
    EXPECT_EQ(text(authScopeFingerprint(tokenOf("ab"), std::nullopt, false)),
              "v1:348744ed6638f24158df314809a58e4615cdf9c7864d566e65f390b6183c2356");
    // Blanks around either text are not hashed; a blank account is none.
    EXPECT_EQ(authScopeFingerprint(tokenOf(" ab\n"), " cd ", true), authScopeFingerprint(tokenOf("ab"), "cd", true));
    EXPECT_EQ(authScopeFingerprint(tokenOf("ab"), "  ", false),
              authScopeFingerprint(tokenOf("ab"), std::nullopt, false));
    // The last argument demands an account. A blank or absent one then gives no fingerprint,
    // whereas without the demand both give the fingerprint of the subject alone.
    EXPECT_EQ(authScopeFingerprint(tokenOf("ab"), "  ", true), std::nullopt);
    EXPECT_EQ(authScopeFingerprint(tokenOf("ab"), std::nullopt, true), std::nullopt);
    EXPECT_EQ(authScopeFingerprint(tokenOf("  "), "cd", false), std::nullopt);
    // Joined without prefixes, both pairs would read "abcd". The lengths hashed in front of each
    // text, 1 and 3 against 3 and 1, keep them apart.
    EXPECT_NE(authScopeFingerprint(tokenOf("a"), "bcd", true), authScopeFingerprint(tokenOf("abc"), "d", true));
    EXPECT_NE(authScopeFingerprint(tokenOf("ab"), "cd", true),
              authScopeFingerprint(tokenOf("ab"), std::nullopt, false));
}

// Two separate functions compute this text and have to agree, or a scope produced on one side
// would be refused on the other. The subject with "ü" has more UTF-8 bytes than characters, so the
// two would differ if one counted characters for the length prefix and the other bytes.
TEST(AccountScopeFingerprint, TheCoreComputesTheSameText) {
    for (const auto& [subject, account] :
         {std::pair{"ab", "cd"}, std::pair{"user-1", "acct-1"}, std::pair{"auth0|ü", "a._:@-9"}}) {
        const auto token = auth::fake_vexil::token_for(subject, kClaimsKey, account, kFarExpiry);
        const auto ours = authScopeFingerprint(token, account, true);
        ASSERT_TRUE(ours.has_value()) << subject;
        EXPECT_EQ(ours->rawValue(), auth::scope_fingerprint(subject, account)) << subject;
    }
}

// Validation requires three things to agree: the account named in the token, the account id on the
// credential and the expected scope. A scope reported on the credential is optional, but if
// present it must match as well. The token must also be unexpired, and the very second of its
// expiry is already too late.
TEST(CredentialScopeValidation, AcceptsOnlyTheTokensOwnAccountAndScope) {
    const auto token = auth::fake_vexil::token_for("user-1", kClaimsKey, "acct-1", kFarExpiry);
    const auto scope = *authScopeFingerprint(token, "acct-1", true);
    // The same token gives a scope for acct-2 without complaint, because the fingerprint does not
    // check the account argument against the token's claims. That comparison is left to the
    // validator.
    const auto otherScope = *authScopeFingerprint(token, "acct-2", true);
    std::string upperCaseScope = scope.rawValue();
    // The cast to unsigned char is needed because std::toupper is undefined for negative values.
    // Upper-casing also changes the "v" of the prefix, which is restored afterwards so that the
    // case differs in its hex digits alone.
    for (auto& c : upperCaseScope) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upperCaseScope.replace(0, 3, "v1:");
    // The token and generation are the same for each case, so cases differ in the account id, the
    // reported scope, the expected scope or the time.
    const auto credentialWith = [&](std::optional<std::string> accountID,
                                    std::optional<account_contract::VelmoraAuthScopeFingerprint> fingerprint) {
        return AuthCredential{.token = token,
                              .kind = AuthCredentialKind::velmoraBearer,
                              .source = AuthCredentialSource::vexilAppServer,
                              .accountID = std::move(accountID),
                              .warning = std::nullopt,
                              .authScopeFingerprint = std::move(fingerprint),
                              .accountGeneration = 3};
    };
    const struct {
        const char* name;
        AuthCredential credential;
        std::string expected;
        system_clock::time_point now;
        bool valid;
    } cases[] = {
        {"own scope", credentialWith("acct-1", std::nullopt), scope.rawValue(), kNow, true},
        {"own scope, reported alike", credentialWith("acct-1", scope), scope.rawValue(), kNow, true},
        {"another expected scope", credentialWith("acct-1", std::nullopt), otherScope.rawValue(), kNow, false},
        {"reported scope differs", credentialWith("acct-1", otherScope), scope.rawValue(), kNow, false},
        {"no account id", credentialWith(std::nullopt, std::nullopt), scope.rawValue(), kNow, false},
        {"another account id", credentialWith("acct-2", std::nullopt), scope.rawValue(), kNow, false},
        {"account id with a leading blank", credentialWith(" acct-1", std::nullopt), scope.rawValue(), kNow, false},
        {"expired", credentialWith("acct-1", std::nullopt), scope.rawValue(),
         system_clock::time_point(std::chrono::seconds(kFarExpiry)), false},
        {"expected in upper case", credentialWith("acct-1", std::nullopt), upperCaseScope, kNow, false},
    };
    for (const auto& c : cases) {
        // Each case must give the same verdict with and without the account requirement. In
        // particular, a credential with no account id is refused even when none is demanded, since
        // the expected scope was made with acct-1.
        for (const bool requiresAccountID : {false, true}) {
            EXPECT_EQ(velmora_auth_scope_credential_validator::validate(c.credential, c.expected, requiresAccountID,
                                                                        c.now, kClaimsKey),
                      c.valid)
                << c.name << (requiresAccountID ? " (account required)" : "");
        }
    }
    // These spellings are compared literally so that renaming an enumerator cannot silently change
    // the text that goes with it.
    EXPECT_EQ(rawValue(AuthCredentialKind::velmoraBearer), "velmora-bearer");
    EXPECT_EQ(rawValue(AuthCredentialSource::vexilAppServer), "vexil-app-server");
}

}  // namespace
}  // namespace norvalis::app::accounts
