#include "cli/root.h"

namespace ze::cli {

int Execute(int, char**) { return 0; }

}  // namespace ze::cli
