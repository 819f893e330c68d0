// libcurl, loaded on first use, as a table of the functions the net module
// calls. libcurl and the thirty-odd libraries it links (TLS, HTTP/2, IDN,
// LDAP, Kerberos, ...) take about ten milliseconds to load and relocate,
// which every run of the tool would pay, `--help` and `localrun` included,
// although only the forge listing needs them. So the tool does not link
// libcurl: the table is filled by dlsym from the library opened with dlopen
// the first time it is asked for. Nothing here defines libcurl's own names,
// so a program that links the real libcurl as well is not disturbed. The
// types and constants are curl.h's. Private to src/net/.
#pragma once

#include "os/error.h"

#include <curl/curl.h>

namespace ze::net {

struct CurlLibrary {
  decltype(&curl_global_init) GlobalInit = nullptr;
  decltype(&curl_easy_init) EasyInit = nullptr;
  decltype(&curl_easy_cleanup) EasyCleanup = nullptr;
  decltype(&curl_easy_perform) EasyPerform = nullptr;
  // Variadic: the third argument must have the type the option's number
  // range names (long, a pointer, curl_off_t), as curl.h documents.
  decltype(&curl_easy_setopt) EasySetopt = nullptr;
  decltype(&curl_easy_getinfo) EasyGetinfo = nullptr;
  decltype(&curl_easy_strerror) EasyStrerror = nullptr;
  decltype(&curl_free) Free = nullptr;
  decltype(&curl_url) URL = nullptr;
  decltype(&curl_url_cleanup) URLCleanup = nullptr;
  decltype(&curl_url_get) URLGet = nullptr;
  decltype(&curl_url_set) URLSet = nullptr;
  decltype(&curl_url_strerror) URLStrerror = nullptr;
};

// The table, loaded and curl_global_init'ed once per process, whichever
// thread gets here first; the library stays loaded for the rest of the run.
// Fails with "cannot initialise libcurl: REASON" when the library, one of
// its functions or its initialisation is missing; every later call gives
// the same answer.
Result<const CurlLibrary*> curlLibrary();

// The table once curlLibrary() has succeeded: for code that only runs on
// handles made through it.
const CurlLibrary& curl();

}  // namespace ze::net
