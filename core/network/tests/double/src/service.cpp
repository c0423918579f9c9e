#include "service.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "mstr_batch.hpp"

namespace norvalis::network::hosted_double {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kRecordSessions = "/backend-api/record/stream/v2/sessions";
constexpr std::string_view kMeetingsSessions = "/backend-api/meetings/stream/v2/sessions";

// Compares ASCII names without regard to case. The size check comes first because std::equal reads
// b for the full length of a, and the casts are needed because std::tolower is undefined for
// negative char values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Returns the value of the first header with this name, whatever its case. A header that is
// present but empty gives an empty string, which callers can tell apart from an absent one.
std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

// Draws one random byte per character. The alphabet has 64 characters, so the low six bits index
// it directly and each character is equally likely (256 / 64 = 4 byte values each). Throws when
// OpenSSL can't supply random bytes.
std::string random_text(std::size_t length) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::vector<unsigned char> bytes(length);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("RAND_bytes");
    std::string text;
    for (unsigned char b : bytes) text += kAlphabet[b & 63];
    return text;
}

Json lane_json(const LaneCursor& lane) {
    Json j = Json::object();
    j["next_sequence"] = lane.next_sequence;
    j["sample_cursor"] = lane.sample_cursor;
    return j;
}

Json cursors_json(const Cursors& cursors) {
    Json j = Json::object();
    j["microphone"] = lane_json(cursors.microphone);
    j["system"] = lane_json(cursors.system);
    return j;
}

// Accepts a lane only when both members are non-negative JSON integers: -1, 1.0 and "1" are
// refused, because the parser marks as unsigned only integers written without a sign or fraction.
std::optional<LaneCursor> read_lane(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    auto sequence = j.find("next_sequence");
    auto sample = j.find("sample_cursor");
    if (sequence == j.end() || sample == j.end() || !sequence->is_number_unsigned() || !sample->is_number_unsigned()) {
        return std::nullopt;
    }
    return LaneCursor{sequence->get<std::uint64_t>(), sample->get<std::uint64_t>()};
}

// Both lanes must be present and valid; one bad lane refuses the pair. The contains checks must
// precede the lookups, because operator[] on a const Json requires the key to exist.
std::optional<Cursors> read_cursors(const Json& j) {
    if (!j.is_object() || !j.contains("microphone") || !j.contains("system")) return std::nullopt;
    auto microphone = read_lane(j["microphone"]);
    auto system = read_lane(j["system"]);
    if (!microphone || !system) return std::nullopt;
    return Cursors{*microphone, *system};
}

// Leaves target_next_segment_index out altogether when it is not set, rather than writing null.
Json end_target_json(const EndTarget& target) {
    Json j = Json::object();
    j["recording_epoch"] = target.recording_epoch;
    j["cursors"] = cursors_json(target.cursors);
    if (target.target_next_segment_index) j["target_next_segment_index"] = *target.target_next_segment_index;
    return j;
}

HttpAnswer json_answer(unsigned status, const Json& body) { return answers::json(status, body.dump()); }

// The members that start, head and end answers open with.
Json session_document(const Session& session) {
    // Json is nlohmann's ordered_json, so members are written in the order they are set here, and
    // whatever a caller adds later follows them.
    Json j = Json::object();
    j["schema_version"] = 2;
    j["session_id"] = session.session_id;
    j["meeting_id"] = session.meeting_id;
    j["recording_epoch"] = session.recording_epoch;
    j["ingress_status"] = session.ingress_status;
    return j;
}

// Builds the reply to a batch. The cursors are those recorded in the batch, not the session's
// current ones, so an acknowledgement of an older batch still describes that batch.
Json acknowledgement_json(const std::string& session_id, const std::string& recording_epoch, bool durable,
                          const TakenBatch& batch) {
    Json j = Json::object();
    j["schema_version"] = 2;
    j["ack_state"] = durable ? "durable" : "accepted";
    j["session_id"] = session_id;
    j["recording_epoch"] = recording_epoch;
    j["segment_index"] = batch.segment_index;
    j["duplicate"] = batch.duplicate;
    j["cursors"] = cursors_json(batch.cursors);
    return j;
}

// With exceptions turned off, malformed text yields a discarded value instead of a throw. That
// value is not an object, so callers' is_object checks refuse bad JSON and wrongly shaped JSON
// alike.
Json parse(const std::string& text) { return Json::parse(text, nullptr, false); }

std::string join(const std::vector<std::string>& names, std::string_view separator) {
    std::string text;
    for (const auto& name : names) {
        if (!text.empty()) text += separator;
        text += name;
    }
    return text;
}

