// libcurl's multi interface on a Boost.Asio strand.
//
// libcurl tells us which sockets it wants watched (socket callback) and when it next needs a
// kick (timer callback); we wait on those with Asio and call curl_multi_socket_action back. All
// libcurl calls for one client happen on its strand, so the multi handle is never touched by two
// threads at once, while the awaiting coroutines live on whatever executor they like.
// GCC 12 reports null dereferences inside inlined Asio and libstdc++ code that cannot happen.

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "qel_core/http/client.hpp"

namespace asio = boost::asio;

namespace qel_core::http {

namespace {

Error http_error(std::string text) { return Error::http(error::HttpError(std::move(text))); }

// Bytes that end or cut a header line.
constexpr std::string_view kHeaderBreakers("\r\n\0", 3);

void ensure_curl_global() {
  // Thread-safe once: the first client of the process sets libcurl up.
  static const bool ready = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)ready;
}

using ResponseHandler = asio::any_completion_handler<void(Result<Response>)>;
using StreamHandler = asio::any_completion_handler<void(Result<ResponseStream>)>;
using ChunkHandler = asio::any_completion_handler<void(Result<std::optional<std::string>>)>;

// Boost 1.81's move assignment of any_completion_handler copies from an lvalue and recurses
// without end; moving through construction and swap is safe.
template <class H>
void put(H& dst, H&& src) {
  H tmp(std::move(src));
  dst.swap(tmp);
}

// The certificates a client trusts: the system's, as libcurl would load them, and those of the
// client's own CA file. Left to libcurl, every new connection (and every new client, and the
// program makes one for each GQL request) reads the whole system bundle again: about 20 ms of
// CPU each time with OpenSSL 3. So one store is built per CA file, once for the process, and
// every connection is handed it (a counted reference); the stores are freed at exit.
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

X509_STORE* shared_trust_store(const std::string& ca_file, const std::vector<X509*>& extra) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<X509_STORE, StoreFree>> stores;
  std::lock_guard lk(mu);
  if (auto it = stores.find(ca_file); it != stores.end()) return it->second.get();
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return nullptr;
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  bool system = false;
  if (v->cainfo && X509_STORE_load_file(store.get(), v->cainfo) == 1) system = true;
  // A directory is only looked into, by subject, for an issuer the bundle does not hold.
  if (v->capath && X509_STORE_load_path(store.get(), v->capath) == 1) system = true;
  if (!system) X509_STORE_set_default_paths(store.get());
  for (X509* c : extra) X509_STORE_add_cert(store.get(), c);
  // What libcurl sets on the stores it builds itself.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  // OpenSSL works out a certificate's extensions (key usage, CA flag, key ids) the first time a
  // verification asks and stores them in the certificate. Done here, before any connection can
  // see the store, so that verifications on several threads at once only read them.
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    if (X509* c = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i))) (void)X509_check_purpose(c, -1, 0);
  }
  ERR_clear_error();
  X509_STORE* out = store.get();
  stores.emplace(ca_file, std::move(store));
  return out;
}

}  // namespace

struct ResponseStream::State : std::enable_shared_from_this<ResponseStream::State> {
  std::shared_ptr<HttpClient::Impl> owner;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;
  std::string host_key;  // scheme and host, for the idle-pool bound
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};

  int status = 0;
  Headers headers;
  bool head_done = false;
  std::string data;  // the whole body, or in streaming mode what the reader has not taken yet

  bool streaming = false;
  std::size_t limit = 0;
  bool paused = false;
  bool in_multi = false;
  bool finished = false;
  std::optional<Error> failure;
  asio::any_io_executor work;  // keeps the io_context running while the transfer is in flight

  ResponseHandler on_done;
  StreamHandler on_head;
  ChunkHandler on_chunk;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }
};

