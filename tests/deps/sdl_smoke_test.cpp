// SDL3 headless: the offscreen video driver, the dummy audio driver and a virtual gamepad.
#include <SDL3/SDL.h>

#include <gtest/gtest.h>

#include <string>

TEST(SdlSmoke, VideoAudioAndVirtualGamepad) {
  // SDL_Init picks the drivers, so both hints must be set before it.
  SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "offscreen");
  SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
  ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_AUDIO | SDL_INIT_GAMEPAD)) << SDL_GetError();
  EXPECT_STREQ(SDL_GetCurrentVideoDriver(), "offscreen");
  EXPECT_STREQ(SDL_GetCurrentAudioDriver(), "dummy");

  SDL_Window* window = SDL_CreateWindow("smoke", 320, 240, 0);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  int w = 0, h = 0;
  EXPECT_TRUE(SDL_GetWindowSize(window, &w, &h));
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);

  SDL_AudioSpec spec{SDL_AUDIO_S16, 2, 48000};
  SDL_AudioStream* stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, nullptr, nullptr);
  ASSERT_NE(stream, nullptr) << SDL_GetError();
  int16_t silence[256] = {};
  // 256 samples of 16 bits are 512 bytes, or 128 stereo frames.
  EXPECT_TRUE(SDL_PutAudioStreamData(stream, silence, sizeof silence));
  SDL_DestroyAudioStream(stream);

  SDL_VirtualJoystickDesc desc;
  // Clears the struct and records its size as the interface version, so it must precede the field
  // assignments.
  SDL_INIT_INTERFACE(&desc);
  desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
  desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
  desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
  desc.name = "Smoke Pad";
  SDL_JoystickID id = SDL_AttachVirtualJoystick(&desc);
  ASSERT_NE(id, 0u) << SDL_GetError();
  EXPECT_TRUE(SDL_IsGamepad(id));
  SDL_Gamepad* pad = SDL_OpenGamepad(id);
  ASSERT_NE(pad, nullptr) << SDL_GetError();
  EXPECT_EQ(std::string(SDL_GetGamepadName(pad)), "Smoke Pad");
  SDL_Joystick* joy = SDL_GetGamepadJoystick(pad);
  EXPECT_TRUE(SDL_SetJoystickVirtualButton(joy, SDL_GAMEPAD_BUTTON_SOUTH, true));
  EXPECT_TRUE(SDL_SetJoystickVirtualAxis(joy, SDL_GAMEPAD_AXIS_LEFTX, 12345));
  // Values set on a virtual joystick become visible only after an update.
  SDL_UpdateGamepads();
  EXPECT_TRUE(SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_SOUTH));
  EXPECT_EQ(SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFTX), 12345);

  bool saw_added = false;
  SDL_Event ev;
  // Drains the whole queue, since unrelated events may come first, and matches by id in case
  // another gamepad is attached.
  while (SDL_PollEvent(&ev)) {
    saw_added |= ev.type == SDL_EVENT_GAMEPAD_ADDED && ev.gdevice.which == id;
  }
  EXPECT_TRUE(saw_added);

  SDL_CloseGamepad(pad);
  SDL_DetachVirtualJoystick(id);
  SDL_DestroyWindow(window);
  SDL_Quit();
}
