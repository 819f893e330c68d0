#include "net/https_get.h"

#include "net/curl_library.h"
#include "net/http_status.h"
#include "net/url.h"
#include "os/text/ascii_case.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace ze::net {
namespace {

// A connection and its TLS handshake take well under a second on any
// working network; past this the peer is not a TLS server that answers.
constexpr long connectTimeoutSeconds = 10;

// What the callbacks fill during one transfer.
struct Transfer {
  HttpsAnswer Answer;
  std::size_t MaxBodyBytes = 0;
  bool TooLarge = false;  // the body went past MaxBodyBytes
};

// Called once per header line, status lines included; a status line starts
// the fields of a new response (after a redirect, a proxy's CONNECT answer
// or an interim 1xx).
size_t onHeaderLine(char* data, size_t size, size_t count, void* userdata) noexcept {
  HttpsAnswer& answer = static_cast<Transfer*>(userdata)->Answer;
  std::string_view line(data, size * count);
  try {
    if (line.starts_with("HTTP/")) {
      // "HTTP/1.1 404 Not Found"; HTTP/2 sends "HTTP/2 404" and no phrase.
      std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
      rest = trimField(rest);
      rest = rest.substr(std::min(rest.find(' '), rest.size()));
      answer.ReasonPhrase = trimField(rest);
      answer.Link.clear();
      answer.Body.clear();
      return line.size();
    }
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && os::equalIgnoringAsciiCase(trimField(line.substr(0, colon)), "link")) {
      if (!answer.Link.empty()) answer.Link += ", ";
      answer.Link += trimField(line.substr(colon + 1));
    }
  } catch (...) {
    return 0;  // out of memory: abort the transfer
  }
  return line.size();
}

// Takes the decoded body, up to the bound; past that the transfer is
// aborted. The buffer grows no further than the bound either.
size_t onBody(char* data, size_t size, size_t count, void* userdata) noexcept {
  auto& transfer = *static_cast<Transfer*>(userdata);
  const std::size_t length = size * count;
  const std::size_t bound = transfer.MaxBodyBytes;
  std::string& body = transfer.Answer.Body;
  if (length > bound - body.size()) {
    transfer.TooLarge = true;
    return 0;
  }
  try {
    const std::size_t needed = body.size() + length;
    if (needed > body.capacity()) body.reserve(std::min(std::max(needed, 2 * body.capacity()), bound));
    body.append(data, length);
  } catch (...) {
    return 0;
  }
  return length;
}

void trustFromEnvironment(CURL* handle) {
  // libcurl only knows the bundle it was built with; other TLS tools let
  // these variables replace it. SSL_CERT_DIR may list several folders
  // separated by ':', which OpenSSL accepts as it is.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
    curl().EasySetopt(handle, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0')
    curl().EasySetopt(handle, CURLOPT_CAPATH, dir);
}

Error transportError(CURL* handle, const std::string& url, CURLcode rc, const char* errorBuffer) {
  if (rc == CURLE_TOO_MANY_REDIRECTS)
    return Error(fmt::format("Get \"{}\": stopped after {} redirects", url, maxRedirects));
  // libcurl blames itself ("not supported or disabled") for a redirect to
  // a scheme it was told not to follow.
  char* effective = nullptr;
  curl().EasyGetinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && effective != nullptr && url != effective)
    return Error(fmt::format(R"(Get "{}": redirect to "{}" refused: only https is followed)", url, effective));
  // A timeout before the handshake completed is the connect timeout, not
  // a slow answer: say what did not happen.
  curl_off_t handshakeDone = 0;
  curl().EasyGetinfo(handle, CURLINFO_APPCONNECT_TIME_T, &handshakeDone);
  if (rc == CURLE_OPERATION_TIMEDOUT && handshakeDone == 0)
    return Error(fmt::format("Get \"{}\": no TLS connection within {}s: nothing there completed the handshake", url,
                             connectTimeoutSeconds));
  std::string_view reason = trimField(errorBuffer);
  if (reason.empty()) reason = curl().EasyStrerror(rc);
  return Error(fmt::format("Get \"{}\": {}", url, lowerCaseStart(std::string(reason))));
}

}  // namespace