using Transfer = ResponseStream::State;

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  struct Sock {
    explicit Sock(const asio::strand<asio::any_io_executor>& s) : desc(s) {}
    asio::posix::stream_descriptor desc;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool dead = false;
  };

  Impl(asio::any_io_executor ex, ClientOptions o)
      : strand(asio::make_strand(std::move(ex))), options(std::move(o)), timer(strand) {}

  ~Impl() {
    timer.cancel();
    if (multi) curl_multi_cleanup(multi);  // closes pooled connections through close_cb
    for (auto& [fd, s] : socks) {
      s->dead = true;
      s->desc.release();
    }
    for (X509* c : extra_ca) X509_free(c);
  }

  asio::strand<asio::any_io_executor> strand;
  ClientOptions options;
  std::vector<X509*> extra_ca;
  X509_STORE* trust = nullptr;  // shared, freed at exit: see shared_trust_store
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks;
  std::set<std::string> hosts;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;

  Result<void> init();
  void shutdown();
  Result<std::shared_ptr<Transfer>> make(Request r);
  void start(const std::shared_ptr<Transfer>& t);
  void action(curl_socket_t fd, int ev);
  void drain();
  void complete(CURL* easy, CURLcode rc);
  void abort(Transfer& t, const std::string& reason);
  void pull(const std::shared_ptr<Transfer>& t, ChunkHandler h);
  void watch(curl_socket_t fd, int what);
  void forget(curl_socket_t fd);
  void arm(const std::shared_ptr<Sock>& s, curl_socket_t fd);
  void head_ready(Transfer& t);

  // Boost 1.81's any_completion_handler looks copyable to the type system (its converting
  // constructor takes lvalues too, and then recurses), so it never travels inside a lambda
  // by value: it rides in a unique_ptr, which keeps the lambda honestly move-only.
  template <class Sig, class V>
  void deliver(asio::any_completion_handler<Sig>& slot, V value) {
    if (!slot) return;
    auto h = std::make_unique<asio::any_completion_handler<Sig>>(std::move(slot));
    slot = nullptr;
    // First leave the strand (we may be inside a libcurl callback, which must not see the
    // caller resume), then hand over to the caller's own executor.
    asio::post(strand.get_inner_executor(), [h = std::move(h), v = std::move(value)]() mutable {
      auto ex = asio::get_associated_executor(*h);
      asio::dispatch(ex, [h = std::move(h), v = std::move(v)]() mutable {
        // The cancellation slot belongs to the awaiting side; it is cleared there, never from
        // the strand, so a cancel racing with this completion cannot touch a slot being reset.
        auto cs = asio::get_associated_cancellation_slot(*h);
        if (cs.is_connected()) cs.clear();
        std::move(*h)(std::move(v));
      });
    });
  }

  static int socket_cb(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) self->forget(fd);
    else self->watch(fd, what);
    return 0;
  }

  static int timer_cb(CURLM*, long ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    self->timer.cancel();
    if (ms >= 0) {
      self->timer.expires_after(std::chrono::milliseconds(ms));
      self->timer.async_wait([w = self->weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto s = w.lock()) s->action(CURL_SOCKET_TIMEOUT, 0);
      });
    }
    return 0;
  }

  static curl_socket_t open_cb(void*, curlsocktype, curl_sockaddr* a) {
    int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }

  static int close_cb(void* userp, curl_socket_t fd) {
    static_cast<Impl*>(userp)->forget(fd);
    return ::close(fd);
  }

  static CURLcode ssl_ctx_cb(CURL*, void* ssl_ctx, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), self->trust);
    return CURLE_OK;
  }

  static std::size_t write_cb(char* p, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const std::size_t len = size * n;
    if (!t->streaming) {
      t->data.append(p, len);
      return len;
    }
    if (!t->head_done) t->owner->head_ready(*t);
    if (t->data.size() >= t->limit) {
      // The reader is behind: libcurl keeps this piece and offers it again after unpausing.
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->data.append(p, len);
    if (t->on_chunk) {
      std::string piece = std::move(t->data);
      t->data.clear();
      t->owner->deliver(t->on_chunk, Result<std::optional<std::string>>(std::optional<std::string>(std::move(piece))));
    }
    return len;
  }

  static std::size_t header_cb(char* p, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const std::size_t len = size * n;
    if (t->head_done) return len;  // trailers
    std::string_view line(p, len);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      // A new header block: an interim answer, a redirect being followed, or the final one.
      t->headers.clear();
      t->status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        int code = 0;
        for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
          code = code * 10 + (line[i] - '0');
        t->status = code;
      }
      return len;
    }
    if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      bool final_block = code != 0 && t->status >= 200;  // code 0: a proxy's CONNECT answer
      if (final_block && t->owner->options.follow_redirects && t->status >= 300 && t->status < 400 &&
          find_header(t->headers, "Location"))
        final_block = false;
      if (final_block && t->streaming) t->owner->head_ready(*t);
      return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->headers.emplace_back(std::string(name), std::string(value));
    return len;
  }
};

