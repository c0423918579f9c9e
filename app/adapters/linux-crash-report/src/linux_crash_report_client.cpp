/*
 * Turns events, sessions and metrics into text envelopes, stores them in a queue on disk and posts
 * them one at a time to the address in the DSN. Public calls change one shared state under its
 * mutex; user hooks for events, breadcrumbs and metrics run with the mutex released, so each such
 * path locks, copies what it needs, unlocks, and locks again to store. Whatever reaches the queue
 * starts a sending round on the io executor, which runs until the queue is empty, a retryable
 * failure occurs or the client closes. `start` also reports the crash of an earlier run and can
 * start a watchdog for a blocked main executor. Capturing does nothing until `start` has
 * succeeded, and `close` ends it for good.
 */
#include "norvalis/app/linux_crash_report/linux_crash_report_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <random>

#include <boost/asio/post.hpp>
#include <openssl/rand.h>

#include "dsn.hpp"
#include "envelope_coding.hpp"
#include "envelope_queue.hpp"
#include "fatal_record.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/https_session.hpp"

namespace norvalis::app::linux_crash_report {

using namespace ports;
using namespace crash_report;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kSdkName = "velmora-norvalis.linux";
constexpr std::string_view kSdkVersion = "1.0.0";
// `addMetric` writes an envelope as soon as this many metrics have gathered; `flush` and `close`
// write a smaller batch.
constexpr std::size_t kMetricsPerEnvelope = 100;
constexpr std::chrono::milliseconds kPingInterval{500};
// The watchdog's sleep between looks. It also sets the precision: a hang is noticed up to roughly
// this long after its timeout has passed.
constexpr std::chrono::milliseconds kWatchdogLook{50};
constexpr std::chrono::milliseconds kFrameCaptureLimit{50};
// Limits the answer's body, of which nothing is used: `settle` decides by the status code alone.
constexpr std::size_t kAnswerBodyLimit = 65536;

// Each byte becomes two digits, high half first, so 0xa7 gives "a7" and 16 bytes give 32 digits.
// When OpenSSL cannot deliver, every byte is drawn again from `std::random_device`.
std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> random(bytes);
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        std::random_device device;
        for (auto& b : random) b = static_cast<unsigned char>(device());
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : random) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Sets the two fixed positions of a version 4 UUID in 32 random digits. Index 12 is the version;
// index 16 keeps its low two bits and maps them to 8, 9, a or b: a random 'e' is 14, 14 & 3 is 2,
// which gives 'a'.
std::string randomUUID() {
    std::string hex = randomHex(16);
    hex[12] = '4';
    hex[16] = "89ab"[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

// Checks the form only: 36 characters, dashes at the four fixed places, lower-case digits
// elsewhere. The version and variant digits are not looked at, and upper case is refused.
bool isLowerUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string hexAddress(std::uint64_t address) {
    // The longest result is "0x" with 16 digits and the terminator, 19 characters, so nothing is
    // cut off.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
    return text;
}

std::string signalName(int signal) {
    switch (signal) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        // Signals without a name here still get a usable type, for example "SIG31" for 31.
        default: return "SIG" + std::to_string(signal);
    }
}

// The kernel release as `uname` gives it, not the name of a distribution; empty when the call
// fails.
std::string osVersion() {
    utsname name{};
    return ::uname(&name) == 0 ? std::string(name.release) : std::string();
}

// Frames outermost first, each placed in the module that holds it.
CrashReportStacktrace stacktraceOf(const std::vector<std::uint64_t>& innermostFirst,
                                   const std::vector<LoadedImage>& images) {
    CrashReportStacktrace trace;
    // The capture lists the innermost frame first while the report wants it last, hence the
    // reverse walk.
    for (auto it = innermostFirst.rbegin(); it != innermostFirst.rend(); ++it) {
        CrashReportFrame frame;
        frame.instructionAddress = hexAddress(*it);
        for (const auto& image : images) {
            // The offset is compared, not `base + size`, because that sum could wrap. With base
            // 0x1000 and size 0x200, address 0x11ff belongs to the module and 0x1200 does not. A
            // frame that no module holds is kept, without an image address.
            if (*it >= image.base && *it - image.base < image.size) {
                frame.imageAddress = hexAddress(image.base);
                break;
            }
        }
        trace.frames.push_back(std::move(frame));
    }
    return trace;
}

std::vector<CrashReportDebugImage> debugImagesOf(const std::vector<LoadedImage>& images) {
    std::vector<CrashReportDebugImage> out;
    for (const auto& image : images) {
        CrashReportDebugImage d;
        // A module without a build-id leaves the field unset instead of sending an empty id.
        if (!image.buildId.empty()) d.debugId = image.buildId;
        d.type = "elf";
        d.imageSize = image.size;
        d.imageAddress = hexAddress(image.base);
        d.codeFile = image.name;
        out.push_back(std::move(d));
    }
    return out;
}

// One header line for the envelope, then for each item a header line and its payload line.
// `length` counts the payload's bytes without the line break that follows: a payload of `{}` has
// length 2, though three bytes are written.
std::string envelopeBody(const std::string& envelopeId, const std::vector<std::pair<std::string, std::string>>& items) {
    app::support::OrderedJSON header = app::support::OrderedJSON::object();
    header["event_id"] = envelopeId;
    header["sent_at"] = formatTime(std::chrono::system_clock::now());
    std::string body = app::support::encodeToText(header) + "\n";
    for (const auto& [type, payload] : items) {
        app::support::OrderedJSON itemHeader = app::support::OrderedJSON::object();
        itemHeader["type"] = type;
        itemHeader["length"] = payload.size();
        body += app::support::encodeToText(itemHeader) + "\n" + payload + "\n";
    }
    return body;
}

}  // namespace

