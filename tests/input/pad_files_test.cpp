// The PAD files: keyboard_bindings.dat, .controller mappings and controller_ports.dat, parsed from
// hand-made bytes and read and written through a real configuration folder with a virtual gamepad.
#include "easel/easel.h"
#include "easel/input/gamepad.h"
#include "easel/input/input.h"
#include "easel/input/pad.h"
#include "easel/input/pad_binding.h"
#include "easel/input/pad_file_format.h"
#include "easel/log.h"
#include "files/fs.h"

#include "peak_memory.h"
#include "temp_dir.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include "input/pad_pump.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>

namespace {

using namespace easel;

// Checks three binary pad file formats at two levels: first the encoders and parsers on byte
// vectors, then the way from a configuration folder through PADInit, PADRead and port assignment
// with a virtual gamepad. Most damage is made by writing a valid file and changing or cutting it
// at a known offset; put stores little-endian and grows the vector with zeros where needed. The
// tests then look at the message and at which values stayed. The log, pad, router and preference
// state is global, so the fixture resets it around each of its tests.
template <typename T> void put(std::vector<uint8_t>& b, size_t at, T v) {
  if (b.size() < at + sizeof(T)) b.resize(at + sizeof(T), 0);
  for (size_t i = 0; i < sizeof(T); ++i) b[at + i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}
// Goes from the highest byte down, the mirror of put: the bytes 34 12 give 0x12 first and then
// 0x1234. The caller makes sure that sizeof(T) bytes exist at that offset.
template <typename T> T get(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  for (size_t i = sizeof(T); i-- > 0;) v = (v << 8) | b[at + i];
  return static_cast<T>(v);
}

// A single vector, built on first use, that the plain C log callback and the tests both reach
// without a user pointer.
std::vector<std::string>& log_lines() {
  static std::vector<std::string> lines;
  return lines;
}
// Copies the text by its length, so it needs no terminator and the line outlives the call.
void SDLCALL collect(EaselLogLevel, const char*, const char* message, uint32_t len) {
  log_lines().emplace_back(message, len);
}
bool logged(const std::string& text) {
  for (const auto& l : log_lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// Default keys are unbound (-1) and the default port is disabled, so these settings show whether a
// value came from the file or from the defaults. At least one bound key is needed for the port to
// load as enabled.
KeyboardPortBindings table_with_keys() {
  KeyboardPortBindings k = pad::default_keyboard();
  k.enabled = 1;
  k.buttons[0].key = SDL_SCANCODE_E;
  k.axes[2].key = SDL_SCANCODE_W;
  return k;
}

TEST(KeyboardFile, RoundTripAndDamage) {
  KeyboardPortBindings written[4] = {table_with_keys(), table_with_keys(), table_with_keys(), table_with_keys()};
  written[2].buttons[4].key = -3; // mouse button 2
  const std::vector<uint8_t> good = pad::encode_keyboard_file(written);
  // 740 = 32 + 4 * 177: a header and one record of fixed size per port.
  ASSERT_EQ(good.size(), 740u);

  KeyboardPortBindings table[4] = {pad::default_keyboard(), pad::default_keyboard(), pad::default_keyboard(),
                                   pad::default_keyboard()};
  std::vector<std::string> messages;
  ASSERT_TRUE(pad::parse_keyboard_file(good, table, messages));
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(table[2].buttons[4].key, -3);
  EXPECT_EQ(table[3].axes[2].key, SDL_SCANCODE_W);
  EXPECT_EQ(table[0].enabled, 1);

  // Cut short inside port 3's record: all four ports stay as they were.
  KeyboardPortBindings fresh[4] = {pad::default_keyboard(), pad::default_keyboard(), pad::default_keyboard(),
                                   pad::default_keyboard()};
  // Port 3's record runs from 32 + 3 * 177 = 563 to 740, so the 730 bytes left still hold ports 0
  // to 2 whole. The parser may not hand those over before it has read the last one.
  std::vector<uint8_t> cut(good.begin(), good.end() - 10);
  messages.clear();
  EXPECT_FALSE(pad::parse_keyboard_file(cut, fresh, messages));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "keyboard_bindings.dat: truncated bindings for port 3");
  for (const auto& k : fresh) EXPECT_EQ(k.buttons[0].key, -1);

  // Port 1's button ids out of order: only its buttons go back to the defaults.
  std::vector<uint8_t> swapped = good;
  // Port 1's record starts at 32 + 177 = 209. Its button ids begin 5 bytes in and lie 8 bytes
  // apart, so these two writes exchange the first two ids and leave the keys alone.
  put<uint32_t>(swapped, 32 + 177 + 5, 0x0200);
  put<uint32_t>(swapped, 32 + 177 + 13, 0x0100);
  messages.clear();
  // Damage inside one port still counts as a successful parse; the message is the sign that
  // something was replaced.
  ASSERT_TRUE(pad::parse_keyboard_file(swapped, fresh, messages));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "keyboard_bindings.dat port=1: corrupt button identifiers, resetting to defaults");
  EXPECT_EQ(fresh[1].buttons[0].key, -1);
  EXPECT_EQ(fresh[1].axes[2].key, SDL_SCANCODE_W);
  EXPECT_EQ(fresh[1].enabled, 1);
  EXPECT_EQ(fresh[0].buttons[0].key, SDL_SCANCODE_E);

  // A port stored as enabled with every key unbound loads as disabled.
  KeyboardPortBindings empty_on[4] = {pad::default_keyboard(), pad::default_keyboard(), pad::default_keyboard(),
                                      pad::default_keyboard()};
  empty_on[0].enabled = 1;
  messages.clear();
  ASSERT_TRUE(pad::parse_keyboard_file(pad::encode_keyboard_file(empty_on), fresh, messages));
  // The parse before this one left port 0 enabled, so the 0 comes from this load.
  EXPECT_EQ(fresh[0].enabled, 0);

  struct Case {
    const char* name;
    size_t at;
    uint32_t value;
    const char* message;
  } cases[] = {
      {"magic", 0, 0x12345678, "keyboard_bindings.dat: invalid magic"},
      {"version", 4, 2, "keyboard_bindings.dat: version mismatch (expected 3, got 2)"},
  };
  for (const Case& c : cases) {
    // A new copy for each case, so that one wrong field at a time decides the result.
    std::vector<uint8_t> bad = good;
    put<uint32_t>(bad, c.at, c.value);
    messages.clear();
    EXPECT_FALSE(pad::parse_keyboard_file(bad, fresh, messages)) << c.name;
    ASSERT_EQ(messages.size(), 1u) << c.name;
    EXPECT_EQ(messages[0], c.message);
  }
  // 20 bytes hold the magic and the version, so both checks pass, but they end before the records
  // start at 32.
  std::vector<uint8_t> header_only(good.begin(), good.begin() + 20);
  messages.clear();
  EXPECT_FALSE(pad::parse_keyboard_file(header_only, fresh, messages));
  // at(0) throws when no message came, which fails the test instead of reading past the end.
  EXPECT_EQ(messages.at(0), "keyboard_bindings.dat: unable to seek to bindings");
}

// The two strengths differ, so mixing them up would show. The dead zone is the caller's mark for
// telling records apart.
pad::MappingRecord sample_record(uint16_t dead_zone) {
  pad::MappingRecord m;
  pad::default_button_map(1, 0, m.button_map);
  pad::default_axis_map(m.axis_map);
  m.tuning.stick_dead_zone = dead_zone;
  m.rumble_low = 0x1234;
  m.rumble_high = 0x5678;
  m.native_rumble = 1;
  return m;
}

TEST(MappingFile, VersionsPortsAndShortReads) {
  std::vector<uint8_t> single;
  pad::encode_mapping_file(single, false, 0, sample_record(1000));
  // 303 = 32 of header + 266 of record + 4 for the two strengths + 1 for native_rumble.
  ASSERT_EQ(single.size(), 303u);
  EXPECT_EQ(get<uint32_t>(single, 4), 4u);

  // The target starts with other values in the fields checked below, so a match there can come
  // from the file alone.
  pad::MappingRecord r = sample_record(8000);
  r.rumble_low = r.rumble_high = 0x7FFF;
  r.native_rumble = 0;
  std::string message;
  ASSERT_TRUE(pad::parse_mapping_file(single, 0, r, "p", message));
  EXPECT_EQ(r.tuning.stick_dead_zone, 1000);
  EXPECT_EQ(r.rumble_low, 0x1234);
  EXPECT_EQ(r.native_rumble, 1);

  // Version 3 ends after the strengths: native_rumble keeps its value.
  std::vector<uint8_t> v3(single.begin(), single.begin() + 302);
  // The copy lost its last byte, native_rumble, and the version field at offset 4 has to say so.
  put<uint32_t>(v3, 4, 3);
  pad::MappingRecord r3 = sample_record(8000);
  r3.native_rumble = 0;
  ASSERT_TRUE(pad::parse_mapping_file(v3, 0, r3, "p", message));
  EXPECT_EQ(r3.native_rumble, 0);
  EXPECT_EQ(r3.rumble_high, 0x5678);

  std::vector<uint8_t> v5 = single;
  put<uint32_t>(v5, 4, 5);
  pad::MappingRecord before = sample_record(8000);
  pad::MappingRecord rv5 = before;
  // A version above the range is refused before the record is touched, so the dead zone stays
  // 8000.
  EXPECT_FALSE(pad::parse_mapping_file(v5, 0, rv5, "p", message));
  EXPECT_EQ(message, "Invalid controller mapping version! (Expected 3..4, found 5)");
  EXPECT_EQ(rv5.tuning.stick_dead_zone, 8000);

  // A short record changes nothing.
  std::vector<uint8_t> cut(single.begin(), single.begin() + 200);
  // The record needs bytes 32 to 298 and the data ends at 200. The bytes are passed in, so the
  // path serves the message.
  pad::MappingRecord rc = before;
  EXPECT_FALSE(pad::parse_mapping_file(cut, 0, rc, "x.controller", message));
  EXPECT_EQ(message, "Unable to read controller bindings! Path: \"x.controller\"");
  EXPECT_EQ(rc.tuning.stick_dead_zone, 8000);

  // Per-port files: port 2's record at 32 + 2 * 266 = 564; the other ports' records survive a write.
  std::vector<uint8_t> per_port;
  pad::encode_mapping_file(per_port, true, 0, sample_record(100));
  // The encoder updates the bytes it is given: this call adds port 2 to the buffer that already
  // holds port 0.
  pad::encode_mapping_file(per_port, true, 2, sample_record(222));
  // The dead zone sits 2 bytes into a record.
  EXPECT_EQ(get<uint16_t>(per_port, 564 + 2), 222);
  pad::MappingRecord p0 = before, p2 = before, p4 = before;
  ASSERT_TRUE(pad::parse_mapping_file(per_port, 0, p0, "p", message));
  ASSERT_TRUE(pad::parse_mapping_file(per_port, 2, p2, "p", message));
  EXPECT_EQ(p0.tuning.stick_dead_zone, 100);
  EXPECT_EQ(p2.tuning.stick_dead_zone, 222);
  EXPECT_EQ(p2.rumble_low, before.rumble_low); // per-port files carry no strengths
  // Two kinds of failure: a port outside 0 to 3 gives false with an empty message, while port 3,
  // in range but with no record at 32 + 3 * 266 = 830, gives false with a text.
  EXPECT_FALSE(pad::parse_mapping_file(per_port, 4, p4, "p", message));
  EXPECT_TRUE(message.empty());
  pad::MappingRecord p3 = before;
  EXPECT_FALSE(pad::parse_mapping_file(per_port, 3, p3, "p", message)); // port 3 never written
  EXPECT_EQ(message, "Unable to read controller bindings! Path: \"p\"");
}

TEST(MappingFile, DeviceNamesNeverSteerThePath) {
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"Xbox 360 Controller", "Xbox 360 Controller_045E_028E.controller"},
      {"../../etc/passwd", ".._.._etc_passwd_045E_028E.controller"},
      {"C:\\pad\x01", "C__pad__045E_028E.controller"},
      {nullptr, "_045E_028E.controller"},
  };
  // Slashes, backslashes, colons and control characters each become one underscore, while dots and
  // spaces stay. Vendor and product follow as four hex digits. A null name counts as an empty one,
  // which leaves the leading underscore.
  for (const Case& c : cases) EXPECT_EQ(pad::mapping_file_name(c.name, 0x045E, 0x028E), c.expected);
  // The name is cut to 64 characters before the ids are added, so a long name can't push them off
  // the end.
  const std::string long_name(300, 'a');
  EXPECT_EQ(pad::mapping_file_name(long_name.c_str(), 1, 2), std::string(64, 'a') + "_0001_0002.controller");
}

