#pragma once
// The landscape document the FIELD is drawn from, laid out deterministically from a
// Model inside the world (x 0..1160, y 0..812; strata band below):
// - each machine is a mass, spread along the field; its "prominence" is its runs;
// - each session with something in the window is a plinth near its machine (on a
//   golden-angle ring), subagents nested beside their parent, "empty" when nothing
//   ran in it;
// - each run in progress, or ended within the last ten minutes, is a disturbance on
//   its session's plinth. Its energy comes from its status (running 0.9, failed 0.7,
//   waiting 0.55, completed 0.3, idle 0.12), its extent from its tokens (log scale),
//   its rate from its tool calls, its articulation from how it is known (log and a
//   live agent process 1, log alone 0.75, less 0.15 when its status is inferred);
// - each run of the window is a stratum in its machine's lane.
// Every value depends only on what was observed and on status changes, never on the
// clock running on, so two documents made without new observations differ only in
// "time" (the engine then answers unchanged and the FIELD can go idle).
#include <nlohmann/json.hpp>

#include "model.hpp"

namespace tarsel::core {

// Runs that ended this long ago leave the field (they stay in the strata).
constexpr std::int64_t kRecentEndMs = 10 * 60 * 1000;

nlohmann::json buildLandscape(const Model &model);

// A run's title as the LOG and the labels show it: "tarsel · TURN 3".
std::string runLabel(const Model &model, const Run &run);

}  // namespace tarsel::core
