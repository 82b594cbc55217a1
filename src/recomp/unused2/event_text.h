// The game's event archives as the text archive reads them: the script, the messages, which
// messages the script uses, and the developers' notes left in the script.
#pragma once

#include "recomp/archives/rarc.h"
#include "recomp/ctx.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace recomp::unused2 {

struct EventFile {
    int number = 0;
    std::string script;
    std::vector<std::string> messages;  // in message-number order
    std::vector<bool> used;             // one per message
    std::vector<std::string> notes;     // in script order, tags removed
};

inline constexpr int kLastEvent = 130;

// Decompresses and parses one event archive into the record (the number is the caller's); a
// damaged archive leaves it empty.
void parseEvent(EventFile& event, std::span<const u8> archive);
// The script and messages of a parsed archive, walked depth first (each folder once), then the
// used flags and notes.
void readEventTree(EventFile& event, const rarc::Archive& archive);
// "<SPEAK>" marks the message of the number directly after it in parentheses; "<CHOICE>" (isList)
// marks the number after every "(" up to the next "<LISTEND>".
void markUsedMessages(EventFile& event, std::string_view tag, bool isList);
// The script's lines that are not dialogue and, tags removed, hold Japanese text.
std::vector<std::string> collectNotes(std::string_view script);
// Nothing but blanks and full-width spaces, or only "msg" or "dummy".
bool isBlankMessage(std::string_view message);

// The English line of a note (the first table fragment it contains), or null.
const char* noteTranslation(std::string_view note);
// The English line of a message of event 26, or null.
const char* event26Translation(size_t message);

struct NoteTranslation {
    std::string fragment; // Shift-JIS
    std::string english;
};
namespace testing {
// The translation tables (the program ships them empty: they are game text).
void setTranslations(std::vector<NoteTranslation> notes, std::vector<std::pair<size_t, std::string>> event26);
} // namespace testing

} // namespace recomp::unused2
