#include "platform/vcl/FontWarmUp.h"

#include <system_error>

#ifdef ENVOI_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

namespace vcl::detail {

FontWarmUp::FontWarmUp() {
#ifdef ENVOI_HAVE_FONTCONFIG
    try {
        // Qt's font database starts with the same call; it then finds the configuration loaded.
        FThread = std::thread([] { FcInit(); });
    } catch (const std::system_error&) {
        // No thread to spare: the font database reads the configuration itself, as without a warm-up.
    }
#endif
}

FontWarmUp::~FontWarmUp() {
    if (FThread.joinable()) FThread.join();
}

}  // namespace vcl::detail
