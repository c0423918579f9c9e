#include "norvalis/app/qt/text_measurer.hpp"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QRectF>
#include <QString>
#include <algorithm>
#include <cmath>

#include "font.hpp"

namespace norvalis::app::qt {

namespace {

QString qtText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

QFont systemFont(const ports::TextStyle& style) {
    QFont font = QGuiApplication::font();
    // Pixels, not points: a point size would be scaled by the screen's dots per inch.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(style.pointSize))));
    switch (style.weight) {
        case ports::FontWeight::regular: font.setWeight(QFont::Normal); break;
        case ports::FontWeight::medium: font.setWeight(QFont::Medium); break;
        case ports::FontWeight::semibold: font.setWeight(QFont::DemiBold); break;
        case ports::FontWeight::bold: font.setWeight(QFont::Bold); break;
    }
    return font;
}

double QtTextMeasurer::width(std::string_view text, const ports::TextStyle& style) const {
    const double advance = QFontMetricsF(systemFont(style)).horizontalAdvance(qtText(text));
    return std::isfinite(advance) ? std::max(0.0, advance) : 0.0;
}

double QtTextMeasurer::height(std::string_view text, const ports::TextStyle& style, double maximumWidth) const {
    const QFontMetricsF metrics(systemFont(style));
    if (text.empty()) {
        return metrics.height();
    }
    // Qt wants a finite box; this is wider than any line it will be asked for.
    const double width = std::isfinite(maximumWidth) && maximumWidth > 0 ? maximumWidth : 1e7;
    const QRectF bounds = metrics.boundingRect(QRectF(0, 0, width, 1e7), Qt::TextWordWrap, qtText(text));
    return std::max(metrics.height(), bounds.height());
}

}  // namespace norvalis::app::qt
