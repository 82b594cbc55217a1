// The model viewer: its records, its process-wide state and the functions of its parts (disc and
// archive access, static bounds, loading, animations, drawing, fit and screenshots, catalogue,
// window, sweep). The game thread runs guestFrame; the main thread runs the window and the
// catalogue; both touch the state only while holding stateMutex (see lockState).
#pragma once

#include "recomp/archives/rarc.h"
#include "recomp/core/viewer_seam.h"
#include "recomp/ctx.h"
#include "recomp/devtools/frame_dump.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace recomp::viewer {

using Bytes = std::vector<u8>;
using Vec3 = std::array<float, 3>;
using Mat34 = std::array<float, 12>; // row-major 3x4

// [SECTION] Records

enum class ModelKind : u8 { Mdl = 0, Bin = 1, Bmd = 2 };

enum class AnimKind : u8 { Key = 0, Txp = 1, Clk = 2, Bck = 3, Btk = 4, Bpk = 5, Brk = 6, Anm = 7, None = 8 };

struct Bounds {
    float minX = 1e30f, minY = 1e30f, minZ = 1e30f;
    float maxX = -1e30f, maxY = -1e30f, maxZ = -1e30f;
    bool valid() const { return minX <= maxX; }
};

struct ArchiveMember {
    std::string path; // empty for a disc file that is no archive
    Bytes bytes;
};

struct CatalogueEntry {
    std::string path;
    ModelKind kind = ModelKind::Mdl;
};

struct CatalogueArchive {
    std::string path;
    std::vector<CatalogueEntry> entries;
    bool ghost = false;
};

struct RoomEntry {
    s32 index = 0;
    std::string path;
};

struct FurnitureEntry {
    std::string name;
    s32 room = 0;
    Vec3 position{};
    Vec3 direction{}; // degrees
    Vec3 scale{1.0f, 1.0f, 1.0f};
};

struct Attachment {
    AnimKind kind = AnimKind::None;
    std::string path;
    Bytes bytes;
};

inline constexpr Mat34 kIdentity34 = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

struct LoadEntry {
    ModelKind kind = ModelKind::Mdl;
    Bytes model;
    Bytes keyAnimation; // "mdl" only; empty: rest pose
    Mat34 placement = kIdentity34;
    bool placed = false;
    std::string label;
    std::vector<Attachment> attachments;
};

struct LoadedAnim {
    AnimKind kind = AnimKind::None;
    u32 address = 0;
    u32 frames = 1;
    std::string path;
};

struct LoadedModel {
    ModelKind kind = ModelKind::Mdl;
    u32 model = 0;
    u32 keyAnimation = 0;
    u32 frames = 1;
    u32 joints = 0;
    u32 drawBufferA = 0, drawBufferB = 0;
    u32 placement = 0;
    u32 roomAnimator = 0;
    bool restPose = false;
    std::vector<LoadedAnim> animations;
    std::string label;
};

struct LoadRequest {
    bool pending = false;
    std::vector<LoadEntry> entries;
    Vec3 boundsMin{1e30f, 1e30f, 1e30f};
    Vec3 boundsMax{-1e30f, -1e30f, -1e30f};
    bool roomLoad = false;
    std::string label;
};

struct AnimationChoices {
    std::vector<s32> key, txp, clk, bmd, room; // member indices into ViewerState::members
    s32 keyPick = -1, txpPick = -1, clkPick = -1, roomPick = -1;
    std::vector<bool> ticked; // per bmd candidate
};

// A screenshot waiting for its picture: staged with the next capture, staged again when no picture
// came within a while (another request may have replaced it), given up after a few tries.
struct PendingShot {
    std::string path;
    u32 stagedAt = 0; // frameCounter when last staged; 0 = not yet
    int tries = 0;
};

struct FitPicture {
    bool found = false, atBorder = false;
    int minX = 0x40000000, minY = 0x40000000, maxX = -1, maxY = -1;
};

// [SECTION] State

struct ViewerState {
    // Open and clock.
    std::atomic<u32> frameCounter{0};
    bool heapReady = false;
    u32 heapBytesUsed = 0;

    // Load.
    LoadRequest request;
    std::vector<LoadedModel> models;
    std::string statusText, shownStatus, detailText, animSummary, shortName;
    bool ghostModel = false;
    u32 ghostBuffer = 0, ghostHalfBuffer = 0;

    // Animation playback.
    u32 animLength = 0;
    float animFrame = 0.0f;
    bool playing = true;
    bool loop = true;
    float animSpeed = 1.0f;

