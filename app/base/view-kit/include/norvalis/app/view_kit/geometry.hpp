#pragma once

// Geometry and paint of the view kit: points, sizes and rectangles in view
// coordinates (points, origin top-left, y downward), affine transforms,
// colours, paths and the shapes that views fill, stroke, clip, mask and hit
// with.
//
// A `Path` is a list of elements in order: move, line, cubic curve (end
// point, first control, second control) and close; `contains` answers
// whether a point lies inside it for non-zero winding (curves flattened
// finely enough for hit testing). A `Shape` makes a path for a rectangle.
// Rounded corners are circular arcs of the radius, clamped to half the
// shorter side; "continuous" corners are drawn and hit the same way here and
// only recorded, for a renderer that draws the smoother curve.

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace norvalis::app::view_kit {

inline constexpr double infinity = std::numeric_limits<double>::infinity();

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }
    Size size() const { return {width, height}; }
    Point center() const { return {midX(), midY()}; }
    bool contains(Point p) const { return p.x >= x && p.x <= maxX() && p.y >= y && p.y <= maxY(); }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// x' = a·x + c·y + tx, y' = b·x + d·y + ty.
struct Affine {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    static Affine translation(double dx, double dy) { return {1, 0, 0, 1, dx, dy}; }
    static Affine scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
    static Affine rotation(double degrees);
    // Scale and rotation about a point: the point stays where it is.
    static Affine about(Point anchor, const Affine& linear);

    Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
    // This transform after `inner`: apply(inner.apply(p)).
    Affine after(const Affine& inner) const;
    friend bool operator==(const Affine&, const Affine&) = default;
};

// sRGB components and opacity, each 0...1.
struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double opacity = 1;

    static Color white(double opacity = 1) { return {1, 1, 1, opacity}; }
    static Color black(double opacity = 1) { return {0, 0, 0, opacity}; }
    static Color clear() { return {0, 0, 0, 0}; }
    static Color grey(double level, double opacity = 1) { return {level, level, level, opacity}; }
    Color withOpacity(double value) const { return {red, green, blue, value}; }
    friend bool operator==(const Color&, const Color&) = default;
};

struct GradientStop {
    Color color;
    double location = 0;
    friend bool operator==(const GradientStop&, const GradientStop&) = default;
};

// A linear gradient from the leading to the trailing edge of what it covers
// (left to right, or right to left in a right-to-left layout).
struct LinearGradient {
    std::vector<GradientStop> stops;
    friend bool operator==(const LinearGradient&, const LinearGradient&) = default;
};

struct PathElement {
    enum class Kind { move, line, curve, close };
    Kind kind = Kind::move;
    Point to;
    Point control1;
    Point control2;
    friend bool operator==(const PathElement&, const PathElement&) = default;
};

class Path {
public:
    Path& move(Point to);
    Path& line(Point to);
    Path& curve(Point to, Point control1, Point control2);
    Path& close();
    // A circular arc about `center` from `startDegrees` to `endDegrees`,
    // clockwise on screen (y downward) when end > start, as cubic curves;
    // starts with a move unless `connect` is true.
    Path& arc(Point center, double radius, double startDegrees, double endDegrees, bool connect = false);
    // Adds the other path's elements after these (its subpaths stay its own).
    Path& append(const Path& other);

    const std::vector<PathElement>& elements() const { return elements_; }
    bool empty() const { return elements_.empty(); }
    Path transformed(const Affine& transform) const;
    // Polygons of the path with curves cut into straight pieces.
    std::vector<std::vector<Point>> flattened(int piecesPerCurve = 16) const;
    // Non-zero winding.
    bool contains(Point p) const;
    friend bool operator==(const Path&, const Path&) = default;

private:
    std::vector<PathElement> elements_;
};

struct Shape {
    enum class Kind { rectangle, roundedRectangle, capsule, circle, custom };
    Kind kind = Kind::rectangle;
    double cornerRadius = 0;
    bool continuousCorners = false;
    // The part of the outline kept, 0...1 along its length from its start
    // (for a circle: 3 o'clock, clockwise); used by strokes.
    double trimFrom = 0;
    double trimTo = 1;
    std::function<Path(Rect)> custom{};

    static Shape rectangle() { return {}; }
    static Shape roundedRectangle(double radius, bool continuous = true) {
        Shape shape;
        shape.kind = Kind::roundedRectangle;
        shape.cornerRadius = radius;
        shape.continuousCorners = continuous;
        return shape;
    }
    static Shape capsule(bool continuous = true) {
        Shape shape;
        shape.kind = Kind::capsule;
        shape.continuousCorners = continuous;
        return shape;
    }
    static Shape circle() {
        Shape shape;
        shape.kind = Kind::circle;
        return shape;
    }
    static Shape path(std::function<Path(Rect)> make) {
        Shape shape;
        shape.kind = Kind::custom;
        shape.custom = std::move(make);
        return shape;
    }
    Shape trimmed(double from, double to) const;

    Path path(Rect rect) const;
};

enum class LineCap { butt, round, square };
enum class LineJoin { miter, round, bevel };

struct StrokeStyle {
    double lineWidth = 1;
    LineCap cap = LineCap::butt;
    LineJoin join = LineJoin::miter;
    double miterLimit = 10;
    friend bool operator==(const StrokeStyle&, const StrokeStyle&) = default;
};

}  // namespace norvalis::app::view_kit
