// Where the control socket lives: the path forms and the choice of root.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "norvalis/app/control_transport/companion_control_coordinator.hpp"

namespace norvalis::app::control_transport {
namespace endpoint_location_test {

using Coordinator = NorvalisCaptureCompanionControlV2Coordinator;

TEST(ControlEndpointLocation, PathForms) {
    const std::string uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    struct Row {
        std::string made;
        std::string expected;
    };
    const Row rows[] = {
        {Coordinator::controlSocketURL("ABC", "/private/tmp", 501),
         "/private/tmp/velmora-norvalis-501-ABC/control.sock"},
        {Coordinator::controlSocketURL("ABC", "/private/tmp/", 501),
         "/private/tmp/velmora-norvalis-501-ABC/control.sock"},
        {Coordinator::controlSocketURL(uuid, "/private/tmp", 0),
         "/private/tmp/velmora-norvalis-0-" + uuid + "/control.sock"},
        {Coordinator::controlSocketURL("../x y", "/r", 7), "/r/velmora-norvalis-7-../x y/control.sock"},
        {Coordinator::namedSocketURL("x", "/private/tmp", 501), "/private/tmp/velmora-norvalis-501/x.sock"},
        {Coordinator::controlSocketURL("S", "/r"),
         "/r/velmora-norvalis-" + std::to_string(::geteuid()) + "-S/control.sock"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.made, row.expected);
    EXPECT_EQ(Coordinator::controlSocketURL(uuid, "/private/tmp", 4294967295u).size(), 90u);
}

class TemporaryRoot {
public:
    TemporaryRoot() {
        char pattern[] = "/tmp/vn-root-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TemporaryRoot() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(ControlEndpointLocation, RootChoice) {
    const auto euid = static_cast<std::uint32_t>(::geteuid());
    TemporaryRoot base;
    const std::string verified = base.path() + "/run";
    const std::string open = base.path() + "/open";
    const std::string foreign = base.path() + "/foreign";
    const std::string link = base.path() + "/link";
    // Long enough that the in-use socket path would pass 103 bytes.
    const std::string tooLong = base.path() + "/" + std::string(60, 'l');
    ASSERT_EQ(::mkdir(verified.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tooLong.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(verified.c_str(), link.c_str()), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }

    struct Row {
        const char* name;
        std::optional<std::string> runtime;
        std::string expected;
    };
    std::vector<Row> rows = {
        {"verified", verified, verified},
        {"verified, trailing slash", verified + "/", verified},
        {"mode 0755", open, "/tmp"},
        {"a link to a verified directory", link, "/tmp"},
        {"over-long", tooLong, "/tmp"},
        {"relative", "run", "/tmp"},
        {"missing", base.path() + "/missing", "/tmp"},
        {"unset", std::nullopt, "/tmp"},
    };
    if (root) rows.push_back({"foreign-owned", foreign, "/tmp"});
    for (const auto& row : rows) EXPECT_EQ(Coordinator::endpointRoot(row.runtime, euid), row.expected) << row.name;
    EXPECT_LE(Coordinator::controlSocketURL(std::string(36, 'U'), verified, euid).size(), 103u);
    EXPECT_EQ(&Coordinator::defaultEndpointRoot(), &Coordinator::defaultEndpointRoot());
}

}  // namespace endpoint_location_test
}  // namespace norvalis::app::control_transport
