#include "http/connections.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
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
  bool busy = false;      // a request's exchange holds the handle
  bool opening = false;   // Preconnect is opening a connection on it
  std::set<long> served;  // see Lease::Served (only the lease holder uses it)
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
    own_ = std::move(o.own_);
    o.h_ = nullptr;
  }
  return *this;
}

std::set<long>& Lease::Served() { return slot_ ? slot_->served : own_; }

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

// One authority of a trust store's bundle. Its certificate is decoded when a
// chain first needs it: OpenSSL 3.0 decodes a certificate's public key
// through its provider lookup, about 80 us a certificate, so reading a
// distribution's bundle (about 150 authorities) whole takes 12 to 18 ms of
// CPU, most of a command's time on a near network; a chain needs two or
// three of them.
struct Authority {
  X509_NAME* subject = nullptr;
  std::string der;
  bool trusted = false;  // a TRUSTED CERTIFICATE block, with its trust settings
  X509* cert = nullptr;  // once decoded (under Anchors::m)
};

// The certificate authorities of one trust store (a bundle file and/or a
// folder of hashed certificates), read once a run on a thread of their own:
// libcurl would read the bundle again for every TLS connection (it keeps it
// only when no folder is named, and the distributions name one).
struct Anchors {
  std::string file, dir;
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  bool ready = false;
  bool ok = false;
  std::vector<Authority> authorities;
  std::vector<X509_CRL*> crls;
};

namespace {

// The subject of a certificate in DER (Certificate, its TBSCertificate, and
// there the element after version, serial number, signature algorithm,
// issuer and validity), decoded without the rest; null when the DER is not
// laid out so.
X509_NAME* SubjectOf(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  long len = 0;
  int tag = 0, cls = 0;
  auto header = [&]() {
    int r = ASN1_get_object(&p, &len, &tag, &cls, end - p);
    return !(r & 0x80) && len <= end - p;
  };
  auto skip = [&]() {
    if (!header()) return false;
    p += len;
    return true;
  };
  if (!header() || tag != V_ASN1_SEQUENCE || !header() || tag != V_ASN1_SEQUENCE) return nullptr;
  const unsigned char* at = p;
  if (!header()) return nullptr;
  if (cls == V_ASN1_CONTEXT_SPECIFIC && tag == 0) {
    p += len;  // the version
  } else {
    p = at;
  }
  for (int i = 0; i < 4; ++i) {  // serial number, signature algorithm, issuer, validity
    if (!skip()) return nullptr;
  }
  at = p;
  if (!header() || tag != V_ASN1_SEQUENCE) return nullptr;
  const unsigned char* name = at;
  return d2i_X509_NAME(nullptr, &name, (p - at) + len);
}

X509* Decode(const Authority& a) {
  const auto* p = reinterpret_cast<const unsigned char*>(a.der.data());
  long len = static_cast<long>(a.der.size());
  return a.trusted ? d2i_X509_AUX(nullptr, &p, len) : d2i_X509(nullptr, &p, len);
}

// The bundle's blocks as X509_STORE_load_file takes them: certificates,
// trusted certificates and revocation lists; false when it could not read
// the file (or found none of them), as that call then fails.
bool Index(const std::string& file, std::vector<Authority>& out, std::vector<X509_CRL*>& crls) {
  BIO* in = BIO_new_file(file.c_str(), "r");
  if (!in) return false;
  bool ok = true;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (!PEM_read_bio(in, &name, &header, &data, &len)) {
      unsigned long e = ERR_peek_last_error();
      // The end of the file, or a block that is no PEM at all.
      ok = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      break;
    }
    std::string kind = name;
    std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (kind == PEM_STRING_X509 || kind == PEM_STRING_X509_OLD || kind == PEM_STRING_X509_TRUSTED) {
      Authority a;
      a.der = std::move(der);
      a.trusted = kind == PEM_STRING_X509_TRUSTED;
      a.subject = SubjectOf(a.der);
      if (!a.subject) {
        // Laid out otherwise: OpenSSL decides, at once.
        a.cert = Decode(a);
        if (a.cert) a.subject = X509_NAME_dup(X509_get_subject_name(a.cert));
      }
      if (!a.subject) {
        ok = false;
        break;
      }
      out.push_back(std::move(a));
    } else if (kind == PEM_STRING_X509_CRL) {
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
      if (!crl) {
        ok = false;
        break;
      }
      crls.push_back(crl);
    }
  }
  BIO_free(in);
  return ok && (!out.empty() || !crls.empty());
}

