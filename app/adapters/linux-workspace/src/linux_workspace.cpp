/*
 * Turns X11 property changes, D-Bus signals and process ends into workspace notifications.
 * `create` makes the connections and reads the first values on the caller's thread, and only then
 * starts the thread that runs `State::run`. That thread polls all descriptors together, stores
 * what it learns in atomics and posts handlers through `dispatch`. `frontmostApplication` answers
 * from those atomics and hands each new process watch to the thread through `pendingWatches`, then
 * wakes it. The destructor joins the thread before the state and its connections are released.
 */
#include "norvalis/app/linux_workspace/linux_workspace.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <systemd/sd-bus.h>
#include <xcb/xcb.h>

#include "bus_start.hpp"
#include "norvalis/app/linux_proc/proc_application_metadata.hpp"
#include "norvalis/support/signal_stack.hpp"

namespace norvalis::app::linux_workspace {

namespace {

using ports::WorkspaceNotification;

// How long one synchronous call on the system bus may take, in microseconds.
constexpr std::uint64_t systemBusCallLimit = 2'000'000;

// A stand-in application that is in front while the session is locked or
// the screen saver runs; detection knows both names as "not an application".
class PlaceholderApplication final : public ports::MeetingApplicationMetadataReading {
public:
    explicit PlaceholderApplication(std::string identifier) : identifier_(std::move(identifier)) {}
    // Process 0 is no real application, and the snapshot carries only the identifier.
    ports::MeetingApplicationMetadataSnapshot snapshot() override {
        return ports::MeetingApplicationRunning{{0, identifier_, std::nullopt, std::nullopt}};
    }
    bool isTerminated() override { return false; }
    // Compares identifiers, not addresses, because `frontmostApplication` makes a new placeholder
    // for each call.
    bool isSameApplication(const ports::MeetingApplicationMetadataReading* other) const override {
        const auto* same = dynamic_cast<const PlaceholderApplication*>(other);
        return same != nullptr && same->identifier_ == identifier_;
    }

private:
    std::string identifier_;
};

// Called through `syscall`, so no C library wrapper is needed. A negative result means the process
// cannot be watched.
int openPidfd(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    auto cookie = xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

// The first 32-bit value of a window's property, when it has one of `type`.
std::optional<std::uint32_t> cardinalProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                                              xcb_atom_t type) {
    // Asks for a single 32-bit unit. When the property has another type, the server reports that
    // type and sends no data, which the check below turns into none.
    auto cookie = xcb_get_property(connection, 0, window, property, type, 0, 1);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr);
    if (!reply) return std::nullopt;
    std::optional<std::uint32_t> value;
    if (reply->type == type && reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
        std::memcpy(&value.emplace(), xcb_get_property_value(reply), 4);
    }
    std::free(reply);
    return value;
}

}  // namespace

// Shared between callers and the watching thread. `mutex` guards the observers, the token counter
// and the pending watches, the atomics carry single values across, and `watches` is touched by the
// thread alone while it runs.
struct LinuxWorkspace::State {
    struct Observer {
        WorkspaceNotification name;
        runtime::asio::any_io_executor queue;
        // Shared so that a handler already posted stays alive after its observer is removed.
        std::shared_ptr<std::function<void()>> handler;
    };
    // Pairs a process descriptor with the reader it was opened for. The weak pointer keeps the
    // watch from holding the reader alive. There is no destructor: whoever drops a watch must
    // close `pidfd`, and moving one merely copies the number.
    struct Watch {
        int pidfd = -1;
        std::weak_ptr<ports::MeetingApplicationMetadataReading> reader;
    };

    std::mutex mutex;
    std::map<Token, Observer> observers;
    Token lastToken = 0;
    // Filled by `frontmostApplication` on any thread and emptied by `run` at the start of each
    // round.
    std::vector<Watch> pendingWatches;

    // 0 stands for "no known process in front".
    std::atomic<pid_t> activePid{0};
    std::atomic<bool> locked{false};
    std::atomic<bool> screenSaverActive{false};
    // Starts as true, so a session without a readable flag counts as active.
    std::atomic<bool> sessionActive{true};

    xcb_connection_t* x11 = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t activeWindowAtom = XCB_ATOM_NONE;
    xcb_atom_t pidAtom = XCB_ATOM_NONE;
    sd_bus* systemBus = nullptr;
    sd_bus* sessionBus = nullptr;
    std::vector<sd_bus_slot*> slots;
    // An eventfd that interrupts `poll`. Its counter keeps a wake-up written before the thread
    // reaches `poll`, so none is lost.
    int wake = -1;
    std::atomic<bool> stopping{false};
    std::thread thread;
    std::vector<Watch> watches;  // the thread's own

