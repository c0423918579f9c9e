/*
 * Finds out whether the secret service can be used on the session bus and, if not, words the
 * reason for a person to read. The bus address comes from the environment snapshot, first from the
 * address variable and then from the socket in the runtime folder. Over one private connection the
 * bus daemon is then asked whether the service's name has an owner and, only if it has none,
 * whether the daemon can start it. An empty result means there is nothing to report; otherwise the
 * result holds either a reason or a note that the service starts on first use.
 */
#include "norvalis/app/linux_workspace/secret_service_probe.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <systemd/sd-bus.h>

#include "bus_start.hpp"

namespace norvalis::app::linux_workspace {

namespace {

constexpr const char* kSecrets = "org.freedesktop.secrets";

// A variable that is set but empty counts as unset, so callers need only one check.
std::optional<std::string> variable(const ports::EnvironmentMap& environment, const char* name) {
    const auto found = environment.find(name);
    if (found == environment.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

// Closes the connection as well as dropping the reference, on every return path after the bus is
// made.
struct BusRelease {
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};

// The bus daemon's answer to a question about the secret service's name;
// none when it gave none.
std::optional<bool> nameHasOwner(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::optional<bool> answer;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           &error, &reply, "s", kSecrets) >= 0) {
        // sd-bus writes a D-Bus boolean into an int, so a C++ bool must not be passed here.
        int owned = 0;
        if (sd_bus_message_read(reply, "b", &owned) >= 0) answer = owned != 0;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return answer;
}

// None means the list could not be fetched or read; false means it was read and the name is not in
// it.
std::optional<bool> isActivatable(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::optional<bool> answer;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListActivatableNames", &error, &reply, "") >= 0) {
        char** names = nullptr;
        if (sd_bus_message_read_strv(reply, &names) >= 0) {
            answer = false;
            for (char** name = names; name != nullptr && *name != nullptr; ++name) {
                if (std::string(*name) == kSecrets) answer = true;
                // The caller owns the array and each string in it, so the loop goes on after a
                // match to free the rest.
                std::free(*name);
            }
            std::free(names);
        }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return answer;
}

}  // namespace

SecretServiceReach probeSecretService(const ports::EnvironmentMap& environment, std::chrono::milliseconds limit) {
    const std::string prefix = "the secret service that keeps the audio key: ";
    std::optional<std::string> address = variable(environment, "DBUS_SESSION_BUS_ADDRESS");
    // A bus address of "disabled:" is dropped like a missing one, and the runtime folder's socket
    // is still tried.
    if (address == std::optional<std::string>("disabled:")) address.reset();
    if (!address) {
        if (const auto runtime = variable(environment, "XDG_RUNTIME_DIR")) {
            struct stat status {};
            const std::string socket = *runtime + "/bus";
            // With XDG_RUNTIME_DIR=/run/user/1000 a socket at /run/user/1000/bus gives
            // "unix:path=/run/user/1000/bus"; a plain file there is ignored.
            if (::stat(socket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) address = "unix:path=" + socket;
        }
    }
    if (!address) {
        // The libraries start a bus for a display; without one there is none.
        if (variable(environment, "DISPLAY") || variable(environment, "WAYLAND_DISPLAY")) return {};
        return {prefix + "there is no session bus to find it on (DBUS_SESSION_BUS_ADDRESS is not set)", std::nullopt};
    }
    sd_bus* made = nullptr;
    if (sd_bus_new(&made) < 0) return {prefix + "the session bus could not be asked", std::nullopt};
    const std::unique_ptr<sd_bus, BusRelease> bus(made);
    // The address and the bus client flag must be set before the start. The call timeout is in
    // microseconds, so a limit of 250 ms becomes 250000; it bounds each call on its own, not the
    // whole probe.
    if (sd_bus_set_address(bus.get(), address->c_str()) < 0 || sd_bus_set_bus_client(bus.get(), 1) < 0 ||
        sd_bus_set_method_call_timeout(bus.get(), static_cast<std::uint64_t>(limit.count()) * 1000) < 0 ||
        sd_bus_start(bus.get()) < 0 || !bus_start::awaitRunning(bus.get(), limit)) {
        return {prefix + "the session bus at " + *address + " could not be reached", std::nullopt};
    }
    const auto owned = nameHasOwner(bus.get());
    if (!owned) return {prefix + "the session bus at " + *address + " did not answer", std::nullopt};
    if (*owned) return {};
    const auto activatable = isActivatable(bus.get());
    // If the daemon gives no answer to this second question, the result is the same as for a name
    // it cannot start.
    if (activatable && *activatable) {
        return {std::nullopt, std::string(kSecrets) + ", not running on the session bus at " + *address +
                                  ", which starts it when it is first asked for"};
    }
    return {prefix + std::string(kSecrets) + " is not on the session bus at " + *address, std::nullopt};
}

// A service that is not running but can be started counts as reachable here, and the note about it
// is dropped.
std::optional<std::string> secretServiceUnreachable(const ports::EnvironmentMap& environment,
                                                    std::chrono::milliseconds limit) {
    return probeSecretService(environment, limit).unreachable;
}

}  // namespace norvalis::app::linux_workspace
