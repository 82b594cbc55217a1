// The texts of the WGSL generator: attribute fetches, TEV inputs and combiners, alpha-test conditions,
// indirect wraps, lighting lines, module assembly, variants, keys and the dump file.
#include "config_corpus.h"
#include "log_capture.h"

#include "easel/gx/gx_enums.h"
#include "easel/gx/shader/emitters.h"
#include "easel/gx/shader/shader_gen.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

using namespace easel::gfx;
using namespace easel::gx;

namespace {

// The smallest configuration the tests start from: three position floats fill bytes 0-11 and a
// four-byte colour follows at 12, hence the vertex size of 16. Each test changes its own copy.
ShaderConfig one_stage() {
  ShaderConfig c;
  c.numTevStages = 1;
  c.tevStages[0].colorIn[3] = 10; // RASC
  c.tevStages[0].alphaIn[3] = 5;  // RASA
  c.tevStages[0].channel = GX_COLOR0A0;
  c.attrs[GX_VA_POS] = {1, 3, 4, 0, 0, 0, 0, 0};
  c.attrs[GX_VA_CLR0] = {1, 1, 5, 12, 0, 0, 0, 0};
  c.vertexSize = 16;
  return c;
}

// Matching is literal, so spaces, line breaks and number suffixes in the expected fragments count.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The immediate block is on by default. Turning it off makes the Immediate data a uniform buffer
// and keeps the expected text independent of the device.
GxShaderOptions uniform_form() {
  GxShaderOptions o;
  o.immediates = false;
  return o;
}

} // namespace

// [SECTION] Vertex attribute fetch

TEST(AttributeFetch, OffsetsOfEachKind) {
  ShaderConfig c;
  c.vertexSize = 6;
  c.attrs[GX_VA_POS] = {3, 3, 4, 0, 12, 0, 0, 0};
  // Attribute type 3 reads a 16-bit index from the vertex, multiplies it by the stride of 12 and
  // adds the array's start.
  EXPECT_EQ(emit_attr_offset(c.attrs[GX_VA_POS], GX_VA_POS, "vidx", 6, 0, 0).offset,
            "imm.array_start0.x + raw_fetch_u16_1(&vbuf, imm.vtx_start + vidx * 6u + 0u, false) * 12u + 0u");
  // The last two arguments of the call shift different things: 1 moves the index byte in the
  // vertex (5 + 1 = 6), 4 moves the data inside the array element.
  const VertexAttributeRecord idx8 = {2, 2, 0, 5, 7, 0, 1, 0};
  const AttributeOffset a8 = emit_attr_offset(idx8, (GX_VA_TEX0 + 6), "in_vidx", 9, 1, 4);
  EXPECT_EQ(a8.offset, "imm.array_start2.z + raw_fetch_u8_1(&vbuf, imm.vtx_start + in_vidx * 9u + 6u) * 7u + 4u");
  EXPECT_EQ(a8.buffer, "abuf");
  EXPECT_TRUE(a8.little_endian);
  // The same record as direct data: there is no index, so the shift of 4 joins the attribute
  // offset (5 + 4 = 9). The stride of 7 and the little-endian flag are ignored, since vertex data
  // is read big-endian.
  const VertexAttributeRecord direct = {1, 2, 0, 5, 7, 0, 1, 0};
  const AttributeOffset d = emit_attr_offset(direct, (GX_VA_TEX0 + 2), "vidx", 9, 0, 4);
  EXPECT_EQ(d.offset, "imm.vtx_start + vidx * 9u + 9u");
  EXPECT_EQ(d.buffer, "vbuf");
  EXPECT_FALSE(d.little_endian);
  // A matrix index never reaches an array slot: an index kind there is read as direct data.
  const VertexAttributeRecord indexed_matrix = {2, 1, 0, 3, 4, 0, 0, 0};
  EXPECT_EQ(emit_attr_offset(indexed_matrix, GX_VA_PNMTXIDX, "vidx", 8, 0, 0).offset, "imm.vtx_start + vidx * 8u + 3u");
  // Array starts are packed four to a vector, counted from the position: the second colour is slot
  // 3 (w of the first vector), and texture coordinate 3 is slot 7 (w of the second).
  EXPECT_EQ(emit_array_start(GX_VA_CLR1), "imm.array_start0.w");
  EXPECT_EQ(emit_array_start((GX_VA_TEX0 + 3)), "imm.array_start1.w");
}

TEST(AttributeFetch, ComponentAndColourFetches) {
  struct Case {
    VertexAttributeRecord rec;
    bool le;
    const char* text;
  };
  // Eight-bit data takes one vector fetch, while two or three 16-bit components are split into
  // single fetches two bytes apart. Floats ignore the fraction bits, even the 9 given here. Byte
  // order comes from the separate flag, not from the record, whose own flag stays 0.
  const Case cases[] = {
      {{1, 3, 0, 0, 0, 6, 0, 0}, true, "fetch_u8_3(&abuf, O, 6, true)"},
      {{1, 2, 1, 0, 0, 0, 0, 0}, false, "fetch_s8_2(&abuf, O, 0, false)"},
      {{1, 2, 3, 0, 0, 8, 0, 0}, false, "vec2f(fetch_s16_1(&abuf, O + 0u, 8u, false), fetch_s16_1(&abuf, O + 2u, 8u, false))"},
      {{1, 3, 2, 0, 0, 14, 0, 0}, true,
       "vec3f(fetch_u16_1(&abuf, O + 0u, 14u, true), fetch_u16_1(&abuf, O + 2u, 14u, true), fetch_u16_1(&abuf, O + 4u, 14u, true))"},
      {{1, 1, 2, 0, 0, 3, 0, 0}, false, "fetch_u16_1(&abuf, O, 3u, false)"},
      {{1, 4, 3, 0, 0, 1, 0, 0}, false, "fetch_s16_4(&abuf, O, 1u, false)"},
      {{1, 3, 4, 0, 0, 9, 0, 0}, true, "fetch_f32_3(&abuf, O, true)"},
      {{1, 3, 5, 0, 0, 9, 0, 0}, true, "unpack4x8unorm(load_u32_raw(&abuf, O))"},
  };
  for (const Case& k : cases) EXPECT_EQ(emit_component_fetch(k.rec, "abuf", "O", k.le), k.text);
  const char* colours[6] = {"fetch_rgb565(&vbuf, O, false)", "fetch_rgb8(&vbuf, O, false)", "fetch_rgbx8(&vbuf, O, false)",
                            "fetch_rgba4(&vbuf, O, false)",  "fetch_rgba6(&vbuf, O, false)", "fetch_rgba8(&vbuf, O, false)"};
  // The colour format number is the index into the table, so the order of the six strings matters.
  for (uint32_t f = 0; f < 6; f++) EXPECT_EQ(emit_color_fetch(f, "vbuf", "O", false), colours[f]);
}

