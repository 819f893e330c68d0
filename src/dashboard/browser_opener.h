// `dashboard --open`: the page's address handed to xdg-open.
#pragma once

#include <string>

namespace ze::dashboard {

// Opens `url` with xdg-open from a thread of its own (it may wait for the
// browser it starts); logs why when it cannot.
void openInBrowser(const std::string& url);

}  // namespace ze::dashboard
