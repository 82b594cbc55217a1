// World forms of a tape's matrices, made once per tape.
#include "recomp/interp/tape_forms.h"

#include "recomp/interp/replay_state.h"

#include <memory>

namespace recomp::interp {

void prepareTapeForms(const Tape& t) {
    auto f = std::make_shared<TapeForms>();
    f->serial = t.serial;
    f->values = t.values.size();
    f->bytes = t.bytes.size();
    f->index.assign(t.values.size(), -1);
    std::vector<Mtx34> inverse(t.views.size());
    std::vector<u8> inverted(t.views.size());
    for (size_t i = 0; i < t.views.size(); i++) inverted[i] = invertMtx(t.views[i].m, inverse[i]);
    size_t count = 0;
    for (const TapeValue& v : t.values)
        count += v.view < t.views.size() && ((v.kind == kPos && v.words == 12) || (v.kind == kNrm && v.words == 9));
    f->forms.reserve(count);
    for (u32 i = 0; i < t.values.size(); i++) {
        const TapeValue& v = t.values[i];
        if (v.view >= t.views.size()) continue;
        const bool position = v.kind == kPos && v.words == 12, normal = v.kind == kNrm && v.words == 9;
        if (!(position ? inverted[v.view] : normal)) continue;
        float words[16], world[12];
        if (readValueWords(t, v, words) != v.words) continue;
        // The same products a view pair's inverses give, so the forms match the pair's bit for bit.
        if (position)
            mulMtx(inverse[v.view], words, world);
        else
            rotate3x3ByTranspose(t.views[v.view].m, words, world);
        f->index[i] = static_cast<s32>(f->forms.size());
        makeForm(world, position ? 4 : 3, f->forms.emplace_back());
    }
    t.forms = std::move(f);
}

} // namespace recomp::interp
