#pragma once
// The landscape document: the engine's only input, parsed into an immutable model.
//
// Error texts follow one pattern so the host can show them as they are: every
// failure is a single message starting "landscape: ". The JSON reader's own texts
// (syntax errors with line and column, wrong JSON types) are ours to word; the
// shape messages ("missing field `x`", "duplicate field `x`", "unknown variant …",
// "invalid length …") carry no position.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace field {

enum class Status : uint8_t { running = 0, waiting = 1, failed = 2, completed = 3, idle = 4 };
enum class MassKind : uint8_t { laptop = 0, desktop = 1, server = 2 };

struct Mass {
    std::string id;
    MassKind kind = MassKind::laptop;
    double x = 0, y = 0, extent_x = 0, extent_y = 0, seed = 0;
};

struct Disturbance {
    std::string id;
    double x = 0, y = 0, extent = 0, energy = 0, rate = 0, phase = 0;
    Status status = Status::running;
    double status_since = 0, articulation = 0, shoulder = 0;
};

struct Plinth {
    std::string id;
    double x = 0, y = 0, extent_x = 0, extent_y = 0, presence = 0, articulation = 0;
    std::optional<std::string> parent_id;
    bool empty = false;
    double shoulder = 0;
};

struct Coupling {
    std::string id, from_mass_id, to_mass_id;
    double energy = 0;
};

struct Stratum {
    std::string id;
    double lane = 0, start_fraction = 0, end_fraction = 0;
    Status status = Status::running;
};

class LandscapeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Landscape {
    double time = 0;
    std::vector<Mass> masses;
    std::vector<Disturbance> disturbances;
    std::vector<Plinth> plinths;
    std::vector<Coupling> couplings;
    std::vector<Stratum> strata;

    // Parses a document, bare or in its envelope. Throws LandscapeError whose
    // text begins "landscape: "; never anything else, whatever the bytes.
    static Landscape from_json(std::string_view bytes);

    // True when both describe the same field: every array equal element by
    // element in order, "time" ignored.
    static bool same_field(const Landscape &a, const Landscape &b);
};

using LandscapeRef = std::shared_ptr<const Landscape>;

}  // namespace field
