// Absolute addresses as libcurl reads them, taken as they are: dot segments
// are kept ("core/../admin" is not sent as "/admin").
#pragma once

#include "os/error.h"

#include <memory>
#include <string>
#include <utility>

using CURLU = struct Curl_URL;

namespace ze::net {

class Url {
 public:
  // `text` parsed: "parse \"TEXT\": REASON" when it is no address.
  static Result<Url> parse(const std::string& text);

  // `reference` resolved against this address, as a link on its page is.
  // The error holds libcurl's reason alone ("bad hostname").
  Result<Url> resolve(const std::string& reference) const;

  // The address written out the way libcurl writes it; empty if it cannot.
  std::string text() const;

  // "https://127.0.0.1:3443": scheme and host in lower case, the port
  // unless it is the scheme's default.
  std::string origin() const;

  // For the transfer that fetches it.
  CURLU* handle() const { return handle_.get(); }

 private:
  struct Deleter {
    void operator()(CURLU* url) const;
  };
  Url(std::string source, std::unique_ptr<CURLU, Deleter> handle)
      : source_(std::move(source)), handle_(std::move(handle)) {}

  std::string source_;  // as given to parse(), to parse again
  std::unique_ptr<CURLU, Deleter> handle_;
};

}  // namespace ze::net
