// The audio-source policy function: reads one of three input shapes, asks
// the domain rule and writes the decision with its keys in a fixed order.

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frame.hpp"
#include <norvalis/domain/audio_sources.hpp>
#include <norvalis/domain/companion_update.hpp>
#include <norvalis/support/json.hpp>

namespace audio = norvalis::domain::audio_sources;
using norvalis::ffi::bytes;
using norvalis::ffi::check_bytes;
using norvalis::ffi::guarded;
using norvalis::ffi::write_response;

namespace {

using Json = nlohmann::json;
using Status = audio::SourceStatus;

// A record read as an object of exactly its keys (absent ones left null) or
// as the array of its values in key order.
template <std::size_t N>
std::optional<std::array<const Json*, N>> record_fields(const Json& value,
                                                        const std::array<std::string_view, N>& keys) {
    // Starts with every pointer null. Filled entries point into value, so the parsed document must
    // outlive them; callers must check a field before dereferencing it, since {} and [] both pass
    // here with nothing filled.
    std::array<const Json*, N> fields{};
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            std::size_t i = 0;
            while (i < N && keys[i] != key) ++i;
            // One unknown key rejects the whole record. This is what separates the keyed shapes in
            // read_input: an object holding "sources" cannot pass as one holding "observations".
            if (i == N) return std::nullopt;
            fields[i] = &member;
        }
    } else if (value.is_array() && value.size() <= N) {
        // Order stands in for names here: with three keys, [0, 1] fills the first two and leaves
        // the third null, while four values are refused above.
        for (std::size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
    } else {
        return std::nullopt;
    }
    return fields;
}

bool present(const Json* field) { return field != nullptr && !field->is_null(); }

// A word field may also be given as the word's position in its list.
std::optional<std::uint64_t> position(const Json& field) {
    // The parser stores non-negative integers as unsigned, so -1 and 1.0 yield no position; the
    // callers then refuse them for not being strings.
    if (!field.is_number_unsigned()) return std::nullopt;
    return field.get<std::uint64_t>();
}

// The order is part of the input format: position 1 means DeviceAbsent, so inserting or reordering
// entries changes what numeric input selects.
constexpr Status kStatuses[] = {Status::Ready, Status::DeviceAbsent, Status::PermissionDenied,
                                Status::PermissionRequired, Status::Unavailable};

std::optional<Status> read_status(const Json* field) {
    if (!present(field)) return std::nullopt;
    if (const auto at = position(*field)) {
        // An out-of-range position such as 5 fails the read; there is no fallback status, unlike
        // for permissions.
        if (*at < std::size(kStatuses)) return kStatuses[*at];
        return std::nullopt;
    }
    if (!field->is_string()) return std::nullopt;
    for (const Status status : kStatuses) {
        // Matches against the same word function that write_decision uses, so accepted and emitted
        // spellings cannot drift apart.
        if (norvalis::domain::companion_control_v2_session::word(status) == field->get_ref<const std::string&>()) {
            return status;
        }
    }
    return std::nullopt;
}

// Any permission word outside the list, or position past it, is "unknown".
std::optional<audio::Permission> read_permission(const Json& field) {
    if (const auto at = position(field)) {
        // The cast ties positions 0 to 3 to the enumerators' numeric values, so reordering the
        // enum changes the accepted input.
        return *at < 4 ? static_cast<audio::Permission>(*at) : audio::Permission::Unknown;
    }
    if (!field.is_string()) return std::nullopt;
    return audio::permission_from_word(field.get_ref<const std::string&>());
}

std::optional<audio::Availability> read_availability(const Json& field) {
    if (const auto at = position(field)) {
        if (*at < 4) return static_cast<audio::Availability>(*at);
        return std::nullopt;
    }
    if (!field.is_string()) return std::nullopt;
    return audio::availability_from_word(field.get_ref<const std::string&>());
}

std::optional<audio::SourceStatuses> read_sources(const Json* value) {
    if (!present(value)) return std::nullopt;
    const auto fields = record_fields<3>(*value, {"microphone", "systemAudio", "warning"});
    if (!fields) return std::nullopt;
    const auto microphone = read_status((*fields)[0]);
    const auto system_audio = read_status((*fields)[1]);
    if (!microphone || !system_audio) return std::nullopt;
    // The warning may be missing, null or a string. Its text is only type-checked: the result is
    // built from just the two statuses.
    if (present((*fields)[2]) && !(*fields)[2]->is_string()) return std::nullopt;
    return audio::SourceStatuses{*microphone, *system_audio};
}

std::optional<audio::CapturePlan> read_plan(const Json* value) {
    if (!present(value)) return std::nullopt;
    const auto fields = record_fields<2>(*value, {"microphone", "systemAudio"});
    // Neither flag defaults to false: a plan that leaves one out, or gives it as null, does not
    // read.
    if (!fields || !present((*fields)[0]) || !present((*fields)[1])) return std::nullopt;
    if (!(*fields)[0]->is_boolean() || !(*fields)[1]->is_boolean()) return std::nullopt;
    return audio::CapturePlan{(*fields)[0]->get<bool>(), (*fields)[1]->get<bool>()};
}

