// adb.exe for the Windows program's end-to-end tests under wine: each call is handed over
// loopback to tests/windows/adb_relay.py, which runs the simulated phone's adb on the Linux
// side and sends back its exit status and both outputs. The relay's port comes from
// CORVANE_ADB_RELAY_PORT; only 127.0.0.1 is ever dialled.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/environment.h"

namespace {

bool send_all(SOCKET s, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const int n = send(s, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool recv_all(SOCKET s, std::string& into, size_t n) {
  into.resize(n);
  size_t got = 0;
  while (got < n) {
    const int k = recv(s, into.data() + got, static_cast<int>(n - got), 0);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool get_u32(SOCKET s, uint32_t& v) {
  std::string b;
  if (!recv_all(s, b, 4)) return false;
  v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[static_cast<size_t>(i)]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = corvane::program_args(argc, argv);
  const std::string port = corvane::env_text("CORVANE_ADB_RELAY_PORT");
  WSADATA wsa;
  if (port.empty() || WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    std::fputs("adb relay: CORVANE_ADB_RELAY_PORT not set\n", stderr);
    return 1;
  }
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(std::stoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET || connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fputs("adb relay: cannot reach 127.0.0.1\n", stderr);
    return 1;
  }
  std::string request;
  put_u32(request, static_cast<uint32_t>(args.size()));
  for (const auto& a : args) {
    put_u32(request, static_cast<uint32_t>(a.size()));
    request += a;
  }
  uint32_t code = 1, out_n = 0, err_n = 0;
  std::string out, err;
  if (!send_all(s, request) || !get_u32(s, code) || !get_u32(s, out_n) || !recv_all(s, out, out_n) ||
      !get_u32(s, err_n) || !recv_all(s, err, err_n)) {
    std::fputs("adb relay: connection lost\n", stderr);
    return 1;
  }
  closesocket(s);
  // Binary streams: the phone's bytes arrive unchanged, line ends included.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return static_cast<int>(code);
}
