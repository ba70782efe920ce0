// The connections of a run, shared by every request of the process: one
// libcurl handle per origin (scheme, host and port), kept until the process
// ends, so that a request to a host that was asked before goes out on the
// connection, TLS session and name lookup already made. And the trust store,
// read once a run rather than for every TLS handshake. Used by http.cpp only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "http/curl_api.hpp"

namespace kestro::http::detail {

using Clock = std::chrono::steady_clock;

struct Slot;

// A handle for one exchange: the origin's own, or, while another thread's
// request holds that one, a handle of its own (and so a connection of its
// own), cleaned up with the lease.
class Lease {
 public:
  Lease() = default;
  Lease(const CurlApi* C, CURL* h, std::shared_ptr<Slot> slot) : C_(C), h_(h), slot_(std::move(slot)) {}
  ~Lease() { Release(); }
  Lease(Lease&& o) noexcept : C_(o.C_), h_(o.h_), slot_(std::move(o.slot_)), own_(std::move(o.own_)) { o.h_ = nullptr; }
  Lease& operator=(Lease&& o) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  CURL* get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  // The local ports of the handle's connections that have carried an
  // exchange to its end: those are kept connections, which a server may
  // close while they wait; any other is one opened for this request or
  // opened ahead of it.
  std::set<long>& Served();

 private:
  void Release();
  const CurlApi* C_ = nullptr;
  CURL* h_ = nullptr;
  std::shared_ptr<Slot> slot_;
  std::set<long> own_;
};

// The key of an origin's handle: "https://api.example.com:443", and for
// https the trust store a connection is verified against.
std::string OriginKey(const std::string& scheme, const std::string& host, const std::string& port);

// The origin's handle, with every option reset (its connections, TLS
// sessions and name lookups stay), once a connection being opened for the
// origin in the background is open. That wait ends at `until` at the latest:
// then the lease is empty and *timedOut is set. An empty lease without it:
// libcurl had no handle to give.
Lease Acquire(const CurlApi& C, const std::string& origin, Clock::time_point until, bool* timedOut);

// Opens a connection to the origin on its handle on a thread of its own
// (configure sets the options the later request will connect with; nothing
// is sent), unless a request or another opening already uses the handle.
void Preconnect(const CurlApi& C, const std::string& origin, std::function<void(CURL*)> configure);

struct Anchors;

// How one exchange's TLS connections check the server's certificate; it
// must outlive the exchange. unreadable: the trust store's bundle could not
// be read (the exchange's failure is that, whatever libcurl says).
struct TrustUse {
  Anchors* anchors = nullptr;
  bool unreadable = false;
};

// Starts reading the trust store that TLS verifies against, unless that has
// begun: done first thing for an https request, so that it overlaps loading
// libcurl and connecting.
void StartReadingTrustStore();

// The options by which libcurl tells whether a kept connection suits a
// request: the protocols, the proxy, and TLS verification against the
// system's trust store (SSL_CERT_FILE, SSL_CERT_DIR, else the usual places).
// secure: the address is https.
void SetConnectionOptions(const CurlApi& C, CURL* curl, bool secure, bool useEnvironmentProxy, TrustUse* use);

}  // namespace kestro::http::detail
