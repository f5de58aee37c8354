// The FIELD's programs: they assemble and compile for every stage, and the SPIR-V
// they produce uses exactly the descriptor bindings the program table promises
// (FieldGpu builds its descriptor set layouts from that table). The programs' output on
// the device is checked through the engine itself in bake_test.cpp.
#include "field_reference.hpp"
#include "shaders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using field::shaders::Binding;
using field::shaders::BindingKind;
using field::shaders::Program;
using field::shaders::ProgramInfo;
using field::shaders::Stage;
namespace ref = field::reference;

// --- a small SPIR-V reader: entry points and the descriptor bindings in use ---------

struct SpirvBinding {
  // Descriptor set number from the variable's DescriptorSet decoration; read_spirv leaves it at 0
  // when the variable has none.
  std::uint32_t set = 0;
  std::uint32_t binding = 0;
  BindingKind kind = BindingKind::storage_buffer;
};

// What read_spirv gathers from one module. The test compares it against the program table. An
// empty problems vector means every instruction was in bounds and every Binding decoration was
// classified.
struct SpirvSummary {
  std::uint32_t version = 0;
  // Each entry is the OpEntryPoint's execution-model word and its literal name, in module order.
  std::vector<std::pair<std::uint32_t, std::string>> entry_points;  // execution model, name
  // Keyed by binding number alone. A second variable with the same number in one module replaces
  // the first.
  std::map<std::uint32_t, SpirvBinding> bindings;                    // by binding number
  std::vector<std::string> problems;
};

// Makes one pass over the instruction stream, keeping only the ids that the chosen opcodes and
// decorations touch. A second pass over the Binding decorations then follows each decorated
// variable to its pointer type and pointee type, and picks a BindingKind from the storage class
// and the pointee's opcode.
SpirvSummary read_spirv(const std::vector<std::uint32_t>& words) {
  enum : std::uint32_t {
    OpEntryPoint = 15, OpTypeImage = 25, OpTypeSampler = 26, OpTypeStruct = 30,
    OpTypePointer = 32, OpVariable = 59, OpDecorate = 71, OpMemberDecorate = 72,
  };
  enum : std::uint32_t { DecBlock = 2, DecBufferBlock = 3, DecNonWritable = 24, DecBinding = 33, DecSet = 34 };
  enum : std::uint32_t { ScUniformConstant = 0, ScUniform = 2, ScStorageBuffer = 12 };

  SpirvSummary out;
  // A module needs at least the five header words, and the first must be the SPIR-V magic number.
  // Instructions start at word 5.
  if (words.size() < 5 || words[0] != 0x07230203u) {
    out.problems.push_back("not SPIR-V");
    return out;
  }
  // The header's second word. For example, 0x00010000 is SPIR-V 1.0, as the test expects.
  out.version = words[1];
  std::map<std::uint32_t, std::uint32_t> binding_of, set_of, opcode_of_type;
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> pointer;  // id -> class, type
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> variable;  // id -> type, class
  std::set<std::uint32_t> buffer_block, block, writable_member_free;
  for (std::size_t i = 5; i < words.size();) {
    // Each instruction's first word packs its word count in the high 16 bits and its opcode in the
    // low 16.
    const std::uint32_t count = words[i] >> 16, op = words[i] & 0xffffu;
    // A zero count would never advance i, and a count that runs past the end would read out of
    // bounds. Both stop the scan.
    if (count == 0 || i + count > words.size()) {
      out.problems.push_back("truncated instruction");
      break;
    }
    const std::uint32_t* w = &words[i];
    switch (op) {
      case OpEntryPoint:
        // Word 1 is the execution model and word 2 the function id. The null-terminated name
        // starts at word 3.
        out.entry_points.emplace_back(w[1], std::string(reinterpret_cast<const char*>(&w[3])));
        break;
      case OpTypeImage:
      case OpTypeSampler:
      case OpTypeStruct: opcode_of_type[w[1]] = op; break;
      // OpTypePointer has result id, storage class, pointee type. This map keeps class then type.
      case OpTypePointer: pointer[w[1]] = {w[2], w[3]}; break;
      // OpVariable has result type, result id, storage class. This map keeps type then class, the
      // reverse order of pointer.
      case OpVariable: variable[w[2]] = {w[1], w[3]}; break;
      case OpDecorate:
        if (w[2] == DecBinding) binding_of[w[1]] = w[3];
        if (w[2] == DecSet) set_of[w[1]] = w[3];
        if (w[2] == DecBufferBlock) buffer_block.insert(w[1]);
        if (w[2] == DecBlock) block.insert(w[1]);
        break;
      case OpMemberDecorate:
        if (w[3] == DecNonWritable) writable_member_free.insert(w[1]);
        break;
      default: break;
    }
    i += count;
  }
  for (const auto& [id, number] : binding_of) {
    SpirvBinding b;
    b.binding = number;
    // No DescriptorSet decoration means set 0.
    b.set = set_of.count(id) ? set_of[id] : 0;
    if (!variable.count(id) || !pointer.count(variable[id].first)) {
      out.problems.push_back("binding " + std::to_string(number) + " is not a variable");
      continue;
    }
    const auto [storage_class, pointee] = pointer[variable[id].first];
    const std::uint32_t type_op = opcode_of_type.count(pointee) ? opcode_of_type[pointee] : 0;
    // In UniformConstant, an image type is a sampled texture and a sampler type is a sampler. A
    // struct there falls through to "unexpected kind".
    if (storage_class == ScUniformConstant && type_op == OpTypeImage) {
      b.kind = BindingKind::sampled_texture;
    } else if (storage_class == ScUniformConstant && type_op == OpTypeSampler) {
      b.kind = BindingKind::sampler;
    } else if (type_op == OpTypeStruct && storage_class == ScUniform && block.count(pointee)) {
      b.kind = BindingKind::uniform_buffer;
    } else if (type_op == OpTypeStruct &&
               ((storage_class == ScUniform && buffer_block.count(pointee)) ||
                storage_class == ScStorageBuffer)) {
      // For example, a struct with no NonWritable member gives storage_buffer_written.
      b.kind = writable_member_free.count(pointee) ? BindingKind::storage_buffer
                                                   : BindingKind::storage_buffer_written;
    } else {
      out.problems.push_back("binding " + std::to_string(number) + " has an unexpected kind");
      continue;
    }
    out.bindings[number] = b;
  }
  return out;
}