// Held by shared pointer so that it can outlive the client object: a posted step and a sending
// round own it while they run, whereas the watchdog keeps a weak reference between its looks.
struct LinuxCrashReportClient::State : std::enable_shared_from_this<State> {
    State(Executors e, std::shared_ptr<ports::Clock> c, norvalis::support::TrustRoots roots)
        : executors(std::move(e)), clock(std::move(c)), platformRoots(std::move(roots)) {}

    Executors executors;
    std::shared_ptr<ports::Clock> clock;
    norvalis::support::TrustRoots platformRoots;

    // Guards every field below; the three above are set by the constructor and then only read. It
    // is not recursive, so code that holds it must not call `record`, `addMetric` or another
    // function that locks.
    mutable std::mutex mutex;
    // Signalled by `endRound` and `close`; waited on by `flush` and `close`.
    std::condition_variable changed;
    // `started` is set by the first `start`, whatever comes of it. `enabled` follows only once the
    // DSN, the folder and the queue are in place. `closed` is final, and `enabled` stays true
    // beside it, so both have to be tested.
    bool started = false;
    bool enabled = false;
    bool closed = false;
    CrashReportOptions options;
    std::optional<DSN> dsn;
    std::optional<EnvelopeQueue> queue;
    CrashReportScope scope;
    std::optional<std::string> installationId;
    std::vector<CrashReportMetric> pendingMetrics;
    // The open session. `init` is true only for the first update written for it and is cleared
    // right after that.
    std::optional<SessionUpdate> session;
    bool fatalHandlersInstalled = false;

    // Sending: one round at a time; `held` after a refusal until the next flush.
    bool sending = false;
    bool held = false;
    // Flushes are numbered. `flushRequests` is the latest number given out, `roundCovers` the
    // number reached when the current round began, and `flushesCovered` the highest number a
    // finished round has covered. If flush 2 arrives during a round begun for flush 1, that round
    // covers 1 only, and `endRound` starts another that covers 2.
    std::uint64_t flushRequests = 0;
    std::uint64_t flushesCovered = 0;
    std::uint64_t roundCovers = 0;
    std::optional<runtime::Task<void>> round;

    // The hang watchdog; cancelled by close.
    std::optional<runtime::Task<void>> watchdog;

    // --- called with the lock held -------------------------------------------

    void enqueue(const std::string& envelopeId, const std::vector<std::pair<std::string, std::string>>& items) {
        // There is no queue until `start` has opened one; the items are then dropped.
        if (!queue) return;
        (void)queue->add(envelopeBody(envelopeId, items));
        // Does nothing while a round is running or sending is on hold. A running round lists the
        // queue again before each request, so it can take up this envelope too.
        startRound(false);
    }

    void startRound(bool forFlush) {
        // A flush lifts the hold left by a failed delivery; other callers respect it, so new
        // events do not keep trying a server that has just failed.
        if (!enabled || closed || sending || (held && !forFlush)) return;
        held = false;
        // Set here and not in the posted step, so that a second call before that step runs cannot
        // start a second round.
        sending = true;
        roundCovers = flushRequests;
        // Started from a posted step: a task spawned from an io thread may
        // begin at once on the spawning thread, and this one holds the lock.
        boost::asio::post(executors.io, [self = shared_from_this()] {
            auto task = runtime::spawnDetached(self->executors.io, sendRound(self));
            // Taken only after the spawn: the task may run its first step inside `spawnDetached`,
            // and `nextRequest` takes this same lock.
            std::lock_guard lock(self->mutex);
            // `close` may have run between the post and this step, when there was no task of this
            // round to cancel yet.
            if (self->closed) task.cancel();
            self->round = std::move(task);
        });
    }

