// Plain ISO/GCM images: the file is the disc.
#include "nod/nod_internal.h"

namespace nod {
namespace {

// Passes reads straight through to the source, because a plain image holds the disc's bytes at
// their own offsets. It owns the source and reports the file's length as the disc size.
class IsoReader final : public Reader {
public:
  explicit IsoReader(std::unique_ptr<Source> s) : source_(std::move(s)) {}
  const char* formatName() const override { return "ISO"; }
  uint64_t size() const override { return source_->size(); }
  void read(uint64_t offset, uint8_t* out, size_t length) override { source_->readAt(offset, out, length); }

private:
  std::unique_ptr<Source> source_;
};

} // namespace

std::unique_ptr<Reader> makeIsoReader(std::unique_ptr<Source> source) {
  return std::make_unique<IsoReader>(std::move(source));
}

} // namespace nod
