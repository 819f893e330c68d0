#include "builder/output_names.h"

namespace ze::builder {

bool landsOnToolOutput(std::string_view name) {
  return name == "Caddyfile" || name == "web" || name.ends_with(".json") || name.ends_with(".pdf");
}

}  // namespace ze::builder