// The clients of one execution context. A transfer in flight and its client keep each other
// alive (the transfer's `owner`, the client's `active`), and the transfer holds the awaiting
// coroutine, which holds a handle to the client: nothing outside that ring refers to it once
// the context's threads have stopped. So when the context shuts down (an io_context or a
// thread pool being destroyed, the worker's runtime being stopped), every client it still has
// drops its transfers, which destroys the coroutines waiting on them as Asio destroys the
// handlers of its own pending operations, and libcurl's handles are cleaned up, which joins
// the resolver thread of a name lookup still under way.
namespace {

class ClientRegistry final : public asio::execution_context::service {
public:
  static inline asio::execution_context::id id;

  explicit ClientRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<HttpClient::Impl>& client) {
    std::lock_guard lk(mu_);
    std::erase_if(clients_, [](const std::weak_ptr<HttpClient::Impl>& c) { return c.expired(); });
    clients_.push_back(client);
  }

private:
  void shutdown() override {
    std::vector<std::shared_ptr<HttpClient::Impl>> live;
    {
      std::lock_guard lk(mu_);
      for (auto& c : clients_) {
        if (auto s = c.lock()) live.push_back(std::move(s));
      }
      clients_.clear();
    }
    for (auto& c : live) c->shutdown();
    // The last references to the clients usually go here, and with them libcurl's multi handles.
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<HttpClient::Impl>> clients_;
};

}  // namespace

// Called by the registry once the context's threads have stopped: nothing else touches the
// client now, so the strand is not needed.
void HttpClient::Impl::shutdown() {
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> gone;
  gone.swap(active);
  for (auto& [easy, t] : gone) {
    curl_multi_remove_handle(multi, easy);
    t->in_multi = false;
    t->finished = true;
    t->work = asio::any_io_executor();
    // The handlers hold the awaiting coroutines; destroying them (never calling them) ends
    // those coroutines and lets go of their handles to this client.
    t->on_done = nullptr;
    t->on_head = nullptr;
    t->on_chunk = nullptr;
  }
  timer.cancel();
  gone.clear();
}

Result<void> HttpClient::Impl::init() {
  ensure_curl_global();
  if (!options.ca_file.empty()) {
    FILE* f = std::fopen(options.ca_file.c_str(), "r");
    if (!f) return http_error("cannot read CA file " + options.ca_file + ": " + std::strerror(errno));
    while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr)) extra_ca.push_back(c);
    ERR_clear_error();
    std::fclose(f);
    if (extra_ca.empty()) return http_error("no certificate in CA file " + options.ca_file);
  }
  trust = shared_trust_store(options.ca_file, extra_ca);
  if (!trust) return http_error("cannot set up the certificate store");
  multi = curl_multi_init();
  if (!multi) return http_error("cannot create the HTTP client");
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::socket_cb);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::timer_cb);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  if (options.max_idle_per_host > 0)
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(options.max_idle_per_host));
  return ok();
}

