#pragma once

// The field rules of the outbox: timestamps, titles, identifiers, scope
// fingerprints, file names, audio and transports, and the identities derived
// from them. Each rule is pure; a parse that fails names the field in an
// InvalidField error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "norvalis/outbox/error.hpp"
#include "norvalis/outbox/model.hpp"

namespace norvalis::outbox {

// --- Timestamps and texts ---------------------------------------------------

// "YYYY-MM-DDTHH:MM:SSZ" with an optional fraction of 1 to 9 digits, a real
// calendar date (leap years included), hour < 24, minute and second < 60.
bool is_utc_timestamp(std::string_view text) noexcept;
// An absent timestamp never passes.
bool has_utc_timestamp(const std::optional<std::string>& text) noexcept;

// Carriage returns and line feeds become spaces, surrounding white space is
// removed and the result is cut to its first 512 characters (and trimmed
// again, so that normalizing twice changes nothing).
std::string normalize_title(std::string_view title);

// Number of Unicode scalar values; invalid UTF-8 counts each bad byte once.
std::size_t count_scalar_values(std::string_view text) noexcept;

// --- Identifiers ------------------------------------------------------------

// 1 to 256 bytes, first an ASCII letter or digit, then letters, digits, "@",
// "-", ".", ":", "_". The text is examined as it stands.
bool is_local_meeting_id(std::string_view text) noexcept;
// Trims surrounding white space first and keeps the trimmed text; failure is
// InvalidField "local_meeting_id".
std::expected<std::string, OutboxError> parse_local_meeting_id(std::string_view text);

// 1 to 256 bytes, first an ASCII letter or digit, then letters, digits, "-",
// "_". Not trimmed.
bool is_session_id(std::string_view text) noexcept;
std::expected<std::string, OutboxError> parse_session_id(std::string_view text);

// SHA-256 hex of "velmora-norvalis-local\n<meeting>\n<session>"; both ids
// must pass their rules as given.
std::expected<std::string, OutboxError> local_scope_id(std::string_view local_meeting_id, std::string_view session_id);
// The intent id of a reservation: the meeting id is trimmed first.
std::expected<std::string, OutboxError> derive_intent_id(std::string_view local_meeting_id,
                                                         std::string_view session_id);

inline constexpr std::string_view kIdempotencyKeyPrefix = "velmora-norvalis-local-";

// 1 to `limit` bytes, no surrounding white space, first an ASCII letter or
// digit, then letters, digits, "-", "_".
bool is_safe_response_id(std::string_view text, std::size_t limit) noexcept;
// Trims first and keeps the trimmed text; failure is InvalidField "response_id".
std::expected<std::string, OutboxError> parse_response_id(std::string_view text, std::size_t limit);

// Exactly 64 lowercase hexadecimal digits.
class IntentId {
public:
    static std::expected<IntentId, OutboxError> parse(std::string_view text);
    const std::string& str() const noexcept { return text_; }
    friend bool operator==(const IntentId&, const IntentId&) = default;
    friend auto operator<=>(const IntentId&, const IntentId&) = default;

private:
    explicit IntentId(std::string text) : text_(std::move(text)) {}
    std::string text_;
};
bool is_intent_id(std::string_view text) noexcept;

// The response id rule with a limit of 128 bytes, untrimmed.
class CommandId {
public:
    static std::expected<CommandId, OutboxError> parse(std::string_view text);
    const std::string& str() const noexcept { return text_; }
    friend bool operator==(const CommandId&, const CommandId&) = default;
    friend auto operator<=>(const CommandId&, const CommandId&) = default;

private:
    explicit CommandId(std::string text) : text_(std::move(text)) {}
    std::string text_;
};
bool is_command_id(std::string_view text) noexcept;

// "v1:" followed by 64 lowercase hexadecimal digits.
bool is_auth_scope_fingerprint(std::string_view text) noexcept;
// Failure is InvalidField "auth_scope_fingerprint", whatever the member is called.
std::expected<void, OutboxError> check_auth_scope_fingerprint(std::string_view text);

// True when the text holds a slash, a backslash or "://", or, ignoring ASCII
// case, one of bearer, token, secret, password, authorization, account.
bool is_secret_or_path(std::string_view text) noexcept;

// A validated opaque identifier: 1 to 192 bytes of A-Z a-z 0-9 "-" "." ":" "_"
// that does not look like a secret or a path.
class SafeId {
public:
    static std::expected<SafeId, OutboxError> parse(std::string_view field, std::string_view text);
    const std::string& str() const noexcept { return text_; }
    friend bool operator==(const SafeId&, const SafeId&) = default;

private:
    explicit SafeId(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// --- File names -------------------------------------------------------------

// Shorter than 253 bytes and either "session_" with 32 lowercase hex digits or
// "session-" with one or more of A-Z a-z 0-9 "+" "-" "_".
bool is_session_scoped_stem(std::string_view stem) noexcept;
bool is_session_upload_wav_name(std::string_view name) noexcept;
bool is_session_upload_m4a_name(std::string_view name) noexcept;

// The middle part of a legacy "session-<middle>.wav" name (see the
// definition for the dash and underscore placement).
bool is_legacy_session_middle(std::string_view middle) noexcept;
bool is_legacy_session_wav_name(std::string_view name) noexcept;

// --- Audio and transports ---------------------------------------------------

inline constexpr std::uint64_t kWavHeaderBytes = 44;

// Session WAV audio: name, sizes (file = data + 44, data >= 1), digest.
std::expected<void, OutboxError> check_explicit_bound_audio(const BoundAudioWire& audio);
// Raw PCM16 audio of a tokenless legacy recording: legacy name, sizes, digest,
// even data below 2^32 bytes and the duration of that data at 24000 Hz mono.
std::expected<void, OutboxError> check_tokenless_bound_audio(const BoundAudioWire& audio);

// One of the two fixed transport identities, non-empty, with a digest.
std::expected<void, OutboxError> validate_transport_identity(const BoundTransportWire& transport);
std::expected<void, OutboxError> check_tokenless_transport(const BoundTransportWire& transport);

// The rules of an intent's audio and transports: the tokenless ones for an
// intent of a tokenless legacy record, the session ones otherwise.
std::expected<void, OutboxError> check_bound_audio(const BoundAudioWire& audio, bool tokenless);
std::expected<void, OutboxError> check_bound_transport(const BoundTransportWire& transport, bool tokenless);

// A session-scoped name selects the session rules, any other the legacy ones.
std::expected<BoundAudio, OutboxError> validate_bound_audio(const BoundAudioWire& audio);
std::expected<BoundTransport, OutboxError> validate_bound_transport_wire(const BoundTransportWire& transport);

// A transport belongs to the expected audio: a compressed one by stem, an
// uncompressed one by name.
std::expected<void, OutboxError> check_transport_pairing(const BoundTransportWire& transport,
                                                         std::string_view expected_audio_file_name);

// An uncompressed transport is the WAV itself: the same size and digest.
bool carries_audio_bytes(const BoundTransportWire& transport, const BoundAudioWire& audio) noexcept;

// A transport for this audio: its rules, its pairing with the expected name
// and, when uncompressed, the audio's bytes (TransportChanged otherwise).
std::expected<void, OutboxError> check_transport_of_audio(const BoundTransportWire& transport,
                                                          const BoundAudioWire& audio,
                                                          std::string_view expected_audio_file_name, bool tokenless);

// --- Identity operations for the store --------------------------------------

// The intent id a command's action addresses.
std::expected<std::string, OutboxError> action_intent_id(const OutboxAction& action);
std::expected<std::string, OutboxError> action_intent_id(const OutboxCommandWire& command);

// Whether a tokenless legacy reservation derives the given intent id.
std::expected<bool, OutboxError> legacy_reservation_derives_intent(std::string_view intent_id,
                                                                   std::string_view local_meeting_id,
                                                                   std::string_view session_id,
                                                                   std::string_view expected_audio_file_name,
                                                                   std::string_view created_at);

}  // namespace norvalis::outbox