// The smallest complete version 2 file: 8 bytes of header, then per port one kind byte and two
// 4-byte string lengths of 0, so 8 + 4 * 9 = 44.
std::vector<uint8_t> prefs_v2_empty() {
  std::vector<uint8_t> b;
  put<uint32_t>(b, 0, 0x54525043);
  put<uint32_t>(b, 4, 2);
  for (int p = 0; p < 4; ++p) b.resize(b.size() + 9, 0); // kind 0, two empty strings
  return b;
}

TEST(PortPreferenceFile, AcceptsAndRejects) {
  const std::vector<uint8_t> v2 = prefs_v2_empty();
  ASSERT_EQ(v2.size(), 44u);
  auto f = pad::parse_port_preferences(v2);
  ASSERT_TRUE(f.has_value());
  // Version 2 ends after the ports, so the strength keeps its default and has_rumble tells that it
  // was not stored.
  EXPECT_FALSE(f->has_rumble);
  EXPECT_EQ(f->rumble_low, 0x8000);

  std::vector<uint8_t> v4 = v2;
  put<uint32_t>(v4, 4, 4);
  std::vector<uint8_t> kind3 = v2;
  // Offset 8 is port 0's kind; the accepted files here use 0 to 2.
  kind3[8] = 3;
  std::vector<uint8_t> long_guid = v2;
  // Offset 9 is the length of port 0's GUID. The 257 characters really follow it, so the file is
  // complete and fails for the length alone, one over the longest accepted.
  put<uint32_t>(long_guid, 9, 257);
  long_guid.insert(long_guid.begin() + 13, 257, 'a');
  std::vector<uint8_t> short_file(v2.begin(), v2.end() - 1);
  for (const auto* bad : {&v4, &kind3, &long_guid, &short_file}) EXPECT_FALSE(pad::parse_port_preferences(*bad));

  input::PortPreference ports[4];
  ports[1] = {2, "03000000de280000ff11000001000000", "abcdef"};
  ports[3] = {1, "", ""};
  // The encoder cuts 300 characters to 256, so that the parser accepts what it wrote.
  ports[2] = {2, std::string(300, 'g'), ""};
  const std::vector<uint8_t> out = pad::encode_port_preferences(ports, 100, 200);
  auto back = pad::parse_port_preferences(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ports[1], ports[1]);
  EXPECT_EQ(back->ports[3], ports[3]);
  EXPECT_EQ(back->ports[2].guid, std::string(256, 'g'));
  EXPECT_TRUE(back->has_rumble);
  EXPECT_EQ(back->rumble_high, 200);

  input::PortPreference none[4];
  // 8 + 36 bytes as in version 2, plus two strengths of 2 bytes each.
  EXPECT_EQ(pad::encode_port_preferences(none, 1, 2).size(), 8u + 4u * 9u + 4u);
}