    // What a crash would report of the scope; the oldest breadcrumbs give way
    // when it does not fit the record.
    void updateSnapshot() {
        if (!fatalHandlersInstalled) return;
        std::string text = app::support::encodeToText(encodeScopeSnapshot(scope));
        if (text.size() > kMaxScopeSnapshot) {
            // Shortens a copy; the live scope keeps all its breadcrumbs for ordinary events.
            CrashReportScope smaller = scope;
            while (text.size() > kMaxScopeSnapshot && !smaller.breadcrumbs.empty()) {
                // Drops the older half, rounded up, so a single breadcrumb goes as well and the
                // loop ends: 5 become 2, then 1, then 0. Halving also keeps the number of
                // encodings small, which matters because the caller holds the lock.
                smaller.breadcrumbs.erase(
                    smaller.breadcrumbs.begin(),
                    smaller.breadcrumbs.begin() + static_cast<std::ptrdiff_t>((smaller.breadcrumbs.size() + 1) / 2));
                text = app::support::encodeToText(encodeScopeSnapshot(smaller));
            }
        }
        setScopeSnapshot(text);
    }

    void writeMetrics() {
        // Without this a flush or close with nothing gathered would queue an envelope without
        // items.
        if (pendingMetrics.empty()) return;
        std::vector<std::pair<std::string, std::string>> items;
        for (const auto& metric : pendingMetrics)
            items.emplace_back("metric", app::support::encodeToText(encodeMetric(metric)));
        pendingMetrics.clear();
        enqueue(randomHex(16), items);
    }

    void writeSession(const SessionUpdate& update) {
        enqueue(randomHex(16), {{"session", app::support::encodeToText(encodeSession(update))}});
    }

    // --- sending -------------------------------------------------------------

    struct Pending {
        // Identifies the queued envelope, so that `settle` removes exactly the one this request
        // carried.
        std::string name;
        app::support::URLRequest request;
        std::shared_ptr<const app::support::NorvalisHTTPSDelegate> delegate;
    };

    // The oldest envelope as a request, or none when the round is over.
    std::optional<Pending> nextRequest() {
        std::lock_guard lock(mutex);
        while (!closed && queue) {
            // Listed afresh for every request, since envelopes may have been added or removed
            // while the last answer was awaited.
            const auto names = queue->names();
            if (names.empty()) return std::nullopt;
            auto body = queue->read(names.front());
            if (!body) {
                // An envelope that cannot be read is given up. Left in place it would come first
                // again on every pass and block those behind it.
                queue->remove(names.front());
                continue;
            }
            Pending pending{names.front(), {}, options.httpsDelegate};
            // `dsn` is set whenever `queue` is: `start` returns before opening the queue when
            // there is no valid DSN.
            pending.request.url = dsn->envelopeURL();
            pending.request.method = "POST";
            pending.request.headers = {{"Content-Type", "application/x-ndjson"}, {"X-Velmora-Crash-Key", dsn->key}};
            pending.request.body = std::move(*body);
            if (!pending.delegate) pending.delegate = std::make_shared<const app::support::NorvalisHTTPSDelegate>(true);
            return pending;
        }
        return std::nullopt;
    }

    // Settles one answer; false when the round stops here.
    bool settle(const std::string& name,
                const std::expected<app::support::HTTPURLResponse, app::support::URLError>& answer) {
        std::lock_guard lock(mutex);
        // No answer, 429 and 5xx count as temporary: the envelope stays queued, the round ends and
        // sending is held until a flush. A 503 therefore keeps the envelope, while 200, 302 and
        // 400 all remove it and let the round go on.
        if (!answer || answer->statusCode == 429 || answer->statusCode >= 500) {
            held = true;
            return false;
        }
        // Delivered, or refused for good (a redirect among them).
        if (queue) queue->remove(name);
        return true;
    }