Result<std::shared_ptr<Transfer>> HttpClient::Impl::make(Request r) {
  auto t = std::make_shared<Transfer>();
  t->owner = shared_from_this();
  t->url = std::move(r.url);
  t->body = std::move(r.body);
  t->easy = curl_easy_init();
  if (!t->easy) return http_error("cannot create a request");
  CURL* e = t->easy;

  // Validates the URL up front (so a bad one fails clearly) and counts hosts for the pool bound.
  CURLU* u = curl_url();
  if (!u) return http_error("cannot create a request");
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, t->url.c_str(), 0);
  char* scheme = nullptr;
  char* host = nullptr;
  if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_HOST, &host, 0);
  std::string scheme_s = scheme ? scheme : "";
  std::string host_s = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  if (uc != CURLUE_OK) return http_error(std::string("invalid URL: ") + curl_url_strerror(uc));
  if (scheme_s != "http" && scheme_s != "https") return http_error("unsupported URL scheme: " + scheme_s);
  t->host_key = scheme_s + "://" + host_s;

  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  if (!options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.connect_timeout)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, options.connect_timeout->count())));
  auto whole = r.timeout ? r.timeout : options.timeout;
  if (whole) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, whole->count())));
  if (options.idle_timeout) curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_timeout->count()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::open_cb);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::close_cb);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  // libcurl loads no certificates itself; the connection is handed the shared store.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::ssl_ctx_cb);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);

  if (r.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (r.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (r.method == "POST" || !t->body.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
  }

  for (const auto& [name, value] : r.headers) {
    // libcurl sends a header line as it is given: a line end inside it (a client id from the
    // settings, a stored token) would add headers of the sender's choosing. The value may be a
    // secret, so the error names the header only.
    if (name.find_first_of(kHeaderBreakers) != std::string::npos) {
      return http_error("a request header name holds CR, LF or NUL; the request was not sent");
    }
    if (value.find_first_of(kHeaderBreakers) != std::string::npos) {
      return http_error("the request header \"" + name + "\" holds CR, LF or NUL; the request was not sent");
    }
  }
  for (const auto& [name, value] : r.headers) {
    // libcurl drops "Name:" with nothing after it; "Name;" is its way to send an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(t->header_list, line.c_str());
    if (!next) return http_error("cannot create a request");
    t->header_list = next;
  }
  // No "Expect: 100-continue" round trip for larger bodies: our peers answer at once.
  curl_slist* next = curl_slist_append(t->header_list, "Expect:");
  if (!next) return http_error("cannot create a request");
  t->header_list = next;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  return t;
}

void HttpClient::Impl::start(const std::shared_ptr<Transfer>& t) {
  if (options.max_idle_per_host > 0 && hosts.insert(t->host_key).second) {
    // libcurl bounds its idle cache as a whole; grow it with every new host so each one can
    // keep its share.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(options.max_idle_per_host * hosts.size()));
  }
  active[t->easy] = t;
  t->in_multi = true;
  t->work = asio::prefer(strand.get_inner_executor(), asio::execution::outstanding_work.tracked);
  CURLMcode mc = curl_multi_add_handle(multi, t->easy);
  if (mc != CURLM_OK) {
    active.erase(t->easy);
    t->in_multi = false;
    t->work = asio::any_io_executor();
    t->finished = true;
    t->failure = http_error(curl_multi_strerror(mc));
    deliver(t->on_done, Result<Response>(*t->failure));
    deliver(t->on_head, Result<ResponseStream>(*t->failure));
  }
}

void HttpClient::Impl::action(curl_socket_t fd, int ev) {
  int running = 0;
  curl_multi_socket_action(multi, fd, ev, &running);
  drain();
}

void HttpClient::Impl::drain() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* easy = m->easy_handle;
    CURLcode rc = m->data.result;
    complete(easy, rc);
  }
}

void HttpClient::Impl::complete(CURL* easy, CURLcode rc) {
  auto it = active.find(easy);
  if (it == active.end()) return;
  std::shared_ptr<Transfer> t = it->second;
  active.erase(it);
  curl_multi_remove_handle(multi, easy);
  t->in_multi = false;
  t->finished = true;
  t->work = asio::any_io_executor();
  if (rc != CURLE_OK) t->failure = http_error(t->errbuf[0] ? std::string(t->errbuf) : curl_easy_strerror(rc));

  if (!t->streaming) {
    if (t->failure) {
      deliver(t->on_done, Result<Response>(*t->failure));
    } else {
      Response resp;
      resp.status = t->status;
      resp.headers = std::move(t->headers);
      resp.body = std::move(t->data);
      deliver(t->on_done, Result<Response>(std::move(resp)));
    }
    return;
  }
  if (t->on_head) {
    if (t->failure) deliver(t->on_head, Result<ResponseStream>(*t->failure));
    else head_ready(*t);
  }
  if (t->on_chunk && t->data.empty()) {
    if (t->failure) deliver(t->on_chunk, Result<std::optional<std::string>>(*t->failure));
    else deliver(t->on_chunk, Result<std::optional<std::string>>(std::optional<std::string>()));
  }
}

void HttpClient::Impl::head_ready(Transfer& t) {
  t.head_done = true;
  deliver(t.on_head, Result<ResponseStream>(ResponseStream(t.shared_from_this())));
}