// The route of a request and the session its path names.
std::pair<Route, std::string> classify(std::string_view method, std::string_view path) {
    // A known path with the wrong method becomes Other, which own_answer turns into a 404 rather
    // than a 405.
    if (path == kMeetingsSessions) return {method == "POST" ? Route::StartSession : Route::Other, {}};
    if (path == "/backend-api/meetings/settings/preferences" && method == "GET") return {Route::Preferences, {}};
    if (path == "/backend-api/meetings/calendar/events" && method == "GET") return {Route::CalendarEvents, {}};
    if (path == "/backend-api/meetings/notes" && method == "GET") return {Route::Notes, {}};
    if (path == "/backend-api/quib/statsig/bootstrap" && method == "POST") return {Route::Bootstrap, {}};
    if (method == "POST" && path.starts_with("/api/") && path.ends_with("/envelope")) {
        std::string_view project = path.substr(5, path.size() - 5 - 9);
        if (!project.empty() && project.find('/') == std::string_view::npos) return {Route::Envelope, {}};
    }
    for (std::string_view prefix : {kRecordSessions, kMeetingsSessions}) {
        // The character after the prefix must be a slash, so a longer word that merely begins with
        // ".../sessions" does not match.
        if (!path.starts_with(prefix) || path.size() <= prefix.size() || path[prefix.size()] != '/') continue;
        std::string_view rest = path.substr(prefix.size() + 1);
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos) return {Route::Other, {}};
        std::string session_id(rest.substr(0, slash));
        // The leaf is everything after the session id, further slashes included, so "head/x"
        // matches no route below. For example, GET on kRecordSessions + "/abc/head" gives session
        // id "abc", leaf "head" and Route::Head.
        std::string_view leaf = rest.substr(slash + 1);
        // The two prefixes serve different leaves: "file" and "end" exist only under the meetings
        // path, the other leaves only under the record path. The same leaf under the other prefix
        // stays Other.
        const bool record = prefix == kRecordSessions;
        Route route = Route::Other;
        if (record && leaf == "head" && method == "GET") route = Route::Head;
        if (!record && leaf == "file" && method == "GET") route = Route::FileHead;
        if (!record && leaf == "file" && method == "PATCH") route = Route::FileReplay;
        if (record && leaf == "audio" && method == "GET") route = Route::WebSocket;
        if (record && leaf == "audio" && method == "PATCH") route = Route::AudioReplay;
        if (!record && leaf == "end" && method == "POST") route = Route::End;
        if (record && leaf == "results" && method == "GET") route = Route::Results;
        if (record && leaf == "end-detection" && method == "POST") route = Route::EndDetection;
        // An unrecognised leaf drops the session id too, so the log shows no session for a request
        // that matched no route.
        return {route, route == Route::Other ? std::string() : session_id};
    }
    return {Route::Other, {}};
}

// Returns -1 for a character that is not a hex digit, which form_decode uses to leave malformed
// escapes alone.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes form encoding: '+' becomes a space and "%41" becomes 4 * 16 + 1 = 65, 'A'. An escape
// that is cut short or has a non-hex digit is copied through as it stands, so decoding never
// fails.
std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            // Skips the two digits; the loop's own increment then steps past the percent sign.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits a query into decoded pairs, keeping order and repeated names. "a=1&b&&c=%20" gives (a,
// 1), (b, empty) and (c, space): a name without '=' gets an empty value and empty parts are
// dropped. Splitting comes before decoding so that an escaped '&' or '=' stays inside its value.
std::vector<std::pair<std::string, std::string>> form_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (part.empty()) continue;
        const auto eq = part.find('=');
        pairs.emplace_back(form_decode(part.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : form_decode(part.substr(eq + 1)));
    }
    return pairs;
}

// Lane 1 is the microphone and any other number falls to the system lane, so the lane must have
// been checked before this is called.
LaneCursor& lane_of(Cursors& cursors, std::uint8_t lane) { return lane == 1 ? cursors.microphone : cursors.system; }

}  // namespace

// Codes not listed get the placeholder "Status", so a script can answer with any number and still
// have a reason phrase.
std::string status_reason(unsigned status) {
    switch (status) {
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Status";
    }
}

// Formats a time in UTC with exactly three millisecond digits. 1500 ms after the epoch splits into
// second 1 and remainder 500, giving "1970-01-01T00:00:01.500Z".
std::string rfc3339_millis(std::chrono::system_clock::time_point at) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis % 1000));
    return text;
}

// The switch has no default, so compilers that check enum switches can warn when a Route is added
// without a name. The return after it covers values outside the enum.
std::string_view route_name(Route route) noexcept {
    switch (route) {
        case Route::StartSession: return "StartSession";
        case Route::Head: return "Head";
        case Route::FileHead: return "FileHead";
        case Route::FileReplay: return "FileReplay";
        case Route::AudioReplay: return "AudioReplay";
        case Route::WebSocket: return "WebSocket";
        case Route::End: return "End";
        case Route::Results: return "Results";
        case Route::EndDetection: return "EndDetection";
        case Route::Preferences: return "Preferences";
        case Route::CalendarEvents: return "CalendarEvents";
        case Route::Notes: return "Notes";
        case Route::Bootstrap: return "Bootstrap";
        case Route::Envelope: return "Envelope";
        case Route::Other: return "Other";
    }
    return "Other";
}

// Searches the raw header lines and returns the first match with spaces and tabs trimmed from both
// ends. A header whose value is blank gives an empty string, while a missing header gives nullopt;
// lines without a colon are skipped.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
    for (const auto& line : header_lines) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || !iequals(std::string_view(line).substr(0, colon), name)) continue;
        std::string value = line.substr(colon + 1);
        const auto first = value.find_first_not_of(" \t");
        const auto last = value.find_last_not_of(" \t");
        return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    }
    return std::nullopt;
}

// Counts the lines that carry this name, which reveals a header sent more than once; header()
// returns only the first of them.
std::size_t LoggedRequest::header_count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(header_lines.begin(), header_lines.end(), [&](const std::string& line) {
            const auto colon = line.find(':');
            return colon != std::string::npos && iequals(std::string_view(line).substr(0, colon), name);
        }));
}

// ---------------------------------------------------------------------------

