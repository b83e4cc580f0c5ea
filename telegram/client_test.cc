// The client against the fake Bot API server, run as a separate process:
// creation, concurrent dispatch and answers, and stopping with requests in
// flight. Labelled "concurrency" so it also runs under ThreadSanitizer.
#include "telegram/client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace quotebot::telegram {
namespace {

constexpr char kToken[] = "4242:client-test_SECRET";

size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The fake server in a child process, stopped by the destructor.
class FakeServer {
 public:
  FakeServer() {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Its standard input stays open as long as this process lives, so the
    // server also ends if this test dies without running its destructors.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    // Its own process group, so that stopping it also stops any process a
    // launcher shim put between us and the interpreter.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::string script = TROVIX_SOURCE_DIR "/bot/testing/fake_bot_api.py";
    const char* argv[] = {
        "python3", script.c_str(),        "--port", "0", "--token",
        kToken,    "--exit-on-stdin-eof", nullptr};
    if (posix_spawnp(&pid_, "python3", &actions, &attr,
                     const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    fcntl(stdin_, F_SETFD, FD_CLOEXEC);
    // First line: "fake Bot API on http://127.0.0.1:PORT".
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (auto at = line.find("http://"); at != line.npos)
      base_ = line.substr(at);
  }
  ~FakeServer() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
  }
  const std::string& base() const { return base_; }

  // A control request; returns the "result" member.
  nlohmann::json Control(const std::string& path,
                         const std::string& body = "") {
    CURL* e = curl_easy_init();
    std::string url = base_ + path;
    std::string reply;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    if (!body.empty()) curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply);
    curl_easy_perform(e);
    curl_easy_cleanup(e);
    // Only checked lookups: a reply without "result" (the server starting,
    // dying or refusing) must fail the test's checks, not abort the process.
    const auto j = nlohmann::json::parse(reply, nullptr, false);
    if (!j.is_object()) return nlohmann::json();
    auto it = j.find("result");
    return it != j.end() ? *it : nlohmann::json();
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;  // write end of the server's standard input
  std::string base_;
};

class ClientTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.base().empty()) << "fake server did not start";
  }

  // The settings of a client against the fake server whose log lines are
  // kept, as "message\tat where\n" (or "message\n" without a where).
  Settings Make(std::string token = kToken) {
    Settings s;
    s.Token = std::move(token);
    s.BaseURL = server_.base();
    s.HandlerThreads = 4;
    s.Log = [this](std::string_view message, std::string_view where) {
      std::lock_guard<std::mutex> lock(mu_);
      log_ += message;
      if (!where.empty()) {
        log_ += "\tat ";
        log_ += where;
      }
      log_ += '\n';
    };
    return s;
  }

  FakeServer server_;
  std::mutex mu_;
  std::string log_;
};

TEST_F(ClientTest, CreationIdentifiesTheBotOrFailsWithTheTokenMasked) {
  auto client = Client::New(Make());
  ASSERT_TRUE(client.ok()) << client.status().message();
  EXPECT_EQ((*client)->Self().UserName, "quotebot_test_bot");
  EXPECT_TRUE((*client)->Self().IsBot);

  auto refused = Client::New(Make("4242:wrong-SECRET"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "telegram error 401: Unauthorized");
  EXPECT_TRUE(refused.status().HasCode(kTelegramErrors, 401));

  Settings unreachable = Make();
  unreachable.BaseURL = "http://127.0.0.1:1";
  auto down = Client::New(unreachable);
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.status().message().starts_with(
      "Post \"http://127.0.0.1:1/bot<token>/getMe\": "))
      << down.status().message();
  EXPECT_EQ(down.status().message().find("SECRET"), std::string::npos);
}

