#include "norvalis/app/feature_flags/validated_semantic_version.hpp"

#include "norvalis/app/feature_flags/statsig_notice_service.hpp"

namespace norvalis::app::feature_flags {

std::string validatedSemanticVersion(std::optional<std::string_view> primary,
                                     std::optional<std::string_view> fallback) {
    return VelmoraNorvalisStatsigNoticeService::validatedSemanticVersion(primary, fallback);
}

}  // namespace norvalis::app::feature_flags
