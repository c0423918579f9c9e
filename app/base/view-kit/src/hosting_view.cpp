/*
 * Hands root_ to a display callback when a bound model notifies. bind() subscribes refresh() to a
 * model, and refresh() does nothing until attach() supplies a display.
 */
#include "norvalis/app/view_kit/hosting_view.hpp"

#include <algorithm>

namespace norvalis::app::view_kit {

HostingView::HostingView(Root root, Rect frame) : root_(std::move(root)), frame_(frame) {}

HostingView::~HostingView() {
    // The observers capture this, so each must be removed before the view goes; models still bound
    // must be alive here.
    for (auto& [model, token] : bindings_) model->removeObserver(token);
}

void HostingView::bind(ObservableObject& model) {
    const bool bound = std::any_of(bindings_.begin(), bindings_.end(),
                                   [&model](const auto& binding) { return binding.first == &model; });
    // A second subscription to the same model would run refresh() twice per notification.
    if (bound) return;
    const ObservationToken token = model.observe([this] { refresh(); });
    bindings_.emplace_back(&model, token);
}

void HostingView::unbind(ObservableObject& model) {
    std::erase_if(bindings_, [&model](const auto& binding) {
        if (binding.first != &model) return false;
        model.removeObserver(binding.second);
        return true;
    });
}

void HostingView::attach(Display display) {
    display_ = std::move(display);
    refresh();
}

void HostingView::detach() { display_ = nullptr; }

void HostingView::refresh() {
    if (!display_) return;
    ++refreshes_;
    // A display may detach this view while it draws: call a copy.
    auto display = display_;
    display(root_);
}

}  // namespace norvalis::app::view_kit
