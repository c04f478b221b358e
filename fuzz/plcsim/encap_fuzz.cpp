// Arbitrary encapsulation byte streams against a running simulator over 127.0.0.1: the input is
// cut into frames by their length fields, each frame's session handle is replaced by the one
// the simulator registered (unless its low bit is set), and every reply is read until the
// simulator closes the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "testkit/plcsim/plcsim.hpp"

using namespace morvane::testkit;

namespace {

PlcSim& sim() {
  static PlcSim* s = [] {
    PlcSimConfig cfg;
    cfg.kind = PlcKind::ControlLogix;
    cfg.path = "1,0";
    cfg.host = "127.0.0.1";
    cfg.port = 0;
    cfg.tags.push_back(TagSpec{"Counter", "DINT", {}, {}, {}});
    cfg.tags.push_back(TagSpec{"Grid", "INT", {2, 3}, {}, {}});
    cfg.tags.push_back(TagSpec{"S", "STRING", {}, {}, {}});
    auto* p = new PlcSim(cfg);
    p->start();
    return p;
  }();
  return *s;
}

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) __builtin_trap();
  return fd;
}

bool send_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = connect_to(sim().port());
  // RegisterSession, to learn a handle the frames may use.
  const uint8_t reg[28] = {0x65, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  uint8_t head[28];
  uint32_t session = 0;
  if (send_all(fd, reg, sizeof reg) && ::recv(fd, head, sizeof head, MSG_WAITALL) == 28)
    std::memcpy(&session, head + 4, 4);
  std::vector<uint8_t> stream(data, data + size);
  for (size_t at = 0; at + 24 <= stream.size();) {
    if ((stream[at + 4] & 1) == 0) std::memcpy(stream.data() + at + 4, &session, 4);
    at += 24 + (stream[at + 2] | (stream[at + 3] << 8));
  }
  send_all(fd, stream.data(), stream.size());
  ::shutdown(fd, SHUT_WR);
  uint8_t buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  return 0;
}
