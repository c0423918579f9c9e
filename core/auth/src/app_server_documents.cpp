#include "app_server_documents.hpp"

#include <cassert>
#include <limits>

#include "base64url.hpp"
#include "norvalis/support/account_scope.hpp"
#include "norvalis/support/json.hpp"
#include "norvalis/support/json_decode.hpp"

#ifndef NORVALIS_HOSTED_ORIGIN
#error "NORVALIS_HOSTED_ORIGIN must name the hosted origin"
#endif

namespace norvalis::auth {

using support::Decoder;
using support::DecodeResult;
using support::JsonReader;
using support::RecordDecoder;
using support::UnknownKeys;

// ---------------------------------------------------------------------------
// Requests

namespace {

std::string request(std::uint64_t id, std::string_view method, std::string_view params) {
    std::string out = R"({"jsonrpc":"2.0","id":)";
    out += std::to_string(id);
    out += R"(,"method":)";
    support::append_json_string(out, method);
    out += R"(,"params":)";
    out += params;
    out += "}\n";
    return out;
}

}  // namespace

std::string initialize_request() {
    return request(
        kInitializeId, "initialize",
        R"({"clientInfo":{"name":"velmora-norvalis-native","title":"Velmora Norvalis Native","version":"0.1.0"},)"
        R"("capabilities":{"experimentalApi":true,"requestAttestation":false}})");
}

std::string initialized_notification() { return "{\"jsonrpc\":\"2.0\",\"method\":\"initialized\"}\n"; }

std::string get_auth_status_request(bool refresh_token) {
    return request(kAuthStatusId, "getAuthStatus",
                   refresh_token ? R"({"includeToken":true,"refreshToken":true})"
                                 : R"({"includeToken":true,"refreshToken":false})");
}

std::string account_read_request() { return request(kAccountReadId, "account/read", R"({"refreshToken":false})"); }

std::string config_read_request(std::string_view cwd) {
    std::string params = R"({"includeLayers":false,"cwd":)";
    support::append_json_string(params, cwd);
    params += "}";
    return request(kConfigReadId, "config/read", params);
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// A member whose value is only noticed: any well-formed JSON value.
struct Present {};

Decoder<Present> present_decoder() {
    return Decoder<Present>([](JsonReader& r) -> DecodeResult<Present> {
        if (auto ok = r.skip_value(); !ok) return std::unexpected(support::reader_failure(ok.error()));
        return Present{};
    });
}

// A JSON string kept in wiped storage. An unescaped string (what a token
// always is) is copied straight from the line; an escaped one goes through
// the reader and its temporary text is wiped.
Decoder<support::SecretBytes> secret_text_decoder() {
    return Decoder<support::SecretBytes>([](JsonReader& r) -> DecodeResult<support::SecretBytes> {
        auto type = r.peek();
        if (!type) return std::unexpected(support::reader_failure(type.error()));
        const auto start = r.mark();
        if (*type == support::JsonType::String) {
            if (auto ok = r.skip_value(); !ok) return std::unexpected(support::reader_failure(ok.error()));
            const auto raw = r.text().substr(start.pos, r.position() - start.pos);
            const auto inner = raw.substr(1, raw.size() - 2);
            if (inner.find('\\') == std::string_view::npos) return support::SecretBytes::copy_of(inner);
            r.reset(start);
        }
        auto text = r.read_string();
        if (!text) return std::unexpected(support::reader_failure(text.error()));
        auto secret = support::SecretBytes::copy_of(std::string_view(*text));
        support::wipe(text->data(), text->size());
        return secret;
    });
}

template <class Result>
struct JsonRpcResponse {
    std::optional<std::string> jsonrpc;
    std::optional<std::uint64_t> id;
    std::optional<Result> result;
    std::optional<Present> error;
    std::optional<Present> method;
};

Decoder<InitializeResult> result_decoder(std::type_identity<InitializeResult>) {
    return Decoder<InitializeResult>([](JsonReader& r) -> DecodeResult<InitializeResult> {
        if (auto ok = r.skip_value(); !ok) return std::unexpected(support::reader_failure(ok.error()));
        return InitializeResult{};
    });
}

Decoder<AppServerAuthStatus> result_decoder(std::type_identity<AppServerAuthStatus>) {
    return RecordDecoder<AppServerAuthStatus>("AppServerAuthStatus", UnknownKeys::Skip)
        .field("authMethod", &AppServerAuthStatus::auth_method, support::nullable(support::text_decoder()))
        .optional("authToken", &AppServerAuthStatus::auth_token, secret_text_decoder())
        .optional("requiresTavlinAuth", &AppServerAuthStatus::requires_tavlin_auth, support::bool_decoder());
}

Decoder<AccountReadResponse> result_decoder(std::type_identity<AccountReadResponse>) {
    auto identity = RecordDecoder<AccountReadIdentity>("AccountReadIdentity", UnknownKeys::Skip)
                        .field("type", &AccountReadIdentity::type, support::text_decoder());
    return RecordDecoder<AccountReadResponse>("AccountReadResponse", UnknownKeys::Skip)
        .field("account", &AccountReadResponse::account, support::nullable(std::move(identity)))
        .field("requiresTavlinAuth", &AccountReadResponse::requires_tavlin_auth, support::bool_decoder());
}

Decoder<ConfigReadResponse> result_decoder(std::type_identity<ConfigReadResponse>) {
    auto profile = RecordDecoder<SelectedProfile>("SelectedProfile", UnknownKeys::Skip)
                       .optional("profile", &SelectedProfile::profile, support::text_decoder());
    return RecordDecoder<ConfigReadResponse>("ConfigReadResponse", UnknownKeys::Skip)
        .field("config", &ConfigReadResponse::config, Decoder<SelectedProfile>(std::move(profile)));
}

template <class Result>
const Decoder<JsonRpcResponse<Result>>& response_decoder() {
    using Response = JsonRpcResponse<Result>;
    static const Decoder<Response> decoder =
        RecordDecoder<Response>("JsonRpcResponse", UnknownKeys::Skip)
            .optional("jsonrpc", &Response::jsonrpc, support::text_decoder())
            .optional("id", &Response::id, support::integer_decoder<std::uint64_t>())
            .optional("result", &Response::result, result_decoder(std::type_identity<Result>{}))
            .optional("error", &Response::error, present_decoder())
            .optional("method", &Response::method, present_decoder());
    return decoder;
}

// One whole document under the reading rules of this exchange.
template <class T>
std::optional<T> read_document(std::string_view text, const Decoder<T>& decoder) {
    if (!nesting_within(text, kMaxDocumentNesting)) return std::nullopt;
    JsonReader reader(text, kMaxDocumentNesting);
    auto value = decoder.decode(reader);
    if (!value) return std::nullopt;
    if (!reader.finish()) return std::nullopt;
    return std::move(*value);
}

}  // namespace

bool nesting_within(std::string_view text, std::size_t max_levels) noexcept {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_levels) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

template <class Result>
std::expected<std::optional<Result>, FailureCategory> read_answer_line(std::string_view line,
                                                                       std::uint64_t expected_id) {
    auto response = read_document(line, response_decoder<Result>());
    if (!response) return std::unexpected(FailureCategory::MalformedResponse);
    if (response->jsonrpc && *response->jsonrpc != "2.0") return std::unexpected(FailureCategory::MalformedResponse);
    if (!response->id && response->method) return std::optional<Result>();
    if (response->error) return std::unexpected(FailureCategory::RpcRejected);
    if (!response->id || *response->id != expected_id || response->method) {
        return std::unexpected(FailureCategory::MalformedResponse);
    }
    if (!response->result) return std::unexpected(FailureCategory::MalformedResponse);
    return std::optional<Result>(std::move(*response->result));
}

template std::expected<std::optional<InitializeResult>, FailureCategory> read_answer_line<InitializeResult>(
    std::string_view, std::uint64_t);
template std::expected<std::optional<AppServerAuthStatus>, FailureCategory> read_answer_line<AppServerAuthStatus>(
    std::string_view, std::uint64_t);
template std::expected<std::optional<AccountReadResponse>, FailureCategory> read_answer_line<AccountReadResponse>(
    std::string_view, std::uint64_t);
template std::expected<std::optional<ConfigReadResponse>, FailureCategory> read_answer_line<ConfigReadResponse>(
    std::string_view, std::uint64_t);

// ---------------------------------------------------------------------------
// Token

namespace {

inline constexpr std::uint64_t kMaxExpiryMs = (std::uint64_t{1} << 53) - 1;

struct JwtAuthClaims {
    std::optional<std::string> velmora_account_id;
    std::optional<std::string> account_id;
};

struct JwtPayload {
    std::string sub;
    std::uint64_t exp = 0;
    JwtAuthClaims claims;
};

Decoder<JwtPayload> payload_decoder(std::string_view claims_key) {
    auto claims = RecordDecoder<JwtAuthClaims>("JwtAuthClaims", UnknownKeys::Skip)
                      .optional("velmora_account_id", &JwtAuthClaims::velmora_account_id, support::text_decoder())
                      .optional("account_id", &JwtAuthClaims::account_id, support::text_decoder());
    return RecordDecoder<JwtPayload>("JwtPayload", UnknownKeys::Skip)
        .field("sub", &JwtPayload::sub, support::text_decoder())
        .field("exp", &JwtPayload::exp, support::integer_decoder<std::uint64_t>())
        .field(std::string(claims_key), &JwtPayload::claims, Decoder<JwtAuthClaims>(std::move(claims)));
}

}  // namespace

std::string default_auth_claims_key() { return support::auth_claims_key(NORVALIS_HOSTED_ORIGIN); }

std::expected<DecodedToken, FailureKind> decode_token(std::string_view token,
                                                      std::optional<std::string_view> expected_scope,
                                                      std::string_view claims_key, const support::Clock& clock) {
    if (token.empty()) return std::unexpected(FailureKind::Unavailable);
    if (token.size() > support::kMaxBearerTokenBytes) return std::unexpected(FailureKind::InvalidCredential);
    for (const char c : token) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected(FailureKind::InvalidCredential);
    }