Service::Service() {
    // A new Service already accepts one bearer token with its account and one crash key, and has a
    // body ready for each hosted route, so it can answer before anything is configured.
    credentials_.emplace(std::string(kBearerToken), std::string(kAccountId));
    crash_keys_.emplace(kCrashKey);
    preferences_ = R"({"featureEnabled":true,"recordingNotificationsEnabled":true,"meetingDetectionEnabled":true})";
    notes_ = R"({"notes":[]})";
    // The payload is a JSON document held as a string inside another one, hence the escaped inner
    // quotes.
    bootstrap_ = R"({"statsigPayload":"{\"dynamic_configs\":{}}"})";
}

// Must run before answer or admit_websocket: it fills in the log's path, query, route and session
// id, and returns the Plan they work from. The script is copied into the plan here, so setting a
// script later does not affect a request that has already begun.
Plan Service::begin(Incoming& request) {
    std::lock_guard lock(mutex_);
    auto& log = request.log;
    const auto question = log.target.find('?');
    log.path = log.target.substr(0, question);
    if (question != std::string::npos) log.query = form_query(std::string_view(log.target).substr(question + 1));
    auto [route, session_id] = classify(log.method, log.path);
    Plan plan;
    plan.route = route;
    plan.session_id = session_id;
    // Calls are counted per route and the count rises before it is used, so the first call to a
    // route is number 1, which is also the number to give script().
    plan.call = ++calls_[static_cast<std::size_t>(route)];
    log.route = route;
    log.call = plan.call;
    log.session_id = session_id;
    // A script for this exact call wins over one set for every call of the route. The two are not
    // merged.
    if (auto it = scripts_.find({route, plan.call}); it != scripts_.end()) {
        plan.script = it->second;
    } else if (auto every = every_.find(route); every != every_.end()) {
        plan.script = every->second;
    }
    if (route == Route::WebSocket) {
        if (auto it = websocket_scripts_.find(plan.call); it != websocket_scripts_.end()) plan.websocket = it->second;
    }
    return plan;
}

// Logs a request without working out a reply, so the status in the log stays as the caller left
// it.
void Service::log_request(const Incoming& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request.log);
    logged_.notify_all();
}

// Settles the reply to an ordinary request and logs it under the same lock, so the log entry
// exists before the caller has an answer to write.
HttpAnswer Service::answer(Incoming& request, const Plan& plan) {
    std::lock_guard lock(mutex_);
    // A scripted answer replaces own_answer entirely: credentials are not checked and no session
    // changes. A script without an answer lets own_answer run and can still add headers to its
    // result.
    HttpAnswer answer = plan.script && plan.script->answer ? *plan.script->answer : own_answer(request, plan);
    if (plan.script) {
        for (const auto& h : plan.script->extra_headers) answer.headers.push_back(h);
    }
    // A withheld answer is logged with status 0, although own_answer has already run and its
    // effects on the session remain.
    request.log.status = plan.script && plan.script->withhold ? 0 : answer.status;
    requests_.push_back(request.log);
    logged_.notify_all();
    return answer;
}

// Decides whether a WebSocket upgrade goes ahead. The checks sit in a lambda so that each early
// return still passes through the shared code below, which adds scripted headers to a refusal and
// logs the outcome.
std::variant<HttpAnswer, WebSocketAdmission> Service::admit_websocket(Incoming& request, const Plan& plan) {
    std::lock_guard lock(mutex_);
    auto decide = [&]() -> std::variant<HttpAnswer, WebSocketAdmission> {
        if (plan.script && plan.script->answer) return *plan.script->answer;
        // The credential arrives in the subprotocol header, after kPrefix, and not in
        // Authorization. The whole value is passed on in the admission.
        const auto protocol = find_header(request.headers, "Sec-WebSocket-Protocol");
        constexpr std::string_view kPrefix = "tavlin-bearer.";
        if (!protocol || !protocol->starts_with(kPrefix)) return answers::unauthorized();
        auto credential = credentials_.find(std::string_view(*protocol).substr(kPrefix.size()));
        if (credential == credentials_.end()) return answers::unauthorized();
        // The account header is optional here, but if it is sent it must match the account of the
        // credential.
        if (auto account = find_header(request.headers, "Velmora-Account-Id");
            account && *account != credential->second) {
            return answers::unauthorized();
        }
        Session* session = find(plan.session_id);
        if (session == nullptr) return answers::detail(404, "stream_session_not_found");
        // Comparing an optional with a string makes a missing header unequal, so leaving the
        // header out is refused just like an unknown mode.
        if (find_header(request.headers, "x-record-stream-ack-mode") != "accepted-durable-v1") {
            return answers::detail(400, "stream_ack_mode_unsupported");
        }
        if (session->ingress_status != "ready") return answers::detail(409, "stream_not_in_progress");
        return WebSocketAdmission{session->session_id, *protocol};
    };
    auto decision = decide();
    if (auto* refusal = std::get_if<HttpAnswer>(&decision)) {
        if (plan.script) {
            for (const auto& h : plan.script->extra_headers) refusal->headers.push_back(h);
        }
        request.log.status = plan.script && plan.script->withhold ? 0 : refusal->status;
    } else {
        // A script can have an admitted upgrade answered with the wrong status; the log then
        // records 200 instead of 101.
        const bool wrong_status = plan.websocket && plan.websocket->upgrade == UpgradeAnswer::WrongStatus;
        request.log.status = wrong_status ? 200 : 101;
    }
    requests_.push_back(request.log);
    logged_.notify_all();
    return decision;
}

