#pragma once

// The hosted-service double: an in-process HTTPS and WebSocket server that
// answers as the maker's hosted service does, fails on command and records
// every byte it received. The network client and the recording runtime are
// tested against it, over real TLS on loopback, instead of against mocks of
// their own classes. It shares no code with the client: its JSON, its frame
// checks and its paths are its own, written from what the client expects of
// the service.
//
// Lifetime. Constructing a HostedServiceDouble starts it: a throwaway CA and a
// server certificate (for "localhost" and 127.0.0.1) are made with OpenSSL,
// written to a fresh temporary directory, and one io_context thread serves
// two ports on 127.0.0.1, both ephemeral: a TLS port and a plain port (for the
// loopback "http" and "ws" cases). `stop` (or the destructor) closes every
// connection, joins the thread and removes the directory. Several doubles run
// side by side; none keeps global state. Every member is safe to call from any
// thread except the double's own; after `stop` the addresses, the sessions and
// the log can still be read.
//
// What it serves (<sid> is a session id "rsess:" + 32 characters):
//
//   route         request                                                      own answer
//   StartSession  POST  /backend-api/meetings/stream/v2/sessions               201 start answer
//   Head          GET   /backend-api/record/stream/v2/sessions/<sid>/head      200 stream head
//   FileHead      GET   /backend-api/meetings/stream/v2/sessions/<sid>/file    200 stream head
//   FileReplay    PATCH /backend-api/meetings/stream/v2/sessions/<sid>/file    200 "durable" acknowledgement
//   AudioReplay   PATCH /backend-api/record/stream/v2/sessions/<sid>/audio     200 "durable" acknowledgement
//   WebSocket     GET   /backend-api/record/stream/v2/sessions/<sid>/audio     101, then acknowledgements
//   End           POST  /backend-api/meetings/stream/v2/sessions/<sid>/end     200 (202 unless "completed")
//   Results       GET   /backend-api/record/stream/v2/sessions/<sid>/results   200 {"meetingId","feeds"}
//   EndDetection  POST  /backend-api/record/stream/v2/sessions/<sid>/end-detection   200 verdict
//   Preferences   GET   /backend-api/meetings/settings/preferences             200 settings
//   CalendarEvents GET  /backend-api/meetings/calendar/events                  200 the page the cursor names
//   Notes         GET   /backend-api/meetings/notes                            200 notes
//   Bootstrap     POST  /backend-api/quib/statsig/bootstrap                    200 the feature-flag bootstrap
//   Envelope      POST  /api/<project>/envelope                               200 {} (crash reports)
//   Other         anything else (the unmapped "/record/" spellings of the
//                 start, end and file paths among them)                      404 {"detail":"Not Found"}
//
// Checks before an own answer (each failure answers with a JSON {"detail"}):
//   - Envelope takes no bearer token: "X-Velmora-Crash-Key" must be an
//     accepted crash key (kCrashKey from the start), else 401
//     "invalid_crash_key"; the body is not read back (tests parse the log).
//   - every route but Other: "Authorization: Bearer <token>" with an accepted token, else
//     401 "invalid_token"; the WebSocket takes its token from
//     "Sec-WebSocket-Protocol: tavlin-bearer.<token>" instead and echoes that
//     value exactly. The account id header ("Velmora-Account-Id", any case)
//     must name the token's account; the hosted routes require it.
//   - session routes: an unknown session is 404 "stream_session_not_found".
//   - start: no "Idempotency-Key" is 400 "idempotency_key_required"; a body
//     that is not a start document (schema_version 2, a valid recording epoch,
//     an "audio_format" object) is 422 "stream_request_invalid". The same key
//     gives the same session again; "resume_session_id" names an existing
//     session (404 when unknown, 422 for another recording epoch, 409
//     "stream_not_in_progress" unless "ready"). "http_replay": true makes
//     the session admit replay (see ReplayPolicy); an answer that admits it
//     carries "http_replay" and the five batch fields.
//   - WebSocket: "x-record-stream-ack-mode: accepted-durable-v1" or 400
//     "stream_ack_mode_unsupported"; a request that is no upgrade is 400
//     "websocket_upgrade_required".
//   - FileReplay: "x-record-stream-mode: file" or 400 "stream_mode_required";
//     a session that does not admit replay is 409 "stream_replay_not_admitted".
//     AudioReplay (a live session after its fall-back) needs no admission.
//   - audio (WebSocket and replay) and end need a "ready" session, else 409
//     "stream_not_in_progress".
//   - end: the body must be an end document for the session's epoch (422
//     "stream_request_invalid") whose cursors equal the durable cursors (409
//     "stream_cursor_mismatch"). A second end answers the first end's answer.
//
// Frames. A WebSocket binary message or a replay body is one batch: MSTR
// version 2 frames back to back. The double checks each header and both
// digests against the session's recording epoch, and per lane that sequences
// and sample cursors are contiguous. A frame it holds already must come again
// byte for byte. Failures: 422 "stream_frame_invalid", 409 "stream_frame_gap",
// 409 "stream_frame_conflict" (over the WebSocket: a close frame, code 1007,
// with the same word as reason; 1008 for a session no longer "ready").
// Nothing of a refused batch is kept.
//
// Acknowledgements. A batch with at least one new frame gets the next segment
// index: over the WebSocket "accepted", then "durable"; by replay one
// "durable". A batch of frames held already gets one "durable" with
// "duplicate": true and the segment index of its last frame. Either names the
// cursors after the batch's last frame. Frames count as received when the
// batch is read and as durable when the "durable" acknowledgement goes out (a
// replay: when it is answered). Heads and end answers report the durable
// cursors.
//
// Scripts. Per route and per call number (1 for the route's first request
// since start, whatever the session), an HttpScript replaces or delays the
// own answer; a replaced answer leaves the service's state as it was, while a
// delayed, trickled or withheld own answer has been acted on. On the
// WebSocket route an HttpScript's answer replaces the upgrade (a 401, a 503
// with Retry-After), and a WebSocketScript of the same call number scripts
// the connection. Every request whose head was read counts a call.
//
// Log. Every connection (after its TLS handshake), every request as received
// (request line, header lines in order and spelling, body, connection id,
// SNI, ALPN, time; logged once its answer is decided, before any delay) and
// every WebSocket message in either direction (pings sent and pongs received
// among them). Tests assert wire facts on it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvalis::network::hosted_double {

