#pragma once
// TODAY, LOG and inspection readings, computed from one Model.
#include <optional>
#include <string>

#include "model.hpp"
#include "records/Inspection.hpp"
#include "records/LogReading.hpp"
#include "records/TodayReading.hpp"

namespace tarsel::core {

TodayReading todayReading(const Model &model);
LogReading logReading(const Model &model);
// One row of the LOG (its rows are the Model's runs, latest first).
LogReading::Row logRow(const Model &model, const Run &run);

// The kinds the FIELD's hits carry: "mass", "disturbance", "coupling", "stratum".
// Nothing when there is nothing to say about that kind and id.
std::optional<Inspection> inspect(const Model &model, const std::string &kind, const std::string &id);

// Whether the run shows as a disturbance in the FIELD now (else only as a stratum).
bool inField(const Model &model, const Run &run);

}  // namespace tarsel::core