void HttpClient::Impl::abort(Transfer& t, const std::string& reason) {
  if (!t.in_multi) return;
  auto keep = t.shared_from_this();
  active.erase(t.easy);
  curl_multi_remove_handle(multi, t.easy);
  t.in_multi = false;
  t.finished = true;
  t.work = asio::any_io_executor();
  t.failure = http_error(reason);
  deliver(t.on_done, Result<Response>(*t.failure));
  deliver(t.on_head, Result<ResponseStream>(*t.failure));
  deliver(t.on_chunk, Result<std::optional<std::string>>(*t.failure));
}

void HttpClient::Impl::pull(const std::shared_ptr<Transfer>& t, ChunkHandler h) {
  if (!t->data.empty()) {
    std::string piece = std::move(t->data);
    t->data.clear();
    if (t->paused && t->in_multi) {
      t->paused = false;
      curl_easy_pause(t->easy, CURLPAUSE_CONT);  // may hand over the held piece right away
    }
    deliver(h, Result<std::optional<std::string>>(std::optional<std::string>(std::move(piece))));
    return;
  }
  if (t->finished) {
    if (t->failure) deliver(h, Result<std::optional<std::string>>(*t->failure));
    else deliver(h, Result<std::optional<std::string>>(std::optional<std::string>()));
    return;
  }
  put(t->on_chunk, std::move(h));
  if (t->paused && t->in_multi) {
    t->paused = false;
    curl_easy_pause(t->easy, CURLPAUSE_CONT);
  }
}

void HttpClient::Impl::watch(curl_socket_t fd, int what) {
  auto& s = socks[fd];
  if (!s) {
    s = std::make_shared<Sock>(strand);
    boost::system::error_code ec;
    s->desc.assign(fd, ec);
    if (ec) {
      socks.erase(fd);
      return;
    }
  }
  s->want = what;
  arm(s, fd);
}

void HttpClient::Impl::forget(curl_socket_t fd) {
  auto it = socks.find(fd);
  if (it == socks.end()) return;
  it->second->dead = true;
  it->second->want = 0;
  // Release, not close: libcurl owns the descriptor and closes it itself.
  it->second->desc.release();
  socks.erase(it);
}