// The credential every double accepts from the start.
inline constexpr std::string_view kBearerToken = "double-bearer-token";
inline constexpr std::string_view kAccountId = "acct_double";
// The crash-report key every double accepts from the start.
inline constexpr std::string_view kCrashKey = "double-crash-key";

enum class Route : std::uint8_t {
    StartSession,
    Head,
    FileHead,
    FileReplay,
    AudioReplay,
    WebSocket,
    End,
    Results,
    EndDetection,
    Preferences,
    CalendarEvents,
    Notes,
    Bootstrap,
    Envelope,
    Other,
};
inline constexpr std::size_t kRouteCount = 15;
std::string_view route_name(Route route) noexcept;

// ---------------------------------------------------------------------------
// Sessions: the service's state, as plain data a test reads and sets.

struct LaneCursor {
    std::uint64_t next_sequence = 0;
    std::uint64_t sample_cursor = 0;
    friend bool operator==(const LaneCursor&, const LaneCursor&) = default;
};

struct Cursors {
    LaneCursor microphone;
    LaneCursor system;
    friend bool operator==(const Cursors&, const Cursors&) = default;
};

struct EndTarget {
    std::string recording_epoch;
    Cursors cursors;
    std::optional<std::uint64_t> target_next_segment_index;
    friend bool operator==(const EndTarget&, const EndTarget&) = default;
};

