// What a caller without the session can make the page server hold: the process's peak memory
// (VmHWM) before and after it sends 400 MiB as a chunked call body, and as one endless
// request line, over loopback. Prints the growth of the peak and how much the server took.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "app/window/gui_server.h"

namespace {

constexpr size_t ATTACK_BYTES = 400u << 20;

double peak_mb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return 0;
}

// Sends `head`, then `piece` over and over until ATTACK_BYTES are sent or the server stops
// taking them; answers the bytes that went out after the head.
size_t send_flood(int port, const std::string& head, const std::string& piece) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t sent = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    while (sent < ATTACK_BYTES) {
      const auto n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return sent;
}

void report(const char* figure, int port, const std::string& head, const std::string& piece) {
  const double before = peak_mb();
  const size_t sent = send_flood(port, head, piece);
  std::printf("page_server %s_peak_growth: %.1f MB\n", figure, peak_mb() - before);
  std::printf("page_server %s_accepted: %.1f MiB\n", figure, static_cast<double>(sent) / (1 << 20));
  std::fflush(stdout);
}

}  // namespace

int main() {
  const auto ui = corvane::fs::temp_directory_path();
  corvane::PageServer server(ui, {{"status", [](const corvane::Record&) { return corvane::Record::object(); }}},
                             corvane::new_api_secret());
  server.start();
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  report("chunked_400mib", server.port(),
         "POST /api/status HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\n", chunk);
  report("request_line_400mib", server.port(), "POST /api/", std::string(0x10000, 'x'));
  server.stop();
  return 0;
}
