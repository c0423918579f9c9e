/*
 * Passes both version candidates unchanged to the notice service's validation; this function adds
 * no rule of its own.
 */
#include "norvalis/app/capture_platform/validated_semantic_version.hpp"

#include "norvalis/app/capture_platform/statsig_notice_service.hpp"

namespace norvalis::app {

std::string validatedSemanticVersion(std::optional<std::string_view> primary,
                                     std::optional<std::string_view> fallback) {
    return VelmoraNorvalisStatsigNoticeService::validatedSemanticVersion(primary, fallback);
}

}  // namespace norvalis::app
