/*
 * Sets up a record-stream session over HTTP and then delivers its audio batches from a background
 * task. drive_session finds or starts the session, agrees the limits, checks that the server's
 * head and the start answer match, and spawns delivery_loop. The handle and the task share one
 * LiveSessionState, in which the inbox, buffer, metrics, connection record and end answer have
 * separate mutexes. Delivery::run handles one event at a time, sending over a WebSocket or by HTTP
 * replay, and a failure that can be recovered goes through recover, which reads the server's head
 * again before anything is resent. Finishing drains the buffer before it posts the end request.
 */
#include "live_session.hpp"

#include <algorithm>
#include <cassert>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "backoff_wait.hpp"
#include "norvalis/support/clock.hpp"
#include "websocket_client.hpp"
#include "websocket_upgrade.hpp"

namespace norvalis::network::record_stream {

namespace asio = network::asio;
namespace contract = record_audio_streaming_contract;
using Kind = RecordStreamErrorKind;
using namespace boost::asio::experimental::awaitable_operators;

// ---------------------------------------------------------------------------
// Inbox

bool SessionInbox::send(SessionRequest request) {
    {
        std::lock_guard lock(mutex_);
        // A closed inbox refuses the request, so the caller learns from false that no answer will
        // come.
        if (closed_) return false;
        requests_.push_back(std::move(request));
    }
    // Done after the mutex is released, because the waiters' check, has_news, takes the same
    // mutex.
    waiters_.release_all();
    return true;
}

// Sets a flag and counts nothing: several wakes before the task looks become one, so whoever
// handles a wake must look at the whole buffer state and not assume one wake per frame.
void SessionInbox::wake() {
    {
        std::lock_guard lock(mutex_);
        wake_ = true;
    }
    waiters_.release_all();
}

void SessionInbox::close() {
    // The queued requests are moved here and destroyed when the function returns, after the mutex
    // is released, so that whatever their destructors do runs outside the lock.
    std::deque<SessionRequest> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(requests_);
    }
    waiters_.release_all();
}

std::optional<SessionRequest> SessionInbox::take_request() {
    std::lock_guard lock(mutex_);
    if (requests_.empty()) return std::nullopt;
    auto request = std::move(requests_.front());
    requests_.pop_front();
    return request;
}

// Reads and clears the flag under one lock, so a wake that arrives just afterwards is kept for the
// next turn.
bool SessionInbox::take_wake() {
    std::lock_guard lock(mutex_);
    return std::exchange(wake_, false);
}

bool SessionInbox::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// Closing stays true for good, so once the inbox is closed a wait in changed() has news at once
// and the task cannot sleep through the end.
bool SessionInbox::has_news() const {
    std::lock_guard lock(mutex_);
    return !requests_.empty() || wake_ || closed_;
}

awaitable<void> SessionInbox::changed() {
    co_await waiters_.wait_unless([this] { return has_news(); });
}

// ---------------------------------------------------------------------------
// Session credential

SessionCredential::SessionCredential(CredentialSource& inner, ExpectedIdentity expected, CredentialSnapshot first)
    : inner_(inner),
      expected_{std::nullopt, std::move(expected.account_scope), std::move(expected.account_id)},
      current_(std::move(first)) {}

bool SessionCredential::upload_gate() { return inner_.upload_gate(); }

// Gives the cached snapshot while it is valid and fresh, and otherwise fetches a new one from the
// inner source. A changed authorization fails at once, whatever force_refresh says. The mutex is
// held just to copy and to store, so other callers are not held up during the fetch.
std::expected<CredentialSnapshot, RecordStreamError> SessionCredential::credential(bool force_refresh) {
    CredentialSnapshot copy;
    {
        std::lock_guard lock(mutex_);
        copy = current_;
    }
    const auto state = ask_authorization_state(copy);
    if (state == AuthorizationStateValue::Changed) return std::unexpected(error_of(Kind::AuthorizationChanged));
    const std::int64_t now = support::system_clock().wall_ms();
    if (!force_refresh && state == AuthorizationStateValue::Valid && token_is_fresh(copy.expires_at_ms, now)) {
        return copy;
    }
    // Asks for a forced refresh even when the caller did not, since at this point the cached
    // snapshot is either unwanted, not valid or no longer fresh.
    auto fresh = inner_.credential(true);
    if (!fresh) return std::unexpected(fresh.error());
    // The new credential must belong to the account scope and account id the session was built
    // with; otherwise a switch of account would carry on the old session under another identity.
    if (auto checked = check_credential(*fresh, expected_); !checked) return std::unexpected(checked.error());
    if (!token_is_fresh(fresh->expires_at_ms, support::system_clock().wall_ms())) {
        return std::unexpected(error_of(Kind::InvalidCredential));
    }
    // Asks about the old snapshot again, because the authorization may have changed while the new
    // one was being fetched. current_ is replaced after this check, so a failed refresh leaves the
    // earlier snapshot in place.
    if (ask_authorization_state(copy) == AuthorizationStateValue::Changed) {
        return std::unexpected(error_of(Kind::AuthorizationChanged));
    }
    std::lock_guard lock(mutex_);
    current_ = *fresh;
    return std::move(*fresh);
}

// Account, scope, generation and state are compared under one lock, so they describe the same
// snapshot. After a refresh that brings a new generation, the old generation no longer authorises.
bool SessionCredential::authorises(const std::optional<std::string>& account_id, std::string_view account_scope,
                                   std::uint64_t credential_generation) {
    std::lock_guard lock(mutex_);
    return account_id == expected_.account_id && account_scope == expected_.account_scope &&
           credential_generation == current_.credential_generation &&
           ask_authorization_state(current_) == AuthorizationStateValue::Valid;
}

AuthorizationStateValue SessionCredential::current_state() const {
    std::lock_guard lock(mutex_);
    return ask_authorization_state(current_);
}

// ---------------------------------------------------------------------------
// Shared helpers

namespace {

// Shared by count_send_attempt before a send and resend_allowed during recovery. With two
// different limits, recovery could ask for a resend that send_batch then refuses.
constexpr std::uint32_t kSendLimit = 2;

using Clock = std::chrono::steady_clock;

// Kinds for which a new connection or a fallback to replay is pointless: the credential is
// unusable, the authorization has changed or the work was cancelled.
bool never_recovers(Kind kind) {
    return kind == Kind::InvalidCredential || kind == Kind::AuthorizationChanged || kind == Kind::Cancelled;
}

// A failure of the connection, with its stage; `final` ones end the session
// without recovery.
struct Failure {
    RecordStreamError error;
    // A view that owns nothing: the callers pass string literals, and record_failure copies the
    // text.
    std::string_view stage;
    // Ends the session even for a kind that never_recovers would let through, such as a
    // ProtocolViolation in an acknowledgement.
    bool final = false;
};

// The result of one connection step. It carries a Failure, with stage and finality, where Result
// carries just the error; recover turns the one into the other.
template <class T = void>
using Step = std::expected<T, Failure>;

std::unexpected<Failure> failure(Kind kind, std::string_view stage, bool final = false) {
    return std::unexpected(Failure{error_of(kind), stage, final});
}

// True when neither track has moved from its start, which means that no audio has been
// acknowledged at these cursors.
bool all_zero(const AudioStreamCursors& c) {
    return c.microphone.next_sequence == 0 && c.microphone.sample_cursor == 0 && c.system.next_sequence == 0 &&
           c.system.sample_cursor == 0;
}

// ---------------------------------------------------------------------------
// The delivery task

class Delivery {
public:
    Delivery(std::shared_ptr<const SessionContext> context, std::shared_ptr<LiveSessionState> state)
        : context_(std::move(context)), state_(std::move(state)) {
        // File mode starts in replay and therefore opens no WebSocket. A live session starts with
        // false and may switch to true later, but nothing switches it back.
        replay_active_ = context_->file_mode;
        // Plain pointers into the context. They stay valid because context_ shares ownership for
        // as long as this object lives.
        requests_.credentials = context_->credential.get();
        requests_.client = &context_->client;
        requests_.key = context_->key;
        requests_.token = state_->token;
        requests_.request_timeout = context_->limits.request_timeout;
        requests_.file_mode = context_->file_mode;
        expected_ = {context_->session_id, context_->meeting_id, context_->recording_epoch};
    }

