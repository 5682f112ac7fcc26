// A gateway driver for the engine's tests: documents held in memory, keyed "k1", "k2", ...
#ifndef ZR_ENGINE_TESTS_TEST_GATEWAY_H_
#define ZR_ENGINE_TESTS_TEST_GATEWAY_H_

#include <map>
#include <string>

#include "vdk/vdk_gateway.h"

struct TestMail {
  std::string subject;
  std::string sender;
  std::string folder;
  std::string text;
};

struct TestGateway {
  std::map<std::string, TestMail> mails;
  int open_rows = 0;     // rows handed out and not yet released
  int open_streams = 0;  // streams opened and not yet released
  int table_reads = 0;
};

// Fills a registration record for the gateway "emailvgw" over gw.
VdkGatewayRegistration MakeTestGateway(TestGateway* gw);

#endif  // ZR_ENGINE_TESTS_TEST_GATEWAY_H_
