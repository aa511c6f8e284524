#pragma once
// minisign public keys and signatures (Ed25519, with libsodium), as the updater checks
// downloaded updates.
//
// A public-key file is two lines: an untrusted comment, then the Base64 of the algorithm tag
// "Ed", the 8-byte key id and the 32-byte Ed25519 key. A signature file is four lines: an
// untrusted comment; the Base64 of the algorithm tag ("ED": the signature covers the BLAKE2b-512
// digest of the data; "Ed": the data itself), the signer's key id and the 64-byte signature;
// "trusted comment: " and the trusted comment; the Base64 of the global signature, which covers
// the signature and the trusted comment together.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace framework::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for "Ed"
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// A key id as 16 upper-case hexadecimal digits, last byte first: the number that minisign
// prints in a public key's untrusted comment (the command leaves out leading zeros).
std::string key_id_text(const KeyId& id);

// The public-key file's text.
base::Result<PublicKey> parse_public_key(std::string_view file);
// The Base64 of the public-key file (the form an application carries in its settings).
base::Result<PublicKey> decode_public_key(std::string_view base64_file);

// The signature file's text. Every line may end with "\n" (or "\r\n"); the last one may also
// end without.
base::Result<Signature> parse_signature(std::string_view file);
// The Base64 of the signature file (the form an update feed carries).
base::Result<Signature> decode_signature(std::string_view base64_file);

// Fails unless the signature names `key` by its key id (a cheap first check).
base::Status check_key_id(const PublicKey& key, const Signature& signature);
// Fails unless the trusted comment is the signer's: the key id is the key's and the global
// signature covers the signature and the trusted comment. Needs none of the signed data.
base::Status verify_trusted_comment(const PublicKey& key, const Signature& signature);
// Fails unless the signature was made with `key`: its key id is the key's, its signature
// covers exactly `data`, and its global signature covers the signature and trusted comment.
base::Status verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);
// The same over the whole content of the open file `fd` (read from its start, not changed).
base::Status verify_file(const PublicKey& key, const Signature& signature, int fd);

}  // namespace framework::minisign