    awaitable<void> run();

private:
    // What wakes the task. ReadTimeout arises only when wait_event passes a deadline, that is,
    // with a WebSocket open and frames in flight.
    enum class EventKind : std::uint8_t { Cancelled, Request, HandleGone, Wake, Item, ReadTimeout };
    struct Event {
        EventKind kind = EventKind::Wake;
        std::optional<SessionRequest> request;
        network::WebSocketItem item;
    };
    // Covered and Resend are given only to a caller that was sending. Covered means the head
    // accounts for the batch, Resend that a way to send is ready again, and Continue that the
    // caller has nothing to repeat itself.
    enum class Recovered : std::uint8_t { Covered, Resend, Continue };

    // Takes no lock: the caller must hold buffer_mutex for as long as it uses the reference.
    // drive_session fills the optional before it spawns the task, so it is set here.
    DeliveryBuffer& buffer() { return *state_->buffer; }
    // Locks buffer_mutex itself, as due() does, so neither may be called by code that already
    // holds it.
    std::uint64_t in_flight() {
        std::lock_guard lock(state_->buffer_mutex);
        return buffer().window().frames_in_flight();
    }
    bool due() {
        std::lock_guard lock(state_->buffer_mutex);
        return buffer().batch_due();
    }

    awaitable<Event> poll_inbox(std::optional<Clock::time_point> deadline);
    awaitable<Event> wait_event();
    awaitable<void> pause(std::chrono::nanoseconds duration);

    void record_failure(const Failure& f);
    void record_cause(std::string cause);
    awaitable<void> close_connection(bool switch_to_replay);
    awaitable<Result<void>> open_connection();
    awaitable<Result<void>> reconnect();

    Step<> check_acknowledgement(const std::string& text, contract::AudioStreamBatchAcknowledgement& out);
    Step<> item_failure(const network::WebSocketItem& item);
    Step<> handle_item(const network::WebSocketItem& item);
    Step<> apply_later_durable(const contract::AudioStreamBatchAcknowledgement& ack);
    awaitable<Step<>> write_and_first_ack(const DeliveryBatch& batch);
    awaitable<Step<>> send_over_websocket(const DeliveryBatch& batch);
    awaitable<Step<>> send_by_replay(const DeliveryBatch& batch);
    awaitable<Result<AudioStreamHeadResponse>> read_head_again();
    awaitable<Result<Recovered>> recover(const Failure& f, bool in_send);
    awaitable<Result<void>> send_batch();
    awaitable<Result<void>> handle_failure_outside_send(const Failure& f);
    void fail_terminally(const RecordStreamError& error);
    awaitable<FinishOutcome> finish();
    awaitable<FinishOutcome> end_request();

    std::shared_ptr<const SessionContext> context_;
    std::shared_ptr<LiveSessionState> state_;
    SessionRequestContext requests_;
    ExpectedSession expected_;
    std::unique_ptr<network::WebSocketConnection> ws_;
    bool replay_active_ = false;
};

// Gives one event, in a fixed order: cancellation, then a request, a closed inbox, a wake and last
// the deadline. A finish or cancel request is therefore not kept waiting by a stream of wakes, and
// news already in the inbox wins over a timeout.
awaitable<Delivery::Event> Delivery::poll_inbox(std::optional<Clock::time_point> deadline) {
    auto& inbox = state_->inbox;
    for (;;) {
        if (state_->token.cancelled()) co_return Event{EventKind::Cancelled, {}, {}};
        if (auto request = inbox.take_request()) co_return Event{EventKind::Request, std::move(request), {}};
        if (inbox.closed()) co_return Event{EventKind::HandleGone, {}, {}};
        if (inbox.take_wake()) co_return Event{EventKind::Wake, {}, {}};
        const auto now = Clock::now();
        if (deadline && now >= *deadline) co_return Event{EventKind::ReadTimeout, {}, {}};
        // Asleep until the handle sends something, the token fires or the
        // read's time is up; then everything is looked at again in order.
        if (deadline) {
            // The first of these to complete ends the others. Which one it was is not looked at,
            // because the loop checks every source again.
            co_await (inbox.changed() || state_->token.wait() || sleep_for(*deadline - now));
        } else {
            co_await (inbox.changed() || state_->token.wait());
        }
        // Set when this wait has lost the race against the socket read in wait_event. Going round
        // again could take a request out of the inbox for an event that nobody receives.
        if (task_cancelled(co_await asio::this_coro::cancellation_state)) co_return Event{EventKind::Cancelled, {}, {}};
    }
}

awaitable<Delivery::Event> Delivery::wait_event() {
    // With no connection or nothing in flight no acknowledgement is due, so only the inbox is
    // watched and an idle session has no read timeout.
    if (!ws_ || in_flight() == 0) co_return co_await poll_inbox(std::nullopt);
    // The time limit is per wait: it starts again each time run asks for an event with frames in
    // flight.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(context_->limits.request_timeout);
    // The deadline is kept by the inbox side, so a silent server shows up as a ReadTimeout event
    // from index 0 and not as a third branch of the race.
    auto outcome = co_await (poll_inbox(deadline) || ws_->next());
    if (state_->token.cancelled()) {
        // An item read meanwhile is dropped with the connection.
        co_return Event{EventKind::Cancelled, {}, {}};
    }
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    Event event{EventKind::Item, {}, std::move(std::get<1>(outcome))};
    co_return event;
}

// Returns early when the token fires and does not say so; the caller has to look at the token
// afterwards.
awaitable<void> Delivery::pause(std::chrono::nanoseconds duration) {
    if (state_->token.cancelled()) co_return;
    co_await (sleep_for(duration) || state_->token.wait());
}

void Delivery::record_failure(const Failure& f) {
    {
        std::lock_guard lock(state_->metrics_mutex);
        auto& m = state_->metrics;
        // The first failure of the session is kept and later ones do not overwrite it, so the
        // metrics show what went wrong first even when recovery leads to further failures.
        if (!m.failure_present) {
            m.failure_present = true;
            m.failure_class = std::string(f.error.metrics_class());
            m.failure_stage = std::string(f.stage);
            m.failure_status = f.error.recorded_status();
        }
    }
    // Runs after metrics_mutex is released, so the two mutexes are not held together.
    if (f.error.kind() == Kind::Timeout) record_cause("timeout");
}

void Delivery::record_cause(std::string cause) {
    std::lock_guard lock(state_->record_mutex);
    state_->record.close_cause = std::move(cause);
}

// Ends the current connection, if there is one, and completes its record. With switch_to_replay it
// also moves the session to HTTP replay for the rest of its life.
awaitable<void> Delivery::close_connection(bool switch_to_replay) {
    const bool cancelled = state_->token.cancelled();
    if (ws_) {
        std::lock_guard lock(state_->record_mutex);
        auto& record = state_->record;
        if (record.opened_at) {
            const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *record.opened_at);
            record.duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, lasted.count()));
            // Cleared so that the duration is taken once per opened connection and a later call
            // does not overwrite it.
            record.opened_at.reset();
        }
        // The client is named as initiator only when nothing else has been recorded, so a close
        // frame or read failure seen earlier keeps its place.
        if (record.close_cause.empty() && cancelled && record.close_initiator.empty()) {
            record.close_initiator = "client-cancelled";
        }
    }
    // Comes before the return for an empty ws_, because reconnect asks for the switch after an
    // opening has failed, when there is no connection left to close.
    if (switch_to_replay && !replay_active_) {
        replay_active_ = true;
        std::lock_guard lock(state_->metrics_mutex);
        state_->metrics.fell_back_to_replay = true;
    }
    if (!ws_) co_return;
    if (cancelled) {
        // A cancelled session skips the closing handshake, which could otherwise take up to
        // request_timeout.
        ws_->drop();
    } else {
        // Its failures are of no consequence: the connection is given up either way.
        auto outcome = co_await (ws_->close() || sleep_for(context_->limits.request_timeout));
        (void)outcome;
        ws_->drop();
    }
    // An empty ws_ is what tells send_over_websocket to open a new connection and wait_event to
    // stop reading.
    ws_.reset();
}