    void endRound() {
        std::lock_guard lock(mutex);
        // Must come before the restart below, because `startRound` refuses while a round is marked
        // as running.
        sending = false;
        flushesCovered = std::max(flushesCovered, roundCovers);
        // A flush asked for while this round ran gets a round of its own.
        if (flushRequests > flushesCovered) startRound(true);
        // Waiters test their own condition again: `flush` looks at its number, `close` at
        // `sending`.
        changed.notify_all();
    }

    // No lock is held across an await: the locked steps are the plain
    // functions above.
    static runtime::Async<void> sendRound(std::shared_ptr<State> self) {
        // The task owns `self` by value, so the state stays alive across the awaits even if the
        // client object has gone.
        bool more = true;
        while (more) {
            std::optional<Pending> pending = self->nextRequest();
            if (!pending) break;
            app::support::NorvalisURLSession::Configuration configuration;
            configuration.platformRoots = self->platformRoots;
            app::support::NorvalisURLSession session(self->executors.io, self->executors.blocking, pending->delegate,
                                                     configuration);
            auto answer = co_await session.data(pending->request, kAnswerBodyLimit);
            more = self->settle(pending->name, answer);
        }
        self->endRound();
    }

    // --- events --------------------------------------------------------------

    // Completes, scopes and hooks an event, then queues it. Called without the lock.
    std::string record(CrashReportEvent event, const std::function<void(CrashReportScope&)>& change,
                       std::optional<CrashReportScope> scopeOverride = std::nullopt) {
        // Works in three steps: copy scope, hook and defaults under the lock; complete the event
        // and run the caller's code without it; lock again to queue. Returns an empty id when the
        // client is off or the event is sampled out, but the event's id when the hook drops it.
        CrashReportScope applied;
        std::function<std::optional<CrashReportEvent>(CrashReportEvent)> hook;
        {
            std::lock_guard lock(mutex);
            if (!enabled || closed) return {};
            applied = scopeOverride ? *scopeOverride : scope;
            hook = options.hooks.beforeSend;
            // Fills in only what is missing, so the release name that `reportFatalRecord` takes
            // from the crashed run is kept.
            if (!event.releaseName) event.releaseName = options.releaseName;
            if (!event.environment) event.environment = options.environment;
            if (!event.dist) event.dist = options.dist;
            if (options.sampleRate < 1) {
                std::random_device device;
                // The draw lies in [0, 1): a rate of 0.25 keeps draws below 0.25, a rate of 0
                // keeps none, and 1 or more skips the draw. Crash and hang reports pass through
                // here too and are sampled alike.
                if (std::uniform_real_distribution<double>(0, 1)(device) >= options.sampleRate) return {};
            }
        }
        if (event.eventId.empty()) event.eventId = randomHex(16);
        if (!event.timestamp) event.timestamp = toMillisecond(std::chrono::system_clock::now());
        if (!event.level) event.level = CrashReportLevel::error;
        // Changes the copy, so it affects this event alone and not the client's scope.
        if (change) change(applied);
        applyCrashReportScope(event, applied);
        // Copied now because the event is moved into the hook, which may return nothing.
        const std::string id = event.eventId;
        std::optional<CrashReportEvent> kept = hook ? hook(std::move(event)) : std::optional(std::move(event));
        if (!kept) return id;
        const std::string payload = app::support::encodeToText(encodeEvent(*kept));
        std::lock_guard lock(mutex);
        // Tested again, since the client may have been closed while the hook ran. The envelope
        // uses the id of the event the hook returned and falls back to the saved one when that is
        // empty.
        if (enabled && !closed) enqueue(kept->eventId.empty() ? id : kept->eventId, {{"event", payload}});
        return id;
    }

    void reportFatalRecord(const FatalRecord& fatal) {
        CrashReportEvent event;
        event.timestamp = toMillisecond(fatal.time);
        event.level = CrashReportLevel::fatal;
        if (!fatal.releaseName.empty()) event.releaseName = fatal.releaseName;
        // Addresses are matched against the modules saved in the record, not those of this
        // process, whose load addresses may differ.
        CrashReportStacktrace trace = stacktraceOf(fatal.frames, fatal.images);
        CrashReportException exception;
        exception.type = signalName(fatal.signal);
        exception.value = "Fatal signal " + std::to_string(fatal.signal) + " (" + signalName(fatal.signal) +
                          "), code " + std::to_string(fatal.code) + ", fault address " + hexAddress(fatal.faultAddress);
        exception.threadId = static_cast<std::uint64_t>(fatal.threadId);
        exception.mechanism = CrashReportMechanism{std::string(crashReportSignalMechanismType), false, std::nullopt};
        exception.stacktrace = trace;
        event.exceptions = std::vector{std::move(exception)};
        CrashReportThread thread;
        thread.threadId = static_cast<std::uint64_t>(fatal.threadId);
        thread.crashed = true;
        thread.current = true;
        // On Linux the main thread's id equals the process id.
        thread.main = fatal.threadId == fatal.processId;
        thread.stacktrace = std::move(trace);
        event.threads = std::vector{std::move(thread)};
        event.debugImages = debugImagesOf(fatal.images);
        // The scope of the crashed process, not this one's.
        record(std::move(event), {}, decodeScopeSnapshot(fatal.scope));
    }

