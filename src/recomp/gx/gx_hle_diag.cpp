// Diagnostics of the GX replacements: the per-game-frame hook, the accuracy mask built from the
// settings, the malformed-command report with the GX calls before the bad bytes, the FIFO fault
// injection, the indirect-texturing and texture-coordinate traces and the caller text of all traces.
#include "recomp/gx/gx_hle.h"

#include "recomp/core/guest_calls.h"
#include "recomp/gx/gx_capture.h"
#include "recomp/enhanced_lighting/enhanced_lighting.h"
#include "recomp/log.h"

#include "easel/gx/api/gx_api.h"
#include "easel/gx/easel_gx.h"
#include "easel/gx/processor.h"

#include "port/settings/settings.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

namespace recomp {

void traceDisplayListFrameEnd();
std::string describeTextureFull(u32 image, u32* width, u32* height, u32* format);

namespace {

// gxFrameEndHook only reads this count. It moves through gxAdvanceFrameCount alone, and
// resetGxDiag sets it back to 0.
u32 gFrameCount = 0;

s64 steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
// applyAccuracySettings calls through this pointer without a null check, so it must always hold a
// function. setAccuracyClock keeps that rule by turning null back into the steady clock.
s64 (*gAccuracyClock)() = &steadyNowNs;

// State of the timed on/off comparison. The period is in seconds, the phase is the number of whole
// periods since startNs, and frames counts the applyAccuracySettings calls that fell into the
// current phase.
struct AccuracyAb {
    double period = 0.0;
    bool started = false;
    s64 startNs = 0;
    long long phase = 0;
    u32 frames = 0;
};
AccuracyAb gAb;
// TK_ACCURACY_AB is read on the first applyAccuracySettings call only. A changed variable is
// picked up again after resetAccuracyAb clears this flag.
bool gAbRead = false;
bool gDisplayCopyFilterOff = false;

GxEnvSwitch gIndLog{"TK_IND_LOG"};

// Each key is the full text of one draw state, and its value is how many draws of the frame had
// it. Being sorted maps, two frames with the same draws in another order compare equal.
std::map<std::string, u32> gIndCurrent, gIndPrevious;
u32 gIndSameFrames = 0;

} // namespace

u32 gxFrameCount() { return gFrameCount; }
void gxAdvanceFrameCount() { gFrameCount++; }

bool enhancedSettingFwd() { return enhancedSetting(); }
s32 gxStubZero() { return 0; }

s32 smoothBandingSetting() {
    static GxEnvSwitch sw{"TK_SMOOTH_BANDING"};
    // The switch wins over the setting and is the only way to reach 2, since the setting yields
    // just 0 or 1.
    if (sw.isSet()) return std::clamp(sw.asInt(), 0, 2);
    return port::settings().rendering.smooth_banding ? 1 : 0;
}

// Four of the bits (0x02, 0x08, 0x20, 0x40) need efb_color_depth and are dropped while the
// enhanced setting is on. With only efb_color_depth set and enhanced off, banding 1 gives 0x02 |
// 0x20 | 0x40 = 0x62, banding 2 gives 0x22, and banding 0 leaves 0x02.
u32 accuracyMaskFromSettings() {
    const port::Settings& s = port::settings();
    const bool enh = enhancedSetting();
    const bool depth = s.rendering.efb_color_depth;
    const s32 banding = smoothBandingSetting();
    u32 m = 0;
    if (s.rendering.integer_tev) m |= 0x01;
    if (depth && !enh) m |= 0x02;
    if (s.rendering.texture_copy_filter) m |= 0x04;
    if (s.rendering.efb_blend_6bit && depth && !enh) m |= 0x08;
    if (s.rendering.early_z_alpha_depth) m |= 0x10;
    if ((banding == 1 || banding == 2) && depth && !enh) m |= 0x20;
    if (banding == 1 && depth && !enh) m |= 0x40;
    // Bit 0x80 builds on the option behind 0x10 and also asks for a rate above 30: a target of 30
    // does not set it, 31 does, and matching the display refresh does so whatever the target.
    if (s.rendering.early_z_alpha_depth && (s.video.match_display_refresh || s.video.target_fps >= 31)) m |= 0x80;
    return m;
}

bool accuracyDisplayCopyFilterOff() { return gDisplayCopyFilterOff; }
bool effectiveDisplayCopyFilter() { return port::settings().rendering.display_copy_filter && !gDisplayCopyFilterOff; }

namespace testing {
void resetAccuracyAb();
void setAccuracyClock(s64 (*fn)()) { gAccuracyClock = fn ? fn : &steadyNowNs; }
// Clears the file-level state only. The function-local records, such as the texts already printed
// by gxAuditLog and traceTexgen, last for the whole process, so a message printed before a reset
// is not printed again after it.
void resetGxDiag() {
    gFrameCount = 0;
    gIndCurrent.clear();
    gIndPrevious.clear();
    gIndSameFrames = 0;
    resetAccuracyAb();
}
void resetAccuracyAb() {
    gAb = AccuracyAb{};
    gAbRead = false;
    gDisplayCopyFilterOff = false;
}
} // namespace testing

void applyTexgenBeyond() {
    if (const char* v = std::getenv("TK_TEXGEN_BEYOND")) easel_gx_set_texgen_beyond(static_cast<u32>(std::atoi(v)));
}

// The mask is settled in three steps, each able to replace the one before: the settings, then
// TK_ACCURACY as a whole mask, then 0 during an odd comparison phase.
void applyAccuracySettings() {
    u32 mask = accuracyMaskFromSettings();
    static GxEnvSwitch accuracy{"TK_ACCURACY"};
    // Base 0 lets the text choose its notation: "0x62" and "98" give the same mask, while a
    // leading 0 means octal, so "010" is 8. Text that is not a number gives 0.
    if (const char* accuracyEnv = accuracy.text()) mask = static_cast<u32>(std::strtoul(accuracyEnv, nullptr, 0));
    if (!gAbRead) {
        gAbRead = true;
        const char* v = std::getenv("TK_ACCURACY_AB");
        // An absent variable or text that is not a number gives 0.0, which leaves the comparison
        // off.
        gAb.period = v ? std::atof(v) : 0.0;
    }
    if (gAb.period > 0.0) {
        const s64 now = gAccuracyClock();
        if (!gAb.started) {
            gAb.started = true;
            gAb.startNs = now;
        }
        // With a period of 5, a call 7 s after the start gets 7 / 5 = 1.4, so phase 1 (off), and
        // one at 12 s gets 2.4, so phase 2 (on again).
        const long long phase = static_cast<long long>(static_cast<double>(now - gAb.startNs) / 1e9 / gAb.period);
        if (phase == gAb.phase) {
            gAb.frames++;
        } else {
            // The phase that just ended is reported before gAb.phase moves on. With a period of 5,
            // 300 counted frames print as 60.0 fps.
            log("[accuracy] phase %lld (%s): %.1f fps, ended at %.1f", gAb.phase, (gAb.phase & 1) ? "off" : "on",
                gAb.frames / gAb.period, wallNow());
            gAb.phase = phase;
            // The call that notices the change already belongs to the new phase, so the count
            // restarts at 1 and not at 0.
            gAb.frames = 1;
        }
        // The odd phases switch the display-copy filter off through a runtime override: the settings
        // record (which the menu saves) is never touched.
        gDisplayCopyFilterOff = (gAb.phase & 1) != 0;
        if (gDisplayCopyFilterOff) mask = 0;
    }
    // The host is told only when the mask differs from the one it holds, so calling this
    // repeatedly with unchanged settings sends nothing.
    if (mask != easel_gx_get_accuracy()) easel_gx_set_accuracy(mask);
    static bool first = true;
    if (first) {
        first = false;
        applyTexgenBeyond();
    }
}

// Splits a comma-separated list of frame[:kind] entries. "120:xf,300" gives frame 120 with "xf"
// and frame 300 with "byte", the kind used when no colon is present.
std::vector<FifoCorruption> parseFifoCorruption(const char* text) {
    std::vector<FifoCorruption> out;
    if (!text) return out;
    std::string s(text);
    size_t start = 0;
    // The comparison includes the end of the text, so an empty text or a trailing comma still
    // yields one more entry, with frame 0 and kind "byte".
    while (start <= s.size()) {
        size_t comma = s.find(',', start);
        if (comma == std::string::npos) comma = s.size();
        const std::string part = s.substr(start, comma - start);
        const u32 frame = static_cast<u32>(std::strtoul(part.c_str(), nullptr, 10));
        const size_t colon = part.find(':');
        out.push_back({frame, colon == std::string::npos ? std::string("byte") : part.substr(colon + 1)});
        start = comma + 1;
    }
    return out;
}

// The "xf" and "draw" kinds send just the head of a command, 5 and 3 bytes, so whatever the stream
// carries next is taken as its data. A kind that is not recognised falls to the single byte at the
// end.
void writeFifoCorruption(u32 frame, const std::string& kind) {
    if (kind == "xf") {
        easel_gx_write_u8(0x10);
        easel_gx_write_u32(0x0FFF0000);
    } else if (kind == "draw") {
        easel_gx_write_u8(0x90);
        easel_gx_write_u16(0x7FFF);
    } else if (kind == "junk") {
        // Seeding from the frame number makes the 96 bytes repeatable: the same frame gets the
        // same junk on every run. The top byte is taken because the low bits of such a generator
        // repeat after short cycles.
        u32 s = frame ^ 0x12345678u;
        for (int i = 0; i < 96; i++) {
            s = s * 1664525u + 1013904223u;
            easel_gx_write_u8(static_cast<u8>(s >> 24));
        }
    } else {
        easel_gx_write_u8(0x1D);
    }
}

void injectFifoCorruption() {
    static GxEnvSwitch sw{"TK_FIFO_CORRUPT"};
    static u32 parsedAt = 0;
    static std::vector<FifoCorruption> entries;
    // The text is parsed again only when the switch has a new generation. parsedAt starts at 0 and
    // generations at 1, so the first use always parses.
    if (sw.isSet() && parsedAt != sw.generation) {
        parsedAt = sw.generation;
        entries = parseFifoCorruption(sw.text());
    } else if (!sw.isSet()) {
        entries.clear();
    }
    for (const FifoCorruption& e : entries) {
        if (e.frame != gFrameCount) continue;
        // Behind a draw still open (another context's, ended by a later store) the damage would wait for
        // it and land among its vertices: the draw is held aside, to follow whole.
        gxHoldOpenDraws();
        log("[fifo-test] frame %u: injecting malformed FIFO data (%s)%s", gFrameCount, e.kind.c_str(),
            interp::gxCapture().isCapturing() ? " into the frame's tape" : "");
        writeFifoCorruption(gFrameCount, e.kind);
    }
}

// Asks the capture first, because calls made while capturing are recorded there and not in the
// ring. Only when it has no answer is the ring searched for the calls nearest before the position.
std::string malformedLocator(u64 position) {
    std::string tape = interp::gxCapture().describeFifoFault(position);
    if (!tape.empty()) return tape;
    std::vector<GxCallSite> sites(kGxCallSiteRing);
    // Copies the whole ring in slot order. A slot with position 0 was never filled and is passed
    // over below, as are calls made after the bad byte.
    gxCallSites(sites.data());
    std::vector<GxCallSite> before;
    for (const GxCallSite& s : sites)
        if (s.position != 0 && s.position <= position) before.push_back(s);
    if (before.empty()) return "no GX call recorded before it";
    // Slot order stops being call order once the ring wraps, so the calls are sorted nearest
    // first. For a bad byte at 1000 and calls at 960 and 990, the text starts with "-10 B" and
    // goes on with "-40 B".
    std::sort(before.begin(), before.end(), [](const GxCallSite& a, const GxCallSite& b) { return a.position > b.position; });
    std::string out = "GX calls before it (bytes before the bad one): ";
    for (size_t i = 0; i < std::min<size_t>(before.size(), 4); i++) {
        char head[64];
        std::snprintf(head, sizeof head, "%s-%llu B: ", i ? "; " : "",
                      static_cast<unsigned long long>(position - before[i].position));
        out += head;
        out += describeGuestAddress(before[i].lr);
        if (i == 0) out += " (game frame " + std::to_string(before[i].frame) + ")";
    }
    return out;
}

void reportMalformedGxCommand(const easel::gx::MalformedCommandInfo* info) {
    const std::string locator = malformedLocator(info->streamPosition);
    log("[fifo] malformed GX command (%s), error %u, %s; %s", info->what ? info->what : "", info->errorCount,
        info->resynchronized ? "resynchronized" : "rest of the block dropped", locator.c_str());
}

void installFifoErrorReport() { easel::gx::set_malformed_command_callback(&reportMalformedGxCommand); }

// Follows the PowerPC stack back chain: the word at a frame points to its caller's frame, and the
// return address is saved 4 bytes into that caller's frame. The result reads like
// "80012340<80004560", innermost first, with at most 12 steps after ctx.lr.
std::string describeCaller(const Ctx& ctx) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", ctx.lr);
    std::string out = buf;
    u32 fp = ctx.r[1];
    for (int i = 0; i < 12 && g_mem; i++) {
        if (fp < 0x80000000u || fp > 0x817FFFFFu) break;
        const u32 next = rd32(fp);
        // A null or damaged link ends the walk before anything is read through it.
        if (next < 0x80000000u || next > 0x817FFFFFu) break;
        std::snprintf(buf, sizeof buf, "<%08X", rd32(next + 4));
        out += buf;
        fp = next;
    }
    return out;
}

