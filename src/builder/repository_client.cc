#include "builder/repository_client.h"

#include "builder/forge_access.h"
#include "builder/link_header.h"
#include "os/ascii_case.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace ze::builder {
namespace {

constexpr long maxRedirects = 10;
constexpr long connectTimeoutSeconds = 30;
// A forge that links more pages than this is broken; failing beats both
// looping for ever and cutting the list short without a word.
constexpr int maxPages = 1000;
// Some forges refuse requests that do not name their client.
constexpr const char* userAgent = "ze-local/" ZE_LOCAL_VERSION;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using CurlText = std::unique_ptr<char, CurlFree>;

Status initCurl() {
  // Once per process, whichever thread gets here first.
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK)
    return fail(fmt::format("cannot initialise libcurl: {}", curl_easy_strerror(initialised)));
  return {};
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

std::string_view standardReasonPhrase(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// Addresses are taken as they are: libcurl would otherwise collapse dot
// segments ("core/../admin" sent as "/admin").
constexpr unsigned int urlFlags = CURLU_PATH_AS_IS;

Result<UrlHandle> parseUrl(const std::string& url) {
  // libcurl reads "https:///path" as if the first path segment were the host.
  if (std::size_t authority = url.find("://");
      authority != std::string::npos && url.compare(authority + 3, 1, "/") == 0)
    return fail(fmt::format("parse \"{}\": no host in URL", url));
  UrlHandle handle(curl_url());
  if (!handle) return fail(fmt::format("parse \"{}\": out of memory", url));
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), urlFlags);
  if (rc != CURLUE_OK) return fail(fmt::format("parse \"{}\": {}", url, lowerCaseStart(curl_url_strerror(rc))));
  return handle;
}

// A part of a parsed address; empty when the address has no such part.
std::string urlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return {};
  CurlText owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

// One answer, after redirects: the fields of the last response only.
struct Answer {
  long Code = 0;
  std::string ReasonPhrase;
  std::string Link;  // every Link field, joined as one list
  std::string Body;
  std::string URL;        // where the redirects ended
  bool TooLarge = false;  // the body went past maxPageBytes
};

// Called once per header line, status lines included; a status line starts
// the fields of a new response (after a redirect, a proxy's CONNECT answer
// or an interim 1xx).
size_t onHeaderLine(char* data, size_t size, size_t count, void* userdata) noexcept {
  auto& answer = *static_cast<Answer*>(userdata);
  std::string_view line(data, size * count);
  try {
    if (line.starts_with("HTTP/")) {
      // "HTTP/1.1 404 Not Found"; HTTP/2 sends "HTTP/2 404" and no phrase.
      std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
      rest = trim(rest);
      rest = rest.substr(std::min(rest.find(' '), rest.size()));
      answer.ReasonPhrase = trim(rest);
      answer.Link.clear();
      answer.Body.clear();
      return line.size();
    }
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && os::equalIgnoringAsciiCase(trim(line.substr(0, colon)), "link")) {
      if (!answer.Link.empty()) answer.Link += ", ";
      answer.Link += trim(line.substr(colon + 1));
    }
  } catch (...) {
    return 0;  // out of memory: abort the transfer
  }
  return line.size();
}

