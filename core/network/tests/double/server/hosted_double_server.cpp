// hosted-double-server: the hosted-service double as a program of its own,
// for tests that run the application as a separate process.
//
//   hosted-double-server [--address A] [--preferences FILE] [--calendar FILE]
//                        [--notes FILE] [--bootstrap FILE] [--request-log FILE]
//                        [--frame-log FILE] [--frame-summary FILE]
//                        [--certificate trusted|other-ca|expired|other-host]
//                        [--tls-versions current|only-1.1]
//
// It starts the double as a test hosted origin (test_origin.hpp: the origin
// by address, the fake Vexil tool's signed-in account 1 accepted) and prints
// one line on standard output:
//   port <port> origin <origin> ca <CA file>
// The CA file comes last and runs to the end of the line. A client process
// gets NORVALIS_TEST_HOSTED_ORIGIN=<origin> and VEXIL_CA_CERTIFICATE=<CA
// file>. The origin is https://127.0.0.1:<port>; with --address it is
// https://A, the double listening on A (a loopback address other than
// 127.0.0.1) at port 443 with a certificate naming A, so that the origin
// carries no port, as the hosted service's does (binding port 443 needs the
// privilege to).
//
// The four body options give the answers of the Preferences route, of the
// first (and only) CalendarEvents page, of the Notes route and of the
// Bootstrap route, each a file holding the JSON text; without them the
// double's own bodies answer.
//
// --certificate chooses the server certificate every handshake presents
// (the ServerCertificate of that name; the CA printed stays the double's own)
// and --tls-versions the versions it speaks: "only-1.1" is a service that
// knows nothing newer than TLS 1.1.
//
// With --request-log every request is appended to FILE as one line of compact
// JSON once its answer is decided: {"route": the route's name, "method",
// "target", "call": the route's call number, "status": the answer's status
// (0 when withheld), "receivedAtMillis": when it arrived, milliseconds since
// 1970}, and for the crash reports' Envelope route also "body", the text
// received (bytes that are not UTF-8 replaced). The file is written by a thread of its own as requests come in, so a
// test may read it while the program runs; it is complete once the program
// has exited.
//
// With --frame-log, once it has stopped, every audio frame each session holds
// is written to FILE as one line of compact JSON, per session in creation
// order and per lane in sequence order: {"session", "lane": 1 microphone or 2
// system, "sequence", "encoding": 1 PCM16, 2 Opus, 3 silence,
// "sampleStart", "sampleEnd": the lane's samples the frame covers, "payload":
// the frame's payload after its 108-byte header, in lowercase hexadecimal
// (empty for silence)}, so that a test can compare what the lanes carry.
//
// It then serves until SIGTERM or SIGINT, stops the double (connections
// closed, its thread joined, its directory removed), prints one line per
// session it holds, in creation order, with what the double acknowledged as
// durable on each lane:
//   session <id> microphone <frames> <samples> system <frames> <samples>
// and exits 0. With --frame-summary it writes, before that, what it holds of
// each session's frames to FILE, one line per session in the same order:
//   session <id> microphone <frames> <bytes> <payload bytes> <short frames>
//     system <frames> <bytes> <payload bytes> <short frames>
// (one line: the frames held of each lane, all their bytes, the bytes of
// their payloads, and how many carry fewer than 480 samples, 20 ms).
// When the double cannot start, or an option is wrong, it prints
// the reason on standard error and exits 1. It starts no process of its own.

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_origin.hpp"
#include <norvalis/hosted_double/hosted_service_double.hpp>

namespace {

namespace hd = norvalis::network::hosted_double;

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// --name value pairs; anything else is refused.
std::map<std::string, std::string> options_of(int argc, char** argv) {
    static const char* const known[] = {"--address",      "--preferences",  "--calendar",  "--notes",
                                        "--bootstrap",    "--request-log",  "--frame-log", "--certificate",
                                        "--tls-versions", "--frame-summary"};
    std::map<std::string, std::string> options;
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        bool found = false;
        for (const char* k : known) found = found || name == k;
        if (!found || i + 1 >= argc) throw std::runtime_error("unknown option or missing value: " + name);
        options[name] = argv[i + 1];
    }
    return options;
}

hd::ServerCertificate certificate_named(const std::string& name) {
    if (name == "trusted") return hd::ServerCertificate::Trusted;
    if (name == "other-ca") return hd::ServerCertificate::OtherCa;
    if (name == "expired") return hd::ServerCertificate::Expired;
    if (name == "other-host") return hd::ServerCertificate::OtherHost;
    throw std::runtime_error("unknown certificate: " + name);
}

hd::TlsVersions versions_named(const std::string& name) {
    if (name == "current") return hd::TlsVersions::Current;
    if (name == "only-1.1") return hd::TlsVersions::OnlyTls1_1;
    throw std::runtime_error("unknown TLS versions: " + name);
}

// What a lane's held frames add up to: " <frames> <bytes> <payload bytes>
// <frames under 20 ms>" (a frame's header is 108 bytes).
std::string held_frames(const std::vector<hd::ReceivedFrame>& frames) {
    constexpr std::size_t header_bytes = 108;
    std::uint64_t bytes = 0;
    std::uint64_t payload = 0;
    std::uint64_t short_frames = 0;
    for (const auto& frame : frames) {
        bytes += frame.bytes.size();
        payload += frame.bytes.size() > header_bytes ? frame.bytes.size() - header_bytes : 0;
        if (frame.sample_end - frame.sample_start < 480) ++short_frames;
    }
    return " " + std::to_string(frames.size()) + ' ' + std::to_string(bytes) + ' ' + std::to_string(payload) + ' ' +
           std::to_string(short_frames);
}