// Returns the refusal to send, or nullopt when the credential is accepted. The scheme matches in
// any case, so "bearer x" works, but the token after those seven characters must match exactly. A
// wrong account is always refused, and a missing one only when account_required is set.
std::optional<HttpAnswer> Service::check_bearer(const Incoming& request, bool account_required) const {
    const auto authorization = find_header(request.headers, "Authorization");
    if (!authorization || authorization->size() < 7 || !iequals(authorization->substr(0, 7), "Bearer ")) {
        return answers::unauthorized();
    }
    auto credential = credentials_.find(std::string_view(*authorization).substr(7));
    if (credential == credentials_.end()) return answers::unauthorized();
    const auto account = find_header(request.headers, "Velmora-Account-Id");
    if (account ? *account != credential->second : account_required) return answers::unauthorized();
    return std::nullopt;
}

// Works out the unscripted reply. The order matters: unknown paths get a 404 before any credential
// check, Envelope is judged by its crash key instead of a bearer token, and the session is looked
// up only after the bearer check, so a caller without a credential can't learn which sessions
// exist.
HttpAnswer Service::own_answer(Incoming& request, const Plan& plan) {
    // These routes demand the account header; the session routes check it only when it is sent.
    const bool hosted = plan.route == Route::Preferences || plan.route == Route::CalendarEvents ||
                        plan.route == Route::Notes || plan.route == Route::Bootstrap;
    if (plan.route == Route::Other) return answers::detail(404, "Not Found");
    if (plan.route == Route::Envelope) {
        const auto key = find_header(request.headers, "X-Velmora-Crash-Key");
        if (!key || !crash_keys_.contains(*key)) return answers::detail(401, "invalid_crash_key");
        return answers::json(200, "{}");
    }
    if (auto refusal = check_bearer(request, hosted)) return *refusal;
    switch (plan.route) {
        case Route::Preferences: return answers::json(200, preferences_);
        case Route::Notes: return answers::json(200, notes_);
        case Route::Bootstrap: return answers::json(200, bootstrap_);
        case Route::CalendarEvents: return calendar(request);
        case Route::StartSession: return start_session(request);
        // The WebSocket route gets here only when its request is handled as an ordinary one, so
        // the reply asks for an upgrade.
        case Route::WebSocket: return answers::detail(400, "websocket_upgrade_required");
        default: break;
    }
    Session* session = find(plan.session_id);
    if (session == nullptr) return answers::detail(404, "stream_session_not_found");
    switch (plan.route) {
        case Route::Head:
        case Route::FileHead: return head(*session);
        case Route::FileReplay: return replay(request, *session, true);
        case Route::AudioReplay: return replay(request, *session, false);
        case Route::End: return end(request, *session);
        case Route::Results:
            // results_feeds is spliced in as raw JSON text and so must be valid JSON itself, while
            // the meeting id goes through dump() to be quoted and escaped.
            return answers::json(200, "{\"meetingId\":" + Json(session->meeting_id).dump() +
                                          ",\"feeds\":" + session->results_feeds + "}");
        case Route::EndDetection: return end_detection(request, *session);
        default: return answers::detail(404, "Not Found");
    }
}

// Creates and stores a session with random ids and an expiry 24 hours ahead. Needs mutex_ held,
// and returns a reference to the stored session, not a copy.
Session& Service::new_session(std::string recording_epoch) {
    Session session;
    session.session_id = "rsess:" + random_text(32);
    session.meeting_id = "mtg_" + random_text(20);
    session.recording_epoch = std::move(recording_epoch);
    session.expires_at = rfc3339_millis(std::chrono::system_clock::now() + std::chrono::hours(24));
    // The hook runs before the session is stored, so it may change any field, the session id
    // included, and the stored key follows. It runs with mutex_ held and must not call the
    // Service's public methods.
    if (adjust_new_session_) adjust_new_session_(session);
    // Always and Never settle admission now, overriding what the hook put in replay_admitted.
    // WhenAsked leaves it for start_session to decide.
    if (session.replay_policy != ReplayPolicy::WhenAsked) {
        session.replay_admitted = session.replay_policy == ReplayPolicy::Always;
    }
    // The id is recorded before the session is moved into the map, because the moved-from object
    // can no longer supply it.
    session_order_.push_back(session.session_id);
    auto [it, inserted] = sessions_.emplace(session.session_id, std::move(session));
    return it->second;
}

Session* Service::find(std::string_view session_id) {
    auto it = sessions_.find(session_id);
    return it == sessions_.end() ? nullptr : &it->second;
}