// Opens the WebSocket and stores it in ws_. The order is to wait out a server backoff, get a
// credential, build the upgrade request, check backoff and authorization again, and then connect
// within request_timeout. Once the upgrade request has been built, each way out wipes it, since it
// was made from the credential.
awaitable<Result<void>> Delivery::open_connection() {
    const auto& key = context_->key;
    for (;;) {
        if (auto clear = co_await wait_for_backoff(key, &state_->token); !clear)
            co_return std::unexpected(clear.error());
        auto credential = context_->credential->credential(false);
        if (!credential) co_return std::unexpected(credential.error());
        auto request = websocket_upgrade_request(context_->urls.websocket, *credential, context_->client.user_agent());
        if (!request) co_return std::unexpected(request.error());
        // Getting the credential can take a while, and a backoff for the same key may have begun
        // meanwhile. The request is then thrown away and the loop waits again, so that the next
        // try uses a newly asked credential.
        if (server_backoff::remaining(key)) {
            wipe_upgrade_request(*request);
            continue;
        }
        // The last look at the authorization before the credential goes out. Invalid and changed
        // are told apart, because they are reported as different kinds.
        if (const auto state = ask_authorization_state(*credential); state != AuthorizationStateValue::Valid) {
            wipe_upgrade_request(*request);
            co_return std::unexpected(error_of(state == AuthorizationStateValue::Invalid ? Kind::InvalidCredential
                                                                                         : Kind::AuthorizationChanged));
        }
        {
            std::lock_guard lock(state_->record_mutex);
            // Counts openings that really start, not those stopped by backoff or authorization,
            // and stays at the maximum instead of wrapping to 0.
            if (state_->record.attempts != UINT64_MAX) ++state_->record.attempts;
        }
        const std::size_t limit = static_cast<std::size_t>(context_->limits.max_acknowledgement_bytes);
        // Turns a thrown system_error into a Cancelled result. In a race made with ||, a branch
        // that throws does not count as a success, so the race would go on waiting for the timer
        // or the token.
        auto opening = [&]() -> awaitable<Result<std::unique_ptr<network::WebSocketConnection>>> {
            try {
                co_return co_await connect_websocket(context_->client, *request, key, limit);
            } catch (const boost::system::system_error&) {
                co_return std::unexpected(error_of(Kind::Cancelled));
            }
        };
        auto outcome = co_await (opening() || sleep_for(context_->limits.request_timeout) || state_->token.wait());
        // The race completes after its losing branches have ended too, so the connecting code no
        // longer reads the request when it is wiped.
        wipe_upgrade_request(*request);
        // The token is asked before the index, so a connection that opened at the moment of
        // cancellation is given up and not stored.
        if (state_->token.cancelled()) co_return std::unexpected(error_of(Kind::Cancelled));
        if (outcome.index() == 1) co_return std::unexpected(error_of(Kind::Timeout));
        if (outcome.index() == 2) co_return std::unexpected(error_of(Kind::Cancelled));
        auto opened = std::move(std::get<0>(outcome));
        if (!opened) co_return std::unexpected(opened.error());
        ws_ = std::move(*opened);
        std::lock_guard lock(state_->record_mutex);
        auto& record = state_->record;
        if (record.opened != UINT64_MAX) ++record.opened;
        record.opened_at = Clock::now();
        // Clears what the previous connection left, so that the closing details describe the
        // newest connection, while the attempt and open counts go on adding up.
        record.close_initiator.clear();
        record.close_cause.clear();
        record.close_code.reset();
        co_return Result<void>{};
    }
}

// Makes sending possible again, not necessarily over a WebSocket. If the opening fails with a kind
// that may recover, the session switches to replay and this still reports success; only kinds that
// never recover come back as an error.
awaitable<Result<void>> Delivery::reconnect() {
    if (replay_active_) co_return Result<void>{};
    co_await close_connection(false);
    auto opened = co_await open_connection();
    if (opened) co_return Result<void>{};
    if (never_recovers(opened.error().kind())) co_return std::unexpected(opened.error());
    co_await close_connection(true);
    co_return Result<void>{};
}

// Checks that an acknowledgement belongs to this session and epoch before the buffer sees it. A
// text over the limit may be recovered from, while an undecodable one or one for another session
// or epoch is final. `out` is written on success only.
Step<> Delivery::check_acknowledgement(const std::string& text, contract::AudioStreamBatchAcknowledgement& out) {
    if (text.size() > context_->limits.max_acknowledgement_bytes)
        return failure(Kind::InvalidResponse, "acknowledgement");
    auto ack = contract::read_document<contract::AudioStreamBatchAcknowledgement>(text);
    if (!ack) return failure(Kind::InvalidResponse, "acknowledgement", true);
    if (ack->schema_version != contract::kSchemaVersion || ack->session_id != context_->session_id ||
        ack->recording_epoch != context_->recording_epoch) {
        return failure(Kind::ProtocolViolation, "acknowledgement", true);
    }
    out = std::move(*ack);
    return {};
}

// Turns an item that is no acknowledgement into a failure and notes in the record why the
// connection ended. The callers have already dealt with text, ping and pong, so the default branch
// is not reached for those.
Step<> Delivery::item_failure(const network::WebSocketItem& item) {
    using IK = network::WebSocketItemKind;
    switch (item.kind) {
        case IK::Binary: return failure(Kind::InvalidResponse, "receive");
        case IK::Close: {
            std::lock_guard lock(state_->record_mutex);
            state_->record.close_initiator = "remote-close-frame";
            state_->record.close_cause = "close-frame";
            if (item.close_code) state_->record.close_code = item.close_code;
            return failure(Kind::InvalidResponse, "receive");
        }
        case IK::EndOfStream: record_cause("eof"); return failure(Kind::Internal, "receive");
        case IK::Failure:
            record_cause(std::string(network::websocket_failure_name(item.failure)));
            return failure(Kind::Internal, "receive");
        // Final, unlike the other cases: a cancelled read says nothing about the server, so no
        // recovery is tried.
        case IK::Cancelled: return failure(Kind::Cancelled, "receive", true);
        default: return {};
    }
}

// Handles what is read while no batch waits for its first acknowledgement. A text here can only be
// a later "durable", so it goes straight to apply_later_durable.
Step<> Delivery::handle_item(const network::WebSocketItem& item) {
    using IK = network::WebSocketItemKind;
    if (item.kind == IK::Ping || item.kind == IK::Pong) return {};
    if (item.kind != IK::Text) return item_failure(item);
    contract::AudioStreamBatchAcknowledgement ack;
    if (auto checked = check_acknowledgement(item.data, ack); !checked) return checked;
    return apply_later_durable(ack);
}

