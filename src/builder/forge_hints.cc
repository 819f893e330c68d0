/*
 * Picks advice for a failed listing by searching the error's message for known phrases. A message
 * that carries an HTTP status is judged by that status alone; the others are compared in lower
 * case, from the narrowest phrases to the broadest, and the first match wins.
 */
#include "builder/forge_hints.h"

#include "builder/redacted_url.h"
#include "os/text/ascii_case.h"

namespace ze::builder {

namespace {

// Plain substring search: the caller lowers the text once, and `what` must be written in lower
// case.
bool mentions(const std::string& lowerText, std::string_view what) { return lowerText.find(what) != std::string::npos; }

}  // namespace

std::optional<std::string> listingHint(const Error& error, const ListingContext& context) {
  const std::string& message = error.message();
  constexpr std::string_view statusPrefix = "failed to retrieve repositories: ";
  if (message.starts_with(statusPrefix)) {
    // The status code comes right after the prefix, so the start of the rest is enough to tell the
    // cases apart.
    std::string_view status = std::string_view(message).substr(statusPrefix.size());
    if (status.starts_with("401") || status.starts_with("403"))
      return "hint: the forge wants credentials: set \"token\" in the config file (or \"token_file\", or "
             "ZE_LOCAL_TOKEN) to an access token of the account";
    if (status.starts_with("404"))
      return fmt::format(R"(hint: the forge has no listing at {}: check the account ("username" is "{}"))", context.URL,
                         context.Username);
    // An HTTP status means that a server answered, so the connection hints below are not tried.
    return std::nullopt;
  }
  std::string text = os::asciiLower(message);
  // What a TLS client reads when the port speaks plain HTTP, or nothing at all.
  if (mentions(text, "wrong version number") || mentions(text, "packet length too long"))
    return fmt::format("hint: nothing speaks HTTPS at {}: is this the forge's HTTPS port?", context.Server);
  if (mentions(text, "no tls connection within"))
    return fmt::format(
        "hint: nothing at \"{}\" completed a TLS handshake: check that the server value from {} names "
        "the forge's HTTPS port, and that the forge is up",
        context.Server, context.ServerSource);
  // "ssl" is a broad match and has to follow the narrower tests: a message with both "SSL" and
  // "wrong version number" should get the hint about the port, not the one about certificates.
  if (mentions(text, "certificate") || mentions(text, "ssl"))
    return "hint: the forge's certificate is not trusted: point SSL_CERT_FILE (a PEM file) or SSL_CERT_DIR (a "
           "hashed folder) at the authority that signed it";
  if (mentions(text, "resolve host") || mentions(text, "connection refused") || mentions(text, "couldn't connect") ||
      mentions(text, "could not connect") || mentions(text, "failed to connect"))
    return fmt::format("hint: no forge answers at \"{}\", the server value from {}", redactedServer(context.Server),
                       context.ServerSource);
  return std::nullopt;
}

}  // namespace ze::builder