TEST(AttributeFetch, VertexValues) {
  ShaderConfig c;
  c.vertexSize = 20;
  // Absent attributes: defaults.
  EXPECT_EQ(emit_vertex_fetch(c, GX_VA_CLR1, "vidx"), "vec4f(1.0, 1.0, 1.0, 1.0)");
  // The default normal is a fixed unit vector, so the vertex stage can still transform something
  // when the attribute is absent.
  EXPECT_EQ(emit_vertex_fetch(c, GX_VA_NRM, "vidx"), "vec3f(1.0, 0.0, 0.0)");
  // Without a per-vertex matrix index, the current one comes from the low byte of the immediate
  // value.
  EXPECT_EQ(emit_vertex_fetch(c, GX_VA_PNMTXIDX, "vidx"), "(imm.current_pnmtx & 0xFFu)");
  // Matrix indices.
  c.attrs[GX_VA_PNMTXIDX] = {1, 1, 0, 0, 0, 0, 0, 0};
  c.attrs[GX_VA_TEX0MTXIDX + 2] = {1, 1, 0, 1, 0, 0, 0, 0};
  // A position matrix index counts matrix rows, three to a matrix, so it is divided by 3 to index
  // the matrix array. The texture matrix index on the next line is passed on undivided.
  EXPECT_EQ(emit_vertex_fetch(c, GX_VA_PNMTXIDX, "vidx"), "(raw_fetch_u8_1(&vbuf, imm.vtx_start + vidx * 20u + 0u) / 3u)");
  EXPECT_EQ(emit_vertex_fetch(c, GX_VA_TEX0MTXIDX + 2, "vidx"), "raw_fetch_u8_1(&vbuf, imm.vtx_start + vidx * 20u + 1u)");
  // A two-component position, a one-component texture coordinate, a signed 16-bit pair.
  c.attrs[GX_VA_POS] = {1, 2, 4, 2, 0, 0, 0, 0};
  // The missing z is filled with 0.0, and the fetch itself reads two floats so that it does not
  // run into the next attribute.
  EXPECT_EQ(emit_vertex_fetch(c, GX_VA_POS, "vidx"), "vec3f(fetch_f32_2(&vbuf, imm.vtx_start + vidx * 20u + 2u, false), 0.0)");
  c.attrs[(GX_VA_TEX0 + 1)] = {1, 1, 0, 10, 0, 5, 0, 0};
  EXPECT_EQ(emit_vertex_fetch(c, (GX_VA_TEX0 + 1), "vidx"), "vec2f(fetch_u8_1(&vbuf, imm.vtx_start + vidx * 20u + 10u, 5, false), 0.0)");
  c.attrs[GX_VA_TEX0] = {1, 2, 3, 12, 0, 8, 0, 0};
  // The y component sits two bytes after x, and both carry the 8 fraction bits of the record.
  EXPECT_EQ(emit_vertex_fetch(c, GX_VA_TEX0, "vidx"),
            "vec2f(fetch_s16_1(&vbuf, imm.vtx_start + vidx * 20u + 12u + 0u, 8u, false), "
            "fetch_s16_1(&vbuf, imm.vtx_start + vidx * 20u + 12u + 2u, 8u, false))");
  // An unsigned 8-bit normal in a little-endian array through an 8-bit index.
  c.attrs[GX_VA_NRM] = {2, 3, 0, 4, 3, 6, 1, 0};
  // The index byte is at vertex offset 4 and the stride of 3 matches three one-byte components.
  // Big-endian vertex data and the little-endian array meet in one expression, so only the outer
  // fetch gets the true flag.
  EXPECT_EQ(emit_vertex_fetch(c, GX_VA_NRM, "vidx"),
            "fetch_u8_3(&abuf, imm.array_start0.y + raw_fetch_u8_1(&vbuf, imm.vtx_start + vidx * 20u + 4u) * 3u + 0u, 6, true)");
  // A normal with binormal and tangent reads only its own three components.
  c.attrs[GX_VA_NRM] = {1, 9, 4, 4, 0, 0, 0, 0};
  EXPECT_EQ(emit_vertex_fetch(c, GX_VA_NRM, "vidx"), "fetch_f32_3(&vbuf, imm.vtx_start + vidx * 20u + 4u, false)");
  c.attrs[GX_VA_CLR0] = {1, 1, 3, 16, 0, 0, 0, 0};
  // The vertex index name is passed through as text, here in_vidx instead of vidx.
  EXPECT_EQ(emit_vertex_fetch(c, GX_VA_CLR0, "in_vidx"), "fetch_rgba4(&vbuf, imm.vtx_start + in_vidx * 20u + 16u, false)");
}

