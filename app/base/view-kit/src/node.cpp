/*
 * Builds trees of nodes, each a payload plus child nodes, that describe a view without laying it
 * out or drawing it. Modifier methods leave the receiver as it is and return a new node holding a
 * copy of it as a child, mostly through wrap(), so the last call in a chain is the outermost node.
 * The free functions make the nodes such chains can start from. Callbacks passed in by callers are
 * stored in payloads and not run here.
 */
#include "norvalis/app/view_kit/node.hpp"

namespace norvalis::app::view_kit {

// The order of calls decides the nesting: node.padding(i).opacity(0.5) gives Opacity around
// Padding around node, and swapping the two calls swaps the layers.
Node Node::wrap(Content modifier) const { return Node(std::move(modifier), {*this}); }

Node Node::frame(std::optional<double> width, std::optional<double> height, Alignment alignment) const {
    return wrap(Frame{width, height, alignment});
}
Node Node::frame(FlexibleFrame frame) const { return wrap(std::move(frame)); }
Node Node::padding(EdgeInsets insets) const { return wrap(Padding{insets}); }
Node Node::fixedSize(bool horizontal, bool vertical) const { return wrap(FixedSize{horizontal, vertical}); }
Node Node::layoutPriority(double value) const { return wrap(LayoutPriority{value}); }
Node Node::windowOutline(Shape shape) const { return wrap(WindowOutline{std::move(shape)}); }
Node Node::offset(double x, double y) const { return wrap(Offset{x, y}); }
Node Node::opacity(double value) const { return wrap(Opacity{value}); }
// One factor serves both axes: 2 becomes Scale{2, 2}.
Node Node::scaleEffect(double scale) const { return wrap(Scale{scale, scale}); }
Node Node::rotationEffect(double degrees) const { return wrap(Rotation{degrees}); }
Node Node::clipShape(Shape shape) const { return wrap(Clip{std::move(shape)}); }
Node Node::mask(Shape shape) const { return wrap(Mask{std::move(shape)}); }
Node Node::mask(LinearGradient gradient) const { return wrap(Mask{std::move(gradient)}); }

Node Node::background(Node view, Alignment alignment) const {
    // Two children, so wrap() does not fit. overlay() uses the same order, the modified node first
    // and the added view second, and only the payload type tells the two apart.
    return Node(Background{alignment}, {*this, std::move(view)});
}

Node Node::overlay(Node view, Alignment alignment) const { return Node(Overlay{alignment}, {*this, std::move(view)}); }

Node Node::contentShape(Shape shape) const { return wrap(ContentShape{std::move(shape)}); }
Node Node::allowsHitTesting(bool allowed) const { return wrap(HitTesting{allowed}); }
Node Node::disabled(bool disabled) const { return wrap(Disabled{disabled}); }
Node Node::environment(std::function<void(Environment&)> write) const {
    return wrap(EnvironmentWrite{std::move(write)});
}

Node Node::buttonStyle(ButtonStyle style) const {
    // The closure holds the style through a shared pointer to const, so copying the std::function
    // copies a pointer and not the style. When run, it replaces whatever buttonStyle the
    // environment held.
    auto shared = std::make_shared<const ButtonStyle>(std::move(style));
    return environment([shared](Environment& environment) { environment.buttonStyle = shared; });
}

Node Node::id(std::string identity) const { return wrap(Identity{std::move(identity)}); }
Node Node::accessibility(Accessibility properties) const { return wrap(std::move(properties)); }
namespace {

// Starts from a default Accessibility and lets set change it, so each helper below assigns one
// field and leaves the others at their defaults. set runs before this returns, which is why the
// helpers' lambdas can capture arguments by reference and move from them.
Node::Accessibility properties(const std::function<void(Node::Accessibility&)>& set) {
    Node::Accessibility result;
    set(result);
    return result;
}

}  // namespace

// Chained helpers nest nodes and do not merge fields: a label followed by a hint gives an outer
// node with just the hint assigned, around an inner one with just the label.
Node Node::accessibilityLabel(std::string text) const {
    return accessibility(properties([&](Accessibility& p) { p.label = std::move(text); }));
}
Node Node::accessibilityValue(std::string text) const {
    return accessibility(properties([&](Accessibility& p) { p.value = std::move(text); }));
}
Node Node::accessibilityHint(std::string text) const {
    return accessibility(properties([&](Accessibility& p) { p.hint = std::move(text); }));
}
Node Node::accessibilityIdentifier(std::string text) const {
    return accessibility(properties([&](Accessibility& p) { p.identifier = std::move(text); }));
}
Node Node::accessibilityHidden(bool hidden) const {
    return accessibility(properties([&](Accessibility& p) { p.hidden = hidden; }));
}
Node Node::accessibilityElement(AccessibilityChildren children) const {
    return accessibility(properties([&](Accessibility& p) { p.children = children; }));
}
Node Node::help(std::string text) const { return wrap(Help{std::move(text)}); }
Node Node::onHover(std::function<void(bool)> action) const { return wrap(OnHover{std::move(action)}); }
Node Node::gesture(Drag drag) const { return wrap(std::move(drag)); }
Node Node::cancelShortcut() const { return wrap(CancelShortcut{}); }

Node Node::animation(std::optional<Animation> animation, std::string value) const {
    return wrap(AnimateOnChange{animation, std::move(value)});
}

Node Node::onChange(std::string value, std::function<void()> action) const {
    return wrap(OnChange{std::move(value), std::move(action)});
}

Node Node::transition(Transition transition) const { return wrap(transition); }

Node empty() { return Node(Node::Empty{}); }

Node hstack(std::vector<Node> children, double spacing, VerticalAlignment alignment) {
    // The caller chooses the vertical half of the alignment; the horizontal half is fixed at
    // center because Stack holds a full pair. vstack() does the reverse.
    return Node(Node::Stack{StackAxis::horizontal, spacing, {HorizontalAlignment::center, alignment}},
                std::move(children));
}

Node vstack(std::vector<Node> children, double spacing, HorizontalAlignment alignment) {
    return Node(Node::Stack{StackAxis::vertical, spacing, {alignment, VerticalAlignment::center}}, std::move(children));
}

Node zstack(std::vector<Node> children, Alignment alignment) {
    // Takes the full alignment pair from the caller, while spacing is fixed at 0.
    return Node(Node::Stack{StackAxis::depth, 0, alignment}, std::move(children));
}

Node fill(Shape shape, Color color) {
    // Fills and strokes share one payload type, so the style slot, which stroke() takes from its
    // caller, gets a default value here.
    return Node(Node::ShapePaint{std::move(shape), ShapePaintKind::fill, color, {}});
}

Node fill(Shape shape, LinearGradient gradient) {
    return Node(Node::ShapePaint{std::move(shape), ShapePaintKind::fill, std::move(gradient), {}});
}

Node stroke(Shape shape, Color color, StrokeStyle style) {
    return Node(Node::ShapePaint{std::move(shape), ShapePaintKind::stroke, color, style});
}

Node text(std::string text, Font font, Color color) { return Node(Node::Text{std::move(text), font, color}); }
Node singleLineText(std::string text, Font font, Color color) {
    // The trailing true is what sets this apart from text(), which leaves that field at its
    // default.
    return Node(Node::Text{std::move(text), font, color, true});
}

Node glyph(std::string name, double size, ports::FontWeight weight, Color color) {
    return Node(Node::Glyph{std::move(name), size, weight, color});
}

Node component(std::function<Node(Context&)> body) { return Node(Node::Component{std::move(body)}); }
Node geometryReader(std::function<Node(Size)> content) { return Node(Node::GeometryReader{std::move(content)}); }

Node timeline(double minimumInterval, bool paused, std::function<Node(double date)> content) {
    return Node(Node::Timeline{minimumInterval, paused, std::move(content)});
}

Node button(Node label, std::function<void()> action) {
    // The label sits in the payload behind a shared pointer, not in the child list, so code that
    // walks children alone will not meet it.
    return Node(Node::Button{std::move(action), std::make_shared<const Node>(std::move(label)), false});
}

Node animatable(double value, std::function<Node(double presented)> content) {
    // value is stored beside content, not passed to it here; content receives its number when it
    // is called later.
    return Node(Node::Animatable{value, std::move(content)});
}

}  // namespace norvalis::app::view_kit
