#include "host_link/connect/address.hpp"

#include <gtest/gtest.h>

namespace morvane::host {
namespace {

TcpAddress tcp(std::array<std::uint8_t, 4> ip, std::uint16_t port) { return TcpAddress{ip, port}; }

TEST(ApiAddress, FormsInOrder) {
  const std::string folder = "/opt/tarvik";
  struct Case {
    const char* text;
    ApiAddress want;
  } cases[] = {
      {"", NamedPipe{default_pipe_path(folder)}},
      {"5000", tcp({127, 0, 0, 1}, 5000)},
      {"+05000", tcp({127, 0, 0, 1}, 5000)},
      {"0", tcp({127, 0, 0, 1}, 0)},
      {"65535", tcp({127, 0, 0, 1}, 65535)},
      {"65536", NamedPipe{"65536"}},
      {"99999", NamedPipe{"99999"}},
      {"-5", NamedPipe{"-5"}},
      {"+", NamedPipe{"+"}},
      {" 5000", NamedPipe{" 5000"}},
      {"10.0.0.5:7000", tcp({10, 0, 0, 5}, 7000)},
      {"10.0.0.5:+7000", tcp({10, 0, 0, 5}, 7000)},
      {"10.0.0.5:7000:extra", tcp({10, 0, 0, 5}, 7000)},
      {"0.0.0.0:1", tcp({0, 0, 0, 0}, 1)},
      {"255.255.255.255:65535", tcp({255, 255, 255, 255}, 65535)},
      {"\\\\.\\pipe\\mine", NamedPipe{"\\\\.\\pipe\\mine"}},
      {"/run/node.sock", NamedPipe{"/run/node.sock"}},
  };
  for (const auto& c : cases) {
    auto got = try_parse_api_address(c.text, folder);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ApiAddress, HostAndPortErrors) {
  const std::string host_err =
      "Unable to parse API destination address: expected valid IPv4 address, found invalid IPv4 address syntax";
  const std::string port_err = "Unable to parse API destination port: expected u16, found ";
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"localhost:7000", host_err},
      {"10.0.0.05:7000", host_err},
      {"10.0.0:7000", host_err},
      {"10.0.0.5.1:7000", host_err},
      {"10.0.0.256:7000", host_err},
      {"10..0.5:7000", host_err},
      {"::1:7000", host_err},
      {"C:\\pipes\\api", host_err},
      {"localhost:", host_err},  // bad host wins over bad port
      {"10.0.0.5:", port_err + "cannot parse integer from empty string"},
      {"10.0.0.5:70000", port_err + "number too large to fit in target type"},
      {"10.0.0.5:-1", port_err + "invalid digit found in string"},
      {"10.0.0.5:+", port_err + "invalid digit found in string"},
      {"10.0.0.5:80a", port_err + "invalid digit found in string"},
      {"10.0.0.5: 80", port_err + "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto got = try_parse_api_address(c.text, "/opt");
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.want) << c.text;
  }
}

TEST(ApiAddress, DefaultPipeFromInstallFolder) {
  // SHA-256 of the empty text and of "abc" are well known.
  EXPECT_EQ(default_pipe_path(""),
            "\\\\.\\pipe\\qx_e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(default_pipe_path("abc"),
            "\\\\.\\pipe\\qx_ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto p = default_pipe_path("/opt/tarvik");
  EXPECT_EQ(p.size(), 76u);
  EXPECT_NE(p, default_pipe_path("/opt/tarvik/"));
  EXPECT_NE(p, default_pipe_path("/opt/Tarvik"));
}

TEST(ApiAddress, PipeStandsForUnixSocket) {
  EXPECT_EQ(pipe_socket_path("\\\\.\\pipe\\qx_ab", ""), "/tmp/qx_ab");
  EXPECT_EQ(pipe_socket_path("\\\\.\\pipe\\qx_ab", "/var/tmp"), "/var/tmp/qx_ab");
  EXPECT_EQ(pipe_socket_path("\\\\.\\pipe\\qx_ab", "/var/tmp/"), "/var/tmp/qx_ab");
  EXPECT_EQ(pipe_socket_path("/run/node.sock", "/var/tmp"), "/run/node.sock");
  EXPECT_EQ(pipe_socket_path("99999", "/var/tmp"), "99999");
}

}  // namespace
}  // namespace morvane::host
