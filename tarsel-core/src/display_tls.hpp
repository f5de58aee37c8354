#pragma once
// Secrets and the certificate of the display listener. Secrets come from the system's
// random source and are kept only as their SHA-256; they are compared in constant time.
// The certificate is self-signed (EC P-256) and lives beside the store; a display tells
// it from an impostor by its pin, the base64 of the SHA-256 of its public key (SPKI).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace tarsel::core {

// `n` bytes from the system's random source; throws when it has none to give.
std::string randomBytes(std::size_t n);
std::string sha256(std::string_view data);
// Standard base64 with padding, or with `url` the URL alphabet without padding.
std::string base64(std::string_view data, bool url = false);
// Either alphabet, padded or not; nothing for anything else.
std::optional<std::string> unbase64(std::string_view text);
std::string hex(std::string_view data);
// Equal in content, in time that depends only on the length.
bool sameSecret(std::string_view a, std::string_view b);

class DisplayCertificate {
public:
    ~DisplayCertificate();
    // The key and certificate at these paths, or new ones written there (the key with
    // mode 0600) when either is missing or unreadable. `addresses` go in the new
    // certificate's subject alternative names. Nothing with `error` set when neither works.
    static std::unique_ptr<DisplayCertificate> loadOrCreate(const std::string &keyPath, const std::string &certPath,
                                                            const std::vector<std::string> &addresses,
                                                            std::string &error);
    X509 *certificate() const { return cert_; }
    EVP_PKEY *key() const { return key_; }
    // base64 of the SHA-256 of the certificate's public key (SPKI, DER).
    const std::string &pin() const { return pin_; }

private:
    DisplayCertificate(X509 *cert, EVP_PKEY *key);
    X509 *cert_;
    EVP_PKEY *key_;
    std::string pin_;
};

// The SPKI pin of a certificate.
std::string spkiPin(X509 *cert);

}  // namespace tarsel::core
