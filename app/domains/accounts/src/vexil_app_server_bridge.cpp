#include "norvalis/app/accounts/vexil_app_server_bridge.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <random>

#include "norvalis/app/accounts/credential_claims.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/support/unicode_text.hpp"

namespace norvalis::app::accounts {

using support::member;

namespace {

using Error = VexilAppServerBridgeError;

constexpr std::string_view kRequestFailedPrefix = "Velmora Norvalis app-server request failed: ";

support::NorvalisError precondition(std::string message) {
    return support::NorvalisError{support::NorvalisError::preconditionFailed{std::move(message)}};
}

// A new random (version 4) UUID in its canonical upper-case form.
std::string randomUUID() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    unsigned char bytes[16];
    for (std::size_t i = 0; i < sizeof bytes; i += 8) {
        const std::uint64_t word = generator();
        std::memcpy(bytes + i, &word, 8);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

support::OrderedJSON message(std::optional<std::string> id, std::string_view method, support::OrderedJSON params) {
    support::OrderedJSON object = support::OrderedJSON::object();
    object["jsonrpc"] = "2.0";
    if (id) object["id"] = *id;
    object["method"] = method;
    object["params"] = std::move(params);
    return object;
}

Error fromSend(VexilAppServerSession::SendError error) {
    return std::visit([](auto&& e) -> Error { return std::move(e); }, std::move(error));
}

Error fromRead(VexilAppServerSession::ReadError error) {
    return std::visit([](auto&& e) -> Error { return std::move(e); }, std::move(error));
}

// An error answer of the app-server; turned into the caller's error where
// the request was made.
struct RemoteRequestError {
    std::string message;
};

// Reads lines until the answer to `id`: its result (null when absent), or
// its error object as a RemoteRequestError.
std::expected<support::JSON, std::variant<Error, RemoteRequestError>> awaitResponse(
    VexilAppServerSession& session, const std::string& id, std::chrono::system_clock::time_point deadline) {
    while (true) {
        auto line = session.readLine(deadline);
        if (!line) return std::unexpected(fromRead(std::move(line.error())));
        const auto event = VexilAppServerEvent::parse(*line);
        if (!event) continue;
        if (std::holds_alternative<VexilAppServerEvent::request>(event->value)) {
            return std::unexpected(Error{VexilAppServerUnhandledRequestError{}});
        }
        const auto* response = std::get_if<VexilAppServerEvent::response>(&event->value);
        if (response == nullptr || response->id != id) continue;
        if (response->error) {
            return std::unexpected(RemoteRequestError{VexilAppServerEvent::describeError(*response->error)});
        }
        return response->result.value_or(support::JSON());
    }
}

std::string lowercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The id of a message: text as it is, a number in decimal.
std::optional<std::string> identifier(const support::JSON* id) {
    if (id == nullptr) return std::nullopt;
    if (id->is_string()) return id->get<std::string>();
    if (id->is_number_unsigned()) return std::to_string(id->get<std::uint64_t>());
    if (id->is_number_integer()) return std::to_string(id->get<std::int64_t>());
    if (id->is_number_float()) return id->dump();
    return std::nullopt;
}

std::optional<support::JSON> objectMember(const support::JSON& object, const char* key) {
    const support::JSON* value = member(object, key);
    if (value == nullptr || !value->is_object()) return std::nullopt;
    return *value;
}

}  // namespace

std::string description(const VexilAppServerBridgeError& error) {
    struct Describe {
        std::string operator()(const VexilAppServerProcessError& e) const { return e.description(); }
        std::string operator()(const VexilAppServerUnhandledRequestError& e) const { return e.description(); }
        std::string operator()(const VexilAppServerUnknownToolDispatchError& e) const { return e.description(); }
        std::string operator()(const support::NorvalisError& e) const { return e.errorDescription(); }
        std::string operator()(const support::DecodingError& e) const { return e.description; }
        std::string operator()(const ports::LaunchError& e) const {
            return "Could not start Vexil app-server (" + e.operation + ": " + std::strerror(e.code) + ").";
        }
        std::string operator()(const VexilAppServerCancellation& e) const { return e.description(); }
    };
    return std::visit(Describe{}, error);
}

std::optional<VexilAppServerEvent> VexilAppServerEvent::parse(std::string_view line) {
    const auto parsed = support::parseJSON(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const support::JSON& object = *parsed;
    const auto id = identifier(member(object, "id"));
    const support::JSON* method = member(object, "method");
    if (method != nullptr && method->is_string()) {
        if (id) return VexilAppServerEvent{request{*id, method->get<std::string>(), objectMember(object, "params")}};
        return VexilAppServerEvent{notification{method->get<std::string>(), objectMember(object, "params")}};
    }
    if (!id) return std::nullopt;
    std::optional<support::JSON> result;
    if (const support::JSON* value = member(object, "result")) result = *value;
    return VexilAppServerEvent{response{*id, std::move(result), objectMember(object, "error")}};
}

std::string VexilAppServerEvent::describeError(const support::JSON& error) {
    if (const support::JSON* text = member(error, "message"); text != nullptr && text->is_string()) {
        const auto& message = text->get_ref<const std::string&>();
        if (!norvalis::support::trim_unicode_white_space(message).empty()) return message;
    }
    if (const support::JSON* code = member(error, "code"); code != nullptr && code->is_number()) {
        if (code->is_number_unsigned()) return "code " + std::to_string(code->get<std::uint64_t>());
        if (code->is_number_integer()) return "code " + std::to_string(code->get<std::int64_t>());
        const double value = std::trunc(code->get<double>());
        if (std::isfinite(value) && std::fabs(value) < 9.2e18) {
            return "code " + std::to_string(static_cast<std::int64_t>(value));
        }
    }
    return error.dump(-1, ' ', false, support::JSON::error_handler_t::replace);
}

VexilNorvalisAppServerBridge::VexilNorvalisAppServerBridge(runtime::asio::any_io_executor actors,
                                                           VexilAppServerService appServer,
                                                           std::shared_ptr<ports::ProcessLauncher> launcher,
                                                           std::shared_ptr<ports::Clock> clock, std::string claimsKey)
    : Actor(std::move(actors)),
      appServer_(std::move(appServer)),
      launcher_(std::move(launcher)),
      clock_(std::move(clock)),
      claimsKey_(std::move(claimsKey)) {}

VexilNorvalisAppServerBridge::~VexilNorvalisAppServerBridge() { closeNow(); }

std::optional<std::chrono::system_clock::time_point> VexilNorvalisAppServerBridge::effectiveDeadline(
    Deadline deadline) const {
    const auto now = clock_->wall();
    const auto cap = now + maximumWait;
    const auto effective = deadline ? std::min(*deadline, cap) : cap;
    if (now >= effective) return std::nullopt;
    return effective;
}

void VexilNorvalisAppServerBridge::closeNow() {
    if (auto session = std::exchange(session_, nullptr)) session->terminate();
}

VexilNorvalisAppServerBridge::Result<void> VexilNorvalisAppServerBridge::initialize(VexilAppServerSession& session,
                                                                                    TimePoint deadline) {
    const std::string id = "init-" + randomUUID();
    support::OrderedJSON params = support::OrderedJSON::object();
    params["clientInfo"] =
        support::OrderedJSON{{"name", "velmora-norvalis"}, {"title", "Velmora Norvalis"}, {"version", "1.0.1"}};
    params["capabilities"] = support::OrderedJSON{{"experimentalApi", true}};
    if (auto sent = session.send(message(id, "initialize", std::move(params))); !sent) {
        return std::unexpected(fromSend(std::move(sent.error())));
    }
    auto answer = awaitResponse(session, id, deadline);
    if (!answer) {
        if (auto* remote = std::get_if<RemoteRequestError>(&answer.error())) {
            return std::unexpected(precondition("Failed to initialize vexil app-server: " + remote->message));
        }
        return std::unexpected(std::get<Error>(std::move(answer.error())));
    }
    if (auto sent = session.send(message(std::nullopt, "initialized", support::OrderedJSON::object())); !sent) {
        return std::unexpected(fromSend(std::move(sent.error())));
    }
    return {};
}

VexilNorvalisAppServerBridge::Result<void> VexilNorvalisAppServerBridge::verifyAuthScopeNow(
    VexilAppServerSession& session, const account_contract::VelmoraAuthScopeFingerprint& expected,
    VelmoraWorkspaceKind workspaceKind, TimePoint deadline) {
    const std::string id = "auth-status-" + randomUUID();
    const support::OrderedJSON params{{"includeToken", true}, {"refreshToken", false}};
    if (auto sent = session.send(message(id, "getAuthStatus", params)); !sent) {
        return std::unexpected(fromSend(std::move(sent.error())));
    }
    auto answer = awaitResponse(session, id, deadline);
    if (!answer) {
        if (auto* remote = std::get_if<RemoteRequestError>(&answer.error())) {
            return std::unexpected(precondition("Failed to retrieve Vexil auth status: " + remote->message));
        }
        return std::unexpected(std::get<Error>(std::move(answer.error())));
    }
    const support::JSON& result = *answer;
    if (!result.is_object()) return std::unexpected(precondition("Vexil auth status returned invalid payload."));
    const auto invalidEvidence = [] {
        return std::unexpected(precondition("Vexil auth status returned invalid authentication evidence."));
    };
    const support::JSON* authMethod = member(result, "authMethod");
    if (authMethod == nullptr || !(authMethod->is_string() || authMethod->is_null())) return invalidEvidence();
    const support::JSON* authToken = member(result, "authToken");
    if (authToken != nullptr && !(authToken->is_string() || authToken->is_null())) return invalidEvidence();
    const support::JSON* requiresTavlinAuth = member(result, "requiresTavlinAuth");
    if (requiresTavlinAuth != nullptr && !(requiresTavlinAuth->is_boolean() || requiresTavlinAuth->is_null())) {
        return invalidEvidence();
    }

    const auto changed = [] {
        return std::unexpected(precondition("Velmora authentication changed while preparing Norvalis. Retry."));
    };
    if (!authMethod->is_string() || authMethod->get_ref<const std::string&>() != "velmora") return changed();
    if (authToken == nullptr || !authToken->is_string()) return changed();
    const auto& token = authToken->get_ref<const std::string&>();
    const auto now = clock_->wall();
    const auto accountID = authTokenAccountID(token, now, claimsKey_);
    if (!accountID) return changed();
    AuthCredential credential;
    credential.token = token;
    credential.accountID = accountID;
    if (!velmora_auth_scope_credential_validator::validate(
            credential, expected.rawValue(), workspaceKind == VelmoraWorkspaceKind::workspace, now, claimsKey_)) {
        return changed();
    }
    return {};
}

VexilNorvalisAppServerBridge::Result<std::shared_ptr<VexilAppServerSession>>
VexilNorvalisAppServerBridge::startSessionNow(Deadline deadline) {
    const auto effective = effectiveDeadline(deadline);
    if (!effective) return std::unexpected(VexilAppServerProcessError{VexilAppServerProcessError::timedOut{}});
    if (session_) return session_;

    auto session = std::make_shared<VexilAppServerSession>(appServer_, launcher_, clock_);
    if (auto launched = session->launch(); !launched) return std::unexpected(launched.error());
    if (auto initialized = initialize(*session, *effective); !initialized) {
        session->terminate();
        return std::unexpected(std::move(initialized.error()));
    }
    if (expectedAuthScopeFingerprint_ && workspaceKind_) {
        if (auto verified = verifyAuthScopeNow(*session, *expectedAuthScopeFingerprint_, *workspaceKind_, *effective);
            !verified) {
            session->terminate();
            return std::unexpected(std::move(verified.error()));
        }
    }
    session_ = session;
    return session;
}

VexilNorvalisAppServerBridge::Result<std::string> VexilNorvalisAppServerBridge::requestNow(const std::string& method,
                                                                                           const std::string& params,
                                                                                           Deadline deadline) {
    const auto effective = effectiveDeadline(deadline);
    if (!effective) return std::unexpected(VexilAppServerProcessError{VexilAppServerProcessError::timedOut{}});
    auto parsed = support::parseJSON(params, support::JSONReadingOptions{.fragmentsAllowed = true});
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto started = startSessionNow(*effective);
    if (!started) return std::unexpected(std::move(started.error()));
    auto session = *started;

    const auto dropSession = [this, &session](Error error) -> Result<std::string> {
        session->terminate();
        if (session_ == session) session_ = nullptr;
        return std::unexpected(std::move(error));
    };

    const std::string id = "norvalis-" + randomUUID();
    if (auto sent = session->send(message(id, method, support::OrderedJSON(*parsed))); !sent) {
        return dropSession(fromSend(std::move(sent.error())));
    }
    auto answer = awaitResponse(*session, id, *effective);
    if (!answer) {
        if (auto* remote = std::get_if<RemoteRequestError>(&answer.error())) {
            std::string text = std::string(kRequestFailedPrefix) + remote->message;
            if (lowercased(text).find("unknown tool") != std::string::npos) {
                return std::unexpected(VexilAppServerUnknownToolDispatchError{std::move(text)});
            }
            return std::unexpected(precondition(std::move(text)));
        }
        return dropSession(std::get<Error>(std::move(answer.error())));
    }
    try {
        return answer->dump();
    } catch (const nlohmann::json::exception&) {
        return dropSession(precondition("Failed to encode app-server response."));
    }
}

runtime::Async<VexilNorvalisAppServerBridge::Result<void>> VexilNorvalisAppServerBridge::start(
    account_contract::VelmoraAuthScopeFingerprint expectedFingerprint, VelmoraWorkspaceKind workspaceKind,
    Deadline deadline) {
    expectedAuthScopeFingerprint_ = std::move(expectedFingerprint);
    workspaceKind_ = workspaceKind;
    auto started = startSessionNow(deadline);
    if (!started) co_return std::unexpected(std::move(started.error()));
    co_return Result<void>{};
}

runtime::Async<VexilNorvalisAppServerBridge::Result<std::shared_ptr<VexilAppServerSession>>>
VexilNorvalisAppServerBridge::startSession(Deadline deadline) {
    co_return startSessionNow(deadline);
}

runtime::Async<VexilNorvalisAppServerBridge::Result<void>> VexilNorvalisAppServerBridge::verifyAuthScope(
    std::shared_ptr<VexilAppServerSession> session, account_contract::VelmoraAuthScopeFingerprint expectedFingerprint,
    VelmoraWorkspaceKind workspaceKind, std::chrono::system_clock::time_point deadline) {
    co_return verifyAuthScopeNow(*session, expectedFingerprint, workspaceKind, deadline);
}

runtime::Async<VexilNorvalisAppServerBridge::Result<std::string>> VexilNorvalisAppServerBridge::request(
    std::string method, std::string params) {
    co_return requestNow(method, params, std::nullopt);
}

runtime::Async<VexilNorvalisAppServerBridge::Result<std::string>> VexilNorvalisAppServerBridge::requestWithDeadline(
    std::string method, std::string params, std::chrono::system_clock::time_point deadline) {
    co_return requestNow(method, params, deadline);
}

runtime::Async<void> VexilNorvalisAppServerBridge::close() {
    closeNow();
    co_return;
}

}  // namespace norvalis::app::accounts