// Takes the decoded body, up to maxPageBytes; past that the transfer is
// aborted. The buffer grows no further than the bound either.
size_t onBody(char* data, size_t size, size_t count, void* userdata) noexcept {
  auto& answer = *static_cast<Answer*>(userdata);
  const std::size_t length = size * count;
  std::string& body = answer.Body;
  if (length > maxPageBytes - body.size()) {
    answer.TooLarge = true;
    return 0;
  }
  try {
    const std::size_t needed = body.size() + length;
    if (needed > body.capacity()) body.reserve(std::min(std::max(needed, 2 * body.capacity()), maxPageBytes));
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
    curl_easy_setopt(handle, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0')
    curl_easy_setopt(handle, CURLOPT_CAPATH, dir);
}

Error transportError(CURL* handle, const std::string& url, CURLcode rc, const char* errorBuffer) {
  if (rc == CURLE_TOO_MANY_REDIRECTS)
    return Error(fmt::format("Get \"{}\": stopped after {} redirects", url, maxRedirects));
  // libcurl blames itself ("not supported or disabled") for a redirect to
  // a scheme it was told not to follow.
  char* effective = nullptr;
  curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && effective != nullptr && url != effective)
    return Error(fmt::format("Get \"{}\": redirect to \"{}\" refused: only https is followed", url, effective));
  std::string_view reason = trim(errorBuffer);
  if (reason.empty()) reason = curl_easy_strerror(rc);
  return Error(fmt::format("Get \"{}\": {}", url, lowerCaseStart(std::string(reason))));
}

// The client of one listing: a single easy handle, so every page after the
// first reuses the connection when the server keeps it open, and otherwise
// at least the TLS session and the authorities already loaded. Each page is
// verified all the same.
class ForgeClient {
 public:
  static Result<ForgeClient> open(const ListingOptions& options) {
    EasyHandle handle(curl_easy_init());
    if (!handle) return fail("cannot create a libcurl handle");
    ForgeClient client(std::move(handle));
    client.configure(options);
    return client;
  }

  // `withToken`: whether the page is on the forge's own origin, the one
  // place the token goes to.
  Result<Answer> get(const std::string& url, bool withToken) {
    Result<UrlHandle> parsed = parseUrl(url);
    if (!parsed) return fail(parsed.error());
    CURL* h = handle_.get();
    Answer answer;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_CURLU, parsed->get());
    // libcurl only reads the list, so it can live here, without the
    // allocation curl_slist_append would make; it is set for each page, as
    // the client may have moved since the last.
    header_ = {authorization_.data(), nullptr};
    bool sendToken = withToken && !authorization_.empty();
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, sendToken ? &header_ : static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    CURLcode rc = curl_easy_perform(h);
    // The handle outlives this call; nothing of it may point here.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(h, CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    if (answer.TooLarge)
      return fail(fmt::format("Get \"{}\": the answer is larger than {} MiB", url, maxPageBytes >> 20));
    if (rc != CURLE_OK) return fail(transportError(h, url, rc, errorBuffer));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.Code);
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    answer.URL = effective != nullptr ? effective : url;
    return answer;
  }

 private:
  explicit ForgeClient(EasyHandle handle) : handle_(std::move(handle)) {}

  // Every setting the handle keeps for all pages, in one place.
  void configure(const ListingOptions& options) {
    CURL* h = handle_.get();
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Plain http neither to start with nor after a redirect: the answer
    // decides what gets cloned.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, maxRedirects);
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
    // No overall deadline, but a forge that stops sending is given up on.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.LowSpeedTime.count()));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    trustFromEnvironment(h);
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent);
    // "" offers every encoding this libcurl can decode.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    // The one header of our own: the token, for a private forge. get()
    // leaves it out of a page that is not on the forge's origin, and libcurl
    // drops it when a redirect leaves the host, port or scheme.
    if (!options.Token.empty()) authorization_ = "Authorization: token " + options.Token;
  }

  EasyHandle handle_;
  std::string authorization_;  // empty without a token
  curl_slist header_{};
};

// "https://127.0.0.1:3443": what the same-origin rule compares, for messages.
std::string originText(CURLU* url) {
  std::string scheme = os::asciiLower(urlPart(url, CURLUPART_SCHEME));
  std::string text = scheme + "://" + os::asciiLower(urlPart(url, CURLUPART_HOST));
  std::string port = urlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!(scheme == "https" && port == "443") && !(scheme == "http" && port == "80")) text += ":" + port;
  return text;
}

