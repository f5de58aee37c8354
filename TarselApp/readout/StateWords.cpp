/*
 * Maps a reading's state to a spoken phrase and to the header's title word; both switch over every
 * listed FeedState and fall back to a plain value otherwise.
 */
#include "readout/StateWords.hpp"

namespace tarsel {

QString stateWords(const FeedReading &reading, int active) {
    switch (reading.state) {
    case FeedState::starting: return QStringLiteral("Tarsel, starting");
    case FeedState::collecting: return QStringLiteral("Tarsel, collecting");
    case FeedState::live:
        // A count below 1 reads as quiet; e.g. 3 gives "Tarsel, live, 3 running".
        return active < 1 ? QStringLiteral("Tarsel, live, quiet")
                          : QStringLiteral("Tarsel, live, %1 running").arg(active);
    case FeedState::stale: {
        // Without an age there is nothing honest to add.
        if (!reading.proof || reading.proof->empty()) return QStringLiteral("Tarsel, stale");
        QString since = QString::fromStdString(*reading.proof);
        // Spells out the proof's unit suffixes and lowercases the rest, so "4 MIN" becomes "last
        // observed 4 minutes ago".
        since.replace(QStringLiteral(" MIN"), QStringLiteral(" minutes"));
        since.replace(QStringLiteral(" S"), QStringLiteral(" seconds"));
        since.replace(QStringLiteral(" H"), QStringLiteral(" hours"));
        return QStringLiteral("Tarsel, stale, last observed ") + since.toLower() + QStringLiteral(" ago");
    }
    case FeedState::sourceError: return QStringLiteral("Tarsel, a source is failing");
    case FeedState::coreError: return QStringLiteral("Tarsel, unavailable, the Core is not running");
    }
    // Reached only for a value outside the listed states.
    return QStringLiteral("Tarsel");
}

QString stateTitleWord(FeedState state) {
    switch (state) {
    case FeedState::starting: return QStringLiteral("STARTING");
    case FeedState::collecting: return QStringLiteral("COLLECTING");
    case FeedState::live: return QStringLiteral("LIVE");
    case FeedState::stale: return QStringLiteral("STALE");
    case FeedState::sourceError: return QStringLiteral("SOURCE FAILING");
    case FeedState::coreError: return QStringLiteral("UNAVAILABLE");
    }
    return QString();
}

}  // namespace tarsel
