/*
 * Keeps the display server's self-signed certificate and supplies the byte helpers around it:
 * random bytes, SHA-256, base64 in both alphabets, hex and a constant-time compare.
 * DisplayCertificate::loadOrCreate reads the PEM key and certificate from disk and keeps them if
 * they match and stay valid past the next 30 days. Otherwise it makes a new P-256 key and
 * certificate for the given IP addresses and writes both back. The DisplayCertificate owns the
 * pair, frees it on destruction, and computes its public-key pin once at construction.
 */
#include "display_tls.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "core_app.hpp"

namespace tarsel::core {

namespace {

// The standard base64 alphabet; in url mode base64() swaps + and / for - and _ and drops padding.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Five years of 365 days, 157,680,000 seconds; leap days are not counted.
constexpr long kValiditySeconds = 5L * 365 * 24 * 3600;

// BIO_get_mem_data points into the BIO's own buffer, so the text is copied out before BIO_free;
// any failure gives an empty string.
std::string pemOf(int (*write)(BIO *, void *), void *object) {
    BIO *bio = BIO_new(BIO_s_mem());
    std::string out;
    if (bio && write(bio, object) == 1) {
        char *data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        out.assign(data, static_cast<std::size_t>(n));
    }
    BIO_free(bio);
    return out;
}

int writeKey(BIO *bio, void *key) {
    // No cipher and no passphrase: the key is written as plain PEM.
    return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY *>(key), nullptr, nullptr, 0, nullptr, nullptr);
}
int writeCert(BIO *bio, void *cert) { return PEM_write_bio_X509(bio, static_cast<X509 *>(cert)); }

// A key and certificate that belong together and are still valid, from these files.
bool load(const std::string &keyPath, const std::string &certPath, X509 *&cert, EVP_PKEY *&key) {
    cert = nullptr;
    key = nullptr;
    if (BIO *b = BIO_new_file(keyPath.c_str(), "r")) {
        key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
        BIO_free(b);
    }
    if (BIO *b = BIO_new_file(certPath.c_str(), "r")) {
        cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
    }
    // A certificate within a month of its end is replaced before a phone meets the end.
    time_t soon = time(nullptr) + 30L * 24 * 3600;
    // X509_cmp_time is positive only when the end lies after soon. Its 0 for an unreadable time
    // also falls through, so the pair is made again.
    if (cert && key && X509_check_private_key(cert, key) == 1 &&
        X509_cmp_time(X509_get0_notAfter(cert), &soon) > 0)
        return true;
    X509_free(cert);
    EVP_PKEY_free(key);
    cert = nullptr;
    key = nullptr;
    return false;
}

bool create(const std::vector<std::string> &addresses, X509 *&cert, EVP_PKEY *&key) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    bool ok = key && cert;
    const std::string serial = randomBytes(16);
    BIGNUM *bn = BN_bin2bn(reinterpret_cast<const unsigned char *>(serial.data()), 15, nullptr);
    ok = ok && bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Version value 2 is X.509 v3, which the extension below needs. The start is set an hour back
    // so a device whose clock runs slightly behind still accepts the certificate.
    ok = ok && X509_set_version(cert, 2) && X509_gmtime_adj(X509_getm_notBefore(cert), -3600) &&
         X509_gmtime_adj(X509_getm_notAfter(cert), kValiditySeconds) && X509_set_pubkey(cert, key);
    if (ok) {
        X509_NAME *name = X509_get_subject_name(cert);
        ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char *>("Tarsel Core display"), -1, -1, 0) &&
             X509_set_issuer_name(cert, name);
    }
    if (ok) {
        std::string san;
        // Each address gets the IP: tag, so each must be an IP literal. The certificate is passed
        // as both issuer and subject, as it signs itself.
        for (const auto &a : addresses) san += (san.empty() ? "IP:" : ",IP:") + a;
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
        ok = ext && X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
    if (!ok) {
        X509_free(cert);
        EVP_PKEY_free(key);
        cert = nullptr;
        key = nullptr;
    }
    return ok;
}

}  // namespace

std::string randomBytes(std::size_t n) {
    std::string out(n, '\0');
    // A failure throws, so callers never get an unfilled string.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("the system's random source gave nothing");
    return out;
}

std::string sha256(std::string_view data) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char *>(md), n);
}

std::string base64(std::string_view data, bool url) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    // Works three bytes at a time; a last group of n bytes gives n+1 characters, then padding in
    // standard mode. For example, "ab" gives YWI= in standard mode and YWI in url mode.
    for (std::size_t i = 0; i < data.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, data.size() - i);
        std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
        if (n > 1) v |= static_cast<unsigned char>(data[i + 1]) << 8;
        if (n > 2) v |= static_cast<unsigned char>(data[i + 2]);
        for (std::size_t k = 0; k < 4; ++k) {
            if (k > n) {
                if (!url) out += '=';
                continue;
            }
            char c = kAlphabet[(v >> (18 - 6 * k)) & 63];
            if (url && c == '+') c = '-';
            if (url && c == '/') c = '_';
            out += c;
        }
    }
    return out;
}

std::optional<std::string> unbase64(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+' || c == '-') v = 62;
        else if (c == '/' || c == '_') v = 63;
        else return std::nullopt;
        // Old bits shift off the top of the 32-bit accumulator, and only the low bits still owed
        // are read. Bits that do not fill a byte at the end are dropped: YWI, 18 bits, gives two
        // bytes.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

std::string hex(std::string_view data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool sameSecret(std::string_view a, std::string_view b) {
    // Unequal lengths return at once; equal lengths are compared in a time that does not depend on
    // where the bytes differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string spkiPin(X509 *cert) {
    unsigned char *der = nullptr;
    // Hashes the DER SubjectPublicKeyInfo, the form used for public-key pins, and returns its
    // SHA-256 in standard base64; the result is an empty string if encoding fails.
    const int n = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
    if (n <= 0) return {};
    std::string pin = base64(sha256(std::string_view(reinterpret_cast<char *>(der), static_cast<std::size_t>(n))));
    OPENSSL_free(der);
    return pin;
}

// Takes ownership of both pointers; the destructor frees them.
DisplayCertificate::DisplayCertificate(X509 *cert, EVP_PKEY *key) : cert_(cert), key_(key), pin_(spkiPin(cert)) {}

DisplayCertificate::~DisplayCertificate() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
}

std::unique_ptr<DisplayCertificate> DisplayCertificate::loadOrCreate(const std::string &keyPath,
                                                                     const std::string &certPath,
                                                                     const std::vector<std::string> &addresses,
                                                                     std::string &error) {
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    if (load(keyPath, certPath, cert, key)) return std::unique_ptr<DisplayCertificate>(new DisplayCertificate(cert, key));
    if (!create(addresses, cert, key)) {
        error = "the display certificate could not be made";
        return nullptr;
    }
    std::unique_ptr<DisplayCertificate> made(new DisplayCertificate(cert, key));
    // The key first: a certificate never sits beside a key it does not belong to
    // for long, and a half-written pair is made again at the next start.
    if (!writeFileAtomically(keyPath, pemOf(writeKey, key), error) ||
        !writeFileAtomically(certPath, pemOf(writeCert, cert), error)) {
        // On either failure, made is destroyed on return, which frees the new key and certificate.
        error = "the display certificate could not be kept beside the store: " + error;
        return nullptr;
    }
    return made;
}

}  // namespace tarsel::core
