/*
 * Loads libcurl at run time with dlopen and fills a table of function pointers that the rest of
 * the agent calls instead of linking the library. api() builds the table once under
 * std::call_once; load() opens the library, resolves each symbol through resolve() and runs global
 * initialisation before returning the table. A failed open or any missing symbol throws
 * std::runtime_error before `loaded` is assigned, so callers never get a partly filled table.
 */
#include "common/curl_lib.h"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace zelto::curl {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";

// F is the slot's own pointer type, so the cast gives each entry its proper signature; a missing
// symbol throws with its name and the library's.
template <typename F>
void resolve(void* lib, F& slot, const char* name) {
  void* sym = ::dlsym(lib, name);
  if (!sym) throw std::runtime_error(std::string("falta ") + name + " en " + kLibrary);
  slot = reinterpret_cast<F>(sym);
}

Api load() {
  // RTLD_NOW resolves every symbol now, so a broken dependency fails here instead of at a first
  // call; RTLD_LOCAL keeps libcurl's symbols out of the global namespace.
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    throw std::runtime_error(std::string("no se pudo cargar ") + kLibrary + (why ? std::string(": ") + why : ""));
  }
  // Never unloaded: handles and callbacks may outlive any owner we could give it.
  Api a{};
  resolve(lib, a.global_init, "curl_global_init");
  resolve(lib, a.easy_init, "curl_easy_init");
  resolve(lib, a.easy_setopt, "curl_easy_setopt");
  resolve(lib, a.easy_perform, "curl_easy_perform");
  resolve(lib, a.easy_getinfo, "curl_easy_getinfo");
  resolve(lib, a.easy_cleanup, "curl_easy_cleanup");
  resolve(lib, a.easy_strerror, "curl_easy_strerror");
  resolve(lib, a.slist_append, "curl_slist_append");
  resolve(lib, a.slist_free_all, "curl_slist_free_all");
  resolve(lib, a.mime_init, "curl_mime_init");
  resolve(lib, a.mime_free, "curl_mime_free");
  resolve(lib, a.mime_addpart, "curl_mime_addpart");
  resolve(lib, a.mime_name, "curl_mime_name");
  resolve(lib, a.mime_data, "curl_mime_data");
  resolve(lib, a.mime_filename, "curl_mime_filename");
  resolve(lib, a.mime_type, "curl_mime_type");
  resolve(lib, a.mime_encoder, "curl_mime_encoder");
  resolve(lib, a.mime_subparts, "curl_mime_subparts");
  a.global_init(CURL_GLOBAL_DEFAULT);
  return a;
}

}  // namespace

const Api& api() {
  // A failed load is retried by the next caller (std::call_once rethrows and stays unset).
  static Api loaded{};
  static std::once_flag once;
  std::call_once(once, [] { loaded = load(); });
  return loaded;
}

}  // namespace zelto::curl
