#pragma once
// The demonstration source (TARSEL_CORE_DEMO=1): a deterministic simulated working
// day on three machines, stored as the source "demo" so it is never taken for real
// observation. The day is laid around the moment the demo first runs on a store,
// whatever the hour: agents at work then, runs just finished, and the hours of work
// before; it goes on for some hours after. The same start gives the same day.
#include <cstdint>
#include <vector>

#include "model.hpp"
#include "store.hpp"

namespace tarsel::core {

std::vector<Machine> demoMachines();
std::vector<Coupling> demoCouplings(std::int64_t now);
// Writes the demo's runs up to `now` (idempotent); returns rows that were new. The
// day's start is kept in the store, so a later Core on it goes on with the same day
// until that day is over.
std::int64_t generateDemo(Store &store, std::int64_t now);

}  // namespace tarsel::core
