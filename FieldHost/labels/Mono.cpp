/*
 * Builds the single monospaced font. registerBundled() loads .woff2 files into the process font
 * database and records which family serves regular and which medium. font() resolves a family per
 * weight once (bundled, else the first installed name from a fixed list, else the system
 * fixed-pitch font) and sizes it in points against a cached logical dpi. All shared state lives in
 * one function-local static record behind a mutex, so threads see the same choices. text() adds
 * tracking and measure() rounds metrics up.
 */
#include "labels/Mono.hpp"

#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHash>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

namespace tarsel {
namespace {

// Members are read and written only while lock is held.
struct Record {
    std::mutex lock;
    QString regular, medium;                   // bundled families, empty when none
    QHash<QString, QString> registered;        // file → family, so a second call adds nothing twice
    // Index 0 is regular and 1 medium; an empty cached family stands for the system fallback and
    // is cached too.
    std::optional<QString> resolved[2];        // family per weight, once looked up
    std::optional<double> dpi;
};

Record &record() {
    // A function-local static is built on first use, with initialisation the language makes
    // thread-safe.
    static Record instance;
    return instance;
}

// The family for a weight: the bundled one, else an installed Plex, else none (system fallback).
QString resolveLocked(Record &r, Mono::Weight weight) {
    auto &slot = r.resolved[weight == Mono::Weight::medium ? 1 : 0];
    if (slot) return *slot;
    QString family = weight == Mono::Weight::medium ? r.medium : r.regular;
    // Installed families are only looked up when no bundled one was recorded for this weight.
    if (family.isEmpty()) {
        const QStringList candidates =
            weight == Mono::Weight::medium
                ? QStringList{"IBMPlexMono-Medm", "IBMPlexMono-Medium", "IBM Plex Mono Medium", "IBM Plex Mono"}
                : QStringList{"IBMPlexMono", "IBM Plex Mono"};
        for (const QString &name : candidates)
            if (QFontDatabase::hasFamily(name)) {
                family = name;
                break;
            }
    }
    // Cached even when empty, so the font database is not asked again until registerBundled()
    // clears the cache.
    slot = family;
    return family;
}

}  // namespace

QStringList Mono::registerBundled(const QString &fontsDir) {
    const QDir dir(fontsDir);
    // Files come sorted by name, and a later file of the same kind overwrites an earlier one: with
    // two non-Medium files, the alphabetically last serves regular.
    const QFileInfoList files = dir.entryInfoList({"*.woff2"}, QDir::Files, QDir::Name);
    Record &r = record();
    std::lock_guard guard(r.lock);
    for (const QFileInfo &file : files) {
        const QString path = file.absoluteFilePath();
        // A path seen before reuses its recorded family instead of being added to the database
        // again.
        if (!r.registered.contains(path)) {
            const int id = QFontDatabase::addApplicationFont(path);
            const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
            // A file that fails to load, or yields no family, is skipped and leaves the earlier
            // assignment for its weight in place.
            if (families.isEmpty()) continue;
            r.registered.insert(path, families.first());
        }
        const QString family = r.registered.value(path);
        if (file.fileName().contains("Medium")) r.medium = family;
        else r.regular = family;
    }
    // Both cached resolutions are dropped so the next font() sees the newly recorded families.
    r.resolved[0].reset();
    r.resolved[1].reset();
    QStringList names;
    if (!r.regular.isEmpty()) names << r.regular;
    // When one family serves both weights it is listed once.
    if (!r.medium.isEmpty() && r.medium != r.regular) names << r.medium;
    names.sort();
    return names;
}

bool Mono::bundled() {
    Record &r = record();
    std::lock_guard guard(r.lock);
    return !r.regular.isEmpty();
}

double Mono::logicalDpi() {
    Record &r = record();
    std::lock_guard guard(r.lock);
    if (!r.dpi) {
        double dpi = 96;
        // The screen is only queried with a GUI application; otherwise 96 stands.
        if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
            if (const QScreen *screen = QGuiApplication::primaryScreen()) dpi = screen->logicalDotsPerInchY();
        // Computed once; non-finite or non-positive values fall back to 96.
        r.dpi = std::isfinite(dpi) && dpi > 0 ? dpi : 96.0;
    }
    return *r.dpi;
}

QFont Mono::font(double size, Weight weight) {
    // Called before taking the lock, since logicalDpi() takes the same non-recursive mutex.
    const double dpi = logicalDpi();
    QString family;
    {
        Record &r = record();
        std::lock_guard guard(r.lock);
        family = resolveLocked(r, weight);
    }
    QFont font = family.isEmpty() ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont(family);
    if (family.isEmpty()) font.setStyleHint(QFont::Monospace);
    // Example: size 12 at 96 dpi gives 9 pt, which renders as 12 pixels; at 144 dpi it gives 6 pt,
    // again 12 logical pixels. Sizes below 0.1 are raised to 0.1.
    font.setPointSizeF(std::max(size, 0.1) * 72.0 / dpi);
    font.setWeight(weight == Weight::medium ? QFont::Medium : QFont::Normal);
    // With kerning off each glyph keeps its own advance regardless of its neighbours.
    font.setKerning(false);
    return font;
}

MonoText Mono::text(const QString &string, double size, double tracking, Weight weight, const QColor &color) {
    QFont f = font(size, weight);
    // Example: size 10 with tracking 0.05 adds 0.5 after each character.
    f.setLetterSpacing(QFont::AbsoluteSpacing, size * tracking);
    return {string, f, color};
}

QSize Mono::measure(const MonoText &text) {
    const QFontMetricsF metrics(text.font);
    // Both sides round up, so a width of 40.2 becomes 41.
    return {int(std::ceil(metrics.horizontalAdvance(text.string))),
            int(std::ceil(metrics.ascent() + metrics.descent()))};
}

}  // namespace tarsel