void Load(Anchors* a) {
  std::vector<Authority> authorities;
  std::vector<X509_CRL*> crls;
  bool ok = a->file.empty() || Index(a->file, authorities, crls);
  {
    std::lock_guard<std::mutex> lk(a->m);
    a->authorities = std::move(authorities);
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

// Whether a store has its revocation lists and folder yet (ex_data).
int PreparedIndex() {
  static const int idx = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Gives a connection's store what checking this chain can look up in the
// bundle: the authorities named as subject or issuer by the certificates the
// server sent, then the issuers of those authorities in turn. A lookup
// finds the same certificates as in a store holding the whole bundle; the
// others are never decoded. Waits for the bundle's reading when it is still
// on its way; false when it could not be read.
bool Fill(X509_STORE_CTX* xctx, Anchors* a) {
  X509_STORE* s = X509_STORE_CTX_get0_store(xctx);
  std::unique_lock<std::mutex> lk(a->m);
  a->cv.wait(lk, [a] { return a->ready; });
  if (!a->ok) return false;
  if (!X509_STORE_get_ex_data(s, PreparedIndex())) {
    for (X509_CRL* c : a->crls) X509_STORE_add_crl(s, c);
    if (!a->dir.empty() && X509_STORE_load_path(s, a->dir.c_str()) != 1) return false;
    X509_STORE_set_ex_data(s, PreparedIndex(), a);
  }
  std::vector<const X509_NAME*> wanted;
  auto names = [&wanted](X509* c) {
    wanted.push_back(X509_get_subject_name(c));
    wanted.push_back(X509_get_issuer_name(c));
  };
  if (X509* leaf = X509_STORE_CTX_get0_cert(xctx)) names(leaf);
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(xctx)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) names(sk_X509_value(sent, i));
  }
  std::vector<bool> taken(a->authorities.size(), false);
  for (size_t w = 0; w < wanted.size(); ++w) {
    for (size_t i = 0; i < a->authorities.size(); ++i) {
      Authority& auth = a->authorities[i];
      if (taken[i] || X509_NAME_cmp(auth.subject, wanted[w]) != 0) continue;
      taken[i] = true;
      if (!auth.cert) auth.cert = Decode(auth);
      // One whose subject reads but the rest does not is left out (reading
      // the bundle whole would refuse the whole bundle for it).
      if (!auth.cert) continue;
      X509_STORE_add_cert(s, auth.cert);
      wanted.push_back(X509_get_issuer_name(auth.cert));
    }
  }
  return true;
}

// In OpenSSL's place when the server's certificate is checked: the store
// is filled then, so that the reading of the authorities overlaps the
// handshake's first round trip, as libcurl's own reading does.
int VerifyAgainstAnchors(X509_STORE_CTX* xctx, void* arg) {
  auto* use = static_cast<TrustUse*>(arg);
  if (!Fill(xctx, use->anchors)) {
    use->unreadable = true;
    X509_STORE_CTX_set_error(xctx, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  return X509_verify_cert(xctx) == 1 ? 1 : 0;
}

CURLcode UseAnchors(CURL*, void* sslctx, void* userp) {
  auto* use = static_cast<TrustUse*>(userp);
  {
    std::lock_guard<std::mutex> lk(use->anchors->m);
    // The same failure libcurl reports for a bundle it cannot read itself.
    if (use->anchors->ready && !use->anchors->ok) {
      use->unreadable = true;
      return CURLE_SSL_CACERT_BADFILE;
    }
  }
  X509_STORE* s = X509_STORE_new();
  if (!s) return CURLE_OUT_OF_MEMORY;
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set_cert_store(ctx, s);
  SSL_CTX_set_cert_verify_callback(ctx, VerifyAgainstAnchors, use);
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

void StartReadingTrustStore() {
  const platform::TrustStore trust = platform::FindTrustStore();
  if (!trust.file.empty() || !trust.dir.empty()) StartLoading(AnchorsFor(trust));
}

void SetConnectionOptions(const CurlApi& C, CURL* curl, bool secure, bool useEnvironmentProxy, TrustUse* use) {
  C.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  C.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!useEnvironmentProxy) C.easy_setopt(curl, CURLOPT_PROXY, "");
  C.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  C.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  const platform::TrustStore trust = platform::FindTrustStore();
  if (secure && (!trust.file.empty() || !trust.dir.empty()) && CurlUsesOpenSSL3(C)) {
    use->anchors = AnchorsFor(trust);
    use->unreadable = false;
    StartLoading(use->anchors);
    C.easy_setopt(curl, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    C.easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    C.easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, UseAnchors);
    C.easy_setopt(curl, CURLOPT_SSL_CTX_DATA, static_cast<void*>(use));
    return;
  }
  if (!trust.file.empty()) C.easy_setopt(curl, CURLOPT_CAINFO, trust.file.c_str());
  if (!trust.dir.empty()) C.easy_setopt(curl, CURLOPT_CAPATH, trust.dir.c_str());
  if (trust.file.empty() && trust.dir.empty() && platform::NativeTrustStore())
    C.easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

}  // namespace kestro::http::detail
