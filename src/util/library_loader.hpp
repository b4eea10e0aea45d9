// The program's crypto libraries are loaded on first use. Most commands never touch the vault or
// open a TLS connection, and a library with OpenSSL's tables costs every start about a hundred
// pages of relocations; so the executable links neither OpenSSL nor nettle. It defines each of
// their functions it calls (declared by the libraries' own headers, so the compiler checks every
// signature) as a small forwarder that loads libcrypto, libssl or libnettle the first time any of
// them runs and then calls the library's function. Only the executable is built this way: the
// tests link the libraries themselves.
#pragma once

namespace vantor::util {

enum class LoadedLibrary { Crypto, Ssl, Nettle };

// The library's function of that name. Loads the library on the first call; one that cannot be
// loaded or lacks the function ends the program with a message, as a missing shared library
// would at start.
void* library_function(LoadedLibrary library, const char* name);

} // namespace vantor::util
