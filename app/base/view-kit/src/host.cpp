/*
 * Hosts a tree of declarative views: it builds the tree, lays it out, draws it into a display list
 * and routes pointer and escape input back to the views. One render resolves nodes into view nodes
 * with paths, adds subtrees that are still leaving, measures and places them, and then derives
 * display items, hit regions and accessibility elements. State, running animations and watched
 * values live outside the tree, keyed by path, and are dropped when a render no longer reaches
 * that path. Input handlers and state changes mark a shared invalidation record, and the host
 * renders again until it is no longer dirty or a round limit is reached. Pointers into the tree
 * last only until the next render, so anything that outlives one keeps paths and copied actions
 * instead.
 */
#include "norvalis/app/view_kit/host.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "norvalis/app/view_kit/glyphs.hpp"
#include "text_truncation.hpp"

namespace norvalis::app::view_kit {

namespace detail {

// What state and host share. Contexts hand it out as a weak pointer, so a state change that
// arrives after the host is destroyed finds nothing to mark instead of touching freed memory.
struct Invalidation {
    bool dirty = false;
    std::optional<Animation> transaction;
    std::function<void()> handler;
};

void invalidate(const std::weak_ptr<Invalidation>& host, const std::optional<Animation>& animation) {
    if (const auto shared = host.lock()) {
        shared->dirty = true;
        // A change without an animation leaves one already recorded in place. An animated change
        // followed by a plain one before the next render therefore animates both, and of two
        // animated changes the later animation wins.
        if (animation) {
            shared->transaction = animation;
        }
        // Called synchronously on each invalidation, also when the host is already dirty, so a
        // handler that schedules work has to cope with repeated calls.
        if (shared->handler) {
            shared->handler();
        }
    }
}

}  // namespace detail

double secondsSinceReferenceDate(std::chrono::system_clock::time_point wall) {
    // Subtracted in whole nanoseconds first: a double holding seconds since
    // 1970 keeps only about a tenth of a microsecond.
    const auto referenceDate =
        std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(referenceDateOffset)));
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(wall - referenceDate);
    return std::chrono::duration<double>(since).count();
}

// Depth first, the node itself before its children, so an outer match hides those nested in it.
// The pointer refers into this tree and lasts only as long as the tree does.
const ViewNode* ViewNode::find(const std::function<bool(const ViewNode&)>& match) const {
    if (match(*this)) {
        return this;
    }
    for (const auto& child : children) {
        if (const auto* found = child.find(match)) {
            return found;
        }
    }
    return nullptr;
}

// Collects in the same order as `find`, but goes on below a match, so nested matches are listed
// too, outer ones first.
std::vector<const ViewNode*> ViewNode::findAll(const std::function<bool(const ViewNode&)>& match) const {
    std::vector<const ViewNode*> found;
    const std::function<void(const ViewNode&)> walk = [&](const ViewNode& node) {
        if (match(node)) {
            found.push_back(&node);
        }
        for (const auto& child : node.children) {
            walk(child);
        }
    };
    walk(*this);
    return found;
}

// Answers the modifier node that carries the identifier, not the view it wraps. A search for the
// content has to go on from the result's children.
const ViewNode* ViewNode::find(const std::string& identifier) const {
    return find([&](const ViewNode& node) {
        const auto* accessibility = node.as<Node::Accessibility>();
        return accessibility != nullptr && accessibility->identifier == identifier;
    });
}

const AccessibilityElement* AccessibilityElement::find(const std::string& wanted) const {
    if (identifier == wanted) {
        return this;
    }
    for (const auto& child : children) {
        if (const auto* found = child.find(wanted)) {
            return found;
        }
    }
    return nullptr;
}

namespace {

// What a subtree inherits while it is resolved.
struct Scope {
    // Shared by all nodes below until a modifier replaces it with a changed copy. It is const so
    // that a write in one branch cannot reach its siblings or ancestors.
    std::shared_ptr<const Environment> environment;
    // Set by an animation modifier whose value changed: the animation of the
    // changes below (none: they jump). Unset: the transaction decides.
    std::optional<std::optional<Animation>> animation;
    // Inside a transition that appears in this render: what comes with it
    // comes by its transition alone.
    bool withinAppearing = false;
};

// One animated property, or several that move together, such as x and y. While `animation` is set,
// the shown value lies on the way from `from` to `target`, timed from `start`; without it the
// value rests at `target` and the other fields do not matter.
struct AnimatedValue {
    std::vector<double> target;
    std::vector<double> from;
    std::chrono::nanoseconds start{0};
    std::optional<Animation> animation;
};

bool sameValues(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // NaN stands for an unset frame side and is unequal to itself. Without the second test, a
        // frame with one side unset would look changed in each render and start its animation
        // anew.
        if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) {
            return false;
        }
    }
    return true;
}

double alignedX(HorizontalAlignment alignment, LayoutDirection direction, Rect container, double width) {
    // Leading and trailing follow the reading direction, so right to left swaps them before any
    // position is computed. In a container from 0 to 100, a leading child 30 wide sits at 0 left
    // to right and at 70 right to left.
    if (direction == LayoutDirection::rightToLeft) {
        if (alignment == HorizontalAlignment::leading) {
            alignment = HorizontalAlignment::trailing;
        } else if (alignment == HorizontalAlignment::trailing) {
            alignment = HorizontalAlignment::leading;
        }
    }
    switch (alignment) {
        case HorizontalAlignment::leading: return container.x;
        case HorizontalAlignment::center: return container.x + (container.width - width) / 2;
        case HorizontalAlignment::trailing: return container.maxX() - width;
    }
    return container.x;
}

double alignedY(VerticalAlignment alignment, Rect container, double height) {
    switch (alignment) {
        case VerticalAlignment::top: return container.y;
        case VerticalAlignment::center: return container.y + (container.height - height) / 2;
        case VerticalAlignment::bottom: return container.maxY() - height;
    }
    return container.y;
}

Rect aligned(Alignment alignment, LayoutDirection direction, Rect container, Size size) {
    return {alignedX(alignment.horizontal, direction, container, size.width),
            alignedY(alignment.vertical, container, size.height), size.width, size.height};
}

// The size a shape or reader takes when offered no bound.
constexpr double idealFlexibleLength = 10;

// An infinite proposal means no bound. A shape or reader would otherwise answer an infinite size,
// and the sums in the enclosing stack would become useless.
double offered(double proposal) { return std::isfinite(proposal) ? proposal : idealFlexibleLength; }

DisplayItem marker(DisplayItem::Kind kind) {
    DisplayItem item;
    item.kind = kind;
    return item;
}

// Transforms all four corners, because a rotation can make any of them the outermost. A 10 by 10
// square turned by 45 degrees gives a box about 14.14 on each side.
Rect boundingBox(const Affine& transform, Rect rect) {
    const Point corners[] = {transform.apply({rect.minX(), rect.minY()}), transform.apply({rect.maxX(), rect.minY()}),
                             transform.apply({rect.maxX(), rect.maxY()}), transform.apply({rect.minX(), rect.maxY()})};
    double minX = corners[0].x, maxX = corners[0].x, minY = corners[0].y, maxY = corners[0].y;
    for (const auto& corner : corners) {
        minX = std::min(minX, corner.x);
        maxX = std::max(maxX, corner.x);
        minY = std::min(minY, corner.y);
        maxY = std::max(maxY, corner.y);
    }
    return {minX, minY, maxX - minX, maxY - minY};
}

void collectTexts(const ViewNode& node, std::vector<std::string>& texts) {
    // A hidden part is left out with everything below it, so the label made for a button does not
    // read out what accessibility is told to skip.
    if (const auto* accessibility = node.as<Node::Accessibility>(); accessibility && accessibility->hidden == true) {
        return;
    }
    if (const auto* text = node.as<Node::Text>()) {
        texts.push_back(text->text);
    }
    for (const auto& child : node.children) {
        collectTexts(child, texts);
    }
}

std::string joinedTexts(const ViewNode& node) {
    std::vector<std::string> texts;
    collectTexts(node, texts);
    std::string joined;
    for (const auto& text : texts) {
        joined += joined.empty() ? text : " " + text;
    }
    return joined;
}

// Interactive parts of a hit region's ancestry, innermost first.
struct HitChain {
    std::vector<const ViewNode*> nodes;
};

// Pairs the public outline with the nodes above it, so that one hit can find the buttons, drags
// and hover handlers around the place. The pointers refer into the host's tree and go stale with
// the next render, which rebuilds all regions.
struct Region {
    HitRegion region;
    std::vector<const ViewNode*> ancestry;  // root first
};

// A copy of what a press needs from its button. The tree is replaced while the pointer is down,
// for one to show the pressed look, so a pointer to the node would dangle by the time of the
// release.
struct ButtonTarget {
    std::string path;
    bool enabled = false;
    std::function<void()> action;
};

