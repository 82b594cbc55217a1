// The least of the patches, developer tools, GX, lighting and pacing that the settings menu calls.
// Restored content's pages are drawn in unused2/restored_pages.cpp and the developer tools' in
// devtools/dev_pages.cpp, with the shell's menu widgets.
#include "recomp/menu_services.h"

#include "port/settings/settings.h"

#include <cstdlib>

namespace recomp {


} // namespace recomp
