#include "norvalis/app/view_kit/glyphs.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace norvalis::app::view_kit {

namespace {

double strokeWidth(ports::FontWeight weight) {
    switch (weight) {
        case ports::FontWeight::regular: return 0.09;
        case ports::FontWeight::medium: return 0.105;
        case ports::FontWeight::semibold: return 0.12;
        case ports::FontWeight::bold: return 0.14;
    }
    return 0.09;
}

// A straight stroke from a to b of the given width, as a closed outline that
// runs against the direction of `Path::arc` with a growing angle.
void segment(Path& path, Point a, Point b, double width, bool reversed = false) {
    const double length = std::hypot(b.x - a.x, b.y - a.y);
    const double nx = -(b.y - a.y) / length * width / 2;
    const double ny = (b.x - a.x) / length * width / 2;
    const Point corners[] = {{a.x + nx, a.y + ny}, {b.x + nx, b.y + ny}, {b.x - nx, b.y - ny}, {a.x - nx, a.y - ny}};
    if (reversed) {
        path.move(corners[3]).line(corners[2]).line(corners[1]).line(corners[0]).close();
    } else {
        path.move(corners[0]).line(corners[1]).line(corners[2]).line(corners[3]).close();
    }
}

// A ring between two radii: the outer circle clockwise, the inner one back.
void ring(Path& path, Point center, double outer, double inner) {
    path.arc(center, outer, 0, 360).close();
    path.arc(center, inner, 360, 0).close();
}

Path unitGlyph(std::string_view name, double stroke) {
    Path path;
    const Point center{0.5, 0.5};
    if (name == "pause.fill") {
        const Shape bar = Shape::roundedRectangle(0.06);
        for (const double x : {0.22, 0.6}) {
            const Path piece = bar.path({x, 0.14, 0.18, 0.72});
            for (const auto& element : piece.elements()) {
                switch (element.kind) {
                    case PathElement::Kind::move: path.move(element.to); break;
                    case PathElement::Kind::line: path.line(element.to); break;
                    case PathElement::Kind::curve: path.curve(element.to, element.control1, element.control2); break;
                    case PathElement::Kind::close: path.close(); break;
                }
            }
        }
    } else if (name == "xmark") {
        segment(path, {0.2, 0.2}, {0.8, 0.8}, stroke * 1.2);
        segment(path, {0.8, 0.2}, {0.2, 0.8}, stroke * 1.2);
    } else if (name == "arrow.clockwise") {
        // Most of a ring, open at the top right, with the head at its end.
        const double radius = 0.34;
        const double half = stroke * 0.6;
        path.arc(center, radius + half, -60, 250).arc(center, radius - half, 250, -60, true).close();
        const double endRadians = -60 * std::numbers::pi / 180;
        const Point tip{center.x + radius * std::cos(endRadians), center.y + radius * std::sin(endRadians)};
        path.move({tip.x - 0.16, tip.y - 0.08})
            .line({tip.x + 0.06, tip.y - 0.14})
            .line({tip.x + 0.02, tip.y + 0.1})
            .close();
    } else if (name == "info.circle") {
        ring(path, center, 0.45, 0.45 - stroke);
        path.arc({0.5, 0.3}, stroke * 0.75, 0, 360).close();
        segment(path, {0.5, 0.42}, {0.5, 0.74}, stroke * 1.2);
    } else if (name == "checkmark.circle.fill") {
        path.arc(center, 0.45, 0, 360).close();
        // The check is cut out of the disc: its strokes run the other way round.
        segment(path, {0.3, 0.5}, {0.45, 0.65}, stroke * 1.2);
        segment(path, {0.45, 0.65}, {0.72, 0.35}, stroke * 1.2);
    } else if (name == "chevron.down" || name == "chevron.up") {
        const double tipY = name == "chevron.down" ? 0.68 : 0.32;
        const double armY = name == "chevron.down" ? 0.36 : 0.64;
        segment(path, {0.2, armY}, {0.5, tipY}, stroke * 1.4);
        segment(path, {0.5, tipY}, {0.8, armY}, stroke * 1.4);
    } else if (name == "TavlinLogo") {
        // The brand mark: six petals around a heart, all turning the same
        // way so that the overlaps fill.
        for (int petal = 0; petal < 6; ++petal) {
            const double angle = petal * std::numbers::pi / 3 - std::numbers::pi / 2;
            path.arc({center.x + 0.24 * std::cos(angle), center.y + 0.24 * std::sin(angle)}, 0.16, 0, 360).close();
        }
        path.arc(center, 0.14, 0, 360).close();
    }
    return path;
}

}  // namespace

bool isKnownGlyph(std::string_view name) {
    return name == "pause.fill" || name == "xmark" || name == "arrow.clockwise" || name == "info.circle" ||
           name == "checkmark.circle.fill" || name == "chevron.down" || name == "chevron.up" || name == "TavlinLogo";
}

Path glyphPath(std::string_view name, Rect rect, ports::FontWeight weight) {
    const double side = std::min(rect.width, rect.height);
    const Affine place =
        Affine::translation(rect.midX() - side / 2, rect.midY() - side / 2).after(Affine::scale(side, side));
    return unitGlyph(name, strokeWidth(weight)).transformed(place);
}

}  // namespace norvalis::app::view_kit
