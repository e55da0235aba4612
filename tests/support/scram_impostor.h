// The server side of a SCRAM exchange played by a server that does not know
// the password, for the sessions' tests: its first message takes the
// client's nonce with a salt of its own, its last carries a signature made
// up. The client must refuse to take it for the server. The tests that use
// it link OpenSSL's libcrypto, whose Base64 this is.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace tavro::testing {

inline std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Empty when the text is not Base64.
inline std::string unbase64(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return {};
  std::string out(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0) return {};
  size_t size = static_cast<size_t>(n);
  for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

// The server-first message, in Base64, for the client-first message in
// Base64 that `sent` ends with (the last line the client sent, "AUTH
// SCRAM-SHA-256 <initial response>" or the response alone).
inline std::string impostorServerFirst(std::string_view sent) {
  if (sent.ends_with("\r\n")) sent.remove_suffix(2);
  const size_t lineStart = sent.rfind("\r\n");
  std::string_view line = lineStart == std::string_view::npos ? sent : sent.substr(lineStart + 2);
  line = line.substr(line.rfind(' ') == std::string_view::npos ? 0 : line.rfind(' ') + 1);
  const std::string first = unbase64(line);
  const size_t r = first.find(",r=");
  std::string nonce = r == std::string::npos ? "" : first.substr(r + 3);
  nonce = nonce.substr(0, nonce.find(','));
  return base64("r=" + nonce + "impostor,s=" + base64("salt of its own") + ",i=4096");
}

// A server-final message whose signature is made up, in Base64.
inline std::string impostorServerFinal() { return base64("v=" + base64(std::string(32, 'x'))); }

}  // namespace tavro::testing