// Starts a session, resumes one, or repeats an earlier start, chosen by the idempotency key and
// resume_session_id. All three end in the same 201 document, built from the session's present
// state, so a repeated start shows the cursors as they are now.
HttpAnswer Service::start_session(const Incoming& request) {
    const auto key = find_header(request.headers, "Idempotency-Key");
    if (!key || key->empty()) return answers::detail(400, "idempotency_key_required");
    const Json document = parse(request.log.body);
    // Each contains check guards the lookup after it, so the order of these conditions must be
    // kept. A missing schema_version reads as null, which is not equal to 2, and is refused.
    if (!document.is_object() || document.value("schema_version", Json()) != Json(2) ||
        !document.contains("recording_epoch") || !document["recording_epoch"].is_string() ||
        !is_valid_recording_epoch(document["recording_epoch"].get<std::string>()) ||
        !document.contains("audio_format") || !document["audio_format"].is_object()) {
        return answers::detail(422, "stream_request_invalid");
    }
    const std::string epoch = document["recording_epoch"].get<std::string>();
    const bool asks_replay = document.value("http_replay", Json()) == Json(true);

    Session* session = nullptr;
    // A known key is looked up before resume_session_id, so a retry returns the session it first
    // got and creates nothing. Reusing the key with another epoch is refused. The result of find
    // needs no null check because sessions are not removed from the map.
    if (auto known = by_idempotency_key_.find(*key); known != by_idempotency_key_.end()) {
        session = find(known->second);
        if (session->recording_epoch != epoch) return answers::detail(422, "stream_request_invalid");
    } else if (document.contains("resume_session_id")) {
        const Json& resume = document["resume_session_id"];
        if (!resume.is_string()) return answers::detail(422, "stream_request_invalid");
        session = find(resume.get<std::string>());
        if (session == nullptr) return answers::detail(404, "stream_session_not_found");
        if (session->recording_epoch != epoch) return answers::detail(422, "stream_request_invalid");
        if (session->ingress_status != "ready") return answers::detail(409, "stream_not_in_progress");
        // The resuming request's key now leads to the same session, so a retry of the resume is
        // answered like a retry of a start.
        by_idempotency_key_.emplace(*key, session->session_id);
    } else {
        session = &new_session(epoch);
        session->idempotency_key = *key;
        session->start_request = request.log.body;
        by_idempotency_key_.emplace(*key, session->session_id);
    }
    // Admission sticks once granted: a later start or resume that does not ask for replay does not
    // withdraw it.
    if (asks_replay && session->replay_policy == ReplayPolicy::WhenAsked) session->replay_admitted = true;

    const std::string base = std::string(kRecordSessions) + "/" + session->session_id;
    Json j = session_document(*session);
    j["websocket_path"] = base + "/audio";
    j["http_audio_path"] = base + "/audio";
    j["resume_path"] = base + "/resume";
    j["results_path"] = base + "/results";
    j["end_path"] = base + "/end";
    j["supported_frame_versions"] = Json::array({2});
    j["supported_encodings"] = session->supported_encodings;
    j["cursors"] = cursors_json(session->durable);
    if (session->replay_admitted) {
        j["http_replay"] = true;
        // The batch limits are written only when set, and only for a session admitted to replay,
        // so a client must cope with any of them being absent.
        const std::pair<const char*, const std::optional<std::uint64_t>*> fields[] = {
            {"preferred_batch_bytes", &session->preferred_batch_bytes},
            {"preferred_batch_frames", &session->preferred_batch_frames},
            {"max_batch_bytes", &session->max_batch_bytes},
            {"max_batch_frames", &session->max_batch_frames},
            {"max_decoded_batch_bytes", &session->max_decoded_batch_bytes},
        };
        for (const auto& [name, value] : fields) {
            if (*value) j[name] = **value;
        }
    }
    return json_answer(201, j);
}

// Serves both Head and FileHead. The cursors shown are the durable ones, while next_segment_index
// rises as soon as a batch is taken, so the index can be ahead of the cursors.
HttpAnswer Service::head(Session& session) {
    Json j = session_document(session);
    if (session.processing_status) j["processing_status"] = *session.processing_status;
    // head_encodings chooses where the supported encodings appear: the body, a header, both, or
    // neither when it holds some other value.
    const bool in_body = session.head_encodings == EncodingsIn::Body || session.head_encodings == EncodingsIn::Both;
    const bool in_header = session.head_encodings == EncodingsIn::Header || session.head_encodings == EncodingsIn::Both;
    if (in_body) j["supported_encodings"] = session.supported_encodings;
    j["next_segment_index"] = session.next_segment_index;
    j["cursors"] = cursors_json(session.durable);
    if (session.end_target) j["end_target"] = end_target_json(*session.end_target);
    if (session.replay_admitted) {
        j["http_replay"] = true;
        j["expires_at"] = session.expires_at;
    }
    HttpAnswer answer = json_answer(200, j);
    if (in_header)
        answer.headers.push_back({"x-record-stream-supported-encodings", join(session.supported_encodings, ", ")});
    return answer;
}