void HttpsClient::Deleter::operator()(CURL* handle) const { curl().EasyCleanup(handle); }

HttpsClient::HttpsClient(std::unique_ptr<CURL, Deleter> handle, HttpsOptions options)
    : handle_(std::move(handle)), options_(std::move(options)) {}

Result<HttpsClient> HttpsClient::open(HttpsOptions options) {
  ZE_TRY_ASSIGN(const CurlLibrary* library, curlLibrary());
  std::unique_ptr<CURL, Deleter> handle(library->EasyInit());
  if (!handle) return fail("cannot create a libcurl handle");
  HttpsClient client(std::move(handle), std::move(options));
  client.configure();
  return client;
}

// Every setting the handle keeps for all requests, in one place.
void HttpsClient::configure() {
  CURL* h = handle_.get();
  const auto set = curl().EasySetopt;
  set(h, CURLOPT_HTTPGET, 1L);
  set(h, CURLOPT_NOSIGNAL, 1L);
  // Plain http neither to start with nor after a redirect: the answer may
  // decide what the tool runs.
  set(h, CURLOPT_PROTOCOLS_STR, "https");
  set(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(h, CURLOPT_FOLLOWLOCATION, 1L);
  set(h, CURLOPT_MAXREDIRS, maxRedirects);
  set(h, CURLOPT_PATH_AS_IS, 1L);
  set(h, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
  // No overall deadline, but a server that stops sending is given up on.
  set(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.LowSpeedTime.count()));
  set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  trustFromEnvironment(h);
  set(h, CURLOPT_USERAGENT, options_.UserAgent.c_str());
  // "" offers every encoding this libcurl can decode.
  set(h, CURLOPT_ACCEPT_ENCODING, "");
  set(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
  set(h, CURLOPT_WRITEFUNCTION, onBody);
}

Result<HttpsAnswer> HttpsClient::get(const std::string& url, bool withHeader) {
  ZE_TRY_ASSIGN(Url parsed, Url::parse(url));
  CURL* h = handle_.get();
  const auto set = curl().EasySetopt;
  Transfer transfer;
  transfer.MaxBodyBytes = options_.MaxBodyBytes;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  set(h, CURLOPT_CURLU, parsed.handle());
  // libcurl only reads the list, so it can live here, without the
  // allocation curl_slist_append would make; it is set for each request,
  // as the handle may have moved since the last.
  curl_slist header{options_.Header.data(), nullptr};
  bool sendHeader = withHeader && !options_.Header.empty();
  set(h, CURLOPT_HTTPHEADER, sendHeader ? &header : static_cast<curl_slist*>(nullptr));
  set(h, CURLOPT_ERRORBUFFER, errorBuffer);
  set(h, CURLOPT_HEADERDATA, &transfer);
  set(h, CURLOPT_WRITEDATA, &transfer);
  CURLcode rc = curl().EasyPerform(h);
  // The handle outlives this call; nothing of it may point here.
  set(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  set(h, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  set(h, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  set(h, CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
  set(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  if (transfer.TooLarge)
    return fail(fmt::format("Get \"{}\": the answer is larger than {} MiB", url, options_.MaxBodyBytes >> 20));
  if (rc != CURLE_OK) return fail(transportError(h, url, rc, errorBuffer));
  HttpsAnswer& answer = transfer.Answer;
  curl().EasyGetinfo(h, CURLINFO_RESPONSE_CODE, &answer.Code);
  char* effective = nullptr;
  curl().EasyGetinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  answer.URL = effective != nullptr ? effective : url;
  return std::move(answer);
}

}  // namespace ze::net
