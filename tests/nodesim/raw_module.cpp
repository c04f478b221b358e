// A module that follows the wire but not the rules of the host link: it answers every method
// call with success and prints its line on standard output only when RAW_MODULE_PRINT=1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host_link/connect/handshake_codec.hpp"
#include "host_link/connect/handshake_settings.hpp"
#include "nodesim/wire.hpp"

using namespace morvane;
using nodesim::Bytes;
using nodesim::Reader;

namespace {
int fd = -1;

bool recv_exact(std::size_t n, Bytes& out) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}
void send_all(const Bytes& b) { ::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }
}  // namespace

int main() {
  const char* port = std::getenv("BOOTSTRAP_SOCKET");
  const char* name = std::getenv("QX_MODULE_NAME");
  const char* print = std::getenv("RAW_MODULE_PRINT");
  if (!port || !name) return 2;
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
  auto hello = host::build_version_hello();
  send_all(Bytes(hello.begin(), hello.end()));
  Bytes b;
  if (!recv_exact(4, b)) return 4;
  Bytes request;
  host::encode_handshake_request(
      host::HandshakeRequest{static_cast<std::uint32_t>(::getpid()), host::build_settings::build_blob, name},
      host::current_time_key(), request);
  send_all(request);
  if (!recv_exact(4, b) || !recv_exact(Reader(b).u32().value(), b)) return 5;
  for (;;) {
    if (!recv_exact(4, b)) return 0;
    Bytes msg;
    if (!recv_exact(Reader(b).u32().value(), msg)) return 0;
    Reader r(msg);
    auto kind = r.u8();
    auto id = r.u32();
    auto ns = r.u8();
    auto sub = r.u8();
    if (!kind || *kind != 0 || !id || !ns || !sub) continue;
    if (*ns == nodesim::ns::NodeModule && *sub == 0 && print && std::string(print) == "1") {
      std::string line = r.text().value_or("") + "(";
      auto n = r.u32().value_or(0);
      for (std::uint32_t i = 0; i < n; ++i) line += (i ? "," : "") + r.text().value_or("");
      std::printf("%s)\n", line.c_str());
      std::fflush(stdout);
    }
    send_all(nodesim::frame(nodesim::reply_ok(*id, nullptr)));
  }
}
