/*
 * Tests for Landscape::from_json and Landscape::same_field. Documents are read in object form, in
 * positional-array form, and either bare or inside a contract envelope, and the resulting fields
 * are checked against the text. Every rejected input is expected to surface as a LandscapeError
 * whose message begins with "landscape: ", and some messages are compared word for word through
 * error_of. same_field is expected to ignore time but to notice every other change tried here,
 * including a change of order.
 */
#include <gtest/gtest.h>

#include "landscape.hpp"

using field::Landscape;
using field::LandscapeError;

namespace {

// Every top-level key, each with an empty array: the smallest document the reader is expected to
// accept, and it yields zero masses.
const char *minimal = R"({"time":0,"masses":[],"disturbances":[],"plinths":[],"couplings":[],"strata":[]})";

// Mixes both entry encodings. By the expectations below, the positional mass reads as id, kind, x,
// y, extentX, extentY, seed, and the positional plinth holds its parent id "p1" at index 7 and
// empty = true; object plinth p1 has no parent key at all.
const char *full = R"({
  "time": 1700000000000,
  "masses": [{"id":"m1","kind":"laptop","x":300,"y":400,"extentX":120,"extentY":90,"seed":0.3},
             ["m2","server",800,300,140,100,0.7]],
  "disturbances": [{"id":"d1","x":310,"y":390,"extent":0.5,"energy":1,"rate":0.4,"phase":1.2,
                    "status":"running","statusSince":1699999990000,"articulation":0.8,"shoulder":0.1,
                    "observers":["claude"]}],
  "plinths": [{"id":"p1","x":320,"y":380,"extentX":60,"extentY":40,"presence":1,"articulation":0.9,
               "empty":false,"shoulder":0},
              ["p2",330,385,30,20,1,0.5,"p1",true,0.2]],
  "couplings": [{"id":"c1","fromMassId":"m1","toMassId":"m2","energy":0.5}],
  "strata": [{"id":"s1","lane":1,"startFraction":0.1,"endFraction":0.3,"status":"completed"}]
})";

// Turns a parse into a string that can be compared: the LandscapeError's message, or "<accepted>"
// when from_json returns; any other exception type escapes and fails the calling test.
std::string error_of(const std::string &text) {
    try {
        Landscape::from_json(text);
    } catch (const LandscapeError &e) {
        return e.what();
    }
    return "<accepted>";
}

}  // namespace

TEST(LandscapeDocument, ReadsObjectsAndPositionalArrays) {
    Landscape doc = Landscape::from_json(full);
    EXPECT_EQ(doc.time, 1700000000000.0);
    ASSERT_EQ(doc.masses.size(), 2u);
    EXPECT_EQ(doc.masses[1].id, "m2");
    EXPECT_EQ(doc.masses[1].kind, field::MassKind::server);
    EXPECT_EQ(doc.masses[1].extent_y, 100);
    ASSERT_EQ(doc.disturbances.size(), 1u);
    EXPECT_EQ(doc.disturbances[0].status, field::Status::running);
    EXPECT_EQ(doc.disturbances[0].status_since, 1699999990000.0);
    ASSERT_EQ(doc.plinths.size(), 2u);
    EXPECT_FALSE(doc.plinths[0].parent_id.has_value());
    EXPECT_EQ(doc.plinths[1].parent_id, "p1");
    EXPECT_TRUE(doc.plinths[1].empty);
    EXPECT_EQ(doc.couplings[0].to_mass_id, "m2");
    EXPECT_EQ(doc.strata[0].status, field::Status::completed);
    EXPECT_EQ(doc.strata[0].lane, 1);
}

// The envelope carries the extra keys window and health, which are expected to be ignored. The
// last case is a whole document as a positional array in the key order time, masses, disturbances,
// plinths, couplings, strata, with null accepted as a plinth's parent.
TEST(LandscapeDocument, AcceptsEnvelopeAndBareForms) {
    std::string envelope = std::string(R"({"contract":"tarsel.landscape","version":1,"window":"live","health":{},)") +
                           R"("landscape":)" + full + "}";
    EXPECT_EQ(Landscape::from_json(envelope).masses.size(), 2u);
    EXPECT_EQ(Landscape::from_json(minimal).masses.size(), 0u);
    // A positional document, and a plinth with a null parent.
    EXPECT_NO_THROW(Landscape::from_json(R"([5,[],[],[["p",1,2,3,4,1,1,null,false,0]],[],[]])"));
}