// The address of the page after `answer`, or nothing when there is none.
// The forge pages its own listing: a link to another scheme, host or port
// is no page of it, and following it or stopping there would both be wrong.
Result<std::optional<std::string>> followingPage(const Answer& answer) {
  if (answer.Link.empty()) return std::nullopt;
  std::optional<std::string> target = nextLink(answer.Link);
  if (!target) return std::nullopt;
  // An empty or fragment-only reference names this very page (libcurl would
  // resolve it to the folder above); the repeat check catches it.
  if (target->empty() || target->front() == '#') return answer.URL;
  Result<UrlHandle> current = parseUrl(answer.URL);
  if (!current) return fail(current.error());
  Result<UrlHandle> next = parseUrl(answer.URL);
  if (!next) return fail(next.error());
  // With an address already set, a relative reference resolves against it.
  CURLUcode rc = curl_url_set(next->get(), CURLUPART_URL, target->c_str(), urlFlags);
  if (rc != CURLUE_OK)
    return fail(fmt::format("failed to retrieve repositories: next page \"{}\": {}", *target,
                            lowerCaseStart(curl_url_strerror(rc))));
  std::string nextOrigin = originText(next->get());
  std::string currentOrigin = originText(current->get());
  std::string nextURL = urlPart(next->get(), CURLUPART_URL);
  if (nextOrigin != currentOrigin)
    return fail(fmt::format("failed to retrieve repositories: next page \"{}\" is on {}, not on {}", nextURL,
                            nextOrigin, currentOrigin));
  return nextURL;
}

// The same address written the same way, so repeats are recognised.
std::string canonical(const std::string& url) {
  Result<UrlHandle> parsed = parseUrl(url);
  if (!parsed) return url;
  std::string text = urlPart(parsed->get(), CURLUPART_URL);
  return text.empty() ? url : text;
}

}  // namespace

std::string statusText(long code, std::string_view reasonPhrase) {
  reasonPhrase = trim(reasonPhrase);
  if (reasonPhrase.empty()) reasonPhrase = standardReasonPhrase(code);
  if (reasonPhrase.empty()) return std::to_string(code);
  return fmt::format("{} {}", code, reasonPhrase);
}

Result<std::vector<Repository>> getRepositories(const std::string& server, const std::string& username,
                                                const ListingOptions& options) {
  if (Status ready = initCurl(); !ready) return fail(ready.error());
  std::string url = fmt::format("https://{}/api/v1/users/{}/repos", server, username);
  // A malformed address is reported as such before any handle is made.
  if (Result<UrlHandle> parsed = parseUrl(url); !parsed) return fail(parsed.error());
  Result<ForgeClient> client = ForgeClient::open(options);
  if (!client) return fail(Error::wrap(client.error(), "Get \"{}\": {}", url));
  std::vector<Repository> repos;
  std::set<std::string> fetched;
  for (int page = 1;; ++page) {
    Result<Answer> answer = client->get(url, onForgeOrigin(url, server));
    if (!answer) return fail(answer.error());
    if (answer->Code != 200)
      return fail(fmt::format("failed to retrieve repositories: {}", statusText(answer->Code, answer->ReasonPhrase)));
    Result<std::vector<Repository>> decoded = decodeRepositories(answer->Body);
    if (!decoded) return fail(decoded.error());
    if (repos.empty()) {
      repos = std::move(*decoded);
    } else {
      repos.insert(repos.end(), std::make_move_iterator(decoded->begin()), std::make_move_iterator(decoded->end()));
    }

    Result<std::optional<std::string>> next = followingPage(*answer);
    if (!next) return fail(next.error());
    if (!*next) return repos;
    fetched.insert(canonical(url));
    fetched.insert(canonical(answer->URL));
    if (fetched.contains(canonical(**next)))
      return fail(
          fmt::format("failed to retrieve repositories: page \"{}\" links back to \"{}\"", answer->URL, **next));
    if (page == maxPages)
      return fail(fmt::format("failed to retrieve repositories: more than {} pages of answers", maxPages));
    url = std::move(**next);
  }
}

}  // namespace ze::builder