TEST(PortPreferenceMatch, GuidSerialAndModel) {
  // Serials are compared without case and separators. Two empty ones do not match, or all devices
  // without a serial would count as the same.
  EXPECT_TRUE(input::serials_match("AB:CD-EF", "abcdef"));
  EXPECT_FALSE(input::serials_match("", ""));
  // Two GUIDs of one model (vendor 0x045E product 0x028E) that differ in their other bytes.
  const std::string guid_a = "030000005e0400008e02000014010000";
  // Vendor and product are stored low byte first: 5e04 at digit 8 is 0x045E and 8e02 at digit 16
  // is 0x028E. The two GUIDs agree in these and differ elsewhere.
  const std::string guid_b = "050000005e0400008e02000000006800";
  const std::string other_model = "030000004c050000cc09000011810000";
  struct Case {
    input::PortPreference pref;
    input::DeviceIdentity device;
    int expected;
  } cases[] = {
      {{2, "", ""}, {guid_a, ""}, 0},
      {{2, guid_a, ""}, {guid_a, "anything"}, 2},
      {{2, guid_a, "abcdef"}, {guid_a, "abcdef"}, 2},
      {{2, guid_a, "abcdef"}, {guid_a, "123"}, 0},
      {{2, guid_a, "AB:CD-EF"}, {guid_b, "abcdef"}, 1},
      {{2, guid_a, "abcdef"}, {other_model, "abcdef"}, 0},
      {{2, guid_a, ""}, {guid_b, ""}, 0},
  };
  // 2 means the same GUID with no serial against it: a preference without a serial accepts any
  // device serial, a differing one gives 0. 1 means another GUID of the same model whose serial
  // matches. An equal serial on another model gives 0, and so does a preference without a GUID.
  for (const Case& c : cases) {
    EXPECT_EQ(input::match_port_preference(c.pref, c.device), c.expected) << c.pref.guid << " / " << c.device.guid;
  }
}