struct DragTarget {
    std::string path;
    Node::Drag drag;
};

// One press from pointer down to pointer up. `drags` holds the candidates, innermost first; the
// first whose minimum distance is reached becomes `active` and stays so until the release.
struct PressState {
    Point start;
    std::optional<ButtonTarget> button;
    std::vector<DragTarget> drags;
    std::optional<DragTarget> active;
};

}  // namespace

struct ViewHost::Impl {
    Impl(std::function<Node()> root, Size size, const ports::Clock& clock, const ports::TextMeasurer& measurer,
         Environment environment)
        : root(std::move(root)), size(size), clock(clock), measurer(measurer), environment(std::move(environment)) {}

    std::function<Node()> root;
    Size size;
    // Clock and measurer are held by reference and used in each render, so both must outlive the
    // host.
    const ports::Clock& clock;
    const ports::TextMeasurer& measurer;
    Environment environment;
    std::shared_ptr<detail::Invalidation> invalidation = std::make_shared<detail::Invalidation>();

    // Kept by identity across renders.
    std::map<std::string, std::map<std::string, std::any>> states;
    // Keyed by the node's path and a suffix for the property, such as "/0/1:opacity". The suffix
    // keeps the entries of different properties apart even where they share a path.
    std::map<std::string, AnimatedValue> animated;
    std::map<std::string, std::string> changeValues;
    // Keys reached by the render in progress, with a prefix for the map they belong to. Whatever
    // keeps an entry in one of those maps must also enter its key here, or the entry is erased at
    // the end of the layout.
    std::set<std::string> visited;

    // Of the render in progress.
    std::optional<Animation> transaction;
    std::chrono::nanoseconds now{0};
    double date = 0;
    std::optional<double> frameInterval;
    // The content of a geometry reader is built only once its size is known, during placing. This
    // remembers what it inherits, since the scope of `resolve` is gone by then.
    std::map<std::string, Scope> readerScopes;
    // The animation in effect at each node: what its children's comings and goings animate with.
    std::map<std::string, std::optional<Animation>> effectiveAnimations;

    // Subtrees with a transition in the last render, by path: a copy and
    // the way to it from the root (each ancestor's path and the place of
    // the branch among its children).
    struct Placed {
        ViewNode node;
        std::vector<std::pair<std::string, std::size_t>> ancestry;
    };
    std::map<std::string, Placed> transitions;
    // Subtrees leaving with a transition, drawn until it ends.
    std::map<std::string, Placed> leaving;
    std::vector<std::function<void()>> changeActions;

    // Of the last render.
    std::optional<std::chrono::nanoseconds> lastRender;
    ViewNode tree;
    DisplayList displayList;
    AccessibilityElement accessibility;
    std::vector<Region> regions;
    std::vector<HitRegion> hitRegions;
    Path outline;
    // Unset when the tree declares no outline, which differs from a declared outline whose path is
    // empty.
    std::optional<Path> declaredOutline;
    std::size_t renders = 0;
    bool rendered = false;

    // Pointer.
    std::optional<Point> pointer;
    // Handlers the pointer is inside of, by path. The action is kept with it, so that leaving can
    // still be reported when the node has vanished from the tree.
    std::map<std::string, std::function<void(bool)>> hovered;
    // The button shown as pressed, or empty. It is separate from `press`, because a disabled
    // button takes the press without looking pressed, and a drag clears the look while the press
    // goes on.
    std::string pressedButton;
    std::optional<PressState> press;

    class ContextImpl final : public Context {
    public:
        // Made on the stack for one call of a body or button style and bound to the host by
        // reference. What outlives that call has to hold the weak invalidation record, not the
        // context.
        ContextImpl(Impl& host, std::string path, std::shared_ptr<const Environment> environment)
            : host_(host), path_(std::move(path)), environment_(std::move(environment)) {}
        const Environment& environment() const override { return *environment_; }
        double date() const override { return host_.date; }
        const ports::TextMeasurer& measurer() const override { return host_.measurer; }

    protected:
        std::any& stateStorage(const std::string& name) override {
            // Asking for state is what keeps it: a component whose body asks for none in a render
            // loses all that was stored under its path. The brackets below create an empty value
            // on first use, and map entries do not move when others are added.
            host_.visited.insert("state:" + path_);
            return host_.states[path_][name];
        }
        std::weak_ptr<detail::Invalidation> invalidation() const override { return host_.invalidation; }

    private:
        Impl& host_;
        std::string path_;
        std::shared_ptr<const Environment> environment_;
    };

    // Answers the value to show now for a property that should reach `target`. A key seen for the
    // first time starts at rest there, so new views do not fly in from a default.
    std::vector<double> animate(const std::string& key, std::vector<double> target, const Scope& scope) {
        visited.insert("animated:" + key);
        auto found = animated.find(key);
        if (found == animated.end()) {
            animated.emplace(key, AnimatedValue{target, target, now, std::nullopt});
            return target;
        }
        auto& value = found->second;
        // A new target starts from what is on screen, not from the old target. If an opacity going
        // from 0 to 1 has reached 0.4 and is sent back to 0, it runs from 0.4 to 0 without a jump.
        if (!sameValues(target, value.target)) {
            // An animation modifier whose value changed overrides the render's transaction, even
            // when it holds no animation: the property then jumps although the transaction would
            // animate it.
            const std::optional<Animation> animation = scope.animation ? *scope.animation : transaction;
            // Taken before the entry is overwritten, since it is computed from the old start,
            // target and animation.
            std::vector<double> presentedNow = presented(value);
            value = AnimatedValue{target, animation ? presentedNow : target, now, animation};
        }
        return presented(value);
    }

    std::vector<double> presented(AnimatedValue& value) {
        if (!value.animation) {
            return value.target;
        }
        const double elapsed = std::chrono::duration<double>(now - value.start).count();
        // Dropping the animation makes the last frame land exactly on the target, which a spring
        // formula would only come near, and stops this value from asking for further frames.
        if (value.animation->finished(elapsed)) {
            value.animation.reset();
            value.from = value.target;
            return value.target;
        }
        // A value in motion asks for the next frame within 1/60 s. This is how an animation keeps
        // itself going: without it no later render would be scheduled to move it.
        frameInterval = std::min(frameInterval.value_or(1.0 / 60), 1.0 / 60);
        const double fraction = value.animation->fraction(elapsed);
        std::vector<double> result(value.target.size());
        for (std::size_t i = 0; i < result.size(); ++i) {
            // From 10 to 30 at a fraction of 0.25 gives 15. A spring's fraction may exceed 1, and
            // the value then passes its target: 1.1 gives 32.
            result[i] = value.from[i] + (value.target[i] - value.from[i]) * fraction;
        }
        return result;
    }

    // The first sight of a key records the value and answers no, so a view that has just appeared
    // does not trigger its change action. The value is stored at once, so a second question with
    // the same key in one render would find no change.
    bool changed(const std::string& key, const std::string& value) {
        visited.insert("change:" + key);
        const auto found = changeValues.find(key);
        const bool differs = found != changeValues.end() && found->second != value;
        changeValues[key] = value;
        return differs;
    }

