/*
 * Replays a flat display list through QPainter with two stacks: states, holding the transform and
 * clip in force, and layers, holding the surface being drawn on. Push and pop items move these
 * stacks, while drawing items go through `prepared`, which applies the top state to the top
 * layer's painter. When a layer ends, `popLayer` applies its mask, if it has one, and draws its
 * image onto the layer below. The bottom layer is the caller's painter, whose settings
 * `paintDisplayList` saves and restores.
 */
#include "painter.hpp"

#include <QBrush>
#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPen>
#include <QTransform>
#include <memory>
#include <optional>
#include <vector>

#include "font.hpp"

namespace norvalis::app::qt {

namespace vk = app::view_kit;
using Kind = vk::DisplayItem::Kind;

namespace {

// Channels are clamped to the 0 to 1 range `setRgbF` expects, so 1.2 becomes 1 and -0.1 becomes 0.
QColor qtColor(const vk::Color& color) {
    QColor result;
    result.setRgbF(
        static_cast<float>(std::clamp(color.red, 0.0, 1.0)), static_cast<float>(std::clamp(color.green, 0.0, 1.0)),
        static_cast<float>(std::clamp(color.blue, 0.0, 1.0)), static_cast<float>(std::clamp(color.opacity, 0.0, 1.0)));
    return result;
}

// Maps a point to x' = a*x + c*y + tx and y' = b*x + d*y + ty, which is QTransform's order of
// arguments.
QTransform qtTransform(const vk::Affine& t) { return QTransform(t.a, t.b, t.c, t.d, t.tx, t.ty); }

QBrush qtBrush(const std::variant<vk::Color, vk::LinearGradient>& paint, const vk::Rect& rect,
               vk::LayoutDirection direction) {
    if (const auto* color = std::get_if<vk::Color>(&paint)) {
        return QBrush(qtColor(*color));
    }
    const auto& gradient = std::get<vk::LinearGradient>(paint);
    const bool rightToLeft = direction == vk::LayoutDirection::rightToLeft;
    // The gradient runs horizontally across `rect` and is mirrored for right-to-left. For a rect
    // from x 10 to 110, a stop at 0.25 falls at 35 left-to-right and at 85 right-to-left.
    QLinearGradient linear(rightToLeft ? rect.maxX() : rect.minX(), 0, rightToLeft ? rect.minX() : rect.maxX(), 0);
    for (const auto& stop : gradient.stops) {
        linear.setColorAt(std::clamp(stop.location, 0.0, 1.0), qtColor(stop.color));
    }
    return QBrush(linear);
}

Qt::PenCapStyle qtCap(vk::LineCap cap) {
    switch (cap) {
        case vk::LineCap::butt: return Qt::FlatCap;
        case vk::LineCap::round: return Qt::RoundCap;
        case vk::LineCap::square: return Qt::SquareCap;
    }
    return Qt::FlatCap;
}

Qt::PenJoinStyle qtJoin(vk::LineJoin join) {
    switch (join) {
        // The SVG variant falls back to a bevel past the miter limit, where Qt's plain `MiterJoin`
        // cuts the tip off at the limit.
        case vk::LineJoin::miter: return Qt::SvgMiterJoin;
        case vk::LineJoin::round: return Qt::RoundJoin;
        case vk::LineJoin::bevel: return Qt::BevelJoin;
    }
    return Qt::SvgMiterJoin;
}

// What draws next: a layer (the painter's own device at the bottom) with
// the transform and clip in force.
struct Layer {
    std::unique_ptr<QImage> image;  // none: the painter's own device
    // Declared after `image` so that it is destroyed first: a QPainter must not outlive the device
    // it paints on.
    std::unique_ptr<QPainter> owned;
    // Borrowed, either from the caller or from `owned`. It stays valid when the layer is moved,
    // because the painter itself stays where it is on the heap.
    QPainter* painter = nullptr;
    Kind kind = Kind::pushOpacity;
    double opacity = 1;
    vk::DisplayItem mask;      // pushMask
    QTransform maskTransform;  // in force at pushMask
};

// No clip means drawing is unrestricted, which differs from an empty path, where nothing shows.
struct State {
    QTransform transform;
    std::optional<QPainterPath> clip;  // window points
};

// Both stacks keep their bottom entry throughout, so `back()` is valid at every item.
class DisplayListPainter {
public:
    DisplayListPainter(QPainter& painter, QSize size, double pixelRatio) : size_(size), ratio_(pixelRatio) {
        Layer base;
        base.painter = &painter;
        layers_.push_back(std::move(base));
        states_.push_back({painter.transform(), std::nullopt});
    }

