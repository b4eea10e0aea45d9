/*
 * Encodes bytes with OpenSSL's EVP_EncodeBlock, which writes a NUL-terminated string.
 */
#include "util/base64.hpp"

#include <openssl/evp.h>

#include <climits>
#include <stdexcept>

namespace vantor::util {

std::string base64_encode(std::string_view bytes) {
  if (bytes.size() > std::size_t(INT_MAX) / 4 * 3) {
    throw std::length_error("too many bytes for Base64");
  }
  // Four characters per started group of three bytes, plus the NUL: 5 bytes need 8 + 1. The resize
  // drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(std::size_t(written));
  return out;
}

} // namespace vantor::util
