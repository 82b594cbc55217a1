// Fuzzes the event-archive reader: the input as an archive and as a script.
#include "recomp/unused2/event_text.h"

#include <cstddef>
#include <cstdint>

using namespace recomp::unused2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    EventFile e;
    parseEvent(e, {data, size});
    if (e.used.size() != e.messages.size()) __builtin_trap();
    EventFile s;
    s.script.assign(reinterpret_cast<const char*>(data), size);
    s.messages.assign(8, "m");
    s.used.assign(8, false);
    markUsedMessages(s, "<SPEAK>", false);
    markUsedMessages(s, "<CHOICE>", true);
    (void)collectNotes(s.script);
    for (const std::string& m : s.messages) (void)isBlankMessage(m);
    return 0;
}
