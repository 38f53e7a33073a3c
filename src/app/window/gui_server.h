// The window's loopback HTTP server: the page folder's files for requests addressed to it by
// its own Host, and the script API (one POST endpoint per operation) only for the page that
// the window opened.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "base/record.h"

namespace corvane {

// One script API operation: takes the page's arguments (a JSON array) and answers a record,
// or throws; the text of what it throws becomes the error that the page's call fails with.
using ApiCall = std::function<Record(const Record& args)>;
using ApiTable = std::map<std::string, ApiCall, std::less<>>;

// The window's address carries a per-start secret that is good for one trade: the page sends
// it in this header to SESSION_PATH and gets the session cookie that the API calls need.
// A secret read from the browser's command line is worth nothing once the page has traded it.
inline constexpr const char* API_KEY_HEADER = "X-Corvane-Key";
inline constexpr const char* SESSION_PATH = "/session";

// The largest body of an API call, counted after decoding; larger ones are not read.
inline constexpr size_t MAX_BODY = 4u << 20;

// The arguments of an API call from its body: a JSON array within the reader's limits, or an
// empty array for a blank body; nothing for any other body (the call is answered 400).
std::optional<Record> call_arguments(std::string_view body);

// Content type of a served file, from its extension.
std::string content_type_for(const fs::path& file);

// A fresh random secret (hex) for one start of the program.
std::string new_api_secret();

class PageServer {
 public:
  // `written_dir`, when given, holds files the program wrote for the page (report.png) apart
  // from the page folder; a file there is served ahead of the page folder's.
  PageServer(fs::path ui_dir, ApiTable api, std::string secret, fs::path written_dir = {});
  // Replaces the dispatch table; calls already running finish with the old one.
  void set_api(ApiTable api);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Binds 127.0.0.1 on a port that the system picks and starts serving on a background
  // thread; each connection is answered on a thread of its own. Throws when it cannot bind.
  void start();
  // Stops listening and waits for the requests in progress (tests; the program just ends).
  void stop();

  int port() const;
  std::string origin() const;        // http://127.0.0.1:<port>
  std::string page_address() const;  // origin + "/index.html#k=<secret>": what the window opens

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
