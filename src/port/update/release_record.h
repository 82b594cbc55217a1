// Reading a release object of the feed: the package for this system, its digest, the notes as display lines.
#pragma once

#include "port/update/json_reader.h"
#include "port/update/updater.h"

#include <string>
#include <vector>

namespace port::update {

// Where the digest of an accepted release comes from.
inline constexpr const char* kDigestSource = "the release's asset digest";

// True when the release is acceptable (not a draft or pre-release, a tag like v1.2), whether or not it
// has a package for this system.
bool parseLatestRelease(const JsonValue& release, LatestRelease& out);
// A package name for this system that is also safe to show and compare: only [A-Za-z0-9._-], no "..".
bool isAcceptedPackageName(const std::string& name);
// One line of note markup as plain text.
std::string simplifyNoteText(const std::string& text);
// Appends the display lines of the notes.
void parseReleaseNotes(const std::string& body, std::vector<NoteLine>& out);
// Exactly 64 hexadecimal digits (either case).
bool isSha256Hex(const std::string& text);

} // namespace port::update