    void reportHang(std::uint64_t mainThread, std::optional<std::vector<std::uint64_t>> frames,
                    std::chrono::milliseconds timeout) {
        // The hang is in this running process, so the modules loaded now are the right ones for
        // its frames.
        const auto images = loadedImages();
        CrashReportEvent event;
        event.level = CrashReportLevel::error;
        CrashReportException exception;
        exception.type = std::string(crashReportAppHangTypeFullyBlocked);
        exception.value = "App hanging for at least " + std::to_string(timeout.count()) + " ms.";
        exception.threadId = mainThread;
        exception.mechanism = CrashReportMechanism{std::string(crashReportAppHangMechanismType), true, std::nullopt};
        CrashReportThread thread;
        thread.threadId = mainThread;
        thread.crashed = false;
        // The report is made by the watchdog while the thread it describes is the blocked one.
        thread.current = false;
        thread.main = true;
        // When the thread did not answer the capture in time, the hang is still reported, only
        // without a stack trace.
        if (frames) {
            exception.stacktrace = stacktraceOf(*frames, images);
            thread.stacktrace = exception.stacktrace;
        }
        event.exceptions = std::vector{std::move(exception)};
        event.threads = std::vector{std::move(thread)};
        event.debugImages = debugImagesOf(images);
        record(std::move(event), {});
    }

    // The watchdog holds the client only while it looks, never through its
    // sleep. A clock may keep its sleepers (a virtual clock does), and the
    // client owns its clock: a watchdog that held the client while asleep
    // would keep the client, the clock and itself alive for good whenever
    // close's cancellation could no longer reach it (its executor stopped
    // first). Once the client has gone, the sleep ends with the clock or,
    // on a timer, finds the client gone.
    static runtime::Async<void> watch(std::weak_ptr<State> weak, std::chrono::milliseconds timeout) {
        // Shared with the posted steps, because one may still wait in the main executor after the
        // watchdog has ended.
        struct Ping {
            std::atomic<std::uint64_t> answered{0};
            std::atomic<pid_t> thread{0};
        };
        auto ping = std::make_shared<Ping>();
        std::uint64_t sent = 0;
        // Becomes true once the first ping is answered. Until then a main executor that has not
        // begun to run is not taken for a hang, and the thread's id is not known yet.
        bool armed = false;
        bool reported = false;
        std::chrono::nanoseconds sentAt{};
        for (;;) {
            std::optional<runtime::Async<bool>> sleeping;
            if (const auto self = weak.lock()) sleeping.emplace(self->clock->sleepFor(kWatchdogLook));
            // False once close cancelled the task.
            if (!sleeping || !co_await std::move(*sleeping)) co_return;
            // Released at the end of each turn, also by `continue`, so the next sleep begins with
            // the weak reference only.
            const auto self = weak.lock();
            if (!self) co_return;
            const auto now = self->clock->uptime();
            // At most one ping is under way: a new one is posted only after the last has been
            // answered.
            const bool outstanding = sent != 0 && ping->answered.load() < sent;
            if (!outstanding) {
                armed = armed || sent != 0;
                // The answer ends the hang, so a later one is reported again.
                reported = false;
                // The first ping goes out at once, later ones at least 500 ms after the one before
                // was sent.
                if (sent == 0 || now - sentAt >= kPingInterval) {
                    const std::uint64_t number = ++sent;
                    sentAt = now;
                    boost::asio::post(self->executors.main, [ping, number] {
                        // Stored before the answer, so whoever sees the answer also sees the id of
                        // the thread that ran it.
                        ping->thread.store(static_cast<pid_t>(::syscall(SYS_gettid)));
                        ping->answered.store(number);
                    });
                }
                continue;
            }
            // With a timeout of 2000 ms and a ping sent at 1000, the first look at or after 3000
            // reports. `reported` then keeps the later looks quiet until that ping is answered,
            // which gives one report for each hang.
            if (!armed || reported || now - sentAt < timeout) continue;
            reported = true;
            const pid_t thread = ping->thread.load();
            auto frames = thread != 0 ? captureThreadFrames(thread, kFrameCaptureLimit) : std::nullopt;
            self->reportHang(static_cast<std::uint64_t>(thread), std::move(frames), timeout);
        }
    }

