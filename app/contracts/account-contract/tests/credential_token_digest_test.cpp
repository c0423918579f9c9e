#include "norvalis/app/account_contract/credential_token_digest.hpp"

#include <gtest/gtest.h>

namespace norvalis::app::account_contract {
namespace {

TEST(CredentialTokenDigest, HexDigestIsTheLowerCaseSHA256OfTheBytesAsGiven) {
    const struct {
        std::string value;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto& c : cases) EXPECT_EQ(credential_token_digest::hexDigest(c.value), c.digest) << c.value;
    // No normalization: composed and decomposed "é" differ.
    EXPECT_NE(credential_token_digest::hexDigest("\xc3\xa9"), credential_token_digest::hexDigest("e\xcc\x81"));
}

TEST(CredentialTokenDigest, PrefixedDigestDigestsThePurposeWordWithTheValue) {
    // Expected digests computed independently (sha256sum of the bytes).
    const struct {
        std::string prefix;
        std::string value;
        const char* expected;
    } cases[] = {
        {"", "", "-e7ac0786668e0ff0f02b62bd04f45ff636fd82db63b1104601c975dc005f3a67"},
        {"recording", "abc", "recording-23d60750f9a47b5a9de348f130937fe72914588394e08bd013c3da711f1e6b74"},
    };
    for (const auto& c : cases) EXPECT_EQ(credential_token_digest::prefixedDigest(c.prefix, c.value), c.expected);
    // The purpose word is inside the digested text, not only in front of it.
    EXPECT_EQ(credential_token_digest::prefixedDigest("occurrence", "v"),
              "occurrence-" + credential_token_digest::hexDigest("occurrence:v"));
}

}  // namespace
}  // namespace norvalis::app::account_contract
