// GET over HTTPS with the server's certificate verified. Trusted
// authorities come from SSL_CERT_FILE and SSL_CERT_DIR when they are set (as
// for other TLS tools, so a private server's authority can be added),
// otherwise from the system's store; a proxy comes from the usual
// environment variables.
//
// The server is outside input: redirects are followed to https only and at
// most maxRedirects times, the body is bounded once decoded, and a server
// that stops sending fails the transfer after a while instead of holding it
// for ever.
#pragma once

#include "os/error.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

using CURL = void;

namespace ze::net {

inline constexpr long maxRedirects = 10;

struct HttpsOptions {
  // A transfer that moves less than a byte a second for this long fails.
  std::chrono::seconds LowSpeedTime;
  // The most a body may hold once decoded (a small gzip answer can decode
  // to gigabytes).
  std::size_t MaxBodyBytes;
  std::string UserAgent;
  // One header line sent where get() is asked to ("Authorization: token
  // T"); empty for none. libcurl drops it when a redirect leaves the host,
  // port or scheme.
  std::string Header = {};
};

// One answer, after redirects: the fields of the last response only.
struct HttpsAnswer {
  long Code = 0;
  std::string ReasonPhrase;
  std::string Link;  // every Link field, joined as one list
  std::string Body;
  std::string URL;  // where the redirects ended
};

// One easy handle for a series of requests, so every one after the first
// reuses the connection when the server keeps it open, and otherwise at
// least the TLS session and the authorities already loaded. Each answer is
// verified all the same.
class HttpsClient {
 public:
  static Result<HttpsClient> open(HttpsOptions options);

  // `url` as it is written, dot segments included. `withHeader`: whether
  // options.Header goes with this request. Fails with "Get \"URL\": REASON"
  // when no answer arrives in full; any status is an answer.
  Result<HttpsAnswer> get(const std::string& url, bool withHeader);

 private:
  struct Deleter {
    void operator()(CURL* handle) const;
  };

  HttpsClient(std::unique_ptr<CURL, Deleter> handle, HttpsOptions options);
  void configure();

  std::unique_ptr<CURL, Deleter> handle_;
  HttpsOptions options_;
};

}  // namespace ze::net