    // Builds the node and, recursively, its children. The path is the identity under which state
    // and animations are found again: the root's is empty, its first child is "/0", and that one's
    // second child "/0/1". The scope is passed by value, so what a modifier changes reaches its
    // descendants and not its siblings.
    ViewNode resolve(const Node& node, const std::string& path, Scope scope) {
        ViewNode result;
        result.content = node.content;
        result.path = path;
        std::string childPrefix = path + "/";
        // Holds children made in this call, where the node does not bring its own. `children` may
        // point into it, so it has to live until the loop at the end is done.
        std::vector<Node> built;
        const std::vector<Node>* children = &node.children;

        std::visit(
            [&](auto& content) {
                using T = std::decay_t<decltype(content)>;
                if constexpr (std::is_same_v<T, Node::Transition>) {
                    const std::string key = path + ":transition";
                    auto animation = scope.animation ? *scope.animation : transaction;
                    // The transition's own insertion animation applies from the second render on.
                    // In the first one the view is part of the initial picture and follows the
                    // scope or transaction.
                    if (content.insertion && rendered) {
                        animation = content.insertion;
                    }
                    const bool moves = content.fades || content.scale.has_value();
                    // Asked before an entry is added below, as the entry is what marks the
                    // transition as already present.
                    const bool appearing = !animated.contains(key);
                    // The scope's flag is read before it is set, so the outermost appearing
                    // transition still animates. Those inside it find the flag set and start at
                    // rest, moving only with the one that holds them.
                    if (scope.withinAppearing) {
                        animation.reset();
                    }
                    if (appearing) {
                        scope.withinAppearing = true;
                    }
                    if (animation && moves && appearing) {
                        // Appearing: in from the transition's start.
                        animated.emplace(
                            key, AnimatedValue{
                                     {1, 1}, {content.fades ? 0.0 : 1.0, content.scale.value_or(1)}, now, animation});
                    }
                    // An entry just added above has this same target, so it runs from its start
                    // values, for example from opacity 0 and scale 0.8. Without one, the
                    // transition is entered here at rest with opacity and scale 1.
                    const auto values = animate(key, {1, 1}, scope);
                    content.presentedOpacity = values[0];
                    content.presentedScale = values[1];
                } else if constexpr (std::is_same_v<T, Node::Component>) {
                    ContextImpl context(*this, path, scope.environment);
                    built.push_back(content.body ? content.body(context) : Node{});
                    children = &built;
                } else if constexpr (std::is_same_v<T, Node::Timeline>) {
                    // A paused timeline still builds its content but asks for no frames. Among
                    // running timelines and animations the shortest interval wins.
                    if (!content.paused) {
                        // Never more than 60 frames a second, whatever the timeline asks.
                        const double interval = std::max(content.minimumInterval, 1.0 / 60);
                        frameInterval = std::min(frameInterval.value_or(interval), interval);
                    }
                    // All timelines in one render get the same date, so several of them cannot
                    // drift apart within a frame.
                    built.push_back(content.content ? content.content(date) : Node{});
                    children = &built;
                } else if constexpr (std::is_same_v<T, Node::Animatable>) {
                    content.value = animate(path + ":animatable", {content.value}, scope)[0];
                    built.push_back(content.content ? content.content(content.value) : Node{});
                    children = &built;
                } else if constexpr (std::is_same_v<T, Node::GeometryReader>) {
                    // Kept for `place`, which builds the content for the real size. Until then the
                    // node has no children.
                    readerScopes[path] = scope;
                    children = &built;
                } else if constexpr (std::is_same_v<T, Node::Button>) {
                    // The comparison is by path, as the node itself is new in each render. The
                    // label goes through the style if the environment has one, and the result
                    // becomes the button's one child.
                    content.isPressed = !pressedButton.empty() && pressedButton == path;
                    ButtonConfiguration configuration{content.label ? *content.label : Node{}, content.isPressed};
                    if (scope.environment->buttonStyle) {
                        ContextImpl context(*this, path, scope.environment);
                        built.push_back((*scope.environment->buttonStyle)(configuration, context));
                    } else {
                        built.push_back(configuration.label);
                    }
                    children = &built;
                } else if constexpr (std::is_same_v<T, Node::EnvironmentWrite>) {
                    // Copied before writing, since the old environment is shared with nodes
                    // outside this modifier.
                    auto environment = std::make_shared<Environment>(*scope.environment);
                    if (content.write) {
                        content.write(*environment);
                    }
                    scope.environment = std::move(environment);
                } else if constexpr (std::is_same_v<T, Node::Disabled>) {
                    // Can only switch off: a modifier that does not disable leaves the inherited
                    // value as it is, so nothing inside a disabled part is enabled again by it.
                    if (content.disabled) {
                        auto environment = std::make_shared<Environment>(*scope.environment);
                        environment->isEnabled = false;
                        scope.environment = std::move(environment);
                    }
                } else if constexpr (std::is_same_v<T, Node::Identity>) {
                    // The id becomes part of all paths below. A new id therefore gives the content
                    // fresh state and fresh animations, while the old entries go unvisited and are
                    // erased.
                    childPrefix = path + "#" + content.id + "/";
                } else if constexpr (std::is_same_v<T, Node::AnimateOnChange>) {
                    // On a change the scope takes the modifier's animation, or its explicit lack
                    // of one. Without a change the scope is left alone, so an outer modifier or
                    // the transaction still decides.
                    if (changed(path + ":animation", content.value)) {
                        scope.animation = content.animation;
                    }
                } else if constexpr (std::is_same_v<T, Node::OnChange>) {
                    // Queued rather than run, because the action may change state while the tree
                    // is half built. `render` runs the queue when its results are complete.
                    if (changed(path + ":change", content.value) && content.action) {
                        changeActions.push_back(content.action);
                    }
                } else if constexpr (std::is_same_v<T, Node::Offset>) {
                    const auto values = animate(path + ":offset", {content.x, content.y}, scope);
                    content = {values[0], values[1]};
                } else if constexpr (std::is_same_v<T, Node::Opacity>) {
                    content.value = animate(path + ":opacity", {content.value}, scope)[0];
                } else if constexpr (std::is_same_v<T, Node::Scale>) {
                    const auto values = animate(path + ":scale", {content.x, content.y}, scope);
                    content = {values[0], values[1]};
                } else if constexpr (std::is_same_v<T, Node::Rotation>) {
                    content.degrees = animate(path + ":rotation", {content.degrees}, scope)[0];
                } else if constexpr (std::is_same_v<T, Node::ShapePaint>) {
                    // A plain colour is animated channel by channel, together with its opacity.
                    // Other paints have no channels to interpolate and change at once.
                    if (auto* color = std::get_if<Color>(&content.paint)) {
                        const auto values =
                            animate(path + ":paint", {color->red, color->green, color->blue, color->opacity}, scope);
                        *color = {values[0], values[1], values[2], values[3]};
                    }
                } else if constexpr (std::is_same_v<T, Node::Frame>) {
                    // NaN carries an unset side through the animation code, which knows only
                    // numbers. Any sum with NaN is NaN, so a side that gains a length stays unset
                    // while the animation runs and takes the length when it ends.
                    const double nan = std::numeric_limits<double>::quiet_NaN();
                    const auto values =
                        animate(path + ":frame", {content.width.value_or(nan), content.height.value_or(nan)}, scope);
                    content.width = std::isnan(values[0]) ? std::nullopt : std::optional<double>(values[0]);
                    content.height = std::isnan(values[1]) ? std::nullopt : std::optional<double>(values[1]);
                }
            },
            result.content);

        result.environment = scope.environment;
        // Recorded after the modifiers have changed the scope. When a child of this node leaves,
        // the child no longer has a scope of its own, and this entry tells how its removal
        // animates.
        effectiveAnimations[path] = scope.animation ? *scope.animation : transaction;
        result.children.reserve(children->size());
        for (std::size_t i = 0; i < children->size(); ++i) {
            result.children.push_back(resolve((*children)[i], childPrefix + std::to_string(i), scope));
        }
        return result;
    }

    // --- layout ---------------------------------------------------------

    // The advance of `text` in the text's font, unrounded.
    double textWidth(std::string_view text, const Font& font) const {
        const auto style = font.style();
        if (!font.monospacedDigits) {
            return measurer.width(text, style);
        }
        // Each digit takes the width of the widest one, so a running counter does not shift as its
        // digits change. "1:05" measures as the width of ":" plus three times that digit width.
        double widestDigit = 0;
        for (char digit = '0'; digit <= '9'; ++digit) {
            widestDigit = std::max(widestDigit, measurer.width(std::string_view(&digit, 1), style));
        }
        std::string others;
        std::size_t digits = 0;
        for (const char c : text) {
            if (c >= '0' && c <= '9') {
                ++digits;
            } else {
                others.push_back(c);
            }
        }
        return measurer.width(others, style) + static_cast<double>(digits) * widestDigit;
    }

    // A single line: its breaks drawn as spaces.
    static std::string asOneLine(std::string text) {
        std::replace(text.begin(), text.end(), '\n', ' ');
        return text;
    }

    Size textSize(const Node::Text& text, Size proposal) const {
        const auto style = text.font.style();
        // Rounded up to whole units, so that a text given its own answer as its width is not
        // wrapped or cut for a fraction of a unit.
        const double width = std::ceil(textWidth(text.text, text.font));
        if (text.singleLine) {
            const double line = std::ceil(measurer.height(asOneLine(text.text), style, infinity));
            // A single line accepts less than it needs, down to nothing, and is shortened when it
            // is placed. At a natural width of 84 and an offer of 50 it answers 50, with the
            // height of one line.
            const double taken = std::isfinite(proposal.width) ? std::clamp(proposal.width, 0.0, width) : width;
            return {taken, line};
        }
        // Text that may wrap takes the narrow offer as its width and grows in height instead.
        if (std::isfinite(proposal.width) && proposal.width < width) {
            return {std::max(proposal.width, 0.0), std::ceil(measurer.height(text.text, style, proposal.width))};
        }
        return {width, std::ceil(measurer.height(text.text, style, infinity))};
    }

    // The layout priority of a stack's child: the innermost one set on it
    // above its content.
    static double layoutPriority(const ViewNode& node) {
        const ViewNode* current = &node;
        while (true) {
            if (const auto* priority = current->as<Node::LayoutPriority>()) {
                return priority->value;
            }
            // The search goes down through wrappers: single-child modifiers, and backgrounds and
            // overlays by their main view. It stops at a stack, so a priority set on something
            // inside a nested stack does not count for that stack as a whole.
            const bool wrapper = current->as<Node::Stack>() == nullptr &&
                                 (current->children.size() == 1 || current->as<Node::Background>() != nullptr ||
                                  current->as<Node::Overlay>() != nullptr);
            if (!wrapper || current->children.empty()) {
                return 0;
            }
            current = &current->children[0];
        }
    }

