/*
 * Masks a secret in one left-to-right pass.
 */
#include "secret_text.h"

std::string hide_secret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  // Resumes past the new stars; a secret "*" would otherwise match forever.
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}