// A "durable" for the oldest batch in flight, whenever it is read.
Step<> Delivery::apply_later_durable(const contract::AudioStreamBatchAcknowledgement& ack) {
    {
        std::lock_guard lock(state_->buffer_mutex);
        if (auto applied = buffer().apply_durable(ack); !applied) {
            // A repeat of an acknowledgement already applied is a failure that recovery may clear
            // up by reading the head. Anything else that does not fit the oldest batch breaks the
            // protocol and is final.
            const bool duplicate = buffer().is_known_duplicate(ack);
            return failure(duplicate ? Kind::InvalidResponse : Kind::ProtocolViolation, "acknowledgement", !duplicate);
        }
    }
    std::lock_guard lock(state_->metrics_mutex);
    state_->metrics.acknowledgement_received = true;
    state_->metrics.durable_over_websocket = true;
    return {};
}

// Writes the batch and reads until its first acknowledgement, "accepted" or "durable", has been
// applied. It sets no time limit of its own; send_over_websocket races it against the timer and
// the token.
awaitable<Step<>> Delivery::write_and_first_ack(const DeliveryBatch& batch) {
    using IK = network::WebSocketItemKind;
    auto sent = co_await ws_->send_binary(std::span<const std::uint8_t>(batch.body));
    if (!sent) {
        if (sent.error().cancelled) co_return failure(Kind::Cancelled, "send", true);
        record_cause(std::string(network::websocket_failure_name(sent.error().failure)));
        co_return failure(Kind::Internal, "send");
    }
    for (;;) {
        auto item = co_await ws_->next();
        if (item.kind == IK::Ping || item.kind == IK::Pong) continue;
        if (item.kind != IK::Text) co_return item_failure(item);
        contract::AudioStreamBatchAcknowledgement ack;
        if (auto checked = check_acknowledgement(item.data, ack); !checked) co_return checked;
        // Earlier batches may still be in flight (the next batch goes out once
        // the previous one is "accepted"): their "durable" can come before this
        // batch's first acknowledgement. Applied as the read loop would, it
        // leaves this batch still waiting.
        if (ack.ack_state == contract::AudioStreamAcknowledgementState::Durable && in_flight() > 0) {
            // With batch 1 accepted and batch 2 just written, a "durable" settles batch 1 and the
            // loop reads on for batch 2. With nothing in flight the same message is taken as batch
            // 2's own first answer.
            if (auto applied = apply_later_durable(ack); !applied) co_return applied;
            continue;
        }
        {
            std::lock_guard lock(state_->buffer_mutex);
            // A batch may become durable without an "accepted" before it, so either state can be
            // its first acknowledgement.
            auto applied = ack.ack_state == contract::AudioStreamAcknowledgementState::Durable
                               ? buffer().apply_first_durable(batch, ack)
                               : buffer().apply_first_accepted(batch, ack);
            if (!applied) {
                // An InvalidResponse from the buffer can be recovered from by reading the head;
                // any other kind is final.
                const bool recoverable = applied.error().kind() == Kind::InvalidResponse;
                co_return failure(applied.error().kind(), "acknowledgement", !recoverable);
            }
        }
        std::lock_guard lock(state_->metrics_mutex);
        state_->metrics.acknowledgement_received = true;
        if (ack.ack_state == contract::AudioStreamAcknowledgementState::Durable) {
            state_->metrics.durable_over_websocket = true;
        }
        co_return Step<>{};
    }
}

// Sends one batch over the WebSocket, opening it first when ws_ is empty. An existing connection
// is used as it stands, and its failure is left to recover.
awaitable<Step<>> Delivery::send_over_websocket(const DeliveryBatch& batch) {
    if (!ws_) {
        if (auto opened = co_await open_connection(); !opened) {
            co_return std::unexpected(Failure{opened.error(), "connect", never_recovers(opened.error().kind())});
        }
        // Opening can last up to request_timeout, so the authorization and the backoff are looked
        // at again before any audio is written.
        if (context_->credential->current_state() == AuthorizationStateValue::Changed) {
            co_return failure(Kind::AuthorizationChanged, "connect", true);
        }
        if (auto clear = co_await wait_for_backoff(context_->key, &state_->token); !clear) {
            co_return failure(Kind::Cancelled, "send", true);
        }
    }
    // One request_timeout covers both the writing and the wait for the first acknowledgement. When
    // it runs out the stage is "receive", even if the write was the slow part.
    auto outcome =
        co_await (write_and_first_ack(batch) || sleep_for(context_->limits.request_timeout) || state_->token.wait());
    if (state_->token.cancelled()) co_return failure(Kind::Cancelled, "send", true);
    switch (outcome.index()) {
        case 0: co_return std::move(std::get<0>(outcome));
        case 1: co_return failure(Kind::Timeout, "receive");
        default: co_return failure(Kind::Cancelled, "send", true);
    }
}

// Sends one batch as an HTTP request. The request runs without a lock; buffer_mutex is taken
// afterwards, because judge_replay works on the buffer while it weighs the answer.
awaitable<Step<>> Delivery::send_by_replay(const DeliveryBatch& batch) {
    const std::uint64_t limit = context_->limits.max_acknowledgement_bytes;
    auto answer = co_await send_replay(requests_, context_->urls.upload, batch, limit, std::nullopt);
    ReplayJudgement judgement;
    {
        std::lock_guard lock(state_->buffer_mutex);
        judgement = judge_replay(answer, buffer(), batch, expected_, context_->urls.upload, context_->file_mode);
    }
    switch (judgement.outcome) {
        case ReplayOutcome::Applied: {
            std::lock_guard lock(state_->metrics_mutex);
            // Marks replay that took over from a WebSocket. A file session was in replay from the
            // start, so it does not set this.
            if (state_->metrics.fell_back_to_replay) state_->metrics.replay_after_fallback = true;
            co_return Step<>{};
        }
        // Both failing outcomes read judgement.error, so judge_replay has to set it whenever the
        // outcome is not Applied.
        case ReplayOutcome::Recover: co_return std::unexpected(Failure{*judgement.error, "send", false});
        default: co_return std::unexpected(Failure{*judgement.error, "send", true});
    }
}

// Reads the server's view of the session for recovery and accepts it only if it is for this
// session, still offers a usable encoding, still asks for replay in file mode and is "ready". A
// head that fails any of these ends the recovery.
awaitable<Result<AudioStreamHeadResponse>> Delivery::read_head_again() {
    const SendArguments arguments{.overall_deadline_ms = std::nullopt,
                                  .method = "GET",
                                  .url = context_->urls.head,
                                  .body = std::nullopt,
                                  .content_type = std::nullopt,
                                  .body_limit = context_->limits.max_acknowledgement_bytes,
                                  .force_fresh_first = false,
                                  .retry_once_on_401 = true};
    auto answer = co_await send_loop(requests_, arguments);
    if (!answer) co_return std::unexpected(answer.error());
    // In spite of its name, is_retryable_status yields the error to return for this answer, not a
    // yes or no.
    if (answer->status != 200) co_return std::unexpected(is_retryable_status(*answer));
    auto head = contract::read_document<AudioStreamHeadResponse>(answer->body);
    if (!head) co_return std::unexpected(error_of(Kind::InvalidResponse));
    if (auto checked = check_head(*head, expected_); !checked) co_return std::unexpected(checked.error());
    // The outcome serves as a check here; the encoding chosen when the session was set up stays in
    // use.
    auto encodings =
        negotiate_encodings(*head, network::find_header(answer->headers, "x-record-stream-supported-encodings"));
    if (!encodings) co_return std::unexpected(encodings.error());
    if (context_->file_mode && !document_asks_http_replay(answer->body)) {
        co_return std::unexpected(error_of(Kind::InvalidResponse));
    }
    if (head->ingress_status != "ready") co_return std::unexpected(error_of(Kind::SessionClosed));
    co_return std::move(*head);
}