    // Answers the stack's size and, if asked, the size of each child in child order. Measuring
    // passes no list; placing passes one and thereby gets the sizes by the same rules that made up
    // the total.
    Size stackSize(const ViewNode& node, const Node::Stack& stack, Size proposal, std::vector<Size>* childSizes) const {
        const auto count = node.children.size();
        std::vector<Size> sizes(count);
        // Views lying on one another do not compete for room: each gets the full proposal, and the
        // stack is as large as the widest and the tallest of them.
        if (stack.axis == StackAxis::depth) {
            Size result;
            for (std::size_t i = 0; i < count; ++i) {
                sizes[i] = measure(node.children[i], proposal);
                result.width = std::max(result.width, sizes[i].width);
                result.height = std::max(result.height, sizes[i].height);
            }
            if (childSizes) {
                *childSizes = sizes;
            }
            return result;
        }
        const bool horizontal = stack.axis == StackAxis::horizontal;
        // These three hide the axis, so that the division below is written once: `along` is the
        // direction in which the room is shared, `across` the other one, and `make` puts the two
        // back together.
        const auto along = [&](Size size) { return horizontal ? size.width : size.height; };
        const auto across = [&](Size size) { return horizontal ? size.height : size.width; };
        const auto make = [&](double a, double b) { return horizontal ? Size{a, b} : Size{b, a}; };
        const double spacing = count > 1 ? stack.spacing * static_cast<double>(count - 1) : 0;
        // Children of higher priority are offered their share first, less
        // the least that those of lower priority take; within one priority
        // the least flexible go first.
        std::vector<std::size_t> order(count);
        std::vector<double> flexibility(count);
        std::vector<double> least(count);
        std::vector<double> priority(count);
        // Two trial measurements, with no room and with unlimited room, show how far a child can
        // give way. Together with the final one, each child is measured three times per call,
        // which multiplies in nested stacks.
        for (std::size_t i = 0; i < count; ++i) {
            order[i] = i;
            least[i] = along(measure(node.children[i], make(0, across(proposal))));
            const double most = along(measure(node.children[i], make(infinity, across(proposal))));
            flexibility[i] = most - least[i];
            priority[i] = layoutPriority(node.children[i]);
        }
        // A stable sort keeps children of equal priority and flexibility in their written order,
        // so the result does not vary between renders.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            if (priority[a] != priority[b]) {
                return priority[a] > priority[b];
            }
            return flexibility[a] < flexibility[b];
        });
        // Take 100 wide, spacing 10, a glyph of 20 and a shape. 90 remain; the glyph goes first,
        // is offered 45 and takes 20; the shape is then offered the other 70 and takes it. The
        // total is 20 + 70 + 10 = 100.
        double remaining = along(proposal) - spacing;
        Size result{0, 0};
        double used = 0;
        double cross = 0;
        for (std::size_t group = 0; group < count;) {
            std::size_t end = group;
            while (end < count && priority[order[end]] == priority[order[group]]) {
                ++end;
            }
            // Without this reserve, a flexible child of high priority would take everything and
            // leave the others less than the minimum they answered to an offer of zero.
            double keptBack = 0;
            for (std::size_t later = end; later < count; ++later) {
                keptBack += least[order[later]];
            }
            double available = remaining - keptBack;
            for (std::size_t position = group; position < end; ++position) {
                const auto index = order[position];
                // What is still available is divided among the children of this priority not yet
                // served, so whatever one leaves unused goes to the next. A shortage is offered as
                // 0, not as a negative size, and an unlimited offer is passed on undivided.
                const double share = std::isfinite(available)
                                         ? std::max(available, 0.0) / static_cast<double>(end - position)
                                         : infinity;
                sizes[index] = measure(node.children[index], make(share, across(proposal)));
                available -= along(sizes[index]);
                remaining -= along(sizes[index]);
                used += along(sizes[index]);
                cross = std::max(cross, across(sizes[index]));
            }
            group = end;
        }
        result = make(used + spacing, cross);
        if (childSizes) {
            *childSizes = sizes;
        }
        return result;
    }

    // Answers the size a node takes for a proposal, in which infinity means no bound. It changes
    // nothing in the tree, so a parent may try several proposals before it settles on one.
    Size measure(const ViewNode& node, Size proposal) const {
        return std::visit(
            [&](const auto& content) -> Size {
                using T = std::decay_t<decltype(content)>;
                const auto child = [&](Size offer) {
                    return node.children.empty() ? Size{} : measure(node.children[0], offer);
                };
                if constexpr (std::is_same_v<T, Node::Empty>) {
                    return {};
                } else if constexpr (std::is_same_v<T, Node::Stack>) {
                    return stackSize(node, content, proposal, nullptr);
                } else if constexpr (std::is_same_v<T, Node::ShapePaint> || std::is_same_v<T, Node::GeometryReader>) {
                    return {offered(proposal.width), offered(proposal.height)};
                } else if constexpr (std::is_same_v<T, Node::Text>) {
                    return textSize(content, proposal);
                } else if constexpr (std::is_same_v<T, Node::Glyph>) {
                    return {content.size, content.size};
                } else if constexpr (std::is_same_v<T, Node::Frame>) {
                    // A fixed side replaces the proposal for the child and is the frame's own
                    // answer whatever the child says. An unset side passes the proposal down and
                    // takes over the child's size.
                    const Size inner =
                        child({content.width.value_or(proposal.width), content.height.value_or(proposal.height)});
                    return {content.width.value_or(inner.width), content.height.value_or(inner.height)};
                } else if constexpr (std::is_same_v<T, Node::FlexibleFrame>) {
                    return flexibleSize(content, proposal, child);
                } else if constexpr (std::is_same_v<T, Node::FixedSize>) {
                    return child({content.horizontal ? infinity : proposal.width,
                                  content.vertical ? infinity : proposal.height});
                } else if constexpr (std::is_same_v<T, Node::Padding>) {
                    const auto& insets = content.insets;
                    const double horizontal = insets.leading + insets.trailing;
                    const double vertical = insets.top + insets.bottom;
                    // The insets come off the offer and are added to the answer. With 8 on both
                    // sides, an offer of 100 becomes 84; a text 40 wide then makes the whole 56.
                    // An infinite offer stays infinite.
                    const Size inner =
                        child({std::max(proposal.width - horizontal, 0.0), std::max(proposal.height - vertical, 0.0)});
                    return {inner.width + horizontal, inner.height + vertical};
                } else {
                    // All other modifiers are transparent to layout. Backgrounds and overlays come
                    // through here too, so their main view alone decides the size and the second
                    // one cannot enlarge it.
                    return child(proposal);
                }
            },
            node.content);
    }

    template <class Child>
    static Size flexibleSize(const Node::FlexibleFrame& frame, Size proposal, const Child& child) {
        const auto offer = [](double proposed, std::optional<double> least, std::optional<double> most) {
            double value = proposed;
            if (most) {
                value = std::min(value, *most);
            }
            // The minimum is applied last and so wins over a smaller maximum. `settle` below uses
            // the same order, which keeps the offer and the answer in step.
            if (least) {
                value = std::max(value, *least);
            }
            return value;
        };
        const Size inner = child({offer(proposal.width, frame.minWidth, frame.maxWidth),
                                  offer(proposal.height, frame.minHeight, frame.maxHeight)});
        const auto settle = [](double proposed, double content, std::optional<double> least,
                               std::optional<double> most) {
            if (!least && !most) {
                return content;
            }
            // With a maximum, the frame grows into a finite offer; with a minimum alone, it
            // follows its content. Offered 200 with a maximum of infinity and content of 50, it
            // takes 200; with just a minimum of 100 it takes 100.
            double value = std::isfinite(proposed) && most ? proposed : content;
            if (most) {
                value = std::min(value, *most);
            }
            if (least) {
                value = std::max(value, *least);
            }
            return value;
        };
        return {settle(proposal.width, inner.width, frame.minWidth, frame.maxWidth),
                settle(proposal.height, inner.height, frame.minHeight, frame.maxHeight)};
    }

    void place(ViewNode& node, Rect rect) {
        // Every modifier wraps one child; a background or overlay holds two.
        assert(node.as<Node::Stack>() != nullptr || node.children.size() <= 1 ||
               node.as<Node::Background>() != nullptr || node.as<Node::Overlay>() != nullptr);
        assert((node.as<Node::Background>() == nullptr && node.as<Node::Overlay>() == nullptr) ||
               node.children.size() == 2);
        // The parent's decision is final: the node gets this rectangle even if it answered another
        // size. Frames are in the coordinates before any scale or rotation, which come in when
        // drawing.
        node.frame = rect;
        const LayoutDirection direction = node.environment->layoutDirection;
        std::visit(
            [&](auto& content) {
                using T = std::decay_t<decltype(content)>;
                if constexpr (std::is_same_v<T, Node::Stack>) {
                    std::vector<Size> sizes;
                    // Measured again with the size actually granted, which may differ from the
                    // proposal under which the stack was first measured.
                    stackSize(node, content, rect.size(), &sizes);
                    if (content.axis == StackAxis::depth) {
                        for (std::size_t i = 0; i < node.children.size(); ++i) {
                            place(node.children[i], aligned(content.alignment, direction, rect, sizes[i]));
                        }
                    } else if (content.axis == StackAxis::horizontal) {
                        const bool reversed = direction == LayoutDirection::rightToLeft;
                        // Right to left, the cursor starts at the right edge and each child is put
                        // before it. In 0 to 100 with widths 20 and 30 and spacing 10, the first
                        // lands at 80 and the second at 40.
                        double cursor = reversed ? rect.maxX() : rect.x;
                        for (std::size_t i = 0; i < node.children.size(); ++i) {
                            const double y = alignedY(content.alignment.vertical, rect, sizes[i].height);
                            const double x = reversed ? cursor - sizes[i].width : cursor;
                            place(node.children[i], {x, y, sizes[i].width, sizes[i].height});
                            cursor += (reversed ? -1 : 1) * (sizes[i].width + content.spacing);
                        }
                    } else {
                        double cursor = rect.y;
                        for (std::size_t i = 0; i < node.children.size(); ++i) {
                            const double x = alignedX(content.alignment.horizontal, direction, rect, sizes[i].width);
                            place(node.children[i], {x, cursor, sizes[i].width, sizes[i].height});
                            cursor += sizes[i].height + content.spacing;
                        }
                    }
                } else if constexpr (std::is_same_v<T, Node::GeometryReader>) {
                    // A leaving copy keeps the content it was last built with.
                    if (const auto scope = readerScopes.find(node.path); scope != readerScopes.end()) {
                        node.children.clear();
                        // Building the content here marks its state and animations as visited, so
                        // the clean-up in `render` has to wait until placing is done.
                        node.children.push_back(resolve(content.content ? content.content(rect.size()) : Node{},
                                                        node.path + "/0", scope->second));
                    }
                    if (node.children.empty()) {
                        return;
                    }
                    const Size size = measure(node.children[0], rect.size());
                    // The content keeps the size it answers and sits at the top left corner, in
                    // either layout direction; a reader has no alignment of its own.
                    place(node.children[0], {rect.x, rect.y, size.width, size.height});
                } else if constexpr (std::is_same_v<T, Node::Frame> || std::is_same_v<T, Node::FlexibleFrame>) {
                    Size offer = rect.size();
                    if constexpr (std::is_same_v<T, Node::FlexibleFrame>) {
                        offer = {std::clamp(offer.width, content.minWidth.value_or(0.0),
                                            content.maxWidth.value_or(infinity)),
                                 std::clamp(offer.height, content.minHeight.value_or(0.0),
                                            content.maxHeight.value_or(infinity))};
                    }
                    // The child is measured within the frame's final room and then aligned in it,
                    // so a small child floats in a large frame and a larger one sticks out
                    // according to the alignment.
                    const Size size = measure(node.children[0], offer);
                    place(node.children[0], aligned(content.alignment, direction, rect, size));
                } else if constexpr (std::is_same_v<T, Node::Padding>) {
                    const auto& insets = content.insets;
                    // The leading inset lies on the right when reading right to left. The width
                    // below is the same either way, as both insets are taken off.
                    const double left = direction == LayoutDirection::rightToLeft ? insets.trailing : insets.leading;
                    place(node.children[0], {rect.x + left, rect.y + insets.top,
                                             std::max(rect.width - insets.leading - insets.trailing, 0.0),
                                             std::max(rect.height - insets.top - insets.bottom, 0.0)});
                } else if constexpr (std::is_same_v<T, Node::Offset>) {
                    // Moves the content but not the place reserved for it: measuring ignores
                    // offsets, so the neighbours stay where they are.
                    place(node.children[0], {rect.x + content.x, rect.y + content.y, rect.width, rect.height});
                } else if constexpr (std::is_same_v<T, Node::FixedSize>) {
                    // The ideal size, centred on the place it was given.
                    const Size size = measure(node.children[0], {content.horizontal ? infinity : rect.width,
                                                                 content.vertical ? infinity : rect.height});
                    place(node.children[0], aligned(Alignment::center(), direction, rect, size));
                } else if constexpr (std::is_same_v<T, Node::Text>) {
                    // Decided anew for each width, because a copied node may still carry the
                    // shortened text of an earlier layout. It stays unset when the text fits
                    // unchanged, and drawing then uses the full text.
                    content.shown.reset();
                    if (content.singleLine) {
                        const Font font = content.font;
                        std::string shown = detail::truncatedToWidth(
                            asOneLine(content.text), rect.width,
                            [this, &font](std::string_view part) { return textWidth(part, font); });
                        if (shown != content.text) {
                            content.shown = std::move(shown);
                        }
                    }
                } else if constexpr (std::is_same_v<T, Node::Background> || std::is_same_v<T, Node::Overlay>) {
                    place(node.children[0], rect);
                    // The second view is offered the size of the first and aligned to it. If it
                    // answers a larger size, it sticks out without changing the layout.
                    const Size size = measure(node.children[1], rect.size());
                    place(node.children[1], aligned(content.alignment, direction, rect, size));
                } else {
                    for (auto& child : node.children) {
                        place(child, rect);
                    }
                }
            },
            node.content);
    }

    // --- outputs --------------------------------------------------------

    void draw(ViewNode& node, const Affine& parentTransform, double parentOpacity, bool hitAllowed,
              std::vector<const ViewNode*>& ancestry) {
        // Both start as the parent's values; the modifiers below replace them before they draw
        // their children. After the pass, each node holds its accumulated transform and opacity
        // for its place in the window.
        node.transform = parentTransform;
        node.opacity = parentOpacity;
        // Pushed before any region is added, so the ancestry of a region ends with the node that
        // made it. The matching pop at the end must not be skipped.
        ancestry.push_back(&node);
        const Rect rect = node.frame;
        const auto addRegion = [&](Path outline) {
            if (!hitAllowed) {
                return;
            }
            // Stored in window coordinates, so a hit test can use the pointer's position directly.
            // Regions are added in drawing order, and later ones lie on top.
            regions.push_back({HitRegion{outline.transformed(node.transform), node.path}, ancestry});
        };
        const auto children = [&](bool allowed) {
            for (auto& child : node.children) {
                // Reads the node's transform and opacity at the time of the call, so a modifier
                // has to set them before it calls this.
                draw(child, node.transform, node.opacity, allowed, ancestry);
            }
        };
        const auto push = [&](DisplayItem item) { displayList.push_back(std::move(item)); };

        std::visit(
            [&](auto& content) {
                using T = std::decay_t<decltype(content)>;
                if constexpr (std::is_same_v<T, Node::ShapePaint>) {
                    DisplayItem item;
                    item.kind = content.kind == ShapePaintKind::fill ? DisplayItem::Kind::fillPath
                                                                     : DisplayItem::Kind::strokePath;
                    item.path = content.shape.path(rect);
                    item.paint = content.paint;
                    item.rect = rect;
                    item.direction = node.environment->layoutDirection;
                    item.stroke = content.stroke;
                    const auto* color = std::get_if<Color>(&content.paint);
                    // A fully transparent colour does not catch the pointer. Paints other than a
                    // plain colour count as visible. The hit region is the filled outline, also
                    // for a stroke.
                    if (color == nullptr || color->opacity > 0) {
                        addRegion(content.shape.path(rect));
                    }
                    push(std::move(item));
                } else if constexpr (std::is_same_v<T, Node::Text>) {
                    DisplayItem item;
                    item.kind = DisplayItem::Kind::text;
                    item.rect = rect;
                    item.text = content.shown.value_or(content.text);
                    item.font = content.font;
                    item.paint = content.color;
                    item.singleLine = content.singleLine;
                    addRegion(Shape::rectangle().path(rect));
                    push(std::move(item));
                } else if constexpr (std::is_same_v<T, Node::Glyph>) {
                    DisplayItem item;
                    item.kind = DisplayItem::Kind::glyph;
                    item.rect = rect;
                    item.text = content.name;
                    item.path = glyphPath(content.name, rect, content.weight);
                    item.paint = content.color;
                    item.font = Font{content.size, content.weight};
                    // The whole square reacts, not just the drawn lines, which would leave gaps
                    // inside a thin symbol.
                    addRegion(Shape::rectangle().path(rect));
                    push(std::move(item));
                } else if constexpr (std::is_same_v<T, Node::Opacity>) {
                    node.opacity = parentOpacity * content.value;
                    // The item carries this modifier's own value, since display items nest, while
                    // the node stores the product. An opacity of 0.5 inside another of 0.5 is
                    // pushed as 0.5 and stored as 0.25. Each push needs its pop after the
                    // children.
                    DisplayItem item = marker(DisplayItem::Kind::pushOpacity);
                    item.opacity = content.value;
                    push(std::move(item));
                    children(hitAllowed);
                    push(marker(DisplayItem::Kind::popOpacity));
                } else if constexpr (std::is_same_v<T, Node::Scale> || std::is_same_v<T, Node::Rotation>) {
                    Affine local;
                    if constexpr (std::is_same_v<T, Node::Scale>) {
                        local = Affine::about(rect.center(), Affine::scale(content.x, content.y));
                    } else {
                        local = Affine::about(rect.center(), Affine::rotation(content.degrees));
                    }
                    // The local change acts first, in the node's own coordinates, and the parent's
                    // transform afterwards; in the other order the centre would be taken in the
                    // wrong coordinates.
                    node.transform = parentTransform.after(local);
                    DisplayItem item = marker(DisplayItem::Kind::pushTransform);
                    item.transform = local;
                    push(std::move(item));
                    children(hitAllowed);
                    push(marker(DisplayItem::Kind::popTransform));
                } else if constexpr (std::is_same_v<T, Node::Transition>) {
                    node.opacity = parentOpacity * content.presentedOpacity;
                    const Affine local =
                        Affine::about(rect.center(), Affine::scale(content.presentedScale, content.presentedScale));
                    node.transform = parentTransform.after(local);
                    DisplayItem opacity = marker(DisplayItem::Kind::pushOpacity);
                    opacity.opacity = content.presentedOpacity;
                    push(std::move(opacity));
                    DisplayItem transform = marker(DisplayItem::Kind::pushTransform);
                    transform.transform = local;
                    push(std::move(transform));
                    // A subtree on its way out is still drawn but takes no input, so a click on a
                    // fading button goes to whatever lies behind it.
                    children(hitAllowed && !content.removing);
                    push(marker(DisplayItem::Kind::popTransform));
                    push(marker(DisplayItem::Kind::popOpacity));
                } else if constexpr (std::is_same_v<T, Node::WindowOutline>) {
                    // Draws nothing itself. It adds its shape to the window's outline in window
                    // coordinates, and several such nodes add up to one path.
                    outline.append(content.shape.path(rect).transformed(node.transform));
                    children(hitAllowed);
                } else if constexpr (std::is_same_v<T, Node::Clip>) {
                    DisplayItem item = marker(DisplayItem::Kind::pushClip);
                    item.path = content.shape.path(rect);
                    push(std::move(item));
                    children(hitAllowed);
                    push(marker(DisplayItem::Kind::popClip));
                } else if constexpr (std::is_same_v<T, Node::Mask>) {
                    DisplayItem item = marker(DisplayItem::Kind::pushMask);
                    item.rect = rect;
                    item.direction = node.environment->layoutDirection;
                    if (const auto* shape = std::get_if<Shape>(&content.mask)) {
                        item.path = shape->path(rect);
                    } else {
                        // A gradient has no outline of its own, so it masks over the whole
                        // rectangle and its paint gives the strength.
                        item.path = Shape::rectangle().path(rect);
                        item.paint = std::get<LinearGradient>(content.mask);
                    }
                    push(std::move(item));
                    children(hitAllowed);
                    push(marker(DisplayItem::Kind::popMask));
                } else if constexpr (std::is_same_v<T, Node::Background>) {
                    // The second view is drawn behind the first.
                    draw(node.children[1], node.transform, node.opacity, hitAllowed, ancestry);
                    // Drawn last, the main view also has the later hit regions, so it is found
                    // before its background.
                    draw(node.children[0], node.transform, node.opacity, hitAllowed, ancestry);
                } else if constexpr (std::is_same_v<T, Node::ContentShape>) {
                    // Added before the children, so their own regions lie above it and win. The
                    // shape catches the pointer where the content leaves gaps.
                    addRegion(content.shape.path(rect));
                    children(hitAllowed);
                } else if constexpr (std::is_same_v<T, Node::HitTesting>) {
                    // Once switched off, hit testing stays off for everything below; an inner
                    // modifier cannot bring it back.
                    children(hitAllowed && content.allowed);
                } else {
                    children(hitAllowed);
                }
            },
            node.content);
        ancestry.pop_back();
    }

    // Accessibility settings gathered on the way down, waiting for a node that becomes an element
    // and can carry them.
    struct Pending {
        Node::Accessibility properties;
        std::optional<std::string> help;
        bool any() const {
            return properties.label || properties.value || properties.hint || properties.identifier ||
                   properties.children || help;
        }
    };

    static void apply(const Pending& pending, AccessibilityElement& element) {
        const auto& p = pending.properties;
        // Just the settings that are present overwrite, so what a role fills in by itself, such as
        // a text as its own label, can be added afterwards where none was given.
        if (p.label) element.label = p.label;
        if (p.value) element.value = p.value;
        if (p.hint) element.hint = p.hint;
        if (p.identifier) element.identifier = p.identifier;
        if (pending.help) element.help = pending.help;
    }

    void buildAccessibility(const ViewNode& node, std::vector<AccessibilityElement>& out, Pending pending) {
        // Makes an element for the current node with the gathered settings. Its frame is the box
        // around the transformed node, in window coordinates, so scaled and rotated views report
        // where they are seen.
        const auto element = [&](AccessibilityElement::Role role) {
            AccessibilityElement made;
            made.role = role;
            made.isEnabled = node.environment->isEnabled;
            made.frame = boundingBox(node.transform, node.frame);
            apply(pending, made);
            return made;
        };
        // What is leaving is already gone for accessibility, although it is still drawn.
        if (const auto* transition = node.as<Node::Transition>(); transition && transition->removing) {
            return;
        }
        if (const auto* accessibility = node.as<Node::Accessibility>()) {
            auto& p = pending.properties;
            // Inner settings overwrite outer ones, since the walk goes inward. Settings the inner
            // modifier leaves open keep the outer value.
            if (accessibility->label) p.label = accessibility->label;
            if (accessibility->value) p.value = accessibility->value;
            if (accessibility->hint) p.hint = accessibility->hint;
            if (accessibility->identifier) p.identifier = accessibility->identifier;
            if (accessibility->hidden) p.hidden = accessibility->hidden;
            if (accessibility->children) p.children = accessibility->children;
            if (p.hidden == true) {
                return;
            }
            buildAccessibility(node.children[0], out, pending);
            return;
        }
        if (const auto* help = node.as<Node::Help>()) {
            pending.help = help->text;
            buildAccessibility(node.children[0], out, pending);
            return;
        }
        if (node.as<Node::Button>() != nullptr) {
            auto made = element(AccessibilityElement::Role::button);
            if (!made.label) {
                // Without a label of its own, a button is named by the texts inside it, joined by
                // spaces. Its children are not visited, so they do not show up as separate
                // elements.
                made.label = joinedTexts(node);
            }
            out.push_back(std::move(made));
            return;
        }
        if (const auto* text = node.as<Node::Text>()) {
            auto made = element(AccessibilityElement::Role::text);
            if (!made.label) {
                made.label = text->text;
            }
            out.push_back(std::move(made));
            return;
        }
        // A node with no child or with several cannot pass settings on to a single one below. If
        // any are waiting, an element is made here to hold them.
        const bool grouping = node.children.size() != 1;
        if (pending.any() && (grouping || node.as<Node::Glyph>() != nullptr)) {
            auto made =
                element(node.as<Node::Glyph>() ? AccessibilityElement::Role::image : AccessibilityElement::Role::group);
            if (pending.properties.children == AccessibilityChildren::ignore) {
                if (!made.label) {
                    made.label = joinedTexts(node);
                }
            } else {
                for (const auto& child : node.children) {
                    // Children start without settings, because those now belong to the group;
                    // passing them on would repeat the group's label on each child.
                    buildAccessibility(child, made.children, {});
                }
            }
            out.push_back(std::move(made));
            return;
        }
        if (node.children.size() == 1) {
            // A wrapper with one child makes no element; the settings travel on towards the
            // content.
            buildAccessibility(node.children[0], out, pending);
            return;
        }
        // Nothing is waiting here, so the children join the parent's list directly and a plain
        // stack leaves no trace in the accessibility tree.
        for (const auto& child : node.children) {
            buildAccessibility(child, out, {});
        }
    }

    void render() {
        // Taken and cleared before any view code runs. A state change made while building thus
        // marks the host dirty for the next render instead of being wiped out at the end of this
        // one.
        transaction = invalidation->transaction;
        invalidation->transaction.reset();
        invalidation->dirty = false;
        // Read once, so that all animations of this render are evaluated at the same instant.
        now = clock.uptime();
        date = secondsSinceReferenceDate(clock.wall());
        frameInterval.reset();
        readerScopes.clear();
        changeActions.clear();
        visited.clear();

        auto environmentCopy = std::make_shared<const Environment>(environment);
        Node rootNode = root ? root() : Node{};
        effectiveAnimations.clear();
        ViewNode resolved = resolve(rootNode, "", Scope{environmentCopy, std::nullopt});
        // Done before measuring, because leaving copies are laid out like other children: in a
        // stack they hold their room until the transition ends.
        keepLeavingSubtrees(resolved);
        // The root takes the size it answers, centred in the window.
        const Size measured = measure(resolved, size);
        // Must come before the clean-up below: geometry readers resolve their content while being
        // placed, and what they reach counts as visited just then.
        place(resolved, {(size.width - measured.width) / 2, (size.height - measured.height) / 2, measured.width,
                         measured.height});

        // What the render did not reach has lost its identity.
        std::erase_if(states, [&](const auto& entry) { return !visited.contains("state:" + entry.first); });
        std::erase_if(animated, [&](const auto& entry) { return !visited.contains("animated:" + entry.first); });
        std::erase_if(changeValues, [&](const auto& entry) { return !visited.contains("change:" + entry.first); });

        // Moved to its final home before drawing, because the hit regions store pointers to the
        // nodes, the root included. Pointers taken before the move would refer to the local
        // variable.
        tree = std::move(resolved);
        transitions.clear();
        std::vector<std::pair<std::string, std::size_t>> way;
        collectTransitions(tree, way);
        displayList.clear();
        regions.clear();
        outline = Path{};
        // Asked of the tree, since the path alone cannot tell a declared but empty outline from
        // none at all.
        const bool hadOutline = hasOutlineNode(tree);
        std::vector<const ViewNode*> ancestry;
        draw(tree, Affine{}, 1, true, ancestry);
        declaredOutline = hadOutline ? std::optional<Path>(outline) : std::nullopt;
        hitRegions.clear();
        for (const auto& region : regions) {
            hitRegions.push_back(region.region);
        }
        std::vector<AccessibilityElement> elements;
        buildAccessibility(tree, elements, {});
        accessibility = AccessibilityElement{};
        accessibility.frame = {0, 0, size.width, size.height};
        accessibility.children = std::move(elements);

        transaction.reset();
        lastRender = now;
        rendered = true;
        ++renders;
        // The actions run last, when tree, regions and display list are complete, and from a local
        // list, so that an action that renders again does not alter the list being walked. What
        // they change marks the host dirty, and `settle` picks it up.
        const auto actions = std::move(changeActions);
        changeActions.clear();
        for (const auto& action : actions) {
            action();
        }
    }

    static bool hasOutlineNode(const ViewNode& node) {
        return node.find([](const ViewNode& each) { return each.as<Node::WindowOutline>() != nullptr; }) != nullptr;
    }

    void collectTransitions(const ViewNode& node, std::vector<std::pair<std::string, std::size_t>>& ancestry) {
        for (std::size_t i = 0; i < node.children.size(); ++i) {
            const auto& child = node.children[i];
            const auto* transition = child.as<Node::Transition>();
            // A copy already leaving is not recorded again; `leaving` holds it, and recording it
            // would start its departure over.
            if (transition != nullptr && transition->removing) {
                continue;
            }
            ancestry.emplace_back(node.path, i);
            if (transition != nullptr) {
                // Copied after placing, as the next render destroys this tree and the copy is all
                // that is left to draw. The ancestry includes the parent with the child's index,
                // so the copy can go back to its old spot.
                transitions[child.path] = Placed{child, ancestry};
            }
            collectTransitions(child, ancestry);
            ancestry.pop_back();
        }
    }

    // The deepest ancestor of a placed subtree that is still in the tree,
    // and the place among its children where the subtree was.
    static std::pair<ViewNode*, std::size_t> remainingParent(ViewNode& root, const Placed& placed) {
        // Searched from the nearest ancestor outwards. If a whole branch went, say "/0/1" and
        // "/0", the root remains, and the index is the one the branch had among the root's
        // children.
        for (auto it = placed.ancestry.rbegin(); it != placed.ancestry.rend(); ++it) {
            if (auto* found = findPath(root, it->first)) {
                return {found, it->second};
            }
        }
        return {nullptr, 0};
    }

    // The pointer is good until children are inserted into or removed from the tree, which may
    // move nodes; callers look paths up anew after each insertion.
    static ViewNode* findPath(ViewNode& node, const std::string& path) {
        if (node.path == path) {
            return &node;
        }
        for (auto& child : node.children) {
            if (auto* found = findPath(child, path)) {
                return found;
            }
        }
        return nullptr;
    }

    // Whether an enclosing transition left in the same render: what it held
    // goes with it, by its transition alone.
    bool withinLeaving(ViewNode& root, const Placed& placed) {
        return std::any_of(placed.ancestry.begin(), placed.ancestry.end(), [&](const auto& step) {
            return transitions.contains(step.first) && findPath(root, step.first) == nullptr;
        });
    }

    // Subtrees whose identity left in this render go out with their
    // transition when the render animates, and stay drawn until it ends.
    void keepLeavingSubtrees(ViewNode& root) {
        // First pass: finds transitions that were in the last render and are missing now. A
        // removal needs an animation in effect at the surviving parent and a transition that wants
        // it; otherwise the view just disappears.
        for (auto& [path, placed] : transitions) {
            if (leaving.contains(path) || findPath(root, path) != nullptr) {
                continue;
            }
            const auto [parent, index] = remainingParent(root, placed);
            const auto animation = parent != nullptr && effectiveAnimations.contains(parent->path)
                                       ? effectiveAnimations[parent->path]
                                       : transaction;
            auto& transition = std::get<Node::Transition>(placed.node.content);
            if (!animation || !transition.animatesRemoval || withinLeaving(root, placed)) {
                continue;
            }
            transition.removing = true;
            // Leaves from the values last shown, not from full presence. A view that had faded in
            // to 0.6 when it was removed goes from 0.6 to 0.
            animated[path + ":transition"] = AnimatedValue{{transition.fades ? 0.0 : 1.0, transition.scale.value_or(1)},
                                                           {transition.presentedOpacity, transition.presentedScale},
                                                           now,
                                                           animation};
            leaving.emplace(path, placed);
        }
        // Second pass: puts a copy of each leaving subtree into the new tree, those begun in
        // earlier renders included. The map is changed while it is walked, so each erase supplies
        // the next position.
        for (auto it = leaving.begin(); it != leaving.end();) {
            const std::string key = it->first + ":transition";
            auto [parent, index] = remainingParent(root, it->second);
            const auto value = animated.find(key);
            // If the identity has come back, the copy gives way to the real view. The animated
            // entry stays, as `resolve` has already turned it towards full presence, starting from
            // where the departure had got to when the render animates.
            if (parent == nullptr || value == animated.end() || findPath(root, it->first) != nullptr) {
                it = leaving.erase(it);
                continue;
            }
            // `resolve` no longer reaches this path, so without the mark the clean-up would erase
            // the animation and the copy would vanish after one frame.
            visited.insert("animated:" + key);
            const auto values = presented(value->second);
            // `presented` clears the animation when it has finished. That ends the departure:
            // value and copy are dropped, and nothing is put into the tree.
            if (!value->second.animation) {
                animated.erase(value);
                it = leaving.erase(it);
                continue;
            }
            // A second copy goes into the tree, with this frame's opacity and scale; the stored
            // one stays unchanged for the next render.
            auto copy = it->second.node;
            auto& transition = std::get<Node::Transition>(copy.content);
            transition.presentedOpacity = values[0];
            transition.presentedScale = values[1];
            if (parent->as<Node::Stack>() != nullptr || parent->children.empty()) {
                // The stack may have lost other children as well, so the old index can lie beyond
                // its end.
                index = std::min(index, parent->children.size());
                parent->children.insert(parent->children.begin() + static_cast<std::ptrdiff_t>(index), std::move(copy));
            } else {
                // A wrapper holds one child: the leaving copy and what took
                // its place share it, one over the other.
                index = std::min(index, parent->children.size() - 1);
                auto& present = parent->children[index];
                ViewNode both;
                both.content = Node::Stack{StackAxis::depth, 0, Alignment::center()};
                // A path of its own, since the view inside keeps the original and a search by path
                // must still find that one.
                both.path = present.path + ":leaving";
                both.environment = present.environment;
                both.children.push_back(std::move(copy));
                both.children.push_back(std::move(present));
                present = std::move(both);
            }
            ++it;
        }
    }

    // Renders again while state keeps changing, with the hover updated.
    void settle() {
        // The number of rounds is limited, because a view whose hover or change action changes
        // state each time would keep this going for ever. If it is still dirty afterwards, the
        // mark stays for the next call.
        for (int round = 0; round < 8; ++round) {
            // Asked again after each render, since views may have moved under a resting pointer. A
            // hover action may in turn change state, which the same round then renders.
            const bool hoverChanged = updateHover();
            if (!invalidation->dirty && !hoverChanged) {
                return;
            }
            if (invalidation->dirty) {
                render();
            }
        }
    }

    // Walks the regions backwards and so finds the topmost one. The result points into the current
    // regions and must not be used after a render.
    const Region* hit(Point location) const {
        for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
            if (it->region.outline.contains(location)) {
                return &*it;
            }
        }
        return nullptr;
    }

    // Answers whether a hover action ran.
    bool updateHover() {
        std::map<std::string, std::function<void(bool)>> now;
        if (pointer) {
            if (const auto* region = hit(*pointer)) {
                // All hover handlers around the hit place count as entered, not just the
                // innermost, so moving from a row onto a button inside it does not leave the row.
                for (const auto* node : region->ancestry) {
                    if (const auto* hover = node->as<Node::OnHover>(); hover && hover->action) {
                        now.emplace(node->path, hover->action);
                    }
                }
            }
        }
        // The calls are collected with copies of their actions, departures before arrivals, and
        // run after `hovered` is updated. An action that moves the pointer or renders thus finds
        // the new state and cannot disturb the maps while they are walked.
        std::vector<std::function<void()>> calls;
        for (const auto& [path, action] : hovered) {
            if (!now.contains(path)) {
                calls.push_back([action] { action(false); });
            }
        }
        for (const auto& [path, action] : now) {
            if (!hovered.contains(path)) {
                calls.push_back([action] { action(true); });
            }
        }
        hovered = std::move(now);
        for (const auto& call : calls) {
            call();
        }
        return !calls.empty();
    }
};

