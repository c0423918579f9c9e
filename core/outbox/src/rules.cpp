#include "norvalis/outbox/rules.hpp"

#include <limits>

#include <unicode/utf8.h>

#include "norvalis/support/ascii.hpp"
#include "norvalis/support/hash.hpp"
#include "norvalis/support/hex.hpp"
#include "norvalis/support/pcm.hpp"
#include "norvalis/support/unicode_text.hpp"

namespace norvalis::outbox {
namespace {

using support::is_ascii_alnum;
using support::is_ascii_digit;
using support::is_lower_hex;

bool ends_with(std::string_view text, std::string_view suffix) noexcept { return text.ends_with(suffix); }

int two_digits(std::string_view text, std::size_t at) noexcept { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

bool is_leap_year(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) noexcept {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && is_leap_year(year)) return 29;
    return kDays[month - 1];
}

constexpr std::string_view kWavEnding = ".wav";
constexpr std::string_view kM4aEnding = ".upload.m4a";
constexpr std::string_view kUploadWav = "vexil-meeting.wav";
constexpr std::string_view kUploadM4a = "vexil-meeting.m4a";
constexpr std::string_view kTypeWav = "audio/wav";
constexpr std::string_view kTypeMp4 = "audio/mp4";

bool sizes_fit(const BoundAudioWire& audio) noexcept {
    return audio.data_bytes >= 1 && audio.data_bytes <= std::numeric_limits<std::uint64_t>::max() - kWavHeaderBytes &&
           audio.file_size == audio.data_bytes + kWavHeaderBytes;
}

// 1 to `limit` bytes, first an ASCII letter or digit, then letters, digits,
// "-", "_".
bool is_ascii_token(std::string_view text, std::size_t limit) noexcept {
    if (text.empty() || text.size() > limit || !is_ascii_alnum(text[0])) return false;
    for (char c : text.substr(1)) {
        if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
    }
    return true;
}

// "session-<middle><ending>" with a legacy middle.
bool is_legacy_session_name(std::string_view name, std::string_view ending) noexcept {
    constexpr std::string_view prefix = "session-";
    if (!name.starts_with(prefix) || !name.ends_with(ending) || name.size() < prefix.size() + ending.size())
        return false;
    return is_legacy_session_middle(name.substr(prefix.size(), name.size() - prefix.size() - ending.size()));
}

using NameRule = bool (*)(std::string_view) noexcept;

// Name, sizes (file = data + 44, data >= 1) and digest of a bound WAV.
std::expected<void, OutboxError> check_wav_file(const BoundAudioWire& audio, NameRule name_rule) {
    if (!name_rule(audio.file_name)) return std::unexpected(OutboxError::invalid_field("audio_file_name"));
    if (!sizes_fit(audio)) return std::unexpected(OutboxError::invalid_field("audio_file_size"));
    if (!is_lower_hex(audio.sha256_hex, 64)) return std::unexpected(OutboxError::invalid_field("audio_sha256_hex"));
    return {};
}

// One of the two fixed transport identities, its file named by the rule of
// its kind.
std::expected<void, OutboxError> check_transport_identity(const BoundTransportWire& t, NameRule wav_rule,
                                                          NameRule m4a_rule) {
    bool ok = t.file_size != 0 && is_lower_hex(t.sha256_hex, 64);
    if (ok && t.compressed) {
        ok = m4a_rule(t.file_name) && t.upload_file_name == kUploadM4a && t.content_type == kTypeMp4;
    } else if (ok) {
        ok = wav_rule(t.file_name) && t.upload_file_name == kUploadWav && t.content_type == kTypeWav;
    }
    if (!ok) return std::unexpected(OutboxError::invalid_field("transport_identity"));
    return {};
}

bool is_legacy_m4a_name(std::string_view name) noexcept { return is_legacy_session_name(name, kM4aEnding); }

}  // namespace

bool is_utc_timestamp(std::string_view t) noexcept {
    const std::size_t n = t.size();
    if (n < 20 || n > 30 || n == 21) return false;
    if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[n - 1] != 'Z') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
        if (!is_ascii_digit(t[i])) return false;
    }
    if (n >= 22) {
        if (t[19] != '.') return false;
        for (std::size_t i = 20; i + 1 < n; ++i) {
            if (!is_ascii_digit(t[i])) return false;
        }
    }
    const int year = two_digits(t, 0) * 100 + two_digits(t, 2);
    const int month = two_digits(t, 5);
    const int day = two_digits(t, 8);
    if (year == 0 || month < 1 || month > 12) return false;
    if (day < 1 || day > days_in_month(year, month)) return false;
    return two_digits(t, 11) < 24 && two_digits(t, 14) < 60 && two_digits(t, 17) < 60;
}

