#pragma once
// A throw-away certificate authority and a server certificate for 127.0.0.1 and
// localhost, made fresh in memory for TLS tests.

#include <string>

#include "testing/hostile_server.h"

namespace kbo::testing {

struct TestPki {
    std::string ca_pem;   // the root certificate a client must trust
    TlsIdentity server;   // the server certificate (issued by the root) and its key
};

// A new root and server identity (EC P-256, valid from an hour ago for a day).
// Fails the test when OpenSSL refuses a step.
TestPki make_test_pki();

}  // namespace kbo::testing
