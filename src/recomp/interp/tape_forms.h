// The world forms of a tape's position and normal matrices: each matrix seen back through the
// inverse of its own view (normals through the view's rotation), with its decomposition and the
// flags the replay's tests read. They depend on this tape alone, so one piece of work serves
// both pairs a tape belongs to (newer of one, older of the next).
#pragma once

#include "recomp/interp/mtx_blend.h"
#include "recomp/interp/tape.h"

#include <vector>

namespace recomp::interp {

struct TapeForms {
    u64 serial = 0;           // of the tape they were made from
    size_t values = 0, bytes = 0;
    std::vector<s32> index;   // per value: its form, -1 none
    std::vector<MatrixForm> forms;
};

// Makes t's forms for its current serial (the capture does this before it publishes a tape).
void prepareTapeForms(const Tape& t);
// The world form of value `index` of t under t's view `view`: from t's forms when the value was
// drawn under that view (forms made again first when t's serial changed since), else null.
inline const MatrixForm* tapeForm(const Tape& t, u32 index, u16 view) {
    if (index >= t.values.size() || t.values[index].view != view) return nullptr;
    const TapeForms* f = t.forms.get();
    if (!f || f->serial != t.serial || f->values != t.values.size() || f->bytes != t.bytes.size()) {
        prepareTapeForms(t);
        f = t.forms.get();
    }
    const s32 k = f->index[index];
    return k < 0 ? nullptr : &f->forms[static_cast<size_t>(k)];
}

} // namespace recomp::interp
