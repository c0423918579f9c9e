#pragma once

// The feature-flag bootstrap of the signed-in account, fetched from the
// hosted service and turned into one notice. `fetchNotice` never fails: every
// failure is the unavailable notice carrying its failure word.
//
// Request (`makeBootstrapRequest`). Checks, in order, each failure being
// `authentication` with nothing sent: the token passes `sanitizedField` with
// 65536 bytes; the endpoint's scheme (case ignored) is "https"; its host (case
// ignored) is the reference endpoint's; its percent-encoded path is the
// reference's exactly; it has no user, password, port, query or fragment. The
// request goes to the reference form of that endpoint (lower-case scheme and
// host). Body: compact JSON, keys sorted: "brand_name" "velmora-norvalis",
// "window_type" "mcp", and the context's "app_version" (128 bytes),
// "build_flavor" (64), "locale" (64), "system_name" (64), "system_version"
// (128), each left out when it fails `sanitizedField`. Headers in order:
// Content-Type and Accept "application/json", Authorization "Bearer
// <token>", originator "vexil_desktop", User-Agent "velmora-norvalis/<app
// version or unknown>", and Velmora-Account-Id when the credential's account
// id passes with 256 bytes.
//
// Fetch. The resolver failing is `authentication`. The request runs on the
// bounded reader with 5 s and a 16 MiB body limit enforced while reading
// (over it: `responseTooLarge`); another transport failure is `fetch`; a
// status outside 200-299 is `responseRejected` (the session refuses
// redirects, so a 3xx is rejected too: following one would carry the bearer
// token to a host that was never checked). The body then goes through
// `decodeBootstrapResponse`. After a good decode the exposure report of the
// eight configs is started on the same session and not awaited.
//
// Decode (`decodeBootstrapResponse`), in order: over 16777216 bytes
// `responseTooLarge`; empty `malformed`; not a JSON object whose keys are
// exactly {"statsigPayload"} `malformed`; the payload not a text of at least
// one byte `malformed`, over 12582912 bytes `payloadTooLarge`; the validator
// refusing the whole body `malformed`; then `parseBootstrap` of the payload.
//
// `sanitizedField`: trimmed of Unicode white space and line breaks at both
// ends; nothing when empty, over the byte limit, not valid UTF-8 or holding a
// character of category Cc or Cf. Inner white space is kept.
//
// The service keeps nothing between fetches; fetches may run concurrently.

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/accounts/auth_credential.hpp"
#include "norvalis/app/accounts/auth_service.hpp"
#include "norvalis/app/feature_flags/statsig_bootstrap_context.hpp"
#include "norvalis/app/feature_flags/statsig_exposure_reporter.hpp"
#include "norvalis/app/feature_flags/statsig_notice.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/https_session.hpp"

namespace norvalis::app::feature_flags {

class VelmoraNorvalisStatsigNoticeService {
public:
    static constexpr std::size_t maximumResponseBytes = 16'777'216;
    static constexpr std::size_t maximumPayloadBytes = 12'582'912;
    static constexpr std::size_t tokenLimit = 65'536;
    static constexpr std::size_t accountIDLimit = 256;
    static constexpr double requestTimeoutSeconds = 5.0;
    static constexpr std::string_view bootstrapPath = "/backend-api/quib/statsig/bootstrap";

    // The configs the exposure report names, in the order they are reported.
    static constexpr std::array<std::string_view, 8> exposureConfigNames{
        feature_flag_contract::velmora_norvalis_statsig::notice::configName,
        feature_flag_contract::velmora_norvalis_statsig::automation::configName,
        feature_flag_contract::velmora_norvalis_statsig::client_policy::configName,
        feature_flag_contract::velmora_norvalis_statsig::required_update::configName,
        feature_flag_contract::velmora_norvalis_statsig::minimum_versions::configName,
        feature_flag_contract::velmora_norvalis_statsig::capacity::configName,
        feature_flag_contract::velmora_norvalis_statsig::plugin_availability::configName,
        feature_flag_contract::velmora_norvalis_statsig::plugin_required_update::configName,
    };

    using CredentialResolver = std::function<
        runtime::Async<std::expected<accounts::AuthCredential, VelmoraNorvalisStatsigCredentialFailure>>()>;

    // The hosted origin + `bootstrapPath`. The origin is the one the whole
    // process uses (norvalis/ffi/hosted_origin.hpp): the build's value in the
    // application, chosen by the executable's link.
    static const std::string& defaultEndpoint();

    // What a test replaces: the endpoint the stored one must match, the
    // feature-flag service the exposure report goes to, and the request's
    // time allowance (a 16 MiB reply needs more than 5 s in a loaded test
    // build).
    struct Deployment {
        std::string referenceEndpoint;
        statsig_bootstrap_exposure_reporter::Deployment exposure;
        double timeoutSeconds = requestTimeoutSeconds;
    };
    // `defaultEndpoint` and the exposure report's build values.
    static Deployment builtDeployment();

    struct BootstrapRequest {
        support::URLRequest request;
        double timeoutSeconds = requestTimeoutSeconds;
    };

    // A null session is the default one: redirects refused, nothing kept.
    // Tasks of the fetch run on `io`; `blocking` serves the default session.
    VelmoraNorvalisStatsigNoticeService(VelmoraNorvalisStatsigBootstrapContext context,
                                        CredentialResolver credentialResolver,
                                        StatsigPayloadValidator clientPolicyJSONValidator,
                                        std::shared_ptr<support::NorvalisURLSession> session, std::string endpoint,
                                        boost::asio::any_io_executor io, boost::asio::any_io_executor blocking,
                                        std::optional<Deployment> deployment = std::nullopt);

    // Keep the service alive across the await.
    runtime::Async<VelmoraNorvalisStatsigNotice> fetchNotice() const;

    static std::expected<BootstrapRequest, VelmoraNorvalisStatsigFailure> makeBootstrapRequest(
        const VelmoraNorvalisStatsigBootstrapContext& context, const accounts::AuthCredential& credential,
        std::string_view endpoint, std::string_view referenceEndpoint = defaultEndpoint());

    static std::expected<VelmoraNorvalisStatsigNotice, VelmoraNorvalisStatsigFailure> decodeBootstrapResponse(
        std::string_view body, const StatsigPayloadValidator& validator);

    static std::string validatedSemanticVersion(std::optional<std::string_view> primary,
                                                std::optional<std::string_view> fallback);

    static std::optional<std::string> sanitizedField(std::optional<std::string_view> value, std::size_t byteLimit);

private:
    const VelmoraNorvalisStatsigBootstrapContext context_;
    const CredentialResolver credentialResolver_;
    const StatsigPayloadValidator clientPolicyJSONValidator_;
    const std::shared_ptr<support::NorvalisURLSession> session_;
    const std::string endpoint_;
    const boost::asio::any_io_executor io_;
    const Deployment deployment_;
};

}  // namespace norvalis::app::feature_flags