bool has_utc_timestamp(const std::optional<std::string>& text) noexcept { return text && is_utc_timestamp(*text); }

std::size_t count_scalar_values(std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::size_t count = 0;
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        ++count;
    }
    return count;
}

std::string normalize_title(std::string_view title) {
    std::string flat(title);
    for (char& c : flat) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    const std::string_view trimmed = support::trim_unicode_white_space(flat);
    const auto* s = reinterpret_cast<const std::uint8_t*>(trimmed.data());
    const auto length = static_cast<std::int32_t>(trimmed.size());
    std::int32_t end = 0;
    for (std::size_t count = 0; end < length && count < 512; ++count) {
        UChar32 c = 0;
        U8_NEXT(s, end, length, c);
    }
    // The cut can leave white space at the end; removing it keeps the
    // normalization stable, so a record written with a normalized title
    // reads back (and fingerprints) the same.
    return std::string(support::trim_unicode_white_space(trimmed.substr(0, static_cast<std::size_t>(end))));
}

bool is_local_meeting_id(std::string_view text) noexcept {
    if (text.empty() || text.size() > 256 || !is_ascii_alnum(text[0])) return false;
    for (char c : text.substr(1)) {
        if (!is_ascii_alnum(c) && c != '@' && c != '-' && c != '.' && c != ':' && c != '_') return false;
    }
    return true;
}

std::expected<std::string, OutboxError> parse_local_meeting_id(std::string_view text) {
    const std::string_view trimmed = support::trim_unicode_white_space(text);
    if (!is_local_meeting_id(trimmed)) return std::unexpected(OutboxError::invalid_field("local_meeting_id"));
    return std::string(trimmed);
}

bool is_session_id(std::string_view text) noexcept { return is_ascii_token(text, 256); }

std::expected<std::string, OutboxError> parse_session_id(std::string_view text) {
    if (!is_session_id(text)) return std::unexpected(OutboxError::invalid_field("session_id"));
    return std::string(text);
}

std::expected<std::string, OutboxError> local_scope_id(std::string_view local_meeting_id, std::string_view session_id) {
    if (!is_local_meeting_id(local_meeting_id)) return std::unexpected(OutboxError::invalid_field("local_meeting_id"));
    if (!is_session_id(session_id)) return std::unexpected(OutboxError::invalid_field("session_id"));
    support::Sha256 hash;
    hash.update(std::string_view("velmora-norvalis-local\n"));
    hash.update(local_meeting_id);
    hash.update(std::string_view("\n"));
    hash.update(session_id);
    const auto digest = hash.finish();
    return support::hex_encode(digest);
}

std::expected<std::string, OutboxError> derive_intent_id(std::string_view local_meeting_id,
                                                         std::string_view session_id) {
    return local_scope_id(support::trim_unicode_white_space(local_meeting_id), session_id);
}

bool is_safe_response_id(std::string_view text, std::size_t limit) noexcept { return is_ascii_token(text, limit); }

std::expected<std::string, OutboxError> parse_response_id(std::string_view text, std::size_t limit) {
    const std::string_view trimmed = support::trim_unicode_white_space(text);
    if (!is_safe_response_id(trimmed, limit)) return std::unexpected(OutboxError::invalid_field("response_id"));
    return std::string(trimmed);
}

bool is_intent_id(std::string_view text) noexcept { return is_lower_hex(text, 64); }

std::expected<IntentId, OutboxError> IntentId::parse(std::string_view text) {
    if (!is_intent_id(text)) return std::unexpected(OutboxError::invalid_field("intent_id"));
    return IntentId(std::string(text));
}

bool is_command_id(std::string_view text) noexcept { return is_safe_response_id(text, 128); }

std::expected<CommandId, OutboxError> CommandId::parse(std::string_view text) {
    if (!is_command_id(text)) return std::unexpected(OutboxError::invalid_field("command_id"));
    return CommandId(std::string(text));
}