// Takes one batch sent by HTTP. Nothing is stored unless the mode, admission and ingress checks
// pass.
HttpAnswer Service::replay(const Incoming& request, Session& session, bool file) {
    // The audio path serves a live session that fell back to replay: no admission needed.
    if (file && find_header(request.headers, "x-record-stream-mode") != "file") {
        return answers::detail(400, "stream_mode_required");
    }
    if (file && !session.replay_admitted) return answers::detail(409, "stream_replay_not_admitted");
    if (session.ingress_status != "ready") return answers::detail(409, "stream_not_in_progress");
    const auto& body = request.log.body;
    auto taken = take(session, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    if (!taken) return answers::detail(taken.error().status, taken.error().word);
    // The batch becomes durable under the same lock that took it, so the reply can say "durable"
    // at once; there is no separate "accepted" step as there is with take_batch.
    durable(session, *taken);
    return json_answer(200, acknowledgement_json(session.session_id, session.recording_epoch, true, *taken));
}

// Closes a session once its client agrees on how much audio is durable. The first success stores
// its body, and later calls get that body again whatever they send.
HttpAnswer Service::end(const Incoming& request, Session& session) {
    auto stored_answer = [&] {
        return answers::json(session.ingress_status == "completed" ? 200 : 202, *session.end_answer);
    };
    // Must come before the ingress check, since a successful end normally moves the session out of
    // "ready" and a repeated request would otherwise get a 409.
    if (session.end_answer) return stored_answer();
    const Json document = parse(request.log.body);
    std::optional<Cursors> cursors;
    if (document.is_object() && document.contains("cursors")) cursors = read_cursors(document["cursors"]);
    // cursors is set only if the document is an object, so testing it first keeps value() from
    // being called on another JSON type, where it throws.
    if (!cursors || document.value("schema_version", Json()) != Json(2) ||
        document.value("recording_epoch", Json()) != Json(session.recording_epoch)) {
        return answers::detail(422, "stream_request_invalid");
    }
    if (session.ingress_status != "ready") return answers::detail(409, "stream_not_in_progress");
    // The client must name the durable cursors exactly. If frames 0 to 9 were taken but only 0 to
    // 7 made durable, next_sequence 8 is accepted and 10 is a mismatch.
    if (*cursors != session.durable) return answers::detail(409, "stream_cursor_mismatch");
    // The target index defaults to the session's next segment; an unsigned number in the request
    // replaces it, and any other type is ignored.
    EndTarget target{session.recording_epoch, *cursors, session.next_segment_index};
    if (auto index = document.find("target_next_segment_index");
        index != document.end() && index->is_number_unsigned()) {
        target.target_next_segment_index = index->get<std::uint64_t>();
    }
    session.end_target = target;
    // The new states must be set before session_document runs, so that the answer carries the
    // status after the end and not "ready".
    session.ingress_status = session.end_ingress_status;
    session.processing_status = session.end_processing_status;
    Json j = session_document(session);
    j["processing_status"] = session.end_processing_status;
    j["cursors"] = cursors_json(session.durable);
    j["target_cursors"] = cursors_json(target.cursors);
    j["durable_cursors"] = cursors_json(session.durable);
    session.end_answer = j.dump();
    return stored_answer();
}

// Reports whether the meeting seems over. The epoch is checked even when a fixed body is set.
// Without one, the answer is "ongoing", with null details and the durable sample cursors as
// frontiers.
HttpAnswer Service::end_detection(const Incoming& request, Session& session) {
    const Json document = parse(request.log.body);
    if (!document.is_object() || document.value("recording_epoch", Json()) != Json(session.recording_epoch)) {
        return answers::detail(422, "stream_request_invalid");
    }
    if (session.end_detection_body) return answers::json(200, *session.end_detection_body);
    Json frontiers = Json::object();
    frontiers["microphone"] = session.durable.microphone.sample_cursor;
    frontiers["system"] = session.durable.system.sample_cursor;
    Json detection = Json::object();
    detection["state"] = "ongoing";
    detection["end_offset_seconds"] = nullptr;
    detection["after"] = nullptr;
    Json j = Json::object();
    j["session_id"] = session.session_id;
    j["recording_epoch"] = session.recording_epoch;
    j["evaluated_at"] = rfc3339_millis(std::chrono::system_clock::now());
    j["source_sample_frontiers"] = frontiers;
    j["transcript_revisions"] = Json::object();
    j["evidence_status"] = "available";
    j["detection"] = detection;
    return json_answer(200, j);
}

// Serves the configured page whose cursor equals the one asked for. A request without a cursor
// looks for the page with an empty cursor, so the first page must have one. If the query repeats
// the parameter, the last value counts.
HttpAnswer Service::calendar(const Incoming& request) {
    std::string cursor;
    for (const auto& [name, value] : request.log.query) {
        if (name == "cursor") cursor = value;
    }
    // With no pages configured there is nothing to continue from, so any cursor is refused and a
    // plain request gets an empty list.
    if (calendar_pages_.empty()) {
        if (!cursor.empty()) return answers::detail(400, "invalid_cursor");
        Json j = Json::object();
        j["events"] = Json::array();
        j["generatedAt"] = rfc3339_millis(std::chrono::system_clock::now());
        j["stale"] = false;
        j["truncated"] = false;
        return json_answer(200, j);
    }
    for (const auto& page : calendar_pages_) {
        if (page.cursor == cursor) return answers::json(200, page.body);
    }
    return answers::detail(400, "invalid_cursor");
}

// ---------------------------------------------------------------------------
// Batches.

std::expected<TakenBatch, BatchRefusal> Service::take(Session& session, std::span<const std::uint8_t> body) {
    auto frames = read_batch(body, session.recording_epoch);
    if (!frames) return std::unexpected(BatchRefusal{422, "stream_frame_invalid"});

    // Check every frame against what is held, and against the frames before it in the batch.
    Cursors next = session.received;
    bool any_new = false;
    for (const auto& frame : *frames) {
        LaneCursor& lane = lane_of(next, frame.lane);
        const auto& held = frame.lane == 1 ? session.microphone_frames : session.system_frames;
        const LaneCursor& received = lane_of(session.received, frame.lane);
        // The sequence number of the oldest frame kept. With next_sequence 10 and 4 frames held it
        // is 6, so frame 8 is held[2]. The min stops the unsigned subtraction from wrapping if
        // more frames are held than the cursor accounts for.
        const std::uint64_t first_held =
            received.next_sequence - std::min<std::uint64_t>(received.next_sequence, held.size());
        if (frame.sequence < received.next_sequence) {
            if (frame.sequence < first_held) continue;  // before what the double keeps: taken as held
            // A resent frame must match the held one byte for byte; the same sequence number with
            // other content is a conflict.
            const auto& kept = held[frame.sequence - first_held].bytes;
            if (!std::equal(kept.begin(), kept.end(), frame.bytes.begin(), frame.bytes.end())) {
                return std::unexpected(BatchRefusal{409, "stream_frame_conflict"});
            }
            continue;
        }
        // With 5 expected, frames 5, 6, 6 end in a conflict, because the second 6 is below the
        // expected 7, whereas 5, 6, 8 end in a gap. A repeat within one batch is refused even when
        // its bytes are the same.
        if (frame.sequence != lane.next_sequence) {
            return std::unexpected(
                BatchRefusal{409, frame.sequence < lane.next_sequence ? "stream_frame_conflict" : "stream_frame_gap"});
        }
        // Samples must join up as well: a frame has to start at the sample where the lane's
        // previous one ended.
        if (frame.sample_start != lane.sample_cursor) return std::unexpected(BatchRefusal{409, "stream_frame_gap"});
        lane = {frame.sequence + 1, frame.sample_end};
        any_new = true;
    }

    TakenBatch taken;
    // A batch counts as a duplicate only if none of its frames is new. With 5 expected, 3, 4, 5, 6
    // is not one: 3 and 4 are compared with what is held, 5 and 6 are stored.
    taken.duplicate = !any_new;
    if (any_new) {
        // Only a batch that brings something new uses up a segment index, so resending does not
        // shift the numbering.
        taken.segment_index = session.next_segment_index++;
        for (const auto& frame : *frames) {
            LaneCursor& lane = lane_of(session.received, frame.lane);
            // Skips the frames that were held before this batch; the first loop has already
            // compared them.
            if (frame.sequence < lane.next_sequence) continue;
            // The cursor must move before the frame is built, because the frame stores a copy of
            // session.received as the position reached after it. A resent batch is answered from
            // that copy.
            lane = {frame.sequence + 1, frame.sample_end};
            ReceivedFrame kept{frame.lane,
                               frame.encoding,
                               frame.sequence,
                               frame.sample_start,
                               frame.sample_end,
                               frame.generation,
                               std::vector<std::uint8_t>(frame.bytes.begin(), frame.bytes.end()),
                               taken.segment_index,
                               session.received};
            (frame.lane == 1 ? session.microphone_frames : session.system_frames).push_back(std::move(kept));
        }
        taken.cursors = session.received;
        return taken;
    }
    // Every frame held already: the batch ends where its last frame did.
    const auto& last = frames->back();
    const auto& held = last.lane == 1 ? session.microphone_frames : session.system_frames;
    const LaneCursor& received = lane_of(session.received, last.lane);
    const std::uint64_t first_held =
        received.next_sequence - std::min<std::uint64_t>(received.next_sequence, held.size());
    // Repeats the segment index and cursors recorded with the last frame, so a batch sent again
    // after its acknowledgement was lost gets the same position, even if later batches have
    // arrived since.
    if (last.sequence >= first_held) {
        const auto& kept = held[last.sequence - first_held];
        taken.segment_index = kept.segment_index;
        taken.cursors = kept.cursors_after;
    } else {
        // The last frame is no longer kept, so its segment is unknown. The most recent index
        // stands in, or 0 if none was used, and the cursor of the frame's lane is set back to just
        // after that frame.
        taken.segment_index = session.next_segment_index == 0 ? 0 : session.next_segment_index - 1;
        taken.cursors = session.received;
        lane_of(taken.cursors, last.lane) = {last.sequence + 1, last.sample_end};
    }
    return taken;
}

// Moves each durable lane forward to where the batch ended and never back, so making an older or
// duplicate batch durable late does no harm to the cursors. A lane is replaced as a whole, which
// keeps its sequence and sample cursor paired.
void Service::durable(Session& session, const TakenBatch& batch) {
    for (std::uint8_t lane : {std::uint8_t{1}, std::uint8_t{2}}) {
        LaneCursor& held = lane_of(session.durable, lane);
        const LaneCursor& reached = lane == 1 ? batch.cursors.microphone : batch.cursors.system;
        if (reached.next_sequence > held.next_sequence) held = reached;
    }
}

// Takes a batch without making it durable. The caller decides if and when to call make_durable
// with the result, so "accepted" and "durable" can be acknowledged at different times.
std::expected<TakenBatch, BatchRefusal> Service::take_batch(const std::string& session_id,
                                                            std::span<const std::uint8_t> body) {
    std::lock_guard lock(mutex_);
    Session* session = find(session_id);
    if (session == nullptr) return std::unexpected(BatchRefusal{404, "stream_session_not_found"});
    if (session->ingress_status != "ready") return std::unexpected(BatchRefusal{409, "stream_not_in_progress"});
    return take(*session, body);
}

// Does nothing when the session is unknown.
void Service::make_durable(const std::string& session_id, const TakenBatch& batch) {
    std::lock_guard lock(mutex_);
    if (Session* session = find(session_id)) durable(*session, batch);
}

// Builds the acknowledgement text without changing the session. A script can replace the session
// id or the epoch with another value; an empty one means the real value is used. An unknown
// session gives an empty epoch.
std::string Service::acknowledgement(const std::string& session_id, bool is_durable, const TakenBatch& batch,
                                     const BatchScript& script) {
    std::lock_guard lock(mutex_);
    const Session* session = find(session_id);
    const std::string epoch = !script.recording_epoch.empty() ? script.recording_epoch
                              : session != nullptr            ? session->recording_epoch
                                                              : std::string();
    return acknowledgement_json(script.session_id.empty() ? session_id : script.session_id, epoch, is_durable, batch)
        .dump();
}

// ---------------------------------------------------------------------------
// The log and the settings.

void Service::log_connection(const LoggedConnection& connection) {
    std::lock_guard lock(mutex_);
    for (auto& known : connections_) {
        if (known.id == connection.id) {
            known = connection;
            return;
        }
    }
    connections_.push_back(connection);
    logged_.notify_all();
}

// Stamps the end time on the entry with this id; an id that is not in the log, perhaps because it
// was cleared, is ignored.
void Service::log_connection_end(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    for (auto& known : connections_) {
        if (known.id == id) known.ended_at = std::chrono::system_clock::now();
    }
    logged_.notify_all();
}

void Service::log_message(LoggedMessage message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
    logged_.notify_all();
}

// Like requests() and messages(), returns a copy made under the lock, so the caller can read it
// while traffic goes on but won't see later entries in it.
std::vector<LoggedConnection> Service::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

std::vector<LoggedRequest> Service::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<LoggedMessage> Service::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::size_t Service::calls(Route route) const {
    std::lock_guard lock(mutex_);
    return calls_[static_cast<std::size_t>(route)];
}

// Blocks until the log holds at least count connections, and returns false if the limit passes
// first. The lock is released while waiting, so other threads can log. The count covers everything
// logged since the last clear_log, not since this call; the two waits below work the same way.
bool Service::wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return logged_.wait_for(lock, limit, [&] { return connections_.size() >= count; });
}

