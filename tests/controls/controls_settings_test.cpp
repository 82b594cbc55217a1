// The controls sections of settings.ini: port keys, profile sections, binding texts, what is written,
// and the bindings a profile gives the PAD layer.
#include "port/controls/controls.h"

#include "easel/input/pad_binding.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace port;

// The settings are one record shared by the whole process. Resetting it before and after each test
// keeps values from leaking into other tests, whatever their order.
class ControlsSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { controlsConfigReset(); }
    void TearDown() override { controlsConfigReset(); }
    static std::string written() {
        std::ostringstream out;
        controlsConfigWrite(out);
        return out.str();
    }
};

TEST_F(ControlsSettingsTest, PortKeys) {
    // Ports count from 1 in the keys and from 0 in the record, so port3 is ports[2]. An empty
    // device means "auto".
    controlsConfigParse("controls", "port3_device", "");
    controlsConfigParse("controls", "port2_device", "keyboard");
    // Port 5 and port A do not exist. Both lines must be ignored without touching a neighbouring
    // port, which is why ports[0] and ports[3] are checked too.
    controlsConfigParse("controls", "port5_device", "none");
    controlsConfigParse("controls", "portA_device", "none");
    // Only "1" and "true" in lower case turn the keyboard on; "True" leaves it off.
    controlsConfigParse("controls", "port1_keyboard", "True");
    controlsConfigParse("controls", "port2_keyboard", "1");
    controlsConfigParse("controls", "port3_keyboard", "true");
    const ControlsSettings& s = controlsSettings();
    EXPECT_EQ(s.ports[2].device, "auto");
    EXPECT_EQ(s.ports[1].device, "keyboard");
    EXPECT_EQ(s.ports[0].device, "auto");
    EXPECT_EQ(s.ports[3].device, "auto");
    EXPECT_FALSE(s.ports[0].keyboard);
    EXPECT_TRUE(s.ports[1].keyboard);
    EXPECT_TRUE(s.ports[2].keyboard);
}

TEST_F(ControlsSettingsTest, ProfileSectionsAndTypeLines) {
    // The generation rises by one for each of the four lines below, so a reader can compare it to
    // notice changed settings.
    const uint64_t before = controlsGeneration();
    controlsConfigParse("controls.pad.aaaa", "name", "My Pad");
    // The type line fills in the defaults of that type but keeps the name read before it, so the
    // profile equals one built directly with defaultPadProfile().
    controlsConfigParse("controls.pad.aaaa", "type", "5");
    // Here a value comes before the type line. It must survive the defaults, so the order of lines
    // within a section does not lose settings.
    controlsConfigParse("controls.pad.bbbb", "stick_deadzone", "0.2");
    controlsConfigParse("controls.pad.bbbb", "type", "5");
    EXPECT_EQ(controlsGeneration(), before + 4);

    ControllerProfile ps4;
    defaultPadProfile(ps4, 5, "My Pad");
    EXPECT_EQ(*findProfile("aaaa"), ps4);
    const ControllerProfile& b = *findProfile("bbbb");
    EXPECT_FLOAT_EQ(b.stick_deadzone, 0.2f);
    EXPECT_EQ(b.type, 5);

    // Values out of range are clamped, so 2 becomes 0.9 and 0.01 becomes 0.05. Text that is no
    // number gives a sensitivity of 1, though the field started at 2, and "nan" must not get into
    // the field.
    struct Case {
        const char* key;
        const char* value;
        float ControllerProfile::*field;
        float start;
        float expected;
    } cases[] = {
        {"stick_deadzone", "2", &ControllerProfile::stick_deadzone, 0.1f, 0.9f},
        {"c_sensitivity", "abc", &ControllerProfile::c_sensitivity, 2.0f, 1.0f},
        {"l_threshold", "nan", &ControllerProfile::l_threshold, 0.6f, 0.6f},
        {"rumble_strength", "-1", &ControllerProfile::rumble_strength, 0.5f, 0.0f},
        {"r_threshold", "0.01", &ControllerProfile::r_threshold, 0.5f, 0.05f},
    };
    for (const Case& c : cases) {
        ControllerProfile p;
        p.*c.field = c.start;
        parseControllerProfile(p, c.key, c.value);
        EXPECT_FLOAT_EQ(p.*c.field, c.expected) << c.key << "=" << c.value;
    }

    // The keyboard section takes bindings only.
    controlsConfigParse("controls.keyboard", "stick_deadzone", "0.5");
    controlsConfigParse("controls.keyboard", "name", "x");
    controlsConfigParse("controls.keyboard", "a", "key:B");
    ControllerProfile kb;
    defaultKeyboardProfile(kb);
    kb.bindings[0].primary = {InputKind::Key, SDL_SCANCODE_B, 0};
    // Comparing whole profiles shows that the deadzone and name lines changed nothing and that the
    // binding is the only difference from the defaults.
    EXPECT_EQ(controlsSettings().keyboard, kb);
}

