// The dashboard's one page: a self-contained HTML document (its CSS and
// script inline, nothing fetched from elsewhere), made from page.html at
// build time.
#pragma once

#include <string_view>

namespace ze::dashboard {

std::string_view dashboardPage();

}  // namespace ze::dashboard
