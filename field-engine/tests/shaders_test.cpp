// The FIELD's programs: they assemble and compile for every stage, and the SPIR-V
// they produce uses exactly the descriptor bindings the program table promises
// (FieldGpu builds its descriptor set layouts from that table).
#include "field_reference.hpp"
#include "shaders.hpp"
#include "vulkan_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

namespace {

using field::shaders::Binding;
using field::shaders::BindingKind;
using field::shaders::Program;
using field::shaders::ProgramInfo;
using field::shaders::Stage;
namespace ref = field::reference;

// --- a small SPIR-V reader: entry points and the descriptor bindings in use ---------

struct SpirvBinding {
  std::uint32_t set = 0;
  std::uint32_t binding = 0;
  BindingKind kind = BindingKind::storage_buffer;
};

struct SpirvSummary {
  std::uint32_t version = 0;
  std::vector<std::pair<std::uint32_t, std::string>> entry_points;  // execution model, name
  std::map<std::uint32_t, SpirvBinding> bindings;                    // by binding number
  std::vector<std::string> problems;
};

SpirvSummary read_spirv(const std::vector<std::uint32_t>& words) {
  enum : std::uint32_t {
    OpEntryPoint = 15, OpTypeImage = 25, OpTypeSampler = 26, OpTypeStruct = 30,
    OpTypePointer = 32, OpVariable = 59, OpDecorate = 71, OpMemberDecorate = 72,
  };
  enum : std::uint32_t { DecBlock = 2, DecBufferBlock = 3, DecNonWritable = 24, DecBinding = 33, DecSet = 34 };
  enum : std::uint32_t { ScUniformConstant = 0, ScUniform = 2, ScStorageBuffer = 12 };

  SpirvSummary out;
  if (words.size() < 5 || words[0] != 0x07230203u) {
    out.problems.push_back("not SPIR-V");
    return out;
  }
  out.version = words[1];
  std::map<std::uint32_t, std::uint32_t> binding_of, set_of, opcode_of_type;
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> pointer;  // id -> class, type
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> variable;  // id -> type, class
  std::set<std::uint32_t> buffer_block, writable_member_free;
  std::map<std::uint32_t, bool> any_writable_member;
  for (std::size_t i = 5; i < words.size();) {
    const std::uint32_t count = words[i] >> 16, op = words[i] & 0xffffu;
    if (count == 0 || i + count > words.size()) {
      out.problems.push_back("truncated instruction");
      break;
    }
    const std::uint32_t* w = &words[i];
    switch (op) {
      case OpEntryPoint:
        out.entry_points.emplace_back(w[1], std::string(reinterpret_cast<const char*>(&w[3])));
        break;
      case OpTypeImage:
      case OpTypeSampler:
      case OpTypeStruct: opcode_of_type[w[1]] = op; break;
      case OpTypePointer: pointer[w[1]] = {w[2], w[3]}; break;
      case OpVariable: variable[w[2]] = {w[1], w[3]}; break;
      case OpDecorate:
        if (w[2] == DecBinding) binding_of[w[1]] = w[3];
        if (w[2] == DecSet) set_of[w[1]] = w[3];
        if (w[2] == DecBufferBlock) buffer_block.insert(w[1]);
        if (w[2] == DecBlock) any_writable_member.try_emplace(w[1], false);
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
    b.set = set_of.count(id) ? set_of[id] : 0;
    if (!variable.count(id) || !pointer.count(variable[id].first)) {
      out.problems.push_back("binding " + std::to_string(number) + " is not a variable");
      continue;
    }
    const auto [storage_class, pointee] = pointer[variable[id].first];
    const std::uint32_t type_op = opcode_of_type.count(pointee) ? opcode_of_type[pointee] : 0;
    if (storage_class == ScUniformConstant && type_op == OpTypeImage) {
      b.kind = BindingKind::sampled_texture;
    } else if (storage_class == ScUniformConstant && type_op == OpTypeSampler) {
      b.kind = BindingKind::sampler;
    } else if (type_op == OpTypeStruct &&
               ((storage_class == ScUniform && buffer_block.count(pointee)) ||
                storage_class == ScStorageBuffer)) {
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
  }
  return "?";
}

// --- every program, every stage ---------------------------------------------------

class shadersProgram : public ::testing::TestWithParam<ProgramInfo> {};

TEST_P(shadersProgram, CompilesEveryStageWithExactlyTheTablesBindings) {
  const ProgramInfo& program = GetParam();
  std::map<std::uint32_t, BindingKind> used;
  for (Stage stage : program.stages()) {
    SCOPED_TRACE(std::string(field::shaders::stage_macro(stage)));
    std::vector<std::uint32_t> words;
    ASSERT_NO_THROW(words = field::shaders::compile(program.program, stage));
    const SpirvSummary spirv = read_spirv(words);
    EXPECT_TRUE(spirv.problems.empty()) << (spirv.problems.empty() ? "" : spirv.problems.front());
    EXPECT_EQ(spirv.version, 0x00010000u) << "SPIR-V 1.0";
    ASSERT_EQ(spirv.entry_points.size(), 1u);
    EXPECT_EQ(spirv.entry_points[0].first, execution_model(stage));
    EXPECT_EQ(spirv.entry_points[0].second, "main");
    for (const auto& [number, b] : spirv.bindings) {
      EXPECT_EQ(b.set, 0u) << "binding " << number;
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
  ASSERT_EQ(used.size(), listed.size());
  for (const auto& [number, kind] : listed) {
    ASSERT_TRUE(used.count(number)) << "binding " << number << " (" << kind_name(kind) << ") unused";
    EXPECT_EQ(used[number], kind) << "binding " << number << ": shader has " << kind_name(used[number])
                                  << ", table says " << kind_name(kind);
  }
}

TEST_P(shadersProgram, AssembledTextStartsWithTheVersionAndNamesItsEntryFunctions) {
  const ProgramInfo& program = GetParam();
  const std::string text = field::shaders::assemble(program.program);
  EXPECT_EQ(text.rfind("#version 450\n", 0), 0u);
  for (Stage stage : program.stages()) {
    const std::string_view entry = field::shaders::entry_function(program.program, stage);
    ASSERT_FALSE(entry.empty());
    EXPECT_NE(text.find(std::string(entry) + "("), std::string::npos) << entry;
    EXPECT_NE(text.find("#ifdef " + std::string(field::shaders::stage_macro(stage))), std::string::npos);
  }
}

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
  const std::vector<Case> cases = {
      {Program::residue, {fullscreen_vs, shared_prelude, residue_text}},
      {Program::field, {fullscreen_vs, shared_prelude, field_text}},
      {Program::sheet, {shared_prelude, sampling_prelude, sheet_text}},
      {Program::cores, {shared_prelude, cores_text}},
      {Program::strata, {shared_prelude, strata_text}},
      {Program::field_residual, {shared_prelude, sampling_prelude, field_residual_text}},
  };
  for (const Case& c : cases) {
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
  const std::string field = assemble(Program::field);
  for (const char* name : {"float heightAt(", "float shiftAt(", "float articAt(", "vec2 residueAt(",
                           "vec4 vgpu_fullscreen_vs(", "float sq(", "float quad("})
    EXPECT_NE(field.find(name), std::string::npos) << name;
  for (Program p : {Program::sheet, Program::field_residual}) {
    const std::string text = assemble(p);
    for (const char* name : {"float rowPoint(", "vec4 fieldSample(", "vec3 tintMix(", "LayerGeometry layerGeometry("})
      EXPECT_NE(text.find(name), std::string::npos) << name;
  }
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
      EXPECT_EQ(piece.substr(at, 9), "pow(max(r") << "unguarded power at: " << piece.substr(at, 40);
    }
  }
  EXPECT_EQ(count, 1u);
}

TEST(shaders, CompileErrorsCarryTheCompilersMessage) {
  try {
    field::shaders::compile_source("#version 450\nvoid main() { undeclaredThing = 1.0; }\n",
                                   Stage::fragment, "broken");
    FAIL() << "expected a compile error";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("broken"), std::string::npos) << what;
    EXPECT_NE(what.find("undeclaredThing"), std::string::npos) << what;
  }
  EXPECT_THROW(field::shaders::compile(Program::field_residual, Stage::vertex), std::runtime_error);
  EXPECT_THROW(field::shaders::compile(Program::sheet, Stage::compute), std::runtime_error);
}

// --- the CPU reference's own footing ------------------------------------------------

TEST(shadersReference, HalfPrecisionRoundsToNearestEven) {
  struct Case {
    float in;
    std::uint16_t half;
  };
  const Case cases[] = {
      {0.0f, 0x0000},       {-0.0f, 0x8000},        {1.0f, 0x3c00},          {-2.0f, 0xc000},
      {65504.0f, 0x7bff},   {65519.0f, 0x7bff},     {65520.0f, 0x7c00},      {1e9f, 0x7c00},
      {5.9604645e-8f, 0x0001}, {2.9802322e-8f, 0x0000} /* tie to even: 0 */, {6.1035156e-5f, 0x0400},
      {1.0f + 1.0f / 2048.0f, 0x3c00} /* tie to even */, {1.0f + 3.0f / 2048.0f, 0x3c02},
      {0.1f, 0x2e66},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ref::float_to_half(c.in), c.half) << c.in;
    if ((c.half & 0x7c00) != 0x7c00) {
      EXPECT_EQ(ref::float_to_half(ref::half_to_float(c.half)), c.half);
    }
  }
  EXPECT_TRUE(std::isnan(ref::half_to_float(ref::float_to_half(std::nanf("")))));
}

TEST(shadersReference, LinearSamplingHitsTexelCentresAndClampsAtEdges) {
  ref::Texture t(4, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) t.set_texel(x, y, {float(x), float(10 * y), 0, 1});
  const ref::Vec4 centre = t.sample(ref::texel_centre(2, 4), ref::texel_centre(1, 2));
  EXPECT_FLOAT_EQ(centre.x, 2.0f);
  EXPECT_FLOAT_EQ(centre.y, 10.0f);
  const ref::Vec4 between = t.sample(0.5f, 0.5f);  // halfway between texels 1 and 2, rows 0 and 1
  EXPECT_FLOAT_EQ(between.x, 1.5f);
  EXPECT_FLOAT_EQ(between.y, 5.0f);
  const ref::Vec4 corner = t.sample(0.0f, 0.0f);
  EXPECT_FLOAT_EQ(corner.x, 0.0f);
  EXPECT_FLOAT_EQ(corner.y, 0.0f);
  const ref::Vec4 beyond = t.sample(1.0f, 1.0f);
  EXPECT_FLOAT_EQ(beyond.x, 3.0f);
  EXPECT_FLOAT_EQ(beyond.y, 10.0f);
}

// A parameter block with the far layer's values over the whole world at zoom 1.
std::vector<float> far_block(float width = 1160, float height = 812) {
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
  params[7 * 4 + 0] = 0, params[7 * 4 + 1] = 0, params[7 * 4 + 2] = 1160, params[7 * 4 + 3] = 812;
  params[2 * 4 + 1] = 1;     // one disturbance
  params[2 * 4 + 3] = 1000;  // a huge dt drives it to the cap
  std::vector<float> dist(12, 0.0f);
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
  EXPECT_FLOAT_EQ(ref::residueAt(residue, {20, 20}).x, 0.0f);  // beyond 2.4 radii
  params[2 * 4 + 1] = 0;
  params[2 * 4 + 3] = 1;  // one second with nothing active: 5 % decay
  residue = ref::residueStep(r, residue);
  EXPECT_NEAR(ref::residueAt(residue, {580, 406}).x, 3.8f, 0.002f);
}

// --- the programs on a real device against the CPU reference ----------------------
// Runs the residue, field and residual programs as written (lavapipe on machines
// without a GPU) and compares every output texel or point with field_reference.

class ShaderGpu {
 public:
  static ShaderGpu* get() {
    static std::unique_ptr<ShaderGpu> gpu = [] {
      std::string error;
      auto ctx = field::VulkanContext::create(error);
      return ctx ? std::unique_ptr<ShaderGpu>(new ShaderGpu(std::move(ctx))) : nullptr;
    }();
    return gpu.get();
  }
  ~ShaderGpu() {
    vkDeviceWaitIdle(dev_);
    vkDestroySampler(dev_, sampler_, nullptr);
    vkDestroyCommandPool(dev_, pool_, nullptr);
  }

  struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    VkDeviceSize size = 0;
  };
  struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    std::uint32_t width = 0, height = 0;
  };
  // Everything one program invocation binds, by binding number.
  struct Bindings {
    std::map<std::uint32_t, const Buffer*> buffers;
    std::map<std::uint32_t, const Image*> textures;
  };

  Buffer buffer(VkDeviceSize size, const void* data = nullptr) {
    Buffer b;
    b.size = std::max<VkDeviceSize>(size, 16);
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = b.size;
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
               VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    field::check(vkCreateBuffer(dev_, &bi, nullptr, &b.buffer), "test buffer");
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(dev_, b.buffer, &req);
    b.memory = allocate(req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    vkBindBufferMemory(dev_, b.buffer, b.memory, 0);
    vkMapMemory(dev_, b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped);
    std::memset(b.mapped, 0, b.size);
    if (data) std::memcpy(b.mapped, data, size);
    return b;
  }
  void destroy(Buffer& b) {
    vkDestroyBuffer(dev_, b.buffer, nullptr);
    vkFreeMemory(dev_, b.memory, nullptr);
    b = {};
  }

  // A 16-bit float RGBA texture, as the engine's residue and field textures are.
  Image image(std::uint32_t width, std::uint32_t height) {
    Image im;
    im.width = width, im.height = height;
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R16G16B16A16_SFLOAT;
    ii.extent = {width, height, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
               VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    field::check(vkCreateImage(dev_, &ii, nullptr, &im.image), "test image");
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(dev_, im.image, &req);
    im.memory = allocate(req, 0);
    vkBindImageMemory(dev_, im.image, im.memory, 0);
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = im.image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = ii.format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    field::check(vkCreateImageView(dev_, &vi, nullptr, &im.view), "test image view");
    return im;
  }
  void destroy(Image& im) {
    vkDestroyImageView(dev_, im.view, nullptr);
    vkDestroyImage(dev_, im.image, nullptr);
    vkFreeMemory(dev_, im.memory, nullptr);
    im = {};
  }

  // Fills the texture and leaves it ready for sampling.
  void upload(const Image& im, const std::vector<std::uint16_t>& halves) {
    Buffer staging = buffer(halves.size() * 2, halves.data());
    submit([&](VkCommandBuffer cb) {
      barrier(cb, im, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
              VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
      VkBufferImageCopy region{};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = {im.width, im.height, 1};
      vkCmdCopyBufferToImage(cb, staging.buffer, im.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
      barrier(cb, im, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
              VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
              VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
    });
    destroy(staging);
  }

  // Draws the program's full-screen triangle into `target` (a negative-height
  // viewport, as the engine's passes use) and returns its texels as halves.
  std::vector<std::uint16_t> render_fullscreen(Program program, const Bindings& bindings, const Image& target) {
    Setup s = setup(program, bindings);
    VkAttachmentDescription attachment{};
    attachment.format = VK_FORMAT_R16G16B16A16_SFLOAT;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;  // a sentinel shows any texel left unwritten
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    attachment.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &ref;
    VkSubpassDependency after{};
    after.srcSubpass = 0;
    after.dstSubpass = VK_SUBPASS_EXTERNAL;
    after.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    after.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    after.dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT;
    after.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    VkRenderPassCreateInfo rpi{};
    rpi.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    rpi.attachmentCount = 1;
    rpi.pAttachments = &attachment;
    rpi.subpassCount = 1;
    rpi.pSubpasses = &subpass;
    rpi.dependencyCount = 1;
    rpi.pDependencies = &after;
    VkRenderPass pass;
    field::check(vkCreateRenderPass(dev_, &rpi, nullptr, &pass), "test render pass");
    VkFramebufferCreateInfo fbi{};
    fbi.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    fbi.renderPass = pass;
    fbi.attachmentCount = 1;
    fbi.pAttachments = &target.view;
    fbi.width = target.width;
    fbi.height = target.height;
    fbi.layers = 1;
    VkFramebuffer framebuffer;
    field::check(vkCreateFramebuffer(dev_, &fbi, nullptr, &framebuffer), "test framebuffer");

    std::vector<VkShaderModule> modules;
    std::vector<VkPipelineShaderStageCreateInfo> stages;
    for (Stage stage : info(program).stages()) {
      modules.push_back(module(field::shaders::compile(program, stage)));
      VkPipelineShaderStageCreateInfo si{};
      si.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
      si.stage = stage == Stage::vertex ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
      si.module = modules.back();
      si.pName = "main";
      stages.push_back(si);
    }
    VkPipelineVertexInputStateCreateInfo vertex_input{};
    vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkViewport viewport{0, float(target.height), float(target.width), -float(target.height), 0, 1};
    VkRect2D scissor{{0, 0}, {target.width, target.height}};
    VkPipelineViewportStateCreateInfo viewport_state{};
    viewport_state.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    viewport_state.viewportCount = 1;
    viewport_state.pViewports = &viewport;
    viewport_state.scissorCount = 1;
    viewport_state.pScissors = &scissor;
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.lineWidth = 1;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend_attachment{};
    blend_attachment.colorWriteMask = 0xf;
    VkPipelineColorBlendStateCreateInfo blend{};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blend.attachmentCount = 1;
    blend.pAttachments = &blend_attachment;
    VkGraphicsPipelineCreateInfo gpi{};
    gpi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    gpi.stageCount = static_cast<std::uint32_t>(stages.size());
    gpi.pStages = stages.data();
    gpi.pVertexInputState = &vertex_input;
    gpi.pInputAssemblyState = &assembly;
    gpi.pViewportState = &viewport_state;
    gpi.pRasterizationState = &raster;
    gpi.pMultisampleState = &multisample;
    gpi.pColorBlendState = &blend;
    gpi.layout = s.pipeline_layout;
    gpi.renderPass = pass;
    VkPipeline pipeline;
    field::check(vkCreateGraphicsPipelines(dev_, VK_NULL_HANDLE, 1, &gpi, nullptr, &pipeline), "test pipeline");

    const VkDeviceSize bytes = VkDeviceSize(target.width) * target.height * 8;
    Buffer readback = buffer(bytes);
    submit([&](VkCommandBuffer cb) {
      VkClearValue clear{};
      clear.color.float32[0] = clear.color.float32[1] = clear.color.float32[2] = clear.color.float32[3] = -1234.0f;
      VkRenderPassBeginInfo rbi{};
      rbi.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
      rbi.renderPass = pass;
      rbi.framebuffer = framebuffer;
      rbi.renderArea = scissor;
      rbi.clearValueCount = 1;
      rbi.pClearValues = &clear;
      vkCmdBeginRenderPass(cb, &rbi, VK_SUBPASS_CONTENTS_INLINE);
      vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
      vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s.pipeline_layout, 0, 1, &s.set, 0, nullptr);
      vkCmdDraw(cb, 3, 1, 0, 0);
      vkCmdEndRenderPass(cb);
      VkBufferImageCopy region{};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = {target.width, target.height, 1};
      vkCmdCopyImageToBuffer(cb, target.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &region);
      host_read_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    });
    std::vector<std::uint16_t> out(bytes / 2);
    std::memcpy(out.data(), readback.mapped, bytes);
    destroy(readback);
    vkDestroyPipeline(dev_, pipeline, nullptr);
    for (VkShaderModule m : modules) vkDestroyShaderModule(dev_, m, nullptr);
    vkDestroyFramebuffer(dev_, framebuffer, nullptr);
    vkDestroyRenderPass(dev_, pass, nullptr);
    teardown(s);
    return out;
  }

  // Runs the compute program with the given workgroup counts.
  void dispatch(Program program, const Bindings& bindings, std::uint32_t groups_x, std::uint32_t groups_y) {
    Setup s = setup(program, bindings);
    VkShaderModule m = module(field::shaders::compile(program, Stage::compute));
    VkComputePipelineCreateInfo cpi{};
    cpi.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    cpi.stage = {};
    cpi.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    cpi.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    cpi.stage.module = m;
    cpi.stage.pName = "main";
    cpi.layout = s.pipeline_layout;
    VkPipeline pipeline;
    field::check(vkCreateComputePipelines(dev_, VK_NULL_HANDLE, 1, &cpi, nullptr, &pipeline), "test compute");
    submit([&](VkCommandBuffer cb) {
      vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
      vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, s.pipeline_layout, 0, 1, &s.set, 0, nullptr);
      vkCmdDispatch(cb, groups_x, groups_y, 1);
      host_read_barrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT);
    });
    vkDestroyPipeline(dev_, pipeline, nullptr);
    vkDestroyShaderModule(dev_, m, nullptr);
    teardown(s);
  }

 private:
  explicit ShaderGpu(std::unique_ptr<field::VulkanContext> ctx) : ctx_(std::move(ctx)), dev_(ctx_->device()) {
    VkCommandPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pi.queueFamilyIndex = ctx_->queue_family();
    field::check(vkCreateCommandPool(dev_, &pi, nullptr, &pool_), "test command pool");
    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = si.minFilter = VK_FILTER_LINEAR;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    field::check(vkCreateSampler(dev_, &si, nullptr, &sampler_), "test sampler");
  }

  struct Setup {
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
  };

  // The descriptor set, built from the program table exactly as FieldGpu is meant to.
  Setup setup(Program program, const Bindings& bindings) {
    const ProgramInfo& pi = info(program);
    VkShaderStageFlags stages = 0;
    for (Stage st : pi.stages())
      stages |= st == Stage::vertex ? VK_SHADER_STAGE_VERTEX_BIT
              : st == Stage::fragment ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_COMPUTE_BIT;
    auto type_of = [](BindingKind k) {
      switch (k) {
        case BindingKind::sampled_texture: return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        case BindingKind::sampler: return VK_DESCRIPTOR_TYPE_SAMPLER;
        default: return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      }
    };
    std::vector<VkDescriptorSetLayoutBinding> layout_bindings;
    std::vector<VkDescriptorPoolSize> sizes;
    for (const Binding& b : pi.bindings()) {
      layout_bindings.push_back({b.number, type_of(b.kind), 1, stages, nullptr});
      sizes.push_back({type_of(b.kind), 1});
    }
    Setup s;
    VkDescriptorSetLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = static_cast<std::uint32_t>(layout_bindings.size());
    li.pBindings = layout_bindings.data();
    field::check(vkCreateDescriptorSetLayout(dev_, &li, nullptr, &s.set_layout), "test set layout");
    VkPipelineLayoutCreateInfo pli{};
    pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &s.set_layout;
    field::check(vkCreatePipelineLayout(dev_, &pli, nullptr, &s.pipeline_layout), "test pipeline layout");
    VkDescriptorPoolCreateInfo dpi{};
    dpi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    dpi.maxSets = 1;
    dpi.poolSizeCount = static_cast<std::uint32_t>(sizes.size());
    dpi.pPoolSizes = sizes.data();
    field::check(vkCreateDescriptorPool(dev_, &dpi, nullptr, &s.pool), "test descriptor pool");
    VkDescriptorSetAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = s.pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &s.set_layout;
    field::check(vkAllocateDescriptorSets(dev_, &ai, &s.set), "test descriptor set");

    std::vector<VkDescriptorBufferInfo> buffer_infos;
    std::vector<VkDescriptorImageInfo> image_infos;
    buffer_infos.reserve(8);
    image_infos.reserve(8);
    std::vector<VkWriteDescriptorSet> writes;
    for (const Binding& b : pi.bindings()) {
      VkWriteDescriptorSet w{};
      w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      w.dstSet = s.set;
      w.dstBinding = b.number;
      w.descriptorCount = 1;
      w.descriptorType = type_of(b.kind);
      if (b.kind == BindingKind::sampler) {
        image_infos.push_back({sampler_, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED});
        w.pImageInfo = &image_infos.back();
      } else if (b.kind == BindingKind::sampled_texture) {
        const Image* im = bindings.textures.at(b.number);
        image_infos.push_back({VK_NULL_HANDLE, im->view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
        w.pImageInfo = &image_infos.back();
      } else {
        const Buffer* buf = bindings.buffers.at(b.number);
        buffer_infos.push_back({buf->buffer, 0, buf->size});
        w.pBufferInfo = &buffer_infos.back();
      }
      writes.push_back(w);
    }
    vkUpdateDescriptorSets(dev_, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
    return s;
  }
  void teardown(Setup& s) {
    vkDestroyDescriptorPool(dev_, s.pool, nullptr);
    vkDestroyPipelineLayout(dev_, s.pipeline_layout, nullptr);
    vkDestroyDescriptorSetLayout(dev_, s.set_layout, nullptr);
  }

  VkShaderModule module(const std::vector<std::uint32_t>& words) {
    VkShaderModuleCreateInfo mi{};
    mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    mi.codeSize = words.size() * 4;
    mi.pCode = words.data();
    VkShaderModule m;
    field::check(vkCreateShaderModule(dev_, &mi, nullptr, &m), "test shader module");
    return m;
  }

  VkDeviceMemory allocate(const VkMemoryRequirements& req, VkMemoryPropertyFlags flags) {
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = ctx_->memory_type(req.memoryTypeBits, flags);
    VkDeviceMemory memory;
    field::check(vkAllocateMemory(dev_, &ai, nullptr, &memory), "test memory");
    return memory;
  }

  static void barrier(VkCommandBuffer cb, const Image& im, VkImageLayout from, VkImageLayout to,
                      VkAccessFlags src_access, VkAccessFlags dst_access, VkPipelineStageFlags src_stage,
                      VkPipelineStageFlags dst_stage) {
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcAccessMask = src_access;
    b.dstAccessMask = dst_access;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = im.image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
  }
  static void host_read_barrier(VkCommandBuffer cb, VkPipelineStageFlags stage, VkAccessFlags access) {
    VkMemoryBarrier mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    mb.srcAccessMask = access;
    mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cb, stage, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0, nullptr, 0, nullptr);
  }

  void submit(const std::function<void(VkCommandBuffer)>& record) {
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = pool_;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cb;
    field::check(vkAllocateCommandBuffers(dev_, &ai, &cb), "test command buffer");
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    record(cb);
    vkEndCommandBuffer(cb);
    VkFenceCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence;
    field::check(vkCreateFence(dev_, &fi, nullptr, &fence), "test fence");
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    field::check(ctx_->submit(1, &si, fence), "test submit");
    field::check(vkWaitForFences(dev_, 1, &fence, VK_TRUE, UINT64_MAX), "test wait");
    vkDestroyFence(dev_, fence, nullptr);
    vkFreeCommandBuffers(dev_, pool_, 1, &cb);
  }

  std::unique_ptr<field::VulkanContext> ctx_;
  VkDevice dev_;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkSampler sampler_ = VK_NULL_HANDLE;
};

// A small document as packed records: three masses (two of them closer than one
// unit), a coupling across the view and one between the close pair, disturbances
// near and far and one too faint to count, overlapping sibling plinths, a parent
// with its nested child, and an empty plinth.
struct Document {
  std::vector<float> masses, disturbances, couplings, plinths;
  float mass_count = 0, disturbance_count = 0, coupling_count = 0, plinth_count = 0;

  static void push(std::vector<float>& v, std::initializer_list<float> values) { v.insert(v.end(), values); }

  void mass(float x, float y, float ex, float ey, float seed, float r, float g, float b) {
    const float tau = 6.2831853f;
    push(masses, {x, y, ex, ey, 72 * ex / 300, 27 * ex / 300, 30 * ex / 300, 0.34f + 0.12f * seed,
                  seed * tau, r, g, b});
    ++mass_count;
  }
  void disturbance(float x, float y, float extent, float energy, float rate, float phase, float status,
                   float artic, float shoulder) {
    const float radius = 30 + 44 * extent;
    push(disturbances, {x, y, radius, energy * radius * (0.62f + 0.22f * extent), 0.9f + 1.15f * rate, phase,
                        status, energy, artic, shoulder, 0, 0});
    ++disturbance_count;
  }
  void coupling(float from, float to, float energy) {
    push(couplings, {from, to, energy, 0});
    ++coupling_count;
  }
  void plinth(float x, float y, float ex, float ey, float presence, float artic, float parent1, float empty,
              float shoulder) {
    push(plinths, {x, y, ex, ey, presence, artic, parent1, empty, shoulder, parent1 > 0 ? 1.0f : 0.0f, 0, 0});
    ++plinth_count;
  }

  static Document busy() {
    Document d;
    d.mass(360, 330, 150, 110, 0.3f, 214, 176, 116);
    d.mass(820, 440, 120, 100, 0.8f, 150, 190, 175);
    d.mass(820.5f, 440.3f, 90, 80, 0.1f, 168, 186, 150);
    d.coupling(0, 1, 0.8f);
    d.coupling(1, 2, 1.0f);  // closer than one unit: ignored
    d.disturbance(420, 300, 0.5f, 0.9f, 0.4f, 1.1f, 0, 0.35f, 0.4f);
    d.disturbance(790, 470, 0.8f, 0.7f, 0.2f, 2.5f, 2, 1.0f, 0.0f);
    d.disturbance(600, 600, 0.2f, 0.0004f, 0.1f, 0.2f, 1, 0.5f, 0.0f);  // amplitude below 0.01
    d.disturbance(3000, 3000, 1.0f, 1.0f, 0.5f, 0.0f, 0, 0.2f, 0.0f);   // far from everything
    d.plinth(350, 340, 90, 60, 0.9f, 0.6f, 0, 0, 0.4f);
    d.plinth(430, 350, 80, 50, 0.8f, 0.9f, 0, 0, 0.0f);   // overlapping sibling: the keel
    d.plinth(360, 335, 40, 30, 0.7f, 0.3f, 1, 0, 0.2f);   // nested in the first
    d.plinth(840, 420, 70, 50, 0.6f, 0.8f, 0, 1, 0.0f);   // empty: a rim only
    return d;
  }

  // A parameter block: view W × H at zoom, camera (cx, cy), clock t, frame dt,
  // layer row 0 far / 1 middle / 2 near, and its field rectangle.
  std::vector<float> block(float W, float H, float zoom, float cx, float cy, float t, float dt, int layer,
                           bool residue_rect) const {
    const float s = W / 1160.0f * zoom;
    const float x0 = cx - W / s / 2, y0 = cy - H / s / 2, x1 = cx + W / s / 2, y1 = cy + H / s / 2;
    struct Row {
      float fr, fg, fb, fa, spacing, step, amp, alpha, width, dz, parallax, reach;
    };
    const Row rows[3] = {{5, 6, 8, 0.9f, 22, 11, 0.5f, 0.4f, 0.75f, -190, 44, 3},
                         {5, 6, 8, 0.94f, 14, 9, 0.74f, 0.72f, 0.9f, -92, 18, 2},
                         {4, 5, 7, 0.965f, 9, 7.5f, 1.0f, 1.0f, 1.0f, 0, 0, 2}};
    const Row& r = rows[layer];
    const float rowsW = r.spacing / s, stepW = r.step / s;
    const float grid_rows = std::clamp(std::ceil((90 / s + std::min(y1, 832.0f) - (y0 - 0.6f * rowsW)) / rowsW), 2.0f, 512.0f);
    const float grid_cols = std::clamp(std::ceil(((x1 - x0) + 4 * stepW) / stepW), 2.0f, 1024.0f);
    const float w = x1 - x0, h = y1 - y0;
    std::vector<float> p = {x0, y0, x1, y1,
                            W, H, s, t,
                            mass_count, disturbance_count, coupling_count, dt,
                            r.spacing, r.step, r.amp, r.alpha,
                            r.width, r.dz, r.parallax, 1,
                            grid_cols, grid_rows, std::max(mass_count, 1.0f), plinth_count,
                            r.fr * r.fa / 255, r.fg * r.fa / 255, r.fb * r.fa / 255, r.fa,
                            x0 - 0.12f * w, y0 - 0.16f * h, x1 + 0.12f * w, y1 + 0.16f * h,
                            residue_rect ? 0.0f : r.reach, 0, 0, 0};
    if (residue_rect) p[28] = 0, p[29] = 0, p[30] = 1160, p[31] = 812;
    return p;
  }

  ref::Records records(const std::vector<float>& params) const {
    ref::Records r;
    r.params = params.data();
    r.masses = masses.data(), r.mass_count = masses.size() / ref::mass_floats;
    r.disturbances = disturbances.data(), r.disturbance_count = disturbances.size() / ref::disturbance_floats;
    r.couplings = couplings.data(), r.coupling_count = couplings.size() / ref::coupling_floats;
    r.plinths = plinths.data(), r.plinth_count = plinths.size() / ref::plinth_floats;
    return r;
  }
};

// A smooth, non-trivial residue (both channels within 0…4) as halves.
std::vector<std::uint16_t> residue_pattern(int size) {
  std::vector<std::uint16_t> out(std::size_t(size) * size * 4);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const float a = std::sin(x * 0.07f) * std::cos(y * 0.05f), b = std::cos(x * 0.03f + y * 0.04f);
      std::uint16_t* p = &out[(std::size_t(y) * size + x) * 4];
      p[0] = ref::float_to_half(3.9f * a * a);
      p[1] = ref::float_to_half(2.0f + 1.9f * b);
      p[2] = ref::float_to_half(0), p[3] = ref::float_to_half(1);
    }
  return out;
}

std::vector<std::uint16_t> to_halves(const ref::Texture& t) {
  std::vector<std::uint16_t> out;
  for (int y = 0; y < t.height(); ++y)
    for (int x = 0; x < t.width(); ++x) {
      const ref::Vec4 v = t.texel(x, y);
      for (float c : {v.x, v.y, v.z, v.w}) out.push_back(ref::float_to_half(c));
    }
  return out;
}

// Within the 16-bit texture's precision (relative 2^-11, rounding both ways) plus
// a little for the two sides' transcendental functions and filtering.
::testing::AssertionResult near_half(float gpu, float cpu, float abs_slack) {
  const float tolerance = abs_slack + std::fabs(cpu) * 1.5e-3f;
  if (std::isfinite(gpu) && std::fabs(gpu - cpu) <= tolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "gpu " << gpu << " vs reference " << cpu << " (tolerance " << tolerance
                                       << ")";
}

class shadersOnGpu : public ::testing::Test {
 protected:
  void SetUp() override {
    gpu = ShaderGpu::get();
    if (!gpu) GTEST_SKIP() << "no Vulkan device";
  }
  ShaderGpu* gpu = nullptr;
};

TEST_F(shadersOnGpu, ResidueStepsMatchTheReference) {
  const Document doc = Document::busy();
  ShaderGpu::Buffer masses = gpu->buffer(384, doc.masses.data());
  ShaderGpu::Buffer dists = gpu->buffer(3072, doc.disturbances.data());
  ShaderGpu::Buffer coups = gpu->buffer(128, doc.couplings.data());
  ShaderGpu::Image a = gpu->image(256, 256), b = gpu->image(256, 256);
  std::vector<std::uint16_t> halves = residue_pattern(256);
  ref::Texture expected = ref::Texture::from_half(halves.data(), 256, 256);
  // Large steps so deposits, the cap at 4 and the decay all show in a few frames.
  for (float dt : {2.0f, 0.5f, 30.0f}) {
    SCOPED_TRACE("dt " + std::to_string(dt));
    const std::vector<float> params = doc.block(1160, 812, 1, 580, 406, 1.5f, dt, 0, true);
    ShaderGpu::Buffer P = gpu->buffer(144, params.data());
    gpu->upload(a, halves);
    halves = gpu->render_fullscreen(Program::residue, {{{0, &P}, {1, &masses}, {2, &dists}, {3, &coups}}, {{4, &a}}}, b);
    expected = ref::residueStep(doc.records(params), expected);
    int bad = 0;
    for (int y = 0; y < 256; ++y)
      for (int x = 0; x < 256; ++x) {
        const ref::Vec4 want = expected.texel(x, y);
        const std::uint16_t* got = &halves[(std::size_t(y) * 256 + x) * 4];
        const bool ok = near_half(ref::half_to_float(got[0]), want.x, 2e-3f) &&
                        near_half(ref::half_to_float(got[1]), want.y, 2e-3f) && got[2] == 0 && got[3] == 0x3c00;
        if (!ok && ++bad <= 5) {
          ADD_FAILURE() << "texel " << x << "," << y << ": " << near_half(ref::half_to_float(got[0]), want.x, 2e-3f).message()
                        << " / " << near_half(ref::half_to_float(got[1]), want.y, 2e-3f).message();
        }
      }
    EXPECT_EQ(bad, 0);
    // Carry on from the GPU's own result, so each step is compared on equal footing.
    expected = ref::Texture::from_half(halves.data(), 256, 256);
    gpu->destroy(P);
  }
  gpu->destroy(a), gpu->destroy(b), gpu->destroy(masses), gpu->destroy(dists), gpu->destroy(coups);
}

struct BakeCase {
  const char* name;
  float zoom, cx, cy, t;
};

void PrintTo(const BakeCase& c, std::ostream* os) { *os << c.name; }

class shadersBakeOnGpu : public shadersOnGpu, public ::testing::WithParamInterface<BakeCase> {};

TEST_P(shadersBakeOnGpu, FieldBakeMatchesTheReferenceAtEveryTexel) {
  const BakeCase& c = GetParam();
  const Document doc = Document::busy();
  const std::vector<float> params = doc.block(1160, 812, c.zoom, c.cx, c.cy, c.t, 1.0f / 60, 0, false);
  ShaderGpu::Buffer P = gpu->buffer(144, params.data());
  ShaderGpu::Buffer masses = gpu->buffer(384, doc.masses.data());
  ShaderGpu::Buffer dists = gpu->buffer(3072, doc.disturbances.data());
  ShaderGpu::Buffer coups = gpu->buffer(128, doc.couplings.data());
  ShaderGpu::Buffer plinths = gpu->buffer(768, doc.plinths.data());
  ShaderGpu::Image residue = gpu->image(256, 256), field = gpu->image(232, 162);
  const std::vector<std::uint16_t> residue_halves = residue_pattern(256);
  gpu->upload(residue, residue_halves);
  const std::vector<std::uint16_t> got = gpu->render_fullscreen(
      Program::field, {{{0, &P}, {1, &masses}, {2, &dists}, {3, &coups}, {6, &plinths}}, {{4, &residue}}}, field);

  const ref::Records records = doc.records(params);
  const ref::Texture residue_ref = ref::Texture::from_half(residue_halves.data(), 256, 256);
  int bad = 0;
  float worst_height = 0;
  for (std::uint32_t y = 0; y < field.height; ++y)
    for (std::uint32_t x = 0; x < field.width; ++x) {
      const ref::Vec4 want = ref::bakeAt(records, residue_ref, ref::texel_centre(x, field.width),
                                         ref::texel_centre(y, field.height));
      const std::uint16_t* g = &got[(std::size_t(y) * field.width + x) * 4];
      const float gh = ref::half_to_float(g[0]), gs = ref::half_to_float(g[1]), ga = ref::half_to_float(g[2]);
      worst_height = std::max(worst_height, std::fabs(gh - want.x));
      const auto h = near_half(gh, want.x, 0.02f), s = near_half(gs, want.y, 0.02f), a = near_half(ga, want.z, 1e-3f);
      if (!(h && s && a && g[3] == 0x3c00) && ++bad <= 5)
        ADD_FAILURE() << "texel " << x << "," << y << " height " << h.message() << "; shift " << s.message()
                      << "; articulation " << a.message();
    }
  EXPECT_EQ(bad, 0) << "worst height difference " << worst_height;
  gpu->destroy(P), gpu->destroy(masses), gpu->destroy(dists), gpu->destroy(coups), gpu->destroy(plinths);
  gpu->destroy(residue), gpu->destroy(field);
}

INSTANTIATE_TEST_SUITE_P(views, shadersBakeOnGpu,
                         ::testing::Values(BakeCase{"whole", 1.0f, 580, 406, 2.75f},
                                           BakeCase{"plinths_close", 2.6f, 390, 340, 7.1f},
                                           BakeCase{"coupling_and_empty_plinth", 1.8f, 700, 420, 0.4f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(shadersOnGpu, ResidualProjectionSamplesTheReferenceRows) {
  const Document doc = Document::busy();
  ShaderGpu::Buffer masses = gpu->buffer(384, doc.masses.data());
  ShaderGpu::Buffer points = gpu->buffer(48 * 256 * 16);
  ShaderGpu::Image field = gpu->image(300, 210);
  for (int layer = 0; layer < 3; ++layer) {
    SCOPED_TRACE("layer " + std::to_string(layer));
    // Zoomed in past 1, so the amplitude compensation is in play.
    const std::vector<float> params = doc.block(1200, 750, 1.4f, 520, 390, 3.0f, 0, layer, false);
    const ref::Records records = doc.records(params);
    // Any smooth field will do: the reference bake of this document at this view.
    const ref::Texture residue(256, 256);
    const ref::Texture baked = ref::bakeField(records, residue, int(field.width), int(field.height));
    gpu->upload(field, to_halves(baked));
    ShaderGpu::Buffer P = gpu->buffer(144, params.data());
    std::memset(points.mapped, 0xff, points.size);
    const unsigned rows = ref::sampledRows(records);
    ASSERT_GT(rows, 8u);
    gpu->dispatch(Program::field_residual, {{{0, &P}, {1, &masses}, {6, &points}}, {{4, &field}}}, 6, (rows + 7) / 8);
    const auto* words = static_cast<const std::uint32_t*>(points.mapped);
    int bad = 0;
    for (unsigned row = 0; row < rows; ++row)
      for (unsigned col = 0; col < 48; ++col) {
        const ref::ResidualPoint want = ref::residualPoint(records, baked, col, row);
        const std::uint32_t* w = &words[(row * 48 + col) * 4];
        float y, art;
        std::memcpy(&y, &w[0], 4);
        std::memcpy(&art, &w[1], 4);
        bool tint_ok = (w[2] >> 24) == 0 && w[3] == 0;
        for (int ch = 0; ch < 3; ++ch)
          tint_ok = tint_ok && std::abs(int((w[2] >> (8 * ch)) & 0xff) - int((want.tint >> (8 * ch)) & 0xff)) <= 1;
        const auto yy = near_half(y, want.y, 0.01f), aa = near_half(art, want.articulation, 1e-3f);
        if (!(yy && aa && tint_ok) && ++bad <= 5)
          ADD_FAILURE() << "point " << col << " of sampled row " << row << ": y " << yy.message() << "; art "
                        << aa.message() << "; tint " << std::hex << w[2] << " vs " << want.tint;
      }
    EXPECT_EQ(bad, 0);
    // Nothing is written past the sampled rows.
    EXPECT_EQ(words[rows * 48 * 4], 0xffffffffu);
    gpu->destroy(P);
  }
  gpu->destroy(masses), gpu->destroy(points), gpu->destroy(field);
}

}  // namespace
