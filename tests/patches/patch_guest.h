// The fake guest every test of the game patches runs on: the guest functions and data the hooks
// name, at their US addresses, and a few of the tests' own.
#pragma once

#include "support/fake_guest.h"

#include "port/install_state.h"

namespace patchtest {

inline tktest::FakeGuest& guest() {
    tktest::FakeGuest& g = tktest::FakeGuest::install({
        // The tests' own.
        {"test_wrapped", 0x80001000},
        {"test_clobber", 0x80001100},
        {"test_chained", 0x80001200},
    });
    port::installState().runningRelease = 0;
    return g;
}

} // namespace patchtest