bool is_auth_scope_fingerprint(std::string_view text) noexcept {
    return text.size() == 67 && text.starts_with("v1:") && is_lower_hex(text.substr(3), 64);
}

std::expected<void, OutboxError> check_auth_scope_fingerprint(std::string_view text) {
    if (!is_auth_scope_fingerprint(text)) return std::unexpected(OutboxError::invalid_field("auth_scope_fingerprint"));
    return {};
}

bool is_secret_or_path(std::string_view text) noexcept {
    if (text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos ||
        text.find("://") != std::string_view::npos)
        return true;
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view word : {"bearer", "token", "secret", "password", "authorization", "account"}) {
        if (lowered.find(word) != std::string::npos) return true;
    }
    return false;
}

std::expected<SafeId, OutboxError> SafeId::parse(std::string_view field, std::string_view text) {
    bool ok = !text.empty() && text.size() <= 192;
    for (char c : text) {
        if (!ok) break;
        ok = is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
    }
    if (!ok || is_secret_or_path(text)) return std::unexpected(OutboxError::invalid_field(field));
    return SafeId(std::string(text));
}

bool is_session_scoped_stem(std::string_view stem) noexcept {
    if (stem.size() >= 253) return false;
    if (stem.starts_with("session_")) return stem.size() == 8 + 32 && is_lower_hex(stem.substr(8), 32);
    if (stem.starts_with("session-")) {
        const std::string_view rest = stem.substr(8);
        if (rest.empty()) return false;
        for (char c : rest) {
            if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '_') return false;
        }
        return true;
    }
    return false;
}

bool is_session_upload_wav_name(std::string_view name) noexcept {
    return ends_with(name, kWavEnding) && is_session_scoped_stem(name.substr(0, name.size() - kWavEnding.size()));
}

bool is_session_upload_m4a_name(std::string_view name) noexcept {
    return ends_with(name, kM4aEnding) && is_session_scoped_stem(name.substr(0, name.size() - kM4aEnding.size()));
}

bool is_legacy_session_middle(std::string_view middle) noexcept {
    bool plus_seen = false;
    std::optional<std::size_t> mark;
    std::optional<std::size_t> last_underscore;
    for (std::size_t i = 0; i < middle.size(); ++i) {
        const char c = middle[i];
        if (!is_ascii_alnum(c) && c != '-' && c != '+' && c != '_') return false;
        if (c == '+') plus_seen = true;
        if (c == '-' && !plus_seen && i + 1 < middle.size()) mark = i;
        if (c == '_') last_underscore = i;
    }
    if (!mark || *mark == 0) return false;
    return !last_underscore || *last_underscore < *mark;
}

bool is_legacy_session_wav_name(std::string_view name) noexcept { return is_legacy_session_name(name, kWavEnding); }

std::expected<void, OutboxError> check_explicit_bound_audio(const BoundAudioWire& audio) {
    return check_wav_file(audio, &is_session_upload_wav_name);
}

std::expected<void, OutboxError> check_tokenless_bound_audio(const BoundAudioWire& audio) {
    if (auto file = check_wav_file(audio, &is_legacy_session_wav_name); !file) return file;
    if (audio.data_bytes % 2 != 0 || audio.data_bytes >= (std::uint64_t{1} << 32))
        return std::unexpected(OutboxError::invalid_field("legacy_tokenless_pcm16_bytes"));
    const auto duration = support::pcm::duration_ms(audio.data_bytes, 24000, 1);
    if (!duration || *duration != audio.duration_ms)
        return std::unexpected(OutboxError::invalid_field("legacy_tokenless_duration_ms"));
    return {};
}

std::expected<void, OutboxError> validate_transport_identity(const BoundTransportWire& t) {
    return check_transport_identity(t, &is_session_upload_wav_name, &is_session_upload_m4a_name);
}

std::expected<void, OutboxError> check_tokenless_transport(const BoundTransportWire& t) {
    return check_transport_identity(t, &is_legacy_session_wav_name, &is_legacy_m4a_name);
}

std::expected<void, OutboxError> check_bound_audio(const BoundAudioWire& audio, bool tokenless) {
    return tokenless ? check_tokenless_bound_audio(audio) : check_explicit_bound_audio(audio);
}

