#include "net/curl_library.h"

#include <dlfcn.h>

#include <string>
#include <string_view>

namespace ze::net {
namespace {

constexpr std::string_view libraryName = "libcurl.so.4";

struct Loaded {
  CurlLibrary table;
  std::string error;  // empty once the library is loaded and initialised
};

template <typename F>
void bind(void* library, const char* name, F& function, std::string& error) {
  function = reinterpret_cast<F>(::dlsym(library, name));
  if (!function && error.empty()) error = std::string(libraryName) + " has no " + name;
}

std::string bindAll(void* library, CurlLibrary& t) {
  std::string e;
  bind(library, "curl_global_init", t.globalInit, e);
  bind(library, "curl_easy_init", t.easyInit, e);
  bind(library, "curl_easy_cleanup", t.easyCleanup, e);
  bind(library, "curl_easy_perform", t.easyPerform, e);
  bind(library, "curl_easy_setopt", t.easySetopt, e);
  bind(library, "curl_easy_getinfo", t.easyGetinfo, e);
  bind(library, "curl_easy_strerror", t.easyStrerror, e);
  bind(library, "curl_free", t.free, e);
  bind(library, "curl_url", t.url, e);
  bind(library, "curl_url_cleanup", t.urlCleanup, e);
  bind(library, "curl_url_get", t.urlGet, e);
  bind(library, "curl_url_set", t.urlSet, e);
  bind(library, "curl_url_strerror", t.urlStrerror, e);
  return e;
}

Loaded load() {
  Loaded loaded;
  void* library = ::dlopen(std::string(libraryName).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = ::dlerror();
    loaded.error = why ? why : std::string("cannot load ").append(libraryName);
    return loaded;
  }
  loaded.error = bindAll(library, loaded.table);
  if (!loaded.error.empty()) return loaded;
  if (CURLcode rc = loaded.table.globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    loaded.error = loaded.table.easyStrerror(rc);
  return loaded;
}

const Loaded& loaded() {
  static const Loaded once = load();
  return once;
}

}  // namespace

Result<const CurlLibrary*> curlLibrary() {
  const Loaded& library = loaded();
  if (!library.error.empty()) return fail(fmt::format("cannot initialise libcurl: {}", library.error));
  return &library.table;
}

const CurlLibrary& curl() { return loaded().table; }

}  // namespace ze::net