    // Runs after the thread has been joined, so nothing else uses these handles. The slots are
    // released before the buses they belong to, and watches still waiting in `pendingWatches` are
    // closed as well.
    ~State() {
        for (auto* slot : slots) sd_bus_slot_unref(slot);
        if (systemBus) sd_bus_flush_close_unref(systemBus);
        if (sessionBus) sd_bus_flush_close_unref(sessionBus);
        if (x11) xcb_disconnect(x11);
        for (auto& watch : watches) ::close(watch.pidfd);
        for (auto& watch : pendingWatches) ::close(watch.pidfd);
        if (wake >= 0) ::close(wake);
    }

    // Copies the matching observers under the lock and posts after releasing it, so the lock is
    // not held while foreign executors are called. A handler removed after the copy was taken can
    // therefore still run once.
    void dispatch(WorkspaceNotification name) {
        std::vector<Observer> targets;
        {
            std::lock_guard lock(mutex);
            for (const auto& [token, observer] : observers) {
                if (observer.name == name) targets.push_back(observer);
            }
        }
        for (auto& observer : targets) {
            boost::asio::post(observer.queue, [handler = observer.handler] { (*handler)(); });
        }
    }

    void readActiveWindow() {
        const auto window = cardinalProperty(x11, root, activeWindowAtom, XCB_ATOM_WINDOW);
        std::optional<std::uint32_t> pid;
        // The root property holds window 0 when no window is active; there is no process to ask
        // for then.
        if (window && *window != 0) pid = cardinalProperty(x11, *window, pidAtom, XCB_ATOM_CARDINAL);
        // An absent or out-of-range id is stored as 0, which replaces the previous application
        // instead of leaving it in front.
        activePid.store(pid && *pid > 0 && *pid <= 0x7fffffff ? pid_t(*pid) : 0);
    }