/// A configuration folder and a virtual gamepad for the file round trips.
class PadFilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD)) << SDL_GetError();
    // The old log settings are kept first, because TearDown has to put them back.
    saved_log_ = easel::log_config();
    easel::set_log_config({&collect, 0});
    log_lines().clear();
    config_ = dir_.path().string();
    // The configuration gets a bare pointer into config_, so that string must stay unchanged while
    // it is set. TearDown clears the pointer before the member goes away.
    easel::mutable_config().config_path = config_.c_str();
    input::reset_router();
    input::reset_port_preferences();
    pad::reset_for_tests();
  }
  // The order matters: close and detach the device, pump so that its removal is handled while the
  // input state is still there, then reset that state, and quit SDL last. Tests that attach no pad
  // leave joy_ null and id_ zero, hence the two checks.
  void TearDown() override {
    if (joy_ != nullptr) SDL_CloseJoystick(joy_);
    if (id_ != 0) SDL_DetachVirtualJoystick(id_);
    pump();
    pad::reset_for_tests();
    input::reset_router();
    input::reset_port_preferences();
    easel::mutable_config().config_path = nullptr;
    easel::set_log_config(saved_log_);
    SDL_Quit();
  }

    static void pump() { tktest::pumpPadEvents(); }

  // Attaches the device, opens its joystick side so that buttons can be set, and pumps so that the
  // input layer takes it in. A failed ASSERT here ends this helper and not the calling test.
  void attach(uint16_t vendor = 0x045E, uint16_t product = 0x028E) {
    SDL_VirtualJoystickDesc desc;
    SDL_INIT_INTERFACE(&desc);
    desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    desc.vendor_id = vendor;
    desc.product_id = product;
    desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
    desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
    desc.name = "File Pad";
    id_ = SDL_AttachVirtualJoystick(&desc);
    ASSERT_NE(id_, 0u) << SDL_GetError();
    joy_ = SDL_OpenJoystick(id_);
    pump();
    ASSERT_EQ(input::controller_count(), 1u);
  }
  // The fixture opens just the joystick, so this finds the handle the input layer opened and gives
  // null before that.
  SDL_Gamepad* gamepad() const { return SDL_GetGamepadFromID(id_); }
  // Port 0's buttons, read after a fresh PADInit with the pad's east button held: what its mapping makes of it.
  uint16_t buttons_with_east_held() {
    // The player index is the port, so it is set before PADInit and PADRead look for a pad on port
    // 0.
    SDL_SetGamepadPlayerIndex(gamepad(), 0);
    PADInit();
    SDL_SetJoystickVirtualButton(joy_, SDL_GAMEPAD_BUTTON_EAST, true);
    // SDL applies a virtual button at the next joystick update, so without this pump the read
    // would miss the press.
    pump();
    PADStatus s[4];
    PADRead(s);
    return s[0].buttons;
  }
  // Built from what SDL reports for the open gamepad, not from the values given to attach, so a
  // gamepad must be attached first.
  std::filesystem::path mapping_path() const {
    return dir_.path() / pad::mapping_file_name(SDL_GetGamepadName(gamepad()), SDL_GetGamepadVendor(gamepad()),
                                                SDL_GetGamepadProduct(gamepad()));
  }
  static void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // caller goes on.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  }

  tktest::TempDir dir_{"tk-pad-files"};
  std::string config_;
  easel::LogConfig saved_log_;
  SDL_JoystickID id_ = 0;
  SDL_Joystick* joy_ = nullptr;
};

