/*
 * Fills a single table of libcurl entry points and runs libcurl's global initialisation, both on
 * the first call to Curl. Load either resolves the names at run time or takes their linked
 * addresses, and leaves its outcome in loaded and loadError, which Curl then reads to answer its
 * callers.
 */
#include "http/curl_api.hpp"

#include <mutex>

#if KESTRO_CURL_DLOPEN
#include <dlfcn.h>
#endif

namespace kestro::http {

namespace {

std::once_flag loadOnce;
CurlApi api;
bool loaded = false;
std::string loadError;

#if KESTRO_CURL_DLOPEN
template <typename F>
bool Bind(void* lib, F& slot, const char* name) {
  // dlsym gives an untyped address, so F, deduced from the table's field, supplies the signature
  // to cast to.
  slot = reinterpret_cast<F>(dlsym(lib, name));
  if (!slot) loadError = std::string("libcurl lacks ") + name;
  return slot != nullptr;
}
#define KESTRO_BIND(slot, name) Bind(lib, api.slot, #name)
#else
// The comma expression yields true, so the chain in Load reads the same when libcurl is linked.
#define KESTRO_BIND(slot, name) (api.slot = &name, true)
#endif

void Load() {
#if KESTRO_CURL_DLOPEN
  // The soname the headers were compiled against; never a bare name, so the
  // dynamic loader resolves it only through the system's library paths.
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    // dlerror clears its message once read, so it is called once and the pointer kept.
    const char* e = dlerror();
    loadError = std::string("cannot load libcurl: ") + (e ? e : "unknown error");
    return;
  }
#endif
  // && stops at the first name not found, so loadError names that one and later slots stay null.
  bool ok = KESTRO_BIND(global_init, curl_global_init) && KESTRO_BIND(easy_init, curl_easy_init) &&
            KESTRO_BIND(easy_setopt, curl_easy_setopt) && KESTRO_BIND(easy_perform, curl_easy_perform) &&
            KESTRO_BIND(easy_getinfo, curl_easy_getinfo) && KESTRO_BIND(easy_cleanup, curl_easy_cleanup) &&
            KESTRO_BIND(easy_reset, curl_easy_reset) && KESTRO_BIND(easy_strerror, curl_easy_strerror) &&
            KESTRO_BIND(slist_append, curl_slist_append) && KESTRO_BIND(slist_free_all, curl_slist_free_all) &&
            KESTRO_BIND(mime_init, curl_mime_init) && KESTRO_BIND(mime_addpart, curl_mime_addpart) &&
            KESTRO_BIND(mime_name, curl_mime_name) && KESTRO_BIND(mime_filedata, curl_mime_filedata) &&
            KESTRO_BIND(mime_filename, curl_mime_filename) && KESTRO_BIND(mime_type, curl_mime_type) &&
            KESTRO_BIND(mime_data, curl_mime_data) && KESTRO_BIND(mime_free, curl_mime_free) &&
            KESTRO_BIND(url, curl_url) && KESTRO_BIND(url_cleanup, curl_url_cleanup) &&
            KESTRO_BIND(url_get, curl_url_get) && KESTRO_BIND(url_set, curl_url_set) &&
            KESTRO_BIND(url_strerror, curl_url_strerror) && KESTRO_BIND(free, curl_free) &&
            KESTRO_BIND(version_info, curl_version_info);
  if (!ok) return;
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    loadError = "cannot initialise libcurl";
    return;
  }
  // Set last, so a partly filled table is never handed out.
  loaded = true;
}

#undef KESTRO_BIND

}  // namespace

const CurlApi* Curl(std::string* why) {
  // Concurrent first callers wait here until Load returns. A failed Load also counts as done:
  // later calls give the same error without trying again.
  std::call_once(loadOnce, Load);
  if (!loaded) {
    if (why) *why = loadError;
    return nullptr;
  }
  return &api;
}

}  // namespace kestro::http