    void drainX11() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(x11)) {
            // The top bit of the response type only marks events sent by another client, so it is
            // masked off before comparing.
            if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
                const auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
                if (notify->window == root && notify->atom == activeWindowAtom) {
                    // The new process is stored before the notification goes out, so a handler
                    // that asks for the frontmost application finds this value or a later one.
                    readActiveWindow();
                    dispatch(WorkspaceNotification::applicationDidActivate);
                }
            }
            std::free(event);
        }
    }

    static int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<State*>(userdata);
        int sleeping = 0;
        if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
        self->dispatch(sleeping ? WorkspaceNotification::systemWillSleep : WorkspaceNotification::systemDidWake);
        return 0;
    }

    static int onScreenSaver(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<State*>(userdata);
        int active = 0;
        if (sd_bus_message_read(message, "b", &active) < 0) return 0;
        // Stored before dispatching, so that handlers already see the placeholder, or its absence.
        self->screenSaverActive.store(active != 0);
        self->dispatch(active ? WorkspaceNotification::screensDidSleep : WorkspaceNotification::screensDidWake);
        return 0;
    }

    // Walks the changed properties of a PropertiesChanged signal: an interface name, then an array
    // of name and variant pairs. Returning 0 on malformed content ends the reading of this message
    // but leaves the subscription in place.
    static int onSessionProperties(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<State*>(userdata);
        const char* interface = nullptr;
        if (sd_bus_message_read(message, "s", &interface) < 0) return 0;
        if (sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}") < 0) return 0;
        while (sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
            const char* name = nullptr;
            if (sd_bus_message_read(message, "s", &name) < 0) return 0;
            const bool wanted = std::strcmp(name, "Active") == 0 || std::strcmp(name, "LockedHint") == 0;
            int value = 0;
            if (wanted && sd_bus_message_read(message, "v", "b", &value) >= 0) {
                if (std::strcmp(name, "Active") == 0) {
                    self->sessionActive.store(value != 0);
                    self->dispatch(value ? WorkspaceNotification::sessionDidBecomeActive
                                         : WorkspaceNotification::sessionDidResignActive);
                } else if (self->locked.exchange(value != 0) != (value != 0)) {
                    // The lock screen comes to the front, or goes.
                    self->dispatch(WorkspaceNotification::applicationDidActivate);
                }
            } else if (sd_bus_message_skip(message, "v") < 0) {
                return 0;
            }
            if (sd_bus_message_exit_container(message) < 0) return 0;
        }
        return 0;
    }

    void connectDisplay(const std::optional<std::string>& display) {
        std::string name;
        if (display) {
            name = *display;
        } else if (const char* env = std::getenv("DISPLAY")) {
            name = env;
        }
        if (name.empty()) return;
        int screenNumber = 0;
        // Fills in the screen named by the display, so ":0.1" makes the loop below step once to
        // the second screen.
        xcb_connection_t* connection = xcb_connect(name.c_str(), &screenNumber);
        if (!connection || xcb_connection_has_error(connection)) {
            if (connection) xcb_disconnect(connection);
            return;
        }
        auto iterator = xcb_setup_roots_iterator(xcb_get_setup(connection));
        for (int i = 0; i < screenNumber && iterator.rem; ++i) xcb_screen_next(&iterator);
        if (!iterator.rem) {
            xcb_disconnect(connection);
            return;
        }
        x11 = connection;
        root = iterator.data->root;
        activeWindowAtom = internAtom(x11, "_NET_ACTIVE_WINDOW");
        pidAtom = internAtom(x11, "_NET_WM_PID");
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // Events are selected before the first reading, so a window change in between arrives as
        // an event instead of being missed. The check waits for the server, and a refusal is freed
        // and otherwise ignored.
        xcb_void_cookie_t selected = xcb_change_window_attributes_checked(x11, root, XCB_CW_EVENT_MASK, &mask);
        if (xcb_generic_error_t* error = xcb_request_check(x11, selected)) std::free(error);
        readActiveWindow();
    }

    // None when the bus gave no answer at all (an error reply is one).
    std::optional<std::string> resolveSessionPath(const std::optional<std::string>& given) {
        // A path given by the caller is used as it is, without asking logind.
        if (given) return *given;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        std::optional<std::string> path = "/org/freedesktop/login1/session/auto";
        const int called = sd_bus_call_method(systemBus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                              "org.freedesktop.login1.Manager", "GetSessionByPID", &error, &reply, "u",
                                              std::uint32_t(::getpid()));
        if (called >= 0) {
            const char* found = nullptr;
            // `found` points into the reply, so the text is copied into `path` before the reply is
            // released.
            if (sd_bus_message_read(reply, "o", &found) >= 0 && found) path = found;
        } else if (!sd_bus_error_is_set(&error) || sd_bus_error_has_name(&error, SD_BUS_ERROR_TIMEOUT) ||
                   sd_bus_error_has_name(&error, SD_BUS_ERROR_NO_REPLY)) {
            path.reset();
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return path;
    }

    // Reads the starting values, since signals only report later changes. A property that cannot
    // be read leaves its default, and nothing is dispatched.
    void readSessionFlags(const std::string& path) {
        for (const char* name : {"Active", "LockedHint"}) {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            int value = 0;
            if (sd_bus_get_property_trivial(systemBus, "org.freedesktop.login1", path.c_str(),
                                            "org.freedesktop.login1.Session", name, &error, 'b', &value) >= 0) {
                if (std::strcmp(name, "Active") == 0) {
                    sessionActive.store(value != 0);
                } else {
                    locked.store(value != 0);
                }
            }
            sd_bus_error_free(&error);
        }
    }

    void connectSystemBus(const std::optional<std::string>& sessionPath) {
        if (sd_bus_open_system(&systemBus) < 0) {
            systemBus = nullptr;
            return;
        }
        // This runs on the caller's thread: a bus that does not answer holds
        // it for this long per step, not for the library's 90 seconds of
        // authentication and 25 of a call.
        (void)sd_bus_set_method_call_timeout(systemBus, systemBusCallLimit);
        // The connection must be ready before the first call below. Otherwise that call would
        // itself wait for the connection to start.
        if (!bus_start::awaitRunning(systemBus, std::chrono::microseconds(systemBusCallLimit))) {
            // Flushing would wait for the connection to start.
            sd_bus_close_unref(systemBus);
            systemBus = nullptr;
            return;
        }
        sd_bus_slot* slot = nullptr;
        // The callback gets `this` as its user data, so the state must outlive the slot. Callbacks
        // run from `processBus`, on the watching thread.
        if (sd_bus_match_signal(systemBus, &slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "PrepareForSleep", &State::onPrepareForSleep,
                                this) >= 0) {
            slots.push_back(slot);
        }
        const std::optional<std::string> resolved = resolveSessionPath(sessionPath);
        if (!resolved) {
            // No answer: there is no usable system bus.
            for (sd_bus_slot* made : slots) sd_bus_slot_unref(made);
            // Emptied so that `~State` does not release the same slots a second time.
            slots.clear();
            sd_bus_close_unref(systemBus);
            systemBus = nullptr;
            return;
        }
        const std::string& path = *resolved;
        slot = nullptr;
        // Subscribed before the flags are read: a change that falls between the two is queued and
        // handled once the thread runs.
        if (sd_bus_match_signal(systemBus, &slot, "org.freedesktop.login1", path.c_str(),
                                "org.freedesktop.DBus.Properties", "PropertiesChanged", &State::onSessionProperties,
                                this) >= 0) {
            slots.push_back(slot);
        }
        readSessionFlags(path);
    }

    void connectSessionBus() {
        if (sd_bus_open_user(&sessionBus) < 0) {
            sessionBus = nullptr;
            return;
        }
        sd_bus_slot* slot = nullptr;
        // The sender and path are left open, so the signal is accepted from whichever service and
        // object path sends it.
        if (sd_bus_match_signal(sessionBus, &slot, nullptr, nullptr, "org.freedesktop.ScreenSaver", "ActiveChanged",
                                &State::onScreenSaver, this) >= 0) {
            slots.push_back(slot);
        }
    }

    // Adds the bus's descriptor to the poll set and shortens `timeoutMs` to its next deadline; -1
    // stands for waiting without limit. An absent bus changes nothing.
    static void pollBus(std::vector<pollfd>& fds, sd_bus* bus, int& timeoutMs) {
        if (!bus) return;
        const int fd = sd_bus_get_fd(bus);
        const int events = sd_bus_get_events(bus);
        if (fd < 0 || events < 0) return;
        fds.push_back({fd, short(events), 0});
        std::uint64_t usec = 0;
        if (sd_bus_get_timeout(bus, &usec) >= 0 && usec != UINT64_MAX) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const std::uint64_t nowUsec = std::uint64_t(now.tv_sec) * 1'000'000 + std::uint64_t(now.tv_nsec) / 1000;
            // The deadline is an absolute monotonic time. The rest is rounded up, so 1500
            // microseconds become 2 ms and `poll` does not wake too early; a deadline already past
            // gives 0, and the wait is capped at 60 seconds.
            const int wait = usec > nowUsec ? int(std::min<std::uint64_t>((usec - nowUsec + 999) / 1000, 60'000)) : 0;
            timeoutMs = timeoutMs < 0 ? wait : std::min(timeoutMs, wait);
        }
    }

    static void processBus(sd_bus* bus) {
        if (!bus) return;
        // One call handles at most one message, so it is repeated until nothing is left or an
        // error is returned.
        while (sd_bus_process(bus, nullptr) > 0) {
        }
    }

    // One round takes over new watches, drops those without a reader, polls, handles the display
    // and the buses, and finally looks for ended processes. The poll set is rebuilt each round
    // because the watches and the display may have changed.
    void run() {
        while (!stopping.load()) {
            {
                std::lock_guard lock(mutex);
                // The descriptors now belong to `watches`; clearing the pending list closes
                // nothing.
                for (auto& watch : pendingWatches) watches.push_back(std::move(watch));
                pendingWatches.clear();
            }
            // Readers no longer held are no longer watched.
            std::erase_if(watches, [](const Watch& watch) {
                if (!watch.reader.expired()) return false;
                ::close(watch.pidfd);
                return true;
            });
            std::vector<pollfd> fds;
            // Must stay first: the wake-up is recognised below as `fds[0]`.
            fds.push_back({wake, POLLIN, 0});
            if (x11) fds.push_back({xcb_get_file_descriptor(x11), POLLIN, 0});
            int timeoutMs = -1;
            pollBus(fds, systemBus, timeoutMs);
            pollBus(fds, sessionBus, timeoutMs);
            // From here on, entry `firstWatch + n` belongs to `watches[n]`. That holds only as
            // long as `watches` is left alone until the ended ones have been collected.
            const std::size_t firstWatch = fds.size();
            for (const auto& watch : watches) fds.push_back({watch.pidfd, POLLIN, 0});
            // Pruning expired readers needs a look now and then.
            if (!watches.empty()) timeoutMs = timeoutMs < 0 ? 1000 : std::min(timeoutMs, 1000);
            const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
            if (ready < 0 && errno != EINTR) break;
            // Reading resets the counter; otherwise `poll` would return at once every time.
            if (fds[0].revents & POLLIN) {
                std::uint64_t count = 0;
                (void)!::read(wake, &count, sizeof count);
            }
            if (stopping.load()) break;
            if (x11) {
                // Runs after each poll, whichever descriptor woke it, because waiting for a reply
                // can move events into xcb's own queue, where the descriptor no longer shows them.
                drainX11();
                if (xcb_connection_has_error(x11)) {
                    // The display went away: no frontmost application any more.
                    xcb_disconnect(x11);
                    x11 = nullptr;
                    activePid.store(0);
                }
            }
            processBus(systemBus);
            processBus(sessionBus);
            std::vector<std::size_t> ended;
            for (std::size_t i = firstWatch; i < fds.size(); ++i) {
                // A pidfd becomes readable when its process ends.
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ended.push_back(i - firstWatch);
            }
            bool terminated = false;
            // Goes from the last index to the first, so that erasing does not shift those still to
            // come: with 1 and 3 ended, 3 is erased first and 1 stays valid.
            for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
                auto& watch = watches[*it];
                // An end is announced only if someone still holds the reader. Several ends in one
                // round give a single notification.
                if (!watch.reader.expired()) terminated = true;
                ::close(watch.pidfd);
                watches.erase(watches.begin() + std::ptrdiff_t(*it));
            }
            if (terminated) dispatch(WorkspaceNotification::applicationDidTerminate);
        }
    }

    void signalWake() const {
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }
};

