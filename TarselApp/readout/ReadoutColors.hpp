#pragma once
// The tones of the readout, the launch view and the menu header.
#include <QColor>

namespace tarsel::ReadoutColors {

inline QColor ink(double alpha) { return QColor::fromRgbF(230 / 255.f, 227 / 255.f, 219 / 255.f, float(alpha)); }
inline QColor failingRed() { return QColor(226, 124, 108); }
inline QColor accentBlue() { return QColor(92, 116, 255); }

}  // namespace tarsel::ReadoutColors
