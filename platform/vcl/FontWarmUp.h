// Inside the platform: the font configuration read on a thread of its own while the application object
// is made.
#pragma once

#include <thread>

namespace vcl::detail {

// Reading the system's font configuration (its XML files and font caches) takes a few milliseconds the
// first time a text is measured, which every window does before it shows. Started before the
// application object is made, it overlaps the connection to the display; the object made, the
// destructor waits for it, so the user-interface thread finds it done and the configuration is never
// read twice at once.
class FontWarmUp {
  public:
    FontWarmUp();
    ~FontWarmUp();
    FontWarmUp(const FontWarmUp&) = delete;
    FontWarmUp& operator=(const FontWarmUp&) = delete;

  private:
    std::thread FThread;
};

}  // namespace vcl::detail
