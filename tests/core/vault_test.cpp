/*
 * Tests the vault's AES-256-GCM sealing and the Vault class's files on disk. The cipher tests call
 * vault_seal and vault_open directly, against a fixed answer and against OpenSSL run on the same
 * key and nonce. The VaultTest fixture gives each test its own config folder and a Vault rooted
 * there. Those tests check file modes, the per-file size overhead, how damaged files and keys
 * fail, and how two concurrent callers end up with one key and one session token. Failures are
 * compared as the vector of messages that test::error_of returns, so each expectation fixes the
 * whole list.
 */
#include "core/vault.hpp"

#include "core/error_chain.hpp"
#include "core/race.hpp"
#include "core/state_files.hpp"
#include "support/test_env.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace vantor::core {
namespace {

namespace fs = std::filesystem;
using plugin::AuthTokens;
using vantor::testing::file_mode;
using vantor::testing::read_file;
using vantor::testing::TestEnv;

const std::string kDecryptionFailed =
    "Decryption failed — vault key may have changed. Run: tvk login <provider>";

// Turns each pair of hex digits into one byte, so "cea7" gives the two bytes 0xce and 0xa7; a
// trailing odd digit is dropped by the i + 1 bound, and a non-hex pair makes std::stoi throw.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

AuthTokens sample_tokens() {
  AuthTokens tokens;
  tokens.provider_id = "aws";
  tokens.secrets = {{"access_token", "at"}, {"refresh_token", "rt"}};
  // The refresh expiry lies 86,400 seconds (one day) after the session expiry, so a swap of the
  // two fields would not compare equal.
  tokens.session_expires_at = util::Timestamp(std::chrono::seconds(1'700'000'000));
  tokens.refresh_expires_at = util::Timestamp(std::chrono::seconds(1'700'086'400));
  return tokens;
}

class VaultTest : public ::testing::Test {
protected:
  // Members are built in declaration order: env, then dir from env, then vault from dir, so this
  // order must not change.
  TestEnv env;
  fs::path dir = env.config_dir();
  Vault vault{dir};
};

TEST(VaultCipher, KnownAnswer) {
  // AES-256-GCM, all-zero key and nonce, one zero block (GCM specification, test case 14).
  const VaultKey key(std::string(32, '\0'));
  const std::array<unsigned char, kVaultNonceSize> nonce{};
  const std::string sealed = vault_seal(key, nonce, std::string(16, '\0'));
  EXPECT_EQ(sealed, std::string(12, '\0') + unhex("cea7403d4d606b6e074ec5d3baf39d18") +
                        unhex("d0d1c8a799996bf0265b98b5d48ab919"));
  // vault_open takes the whole sealed string, nonce included, and gives back only the plain text.
  EXPECT_EQ(vault_open(key, sealed), std::string(16, '\0'));
}

// AES-256-GCM through OpenSSL, which wrote the vaults of earlier versions: nonce, cipher text and
// tag, as the vault lays them out. Decrypts when `decrypt`, and then nothing on a bad tag.
std::optional<std::string> openssl_gcm(bool decrypt, const std::string& key, std::string_view in) {
  // Encrypting reads nonce plus plain text with no tag; decrypting reads nonce, cipher text and
  // tag. For a 1000-byte text the input is nonce plus 1000 bytes and the output nonce plus 1000
  // bytes plus the tag.
  const std::size_t tag_size = decrypt ? kVaultTagSize : 0;
  const auto* nonce = reinterpret_cast<const unsigned char*>(in.data());
  const auto* body = nonce + kVaultNonceSize;
  const int body_size = static_cast<int>(in.size() - kVaultNonceSize - tag_size);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // The output starts with the input's nonce, so a sealed result has the same layout as the
  // vault's and can be compared byte for byte.
  std::string out(in.substr(0, kVaultNonceSize));
  out.resize(kVaultNonceSize + body_size + kVaultTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + kVaultNonceSize;
  int n = 0;
  if (decrypt) {
    std::string tag(in.substr(in.size() - kVaultTagSize));
    // The expected tag must be set after the update and before the final step, which is where GCM
    // checks it and fails on a mismatch.
    const bool ok =
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), dst, &n, body, body_size) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kVaultTagSize, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), dst + n, &n) == 1;
    if (!ok) {
      return std::nullopt;
    }
    return out.substr(kVaultNonceSize, body_size);
  }
  // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions returning
  // void.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, nonce), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), dst, &n, body, body_size), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), dst + n, &n), 1);
  // The tag is only available after the final step, and it is written straight after the cipher
  // text.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kVaultTagSize, dst + body_size),
            1);
  return out;
}

TEST(VaultCipher, OpensWhatOpenSslSealedAndTheOtherWayRound) {
  std::string key_bytes(kVaultKeySize, '\0');
  std::array<unsigned char, kVaultNonceSize> nonce{};
  ASSERT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(key_bytes.data()), kVaultKeySize), 1);
  ASSERT_EQ(RAND_bytes(nonce.data(), kVaultNonceSize), 1);
  const VaultKey key(key_bytes);
  // Lengths around the cipher's 16-byte blocks, and a token document's size.
  for (const std::size_t size : {0, 1, 15, 16, 17, 1000}) {
    SCOPED_TRACE(size);
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      // Bytes i * 7 + 3, wrapping at 256, so the text is not uniform and a misplaced byte shows.
      text[i] = static_cast<char>(i * 7 + 3);
    }
    const std::string nonce_text(nonce.begin(), nonce.end());
    const auto by_openssl = openssl_gcm(false, key_bytes, nonce_text + text);
    ASSERT_TRUE(by_openssl);
    EXPECT_EQ(vault_open(key, *by_openssl), text);
    const std::string sealed = vault_seal(key, nonce, text);
    // With the same key and nonce, vault_seal must produce exactly OpenSSL's bytes, not merely
    // something it can open.
    EXPECT_EQ(sealed, *by_openssl);
    EXPECT_EQ(openssl_gcm(true, key_bytes, sealed), text);
    // A changed tag is refused by both.
    std::string forged = sealed;
    // Flipping the lowest bit of the last byte changes only the tag.
    forged.back() = static_cast<char>(forged.back() ^ 1);
    EXPECT_EQ(openssl_gcm(true, key_bytes, forged), std::nullopt);
    EXPECT_THROW(vault_open(key, forged), std::runtime_error);
  }
}

