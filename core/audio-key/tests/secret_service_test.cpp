// The key load against a real Secret Service: a private D-Bus session with its
// own gnome-keyring-daemon, started and ended by the test.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "norvalis/audio_key/encryption.hpp"

namespace {

namespace enc = norvalis::audio_key;
namespace fs = std::filesystem;

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const fs::path dir(std::string(rest.substr(0, colon)));
        if (!dir.empty() && ::access((dir / program).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

// Runs `dbus-run-session` with a shell that starts an unlocked keyring,
// reports the bus address, and then waits for its standard input to close.
class KeyringSession {
public:
    bool start(std::string& failure) {
        char pattern[] = "/tmp/norvalis-keyring-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return (failure = "mkdtemp failed", false);
        home_ = pattern;
        fs::create_directories(home_ / "run");
        fs::permissions(home_ / "run", fs::perms::owner_all);

        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
            return (failure = "pipe failed", false);
        }
        static constexpr const char* kScript =
            "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\"\n"
            "printf norvalis-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1\n"
            "i=0\n"
            "until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
            "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do\n"
            "  i=$((i+1)); [ $i -gt 200 ] && { echo keyring-missing; exit 1; }; sleep 0.05\n"
            "done\n"
            "echo ready\n"
            "read ignored\n";
        const std::string home = home_.string();
        pid_ = ::fork();
        if (pid_ < 0) return (failure = "fork failed", false);
        if (pid_ == 0) {
            ::dup2(to_child[0], STDIN_FILENO);
            ::dup2(from_child[1], STDOUT_FILENO);
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
            ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            ::execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", kScript, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        to_child_ = to_child[1];
        from_child_ = from_child[0];

        const std::string address = read_line();
        const std::string status = read_line();
        if (address.rfind("unix:", 0) != 0 || status != "ready") {
            return (failure = "keyring session did not start: '" + address + "' / '" + status + "'", false);
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        return true;
    }

    ~KeyringSession() {
        if (to_child_ >= 0) ::close(to_child_);  // ends the shell, and with it the session
        if (from_child_ >= 0) ::close(from_child_);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::error_code ignored;
        if (!home_.empty()) fs::remove_all(home_, ignored);
    }

private:
    std::string read_line() {
        std::string line;
        char c = 0;
        while (::read(from_child_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    fs::path home_;
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
};

// A session bus that takes the connection and never says a word: opening the
// keyring gives up at its deadline and reports the service unavailable
// instead of holding the caller for good. (First in the file: the session bus
// connection of a process is shared once made.)
TEST(SecretServiceKeyLoad, ABusThatNeverAnswersLeavesTheServiceUnavailable) {
    char pattern[] = "/tmp/norvalis-silent-bus-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path directory = pattern;
    const std::string path = (directory / "bus").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 8), 0);  // connections wait in the backlog, never accepted
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);

    // The open runs on a thread of its own so that a hang fails the test
    // rather than holding it.
    auto opened = std::make_shared<std::promise<enc::SecretStatus>>();
    std::future<enc::SecretStatus> status = opened->get_future();
    std::thread([opened] {
        const auto store = enc::make_secret_service_store();
        std::unique_ptr<enc::SecretCollection> collection;
        opened->set_value(store->open_default(collection));
    }).detach();
    ASSERT_EQ(status.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the open still waits on a bus that never answers";
    EXPECT_EQ(status.get(), enc::kSecretServiceUnavailable);

    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::close(listener);
    std::error_code ignored;
    fs::remove_all(directory, ignored);
}

TEST(SecretServiceKeyLoad, CreatesFindsAndGuardsKeysInARealKeyring) {
    for (const char* program : {"dbus-run-session", "gnome-keyring-daemon", "dbus-send"}) {
        if (!on_path(program)) {
            GTEST_SKIP() << program
                         << " is not installed; the Secret Service test needs gnome-keyring and dbus "
                            "(scripts/install-deps.sh installs them)";
        }
    }
    KeyringSession session;
    std::string failure;
    ASSERT_TRUE(session.start(failure)) << failure;

    const auto store = enc::make_secret_service_store();
    const enc::AudioKeySource source{store.get(),
                                     [](std::span<std::uint8_t> out) { return norvalis::support::random_bytes(out); },
                                     "org.norvalis.test.audio-encryption"};

    // The install key: absent, then made, then found again unchanged.
    const auto missing = enc::load_or_create_audio_key(source, std::nullopt, false);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), enc::AudioKeyError{enc::AudioKeyError::Kind::NotFound}) << missing.error().to_string();

    const auto made = enc::load_or_create_audio_key(source, std::nullopt, true);
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    ASSERT_EQ(made->bytes().size(), enc::kAudioKeyBytes);
    const std::vector<std::uint8_t> install(made->bytes().begin(), made->bytes().end());

    const auto again = enc::load_or_create_audio_key(source, std::nullopt, true);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_TRUE(std::equal(install.begin(), install.end(), again->bytes().begin(), again->bytes().end()));

    // A generation key is a second item with its own bytes.
    enc::GenerationIdBytes generation{};
    generation.fill(0x5a);
    const auto generation_key = enc::load_or_create_audio_key(source, generation, true);
    ASSERT_TRUE(generation_key.has_value()) << generation_key.error().to_string();
    EXPECT_FALSE(
        std::equal(install.begin(), install.end(), generation_key->bytes().begin(), generation_key->bytes().end()));

    // Prompts are allowed again after the loads.
    bool allowed = false;
    EXPECT_EQ(store->interaction_allowed(allowed), enc::kSecretOk);
    EXPECT_TRUE(allowed);

    std::unique_ptr<enc::SecretCollection> collection;
    ASSERT_EQ(store->open_default(collection), enc::kSecretOk);
    // A second add of an existing item reports the duplicate and keeps the first.
    const std::vector<std::uint8_t> other(32, 0x11);
    EXPECT_EQ(collection->add(source.service, enc::audio_key_account(std::nullopt), other), enc::kSecretDuplicateItem);
    norvalis::support::SecretBytes stored;
    ASSERT_EQ(collection->find(source.service, enc::audio_key_account(std::nullopt), stored), enc::kSecretOk);
    EXPECT_TRUE(std::equal(install.begin(), install.end(), stored.data(), stored.data() + stored.size()));

    // An item of the wrong length is refused and left as it is.
    enc::GenerationIdBytes short_generation{};
    const std::vector<std::uint8_t> short_key(31, 0x22);
    const auto short_account = enc::audio_key_account(short_generation);
    ASSERT_EQ(collection->add(source.service, short_account, short_key), enc::kSecretOk);
    const auto refused = enc::load_or_create_audio_key(source, short_generation, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), enc::AudioKeyError{enc::AudioKeyError::Kind::InvalidLength});
    ASSERT_EQ(collection->find(source.service, short_account, stored), enc::kSecretOk);
    EXPECT_EQ(stored.size(), 31U);
}

}  // namespace
