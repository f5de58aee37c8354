/*
 * Parses a landscape JSON document into a `Landscape` and tells whether two landscapes hold the
 * same field records. nlohmann's SAX parser drives `TreeBuilder`, which builds a `Node` tree that
 * keeps every key in document order, repeats included. `document_proper` then unwraps an optional
 * versioned envelope, and `read_part`, driven by the key tables (`landscape_keys` reaching the
 * mass, disturbance, plinth, coupling and stratum tables through `read_list`), fills the structs.
 * Every problem surfaces as a `LandscapeError` whose message starts with "landscape: ".
 * `same_field` compares the five record lists element by element with exact equality and leaves
 * `time` out.
 */
#include "landscape.hpp"

#include <array>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

namespace field {
namespace {

// nlohmann's DOM keeps only one value per key, but "duplicate field" must be
// reported, so the reader builds its own small tree through the SAX interface.
struct Node {
    // Only the member matching `kind` is meaningful: `integer` holds values reported through
    // `number_integer` and `unsigned_int` those reported through `number_unsigned`.
    enum class Kind : uint8_t { null, boolean, integer, unsigned_int, floating, string, array, object };
    Kind kind = Kind::null;
    bool b = false;
    int64_t i = 0;
    uint64_t u = 0;
    double f = 0;
    std::string s;
    std::vector<std::string> keys;  // objects: keys[n] names items[n]
    // Children of arrays and objects, in document order.
    std::vector<Node> items;
};

// Deeper than any document needs; bounds the recursion of everything that walks the tree.
constexpr size_t max_depth = 256;

// Every reader error goes through here, so each message carries the same prefix.
[[noreturn]] void fail(const std::string &message) { throw LandscapeError("landscape: " + message); }

// Implements the SAX callbacks that `sax_parse` expects; a callback returning false stops parsing
// and makes `sax_parse` return false.
class TreeBuilder {
public:
    using json = nlohmann::json;

    // The first top-level value, filled by `place` when no container is open.
    Node root;
    std::string error;

