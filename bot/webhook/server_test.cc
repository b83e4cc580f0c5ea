/*
 * Drives a real server over loopback sockets with hand-written HTTP and checks both the statuses
 * that come back and the bodies the handler saw. Post builds a request, Connection sends it and
 * parses the answer, and the fixture's list of seen bodies tells whether the handler ran. The
 * fixture starts a server for each of its tests and runs Serve on a thread of its own, while the
 * lifecycle tests build theirs by hand because they control when Stop and Shutdown come. The
 * secret comparison is also tested directly, without a server.
 */
#include "bot/webhook/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quotebot::webhook {
namespace {

// The wrong secrets in the case table below are near misses of this value, so the two must change
// together.
constexpr char kSecret[] = "the-Secret_42";

// One client connection to the server under test, speaking raw bytes so the
// tests control exactly what is sent and when.
class Connection {
 public:
  // A failed connect does not throw; it shows in connected(), or as status 0 from Read.
  explicit Connection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Connection() { close(fd_); }

  bool connected() const { return connected_; }

  // Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
  // connection into an error instead of a SIGPIPE that would end the test process. An error just
  // ends the sending, and the test judges by what Read returns.
  void Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n =
          send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // The status and body of the next response, or status 0 when none came
  // whole within `timeout`.
  struct Response {
    int Status = 0;
    std::string Head;
    std::string Body;
  };
  Response Read(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    // The deadline is fixed once, so a response that trickles in cannot extend the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // The buffer is examined before the socket, since an earlier recv may already have brought
      // this response.
      size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buffer_.substr(0, end);
        size_t length = 0;
        size_t at = Lower(head).find("\r\ncontent-length:");
        // 17 is the length of the searched text, line break and colon included; stoul skips the
        // space after it. Without the header the body counts as empty.
        if (at != std::string::npos) length = std::stoul(head.substr(at + 17));
        if (buffer_.size() >= end + 4 + length) {
          Response r;
          // In "HTTP/1.1 200 OK" the status code starts at offset 9.
          r.Status = std::stoi(head.substr(9, 3));
          r.Head = head;
          r.Body = buffer_.substr(end + 4, length);
          // Only this response is removed; bytes of a following one stay for the next call.
          buffer_.erase(0, end + 4 + length);
          return r;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[4096];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  // Header names are case-insensitive, so the search runs on a lowered copy. The cast to unsigned
  // char matters because tolower is undefined for negative values.
  static std::string Lower(std::string s) {
    for (char& c : s)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  int fd_ = -1;
  bool connected_ = false;
  // Bytes received but not yet returned by Read.
  std::string buffer_;
};

// A null `secret` leaves the header out, while "" sends it with an empty value. `extra` must
// consist of whole header lines, each with its own "\r\n".
std::string Post(const std::string& path, const std::string& body,
                 const char* secret = kSecret, const std::string& extra = "") {
  std::string r = "POST " + path + " HTTP/1.1\r\nHost: bot\r\n";
  if (secret != nullptr)
    r += std::string("X-Telegram-Bot-Api-Secret-Token: ") + secret + "\r\n";
  r += extra;
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

// A server on a free loopback port whose handler records the bodies it saw
// and echoes each back with status 200.
class ServerTest : public testing::Test {
 protected:
  void SetUp() override { Start(Server::Options{}); }

  // Overwrites these four options whatever the caller passed. The path holds a plain space because
  // the server compares it with the decoded request path; requests write it as %20.
  void Start(Server::Options options) {
    options.Path = "/hook/x y";
    options.Secret = kSecret;
    options.MaxBodyBytes = 1000;
    options.Threads = 4;
    auto s = Server::Listen(std::move(options), [this](std::string_view body) {
      // The handler runs on pool threads, several at once, so the list needs the lock.
      std::lock_guard<std::mutex> lock(mu_);
      seen_.emplace_back(body);
      return Server::Reply{200, "echo:" + std::string(body)};
    });
    // On failure this leaves only Start, with server_ still null, which is why TearDown checks it.
    ASSERT_TRUE(s.ok()) << s.status().message();
    server_ = std::move(*s);
    // Serve blocks until Stop, hence the separate thread. Requests are answered even before it
    // runs, as Listen has started the pool.
    serving_ = std::thread([this] { server_->Serve(); });
  }

  void TearDown() override {
    // Stop wakes Serve, which joins the pool before it returns. After the join below no handler
    // can touch the fixture's members, so they may be destroyed.
    if (server_ != nullptr) server_->Stop();
    if (serving_.joinable()) serving_.join();
  }

  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Each case gets a fresh connection, so one request's leftovers cannot affect the next.
TEST_F(ServerTest, OnlyTheRightPathMethodAndSecretReachTheHandler) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::string body = R"({"update_id":1})";
  // The size check refuses only what is greater than the bound of 1000: a body of 1000 bytes
  // passes and one of 1001 gets 413.
  const Case cases[] = {
      {"accepted (the path percent-encoded)", Post("/hook/x%20y", body), 200},
      {"another path", Post("/hook/x", body), 404},
      {"a path below it", Post("/hook/x%20y/z", body), 404},
      {"GET",
       "GET /hook/x%20y HTTP/1.1\r\nHost: "
       "bot\r\nX-Telegram-Bot-Api-Secret-Token: " +
           std::string(kSecret) + "\r\n\r\n",
       405},
      {"no secret", Post("/hook/x%20y", body, nullptr), 401},
      {"empty secret", Post("/hook/x%20y", body, ""), 401},
      {"wrong secret", Post("/hook/x%20y", body, "the-Secret_43"), 401},
      {"its prefix", Post("/hook/x%20y", body, "the-Secret_4"), 401},
      {"it and more", Post("/hook/x%20y", body, "the-Secret_420"), 401},
      {"other case", Post("/hook/x%20y", body, "THE-SECRET_42"), 401},
      {"at the bound", Post("/hook/x%20y", std::string(1000, 'b')), 200},
      {"over the bound", Post("/hook/x%20y", std::string(1001, 'b')), 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler records a body before its reply is sent, so once Read has returned, the count
    // tells whether this request reached it.
    size_t before = Seen().size();
    Connection conn(server_->port());
    ASSERT_TRUE(conn.connected());
    conn.Send(c.request);
    auto r = conn.Read();
    EXPECT_EQ(r.Status, c.status);
    if (c.status == 200) {
      ASSERT_EQ(Seen().size(), before + 1);
      EXPECT_EQ(r.Body, "echo:" + Seen().back());
      EXPECT_NE(r.Head.find("Content-Type: application/json"),
                std::string::npos)
          << r.Head;
    } else {
      EXPECT_EQ(Seen().size(), before) << "the handler saw a refused request";
    }
  }
}

TEST_F(ServerTest, RefusalsComeBeforeTheBodyIsSent) {
  // Only the head goes out; the answer must not wait for the body.
  struct Case {
    const char* name;
    const char* secret;
    size_t declared;
    int status;
  };
  // The 1 GiB case expects 401, not 413, because the secret is checked before the declared length.
  const Case cases[] = {
      {"wrong secret, a small body declared", "nope", 10, 401},
      {"wrong secret, a huge body declared", "nope", size_t{1} << 30, 401},
      {"right secret, a body over the bound declared", kSecret, 5000, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(server_->port());
    conn.Send(
        "POST /hook/x%20y HTTP/1.1\r\nHost: "
        "bot\r\nX-Telegram-Bot-Api-Secret-Token: " +
        std::string(c.secret) +
        "\r\nContent-Length: " + std::to_string(c.declared) + "\r\n\r\n");
    // The wait of 2 s is shorter than the default request timeout of 5 s, so a server that waited
    // for the body would yield status 0 here and fail the case.
    EXPECT_EQ(conn.Read(std::chrono::milliseconds(2000)).Status, c.status);
  }
  EXPECT_TRUE(Seen().empty());
}

// A chunked request declares no length, so the bound can only be enforced while the body is read.
TEST_F(ServerTest, ChunkedBodiesAreBoundedToo) {
  auto chunked = [](const std::string& body) {
    char size[32];
    // Chunk sizes are written in hex: the 11-byte body below gives "b", the 1500-byte one "5dc".
    snprintf(size, sizeof size, "%zx", body.size());
    return "POST /hook/x%20y HTTP/1.1\r\nHost: "
           "bot\r\nX-Telegram-Bot-Api-Secret-Token: " +
           std::string(kSecret) + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
           size + "\r\n" + body + "\r\n0\r\n\r\n";
  };
  {
    Connection conn(server_->port());
    conn.Send(chunked("{\"small\":1}"));
    auto r = conn.Read();
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "echo:{\"small\":1}");
  }
  {
    Connection conn(server_->port());
    conn.Send(chunked(std::string(1500, 'c')));
    EXPECT_EQ(conn.Read().Status, 413);
  }
  EXPECT_EQ(Seen().size(), 1u);
}

// Each request waits for the previous answer on the same socket, so this covers keep-alive, not
// pipelining.
TEST_F(ServerTest, AConnectionCarriesManyDeliveries) {
  Connection conn(server_->port());
  for (int i = 0; i < 50; ++i) {
    std::string body = "{\"n\":" + std::to_string(i) + "}";
    conn.Send(Post("/hook/x%20y", body));
    auto r = conn.Read();
    ASSERT_EQ(r.Status, 200) << i;
    EXPECT_EQ(r.Body, "echo:" + body);
  }
  EXPECT_EQ(Seen().size(), 50u);
}

TEST_F(ServerTest, ABodyCutShortIsNotHandled) {
  {
    Connection conn(server_->port());
    // Declares 100 bytes but sends 13. The server compares the two lengths once the client has
    // closed, and refuses the body.
    conn.Send(
        "POST /hook/x%20y HTTP/1.1\r\nHost: "
        "bot\r\nX-Telegram-Bot-Api-Secret-Token: " +
        std::string(kSecret) +
        "\r\nContent-Length: 100\r\n\r\n{\"update_id\":");
  }  // closed before the rest
  // The next delivery is served and the partial one was never handled.
  Connection conn(server_->port());
  conn.Send(Post("/hook/x%20y", "{}"));
  EXPECT_EQ(conn.Read().Status, 200);
  EXPECT_EQ(Seen(), std::vector<std::string>{"{}"});
}

TEST(ServerLifecycleTest, StopEndsServeFromAnotherThreadAndBeforeIt) {
  Server::Options options;
  options.Secret = kSecret;
  auto first =
      Server::Listen(options, [](std::string_view) { return Server::Reply{}; });
  ASSERT_TRUE(first.ok()) << first.status().message();
  std::atomic<bool> returned{false};
  std::thread serving([&] {
    (*first)->Serve();
    returned = true;
  });
  // Gives Serve time to block, so that the next check can catch one that returns without Stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned);
  (*first)->Stop();
  serving.join();
  EXPECT_TRUE(returned);

  // The stopped flag stays set, so a Serve that starts after Stop finds it and does not wait.
  auto second =
      Server::Listen(options, [](std::string_view) { return Server::Reply{}; });
  ASSERT_TRUE(second.ok());
  (*second)->Stop();
  (*second)->Serve();  // returns at once
}

TEST(ServerLifecycleTest,
     ShutdownLetsTheRequestInProgressFinishAndRefusesNewOnes) {
  Server::Options options;
  options.Secret = kSecret;
  options.Path = "/h";
  std::atomic<int> entered{0};
  auto s = Server::Listen(options, [&](std::string_view body) {
    ++entered;
    // The slow request lasts 500 ms, well within the default RequestTimeout that bounds the drain.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(body == "slow" ? 500 : 0));
    return Server::Reply{200, "{\"done\":true}"};
  });
  ASSERT_TRUE(s.ok()) << s.status().message();
  Server& server = **s;
  std::thread serving([&] { server.Serve(); });
  Connection slow(server.port());
  slow.Send(Post("/h", "slow"));
  // Shutdown must not start before the slow request is being handled, or that one would get the
  // 503.
  while (entered == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread stopping([&] { server.Shutdown(); });
  // Lets Shutdown begin draining; about 400 ms of the slow request then remain for the late one to
  // arrive in.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Connection late(server.port());
  late.Send(Post("/h", "fast"));
  EXPECT_EQ(late.Read().Status, 503);
  auto r = slow.Read();
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "{\"done\":true}");
  // Serve and Shutdown both end the pool; one does the work while the other waits for it.
  stopping.join();
  serving.join();
  EXPECT_EQ(entered, 1);
}

TEST(ServerLifecycleTest, APortInUseIsAnError) {
  Server::Options options;
  options.Secret = kSecret;
  auto first =
      Server::Listen(options, [](std::string_view) { return Server::Reply{}; });
  ASSERT_TRUE(first.ok());
  // `first` stays alive and holds the port it picked, so the second bind must fail.
  options.Port = (*first)->port();
  auto second =
      Server::Listen(options, [](std::string_view) { return Server::Reply{}; });
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.status().message().find(std::to_string(options.Port)),
            std::string::npos)
      << second.status().message();
}

TEST(SecretMatchesTest, EqualOnlyWhenEveryByteAndTheLengthAgree) {
  struct Case {
    std::string_view given, secret;
    bool equal;
  };
  // In the "abc\0" case the missing byte compares as 0 and matches, so only the length check tells
  // the two apart.
  const Case cases[] = {
      {"abc", "abc", true},
      {"abd", "abc", false},
      {"xbc", "abc", false},
      {"ab", "abc", false},
      {"abcd", "abc", false},
      {"", "abc", false},
      {std::string_view("abc\0", 4), "abc", false},
      {"ABC", "abc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SecretMatches(c.given, c.secret), c.equal) << c.given;
  }
}

}  // namespace
}  // namespace quotebot::webhook
