#include "norvalis/app/linux_logind/logind_idle_sleep_inhibitor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>

#include <systemd/sd-bus.h>

namespace norvalis::app::linux_logind {

// The descriptors held per token, shared with the replies still in flight.
struct LogindIdleSleepInhibitor::Held {
    struct Entry {
        int fd = -1;
        bool ended = false;
    };
    std::mutex mutex;
    Token lastToken = emptyToken;
    std::map<Token, Entry> entries;

    void arrived(Token token, int fd) {
        std::unique_lock lock(mutex);
        auto found = entries.find(token);
        if (found == entries.end() || found->second.ended) {
            if (found != entries.end()) entries.erase(found);
            lock.unlock();
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) {
            // Refused: the token holds nothing.
            entries.erase(found);
            return;
        }
        found->second.fd = fd;
    }

    void closeAll() {
        std::lock_guard lock(mutex);
        for (auto& [token, entry] : entries) {
            if (entry.fd >= 0) ::close(entry.fd);
            entry.fd = -1;
            entry.ended = true;
        }
    }
};

LogindIdleSleepInhibitor::LogindIdleSleepInhibitor(runtime::asio::any_io_executor executor)
    : bus_(SdBusConnection::openSystem(std::move(executor))), held_(std::make_shared<Held>()) {}

LogindIdleSleepInhibitor::~LogindIdleSleepInhibitor() {
    held_->closeAll();
    if (bus_) bus_->close();
}

LogindIdleSleepInhibitor::Token LogindIdleSleepInhibitor::begin(std::string_view reason) {
    if (!bus_) return emptyToken;
    Token token;
    {
        std::lock_guard lock(held_->mutex);
        token = ++held_->lastToken;
        held_->entries.emplace(token, Held::Entry{});
    }
    auto held = held_;
    std::string why(reason);
    bus_->callMethod(
        "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        [why](sd_bus_message* call) {
            return sd_bus_message_append(call, "ssss", "idle", "Velmora Norvalis", why.c_str(), "block");
        },
        [held, token](sd_bus_message* reply, std::optional<std::string>) {
            int fd = -1;
            if (reply && sd_bus_message_read(reply, "h", &fd) > 0 && fd >= 0) {
                // The reply owns its descriptor; keep a copy of our own.
                fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            } else {
                fd = -1;
            }
            held->arrived(token, fd);
        });
    return token;
}

void LogindIdleSleepInhibitor::end(Token token) {
    if (token == emptyToken) return;
    int fd = -1;
    {
        std::lock_guard lock(held_->mutex);
        auto found = held_->entries.find(token);
        if (found == held_->entries.end()) return;
        if (found->second.fd >= 0) {
            fd = found->second.fd;
            held_->entries.erase(found);
        } else {
            // The answer is still on its way: it is closed as it arrives.
            found->second.ended = true;
        }
    }
    if (fd >= 0) ::close(fd);
}

}  // namespace norvalis::app::linux_logind
