#pragma once

// The values the headless runtime reports its state through. Most of them
// are declared with the settings module (the snapshot carries the settings,
// and the settings module's companion projection reads the snapshot):
// `VelmoraNorvalisHeadlessSnapshot`, `VelmoraNorvalisHeadlessSyncResult`,
// `VelmoraNorvalisLegacyMarkdownSyncStatus` with its phase,
// `VelmoraNorvalisAuthReadiness` and `VelmoraNorvalisSyncEnqueueDisposition`.
// This header adds the answer to a sync request and the detail of a hosted
// private note.
//
// Wire words: each word enum converts to its kebab-case word with `rawValue`
// and back with `enumFromRawValue`, which accepts exactly the words of its
// table (whole text, case-sensitive) and nothing else.
//
// Equality: the sync result, the legacy Markdown status and the note detail
// compare field by field, an absent optional differing from an empty one.
// The snapshot and the enqueue result have no equality.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "norvalis/app/settings/headless_sync_vocabulary.hpp"
#include "norvalis/app/settings/note_detail_access.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::headless {

enum class VelmoraNorvalisHostedNoteDetailPhase { ready, processing, unavailable, needsSignIn };

}  // namespace norvalis::app::headless

namespace norvalis::app::support {

template <>
struct EnumWords<headless::VelmoraNorvalisHostedNoteDetailPhase> {
    using E = headless::VelmoraNorvalisHostedNoteDetailPhase;
    static constexpr std::string_view typeName = "VelmoraNorvalisHostedNoteDetailPhase";
    static constexpr std::array<std::pair<E, std::string_view>, 4> words{{
        {E::ready, "ready"},
        {E::processing, "processing"},
        {E::unavailable, "unavailable"},
        {E::needsSignIn, "needs-sign-in"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::headless {

struct VelmoraNorvalisHostedNoteDetail {
    VelmoraNorvalisHostedNoteDetailPhase phase = VelmoraNorvalisHostedNoteDetailPhase::unavailable;
    std::optional<std::string> summary;
    std::optional<std::string> transcript;
    friend bool operator==(const VelmoraNorvalisHostedNoteDetail&, const VelmoraNorvalisHostedNoteDetail&) = default;
};

// The answer to a sync request: what became of it, the attempt it was
// admitted to or joined (32 lowercase hexadecimal digits), and the snapshot
// taken once the request was decided.
struct VelmoraNorvalisSyncEnqueueResult {
    settings::VelmoraNorvalisSyncEnqueueDisposition disposition =
        settings::VelmoraNorvalisSyncEnqueueDisposition::suppressed;
    std::optional<std::string> attemptID;
    settings::VelmoraNorvalisHeadlessSnapshot snapshot;
};

}  // namespace norvalis::app::headless