TEST(AttributeFetch, BinormalAndTangent) {
  ShaderConfig c;
  c.vertexSize = 10;
  // Separate 16-bit indices at vertex offset 4, signed 16-bit components.
  c.attrs[GX_VA_NRM] = {3, 9, 3, 4, 36, 14, 0, 1};
  // Slice 2 uses the third index, at 4 + 2 * 2 = 8, and skips two vectors of three 16-bit values
  // in the element, 2 * 6 = 12 bytes. The last record field asks for one index per vector; the
  // stride of 36 is applied to whichever index is read.
  EXPECT_EQ(emit_nbt_load(c, 2, "vidx"),
            "vec3f(fetch_s16_1(&abuf, imm.array_start0.y + raw_fetch_u16_1(&vbuf, imm.vtx_start + vidx * 10u + 8u, false) * 36u + "
            "12u + 0u, 14u, false), fetch_s16_1(&abuf, imm.array_start0.y + raw_fetch_u16_1(&vbuf, imm.vtx_start + vidx * 10u + "
            "8u, false) * 36u + 12u + 2u, 14u, false), fetch_s16_1(&abuf, imm.array_start0.y + raw_fetch_u16_1(&vbuf, "
            "imm.vtx_start + vidx * 10u + 8u, false) * 36u + 12u + 4u, 14u, false))");
  // Direct float data: the binormal sits after the normal.
  c.attrs[GX_VA_NRM] = {1, 9, 4, 0, 0, 0, 0, 0};
  // With direct data the shift is in the vertex itself: one vector of three floats is 12 bytes.
  EXPECT_EQ(emit_nbt_load(c, 1, "vidx"), "fetch_f32_3(&vbuf, imm.vtx_start + vidx * 10u + 12u, false)");
}

TEST(AttributeFetch, LocalNames) {
  ShaderConfig c;
  // A type is enough to mark an attribute as present; the names do not depend on its format or
  // offset.
  for (uint32_t a : {0u, 2u, 9u, 10u, 12u, 17u}) c.attrs[a].attrType = 1;
  EXPECT_EQ(emit_attribute_load(c, 0), "in_pnmtxidx");
  EXPECT_EQ(emit_attribute_load(c, 2), "in_texmtxidx1");
  EXPECT_EQ(emit_attribute_load(c, 9), "in_pos");
  EXPECT_EQ(emit_attribute_load(c, 10), "in_nrm");
  EXPECT_EQ(emit_attribute_load(c, 12), "in_clr1");
  EXPECT_EQ(emit_attribute_load(c, 17), "in_tex4_uv");
}

TEST(AttributeFetchDeathTest, UntranslatableAttributes) {
  ShaderConfig c;
  // Asking for the local name of an attribute the configuration lacks is fatal, because the shader
  // text would refer to an undeclared variable.
  EXPECT_DEATH(emit_attribute_load(c, GX_VA_POS), "unmapped vtx attr 9");
  EXPECT_DEATH(emit_attribute_load(c, (GX_VA_TEX0 + 3)), "unmapped vtx attr 16");
  EXPECT_DEATH(emit_attribute_load(c, 3), "unmapped vtx attr 3");
  // Giving attribute 22 a type gets it past the presence check, so the failure moves on to the
  // missing name and the message changes.
  c.attrs[22].attrType = 1;
  EXPECT_DEATH(emit_attribute_load(c, 22), "unhandled vtx attr 22");
  EXPECT_DEATH(emit_attribute_load(c, 23), "unmapped vtx attr 23");
  EXPECT_DEATH(emit_vertex_fetch(c, 22, "vidx"), "attr_load: Unimplemented 22");
  EXPECT_DEATH(emit_color_fetch(6, "vbuf", "O", false), "fetch_color_attr: Unimplemented 6");
  const VertexAttributeRecord bad = {1, 3, 7, 0, 0, 0, 0, 0};
  EXPECT_DEATH(emit_component_fetch(bad, "vbuf", "O", false), "fetch_attr: Unimplemented 7");
  // A normal with a count of 3 holds no binormal or tangent, so loading slice 1 must stop instead
  // of reading the bytes that follow.
  c.attrs[GX_VA_NRM] = {1, 3, 4, 0, 0, 0, 0, 0};
  EXPECT_DEATH(emit_nbt_load(c, 1, "vidx"), "attr_load_nbt_slice: GX_TG_BINRM/TANGENT requires GX_NRM_NBT or GX_NRM_NBT3");
}

// [SECTION] TEV stages

