#pragma once

// The application's start gate for recordings, as far as it exists yet: the
// evaluated start policy (`Projection`) that the core computes from the
// client-policy configs, the application's version and the versions of the
// connected companion clients.
//
// It lives beside the core bridge because the policy evaluates through the
// bridge's client-policy call; a module of its own would depend on the bridge
// while the bridge decodes its projection.
//
// Reading a projection: an object; unknown keys ignored; "appUpdate",
// "vexilUpdate", "pluginUpdate", "serviceCapacity", "pluginAvailability" and
// "blocksStart" required; "reason" absent or null gives none. A word outside
// its list, a missing key or a value of another JSON type fails the whole
// document. `blocksStart` and `reason` are the core's decision, never derived
// here from the other fields. The default projection blocks nothing.

#include <optional>

#include "norvalis/app/json_coding.hpp"

namespace norvalis::app {

class NorvalisRequiredUpdatePolicy final {
public:
    enum class Status { none, warning, required };

    struct Projection {
        enum class Capacity { off, warning, blocked };
        enum class Availability { available, comingSoon };
        enum class Reason { capacity, availability, appUpdate, vexilUpdate, pluginUpdate, contextUnavailable };

        Status appUpdate = Status::none;
        Status vexilUpdate = Status::none;
        Status pluginUpdate = Status::none;
        Capacity serviceCapacity = Capacity::off;
        Availability pluginAvailability = Availability::available;
        bool blocksStart = false;
        std::optional<Reason> reason;

        friend bool operator==(const Projection&, const Projection&) = default;
    };
};

template <>
struct EnumWords<NorvalisRequiredUpdatePolicy::Status> {
    using E = NorvalisRequiredUpdatePolicy::Status;
    static constexpr std::string_view typeName = "Status";
    static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
        {E::none, "none"},
        {E::warning, "warning"},
        {E::required, "required"},
    }};
};

template <>
struct EnumWords<NorvalisRequiredUpdatePolicy::Projection::Capacity> {
    using E = NorvalisRequiredUpdatePolicy::Projection::Capacity;
    static constexpr std::string_view typeName = "Capacity";
    static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
        {E::off, "off"},
        {E::warning, "warning"},
        {E::blocked, "blocked"},
    }};
};

template <>
struct EnumWords<NorvalisRequiredUpdatePolicy::Projection::Availability> {
    using E = NorvalisRequiredUpdatePolicy::Projection::Availability;
    static constexpr std::string_view typeName = "Availability";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::available, "available"},
        {E::comingSoon, "coming_soon"},
    }};
};

template <>
struct EnumWords<NorvalisRequiredUpdatePolicy::Projection::Reason> {
    using E = NorvalisRequiredUpdatePolicy::Projection::Reason;
    static constexpr std::string_view typeName = "Reason";
    static constexpr std::array<std::pair<E, std::string_view>, 6> words{{
        {E::capacity, "capacity"},
        {E::availability, "availability"},
        {E::appUpdate, "app_update"},
        {E::vexilUpdate, "vexil_update"},
        {E::pluginUpdate, "plugin_update"},
        {E::contextUnavailable, "context_unavailable"},
    }};
};

inline Decoded<NorvalisRequiredUpdatePolicy::Projection> decodeJSON(
    std::type_identity<NorvalisRequiredUpdatePolicy::Projection>, const JSON& value, const CodingPath& path) {
    NorvalisRequiredUpdatePolicy::Projection out;
    RecordReader in(value, path);
    in.required("appUpdate", out.appUpdate);
    in.required("vexilUpdate", out.vexilUpdate);
    in.required("pluginUpdate", out.pluginUpdate);
    in.required("serviceCapacity", out.serviceCapacity);
    in.required("pluginAvailability", out.pluginAvailability);
    in.required("blocksStart", out.blocksStart);
    in.lenientOptional("reason", out.reason);
    return in.finish(out);
}

}  // namespace norvalis::app