TEST_F(PadFilesTest, MappingFileSwapsAButtonAndBadAxesFallBack) {
  attach();
  // The file swaps A and B and carries axis ids 0..8 and 10: the axes go back to the defaults alone.
  pad::MappingRecord m = sample_record(8000);
  m.button_map[0].native_button = SDL_GAMEPAD_BUTTON_EAST;
  m.button_map[1].native_button = SDL_GAMEPAD_BUTTON_SOUTH;
  m.axis_map[9].pad_axis = 10;
  std::vector<uint8_t> bytes;
  pad::encode_mapping_file(bytes, false, 0, m);
  // The name comes from the attached device, and the file must lie there before PADInit runs in
  // the next step.
  const std::filesystem::path path = mapping_path();
  write_bytes(path, bytes);

  // Entry 0, the A button, now reads the east button. With the default map the same press gives X.
  EXPECT_EQ(buttons_with_east_held(), PAD_BUTTON_A);
  EXPECT_TRUE(logged("__PADLoadMapping port=0: corrupt axis data in file, resetting axes to defaults"));
  EXPECT_FALSE(logged("corrupt button data"));
  uint32_t count = 0;
  const input::AxisMapping* axes = PADPortAxisMap(0, &count);
  ASSERT_EQ(count, 10u);
  EXPECT_EQ(axes[9].pad_axis, 9u);
  // The button table of the same file is kept, although its axes were refused.
  EXPECT_EQ(PADPortButtonMap(0, &count)[0].native_button, static_cast<uint32_t>(SDL_GAMEPAD_BUTTON_EAST));

  // Saving writes the same record back atomically (no temporary file left behind).
  PADSaveMappings();
  const auto saved = easel::fs::read_file(path);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->size(), 303u);
  // The button table starts 10 bytes into the record, with the native button first in its entry.
  EXPECT_EQ(get<uint32_t>(*saved, 32 + 10), static_cast<uint32_t>(SDL_GAMEPAD_BUTTON_EAST));
  // 12 buttons of 8 bytes end at 106, where the axes begin. Entry 9 of 16 bytes has its id 12
  // bytes in, at 294. The 9 there shows that the repaired axes were saved and not the 10 from the
  // file.
  EXPECT_EQ(get<uint32_t>(*saved, 32 + 106 + 9 * 16 + 12), 9u);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++files;
  EXPECT_EQ(files, 2u); // the mapping and keyboard_bindings.dat
  EXPECT_EQ(easel::fs::read_file(dir_ / "keyboard_bindings.dat")->size(), 740u);
}

