/* A game for the enhanced-lighting test: a grey textured wall, lit by its colour channel with the
 * ambient colour only, fills the main view, which the game draws through its view function. Three
 * particle emitters stand in front of the wall: a candle on the left, a sapphire sparkle up on the
 * right and a violet candle low in the middle. The game looks their resources up by name through its
 * archive getter and makes them through its emitter constructor, which links them into the particle
 * manager's emitter list; the camera record holds an identity view matrix, so world and view space
 * are one. The ghost lights' room test is there for the view hook to find. After the wall the view
 * draws its actors through the actor draw pass, once for the bodies and once for the ghost layer: a
 * body square right of the violet candle and a ghost square left of it, both facing the camera a
 * little in front of the candle, so the candle lies behind their faces. Without enhanced lighting
 * the picture is the flat wall and the two flat squares; with it, the emitters light the wall where
 * they stand, the ghost is lit although it faces away (ghosts take light from behind), and the body
 * a little (the character material wraps light round its edges), where an ordinary face turned away
 * from the light would get none. */
typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

#include "gx_stubs.h"

typedef struct {
    u32 words[8];
} GXTexObj;

SDK void GXSetChanAmbColor(u32 chan, GXColor colour) { sdkSink = (int)chan + colour.r; }
SDK void GXSetChanMatColor(u32 chan, GXColor colour) { sdkSink = (int)chan + colour.g; }
SDK void GXLoadNrmMtxImm(Mtx m, u32 id) { sdkSink = (int)(m[0][0] + id); }
SDK void GXSetTexCoordGen2(u32 dst, u32 type, u32 src, u32 mtx, u8 normalize, u32 post) { sdkSink = (int)(dst + type + src + mtx + post) + normalize; }
SDK void GXInitTexObj(GXTexObj* obj, void* image, u16 width, u16 height, u32 format, u32 wrap_s, u32 wrap_t, u8 mipmap) { sdkSink = (int)format; }
SDK void GXInitTexObjLOD(GXTexObj* obj, u32 min, u32 mag, float min_lod, float max_lod, float bias, u8 clamp, u8 edge, u32 aniso) { sdkSink = (int)(min + mag); }
SDK void GXLoadTexObj(GXTexObj* obj, u32 map) { sdkSink = (int)map; }

/* The game's records at the addresses the lighting reads. */
#define WORD(a) (*(volatile u32*)(a))
#define FLOAT(a) (*(volatile float*)(a))
#define HALF(a) (*(volatile u16*)(a))
#define CAMERA 0x803A3820u          /* eye +0, target +12, view matrix +396 */
#define PARTICLE_MANAGER 0x803DA3C0u /* the word at +2740 of the particle system's record */

/* An emitter as the particle system keeps it: its particle counts (+116, +176), its state flags
 * (+190: 0x08 alive, 0x02 emitting), its owner (+196), the next emitter of the list (+524) and its
 * position (+532). */
typedef struct {
    u8 bytes[0x240];
} Emitter;

typedef struct {
    u8 bytes[0x2A0 + 4]; /* +672: the list head */
} Manager;

typedef struct {
    const char* name;
} Resource;

static Manager manager __attribute__((aligned(32)));
static Emitter head __attribute__((aligned(32)));
static Emitter emitters[3] __attribute__((aligned(32)));
static u32 emitterCount;
static Resource resources[3];
static u32 resourceCount;
static char fifo[0x10000] __attribute__((aligned(32)));
static char frameBuffer[640 * 480 * 2] __attribute__((aligned(32)));
static u16 texels[64] __attribute__((aligned(32)));
static GXTexObj texture;

#define AT32(p, off) (*(volatile u32*)((u8*)(p) + (off)))
#define ATF(p, off) (*(volatile float*)((u8*)(p) + (off)))
#define AT16(p, off) (*(volatile u16*)((u8*)(p) + (off)))

/* The archive's resource getter: the resource of a name. */
__attribute__((noipa, noinline)) void* getResource__Q24Mirl7ArchiveFUlPCc(void* archive, u32 kind, const char* name) {
    Resource* r = &resources[resourceCount++ % 3];
    r->name = name;
    return r;
}

/* The emitter constructor: a new emitter of a resource, at the front of the manager's list. */
__attribute__((noipa, noinline)) Emitter* fn_8015FE9C(Manager* m, Resource* resource) {
    Emitter* e = &emitters[emitterCount++ % 3];
    Emitter* h = (Emitter*)AT32(m, 672);
    AT32(e, 524) = AT32(h, 524);
    AT32(h, 524) = (u32)e;
    AT32(e, 116) = 24;
    AT32(e, 176) = 0;
    AT16(e, 190) = 0x000A;
    AT32(e, 196) = 0;
    return e;
}

/* Whether a ghost in a room shows: the ghost lights look this function up. No ghosts walk this game. */
__attribute__((noipa, noinline, used)) u32 fn_8001CE1C(u32 room, u32 mask) { return room < 80 && (mask & 1); }

static void vertex(float x, float y, float z, float s, float t) {
    WGPIPE->f32 = x;
    WGPIPE->f32 = y;
    WGPIPE->f32 = z;
    WGPIPE->f32 = 0;
    WGPIPE->f32 = 0;
    WGPIPE->f32 = 1;
    WGPIPE->f32 = s;
    WGPIPE->f32 = t;
}

