#include "testing/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

namespace kbo::testing {

namespace {

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    const bool added = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return added;
}

X509* make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert;
    bool ok = true;
    if (issuer == nullptr) {
        ok = add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE") &&
             add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
             add_extension(cert, signer, NID_subject_key_identifier, "hash");
    } else {
        ok = add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE") &&
             add_extension(cert, signer, NID_key_usage, "critical,digitalSignature") &&
             add_extension(cert, signer, NID_ext_key_usage, "serverAuth") &&
             add_extension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
             add_extension(cert, signer, NID_authority_key_identifier, "keyid:always");
    }
    if (!ok || X509_sign(cert, issuer_key, EVP_sha256()) == 0) {
        ADD_FAILURE() << "OpenSSL refused to build the test certificate " << common_name;
    }
    return cert;
}

}  // namespace

TestPki make_test_pki() {
    // The root signs with RSA: wine's certificate chain check refuses a valid ECDSA
    // certificate signature in about one run of twenty (CERT_TRUST_IS_NOT_SIGNATURE_VALID).
    EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    EVP_PKEY* server_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!ca_key || !server_key) {
        ADD_FAILURE() << "OpenSSL refused to make the test keys";
        return {};
    }
    X509* ca = make_cert(ca_key, "kbo test root", nullptr, ca_key, 1);
    X509* server = make_cert(server_key, "127.0.0.1", ca, ca_key, 2);
    TestPki pki;
    pki.ca_pem = pem_of(ca);
    pki.server.certificate_pem = pem_of(server);
    pki.server.key_pem = pem_of(server_key);
    X509_free(server);
    X509_free(ca);
    EVP_PKEY_free(server_key);
    EVP_PKEY_free(ca_key);
    return pki;
}

}  // namespace kbo::testing
