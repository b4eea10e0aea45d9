/*
 * Supplies, under the libraries' own C names, the libcrypto, libssl and libnettle functions the
 * program calls, so the three shared objects are opened only when one of those functions first
 * runs. Each forwarder made by VANTOR_FORWARD asks library_function once for its symbol and keeps
 * the pointer in a function-local static. library_function picks one of three openers, and each
 * opener keeps its dlopen handle in a function-local static, so each library is opened at most
 * once even when first calls race. Opening libssl first opens and starts libcrypto. Any failure to
 * open a library or resolve a symbol ends the process through cannot_load.
 */
#include "util/library_loader.hpp"

#include "util/http_client.hpp"

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <nettle/gcm.h>
#include <nettle/memops.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace vantor::util {
namespace {

// Reports the latest dlopen or dlsym failure and ends the process; it never returns, so callers
// need no error path. dlerror yields null when no dynamic-linking error is pending, hence the
// fallback text.
[[noreturn]] void cannot_load(const char* what) {
  const char* reason = dlerror();
  // stderr is unbuffered, so the message is out before std::_Exit, which skips atexit handlers and
  // static destructors, so nothing else runs in a process whose library is half set up.
  std::fprintf(stderr, "vorn-vantor: cannot load %s: %s\n", what,
               reason != nullptr ? reason : "unknown reason");
  // The caller is OpenSSL's API, which has no way to report this; a program whose shared
  // library is missing does not start either.
  std::_Exit(127);
}

void* open_library(const char* soname) {
  // RTLD_NOW resolves every undefined symbol of the library at once, so a library that does not
  // fit fails here with a reason rather than at some later call; RTLD_LOCAL keeps its symbols out
  // of the global scope used to resolve libraries loaded later.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  // A null handle never gets past this check, so every caller may use the returned handle
  // unchecked.
  if (handle == nullptr) {
    cannot_load(soname);
  }
  return handle;
}

void* crypto_library() {
  // The lambda runs once, on the first call from any thread, and C++ makes concurrent first
  // callers wait for it; since every failure inside exits the process, the handle stored here is
  // always usable.
  static void* const handle = [] {
    void* const library = open_library("libcrypto.so.3");
    // Started before anything else in it runs, with the options the TLS set-up expects.
    const auto start =
        reinterpret_cast<decltype(&::OPENSSL_init_crypto)>(dlsym(library, "OPENSSL_init_crypto"));
    // The start function is taken straight from this handle, not through the OPENSSL_init_crypto
    // forwarder: that forwarder calls library_function, which would call crypto_library again
    // while this static is still being initialised, which is undefined behaviour.
    if (start == nullptr) {
      cannot_load("OPENSSL_init_crypto");
    }
    // This runs before the handle is published, so no forwarder can reach libcrypto before it has
    // been started; other threads wait in the static's initialisation meanwhile.
    start(kOpenSslStartOptions, nullptr);
    // Called after the start returns, inside the same one-time initialisation, so it runs once per
    // process.
    openssl_started_without_config();
    return library;
  }();
  return handle;
}

void* ssl_library() {
  static void* const handle = [] {
    // libssl runs on libcrypto, which must be started first.
    crypto_library();
    // dlopen finds libcrypto.so.3 already loaded under that name and binds libssl to that same
    // copy, so libssl works on the instance started above.
    return open_library("libssl.so.3");
  }();
  return handle;
}

void* nettle_library() {
  // libnettle needs no start call, so its handle is just the opened library, set once on first
  // use.
  static void* const handle = open_library("libnettle.so.8");
  return handle;
}

} // namespace

