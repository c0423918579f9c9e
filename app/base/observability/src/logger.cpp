/*
 * Offers info, warn and error as short forms of log: each moves its message and metadata into a
 * log call with its own fixed level, and finishes only when that call has finished.
 */
#include "norvalis/app/observability/logger.hpp"

namespace norvalis::app::observability {

runtime::Async<void> Logger::info(std::string message, std::optional<LogMetadata> metadata) {
    auto entry = log(LogLevel::info, std::move(message), std::move(metadata));
    co_await std::move(entry);
}

runtime::Async<void> Logger::warn(std::string message, std::optional<LogMetadata> metadata) {
    auto entry = log(LogLevel::warn, std::move(message), std::move(metadata));
    co_await std::move(entry);
}

runtime::Async<void> Logger::error(std::string message, std::optional<LogMetadata> metadata) {
    auto entry = log(LogLevel::error, std::move(message), std::move(metadata));
    co_await std::move(entry);
}

}  // namespace norvalis::app::observability
