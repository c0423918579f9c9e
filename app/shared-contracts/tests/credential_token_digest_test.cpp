/*
 * Pins the token digest to known SHA-256 results and shows that the input's bytes are hashed
 * unaltered.
 */
#include "norvalis/app/credential_token_digest.hpp"

#include <gtest/gtest.h>

namespace norvalis::app {
namespace {

TEST(CredentialTokenDigest, HexDigestIsTheLowerCaseSHA256OfTheBytesAsGiven) {
    const struct {
        std::string value;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    // The input is printed on failure, to tell which row broke.
    for (const auto& c : cases) EXPECT_EQ(CredentialTokenDigest::hexDigest(c.value), c.digest) << c.value;
    // No normalization: composed and decomposed "é" differ.
    EXPECT_NE(CredentialTokenDigest::hexDigest("\xc3\xa9"), CredentialTokenDigest::hexDigest("e\xcc\x81"));
}

}  // namespace
}  // namespace norvalis::app