TEST_F(PadFilesTest, DamagedKeyboardFileKeepsDefaultsAndSays) {
  KeyboardPortBindings t[4] = {table_with_keys(), table_with_keys(), table_with_keys(), table_with_keys()};
  std::vector<uint8_t> bytes = pad::encode_keyboard_file(t);
  bytes.resize(bytes.size() - 1);
  write_bytes(dir_ / "keyboard_bindings.dat", bytes);
  PADInit();
  EXPECT_TRUE(logged("keyboard_bindings.dat: truncated bindings for port 3"));
  // Port 0's record was whole, yet one byte missing from port 3 keeps the entire file out.
  EXPECT_EQ(pad::keyboard_port(0).enabled, 0);
  EXPECT_EQ(pad::keyboard_port(0).buttons[0].key, -1);
}

TEST_F(PadFilesTest, PortPreferencesMoveAndHoldDevices) {
  // Port 0 set to "no controller": the gamepad SDL put on port 0 loses it.
  input::PortPreference ports[4];
  ports[0] = {1, "", ""};
  // The file has to be there before the gamepad is attached, because ports are assigned as it
  // comes in.
  write_bytes(dir_ / "controller_ports.dat", pad::encode_port_preferences(ports, 0x8000, 0x8000));
  attach();
  // SDL uses -1 for a gamepad without a player index.
  EXPECT_EQ(SDL_GetGamepadPlayerIndex(gamepad()), -1);
  EXPECT_EQ(input::controller_for_port(0), nullptr);

  // Storing the device on port 2 writes version 3 and moves it there at the next assignment.
  input::set_port_preference(2, gamepad());
  // Storing a preference does not move the device; the assignment does.
  input::assign_port();
  EXPECT_EQ(SDL_GetGamepadPlayerIndex(gamepad()), 2);
  const auto file = easel::fs::read_file(dir_ / "controller_ports.dat");
  ASSERT_TRUE(file.has_value());
  auto parsed = pad::parse_port_preferences(*file);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->ports[2].kind, 2);
  // SDL's 16-byte GUID written as hex digits.
  EXPECT_EQ(parsed->ports[2].guid.size(), 32u);
  EXPECT_EQ(get<uint32_t>(*file, 4), 3u);
}