    // --- metrics -------------------------------------------------------------

    void addMetric(CrashReportMetric metric) {
        std::function<std::optional<CrashReportMetric>(CrashReportMetric)> hook;
        {
            std::lock_guard lock(mutex);
            if (!enabled || closed) return;
            hook = options.hooks.beforeSendMetric;
            auto add = [&](std::string_view key, std::string value) {
                // `try_emplace` leaves an attribute the caller has already set under the same key.
                metric.attributes.try_emplace(std::string(key), std::move(value));
            };
            add("velmora.sdk.name", std::string(kSdkName));
            add("velmora.sdk.version", std::string(kSdkVersion));
            if (options.environment) add("velmora.environment", *options.environment);
            if (options.releaseName) add("velmora.release", *options.releaseName);
            add("os.name", "Linux");
            add("os.version", osVersion());
            // Added before the hook runs, so the hook sees the user's details and can remove them.
            if (scope.user) {
                if (scope.user->userId) add("user.id", *scope.user->userId);
                if (scope.user->username) add("user.name", *scope.user->username);
                if (scope.user->email) add("user.email", *scope.user->email);
            }
        }
        std::optional<CrashReportMetric> kept = hook ? hook(std::move(metric)) : std::optional(std::move(metric));
        if (!kept) return;
        // The hook ran without the lock, so the state is tested again before the metric is stored.
        std::lock_guard lock(mutex);
        if (!enabled || closed) return;
        pendingMetrics.push_back(std::move(*kept));
        if (pendingMetrics.size() >= kMetricsPerEnvelope) writeMetrics();
    }

    // --- start ---------------------------------------------------------------

    std::optional<std::string> loadInstallationId(const std::string& folder) {
        const std::string path = folder + "/installation-id";
        // With O_NOFOLLOW a symbolic link at this path is not opened; it counts as no file, and
        // the rename below replaces the link itself.
        if (int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
            char buffer[64] = {};
            // One byte stays free as a terminator. A written id is 37 bytes with its line break; a
            // failed read gives an empty text, which the check below refuses.
            const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
            ::close(fd);
            std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
            while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
            // Anything else, such as a cut-off or edited file, is replaced by a new id.
            if (isLowerUUID(text)) return text;
        }
        const std::string id = randomUUID();
        // Written beside the target and then renamed, so a reader finds either the old content or
        // the complete new line. The random suffix with O_EXCL keeps two writers off the same
        // temporary file.
        const std::string temporary = folder + "/.installation-id." + randomHex(8);
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return id;  // this run keeps it in memory only
        const std::string line = id + "\n";
        const bool ok =
            ::fchmod(fd, 0600) == 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(fd);
        // After a failed or short write, or a failed rename, the temporary file goes; the id still
        // serves this run, and the next start tries again.
        if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
        return id;
    }
};

LinuxCrashReportClient::LinuxCrashReportClient(Executors executors, std::shared_ptr<ports::Clock> clock,
                                               norvalis::support::TrustRoots platformRoots)
    : state_(std::make_shared<State>(std::move(executors), std::move(clock), std::move(platformRoots))) {
    // The watchdog uses the clock without testing it. The check is present only in builds that
    // keep `assert`.
    assert(state_->clock);
}

// Harmless after an explicit `close`, as a second call returns at once.
LinuxCrashReportClient::~LinuxCrashReportClient() { close(); }

