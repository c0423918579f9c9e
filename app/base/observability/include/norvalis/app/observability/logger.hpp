#pragma once

// The one logging interface of the application.
//
// `LogLevel` is one of three severities; its raw value is the exact text a
// log line shows ("INFO", "WARN", "ERROR"). Construction from a raw value
// (`enumFromRawValue<LogLevel>`) is exact and case-sensitive; in JSON a level
// is a single string holding its raw value, and any other string fails to
// decode with `dataCorrupted`. A level hashes like its raw value text.
//
// `Logger` is what every subsystem writes diagnostics through: a short event
// name ("permission:microphone") as the message and string details as
// metadata. Absent metadata and an empty map mean the same thing: no
// metadata. `log` completes once the sink is done with the entry (written or
// dropped) and never fails. Callers use `info`, `warn` and `error`, which
// await `log` with their fixed level and pass message and metadata on
// unchanged. A conformer chooses its own isolation; the object must outlive
// every call in progress.

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::observability {

using norvalis::app::support::rawValue;

enum class LogLevel { info, warn, error };

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

template <>
struct EnumWords<observability::LogLevel> {
    using E = observability::LogLevel;
    static constexpr std::string_view typeName = "LogLevel";
    static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
        {E::info, "INFO"},
        {E::warn, "WARN"},
        {E::error, "ERROR"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {

// Keys in ascending order, as the file sink writes them.
using LogMetadata = std::map<std::string, std::string>;

class Logger {
public:
    virtual ~Logger() = default;

    virtual runtime::Async<void> log(LogLevel level, std::string message, std::optional<LogMetadata> metadata) = 0;

    runtime::Async<void> info(std::string message, std::optional<LogMetadata> metadata = std::nullopt);
    runtime::Async<void> warn(std::string message, std::optional<LogMetadata> metadata = std::nullopt);
    runtime::Async<void> error(std::string message, std::optional<LogMetadata> metadata = std::nullopt);
};

}  // namespace norvalis::app::observability

template <>
struct std::hash<norvalis::app::observability::LogLevel> {
    std::size_t operator()(norvalis::app::observability::LogLevel level) const noexcept {
        return std::hash<std::string_view>{}(norvalis::app::support::rawValue(level));
    }
};
