// VA(us): a US guest address as the running release has it, looked up once per use site.
#pragma once

#include "recomp/release.h"

#define VA(us)                                                                                     \
    ([]() -> ::recomp::u32 {                                                                       \
        static const ::recomp::u32 tkVersionAddress = ::recomp::toReleaseAddress(us);            \
        return tkVersionAddress;                                                                   \
    }())