TEST(BindingText, ParsesAndRejects) {
    // An empty slot, of kind None, stands for rejected text. Names are case sensitive, and an axis
    // needs a direction at its end: "+" or "?" gives 1 and "-" gives -1.
    struct Case {
        const char* text;
        InputSlot expected;
    } cases[] = {
        {"key:W", {InputKind::Key, SDL_SCANCODE_W, 0}},
        {"key:#26", {InputKind::Key, 26, 0}},
        {"key:#511", {InputKind::Key, 511, 0}},
        {"key:#999", {}},    // past the 512 scancodes
        {"key:#70000", {}},  // would wrap to another key in 16 bits
        {"key:#-1", {}},
        {"key:NoSuchKey", {}},
        {"mouse:3", {InputKind::MouseButton, 3, 0}},
        {"mouse:6", {}},
        {"button:south", {InputKind::GamepadButton, 0, 0}},
        {"button:misc6", {InputKind::GamepadButton, 25, 0}},
        {"button:South", {}},
        {"axis:lefttrigger", {}},
        {"axis:lefttrigger+", {InputKind::GamepadAxis, 4, 1}},
        {"axis:leftx-", {InputKind::GamepadAxis, 0, -1}},
        {"axis:righty?", {InputKind::GamepadAxis, 3, 1}},
        {"", {}},
        {"key", {}},
        {"Key:W", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(parseBindingText(c.text), c.expected) << c.text;
    for (const Case& c : cases) {
        // Slots are compared and not texts, because a slot can be spelled in more than one way:
        // "key:#26" is the W key and is written as "key:W". Rejected texts have no slot to write.
        if (c.expected.kind != InputKind::None) EXPECT_EQ(parseBindingText(formatBindingText(c.expected)), c.expected) << c.text;
    }
    EXPECT_EQ(formatBindingText({InputKind::Key, SDL_SCANCODE_W, 0}), "key:W");
    // A scancode without a usable name is written as a number. Button 26 is one past misc6, the
    // last named button, and gives empty text.
    EXPECT_EQ(formatBindingText({InputKind::Key, 300, 0}), "key:#300");
    EXPECT_EQ(formatBindingText({InputKind::GamepadButton, 26, 0}), "");
}

TEST_F(ControlsSettingsTest, WritesOnlyChangedProfilesInKeyOrder) {
    ControlsSettings& s = controlsSettings();
    // This profile equals the defaults of its type, so it must not appear in the text. The other
    // two are added in reverse order to show that the output is sorted by key.
    defaultPadProfile(s.profiles["cccc"], 3, "Default pad");
    defaultPadProfile(s.profiles["bbbb"], 3, "Pad B");
    defaultPadProfile(s.profiles["aaaa"], 5, "Pad A");
    s.profiles["bbbb"].bindings[1].primary = {};
    s.profiles["aaaa"].bindings[0].alternate = {InputKind::GamepadButton, 9, 0};
    // Written unchanged, this name would end its line and start a second keyboard section. The
    // brackets and the line break have to be dropped.
    s.ports[1].device_name = "Evil]\n[controls.keyboard";
    s.ports[1].device = "pad:x#0";
    const std::string text = written();
    EXPECT_EQ(text.find("[controls.pad.cccc]"), std::string::npos);
    const size_t a = text.find("[controls.pad.aaaa]"), b = text.find("[controls.pad.bbbb]");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    EXPECT_LT(a, b);
    // The suffix ".2" marks the alternate binding; button 9 is the left shoulder.
    EXPECT_NE(text.find("a.2=button:leftshoulder\n", a), std::string::npos);
    // If the line were left out, reading the file would bring back the default binding of the
    // type.
    EXPECT_NE(text.find("\nb=\n", b), std::string::npos); // an empty primary is written empty
    EXPECT_NE(text.find("port2_device_name=Evilcontrols.keyboard\n"), std::string::npos);
    // First and last position are the same, so the section header does not occur twice.
    EXPECT_EQ(text.rfind("[controls.keyboard]"), text.find("[controls.keyboard]"));
    EXPECT_NE(text.find("stick_deadzone=0.08\nc_deadzone=0.08\nstick_sensitivity=1\n"), std::string::npos);

    // Reading the text back gives the same record.
    const ControlsSettings saved = s;
    controlsConfigReset();
    std::istringstream in(text);
    std::string line, section;
    while (std::getline(in, line)) {
        if (line.size() > 2 && line.front() == '[') {
            section = line.substr(1, line.size() - 2);
        } else if (const size_t eq = line.find('='); eq != std::string::npos) {
            // The line is split at its first "=", and the value may be empty, as in "b=".
            controlsConfigParse(section, line.substr(0, eq), line.substr(eq + 1));
        }
    }
    // Two, because the default profile was not written. The size is checked first, since the []
    // below would add a missing profile.
    EXPECT_EQ(s.profiles.size(), 2u);
    EXPECT_EQ(s.profiles["aaaa"], saved.profiles.at("aaaa"));
    EXPECT_EQ(s.profiles["bbbb"], saved.profiles.at("bbbb"));
    EXPECT_EQ(s.keyboard, saved.keyboard);
    EXPECT_EQ(s.ports[1].device, "pad:x#0");
}

TEST(ProfileDefaults, FamiliesAndLabels) {
    ControllerProfile gc;
    defaultPadProfile(gc, 11, "GC");
    // This type has L and R on buttons 22 and 23, while type 7 below has L on axis 4.
    EXPECT_EQ(gc.bindings[6].primary, (InputSlot{InputKind::GamepadButton, 22, 0}));
    EXPECT_EQ(gc.bindings[7].primary, (InputSlot{InputKind::GamepadButton, 23, 0}));
    EXPECT_EQ(gc.bindings[4].alternate.kind, InputKind::None);
    EXPECT_FLOAT_EQ(gc.stick_deadzone, 0.0f);

    ControllerProfile pro;
    defaultPadProfile(pro, 7, "Pro");
    int labelledA = -1;
    // Asks SDL which of the four face buttons carries the letter A on this pad. The default A
    // binding follows the label and not the position.
    for (int b = 0; b < 4; ++b) {
        if (SDL_GetGamepadButtonLabelForType(SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO, static_cast<SDL_GamepadButton>(b)) ==
            SDL_GAMEPAD_BUTTON_LABEL_A)
            labelledA = b;
    }
    ASSERT_GE(labelledA, 0);
    EXPECT_EQ(pro.bindings[0].primary, (InputSlot{InputKind::GamepadButton, static_cast<int16_t>(labelledA), 0}));
    EXPECT_EQ(pro.bindings[6].primary, (InputSlot{InputKind::GamepadAxis, 4, 1}));

    ControllerProfile xbox;
    defaultPadProfile(xbox, 3, "X");
    EXPECT_EQ(xbox.bindings[1].primary, (InputSlot{InputKind::GamepadButton, 2, 0})); // B = west
    EXPECT_EQ(xbox.bindings[5].alternate, (InputSlot{InputKind::GamepadButton, 4, 0}));
}

TEST(PortBindings, InversionAndTriggerThresholds) {
    ControllerProfile p;
    defaultPadProfile(p, 3, "X");
    p.stick_invert_y = true;
    p.l_threshold = 0.3f;
    // The threshold belongs to the physical trigger and not to the action: Z on the left trigger
    // uses l_threshold, 0.3, while Z on a stick axis uses 0.5.
    p.bindings[4].primary = {InputKind::GamepadAxis, 4, 1}; // Z on the left trigger
    p.bindings[4].alternate = {InputKind::GamepadAxis, 0, 1}; // and on the left stick
    std::vector<easel::binding::Binding> list;
    buildPortBindings(list, p);
    const uint64_t leftY = easel::binding::intern_axis_action("easel.pad.left_y");
    const uint64_t z = easel::binding::action_for_pad_button(0x0010);
    std::vector<float> yScales, zThresholds;
    // The list is read in order, so the expected vectors also fix that the primary binding comes
    // before the alternate.
    for (const auto& b : list) {
        if (b.action == leftY) yScales.push_back(b.scale);
        if (b.action == z) zThresholds.push_back(b.threshold);
    }
    // Inversion swaps the signs: the two halves of the stick give -1 and 1, where the keyboard
    // below, which ignores the flag, gives 1 and -1.
    EXPECT_EQ(yScales, (std::vector<float>{-1.0f, 1.0f}));
    EXPECT_EQ(zThresholds, (std::vector<float>{0.3f, 0.5f}));

    ControllerProfile kb;
    defaultKeyboardProfile(kb);
    kb.stick_invert_y = true; // never applies to the keyboard
    list.clear();
    buildPortBindings(list, kb);
    yScales.clear();
    for (const auto& b : list) {
        if (b.action == leftY) yScales.push_back(b.scale);
    }
    EXPECT_EQ(yScales, (std::vector<float>{1.0f, -1.0f}));
}

} // namespace
