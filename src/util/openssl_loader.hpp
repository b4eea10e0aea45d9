// The program's OpenSSL is loaded on first use. Most commands never encrypt or open a TLS
// connection, and a library with OpenSSL's tables costs every start about a hundred pages of
// relocations; so the executable links no OpenSSL at all. It defines each OpenSSL function it
// calls (declared by OpenSSL's own headers, so the compiler checks every signature) as a small
// forwarder that loads libcrypto, or libssl, the first time any of them runs and then calls the
// library's function. Only the executable is built this way: the tests link OpenSSL itself.
#pragma once

namespace vantor::util {

enum class OpenSslLibrary { Crypto, Ssl };

// The library's function of that name. Loads the library on the first call; one that cannot be
// loaded or lacks the function ends the program with a message, as a missing shared library
// would at start.
void* openssl_function(OpenSslLibrary library, const char* name);

} // namespace vantor::util
