// The notice service's deployment values and its constructor, which takes
// them by default. They ask for the hosted origin, which the executable's
// link chooses, so they sit in an object of their own: an executable that
// takes only the service's text rules needs no origin.

#include <optional>
#include <string>
#include <utility>

#include "norvalis/app/feature_flags/bounded_response.hpp"
#include "norvalis/app/feature_flags/statsig_notice_service.hpp"
#include "norvalis/ffi/hosted_origin.hpp"

namespace norvalis::app::feature_flags {

const std::string& VelmoraNorvalisStatsigNoticeService::defaultEndpoint() {
    static const std::string endpoint = std::string(ffi::hosted_origin()) + std::string(bootstrapPath);
    return endpoint;
}

VelmoraNorvalisStatsigNoticeService::Deployment VelmoraNorvalisStatsigNoticeService::builtDeployment() {
    return Deployment{defaultEndpoint(), statsig_bootstrap_exposure_reporter::builtDeployment(), requestTimeoutSeconds};
}

VelmoraNorvalisStatsigNoticeService::VelmoraNorvalisStatsigNoticeService(
    VelmoraNorvalisStatsigBootstrapContext context, CredentialResolver credentialResolver,
    StatsigPayloadValidator clientPolicyJSONValidator, std::shared_ptr<support::NorvalisURLSession> session,
    std::string endpoint, boost::asio::any_io_executor io, boost::asio::any_io_executor blocking,
    std::optional<Deployment> deployment)
    : context_(std::move(context)),
      credentialResolver_(std::move(credentialResolver)),
      clientPolicyJSONValidator_(std::move(clientPolicyJSONValidator)),
      session_(session ? std::move(session) : velmora_norvalis_bounded_response::makeSession(io, blocking)),
      endpoint_(std::move(endpoint)),
      io_(std::move(io)),
      deployment_(deployment ? std::move(*deployment) : builtDeployment()) {}

}  // namespace norvalis::app::feature_flags
