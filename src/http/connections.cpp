#include "http/connections.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.hpp"

namespace kestro::http::detail {

struct Slot {
  std::mutex m;
  std::condition_variable cv;
  CURL* handle = nullptr;
  bool busy = false;     // a request's exchange holds the handle
  bool opening = false;  // Preconnect is opening a connection on it
};

namespace {

// Never destroyed: the process ends with _Exit, and a handle must outlive
// every thread that may still use it.
struct Registry {
  std::mutex m;
  std::map<std::string, std::shared_ptr<Slot>> slots;
};

Registry& Slots() {
  static auto* r = new Registry;
  return *r;
}

std::shared_ptr<Slot> SlotFor(const std::string& origin) {
  Registry& r = Slots();
  std::lock_guard<std::mutex> lk(r.m);
  auto& s = r.slots[origin];
  if (!s) s = std::make_shared<Slot>();
  return s;
}

}  // namespace

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    C_ = o.C_;
    h_ = o.h_;
    slot_ = std::move(o.slot_);
    o.h_ = nullptr;
  }
  return *this;
}

void Lease::Release() {
  if (!h_) return;
  if (slot_) {
    {
      std::lock_guard<std::mutex> lk(slot_->m);
      slot_->busy = false;
    }
    slot_->cv.notify_all();
  } else {
    C_->easy_cleanup(h_);
  }
  h_ = nullptr;
  slot_.reset();
}

std::string OriginKey(const std::string& scheme, const std::string& host, const std::string& port) {
  std::string key = scheme + "://" + host + ":" + port;
  // libcurl would take a connection verified against one trust store for a
  // request that names another (it compares none: the store is handed over
  // by callback), so each store has handles of its own.
  if (scheme == "https") {
    const platform::TrustStore trust = platform::FindTrustStore();
    key += "\n" + trust.file + "\n" + trust.dir;
  }
  return key;
}

Lease Acquire(const CurlApi& C, const std::string& origin, Clock::time_point until, bool* timedOut) {
  *timedOut = false;
  std::shared_ptr<Slot> slot = SlotFor(origin);
  std::unique_lock<std::mutex> lk(slot->m);
  // A connection on its way to this origin is the one to take: waiting for
  // it costs less than opening another beside it.
  while (slot->opening) {
    if (until == Clock::time_point::max()) {
      slot->cv.wait(lk);
    } else if (slot->cv.wait_until(lk, until) == std::cv_status::timeout && slot->opening) {
      *timedOut = true;
      return Lease();
    }
  }
  if (slot->busy) {
    // Another thread's request (the sign-in callback's key-set check beside
    // the command's): a connection of its own rather than a wait of unknown
    // length.
    lk.unlock();
    CURL* own = C.easy_init();
    return own ? Lease(&C, own, nullptr) : Lease();
  }
  if (!slot->handle) slot->handle = C.easy_init();
  if (!slot->handle) return Lease();
  C.easy_reset(slot->handle);
  slot->busy = true;
  return Lease(&C, slot->handle, slot);
}

void Preconnect(const CurlApi& C, const std::string& origin, std::function<void(CURL*)> configure) {
  std::shared_ptr<Slot> slot = SlotFor(origin);
  {
    std::lock_guard<std::mutex> lk(slot->m);
    // A request on the handle, or an opening, has its connection by then.
    if (slot->busy || slot->opening) return;
    if (!slot->handle) slot->handle = C.easy_init();
    if (!slot->handle) return;
    slot->opening = true;
  }
  auto open = [&C, slot, configure = std::move(configure)] {
    C.easy_reset(slot->handle);
    configure(slot->handle);
    // What fails here is reported by the request that follows, which
    // connects again on its own.
    C.easy_perform(slot->handle);
    {
      std::lock_guard<std::mutex> lk(slot->m);
      slot->opening = false;
    }
    slot->cv.notify_all();
  };
  try {
    std::thread(std::move(open)).detach();
  } catch (const std::exception&) {
    // No thread to spare: the request connects when it comes.
    std::lock_guard<std::mutex> lk(slot->m);
    slot->opening = false;
  }
}