ViewHost::ViewHost(std::function<Node()> root, Size size, const ports::Clock& clock,
                   const ports::TextMeasurer& measurer, Environment environment)
    : impl_(std::make_unique<Impl>(std::move(root), size, clock, measurer, std::move(environment))) {}

ViewHost::~ViewHost() = default;

// Marks the host dirty without calling the invalidation handler; the caller sees to the render.
// The same holds for `environment` below.
void ViewHost::setSize(Size size) {
    impl_->size = size;
    impl_->invalidation->dirty = true;
}

// Any access counts as a change, because writes through the reference cannot be seen. A reference
// kept beyond the next render no longer marks anything, so ask for it anew for each change.
Environment& ViewHost::environment() {
    impl_->invalidation->dirty = true;
    return impl_->environment;
}

// Renders once in any case, so that animations advance even when nothing is dirty, and then
// settles hover and state changes that came of it.
void ViewHost::render() {
    impl_->render();
    impl_->settle();
}

// Speaks of changed state only. A running animation does not make the host dirty; its next frame
// is announced by `nextFrameTime`.
bool ViewHost::needsRender() const { return !impl_->rendered || impl_->invalidation->dirty; }

void ViewHost::setInvalidationHandler(std::function<void()> handler) {
    impl_->invalidation->handler = std::move(handler);
}

