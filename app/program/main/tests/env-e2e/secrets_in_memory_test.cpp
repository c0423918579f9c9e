// What a core dump of the running program gives away: the program signed in
// to the double's account, its store and audio sealed under the audio key the
// user's unlocked login keyring keeps, one recording made and delivered, and
// then at rest. What a dump of it would hold is searched for the bearer token
// the fake Vexil tool serves, for the whole "Bearer <token>" header value and
// for the key's bytes (raw, and in hex as the store's key literal writes
// them), read back from the keyring as any Secret Service client reads them.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <systemd/sd-bus.h>

#include "program_fixture.hpp"

namespace norvalis::app::main {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

// Where in the dumped process's memory each needle was found.
struct Found {
    std::string what;
    std::vector<std::uint64_t> addresses;
};

// Searches what a core dump of the process would hold for each needle: every
// mapping it may read that it did not mark as not to be dumped (VmFlags
// "dd" in its smaps, what MADV_DONTDUMP sets; the kernel's core dumps and
// gdb's gcore leave those out alike), read from the process, stopped
// meanwhile, a bounded window at a time. The process is read rather than
// dumped with gcore: the sanitizer build reserves tens of gigabytes of
// address space that gcore writes out as zeros, while the mappings a dump
// holds are a few hundred megabytes to read and nothing to write.
std::vector<Found> searchDumpableMemory(pid_t pid, const std::vector<std::pair<std::string, std::string>>& needles) {
    std::vector<Found> found;
    for (const auto& [what, needle] : needles) found.push_back({what, {}});
    struct Mapping {
        std::uint64_t start = 0, end = 0;
        bool readable = false, excluded = false;
    };
    std::vector<Mapping> mappings;
    const std::string proc = "/proc/" + std::to_string(pid);
    {
        std::istringstream smaps(fileText(proc + "/smaps"));
        for (std::string line; std::getline(smaps, line);) {
            if (line.starts_with("VmFlags:")) {
                if (!mappings.empty()) mappings.back().excluded = (line + " ").find(" dd ") != std::string::npos;
                continue;
            }
            const auto dash = line.find('-');
            const auto space = line.find(' ');
            if (dash == std::string::npos || space == std::string::npos || dash > space ||
                line.find_first_not_of("0123456789abcdef") != dash) {
                continue;
            }
            Mapping mapping;
            mapping.start = std::stoull(line.substr(0, dash), nullptr, 16);
            mapping.end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
            mapping.readable = line.size() > space + 1 && line[space + 1] == 'r';
            mappings.push_back(mapping);
        }
    }
    EXPECT_FALSE(mappings.empty()) << "no mappings of " << pid;
    std::size_t longest = 0;
    for (const auto& [what, needle] : needles) longest = std::max(longest, needle.size());
    const int memory = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(memory, 0) << std::strerror(errno);
    if (memory < 0) return found;
    constexpr std::uint64_t kWindow = 8 << 20;
    std::vector<char> window(kWindow);
    std::uint64_t searched = 0;
    for (const auto& mapping : mappings) {
        if (!mapping.readable || mapping.excluded) continue;
        std::uint64_t done = mapping.start;
        while (done < mapping.end) {
            // Each window after the first repeats the last bytes of the one
            // before, so that a needle across the boundary is still seen.
            const std::uint64_t start = done == mapping.start ? done : done - (longest - 1);
            const std::uint64_t length = std::min<std::uint64_t>(kWindow, mapping.end - start);
            const ssize_t got = ::pread(memory, window.data(), length, static_cast<off_t>(start));
            if (got <= 0) break;  // what the kernel cannot read (a device's mapping) a dump leaves out too
            const std::string_view bytes(window.data(), static_cast<std::size_t>(got));
            for (std::size_t i = 0; i < needles.size(); ++i) {
                const std::string& needle = needles[i].second;
                for (std::size_t at = bytes.find(needle); at != std::string_view::npos;
                     at = bytes.find(needle, at + 1)) {
                    if (start != mapping.start && at + needle.size() <= longest - 1) continue;  // seen before
                    found[i].addresses.push_back(start + at);
                }
            }
            searched += static_cast<std::uint64_t>(got);
            done = start + static_cast<std::uint64_t>(got);
        }
    }
    ::close(memory);
    EXPECT_GT(searched, 0u);
    return found;
}

// The secrets the secret store on `bus` holds, each item's bytes, asked as any
// client of the Secret Service asks: a plain session, every item, their
// secrets.
std::vector<std::string> storedSecrets(const std::string& bus) {
    std::vector<std::string> secrets;
    sd_bus* connection = nullptr;
    if (sd_bus_new(&connection) < 0) return secrets;
    sd_bus_set_address(connection, bus.c_str());
    sd_bus_set_bus_client(connection, 1);
    if (sd_bus_start(connection) < 0) {
        sd_bus_unref(connection);
        return secrets;
    }
    const char* service = "org.freedesktop.secrets";
    const char* path = "/org/freedesktop/secrets";
    const char* interface = "org.freedesktop.Secret.Service";
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::string session;
    if (sd_bus_call_method(connection, service, path, interface, "OpenSession", &error, &reply, "sv", "plain", "s",
                           "") >= 0) {
        const char* opened = nullptr;
        if (sd_bus_message_skip(reply, "v") >= 0 && sd_bus_message_read(reply, "o", &opened) >= 0) session = opened;
    }
    reply = sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    // The objects a property of `object` lists.
    const auto listed = [&](const char* object, const char* owner, const char* property) {
        std::vector<std::string> paths;
        if (sd_bus_get_property(connection, service, object, owner, property, &error, &reply, "ao") >= 0 &&
            sd_bus_message_enter_container(reply, 'a', "o") >= 0) {
            const char* each = nullptr;
            while (sd_bus_message_read(reply, "o", &each) > 0) paths.emplace_back(each);
        }
        reply = sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return paths;
    };
    std::vector<std::string> items;
    if (!session.empty()) {
        for (const auto& collection : listed(path, interface, "Collections")) {
            for (auto& item : listed(collection.c_str(), "org.freedesktop.Secret.Collection", "Items")) {
                items.push_back(std::move(item));
            }
        }
    }
    for (const auto& item : items) {
        if (sd_bus_call_method(connection, service, item.c_str(), "org.freedesktop.Secret.Item", "GetSecret", &error,
                               &reply, "o", session.c_str()) >= 0 &&
            sd_bus_message_enter_container(reply, 'r', "oayays") >= 0) {
            const char* sessionPath = nullptr;
            const void* parameters = nullptr;
            const void* value = nullptr;
            std::size_t parametersSize = 0, valueSize = 0;
            if (sd_bus_message_read(reply, "o", &sessionPath) >= 0 &&
                sd_bus_message_read_array(reply, 'y', &parameters, &parametersSize) >= 0 &&
                sd_bus_message_read_array(reply, 'y', &value, &valueSize) >= 0 && valueSize > 0) {
                secrets.emplace_back(static_cast<const char*>(value), valueSize);
            }
        }
        reply = sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }
    sd_bus_unref(connection);
    return secrets;
}

std::string hexOf(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class SecretsInMemory : public ProgramFixture {};

TEST_F(SecretsInMemory, ADumpOfTheIdleSignedInProgramHoldsNeitherTokenNorKey) {
    if (!canServeAnAccount()) GTEST_SKIP() << "the double's port 443 needs root";
    // The account seals its audio and its store under the audio key.
    const JSON sealed{{"audio_encryption_enabled", true}, {"sqlcipher_enabled", true}};
    startPeers(hostedAccount({{"velmora_norvalis_automation", sealed}}));
    ASSERT_FALSE(HasFatalFailure());
    // The user's login keyring, unlocked on the session bus as a desktop
    // session's is; it ends with the bus.
    Child keyring(
        {"/bin/sh", "-c", "printf e2e-login | exec gnome-keyring-daemon --unlock --components=secrets"},
        {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + sessionBusAddress, "HOME=" + (root / "home").string(),
         "XDG_DATA_HOME=" + (root / "data").string(), "XDG_RUNTIME_DIR=" + (root / "run").string()},
        root / "keyring", Child::Output::file);
    const auto unlocked = keyring.waitForExit(60s);
    ASSERT_TRUE(unlocked && WIFEXITED(*unlocked) && WEXITSTATUS(*unlocked) == 0) << keyring.standardError();
    startProgramAndConnect("program");
    ASSERT_FALSE(HasFatalFailure());

    // Signed in, a recording made and delivered (the store and the journal
    // sealed under the audio key), and every hosted request of the start-up
    // answered: what a signed-in program at rest has done.
    std::string session;
    startRecording(session);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return !doubleRequests("WebSocket").empty(); }, 60s)) << diagnostics();
    const JSON stop = request(++sequence, "recording.stop", {{"expectedSessionId", session}});
    ASSERT_TRUE(companion->send(stop));
    const auto stopped = companion->answerTo(stop["id"].get<std::string>(), 60s);
    ASSERT_TRUE(stopped && stopped->contains("result")) << companion->transcript() << diagnostics();
    expectDelivered();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(eventually(
        [&] {
            for (const char* route : {"Bootstrap", "Preferences", "CalendarEvents", "Notes"}) {
                if (doubleRequests(route).empty()) return false;
            }
            return true;
        },
        90s))
        << diagnostics();
    const std::vector<std::string> keys = storedSecrets(sessionBusAddress);
    ASSERT_FALSE(keys.empty()) << "the secret store holds no audio key\n" << diagnostics();

    const std::string token = norvalis::ffi::testing::vexil_token(1, origin);
    std::vector<std::pair<std::string, std::string>> needles{{"the token", token}, {"the header", "Bearer " + token}};
    for (const auto& key : keys) {
        needles.emplace_back("a stored key", key);
        needles.emplace_back("a stored key in hex", hexOf(key));
    }

    // Stopped, as a dump stops it, so that nothing moves while it is read. A
    // request the program makes at that moment holds the token while it is
    // in flight, and wipes it when it ends: only a copy that stays is one
    // left behind, so a look that finds one is taken again after the program
    // ran on for a while.
    const auto look = [&] {
        program->signal(SIGSTOP);
        const bool stopped = eventually(
            [&] {
                const std::string stat = fileText("/proc/" + std::to_string(program->pid()) + "/stat");
                const auto close = stat.rfind(')');
                return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'T';
            },
            30s);
        auto found = stopped ? searchDumpableMemory(program->pid(), needles) : std::vector<Found>{};
        program->signal(SIGCONT);
        return found;
    };
    auto found = look();
    eventually(
        [&] {
            const bool clean = std::ranges::all_of(found, [](const auto& each) { return each.addresses.empty(); });
            if (!clean) found = look();
            return clean;
        },
        120s, 2s);
    for (const auto& each : found) {
        std::ostringstream where;
        for (const auto address : each.addresses) where << " 0x" << std::hex << address;
        EXPECT_TRUE(each.addresses.empty()) << each.what << " at" << where.str();
    }

    terminateProgram();
    expectNothingLeftButTheDouble();
}

}  // namespace
}  // namespace norvalis::app::main