// Decides what happens after a failure. It records the failure, closes the connection, hands the
// unacknowledged work back to the buffer, reads the head and reconciles the buffer with it, and
// then reconnects if something may still be sent. An error from here ends the session.
awaitable<Result<Delivery::Recovered>> Delivery::recover(const Failure& f, bool in_send) {
    record_failure(f);
    if (f.final || never_recovers(f.error.kind())) co_return std::unexpected(f.error);
    // Closed before the head is read, so no acknowledgement from the old connection can be applied
    // between reading the head and reconciling with it.
    co_await close_connection(false);
    {
        std::lock_guard lock(state_->buffer_mutex);
        // The buffer may answer with an error of its own, and then recovery stops before the
        // server is asked anything.
        if (auto given_back = buffer().defer_failure(f.error)) co_return std::unexpected(*given_back);
    }
    auto head = co_await read_head_again();
    if (!head) co_return std::unexpected(head.error());
    bool covered = false;
    bool can_send = false;
    bool resend = false;
    {
        // The reconciliation and the questions that follow share one lock, so that a frame added
        // meanwhile cannot make the three answers disagree.
        std::lock_guard lock(state_->buffer_mutex);
        auto reconciled = buffer().reconcile_with_head(head->cursors);
        if (!reconciled) co_return std::unexpected(reconciled.error());
        covered = *reconciled;
        can_send = buffer().can_send();
        resend = buffer().resend_allowed(kSendLimit);
    }
    // The order matters: a batch the head covers needs no resend, even when its send limit is used
    // up. When nothing can be sent there is no reason to open a connection, and when the limit is
    // reached the original failure is returned.
    if (in_send && covered) co_return Recovered::Covered;
    if (!can_send) co_return Recovered::Continue;
    if (!resend) co_return std::unexpected(f.error);
    if (auto reconnected = co_await reconnect(); !reconnected) co_return std::unexpected(reconnected.error());
    co_return in_send ? Recovered::Resend : Recovered::Continue;
}

// Sends at most one batch, repeating it for as long as recover answers Resend. Success can also
// mean that the head already covered the batch or that nothing is left to send now, so callers ask
// the buffer again instead of assuming that a batch went out.
awaitable<Result<void>> Delivery::send_batch() {
    for (;;) {
        // Shared ownership keeps the batch's bytes alive during the awaits, when the buffer is
        // unlocked and may change.
        std::shared_ptr<const DeliveryBatch> batch;
        {
            std::lock_guard lock(state_->buffer_mutex);
            batch = buffer().take_batch();
            if (!batch) {
                if (const auto& terminal = buffer().terminal_failure()) co_return std::unexpected(*terminal);
                co_return Result<void>{};
            }
            // Counted before sending, so that an attempt with an unknown result counts as well.
            if (auto counted = buffer().count_send_attempt(*batch, kSendLimit); !counted) {
                co_return std::unexpected(counted.error());
            }
        }
        // The way is chosen again on each round, since recover may have switched it: a batch that
        // failed over the WebSocket goes out by replay when the reconnect could not open a new
        // one.
        auto sent = replay_active_ ? co_await send_by_replay(*batch) : co_await send_over_websocket(*batch);
        if (sent) co_return Result<void>{};
        auto recovered = co_await recover(sent.error(), true);
        if (!recovered) co_return std::unexpected(recovered.error());
        if (*recovered != Recovered::Resend) co_return Result<void>{};
    }
}

// For failures found while reading, when no batch is being sent. Frames handed back by recover may
// be due again, so the task wakes itself and does not depend on the handle adding more audio.
awaitable<Result<void>> Delivery::handle_failure_outside_send(const Failure& f) {
    auto recovered = co_await recover(f, false);
    if (!recovered) co_return std::unexpected(recovered.error());
    if (due()) state_->inbox.wake();
    co_return Result<void>{};
}

// Keeps the first terminal failure and leaves a closed buffer alone, so the reason already given
// to others does not change.
void Delivery::fail_terminally(const RecordStreamError& error) {
    std::lock_guard lock(state_->buffer_mutex);
    if (!buffer().terminal_failure() && !buffer().closed()) buffer().set_terminal_failure(error);
}

// Drains the session and gives the end answer. Each round takes a fresh look at the buffer and
// then either fails, sends a batch or waits for one acknowledgement, until nothing is in flight
// and nothing can be sent.
awaitable<FinishOutcome> Delivery::finish() {
    {
        std::lock_guard lock(state_->buffer_mutex);
        // Comes first so that the amount to drain is fixed; with frames still being accepted the
        // loop might not come to an end.
        buffer().stop_accepting();
    }
    using IK = network::WebSocketItemKind;
    for (;;) {
        std::optional<RecordStreamError> failed;
        bool flying = false;
        bool can_send = false;
        {
            std::lock_guard lock(state_->buffer_mutex);
            // A terminal failure is reported ahead of a deferred one, and either ahead of the
            // plain Cancelled that a closed buffer gives.
            if (buffer().terminal_failure()) {
                failed = *buffer().terminal_failure();
            } else if (buffer().deferred_failure()) {
                failed = *buffer().deferred_failure();
            } else if (buffer().closed()) {
                failed = error_of(Kind::Cancelled);
            }
            flying = buffer().window().frames_in_flight() > 0;
            can_send = buffer().can_send();
        }
        if (failed) {
            co_await close_connection(false);
            co_return std::unexpected(*failed);
        }
        if (!flying && !can_send) break;
        if (context_->credential->current_state() == AuthorizationStateValue::Changed) {
            co_await close_connection(false);
            co_return std::unexpected(error_of(Kind::AuthorizationChanged));
        }
        // Sending goes before waiting for acknowledgements, and the round starts again afterwards
        // because the send may have changed what is in flight.
        if (can_send) {
            if (auto sent = co_await send_batch(); !sent) {
                co_await close_connection(false);
                co_return std::unexpected(sent.error());
            }
            continue;
        }
        // In replay mode no acknowledgement arrives later by itself, so frames in flight without a
        // connection could not be settled, and waiting would have no end.
        if (!ws_) co_return std::unexpected(error_of(Kind::ProtocolViolation));
        auto outcome = co_await (ws_->next() || sleep_for(context_->limits.request_timeout) || state_->token.wait());
        std::optional<Failure> problem;
        if (state_->token.cancelled() || outcome.index() == 2) {
            problem = Failure{error_of(Kind::Cancelled), "receive", true};
        } else if (outcome.index() == 1) {
            problem = Failure{error_of(Kind::Timeout), "receive", false};
        } else {
            const auto& item = std::get<0>(outcome);
            // The read was cancelled but the token was not, so the state is simply looked at
            // again.
            if (item.kind == IK::Cancelled) continue;
            if (auto handled = handle_item(item); !handled) problem = handled.error();
        }
        if (problem) {
            // A successful recovery sends nothing itself. Frames it handed back make can_send
            // true, and the next round sends them.
            if (auto recovered = co_await recover(*problem, false); !recovered) {
                co_await close_connection(false);
                co_return std::unexpected(recovered.error());
            }
        }
    }
    co_await close_connection(false);
    {
        std::lock_guard lock(state_->end_answer_mutex);
        // An end answer that is already stored is given again, so the end request is not repeated
        // once it has succeeded.
        if (state_->end_answer) co_return *state_->end_answer;
    }
    co_return co_await end_request();
}