std::optional<std::chrono::nanoseconds> ViewHost::nextFrameTime() const {
    // No interval means that the last render found nothing moving, and the caller need not wake up
    // for a frame.
    if (!impl_->rendered || !impl_->frameInterval || !impl_->lastRender) {
        return std::nullopt;
    }
    // Whole nanoseconds, rounded down, so that sixty frames of 1/60 s fit in a second.
    const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(std::floor(*impl_->frameInterval * 1e9)));
    return *impl_->lastRender + interval;
}

std::size_t ViewHost::renderCount() const { return impl_->renders; }
const ViewNode& ViewHost::tree() const { return impl_->tree; }
const DisplayList& ViewHost::displayList() const { return impl_->displayList; }
const AccessibilityElement& ViewHost::accessibility() const { return impl_->accessibility; }
const std::vector<HitRegion>& ViewHost::hitRegions() const { return impl_->hitRegions; }
const std::optional<Path>& ViewHost::outline() const { return impl_->declaredOutline; }

// An empty location means that the pointer is nowhere in the view, so all hover handlers still
// entered are told that it left.
void ViewHost::pointerMoved(std::optional<Point> location) {
    impl_->pointer = location;
    impl_->settle();
}

void ViewHost::pointerDown(Point location) {
    auto& impl = *impl_;
    impl.pointer = location;
    PressState press{location, std::nullopt, {}, std::nullopt};
    if (const auto* region = impl.hit(location)) {
        // The innermost button takes the press; drags above it only when
        // they have high priority.
        for (auto it = region->ancestry.rbegin(); it != region->ancestry.rend(); ++it) {
            const auto* node = *it;
            if (const auto* button = node->as<Node::Button>(); button && !press.button) {
                // The innermost button is taken even when disabled, so a press on it does not fall
                // through to an enabled button around it. The checks for `enabled` further on keep
                // it from acting.
                press.button = ButtonTarget{node->path, node->environment->isEnabled, button->action};
            } else if (const auto* drag = node->as<Node::Drag>()) {
                // The walk goes outwards: a drag met before any button lies inside it and is taken
                // as it is, while one met afterwards lies around the button and needs high
                // priority.
                if (node->environment->isEnabled && (!press.button || drag->highPriority)) {
                    press.drags.push_back({node->path, *drag});
                }
            }
        }
    }
    if (press.button && press.button->enabled) {
        impl.pressedButton = press.button->path;
        impl.invalidation->dirty = true;
    }
    impl.press = std::move(press);
    impl.settle();
}

