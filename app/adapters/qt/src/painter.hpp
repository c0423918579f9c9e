#pragma once

// Paints a view kit display list with QPainter, in window points (y
// downward). Opacity groups and masks are drawn into offscreen layers of the
// painter's device size and composited back (a mask with DestinationIn);
// clips intersect; paths fill with non-zero winding.

#include <QPainter>
#include <QPainterPath>
#include <QSize>

#include "norvalis/app/view_kit/host.hpp"

namespace norvalis::app::qt {

QPainterPath qtPath(const app::view_kit::Path& path);

// `size` is the painted area in points, `pixelRatio` the device's pixels per point.
void paintDisplayList(QPainter& painter, const app::view_kit::DisplayList& list, QSize size, double pixelRatio);

}  // namespace norvalis::app::qt