awaitable<FinishOutcome> Delivery::end_request() {
    contract::AudioStreamEndRequest document;
    document.recording_epoch = context_->recording_epoch;
    {
        std::lock_guard lock(state_->buffer_mutex);
        const auto& b = buffer();
        // The end request declares the final cursors, so everything queued must have been
        // acknowledged first: the acknowledged cursors equal the queue's next cursors, and nothing
        // is queued, pending or in flight.
        if (b.window().acknowledged() != b.queue().next_cursors() || b.queue().size() != 0 ||
            b.window().has_pending() || b.window().frames_in_flight() != 0) {
            co_return std::unexpected(error_of(Kind::ProtocolViolation));
        }
        document.cursors = b.window().acknowledged();
        // The target is the index after the last durable segment: last 7 gives 8. With no durable
        // segment it is 0 if the cursors are at zero too; otherwise it stays unset, because the
        // number is not known.
        if (const auto last = b.window().last_durable_segment()) {
            if (*last + 1 > kMaxSafeInteger) co_return std::unexpected(error_of(Kind::ProtocolViolation));
            document.target_next_segment_index = *last + 1;
        } else if (all_zero(b.window().acknowledged())) {
            document.target_next_segment_index = 0;
        }
    }
    {
        std::lock_guard lock(state_->end_time_mutex);
        document.recording_ended_at = state_->recording_ended_at;
    }
    auto text = contract::document_text(document);
    if (!text) co_return std::unexpected(error_of(Kind::Internal));
    const SendArguments arguments{.overall_deadline_ms = std::nullopt,
                                  .method = "POST",
                                  .url = context_->urls.end,
                                  .body = std::move(*text),
                                  .content_type = "application/json",
                                  .body_limit = context_->limits.max_acknowledgement_bytes,
                                  .force_fresh_first = false,
                                  .retry_once_on_401 = true};
    auto answer = co_await send_loop(requests_, arguments);
    if (!answer) co_return std::unexpected(answer.error());
    if (answer->status == 200 || answer->status == 202) {
        auto end = contract::read_document<AudioStreamEndResponse>(answer->body);
        if (!end) co_return std::unexpected(error_of(Kind::InvalidResponse));
        // The answer must repeat this session, meeting, epoch and the cursors just sent. The
        // target and durable cursors are optional, but where present they must be the same as
        // well.
        const bool fits = end->schema_version == contract::kSchemaVersion && end->session_id == context_->session_id &&
                          end->meeting_id == context_->meeting_id &&
                          end->recording_epoch == context_->recording_epoch && end->cursors == document.cursors &&
                          (!end->target_cursors || *end->target_cursors == document.cursors) &&
                          (!end->durable_cursors || *end->durable_cursors == document.cursors);
        if (!fits) co_return std::unexpected(error_of(Kind::ProtocolViolation));
        // Stored before it is returned, which is what lets finish give it again.
        std::lock_guard lock(state_->end_answer_mutex);
        state_->end_answer = *end;
        co_return std::move(*end);
    }
    if (answer->status == 409) co_return std::unexpected(error_of(Kind::Conflict));
    if (const auto reason = forbidden_reason(answer->status, answer->body)) {
        co_return std::unexpected(RecordStreamError::forbidden(*reason));
    }
    co_return std::unexpected(is_retryable_status(*answer));
}