    // Camera.
    u8 cameraMode = 0; // 0 orbit, 1 fly
    float yaw = 0.6f, pitch = 0.25f, distance = 1.0f;
    bool spin = true;
    bool follow = false;
    Vec3 followOffset{};
    Vec3 centre{};
    float radius = 100.0f;
    Vec3 flyPos{};
    float flySpeed = 30.0f;

    // Display.
    bool textures = true;
    bool backFaces = false;
    std::array<float, 3> backdrop{48 / 255.0f, 52 / 255.0f, 60 / 255.0f};
    bool ghostEffects = true;
    std::array<float, 4> ghostColour{64 / 255.0f, 64 / 255.0f, 64 / 255.0f, 1.0f};
    float ghostAlpha = 1.0f;
    int wireMode = 0;
    std::array<float, 4> wireColour{1.0f, 0.85f, 0.2f, 1.0f};
    float ambient = 0.45f, headlight = 0.8f;

    // Fit and screenshots.
    bool autoFit = true;
    bool fitRequested = false;
    int fitState = 0; // 0 idle, 1 settling, 2 capturing, 3 evaluating
    int fitPass = 0, fitRetries = 0, fitFrames = 0, fitCaptured = 0;
    u32 fitStartFrame = 0, fitEvalStart = 0;
    std::atomic<int> fitPending{0};
    std::atomic<int> fitGeneration{0};
    std::mutex fitMutex;
    FitPicture fitPicture; // under fitMutex
    Vec3 fitUndoTarget{};
    float fitUndoRadius = 0.0f;
    float savedFrame = 0.0f;
    bool savedPlaying = true, savedSpin = true;
    std::mutex statusMutex;
    std::string screenshotStatus; // under statusMutex
    std::vector<PendingShot> shots; // under statusMutex
    std::optional<bool> screenshotAtStart;
    std::optional<bool> stateLog;

    // Catalogue, rooms and furniture.
    bool discListed = false;
    std::vector<std::string> discFiles;
    size_t scanPos = 0;
    bool catalogueDone = false;
    std::string catalogueCut; // why the catalogue holds less than the disc (the window says it); empty: whole
    std::string firstFileCut; // the first disc file that decodes past its budget, with what it left out
    size_t filesCut = 0;      // disc files that did
    std::vector<CatalogueArchive> archives;
    u32 modelCount = 0;
    std::set<std::string> ghostPaths;
    s32 archive = -1;
    std::vector<ArchiveMember> members;
    std::vector<s32> modelMembers;
    std::vector<ModelKind> modelKinds;
    std::vector<s32> animMembers;
    std::vector<AnimKind> animKinds;
    s32 model = -1;
    AnimationChoices choices;
    s32 selectedMap = 2, selectedRoom = -1;
    std::vector<RoomEntry> rooms;
    u32 roomListMap = 0xFFFFFFFFu;
    bool furniture = true;
    bool furnitureAnims = false;

    // Window.
    std::array<char, 64> filter{};
    bool selectMapsTab = false;

    // Sweep.
    bool sweepOn = false;
    std::string sweepFilter, sweepShotsDir;
    s32 sweepFramesEach = 8;
    std::vector<std::pair<s32, s32>> sweepList;
    bool sweepListBuilt = false;
    size_t sweepIndex = 0;
    s32 sweepState = 0;
    u32 sweepStartFrame = 0;
    u32 sweepOk = 0, sweepEmpty = 0, sweepFailed = 0;
    std::string sweepLabel, sweepResult, sweepDetail;
    std::atomic<double> sweepCoverage{0.0};
    std::atomic<bool> sweepResultReady{false};
    bool sweepTriedBindPose = false, sweepTriedBackFaces = false;
    s32 sweepRetries = 0;
    bool sweepExit = false;
    u32 sweepCaptureFrame = 0; // frameCounter when the measurement's capture was staged

    // Start-up options.
    std::optional<std::string> envSelection, envMap;
    bool wireEnvApplied = false;
    bool ghostEffectsDefault = true;
};

ViewerState& state();

// The game thread holds this for the whole of guestFrame and the main thread for the whole of
// drawUi, so the window never meets a half-written text or list even when the game runs beside the
// main thread (interpolation forced on for the viewer).
std::mutex& stateMutex();

// [SECTION] Per-frame driver (game thread); isOpen and setOpen are the seam's (viewer_seam.h)

void guestFrame(Ctx& c);
u32 guestAlloc(Ctx& c, u32 size);
float wrapFrame(float frame, u32 length);
void animateMdl(Ctx& c, const LoadedModel& m);
void animateRoom(Ctx& c, const LoadedModel& m);
void animateBmd(const LoadedModel& m);
Vec3 jointCentre(u32 modelObject, u32 jointCount);

