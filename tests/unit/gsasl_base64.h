// Base64 as GNU SASL writes and reads it, for the tests that play a
// server's side of an exchange.
#pragma once

#include <gsasl.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tavro::sasl {

inline std::string b64(std::string_view raw) {
  char* out = nullptr;
  size_t n = 0;
  EXPECT_EQ(gsasl_base64_to(raw.data(), raw.size(), &out, &n), GSASL_OK);
  std::string s(out, n);
  gsasl_free(out);
  return s;
}

inline std::string unb64(std::string_view text) {
  char* out = nullptr;
  size_t n = 0;
  EXPECT_EQ(gsasl_base64_from(text.data(), text.size(), &out, &n), GSASL_OK) << text;
  std::string s(out ? out : "", n);
  gsasl_free(out);
  return s;
}

}  // namespace tavro::sasl
