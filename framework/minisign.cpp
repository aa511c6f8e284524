/*
 * Reads minisign keys and signatures and checks data against them with libsodium. Parsing checks
 * the line layout and exact decoded sizes before copying bytes into fixed arrays. Each
 * verification begins with check_key_id, which also initialises the library, then checks the
 * signature over the data or its digest, and last the global signature over the signature and
 * trusted comment. verify_trusted_comment leaves out the data step. The first failing step returns
 * its error, so success means that every step passed.
 */
#include "framework/minisign.hpp"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "base/encoding.hpp"

namespace framework::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
// The trailing space is part of the prefix, so a line that ends right after the colon is refused.
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  static std::once_flag once;
  static bool ok = false;
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure. call_once makes concurrent first callers wait until ok is set.
  std::call_once(once, [] { ok = sodium_init() >= 0; });
  return ok;
}

// The lines of a file: split at "\n", a "\r" before it dropped, and the empty rest after a
// final "\n" not counted.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text and hold no copy, so they are valid only as long as it
  // is. "a\r\nb\n" yields "a" and "b"; empty text yields no lines.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Copies exactly N bytes without a bounds check; the caller must already know that in holds at
// least offset + N bytes.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const base::Bytes& in, std::size_t offset) {
  std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

base::Result<std::string> decode_file(std::string_view base64, const char* what) {
  auto bytes = base::base64_decode_strict(base64);
  if (!bytes) return base::fail(std::string(what) + " is not Base64: " + bytes.error().message);
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

// Walks the bytes from last to first, so an id stored as 01 02 03 04 05 06 07 08 reads
// "0807060504030201".
std::string key_id_text(const KeyId& id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out.push_back(kDigits[*it >> 4]);
    out.push_back(kDigits[*it & 15]);
  }
  return out;
}

base::Result<PublicKey> parse_public_key(std::string_view file) {
  auto fail = [](const std::string& why) { return base::fail("the public key is malformed: " + why); };
  auto lines = lines_of(file);
  if (lines.size() != 2) return fail("expected two lines, an untrusted comment and the key");
  if (!lines[0].starts_with(kUntrusted)) return fail("the first line is not an untrusted comment");
  auto key = base::base64_decode_strict(lines[1]);
  if (!key) return fail("the key line is not Base64");
  // 2 tag bytes, 8 of key id and 32 of key make 42. The exact match is what allows the fixed
  // offsets 2 and 10 below.
  if (key->size() != 42) return fail("the key line holds " + std::to_string(key->size()) + " bytes, not 42");
  if ((*key)[0] != 'E' || (*key)[1] != 'd') return fail("the key is not an Ed25519 key");
  PublicKey out;
  copy_into(out.key_id, *key, 2);
  copy_into(out.key, *key, 10);
  return out;
}

base::Result<PublicKey> decode_public_key(std::string_view base64_file) {
  auto file = decode_file(base64_file, "the public key");
  if (!file) return std::unexpected(file.error());
  return parse_public_key(*file);
}

base::Result<Signature> parse_signature(std::string_view file) {
  auto fail = [](const std::string& why) { return base::fail("the signature is malformed: " + why); };
  auto lines = lines_of(file);
  if (lines.size() != 4) return fail("expected four lines, not " + std::to_string(lines.size()));
  if (!lines[0].starts_with(kUntrusted)) return fail("the first line is not an untrusted comment");
  auto sig = base::base64_decode_strict(lines[1]);
  if (!sig) return fail("the signature line is not Base64");
  // 2 tag bytes, 8 of key id and 64 of signature make 74, so the copies from offsets 2 and 10 stay
  // in bounds.
  if (sig->size() != 74) return fail("the signature line holds " + std::to_string(sig->size()) + " bytes, not 74");
  Signature out;
  // The case of the second letter decides what the signature covers, and verification later
  // branches on this flag.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.prehashed = true;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.prehashed = false;
  } else {
    return fail("unknown signature algorithm");
  }
  copy_into(out.key_id, *sig, 2);
  copy_into(out.signature, *sig, 10);
  if (!lines[2].starts_with(kTrusted)) return fail("the third line is not a trusted comment");
  // Stored without its prefix, because the global signature is checked over the comment text
  // alone.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base::base64_decode_strict(lines[3]);
  if (!global) return fail("the global signature line is not Base64");
  if (global->size() != 64) return fail("the global signature holds " + std::to_string(global->size()) + " bytes, not 64");
  copy_into(out.global_signature, *global, 0);
  return out;
}

