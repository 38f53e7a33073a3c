#include "app/window/gui_server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "app/window/bounded_stream.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"

namespace corvane {
namespace {

// Every connection gets a thread of its own, so a call that takes minutes (a report, the
// one-click Wi-Fi switch) never keeps the page's polling waiting for a free worker.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      ++active_;
    }
    try {
      std::thread([this, fn = std::move(fn)] {
        fn();
        finished();
      }).detach();
    } catch (const std::system_error&) {
      fn();  // no thread to be had: answer on the accepting thread rather than drop it
      finished();
    }
  }
  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return active_ == 0; });
  }

 private:
  void finished() {
    std::lock_guard lock(mutex_);
    if (--active_ == 0) idle_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable idle_;
  int active_ = 0;
};

std::string json_text(const Record& value) {
  return value.dump(-1, ' ', false, Record::error_handler_t::replace);
}

void answer_json(httplib::Response& res, int status, const Record& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(json_text(body), "application/json; charset=utf-8");
}

void answer_not_found(httplib::Response& res) {
  res.status = 404;
  res.set_header("Cache-Control", "no-store");
  res.set_content("404 Not Found", "text/plain; charset=utf-8");
}

// The file of the page folder that a request path names, or nothing. The path arrives
// decoded and without its query. Names that could step outside the folder are refused
// before the file system is asked, and the resolved file must still lie inside the
// folder (a link inside it that points elsewhere is not followed out).
std::optional<fs::path> page_file(const fs::path& ui_dir, std::string path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (path == "/") path = "/index.html";
  const std::string_view rel = std::string_view(path).substr(1);
  if (rel.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return std::nullopt;
  for (const auto part : split(rel, '/'))
    if (part.empty() || part == "." || part == "..") return std::nullopt;
  std::error_code ec;
  const auto root = fs::canonical(ui_dir, ec);
  if (ec) return std::nullopt;
  const auto file = fs::canonical(root / fs::path(std::string(rel)), ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  const auto mismatch = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (mismatch.first != root.end()) return std::nullopt;
  return file;
}

bool read_whole(const fs::path& file, std::string& content) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return false;
  content = std::move(buf).str();
  return true;
}

bool same_secret(std::string_view given, std::string_view secret) {
  if (given.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < secret.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return diff == 0;
}

// The value of one cookie in a request's Cookie header, or nothing.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  for (auto pair : split(header, ';')) {
    pair = trim(pair);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
  }
  return std::nullopt;
}

// What one connection may send before the server has looked at its headers: far more than a
// request line and headers need, far less than the memory it would take to matter.
constexpr size_t HEADER_BUDGET = 64u << 10;
constexpr int IO_TIMEOUT_MS = 5000;
// Connections answered at once; beyond them a connection is closed unanswered, so that
// thousands of idle callers cannot pile up threads and header buffers.
constexpr int MAX_CONNECTIONS = 128;

// Ends the answer, then reads and drops what the caller still sends for a moment before
// closing: a socket closed with unread data resets the connection, and the caller could lose
// the answer (a refusal, most often) that it has not read yet.
void close_socket(socket_t sock) {
#ifdef _WIN32
  ::shutdown(sock, SD_SEND);
#else
  ::shutdown(sock, SHUT_WR);
#endif
  BoundedSocketStream rest(sock, 256u << 10, 100);
  char sink[4096];
  const double until = mono_seconds() + 0.5;
  while (mono_seconds() < until && rest.read(sink, sizeof sink) > 0) {
  }
#ifdef _WIN32
  ::closesocket(sock);
#else
  ::close(sock);
#endif
}

// The connection answered on this thread (each connection is answered on one thread).
thread_local BoundedSocketStream* answering = nullptr;

// One request per connection, read through a bounded stream. After its answer the connection
// is closed, so that the unread rest of a refused request is never taken for another request.
class BoundedServer : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override {
    struct Count {
      std::atomic<int>& open;
      int before = open++;
      ~Count() { --open; }
    } count{open_};
    bool ok = false;
    if (count.before < MAX_CONNECTIONS) {
      BoundedSocketStream stream(sock, HEADER_BUDGET, IO_TIMEOUT_MS);
      answering = &stream;
      bool closed = false;
      ok = process_request(stream, /*close_connection=*/true, closed, {});
      answering = nullptr;
    }
    close_socket(sock);
    return ok;
  }
  std::atomic<int> open_{0};
};

