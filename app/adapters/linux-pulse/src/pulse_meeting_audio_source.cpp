/*
 * Reports which processes are recording or playing through a PulseAudio server, and tells
 * listeners when that may have changed. A read goes from a public method through canRead and the
 * loop's lock to an Impl method, which starts a libpulse operation and sleeps until its callback
 * on the loop's thread signals. Changes travel the other way: onEvent notifies the registry,
 * directly or after a query of its own, and the registry posts blocks to the listeners' queues.
 * The registry has its own mutex, so adding or removing a listener does not take the loop's lock.
 * A failed read returns none, distinct from false or an empty list.
 */
#include "norvalis/app/linux_pulse/pulse_meeting_audio_source.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <pulse/pulseaudio.h>

#include "norvalis/app/linux_proc/proc_application_metadata.hpp"
#include "pulse_connection_watch.hpp"
#include "pulse_mainloop_lock.hpp"
#include "pulse_reconnecting_context.hpp"

namespace norvalis::app::linux_pulse {

namespace sel = ports::selectors;
using ports::AudioObjectID;
using ports::AudioSelector;

namespace {

// Bounds three waits: one libpulse operation in waitFor, the constructor's wait for the first
// connection, and the age at which an unsettled attempt counts as stuck.
constexpr pa_usec_t kReadLimit = 5 * PA_USEC_PER_SEC;
// A lost server is looked for again after 250 ms, then after twice as long
// each time it is still missing, up to 32 s: a machine without a sound server
// is not woken four times a second for it.
constexpr pa_usec_t kFirstReconnectDelay = 250 * PA_USEC_PER_MSEC;
// Seven doublings of the first delay reach it exactly: 250 ms * 128 = 32 s.
constexpr pa_usec_t kLongestReconnectDelay = 32 * PA_USEC_PER_SEC;
constexpr std::size_t kListedClientLimit = 256;
// Process objects are client indexes shifted by this much, so client 0 is object 2 and ids 0 and 1
// can never mean a process. Public methods check for at least this value before they subtract it.
constexpr AudioObjectID kFirstProcessObject = 2;

// The process id is text that the client supplies, so the whole of it must be a number: "1234"
// gives 1234, while "1234x", " 12" and a missing property give none.
std::optional<std::int32_t> processIDOf(const pa_proplist* properties) {
    const char* text = pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID);
    if (text == nullptr) return std::nullopt;
    const std::string_view view(text);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc() || end != view.data() + view.size()) return std::nullopt;
    // Parsing into 64 bits lets a number too large for a process id be seen and refused here
    // instead of wrapping in the cast below.
    if (value < 1 || value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return std::int32_t(value);
}

}  // namespace

// ---------------------------------------------------------------- listeners

struct VelmoraNorvalisHALListener::Registry {
    // The entry holds the lasting strong reference to its block; posted notifications hold weak
    // ones. Erasing the entry is therefore what silences notifications still waiting in a queue.
    struct Entry {
        AudioObjectID objectID;
        AudioSelector selector;
        runtime::SerialQueue queue;
        std::shared_ptr<Block> block;
    };
    // Guards entries and nextID. The loop's thread takes it to notify and any thread may take it
    // to register, so it is held only for work on the map, not while posting.
    std::mutex mutex;
    std::map<std::uint64_t, Entry> entries;
    // Ids start at 1 because a listener uses 0 to mark itself invalidated.
    std::uint64_t nextID = 1;

    // Posts the notification to every block registered on the object (with
    // a selector among `addresses`, or any when `anySelector`).
    void notify(AudioObjectID objectID, const std::vector<AudioSelector>& addresses) {
        post([&](const Entry& entry) { return entry.objectID == objectID; }, addresses);
    }
    // For a stream whose owner is unknown: every listener of a process object with this selector
    // is told, as any of those processes may be the one. Listeners on ids below the first process
    // object are left out.
    void notifyEvery(AudioSelector selector) {
        post([&](const Entry& entry) { return entry.objectID >= kFirstProcessObject && entry.selector == selector; },
             {selector});
    }

private:
    template <class Match>
    void post(Match match, const std::vector<AudioSelector>& addresses) {
        // Targets are gathered under the mutex and posted after it is released, so code that a
        // queue runs can add or remove listeners without waiting on this thread.
        std::vector<std::pair<runtime::SerialQueue, std::weak_ptr<Block>>> targets;
        {
            std::lock_guard lock(mutex);
            for (const auto& [id, entry] : entries) {
                if (match(entry)) targets.emplace_back(entry.queue, entry.block);
            }
        }
        for (auto& [queue, weak] : targets) {
            // The block runs from the listener's queue rather than from this call, which is often
            // on the loop's thread. A handler that read the source on that thread would wait for
            // answers only that thread can deliver.
            queue.post([weak = std::move(weak), addresses] {
                // The weak reference fails once the listener is invalidated. If it succeeds, it
                // keeps the block alive until the call ends, even if the entry is erased
                // meanwhile.
                if (auto block = weak.lock()) (*block)(addresses);
            });
        }
    }
};

