#include "core/vault.hpp"

#include "core/state_files.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

namespace vantor::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "vantor::core::keychain";
constexpr std::string_view kDecryptionFailed =
    "Decryption failed — vault key may have changed. Run: tvk login <provider>";

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  if (code == 0) {
    return "unknown cipher error";
  }
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  ERR_clear_error();
  return buffer;
}

[[noreturn]] void encryption_failed(std::string_view why) {
  throw std::runtime_error(fmt::format("Encryption failed: {}", why));
}

std::array<unsigned char, kVaultNonceSize> random_nonce() {
  std::array<unsigned char, kVaultNonceSize> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    encryption_failed(openssl_error());
  }
  return nonce;
}

// Wipes a string holding key bytes before it is freed.
struct Wiped {
  std::string& text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

} // namespace

VaultKey::VaultKey(std::string_view bytes) {
  if (bytes.size() != kVaultKeySize) {
    throw std::invalid_argument("vault key of wrong length");
  }
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

VaultKey::~VaultKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::string vault_seal(const VaultKey& key, const std::array<unsigned char, kVaultNonceSize>& nonce,
                       std::string_view plaintext) {
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kVaultTagSize) {
    encryption_failed("plaintext too long");
  }
  Cipher ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kVaultNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    encryption_failed(openssl_error());
  }
  std::string out(kVaultNonceSize + plaintext.size() + kVaultTagSize, '\0');
  std::copy(nonce.begin(), nonce.end(), out.begin());
  auto* cipher_text = reinterpret_cast<unsigned char*>(out.data() + kVaultNonceSize);
  int written = 0;
  int final_written = 0;
  if (EVP_EncryptUpdate(ctx.get(), cipher_text, &written,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher_text + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kVaultTagSize,
                          cipher_text + plaintext.size()) != 1) {
    encryption_failed(openssl_error());
  }
  return out;
}

std::string vault_open(const VaultKey& key, std::string_view sealed) {
  if (sealed.size() < kVaultNonceSize + kVaultTagSize ||
      sealed.size() > static_cast<std::size_t>(INT_MAX)) {
    throw std::runtime_error(std::string(kDecryptionFailed));
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  const std::size_t cipher_size = sealed.size() - kVaultNonceSize - kVaultTagSize;
  // The tag must be writable for OpenSSL's interface.
  std::array<unsigned char, kVaultTagSize> tag{};
  std::copy(bytes + kVaultNonceSize + cipher_size, bytes + sealed.size(), tag.begin());

  Cipher ctx(EVP_CIPHER_CTX_new());
  std::string plain(cipher_size, '\0');
  int written = 0;
  int final_written = 0;
  // OpenSSL compares the tag in constant time.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kVaultNonceSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                        bytes + kVaultNonceSize, static_cast<int>(cipher_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kVaultTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written,
                          &final_written) == 1;
  if (!ok) {
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    throw std::runtime_error(std::string(kDecryptionFailed));
  }
  return plain;
}

Vault::Vault(fs::path config_dir) : config_dir_(std::move(config_dir)) {}

fs::path Vault::key_path() const { return config_dir_ / "vault.key"; }
fs::path Vault::dir() const { return config_dir_ / "vault"; }
fs::path Vault::token_file_path(std::string_view provider_id) const {
  return dir() / (std::string(provider_id) + ".enc");
}
fs::path Vault::client_registration_path(std::string_view provider_id) const {
  return dir() / (std::string(provider_id) + "-client.enc");
}

VaultKey Vault::load_or_create_key() const {
  util::LoadOrCreate how;
  how.usable = [](std::string_view bytes) { return bytes.size() == kVaultKeySize; };
  how.make = [] {
    std::string bytes(kVaultKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()),
                   static_cast<int>(bytes.size())) != 1) {
      throw util::FileWriteError(std::make_error_code(std::errc::io_error),
                                 "random source: " + openssl_error());
    }
    return bytes;
  };
  how.mode = util::FileMode::Private;
  how.on_read_error = util::OnReadError::Throw;
  how.on_unusable = [] { util::log::warn(kLogTarget, "Vault key is corrupted, regenerating"); };
  std::string bytes;
  try {
    bytes = util::load_or_create_file(key_path(), how);
  } catch (const util::FileReadError&) {
    std::throw_with_nested(std::runtime_error("Failed to read vault key"));
  } catch (const util::FileWriteError&) {
    std::throw_with_nested(std::runtime_error("Failed to write vault key"));
  }
  Wiped wipe{bytes};
  return VaultKey(bytes);
}

void Vault::encrypt_and_write(const fs::path& path, std::string_view plaintext) const {
  const VaultKey key = load_or_create_key();
  const std::string sealed = vault_seal(key, random_nonce(), plaintext);
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    util::create_private_directories(parent);
  }
  try {
    util::write_file_atomic(path, sealed, util::FileMode::Private);
  } catch (...) {
    std::throw_with_nested(std::runtime_error(fmt::format("Failed to write {}", path.string())));
  }
}

std::optional<std::string> Vault::decrypt_file(const fs::path& path) const {
  auto sealed = util::read_file_if_exists(path);
  if (!sealed) {
    return std::nullopt;
  }
  if (sealed->size() < kVaultNonceSize) {
    throw std::runtime_error(fmt::format("Encrypted file too short: {}", path.string()));
  }
  return vault_open(load_or_create_key(), *sealed);
}

void Vault::store_tokens(std::string_view provider_id, const plugin::AuthTokens& tokens) const {
  std::string json;
  try {
    json = plugin::to_json_string(tokens);
  } catch (...) {
    std::throw_with_nested(std::runtime_error("Failed to serialize tokens"));
  }
  Wiped wipe{json};
  encrypt_and_write(token_file_path(provider_id), json);
  clear_needs_login(config_dir_, provider_id);
  util::log::debug(kLogTarget, "Stored encrypted tokens for provider {}", provider_id);
}

std::optional<plugin::AuthTokens> Vault::load_tokens(std::string_view provider_id) const {
  auto plain = decrypt_file(token_file_path(provider_id));
  if (!plain) {
    return std::nullopt;
  }
  Wiped wipe{*plain};
  try {
    return plugin::auth_tokens_from_json(*plain);
  } catch (...) {
    std::throw_with_nested(
        std::runtime_error(fmt::format("Failed to deserialize tokens for {}", provider_id)));
  }
}

void Vault::clear_provider_data(std::string_view provider_id) const {
  for (const fs::path& path :
       {token_file_path(provider_id), client_registration_path(provider_id)}) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
      throw fs::filesystem_error("remove", path, ec);
    }
  }
  util::log::info(kLogTarget, "Cleared all stored data for provider {}", provider_id);
}

} // namespace vantor::core