TEST_F(VaultTest, StoreAndLoad) {
  mark_needs_login(dir, "aws");
  vault.store_tokens("aws", sample_tokens());

  EXPECT_EQ(fs::file_size(dir / "vault.key"), 32u);
  EXPECT_EQ(file_mode(dir / "vault.key"), 0600u);
  EXPECT_EQ(file_mode(dir / "vault"), 0700u);
  const fs::path file = dir / "vault" / "aws.enc";
  EXPECT_EQ(vault.token_file_path("aws"), file);
  EXPECT_EQ(vault.client_registration_path("aws"), dir / "vault" / "aws-client.enc");
  EXPECT_EQ(file_mode(file), 0600u);
  // Each token file is the JSON text plus 28 bytes, the nonce and tag added around the cipher
  // text.
  EXPECT_EQ(fs::file_size(file), plugin::to_json_string(sample_tokens()).size() + 28);
  EXPECT_FALSE(needs_login_flagged(dir, "aws"));
  EXPECT_EQ(vault.load_tokens("aws"), sample_tokens());
  // A provider that was never stored gives nullopt rather than an error.
  EXPECT_EQ(vault.load_tokens("gcp"), std::nullopt);

  // A fresh nonce every time: different bytes, same document.
  const std::string first = read_file(file);
  vault.store_tokens("aws", sample_tokens());
  EXPECT_NE(read_file(file), first);
  EXPECT_EQ(vault.decrypt_file(file), plugin::to_json_string(sample_tokens()));
  // No temporaries left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "vault"), fs::directory_iterator()), 1);
}

TEST_F(VaultTest, DamagedFilesFailAndStayAsTheyAre) {
  vault.store_tokens("aws", sample_tokens());
  const fs::path file = vault.token_file_path("aws");
  const std::string good = read_file(file);
  const std::string key = read_file(dir / "vault.key");

  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"11 bytes", [&] { env.write_file(file, good.substr(0, 11)); },
       "Encrypted file too short: " + file.string()},
      {"12 bytes", [&] { env.write_file(file, good.substr(0, 12)); }, kDecryptionFailed},
      {"20 bytes", [&] { env.write_file(file, good.substr(0, 20)); }, kDecryptionFailed},
      {"nonce bit", [&] { env.write_file(file, std::string(good).replace(0, 1, 1, good[0] ^ 1)); },
       kDecryptionFailed},
      {"ciphertext bit",
       [&] { env.write_file(file, std::string(good).replace(20, 1, 1, good[20] ^ 0x40)); },
       kDecryptionFailed},
      {"tag bit",
       [&] {
         // Flips the high bit of the final byte, which belongs to the tag.
         const std::size_t last = good.size() - 1;
         env.write_file(file, std::string(good).replace(last, 1, 1, good[last] ^ 0x80));
       },
       kDecryptionFailed},
      {"other key", [&] { env.write_file(dir / "vault.key", std::string(32, 'k')); },
       kDecryptionFailed},
      {"key deleted", [&] { fs::remove(dir / "vault.key"); }, kDecryptionFailed},
  };
  // Each case starts from the good file and key, so damage from the previous case never carries
  // over.
  for (const auto& c : cases) {
    env.write_file(file, good);
    env.write_file(dir / "vault.key", key);
    c.damage();
    const std::string damaged = read_file(file);
    // A failed load must raise exactly the one expected message, and it must leave the damaged
    // file as it was rather than delete or rewrite it.
    EXPECT_EQ(test::error_of([&] { vault.load_tokens("aws"); }),
              std::vector<std::string>{c.message})
        << c.name;
    EXPECT_EQ(read_file(file), damaged) << c.name;
  }
  // A deleted key was replaced by a new one.
  EXPECT_EQ(fs::file_size(dir / "vault.key"), 32u);
  EXPECT_NE(read_file(dir / "vault.key"), key);
}