TEST(LandscapeDocument, ErrorTexts) {
    struct Case {
        const char *name;
        std::string text;
        std::string expected;
    };
    // A complete, valid disturbance; the cases below derive invalid documents from it by changing
    // a single value.
    std::string base_d = R"({"id":"d","x":1,"y":1,"extent":1,"energy":1,"rate":1,"phase":1,"status":"running",)"
                         R"("statusSince":0,"articulation":1,"shoulder":0})";
    auto with_disturbance = [](const std::string &d) {
        return R"({"time":0,"masses":[],"disturbances":[)" + d + R"(],"plinths":[],"couplings":[],"strata":[]})";
    };
    std::string paused = base_d;
    // Replaces the only "running" (7 characters) with "paused", giving a document that is valid
    // except for an unknown status.
    paused.replace(paused.find("running"), 7, "paused");
    // The envelope rows expect a missing version, a negative one or one written as 1.0 to be
    // reported as 0. They also expect a non-string contract to be printed bare and a string
    // contract to be quoted. A repeated key is expected to be an error, not a last-one-wins
    // overwrite.
    const Case cases[] = {
        {"version 2", R"({"contract":"tarsel.landscape","version":2,"landscape":{}})",
         "landscape: contract version 2, this engine reads 1"},
        {"version 1.0", R"({"contract":"tarsel.landscape","version":1.0,"landscape":{}})",
         "landscape: contract version 0, this engine reads 1"},
        {"version missing", R"({"contract":"tarsel.landscape","landscape":{}})",
         "landscape: contract version 0, this engine reads 1"},
        {"version negative", R"({"contract":"tarsel.landscape","version":-1,"landscape":{}})",
         "landscape: contract version 0, this engine reads 1"},
        {"contract number", R"({"contract":5,"version":1,"landscape":{}})", "landscape: unknown contract 5"},
        {"contract string", R"({"contract":"other","version":1,"landscape":{}})",
         "landscape: unknown contract \"other\""},
        {"no landscape", R"({"contract":"tarsel.landscape","version":1})",
         "landscape: envelope without a landscape"},
        {"missing strata", R"({"time":0,"masses":[],"disturbances":[],"plinths":[],"couplings":[]})",
         "landscape: missing field `strata`"},
        {"duplicate", R"({"time":0,"time":1,"masses":[],"disturbances":[],"plinths":[],"couplings":[],"strata":[]})",
         "landscape: duplicate field `time`"},
        {"unknown status", with_disturbance(paused),
         "landscape: unknown variant `paused`, expected one of `running`, `waiting`, `failed`, `completed`, `idle`"},
        {"unknown kind",
         R"({"time":0,"masses":[{"id":"m","kind":"tablet","x":0,"y":0,"extentX":1,"extentY":1,"seed":0}],)"
         R"("disturbances":[],"plinths":[],"couplings":[],"strata":[]})",
         "landscape: unknown variant `tablet`, expected one of `laptop`, `desktop`, `server`"},
        {"short positional mass",
         R"({"time":0,"masses":[["m","laptop",1]],"disturbances":[],"plinths":[],"couplings":[],"strata":[]})",
         "landscape: invalid length 3, expected struct Mass with 7 elements"},
    };
    for (const auto &c : cases) EXPECT_EQ(error_of(c.text), c.expected) << c.name;
}

TEST(LandscapeDocument, ReaderErrorsBeginWithThePrefix) {
    // Wrong JSON types, syntax errors (with line and column), and hostile inputs.
    const std::string cases[] = {
        R"({"contract":"tarsel.landscape","version":1,"landscape":null})",
        R"({"time":"soon","masses":[],"disturbances":[],"plinths":[],"couplings":[],"strata":[]})",
        "{\n  \"time\": 0,\n  \"masses\": [,]\n}",
        "",
        "\xff\xfe",
        std::string(100000, '['),
        "42",
        R"({"time":0,"masses":{},"disturbances":[],"plinths":[],"couplings":[],"strata":[]})",
    };
    // Covers a null landscape, a string time, a syntax error, empty text, invalid UTF-8 bytes,
    // 100000 nested brackets, a bare number and an object where an array belongs; each one must
    // end in a LandscapeError rather than a crash or some other exception.
    for (const auto &text : cases) {
        std::string e = error_of(text);
        // rfind starting at position 0 can only match at index 0, so this is a starts-with test.
        EXPECT_EQ(e.rfind("landscape: ", 0), 0u) << e;
    }
    EXPECT_NE(error_of(cases[0]).find("invalid type: null"), std::string::npos);
    std::string syntax = error_of(cases[2]);
    EXPECT_NE(syntax.find("line 3"), std::string::npos) << syntax;
    EXPECT_NE(syntax.find("column"), std::string::npos) << syntax;
}

// Each copy differs in one respect. A later time must still compare equal, while swapped masses, a
// dropped parent link or a status_since moved by one must not. So the comparison depends on order
// and counts status_since even though it ignores time.
TEST(LandscapeDocument, SameFieldIgnoresTimeOnly) {
    Landscape a = Landscape::from_json(full);
    Landscape b = a;
    b.time += 5000;
    EXPECT_TRUE(Landscape::same_field(a, b));
    Landscape swapped = a;
    std::swap(swapped.masses[0], swapped.masses[1]);
    EXPECT_FALSE(Landscape::same_field(a, swapped));
    Landscape moved = a;
    moved.plinths[1].parent_id.reset();
    EXPECT_FALSE(Landscape::same_field(a, moved));
    Landscape nudged = a;
    nudged.disturbances[0].status_since += 1;
    EXPECT_FALSE(Landscape::same_field(a, nudged));
}