TEST_F(ClientTest, DispatchesConcurrentlyAnswersEveryQueryAndStops) {
  // Declared before the client: its destructor fails the answers still
  // outstanding, and their callbacks count here.
  std::atomic<int> handled{0}, failed{0};
  auto created = Client::New(Make());
  ASSERT_TRUE(created.ok()) << created.status().message();
  Client& client = **created;
  client.HandleInlineQuery([&](const InlineQuery& q) {
    InlineConfig c;
    c.SwitchPMParameter = q.Query;
    client.AnswerInlineQueryAsync(q, std::move(c),
                                  [&](trovix::errors::Status s) {
                                    if (!s.ok()) failed++;
                                    handled++;
                                  });
  });
  std::thread dispatch([&] { client.Start(); });

  constexpr int kQueries = 60;
  nlohmann::json updates = nlohmann::json::array();
  for (int i = 0; i < kQueries; ++i) {
    updates.push_back(
        {{"inline_query",
          {{"id", "q" + std::to_string(i)},
           {"query", "text " + std::to_string(i)},
           {"from", {{"id", 1}, {"is_bot", false}, {"first_name", "T"}}},
           {"offset", ""}}}});
    if (i % 10 == 0)
      updates.push_back({{"message", {{"message_id", i}, {"text", "hi"}}}});
  }
  auto ids = server_.Control("/_control/updates", updates.dump());
  ASSERT_TRUE(ids.is_array()) << ids.dump();
  ASSERT_EQ(ids.size(), updates.size());
  // Generous: under a sanitizer on a loaded machine the 60 round trips can
  // take tens of seconds. Nothing below depends on how long they took.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (handled.load() < kQueries &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A synchronous answer works alongside the handlers.
  InlineQuery extra;
  extra.ID = "extra";
  EXPECT_TRUE(client.AnswerInlineQuery(extra, InlineConfig{}).ok());

  client.Stop();
  dispatch.join();
  EXPECT_EQ(handled.load(), kQueries);
  EXPECT_EQ(failed.load(), 0);

  // Each answer: [inline_query_id, body]; anything else is a failure to
  // report, never an unchecked lookup.
  std::map<std::string, std::string> answered;
  const nlohmann::json answers = server_.Control("/_control/answers");
  ASSERT_TRUE(answers.is_array()) << answers.dump();
  for (const auto& a : answers) {
    ASSERT_TRUE(a.is_array() && a.size() == 2 && a[0].is_string() &&
                a[1].is_object())
        << a.dump();
    auto param = a[1].find("switch_pm_parameter");
    answered[a[0].get<std::string>()] =
        param != a[1].end() && param->is_string() ? param->get<std::string>()
                                                  : "";
  }
  ASSERT_EQ(answered.size(), static_cast<size_t>(kQueries + 1));
  for (int i = 0; i < kQueries; ++i) {
    auto it = answered.find("q" + std::to_string(i));
    ASSERT_NE(it, answered.end()) << i;
    EXPECT_EQ(it->second, "text " + std::to_string(i));
  }
  EXPECT_EQ(answered.count("extra"), 1u);
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(log_, "");
}

