#include "telegram/http.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/socket.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace quotebot::telegram {
namespace {

using trovix::errors::Status;

struct Request {
  std::string url;
  bool plain_http = false;  // the address is http://, in any letter case
  std::string shown_url;
  std::string body;
  std::chrono::milliseconds timeout;
  HttpLoop::Done done;
  std::string reply;
  bool too_large = false;     // the reply went past kMaxReplyBytes
  bool headers_done = false;  // the blank line after the reply's headers came
  int socket_errno = 0;  // why a socket could not be opened, if one could not
  char error[CURL_ERROR_SIZE] = {0};
};

// Collects the reply; refusing more than kMaxReplyBytes ends the transfer
// with a write error (libcurl fails a transfer whose callback takes less
// than it was given).
size_t Append(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Request*>(user);
  if (r->reply.size() + size * n > kMaxReplyBytes) {
    r->too_large = true;
    return 0;
  }
  r->reply.append(data, size * n);
  return size * n;
}

// Notes the end of the reply's headers. libcurl keeps one header line at a
// time and refuses a line longer than CURL_MAX_HTTP_HEADER with a bare "out
// of memory", which this tells apart from a real shortage.
size_t SeeHeader(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  if (line == "\r\n" || line == "\n")
    static_cast<Request*>(user)->headers_done = true;
  return size * n;
}

Status TransportError(const Request& r, CURLcode code) {
  if (r.too_large) {
    return trovix::errors::Errorf(
        "Post \"{}\": reply larger than {} bytes, refused", r.shown_url,
        kMaxReplyBytes);
  }
  if (code == CURLE_OUT_OF_MEMORY && !r.headers_done && r.error[0] == '\0') {
    return trovix::errors::Errorf(
        "Post \"{}\": reply header line longer than {} bytes, refused",
        r.shown_url, CURL_MAX_HTTP_HEADER);
  }
  const char* reason = r.error[0] != '\0' ? r.error : curl_easy_strerror(code);
  if (r.socket_errno == EMFILE || r.socket_errno == ENFILE) {
    return trovix::errors::Errorf(
        "Post \"{}\": {} (no file descriptor for a socket: {})", r.shown_url,
        reason, std::strerror(r.socket_errno));
  }
  return trovix::errors::Errorf("Post \"{}\": {}", r.shown_url, reason);
}

// Opens a connection's socket as libcurl would, noting why when it cannot:
// libcurl itself only says that it could not connect.
curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC,
                    address->protocol);
  if (fd < 0) static_cast<Request*>(user)->socket_errno = errno;
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Easy handles kept for reuse beyond this many are freed.
constexpr size_t kMaxIdleHandles = 256;

// A burst of requests (such as the backlog of answers sent at once when
// Telegram is reachable again after an outage) needs hundreds of handles and
// connections at the same time. Left alone, the handles kept for reuse and
// the heap the burst used would stay at that burst's high-water mark, and
// each later burst, landing on other threads' heaps, would raise it further.
// So every kReleaseWindow the loop compares the handles it keeps with the
// most requests it had outstanding during the window; when it keeps
// kReleaseAtLeast or more beyond that (but never fewer than kMinIdleHandles),
// it frees the surplus and returns the heap's free pages to the system.
constexpr auto kReleaseWindow = std::chrono::seconds(5);
constexpr size_t kMinIdleHandles = 16;
constexpr size_t kReleaseAtLeast = 32;

}  // namespace

struct HttpLoop::Impl {
  explicit Impl(std::chrono::milliseconds connect) : connect_timeout(connect) {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi = curl_multi_init();
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // No "Expect: 100-continue" round trip before larger bodies.
    headers = curl_slist_append(headers, "Expect:");
    loop = std::thread([this] { Run(); });
  }

  void Shutdown() {
    std::lock_guard<std::mutex> lock(shutdown_mu);
    if (!loop.joinable()) return;
    stopping.store(true);
    curl_multi_wakeup(multi);
    loop.join();
  }

  ~Impl() {
    Shutdown();
    for (CURL* e : idle) curl_easy_cleanup(e);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }

  CURL* NewHandle() {
    if (!idle.empty()) {
      CURL* e = idle.back();
      idle.pop_back();
      return e;
    }
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, SeeHeader);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
    // Small buffers: a reply is a few kilobytes and many requests may be
    // outstanding at once.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 16384L);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 16384L);
    return e;
  }

  void Recycle(CURL* e) {
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(e);
    } else {
      curl_easy_cleanup(e);
    }
  }

  // Frees the idle handles that the last window did not need (see
  // kReleaseWindow). Returns how many it freed.
  size_t ReleaseSurplus() {
    size_t needed =
        window_peak > active.size() ? window_peak - active.size() : 0;
    size_t keep = std::max(needed, kMinIdleHandles);
    if (idle.size() < keep + kReleaseAtLeast) return 0;
    size_t freed = idle.size() - keep;
    for (size_t i = keep; i < idle.size(); ++i) curl_easy_cleanup(idle[i]);
    idle.resize(keep);
    idle.shrink_to_fit();
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    return freed;
  }

  void Start(std::unique_ptr<Request> r) {
    CURL* e = NewHandle();
    curl_easy_setopt(e, CURLOPT_URL, r->url.c_str());
    // Waiting for a connection being opened to tell whether it multiplexes
    // pays only where TLS negotiates that during its handshake. Over plain
    // HTTP/1.1 it is known only from the first reply on the connection, and
    // when that is a long poll every request started meanwhile would wait
    // behind it for the poll's whole duration.
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, r->plain_http ? 0L : 1L);
    // Plain http is allowed only to a loopback host, and the token travels
    // in the request line: it never goes through a proxy, whatever the
    // environment says. Over https a proxy only tunnels the encrypted bytes
    // (CONNECT), so the environment's proxy settings apply as usual.
    curl_easy_setopt(e, CURLOPT_PROXY, r->plain_http ? "" : nullptr);
    curl_easy_setopt(e, CURLOPT_NOPROXY, r->plain_http ? "*" : nullptr);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r->body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(r->body.size()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(r->timeout.count()));
    curl_easy_setopt(e, CURLOPT_WRITEDATA, r.get());
    curl_easy_setopt(e, CURLOPT_HEADERDATA, r.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, r.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, r->error);
    curl_easy_setopt(e, CURLOPT_PRIVATE, r.get());
    CURLMcode mc = curl_multi_add_handle(multi, e);
    if (mc != CURLM_OK) {
      Status err = trovix::errors::Errorf("Post \"{}\": {}", r->shown_url,
                                          curl_multi_strerror(mc));
      Recycle(e);
      r->done(err, std::string());
      return;
    }
    active.insert(e);
    r.release();  // owned by the handle until it completes
  }

  void Finish(CURL* e, CURLcode code) {
    Request* raw = nullptr;
    curl_easy_getinfo(e, CURLINFO_PRIVATE, &raw);
    std::unique_ptr<Request> r(raw);
    curl_multi_remove_handle(multi, e);
    active.erase(e);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    Recycle(e);
    if (code == CURLE_OK) {
      r->done(Status(), std::move(r->reply));
    } else {
      r->done(TransportError(*r, code), std::string());
    }
  }

  void Run() {
    std::vector<std::unique_ptr<Request>> batch;
    while (!stopping.load()) {
      {
        std::lock_guard<std::mutex> lock(mu);
        for (auto& r : pending) batch.push_back(std::move(r));
        pending.clear();
      }
      for (auto& r : batch) Start(std::move(r));
      batch.clear();
      window_peak = std::max(window_peak, active.size());
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE)
          Finish(msg->easy_handle, msg->data.result);
      }
      if (auto now = std::chrono::steady_clock::now();
          now - window_start >= kReleaseWindow) {
        ReleaseSurplus();
        window_start = now;
        window_peak = active.size();
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Fail whatever is still outstanding.
    Status stopped = trovix::errors::New("http client stopped");
    std::vector<CURL*> outstanding(active.begin(), active.end());
    for (CURL* e : outstanding) Finish(e, CURLE_ABORTED_BY_CALLBACK);
    std::deque<std::unique_ptr<Request>> never_started;
    {
      std::lock_guard<std::mutex> lock(mu);
      closed = true;
      never_started.swap(pending);
    }
    for (auto& r : never_started) r->done(stopped, std::string());
  }

  const std::chrono::milliseconds connect_timeout;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  std::vector<CURL*> idle;           // loop thread only
  std::unordered_set<CURL*> active;  // loop thread only
  // The current release window: when it began and the most requests
  // outstanding since. Loop thread only.
  std::chrono::steady_clock::time_point window_start =
      std::chrono::steady_clock::now();
  size_t window_peak = 0;

  std::mutex mu;
  std::deque<std::unique_ptr<Request>> pending;  // guarded by mu
  bool closed = false;  // guarded by mu: the loop has ended
  std::atomic<bool> stopping{false};
  std::mutex shutdown_mu;
  std::thread loop;
};

HttpLoop::HttpLoop(std::chrono::milliseconds connect_timeout)
    : impl_(std::make_unique<Impl>(connect_timeout)) {}

HttpLoop::~HttpLoop() = default;

void HttpLoop::Shutdown() { impl_->Shutdown(); }

void HttpLoop::Post(std::string url, std::string shown_url, std::string body,
                    std::chrono::milliseconds timeout, Done done) {
  auto r = std::make_unique<Request>();
  r->url = std::move(url);
  r->plain_http =
      r->url.size() >= 7 && strncasecmp(r->url.c_str(), "http://", 7) == 0;
  r->shown_url = std::move(shown_url);
  r->body = std::move(body);
  r->timeout = timeout;
  r->done = std::move(done);
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->closed) {
      impl_->pending.push_back(std::move(r));
      r = nullptr;
    }
  }
  if (r != nullptr) {
    r->done(trovix::errors::New("http client stopped"), std::string());
    return;
  }
  curl_multi_wakeup(impl_->multi);
}

}  // namespace quotebot::telegram
