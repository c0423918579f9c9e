#pragma once

// The view kit's value tree. A view is a function that builds a `Node`; a
// node is a value (copying it copies the tree) that a `ViewHost` resolves,
// lays out and draws on every render.
//
// Kinds. Leaves: `Empty`, `ShapePaint` (fill or stroke of a shape), `Text`,
// `Glyph` (a named symbol, see glyphs.hpp). Containers: `Stack` (horizontal,
// vertical or depth; spacing and alignment). Deferred content, built during
// the render with what only the render knows: `Component` (the current
// environment and view-local state), `GeometryReader` (the size it was
// given), `Timeline` (the frame date), `Animatable` (a value presented
// frame by frame), `Button` (its label, given the pressed
// flag to the button style of the environment). Everything else wraps one
// child (children[0]); `Background` and `Overlay` hold their second view in
// children[1].
//
// Layout is propose-and-accept, in points, with the origin top-left and y
// downward: a parent proposes a size (a dimension may be `infinity`:
// "as much as you like"), the child answers the size it takes, and the
// parent places it. Offsets, scales and rotations move only the drawing and
// the hit shapes, never the layout. Scales and rotations turn about the
// centre of the node they modify. A text offered less than its width wraps,
// or, single-line, keeps one line and is cut off at the end with "…". A
// stack shares out its length among its children, those of higher layout
// priority first (keeping back the least the others take), and within one
// priority the least flexible first.
//
// Animation. The animatable values are offsets, opacities, scales,
// rotations, fixed frame sizes and plain fill and stroke colours. When one of
// them changes, it moves from what was on screen to its new value with the
// animation of the innermost `animation` modifier above it whose value
// changed in this render, else with the animation given to the state change
// that caused the render, else at once.
//
// Identity. Every node has a path from the root: its position among its
// parent's children, or the text given to `id`. View-local state (`State`)
// and the animation of a modified value belong to that path; a render in
// which a path no longer appears drops what belonged to it, so a new `id`
// starts from fresh state.
//
// Environment. Values flow from a node to its descendants: reduce motion
// (an explicit override wins over the system's setting), locale, layout
// direction, the enabled flag (`disabled(true)` turns it off for the whole
// subtree and nothing turns it back on), the button style and custom keys.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "norvalis/app/ports/text_measurer.hpp"
#include "norvalis/app/view_kit/animation.hpp"
#include "norvalis/app/view_kit/geometry.hpp"

namespace norvalis::app::view_kit {

enum class HorizontalAlignment { leading, center, trailing };
enum class VerticalAlignment { top, center, bottom };

struct Alignment {
    HorizontalAlignment horizontal = HorizontalAlignment::center;
    VerticalAlignment vertical = VerticalAlignment::center;

    static constexpr Alignment center() { return {}; }
    static constexpr Alignment leading() { return {HorizontalAlignment::leading, VerticalAlignment::center}; }
    static constexpr Alignment trailing() { return {HorizontalAlignment::trailing, VerticalAlignment::center}; }
    static constexpr Alignment top() { return {HorizontalAlignment::center, VerticalAlignment::top}; }
    static constexpr Alignment bottom() { return {HorizontalAlignment::center, VerticalAlignment::bottom}; }
    static constexpr Alignment topLeading() { return {HorizontalAlignment::leading, VerticalAlignment::top}; }
    friend bool operator==(const Alignment&, const Alignment&) = default;
};

enum class LayoutDirection { leftToRight, rightToLeft };

struct Font {
    double size = 13;
    ports::FontWeight weight = ports::FontWeight::regular;
    // Every digit takes the advance of the widest digit.
    bool monospacedDigits = false;

    static Font system(double size, ports::FontWeight weight = ports::FontWeight::regular) { return {size, weight}; }
    Font withMonospacedDigits() const { return {size, weight, true}; }
    ports::TextStyle style() const { return {size, weight}; }
    friend bool operator==(const Font&, const Font&) = default;
};

struct EdgeInsets {
    double top = 0;
    double leading = 0;
    double bottom = 0;
    double trailing = 0;

