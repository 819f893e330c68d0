/*
 * Opens libcurl at run time and fills the function table from it. The first call of curlLibrary()
 * or curl() runs load(), which opens the library, binds the functions and then initialises it; the
 * outcome, good or bad, is kept in one static. Only curlLibrary() reports the error, so it has to
 * succeed before curl() is used.
 */
#include "net/curl_library.h"

#include <dlfcn.h>

#include <string>
#include <string_view>

namespace ze::net {
namespace {

constexpr std::string_view libraryName = "libcurl.so.4";

struct Loaded {
  CurlLibrary Table;
  std::string Error;  // empty once the library is loaded and initialised
};

// Keeps only the first missing name in `error`; later lookups still run but do not overwrite it.
template <typename F>
void bind(void* library, const char* name, F& function, std::string& error) {
  function = reinterpret_cast<F>(::dlsym(library, name));
  if (!function && error.empty()) error = std::string(libraryName) + " has no " + name;
}

std::string bindAll(void* library, CurlLibrary& t) {
  std::string e;
  bind(library, "curl_global_init", t.GlobalInit, e);
  bind(library, "curl_easy_init", t.EasyInit, e);
  bind(library, "curl_easy_cleanup", t.EasyCleanup, e);
  bind(library, "curl_easy_perform", t.EasyPerform, e);
  bind(library, "curl_easy_setopt", t.EasySetopt, e);
  bind(library, "curl_easy_getinfo", t.EasyGetinfo, e);
  bind(library, "curl_easy_strerror", t.EasyStrerror, e);
  bind(library, "curl_free", t.Free, e);
  bind(library, "curl_url", t.URL, e);
  bind(library, "curl_url_cleanup", t.URLCleanup, e);
  bind(library, "curl_url_get", t.URLGet, e);
  bind(library, "curl_url_set", t.URLSet, e);
  bind(library, "curl_url_strerror", t.URLStrerror, e);
  return e;
}

Loaded load() {
  Loaded loaded;
  void* library = ::dlopen(std::string(libraryName).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = ::dlerror();
    loaded.Error = why ? why : std::string("cannot load ").append(libraryName);
    return loaded;
  }
  loaded.Error = bindAll(library, loaded.Table);
  // GlobalInit is called through the table, so each pointer must be bound first.
  if (!loaded.Error.empty()) return loaded;
  if (CURLcode rc = loaded.Table.GlobalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    loaded.Error = loaded.Table.EasyStrerror(rc);
  return loaded;
}

// Initialisation of a local static runs once even when threads race, and a failure is remembered,
// not retried.
const Loaded& loaded() {
  static const Loaded once = load();
  return once;
}

}  // namespace

Result<const CurlLibrary*> curlLibrary() {
  const Loaded& library = loaded();
  if (!library.Error.empty()) return fail(fmt::format("cannot initialise libcurl: {}", library.Error));
  return &library.Table;
}

const CurlLibrary& curl() { return loaded().Table; }

}  // namespace ze::net