// These are the SPIR-V execution model numbers: Vertex 0, Fragment 4, GLCompute 5. The 99 after
// the switch matches no model, so a stage outside the switch fails the entry point check.
std::uint32_t execution_model(Stage stage) {
  switch (stage) {
    case Stage::vertex: return 0;
    case Stage::fragment: return 4;
    case Stage::compute: return 5;
  }
  return 99;
}

const char* kind_name(BindingKind k) {
  switch (k) {
    case BindingKind::storage_buffer: return "storage buffer";
    case BindingKind::storage_buffer_written: return "written storage buffer";
    case BindingKind::sampled_texture: return "sampled texture";
    case BindingKind::sampler: return "sampler";
    case BindingKind::uniform_buffer: return "uniform buffer";
  }
  return "?";
}

// --- every program, every stage ---------------------------------------------------

class shadersProgram : public ::testing::TestWithParam<ProgramInfo> {};

// Compiles each of the program's stages and reads back its bindings. The union across stages must
// equal the table's list, number for number and kind for kind.
TEST_P(shadersProgram, CompilesEveryStageWithExactlyTheTablesBindings) {
  const ProgramInfo& program = GetParam();
  // The union of bindings over all stages. A binding used by two stages must have the same kind in
  // both.
  std::map<std::uint32_t, BindingKind> used;
  for (Stage stage : program.stages()) {
    SCOPED_TRACE(std::string(field::shaders::stage_macro(stage)));
    std::vector<std::uint32_t> words;
    ASSERT_NO_THROW(words = field::shaders::compile(program.program, stage));
    const SpirvSummary spirv = read_spirv(words);
    EXPECT_TRUE(spirv.problems.empty()) << (spirv.problems.empty() ? "" : spirv.problems.front());
    EXPECT_EQ(spirv.version, 0x00010000u) << "SPIR-V 1.0";
    // One entry point per stage, named main. Its execution model must match the stage it was
    // compiled for.
    ASSERT_EQ(spirv.entry_points.size(), 1u);
    EXPECT_EQ(spirv.entry_points[0].first, execution_model(stage));
    EXPECT_EQ(spirv.entry_points[0].second, "main");
    for (const auto& [number, b] : spirv.bindings) {
      EXPECT_EQ(b.set, 0u) << "binding " << number;
      // emplace keeps the first stage's kind, so a later stage with another kind trips the check
      // below.
      auto [it, inserted] = used.emplace(number, b.kind);
      if (!inserted) {
        EXPECT_EQ(it->second, b.kind) << "binding " << number << " differs between stages";
      }
    }
  }
  // The table lists every binding the program uses, of the right kind, and nothing it does not use.
  std::map<std::uint32_t, BindingKind> listed;
  for (const Binding& b : program.bindings()) {
    EXPECT_TRUE(listed.emplace(b.number, b.kind).second) << "binding " << b.number << " listed twice";
  }
  // The sizes are equal and every listed number is found in used, so the two sets are the same.
  ASSERT_EQ(used.size(), listed.size());
  for (const auto& [number, kind] : listed) {
    ASSERT_TRUE(used.count(number)) << "binding " << number << " (" << kind_name(kind) << ") unused";
    EXPECT_EQ(used[number], kind) << "binding " << number << ": shader has " << kind_name(used[number])
                                  << ", table says " << kind_name(kind);
  }
}

