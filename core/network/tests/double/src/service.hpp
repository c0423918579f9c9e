#pragma once

// The hosted service's side of the exchanges, without any networking: the
// routes and their own answers, the sessions, the scripts, the credentials and
// the log, behind one mutex. The server (server.cpp) reads requests off the
// wire, asks this class what to answer, and writes it.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "norvalis/hosted_double/hosted_service_double.hpp"

namespace norvalis::network::hosted_double {

// A request as read: its log entry (filled as it is read) and its headers.
struct Incoming {
    LoggedRequest log;
    std::vector<Header> headers;  // names as spelled, values trimmed
};

// What the service decided once the request head was read.
struct Plan {
    Route route = Route::Other;
    std::size_t call = 0;
    std::string session_id;
    std::optional<HttpScript> script;
    std::optional<WebSocketScript> websocket;
};

struct WebSocketAdmission {
    std::string session_id;
    std::string protocol;  // echoed exactly
};

// A batch the service took: its segment, whether every frame was held
// already, and the cursors after its last frame.
struct TakenBatch {
    std::uint64_t segment_index = 0;
    bool duplicate = false;
    Cursors cursors;
};

struct BatchRefusal {
    unsigned status = 422;
    std::string word;  // the {"detail"} of the HTTP answer, the reason of the close frame
};

class Service {
public:
    Service();

    // Requests.
    Plan begin(Incoming& request);
    HttpAnswer answer(Incoming& request, const Plan& plan);
    std::variant<HttpAnswer, WebSocketAdmission> admit_websocket(Incoming& request, const Plan& plan);
    void log_request(const Incoming& request);  // a request that got no answer decision

    // WebSocket batches.
    std::expected<TakenBatch, BatchRefusal> take_batch(const std::string& session_id,
                                                       std::span<const std::uint8_t> body);
    void make_durable(const std::string& session_id, const TakenBatch& batch);
    std::string acknowledgement(const std::string& session_id, bool durable, const TakenBatch& batch,
                                const BatchScript& script);

    // The log.
    void log_connection(const LoggedConnection& connection);  // adds or replaces by id
    void log_connection_end(std::uint64_t id);
    void log_message(LoggedMessage message);
    std::vector<LoggedConnection> connections() const;
    std::vector<LoggedRequest> requests() const;
    std::vector<LoggedMessage> messages() const;
    std::size_t calls(Route route) const;
    bool wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;
    bool wait_for_messages(std::size_t count, std::chrono::milliseconds limit) const;
    void clear_log();

    // Settings.
    void accept_credential(std::string token, std::string account_id);
    void refuse_credential(std::string_view token);
    void accept_crash_key(std::string key);
    std::string create_session(std::string recording_epoch);
    std::vector<std::string> session_ids() const;
    std::optional<Session> session(std::string_view session_id) const;
    bool update_session(std::string_view session_id, const std::function<void(Session&)>& change);
    void on_new_session(std::function<void(Session&)> adjust);
    void set_preferences(std::string body);
    void set_calendar_pages(std::vector<CalendarPage> pages);
    void set_notes(std::string body);
    void set_bootstrap(std::string body);
    void script(Route route, std::size_t call, HttpScript script);
    void script_every(Route route, HttpScript script);
    void script_websocket(std::size_t call, WebSocketScript script);

private:
    // Every private member runs with mutex_ held.
    Session& new_session(std::string recording_epoch);
    Session* find(std::string_view session_id);
    std::optional<HttpAnswer> check_bearer(const Incoming& request, bool account_required) const;
    HttpAnswer own_answer(Incoming& request, const Plan& plan);
    HttpAnswer start_session(const Incoming& request);
    HttpAnswer head(Session& session);
    HttpAnswer replay(const Incoming& request, Session& session, bool file);
    HttpAnswer end(const Incoming& request, Session& session);
    HttpAnswer end_detection(const Incoming& request, Session& session);
    HttpAnswer calendar(const Incoming& request);
    std::expected<TakenBatch, BatchRefusal> take(Session& session, std::span<const std::uint8_t> body);
    void durable(Session& session, const TakenBatch& batch);

    mutable std::mutex mutex_;
    mutable std::condition_variable logged_;

    std::map<std::string, std::string, std::less<>> credentials_;  // token -> account id
    std::set<std::string, std::less<>> crash_keys_;
    std::map<std::string, Session, std::less<>> sessions_;
    std::vector<std::string> session_order_;
    std::map<std::string, std::string, std::less<>> by_idempotency_key_;
    std::function<void(Session&)> adjust_new_session_;

    std::string preferences_;
    std::vector<CalendarPage> calendar_pages_;
    std::string notes_;
    std::string bootstrap_;

    std::map<std::pair<Route, std::size_t>, HttpScript> scripts_;
    std::map<Route, HttpScript> every_;
    std::map<std::size_t, WebSocketScript> websocket_scripts_;
    std::size_t calls_[kRouteCount] = {};

    std::vector<LoggedConnection> connections_;
    std::vector<LoggedRequest> requests_;
    std::vector<LoggedMessage> messages_;
};

std::string status_reason(unsigned status);
std::string rfc3339_millis(std::chrono::system_clock::time_point at);

}  // namespace norvalis::network::hosted_double