    static EdgeInsets all(double value) { return {value, value, value, value}; }
    friend bool operator==(const EdgeInsets&, const EdgeInsets&) = default;
};

class Node;
class Context;

struct ButtonConfiguration;
using ButtonStyle = std::function<Node(const ButtonConfiguration&, Context&)>;

class Environment {
public:
    bool systemReduceMotion = false;
    std::optional<bool> reduceMotionOverride;
    std::string locale = "en";
    LayoutDirection layoutDirection = LayoutDirection::leftToRight;
    bool isEnabled = true;
    // The style of the buttons below; none draws the label as it is.
    std::shared_ptr<const ButtonStyle> buttonStyle;

    bool reduceMotion() const { return reduceMotionOverride.value_or(systemReduceMotion); }

    // Custom values: a key is a type with `using Value = …` and a static
    // `defaultValue()`.
    template <class Key>
    typename Key::Value get() const {
        const auto found = custom_.find(std::type_index(typeid(Key)));
        return found == custom_.end() ? Key::defaultValue() : std::any_cast<typename Key::Value>(found->second);
    }
    template <class Key>
    void set(typename Key::Value value) {
        custom_[std::type_index(typeid(Key))] = std::move(value);
    }

private:
    std::map<std::type_index, std::any> custom_;
};

namespace detail {
struct Invalidation;
template <class T>
struct StateSlot {
    T value;
    std::weak_ptr<Invalidation> host;
};
void invalidate(const std::weak_ptr<Invalidation>& host, const std::optional<Animation>& animation);
}  // namespace detail

// View-local state of one identity. `set` asks the host for a new render;
// with an animation, the values that the change moves animate with it.
template <class T>
class State {
public:
    State() = default;
    explicit State(std::shared_ptr<detail::StateSlot<T>> slot) : slot_(std::move(slot)) {}
    const T& get() const { return slot_->value; }
    void set(T value, std::optional<Animation> animation = std::nullopt) const {
        slot_->value = std::move(value);
        detail::invalidate(slot_->host, animation);
    }

private:
    std::shared_ptr<detail::StateSlot<T>> slot_;
};

// What a component's body sees while the host builds it.
class Context {
public:
    virtual ~Context() = default;
    virtual const Environment& environment() const = 0;
    // The frame date of the host's render, in seconds since 2001-01-01.
    virtual double date() const = 0;
    // What the host measures text with, for views sized after a text.
    virtual const ports::TextMeasurer& measurer() const = 0;
    // The state named `name` of this component's identity, created with
    // `initial` when the identity has none.
    template <class T>
    State<T> state(const std::string& name, T initial) {
        auto& stored = stateStorage(name);
        if (!stored.has_value()) {
            auto slot = std::make_shared<detail::StateSlot<T>>();
            slot->value = std::move(initial);
            slot->host = invalidation();
            stored = slot;
        }
        return State<T>(std::any_cast<std::shared_ptr<detail::StateSlot<T>>>(stored));
    }

protected:
    virtual std::any& stateStorage(const std::string& name) = 0;
    virtual std::weak_ptr<detail::Invalidation> invalidation() const = 0;
};

enum class StackAxis { horizontal, vertical, depth };
enum class ShapePaintKind { fill, stroke };
enum class AccessibilityChildren { contain, ignore };

class Node {
public:
    struct Empty {};
    struct Stack {
        StackAxis axis = StackAxis::vertical;
        double spacing = 0;
        Alignment alignment{};
    };
    struct ShapePaint {
        Shape shape;
        ShapePaintKind kind = ShapePaintKind::fill;
        std::variant<Color, LinearGradient> paint{};
        StrokeStyle stroke{};
    };
    struct Text {
        std::string text;
        Font font;
        Color color = Color::black();
        // One line: narrower than its text, it is cut off at the end with
        // "…" instead of wrapping.
        bool singleLine = false;
        // Set by the host: what a single line shows when cut off (none: the
        // whole text). Accessibility reads `text`.
        std::optional<std::string> shown{};
    };
    struct Glyph {
        std::string name;
        double size = 13;
        ports::FontWeight weight = ports::FontWeight::regular;
        Color color = Color::black();
    };
    struct Component {
        std::function<Node(Context&)> body{};
    };
    struct GeometryReader {
        std::function<Node(Size)> content{};
    };
    struct Timeline {
        double minimumInterval = 1.0 / 60;
        bool paused = false;
        std::function<Node(double date)> content{};
    };
    // A value the host animates like an opacity (from what was presented
    // to the new value), building its content from the value presented in
    // each frame: for shapes and effects that are not a plain modifier.
    struct Animatable {
        double value = 0;
        std::function<Node(double presented)> content{};
    };
    struct Button {
        std::function<void()> action{};
        std::shared_ptr<const Node> label{};
        bool isPressed = false;  // set by the host
    };
    struct Frame {
        std::optional<double> width{};
        std::optional<double> height{};
        Alignment alignment{};
    };
    struct FlexibleFrame {
        std::optional<double> minWidth{}, maxWidth{}, minHeight{}, maxHeight{};
        Alignment alignment{};
    };
    struct Padding {
        EdgeInsets insets;
    };
    // The child at its ideal size along the fixed axes, whatever it is
    // offered there.
    struct FixedSize {
        bool horizontal = true;
        bool vertical = true;
    };
    // A stack offers its children of higher priority their share first,
    // keeping back only the least the others can take; 0 by default.
    struct LayoutPriority {
        double value = 0;
    };
    // The shape of everything the view draws, in its frame: what a window
    // that cannot be translucent is cut to (`ViewHost::outline`).
    struct WindowOutline {
        Shape shape;
    };
    struct Offset {
        double x = 0;
        double y = 0;
    };
    struct Opacity {
        double value = 1;
    };
    struct Scale {
        double x = 1;
        double y = 1;
    };
    struct Rotation {
        double degrees = 0;
    };
    struct Clip {
        Shape shape;
    };
    struct Mask {
        std::variant<Shape, LinearGradient> mask;
    };
    struct Background {
        Alignment alignment{};
    };
    struct Overlay {
        Alignment alignment{};
    };
    struct ContentShape {
        Shape shape;
    };
    struct HitTesting {
        bool allowed = true;
    };
    struct Disabled {
        bool disabled = true;
    };
    struct EnvironmentWrite {
        std::function<void(Environment&)> write{};
    };
    struct Identity {
        std::string id;
    };
    struct Accessibility {
        std::optional<std::string> label{}, value{}, hint{}, identifier{};
        std::optional<bool> hidden{};
        std::optional<AccessibilityChildren> children{};
    };
    struct Help {
        std::string text;
    };
    struct OnHover {
        std::function<void(bool)> action{};
    };
    struct Drag {
        double minimumDistance = 10;
        bool highPriority = false;
        std::function<void(Size translation)> onChanged{};
        std::function<void(Size translation)> onEnded{};
    };
    struct CancelShortcut {};
    // Changes below animate with `animation` when `value` differs from the
    // previous render's; none: they jump.
    struct AnimateOnChange {
        std::optional<Animation> animation{};
        std::string value{};
    };
    // `action` runs after a render in which `value` differs from the
    // previous render's (not on the first appearance).
    struct OnChange {
        std::string value;
        std::function<void()> action{};
    };