// Reports stages that use a texture coordinate the current texgen count does not generate. With a
// count of 2 only coordinates 0 and 1 exist, so a stage reading tc2 is listed.
void traceTexgen(Ctx& ctx, const char* name) {
    static GxEnvSwitch sw{"TK_TEXGEN_LOG"};
    if (!sw.firstIsOne()) return;
    static std::set<std::string> seen;
    const TevShadow& t = tevShadow();
    const IndirectShadow& ind = indirectShadow();
    const u32 texgens = texGenShadow().count;
    std::string found;
    char buf[64];
    for (u32 s = 0; s < std::min<u32>(t.stages, 16); s++) {
        // A map or coordinate above 7 means the stage samples no texture, so it is left out.
        if (t.map[s] <= 7 && t.coord[s] <= 7 && t.coord[s] >= texgens) {
            std::snprintf(buf, sizeof buf, " tev%u{tc%u map%u}", s, t.coord[s], t.map[s]);
            found += buf;
        }
    }
    for (u32 s = 0; s < std::min<u32>(ind.stages, 4); s++) {
        if (ind.orderCoord[s] >= texgens) {
            std::snprintf(buf, sizeof buf, " ind%u{tc%u map%u}", s, ind.orderCoord[s], ind.orderMap[s]);
            found += buf;
        }
    }
    if (found.empty()) return;
    std::snprintf(buf, sizeof buf, " | nTexGen=%u nTev=%u nInd=%u", texgens, t.stages, ind.stages);
    const std::string key = std::string(name) + " " + describeCaller(ctx) + buf + found;
    // The frame number stays out of the key, otherwise the same state would be logged again in
    // each frame.
    if (seen.insert(key).second) log("[texgen] f%u %s", gFrameCount, key.c_str());
}

