#pragma once
// The field host's design constants.
#include <QColor>

namespace tarsel::FieldDesign {

inline constexpr double maxBackingScale = 1.25;  // the FIELD is never rendered denser
inline constexpr double zoomStep = 1.35;
inline constexpr double clickSlop = 4;  // points between consecutive drag events
inline constexpr double pointsPerWheelLine = 40;
inline const QColor background = QColor(5, 6, 8);

}  // namespace tarsel::FieldDesign
