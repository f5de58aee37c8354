#pragma once
// Every record of the Core's bodies in one include.
#include "records/ActivityReading.hpp"
#include "records/CoreHealth.hpp"
#include "records/CoreObservation.hpp"
#include "records/DisplayRecords.hpp"
#include "records/Inspection.hpp"
#include "records/Json.hpp"
#include "records/LogReading.hpp"
#include "records/ReadingRequest.hpp"
#include "records/SourceEntry.hpp"
#include "records/TodayReading.hpp"
