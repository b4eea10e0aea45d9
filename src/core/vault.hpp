// The token vault: each provider's session (and the AWS client registration) encrypted with
// AES-256-GCM under a random key kept in vault.key beside the vault. Nothing is held in memory:
// every operation reads the key and the file afresh, so processes share the vault through the
// file system alone.
//
// File format: 12-byte random nonce, ciphertext, 16-byte tag (no associated data).
#pragma once

#include "plugin/mod.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::core {

inline constexpr std::size_t kVaultKeySize = 32;
inline constexpr std::size_t kVaultNonceSize = 12;
inline constexpr std::size_t kVaultTagSize = 16;

// The key bytes, wiped when the value goes away.
class VaultKey {
public:
  VaultKey() = default;
  explicit VaultKey(std::string_view bytes); // exactly kVaultKeySize bytes
  VaultKey(const VaultKey&) = default;
  VaultKey& operator=(const VaultKey&) = default;
  ~VaultKey();

  const unsigned char* data() const { return bytes_.data(); }
  bool operator==(const VaultKey&) const = default;

private:
  std::array<unsigned char, kVaultKeySize> bytes_{};
};

// nonce + ciphertext + tag of `plaintext`.
std::string vault_seal(const VaultKey& key, const std::array<unsigned char, kVaultNonceSize>& nonce,
                       std::string_view plaintext);
// The plaintext of a sealed file; throws the "Decryption failed" error when the tag does not
// match or the file is shorter than a nonce and a tag.
std::string vault_open(const VaultKey& key, std::string_view sealed);

// The vault of one configuration directory.
class Vault {
public:
  explicit Vault(std::filesystem::path config_dir);

  const std::filesystem::path& config_dir() const { return config_dir_; }
  std::filesystem::path key_path() const;
  std::filesystem::path dir() const;
  std::filesystem::path token_file_path(std::string_view provider_id) const;
  std::filesystem::path client_registration_path(std::string_view provider_id) const;

  // The key in vault.key; a missing key, or one of the wrong length, is replaced by a new one
  // (which makes every existing vault file unreadable). Racing processes agree on one key.
  VaultKey load_or_create_key() const;
  void encrypt_and_write(const std::filesystem::path& path, std::string_view plaintext) const;
  // None when the file does not exist.
  std::optional<std::string> decrypt_file(const std::filesystem::path& path) const;

  // Stores a session and clears the provider's needs-login mark.
  void store_tokens(std::string_view provider_id, const plugin::AuthTokens& tokens) const;
  // None when the provider has no session stored.
  std::optional<plugin::AuthTokens> load_tokens(std::string_view provider_id) const;
  // Deletes the session and the client registration.
  void clear_provider_data(std::string_view provider_id) const;

  // Throws, as clear_provider_data would, when the provider's files exist and their directory
  // does not let them be deleted (a read-only file system, missing permission); nothing is
  // deleted. For those who must not act before they know the local session can go.
  void check_clearable(std::string_view provider_id) const;
  // Throws "Failed to write {vault directory}" with the system's reason when a session could
  // not be stored now (the key cannot be read or made, the directory is read-only or full).
  void check_writable() const;

private:
  std::filesystem::path config_dir_;
};

} // namespace vantor::core