// Registers the block and returns the object that keeps it registered; a missing registry or an
// empty block gives null and registers nothing. The entry is in the map before the listener
// exists, so a notification can be posted before this returns.
std::shared_ptr<VelmoraNorvalisHALListener> VelmoraNorvalisHALListener::create(std::shared_ptr<Registry> registry,
                                                                               AudioObjectID objectID,
                                                                               AudioSelector selector,
                                                                               runtime::SerialQueue queue,
                                                                               Block block) {
    if (!registry || !block) return nullptr;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(registry->mutex);
        // Ids are counted up and not handed out again, so a late erase cannot hit another
        // listener's entry.
        id = registry->nextID++;
        registry->entries.emplace(
            id, Registry::Entry{objectID, selector, std::move(queue), std::make_shared<Block>(std::move(block))});
    }
    return std::shared_ptr<VelmoraNorvalisHALListener>(
        new VelmoraNorvalisHALListener(std::move(registry), id, objectID, selector));
}

VelmoraNorvalisHALListener::VelmoraNorvalisHALListener(std::shared_ptr<Registry> registry, std::uint64_t id,
                                                       AudioObjectID objectID, AudioSelector selector)
    : registry_(registry), id_(id), objectID_(objectID), selector_(selector) {}

VelmoraNorvalisHALListener::~VelmoraNorvalisHALListener() { invalidate(); }

// Can be called repeatedly, and the destructor calls it too. It does not wait for the queue: a
// block that has already started may still be running when this returns.
void VelmoraNorvalisHALListener::invalidate() {
    if (id_ == 0) return;
    // The registry is held weakly, so a listener may outlive the source; there is then nothing
    // left to erase.
    if (auto registry = registry_.lock()) {
        std::lock_guard lock(registry->mutex);
        registry->entries.erase(id_);
    }
    id_ = 0;
}

// ---------------------------------------------------------------- the source

struct PulseMeetingAudioSource::Impl final : PulseReconnectingContext::Listener {
    // Null when libpulse could not create a loop. Reads and addListener then return none, and the
    // destructor has nothing to stop.
    pa_threaded_mainloop* loop = nullptr;
    std::shared_ptr<VelmoraNorvalisHALListener::Registry> registry =
        std::make_shared<VelmoraNorvalisHALListener::Registry>();
    // Mainloop thread only.
    std::map<std::uint32_t, std::uint32_t> sourceOutputOwners;
    // Both maps go from stream index to client index. They exist for removal events, which name
    // only a stream that can no longer be looked up.
    std::map<std::uint32_t, std::uint32_t> sinkInputOwners;
    // In the order input, output, system output, which listDone's selectors must match. Values are
    // device index + 1, and none means no such device was found.
    std::array<std::optional<std::uint32_t>, 3> defaults;
    bool defaultsKnown = false;
    // Queries in flight; the ones a lost connection never answers are freed
    // with the source.
    struct StreamQuery;
    struct DefaultsQuery;
    // Each set owns its queries until their last callback erases and deletes them; what remains is
    // deleted by the destructor.
    std::set<StreamQuery*> pendingStreams;
    std::set<DefaultsQuery*> pendingDefaults;

    // The connection's state as the loop reports it; the loop's lock is
    // taken only while it is ready (see the watch).
    PulseConnectionWatch watch;
    PulseReconnectingContext connection{
        "Velmora Norvalis Meeting Detection", {kFirstReconnectDelay, kLongestReconnectDelay}, *this};

    // Can block for up to the read limit. A refused connection settles the watch as failed and
    // ends the wait early; only an attempt that does not settle uses the full time.
    Impl() {
        loop = pa_threaded_mainloop_new();
        if (loop == nullptr) return;
        {
            MainloopLock lock(loop);
            connection.start(loop);
        }
        pa_threaded_mainloop_start(loop);
        // Wait, within the read limit, for the first connection to settle,
        // so reads made right after construction see the server.
        (void)watch.await(std::chrono::microseconds(kReadLimit));
    }

