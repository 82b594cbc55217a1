// The hero model analysis as the appearance options reach it; nothing is recognised until it is installed.
#include "recomp/hero_model_seam.h"

#include <atomic>

namespace recomp {

namespace {
std::atomic<const HeroModelInfo& (*)(u32)> gAnalyse{nullptr};
} // namespace

void setHeroModelAnalysis(const HeroModelInfo& (*analyse)(u32)) { gAnalyse.store(analyse); }

const HeroModelInfo& analyseHeroModel(u32 model) {
    static const HeroModelInfo blank;
    auto fn = gAnalyse.load();
    return fn ? fn(model) : blank;
}

} // namespace recomp