    void paint(const vk::DisplayList& list) {
        for (const auto& item : list) {
            switch (item.kind) {
                case Kind::pushTransform:
                    // QTransform applies the left factor first, so the item's transform acts
                    // inside the outer one. With an outer shift of 100 and an item scale of 2, x =
                    // 10 goes to 20 and then 120.
                    states_.push_back({qtTransform(item.transform) * states_.back().transform, states_.back().clip});
                    break;
                case Kind::popTransform:
                case Kind::popClip:
                    // Transforms and clips share one stack, so their pushes and pops have to nest.
                    // A pop without a push is ignored.
                    if (states_.size() > 1) {
                        states_.pop_back();
                    }
                    break;
                case Kind::pushClip: {
                    // Mapped to window points now, so transforms pushed later inside the clip do
                    // not move it.
                    QPainterPath clip = states_.back().transform.map(qtPath(item.path));
                    if (states_.back().clip) {
                        clip = states_.back().clip->intersected(clip);
                    }
                    states_.push_back({states_.back().transform, clip});
                    break;
                }
                case Kind::pushOpacity:
                case Kind::pushMask: pushLayer(item); break;
                case Kind::popOpacity:
                case Kind::popMask: popLayer(); break;
                case Kind::fillPath:
                case Kind::glyph: {
                    QPainter& p = prepared();
                    QPainterPath path = qtPath(item.path);
                    p.fillPath(path, qtBrush(item.paint, item.rect, item.direction));
                    break;
                }
                case Kind::strokePath: {
                    QPainter& p = prepared();
                    QPen pen(qtBrush(item.paint, item.rect, item.direction), item.stroke.lineWidth, Qt::SolidLine,
                             qtCap(item.stroke.cap), qtJoin(item.stroke.join));
                    pen.setMiterLimit(item.stroke.miterLimit);
                    p.strokePath(qtPath(item.path), pen);
                    break;
                }
                case Kind::text: {
                    QPainter& p = prepared();
                    p.setFont(systemFont(item.font.style()));
                    // Text is drawn in a single pen colour; a gradient paint falls back to black.
                    p.setPen(qtColor(std::holds_alternative<vk::Color>(item.paint) ? std::get<vk::Color>(item.paint)
                                                                                   : vk::Color::black()));
                    p.drawText(
                        QRectF(item.rect.x, item.rect.y, item.rect.width, item.rect.height),
                        Qt::AlignLeft | Qt::AlignVCenter | (item.singleLine ? Qt::TextSingleLine : Qt::TextWordWrap),
                        QString::fromStdString(item.text));
                    break;
                }
            }
        }
        // Layers the list left open are still composited, or their content would never reach the
        // caller's painter.
        while (layers_.size() > 1) {
            popLayer();
        }
    }

private:
    // Sets up transform, clip and hints afresh for each drawing item, since pushes and pops only
    // change `states_` and compositing resets the painter below.
    QPainter& prepared() {
        QPainter& p = *layers_.back().painter;
        // `setClipPath` reads its path in the current transform, and the clip is already in window
        // points. It is therefore set under the identity, before the item's transform goes on.
        p.setTransform(QTransform());
        if (states_.back().clip) {
            p.setClipPath(*states_.back().clip);
        } else {
            p.setClipping(false);
        }
        p.setTransform(states_.back().transform);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setRenderHint(QPainter::TextAntialiasing, true);
        return p;
    }