// Each forwarder calls this once and keeps the result in its own static, so the switch and dlsym
// run only on that forwarder's first call. The first forwarder of a library to run also opens it;
// a libssl forwarder opens and starts libcrypto too, even if no libcrypto forwarder has run yet.
void* library_function(LoadedLibrary library, const char* name) {
  void* handle = nullptr;
  switch (library) {
  case LoadedLibrary::Crypto:
    handle = crypto_library();
    break;
  case LoadedLibrary::Ssl:
    handle = ssl_library();
    break;
  case LoadedLibrary::Nettle:
    handle = nettle_library();
    break;
  }
  // With a handle, dlsym searches that library and then the libraries it depends on; a null result
  // ends the process with the name and dlerror's reason, so a forwarder never calls through a null
  // pointer.
  void* const function = dlsym(handle, name);
  if (function == nullptr) {
    cannot_load(name);
  }
  return function;
}

} // namespace vantor::util

// Each forwarder finds its function once; later calls cost one guarded static read.
#define VANTOR_FORWARD(library, result, name, parameters, arguments)                               \
  extern "C" result name parameters {                                                              \
    static const auto function = reinterpret_cast<decltype(&::name)>(                              \
        vantor::util::library_function(vantor::util::LoadedLibrary::library, #name));              \
    return function arguments;                                                                     \
  }

// clang-format off
VANTOR_FORWARD(Crypto, long, BIO_ctrl, (BIO* bp, int cmd, long larg, void* parg),
               (bp, cmd, larg, parg))
VANTOR_FORWARD(Crypto, size_t, BIO_ctrl_pending, (BIO* b), (b))
VANTOR_FORWARD(Crypto, int, BIO_free, (BIO* a), (a))
VANTOR_FORWARD(Crypto, int, BIO_new_bio_pair,
               (BIO** bio1, size_t writebuf1, BIO** bio2, size_t writebuf2),
               (bio1, writebuf1, bio2, writebuf2))
VANTOR_FORWARD(Crypto, int, BIO_read, (BIO* b, void* data, int dlen), (b, data, dlen))
VANTOR_FORWARD(Crypto, int, BIO_write, (BIO* b, const void* data, int dlen), (b, data, dlen))
VANTOR_FORWARD(Crypto, int, CONF_modules_load_file,
               (const char* filename, const char* appname, unsigned long flags),
               (filename, appname, flags))
VANTOR_FORWARD(Crypto, void, CRYPTO_free, (void* ptr, const char* file, int line),
               (ptr, file, line))
VANTOR_FORWARD(Crypto, int, CRYPTO_memcmp, (const void* in_a, const void* in_b, size_t len),
               (in_a, in_b, len))
VANTOR_FORWARD(Crypto, void, ERR_clear_error, (), ())
VANTOR_FORWARD(Crypto, void, ERR_error_string_n, (unsigned long e, char* buf, size_t len),
               (e, buf, len))
VANTOR_FORWARD(Crypto, unsigned long, ERR_get_error, (), ())
VANTOR_FORWARD(Crypto, const char*, ERR_lib_error_string, (unsigned long e), (e))
VANTOR_FORWARD(Crypto, const char*, ERR_reason_error_string, (unsigned long e), (e))
VANTOR_FORWARD(Crypto, int, EVP_CIPHER_CTX_ctrl,
               (EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr),
               (ctx, type, arg, ptr))
VANTOR_FORWARD(Crypto, void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX* c), (c))
VANTOR_FORWARD(Crypto, EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (), ())
VANTOR_FORWARD(Crypto, int, EVP_DecryptFinal_ex,
               (EVP_CIPHER_CTX* ctx, unsigned char* outm, int* outl),
               (ctx, outm, outl))
VANTOR_FORWARD(Crypto, int, EVP_DecryptInit_ex,
               (EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl,
                const unsigned char* key, const unsigned char* iv),
               (ctx, cipher, impl, key, iv))
VANTOR_FORWARD(Crypto, int, EVP_DecryptUpdate,
               (EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in,
                int inl),
               (ctx, out, outl, in, inl))
VANTOR_FORWARD(Crypto, int, EVP_EncodeBlock, (unsigned char* t, const unsigned char* f, int n),
               (t, f, n))
VANTOR_FORWARD(Crypto, int, EVP_EncryptFinal_ex,
               (EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl),
               (ctx, out, outl))
VANTOR_FORWARD(Crypto, int, EVP_EncryptInit_ex,
               (EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl,
                const unsigned char* key, const unsigned char* iv),
               (ctx, cipher, impl, key, iv))
VANTOR_FORWARD(Crypto, int, EVP_EncryptUpdate,
               (EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in,
                int inl),
               (ctx, out, outl, in, inl))
VANTOR_FORWARD(Crypto, const EVP_CIPHER*, EVP_aes_256_gcm, (), ())
VANTOR_FORWARD(Crypto, void, OPENSSL_cleanse, (void* ptr, size_t len), (ptr, len))
VANTOR_FORWARD(Crypto, int, OPENSSL_init_crypto,
               (uint64_t opts, const OPENSSL_INIT_SETTINGS* settings),
               (opts, settings))
VANTOR_FORWARD(Crypto, int, RAND_bytes, (unsigned char* buf, int num), (buf, num))
VANTOR_FORWARD(Crypto, X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* ctx), (ctx))
VANTOR_FORWARD(Crypto, int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* ctx), (ctx))
VANTOR_FORWARD(Crypto, void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* ctx, int idx),
               (ctx, idx))