// One frame the service holds, as it arrived.
struct ReceivedFrame {
    std::uint8_t lane = 0;  // 1 microphone, 2 system
    std::uint8_t encoding = 0;
    std::uint64_t sequence = 0;
    std::uint64_t sample_start = 0;
    std::uint64_t sample_end = 0;
    std::uint64_t generation = 0;
    std::vector<std::uint8_t> bytes;  // the whole frame, header included
    std::uint64_t segment_index = 0;
    Cursors cursors_after;  // both lanes' received cursors after this frame
};

// When the start and head answers admit HTTP replay.
enum class ReplayPolicy : std::uint8_t {
    WhenAsked,  // once a start or resume request carried "http_replay": true
    Always,
    Never,
};

// Where a head answer lists the supported encodings.
enum class EncodingsIn : std::uint8_t { Body, Header, Both, Neither };

struct Session {
    std::string session_id;
    std::string meeting_id;
    std::string recording_epoch;
    std::string idempotency_key;
    std::string start_request;  // the body of the request that created it (empty when made by create_session)

    std::string ingress_status = "ready";
    std::optional<std::string> processing_status;  // in heads when set; the end sets it
    std::uint64_t next_segment_index = 0;
    Cursors received;  // after every frame read
    Cursors durable;   // what heads, start answers and end answers report
    // Frames held per lane: lane L holds the sequences
    // [received.L.next_sequence - frames.size(), received.L.next_sequence).
    std::vector<ReceivedFrame> microphone_frames;
    std::vector<ReceivedFrame> system_frames;

    ReplayPolicy replay_policy = ReplayPolicy::WhenAsked;
    bool replay_admitted = false;
    std::string expires_at;  // RFC 3339; written with "http_replay" in heads; a day after creation
    // The five batch fields of a start answer that admits replay; an empty one is left out.
    std::optional<std::uint64_t> preferred_batch_bytes = 1'048'576;
    std::optional<std::uint64_t> preferred_batch_frames = 128;
    std::optional<std::uint64_t> max_batch_bytes = 4'194'304;
    std::optional<std::uint64_t> max_batch_frames = 512;
    std::optional<std::uint64_t> max_decoded_batch_bytes = 8'388'608;

    std::vector<std::string> supported_encodings{"opus", "pcm_s16le", "silence"};
    EncodingsIn head_encodings = EncodingsIn::Body;

    std::optional<EndTarget> end_target;
    // What the end makes of the session: its ingress and processing status.
    // The end answers 200 for "completed" and 202 for anything else.
    std::string end_ingress_status = "completed";
    std::string end_processing_status = "processing";
    std::optional<std::string> end_answer;  // the stored end answer, sent again by a second end

    std::string results_feeds = "[]";               // JSON text of the results' "feeds"
    std::optional<std::string> end_detection_body;  // JSON text; when empty an "ongoing" verdict is built
};

// ---------------------------------------------------------------------------
// Scripted HTTP answers.

struct Header {
    std::string name;
    std::string value;
};

enum class Framing : std::uint8_t {
    ContentLength,   // "Content-Length" (or announced_length), then the body
    Chunked,         // "Transfer-Encoding: chunked", chunk_size bytes per chunk
    CloseDelimited,  // neither header: the body ends when the connection does
};

// An answer written byte for byte as given: the status line, the headers in
// order and spelling, the framing header, a blank line, the body.
struct HttpAnswer {
    unsigned status = 200;
    std::vector<Header> headers;
    std::string body;
    Framing framing = Framing::ContentLength;
    // A Content-Length other than the body's size; the connection closes after the body.
    std::optional<std::uint64_t> announced_length;
    std::size_t chunk_size = 16'384;
};

// Bytes moved in pieces with a pause before each piece after the first.
struct Pace {
    std::size_t piece_bytes = 1;
    std::chrono::milliseconds pause{10};
};