/* The actor draw pass: mode bits 0x30 both set draw the ghost layer, otherwise the bodies. Each layer
 * here is one square 60 units wide at depth 690, its normal towards the camera; the violet candle
 * burns 90 units beside each, 10 units behind their plane. */
__attribute__((noipa, noinline)) void fn_80060E70(u32 mode) {
    const float x = (mode & 0x30) == 0x30 ? -210.0f : -30.0f, y = -324.0f, z = -690.0f;
    GXBegin(0x80, 0, 4);
    vertex(x - 30, y - 30, z, 0, 0);
    vertex(x + 30, y - 30, z, 1, 0);
    vertex(x + 30, y + 30, z, 1, 1);
    vertex(x - 30, y + 30, z, 0, 1);
}

/* The view function: the wall, 1000 units ahead, wider than the 60-degree view, then the actors. */
__attribute__((noipa, noinline)) void fn_8000BB98(u32 view) {
    static const GXColor ambient = {0x50, 0x50, 0x50, 0xFF};
    static const GXColor material = {0xFF, 0xFF, 0xFF, 0xFF};
    static Mtx identity = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    const float cot = 1.7320508f, n = 1, f = 5000;
    static Mtx44 persp;
    persp[0][0] = cot / (4.0f / 3.0f);
    persp[1][1] = cot;
    persp[2][2] = -n / (f - n);
    persp[2][3] = -(f * n) / (f - n);
    persp[3][2] = -1;
    GXSetViewport(0, 0, 640, 480, 0, 1);
    GXSetProjection(persp, 0);
    GXLoadPosMtxImm(identity, 0);
    GXLoadNrmMtxImm(identity, 0);
    GXSetCurrentMtx(0);
    GXSetCullMode(0);
    GXSetZMode(1, 3, 1); /* less-equal, update */
    GXSetBlendMode(0, 1, 0, 0);
    GXClearVtxDesc();
    GXSetVtxDesc(9, 1);  /* position */
    GXSetVtxDesc(10, 1); /* normal */
    GXSetVtxDesc(13, 1); /* texture coordinate 0 */
    GXSetVtxAttrFmt(0, 9, 1, 4, 0);  /* XYZ, F32 */
    GXSetVtxAttrFmt(0, 10, 0, 4, 0); /* normal XYZ, F32 */
    GXSetVtxAttrFmt(0, 13, 1, 4, 0); /* ST, F32 */
    GXSetNumChans(1);
    GXSetChanAmbColor(4, ambient);
    GXSetChanMatColor(4, material);
    GXSetChanCtrl(4, 1, 0, 0, 0, 2, 2); /* lit, register colours, no lights of its own */
    GXSetNumTexGens(1);
    GXSetTexCoordGen2(0, 1, 4, 60, 0, 125);
    GXLoadTexObj(&texture, 0);
    GXSetNumTevStages(1);
    GXSetTevOrder(0, 0, 0, 4);
    GXSetTevOp(0, 0); /* modulate: texel times the lit colour */
    GXBegin(0x80, 0, 4);
    vertex(-1200, -900, -1000, 0, 0);
    vertex(1200, -900, -1000, 1, 0);
    vertex(1200, 900, -1000, 1, 1);
    vertex(-1200, 900, -1000, 0, 1);
    fn_80060E70(0x10);
    fn_80060E70(0x30);
}

static void placeEmitter(const char* name, float x, float y, float z) {
    Resource* r = getResource__Q24Mirl7ArchiveFUlPCc(0, 0, name);
    Emitter* e = fn_8015FE9C(&manager, r);
    ATF(e, 532) = x;
    ATF(e, 536) = y;
    ATF(e, 540) = z;
}

int main(void) {
    static const GXColor black = {0, 0, 0, 0xFF};
    u32 frame, i;
    (void)quad; /* the shared stubs' quad is not drawn here */
    for (i = 0; i < 64; i++) texels[i] = 0xC618; /* light grey RGB565 */
    for (i = 0; i < 3; i++) FLOAT(CAMERA + 4 * i) = 0;
    FLOAT(CAMERA + 12) = 0;
    FLOAT(CAMERA + 16) = 0;
    FLOAT(CAMERA + 20) = -1;
    for (i = 0; i < 12; i++) FLOAT(CAMERA + 396 + 4 * i) = (i == 0 || i == 5 || i == 10) ? 1.0f : 0.0f;
    AT32(&manager, 672) = (u32)&head;
    AT32(&head, 524) = (u32)&head;
    WORD(PARTICLE_MANAGER) = (u32)&manager;
    placeEmitter("effect/candle.pcr", -400, -6, -900);
    placeEmitter("effect/kira_sapphire.pcr", 450, 250, -930);
    placeEmitter("effect/candle_vio.pcr", -120, -330, -700); /* its light 6 units higher */

    OSReport("game: running\n");
    VIInit();
    GXInit(fifo, sizeof fifo);
    GXInitTexObj(&texture, texels, 8, 8, 4 /* RGB565 */, 0, 0, 0);
    GXInitTexObjLOD(&texture, 0, 0, 0.0f, 0.0f, 0.0f, 0, 0, 0);
    GXSetCopyClear(black, 0x00FFFFFF);
    for (frame = 1;; frame++) {
        fn_8000BB98(0);
        GXCopyDisp(frameBuffer, 1);
        VISetNextFrameBuffer(frameBuffer);
        VIFlush();
        VIWaitForRetrace();
        if (frame == 1) OSReport("game: first frame done\n");
    }
    return 0;
}
