/* A game for the model viewer: each frame it clears to its own colour and ends the frame in the
 * game's end-of-frame function (the viewer draws there, before the display copy). Beside it stand
 * the game functions the viewer runs, under their names in the symbol map: the heap (create, empty,
 * allocate from the current heap); for a "bmd" model the model data loader, the model constructor,
 * the draw buffers and the 3D library's matrix copy and draw calls; for an "mdl" model in its bind
 * pose the data and animation preparation, the model constructor (joint matrices from the current
 * heap), the animation binding, the identity matrix, the joint finish and the draw steps. The
 * stand-in model of either kind is a cube drawn through the GX calls: its half size and colour lie
 * in the file's header padding (bytes 0x18..0x1F), a zero alpha draws nothing, and a "bmd" file
 * whose byte 0x10 is 'X' does not load. */
typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

#include "gx_stubs.h"

SDK void GXSetScissor(u32 x, u32 y, u32 w, u32 h) { sdkSink = (int)(x + y + w + h); }
SDK void GXSetChanMatColor(u32 chan, const void* colour) { sdkSink = (int)chan; }
SDK void GXSetChanAmbColor(u32 chan, const void* colour) { sdkSink = (int)chan; }
SDK void GXSetNumIndStages(u8 n) { sdkSink = n; }
SDK void GXSetTevDirect(u32 stage) { sdkSink = (int)stage; }
SDK void GXSetAlphaCompare(u32 c0, u8 r0, u32 op, u32 c1, u8 r1) { sdkSink = (int)(c0 + r0 + op + c1 + r1); }
SDK void GXSetColorUpdate(u8 on) { sdkSink = on; }
SDK void GXSetAlphaUpdate(u8 on) { sdkSink = on; }
SDK void GXSetDstAlpha(u8 on, u8 a) { sdkSink = on + a; }
SDK void GXSetZCompLoc(u8 before) { sdkSink = before; }
SDK void GXSetFog(u32 type, float s, float e, float n, float f, const void* colour) { sdkSink = (int)(type + s + e + n + f); }
SDK void GXSetTexCoordGen2(u32 dst, u32 type, u32 src, u32 mtx, u8 normalize, u32 post) {
    sdkSink = (int)(dst + type + src + mtx + post) + normalize;
}
SDK void GXInitLightPos(void* light, float x, float y, float z) { sdkSink = (int)(x + y + z); }
SDK void GXInitLightColor(void* light, const void* colour) { sdkSink = 7; }
SDK void GXInitLightAttn(void* light, float a0, float a1, float a2, float k0, float k1, float k2) {
    sdkSink = (int)(a0 + a1 + a2 + k0 + k1 + k2);
}
SDK void GXLoadLightObjImm(void* light, u32 id) { sdkSink = (int)id; }

#define WORD(a) (*(volatile u32*)(a))
#define SYSTEM_HEAP 0x804D94F0u /* the game's heap words: system, current, root */
#define CURRENT_HEAP 0x804D94F4u
#define ROOT_HEAP 0x804D94F8u
#define SYSTEM 0x804C8898u       /* the 3D library's system object: view matrix at +0, draw buffers at +68 */

/* ---- Heap: base, end and cursor in the heap object. */
typedef struct {
    u32 base, end, cursor;
} Heap;

__attribute__((noipa, noinline)) void fn_801CEB80(Heap* heap, u32 memory, u32 size, u32 parent, u32 flags) {
    heap->base = heap->cursor = memory;
    heap->end = memory + size;
}

__attribute__((noipa, noinline)) void fn_801CF578(Heap* heap) { heap->cursor = heap->base; }

/* Allocation from a heap, or from the current one when none is given; 0 when it is full. */
__attribute__((noipa, noinline)) u32 fn_801CE2A0(u32 size, u32 align, Heap* heap) {
    u32 at;
    if (!heap) heap = (Heap*)WORD(CURRENT_HEAP);
    if (!heap || heap->end == 0) return 0;
    if (align < 4) align = 4;
    at = (heap->cursor + align - 1) & ~(align - 1);
    if (at + size > heap->end) return 0;
    heap->cursor = at + size;
    return at;
}

/* ---- The "bmd" model: data, model object, draw buffers. */
typedef struct {
    u8 magic[16];
    u8 flag, pad[7];
    float half;
    u8 rgba[4];
} ModelFile;

typedef struct {
    ModelFile* data;
    u32 pad[6];
    float placement[12]; /* +28 */
} Model;

static volatile u32 modelsMade;
static volatile u32 badConstructorArgument;
static Model* current;
static u32 drawnThisFrame;

