// The signing secrets of session and share tokens: configuration settings
// written by the installation, or random ones for a process started without
// them. Called on the main thread while the object graph is built.
#pragma once

#include <string>

#include "cli/config.h"

namespace moku::auth {

inline constexpr const char* kSessionSecretKey = "secret.session";
inline constexpr const char* kShareSecretKey = "secret.share";

struct SigningSecrets {
  std::string session;
  std::string share;
};

// Puts fresh secrets into the configuration, for the installation to save.
void NewSigningSecrets(cli::Config& config);

// The configured secrets. A missing one is generated for this process only
// (tokens then end with it) and one warning line names what was missing.
SigningSecrets LoadSigningSecrets(cli::Config& config);

}  // namespace moku::auth
