#pragma once

// The two checks the application runs before it hands over to a downloaded
// update, and the strict JSON reading they share with the client policy.
//
// Strict JSON: the bytes are exactly one JSON document (white space around
// it allowed) that is valid UTF-8 and in which no object names the same key
// twice, at any depth (keys compare after their escapes are decoded). There
// is no nesting limit, and the check keeps its own stack instead of
// recursing, so a deeply nested text of the largest size any caller admits
// (16 MiB) cannot exhaust the thread's stack.
//
// Generation check: the active-generation record of the install and the
// manifest of the new build, both strict JSON, decode as their documents
//   UpdateActiveGeneration   {"schemaVersion", "generation"}
//   UpdateGenerationManifest {"schemaVersion", "platform", "artifactName",
//                             "generation", "version", "buildTimestamp",
//                             "executableSha256", "verification"}
// (exactly these keys, in any order; "schemaVersion" an unsigned integer,
// "buildTimestamp" and "verification" any value, every other one a string)
// or the outcome is Unreadable. Documents that decode but do not match the
// channel ("velmora-norvalis" or "velmora-norvalis-dev"), the platform
// ("darwin-arm64", "darwin-x64", "windows-x64", "windows-arm64"), the active
// generation, the artifact name of the platform or, on darwin, the expected
// signing identity of the channel are Refused. Pure functions; they never
// fail otherwise.

#include <optional>
#include <string>
#include <string_view>

namespace norvalis::domain::companion_update {

// The message of a strict check that found a repeated key.
inline constexpr std::string_view kDuplicateKeyMessage = "duplicate update JSON key";

// True when `text` is one strict JSON document: no object repeats a key and
// every number reads as a double (none beyond its range).
bool validate_strict_json(std::string_view text);

// Why a text is not strict JSON: no value when it is, kDuplicateKeyMessage
// for a repeated key, the reader's message otherwise.
std::optional<std::string> strict_json_failure(std::string_view text);

enum class GenerationCheck { Accepted, Unreadable, Refused };

GenerationCheck validate_generation_manifest(std::string_view channel, std::string_view platform,
                                             std::string_view active_generation_json, std::string_view manifest_json);

// The build's expected signing values: the 10-character code-signing team of
// the release channel and the development certificate's display name.
std::string_view expected_team_identifier() noexcept;
std::string_view expected_signing_authority() noexcept;

}  // namespace norvalis::domain::companion_update