    // How the subtree comes and goes when its identity appears or disappears
    // in a render that animates: in from opacity 0 (`fades`) and from
    // `scale`, out the same way. A leaving subtree is drawn, as it last was,
    // until its animation ends; it takes no hits and is no accessibility
    // element. Without an animation it comes and goes at once. `insertion`
    // and `animatesRemoval` make the two ways differ.
    struct Transition {
        bool fades = true;
        std::optional<double> scale{};
        // Its own animation for coming in, used whatever the render animates
        // with (except in the host's first render); none: the render's.
        std::optional<Animation> insertion{};
        // False: it leaves at once, also in a render that animates.
        bool animatesRemoval = true;
        // Set by the host: the values drawn in this frame, and whether the
        // subtree is leaving.
        double presentedOpacity = 1;
        double presentedScale = 1;
        bool removing = false;

        static Transition opacity() { return {}; }
        static Transition scaleAndOpacity(double from) {
            Transition transition;
            transition.scale = from;
            return transition;
        }
        // Comes and goes without any change of its own.
        static Transition identity() {
            Transition transition;
            transition.fades = false;
            transition.animatesRemoval = false;
            return transition;
        }
        // Fades in (with `animation` when given), leaves at once.
        static Transition insertionFade(std::optional<Animation> animation) {
            Transition transition;
            transition.insertion = std::move(animation);
            transition.animatesRemoval = false;
            return transition;
        }
    };

