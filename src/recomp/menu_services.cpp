// The least of the patches, developer tools, GX, lighting and pacing that the settings menu calls.
// The option sections of the patches and of restored content are drawn by the menu
// (src/port/menu/option_sections.cpp), since they are made of its widgets.
#include "recomp/menu_services.h"

#include "port/settings/settings.h"

#include <cstdlib>

namespace recomp {


} // namespace recomp
