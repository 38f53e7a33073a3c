/*
 * Serves the page folder and the script API over HTTP on the loopback interface, from a background
 * thread that hands each connection to a thread of its own. GET and HEAD are answered from the
 * folder before routing, while a POST under /api/ passes the header checks, finds its handler in
 * the current table and gets a JSON answer. The table may be replaced while calls run; folder, key
 * and port are set before the first request. Call start() before using the port or address; stop()
 * waits for running calls.
 */
#include "app/gui_server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/text.h"

namespace corvane {
namespace {

// Every connection gets a thread of its own, so a call that takes minutes (a report, the
// one-click Wi-Fi switch) never keeps the page's polling waiting for a free worker.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  // The count goes up before the thread exists, so that shutdown() cannot see zero while a
  // connection is accepted but its thread has not yet begun.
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
  // httplib calls this when the accept loop ends and then destroys the queue. The detached threads
  // still use the mutex and the count, so it has to block until the last has finished.
  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return active_ == 0; });
  }

 private:
  void finished() {
    std::lock_guard lock(mutex_);
    // Notified with the mutex held: shutdown() cannot return, and the queue cannot go, before the
    // notification is done.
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
  // Compared part by part, not as text: with the root /srv/ui, the file /srv/ui2/a.js differs at
  // ui against ui2 and is refused.
  const auto mismatch = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (mismatch.first != root.end()) return std::nullopt;
  return file;
}

// On false, content is unchanged. An empty file succeeds: inserting nothing sets the failure bit
// on buf, and only in.bad() is checked.
bool read_whole(const fs::path& file, std::string& content) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return false;
  content = std::move(buf).str();
  return true;
}

// Collects the differing bits of all byte pairs before deciding, so the time does not tell how
// many leading characters matched. Only a different length returns early.
bool same_secret(std::string_view given, std::string_view secret) {
  if (given.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < secret.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return diff == 0;
}

}  // namespace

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

// Gives 64 hexadecimal characters: eight random words of eight digits each, lowest digit first, so
// 0x1234abcd adds dcba4321.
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
  // Swapped as a whole by set_api(). A request loads its own shared pointer, so the table it uses
  // lives until that call returns.
  std::atomic<std::shared_ptr<const ApiTable>> api;
  std::string secret;
  httplib::Server server;
  std::thread thread;
  std::atomic<int> port{0};
  std::atomic<bool> ended{false};

  // Checks Host, then Origin, then the key, and leaves the name of the failed check in why for the
  // log; the page learns only that access was refused. Host must be the numeric loopback address
  // with this server's port, so localhost is refused. A request without an Origin header passes
  // that check.
  bool api_allowed(const httplib::Request& req, std::string& why) const {
    const std::string host = "127.0.0.1:" + std::to_string(port.load());
    if (req.get_header_value("Host") != host) {
      why = "host";
      return false;
    }
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) {
      why = "origin";
      return false;
    }
    if (!same_secret(req.get_header_value(API_KEY_HEADER), secret)) {
      why = "key";
      return false;
    }
    return true;
  }

  void serve_api(const httplib::Request& req, httplib::Response& res) const {
    std::string why;
    if (!api_allowed(req, why)) {
      log("api request refused (" + why + ")");
      answer_json(res, 403, {{"error", "拒绝访问"}});
      return;
    }
    const auto op = req.matches[1].str();
    const auto table = api.load();
    const auto it = table->find(op);
    if (it == table->end()) {
      answer_json(res, 404, {{"error", "没有这个操作：" + op}});
      return;
    }
    Record args = Record::array();
    // A blank body is a call without arguments and gives an empty array. Other bodies are parsed
    // without exceptions, so bad JSON becomes a 400.
    if (!trim(req.body).empty()) {
      args = Record::parse(req.body, nullptr, false);
      if (args.is_discarded() || !args.is_array()) {
        answer_json(res, 400, {{"error", "参数须为 JSON 数组"}});
        return;
      }
    }
    // Runs on the connection's thread with no lock held here, so handlers can overlap. Whatever
    // one throws becomes a 500.
    try {
      answer_json(res, 200, it->second(args));
    } catch (const std::exception& e) {
      log("api " + op + " failed: " + e.what());
      answer_json(res, 500, {{"error", std::string(e.what())}});
    } catch (...) {
      log("api " + op + " failed");
      answer_json(res, 500, {{"error", "未知错误"}});
    }
  }

  void serve_file(const httplib::Request& req, httplib::Response& res) const {
    const auto file = page_file(ui_dir, req.path);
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

PageServer::PageServer(fs::path ui_dir, ApiTable api, std::string secret)
    : impl_(std::make_unique<Impl>()) {
  impl_->ui_dir = std::move(ui_dir);
  set_api(std::move(api));
  impl_->secret = std::move(secret);
  auto& server = impl_->server;
  server.new_task_queue = [] { return new ThreadPerConnection(); };
  server.set_payload_max_length(4u << 20);
  Impl* impl = impl_.get();
  // Files are answered before routing: GET and HEAD of any path, without a pattern match.
  server.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    // A GET of /api/name ends here as a file lookup, so operations are reached by POST only.
    if (req.method != "GET" && req.method != "HEAD") return httplib::Server::HandlerResponse::Unhandled;
    impl->serve_file(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  server.Post(R"(/api/([A-Za-z_]+))",
              [impl](const httplib::Request& req, httplib::Response& res) { impl->serve_api(req, res); });
}

PageServer::~PageServer() { stop(); }

void PageServer::set_api(ApiTable api) { impl_->api.store(std::make_shared<const ApiTable>(std::move(api))); }

void PageServer::start() {
  const int port = impl_->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("cannot bind the page server to 127.0.0.1");
  // Stored before the thread starts, because api_allowed() compares the Host header with it.
  impl_->port = port;
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->server.listen_after_bind();
    impl->ended = true;
  });
  // Until the loop runs, a stop request would be lost and the thread never end.
  while (!impl_->server.is_running() && !impl_->ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Does nothing before start() or on a second call. Otherwise join() lasts until listening has
// ended, which includes ThreadPerConnection::shutdown() waiting for open connections; a handler
// that called this would wait for itself.
void PageServer::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->server.stop();
  impl_->thread.join();
}

int PageServer::port() const { return impl_->port; }

std::string PageServer::origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

// Browsers do not send the part after #, so the key stays out of the request for the page. Before
// start() the port is 0.
std::string PageServer::page_address() const { return origin() + "/index.html#k=" + impl_->secret; }

}  // namespace corvane
