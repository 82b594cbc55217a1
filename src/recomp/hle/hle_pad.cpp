// PAD replacements: the game's controller reads come from the host ports, adjusted by the menu,
// scripted input and the game patches, and are written as big-endian PADStatus records.
#include "recomp/hle/hle_pad.h"

#include "recomp/core/hle.h"
#include "recomp/core/hle_vi.h"
#include "recomp/enhanced_lighting/enhanced_lighting.h"
#include "recomp/log.h"
#include "recomp/patches/boss_aids.h"
#include "recomp/patches/coop.h"
#include "recomp/patches/cutscene_skip.h"
#include "recomp/patches/tamro_states.h"

#include "easel/input/pad.h"
#include "port/controls/controls.h"
#include "port/launch_options.h"
#include "port/menu_state.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace recomp {

namespace {

// Guest-thread state: one guest thread runs at a time.
bool gControlsUpkeep = true; // off only in tests
u16 gLastButtons = 0;
// The status last logged for each port. It starts zeroed, so a port that is connected and idle
// from the start logs nothing until something changes.
PADStatus gLastLogged[4];
u32 gRetraceLines = 0;
bool gScriptParsed = false;
bool gScriptNames[4] = {};
// Allocated on the first scripted read and kept for the life of the process.
std::vector<InputScriptEntry>* gScript = nullptr;

// Unset, empty or starting with '0' means off; any other text, even "false", means on.
bool envOn(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' && v[0] != '0';
}

// Logs a port only when its status differs from the last one logged. PADRead calls this before the
// menu, the script and the patches change the statuses, so the log shows the host's input after
// the stick profiles. The analog A and B values are not compared, so a change in them alone logs
// nothing.
void logPadPorts(const PADStatus* s) {
    static const bool on = envOn("TK_PAD_LOG");
    if (!on) return;
    for (int p = 0; p < 4; ++p) {
        const PADStatus& a = s[p];
        const PADStatus& b = gLastLogged[p];
        if (a.buttons == b.buttons && a.stickX == b.stickX && a.stickY == b.stickY && a.cStickX == b.cStickX &&
            a.cStickY == b.cStickY && a.triggerL == b.triggerL && a.triggerR == b.triggerR && a.err == b.err) {
            continue;
        }
        gLastLogged[p] = a;
        log("[pad] port %d retrace %u: err %d buttons %04X stick %d,%d C %d,%d L %u R %u", p + 1, retraceCount(), a.err,
            a.buttons, a.stickX, a.stickY, a.cStickX, a.cStickY, a.triggerL, a.triggerR);
    }
}

// Lays the active script entries over the statuses just read. Buttons are added to those held,
// while for a stick axis the last active entry that sets it wins.
void applyInputScript(PADStatus* s) {
    static const bool frames = [] {
        const char* v = std::getenv("TK_INPUT_CLOCK");
        return v != nullptr && std::strcmp(v, "frames") == 0;
    }();
    const u32 clock = frames ? skip::frameCounter() : retraceCount();
    if (!gScriptParsed) {
        gScriptParsed = true;
        gScript = new std::vector<InputScriptEntry>(parseInputScript(port::launchOptions().inputScript));
        for (const InputScriptEntry& e : *gScript) gScriptNames[e.port] = true;
    }
    // Another port the script names counts as connected, with neutral input, even outside its
    // entries' time. Port 0 keeps its error until one of its entries is active.
    for (int p = 1; p < 4; ++p) {
        if (gScriptNames[p] && s[p].err != 0) s[p] = PADStatus{};
    }
    for (const InputScriptEntry& e : *gScript) {
        // With start 120 and duration 6, clock 125 gives 5 and is active, 126 gives 6 and is not,
        // and 119 wraps to a huge number and is skipped.
        if (!(clock - e.start < e.duration)) continue; // start <= clock < start + duration, unsigned
        PADStatus& t = s[e.port];
        t.buttons |= e.buttons;
        // A scripted L or R also pulls the analog trigger fully, as the button bit alone would
        // leave the analog value at what was read.
        if (e.buttons & PAD_TRIGGER_L) t.triggerL = 255;
        if (e.buttons & PAD_TRIGGER_R) t.triggerR = 255;
        s8* fields[4] = {&t.stickX, &t.stickY, &t.cStickX, &t.cStickY};
        for (int i = 0; i < 4; ++i) {
            if (e.stick[i] != 0) *fields[i] = e.stick[i];
        }
        t.err = 0;
    }
}

// Keeps the error code, so the game sees neutral input but no change in whether a controller is
// connected.
void blankExceptErr(PADStatus& s) {
    const s8 err = s.err;
    s = PADStatus{};
    s.err = err;
}

// Each record takes 12 bytes: buttons at 0, the nine single bytes at 2 to 10 with the error last,
// and byte 11 left unwritten. The buffer must therefore hold 48 bytes.
void writeGuest(u32 addr, const PADStatus* s) {
    for (u32 p = 0; p < 4; ++p) {
        const PADStatus& r = s[p];
        const u32 a = addr + 12 * p;
        wr16(a, r.buttons);
        const u8 bytes[9] = {static_cast<u8>(r.stickX), static_cast<u8>(r.stickY), static_cast<u8>(r.cStickX),
                             static_cast<u8>(r.cStickY), r.triggerL, r.triggerR, r.analogA, r.analogB,
                             static_cast<u8>(r.err)};
        for (u32 i = 0; i < 9; ++i) wr8(a + 2 + i, bytes[i]);
    }
}

} // namespace