std::shared_ptr<LinuxWorkspace> LinuxWorkspace::create(Options options) {
    auto state = std::make_shared<State>();
    state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    state->connectDisplay(options.display);
    if (options.systemBus) state->connectSystemBus(options.sessionPath);
    if (options.sessionBus) state->connectSessionBus();
    // Started last, so the connecting steps above need no locking. The raw pointer stays valid
    // because the workspace's destructor joins the thread before letting go of the state.
    state->thread = std::thread([raw = state.get()] {
        const norvalis::support::AlternateSignalStack signalStack;
        raw->run();
    });
    return std::shared_ptr<LinuxWorkspace>(new LinuxWorkspace(std::move(state)));
}

LinuxWorkspace::LinuxWorkspace(std::shared_ptr<State> state) : state_(std::move(state)) {}

LinuxWorkspace::~LinuxWorkspace() {
    // The flag is set before the wake-up, so the thread finds it when `poll` returns. Joining
    // waits for the round in progress, and so this must not run on the watching thread itself.
    state_->stopping.store(true);
    state_->signalWake();
    if (state_->thread.joinable()) state_->thread.join();
}

bool LinuxWorkspace::hasDisplay() const { return state_->x11 != nullptr; }
bool LinuxWorkspace::hasSystemBus() const { return state_->systemBus != nullptr; }