TEST(TevText, FloatInputsCombinersAndWraps) {
  ShaderConfig c = one_stage();
  TevStage& t = c.tevStages[0];
  // A fresh state marks no register as clamped. Inputs a, b and c then need the overflow wrap,
  // because a register may hold values outside 0-1.
  TevClampState clamps;
  EXPECT_EQ(emit_tev_color_input_wrapped(4, 0, c, t, clamps), "tev_overflow_vec3f(tevreg1.rgb)") << "never written: unclamped";
  EXPECT_EQ(emit_tev_color_input(4, 0, c, t), "tevreg1.rgb") << "input d is not wrapped";
  clamps.alpha[0] = true;
  EXPECT_EQ(emit_tev_color_input_wrapped(1, 0, c, t, clamps), "vec3f(vec3f(prev.a))") << "prev.a follows PREV's alpha state";
  // Colour and alpha are tracked apart: marking the alpha of PREV as clamped leaves the wrap on
  // its colour.
  EXPECT_EQ(emit_tev_color_input_wrapped(0, 0, c, t, clamps), "tev_overflow_vec3f(prev.rgb)");
  EXPECT_EQ(emit_tev_alpha_input_wrapped(2, 0, c, t, clamps), "tev_overflow_f32(tevreg1.a)");
  EXPECT_EQ(emit_tev_color_input(8, 0, c, t), "vec3f(1.0)") << "texture without a map";
  EXPECT_EQ(emit_tev_alpha_input(4, 0, c, t), "1.0");
  t.texMap = 1;
  // This table sends green to red, green and blue and leaves alpha alone, so the colour reads .ggg
  // while the alpha input still reads .a. The rasterised colour below goes through the same table.
  c.tevSwapTable[2] = {1, 1, 1, 3};
  t.texSwap = 2;
  EXPECT_EQ(emit_tev_color_input(8, 3, c, t), "sampled3.ggg");
  EXPECT_EQ(emit_tev_color_input(9, 3, c, t), "vec3f(sampled3.a)");
  t.channel = GX_COLOR_ZERO;
  // A stage without a rasterised channel reads zero, unlike a stage without a texture, which reads
  // one.
  EXPECT_EQ(emit_tev_color_input(10, 0, c, t), "vec3f(0.0)");
  EXPECT_EQ(emit_tev_alpha_input(5, 0, c, t), "0.0");
  t.channel = GX_ALPHA1;
  t.rasSwap = 2;
  EXPECT_EQ(emit_tev_color_input(10, 0, c, t), "rast1.ggg");
  // Selectors from 16 up name one component of a constant colour, four registers per component: 22
  // - 16 = 6 is component 1 (g) of register 2, spread over the three channels.
  t.kcSel = 22;
  EXPECT_EQ(emit_tev_color_input(14, 0, c, t), "vec3f(ubuf.kcolor2.g)");
  // Selectors 0 to 7 are eighths counting down from 8/8, so 3 is 5/8.
  t.kaSel = 3;
  EXPECT_EQ(emit_tev_alpha_input(6, 0, c, t), "(5.0/8.0)");
  // The nesting fixes the order: combine, then bias, then scale, then clamp. Subtraction negates
  // the mix and not d.
  EXPECT_EQ(emit_tev_color_combine(1, tev_bias_text(2), tev_scale_text(3), true, "A", "B", "C", "D"),
            "clamp(((-mix(A, B, C) + D) - 0.5) / 2.0, vec3f(0.0), vec3f(1.0))");
  // An unclamped result is still limited, to -4.0 to 4.0, the float counterpart of the signed
  // 11-bit range.
  EXPECT_EQ(emit_tev_alpha_combine(0, tev_bias_text(1), tev_scale_text(1), false, "a", "b", "c", "d"),
            "clamp(((mix(a, b, c) + d) + 0.5) * 2.0, -4.0, 4.0)");
  // Both sides are scaled to 0-255 and rounded before comparing, so small float errors cannot
  // break equality. Green has weight 256, as in the packed GR value.
  EXPECT_EQ(emit_tev_compare(11, "A", "B", "C", "D", "", "", "vec3(0)"),
            "select(vec3(0), C, round(dot(A.rg * 255.0, vec2(1.0, 256.0))) == round(dot(B.rg * 255.0, vec2(1.0, 256.0)))) + D");
  EXPECT_EQ(emit_tev_compare(14, "A", "B", "C", "D", "", "", "0.0"), "select(0.0, C, round(A * 255.0) > round(B * 255.0)) + D");
  // The R8 to BGR24 alpha compares take the colour inputs.
  t.alphaOp.op = 12;
  // The first two arguments are the colour and the alpha selector of the same input; the alpha
  // operation decides which is used.
  EXPECT_EQ(emit_tev_compare_alpha_input(4, 2, 0, c, t, clamps), "vec3f(tevreg1.rgb)");
  t.alphaOp.op = 14;
  EXPECT_EQ(emit_tev_compare_alpha_input(4, 2, 0, c, t, clamps), "tev_overflow_f32(tevreg1.a)");
}

TEST(TevText, IntegerInputsAndStage) {
  ShaderConfig c = one_stage();
  TevStage& t = c.tevStages[0];
  t.colorIn[0] = 0;
  t.colorIn[1] = 0;
  t.colorIn[2] = 0;
  t.colorIn[3] = 0;
  // Selector 3 is 5/8, which is 5 * 32 = 160 in integer units. Selector 0 would be 256 and is held
  // to 255.
  t.kcSel = 3;
  t.kaSel = 0;
  // The mask keeps the low 8 bits, as the combiner inputs a, b and c do: a register value of 256
  // reads as 0 and -1 reads as 255.
  EXPECT_EQ(emit_int_color_input(0, 0, c, t, false), "(iprev.rgb & vec3i(255))");
  // The last argument marks input d, which keeps the register's full signed value.
  EXPECT_EQ(emit_int_color_input(0, 0, c, t, true), "iprev.rgb");
  EXPECT_EQ(emit_int_color_input(5, 0, c, t, false), "(vec3i(ireg1.a) & vec3i(255))");
  EXPECT_EQ(emit_int_color_input(14, 0, c, t, false), "vec3i(160)");
  EXPECT_EQ(emit_int_alpha_input(6, 0, c, t, false), "255");
  EXPECT_EQ(emit_int_alpha_input(2, 0, c, t, false), "(ireg1.a & 255)");
  EXPECT_EQ(emit_int_color_input(9, 0, c, t, false), "itev_f2i3(vec3f(1.0))");
  // The fields are operation, bias, scale, output register and clamp: subtract, minus half, halve,
  // register 2, clamped. They reappear in the call below as true, -128, 3u and true.
  t.colorOp = {1, 2, 3, 2, 1};
  const std::string stage = build_tev_stage_integer(0, c, t, GxShaderOptions{});
  EXPECT_TRUE(contains(stage, "let tevc0 = itev_op3((iprev.rgb & vec3i(255)), (iprev.rgb & vec3i(255)), (iprev.rgb & vec3i(255)), "
                              "iprev.rgb, true, -128, 3u, true);"))
      << stage;
  // A colour operation must leave the alpha of its output register as it was, so the old alpha is
  // written back.
  EXPECT_TRUE(contains(stage, "\n    ireg1 = vec4i(tevc0, ireg1.a);")) << stage;
  EXPECT_EQ(konst_fraction_int(0), 255);
  EXPECT_EQ(konst_fraction_int(7), 32);
  // The integer path packs the components without rounding, as they are whole numbers already.
  EXPECT_EQ(emit_compare_key(10, "X"), "((X).g * 256 + (X).r)");
  // The argument only chooses the value of one constant in the library; the halving variant is
  // picked there and not in each stage.
  EXPECT_TRUE(contains(integer_tev_library(true), "\nconst itev_div2_trunc = true;"));
  EXPECT_TRUE(contains(integer_tev_library(false), "\nconst itev_div2_trunc = false;"));
}