bool Service::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return logged_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

bool Service::wait_for_messages(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return logged_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
}

// Empties the three logs but leaves the call counters alone, so scripts set afterwards must still
// use call numbers that count from the Service's start.
void Service::clear_log() {
    std::lock_guard lock(mutex_);
    connections_.clear();
    requests_.clear();
    messages_.clear();
}

// Adds a token, or gives a known token a new account.
void Service::accept_credential(std::string token, std::string account_id) {
    std::lock_guard lock(mutex_);
    credentials_.insert_or_assign(std::move(token), std::move(account_id));
}

void Service::accept_crash_key(std::string key) {
    std::lock_guard lock(mutex_);
    crash_keys_.insert(std::move(key));
}

// Takes effect at the next credential check; a WebSocket that is already admitted is not touched
// here. An unknown token is ignored.
void Service::refuse_credential(std::string_view token) {
    std::lock_guard lock(mutex_);
    if (auto it = credentials_.find(token); it != credentials_.end()) credentials_.erase(it);
}

// Creates a session without a start request, so it has no idempotency key. The on_new_session hook
// applies to it as well.
std::string Service::create_session(std::string recording_epoch) {
    std::lock_guard lock(mutex_);
    return new_session(std::move(recording_epoch)).session_id;
}

std::vector<std::string> Service::session_ids() const {
    std::lock_guard lock(mutex_);
    return session_order_;
}

