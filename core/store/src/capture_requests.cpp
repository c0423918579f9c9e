/*
 * Builds, checks and writes the three requests of the capture ledgers. Each builder fills its
 * struct from decoded parts and runs the matching validator, so a request it returns has passed
 * every check there; the canonical writers validate once more, because a caller can also fill or
 * change a struct by hand. A Start keeps just effect ids and audio formats, and
 * normalized_capture_plan turns these into engine effects for validation, the capability check and
 * the stored text alike. Reading goes the other way and stops at the wire structs, where the rules
 * between fields have not been applied yet.
 */
#include "capture_requests.hpp"

#include <utility>

#include "ledger_primitives.hpp"
#include "norvalis/outbox/rules.hpp"
#include "u64_key.hpp"

namespace norvalis::store {

namespace ns = support;
namespace hc = host_contract;

namespace {

// Limits in bytes, not characters, handed to check_portable_text. created_at is checked as text
// here and is not parsed as a time.
constexpr std::size_t kCreatedAtMaxBytes = 128;
constexpr std::size_t kTitleMaxBytes = 512;

// Pairs the outbox's own predicate with the outbox's own message, so a bad fingerprint in a stored
// request is refused by the same rule and wording. Serves both the live auth observation and
// originating_scope.
ns::Decoder<std::string> scope_fingerprint_decoder() {
    return ns::checked_text(&outbox::is_auth_scope_fingerprint,
                            outbox::OutboxError::invalid_field("auth_scope_fingerprint").message());
}

// One helper per request type, so that the same reason text, such as "unsupported request
// version", still tells by its error kind whether a Start, a Stop or a binding was refused.
StoreError start_error(std::string_view reason) { return StoreError::invalid_atomic_start(std::string(reason)); }
StoreError stop_error(std::string_view reason) { return StoreError::invalid_atomic_stop(std::string(reason)); }
StoreError binding_error(std::string_view reason) {
    return StoreError::invalid_atomic_audio_binding(std::string(reason));
}

// The versions of a Start or Stop: version 2 with scope authority version 1;
// version 1 with neither scope authority version nor live auth observation.
bool version_supported(std::uint16_t version, const std::optional<std::uint16_t>& scope_authority_version,
                       bool has_live_auth_observation) {
    // An empty optional compares unequal to 1, so version 2 without a scope authority version
    // fails just as one with 2 does. The live auth observation may be present or absent here.
    if (version == 2) return scope_authority_version == std::uint16_t{1};
    // A version 1 request has no key for either field, so accepting one here would lose it
    // silently in the canonical text.
    if (version == 1) return !scope_authority_version && !has_live_auth_observation;
    return false;
}

// The command's capture target ids and command id (the caller's side check).
template <class Check>
std::expected<void, StoreError> check_command_ids(const hc::LifecycleCommand& command, Check check) {
    // The first failure wins, so with several bad ids the order meeting, session, command decides
    // which one is reported. The check is a parameter because Start and Stop each bring their own
    // id checker.
    if (auto ok = check("meeting_id", command.meeting_id); !ok) return ok;
    if (auto ok = check("session_id", command.session.session_id); !ok) return ok;
    return check("command_id", command.command_id);
}

// ordered_json keeps the order of insertion, while plain nlohmann::json keeps object keys in a
// sorted map. The conversion goes through nested objects too, which is what sorts the keys at
// every level.
nlohmann::json sorted(const nlohmann::ordered_json& value) { return nlohmann::json(value); }

// A missing observation becomes null, so a version 2 request keeps the key. The counters are
// written as texts by format_u64_key, the form that LiveAuthObservationWire holds, and not as JSON
// numbers.
nlohmann::json live_auth_json(const std::optional<LiveAuthObservation>& observation) {
    if (!observation) return nullptr;
    nlohmann::json out = nlohmann::json::object();
    out["scope_fingerprint"] = observation->scope_fingerprint;
    out["auth_probe_generation"] = format_u64_key(observation->auth_probe_generation);
    out["expected_cache_revision"] = format_u64_key(observation->expected_cache_revision);
    return out;
}

// Gives null for an empty optional instead of leaving the key out. The key set of a request then
// depends on its version alone and not on which values were given.
template <class T>
nlohmann::json optional_json(const std::optional<T>& value) {
    if (!value) return nullptr;
    return *value;
}

// The last step of each canonical writer. It can fail twice: in the dump, reported as a JSON
// error, and in the portability check, which looks at the finished text and not at single fields.
std::expected<std::string, StoreError> write_portable(const nlohmann::json& value) {
    auto text = ns::dump_compact(value);
    if (!text) return std::unexpected(StoreError::json(std::move(text.error())));
    return check_portable_json_text(std::move(*text));
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading

const ns::RecordDecoder<LiveAuthObservationWire>& json_decoder(std::type_identity<LiveAuthObservationWire>) {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. The language makes this first construction safe when several threads arrive
    // together. The two decoders below work the same way.
    static const ns::RecordDecoder<LiveAuthObservationWire> decoder =
        ns::RecordDecoder<LiveAuthObservationWire>("LiveAuthObservationWire")
            .field("scope_fingerprint", &LiveAuthObservationWire::scope_fingerprint, scope_fingerprint_decoder())
            .field("auth_probe_generation", &LiveAuthObservationWire::auth_probe_generation)
            .field("expected_cache_revision", &LiveAuthObservationWire::expected_cache_revision);
    return decoder;
}

const ns::RecordDecoder<CanonicalCapturePlanWire>& json_decoder(std::type_identity<CanonicalCapturePlanWire>) {
    // The effects are decoded in full and stay a plain list. That it holds a microphone start
    // first and at most one system-audio start is not checked here.
    static const ns::RecordDecoder<CanonicalCapturePlanWire> decoder =
        ns::RecordDecoder<CanonicalCapturePlanWire>("CanonicalCapturePlanWire")
            .field("effects", &CanonicalCapturePlanWire::effects);
    return decoder;
}

const ns::RecordDecoder<CanonicalStartRequestWire>& json_decoder(std::type_identity<CanonicalStartRequestWire>) {
    using W = CanonicalStartRequestWire;
    // One decoder reads both versions, which is why the fields of version 2 are optional. A
    // version 1 text that carries them, or a version 2 text without them, still decodes;
    // version_supported refuses such a mix once the request has been built.
    static const ns::RecordDecoder<W> decoder =
        ns::RecordDecoder<W>("CanonicalStartRequestWire")
            .field("version", &W::version)
            .field("request_id", &W::request_id)
            .field("command", &W::command)
            .optional("title", &W::title)
            .field("expected_audio_file_name", &W::expected_audio_file_name)
            .field("created_at", &W::created_at)
            .optional("originating_scope", &W::originating_scope, scope_fingerprint_decoder())
            .optional("scope_authority_version", &W::scope_authority_version)
            .optional("live_auth_observation", &W::live_auth_observation)
            .field("capabilities", &W::capabilities)
            .field("plan", &W::plan);
    return decoder;
}

// Takes a value that is already parsed; the next function takes the text itself. Both give the
// wire form, so the auth counters are still texts and the plan is still a list of effects.
ns::DecodeResult<CanonicalStartRequestWire> read_start_request_wire(const nlohmann::json& value) {
    return ns::decode_json_value<CanonicalStartRequestWire>(value);
}

ns::DecodeResult<CanonicalStartRequestWire> read_start_request_wire_text(std::string_view text) {
    return ns::decode_json_generic<CanonicalStartRequestWire>(text);
}

ns::DecodeResult<LiveAuthObservationWire> read_live_auth_observation_wire(const nlohmann::json& value) {
    return ns::decode_json_value<LiveAuthObservationWire>(value);
}

// ---------------------------------------------------------------------------
// Start

bool is_portable_audio_file_name(std::string_view name) noexcept {
    constexpr std::string_view prefix = "session-";
    constexpr std::string_view suffix = ".wav";
    // The prefix has 8 bytes and the suffix 4, so a name needs at least 13: "session-.wav" has 12
    // and is refused, "session-a.wav" leaves "a" as its middle. The length test also keeps the
    // subtraction below from wrapping around.
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
        return false;
    }
    const auto middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    for (char c : middle) {
        // Spelled-out ASCII ranges do not depend on the locale, as isalnum would. Dots, slashes
        // and spaces all fail, so "session-a.b.wav" is refused and a name cannot lead into another
        // directory.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::expected<void, StoreError> validate_start_request(const CanonicalStartRequest& request) {
    // Version 2 Starts leave the originating scope to the scope authority.
    if (!version_supported(request.version, request.scope_authority_version,
                           request.live_auth_observation.has_value()) ||
        (request.version == 2 && request.originating_scope)) {
        // Besides an unknown version number, this covers a version 1 request with version 2 fields
        // and a version 2 request with an originating scope.
        return std::unexpected(start_error("unsupported request version"));
    }
    // LifecycleCommand serves Start and Stop alike, so the type alone does not keep a Stop command
    // out of a Start request.
    if (request.command.kind != hc::LifecycleKind::Start) {
        return std::unexpected(start_error("atomic request must contain Start"));
    }
    if (auto ok = check_command_ids(request.command, &check_safe_opaque_id); !ok) return ok;
    if (auto ok = check_safe_opaque_id("request_id", request.request_id); !ok) return ok;
    if (!is_portable_audio_file_name(request.expected_audio_file_name)) {
        return std::unexpected(start_error("expected audio file name is not portable"));
    }
    if (auto ok = check_portable_text("created_at", request.created_at, kCreatedAtMaxBytes); !ok) return ok;
    // A missing title is valid and skips the check; a title that is given, even an empty one, has
    // to pass it.
    if (request.title) {
        if (auto ok = check_portable_text("title", *request.title, kTitleMaxBytes); !ok) return ok;
    }
    // The effects are built for their errors alone and then dropped. A plan that cannot become
    // engine effects is thus refused here, before anything is written from it.
    if (auto plan = normalized_capture_plan(request.plan, request.command); !plan) {
        return std::unexpected(std::move(plan.error()));
    }
    return {};
}

std::expected<CanonicalStartRequest, StoreError> build_start_request_v1(
    std::string request_id, hc::LifecycleCommand command, std::optional<std::string> title,
    std::string expected_audio_file_name, std::string created_at, std::optional<std::string> originating_scope,
    hc::HostCapabilitySnapshot capabilities, CanonicalCapturePlan plan) {
    // The values are matched to the fields by position. Several neighbours share a type, so
    // swapping two strings or two optionals, or reordering the struct, would still compile and put
    // values in the wrong fields. The two nullopt stand for the scope authority version and the
    // live auth observation.
    CanonicalStartRequest request{1,
                                  std::move(request_id),
                                  std::move(command),
                                  std::move(title),
                                  std::move(expected_audio_file_name),
                                  std::move(created_at),
                                  std::move(originating_scope),
                                  std::nullopt,
                                  std::nullopt,
                                  capabilities,
                                  std::move(plan)};
    if (auto ok = validate_start_request(request); !ok) return std::unexpected(std::move(ok.error()));
    return request;
}

// Differs from version 1 in setting the two scope authority fields. The originating_scope has to
// be empty here: validation refuses a version 2 request that has one.
std::expected<CanonicalStartRequest, StoreError> build_start_request_v2(
    std::string request_id, hc::LifecycleCommand command, std::optional<std::string> title,
    std::string expected_audio_file_name, std::string created_at, std::optional<std::string> originating_scope,
    std::uint16_t scope_authority_version, std::optional<LiveAuthObservation> live_auth_observation,
    hc::HostCapabilitySnapshot capabilities, CanonicalCapturePlan plan) {
    CanonicalStartRequest request{2,
                                  std::move(request_id),
                                  std::move(command),
                                  std::move(title),
                                  std::move(expected_audio_file_name),
                                  std::move(created_at),
                                  std::move(originating_scope),
                                  scope_authority_version,
                                  std::move(live_auth_observation),
                                  capabilities,
                                  std::move(plan)};
    if (auto ok = validate_start_request(request); !ok) return std::unexpected(std::move(ok.error()));
    return request;
}

std::expected<CanonicalCapturePlan, StoreError> check_capture_plan(std::string microphone_effect_id,
                                                                   hc::AudioFormat microphone_format,
                                                                   std::optional<SystemAudioPlan> system_audio) {
    if (auto ok = check_safe_opaque_id("microphone_effect_id", microphone_effect_id); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    // Without system audio there is no second id to check or compare. The comparison has to come
    // before the return, which moves the microphone id away.
    if (system_audio) {
        if (auto ok = check_safe_opaque_id("system_audio_effect_id", system_audio->effect_id); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        if (system_audio->effect_id == microphone_effect_id) {
            return std::unexpected(start_error("capture effect ids must be distinct"));
        }
    }
    return CanonicalCapturePlan{std::move(microphone_effect_id), microphone_format, std::move(system_audio)};
}

// The order is part of the result: canonical_start_json writes the effects as an array in this
// order, and sorting keys does not reorder arrays. A plan gives one effect or two, each aimed at
// the session of the command.
std::expected<std::vector<hc::EngineEffect>, StoreError> normalized_capture_plan(const CanonicalCapturePlan& plan,
                                                                                 const hc::LifecycleCommand& command) {
    std::vector<hc::EngineEffect> effects;
    auto microphone = hc::EngineEffect::create(plan.microphone_effect_id, command.session,
                                               hc::StartMicrophone{plan.microphone_format});
    if (!microphone) return std::unexpected(StoreError::host_contract(std::move(microphone.error())));
    effects.push_back(std::move(*microphone));
    if (plan.system_audio) {
        auto system = hc::EngineEffect::create(plan.system_audio->effect_id, command.session,
                                               hc::StartSystemAudio{plan.system_audio->format});
        if (!system) return std::unexpected(StoreError::host_contract(std::move(system.error())));
        effects.push_back(std::move(*system));
    }
    return effects;
}

std::expected<std::vector<hc::EngineEffect>, StoreError> check_start_capabilities(
    const CanonicalStartRequest& request) {
    // Validation runs first, so a malformed request is reported as such even when the host also
    // lacks a capability.
    if (auto ok = validate_start_request(request); !ok) return std::unexpected(std::move(ok.error()));
    const auto& capabilities = request.capabilities.capabilities;
    if (auto ok = hc::require_capability(capabilities, hc::HostCapability::Microphone); !ok) {
        return std::unexpected(StoreError::host_contract(std::move(ok.error())));
    }
    // A host without system audio can still run a Start that plans the microphone alone; the
    // capability is asked for just when the plan needs it.
    if (request.plan.system_audio) {
        if (auto ok = hc::require_capability(capabilities, hc::HostCapability::SystemAudio); !ok) {
            return std::unexpected(StoreError::host_contract(std::move(ok.error())));
        }
    }
    return normalized_capture_plan(request.plan, request.command);
}

std::expected<std::string, StoreError> canonical_start_json(const CanonicalStartRequest& request) {
    if (auto ok = validate_start_request(request); !ok) return std::unexpected(std::move(ok.error()));
    // Validation built the same effects but returns none of them, so they are made again for
    // writing.
    auto effects = normalized_capture_plan(request.plan, request.command);
    if (!effects) return std::unexpected(std::move(effects.error()));

    nlohmann::json plan_effects = nlohmann::json::array();
    for (const auto& effect : *effects) plan_effects.push_back(sorted(hc::to_json(effect)));

    // A plain json object sorts its keys, so the order of the assignments below does not show in
    // the text: "capabilities" comes out first although it is set near the end.
    nlohmann::json out = nlohmann::json::object();
    out["version"] = request.version;
    out["request_id"] = request.request_id;
    out["command"] = sorted(hc::to_json(request.command));
    out["title"] = optional_json(request.title);
    out["expected_audio_file_name"] = request.expected_audio_file_name;
    out["created_at"] = request.created_at;
    out["originating_scope"] = optional_json(request.originating_scope);
    // Version 1 text has nine keys and version 2 has eleven. Writing the two extra keys as null
    // for version 1 would change its canonical text, and stored version 1 requests would no longer
    // match.
    if (request.version == 2) {
        out["scope_authority_version"] = optional_json(request.scope_authority_version);
        out["live_auth_observation"] = live_auth_json(request.live_auth_observation);
    }
    out["capabilities"] = sorted(hc::to_json(request.capabilities));
    // The nested braces make a key and value pair, which nlohmann reads as an object with one key,
    // giving {"effects":[...]} and not an array.
    out["plan"] = nlohmann::json{{"effects", std::move(plan_effects)}};
    return write_portable(out);
}

// ---------------------------------------------------------------------------
// Stop

std::expected<void, StoreError> validate_stop_request(const CanonicalStopRequest& request) {
    // Shares the version rule with Start, but a Stop has no originating scope that would need
    // ruling out.
    if (!version_supported(request.version, request.scope_authority_version,
                           request.live_auth_observation.has_value())) {
        return std::unexpected(stop_error("unsupported request version"));
    }
    if (request.command.kind != hc::LifecycleKind::Stop) {
        return std::unexpected(stop_error("atomic request must contain Stop"));
    }
    // The ids go through the Stop checker and not the Start one, and in the same order: meeting,
    // session, command, then request and stop effect.
    if (auto ok = check_command_ids(request.command, &check_stop_safe_opaque_id); !ok) return ok;
    if (auto ok = check_stop_safe_opaque_id("request_id", request.request_id); !ok) return ok;
    return check_stop_safe_opaque_id("stop_effect_id", request.stop_effect_id);
}

std::expected<CanonicalStopRequest, StoreError> build_stop_request(std::string request_id, hc::LifecycleCommand command,
                                                                   std::string stop_effect_id) {
    // Filled by position like the Start requests; the two nullopt are the fields that version 1
    // must leave empty.
    CanonicalStopRequest request{
        1, std::move(request_id), std::move(command), std::move(stop_effect_id), std::nullopt, std::nullopt};
    if (auto ok = validate_stop_request(request); !ok) return std::unexpected(std::move(ok.error()));
    return request;
}

std::expected<CanonicalStopRequest, StoreError> build_stop_request_v2(
    std::string request_id, hc::LifecycleCommand command, std::string stop_effect_id,
    std::uint16_t scope_authority_version, std::optional<LiveAuthObservation> live_auth_observation) {
    CanonicalStopRequest request{2,
                                 std::move(request_id),
                                 std::move(command),
                                 std::move(stop_effect_id),
                                 scope_authority_version,
                                 std::move(live_auth_observation)};
    if (auto ok = validate_stop_request(request); !ok) return std::unexpected(std::move(ok.error()));
    return request;
}

std::expected<std::string, StoreError> canonical_stop_json(const CanonicalStopRequest& request) {
    if (auto ok = validate_stop_request(request); !ok) return std::unexpected(std::move(ok.error()));
    nlohmann::json out = nlohmann::json::object();
    out["version"] = request.version;
    out["request_id"] = request.request_id;
    out["command"] = sorted(hc::to_json(request.command));
    out["stop_effect_id"] = request.stop_effect_id;
    // As with Start, the version decides the key set: four keys for version 1, six for version 2,
    // where a missing observation is written as null.
    if (request.version == 2) {
        out["scope_authority_version"] = optional_json(request.scope_authority_version);
        out["live_auth_observation"] = live_auth_json(request.live_auth_observation);
    }
    return write_portable(out);
}

// Takes just stop_effect_id from the request, which is not validated here. The target comes from
// the caller and is not compared with the session of the command. The fence is checked before the
// effect is made, so a bad list of Start ids is reported first.
std::expected<hc::EngineEffect, StoreError> stop_capture_effect(const CanonicalStopRequest& request,
                                                                const hc::SafeSessionTarget& target,
                                                                std::vector<std::string> admitted_start_effect_ids) {
    auto fence = hc::check_stop_fence(std::move(admitted_start_effect_ids));
    if (!fence) return std::unexpected(StoreError::host_contract(std::move(fence.error())));
    auto effect = hc::EngineEffect::create(request.stop_effect_id, target, hc::StopCapture{std::move(*fence)});
    if (!effect) return std::unexpected(StoreError::host_contract(std::move(effect.error())));
    return std::move(*effect);
}

// ---------------------------------------------------------------------------
// Audio binding

std::expected<void, StoreError> validate_binding_request(const CanonicalBindingRequest& request) {
    // Bindings have a single version and no scope fields, so version_supported is not used.
    if (request.version != 1) return std::unexpected(binding_error("unsupported request version"));
    if (auto ok = check_binding_safe_opaque_id("request_id", request.request_id); !ok) return ok;
    return check_binding_safe_opaque_id("start_request_id", request.start_request_id);
}

std::expected<CanonicalBindingRequest, StoreError> build_binding_request(std::string request_id,
                                                                         std::string start_request_id) {
    CanonicalBindingRequest request{1, std::move(request_id), std::move(start_request_id)};
    if (auto ok = validate_binding_request(request); !ok) return std::unexpected(std::move(ok.error()));
    return request;
}

std::expected<std::string, StoreError> canonical_binding_json(const CanonicalBindingRequest& request) {
    // A version other than 1 ends here, so the "version" written below is 1 in each text this
    // returns.
    if (auto ok = validate_binding_request(request); !ok) return std::unexpected(std::move(ok.error()));
    nlohmann::json out = nlohmann::json::object();
    out["request_id"] = request.request_id;
    out["start_request_id"] = request.start_request_id;
    out["version"] = request.version;
    return write_portable(out);
}

}  // namespace norvalis::store