std::optional<audio::Observation> read_observation(const Json* value) {
    if (!present(value)) return std::nullopt;
    const auto fields = record_fields<2>(*value, {"permission", "availability"});
    if (!fields || !present((*fields)[0]) || !present((*fields)[1])) return std::nullopt;
    const auto permission = read_permission(*(*fields)[0]);
    const auto availability = read_availability(*(*fields)[1]);
    if (!permission || !availability) return std::nullopt;
    return audio::Observation{*permission, *availability};
}

struct PolicyInput {
    audio::SourceStatuses statuses;
    // Empty when the input gave no plan; this selects which domain rule the entry point calls.
    std::optional<audio::CapturePlan> active_plan;
};

// The three shapes, tried in order; the first that reads is taken.
std::optional<PolicyInput> read_input(const Json& document) {
    // Arrays carry no key names, so order of trial and element types decide: [0, 0] reads here as
    // two Ready sources, while [[0, 0], [true, false]] fails here because an array is no status,
    // and reads as the second shape.
    if (auto sources = read_sources(&document)) return PolicyInput{*sources, std::nullopt};
    if (const auto fields = record_fields<2>(document, {"sources", "activeCapturePlan"})) {
        const auto sources = read_sources((*fields)[0]);
        const auto plan = read_plan((*fields)[1]);
        // The plan is mandatory in this shape. Without a readable one control falls through to the
        // third shape, where an object keyed "sources" is refused.
        if (sources && plan) return PolicyInput{*sources, plan};
    }
    if (const auto fields = record_fields<2>(document, {"observations", "activeCapturePlan"})) {
        if (!present((*fields)[0])) return std::nullopt;
        const auto observations = record_fields<2>(*(*fields)[0], {"microphone", "systemAudio"});
        if (!observations) return std::nullopt;
        const auto microphone = read_observation((*observations)[0]);
        const auto system_audio = read_observation((*observations)[1]);
        if (!microphone || !system_audio) return std::nullopt;
        std::optional<audio::CapturePlan> plan;
        // Here a missing or null plan is allowed, but one that is given and malformed fails the
        // input instead of being ignored.
        if (present((*fields)[1])) {
            plan = read_plan((*fields)[1]);
            if (!plan) return std::nullopt;
        }
        return PolicyInput{audio::statuses_from_observations(*microphone, *system_audio), plan};
    }
    return std::nullopt;
}

std::string write_decision(const audio::AudioSourcePolicy& policy) {
    using Ordered = nlohmann::ordered_json;
    // ordered_json keeps insertion order, so the sequence of assignments below is the output's key
    // order. Absent values are written as null, so the four top-level keys are always there.
    Ordered answer;
    answer["capturePlan"] = policy.capture_plan ? Ordered{{"microphone", policy.capture_plan->microphone},
                                                          {"systemAudio", policy.capture_plan->system_audio}}
                                                : Ordered(nullptr);
    answer["startErrorKind"] = policy.start_error_kind
                                   ? Ordered(std::string(audio::start_error_kind_word(*policy.start_error_kind)))
                                   : Ordered(nullptr);
    answer["warningKind"] =
        policy.warning_kind ? Ordered(std::string(audio::warning_kind_word(*policy.warning_kind))) : Ordered(nullptr);
    Ordered sources;
    sources["microphone"] =
        std::string(norvalis::domain::companion_control_v2_session::word(policy.sources.microphone));
    sources["systemAudio"] =
        std::string(norvalis::domain::companion_control_v2_session::word(policy.sources.system_audio));
    sources["warning"] = policy.sources.warning ? Ordered(*policy.sources.warning) : Ordered(nullptr);
    answer["sources"] = std::move(sources);
    return answer.dump();
}

}  // namespace

extern "C" uint32_t companion_audio_source_policy_v1(const uint8_t* json, uint64_t len, CoreResponse* out) noexcept {
    if (out == nullptr) return 1;
    *out = CoreResponse{};
    if (const auto status = check_bytes(json, len, 1, 1024, false); status != 0) return status;
    return guarded(5, [&]() -> std::uint32_t {
        const auto text = bytes(json, len);
        // Text that fails the strict check, does not parse or fits no shape gives the same status
        // 4.
        if (!norvalis::domain::companion_update::validate_strict_json(text)) return 4;
        const auto document = norvalis::support::parse_json(text);
        if (!document) return 4;
        const auto input = read_input(*document);
        if (!input) return 4;
        // A readable plan that captures nothing gets its own status: [[0, 0], [false, false]]
        // gives 3, whereas a plan with a non-boolean flag gives 4.
        if (input->active_plan && !input->active_plan->microphone && !input->active_plan->system_audio) return 3;
        const auto policy = input->active_plan
                                ? audio::policy_with_notice(input->statuses, *input->active_plan)
                                : audio::evaluate_policy(input->statuses.microphone, input->statuses.system_audio);
        return write_response(out, write_decision(policy), 1024, 4);
    });
}