struct HttpScript {
    // Sent instead of the own answer; the request is then not acted on.
    std::optional<HttpAnswer> answer = {};
    // Appended to whichever answer goes out.
    std::vector<Header> extra_headers = {};
    // Waited before the answer is written.
    std::chrono::milliseconds delay{0};
    // The answer is never written; the connection stays open until the client closes it.
    bool withhold = false;
    // The answer is written in pieces.
    std::optional<Pace> trickle = {};
    // The request body is read in pieces (LoggedRequest::body_reads counts them).
    std::optional<Pace> slow_body_read = {};
};

// Canned answers of the service's refusals.
namespace answers {

HttpAnswer json(unsigned status, std::string body);
// {"detail":"<detail>"}
HttpAnswer detail(unsigned status, std::string_view detail);
// 403 with the body of a refusal reason: 0 "record_feature_disabled", 1 "Paid
// plan required.", 2 /detail/code "quorum_verification_required", 3
// /error/code "view_as_access_denied", 4 /detail/message "Endpoint requires a
// federal compliance workspace", 5 the other federal message.
HttpAnswer forbidden(int reason);
HttpAnswer redirect(unsigned status, std::string location);
HttpAnswer unauthorized();
// Retry-After as digits, or as an HTTP date with an optional Date header.
HttpAnswer retry_after_seconds(unsigned status, std::string_view seconds);
HttpAnswer retry_after_date(unsigned status, std::chrono::system_clock::time_point retry_at,
                            std::optional<std::chrono::system_clock::time_point> date = std::nullopt);
// A body that is not JSON.
HttpAnswer malformed_json(unsigned status = 200);
// A JSON body of exactly `bytes` bytes (at least 12).
HttpAnswer oversized(unsigned status, std::size_t bytes, Framing framing = Framing::ContentLength);

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point at);

}  // namespace answers

// ---------------------------------------------------------------------------
// Scripted WebSocket connections.

// How an upgrade is answered. Every form but Accept is written by the double
// itself and ends the connection; every one but UnusualSpelling and
// PingWithAnswer breaks one rule of a good 101 answer.
enum class UpgradeAnswer : std::uint8_t {
    Accept,           // Beast's websocket::stream accepts, echoing the protocol
    WrongStatus,      // "HTTP/1.1 200 OK" with every upgrade header
    WrongAccept,      // a "Sec-WebSocket-Accept" of another key
    ContentLength5,   // "Content-Length: 5" and five bytes
    Extension,        // "Sec-WebSocket-Extensions: permessage-deflate"
    OtherProtocol,    // "Sec-WebSocket-Protocol: tavlin-bearer.other"
    UnusualSpelling,  // a good answer: "upgrade: WebSocket", "Connection: keep-alive, Upgrade"
    PingWithAnswer,   // a good answer and a ping frame ("ping") in the same write
};

enum class Ending : std::uint8_t {
    Fin,          // TLS close_notify (on TLS), then TCP FIN: the stream ends at a frame boundary
    FinMidFrame,  // half of a text frame, then as Fin
    Reset,        // TCP RST
    CloseFrame,   // a WebSocket close frame with close_code; the client's reply is logged
    TlsGarbage,   // bytes that are no TLS record, under the TLS layer (on the plain port: as Fin)
};

enum class AckSend : std::uint8_t { Once, Withhold, Twice };

// What the double does with one batch on a connection.
struct BatchScript {
    std::chrono::milliseconds accepted_delay{0};
    std::chrono::milliseconds durable_delay{0};
    AckSend accepted = AckSend::Once;
    AckSend durable = AckSend::Once;            // Withhold leaves the batch's frames received, not durable
    std::string session_id;                     // named in the acks instead of the session's, when not empty
    std::string recording_epoch;                // likewise
    std::optional<std::string> binary_message;  // sent before the acks
    std::size_t text_message_bytes = 0;         // a text message of this size sent before the acks
    // The two messages above go out in fragments of this many bytes (0: one frame each).
    std::size_t fragment_bytes = 0;
    // A ping with this payload, sent before the messages above, or after the
    // first fragment of the first of them when they are fragmented. The
    // client's pongs are logged.
    std::optional<std::string> ping;
};