TEST(TevTextDeathTest, BothPathsRefuseTheSameOperations) {
  ShaderConfig c = one_stage();
  struct Case {
    const char* message;
    void (*change)(TevStage&);
  };
  const Case cases[] = {
      {"unimplemented tev op 4", [](TevStage& t) { t.colorOp.op = 4; }},
      {"invalid tev bias 3", [](TevStage& t) { t.alphaOp.bias = 3; }},
      {"invalid tev scale 5", [](TevStage& t) { t.colorOp.scale = 5; }},
  };
  for (const Case& k : cases) {
    // Each case changes a fresh copy, so an earlier bad value cannot cause a later failure.
    ShaderConfig f = c;
    k.change(f.tevStages[0]);
    TevClampState clamps;
    // The float and the integer generator are held to the same message, so switching paths does
    // not change which configurations are refused.
    EXPECT_DEATH(build_tev_stage_float(0, f, clamps, GxShaderOptions{}), k.message);
    EXPECT_DEATH(build_tev_stage_integer(0, f, f.tevStages[0], GxShaderOptions{}), k.message);
  }
  TevStage t = c.tevStages[0];
  // Selector 9 lies past the eight fractions and names no constant colour either.
  t.kcSel = 9;
  EXPECT_DEATH(emit_tev_color_input(14, 0, c, t), "invalid kcSel 9");
  t.kaSel = 12;
  EXPECT_DEATH(emit_tev_alpha_input(6, 0, c, t), "invalid kaSel 12");
}

// [SECTION] Alpha test, indirect texts, EFB output

TEST(PixelText, AlphaConditions) {
  // An 8-bit alpha cannot be below 0 or above 255, so the comparison folds to a constant: state 0
  // is never true, state 1 is true for every alpha.
  EXPECT_EQ(emit_alpha_compare(1, 0).state, 0) << "less than 0";
  EXPECT_EQ(emit_alpha_compare(4, 255).state, 0) << "greater than 255";
  EXPECT_EQ(emit_alpha_compare(3, 255).state, 1);
  EXPECT_EQ(emit_alpha_compare(6, 0).state, 1);
  EXPECT_EQ(emit_alpha_compare(5, 9).text, "(alphaCompare != 9u)");
  const AlphaCondition eq = emit_alpha_compare(2, 128);
  const AlphaCondition yes = make_constant_condition(true), no = make_constant_condition(false);
  // This mirrors how the discard is built, as the negation of the alpha test: a test that is bound
  // to pass folds to a discard that never happens.
  EXPECT_EQ(emit_alpha_not(emit_alpha_or(eq, yes)).state, 0) << "no discard";
  // Exclusive or with true inverts the other side, and so does equality with false on the next
  // line; neither needs a second comparison in the text.
  EXPECT_EQ(emit_alpha_xor(eq, yes).text, "!(alphaCompare == 128u)");
  EXPECT_EQ(emit_alpha_xnor(eq, no).text, "!(alphaCompare == 128u)");
  EXPECT_EQ(emit_alpha_and(eq, no).state, 0);
  // True is neutral for AND, so the comparison comes back unchanged, without extra brackets.
  EXPECT_EQ(emit_alpha_and(eq, yes).text, eq.text);
  EXPECT_EQ(emit_alpha_or(eq, emit_alpha_compare(1, 3)).text, "((alphaCompare == 128u) || (alphaCompare < 3u))");
  EXPECT_EQ(emit_alpha_xnor(no, no).state, 1);
}

TEST(PixelText, IndirectWrapAndBumpAlpha) {
  EXPECT_EQ(emit_indirect_wrap(0, "x"), "x");
  // Using floor keeps negative coordinates in range: -10 gives -10 + 64 = 54, where a truncating
  // remainder would give -10.
  EXPECT_EQ(emit_indirect_wrap(3, "x"), "(x - 64.0 * floor(x / 64.0))");
  EXPECT_EQ(emit_indirect_wrap(6, "x"), "0.0");
  TevStage t{};
  t.indStage = 2;
  t.indAlphaSel = 2;
  t.indFormat = 1;
  // With two indirect stages the valid numbers are 0 and 1, so a reference to stage 2 reads as
  // zero. The next line raises the count to three and the sample is used.
  EXPECT_EQ(emit_indirect_coord(0, 2, t), "0.0") << "indirect stage beyond the count";
  // Selector 2 takes the y component, and format 1 keeps its top three bits: 183 & 0xE0 = 160.
  EXPECT_EQ(emit_indirect_coord(0, 3, t), "(f32(u32(t_IndTexCoord2.y) & 0xE0u) / 255.0)");
  // With the bump alpha selector at 0 the value is zero even though the stage exists.
  t.indAlphaSel = 0;
  EXPECT_EQ(emit_indirect_coord(0, 3, t), "0.0");
}

TEST(PixelText, Quantisation) {
  ShaderConfig c = one_stage();
  c.efbFormat = 1;
  const std::string rgba6 = emit_efb_quantization(c, true);
  // Six bits for each channel; alpha then loses its low two bits as well.
  EXPECT_TRUE(contains(rgba6, "let bits = vec3u(6u);"));
  EXPECT_TRUE(contains(rgba6, "let qa = q8.a >> 2u;")) << "RGBA6 without blending quantises alpha";
  EXPECT_FALSE(contains(rgba6, "let dq")) << "no dither";
  c.ditherQuantize = 1;
  // With this flag set, alpha is passed on as prev.a instead of being quantised.
  c.blendQuantize = 1;
  // The second argument picks the dither pattern, and the divisor must match it: 16 for the 4x4
  // matrix, 4 for the 2x2 one.
  EXPECT_TRUE(contains(emit_efb_quantization(c, true), "(step * dq) / 16;"));
  EXPECT_TRUE(contains(emit_efb_quantization(c, false), "(step * dq) / 4;"));
  EXPECT_TRUE(contains(emit_efb_quantization(c, false), "prev = vec4f(vec3f(rgb) / 255.0, prev.a);"));
  c.efbFormat = 2;
  // The levels per channel are 2^5, 2^6 and 2^5, the 5-6-5 layout.
  EXPECT_TRUE(contains(emit_efb_quantization(c, true), "let slev = vec3f(32.0, 64.0, 32.0);"));
}

// [SECTION] Stages and module