base::Result<Signature> decode_signature(std::string_view base64_file) {
  auto file = decode_file(base64_file, "the signature");
  if (!file) return std::unexpected(file.error());
  return parse_signature(*file);
}

// The verification functions call this before any other libsodium function, so the initialisation
// here must stay ahead of them. A matching id proves nothing about the data; it gives a clearer
// error when the wrong key is configured.
base::Status check_key_id(const PublicKey& key, const Signature& signature) {
  if (!sodium_ready()) return base::fail("the signature library could not be initialised");
  if (signature.key_id != key.key_id) {
    return base::fail("the update was signed by another key (key id " + key_id_text(signature.key_id) +
                      "; the configured key is " + key_id_text(key.key_id) + ")");
  }
  return {};
}

namespace {

base::Status check_signed(const PublicKey& key, const Signature& signature, const std::uint8_t* message,
                          std::size_t length) {
  if (crypto_sign_verify_detached(signature.signature.data(), message, length, key.key.data()) != 0) {
    return base::fail("the signature does not match the update's bytes");
  }
  return {};
}

// Rebuilds the signed message as the 64 signature bytes followed directly by the comment text: an
// 11-byte comment gives 75 bytes. A changed comment therefore fails even when the data signature
// is good.
base::Status check_global(const PublicKey& key, const Signature& signature) {
  std::vector<std::uint8_t> covered(signature.signature.begin(), signature.signature.end());
  covered.insert(covered.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), covered.data(), covered.size(),
                                  key.key.data()) != 0) {
    return base::fail("the signature's trusted comment does not verify");
  }
  return {};
}

}  // namespace

base::Status verify_trusted_comment(const PublicKey& key, const Signature& signature) {
  if (auto id = check_key_id(key, signature); !id) return id;
  return check_global(key, signature);
}

base::Status verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data) {
  if (auto id = check_key_id(key, signature); !id) return id;
  if (signature.prehashed) {
    // The digest must be the full 64 bytes, since the signature was made over exactly that BLAKE2b
    // output length.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    if (auto s = check_signed(key, signature, digest.data(), digest.size()); !s) return s;
  } else {
    if (auto s = check_signed(key, signature, data.data(), data.size()); !s) return s;
  }
  return check_global(key, signature);
}

// Prehashed signatures are checked by streaming the file through the hash in 1 MiB pieces, so
// memory use does not grow with its size. Otherwise the file is mapped and handed to verify.
base::Status verify_file(const PublicKey& key, const Signature& signature, int fd) {
  if (auto id = check_key_id(key, signature); !id) return id;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail_errno("cannot read the update");
  const auto size = static_cast<std::size_t>(st.st_size);
  if (signature.prehashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<std::uint8_t> buffer(1u << 20);
    off_t offset = 0;
    while (true) {
      // pread takes an explicit offset, so reading starts at the beginning wherever the descriptor
      // stands and leaves its position alone.
      ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
      // An interrupted read has consumed nothing, so the same offset is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::fail_errno("cannot read the update");
      if (n == 0) break;
      crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
      offset += n;
    }
    // Compares the bytes hashed with the size taken before reading, so a file that grew or shrank
    // meanwhile is reported as changed and not as a bad signature.
    if (static_cast<std::size_t>(offset) != size) return base::fail("the update changed while it was checked");
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    if (auto s = check_signed(key, signature, digest.data(), digest.size()); !s) return s;
    return check_global(key, signature);
  }
  // The older form signs the data itself, so it is checked in one piece.
  if (size == 0) return verify(key, signature, {});
  // mmap refuses a length of zero, which is why an empty file is handled before this point.
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return base::fail_errno("cannot read the update");
  // The result is kept in a variable so that the mapping is released on success and failure alike.
  auto status = verify(key, signature, {static_cast<const std::uint8_t*>(mapped), size});
  ::munmap(mapped, size);
  return status;
}

}  // namespace framework::minisign
