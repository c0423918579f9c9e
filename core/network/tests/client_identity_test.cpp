/*
 * Checks how a client identity finds the operating system version by running an external tool, and
 * what it makes of a core version. The tool is replaced by small shell scripts that `VersionTools`
 * writes to a temporary directory, so each test decides what is printed, how the tool exits and
 * how long it takes. A script can also report on its own process through the version text, or
 * leave traces in a file that the test reads afterwards.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "norvalis/network/record_stream_negotiation.hpp"

namespace {

namespace fs = std::filesystem;
namespace negotiation = norvalis::network::record_stream_negotiation;
using norvalis::network::record_audio_streaming_contract::AudioStreamClientInfo;
using norvalis::network::record_audio_streaming_contract::document_text;

// A temporary directory holding version tools written as shell scripts.
class VersionTools {
public:
    VersionTools() {
        std::string pattern = (fs::temp_directory_path() / "norvalis-client-identity-XXXXXX").string();
        // `mkdtemp` replaces the X characters in place, so the directory's real name is known only
        // after the call. On failure the constructor throws, and no test runs with an empty
        // `dir_`.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
    }
    ~VersionTools() {
        // The overload with an error code reports a failed removal without throwing, which a
        // destructor must not do.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Each object owns its directory; a copy would delete it while the other still uses it.
    VersionTools(const VersionTools&) = delete;
    VersionTools& operator=(const VersionTools&) = delete;

    std::string script(const std::string& name, const std::string& body) const {
        const fs::path path = dir_ / name;
        // The stream is a temporary, so the file is written and closed at the end of this
        // statement. A script still open for writing could not be executed.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0700);
        return path.string();
    }
    // Names a place in the directory without creating anything there.
    fs::path path(const std::string& name) const { return dir_ / name; }

private:
    fs::path dir_;
};

TEST(ClientIdentity, ProcessWideValues) {
    EXPECT_EQ(negotiation::core_version(), "0.5.0-alpha.27");
    EXPECT_EQ(negotiation::user_agent(), "VelmoraNorvalis/0.5.0-alpha.27");
    const AudioStreamClientInfo& info = negotiation::client_info();
    // Same address: repeated calls hand out one shared object.
    EXPECT_EQ(&info, &negotiation::client_info());
    EXPECT_EQ(info.app_name, "VelmoraNorvalis");
    EXPECT_EQ(info.app_version, "0.5.0-alpha.27");
    EXPECT_EQ(info.app_build, std::nullopt);
    EXPECT_EQ(info.os, "macos");
    EXPECT_EQ(info.architecture, "x86_64");
    EXPECT_EQ(info.supported_encodings, (std::vector<std::string>{"opus", "silence"}));
    // Where the system tool cannot be run there must be no version. Where it can, its value
    // depends on the machine and is not checked.
    if (::access("/usr/bin/sw_vers", X_OK) != 0) {
        EXPECT_EQ(info.os_version, std::nullopt);
    }
}

TEST(ClientIdentity, OperatingSystemVersionFromTheTool) {
    const VersionTools tools;
    const std::string visible128(128, 'v');
    struct Case {
        const char* what;
        std::string body;
        std::optional<std::string> os_version;
    };
    // The doubled backslashes leave the escapes to the shell's `printf`. "\1771" is the octal byte
    // 177 followed by the digit 1, and "\303\251" is valid UTF-8 that is still refused for its
    // bytes above 126. The exit 1 and killed cases print a good version first, so it is the way
    // the tool ends that rejects them.
    const Case cases[] = {
        {"trailing newline trimmed", "printf '14.2.1\\n'", "14.2.1"},
        {"white space around", "printf ' \\t 14.2 (23C64) \\r\\n\\n'", "14.2 (23C64)"},
        {"the one argument", "printf '%s|%s' \"$1\" \"$#\"", "-productVersion|1"},
        {"128 visible characters", "printf '" + visible128 + "\\n'", visible128},
        {"129 visible characters", "printf '" + visible128 + "v'", std::nullopt},
        {"tab inside", "printf '14.2\\t1'", std::nullopt},
        {"byte above 126", "printf '14.2\\303\\251'", std::nullopt},
        {"DEL inside", "printf '14.2\\1771'", std::nullopt},
        {"not UTF-8", "printf '14.2\\377'", std::nullopt},
        {"exit 1", "printf '14.2\\n'; exit 1", std::nullopt},
        {"killed", "printf '14.2\\n'; kill -9 $$", std::nullopt},
        {"white space only", "printf ' \\n\\t '", std::nullopt},
        {"nothing", "true", std::nullopt},
        {"a large output", "head -c 200000 /dev/zero | tr '\\0' 'x'", std::nullopt},
        {"a missing tool", "", std::nullopt},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string name = "tool-" + std::to_string(index++);
        // An empty body means the script is never written, so the path leads to no file.
        const std::string tool = c.body.empty() ? tools.path(name).string() : tools.script(name, c.body);
        // A new identity for each case, because one identity runs its tool once and keeps the
        // answer.
        negotiation::ClientIdentity identity("1.0", tool);
        const AudioStreamClientInfo& info = identity.client_info();
        EXPECT_EQ(info.os_version, c.os_version) << c.what;
        // Without a version the written description has no such key at all.
        const auto written = document_text(info);
        // Has to stop the test on failure, since the next lines dereference the text.
        ASSERT_TRUE(written.has_value()) << c.what;
        EXPECT_EQ(written->find("os_version") != std::string::npos, c.os_version.has_value()) << c.what;
        EXPECT_LE(written->size(), negotiation::kAudioStreamClientInfoMaximumBytes) << c.what;
    }
}

TEST(ClientIdentity, UserAgentFromTheCoreVersion) {
    const VersionTools tools;
    const std::string tool = tools.script("tool", "printf '14.2\\n'");
    struct Case {
        std::string version;
        std::string user_agent;
    };
    const Case cases[] = {
        {"0.5.0-alpha.27", "VelmoraNorvalis/0.5.0-alpha.27"},
        {"1.2.3+build_4", "VelmoraNorvalis/1.2.3+build_4"},
        {"a b", "VelmoraNorvalis/unknown"},
        {"1.0/2", "VelmoraNorvalis/unknown"},
        {"1.0é", "VelmoraNorvalis/unknown"},
        {"", "VelmoraNorvalis/"},
    };
    for (const auto& c : cases) {
        negotiation::ClientIdentity identity(c.version, tool);
        EXPECT_EQ(identity.user_agent(), c.user_agent) << c.version;
        // The expected agent's first 16 characters are the product name and the slash; what
        // follows must be the reported version. For "a b" that is "unknown", and for an empty
        // version `substr(16)` starts at the very end and gives an empty string.
        EXPECT_EQ(identity.client_info().app_version, c.user_agent.substr(16)) << c.version;
    }

    negotiation::ClientIdentity identity("0.5.0-alpha.27", tool);
    // Compares the whole text, which fixes the order of the keys as well and shows that the unset
    // build number is left out.
    EXPECT_EQ(document_text(identity.client_info()),
              R"({"app_name":"VelmoraNorvalis","app_version":"0.5.0-alpha.27","os":"macos","os_version":"14.2",)"
              R"("architecture":"x86_64","supported_encodings":["opus","silence"]})");
}

TEST(ClientIdentity, TheToolStartsWithDefaultSignalsAndOnlyTheStandardStreams) {
    // The application ignores SIGPIPE, and a descriptor opened without
    // close-on-exec would otherwise reach the tool.
    constexpr int kLeaked = 200;
    const int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    // `F_DUPFD` returns the lowest free descriptor from 200 upwards, with close-on-exec off. It
    // must be exactly 200, because the script looks for that number.
    ASSERT_EQ(::fcntl(opened, F_DUPFD, kLeaked), kLeaked);
    ::close(opened);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before[3];
    const int signals[3] = {SIGPIPE, SIGTERM, SIGINT};
    // Ignored signals stay ignored across exec, so the tool would inherit them unless they are
    // reset for it. The earlier handlers are kept in `before`.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(::sigaction(signals[i], &ignore, &before[i]), 0);

    const VersionTools tools;
    // Prints the ignored-signal set of the tool itself and whether descriptor 200 is open there.
    const std::string tool = tools.script("tool",
                                          "ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\n"
                                          "if [ -e /proc/$$/fd/" +
                                              std::to_string(kLeaked) +
                                              " ]; then fd=open; else fd=closed; fi\n"
                                              "printf '%s %s' \"$ignored\" \"$fd\"");
    negotiation::ClientIdentity identity("1.0", tool);
    // The tool runs during this call, while the signals are ignored and the descriptor is open.
    // The version is copied, so the process can be put back in order before anything is asserted.
    const auto version = identity.client_info().os_version;

    for (int i = 0; i < 3; ++i) ::sigaction(signals[i], &before[i], nullptr);
    ::close(kLeaked);

    ASSERT_TRUE(version.has_value());
    std::istringstream words(*version);
    std::string ignored_hex;
    std::string descriptor;
    words >> ignored_hex >> descriptor;
    const unsigned long long ignored = std::stoull(ignored_hex, nullptr, 16);
    // The mask is hexadecimal with signal n at bit n - 1: an ignored SIGPIPE, number 13, would
    // show as 1000, an ignored SIGINT, number 2, as 2.
    for (const int signal : signals) EXPECT_EQ(ignored & (1ULL << (signal - 1)), 0u) << *version;
    EXPECT_EQ(descriptor, "closed");
}

// Each run of the script adds a line to a file, so the file counts the runs. The 0.3 s sleep keeps
// the first run going long enough for the second thread to arrive meanwhile.
TEST(ClientIdentity, ConcurrentFirstUseRunsTheToolOnce) {
    const VersionTools tools;
    const fs::path runs = tools.path("runs");
    const std::string tool = tools.script("tool", "echo run >> '" + runs.string() + "'; sleep 0.3; printf '14.2'");
    negotiation::ClientIdentity identity("1.0", tool);
    // Each thread writes its own element, and both are read only after the joins, so no lock is
    // needed.
    const AudioStreamClientInfo* seen[2] = {nullptr, nullptr};
    std::thread first([&] { seen[0] = &identity.client_info(); });
    std::thread second([&] { seen[1] = &identity.client_info(); });
    first.join();
    second.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0]->os_version, "14.2");
    // A later call must not start the tool again either; the file is read after it and still has
    // to hold a single line.
    identity.client_info();
    std::ifstream in(runs);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "run\n");
}

}  // namespace