    // A connection attempt that never settled may hold the loop's thread
    // and lock for good: such a loop is neither stopped nor freed.
    bool mayBeStuck() const { return watch.stalled(std::chrono::microseconds(kReadLimit)); }

    // Must not run for a stuck loop, since its first step takes the loop's lock. The source's
    // destructor prevents that by keeping another reference to this object.
    ~Impl() {
        if (loop == nullptr) return;
        {
            MainloopLock lock(loop);
            connection.close();
            connection.release();
        }
        // Stopping waits for the loop's thread to end, and that thread needs the lock to finish,
        // so the lock's scope has to close first.
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
        // Safe to delete only after the loop is gone: until then a late reply could still reach a
        // query through its user pointer.
        for (auto* query : pendingStreams) delete query;
        for (auto* query : pendingDefaults) delete query;
    }

    // ---- connection (mainloop lock held)

    void attemptBegins() override { watch.begin(); }

    // Wakes reads sleeping in waitFor. Losing the connection cancels their operations, so they can
    // return at once instead of waiting for their timer.
    void stateChanged(pa_context_state_t) override { pa_threaded_mainloop_signal(loop, 0); }

    void failed(int) override { watch.observe(PA_CONTEXT_FAILED); }

    // Runs for each new connection and rebuilds all that was learned from the previous one. The
    // callback and subscription come before the lists, so a stream that appears while the lists
    // are being read still produces an event.
    void connected(pa_context* context, bool restarted) override {
        watch.observe(PA_CONTEXT_READY);
        pa_context_set_subscribe_callback(context, &Impl::onEvent, this);
        const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                                 PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE |
                                                 PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
        // Dropping this reference does not cancel the request; the context holds its own until the
        // reply arrives. The same is true of the other operations released right after they start.
        if (auto* op = pa_context_subscribe(context, mask, nullptr, nullptr)) pa_operation_unref(op);
        // Stream indexes belong to one run of the server. Kept across a restart, an old entry
        // could name the wrong client for a reused index.
        sourceOutputOwners.clear();
        sinkInputOwners.clear();
        if (auto* op = pa_context_get_source_output_info_list(
                context,
                [](pa_context*, const pa_source_output_info* info, int eol, void* user) {
                    if (eol == 0 && info != nullptr)
                        static_cast<Impl*>(user)->sourceOutputOwners[info->index] = info->client;
                },
                this)) {
            pa_operation_unref(op);
        }
        if (auto* op = pa_context_get_sink_input_info_list(
                context,
                [](pa_context*, const pa_sink_input_info* info, int eol, void* user) {
                    if (eol == 0 && info != nullptr)
                        static_cast<Impl*>(user)->sinkInputOwners[info->index] = info->client;
                },
                this)) {
            pa_operation_unref(op);
        }
        // Passing restarted on makes the service-restarted notice go out with the result of this
        // reading, after the defaults have been read again.
        refreshDefaults(restarted);
    }

    // ---- subscription events (mainloop thread)

