// The two control-file documents of the companion channel (the stream
// descriptor and the health documents), written and read back through real
// control files in a private directory.

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "companion_test_support.hpp"
#include "norvalis/app/companion_contract/companion_control_contract.hpp"
#include "norvalis/app/companion_contract/companion_descriptor.hpp"
#include "norvalis/app/companion_contract/companion_health.hpp"
#include "norvalis/app/support/control_files.hpp"

namespace norvalis::app::companion_contract::companion_control_files_tests {

using support::encodeJSON;

namespace {

using namespace testing;
using namespace norvalis::app::companion_contract::test_support;
namespace pfs = support::norvalis_private_filesystem;
using Kind = support::DecodingErrorKind;

// GoogleTest builds a new fixture object for each test, so each test works in its own temporary
// directory and cannot see files left by another.
class CompanionControlFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal. It creates the directory with access for the owner only.
        char pattern[] = "/tmp/nv-companion-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
        // Set only once the directory exists. A failed ASSERT in SetUp skips the test body, but
        // TearDown still runs, then with an empty root_.
        root_ = pattern;
        ASSERT_TRUE(pfs::prepareControlDirectory(root_ + "/control").has_value());
    }
    void TearDown() override {
        // The overload with an error code does not throw for file system errors, so a failed
        // cleanup does not turn into a test failure.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::string file(const std::string& name) const { return root_ + "/control/" + name; }

    // Returns the raw content, so a test can compare exact bytes and not just the decoded meaning.
    // A file that cannot be opened gives an empty string, which then fails the comparison.
    std::string bytesOf(const std::string& name) const {
        std::ifstream in(file(name), std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    // Writes the document as the transport does and reads it back as T.
    template <support::Decodable T>
    support::Decoded<T> writeAndReadBack(const T& value, const std::string& name, std::int64_t limit) {
        // The same limit applies to writing and reading, so a document that may be written is not
        // refused for its size on the way back.
        const auto written = pfs::writeControlJSON(support::JSON(encodeJSON(value)), file(name), limit);
        // EXPECT and not ASSERT, since a function that returns a value cannot use the ASSERT
        // macros.
        EXPECT_TRUE(written.has_value()) << name;
        const auto read = pfs::readControlJSON(file(name), limit);
        EXPECT_TRUE(read.has_value()) << name;
        // After a failed read a default JSON value is decoded instead, so the helper can still
        // return; the failure is already recorded by the EXPECT above.
        return support::decodeValue<T>(read.value_or(support::JSON()));
    }

    std::string root_;
};

// The sample that the descriptor tests start from. The hash is 64 characters long, the length of a
// SHA-256 digest in hexadecimal (32 bytes, two digits each), and the last three members of the
// identity start out absent.
CompanionDescriptor publishedDescriptor() {
    return {companion_control_v2_contract::protocolVersion,
            "E1",
            4242,
            companionPlatformOfThisBuild,
            companionArchitectureOfThisBuild,
            CompanionTransport::unixDomainSocket,
            "/tmp/vn/E1/control.sock",
            "1.2.3",
            companion_control_v2_contract::requestTTLMillis,
            companion_control_v2_contract::maximumFrameBytes,
            {"/opt/vn/bin/app", std::string(64, 'a'), std::nullopt, std::nullopt, std::nullopt}};
}

TEST_F(CompanionControlFiles, DescriptorFileHoldsExactlyTheSortedDocumentAndReadsBackEqual) {
    const CompanionDescriptor descriptor = publishedDescriptor();
    const auto back =
        writeAndReadBack(descriptor, "stream-descriptor.json", companion_control_v2_contract::maximumFrameBytes);
    // Compares the whole text: keys sorted at both levels, no whitespace, no final newline, and no
    // key for the three absent identity members. The order in the file therefore does not follow
    // the order of the struct.
    EXPECT_EQ(bytesOf("stream-descriptor.json"),
              R"({"architecture":"x64","companionVersion":"1.2.3","endpoint":"/tmp/vn/E1/control.sock",)"
              R"("executableIdentity":{"path":"/opt/vn/bin/app","sha256":")" +
                  std::string(64, 'a') +
                  R"("},"maxFrameBytes":1048576,"ownerEpoch":"E1","pid":4242,"platform":"macos",)"
                  R"("protocolVersion":2,"requestTTLMillis":5000,"transport":"unix-domain-socket"})");
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == descriptor);

    // Writes a second version under the same name, so the read also shows that the new document
    // has replaced the old one.
    CompanionDescriptor withInode = descriptor;
    withInode.executableIdentity.device = 64769;
    withInode.executableIdentity.inode = 1234567;
    const auto inodeBack = writeAndReadBack(withInode, "stream-descriptor.json", 1048576);
    ASSERT_TRUE(inodeBack.has_value());
    EXPECT_TRUE(*inodeBack == withInode);
    // The two descriptors differ only inside the nested identity, so this fails if equality leaves
    // that part out.
    EXPECT_FALSE(*inodeBack == descriptor);
}

