// libFuzzer target: the keyboard, controller-mapping and port-preference file parsers and the DSU
// datagram checks, chosen by the first byte; parsed results are written back and parsed again.
#include "easel/input/pad_file_format.h"
#include "port/controls/dsu_packet.h"

#include <cstdint>
#include <cstdlib>
#include <span>

// The first byte modulo 4 picks the target and the remaining bytes are its input, so a saved input
// keeps hitting the same parser. Rejected input is a normal outcome; only a broken promise between
// parser and encoder, or an out-of-range slot, reaches std::abort, which libFuzzer reports as a
// crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  switch (data[0] % 4) {
  case 0: {
    KeyboardPortBindings table[4] = {easel::pad::default_keyboard(), easel::pad::default_keyboard(),
                                     easel::pad::default_keyboard(), easel::pad::default_keyboard()};
    std::vector<std::string> messages;
    if (easel::pad::parse_keyboard_file(bytes, table, messages)) {
      KeyboardPortBindings again[4] = {table[0], table[1], table[2], table[3]};
      if (!easel::pad::parse_keyboard_file(easel::pad::encode_keyboard_file(table), again, messages)) std::abort();
    }
    break;
  }
  case 1: {
    easel::pad::MappingRecord record;
    std::string message;
    // Yields -1 to 4, so ports just outside 0..3 are tried on both sides: a byte of 0 gives -1 and
    // 11 gives 4. The same byte is also the first byte of the file contents.
    const int32_t port = size > 1 ? data[1] % 6 - 1 : 0;
    if (easel::pad::parse_mapping_file(bytes, port, record, "fuzz", message)) {
      std::vector<uint8_t> file(bytes.begin(), bytes.end());
      // The & binds tighter than &&, so the flag is the low bit of data[2], and only for ports
      // 0..3. The port passed on is folded into range: -1 and 4 both become 0.
      easel::pad::encode_mapping_file(file, port >= 0 && port <= 3 && size > 2 && data[2] & 1, port < 0 ? 0 : port % 4,
                                      record);
    }
    break;
  }
  case 2: {
    if (auto f = easel::pad::parse_port_preferences(bytes)) {
      const auto out = easel::pad::encode_port_preferences(f->ports, f->rumble_low, f->rumble_high);
      const auto back = easel::pad::parse_port_preferences(out);
      // Refusing the encoder's own output counts as a failure too.
      if (!back || !(back->ports[0] == f->ports[0]) || !(back->ports[3] == f->ports[3])) std::abort();
    }
    break;
  }
  default: {
    const port::DsuDatagram d = port::parseDsuDatagram(bytes);
    if (d.hasPad && d.pad.slot > 3) std::abort();
    break;
  }
  }
  return 0;
}