// The calling convention of every game call: the context is saved, r3.. set (ints) and f1.. set
// (floats, both paired-single halves), the function run, r3 returned, the context restored.
u32 callGame(Ctx& c, u32 address, std::initializer_list<u32> ints = {}, std::initializer_list<float> floats = {});
// A game function by canonical name, resolved once per name.
u32 gameFunction(const char* name);
// "fn_XXXXXXXX" of a US address, resolved once per address.
u32 usFunction(u32 usAddress);
// A game data word's address on the running release.
u32 usData(u32 usAddress);

// [SECTION] Drawing (game thread)

inline constexpr u32 kScratch = 0x81810000;
inline constexpr u32 kProjection = 0x81810100;
inline constexpr u32 kViewMatrix = 0x81810140;
inline constexpr u32 kHeapObject = 0x81811000;
inline constexpr u32 kHeapMemory = 0x82000000;
inline constexpr u32 kHeapSize = 0x1FF0000;
inline constexpr u32 kBoundsScratch = 0x81810300;

struct CameraSetup {
    Vec3 eye{};
    Vec3 forward{};
    float nearZ = 0, farZ = 0;
    std::array<float, 16> projection{};
    Mat34 view{};
};
CameraSetup cameraSetup(const ViewerState& s);
void computeCamera();
void drawBackdrop(Ctx& c);
void drawModels(Ctx& c);
void setViewerProjection(Ctx& c);
void drawMdlModels(Ctx& c, bool ghostPass);
void drawMdlModel(Ctx& c, const LoadedModel& m, bool ghostPass);
void drawRoomModels(Ctx& c, int pass);
void setRoomLighting(Ctx& c);
void drawBmdModels(Ctx& c);
u32 packColour(const float* rgba, bool opaque);
// What the viewer sends outside the game's calls: the GX extension commands of its passes
// (wireframe, both sides, depth bias, textures off) and frame captures; the runtime's by default.
struct Extensions {
    void (*wireframe)(u8 enable, u32 colour);
    void (*noCull)(u8 on);
    void (*depthBias)(float bias, float slope, float frontBias, float frontSlope, float clamp);
    void (*untextured)(s32 on);
    // The capture of the next display copy (the frame dumps').
    void (*requestCapture)(std::string path, s32 downscale, CaptureCallback callback);
};
Extensions& extensions();
u32 greyColour(float level);
// A GX function of the game by its SDK name.
void gx(Ctx& c, const char* name, std::initializer_list<u32> ints = {}, std::initializer_list<float> floats = {});

// [SECTION] Fit and screenshots

void startFit();
void fitFrameStep();
void fitAfterDraw();
void endFit();
// The fit's measurement of one captured picture (the capture callback's work).
void measureFitPicture(int generation, const u8* rgb, u32 width, u32 height);
void requestScreenshot();
// Game thread, inside guestFrame: everything that wants this frame's picture shares one capture
// request (a second request would replace the first), sent by flushCaptures at the frame's end.
void stageCapture(std::string path, s32 downscale, CaptureCallback callback);
void flushCaptures();
// Stages the screenshots that wait for a picture; fails those that never got one.
void stepScreenshots();
// "viewer_" + the cleaned short name + "_" + stamp + ".png".
std::string screenshotFileName(const std::string& shortName, const std::string& stamp);
// Writes RGB8 rows as a PNG through a temporary file created new beside it; false with the library's error
// text. `replaced` (when given) tells whether a file of that name was there and is replaced.
bool writePng(const std::string& path, const u8* rgb, u32 width, u32 height, std::string& error,
              bool* replaced = nullptr);
void saveScreenshot(const std::string& path, const u8* rgb, u32 width, u32 height);

// [SECTION] Guest heap and loading (game thread)

bool createModelHeap(Ctx& c);
void loadSelection(Ctx& c);
u32 copyToGuest(Ctx& c, std::span<const u8> bytes);
void storeGuestWords(u32 address, std::span<const u32> words);
std::string fileStem(std::string_view path);
bool loadModel(Ctx& c, const LoadEntry& e, LoadedModel& m);
bool loadRoomModel(Ctx& c, const LoadEntry& e, LoadedModel& m);
bool loadBinaryModel(Ctx& c, const LoadEntry& e, LoadedModel& m);
Bytes makeRestPoseAnimation(u32 joints);
void fixJointScales(Bytes& bytes);

// [SECTION] Animations (main thread)

