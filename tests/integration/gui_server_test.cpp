// The page server against a small fake of the script API's dispatch table: files, refusals
// and concurrent calls.
#include "app/window/gui_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>

#include "base/clock.h"
#include "base/event.h"

namespace corvane {
namespace {

// Creates missing parent folders and replaces any earlier content. Binary mode keeps the image
// bytes as given, and the temporary stream closes at the end of the statement, so the content is
// written out before the next request.
void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// One raw HTTP exchange, so that request lines and headers reach the server exactly as written.
// With `half_close` the request's sending side is closed after it, so that a server still
// waiting for a body sees its end at once instead of waiting for its time-out.
std::string raw_request(int port, const std::string& request, bool half_close = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect gives an empty reply, which status_of turns into 0, so the caller's status
  // check fails instead of the helper throwing.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Closes the sending direction only; the reply can still be read below.
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  // Reads until the server closes the connection or an error occurs. Requests therefore carry
  // "Connection: close" or use half_close; on a kept-alive connection this loop would wait for the
  // server to give up.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

// Takes the three digits after the nine characters of "HTTP/1.1 ": "HTTP/1.1 403 Forbidden" gives
// 403. A reply too short to hold them gives 0, which no test expects.
int status_of(const std::string& reply) {
  return reply.size() > 12 ? std::atoi(reply.substr(9, 3).c_str()) : 0;
}

// Gives each test its own folder and a running server whose key has already been traded, so
// session_ is ready for calls and the key "s3cret" is used up. The static folders are shared by
// the suite, the rest is built anew for each test.
class PageServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Every test's files, and the log, go to one fresh folder of this run.
    system_temp_ = fs::temp_directory_path();
    // Part of a fresh secret makes the name differ between runs, so parallel or repeated runs do
    // not share a folder.
    base_ = system_temp_ / ("corvane_gui_test_" + new_api_secret().substr(0, 8));
    fs::create_directories(base_);
    ::setenv("TMPDIR", base_.c_str(), 1);
  }
  // Puts TMPDIR back after removing the folder it pointed to; a later suite that asks for the
  // temporary folder would otherwise be sent to one that no longer exists.
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(base_, ec);
    ::setenv("TMPDIR", system_temp_.c_str(), 1);
  }
  static inline fs::path system_temp_, base_;
  void SetUp() override {
    // TMPDIR was moved in SetUpTestSuite, so this lies under base_ and goes away with it even if
    // the test's own clean-up fails.
    root_ = fs::temp_directory_path() / ("t" + new_api_secret().substr(0, 8));
    fs::create_directories(root_);
    ui_ = root_ / "ui";
    write_file(ui_ / "index.html", "<!doctype html><title>Corvane</title>");
    write_file(ui_ / "app.js", "console.log(1)");
    write_file(ui_ / "style.css", "body{}");
    write_file(ui_ / "report.png", std::string("\x89PNG first", 10));
    // Lies beside the page folder, one ".." away from it. Its text "outside" is what the path test
    // looks for in replies.
    write_file(root_ / "secret.txt", "outside");
    // A link whose name is inside the page folder while its target is not, so checking the
    // requested name alone would let it through.
    fs::create_symlink(root_ / "secret.txt", ui_ / "link.txt");

    ApiTable table;
    // Wraps the arguments so that a reply shows exactly how the server parsed the body.
    table["echo"] = [](const Record& args) { return Record{{"args", args}}; };
    table["nothing"] = [](const Record&) { return Record(nullptr); };
    table["fail"] = [](const Record&) -> Record { throw std::runtime_error("图片读不了"); };
    // Reports that it has started, then blocks until the test sets release_. The bounded wait
    // keeps a failed test from hanging for good.
    table["slow"] = [this](const Record&) {
      slow_entered_.set();
      release_.wait(10);
      return Record{{"ok", true}};
    };
    server_ = std::make_unique<PageServer>(ui_, std::move(table), "s3cret");
    server_->start();
    // Read after start(), as everywhere in these tests; host_ is then the exact Host value the
    // server accepts.
    port_ = server_->port();
    host_ = "127.0.0.1:" + std::to_string(port_);
    session_ = open_session();
  }

