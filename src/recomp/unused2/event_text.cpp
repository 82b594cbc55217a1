// Parsing event archives for the text archive: messages, the messages the script uses, and notes.
#include "recomp/unused2/event_text.h"

#include "recomp/unused2/script_text.h"

#include "recomp/archives/rarc.h"

#include <climits>
#include <cstdlib>
#include <map>
#include <set>

namespace recomp::unused2 {

namespace {


// Turns an event archive into message strings, a script, flags for the messages the script refers
// to, and the script's Japanese notes. parseEvent unpacks the archive and readEventTree does the
// rest in a fixed order: it walks the folders, sizes the flags to the messages found, marks those
// named by speech and choice tags, then collects notes. Scripts come from .txt entries and
// messages from .csv entries, and a message's number is its position in the list. Separate lookups
// match notes and message numbers against translation tables held in this file.
bool endsWith(const std::string& s, std::string_view tail) {
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}


// Numbers come from script text, so negative ones and those past the last message are ignored.
void mark(EventFile& e, long n) {
    if (n >= 0 && static_cast<size_t>(n) < e.used.size()) e.used[static_cast<size_t>(n)] = true;
}

// Empty pieces are kept because position is the message number. "a\r\nb\r\n" gives three messages,
// the last one empty, and an empty file gives one. A lone newline stays inside its message.
void splitMessages(EventFile& e, const std::vector<u8>& data) {
    const std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
    size_t from = 0;
    for (;;) {
        const size_t at = s.find("\r\n", from);
        if (at == std::string_view::npos) {
            e.messages.emplace_back(s.substr(from));
            return;
        }
        e.messages.emplace_back(s.substr(from, at - from));
        from = at + 2;
    }
}

// The seen set stops the recursion when folder entries lead back to a folder already visited.
// Nodes are walked depth first in entry order.
void walk(const rarc::Archive& a, int32_t node, EventFile& e, std::set<int32_t>& seen) {
    if (node < 0 || static_cast<size_t>(node) >= a.nodes.size() || !seen.insert(node).second) return;
    for (const rarc::Entry& entry : a.nodes[static_cast<size_t>(node)].entries) {
        if (entry.isDirectory) {
            walk(a, entry.node, e, seen);
        } else if (endsWith(entry.name, ".txt")) {
            // A later .txt entry replaces the script, whereas messages from several .csv entries
            // add up.
            e.script.assign(entry.data.begin(), entry.data.end());
        } else if (endsWith(entry.name, ".csv")) {
            splitMessages(e, entry.data);
        }
    }
}

std::vector<NoteTranslation> gNotes;
std::map<size_t, std::string> gEvent26;

} // namespace

// Needs e.used sized beforehand, since mark drops numbers outside it. A plain tag counts only with
// its bracket directly after it, as in "<SPEAK>(12)". A list tag marks the number after every
// opening bracket up to "<LISTEND>", so "<CHOICE>(3)(4)<LISTEND>" marks 3 and 4.
void markUsedMessages(EventFile& e, std::string_view tag, bool isList) {
    const std::string_view s = e.script;
    for (size_t at = s.find(tag); at != std::string_view::npos; at = s.find(tag, at + 1)) {
        const size_t after = at + tag.size();
        if (!isList) {
            if (after < s.size() && s[after] == '(') mark(e, readAtoi(s, after + 1));
            continue;
        }
        size_t end = s.find("<LISTEND>", after);
        // A list without an end tag runs to the end of the script.
        if (end == std::string_view::npos) end = s.size();
        for (size_t p = s.find('(', after); p != std::string_view::npos && p < end; p = s.find('(', p + 1))
            mark(e, readAtoi(s, p + 1));
    }
}

// Goes line by line, removes tags with their arguments, and keeps the remaining text only if it
// holds Japanese. Lines with a speech or window tag are skipped whole.
std::vector<std::string> collectNotes(std::string_view script) {
    std::vector<std::string> notes;
    size_t from = 0;
    while (from <= script.size()) {
        size_t nl = script.find('\n', from);
        if (nl == std::string_view::npos) nl = script.size();
        std::string_view line = script.substr(from, nl - from);
        from = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find("<SPEAK>") != std::string_view::npos || line.find("<WINDOW>") != std::string_view::npos) continue;
        std::string text;
        bool japanese = false;
        for (size_t i = 0; i < line.size();) {
            const u8 b = static_cast<u8>(line[i]);
            if (isShiftJisLead(b)) {
                // A two-byte character is copied as one unit, so its second byte is not examined
                // on its own. The min covers a lead byte that ends the line.
                text.append(line.substr(i, std::min<size_t>(2, line.size() - i)));
                japanese = true;
                i += 2;
                continue;
            }
            if (b != '<') {
                text.push_back(line[i++]);
                // A high byte that is not a lead byte, such as half-width katakana, also counts as
                // Japanese.
                japanese |= b >= 0x81;
                continue;
            }
            const size_t close = line.find('>', i + 1);
            if (close == std::string_view::npos) break;
            i = close + 1;
            bool cut = false;
            // Arguments may follow a tag in any number, in brackets or quotes: a tag followed by
            // (5)"a"text leaves only text. If one is not closed, the rest of the line is dropped,
            // but text gathered before it is kept.
            while (i < line.size() && (line[i] == '(' || line[i] == '"')) {
                const size_t end = line.find(line[i] == '(' ? ')' : '"', i + 1);
                if (end == std::string_view::npos) {
                    cut = true;
                    break;
                }
                i = end + 1;
            }
            if (cut) break;
        }
        if (japanese) notes.push_back(std::move(text));
        if (nl == script.size()) break;
    }
    return notes;
}