std::expected<void, OutboxError> check_bound_transport(const BoundTransportWire& transport, bool tokenless) {
    return tokenless ? check_tokenless_transport(transport) : validate_transport_identity(transport);
}

std::expected<BoundAudio, OutboxError> validate_bound_audio(const BoundAudioWire& audio) {
    if (is_session_upload_wav_name(audio.file_name)) return BoundAudio::create(audio);
    return BoundAudio::create_tokenless(audio);
}

std::expected<BoundTransport, OutboxError> validate_bound_transport_wire(const BoundTransportWire& transport) {
    const bool session_named = transport.compressed ? is_session_upload_m4a_name(transport.file_name)
                                                    : is_session_upload_wav_name(transport.file_name);
    if (session_named) return BoundTransport::create(transport);
    return BoundTransport::create_tokenless(transport);
}

std::expected<void, OutboxError> check_transport_pairing(const BoundTransportWire& transport,
                                                         std::string_view expected_audio_file_name) {
    if (transport.compressed) {
        if (!ends_with(expected_audio_file_name, kWavEnding))
            return std::unexpected(OutboxError::invalid_field("expected_audio_file_name"));
        const std::string_view expected_stem =
            expected_audio_file_name.substr(0, expected_audio_file_name.size() - kWavEnding.size());
        const std::string_view name = transport.file_name;
        if (!ends_with(name, kM4aEnding) || name.substr(0, name.size() - kM4aEnding.size()) != expected_stem)
            return std::unexpected(OutboxError::of(OutboxError::Code::TransportChanged));
        return {};
    }
    if (transport.file_name != expected_audio_file_name)
        return std::unexpected(OutboxError::of(OutboxError::Code::TransportChanged));
    return {};
}

bool carries_audio_bytes(const BoundTransportWire& transport, const BoundAudioWire& audio) noexcept {
    return transport.file_size == audio.file_size && transport.sha256_hex == audio.sha256_hex;
}

std::expected<void, OutboxError> check_transport_of_audio(const BoundTransportWire& transport,
                                                          const BoundAudioWire& audio,
                                                          std::string_view expected_audio_file_name, bool tokenless) {
    if (auto checked = check_bound_transport(transport, tokenless); !checked) return checked;
    if (auto paired = check_transport_pairing(transport, expected_audio_file_name); !paired) return paired;
    if (!transport.compressed && !carries_audio_bytes(transport, audio))
        return std::unexpected(OutboxError::of(OutboxError::Code::TransportChanged));
    return {};
}

std::expected<std::string, OutboxError> action_intent_id(const OutboxAction& action) {
    if (const auto* reserve = std::get_if<action::Reserve>(&action))
        return derive_intent_id(reserve->local_meeting_id, reserve->session_id);
    if (const auto* legacy = std::get_if<action::QuarantineLegacyReadyWithoutProvenance>(&action))
        return derive_intent_id(legacy->legacy.local_meeting_id(), legacy->legacy.session_id());
    return std::visit(
        [](const auto& a) -> std::string {
            if constexpr (requires { a.intent_id; }) {
                return a.intent_id;
            } else {
                return {};
            }
        },
        action);
}

std::expected<std::string, OutboxError> action_intent_id(const OutboxCommandWire& command) {
    return action_intent_id(command.action);
}

std::expected<bool, OutboxError> legacy_reservation_derives_intent(std::string_view intent_id,
                                                                   std::string_view local_meeting_id,
                                                                   std::string_view session_id,
                                                                   std::string_view expected_audio_file_name,
                                                                   std::string_view created_at) {
    if (!is_local_meeting_id(local_meeting_id)) return std::unexpected(OutboxError::invalid_field("local_meeting_id"));
    if (!is_session_id(session_id)) return std::unexpected(OutboxError::invalid_field("session_id"));
    if (!is_legacy_session_wav_name(expected_audio_file_name))
        return std::unexpected(OutboxError::invalid_field("legacy_tokenless_reservation"));
    if (!is_utc_timestamp(created_at)) return std::unexpected(OutboxError::invalid_field("created_at"));
    auto scope = local_scope_id(local_meeting_id, session_id);
    if (!scope) return std::unexpected(scope.error());
    return *scope == intent_id;
}

}  // namespace norvalis::outbox