// The task's main loop. It ends on cancellation, when the handle is gone, after a cancel or finish
// request, or on a failure that recover gives up on; the connection is closed on these paths,
// within finish for a finish request.
awaitable<void> Delivery::run() {
    for (;;) {
        auto event = co_await wait_event();
        switch (event.kind) {
            case EventKind::Cancelled:
            case EventKind::HandleGone: co_await close_connection(false); co_return;
            case EventKind::Request:
                if (event.request->kind == SessionRequest::Kind::Cancel) {
                    co_await close_connection(false);
                    co_return;
                } else {
                    auto outcome = co_await finish();
                    // Closed before the answer goes out: whoever has the answer
                    // finds a later request refused at once.
                    state_->inbox.close();
                    if (event.request->reply) std::move(*event.request->reply).send(std::move(outcome));
                    co_return;
                }
            case EventKind::Wake: {
                if (state_->cancelled.load(std::memory_order_acquire)) {
                    co_await close_connection(false);
                    co_return;
                }
                // A wake is a hint. One batch may already have taken what several wakes announced,
                // and then there is nothing to do.
                if (!due()) break;
                // With nothing in flight, a short wait lets more frames gather into the batch.
                // With frames in flight there is no pause, and file mode sets the interval to
                // zero.
                if (context_->limits.flush_interval > std::chrono::nanoseconds::zero() && in_flight() == 0) {
                    co_await pause(context_->limits.flush_interval);
                    // Leaves the switch, and the next wait_event then reports the cancellation and
                    // closes the connection.
                    if (state_->token.cancelled()) break;
                }
                if (auto sent = co_await send_batch(); !sent) {
                    // Put into the buffer before the task ends, so that the failure can still be
                    // read there when no task is left to report it.
                    fail_terminally(sent.error());
                    co_await close_connection(false);
                    co_return;
                }
                // Wakes itself instead of looping here, so that a cancellation or a request
                // already waiting gets its turn between two batches.
                if (due()) state_->inbox.wake();
                break;
            }
            case EventKind::Item: {
                auto handled = handle_item(event.item);
                if (handled) {
                    if (due()) state_->inbox.wake();
                    break;
                }
                // A cancelled read is no failure of the session; the next wait finds out whether
                // the token or the inbox has something to say.
                if (handled.error().error.kind() == Kind::Cancelled) break;
                if (auto recovered = co_await handle_failure_outside_send(handled.error()); !recovered) {
                    fail_terminally(recovered.error());
                    co_await close_connection(false);
                    co_return;
                }
                break;
            }
            case EventKind::ReadTimeout: {
                const Failure timeout{error_of(Kind::Timeout), "receive", false};
                if (auto recovered = co_await handle_failure_outside_send(timeout); !recovered) {
                    fail_terminally(recovered.error());
                    co_await close_connection(false);
                    co_return;
                }
                break;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Establishment helpers

// The start answer a "ready" head stands for.
AudioStreamStartResponse answer_from_head(const WebUrl& endpoint, const AudioStreamHeadResponse& head,
                                          const std::optional<std::vector<std::string>>& encodings) {
    AudioStreamStartResponse answer;
    answer.schema_version = contract::kSchemaVersion;
    answer.session_id = head.session_id;
    answer.meeting_id = head.meeting_id;
    answer.recording_epoch = head.recording_epoch;
    answer.ingress_status = head.ingress_status;
    answer.cursors = head.cursors;
    // A head carries no paths, so they are built from the session's base path. The result later
    // passes through validated_session_url like the paths of a real start answer.
    const std::string base = session_base_path(endpoint, head.session_id);
    answer.websocket_path = base + "/audio";
    answer.http_audio_path = base + "/audio";
    answer.resume_path = base + "/resume";
    answer.results_path = base + "/results";
    answer.end_path = base + "/end";
    answer.supported_frame_versions = {2};
    // Used when the head named no encodings.
    answer.supported_encodings = encodings.value_or(std::vector<std::string>{"opus", "silence"});
    return answer;
}

Result<AudioStreamStartResponse> read_start_answer(const ServiceAnswer& answer, std::string_view epoch) {
    auto start = contract::read_document<AudioStreamStartResponse>(answer.body);
    if (!start) return std::unexpected(error_of(Kind::InvalidResponse));
    if (auto checked = check_start_answer(*start, epoch); !checked) return std::unexpected(checked.error());
    return std::move(*start);
}

// Lowers the client's limits to what the server grants for file replay. Of the own, preferred and
// maximum values the smallest wins: 200, 100 and 150 frames give 100. The buffer limits are left
// as they are.
Result<TransportLimits> negotiate_file_limits(TransportLimits limits, const AudioStreamStartResponse& answer) {
    // A missing value refuses just as false does: replay must be granted explicitly.
    if (answer.http_replay != true) return std::unexpected(error_of(Kind::ReplayNotAdmitted));
    // Zero counts as missing, since a limit of 0 would leave no room for any batch.
    const auto present = [](const std::optional<std::uint64_t>& v) { return v && *v != 0; };
    if (!present(answer.preferred_batch_bytes) || !present(answer.preferred_batch_frames) ||
        !present(answer.max_batch_bytes) || !present(answer.max_batch_frames) ||
        !present(answer.max_decoded_batch_bytes)) {
        return std::unexpected(error_of(Kind::InvalidResponse));
    }
    limits.max_batch_bytes = std::min({limits.max_batch_bytes, *answer.preferred_batch_bytes, *answer.max_batch_bytes});
    limits.max_batch_frames =
        std::min({limits.max_batch_frames, *answer.preferred_batch_frames, *answer.max_batch_frames});
    limits.max_decoded_batch_bytes = std::min(limits.max_decoded_batch_bytes, *answer.max_decoded_batch_bytes);
    limits.flush_interval = std::chrono::nanoseconds::zero();
    return limits;
}

// Ties the task's life to the handle. When the last owner of the link goes, the inbox closes and
// the task sees HandleGone. The task itself holds the state but not this link; otherwise the link
// would live as long as the task and could not end it.
class HandleLink {
public:
    explicit HandleLink(std::shared_ptr<LiveSessionState> state) : state_(std::move(state)) {}
    ~HandleLink() { state_->inbox.close(); }
    HandleLink(const HandleLink&) = delete;
    HandleLink& operator=(const HandleLink&) = delete;

private:
    std::shared_ptr<LiveSessionState> state_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Establishment

Result<std::string> live_start_document(const DriveSettings& settings) {
    contract::AudioStreamStartRequest start;
    start.schema_version = contract::kSchemaVersion;
    start.recording_epoch = settings.recording_epoch;
    start.recording_started_at = settings.recording_started_at;
    start.context = settings.context;
    start.audio_format.encoding = "opus";
    start.audio_format.sample_rate_hz = 24'000;
    start.audio_format.channels = 1;
    start.audio_format.opus = {"mop1", 16'000, 20};
    start.client_info = network::client_info_document();
    // Set for a file session that continues an earlier one, and otherwise left out rather than
    // sent as false. drive_session later reads the choice back from the document's text.
    if (settings.file_mode && settings.continuation_of_session_id) start.http_replay = true;
    if (settings.supports_inactivity_continuation) start.supports_inactivity_continuation = true;
    start.continuation_of_session_id = settings.continuation_of_session_id;
    auto text = contract::document_text(start);
    if (!text) return std::unexpected(error_of(Kind::Internal));
    return std::move(*text);
}

namespace {

Result<std::string> resume_document(const DriveSettings& settings, std::string_view session_id) {
    auto document = live_start_document(settings);
    if (!document) return document;
    // Starts from the finished start document and reads it back, so the two stay alike in
    // everything but the fields changed below.
    auto start = contract::read_document<contract::AudioStreamStartRequest>(*document);
    if (!start) return std::unexpected(error_of(Kind::Internal));
    start->resume_session_id = std::string(session_id);
    // The request resumes a named session, so it must not also ask to continue another one.
    start->continuation_of_session_id.reset();
    start->http_replay = true;
    auto text = contract::document_text(*start);
    if (!text) return std::unexpected(error_of(Kind::Internal));
    return std::move(*text);
}

}  // namespace

// Establishes the session in order: check an existing session's head, send a start if one is
// needed, read the head again, negotiate file limits, compare the results and spawn the task.
// Nothing runs in the background until the end, so an error before that leaves no task behind.
// `settings` is a reference used across the awaits and must outlive them.
awaitable<Result<LiveSession>> drive_session(const DriveSettings& settings) {
    assert(settings.credentials);
    const CancellationToken token = settings.token.value_or(CancellationToken{});
    const bool file_mode = settings.file_mode;

    // Preparation.
    auto endpoint = parse_endpoint(settings.endpoint);
    if (!endpoint) co_return std::unexpected(endpoint.error());
    auto built = network::build_http_client(network::TlsConversation::record_stream, settings.limits.request_timeout,
                                            settings.limits.request_timeout, settings.environment);
    if (!built) {
        co_return std::unexpected(
            error_of(built.error() == network::HttpClientBuildError::TlsConfiguration ? Kind::Tls : Kind::Internal));
    }
    const network::HttpClient& client = *built;
    auto document = live_start_document(settings);
    if (!document) co_return std::unexpected(document.error());
    // The two ids name one existing session together, so either both are given or neither.
    if (settings.existing_session_id.has_value() != settings.existing_meeting_id.has_value()) {
        co_return std::unexpected(RecordStreamError::invalid_request("existing_session"));
    }

    std::shared_ptr<SessionCredential> credential;
    std::optional<AudioStreamStartResponse> answer;
    std::optional<HeadResult> head;
    // The caller's hook can refuse the session by returning an error. It may run twice, once for
    // an existing session's head and once more after its start.
    const auto started = [&](std::string_view sid, std::string_view mid) -> Result<void> {
        if (settings.on_started) return settings.on_started(sid, mid);
        return {};
    };
    // The settings point at the local client and at the given source, so they must not be used
    // after this function has returned.
    const auto start_exchange = [&](CredentialSource& source, bool replay) {
        StartSettings start{.endpoint = *endpoint,
                            .client = &client,
                            .credentials = &source,
                            .identity = settings.identity,
                            .http_replay = replay,
                            .token = token,
                            .body_limit = settings.limits.max_acknowledgement_bytes};
        return std::make_shared<StartSettings>(std::move(start));
    };

    bool resumed_from_head = false;
    bool need_start = true;
    if (settings.existing_session_id) {
        const ExpectedSession expected{*settings.existing_session_id, *settings.existing_meeting_id,
                                       settings.recording_epoch};
        auto existing = co_await verify_head(*endpoint, expected, client, *settings.credentials, settings.identity,
                                             HeadRead{.file_mode = file_mode, .exempt_ready = true});
        if (!existing) co_return std::unexpected(existing.error());
        credential =
            std::make_shared<SessionCredential>(*settings.credentials, settings.identity, existing->credential);
        const std::string& status = existing->head.ingress_status;
        // A "ready" session can be used without a start. A live session that is "completed" is
        // started again. A file session is refused while "ending", and when "completed" it is
        // started again only if it holds no audio and has no end target.
        if (status == "ready") {
            need_start = false;
        } else if (!file_mode) {
            if (status != "completed") co_return std::unexpected(error_of(Kind::ProtocolViolation));
        } else if (status == "ending") {
            co_return std::unexpected(error_of(Kind::SessionClosed));
        } else if (status == "completed") {
            if (!all_zero(existing->head.cursors) || existing->head.end_target) {
                co_return std::unexpected(error_of(Kind::SessionClosed));
            }
        }
        if (auto ok = started(existing->head.session_id, existing->head.meeting_id); !ok) {
            co_return std::unexpected(ok.error());
        }
        if (!need_start) {
            // Built before the next line moves the head away.
            answer = answer_from_head(*endpoint, existing->head, existing->encodings);
            head = std::move(*existing);
            resumed_from_head = true;
        } else {
            head = std::move(*existing);
        }
    }

    if (need_start) {
        CredentialSnapshot used;
        // Once an existing session has been checked, its session credential is used, so the start
        // is bound to the same identity.
        CredentialSource& source = credential ? static_cast<CredentialSource&>(*credential) : *settings.credentials;
        auto start = start_exchange(source, document_asks_http_replay(*document));
        // `used` receives the snapshot the exchange was made with, and a new session's credential
        // begins with it.
        auto exchanged = co_await classify_start_response(*start, *document, settings.idempotency_key, &used);
        if (!exchanged) co_return std::unexpected(exchanged.error());
        auto read = read_start_answer(*exchanged, settings.recording_epoch);
        if (!read) co_return std::unexpected(read.error());
        if (head) {
            // Starting an existing session again must lead back to the same session and meeting,
            // not to a new one.
            if (read->session_id != head->head.session_id || read->meeting_id != head->head.meeting_id) {
                co_return std::unexpected(error_of(Kind::ProtocolViolation));
            }
        } else {
            credential = std::make_shared<SessionCredential>(*settings.credentials, settings.identity, used);
        }
        if (auto ok = started(read->session_id, read->meeting_id); !ok) co_return std::unexpected(ok.error());
        const ExpectedSession expected{read->session_id, read->meeting_id, settings.recording_epoch};
        // When the answer grants replay, the head is read without the exemption for "ready";
        // without the grant the head is exempt.
        const bool admits = read->http_replay == true;
        auto fresh = co_await verify_head(*endpoint, expected, client, *credential, settings.identity,
                                          HeadRead{.file_mode = file_mode, .exempt_ready = !admits});
        if (!fresh) co_return std::unexpected(fresh.error());
        // The head was read after the start answer, so its list of encodings takes precedence.
        if (fresh->encodings) read->supported_encodings = *fresh->encodings;
        answer = std::move(*read);
        head = std::move(*fresh);
    }

    TransportLimits limits = settings.limits;
    if (file_mode) {
        // A fresh start that grants replay brings its limits with it. A session taken over from
        // its head has had no start answer, and a start without the grant has no usable limits, so
        // both need a resume request first.
        if (answer->http_replay == true && !resumed_from_head) {
            auto negotiated = negotiate_file_limits(limits, *answer);
            if (!negotiated) co_return std::unexpected(negotiated.error());
            limits = *negotiated;
        } else {
            auto resume = resume_document(settings, answer->session_id);
            if (!resume) co_return std::unexpected(resume.error());
            auto start = start_exchange(*credential, true);
            auto exchanged = co_await classify_start_response(*start, *resume, settings.idempotency_key);
            if (!exchanged) co_return std::unexpected(exchanged.error());
            auto read = read_start_answer(*exchanged, settings.recording_epoch);
            if (!read) co_return std::unexpected(read.error());
            // A resume has to stay with the same session; another id here would send the file's
            // audio somewhere else.
            if (read->session_id != answer->session_id || read->meeting_id != answer->meeting_id) {
                co_return std::unexpected(error_of(Kind::ProtocolViolation));
            }
            auto negotiated = negotiate_file_limits(limits, *read);
            if (!negotiated) co_return std::unexpected(negotiated.error());
            limits = *negotiated;
            const ExpectedSession expected{read->session_id, read->meeting_id, settings.recording_epoch};
            auto again = co_await verify_head(*endpoint, expected, client, *credential, settings.identity,
                                              HeadRead{.file_mode = true});
            if (!again) co_return std::unexpected(again.error());
            if (again->encodings) read->supported_encodings = *again->encodings;
            // Cursors may differ between the resume answer and the head read after it; the later
            // ones are taken, so the comparison below holds and the buffer starts from them.
            read->cursors = again->head.cursors;
            answer = std::move(*read);
            head = std::move(*again);
        }
    }

    // Final checks and start.
    const std::string& ingress = head->head.ingress_status;
    if (file_mode && (ingress == "ending" || ingress == "completed")) {
        co_return std::unexpected(error_of(Kind::SessionClosed));
    }
    // The start answer and the head must agree on where the audio continues. Starting the buffer
    // from cursors that the server does not share would leave a gap or send audio twice.
    if (ingress != "ready" || head->head.cursors != answer->cursors) {
        co_return std::unexpected(error_of(Kind::ProtocolViolation));
    }
    auto urls = validated_session_url(*endpoint, *answer, file_mode);
    if (!urls) co_return std::unexpected(urls.error());
    auto encoding = choose_encoding(answer->supported_encodings);
    if (!encoding) co_return std::unexpected(encoding.error());

    auto state = std::make_shared<LiveSessionState>();
    state->token = token;
    // The buffer starts at the server's cursors, so a resumed session goes on where it stopped,
    // and it uses the negotiated limits, not those in the settings.
    state->buffer.emplace(settings.recording_epoch, answer->cursors,
                          DeliveryLimits{.max_buffered_bytes = limits.max_buffered_bytes,
                                         .max_buffered_frames = limits.max_buffered_frames,
                                         .max_batch_bytes = limits.max_batch_bytes,
                                         .max_batch_frames = limits.max_batch_frames,
                                         .max_decoded_batch_bytes = limits.max_decoded_batch_bytes},
                          support::system_clock());
    // Joining "." gives the directory of the end path: "/s/1/end" becomes "/s/1/". It is worked
    // out here because urls is moved into the context next, and together with the account scope it
    // forms the backoff key.
    auto directory = urls->end.join(".");
    if (!directory) co_return std::unexpected(error_of(Kind::InvalidResponse));

    auto context = std::make_shared<SessionContext>(
        SessionContext{.session_id = answer->session_id,
                       .meeting_id = answer->meeting_id,
                       .recording_epoch = settings.recording_epoch,
                       .urls = std::move(*urls),
                       .end_detection_url = std::nullopt,
                       .encodings = answer->supported_encodings,
                       .audio_encoding = *encoding,
                       .client = client,
                       .credential = credential,
                       .limits = limits,
                       .file_mode = file_mode,
                       .key = server_backoff::endpoint_key(settings.identity.account_scope, directory->href())});
    if (!file_mode) {
        // Replaces the last part of the end path, so "/s/1/end" gives "/s/1/end-detection". File
        // sessions have no such address.
        auto detection = context->urls.end.join("end-detection");
        if (!detection) co_return std::unexpected(error_of(Kind::InvalidResponse));
        context->end_detection_url = std::move(*detection);
    }

    // The last look before the task starts, since the exchanges above can take long enough for the
    // token or the authorization to change.
    if (token.cancelled()) co_return std::unexpected(error_of(Kind::Cancelled));
    if (credential->current_state() == AuthorizationStateValue::Changed) {
        co_return std::unexpected(error_of(Kind::AuthorizationChanged));
    }

    auto runtime = network::global_runtime();
    if (!runtime) co_return std::unexpected(error_of(Kind::Internal));
    std::shared_ptr<const SessionContext> shared_context = context;
    // The strand keeps the task's own steps and the branches of its races from running at the same
    // time, which is why ws_ and replay_active_ need no mutex. Nobody awaits the detached task; it
    // ends through the token or the inbox.
    asio::co_spawn(asio::make_strand((*runtime)->executor()), delivery_loop(shared_context, state), asio::detached);
    co_return LiveSession{state, shared_context, std::make_shared<HandleLink>(state)};
}

// Takes both pointers by value, so the coroutine keeps the context and the state alive even after
// the handle has gone.
awaitable<void> delivery_loop(std::shared_ptr<const SessionContext> context, std::shared_ptr<LiveSessionState> state) {
    // Once the task has ended, a request sent to it fails at once (and one
    // still queued is dropped, so that its sender learns it).
    auto shared = state;
    Delivery delivery(std::move(context), std::move(state));
    co_await delivery.run();
    shared->inbox.close();
}

}  // namespace norvalis::network::record_stream
