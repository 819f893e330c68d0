// Text from outside (a forge's repository names, clone URLs, folder entries)
// ends up in the tool's own console lines. Written raw, a carriage return,
// a newline or an escape sequence in it could rewrite or forge those lines,
// or drive the terminal. Such text is shown through printable().
#pragma once

#include <string>
#include <string_view>

namespace ze::os {

// `text` with its control characters escaped the way Go's %q writes them,
// without the surrounding quotes: \a \b \f \n \r \t \v, other bytes below
// 0x20 and DEL as \x1b, \x7f; the C1 controls U+0080..U+009F as \u0085; a
// byte that is not part of valid UTF-8 as \xff. Everything else, the
// backslash included, is kept, so text without such characters comes back
// unchanged.
std::string printable(std::string_view text);

}  // namespace ze::os