  // Trades the address's key for the session cookie, as the page does; answers the cookie
  // ("name=value") or the reply's status when refused.
  std::string open_session(const std::string& key = "s3cret") {
    httplib::Client client("127.0.0.1", port_);
    auto r = client.Post(SESSION_PATH, {{API_KEY_HEADER, key}}, "", "text/plain");
    // Answers text in every case: a refusal comes back as "403", so a test can compare it
    // directly.
    if (!r || r->status != 200) return r ? std::to_string(r->status) : "no answer";
    const auto cookie = r->get_header_value("Set-Cookie");
    // Drops the attributes, which a browser would not send back: "name=value; HttpOnly" becomes
    // "name=value". Without a semicolon the whole text is kept.
    return cookie.substr(0, cookie.find(';'));
  }
  void TearDown() override {
    // The order matters: release a slow call still blocked by a failed test, then end the server,
    // then delete the folder it serves from.
    release_.set();
    server_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Makes a client per call, so calls running on several threads do not share a connection.
  httplib::Result call(const std::string& op, const std::string& body) {
    httplib::Client client("127.0.0.1", port_);
    return client.Post(("/api/" + op).c_str(), {{"Cookie", session_}}, body, "application/json");
  }

  // `extra` must be empty or whole header lines ending in "\r\n", since it is pasted between other
  // headers. The fixed Content-Length of 2 matches the body "[]".
  std::string raw_api(const std::string& host, const std::string& extra) {
    const std::string body = "[]";
    return raw_request(port_, "POST /api/echo HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
                                  "Content-Type: application/json\r\nContent-Length: 2\r\n"
                                  "Connection: close\r\n\r\n" + body);
  }

  fs::path root_, ui_;
  std::unique_ptr<PageServer> server_;
  int port_ = 0;
  std::string host_, session_;
  // Used by the slow handler on a server thread. They are destroyed before server_, being declared
  // after it, so TearDown has to reset the server first.
  Event slow_entered_, release_;
};

TEST_F(PageServerTest, ServesPageFilesWithTheirTypesAndNeverCaches) {
  httplib::Client client("127.0.0.1", port_);
  struct Case { const char* path; const char* type; std::string body; };
  // "/" must answer the same page as "/index.html", and the query after "?" must not become part
  // of the file name.
  for (const auto& c : {Case{"/index.html", "text/html; charset=utf-8", "<!doctype html><title>Corvane</title>"},
                        Case{"/", "text/html; charset=utf-8", "<!doctype html><title>Corvane</title>"},
                        Case{"/app.js", "text/javascript; charset=utf-8", "console.log(1)"},
                        Case{"/style.css", "text/css; charset=utf-8", "body{}"},
                        Case{"/report.png?v=1765870000", "image/png", std::string("\x89PNG first", 10)}}) {
    auto r = client.Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), c.type) << c.path;
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store") << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
  }
  // HEAD must give the headers of the matching GET with no content.
  auto head = client.Head("/report.png?v=5");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Type"), "image/png");
  EXPECT_TRUE(head->body.empty());

  // A report image replaced on disk is served in its new state at the next request.
  write_file(ui_ / "report.png", std::string("\x89PNG second", 11));
  auto again = client.Get("/report.png?v=1765870001");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, std::string("\x89PNG second", 11));
}