const char* animKindName(AnimKind k);
AnimKind animKindOf(const ArchiveMember& member);
AnimKind animKindFor(std::string_view name, std::span<const u8> bytes);
bool fitsMaterials(AnimKind kind, std::span<const u8> anim, std::span<const u8> model);
std::string nestedArchivePrefix(std::string_view path);
std::string directoryOf(std::string_view path);
void listAnimations();
void pickDefaultAnimations();
void loadPickedModel();

// [SECTION] Disc access and archive decoding

// What one disc file may decode and copy in all, its nested archives included: more than the
// console's main memory, so a file the game can load fits, while members that share one
// compressed blob cannot multiply it.
// The member paths the walk names and the viewer keeps are charged to it too, so members that share
// one long name cannot multiply that either.
inline constexpr size_t kFileDecodeBudget = 32u << 20;
struct DecodeBudget : rarc::WalkBudget {
    DecodeBudget() : rarc::WalkBudget{kFileDecodeBudget, 0} {}
};

void walkDiscDir(const std::string& dir, int depth, std::vector<std::string>& out);
Bytes readDiscFile(const std::string& path);
Bytes decompressArchive(std::span<const u8> in);
bool isRarc(std::span<const u8> in);
void readArchive(std::span<const u8> in, const std::string& prefix, std::vector<ArchiveMember>& out, int nesting,
                 DecodeBudget& budget);
// The file's members within one decode budget; what does not fit is left out with a log line
// naming the source, and counted in `leftOut` when given.
std::vector<ArchiveMember> readMembers(std::span<const u8> in, std::string_view source = {},
                                       size_t* leftOut = nullptr);
bool endsWith(std::string_view text, std::string_view ending);
bool isMdlModel(std::span<const u8> b);
bool isBmdModel(std::span<const u8> b);
bool isRoomModel(std::string_view name, std::span<const u8> b);
std::optional<ModelKind> detectModelKind(std::string_view name, std::span<const u8> b);

// [SECTION] Static bounds

Bounds modelBounds(ModelKind kind, std::span<const u8> b);
Bounds mdlBounds(std::span<const u8> b);
Bounds roomModelBounds(std::span<const u8> b);
Bounds bmdBounds(std::span<const u8> b);
u32 sectionEnd(std::span<const u8> b, u32 start);

// [SECTION] Catalogue, rooms and furniture (main thread)

// What the catalogue may hold for the whole disc: its model paths and records and the paths of its
// files; room for some 200,000 models of ordinary path lengths. Each file's decode budget bounds one
// file only, and file-table entries may share one file's bytes: this bounds the disc.
inline constexpr size_t kCatalogueBudget = 16u << 20;
// What one kept entry, and one kept file apart from its entries, take of kCatalogueBudget.
size_t catalogueCost(const CatalogueEntry& entry);
size_t catalogueCost(const std::string& filePath);

void buildGhostSet();
// One catalogue step: lists the disc at the first call; later calls take the files that the
// scanner thread has read and decoded, waiting for the first no longer than the budget and taking
// no more once the budget is spent.
void buildCatalogue(double budgetMs);
// Ends the scanner thread (it starts again, where the catalogue stands, at the next step).
void stopCatalogueScan();
void selectArchive(s32 index);
void selectModel(s32 archiveIndex, const std::optional<std::string>& anim, const std::optional<std::string>& name,
                 s32 modelIndex);
std::string memberLabel(s32 memberIndex);
std::string baseName(std::string_view path);
void buildRoomList(u32 map);
void loadRooms(s32 map, s32 room);
std::vector<FurnitureEntry> readFurniture(s32 map);
// The JMP furniture table's rows; the table's own bytes.
std::vector<FurnitureEntry> parseFurnitureTable(std::span<const u8> table);
Mat34 furnitureMatrix(const Vec3& p, const Vec3& d, const Vec3& s);

// [SECTION] Window (main thread)

void drawUi();
void setCameraMode(bool fly);
void fitCamera();
void drawAnimationPickers();
const char* kindName(ModelKind k);
std::optional<std::string> unusedAnimTag(std::string_view path);

// [SECTION] Sweep and options

void readStartOptions();
void readSweepOptions();
void applyStartSelections();
void sweepStep();
void sweepCoverageCallback(const u8* rgb, u32 width, u32 height);
// Path of the sweep's picture of one model: dir "/" index "%04zu" + label with / : \ and space as "_".
std::string sweepPicturePath(const std::string& dir, size_t index, const std::string& label);

namespace testing {
// Every member back to its start value (the catalogue, heap flag and caches included).
void reset();
// Makes the catalogue scanner's hand-overs of scanned files throw, as an allocation that fails there
// would, once `after` of them have succeeded; negative: never.
void failCatalogueHandOver(int after);
} // namespace testing

} // namespace recomp::viewer