void LinuxCrashReportClient::start(CrashReportOptions options) {
    auto& s = *state_;
    CrashReportScope initial;
    // Runs before the lock is taken, because it is the caller's code.
    if (options.hooks.initialScope) initial = options.hooks.initialScope(std::move(initial));
    std::optional<FatalRecord> fatal;
    {
        std::lock_guard lock(s.mutex);
        // Only the first call counts, even when it left the client disabled.
        if (s.started) return;
        s.started = true;
        s.options = std::move(options);
        s.scope = std::move(initial);
        s.dsn = s.options.dsn ? parseDSN(*s.options.dsn) : std::nullopt;
        // Without a valid DSN or a cache folder the client counts as started but never becomes
        // enabled; a queue that cannot be opened has the same result.
        if (!s.dsn || !s.options.cacheDirectoryPath) return;
        const std::string folder = *s.options.cacheDirectoryPath;
        auto queue = EnvelopeQueue::open(folder + "/envelopes");
        if (!queue) return;
        s.queue = std::move(*queue);
        s.installationId = s.loadInstallationId(folder);
        s.enabled = true;
        // Must come before the handlers are installed: reading also removes a stale pending
        // record, and installing opens a new one under that name.
        fatal = readFatalRecord(folder);
        if (s.options.enableCrashHandler) {
            s.fatalHandlersInstalled = installFatalHandlers(folder, s.options.releaseName.value_or(""));
            // Gives the handler the initial scope at once; otherwise a crash before the first
            // scope change would carry none.
            s.updateSnapshot();
        }
    }
    // Outside the lock, since `record` takes it.
    if (fatal) s.reportFatalRecord(*fatal);
    std::lock_guard lock(s.mutex);
    // Closes the session the crashed run left open, under its own id and, where known, its own
    // release name.
    if (fatal && !fatal->sessionId.empty()) {
        const auto now = toMillisecond(std::chrono::system_clock::now());
        s.writeSession({fatal->sessionId, false, CrashReportSessionStatus::crashed, toMillisecond(fatal->time), now,
                        fatal->releaseName.empty() ? s.options.releaseName : std::optional(fatal->releaseName),
                        s.options.environment});
    }
    if (s.options.enableAppHangTracking) {
        // Must precede the watchdog, which relies on this handler when it asks for the main
        // thread's frames.
        installFrameCapture();
        // Its first step only starts a sleep: it takes no lock of the client's.
        s.watchdog = runtime::spawnDetached(
            s.executors.blocking, State::watch(std::weak_ptr<State>(state_), s.options.appHangTimeoutInterval));
    }
    // Sends what earlier runs left in the queue, even when this one has nothing to report.
    s.startRound(false);
    if (s.options.enableAutoSessionTracking) {
        const auto now = toMillisecond(std::chrono::system_clock::now());
        s.session = SessionUpdate{
            randomUUID(), true, CrashReportSessionStatus::ok, now, now, s.options.releaseName, s.options.environment};
        // Puts the id into the record, so that the next start can mark this session as crashed.
        if (s.fatalHandlersInstalled) setSessionId(s.session->sessionId);
        s.writeSession(*s.session);
        s.session->init = false;
    }
}

bool LinuxCrashReportClient::isEnabled() const {
    std::lock_guard lock(state_->mutex);
    return state_->enabled && !state_->closed;
}

void LinuxCrashReportClient::close() {
    auto& s = *state_;
    std::optional<runtime::Task<void>> watchdog;
    std::optional<runtime::Task<void>> round;
    {
        std::lock_guard lock(s.mutex);
        if (s.closed) return;
        if (s.enabled) {
            // The last metrics and the session's end go into the queue. A round started by this
            // finds `closed` set and sends nothing, so they wait on disk for the next start.
            s.writeMetrics();
            if (s.session) {
                s.session->status = CrashReportSessionStatus::exited;
                s.session->timestamp = toMillisecond(std::chrono::system_clock::now());
                s.writeSession(*s.session);
                s.session.reset();
            }
        }
        s.closed = true;
        // Taken out here and cancelled once the lock is released, because the tasks' own steps
        // need it.
        watchdog = std::move(s.watchdog);
        round = s.round;
        if (s.fatalHandlersInstalled) {
            // From here on a crash is no longer recorded, and the pending record is gone, so the
            // next start does not take this end for a crash.
            uninstallFatalHandlers();
            s.fatalHandlersInstalled = false;
        }
        s.changed.notify_all();
    }
    // A hang it reports after this point is dropped: the client is closed.
    if (watchdog) watchdog->cancel();
    if (round) round->cancel();
    // The round ends promptly once cancelled; what it did not send stays queued.
    std::unique_lock lock(s.mutex);
    // The limit matters when the io executor no longer runs: `sending` would then never be cleared
    // and the wait would not end.
    s.changed.wait_for(lock, std::chrono::seconds(5), [&] { return !s.sending; });
}

void LinuxCrashReportClient::configureScope(const std::function<void(CrashReportScope&)>& change) {
    std::lock_guard lock(state_->mutex);
    // Runs under the lock, so the change must not call this client again. `start` replaces the
    // whole scope, so a change made before it does not last.
    change(state_->scope);
    // The snapshot is renewed after every scope change because the signal handler can neither
    // allocate nor encode JSON itself.
    state_->updateSnapshot();
}

