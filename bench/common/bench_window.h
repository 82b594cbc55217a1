// Start-up of the benchmarks that draw: the X server check, a private temporary folder, the window and
// device, and the event pump.
#pragma once

#include <string>

namespace bench {

/// True when an X server is named; otherwise prints "<program>: no X server (DISPLAY unset); <what>".
bool have_display(const char* program, const char* what);

/// A new private folder under /tmp ("/tmp/<prefix>-XXXXXX"), removed with its contents when the object goes.
class TempFolder {
public:
  explicit TempFolder(const char* prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  /// Empty when the folder could not be made.
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

struct WindowOptions {
  const char* app_name = "Bench";
  /// Configuration, cache and base folder of the graphics layer (so no seed database or precache list of
  /// the build tree is picked up).
  std::string folder;
  int width = 640;
  int height = 480;
};

/// Opens the window (X11) and the device, allowing the CPU adapter, with a 640x480 EFB and warnings only.
void open_window(const WindowOptions& options);

/// Drains the window events of one frame.
void pump_events();

} // namespace bench
