// Takes main.dol from the disc layer's open image; kept apart so that code using
// only the DOL helpers does not pull in the disc layer.
#include "easel/dvd/dvd.h"
#include "setup/main_dol.h"

namespace setup {

int loadMainDol() {
    int32_t size = 0;
    const uint8_t* data = easel_dvd_main_dol(&size);
    return loadMainDolFrom(data, size);
}

}  // namespace setup
