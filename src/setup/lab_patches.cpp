// Lab event script and message table rewrites for the cross-release overlays.
#include "setup/lab_patches.h"

#include <stdexcept>
#include <string>

#include "port/install_state.h"
#include "setup/archive_codec.h"

namespace setup {
namespace {

// Rewrites the lab's event script and message tables, as lists of CRLF-separated lines, so that a
// case offers several game releases. A case runs from its <CASE> line to the next line beginning
// with <END>; its body is repeated for each option, with flag commands inserted just before a
// marker line. The table functions append the option labels at the message numbers that the
// <CHOICE> line names, so script and tables must be built with the same numbers. One pair of
// functions takes lists of entries, the other has two fixed options. Unexpected input throws
// through fail.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

bool equals(const Bytes& line, std::string_view text) {
    return line.size() == text.size() && std::equal(line.begin(), line.end(), text.begin());
}

void append(Bytes& to, std::string_view s) { to.insert(to.end(), s.begin(), s.end()); }

std::vector<Bytes> cutLines(std::span<const uint8_t> script) { return splitBytes(script, "\r\n"); }

// A message with trailing '.' and ' ' bytes removed.
Bytes labelBase(const Bytes& message) {
    // The release suffix can then follow the words directly: "Name..." becomes "Name" and later
    // "Name (USA)". A message of only dots and spaces becomes empty.
    Bytes base = message;
    while (!base.empty() && (base.back() == '.' || base.back() == ' ')) base.pop_back();
    return base;
}

// Ends the table with a blank line after the last message: "a" and "b" give a, CRLF, b, CRLF,
// CRLF.
Bytes writeTable(const std::vector<Bytes>& messages) {
    Bytes out = joinPieces(messages, "\r\n");
    append(out, "\r\n\r\n");
    return out;
}

constexpr std::string_view kFlag8On = "<FLAGON>(8)";
constexpr std::string_view kFlag8Off = "<FLAGOFF>(8)";

// Matches by prefix, so text after the command does not matter; the closing parenthesis in the
// constants keeps flag 80 from matching.
bool isFlag8Line(const Bytes& line) { return startsWith(line, kFlag8On) || startsWith(line, kFlag8Off); }

std::string caseHead(std::string_view label) { return "<CASE>\"" + std::string(label) + "\""; }

}  // namespace

// The size is compared first, so a line shorter than the text is never read past its end.
bool startsWith(std::span<const uint8_t> bytes, std::string_view text) {
    return bytes.size() >= text.size() && std::equal(text.begin(), text.end(), bytes.begin());
}

Bytes joinPieces(const std::vector<Bytes>& pieces, std::string_view separator) {
    Bytes out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) append(out, separator);
        out.insert(out.end(), pieces[i].begin(), pieces[i].end());
    }
    return out;
}

Bytes flagCommand(bool on, int n) {
    return bytesOf((on ? "<FLAGON>(" : "<FLAGOFF>(") + std::to_string(n) + ")");
}

// Writes each flag as an explicit on or off, so a value left by an earlier choice cannot linger.
// On a US disc (own 0), release 0 turns 60 and 76 off, release 1 turns both on, and release 2
// turns only 76 on. The disc's own release has both off.
std::vector<Bytes> choiceFlagLines(int32_t release, int32_t own, bool withVariant) {
    std::vector<Bytes> lines;
    lines.push_back(flagCommand((release == 0 || release == 1) && release != own, 60));
    lines.push_back(flagCommand((release == 1 || release == 2) && release != own, 76));
    if (withVariant) lines.push_back(flagCommand(release == 1, 8));
    return lines;
}

// A release other than 0 or 1 gets the Japanese suffix. The english switch changes only that one,
// and has no effect when japanese is set.
Bytes releaseSuffix(int32_t release, bool japanese, bool english) {
    if (japanese) {
        // Full-width parentheses and letters in Shift-JIS.
        switch (release) {
        case 0: return {0x81, 0x69, 0x82, 0x74, 0x82, 0x72, 0x82, 0x60, 0x81, 0x6A};
        case 1: return {0x81, 0x69, 0x82, 0x6F, 0x82, 0x60, 0x82, 0x6B, 0x81, 0x6A};
        default: return {0x81, 0x69, 0x93, 0xFA, 0x96, 0x7B, 0x81, 0x6A};
        }
    }
    switch (release) {
    case 0: return bytesOf(" (USA)");
    case 1: return bytesOf(" (PAL)");
    default: return bytesOf(english ? " (Japan)" : " (JPN)");
    }
}