struct WebSocketScript {
    UpgradeAnswer upgrade = UpgradeAnswer::Accept;
    // The connection ends, as `ending` says, in place of the frame the double
    // would send after this many: 0 ends it once the first batch is read, 1
    // after its "accepted".
    std::optional<std::size_t> end_after_frames;
    Ending ending = Ending::Fin;
    std::uint16_t close_code = 1000;
    std::map<std::size_t, BatchScript> batches;  // by batch number on the connection, from 1
};

// ---------------------------------------------------------------------------
// Certificates and the trust bundles of the client's cases.

// Every certificate but OtherHost names localhost, 127.0.0.1 and the address
// the double listens on.
enum class ServerCertificate : std::uint8_t {
    Trusted,    // signed by the CA of ca_file()
    OtherCa,    // signed by another CA (other_ca_file())
    Expired,    // signed by the CA, expired yesterday
    OtherHost,  // signed by the CA, for "other.invalid" only
};

// The TLS versions later handshakes accept.
enum class TlsVersions : std::uint8_t {
    Current,     // TLS 1.2 and 1.3
    OnlyTls1_1,  // TLS 1.1 alone, as an old server speaks it (a client that asks for 1.2 or later is refused)
};

struct BundleFiles {
    std::filesystem::path exact_limit;          // 1,048,576 bytes: filler, then the CA certificate
    std::filesystem::path over_limit;           // one byte more
    std::filesystem::path key_only;             // a private key, no certificate
    std::filesystem::path certificate_and_key;  // the CA certificate and a private key
};

// A calendar events page, answered to the request whose "cursor" equals
// `cursor` (the first page has none: an empty cursor). Another cursor is
// 400 "invalid_cursor".
struct CalendarPage {
    std::string cursor;
    std::string body;
};

// ---------------------------------------------------------------------------
// The log.

struct LoggedConnection {
    std::uint64_t id = 0;
    bool tls = false;
    std::string sni;                        // the server name the client sent
    std::vector<std::string> alpn_offered;  // the protocols the client offered
    std::string alpn;                       // the one chosen ("http/1.1" when offered)
    std::string handshake_error;            // empty when the TLS handshake succeeded
    bool silenced = false;                  // held open without any answer
    std::chrono::system_clock::time_point accepted_at;
    // When the double saw the connection end (the client closed or reset it,
    // or the double ended it); none while it is open.
    std::optional<std::chrono::system_clock::time_point> ended_at;
};

struct LoggedRequest {
    std::uint64_t connection_id = 0;
    bool tls = false;
    std::string sni;
    std::string alpn;
    std::chrono::system_clock::time_point received_at;
    std::string request_line;               // without CRLF
    std::vector<std::string> header_lines;  // without CRLF, as received
    std::string body;
    std::size_t body_reads = 0;
    std::string method;
    std::string target;  // path and query as received
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;  // form-decoded, in order
    Route route = Route::Other;
    std::size_t call = 0;  // the route's call number
    std::string session_id;
    unsigned status = 0;  // what the double answered; 0 when withheld

    // The value of the first header of that name (ASCII case ignored), trimmed.
    std::optional<std::string> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
};

enum class Direction : std::uint8_t { Received, Sent };
enum class MessageKind : std::uint8_t { Text, Binary, Close, Ping, Pong };

struct LoggedMessage {
    std::uint64_t connection_id = 0;
    std::string session_id;
    Direction direction = Direction::Received;
    MessageKind kind = MessageKind::Text;
    std::string data;
    std::uint16_t close_code = 0;
    std::chrono::system_clock::time_point at;
};

// ---------------------------------------------------------------------------