    std::unique_ptr<QImage> blankImage() const {
        // The image is sized in device pixels, rounded up: 101 by 50 points at a ratio of 1.5
        // gives 152 by 75. The minimum of 1 avoids a null image, which cannot be painted on.
        auto image = std::make_unique<QImage>(QSize(std::max(1, static_cast<int>(std::ceil(size_.width() * ratio_))),
                                                    std::max(1, static_cast<int>(std::ceil(size_.height() * ratio_)))),
                                              QImage::Format_ARGB32_Premultiplied);
        // Lets painters on this image work in points, as on the window.
        image->setDevicePixelRatio(ratio_);
        // A new QImage holds uninitialised pixels.
        image->fill(Qt::transparent);
        return image;
    }

    void pushLayer(const vk::DisplayItem& item) {
        Layer layer;
        layer.kind = item.kind;
        layer.opacity = item.opacity;
        layer.image = blankImage();
        layer.owned = std::make_unique<QPainter>(layer.image.get());
        layer.painter = layer.owned.get();
        if (item.kind == Kind::pushMask) {
            layer.mask = item;
            // The mask is drawn only at the pop, so the transform in force now is kept with it.
            layer.maskTransform = states_.back().transform;
        }
        layers_.push_back(std::move(layer));
    }

    void popLayer() {
        if (layers_.size() < 2) {
            return;
        }
        Layer layer = std::move(layers_.back());
        layers_.pop_back();
        if (layer.kind == Kind::pushMask) {
            auto mask = blankImage();
            {
                // The block ends this painter before the mask image is used as a source.
                QPainter maskPainter(mask.get());
                maskPainter.setRenderHint(QPainter::Antialiasing, true);
                maskPainter.setTransform(layer.maskTransform);
                const bool gradient = std::holds_alternative<vk::LinearGradient>(layer.mask.paint);
                // Only the mask's alpha matters to DestinationIn, so a plain colour is replaced by
                // opaque black and keeps everything inside the path. A gradient keeps its own
                // alpha: where it is 0.5, opaque content ends up at 0.5.
                maskPainter.fillPath(
                    qtPath(layer.mask.path),
                    gradient ? qtBrush(layer.mask.paint, layer.mask.rect, layer.mask.direction) : QBrush(Qt::black));
            }
            layer.painter->setTransform(QTransform());
            layer.painter->setClipping(false);
            layer.painter->setCompositionMode(QPainter::CompositionMode_DestinationIn);
            layer.painter->drawImage(QPointF(0, 0), *mask);
        }
        // Painting on the image has to finish before the image is drawn elsewhere.
        layer.owned->end();
        QPainter& below = *layers_.back().painter;
        // Transforms and clips were applied when the content was drawn into the layer, and the
        // image covers the whole area from the origin, so applying them again would displace or
        // cut it.
        below.setTransform(QTransform());
        below.setClipping(false);
        below.setOpacity(std::clamp(layer.opacity, 0.0, 1.0));
        below.drawImage(QPointF(0, 0), *layer.image);
        // `prepared` does not reset opacity, so without this later items on the layer below would
        // be faded too.
        below.setOpacity(1);
    }

    QSize size_;
    double ratio_;
    std::vector<Layer> layers_;
    std::vector<State> states_;
};

}  // namespace

QPainterPath qtPath(const vk::Path& path) {
    QPainterPath result;
    // QPainterPath defaults to odd-even filling, which would leave a hole where two figures of the
    // same direction overlap.
    result.setFillRule(Qt::WindingFill);
    for (const auto& element : path.elements()) {
        switch (element.kind) {
            case vk::PathElement::Kind::move: result.moveTo(element.to.x, element.to.y); break;
            case vk::PathElement::Kind::line: result.lineTo(element.to.x, element.to.y); break;
            case vk::PathElement::Kind::curve:
                result.cubicTo(element.control1.x, element.control1.y, element.control2.x, element.control2.y,
                               element.to.x, element.to.y);
                break;
            case vk::PathElement::Kind::close: result.closeSubpath(); break;
        }
    }
    return result;
}

// Drawing leaves the painter's clip, font, pen and hints changed; the save and restore keep that
// from the caller.
void paintDisplayList(QPainter& painter, const vk::DisplayList& list, QSize size, double pixelRatio) {
    painter.save();
    DisplayListPainter(painter, size, pixelRatio).paint(list);
    painter.restore();
}

}  // namespace norvalis::app::qt
