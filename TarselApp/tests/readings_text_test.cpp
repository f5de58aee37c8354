// The number texts TODAY and the LOG share, the status colour of the readings views,
// and the request each TODAY target stands for.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "readings/ReadingText.hpp"
#include "readings/StatusColor.hpp"
#include "startup/TodayTarget.hpp"

using namespace tarsel;

namespace {

constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_ = std::numeric_limits<double>::infinity();

// Non-positive, NaN and infinite times read 0m. Under a minute the seconds round up: 1 gives 1s,
// 59,999 gives 60s. From a minute the minutes round to nearest: 89,999 gives 1m and 90,000 gives
// 2m; 3,570,000 is 59.5 minutes, rounds to 60 and reads 1h.
TEST(ReadingText, Durations) {
    const struct {
        double ms;
        const char *text;
    } cases[] = {
        {0, "0m"},           {-5, "0m"},         {nan_, "0m"},      {inf_, "0m"},
        {1, "1s"},           {400, "1s"},        {1'500, "2s"},     {59'999, "60s"},
        {60'000, "1m"},      {89'999, "1m"},     {90'000, "2m"},    {3'569'999, "59m"},
        {3'570'000, "1h"},   {3'600'000, "1h"},  {3'900'000, "1h 5m"}, {86'400'000, "24h"},
        {1e300, nullptr},  // any text, never a negative or overflowed one
    };
    for (const auto &c : cases) {
        const QString text = durationText(c.ms);
        // A case with no text, 1e300, must only read in hours and carry no minus sign.
        if (c.text) EXPECT_EQ(text, QString::fromUtf8(c.text)) << c.ms;
        else EXPECT_TRUE(text.endsWith('h') && !text.startsWith('-')) << text.toStdString();
    }
}

// Non-finite values read as a dash. Below 1,000 the value is a whole number, with −0.4 giving 0,
// not −0; k has one decimal below 10k, then none; M and B have two decimals below 10, then none.
// 9,999,999 is below 10M, so it keeps two decimals as 10.00M.
TEST(ReadingText, Tokens) {
    const struct {
        double value;
        const char *text;
    } cases[] = {
        {nan_, "\u2014"},     {inf_, "\u2014"},     {-inf_, "\u2014"},  {0, "0"},          {-0.4, "0"},
        {999.4, "999"},       {1'000, "1.0k"},      {9'949, "9.9k"},    {10'000, "10k"},   {999'499, "999k"},
        {1'000'000, "1.00M"}, {9'999'999, "10.00M"}, {10'000'000, "10M"}, {250'000'000, "250M"},
        {1e9, "1.00B"},       {2.5e10, "25B"},      {-1'500, "-1.5k"},  {-2e6, "-2.00M"},
    };
    for (const auto &c : cases) EXPECT_EQ(tokenText(c.value), QString::fromUtf8(c.text)) << c.value;
}

TEST(ReadingText, StatusColours) {
    EXPECT_EQ(statusColor("running"), QColor::fromRgbF(240 / 255.f, 195 / 255.f, 116 / 255.f, 0.9f));
    EXPECT_EQ(statusColor("waiting"), QColor::fromRgbF(150 / 255.f, 175 / 255.f, 196 / 255.f, 0.85f));
    EXPECT_EQ(statusColor("failed"), QColor(226, 124, 108));
    EXPECT_EQ(statusColor("completed"), QColor::fromRgbF(180 / 255.f, 210 / 255.f, 175 / 255.f, 0.75f));
    const QColor ink = ReadoutColors::ink(0.82);
    // Matching is exact: upper case, a trailing space, the empty word and an absent status all
    // fall back to ink 0.82.
    for (const char *other : {"idle", "", "RUNNING", "failed "}) EXPECT_EQ(statusColor(other), ink) << other;
    EXPECT_EQ(statusColor(std::optional<std::string>()), ink);
    EXPECT_EQ(statusColor(std::string("failed")), QColor(226, 124, 108));
}

TEST(TodayTargets, WordsAndRequests) {
    const struct {
        TodayTarget target;
        const char *word;
        const char *resolution;
    } cases[] = {
        {TodayTarget::runs, "RUNS", "SUMMARY · LIFECYCLE"},
        {TodayTarget::runTime, "TIME IN FLIGHT", "SUMMARY · DURATION"},
        {TodayTarget::tokens, "TOKENS", "AVAILABILITY · TOKENS"},
        {TodayTarget::toolCalls, "TOOL CALLS", "BREAKDOWN · MODEL · ERRORS"},
        {TodayTarget::waiting, "WAITING ON YOU", "AVAILABILITY · WAITS"},
        {TodayTarget::workShape, "WORK SHAPE", "SUMMARY · DURATION"},
        {TodayTarget::byModel, "BY MODEL", "BREAKDOWN · MODEL"},
        {TodayTarget::notAvailable, "NOT AVAILABLE FROM THESE SOURCES", "AVAILABILITY"},
    };
    // Every target asks for today's scope; WORK SHAPE and TIME IN FLIGHT ask for the same
    // resolution.
    for (const auto &c : cases) {
        EXPECT_EQ(word(c.target), QString::fromUtf8(c.word));
        const ReadingRequest request = readingRequest(c.target);
        EXPECT_EQ(request.scope, ReadingRequest::Scope::today);
        EXPECT_EQ(request.resolution(), c.resolution) << c.word;
    }
    // "by" is given only where the table gives it: BY MODEL has no focus at all.
    EXPECT_EQ(readingRequest(TodayTarget::byModel).focus, std::nullopt);
    EXPECT_EQ(readingRequest(TodayTarget::byModel).by, "model");
    EXPECT_EQ(readingRequest(TodayTarget::runs).by, std::nullopt);
}

}  // namespace