/* The data loader runs with the viewer heap current; it keeps a small record there. */
__attribute__((noipa, noinline)) ModelFile* fn_801C3CC0(ModelFile* file, u32 flags) {
    u32 record = fn_801CE2A0(64, 32, 0);
    if (!record || file->flag == 'X') return 0;
    WORD(record) = (u32)file;
    return file;
}

__attribute__((noipa, noinline)) void fn_801C71A4(Model* model, ModelFile* data, u32 flags, u32 fourth) {
    model->data = data;
    if (fourth != 0) badConstructorArgument = fourth;
    modelsMade++;
}

__attribute__((noipa, noinline)) void fn_801BFF44(u32* buffer, u32 size) { buffer[0] = size; }

__attribute__((noipa, noinline)) void fn_801B7338(const float* src, float* dst) {
    int i;
    for (i = 0; i < 12; i++) dst[i] = src[i];
}

__attribute__((noipa, noinline)) void fn_801C7814(Model* model) { current = model; }
__attribute__((noipa, noinline)) void fn_801C79F0(Model* model) { sdkSink = (int)(u32)model; }
__attribute__((noipa, noinline)) void fn_801B5F2C(u32 system) { sdkSink = (int)system; }
__attribute__((noipa, noinline)) void fn_800AAF5C(void) { sdkSink = 8; }
__attribute__((noipa, noinline)) void fn_801C043C(u32* buffer) { buffer[1] = WORD(SYSTEM + 76); }

/* The room draw ("bin" models; none here). */
__attribute__((noipa, noinline)) void fn_80015CF4(u32 room, u32 animation, u32 list, u32 mask) { sdkSink = (int)list; }

/* The "mdl" pass's switch, kept and put back around it. */
static u32 mdlSwitch;
__attribute__((noipa, noinline)) u32 fn_8005C2C0(void) { return mdlSwitch; }
__attribute__((noipa, noinline)) void fn_8005C2B8(u32 v) { mdlSwitch = v; }

static void concat(const float* a, const float* b, float* out) {
    int r, c;
    for (r = 0; r < 3; r++)
        for (c = 0; c < 4; c++)
            out[r * 4 + c] = a[r * 4] * b[c] + a[r * 4 + 1] * b[4 + c] + a[r * 4 + 2] * b[8 + c] + (c == 3 ? a[r * 4 + 3] : 0);
}

static void vertex(float x, float y, float z, u32 rgba) {
    WGPIPE->f32 = x;
    WGPIPE->f32 = y;
    WGPIPE->f32 = z;
    WGPIPE->u32 = rgba;
}

/* A cube of the file's half size and colour, through this model-view matrix. */
static void drawCubeWith(const ModelFile* f, const float* modelView);

/* The cube of the current model, through the view matrix the viewer put in the system object. */
static void drawCube(Model* model) {
    static float modelView[12] __attribute__((aligned(32)));
    concat((const float*)SYSTEM, model->placement, modelView);
    drawCubeWith(model->data, modelView);
}

static void drawCubeWith(const ModelFile* f, const float* modelView) {
    static const signed char faces[6][4][3] = {
        {{-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}},     {{1, -1, -1}, {-1, -1, -1}, {-1, 1, -1}, {1, 1, -1}},
        {{1, -1, 1}, {1, -1, -1}, {1, 1, -1}, {1, 1, 1}},     {{-1, -1, -1}, {-1, -1, 1}, {-1, 1, 1}, {-1, 1, -1}},
        {{-1, 1, 1}, {1, 1, 1}, {1, 1, -1}, {-1, 1, -1}},     {{-1, -1, -1}, {1, -1, -1}, {1, -1, 1}, {-1, -1, 1}}};
    const u32 rgba = (u32)f->rgba[0] << 24 | (u32)f->rgba[1] << 16 | (u32)f->rgba[2] << 8 | 0xFF;
    const float h = f->half;
    int i, j;
    if (f->rgba[3] == 0) return;
    GXLoadPosMtxImm((float(*)[4])modelView, 0);
    GXSetCurrentMtx(0);
    GXSetCullMode(0);
    GXSetNumChans(1);
    GXSetChanCtrl(4, 0, 0, 1, 0, 0, 2); /* the vertex colour, unlit */
    GXSetNumTexGens(0);
    GXSetNumTevStages(1);
    GXSetTevOrder(0, 0xFF, 0xFF, 4);
    GXSetTevOp(0, 4); /* pass the colour */
    GXClearVtxDesc();
    GXSetVtxDesc(9, 1);
    GXSetVtxDesc(11, 1);
    GXSetVtxAttrFmt(0, 9, 1, 4, 0);  /* XYZ, F32 */
    GXSetVtxAttrFmt(0, 11, 1, 5, 0); /* RGBA8 */
    for (i = 0; i < 6; i++) {
        GXBegin(0x80, 0, 4);
        for (j = 0; j < 4; j++) vertex(faces[i][j][0] * h, faces[i][j][1] * h, faces[i][j][2] * h, rgba);
    }
    drawnThisFrame++;
}