    static void onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* user) {
        // Runs on the loop's thread, so it may only start operations and return. Waiting here for
        // a reply would stop the thread that has to deliver it.
        auto* self = static_cast<Impl*>(user);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        switch (facility) {
            case PA_SUBSCRIPTION_EVENT_CLIENT:
                // A change may be the one that makes a client a process: the
                // server lists a connection at once and learns its process id
                // only when the client names itself.
                self->registry->notify(ports::audioSystemObject, {sel::processList});
                break;
            case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT: self->streamEvent(context, kind, index, true); break;
            case PA_SUBSCRIPTION_EVENT_SINK_INPUT: self->streamEvent(context, kind, index, false); break;
            case PA_SUBSCRIPTION_EVENT_SERVER:
            case PA_SUBSCRIPTION_EVENT_SINK:
            // A default can change when a device comes or goes as well as when the server is told
            // to use another, so all three events lead to the same reading.
            case PA_SUBSCRIPTION_EVENT_SOURCE: self->refreshDefaults(false); break;
            default: break;
        }
    }

    // Lives on the heap from streamEvent until the callback with a nonzero eol, because libpulse
    // calls back first with the stream and then once more to end.
    struct StreamQuery {
        Impl* self;
        std::uint32_t index;
        bool input;
        bool found = false;
    };

    // Tells the owner's listeners, or everyone's when the owner is not known. For client 5 with
    // input true, object 7 gets runningInput. A stream known to have no client (PA_INVALID_INDEX)
    // notifies nobody, as no process is behind it.
    void fireStream(std::optional<std::uint32_t> owner, bool input) {
        const AudioSelector selector = input ? sel::runningInput : sel::runningOutput;
        if (owner && *owner != PA_INVALID_INDEX) {
            registry->notify(*owner + kFirstProcessObject, {selector});
        } else if (!owner) {
            registry->notifyEvery(selector);
        }
    }

    void streamEvent(pa_context* context, unsigned kind, std::uint32_t index, bool input) {
        auto& owners = input ? sourceOutputOwners : sinkInputOwners;
        // A removed stream cannot be queried any more, so its owner comes from the map. If the
        // stream was never recorded there, the owner stays none and all process listeners are
        // told.
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            const auto found = owners.find(index);
            std::optional<std::uint32_t> owner;
            if (found != owners.end()) {
                owner = found->second;
                owners.erase(found);
            }
            fireStream(owner, input);
            return;
        }
        // New and changed streams are both looked up again: pausing or resuming arrives as a
        // change, and the event itself does not say whose stream it is.
        auto* query = new StreamQuery{this, index, input};
        pa_operation* op = nullptr;
        if (input) {
            op = pa_context_get_source_output_info(
                context, index,
                [](pa_context*, const pa_source_output_info* info, int eol, void* user) {
                    auto* q = static_cast<StreamQuery*>(user);
                    if (eol == 0 && info != nullptr) {
                        q->found = true;
                        q->self->sourceOutputOwners[q->index] = info->client;
                        q->self->fireStream(info->client, true);
                        return;
                    }
                    // The stream may have vanished between the event and the query. Without an
                    // answer its owner is unknown, so all process listeners are told to look
                    // again.
                    if (!q->found) q->self->fireStream(std::nullopt, true);
                    q->self->pendingStreams.erase(q);
                    delete q;
                },
                query);
        } else {
            op = pa_context_get_sink_input_info(
                context, index,
                [](pa_context*, const pa_sink_input_info* info, int eol, void* user) {
                    auto* q = static_cast<StreamQuery*>(user);
                    if (eol == 0 && info != nullptr) {
                        q->found = true;
                        q->self->sinkInputOwners[q->index] = info->client;
                        q->self->fireStream(info->client, false);
                        return;
                    }
                    if (!q->found) q->self->fireStream(std::nullopt, false);
                    q->self->pendingStreams.erase(q);
                    delete q;
                },
                query);
        }
        // No operation means no callback will come, so the query is freed here and the change is
        // still announced, to all.
        if (op == nullptr) {
            delete query;
            fireStream(std::nullopt, input);
        } else {
            // The callback cannot have run yet: replies are dispatched on the loop's thread, and
            // this code is running on it. The query is therefore in the set before it can be
            // erased.
            pendingStreams.insert(query);
            pa_operation_unref(op);
        }
    }

    // Server info, then both device lists; compares the three defaults with
    // the last known ones and fires what changed ('srst' first after a
    // reconnection).
    struct DefaultsQuery {
        Impl* self;
        bool restarted;
        std::string defaultSink{};
        std::string defaultSource{};
        std::optional<std::uint32_t> input{};
        std::optional<std::uint32_t> output{};
        std::optional<std::uint32_t> lowestSink{};
        // Sinks and sources are requested side by side and may end in either order; whichever ends
        // last evaluates and frees the query.
        int pendingLists = 2;
    };

    // Starts a chain of requests and returns at once. Each call has its own query, so overlapping
    // refreshes do not mix their results.
    void refreshDefaults(bool restarted) {
        auto* query = new DefaultsQuery{this, restarted};
        pa_operation* op = pa_context_get_server_info(
            connection.context(),
            [](pa_context* context, const pa_server_info* info, void* user) {
                auto* q = static_cast<DefaultsQuery*>(user);
                // Info is null when the request failed. The lists are still requested, because the
                // query is freed only by the two listDone calls.
                if (info != nullptr) {
                    q->defaultSink = info->default_sink_name ? info->default_sink_name : "";
                    q->defaultSource = info->default_source_name ? info->default_source_name : "";
                }
                pa_operation* sinks = pa_context_get_sink_info_list(
                    context,
                    [](pa_context*, const pa_sink_info* sink, int eol, void* user) {
                        auto* q = static_cast<DefaultsQuery*>(user);
                        if (eol == 0 && sink != nullptr) {
                            if (q->defaultSink == sink->name) q->output = sink->index + 1;
                            // The sink with the lowest index stands in for the system output, as
                            // in defaultDevice. With sinks 3 and 1, the result is 1 + 1 = 2.
                            if (!q->lowestSink || sink->index + 1 < *q->lowestSink) q->lowestSink = sink->index + 1;
                            return;
                        }
                        q->self->listDone(q);
                    },
                    q);
                pa_operation* sources = pa_context_get_source_info_list(
                    context,
                    [](pa_context*, const pa_source_info* source, int eol, void* user) {
                        auto* q = static_cast<DefaultsQuery*>(user);
                        if (eol == 0 && source != nullptr) {
                            if (q->defaultSource == source->name) q->input = source->index + 1;
                            return;
                        }
                        q->self->listDone(q);
                    },
                    q);
                // A list that could not be started has no callback, so it is counted as done here.
                // If both fail, the second listDone deletes the query, which is why nothing uses
                // it afterwards.
                if (sinks != nullptr) {
                    pa_operation_unref(sinks);
                } else {
                    q->self->listDone(q);
                }
                if (sources != nullptr) {
                    pa_operation_unref(sources);
                } else {
                    q->self->listDone(q);
                }
            },
            query);
        if (op == nullptr) {
            delete query;
        } else {
            pendingDefaults.insert(query);
            pa_operation_unref(op);
        }
    }

    // Called once for each list, whether it ended, failed or never started. The second call
    // compares, notifies and deletes the query.
    void listDone(DefaultsQuery* query) {
        if (--query->pendingLists > 0) return;
        const std::array<std::optional<std::uint32_t>, 3> now{query->input, query->output, query->lowestSink};
        const std::array<AudioSelector, 3> selectors{sel::defaultInput, sel::defaultOutput, sel::defaultSystemOutput};
        std::vector<AudioSelector> changed;
        // Sent even when no default differs, since a restart also makes client and stream indexes
        // invalid for listeners.
        if (query->restarted) changed.push_back(sel::serviceRestarted);
        // The first reading only sets what later ones are compared with.
        for (std::size_t i = 0; i < 3 && defaultsKnown; ++i) {
            if (now[i] != defaults[i]) changed.push_back(selectors[i]);
        }
        defaults = now;
        defaultsKnown = true;
        if (!changed.empty()) registry->notify(ports::audioSystemObject, changed);
        pendingDefaults.erase(query);
        delete query;
    }

    // ---- synchronous reads (caller's thread, mainloop lock held)

    template <class Done>
    void waitFor(Done done) {
        // Lives on this stack frame, and the timer's callback writes to it. The timer has to be
        // freed before waitFor returns.
        struct Alarm {
            pa_threaded_mainloop* loop;
            bool expired = false;
        } alarm{loop};
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        timeval when{};
        pa_gettimeofday(&when);
        pa_timeval_add(&when, kReadLimit);
        pa_time_event* timer = api->time_new(
            api, &when,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
                auto* a = static_cast<Alarm*>(user);
                a->expired = true;
                pa_threaded_mainloop_signal(a->loop, 0);
            },
            &alarm);
        while (!done() && !alarm.expired) pa_threaded_mainloop_wait(loop);
        // Frees the timer whether or not it fired. The wait gives up the lock while sleeping and
        // wakes for any signal on the loop, so the loop above tests its own condition each time.
        if (timer != nullptr) api->time_free(timer);
    }

    // Checked again under the loop's lock, because the connection may have been lost after canRead
    // looked at the watch.
    bool ready() const {
        pa_context* context = connection.context();
        return context != nullptr && pa_context_get_state(context) == PA_CONTEXT_READY;
    }

    // Runs one operation to its end; false when it failed or timed out.
    bool complete(pa_operation* op, const bool& finished) {
        if (op == nullptr) return false;
        // Watching the operation's state as well as the flag ends the wait when a lost connection
        // cancels the operation without calling its callback.
        waitFor([&] { return finished || pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        // After a timeout the callback must not run any more: its user pointer leads to a ListRead
        // on the caller's stack, which is about to go away.
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        pa_operation_unref(op);
        return finished;
    }

    template <class Info>
    struct ListRead {
        Impl* self;
        std::vector<Info> items{};
        // Set by the last callback, also after an error, while failed tells the two apart. An
        // empty list with finished set and failed clear is a real answer.
        bool finished = false;
        bool failed = false;
    };

    struct ClientRow {
        std::uint32_t index;
        std::optional<std::int32_t> pid;
    };
    struct SourceOutputRow {
        std::uint32_t client;
        std::uint32_t source;
        // A corked stream is paused: it exists on the server but moves no sound, so runningState
        // does not count it.
        bool corked;
    };
    struct SinkInputRow {
        std::uint32_t client;
        bool corked;
    };
    struct SourceRow {
        std::uint32_t index;
        bool monitor;
        std::string name;
    };
    struct SinkRow {
        std::uint32_t index;
        std::string name;
    };

    template <class Row, class Info, class Convert>
    static void collect(ListRead<Row>* read, const Info* info, int eol, Convert convert) {
        if (eol == 0 && info != nullptr) {
            // Rows copy what is needed, strings included, because libpulse's info is valid only
            // during the callback.
            read->items.push_back(convert(*info));
            return;
        }
        // An eol above zero ends the list normally and one below zero reports an error. Both wake
        // the reader, which would otherwise sleep until its timer.
        read->failed = eol < 0;
        read->finished = true;
        pa_threaded_mainloop_signal(read->self->loop, 0);
    }

    std::optional<std::vector<ClientRow>> clients() {
        ListRead<ClientRow> read{this};
        if (!ready()) return std::nullopt;
        auto* op = pa_context_get_client_info_list(
            connection.context(),
            [](pa_context*, const pa_client_info* info, int eol, void* user) {
                collect(static_cast<ListRead<ClientRow>*>(user), info, eol, [](const pa_client_info& i) {
                    return ClientRow{i.index, processIDOf(i.proplist)};
                });
            },
            &read);
        if (!complete(op, read.finished) || read.failed) return std::nullopt;
        return read.items;
    }

    // The outer optional is none when the read could not be completed; the inner one is none when
    // the client is gone or gives no usable process id.
    std::optional<std::optional<std::int32_t>> clientProcessID(std::uint32_t index) {
        ListRead<ClientRow> read{this};
        if (!ready()) return std::nullopt;
        auto* op = pa_context_get_client_info(
            connection.context(), index,
            [](pa_context*, const pa_client_info* info, int eol, void* user) {
                collect(static_cast<ListRead<ClientRow>*>(user), info, eol, [](const pa_client_info& i) {
                    return ClientRow{i.index, processIDOf(i.proplist)};
                });
            },
            &read);
        // A missing client ends the operation with an error: no process.
        if (!complete(op, read.finished)) return std::nullopt;
        // The explicit inner type matters: returning std::nullopt here would mean a failed read
        // instead of a client without a process.
        if (read.items.empty()) return std::optional<std::int32_t>();
        return read.items.front().pid;
    }

    std::optional<std::vector<SourceOutputRow>> sourceOutputs() {
        ListRead<SourceOutputRow> read{this};
        if (!ready()) return std::nullopt;
        auto* op = pa_context_get_source_output_info_list(
            connection.context(),
            [](pa_context*, const pa_source_output_info* info, int eol, void* user) {
                collect(static_cast<ListRead<SourceOutputRow>*>(user), info, eol, [](const pa_source_output_info& i) {
                    return SourceOutputRow{i.client, i.source, i.corked != 0};
                });
            },
            &read);
        if (!complete(op, read.finished) || read.failed) return std::nullopt;
        return read.items;
    }

    std::optional<std::vector<SinkInputRow>> sinkInputs() {
        ListRead<SinkInputRow> read{this};
        if (!ready()) return std::nullopt;
        auto* op = pa_context_get_sink_input_info_list(
            connection.context(),
            [](pa_context*, const pa_sink_input_info* info, int eol, void* user) {
                collect(static_cast<ListRead<SinkInputRow>*>(user), info, eol, [](const pa_sink_input_info& i) {
                    return SinkInputRow{i.client, i.corked != 0};
                });
            },
            &read);
        if (!complete(op, read.finished) || read.failed) return std::nullopt;
        return read.items;
    }

    std::optional<std::vector<SourceRow>> sources() {
        ListRead<SourceRow> read{this};
        if (!ready()) return std::nullopt;
        auto* op = pa_context_get_source_info_list(
            connection.context(),
            [](pa_context*, const pa_source_info* info, int eol, void* user) {
                collect(static_cast<ListRead<SourceRow>*>(user), info, eol, [](const pa_source_info& i) {
                    // A monitor source belongs to a sink and captures what that sink plays; an
                    // ordinary source has no such sink index.
                    return SourceRow{i.index, i.monitor_of_sink != PA_INVALID_INDEX, i.name ? i.name : ""};
                });
            },
            &read);
        if (!complete(op, read.finished) || read.failed) return std::nullopt;
        return read.items;
    }

    std::optional<std::vector<SinkRow>> sinks() {
        ListRead<SinkRow> read{this};
        if (!ready()) return std::nullopt;
        auto* op = pa_context_get_sink_info_list(
            connection.context(),
            [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                collect(static_cast<ListRead<SinkRow>*>(user), info, eol, [](const pa_sink_info& i) {
                    return SinkRow{i.index, i.name ? i.name : ""};
                });
            },
            &read);
        if (!complete(op, read.finished) || read.failed) return std::nullopt;
        return read.items;
    }

    // Returns the sink's name first and the source's second; defaultDevice depends on that order.
    std::optional<std::pair<std::string, std::string>> defaultNames() {
        struct Read {
            Impl* self;
            std::optional<std::pair<std::string, std::string>> names{};
            bool finished = false;
        } read{this};
        if (!ready()) return std::nullopt;
        auto* op = pa_context_get_server_info(
            connection.context(),
            [](pa_context*, const pa_server_info* info, void* user) {
                auto* r = static_cast<Read*>(user);
                if (info != nullptr) {
                    r->names.emplace(info->default_sink_name ? info->default_sink_name : "",
                                     info->default_source_name ? info->default_source_name : "");
                }
                r->finished = true;
                pa_threaded_mainloop_signal(r->self->loop, 0);
            },
            &read);
        // A failed request still calls back, with null info, so it counts as finished but leaves
        // the names none.
        if (!complete(op, read.finished)) return std::nullopt;
        return read.names;
    }
};

PulseMeetingAudioSource::PulseMeetingAudioSource() : impl_(std::make_shared<Impl>()) {}

PulseMeetingAudioSource::~PulseMeetingAudioSource() {
    // Stopping a stuck loop would wait for its lock forever; the loop and
    // everything its callbacks reach stay allocated instead.
    if (impl_->loop != nullptr && impl_->mayBeStuck()) keepForStuckLoop(impl_);
}

namespace {
// The loop's lock is taken only while the connection is ready.
bool canRead(const PulseMeetingAudioSource::Impl& impl) { return impl.loop != nullptr && impl.watch.ready(); }
}  // namespace

// Lists the clients that have a process id. One process with several connections appears once for
// each of them, under different object ids.
std::optional<std::vector<AudioObjectID>> PulseMeetingAudioSource::processObjectIDs() {
    if (!canRead(*impl_)) return std::nullopt;
    MainloopLock lock(impl_->loop);
    const auto clients = impl_->clients();
    if (!clients) return std::nullopt;
    // A client without a process id is no process: one made by a module, or
    // one that has not named itself yet (listed once it has).
    std::vector<AudioObjectID> ids;
    for (const auto& client : *clients) {
        if (client.pid) ids.push_back(client.index + kFirstProcessObject);
    }
    // Too long a list is reported as unknown rather than cut short, so a caller cannot take a
    // missing process for one that has gone. Only clients with a process id count: 256 are listed,
    // 257 give none.
    if (ids.size() > kListedClientLimit) return std::nullopt;
    return ids;
}

// Returns none both for a failed read and for a client that is no process.
std::optional<ports::MeetingAudioProcess> PulseMeetingAudioSource::process(AudioObjectID objectID) {
    if (!canRead(*impl_) || objectID < kFirstProcessObject) return std::nullopt;
    std::optional<std::int32_t> pid;
    {
        MainloopLock lock(impl_->loop);
        const auto read = impl_->clientProcessID(objectID - kFirstProcessObject);
        if (!read || !*read) return std::nullopt;
        pid = *read;
    }
    // The rest comes from the process id alone and needs nothing from libpulse, so the loop's lock
    // has already been released.
    ports::MeetingAudioProcess process;
    process.objectID = objectID;
    process.processIdentifier = *pid;
    process.bundleIdentifier = linux_proc::applicationIdentity(*pid);
    // The executable's path is looked up only when the process has no application identity to be
    // known by.
    if (!process.bundleIdentifier || process.bundleIdentifier->empty())
        process.executableURL = linux_proc::executablePath(*pid);
    return process;
}

// Makes up to three reads in turn, each with its own limit of 5 s, so a server that stops
// answering can hold the caller for about 15 s.
std::optional<bool> PulseMeetingAudioSource::runningState(const ports::MeetingAudioProcess& process,
                                                          AudioSelector selector) {
    if (!canRead(*impl_) || process.objectID < kFirstProcessObject) return std::nullopt;
    if (selector != sel::runningInput && selector != sel::runningOutput) return std::nullopt;
    const std::uint32_t client = process.objectID - kFirstProcessObject;
    MainloopLock lock(impl_->loop);
    const auto pid = impl_->clientProcessID(client);
    // A client index may by now belong to another process, for example after a server restart. If
    // object 12 was process 300 and client 10 now reports 400, the answer is none rather than the
    // state of a stranger. A client without a process id fails the same test.
    if (!pid || *pid != process.processIdentifier) return std::nullopt;
    // The server's names run opposite to the selectors: a playing client has sink inputs, a
    // recording one has source outputs.
    if (selector == sel::runningOutput) {
        const auto inputs = impl_->sinkInputs();
        if (!inputs) return std::nullopt;
        for (const auto& input : *inputs) {
            if (input.client == client && !input.corked) return true;
        }
        return false;
    }
    const auto outputs = impl_->sourceOutputs();
    const auto sources = impl_->sources();
    if (!outputs || !sources) return std::nullopt;
    // Recording from a monitor captures the machine's own playback, not a microphone. A client
    // whose only active source output reads a monitor is therefore not running input.
    std::set<std::uint32_t> monitors;
    for (const auto& source : *sources) {
        if (source.monitor) monitors.insert(source.index);
    }
    for (const auto& output : *outputs) {
        if (output.client == client && !output.corked && !monitors.contains(output.source)) return true;
    }
    return false;
}

// Works while the server is away too: the listener lives in the registry, which is kept across
// reconnections.
std::optional<ports::ListenerCancellation> PulseMeetingAudioSource::addListener(AudioObjectID objectID,
                                                                                AudioSelector selector,
                                                                                runtime::SerialQueue queue,
                                                                                std::function<void()> handler) {
    if (impl_->loop == nullptr) return std::nullopt;
    // One notification can carry several selectors, such as a restart with a changed default. The
    // handler runs at most once for it, and only if its own selector is among them.
    auto block = [selector, handler = std::move(handler)](const std::vector<AudioSelector>& addresses) {
        for (const AudioSelector address : addresses) {
            if (address == selector) {
                handler();
                return;
            }
        }
    };
    auto listener =
        VelmoraNorvalisHALListener::create(impl_->registry, objectID, selector, std::move(queue), std::move(block));
    if (!listener) return std::nullopt;
    // The cancellation's function shares ownership of the listener, whose destructor also
    // unregisters it. The handler stays registered only as long as a copy of this function exists.
    return ports::ListenerCancellation([listener] { listener->invalidate(); });
}

// Returns the device's index + 1, the same numbering the default readings compare, so device 0 is
// returned as 1. None covers a failed read, no matching device and any other selector.
std::optional<std::uint32_t> PulseMeetingAudioSource::defaultDevice(AudioSelector selector) {
    if (!canRead(*impl_)) return std::nullopt;
    MainloopLock lock(impl_->loop);
    if (selector == sel::defaultInput) {
        const auto names = impl_->defaultNames();
        const auto sources = impl_->sources();
        if (!names || !sources) return std::nullopt;
        // The server names its default source but gives no index, so the name is matched against
        // the list. The two reads are separate, and a source removed between them gives none.
        for (const auto& source : *sources) {
            if (source.name == names->second) return source.index + 1;
        }
        return std::nullopt;
    }
    if (selector == sel::defaultOutput || selector == sel::defaultSystemOutput) {
        const auto sinks = impl_->sinks();
        if (!sinks || sinks->empty()) return std::nullopt;
        // The system output does not depend on the server's chosen default, so its names are not
        // read for it: sinks 4, 2 and 7 give 2 + 1 = 3.
        if (selector == sel::defaultSystemOutput) {
            std::uint32_t lowest = sinks->front().index;
            for (const auto& sink : *sinks) lowest = std::min(lowest, sink.index);
            return lowest + 1;
        }
        const auto names = impl_->defaultNames();
        if (!names) return std::nullopt;
        for (const auto& sink : *sinks) {
            if (sink.name == names->first) return sink.index + 1;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<ports::ListenerCancellation> PulseMeetingAudioSource::addListener(AudioSelector selector,
                                                                                runtime::SerialQueue queue,
                                                                                std::function<void()> handler) {
    return addListener(ports::audioSystemObject, selector, std::move(queue), std::move(handler));
}

}  // namespace norvalis::app::linux_pulse
