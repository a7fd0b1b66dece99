#include "support/test_tls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace vantoli {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test TLS certificates: ") + what);
}

Key make_key() {
    Key k(EVP_EC_gen("P-256"));
    check(k != nullptr, "key generation failed");
    return k;
}

// The context lets OpenSSL work out values from the certificates: "hash" comes from the public key
// of cert, so that key must be set first, and "keyid" copies the issuer's subject key identifier,
// so the authority must already carry one.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension failed");
    // The certificate takes a copy, so ext still has to be freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// With a null issuer the certificate names itself as issuer and is signed with its own key.
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
    Cert c(X509_new());
    check(c != nullptr, "certificate allocation failed");
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
    // Valid from an hour ago, so a clock slightly behind still accepts it, until 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 60L * 60 * 24 * 30);
    X509_set_pubkey(c.get(), key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509* signer = issuer ? issuer : c.get();
    X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
    if (ca) {
        add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(c.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(c.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(c.get(), signer, NID_ext_key_usage, "serverAuth");
        add_ext(c.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_ext(c.get(), signer, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers every field and extension set above.
    check(X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing failed");
    return c;
}

std::string pem_of_cert(X509* c) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, c);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own buffer, so the text is copied out before the BIO is freed.
    std::string out(data, std::size_t(n));
    BIO_free(bio);
    return out;
}

std::string pem_of_key(EVP_PKEY* k) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, std::size_t(n));
    BIO_free(bio);
    return out;
}

// The folder holding the authorities' files, removed when the process ends.
struct TlsFolder {
    std::filesystem::path dir;
    TlsFolder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vantoli-tls-XXXXXX").string();
        // mkdtemp writes the final name over the X's in tmpl, so dir is taken from it afterwards.
        check(::mkdtemp(tmpl.data()) != nullptr, "no temporary folder");
        dir = tmpl;
    }
    ~TlsFolder() {
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

TestTlsCertificates make_authority(const char* name) {
    static TlsFolder folder;
    Key ca_key = make_key();
    Cert ca = make_cert(ca_key.get(), name, nullptr, nullptr, true, 1);
    Key key = make_key();
    Cert cert = make_cert(key.get(), "127.0.0.1", ca.get(), ca_key.get(), false, 2);
    TestTlsCertificates out;
    out.ca_pem = pem_of_cert(ca.get());
    out.cert_pem = pem_of_cert(cert.get());
    out.key_pem = pem_of_key(key.get());
    // The name also decides the file, "Vantoli Test Authority" giving Vantoli_Test_Authority.pem,
    // so two authorities need different names to keep separate files.
    std::string stem(name);
    for (char& ch : stem)
        if (ch == ' ') ch = '_';
    out.ca_file = (folder.dir / (stem + ".pem")).string();
    std::ofstream f(out.ca_file, std::ios::binary);
    f << out.ca_pem;
    check(bool(f), "cannot write the authority's file");
    return out;
}

}  // namespace

const TestTlsCertificates& test_tls_certificates() {
    static const TestTlsCertificates certs = make_authority("Vantoli Test Authority");
    return certs;
}

const TestTlsCertificates& untrusted_tls_certificates() {
    static const TestTlsCertificates certs = make_authority("Untrusted Test Authority");
    return certs;
}

}  // namespace vantoli