/* Each draw buffer is drawn; the opaque one (mode 3) holds the cube. */
__attribute__((noipa, noinline)) void fn_801C0050(u32* buffer) {
    if (current && buffer[1] == 3) drawCube(current);
}

/* ---- The "mdl" model: a file whose joint count is at bytes 8..9, the model object (276 bytes)
 * holding the file at +8 and its joint matrices at +20. */
typedef struct {
    u32 pad0[2];
    ModelFile* file; /* +8 */
    u32 pad1[2];
    float* joints; /* +20 */
} MdlModel;

static volatile u32 mdlModelsMade, mdlDrawn;
static const float* mdlView;

__attribute__((noipa, noinline)) void fn_80061B40(u8* file) { sdkSink = file[0]; }
__attribute__((noipa, noinline)) void fn_80061A24(u8* animation) { sdkSink = animation[0]; }

/* The constructor runs with the viewer heap current: the joint matrices come from there. */
__attribute__((noipa, noinline)) void __ct__8S3DModelFll(MdlModel* model, ModelFile* file, u32 flags) {
    const u32 joints = ((const u8*)file)[8] << 8 | ((const u8*)file)[9];
    model->file = file;
    model->joints = (float*)fn_801CE2A0(48 * (joints ? joints : 1), 32, 0);
    mdlModelsMade++;
}

__attribute__((noipa, noinline)) void fn_8005AA3C(MdlModel* model, u8* animation) { sdkSink = animation[6]; }

__attribute__((noipa, noinline)) void PSMTXIdentity(float* m) {
    int i;
    for (i = 0; i < 12; i++) m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

__attribute__((noipa, noinline)) void fn_80058850(MdlModel* model) { sdkSink = (int)(u32)model->joints; }

/* The draw steps: the view matrix, the switches around the surfaces, the surfaces (the cube) and
 * the translucent rest (nothing here). */
__attribute__((noipa, noinline)) void fn_80059710(MdlModel* model, const float* view) { mdlView = view; }
__attribute__((noipa, noinline)) void fn_80057F90(u32 v) { sdkSink = (int)v; }
__attribute__((noipa, noinline)) void fn_8005DB10(void) { sdkSink = 9; }
__attribute__((noipa, noinline)) void fn_8005832C(u32 v) { sdkSink = (int)v; }
__attribute__((noipa, noinline)) void fn_80059C54(MdlModel* model) {
    static float modelView[12] __attribute__((aligned(32)));
    int i;
    if (!mdlView) return;
    for (i = 0; i < 12; i++) modelView[i] = mdlView[i];
    drawCubeWith(model->file, modelView);
    mdlDrawn++;
}
__attribute__((noipa, noinline)) void fn_80059F6C(MdlModel* model) { sdkSink = (int)(u32)model; }

/* ---- The frame. */
static char fifo[0x10000] __attribute__((aligned(32)));
static char frameBuffer[640 * 480 * 2] __attribute__((aligned(32)));
static volatile u32 frameNumber;

__attribute__((noipa, noinline)) void TKChangeFrameBuffer__Fv(void) {
    GXCopyDisp(frameBuffer, 1);
    VISetNextFrameBuffer(frameBuffer);
    VIFlush();
    VIWaitForRetrace();
}

static Heap rootHeap;

int main(void) {
    static const GXColor orange = {0xF0, 0x80, 0x10, 0xFF};
    u32 reported = 0, reportedMdl = 0;
    OSReport("game: running\n");
    /* The game's heaps are up: the viewer makes its own below the root heap. */
    fn_801CEB80(&rootHeap, 0x80500000, 0x100000, 0, 0);
    WORD(SYSTEM_HEAP) = WORD(CURRENT_HEAP) = WORD(ROOT_HEAP) = (u32)&rootHeap;
    VIInit();
    GXInit(fifo, sizeof fifo);
    GXSetCopyClear(orange, 0x00FFFFFF);
    for (;;) {
        frameNumber++;
        current = 0;
        drawnThisFrame = 0;
        TKChangeFrameBuffer__Fv();
        if (frameNumber == 1) OSReport("game: first frame done\n");
        if (mdlModelsMade != reportedMdl) {
            reportedMdl = mdlModelsMade;
            OSReport("game: an mdl model was made\n");
        }
        if (modelsMade != reported) {
            reported = modelsMade;
            OSReport(badConstructorArgument ? "game: a model was made with a fourth argument\n"
                                            : "game: a model was made\n");
        }
    }
    return 0;
}