u16 lastPadButtons() { return gLastButtons; }

namespace testing {
void setLastPadButtons(u16 buttons) { gLastButtons = buttons; }
void setControlsUpkeep(bool on) { gControlsUpkeep = on; }
} // namespace testing

// "p2:120:A+STICKLEFT*30" gives port 1, start 120, duration 30, buttons 0x0100 and stickX -100.
// Without a prefix the port is 0, and without '*' the duration stays 6. Pieces that are empty or
// lack a colon are dropped.
std::vector<InputScriptEntry> parseInputScript(const std::string& text) {
    static const struct {
        const char* word;
        u16 button;
        int stick; // index into stick[], -1 for none
        s8 value;
    } kWords[] = {
        {"A", 0x0100, -1, 0},       {"B", 0x0200, -1, 0},      {"X", 0x0400, -1, 0},        {"Y", 0x0800, -1, 0},
        {"Z", 0x0010, -1, 0},       {"L", 0x0040, -1, 0},      {"R", 0x0020, -1, 0},        {"START", 0x1000, -1, 0},
        {"UP", 0x0008, -1, 0},      {"DOWN", 0x0004, -1, 0},   {"LEFT", 0x0001, -1, 0},     {"RIGHT", 0x0002, -1, 0},
        {"STICKUP", 0, 1, 100},     {"STICKDOWN", 0, 1, -100}, {"STICKLEFT", 0, 0, -100},   {"STICKRIGHT", 0, 0, 100},
        {"CUP", 0, 3, 100},         {"CDOWN", 0, 3, -100},     {"CLEFT", 0, 2, -100},       {"CRIGHT", 0, 2, 100},
    };
    std::vector<InputScriptEntry> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(pos, end - pos);
        pos = end + 1;
        if (piece.empty()) continue;
        InputScriptEntry e;
        // Accepting only '1' to '4' keeps the port within 0 to 3, which applyInputScript relies on
        // when it indexes its arrays.
        if (piece.size() >= 4 && (piece[0] == 'p' || piece[0] == 'P') && piece[1] >= '1' && piece[1] <= '4' &&
            piece[2] == ':') {
            e.port = static_cast<u32>(piece[1] - '1');
            piece.erase(0, 3);
        }
        const size_t colon = piece.find(':');
        if (colon == std::string::npos) continue;
        size_t i = 0;
        while (i < piece.size() && piece[i] >= '0' && piece[i] <= '9') e.start = e.start * 10 + static_cast<u32>(piece[i++] - '0');
        std::string list = piece.substr(colon + 1);
        // The suffix is cut off before the words are split, or the last word would not match. A
        // '*' without a number gives duration 0, an entry that is never active.
        if (const size_t star = list.find('*'); star != std::string::npos) {
            e.duration = static_cast<u32>(std::strtoul(list.c_str() + star + 1, nullptr, 10));
            list.resize(star);
        }
        size_t wpos = 0;
        while (wpos <= list.size()) {
            size_t wend = list.find('+', wpos);
            if (wend == std::string::npos) wend = list.size();
            const std::string word = list.substr(wpos, wend - wpos);
            wpos = wend + 1;
            // Words match exactly and in upper case; an unknown one adds nothing.
            for (const auto& w : kWords) {
                if (word != w.word) continue;
                e.buttons |= w.button;
                if (w.stick >= 0) e.stick[w.stick] = w.value;
            }
        }
        // An entry is kept even when no word matched: it still marks its port as named, and so
        // connected.
        out.push_back(e);
    }
    return out;
}