// Splits the case at the marker and writes, for each entry, the lines before it, the flag lines,
// then the marker through <END>. A body of a, marker, b, <END> with two entries becomes the choice
// lines followed by two labelled cases, each holding a, flags, marker, b, <END>. The caller must
// pass at least one entry, since without one the body and its <END> are dropped.
std::vector<Bytes> patchEvent08Case(std::vector<Bytes> lines, std::string_view label, std::string_view marker,
                                    const std::vector<ChoiceEntry>& entries, int32_t own, bool withVariant) {
    const std::string head = caseHead(label);
    const std::string quoted = "\"" + std::string(label) + "\"";
    size_t h = 0;
    while (h < lines.size() && !equals(lines[h], head)) ++h;
    if (h == lines.size()) fail("event08 has no " + quoted + " case");
    size_t end = h + 1;
    while (end < lines.size() && !startsWith(lines[end], "<END>")) ++end;
    if (end == lines.size()) fail("event08 " + quoted + " case has no end");
    // The search stops at this case's own <END>, so the same marker in a later case is not taken
    // by mistake.
    size_t mark = h + 1;
    while (mark <= end && !equals(lines[mark], marker)) ++mark;
    if (mark > end) fail("event08 " + quoted + " case has no " + std::string(marker));

    std::vector<Bytes> out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(h + 1));
    // A single entry needs no question: its flag lines go straight into the original case.
    const bool choice = entries.size() >= 2;
    if (choice) {
        Bytes list = bytesOf("<CHOICE>");
        for (const ChoiceEntry& e : entries) {
            // The quoted option name must equal the label of the case written for the same entry
            // below, as that is what ties the option to its body.
            append(list, "\"" + std::string(label) + "_" + port::gameIdName(e.release) + "\"(" +
                             std::to_string(e.message) + ")");
        }
        append(list, "<LISTEND>");
        out.push_back(std::move(list));
        out.push_back(bytesOf("<ANYKEY>"));
    }
    for (const ChoiceEntry& e : entries) {
        if (choice) out.push_back(bytesOf(caseHead(std::string(label) + "_" + port::gameIdName(e.release))));
        out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(h + 1),
                   lines.begin() + static_cast<std::ptrdiff_t>(mark));
        for (Bytes& f : choiceFlagLines(e.release, own, withVariant)) out.push_back(std::move(f));
        out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(mark),
                   lines.begin() + static_cast<std::ptrdiff_t>(end + 1));
    }
    out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(end + 1), lines.end());
    return out;
}

// Turns the three flags off at the head of the script and drops its other flag 8 lines, so only
// the chosen option sets that flag afterwards. The second patch searches the result of the first,
// so lines inserted there do not upset its positions. Only the second case asks for flag 8 lines.
Bytes patchVersionsEvent08Script(std::span<const uint8_t> script, int32_t own,
                                 const std::vector<ChoiceEntry>& back, const std::vector<ChoiceEntry>& zelvaroth) {
    std::vector<Bytes> lines{bytesOf(kFlag8Off), flagCommand(false, 60), flagCommand(false, 76)};
    for (Bytes& line : cutLines(script))
        if (!isFlag8Line(line)) lines.push_back(std::move(line));
    lines = patchEvent08Case(std::move(lines), "back", "<OMOTETAMRO>", back, own, false);
    lines = patchEvent08Case(std::move(lines), "zelvaroth", "<VESTAMRO>", zelvaroth, own, true);
    return joinPieces(lines, "\r\n");
}