TEST_F(PadFilesTest, DamagedPreferenceFileIsIgnoredWithAWarning) {
  std::vector<uint8_t> bad = prefs_v2_empty();
  put<uint32_t>(bad, 4, 4);
  write_bytes(dir_ / "controller_ports.dat", bad);
  attach();
  uint16_t low = 0, high = 0;
  input::default_rumble_strength(low, high);
  // The bytes hold no strengths, so this is the built-in default, still usable after the file was
  // refused.
  EXPECT_EQ(low, 0x8000);
  EXPECT_TRUE(logged("Ignoring invalid controller port preference file"));
  EXPECT_EQ(input::port_preference(0).kind, 0);
}

// Controller files take a few hundred bytes: one over the limit is damage (a 4 GiB keyboard_bindings.dat
// took 4.25 GB before "invalid magic") and is refused unread, said with its name, size and the limit, and
// the defaults stay. Each file starts with valid records that a whole read would take.
TEST_F(PadFilesTest, ControllerFilesOverTheLimitAreRefusedUnread) {
  const uint64_t limit = pad::kMaxControllerFileBytes;
  // Builds the whole expected message, so the kind of file, the path, the actual size and the
  // limit are all checked.
  const auto refusal = [&](const char* what, const std::filesystem::path& path, uint64_t size) {
    return std::string(what) + " not read, the defaults stay: " + path.string() + " is " + std::to_string(size) +
           " bytes, over the limit of " + std::to_string(limit) + " bytes";
  };
  // Writing comes first, since it truncates the file; resizing then extends it behind the valid
  // records.
  const auto lay = [](const std::filesystem::path& path, const std::vector<uint8_t>& bytes, uint64_t size) {
    write_bytes(path, bytes);
    std::filesystem::resize_file(path, size); // the rest a hole, never written
  };
  KeyboardPortBindings keys[4] = {table_with_keys(), table_with_keys(), table_with_keys(), table_with_keys()};
  const std::filesystem::path keyboard = dir_ / "keyboard_bindings.dat";
  const std::filesystem::path ports = dir_ / "controller_ports.dat";
  // One byte over is the smallest size that is refused.
  lay(keyboard, pad::encode_keyboard_file(keys), limit + 1);
  input::PortPreference none_on_0[4];
  // This would be felt if it were read: kind 1 empties port 0, and the gamepad's index would be -1
  // instead of 0.
  none_on_0[0] = {1, "", ""};
  lay(ports, pad::encode_port_preferences(none_on_0, 0x8000, 0x8000), limit + 1);
  attach();
  EXPECT_EQ(SDL_GetGamepadPlayerIndex(gamepad()), 0) << "port 0 is not held empty";
  EXPECT_TRUE(logged(refusal("Controller port preferences", ports, limit + 1)));

  pad::MappingRecord swapped = sample_record(8000);
  swapped.button_map[0].native_button = SDL_GAMEPAD_BUTTON_EAST;
  swapped.button_map[1].native_button = SDL_GAMEPAD_BUTTON_SOUTH;
  std::vector<uint8_t> mapping;
  pad::encode_mapping_file(mapping, false, 0, swapped);
  // Laid after attach, because the file name comes from the device, and before the PADInit that
  // would load it.
  lay(mapping_path(), mapping, limit + 1);
  EXPECT_EQ(buttons_with_east_held(), PAD_BUTTON_X) << "the default mapping; the file's would give A";
  EXPECT_TRUE(logged(refusal("Controller file", mapping_path(), limit + 1)));
  EXPECT_EQ(pad::keyboard_port(0).buttons[0].key, -1);
  EXPECT_TRUE(logged(refusal("Controller file", keyboard, limit + 1)));

  // Far over the limit (sparse): nothing of its size is taken.
  pad::reset_for_tests();
  log_lines().clear();
  std::filesystem::resize_file(keyboard, uint64_t(256) << 20);
  const uint64_t grew = tktest::peakGrowth([] { pad::load_keyboard_bindings(); });
  // Reading the file whole would raise the peak by about 256 MiB; 16 MiB leaves room for ordinary
  // allocations.
  EXPECT_LT(grew, uint64_t(16) << 20) << "the peak grew by " << grew << " bytes";
  EXPECT_TRUE(logged(refusal("Controller file", keyboard, uint64_t(256) << 20)));
  EXPECT_EQ(log_lines().size(), 1u) << "said once";
}