void HttpClient::Impl::arm(const std::shared_ptr<Sock>& s, curl_socket_t fd) {
  using asio::posix::descriptor_base;
  if ((s->want & CURL_POLL_IN) && !s->reading) {
    s->reading = true;
    s->desc.async_wait(descriptor_base::wait_read, [w = weak_from_this(), s, fd](boost::system::error_code ec) {
      s->reading = false;
      auto self = w.lock();
      if (!self || s->dead || ec == asio::error::operation_aborted) return;
      if (!(s->want & CURL_POLL_IN)) return;
      self->action(fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
      if (!s->dead) self->arm(s, fd);
    });
  }
  if ((s->want & CURL_POLL_OUT) && !s->writing) {
    s->writing = true;
    s->desc.async_wait(descriptor_base::wait_write, [w = weak_from_this(), s, fd](boost::system::error_code ec) {
      s->writing = false;
      auto self = w.lock();
      if (!self || s->dead || ec == asio::error::operation_aborted) return;
      if (!(s->want & CURL_POLL_OUT)) return;
      self->action(fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
      if (!s->dead) self->arm(s, fd);
    });
  }
}

// ---- cancellation --------------------------------------------------------------------------

namespace {

template <class Handler>
void hook_cancel(Handler& h, const std::shared_ptr<Transfer>& t) {
  auto slot = asio::get_associated_cancellation_slot(h);
  if (!slot.is_connected()) return;
  slot.assign([w = std::weak_ptr<Transfer>(t)](asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    if (auto live = w.lock()) {
      auto owner = live->owner;
      asio::post(owner->strand, [live] { live->owner->abort(*live, "request cancelled"); });
    }
  });
}

}  // namespace

// ---- ResponseStream ------------------------------------------------------------------------

ResponseStream::ResponseStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;

ResponseStream& ResponseStream::operator=(ResponseStream&& other) noexcept {
  if (this != &other) {
    ResponseStream old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

ResponseStream::~ResponseStream() {
  if (!state_) return;
  auto st = std::move(state_);
  auto owner = st->owner;
  asio::post(owner->strand, [st] { st->owner->abort(*st, "response dropped"); });
}

int ResponseStream::status() const { return state_ ? state_->status : 0; }

const Headers& ResponseStream::headers() const {
  static const Headers none;
  return state_ ? state_->headers : none;
}

// Initiations are named types held in named variables: GCC 12 destroys lambda temporaries of a
// co_await expression twice.
struct PullInit {
  std::shared_ptr<Transfer> st;
  template <class Handler>
  void operator()(Handler handler) {
    auto h = std::make_unique<ChunkHandler>(std::move(handler));
    hook_cancel(*h, st);  // after wrapping: the wrapper takes the caller's slot over
    auto owner = st->owner;
    asio::dispatch(owner->strand, [s = std::move(st), h = std::move(h)]() mutable { s->owner->pull(s, std::move(*h)); });
  }
};

template <class Erased>
struct StartInit {
  std::shared_ptr<Transfer> t;
  Erased Transfer::*slot;
  template <class Handler>
  void operator()(Handler handler) {
    auto h = std::make_unique<Erased>(std::move(handler));
    hook_cancel(*h, t);  // after wrapping: the wrapper takes the caller's slot over
    auto owner = t->owner;
    asio::dispatch(owner->strand, [t = std::move(t), slot = slot, h = std::move(h)]() mutable {
      put((*t).*slot, std::move(*h));
      t->owner->start(t);
    });
  }
};

asio::awaitable<Result<std::optional<std::string>>> ResponseStream::next() {
  if (!state_) co_return http_error("response stream is empty");
  PullInit init{state_};
  auto r = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<std::optional<std::string>>)>(
      std::move(init), asio::use_awaitable);
  co_return r;
}

asio::awaitable<Result<std::string>> ResponseStream::read_all() {
  std::string all;
  for (;;) {
    auto piece = co_await next();
    if (!piece) co_return std::move(piece).error();
    if (!*piece) co_return all;
    all += **piece;
  }
}

// ---- HttpClient ----------------------------------------------------------------------------

Result<HttpClient> HttpClient::create(asio::any_io_executor ex, ClientOptions options) {
  std::shared_ptr<Impl> impl;
  try {
    impl = std::make_shared<Impl>(std::move(ex), std::move(options));
  } catch (const std::exception& e) {
    return http_error(std::string("cannot create the HTTP client: ") + e.what());
  }
  auto r = impl->init();
  if (!r) return std::move(r).error();
  asio::use_service<ClientRegistry>(asio::query(impl->strand.get_inner_executor(), asio::execution::context)).add(impl);
  return HttpClient(std::move(impl));
}

const ClientOptions& HttpClient::options() const { return impl_->options; }
asio::any_io_executor HttpClient::executor() const { return impl_->strand.get_inner_executor(); }

asio::awaitable<Result<Response>> HttpClient::send(Request request) {
  auto made = impl_->make(std::move(request));
  if (!made) co_return std::move(made).error();
  StartInit<ResponseHandler> init{std::move(*made), &Transfer::on_done};
  auto r = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Response>)>(std::move(init),
                                                                                                 asio::use_awaitable);
  co_return r;
}

asio::awaitable<Result<ResponseStream>> HttpClient::open(Request request, std::size_t buffer_limit) {
  auto made = impl_->make(std::move(request));
  if (!made) co_return std::move(made).error();
  (*made)->streaming = true;
  (*made)->limit = std::max<std::size_t>(1, buffer_limit);
  StartInit<StreamHandler> init{std::move(*made), &Transfer::on_head};
  auto r = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<ResponseStream>)>(
      std::move(init), asio::use_awaitable);
  co_return r;
}

asio::awaitable<Result<Response>> HttpClient::get(std::string url, Headers headers) {
  Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  co_return co_await send(std::move(r));
}

asio::awaitable<Result<Response>> HttpClient::post_json(std::string url, Headers headers, const nlohmann::json& body) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "application/json");
  try {
    r.body = body.dump();
  } catch (const nlohmann::json::exception& e) {
    co_return http_error(std::string("cannot write the JSON body: ") + e.what());
  }
  co_return co_await send(std::move(r));
}

asio::awaitable<Result<Response>> HttpClient::post_form(std::string url, Headers headers,
                                                        const std::vector<std::pair<std::string, std::string>>& fields,
                                                        std::optional<std::chrono::milliseconds> timeout) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  r.body = form_urlencode(fields);
  r.timeout = timeout;
  co_return co_await send(std::move(r));
}

}  // namespace qel_core::http
