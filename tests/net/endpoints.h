// Endpoint builders shared by the socket tests and the send tests: a dotted
// address in network byte order, and a NetEndpoint with or without a local
// interface (index and address).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "net.h"

namespace quillon::test {

inline uint32_t addr(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return a.s_addr;
}

inline NetEndpoint endpoint(const char* address, uint32_t index = 0, const char* iface = nullptr) {
  NetEndpoint ep;
  ep.address = addr(address);
  if (index != 0) {
    ep.has_interface = true;
    ep.interface_index = index;
    ep.interface_address = addr(iface != nullptr ? iface : address);
  }
  return ep;
}

}  // namespace quillon::test