TEST(CompanionDescriptorDocument, EditsOfAGoodDescriptor) {
    const std::string good = support::encodeToText(encodeJSON(publishedDescriptor()));
    // A row gives the path of a member, its replacement text or nullopt to remove it, and the
    // expected error or nullopt if the result must decode. Removing a required key gives
    // keyNotFound, while null in its place gives valueNotFound. Names are matched exactly, so
    // MacOS is refused where macos is valid. Decoding does not judge the protocol version: 3 is
    // accepted and left to the caller.
    expectCompanionEdits<CompanionDescriptor>(
        good, {
                  {"/executableIdentity", std::nullopt, Kind::keyNotFound},
                  {"/pid", "null", Kind::valueNotFound},
                  {"/pid", "4242.0", Kind::typeMismatch},
                  {"/pid", "-7", std::nullopt},  // a signed member: the transport judges the value
                  {"/platform", R"("MacOS")", Kind::dataCorrupted},
                  {"/platform", R"("linux")", Kind::dataCorrupted},
                  {"/platform", R"("windows")", std::nullopt},
                  {"/transport", R"("Unix-Domain-Socket")", Kind::dataCorrupted},
                  {"/transport", R"("windows-named-pipe")", std::nullopt},
                  {"/architecture", R"("universal")", std::nullopt},
                  {"/architecture", R"("amd64")", Kind::dataCorrupted},
                  {"/maxFrameBytes", R"("1048576")", Kind::typeMismatch},
                  {"/protocolVersion", "3", std::nullopt},
                  {"/executableIdentity/sha256", std::nullopt, Kind::keyNotFound},
                  {"/executableIdentity/device", "null", std::nullopt},
                  {"/executableIdentity/inode", "-1", Kind::typeMismatch},
                  {"/executableIdentity/processStartedAtMillis", "1700000000000", std::nullopt},
                  {"/extra", R"({"any":[1,2]})", std::nullopt},
              });

    // An extra key is ignored: the descriptor equals the one without it.
    auto withExtra = tree(good);
    withExtra["hostname"] = "box";
    EXPECT_TRUE(support::decodeValue<CompanionDescriptor>(withExtra).value() == publishedDescriptor());
    // Only the two required identity members are written when the rest is absent.
    EXPECT_EQ(support::encodeToText(encodeJSON(publishedDescriptor().executableIdentity)),
              R"({"path":"/opt/vn/bin/app","sha256":")" + std::string(64, 'a') + R"("})");
}

TEST_F(CompanionControlFiles, HealthSupportRoundTripsThroughItsFile) {
    const CompanionHealthSupport support{1, "e-1", 4242};
    const auto back = writeAndReadBack(support, "health-support.json", companionHealthFileMaximumBytes);
    // The version is given first in the initializer but comes last in the file, because the keys
    // are sorted.
    EXPECT_EQ(bytesOf("health-support.json"), R"({"ownerEpoch":"e-1","pid":4242,"version":1})");
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == support);

    // For the response only the round trip is checked, not the bytes.
    const CompanionHealthResponse response{1, "e-1", "9b2f6c1e-8d4a-4f3b-9a7c-0e5d2b1a6c3f",
                                           "/tmp/vn/e-1/control.sock"};
    const auto responseBack = writeAndReadBack(response, "health-response.json", companionHealthFileMaximumBytes);
    ASSERT_TRUE(responseBack.has_value());
    EXPECT_TRUE(*responseBack == response);
}

TEST(CompanionHealthDocuments, IntegerRangesAndRequiredMembers) {
    // The pid here is an unsigned 32-bit number: 4294967295 is the largest accepted and one more
    // is a typeMismatch, as is -1, which the signed pid of the descriptor would take. The version
    // runs to 18446744073709551615, the unsigned 64-bit maximum. Written as 1.0 it is refused,
    // although the value is whole.
    expectCompanionEdits<CompanionHealthSupport>(R"({"version":1,"ownerEpoch":"e-1","pid":4242})",
                                                 {
                                                     {"/pid", "-1", Kind::typeMismatch},
                                                     {"/pid", "4294967296", Kind::typeMismatch},
                                                     {"/pid", "4294967295", std::nullopt},
                                                     {"/pid", "0", std::nullopt},
                                                     {"/version", "18446744073709551615", std::nullopt},
                                                     {"/version", "18446744073709551616", Kind::typeMismatch},
                                                     {"/version", "1.0", Kind::typeMismatch},
                                                     {"/ownerEpoch", "null", Kind::valueNotFound},
                                                 });
    // A deadline before 1970 cannot be expressed, since negative numbers are refused. A number is
    // not converted to text for requestId, and an unknown key does not make the request fail.
    expectCompanionEdits<CompanionHealthRequest>(
        R"({"version":1,"ownerEpoch":"e-1","requestId":"r-1","deadlineUnixMillis":1700000005000})",
        {
            {"/deadlineUnixMillis", std::nullopt, Kind::keyNotFound},
            {"/deadlineUnixMillis", "-5", Kind::typeMismatch},
            {"/note", R"("extra")", std::nullopt},
            {"/requestId", "7", Kind::typeMismatch},
        });
    expectCompanionEdits<CompanionHealthResponse>(
        R"({"version":1,"ownerEpoch":"e-1","requestId":"r-1","endpoint":"/tmp/s"})",
        {
            {"/endpoint", std::nullopt, Kind::keyNotFound},
            {"/version", "-1", Kind::typeMismatch},
        });
    // These responses differ in the endpoint alone, so equality has to include it. The outer
    // parentheses keep the commas inside the braces from splitting the macro argument.
    EXPECT_FALSE((CompanionHealthResponse{1, "e", "r", "/a"} == CompanionHealthResponse{1, "e", "r", "/b"}));
}

}  // namespace
}  // namespace norvalis::app::companion_contract::companion_control_files_tests