void LinuxCrashReportClient::setUser(std::optional<CrashReportUser> user) {
    std::lock_guard lock(state_->mutex);
    state_->scope.user = std::move(user);
    state_->updateSnapshot();
}

std::string LinuxCrashReportClient::captureEvent(CrashReportEvent event,
                                                 const std::function<void(CrashReportScope&)>& scope) {
    return state_->record(std::move(event), scope);
}

void LinuxCrashReportClient::addBreadcrumb(CrashReportBreadcrumb breadcrumb) {
    auto& s = *state_;
    std::function<std::optional<CrashReportBreadcrumb>(CrashReportBreadcrumb)> hook;
    {
        std::lock_guard lock(s.mutex);
        if (!s.enabled || s.closed) return;
        // Copied so that the hook can run without the lock; it may return a changed breadcrumb or
        // none.
        hook = s.options.hooks.beforeBreadcrumb;
    }
    if (!breadcrumb.timestamp) breadcrumb.timestamp = toMillisecond(std::chrono::system_clock::now());
    std::optional<CrashReportBreadcrumb> kept =
        hook ? hook(std::move(breadcrumb)) : std::optional(std::move(breadcrumb));
    if (!kept) return;
    std::lock_guard lock(s.mutex);
    pushCrashReportBreadcrumb(s.scope.breadcrumbs, std::move(*kept), s.options.maxBreadcrumbs);
    s.updateSnapshot();
}

void LinuxCrashReportClient::startSession() {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    if (!s.enabled || s.closed) return;
    const auto now = toMillisecond(std::chrono::system_clock::now());
    // An open session is ended first, so each session gets its own closing update before the new
    // one begins.
    if (s.session) {
        s.session->status = CrashReportSessionStatus::exited;
        s.session->timestamp = now;
        s.writeSession(*s.session);
    }
    s.session = SessionUpdate{randomUUID(),         true, CrashReportSessionStatus::ok, now, now, s.options.releaseName,
                              s.options.environment};
    if (s.fatalHandlersInstalled) setSessionId(s.session->sessionId);
    s.writeSession(*s.session);
    s.session->init = false;
}

void LinuxCrashReportClient::endSession() {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    // Without an open session there is nothing to end, so a repeated call writes no second closing
    // update.
    if (!s.enabled || s.closed || !s.session) return;
    s.session->status = CrashReportSessionStatus::exited;
    s.session->timestamp = toMillisecond(std::chrono::system_clock::now());
    s.writeSession(*s.session);
    s.session.reset();
    if (s.fatalHandlersInstalled) setSessionId("");
}

void LinuxCrashReportClient::count(std::string name, std::uint64_t value, std::optional<CrashReportMetricUnit> unit,
                                   CrashReportAttributes attributes) {
    state_->addMetric({toMillisecond(std::chrono::system_clock::now()), std::move(name), std::nullopt, std::nullopt,
                       CrashReportCounterValue{value}, unit, std::move(attributes)});
}

void LinuxCrashReportClient::gauge(std::string name, double value, std::optional<CrashReportMetricUnit> unit,
                                   CrashReportAttributes attributes) {
    state_->addMetric({toMillisecond(std::chrono::system_clock::now()), std::move(name), std::nullopt, std::nullopt,
                       CrashReportGaugeValue{value}, unit, std::move(attributes)});
}

bool LinuxCrashReportClient::flush(std::chrono::milliseconds timeout) {
    auto& s = *state_;
    // A negative timeout counts as zero, and the steady clock keeps the deadline unaffected by
    // changes of the system time.
    const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    std::unique_lock lock(s.mutex);
    // Reports success when the client is off, as there is nothing to wait for.
    if (!s.enabled || s.closed) return true;
    s.writeMetrics();
    // Waits for a round that began after this call. One already running may have missed the
    // metrics just written, so its end does not satisfy this number; `endRound` then starts
    // another.
    const std::uint64_t wanted = ++s.flushRequests;
    s.startRound(true);
    s.changed.wait_until(lock, deadline, [&] { return s.flushesCovered >= wanted || s.closed; });
    // A finished round is not enough: after a 503 it ends with the envelope still queued, and the
    // result is false, as it is when time runs out first.
    return s.flushesCovered >= wanted && s.queue && s.queue->names().empty();
}

std::optional<std::string> LinuxCrashReportClient::installationId() const {
    std::lock_guard lock(state_->mutex);
    // None until `start` has opened the queue.
    return state_->installationId;
}

}  // namespace norvalis::app::linux_crash_report
