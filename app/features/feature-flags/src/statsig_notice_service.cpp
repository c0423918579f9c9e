#include "norvalis/app/feature_flags/statsig_notice_service.hpp"

#include <algorithm>
#include <regex>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "norvalis/app/feature_flags/bounded_response.hpp"
#include "norvalis/app/support/ascii_case.hpp"

namespace norvalis::app::feature_flags {
namespace {

using Failure = VelmoraNorvalisStatsigFailure;

bool isTrimmed(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }

bool isControlOrFormat(UChar32 c) {
    const auto category = u_charType(c);
    return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
}

// The endpoint's parts the checks read; none when it does not split.
struct EndpointParts {
    std::string scheme;
    std::string host;
    std::string path;
    bool hasExtras = false;  // user, password, port, query or fragment
};

std::optional<EndpointParts> partsOf(std::string_view endpoint) {
    const auto url = boost::urls::parse_uri(endpoint);
    if (!url) return std::nullopt;
    EndpointParts parts;
    parts.scheme = support::text_rules::asciiLowercased(url->scheme());
    parts.host = support::text_rules::asciiLowercased(url->encoded_host());
    parts.path = std::string(url->encoded_path());
    parts.hasExtras = url->has_userinfo() || url->has_port() || url->has_query() || url->has_fragment();
    return parts;
}

}  // namespace

std::optional<std::string> VelmoraNorvalisStatsigNoticeService::sanitizedField(std::optional<std::string_view> value,
                                                                               std::size_t byteLimit) {
    if (!value) return std::nullopt;
    const std::string_view text = *value;
    // Decode once; invalid UTF-8 is refused like a control character.
    struct Character {
        UChar32 c;
        std::size_t begin;
        std::size_t end;
    };
    std::vector<Character> characters;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    if (static_cast<std::size_t>(length) != text.size()) return std::nullopt;
    for (std::int32_t at = 0; at < length;) {
        const std::int32_t begin = at;
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        if (c < 0) return std::nullopt;
        characters.push_back({c, static_cast<std::size_t>(begin), static_cast<std::size_t>(at)});
    }
    std::size_t first = 0;
    std::size_t last = characters.size();
    while (first < last && isTrimmed(characters[first].c)) ++first;
    while (last > first && isTrimmed(characters[last - 1].c)) --last;
    if (first == last) return std::nullopt;
    for (std::size_t i = first; i < last; ++i) {
        if (isControlOrFormat(characters[i].c)) return std::nullopt;
    }
    const std::size_t begin = characters[first].begin;
    const std::size_t end = characters[last - 1].end;
    if (end - begin > byteLimit) return std::nullopt;
    return std::string(text.substr(begin, end - begin));
}

std::string VelmoraNorvalisStatsigNoticeService::validatedSemanticVersion(std::optional<std::string_view> primary,
                                                                          std::optional<std::string_view> fallback) {
    static const std::regex pattern = [] {
        const std::string number = "(?:0|[1-9][0-9]*)";
        const std::string identifier = "(?:0|[1-9][0-9]*|[0-9A-Za-z-]*[A-Za-z-][0-9A-Za-z-]*)";
        return std::regex("^" + number + "\\." + number + "\\." + number + "(?:-" + identifier + "(?:\\." + identifier +
                          ")*)?(?:\\+[0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*)?$");
    }();
    for (const auto& candidate : {primary, fallback}) {
        const auto field = sanitizedField(candidate, VelmoraNorvalisStatsigNotice::maximumVersionBytes);
        if (field && std::regex_match(*field, pattern)) return *field;
    }
    return "unknown";
}

std::expected<VelmoraNorvalisStatsigNoticeService::BootstrapRequest, VelmoraNorvalisStatsigFailure>
VelmoraNorvalisStatsigNoticeService::makeBootstrapRequest(const VelmoraNorvalisStatsigBootstrapContext& context,
                                                          const accounts::AuthCredential& credential,
                                                          std::string_view endpoint,
                                                          std::string_view referenceEndpoint) {
    const auto token = sanitizedField(credential.token, tokenLimit);
    if (!token) return std::unexpected(Failure::authentication);
    const auto reference = partsOf(referenceEndpoint);
    const auto given = partsOf(endpoint);
    if (!reference || !given) return std::unexpected(Failure::authentication);
    if (given->scheme != "https" || given->host != reference->host || given->path != reference->path ||
        given->hasExtras) {
        return std::unexpected(Failure::authentication);
    }

    nlohmann::json body = nlohmann::json::object();  // a std::map: keys come out sorted
    body["brand_name"] = "velmora-norvalis";
    body["window_type"] = "mcp";
    const auto appVersion = sanitizedField(context.appVersion, 128);
    const std::pair<const char*, std::optional<std::string>> fields[] = {
        {"app_version", appVersion},
        {"build_flavor", sanitizedField(context.buildFlavor, 64)},
        {"locale", sanitizedField(context.locale, 64)},
        {"system_name", sanitizedField(context.systemName, 64)},
        {"system_version", sanitizedField(context.systemVersion, 128)},
    };
    for (const auto& [key, value] : fields) {
        if (value) body[key] = *value;
    }

    BootstrapRequest out;
    out.request.url = "https://" + given->host + given->path;
    out.request.method = "POST";
    out.request.headers = {
        {"Content-Type", "application/json"},
        {"Accept", "application/json"},
        {"Authorization", "Bearer " + *token},
        {"originator", "vexil_desktop"},
        {"User-Agent", "velmora-norvalis/" + appVersion.value_or("unknown")},
    };
    if (const auto accountID = sanitizedField(credential.accountID, accountIDLimit)) {
        out.request.headers.push_back({"Velmora-Account-Id", *accountID});
    }
    // Every text went through sanitizedField, so it is valid UTF-8 and the
    // writer cannot fail.
    out.request.body = body.dump();
    return out;
}

std::expected<VelmoraNorvalisStatsigNotice, VelmoraNorvalisStatsigFailure>
VelmoraNorvalisStatsigNoticeService::decodeBootstrapResponse(std::string_view body,
                                                             const StatsigPayloadValidator& validator) {
    if (body.size() > maximumResponseBytes) return std::unexpected(Failure::responseTooLarge);
    if (body.empty()) return std::unexpected(Failure::malformed);
    const auto tree = support::parseJSON(body);
    if (!tree || !tree->is_object() || tree->size() != 1 || !tree->contains("statsigPayload")) {
        return std::unexpected(Failure::malformed);
    }
    const support::JSON& payload = (*tree)["statsigPayload"];
    if (!payload.is_string() || payload.get_ref<const std::string&>().empty()) {
        return std::unexpected(Failure::malformed);
    }
    const std::string& text = payload.get_ref<const std::string&>();
    if (text.size() > maximumPayloadBytes) return std::unexpected(Failure::payloadTooLarge);
    if (!validator || !validator(body)) return std::unexpected(Failure::malformed);
    return parseBootstrap(text, validator);
}

runtime::Async<VelmoraNorvalisStatsigNotice> VelmoraNorvalisStatsigNoticeService::fetchNotice() const {
    using Notice = VelmoraNorvalisStatsigNotice;
    if (!credentialResolver_) co_return Notice::unavailable(Failure::authentication);
    std::expected<BootstrapRequest, Failure> built = std::unexpected(Failure::authentication);
    {
        // The credential is dropped once the request is built.
        auto resolving = credentialResolver_();
        auto credential = co_await std::move(resolving);
        if (!credential) co_return Notice::unavailable(Failure::authentication);
        built = makeBootstrapRequest(context_, *credential, endpoint_, deployment_.referenceEndpoint);
    }
    if (!built) co_return Notice::unavailable(built.error());

    auto reply = co_await velmora_norvalis_bounded_response::read(built->request, session_, deployment_.timeoutSeconds,
                                                                  static_cast<std::int64_t>(maximumResponseBytes), io_);
    built->request.headers.clear();  // the bearer token goes with the request
    if (!reply) {
        const bool tooLarge = std::holds_alternative<velmora_norvalis_bounded_response::ReplyTooLarge>(reply.error());
        co_return Notice::unavailable(tooLarge ? Failure::responseTooLarge : Failure::fetch);
    }
    const auto status = reply->second.statusCode;
    if (status < 200 || status > 299) co_return Notice::unavailable(Failure::responseRejected);
    auto decoded = decodeBootstrapResponse(reply->first, clientPolicyJSONValidator_);
    if (!decoded) co_return Notice::unavailable(decoded.error());

    const std::vector<std::string> names(exposureConfigNames.begin(), exposureConfigNames.end());
    // Fire and forget: its outcome never changes the notice.
    (void)statsig_bootstrap_exposure_reporter::send(reply->first, names, "velmora-norvalis", session_, io_,
                                                    deployment_.exposure);
    co_return std::move(*decoded);
}

}  // namespace norvalis::app::feature_flags