// Refused requests are logged at most once a second, with how many there were since the
// last such line: a flood of them cannot flood the log.
class RefusalLog {
 public:
  void note(const std::string& why) {
    std::lock_guard lock(mutex_);
    ++count_;
    const double now = mono_seconds();
    if (now - last_ < 1) return;
    log("page request refused (" + why + "); " + std::to_string(count_) + " refused since the last note");
    count_ = 0;
    last_ = now;
  }

 private:
  std::mutex mutex_;
  int count_ = 0;
  double last_ = -1e300;
};

}  // namespace

std::optional<Record> call_arguments(std::string_view body) {
  if (trim(body).empty()) return Record::array();
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  return parsed;
}

std::string content_type_for(const fs::path& file) {
  static const std::map<std::string, std::string, std::less<>> types{
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".json", "application/json; charset=utf-8"},
      {".png", "image/png"},                  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                {".gif", "image/gif"},
      {".svg", "image/svg+xml"},              {".ico", "image/x-icon"},
      {".webp", "image/webp"},                {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},  {".csv", "text/csv; charset=utf-8"},
  };
  const auto it = types.find(to_lower(file.extension().string()));
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string new_api_secret() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string secret;
  for (int i = 0; i < 8; ++i) {
    auto word = rd();
    for (int j = 0; j < 8; ++j, word >>= 4) secret += hex[word & 0xf];
  }
  return secret;
}

struct PageServer::Impl {
  fs::path ui_dir;
  fs::path written_dir;  // empty: the program writes into ui_dir itself
  std::atomic<std::shared_ptr<const ApiTable>> api;
  std::string secret;
  std::string session = new_api_secret();
  std::atomic<bool> secret_spent{false};
  BoundedServer server;
  std::thread thread;
  std::atomic<int> port{0};
  std::atomic<bool> ended{false};
  RefusalLog refusals;

  std::string host() const { return "127.0.0.1:" + std::to_string(port.load()); }
  // One cookie name per port, so that two instances in one browser keep their sessions apart.
  std::string cookie_name() const { return "corvane_" + std::to_string(port.load()); }

  void refuse(httplib::Response& res, int status, const std::string& why) {
    refusals.note(why);
    answer_json(res, status, {{"error", status == 404 ? "没有这个地址" : "拒绝访问"}});
  }

