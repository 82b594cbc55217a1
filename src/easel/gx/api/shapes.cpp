// Host GX shapes: cylinder, cube, subdivided icosahedron and the other solids, drawn in vertex format 3
// with the caller's vertex state saved around them.
#include "easel/gx/api/gx_api.h"
#include "easel/gx/gx_enums.h"
#include "easel/log.h"

#include <cmath>
#include <cstring>

namespace easel::gx {
namespace {

// Draws solids by sending vertices straight through the GX immediate calls. A drawing function
// checks its arguments, calls begin_shape to save the caller's vertex setup and select position
// plus normal, emits its primitives, and calls end_shape to restore the setup. The cube, banded
// sphere and torus also emit texture coordinates if the caller had them enabled. Recursive
// subdivision serves both GXDrawSphere1 and GXGenNormalTable; the latter only fills a table and
// leaves GX state alone.
constexpr LogModule Log{"easel::gx"};
constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
constexpr uint8_t kShapeFormat = 3;
// Bounds the sine and cosine arrays on GXDrawCylinder's stack, which hold one entry more than
// this.
constexpr uint8_t kMaxCylinderSides = 99;
// 20 x 4^5 = 20480 triangles: deeper spheres take minutes and tables grow past any caller's.
constexpr uint8_t kMaxSphereDepth = 5;

struct Vec3 {
  float x, y, z;
};
Vec3 add(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 scale(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
// The input must have non-zero length, as the division is unguarded.
Vec3 normalise(Vec3 a) {
  const float len = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
  return {a.x / len, a.y / len, a.z / len};
}

// X*X + Z*Z is 1, so the icosahedron's corners are unit vectors and can double as their own
// normals.
constexpr float X = 0.525731087f, Z = 0.850650787f;
constexpr Vec3 kIcosaVerts[12] = {{-X, 0, Z}, {X, 0, Z}, {-X, 0, -Z}, {X, 0, -Z}, {0, Z, X}, {0, Z, -X},
                                  {0, -Z, X}, {0, -Z, -X}, {Z, X, 0}, {-Z, X, 0}, {Z, -X, 0}, {-Z, -X, 0}};
constexpr uint8_t kIcosaFaces[20][3] = {{0, 4, 1}, {0, 9, 4}, {9, 5, 4}, {4, 5, 8}, {4, 8, 1},  {8, 10, 1}, {8, 3, 10},
                                        {5, 3, 8}, {5, 2, 3}, {2, 7, 3}, {7, 10, 3}, {7, 6, 10}, {7, 11, 6}, {11, 0, 6},
                                        {0, 1, 6}, {6, 1, 10}, {9, 0, 11}, {9, 11, 2}, {9, 2, 5}, {7, 2, 11}};
constexpr Vec3 kOctaVerts[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
constexpr uint8_t kOctaFaces[8][3] = {{0, 4, 2}, {1, 2, 4}, {0, 3, 4}, {1, 4, 3}, {0, 2, 5}, {1, 5, 2}, {0, 5, 3}, {1, 3, 5}};
// Every corner lies about 0.866 from the centre, not 1, so GXDrawDodeca computes a normal per face
// and does not reuse positions.
constexpr float A = 0.809015f, B = 0.309015f;
constexpr Vec3 kDodecaVerts[20] = {{-A, 0, B},  {-A, 0, -B}, {A, 0, -B},  {A, 0, B},     {B, -A, 0},    {-B, -A, 0},
                                   {-B, A, 0},  {B, A, 0},   {0, B, -A},  {0, -B, -A},   {0, -B, A},    {0, B, A},
                                   {-.5f, -.5f, .5f}, {-.5f, -.5f, -.5f}, {.5f, -.5f, -.5f}, {.5f, -.5f, .5f},
                                   {-.5f, .5f, .5f},  {-.5f, .5f, -.5f},  {.5f, .5f, -.5f},  {.5f, .5f, .5f}};
constexpr uint32_t kDodecaFaces[12][5] = {{0, 12, 10, 11, 16}, {1, 17, 8, 9, 13},  {2, 14, 9, 8, 18},  {3, 19, 11, 10, 15},
                                          {4, 14, 2, 3, 15},   {5, 12, 0, 1, 13},  {6, 17, 1, 0, 16},  {7, 19, 3, 2, 18},
                                          {8, 17, 6, 7, 18},   {9, 14, 4, 5, 13},  {10, 12, 5, 4, 15}, {11, 19, 7, 6, 16}};

// The caller's vertex descriptor and format 3, saved while a shape draws (shapes do not nest).
struct SavedVertexState {
  // GXGetVtxDescv writes 23 entries and GXGetVtxAttrFmtv writes 13, so both arrays have one to
  // spare. Adding attributes to those queries means growing these.
  GXVtxDescList desc[24];
  GXVtxAttrFmtList fmt[14];
  // Taken before the descriptor is cleared; afterwards GXGetVtxDesc could no longer tell what the
  // caller had enabled.
  bool had_tex0;
  bool had_nbt;
};
SavedVertexState g_saved;

// Everything is saved before GXClearVtxDesc wipes it. A second call before end_shape would
// overwrite g_saved with the shape's own setup and lose the caller's.
void begin_shape() {
  GXGetVtxDescv(g_saved.desc);
  GXGetVtxAttrFmtv(kShapeFormat, g_saved.fmt);
  uint32_t type = GX_NONE;
  GXGetVtxDesc(GX_VA_TEX0, &type);
  g_saved.had_tex0 = type != GX_NONE;
  GXGetVtxDesc(GX_VA_NBT, &type);
  g_saved.had_nbt = type != GX_NONE;
  GXClearVtxDesc();
  GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
  GXSetVtxDesc(GX_VA_NRM, GX_DIRECT);
  GXSetVtxAttrFmt(kShapeFormat, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
  GXSetVtxAttrFmt(kShapeFormat, GX_VA_NRM, GX_NRM_XYZ, GX_F32, 0);
}

// Must run on every path that called begin_shape; the argument checks return before that point.
void end_shape() {
  GXSetVtxDescv(g_saved.desc);
  GXSetVtxAttrFmtv(kShapeFormat, g_saved.fmt);
}

// Position goes first, then the normal, matching the order GX expects for the enabled attributes.
// Texture coordinates must follow this call.
void vertex(Vec3 p, Vec3 n) {
  GXPosition3f32(p.x, p.y, p.z);
  GXNormal3f32(n.x, n.y, n.z);
}

void triangle(Vec3 a, Vec3 b, Vec3 c) {
  GXBegin(GX_TRIANGLES, kShapeFormat, 3);
  // Positions are passed as normals, which is right only for corners on the unit sphere.
  vertex(a, a);
  vertex(b, b);
  vertex(c, c);
  GXEnd();
}

// Splits a spherical triangle `depth` times, handing each smallest triangle to `leaf`.
template <typename Leaf>
void subdivide(uint8_t depth, Vec3 a, Vec3 b, Vec3 c, Leaf&& leaf) {
  if (depth == 0) {
    leaf(a, b, c);
    return;
  }
  // Midpoints are pushed back out to the unit sphere, so each level rounds the shape. One triangle
  // becomes four: three at the corners and one in the middle, all with the parent's winding. The
  // 20 icosahedron faces give 80 triangles at depth 1.
  const Vec3 ab = normalise(add(a, b)), bc = normalise(add(b, c)), ac = normalise(add(a, c));
  subdivide(depth - 1, a, ab, ac, leaf);
  subdivide(depth - 1, b, bc, ab, leaf);
  subdivide(depth - 1, c, ac, bc, leaf);
  subdivide(depth - 1, ab, bc, ac, leaf);
}

// The normal-table form: corners of depth-0 triangles appended once each.
struct NormalTable {
  // Storage belongs to the caller and its capacity is not checked.
  float* table;
  uint32_t count;
  void add_vertex(Vec3 v) {
    // Exact comparison is enough, because neighbouring triangles compute a shared midpoint from
    // the same two corners and a + b equals b + a in floating point. The scan is linear, so the
    // total cost grows with the square of the vertex count.
    for (uint32_t i = 0; i < count; i++) {
      if (table[3 * i] == v.x && table[3 * i + 1] == v.y && table[3 * i + 2] == v.z) return;
    }
    table[3 * count] = v.x;
    table[3 * count + 1] = v.y;
    table[3 * count + 2] = v.z;
    count++;
  }
};

uint8_t clamp_depth(uint8_t depth, const char* what) {
  if (depth <= kMaxSphereDepth) return depth;
  Log.report(EASEL_LOG_WARNING, "{}: subdivision depth {} limited to {}", what, depth, kMaxSphereDepth);
  return kMaxSphereDepth;
}

} // namespace
} // namespace easel::gx

using namespace easel::gx;

extern "C" {

void GXDrawCylinder(uint8_t sides) {
  if (sides == 0) {
    Log.report(EASEL_LOG_WARNING, "GXDrawCylinder: a cylinder needs at least one side");
    return;
  }
  if (sides > kMaxCylinderSides) {
    Log.report(EASEL_LOG_WARNING, "GXDrawCylinder: {} sides limited to {}", sides, kMaxCylinderSides);
    sides = kMaxCylinderSides;
  }
  float c[kMaxCylinderSides + 1], s[kMaxCylinderSides + 1];
  // The loop includes i == sides to repeat the starting angle and close the wall. Six sides need
  // seven columns, or 14 strip vertices.
  for (uint32_t i = 0; i <= sides; i++) {
    const float angle = kTwoPi * static_cast<float>(i) / static_cast<float>(sides);
    c[i] = std::cos(angle);
    s[i] = std::sin(angle);
  }
  begin_shape();
  GXBegin(GX_TRIANGLESTRIP, kShapeFormat, static_cast<uint16_t>(2 * sides + 2));
  for (uint32_t i = 0; i <= sides; i++) {
    // The wall has radius 1 and runs from z = -1 to 1. Its normals have no z part, so it shades
    // smoothly around the axis.
    vertex({c[i], s[i], -1}, {c[i], s[i], 0});
    vertex({c[i], s[i], 1}, {c[i], s[i], 0});
  }
  GXEnd();
  GXBegin(GX_TRIANGLEFAN, kShapeFormat, static_cast<uint16_t>(sides + 2));
  vertex({0, 0, 1}, {0, 0, 1});
  // Negating the sine reverses the direction of travel. This cap and the bottom one then both run
  // clockwise seen from outside, which keeps them front-facing.
  for (uint32_t i = 0; i <= sides; i++) vertex({c[i], -s[i], 1}, {0, 0, 1});
  GXEnd();
  GXBegin(GX_TRIANGLEFAN, kShapeFormat, static_cast<uint16_t>(sides + 2));
  vertex({0, 0, -1}, {0, 0, -1});
  for (uint32_t i = 0; i <= sides; i++) vertex({c[i], s[i], -1}, {0, 0, -1});
  GXEnd();
  end_shape();
}

void GXDrawCube(void) {
  // Each row holds a face's normal and its two in-plane axes, u and v, which also serve as the
  // tangent vectors.
  static constexpr Vec3 kFaces[6][3] = {{{-1, 0, 0}, {0, 0, -1}, {0, 1, 0}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, -1}},
                                        {{0, -1, 0}, {-1, 0, 0}, {0, 0, 1}}, {{0, 1, 0}, {0, 0, 1}, {-1, 0, 0}},
                                        {{0, 0, -1}, {0, -1, 0}, {1, 0, 0}}, {{0, 0, 1}, {1, 0, 0}, {0, -1, 0}}};
  static constexpr int8_t kTexCoords[4][2] = {{1, 1}, {0, 1}, {0, 0}, {1, 0}};
  begin_shape();
  // begin_shape has already cleared the descriptor, so the caller's choices are read from the
  // saved flags.
  const bool nbt = g_saved.had_nbt, tex = g_saved.had_tex0;
  if (nbt) {
    GXSetVtxDesc(GX_VA_NBT, GX_DIRECT);
    GXSetVtxAttrFmt(kShapeFormat, GX_VA_NBT, GX_NRM_NBT, GX_F32, 0);
  }
  if (tex) {
    GXSetVtxDesc(GX_VA_TEX0, GX_DIRECT);
    GXSetVtxAttrFmt(kShapeFormat, GX_VA_TEX0, GX_TEX_ST, GX_S8, 0);
  }
  GXBegin(GX_QUADS, kShapeFormat, 24);
  for (const auto& face : kFaces) {
    const Vec3 n = face[0], u = face[1], v = face[2];
    const Vec3 corners[4] = {add(add(n, u), v), add(sub(n, u), v), sub(sub(n, u), v), sub(add(n, u), v)};
    for (int k = 0; k < 4; k++) {
      // Corners such as (1, 1, 1) have length 1.732; multiplying by 0.577 puts them on the unit
      // sphere.
      const Vec3 p = scale(corners[k], 0.57735026f);
      GXPosition3f32(p.x, p.y, p.z);
      GXNormal3f32(n.x, n.y, n.z);
      // The NBT descriptor set above expects three vectors per vertex. Sending fewer or more would
      // shift all the data that follows.
      if (nbt) {
        GXNormal3f32(u.x, u.y, u.z);
        GXNormal3f32(v.x, v.y, v.z);
      }
      if (tex) GXTexCoord2s8(kTexCoords[k][0], kTexCoords[k][1]);
    }
  }
  GXEnd();
  end_shape();
}

void GXDrawSphere1(uint8_t depth) {
  depth = clamp_depth(depth, "GXDrawSphere1");
  begin_shape();
  for (int f = 19; f >= 0; f--) {
    const uint8_t* face = kIcosaFaces[f];
    // Depth 0 passes the faces through unsplit, which is how GXDrawIcosahedron reuses this
    // function.
    subdivide(depth, kIcosaVerts[face[0]], kIcosaVerts[face[1]], kIcosaVerts[face[2]], triangle);
  }
  end_shape();
}

void GXDrawIcosahedron(void) { GXDrawSphere1(0); }

void GXDrawOctahedron(void) {
  begin_shape();
  for (int f = 7; f >= 0; f--) {
    const uint8_t* face = kOctaFaces[f];
    triangle(kOctaVerts[face[0]], kOctaVerts[face[1]], kOctaVerts[face[2]]);
  }
  end_shape();
}

void GXDrawDodeca(void) {
  begin_shape();
  for (const auto& face : kDodecaFaces) {
    const Vec3* p = kDodecaVerts;
    // The cross product of two edges at the second corner points outward. For the first face it is
    // about (-0.53, 0, 0.85), and all five corners share it for flat shading.
    const Vec3 n = normalise(cross(sub(p[face[2]], p[face[1]]), sub(p[face[0]], p[face[1]])));
    GXBegin(GX_TRIANGLEFAN, kShapeFormat, 5);
    // Corners are listed counter-clockwise seen from outside, so they go out in reverse to wind
    // clockwise like the other solids.
    for (int k = 4; k >= 0; k--) vertex(p[face[k]], n);
    GXEnd();
  }
  end_shape();
}

void GXDrawSphere(uint8_t major, uint8_t minor) {
  if (major == 0 || minor == 0) {
    Log.report(EASEL_LOG_WARNING, "GXDrawSphere: {} bands of {} steps draw nothing", major, minor);
    return;
  }
  // major counts bands from pole to pole and minor counts steps around the axis. With 8 and 16,
  // that is eight strips of 34 vertices each.
  const float major_step = kPi / major, minor_step = kTwoPi / minor;
  begin_shape();
  const bool tex = g_saved.had_tex0;
  if (tex) {
    GXSetVtxDesc(GX_VA_TEX0, GX_DIRECT);
    GXSetVtxAttrFmt(kShapeFormat, GX_VA_TEX0, GX_TEX_ST, GX_F32, 0);
  }
  for (uint32_t i = 0; i < major; i++) {
    const float a = i * major_step, b = a + major_step;
    // Band 0 starts at the +z pole, where r0 is 0, so its upper edge shrinks to a point.
    const float r0 = std::sin(a), r1 = std::sin(b), z0 = std::cos(a), z1 = std::cos(b);
    GXBegin(GX_TRIANGLESTRIP, kShapeFormat, static_cast<uint16_t>(2 * minor + 2));
    for (uint32_t j = 0; j <= minor; j++) {
      const float c = j * minor_step, x = std::cos(c), y = std::sin(c);
      vertex({x * r1, y * r1, z1}, {x * r1, y * r1, z1});
      // Each vertex needs its own texture coordinate right after its normal. This one belongs to
      // the band's far edge, hence i + 1; the near edge below uses i.
      if (tex) GXTexCoord2f32(static_cast<float>(j) / minor, static_cast<float>(i + 1) / major);
      vertex({x * r0, y * r0, z0}, {x * r0, y * r0, z0});
      if (tex) GXTexCoord2f32(static_cast<float>(j) / minor, static_cast<float>(i) / major);
    }
    GXEnd();
  }
  end_shape();
}

void GXDrawTorus(float rc, uint8_t rings, uint8_t sides) {
  if (rings == 0 || sides == 0) {
    Log.report(EASEL_LOG_WARNING, "GXDrawTorus: {} rings of {} sides draw nothing", rings, sides);
    return;
  }
  // Centring the tube at 1 - rc fixes the outer radius at 1. With rc = 0.25 the ring radius runs
  // from 0.5 on the inside to 1 on the outside.
  const float rt = 1.0f - rc;
  begin_shape();
  const bool tex = g_saved.had_tex0;
  if (tex) {
    GXSetVtxDesc(GX_VA_TEX0, GX_DIRECT);
    GXSetVtxAttrFmt(kShapeFormat, GX_VA_TEX0, GX_TEX_ST, GX_F32, 0);
  }
  for (uint32_t i = 0; i < rings; i++) {
    GXBegin(GX_TRIANGLESTRIP, kShapeFormat, static_cast<uint16_t>(2 * sides + 2));
    for (uint32_t j = 0; j <= sides; j++) {
      // The modulo brings the last column back to angle 0 exactly, so the seam closes without
      // rounding gaps. The texture coordinate uses the unwrapped j to reach 1 there.
      const float t = static_cast<float>(j % sides) * kTwoPi / sides;
      // Visits ring i + 1 before ring i, which sets the strip's winding; the modulo on the next
      // line joins the last ring to the first.
      for (uint32_t k : {1u, 0u}) {
        const float s = static_cast<float>((i + k) % rings) * kTwoPi / rings;
        const float ring = rt - rc * std::cos(s);
        vertex({ring * std::cos(t), ring * std::sin(t), rc * std::sin(s)},
               {-std::cos(t) * std::cos(s), -std::sin(t) * std::cos(s), std::sin(s)});
        if (tex) GXTexCoord2f32(static_cast<float>(i + k) / rings, static_cast<float>(j) / sides);
      }
    }
    GXEnd();
  }
  end_shape();
}

// Returns the number of vectors, not floats. Starting from an octahedron, depth 0 yields 6 and
// depth 1 yields 18, one more for each of the 12 edges. At the depth limit of 5 there are 4098, so
// the table needs 12294 floats.
uint32_t GXGenNormalTable(uint8_t depth, float* table) {
  NormalTable t{table, 0};
  depth = clamp_depth(depth, "GXGenNormalTable");
  for (int f = 7; f >= 0; f--) {
    const uint8_t* face = kOctaFaces[f];
    // t is captured by reference, so its count carries over from face to face and corners shared
    // between faces are stored once.
    subdivide(depth, kOctaVerts[face[0]], kOctaVerts[face[1]], kOctaVerts[face[2]], [&t](Vec3 a, Vec3 b, Vec3 c) {
      t.add_vertex(a);
      t.add_vertex(b);
      t.add_vertex(c);
    });
  }
  return t.count;
}

} // extern "C"