    std::string_view segments[3];
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = token.find('.', start);
        const std::size_t end = dot == std::string_view::npos ? token.size() : dot;
        if (count == 3) return std::unexpected(FailureKind::InvalidCredential);
        segments[count++] = token.substr(start, end - start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (count != 3) return std::unexpected(FailureKind::InvalidCredential);
    for (const auto segment : segments) {
        if (!support::is_bearer_token_piece(segment)) return std::unexpected(FailureKind::InvalidCredential);
    }

    const auto payload = decode_base64url(segments[1]);
    if (!payload) return std::unexpected(FailureKind::InvalidCredential);
    if (payload->empty() || payload->size() > support::kMaxBearerPayloadBytes) {
        return std::unexpected(FailureKind::InvalidCredential);
    }

    auto claims = read_document(*payload, payload_decoder(claims_key));
    if (!claims) return std::unexpected(FailureKind::InvalidCredential);
    if (claims->sub.empty() || claims->sub.size() > support::kMaxBearerSubjectBytes) {
        return std::unexpected(FailureKind::InvalidCredential);
    }

    const auto& velmora_id = claims->claims.velmora_account_id;
    const auto& plain_id = claims->claims.account_id;
    if (velmora_id && plain_id && *velmora_id != *plain_id) return std::unexpected(FailureKind::InvalidCredential);
    const std::optional<std::string>& account_id = velmora_id ? velmora_id : plain_id;
    if (!account_id || !support::is_account_id(*account_id)) return std::unexpected(FailureKind::InvalidCredential);

    if (claims->exp == 0 || claims->exp > kMaxExpiryMs / 1000) return std::unexpected(FailureKind::InvalidCredential);
    const std::uint64_t expiry_ms = claims->exp * 1000;

    auto fingerprint = scope_fingerprint(claims->sub, *account_id);
    if (expected_scope && *expected_scope != fingerprint) return std::unexpected(FailureKind::AccountChanged);

    const std::int64_t now_ms = clock.wall_ms();
    if (now_ms < 0) return std::unexpected(FailureKind::Unavailable);
    if (static_cast<std::uint64_t>(now_ms) >= expiry_ms) return std::unexpected(FailureKind::Unavailable);

    assert(is_scope_fingerprint(fingerprint) && expiry_ms >= 1000 && expiry_ms <= kMaxExpiryMs);
    DecodedToken decoded;
    decoded.bearer = support::SecretBytes::copy_of(token);
    decoded.account_id = *account_id;
    decoded.subject = std::move(claims->sub);
    decoded.expiry_unix_ms = expiry_ms;
    decoded.scope_fingerprint = std::move(fingerprint);
    return decoded;
}

std::string profile_override(std::string_view profile_name) {
    const std::string literal = support::json_quote(profile_name);
    std::string out = "profiles={";
    for (const char c : literal) {
        if (c == '\x7f') {
            out += "\\u007f";
        } else {
            out += c;
        }
    }
    out += R"(={model_provider="tavlin"}})";
    return out;
}

}  // namespace norvalis::auth
