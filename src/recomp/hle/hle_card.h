// The CARD replacements' start-up self test (TK_CARD_SELFTEST).
#pragma once

#include "recomp/ctx.h"

namespace recomp {

// Runs create, write, status, remount, read-back and delete of a scratch save on slot A through
// the replacements, logging each unexpected result and "[card] selftest PASSED" or "FAILED".
// Leaves slot A unmounted; the caller's registers are kept.
void cardSelfTest(Ctx& c);

namespace testing {
// Unmounts both slots and forgets the first CARDInit, with the card front end as at start.
void resetCardReplacements();
} // namespace testing

} // namespace recomp
