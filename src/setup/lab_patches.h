// Text rewrites of the lab event script and its message tables that offer a
// choice of game releases; pure functions that throw std::runtime_error.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace setup {

using Bytes = std::vector<uint8_t>;

// One option of a choice list: the release it picks and its label's message number.
struct ChoiceEntry {
    int32_t release = 0;   // 0 US, 1 European, 2 Japanese
    uint64_t message = 0;
};

// True when the bytes begin with the text (an empty text always matches).
bool startsWith(std::span<const uint8_t> bytes, std::string_view text);

// The pieces with the separator between them.
Bytes joinPieces(const std::vector<Bytes>& pieces, std::string_view separator);

// "<FLAGON>(n)" or "<FLAGOFF>(n)".
Bytes flagCommand(bool on, int n);

// Flag lines of the option for release r on a disc of release own.
std::vector<Bytes> choiceFlagLines(int32_t release, int32_t own, bool withVariant);

// The label suffix naming a release; japanese wins over english.
Bytes releaseSuffix(int32_t release, bool japanese, bool english);

// Turns the case `label` into a choice among the entries' releases, flag lines before `marker`.
std::vector<Bytes> patchEvent08Case(std::vector<Bytes> lines, std::string_view label, std::string_view marker,
                                    const std::vector<ChoiceEntry>& entries, int32_t own, bool withVariant);

// The versions overlay's lab script.
Bytes patchVersionsEvent08Script(std::span<const uint8_t> script, int32_t own,
                                 const std::vector<ChoiceEntry>& back, const std::vector<ChoiceEntry>& zelvaroth);

// The versions overlay's message table: padded to `common` messages, then one label per entry.
Bytes patchLabMessages(std::span<const uint8_t> table, uint64_t common, bool japanese, bool english,
                       const std::vector<ChoiceEntry>& back, const std::vector<ChoiceEntry>& zelvaroth);

// The Hidden Korvath overlay's lab script: the second-quest case chooses US or European rules.
Bytes patchHiddenKorvathCase(std::span<const uint8_t> script, uint64_t firstMessage);

// The Hidden Korvath overlay's message table: labels at firstMessage and firstMessage + 1.
Bytes patchHiddenKorvathLabMessages(std::span<const uint8_t> table, uint64_t firstMessage, bool japanese);

}  // namespace setup