TEST_F(PageServerTest, NothingOutsideThePageFolderIsServed) {
  // Sent raw because a client library might tidy or re-encode such paths. "/%2e%2e/secret.txt",
  // for example, decodes to "/../secret.txt", which from ui_ would reach the neighbouring file.
  // "/./index.html" is refused although the page exists, and "/api/echo" because operations answer
  // to POST, not GET.
  for (const char* target : {"/missing.html", "/../secret.txt", "/%2e%2e/secret.txt", "/x/../../secret.txt",
                             "/..%2fsecret.txt", "/%5c..%5csecret.txt", "//secret.txt", "/link.txt",
                             "/./index.html", "/index.html%00.png", "/C:%5cWindows%5cwin.ini",
                             "/api/echo"}) {
    const auto reply = raw_request(port_, std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                              std::to_string(port_) + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(reply), 404) << target << "\n" << reply;
    EXPECT_EQ(reply.find("outside"), std::string::npos) << target;
  }
  // A page file that has gone is an ordinary 404, even for the start page.
  fs::remove(ui_ / "index.html");
  httplib::Client client("127.0.0.1", port_);
  auto r = client.Get("/index.html");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST_F(PageServerTest, ApiAnswersRecordsAndFailuresAsJson) {
  auto r = call("echo", R"([3, true, "perfetto", null, "中文"])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r->body, R"({"args":[3,true,"perfetto",null,"中文"]})");

  // An empty body counts as a call without arguments, not as malformed JSON.
  r = call("echo", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"args":[]})");

  // A null result is still a success with a JSON body, the four characters "null".
  r = call("nothing", "[]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "null");

  // The exception's message reaches the page as the error text, with its non-ASCII characters
  // unescaped.
  r = call("fail", "[]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"({"error":"图片读不了"})");

  // Arguments nested deeper than 64 levels are malformed, however deep they go.
  const auto arrays = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // The pair 64 and 65 fixes the exact boundary; 100000 levels checks that a very deep body gets
  // the same plain 400.
  const std::string deepest = arrays(64), too_deep = arrays(65), far_too_deep = arrays(100000);
  r = call("echo", deepest);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  struct Case { const char* op; std::string body; int status; };
  // Valid JSON is not enough: an object or a bare number is refused too, because arguments must be
  // an array. An unknown operation is 404 even with good arguments.
  for (const auto& c : {Case{"echo", "{\"a\": 1}", 400}, Case{"echo", "[1,", 400}, Case{"echo", "7", 400},
                        Case{"echo", too_deep, 400}, Case{"echo", far_too_deep, 400}, Case{"nosuch", "[]", 404}}) {
    r = call(c.op, c.body);
    ASSERT_TRUE(r);
    // The deepest body is 200000 characters long, so the failure message shows just its start.
    EXPECT_EQ(r->status, c.status) << c.op << " " << c.body.substr(0, 80);
    EXPECT_TRUE(Record::parse(r->body).contains("error"));
  }
}

TEST_F(PageServerTest, ApiRefusesCallsWithoutTheSessionOrFromAnotherOrigin) {
  const std::string session = "Cookie: " + session_ + "\r\n";
  struct Case { std::string host, extra; int status; };
  for (const auto& c : {Case{host_, session, 200},
                        Case{host_, session + "Origin: http://" + host_ + "\r\n", 200},
                        Case{host_, "Cookie: other=1; " + session_ + "; more=2\r\n", 200},
                        Case{host_, "", 403},
                        // The address's key opens only the trade, never a call.
                        Case{host_, std::string(API_KEY_HEADER) + ": s3cret\r\n", 403},
                        Case{host_, "Cookie: " + session_.substr(0, session_.size() - 1) + "\r\n", 403},
                        Case{host_, "Cookie: " + session_ + "0\r\n", 403},
                        Case{host_, "Cookie: corvane_1=" + session_.substr(session_.find('=') + 1) + "\r\n", 403},
                        Case{"evil.example:" + std::to_string(port_), session, 403},
                        Case{"localhost:" + std::to_string(port_), session, 403},
                        Case{"127.0.0.1:1", session, 403},
                        Case{host_, session + "Origin: http://evil.example\r\n", 403},
                        Case{host_, session + "Origin: null\r\n", 403},
                        Case{host_, session + "Origin: http://127.0.0.1:1\r\n", 403}}) {
    const auto reply = raw_api(c.host, c.extra);
    EXPECT_EQ(status_of(reply), c.status) << c.host << " / " << c.extra;
  }
}

TEST_F(PageServerTest, TheAddressKeyIsTradedOnceForAnHttpOnlyStrictSessionCookie) {
  // SetUp made the trade: the key is spent.
  EXPECT_EQ(open_session(), "403");
  // A fresh server: a wrong key, then the right one, then the right one again.
  PageServer fresh(ui_, {{"echo", [](const Record& args) { return args; }}}, "k3y");
  fresh.start();
  httplib::Client client("127.0.0.1", fresh.port());
  // Differs from the key in letter case alone. The trade that follows succeeds, which shows that a
  // wrong attempt does not use the key up.
  auto wrong = client.Post(SESSION_PATH, {{API_KEY_HEADER, "k3Y"}}, "", "text/plain");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  auto traded = client.Post(SESSION_PATH, {{API_KEY_HEADER, "k3y"}}, "", "text/plain");
  ASSERT_TRUE(traded);
  EXPECT_EQ(traded->status, 200);
  const auto cookie = traded->get_header_value("Set-Cookie");
  EXPECT_EQ(cookie.rfind("corvane_" + std::to_string(fresh.port()) + "=", 0), 0u) << cookie;
  for (const char* attribute : {"; HttpOnly", "; SameSite=Strict", "; Path=/api/"})
    EXPECT_NE(cookie.find(attribute), std::string::npos) << cookie;
  auto again = client.Post(SESSION_PATH, {{API_KEY_HEADER, "k3y"}}, "", "text/plain");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
  // The refused second trade must leave the existing session working. This server's echo returns
  // the arguments unwrapped, hence "[1]".
  auto called = client.Post("/api/echo", {{"Cookie", cookie.substr(0, cookie.find(';'))}}, "[1]", "application/json");
  ASSERT_TRUE(called);
  EXPECT_EQ(called->status, 200);
  EXPECT_EQ(called->body, "[1]");
}

// Requests sent as their line and headers only: a server that waited for the body would see
// it end at once and answer 400; one that decides on the headers answers its refusal.
TEST_F(PageServerTest, RefusesOnTheHeadersBeforeReadingAnyBody) {
  const std::string session = "Cookie: " + session_ + "\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct Case { std::string what, head; int status; };
  // Left without the closing blank line, so that each case can add headers; the request loop
  // appends it.
  const std::string api = "POST /api/echo HTTP/1.1\r\nHost: " + host_ + "\r\n";
  for (const auto& c : {
           Case{"chunked without a session", api + chunked, 403},
           Case{"long body without a session", api + "Content-Length: 100000\r\n", 403},
           Case{"chunked from another origin", api + session + chunked + "Origin: http://evil.example\r\n", 403},
           Case{"chunked to another host", "POST /api/echo HTTP/1.1\r\nHost: evil.example\r\n" + session + chunked, 403},
           Case{"waiting for 100 Continue", api + "Content-Length: 10\r\nExpect: 100-continue\r\n", 403},
           Case{"a declared body over the limit", api + session + "Content-Length: " + std::to_string(MAX_BODY + 1) + "\r\n", 413},
           Case{"a trade with a body", "POST /session HTTP/1.1\r\nHost: " + host_ + "\r\n" + chunked, 403},
           Case{"a post elsewhere", "POST /upload HTTP/1.1\r\nHost: " + host_ + "\r\n" + session + chunked, 404},
           Case{"another method", "PUT /api/echo HTTP/1.1\r\nHost: " + host_ + "\r\n" + session + chunked, 404},
       }) {
    const auto reply = raw_request(port_, c.head + "\r\n", /*half_close=*/true);
    EXPECT_EQ(status_of(reply), c.status) << c.what << "\n" << reply;
    // An interim "100 Continue" would invite the client to send the body, so it must not come
    // before the refusal.
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << c.what;
  }
}

// Bodies are limited after decoding, whatever their transfer and content encoding.
TEST_F(PageServerTest, NoCallBodyOverTheLimitIsRead) {
  // Two brackets and MAX_BODY - 2 spaces make exactly MAX_BODY bytes; the next string has one
  // more. Spaces are legal inside a JSON array, so the one that fits parses as an empty list and
  // gets 200.
  const std::string fits = "[" + std::string(MAX_BODY - 2, ' ') + "]";
  const std::string over = "[" + std::string(MAX_BODY - 1, ' ') + "]";
  struct Case { const char* what; const std::string& body; bool chunked, gzip; int status; };
  for (const auto& c : {Case{"at the limit, chunked", fits, true, false, 200},
                        Case{"over the limit, chunked", over, true, false, 413},
                        Case{"over the limit once unzipped", over, false, true, 413},
                        Case{"at the limit, with a length", fits, false, false, 200}}) {
    httplib::Client client("127.0.0.1", port_);
    // A run of spaces shrinks to very little when zipped, so the size on the wire stays under the
    // limit and the refusal has to come from the unpacked size.
    client.set_compress(c.gzip);
    // Hands the body over in pieces of at most 64 KiB and calls done() after the last. No total
    // length is given, which makes the client use chunked transfer.
    const auto chunks = [&](size_t offset, httplib::DataSink& sink) {
      const size_t n = std::min<size_t>(64u << 10, c.body.size() - offset);
      sink.write(c.body.data() + offset, n);
      if (offset + n == c.body.size()) sink.done();
      return true;
    };
    auto r = c.chunked ? client.Post("/api/echo", {{"Cookie", session_}}, chunks, "application/json")
                       : client.Post("/api/echo", {{"Cookie", session_}}, c.body, "application/json");
    ASSERT_TRUE(r) << c.what << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status) << c.what;
  }
}

TEST_F(PageServerTest, FilesNeedTheExactHost) {
  struct Case { std::string host; int status; };
  for (const auto& c : {Case{host_, 200}, Case{"evil.example", 403}, Case{"evil.example:" + std::to_string(port_), 403},
                        Case{"localhost:" + std::to_string(port_), 403}, Case{"127.0.0.1", 403},
                        Case{"127.0.0.1:" + std::to_string(port_) + ".evil.example", 403}, Case{"", 403}}) {
    for (const char* method : {"GET", "HEAD"}) {
      const auto reply = raw_request(port_, std::string(method) + " /report.png?v=1 HTTP/1.1\r\nHost: " + c.host +
                                                "\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(status_of(reply), c.status) << method << " with Host " << c.host;
      // The image's content may appear in one case only, an accepted GET; an accepted HEAD has
      // status 200 but no content.
      EXPECT_EQ(reply.find("PNG first") != std::string::npos, c.status == 200 && method[0] == 'G') << c.host;
    }
  }
}

TEST_F(PageServerTest, RefusalsAreLoggedAtMostOnceASecondWithACount) {
  const auto log_file = fs::temp_directory_path() / "corvane.log";
  // The log is shared by the whole suite, so lines from earlier tests must go before counting.
  fs::remove(log_file);
  const double start = mono_seconds();
  for (int i = 0; i < 60; ++i) EXPECT_EQ(status_of(raw_api(host_, "")), 403);
  const double seconds = mono_seconds() - start;
  std::ifstream in(log_file);
  int lines = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("page request refused (session); ") != std::string::npos) ++lines;
  EXPECT_GE(lines, 1);
  // One line at once plus one for each full second: 60 refusals in 0.4 s allow 1 line, in 2.3 s
  // they allow 3.
  EXPECT_LE(lines, 1 + static_cast<int>(seconds)) << "in " << seconds << " s";
}

TEST_F(PageServerTest, ALongCallHoldsOnlyItself) {
  auto slow = std::async(std::launch::async, [&] { return call("slow", "[]"); });
  // Waits until the handler is really running; otherwise the calls below could finish before the
  // slow one had started and prove nothing.
  ASSERT_TRUE(slow_entered_.wait(10));
  for (int i = 0; i < 20; ++i) {  // more than any fixed worker pool would hold
    auto r = call("echo", "[1]");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // The loop above makes its calls one after another; these ten overlap each other as well as the
  // slow call.
  std::vector<std::future<httplib::Result>> more;
  for (int i = 0; i < 10; ++i) more.push_back(std::async(std::launch::async, [&] { return call("echo", "[2]"); }));
  for (auto& f : more) {
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // A zero wait just polls: the slow call must still be pending after all the others have been
  // answered.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release_.set();
  auto r = slow.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"ok":true})");
}

// A program that cannot write its page folder keeps its report image in a folder of the
// user's: that copy is served, the page folder's own files still are.
TEST_F(PageServerTest, WrittenFilesAreServedAheadOfThePageFolder) {
  const fs::path written = root_ / "user-ui";
  write_file(written / "report.png", std::string("\x89PNG user", 9));
  PageServer server(ui_, {}, "s3cret", written);
  server.start();
  httplib::Client client("127.0.0.1", server.port());
  // Both folders hold a report.png, so the content tells which copy was served; index.html exists
  // in the page folder alone and shows the fallback.
  auto shot = client.Get("/report.png?v=2");
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->body, std::string("\x89PNG user", 9));
  auto page = client.Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // From the user's folder this path leads to an existing page file, yet it must be refused:
  // falling back goes by name, not by climbing out of a folder.
  auto outside = client.Get("/../ui/index.html");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 404);
  server.stop();
}

TEST(PageServerPorts, TwoServersGetTwoPortsAndAddressesCarryThem) {
  const auto ui = fs::temp_directory_path();
  PageServer a(ui, {}, new_api_secret()), b(ui, {}, new_api_secret());
  a.start();
  b.start();
  // Both servers are running at this point, so the ports are compared while both are in use.
  EXPECT_NE(a.port(), b.port());
  EXPECT_GT(a.port(), 0);
  // The key stands after "#", a part of the address that browsers do not send in requests; the
  // page has to trade it itself.
  EXPECT_EQ(a.page_address().rfind("http://127.0.0.1:" + std::to_string(a.port()) + "/index.html#k=", 0), 0u);
  EXPECT_NE(a.page_address(), b.page_address());
}

}  // namespace
}  // namespace corvane
