#pragma once
// libcurl, loaded the first time a program needs it. Linked in, its dependency chain (GnuTLS,
// Kerberos, LDAP, SSH, ...) cost every start of every program about 10 ms on a small machine,
// although most commands (`zelto status`, `zelto logs`, start and stop) never make a request.
#include <curl/curl.h>

#include <memory>

namespace zelto::curl {

struct Api {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  curl_mime* (*mime_init)(CURL*);
  void (*mime_free)(curl_mime*);
  curl_mimepart* (*mime_addpart)(curl_mime*);
  CURLcode (*mime_name)(curl_mimepart*, const char*);
  CURLcode (*mime_data)(curl_mimepart*, const char*, size_t);
  CURLcode (*mime_filename)(curl_mimepart*, const char*);
  CURLcode (*mime_type)(curl_mimepart*, const char*);
  CURLcode (*mime_encoder)(curl_mimepart*, const char*);
  CURLcode (*mime_subparts)(curl_mimepart*, curl_mime*);
};

// The library, loaded and globally initialised once (thread-safe); throws std::runtime_error
// naming the library when it cannot be loaded.
const Api& api();

struct EasyCleanup {
  void operator()(CURL* c) const { api().easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { api().slist_free_all(l); }
};
struct MimeFree {
  void operator()(curl_mime* m) const { api().mime_free(m); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;
using Mime = std::unique_ptr<curl_mime, MimeFree>;

}  // namespace zelto::curl