// SDL says a gamepad was added twice (a virtual one is: once as it is attached, once more as its joystick
// comes), and a frame may read the pads in between. The second is the same controller: its refused file is
// said once, and what was set on it since the first (here what the controls do, the PAD layer's own mapping
// switched off) stays.
TEST_F(PadFilesTest, AGamepadSaidToBeAddedTwiceKeepsItsRecord) {
  // The fixture's attach would pump the events away, and this test has to handle each one itself.
  joy_ = tktest::attachVirtualGamepad("File Pad", 0x045E, 0x028E); // its events wait in SDL's queue
  ASSERT_NE(joy_, nullptr) << SDL_GetError();
  // TearDown and gamepad() work from id_, so it is set here by hand.
  id_ = SDL_GetJoystickID(joy_);
  // No gamepad is open yet, so mapping_path() can't be used. The name is asked by id instead, and
  // the check after the loop shows that both give the same path.
  const std::filesystem::path path = dir_.path() / pad::mapping_file_name(SDL_GetGamepadNameForID(id_), 0x045E, 0x028E);
  // A folder in the file's place can't be read as a mapping, so each attempt to load it leaves a
  // line to count.
  std::filesystem::create_directory(path);
  PADInit();
  int added = 0;
  // The second event may come with a later joystick update, so several rounds each update and then
  // empty the queue.
  for (int round = 0; round < 10; ++round) {
    SDL_UpdateJoysticks();
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) {
      if (ev.type != SDL_EVENT_GAMEPAD_ADDED) continue;
      ++added;
      const uint32_t n = input::on_gamepad_added(ev.gdevice.which);
      ASSERT_EQ(n, id_);
      input::on_sdl_gamepad_added(n);
      // A frame between the two: the pads are read and the controls set the port up.
      SDL_SetGamepadPlayerIndex(gamepad(), 0);
      PADStatus s[4];
      // Reading the pads between the two events gives the port its mapping, so the second one
      // meets a controller already in use.
      PADRead(s);
      uint32_t count = 0;
      input::ButtonMapping* buttons = PADPortButtonMap(0, &count);
      ASSERT_EQ(count, 12u);
      // The pointer leads into the live mapping. The change is made once, after the first event;
      // if a later one built a new record or loaded the defaults again, the next check would find
      // another value.
      if (added == 1) buttons[0].native_button = 0xFFFFFFFF;
      EXPECT_EQ(buttons[0].native_button, 0xFFFFFFFFu) << "after the gamepad was said to be added " << added << " times";
    }
  }
  // How often SDL reports the gamepad is up to SDL, so the test asks for one event at least and
  // puts the number in its messages.
  EXPECT_GE(added, 1);
  EXPECT_EQ(input::controller_count(), 1u);
  EXPECT_EQ(mapping_path(), path);
  const std::string said = "Controller file not read, the defaults stay: " + path.string() + " is a folder";
  // Counts the lines instead of using logged(), which would also be true if the refusal were said
  // twice.
  EXPECT_EQ(std::count_if(log_lines().begin(), log_lines().end(),
                          [&](const std::string& l) { return l.find(said) != std::string::npos; }),
            1)
      << "SDL said the gamepad was added " << added << " times";
}

} // namespace
