// The draw log, draw skips and the GX state audit (environment switches, read once).
#include "easel/gx/gpu/draw_log.h"

#include "easel/gx/draw_decode.h"
#include "easel/gx/gpu/draw_submit.h"
#include "easel/gx/gx_enums.h"
#include "easel/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

namespace easel::gx {
namespace {

// Writes the state of GX draws as text to a log file, tells the caller which draws to skip, and
// reports distinct state combinations once for an audit. Settings come from the environment on
// first use, or later from set_draw_log_settings. log_draw numbers the draws of a frame and
// matches their text against the skip terms; draw_log_end_frame moves to the next frame and
// restarts the numbering. The text and the audit read g_gxState and the draw cache's config as
// they stand at the call, so both must already describe the draw.
constexpr LogModule Log{"easel::gx::fifo"};

struct DrawLog {
  DrawLogSettings settings;
  std::FILE* file = nullptr;
  bool enabled = false;
};

std::once_flag g_read_once;
DrawLog g_log;
// The frame number can be read from any thread. The two draw counters below are plain integers, so
// log_draw, draw_log_end_frame and set_draw_log_settings must not run at the same time.
std::atomic<uint32_t> g_frame{0};
uint32_t g_draw = 0;
uint32_t g_logged_draws = 0;
bool g_audit = false;
std::mutex g_audit_lock;
std::unordered_set<std::string> g_audited;

void apply(const DrawLogSettings& settings) {
  // The old file is closed before the new one is opened, so the same path can be applied again;
  // mode "w" then starts it empty.
  if (g_log.file) std::fclose(g_log.file);
  g_log.settings = settings;
  g_log.file = settings.path.empty() ? nullptr : std::fopen(settings.path.c_str(), "we");
  if (!settings.path.empty() && g_log.file == nullptr) {
    Log.report(EASEL_LOG_WARNING, "Draw log {} could not be opened", settings.path);
  }
  // Skipping works without a file, so a skip list or match terms alone also switch log_draw on.
  g_log.enabled = g_log.file != nullptr || !settings.skip.empty() || !settings.match.empty();
}

void read_environment() {
  std::call_once(g_read_once, [] {
    DrawLogSettings s;
    if (const char* p = std::getenv("EASEL_DRAW_LOG")) s.path = p;
    if (const char* f = std::getenv("EASEL_DRAW_LOG_FRAMES")) {
      unsigned first = 0, last = 0xFFFFFFFF;
      // Both ends are inclusive: "5,9" covers frames 5 to 9, and "5" alone runs from 5 with no
      // practical end. Text without a leading number leaves the default range in place.
      if (std::sscanf(f, "%u,%u", &first, &last) >= 1) {
        s.first = first;
        s.last = last;
      }
    }
    s.skip = parse_draw_skip(std::getenv("EASEL_DRAW_SKIP"));
    s.match = parse_skip_match(std::getenv("EASEL_DRAW_SKIP_MATCH"));
    const char* audit = std::getenv("EASEL_GX_AUDIT");
    g_audit = audit != nullptr && audit[0] == '1';
    apply(s);
  });
}

std::string color(const float c[4]) {
  // Nothing is clamped, so register values outside 0..1 stay visible: 0.5 prints as 128 and -1.0
  // as -255.
  const auto u = [](float v) { return static_cast<int>(std::lround(v * 255.0f)); };
  return fmt::format("({},{},{},{})", u(c[0]), u(c[1]), u(c[2]), u(c[3]));
}

void audit_line(const std::string& line) {
  std::lock_guard lk(g_audit_lock);
  // insert reports whether the line is new, so each distinct text is logged once per run. The set
  // is not emptied, and the lock covers both the test and the report.
  if (g_audited.insert(line).second) Log.report(EASEL_LOG_INFO, "[gx-audit] {}", line);
}

bool reads_raster(const TevStage& t) {
  return t.colorIn[0] == 10 || t.colorIn[1] == 10 || t.colorIn[2] == 10 || t.colorIn[3] == 10 ||
         t.colorIn[0] == 11 || t.colorIn[1] == 11 || t.colorIn[2] == 11 || t.colorIn[3] == 11 ||
         std::find(t.alphaIn, t.alphaIn + 4, 5u) != t.alphaIn + 4;
}
bool reads_texture(const TevStage& t) {
  for (uint32_t i = 0; i < 4; ++i) {
    if (t.colorIn[i] == 8 || t.colorIn[i] == 9 || t.alphaIn[i] == 4) return true;
  }
  return false;
}
// indStage, indFormat, indBias and indUtcLod are not consulted: a stage where only those are set
// gets no indirect text in the log or the audit.
bool has_indirect(const TevStage& t) {
  return t.indMatrix != 0 || t.indWrapS != 0 || t.indWrapT != 0 || t.indAddPrev != 0 || t.indAlphaSel != 0;
}

} // namespace

// Parses draw numbers and ranges, so "3,7-9" gives 3, 7, 8, 9. Exactly one separator character is
// passed over, and parsing stops at the first non-digit after it: "3, 7" yields only 3. Null text
// gives an empty list.
std::vector<uint32_t> parse_draw_skip(const char* text) {
  std::vector<uint32_t> out;
  if (text == nullptr) return out;
  const char* p = text;
  while (*p >= '0' && *p <= '9') {
    char* end;
    const unsigned long a = std::strtoul(p, &end, 10);
    p = end;
    if (*p == '-' && p[1] >= '0' && p[1] <= '9') {
      const unsigned long b = std::strtoul(p + 1, &end, 10);
      p = end;
      // A reversed range such as "9-7" adds nothing, and neither does one whose ends lie 1000000
      // or more apart, which bounds the memory a mistyped number can take.
      for (unsigned long v = a; v <= b && b - a < 1000000; ++v) out.push_back(static_cast<uint32_t>(v));
    } else {
      out.push_back(static_cast<uint32_t>(a));
    }
    if (*p == '\0') break;
    ++p; // any one separator
  }
  // log_draw finds draw numbers with binary_search, which needs sorted input. Duplicates do no
  // harm.
  std::sort(out.begin(), out.end());
  return out;
}

// Splits the text into alternatives at '|' and each alternative into terms at '&': "a&b|c" gives
// {a, b} and {c}. A draw is skipped when every term of at least one group occurs in its text.
// Spaces are kept as part of a term.
std::vector<std::vector<std::string>> parse_skip_match(const char* text) {
  std::vector<std::vector<std::string>> groups;
  if (text == nullptr) return groups;
  const std::string all(text);
  size_t start = 0;
  while (start <= all.size()) {
    // find returns npos when no bar is left; min turns that into the end of the string, so the
    // last group needs no special case and start then passes size() to end the loop.
    const size_t bar = std::min(all.find('|', start), all.size());
    const std::string group = all.substr(start, bar - start);
    std::vector<std::string> terms;
    size_t t = 0;
    while (t <= group.size()) {
      const size_t amp = std::min(group.find('&', t), group.size());
      if (amp > t) terms.push_back(group.substr(t, amp - t));
      t = amp + 1;
    }
    // An empty group must not get through: log_draw starts from "all terms found", so it would
    // skip every draw it is tested on.
    if (!terms.empty()) groups.push_back(std::move(terms));
    start = bar + 1;
  }
  return groups;
}

void set_draw_log_settings(const DrawLogSettings& settings) {
  // Uses up the one-time environment read first; otherwise the next log_draw would perform it and
  // overwrite the settings given here.
  read_environment();
  apply(settings);
  g_draw = 0;
  g_logged_draws = 0;
}

uint32_t draw_log_frame() { return g_frame.load(std::memory_order_relaxed); }

// The result is both the log entry and the text that skip terms are searched in, so changing a
// label or its spacing also changes which draws an existing EASEL_DRAW_SKIP_MATCH value hits.
std::string draw_text(uint32_t frame, uint32_t draw, uint8_t primitive, uint32_t count) {
  const GXState& s = g_gxState;
  const PipelineConfig& c = draw_cache().config;
  const AlphaCompare& ac = c.shader.alphaCompare;
  std::string t = fmt::format("F{} D{} prim={} n={} vp=({:.0f},{:.0f} {:.0f}x{:.0f}) sc=({},{} {}x{})", frame, draw,
                              primitive, count, s.viewport.left, s.viewport.top, s.viewport.width, s.viewport.height,
                              s.scissor.left, s.scissor.top, s.scissor.width, s.scissor.height);
  t += fmt::format("\n  blend={} src={} dst={} lop={} z={}/{}/{} cupd={} aupd={} dstA={} acmp={} {} op{} {} {} zloc={} "
                   "cull={} pix={} dither={} fog={}",
                   c.blendMode, c.blendSrcFactor, c.blendDstFactor, c.logicOp, c.depthCompare, c.depthFunc,
                   c.depthUpdate, c.colorUpdate, c.alphaUpdate, s.dstAlpha, ac.comp0, ac.ref0, ac.op, ac.comp1,
                   ac.ref1, s.zCompLoc, c.cullMode, s.pixelFormat, s.dither, s.fogType);
  for (uint32_t i = 0; i < s.numTevStages && i < 16; ++i) {
    const TevStage& st = s.tevStages[i];
    t += fmt::format("\n  s{} tc={} map={} ch={} C[{} {} {} {} op{} b{} s{} cl{} ->{}] A[{} {} {} {} op{} b{} s{} cl{} "
                     "->{}] kc={} ka={} swap={}/{}",
                     i, st.texCoord, st.texMap, st.channel, st.colorIn[0], st.colorIn[1], st.colorIn[2],
                     st.colorIn[3], st.colorOp.op, st.colorOp.bias, st.colorOp.scale, st.colorOp.clamp,
                     st.colorOp.outReg, st.alphaIn[0], st.alphaIn[1], st.alphaIn[2], st.alphaIn[3], st.alphaOp.op,
                     st.alphaOp.bias, st.alphaOp.scale, st.alphaOp.clamp, st.alphaOp.outReg, st.kcSel, st.kaSel,
                     st.rasSwap, st.texSwap);
    if (has_indirect(st)) {
      t += fmt::format(" ind[st{} f{} b{} m{} w{},{} add{} a{}]", st.indStage, st.indFormat, st.indBias,
                       st.indMatrix, st.indWrapS, st.indWrapT, st.indAddPrev, st.indAlphaSel);
    }
  }
  t += fmt::format("\n  regs prev={} r0={} r1={} r2={} k0={} k1={} k2={} k3={}", color(s.tevRegs[0]),
                   color(s.tevRegs[1]), color(s.tevRegs[2]), color(s.tevRegs[3]), color(s.kColors[0]),
                   color(s.kColors[1]), color(s.kColors[2]), color(s.kColors[3]));
  for (uint32_t ch = 0; ch < 2 && ch < s.numChans; ++ch) {
    const ColorChannelConfig& cc = s.chanCtrl[ch];
    // Colour channels 0 and 1 have their alpha counterparts two places further on, at 2 and 3, in
    // chanCtrl and chanColors alike.
    const ColorChannelConfig& ca = s.chanCtrl[ch + 2];
    t += fmt::format("\n  chan{} light={} mat={} amb={} diff={} attn={} | alpha light={} mat={} amb={} | mat={} amb={} "
                     "amat={} aamb={} mask={:02X}",
                     ch, cc.lightingEnabled, cc.matSrc, cc.ambSrc, cc.diffFn, cc.attnFn, ca.lightingEnabled, ca.matSrc,
                     ca.ambSrc, color(s.chanColors[ch].matColor), color(s.chanColors[ch].ambColor),
                     color(s.chanColors[ch + 2].matColor), color(s.chanColors[ch + 2].ambColor),
                     s.chanColors[ch].lightMask & 0xFF);
  }
  for (uint32_t g = 0; g < s.numTexGens && g < 8; ++g) {
    const TexGen& tg = s.texGens[g];
    // The coordinate scales are stored one less than the size, so a stored 63 prints as 64.
    t += fmt::format("\n  tg{} type={} src={} mtx={} post={} norm={} su={}x{}", g, tg.type, tg.source, tg.matrix,
                     tg.postMatrix, tg.normalize, s.texCoordScales[g].scaleS + 1, s.texCoordScales[g].scaleT + 1);
  }
  // Maps the 3-bit minification field of mode0 to the number printed in the log: a field of 4
  // prints as 1.
  static constexpr uint32_t kMinFilter[8] = {0, 2, 4, 0, 1, 3, 5, 0};
  for (uint32_t m = 0; m < 8; ++m) {
    if (!s.boundTextures[m].texture) continue;
    const TexMapSlot& tm = s.texMaps[m];
    // A format of 0xFFFFFFFF marks a slot without explicit dimensions. They are then unpacked from
    // image0: ten bits of width minus one, ten bits of height minus one, four bits of format. Low
    // fields of 63 and 31 give 64x32.
    const bool explicit_size = tm.format != 0xFFFFFFFF;
    const uint32_t w = explicit_size ? tm.width : (tm.image0 & 0x3FF) + 1;
    const uint32_t h = explicit_size ? tm.height : ((tm.image0 >> 10) & 0x3FF) + 1;
    const uint32_t fmt_ = explicit_size ? tm.format : (tm.image0 >> 20) & 0xF;
    // LOD limits are stored in sixteenths: 0x28 is 40 / 16 = 2.5. With mipmaps on, that maximum
    // gives 2 + 1 = 3 levels below.
    const float min_lod = (tm.mode1 & 0xFF) / 16.0f, max_lod = ((tm.mode1 >> 8) & 0xFF) / 16.0f;
    const bool mip = (tm.flags & 1) != 0;
    const uint32_t levels = mip ? std::max<uint32_t>(1, static_cast<uint32_t>(max_lod) + 1) : 1;
    // The LOD bias is a signed byte in units of 1/32, hence the int8_t cast: 0xF0 is -16 and
    // prints as -0.50.
    t += fmt::format("\n  tex{} {}x{} fmt={} wrap={},{} filt={},{} lod={:.2f}..{:.2f} bias={:.2f} edge={} mips={}/{}{}",
                     m, w, h, fmt_, tm.mode0 & 3, (tm.mode0 >> 2) & 3, (tm.mode0 >> 4) & 1,
                     kMinFilter[(tm.mode0 >> 5) & 7], min_lod, max_lod,
                     static_cast<int8_t>((tm.mode0 >> 9) & 0xFF) / 32.0f, ((tm.mode0 >> 8) & 1) == 0 ? 1 : 0, levels,
                     levels, "");
  }
  for (uint32_t i = 0; i < s.numIndStages && i < 4; ++i) {
    const IndStage& is = s.indStages[i];
    t += fmt::format("\n  indstage{} tc={} map={} scale={},{}", i, is.texCoord, is.texMap, is.scaleS, is.scaleT);
  }
  return t;
}

bool log_draw(uint8_t primitive, uint32_t count) {
  read_environment();
  const uint32_t frame = draw_log_frame();
  if (!g_log.enabled || frame < g_log.settings.first || frame > g_log.settings.last) return false;
  // The number is taken before the skip decision, so skipped draws count too and the D numbers
  // read from one log stay valid as skip entries in the next run.
  const uint32_t d = g_draw++;
  bool skip = std::binary_search(g_log.settings.skip.begin(), g_log.settings.skip.end(), d);
  // Without a file or match terms the answer is already known, and the costly formatting is
  // avoided.
  if (g_log.file == nullptr && g_log.settings.match.empty()) return skip;
  const std::string text = draw_text(frame, d, primitive, count);
  for (const auto& group : g_log.settings.match) {
    bool all = true;
    // A plain substring search: "n=4" also hits "n=40", while "n=4 " with the trailing space does
    // not.
    for (const std::string& term : group) all = all && text.find(term) != std::string::npos;
    skip = skip || all;
  }
  if (g_log.file) {
    // Skipped draws are still written, with a marker in front, so the log shows what was left out.
    std::fprintf(g_log.file, "%s%s\n", skip ? "SKIPPED " : "", text.c_str());
    ++g_logged_draws;
  }
  return skip;
}

void draw_log_end_frame() {
  read_environment();
  // Runs whether or not logging is on, so this function has to be called every frame even with all
  // switches unset.
  clear_array_uploads();
  // fetch_add returns the number of the frame that has just ended, which the footer prints.
  const uint32_t ended = g_frame.fetch_add(1);
  if (g_logged_draws != 0 && g_log.file) {
    std::fprintf(g_log.file, "---- end of frame %u (%u draws)\n", ended, g_logged_draws);
    // Flushed once a frame, so the log is complete up to the last finished frame if the process
    // dies later.
    std::fflush(g_log.file);
  }
  g_logged_draws = 0;
  g_draw = 0;
}

void audit_state(uint8_t primitive) {
  read_environment();
  if (!g_audit) return;
  const GXState& s = g_gxState;
  const PipelineConfig& c = draw_cache().config;
  const AlphaCompare& ac = c.shader.alphaCompare;
  audit_line(fmt::format("pixfmt={} zfmt={} dither={}", s.pixelFormat, s.zFormat, s.dither));
  // The logic op is printed only in logic mode, with -1 otherwise, and destination alpha is
  // reduced to set or not set. Values without effect would otherwise make each combination look
  // new to audit_line.
  audit_line(fmt::format("blend mode={} src={} dst={} logic={} dstAlpha={} alphaUpd={}", c.blendMode,
                         c.blendSrcFactor, c.blendDstFactor, c.blendMode == GX_BM_LOGIC ? int(c.logicOp) : -1,
                         s.dstAlpha != -1 ? 1 : 0, c.alphaUpdate));
  if (!(ac.comp0 >= 7 && ac.comp1 >= 7)) {
    audit_line(fmt::format("alphacmp {} {} op={} {} {} zcompBeforeTex={} zupd={}", ac.comp0, ac.ref0, ac.op,
                           ac.comp1, ac.ref1, s.zCompLoc, c.depthUpdate));
  }
  if (primitive == GX_LINES || primitive == GX_LINESTRIP || primitive == GX_POINTS) {
    audit_line(fmt::format("prim={} lineWidth={} pointSize={}", primitive, s.lineWidth, s.pointSize));
  }
  audit_line(fmt::format("tevstages={}", s.numTevStages));
  for (uint32_t i = 0; i < s.numTevStages && i < 16; ++i) {
    const TevStage& t = s.tevStages[i];
    // Stage lines leave out the stage index, so the same setup in stage 0 and stage 5 is reported
    // once.
    audit_line(fmt::format("tev color op={} bias={} scale={} clamp={} out={}", t.colorOp.op, t.colorOp.bias,
                           t.colorOp.scale, t.colorOp.clamp, t.colorOp.outReg));
    audit_line(fmt::format("tev alpha op={} bias={} scale={} clamp={} out={}", t.alphaOp.op, t.alphaOp.bias,
                           t.alphaOp.scale, t.alphaOp.clamp, t.alphaOp.outReg));
    audit_line(fmt::format("tev color in a={} b={} c={} d={}", t.colorIn[0], t.colorIn[1], t.colorIn[2], t.colorIn[3]));
    audit_line(fmt::format("tev alpha in a={} b={} c={} d={}", t.alphaIn[0], t.alphaIn[1], t.alphaIn[2], t.alphaIn[3]));
    // The constant selectors are reported only when one of the stage's inputs refers to them;
    // leftover values in other stages are ignored.
    if (std::find(t.colorIn, t.colorIn + 4, 14u) != t.colorIn + 4) audit_line(fmt::format("tev kcsel={}", t.kcSel));
    if (std::find(t.alphaIn, t.alphaIn + 4, 6u) != t.alphaIn + 4) audit_line(fmt::format("tev kasel={}", t.kaSel));
    const TevSwap& rs = s.tevSwapTable[t.rasSwap & 3];
    // A swap is listed only if the stage reads the raster input and the table entry changes the 0,
    // 1, 2, 3 order; the texture swap below follows the same rule.
    if (reads_raster(t) && !(rs.red == 0 && rs.green == 1 && rs.blue == 2 && rs.alpha == 3)) {
      audit_line(fmt::format("tev swap ras sel={}", t.rasSwap));
    }
    const TevSwap& ts = s.tevSwapTable[t.texSwap & 3];
    if (reads_texture(t) && !(ts.red == 0 && ts.green == 1 && ts.blue == 2 && ts.alpha == 3)) {
      audit_line(fmt::format("tev swap tex sel={} ({}{}{}{})", t.texSwap, ts.red, ts.green, ts.blue, ts.alpha));
    }
    if (has_indirect(t)) {
      audit_line(fmt::format("ind stage fmt={} bias={} alpha={} mtx={} wrap={},{} addPrev={} origLOD={}", t.indFormat,
                             t.indBias, t.indAlphaSel, t.indMatrix, t.indWrapS, t.indWrapT, t.indAddPrev, t.indUtcLod));
    }
  }
  for (uint32_t i = 0; i < s.numIndStages && i < 4; ++i) {
    audit_line(fmt::format("ind scale {} {}", s.indStages[i].scaleS, s.indStages[i].scaleT));
  }
  for (uint32_t ch = 0; ch < 4; ++ch) {
    const ColorChannelConfig& cc = s.chanCtrl[ch];
    if (cc.lightingEnabled) {
      audit_line(fmt::format("light chan={} diff={} attn={} amb={} mat={}", ch, cc.diffFn, cc.attnFn, cc.ambSrc,
                             cc.matSrc));
    }
  }
  for (uint32_t g = 0; g < s.numTexGens && g < 8; ++g) {
    const TexGen& tg = s.texGens[g];
    // Only whether the post matrix differs from 125 is kept, so different matrix numbers do not
    // multiply the lines.
    audit_line(fmt::format("texgen type={} src={} norm={} post={}", tg.type, tg.source, tg.normalize,
                           tg.postMatrix != 125 ? 1 : 0));
  }
  if (s.fogType != 0) audit_line(fmt::format("fog type={} range={}", s.fogType, s.fogRangeEnabled));
}

} // namespace easel::gx
