// A socket stream for the page server that reads at most a budget of bytes and waits at most
// a time-out for each read or write. The HTTP library reads a request's line and headers into
// memory until their end and a body until its length, whatever they hold: the budget is what
// keeps a caller who sends hundreds of megabytes from making the program hold them.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <string>

namespace corvane {

class BoundedSocketStream : public httplib::Stream {
 public:
  BoundedSocketStream(socket_t sock, size_t budget, int timeout_ms);

  // Raises the budget by `bytes`: a request admitted on its headers may then read its body.
  void allow(size_t bytes) { budget_ += bytes; }

  bool is_readable() const override;
  bool is_writable() const override;
  // Fails (-1) once the budget is spent, on a time-out and on a socket error.
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

 private:
  bool wait_for(short events) const;

  socket_t sock_;
  size_t budget_;
  int timeout_ms_;
  // Read ahead in small blocks: the library reads the request line and headers a byte at a time.
  char buf_[4096];
  size_t buf_pos_ = 0, buf_end_ = 0;
};

}  // namespace corvane