  // Decides on a request from its line and headers alone, before any of its body is read;
  // answers the refusal into `res`. Files need the exact Host; a call also needs the page's
  // own Origin (or none) and the session cookie, and a body no larger than MAX_BODY.
  bool admit(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Host") != host()) {
      refuse(res, 403, "host");
      return false;
    }
    if (req.method == "GET" || req.method == "HEAD") return true;
    const bool is_call = req.method == "POST" && req.path.rfind("/api/", 0) == 0;
    if (!is_call && !(req.method == "POST" && req.path == SESSION_PATH)) {
      refuse(res, 404, req.method + " " + req.path);
      return false;
    }
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host()) {
      refuse(res, 403, "origin");
      return false;
    }
    if (!is_call) return true;
    const std::string cookies = req.get_header_value("Cookie");
    const auto cookie = cookie_value(cookies, cookie_name());
    if (!cookie || !same_secret(*cookie, session)) {
      refuse(res, 403, "session");
      return false;
    }
    if (req.get_header_value<uint64_t>("Content-Length") > MAX_BODY) {
      refuse(res, 413, "body too large");
      return false;
    }
    return true;
  }

  // The address's key, traded once for the session cookie that opens the API.
  void open_session(const httplib::Request& req, httplib::Response& res) {
    if (!same_secret(req.get_header_value(API_KEY_HEADER), secret) || secret_spent.exchange(true)) {
      refuse(res, 403, "key");
      return;
    }
    res.set_header("Set-Cookie", cookie_name() + "=" + session + "; Path=/api/; HttpOnly; SameSite=Strict");
    answer_json(res, 200, {{"ok", true}});
  }

  void serve_api(const std::string& op, const std::string& body, httplib::Response& res) const {
    const auto table = api.load();
    const auto it = table->find(op);
    if (it == table->end()) {
      answer_json(res, 404, {{"error", "没有这个操作：" + op}});
      return;
    }
    const auto args = call_arguments(body);
    if (!args) {
      answer_json(res, 400, {{"error", "参数须为 JSON 数组"}});
      return;
    }
    try {
      answer_json(res, 200, it->second(*args));
    } catch (const std::exception& e) {
      log("api " + op + " failed: " + e.what());
      answer_json(res, 500, {{"error", std::string(e.what())}});
    } catch (...) {
      log("api " + op + " failed");
      answer_json(res, 500, {{"error", "未知错误"}});
    }
  }

  // An admitted call: its body, decoded whatever its transfer and content encoding, is read
  // up to MAX_BODY and no further.
  void read_call(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) const {
    std::string body;
    bool too_large = false;
    const bool whole = reader([&](const char* data, size_t n) {
      too_large = body.size() + n > MAX_BODY;
      if (!too_large) body.append(data, n);
      return !too_large;
    });
    if (too_large) answer_json(res, 413, {{"error", "请求过大"}});
    else if (!whole) answer_json(res, 400, {{"error", "请求不完整"}});
    else serve_api(req.matches[1].str(), body, res);
  }

  void serve_file(const httplib::Request& req, httplib::Response& res) const {
    auto file = written_dir.empty() ? std::nullopt : page_file(written_dir, req.path);
    if (!file) file = page_file(ui_dir, req.path);
    std::string content;
    if (!file || !read_whole(*file, content)) {
      answer_not_found(res);
      return;
    }
    res.status = 200;
    // Nothing is cached: report.png is replaced after every report, under the same name.
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(content), content_type_for(*file));
  }
};

PageServer::PageServer(fs::path ui_dir, ApiTable api, std::string secret, fs::path written_dir)
    : impl_(std::make_unique<Impl>()) {
  impl_->ui_dir = std::move(ui_dir);
  if (written_dir != impl_->ui_dir) impl_->written_dir = std::move(written_dir);
  set_api(std::move(api));
  impl_->secret = std::move(secret);
  auto& server = impl_->server;
  server.new_task_queue = [] { return new ThreadPerConnection(); };
  server.set_payload_max_length(MAX_BODY);
  Impl* impl = impl_.get();
  // Everything but an admitted call is answered here, before the library reads any body.
  server.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    if (!impl->admit(req, res)) return httplib::Server::HandlerResponse::Handled;
    if (req.method == "GET" || req.method == "HEAD") impl->serve_file(req, res);
    else if (req.path == SESSION_PATH) impl->open_session(req, res);
    else {
      answering->allow(MAX_BODY);
      return httplib::Server::HandlerResponse::Unhandled;
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  // A client that waits for "100 Continue" before it sends its body gets the refusal instead.
  server.set_expect_100_continue_handler([impl](const httplib::Request& req, httplib::Response& res) {
    return impl->admit(req, res) ? 100 : res.status;
  });
  server.Post(R"(/api/([A-Za-z_]+))", [impl](const httplib::Request& req, httplib::Response& res,
                                              const httplib::ContentReader& reader) {
    impl->read_call(req, res, reader);
  });
}

PageServer::~PageServer() { stop(); }

void PageServer::set_api(ApiTable api) { impl_->api.store(std::make_shared<const ApiTable>(std::move(api))); }

void PageServer::start() {
  const int port = impl_->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("cannot bind the page server to 127.0.0.1");
  impl_->port = port;
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->server.listen_after_bind();
    impl->ended = true;
  });
  // Until the loop runs, a stop request would be lost and the thread never end.
  while (!impl_->server.is_running() && !impl_->ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void PageServer::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->server.stop();
  impl_->thread.join();
}

int PageServer::port() const { return impl_->port; }

std::string PageServer::origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::string PageServer::page_address() const { return origin() + "/index.html#k=" + impl_->secret; }

}  // namespace corvane
