// Shared pieces of the skin art: the palette, the main window's layout and a repeatable
// random sequence, so every run of the generator draws the same pixels.
#ifndef KNBT_RES_SKINART_ARTCOMMON_H
#define KNBT_RES_SKINART_ARTCOMMON_H

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QRect>

#include <cstdint>

namespace knbt::art {

// Size of the skin and its outline mask.
constexpr int kSkinWidth = 669;
constexpr int kSkinHeight = 450;

// Warm accents: the status texts' orange and the labels' cream.
const QColor kAccent(255, 172, 89);
const QColor kCream(254, 249, 197);
const QColor kBronze(138, 82, 36);
const QColor kDeepBronze(70, 38, 14);
const QColor kNight(12, 14, 21);
const QColor kSteel(33, 38, 52);

// Where the main window puts the controls that the skin frames (client pixels).
const QRect kPictureRect(21, 87, 558, 208);
const QRect kStatusRect(84, 293, 499, 16);
const QRect kFolderTextRect(196, 330, 279, 19);
const QRect kProgressRect(186, 367, 293, 19);
const QRect kStartRect(515, 359, 103, 34);
const QRect kBrowseRect(515, 318, 103, 34);
const QRect kWebsiteRect(78, 70, 43, 70);
const QRect kMenuRect(555, 21, 34, 40);
const QRect kHideRect(589, 62, 36, 37);
const QRect kCloseRect(629, 32, 38, 42);

// A small linear congruential sequence; fixed seeds give the same art on every machine.
class Random {
public:
    explicit Random(std::uint32_t seed) : m_state(seed) {}
    // Uniform in [0, 1).
    double Next()
    {
        m_state = m_state * 1664525u + 1013904223u;
        return (m_state >> 8) / double(1u << 24);
    }
    double Range(double low, double high) { return low + (high - low) * Next(); }

private:
    std::uint32_t m_state;
};

// The window's outline: a rectangle with cut corners.
QPainterPath WindowOutline(double inset = 0.0);

// `color` lightened (factor > 1) or darkened (factor < 1) channel by channel.
QColor Scale(const QColor& color, double factor);

// Grey of the same brightness, for disabled images.
QImage Desaturate(const QImage& image, double dim);

} // namespace knbt::art

#endif
