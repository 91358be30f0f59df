#pragma once
#include <string>

namespace keldmarch_mail {

// Asks the desktop to open `url` in the default browser (xdg-open), without
// waiting for it; every failure is ignored and no child is left unreaped.
void open_in_browser(const std::string& url);

}  // namespace keldmarch_mail
