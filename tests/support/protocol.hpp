#pragma once
// The two protocols the gateway serves on one listener, as a test parameter.
//
//   INSTANTIATE_TEST_SUITE_P(Protocols, MyTest, ::testing::Values(test::Protocol::http1, test::Protocol::h2c),
//                            test::ProtocolName());   // cases named .../Http1 and .../H2c

#include <string>

namespace tollmark::test {

enum class Protocol { http1, h2c };  // HTTP/1.1; HTTP/2 cleartext with prior knowledge

// "Http1", "H2c": test-name parts.
inline std::string protocol_name(Protocol p) { return p == Protocol::h2c ? "H2c" : "Http1"; }

// The name generator for a suite parameterised by Protocol.
struct ProtocolName {
  template <class ParamInfo>
  std::string operator()(const ParamInfo& info) const {
    return protocol_name(info.param);
  }
};

}  // namespace tollmark::test