class HostedServiceDouble {
public:
    // Starts the double; throws std::runtime_error when it cannot.
    HostedServiceDouble();
    // The trusted certificate also names these hosts, for clients whose
    // endpoint must carry a fixed host name (they connect to 127.0.0.1).
    explicit HostedServiceDouble(const std::vector<std::string>& extra_names);
    // Listening on another loopback address (whose certificate names it too)
    // and, when `tls_port` is not 0, on that TLS port: at 443 the origin
    // carries no port, as the hosted service's does, for clients that refuse
    // an endpoint with one. A port below 1024 needs the privilege to bind it.
    struct Listen {
        std::string address = "127.0.0.1";
        std::uint16_t tls_port = 0;
    };
    HostedServiceDouble(const std::vector<std::string>& extra_names, const Listen& listen);
    ~HostedServiceDouble();
    HostedServiceDouble(const HostedServiceDouble&) = delete;
    HostedServiceDouble& operator=(const HostedServiceDouble&) = delete;

    // Closes every connection, joins the thread, removes the directory. Idempotent.
    void stop();

    // Where it listens. origin() names "localhost" (SNI and the name check;
    // the double listens on 127.0.0.1 only, so a client that tries ::1 first
    // is refused there and goes on), ip_origin() the address it listens on
    // (127.0.0.1 unless told another; without ":443"), plain_origin() the
    // plain port.
    std::uint16_t port() const;
    std::uint16_t plain_port() const;
    std::string origin() const;
    std::string ip_origin() const;
    std::string plain_origin() const;
    std::string sessions_endpoint() const;  // origin() + "/backend-api/record/stream/v2/sessions"

    // The temporary directory and the CA to trust ("VEXIL_CA_CERTIFICATE").
    std::filesystem::path directory() const;
    std::filesystem::path ca_file() const;
    std::string ca_pem() const;

    // The certificate later TLS handshakes present (made on first request).
    void present_certificate(ServerCertificate which);
    void offer_tls_versions(TlsVersions which);
    std::filesystem::path other_ca_file();
    BundleFiles bundle_files();

    // Credentials: a bearer token and the account id that goes with it.
    void accept_credential(std::string token, std::string account_id);
    void refuse_credential(std::string_view token);
    // Crash-report keys of the envelope route.
    void accept_crash_key(std::string key);

    // Sessions.
    std::string create_session(std::string recording_epoch);  // a "ready" session, as a start makes it
    std::vector<std::string> session_ids() const;             // in creation order
    std::optional<Session> session(std::string_view session_id) const;
    // `change` and `adjust` run under the double's lock (adjust on its thread):
    // they must not call the double. A changed session_id is kept by `adjust`
    // (the new session is known by it) and ignored by `update_session`.
    bool update_session(std::string_view session_id, const std::function<void(Session&)>& change);
    // Runs on every session a start or create_session makes, before it is answered.
    void on_new_session(std::function<void(Session&)> adjust);

    // Hosted routes' bodies (JSON text). The bootstrap starts as one whose
    // payload holds no config: {"statsigPayload":"{\"dynamic_configs\":{}}"}.
    void set_preferences(std::string body);
    void set_calendar_pages(std::vector<CalendarPage> pages);
    void set_notes(std::string body);
    void set_bootstrap(std::string body);

    // Scripts.
    void script(Route route, std::size_t call, HttpScript script);
    void script_every(Route route, HttpScript script);  // calls without a script of their own
    void script_websocket(std::size_t call, WebSocketScript script);
    // Closes the listening sockets (connections are refused) for the given
    // time, or until accept_connections when it is zero.
    void refuse_connections(std::chrono::milliseconds for_how_long = std::chrono::milliseconds{0});
    void accept_connections();
    // The next `count` connections are accepted and never answered (no TLS handshake either).
    void silence_connections(std::size_t count);

    // The log.
    std::vector<LoggedConnection> connections() const;
    std::vector<LoggedRequest> requests() const;
    std::vector<LoggedRequest> requests(Route route) const;
    std::vector<LoggedMessage> messages() const;
    std::size_t calls(Route route) const;
    // Wait until the log holds at least `count` entries; false when the limit passed first.
    bool wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;
    bool wait_for_messages(std::size_t count, std::chrono::milliseconds limit) const;
    void clear_log();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norvalis::network::hosted_double
