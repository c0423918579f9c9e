/*
 * Builds vector paths and answers questions about them: affine transforms, flattening to polygons,
 * hit tests and the outlines of shapes. A shape turns a rectangle into a path of moves, lines and
 * cubics; arcs are reduced to cubics as they are added, so later steps know no arcs. Transforming
 * maps the stored points. The hit test first flattens curves into polygons and then counts
 * windings, which makes the direction of each outline matter.
 */
#include "norvalis/app/view_kit/geometry.hpp"

#include <algorithm>
#include <numbers>

namespace norvalis::app::view_kit {

Affine Affine::rotation(double degrees) {
    const double radians = degrees * std::numbers::pi / 180;
    const double cosine = std::cos(radians);
    const double sine = std::sin(radians);
    // y runs downward, so a positive angle turns clockwise on screen.
    return {cosine, sine, -sine, cosine, 0, 0};
}

// Moves the anchor to the origin, applies `linear` there and moves back, so the anchor stays where
// it is. Scaling by 2 about (5, 5) takes (6, 5) to (1, 0), then (2, 0), then (7, 5).
Affine Affine::about(Point anchor, const Affine& linear) {
    return translation(anchor.x, anchor.y).after(linear).after(translation(-anchor.x, -anchor.y));
}

// The inner transform acts first, then this one; swapping them changes the result as soon as a
// translation meets a scale or a rotation.
Affine Affine::after(const Affine& inner) const {
    return {a * inner.a + c * inner.b, b * inner.a + d * inner.b,        a * inner.c + c * inner.d,
            b * inner.c + d * inner.d, a * inner.tx + c * inner.ty + tx, b * inner.tx + d * inner.ty + ty};
}

Path& Path::move(Point to) {
    elements_.push_back({PathElement::Kind::move, to, {}, {}});
    return *this;
}

Path& Path::line(Point to) {
    elements_.push_back({PathElement::Kind::line, to, {}, {}});
    return *this;
}

Path& Path::curve(Point to, Point control1, Point control2) {
    elements_.push_back({PathElement::Kind::curve, to, control1, control2});
    return *this;
}

Path& Path::close() {
    elements_.push_back({PathElement::Kind::close, {}, {}, {}});
    return *this;
}

Path& Path::arc(Point center, double radius, double startDegrees, double endDegrees, bool connect) {
    const auto at = [&](double degrees) {
        const double radians = degrees * std::numbers::pi / 180;
        return Point{center.x + radius * std::cos(radians), center.y + radius * std::sin(radians)};
    };
    // Connecting draws a line from where the path stands to the arc's start, which continues the
    // same outline; otherwise a new one begins.
    if (connect) {
        line(at(startDegrees));
    } else {
        move(at(startDegrees));
    }
    const double sweep = endDegrees - startDegrees;
    if (sweep == 0) {
        return *this;
    }
    // At most a quarter turn per cubic keeps the arc within a tiny error.
    const int pieces = std::max(1, static_cast<int>(std::ceil(std::abs(sweep) / 90 - 1e-9)));
    const double step = sweep / pieces;
    // Length of the control handles that makes a cubic follow the circle: about 0.5523 times the
    // radius for a quarter turn. It is negative for a negative sweep, which turns the handles
    // round for the way back.
    const double handle = 4.0 / 3.0 * std::tan(step * std::numbers::pi / 180 / 4) * radius;
    for (int i = 0; i < pieces; ++i) {
        const double from = startDegrees + step * i;
        const double to = from + step;
        const double fromRadians = from * std::numbers::pi / 180;
        const double toRadians = to * std::numbers::pi / 180;
        const Point start = at(from);
        const Point end = at(to);
        curve(end, {start.x - handle * std::sin(fromRadians), start.y + handle * std::cos(fromRadians)},
              {end.x + handle * std::sin(toRadians), end.y - handle * std::cos(toRadians)});
    }
    return *this;
}

Path& Path::append(const Path& other) {
    elements_.insert(elements_.end(), other.elements_.begin(), other.elements_.end());
    return *this;
}

Path Path::transformed(const Affine& transform) const {
    Path result;
    for (const auto& element : elements_) {
        result.elements_.push_back({element.kind, transform.apply(element.to), transform.apply(element.control1),
                                    transform.apply(element.control2)});
    }
    return result;
}

std::vector<std::vector<Point>> Path::flattened(int piecesPerCurve) const {
    std::vector<std::vector<Point>> polygons;
    Point current;
    for (const auto& element : elements_) {
        switch (element.kind) {
            case PathElement::Kind::move:
                polygons.push_back({element.to});
                current = element.to;
                break;
            case PathElement::Kind::line:
                if (polygons.empty()) {
                    polygons.push_back({current});
                }
                polygons.back().push_back(element.to);
                current = element.to;
                break;
            case PathElement::Kind::curve: {
                if (polygons.empty()) {
                    polygons.push_back({current});
                }
                for (int i = 1; i <= piecesPerCurve; ++i) {
                    const double t = static_cast<double>(i) / piecesPerCurve;
                    const double u = 1 - t;
                    const double w0 = u * u * u;
                    const double w1 = 3 * u * u * t;
                    const double w2 = 3 * u * t * t;
                    const double w3 = t * t * t;
                    polygons.back().push_back(
                        {w0 * current.x + w1 * element.control1.x + w2 * element.control2.x + w3 * element.to.x,
                         w0 * current.y + w1 * element.control1.y + w2 * element.control2.y + w3 * element.to.y});
                }
                current = element.to;
                break;
            }
            case PathElement::Kind::close:
                // No point is added here: the hit test joins the last point to the first by
                // itself.
                if (!polygons.empty() && !polygons.back().empty()) {
                    current = polygons.back().front();
                }
                break;
        }
    }
    return polygons;
}

// Nonzero winding rule: edges to the right of the point count +1 running down and -1 running up.
// In a rectangle from (0, 0) to (10, 10), drawn clockwise, the point (5, 5) counts the right edge
// alone and gets 1; (-5, 5) counts both sides and gets 0. An inner outline running the other way
// therefore cuts a hole.
bool Path::contains(Point p) const {
    int winding = 0;
    for (const auto& polygon : flattened()) {
        const std::size_t count = polygon.size();
        for (std::size_t i = 0; i < count; ++i) {
            const Point a = polygon[i];
            const Point b = polygon[(i + 1) % count];
            const double side = (b.x - a.x) * (p.y - a.y) - (p.x - a.x) * (b.y - a.y);
            // One end of an edge is inclusive and the other exclusive, so a vertex exactly level
            // with the point is not counted twice where an outline passes through it.
            if (a.y <= p.y) {
                if (b.y > p.y && side > 0) {
                    ++winding;
                }
            } else if (b.y <= p.y && side < 0) {
                --winding;
            }
        }
    }
    return winding != 0;
}

Shape Shape::trimmed(double from, double to) const {
    Shape copy = *this;
    copy.trimFrom = std::clamp(from, 0.0, 1.0);
    // The end cannot lie before the start: 0.7 to 0.3 becomes 0.7 to 0.7, an empty stretch.
    copy.trimTo = std::clamp(to, copy.trimFrom, 1.0);
    return copy;
}

namespace {

Path roundedRectanglePath(Rect rect, double radius) {
    // Beyond half the shorter side the corners would overlap: a 100 by 20 rectangle asked for a
    // radius of 15 gets 10, the capsule's outline.
    radius = std::clamp(radius, 0.0, std::min(rect.width, rect.height) / 2);
    Path path;
    if (radius <= 0) {
        path.move({rect.minX(), rect.minY()})
            .line({rect.maxX(), rect.minY()})
            .line({rect.maxX(), rect.maxY()})
            .line({rect.minX(), rect.maxY()})
            .close();
        return path;
    }
    path.move({rect.minX() + radius, rect.minY()});
    path.line({rect.maxX() - radius, rect.minY()});
    path.arc({rect.maxX() - radius, rect.minY() + radius}, radius, -90, 0, true);
    path.line({rect.maxX(), rect.maxY() - radius});
    path.arc({rect.maxX() - radius, rect.maxY() - radius}, radius, 0, 90, true);
    path.line({rect.minX() + radius, rect.maxY()});
    path.arc({rect.minX() + radius, rect.maxY() - radius}, radius, 90, 180, true);
    path.line({rect.minX(), rect.minY() + radius});
    path.arc({rect.minX() + radius, rect.minY() + radius}, radius, 180, 270, true);
    path.close();
    return path;
}

}  // namespace

Path Shape::path(Rect rect) const {
    switch (kind) {
        case Kind::rectangle: return roundedRectanglePath(rect, 0);
        case Kind::roundedRectangle: return roundedRectanglePath(rect, cornerRadius);
        case Kind::capsule: return roundedRectanglePath(rect, std::min(rect.width, rect.height) / 2);
        case Kind::circle: {
            // A circle inscribed in the rectangle, centred; trims run from
            // 3 o'clock clockwise.
            const double radius = std::min(rect.width, rect.height) / 2;
            Path path;
            // A trim of 0.25 to 0.5 becomes 90 to 180 degrees, the stretch from 6 to 9 o'clock.
            path.arc(rect.center(), radius, trimFrom * 360, trimTo * 360);
            // Closing a trimmed circle would add a chord between its two ends.
            if (trimFrom == 0 && trimTo == 1) {
                path.close();
            }
            return path;
        }
        case Kind::custom: return custom ? custom(rect) : Path{};
    }
    return {};
}

}  // namespace norvalis::app::view_kit