std::int64_t millis(std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// Appends each request of the double's log to the file as it is logged,
// until stopped; then writes what is left.
class RequestLogWriter {
public:
    RequestLogWriter(const hd::HostedServiceDouble& service, const std::string& path)
        : service_(service), out_(path, std::ios::binary | std::ios::app) {
        if (!out_) throw std::runtime_error("cannot write " + path);
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "double-request-log");
            while (!stopping_.load()) {
                if (service_.wait_for_requests(written_ + 1, std::chrono::milliseconds(500))) write_new();
            }
            write_new();
        });
    }
    ~RequestLogWriter() { stop(); }
    RequestLogWriter(const RequestLogWriter&) = delete;
    RequestLogWriter& operator=(const RequestLogWriter&) = delete;

    void stop() {
        stopping_.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    void write_new() {
        const auto requests = service_.requests();
        for (; written_ < requests.size(); ++written_) {
            const auto& request = requests[written_];
            nlohmann::json line{{"route", std::string(hd::route_name(request.route))},
                                {"method", request.method},
                                {"target", request.target},
                                {"call", request.call},
                                {"status", request.status},
                                {"receivedAtMillis", millis(request.received_at)}};
            if (request.route == hd::Route::Envelope) line["body"] = request.body;
            out_ << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        }
        out_.flush();
    }

    const hd::HostedServiceDouble& service_;
    std::ofstream out_;
    std::size_t written_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The frames every session holds, lane by lane (see --frame-log above).
void write_frame_log(const hd::HostedServiceDouble& service, const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    for (const auto& id : service.session_ids()) {
        const auto session = service.session(id);
        if (!session) continue;
        for (const auto* frames : {&session->microphone_frames, &session->system_frames}) {
            for (const auto& frame : *frames) {
                static constexpr char digits[] = "0123456789abcdef";
                std::string payload;
                for (std::size_t at = std::min<std::size_t>(frame.bytes.size(), 108); at < frame.bytes.size(); ++at) {
                    payload += digits[frame.bytes[at] >> 4];
                    payload += digits[frame.bytes[at] & 0xf];
                }
                out << nlohmann::json{{"session", id},
                                      {"lane", frame.lane},
                                      {"sequence", frame.sequence},
                                      {"encoding", frame.encoding},
                                      {"sampleStart", frame.sample_start},
                                      {"sampleEnd", frame.sample_end},
                                      {"payload", payload}}
                           .dump()
                    << '\n';
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A client that goes away mid-answer must not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    // Blocked before the double's thread starts, so that only sigwait below
    // takes them.
    const sigset_t ending = ending_signals();
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    try {
        const auto options = options_of(argc, argv);
        hd::HostedServiceDouble::Listen listen;
        if (const auto address = options.find("--address"); address != options.end()) {
            listen.address = address->second;
            listen.tls_port = 443;
        }
        hd::HostedServiceDouble service({}, listen);
        const auto body = [&](const char* name) -> std::optional<std::string> {
            const auto found = options.find(name);
            if (found == options.end()) return std::nullopt;
            return file_text(found->second);
        };
        if (const auto which = options.find("--certificate"); which != options.end()) {
            service.present_certificate(certificate_named(which->second));
        }
        if (const auto which = options.find("--tls-versions"); which != options.end()) {
            service.offer_tls_versions(versions_named(which->second));
        }
        if (auto text = body("--preferences")) service.set_preferences(std::move(*text));
        if (auto text = body("--calendar")) service.set_calendar_pages({hd::CalendarPage{"", std::move(*text)}});
        if (auto text = body("--notes")) service.set_notes(std::move(*text));
        if (auto text = body("--bootstrap")) service.set_bootstrap(std::move(*text));
        std::optional<RequestLogWriter> requestLog;
        if (const auto path = options.find("--request-log"); path != options.end()) {
            requestLog.emplace(service, path->second);
        }

        const std::string origin = hd::serve_as_test_origin(service);
        std::cout << "port " << service.port() << " origin " << origin << " ca " << service.ca_file().string() << '\n'
                  << std::flush;

        int received = 0;
        while (sigwait(&ending, &received) != 0) {
        }
        service.stop();
        if (requestLog) requestLog->stop();
        if (const auto path = options.find("--frame-summary"); path != options.end()) {
            std::ofstream summary(path->second, std::ios::binary | std::ios::trunc);
            for (const auto& id : service.session_ids()) {
                const auto session = service.session(id);
                if (!session) continue;
                summary << "session " << id << " microphone" << held_frames(session->microphone_frames) << " system"
                        << held_frames(session->system_frames) << '\n';
            }
        }
        for (const auto& id : service.session_ids()) {
            const auto session = service.session(id);
            if (!session) continue;
            const auto& durable = session->durable;
            std::cout << "session " << id << " microphone " << durable.microphone.next_sequence << ' '
                      << durable.microphone.sample_cursor << " system " << durable.system.next_sequence << ' '
                      << durable.system.sample_cursor << '\n';
        }
        std::cout << std::flush;
        if (const auto path = options.find("--frame-log"); path != options.end())
            write_frame_log(service, path->second);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "hosted-double-server: " << error.what() << '\n';
        return 1;
    }
}