// Takes the label texts from messages 3 and 38, counted from zero, hence the minimum of 39.
// Padding to `common` gives the labels the same numbers in tables of different length: with common
// 110, two back entries are 110 and 111, and the zelvaroth entries start at 112.
Bytes patchLabMessages(std::span<const uint8_t> table, uint64_t common, bool japanese, bool english,
                       const std::vector<ChoiceEntry>& back, const std::vector<ChoiceEntry>& zelvaroth) {
    std::vector<Bytes> messages = splitCrlfLines(table);
    if (messages.size() < 39 || messages.size() > common) fail("unexpected lab message table");
    const Bytes backBase = labelBase(messages[3]);
    const Bytes zelvarothBase = labelBase(messages[38]);
    messages.resize(common);
    auto add = [&](const Bytes& base, const ChoiceEntry& e) {
        // The entries must be numbered in the order they are appended, back first; a gap or swap
        // throws here instead of showing the wrong label.
        if (e.message != messages.size()) fail("lab message index mismatch");
        Bytes m = base;
        Bytes suffix = releaseSuffix(e.release, japanese, english);
        m.insert(m.end(), suffix.begin(), suffix.end());
        messages.push_back(std::move(m));
    };
    for (const ChoiceEntry& e : back) add(backBase, e);
    for (const ChoiceEntry& e : zelvaroth) add(zelvarothBase, e);
    return writeTable(messages);
}

// Does for two fixed options what patchEvent08Case does for a list, with flag 8 as the only
// difference between them. The case's own flag 8 lines are removed first, so they cannot undo the
// player's choice.
Bytes patchHiddenKorvathCase(std::span<const uint8_t> script, uint64_t firstMessage) {
    std::vector<Bytes> lines = cutLines(script);
    const std::string head = caseHead("zelvaroth");
    size_t h = 0;
    while (h < lines.size() && !equals(lines[h], head)) ++h;
    if (h == lines.size()) fail("event08 has no Hidden Korvath case");
    size_t end = h + 1;
    while (end < lines.size() && !startsWith(lines[end], "<END>")) ++end;
    if (end == lines.size()) fail("event08 Hidden Korvath case has no end");

    std::vector<Bytes> body;
    // The range includes the <END> line, so each copy of the body closes its own case.
    for (size_t i = h + 1; i <= end; ++i)
        if (!isFlag8Line(lines[i])) body.push_back(lines[i]);
    // This index counts within body, which may be shorter than the case it came from, and must not
    // be used on lines.
    size_t mark = 0;
    while (mark < body.size() && !equals(body[mark], "<VESTAMRO>")) ++mark;
    if (mark == body.size()) fail("event08 Hidden Korvath case has no VESTAMRO");

    std::vector<Bytes> out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(h + 1));
    // With firstMessage 120 the options show messages 120 and 121, the places where
    // patchHiddenKorvathLabMessages puts their labels.
    out.push_back(bytesOf("<CHOICE>\"ves_us\"(" + std::to_string(firstMessage) + ")\"ves_pal\"(" +
                          std::to_string(firstMessage + 1) + ")<LISTEND>"));
    out.push_back(bytesOf("<ANYKEY>"));
    auto variant = [&](std::string_view label, std::string_view flag) {
        out.push_back(bytesOf(caseHead(label)));
        out.insert(out.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(mark));
        out.push_back(bytesOf(flag));
        out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(mark), body.end());
    };
    variant("ves_us", kFlag8Off);
    variant("ves_pal", kFlag8On);
    out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(end + 1), lines.end());
    return joinPieces(out, "\r\n");
}

// A table may have at most firstMessage messages: a longer one would be cut by the resize below,
// so it throws instead.
Bytes patchHiddenKorvathLabMessages(std::span<const uint8_t> table, uint64_t firstMessage, bool japanese) {
    std::vector<Bytes> messages = splitCrlfLines(table);
    if (messages.size() < 39 || messages.size() > firstMessage) fail("unexpected lab message table");
    const Bytes base = labelBase(messages[38]);
    messages.resize(firstMessage);
    // US before European, in step with the numbers given to ves_us and ves_pal in the script.
    for (int32_t release : {0, 1}) {
        Bytes m = base;
        Bytes suffix = releaseSuffix(release, japanese, false);
        m.insert(m.end(), suffix.begin(), suffix.end());
        messages.push_back(std::move(m));
    }
    return writeTable(messages);
}

}  // namespace setup
