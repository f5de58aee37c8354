#pragma once
// The demonstration source (TARSEL_CORE_DEMO=1): a deterministic simulated working
// day on three machines, stored as the source "demo" so it is never taken for real
// observation. The same day gives the same runs; runs appear as the day goes on.
#include <cstdint>
#include <vector>

#include "model.hpp"
#include "store.hpp"

namespace tarsel::core {

std::vector<Machine> demoMachines();
std::vector<Coupling> demoCouplings(std::int64_t now);
// Writes the demo's runs up to `now` (idempotent); returns rows that were new.
std::int64_t generateDemo(Store &store, std::int64_t now);

}  // namespace tarsel::core
