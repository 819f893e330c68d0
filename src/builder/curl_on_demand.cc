// libcurl, loaded on first use. libcurl and the thirty-odd libraries it
// links (TLS, HTTP/2, IDN, LDAP, Kerberos, ...) take about ten milliseconds
// to load and relocate, which every run of the tool would pay, `--help` and
// `localrun` included, although only the forge client needs them. So the
// tool does not link libcurl: this file defines the libcurl functions the
// client calls, and each forwards to the library opened with dlopen the first
// time one of them runs. The declarations, types and constants are curl.h's.
// Plain declarations: curl.h would otherwise make curl_easy_setopt a macro.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <string>

namespace {

constexpr const char* libraryName = "libcurl.so.4";

struct Curl {
  std::string loadError;  // empty once the library is loaded
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&curl_easy_perform) easyPerform = nullptr;
  decltype(&curl_easy_setopt) easySetopt = nullptr;
  decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&curl_easy_strerror) easyStrerror = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) urlCleanup = nullptr;
  decltype(&curl_url_get) urlGet = nullptr;
  decltype(&curl_url_set) urlSet = nullptr;
  decltype(&curl_url_strerror) urlStrerror = nullptr;
};

template <typename F>
bool bind(void* library, const char* name, F& function, std::string& error) {
  function = reinterpret_cast<F>(::dlsym(library, name));
  if (!function && error.empty()) error = std::string(libraryName) + " has no " + name;
  return function != nullptr;
}

Curl load() {
  Curl curl;
  void* library = ::dlopen(libraryName, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = ::dlerror();
    curl.loadError = why ? why : std::string("cannot load ") + libraryName;
    return curl;
  }
  std::string& e = curl.loadError;
  bind(library, "curl_global_init", curl.globalInit, e);
  bind(library, "curl_easy_init", curl.easyInit, e);
  bind(library, "curl_easy_cleanup", curl.easyCleanup, e);
  bind(library, "curl_easy_perform", curl.easyPerform, e);
  bind(library, "curl_easy_setopt", curl.easySetopt, e);
  bind(library, "curl_easy_getinfo", curl.easyGetinfo, e);
  bind(library, "curl_easy_strerror", curl.easyStrerror, e);
  bind(library, "curl_free", curl.free, e);
  bind(library, "curl_url", curl.url, e);
  bind(library, "curl_url_cleanup", curl.urlCleanup, e);
  bind(library, "curl_url_get", curl.urlGet, e);
  bind(library, "curl_url_set", curl.urlSet, e);
  bind(library, "curl_url_strerror", curl.urlStrerror, e);
  return curl;  // the library stays loaded for the rest of the run
}

const Curl& curl() {
  static const Curl loaded = load();
  return loaded;
}

bool loaded() { return curl().loadError.empty(); }

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return loaded() ? curl().globalInit(flags) : CURLE_FAILED_INIT; }

const char* curl_easy_strerror(CURLcode code) {
  if (!loaded()) return curl().loadError.c_str();
  return curl().easyStrerror(code);
}

CURL* curl_easy_init() { return loaded() ? curl().easyInit() : nullptr; }
void curl_easy_cleanup(CURL* handle) { curl().easyCleanup(handle); }
CURLcode curl_easy_perform(CURL* handle) { return curl().easyPerform(handle); }

// The third argument's type follows from the option's number range.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT)
    rc = curl().easySetopt(handle, option, va_arg(args, long));
  else if (option < CURLOPTTYPE_OFF_T)
    // Object and function pointers alike: both are passed as one pointer-sized value.
    rc = curl().easySetopt(handle, option, va_arg(args, void*));
  else if (option < CURLOPTTYPE_BLOB)
    rc = curl().easySetopt(handle, option, va_arg(args, curl_off_t));
  else
    rc = curl().easySetopt(handle, option, va_arg(args, void*));
  va_end(args);
  return rc;
}

// Every CURLINFO takes a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  CURLcode rc = curl().easyGetinfo(handle, info, va_arg(args, void*));
  va_end(args);
  return rc;
}

void curl_free(void* p) { curl().free(p); }
CURLU* curl_url() { return loaded() ? curl().url() : nullptr; }
void curl_url_cleanup(CURLU* handle) { curl().urlCleanup(handle); }
CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  return curl().urlGet(handle, what, part, flags);
}
CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  return curl().urlSet(handle, what, part, flags);
}
const char* curl_url_strerror(CURLUcode code) { return loaded() ? curl().urlStrerror(code) : curl().loadError.c_str(); }

}  // extern "C"