// Returns a snapshot: changing it does not change the stored session, which is what update_session
// is for.
std::optional<Session> Service::session(std::string_view session_id) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
}

// Runs change on the stored session with mutex_ held, so change must not call the Service's public
// methods. Returns false, without calling it, when the session is unknown.
bool Service::update_session(std::string_view session_id, const std::function<void(Session&)>& change) {
    std::lock_guard lock(mutex_);
    Session* session = find(session_id);
    if (session == nullptr) return false;
    // A copy, since change receives the whole session and may overwrite its id.
    const std::string id = session->session_id;
    change(*session);
    session->session_id = id;  // the map's key
    return true;
}

// Affects only sessions created from now on. An empty function removes the hook.
void Service::on_new_session(std::function<void(Session&)> adjust) {
    std::lock_guard lock(mutex_);
    adjust_new_session_ = std::move(adjust);
}

// The body is sent exactly as given, without being parsed, so a test can also serve malformed
// JSON. The notes and bootstrap setters do the same.
void Service::set_preferences(std::string body) {
    std::lock_guard lock(mutex_);
    preferences_ = std::move(body);
}

void Service::set_calendar_pages(std::vector<CalendarPage> pages) {
    std::lock_guard lock(mutex_);
    calendar_pages_ = std::move(pages);
}

void Service::set_notes(std::string body) {
    std::lock_guard lock(mutex_);
    notes_ = std::move(body);
}

void Service::set_bootstrap(std::string body) {
    std::lock_guard lock(mutex_);
    bootstrap_ = std::move(body);
}

// Sets the script for one numbered call of a route, counting from 1, and replaces any script
// already set for it. A number that has already passed has no effect.
void Service::script(Route route, std::size_t call, HttpScript script) {
    std::lock_guard lock(mutex_);
    scripts_.insert_or_assign({route, call}, std::move(script));
}

// Applies to each call of the route that has no script of its own, including calls after one that
// had.
void Service::script_every(Route route, HttpScript script) {
    std::lock_guard lock(mutex_);
    every_.insert_or_assign(route, std::move(script));
}

// The number counts calls to the WebSocket route, refused ones included. This script is separate
// from the HTTP one, and a call may have both: the HTTP script can refuse the upgrade, in which
// case no admission is returned.
void Service::script_websocket(std::size_t call, WebSocketScript script) {
    std::lock_guard lock(mutex_);
    websocket_scripts_.insert_or_assign(call, std::move(script));
}

}  // namespace norvalis::network::hosted_double