    // Null and binary values both become null nodes.
    bool null() { return put(Node{}); }
    bool boolean(bool v) {
        Node n;
        n.kind = Node::Kind::boolean;
        n.b = v;
        return put(std::move(n));
    }
    bool number_integer(json::number_integer_t v) {
        Node n;
        n.kind = Node::Kind::integer;
        n.i = v;
        return put(std::move(n));
    }
    bool number_unsigned(json::number_unsigned_t v) {
        Node n;
        n.kind = Node::Kind::unsigned_int;
        n.u = v;
        return put(std::move(n));
    }
    // The number's raw text is ignored and only the double is kept.
    bool number_float(json::number_float_t v, const json::string_t &) {
        Node n;
        n.kind = Node::Kind::floating;
        n.f = v;
        return put(std::move(n));
    }
    bool string(json::string_t &v) {
        Node n;
        n.kind = Node::Kind::string;
        n.s = std::move(v);
        return put(std::move(n));
    }
    bool binary(json::binary_t &) { return put(Node{}); }
    bool start_object(std::size_t) { return open(Node::Kind::object); }
    bool start_array(std::size_t) { return open(Node::Kind::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // The name waits here until the next value's `place` moves it into the parent's `keys`, which
    // keeps `keys` and `items` the same length.
    bool key(json::string_t &k) {
        pending_key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &ex) {
        // Drop nlohmann's "[json.exception.parse_error.101] " prefix; the rest names line and column.
        std::string what = ex.what();
        // The prefix is stripped only when the message starts with it and contains "] "; otherwise
        // the full text is kept.
        if (auto close = what.find("] "); what.rfind("[json.exception", 0) == 0 && close != std::string::npos)
            what = what.substr(close + 2);
        error = what;
        return false;
    }

private:
    // Containers being built, innermost last. These pointers into a parent's `items` stay valid
    // because, while a child is open, values are appended only to the child, never to the parent.
    std::vector<Node *> open_;
    std::string pending_key_;
    bool have_root_ = false;

    // With no open container the value becomes the root; otherwise it is appended to the innermost
    // container. The returned address lets `open` push the new container.
    Node *place(Node &&n) {
        if (open_.empty()) {
            root = std::move(n);
            have_root_ = true;
            return &root;
        }
        Node &parent = *open_.back();
        if (parent.kind == Node::Kind::object) parent.keys.push_back(std::move(pending_key_));
        parent.items.push_back(std::move(n));
        return &parent.items.back();
    }
    bool put(Node &&n) {
        place(std::move(n));
        return true;
    }
    // The check runs before placing, so with 256 containers already open the 257th `start_object`
    // or `start_array` fails and parsing stops.
    bool open(Node::Kind kind) {
        if (open_.size() >= max_depth) {
            error = "nesting deeper than " + std::to_string(max_depth) + " levels";
            return false;
        }
        Node n;
        n.kind = kind;
        open_.push_back(place(std::move(n)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }
};

// Describes a value for `invalid_type` messages. Strings are dumped as JSON so quotes and escapes
// show, and floats use the stream's default six significant digits, e.g. 0.1234567 prints as
// 0.123457.
std::string describe(const Node &n) {
    std::ostringstream out;
    switch (n.kind) {
    case Node::Kind::null: return "null";
    case Node::Kind::boolean: return std::string("boolean `") + (n.b ? "true" : "false") + "`";
    case Node::Kind::integer: return "integer `" + std::to_string(n.i) + "`";
    case Node::Kind::unsigned_int: return "integer `" + std::to_string(n.u) + "`";
    case Node::Kind::floating: out << "floating point `" << n.f << "`"; return out.str();
    case Node::Kind::string: return "string " + nlohmann::json(n.s).dump();
    case Node::Kind::array: return "sequence";
    case Node::Kind::object: return "map";
    }
    // Reached only if `kind` holds a value outside the enum.
    return "value";
}

[[noreturn]] void invalid_type(const Node &n, const char *expected) {
    fail("invalid type: " + describe(n) + ", expected " + expected);
}

// Rebuilds a nlohmann value for error text; for repeated keys the later assignment overwrites, so
// the last one wins.
nlohmann::json to_json(const Node &n) {
    switch (n.kind) {
    case Node::Kind::null: return nullptr;
    case Node::Kind::boolean: return n.b;
    case Node::Kind::integer: return n.i;
    case Node::Kind::unsigned_int: return n.u;
    case Node::Kind::floating: return n.f;
    case Node::Kind::string: return n.s;
    case Node::Kind::array: {
        auto a = nlohmann::json::array();
        for (const auto &item : n.items) a.push_back(to_json(item));
        return a;
    }
    case Node::Kind::object: {
        auto o = nlohmann::json::object();
        for (size_t k = 0; k < n.items.size(); ++k) o[n.keys[k]] = to_json(n.items[k]);
        return o;
    }
    }
    return nullptr;
}

// Linear scan over all keys; returns null when the key is absent.
const Node *member(const Node &object, std::string_view key) {
    const Node *found = nullptr;  // the last of repeated envelope keys wins, as in a map
    for (size_t k = 0; k < object.items.size(); ++k)
        if (object.keys[k] == key) found = &object.items[k];
    return found;
}

// Any numeric kind is accepted and widened to double, so integers above 2^53 lose precision.
// Booleans, strings, null and containers are rejected.
double read_number(const Node &n) {
    switch (n.kind) {
    case Node::Kind::integer: return static_cast<double>(n.i);
    case Node::Kind::unsigned_int: return static_cast<double>(n.u);
    case Node::Kind::floating: return n.f;
    default: invalid_type(n, "f64");
    }
}

std::string read_string(const Node &n) {
    if (n.kind != Node::Kind::string) invalid_type(n, "a string");
    return n.s;
}

// The index of the matching name becomes the enum value, so a names table must follow its enum's
// declaration order: "failed" is index 2 in `status_names` and becomes `static_cast<Status>(2)`.
// Matching is case-sensitive.
template <class Enum, size_t N>
Enum read_variant(const Node &n, const std::array<const char *, N> &names, const char *expected) {
    if (n.kind != Node::Kind::string) invalid_type(n, "a string");
    for (size_t k = 0; k < N; ++k)
        if (n.s == names[k]) return static_cast<Enum>(k);
    fail("unknown variant `" + n.s + "`, expected one of " + expected);
}

constexpr std::array<const char *, 5> status_names{"running", "waiting", "failed", "completed", "idle"};
constexpr std::array<const char *, 3> kind_names{"laptop", "desktop", "server"};

Status read_status(const Node &n) {
    return read_variant<Status>(n, status_names, "`running`, `waiting`, `failed`, `completed`, `idle`");
}

// One key of a part: its name, whether it may be absent, and how its value is read.
template <class T>
struct Key {
    const char *name;
    bool optional;
    void (*read)(T &, const Node &);
};

// Reads a part given as an object (keys in any order, unknown ones ignored) or as
// a positional array with exactly one element per key.
template <class T, size_t N>
T read_part(const Node &n, const char *part, const std::array<Key<T>, N> &keys) {
    // Value-initialised, so an absent optional key leaves its field at the default.
    T out{};
    // In the positional form, element k goes to key k of the table, e.g. a coupling
    // `["c1","m1","m2",0.5]` gives id, fromMassId, toMassId, energy. Optional keys still need a
    // slot here.
    if (n.kind == Node::Kind::array) {
        if (n.items.size() != N)
            fail("invalid length " + std::to_string(n.items.size()) + ", expected struct " + part + " with " +
                 std::to_string(N) + " elements");
        for (size_t k = 0; k < N; ++k) keys[k].read(out, n.items[k]);
        return out;
    }
    if (n.kind != Node::Kind::object) invalid_type(n, (std::string("struct ") + part).c_str());
    // Names that match no key are skipped. A second occurrence of a known key fails even when its
    // value repeats the first.
    std::array<bool, N> seen{};
    for (size_t m = 0; m < n.items.size(); ++m) {
        for (size_t k = 0; k < N; ++k) {
            if (n.keys[m] != keys[k].name) continue;
            if (seen[k]) fail(std::string("duplicate field `") + keys[k].name + "`");
            seen[k] = true;
            keys[k].read(out, n.items[m]);
            break;
        }
    }
    // Runs after every member is read, so the error names the first missing key in table order.
    for (size_t k = 0; k < N; ++k)
        if (!seen[k] && !keys[k].optional) fail(std::string("missing field `") + keys[k].name + "`");
    return out;
}

template <class T, size_t N>
std::vector<T> read_list(const Node &n, const char *part, const std::array<Key<T>, N> &keys) {
    // An error in any element aborts the whole list.
    if (n.kind != Node::Kind::array) invalid_type(n, "a sequence");
    std::vector<T> out;
    out.reserve(n.items.size());
    for (const auto &item : n.items) out.push_back(read_part(item, part, keys));
    return out;
}

// The double from `read_number` is assigned to the field and converted to whatever type that field
// has.
#define NUMBER(T, field) [](T &o, const Node &v) { o.field = read_number(v); }
#define STRING(T, field) [](T &o, const Node &v) { o.field = read_string(v); }

// The order of each table is also the element order of the positional array form.
const std::array<Key<Mass>, 7> mass_keys{{
    {"id", false, STRING(Mass, id)},
    {"kind", false, [](Mass &o, const Node &v) {
         o.kind = read_variant<MassKind>(v, kind_names, "`laptop`, `desktop`, `server`");
     }},
    {"x", false, NUMBER(Mass, x)},
    {"y", false, NUMBER(Mass, y)},
    {"extentX", false, NUMBER(Mass, extent_x)},
    {"extentY", false, NUMBER(Mass, extent_y)},
    {"seed", false, NUMBER(Mass, seed)},
}};

const std::array<Key<Disturbance>, 11> disturbance_keys{{
    {"id", false, STRING(Disturbance, id)},
    {"x", false, NUMBER(Disturbance, x)},
    {"y", false, NUMBER(Disturbance, y)},
    {"extent", false, NUMBER(Disturbance, extent)},
    {"energy", false, NUMBER(Disturbance, energy)},
    {"rate", false, NUMBER(Disturbance, rate)},
    {"phase", false, NUMBER(Disturbance, phase)},
    {"status", false, [](Disturbance &o, const Node &v) { o.status = read_status(v); }},
    {"statusSince", false, NUMBER(Disturbance, status_since)},
    {"articulation", false, NUMBER(Disturbance, articulation)},
    {"shoulder", false, NUMBER(Disturbance, shoulder)},
}};

const std::array<Key<Plinth>, 10> plinth_keys{{
    {"id", false, STRING(Plinth, id)},
    {"x", false, NUMBER(Plinth, x)},
    {"y", false, NUMBER(Plinth, y)},
    {"extentX", false, NUMBER(Plinth, extent_x)},
    {"extentY", false, NUMBER(Plinth, extent_y)},
    {"presence", false, NUMBER(Plinth, presence)},
    {"articulation", false, NUMBER(Plinth, articulation)},
    {"parentId", true, [](Plinth &o, const Node &v) {
         // Absence and an explicit null both leave the plinth without a parent.
         if (v.kind == Node::Kind::null) o.parent_id.reset();
         else if (v.kind == Node::Kind::string) o.parent_id = v.s;
         else invalid_type(v, "a string or null");
     }},
    {"empty", false, [](Plinth &o, const Node &v) {
         // Must be a JSON boolean; 0 or 1 is rejected.
         if (v.kind != Node::Kind::boolean) invalid_type(v, "a boolean");
         o.empty = v.b;
     }},
    {"shoulder", false, NUMBER(Plinth, shoulder)},
}};

const std::array<Key<Coupling>, 4> coupling_keys{{
    {"id", false, STRING(Coupling, id)},
    {"fromMassId", false, STRING(Coupling, from_mass_id)},
    {"toMassId", false, STRING(Coupling, to_mass_id)},
    {"energy", false, NUMBER(Coupling, energy)},
}};

const std::array<Key<Stratum>, 5> stratum_keys{{
    {"id", false, STRING(Stratum, id)},
    {"lane", false, NUMBER(Stratum, lane)},
    {"startFraction", false, NUMBER(Stratum, start_fraction)},
    {"endFraction", false, NUMBER(Stratum, end_fraction)},
    {"status", false, [](Stratum &o, const Node &v) { o.status = read_status(v); }},
}};

// `time` and all five lists are required.
const std::array<Key<Landscape>, 6> landscape_keys{{
    {"time", false, NUMBER(Landscape, time)},
    {"masses", false, [](Landscape &o, const Node &v) { o.masses = read_list(v, "Mass", mass_keys); }},
    {"disturbances", false,
     [](Landscape &o, const Node &v) { o.disturbances = read_list(v, "Disturbance", disturbance_keys); }},
    {"plinths", false, [](Landscape &o, const Node &v) { o.plinths = read_list(v, "Plinth", plinth_keys); }},
    {"couplings", false,
     [](Landscape &o, const Node &v) { o.couplings = read_list(v, "Coupling", coupling_keys); }},
    {"strata", false, [](Landscape &o, const Node &v) { o.strata = read_list(v, "Stratum", stratum_keys); }},
}};

#undef NUMBER
#undef STRING

constexpr int engine_contract_version = 1;

// A root that is not an object, or an object without "contract", is read directly as the
// landscape. In an envelope, a version that is missing, negative or a float counts as 0, so
// `"version": 1.0` fails with "contract version 0, this engine reads 1".
const Node &document_proper(const Node &root) {
    if (root.kind != Node::Kind::object) return root;
    const Node *contract = member(root, "contract");
    if (!contract) return root;
    if (contract->kind != Node::Kind::string || contract->s != "tarsel.landscape")
        fail("unknown contract " + to_json(*contract).dump());
    const Node *version = member(root, "version");
    uint64_t given = version && version->kind == Node::Kind::unsigned_int ? version->u : 0;
    if (given != static_cast<uint64_t>(engine_contract_version))
        fail("contract version " + std::to_string(given) + ", this engine reads " +
             std::to_string(engine_contract_version));
    const Node *landscape = member(root, "landscape");
    if (!landscape) fail("envelope without a landscape");
    return *landscape;
}

}  // namespace

// Any exception escaping the parse is rethrown as a `LandscapeError` carrying its message.
Landscape Landscape::from_json(std::string_view bytes) {
    TreeBuilder builder;
    bool parsed = false;
    try {
        parsed = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder);
    } catch (const std::exception &ex) {
        fail(ex.what());
    }
    // A parse that stops with no message recorded by the builder gets the generic text.
    if (!parsed) fail(builder.error.empty() ? "unreadable document" : builder.error);
    return read_part(document_proper(builder.root), "Landscape", landscape_keys);
}

namespace {
// Fields are compared with exact `==`, so any difference counts and a NaN field never matches, not
// even itself.
bool same(const Mass &a, const Mass &b) {
    return a.id == b.id && a.kind == b.kind && a.x == b.x && a.y == b.y && a.extent_x == b.extent_x &&
           a.extent_y == b.extent_y && a.seed == b.seed;
}
bool same(const Disturbance &a, const Disturbance &b) {
    return a.id == b.id && a.status == b.status && a.x == b.x && a.y == b.y && a.extent == b.extent &&
           a.energy == b.energy && a.rate == b.rate && a.phase == b.phase && a.status_since == b.status_since &&
           a.articulation == b.articulation && a.shoulder == b.shoulder;
}
bool same(const Plinth &a, const Plinth &b) {
    return a.id == b.id && a.x == b.x && a.y == b.y && a.extent_x == b.extent_x && a.extent_y == b.extent_y &&
           a.presence == b.presence && a.articulation == b.articulation && a.empty == b.empty &&
           a.shoulder == b.shoulder && a.parent_id == b.parent_id;
}
bool same(const Coupling &a, const Coupling &b) {
    return a.id == b.id && a.from_mass_id == b.from_mass_id && a.to_mass_id == b.to_mass_id && a.energy == b.energy;
}
bool same(const Stratum &a, const Stratum &b) {
    return a.id == b.id && a.lane == b.lane && a.start_fraction == b.start_fraction &&
           a.end_fraction == b.end_fraction && a.status == b.status;
}
// Order-sensitive: the same records in a different order compare unequal.
template <class T>
bool same(const std::vector<T> &a, const std::vector<T> &b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (!same(a[k], b[k])) return false;
    return true;
}
}  // namespace

// `time` is not compared, so two landscapes that differ only in time count as the same field.
bool Landscape::same_field(const Landscape &a, const Landscape &b) {
    return same(a.masses, b.masses) && same(a.disturbances, b.disturbances) && same(a.plinths, b.plinths) &&
           same(a.couplings, b.couplings) && same(a.strata, b.strata);
}

}  // namespace field
