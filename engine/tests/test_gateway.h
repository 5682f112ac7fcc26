// SPDX-License-Identifier: GPL-3.0-or-later
// A gateway driver for the engine's tests: documents held in memory, keyed "k1", "k2", ...
#ifndef ZR_ENGINE_TESTS_TEST_GATEWAY_H_
#define ZR_ENGINE_TESTS_TEST_GATEWAY_H_

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "vdk/vdk_gateway.h"

namespace zr::test {

struct TestMail {
  std::string subject;
  std::string sender;
  std::string folder;
  std::string text;
};

struct TestGateway {
  std::map<std::string, TestMail> mails;
  std::atomic<int> open_rows = 0;     // rows handed out and not yet released
  std::atomic<int> open_streams = 0;  // streams opened and not yet released
  std::atomic<int> table_reads = 0;
  std::mutex mu;
  std::set<std::thread::id> stream_threads;  // threads that opened streams (under mu)
};

// Fills a registration record for the gateway "emailvgw" over gw, with the given flags.
VdkGatewayRegistration MakeTestGateway(TestGateway* gw, uint32_t flags = 0);

}  // namespace zr::test

#endif  // ZR_ENGINE_TESTS_TEST_GATEWAY_H_