// Builds one text from the whole indirect state of a draw and counts it in gIndCurrent, where
// traceIndirectStages picks it up at the frame's end. Draws with no indirect stage and no stage
// with an indirect word leave no entry.
void describeDrawState(Ctx& ctx, const char* name) {
    traceTexgen(ctx, name);
    if (!gIndLog.firstIsOne()) return;
    const TevShadow& t = tevShadow();
    const IndirectShadow& ind = indirectShadow();
    const u32 nTev = std::min<u32>(t.stages, 16);
    bool any = ind.stages != 0;
    for (u32 s = 0; s < nTev && !any; s++) any = ind.tevInd[s] != 0;
    if (!any) return;
    char buf[256];
    std::snprintf(buf, sizeof buf, " | nInd=%u nTev=%u nTexGen=%u", ind.stages, t.stages, texGenShadow().count);
    std::string text = std::string(name) + " " + describeCaller(ctx) + buf;
    for (u32 j = 0; j < std::min<u32>(ind.stages, 4); j++) {
        const u32 map = ind.orderMap[j];
        std::snprintf(buf, sizeof buf, " ind%u{tc%u map%u %s scale%u,%u}", j, ind.orderCoord[j], map,
                      map <= 7 ? describeTexture(boundImage(map)).c_str() : "-", ind.scaleS[j], ind.scaleT[j]);
        text += buf;
        if (map <= 7 && boundImage(map) != 0 && g_mem) {
            // The first eight texture bytes are part of the text, so a texture rewritten in place
            // shows up as a changed frame even though its address stays the same.
            const u32 a = boundImage(map) | 0x80000000u;
            std::snprintf(buf, sizeof buf, " bytes[%02X %02X %02X %02X %02X %02X %02X %02X]", rd8(a), rd8(a + 1),
                          rd8(a + 2), rd8(a + 3), rd8(a + 4), rd8(a + 5), rd8(a + 6), rd8(a + 7));
            text += buf;
        }
        const u32 coord = ind.orderCoord[j];
        const u32 mtx = coord < 8 ? texGenShadow().matrix[coord] : 0;
        // Matrix ids go from 30 to 57 in steps of 3, so 33 selects entry (33 - 30) / 3 = 1 and 57
        // selects entry 9. Ids outside this range have no entry to print.
        if (mtx >= 30 && mtx <= 57) {
            const float* m = texGenShadow().texMtx[(mtx - 30) / 3];
            std::snprintf(buf, sizeof buf, " texmtx%u[%.4f %.4f %.4f %.4f; %.4f %.4f %.4f %.4f]", mtx, m[0], m[1], m[2],
                          m[3], m[4], m[5], m[6], m[7]);
            text += buf;
        }
    }
    bool used[3] = {};
    for (u32 j = 0; j < nTev; j++) {
        // One packed word per stage, taken apart by the shifts below; 0 means the stage is direct.
        // For example 0x200 has only bit 9 set and prints as mtx1 with the other fields 0.
        const u32 d = ind.tevInd[j];
        if (!d) continue;
        const u32 map = t.map[j];
        std::snprintf(buf, sizeof buf,
                      " tev%u{ind%u fmt%u bias%u alpha%u mtx%u wrap%u,%u lod%u prev%u map%u %s}", j, d & 3,
                      (d >> 2) & 3, (d >> 4) & 7, (d >> 7) & 3, (d >> 9) & 15, (d >> 13) & 7, (d >> 16) & 7,
                      (d >> 19) & 1, (d >> 20) & 1, map, map <= 7 ? describeTexture(boundImage(map)).c_str() : "-");
        text += buf;
        const u32 m = (d >> 9) & 15;
        // Selectors come in groups of four whose last member names no matrix. 1, 5 and 9 all mark
        // matrix 0, while 4 gives (4 - 1) & 3 = 3 and marks none.
        if (m && ((m - 1) & 3) < 3) used[(m - 1) & 3] = true;
    }
    for (u32 k = 0; k < 3; k++) {
        if (!used[k]) continue;
        const float* m = ind.mtx[k];
        std::snprintf(buf, sizeof buf, " mtx%u[%.4f %.4f %.4f; %.4f %.4f %.4f]e%d", k, m[0], m[1], m[2], m[3], m[4],
                      m[5], ind.mtxExp[k]);
        text += buf;
    }
    gIndCurrent[text]++;
}

