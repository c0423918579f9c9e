/*
 * Presents each overlay window's view kit accessibility tree to QAccessible. The factory answers a
 * window with the interface for its root; from there `child` and `parent` go through
 * `interfaceFor`, which makes one interface per window and index path on first request and hands
 * it out again later. An interface stores no element, only the window and the path, so a render
 * needs nothing here but the change event. One map, without a lock, records which windows are
 * known and which interfaces they have, and a window must be forgotten before it goes, because the
 * interfaces hold plain pointers to it.
 */
#include "accessibility.hpp"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QPoint>
#include <QRect>
#include <QWindow>
#include <map>
#include <mutex>
#include <vector>

#include "norvalis/app/qt/overlay_window.hpp"

namespace norvalis::app::qt {

namespace vk = app::view_kit;

namespace {

using ElementPath = std::vector<int>;

// Interfaces made for elements, by window and path; QAccessible owns them.
std::map<OverlayWindow*, std::map<ElementPath, QAccessible::Id>>& madeInterfaces() {
    static std::map<OverlayWindow*, std::map<ElementPath, QAccessible::Id>> made;
    return made;
}

QAccessibleInterface* interfaceFor(OverlayWindow* window, const ElementPath& path);

// One element of the window's tree, found by its path from the root at each
// call, so an interface outliving a render answers the element now there
// (or is no longer valid).
class OverlayElementInterface final : public QAccessibleInterface {
public:
    // The path lists child indices from the root: {} is the root and {1, 0} the first child of the
    // root's second child.
    OverlayElementInterface(OverlayWindow* window, ElementPath path) : window_(window), path_(std::move(path)) {}

    bool isValid() const override { return element() != nullptr; }
    // Only the root stands for a QObject. The elements below it have none, so QAccessible knows
    // them by the id they are registered under.
    QObject* object() const override { return path_.empty() ? window_ : nullptr; }
    QWindow* window() const override { return window_; }

    QAccessibleInterface* childAt(int x, int y) const override {
        // Looks at direct children only, in tree order, so where two overlap the earlier one is
        // answered. The point is in screen coordinates, as `rect` is.
        for (int i = 0; i < childCount(); ++i) {
            QAccessibleInterface* candidate = child(i);
            if (candidate != nullptr && candidate->rect().contains(x, y)) {
                return candidate;
            }
        }
        return nullptr;
    }

    QAccessibleInterface* parent() const override {
        if (path_.empty()) {
            return nullptr;
        }
        // Dropping the last index gives the parent: {1, 0} becomes {1}, and {1} becomes {}, the
        // window's own interface.
        return interfaceFor(window_, ElementPath(path_.begin(), path_.end() - 1));
    }

    QAccessibleInterface* child(int index) const override {
        const auto* found = element();
        // Checked against the tree as it is now: a render may have removed children since the
        // caller read `childCount`.
        if (found == nullptr || index < 0 || index >= static_cast<int>(found->children.size())) {
            return nullptr;
        }
        ElementPath path = path_;
        path.push_back(index);
        return interfaceFor(window_, path);
    }

    int childCount() const override {
        const auto* found = element();
        return found == nullptr ? 0 : static_cast<int>(found->children.size());
    }

    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto* other = dynamic_cast<const OverlayElementInterface*>(child);
        // A direct child has this path plus one index: for {1}, {1, 2} answers 2 and {1, 2, 0}
        // answers -1. The length is compared before `std::equal`, which would otherwise read past
        // a shorter path.
        if (other == nullptr || other->window_ != window_ || other->path_.size() != path_.size() + 1 ||
            !std::equal(path_.begin(), path_.end(), other->path_.begin())) {
            return -1;
        }
        return other->path_.back();
    }

    QString text(QAccessible::Text type) const override {
        const auto* found = element();
        if (found == nullptr) {
            return {};
        }
        const auto of = [](const std::optional<std::string>& text) {
            return text ? QString::fromStdString(*text) : QString();
        };
        switch (type) {
            // The window title stands in only when the root has no label at all; a label that is
            // present but empty is kept.
            case QAccessible::Name: return path_.empty() && !found->label ? window_->title() : of(found->label);
            case QAccessible::Value: return of(found->value);
            case QAccessible::Description: return of(found->hint);
            case QAccessible::Help: return of(found->help);
            default: return {};
        }
    }

    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override {
        const auto* found = element();
        if (found == nullptr) {
            return {};
        }
        if (path_.empty()) {
            return QRect(window_->mapToGlobal(QPoint(0, 0)), window_->size());
        }
        // The origin rounds down and the size rounds up to whole pixels: x 10.5 and width 20.2
        // become 10 and 21.
        const QPoint origin = window_->mapToGlobal(
            QPoint(static_cast<int>(std::floor(found->frame.x)), static_cast<int>(std::floor(found->frame.y))));
        return QRect(origin, QSize(static_cast<int>(std::ceil(found->frame.width)),
                                   static_cast<int>(std::ceil(found->frame.height))));
    }