// A burst of answers needs a transfer handle each; once the burst is over the
// client frees the handles it no longer needs (after a few quiet seconds).
// Answers sent after that must go through as before, on fresh or kept handles.
TEST_F(ClientTest, AnswersGoThroughAfterTheHandlesOfABurstAreFreed) {
  auto created = Client::New(Make());
  ASSERT_TRUE(created.ok()) << created.status().message();
  Client& client = **created;
  constexpr int kBurst = 200;
  std::atomic<int> handled{0}, failed{0};
  auto burst = [&](const std::string& prefix) {
    for (int i = 0; i < kBurst; ++i) {
      InlineQuery q;
      q.ID = prefix + std::to_string(i);
      client.AnswerInlineQueryAsync(q, InlineConfig{},
                                    [&](trovix::errors::Status s) {
                                      if (!s.ok()) failed++;
                                      handled++;
                                    });
    }
  };
  auto wait_for = [&](int n) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (handled.load() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  burst("a");
  wait_for(kBurst);
  // Long enough for two release windows to pass with nothing outstanding.
  std::this_thread::sleep_for(std::chrono::seconds(11));
  burst("b");
  wait_for(2 * kBurst);
  InlineQuery last;
  last.ID = "last";
  EXPECT_TRUE(client.AnswerInlineQuery(last, InlineConfig{}).ok());
  EXPECT_EQ(handled.load(), 2 * kBurst);
  EXPECT_EQ(failed.load(), 0);
  const nlohmann::json answers = server_.Control("/_control/answers");
  ASSERT_TRUE(answers.is_array()) << answers.dump();
  std::set<std::string> ids;
  for (const auto& a : answers) {
    ASSERT_TRUE(a.is_array() && !a.empty() && a[0].is_string()) << a.dump();
    ids.insert(a[0].get<std::string>());
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(2 * kBurst + 1));
  EXPECT_EQ(ids.count("a0") + ids.count("b199") + ids.count("last"), 3u);
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(log_, "");
}

// A handler's fault is logged with where the client caught it, and the
// client goes on with the next query.
TEST_F(ClientTest, HandlerFaultsGoToTheLogSink) {
  auto created = Client::New(Make());
  ASSERT_TRUE(created.ok()) << created.status().message();
  Client& client = **created;
  std::atomic<int> handled{0};
  client.HandleInlineQuery([&](const InlineQuery& q) {
    handled++;
    if (q.Query == "text") throw std::runtime_error("boom");
    if (q.Query == "other") throw 7;
  });
  std::thread dispatch([&] { client.Start(); });
  nlohmann::json updates = nlohmann::json::array();
  for (const char* text : {"text", "other", "fine"}) {
    updates.push_back(
        {{"inline_query",
          {{"id", text},
           {"query", text},
           {"from", {{"id", 1}, {"is_bot", false}, {"first_name", "T"}}},
           {"offset", ""}}}});
  }
  auto ids = server_.Control("/_control/updates", updates.dump());
  ASSERT_TRUE(ids.is_array()) << ids.dump();
  // A fault's line is written after its handler returned: wait for both.
  auto lines = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    return std::count(log_.begin(), log_.end(), '\n');
  };
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while ((handled.load() < 3 || lines() < 2) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  client.Stop();
  dispatch.join();
  EXPECT_EQ(handled.load(), 3);
  std::lock_guard<std::mutex> lock(mu_);
  const std::string where =
      "\tat quotebot::telegram::Client::State::RunHandler (telegram/client.cc:";
  for (const char* line :
       {"inline query handler failed: boom",
        "inline query handler failed with a fault that carries no text"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(log_.find(std::string(line) + where), std::string::npos) << log_;
  }
  // Two lines, nothing else.
  EXPECT_EQ(std::count(log_.begin(), log_.end(), '\n'), 2) << log_;
}

// A shutdown in the middle of a batch: what was handed to the dispatch loop
// is answered, the rest stays unconfirmed, and the next client (a restart)
// is given exactly that rest. Nothing is lost and nothing answered twice.
TEST_F(ClientTest, ShutdownMidBatchHandsTheRestToTheNextStart) {
  constexpr int kQueries = 10;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> first_run, second_run;
  auto serve = [&](Client& client, std::vector<std::string>* handled,
                   bool gate) {
    client.HandleInlineQuery([&, handled, gate](const InlineQuery& q) {
      {
        std::unique_lock<std::mutex> lock(mu);
        handled->push_back(q.ID);
        cv.notify_all();
        if (gate) cv.wait(lock, [&] { return open; });
      }
      client.AnswerInlineQueryAsync(q, InlineConfig{},
                                    [](trovix::errors::Status) {});
    });
  };
  Settings settings = Make();
  settings.HandlerThreads = 1;
  settings.QueueCapacity = 2;
  {
    auto created = Client::New(settings);
    ASSERT_TRUE(created.ok()) << created.status().message();
    Client& client = **created;
    serve(client, &first_run, true);
    std::thread dispatch([&] { client.Start(); });
    nlohmann::json updates = nlohmann::json::array();
    for (int i = 0; i < kQueries; ++i) {
      updates.push_back({{"inline_query",
                          {{"id", "q" + std::to_string(i)}, {"query", "x"}}}});
    }
    ASSERT_TRUE(
        server_.Control("/_control/updates", updates.dump()).is_array());
    {
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30),
                              [&] { return !first_run.empty(); }));
    }
    // The handler holds one, the dispatch loop one, the queue two; the
    // poller waits to push the fifth.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ShutdownOutcome outcome;
    std::thread stopping(
        [&] { outcome = client.Shutdown(std::chrono::seconds(20)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
      std::lock_guard<std::mutex> lock(mu);
      open = true;
      cv.notify_all();
    }
    stopping.join();
    dispatch.join();
    EXPECT_EQ(outcome.Unfinished, 0);
    EXPECT_TRUE(outcome.Confirmed.ok()) << outcome.Confirmed.message();
  }
  // Four when the stages had filled up as above (fewer on a slow machine):
  // in any case a prefix of the batch, the rest refused.
  ASSERT_GE(first_run.size(), 1u);
  ASSERT_LE(first_run.size(), 4u);
  for (size_t i = 0; i < first_run.size(); ++i)
    EXPECT_EQ(first_run[i], "q" + std::to_string(i));

  auto created = Client::New(Make());
  ASSERT_TRUE(created.ok());
  Client& client = **created;
  serve(client, &second_run, false);
  std::thread dispatch([&] { client.Start(); });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] {
      return first_run.size() + second_run.size() >= kQueries;
    });
  }
  std::this_thread::sleep_for(
      std::chrono::milliseconds(300));  // nothing more comes
  client.Stop();
  dispatch.join();
  std::multiset<std::string> all(first_run.begin(), first_run.end());
  all.insert(second_run.begin(), second_run.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kQueries));
  for (int i = 0; i < kQueries; ++i)
    EXPECT_EQ(all.count("q" + std::to_string(i)), 1u) << i;
}

TEST_F(ClientTest, DestroyingWhilePollingEndsPromptly) {
  Settings settings = Make();
  // A poll far longer than the bound checked below: ending within it shows
  // that Stop cancelled the open poll rather than waiting for it.
  settings.PollTimeout = std::chrono::seconds(120);
  auto created = Client::New(settings);
  ASSERT_TRUE(created.ok());
  std::thread dispatch([&] { (*created)->Start(); });
  std::this_thread::sleep_for(
      std::chrono::milliseconds(200));  // a long poll is open
  auto begin = std::chrono::steady_clock::now();
  (*created)->Stop();
  dispatch.join();
  created->reset();
  // Not a speed check: without cancelling the open poll this would wait for
  // the poll timeout (120 s) and beyond; 60 s leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
}

}  // namespace
}  // namespace quotebot::telegram