TEST(ModuleText, VertexStage) {
  ShaderConfig c = one_stage();
  // Channel 0 is the colour part and channel 2 the alpha part of the same output, so both must
  // take the vertex colour for the two assignments checked below.
  c.channels[0].matSrc = 1;
  c.channels[2].matSrc = 1;
  std::string text = build_wgsl_source(c, 0, -1, uniform_form());
  EXPECT_TRUE(contains(text, "\n    let in_pnmtxidx = imm.current_pnmtx & 0xFFu;"));
  // The position matrix comes first and the projection second, with the index taken from the local
  // set up just above.
  EXPECT_TRUE(contains(text, "\n    let mv_pos = vec4f(in_pos, 1.0) * ubuf.postex_mtx[in_pnmtxidx];\n    out.pos = vec4f(mv_pos, 1.0) * ubuf.proj;"));
  EXPECT_TRUE(contains(text, "let nrm_tmp = vec4f(vec3f(1.0, 0.0, 0.0), 0.0) * ubuf.nrm_mtx[in_pnmtxidx];"));
  EXPECT_TRUE(contains(text, "\n    out.cc0 = in_clr0;\n    out.cc0.a = in_clr0.a;")) << text;
  c.primitiveKind = 2;
  text = build_wgsl_source(c, 0, -1, uniform_form());
  // For this kind each instance starts at its own vertex; for kind 1 below the start moves two
  // vertices per instance, so instance 3 begins at vertex 6.
  EXPECT_TRUE(contains(text, "let vidx_a = iidx * 1u;"));
  EXPECT_TRUE(contains(text, "@builtin(instance_index) iidx: u32"));
  c.primitiveKind = 1;
  EXPECT_TRUE(contains(build_wgsl_source(c, 0, -1, uniform_form()), "let vidx_a = iidx * 2u;"));
  // Generators: identity matrices give no product; a 2x4 one has z = 1; a 3x4 one is projected per pixel.
  c = one_stage();
  TevStage& t = c.tevStages[0];
  // Reading the texture colour makes the stage sample, which is what brings its texture coordinate
  // generator into the module.
  t.colorIn[0] = 8;
  t.texCoord = 1;
  t.texMap = 0;
  c.texGens[1] = {GX_TG_MTX2x4, GX_TG_POS, GX_IDENTITY, GX_PTIDENTITY, 0, 0};
  text = build_wgsl_source(c, 0, -1, uniform_form());
  EXPECT_TRUE(contains(text, "\n    var tc1_tmp = tc1.xyz;\n    tc1_tmp.z = 1.0f;\n    var tc1_proj = tc1_tmp;\n    out.tex1_uv = tc1_proj.xy;"));
  // Matrix numbers count rows: 36 / 3 is entry 12, and the second matrix is counted from 64, so
  // (67 - 64) / 3 is entry 1. The 1 after them asks for normalisation, which has to come between
  // the two products.
  c.texGens[1] = {GX_TG_MTX3x4, GX_TG_POS, 36, 67, 1, 0};
  text = build_wgsl_source(c, 0, -1, uniform_form());
  EXPECT_TRUE(contains(text, "var tc1_tmp = tc1 * ubuf.postex_mtx[12];"));
  EXPECT_TRUE(contains(text, "tc1_tmp = normalize(tc1_tmp);"));
  EXPECT_TRUE(contains(text, "var tc1_proj = vec4f(tc1_tmp.xyz, 1.0) * ubuf.postmtx[1];"));
  EXPECT_TRUE(contains(text, "out.tex1_uvw = tc1_proj.xyz;"));
  // The division by z is left to the fragment stage, because interpolating an already divided
  // coordinate would bend the texture.
  EXPECT_TRUE(contains(text, "var tex1_uv = in.tex1_uvw.xy / in.tex1_uvw.z;"));
}

TEST(ModuleText, LightingLines) {
  ShaderConfig c = one_stage();
  // The fields are material source, ambient source, diffuse function, attenuation function and the
  // lighting switch: vertex material, register ambient, clamped diffuse, no attenuation.
  c.channels[0] = {1, 0, 2, GX_AF_NONE, 1};
  const std::string lit = emit_lighting_channel(c, c.channels[0], 0, false);
  EXPECT_TRUE(contains(lit, "\n          var attn: f32;attn = 1.0;")) << lit;
  EXPECT_TRUE(contains(lit, "\n      var lighting = ubuf.cc0_amb;"));
  EXPECT_TRUE(contains(lit, "\n          var diff = max(0.0, dot(ldir, mv_nrm));"));
  EXPECT_TRUE(contains(lit, "\n      out.cc0 = (in_clr0 * clamp(lighting, vec4f(0.0), vec4f(1.0)));"));
  // Lighting is off and the material comes from the vertex, but this configuration has no second
  // colour, so the absent-attribute default appears.
  const ColorChannelConfig unlit{1, 0, 0, 2, 0};
  EXPECT_EQ(emit_lighting_channel(c, unlit, 1, false), "\n    out.cc1 = vec4f(1.0, 1.0, 1.0, 1.0);");
  // The last argument selects the alpha part, so only .a is assigned and the colour written
  // earlier stays.
  EXPECT_EQ(emit_lighting_channel(c, {0, 0, 0, 2, 0}, 1, true), "\n    out.cc1.a = ubuf.cc1a_mat.a;");
  // The two differ in the diffuse function alone: without one the distance coefficients are used
  // as they are, with one they are normalised first.
  const ColorChannelConfig spec0{0, 0, 0, GX_AF_SPEC, 1}, spec1{0, 0, 1, GX_AF_SPEC, 1};
  EXPECT_TRUE(contains(emit_lighting_channel(c, spec0, 0, false), "max(0.0, dot(light.dist_att, vec3f(1.0, attn, attn * attn)))"));
  EXPECT_TRUE(contains(emit_lighting_channel(c, spec1, 0, false), "dot(normalize(light.dist_att),"));
  // The alpha part gets no specular term; the colour part of the same channel gets the beam
  // profile.
  EXPECT_FALSE(contains(emit_enhanced_lighting_channel({0, 0, 1, GX_AF_SPOT, 1}, 0, true), "spec"));
  EXPECT_TRUE(contains(emit_enhanced_lighting_channel({0, 0, 1, GX_AF_SPOT, 1}, 0, false), "enh_beam_profile"));
}

