/*
 * Seals and opens vault files with AES-256-GCM through nettle, and keeps the key in vault.key
 * through util::load_or_create_file. Every Vault operation loads the key afresh. A write seals the
 * plaintext under a fresh random nonce and writes it to a private file. A read returns none for a
 * missing file and otherwise opens it with the key. Token sessions go through this path as JSON.
 * Key bytes, GCM key schedules and plaintext copies are wiped with explicit_bzero when they go out
 * of scope.
 */
#include "core/vault.hpp"

#include "core/state_files.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

#include <fmt/format.h>
#include <nettle/gcm.h>
#include <nettle/memops.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace vantor::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "vantor::core::keychain";
// A wrong key and an altered or truncated file both give this same message.
constexpr std::string_view kDecryptionFailed =
    "Decryption failed — vault key may have changed. Run: tvk login <provider>";

// AES-256-GCM comes from nettle: OpenSSL 3 builds every cipher of its default provider on the
// first use of any, and loading libcrypto relocates about a hundred pages, several milliseconds
// that every credential-process and exec would pay for one small decryption. TLS stays with
// OpenSSL. The key schedule is wiped when the cipher goes.
class Gcm {
public:
  // The nonce must point to kVaultNonceSize bytes; vault_open passes the start of the sealed data,
  // where the nonce is stored.
  Gcm(const VaultKey& key, const unsigned char* nonce) {
    gcm_aes256_set_key(&ctx_, key.data());
    gcm_aes256_set_iv(&ctx_, kVaultNonceSize, nonce);
  }
  ~Gcm() { explicit_bzero(&ctx_, sizeof ctx_); }
  // Not copyable, so the key schedule exists once and is wiped once.
  Gcm(const Gcm&) = delete;
  Gcm& operator=(const Gcm&) = delete;

  gcm_aes256_ctx* get() { return &ctx_; }

private:
  gcm_aes256_ctx ctx_{};
};

// Takes the oldest queued error, formats it (cut to 255 characters) and clears the rest of the
// queue; with nothing queued it gives a generic text.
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

// Each call draws a new nonce, so sealing the same plaintext twice gives different files; a failed
// draw throws instead of sealing with the zeroed array.
std::array<unsigned char, kVaultNonceSize> random_nonce() {
  std::array<unsigned char, kVaultNonceSize> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    encryption_failed(openssl_error());
  }
  return nonce;
}

// Wipes a string holding key bytes before it is freed.
struct Wiped {
  // The string must outlive the guard; declared after the string, the guard runs first at scope
  // exit, also when an exception leaves the scope.
  std::string& text;
  ~Wiped() { explicit_bzero(text.data(), text.size()); }
};

} // namespace

