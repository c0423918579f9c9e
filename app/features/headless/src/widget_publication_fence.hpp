#pragma once

// The widget document's publication generation and session: the generation
// the settings generation fence last gave the runtime's widget writes (a
// write prepared under an older one is overtaken), and the widget session the
// rows are written for (set by a widget host; none in the application).
//
// The widget publication writes under it; the clear, the sync, the sign-in
// readiness, the account-scope loss, the note-detail scope checks and the
// hand-off move or read it. It calls nothing of the runtime, so it sits below
// all of them. A plain object inside the runtime, run on its actor; the
// fence's lock is the store's and never held here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "norvalis/app/settings/settings_generation_fence.hpp"

namespace norvalis::app::headless {

class WidgetPublicationFence {
public:
    // `generation` is the fence's generation the runtime starts under.
    WidgetPublicationFence(std::shared_ptr<settings::VelmoraNorvalisSettingsGenerationFence> fence,
                           std::uint64_t generation);

    // ---- the publication generation
    std::uint64_t widgetPublicationGeneration() const noexcept { return generation_; }
    // Re-read from the fence.
    std::uint64_t refreshWidgetPublicationGeneration();
    // The fence moves on: every write prepared before is overtaken.
    std::uint64_t advanceWidgetPublicationGeneration();
    // A generation the fence gave to a settings mutation.
    void setWidgetPublicationGeneration(std::uint64_t generation) noexcept { generation_ = generation; }

    // ---- the widget session
    const std::optional<std::string>& widgetSessionEpoch() const noexcept { return sessionEpoch_; }
    std::uint64_t widgetSessionRevision() const noexcept { return sessionRevision_; }
    // What a widget host sets when it opens a session.
    void setWidgetSessionEpoch(std::optional<std::string> epoch) { sessionEpoch_ = std::move(epoch); }
    void endWidgetSession() noexcept { sessionEpoch_.reset(); }

private:
    std::shared_ptr<settings::VelmoraNorvalisSettingsGenerationFence> fence_;
    std::uint64_t generation_;
    std::optional<std::string> sessionEpoch_;
    std::uint64_t sessionRevision_ = 0;
};

}  // namespace norvalis::app::headless