TEST_F(VaultTest, ShortKeyIsRegeneratedWithWarning) {
  vault.store_tokens("aws", sample_tokens());
  // 31 bytes is one short of the 32 that StoreAndLoad shows a key file holds.
  env.write_file(dir / "vault.key", std::string(31, 'k'));
  std::vector<std::string> lines;
  // Log lines at warn and above go into `lines`; the sink captures that local vector by reference.
  util::log::init(*util::log::Filter::parse("warn"), util::log::Color::Off,
                  [&](std::string_view line) { lines.emplace_back(line); });
  const auto error = test::error_of([&] { vault.load_tokens("aws"); });
  // Reset straight after the call and before any ASSERT can return early, so the logger never
  // writes into `lines` after it is gone.
  util::log::reset();

  // The regenerated key differs from the one the file was sealed with, so the load still fails to
  // decrypt.
  EXPECT_EQ(error, std::vector<std::string>{kDecryptionFailed});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Vault key is corrupted, regenerating"), std::string::npos) << lines[0];
  EXPECT_EQ(fs::file_size(dir / "vault.key"), 32u);
  EXPECT_EQ(file_mode(dir / "vault.key"), 0600u);
}

TEST_F(VaultTest, UnreadableKeyAndForeignDocument) {
  // A directory at the key path makes reading the key fail.
  fs::create_directories(dir / "vault.key");
  EXPECT_EQ(test::error_of([&] { vault.load_or_create_key(); }).at(0), "Failed to read vault key");
  // The directory is removed so the calls below can create a real key.
  fs::remove(dir / "vault.key");

  // A correctly sealed document that lacks the token fields, so decryption succeeds and
  // deserializing fails, giving a two-message chain.
  vault.encrypt_and_write(vault.token_file_path("aws"), "{\"provider_id\":\"aws\"}");
  const auto error = test::error_of([&] { vault.load_tokens("aws"); });
  ASSERT_EQ(error.size(), 2u);
  EXPECT_EQ(error[0], "Failed to deserialize tokens for aws");

  // A non-empty directory at gcp's token path makes the store fail with the path in its message.
  fs::create_directories(dir / "vault" / "gcp.enc" / "x");
  EXPECT_EQ(test::error_of([&] { vault.store_tokens("gcp", sample_tokens()); }).at(0),
            "Failed to write " + vault.token_file_path("gcp").string());
}

TEST_F(VaultTest, ClearProviderData) {
  // Clearing a provider with no files must not throw.
  vault.clear_provider_data("aws"); // never signed in: fine
  vault.store_tokens("aws", sample_tokens());
  vault.encrypt_and_write(vault.client_registration_path("aws"), "{}");
  vault.clear_provider_data("aws");
  EXPECT_FALSE(fs::exists(vault.token_file_path("aws")));
  EXPECT_FALSE(fs::exists(vault.client_registration_path("aws")));
  EXPECT_EQ(vault.load_tokens("aws"), std::nullopt);
}

// Processes that find no key or token at the same moment end up sharing one.
TEST_F(VaultTest, RacingProcessesShareKeyAndToken) {
  for (int round = 0; round < 5; ++round) {
    // Each round starts with no config folder, so both racers find no key and no session token.
    fs::remove_all(dir);
    const auto keys = test::race_two([&] {
      const VaultKey key = vault.load_or_create_key();
      // Copies the key's 32 bytes so the two results can be compared as strings.
      return std::string(reinterpret_cast<const char*>(key.data()), kVaultKeySize);
    });
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].size(), 32u);
    EXPECT_EQ(keys[0], keys[1]);
    EXPECT_EQ(read_file(dir / "vault.key"), keys[0]);

    const auto tokens = test::race_two([&] { return load_or_create_session_token(dir); });
    ASSERT_EQ(tokens.size(), 2u);
    // A session token is 36 characters long.
    EXPECT_EQ(tokens[0].size(), 36u);
    EXPECT_EQ(tokens[0], tokens[1]);
    EXPECT_EQ(read_file(dir / "session-token"), tokens[0]);
  }
}

} // namespace
} // namespace vantor::core