std::shared_ptr<ports::MeetingApplicationMetadataReading> LinuxWorkspace::frontmostApplication() {
    // The lock screen wins over the screen saver when both are active, and both hide the process
    // that X11 reports.
    if (state_->locked.load()) return std::make_shared<PlaceholderApplication>("com.apple.loginwindow");
    if (state_->screenSaverActive.load())
        return std::make_shared<PlaceholderApplication>("com.apple.ScreenSaver.Engine");
    const pid_t pid = state_->activePid.load();
    if (pid <= 0) return nullptr;
    std::shared_ptr<ports::MeetingApplicationMetadataReading> reader = linux_proc::ProcApplicationMetadata::open(pid);
    if (!reader) return nullptr;
    const int pidfd = openPidfd(pid);
    // Without a pidfd the reader is still returned, but its end will not be announced.
    if (pidfd >= 0) {
        std::lock_guard lock(state_->mutex);
        state_->pendingWatches.push_back({pidfd, reader});
    }
    // A `poll` already under way does not know the new descriptor; waking the thread makes it
    // rebuild its set with this watch.
    state_->signalWake();
    return reader;
}

ports::Workspace::Token LinuxWorkspace::addObserver(ports::WorkspaceNotification name,
                                                    runtime::asio::any_io_executor queue,
                                                    std::function<void()> handler) {
    std::lock_guard lock(state_->mutex);
    // Incremented before use, so the first token is 1 and 0 is not handed out.
    const Token token = ++state_->lastToken;
    state_->observers.emplace(
        token, State::Observer{name, std::move(queue), std::make_shared<std::function<void()>>(std::move(handler))});
    return token;
}

void LinuxWorkspace::removeObserver(Token token) {
    std::lock_guard lock(state_->mutex);
    // An unknown or already removed token changes nothing.
    state_->observers.erase(token);
}

}  // namespace norvalis::app::linux_workspace