TEST(ModuleText, FragmentStage) {
  ShaderConfig c = one_stage();
  // The last stage writes register 2 instead of PREV, so its result has to be moved into prev
  // before fog and output can use it.
  c.tevStages[0].colorOp.outReg = 2;
  c.tevStages[0].colorOp.clamp = 0;
  c.fogType = 2;
  std::string text = build_wgsl_source(c, 0, -1, uniform_form());
  const size_t move = text.find("\n    prev = vec4f(tevreg1.rgb, prev.a);");
  const size_t fog = text.find("// Perspective fog");
  const size_t wrap = text.find("\n    prev = vec4f(tev_overflow_vec3f(prev.rgb), prev.a);");
  // npos is the largest size_t, so without the check on wrap a missing wrap line would still
  // satisfy fog < wrap.
  ASSERT_NE(move, std::string::npos) << text;
  ASSERT_NE(wrap, std::string::npos) << text;
  EXPECT_LT(move, fog);
  EXPECT_LT(fog, wrap) << "fog before the wrap of the unclamped colour";
  // The default alpha test passes every pixel, so no text is produced for it.
  EXPECT_FALSE(contains(text, "Alpha compare"));
  c.alphaCompare = {0, 0, 0, 7, 0}; // never AND always
  // Never AND always folds to false, so the discard stands without a condition.
  EXPECT_TRUE(contains(build_wgsl_source(c, 0, -1, uniform_form()), "\n    // Alpha compare\n    discard;"));
  // The fields are comparison, reference, combining operation, comparison, reference: greater than
  // 100 or equal to 7. An alpha of 7 is kept, 50 is discarded.
  c.alphaCompare = {4, 100, 1, 2, 7};
  EXPECT_TRUE(contains(build_wgsl_source(c, 0, -1, uniform_form()), "if (!((alphaCompare > 100u) || (alphaCompare == 7u))) { discard; }"));
  c.logicOpSource = 1;
  text = build_wgsl_source(c, 1, -1, uniform_form());
  EXPECT_LT(text.find("prev = vec4f(1.0);"), text.find("prev.a = 1.0;")) << "variant 1 after the logic source";
  // The alpha is made opaque before the fade reads it.
  EXPECT_LT(text.find("prev.a = 1.0;"), text.find("let fade_q"));
}

TEST(ModuleText, VariantsFormsAndOutputs) {
  const ShaderConfig c = one_stage();
  const std::string dual = build_wgsl_source(c, kGxVariantDualSource, 1, uniform_form());
  // rfind with position 0 can only match at the start. WGSL requires enable directives before any
  // declaration, so finding the text somewhere is not enough.
  EXPECT_EQ(dual.rfind("enable dual_source_blending;\n", 0), 0u);
  EXPECT_TRUE(contains(dual, "@location(0) @blend_src(0) color: vec4f,\n    @location(0) @blend_src(1) blend: vec4f,"));
  EXPECT_FALSE(contains(dual, "@location(1) normal")) << "no normal output in the dual-source variant";
  // The stored colour gets alpha 1.0, while the second source carries the real alpha for the blend
  // factors.
  EXPECT_TRUE(contains(dual, "return FragmentOutput(vec4f(prev.rgb, 1.0), prev);"));
  const std::string plain = build_wgsl_source(c, 0, -1, uniform_form());
  EXPECT_TRUE(contains(plain, "-> @location(0) vec4f {"));
  EXPECT_TRUE(contains(plain, "\n@group(1) @binding(1)\nvar<uniform> imm: Immediate;"));
  EXPECT_FALSE(contains(plain, "enable"));
  // Default options select the immediate form, which needs its own enable directive and another
  // address space for the same block.
  GxShaderOptions immediate;
  EXPECT_EQ(build_wgsl_source(c, 0, -1, immediate).rfind("enable chromium_experimental_immediate;\n", 0), 0u);
  EXPECT_TRUE(contains(build_wgsl_source(c, 0, -1, immediate), "\nvar<immediate> imm: Immediate;"));
  const std::string normals = build_wgsl_source(c, 0, 2, uniform_form());
  // The normal argument is the colour attachment index, so 2 becomes location 2; -1 asks for no
  // normal output.
  EXPECT_TRUE(contains(normals, "@location(2) normal: vec4f,"));
  EXPECT_TRUE(contains(normals, "out.normal = vec4f(0.5, 0.5, 0.5, 0.0);")) << "no normal attribute";
}

TEST(ModuleText, EnhancedTileMode) {
  ShaderConfig c = one_stage();
  c.enhancedAuxPass = 1;
  GxShaderOptions clip = uniform_form();
  clip.clip_distances = true;
  const std::string text = build_wgsl_source(c, kGxVariantDualSource, -1, clip);
  EXPECT_EQ(text.rfind("enable clip_distances;\nenable dual_source_blending;\n", 0), 0u);
  // The clip distances are a built-in vertex output that a fragment shader cannot take as input,
  // so the fragment stage needs a struct of its own.
  EXPECT_TRUE(contains(text, "fn fs_main(in: FragmentInput)"));
  const size_t input = text.find("struct FragmentInput {");
  ASSERT_NE(input, std::string::npos);
  // The search is cut to the body of the struct, because the name may well occur elsewhere in the
  // module.
  EXPECT_EQ(text.substr(input, text.find("};", input) - input).find("enh_clip"), std::string::npos);
  const std::string no_clip = build_wgsl_source(c, 0, -1, uniform_form());
  // Without clip distances the tile rectangle travels to the fragment stage and takes location 0,
  // moving the colour to 1. Pixels outside are then discarded there.
  EXPECT_TRUE(contains(no_clip, "\n    @location(0) @interpolate(flat) enh_tile: vec4f,\n    @location(1) cc0: vec4f,"));
  EXPECT_TRUE(contains(no_clip, "{ discard; }"));
  EXPECT_FALSE(contains(no_clip, "FragmentInput"));
}