    using Content =
        std::variant<Empty, Stack, ShapePaint, Text, Glyph, Component, GeometryReader, Timeline, Animatable, Button,
                     Frame, FlexibleFrame, Padding, Offset, Opacity, Scale, Rotation, Clip, Mask, Background, Overlay,
                     ContentShape, HitTesting, Disabled, EnvironmentWrite, Identity, Accessibility, Help, OnHover, Drag,
                     CancelShortcut, AnimateOnChange, OnChange, Transition, FixedSize, LayoutPriority, WindowOutline>;

    Node() = default;
    Node(Content content, std::vector<Node> children = {})
        : content(std::move(content)), children(std::move(children)) {}

    template <class T>
    const T* as() const {
        return std::get_if<T>(&content);
    }

    // Modifiers: each returns this node wrapped.
    Node frame(std::optional<double> width, std::optional<double> height, Alignment alignment = {}) const;
    Node frame(FlexibleFrame frame) const;
    Node padding(EdgeInsets insets) const;
    Node padding(double all) const { return padding(EdgeInsets::all(all)); }
    Node fixedSize(bool horizontal = true, bool vertical = true) const;
    Node layoutPriority(double value) const;
    Node windowOutline(Shape shape) const;
    Node offset(double x, double y) const;
    Node opacity(double value) const;
    Node scaleEffect(double scale) const;
    Node rotationEffect(double degrees) const;
    Node clipShape(Shape shape) const;
    Node mask(Shape shape) const;
    Node mask(LinearGradient gradient) const;
    Node background(Node view, Alignment alignment = {}) const;
    Node overlay(Node view, Alignment alignment = {}) const;
    Node contentShape(Shape shape) const;
    Node allowsHitTesting(bool allowed) const;
    Node disabled(bool disabled) const;
    Node environment(std::function<void(Environment&)> write) const;
    template <class Key>
    Node environmentValue(typename Key::Value value) const {
        return environment([value](Environment& environment) { environment.set<Key>(value); });
    }
    Node buttonStyle(ButtonStyle style) const;
    Node id(std::string identity) const;
    Node accessibility(Accessibility properties) const;
    Node accessibilityLabel(std::string text) const;
    Node accessibilityValue(std::string text) const;
    Node accessibilityHint(std::string text) const;
    Node accessibilityIdentifier(std::string text) const;
    Node accessibilityHidden(bool hidden) const;
    Node accessibilityElement(AccessibilityChildren children) const;
    Node help(std::string text) const;
    Node onHover(std::function<void(bool)> action) const;
    Node gesture(Drag drag) const;
    Node cancelShortcut() const;
    Node animation(std::optional<Animation> animation, std::string value) const;
    Node onChange(std::string value, std::function<void()> action) const;
    Node transition(Transition transition) const;

    Content content;
    std::vector<Node> children;

private:
    Node wrap(Content modifier) const;
};

// Builders.
Node empty();
Node hstack(std::vector<Node> children, double spacing = 8, VerticalAlignment alignment = VerticalAlignment::center);
Node vstack(std::vector<Node> children, double spacing = 8,
            HorizontalAlignment alignment = HorizontalAlignment::center);
Node zstack(std::vector<Node> children, Alignment alignment = {});
Node fill(Shape shape, Color color);
Node fill(Shape shape, LinearGradient gradient);
Node stroke(Shape shape, Color color, StrokeStyle style);
Node text(std::string text, Font font, Color color = Color::black());
// One line, cut off at the end with "…" where it is offered less than its
// width.
Node singleLineText(std::string text, Font font, Color color = Color::black());
Node glyph(std::string name, double size, ports::FontWeight weight = ports::FontWeight::regular,
           Color color = Color::black());
Node component(std::function<Node(Context&)> body);
Node geometryReader(std::function<Node(Size)> content);
Node timeline(double minimumInterval, bool paused, std::function<Node(double date)> content);
Node button(Node label, std::function<void()> action);
Node animatable(double value, std::function<Node(double presented)> content);

struct ButtonConfiguration {
    Node label;
    bool isPressed = false;
};

}  // namespace norvalis::app::view_kit
