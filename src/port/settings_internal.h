// The field descriptors and codecs behind the settings file (internal to the settings code and its tests).
#pragma once

#include "port/settings.h"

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

struct FieldDesc {
    const char* section;
    const char* key;
    FieldType type;
    void* (*ptr)(Settings&);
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
// The text without line breaks and other control characters.
std::string singleLine(const std::string& text);

} // namespace port::detail

namespace port::testing {

// Steps of a save at which a test can make it fail.
enum class SaveFault { None, OpenTemp, Write, Sync, Rename };
void injectSaveFault(SaveFault fault);
// Forgets the registered sections (tests register their own).
void clearSettingsSections();

} // namespace port::testing