void parseEvent(EventFile& e, std::span<const u8> archive) {
    rarc::Archive a;
    // If parsing fails, the event is left as it was passed in.
    if (rarc::parse(a, rarc::decompress(archive))) readEventTree(e, a);
}

void readEventTree(EventFile& e, const rarc::Archive& a) {
    std::set<int32_t> seen;
    walk(a, 0, e, seen);
    // Must follow the walk, which fills the messages, and precede the marking, which only writes
    // to existing flags.
    e.used.assign(e.messages.size(), false);
    markUsedMessages(e, "<SPEAK>", false);
    markUsedMessages(e, "<CHOICE>", true);
    e.notes = collectNotes(e.script);
}

// Blank means nothing is left after removing spaces and control bytes, or only a placeholder word.
// Spaces inside count too, so "m s g" is also blank.
bool isBlankMessage(std::string_view m) {
    std::string rest;
    for (size_t i = 0; i < m.size();) {
        const u8 b = static_cast<u8>(m[i]);
        // 0x81 0x40 is the full-width space in Shift-JIS. It must be tested before the general
        // two-byte case, which would keep it as text.
        if (b == 0x81 && i + 1 < m.size() && static_cast<u8>(m[i + 1]) == 0x40) {
            i += 2;
        } else if (isShiftJisLead(b)) {
            rest.append(m.substr(i, std::min<size_t>(2, m.size() - i)));
            i += 2;
        } else {
            if (b > 0x20) rest.push_back(m[i]);
            i++;
        }
    }
    return rest.empty() || rest == "msg" || rest == "dummy";
}

// The first fragment found in the note wins, so table order matters. Empty fragments are skipped
// because they would match every note. The returned pointer belongs to the table and is valid only
// until setTranslations replaces it.
const char* noteTranslation(std::string_view note) {
    for (const NoteTranslation& t : gNotes)
        if (!t.fragment.empty() && note.find(t.fragment) != std::string_view::npos) return t.english.c_str();
    return nullptr;
}

const char* event26Translation(size_t message) {
    auto it = gEvent26.find(message);
    return it == gEvent26.end() ? nullptr : it->second.c_str();
}

namespace testing {
void setTranslations(std::vector<NoteTranslation> notes, std::vector<std::pair<size_t, std::string>> event26) {
    gNotes = std::move(notes);
    gEvent26.clear();
    // If a message number appears twice, the later text wins.
    for (auto& [n, s] : event26) gEvent26[n] = std::move(s);
}
} // namespace testing

} // namespace recomp::unused2