namespace {

// The certificate authorities of one trust store (a bundle file and/or a
// folder of hashed certificates), read once on a thread of their own. Reading
// a distribution's bundle (about 150 authorities) takes 12 to 18 ms of CPU,
// which libcurl would otherwise spend again on every TLS connection: the
// store is kept in libcurl's cache only when no folder is named, and the
// distributions name one.
struct Anchors {
  std::string file, dir;
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  bool ready = false;
  bool ok = false;
  std::vector<X509*> certs;
  std::vector<X509_CRL*> crls;
};

void Load(Anchors* a) {
  X509_STORE* read = X509_STORE_new();
  bool ok = read != nullptr;
  if (ok && !a->file.empty()) ok = X509_STORE_load_file(read, a->file.c_str()) == 1;
  std::vector<X509*> certs;
  std::vector<X509_CRL*> crls;
  if (ok) {
    STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(read);
    for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
      X509_OBJECT* o = sk_X509_OBJECT_value(objs, i);
      if (X509_OBJECT_get_type(o) == X509_LU_X509) {
        X509* c = X509_OBJECT_get0_X509(o);
        if (X509_up_ref(c)) certs.push_back(c);
      } else if (X509_OBJECT_get_type(o) == X509_LU_CRL) {
        X509_CRL* c = X509_OBJECT_get0_X509_CRL(o);
        if (X509_CRL_up_ref(c)) crls.push_back(c);
      }
    }
  }
  X509_STORE_free(read);
  {
    std::lock_guard<std::mutex> lk(a->m);
    a->certs = std::move(certs);
    a->crls = std::move(crls);
    a->ok = ok;
    a->ready = true;
  }
  a->cv.notify_all();
}

// Starts reading the store when nobody has yet: the reading overlaps the
// name lookup and the TCP handshake of the first connection.
void StartLoading(Anchors* a) {
  {
    std::lock_guard<std::mutex> lk(a->m);
    if (a->started) return;
    a->started = true;
  }
  try {
    std::thread(Load, a).detach();
  } catch (const std::exception&) {
    Load(a);
  }
}

// A store of the connection's own (curl's checks set flags on it) made of
// the authorities read once: adding them takes about 0.2 ms. Null when the
// bundle could not be read.
X509_STORE* NewStore(Anchors* a) {
  {
    std::unique_lock<std::mutex> lk(a->m);
    a->cv.wait(lk, [a] { return a->ready; });
    if (!a->ok) return nullptr;
  }
  X509_STORE* s = X509_STORE_new();
  if (!s) return nullptr;
  for (X509* c : a->certs) X509_STORE_add_cert(s, c);
  for (X509_CRL* c : a->crls) X509_STORE_add_crl(s, c);
  if (!a->dir.empty() && X509_STORE_load_path(s, a->dir.c_str()) != 1) {
    X509_STORE_free(s);
    return nullptr;
  }
  return s;
}

CURLcode UseAnchors(CURL*, void* sslctx, void* userp) {
  X509_STORE* s = NewStore(static_cast<Anchors*>(userp));
  // The same failure libcurl reports for a bundle it cannot read itself.
  if (!s) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslctx), s);
  return CURLE_OK;
}

// Handing libcurl a store works only when its TLS is this OpenSSL: an
// SSL_CTX of another library would be read as one of ours.
bool CurlUsesOpenSSL3(const CurlApi& C) {
  static const bool yes = [&C] {
    const curl_version_info_data* v = C.version_info(CURLVERSION_NOW);
    return v && v->ssl_version && std::string(v->ssl_version).rfind("OpenSSL/3", 0) == 0;
  }();
  return yes;
}

Anchors* AnchorsFor(const platform::TrustStore& t) {
  static std::mutex m;
  static auto* all = new std::map<std::string, Anchors*>;
  std::lock_guard<std::mutex> lk(m);
  Anchors*& a = (*all)[t.file + '\n' + t.dir];
  if (!a) {
    a = new Anchors;
    a->file = t.file;
    a->dir = t.dir;
  }
  return a;
}

}  // namespace

void SetConnectionOptions(const CurlApi& C, CURL* curl, bool secure, bool useEnvironmentProxy) {
  C.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  C.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!useEnvironmentProxy) C.easy_setopt(curl, CURLOPT_PROXY, "");
  C.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  C.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  const platform::TrustStore trust = platform::FindTrustStore();
  if (secure && (!trust.file.empty() || !trust.dir.empty()) && CurlUsesOpenSSL3(C)) {
    Anchors* a = AnchorsFor(trust);
    StartLoading(a);
    C.easy_setopt(curl, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    C.easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    C.easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, UseAnchors);
    C.easy_setopt(curl, CURLOPT_SSL_CTX_DATA, static_cast<void*>(a));
    return;
  }
  if (!trust.file.empty()) C.easy_setopt(curl, CURLOPT_CAINFO, trust.file.c_str());
  if (!trust.dir.empty()) C.easy_setopt(curl, CURLOPT_CAPATH, trust.dir.c_str());
  if (trust.file.empty() && trust.dir.empty() && platform::NativeTrustStore())
    C.easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

}  // namespace kestro::http::detail