HLE(PADInit) { c.r[3] = ::PADInit(); }
HLE(PADReset) {
    ::PADReset(c.r[3]);
    c.r[3] = 1;
}
HLE(PADRecalibrate) {
    ::PADRecalibrate(c.r[3]);
    c.r[3] = 1;
}
HLE(PADSetSpec) { (void)c; }
HLE(PADSetAnalogMode) { (void)c; }

HLE(PADControlMotor) {
    static const bool logOn = envOn("TK_RUMBLE_LOG");
    const u32 chan = c.r[3];
    const u32 cmd = c.r[4];
    if (logOn) log("[rumble] game PADControlMotor(chan %u, cmd %u) from %08X, retrace %u", chan, cmd, c.lr, retraceCount());
    port::setPadRumble(chan, cmd);
}

HLE(PADSetSamplingRate) { (void)c; }

// The order matters: the controls are updated before the host read, the menu blanks the host's
// input before the script adds its own, and the patches filter the result last.
HLE(PADRead) {
    PADStatus s[4];
    if (gControlsUpkeep) port::updateControls();
    const u32 mask = ::PADRead(s);
    if (gControlsUpkeep) port::applyStickProfiles(s);
    logPadPorts(s);
    // Scripted input is applied after this, so a script keeps driving the game while the menu is
    // open.
    if (port::menuCapturesInput()) {
        for (PADStatus& p : s) blankExceptErr(p);
    }
    if (!port::launchOptions().inputScript.empty()) {
        applyInputScript(s);
        PADStatus& g = s[ghostHuntPlayer2() ? 1 : 0];
        ghostHuntAutopilot(&g.buttons, &g.stickX, &g.stickY, &g.cStickY, &g.triggerR);
        bossDriveInput(s);
        if (s[0].buttons != 0 && gRetraceLines++ < 20) {
            log("[pad] retrace %u frame %u: buttons %04X err %d", retraceCount(), skip::frameCounter(), s[0].buttons, s[0].err);
        }
    }
    skip::filterPad(s, 4);
    if (coopActive()) {
        // Clears X, Y and the D-pad of the second port: 0x0F01 becomes 0x0300, leaving A and B.
        s[1].buttons &= 0xF3F0;
        if (coopFixesActive()) blankExceptErr(s[1]);
    }
    if (tamroStatesActive()) {
        // Only START gets through from port 0.
        s[0].buttons &= 0x1000;
        s[0].stickX = s[0].stickY = s[0].cStickX = s[0].cStickY = 0;
        s[0].triggerL = s[0].triggerR = s[0].analogA = s[0].analogB = 0;
    }
    // Taken after every filter, so lastPadButtons agrees with what the game receives.
    gLastButtons = s[0].err == 0 ? s[0].buttons : 0;
    writeGuest(c.r[3], s);
    // r3 holds the guest's buffer address until here, so the records must be written first. The
    // mask is the host read's own; ports connected by the script do not alter it.
    c.r[3] = mask;
}

} // namespace recomp