VANTOR_FORWARD(Crypto, int, X509_check_host,
               (X509* x, const char* chk, size_t chklen, unsigned int flags, char** peername),
               (x, chk, chklen, flags, peername))
VANTOR_FORWARD(Crypto, int, X509_check_ip_asc, (X509* x, const char* ipasc, unsigned int flags),
               (x, ipasc, flags))
VANTOR_FORWARD(Crypto, int, X509_VERIFY_PARAM_set1_host,
               (X509_VERIFY_PARAM* param, const char* name, size_t namelen),
               (param, name, namelen))
VANTOR_FORWARD(Crypto, int, X509_VERIFY_PARAM_set1_ip_asc,
               (X509_VERIFY_PARAM* param, const char* ipasc), (param, ipasc))
VANTOR_FORWARD(Crypto, void, X509_VERIFY_PARAM_set_hostflags,
               (X509_VERIFY_PARAM* param, unsigned int flags), (param, flags))
VANTOR_FORWARD(Crypto, const char*, X509_verify_cert_error_string, (long n), (n))
VANTOR_FORWARD(Ssl, long, SSL_CTX_ctrl, (SSL_CTX* ctx, int cmd, long larg, void* parg),
               (ctx, cmd, larg, parg))
VANTOR_FORWARD(Ssl, void, SSL_CTX_free, (SSL_CTX* ctx), (ctx))
VANTOR_FORWARD(Ssl, void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX* ctx), (ctx))
VANTOR_FORWARD(Ssl, void*, SSL_CTX_get_ex_data, (const SSL_CTX* ssl, int idx), (ssl, idx))
VANTOR_FORWARD(Ssl, SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* ctx), (ctx))
VANTOR_FORWARD(Ssl, SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth))
VANTOR_FORWARD(Ssl, void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX* ctx, void* u), (ctx, u))
VANTOR_FORWARD(Ssl, int, SSL_CTX_set_default_verify_paths, (SSL_CTX* ctx), (ctx))
VANTOR_FORWARD(Ssl, int, SSL_CTX_set_ex_data, (SSL_CTX* ssl, int idx, void* data), (ssl, idx, data))
VANTOR_FORWARD(Ssl, uint64_t, SSL_CTX_set_options, (SSL_CTX* ctx, uint64_t op), (ctx, op))
VANTOR_FORWARD(Ssl, void, SSL_CTX_set_verify, (SSL_CTX* ctx, int mode, SSL_verify_cb callback),
               (ctx, mode, callback))
VANTOR_FORWARD(Ssl, int, SSL_accept, (SSL* ssl), (ssl))
VANTOR_FORWARD(Ssl, int, SSL_connect, (SSL* ssl), (ssl))
VANTOR_FORWARD(Ssl, long, SSL_ctrl, (SSL* ssl, int cmd, long larg, void* parg),
               (ssl, cmd, larg, parg))