// Every stage's entry function must appear as a call or definition ("name(") in the assembled
// text. The text must also hold an #ifdef for the stage's macro, so one source serves each stage.
TEST_P(shadersProgram, AssembledTextStartsWithTheVersionAndNamesItsEntryFunctions) {
  const ProgramInfo& program = GetParam();
  const std::string text = field::shaders::assemble(program.program);
  // rfind from position 0 only matches at the start, so this is a starts-with test.
  EXPECT_EQ(text.rfind("#version 450\n", 0), 0u);
  for (Stage stage : program.stages()) {
    const std::string_view entry = field::shaders::entry_function(program.program, stage);
    ASSERT_FALSE(entry.empty());
    EXPECT_NE(text.find(std::string(entry) + "("), std::string::npos) << entry;
    EXPECT_NE(text.find("#ifdef " + std::string(field::shaders::stage_macro(stage))), std::string::npos);
  }
}

// gtest parameter names accept only letters, digits and underscores, so each '-' in a label
// becomes '_'. For example, "a-b" becomes "a_b".
INSTANTIATE_TEST_SUITE_P(all, shadersProgram, ::testing::ValuesIn(field::shaders::programs),
                         [](const auto& info) {
                           std::string name(info.param.label);
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

// --- texts ------------------------------------------------------------------------

TEST(shaders, ProgramsAreTheirPiecesInOrder) {
  using namespace field::shaders;
  struct Case {
    Program program;
    std::vector<std::string_view> pieces;
  };
  // The order of pieces matters. assemble must join exactly these, in this order, with nothing
  // added.
  const std::vector<Case> cases = {
      {Program::residue, {fullscreen_vs, shared_prelude, residue_text}},
      {Program::field, {fullscreen_vs, shared_prelude, field_text, field_main_text}},
      {Program::field_statics, {fullscreen_vs, shared_prelude, field_text, field_statics_main_text}},
      {Program::field_ground, {fullscreen_vs, shared_prelude, field_text, field_ground_main_text}},
      {Program::field_artic, {fullscreen_vs, shared_prelude, field_text, field_artic_main_text}},
      {Program::sheet, {shared_prelude, sampling_prelude, sheet_text}},
      {Program::cores, {shared_prelude, cores_text}},
      {Program::strata, {shared_prelude, strata_text}},
      {Program::field_residual, {shared_prelude, sampling_prelude, field_residual_text}},
  };
  for (const Case& c : cases) {
    // For example, residue is "#version 450", a blank line, fullscreen_vs, a blank line,
    // shared_prelude, a blank line, residue_text, then one trailing newline.
    std::string expected = "#version 450\n\n";
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      if (i) expected += "\n\n";
      expected += c.pieces[i];
    }
    expected += "\n";
    EXPECT_EQ(assemble(c.program), expected) << info(c.program).label;
  }
}

TEST(shaders, FormulasKeepTheirNamesAndPlaces) {
  using namespace field::shaders;
  // The field program must define the named functions, checked by finding each signature prefix.
  const std::string field = assemble(Program::field);
  for (const char* name : {"float heightAt(", "float shiftAt(", "float articAt(", "vec2 residueAt(",
                           "vec4 vgpu_fullscreen_vs(", "float sq(", "float quad("})
    EXPECT_NE(field.find(name), std::string::npos) << name;
  for (Program p : {Program::sheet, Program::field_residual}) {
    const std::string text = assemble(p);
    for (const char* name : {"float rowPoint(", "vec4 fieldSample(", "vec3 tintMix(", "LayerGeometry layerGeometry("})
      EXPECT_NE(text.find(name), std::string::npos) << name;
  }
  // The cores program must not contain rowPoint, which the sheet and residual programs define.
  EXPECT_EQ(assemble(Program::cores).find("rowPoint"), std::string::npos);
}

TEST(shaders, PowerFunctionOnlyWhereTheBaseCannotBeNegative) {
  // pow() of a negative base is NaN; squares and fourth powers go through multiplication.
  using namespace field::shaders;
  std::size_t count = 0;
  for (std::string_view piece : {shared_prelude, sampling_prelude, fullscreen_vs, residue_text, field_text,
                                 sheet_text, cores_text, strata_text, field_residual_text}) {
    for (std::size_t at = piece.find("pow("); at != std::string_view::npos; at = piece.find("pow(", at + 1)) {
      ++count;
      // The nine characters at a match must read "pow(max(r", so the base is clamped by max.
      EXPECT_EQ(piece.substr(at, 9), "pow(max(r") << "unguarded power at: " << piece.substr(at, 40);
    }
  }
  // Across the listed pieces there must be exactly one guarded pow.
  EXPECT_EQ(count, 1u);
}

TEST(shaders, CompileErrorsCarryTheCompilersMessage) {
  try {
    // The error text must carry both the source's given name and the identifier the compiler
    // rejected.
    field::shaders::compile_source("#version 450\nvoid main() { undeclaredThing = 1.0; }\n",
                                   Stage::fragment, "broken");
    FAIL() << "expected a compile error";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("broken"), std::string::npos) << what;
    EXPECT_NE(what.find("undeclaredThing"), std::string::npos) << what;
  }
  // compile throws runtime_error for these two program and stage pairs.
  EXPECT_THROW(field::shaders::compile(Program::field_residual, Stage::vertex), std::runtime_error);
  EXPECT_THROW(field::shaders::compile(Program::sheet, Stage::compute), std::runtime_error);
}