TEST(ModuleText, KeysAndNormalTargets) {
  ShaderConfig c = one_stage();
  const GxShaderOptions o = uniform_form();
  std::set<uint64_t> keys;
  for (uint8_t v = 0; v < 3; v++) {
    // Three variants with and without a normal target give six keys, the immediate form a seventh
    // and the changed configuration an eighth. Any collision would shrink the set below 8.
    keys.insert(gx_shader_key(c, -1, v, o));
    keys.insert(gx_shader_key(c, 1, v, o));
  }
  GxShaderOptions imm;
  keys.insert(gx_shader_key(c, -1, 0, imm));
  auto* bytes = reinterpret_cast<uint8_t*>(&c);
  // Flipping one bit deep in the configuration must change the key, so the hash has to reach that
  // byte.
  bytes[2719] ^= 1;
  keys.insert(gx_shader_key(c, -1, 0, o));
  EXPECT_EQ(keys.size(), 8u);
  RenderTargetLayout layout = RenderTargetLayout::empty();
  layout.color_count = 3;
  layout.color[0].kind = 0;
  layout.color[1].kind = kTargetKindSceneNormals;
  layout.color[2].kind = kTargetKindSceneNormals;
  // With two matching attachments the last one is returned.
  EXPECT_EQ(find_normal_target(layout), 2);
  layout.color[1].kind = layout.color[2].kind = 0;
  EXPECT_EQ(find_normal_target(layout), -1);
}

// The dump folder is read once per process: the test runs in a fresh process of its own.
TEST(ModuleTextDeathTest, DumpWritesKeyNamedFile) {
  // In this style the child starts the test program afresh instead of continuing a fork, so it has
  // not yet read the dump folder.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test's child runs this body again: it takes its parent's folder, which the parent removes.
  if (!std::getenv("GX_DUMP_TEST_DIR"))
    setenv("GX_DUMP_TEST_DIR",
           (std::filesystem::temp_directory_path() / ("gx-dump-" + std::to_string(getpid()))).c_str(), 1);
  const std::filesystem::path dir = std::getenv("GX_DUMP_TEST_DIR");
  std::filesystem::create_directories(dir);
  EXPECT_EXIT(
      {
        setenv("EASEL_SHADER_DUMP", dir.c_str(), 1);
        const ShaderConfig c = one_stage();
        const std::string text = build_wgsl_source(c, 0, -1);
        const auto path = dir / fmt::format("{:016x}_e0.wgsl", gx_shader_key(c, -1, 0, current_gx_shader_options()));
        std::exit(std::filesystem::file_size(path) == text.size() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::filesystem::remove_all(dir);
  // The second child then does not inherit the first folder's name: it makes one from its own
  // process id and removes it on the way here.
  unsetenv("GX_DUMP_TEST_DIR");
  // A folder that cannot be written must not stop generation: the text still comes back and the
  // child exits with 0.
  EXPECT_EXIT(
      {
        setenv("EASEL_SHADER_DUMP", "/nonexistent/folder", 1);
        std::exit(build_wgsl_source(one_stage(), 0, -1).empty() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ModuleText, NoGeneratorWarnsOnce) {
  ShaderConfig c = one_stage();
  c.tevStages[0].colorIn[0] = 8;
  c.tevStages[0].texCoord = 4;
  c.tevStages[0].texMap = 0;
  LogCapture log;
  const std::string text = build_wgsl_source(c, 0, -1, uniform_form());
  // Coordinate 4 has no generator behind it, so a constant stands in and the sampling code still
  // finds its variable.
  EXPECT_TRUE(contains(text, "var tc4 = vec4f(0.0, 0.0, 1.0, 1.0);"));
  build_wgsl_source(c, 0, -1, uniform_form());
  // At most one and not exactly one, since the warning is given once per process and may have been
  // used up before the capture began.
  EXPECT_LE(log.count("without a texgen; using (0, 0)"), 1u);
}

// Bump generators read their source's projected coordinate after it is computed, whatever their order.
TEST(ModuleText, BumpGeneratorsInDependencyOrder) {
  ShaderConfig c = one_stage();
  // A count of 9 supplies the binormal and tangent that a bump generator needs.
  c.attrs[GX_VA_NRM] = {1, 9, 4, 16, 0, 0, 0, 0};
  TevStage& t = c.tevStages[0];
  t.colorIn[0] = 8;
  t.texCoord = 1;
  t.texMap = 0;
  // Generator 1 reads coordinate 5. Emitting in index order would use tc5_proj before its
  // declaration, so the source must come first.
  c.texGens[1] = {GX_TG_BUMP0 + 2, 0, GX_IDENTITY, GX_PTIDENTITY, 0, 5};
  c.texGens[5] = {GX_TG_MTX2x4, GX_TG_POS, GX_IDENTITY, GX_PTIDENTITY, 0, 0};
  const std::string text = build_wgsl_source(c, 0, -1, uniform_form());
  const size_t source = text.find("var tc5_proj");
  const size_t bump = text.find("out.tex1_uv = tc5_proj.xy + ");
  ASSERT_NE(source, std::string::npos);
  ASSERT_NE(bump, std::string::npos) << text;
  EXPECT_LT(source, bump);
  // A bump source that is itself a bump generator has no projected coordinate: a zero base.
  c.texGens[5] = {GX_TG_BUMP0, 0, GX_IDENTITY, GX_PTIDENTITY, 0, 1};
  // The two generators now name each other, so no order could satisfy both; the zero base settles
  // it.
  EXPECT_TRUE(contains(build_wgsl_source(c, 0, -1, uniform_form()), "out.tex1_uv = vec2f(0.0) + "));
}

TEST(ModuleTextDeathTest, UntranslatableConfigurations) {
  ShaderConfig c = one_stage();
  c.fogType = 3;
  EXPECT_DEATH(build_wgsl_source(c, 0, -1, uniform_form()), "invalid fog type 3");
  c = one_stage();
  // Both comparisons depend on the alpha, so neither folds away and the combining operation 4, one
  // past the last valid value, is reached.
  c.alphaCompare = {1, 5, 4, 1, 6};
  EXPECT_DEATH(build_wgsl_source(c, 0, -1, uniform_form()), "invalid alpha compare op 4");
  c = one_stage();
  // The stage must sample through coordinate 0, otherwise its generator would not be translated
  // and the bad source would go unnoticed.
  c.tevStages[0].colorIn[0] = 8;
  c.tevStages[0].texCoord = 0;
  c.tevStages[0].texMap = 0;
  c.texGens[0].source = 15;
  EXPECT_DEATH(build_wgsl_source(c, 0, -1, uniform_form()), "unhandled tcg src 15");
}
