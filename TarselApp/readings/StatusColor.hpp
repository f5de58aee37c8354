#pragma once
// The one status colour of TODAY, the LOG and the inspector (the FIELD's labels keep
// their own). Status words are the Core's and matched exactly; anything unknown,
// empty or absent reads as plain ink.
#include <QColor>
#include <QString>
#include <optional>
#include <string>
#include <string_view>

#include "readout/ReadoutColors.hpp"

namespace tarsel {

inline QColor statusColor(std::string_view status) {
    if (status == "running") return QColor::fromRgbF(240 / 255.f, 195 / 255.f, 116 / 255.f, 0.9f);
    if (status == "waiting") return QColor::fromRgbF(150 / 255.f, 175 / 255.f, 196 / 255.f, 0.85f);
    if (status == "failed") return ReadoutColors::failingRed();
    if (status == "completed") return QColor::fromRgbF(180 / 255.f, 210 / 255.f, 175 / 255.f, 0.75f);
    return ReadoutColors::ink(0.82);
}

inline QColor statusColor(const std::string &status) { return statusColor(std::string_view(status)); }
inline QColor statusColor(const char *status) { return statusColor(std::string_view(status ? status : "")); }

inline QColor statusColor(const std::optional<std::string> &status) {
    return status ? statusColor(std::string_view(*status)) : ReadoutColors::ink(0.82);
}

inline QColor statusColor(const QString &status) { return statusColor(std::string_view(status.toStdString())); }

}  // namespace tarsel