// Logs the set only when it differs from the previous frame's, counts included. If a set appears
// in frame 10 and changes in frame 13, the second line says the earlier one held for 3 frames.
void traceIndirectStages() {
    if (!gIndLog.firstIsOne()) return;
    if (gIndCurrent != gIndPrevious) {
        std::string body;
        for (const auto& [key, count] : gIndCurrent) {
            body += "\n  " + key;
            if (count > 1) body += " x" + std::to_string(count);
        }
        if (gIndCurrent.empty()) body = " none";
        log("[ind] frame %u (same as previous for %u frames):%s", gFrameCount, gIndSameFrames, body.c_str());
        gIndSameFrames = 0;
    }
    gIndSameFrames++;
    // The swap makes this frame's set the previous one without copying; the older set it brings
    // back is then cleared for the next frame.
    gIndPrevious.swap(gIndCurrent);
    gIndCurrent.clear();
}

// Open draws are ended before the fault injection, so the injected bytes follow complete draws and
// do not become vertex data. traceIndirectStages closes the frame's set, so a draw described after
// this hook counts for the next frame.
void gxFrameEndHook() {
    closeOpenDraw();
    gxFrameEndDraws();
    injectFifoCorruption();
    interp::gxCapture().vtxSnapFrameEnd();
    efbFrameEnd(gFrameCount);
    traceIndirectStages();
    traceDisplayListFrameEnd();
    wsTraceFrameEnd();
}

// Prints each distinct text once per process. Texts are cut at 511 characters, so two that differ
// only beyond that count as the same.
void gxAuditLog(const char* fmt, ...) {
    static GxEnvSwitch sw{"TK_GX_AUDIT"};
    if (!sw.firstIsOne()) return;
    static std::vector<std::string> printed;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (std::find(printed.begin(), printed.end(), text) != printed.end()) return;
    printed.emplace_back(text);
    log("[gx-audit] %s", text);
}

} // namespace recomp