    QAccessible::Role role() const override {
        if (path_.empty()) {
            return QAccessible::Window;
        }
        const auto* found = element();
        if (found == nullptr) {
            return QAccessible::NoRole;
        }
        switch (found->role) {
            case vk::AccessibilityElement::Role::button: return QAccessible::Button;
            case vk::AccessibilityElement::Role::text: return QAccessible::StaticText;
            case vk::AccessibilityElement::Role::image: return QAccessible::Graphic;
            case vk::AccessibilityElement::Role::group: return QAccessible::Grouping;
        }
        return QAccessible::NoRole;
    }

    QAccessible::State state() const override {
        QAccessible::State state;
        const auto* found = element();
        if (found == nullptr) {
            state.invalid = true;
            return state;
        }
        state.disabled = !found->isEnabled;
        // The element carries no visibility of its own here, so it follows the window's.
        state.invisible = !window_->isVisible();
        return state;
    }

private:
    const vk::AccessibilityElement* element() const {
        // Once the window is forgotten its elements answer null here, before the window pointer is
        // followed.
        if (!madeInterfaces().contains(window_) && !path_.empty()) {
            return nullptr;
        }
        const vk::AccessibilityElement* at = &window_->host().accessibility();
        // An index beyond the current children means the element is gone. An empty path skips the
        // loop and answers the root.
        for (const int index : path_) {
            if (index < 0 || index >= static_cast<int>(at->children.size())) {
                return nullptr;
            }
            at = &at->children[static_cast<std::size_t>(index)];
        }
        return at;
    }

    OverlayWindow* window_;
    ElementPath path_;
};

QAccessibleInterface* interfaceFor(OverlayWindow* window, const ElementPath& path) {
    // The root is never stored in the map: QAccessible keeps it for the window object and calls
    // `overlayFactory` when it has none yet.
    if (path.empty()) {
        return QAccessible::queryAccessibleInterface(window);
    }
    // This adds a missing window to the map, which makes `element` follow its pointer again, so
    // the window must be alive.
    auto& made = madeInterfaces()[window];
    const auto found = made.find(path);
    if (found != made.end()) {
        // QAccessible may have dropped the interface meanwhile. The id then finds nothing, and a
        // new interface replaces it below.
        if (QAccessibleInterface* existing = QAccessible::accessibleInterface(found->second)) {
            return existing;
        }
    }
    auto* created = new OverlayElementInterface(window, path);
    made[path] = QAccessible::registerAccessibleInterface(created);
    return created;
}

QAccessibleInterface* overlayFactory(const QString&, QObject* object) {
    // QAccessible asks the factory about objects of other classes too; null leaves them to other
    // factories.
    auto* window = dynamic_cast<OverlayWindow*>(object);
    if (window == nullptr) {
        return nullptr;
    }
    // Adds an empty entry, whose presence is what `element` takes as the sign that the window is
    // known.
    madeInterfaces()[window];
    return new OverlayElementInterface(window, {});
}

}  // namespace

void installOverlayAccessibility() {
    static std::once_flag installed;
    std::call_once(installed, [] { QAccessible::installFactory(&overlayFactory); });
}

void overlayAccessibilityChanged(OverlayWindow* window) {
    if (QAccessible::isActive()) {
        // One event on the window stands for whatever changed in the tree, as no comparison with
        // the previous tree is made.
        QAccessibleEvent event(window, QAccessible::ObjectReorder);
        QAccessible::updateAccessibility(&event);
    }
}

void forgetOverlayAccessibility(OverlayWindow* window) {
    const auto found = madeInterfaces().find(window);
    if (found == madeInterfaces().end()) {
        return;
    }
    // The root's interface is not among these ids. The entry is erased after the loop because the
    // loop walks the map inside it.
    for (const auto& [path, id] : found->second) {
        QAccessible::deleteAccessibleInterface(id);
    }
    madeInterfaces().erase(found);
}

}  // namespace norvalis::app::qt
