/*
 * Keeps a local copy of the generation last obtained from the shared fence; when another holder
 * advances the fence, the copy stays behind until it is refreshed, advanced or set here.
 */
#include "widget_publication_fence.hpp"

#include <cassert>
#include <utility>

namespace norvalis::app::headless {

WidgetPublicationFence::WidgetPublicationFence(std::shared_ptr<settings::VelmoraNorvalisSettingsGenerationFence> fence,
                                               std::uint64_t generation)
    : fence_(std::move(fence)), generation_(generation) {
    assert(fence_ && "the widget writes need the settings generation fence");
}

std::uint64_t WidgetPublicationFence::refreshWidgetPublicationGeneration() {
    // Adopts the fence's present number without moving it.
    generation_ = fence_->current();
    return generation_;
}

std::uint64_t WidgetPublicationFence::advanceWidgetPublicationGeneration() {
    generation_ = fence_->advance();
    return generation_;
}

}  // namespace norvalis::app::headless
