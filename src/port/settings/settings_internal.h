// The field descriptors and codecs behind the settings file (internal to the settings code and its tests).
#pragma once

#include "port/file_io.h"
#include "port/settings/settings.h"

#include <cstdint>
#include <span>
#include <string>

namespace port::detail {

enum class FieldType { Int, Float, Bool, Enum, Rgb, Str };
enum class ClampKind { None, Range, MenuScale, Msaa, Choice, NonZeroIsOne };

// Range: clamp into [lo, hi]; MenuScale: 0 stays, else [lo, hi]; Choice: 0..hi else fallback.
struct ClampRule {
    ClampKind kind;
    double lo, hi;
    int fallback;
};

// One key of the table. Every value but the text travels as a double, which holds each of them exactly.
struct FieldDesc {
    const char* section;
    const char* key;
    FieldType type;
    double (*get)(const Settings&);
    void (*set)(Settings&, double);
    std::string* (*text)(Settings&); // the text field; null for the others
    ClampRule rule;
};

// The 224 descriptors in file order.
std::span<const FieldDesc> fieldTable();

// Codecs; the parse functions leave `out` alone and return false when nothing can be read.
bool parseInt(const std::string& text, int32_t& out);
bool parseFloat(const std::string& text, float& out);
bool parseFlag(const std::string& text);
int32_t parseEnum(const std::string& text);
bool parseRgb(const std::string& text, uint32_t& out);
std::string formatFloat(float v);
std::string formatRgb(uint32_t v);

} // namespace port::detail

namespace port::testing {

// Forgets the registered sections (tests register their own).
void clearSettingsSections();
// Forgets that settings.ini could not be used, as a new process would.
void forgetSettingsFile();

} // namespace port::testing
