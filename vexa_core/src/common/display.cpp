#include "vexa_core/common/display.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace vexa
{

namespace
{
std::string envOrEmpty(const char* name)
{
  const char* value = std::getenv(name);
  return value ? value : "";
}
}  // namespace

bool displayAvailable(std::string& reason)
{
  const std::string platform = envOrEmpty("QT_QPA_PLATFORM");
  if (platform == "offscreen" || platform == "minimal")
    return true;

  const std::string display = envOrEmpty("DISPLAY");
  if (display.empty())
  {
    reason = "DISPLAY is not set";
    return false;
  }

  // Qt connects to X itself; open and close one connection the same way (authentication
  // included). libX11 is loaded at run time so that the programs do not link it: every machine
  // with Qt's X platform has it.
  void* x11 = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
  if (!x11)
  {
    reason = "the X11 client library cannot be loaded";
    return false;
  }
  using OpenDisplay = void* (*)(const char*);
  using CloseDisplay = int (*)(void*);
  auto open_display = reinterpret_cast<OpenDisplay>(dlsym(x11, "XOpenDisplay"));
  auto close_display = reinterpret_cast<CloseDisplay>(dlsym(x11, "XCloseDisplay"));
  bool reachable = false;
  if (open_display && close_display)
  {
    if (void* connection = open_display(display.c_str()))
    {
      close_display(connection);
      reachable = true;
    }
    else
    {
      reason = "the X display '" + display + "' cannot be opened";
    }
  }
  else
  {
    reason = "the X11 client library has no XOpenDisplay";
  }
  dlclose(x11);
  return reachable;
}

}  // namespace vexa
