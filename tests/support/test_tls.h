#pragma once

// Certificates for the test HTTP server's TLS mode, made with OpenSSL at the first use in a test
// process: an authority and a certificate for 127.0.0.1 it signed. The authority's PEM file lies
// in a folder of the process's own under the temporary directory, removed at exit. A second,
// unrelated authority serves the tests of a server nobody vouches for.

#include <string>

namespace vantoli {

struct TestTlsCertificates {
    std::string ca_pem;    // the authority's certificate
    std::string ca_file;   // the same, as a file
    std::string cert_pem;  // the server's certificate for 127.0.0.1 (and "localhost")
    std::string key_pem;   // its private key
};

// The authority tests trust (point HttpRequest's CA file, or the process default, at ca_file).
const TestTlsCertificates& test_tls_certificates();
// An authority no test trusts, with its own certificate for 127.0.0.1.
const TestTlsCertificates& untrusted_tls_certificates();

}  // namespace vantoli
