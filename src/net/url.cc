#include "net/url.h"

#include "net/curl_library.h"
#include "os/text/ascii_case.h"

#include <fmt/format.h>

namespace ze::net {
namespace {

// Addresses are taken as they are: libcurl would otherwise collapse dot
// segments.
constexpr unsigned int urlFlags = CURLU_PATH_AS_IS;

struct CurlFree {
  void operator()(char* text) const { curl().Free(text); }
};

// A part of a parsed address; empty when the address has no such part.
std::string urlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl().URLGet(url, part, &text, flags) != CURLUE_OK) return {};
  std::unique_ptr<char, CurlFree> owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

}  // namespace

void Url::Deleter::operator()(CURLU* url) const { curl().URLCleanup(url); }

Result<Url> Url::parse(const std::string& text) {
  ZE_TRY_ASSIGN(const CurlLibrary* library, curlLibrary());
  // libcurl reads "https:///path" as if the first path segment were the host.
  if (std::size_t authority = text.find("://");
      authority != std::string::npos && text.compare(authority + 3, 1, "/") == 0)
    return fail(fmt::format("parse \"{}\": no host in URL", text));
  Url url(text, std::unique_ptr<CURLU, Deleter>(library->URL()));
  if (!url.handle_) return fail(fmt::format("parse \"{}\": out of memory", text));
  CURLUcode rc = library->URLSet(url.handle(), CURLUPART_URL, text.c_str(), urlFlags);
  if (rc != CURLUE_OK) return fail(fmt::format("parse \"{}\": {}", text, lowerCaseStart(library->URLStrerror(rc))));
  return url;
}

Result<Url> Url::resolve(const std::string& reference) const {
  // The base parsed afresh, to be changed in place.
  ZE_TRY_ASSIGN(Url resolved, parse(source_));
  // With an address already set, a relative reference resolves against it.
  CURLUcode rc = curl().URLSet(resolved.handle(), CURLUPART_URL, reference.c_str(), urlFlags);
  if (rc != CURLUE_OK) return fail(lowerCaseStart(curl().URLStrerror(rc)));
  resolved.source_ = resolved.text();
  return resolved;
}

std::string Url::text() const { return urlPart(handle(), CURLUPART_URL); }

std::string Url::origin() const {
  std::string scheme = os::asciiLower(urlPart(handle(), CURLUPART_SCHEME));
  std::string text = scheme + "://" + os::asciiLower(urlPart(handle(), CURLUPART_HOST));
  std::string port = urlPart(handle(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!(scheme == "https" && port == "443") && !(scheme == "http" && port == "80")) text += ":" + port;
  return text;
}

}  // namespace ze::net
