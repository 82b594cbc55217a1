// The file name extensions of the image kinds this reader opens, for file pickers: the reader itself
// tells the kinds apart by their contents, never by their names.
#pragma once

namespace nod {

// Plain ISO/GCM, RVZ, GCZ, CISO and WIA, separated by ';' as SDL's file dialogs take them.
inline constexpr const char* kImageExtensions = "iso;gcm;rvz;gcz;ciso;wia";

} // namespace nod
