/*
 * Turns text into a QPainterPath of polylines taken from a small built-in letter table, scaled to
 * the requested height. Each letter advances the pen by the same width, so the output is
 * monospaced.
 */
#include "StrokeFont.h"

#include <QPointF>

#include <initializer_list>
#include <vector>

namespace knbt::art {

namespace {

using Stroke = std::vector<QPointF>;

// Glyphs on a grid 4 wide and 6 tall, y downwards.
std::vector<Stroke> Glyph(QChar c)
{
    // Each glyph is a list of strokes and each stroke is a polyline on the 4 by 6 grid; characters
    // without a case get no strokes.
    switch (c.unicode()) {
    case 'A': return {{{0, 6}, {0, 1.5}, {1.5, 0}, {2.5, 0}, {4, 1.5}, {4, 6}}, {{0, 3.6}, {4, 3.6}}};
    case 'B':
        // One stroke traces both bowls, starting and ending near the middle bar.
        return {{{0, 3},
                 {0, 0},
                 {2.9, 0},
                 {3.7, 0.8},
                 {3.7, 2.2},
                 {2.9, 3},
                 {0, 3},
                 {0, 6},
                 {3.2, 6},
                 {4, 5.2},
                 {4, 3.8},
                 {3.2, 3},
                 {2.9, 3}}};
    case 'D': return {{{0, 0}, {2.6, 0}, {4, 1.4}, {4, 4.6}, {2.6, 6}, {0, 6}, {0, 0}}};
    case 'E': return {{{4, 0}, {0, 0}, {0, 6}, {4, 6}}, {{0, 3}, {3, 3}}};
    case 'L': return {{{0, 0}, {0, 6}, {4, 6}}};
    case 'N': return {{{0, 6}, {0, 0}, {4, 6}, {4, 0}}};
    case 'O': return {{{0.9, 0}, {3.1, 0}, {4, 0.9}, {4, 5.1}, {3.1, 6}, {0.9, 6}, {0, 5.1}, {0, 0.9}, {0.9, 0}}};
    case 'R': return {{{0, 6}, {0, 0}, {3.1, 0}, {4, 0.9}, {4, 2.3}, {3.1, 3.2}, {0, 3.2}}, {{2.2, 3.2}, {4, 6}}};
    case 'S':
        return {{{4, 0.9},
                 {3.1, 0},
                 {0.9, 0},
                 {0, 0.9},
                 {0, 2.1},
                 {0.9, 3},
                 {3.1, 3},
                 {4, 3.9},
                 {4, 5.1},
                 {3.1, 6},
                 {0.9, 6},
                 {0, 5.1}}};
    case 'T': return {{{0, 0}, {4, 0}}, {{2, 0}, {2, 6}}};
    case 'W': return {{{0, 0}, {0.9, 6}, {2, 2.4}, {3.1, 6}, {4, 0}}};
    default: return {};
    }
}

} // namespace

QPainterPath StrokeText(const QString& text, double height, double spacing)
{
    // Grid units become pixels: height 13 gives about 2.17 pixels per unit, and y = 6 lands on the
    // baseline at y = height.
    const double scale = height / 6.0;
    QPainterPath path;
    double x = 0;
    for (const QChar c : text) {
        for (const Stroke& stroke : Glyph(c)) {
            // Each stroke starts a new subpath, so separate strokes of one letter are never joined
            // by a line.
            path.moveTo(x + stroke.front().x() * scale, stroke.front().y() * scale);
            for (std::size_t i = 1; i < stroke.size(); ++i)
                path.lineTo(x + stroke[i].x() * scale, stroke[i].y() * scale);
        }
        // Letters without strokes still advance, which leaves their gap; with height 13 and
        // spacing 4 each letter takes about 12.67 pixels.
        x += 4 * scale + spacing;
    }
    return path;
}

} // namespace knbt::art
