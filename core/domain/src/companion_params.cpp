/*
 * Converts the companion parameter records between JSON and C++ structs, in both directions.
 * Decoding goes through json_decoder overloads picked by a std::type_identity tag, and encoding
 * through write_json overloads picked by the argument type. The two halves share no list of
 * members, so a key added or renamed on one side has to be changed on the other as well. Enum
 * members are the exception: reading and writing both use the word tables at the top. Each decoder
 * is a function-local static, built on the first call and handed out by reference from then on.
 */
#include "norvalis/domain/companion_params.hpp"

#include "companion_json.hpp"

namespace norvalis::domain::companion_control_v2_session {

namespace {

using companion_json::put_if;
using companion_json::same;
using companion_json::word_json;
using companion_json::write_record;
using support::RecordDecoder;

// The words are listed without naming their enumerators, so the pairing rests on order alone: a
// word added or moved here needs the same change in the enum. The spellings are wire text and
// follow no common style across these tables (camel case here, a hyphen in "private-notes", an
// underscore in "google_calendar"), so they must not be made uniform.
constexpr auto kPermissionKinds =
    companion_json::words<CompanionPermissionKind>("CompanionPermissionKind", "microphone", "systemAudio");
constexpr auto kNotesSources =
    companion_json::words<CompanionNotesSource>("CompanionNotesSource", "meetings", "private-notes");
constexpr auto kCalendarSources =
    companion_json::words<CompanionCalendarRecordingSource>("CompanionCalendarRecordingSource", "google_calendar");
constexpr auto kQuitReasons =
    companion_json::words<CompanionQuitForUpdateReason>("CompanionQuitForUpdateReason", "bootstrap-recovery");

}  // namespace

// These overloads read the same tables that the decoders below are made from, so a value written
// as a word can be read back from that word.
std::string_view word(CompanionPermissionKind value) noexcept { return kPermissionKinds.word(value); }
std::string_view word(CompanionNotesSource value) noexcept { return kNotesSources.word(value); }
std::string_view word(CompanionCalendarRecordingSource value) noexcept { return kCalendarSources.word(value); }
std::string_view word(CompanionQuitForUpdateReason value) noexcept { return kQuitReasons.word(value); }

// Optional members are `optional_defaulted`: they may also be left off the end
// of the array form.

const support::Decoder<CompanionPermissionKind>& json_decoder(std::type_identity<CompanionPermissionKind>) {
    // Initialisation of a local static is thread-safe and the object lives until program exit,
    // which is what lets the function return a reference.
    static const auto decoder = kPermissionKinds.decoder();
    return decoder;
}

const support::Decoder<CompanionNotesSource>& json_decoder(std::type_identity<CompanionNotesSource>) {
    static const auto decoder = kNotesSources.decoder();
    return decoder;
}

const support::Decoder<CompanionCalendarRecordingSource>& json_decoder(
    std::type_identity<CompanionCalendarRecordingSource>) {
    static const auto decoder = kCalendarSources.decoder();
    return decoder;
}

const support::Decoder<CompanionQuitForUpdateReason>& json_decoder(std::type_identity<CompanionQuitForUpdateReason>) {
    static const auto decoder = kQuitReasons.decoder();
    return decoder;
}

const support::Decoder<CompanionReplayMetadata>& json_decoder(std::type_identity<CompanionReplayMetadata>) {
    using T = CompanionReplayMetadata;
    // The array form goes by position, so the order of these calls is part of the format: clientId
    // comes first and issuedAtMillis fourth. Reordering them would leave the object form working
    // while array input landed in the wrong members.
    static const support::Decoder<T> decoder = RecordDecoder<T>("CompanionReplayMetadata")
                                                   .field("clientId", &T::client_id)
                                                   .field("ownerEpoch", &T::owner_epoch)
                                                   .field("sequence", &T::sequence)
                                                   .field("issuedAtMillis", &T::issued_at_millis);
    return decoder;
}

const support::Decoder<CompanionClientIdentity>& json_decoder(std::type_identity<CompanionClientIdentity>) {
    using T = CompanionClientIdentity;
    static const support::Decoder<T> decoder = RecordDecoder<T>("CompanionClientIdentity")
                                                   .field("id", &T::id)
                                                   .field("kind", &T::kind)
                                                   .field("version", &T::version);
    return decoder;
}

const support::Decoder<CompanionInitializeParams>& json_decoder(std::type_identity<CompanionInitializeParams>) {
    using T = CompanionInitializeParams;
    // The nested client record gets no decoder argument, so its decoder has to be found from the
    // member's type. Keep a json_decoder overload for any record type used as a member this way.
    static const support::Decoder<T> decoder = RecordDecoder<T>("CompanionInitializeParams")
                                                   .field("protocolVersion", &T::protocol_version)
                                                   .field("client", &T::client)
                                                   .field("requestedCapabilities", &T::requested_capabilities);
    return decoder;
}

const support::Decoder<CompanionClientContextParams>& json_decoder(std::type_identity<CompanionClientContextParams>) {
    using T = CompanionClientContextParams;
    static const support::Decoder<T> decoder =
        RecordDecoder<T>("CompanionClientContextParams").field("vexilAppVersion", &T::vexil_app_version);
    return decoder;
}

const support::Decoder<CompanionEmptyParams>& json_decoder(std::type_identity<CompanionEmptyParams>) {
    // With no fields registered, the decoder still checks the input as a record of this name, so
    // methods without parameters go through the same path as the others.
    static const support::Decoder<CompanionEmptyParams> decoder =
        RecordDecoder<CompanionEmptyParams>("CompanionEmptyParams");
    return decoder;
}

const support::Decoder<CompanionCalendarRecordingContext>& json_decoder(
    std::type_identity<CompanionCalendarRecordingContext>) {
    using T = CompanionCalendarRecordingContext;
    // The source word has a single accepted value, "google_calendar". All five members are
    // required once a context is given, so a caller without calendar data has to leave out the
    // whole context rather than send part of one.
    static const support::Decoder<T> decoder = RecordDecoder<T>("CompanionCalendarRecordingContext")
                                                   .field("accountScopeFingerprint", &T::account_scope_fingerprint)
                                                   .field("source", &T::source)
                                                   .field("eventId", &T::event_id)
                                                   .field("occurrenceStart", &T::occurrence_start)
                                                   .field("title", &T::title);
    return decoder;
}

const support::Decoder<CompanionStartParams>& json_decoder(std::type_identity<CompanionStartParams>) {
    using T = CompanionStartParams;
    // The only member is optional, so {} is a complete start request and leaves calendar_context
    // without a value.
    static const support::Decoder<T> decoder =
        RecordDecoder<T>("CompanionStartParams").optional_defaulted("calendarContext", &T::calendar_context);
    return decoder;
}

const support::Decoder<CompanionStopParams>& json_decoder(std::type_identity<CompanionStopParams>) {
    using T = CompanionStopParams;
    static const support::Decoder<T> decoder =
        RecordDecoder<T>("CompanionStopParams").field("expectedSessionId", &T::expected_session_id);
    return decoder;
}

const support::Decoder<CompanionPermissionParams>& json_decoder(std::type_identity<CompanionPermissionParams>) {
    using T = CompanionPermissionParams;
    static const support::Decoder<T> decoder = RecordDecoder<T>("CompanionPermissionParams").field("kind", &T::kind);
    return decoder;
}

const support::Decoder<CompanionAccountScopeParams>& json_decoder(std::type_identity<CompanionAccountScopeParams>) {
    using T = CompanionAccountScopeParams;
    static const support::Decoder<T> decoder =
        RecordDecoder<T>("CompanionAccountScopeParams").field("accountScopeFingerprint", &T::account_scope_fingerprint);
    return decoder;
}

const support::Decoder<CompanionGetUploadsParams>& json_decoder(std::type_identity<CompanionGetUploadsParams>) {
    using T = CompanionGetUploadsParams;
    // A missing offset becomes 0, so a request holding just the fingerprint reads from the start
    // of the list. It is a plain number and not an optional, which means later code cannot tell a
    // missing offset from an explicit 0.
    static const support::Decoder<T> decoder = RecordDecoder<T>("CompanionGetUploadsParams")
                                                   .field("accountScopeFingerprint", &T::account_scope_fingerprint)
                                                   .defaulted("offset", &T::offset, 0);
    return decoder;
}

const support::Decoder<CompanionRetryUploadParams>& json_decoder(std::type_identity<CompanionRetryUploadParams>) {
    using T = CompanionRetryUploadParams;
    static const support::Decoder<T> decoder = RecordDecoder<T>("CompanionRetryUploadParams")
                                                   .field("accountScopeFingerprint", &T::account_scope_fingerprint)
                                                   .field("recordingId", &T::recording_id);
    return decoder;
}

const support::Decoder<CompanionSettingsValues>& json_decoder(std::type_identity<CompanionSettingsValues>) {
    using T = CompanionSettingsValues;
    // Each setting keeps three states apart: true, false and not given. For example
    // {"soundEffectsEnabled": false} sets one member to false and leaves the other two without a
    // value, so code using this record must test for presence before reading a flag.
    static const support::Decoder<T> decoder =
        RecordDecoder<T>("CompanionSettingsValues")
            .optional_defaulted("calendarRemindersEnabled", &T::calendar_reminders_enabled)
            .optional_defaulted("meetingDetectionEnabled", &T::meeting_detection_enabled)
            .optional_defaulted("soundEffectsEnabled", &T::sound_effects_enabled);
    return decoder;
}

const support::Decoder<CompanionUpdateSettingsParams>& json_decoder(std::type_identity<CompanionUpdateSettingsParams>) {
    using T = CompanionUpdateSettingsParams;
    // The changes member itself is required, but since all its settings are optional, "changes":
    // {} still decodes and names no setting at all.
    static const support::Decoder<T> decoder = RecordDecoder<T>("CompanionUpdateSettingsParams")
                                                   .field("accountScopeFingerprint", &T::account_scope_fingerprint)
                                                   .field("changes", &T::changes);
    return decoder;
}

const support::Decoder<CompanionGetHomeSnapshotParams>& json_decoder(
    std::type_identity<CompanionGetHomeSnapshotParams>) {
    using T = CompanionGetHomeSnapshotParams;
    // Only the fingerprint is mandatory. The other two stay empty when absent, so no default
    // source or flag is filled in at this point.
    static const support::Decoder<T> decoder =
        RecordDecoder<T>("CompanionGetHomeSnapshotParams")
            .field("accountScopeFingerprint", &T::account_scope_fingerprint)
            .optional_defaulted("notesSource", &T::notes_source)
            .optional_defaulted("includePageBindings", &T::include_page_bindings);
    return decoder;
}

const support::Decoder<CompanionQuitForUpdateParams>& json_decoder(std::type_identity<CompanionQuitForUpdateParams>) {
    using T = CompanionQuitForUpdateParams;
    // The expected epoch must be present in each request, while the reason may be left out. If
    // given, it has to be a word from kQuitReasons.
    static const support::Decoder<T> decoder = RecordDecoder<T>("CompanionQuitForUpdateParams")
                                                   .field("expectedOwnerEpoch", &T::expected_owner_epoch)
                                                   .optional_defaulted("reason", &T::reason);
    return decoder;
}

nlohmann::json write_json(const CompanionReplayMetadata& value) {
    // nlohmann::json turns a list into an object when every element is a pair that begins with a
    // string. Its default object type sorts keys, so the order written here does not show in the
    // output.
    return {{"clientId", value.client_id},
            {"ownerEpoch", value.owner_epoch},
            {"sequence", value.sequence},
            {"issuedAtMillis", value.issued_at_millis}};
}

nlohmann::json write_json(const CompanionClientIdentity& value) {
    return {{"id", value.id}, {"kind", value.kind}, {"version", value.version}};
}

nlohmann::json write_json(const CompanionInitializeParams& value) {
    return {{"protocolVersion", value.protocol_version},
            {"client", write_json(value.client)},
            {"requestedCapabilities", value.requested_capabilities}};
}

nlohmann::json write_json(const CompanionClientContextParams& value) {
    // The double braces matter with a single member: {"vexilAppVersion", value} alone would become
    // an array of two strings instead of an object.
    return {{"vexilAppVersion", value.vexil_app_version}};
}

// An explicit object is needed because a default-made nlohmann::json is null, and returning {}
// would give that null.
nlohmann::json write_json(const CompanionEmptyParams&) { return nlohmann::json::object(); }

nlohmann::json write_json(const CompanionCalendarRecordingContext& value) {
    // The enum goes through word_json because nlohmann::json would otherwise store an enum as its
    // integer value.
    return {{"accountScopeFingerprint", value.account_scope_fingerprint},
            {"source", word_json(value.source)},
            {"eventId", value.event_id},
            {"occurrenceStart", value.occurrence_start},
            {"title", value.title}};
}

nlohmann::json write_json(const CompanionStartParams& value) {
    // Starting from an empty object keeps the result {} and not null when there is no calendar
    // context. The last argument of put_if says how to write the held value: write_record for a
    // nested record, word_json for an enum, same for a plain value.
    auto out = nlohmann::json::object();
    put_if(out, "calendarContext", value.calendar_context, write_record);
    return out;
}

nlohmann::json write_json(const CompanionStopParams& value) {
    return {{"expectedSessionId", value.expected_session_id}};
}

nlohmann::json write_json(const CompanionPermissionParams& value) { return {{"kind", word_json(value.kind)}}; }

nlohmann::json write_json(const CompanionAccountScopeParams& value) {
    return {{"accountScopeFingerprint", value.account_scope_fingerprint}};
}

nlohmann::json write_json(const CompanionGetUploadsParams& value) {
    // The offset is written even when it is 0, although the decoder would accept its absence, so
    // the output is always explicit.
    return {{"accountScopeFingerprint", value.account_scope_fingerprint}, {"offset", value.offset}};
}

nlohmann::json write_json(const CompanionRetryUploadParams& value) {
    return {{"accountScopeFingerprint", value.account_scope_fingerprint}, {"recordingId", value.recording_id}};
}

nlohmann::json write_json(const CompanionSettingsValues& value) {
    // Settings without a value leave no key behind, which matches how the decoder reads a missing
    // key. Writing null or false instead would blur the difference between an untouched setting
    // and one that is switched off.
    auto out = nlohmann::json::object();
    put_if(out, "calendarRemindersEnabled", value.calendar_reminders_enabled, same);
    put_if(out, "meetingDetectionEnabled", value.meeting_detection_enabled, same);
    put_if(out, "soundEffectsEnabled", value.sound_effects_enabled, same);
    return out;
}

nlohmann::json write_json(const CompanionUpdateSettingsParams& value) {
    // The nested writer starts from an object, so an empty change set appears as "changes": {} and
    // satisfies the required field on decoding.
    return {{"accountScopeFingerprint", value.account_scope_fingerprint}, {"changes", write_json(value.changes)}};
}

nlohmann::json write_json(const CompanionGetHomeSnapshotParams& value) {
    // The required key goes in first through the list form, which also makes out an object before
    // the optional keys are added to it.
    nlohmann::json out = {{"accountScopeFingerprint", value.account_scope_fingerprint}};
    put_if(out, "notesSource", value.notes_source, word_json);
    put_if(out, "includePageBindings", value.include_page_bindings, same);
    return out;
}

nlohmann::json write_json(const CompanionQuitForUpdateParams& value) {
    nlohmann::json out = {{"expectedOwnerEpoch", value.expected_owner_epoch}};
    put_if(out, "reason", value.reason, word_json);
    return out;
}

}  // namespace norvalis::domain::companion_control_v2_session
