// The page server against a small fake of the script API's dispatch table: files, refusals
// and concurrent calls.
#include "app/gui_server.h"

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

#include "base/event.h"

namespace corvane {
namespace {

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// One raw HTTP exchange, so that request lines and headers reach the server exactly as written.
std::string raw_request(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  ::send(fd, request.data(), request.size(), 0);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

int status_of(const std::string& reply) {
  return reply.size() > 12 ? std::atoi(reply.substr(9, 3).c_str()) : 0;
}

class PageServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Every test's files, and the log, go to one fresh folder of this run.
    system_temp_ = fs::temp_directory_path();
    base_ = system_temp_ / ("corvane_gui_test_" + new_api_secret().substr(0, 8));
    fs::create_directories(base_);
    ::setenv("TMPDIR", base_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(base_, ec);
    ::setenv("TMPDIR", system_temp_.c_str(), 1);
  }
  static inline fs::path system_temp_, base_;
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("t" + new_api_secret().substr(0, 8));
    fs::create_directories(root_);
    ui_ = root_ / "ui";
    write_file(ui_ / "index.html", "<!doctype html><title>Corvane</title>");
    write_file(ui_ / "app.js", "console.log(1)");
    write_file(ui_ / "style.css", "body{}");
    write_file(ui_ / "report.png", std::string("\x89PNG first", 10));
    write_file(root_ / "secret.txt", "outside");
    fs::create_symlink(root_ / "secret.txt", ui_ / "link.txt");

    ApiTable table;
    table["echo"] = [](const Record& args) { return Record{{"args", args}}; };
    table["nothing"] = [](const Record&) { return Record(nullptr); };
    table["fail"] = [](const Record&) -> Record { throw std::runtime_error("图片读不了"); };
    table["slow"] = [this](const Record&) {
      slow_entered_.set();
      release_.wait(10);
      return Record{{"ok", true}};
    };
    server_ = std::make_unique<PageServer>(ui_, std::move(table), "s3cret");
    server_->start();
    port_ = server_->port();
  }
  void TearDown() override {
    release_.set();
    server_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  httplib::Result call(const std::string& op, const std::string& body,
                       httplib::Headers headers = {{API_KEY_HEADER, "s3cret"}}) {
    httplib::Client client("127.0.0.1", port_);
    return client.Post(("/api/" + op).c_str(), headers, body, "application/json");
  }

  std::string raw_api(const std::string& host, const std::string& extra) {
    const std::string body = "[]";
    return raw_request(port_, "POST /api/echo HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
                                  "Content-Type: application/json\r\nContent-Length: 2\r\n"
                                  "Connection: close\r\n\r\n" + body);
  }

  fs::path root_, ui_;
  std::unique_ptr<PageServer> server_;
  int port_ = 0;
  Event slow_entered_, release_;
};

TEST_F(PageServerTest, ServesPageFilesWithTheirTypesAndNeverCaches) {
  httplib::Client client("127.0.0.1", port_);
  struct Case { const char* path; const char* type; std::string body; };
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
  for (const char* target : {"/missing.html", "/../secret.txt", "/%2e%2e/secret.txt", "/x/../../secret.txt",
                             "/..%2fsecret.txt", "/%5c..%5csecret.txt", "//secret.txt", "/link.txt",
                             "/./index.html", "/index.html%00.png", "/C:%5cWindows%5cwin.ini",
                             "/api/echo"}) {
    const auto reply = raw_request(port_, std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                              std::to_string(port_) + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(reply), 404) << target << "\n" << reply;
    EXPECT_EQ(reply.find("outside"), std::string::npos) << target;
  }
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

  r = call("echo", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"args":[]})");

  r = call("nothing", "[]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "null");

  r = call("fail", "[]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"({"error":"图片读不了"})");

  struct Case { const char* op; const char* body; int status; };
  for (const auto& c : {Case{"echo", "{\"a\": 1}", 400}, Case{"echo", "[1,", 400}, Case{"echo", "7", 400},
                        Case{"nosuch", "[]", 404}}) {
    r = call(c.op, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.op << " " << c.body;
    EXPECT_TRUE(Record::parse(r->body).contains("error"));
  }
}

TEST_F(PageServerTest, ApiRefusesCallsWithoutTheSecretOrFromAnotherOrigin) {
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  const std::string key = std::string(API_KEY_HEADER) + ": s3cret\r\n";
  struct Case { std::string host, extra; int status; };
  for (const auto& c : {Case{host, key, 200},
                        Case{host, key + "Origin: http://" + host + "\r\n", 200},
                        Case{host, "", 403},
                        Case{host, std::string(API_KEY_HEADER) + ": s3creT\r\n", 403},
                        Case{host, std::string(API_KEY_HEADER) + ": s3cret0\r\n", 403},
                        Case{"evil.example:" + std::to_string(port_), key, 403},
                        Case{"localhost:" + std::to_string(port_), key, 403},
                        Case{"127.0.0.1:1", key, 403},
                        Case{host, key + "Origin: http://evil.example\r\n", 403},
                        Case{host, key + "Origin: null\r\n", 403},
                        Case{host, key + "Origin: http://127.0.0.1:1\r\n", 403}}) {
    const auto reply = raw_api(c.host, c.extra);
    EXPECT_EQ(status_of(reply), c.status) << c.host << " / " << c.extra;
  }
  // Files stay open to any caller.
  const auto file = raw_request(port_, "GET /index.html HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(file), 200);
}

TEST_F(PageServerTest, ALongCallHoldsOnlyItself) {
  auto slow = std::async(std::launch::async, [&] { return call("slow", "[]"); });
  ASSERT_TRUE(slow_entered_.wait(10));
  for (int i = 0; i < 20; ++i) {  // more than any fixed worker pool would hold
    auto r = call("echo", "[1]");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  std::vector<std::future<httplib::Result>> more;
  for (int i = 0; i < 10; ++i) more.push_back(std::async(std::launch::async, [&] { return call("echo", "[2]"); }));
  for (auto& f : more) {
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release_.set();
  auto r = slow.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"ok":true})");
}

TEST(PageServerPorts, TwoServersGetTwoPortsAndAddressesCarryThem) {
  const auto ui = fs::temp_directory_path();
  PageServer a(ui, {}, new_api_secret()), b(ui, {}, new_api_secret());
  a.start();
  b.start();
  EXPECT_NE(a.port(), b.port());
  EXPECT_GT(a.port(), 0);
  EXPECT_EQ(a.page_address().rfind("http://127.0.0.1:" + std::to_string(a.port()) + "/index.html#k=", 0), 0u);
  EXPECT_NE(a.page_address(), b.page_address());
}

}  // namespace
}  // namespace corvane