void ViewHost::pointerDragged(Point location) {
    auto& impl = *impl_;
    impl.pointer = location;
    if (!impl.press) {
        impl.settle();
        return;
    }
    auto& press = *impl.press;
    // Measured from where the press began, not from the last position, so a handler gets the total
    // movement and a skipped event loses nothing.
    const Size translation{location.x - press.start.x, location.y - press.start.y};
    if (!press.active) {
        const double distance = std::hypot(translation.width, translation.height);
        for (const auto& drag : press.drags) {
            // Until the distance is reached, small movements still count as part of a click. With
            // a minimum of 10, moving by (6, 8) is a distance of exactly 10 and starts the drag.
            if (distance >= drag.drag.minimumDistance) {
                press.active = drag;
                break;
            }
        }
        if (press.active && !impl.pressedButton.empty()) {
            // The drag took the press: the button will not act.
            impl.pressedButton.clear();
            press.button.reset();
            impl.invalidation->dirty = true;
        }
    }
    if (press.active && press.active->drag.onChanged) {
        // Called through a copy, since the handler may feed input back into the host and replace
        // the press that owns the original.
        const auto onChanged = press.active->drag.onChanged;
        onChanged(translation);
    }
    impl.settle();
}

void ViewHost::pointerUp(Point location) {
    auto& impl = *impl_;
    impl.pointer = location;
    if (!impl.press) {
        impl.settle();
        return;
    }
    // Taken out of the host before anything is called, so code run from the release no longer
    // finds a press in progress.
    const PressState press = std::move(*impl.press);
    impl.press.reset();
    if (!impl.pressedButton.empty()) {
        // The release is rendered on its own, before the action: what the
        // action changes animates as the action says, not as the release does.
        impl.pressedButton.clear();
        impl.invalidation->dirty = true;
        impl.settle();
    }
    const Size translation{location.x - press.start.x, location.y - press.start.y};
    if (press.active) {
        if (press.active->drag.onEnded) {
            press.active->drag.onEnded(translation);
        }
    } else if (press.button && press.button->enabled && press.button->action) {
        // Released over the same button: a click.
        bool inside = false;
        // Tested against the tree as it is after the release was rendered, and compared by path,
        // since the nodes seen at pointer down no longer exist. Released elsewhere, the press ends
        // without an action.
        if (const auto* region = impl.hit(location)) {
            inside = std::any_of(region->ancestry.begin(), region->ancestry.end(),
                                 [&](const ViewNode* node) { return node->path == press.button->path; });
        }
        if (inside) {
            press.button->action();
        }
    }
    impl.settle();
}

// Runs the first cancel shortcut that holds an enabled button and answers whether one was found,
// so the caller can treat the key otherwise if not. It answers yes even for a button without an
// action: the key is used up all the same.
bool ViewHost::escape() {
    auto& impl = *impl_;
    const auto shortcuts = impl.tree.all<Node::CancelShortcut>();
    for (const auto* shortcut : shortcuts) {
        const auto* target = shortcut->find([](const ViewNode& node) { return node.as<Node::Button>() != nullptr; });
        if (target == nullptr || !target->environment->isEnabled) {
            continue;
        }
        // Copied first, because the action may render and thereby destroy the node it came from.
        const auto action = target->as<Node::Button>()->action;
        if (action) {
            action();
        }
        impl.settle();
        return true;
    }
    return false;
}

}  // namespace norvalis::app::view_kit