VANTOR_FORWARD(Ssl, void, SSL_SESSION_free, (SSL_SESSION* session), (session))
VANTOR_FORWARD(Ssl, int, SSL_SESSION_up_ref, (SSL_SESSION* session), (session))
VANTOR_FORWARD(Ssl, void, SSL_free, (SSL* ssl), (ssl))
VANTOR_FORWARD(Ssl, X509_VERIFY_PARAM*, SSL_get0_param, (SSL* ssl), (ssl))
VANTOR_FORWARD(Ssl, SSL_SESSION*, SSL_get1_session, (SSL* ssl), (ssl))
VANTOR_FORWARD(Ssl, int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code))
VANTOR_FORWARD(Ssl, void*, SSL_get_ex_data, (const SSL* ssl, int idx), (ssl, idx))
VANTOR_FORWARD(Ssl, int, SSL_get_ex_data_X509_STORE_CTX_idx, (), ())
VANTOR_FORWARD(Ssl, int, SSL_get_shutdown, (const SSL* ssl), (ssl))
VANTOR_FORWARD(Ssl, SSL_verify_cb, SSL_get_verify_callback, (const SSL* s), (s))
VANTOR_FORWARD(Ssl, int, SSL_get_verify_mode, (const SSL* s), (s))
VANTOR_FORWARD(Ssl, long, SSL_get_verify_result, (const SSL* ssl), (ssl))
VANTOR_FORWARD(Ssl, SSL*, SSL_new, (SSL_CTX* ctx), (ctx))
VANTOR_FORWARD(Ssl, int, SSL_read, (SSL* ssl, void* buf, int num), (ssl, buf, num))
VANTOR_FORWARD(Ssl, void, SSL_set_bio, (SSL* s, BIO* rbio, BIO* wbio), (s, rbio, wbio))
VANTOR_FORWARD(Ssl, int, SSL_set_ex_data, (SSL* ssl, int idx, void* data), (ssl, idx, data))
VANTOR_FORWARD(Ssl, int, SSL_set_session, (SSL* ssl, SSL_SESSION* session), (ssl, session))
VANTOR_FORWARD(Ssl, void, SSL_set_verify, (SSL* s, int mode, SSL_verify_cb callback),
               (s, mode, callback))
VANTOR_FORWARD(Ssl, int, SSL_write, (SSL* ssl, const void* buf, int num), (ssl, buf, num))
VANTOR_FORWARD(Ssl, const SSL_METHOD*, TLS_client_method, (), ())
VANTOR_FORWARD(Ssl, const SSL_METHOD*, TLS_method, (), ())
VANTOR_FORWARD(Ssl, const SSL_METHOD*, TLS_server_method, (), ())
VANTOR_FORWARD(Nettle, void, nettle_gcm_aes256_decrypt,
               (struct gcm_aes256_ctx* ctx, size_t length, uint8_t* dst, const uint8_t* src),
               (ctx, length, dst, src))
VANTOR_FORWARD(Nettle, void, nettle_gcm_aes256_digest,
               (struct gcm_aes256_ctx* ctx, size_t length, uint8_t* digest),
               (ctx, length, digest))
VANTOR_FORWARD(Nettle, void, nettle_gcm_aes256_encrypt,
               (struct gcm_aes256_ctx* ctx, size_t length, uint8_t* dst, const uint8_t* src),
               (ctx, length, dst, src))
VANTOR_FORWARD(Nettle, void, nettle_gcm_aes256_set_iv,
               (struct gcm_aes256_ctx* ctx, size_t length, const uint8_t* iv),
               (ctx, length, iv))
VANTOR_FORWARD(Nettle, void, nettle_gcm_aes256_set_key,
               (struct gcm_aes256_ctx* ctx, const uint8_t* key), (ctx, key))
VANTOR_FORWARD(Nettle, int, nettle_memeql_sec, (const void* a, const void* b, size_t n),
               (a, b, n))
// clang-format on
