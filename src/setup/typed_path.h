// What a player types or pastes into a disc slot's path field, as the path it means.
#pragma once

#include <string>

namespace setup {

/// A path as typed or pasted: surrounding blanks and one pair of quotes removed.
std::string cleanTypedPath(const std::string& text);

/// The path a typed or pasted text means: cleaned, a leading "~" or "~/" put as the home folder, a file
/// address as a file manager copies it ("file:///...", "file://localhost/...", its %-escapes decoded). An
/// empty text gives an empty path. False, with a sentence for the player in `error`, for an address of
/// another computer, one that does not decode cleanly (a bad %-escape, a zero byte, a name that is not
/// UTF-8) and a "~" without a home folder; nothing of such a text is used.
bool typedDiscPath(const std::string& text, std::string& path, std::string& error);

} // namespace setup