// --- the CPU reference's own footing ------------------------------------------------

TEST(shadersReference, HalfPrecisionRoundsToNearestEven) {
  struct Case {
    float in;
    std::uint16_t half;
  };
  // Each case pairs an input float with its expected half bits. This covers signed zeros, the
  // largest finite value, overflow to infinity, subnormals, ties to even, and an inexact 0.1.
  const Case cases[] = {
      {0.0f, 0x0000},       {-0.0f, 0x8000},        {1.0f, 0x3c00},          {-2.0f, 0xc000},
      {65504.0f, 0x7bff},   {65519.0f, 0x7bff},     {65520.0f, 0x7c00},      {1e9f, 0x7c00},
      {5.9604645e-8f, 0x0001}, {2.9802322e-8f, 0x0000} /* tie to even: 0 */, {6.1035156e-5f, 0x0400},
      {1.0f + 1.0f / 2048.0f, 0x3c00} /* tie to even */, {1.0f + 3.0f / 2048.0f, 0x3c02},
      {0.1f, 0x2e66},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ref::float_to_half(c.in), c.half) << c.in;
    // Skips halves whose exponent bits are all set (infinities and NaNs). Every other expected
    // half must survive a half to float to half round trip unchanged.
    if ((c.half & 0x7c00) != 0x7c00) {
      EXPECT_EQ(ref::float_to_half(ref::half_to_float(c.half)), c.half);
    }
  }
  // Only NaN-ness is required of the round trip, not particular bits.
  EXPECT_TRUE(std::isnan(ref::half_to_float(ref::float_to_half(std::nanf("")))));
}

TEST(shadersReference, LinearSamplingHitsTexelCentresAndClampsAtEdges) {
  // Texel (x, y) holds x in its first channel and 10*y in its second. So sampling reveals where
  // the filter lands.
  ref::Texture t(4, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) t.set_texel(x, y, {float(x), float(10 * y), 0, 1});
  const ref::Vec4 centre = t.sample(ref::texel_centre(2, 4), ref::texel_centre(1, 2));
  EXPECT_FLOAT_EQ(centre.x, 2.0f);
  EXPECT_FLOAT_EQ(centre.y, 10.0f);
  // 0.5*4 − 0.5 = 1.5 falls between texels 1 and 2, giving 1.5. 0.5*2 − 0.5 = 0.5 falls between
  // rows 0 and 1, giving 5.
  const ref::Vec4 between = t.sample(0.5f, 0.5f);  // halfway between texels 1 and 2, rows 0 and 1
  EXPECT_FLOAT_EQ(between.x, 1.5f);
  EXPECT_FLOAT_EQ(between.y, 5.0f);
  // The coordinate −0.5 clamps to texel 0 and row 0, giving (0, 0).
  const ref::Vec4 corner = t.sample(0.0f, 0.0f);
  EXPECT_FLOAT_EQ(corner.x, 0.0f);
  EXPECT_FLOAT_EQ(corner.y, 0.0f);
  // 3.5 clamps to texel 3 and 1.5 to row 1, giving (3, 10).
  const ref::Vec4 beyond = t.sample(1.0f, 1.0f);
  EXPECT_FLOAT_EQ(beyond.x, 3.0f);
  EXPECT_FLOAT_EQ(beyond.y, 10.0f);
}

