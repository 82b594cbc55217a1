// The reader's overrun report: an inconsistency inside the program, never a property of the stream.
#include "easel/gx/reader.h"

#include "easel/log.h"

namespace easel::gx {

void Reader::overrun(uint64_t n) const {
  constexpr LogModule log{"easel::reader"};
  log.fatal("Reader overrun: need {} bytes at offset {}, have {}", n, position, size - position);
}

} // namespace easel::gx
