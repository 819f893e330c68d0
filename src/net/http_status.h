// The words of an HTTP status: the standard reason phrases (RFC 9110 and
// the registered extensions), for answers that carry none of their own.
#pragma once

#include <string>
#include <string_view>

namespace ze::net {

// "Not Found" for 404; empty for a code without a standard phrase.
std::string_view standardReasonPhrase(long code);

// "404 Not Found": the code and the reason phrase the server sent, or the
// standard phrase where it sent none (HTTP/2 has no reason phrase); the
// code alone when there is neither.
std::string statusText(long code, std::string_view reasonPhrase);

// `text` without the blanks and line ends around it, as header fields and
// status lines are read.
std::string_view trimField(std::string_view text);

}  // namespace ze::net
