#pragma once
// The three sections of the window; their words are what the section switcher shows
// and what "--view" is matched against.
#include <QString>
#include <QStringView>
#include <array>
#include <optional>

namespace tarsel {

enum class Section { field, today, log };

inline constexpr std::array<Section, 3> allSections{Section::field, Section::today, Section::log};

inline QString word(Section section) {
    switch (section) {
    case Section::field: return QStringLiteral("FIELD");
    case Section::today: return QStringLiteral("TODAY");
    case Section::log: return QStringLiteral("LOG");
    }
    return QStringLiteral("FIELD");
}

// Exact match against the words; callers upper-case first where the input is loose.
inline std::optional<Section> sectionNamed(QStringView text) {
    for (Section section : allSections)
        if (word(section) == text) return section;
    return std::nullopt;
}

}  // namespace tarsel