// A parameter block with the far layer's values over the whole world at zoom 1.
std::vector<float> far_block(float width = 1160, float height = 812) {
  // Each vec4 slot v takes floats 4v to 4v+3, and slots not set stay zero. The rect's width is
  // width/s, which is always 1160. For example, width 2320 gives s = 2 and a rect of 1160 by 406.
  const float s = width / 1160.0f;
  std::vector<float> p(ref::params_floats, 0.0f);
  auto set = [&](int v, float a, float b, float c, float d) {
    p[v * 4] = a, p[v * 4 + 1] = b, p[v * 4 + 2] = c, p[v * 4 + 3] = d;
  };
  set(0, 0, 0, width / s, height / s);      // rect
  set(1, width, height, s, 3.5f);           // view (t = 3.5 s)
  set(2, 0, 0, 0, 1.0f / 60.0f);            // counts
  set(3, 22, 11, 0.5f, 0.4f);               // layer
  set(4, 0.75f, -190, 44, 1);               // layer2
  set(5, 110, 42, 1, 0);                    // grid
  set(7, -139.2f, -129.92f, 1299.2f, 941.92f);  // fieldRect
  return p;
}

TEST(shadersReference, EmptyDocumentIsTheBaseMediumWithFullArticulation) {
  const std::vector<float> params = far_block();
  ref::Records r;
  r.params = params.data();
  const ref::Texture residue(256, 256);
  float low = 0, high = 0;
  for (int i = 0; i < 400; ++i) {
    // A 20 by 20 grid, with x from −100 to 1173 in steps of 67 and y from −50 to 843 in steps of
    // 47. It spans past the world on every side.
    const ref::Vec2 w{-100.0f + 67.0f * (i % 20), -50.0f + 47.0f * (i / 20)};
    const float h = ref::heightAt(r, residue, w, 3.5f);
    low = std::min(low, h), high = std::max(high, h);
    EXPECT_LE(std::fabs(h), 5.9f + 1e-4f);
    EXPECT_EQ(ref::shiftAt(r, residue, w, 3.5f), 0.0f);
    EXPECT_EQ(ref::articAt(r, w), 1.0f);
  }
  EXPECT_LT(low, -3.0f);  // the medium really undulates
  EXPECT_GT(high, 3.0f);
}

TEST(shadersReference, ResidueGrowsUnderActivityCapsAtFourAndDecays) {
  std::vector<float> params = far_block();
  // Makes the field rect the 1160 by 812 world, so the 16 by 16 residue texture covers it exactly.
  params[7 * 4 + 0] = 0, params[7 * 4 + 1] = 0, params[7 * 4 + 2] = 1160, params[7 * 4 + 3] = 812;
  params[2 * 4 + 1] = 1;     // one disturbance
  params[2 * 4 + 3] = 1000;  // a huge dt drives it to the cap
  std::vector<float> dist(12, 0.0f);
  // The disturbance record is 12 floats. Its centre (580, 406) is the middle of the rect.
  dist[0] = 580, dist[1] = 406, dist[2] = 60, dist[3] = 40;  // x, y, radius, amplitude
  dist[7] = 1;                                               // energy
  ref::Records r;
  r.params = params.data();
  r.disturbances = dist.data();
  r.disturbance_count = 1;
  ref::Texture residue(16, 16);
  residue = ref::residueStep(r, residue);
  const ref::Vec2 at_centre = ref::residueAt(residue, {580, 406});
  EXPECT_FLOAT_EQ(at_centre.x, 4.0f);
  // (20, 20) lies √(560² + 386²) ≈ 680 from the centre, far beyond 2.4 × 60 = 144.
  EXPECT_FLOAT_EQ(ref::residueAt(residue, {20, 20}).x, 0.0f);  // beyond 2.4 radii
  params[2 * 4 + 1] = 0;
  params[2 * 4 + 3] = 1;  // one second with nothing active: 5 % decay
  residue = ref::residueStep(r, residue);
  // 4 × (1 − 0.05) = 3.8 after one second.
  EXPECT_NEAR(ref::residueAt(residue, {580, 406}).x, 3.8f, 0.002f);
}

}  // namespace