// For example, 31 or 33 bytes throw invalid_argument; only exactly 32 are copied.
VaultKey::VaultKey(std::string_view bytes) {
  if (bytes.size() != kVaultKeySize) {
    throw std::invalid_argument("vault key of wrong length");
  }
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

// Each copy wipes its own bytes.
VaultKey::~VaultKey() { explicit_bzero(bytes_.data(), bytes_.size()); }

// Output size is nonce + plaintext + tag: a 5-byte plaintext gives 12 + 5 + 16 = 33 bytes, with
// the ciphertext written in place after the nonce and the tag appended at the end.
std::string vault_seal(const VaultKey& key, const std::array<unsigned char, kVaultNonceSize>& nonce,
                       std::string_view plaintext) {
  std::string out(kVaultNonceSize + plaintext.size() + kVaultTagSize, '\0');
  std::copy(nonce.begin(), nonce.end(), out.begin());
  auto* cipher_text = reinterpret_cast<unsigned char*>(out.data() + kVaultNonceSize);
  Gcm gcm(key, nonce.data());
  gcm_aes256_encrypt(gcm.get(), plaintext.size(), cipher_text,
                     reinterpret_cast<const unsigned char*>(plaintext.data()));
  // The digest must follow encryption, since it authenticates the data already processed.
  gcm_aes256_digest(gcm.get(), kVaultTagSize, cipher_text + plaintext.size());
  return out;
}

// The shortest accepted input is 28 bytes, which opens to an empty plaintext.
std::string vault_open(const VaultKey& key, std::string_view sealed) {
  if (sealed.size() < kVaultNonceSize + kVaultTagSize) {
    throw std::runtime_error(std::string(kDecryptionFailed));
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  // For example, 33 sealed bytes leave 33 - 12 - 16 = 5 bytes of ciphertext.
  const std::size_t cipher_size = sealed.size() - kVaultNonceSize - kVaultTagSize;
  std::string plain(cipher_size, '\0');
  std::array<unsigned char, kVaultTagSize> tag{};
  {
    Gcm gcm(key, bytes);
    gcm_aes256_decrypt(gcm.get(), cipher_size, reinterpret_cast<unsigned char*>(plain.data()),
                       bytes + kVaultNonceSize);
    gcm_aes256_digest(gcm.get(), tag.size(), tag.data());
  }
  // Compared in constant time.
  if (memeql_sec(tag.data(), bytes + kVaultNonceSize + cipher_size, tag.size()) == 0) {
    // The plaintext was written before authentication, so it is wiped before the error leaves.
    explicit_bzero(plain.data(), plain.size());
    throw std::runtime_error(std::string(kDecryptionFailed));
  }
  return plain;
}

Vault::Vault(fs::path config_dir) : config_dir_(std::move(config_dir)) {}

fs::path Vault::key_path() const { return config_dir_ / "vault.key"; }
fs::path Vault::dir() const { return config_dir_ / "vault"; }
// The provider id is used as it stands in the file name, next to its "-client.enc" registration
// file.
fs::path Vault::token_file_path(std::string_view provider_id) const {
  return dir() / (std::string(provider_id) + ".enc");
}
fs::path Vault::client_registration_path(std::string_view provider_id) const {
  return dir() / (std::string(provider_id) + "-client.enc");
}

// Read errors are set to throw rather than regenerate, so only a missing key or one of the wrong
// length leads to a new key.
VaultKey Vault::load_or_create_key() const {
  util::LoadOrCreate how;
  how.usable = [](std::string_view bytes) { return bytes.size() == kVaultKeySize; };
  how.make = [] {
    std::string bytes(kVaultKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()),
                   static_cast<int>(bytes.size())) != 1) {
      // A failed random draw is reported as a write error, so it surfaces as "Failed to write
      // vault key".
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
    // The util error stays nested inside the new one for callers that unwind it.
    std::throw_with_nested(std::runtime_error("Failed to read vault key"));
  } catch (const util::FileWriteError&) {
    std::throw_with_nested(std::runtime_error("Failed to write vault key"));
  }
  // VaultKey copies the bytes, and the guard then wipes this string on return.
  Wiped wipe{bytes};
  return VaultKey(bytes);
}

// Errors from the write itself are wrapped with the path; errors from loading the key or creating
// the directory pass through as thrown.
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

// A missing file returns before the key is touched, so reading an absent session never creates
// vault.key.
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

// The needs-login mark is cleared only after the write succeeds; a failed write throws first and
// leaves the mark.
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
  // The decrypted JSON is wiped whether parsing succeeds or throws.
  Wiped wipe{*plain};
  try {
    return plugin::auth_tokens_from_json(*plain);
  } catch (...) {
    std::throw_with_nested(
        std::runtime_error(fmt::format("Failed to deserialize tokens for {}", provider_id)));
  }
}

// fs::remove with an error code treats a missing file as no error. The first real failure throws,
// so a registration file may stay after its token file is gone.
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

// symlink_status counts a dangling link as present. Removal needs write and search permission on
// the directory, not the file, so the parent is checked.
void Vault::check_clearable(std::string_view provider_id) const {
  for (const fs::path& path :
       {token_file_path(provider_id), client_registration_path(provider_id)}) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) {
      continue;
    }
    // access() also reports a read-only file system, which root's permissions do not override.
    if (::access(path.parent_path().c_str(), W_OK | X_OK) != 0) {
      // errno still holds the reason access() failed.
      throw fs::filesystem_error("remove", path, std::error_code(errno, std::generic_category()));
    }
  }
}

void Vault::check_writable() const {
  // About as much as a session takes, so that a full disk shows too.
  constexpr std::size_t kProbeSize = 4096;
  // The key is discarded; the call only creates it or throws when it cannot be read or made.
  load_or_create_key();
  const fs::path probe = dir() / ".write-check";
  try {
    util::create_private_directories(dir());
    util::write_file_atomic(probe, std::string(kProbeSize, '\0'), util::FileMode::Private);
  } catch (...) {
    std::throw_with_nested(std::runtime_error(fmt::format("Failed to write {}", dir().string())));
  }
  std::error_code ignored;
  // A probe that cannot be removed is left in place; the write already succeeded.
  fs::remove(probe, ignored);
}

} // namespace vantor::core
