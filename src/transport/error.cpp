#include "transport/error.hpp"

#include "types/value.hpp"

namespace morvane::transport {

std::string TransportError::debug_string() const {
  switch (kind) {
    case Kind::Timeout: return "Timeout";
    case Kind::Codec: return fmt::format("Codec({})", types::debug_quote(text));
    case Kind::Write: return fmt::format("Write({})", types::debug_quote(text));
    case Kind::NotFoundBlock: return fmt::format("NotFoundBlock({})", types::debug_quote(text));
  }
  return {};
}

}  // namespace morvane::transport
